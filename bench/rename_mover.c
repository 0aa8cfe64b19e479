// A durable mover by rename, the benchmark's peer for moves on one file
// system: moves everything in SOURCE into TARGET, merging folders and
// replacing namesakes.
//
//   rename_mover SOURCE TARGET
//
// On one file system:
//   1. syncfs of the source's file system: the files' data on disk before
//      any of them takes its new name;
//   2. depth first, every file and link renamed into place (renameat, which
//      replaces a namesake at once), every folder made in the target where
//      it is missing and removed from the source once emptied;
//   3. syncfs of the target's file system: the names on disk.
// Across file systems (the target on another device, as mv would meet
// EXDEV), every file is copied instead, as a durable copy would: written to
// a temporary name beside its target (copy_file_range, or read/write),
// read with sequential read-ahead (POSIX_FADV_SEQUENTIAL) as cp reads it,
// given its mode, owner and times; one syncfs of the target; the temporary
// names renamed over the targets; a second syncfs; then the sources are
// deleted and their folders removed.
//
//   rename_mover --link SOURCE TARGET
//
// The link floor, on one file system: the least a mover does that names
// each file from its own descriptor and removes the update's name only once
// the new names are on disk: a syncfs; depth first, every file opened,
// leased and linked into place from its descriptor (over a namesake: under
// a temporary name, renamed over it); a syncfs; then the update's names and
// folders removed.
// It checks nothing for links, second names or files held open: it is a
// lower bound, not a safe mover. Exits 1 on the first failure.

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copying;  // the target lies on another file system
static int linking;  // --link

struct pending {
  int target_dir;     // kept open until the end
  char* temp;         // temporary name in target_dir; null once linked in
  char* name;         // final name in target_dir
  int source_dir;     // kept open until the end
};
static struct pending* pendings;
static size_t n_pendings, cap_pendings;
static long temp_counter;

static void die(const char* what, const char* name) {
  fprintf(stderr, "rename_mover: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static void note_pending(int source_dir, int target_dir, const char* temp,
                         const char* name) {
  if (n_pendings == cap_pendings) {
    cap_pendings = cap_pendings ? 2 * cap_pendings : 1024;
    pendings = realloc(pendings, cap_pendings * sizeof *pendings);
    if (!pendings) die("realloc", "");
  }
  pendings[n_pendings].target_dir = target_dir;
  pendings[n_pendings].temp = temp ? strdup(temp) : NULL;
  pendings[n_pendings].name = strdup(name);
  pendings[n_pendings].source_dir = source_dir;
  ++n_pendings;
}

static void copy_file(int source_dir, int target_dir, const char* name,
                      const struct stat* st) {
  char temp[64];
  snprintf(temp, sizeof temp, ".rename-mover-%ld", temp_counter++);
  if (S_ISLNK(st->st_mode)) {
    char link[4096];
    ssize_t n = readlinkat(source_dir, name, link, sizeof link - 1);
    if (n < 0) die("readlink", name);
    link[n] = 0;
    if (symlinkat(link, target_dir, temp) != 0) die("symlink", temp);
  } else {
    int in = openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) die("open", name);
    int out = openat(target_dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     0600);
    if (out < 0) die("create", temp);
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // as cp reads
    off_t left = st->st_size;
    while (left > 0) {
      ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                    errno == EOPNOTSUPP)) {
        static char buffer[1 << 20];
        for (;;) {
          ssize_t r = read(in, buffer, sizeof buffer);
          if (r < 0) die("read", name);
          if (r == 0) break;
          for (ssize_t done = 0; done < r;) {
            ssize_t w = write(out, buffer + done, (size_t)(r - done));
            if (w <= 0) die("write", temp);
            done += w;
          }
        }
        break;
      }
      if (n < 0) die("copy", name);
      if (n == 0) break;
      left -= n;
    }
    if (fchown(out, st->st_uid, st->st_gid) != 0 && errno != EPERM) {
      die("chown", temp);
    }
    if (fchmod(out, st->st_mode & 07777) != 0) die("chmod", temp);
    const struct timespec times[2] = {st->st_atim, st->st_mtim};
    if (futimens(out, times) != 0) die("utimes", temp);
    if (close(out) != 0) die("close", temp);
    close(in);
  }
  note_pending(source_dir, target_dir, temp, name);
}

