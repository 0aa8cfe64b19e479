/*
 * Link racer for scripts/link-race.sh: swaps entries of an update tree with
 * symbolic links to a folder outside it, again and again, while korvane moves
 * the tree.
 *
 *   link_racer PAIRS SEED READY
 *
 * PAIRS holds one pair a line, fields separated by tabs:
 *   kind (d: a folder, f: a file)  folder  name  spare-folder  spare-name
 * where spare-folder/spare-name is a symbolic link to the entry's namesake
 * outside the update. Every folder named is opened once at the start, so a
 * swap always acts on the real folder, wherever it has been moved meanwhile,
 * and never on anything reached through a link.
 *
 * A swap is renameat2(RENAME_EXCHANGE): the entry and its link change places
 * in one step. Each turn picks, at random, one of three ways (and a folder
 * pair half of the time):
 *   - hold: one pair swapped, held for a
 *     few microseconds to about 3 ms, swapped back;
 *   - flicker: one pair swapped back and forth 2 to 400 times in a row, as
 *     fast as the system allows, so that an entry seen one way is the other
 *     a moment later;
 *   - scatter: 2 to 16 pairs swapped at once, held up to 2 ms, swapped back.
 * then pauses up to 100 us. An entry that korvane has moved away cannot be
 * swapped any more; such tries count as missed. Once READY has been created
 * the race is on; SIGTERM ends it, puts every pair still swapped back and
 * prints one line:
 *   swaps N folder-swaps N file-swaps N missed N
 * where a swap is one time an entry was replaced by its link.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

struct pair {
  int folder; /* 1: a folder pair */
  int dir_fd; /* the folder holding the entry */
  char* name;
  int spare_fd; /* the folder holding the link */
  char* spare_name;
  int swapped; /* the link is where the entry was */
};

static volatile sig_atomic_t stop;

static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

static uint64_t rng_state;

static uint64_t next_random(void) {
  /* xorshift64* */
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 2685821657736338717ULL;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* Waits |ns| nanoseconds: short waits spin, longer ones sleep. */
static void pause_ns(uint64_t ns) {
  if (ns < 60000) {
    uint64_t end = now_ns() + ns;
    while (now_ns() < end && !stop) {
    }
    return;
  }
  struct timespec ts = {(time_t)(ns / 1000000000ULL),
                        (long)(ns % 1000000000ULL)};
  nanosleep(&ts, NULL);
}

static int exchange(const struct pair* p) {
  return (int)syscall(SYS_renameat2, p->dir_fd, p->name, p->spare_fd,
                      p->spare_name, RENAME_EXCHANGE);
}

static unsigned long swaps, folder_swaps, file_swaps, missed;

/* A random pair: a folder pair half of the time, where there are any. */
static struct pair* pick(struct pair* pairs, size_t count,
                         size_t folder_pairs) {
  if (folder_pairs > 0 && (folder_pairs == count || next_random() % 2 == 0))
    return &pairs[next_random() % folder_pairs];
  return &pairs[folder_pairs + next_random() % (count - folder_pairs)];
}

/* Puts the link in place of the entry; counts it. */
static int swap(struct pair* p) {
  if (exchange(p) != 0) {
    ++missed;
    return 0;
  }
  p->swapped = 1;
  ++swaps;
  if (p->folder)
    ++folder_swaps;
  else
    ++file_swaps;
  return 1;
}

static int swap_back(struct pair* p) {
  if (exchange(p) != 0) return 0;
  p->swapped = 0;
  return 1;
}

/* Folders are opened once each; |paths| and |fds| remember which. */
static char** paths;
static int* fds;
static size_t folders;

static int folder_fd(const char* path) {
  for (size_t i = 0; i < folders; ++i)
    if (strcmp(paths[i], path) == 0) return fds[i];
  int fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "link_racer: cannot open %s: %s\n", path, strerror(errno));
    exit(2);
  }
  paths = realloc(paths, (folders + 1) * sizeof *paths);
  fds = realloc(fds, (folders + 1) * sizeof *fds);
  if (paths == NULL || fds == NULL) exit(2);
  paths[folders] = strdup(path);
  fds[folders] = fd;
  ++folders;
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: link_racer PAIRS SEED READY\n");
    return 2;
  }
  rng_state =
      strtoull(argv[2], NULL, 10) * 2654435761ULL + 88172645463325252ULL;
  FILE* in = fopen(argv[1], "r");
  if (in == NULL) {
    perror(argv[1]);
    return 2;
  }
  struct pair* pairs = NULL;
  size_t count = 0;
  size_t folder_pairs = 0;
  char* line = NULL;
  size_t cap = 0;
  while (getline(&line, &cap, in) > 0) {
    line[strcspn(line, "\n")] = '\0';
    char* fields[5];
    char* rest = line;
    int n = 0;
    for (; n < 5 && rest != NULL; ++n) fields[n] = strsep(&rest, "\t");
    if (n != 5) {
      fprintf(stderr, "link_racer: bad line in %s\n", argv[1]);
      return 2;
    }
    pairs = realloc(pairs, (count + 1) * sizeof *pairs);
    if (pairs == NULL) return 2;
    struct pair* p = &pairs[count++];
    p->folder = fields[0][0] == 'd';
    p->dir_fd = folder_fd(fields[1]);
    p->name = strdup(fields[2]);
    p->spare_fd = folder_fd(fields[3]);
    p->spare_name = strdup(fields[4]);
    p->swapped = 0;
    if (p->folder) ++folder_pairs;
  }
  fclose(in);
  free(line);
  if (count == 0) {
    fprintf(stderr, "link_racer: no pairs\n");
    return 2;
  }
  /* Folder pairs first, so that half of the picks can go to them. */
  size_t next_folder = 0;
  for (size_t i = 0; i < count; ++i) {
    if (pairs[i].folder) {
      struct pair t = pairs[next_folder];
      pairs[next_folder++] = pairs[i];
      pairs[i] = t;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int ready = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ready < 0) {
    perror(argv[3]);
    return 2;
  }
  close(ready);

  while (!stop) {
    int way = (int)(next_random() % 3);
    if (way == 0) {
      struct pair* p = pick(pairs, count, folder_pairs);
      if (swap(p)) {
        /* Half of the holds are a few microseconds, half up to 3 ms. */
        pause_ns(next_random() % 2 == 0 ? next_random() % 20000
                                        : next_random() % 3000000);
        swap_back(p);
      }
    } else if (way == 1) {
      struct pair* p = pick(pairs, count, folder_pairs);
      int times = 2 + (int)(next_random() % 399);
      for (int t = 0; t < times && !stop; ++t) {
        if (t % 2 == 0 ? !swap(p) : !swap_back(p)) break;
      }
      if (p->swapped) swap_back(p);
    } else {
      struct pair* held[16];
      int want = 2 + (int)(next_random() % 15);
      int n = 0;
      for (int t = 0; t < want; ++t) {
        struct pair* p = pick(pairs, count, folder_pairs);
        if (!p->swapped && swap(p)) held[n++] = p;
      }
      pause_ns(next_random() % 2000000);
      for (int t = n - 1; t >= 0; --t) swap_back(held[t]);
    }
    pause_ns(next_random() % 100000);
  }
  for (size_t i = 0; i < count; ++i)
    if (pairs[i].swapped) exchange(&pairs[i]);
  printf("swaps %lu folder-swaps %lu file-swaps %lu missed %lu\n", swaps,
         folder_swaps, file_swaps, missed);
  return 0;
}
