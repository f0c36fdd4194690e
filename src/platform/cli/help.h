#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"

namespace platform::cli {

// The help listing: "usage: <program> [<flags>]", a blank line, "Flags:" and
// one row per option in declaration order, help texts wrapped to `width`
// columns. Hidden options are listed only with `with_hidden`.
std::string FormatHelp(std::string_view program, const std::vector<std::unique_ptr<Flag>>& flags,
                       bool with_hidden, int width);

// The left column of an option's row: "-c, --config=\"/etc/x.yaml\"". With
// `align_long`, an option without a short form gets room for one, so that long
// forms line up.
std::string FlagForms(const Flag& flag, bool align_long);

// Columns to wrap the help to: COLUMNS when it holds a positive number, else
// the width of the terminal on standard error, else 80.
int HelpWidth();

}  // namespace platform::cli
