#!/usr/bin/env bash
# Replays four ways the exporter used to fall over and prints, for each, the
# figure of an earlier build beside the current one:
#   1. a locked table: exporter sessions at the server while a 100-table schema
#      with one table under LOCK TABLES ... WRITE is scraped once a second;
#   2. a stuck log reader: /healthz latency once standard error is a pipe that
#      nobody reads and every scrape logs a failed login;
#   3. a 50 MB settings file: scrape time and peak memory (VmHWM);
#   4. the open-file limit: accept errors logged while every descriptor is
#      taken, and whether /healthz answers once descriptors come free;
#   5. abandoned scrapes: 20 scrapes of the schema with one table locked whose
#      clients leave after 2 s, and the exporter sessions left 3 s later;
#   6. a huge table filter: /healthz latency during a scrape whose settings
#      hold a 451 KB db_tables_include, and the time of the second of two
#      scrapes with a 30 KB one (compiled once, or at every scrape);
# and also the time from SIGTERM to exit with a count waiting on the lock.
#
#   bench/fault_bench.sh [BEFORE_REV=6ecaff2] [AFTER_REV=HEAD]
#   BEFORE_BUILD=dir AFTER_BUILD=dir bench/fault_bench.sh   (prebuilt Release trees)
#
# Builds both revisions with bench/build_commit.sh (Release, in their own trees
# under /tmp) unless given. Uses the server named by TABLEROW_TEST_MYSQL_* when
# set (scripts/mariadb.sh), else starts one and stops it at the end. Each
# exporter runs in a private mount namespace with a directory of this run
# mounted on /etc/velmo-exporter. Not a test: it prints figures and judges
# nothing. SCRAPES (default 10) sets how many scrapes replay 1; ONLY_LATER=1
# replays 5 and 6 alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

before_rev=${1:-6ecaff2}
after_rev=${2:-HEAD}
scrapes=${SCRAPES:-10}
before_build=$(bench_build_of "${BEFORE_BUILD:-}" "$before_rev" /tmp/tablerow-fault-before)
after_build=$(bench_build_of "${AFTER_BUILD:-}" "$after_rev" /tmp/tablerow-fault-after)

