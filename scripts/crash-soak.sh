#!/usr/bin/env bash
# Crash soak: kills korvane with SIGKILL at a random moment of a move, again
# and again, and checks after each kill that no file of the update is lost.
#
#   scripts/crash-soak.sh [--kills N] [--files N] [--binary PATH] [--seed N]
#                         [--folder DIR] [--keep]
#
# Each round starts from the same update tree (a few large files among many
# small ones, half of them with an older namesake in the working folder, the
# working folder's own files, an earlier korvane.log), starts korvane, kills
# it after a random delay within the time a whole run takes, and checks:
#   - every file of the update is whole in the update folder or in the
#     working folder; an old namesake counts only while the source is whole;
#   - no target is truncated or mixed, no file of the working folder's own is
#     changed or gone, nothing else appeared;
#   - the earlier korvane.log is whole at the start of korvane.log;
#   - at most one temporary file (.korvane-*) is left;
# then runs korvane to its end and checks that the move is complete and that
# the temporary file was left alone or removed, not moved.
# The update folder and the working folder lie side by side below DIR
# (default /tmp), on one file system: there korvane puts the update's files
# themselves in place where it may. Ends with "N kills, M files checked, L
# lost"; exits 1 on any fault.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/soak-common.sh

kills=50
files=3000
binary=
seed=$((RANDOM * 32768 + RANDOM))
keep=0
folder=/tmp
while [ $# -gt 0 ]; do
  case $1 in
    --kills) kills=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *)
      echo "usage: $0 [--kills N] [--files N] [--binary PATH] [--seed N] [--folder DIR] [--keep]" >&2
      exit 2
      ;;
  esac
done
case "$kills$files$seed" in
  *[!0-9]*) echo "--kills, --files and --seed take numbers" >&2; exit 2 ;;
esac
if [ "$kills" -lt 1 ] || [ "$files" -lt 10 ]; then
  echo "at least 1 kill and 10 files" >&2
  exit 2
fi

binary=$(korvane_binary "$binary")

