# The update tree that the crash soak and the power-cut test move; for
# scripts to source.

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
