#include "platform/cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>

namespace platform::cli {
namespace {

const Flag* FindLong(const std::vector<std::unique_ptr<Flag>>& flags, std::string_view name) {
  for (const auto& flag : flags) {
    if (flag->spec.name == name) return flag.get();
  }
  return nullptr;
}

const Flag* FindShort(const std::vector<std::unique_ptr<Flag>>& flags, char c) {
  for (const auto& flag : flags) {
    if (flag->spec.short_name == c) return flag.get();
  }
  return nullptr;
}

// The option a word names when it is written as a long option without an
// inline value, or as a group of short options; null otherwise.
const Flag* LastOptionOf(const std::vector<std::unique_ptr<Flag>>& flags, std::string_view word) {
  if (word.starts_with("--")) {
    if (word.find('=') != std::string_view::npos) return nullptr;
    return FindLong(flags, word.substr(2));
  }
  if (word.size() < 2 || word[0] != '-') return nullptr;
  for (size_t i = 1; i < word.size(); ++i) {
    const Flag* flag = FindShort(flags, word[i]);
    if (flag == nullptr) return nullptr;
    // The rest of the word is this option's value.
    if (flag->kind != ValueKind::kBool) return i + 1 == word.size() ? flag : nullptr;
  }
  return nullptr;
}

bool TakesValue(const Flag* flag) { return flag != nullptr && flag->kind != ValueKind::kBool; }

// Options the words already give, so that they are not offered twice.
std::set<const Flag*> GivenFlags(const std::vector<std::unique_ptr<Flag>>& flags,
                                 std::span<const std::string> words) {
  std::set<const Flag*> given;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      const std::string_view name = word.substr(2, word.find('=') - 2);
      const Flag* flag = FindLong(flags, name);
      if (flag == nullptr && name.starts_with("no-")) flag = FindLong(flags, name.substr(3));
      if (flag != nullptr) given.insert(flag);
    } else if (word.size() > 1 && word[0] == '-') {
      for (size_t j = 1; j < word.size(); ++j) {
        const Flag* flag = FindShort(flags, word[j]);
        if (flag == nullptr) break;
        given.insert(flag);
        if (flag->kind != ValueKind::kBool) break;
      }
    }
    if (TakesValue(LastOptionOf(flags, word))) ++i;  // skip the value
  }
  return given;
}

// A name usable in a shell function name.
std::string Identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

// The program name as one shell word in single quotes.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string Completions(const std::vector<std::unique_ptr<Flag>>& flags,
                        const std::vector<std::string>& words) {
  const std::string current = words.empty() ? std::string() : words.back();
  const std::span<const std::string> before(words.data(), words.empty() ? 0 : words.size() - 1);
  if (!before.empty()) {
    const std::string& previous = before.back();
    // bash splits "--config=x" into "--config", "=", "x": after "=" comes a value.
    if (previous == "=" || TakesValue(LastOptionOf(flags, previous))) return "";
  }
  if (!current.empty() && current[0] != '-') return "";
  if (std::find(before.begin(), before.end(), "--") != before.end()) return "";

  const std::set<const Flag*> given = GivenFlags(flags, before);
  std::string out;
  for (const auto& flag : flags) {
    if (flag->spec.hidden || given.contains(flag.get())) continue;
    out += fmt::format("--{}\n", flag->spec.name);
  }
  return out;
}

std::string BashCompletionScript(std::string_view program) {
  const std::string function = "_" + Identifier(program) + "_complete";
  return fmt::format(
      "# bash completion for {0}; load it with: source <({0} --completion-script-bash)\n"
      "{1}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "  local IFS=$'\\n'\n"
      "  local candidates\n"
      "  candidates=$(\"${{COMP_WORDS[0]}}\" --completion-bash \"${{COMP_WORDS[@]:1:COMP_CWORD}}\" "
      "2>/dev/null)\n"
      "  COMPREPLY=($(compgen -W \"${{candidates}}\" -- \"${{cur}}\"))\n"
      "}}\n"
      "complete -o default -F {1} {2}\n",
      program, function, ShellQuote(program));
}

std::string ZshCompletionScript(std::string_view program) {
  const std::string function = "_" + Identifier(program) + "_complete";
  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}; load it with: source <({0} --completion-script-zsh)\n"
      "{1}() {{\n"
      "  local -a candidates\n"
      "  candidates=(${{(f)\"$(${{words[1]}} --completion-bash \"${{(@)words[2,CURRENT]}}\" "
      "2>/dev/null)\"}})\n"
      "  if (( ${{#candidates}} )); then\n"
      "    compadd -a candidates\n"
      "  else\n"
      "    _files\n"
      "  fi\n"
      "}}\n"
      // Autoloaded from a completion folder (the function is named after the
      // file), complete at once; sourced, register the function.
      "if [[ \"${{funcstack[1]}}\" == _{3} ]]; then\n"
      "  {1} \"$@\"\n"
      "else\n"
      "  compdef {1} {2}\n"
      "fi\n",
      program, function, ShellQuote(program), Identifier(program));
}

}  // namespace platform::cli
