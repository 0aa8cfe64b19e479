#!/usr/bin/env bash
# Power cut: cuts the file system under korvane at a random moment of a move,
# or shortly after it, as a power failure would, and checks after each cut
# that no file of the update is lost and no file is left half-written.
#
#   scripts/power-cut.sh [--cuts N] [--files N] [--binary PATH] [--seed N]
#                        [--fs ext4,xfs] [--keep]
#
# Needs root and loop devices (installs xfsprogs and e2fsprogs where they are
# missing). For every cut (N per file system) a fresh image file is attached
# to a loop device, made into an ext4 or XFS file system and mounted; the
# update folder (korvane, softname.ini, an earlier korvane.log, many small
# files and a few of several MiB) and the working folder (older namesakes of
# half the files, files of its own) are put on it, and the file system is
# synced (syncfs). korvane runs, and the file system is shut down without
# flushing its log (xfs_io "shutdown", the FS_IOC_SHUTDOWN ioctl without its
# log-flush flag, which XFS and ext4 both offer): half of the cuts at a random
# moment within the time a whole run takes, half 0 to 3 s after the run has
# ended. What was not on the disk by then is gone, as after a power failure.
# korvane is killed if it still runs, the file system is unmounted and
# mounted again (replaying its journal), and every file is checked by SHA-1:
#   - every file of the update is whole in the update folder or in the
#     working folder ("lost" otherwise);
#   - no target is empty or mixed: a file of the working folder that the
#     update names holds the old file or the new one, or is absent where it
#     had no namesake ("empty or mixed" otherwise);
#   - the working folder's own files are unchanged, nothing else appeared;
#   - the earlier korvane.log is whole at the start of korvane.log.
# On XFS every other cut is made on a file system without shared extents,
# where copies cannot be clones. Ends with "ext4: N cuts, M files checked,
# L lost, E empty or mixed; xfs: ..."; exits 1 on any fault. Without root or
# loop devices it says so and exits 0 ("skipped: ..."), or 1 when CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/soak-common.sh

cuts=20
files=2500
binary=
seed=$((RANDOM * 32768 + RANDOM))
fs_list=ext4,xfs
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cuts) cuts=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --fs) fs_list=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *)
      echo "usage: $0 [--cuts N] [--files N] [--binary PATH] [--seed N] [--fs ext4,xfs] [--keep]" >&2
      exit 2
      ;;
  esac
done
case "$cuts$files$seed" in
  *[!0-9]*) echo "--cuts, --files and --seed take numbers" >&2; exit 2 ;;
esac
if [ "$cuts" -lt 1 ] || [ "$files" -lt 10 ]; then
  echo "at least 1 cut and 10 files" >&2
  exit 2
fi
IFS=, read -r -a filesystems <<<"$fs_list"
for fs in "${filesystems[@]}"; do
  case $fs in
    ext4 | xfs) ;;
    *) echo "--fs takes ext4 and xfs" >&2; exit 2 ;;
  esac
done

skip() {
  if [ "${CI:-}" = true ]; then
    echo "power-cut: cannot run: $*" >&2
    exit 1
  fi
  echo "skipped: power-cut: $*"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root (loop devices, mount)"
[ -e /dev/loop-control ] || skip "this machine has no loop devices"

binary=$(korvane_binary "$binary")
scripts/install-missing.sh xfsprogs e2fsprogs util-linux

work=$(mktemp -d /var/tmp/korvane-cut-XXXXXX)
master=$work/master
mnt=$work/mnt
image=$work/image
mkdir -p "$mnt"
faults=0
pid=
dev=
detach() {
  if mountpoint -q "$mnt"; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" || true
  fi
  if [ -n "$dev" ]; then
    losetup -d "$dev" 2>/dev/null || true
    dev=
  fi
}
finish() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  detach
  rm -f "$image"
  if [ "$keep" = 1 ] || [ "$faults" -gt 0 ]; then
    echo "power-cut folders left in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT
trap "exit 130" INT TERM

# A fresh image of |fs|, attached and mounted at $mnt; XFS with shared
# extents (clones) unless the second argument is "no-reflink".
fresh_fs() {
  local fs=$1 variant=${2:-}
  rm -f "$image"
  truncate -s 1G "$image"
  dev=$(losetup -f --show "$image") || return 1
  case $fs in
    ext4) mkfs.ext4 -q -F "$dev" >/dev/null ;;
    xfs)
      if [ "$variant" = no-reflink ]; then
        mkfs.xfs -q -f -m reflink=0 "$dev" >/dev/null
      else
        mkfs.xfs -q -f -m reflink=1 "$dev" >/dev/null
      fi
      ;;
  esac
  mount -t "$fs" "$dev" "$mnt"
}

# Whether loop devices and both file systems work here at all.
for fs in "${filesystems[@]}"; do
  if ! fresh_fs "$fs" 2>"$work/probe.err"; then
    detach
    skip "cannot mount $fs on a loop device: $(tr '\n' ' ' <"$work/probe.err")"
  fi
  detach
done

RANDOM=$seed
echo "seed $seed, $files files, korvane $binary"

# The update and the installed package, as the crash soak builds them
# (scripts/soak-common.sh); a few large ones (two in 500, at least two).
# More files than korvane puts in place at once, so that cuts also fall
# between its batches.
make_update_tree "$master" "$work/big.list" "$files" "$seed" 500 1 \
  'SOFTWARE\Cut\Package' "$binary" "$mnt/pkg" "$work/registry.reg"
while read -r path; do
  head -c $((2 + RANDOM % 7))M /dev/urandom >"$path"
