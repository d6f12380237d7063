#!/usr/bin/env bash
# All the benchmarks in one command: installs what is missing, builds in Release and
# runs the content, discovery and whole-run benchmarks.
#   bash bench/run.sh [WORK_DIR] [SCALE]
# WORK_DIR (default bench/out) holds the generated data, kept for later runs (about
# 12 GiB at scale 1); SCALE (default 1) shrinks the whole-run corpus for a quick try.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$root/bench/out}")
scale=${2:-1}
build="$root/build-bench"

bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVALO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target bench_content bench_discovery organiser_driver >/dev/null

mkdir -p "$work/content" "$work/discovery"
echo "== content: hashing and extraction"
TRV_BENCH_DIR="$work/content" "$build/bench/bench_content"
echo "== discovery: loose-file scan and the skip of a known archive"
TRV_BENCH_DIR="$work/discovery" "$build/bench/bench_discovery"
echo "== whole run against the floor"
TRV_DRIVER="$build/tests/organiser_driver" bash "$root/bench/run_organiser_bench.sh" "$work" "$scale"
