#!/usr/bin/env bash
# Builds the Release binaries the benchmarks run from a committed revision,
# never from the working tree (others edit it concurrently).
#
#   bench/build_commit.sh [REV=HEAD] [TREE=/tmp/tablerow-bench-tree]
#
# Copies REV's files into TREE by content (rsync --checksum, so files that did
# not change keep their times and Ninja rebuilds only what changed), builds
# tablerow_exporter and count_baseline in TREE/build-bench, writes the short
# revision to TREE/REVISION and prints TREE/build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-HEAD}
tree=${2:-/tmp/tablerow-bench-tree}
stage=$(mktemp -d /tmp/tablerow-bench-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
git archive "$rev" | tar -x -C "$stage"
mkdir -p "$tree"
rsync -r --checksum --delete --exclude=/build-bench --exclude=/REVISION "$stage/" "$tree/"
git rev-parse --short "$rev" >"$tree/REVISION"
cmake -S "$tree" -B "$tree/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTABLEROW_BUILD_TESTS=OFF -DTABLEROW_BUILD_BENCH=ON >"$tree/cmake.log" 2>&1 ||
  { cat "$tree/cmake.log" >&2; exit 1; }
nice ninja -C "$tree/build-bench" tablerow_exporter count_baseline >&2
echo "$tree/build-bench"
