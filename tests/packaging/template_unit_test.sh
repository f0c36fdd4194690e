#!/usr/bin/env bash
# Two instances of tablerow-exporter@.service run at once as the unit's
# command line runs them: ExecStart= with the instance's name, and the
# instance's settings file bound read-only over the collector's fixed path
# (BindReadOnlyPaths=) in a mount namespace of its own. Each counts its own
# MariaDB server: the test suite's and a second one started here.
#   template_unit_test.sh <template unit> <binary> <source folder>
set -euo pipefail
unit=$1 binary=$2 src=$3
fail() {
  echo "template_unit_test: $*" >&2
  exit 1
}
# A fresh private settings folder of its own (the suite's one is shared).
if [ "${TABLEROW_TEMPLATE_TEST_NS:-}" != 1 ]; then
  exec env -u TABLEROW_PRIVATE_ETC TABLEROW_TEMPLATE_TEST_NS=1 "$src/scripts/private-etc.sh" \
    "$0" "$@"
fi
[ -n "${TABLEROW_TEST_MYSQL_ADMIN:-}" ] || fail "no test MariaDB server (TABLEROW_TEST_MYSQL_*)"

dir=$(mktemp -d)
pids=()
second=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$second" ]; then bash "$src/scripts/mariadb.sh" stop "$second" >/dev/null 2>&1 || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The unit's lines, continuations joined.
unit_value() {
  awk -v key="$1=" 'index($0, key) == 1 { l = $0; while (l ~ /\\$/) { sub(/\\$/, "", l); getline n
    sub(/^ +/, "", n); l = l n }; print substr(l, length(key) + 1) }' "$unit"
}
exec_start=$(unit_value ExecStart)
bind=$(unit_value BindReadOnlyPaths)
[ -n "$exec_start" ] && [ -n "$bind" ] || fail "the unit lacks ExecStart= or BindReadOnlyPaths="
# No journal runs here: the exporter's own command line, without systemd-cat,
# with the binary of this build.
exec_start=$binary${exec_start#*/usr/bin/tablerow_exporter}

# Instance "shop" counts the suite's server, "billing" a second one.
password=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 20 || true)
$TABLEROW_TEST_MYSQL_ADMIN <<SQL
DROP DATABASE IF EXISTS template_shop;
CREATE DATABASE template_shop;
USE template_shop;
CREATE TABLE template_shop.orders (id INT);
INSERT INTO template_shop.orders SELECT seq FROM seq_1_to_3;
CREATE USER IF NOT EXISTS 'template_shop'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT ON template_shop.* TO 'template_shop'@'127.0.0.1';
SQL
exports=$(bash "$src/scripts/mariadb.sh" start)
b() { (eval "$exports" && eval "printf %s \"\$TABLEROW_TEST_MYSQL_$1\""); }
second=$(b DIR)
$(b ADMIN) <<SQL
CREATE DATABASE template_billing;
USE template_billing;
CREATE TABLE template_billing.invoices (id INT);
INSERT INTO template_billing.invoices SELECT seq FROM seq_1_to_7;
CREATE TABLE template_billing.refunds (id INT);
CREATE USER 'template_billing'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT ON template_billing.* TO 'template_billing'@'127.0.0.1';
SQL

# The folders as an operator lays them out; the fixed path exists, as the
# package ships it, and stays empty.
: >/etc/velmo-exporter/tablerow-exporter.yaml
declare -A db_host=([shop]=$TABLEROW_TEST_MYSQL_HOST [billing]=$(b HOST))
declare -A db_port=([shop]=$TABLEROW_TEST_MYSQL_PORT [billing]=$(b PORT))
declare -A port
used=$(ss -Htln | awk '{ n = split($4, a, ":"); print a[n] }')
next=21000
for name in shop billing; do
  while grep -qx "$next" <<<"$used"; do next=$((next + 1)); done
  port[$name]=$next
  next=$((next + 1))
  mkdir -p "/etc/velmo-exporter/$name" "$dir/$name"
  cat >"/etc/velmo-exporter/$name/common.yaml" <<YAML
port: ${port[$name]}
log:
  level: info
  log_path: $dir/$name/exporter.log
YAML
  cat >"/etc/velmo-exporter/$name/tablerow-exporter.yaml" <<YAML
db_host: ${db_host[$name]}
db_port: ${db_port[$name]}
db_username: template_$name
db_password: $password
db_name: template_$name
YAML
  # $ARGS, unset here, splits into no word at all, as systemd does it.
  read -r -a command <<<"${exec_start//%i/$name}"
  command=("${command[@]/\$ARGS/}")
  for i in "${!command[@]}"; do [ -n "${command[$i]}" ] || unset "command[$i]"; done
  source_path=${bind%%:*} target=${bind#*:}
  unshare -m --propagation unchanged -- sh -c \
    'mount --bind -o ro "$1" "$2" && shift 2 && exec "$@"' sh \
    "${source_path//%i/$name}" "${target//%i/$name}" "${command[@]}" \
    >"$dir/$name/stdout" 2>"$dir/$name/stderr" &
  pids+=($!)
done

for name in shop billing; do
  for _ in $(seq 1 100); do
    if curl -sf "http://127.0.0.1:${port[$name]}/healthz" >/dev/null; then continue 2; fi
    sleep 0.1
  done
  cat "$dir/$name/stderr"
  fail "instance $name does not answer"
done
declare -A expected=(
  [shop]='tablerow_mysql_up 1
tablerow_tablerow{table="orders"} 3'
  [billing]='tablerow_mysql_up 1
tablerow_tablerow{table="invoices"} 7
tablerow_tablerow{table="refunds"} 0')
for name in shop billing; do
  got=$(curl -sf "http://127.0.0.1:${port[$name]}/metrics" | grep -E '^tablerow_' | sort)
  [ "$got" = "${expected[$name]}" ] || fail "instance $name scraped: $got"
  grep -q "Server is running on 127.0.0.1:${port[$name]}" "$dir/$name/exporter.log" ||
    fail "instance $name does not log to its own file"
done
[ ! -s /etc/velmo-exporter/tablerow-exporter.yaml ] || fail "an instance's bind shows outside it"

for i in 0 1; do
  kill -TERM "${pids[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  [ "$status" = 0 ] || fail "an instance ended with status $status"
done
pids=()
$TABLEROW_TEST_MYSQL_ADMIN -e "DROP DATABASE template_shop; DROP USER 'template_shop'@'127.0.0.1'"
echo "two instances counted two servers at once"
