#!/usr/bin/env bash
# HTTPS with basic authentication: our exporter beside a Go exporter from
# Debian, both given the same web configuration file.
#
#   bench/tls_bench.sh [BUILD_DIR]      (default: build-bench, a Release build)
#
# Makes a CA and a P-256 server certificate with openssl and a bcrypt hash
# (cost 10) with htpasswd, writes one web configuration file (TLS and one basic
# auth user) and starts tablerow_exporter and prometheus-mysqld-exporter with
# it, each in a private mount namespace (scripts/private-etc.sh). Then, ROUNDS
# rounds (default 3), alternating between the two:
#   keep-alive   wrk -t2 -c50 -dDURATION over HTTPS with the credentials: our
#                /healthz, our landing page, the peer's landing page;
#   new TLS      openssl s_time -new: one full handshake per connection and one
#                HTTP/1.0 request without credentials (401 from both), for
#                DURATION; and wrk with "Connection: close" and the
#                credentials, a full handshake for every request, on the
#                landing pages.
# Prints what a default client of this system negotiates with each (version,
# suite, group: openssl s_client, which offers P-384 first), every round with
# the 1-minute load and the tasks runnable beside it, the CPU time each server
# spent per s_time handshake (/proc/PID/stat, user and system), the medians
# and the ratios, and each server's memory after the load.
# Environment: ROUNDS, DURATION (default 10s), CONNECTIONS (default 50).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
peer_bin=/usr/bin/prometheus-mysqld-exporter
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
seconds=${duration%s}
connections=${CONNECTIONS:-50}
[ -x "$bin" ] || { echo "no $bin; build it: bench/build_commit.sh" >&2; exit 1; }
for tool in "$peer_bin" /usr/bin/wrk /usr/bin/openssl /usr/bin/htpasswd; do
  [ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/tablerow-tls-bench.XXXXXX)
ours_pid="" peer_pid=""
cleanup() {
  bench_stop "$ours_pid"
  bench_stop "$peer_pid"
  rm -rf "$dir"
}
trap cleanup EXIT

# The same certificate, key and user for both servers.
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.crt -days 1 -subj '/CN=bench CA'
  printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj '/CN=127.0.0.1'
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
    -extfile server.ext -out server.crt
) >/dev/null 2>&1
password=bench-secret
hash=$(htpasswd -nbBC 10 "" "$password" | tr -d ':\n')
cat >"$dir/web.yml" <<EOF
tls_server_config:
  cert_file: $dir/server.crt
  key_file: $dir/server.key
basic_auth_users:
  prometheus: $hash
EOF
authorization="Authorization: Basic $(printf 'prometheus:%s' "$password" | base64)"

ours_port=$(bench_free_port)
bench_exporter_config "$dir" "$ours_port"
scripts/private-etc.sh "$bin" -c "$dir/config.yaml" --web.config.file "$dir/web.yml" \
  >"$dir/ours.out" 2>"$dir/ours.err" &
ours_pid=$!

peer_port=$(bench_free_port)
while [ "$peer_port" = "$ours_port" ]; do peer_port=$(bench_free_port); done
# The peer needs credentials to start but never connects for its landing page.
printf '[client]\nuser=bench\npassword=bench\nhost=127.0.0.1\nport=1\n' >"$dir/my.cnf"
scripts/private-etc.sh "$peer_bin" --config.my-cnf="$dir/my.cnf" \
  --web.listen-address="127.0.0.1:$peer_port" --web.config.file="$dir/web.yml" \
  >"$dir/peer.out" 2>&1 &
peer_pid=$!

ours=https://127.0.0.1:$ours_port
peer=https://127.0.0.1:$peer_port
bench_wait_http "$ours/healthz" "$ours_pid" --cacert "$dir/ca.crt" ||
  { cat "$dir/ours.out" "$dir/ours.err" >&2; exit 1; }
bench_wait_http "$peer/" "$peer_pid" --cacert "$dir/ca.crt" || { cat "$dir/peer.out" >&2; exit 1; }
# Both answer the credentials (and pay their first bcrypt) before the clock runs.
for url in "$ours/healthz" "$ours/" "$peer/"; do
  status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$dir/ca.crt" -H "$authorization" "$url")
  [ "$status" = 200 ] || { echo "bench: $url answered $status with the credentials" >&2; exit 1; }
done
sleep 1

