#!/usr/bin/env bash
# Builds the test suite again with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs all of it, then builds it with ThreadSanitizer and runs the threaded tests, then
# runs each fuzzer for a short while (FUZZ_SECONDS each, 25 unless set; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-25}

# Optimised builds: the sanitizers find the same faults and the suite runs several times
# faster than unoptimised. Warnings are the plain build's business: GCC's flow warnings
# are unreliable under the sanitizers' instrumentation, so CI's -Werror is left out here.
configure() {
  env -u CI cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVALO_SANITIZE="$2" >/dev/null
}

configure build/asan address,undefined
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900

configure build/tsan thread
cmake --build build/tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tools/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 900 -R 'Thread|Concurren|Worker'

if [ "$fuzz_seconds" -gt 0 ]; then
  bash tools/fuzz.sh "$fuzz_seconds"
fi
