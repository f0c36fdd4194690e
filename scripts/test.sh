#!/usr/bin/env bash
# Installs every dependency, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the test services and runs every test.
# Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

# Formatting first: a difference fails the run before the long build.
scripts/format.sh --check

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTABLEROW_WARNINGS_AS_ERRORS=ON -DTABLEROW_SANITIZE=ON >/dev/null
cmake --build "$build"

# Our naming rules (.clang-tidy) over src/, with the build's compile commands;
# compiler warnings are the build's business (-w).
tidy_log="$build/clang-tidy.log"
if ! run-clang-tidy-19 -j 8 -p "$build" -quiet -clang-tidy-binary clang-tidy-19 -extra-arg=-w \
    "$PWD/src/" >"$tidy_log" 2>&1; then
  grep -E "(error|warning): " "$tidy_log" | sort -u >&2 || tail -20 "$tidy_log" >&2
  echo "clang-tidy: naming check failed (full output: $tidy_log)" >&2
  exit 1
fi

# A private MariaDB on a loopback port in a temporary data directory; the
# database tests read its address from TABLEROW_TEST_MYSQL_* and fail (never
# skip) when it is missing.
source scripts/mariadb.sh
mariadb_start
trap mariadb_stop EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/private-etc.sh ctest --test-dir "$build" --output-on-failure --timeout 300 -j2
