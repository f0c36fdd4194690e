#!/usr/bin/env bash
# Formats every C++ source of ours with clang-format and the repository's
# .clang-format; with --check, changes nothing and fails (listing the files)
# when any file is not formatted.
#
#   scripts/format.sh          # rewrite in place
#   scripts/format.sh --check  # exit 1 on any difference
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  unformatted=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if ((${#unformatted[@]})); then
    echo "format: not formatted (run scripts/format.sh):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
  fi
  exit 0
fi
clang-format -i "${files[@]}"
