#!/usr/bin/env bash
# Runs a QtTest program under Wine and shows its log. Without a console window QtTest hands its
# log to the debugger rather than to stdout, so the log goes to a file and is shown from there.
#   wine-run.sh PROGRAM.exe [ARGUMENTS...]
set -uo pipefail
: "${WINEPREFIX:?}"
log=$(mktemp "${TMPDIR:-/tmp}/ostra-wine-test.XXXXXX")
trap 'rm -f "$log"' EXIT
timeout -k 10 "${OSTRA_WINE_TIMEOUT:-240}" wine "$1" -o "Z:${log//\//\\},txt" "${@:2}"
rc=$?
cat "$log"
[ $rc = 124 ] && echo "wine-run: $1 did not end within ${OSTRA_WINE_TIMEOUT:-240} s" >&2
exit $rc
