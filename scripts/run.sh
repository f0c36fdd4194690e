#!/usr/bin/env bash
# Builds an optimised binary and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLEROW_BUILD_TESTS=OFF >/dev/null
cmake --build build-release
exec build-release/src/app/tablerow_exporter "$@"
