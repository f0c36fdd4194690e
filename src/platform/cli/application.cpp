/*
 * Turns a program's declared options and its argument list into filled option cells or one Outcome
 * saying what to print. Declarations come first and fill a shared list of heap-allocated flags;
 * parsing then runs over that list in two passes. The syntax pass records which options were
 * given, with their raw text, and stops at the first error. If a built-in action was among them,
 * its output is produced and no cell changes; otherwise the second pass converts text and defaults
 * in copies and commits them together. Only the exiting wrapper writes the outcome and ends the
 * process.
 */
#include "platform/cli/application.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "platform/cli/args_file.h"
#include "platform/cli/completion.h"
#include "platform/cli/help.h"
#include "platform/cli/man_page.h"
#include "platform/core/number.h"
#include "platform/core/quote.h"

namespace platform::cli {
namespace {

// Kept with its dashes because it is compared with whole arguments; it has to stay in step with
// the name declared in the constructor.
constexpr std::string_view kCompletionBash = "--completion-bash";

// The length goes to "%.*s" explicitly because a string_view need not end in a null character.
[[noreturn]] void DeclarationError(std::string_view message) {
  std::fprintf(stderr, "command-line declaration error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::abort();
}

Outcome Failure(std::string message) { return {Outcome::Kind::kError, std::move(message)}; }

// An argument that stands for an option rather than a value: "-x", "--x", "--".
bool LooksLikeOption(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// The short option at the start of `rest` as written, a whole UTF-8 character.
std::string ShortAsWritten(std::string_view rest) {
  // At least one byte is kept even if the decoder reports a length of 0, so the message still
  // shows something of the argument.
  const Rune rune = DecodeRune(rest);
  return fmt::format("-{}", rest.substr(0, static_cast<size_t>(std::max(rune.length, 1))));
}

// Converts text to the type that `kind` names. The conversion is checked before the store, so on
// an error the flag keeps its previous value.
Result<void> Assign(Flag& flag, const std::string& text) {
  switch (flag.kind) {
    case ValueKind::kBool:
      // Boolean text arrives here only from a declared default; a boolean on the command line is
      // set from its recorded on/off state in AssignValues. Only these two exact spellings pass.
      if (text == "true") {
        flag.value = true;
      } else if (text == "false") {
        flag.value = false;
      } else {
        return Fail("invalid boolean {}", Quote(text));
      }
      return {};
    case ValueKind::kText:
      flag.value = text;
      return {};
    case ValueKind::kInt: {
      auto value = ParseInteger(text);
      if (!value) return std::unexpected(std::move(value.error()));
      flag.value = *value;
      return {};
    }
    case ValueKind::kDuration: {
      auto value = ParseDuration(text);
      if (!value) return std::unexpected(std::move(value.error()));
      flag.value = *value;
      return {};
    }
  }
  return {};
}

// The empty value of an option's type.
void Clear(Flag& flag) {
  // This also selects which type the value holds. The typed declaring methods fetch a reference by
  // that type straight after Declare, so kind and stored type must agree from here on.
  switch (flag.kind) {
    case ValueKind::kBool:
      flag.value = false;
      break;
    case ValueKind::kText:
      flag.value = std::string();
      break;
    case ValueKind::kInt:
      flag.value = std::int64_t{0};
      break;
    case ValueKind::kDuration:
      flag.value = Duration{0};
      break;
  }
}

}  // namespace

FlagRef& FlagRef::Short(char c) {
  // Goes through the same checks as a short form given in the declaration, so a clash aborts here
  // too.
  app_->SetShort(*flag_, c);
  return *this;
}

// The help option must stay the first declaration, because Help() returns the front of the list.
// Declaring these names here also reserves them: a program that declares one of them again aborts.
Application::Application() {
  Declare({.name = "help",
           .help = "Show context-sensitive help (also try --help-long and --help-man)."},
          ValueKind::kBool, Action::kHelp);
  Declare({.name = "help-long", .help = "Generate long help.", .hidden = true}, ValueKind::kBool,
          Action::kHelpLong);
  Declare({.name = "help-man", .help = "Generate a man page.", .hidden = true}, ValueKind::kBool,
          Action::kHelpMan);
  Declare({.name = "completion-bash",
           .help = "Output possible completions for the given args.",
           .hidden = true},
          ValueKind::kBool, Action::kCompletionBash);
  Declare({.name = "completion-script-bash",
           .help = "Generate completion script for bash.",
           .hidden = true},
          ValueKind::kBool, Action::kCompletionScriptBash);
  Declare({.name = "completion-script-zsh",
           .help = "Generate completion script for ZSH.",
           .hidden = true},
          ValueKind::kBool, Action::kCompletionScriptZsh);
}

// Common path of all declarations. A name containing "=" could never be matched, since ScanLong
// cuts the argument at the first "=".
Flag& Application::Declare(FlagSpec declared, ValueKind kind, Action action) {
  if (declared.name.empty() || declared.name.starts_with('-') ||
      declared.name.find('=') != std::string::npos) {
    DeclarationError(fmt::format("bad option name {}", Quote(declared.name)));
  }
  if (FindLong(declared.name) != nullptr) {
    DeclarationError(fmt::format("option --{} declared twice", declared.name));
  }
  // The short form is taken out of the spec so that it is set only by SetShort, after its range
  // and uniqueness checks.
  const char short_name = std::exchange(declared.short_name, 0);
  auto flag = std::make_unique<Flag>();
  flag->spec = std::move(declared);
  flag->kind = kind;
  flag->action = action;
  Clear(*flag);
  // The reference outlives the move: only the owning pointer moves into the vector, and later
  // growth of the vector leaves the Flag where it is.
  Flag& ref = *flag;
  flags_.push_back(std::move(flag));
  if (short_name != 0) SetShort(ref, short_name);
  return ref;
}

void Application::SetShort(Flag& flag, char c) {
  // Accepts printable ASCII from 0x21 to 0x7E except "-" and "=". ScanShort looks options up byte
  // by byte, so a character of several bytes could not work as a short form.
  if (c == '-' || c == '=' || static_cast<unsigned char>(c) <= ' ' ||
      static_cast<unsigned char>(c) >= 0x7F) {
    DeclarationError(fmt::format("bad short form for --{}", flag.spec.name));
  }
  // Setting the letter a flag already has is allowed; a different free letter replaces the earlier
  // one.
  if (const Flag* other = FindShort(c); other != nullptr && other != &flag) {
    DeclarationError(fmt::format("short form -{} of --{} already used by --{}", c, flag.spec.name,
                                 other->spec.name));
  }
  flag.spec.short_name = c;
}

std::string& Application::TextFlag(FlagSpec declared) {
  // The returned reference points into the heap-allocated Flag and stays valid as long as the
  // value keeps holding the same type.
  return std::get<std::string>(Declare(std::move(declared), ValueKind::kText, Action::kNone).value);
}

bool& Application::BoolFlag(FlagSpec declared) {
  return std::get<bool>(Declare(std::move(declared), ValueKind::kBool, Action::kNone).value);
}

std::int64_t& Application::IntFlag(FlagSpec declared) {
  return std::get<std::int64_t>(Declare(std::move(declared), ValueKind::kInt, Action::kNone).value);
}

Duration& Application::DurationFlag(FlagSpec declared) {
  return std::get<Duration>(
      Declare(std::move(declared), ValueKind::kDuration, Action::kNone).value);
}

FlagRef Application::Help() { return FlagRef(*this, *flags_.front()); }

void Application::VersionFlag(std::string text) {
  // A second call aborts in Declare as a duplicate, before the stored text is touched.
  Declare({.name = "version", .help = "Show the version and exit.", .hidden = true},
          ValueKind::kBool, Action::kVersion);
  version_text_ = std::move(text);
}

// Matches the exact name without its dashes; abbreviations are not recognised. Null means no such
// option.
Flag* Application::FindLong(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->spec.name == name) return flag.get();
  }
  return nullptr;
}

Flag* Application::FindShort(char c) const {
  for (const auto& flag : flags_) {
    if (flag->spec.short_name == c) return flag.get();
  }
  return nullptr;
}

// What the first pass found: the options given, in order, and the first of
// them that is a built-in action.
struct Application::Scan {
  struct Given {
    Flag* flag;
    std::string value{};  // for options with a value
    bool on = true;       // for booleans: false when negated
  };
  std::vector<Given> given;
  // Also tells AssignValues which options must not receive their default.
  std::set<const Flag*> seen;
  const Flag* action = nullptr;

