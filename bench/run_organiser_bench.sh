#!/usr/bin/env bash
# Whole-run benchmark: organiser_driver against the hardware's floor on the same corpus.
#   bench/run_organiser_bench.sh [WORK_DIR] [SCALE]
# WORK_DIR (default bench/out) receives the corpus and scratch folders; SCALE (default 1)
# shrinks the corpus for a quick try. Every figure is the median of three runs, each
# after a warm-up, so that the page cache is in the same (hot) state for every command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$root/bench/out}")
scale=${2:-1}
runs=3

cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/bench" --target organiser_driver >/dev/null
driver="$root/build/bench/tests/organiser_driver"

corpus="$work/corpus-$scale"
if [ ! -f "$corpus/.complete" ]; then
  echo "making the corpus in $corpus ..."
  rm -rf "$corpus"
  python3 "$root/bench/make_corpus.py" "$corpus" --scale "$scale"
  touch "$corpus/.complete"
fi
src="$corpus/full"
scratch="$work/scratch"

calc() { awk "BEGIN { print $1 }"; }

# Runs "$@" $runs times after one warm-up and prints the median wall time in seconds.
# PREPARE (a shell snippet) runs before every timed run and is not timed.
median_time() {
  local prepare=$1; shift
  local times=()
  eval "$prepare"; "$@" >/dev/null 2>&1
  for _ in $(seq "$runs"); do
    eval "$prepare"
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    times+=("$(calc "$t1 - $t0")")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p"
}

floor() {
  mkdir -p "$scratch/x"
  for z in "$src"/*.zip; do unzip -qo "$z" -d "$scratch/x/$(basename "$z")"; done
  cp -r "$src/soltas" "$scratch/x/soltas"
  find "$scratch/x" -type f -print0 | xargs -0 -P 1 sha1sum >/dev/null
}

organise() { "$driver" "$src" "$scratch/dest"; }
organise_small() { "$driver" "$corpus/$1" "$scratch/dest-$1"; }

t_floor=$(median_time 'rm -rf "$scratch"' floor)
t_first=$(median_time 'rm -rf "$scratch"' organise)
rm -rf "$scratch"; organise >/dev/null
t_second=$(median_time ':' organise)
t_1k=$(median_time 'rm -rf "$scratch"' organise_small small1k)
t_20k=$(median_time 'rm -rf "$scratch"' organise_small small20k)
n_1k=$(unzip -Z1 "$corpus"/small1k/*.zip | wc -l)
n_20k=$(unzip -Z1 "$corpus"/small20k/*.zip | wc -l)

rm -rf "$scratch"
peak_kib=$(/usr/bin/time -v "$driver" "$src" "$scratch/dest" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}')
rm -rf "$scratch"

per_1k=$(calc "$t_1k / $n_1k * 1000000")
per_20k=$(calc "$t_20k / $n_20k * 1000000")
printf 'corpus: %s (%s)\n' "$corpus" "$(du -sh "$src" | cut -f1)"
printf '%-44s %10.2f s\n' "floor (unzip + sha1sum + cp -r)" "$t_floor"
printf '%-44s %10.2f s   ratio to floor %.2f (target <= 1.5)\n' "first run" "$t_first" "$(calc "$t_first / $t_floor")"
printf '%-44s %10.2f s   fraction of first %.3f (target < 0.05)\n' "second run (nothing new)" "$t_second" "$(calc "$t_second / $t_first")"
printf '%-44s %10.1f us\n' "per item, $n_1k entries" "$per_1k"
printf '%-44s %10.1f us   ratio %.2f (target <= 1.3)\n' "per item, $n_20k entries" "$per_20k" "$(calc "$per_20k / $per_1k")"
printf '%-44s %10.1f MiB (target < 100)\n' "peak resident memory, first run" "$(calc "$peak_kib / 1024")"
