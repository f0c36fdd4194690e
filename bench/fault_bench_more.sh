#!/usr/bin/env bash
# Replays four more ways the exporter used to fall over, each against the
# build just before its mend and the current one, and prints the figures side
# by side:
#   limit    the server's connection limit: 1,000 tables, max_connections 151
#            (MariaDB's default, set for the run with SET GLOBAL) and no
#            db_max_connections; three scrapes with the server's account, then
#            three with an account of MAX_USER_CONNECTIONS 5: series in each
#            answer, how many of them are not the table's rows, the up metric;
#   flood    wrong passwords against basic authentication (bcrypt, cost 10):
#            FLOODS (default "400 2000 400-leave") requests at once, each with
#            a password of its own (N-leave: their clients close as soon as
#            all are sent), and then a valid login nobody made before: how
#            long it waits, our peak descriptors and memory; and the mean time of
#            ROUNDS (default 10) wrong logins of an unknown user, of a cost-4
#            user and of a cost-12 user;
#   merge    YAML merge keys, ten references a level, 8 and 12 levels: the
#            scrape with such a settings file and the start with such a web
#            configuration file, until they answer or refuse (or CAP_8, CAP_12
#            seconds, default 300 and 60, run out);
#   pattern  a db_tables_include that RE2 is slow to compile (2,500 case-folded
#            classes of every letter and non-letter, 32,508 bytes): /healthz
#            probed one after another during three scrapes, and the scrapes.
#            Its default before is the last build that compiled the filters on
#            the io thread; PATTERN_BEFORE=498bd85^ is the last that compiled
#            them at every scrape, on the settings thread.
#
#   bench/fault_bench_more.sh [REPLAY...]       (default: limit flood merge pattern)
#   LIMIT_BEFORE=REV FLOOD_BEFORE=REV MERGE_BEFORE=REV PATTERN_BEFORE=REV AFTER=REV
#   LIMIT_BEFORE_BUILD=dir ... AFTER_BUILD=dir   (prebuilt Release trees)
#
# Builds each revision with bench/build_commit.sh (Release, in its own tree
# under /tmp) unless given. Uses the server named by TABLEROW_TEST_MYSQL_* when
# set (scripts/mariadb.sh), else starts one and stops it at the end; the limit
# replay puts max_connections back as it found it. Each exporter runs in a
# private mount namespace with a directory of this run on /etc/velmo-exporter.
# Not a test: it prints figures and judges nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
source scripts/mariadb.sh