  // Records one option; the error message when it was given before.
  std::optional<std::string> Record(Given entry) {
    Flag* flag = entry.flag;
    // Options are identified by their Flag, so the long, short and negated spellings of one option
    // count as repeats of each other.
    if (!seen.insert(flag).second) {
      return fmt::format("flag '{}' cannot be repeated", flag->spec.name);
    }
    // The first action wins: "--help-man --help" yields the man page.
    if (flag->action != Action::kNone && action == nullptr) action = flag;
    given.push_back(std::move(entry));
    return std::nullopt;
  }
};

Outcome Application::Parse(std::string_view program, const std::vector<std::string>& raw_args) {
  const std::string_view base = BaseName(program);

  // A shell asking for completions passes the words typed so far, which need
  // not form a valid command line, so this comes before any syntax check.
  // After "--" every argument is positional, the request included.
  for (size_t i = 0; i < raw_args.size() && raw_args[i] != "--"; ++i) {
    if (raw_args[i] == kCompletionBash) {
      std::vector<std::string> words(raw_args.begin(), raw_args.begin() + static_cast<long>(i));
      // The words on both sides of the request are joined without it: {"a", "--completion-bash",
      // "b"} becomes {"a", "b"}. The last word is the one being completed.
      words.insert(words.end(), raw_args.begin() + static_cast<long>(i) + 1, raw_args.end());
      return {Outcome::Kind::kOutput, Completions(flags_, words)};
    }
  }

  // Expanded only after the completion check, so a request typed directly never opens an arguments
  // file.
  auto expanded = ExpandArgsFiles(raw_args);
  if (!expanded) return Failure(expanded.error().message());
  const std::vector<std::string>& args = *expanded;

  // First pass: syntax only. Values are checked after the help request so
  // that help wins over a bad value but not over a malformed command line.
  Scan scan;
  if (auto failed = ScanSyntax(args, scan)) return Failure(std::move(*failed));
  if (scan.action != nullptr) {
    return RunAction(scan.action->action, base, args);
  }
  return AssignValues(scan);
}

std::optional<std::string> Application::ScanSyntax(const std::vector<std::string>& args,
                                                   Scan& scan) const {
  // No positional arguments are accepted, so a final "--" passes but anything after it is reported
  // as unexpected. A lone "-" is not an option either and fails the same way.
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !LooksLikeOption(arg)) return fmt::format("unexpected {}", arg);
    // `i` goes by reference because an option may consume the following argument as its value.
    std::optional<std::string> failed =
        arg.starts_with("--") ? ScanLong(args, i, scan) : ScanShort(args, i, scan);
    if (failed) return failed;
  }
  return std::nullopt;
}

