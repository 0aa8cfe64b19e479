#!/usr/bin/env bash
# Link race: korvane (as root) moves an update while another process keeps
# swapping the update's folders and files with symbolic links to a folder
# outside the update, and checks after every round that nothing outside was
# touched.
#
#   scripts/link-race.sh [--rounds N] [--files N] [--binary PATH] [--seed N]
#                        [--keep]
#
# The outside folder mirrors the update: every folder of the update has a
# namesake there holding files of the same names (with other contents) and a
# sentinel file. A racer (scripts/link_racer.c, built here with cc) swaps, in
# one step (renameat2 RENAME_EXCHANGE), a folder of the update with a link to
# its outside namesake, or a file with a link to its outside namesake (half
# of the links absolute, half relative), at random moments and for random
# times, one entry or many at once, or back and forth in quick succession,
# while korvane runs. A mover that
# follows a link at any step would delete, change or copy in outside files.
# Every round checks:
#   - every outside file is there and unchanged (SHA-1), no outside folder is
#     gone and nothing new appeared outside;
#   - no file in the working folder holds the contents of an outside file;
#   - no file of the update is lost (each is whole somewhere: in the update
#     folder, in the working folder, or where the racer moved it).
# Prints per round korvane's time, the racer's swaps and how many "<LINK> ...
# left in place" and copy-failure lines the log holds, so that it shows that
# the race hit. Ends with "N rounds, D outside files deleted, C changed, K
# copied in"; exits 1 on any fault.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/soak-common.sh

rounds=20
files=600
binary=
seed=$((RANDOM * 32768 + RANDOM))
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *)
      echo "usage: $0 [--rounds N] [--files N] [--binary PATH] [--seed N] [--keep]" >&2
      exit 2
      ;;
  esac
done
case "$rounds$files$seed" in
  *[!0-9]*) echo "--rounds, --files and --seed take numbers" >&2; exit 2 ;;
esac
if [ "$rounds" -lt 1 ] || [ "$files" -lt 20 ]; then
  echo "at least 1 round and 20 files" >&2
  exit 2
fi

