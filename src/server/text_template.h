#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace server {

// The values a template reads: text fields by name, and lists of records that
// {{range}} walks. Inside a range, fields are looked up in the current record.
struct TemplateData {
  std::map<std::string, std::string, std::less<>> fields;
  std::map<std::string, std::vector<TemplateData>, std::less<>> lists;
};

// A plain text template: literal text with the actions {{.Field}},
// {{range .List}} ... {{end}} and {{/* comments */}}. Values are inserted as
// they are, with no HTML escaping, so only trusted values belong in it.
class TextTemplate {
 public:
  // Parses `text`; `name` prefixes error messages, as in
  // "template: page:3: unclosed action".
  [[nodiscard]] static platform::Result<TextTemplate> Parse(std::string_view name,
                                                            std::string_view text);

  // Renders the template over `data`; a field or list that `data` lacks is an error.
  [[nodiscard]] platform::Result<std::string> Execute(const TemplateData& data) const;

 private:
  struct Node {
    enum class Kind { kText, kField, kRange };
    Kind kind;
    std::string value;  // the text, or the field or list name
    int line;
    std::vector<Node> body;  // for kRange
  };

  TextTemplate(std::string name, std::vector<Node> nodes)
      : name_(std::move(name)), nodes_(std::move(nodes)) {}

  platform::Result<void> Run(const std::vector<Node>& nodes, const TemplateData& data,
                             std::string& out) const;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace server
