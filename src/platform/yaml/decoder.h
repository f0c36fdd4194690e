#pragma once

// Decodes one YAML document into a record, key by key.
//
// A record describes itself once with a Schema that binds each key of its
// mapping to one field; the same decoding rules then hold for every record:
//
//   platform::yaml::Schema YamlSchema(Settings& s) {
//     platform::yaml::Schema schema;
//     schema.Field("scrape_uri", s.ScrapeUri).Field("insecure", s.Insecure);
//     return schema;
//   }
//   auto content = platform::yaml::Decode(text, settings);
//
// Rules: keys match exactly; keys without a field are ignored; an absent key
// keeps the field's value; a null value (empty, "~", "null") empties the field
// (a null nested mapping, or a null document, empties every field below it);
// a repeated key takes the later value; a merge key ("<<: *base", or
// "<<: [*a, *b]") brings in the keys of the merged mappings that the mapping
// does not give itself, the first merged mapping winning, with the same rules
// for each value; only the first document is read; a document that fails
// anywhere changes nothing in the record. A strict schema refuses keys
// without a field instead of ignoring them, for files where a misspelt key
// must not pass unnoticed.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace platform::yaml {

// Binds the keys of one mapping to fields of a record. Holds pointers to
// those fields, so it lives no longer than the record it was built over.
class Schema {
 public:
  // Text: any scalar, as written (a bare 512 is the text "512").
  Schema& Field(std::string key, std::string& field);
  // Integer: a plain integer, or a plain float with its fraction dropped;
  // quoted numbers and other text are refused.
  Schema& Field(std::string key, int64_t& field);
  // Boolean: the YAML 1.1 forms y/yes/true/on and n/no/false/off, in lower,
  // capitalised or upper case, unquoted.
  Schema& Field(std::string key, bool& field);
  // Duration: a text such as "168h" or "1m30s", quoted or not, or a plain
  // number of nanoseconds.
  Schema& Field(std::string key, platform::Duration& field);
  // A mapping from text to text, replacing the field's whole content; values
  // take any scalar as written, like text fields.
  Schema& Field(std::string key, std::map<std::string, std::string>& field);
  // A sequence of scalars taken as text, replacing the field's whole content.
  Schema& Field(std::string key, std::vector<std::string>& field);
  // A nested mapping.
  Schema& Field(std::string key, Schema nested);

  // Keys of this mapping that no field takes fail the decoding, as
  // "yaml: line N: unknown key \"outer.key\"". Nested schemas decide for
  // themselves.
  Schema& Strict() {
    strict_ = true;
    return *this;
  }
  bool strict() const { return strict_; }

  struct Binding;

  const std::vector<Binding>& bindings() const { return bindings_; }

 private:
  std::vector<Binding> bindings_;
  bool strict_ = false;
};

struct Schema::Binding {
  std::string key;
  std::variant<std::string*, int64_t*, bool*, platform::Duration*,
               std::map<std::string, std::string>*, std::vector<std::string>*,
               std::shared_ptr<const Schema>>
      target;
};

// Whether the text held a document. A text that is empty or holds only
// comments has none; a document that is a single null value is a document.
enum class Content { kDocument, kEmpty };

// Decodes the first document of `text` through `schema`, writing the bound
// fields as it goes: on failure some fields may already be written, so
// callers decode into a copy (Decode below does).
// Errors read "yaml: line N: ..." with N counted from 1.
[[nodiscard]] Result<Content> DecodeWith(std::string_view text, const Schema& schema);

// A record that names its keys through a YamlSchema(T&) found by lookup in
// its own namespace.
template <class T>
concept Decodable = std::copyable<T> && requires(T& record) {
  { YamlSchema(record) } -> std::same_as<Schema>;
};

// Decodes the first document of `text` into `record`, all or nothing.
template <Decodable T>
[[nodiscard]] Result<Content> Decode(std::string_view text, T& record) {
  T copy = record;
  Result<Content> content = DecodeWith(text, YamlSchema(copy));
  if (content) record = std::move(copy);
  return content;
}

}  // namespace platform::yaml
