#!/usr/bin/env bash
# Builds the test suite again with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs all of it, then builds it with ThreadSanitizer and runs the threaded tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVALO_SANITIZE=address,undefined >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 \
LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVALO_SANITIZE=thread >/dev/null
cmake --build build/tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tools/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 900 -R 'Thread|Concurren|Worker'
