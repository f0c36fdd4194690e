#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"

namespace platform::cli {

// Possible completions, one per line, for the words typed so far (the last one
// being the word under the cursor, possibly empty): every visible long option
// not given yet when that word is empty or begins with "-", nothing when it is
// an option's value.
std::string Completions(const std::vector<std::unique_ptr<Flag>>& flags,
                        const std::vector<std::string>& words);

// Shell scripts that, once sourced, complete `program`'s options by calling it
// back with --completion-bash and the words typed so far.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

}  // namespace platform::cli
