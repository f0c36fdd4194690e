#!/usr/bin/env bash
# Scrape time of the row-count collector against the physical limit and a
# Go exporter from Debian, in one run on one throwaway MariaDB.
#
#   bench/scrape_bench.sh [BUILD_DIR]    (default: build-bench, a Release build
#                                         holding tablerow_exporter and count_baseline)
#
# Schemas (bench/gen_schema.sh): 10, 100 and 1,000 tables of 100 rows, and 10
# tables of which one holds 1,000,000 rows; then 10,000 tables of 100 rows.
# At each schema, ROUNDS rounds (default 7), each round one timed run of:
#   ours (default settings), ours with db_max_connections 2   one scrape of /metrics,
#                                                             curl's time_total
#   count_baseline with K = 1, 2 and one connection per table  listing + counts,
#                                                             connecting excluded
#                                                             (median of BASELINE_RUNS, default 3)
#   prometheus-sql-exporter (first SQL_ROUNDS rounds, default 3), one job with one
#     connection and one SELECT COUNT(*) per table: time from its start until the
#     server's Com_select has grown by the number of tables
# and prints the medians in milliseconds with the 1-minute load. Also the peak
# memory (VmHWM) and the most threads seen in ours while it scrapes, and the
# 10,000-table scrape (max_connections raised to 20000 for it; TEN_THOUSAND=0
# skips it).
#
# Uses the server named by TABLEROW_TEST_MYSQL_* when set (scripts/mariadb.sh),
# else starts one and stops it at the end. Schemas already in place with the
# right number of tables are kept. Ours reads its database settings from a
# fixed path; it runs in a private mount namespace where a directory of this
# run is mounted on /etc/velmo-exporter, so the system's file (and the tests
# that write it) are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
baseline=$build/bench/count_baseline
sql_exporter=/usr/bin/prometheus-sql-exporter
rounds=${ROUNDS:-7}
sql_rounds=${SQL_ROUNDS:-3}
[ "$sql_rounds" -ge 1 ] && [ "$sql_rounds" -le "$rounds" ] || { echo "scrape_bench: 1 <= SQL_ROUNDS <= ROUNDS" >&2; exit 2; }
sizes=${SIZES-"10 100 1000 big"}  # SIZES="" runs only the 10,000 tables
ten_thousand=${TEN_THOUSAND:-1}
settings_dir=/etc/velmo-exporter
for f in "$bin" "$baseline" "$sql_exporter"; do
  [ -x "$f" ] || { echo "scrape_bench: no $f (bench/build_commit.sh builds the first two)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/tablerow-scrape-bench.XXXXXX)
started_server=0 ours_pid="" sampler_pid="" sql_pid=""
cleanup() {
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; fi
  bench_stop "$ours_pid"
  bench_stop "$sql_pid"
  if [ -n "${admin_in:-}" ]; then exec {admin_in}>&- || true; fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT

if [ -z "${TABLEROW_TEST_MYSQL_ADMIN:-}" ]; then
  mariadb_start
  started_server=1
fi
read -r -a admin <<<"$TABLEROW_TEST_MYSQL_ADMIN"
host=$TABLEROW_TEST_MYSQL_HOST port=$TABLEROW_TEST_MYSQL_PORT
user=$TABLEROW_TEST_MYSQL_USER password=$TABLEROW_TEST_MYSQL_PASSWORD

# One persistent admin session for the status polls, so that polling costs a
# round trip rather than a client start.
coproc ADMIN { "${admin[@]}" -N -B -n; }
# Copies of the coprocess's descriptors: bash keeps its own from subshells.
exec {admin_in}>&"${ADMIN[1]}" {admin_out}<&"${ADMIN[0]}"
admin_query() { # SQL -> the first row, tab-separated
  local line=""
  echo "$1" >&"$admin_in"
  read -r -t 60 -u "$admin_out" line || { echo "scrape_bench: no answer to $1" >&2; return 1; }
  echo "$line"
}
# Runs a statement that returns no rows.
admin_exec() { admin_query "$1; SELECT 'done';" >/dev/null; }
com_select() { admin_query "SHOW GLOBAL STATUS LIKE 'Com_select';" | cut -f2; }
exec {never}<> <(:)
nap() { read -r -t "$1" -u "$never" _ || true; } # sleep without a process

schema_name() { if [ "$1" = big ]; then echo bench_big; else echo "bench_$1"; fi; }
table_count() {
  admin_query "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$1' AND table_type = 'BASE TABLE';"
}
ensure_schema() { # SIZE
  local schema n big=0
  schema=$(schema_name "$1")
  n=$1
  if [ "$1" = big ]; then n=10 big=1000000; fi
  if [ "$(table_count "$schema")" = "$n" ]; then return 0; fi
  echo "generating $schema ..." >&2
  bench/gen_schema.sh "$schema" "$n" 100 "$big"
}

# Ours, in its own mount namespace (see above).
mkdir -p "$dir/etc" "$settings_dir"
ours_settings() { # SCHEMA [MAX_CONNECTIONS]
  {
    echo "db_host: $host"
    echo "db_port: $port"
    echo "db_username: $user"
    echo "db_password: $password"
    echo "db_name: $1"
    if [ -n "${2:-}" ]; then echo "db_max_connections: $2"; fi
  } >"$dir/etc/tablerow-exporter.yaml.new"
  mv "$dir/etc/tablerow-exporter.yaml.new" "$dir/etc/tablerow-exporter.yaml"
}
ours_port=$(bench_free_port)
bench_exporter_config "$dir" "$ours_port"
ours_settings bench_10
unshare --mount --propagation private -- sh -c 'mount --bind "$1" "$2" && exec "$3" -c "$4"' \
  sh "$dir/etc" "$settings_dir" "$bin" "$dir/config.yaml" >"$dir/ours.out" 2>"$dir/ours.err" &
ours_pid=$!
metrics_url=http://127.0.0.1:$ours_port/metrics
bench_wait_http "http://127.0.0.1:$ours_port/healthz" "$ours_pid" ||
  { cat "$dir/ours.out" "$dir/ours.err" >&2; exit 1; }
ours_idle_rss=$(bench_status "$ours_pid" VmRSS)

# The most threads of ours seen since the sampler started, polled every 5 ms.
start_sampler() {
  echo 0 >"$dir/threads.max"
  (
    max=0
    while :; do
      t=$(bench_status "$ours_pid" Threads 2>/dev/null) || exit 0
      if [ -n "$t" ] && [ "$t" -gt "$max" ]; then max=$t; echo "$max" >"$dir/threads.max"; fi
      read -r -t 0.005 -u "$never" _ || true
    done
  ) &
  sampler_pid=$!
}
stop_sampler() { # leaves the most threads seen in $threads
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  threads=$(cat "$dir/threads.max")
}

# One scrape of ours; prints milliseconds. Fails on any status but 200.
scrape_ms() {
  local out
  out=$(curl -s -o "${1:-/dev/null}" -w '%{time_total} %{http_code}' "$metrics_url")
  [ "${out#* }" = 200 ] || { echo "scrape_bench: scrape answered ${out#* }" >&2; return 1; }
  awk -v s="${out% *}" 'BEGIN { printf "%.1f", s * 1000 }'
}
# An untimed scrape that checks the answer holds every table and the up metric.
check_scrape() { # TABLES
  local series up
  scrape_ms "$dir/metrics.txt" >/dev/null
  series=$(grep -c '^tablerow_tablerow{' "$dir/metrics.txt" || true)
  up=$(awk '$1 == "tablerow_mysql_up" { print $2 }' "$dir/metrics.txt")
  if [ "$series" != "$1" ] || [ "$up" != 1 ]; then
    echo "scrape_bench: expected $1 tables and up 1, got $series and '$up'" >&2
    tail -5 "$dir/ours.err" >&2
    return 1
  fi
}

# count_baseline, one warm-up and BASELINE_RUNS timed runs (default 3);
# prints the median milliseconds and the time its connections took to open.
baseline_ms() { # SCHEMA K
  "$baseline" "$host" "$port" "$user" "$password" "$1" "$2" "${BASELINE_RUNS:-3}" |
    sed -n 's/^median_ms=\([0-9.]*\) .* connect_ms=\([0-9.]*\)$/\1 \2/p'
}

# The sql exporter from its start until the server has run every count.
sql_exporter_ms() { # SCHEMA
  local schema=$1 n before t0 now target sql_port
  {
    echo "jobs:"
    echo "- name: counts"
    echo "  interval: '1h'"
    echo "  connections:"
    echo "  - 'mysql://$user:$password@tcp($host:$port)/$schema'"
    echo "  queries:"
    "${admin[@]}" -N -B -e "SELECT table_name FROM information_schema.tables WHERE table_schema = '$schema' AND table_type = 'BASE TABLE'" |
      while read -r t; do
        echo "  - name: rows_$t"
        echo "    help: rows of $t"
        echo "    values: [n]"
        echo "    query: SELECT COUNT(*) AS n FROM \`$t\`"
      done
  } >"$dir/sql.yml"
  n=$(grep -c '^  - name: rows_' "$dir/sql.yml")
  sql_port=$(bench_free_port)
  before=$(com_select)
  target=$((before + n))
  t0=$(date +%s%N)
  LOGLEVEL=warn "$sql_exporter" -config.file "$dir/sql.yml" -web.listen-address "127.0.0.1:$sql_port" \
    >"$dir/sql.log" 2>&1 &
  sql_pid=$!
  while :; do
    now=$(com_select) || return 1
    [ "$now" -ge "$target" ] && break
    if ! kill -0 "$sql_pid" 2>/dev/null; then
      echo "scrape_bench: the sql exporter stopped:" >&2
      cat "$dir/sql.log" >&2
      return 1
    fi
    nap 0.002
  done
  now=$(date +%s%N)
  bench_stop "$sql_pid"
  sql_pid=""
  awk -v a="$t0" -v b="$now" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
min_of() { printf '%s\n' "$@" | sort -g | head -1; }
max_of() { printf '%s\n' "$@" | sort -g | tail -1; }

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(uname -sr)"
echo "ours: $bin (revision $(cat "$build/../REVISION" 2>/dev/null || git rev-parse --short HEAD)); server: $("${admin[@]}" -N -B -e 'SELECT VERSION()')"
echo "rounds: $rounds (sql exporter: $sql_rounds); load: the 1-minute load average at the start of each round, min-max"
echo "(it counts this run's own threads too: the one-per-table baseline makes 1,000 threads runnable at once);"
echo "runnable: median of the runnable tasks (/proc/stat procs_running, less the reader) at the start of each round, while this run is idle"
echo

declare -A med
rows_out=() ratio_out=() thread_out=()
for size in $sizes; do
  schema=$(schema_name "$size")
  ensure_schema "$size"
  n=$(table_count "$schema")
  ours_settings "$schema"
  check_scrape "$n"
  ours_settings "$schema" 2
  check_scrape "$n"
  a=() b=() k1=() k2=() kn=() sq=() loads=() running=() c1s=() cns=()
  start_sampler
  for round in $(seq 1 "$rounds"); do
    loads+=("$(bench_load)") running+=("$(bench_running)")
    ours_settings "$schema"
    a+=("$(scrape_ms)")
    ours_settings "$schema" 2
    b+=("$(scrape_ms)")
    read -r ms c1 <<<"$(baseline_ms "$schema" 1)"
    k1+=("$ms") c1s+=("$c1")
    read -r ms c2 <<<"$(baseline_ms "$schema" 2)"
    k2+=("$ms")
    read -r ms cn <<<"$(baseline_ms "$schema" 0)"
    kn+=("$ms") cns+=("$cn")
    last_sq=-
    if [ "$round" -le "$sql_rounds" ]; then
      last_sq=$(sql_exporter_ms "$schema")
      sq+=("$last_sq")
    fi
    echo "  $schema round $round: ours ${a[-1]}, ours max2 ${b[-1]}, K=1 ${k1[-1]}, K=2 ${k2[-1]}, K=$n ${kn[-1]}, sql $last_sq ms; load ${loads[-1]}" >&2
  done
  stop_sampler
  hwm=$(bench_status "$ours_pid" VmHWM)
  med[a]=$(bench_median "${a[@]}")
  med[b]=$(bench_median "${b[@]}")
  med[k1]=$(bench_median "${k1[@]}")
  med[k2]=$(bench_median "${k2[@]}")
  med[kn]=$(bench_median "${kn[@]}")
  med[sq]=$(bench_median "${sq[@]}")
  for v in a b k1 k2 kn sq; do med[$v]=$(printf '%.1f' "${med[$v]}"); done
  best=$(min_of "${med[k1]}" "${med[k2]}" "${med[kn]}")
  label=$size
  [ "$size" = big ] && label="10, one of 1,000,000 rows"
  rows_out+=("| $label | ${med[a]} | ${med[b]} | ${med[k1]} | ${med[k2]} | ${med[kn]} | ${med[sq]} | $(min_of "${loads[@]}")-$(max_of "${loads[@]}") | $(bench_median "${running[@]}") |")
  ratio_out+=("| $label | $(ratio "${med[b]}" "$best") | $(ratio "${med[a]}" "${med[kn]}") | $(max_of "${a[@]}") | $(ratio "${med[sq]}" "${med[a]}") | $(printf '%.2f' "$(bench_median "${c1s[@]}")") | $(printf '%.1f' "$(bench_median "${cns[@]}")") |")
  thread_out+=("| $label | $threads | $hwm |")
done

if [ ${#rows_out[@]} -gt 0 ]; then
  echo "Median time of one scrape, ms (baseline: listing and counts over K open connections)"
  echo
  echo "| tables | ours | ours, db_max_connections 2 | baseline K=1 | baseline K=2 | baseline K=one per table | sql exporter | load | runnable |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows_out[@]}"
  echo
  echo "| tables | ours max 2 / best baseline (target <= 1.25) | ours / K=one per table (target <= 1.2) | ours, slowest scrape ms | sql exporter / ours (target > 1) | baseline: opening 1 connection, ms | baseline: opening one per table, ms |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${ratio_out[@]}"
  echo
  echo "Ours while scraping (VmRSS idle after start: $ours_idle_rss kB; VmHWM is the process's peak so far)"
  echo
  echo "| tables | most threads seen | VmHWM kB after the size's scrapes |"
  echo "|---|---|---|"
  printf '%s\n' "${thread_out[@]}"
fi

if [ "$ten_thousand" = 1 ]; then
  ensure_schema 10000
  # One connection per table means 10,000 server threads at once: the server
  # needs the connections and enough table caches not to thrash on opening
  # tables (with its defaults it stalls and finally aborts). The default
  # scrape runs last and once, under a time limit.
  old=$(admin_query "SELECT @@max_connections, @@table_open_cache, @@table_definition_cache;")
  read -r old_max old_open old_def <<<"$old"
  admin_exec "SET GLOBAL max_connections = 20000, table_open_cache = 20000, table_definition_cache = 20000"
  limit=${TEN_THOUSAND_LIMIT:-120}
  echo
  echo "10,000 tables: server max_connections, table_open_cache, table_definition_cache 20000" \
    "(were $old_max, $old_open, $old_def), open_files_limit $(admin_query 'SELECT @@open_files_limit;');" \
    "ours: open files limit $(awk '/Max open files/ { print $4 "/" $5 }' "/proc/$ours_pid/limits"); curl --max-time $limit"
  echo
  echo "| run | scrape ms | tables reported | up | most threads | VmHWM kB | open fds after | our connections left after | load before |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for run in 2:1 2:2 2:3 none:1; do
    max=${run%:*} round=${run#*:}
    [ "$max" = none ] && max=""
    ours_settings bench_10000 $max
    load="$(bench_load), runnable $(bench_running)"
    start_sampler
    rm -f "$dir/metrics.txt"
    out=$(curl -s --max-time "$limit" -o "$dir/metrics.txt" -w '%{time_total} %{http_code}' "$metrics_url" || true)
    stop_sampler
    ms=$(awk -v s="${out% *}" 'BEGIN { printf "%.1f", s * 1000 }')
    [ "${out#* }" = 200 ] || ms="no answer within ${limit} s (${out#* })"
    series=$(grep -c '^tablerow_tablerow{' "$dir/metrics.txt" 2>/dev/null || true)
    up=$(awk '$1 == "tablerow_mysql_up" { print $2 }' "$dir/metrics.txt" 2>/dev/null || true)
    nap 1
    left=$(admin_query "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '$user';" || echo "server gone")
    fds=$(ls "/proc/$ours_pid/fd" 2>/dev/null | wc -l)
    echo "| ${max:+db_max_connections $max, }scrape $round | $ms | $series | ${up:-} | $threads | $(bench_status "$ours_pid" VmHWM) | $fds | $left | $load |"
  done
  echo
  echo "ours afterwards: VmRSS $(bench_status "$ours_pid" VmRSS) kB, threads $(bench_status "$ours_pid" Threads);" \
    "errors logged by the collector: $(grep -c 'Error getting row count' "$dir/ours.err" || true)"
  grep 'Error getting row count' "$dir/ours.err" | sed 's/^[0-9/: ]*//; s/table t[0-9]*/table T/g' | sort | uniq -c | sort -rn | head -3 || true
  admin_exec "SET GLOBAL max_connections = $old_max, table_open_cache = $old_open, table_definition_cache = $old_def" || true
fi
