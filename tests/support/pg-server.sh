#!/usr/bin/env bash
# A PostgreSQL server of the tests' own, from Debian's postgresql package: a cluster made by initdb
# in a folder of its own under /tmp, a socket in that folder, a free port on 127.0.0.1. The tests'
# folder DIR keeps what they need to reach it:
#   DIR/port      the port
#   DIR/server    the server's folder (data/, socket/, log)
#   DIR/pgpass    a password file (0600) with the superuser's line, for PGPASSFILE
# The superuser is ostra_admin; over TCP every user gives a password (scram-sha-256), over the
# socket none is asked (trust).
#   pg-server.sh start DIR OWNER_PID   make the cluster if there is none, start it (on the same
#                                      port as before when there is one); prints the port
#   pg-server.sh stop DIR              stop it (fast), keep the cluster
#   pg-server.sh kill DIR              stop it at once (immediate: no checkpoint, as a crash)
#   pg-server.sh remove DIR            stop it and delete the cluster
# A server whose owner (the test program) is gone is stopped and deleted by the next start, so that
# a test killed by its time-out leaves no server behind for long. PostgreSQL refuses to run as
# root: as root the server runs as Debian's postgres user.
set -euo pipefail

command=${1:?usage: pg-server.sh start|stop|kill|remove DIR [OWNER_PID]}
dir=${2:?usage: pg-server.sh start|stop|kill|remove DIR [OWNER_PID]}

say() { echo "pg-server: $*" >&2; }

bin=
for candidate in /usr/lib/postgresql/*/bin; do
  [ -x "$candidate/initdb" ] && bin=$candidate
done
if [ -z "$bin" ]; then
  say "PostgreSQL is not installed: scripts/deps.sh installs it (Debian package postgresql)"
  exit 3
fi

as_server() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_ctl_on() {
  local server=$1
  shift
  as_server "$bin/pg_ctl" -D "$server/data" -l "$server/log" "$@"
}

# Servers of owners that are gone: stopped at once and deleted.
sweep() {
  local server owner
  for server in /tmp/ostra-pg.*; do
    [ -f "$server/owner" ] || continue
    owner=$(cat "$server/owner" 2>/dev/null) || continue
    if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
      pg_ctl_on "$server" -m immediate stop >/dev/null 2>&1 || true
      rm -rf "$server"
    fi
  done
}

start() {
  local owner=${1:?start wants the process id of its owner}
  mkdir -p "$dir"
  sweep
  local server
  if [ -f "$dir/server" ] && [ -d "$(cat "$dir/server")/data" ]; then
    server=$(cat "$dir/server")
  else
    server=$(mktemp -d /tmp/ostra-pg.XXXXXX)
    chmod 755 "$server"
    mkdir -p "$server/socket"
    local password
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    printf '%s\n' "$password" >"$server/password"
    [ "$(id -u)" = 0 ] && chown -R postgres: "$server"
    if ! as_server "$bin/initdb" -D "$server/data" -U ostra_admin --pwfile="$server/password" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      say "initdb failed"
      rm -rf "$server"
      exit 2
    fi
    echo "$server" >"$dir/server"
    rm -f "$dir/port"
    umask 077
    printf '127.0.0.1:*:*:ostra_admin:%s\n' "$password" >"$dir/pgpass"
    umask 022
  fi
  echo "$owner" >"$server/owner"
  local port tries=0
  while :; do
    if [ -f "$dir/port" ]; then
      port=$(cat "$dir/port")
    else
      port=$((20000 + RANDOM % 40000))
    fi
    if pg_ctl_on "$server" -w -t 60 \
        -o "-p $port -k $server/socket -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c shared_buffers=16MB -c max_connections=200" \
        start >/dev/null 2>&1; then
      echo "$port" >"$dir/port"
      echo "$port"
      return 0
    fi
    tries=$((tries + 1))
    # The port was taken: another, unless this cluster has its port already (a restart).
    if [ -f "$dir/port" ] || [ $tries -ge 5 ]; then
      tail -n 20 "$server/log" >&2 || true
      say "the server did not start (port $port)"
      exit 2
    fi
  done
}

server_of() {
  [ -f "$dir/server" ] || exit 0
  cat "$dir/server"
}

case "$command" in
  start) start "${3:-}" ;;
  stop)
    server=$(server_of)
    [ -n "$server" ] && pg_ctl_on "$server" -m fast -w stop >/dev/null 2>&1 || true
    ;;
  kill)
    server=$(server_of)
    [ -n "$server" ] && pg_ctl_on "$server" -m immediate -w stop >/dev/null 2>&1 || true
    ;;
  remove)
    server=$(server_of)
    if [ -n "$server" ]; then
      pg_ctl_on "$server" -m immediate -w stop >/dev/null 2>&1 || true
      rm -rf "$server"
    fi
    rm -f "$dir/server" "$dir/port" "$dir/pgpass"
    ;;
  *)
    say "unknown command \"$command\" (start, stop, kill or remove)"
    exit 2
    ;;
esac
