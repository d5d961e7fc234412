#!/usr/bin/env bash
# The Debian package as an operator gets it: built into a directory of its own from the build tree,
# its control fields and contents checked, unpacked into a throw-away root, and the programs it
# installed run from there with the system's Qt runtime.
#   test-package.sh CPACK BUILD_DIR VERSION "ICON SIZES"
set -uo pipefail
cpack=$1
build=$2
version=$3
read -r -a sizes <<<"$4"

work=$(mktemp -d "${TMPDIR:-/tmp}/ostra-package.XXXXXX")
devsim_pid=
cleanup() {
  [ -z "$devsim_pid" ] || kill "$devsim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
bad() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- build -----------------------------------------------------------------------------------------
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
if [ ${#debs[@]} != 1 ]; then
  echo "FAIL: cpack made ${#debs[@]} .deb files, not one" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "ostra-bootloader_${version}_${arch}.deb" ] || bad "package file named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = ostra-bootloader ] || bad "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || bad "Version: $(dpkg-deb -f "$deb" Version), not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || bad "Architecture: $(dpkg-deb -f "$deb" Architecture)"

# --- contents --------------------------------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
# Everything belongs to root and lies under /usr.
awk '$2 != "root/root" { print "FAIL: owned by " $2 ": " $6 }' "$work/contents" | grep . >&2 && bad "files not owned by root"
awk '$6 !~ /^\.\/usr\// && $6 != "./" { print "FAIL: outside /usr: " $6 }' "$work/contents" | grep . >&2 && bad "files outside /usr"
listed() { awk -v p="./$1" -v m="$2" '$6 == p && $1 == m { found = 1 } END { exit !found }' "$work/contents"; }
programs=(ostra-bootloader ostra-station ostra-flash ostra-devsim)
for p in "${programs[@]}"; do
  listed "usr/bin/$p" -rwxr-xr-x || bad "/usr/bin/$p missing or not executable by all"
done
# Only the programs: no test, bench or build helper.
installed_bins=$(awk '$6 ~ /^\.\/usr\/bin\/./ { sub(/^\.\/usr\/bin\//, "", $6); print $6 }' "$work/contents" | sort | tr '\n' ' ')
expected_bins=$(printf '%s\n' "${programs[@]}" | sort | tr '\n' ' ')
[ "$installed_bins" = "$expected_bins" ] || bad "/usr/bin holds: $installed_bins"
for entry in ostra-bootloader ostra-station; do
  listed "usr/share/applications/$entry.desktop" -rw-r--r-- || bad "desktop entry $entry.desktop missing"
done
for s in "${sizes[@]}"; do
  listed "usr/share/icons/hicolor/${s}x${s}/apps/ostra-bootloader.png" -rw-r--r-- || bad "${s}x${s} icon missing"
done
for p in "${programs[@]}"; do
  listed "usr/share/man/man1/$p.1.gz" -rw-r--r-- || bad "man page $p.1.gz missing"
done
listed usr/share/bash-completion/completions/ostra-flash -rw-r--r-- || bad "bash completion missing"

# --- Depends: the package of every library a program links is named ------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=" $(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | tr '\n' ' ') "
# The store's drivers are plugins, loaded by name: no program links them.
for pkg in libqt6sql6-sqlite libqt6sql6-psql; do
  case "$depends_names" in
    *" $pkg "*) ;;
    *) bad "Depends does not name $pkg, the store's driver ($depends)" ;;
  esac
done
# Where each program's libraries come from on this machine; one dpkg query for all of them.
declare -A lib_path owner
for p in "${programs[@]}"; do
  needed=$(objdump -p "$root/usr/bin/$p" | awk '$1 == "NEEDED" { print $2 }')
  [ -n "$needed" ] || bad "$p: no libraries found to check"
  for lib in $needed; do
    lib_path[$p/$lib]=$(ldd "$root/usr/bin/$p" | awk -v l="$lib" '$1 == l && $2 == "=>" && $3 != "not" { print $3 }')
  done
done
candidates=()
for path in "${lib_path[@]}"; do
  [ -n "$path" ] || continue
  real=$(readlink -f "$path")
  # The same file under /lib and /usr/lib: dpkg knows it by the name its package gave it.
  candidates+=("$path" "${path#/usr}" "/usr$path" "$real" "${real#/usr}")
done
while IFS= read -r line; do
  file=${line#*: }
  pkg=${line%%: *}
  pkg=${pkg%%,*}
  owner[$file]=${pkg%%:*}
done < <(dpkg -S "${candidates[@]}" 2>/dev/null)
for key in "${!lib_path[@]}"; do
  p=${key%%/*}
  lib=${key#*/}
  path=${lib_path[$key]}
  if [ -z "$path" ]; then
    bad "$p: $lib is not found on this system"
    continue
  fi
  real=$(readlink -f "$path")
  pkg=
  for c in "$path" "${path#/usr}" "/usr$path" "$real" "${real#/usr}"; do
    [ -n "${owner[$c]:-}" ] && { pkg=${owner[$c]}; break; }
  done
  if [ -z "$pkg" ]; then
    bad "$p: no package owns $path"
    continue
  fi
  case "$depends_names" in
    *" $pkg "*) ;;
    *) bad "$p links $lib from $pkg, which Depends does not name ($depends)" ;;
  esac
done

