#!/usr/bin/env bash
# Builds the Debian package and tries it as an operator would on a fresh
# Debian 12 machine: lintian; `apt-get install ./tablerow-exporter_*.deb` in a
# new Debian 12 root made with debootstrap (the pristine root is cached under
# /var/cache/tablerow-debootstrap between runs); the service user, file modes
# and owners; the manual page and bash completion; the installed binary run
# as the service user with the installed unit's command line against a
# throwaway MariaDB, and scraped; then a purge that leaves the root as it was.
#
# Needs root and Debian's mirror (the one apt uses here). Separate from
# scripts/test.sh: the first debootstrap takes minutes.
#   scripts/package-test.sh
#   TABLEROW_KEEP_ROOT=1 scripts/package-test.sh   # keep the root for a look
#   TABLEROW_PACKAGE_DEB=x.deb scripts/package-test.sh   # test a package built before
set -euo pipefail
cd "$(dirname "$0")/.."

# Mounts (proc, dev) live in a private mount namespace and vanish with it.
if [ "${TABLEROW_PACKAGE_NS:-}" != 1 ]; then
  exec unshare -m --propagation private env TABLEROW_PACKAGE_NS=1 "$0" "$@"
fi

step() { echo "package-test: $*"; }
fail() {
  echo "package-test: FAILED: $*" >&2
  exit 1
}

scripts/deps.sh
if [ -n "${TABLEROW_PACKAGE_DEB:-}" ]; then
  deb=$TABLEROW_PACKAGE_DEB
else
  TABLEROW_SKIP_DEPS=1 scripts/package.sh >/dev/null
  deb=$(echo build-package/tablerow-exporter_*.deb)
fi
[ -f "$deb" ] || fail "no package in build-package/"
step "built $deb ($(du -k "$deb" | cut -f1) kB)"

step "lintian"
lintian_out=$(lintian --fail-on error --display-level '>=info' "$deb" 2>&1) || {
  echo "$lintian_out"
  fail "lintian reports errors"
}
grep -v 'running with root privileges' <<<"$lintian_out" | sed 's/^/  /' || echo '  (no tags)'

# --- A fresh Debian 12 root ----------------------------------------------
cache=/var/cache/tablerow-debootstrap
proto=$cache/bookworm
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
if [ ! -e "$proto/.complete" ]; then
  step "debootstrap bookworm from $mirror into $proto (once; minutes)"
  rm -rf "$proto"
  mkdir -p "$cache"
  # man-db, bash-completion and curl: what an operator's machine has to read
  # the manual page, complete options and look at the endpoint.
  debootstrap --variant=minbase --include=man-db,bash-completion,curl,ca-certificates \
    bookworm "$proto" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed, see $cache/debootstrap.log"
  touch "$proto/.complete"
fi
root=$(mktemp -d /var/tmp/tablerow-root.XXXXXX)
cleanup() {
  if [ -n "${exporter_pid:-}" ]; then kill "$exporter_pid" 2>/dev/null || true; fi
  mariadb_stop 2>/dev/null || true
  umount -R "$root/proc" "$root/dev" 2>/dev/null || true
  if [ "${TABLEROW_KEEP_ROOT:-}" = 1 ]; then
    echo "package-test: the root stays in $root"
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
cp -a "$proto/." "$root/"
rm -f "$root/.complete"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The same suites as this machine: bookworm, its updates and security.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq >/dev/null

# Every path of the root apart from apt's and dpkg's own records and the
# backups and lock that adduser and deluser leave (/etc/shadow-, /run/adduser),
# to compare after the purge.
list_files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./root \
    -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/cache -o -path ./var/log/apt \
    -o -path ./var/log/dpkg.log -o -path ./var/log/alternatives.log -o -path ./etc/ld.so.cache \
    -o -path './etc/*-' -o -path ./run/adduser \) \
    -prune -o -print | sort)
}
before=$(list_files)

