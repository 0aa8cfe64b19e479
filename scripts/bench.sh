#!/usr/bin/env bash
# Builds a release korvane and times its move against cp -a + rm -r and
# rsync. Arguments go to bench/bench.py (e.g. --runs 3, --quick).
#
#   scripts/bench.sh --moves [ARGS]
#
# instead times moves on one file system and across two (ext4 and XFS images
# on loop devices; root) against the durable copy and the rename mover:
# bench/moves.py, which takes the further arguments (--runs N, --quick,
# --cases tree:src:dst,..., --states, --binary, --out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install-missing.sh strace rsync gnuplot-nox time python3
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j2 --target korvane >/dev/null
if [ "${1:-}" = --moves ]; then
  shift
  scripts/install-missing.sh xfsprogs e2fsprogs gcc
  exec python3 bench/moves.py "$@"
fi
python3 bench/bench.py "$@"