std::optional<std::string> Application::ScanLong(const std::vector<std::string>& args, size_t& i,
                                                 Scan& scan) const {
  const std::string_view body = std::string_view(args[i]).substr(2);
  // Only the first "=" separates: "--config=a=b" gives the name "config" and the value "a=b".
  // Without one, `eq` is npos and substr takes the whole body.
  const size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  Flag* flag = FindLong(name);
  bool on = true;
  // Tried only when no option has the full name, so a declared "no-x" takes precedence over the
  // negation of "x". Options with a value cannot be negated.
  if (flag == nullptr && name.starts_with("no-")) {
    Flag* positive = FindLong(name.substr(3));
    if (positive != nullptr && positive->kind == ValueKind::kBool) {
      flag = positive;
      on = false;
    }
  }
  if (flag == nullptr) return fmt::format("unknown long flag '--{}'", name);
  if (flag->kind == ValueKind::kBool) {
    // Recorded before the "=" check, so a repeated boolean is reported as repeated even when it
    // also carries a value.
    if (auto failed = scan.Record({flag, {}, on})) return failed;
    // A boolean takes no value: what follows "=" is a stray argument.
    if (eq != std::string_view::npos) return fmt::format("unexpected {}", body.substr(eq + 1));
    return std::nullopt;
  }
  std::string value;
  // An inline value may be empty or begin with a dash, a separate one may not look like an option:
  // "--n=-5" passes "-5" on, while "--n -5" fails with "expected argument".
  if (eq != std::string_view::npos) {
    value = body.substr(eq + 1);
  } else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
    value = args[++i];
  } else {
    return fmt::format("expected argument for flag '--{}'", name);
  }
  return scan.Record({flag, std::move(value)});
}

// One or more short options after a single dash; an option with a value takes
// the rest of the argument or the next one.
std::optional<std::string> Application::ScanShort(const std::vector<std::string>& args, size_t& i,
                                                  Scan& scan) const {
  const std::string& arg = args[i];
  // With a boolean v and a valued n, "-vn5" records v, then n with "5", and returns, since n takes
  // the rest. An "=" is not stripped here: "-n=5" gives n the text "=5".
  for (size_t j = 1; j < arg.size(); ++j) {
    Flag* flag = FindShort(arg[j]);
    if (flag == nullptr) {
      return fmt::format("unknown short flag '{}'",
                         ShortAsWritten(std::string_view(arg).substr(j)));
    }
    if (flag->kind == ValueKind::kBool) {
      if (auto failed = scan.Record({flag})) return failed;
      continue;
    }
    std::string value;
    if (j + 1 < arg.size()) {
      value = arg.substr(j + 1);
    } else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
      value = args[++i];
    } else {
      return fmt::format("expected argument for flag '-{}'", arg[j]);
    }
    return scan.Record({flag, std::move(value)});
  }
  return std::nullopt;
}

