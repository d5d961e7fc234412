#!/usr/bin/env bash
# Gets a build ready: installs the Debian packages that are missing (scripts/deps.sh), configures
# the build folder if it is not yet, and builds. Quiet when all is up to date; the build's output
# is shown only when it fails.
#   scripts/setup.sh [--dir DIR] [--target T]... [-- CMAKE_OPTIONS...]
# DIR defaults to build/ of this folder. CMAKE_OPTIONS (for example -DOSTRA_SANITIZE=ON) configure
# DIR again even when it is configured. Exit status 2 when configuring or building fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
targets=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) build=$2; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    --) shift; options=("$@"); break ;;
    *) echo "setup.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
done

say() { echo "setup: $*" >&2; }

"$root/scripts/deps.sh"

log=$(mktemp "${TMPDIR:-/tmp}/ostra-setup.XXXXXX")
trap 'rm -f "$log"' EXIT

if [ ! -f "$build/build.ninja" ] || [ ${#options[@]} -gt 0 ]; then
  [ -f "$build/build.ninja" ] || say "configuring $build"
  if ! cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    say "configuring $build failed"
    exit 2
  fi
fi
# Said only when there is something to build; a build that is up to date stays silent.
if ninja -C "$build" -n "${targets[@]}" 2>/dev/null | grep -q '^\['; then
  say "building in $build (takes a few minutes the first time)"
fi
build_args=(--build "$build")
[ ${#targets[@]} -eq 0 ] || build_args+=(--target "${targets[@]}")
if ! cmake "${build_args[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  say "the build failed"
  exit 2
fi
