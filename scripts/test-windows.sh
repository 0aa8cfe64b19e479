#!/usr/bin/env bash
# Builds korvane.exe for Windows and tests it:
# - the release step (scripts/test-release.sh): a release signed with a
#   throw-away certificate, its signature checked, and two unsigned builds
#   compared with each other and with it byte for byte;
# - the PE image of the signed 32-bit release (machine, console subsystem,
#   imported DLLs, manifest, version, no build date, the signature, the
#   hardening flags and stack canaries);
# - the x86_64 build, signed the same way, end to end under the 64-bit Wine
#   (with hold_files.exe, which holds files open for the tests, a launcher
#   that starts korvane.exe where nobody sees a window, and a DLL planted
#   under system DLLs' names with a program that loads DLLs by name),
#   on a virtual X display, with a Wine prefix and a Ukrainian locale of the
#   tests' own that are made on the first run and kept in
#   /var/cache/korvane/wine (or $KORVANE_WINE_STATE);
# - the platform's own calls under the 64-bit Wine (win32_platform_tests.exe),
#   with a seam that plays the system calls Wine lacks;
# - korvane_kill_seam.exe, korvane.exe with a hook that ends a run between
#   the two renames of an old file set aside, for the Wine kill soak;
# - korvane-selftest.exe, x86_64, under the same Wine beside the x86_64
#   korvane.exe (scripts/selftest-wine.sh), and the PE image of the
#   self-test of the release.
# The release itself runs under the emulated 32-bit Wine in
# scripts/test-wine32.sh, which takes too long for every test run. Installs
# what it needs first where it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake make g++ libgtest-dev libgmock-dev locales \
  wine64 xvfb xdotool git openssl osslsigncode

scripts/build-windows.sh
cmake --build build-win64 -j2 --target hold_files planted_dll load_by_name \
  korvane_kill_seam \
  listing_classes win32_platform_tests
scripts/test-release.sh build-signed

state=${KORVANE_WINE_STATE:-/var/cache/korvane/wine}
cmake -S . -B build-wine -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WIN32_EXE="$PWD/build-signed/korvane.exe" \
  -DKORVANE_WIN64_EXE="$PWD/build-signed/korvane64.exe" \
  -DKORVANE_WIN32_SELFTEST="$PWD/build-signed/korvane-selftest.exe" \
  -DKORVANE_WIN64_SELFTEST="$PWD/build-signed/korvane-selftest64.exe" \
  -DKORVANE_EXES_SIGNED=ON -DKORVANE_WINE32_TESTS=OFF \
  -DKORVANE_WINE_STATE="$state" -DKORVANE_WIN64_TOOLS="$PWD/build-win64"
cmake --build build-wine -j2 --target korvane_pe_tests korvane_wine_tests
# A test program that fails is run once more: Wine 8 under Xvfb now and then
# starts a program that ends with status 1 and no output, or shows a window
# too late to be seen (WineRunTest.ListingFallsBackAndSaysWhyItBrokeOff,
# WineRunTest.SharedRunCases, WineRunTest.LookupOutcomesOfTheRegistry were
# seen so, each passing when run again). A failure seen twice fails the run.
ctest --test-dir build-wine -L windows --output-on-failure --repeat until-pass:2
