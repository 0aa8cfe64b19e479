#!/usr/bin/env bash
# Makes this machine run the 32-bit korvane.exe: the 32-bit Wine (i386
# packages) and QEMU's user-mode emulation, registered with the kernel for
# i386 ELF programs, since the kernel runs no 32-bit code itself. Each step
# is skipped when it is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update -qq
fi
scripts/install-missing.sh wine64 wine32:i386 qemu-user-static

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
fi

# i386 ELF executables and shared objects (the usual magic and mask), run by
# the static emulator; flag F opens the emulator at once, so that it works in
# any mount namespace. An entry of that name that differs is replaced.
interpreter=/usr/bin/qemu-i386-static
entry="$binfmt/qemu-i386"
registered() {
  [ -e "$entry" ] && grep -qx enabled "$entry" &&
    grep -qx "interpreter $interpreter" "$entry" &&
    grep -q '^flags:.*F' "$entry"
}
if ! registered; then
  if [ -e "$entry" ]; then echo -1 >"$entry"; fi
  for other in "$binfmt"/*; do
    case ${other##*/} in register | status) continue ;; esac
    if grep -q '^magic 7f454c46010101' "$other"; then
      echo "Another entry runs i386 ELF programs: $other" >&2
      exit 1
    fi
  done
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$interpreter"':F' \
    >"$binfmt/register"
  if ! registered; then
    echo "Cannot register $interpreter for i386 ELF programs" >&2
    exit 1
  fi
fi
