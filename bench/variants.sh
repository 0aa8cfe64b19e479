#!/usr/bin/env bash
# Builds korvane at a commit as it is and once with each patch of
# bench/variants/ applied (each a build of its own, Release), and times the
# builds taking turns with each other and with the peers: bench/moves.py
# --variants, which takes the further arguments (--cases, --states, --runs,
# --trace, --out ...). Root, as bench/moves.py.
#
#   bench/variants.sh [--commit REV] [--patches NAME,...|none]
#                     [--also NAME=REV,...]
#                     [MOVES.PY ARGUMENTS]
#
# The patches are ways the copy path could go, kept to measure what each
# costs; none is a change the program makes:
#   named-temporaries   every copy written under a temporary name (no
#                       O_TMPFILE), as where the system offers no unnamed file;
#   batches-of-10000    batches of up to 10,000 copies instead of 1,000;
#   no-names-syncfs     with KORVANE_NO_NAME_SYNC set (this script sets it), no
#                       syncfs after the names: NOT durable, only to measure
#                       what that syncfs costs;
#   link-by-descriptor  the unnamed copy linked in by its descriptor
#                       (AT_EMPTY_PATH) instead of its /proc/self/fd name.
# --also builds further commits as they are (e.g. --also before=bf92ca5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
commit=HEAD
patches=
also=
while [ $# -gt 0 ]; do
  case $1 in
    --commit) commit=$2; shift 2 ;;
    --patches) patches=$2; shift 2 ;;
    --also) also=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$patches" ]; then
  patches=$(cd bench/variants && ls ./*.diff | sed 's|^\./||; s|\.diff$||' | paste -sd, -)
elif [ "$patches" = none ]; then
  patches=
fi
work=$(mktemp -d /var/tmp/korvane-variants-XXXXXX)
trap 'rm -rf "$work"' EXIT
trap "exit 130" INT TERM

# build NAME REV [PATCH]: $work/korvane-NAME
build() {
  local name=$1 rev=$2 patch=${3:-}
  mkdir "$work/$name-src"
  git archive "$rev" | tar -x -C "$work/$name-src"
  if [ -n "$patch" ]; then
    (cd "$work/$name-src" && patch -p1 -s <"$root/bench/variants/$patch.diff")
  fi
  cmake -S "$work/$name-src" -B "$work/$name-build" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/$name-build" -j2 --target korvane >/dev/null
  cp "$work/$name-build/korvane" "$work/korvane-$name"
  rm -rf "$work/$name-src" "$work/$name-build"
}

build base "$commit"
variants=
for patch in ${patches//,/ }; do
  build "$patch" "$commit" "$patch"
  variants+="${variants:+,}$patch=$work/korvane-$patch"
done
for pair in ${also//,/ }; do
  build "${pair%%=*}" "${pair#*=}"
  variants+="${variants:+,}${pair%%=*}=$work/korvane-${pair%%=*}"
done
echo "base: korvane at $(git rev-parse --short "$commit")"
KORVANE_NO_NAME_SYNC=1 python3 bench/moves.py --binary "$work/korvane-base" \
  --variants "$variants" "$@"
