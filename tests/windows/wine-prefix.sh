#!/usr/bin/env bash
# The Windows tests' own Wine prefix (WINEPREFIX): made once, without a display (about 30 s), and
# its wineserver stopped when the tests are done, so that nothing of Wine outlives them.
#   wine-prefix.sh up|down
set -euo pipefail
: "${WINEPREFIX:?}"

make_prefix() {
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  unset DISPLAY WAYLAND_DISPLAY
  if ! timeout 300 wineboot -i >"$WINEPREFIX.log" 2>&1; then
    tail -n 20 "$WINEPREFIX.log" >&2
    echo "wine-prefix: wineboot failed" >&2
    exit 1
  fi
  timeout 60 wineserver -w || true
  # Wine's own fonts (Tahoma, MS Sans Serif) where a prefix looks for fonts: this Wine does not
  # list them from its data folder, and Qt then draws the window in whatever font is left, some
  # of which leave a line edit blank.
  if [ -d /usr/share/wine/fonts ]; then
    cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  fi
  touch "$WINEPREFIX/.ostra-ready"
}

case "${1:-}" in
  up)
    command -v wine >/dev/null || { echo "wine-prefix: wine is missing (scripts/deps.sh --windows)" >&2; exit 1; }
    if [ ! -f "$WINEPREFIX/.ostra-ready" ]; then
      make_prefix
    fi
    # One server for all the tests, talking into a log of its own: a pseudo-terminal that Wine
    # opens becomes its controlling terminal, and each device's end closing makes it dump its
    # objects. It ends a minute after its last program, should the "down" step never come.
    wineserver -k 2>/dev/null || true
    wineserver -p60 </dev/null >>"$WINEPREFIX.server.log" 2>&1
    # The first program starts the session's services. Started here, alone and talking into the
    # log, no test races them (two first programs at once can hang for good) and none waits for
    # their end on an output they inherited.
    if ! timeout -k 10 180 wine cmd /c exit </dev/null >>"$WINEPREFIX.server.log" 2>&1; then
      echo "wine-prefix: wine does not start a program (see $WINEPREFIX.server.log)" >&2
      exit 1
    fi
    ;;
  down)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh up|down" >&2
    exit 2
    ;;
esac
exit 0
