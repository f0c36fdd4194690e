#!/usr/bin/env bash
# One scrape of many schemas against one scrape of as many tables in one
# schema, in one run on one throwaway MariaDB.
#
#   bench/schemas_bench.sh [BUILD_DIR]   (default: build-bench, a Release build
#                                         holding tablerow_exporter)
#
# Schemas (bench/gen_schema.sh): bench_s01 ... bench_sNN of TABLES tables of
# 100 rows each (SCHEMAS=50, TABLES=200), and bench_T of SCHEMAS*TABLES
# tables (bench_10000 by default, shared with bench/scrape_bench.sh). Two
# exporters, each in its own mount namespace with its own settings: "one"
# counts bench_T (db_name), "many" the others (db_names_include, or with
# BY_NAME=1 db_names listing all of them). Both with db_max_connections
# LIMIT (default 2; 0 for none, which raises the server's max_connections
# for the run). The server's table caches are raised to 2 * SCHEMAS*TABLES
# for the run (its defaults thrash at 10,000 tables) and restored at the end.
# After a warm-up scrape each, ROUNDS rounds (default 7), each timing one
# scrape of each in turns (which one goes first alternates): curl's
# time_total, and the exporter's CPU (all threads, /proc/PID/task/*/schedstat).
# Prints the medians and many/one. Every answer is checked: each table once
# with 100 rows, tablerow_mysql_up 1, and the series of "many" labelled
# with their schema.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
rounds=${ROUNDS:-7}
schemas=${SCHEMAS:-50}
tables=${TABLES:-200}
limit=${LIMIT:-2}
by_name=${BY_NAME:-0}
total=$((schemas * tables))
[ -x "$bin" ] || { echo "schemas_bench: no $bin (bench/build_commit.sh builds it)" >&2; exit 1; }

dir=$(mktemp -d /tmp/tablerow-schemas-bench.XXXXXX)
started_server=0
declare -A pids=() urls=()
cleanup() {
  for pid in "${pids[@]}"; do bench_stop "$pid"; done
  if [ -n "${old_caches:-}" ]; then
    "${admin[@]}" -e "SET GLOBAL max_connections = $old_max, table_open_cache = $old_open, table_definition_cache = $old_def" || true
  fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
bench_use_mariadb

query() { "${admin[@]}" -N -B -e "$1"; }
table_count() {
  query "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$1' AND table_type = 'BASE TABLE'"
}
ensure_schema() { # SCHEMA TABLES
  if [ "$(table_count "$1")" = "$2" ]; then return 0; fi
  echo "generating $1 ..." >&2
  bench/gen_schema.sh "$1" "$2" 100
}
one_schema=bench_$total
ensure_schema "$one_schema" "$total"
names=()
for i in $(seq 1 "$schemas"); do
  s=$(printf 'bench_s%02d' "$i")
  names+=("$s")
  ensure_schema "$s" "$tables"
done

read -r old_max old_open old_def < <(query "SELECT @@max_connections, @@table_open_cache, @@table_definition_cache")
old_caches=1
caches=$((2 * total))
query "SET GLOBAL table_open_cache = $caches, table_definition_cache = $caches"
if [ "$limit" = 0 ]; then query "SET GLOBAL max_connections = $((total + 1000))"; fi

settings() { # INSTANCE
  {
    echo "db_host: $host"
    echo "db_port: $port"
    echo "db_username: $user"
    echo "db_password: $password"
    echo "db_max_connections: $limit"
    if [ "$1" = one ]; then
      echo "db_name: $one_schema"
    elif [ "$by_name" = 1 ]; then
      echo "db_names:"
      printf '  - %s\n' "${names[@]}"
    else
      echo "db_names_include: 'bench_s[0-9]+'"
    fi
  } >"$dir/$1/etc/tablerow-exporter.yaml"
}
for instance in one many; do
  mkdir -p "$dir/$instance/etc"
  p=$(bench_free_port)
  bench_exporter_config "$dir/$instance" "$p"
  settings "$instance"
  bench_in_private_etc "$dir/$instance/etc" "$bin" -c "$dir/$instance/config.yaml" \
    >"$dir/$instance/out" 2>"$dir/$instance/err" &
  pids[$instance]=$!
  urls[$instance]=http://127.0.0.1:$p/metrics
  bench_wait_http "http://127.0.0.1:$p/healthz" "${pids[$instance]}" ||
    { cat "$dir/$instance/out" "$dir/$instance/err" >&2; exit 1; }
done

cpu_ns() { # PID: CPU time of all its threads so far
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s }'
}
# One checked scrape; prints "ms cpu_ms".
scrape() { # INSTANCE
  local out before after
  before=$(cpu_ns "${pids[$1]}")
  out=$(curl -s -o "$dir/$1/body" -w '%{time_total} %{http_code}' "${urls[$1]}")
  after=$(cpu_ns "${pids[$1]}")
  [ "${out#* }" = 200 ] || { echo "schemas_bench: $1 answered ${out#* }" >&2; return 1; }
  awk -v want="$total" -v many="$([ "$1" = many ] && echo 1 || echo 0)" '
    $1 == "tablerow_mysql_up" { up = $2 }
    /^tablerow_tablerow\{/ {
      n++
      if ($2 != 100) bad++
      if (many && $0 !~ /^tablerow_tablerow\{schema="bench_s[0-9]+",table="t[0-9]+"\}/) bad++
      if (seen[$1]++) bad++
    }
    END { if (up != 1 || n != want || bad) { printf "schemas_bench: up %s, %d series, %d bad\n", up, n, bad > "/dev/stderr"; exit 1 } }
  ' "$dir/$1/body"
  awk -v s="${out% *}" -v c=$((after - before)) 'BEGIN { printf "%.1f %.1f\n", s * 1000, c / 1e6 }'
}

scrape one >/dev/null
scrape many >/dev/null
declare -A ms=() cpu=()
for r in $(seq 1 "$rounds"); do
  order="one many"
  if [ $((r % 2)) = 0 ]; then order="many one"; fi
  for instance in $order; do
    read -r t c < <(scrape "$instance")
    ms[$instance]+="$t " cpu[$instance]+="$c "
  done
done

med_ms=() med_cpu=()
for instance in one many; do
  # shellcheck disable=SC2086
  med_ms[${#med_ms[@]}]=$(bench_median ${ms[$instance]})
  # shellcheck disable=SC2086
  med_cpu[${#med_cpu[@]}]=$(bench_median ${cpu[$instance]})
done
echo "load $(bench_load), $rounds rounds, db_max_connections $limit, $(nproc) cores"
printf '| scrape | ms | CPU ms |\n|---|---|---|\n'
printf '| 1 schema of %d tables | %s | %s |\n' "$total" "${med_ms[0]}" "${med_cpu[0]}"
printf '| %d schemas of %d tables | %s | %s |\n' "$schemas" "$tables" "${med_ms[1]}" "${med_cpu[1]}"
awk -v a="${med_ms[1]}" -v b="${med_ms[0]}" -v c="${med_cpu[1]}" -v d="${med_cpu[0]}" \
  'BEGIN { printf "many/one: time %.2f, CPU %.2f\n", a / b, c / d }'
for instance in one many; do
  if [ -s "$dir/$instance/err" ]; then echo "$instance logged:" >&2; head -5 "$dir/$instance/err" >&2; fi
done
