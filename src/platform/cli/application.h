#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"
#include "platform/core/duration.h"

namespace platform::cli {

// What parsing a command line came to, without any output written yet.
struct Outcome {
  enum class Kind {
    kOk,      // every option cell now holds its default or its value
    kHelp,    // `text` is the help, for standard error; status 0
    kOutput,  // `text` is a hidden option's output, for standard output; status 0
    kError,   // `text` is the message of the error line; status 1
  };
  Kind kind = Kind::kOk;
  std::string text;
};

class Application;

// Lets a program adjust an option after declaring it, e.g. App().Help().Short('h').
class FlagRef {
 public:
  FlagRef(Application& app, Flag& flag) : app_(&app), flag_(&flag) {}
  FlagRef& Short(char c);

 private:
  Application* app_;
  Flag* flag_;
};

// A command line's options: the built-in help option and its hidden siblings,
// then whatever the program declares. Declaring an option returns its cell,
// which holds the empty value of its type (empty text, false, 0) until Parse
// succeeds and then the default or the value given. Cells never move and the
// program may write them. Declaring a name or short form twice is a
// programming error and aborts.
class Application {
 public:
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  std::string& TextFlag(FlagSpec declared);
  bool& BoolFlag(FlagSpec declared);
  std::int64_t& IntFlag(FlagSpec declared);
  Duration& DurationFlag(FlagSpec declared);

  // The built-in --help option.
  FlagRef Help();

  // Declares --version, hidden from the help listing: it writes `text` to
  // standard output and ends the process with status 0.
  void VersionFlag(std::string text);

  // Parses the arguments after the program name. `program` is argv[0]; its
  // base name is used in the help. Writes nothing and never exits.
  [[nodiscard]] Outcome Parse(std::string_view program, const std::vector<std::string>& args);

  // Parse, then act on the outcome: on an error writes
  // "<base name>: error: <message>, try --help" to standard error and exits
  // with status 1; writes help to standard error or a hidden option's output
  // to standard output and exits with status 0; otherwise returns.
  void ParseOrExit(int argc, const char* const* argv);

  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  friend class FlagRef;

  struct Scan;

  Flag& Declare(FlagSpec declared, ValueKind kind, Action action);
  // The syntax passes: each returns the error message, if any.
  std::optional<std::string> ScanSyntax(const std::vector<std::string>& args, Scan& scan) const;
  std::optional<std::string> ScanLong(const std::vector<std::string>& args, size_t& i,
                                      Scan& scan) const;
  std::optional<std::string> ScanShort(const std::vector<std::string>& args, size_t& i,
                                       Scan& scan) const;
  Outcome RunAction(Action action, std::string_view base,
                    const std::vector<std::string>& args) const;
  Outcome AssignValues(const Scan& scan);
  void SetShort(Flag& flag, char c);
  Flag* FindLong(std::string_view name) const;
  Flag* FindShort(char c) const;

  std::vector<std::unique_ptr<Flag>> flags_;
  std::string version_text_;
};

// The process-wide application, created on first use so that options can be
// declared from static initialisers in any translation unit.
Application& App();

// App().ParseOrExit(argc, argv).
void ParseOrExit(int argc, const char* const* argv);

// The last element of the path a program was started by.
std::string_view BaseName(std::string_view path);

}  // namespace platform::cli
