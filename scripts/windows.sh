#!/usr/bin/env bash
# The Windows programs, cross-built on Debian with MinGW-w64 into build-win/, and their tests under
# Wine.
#   scripts/windows.sh [build]   install what is missing, configure and build build-win/ (quiet
#                                when up to date)
#   scripts/windows.sh package   build, then the portable zip and the installer (CPack: ZIP, NSIS)
#                                in build-win/; their paths on stdout
#   scripts/windows.sh test      the Windows stage: build, then build-win's tests under Wine (its
#                                own Wine prefix, a virtual display; the Linux build's simulated
#                                device, built first, plays the device)
# Qt for Windows: the prefix in OSTRA_QT_WIN, else the archive qt-6.4.2-x86_64-w64-mingw32.tar.xz
# from the shared folder beside the clone (../shared/windows/), unpacked into build-win/qt/ (again
# when the archive is not the one unpacked: its checksum is kept in build-win/qt/archive.sha256).
# OSTRA_WIN_BUILD_DIR sets the build folder. Exit status 2 when the build cannot be made, else
# that of the tests.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OSTRA_WIN_BUILD_DIR:-$root/build-win}
host_build=${OSTRA_BUILD_DIR:-$root/build}
qt_name=qt-6.4.2-x86_64-w64-mingw32

say() { echo "windows: $*" >&2; }

# The shared folder sits beside the clone, or beside a folder above it; for a git worktree, the
# same from the main checkout.
find_archive() {
  local common start dir
  common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || common=
  for start in "$root" ${common:+"$(dirname "$common")"}; do
    dir=$start
    while [ "$dir" != / ] && [ -n "$dir" ]; do
      if [ -f "$dir/../shared/windows/$qt_name.tar.xz" ]; then
        echo "$(cd "$dir/../shared/windows" && pwd)/$qt_name.tar.xz"
        return 0
      fi
      dir=$(dirname "$dir")
    done
  done
  return 1
}

qt_prefix() {
  if [ -n "${OSTRA_QT_WIN:-}" ]; then
    [ -f "$OSTRA_QT_WIN/lib/cmake/Qt6/Qt6Config.cmake" ] ||
      { say "OSTRA_QT_WIN=$OSTRA_QT_WIN holds no Qt 6 (lib/cmake/Qt6/Qt6Config.cmake)"; exit 2; }
    echo "$OSTRA_QT_WIN"
    return
  fi
  local prefix=$build/qt/$qt_name archive sum
  archive=$(find_archive) || archive=
  # The archive can change under the same name (it gained Qt SQL): the checksum of the one
  # unpacked is kept beside it, and a different archive is unpacked again. Without the archive,
  # what was unpacked serves.
  if [ -n "$archive" ]; then
    sum=$(sha256sum "$archive" | cut -d' ' -f1)
    if [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ] && [ "$(cat "$build/qt/archive.sha256" 2>/dev/null)" != "$sum" ]; then
      say "$(basename "$archive") is not the one unpacked in $build/qt: unpacking it again"
      # And configuring again: what CMake found of the old one (or did not) is forgotten.
      rm -rf "$build/qt" "$build/CMakeCache.txt"
    fi
  fi
  if [ ! -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    [ -n "$archive" ] ||
      { say "no Qt for Windows: set OSTRA_QT_WIN to its prefix, or put $qt_name.tar.xz in ../shared/windows/ beside this folder"; exit 2; }
    say "unpacking $(basename "$archive") into $build/qt"
    rm -rf "$build/qt" "$build/qt.part"
    mkdir -p "$build/qt.part"
    tar -xJf "$archive" -C "$build/qt.part"
    echo "$sum" >"$build/qt.part/archive.sha256"
    mv "$build/qt.part" "$build/qt"
  fi
  echo "$prefix"
}

build() {
  "$root/scripts/deps.sh" --windows
  local qt log
  qt=$(qt_prefix)
  log=$(mktemp "${TMPDIR:-/tmp}/ostra-windows.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -f '$log'" RETURN
  if [ ! -f "$build/build.ninja" ] || ! grep -q "^CMAKE_PREFIX_PATH:[A-Z]*=$qt\$" "$build/CMakeCache.txt"; then
    say "configuring $build"
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$qt" \
      -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
      -DOSTRA_HOST_BIN_DIR="$host_build/bin" >"$log" 2>&1; then
      cat "$log" >&2
      say "configuring $build failed"
      exit 2
    fi
  fi
  if ninja -C "$build" -n 2>/dev/null | grep -q '^\['; then
    say "building in $build"
  fi
  if ! cmake --build "$build" >"$log" 2>&1; then
    cat "$log" >&2
    say "the build failed"
    exit 2
  fi
}

case "${1:-build}" in
  build)
    build
    ;;
  package)
    build
    log=$(mktemp "${TMPDIR:-/tmp}/ostra-windows.XXXXXX")
    if ! (cd "$build" && cpack) >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      say "making the packages failed"
      exit 2
    fi
    rm -f "$log"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    for f in "$build/ostra-bootloader-$version-win64".{zip,exe}; do
      [ -f "$f" ] || { say "$f was not made"; exit 2; }
      echo "$f"
    done
    ;;
  test)
    # The simulated device and the sample's tools come from the Linux build.
    "$root/scripts/setup.sh" --dir "$host_build" --target ostra-devsim
    build
    cd "$build"
    exec ctest --output-on-failure -j "$(nproc)"
    ;;
  *)
    say "unknown command \"$1\" (build, package or test)"
    exit 2
    ;;
esac
