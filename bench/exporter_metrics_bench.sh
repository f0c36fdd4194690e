#!/usr/bin/env bash
# What --web.enable-exporter-metrics costs a scrape: two of our exporters on
# the same schema, one with the option and one without, scraped in turns in
# one run.
#
#   bench/exporter_metrics_bench.sh [BUILD_DIR]   (default: build-bench, from
#                                                  bench/build_commit.sh)
#
# Schemas of 10 and 1,000 tables of 100 rows (bench/gen_schema.sh; SIZES,
# default "10 1000"). Per schema, a warm-up scrape of each, then ROUNDS
# rounds (default 101), each one scrape of the one and one of the other, the
# order alternating. Prints per schema and exporter the median scrape time
# (curl's time_total), the CPU time per scrape (all threads, from
# /proc/PID/task/*/schedstat over the rounds) and the reply's size; every
# reply is checked for tablerow_mysql_up 1 and one series per table.
#
# Uses the server named by TABLEROW_TEST_MYSQL_* when set (scripts/mariadb.sh),
# else starts one and stops it at the end. Each exporter runs in a private
# mount namespace with a directory of this run on /etc/velmo-exporter.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
rounds=${ROUNDS:-101}
sizes=${SIZES-"10 1000"}
[ -x "$bin" ] || { echo "exporter_metrics_bench: no $bin (bench/build_commit.sh builds it)" >&2; exit 1; }

dir=$(mktemp -d /tmp/tablerow-selfmetrics-bench.XXXXXX)
started_server=0
declare -A pids=() urls=()
cleanup() {
  for pid in "${pids[@]}"; do bench_stop "$pid"; done
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
bench_use_mariadb

settings() { # INSTANCE SCHEMA
  printf 'db_host: %s\ndb_port: %s\ndb_username: %s\ndb_password: %s\ndb_name: %s\n' \
    "$host" "$port" "$user" "$password" "$2" >"$dir/$1/etc/tablerow-exporter.yaml.new"
  mv "$dir/$1/etc/tablerow-exporter.yaml.new" "$dir/$1/etc/tablerow-exporter.yaml"
}
for instance in off on; do
  mkdir -p "$dir/$instance/etc"
  p=$(bench_free_port)
  bench_exporter_config "$dir/$instance" "$p"
  settings "$instance" bench_10
  flags=()
  if [ "$instance" = on ]; then flags=(--web.enable-exporter-metrics); fi
  bench_in_private_etc "$dir/$instance/etc" "$bin" -c "$dir/$instance/config.yaml" "${flags[@]}" \
    >"$dir/$instance/out" 2>"$dir/$instance/err" &
  pids[$instance]=$!
  urls[$instance]=http://127.0.0.1:$p/metrics
  bench_wait_http "http://127.0.0.1:$p/healthz" "${pids[$instance]}" ||
    { cat "$dir/$instance/out" "$dir/$instance/err" >&2; exit 1; }
done

# CPU nanoseconds of all the process's threads (/proc/PID/task/*/schedstat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
scrape() { # INSTANCE TABLES -> milliseconds; checks the reply
  local out
  out=$(curl -s -o "$dir/reply" -w '%{time_total} %{http_code} %{size_download}' "${urls[$1]}")
  read -r secs code size <<<"$out"
  [ "$code" = 200 ] || { echo "exporter_metrics_bench: scrape answered $code" >&2; return 1; }
  grep -qx 'tablerow_mysql_up 1' "$dir/reply" || { echo "exporter_metrics_bench: not up" >&2; return 1; }
  [ "$(grep -c '^tablerow_tablerow{' "$dir/reply")" = "$2" ] ||
    { echo "exporter_metrics_bench: not $2 tables" >&2; return 1; }
  echo "$size" >"$dir/$1.size"
  awk -v s="$secs" 'BEGIN { printf "%.2f", s * 1000 }'
}

printf 'revision %s, %s cores, %s, load %s\n' "$(cat "$build/../REVISION" 2>/dev/null || echo '?')" \
  "$(nproc)" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(bench_load)"
printf '%-7s %-7s %12s %14s %12s\n' tables option "median ms" "CPU ms/scrape" "reply bytes"
for n in $sizes; do
  schema=bench_$n
  if [ "$("${admin[@]}" -N -B -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$schema' AND table_type = 'BASE TABLE'")" != "$n" ]; then
    echo "generating $schema ..." >&2
    bench/gen_schema.sh "$schema" "$n" 100
  fi
  declare -A times=() cpu0=()
  for instance in off on; do
    settings "$instance" "$schema"
    scrape "$instance" "$n" >/dev/null
    times[$instance]=""
    cpu0[$instance]=$(cpu_ns "${pids[$instance]}")
  done
  for r in $(seq 1 "$rounds"); do
    order="off on"
    if [ $((r % 2)) = 0 ]; then order="on off"; fi
    for instance in $order; do
      times[$instance]+=" $(scrape "$instance" "$n")"
    done
  done
  for instance in off on; do
    # shellcheck disable=SC2086
    median=$(bench_median ${times[$instance]})
    ns=$(($(cpu_ns "${pids[$instance]}") - ${cpu0[$instance]}))
    cpu=$(awk -v t="$ns" -v n="$rounds" 'BEGIN { printf "%.3f", t / 1e6 / n }')
    printf '%-7s %-7s %12s %14s %12s\n' "$n" "$instance" "$median" "$cpu" "$(cat "$dir/$instance.size")"
  done
done
printf 'load at the end %s\n' "$(bench_load)"
