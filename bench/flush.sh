#!/usr/bin/env bash
# Builds bench/flush_bench.cc and times ways of making many new small files
# durable in a folder (default: a temporary folder under /var/tmp, on the
# root file system). Further arguments go to flush_bench (--files N,
# --size BYTES, --batch N, --runs N).
#
#   bench/flush.sh [FOLDER] [--files N] [--batch N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  folder=$1
  shift
fi
command -v g++ >/dev/null || scripts/install-missing.sh g++
build=$(mktemp -d /tmp/korvane-flush-build-XXXXXX)
made=
cleanup() {
  rm -rf "$build"
  if [ -n "$made" ]; then rm -rf "$made"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM
g++ -O2 -std=c++17 -Wall -o "$build/flush_bench" bench/flush_bench.cc
if [ -z "$folder" ]; then
  made=$(mktemp -d /var/tmp/korvane-flush-XXXXXX)
  folder=$made
fi
echo "folder $folder: $(findmnt -n -o FSTYPE,SOURCE,OPTIONS -T "$folder")"
"$build/flush_bench" "$folder" "$@"
