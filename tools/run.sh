#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVALO_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target trevalo
exec build/release/src/app/trevalo "$@"
