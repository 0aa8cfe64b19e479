#!/usr/bin/env bash
# Builds a release korvane and times its move against cp -a + rm -r and
# rsync. Arguments go to bench/bench.py (e.g. --runs 3, --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install-missing.sh strace rsync gnuplot-nox time python3
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j2 --target korvane >/dev/null
python3 bench/bench.py "$@"
