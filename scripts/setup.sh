#!/usr/bin/env bash
# Installs what building and testing korvane needs, where it is missing.
set -euo pipefail

"$(dirname "$0")/install-missing.sh" cmake g++ make libgtest-dev libgmock-dev util-linux locales \
  e2fsprogs exfatprogs exfat-fuse ntfs-3g dosfstools fusefat
