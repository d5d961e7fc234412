#!/usr/bin/env bash
# The Windows packages: built from the cross build, the zip holds the programs with all they need
# (ostra-flash.exe runs from the unpacked zip under Wine), each program carries its version, and
# the installer installs silently under Wine (the installed ostra-flash.exe runs) and uninstalls.
#   test-packages.sh BUILD_DIR PACKAGE_NAME VERSION
set -euo pipefail
: "${WINEPREFIX:?}"
build=$1 name=$2 version=$3
say() { echo "test-packages: $*" >&2; }
fail() { say "$*"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-win-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
win() { local p=$1; echo "Z:${p//\//\\}"; }

rm -f "$build/$name.zip" "$build/$name.exe"
# From what the stage built: cpack installs it and packs, building nothing.
(cd "$build" && cpack) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
[ -f "$build/$name.zip" ] || fail "no $name.zip"
[ -f "$build/$name.exe" ] || fail "no installer $name.exe"

# What the zip must hold, and what it must not.
unzip -q "$build/$name.zip" -d "$work/zip"
root=$work/zip/$name
must=(bin/ostra-bootloader.exe bin/ostra-station.exe bin/ostra-flash.exe
  bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll bin/Qt6SerialPort.dll
  bin/Qt6Sql.dll bin/sqldrivers/qsqlite.dll bin/sqldrivers/qsqlpsql.dll bin/libpq.dll
  bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
  bin/platforms/qwindows.dll bin/styles/qwindowsvistastyle.dll README.md examples/sample.hex)
for f in "${must[@]}"; do
  [ -f "$root/$f" ] || fail "the zip lacks $f"
done
for f in bin/Qt6Test.dll bin/ostra-devsim.exe; do
  [ ! -e "$root/$f" ] || fail "the zip holds $f, which no program of it needs"
done
grep -q '^:00000001FF' "$root/examples/sample.hex" || fail "the sample is no complete HEX file"

# The version resource, as Explorer reads it: UTF-16 strings in the program.
for program in ostra-bootloader ostra-station ostra-flash; do
  strings -el "$root/bin/$program.exe" >"$work/strings"
  grep -qx "$program.exe" "$work/strings" || fail "$program.exe has no version resource naming it"
  grep -qx "$version" "$work/strings" || fail "$program.exe has no version $version in its resource"
done

out=$(timeout -k 10 120 wine "$root/bin/ostra-flash.exe" --version 2>&1) || fail "ostra-flash.exe from the zip did not run: $out"
[ "$(echo "$out" | tr -d '\r')" = "ostra-flash $version" ] || fail "ostra-flash.exe from the zip said: $out"

# The installer, silently, into a folder of this test's.
dest=$work/installed
timeout -k 10 120 wine "$build/$name.exe" /S "/D=$(win "$dest")" || fail "the installer failed"
for f in bin/ostra-bootloader.exe bin/ostra-flash.exe bin/platforms/qwindows.dll bin/sqldrivers/qsqlite.dll \
  bin/sqldrivers/qsqlpsql.dll bin/libpq.dll README.md Uninstall.exe; do
  [ -f "$dest/$f" ] || fail "the installer did not install $f"
done
out=$(timeout -k 10 120 wine "$dest/bin/ostra-flash.exe" --version 2>&1) || fail "the installed ostra-flash.exe did not run: $out"
[ "$(echo "$out" | tr -d '\r')" = "ostra-flash $version" ] || fail "the installed ostra-flash.exe said: $out"
# In place (_?=), so that it ends before this test looks.
timeout -k 10 120 wine "$dest/Uninstall.exe" /S "_?=$(win "$dest")" || fail "the uninstaller failed"
[ ! -e "$dest/bin/ostra-flash.exe" ] || fail "the uninstaller left bin/ostra-flash.exe"
say "passed"
