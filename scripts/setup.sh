#!/usr/bin/env bash
# Installs what building and testing korvane needs, where it is missing.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev util-linux locales)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
