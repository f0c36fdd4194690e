#!/usr/bin/env bash
# Creates a benchmark schema: TABLES InnoDB tables named t00001, t00002, ...
# of ROWS rows each; with BIG_ROWS, the first table holds that many instead.
#
#   bench/gen_schema.sh SCHEMA TABLES [ROWS=100] [BIG_ROWS=0]
#
# Runs through $TABLEROW_TEST_MYSQL_ADMIN (see scripts/mariadb.sh), which must
# be a throwaway server: the schema is dropped first, and redo-log flushing is
# relaxed while the tables are filled.
#   10, 100, 1,000 small tables:  gen_schema.sh bench_1000 1000
#   10 tables, one of a million:  gen_schema.sh bench_big 10 100 1000000
set -euo pipefail

schema=${1:?usage: gen_schema.sh SCHEMA TABLES [ROWS] [BIG_ROWS]}
tables=${2:?usage: gen_schema.sh SCHEMA TABLES [ROWS] [BIG_ROWS]}
rows=${3:-100}
big_rows=${4:-0}
[[ "$schema" =~ ^[A-Za-z0-9_]+$ ]] || { echo "gen_schema: schema names here are [A-Za-z0-9_]+" >&2; exit 2; }
: "${TABLEROW_TEST_MYSQL_ADMIN:?start a server first: source scripts/mariadb.sh; mariadb_start}"
read -r -a admin <<<"$TABLEROW_TEST_MYSQL_ADMIN"

{
  echo "SET GLOBAL innodb_flush_log_at_trx_commit = 0;"
  echo "DROP DATABASE IF EXISTS \`$schema\`;"
  echo "CREATE DATABASE \`$schema\`;"
  echo "USE \`$schema\`;"
  for i in $(seq 1 "$tables"); do
    name=$(printf 't%05d' "$i")
    n=$rows
    if [ "$i" = 1 ] && [ "$big_rows" -gt 0 ]; then n=$big_rows; fi
    echo "CREATE TABLE $name (id INT PRIMARY KEY, v VARCHAR(16) NOT NULL) ENGINE=InnoDB;"
    # seq_1_to_N comes from the server's built-in Sequence engine.
    [ "$n" -gt 0 ] && echo "INSERT INTO $name SELECT seq, 'row' FROM seq_1_to_$n;"
  done
  echo "SET GLOBAL innodb_flush_log_at_trx_commit = 1;"
} | "${admin[@]}" --batch
