#!/usr/bin/env bash
# What db_count_reuse saves on a schema with one large table: 100 tables, the
# first of BIG_ROWS rows (default 5,000,000), scraped the way Prometheus would
# (one scrape every INTERVAL seconds for DURATION seconds, defaults 15 and
# 120), once with the plain database keys and once with the counting controls
# of the worked example in the README. Prints per run the scrape durations
# (median, first, max) and the server's Com_select over the run.
#
#   bench/reuse_bench.sh [REV=HEAD]
#   BUILD=dir bench/reuse_bench.sh          (a prebuilt Release tree)
#
# Builds REV with bench/build_commit.sh (Release) unless BUILD is given. Uses
# the server named by TABLEROW_TEST_MYSQL_* when set (scripts/mariadb.sh),
# else starts one and stops it at the end. The exporter runs in a private
# mount namespace with a directory of this run mounted on /etc/velmo-exporter.
# Not a test: it prints figures and judges nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

rev=${1:-HEAD}
interval=${INTERVAL:-15}
duration=${DURATION:-120}
big_rows=${BIG_ROWS:-5000000}
build=${BUILD:-}
[ -n "$build" ] || build=$(bench/build_commit.sh "$rev" /tmp/tablerow-reuse-bench-tree)

dir=$(mktemp -d /tmp/tablerow-reuse-bench.XXXXXX)
mkdir -p "$dir/etc"
started_server=0 pid=""
cleanup() {
  bench_stop "$pid"
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
bench_use_mariadb
sql() { "${admin[@]}" -N -B -e "$1"; }

schema=bench_reuse_100
if [ "$(sql "SELECT COUNT(*) FROM $schema.t00001" 2>/dev/null || true)" != "$big_rows" ]; then
  echo "reuse_bench: creating $schema (100 tables, one of $big_rows rows)" >&2
  bench/gen_schema.sh "$schema" 100 100 "$big_rows" >/dev/null
fi

run() { # LABEL EXTRA_KEYS
  local label=$1 extra=$2
  printf 'db_host: %s\ndb_port: %s\ndb_username: %s\ndb_password: %s\ndb_name: %s\n%b' \
    "$host" "$port" "$user" "$password" "$schema" "$extra" >"$dir/etc/tablerow-exporter.yaml"
  local http_port
  http_port=$(bench_free_port)
  bench_exporter_config "$dir" "$http_port"
  bench_in_private_etc "$dir/etc" "$build/src/app/tablerow_exporter" -c "$dir/config.yaml" \
    >"$dir/out" 2>"$dir/err" &
  pid=$!
  bench_wait_http "http://127.0.0.1:$http_port/healthz" "$pid"

  local before after times=() start t
  before=$(sql "SHOW GLOBAL STATUS LIKE 'Com_select'" | cut -f2)
  start=$(date +%s)
  while [ $(($(date +%s) - start)) -lt "$duration" ]; do
    local began=$(date +%s%N)
    t=$(curl -s -o "$dir/scrape" -w '%{time_total}' --max-time 60 "http://127.0.0.1:$http_port/metrics")
    grep -q '^tablerow_mysql_up 1' "$dir/scrape" || echo "reuse_bench: $label: a scrape was not up" >&2
    times+=("$(awk -v t="$t" 'BEGIN { printf "%.0f", t * 1000 }')")
    # The next scrape starts one interval after this one started.
    local left=$((interval * 1000000000 - ($(date +%s%N) - began)))
    [ "$left" -gt 0 ] && sleep "$(awk -v n="$left" 'BEGIN { printf "%.3f", n / 1e9 }')"
  done
  after=$(sql "SHOW GLOBAL STATUS LIKE 'Com_select'" | cut -f2)
  bench_stop "$pid"
  pid=""
  local sorted max
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  max=$(tail -1 <<<"$sorted")
  printf '%-34s scrapes %3d   median %6s ms   first %6s ms   max %6s ms   Com_select %6d\n' \
    "$label" "${#times[@]}" "$(bench_median "${times[@]}")" "${times[0]}" "$max" $((after - before))
}

echo "tablerow_exporter $(cat "$build/../REVISION" 2>/dev/null || echo "$build"), $(nproc) cores, load $(bench_load);" \
  "100 tables, t00001 of $big_rows rows; a scrape every ${interval}s for ${duration}s"
run "plain keys" ""
run "count_timeout 8s, reuse 10m, max 4" "db_count_timeout: 8s\ndb_count_reuse: 10m\ndb_max_connections: 4\n"
run "count_timeout 50ms (big table out)" "db_count_timeout: 50ms\n"
