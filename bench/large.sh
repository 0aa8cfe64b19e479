#!/usr/bin/env bash
# Times korvane's move of one large file against cp of it followed by
# sync -f of the target's file system, with the peak resident memory of
# each: a new file and one over a namesake of the same size, into a working
# folder on the update's own file system and on another one (an ext4 image
# on a loop device). Needs root for the loop mount. Prints a Markdown table.
#
#   bench/large.sh [--size GIB] [--runs N] [--binary KORVANE] [--folder DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
size_gib=3
runs=2
binary=
folder=/var/tmp
while [ $# -gt 0 ]; do
  case $1 in
    --size) size_gib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$binary" ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j2 --target korvane >/dev/null
  binary=$PWD/build-bench/korvane
fi
[ -x /usr/bin/time ] || scripts/install-missing.sh time

work=$(mktemp -d "$folder/korvane-large-XXXXXX")
other=$work/other
cleanup() {
  if mountpoint -q "$other" 2>/dev/null; then umount "$other"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

bytes=$((size_gib << 30))
# The data, written once and copied for every run: incompressible, so that
# no file system can keep it in less room.
head -c "$bytes" /dev/urandom >"$work/data.bin"
# The other file system holds two copies: the namesake and the new file.
mkdir -p "$other"
truncate -s $((2 * bytes + (512 << 20))) "$work/other.img"
mkfs.ext4 -q -F -m 0 "$work/other.img"
mount -o loop "$work/other.img" "$other"

upd=$work/upd
# Seconds and peak resident KiB of the command, from /usr/bin/time.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}

# One run of |tool| (korvane or cp) into |pkg|, over a namesake or not.
one_run() {
  local tool=$1 pkg=$2 namesake=$3
  rm -rf "$upd" "$pkg/big.bin" "$pkg/big.bin.cp"
  mkdir -p "$upd" "$pkg"
  cp "$work/data.bin" "$upd/big.bin"
  if [ "$namesake" = yes ]; then
    head -c "$bytes" /dev/zero | tr '\0' 'o' >"$pkg/big.bin"
  fi
  sync
  if [ "$tool" = korvane ]; then
    cp "$binary" "$upd/korvane"
    printf 'Software\\Pkg\r\n' >"$upd/softname.ini"
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"Path"="%s"\r\n' \
      "$pkg" >"$work/registry.reg"
    (cd "$upd" && KORVANE_REGISTRY="$work/registry.reg" timed ./korvane update)
    cmp -s "$work/data.bin" "$pkg/big.bin" || echo "korvane did not land the file" >&2
  else
    timed sh -c 'cp "$1" "$2" && sync -f "$2"' sh "$upd/big.bin" "$pkg/big.bin"
  fi
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "| case | korvane | cp + sync -f | korvane / cp | peak memory korvane | peak memory cp |"
echo "|---|---|---|---|---|---|"
for place in same other; do
  pkg=$work/pkg
  [ "$place" = other ] && pkg=$other/pkg
  for namesake in no yes; do
    : >"$work/korvane.times"
    : >"$work/cp.times"
    for _ in $(seq "$runs"); do
      for tool in korvane cp; do
        one_run "$tool" "$pkg" "$namesake" >>"$work/$tool.times"
      done
    done
    k=$(cut -d' ' -f1 "$work/korvane.times" | median)
    c=$(cut -d' ' -f1 "$work/cp.times" | median)
    km=$(cut -d' ' -f2 "$work/korvane.times" | sort -n | tail -1)
    cm=$(cut -d' ' -f2 "$work/cp.times" | sort -n | tail -1)
    where="same file system"
    [ "$place" = other ] && where="another file system"
    what="new file"
    [ "$namesake" = yes ] && what="over a namesake"
    printf '| %s GiB, %s, %s | %s s | %s s | %.2f | %.1f MB | %.1f MB |\n' \
      "$size_gib" "$what" "$where" "$k" "$c" "$(echo "$k / $c" | bc -l)" \
      "$(echo "$km / 1024" | bc -l)" "$(echo "$cm / 1024" | bc -l)"
  done
done
