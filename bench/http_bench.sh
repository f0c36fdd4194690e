#!/usr/bin/env bash
# HTTP throughput and memory of our exporter beside a Go exporter from Debian.
#
#   bench/http_bench.sh [BUILD_DIR]      (default: build-bench, a Release build)
#
# Starts tablerow_exporter and prometheus-mysqld-exporter on loopback ports and
# runs `wrk -t2 -c50 -d10s` against our /healthz and the peer's landing page,
# alternating, ROUNDS rounds each (default 3); prints every round with the
# 1-minute load beside it, the medians, and the resident memory (VmRSS, VmHWM)
# of each server idle after start and after the load.
# Environment: ROUNDS, DURATION (wrk's -d, default 10s), CONNECTIONS (default 50).
# The peer needs credentials to start but never connects for its landing page:
# a dummy option file is enough.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
peer_bin=/usr/bin/prometheus-mysqld-exporter
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
[ -x "$bin" ] || { echo "no $bin; build it: cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLEROW_BUILD_TESTS=OFF -DTABLEROW_BUILD_BENCH=ON && ninja -C $build tablerow_exporter" >&2; exit 1; }
[ -x "$peer_bin" ] || { echo "no $peer_bin (apt-get install prometheus-mysqld-exporter)" >&2; exit 1; }

dir=$(mktemp -d /tmp/tablerow-http-bench.XXXXXX)
ours_pid="" peer_pid=""
cleanup() {
  bench_stop "$ours_pid"
  bench_stop "$peer_pid"
  rm -rf "$dir"
}
trap cleanup EXIT

ours_port=$(bench_free_port)
bench_exporter_config "$dir" "$ours_port"
"$bin" -c "$dir/config.yaml" >"$dir/ours.out" 2>"$dir/ours.err" &
ours_pid=$!

peer_port=$(bench_free_port)
while [ "$peer_port" = "$ours_port" ]; do peer_port=$(bench_free_port); done
printf '[client]\nuser=bench\npassword=bench\nhost=127.0.0.1\nport=1\n' >"$dir/my.cnf"
"$peer_bin" --config.my-cnf="$dir/my.cnf" --web.listen-address="127.0.0.1:$peer_port" \
  >"$dir/peer.out" 2>&1 &
peer_pid=$!

ours_url=http://127.0.0.1:$ours_port/healthz
peer_url=http://127.0.0.1:$peer_port/
bench_wait_http "$ours_url" "$ours_pid" || { cat "$dir/ours.out" "$dir/ours.err" >&2; exit 1; }
bench_wait_http "$peer_url" "$peer_pid" || { cat "$dir/peer.out" >&2; exit 1; }
sleep 1

memory() { # PID -> "RSS HWM" in kB
  echo "$(bench_status "$1" VmRSS) $(bench_status "$1" VmHWM)"
}
read -r ours_rss0 ours_hwm0 <<<"$(memory "$ours_pid")"
read -r peer_rss0 peer_hwm0 <<<"$(memory "$peer_pid")"

# One wrk run; prints its requests per second (fails on socket or status errors).
run_wrk() {
  local url=$1 out
  out=$(wrk -t2 -c"$connections" -d"$duration" "$url")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "bench: wrk reported errors against $url:" >&2
    echo "$out" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; $(uname -sr)"
echo "wrk -t2 -c$connections -d$duration; ours $ours_url, peer $peer_url"
echo
echo "load: the 1-minute load average before each run; runnable: tasks runnable before it (/proc/stat, less the reader)"
echo
echo "| round | ours req/s | load, runnable | peer req/s | load, runnable |"
echo "|---|---|---|---|---|"
ours_all=() peer_all=()
for round in $(seq 1 "$rounds"); do
  load_a="$(bench_load), $(bench_running)"
  a=$(run_wrk "$ours_url")
  load_b="$(bench_load), $(bench_running)"
  b=$(run_wrk "$peer_url")
  ours_all+=("$a") peer_all+=("$b")
  echo "| $round | $a | $load_a | $b | $load_b |"
done
ours_med=$(bench_median "${ours_all[@]}")
peer_med=$(bench_median "${peer_all[@]}")
echo "| median | $ours_med | | $peer_med | |"

sleep 1
read -r ours_rss1 ours_hwm1 <<<"$(memory "$ours_pid")"
read -r peer_rss1 peer_hwm1 <<<"$(memory "$peer_pid")"

echo
echo "| memory (kB) | ours | peer | ours / peer |"
echo "|---|---|---|---|"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "| VmRSS idle after start | $ours_rss0 | $peer_rss0 | $(ratio "$ours_rss0" "$peer_rss0") |"
echo "| VmHWM idle after start | $ours_hwm0 | $peer_hwm0 | $(ratio "$ours_hwm0" "$peer_hwm0") |"
echo "| VmRSS after the load | $ours_rss1 | $peer_rss1 | $(ratio "$ours_rss1" "$peer_rss1") |"
echo "| VmHWM after the load | $ours_hwm1 | $peer_hwm1 | $(ratio "$ours_hwm1" "$peer_hwm1") |"
echo
echo "throughput ours / peer: $(ratio "$ours_med" "$peer_med") (target > 1)"
echo "threads: ours $(bench_status "$ours_pid" Threads), peer $(bench_status "$peer_pid" Threads)"
