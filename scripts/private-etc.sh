#!/usr/bin/env bash
# Runs a command in a private mount namespace where /etc/velmo-exporter is an
# empty tmpfs, so that nothing it does reads or writes the machine's own
# settings folder. Needs root (unshare -m). Works in a chroot too.
#   scripts/private-etc.sh ctest --test-dir build-test -j2
set -euo pipefail
if [ "${TABLEROW_PRIVATE_ETC:-}" = 1 ]; then exec "$@"; fi
mkdir -p /etc/velmo-exporter

# Where / is a mount point: every mount of the new namespace private.
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private -- env TABLEROW_PRIVATE_ETC=1 bash -c \
    'mount -t tmpfs -o mode=0755 tablerow-etc /etc/velmo-exporter && exec "$@"' bash "$@"
fi

# Where it is not (a chroot), the propagation of the mount holding / cannot be
# changed, and whatever is mounted under it while it is shared shows in all
# its peers, the namespace outside the chroot included. So the folder first
# becomes a mount point of its own (a bind over itself, which alone shows
# outside: the same folder, unchanged), made private, and the tmpfs goes over
# that. Unmounting the bind at the end also removes its copy outside, since
# unmounts follow the parent's peers.
exec unshare -m --propagation unchanged -- env TABLEROW_PRIVATE_ETC=1 bash -c '
  set -eu
  dir=/etc/velmo-exporter
  bound=0
  if ! mountpoint -q "$dir"; then
    mount --bind "$dir" "$dir"
    bound=1
  fi
  cleanup() {
    umount -l "$dir" || true
    if [ "$bound" = 1 ]; then umount -l "$dir" || true; fi
  }
  trap cleanup EXIT
  trap "exit 143" TERM
  trap "exit 130" INT
  mount --make-private "$dir"
  mount -t tmpfs -o mode=0755 tablerow-etc "$dir"
  "$@"' bash "$@"
