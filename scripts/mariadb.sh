#!/usr/bin/env bash
# A throwaway MariaDB server for the tests and benchmarks: its own temporary
# data directory, TCP on 127.0.0.1 at a free port, its own socket file, and
# never the system's MariaDB service or configuration.
#
# Sourced (also under `set -euo pipefail`):
#   source scripts/mariadb.sh
#   mariadb_start [OPTION...]  # exports TABLEROW_TEST_MYSQL_*
#   ...
#   mariadb_stop    # shuts the server down and removes its directory
# Run directly: `scripts/mariadb.sh start [OPTION...]` prints the export lines
# (for eval) and leaves the server running; `scripts/mariadb.sh stop DIR`
# stops it.
#
# Each OPTION goes to mariadbd after ours, so it wins: e.g. --ssl-ca=FILE
# --ssl-cert=FILE --ssl-key=FILE --require-secure-transport=ON for a server
# that demands TLS, or --max-connections=151. --socket=PATH puts the socket
# there instead of the temporary directory (the admin client follows).
#
# Exported by mariadb_start:
#   TABLEROW_TEST_MYSQL_HOST, _PORT          the server's TCP address
#   TABLEROW_TEST_MYSQL_USER, _PASSWORD      an account of mysql_native_password
#   TABLEROW_TEST_MYSQL_ED25519_USER, _ED25519_PASSWORD   an account of ed25519
#   TABLEROW_TEST_MYSQL_SOCKET               the server's socket file
#   TABLEROW_TEST_MYSQL_ADMIN                a command prefix: the mariadb client
#                                            with full rights over the socket
#   TABLEROW_TEST_MYSQL_DIR                  the temporary directory

# Prints a TCP port of 127.0.0.1 below 32768 (above it the kernel hands out
# ports of outgoing connections) that nothing listens on. The server may still
# lose a race for it, so mariadb_start retries with another one.
_mariadb_free_port() {
  local used port try
  # Local ports of every TCP socket, from the kernel's tables (hex, field 2).
  used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    sort -u | while read -r hex; do if [ -n "$hex" ]; then printf '%d\n' "0x$hex"; fi; done)
  for try in $(seq 1 200); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 12768))
    if ! grep -qx "$port" <<<"$used"; then
      echo "$port"
      return 0
    fi
  done
  echo "mariadb.sh: no free port found" >&2
  return 1
}

# A random password of letters and digits.
_mariadb_password() {
  tr -dc 'A-Za-z0-9' </dev/urandom 2>/dev/null | head -c 20 || true
}

mariadb_start() {
  local dir os_user port sock pid try started=0 option
  local -a run_as=() extra=("$@")
  dir=$(mktemp -d /tmp/tablerow-mariadb.XXXXXX)
  os_user=$(id -un)
  # mariadbd refuses to run as root unless told to.
  if [ "$(id -u)" = 0 ]; then run_as=(--user=root); fi
  sock="$dir/mysqld.sock"
  for option in "${extra[@]}"; do
    case "$option" in --socket=*) sock=${option#--socket=} ;; esac
  done

  # The OS account running this gets a server account of the same name that
  # logs in over the socket alone (unix_socket): the admin of the tests.
  # Temporary tables in a folder of this server's own, the bootstrap's too:
  # in a shared /tmp, another server starting at the same moment or a
  # clean-up could take them from under a running query.
  mkdir -p "$dir/tmp"
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --auth-root-authentication-method=socket \
    --auth-root-socket-user="$os_user" --skip-test-db "${run_as[@]}" >"$dir/install.log" 2>&1; then
    echo "mariadb.sh: mariadb-install-db failed:" >&2
    cat "$dir/install.log" >&2
    rm -rf "$dir"
    return 1
  fi

  for try in 1 2 3 4 5; do
    port=$(_mariadb_free_port) || break
    /usr/sbin/mariadbd --no-defaults "${run_as[@]}" --datadir="$dir/data" \
      --socket="$sock" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --tmpdir="$dir/tmp" \
      --general-log-file="$dir/general.log" --skip-log-bin \
      --max-connections=2000 --innodb-buffer-pool-size=64M "${extra[@]}" \
      </dev/null >>"$dir/stdout.log" 2>&1 &
    pid=$!
    disown "$pid" 2>/dev/null || true
    echo "$pid" >"$dir/server.pid"
    # Up to 60 s for the server to answer on its socket, or to die.
    for _ in $(seq 1 600); do
      if mariadb-admin --no-defaults --protocol=socket -S "$sock" -u "$os_user" ping >/dev/null 2>&1; then
        started=1
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ "$started" = 1 ] && break
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # Another process may have taken the port first; anything else is fatal.
    grep -q "Address already in use" "$dir/error.log" 2>/dev/null || break
  done
  if [ "$started" != 1 ]; then
    echo "mariadb.sh: the server did not start:" >&2
    cat "$dir/error.log" >&2 2>/dev/null || true
    kill "$(cat "$dir/server.pid" 2>/dev/null)" 2>/dev/null || true
    rm -rf "$dir"
    return 1
  fi

  local admin="mariadb --no-defaults --protocol=socket -S $sock -u $os_user"
  local user=tablerow_test password ed_user=tablerow_ed25519 ed_password
  password=$(_mariadb_password)
  ed_password=$(_mariadb_password)
  if ! $admin >"$dir/setup.log" 2>&1 <<SQL; then
