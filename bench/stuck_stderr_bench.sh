#!/usr/bin/env bash
# /healthz latency and the stop time while standard error is a pipe that
# nobody reads.
#
#   bench/stuck_stderr_bench.sh [BUILD_DIR]   (default: build-bench)
#
# Every scrape fails (a wrong password) and writes an error line on standard
# error, whose reader holds the pipe open and never reads, so the pipe fills
# after about 400 scrapes (64 KiB). The script sends SCRAPES scrapes (default
# 600) one after the other, each given 5 s, and stops at the first that gets
# no answer; then 4 more, each given 1 s (a scraper goes on scraping, enough
# to reach every worker thread); then 20 requests to /healthz, each given 5 s
# (curl's time_total: median and max; "none" when no answer came); then
# SIGTERM, and the time until the process is gone (given 15 s).
#
# Uses the server named by TABLEROW_TEST_MYSQL_* when set (scripts/mariadb.sh),
# else starts one. Runs in a private mount namespace (scripts/private-etc.sh),
# so the collector's settings file of this run is nobody else's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TABLEROW_PRIVATE_ETC:-}" != 1 ]; then exec scripts/private-etc.sh "$PWD/bench/stuck_stderr_bench.sh" "$@"; fi
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
scrapes=${SCRAPES:-600}
[ -x "$bin" ] || { echo "stuck_stderr_bench: no $bin (bench/build_commit.sh builds it)" >&2; exit 1; }

dir=$(mktemp -d /tmp/tablerow-stuck-bench.XXXXXX)
started_server=0 ours_pid="" reader_pid=""
cleanup() {
  if [ -n "$ours_pid" ]; then kill -KILL "$ours_pid" 2>/dev/null || true; fi
  if [ -n "$reader_pid" ]; then kill "$reader_pid" 2>/dev/null || true; fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
bench_use_mariadb

port=$(bench_free_port)
bench_exporter_config "$dir" "$port"
cat >/etc/velmo-exporter/tablerow-exporter.yaml <<YAML
db_host: $TABLEROW_TEST_MYSQL_HOST
db_port: $TABLEROW_TEST_MYSQL_PORT
db_username: $TABLEROW_TEST_MYSQL_USER
db_password: not-the-password
db_name: mysql
YAML
mkfifo "$dir/stderr"
sleep 1000000 <"$dir/stderr" & # holds the read end, never reads
reader_pid=$!
"$bin" -c "$dir/config.yaml" 2>"$dir/stderr" >/dev/null &
ours_pid=$!
bench_wait_http "http://127.0.0.1:$port/healthz" "$ours_pid"

echo "load $(bench_load), runnable $(bench_running)"
answered=0
for _ in $(seq 1 "$scrapes"); do
  curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/metrics" || break
  answered=$((answered + 1))
done
echo "scrapes answered: $answered of $scrapes"
# A scraper goes on scraping: enough requests to occupy every worker thread.
for _ in 1 2 3 4; do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/metrics" || true; done

times=() none=0
for _ in $(seq 1 20); do
  if t=$(curl -s -o /dev/null -w '%{time_total}' --max-time 5 "http://127.0.0.1:$port/healthz"); then
    times+=("$(awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }')")
  else
    none=$((none + 1))
  fi
done
if ((${#times[@]})); then
  max=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
  echo "healthz: ${#times[@]} answered, median $(bench_median "${times[@]}") ms, max $max ms; $none none"
else
  echo "healthz: none of 20 answered"
fi

start=$(date +%s%N)
kill -TERM "$ours_pid"
for _ in $(seq 1 150); do
  kill -0 "$ours_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$ours_pid" 2>/dev/null; then
  echo "stop: still running 15 s after SIGTERM"
else
  wait "$ours_pid" && status=0 || status=$?
  echo "stop: gone $(( ($(date +%s%N) - start) / 1000000 )) ms after SIGTERM, status $status"
  ours_pid=""
fi
