// The least a mover does that names each file from its own descriptor and
// removes the update's name only once the new names are on disk: a syncfs;
// depth first, every file opened, leased, linked into place from its
// descriptor (over a namesake: under a temporary name, renamed over it);
// a syncfs; then the update's names and folders removed. No check at all.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Moves a tree by giving each file a second hard link in the target and dropping the source links
// in a later pass. The recursive walk makes the links and appends each source entry to one global
// list. main syncs the file system before the walk and again after it, and only then goes through
// the list to unlink. The list holds directory descriptors, not paths, so source folders must stay
// open until that pass ends.
struct name { int dir; char* name; int folder; };
static struct name* names;
static size_t n_names, cap_names;
static long temp_counter;

static void die(const char* what, const char* name) {
  fprintf(stderr, "link_floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static void note(int dir, const char* name, int folder) {
  // Room grows from 1024 entries to 2048, 4096 and so on.
  if (n_names == cap_names) {
    cap_names = cap_names ? 2 * cap_names : 1024;
    names = realloc(names, cap_names * sizeof *names);
    if (!names) die("realloc", "");
  }
  names[n_names].dir = dir;
  // Copied because readdir may overwrite its entry on the next call.
  names[n_names].name = strdup(name);
  names[n_names].folder = folder;
  ++n_names;
}

static void move_folder(int source_dir, int target_dir) {
  // closedir closes the descriptor it was given, so the duplicate leaves source_dir usable for the
  // recorded entries.
  int listed = dup(source_dir);
  DIR* d = listed >= 0 ? fdopendir(listed) : NULL;
  if (!d) die("list", "folder");
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(source_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      die("stat", name);
    if (S_ISDIR(st.st_mode)) {
      // An existing folder is merged into; if the name belongs to a file instead, the O_DIRECTORY
      // open below fails.
      if (mkdirat(target_dir, name, st.st_mode & 07777) != 0 && errno != EEXIST)
        die("mkdir", name);
      int sub_source = openat(source_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      int sub_target = openat(target_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub_source < 0 || sub_target < 0) die("open folder", name);
      move_folder(sub_source, sub_target);
      close(sub_target);
      // Noted after its contents, so for a/b the list has b before a and a is empty when removed.
      // sub_source stays open because those entries refer to it.
      note(source_dir, name, 1);
      continue;
    }
    int fd = openat(source_dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) die("open", name);
    // A write lease is granted only while nobody else has the file open; closing fd gives it up.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) die("lease", name);
    struct stat old;
    if (fstatat(target_dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
      char temp[32];
      // linkat cannot replace an existing name, but renameat does so in one step.
      snprintf(temp, sizeof temp, ".floor-%ld", temp_counter++);
      if (linkat(fd, "", target_dir, temp, AT_EMPTY_PATH) != 0) die("link", temp);
      if (renameat(target_dir, temp, target_dir, name) != 0) die("rename", name);
    } else if (linkat(fd, "", target_dir, name, AT_EMPTY_PATH) != 0) {
      die("link", name);
    }
    close(fd);
    note(source_dir, name, 0);
  }
  closedir(d);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: link_floor SOURCE TARGET\n");
    return 2;
  }
  int source = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (source < 0) die("open", argv[1]);
  if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) die("mkdir", argv[2]);
  int target = open(argv[2], O_RDONLY | O_DIRECTORY);
  if (target < 0) die("open", argv[2]);
  // Puts file contents on disk before they gain names in the target.
  if (syncfs(source) != 0) die("syncfs", argv[1]);
  move_folder(source, target);
  if (syncfs(target) != 0) die("syncfs", argv[2]);
  for (size_t i = 0; i < n_names; ++i) {
    if (unlinkat(names[i].dir, names[i].name,
                 names[i].folder ? AT_REMOVEDIR : 0) != 0)
      die("unlink", names[i].name);
  }
  if (rmdir(argv[1]) != 0) die("rmdir", argv[1]);
  return 0;
}
