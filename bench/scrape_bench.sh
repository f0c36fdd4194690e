#!/usr/bin/env bash
# Scrape time, CPU and memory of the row-count collector against a blocking
# client in one process (bench/count_baseline.cpp) and a Go exporter from
# Debian, in one run on one throwaway MariaDB.
#
#   bench/scrape_bench.sh [BUILD_DIR]    (default: build-bench, a Release build
#                                         holding tablerow_exporter and count_baseline)
#
# Schemas (bench/gen_schema.sh): 10, 100, 1,000 and 10,000 tables of 100 rows,
# and 10 tables of which one holds 1,000,000 rows (SIZES, default
# "10 100 1000 big 10000"). For 10,000 tables the server's table caches are
# raised to 20000 for the run (with its defaults it thrashes on opening
# tables), and restored at the end. At each schema, ROUNDS rounds (default
# 7), each round, once the server has ended the sessions of the round
# before, one timed run of, in this order (the first two in turns):
#   ours with db_max_connections 2      a warm-up scrape of /metrics, then the
#                                       median of BASELINE_RUNS (curl's time_total)
#   count_baseline with K = 1 and 2     logs in, lists and counts, K threads
#                                       with a connection each (median of
#                                       BASELINE_RUNS, default 3)
#   ours with no limit (not at 10,000)  one scrape of /metrics
#   count_baseline with one connection per table, connecting excluded (up to
#     1,000 tables)
#   prometheus-sql-exporter (first SQL_ROUNDS rounds, default 3; up to 1,000
#     tables), one job with one connection and one SELECT COUNT(*) per table:
#     time from its start until the server's Com_select has grown by the
#     number of tables
# and prints the medians in milliseconds with the 1-minute load. Per size
# also: our CPU time per count with db_max_connections 2 (all threads,
# /proc/PID/task/*/schedstat) against the baseline's (K=2), our peak memory
# (VmHWM, reset before the limited scrapes through /proc/PID/clear_refs) and
# the most threads seen while scraping. Ours runs as two processes, one
# always with db_max_connections 2 and one always without, so that the
# first's memory is that of limited scrapes alone. Every scrape is checked: each table
# reported once with the number of rows the schema was made with, and
# tablerow_mysql_up 1. Last, one scrape of 10,000 tables with no limit
# (max_connections raised to 20000 for it; TEN_THOUSAND=0 skips it).
#
# PINNED=1 pins the database server's threads to the last CPU and every client
# (ours, the baseline, the sql exporter) to the first, for the run. On a
# small VM the scheduler otherwise decides the figures: a blocking client
# whose threads each land on the core of their server thread wakes them
# without an interrupt to the other core, and runs at up to 1.5x the speed
# (and 2/3 the CPU) of the same client placed across cores, from one run to
# the next. Pinned, every client pays for crossing cores alike.
#
# Last, with FLOORS=1 (the default), bench/floor_bench.sh on the same server:
# ours with and without db_count_batch against the blocking, batched and
# multi-statement floors at K = 1, 2, 4 connections, pinned and free, with
# the server's CPU per scrape and instructions per table (its own variables
# apply; `SIZES= TEN_THOUSAND=0 bench/scrape_bench.sh` runs only that).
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
sizes=${SIZES-"10 100 1000 big 10000"}
ten_thousand=${TEN_THOUSAND:-1}
for f in "$bin" "$baseline" "$sql_exporter"; do
  [ -x "$f" ] || { echo "scrape_bench: no $f (bench/build_commit.sh builds the first two)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/tablerow-scrape-bench.XXXXXX)
started_server=0 sampler_pid="" sql_pid=""
declare -A ours_pids=()
cleanup() {
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; fi
  for pid in "${ours_pids[@]}"; do bench_stop "$pid"; done
  bench_stop "$sql_pid"
  if [ -n "${old_caches:-}" ]; then
    admin_exec "SET GLOBAL max_connections = $old_max, table_open_cache = $old_open, table_definition_cache = $old_def" || true
  fi
  if [ -n "${admin_in:-}" ]; then exec {admin_in}>&- || true; fi
  if [ -n "$server_pid" ]; then taskset -a -p -c "0-$last_cpu" "$server_pid" >/dev/null || true; fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT

bench_use_mariadb
pin=()
server_pid=""
if [ "${PINNED:-0}" = 1 ]; then
  last_cpu=$(($(nproc) - 1))
  server_pid=$(cat "$TABLEROW_TEST_MYSQL_DIR/server.pid")
  taskset -a -p -c "$last_cpu" "$server_pid" >/dev/null
  pin=(taskset -c 0)
fi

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

# Ours, twice, each in its own mount namespace (see above): "lim" always
# with db_max_connections 2, "free" always with no limit, so that the peak
# memory of the first is that of limited scrapes alone.
ours_settings() { # INSTANCE SCHEMA
  {
    echo "db_host: $host"
    echo "db_port: $port"
    echo "db_username: $user"
    echo "db_password: $password"
    echo "db_name: $2"
    if [ "$1" = lim ]; then echo "db_max_connections: 2"; fi
  } >"$dir/$1/etc/tablerow-exporter.yaml.new"
  mv "$dir/$1/etc/tablerow-exporter.yaml.new" "$dir/$1/etc/tablerow-exporter.yaml"
}
declare -A ours_urls
for instance in lim free; do
  mkdir -p "$dir/$instance/etc"
  p=$(bench_free_port)
  bench_exporter_config "$dir/$instance" "$p"
  ours_settings "$instance" bench_10
  bench_in_private_etc "$dir/$instance/etc" "${pin[@]}" "$bin" -c "$dir/$instance/config.yaml" \
    >"$dir/$instance/ours.out" 2>"$dir/$instance/ours.err" &
  ours_pids[$instance]=$!
  ours_urls[$instance]=http://127.0.0.1:$p/metrics
  bench_wait_http "http://127.0.0.1:$p/healthz" "${ours_pids[$instance]}" ||
    { cat "$dir/$instance/ours.out" "$dir/$instance/ours.err" >&2; exit 1; }
done
ours_pid=${ours_pids[lim]}
ours_idle_rss=$(bench_status "$ours_pid" VmRSS)
ours_idle_hwm=$(bench_status "$ours_pid" VmHWM)

# The most threads of either of ours seen since the sampler started, polled
# every 5 ms.
start_sampler() {
  echo 0 >"$dir/threads.max"
  (
    max=0
    while :; do
      for pid in "${ours_pids[@]}"; do
        # Bash's own read, not a program per look: a sampler that forks every
        # 5 ms would take a good part of a core from what it measures.
        t=""
        while IFS=$':\t ' read -r key value _; do
          if [ "$key" = Threads ]; then t=$value; break; fi
        done <"/proc/$pid/status" 2>/dev/null || exit 0
        if [ -n "$t" ] && [ "$t" -gt "$max" ]; then max=$t; echo "$max" >"$dir/threads.max"; fi
      done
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
scrape_ms() { # INSTANCE [FILE]
  local out
  out=$(curl -s -o "${2:-/dev/null}" -w '%{time_total} %{http_code}' "${ours_urls[$1]}")
  [ "${out#* }" = 200 ] || { echo "scrape_bench: scrape answered ${out#* }" >&2; return 1; }
  awk -v s="${out% *}" 'BEGIN { printf "%.1f", s * 1000 }'
}
# One scrape, timed (milliseconds), whose answer is checked.
checked_scrape_ms() { # INSTANCE TABLES ROWS BIG
  local ms instance=$1
  shift
  ms=$(scrape_ms "$instance" "$dir/metrics.txt") || return 1
  bench_check_answer "$dir/metrics.txt" "$@" || { tail -5 "$dir/$instance/ours.err" >&2; return 1; }
  echo "$ms"
}
# The limited instance's CPU time so far, all threads, in nanoseconds.
ours_cpu_ns() {
  cat "/proc/$ours_pid/task/"*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
}
# Resets the limited instance's VmHWM to its current VmRSS (which keeps what
# the allocator holds from earlier scrapes).
reset_hwm() { echo 5 >"/proc/$ours_pid/clear_refs"; }

# count_baseline, one warm-up and BASELINE_RUNS timed runs (default 3);
# prints the median milliseconds, the median CPU milliseconds of a run, the
# sum of the counts and the time its connections took to open.
baseline_ms() { # SCHEMA K LOGIN
  "${pin[@]}" "$baseline" "$host" "$port" "$user" "$password" "$1" "$2" "${BASELINE_RUNS:-3}" "$3" |
    sed -n 's/^median_ms=\([0-9.]*\) cpu_ms=\([0-9.]*\) .* rows=\([0-9]*\) connect_ms=\([0-9.]*\)$/\1 \2 \3 \4/p'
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
  LOGLEVEL=warn "${pin[@]}" "$sql_exporter" -config.file "$dir/sql.yml" -web.listen-address "127.0.0.1:$sql_port" \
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
[ -n "$server_pid" ] && echo "pinned: the server's threads on CPU $last_cpu, every client on CPU 0"
echo "ours: $bin (revision $(cat "$build/../REVISION" 2>/dev/null || git rev-parse --short HEAD)); server: $("${admin[@]}" -N -B -e 'SELECT VERSION()')"
echo "rounds: $rounds (sql exporter: $sql_rounds); load: the 1-minute load average at the start of each round, min-max"
echo "(it counts this run's own threads too: the one-per-table baseline makes 1,000 threads runnable at once);"
echo "runnable: median of the runnable tasks (/proc/stat procs_running, less the reader) at the start of each round, while this run is idle"
echo

# 10,000 tables need the server's table caches raised (and, for the scrape
# with no limit, its connections).
raise_server_limits() {
  [ -n "${old_caches:-}" ] && return 0
  old_caches=$(admin_query "SELECT @@max_connections, @@table_open_cache, @@table_definition_cache;")
  read -r old_max old_open old_def <<<"$old_caches"
  admin_exec "SET GLOBAL max_connections = 20000, table_open_cache = 20000, table_definition_cache = 20000"
}

# Waits, up to 10 s, until the server holds no more sessions than when this
# run began, then a moment more.
settle() {
  local i
  for i in $(seq 200); do
    [ "$(threads_connected)" -le "$idle_sessions" ] && break
    nap 0.05
  done
  nap 0.3
}
threads_connected() { admin_query "SHOW GLOBAL STATUS LIKE 'Threads_connected';" | cut -f2; }
idle_sessions=$(threads_connected)

# Ours with db_max_connections 2 as the baseline runs: one warm-up scrape,
# then BASELINE_RUNS scrapes back to back, of which the median time and the
# median CPU are kept, with the peak memory of all of them.
limited_scrape() {
  local i ts=() cs=()
  reset_hwm
  checked_scrape_ms lim "$n" 100 "$big" >/dev/null
  for i in $(seq "${BASELINE_RUNS:-3}"); do
    cpu0=$(ours_cpu_ns)
    ts+=("$(checked_scrape_ms lim "$n" 100 "$big")")
    cs+=("$(awk -v a="$cpu0" -v b="$(ours_cpu_ns)" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')")
  done
  b+=("$(bench_median "${ts[@]}")")
  cpu2+=("$(bench_median "${cs[@]}")")
  h=$(bench_status "$ours_pid" VmHWM)
  [ "$h" -gt "$hwm" ] && hwm=$h
  return 0
}

# One timed run of the baseline over 1 connection and one over 2.
baselines() {
  read -r ms cpu sum c1 <<<"$(baseline_ms "$schema" 1 1)"
  k1+=("$ms") c1s+=("$c1")
  read -r ms cpu sum _ <<<"$(baseline_ms "$schema" 2 1)"
  k2+=("$ms") bcpu+=("$cpu")
}

declare -A med
rows_out=() more_out=() ratio_out=() res_out=()
for size in $sizes; do
  schema=$(schema_name "$size")
  ensure_schema "$size"
  n=$(table_count "$schema")
  big=0
  [ "$size" = big ] && big=1000000
  many=0
  [ "$n" -gt 1000 ] && many=1
  [ "$many" = 1 ] && raise_server_limits
  # A warm-up of each kind, which also fills the server's caches.
  ours_settings lim "$schema"
  ours_settings free "$schema"
  checked_scrape_ms lim "$n" 100 "$big" >/dev/null
  [ "$many" = 0 ] && checked_scrape_ms free "$n" 100 "$big" >/dev/null
  a=() b=() k1=() k2=() kn=() sq=() loads=() running=() c1s=() cns=() cpu2=() bcpu=()
  hwm=0
  start_sampler
  for round in $(seq 1 "$rounds"); do
    loads+=("$(bench_load)") running+=("$(bench_running)")
    # The limited scrape and the baselines it is compared with come first in
    # the round, once the server has ended the sessions of the round before:
    # the unlimited runs below open and close a connection per table, and the
    # server goes on closing them for a while. Which of the two goes first
    # alternates from round to round, so neither always meets a fresher server.
    settle
    if [ $((round % 2)) = 1 ]; then
      limited_scrape
      baselines
    else
      baselines
      limited_scrape
    fi
    want_sum=$((100 * n + (big > 0 ? big - 100 : 0)))
    [ "$sum" = "$want_sum" ] || { echo "scrape_bench: the baseline counted $sum rows, not $want_sum" >&2; exit 1; }
    last_a=- last_kn=- last_sq=-
    if [ "$many" = 0 ]; then
      last_a=$(checked_scrape_ms free "$n" 100 "$big")
      a+=("$last_a")
      read -r last_kn _ _ cn <<<"$(baseline_ms "$schema" 0 0)"
      kn+=("$last_kn") cns+=("$cn")
      if [ "$round" -le "$sql_rounds" ]; then
        last_sq=$(sql_exporter_ms "$schema")
        sq+=("$last_sq")
      fi
    fi
    echo "  $schema round $round: ours $last_a, ours max2 ${b[-1]} (cpu ${cpu2[-1]}), K=1 ${k1[-1]}, K=2 ${k2[-1]} (cpu ${bcpu[-1]}), K=$n $last_kn, sql $last_sq ms; load ${loads[-1]}" >&2
  done
  stop_sampler
  for v in a b k1 k2 kn sq cpu2 bcpu; do
    declare -n arr=$v
    if [ ${#arr[@]} -gt 0 ]; then med[$v]=$(printf '%.1f' "$(bench_median "${arr[@]}")"); else med[$v]=-; fi
    unset -n arr
  done
  best=$(min_of "${med[k1]}" "${med[k2]}")
  label=$size
  [ "$size" = big ] && label="10, one of 1,000,000 rows"
  [ "$size" = 10000 ] && label="10,000"
  [ "$size" = 1000 ] && label="1,000"
  cpu_count=$(awk -v c="$(bench_median "${cpu2[@]}")" -v n="$n" 'BEGIN { printf "%.1f", c * 1000 / n }')
  bcpu_count=$(awk -v c="$(bench_median "${bcpu[@]}")" -v n="$n" 'BEGIN { printf "%.1f", c * 1000 / n }')
  rows_out+=("| $label | ${med[b]} | ${med[k1]} | ${med[k2]} | $(ratio "${med[b]}" "$best") | ${med[cpu2]} | ${med[bcpu]} | $(ratio "${med[cpu2]}" "${med[bcpu]}") | $cpu_count | $hwm | $threads | $(min_of "${loads[@]}")-$(max_of "${loads[@]}") | $(bench_median "${running[@]}") |")
  if [ "$many" = 0 ]; then
    more_out+=("| $label | ${med[a]} | ${med[kn]} | $(ratio "${med[a]}" "${med[kn]}") | $(max_of "${a[@]}") | ${med[sq]} | $(ratio "${med[sq]}" "${med[a]}") | $(printf '%.2f' "$(bench_median "${c1s[@]}")") | $(printf '%.1f' "$(bench_median "${cns[@]}")") |")
  fi
done

if [ ${#rows_out[@]} -gt 0 ]; then
  echo "Ours with db_max_connections 2 against count_baseline logging in, listing and counting over K connections"
  echo "(median ms of one scrape or run; CPU ms per scrape or run, all threads; VmHWM the peak of ours's"
  echo "scrapes at that size, reset before each to what the process holds; idle after start: VmRSS $ours_idle_rss kB, VmHWM $ours_idle_hwm kB)"
  echo
  echo "| tables | ours | baseline K=1 | baseline K=2 | ours / best baseline (target <= 1.10) | ours CPU ms | baseline K=2 CPU ms | CPU ratio (target <= 1.2) | ours CPU us per count | VmHWM kB | most threads | load | runnable |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows_out[@]}"
fi
if [ ${#more_out[@]} -gt 0 ]; then
  echo
  echo "Ours with no limit (one connection per table) against count_baseline over one open connection per table"
  echo "(connecting excluded) and the sql exporter; median ms"
  echo
  echo "| tables | ours, no limit | baseline K=one per table | ours / that | ours, slowest scrape | sql exporter | sql exporter / ours | baseline: opening 1 connection, ms | baseline: opening one per table, ms |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${more_out[@]}"
fi

if [ "$ten_thousand" = 1 ]; then
  ensure_schema 10000
  raise_server_limits
  limit=${TEN_THOUSAND_LIMIT:-120}
  echo
  echo "10,000 tables with no limit: server max_connections, table_open_cache, table_definition_cache 20000" \
    "(were $old_max, $old_open, $old_def), open_files_limit $(admin_query 'SELECT @@open_files_limit;');" \
    "ours: open files limit $(awk '/Max open files/ { print $4 "/" $5 }' "/proc/${ours_pids[free]}/limits"); curl --max-time $limit"
  echo
  echo "| scrape ms | tables reported | up | most threads | VmHWM kB | open fds after | our connections left after | load before |"
  echo "|---|---|---|---|---|---|---|---|"
  ours_settings free bench_10000
  load="$(bench_load), runnable $(bench_running)"
  start_sampler
  rm -f "$dir/metrics.txt"
  out=$(curl -s --max-time "$limit" -o "$dir/metrics.txt" -w '%{time_total} %{http_code}' "${ours_urls[free]}" || true)
  stop_sampler
  ms=$(awk -v s="${out% *}" 'BEGIN { printf "%.1f", s * 1000 }')
  [ "${out#* }" = 200 ] || ms="no answer within ${limit} s (${out#* })"
  series=$(grep -c '^tablerow_tablerow{' "$dir/metrics.txt" 2>/dev/null || true)
  up=$(awk '$1 == "tablerow_mysql_up" { print $2 }' "$dir/metrics.txt" 2>/dev/null || true)
  nap 1
  left=$(admin_query "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '$user';" || echo "server gone")
  fds=$(ls "/proc/${ours_pids[free]}/fd" 2>/dev/null | wc -l)
  echo "| $ms | $series | ${up:-} | $threads | $(bench_status "${ours_pids[free]}" VmHWM) | $fds | $left | $load |"
fi
echo
for instance in lim free; do
  echo "ours ($instance) afterwards: VmRSS $(bench_status "${ours_pids[$instance]}" VmRSS) kB, threads $(bench_status "${ours_pids[$instance]}" Threads);" \
    "errors logged by the collector: $(grep -c 'Error getting row count' "$dir/$instance/ours.err" || true)"
done
cat "$dir"/*/ours.err | grep 'Error getting row count' | sed 's/^[0-9/: ]*//; s/table t[0-9]*/table T/g' | sort | uniq -c | sort -rn | head -3 || true
if [ "${FLOORS:-1}" = 1 ]; then
  # The floors set their own places; the server's threads go back on every CPU first.
  if [ -n "$server_pid" ]; then taskset -a -p -c "0-$last_cpu" "$server_pid" >/dev/null; fi
  echo
  SIZES=${FLOOR_SIZES-"10 100 1000 10000"} bench/floor_bench.sh "$build"
fi
