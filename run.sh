#!/usr/bin/env bash
# Ostra-BootLoader from a fresh clone:
#   ./run.sh                  the window, for real hardware
#   ./run.sh flash ARGS...    the command-line flasher (./run.sh flash --help)
#   ./run.sh station ARGS...  the production station's window (./run.sh station --help)
#   ./run.sh demo [--gui]     flash a sample file into the simulated device and check its image
#   ./run.sh demo --gang N    the same into N simulated devices at once (1 to 64), one ostra-flash
#                             with a live row per port; every image checked
#   ./run.sh package          build the Debian package (build/ostra-bootloader_<version>_<arch>.deb)
#   ./run.sh windows          cross-build the Windows programs into build-win/bin (MinGW-w64, Qt
#                             for Windows from OSTRA_QT_WIN or ../shared/windows/), then the
#                             portable zip and the installer: build-win/ostra-bootloader-<version>-win64
#                             .zip and .exe
# Installs the Debian packages that are missing and builds into build/ first, quietly when up to
# date. OSTRA_NO_BUILD=1 skips both and uses the build in OSTRA_BUILD_DIR (default build/).
# Exit status: that of the window, the station's window or ostra-flash; for demo 0 only when every image matches.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${OSTRA_BUILD_DIR:-$root/build}
bin=$build/bin
base=0x08004000   # the sample's first address: firmware above a 16 KiB bootloader
size=65536

say() { echo "run.sh: $*" >&2; }

prepare() {
  [ "${OSTRA_NO_BUILD:-0}" = 1 ] && return 0
  "$root/scripts/setup.sh" --dir "$build"
}

need() {
  [ -x "$bin/$1" ] || { say "$bin/$1 is missing: the build did not make it"; exit 2; }
}

# --- demo ------------------------------------------------------------------------------------------

work=
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

# Waits up to $2 tenths of a second for a line matching $1 in the simulated devices' output.
await_devsim() {
  local i
  for ((i = 0; i < $2; i++)); do
    grep -q "$1" "$work/devsim.out" 2>/dev/null && return 0
    kill -0 "${pids[0]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The image of one device against the file's data: $1 the image, $2 the pattern of the device's
# "done" line, $3 what to call the device.
verify() {
  local done_line
  if ! await_devsim "$2" 50; then
    say "$3 never completed an update"
    return 1
  fi
  done_line=$(grep -m1 "$2" "$work/devsim.out")
  if ! cmp -s "$work/expected.bin" "$1"; then
    say "MISMATCH: the image of $3 differs from the file's data"
    cmp "$work/expected.bin" "$1" >&2 || true
    return 1
  fi
  echo "Image verified: $3 holds the file's $size bytes from $base ($done_line)"
}

demo() {
  local gui=0 gang=0 rc=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --gui) gui=1 ;;
      --gang)
        [[ "${2:-}" =~ ^[1-9][0-9]?$ ]] && [ "$2" -le 64 ] || { say "demo --gang wants a number of devices from 1 to 64"; exit 2; }
        gang=$2
        shift
        ;;
      *) say "demo takes --gui or --gang N"; exit 2 ;;
    esac
    shift
  done
  if [ $gui = 1 ] && [ $gang != 0 ]; then
    say "demo takes --gui or --gang N, not both"
    exit 2
  fi
  if [ $gui = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    say "demo --gui needs a display (none in DISPLAY or WAYLAND_DISPLAY); ./run.sh demo works without one"
    exit 2
  fi
  prepare
  need ostra-flash
  need ostra-devsim
  [ $gui = 0 ] || need ostra-bootloader
  command -v srec_cat >/dev/null || { say "srec_cat is missing: run scripts/deps.sh"; exit 2; }

  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-demo.XXXXXX")
  # COM1 of this run only: a private ports folder, so the user's own aliases stay as they are.
  export XDG_CONFIG_HOME=$work/config

  "$root/scripts/make-sample-hex.sh" "$work/sample.hex" "$size" "$base"
  echo "Sample firmware: $work/sample.hex ($size bytes of data at $base, 16-byte records, CR LF)"
  srec_cat "$work/sample.hex" -Intel -offset -"$base" -o "$work/expected.bin" -Binary

  if [ $gang != 0 ]; then
    gang_demo "$gang"
    return
  fi

  # Paced like a real 115200-baud line; switched on by the port opening, as a person would after
  # the notice. Its first line is the port's path.
  "$bin/ostra-devsim" --baud 115200 --alias 1 --no-power-on --reset-on-open --reset-delay 500 \
    --out "$work/image.bin" >"$work/devsim.out" 2>"$work/devsim.err" </dev/null &
  pids+=($!)
  if ! await_devsim . 50; then
    cat "$work/devsim.err" >&2
    say "the simulated device did not start"
    exit 1
  fi
  echo "Simulated device on $(head -n1 "$work/devsim.out"), as COM1"

  if [ $gui = 1 ]; then
    echo "In the window: port number 1, file $work/sample.hex, then Connect."
    echo "The device resets itself when the port opens. Close the window when done."
    "$bin/ostra-bootloader" &
    pids+=($!)
    while kill -0 "${pids[1]}" 2>/dev/null && ! grep -q '^done ' "$work/devsim.out"; do sleep 0.2; done
    if ! grep -q '^done ' "$work/devsim.out"; then
      say "the window was closed before an update completed"
      exit 1
    fi
    verify "$work/image.bin" '^done ' "the device" || exit 1
    wait "${pids[1]}" 2>/dev/null || true
    return 0
  fi

  "$bin/ostra-flash" --port COM1 "$work/sample.hex" || rc=$?
  if [ $rc != 0 ]; then
    say "ostra-flash ended with exit status $rc"
    exit $rc
  fi
  verify "$work/image.bin" '^done ' "the device" || exit 1
}