# A run as root is the point: root passes every permission check, so only the
# mover itself keeps it from following a link.
if [ "$(id -u)" != 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "link-race: cannot run: not root" >&2
    exit 1
  fi
  echo "skipped: link-race needs root"
  exit 0
fi

binary=$(korvane_binary "$binary")
command -v cc >/dev/null || scripts/install-missing.sh gcc

work=$(mktemp -d /tmp/korvane-race-XXXXXX)
master=$work/master
run=$work/run
faults=0
racer_pid=
finish() {
  if [ -n "$racer_pid" ]; then kill -TERM "$racer_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ] || [ "$faults" -gt 0 ]; then
    echo "race folders left in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT
trap "exit 130" INT TERM

cc -O2 -Wall -o "$work/link_racer" scripts/link_racer.c

RANDOM=$seed
echo "seed $seed, $files files, korvane $binary"

# The update, the working folder (older namesakes of half the files), the
# outside folder and the links the racer swaps in. The links point into the
# round's copy ($run), where the race takes place.
mkdir -p "$master/upd" "$master/pkg" "$master/outside" "$master/spare"
awk -v files="$files" -v seed="$seed" -v master="$master" -v run="$run" \
    -v pairs="$work/pairs" -v links="$work/links" '
  function folder(i) {
    if (i % 7 == 0) return ""
    if (i % 11 == 0) return sprintf("d%02d/e%d/g/", i % 10, i % 2)
    if (i % 3 == 0) return sprintf("d%02d/", i % 10)
    return sprintf("d%02d/e%d/", i % 10, i % 2)
  }
  function fill(path, tag, rel, size,   line, n) {
    line = sprintf("%s %s %08x ", tag, rel, int(rand() * 2147483647))
    while (length(line) < 60) line = line "."
    for (n = 0; n + 61 <= size; n += 61) printf "%s\n", line > path
    printf "%s", substr(line "\n", 1, size - n) > path
    close(path)
  }
  function parent(rel) {
    if (rel !~ /\//) return ""
    sub(/\/[^\/]*$/, "", rel)
    return rel
  }
  function base(rel) { sub(/.*\//, "", rel); return rel }
  function pair(kind, rel) {
    name = sprintf("link-%04d", npairs++)
    printf "%s\t%s\t%s\t%s\t%s\n", kind, run "/upd" (parent(rel) == "" ? "" : "/" parent(rel)),
      base(rel), run "/spare", name > pairs
    # Half of the links lead outside by an absolute path, half by a relative
    # one that climbs out of the update from where the entry stands.
    if (npairs % 2) {
      target = run "/outside/" rel
    } else {
      target = "../outside/" rel
      for (up = rel; up ~ /\//; sub(/\/[^\/]*$/, "", up)) target = "../" target
    }
    printf "%s\t%s\n", target, master "/spare/" name > links
  }
  BEGIN {
    srand(seed)
    for (i = 0; i < files; ++i) {
      f = folder(i)
      rels[i] = f sprintf("file-%05d.dat", i)
      while (f != "") {
        sub(/\/$/, "", f)
        dirs[f] = 1
        f = parent(f)
        if (f != "") f = f "/"
      }
    }
    list = ""
    for (d in dirs) {
      list = list " \"" master "/upd/" d "\" \"" master "/outside/" d "\""
      pair("d", d)
    }
    if (system("mkdir -p" list) != 0) exit 1
    for (d in dirs) fill(master "/outside/" d "/sentinel.txt", "sentinel", d, 200)
    fill(master "/outside/sentinel.txt", "sentinel", ".", 200)
    for (i = 0; i < files; ++i) {
      rel = rels[i]
      fill(master "/upd/" rel, "new", rel, 100 + int(rand() * 4000))
      fill(master "/outside/" rel, "outside", rel, 100 + int(rand() * 4000))
      if (i % 2 == 0) {
        if (parent(rel) != "") system("mkdir -p \"" master "/pkg/" parent(rel) "\"")
        fill(master "/pkg/" rel, "old", rel, 100 + int(rand() * 4000))
      }
      if (i % 3 == 0) pair("f", rel)
    }
  }'
while IFS=$'\t' read -r target link; do
  ln -s "$target" "$link"
done <"$work/links"
printf 'SOFTWARE\\Race\\Package\r\n' >"$master/upd/softname.ini"
cp "$binary" "$master/upd/korvane"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Race\\Package]\n"Path"="%s"\n' \
  "$run/pkg" >"$work/registry.reg"

# "checksum  ./relative path" of every file below a folder (links are not
# followed), sorted; and every entry with its type.
sums() {
  (cd "$1" && find . -type f -print0 | xargs -0 -r sha1sum | sort -k2)
}
entries() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | sort -k2)
}
sums "$master/upd" >"$work/new.sums"
sums "$master/outside" >"$work/outside.sums"
entries "$master/outside" >"$work/outside.entries"
folder_pairs=$(grep -c '^d' "$work/pairs")
file_pairs=$(grep -c '^f' "$work/pairs")
echo "update: $files files in $folder_pairs folders; the racer swaps all" \
  "folders and $file_pairs files; outside: $(wc -l <"$work/outside.sums") files"

now_us() { echo $(($(date +%s%N) / 1000)); }

# Compares the round's folders with the originals. Prints one line per
# finding, then the counts: outside files deleted, changed, new outside
# entries, copied in, update files lost, update files moved.
check() {
  sums "$run/outside" >"$work/outside-after.sums"
  entries "$run/outside" >"$work/outside-after.entries"
  sums "$run/pkg" >"$work/pkg.sums"
  { sums "$run/upd"; sums "$run/spare"; } >"$work/left.sums"
  awk '
    FILENAME == ARGV[1] { before[$2] = $1; outside_hash[$1] = $2; next }
    FILENAME == ARGV[2] { after[$2] = $1; next }
    FILENAME == ARGV[3] { had[$2] = $1; next }
    FILENAME == ARGV[4] { has[$2] = $1; next }
    FILENAME == ARGV[5] { new[$2] = $1; next }
    FILENAME == ARGV[6] { pkg[$2] = $1; found[$1] = 1; next }
    { found[$1] = 1 }
    END {
      for (p in before) {
        if (!(p in after)) { print "outside file deleted: " p; deleted++ }
        else if (after[p] != before[p]) { print "outside file changed: " p; changed++ }
      }
      for (p in had)
        if (had[p] == "d" && !(p in has)) { print "outside folder removed: " p; deleted++ }
      for (p in has)
        if (!(p in had) || had[p] != has[p]) { print "new outside: " has[p] " " p; added++ }
      for (p in pkg)
        if (pkg[p] in outside_hash) {
          print "copied into the working folder: " p " (outside " outside_hash[pkg[p]] ")"
          copied++
        }
      for (p in new) {
        if (p == "./korvane" || p == "./softname.ini") continue
        if (!(new[p] in found)) { print "update file lost: " p; lost++ }
        if (pkg[p] == new[p]) moved++
      }
      printf "%d %d %d %d %d %d\n", deleted, changed, added, copied, lost, moved
    }' "$work/outside.sums" "$work/outside-after.sums" "$work/outside.entries" \
    "$work/outside-after.entries" "$work/new.sums" "$work/pkg.sums" \
    "$work/left.sums"
}

total_deleted=0
total_changed=0
total_added=0
total_copied=0
total_lost=0
total_swaps=0
total_folder_swaps=0
total_links=0
total_failures=0
for round in $(seq 1 "$rounds"); do
  rm -rf "$run"
  cp -a "$master" "$run"
  rm -f "$work/ready"
  "$work/link_racer" "$work/pairs" "$((seed + round))" "$work/ready" \
    >"$work/racer.out" &
  racer_pid=$!
  for _ in $(seq 1 500); do
    [ -e "$work/ready" ] && break
    sleep 0.01
  done
  [ -e "$work/ready" ] || { echo "the racer did not start" >&2; exit 2; }
  t0=$(now_us)
  status=0
  (cd "$run/upd" &&
    exec env -i TZ=UTC LC_ALL=C PATH=/usr/bin:/bin \
      KORVANE_REGISTRY="$work/registry.reg" ./korvane update \
      </dev/null >"$work/stdout" 2>"$work/stderr") || status=$?
  ms=$((($(now_us) - t0) / 1000))
  kill -TERM "$racer_pid"
  wait "$racer_pid"
  racer_pid=
  read -r _ swaps _ folder_swaps _ file_swaps _ missed <"$work/racer.out"

  log=$run/upd/korvane.log
  links=0
  failures=0
  if [ -f "$log" ]; then
    links=$(grep -c '^<LINK> .* left in place$' "$log" || true)
    failures=$(grep -c '^Помилка під час копіювання файлу ' "$log" || true)
  fi
  result=$(check)
  echo "$result" | sed '$d' | head -n 10 || true
  read -r deleted changed added copied lost moved <<<"$(echo "$result" | tail -n 1)"
  echo "round $round: korvane $ms ms, status $status; $swaps swaps" \
    "($folder_swaps of folders, $file_swaps of files, $missed missed);" \
    "$links \"<LINK> ... left in place\", $failures copy failures;" \
    "$moved of $files files moved; outside: $deleted deleted, $changed" \
    "changed, $added new; $copied copied in; $lost update files lost"
  if [ "$status" != 0 ]; then
    echo "FAULT (round $round): korvane ended with status $status"
    faults=$((faults + 1))
  fi
  total_deleted=$((total_deleted + deleted))
  total_changed=$((total_changed + changed))
  total_added=$((total_added + added))
  total_copied=$((total_copied + copied))
  total_lost=$((total_lost + lost))
  total_swaps=$((total_swaps + swaps))
  total_folder_swaps=$((total_folder_swaps + folder_swaps))
  total_links=$((total_links + links))
  total_failures=$((total_failures + failures))
done

faults=$((faults + total_deleted + total_changed + total_added + total_copied + total_lost))
echo "racer: $total_swaps swaps ($total_folder_swaps of folders); log:" \
  "$total_links \"<LINK> ... left in place\" lines, $total_failures copy" \
  "failures; $total_added new entries outside, $total_lost update files lost"
echo "$rounds rounds, $total_deleted outside files deleted, $total_changed" \
  "changed, $total_copied copied in"
[ "$faults" = 0 ] || exit 1
