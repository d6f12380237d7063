#!/usr/bin/env bash
# Whole-run benchmark: organiser_driver against the hardware's floor on the same corpus.
#   bench/run_organiser_bench.sh [WORK_DIR] [SCALE]
# WORK_DIR (default bench/out) receives the corpus (kept for later runs) and scratch
# folders; SCALE (default 1) shrinks the main corpus for a quick try. TRV_DRIVER names
# an organiser_driver to use; without it one is built in Release.
#
# Every figure is the median of three timed runs that follow one untimed warm-up, so
# that the page cache holds the sources for every command alike; before each timed run
# the scratch folder is emptied and the dirty pages written out, outside the timing.
# A backup is only done once it is on the disk, so every timed command that writes the
# library or a copy ends with `sync`.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$root/bench/out}")
scale=${2:-1}
runs=3

driver=${TRV_DRIVER:-}
if [ -z "$driver" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVALO_BUILD_TESTS=ON >/dev/null
  cmake --build "$root/build-bench" --target organiser_driver >/dev/null
  driver="$root/build-bench/tests/organiser_driver"
fi

corpus="$work/corpus-$scale"
if [ ! -f "$corpus/.complete" ]; then
  echo "making the corpus in $corpus ..."
  rm -rf "$corpus"
  python3 "$root/bench/make_corpus.py" "$corpus" --scale "$scale"
  touch "$corpus/.complete"
fi
src="$corpus/full"
many_entries=200000
many="$work/many-$many_entries"
if [ ! -f "$many/.complete" ]; then
  echo "making the archive of $many_entries entries in $many ..."
  rm -rf "$many"
  python3 "$root/bench/make_corpus.py" "$many" --many "$many_entries"
  touch "$many/.complete"
fi
scratch="$work/scratch"

calc() { awk "BEGIN { print $1 }"; }
now() { date +%s.%N; }
fresh_scratch() { rm -rf "$scratch"; mkdir -p "$scratch"; sync; }

# Runs "$@" $runs times after one warm-up and prints the median wall time in seconds.
# PREPARE (a command) runs before every run, untimed. A failing command ends the script.
median_time() {
  local prepare=$1; shift
  local times=() t0 t1
  $prepare; "$@" >/dev/null
  for _ in $(seq "$runs"); do
    $prepare
    t0=$(now); "$@" >/dev/null; t1=$(now)
    times+=("$(calc "$t1 - $t0")")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p"
}

# The floor: what any tool must do with these sources at the least.
floor() {
  mkdir -p "$scratch/x"
  for z in "$src"/*.zip; do unzip -qo "$z" -d "$scratch/x/$(basename "$z")"; done
  cp -r "$src/soltas" "$scratch/x/soltas"
  find "$scratch/x" -type f -print0 | xargs -0 sha1sum >/dev/null
  sync
}

# The durable floor: a plain copy of the sources, on the disk.
durable_copy() {
  cp -r "$src" "$scratch/copy"
  sync
}

# A run that fails (a result line missing) ends the benchmark.
organise() {
  "$driver" "$1" "$2" | tail -n 1 | grep -q '"result"' || { echo "organiser_driver failed on $1" >&2; exit 1; }
}
first_run() { organise "$src" "$scratch/dest"; sync; }
small_run() { organise "$corpus/$1" "$scratch/dest-$1"; }
keep_scratch() { sync; }

# Prints the peak resident memory (KiB) and the wall time (s) of one run.
peak_and_time() {
  local measured="$scratch/time.txt"
  /usr/bin/time -f '%M %e' -o "$measured" "$driver" "$1" "$2" | tail -n 1 | grep -q '"result"' ||
    { echo "organiser_driver failed on $1" >&2; exit 1; }
  cat "$measured"
}

t_floor=$(median_time fresh_scratch floor)
t_copy=$(median_time fresh_scratch durable_copy)
t_first=$(median_time fresh_scratch first_run)
fresh_scratch; first_run
t_second=$(median_time keep_scratch first_run)
t_1k=$(median_time fresh_scratch small_run small1k)
t_20k=$(median_time fresh_scratch small_run small20k)
n_1k=$(unzip -Z1 "$corpus"/small1k/*.zip | wc -l)
n_20k=$(unzip -Z1 "$corpus"/small20k/*.zip | wc -l)

fresh_scratch
read -r peak_kib _ <<<"$(peak_and_time "$src" "$scratch/dest")"
fresh_scratch
read -r many_kib t_many <<<"$(peak_and_time "$many" "$scratch/dest-many")"
rm -rf "$scratch"

per_1k=$(calc "$t_1k / $n_1k * 1000000")
per_20k=$(calc "$t_20k / $n_20k * 1000000")
printf 'corpus: %s (%s, %s cores)\n' "$src" "$(du -sh "$src" | cut -f1)" "$(nproc)"
printf '%-40s %10.2f s\n' "floor (unzip + sha1sum + cp -r, sync)" "$t_floor"
printf '%-40s %10.2f s\n' "durable copy (cp -r, sync)" "$t_copy"
printf '%-40s %10.2f s   ratio to floor %.2f, to durable copy %.2f (target <= 1.5)\n' "first run (with sync)" \
  "$t_first" "$(calc "$t_first / $t_floor")" "$(calc "$t_first / $t_copy")"
printf '%-40s %10.2f s   fraction of first %.3f (target < 0.05)\n' "second run (nothing new)" "$t_second" "$(calc "$t_second / $t_first")"
printf '%-40s %10.1f us\n' "per item, $n_1k entries of 20 KiB" "$per_1k"
printf '%-40s %10.1f us   ratio %.2f (target <= 1.3)\n' "per item, $n_20k entries of 20 KiB" "$per_20k" "$(calc "$per_20k / $per_1k")"
printf '%-40s %10.1f MiB (target < 100)\n' "peak resident memory, first run" "$(calc "$peak_kib / 1024")"
printf '%-40s %10.1f MiB (target < 100), %.2f s\n' "peak memory, Takeout of $many_entries" "$(calc "$many_kib / 1024")" "$t_many"
