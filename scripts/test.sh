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

# A private MariaDB on a loopback port in a temporary data directory; the
# database tests read its address from TABLEROW_TEST_MYSQL_* and fail (never
# skip) when it is missing.
source scripts/mariadb.sh
mariadb_start
trap mariadb_stop EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/private-etc.sh ctest --test-dir "$build" --output-on-failure --timeout 300 -j2
