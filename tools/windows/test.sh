#!/usr/bin/env bash
# Runs the whole suite of the Windows build (tools/windows/build.sh) under Wine, in a
# Wine prefix of its own (build/windows/wine) and without a display: the window tests
# use Qt's offscreen platform, as on Linux.
#
#   bash tools/windows/test.sh [CTEST_ARG...]
#
# First it files one source folder with the Linux and with the Windows organiser_driver
# and checks that both libraries hold the same files in the same places. Its last line
# is CTest's.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
here=$repo/tools/windows
build=$repo/build/windows
[ -f "$build/CTestTestfile.cmake" ] || { echo "!! no Windows build: run tools/windows/build.sh first" >&2; exit 1; }
deps=$(sed -n 's/^TREVALO_WINDOWS_DEPS:[A-Z]*=//p' "$build/CMakeCache.txt")

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== a Wine prefix in $WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
fi
export TZ=UTC
# One Wine server with its services for the whole suite, started with nothing of ours
# on their descriptors, and ended with whatever Wine left running.
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1

# --- The same library from the Linux and the Windows driver ------------------------
echo "== organiser_driver: Linux and Windows on the same source"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test --target organiser_driver >/dev/null
work=$build/driver-check
rm -rf "$work" && mkdir -p "$work/stage" "$work/source/loose"
images=tests/fixtures/images
album="$work/stage/Takeout/Google Fotos/Férias 2023"
mkdir -p "$album"
cp "$images/photo.jpg" "$album/IMG_20230704_101010.jpg"
cp "$images/photo.png" "$album/Screenshot_20230705-090000.png"
cp "$images/photo_lossy.webp" "$album/sem data.webp"
head -c 300 "$images/photo.jpg" >"$album/IMG_20230706_120000.jpg"  # damaged
(cd "$work/stage" && 7z a -tzip -bd "$work/source/takeout-20230801T000000Z-001.zip" Takeout >/dev/null)
cp tests/fixtures/zip/plain.zip "$work/source/"
cp "$images/photo_le.tif" "$work/source/loose/scan 2019-03-02.tif"
cp "$images/photo.jpg" "$work/source/loose/again.jpg"  # the Takeout photo once more
cp "$images/photo_lossless.webp" "$work/source/loose/VID_20200101_000000.webp"
touch -d '2022-05-10 12:00:00 UTC' "$work/source/loose/"*

build/test/tests/organiser_driver "$work/source" "$work/linux" >"$work/linux.jsonl"
"$here/wine-run.sh" "$deps" "$WINEPREFIX" "$build/tests/organiser_driver.exe" \
  "Z:$work/source" "Z:$work/windows" | tr -d '\r' >"$work/windows.jsonl"
# The files with their contents, and the index's places with "/" between names. A
# damaged file's key hashes its source's path, which is a Windows path there.
library() {
  (cd "$1" && find . -type f ! -path './.trv-index/*' -print0 | sort -z | xargs -0 sha1sum)
  sqlite3 "$1/.trv-index/index.sqlite3" \
    "SELECT 'files', replace(rel_path, '\\', '/'), hash FROM files
     UNION ALL SELECT 'damaged', replace(rel_path, '\\', '/'), size FROM damaged ORDER BY 1, 2, 3" |
    sed "s#$work/source##; s#Z:##; s#DAMAGED:[0-9a-f]*#DAMAGED:(the SHA-1 of its source's path)#"
}
if ! diff <(library "$work/linux") <(library "$work/windows") >"$work/difference"; then
  echo "!! the Windows driver filed the source differently from the Linux one:" >&2
  cat "$work/difference" >&2
  exit 1
fi
if ! diff <(grep -v '"progress"' "$work/linux.jsonl") <(grep -v '"progress"' "$work/windows.jsonl"); then
  echo "!! the two drivers report different results" >&2
  exit 1
fi
echo "   same library: $(library "$work/linux" | wc -l) lines of files and index places"

# --- The suite ------------------------------------------------------------------
ctest --test-dir "$build" --output-on-failure -j "${TREVALO_WINDOWS_JOBS:-$(nproc)}" --timeout 600 "$@"
