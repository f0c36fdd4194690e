#!/usr/bin/env bash
# Builds the Debian package and tries it as an operator would on a fresh
# Debian 12 machine that systemd runs: lintian; a new Debian 12 root made with
# debootstrap (the pristine root is cached under /var/cache/tablerow-debootstrap
# between runs) with MariaDB and Prometheus, booted with
#   systemd-nspawn --boot --register=no --keep-unit --private-network
# (a network of its own: the README's ports 3306, 8080 and 9090 inside, none
# of this machine's taken); in it:
#   - `apt-get install ./tablerow-exporter_*.deb`: the service enabled and
#     started by systemd; the service user, file modes and owners; the manual
#     page and bash completion;
#   - the README's quick start, command by command as written there;
#   - `systemctl restart` returning once /healthz answers, and failing when the
#     port is taken; `systemctl reload` putting a changed web configuration in
#     force; `kill -HUP` leaving the service running; the journal's entries
#     whole, standard output and standard error each a stream of its own;
#   - `apt-get purge`: no warning, and the root as it was before the
#     installation, without a file of a nameless owner or group.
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
if ! command -v systemd-nspawn >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends systemd-container >/dev/null
fi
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

step "promtool check config on the shipped prometheus.yml, where it ships"
shipped=$(mktemp -d)
dpkg-deb -x "$deb" "$shipped"
promtool check config "$shipped/usr/share/doc/tablerow-exporter/prometheus.yml" >/dev/null ||
  fail "promtool check config $(promtool check config "$shipped/usr/share/doc/tablerow-exporter/prometheus.yml" 2>&1)"
rm -rf "$shipped"

# --- A fresh Debian 12 root ----------------------------------------------
cache=/var/cache/tablerow-debootstrap
proto=$cache/bookworm
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
# What an operator's machine has: systemd to boot, man-db, bash-completion
# and curl, sudo. No cron: the purge must not need it.
includes=systemd-sysv,dbus,man-db,bash-completion,curl,ca-certificates,sudo
if [ ! -e "$proto/.complete" ] || [ "$(cat "$proto/.complete")" != "$includes" ]; then
  step "debootstrap bookworm from $mirror into $proto (once; minutes)"
  rm -rf "$proto"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include="$includes" bookworm "$proto" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || fail "debootstrap failed, see $cache/debootstrap.log"
  echo "$includes" >"$proto/.complete"
fi
root=$(mktemp -d /var/tmp/tablerow-root.XXXXXX)
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount -R "$root/proc" "$root/dev" 2>/dev/null || true
  if [ "${TABLEROW_KEEP_ROOT:-}" = 1 ]; then
    echo "package-test: the root stays in $root (its console in $root.console)"
  else
    rm -rf "$root" "$root.console" "$root.journal"
  fi
}
trap cleanup EXIT
cp -a "$proto/." "$root/"
rm -f "$root/.complete"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The same suites as this machine: bookworm, its updates and security.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
echo tablerow-box >"$root/etc/hostname"

# Before the boot, with this machine's network: MariaDB and Prometheus (the
# machine the quick start assumes), and the package's dependencies in apt's
# cache, as the booted root has no way out.
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
in_root apt-get update -qq >/dev/null
step "MariaDB and Prometheus into the root; the package's dependencies into apt's cache"
mkdir -p "$root/root/build-package"
cp "$deb" "$root/root/build-package/"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  mariadb-server prometheus >"$root/root/setup.log" 2>&1 || {
  cat "$root/root/setup.log"
  fail "MariaDB and Prometheus did not install"
}
in_root sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --download-only \
  ./build-package/$(basename "$deb")" >>"$root/root/setup.log" 2>&1 ||
  fail "the dependencies did not download: $(tail -5 "$root/root/setup.log")"
rm "$root/usr/sbin/policy-rc.d"
umount -R "$root/proc" "$root/dev"

