#!/usr/bin/env bash
# Ours against the floors of one scrape: the blocking client of
# bench/count_baseline.cpp with one statement per table, the same with
# statements of BATCH selects joined by UNION ALL, and the same sending each
# connection's share as one multi-statement query. Each logs in over K
# connections at once, lists and counts inside the clock, every value checked.
#
#   bench/floor_bench.sh [BUILD_DIR]    (default: build-bench, a Release build
#                                        holding tablerow_exporter and count_baseline)
#
# For each place (PLACES, default "pinned free"), each schema of SIZES
# (default "10 100 1000 10000" tables of 100 rows, bench/gen_schema.sh) and
# each K of KS (default "1 2 4"), after the server has ended the sessions
# before, in this order:
#   ours, db_max_connections K             a warm-up scrape, then RUNS checked
#   ours, the same and db_count_batch BATCH  scrapes (default 5; curl's time_total)
#   count_baseline single, batch:BATCH and multi, K connections, logging in:
#                                          a warm-up run, then RUNS runs
# and prints the medians: time, the server's CPU per scrape (the run time of
# all of mariadbd's threads, /proc/PID/task/*/schedstat: its utime+stime to
# the nanosecond) and ours's CPU per table (all threads, the same way).
# Pinned: the server's threads on the last SERVER_CPUS CPUs (default 4), every
# client (ours, the baseline, curl) on the first CLIENT_CPUS (default 2).
#
# Then, with INSTRUCTIONS=1 (the default), instructions per table under
# callgrind (whole process, every thread), K = 2, at 100 and 1,000 tables:
# ours without and with batching (callgrind_control zeroes the counters after
# two warm-up scrapes and dumps them after SCRAPES scrapes, default 2), and
# the three floors (a run of 3 timed runs less one of 1); the marginal cost of
# a table is the difference between the two sizes over 900.
#
# With KEEP set (a duration, e.g. KEEP=30s), ours runs with
# db_connection_keep KEEP: its warm-up scrape leaves its connections logged
# in, so its timed scrapes log in no more (the floors still log in on every
# run, as a client of its own would).
#
# Uses the server named by TABLEROW_TEST_MYSQL_* when set (scripts/mariadb.sh),
# else starts one and stops it at the end. For 10,000 tables the server's
# table caches are raised to 20000 for the run and restored at the end. Ours
# reads its database settings from a fixed path; it runs in a private mount
# namespace where a directory of this run is mounted on /etc/velmo-exporter.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$(realpath "$build/src/app/tablerow_exporter")
baseline=$(realpath "$build/bench/count_baseline")
runs=${RUNS:-5}
batch=${BATCH:-100}
sizes=${SIZES-"10 100 1000 10000"}
ks=${KS-"1 2 4"}
places=${PLACES-"pinned free"}
instructions=${INSTRUCTIONS:-1}
scrapes=${SCRAPES:-2}
keep=${KEEP:-}
for f in "$bin" "$baseline"; do
  [ -x "$f" ] || { echo "floor_bench: no $f (bench/build_commit.sh builds both)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/tablerow-floor-bench.XXXXXX)
mkdir -p "$dir/etc"
started_server=0 ours_pid=""
cleanup() {
  bench_stop "$ours_pid"
  if [ -n "${old_caches:-}" ]; then
    "${admin[@]}" -e "SET GLOBAL table_open_cache = $old_open, table_definition_cache = $old_def" || true
  fi
  [ -n "${server_pid:-}" ] && taskset -a -p -c "0-$(($(nproc) - 1))" "$server_pid" >/dev/null 2>&1 || true
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT

bench_use_mariadb
server_pid=$(cat "$TABLEROW_TEST_MYSQL_DIR/server.pid")
cpus=$(nproc)
server_cpus=${SERVER_CPUS:-4} client_cpus=${CLIENT_CPUS:-2}
if [ $((server_cpus + client_cpus)) -gt "$cpus" ]; then server_cpus=1 client_cpus=1; fi
server_set="$((cpus - server_cpus))-$((cpus - 1))" client_set="0-$((client_cpus - 1))"

sql() { "${admin[@]}" -N -B -e "$1"; }
table_count() {
  sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$1' AND table_type = 'BASE TABLE'"
}
ensure_schema() { # TABLES
  [ "$(table_count "bench_$1")" = "$1" ] && return 0
  echo "generating bench_$1 ..." >&2
  bench/gen_schema.sh "bench_$1" "$1" 100
}
raise_caches() {
  [ -n "${old_caches:-}" ] && return 0
  old_caches=$(sql "SELECT @@table_open_cache, @@table_definition_cache")
  read -r old_open old_def <<<"$old_caches"
  sql "SET GLOBAL table_open_cache = 20000, table_definition_cache = 20000"
}
idle_sessions=$(sql "SHOW GLOBAL STATUS LIKE 'Threads_connected'" | cut -f2)
settle() { # [KEPT] until the server holds no more sessions than at the start (and
  # KEPT of ours kept), 10 s at most
  for _ in $(seq 100); do
    [ "$(sql "SHOW GLOBAL STATUS LIKE 'Threads_connected'" | cut -f2)" -le $((idle_sessions + ${1:-0})) ] && break
    sleep 0.1
  done
}

# The run time so far of every thread of PID, in nanoseconds.
cpu_ns() { cat "/proc/$1/task/"*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'; }
per() { awk -v c="$1" -v n="$size" 'BEGIN { printf "%.1f", c * 1000 / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# Ours: one process per place (its threads pinned with the clients), its
# settings rewritten for each point; they are read afresh on every scrape.
ours_settings() { # SCHEMA K BATCH
  {
    echo "db_host: $host"
    echo "db_port: $port"
    echo "db_username: $user"
    echo "db_password: $password"
    echo "db_name: $1"
    echo "db_max_connections: $2"
    if [ "$3" -gt 0 ]; then echo "db_count_batch: $3"; fi
    if [ -n "$keep" ]; then echo "db_connection_keep: $keep"; fi
  } >"$dir/etc/tablerow-exporter.yaml.new"
  mv "$dir/etc/tablerow-exporter.yaml.new" "$dir/etc/tablerow-exporter.yaml"
}
start_ours() { # [WRAPPER...]
  local p
  p=$(bench_free_port)
  bench_exporter_config "$dir" "$p"
  ours_settings bench_10 1 0
  bench_in_private_etc "$dir/etc" "$@" "$bin" -c "$dir/config.yaml" >"$dir/ours.out" 2>"$dir/ours.err" &
  ours_pid=$!
  url=http://127.0.0.1:$p/metrics
  bench_wait_http "http://127.0.0.1:$p/healthz" "$ours_pid" || { cat "$dir/ours.err" >&2; exit 1; }
}
# One scrape into $dir/metrics.txt, checked: every table once with its 100
# rows and the up metric 1. Prints milliseconds.
scrape() { # TABLES
  local out
  out=$("${pin[@]}" curl -s -o "$dir/metrics.txt" -w '%{time_total} %{http_code}' "$url")
  [ "${out#* }" = 200 ] || { echo "floor_bench: scrape answered ${out#* }" >&2; return 1; }
  bench_check_answer "$dir/metrics.txt" "$1" 100 0 || { tail -5 "$dir/ours.err" >&2; return 1; }
  awk -v s="${out% *}" 'BEGIN { printf "%.2f", s * 1000 }'
}
# Ours at one point: "ms server_cpu_ms ours_cpu_ms", medians of RUNS scrapes.
ours_point() { # TABLES K BATCH
  local ts=() ss=() os=() s0 o0 t
  ours_settings "bench_$1" "$2" "$3"
  scrape "$1" >/dev/null
  for _ in $(seq "$runs"); do
    s0=$(cpu_ns "$server_pid") o0=$(cpu_ns "$ours_pid")
    t=$(scrape "$1")
    ss+=("$(ms_between "$s0" "$(cpu_ns "$server_pid")")") os+=("$(ms_between "$o0" "$(cpu_ns "$ours_pid")")")
    ts+=("$t")
  done
  echo "$(bench_median "${ts[@]}") $(bench_median "${ss[@]}") $(bench_median "${os[@]}")"
}
# A floor at one point: "ms server_cpu_ms client_cpu_ms".
floor_point() { # TABLES K MODE
  local line
  line=$(SERVER_PID=$server_pid "${pin[@]}" "$baseline" "$host" "$port" "$user" "$password" \
    "bench_$1" "$2" "$runs" 1 "$3") || { echo "floor_bench: count_baseline $3 failed" >&2; return 1; }
  line=$(tail -1 <<<"$line")
  [[ "$line" == *" rows=$((100 * $1)) "* ]] || { echo "floor_bench: $3 counted: $line" >&2; return 1; }
  sed 's/^median_ms=\([0-9.]*\) cpu_ms=\([0-9.]*\) server_cpu_ms=\([0-9.]*\) .*/\1 \3 \2/' <<<"$line"
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $cpus cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(uname -sr)"
echo "ours: $bin (revision $(cat "$build/../REVISION" 2>/dev/null || git rev-parse --short HEAD)); server: $(sql 'SELECT VERSION()')"
echo "runs per point: $runs; batch: $batch; db_connection_keep: ${keep:-none}; pinned: the server on CPUs $server_set, the clients on CPUs $client_set"

max_k=$(printf '%s\n' $ks | sort -n | tail -1)
for size in $sizes; do ensure_schema "$size"; done
for size in $sizes; do [ "$size" -gt 1000 ] && raise_caches; done

for place in $places; do
  pin=()
  if [ "$place" = pinned ]; then
    taskset -a -p -c "$server_set" "$server_pid" >/dev/null
    pin=(taskset -c "$client_set")
  else
    taskset -a -p -c "0-$((cpus - 1))" "$server_pid" >/dev/null
  fi
  start_ours "${pin[@]}"
  echo
  echo "$place (load $(bench_load)): median ms of a scrape or run; server CPU ms per scrape or run; ours and the blocking client's CPU us per table"
  echo
  echo "| tables | K | ours | ours batched | blocking | batched floor | multi floor | ours / blocking | ours / multi | ours batched / batched floor | server CPU: ours | ours batched | blocking | batched floor | multi floor | batched / single server CPU | ours CPU us/table | ours batched | blocking |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for size in $sizes; do
    for k in $ks; do
      settle "${keep:+$max_k}"
      read -r o_ms o_srv o_cpu <<<"$(ours_point "$size" "$k" 0)"
      read -r ob_ms ob_srv ob_cpu <<<"$(ours_point "$size" "$k" "$batch")"
      read -r s_ms s_srv s_cpu <<<"$(floor_point "$size" "$k" single)"
      read -r b_ms b_srv _ <<<"$(floor_point "$size" "$k" "batch:$batch")"
      read -r m_ms m_srv _ <<<"$(floor_point "$size" "$k" multi)"
      echo "| $size | $k | $o_ms | $ob_ms | $s_ms | $b_ms | $m_ms | $(ratio "$o_ms" "$s_ms") | $(ratio "$o_ms" "$m_ms") | $(ratio "$ob_ms" "$b_ms") | $o_srv | $ob_srv | $s_srv | $b_srv | $m_srv | $(ratio "$ob_srv" "$o_srv") | $(per "$o_cpu") | $(per "$ob_cpu") | $(per "$s_cpu") |"
    done
  done
  echo
  echo "ours ($place) afterwards: errors logged by the collector: $(grep -c 'Error getting row count' "$dir/ours.err" || true)"
  bench_stop "$ours_pid"
  ours_pid=""
done
taskset -a -p -c "0-$((cpus - 1))" "$server_pid" >/dev/null

[ "$instructions" = 1 ] || exit 0
command -v callgrind_control >/dev/null || { echo "floor_bench: no valgrind, no instruction counts" >&2; exit 0; }
pin=()
for size in 100 1000; do ensure_schema "$size"; done
# The instructions of the last dump of ours under callgrind.
dumped() { grep -h '^summary:' "$(ls -t "$dir"/cg.out.* | head -1)" | awk '{ print $2 }'; }
ours_instructions() { # TABLES BATCH -> per scrape
  ours_settings "bench_$1" 2 "$2"
  scrape "$1" >/dev/null
  scrape "$1" >/dev/null
  callgrind_control -z "$ours_pid" >/dev/null
  for _ in $(seq "$scrapes"); do scrape "$1" >/dev/null; done
  callgrind_control -d "$ours_pid" >/dev/null
  awk -v i="$(dumped)" -v n="$scrapes" 'BEGIN { printf "%.0f", i / n }'
}
floor_instructions() { # TABLES MODE -> per run
  local r one three
  for r in 1 3; do
    rm -f "$dir/cg.floor"
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.floor" \
      "$baseline" "$host" "$port" "$user" "$password" "bench_$1" 2 "$r" 1 "$2" >/dev/null 2>&1
    if [ "$r" = 1 ]; then one=$(awk '/^summary:/ { print $2 }' "$dir/cg.floor"); else three=$(awk '/^summary:/ { print $2 }' "$dir/cg.floor"); fi
  done
  awk -v a="$one" -v b="$three" 'BEGIN { printf "%.0f", (b - a) / 2 }'
}
start_ours valgrind --tool=callgrind "--callgrind-out-file=$dir/cg.out.%p"
declare -A instr
for size in 100 1000; do
  instr[ours_$size]=$(ours_instructions "$size" 0)
  instr[oursb_$size]=$(ours_instructions "$size" "$batch")
  instr[single_$size]=$(floor_instructions "$size" single)
  instr[batch_$size]=$(floor_instructions "$size" "batch:$batch")
  instr[multi_$size]=$(floor_instructions "$size" multi)
done
bench_stop "$ours_pid"
ours_pid=""
echo
echo "Instructions (callgrind, whole process), K = 2: per scrape or run at 100 and 1,000 tables, and per table between the two"
echo
echo "| | at 100 tables | at 1,000 tables | per table |"
echo "|---|---|---|---|"
for what in ours oursb single batch multi; do
  case $what in
    ours) label="ours" ;; oursb) label="ours, db_count_batch $batch" ;;
    single) label="blocking client" ;; batch) label="batched floor ($batch)" ;; multi) label="multi-statement floor" ;;
  esac
  a=${instr[${what}_100]} b=${instr[${what}_1000]}
  echo "| $label | $(awk -v v="$a" 'BEGIN { printf "%.2f M", v / 1e6 }') | $(awk -v v="$b" 'BEGIN { printf "%.2f M", v / 1e6 }') | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.0f", (b - a) / 900 }') |"
done