work=$(mktemp -d "$folder/korvane-soak-XXXXXX")
master=$work/master
run=$work/run
faults=0
finish() {
  if [ "$keep" = 1 ] || [ "$faults" -gt 0 ]; then
    echo "soak folders left in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

RANDOM=$seed
echo "seed $seed, $files files, korvane $binary"

# The update and the installed package (scripts/soak-common.sh); two files
# in 400 are large (one of them with a large namesake), so that kills also
# land inside a copy.
make_update_tree "$master" "$work/big.list" "$files" "$seed" 400 0 \
  'SOFTWARE\Soak\Package' "$binary" "$run/pkg" "$work/registry.reg"
while read -r path; do
  head -c $((4 + RANDOM % 16))M /dev/urandom >"$path"
done <"$work/big.list"

tree_sums "$master/upd" >"$work/new.sums"
tree_sums "$master/pkg" >"$work/old.sums"
earlier_log=$(stat -c %s "$master/upd/korvane.log")
update_files=$(grep -cv -e ' \./korvane$' -e ' \./softname\.ini$' \
  -e ' \./korvane\.log$' "$work/new.sums")
own_files=$(awk '$2 ~ /\/own\//' "$work/old.sums" | wc -l)
big_files=$(grep -c "^$master/upd/" "$work/big.list" || true)
echo "update: $update_files files, $big_files of them large; working folder:" \
  "$own_files files of its own"

fault() {
  echo "FAULT (kill $kill): $*"
  faults=$((faults + 1))
}

# Starts korvane in the update folder of the round; its pid in $pid.
start_korvane() {
  (cd "$run/upd" &&
    exec env -i TZ=UTC LC_ALL=C PATH=/usr/bin:/bin \
      KORVANE_REGISTRY="$work/registry.reg" ./korvane update \
      </dev/null >"$work/stdout" 2>"$work/stderr") &
  pid=$!
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# Compares the round's trees with the originals (check_trees, STAGE "kill"
# after a kill, "complete" after a whole run); a whole run leaves no
# temporary file and a killed one at most one. The counts on the last line:
# lost, faults, files checked, files in place, temporary files.
check() {
  local result lost mixed other checked moved temps
  result=$(check_trees "$1" "$work/new.sums" "$work/old.sums" "$run/upd" "$run/pkg")
  echo "$result" | sed '$d'
  read -r lost mixed other checked moved temps <<<"$(echo "$result" | tail -n 1)"
  if [ "$temps" -gt 1 ]; then
    echo "$temps temporary files left"
    other=$((other + 1))
  fi
  echo "$lost $((mixed + other)) $checked $moved $temps"
}

# One round's fresh trees.
fresh_round() {
  rm -rf "$run"
  cp -a "$master" "$run"
}

# A whole run first: it must complete, and its time bounds the kill delays.
fresh_round
t0=$(now_us)
start_korvane
status=0
wait "$pid" || status=$?
duration=$(($(now_us) - t0))
kill=0
[ "$status" = 0 ] || fault "a whole run ended with status $status"
result=$(check complete)
echo "$result" | sed '$d' || true
read -r lost bad checked moved temps <<<"$(echo "$result" | tail -n 1)"
if [ "$lost" != 0 ] || [ "$bad" != 0 ]; then
  fault "the whole run did not complete the move"
fi
[ "$temps" = 0 ] || fault "a whole run left $temps temporary files"
echo "a whole run takes $((duration / 1000)) ms"
if [ "$faults" -gt 0 ]; then
  echo "0 kills, $checked files checked, $lost lost"
  exit 1
fi

total_lost=0
total_checked=0
before=0
during=0
after=0
temps_left=0
finished=0
kill=0
attempts=0
while [ "$kill" -lt "$kills" ]; do
  attempts=$((attempts + 1))
  if [ "$attempts" -gt $((kills * 3)) ]; then
    fault "korvane finished before the kill in too many rounds"
    break
  fi
  fresh_round
  delay=$(((RANDOM * 32768 + RANDOM) % duration))
  start_korvane
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" != 137 ]; then
    # The run ended before the kill: not a kill. Runs are quicker than the
    # first one was; the delays shrink towards what they take now.
    finished=$((finished + 1))
    duration=$((delay > 1000 ? delay : 1000))
    continue
  fi
  kill=$((kill + 1))

  result=$(check kill)
  echo "$result" | sed '$d' | head -n 20 || true
  read -r lost bad checked moved temps <<<"$(echo "$result" | tail -n 1)"
  lost_at_kill=$lost
  total_lost=$((total_lost + lost))
  total_checked=$((total_checked + checked))
  faults=$((faults + bad))
  temps_left=$((temps_left + temps))
  if [ "$moved" = 0 ]; then
    before=$((before + 1))
  elif [ "$moved" -lt "$update_files" ]; then
    during=$((during + 1))
  else
    after=$((after + 1))
  fi
  if ! cmp -s -n "$earlier_log" "$master/upd/korvane.log" "$run/upd/korvane.log"; then
    fault "the earlier korvane.log is not whole"
    total_lost=$((total_lost + 1))
  fi

  # The next run removes or ignores what the killed one left, and completes.
  (cd "$run" && find . -name '.korvane-*') >"$work/leftover"
  start_korvane
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fault "the run after the kill ended with status $status"
  result=$(check complete)
  echo "$result" | sed '$d' | head -n 20 || true
  read -r lost bad checked moved temps <<<"$(echo "$result" | tail -n 1)"
  # A file lost at the kill stays lost; count only what this run lost.
  [ "$lost" -gt "$lost_at_kill" ] && total_lost=$((total_lost + lost - lost_at_kill))
  faults=$((faults + bad))
  if ! cmp -s -n "$earlier_log" "$master/upd/korvane.log" "$run/upd/korvane.log"; then
    fault "the earlier korvane.log is not whole after the next run"
  fi
  while read -r left; do
    case $left in
      ./upd/*)
        if [ -e "$run/pkg/${left#./upd/}" ]; then
          fault "the temporary file $left was moved into the working folder"
        fi
        ;;
    esac
  done <"$work/leftover"
  empty=$(find "$run/upd" -mindepth 1 -type d | wc -l)
  [ "$empty" = 0 ] || fault "$empty folders left in the update folder"
done

echo "kills before the first file was moved: $before, during the move:" \
  "$during, after the last file: $after; temporary files left: $temps_left;" \
  "runs that ended before their kill: $finished"
echo "$kill kills, $total_checked files checked, $total_lost lost"
if [ "$total_lost" -gt 0 ] || [ "$faults" -gt 0 ]; then
  [ "$faults" -gt 0 ] && echo "$faults other faults"
  faults=$((faults + total_lost))
  exit 1
fi
