#!/usr/bin/env bash
# Runs a command with the tests' own PostgreSQL server (tests/support/pg-server.sh) on 127.0.0.1,
# named to it in OSTRA_TEST_PG_PORT and OSTRA_TEST_PG_PASSFILE (the password file as a Windows
# path: the command runs a Windows program under Wine, which reaches the Linux server over TCP).
# Without PostgreSQL installed the command runs without them, and its PostgreSQL cases skip.
#   with-postgres.sh PG_SERVER_SCRIPT COMMAND...
set -uo pipefail
script=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/ostra-wine-pg.XXXXXX")
cleanup() {
  bash "$script" remove "$dir" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
port=$(bash "$script" start "$dir" $$)
rc=$?
if [ $rc = 0 ]; then
  export OSTRA_TEST_PG_PORT=$port
  OSTRA_TEST_PG_PASSFILE="Z:${dir//\//\\}\\pgpass"
  export OSTRA_TEST_PG_PASSFILE
elif [ $rc != 3 ]; then
  echo "with-postgres: the server did not start" >&2
  exit 1
fi
"$@"
