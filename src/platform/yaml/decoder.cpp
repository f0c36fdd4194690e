#include "platform/yaml/decoder.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/number.h"
#include "platform/core/quote.h"

namespace platform::yaml {

Schema& Schema::Field(std::string key, std::string& field) {
  bindings_.push_back({std::move(key), &field});
  return *this;
}
Schema& Schema::Field(std::string key, int64_t& field) {
  bindings_.push_back({std::move(key), &field});
  return *this;
}
Schema& Schema::Field(std::string key, bool& field) {
  bindings_.push_back({std::move(key), &field});
  return *this;
}
Schema& Schema::Field(std::string key, platform::Duration& field) {
  bindings_.push_back({std::move(key), &field});
  return *this;
}
Schema& Schema::Field(std::string key, std::map<std::string, std::string>& field) {
  bindings_.push_back({std::move(key), &field});
  return *this;
}
Schema& Schema::Field(std::string key, std::vector<std::string>& field) {
  bindings_.push_back({std::move(key), &field});
  return *this;
}
Schema& Schema::Field(std::string key, Schema nested) {
  bindings_.push_back({std::move(key), std::make_shared<const Schema>(std::move(nested))});
  return *this;
}

namespace {

// Only records whether the parser met a document: yaml-cpp's Load returns
// the same null node for an empty text and for a document holding "~".
class DocumentProbe final : public YAML::EventHandler {
 public:
  // The handler interface makes these callbacks pure virtual, so each needs a body even though the
  // events are ignored: the answer comes from what HandleNextDocument returns.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Parses the first document on a stream of its own, so the later Load starts again from the
// beginning. A syntax error in that document already throws here, which is why the call has to
// stay inside DecodeWith's try block.
bool HasDocument(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentProbe probe;
  return parser.HandleNextDocument(probe);
}

std::unexpected<Error> FailAt(const YAML::Mark& mark, std::string_view message) {
  if (mark.line < 0) return Fail("yaml: {}", message);
  return Fail("yaml: line {}: {}", mark.line + 1, message);
}

// A scalar is resolved by its content (number, boolean, ...) only when it is
// plain or carries an explicit non-text core tag; quoted and block scalars
// are always text.
bool Resolvable(const YAML::Node& node) {
  // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted or block one "!". So a plain
  // 5 can become an integer, while "5" in quotes cannot.
  const std::string& tag = node.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
         tag == "tag:yaml.org,2002:bool";
}

// A scalar as quoted in an error: a long one only by its beginning, so that a
// garbage file does not come back whole in every message about it.
constexpr size_t kMaxExcerpt = 64;

std::string QuoteExcerpt(std::string_view text) {
  if (text.size() <= kMaxExcerpt) return Quote(text);
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split. With a
  // two-byte character at offsets 63 and 64, the cut moves from 64 to 63. Reading text[cut] is in
  // bounds because the text is longer than the limit.
  size_t cut = kMaxExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", Quote(text.substr(0, cut)), text.size());
}

std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // Shows the reader why a value that looks right was refused: a number in quotes is reported
      // as quoted. Block scalars get the same word.
      return Resolvable(node) ? QuoteExcerpt(node.Scalar())
                              : "quoted " + QuoteExcerpt(node.Scalar());
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a null value";
  }
}

std::unexpected<Error> CannotDecode(const YAML::Node& node, std::string_view path,
                                    std::string_view kind, std::string_view cause = {}) {
  std::string message = fmt::format("cannot decode {} into {} ({})", Describe(node),
                                    path.empty() ? "the document" : path, kind);
  if (!cause.empty()) message += fmt::format(": {}", cause);
  return FailAt(node.Mark(), message);
}

// Matches whole words in the listed spellings only, so "yEs" is refused. The output is left
// untouched when nothing matches.
bool ParseBool(std::string_view text, bool& out) {
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Declared ahead because the two overloads call each other, one level of nesting at a time.
void Empty(const Schema& schema);

// Sets one field to the empty value of its type; a nested record empties all
// of its fields.
void Empty(const Schema::Binding& binding) {
  std::visit(
      [](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        // A nested binding holds a schema instead of a field pointer, so there is nothing to
        // assign at this level; its own bindings lead to the fields.
        if constexpr (std::is_same_v<T, std::shared_ptr<const Schema>>) {
          Empty(*target);
        } else {
          *target = {};
        }
      },
      binding.target);
}

void Empty(const Schema& schema) {
  for (const Schema::Binding& binding : schema.bindings()) Empty(binding);
}

class Merges;

Result<void> DecodeMapping(const YAML::Node& node, const Schema& schema, std::string_view path,
                           Merges& merges);

// Tags are not consulted, so a plain 512 or true is kept as its text. A plain null never arrives
// here: DecodeMapping has already emptied the field.
Result<void> DecodeValue(const YAML::Node& node, std::string* field, std::string_view path) {
  if (!node.IsScalar()) return CannotDecode(node, path, "text");
  *field = node.Scalar();
  return {};
}

Result<void> DecodeValue(const YAML::Node& node, int64_t* field, std::string_view path) {
  if (!node.IsScalar() || !Resolvable(node)) return CannotDecode(node, path, "an integer");
  const auto value = ReadInteger(node.Scalar(), IntegerForms::kYaml11);
  if (value) {
    *field = *value;
    return {};
  }
  if (value.error() == NumberError::kOutOfRange) {
    return CannotDecode(node, path, "an integer", "out of range");
  }
  return CannotDecode(node, path, "an integer");
}

Result<void> DecodeValue(const YAML::Node& node, bool* field, std::string_view path) {
  if (!node.IsScalar() || !Resolvable(node) || !ParseBool(node.Scalar(), *field)) {
    return CannotDecode(node, path, "a boolean");
  }
  return {};
}

Result<void> DecodeValue(const YAML::Node& node, platform::Duration* field, std::string_view path) {
  if (!node.IsScalar()) return CannotDecode(node, path, "a duration");
  if (Resolvable(node)) {
    const auto nanos = ReadInteger(node.Scalar(), IntegerForms::kYaml11);
    if (nanos) {
      *field = platform::Duration{*nanos};
      return {};
    }
    if (nanos.error() == NumberError::kOutOfRange) {
      return CannotDecode(node, path, "a duration", "out of range");
    }
  }
  Result<platform::Duration> parsed = platform::ParseDuration(node.Scalar());
  // The parser's message repeats the text; a long one is quoted once, shortened.
  if (!parsed && node.Scalar().size() > kMaxExcerpt) return CannotDecode(node, path, "a duration");
  if (!parsed) return CannotDecode(node, path, "a duration", parsed.error().message());
  *field = *parsed;
  return {};
}

Result<void> DecodeValue(const YAML::Node& node, std::map<std::string, std::string>* field,
                         std::string_view path) {
  if (!node.IsMap()) return CannotDecode(node, path, "a mapping of text");
  // Collected in a local map, so an error halfway leaves the field as it was, and success replaces
  // its old entries instead of adding to them.
  std::map<std::string, std::string> decoded;
  for (const auto& pair : node) {
    const YAML::Node key = pair.first;
    const YAML::Node value = pair.second;
    if (!key.IsScalar()) return CannotDecode(key, path, "a mapping of text");
    const std::string where = fmt::format("{}.{}", path, key.Scalar());
    if (value.IsNull()) {
      // Indexing creates the entry, so a null value keeps its key with empty text. It also wipes
      // the text of an earlier entry with the same key.
      decoded[key.Scalar()].clear();
      continue;
    }
    if (!value.IsScalar()) return CannotDecode(value, where, "text");
    decoded[key.Scalar()] = value.Scalar();
  }
  *field = std::move(decoded);
  return {};
}

Result<void> DecodeValue(const YAML::Node& node, std::vector<std::string>* field,
                         std::string_view path) {
  if (!node.IsSequence()) return CannotDecode(node, path, "a sequence of text");
  std::vector<std::string> decoded;
  for (const auto& item : node) {
    if (!item.IsScalar()) {
      return CannotDecode(item, fmt::format("{}[{}]", path, decoded.size()), "text");
    }
    decoded.push_back(item.Scalar());
  }
  *field = std::move(decoded);
  return {};
}

// A YAML 1.1 merge key: a plain "<<" (a quoted one is an ordinary key).
bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

using Pairs = std::vector<std::pair<YAML::Node, YAML::Node>>;

// The most key-value pairs that merge keys may bring into one document, all
// mappings together. A mapping merged many times is resolved once (below),
// so an ordinary file stays far under this; a file built to multiply its
// merges (each level merging the one before ten times) is refused instead of
// being expanded for hours.
constexpr size_t kMaxMergedPairs = size_t{1} << 20;

// Resolves merge keys for one document: each merged mapping once, however
// many aliases name it, and the pairs looked at counted against
// kMaxMergedPairs.
class Merges {
 public:
  // The pairs of `node` with its merge keys resolved, in the order they are
  // to be applied: merged pairs for keys the mapping does not give itself,
  // then the mapping's own pairs in document order (repeated keys included,
  // so the later one wins as usual). Only the last of repeated merge keys
  // counts.
  Result<void> CollectPairs(const YAML::Node& node, std::string_view path, Pairs& out,
                            int depth = 0);

 private:
  // The pairs a merge value brings: one mapping, or a sequence of mappings of
  // which the first to hold a key wins. Keys in `taken` are already decided.
  Result<void> CollectMerged(const YAML::Node& value, std::string_view path,
                             std::unordered_set<std::string_view>& taken, Pairs& out, int depth);
  // CollectPairs of a merged mapping, remembered.
  Result<const Pairs*> Resolved(const YAML::Node& source, std::string_view path, int depth);
  Result<void> Count(const YAML::Node& node, std::string_view path, size_t pairs);

  // Resolved mappings by their position in the text; aliases of one anchor
  // share the node, so `is` tells the nodes at one position apart.
  std::unordered_map<int, std::vector<std::pair<YAML::Node, std::unique_ptr<Pairs>>>> resolved_;
  size_t counted_ = 0;
};

Result<void> Merges::Count(const YAML::Node& node, std::string_view path, size_t pairs) {
  counted_ += pairs;
  if (counted_ <= kMaxMergedPairs) return {};
  return CannotDecode(node, path, "a mapping",
                      fmt::format("merge keys bring more than {} pairs", kMaxMergedPairs));
}

Result<const Pairs*> Merges::Resolved(const YAML::Node& source, std::string_view path, int depth) {
  auto& here = resolved_[source.Mark().pos];
  for (const auto& [node, pairs] : here) {
    if (node.is(source)) return pairs.get();
  }
  auto pairs = std::make_unique<Pairs>();
  if (auto r = CollectPairs(source, path, *pairs, depth + 1); !r) return std::unexpected(r.error());
  // `here` stays where it is: the map's elements never move.
  here.emplace_back(source, std::move(pairs));
  return here.back().second.get();
}

Result<void> Merges::CollectMerged(const YAML::Node& value, std::string_view path,
                                   std::unordered_set<std::string_view>& taken, Pairs& out,
                                   int depth) {
  std::vector<YAML::Node> sources;
  if (value.IsMap()) {
    sources.push_back(value);
  } else if (value.IsSequence()) {
    for (const auto& item : value) {
      if (!item.IsMap()) return CannotDecode(item, path, "a mapping to merge");
      sources.push_back(item);
    }
  } else {
    return CannotDecode(value, path, "a mapping to merge");
  }
  for (const YAML::Node& source : sources) {
    Result<const Pairs*> pairs = Resolved(source, path, depth);
    if (!pairs) return std::unexpected(pairs.error());
    if (auto r = Count(source, path, (*pairs)->size()); !r) return r;
    std::vector<std::string_view> keys;
    for (const auto& [key, item] : **pairs) {
      const std::string& name = key.Scalar();
      if (taken.contains(name)) continue;
      out.emplace_back(key, item);
      keys.push_back(name);
    }
    taken.insert(keys.begin(), keys.end());
  }
  return {};
}

Result<void> Merges::CollectPairs(const YAML::Node& node, std::string_view path, Pairs& out,
                                  int depth) {
  // Anchors cannot form a cycle in a parsed document, but a deep chain of
  // merges is still bounded.
  if (depth > 64) return CannotDecode(node, path, "a mapping", "merges nested too deeply");
  Pairs own;
  std::unordered_set<std::string_view> taken;
  std::optional<YAML::Node> merge;
  for (const auto& pair : node) {
    const YAML::Node key = pair.first;
    if (!key.IsScalar()) continue;
    if (IsMergeKey(key)) {
      merge = pair.second;
      continue;
    }
    own.emplace_back(key, pair.second);
  }
  if (auto r = Count(node, path, own.size()); !r) return r;
  // The names stay in the document's nodes, which outlive this call.
  for (const auto& [key, item] : own) taken.insert(key.Scalar());
  if (merge) {
    if (auto r = CollectMerged(*merge, path, taken, out, depth); !r) return r;
  }
  out.insert(out.end(), own.begin(), own.end());
  return {};
}

Result<void> DecodeMapping(const YAML::Node& node, const Schema& schema, std::string_view path,
                           Merges& merges) {
  if (node.IsNull()) {
    Empty(schema);
    return {};
  }
  if (!node.IsMap()) return CannotDecode(node, path, "a mapping");
  if (schema.strict()) {
    for (const auto& pair : node) {
      const YAML::Node key_node = pair.first;
      if (!key_node.IsScalar()) return CannotDecode(key_node, path, "a key");
    }
  }
  Pairs pairs;
  if (auto r = merges.CollectPairs(node, path, pairs); !r) return r;
  // A later value simply overwrites an earlier one.
  for (const auto& [key_node, value] : pairs) {
    const std::string& key = key_node.Scalar();
    bool known = false;
    for (const Schema::Binding& binding : schema.bindings()) {
      if (binding.key != key) continue;
      known = true;
      const std::string where = path.empty() ? key : fmt::format("{}.{}", path, key);
      if (value.IsNull()) {
        Empty(binding);
        continue;
      }
      Result<void> decoded = std::visit(
          [&](const auto& target) -> Result<void> {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<const Schema>>) {
              return DecodeMapping(value, *target, where, merges);
            } else {
              return DecodeValue(value, target, where);
            }
          },
          binding.target);
      if (!decoded) return decoded;
    }
    if (!known && schema.strict()) {
      return FailAt(key_node.Mark(),
                    fmt::format("unknown key {}",
                                Quote(path.empty() ? key : fmt::format("{}.{}", path, key))));
    }
  }
  return {};
}

}  // namespace

Result<Content> DecodeWith(std::string_view text, const Schema& schema) {
  try {
    const std::string input(text);
    if (!HasDocument(input)) return Content::kEmpty;
    const YAML::Node root = YAML::Load(input);
    Merges merges;
    Result<void> decoded = DecodeMapping(root, schema, "", merges);
    if (!decoded) return Fail(decoded.error());
    return Content::kDocument;
  } catch (const YAML::ParserException& e) {
    return FailAt(e.mark, e.msg);
  } catch (const YAML::Exception& e) {
    return FailAt(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Fail("yaml: {}", e.what());
  }
}

}  // namespace platform::yaml
