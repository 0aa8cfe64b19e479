// Times ways of making many new small files durable: write them all and
// sync the file system once; start each file's writeback as it is written
// (sync_file_range) and wait for each at the end (fdatasync); or write and
// fdatasync each file at once. The first two also in batches.
//
//   flush_bench FOLDER [--files N] [--size BYTES] [--batch N] [--runs N]
//
// Every way writes the files into a fresh sub-folder of FOLDER; the file
// system is synced before each timed part and the files are removed after
// it. The ways take turns run by run; the table shows the median and the
// spread. Where a way waits for each file, the folder itself is fsynced at
// the end (of each batch) too, so that the new names are as durable as the
// data, as after a syncfs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Way {
  kWriteOnly,      // no flush at all: what the writing itself costs
  kSyncfs,         // (a) write all, then one syncfs
  kRangeThenData,  // (b) write + sync_file_range(WRITE) each, fdatasync each
  kDataEach,       // (c) write + fdatasync each at once
  kSyncfsBatched,  // (a) per batch
  kRangeBatched,   // (b) per batch
};

struct WayInfo {
  Way way;
  const char* name;
};

const WayInfo kWays[] = {
    {Way::kWriteOnly, "write only, no flush"},
    {Way::kSyncfs, "(a) write all, one syncfs"},
    {Way::kRangeThenData,
     "(b) sync_file_range(WRITE) each, fdatasync each at the end"},
    {Way::kDataEach, "(c) fdatasync each at once"},
    {Way::kSyncfsBatched, "(a) batches: syncfs per batch"},
    {Way::kRangeBatched,
     "(b) batches: sync_file_range each, fdatasync each at batch end"},
};

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "flush_bench: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Options {
  std::string folder;
  int files = 20000;
  int size = 4096;
  int batch = 1000;
  int runs = 3;
};

class Bench {
 public:
  explicit Bench(const Options& options) : o_(options) {
    data_.resize(o_.size);
    // As many descriptors as a way keeps open at once, where allowed; else
    // files are opened again for their fdatasync.
    const rlim_t want = static_cast<rlim_t>(o_.files) + 64;
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      if (rl.rlim_cur < want) {
        rlimit raised = {want, std::max(want, rl.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
          raised = {rl.rlim_max, rl.rlim_max};
          setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &rl);
      }
      keep_open_ = rl.rlim_cur >= want;
    }
    top_ = open(o_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top_ < 0) Die(o_.folder);
  }

  bool keeps_open() const { return keep_open_; }

  // One timed run of |way|; seconds.
  double Run(Way way, int run) {
    std::string name = "flush-bench-" + std::to_string(getpid()) + "-" +
                       std::to_string(run) + "-" +
                       std::to_string(static_cast<int>(way));
    if (mkdirat(top_, name.c_str(), 0755) != 0) Die("mkdir " + name);
    int dir = openat(top_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) Die("open " + name);
    if (syncfs(dir) != 0) Die("syncfs");

    double start = Now();
    switch (way) {
      case Way::kWriteOnly:
        for (int i = 0; i < o_.files; ++i) close(Write(dir, i));
        break;
      case Way::kSyncfs:
        for (int i = 0; i < o_.files; ++i) close(Write(dir, i));
        if (syncfs(dir) != 0) Die("syncfs");
        break;
      case Way::kRangeThenData:
        RangeThenData(dir, 0, o_.files);
        break;
      case Way::kDataEach:
        for (int i = 0; i < o_.files; ++i) {
          int fd = Write(dir, i);
          if (fdatasync(fd) != 0) Die("fdatasync");
          close(fd);
        }
        if (fsync(dir) != 0) Die("fsync of the folder");
        break;
      case Way::kSyncfsBatched:
        for (int first = 0; first < o_.files; first += o_.batch) {
          int end = std::min(o_.files, first + o_.batch);
          for (int i = first; i < end; ++i) close(Write(dir, i));
          if (syncfs(dir) != 0) Die("syncfs");
        }
        break;
      case Way::kRangeBatched:
        for (int first = 0; first < o_.files; first += o_.batch)
          RangeThenData(dir, first, std::min(o_.files, first + o_.batch));
        break;
    }
    double seconds = Now() - start;

    for (int i = 0; i < o_.files; ++i)
      if (unlinkat(dir, FileName(i).c_str(), 0) != 0) Die("unlink");
    close(dir);
    if (unlinkat(top_, name.c_str(), AT_REMOVEDIR) != 0) Die("rmdir " + name);
    if (syncfs(top_) != 0) Die("syncfs");
    return seconds;
  }

