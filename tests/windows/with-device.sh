#!/usr/bin/env bash
# Runs a Windows test program under Wine against the simulated device (the Linux ostra-devsim, in
# OSTRA_DEVSIM) on a Wine COM port: $WINEPREFIX/dosdevices/comN links to the device's
# pseudo-terminal for as long as the program runs.
#   with-device.sh N PROGRAM.exe [ARGUMENTS...] -- [DEVICE OPTIONS...]
# The program is told the number in OSTRA_TEST_COM, and in OSTRA_TEST_IMAGE where the device writes
# its image at the end of the file (a Windows path). Exit status: the program's.
set -euo pipefail
: "${WINEPREFIX:?}" "${OSTRA_DEVSIM:?}"
n=$1 program=$2
shift 2
args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  args+=("$1")
  shift
done
[ $# -eq 0 ] || shift
[ -x "$OSTRA_DEVSIM" ] || { echo "with-device: no simulated device at $OSTRA_DEVSIM (build the Linux tree first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-wine-device.XXXXXX")
link=$WINEPREFIX/dosdevices/com$n
devsim=
cleanup() {
  rm -f "$link"
  if [ -n "$devsim" ]; then
    kill -TERM "$devsim" 2>/dev/null || true
    wait "$devsim" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$OSTRA_DEVSIM" --out "$work/image.bin" "$@" >"$work/devsim.out" 2>"$work/devsim.err" </dev/null &
devsim=$!
for _ in $(seq 100); do
  [ -s "$work/devsim.out" ] && break
  kill -0 "$devsim" 2>/dev/null || break
  sleep 0.1
done
pty=$(head -n1 "$work/devsim.out")
if [ "${pty#/dev/}" = "$pty" ]; then
  cat "$work/devsim.err" >&2
  echo "with-device: the simulated device did not start" >&2
  exit 1
fi
mkdir -p "$WINEPREFIX/dosdevices"
ln -sfn "$pty" "$link"

rc=0
OSTRA_TEST_COM=$n OSTRA_TEST_IMAGE="Z:${work//\//\\}\\image.bin" \
  bash "$(dirname "$0")/wine-run.sh" "$program" "${args[@]}" || rc=$?
if [ $rc != 0 ]; then
  echo "with-device: the device said:" >&2
  cat "$work/devsim.out" "$work/devsim.err" >&2
fi
exit $rc