# One wrk run with the credentials; prints its requests per second and
# complains on standard error about socket errors or statuses other than 2xx.
run_wrk() {
  local url=$1 out
  shift
  out=$(wrk -t2 -c"$connections" -d"$duration" -H "$authorization" "$@" "$url")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "bench: wrk reported errors against $url:" >&2
    echo "$out" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

# The process listening on a port (the servers run below a wrapper).
listener_pid() { ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }
# User and system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# New TLS connections per second with openssl s_time (one client process),
# and the server's CPU milliseconds per connection; s_time counts the
# connections, the wall clock here times them, as s_time gives its own real
# time in whole seconds only. Prints "rate cpu_ms".
run_s_time() {
  local start end out pid before after
  pid=$(listener_pid "$1")
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  out=$(openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" -www / \
    -CAfile "$dir/ca.crt" 2>/dev/null)
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  awk -v s="$start" -v e="$end" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/connections in .* real seconds/ { printf "%.0f %.2f\n", $1 / (e - s), t * 1000 / hz / $1 }' \
    <<<"$out"
}

# What openssl s_client with this system's defaults negotiates.
negotiated() {
  openssl s_client -connect "127.0.0.1:$1" -CAfile "$dir/ca.crt" </dev/null 2>/dev/null |
    awk '/^New, / { proto = $2; sub(/,$/, "", proto); suite = $NF } /^(Server|Peer) Temp Key:/ { sub(/^[^:]*: /, ""); key = $0 }
         END { printf "%s %s, %s\n", proto, suite, key }'
}

load() { echo "$(bench_load), $(bench_running)"; }

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; $(uname -sr); $(openssl version)"
echo "revision: $(cat "$build/../REVISION" 2>/dev/null || echo unknown); peer: $("$peer_bin" --version 2>&1 | head -1)"
echo "wrk -t2 -c$connections -d$duration; openssl s_time -new -time $seconds"
echo
echo "load: the 1-minute load average before each run; runnable: tasks runnable before it (/proc/stat, less the reader)"
echo
echo "negotiated with openssl s_client's defaults: ours $(negotiated "$ours_port"); peer $(negotiated "$peer_port")"
echo
echo "| round | test | ours | load, runnable | peer | load, runnable |"
echo "|---|---|---|---|---|---|"
declare -A all
record() { all[$1]+="$2 "; }
for round in $(seq 1 "$rounds"); do
  l=$(load); v=$(run_wrk "$ours/healthz"); record healthz "$v"
  echo "| $round | keep-alive, our /healthz req/s | $v | $l | | |"

  la=$(load); a=$(run_wrk "$ours/"); record ours_landing "$a"
  lb=$(load); b=$(run_wrk "$peer/"); record peer_landing "$b"
  echo "| $round | keep-alive, landing page req/s | $a | $la | $b | $lb |"

  la=$(load); read -r a ca < <(run_s_time "$ours_port"); record ours_s_time "$a"
  record ours_cpu "$ca"
  lb=$(load); read -r b cb < <(run_s_time "$peer_port"); record peer_s_time "$b"
  record peer_cpu "$cb"
  echo "| $round | new TLS connections/s, s_time | $a | $la | $b | $lb |"
  echo "| $round | server CPU ms per s_time handshake | $ca | | $cb | |"

  la=$(load); a=$(run_wrk "$ours/" -H "Connection: close"); record ours_close "$a"
  lb=$(load); b=$(run_wrk "$peer/" -H "Connection: close"); record peer_close "$b"
  echo "| $round | new TLS connections/s, wrk Connection: close | $a | $la | $b | $lb |"
done
med() { bench_median ${all[$1]}; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "| median | ours | peer | ours / peer |"
echo "|---|---|---|---|"
echo "| keep-alive, our /healthz req/s | $(med healthz) | | |"
for t in landing s_time cpu close; do
  case $t in
    landing) name="keep-alive, landing page req/s" ;;
    s_time) name="new TLS connections/s, s_time" ;;
    cpu) name="server CPU ms per s_time handshake" ;;
    close) name="new TLS connections/s, wrk Connection: close" ;;
  esac
  a=$(med "ours_$t") b=$(med "peer_$t")
  echo "| $name | $a | $b | $(ratio "$a" "$b") |"
done

sleep 1
echo
echo "| after the load | ours | peer |"
echo "|---|---|---|"
echo "| VmRSS kB | $(bench_status "$ours_pid" VmRSS) | $(bench_status "$peer_pid" VmRSS) |"
echo "| VmHWM kB | $(bench_status "$ours_pid" VmHWM) | $(bench_status "$peer_pid" VmHWM) |"
echo "| threads | $(bench_status "$ours_pid" Threads) | $(bench_status "$peer_pid" Threads) |"