# --- the programs, run from the unpacked root ------------------------------------------------------
bin=$root/usr/bin
# The station's window answers these before any window shows; it needs a platform all the same.
export QT_QPA_PLATFORM=offscreen
for p in ostra-station ostra-flash ostra-devsim; do
  out=$("$bin/$p" --version 2>&1) || bad "$p --version failed: $out"
  [ "$out" = "$p $version" ] || bad "$p --version says \"$out\", not \"$p $version\""
  "$bin/$p" --help >"$work/${p#ostra-}.help" 2>&1 || bad "$p --help failed"
done

# The windows start (libraries, platform plugin) and are still running after two seconds.
for p in ostra-bootloader ostra-station; do
  timeout 2 "$bin/$p" >"$work/$p.log" 2>&1
  rc=$?
  if [ $rc != 124 ]; then
    cat "$work/$p.log" >&2
    bad "$p ended with status $rc instead of running"
  fi
done

# An update with the installed programs and sample: the simulated device holds the sample's data after.
sample=$root/usr/share/doc/ostra-bootloader/examples/sample.hex
if [ ! -s "$sample" ]; then
  bad "no sample file in the package"
else
  "$bin/ostra-flash" --check --quiet "$sample" || bad "the sample file is not clean"
  export XDG_CONFIG_HOME=$work/config
  "$bin/ostra-devsim" --alias 1 --once --out "$work/image.bin" >"$work/devsim.out" 2>"$work/devsim.err" </dev/null &
  devsim_pid=$!
  for _ in $(seq 50); do [ -L "$XDG_CONFIG_HOME/ostra-bootloader/ports/com1" ] && break; sleep 0.1; done
  if ! timeout 60 "$bin/ostra-flash" --port COM1 --quiet --reset-timeout 10 "$sample" 2>"$work/flash.err"; then
    cat "$work/flash.err" "$work/devsim.err" >&2
    bad "ostra-flash did not update the simulated device"
  fi
  wait "$devsim_pid" 2>/dev/null
  devsim_pid=
  base=$(sed -n 's/^done .*base=\(0x[0-9A-Fa-f]*\).*/\1/p' "$work/devsim.out")
  if [ -z "$base" ]; then
    bad "the simulated device reports no completed update"
  else
    srec_cat "$sample" -Intel -offset -"$base" -o "$work/expected.bin" -Binary
    cmp -s "$work/expected.bin" "$work/image.bin" || bad "the device's image differs from the sample's data"
  fi
fi

# --- man pages -------------------------------------------------------------------------------------
man1=$root/usr/share/man/man1
render() { zcat "$1" | groff -man -Tascii -P-cbou -rLL=300n -rHY=0 2>"$work/groff.err"; }
for p in "${programs[@]}"; do
  page=$man1/$p.1.gz
  [ -f "$page" ] || continue
  gzip -t "$page" || bad "$p.1.gz is no gzip file"
  upper=$(echo "$p" | tr a-z A-Z)
  zcat "$page" | head -n1 | grep -q "^\.TH $upper 1 .*$version" || bad "$p.1: no .TH line for $upper(1) with version $version"
  zcat "$page" | groff -man -Tutf8 -ww -z 2>"$work/groff.err"
  [ ! -s "$work/groff.err" ] || { cat "$work/groff.err" >&2; bad "$p.1: groff warns"; }
done
# The options the man page lists are the options the program takes, both ways.
for p in ostra-station ostra-flash ostra-devsim; do
  [ -f "$man1/$p.1.gz" ] || continue
  sed -n 's/^  \(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' "$work/${p#ostra-}.help" | sort -u >"$work/$p.from-help"
  render "$man1/$p.1.gz" | awk '/^OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' |
    sed -n 's/^       \(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' | sort -u >"$work/$p.from-man"
  [ -s "$work/$p.from-help" ] || bad "$p --help lists no options"
  if ! diff "$work/$p.from-help" "$work/$p.from-man" >"$work/$p.diff"; then
    sed 's/^</  only in --help:/; s/^>/  only in the man page:/' "$work/$p.diff" | grep only >&2
    bad "$p.1 and $p --help list different options"
  fi
done

# --- the menu entries ------------------------------------------------------------------------------
for desktop in "$root"/usr/share/applications/*.desktop; do
  if command -v desktop-file-validate >/dev/null; then
    msgs=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$msgs" ] || bad "desktop-file-validate: $msgs"
  fi
  exec_prog=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ -n "$exec_prog" ] && [ -x "$bin/$exec_prog" ] || bad "Exec=$exec_prog is no installed program"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  for s in "${sizes[@]}"; do
    png=$root/usr/share/icons/hicolor/${s}x${s}/apps/$icon.png
    if [ ! -f "$png" ]; then
      bad "Icon=$icon has no ${s}x${s} picture"
      continue
    fi
    # The signature, then width and height from the IHDR chunk.
    head=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
    [ "${head:0:16}" = 89504e470d0a1a0a ] || bad "$png is no PNG file"
    w=$((16#${head:32:8}))
    h=$((16#${head:40:8}))
    [ "$w" = "$s" ] && [ "$h" = "$s" ] || bad "$png is ${w}x${h}, not ${s}x${s}"
  done
done

if [ $failures -gt 0 ]; then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes): contents, Depends, programs, update, man pages and menu entries checked"