# --- Install ---------------------------------------------------------------
step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/root/"
install_out=$(in_root sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y ./$(basename "$deb")" 2>&1) || {
  echo "$install_out"
  fail "apt-get install failed"
}
# No systemd runs in the root: the package installs without a word of its
# own (the dependencies' lines aside: update-alternatives and the like).
noise=$(grep -iE 'tablerow|adduser|warning|error|systemd' <<<"$install_out" |
  grep -vE '^(Get:|Selecting|Preparing|Unpacking|Setting up|Note, selecting|The following|  )' || true)
if [ -n "$noise" ]; then
  echo "$install_out"
  fail "the installation printed: $noise"
fi

step "user, files, modes and owners"
passwd=$(in_root getent passwd tablerow-exporter) || fail "no user tablerow-exporter"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
[ "$uid" -lt 1000 ] || fail "tablerow-exporter is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "tablerow-exporter has the shell $shell"
[ ! -e "$root$home" ] || fail "tablerow-exporter has a home folder $home"
[ "$(in_root getent group tablerow-exporter | cut -d: -f3)" = "$gid" ] ||
  fail "tablerow-exporter's group is not its own"
check_stat() { # path owner:group mode
  local got
  got=$(in_root stat -c '%U:%G %a' "$1") || fail "$1 is missing"
  [ "$got" = "$2 $3" ] || fail "$1 is $got, expected $2 $3"
}
check_stat /usr/bin/tablerow_exporter root:root 755
check_stat /etc/velmo-exporter root:tablerow-exporter 750
check_stat /etc/velmo-exporter/tablerow-exporter.yaml root:tablerow-exporter 640
check_stat /etc/default/tablerow-exporter root:root 644
check_stat /var/log/tablerow-exporter tablerow-exporter:tablerow-exporter 750
check_stat /lib/systemd/system/tablerow-exporter.service root:root 644
check_stat /usr/share/man/man1/tablerow_exporter.1.gz root:root 644
conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' tablerow-exporter | awk 'NF { print $1 }' | sort)
[ "$conffiles" = $'/etc/default/tablerow-exporter\n/etc/velmo-exporter/tablerow-exporter.yaml' ] ||
  fail "conffiles: $conffiles"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tablerow-exporter.service" ] ||
  fail "the service is not enabled"
grep -qx 'ARGS=""' "$root/etc/default/tablerow-exporter" || fail "/etc/default/tablerow-exporter sets ARGS to something"
grep -q '^# *db_password:' "$root/etc/velmo-exporter/tablerow-exporter.yaml" ||
  fail "the shipped settings file has its database keys set"
grep -q '^  log_path: /var/log/tablerow-exporter/exporter.log$' "$root/etc/velmo-exporter/tablerow-exporter.yaml" ||
  fail "the shipped settings file does not log to /var/log/tablerow-exporter"

step "man tablerow_exporter, bash completion"
man_out=$(in_root env MANPAGER=cat MANWIDTH=200 man tablerow_exporter 2>&1 | tr -s ' ') ||
  fail "man: $man_out"
