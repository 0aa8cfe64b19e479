#!/usr/bin/env bash
# Builds korvane and moves a ready-made example update into an installed
# package: prints both trees before and after, and the log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target korvane >/dev/null

run=$PWD/example/run
rm -rf "$run"
mkdir -p "$run"
cp -R example/update "$run/update"
cp -R example/installed "$run/installed"
cp build/korvane "$run/update/korvane"
# The installed files are older than the update.
find "$run/installed" -type f -exec touch -d '2024-03-01 10:00:00' {} +
find "$run/update" -type f ! -name korvane -exec touch -d '2026-12-01 09:30:00' {} +
sed "s|@WORKING@|$run/installed|" example/registry.reg.in >"$run/registry.reg"

show() {
  echo "== $1"
  (cd "$1" && find . -mindepth 1 -printf '%TY-%Tm-%Td %TH:%TM  %y  %p\n' | sort -k4)
}

echo "### Before"
show "$run/update"
show "$run/installed"
echo
echo "### korvane update  (registry: $run/registry.reg)"
status=0
(cd "$run/update" && KORVANE_REGISTRY="$run/registry.reg" ./korvane update) || status=$?
echo "exit status: $status"
echo
echo "### After"
show "$run/update"
show "$run/installed"
echo
echo "### $run/update/korvane.log"
cat "$run/update/korvane.log"
