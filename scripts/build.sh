#!/usr/bin/env bash
# Configures (once) and builds KivoV2, its tools, tests and benchmarks in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KIVO_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" --parallel "$(nproc)"
