#!/usr/bin/env bash
# Shows that the release is reproducible: builds the checked-out commit
# twice with scripts/release.sh, each time from its own copy of the commit
# in a fresh folder (two paths of different length, one after the other, in
# different time zones and under different umasks), and compares the two
# korvane.exe byte for byte.
#
#   scripts/check-reproducible.sh [SHIPPED.exe]
#
# Given a korvane.exe that was shipped, it also compares that file with the
# rebuild: a signed one with its Authenticode signature removed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-missing.sh git osslsigncode

shipped=${1:-}
if [ -n "$shipped" ] && [ ! -f "$shipped" ]; then
  echo "No file $shipped" >&2
  exit 2
fi
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "Note: the working tree has changes that are not committed; the builds are of commit $commit alone."
fi
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One build: the commit unpacked into |folder|, released there, unsigned.
build() {
  local folder=$1
  shift
  mkdir -p "$folder"
  git archive "$commit" | tar -x -C "$folder"
  (
    cd "$folder"
    unset KORVANE_SIGN_PKCS12 KORVANE_SIGN_PASSWORD KORVANE_SIGN_TIMESTAMP
    "$@" scripts/release.sh
  ) >"$folder.log" 2>&1 || {
    cat "$folder.log" >&2
    echo "The release build in $folder failed" >&2
    exit 1
  }
  grep '^No certificate given' "$folder.log"
}
first=$work/a
second=$work/second-build-in-a-longer-path
build "$first" env TZ=UTC
sleep 2
build "$second" env TZ=Pacific/Kiritimati sh -c 'umask 077 && exec "$@"' sh

echo "Commit $commit, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
(cd "$first" && sha256sum dist/korvane.exe | sed "s|dist/|$first/dist/|")
(cd "$second" && sha256sum dist/korvane.exe | sed "s|dist/|$second/dist/|")
if ! cmp "$first/dist/korvane.exe" "$second/dist/korvane.exe"; then
  echo "The two builds differ" >&2
  exit 1
fi
if ! diff "$first/dist" "$second/dist" >/dev/null; then
  echo "The two dist folders differ" >&2
  exit 1
fi
echo "The two builds are identical."

if [ -n "$shipped" ]; then
  bare=$work/shipped-unsigned.exe
  if osslsigncode remove-signature -in "$shipped" -out "$bare" >"$work/remove.log" 2>&1; then
    echo "$shipped is signed; compared without its signature."
  else
    cp "$shipped" "$bare"
  fi
  if ! cmp "$bare" "$first/dist/korvane.exe"; then
    echo "$shipped is not this commit's build" >&2
    exit 1
  fi
  echo "$shipped is this commit's build."
fi
