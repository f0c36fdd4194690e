#!/usr/bin/env bash
# Where the time of a scrape goes: one exporter with db_max_connections 2 on
# one schema, then
#   - `perf record` (cpu-clock, call graphs) over SCRAPES scrapes, printed as
#     the top functions by own samples and by shared object;
#   - `strace -f -T -tt` of one scrape, printed in full, with a count per
#     system call and the time from the request's arrival to each step.
#
#   bench/scrape_profile.sh BUILD_DIR [SCHEMA=bench_100] [SCRAPES=200]
#
# With CALLGRIND=1 instead: the exporter under callgrind (whole process,
# every thread), two warm-up scrapes, the counters zeroed, SCRAPES scrapes
# (default then 2), and the instructions per scrape with the top functions,
# inclusive and by their own cost (callgrind_annotate). BATCH sets
# db_count_batch (default 0: absent). A build with -g names the functions:
#   cmake -S . -B build-prof -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
#     -DTABLEROW_BUILD_TESTS=OFF -DTABLEROW_BUILD_BENCH=ON
# The marginal cost of a table is the difference of two schemas' figures
# over the difference of their tables.
#
# Needs the server named by TABLEROW_TEST_MYSQL_* (scripts/mariadb.sh) and the
# schema made by bench/gen_schema.sh. The exporter runs in a private mount
# namespace, so the system's settings file is never touched. Output goes to
# standard output; the raw files stay under OUT (default a new directory in
# /tmp), which is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

build=${1:?usage: scrape_profile.sh BUILD_DIR [SCHEMA] [SCRAPES]}
schema=${2:-bench_100}
callgrind=${CALLGRIND:-0}
batch=${BATCH:-0}
if [ "$callgrind" = 1 ]; then scrapes=${3:-2}; else scrapes=${3:-200}; fi
bin=$build/src/app/tablerow_exporter
[ -x "$bin" ] || { echo "scrape_profile: no $bin" >&2; exit 1; }
: "${TABLEROW_TEST_MYSQL_ADMIN:?start a server first: source scripts/mariadb.sh; mariadb_start}"
bench_use_mariadb

out=${OUT:-$(mktemp -d /tmp/tablerow-scrape-profile.XXXXXX)}
mkdir -p "$out/etc"
pid=""
cleanup() { bench_stop "$pid"; }
trap cleanup EXIT

http_port=$(bench_free_port)
bench_exporter_config "$out" "$http_port"
cat >"$out/etc/tablerow-exporter.yaml" <<EOF
db_host: $host
db_port: $port
db_username: $user
db_password: $password
db_name: $schema
db_max_connections: 2
EOF
if [ "$batch" -gt 0 ]; then echo "db_count_batch: $batch" >>"$out/etc/tablerow-exporter.yaml"; fi
url=http://127.0.0.1:$http_port/metrics

if [ "$callgrind" = 1 ]; then
  bench_in_private_etc "$out/etc" valgrind --tool=callgrind "--callgrind-out-file=$out/cg.out.%p" \
    "$bin" -c "$out/config.yaml" >"$out/ours.out" 2>"$out/ours.err" &
  pid=$!
  bench_wait_http "http://127.0.0.1:$http_port/healthz" "$pid" || { cat "$out/ours.err" >&2; exit 1; }
  for _ in 1 2; do curl -s -o /dev/null "$url"; done
  callgrind_control -z "$pid" >/dev/null
  for _ in $(seq "$scrapes"); do curl -s -o "$out/metrics.txt" "$url"; done
  callgrind_control -d "$pid" >/dev/null
  dump=$(ls -t "$out"/cg.out.* | head -1)
  total=$(awk '/^summary:/ { print $2 }' "$dump")
  echo "== callgrind: $schema, batch $batch, $scrapes scrapes: $(awk -v t="$total" -v n="$scrapes" 'BEGIN { printf "%.0f", t / n }') instructions per scrape"
  echo "== inclusive"
  callgrind_annotate --inclusive=yes "$dump" 2>/dev/null | grep -E '^ *[0-9,]+ ' | sed -n 1,60p | cut -c1-200
  echo "== own cost"
  callgrind_annotate --threshold=100 "$dump" 2>/dev/null | grep -E '^ *[0-9,]+ ' | sed -n 1,60p | cut -c1-200
  echo "== raw files: $out"
  exit 0
fi

bench_in_private_etc "$out/etc" "$bin" -c "$out/config.yaml" >"$out/ours.out" 2>"$out/ours.err" &
pid=$!
bench_wait_http "http://127.0.0.1:$http_port/healthz" "$pid" || { cat "$out/ours.err" >&2; exit 1; }
# The exporter is the child of the namespace's shell once it has exec'd.
for _ in 1 2 3 4 5; do curl -s -o /dev/null "$url"; done

echo "== threads while idle: $(ls /proc/$pid/task | wc -l)"
perf record -q -e cpu-clock -F 4999 -g -p "$pid" -o "$out/perf.data" -- \
  sh -c "for i in \$(seq $scrapes); do curl -s -o /dev/null '$url'; done" 2>/dev/null
echo "== perf: top functions by own samples, $scrapes scrapes of $schema"
perf report -i "$out/perf.data" --no-children --sort symbol --stdio -g none >"$out/functions.txt" 2>/dev/null
grep -E '^ +[0-9]' "$out/functions.txt" | sed 's/ *$//' | cut -c1-110 | sed -n 1,25p
echo "== perf: by shared object"
perf report -i "$out/perf.data" --no-children --sort dso --stdio -g none >"$out/objects.txt" 2>/dev/null
grep -E '^ +[0-9]' "$out/objects.txt" | sed 's/ *$//' | sed -n 1,10p

strace -f -T -tt -o "$out/strace.txt" -p "$pid" &
tracer=$!
sleep 1
curl -s -o /dev/null -w '== one traced scrape: %{time_total} s\n' "$url"
sleep 0.5
kill -INT "$tracer"
wait "$tracer" 2>/dev/null || true
echo "== system calls of that scrape, by name"
awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[a-z_0-9]+\(/) { sub(/\(.*/, "", $i); print $i; break } }' \
  "$out/strace.txt" | sort | uniq -c | sort -rn
echo "== CPU of the process over the $scrapes profiled scrapes and the traced one: $(awk '{ print ($14 + $15) * 10 }' "/proc/$pid/stat") ms since start"
echo "== the scrape in order (strace -T: time spent in the call at the end)"
cat "$out/strace.txt"
echo "== raw files: $out"
