/*
 * Parses template text into a tree of nodes and renders it by walking that tree. Parse scans from
 * left to right and builds nested ranges on a stack: a range action pushes a node, and its end
 * pops the node into the parent's body. Run recurses over the finished tree, appending to one
 * output string. Syntax errors surface in Parse, names that the data lacks only in Execute.
 */
#include "server/text_template.h"

#include <algorithm>
#include <utility>

#include "platform/core/text.h"

namespace server {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// ".Name" with Name an identifier; returns Name, or empty when `s` is not one.
std::string_view FieldName(std::string_view s) {
  // The size check turns away a lone ".", so name[0] exists below.
  if (s.size() < 2 || s[0] != '.') return {};
  const std::string_view name = s.substr(1);
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(name[0])) return {};
  // A dot within the name fails here, so ".A.B" is refused rather than read as a nested lookup.
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); })) {
    return {};
  }
  return name;
}

}  // namespace

platform::Result<TextTemplate> TextTemplate::Parse(std::string_view name, std::string_view text) {
  const auto fail = [&](int line, std::string_view what) {
    return platform::Fail("template: {}:{}: {}", name, line, what);
  };
  // The open ranges, innermost last; the bottom entry collects the top level.
  std::vector<Node> stack(1, Node{Node::Kind::kRange, "", 1, {}});
  int line = 1;
  while (!text.empty()) {
    const size_t open = text.find(kOpen);
    // With no opening marker left, open is npos and the literal is the whole remaining text.
    const std::string_view literal = text.substr(0, open);
    if (!literal.empty()) {
      stack.back().body.push_back(Node{Node::Kind::kText, std::string(literal), line, {}});
      line += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    }
    if (open == std::string_view::npos) break;
    text.remove_prefix(open + kOpen.size());

    // The first closing marker ends the action, even within a comment, so a comment cannot contain
    // "}}".
    const size_t close = text.find(kClose);
    if (close == std::string_view::npos) return fail(line, "unclosed action");
    const std::string_view raw = text.substr(0, close);
    const std::string_view action = platform::TrimAsciiSpace(raw);
    const int action_line = line;
    line += static_cast<int>(std::count(raw.begin(), raw.end(), '\n'));
    text.remove_prefix(close + kClose.size());

    if (action.starts_with("/*") && action.ends_with("*/") && action.size() >= 4) continue;
    if (action.empty()) return fail(action_line, "missing value for command");
    if (action == "end") {
      // A stack of one holds just the top-level entry, which no end action may close.
      if (stack.size() == 1) return fail(action_line, "unexpected {{end}}");
      // Moved out before the pop destroys the slot, then appended to the node that is now
      // innermost.
      Node done = std::move(stack.back());
      stack.pop_back();
      stack.back().body.push_back(std::move(done));
      continue;
    }
    if (action.starts_with("range ")) {
      // Skips the six characters of "range ": "range .Items" gives "Items", while "range Items"
      // gives an empty name and fails.
      const std::string_view list = FieldName(platform::TrimAsciiSpace(action.substr(6)));
      // In a format string a doubled brace prints as one, so this prints the action between "{{"
      // and "}}".
      if (list.empty()) return fail(action_line, fmt::format("bad range {{{{{}}}}}", action));
      stack.push_back(Node{Node::Kind::kRange, std::string(list), action_line, {}});
      continue;
    }
    const std::string_view field = FieldName(action);
    if (field.empty())
      return fail(action_line, fmt::format("unsupported action {{{{{}}}}}", action));
    stack.back().body.push_back(Node{Node::Kind::kField, std::string(field), action_line, {}});
  }
  // Some range is still open; the error names the last line reached, not the line of the range.
  if (stack.size() > 1) return fail(line, "unexpected EOF");
  return TextTemplate(std::string(name), std::move(stack.front().body));
}

platform::Result<std::string> TextTemplate::Execute(const TemplateData& data) const {
  std::string out;
  // On failure the partly rendered text is dropped and only the error is returned.
  if (auto done = Run(nodes_, data, out); !done) return std::unexpected(done.error());
  return out;
}

platform::Result<void> TextTemplate::Run(const std::vector<Node>& nodes, const TemplateData& data,
                                         std::string& out) const {
  const auto fail = [&](const Node& node) {
    return platform::Fail("template: {}:{}: executing \"{}\" at <.{}>: can't evaluate field {}",
                          name_, node.line, name_, node.value, node.value);
  };
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::kText:
        out += node.value;
        break;
      case Node::Kind::kField: {
        const auto it = data.fields.find(node.value);
        if (it == data.fields.end()) return fail(node);
        out += it->second;
        break;
      }
      case Node::Kind::kRange: {
        const auto it = data.lists.find(node.value);
        if (it == data.lists.end()) return fail(node);
        // An empty list renders nothing, and the names used in the body then go unchecked.
        for (const TemplateData& item : it->second) {
          if (auto done = Run(node.body, item, out); !done) return done;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace server
