#!/bin/bash
# Runs one program of the build machine for a Windows test under Wine, which starts Linux
# programs but hands back neither their output nor their exit code. The test writes the
# request into DIR; this writes DIR/output (stdout and stderr), then DIR/exit (the exit
# code) once the program has ended, and kills it when DIR/kill appears.
#
#   host_process.sh DIR        DIR/argv: the program and its arguments, one per NUL-ended
#                              field; DIR/cwd, DIR/input and DIR/env (NAME=VALUE lines) optional
#
# Arguments and the working folder in Windows form (a drive letter) become Linux paths
# through the Wine prefix's drive links.
dir=$1

to_unix() {
  case $1 in
    [A-Za-z]:[\\/]*)
      local drive=${1:0:1} rest=${1:2}
      printf '%s' "$WINEPREFIX/dosdevices/${drive,,}:${rest//\\//}" ;;
    *) printf '%s' "$1" ;;
  esac
}

dir=$(to_unix "$dir")
argv=()
while IFS= read -r -d '' arg; do
  argv+=("$(to_unix "$arg")")
done <"$dir/argv"
[ -s "$dir/cwd" ] && cd "$(to_unix "$(cat "$dir/cwd")")"
if [ -f "$dir/env" ]; then
  while IFS= read -r assignment; do [ -n "$assignment" ] && export "$assignment"; done <"$dir/env"
fi
[ -f "$dir/input" ] || : >"$dir/input"
"${argv[@]}" <"$dir/input" >"$dir/output" 2>&1 &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
  [ -e "$dir/kill" ] && kill -9 "$pid" 2>/dev/null
  sleep 0.02
done
wait "$pid"
echo $? >"$dir/exit.part" && mv "$dir/exit.part" "$dir/exit"
