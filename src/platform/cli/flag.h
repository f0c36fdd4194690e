#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/core/duration.h"

namespace platform::cli {

// What a program says about one option when it declares it.
struct FlagSpec {
  std::string name{};  // long form, without the dashes
  std::string help{};
  char short_name = 0;  // 0: no short form
  // Text of the default, read like a value from the command line. An absent
  // default leaves the option at the empty value of its type.
  std::optional<std::string> default_value{};
  // Shown after "=" in the help; empty: derived from the default or the name.
  std::string placeholder{};
  bool hidden = false;  // left out of the help listing and completions
};

enum class ValueKind { kBool, kText, kInt, kDuration };

// Options built into the parser that end the process with some output.
enum class Action {
  kNone,
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
  kVersion,
};

// One declared option and its storage cell. The cell lives as long as the
// parser and never moves, so the reference handed out at declaration stays
// valid.
struct Flag {
  FlagSpec spec;
  ValueKind kind = ValueKind::kBool;
  Action action = Action::kNone;
  std::variant<bool, std::string, std::int64_t, Duration> value;
};

}  // namespace platform::cli