Outcome Application::RunAction(Action action, std::string_view base,
                               const std::vector<std::string>& args) const {
  // Just the plain help is returned as kHelp, which goes to standard error; the other actions
  // return kOutput for standard output.
  switch (action) {
    case Action::kHelp:
      return {Outcome::Kind::kHelp, FormatHelp(base, flags_, false, HelpWidth())};
    case Action::kHelpLong:
      return {Outcome::Kind::kOutput, FormatHelp(base, flags_, true, HelpWidth())};
    case Action::kHelpMan:
      return {Outcome::Kind::kOutput, FormatManPage(base, flags_)};
    case Action::kCompletionBash: {
      // Reached only through an arguments file; complete the other words.
      std::vector<std::string> words;
      for (const std::string& arg : args) {
        if (arg != kCompletionBash) words.push_back(arg);
      }
      return {Outcome::Kind::kOutput, Completions(flags_, words)};
    }
    case Action::kCompletionScriptBash:
      return {Outcome::Kind::kOutput, BashCompletionScript(base)};
    case Action::kCompletionScriptZsh:
      return {Outcome::Kind::kOutput, ZshCompletionScript(base)};
    case Action::kVersion:
      return {Outcome::Kind::kOutput, version_text_};
    // Not reached from Parse, as Record never stores a flag without an action as the scan's
    // action.
    case Action::kNone:
      break;
  }
  return {};
}

// Second pass: values, into scratch copies so that a failed parse leaves
// every cell as it was.
Outcome Application::AssignValues(const Scan& scan) {
  // Kept parallel to `flags_`: index k means the same option in both, which the lookups and the
  // final commit depend on.
  std::vector<Flag> parsed;
  parsed.reserve(flags_.size());
  for (const auto& flag : flags_) {
    Flag copy = *flag;
    // Copies start empty so that a repeated parse does not inherit earlier results or values the
    // program wrote into its cells.
    Clear(copy);
    parsed.push_back(std::move(copy));
  }
  auto scratch = [&](const Flag* flag) -> Flag& {
    for (size_t k = 0; k < flags_.size(); ++k) {
      if (flags_[k].get() == flag) return parsed[k];
    }
    std::abort();  // every given option was found among flags_
  };
  for (const Scan::Given& entry : scan.given) {
    Flag& target = scratch(entry.flag);
    if (entry.flag->kind == ValueKind::kBool) {
      target.value = entry.on;
    } else if (auto assigned = Assign(target, entry.value); !assigned) {
      return Failure(assigned.error().message());
    }
  }
  for (size_t k = 0; k < flags_.size(); ++k) {
    const Flag& flag = *flags_[k];
    // A default is converted only when its option was not given, so a malformed default surfaces
    // only then.
    if (scan.seen.contains(&flag) || !flag.spec.default_value) continue;
    if (auto assigned = Assign(parsed[k], *flag.spec.default_value); !assigned) {
      return Failure(fmt::format("default of --{}: {}", flag.spec.name, assigned.error()));
    }
  }
  // The commit comes after the last step that can return an error. Each copy holds the same type
  // as its cell, so references handed out at declaration keep pointing at the live value.
  for (size_t k = 0; k < flags_.size(); ++k) flags_[k]->value = std::move(parsed[k].value);
  return {};
}

void Application::ParseOrExit(int argc, const char* const* argv) {
  // argc may be 0 or argv[0] null; the base name is then empty.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Outcome outcome = Parse(program, args);
  switch (outcome.kind) {
    case Outcome::Kind::kOk:
      return;
    case Outcome::Kind::kHelp:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case Outcome::Kind::kOutput:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case Outcome::Kind::kError: {
      // The program name is cut to its base name here, since Parse returns just the message.
      const std::string line =
          fmt::format("{}: error: {}, try --help\n", BaseName(program), outcome.text);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(1);
    }
  }
}

Application& App() {
  static Application app;
  return app;
}

void ParseOrExit(int argc, const char* const* argv) { App().ParseOrExit(argc, argv); }

std::string_view BaseName(std::string_view path) {
  // "/usr/bin/tool" gives "tool", and a path ending in a slash gives an empty name. The result is
  // a view into `path` and must not outlive it.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace platform::cli
