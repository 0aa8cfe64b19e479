#!/usr/bin/env bash
# Builds korvane and runs every test: once as a normal build, once built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2
# A short crash soak: the move killed at random moments, nothing lost.
scripts/crash-soak.sh --kills 5 --files 300 --binary build/korvane
# A short link race (the update's folders and files swapped with links to an
# outside folder while korvane moves it: nothing outside touched) and short
# power cuts on ext4 and XFS loop images (nothing lost, nothing half-written).
scripts/link-race.sh --rounds 6 --files 300 --binary build/korvane
scripts/power-cut.sh --cuts 6 --files 300 --binary build/korvane

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON
cmake --build build-asan -j2
ctest --test-dir build-asan --output-on-failure -j2

# Fuzz targets over their committed corpora, briefly; then the end-to-end
# runs with every start of the program under valgrind.
scripts/fuzz-smoke.sh
scripts/valgrind-e2e.sh

# The Windows build: the release step (signed, reproducible), the PE image
# of the 32-bit release, and the 64-bit build end to end under Wine.
scripts/test-windows.sh

# The workflow for hosted Windows runners (.github/workflows/windows.yml),
# which cannot run here, checked offline by actionlint and the workflow
# schema.
scripts/lint-workflows.sh
