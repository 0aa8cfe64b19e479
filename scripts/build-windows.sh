#!/usr/bin/env bash
# Builds korvane.exe for Windows with the MinGW-w64 cross compilers, in
# release form: build-win32/korvane.exe (32-bit, the release) and
# build-win64/korvane.exe (64-bit, which the Wine tests run). Installs the
# compilers first where they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake make g++-mingw-w64-i686 g++-mingw-w64-x86-64

for target in i686:build-win32 x86_64:build-win64; do
  arch=${target%%:*}
  folder=${target#*:}
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake"
  cmake --build "$folder" -j2
done
echo "Built build-win32/korvane.exe and build-win64/korvane.exe"
