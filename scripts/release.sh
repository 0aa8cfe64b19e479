#!/usr/bin/env bash
# Builds the release: the 32-bit korvane.exe and korvane-selftest.exe (which
# checks korvane.exe's promises on the machine it runs on), from a clean
# build folder (build-release/), into dist/ together with their SHA-256 sums
# in dist/korvane-<version>.SHA256SUMS. The same commit gives the same bytes
# (see doc/release.md).
#
# Signs both programs with Authenticode (scripts/sign.sh) when a
# certificate is given:
#   KORVANE_SIGN_PKCS12     the PKCS#12 file with the certificate and its key
#   KORVANE_SIGN_PASSWORD   its password (read from the environment only)
#   KORVANE_SIGN_TIMESTAMP  an RFC 3161 timestamp server's URL (optional)
# SOURCE_DATE_EPOCH, when not set, is the time of the checked-out commit.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake make g++-mingw-w64-i686 git

# A checkout of its own, not a copy that lies inside another one.
checkout=false
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  checkout=true
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! $checkout; then
    echo "No commit to take the date from: set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
if $checkout && [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "Note: the working tree has changes that are not committed; this build is not the commit's."
fi

build=build-release
rm -rf "$build" dist
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build "$build" -j2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [ -z "$version" ]; then
  echo "No version in $build/CMakeCache.txt" >&2
  exit 1
fi

mkdir dist
programs=(korvane.exe korvane-selftest.exe)
for program in "${programs[@]}"; do
  cp "$build/$program" "dist/$program"
done
if [ -n "${KORVANE_SIGN_PKCS12:-}" ]; then
  for program in "${programs[@]}"; do
    scripts/sign.sh "dist/$program"
  done
else
  echo "No certificate given (KORVANE_SIGN_PKCS12 is not set): dist/korvane.exe and dist/korvane-selftest.exe are unsigned."
fi
sums="korvane-$version.SHA256SUMS"
(cd dist && sha256sum "${programs[@]}" >"$sums")
touch -d "@$SOURCE_DATE_EPOCH" "${programs[@]/#/dist/}" "dist/$sums"
echo "korvane $version, dist/$sums:"
cat "dist/$sums"
