#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ with clang++ and libFuzzer,
# installing clang and its runtime libraries where they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake make clang libclang-rt-14-dev

mkdir -p build-fuzz
if ! { cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build build-fuzz -j2; } >build-fuzz/build.log 2>&1; then
  cat build-fuzz/build.log >&2
  echo "fuzz build failed" >&2
  exit 1
fi