# --- Boot -------------------------------------------------------------------
step "systemd-nspawn --boot --register=no --keep-unit --private-network"
systemd-nspawn --boot --register=no --keep-unit --private-network -D "$root" --console=pipe \
  </dev/null >"$root.console" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 1 300); do
  leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended: $(tail -5 "$root.console")"
  sleep 0.1
done
[ -n "$leader" ] || fail "no init in the container"
in_box() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
state=$(in_box systemctl is-system-running --wait || true)
[ "$state" = running ] || fail "the system is $state: $(in_box systemctl --failed --no-legend)"
step "booted: $(in_box systemctl is-active mariadb prometheus | tr '\n' ' ')"

# Every path of the root apart from apt's and dpkg's own records, what the
# running services keep (journal, databases, Prometheus's data), and the
# backups and lock that adduser and deluser leave (/etc/shadow-,
# /run/adduser), to compare after the purge.
list_files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./root \
    -o -path ./run -o -path ./var/tmp -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
    -o -path ./var/cache -o -path ./var/log/journal -o -path ./var/log/apt \
    -o -path ./var/log/dpkg.log -o -path ./var/log/alternatives.log -o -path ./var/log/mysql \
    -o -path ./var/log/prometheus -o -path ./var/lib/systemd/timers \
    -o -path ./var/lib/systemd/random-seed -o -path ./var/lib/systemd/catalog \
    -o -path ./var/lib/mysql -o -path ./var/lib/prometheus -o -path ./etc/ld.so.cache \
    -o -path './etc/*-' \) -prune -o -print | sort)
}
before=$(list_files)

