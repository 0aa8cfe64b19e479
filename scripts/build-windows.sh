#!/usr/bin/env bash
# Builds korvane.exe for Windows with the MinGW-w64 cross compilers, in
# release form: build-win32/korvane.exe (32-bit, the release) and
# build-win64/korvane.exe (64-bit, which the Wine tests run). Installs the
# compilers first where they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++-mingw-w64-i686 g++-mingw-w64-x86-64)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for target in i686:build-win32 x86_64:build-win64; do
  arch=${target%%:*}
  folder=${target#*:}
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake"
  cmake --build "$folder" -j2
done
echo "Built build-win32/korvane.exe and build-win64/korvane.exe"
