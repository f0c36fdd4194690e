#!/usr/bin/env bash
# Scrape time over TLS to the database against plain TCP, in one run on one
# throwaway MariaDB that offers both.
#
#   bench/db_tls_bench.sh [BUILD_DIR]    (default: build-bench, a Release build
#                                         with -DTABLEROW_BUILD_BENCH=ON)
#
# Makes a CA and a P-256 server certificate with openssl, starts a MariaDB
# with them (scripts/mariadb.sh; TLS offered, not required) and the schemas of
# SIZES tables of 100 rows (default "100 1000", bench/gen_schema.sh). Runs ours
# three times, each in its own mount namespace with its own settings file, all
# with db_max_connections 2: "plain" without TLS keys, "tls" with db_tls_mode
# verify_ca (TLS_MODE) and the CA file, and "tls_builtin" the same as tls but
# with OPENSSL_CONF=/dev/null, so OpenSSL's built-in defaults apply in place
# of the machine's system-wide settings (its groups of key exchange above
# all; the server keeps the machine's). At each size, one warm-up scrape of
# each, then ROUNDS rounds (default 15), each one scrape of every instance
# (the order rotating from round to round), timed by curl (time_total). Every
# scrape is checked: each table once with 100 rows, tablerow_mysql_up 1.
# Prints the medians in milliseconds, the ratios to plain, and the server's
# Ssl_accepts growth (the TLS logins) per TLS scrape.
#
# With KEEP set (a duration, e.g. KEEP=30s), the instances are "plain" and
# "tls" as above and "plain_keep" and "tls_keep", the same with
# db_connection_keep KEEP; the warm-up scrape leaves their connections kept,
# so the rounds measure scrapes that reuse them. Besides each median and its
# ratio to plain, it prints the logins per scrape of each (the server's
# Connections status before and after each timed scrape, less the reading's
# own login).
#
# Then what one login costs the connector alone (bench/db_tls_login.cpp, its
# blocking API, LOGINS logins each, default 200): plain; TLS with the CA file,
# under the machine's OpenSSL settings and under OpenSSL's built-in ones; TLS
# verified against a folder of hashed CA certificates (the system's store
# plus the test CA, as db_tls_mode verify_ca finds the system's store) and
# against the same certificates in one bundle file; TLS without a CA
# (required, where the connector loads the system's store itself).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

build=${1:-build-bench}
bin=$build/src/app/tablerow_exporter
rounds=${ROUNDS:-15}
sizes=${SIZES:-"100 1000"}
tls_mode=${TLS_MODE:-verify_ca}
login_bin=$build/bench/db_tls_login
logins=${LOGINS:-200}
keep=${KEEP:-}
for b in "$bin" "$login_bin"; do
  [ -x "$b" ] || {
    echo "db_tls_bench: no $b (cmake -B $build -DCMAKE_BUILD_TYPE=Release -DTABLEROW_BUILD_BENCH=ON)" >&2
    exit 1
  }
done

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
    if [[ "$1" == tls* ]]; then
      echo "db_tls_mode: $tls_mode"
      echo "db_tls_ca_file: $dir/ca.crt"
    fi
    if [[ "$1" == *_keep ]]; then echo "db_connection_keep: $keep"; fi
  } >"$dir/$1/etc/tablerow-exporter.yaml.new"
  mv "$dir/$1/etc/tablerow-exporter.yaml.new" "$dir/$1/etc/tablerow-exporter.yaml"
}
instances=(plain tls tls_builtin)
if [ -n "$keep" ]; then instances=(plain tls plain_keep tls_keep); fi
for instance in "${instances[@]}"; do
  mkdir -p "$dir/$instance/etc"
  p=$(bench_free_port)
  bench_exporter_config "$dir/$instance" "$p"
  settings "$instance" bench_100
  # The subshell becomes the exporter (bench_in_private_etc execs), so $! is its pid.
  (
    if [ "$instance" = tls_builtin ]; then export OPENSSL_CONF=/dev/null; fi
    bench_in_private_etc "$dir/$instance/etc" "$bin" -c "$dir/$instance/config.yaml"
  ) >"$dir/$instance/out" 2>"$dir/$instance/err" &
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
# Logins the server has taken, this reading's own included.
server_logins() {
  "${admin[@]}" -N -e "SELECT variable_value FROM information_schema.global_status WHERE variable_name = 'Connections'"
}

