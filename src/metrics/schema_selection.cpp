/*
 * Turns the two schema settings into one selection that prepares the listing's parameter and then
 * judges each schema listed. Make validates the settings and fills either the sorted names or the
 * compiled pattern, never both. Admits and Key tell the two kinds apart by whether include_ is
 * set.
 */
#include "metrics/schema_selection.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "platform/core/quote.h"

namespace metrics {

namespace {

constexpr std::array<std::string_view, 4> kSystemSchemas = {"information_schema", "mysql",
                                                            "performance_schema", "sys"};

// `text` as a JSON string: quotes, backslashes and control characters
// escaped; everything else (UTF-8 included) as it is.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character in the test below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append(fmt::format("\\u{:04x}", byte));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

template <typename Names>
std::string JsonArray(const Names& names) {
  std::string json = "[";
  for (const auto& name : names) {
    // The opening bracket alone has size 1, so a comma goes before every name but the first.
    if (json.size() > 1) json.push_back(',');
    AppendJsonString(json, name);
  }
  json.push_back(']');
  return json;
}

}  // namespace

bool IsSystemSchema(std::string_view schema) {
  return std::find(kSystemSchemas.begin(), kSystemSchemas.end(), schema) != kSystemSchemas.end();
}

platform::Result<SchemaSelection> SchemaSelection::Make(std::vector<std::string> names,
                                                        const std::string& include) {
  SchemaSelection selection;
  if (names.empty() && include.empty()) return selection;
  if (!names.empty() && !include.empty()) {
    return platform::Fail("db_names and db_names_include are both set: set only one");
  }
  selection.chosen_ = true;
  if (!include.empty()) {
    RE2::Options options;
    options.set_log_errors(false);  // the error is reported once, by the caller
    auto compiled = std::make_shared<const re2::RE2>(include, options);
    if (!compiled->ok()) {
      return platform::Fail("invalid db_names_include {}: {}", platform::Quote(include),
                            compiled->error());
    }
    selection.include_ = std::move(compiled);
    selection.parameter_ = JsonArray(kSystemSchemas);
    return selection;
  }
  if (std::any_of(names.begin(), names.end(), [](const auto& name) { return name.empty(); })) {
    return platform::Fail("invalid db_names: a name is empty");
  }
  // The names b, mysql, a, b end as a, b, and the parameter as ["a","b"]. Sorting must come before
  // std::unique, which drops only adjacent duplicates, and Admits' binary search relies on it too.
  // If only system schemas were named, the selection stays chosen but admits nothing.
  std::erase_if(names, [](const std::string& name) { return IsSystemSchema(name); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  selection.names_ = std::move(names);
  selection.parameter_ = JsonArray(selection.names_);
  return selection;
}

bool SchemaSelection::Admits(std::string_view schema) const {
  // Comes before the pattern, since one such as .* would match the system schemas as well.
  if (IsSystemSchema(schema)) return false;
  if (include_) {
    return re2::RE2::FullMatch(re2::StringPiece(schema.data(), schema.size()), *include_);
  }
  return std::binary_search(names_.begin(), names_.end(), schema);
}

std::string SchemaSelection::Key() const {
  // The first character keeps the kinds apart: the pattern a.* gives ~a.*, the name a gives
  // =["a"].
  return include_ ? fmt::format("~{}", include_->pattern()) : fmt::format("={}", parameter_);
}

}  // namespace metrics
