#!/usr/bin/env bash
# Runs the release itself, the signed 32-bit korvane.exe, under the 32-bit
# Wine, which this machine runs under QEMU's user-mode emulation
# (scripts/setup-wine32.sh): the typical road, with korvane.log and the echo
# byte for byte, and the registry view a 32-bit program reads; then the
# release's korvane-selftest.exe beside it (scripts/selftest-wine.sh). A run
# takes minutes under emulation, so this is not part of scripts/test.sh.
#
# Builds the release as scripts/test-windows.sh does (signed with a
# throw-away certificate, scripts/test-release.sh) and shares its Wine
# prefix in /var/cache/korvane/wine (or $KORVANE_WINE_STATE); a prefix
# without its 32-bit system folder is made anew, which takes several
# minutes more. Installs what it needs first where it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake make g++ libgtest-dev libgmock-dev locales \
  wine64 xvfb xdotool git openssl osslsigncode
scripts/setup-wine32.sh

scripts/build-windows.sh
scripts/test-release.sh build-signed

state=${KORVANE_WINE_STATE:-/var/cache/korvane/wine}
cmake -S . -B build-wine32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WIN32_EXE="$PWD/build-signed/korvane.exe" \
  -DKORVANE_WIN32_SELFTEST="$PWD/build-signed/korvane-selftest.exe" \
  -DKORVANE_EXES_SIGNED=ON -DKORVANE_WINE32_TESTS=ON \
  -DKORVANE_WINE_STATE="$state"
cmake --build build-wine32 -j2 --target korvane_pe_tests korvane_wine32_tests
ctest --test-dir build-wine32 -L windows --output-on-failure
