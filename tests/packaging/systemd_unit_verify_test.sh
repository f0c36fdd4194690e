#!/usr/bin/env bash
# systemd-analyze verify on the unit as it is installed: in a root that holds
# the system's own units, the binary at /usr/bin and the manual page that
# Documentation= names, so that every reference of the unit is checked. A
# template is verified as the instance given.
#   systemd_unit_verify_test.sh <unit> <binary> <manual page> [<instance unit name>]
set -euo pipefail
unit=$1 binary=$2 man_page=$3 name=${4:-$(basename "$1")}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/lib/systemd" "$root/usr/bin" "$root/usr/share/man/man1"
cp -a /lib/systemd/system "$root/lib/systemd/system"
cp "$unit" "$root/lib/systemd/system/"
cp "$binary" "$root/usr/bin/tablerow_exporter"
# What ExecStart= and ExecReload= run besides the binary.
mkdir -p "$root/bin"
cp /usr/bin/systemd-cat "$root/usr/bin/"
cp "$(readlink -f /bin/kill)" "$root/bin/kill"
cp "$man_page" "$root/usr/share/man/man1/"
# verify looks up Documentation=man:... with man(1), which takes MANPATH.
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  "/lib/systemd/system/$name" 2>&1) || {
  echo "$out"
  exit 1
}
# verify reports some problems without failing; the unit must cause none.
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "verify: no findings"