static void link_file(int source_dir, int target_dir, const char* name) {
  int fd = openat(source_dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) die("open", name);
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) die("lease", name);
  struct stat old;
  if (fstatat(target_dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
    char temp[64];
    snprintf(temp, sizeof temp, ".rename-mover-%ld", temp_counter++);
    if (linkat(fd, "", target_dir, temp, AT_EMPTY_PATH) != 0) die("link", temp);
    if (renameat(target_dir, temp, target_dir, name) != 0) die("rename", name);
  } else if (linkat(fd, "", target_dir, name, AT_EMPTY_PATH) != 0) {
    die("link", name);
  }
  close(fd);
  note_pending(source_dir, target_dir, NULL, name);
}

// Folders of the source, in the order they are to be removed (depth first,
// children before parents): their parent's descriptor and their name.
struct folder {
  int parent;
  char* name;
};
static struct folder* folders;
static size_t n_folders, cap_folders;

static void move_folder(int source_dir, int target_dir) {
  int listed = dup(source_dir);
  DIR* d = listed >= 0 ? fdopendir(listed) : NULL;
  if (!d) die("list", "folder");
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(source_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      die("stat", name);
    }
    if (S_ISDIR(st.st_mode)) {
      if (mkdirat(target_dir, name, st.st_mode & 07777) != 0 &&
          errno != EEXIST) {
        die("mkdir", name);
      }
      int sub_source = openat(source_dir, name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int sub_target = openat(target_dir, name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_source < 0 || sub_target < 0) die("open folder", name);
      move_folder(sub_source, sub_target);
      if (copying || linking) {
        if (n_folders == cap_folders) {
          cap_folders = cap_folders ? 2 * cap_folders : 256;
          folders = realloc(folders, cap_folders * sizeof *folders);
          if (!folders) die("realloc", "");
        }
        folders[n_folders].parent = source_dir;
        folders[n_folders].name = strdup(name);
        ++n_folders;
      } else {
        close(sub_source);
        close(sub_target);
        if (unlinkat(source_dir, name, AT_REMOVEDIR) != 0) die("rmdir", name);
      }
    } else if (linking) {
      link_file(source_dir, target_dir, name);
    } else if (copying) {
      copy_file(source_dir, target_dir, name, &st);
    } else if (renameat(source_dir, name, target_dir, name) != 0) {
      die("rename", name);
    }
  }
  closedir(d);
}

int main(int argc, char** argv) {
  linking = argc == 4 && strcmp(argv[1], "--link") == 0;
  if (argc != 3 + linking) {
    fprintf(stderr, "usage: rename_mover [--link] SOURCE TARGET\n");
    return 2;
  }
  argv += linking;
  int source = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source < 0) die("open", argv[1]);
  if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) die("mkdir", argv[2]);
  int target = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target < 0) die("open", argv[2]);
  struct stat s, t;
  if (fstat(source, &s) != 0 || fstat(target, &t) != 0) die("stat", "top");
  copying = s.st_dev != t.st_dev;
  if (linking && copying) {
    errno = EXDEV;
    die("link into", argv[2]);
  }
  if (!copying && syncfs(source) != 0) die("syncfs", argv[1]);
  move_folder(source, target);
  if (syncfs(target) != 0) die("syncfs", argv[2]);
  if (copying) {
    for (size_t i = 0; i < n_pendings; ++i) {
      if (renameat(pendings[i].target_dir, pendings[i].temp,
                   pendings[i].target_dir, pendings[i].name) != 0) {
        die("rename", pendings[i].temp);
      }
    }
    if (syncfs(target) != 0) die("syncfs", argv[2]);
  }
  if (copying || linking) {
    for (size_t i = 0; i < n_pendings; ++i) {
      if (unlinkat(pendings[i].source_dir, pendings[i].name, 0) != 0) {
        die("unlink", pendings[i].name);
      }
    }
    for (size_t i = 0; i < n_folders; ++i) {
      if (unlinkat(folders[i].parent, folders[i].name, AT_REMOVEDIR) != 0) {
        die("rmdir", folders[i].name);
      }
    }
  }
  if (rmdir(argv[1]) != 0) die("rmdir", argv[1]);
  return 0;
}