# --- The quick start of the README, as written there ------------------------
# Each fenced block of the section, run in the root as root in /root, where
# build-package/ holds the package; `sudo scripts/package.sh` was this
# machine's build above.
blocks=$(awk '/^## Quick start/ { on = 1; next } on && /^## / { exit }
  on && /^```sh$/ { inside = 1; n++; next } inside && /^```$/ { inside = 0; print "\036"; next }
  inside { print }' README.md)
[ -n "$blocks" ] || fail "README.md has no quick start"
# The operator's database: a schema shop.
in_box mariadb <<'SQL'
CREATE DATABASE shop;
USE shop;
CREATE TABLE customers (id INT PRIMARY KEY);
INSERT INTO customers SELECT seq FROM seq_1_to_3;
CREATE TABLE orders (id INT PRIMARY KEY);
INSERT INTO orders SELECT seq FROM seq_1_to_1250;
CREATE TABLE returns (id INT);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE id > 1000;
SQL
number=0
quick_out=
while IFS= read -r -d $'\036' block; do
  number=$((number + 1))
  block=${block#$'\n'}
  # Built on this machine already.
  block=$(grep -v '^sudo scripts/package.sh$' <<<"$block" || true)
  [ -n "$block" ] || continue
  step "quick start, block $number: $(head -1 <<<"$block")"
  out=$(in_box bash -c "cd /root && set -e -o pipefail
$block" 2>&1) || {
    echo "$out"
    fail "quick start block $number failed"
  }
  quick_out+=$out$'\n'
done <<<"$blocks"
# Step 4's check printed the counts.
expected_counts='tablerow_mysql_up 1
tablerow_tablerow{table="customers"} 3
tablerow_tablerow{table="orders"} 1250
tablerow_tablerow{table="returns"} 0'
got=$(grep -E '^tablerow_' <<<"$quick_out" | sort)
[ "$got" = "$expected_counts" ] || fail "the quick start's check printed: $got"
# And Prometheus scrapes the job.
for _ in $(seq 1 100); do
  targets=$(in_box curl -s 'http://127.0.0.1:9090/api/v1/targets?state=active')
  grep -q '"job":"tablerow".*"health":"up"' <<<"$targets" && break
  sleep 0.5
done
grep -q '"job":"tablerow".*"health":"up"' <<<"$targets" || fail "Prometheus does not scrape: $targets"
step "quick start: counts $(tr '\n' ' ' <<<"$got"); Prometheus scrapes the job"

# --- What the package installed -------------------------------------------------
step "user, files, modes and owners"
passwd=$(in_box getent passwd tablerow-exporter) || fail "no user tablerow-exporter"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
[ "$uid" -lt 1000 ] || fail "tablerow-exporter is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "tablerow-exporter has the shell $shell"
[ ! -e "$root$home" ] || fail "tablerow-exporter has a home folder $home"
[ "$(in_box getent group tablerow-exporter | cut -d: -f3)" = "$gid" ] ||
  fail "tablerow-exporter's group is not its own"
check_stat() { # path owner:group mode
  local got
  got=$(in_box stat -c '%U:%G %a' "$1") || fail "$1 is missing"
  [ "$got" = "$2 $3" ] || fail "$1 is $got, expected $2 $3"
}
check_stat /usr/bin/tablerow_exporter root:root 755
check_stat /etc/velmo-exporter root:tablerow-exporter 750
check_stat /etc/velmo-exporter/tablerow-exporter.yaml root:tablerow-exporter 640
check_stat /etc/default/tablerow-exporter root:root 644
check_stat /var/log/tablerow-exporter tablerow-exporter:tablerow-exporter 750
check_stat /var/log/tablerow-exporter/exporter.log tablerow-exporter:tablerow-exporter 640
check_stat /lib/systemd/system/tablerow-exporter.service root:root 644
check_stat /lib/systemd/system/tablerow-exporter@.service root:root 644
check_stat /usr/share/man/man1/tablerow_exporter.1.gz root:root 644
conffiles=$(in_box dpkg-query -W -f='${Conffiles}\n' tablerow-exporter | awk 'NF { print $1 }' | sort)
[ "$conffiles" = $'/etc/default/tablerow-exporter\n/etc/velmo-exporter/tablerow-exporter.yaml' ] ||
  fail "conffiles: $conffiles"
[ "$(in_box systemctl is-enabled tablerow-exporter)" = enabled ] || fail "the service is not enabled"
grep -qx 'ARGS=""' "$root/etc/default/tablerow-exporter" || fail "/etc/default/tablerow-exporter sets ARGS to something"

step "man tablerow_exporter, bash completion"
man_out=$(in_box env MANPAGER=cat MANWIDTH=200 man tablerow_exporter 2>&1 | tr -s ' ') ||
  fail "man: $man_out"
grep -q 'tablerow_exporter - Prometheus exporter' <<<"$man_out" || fail "man shows: $man_out"
grep -q -- '--use_ratelimit' <<<"$man_out" || fail "the manual page lists no options"
completion=$(in_box bash -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion tablerow_exporter || exit 1
  COMP_WORDS=(tablerow_exporter --con); COMP_CWORD=1
  COMP_LINE="tablerow_exporter --con"; COMP_POINT=${#COMP_LINE}
  function=$(complete -p tablerow_exporter | grep -oE -- "-F [^ ]+" | cut -c4-)
  "$function" tablerow_exporter --con tablerow_exporter
  echo "${COMPREPLY[*]}"')
[ "$completion" = --config ] || fail "bash completes --con as: $completion"

# --- systemctl -------------------------------------------------------------------
unit=tablerow-exporter
[ "$(in_box systemctl show -P Type "$unit")" = notify ] || fail "the unit is not Type=notify"
step "systemctl restart returns once /healthz answers"
for try in 1 2 3; do
  in_box sh -c "systemctl restart $unit && curl -sf -o /dev/null http://127.0.0.1:8080/healthz" ||
    fail "no answer right after systemctl restart (try $try)"
done

step "a start that cannot listen fails systemctl restart"
# Another exporter holds the port first.
in_box sh -c 'printf "port: 8080\nlog:\n  log_path: /root/holder.log\n" >/root/holder.yaml'
in_box systemctl stop "$unit"
in_box systemd-run --unit=port-holder --property=Type=notify \
  /usr/bin/tablerow_exporter --config /root/holder.yaml >/dev/null ||
  fail "the port holder did not start"
if in_box systemctl restart "$unit" 2>/dev/null; then fail "systemctl restart succeeded on a taken port"; fi
in_box systemctl stop port-holder
in_box systemctl reset-failed "$unit"
in_box systemctl restart "$unit" || fail "systemctl restart failed on a free port"

step "systemctl reload puts a changed web configuration in force"
hash_for() { htpasswd -nbBC 10 "" "$1" | tr -d ':\n'; }
web=/etc/velmo-exporter/web.yml
write_web() {
  in_box sh -c "umask 027 && printf 'basic_auth_users:\n  prometheus: %s\n' '$1' >$web.new &&
    chgrp tablerow-exporter $web.new && mv $web.new $web"
}
write_web "$(hash_for first-password)"
sed -i 's|^ARGS=""$|ARGS="--web.config.file=/etc/velmo-exporter/web.yml"|' "$root/etc/default/tablerow-exporter"
in_box systemctl restart "$unit" || fail "no start with the web configuration"
status() { in_box curl -s -o /dev/null -w '%{http_code}' -u "prometheus:$1" http://127.0.0.1:8080/healthz; }
[ "$(status first-password)" = 200 ] || fail "the first password is refused"
pid=$(in_box systemctl show -P MainPID "$unit")
write_web "$(hash_for second-password)"
in_box systemctl reload "$unit" || fail "systemctl reload failed"
for _ in $(seq 1 100); do [ "$(status second-password)" = 200 ] && break; sleep 0.1; done
[ "$(status second-password)" = 200 ] || fail "the second password is refused after the reload"
[ "$(status first-password)" = 401 ] || fail "the first password still works after the reload"
[ "$(in_box systemctl show -P MainPID "$unit")" = "$pid" ] || fail "the reload restarted the process"

step "kill -HUP leaves the service running"
in_box kill -HUP "$pid"
for _ in $(seq 1 100); do
  [ "$(in_box grep -c 'Reloaded on SIGHUP' /var/log/tablerow-exporter/exporter.log)" -ge 2 ] && break
  sleep 0.1
done
[ "$(in_box grep -c 'Reloaded on SIGHUP' /var/log/tablerow-exporter/exporter.log)" -ge 2 ] ||
  fail "no reload line after kill -HUP"
[ "$(in_box systemctl is-active "$unit")" = active ] || fail "the service is not active after SIGHUP"
[ "$(in_box systemctl show -P MainPID "$unit")" = "$pid" ] || fail "SIGHUP ended the process"
[ "$(in_box systemctl show -P NRestarts "$unit")" = 0 ] || fail "the service was restarted"

step "journal: whole entries, a stream each for standard output and error"
# A scrape that fails writes the collector's error line to standard error;
# the stop writes "Shutting down server..." to standard output, without a
# newline.
in_box sed -i 's/^db_password: .*/db_password: wrong/' /etc/velmo-exporter/tablerow-exporter.yaml
in_box curl -s -u prometheus:second-password http://127.0.0.1:8080/metrics | grep -q '^tablerow_mysql_up 0' ||
  fail "a wrong password does not give tablerow_mysql_up 0"
in_box systemctl stop "$unit"
in_box journalctl -u "$unit" _PID="$pid" -o json --no-pager >"$root.journal"
python3 - "$root.journal" <<'PY' || fail "the journal's entries: see above"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
def text(e):
    m = e.get("MESSAGE", "")
    return bytes(m).decode() if isinstance(m, list) else m
streams = {}
for e in entries:
    t = text(e)
    if t.startswith("Listening and serving"):
        streams["stdout"] = (e.get("_STREAM_ID"), e.get("PRIORITY"))
    if "Error" in t and t[:4].isdigit():
        streams["stderr"] = (e.get("_STREAM_ID"), e.get("PRIORITY"))
ok = True
shutdown = [text(e) for e in entries if "Shutting down server..." in text(e)]
if shutdown != ["Shutting down server..."]:
    print("the stop's text is not an entry of its own:", shutdown); ok = False
if set(streams) != {"stdout", "stderr"}:
    print("missing entries:", streams, [text(e) for e in entries]); ok = False
elif streams["stdout"][0] == streams["stderr"][0]:
    print("standard output and error share a stream:", streams); ok = False
elif (streams["stdout"][1], streams["stderr"][1]) != ("6", "5"):
    print("priorities:", streams); ok = False
for e in entries:
    t = text(e)
    if "Shutting down server..." in t and t != "Shutting down server...":
        print("glued:", t); ok = False
sys.exit(0 if ok else 1)
PY
rm -f "$root.journal"

step "under the unit's sandbox: the local MariaDB's socket, a login by unix_socket"
# The recommended local setup: no password anywhere, the service user logs in
# as the database account of its name. The unit's own sandbox runs the
# client in place of the exporter (a drop-in, removed again).
in_box mariadb <<'SQL'
CREATE USER 'tablerow-exporter'@'localhost' IDENTIFIED VIA unix_socket;
GRANT SELECT ON shop.* TO 'tablerow-exporter'@'localhost';
SQL
dropin=$root/etc/systemd/system/$unit.service.d
mkdir -p "$dropin"
cat >"$dropin/socket-probe.conf" <<'UNIT'
[Service]
Type=oneshot
ExecStart=
ExecStart=/usr/bin/mariadb --socket=/run/mysqld/mysqld.sock -N -e "SELECT CURRENT_USER(), COUNT(*) FROM shop.orders"
ExecReload=
UNIT
in_box systemctl daemon-reload
in_box systemctl start "$unit" || fail "the client under the unit's sandbox failed: $(in_box journalctl -u "$unit" -n 5 -o cat)"
probe=$(in_box journalctl -u "$unit" -o cat --no-pager | grep -F 'tablerow-exporter@localhost' | tail -1)
[ "$probe" = $'tablerow-exporter@localhost\t1250' ] || fail "the client under the sandbox printed: $probe"
rm -r "$dropin"
in_box systemctl daemon-reload
in_box mariadb -e "DROP USER 'tablerow-exporter'@'localhost'"

# --- Purge -------------------------------------------------------------------
step "apt-get purge --autoremove tablerow-exporter"
# The operator's own file in the settings folder stays, without a group
# that no longer exists.
purge_out=$(in_box env DEBIAN_FRONTEND=noninteractive apt-get purge -y --autoremove tablerow-exporter 2>&1) || {
  echo "$purge_out"
  fail "apt-get purge failed"
}
# dpkg's own word on the folder that the operator's file keeps is expected.
noise=$(grep -iE 'warn|crontab|error' <<<"$purge_out" |
  grep -vF "directory '/etc/velmo-exporter' not empty so not removed" || true)
[ -z "$noise" ] || fail "the purge printed: $noise"
in_box getent passwd tablerow-exporter >/dev/null && fail "the user is still there"
in_box getent group tablerow-exporter >/dev/null && fail "the group is still there"
left=$(in_box dpkg-query -W -f='${db:Status-Abbrev}' tablerow-exporter 2>/dev/null || true)
[ -z "$left" ] || [ "$left" = "un " ] || fail "dpkg still knows the package: $left"
nameless=$(in_box find / -xdev \( -nouser -o -nogroup \) -print)
[ -z "$nameless" ] || fail "files of a nameless owner or group: $nameless"
check_stat "$web" root:root 640
# Undo what the quick start did outside the package, then compare.
in_box rm -r /etc/velmo-exporter /etc/prometheus/tablerow-alerts.yml
cp "$proto/etc/prometheus/prometheus.yml" "$root/etc/prometheus/prometheus.yml" 2>/dev/null ||
  in_box sh -c 'cp /usr/share/prometheus/prometheus.yml /etc/prometheus/prometheus.yml' 2>/dev/null || true
after=$(list_files)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  fail "the purge left the root changed (< before the installation, > after the purge)"
fi
step "purged: no user, group, settings, log folder or other file left"
kill -TERM "$nspawn_pid"
wait "$nspawn_pid" || true
nspawn_pid=
step "PASSED (systemd-nspawn --boot --register=no --keep-unit --private-network)"