# $1 devices from one simulated-device process, as COM1..COM$1, all flashed by one ostra-flash.
gang_demo() {
  local n=$1 i rc=0 bad=0 ports=() pattern
  # Each one paced like a real 115200-baud line and switched on by its port opening.
  "$bin/ostra-devsim" --devices "$n" --baud 115200 --alias 1 --no-power-on --reset-on-open --reset-delay 500 \
    --out "$work/image%d.bin" >"$work/devsim.out" 2>"$work/devsim.err" </dev/null &
  pids+=($!)
  # Its first lines are the ports' paths, one a device.
  for ((i = 0; i < 50; i++)); do
    [ "$(grep -c '^/' "$work/devsim.out" 2>/dev/null)" -ge "$n" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(grep -c '^/' "$work/devsim.out" 2>/dev/null)" -lt "$n" ]; then
    cat "$work/devsim.err" >&2
    say "the simulated devices did not start"
    exit 1
  fi
  for ((i = 1; i <= n; i++)); do
    echo "Simulated device $i on $(sed -n "${i}p" "$work/devsim.out"), as COM$i"
    ports+=(--port "COM$i")
  done

  "$bin/ostra-flash" "${ports[@]}" "$work/sample.hex" || rc=$?
  if [ $rc != 0 ]; then
    say "ostra-flash ended with exit status $rc"
    exit $rc
  fi
  for ((i = 1; i <= n; i++)); do
    # Alone, the device names no number; %d is then 0.
    if [ "$n" = 1 ]; then pattern='^done '; else pattern="^done device=$i "; fi
    verify "$work/image$((n == 1 ? 0 : i)).bin" "$pattern" "device $i (COM$i)" || bad=$((bad + 1))
  done
  if [ $bad != 0 ]; then
    say "$bad of $n images did not match"
    exit 1
  fi
  [ "$n" = 1 ] || echo "All $n images verified"
}

# --- package -------------------------------------------------------------------------------------

package() {
  [ $# -eq 0 ] || { say "package takes no arguments"; exit 2; }
  prepare
  local log deb
  log=$(mktemp "${TMPDIR:-/tmp}/ostra-package.XXXXXX")
  if ! cmake --build "$build" --target package >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    say "making the package failed"
    exit 2
  fi
  deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log")
  rm -f "$log"
  echo "$deb"
  echo "Install it with: sudo apt install $deb" >&2
}

# --- entry ---------------------------------------------------------------------------------------

case "${1:-}" in
  '')
    prepare
    need ostra-bootloader
    exec "$bin/ostra-bootloader"
    ;;
  flash)
    shift
    prepare
    need ostra-flash
    exec "$bin/ostra-flash" "$@"
    ;;
  station)
    shift
    prepare
    need ostra-station
    exec "$bin/ostra-station" "$@"
    ;;
  demo)
    shift
    demo "$@"
    ;;
  package)
    shift
    package "$@"
    ;;
  windows)
    shift
    [ $# -eq 0 ] || { say "windows takes no arguments"; exit 2; }
    "$root/scripts/windows.sh" package
    ;;
  -h | --help | help)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    ;;
  *)
    say "unknown command \"$1\" (./run.sh --help)"
    exit 2
    ;;
esac