dir=$(mktemp -d /tmp/tablerow-fault-bench.XXXXXX)
started_server=0 pid="" lock_pid="" reader_pid=""
cleanup() {
  bench_stop "$pid"
  if [ -n "$lock_pid" ]; then kill "$lock_pid" 2>/dev/null || true; fi
  if [ -n "$reader_pid" ]; then kill "$reader_pid" 2>/dev/null || true; fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
bench_use_mariadb
sql() { "${admin[@]}" -N -B -e "$1"; }

schema=bench_fault_100
if [ "$(sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$schema'")" != 100 ]; then
  bench/gen_schema.sh "$schema" 100 10 >/dev/null
fi

settings() { bench_db_settings "$dir/etc/tablerow-exporter.yaml" "$@"; } # SCHEMA [PASSWORD]

# start BUILD [PRLIMIT_NOFILE]: ours on a free port, standard error into
# $dir/err (or wherever ERR_TO names), standard output into $dir/out.
start() { NOFILE=${2:-} bench_start_ours "$1" "$dir"; }
stop() { bench_stop "$pid"; pid=""; }
url() { echo "http://127.0.0.1:$port_ours$1"; }

# Holds LOCK TABLES ... WRITE on $schema.t00001 until killed.
lock_table() {
  "${admin[@]}" -e "LOCK TABLES $schema.t00001 WRITE; SELECT SLEEP(600)" >/dev/null 2>&1 &
  lock_pid=$!
  for _ in $(seq 1 100); do
    [ "$(sql "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(600)%'")" = 1 ] && return 0
    sleep 0.05
  done
  echo "fault_bench: the lock was not taken" >&2
  return 1
}
unlock_table() {
  local id
  id=$(sql "SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(600)%'")
  [ -n "$id" ] && sql "KILL $id" || true
  wait "$lock_pid" 2>/dev/null || true
  lock_pid=""
}
sessions() { sql "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '$user' AND db = '$schema'"; }

# 1: sessions after SCRAPES scrapes, one a second, with one table locked; then
# the time from SIGTERM to exit while those counts wait.
locked_table() { # BUILD -> "sessions peak stop_ms exit"
  local peak=0 n t0 code
  settings "$schema"
  start "$1"
  lock_table
  for _ in $(seq 1 "$scrapes"); do
    curl -s -o /dev/null --max-time 60 "$(url /metrics)" &
    sleep 1
    n=$(sessions)
    [ "$n" -gt "$peak" ] && peak=$n
  done
  n=$(sessions)
  t0=$(date +%s%N)
  kill -TERM "$pid"
  code=0
  wait "$pid" || code=$?
  local took
  took=$(bench_ms_since "$t0")
  pid=""
  unlock_table
  wait 2>/dev/null || true
  echo "$n $peak $took $code"
}

# 2: /healthz while standard error is a pipe nobody reads and every scrape
# logs a failed login.
stuck_log() { # BUILD -> "healthz_ms stop_ms"
  local fifo=$dir/stderr.fifo t0 h took code
  rm -f "$fifo"
  mkfifo "$fifo"
  # A reader that holds the pipe open and never reads.
  sleep 100000 <"$fifo" &
  reader_pid=$!
  settings "$schema" wrong-password
  ERR_TO=$fifo start "$1"
  # 64 KiB of error lines fill the pipe after about 430 scrapes.
  for _ in $(seq 1 14); do
    seq 1 50 | xargs -P 10 -I{} curl -s -o /dev/null --max-time 2 "$(url /metrics)" || true
  done
  h=$(curl -s -o /dev/null --max-time 5 -w '%{time_total}' "$(url /healthz)" || true)
  h=$(awk -v s="$h" 'BEGIN { if (s == "" || s == 0) print "no answer in 5 s"; else printf "%.1f ms", s * 1000 }')
  t0=$(date +%s%N)
  kill -TERM "$pid"
  code=0
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    took="not within 10 s"
    kill -KILL "$pid"
  else
    took="$(bench_ms_since "$t0") ms"
  fi
  wait "$pid" 2>/dev/null || true
  pid=""
  kill "$reader_pid" 2>/dev/null || true
  wait "$reader_pid" 2>/dev/null || true
  reader_pid=""
  echo "$h|$took"
}

# 3: one scrape with a 50 MB settings file (a single 50 MB scalar).
big_settings() { # BUILD -> "scrape_ms hwm_kb healthz_during"
  local out hwm
  start "$1"
  head -c 50000000 /dev/zero | tr '\0' 'z' >"$dir/etc/tablerow-exporter.yaml"
  local before_hwm
  before_hwm=$(bench_status "$pid" VmHWM)
  curl -s -o /dev/null --max-time 120 -w '%{time_total}' "$(url /metrics)" >"$dir/scrape.time" &
  local scrape=$!
  sleep 0.5
  local during
  during=$(curl -s -o /dev/null --max-time 5 -w '%{time_total}' "$(url /healthz)" || true)
  wait "$scrape" || true
  out=$(cat "$dir/scrape.time")
  hwm=$(bench_status "$pid" VmHWM)
  stop
  echo "$(awk -v s="$out" 'BEGIN { printf "%.0f", s * 1000 }') $before_hwm $hwm $(awk -v s="$during" 'BEGIN { if (s == "" || s == 0) print "none"; else printf "%.1f", s * 1000 }') $(wc -c <"$dir/out")"
}

# 4: 64 descriptors; 100 idle client connections take them all.
fd_limit() { # BUILD -> "accept_error_lines healthz_after"
  local fds=() fd h
  settings "$schema"
  start "$1" 64
  for _ in $(seq 1 100); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port_ours"
    fds+=("$fd")
  done
  sleep 3
  local logged
  logged=$(cat "$dir/err" "$dir/exporter.log" 2>/dev/null | grep -ci 'accept' || true)
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  h=$(curl -s -o /dev/null --max-time 5 -w '%{time_total}' "$(url /healthz)" || true)
  stop
  echo "$logged $(awk -v s="$h" 'BEGIN { if (s == "" || s == 0) print "no-answer"; else printf "%.1f", s * 1000 }')"
}

# 5: 20 scrapes whose clients give up after 2 s while a table stays locked.
abandoned() { # BUILD -> "peak left"
  local peak=0 n
  settings "$schema"
  start "$1"
  lock_table
  local clients=()
  for _ in $(seq 1 20); do
    curl -s -o /dev/null --max-time 2 "$(url /metrics)" &
    clients+=($!)
  done
  for _ in $(seq 1 10); do
    sleep 0.2
    n=$(sessions)
    [ "$n" -gt "$peak" ] && peak=$n
  done
  wait "${clients[@]}" 2>/dev/null || true
  sleep 3
  n=$(sessions)
  unlock_table
  stop
  echo "$peak $n"
}

# 6: table filters of 451 KB (during one scrape) and 30 KB (second scrape).
huge_pattern() { # BUILD -> "healthz_ms first_scrape_ms second_scrape_30k_ms"
  local pattern during first second
  pattern=$(awk 'BEGIN { p = "t00001"; for (i = 0; length(p) < N; i++) p = p sprintf("|unlisted_%06d", i); print p }' N="$2")
  settings "$schema"
  printf "db_tables_include: '%s'\n" "$pattern" >>"$dir/etc/tablerow-exporter.yaml"
  start "$1"
  curl -s -o /dev/null --max-time 120 -w '%{time_total}' "$(url /metrics)" >"$dir/scrape.time" &
  local scrape=$!
  sleep 0.2
  during=$(curl -s -o /dev/null --max-time 10 -w '%{time_total}' "$(url /healthz)" || true)
  wait "$scrape" || true
  first=$(cat "$dir/scrape.time")
  second=$(curl -s -o /dev/null --max-time 120 -w '%{time_total}' "$(url /metrics)" || true)
  stop
  awk -v d="$during" -v f="$first" -v s="$second" 'BEGIN { printf "%.1f %.0f %.0f", d * 1000, f * 1000, s * 1000 }'
}

mkdir -p "$dir/etc"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load $(bench_load)"
echo "before: $(cat "$before_build/../REVISION" 2>/dev/null || echo "$before_rev"); after: $(cat "$after_build/../REVISION" 2>/dev/null || echo "$after_rev")"
echo
declare -A r
for side in before after; do
  build=before_build
  [ "$side" = after ] && build=after_build
  echo "running $side ..." >&2
  if [ -z "${ONLY_LATER:-}" ]; then
    r[$side.locked]=$(locked_table "${!build}")
    r[$side.log]=$(stuck_log "${!build}")
    r[$side.big]=$(big_settings "${!build}")
    r[$side.fd]=$(fd_limit "${!build}")
  fi
  r[$side.abandoned]=$(abandoned "${!build}")
  r[$side.huge]=$(huge_pattern "${!build}" 451000)
  r[$side.long]=$(huge_pattern "${!build}" 30000)
done

field() { cut -d' ' -f"$2" <<<"$1"; }
echo "| fault | figure | before | after |"
echo "|---|---|---|---|"
if [ -z "${ONLY_LATER:-}" ]; then
  echo "| 1. locked table, 100 tables, $scrapes scrapes 1/s | exporter sessions at the server after the last scrape | $(field "${r[before.locked]}" 1) | $(field "${r[after.locked]}" 1) |"
  echo "| | most sessions seen | $(field "${r[before.locked]}" 2) | $(field "${r[after.locked]}" 2) |"
  echo "| | SIGTERM to exit with the counts waiting, ms (exit status) | $(field "${r[before.locked]}" 3) ($(field "${r[before.locked]}" 4)) | $(field "${r[after.locked]}" 3) ($(field "${r[after.locked]}" 4)) |"
  echo "| 2. standard error a pipe nobody reads, 700 failing scrapes | /healthz | ${r[before.log]%|*} | ${r[after.log]%|*} |"
  echo "| | SIGTERM to exit | ${r[before.log]#*|} | ${r[after.log]#*|} |"
  echo "| 3. 50 MB settings file | scrape time, ms | $(field "${r[before.big]}" 1) | $(field "${r[after.big]}" 1) |"
  echo "| | peak memory VmHWM, kB (before the scrape) | $(field "${r[before.big]}" 3) ($(field "${r[before.big]}" 2)) | $(field "${r[after.big]}" 3) ($(field "${r[after.big]}" 2)) |"
  echo "| | /healthz during the scrape, ms | $(field "${r[before.big]}" 4) | $(field "${r[after.big]}" 4) |"
  echo "| | bytes written to standard output | $(field "${r[before.big]}" 5) | $(field "${r[after.big]}" 5) |"
  echo "| 4. open-file limit 64, 100 idle connections | lines about accept errors in 3 s | $(field "${r[before.fd]}" 1) | $(field "${r[after.fd]}" 1) |"
  echo "| | /healthz once the connections closed, ms | $(field "${r[before.fd]}" 2) | $(field "${r[after.fd]}" 2) |"
fi
echo "| 5. 20 scrapes left by their clients after 2 s, one table locked | most exporter sessions seen | $(field "${r[before.abandoned]}" 1) | $(field "${r[after.abandoned]}" 1) |"
echo "| | exporter sessions 3 s after the clients left, lock still held | $(field "${r[before.abandoned]}" 2) | $(field "${r[after.abandoned]}" 2) |"
echo "| 6. db_tables_include of 451 KB | /healthz during the scrape, ms | $(field "${r[before.huge]}" 1) | $(field "${r[after.huge]}" 1) |"
echo "| | the scrape, ms | $(field "${r[before.huge]}" 2) | $(field "${r[after.huge]}" 2) |"
echo "| db_tables_include of 30 KB | first scrape, ms | $(field "${r[before.long]}" 2) | $(field "${r[after.long]}" 2) |"
echo "| | second scrape, ms | $(field "${r[before.long]}" 3) | $(field "${r[after.long]}" 3) |"