grep -q 'tablerow_exporter - Prometheus exporter' <<<"$man_out" || fail "man shows: $man_out"
grep -q -- '--use_ratelimit' <<<"$man_out" || fail "the manual page lists no options"
completion=$(in_root bash -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion tablerow_exporter || exit 1
  COMP_WORDS=(tablerow_exporter --con); COMP_CWORD=1
  COMP_LINE="tablerow_exporter --con"; COMP_POINT=${#COMP_LINE}
  function=$(complete -p tablerow_exporter | grep -oE -- "-F [^ ]+" | cut -c4-)
  "$function" tablerow_exporter --con tablerow_exporter
  echo "${COMPREPLY[*]}"')
[ "$completion" = --config ] || fail "bash completes --con as: $completion"

# --- Run it as the service would -------------------------------------------
step "MariaDB, the account of the guide, the settings file"
source scripts/mariadb.sh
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
CREATE USER 'tablerow'@'127.0.0.1' IDENTIFIED BY '$password' WITH MAX_USER_CONNECTIONS 4;
GRANT SELECT ON shop.* TO 'tablerow'@'127.0.0.1';
SQL
port=$(_mariadb_free_port)
settings=$root/etc/velmo-exporter/tablerow-exporter.yaml
# The operator's edit: uncomment the database keys, move the port; written in
# place so that the file keeps its owner and mode.
sed -e "s/^port: 8080$/port: $port/" \
  -e "s/^# db_host: .*/db_host: $TABLEROW_TEST_MYSQL_HOST/" \
  -e "s/^# db_port: .*/db_port: $TABLEROW_TEST_MYSQL_PORT/" \
  -e "s/^# db_username: .*/db_username: tablerow/" \
  -e "s/^# db_password: .*/db_password: $password/" \
  -e "s/^# db_name: .*/db_name: shop/" \
  -e "s/^# db_max_connections: .*/db_max_connections: 4/" "$settings" >"$settings.new"
cat "$settings.new" >"$settings"
rm "$settings.new"
check_stat /etc/velmo-exporter/tablerow-exporter.yaml root:tablerow-exporter 640

# The unit's command line: ExecStart with $ARGS from its EnvironmentFile,
# split on blanks as systemd does, under the unit's user, group and umask.
unit=$root/lib/systemd/system/tablerow-exporter.service
# (Its continued lines joined; systemd-cat left out, as no journal runs here.)
exec_start=$(awk '/^ExecStart=/ { l = $0; while (l ~ /\\$/) { sub(/\\$/, "", l); getline n
  sub(/^ +/, "", n); l = l n }; sub(/^ExecStart=/, "", l); print l }' "$unit")
exec_start=/usr/bin/tablerow_exporter${exec_start#*/usr/bin/tablerow_exporter}
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
umask_value=$(sed -n 's/^UMask=//p' "$unit")
ARGS=$(in_root sh -c '. /etc/default/tablerow-exporter && printf %s "$ARGS"')
read -r -a command <<<"${exec_start//\$ARGS/$ARGS}"
step "run as $user:$group: ${command[*]}"
(umask "$umask_value" && exec chroot --userspec="$user:$group" "$root" \
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "${command[@]}") >"$root/tmp/stdout" 2>"$root/tmp/stderr" &
exporter_pid=$!
for _ in $(seq 1 100); do
  if curl -sf "http://127.0.0.1:$port/healthz" >/dev/null; then break; fi
  kill -0 "$exporter_pid" 2>/dev/null || { cat "$root/tmp/stderr"; fail "the exporter exited"; }
  sleep 0.1
done
metrics=$(curl -sf "http://127.0.0.1:$port/metrics") || fail "no answer on /metrics"
expected='tablerow_mysql_up 1
tablerow_tablerow{table="customers"} 3
tablerow_tablerow{table="orders"} 1250
tablerow_tablerow{table="returns"} 0'
got=$(grep -E '^tablerow_' <<<"$metrics" | sort)
[ "$got" = "$expected" ] || {
  cat "$root/tmp/stderr"
  fail "the scrape gave: $got"
}
kill -TERM "$exporter_pid"
status=0
wait "$exporter_pid" || status=$?
exporter_pid=
[ "$status" = 0 ] || fail "the exporter ended with status $status after SIGTERM"
check_stat /var/log/tablerow-exporter/exporter.log tablerow-exporter:tablerow-exporter 640
grep -q 'Server gracefully stopped' "$root/var/log/tablerow-exporter/exporter.log" ||
  fail "the log file lacks the stop: $(cat "$root/var/log/tablerow-exporter/exporter.log")"
step "scraped: $(tr '\n' ' ' <<<"$got")"
mariadb_stop

# --- Purge -------------------------------------------------------------------
step "apt-get purge --autoremove tablerow-exporter"
purge_out=$(in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y --autoremove tablerow-exporter 2>&1) || {
  echo "$purge_out"
  fail "apt-get purge failed"
}
in_root getent passwd tablerow-exporter >/dev/null && fail "the user is still there"
in_root getent group tablerow-exporter >/dev/null && fail "the group is still there"
left=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' tablerow-exporter 2>/dev/null || true)
[ -z "$left" ] || [ "$left" = "un " ] || fail "dpkg still knows the package: $left"
after=$(list_files)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  fail "the purge left the root changed (< before the installation, > after the purge)"
fi
step "purged: no user, group, settings, log folder or other file left"
step "PASSED"
