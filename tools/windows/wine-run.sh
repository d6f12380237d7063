#!/usr/bin/env bash
# Runs a Windows program of the build under Wine; CTest's emulator for the Windows suite.
#
#   wine-run.sh DEPS_DIR WINE_PREFIX PROGRAM.exe [ARG...]
#
# The program finds the Qt and library DLLs in DEPS_DIR/bin and MinGW's runtime DLLs
# where Debian installs them.
set -euo pipefail
deps=$1 prefix=$2
shift 2
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPATH="$(winpath "$deps/bin");$(winpath /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(winpath /usr/x86_64-w64-mingw32/lib)"
# Wine hands the program no QT_* variable of ours; WINEQT_X reaches it as QT_X.
while IFS= read -r name; do
  export "WINE$name=${!name}"
done < <(compgen -e | grep '^QT_' || true)
# Wine hands the program's standard output and error on to helpers of its own (a
# console host outlives a program killed at its start), which would keep CTest waiting
# for the end of the output long after the program ended. The program writes into
# files instead, which are followed here until it ends.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
exec 3<&0
/usr/lib/wine/wine64 "$@" <&3 >"$out" 2>"$err" &
program=$!
tail -s 0.1 -f --pid="$program" "$out" &
tail -s 0.1 -f --pid="$program" "$err" >&2 &
status=0
wait "$program" || status=$?
wait
exit "$status"
