# What the crash soak, the power-cut test and the link race share: the
# korvane they run, the update tree they move and the check of what became
# of it. For scripts to source from the top of the repository.

# korvane_binary PATH: PATH made absolute, or with no PATH build/korvane,
# built first where it is missing. Exits with 2 where there is no program.
korvane_binary() {
  local binary=$1
  if [ -z "$binary" ]; then
    binary=$PWD/build/korvane
    if [ ! -x "$binary" ]; then
      scripts/setup.sh >&2
      cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build build -j2 --target korvane >/dev/null
    fi
  fi
  if [ ! -x "$binary" ]; then
    echo "no korvane at $binary" >&2
    exit 2
  fi
  realpath "$binary"
}

# make_update_tree MASTER BIG_LIST FILES SEED PERIOD AT_LEAST_TWO KEY \
#                  BINARY WORKING_FOLDER REGISTRY
# Builds MASTER/upd and MASTER/pkg: FILES files spread over folders up to
# three deep, half of them with an older namesake in the working folder
# (which differs in size too), and files of the working folder's own. Two
# files in every PERIOD are large (with AT_LEAST_TWO set, two at least in a
# smaller tree too); their paths, and those of their namesakes, go to
# BIG_LIST for the caller to fill. The update also gets softname.ini naming
# KEY, an earlier korvane.log and BINARY as korvane; REGISTRY gives KEY the
# "Path" WORKING_FOLDER.
make_update_tree() {
  local master=$1 big_list=$2 files=$3 seed=$4 period=$5 at_least_two=$6
  local key=$7 binary=$8 working_folder=$9 registry=${10}
  mkdir -p "$master/upd" "$master/pkg"
  : >"$big_list"
  awk -v files="$files" -v seed="$seed" -v upd="$master/upd" \
      -v pkg="$master/pkg" -v big="$big_list" -v period="$period" \
      -v at_least_two="$at_least_two" '
  function folder(i) {
    if (i % 7 == 0) return ""
    if (i % 3 == 0) return sprintf("d%02d/", i % 13)
    return sprintf("d%02d/e%d/f%d/", i % 13, i % 4, i % 5)
  }
  function fill(path, tag, size,   line, n) {
    line = sprintf("%s %s %08x ", tag, path, int(rand() * 2147483647))
    while (length(line) < 60) line = line "."
    for (n = 0; n + 61 <= size; n += 61) printf "%s\n", line > path
    printf "%s", substr(line "\n", 1, size - n) > path
    close(path)
  }
  BEGIN {
    srand(seed)
    for (i = 0; i < files; ++i) {
      rel = folder(i) sprintf("file-%05d.dat", i)
      dirs[upd "/" folder(i)] = 1
      if (i % 2 == 0) dirs[pkg "/" folder(i)] = 1
      rels[i] = rel
    }
    for (i = 0; i < files / 20; ++i) dirs[pkg "/" folder(i) "own"] = 1
    for (d in dirs) list = list " \"" d "\""
    if (system("mkdir -p" list) != 0) exit 1
    for (i = 0; i < files; ++i) {
      rel = rels[i]
      if (i % period == period / 2 - 1 || i % period == period / 2 ||
          (at_least_two && files < period && (i == 5 || i == 6))) {
        print upd "/" rel > big
        if (i % 2 == 0) print pkg "/" rel > big
        continue
      }
      fill(upd "/" rel, "new", int(rand() * rand() * 65536))
      if (i % 2 == 0) fill(pkg "/" rel, "old", int(rand() * 40000) + 1)
    }
    for (i = 0; i < files / 20; ++i)
      fill(pkg "/" folder(i) "own/mine-" i ".cfg", "own", 100 + i)
  }'
  printf '%s\r\n' "$key" >"$master/upd/softname.ini"
  printf 'earlier run\nkept whole\n' >"$master/upd/korvane.log"
  cp "$binary" "$master/upd/korvane"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\%s]\n"Path"="%s"\n' \
    "$key" "$working_folder" >"$registry"
}

# tree_sums DIR: "checksum  ./relative path" of every file below DIR, sorted.
tree_sums() {
  (cd "$1" && find . -type f -print0 | xargs -0 -r sha1sum | sort -k2)
}

# check_trees STAGE NEW_SUMS OLD_SUMS UPDATE WORKING_FOLDER
# Compares the update folder and the working folder with the sums of the
# update (NEW_SUMS) and of the working folder (OLD_SUMS) before the run.
# After a whole run (STAGE "complete") the move must be complete; at any
# other STAGE it may be anywhere in its course. Prints a line per finding,
# then the counts: lost, empty or mixed, other faults, files checked, files
# in place in the working folder, temporary files (.korvane-*).
check_trees() {
  local stage=$1 new_sums=$2 old_sums=$3 sums
  sums=$(mktemp -d)
  tree_sums "$4" >"$sums/upd"
  tree_sums "$5" >"$sums/pkg"
  awk -v stage="$stage" '
    function base(p) { sub(/.*\//, "", p); return p }
    FILENAME == ARGV[1] { new[$2] = $1; next }
    FILENAME == ARGV[2] { old[$2] = $1; next }
    FILENAME == ARGV[3] {
      if (base($2) ~ /^\.korvane-/) { temps++; next }
      upd[$2] = $1; next
    }
    {
      if (base($2) ~ /^\.korvane-/) { temps++; next }
      pkg[$2] = $1
    }
    END {
      for (p in new) {
        if (p == "./korvane" || p == "./softname.ini" || p == "./korvane.log")
          continue
        checked++
        src = (p in upd) ? upd[p] : ""
        tgt = (p in pkg) ? pkg[p] : ""
        if (src != "" && src != new[p]) {
          print "source empty or mixed: " p; mixed++
        }
        if ((p in pkg) && tgt != new[p] && !((p in old) && tgt == old[p])) {
          print "target empty or mixed: " p (src == new[p] ? "" : " (source gone)")
          mixed++
        }
        if (tgt == new[p]) {
          moved++
          if (stage == "complete" && src != "") { print "not moved: " p; other++ }
          continue
        }
        # Only the source can hold the new file now.
        if (src != new[p]) { print "lost: " p; lost++; continue }
        if ((p in old) && !(p in pkg)) { print "old namesake gone: " p; lost++ }
        if (stage == "complete") { print "not moved: " p; other++ }
      }
      for (p in old) {
        if (p in new) continue
        checked++
        if (!(p in pkg) || pkg[p] != old[p]) {
          print "file of the working folder changed or gone: " p; lost++
        }
      }
      for (p in upd)
        if (!(p in new)) { print "unexpected in the update folder: " p; other++ }
      for (p in pkg)
        if (!(p in new) && !(p in old)) {
          print "unexpected in the working folder: " p; other++
        }
      printf "%d %d %d %d %d %d\n", lost, mixed, other, checked, moved, temps
    }' "$new_sums" "$old_sums" "$sums/upd" "$sums/pkg"
  rm -rf "$sums"
}
