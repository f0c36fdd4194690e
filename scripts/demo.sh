#!/usr/bin/env bash
# Shows the exporter at work: installs only what that takes (the build, a
# MariaDB server, curl), starts a throwaway MariaDB on a loopback port with a
# small sample schema, points the collector's settings file at it, builds the
# optimised binary and serves the row counts on
# http://127.0.0.1:PORT/metrics until Ctrl-C. Then it stops the database and
# removes the settings file it wrote.
#   scripts/demo.sh                    # port 8080
#   scripts/demo.sh --port 9105        # or TABLEROW_DEMO_PORT=9105 scripts/demo.sh
#
# The collector always reads /etc/velmo-exporter/tablerow-exporter.yaml. An
# existing file there is never overwritten: the demo refuses to start.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${TABLEROW_DEMO_PORT:-8080}
while (($#)); do
  case "$1" in
    --port) port=${2:-}; shift 2 || shift ;;
    --port=*) port=${1#--port=}; shift ;;
    *)
      echo "demo.sh: unknown argument $1 (usage: scripts/demo.sh [--port PORT])" >&2
      exit 1
      ;;
  esac
done
if ! [[ "$port" =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "demo.sh: the port must be a number from 1 to 65535, not \"$port\"" >&2
  exit 1
fi

settings=/etc/velmo-exporter/tablerow-exporter.yaml
if [ -e "$settings" ]; then
  echo "demo.sh: $settings already exists and the demo would have to replace it." >&2
  echo "demo.sh: move it aside (mv $settings $settings.bak), run the demo, then move it back." >&2
  exit 1
fi
if ! mkdir -p "$(dirname "$settings")" 2>/dev/null || [ ! -w "$(dirname "$settings")" ]; then
  echo "demo.sh: cannot write $settings: run the demo as root (sudo scripts/demo.sh)." >&2
  exit 1
fi

scripts/deps.sh demo
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLEROW_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target tablerow_exporter

source scripts/mariadb.sh
written=0
cleanup() {
  if [ "$written" = 1 ]; then rm -f "$settings"; fi
  mariadb_stop
}
trap cleanup EXIT
echo "demo.sh: starting a throwaway MariaDB server..."
mariadb_start

password=$(_mariadb_password)
$TABLEROW_TEST_MYSQL_ADMIN <<SQL
CREATE DATABASE shop CHARACTER SET utf8mb4;
USE shop;
CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(64));
INSERT INTO customers VALUES (1, 'Ada'), (2, 'Grace'), (3, 'Edsger');
CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT);
INSERT INTO orders SELECT seq, 1 + seq % 3 FROM seq_1_to_1250;
CREATE TABLE \`order lines\` (order_id INT, sku VARCHAR(16));
INSERT INTO \`order lines\` SELECT seq DIV 2, CONCAT('SKU-', seq % 40) FROM seq_1_to_2500;
CREATE TABLE returns (order_id INT);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE id > 1000;
CREATE USER 'demo'@'%' IDENTIFIED BY '$password';
GRANT SELECT ON shop.* TO 'demo'@'%';
SQL

logfile="$TABLEROW_TEST_MYSQL_DIR/exporter.log"
(
  umask 077  # the file holds a password
  cat >"$settings" <<YAML
port: $port
db_host: $TABLEROW_TEST_MYSQL_HOST
db_port: $TABLEROW_TEST_MYSQL_PORT
db_username: demo
db_password: $password
db_name: shop
log:
  level: info
  log_path: $logfile
YAML
)
written=1

echo "demo.sh: wrote $settings (removed again when the demo ends)"
echo "demo.sh: serving http://127.0.0.1:$port/metrics; try: curl -s http://127.0.0.1:$port/metrics"
echo "demo.sh: the exporter's log goes to $logfile; press Ctrl-C to stop"
# Not exec: the cleanup above must run once the exporter has stopped.
status=0
build-release/src/app/tablerow_exporter --config "$settings" || status=$?
exit "$status"
