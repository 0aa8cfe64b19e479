#!/usr/bin/env bash
# Builds a release korvane and times its move against cp -a + rm -r and
# rsync. Arguments go to bench/bench.py (e.g. --runs 3, --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
missing=()
for p in strace rsync gnuplot-nox time python3; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j2 --target korvane >/dev/null
python3 bench/bench.py "$@"
