#!/usr/bin/env bash
# Builds what the benchmark needs (scripts/setup.sh), runs it and prints its markdown table; the
# results (the table with the machine and the reading notes) also go to build/bench/RESULTS.md.
#   bench/bench.sh [--quick] [--save] [--windows | --windows-only] [--only SECTION] [ostra-bench
#                  options, see build/bench/ostra-bench --help]
# --quick: a small run that only checks the bench works (nothing written).
# --save: the results also replace the tracked bench/RESULTS.md.
# --only SECTION: one section of ostra-bench alone (paced, repack, unit-ids or unpaced), printed with
# the machine's load before and after it (nothing written).
# The Windows section (ostra-flash.exe under Wine beside the Linux build, build/bench/ostra-winbench)
# runs where Wine is installed and the Windows build's folder (build-win/, or OSTRA_WIN_BUILD_DIR)
# is configured, after scripts/windows.sh has brought it up to date; elsewhere it is skipped, said
# on stderr. --windows: the Windows build is made if it is not there, and the section must run.
# --windows-only: that section alone, printed (nothing written).
# --line [ostra-linebench options]: the line at scale alone (32 station processes of 8 ports against
# one PostgreSQL, build/bench/ostra-linebench --help), printed with the machine's load (nothing written).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
quick=0
save=0
windows=auto
only=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --save) save=1 ;;
    --windows) windows=yes ;;
    --windows-only) windows=only ;;
    --line)
      shift
      scripts/setup.sh --target ostra-flash --target ostra-devsim --target ostra-linebench
      exec build/bench/ostra-linebench --bin build/bin "$@" ;;
    --only)
      case "${2:-}" in
        paced | repack | unit-ids | unpaced) only=$2; shift ;;
        *) echo "bench: --only wants paced, repack, unit-ids or unpaced" >&2; exit 2 ;;
      esac ;;
    *) args+=("$1") ;;
  esac
  shift
done
win_build=${OSTRA_WIN_BUILD_DIR:-$root/build-win}

load() { uptime | sed 's/^ *//'; }
if [ -n "$only" ]; then
  scripts/setup.sh --target ostra-flash --target ostra-devsim --target ostra-bench --target floorhost
  before=$(load)
  rc=0
  build/bench/ostra-bench --$only $([ $quick = 0 ] || echo --quick) --bin build/bin --floor build/bench/floorhost \
    "${args[@]}" || rc=$?
  printf '\nLoad of the machine: before, `%s`; after, `%s`.\n' "$before" "$(load)"
  exit $rc
fi

scripts/setup.sh --target ostra-flash --target ostra-devsim --target ostra-bench --target floorhost \
  --target ostra-netbench --target ostra-stationbench --target ostra-winbench
if [ $windows = auto ]; then
  if ! command -v wine >/dev/null; then
    echo "bench: the Windows section is skipped: Wine is not installed (scripts/deps.sh --windows)" >&2
    windows=no
  elif [ ! -f "$win_build/build.ninja" ]; then
    echo "bench: the Windows section is skipped: no Windows build in $win_build (bench.sh --windows makes it)" >&2
    windows=no
  fi
fi
[ $windows = no ] || scripts/windows.sh build

# The Windows section, in a Wine prefix of the bench's own (made once); ostra-winbench runs its
# Wine server and ends it.
windows_section() {
  local prefix=$win_build/bench-wine before rc=0
  export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  [ -f "$prefix/.ostra-ready" ] || WINEPREFIX=$prefix bash tests/windows/wine-prefix.sh up >&2
  before=$(load)
  build/bench/ostra-winbench --bin build/bin --exe "$win_build/bin/ostra-flash.exe" --prefix "$prefix" "$@" || rc=$?
  printf '\nLoad of the machine: before, `%s`; after, `%s`.\n' "$before" "$(load)"
  return $rc
}
if [ $windows = only ]; then
  windows_section $([ $quick = 0 ] || echo --quick) "${args[@]}"
  exit
fi
# The window's memory is measured too where the window is built.
if ninja -C build -t query ostra-bootloader >/dev/null 2>&1; then
  scripts/setup.sh --target ostra-bootloader
fi
targets=(--bin build/bin --floor build/bench/floorhost)
if [ $quick = 1 ]; then
  build/bench/ostra-bench --quick "${targets[@]}" "${args[@]}"
  build/bench/ostra-netbench --quick "${targets[@]}" "${args[@]}"
  [ $windows = no ] || windows_section --quick
  exec build/bench/ostra-stationbench --quick "${targets[@]}"
fi

# A section that fails is said, and what the others measured is still written out.
failed=0
table=$(build/bench/ostra-bench "${targets[@]}" "${args[@]}") || failed=1
printf '%s\n' "$table"
# Network ports: the same device through ser2net on 127.0.0.1.
net=$(build/bench/ostra-netbench "${targets[@]}" "${args[@]}") || failed=1
printf '\n%s\n' "$net"
table+=$'\n\n'"$net"
# The station: many ports in one ostra-flash, and a long run against random faults (its own options:
# build/bench/ostra-stationbench --help).
station=$(build/bench/ostra-stationbench "${targets[@]}") || failed=1
printf '\n%s\n' "$station"
table+=$'\n\n'"$station"
if [ $windows != no ]; then
  win=$(windows_section) || failed=1
  printf '\n%s\n' "$win"
  table+=$'\n\n'"$win"
fi
results=build/bench/RESULTS.md
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u +%Y-%m-%d)"
  echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "- command: \`./bench/bench.sh${args[*]:+ ${args[*]}}\`"
  echo
  printf '%s\n' "$table"
  cat bench/reading.md
} > "$results"
if [ $failed = 1 ]; then
  echo "bench: some sections failed (above); written to $results, bench/RESULTS.md left as it was" >&2
  exit 1
fi
if [ $save = 1 ]; then
  cp "$results" bench/RESULTS.md
  echo "bench: saved to bench/RESULTS.md" >&2
else
  echo "bench: written to $results (--save puts it in bench/RESULTS.md)" >&2
fi
