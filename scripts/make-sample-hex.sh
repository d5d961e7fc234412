#!/usr/bin/env bash
# Writes a sample firmware file of ours: deterministic data in 16-byte records with CR LF, an
# extended linear address record wherever the data enters a new 64 KiB segment, and the
# end-of-file record.
#   make-sample-hex.sh OUT.hex [BYTES [BASE]]     defaults: 65536 bytes at 0x08004000
set -eu
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 OUT.hex [BYTES [BASE]]" >&2
  exit 2
fi
out=$1
size=$((${2:-65536}))
base=$((${3:-0x08004000}))
if [ "$size" -lt 0 ] || [ "$base" -lt 0 ] || [ $((base + size)) -gt $((0x100000000)) ]; then
  echo "$0: BYTES and BASE must be non-negative and end within 4 GiB" >&2
  exit 2
fi

# Plain integer arithmetic below 2^53, so every awk gives the same bytes.
awk -v size="$size" -v base="$base" '
function hex2(v) { return sprintf("%02X", v) }
function record(type, offset, n, data,   sum, i, line) {
  sum = n + int(offset / 256) + offset % 256 + type
  line = ":" hex2(n) sprintf("%04X", offset) hex2(type)
  for (i = 0; i < n; i++) { line = line hex2(data[i]); sum += data[i] }
  printf "%s%s\r\n", line, hex2((256 - sum % 256) % 256)
}
BEGIN {
  seed = 12345
  segment = -1
  for (done = 0; done < size; done += n) {
    address = base + done
    if (int(address / 65536) != segment) {
      segment = int(address / 65536)
      ela[0] = int(segment / 256); ela[1] = segment % 256
      record(4, 0, 2, ela)
    }
    n = size - done
    if (n > 16) n = 16
    # No record runs across a segment boundary.
    if (address % 65536 + n > 65536) n = 65536 - address % 65536
    for (i = 0; i < n; i++) { seed = (seed * 75 + 74) % 65537; data[i] = seed % 256 }
    record(0, address % 65536, n, data)
  }
  record(1, 0, 0, data)
}' >"$out"
