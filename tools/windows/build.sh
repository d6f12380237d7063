#!/usr/bin/env bash
# Cross-builds Trevalo for 64-bit Windows with Debian's mingw-w64.
#
#   bash tools/windows/build.sh
#
# 1. Installs the Debian packages it needs (the cross compiler, Wine, the host Qt tools).
# 2. Builds Qt and the libraries we link for Windows from Debian's source packages into a
#    cache folder outside the clone (TREVALO_WINDOWS_CACHE, default ~/.cache/trevalo-windows),
#    named after their versions and this script; a later run reuses it.
# 3. Builds the program and every test program into build/windows and gathers the program
#    folder a Windows user copies and runs: build/windows/Trevalo.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
here=$repo/tools/windows
triple=x86_64-w64-mingw32
jobs=${TREVALO_WINDOWS_JOBS:-$(nproc)}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# --- Debian packages ---------------------------------------------------------------
bash tools/install-deps.sh
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  libz-mingw-w64-dev wine64 dpkg-dev tcl perl
  qt6-base-dev qt6-base-dev-tools
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Source packages need deb-src entries: one beside each of the machine's own deb entries.
src_list=/etc/apt/sources.list.d/trevalo-src.sources
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "Adding $src_list"
  entries=$(
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed -n '/^Types:.*\bdeb\b/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/; /^#/d'
      echo
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}//p' "$f" | while read -r uri suite components; do
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$components"
      done
    done
  )
  [ -n "$(echo "$entries" | tr -d '[:space:]')" ] || { echo "!! no deb entry to add deb-src beside" >&2; exit 1; }
  echo "$entries" | cat -s | $SUDO tee "$src_list" >/dev/null
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- Windows dependencies, cached ---------------------------------------------------
deps=$(bash "$here/deps.sh")
export TREVALO_WINDOWS_DEPS=$deps
toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" -DTREVALO_WINDOWS_DEPS="$deps"
  -DCMAKE_PREFIX_PATH="$deps")

# --- The program and its tests ---------------------------------------------------
build=$repo/build/windows
runtime=(/usr/lib/gcc/$triple/12-posix /usr/$triple/lib)
cmake -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTREVALO_BUILD_BENCH=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$here/wine-run.sh;$deps;$build/wine" >/dev/null
cmake --build "$build" -j"$jobs"

# The folder a Windows user copies: the program, its pictures and CA bundle, and every DLL it loads.
dist=$build/Trevalo
rm -rf "$dist" && mkdir -p "$dist/platforms"
cp "$build/src/app/trevalo.exe" "$build/src/app/cacert.pem" "$dist/"
cp -r "$build/src/app/assets" "$dist/"
cp "$deps/plugins/platforms/qwindows.dll" "$dist/platforms/"
queue=("$dist/trevalo.exe" "$dist/platforms/qwindows.dll")
# The native look of the widgets, where Qt built it.
if compgen -G "$deps/plugins/styles/*.dll" >/dev/null; then
  mkdir -p "$dist/styles" && cp "$deps"/plugins/styles/*.dll "$dist/styles/"
  queue+=("$dist"/styles/*.dll)
fi
# Follow the DLL imports from the program and the plugins, taking those we ship.
search=("$deps/bin" "${runtime[@]}")
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}; queue=("${queue[@]:1}")
  for dll in $($triple-objdump -p "$file" | awk '/DLL Name:/ {print $3}'); do
    [ -e "$dist/$dll" ] && continue
    for d in "${search[@]}"; do
      if [ -f "$d/$dll" ]; then cp "$d/$dll" "$dist/"; queue+=("$dist/$dll"); break; fi
    done
  done
done
echo "Windows program folder: $dist"
