# Helpers shared by the benchmark scripts; sourced, never run.

# Prints a TCP port of 127.0.0.1 that nothing listens on now.
bench_free_port() {
  local used port
  used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    sort -u | while read -r hex; do [ -n "$hex" ] && printf '%d\n' "0x$hex"; done)
  for _ in $(seq 1 200); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if ! grep -qx "$port" <<<"$used"; then
      echo "$port"
      return 0
    fi
  done
  echo "bench: no free port found" >&2
  return 1
}

# Waits up to 30 s until URL answers with any HTTP status; fails when PID dies.
# Further arguments go to curl (--cacert FILE for HTTPS, say).
bench_wait_http() {
  local url=$1 pid=$2
  shift 2
  for _ in $(seq 1 300); do
    if curl -s -o /dev/null --max-time 1 "$@" "$url"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "bench: process $pid died before $url answered" >&2; return 1; }
    sleep 0.1
  done
  echo "bench: $url did not answer within 30 s" >&2
  return 1
}

# bench_in_private_etc DIR COMMAND...: runs COMMAND in a private mount namespace
# where DIR is mounted on /etc/velmo-exporter, so that our exporter reads its
# database settings from DIR and the machine's own settings stay untouched.
# Replaces the shell it runs in, so that `$!` of `bench_in_private_etc ... &`
# is COMMAND's own process: call it in the background only.
bench_in_private_etc() {
  mkdir -p /etc/velmo-exporter
  exec unshare --mount --propagation private -- sh -c 'mount --bind "$1" /etc/velmo-exporter && shift && exec "$@"' \
    sh "$@"
}

# One field of /proc/PID/status as a bare number (kB for the Vm* fields).
bench_status() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}

# The 1-minute load average.
bench_load() {
  cut -d' ' -f1 /proc/loadavg
}

# Runnable tasks right now besides the reader itself: the median of five
# looks at /proc/stat 20 ms apart. Taken while the benchmark is idle, it shows
# what else is using the cores.
bench_running() {
  local v=()
  for _ in 1 2 3 4 5; do
    v+=("$(awk '$1 == "procs_running" { print $2 - 1 }' /proc/stat)")
    sleep 0.02
  done
  bench_median "${v[@]}"
}

# The median of the numbers given as arguments (the mean of the middle two for
# an even count).
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) exit 1; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Stops PID (SIGTERM, then SIGKILL after 10 s) and reaps it when it is our child.
bench_stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# bench_exporter_config DIR PORT: writes DIR/config.yaml for our exporter on
# 127.0.0.1:PORT, logging at info into DIR/exporter.log.
bench_exporter_config() {
  cat >"$1/config.yaml" <<EOF
address: 127.0.0.1
port: $2
metricsPath: /metrics
log:
  level: info
  log_path: $1/exporter.log
  max_size: 10MB
  max_age: 168h
EOF
}

# Checks a scrape's answer: every table once, each with the rows
# bench/gen_schema.sh gave it (ROWS, the first BIG), and the up metric 1.
bench_check_answer() { # FILE TABLES ROWS BIG
  awk -v want="$2" -v rows="$3" -v big="$4" '
    $1 == "tablerow_mysql_up" { up = $2 }
    /^tablerow_tablerow\{/ {
      n++
      if (match($1, /table="[^"]*"/) == 0) { bad++; next }
      t = substr($1, RSTART + 7, RLENGTH - 8)
      if (seen[t]++) { bad++; next }
      expect = (t == "t00001" && big > 0) ? big : rows
      if ($2 + 0 != expect) { bad++; if (!first) first = t " = " $2 " (want " expect ")" }
    }
    END {
      if (n != want || up != 1 || bad) {
        printf "bench: expected %d tables and up 1, got %d and \"%s\"; %d wrong%s\n",
          want, n, up, bad, first ? ", first " first : "" > "/dev/stderr"
        exit 1
      }
    }' "$1"
}
# Uses the MariaDB server named by TABLEROW_TEST_MYSQL_*, or starts a private
# one (scripts/mariadb.sh must be sourced); sets started_server=1 when it did,
# so the caller's clean-up knows to stop it. Sets admin (the admin command as
# an array), host, port, user and password.
bench_use_mariadb() {
  if [ -z "${TABLEROW_TEST_MYSQL_ADMIN:-}" ]; then
    mariadb_start
    started_server=1
  fi
  read -r -a admin <<<"$TABLEROW_TEST_MYSQL_ADMIN"
  host=$TABLEROW_TEST_MYSQL_HOST port=$TABLEROW_TEST_MYSQL_PORT
  user=$TABLEROW_TEST_MYSQL_USER password=$TABLEROW_TEST_MYSQL_PASSWORD
}

# Milliseconds since T0, a reading of `date +%s%N`.
bench_ms_since() {
  awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.0f", (b - a) / 1e6 }'
}

# bench_db_settings FILE SCHEMA [PASSWORD [USER]]: database settings for the
# server of bench_use_mariadb (its account unless PASSWORD and USER are given).
bench_db_settings() {
  printf 'db_host: %s\ndb_port: %s\ndb_username: %s\ndb_password: %s\ndb_name: %s\n' \
    "$host" "$port" "${4:-$user}" "${3:-$password}" "$2" >"$1"
}

# bench_start_ours BUILD DIR [ARG...]: our exporter of BUILD with further
# arguments ARG on a free port, configured by bench_exporter_config in DIR and
# run in a private mount namespace with DIR/etc on /etc/velmo-exporter;
# standard output into DIR/out, standard error into DIR/err (or the file
# ERR_TO names), under prlimit --nofile=NOFILE:NOFILE when NOFILE is set.
# Sets pid and port_ours and returns once /healthz answers.
bench_start_ours() {
  local bin=$1/src/app/tablerow_exporter run=$2
  shift 2
  port_ours=$(bench_free_port)
  bench_exporter_config "$run" "$port_ours"
  rm -f "$run/exporter.log"
  local limit=()
  if [ -n "${NOFILE:-}" ]; then limit=(prlimit "--nofile=$NOFILE:$NOFILE"); fi
  bench_in_private_etc "$run/etc" "${limit[@]}" "$bin" -c "$run/config.yaml" "$@" \
    >"$run/out" 2>"${ERR_TO:-$run/err}" &
  pid=$!
  bench_wait_http "http://127.0.0.1:$port_ours/healthz" "$pid"
}

# bench_build_of BUILD REV TREE: BUILD when given, else the build of REV that
# bench/build_commit.sh makes in TREE.
bench_build_of() {
  if [ -n "$1" ]; then echo "$1"; else bench/build_commit.sh "$2" "$3"; fi
}
