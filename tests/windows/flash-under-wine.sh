#!/usr/bin/env bash
# ostra-flash.exe under Wine against the simulated device (the Linux ostra-devsim in OSTRA_DEVSIM)
# through a Wine COM port, one case a run:
#   update    a whole update with a trace: exit 0, the device's image byte for byte the file's
#             data, the trace written
#   missing   a COM port that names nothing: exit 3, the system's code 2 and its words, the advice,
#             the ports present by their COM numbers
#   station   --count 1 with a --report that already holds a line and a reset command through
#             cmd.exe: exit 0, the image, the command saw OSTRA_PORT and OSTRA_DEVICE, the report
#             appended (the old line kept, one line for the unit)
#   no-reset  a reset command that cmd.exe cannot find: exit 2, cmd.exe's own exit status named
#   refusals  every third frame refused: exit 0, the image
#   noise     stray bytes around the answers: exit 0, the image
#   pulled    the device's end closed after 40 frames: exit 3, the link lost at frame 41
#   silent    a device that stops answering after 40 frames (--timeout 2): exit 4, no answer to frame 41
#   gang      four devices on COM31 to COM34 at once: exit 0, each image
#   network   through Debian's ser2net on 127.0.0.1 (tcp://, no COM port): exit 0, the image
#   back      --count 1, the adapter pulled mid-transfer and back under the same COM number as a
#             new pseudo-terminal: the port is reopened and the next unit updated (exit 0, the image)
#   names     Windows' names: "com36" taken as COM36, "\\.\com36" the same device as COM36 (exit
#             2), a folder given as the port said to be no port
#   help      --help of ostra-flash.exe and ostra-station.exe describes Windows: alias files under
#             %APPDATA%, \\.\COMn, cmd.exe, Ctrl-Break; nothing of Linux
#   list      --list-ports lists an alias file written as PowerShell 5 writes it (UTF-16)
#   text      names of Japanese characters on stdout and stderr, written to a file as UTF-8 and to
#             a console as its characters: a missing file, and --check's fault lines
#   store-sqlite    --store sqlite: on Z: with IDs from the store's counter and --count 2: exit 0,
#             the images, each unit a row of the SQLite file with the report's uuid and ID, the
#             counter's IDs committed, nothing left in the queue
#   store-postgresql  the same against the Linux side's PostgreSQL on 127.0.0.1 (with-postgres.sh
#             names it; skipped when it is not installed)
#   flash-under-wine.sh CASE ostra-flash.exe MAKE_SAMPLE_HEX
set -euo pipefail
: "${WINEPREFIX:?}" "${OSTRA_DEVSIM:?}"
case=$1 exe=$2 make_hex=$3
base=0x08004000
size=16384
# COM numbers no other test of this folder links.
case $case in
  update) port=21 ;; missing) port=22 ;; station) port=23 ;; no-reset) port=24 ;;
  refusals) port=25 ;; noise) port=26 ;; pulled) port=27 ;; silent) port=28 ;;
  gang) port=31 device_count=4 ;; # COM31 to COM34
  network) port=29 ;;                 # linked, not used: the update goes through ser2net
  back) port=35 ;;
  store-sqlite) port=37 ;; store-postgresql) port=38 ;;
  names | help | list | text) port=36 ;;  # never linked
  *) echo "flash-under-wine: no case \"$case\"" >&2; exit 2 ;;
esac

say() { echo "flash-under-wine $case: $*" >&2; }
. "$(dirname "$0")/device.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-wine-flash.XXXXXX")
ser2net=
stop_ser2net() {
  [ -n "$ser2net" ] || return 0
  kill -TERM "$ser2net" 2>/dev/null || true
  wait "$ser2net" 2>/dev/null || true
}
trap 'stop_device; stop_ser2net; rm -rf "$work"' EXIT
fail() {
  say "$*"
  echo "--- ostra-flash stderr:" >&2
  cat "$work/stderr" >&2 2>/dev/null || true
  if [ -n "$devsim" ]; then
    echo "--- device:" >&2
    cat "$work/devsim.out" "$work/devsim.err" >&2 2>/dev/null || true
  fi
  exit 1
}
win() { local p=$1; echo "Z:${p//\//\\}"; }

