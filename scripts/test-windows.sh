#!/usr/bin/env bash
# Builds korvane.exe for Windows and tests it: the PE image of the 32-bit
# release (machine, console subsystem, imported DLLs, manifest, version),
# and the 64-bit build end to end under Wine (with hold_files.exe, which
# holds files open as another program would), on a virtual X display, with a
# Wine prefix and a Ukrainian locale of the tests' own that are made on the
# first run and kept in build-wine/wine. Installs what it needs first where
# it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake make g++ libgtest-dev libgmock-dev locales wine64 xvfb xdotool

scripts/build-windows.sh
cmake --build build-win64 -j2 --target hold_files

cmake -S . -B build-wine -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WIN32_EXE="$PWD/build-win32/korvane.exe" \
  -DKORVANE_WIN64_EXE="$PWD/build-win64/korvane.exe"
cmake --build build-wine -j2 --target korvane_pe_tests korvane_wine_tests
ctest --test-dir build-wine -L windows --output-on-failure