INSTALL SONAME 'auth_ed25519';
CREATE USER '$user'@'%' IDENTIFIED WITH mysql_native_password USING PASSWORD('$password');
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%';
CREATE USER '$ed_user'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('$ed_password');
GRANT ALL PRIVILEGES ON *.* TO '$ed_user'@'%';
SQL
    echo "mariadb.sh: creating the test accounts failed:" >&2
    cat "$dir/setup.log" >&2
    TABLEROW_TEST_MYSQL_DIR=$dir mariadb_stop
    return 1
  fi

  export TABLEROW_TEST_MYSQL_DIR=$dir
  export TABLEROW_TEST_MYSQL_HOST=127.0.0.1
  export TABLEROW_TEST_MYSQL_PORT=$port
  export TABLEROW_TEST_MYSQL_USER=$user
  export TABLEROW_TEST_MYSQL_PASSWORD=$password
  export TABLEROW_TEST_MYSQL_ED25519_USER=$ed_user
  export TABLEROW_TEST_MYSQL_ED25519_PASSWORD=$ed_password
  export TABLEROW_TEST_MYSQL_SOCKET=$sock
  export TABLEROW_TEST_MYSQL_ADMIN=$admin
}

# Stops the server that mariadb_start started and removes its directory. Does
# nothing when none was started; safe to call twice.
mariadb_stop() {
  local dir=${TABLEROW_TEST_MYSQL_DIR:-} pid
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  pid=$(cat "$dir/server.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    # A clean shutdown takes a second or two; after 30 s, stop waiting.
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  unset TABLEROW_TEST_MYSQL_DIR TABLEROW_TEST_MYSQL_HOST TABLEROW_TEST_MYSQL_PORT \
    TABLEROW_TEST_MYSQL_USER TABLEROW_TEST_MYSQL_PASSWORD TABLEROW_TEST_MYSQL_ED25519_USER \
    TABLEROW_TEST_MYSQL_ED25519_PASSWORD TABLEROW_TEST_MYSQL_SOCKET TABLEROW_TEST_MYSQL_ADMIN
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1:-}" in
    start)
      shift
      mariadb_start "$@"
      for v in DIR HOST PORT USER PASSWORD ED25519_USER ED25519_PASSWORD SOCKET ADMIN; do
        name="TABLEROW_TEST_MYSQL_$v"
        printf 'export %s=%q\n' "$name" "${!name}"
      done
      ;;
    stop)
      TABLEROW_TEST_MYSQL_DIR=${2:?usage: $0 stop DIR} mariadb_stop
      ;;
    *)
      echo "usage: $0 start | stop DIR" >&2
      exit 2
      ;;
  esac
fi
