#pragma once

// Hooks for tests of code that logs: put the process logger back in its start
// state, with its console output on a descriptor of the test's choosing.

namespace logger {

// Threshold info, the console format (its terminal decision still to be made),
// caller reporting off, output on `console_fd` (standard error by default).
void ResetForTest(int console_fd = 2);

}  // namespace logger
