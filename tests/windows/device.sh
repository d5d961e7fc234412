# The simulated device (the Linux ostra-devsim in OSTRA_DEVSIM) on a Wine COM port, for the
# scripts of this folder to source.
#   start_device N WORK [DEVICE OPTIONS...]   starts it, its image to WORK/image.bin and its output
#                                             to WORK/devsim.out and .err, and links
#                                             $WINEPREFIX/dosdevices/comN to its pseudo-terminal;
#                                             sets devsim (its pid) and device_links; 1 when it
#                                             did not start
#   stop_device                               ends it and removes the link
# With device_count set to K above 1, one process serves K devices: comN to comN+K-1, their images
# to WORK/image-1.bin to image-K.bin.
devsim= device_links=() device_count=${device_count:-1}

start_device() {
  local n=$1 work=$2 out=$2/image.bin ptys i
  shift 2
  [ -x "$OSTRA_DEVSIM" ] || { echo "no simulated device at $OSTRA_DEVSIM (build the Linux tree first)" >&2; return 1; }
  [ "$device_count" = 1 ] || { out=$work/image-%d.bin; set -- --devices "$device_count" "$@"; }
  "$OSTRA_DEVSIM" --out "$out" "$@" >"$work/devsim.out" 2>"$work/devsim.err" </dev/null &
  devsim=$!
  for _ in $(seq 100); do
    [ "$(grep -c '^/dev/' "$work/devsim.out")" -ge "$device_count" ] && break
    kill -0 "$devsim" 2>/dev/null || break
    sleep 0.1
  done
  mapfile -t ptys < <(grep '^/dev/' "$work/devsim.out")
  if [ "${#ptys[@]}" -lt "$device_count" ]; then
    cat "$work/devsim.err" >&2
    echo "the simulated device did not start" >&2
    return 1
  fi
  mkdir -p "$WINEPREFIX/dosdevices"
  for i in $(seq 0 $((device_count - 1))); do
    device_links+=("$WINEPREFIX/dosdevices/com$((n + i))")
    ln -sfn "${ptys[i]}" "${device_links[i]}"
  done
}

stop_device() {
  [ ${#device_links[@]} = 0 ] || rm -f "${device_links[@]}"
  if [ -n "$devsim" ]; then
    kill -TERM "$devsim" 2>/dev/null || true
    wait "$devsim" 2>/dev/null || true
  fi
  devsim= device_links=()
}