replays=("$@")
[ ${#replays[@]} -gt 0 ] || replays=(limit flood merge pattern)
declare -A rev=([limit]=${LIMIT_BEFORE:-381c2a6^} [flood]=${FLOOD_BEFORE:-e8738d4^}
  [merge]=${MERGE_BEFORE:-c15ea02^} [pattern]=${PATTERN_BEFORE:-19a8526^})
declare -A build
for replay in "${replays[@]}"; do
  [ -n "${rev[$replay]:-}" ] || { echo "fault_bench_more: no replay $replay" >&2; exit 2; }
  var=${replay^^}_BEFORE_BUILD
  build[$replay]=$(bench_build_of "${!var:-}" "${rev[$replay]}" "/tmp/tablerow-fault-before-$replay")
done
after_build=$(bench_build_of "${AFTER_BUILD:-}" "${AFTER:-HEAD}" /tmp/tablerow-fault-after)

dir=$(mktemp -d /tmp/tablerow-fault-more.XXXXXX)
started_server=0 pid="" flood_pid="" max_connections=""
cleanup() {
  bench_stop "$pid"
  if [ -n "$flood_pid" ]; then kill "$flood_pid" 2>/dev/null || true; fi
  if [ -n "$max_connections" ]; then sql "SET GLOBAL max_connections = $max_connections" || true; fi
  if [ "$started_server" = 1 ]; then mariadb_stop; fi
  rm -rf "$dir"
}
trap cleanup EXIT
bench_use_mariadb
sql() { "${admin[@]}" -N -B -e "$1"; }
mkdir -p "$dir/etc"
settings() { bench_db_settings "$dir/etc/tablerow-exporter.yaml" "$@"; } # SCHEMA [PASSWORD [USER]]
start() { bench_start_ours "$1" "$dir" "${@:2}"; }
stop() { bench_stop "$pid"; pid=""; }
url() { echo "http://127.0.0.1:$port_ours$1"; }
seconds() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'; } # curl's seconds in ms

schema_of() { # TABLES: a schema of bench/gen_schema.sh with TABLES tables of 10 rows
  local schema=bench_fault_$1
  if [ "$(sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$schema'")" != "$1" ]; then
    bench/gen_schema.sh "$schema" "$1" 10 >/dev/null
  fi
  echo "$schema"
}

# Series in a scrape's answer, those whose value is not 10, and the up metric.
tally() { # FILE -> "series wrong up"
  awk '$1 == "tablerow_mysql_up" { up = $2 }
    /^tablerow_tablerow\{/ { n++; if ($2 + 0 != 10) bad++ }
    END { printf "%d %d %s", n, bad, up == "" ? "none" : up }' "$1"
}

# limit: three scrapes of 1,000 tables at max_connections 151, with the
# server's account and with one of MAX_USER_CONNECTIONS 5.
limited_user=bench_fault_limited limited_password=bench-limited-5
limit_setup() {
  limit_schema=$(schema_of 1000)
  sql "DROP USER IF EXISTS '$limited_user'@'%';
    CREATE USER '$limited_user'@'%' IDENTIFIED BY '$limited_password' WITH MAX_USER_CONNECTIONS 5;
    GRANT SELECT ON \`$limit_schema\`.* TO '$limited_user'@'%'"
  max_connections=$(sql "SELECT @@GLOBAL.max_connections")
  sql "SET GLOBAL max_connections = 151"
}
limit_scrapes() { # BUILD [PASSWORD USER] -> "series wrong up ms" three times, ","-separated
  local out=() t
  settings "$limit_schema" "${@:2}"
  start "$1"
  for i in 1 2 3; do
    t=$(curl -s -o "$dir/reply" --max-time 120 -w '%{time_total}' "$(url /metrics)" || echo 0)
    out+=("$(tally "$dir/reply") $(seconds "$t")")
  done
  stop
  (IFS=,; echo "${out[*]}")
}

# flood: wrong passwords against a user of cost 10, then the valid login.
flood_password=bench-secret
flood_setup() {
  cat >"$dir/flood.yml" <<EOF
basic_auth_users:
  prometheus: $(htpasswd -nbBC 10 "" "$flood_password" | tr -d ':\n')
EOF
  cat >"$dir/costs.yml" <<EOF
basic_auth_users:
  alice: $(htpasswd -nbBC 4 "" alice-secret | tr -d ':\n')
  bob: $(htpasswd -nbBC 12 "" bob-secret | tr -d ':\n')
EOF
}
flood() { # BUILD REQUESTS[-leave] -> "send_s last_s peak_fds statuses|first_status first_ms admitted_ms status tries|hwm_kb_before hwm_kb_after"
  local sent=$dir/flood.sent hwm0 t0 code first="" first_ms="" tries=0 result
  rm -f "$sent"
  settings "$(schema_of 100)"
  start "$1" --web.config.file "$dir/flood.yml"
  hwm0=$(bench_status "$pid" VmHWM)
  local mode=()
  [ "${2%-leave}" != "$2" ] && mode=(leave)
  python3 bench/auth_flood.py "$port_ours" "${2%-leave}" prometheus "$pid" "$sent" "${mode[@]}" \
    >"$dir/flood.out" &
  flood_pid=$!
  while [ ! -s "$sent" ]; do
    kill -0 "$flood_pid" 2>/dev/null || { echo "fault_bench_more: the flood ended early" >&2; return 1; }
    sleep 0.01
  done
  t0=$(date +%s%N)
  # A scraper would try again later; this one tries again at once while the
  # answer is 429 (busy), for at most 300 s.
  while :; do
    code=$(curl -s -o /dev/null --max-time 300 -w '%{http_code}' -u "prometheus:$flood_password" \
      "$(url /healthz)" || true)
    tries=$((tries + 1))
    if [ -z "$first" ]; then first=$code first_ms=$(bench_ms_since "$t0"); fi
    [ "$code" = 429 ] && [ "$(bench_ms_since "$t0")" -lt 300000 ] || break
  done
  local admitted
  admitted="$(bench_ms_since "$t0") $code"
  wait "$flood_pid" || true
  flood_pid=""
  result="$(cat "$dir/flood.out")|$first $first_ms $admitted $tries|$hwm0 $(bench_status "$pid" VmHWM)"
  stop
  echo "$result"
}
# The mean time of ROUNDS wrong logins of each name, each with a password of
# its own: a name that is no user, alice (cost 4), bob (cost 12).
user_costs() { # BUILD -> "nobody_ms alice_ms bob_ms"
  local rounds=${ROUNDS:-10} t name
  declare -A sum=([nobody]=0 [alice]=0 [bob]=0)
  settings "$(schema_of 100)"
  start "$1" --web.config.file "$dir/costs.yml"
  for i in $(seq 1 "$rounds"); do
    for name in nobody alice bob; do
      t=$(curl -s -o /dev/null --max-time 30 -w '%{time_total}' -u "$name:wrong-$i" "$(url /healthz)")
      sum[$name]=$(awk -v a="${sum[$name]}" -v b="$t" 'BEGIN { print a + b }')
    done
  done
  stop
  awk -v n="$rounds" -v a="${sum[nobody]}" -v b="${sum[alice]}" -v c="${sum[bob]}" \
    'BEGIN { printf "%.1f %.1f %.1f", a * 1000 / n, b * 1000 / n, c * 1000 / n }'
}

# merge: anchors l0 (holding the lines of KEYS) to lLEVELS, each merging the
# one before ten times, and "<<: *lLEVELS" at the top.
merge_bomb() { # LEVELS KEYS
  local level i refs
  echo "l0: &l0"
  while IFS= read -r line; do [ -n "$line" ] && echo "  $line"; done <<<"$2"
  for level in $(seq 1 "$1"); do
    refs=""
    for i in $(seq 1 10); do refs+="${refs:+, }*l$((level - 1))"; done
    echo "l$level: &l$level {<<: [$refs]}"
  done
  echo "<<: *l$1"
}
cap() { local v=CAP_$1 d=60; [ "$1" = 8 ] && d=300; echo "${!v:-$d}"; }
merge_settings() { # BUILD LEVELS -> "scrape_ms series wrong up" (ms "none" when no answer within the cap)
  local schema t
  schema=$(schema_of 100)
  settings "$schema"
  start "$1"
  merge_bomb "$2" "$(cat "$dir/etc/tablerow-exporter.yaml")" >"$dir/etc/tablerow-exporter.yaml.new"
  mv "$dir/etc/tablerow-exporter.yaml.new" "$dir/etc/tablerow-exporter.yaml"
  rm -f "$dir/reply"
  t=$(curl -s -o "$dir/reply" --max-time "$(cap "$2")" -w '%{time_total}' "$(url /metrics)" || true)
  if [ -s "$dir/reply" ]; then echo "$(seconds "$t") $(tally "$dir/reply")"; else echo "none 0 0 none"; fi
  stop
}
merge_web() { # BUILD LEVELS -> "ms exit|its error line" (ms "none": still running at the cap)
  local t0 code=running limit
  merge_bomb "$2" "basic_auth_users: {}" >"$dir/bomb.yml"
  bench_exporter_config "$dir" "$(bench_free_port)"
  limit=$(($(cap "$2") * 1000))
  t0=$(date +%s%N)
  bench_in_private_etc "$dir/etc" "$1/src/app/tablerow_exporter" -c "$dir/config.yaml" \
    --web.config.file "$dir/bomb.yml" >"$dir/out" 2>"$dir/err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ "$(bench_ms_since "$t0")" -lt "$limit" ]; do sleep 0.02; done
  local took
  took=$(bench_ms_since "$t0")
  if kill -0 "$pid" 2>/dev/null; then
    took=none
    stop
  else
    code=0
    wait "$pid" || code=$?
    pid=""
  fi
  echo "$took $code|$(grep -m 1 -i -e 'web config' -e error "$dir/err" | head -c 300 || true)"
}

# pattern: /healthz one probe after another during three scrapes whose
# db_tables_include is slow to compile.
pattern() { # BUILD -> "healthz_max_ms healthz_median_ms probes scrape_ms... series up"
  local p probes=() scrapes=() t scrape
  p=$(awk 'BEGIN { p = "t00001|x"; for (i = 0; i < 2500; i++) p = p "(?i:[\\pL\\PL])"; print p }')
  settings "$(schema_of 100)"
  printf "db_tables_include: '%s'\n" "$p" >>"$dir/etc/tablerow-exporter.yaml"
  start "$1"
  for _ in 1 2 3; do
    curl -s -o "$dir/reply" --max-time 120 -w '%{time_total}' "$(url /metrics)" >"$dir/scrape.time" &
    scrape=$!
    while kill -0 "$scrape" 2>/dev/null; do
      t=$(curl -s -o /dev/null --max-time 10 -w '%{time_total}' "$(url /healthz)" || echo 10)
      probes+=("$(seconds "$t")")
    done
    wait "$scrape" || true
    scrapes+=("$(seconds "$(cat "$dir/scrape.time")")")
  done
  stop
  local max
  max=$(printf '%s\n' "${probes[@]}" | sort -n | tail -n 1)
  echo "$max $(bench_median "${probes[@]}") ${#probes[@]} ${scrapes[*]} $(tally "$dir/reply" | cut -d' ' -f1,3)"
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load $(bench_load)"
for replay in "${replays[@]}"; do
  echo "$replay before: $(cat "${build[$replay]}/../REVISION" 2>/dev/null || echo "${rev[$replay]}")"
done
echo "after: $(cat "$after_build/../REVISION" 2>/dev/null || echo "${AFTER:-HEAD}")"
echo
declare -A r
floods=(${FLOODS:-400 2000 400-leave})
for replay in "${replays[@]}"; do
  if declare -F "${replay}_setup" >/dev/null; then "${replay}_setup"; fi
  for side in before after; do
    b=${build[$replay]}
    [ "$side" = after ] && b=$after_build
    echo "running $replay, $side ..." >&2
    case $replay in
      limit)
        r[$side.limit]=$(limit_scrapes "$b")
        r[$side.limit_user]=$(limit_scrapes "$b" "$limited_password" "$limited_user")
        ;;
      flood)
        for n in "${floods[@]}"; do r[$side.flood$n]=$(flood "$b" "$n"); done
        r[$side.costs]=$(user_costs "$b")
        ;;
      merge)
        for n in 8 12; do
          r[$side.merge_settings$n]=$(merge_settings "$b" "$n")
          r[$side.merge_web$n]=$(merge_web "$b" "$n")
        done
        ;;
      pattern) r[$side.pattern]=$(pattern "$b") ;;
    esac
  done
done
if [ -n "$max_connections" ]; then
  sql "SET GLOBAL max_connections = $max_connections"
  max_connections=""
fi

field() { cut -d' ' -f"$2" <<<"$1"; }
scrape_cell() { # "series wrong up ms": "1,000 series, 0 wrong, up 1, 412 ms"
  awk -v s="$1" 'BEGIN { split(s, f, " "); printf "%d series, %d wrong, up %s, %s ms", f[1], f[2], f[3], f[4] }'
}
ms_cell() { if [ "$1" = none ]; then echo "no answer within $2 s"; else echo "$1 ms"; fi; }
echo "| fault | figure | before | after |"
echo "|---|---|---|---|"
for replay in "${replays[@]}"; do
  case $replay in
    limit)
      for who in limit limit_user; do
        label="1,000 tables, max_connections 151, no db_max_connections"
        [ "$who" = limit_user ] && label="the same, an account WITH MAX_USER_CONNECTIONS 5"
        for i in 1 2 3; do
          echo "| $label | scrape $i | $(scrape_cell "$(cut -d, -f$i <<<"${r[before.$who]}")") | $(scrape_cell "$(cut -d, -f$i <<<"${r[after.$who]}")") |"
          label=""
        done
      done
      ;;
    flood)
      for n in "${floods[@]}"; do
        b=${r[before.flood$n]} a=${r[after.flood$n]} gone=""
        [ "${n%-leave}" != "$n" ] && gone=", their clients gone once all are sent"
        echo "| ${n%-leave} wrong passwords at once (bcrypt cost 10)$gone | seconds to send them; to their last answer | $(field "${b%%|*}" 1); $(field "${b%%|*}" 2) | $(field "${a%%|*}" 1); $(field "${a%%|*}" 2) |"
        echo "| | their answers, status:count | $(cut -d' ' -f4- <<<"${b%%|*}") | $(cut -d' ' -f4- <<<"${a%%|*}") |"
        mid_b=$(cut -d'|' -f2 <<<"$b") mid_a=$(cut -d'|' -f2 <<<"$a")
        echo "| | a valid login sent then: its first answer, ms (status) | $(field "$mid_b" 2) ($(field "$mid_b" 1)) | $(field "$mid_a" 2) ($(field "$mid_a" 1)) |"
        echo "| | the same login tried again at once while 429: its last answer, ms (status; tries) | $(field "$mid_b" 3) ($(field "$mid_b" 4); $(field "$mid_b" 5)) | $(field "$mid_a" 3) ($(field "$mid_a" 4); $(field "$mid_a" 5)) |"
        echo "| | our peak descriptors | $(field "${b%%|*}" 3) | $(field "${a%%|*}" 3) |"
        echo "| | our VmHWM, kB (before the flood) | $(field "${b##*|}" 2) ($(field "${b##*|}" 1)) | $(field "${a##*|}" 2) ($(field "${a##*|}" 1)) |"
      done
      echo "| wrong logins, users of cost 4 (alice) and 12 (bob), mean of ${ROUNDS:-10} | unknown user, ms | $(field "${r[before.costs]}" 1) | $(field "${r[after.costs]}" 1) |"
      echo "| | alice, wrong password, ms | $(field "${r[before.costs]}" 2) | $(field "${r[after.costs]}" 2) |"
      echo "| | bob, wrong password, ms | $(field "${r[before.costs]}" 3) | $(field "${r[after.costs]}" 3) |"
      ;;
    merge)
      for n in 8 12; do
        b=${r[before.merge_settings$n]} a=${r[after.merge_settings$n]}
        echo "| merge bomb, $n levels of ten | settings file: the scrape | $(ms_cell "$(field "$b" 1)" "$(cap "$n")"), $(field "$b" 2) series, up $(field "$b" 4) | $(ms_cell "$(field "$a" 1)" "$(cap "$n")"), $(field "$a" 2) series, up $(field "$a" 4) |"
        b=${r[before.merge_web$n]} a=${r[after.merge_web$n]}
        echo "| | web configuration: start to exit (status) | $(ms_cell "$(field "${b%%|*}" 1)" "$(cap "$n")") ($(field "${b%%|*}" 2)) | $(ms_cell "$(field "${a%%|*}" 1)" "$(cap "$n")") ($(field "${a%%|*}" 2)) |"
        echo "| | its error line | ${b#*|} | ${a#*|} |"
      done
      ;;
    pattern)
      b=${r[before.pattern]} a=${r[after.pattern]}
      echo "| db_tables_include of 32,508 bytes slow to compile, three scrapes | /healthz during the scrapes, slowest ms (median; probes) | $(field "$b" 1) ($(field "$b" 2); $(field "$b" 3)) | $(field "$a" 1) ($(field "$a" 2); $(field "$a" 3)) |"
      echo "| | the three scrapes, ms | $(field "$b" 4), $(field "$b" 5), $(field "$b" 6) | $(field "$a" 4), $(field "$a" 5), $(field "$a" 6) |"
      echo "| | series of the last, up | $(field "$b" 7), $(field "$b" 8) | $(field "$a" 7), $(field "$a" 8) |"
      ;;
  esac
done
