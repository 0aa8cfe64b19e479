#!/usr/bin/env bash
# What a run keeps per file: moves N new files of 4 KiB (100 per folder) with
# korvane (a RelWithDebInfo build), once under /usr/bin/time for the peak
# resident memory and once under heaptrack, and splits the heap's peak by
# the structure that holds it: the run log's text, the names placed (by
# folder and spelling) and the files placed (device and inode). The tree lies
# in a tmpfs folder (/dev/shm): the figures do not depend on the file system,
# and no disk is written. Prints a Markdown table.
#
#   bench/memory.sh [--files N,N,...] [--binary KORVANE] [--folder DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
counts=1000,10000,100000
binary=
folder=/dev/shm
while [ $# -gt 0 ]; do
  case $1 in
    --files) counts=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
scripts/install-missing.sh time heaptrack python3
if [ -z "$binary" ]; then
  cmake -S . -B build-bench-rwdi -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-bench-rwdi -j2 --target korvane >/dev/null
  binary=$PWD/build-bench-rwdi/korvane
fi
work=$(mktemp -d "$folder/korvane-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap "exit 130" INT TERM

# A fresh update of |1| files and an empty working folder.
prepare() {
  rm -rf "$work/upd" "$work/pkg"
  cp -a "$work/template" "$work/upd"
  mkdir "$work/pkg"
  cp "$binary" "$work/upd/korvane"
  printf 'Software\\Bench\r\n' >"$work/upd/softname.ini"
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Bench]\n"Path"="%s"\n' \
    "$work/pkg" >"$work/registry.reg"
}
run() {
  (cd "$work/upd" && KORVANE_REGISTRY="$work/registry.reg" LC_ALL=C "$@" \
    ./korvane update >/dev/null 2>&1)
}
mb() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1e6 }'; }

echo "| files | peak RSS MB | korvane.log MB | heap peak MB | of it: log text | placed names | placed files | the rest | heap per file, bytes |"
echo "|---|---|---|---|---|---|---|---|---|"
for n in ${counts//,/ }; do
  rm -rf "$work/template"
  python3 -c "import sys; sys.path.insert(0, 'bench'); import bench; bench.make_small(sys.argv[1], int(sys.argv[2]))" \
    "$work/template" "$n"
  prepare
  run /usr/bin/time -f %M -o "$work/rss"
  rss=$(($(tail -1 "$work/rss") * 1024))
  log=$(stat -c %s "$work/upd/korvane.log")
  landed=$(find "$work/pkg" -type f | wc -l)
  [ "$landed" -eq "$n" ] || { echo "korvane moved $landed of $n files" >&2; exit 1; }
  prepare
  run heaptrack -o "$work/heap"
  heaptrack_print -F "$work/stacks" --flamegraph-cost-type peak \
    "$work"/heap.*zst >/dev/null 2>&1
  # Each line: a call stack, then its share of the peak in bytes.
  read -r total names files text < <(awk '
    { c = $NF; t += c
      if ($0 ~ /InodeSet::Add/) b += c
      else if ($0 ~ /PlacedEntries::Add|PlacedName/) a += c
      else if ($0 ~ /(CopyBatch|PosixPlatform)::Placed\(/) b += c
      else if ($0 ~ /RunLog::AppendLine/) l += c }
    END { printf "%d %d %d %d\n", t, a, b, l }' "$work/stacks")
  rm -f "$work"/heap.*
  printf '| %d | %s | %s | %s | %s | %s | %s | %s | %.0f |\n' "$n" "$(mb "$rss")" \
    "$(mb "$log")" "$(mb "$total")" "$(mb "$text")" "$(mb "$names")" \
    "$(mb "$files")" "$(mb $((total - text - names - files)))" \
    "$(echo "$total / $n" | bc -l)"
done