done <"$work/big.list"

tree_sums "$master/upd" >"$work/new.sums"
tree_sums "$master/pkg" >"$work/old.sums"
earlier_log=$(stat -c %s "$master/upd/korvane.log")
echo "update: $(($(wc -l <"$work/new.sums") - 3)) files, $(grep -c "^$master/upd/" \
  "$work/big.list") of them large ($(du -sm "$master/upd" | cut -f1) MiB);" \
  "working folder: $(awk '$2 ~ /\/own\//' "$work/old.sums" | wc -l) files of its own"

# Compares the trees on the image with the originals (check_trees):
# "complete" after a whole run, "cut" after a cut.
check() {
  check_trees "$1" "$work/new.sums" "$work/old.sums" "$mnt/upd" "$mnt/pkg"
}

start_korvane() {
  (cd "$mnt/upd" &&
    exec env -i TZ=UTC LC_ALL=C PATH=/usr/bin:/bin \
      KORVANE_REGISTRY="$work/registry.reg" ./korvane update \
      </dev/null >"$work/stdout" 2>"$work/stderr") &
  pid=$!
}

now_us() { echo $(($(date +%s%N) / 1000)); }
sleep_us() { sleep "$(printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)))"; }

# A fresh file system holding the starting state, synced.
prepare() {
  fresh_fs "$1" "${2:-}"
  cp -a "$master/upd" "$master/pkg" "$mnt/"
  sync -f "$mnt"
}

summary=()
for fs in "${filesystems[@]}"; do
  # A whole run first: it must complete, and its time bounds the cuts made
  # during a run.
  prepare "$fs"
  t0=$(now_us)
  start_korvane
  status=0
  wait "$pid" || status=$?
  pid=
  duration=$(($(now_us) - t0))
  result=$(check complete)
  echo "$result" | sed '$d' | head -n 20 || true
  read -r lost mixed other checked moved temps <<<"$(echo "$result" | tail -n 1)"
  if [ "$status" != 0 ] || [ "$lost" != 0 ] || [ "$mixed" != 0 ] ||
    [ "$other" != 0 ] || [ "$temps" != 0 ]; then
    echo "FAULT ($fs): a whole run (status $status) did not complete the move"
    faults=$((faults + 1))
  fi
  detach
  echo "$fs: a whole run takes $((duration / 1000)) ms"

  total_checked=0
  total_lost=0
  total_mixed=0
  total_other=0
  total_temps=0
  during=0
  after=0
  kept_image=0
  for cut in $(seq 1 "$cuts"); do
    # On XFS every other cut is made without clones, so that copies are
    # written out as data as they are on ext4.
    variant=
    label=$fs
    if [ "$fs" = xfs ] && [ $((cut % 2)) = 0 ]; then
      variant=no-reflink
      label="$fs (no reflink)"
    fi
    prepare "$fs" "$variant"
    start_korvane
    t0=$(now_us)
    if [ $((RANDOM % 2)) = 0 ]; then
      delay=$(((RANDOM * 32768 + RANDOM) % duration))
      sleep_us "$delay"
    else
      wait "$pid" || true
      sleep_us $(((RANDOM * 32768 + RANDOM) % 3000000))
      delay=$(($(now_us) - t0))
    fi
    running=0
    kill -0 "$pid" 2>/dev/null && running=1
    xfs_io -x -c shutdown "$mnt"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    if [ "$running" = 1 ]; then during=$((during + 1)); else after=$((after + 1)); fi
    for _ in 1 2 3 4 5; do
      umount "$mnt" 2>/dev/null && break
      sleep 0.2
    done
    if mountpoint -q "$mnt" || ! mount -t "$fs" "$dev" "$mnt"; then
      echo "FAULT ($fs cut $cut): the file system did not mount again"
      faults=$((faults + 1))
      detach
      continue
    fi

    result=$(check cut)
    findings=$(echo "$result" | sed '$d')
    read -r lost mixed other checked moved temps <<<"$(echo "$result" | tail -n 1)"
    if ! cmp -s -n "$earlier_log" "$master/upd/korvane.log" "$mnt/upd/korvane.log"; then
      findings+=$'\n'"the earlier korvane.log is not whole"
      other=$((other + 1))
    fi
    when=$([ "$running" = 1 ] && echo "during the run" || echo "after the run")
    echo "$label cut $cut ($when, at $((delay / 1000)) ms): $moved files" \
      "moved; $lost lost, $mixed empty or mixed, $other other faults," \
      "$temps temporary files"
    if [ -n "$findings" ]; then echo "$findings" | sed "/^$/d" | head -n 10 || true; fi
    total_checked=$((total_checked + checked))
    total_lost=$((total_lost + lost))
    total_mixed=$((total_mixed + mixed))
    total_other=$((total_other + other))
    total_temps=$((total_temps + temps))
    bad=$((lost + mixed + other))
    faults=$((faults + bad))
    detach
    # The image of the first faulty cut is kept for a closer look.
    if [ "$bad" -gt 0 ] && [ "$kept_image" = 0 ]; then
      mv "$image" "$work/$fs-cut-$cut.img"
      kept_image=1
    fi
  done
  echo "$fs: cuts during the run: $during, after it: $after; temporary files" \
    "left: $total_temps; other faults: $total_other"
  summary+=("$fs: $cuts cuts, $total_checked files checked, $total_lost lost, $total_mixed empty or mixed")
done

line=
for s in "${summary[@]}"; do line+=${line:+; }$s; done
echo "$line"
[ "$faults" = 0 ] || exit 1
