#!/usr/bin/env bash
# Installs the Debian packages the build, tests, demo, bench and the .deb need; quiet, and a no-op when all are present.
set -eu
pkgs=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-serialport-dev
      clang libclang-rt-14-dev srecord xvfb xauth util-linux procps ser2net
      dpkg-dev desktop-file-utils groff-base)
[ "${1:-}" = --gui ] && pkgs+=(imagemagick)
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
