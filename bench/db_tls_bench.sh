#!/usr/bin/env bash
# Scrape time over TLS to the database against plain TCP, in one run on one
# throwaway MariaDB that offers both.
#
#   bench/db_tls_bench.sh [BUILD_DIR]    (default: build-bench, a Release build)
#
# Makes a CA and a P-256 server certificate with openssl, starts a MariaDB
# with them (scripts/mariadb.sh; TLS offered, not required) and the schemas of
# SIZES tables of 100 rows (default "100 1000", bench/gen_schema.sh). Runs ours
# twice, each in its own mount namespace with its own settings file, both with
# db_max_connections 2: "plain" without TLS keys, "tls" with db_tls_mode
# verify_ca (TLS_MODE) and the CA file. At each size, one warm-up scrape of each, then
# ROUNDS rounds (default 15), each one scrape of plain and one of tls (the
# order alternating from round to round), timed by curl (time_total). Every
# scrape is checked: each table once with 100 rows, tablerow_mysql_up 1.
# Prints the medians in milliseconds, the ratio tls/plain, and the server's
# Ssl_accepts growth (the TLS logins) per tls scrape.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
rounds=${ROUNDS:-15}
sizes=${SIZES:-"100 1000"}
tls_mode=${TLS_MODE:-verify_ca}
[ -x "$bin" ] || { echo "db_tls_bench: no $bin (cmake -B $build -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }

dir=$(mktemp -d /tmp/tablerow-db-tls-bench.XXXXXX)
declare -A pids urls
started_server=0
cleanup() {
  for pid in "${pids[@]}"; do bench_stop "$pid"; done
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT

(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.crt -days 1 -subj '/CN=Bench CA'
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj '/CN=localhost'
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
    -extfile server.ext -out server.crt
) >/dev/null 2>&1
chmod 0644 "$dir"/*.key
mariadb_start "--ssl-ca=$dir/ca.crt" "--ssl-cert=$dir/server.crt" "--ssl-key=$dir/server.key"
started_server=1
read -r -a admin <<<"$TABLEROW_TEST_MYSQL_ADMIN"
host=$TABLEROW_TEST_MYSQL_HOST port=$TABLEROW_TEST_MYSQL_PORT
user=$TABLEROW_TEST_MYSQL_USER password=$TABLEROW_TEST_MYSQL_PASSWORD
for n in $sizes; do
  echo "generating bench_$n ..." >&2
  bench/gen_schema.sh "bench_$n" "$n" 100
done

settings() { # INSTANCE SCHEMA
  {
    echo "db_host: $host"
    echo "db_port: $port"
    echo "db_username: $user"
    echo "db_password: $password"
    echo "db_name: $2"
    echo "db_max_connections: 2"
    if [ "$1" = tls ]; then
      echo "db_tls_mode: $tls_mode"
      echo "db_tls_ca_file: $dir/ca.crt"
    fi
  } >"$dir/$1/etc/tablerow-exporter.yaml.new"
  mv "$dir/$1/etc/tablerow-exporter.yaml.new" "$dir/$1/etc/tablerow-exporter.yaml"
}
for instance in plain tls; do
  mkdir -p "$dir/$instance/etc"
  p=$(bench_free_port)
  bench_exporter_config "$dir/$instance" "$p"
  settings "$instance" bench_100
  bench_in_private_etc "$dir/$instance/etc" "$bin" -c "$dir/$instance/config.yaml" \
    >"$dir/$instance/out" 2>"$dir/$instance/err" &
  pids[$instance]=$!
  urls[$instance]=http://127.0.0.1:$p/metrics
  bench_wait_http "http://127.0.0.1:$p/healthz" "${pids[$instance]}" ||
    { cat "$dir/$instance/out" "$dir/$instance/err" >&2; exit 1; }
done

# One checked scrape; prints milliseconds.
scrape_ms() { # INSTANCE TABLES
  local out
  out=$(curl -s -o "$dir/answer" -w '%{time_total} %{http_code}' "${urls[$1]}")
  [ "${out#* }" = 200 ] || { echo "db_tls_bench: $1 answered ${out#* }" >&2; return 1; }
  awk -v want="$2" '
    $1 == "tablerow_mysql_up" { up = $2 }
    /^tablerow_tablerow\{/ { n++; if ($2 != 100) bad++ }
    END { exit !(up == 1 && n == want && bad == 0) }' "$dir/answer" ||
    { echo "db_tls_bench: a $1 scrape of $2 tables was not exact" >&2; cat "$dir/$1/err" >&2; return 1; }
  awk -v s="${out% *}" 'BEGIN { printf "%.1f", s * 1000 }'
}
ssl_accepts() {
  "${admin[@]}" -N -e "SELECT variable_value FROM information_schema.global_status WHERE variable_name = 'Ssl_accepts'"
}

echo "db_tls_bench: $(git rev-parse --short HEAD), $(nproc) cores, $(date -u '+%F %H:%M') UTC, load $(bench_load)"
printf '%-8s %10s %10s %8s %16s\n' tables plain_ms tls_ms ratio tls_logins/scrape
for n in $sizes; do
  for instance in plain tls; do
    settings "$instance" "bench_$n"
    scrape_ms "$instance" "$n" >/dev/null
  done
  plain=() tls=()
  accepts_before=$(ssl_accepts)
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) = 1 ]; then order="plain tls"; else order="tls plain"; fi
    for instance in $order; do
      ms=$(scrape_ms "$instance" "$n")
      if [ "$instance" = plain ]; then plain+=("$ms"); else tls+=("$ms"); fi
    done
  done
  accepts=$(($(ssl_accepts) - accepts_before))
  mp=$(bench_median "${plain[@]}")
  mt=$(bench_median "${tls[@]}")
  printf '%-8s %10s %10s %8s %16s\n' "$n" "$mp" "$mt" \
    "$(awk -v a="$mt" -v b="$mp" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$accepts" -v r="$rounds" 'BEGIN { printf "%.1f", a / r }')"
done
echo "load at the end $(bench_load)"