if [ -n "$keep" ]; then
  echo "db_tls_bench (KEEP=$keep): $(git rev-parse --short HEAD), $(nproc) cores, $(date -u '+%F %H:%M') UTC, load $(bench_load)"
  printf '%-8s %-12s %10s %14s %14s\n' tables instance median_ms ratio_to_plain logins/scrape
  for n in $sizes; do
    for instance in "${instances[@]}"; do
      settings "$instance" "bench_$n"
      scrape_ms "$instance" "$n" >/dev/null
    done
    declare -A times=() logins_made=()
    for r in $(seq 1 "$rounds"); do
      # The order rotates from round to round.
      for i in $(seq 0 $((${#instances[@]} - 1))); do
        instance=${instances[$(((i + r) % ${#instances[@]}))]}
        before=$(server_logins)
        ms=$(scrape_ms "$instance" "$n")
        after=$(server_logins)
        times[$instance]+="$ms "
        logins_made[$instance]=$((${logins_made[$instance]:-0} + after - before - 1))
      done
    done
    # shellcheck disable=SC2086 # the times are words
    plain_ms=$(bench_median ${times[plain]})
    for instance in "${instances[@]}"; do
      # shellcheck disable=SC2086
      m=$(bench_median ${times[$instance]})
      printf '%-8s %-12s %10s %14s %14s\n' "$n" "$instance" "$m" \
        "$(awk -v a="$m" -v b="$plain_ms" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="${logins_made[$instance]}" -v r="$rounds" 'BEGIN { printf "%.1f", a / r }')"
    done
  done
  echo "load at the end $(bench_load)"
  exit 0
fi

echo "db_tls_bench: $(git rev-parse --short HEAD), $(nproc) cores, $(date -u '+%F %H:%M') UTC, load $(bench_load)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-8s %10s %10s %8s %16s %14s %16s\n' tables plain_ms tls_ms ratio tls_builtin_ms \
  ratio_builtin tls_logins/scrape
for n in $sizes; do
  for instance in "${instances[@]}"; do
    settings "$instance" "bench_$n"
    scrape_ms "$instance" "$n" >/dev/null
  done
  plain=() tls=() tls_builtin=()
  accepts_before=$(ssl_accepts)
  for r in $(seq 1 "$rounds"); do
    case $((r % 3)) in
      1) order="plain tls tls_builtin" ;;
      2) order="tls tls_builtin plain" ;;
      0) order="tls_builtin plain tls" ;;
    esac
    for instance in $order; do
      ms=$(scrape_ms "$instance" "$n")
      case $instance in
        plain) plain+=("$ms") ;;
        tls) tls+=("$ms") ;;
        tls_builtin) tls_builtin+=("$ms") ;;
      esac
    done
  done
  accepts=$(($(ssl_accepts) - accepts_before))
  mp=$(bench_median "${plain[@]}")
  mt=$(bench_median "${tls[@]}")
  mb=$(bench_median "${tls_builtin[@]}")
  printf '%-8s %10s %10s %8s %16s %14s %16s\n' "$n" "$mp" "$mt" "$(ratio "$mt" "$mp")" "$mb" \
    "$(ratio "$mb" "$mp")" "$(awk -v a="$accepts" -v r="$rounds" 'BEGIN { printf "%.1f", a / r / 2 }')"
done

# The system's store with the test CA in it, as a folder of hashed names and
# as one bundle.
mkdir -p "$dir/store"
for f in "${SSL_CERT_DIR:-/etc/ssl/certs}"/*.pem; do
  [ -e "$f" ] && ln -s "$(readlink -f "$f")" "$dir/store/$(basename "$f")"
done
cp "$dir/ca.crt" "$dir/store/bench-ca.pem"
openssl rehash "$dir/store" >/dev/null 2>&1
cat "$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')/cert.pem" "$dir/ca.crt" >"$dir/bundle.pem"
echo
printf '%-44s %10s %8s %8s  %s\n' "one login, the connector alone" median_ms min_ms cpu_ms cipher
login() { # LABEL [ENV=VALUE...] -- ARGS...
  local label=$1 out
  shift
  local -a env_args=()
  while [ "$1" != -- ]; do env_args+=("$1"); shift; done
  shift
  out=$(env "${env_args[@]}" "$login_bin" "$host" "$port" "$user" "$password" "$logins" "$@") ||
    { echo "db_tls_bench: db_tls_login $* failed" >&2; return 1; }
  # median_ms=A min_ms=B cpu_ms=C logins=N cipher=X
  awk -v label="$label" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%-44s %10s %8s %8s  %s\n", label, v["median_ms"], v["min_ms"], v["cpu_ms"], v["cipher"]
    }' <<<"$out"
}
login "plain" -- plain
login "TLS, CA file" -- tls --ca "$dir/ca.crt"
login "TLS, CA file, OpenSSL's built-in settings" OPENSSL_CONF=/dev/null -- tls --ca "$dir/ca.crt"
login "TLS, folder of hashed CAs ($(find "$dir/store" -name '*.pem' | wc -l) certificates)" -- \
  tls --capath "$dir/store"
login "TLS, the same CAs in one bundle file" -- tls --ca "$dir/bundle.pem"
login "TLS, no CA (required: the system's store)" -- tls
echo "load at the end $(bench_load)"
