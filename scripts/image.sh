#!/usr/bin/env bash
# Builds the container image localhost/tablerow-exporter:<version> from
# Containerfile with Debian's podman, on docker.io/library/debian:bookworm-slim.
# Where the machine cannot pull that base, it is made from a debootstrap root
# (bookworm, minbase; cached in /var/cache/tablerow-debootstrap) with
# `podman import`, under the same name.
#
#   scripts/image.sh            # build
#   scripts/image.sh --check    # build, then run the exporter from the image
#                               # against a throwaway MariaDB: exact counts,
#                               # the image's health check, the stop
#   TABLEROW_VERSION=1.0.1 scripts/image.sh
#
# --check runs the image with `podman run`; where the machine refuses to run
# containers, it runs the image's root (`podman image mount`) with chroot as
# the image's user and entry point, with the same mounts, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = --check ]; then check=1; fi
if [ "$check" = 1 ] && [ "${TABLEROW_IMAGE_NS:-}" != 1 ]; then
  # The chroot's mounts live in a private mount namespace and vanish with it.
  exec unshare -m --propagation private env TABLEROW_IMAGE_NS=1 "$0" "$@"
fi

version=${TABLEROW_VERSION:-1.0.0}
image=localhost/tablerow-exporter:$version
base=docker.io/library/debian:bookworm-slim
out=build-image
step() { echo "image: $*"; }
fail() {
  echo "image: FAILED: $*" >&2
  exit 1
}

for tool in podman debootstrap; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --no-install-recommends "$tool" >/dev/null
  fi
done

# The binary as the Debian package has it: optimised, hardened, stripped.
TABLEROW_VERSION=$version scripts/package.sh >/dev/null
binary=build-package/root/usr/bin/tablerow_exporter
[ -x "$binary" ] || fail "no binary in build-package/root"

