#!/usr/bin/env bash
# Builds korvane.exe for Windows and tests it: the PE image of the 32-bit
# release (machine, console subsystem, imported DLLs, manifest, version),
# and the 64-bit build end to end under Wine, on a virtual X display, with a
# Wine prefix and a Ukrainian locale of the tests' own that are made on the
# first run and kept in build-wine/wine. Installs what it needs first where
# it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev libgmock-dev locales wine64 xvfb xdotool)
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

scripts/build-windows.sh

cmake -S . -B build-wine -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WIN32_EXE="$PWD/build-win32/korvane.exe" \
  -DKORVANE_WIN64_EXE="$PWD/build-win64/korvane.exe"
cmake --build build-wine -j2 --target korvane_pe_tests korvane_wine_tests
ctest --test-dir build-wine -L windows --output-on-failure
