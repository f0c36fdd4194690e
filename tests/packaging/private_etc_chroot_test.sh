#!/usr/bin/env bash
# scripts/private-etc.sh in a chroot whose / is not a mount point and lies on
# a shared mount, as on a machine that systemd booted: the command gets an
# empty private settings folder, nothing of it shows outside the chroot while
# it runs or after, and its exit status comes back. With an end-to-end test
# binary, that test passes there as well (the harness's own private folder).
#   private_etc_chroot_test.sh <source folder> [<e2e test binary> <gtest filter>]
set -euo pipefail
src=$1 e2e=${2:-} filter=${3:-}
# The test's own mounts live in a mount namespace of its own. Run in a chroot
# itself (scripts/test.sh there), it keeps the propagation it finds and makes
# its folder private as below.
if [ "${TABLEROW_CHROOT_TEST_NS:-}" != 1 ]; then
  propagation=private
  unshare -m --propagation private true 2>/dev/null || propagation=unchanged
  exec unshare -m --propagation "$propagation" env TABLEROW_CHROOT_TEST_NS=1 "$0" "$@"
fi
fail() {
  echo "private_etc_chroot_test: $*" >&2
  exit 1
}

top=$(mktemp -d /var/tmp/tablerow-chroot.XXXXXX)
cleanup() {
  # The shared bind with all below it, then the private one under it.
  umount -R "$top" 2>/dev/null || true
  umount "$top" 2>/dev/null || true
  # Never a recursive removal through a mount that stayed (/usr, /dev).
  if ! awk -v t="$top" 'index($5, t) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    rm -rf "$top"
  fi
}
trap cleanup EXIT
# A private mount point first, so that nothing below shows outside (where
# this runs in a chroot itself, only that bind does, until its unmount at
# the end); over it the shared parent of the chroot's root.
mount --bind "$top" "$top"
mount --make-private "$top"
mount --bind "$top" "$top"
mount --make-shared "$top"
root=$top/root
mkdir -p "$root"/{usr,proc,dev,tmp,etc,run}
chmod 1777 "$root/tmp"
for d in bin lib lib64 sbin; do
  if [ -L "/$d" ]; then
    ln -s "$(readlink "/$d")" "$root/$d"
  elif [ -d "/$d" ]; then
    mkdir "$root/$d"
    mount --rbind "/$d" "$root/$d"
  fi
done
mount --rbind /usr "$root/usr"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
tar -C /etc --exclude=./velmo-exporter -cf - . | tar -C "$root/etc" -xf -
mkdir -p "$root/etc/velmo-exporter" "$root$src"
mount --bind "$src" "$root$src"
if [ -n "$e2e" ] && [[ "$e2e" != "$src"/* ]]; then
  mkdir -p "$root$(dirname "$e2e")"
  mount --bind "$(dirname "$e2e")" "$root$(dirname "$e2e")"
fi
mountpoint -q "$root" && fail "the root of the chroot is a mount point"

in_chroot() { env -u TABLEROW_PRIVATE_ETC chroot "$root" "$src/scripts/private-etc.sh" "$@"; }
outside_mounts() { awk -v d="$root/etc/velmo-exporter" '$5 == d' /proc/self/mountinfo; }

# While the command runs: it writes a file in its folder, which is a tmpfs;
# outside, the folder stays empty and holds no tmpfs.
mkfifo "$root/tmp/ready" "$root/tmp/go"
in_chroot bash -c '
  echo probe >/etc/velmo-exporter/probe
  grep -q " /etc/velmo-exporter .* - tmpfs " /proc/self/mountinfo || exit 10
  echo ready >/tmp/ready
  read -r _ </tmp/go' &
runner=$!
read -r _ <"$root/tmp/ready"
[ -z "$(ls -A "$root/etc/velmo-exporter")" ] || fail "the command's file shows outside the chroot"
outside_mounts | grep -q tmpfs && fail "the tmpfs shows outside: $(outside_mounts)"
echo go >"$root/tmp/go"
status=0
wait "$runner" || status=$?
[ "$status" = 0 ] || fail "the command inside ended with status $status"
[ -z "$(outside_mounts)" ] || fail "mounts left on the folder outside: $(outside_mounts)"
[ -z "$(ls -A "$root/etc/velmo-exporter")" ] || fail "the folder outside is not empty"

status=0
in_chroot sh -c 'exit 3' || status=$?
[ "$status" = 3 ] || fail "exit status 3 came back as $status"

if [ -n "$e2e" ]; then
  out=$(in_chroot "$e2e" --gtest_filter="$filter" 2>&1) || {
    echo "$out"
    fail "$(basename "$e2e") failed in the chroot"
  }
  grep -q '\[  PASSED  \] 1 test' <<<"$out" || fail "$(basename "$e2e") ran: $out"
  [ -z "$(outside_mounts)" ] || fail "mounts left after the test binary: $(outside_mounts)"
fi
echo "private settings folder in a chroot: private, nothing left outside"
