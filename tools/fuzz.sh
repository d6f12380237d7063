#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (address and undefined-behaviour sanitizers)
# and runs each one for a while from its seed corpus of committed fixtures.
#
#   bash tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 600 (ten minutes); CI passes a few seconds. The corpus
# that a run grows is kept in build/fuzz-corpus/TARGET and reused by the next run; an
# input that breaks a reader is written to build/fuzz-crashes/TARGET and makes the script
# fail. Commit such an input under tests/fixtures/fuzz/TARGET with a named test in
# fuzz/test_fuzz_regressions.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(zip_archive image_structure settings_document policy_response)
fi

declare -A seeds=(
  [zip_archive]="tests/fixtures/zip tests/fixtures/fuzz/zip_archive"
  [image_structure]="tests/fixtures/images tests/fixtures/fuzz/image_structure"
  [settings_document]="tests/fixtures/fuzz/seeds/settings_document tests/fixtures/fuzz/settings_document"
  [policy_response]="tests/fixtures/fuzz/seeds/policy_response tests/fixtures/fuzz/policy_response"
)

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTREVALO_FUZZ=ON -DTREVALO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}")

jobs=$(nproc)
failed=0
# Leaks are not looked for: the readers under test keep Qt's and libzip's caches.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limits=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024)

# Every input that once broke a reader first, under the same limits as the fuzzing.
for target in "${targets[@]}"; do
  findings=(tests/fixtures/fuzz/$target/*)
  if [ -e "${findings[0]}" ] && ! "$build/fuzz/fuzz_$target" "${limits[@]}" "${findings[@]}" >"build/fuzz-$target-replay.log" 2>&1; then
    echo "!! $target: a committed finding breaks it again: see build/fuzz-$target-replay.log"
    tail -30 "build/fuzz-$target-replay.log"
    failed=1
  fi
done

for target in "${targets[@]}"; do
  corpus=build/fuzz-corpus/$target
  crashes=build/fuzz-crashes/$target
  mkdir -p "$corpus" "$crashes"
  dirs=()
  for d in ${seeds[$target]}; do
    [ -d "$d" ] && dirs+=("$d")
  done
  log=build/fuzz-crashes/$target.log
  echo "== $target: ${seconds}s"
  if "$build/fuzz/fuzz_$target" "$corpus" "${dirs[@]}" "${limits[@]}" \
      -max_total_time="$seconds" -max_len=1048576 -ignore_ooms=0 \
      -fork="$(( jobs > 4 ? 4 : jobs ))" -ignore_crashes=0 \
      -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|cov: .*corp:' "$log" | tail -2 || true
  else
    echo "!! $target broke: see $log and $crashes/"
    tail -40 "$log"
    failed=1
  fi
done
exit $failed
