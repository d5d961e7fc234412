#!/usr/bin/env bash
# Installs the Debian packages the build, tests, demo, bench and the .deb need; quiet, and a no-op when all are present.
# Qt SQL's drivers for the line's store; PostgreSQL for the store's tests, which start a server of
# their own (Debian's postgresql package, run as its postgres user when the tests run as root).
#   deps.sh [--gui] [--windows]    --windows: also what the Windows build and its stage under Wine need
set -eu
pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-serialport-dev
      clang libclang-rt-14-dev srecord xvfb xauth util-linux procps ser2net
      dpkg-dev desktop-file-utils groff-base
      libqt6sql6-sqlite libqt6sql6-psql postgresql)
for option in "$@"; do
  case "$option" in
    --gui) pkgs+=(imagemagick) ;;
    # MinGW-w64 with POSIX threads; Debian's host Qt tools (moc, rcc, uic) for the cross build; Wine
    # (64-bit) and its own fonts (Tahoma, MS Sans Serif) to run the .exe files; a virtual display, keys, the clipboard and screenshots to drive
    # the window; NSIS for the installer, unzip for its test.
    --windows) pkgs+=(g++-mingw-w64-x86-64-posix qt6-base-dev-tools wine wine64 fonts-wine xvfb xauth xdotool xclip
                      imagemagick nsis unzip xz-utils) ;;
    *) echo "deps.sh: unknown option \"$option\"" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