"$make_hex" "$work/sample.hex" "$size" "$base"
srec_cat "$work/sample.hex" -Intel -offset -"$base" -o "$work/expected.bin" -Binary

# The device's faults, by case.
faults=()
case $case in
  refusals) faults=(--nak-every 3) ;; noise) faults=(--noise) ;;
  pulled) faults=(--unplug-after 40) ;; silent) faults=(--silent-after 40) ;;
  # Slow enough to be pulled mid-transfer; after the pull the device powers on again on a new port.
  back) faults=(--flash-us 3000 --cycles 1 --cycle-delay 300 --out "$work/image-%n.bin") ;;
  store-*) faults=(--cycles 1 --cycle-delay 100 --out "$work/image-%n.bin") ;;
esac
# The device resets when the port is opened; a device that powers its own port is prompting when
# the port comes back, and one reset more would fall on the transfer the prompt began.
power=(--reset-on-open --no-power-on --reset-delay 100)
[ "$case" != back ] || power=()
case $case in
  missing | names | help | list | text)
    rm -f "$WINEPREFIX/dosdevices/com$port"
    ;;
  *)
    start_device "$port" "$work" "${power[@]}" "${faults[@]}" ||
      fail "the simulated device did not start"
    ;;
esac

# Debian's ser2net on 127.0.0.1 bridging the device's pseudo-terminal: a raw TCP port, in tcp_port.
start_ser2net() {
  tcp_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '%%YAML 1.1\n---\nconnection: &c0\n  accepter: tcp,127.0.0.1,%s\n  connector: serialdev,%s,115200n81,local\n  options:\n    chardelay: false\n' \
    "$tcp_port" "$(readlink "${device_links[0]}")" >"$work/ser2net.yaml"
  local program
  program=$(PATH=$PATH:/usr/sbin:/sbin command -v ser2net) || fail "ser2net is not installed: scripts/deps.sh installs it"
  "$program" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
  ser2net=$!
  for _ in $(seq 100); do
    ss -Hltn "sport = :$tcp_port" | grep -q . && return 0
    kill -0 "$ser2net" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/ser2net.log" >&2
  fail "ser2net did not listen on 127.0.0.1:$tcp_port"
}

# Runs ostra-flash.exe with these arguments; its exit status in $rc, its streams in files.
run() {
  local start end
  start=$(date +%s%N)
  rc=0
  timeout -k 10 "${OSTRA_WINE_TIMEOUT:-180}" wine "$exe" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null || rc=$?
  end=$(date +%s%N)
  say "exit $rc after $(((end - start) / 1000000)) ms"
  [ $rc != 124 ] || fail "ostra-flash.exe did not end in time"
}

# Each device's image against the file's data, once every device says it is done.
image_matches() {
  local image
  for _ in $(seq 50); do
    [ "$(grep -c '^done ' "$work/devsim.out")" -ge "$device_count" ] && break
    sleep 0.1
  done
  [ "$(grep -c '^done ' "$work/devsim.out")" -ge "$device_count" ] || fail "a device never completed an update"
  for image in "$work"/image*.bin; do
    cmp "$work/expected.bin" "$image" >&2 || fail "$(basename "$image") differs from the file's data"
  done
  [ "$(ls "$work"/image*.bin | wc -l)" = "$device_count" ] || fail "not every device wrote an image"
}

