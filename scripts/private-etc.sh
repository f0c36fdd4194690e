#!/usr/bin/env bash
# Runs a command in a private mount namespace where /etc/velmo-exporter is an
# empty tmpfs, so that nothing it does reads or writes the machine's own
# settings folder. Needs root (unshare -m).
#   scripts/private-etc.sh ctest --test-dir build-test -j2
set -euo pipefail
if [ "${TABLEROW_PRIVATE_ETC:-}" = 1 ]; then exec "$@"; fi
mkdir -p /etc/velmo-exporter
exec unshare -m --propagation private -- env TABLEROW_PRIVATE_ETC=1 bash -c \
  'mount -t tmpfs -o mode=0755 tablerow-etc /etc/velmo-exporter && exec "$@"' bash "$@"