 private:
  static std::string FileName(int i) {
    char name[32];
    snprintf(name, sizeof name, "file%06d.dat", i);
    return name;
  }

  // Creates file |i| with its contents; returns the open descriptor.
  int Write(int dir, int i) {
    snprintf(data_.data(), data_.size(), "file %d ", i);
    int fd = openat(dir, FileName(i).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Die("create");
    size_t done = 0;
    while (done < data_.size()) {
      ssize_t n = write(fd, data_.data() + done, data_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("write");
      }
      done += static_cast<size_t>(n);
    }
    return fd;
  }

  // (b) for files [first, end): writeback started as each is written, then
  // each waited for, then the folder.
  void RangeThenData(int dir, int first, int end) {
    std::vector<int> fds;
    fds.reserve(end - first);
    for (int i = first; i < end; ++i) {
      int fd = Write(dir, i);
      if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        Die("sync_file_range");
      if (keep_open_) {
        fds.push_back(fd);
      } else {
        close(fd);
      }
    }
    for (int i = first; i < end; ++i) {
      int fd = keep_open_
                   ? fds[i - first]
                   : openat(dir, FileName(i).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Die("open again");
      if (fdatasync(fd) != 0) Die("fdatasync");
      close(fd);
    }
    if (fsync(dir) != 0) Die("fsync of the folder");
  }

  Options o_;
  std::vector<char> data_;
  bool keep_open_ = false;
  int top_ = -1;
};

int Number(const char* text, const char* option) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 1 || value > 100000000) {
    fprintf(stderr, "flush_bench: %s takes a positive number\n", option);
    exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--files") {
      o.files = Number(argv[++i], "--files");
    } else if (i + 1 < argc && arg == "--size") {
      o.size = Number(argv[++i], "--size");
    } else if (i + 1 < argc && arg == "--batch") {
      o.batch = Number(argv[++i], "--batch");
    } else if (i + 1 < argc && arg == "--runs") {
      o.runs = Number(argv[++i], "--runs");
    } else if (o.folder.empty() && arg[0] != '-') {
      o.folder = arg;
    } else {
      fprintf(stderr,
              "usage: flush_bench FOLDER [--files N] [--size BYTES] "
              "[--batch N] [--runs N]\n");
      return 2;
    }
  }
  if (o.folder.empty()) {
    fprintf(stderr, "flush_bench: no folder given\n");
    return 2;
  }

  Bench bench(o);
  const int ways = sizeof kWays / sizeof kWays[0];
  std::vector<std::vector<double>> times(ways);
  for (int run = 0; run < o.runs; ++run) {
    for (int k = 0; k < ways; ++k) {
      int w = (k + run) % ways;
      times[w].push_back(bench.Run(kWays[w].way, run));
    }
  }

  printf(
      "%d files of %d bytes, batches of %d, %d runs per way (median, "
      "min-max)%s\n\n",
      o.files, o.size, o.batch, o.runs,
      bench.keeps_open() ? "" : "; files opened again for fdatasync");
  printf("| way | seconds | min–max s | µs per file |\n|---|---|---|---|\n");
  for (int w = 0; w < ways; ++w) {
    std::vector<double> t = times[w];
    std::sort(t.begin(), t.end());
    double median = t.size() % 2 ? t[t.size() / 2]
                                 : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    printf("| %s | %.3f | %.3f–%.3f | %.1f |\n", kWays[w].name, median,
           t.front(), t.back(), median / o.files * 1e6);
  }
  return 0;
}
