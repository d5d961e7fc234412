# The simulated device (the Linux ostra-devsim in OSTRA_DEVSIM) on a Wine COM port, for the
# scripts of this folder to source.
#   start_device N WORK [DEVICE OPTIONS...]   starts it, its image to WORK/image.bin and its output
#                                             to WORK/devsim.out and .err, and links
#                                             $WINEPREFIX/dosdevices/comN to its pseudo-terminal;
#                                             sets devsim (its pid) and device_link; 1 when it
#                                             did not start
#   stop_device                               ends it and removes the link
devsim= device_link=

start_device() {
  local n=$1 work=$2 pty
  shift 2
  [ -x "$OSTRA_DEVSIM" ] || { echo "no simulated device at $OSTRA_DEVSIM (build the Linux tree first)" >&2; return 1; }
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
    echo "the simulated device did not start" >&2
    return 1
  fi
  mkdir -p "$WINEPREFIX/dosdevices"
  device_link=$WINEPREFIX/dosdevices/com$n
  ln -sfn "$pty" "$device_link"
}

stop_device() {
  [ -z "$device_link" ] || rm -f "$device_link"
  if [ -n "$devsim" ]; then
    kill -TERM "$devsim" 2>/dev/null || true
    wait "$devsim" 2>/dev/null || true
  fi
  devsim= device_link=
}
