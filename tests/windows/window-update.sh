#!/usr/bin/env bash
# The window under Wine on a virtual display, driven by keys as an operator drives it: a whole
# update against the simulated device (the Linux ostra-devsim in OSTRA_DEVSIM) through a Wine COM
# port, the device's image compared byte for byte with the file; then a port that does not exist.
# Each notice is read back through the clipboard (Ctrl+C on a message box copies its text), and
# screenshots of the window are saved.
#   window-update.sh ostra-bootloader.exe SCREENSHOT_FOLDER MAKE_SAMPLE_HEX
set -euo pipefail
: "${WINEPREFIX:?}" "${OSTRA_DEVSIM:?}"
exe=$1 shots=$2 make_hex=$3
port=5          # linked to the device
missing=42      # linked to nothing
base=0x08004000
size=16384

say() { echo "window-update: $*" >&2; }
fail() {
  say "$*"
  if [ -n "${DISPLAY:-}" ] && [ -n "${xvfb:-}" ]; then
    mkdir -p "$shots"
    import -window root "$shots/failure.png" 2>/dev/null && say "the screen then: $shots/failure.png"
  fi
  [ -z "${work:-}" ] || { echo "--- device:" >&2; cat "$work/devsim.out" "$work/devsim.err" >&2 2>/dev/null || true; }
  exit 1
}
for tool in Xvfb xdotool xclip import srec_cat; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --windows)"
done
[ -x "$OSTRA_DEVSIM" ] || fail "no simulated device at $OSTRA_DEVSIM (build the Linux tree first)"

work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-window.XXXXXX")
link=$WINEPREFIX/dosdevices/com$port
devsim= xvfb= app=
cleanup() {
  local p
  for p in $app $devsim $xvfb; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $app $devsim $xvfb; do wait "$p" 2>/dev/null || true; done
  rm -f "$link" "$WINEPREFIX/dosdevices/com$missing"
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for the command $1 to succeed.
await() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# --- the firmware, the device and a display -----------------------------------------------------
"$make_hex" "$work/sample.hex" "$size" "$base"
srec_cat "$work/sample.hex" -Intel -offset -"$base" -o "$work/expected.bin" -Binary

# Switched on by the port opening, as a person would after the notice.
"$OSTRA_DEVSIM" --no-power-on --reset-on-open --reset-delay 300 --out "$work/image.bin" \
  >"$work/devsim.out" 2>"$work/devsim.err" </dev/null &
devsim=$!
await '[ -s "$work/devsim.out" ]' 100 || fail "the simulated device did not start"
mkdir -p "$WINEPREFIX/dosdevices"
ln -sfn "$(head -n1 "$work/devsim.out")" "$link"
rm -f "$WINEPREFIX/dosdevices/com$missing"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
await '[ -s "$work/display" ]' 100 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")

# --- the window ----------------------------------------------------------------------------------
wine "$exe" >"$work/app.log" 2>&1 &
app=$!
# Wine's first window in a prefix takes a while (fonts, the desktop process).
await 'main=$(xdotool search --name "^Ostra-BootLoader$" 2>/dev/null | head -n1); [ -n "$main" ]' 900 ||
  fail "the window did not appear"
sleep 1
say "window $main on $DISPLAY"

# A notice: another window of the same title. Its text comes back through the clipboard.
notice_window() {
  xdotool search --name "^Ostra-BootLoader$" 2>/dev/null | grep -vx "$main" | head -n1
}
read_notice() {
  local win text= i
  await 'win=$(notice_window); [ -n "$win" ]' 300 || fail "no notice appeared (waiting for: $1)"
  sleep 0.5
  # Wine hands the clipboard over to X a moment after the copy, and the notice before may still be
  # there: copied again until it holds the text, for some seconds.
  # The window found may be gone by the time it is focused (Wine can remake a window as it shows
  # it): found again and tried again rather than failing on the X error.
  for ((i = 0; i < 30; i++)); do
    win=$(notice_window)
    if [ -z "$win" ] || ! xdotool windowfocus --sync "$win" 2>/dev/null ||
      ! xdotool key --window "$win" ctrl+c 2>/dev/null; then
      sleep 0.3
      continue
    fi
    sleep 0.3
    text=$(timeout 5 xclip -o -selection clipboard 2>/dev/null || true)
    grep -qF -- "$1" <<<"$text" && break
  done
  if ! grep -qF -- "$1" <<<"$text"; then
    fail "the notice does not say \"$1\"; it says: ${text:-(nothing came through the clipboard)}"
  fi
  say "notice: $1"
}
close_notice() {
  local win i
  for ((i = 0; i < 10; i++)); do
    win=$(notice_window)
    [ -n "$win" ] && xdotool windowfocus --sync "$win" 2>/dev/null &&
      xdotool key --window "$win" Return 2>/dev/null && break
    sleep 0.3
  done
  await '[ -z "$(notice_window)" ]' 100 || fail "the notice did not close"
  sleep 0.3
}

# The file's path as Wine shows Linux paths, then Tab past "..." to the port number.
xdotool windowfocus --sync "$main"
xdotool key --window "$main" ctrl+a
xdotool type --window "$main" --delay 20 "Z:${work//\//\\}\\sample.hex"
xdotool key --window "$main" Tab Tab ctrl+a
xdotool type --window "$main" "$port"
xdotool key --window "$main" Tab
sleep 0.5
mkdir -p "$shots"
import -window root "$shots/window.png"

# Connect (the focused button takes Space), the reset notice, then the update.
xdotool key --window "$main" space
read_notice "Please reset the device"
close_notice
await 'grep -q "^done " "$work/devsim.out"' 1200 || fail "the device never completed an update"
read_notice "Device updated"
import -window root "$shots/updated.png"
close_notice
cmp "$work/expected.bin" "$work/image.bin" || fail "the device's image differs from the file's data"
say "image verified: $size bytes from $base ($(grep -m1 '^done ' "$work/devsim.out"))"

# A port that is not there, by the mouse this time (the keyboard's focus moved on when Connect
# was locked during the transfer): a click into the number, another number, a click on Connect.
# The window has no frame here, so its controls stand where the design puts them.
xdotool mousemove --window "$main" 410 83 click 1
xdotool key --window "$main" ctrl+a
xdotool type --window "$main" "$missing"
xdotool mousemove --window "$main" 492 79 click 1
read_notice "Unable to open com port (Error: 2)"
import -window root "$shots/missing-port.png"
close_notice

# Closing the window ends the program.
xdotool key --window "$main" alt+F4
await '! kill -0 "$app" 2>/dev/null' 100 || fail "the program did not end when its window closed"
app=
say "done; screenshots in $shots"
