#!/usr/bin/env bash
# Replays a flood of metrics requests whose clients never read against the
# build before db_max_connections capped the whole process (each scrape had
# its own cap) and the current one, and prints the figures side by side:
#   - REQUESTS (default 300) requests for /metrics sent at once, each on a
#     connection of its own, none read until every one is answered, with
#     db_max_connections 2 and then 1: the peak of the account's sessions at
#     the server (processlist sampled by one session every 5 ms), the server's
#     Max_used_connections less that sampling session, logins refused, how
#     many answers were whole and exact, and the time to the last answer;
#   - one scrape at a time (SCRAPES, default 30, with db_max_connections 2):
#     the median and the 90th percentile of the scrape time.
# The schema has TABLES (default 100) tables of 10 rows.
#
#   bench/connection_cap_bench.sh [BEFORE_REV=f587600] [AFTER_REV=HEAD]
#   BEFORE_BUILD=dir AFTER_BUILD=dir bench/connection_cap_bench.sh   (prebuilt Release trees)
#
# Builds both revisions with bench/build_commit.sh (Release, in their own trees
# under /tmp) unless given. Always starts a MariaDB server of its own (its
# max_connections 151, MariaDB's default), so that the server's counts are
# ours alone, and stops it at the end. Each exporter runs in a private mount
# namespace with a directory of this run mounted on /etc/velmo-exporter. Not a
# test: it prints figures and judges nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

before_rev=${1:-f587600}
after_rev=${2:-HEAD}
requests=${REQUESTS:-300}
scrapes=${SCRAPES:-30}
tables=${TABLES:-100}
before_build=$(bench_build_of "${BEFORE_BUILD:-}" "$before_rev" /tmp/tablerow-cap-before)
after_build=$(bench_build_of "${AFTER_BUILD:-}" "$after_rev" /tmp/tablerow-cap-after)