# The device's port back as a new pseudo-terminal, linked under the same COM number, once the
# device has been pulled out (SIGUSR2) while ostra-flash.exe, started in the background, sends.
pull_and_relink() {
  local ports new
  for _ in $(seq 600); do
    grep -q 'Device loaded ' "$work/stderr" 2>/dev/null && break
    sleep 0.1
  done
  grep -q 'Device loaded ' "$work/stderr" || fail "the transfer never began"
  ports=$(grep -c '^ostra-devsim: port /dev/[^ ]*$' "$work/devsim.err" || true)
  # The COM name goes with the adapter: a link left to the old pseudo-terminal's number could lead
  # to whatever device gets that number next.
  kill -USR2 "$devsim"
  rm -f "${device_links[0]}"
  # The new port may get the old one's number: it is told by a line of its own.
  for _ in $(seq 100); do
    [ "$(grep -c '^ostra-devsim: port /dev/[^ ]*$' "$work/devsim.err" || true)" -gt "$ports" ] && break
    sleep 0.1
  done
  new=$(sed -n 's/^ostra-devsim: port \(\/dev\/[^ ]*\)$/\1/p' "$work/devsim.err" | tail -n1)
  [ "$(grep -c '^ostra-devsim: port /dev/[^ ]*$' "$work/devsim.err" || true)" -gt "$ports" ] ||
    fail "the device's port did not come back"
  # Gone for a moment, as a pulled adapter is, then back as the same COM port.
  sleep 1
  ln -sfn "$new" "${device_links[0]}"
}

expect_text() {
  grep -qF -- "$1" "$work/stderr" || fail "stderr lacks \"$1\""
}
expect_no_text() {
  ! grep -qF -- "$1" "$work/${2:-stderr}" || fail "${2:-stderr} holds \"$1\""
}

