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
. "$(dirname "$0")/device.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-wine-device.XXXXXX")
trap 'stop_device; rm -rf "$work"' EXIT
start_device "$n" "$work" "$@" || { echo "with-device: the simulated device did not start" >&2; exit 1; }

rc=0
OSTRA_TEST_COM=$n OSTRA_TEST_IMAGE="Z:${work//\//\\}\\image.bin" \
  bash "$(dirname "$0")/wine-run.sh" "$program" "${args[@]}" || rc=$?
if [ $rc != 0 ]; then
  echo "with-device: the device said:" >&2
  cat "$work/devsim.out" "$work/devsim.err" >&2
fi
exit $rc