# --- The base image ------------------------------------------------------------
if ! podman image exists "$base"; then
  if ! podman pull -q "$base" >/dev/null 2>&1; then
    cache=/var/cache/tablerow-debootstrap
    slim=$cache/bookworm-slim
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
    mirror=${mirror:-http://deb.debian.org/debian}
    if [ ! -e "$slim/.complete" ]; then
      step "cannot pull $base: debootstrap bookworm (minbase) from $mirror into $slim"
      rm -rf "$slim"
      mkdir -p "$cache"
      debootstrap --variant=minbase bookworm "$slim" "$mirror" >"$cache/debootstrap-slim.log" 2>&1 ||
        fail "debootstrap failed, see $cache/debootstrap-slim.log"
      touch "$slim/.complete"
    fi
    step "cannot pull $base: imported from $slim"
    # Slim as Debian's own: no package lists or archives, manual pages,
    # translations or documentation beyond the copyright files.
    tar -C "$slim" --exclude=./.complete --exclude='./var/cache/apt/*' \
      --exclude='./var/lib/apt/lists/*' --exclude='./usr/share/man/*' \
      --exclude='./usr/share/locale/*' --exclude='./usr/share/info/*' \
      --exclude='./usr/share/doc/*/[!c]*' -cf - . | podman import -q - "$base" >/dev/null
  fi
fi

# --- The build context -----------------------------------------------------------
context=$out/context
rm -rf "$context"
mkdir -p "$context/rootfs/usr/bin" "$context/rootfs/etc/velmo-exporter" \
  "$context/rootfs/var/log/tablerow-exporter"
install -m 0755 "$binary" "$context/rootfs/usr/bin/tablerow_exporter"
base_root=$(podman image mount "$base")
trap 'podman image unmount "$base" >/dev/null 2>&1 || true' EXIT
# The libraries the binary links that the base lacks, from this machine's
# Debian 12 (the same release as the base).
libs=$(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
copied=()
for lib in $libs; do
  [ -e "$base_root$lib" ] && continue
  real=$(readlink -f "$lib")
  dest=$context/rootfs$(dirname "$real")
  mkdir -p "$dest"
  install -m 0644 "$real" "$dest/"
  if [ "$(basename "$lib")" != "$(basename "$real")" ]; then
    ln -sf "$(basename "$real")" "$dest/$(basename "$lib")"
  fi
  copied+=("$(basename "$lib")")
done
# The service user and group, with the ids the package's system user would
# typically get; no home, no shell.
id=999
cp "$base_root/etc/passwd" "$base_root/etc/group" "$context/rootfs/etc/"
grep -q ":$id:" "$context/rootfs/etc/passwd" "$context/rootfs/etc/group" &&
  fail "the base already has the id $id"
echo "tablerow-exporter:x:$id:$id:tablerow_exporter service:/nonexistent:/usr/sbin/nologin" \
  >>"$context/rootfs/etc/passwd"
echo "tablerow-exporter:x:$id:" >>"$context/rootfs/etc/group"
# The log folder belongs to the user (COPY keeps the context's owners).
chown "$id:$id" "$context/rootfs/var/log/tablerow-exporter"
chmod 0750 "$context/rootfs/var/log/tablerow-exporter"
podman image unmount "$base" >/dev/null
trap - EXIT

step "libraries added to the base: ${copied[*]:-none}"
# The docker format keeps HEALTHCHECK (the OCI format has no such field).
podman build -q --format docker -f Containerfile -t "$image" "$context" >/dev/null
step "built $image ($(podman image inspect --format '{{.Size}}' "$image") bytes)"
[ "$check" = 1 ] || exit 0

# --- Run it --------------------------------------------------------------------------
source scripts/mariadb.sh
dir=$(mktemp -d /tmp/tablerow-image.XXXXXX)
container= root= exporter_pid=
cleanup() {
  if [ -n "$container" ]; then podman rm -f "$container" >/dev/null 2>&1 || true; fi
  if [ -n "$exporter_pid" ]; then kill "$exporter_pid" 2>/dev/null || true; fi
  if [ -n "$root" ]; then
    umount -R "$root/etc/velmo-exporter" "$root/var/log/tablerow-exporter" "$root/dev" \
      2>/dev/null || true
    podman image unmount "$image" >/dev/null 2>&1 || true
  fi
  mariadb_stop 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mariadb_start >/dev/null
password=$(_mariadb_password)
$TABLEROW_TEST_MYSQL_ADMIN <<SQL
CREATE DATABASE shop;
USE shop;
CREATE TABLE shop.customers (id INT PRIMARY KEY);
INSERT INTO shop.customers SELECT seq FROM seq_1_to_3;
CREATE TABLE shop.orders (id INT PRIMARY KEY);
INSERT INTO shop.orders SELECT seq FROM seq_1_to_1250;
CREATE TABLE shop.returns (id INT);
CREATE VIEW shop.big_orders AS SELECT * FROM shop.orders WHERE id > 1000;
CREATE USER 'tablerow'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT ON shop.* TO 'tablerow'@'127.0.0.1';
SQL
# The health check asks port 8080: the image's exposed port, on the host's
# network here.
port=8080
! curl -s "http://127.0.0.1:$port/" >/dev/null || fail "port $port is taken on this machine"
mkdir "$dir/settings" "$dir/logs"
cat >"$dir/settings/tablerow-exporter.yaml" <<YAML
address: ""
port: $port
log:
  level: info
  log_path: /var/log/tablerow-exporter/exporter.log
db_host: $TABLEROW_TEST_MYSQL_HOST
db_port: $TABLEROW_TEST_MYSQL_PORT
db_username: tablerow
db_password: $password
db_name: shop
YAML
chgrp -R "$id" "$dir/settings"
chmod 0750 "$dir/settings"
chmod 0640 "$dir/settings/tablerow-exporter.yaml"
chown "$id:$id" "$dir/logs"

user=$(podman image inspect --format '{{.Config.User}}' "$image")
mapfile -t entrypoint < <(podman image inspect --format '{{range .Config.Entrypoint}}{{println .}}{{end}}' "$image" | sed '/^$/d')
mapfile -t health < <(podman image inspect --format '{{range .Config.Healthcheck.Test}}{{println .}}{{end}}' "$image" | sed '/^$/d')
[ "${health[0]:-}" = CMD ] || fail "the image has no health check: ${health[*]:-}"
health=("${health[@]:1}")

name=tablerow-image-check-$$
if container=$(podman run -d --name "$name" --network=host \
  -v "$dir/settings:/etc/velmo-exporter:ro" -v "$dir/logs:/var/log/tablerow-exporter" "$image" \
  2>"$dir/run.err"); then
  how="podman run"
  in_image() { podman exec "$container" "$@"; }
else
  # A container that could not start is still there, created.
  podman rm -f "$name" >/dev/null 2>&1 || true
  container=
  step "the machine refuses to run containers: $(tail -1 "$dir/run.err")"
  step "running the image's root through podman image mount and chroot instead"
  root=$(podman image mount "$image")
  mount --bind "$dir/settings" "$root/etc/velmo-exporter"
  mount -o remount,bind,ro "$root/etc/velmo-exporter"
  mount --bind "$dir/logs" "$root/var/log/tablerow-exporter"
  mount --rbind /dev "$root/dev"
  how="podman image mount + chroot --userspec=$user"
  in_image() { chroot --userspec="$user" "$root" env -i PATH=/usr/bin:/bin "$@"; }
  (cd / && exec chroot --userspec="$user" "$root" env -i PATH=/usr/bin:/bin "${entrypoint[@]}") \
    >"$dir/stdout" 2>"$dir/stderr" &
  exporter_pid=$!
fi
step "running as $user: ${entrypoint[*]} ($how)"

for _ in $(seq 1 100); do
  if curl -sf "http://127.0.0.1:$port/healthz" >/dev/null; then break; fi
  if [ -n "$exporter_pid" ] && ! kill -0 "$exporter_pid" 2>/dev/null; then
    cat "$dir/stderr"
    fail "the exporter exited"
  fi
  sleep 0.1
done
in_image "${health[@]}" || fail "the image's health check fails: ${health[*]}"
step "health check passes: ${health[*]}"
metrics=$(curl -sf "http://127.0.0.1:$port/metrics") || fail "no answer on /metrics"
expected='tablerow_mysql_up 1
tablerow_tablerow{table="customers"} 3
tablerow_tablerow{table="orders"} 1250
tablerow_tablerow{table="returns"} 0'
got=$(grep -E '^tablerow_' <<<"$metrics" | sort)
[ "$got" = "$expected" ] || fail "the scrape gave: $got"
step "scraped: $(tr '\n' ' ' <<<"$got")"

if [ -n "$container" ]; then
  podman stop -t 10 "$container" >/dev/null
  status=$(podman inspect --format '{{.State.ExitCode}}' "$container")
else
  kill -TERM "$exporter_pid"
  status=0
  wait "$exporter_pid" || status=$?
  exporter_pid=
fi
[ "$status" = 0 ] || fail "the exporter ended with status $status"
grep -q 'Server gracefully stopped' "$dir/logs/exporter.log" || fail "the log lacks the stop"
[ "$(stat -c %u "$dir/logs/exporter.log")" = "$id" ] || fail "the log file is not the user's"
step "stopped with status 0; PASSED ($how)"