dir=$(mktemp -d /tmp/tablerow-cap-bench.XXXXXX)
started_server=0 pid="" sampler_pid=""
cleanup() {
  bench_stop "$pid"
  touch "$dir/stop-sampling"
  if [ -n "$sampler_pid" ]; then wait "$sampler_pid" 2>/dev/null || true; fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
# A server of our own: the shared test server counts other clients' sessions.
unset TABLEROW_TEST_MYSQL_ADMIN
bench_use_mariadb
sql() { "${admin[@]}" -N -B -e "$1"; }
sql "SET GLOBAL max_connections = 151"
cap_user=bench_cap cap_password=bench-cap-password
sql "CREATE USER '$cap_user'@'%' IDENTIFIED BY '$cap_password'"
schema=bench_cap_$tables
bench/gen_schema.sh "$schema" "$tables" 10 >/dev/null
sql "GRANT SELECT ON $schema.* TO '$cap_user'@'%'"
mkdir -p "$dir/etc"
settings() { # CAP
  bench_db_settings "$dir/etc/tablerow-exporter.yaml" "$schema" "$cap_password" "$cap_user"
  echo "db_max_connections: $1" >>"$dir/etc/tablerow-exporter.yaml"
}

# The flood: prints "ANSWERED EXACT LAST_ANSWER_S".
flood() {
  python3 - "$port_ours" "$requests" "$tables" <<'PY'
import select, socket, sys, time
port, n, tables = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
start = time.monotonic()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    socks.append(s)
# Nothing is read until every answer has come: poll() only looks.
poller = select.poll()
for s in socks:
    poller.register(s, select.POLLIN | select.POLLRDHUP)
pending, last = {s.fileno() for s in socks}, start
while pending and time.monotonic() - start < 300:
    for fd, events in poller.poll(1000):
        if fd in pending and events & (select.POLLRDHUP | select.POLLHUP):
            pending.discard(fd)
            poller.unregister(fd)
            last = time.monotonic()
answered = exact = 0
for s in socks:
    data = b""
    s.settimeout(1)
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    if not data:
        continue
    answered += 1
    body = data.decode(errors="replace")
    series = [l for l in body.splitlines() if l.startswith("tablerow_tablerow{")]
    if "\ntablerow_mysql_up 1\n" in body and len(series) == tables and \
            all(l.rsplit(" ", 1)[1] == "10" for l in series):
        exact += 1
print(answered, exact, f"{last - start:.2f}")
PY
}

# flood_with BUILD CAP: one flood against BUILD; prints the figures as
# "PEAK MAX_USED REFUSED ANSWERED EXACT SECONDS".
flood_with() {
  settings "$2"
  bench_start_ours "$1" "$dir"
  # Sessions of an earlier run are gone before the server's counts restart.
  until [ "$(sql "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '$cap_user'")" = 0 ]; do
    sleep 0.05
  done
  rm -f "$dir/stop-sampling"
  (
    while [ ! -e "$dir/stop-sampling" ]; do
      echo "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '$cap_user';"
      sleep 0.005
    done
  ) | "${admin[@]}" -N -B >"$dir/samples" &
  sampler_pid=$!
  until [ -s "$dir/samples" ]; do sleep 0.01; done
  sql "FLUSH STATUS"
  local flooded
  flooded=$(flood)
  touch "$dir/stop-sampling"
  wait "$sampler_pid" || true
  sampler_pid=""
  local peak max_used refused
  peak=$(sort -n "$dir/samples" | tail -1)
  # Less the sampling session, which was there throughout.
  max_used=$(($(sql "SHOW GLOBAL STATUS LIKE 'Max_used_connections'" | cut -f2) - 1))
  refused=$(sql "SHOW GLOBAL STATUS LIKE 'Aborted_connects'" | cut -f2)
  bench_stop "$pid"
  pid=""
  echo "$peak $max_used $refused $flooded"
}

# scrape_times BUILD: one scrape at a time with db_max_connections 2; prints
# "MEDIAN_MS P90_MS".
scrape_times() {
  settings 2
  bench_start_ours "$1" "$dir"
  local times=() i
  curl -s -o /dev/null "http://127.0.0.1:$port_ours/metrics"
  for i in $(seq 1 "$scrapes"); do
    times+=("$(curl -s -o "$dir/answer" -w '%{time_total}' "http://127.0.0.1:$port_ours/metrics")")
    bench_check_answer "$dir/answer" "$tables" 10 0
  done
  bench_stop "$pid"
  pid=""
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 * 1000 }
    END { printf "%.1f %.1f\n", v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)] }'
}

echo "connection_cap_bench: $(date -u +'%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(bench_load)," \
  "before $(cat "$before_build/../REVISION" 2>/dev/null || echo "$before_rev")," \
  "after $(cat "$after_build/../REVISION" 2>/dev/null || echo "$after_rev")," \
  "$requests requests, $tables tables of 10 rows"
printf '%-34s %-34s %s\n' "figure" "before" "after"
for cap in 2 1; do
  read -r b_peak b_used b_refused b_answered b_exact b_seconds <<<"$(flood_with "$before_build" "$cap")"
  read -r a_peak a_used a_refused a_answered a_exact a_seconds <<<"$(flood_with "$after_build" "$cap")"
  printf '%-34s %-34s %s\n' \
    "cap $cap: peak sessions (sampled)" "$b_peak" "$a_peak" \
    "cap $cap: Max_used_connections - 1" "$b_used" "$a_used" \
    "cap $cap: logins refused" "$b_refused" "$a_refused" \
    "cap $cap: answered, exact" "$b_answered, $b_exact" "$a_answered, $a_exact" \
    "cap $cap: s to the last answer" "$b_seconds" "$a_seconds"
done
read -r b_median b_p90 <<<"$(scrape_times "$before_build")"
read -r a_median a_p90 <<<"$(scrape_times "$after_build")"
printf '%-34s %-34s %s\n' "one scrape, cap 2: median, p90 ms" "$b_median, $b_p90" "$a_median, $a_p90"