hex=$(win "$work/sample.hex")
case $case in
  update)
    run --port "COM$port" --log "$(win "$work/trace.txt")" "$hex"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    image_matches
    # The trace, through the C stream the output file became: its head, and bytes both ways.
    head -n1 "$work/trace.txt" | grep -q '^# ostra-flash trace' || fail "the trace has no head"
    grep -q ' > ' "$work/trace.txt" && grep -q ' < ' "$work/trace.txt" || fail "the trace holds no bytes sent and received"
    ;;
  refusals | noise)
    run --port "COM$port" "$hex"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    image_matches
    ;;
  gang)
    run --port "COM$port" --port "COM$((port + 1))" --port "COM$((port + 2))" --port "COM$((port + 3))" "$hex"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    image_matches
    ;;
  network)
    start_ser2net
    run --port "tcp://127.0.0.1:$tcp_port" "$hex"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    image_matches
    ;;
  pulled)
    run --port "COM$port" "$hex"
    [ $rc = 3 ] || fail "exit status $rc, not 3"
    expect_text "ostra-flash: link lost at frame 41 of "
    expect_text "The device was left partly written and must be updated again."
    # Ended once: no storm of errors from a port that is gone.
    lost=$(grep -c "link lost" "$work/stderr" || true)
    [ "$lost" = 1 ] || fail "the lost link told $lost times"
    ;;
  silent)
    run --port "COM$port" --timeout 2 "$hex"
    [ $rc = 4 ] || fail "exit status $rc, not 4"
    expect_text "No answer from the device for 2 s to frame 41 of "
    ;;
  missing)
    run --port "COM$port" "$hex"
    [ $rc = 3 ] || fail "exit status $rc, not 3"
    expect_text "COM$port"
    expect_text "(Error: 2)"
    # The system's words for code 2: Windows' "cannot find the file", Wine's "File not found".
    grep -qiE "cannot find the file|file not found" "$work/stderr" || fail "stderr lacks the system's words for code 2"
    expect_text "Device Manager"
    # The ports the system lists (Wine: COM1 at least) by their numbers beside their device names.
    listed=$(grep -E '^    .*\\\\\.\\COM[0-9]' "$work/stderr" || true)
    [ -n "$listed" ] || fail 'no port listed by its device name (\\.\COMn)'
    while read -r com device _; do
      [ "$device" = "\\\\.\\$com" ] || fail "a port listed as \"$com  $device\""
    done <<<"$listed"
    ;;
  back)
    # With --count, no time limit waits for a port to come back: one that is never seen back
    # waits for ever, so the run has a limit of its own here.
    timeout -k 10 60 wine "$exe" --port "COM$port" --count 1 "$hex" >"$work/stdout" 2>"$work/stderr" </dev/null &
    runner=$!
    pull_and_relink
    rc=0
    wait "$runner" || rc=$?
    [ $rc != 124 ] || fail "ostra-flash.exe was still waiting for the port that came back"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    expect_text "link lost at frame "
    expect_text "\\\\.\\COM$port is back"
    image_matches
    ;;
  station)
    printf '{"unit":1,"earlier":true}\n' >"$work/report.jsonl"
    # What cmd.exe writes is in its own code page (OEM, not ANSI): told as the characters it holds.
    run --port "COM$port" --count 1 --report "$(win "$work/report.jsonl")" \
      --reset-command "echo port=%OSTRA_PORT% device=%OSTRA_DEVICE%>$(win "$work/reset.txt") & echo Zürich-ß" "$hex"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    expect_text "COM$port: Zürich-ß"
    image_matches
    [ -f "$work/reset.txt" ] || fail "the reset command did not run"
    grep -q "^port=COM$port device=.*COM$port" "$work/reset.txt" ||
      fail "the reset command saw: $(cat "$work/reset.txt")"
    [ "$(wc -l <"$work/report.jsonl")" = 2 ] || fail "the report holds $(wc -l <"$work/report.jsonl") lines, not 2"
    head -n1 "$work/report.jsonl" | grep -qF '"earlier":true' || fail "the report's earlier line is gone"
    tail -n1 "$work/report.jsonl" | grep -qF "\"port\":\"COM$port\"" || fail "the unit's line: $(tail -n1 "$work/report.jsonl")"
    tail -n1 "$work/report.jsonl" | grep -qF '"exit":0' || fail "the unit's line: $(tail -n1 "$work/report.jsonl")"
    ;;
  store-sqlite | store-postgresql)
    if [ $case = store-sqlite ]; then
      store="sqlite:$(win "$work/line.db")"
      query() { sqlite3 "$work/line.db" "$1"; }
    else
      [ -n "${OSTRA_TEST_PG_PORT:-}" ] || { say "skipped: PostgreSQL is not installed"; exit 0; }
      # libpq under Wine reads the password file the wrapper names, as a Windows path.
      export PGPASSFILE=$OSTRA_TEST_PG_PASSFILE
      store="postgresql://ostra_admin@127.0.0.1:$OSTRA_TEST_PG_PORT/postgres"
      linux_pass=${OSTRA_TEST_PG_PASSFILE#Z:}
      query() { PGPASSFILE=${linux_pass//\\//} psql -X -A -t -q -h 127.0.0.1 -p "$OSTRA_TEST_PG_PORT" -U ostra_admin \
        -d postgres -c "$1"; }
    fi
    run --port "COM$port" --count 2 --report "$(win "$work/report.jsonl")" --store "$store" \
      --id-counter store:serial --id-start 700 --patch 0x08004100,le32 "$hex"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    expect_text "2 delivered in this run, 0 waiting"
    [ "$(wc -l <"$work/report.jsonl")" = 2 ] || fail "the report holds $(wc -l <"$work/report.jsonl") lines, not 2"
    # Each unit's row: the report's uuid and ID; each image holds its ID at 0x100 (little-endian).
    for n in 1 2; do
      line=$(sed -n "${n}p" "$work/report.jsonl")
      uuid=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["uuid"])' "$line")
      id=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["unit_id"])' "$line")
      [ "$(query "SELECT unit_id || '|' || result FROM units WHERE uuid = '$uuid'")" = "$id|updated" ] ||
        fail "unit $n ($uuid, ID $id) is not in the store as updated: $(query "SELECT uuid, unit_id, result FROM units")"
      held=$(python3 -c 'import struct, sys; print(struct.unpack_from("<I", open(sys.argv[1], "rb").read(), 0x100)[0])' \
        "$work/image-$n.bin")
      [ "$held" = "$id" ] || fail "image $n holds $held, its unit's ID is $id"
    done
    [ "$(query "SELECT count(*) FROM ids WHERE kind = 'serial' AND state = 'committed'")" = 2 ] ||
      fail "the store's IDs: $(query "SELECT value, state FROM ids")"
    [ ! -s "$work/report.jsonl.store-queue" ] || fail "records wait in the queue: $(cat "$work/report.jsonl.store-queue")"
    ;;
  names)
    run --port "com$port" "$hex"
    [ $rc = 3 ] || fail "exit status $rc, not 3"
    expect_text "cannot open \\\\.\\COM$port: "
    run --port "COM$port" --port "\\\\.\\com$port" "$hex"
    [ $rc = 2 ] || fail "exit status $rc, not 2"
    expect_text "--port COM$port and --port \\\\.\\com$port are the same device (\\\\.\\COM$port)"
    mkdir -p "$work/folder"
    run --port "$(win "$work/folder")" "$hex"
    [ $rc = 3 ] || fail "exit status $rc, not 3"
    expect_text "$(win "$work/folder") is a folder, not a serial port"
    expect_no_text "Another program has the port open"
    ;;
  help)
    run --help
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    # The help wraps its lines to the width of its longest option: words are sought across the breaks.
    flat() { tr -s ' \r\n' ' ' <"$work/stdout"; }
    for said in "comN-url.txt in %APPDATA%" "cmd.exe /d /s /c" "Ctrl-Break" "such as \\\\.\\COM12"; do
      flat | grep -qF -- "$said" || fail "the help lacks \"$said\""
    done
    for linux in XDG /dev/tty /bin/sh SIGTERM; do
      expect_no_text "$linux" stdout
    done
    # The station's window beside it says the same of its options.
    timeout -k 10 60 wine "$(dirname "$exe")/ostra-station.exe" --help >"$work/stdout" 2>"$work/stderr" </dev/null ||
      fail "ostra-station.exe --help failed"
    for said in "such as \\\\.\\COM12" "run by cmd.exe /d /s /c"; do
      flat | grep -qF -- "$said" || fail "ostra-station's help lacks \"$said\""
    done
    expect_no_text /dev/tty stdout
    expect_no_text /bin/sh stdout
    ;;
  list)
    appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)
    [ -d "$appdata" ] || fail "no %APPDATA% folder in the Wine prefix ($appdata)"
    ports=$appdata/ostra-bootloader/ports
    mkdir -p "$ports"
    # PowerShell 5's Out-File: UTF-16 LE with its byte order mark, CR LF.
    printf '\xff\xfe' >"$ports/com40-url.txt"
    printf 'tcp://bench-pi:4001\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$ports/com40-url.txt"
    run --list-ports
    rm -rf "$appdata/ostra-bootloader"
    [ $rc = 0 ] || fail "exit status $rc, not 0"
    grep -qE '^COM40 +tcp://bench-pi:4001 +alias .*\\com40-url\.txt, network port' "$work/stdout" ||
      fail "--list-ports lacks the alias file: $(cat "$work/stdout")"
    ;;
  text)
    mkdir -p "$work/日本"
    run --port "COM$port" "$(win "$work/日本/ない.hex")"
    [ $rc = 2 ] || fail "exit status $rc, not 2"
    expect_text "日本\\ない.hex"
    # A console is given the characters themselves (WriteConsoleW), whatever its code page: Wine
    # makes one for a program on a terminal, here a pseudo-terminal of script's.
    timeout -k 10 60 script -qec "$(printf '%q ' wine "$exe" --port "COM$port" "$(win "$work/日本/ない.hex")")" \
      /dev/null >"$work/console" </dev/null 2>&1 || true
    grep -qF "日本\\ない.hex" "$work/console" || fail "the console showed: $(cat -v "$work/console")"
    printf ':0400000001020304F3\r\n' >"$work/日本/悪い.hex"
    run --check "$(win "$work/日本/悪い.hex")"
    [ $rc = 1 ] || fail "exit status $rc, not 1"
    grep -qF "日本\\悪い.hex:1: " "$work/stdout" || fail "--check's stdout: $(cat "$work/stdout")"
    ;;
  no-reset)
    run --port "COM$port" --count 1 --reset-command "ostra-no-such-program-here" "$hex"
    [ $rc = 2 ] || fail "exit status $rc, not 2"
    expect_text "the reset command was not found (the shell's exit status 9009)"
    ;;
esac
say "passed"
