#!/usr/bin/env bash
# Builds if needed and runs the benchmark; prints the markdown table. With --quick, a small run
# that only checks the bench works. Without it, the table also goes to bench/RESULTS.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/build.ninja ]; then
  ./scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target ostra-flash ostra-devsim ostra-bench floorhost >/dev/null
targets=(--bin build/bin --floor build/bench/floorhost)
[ -x build/bin/ostra-bootloader ] || cmake --build build --target ostra-bootloader >/dev/null 2>&1 || true
if [ "${1:-}" = --quick ]; then
  exec build/bench/ostra-bench --quick "${targets[@]}"
fi
table=$(build/bench/ostra-bench "${targets[@]}" "$@")
printf '%s\n' "$table"
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u +%Y-%m-%d)"
  echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "- command: \`./bench/bench.sh\`"
  echo
  printf '%s\n' "$table"
  cat bench/reading.md
} > bench/RESULTS.md
