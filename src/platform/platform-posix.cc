// The program's system calls on Linux and other POSIX systems. The program
// keeps Windows conventions (attributes, a registry, read-only files that
// cannot be deleted or overwritten); this file maps them onto POSIX.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "posix_locale.h"
#include "reg_file.h"
#include "texts.h"
#include "timestamp.h"
#include "utf8_case.h"

extern char** environ;

namespace korvane {
namespace {

constexpr char kRegistryVariable[] = "KORVANE_REGISTRY";
constexpr char kDefaultRegistry[] = "/etc/korvane/registry.reg";
constexpr size_t kCopyBufferSize = 1 << 20;
constexpr size_t kStdoutBufferSize = 1 << 16;

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  /// Closes the descriptor; false when close reports an error, which may be
  /// the first sign of a write that did not reach the disk.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens |path| for reading and reads it whole; 0 or the errno of the
// failure. Anything but a regular file fails (EISDIR for a folder).
int ReadWholeFile(const std::string& path, std::string* contents) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  *contents = std::move(text);
  return 0;
}

DateTime ToLocalTime(const struct timespec& ts) {
  DateTime t;
  time_t seconds = ts.tv_sec;
  struct tm tm;
  // A time too far out for the calendar gets a year that no stamp holds.
  if (localtime_r(&seconds, &tm) == nullptr || tm.tm_year > INT_MAX - 1900) {
    t.year = INT_MAX;
    return t;
  }
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

bool IsReadOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

// The attribute bits of what |st| describes; read-only comes from the
// owner's write bit, never from access(), which root always passes.
uint32_t AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  uint32_t attributes = kAttrArchive;
  if (IsReadOnly(st)) attributes |= kAttrReadOnly;
  return attributes;
}

std::string StripTrailingSlashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  return path.substr(0, end + 1);
}

std::string LastComponent(const std::string& path) {
  std::string stripped = StripTrailingSlashes(path);
  if (stripped == "/") return stripped;
  size_t slash = stripped.find_last_of('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A file made beside a target and renamed over it once it is complete;
// removed when it was not.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!name_.empty()) unlink(name_.c_str());
  }

  /// Creates an empty file, mode 0600, in the folder of |target|.
  bool Create(const std::string& target) {
    std::string folder = FolderOf(target);
    std::string name = (folder == "/" ? std::string() : folder) + "/" +
                       kTempFilePrefix + "XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    name_ = std::move(name);
    fd_.Reset(fd);
    return true;
  }
  /// Creates an unnamed file (O_TMPFILE) in the folder of |target|: it gets
  /// a name only when linked in place, and vanishes with the process if the
  /// run is cut short before.
  bool CreateUnnamed(const std::string& target) {
    int fd =
        open(FolderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fd_.Reset(fd);
    return true;
  }
  /// Gives the unnamed file the name |target|, which must not exist yet.
  bool LinkAs(const std::string& target) {
    std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
  }
  int fd() const { return fd_.get(); }
  bool Close() { return fd_.Close(); }
  /// Puts the file in place of |target| in one step.
  bool RenameOver(const std::string& target) {
    if (rename(name_.c_str(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  std::string name_;
  UniqueFd fd_;
};

// Copies |size| bytes in the kernel where it can: a shared-extent clone
// where the file system offers one (after the first refusal it is not asked
// again), copy_file_range otherwise, a read/write loop last. A size of 0 may
// be a file whose size the file system does not report (procfs): read it.
bool CopyBytes(int in, int out, off_t size, bool* clone_refused) {
  if (!*clone_refused) {
    if (ioctl(out, FICLONE, in) == 0) return true;
    *clone_refused = true;
  }
  off_t copied = 0;
  while (copied < size) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr,
                                static_cast<size_t>(size - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return true;  // the file shrank meanwhile
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
        errno == EOPNOTSUPP) {
      break;
    }
    return false;
  }
  if (copied == size && size > 0) return true;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    ssize_t n = read(in, buffer.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buffer.get(), static_cast<size_t>(n))) return false;
  }
}

// What the last stats found, kept until the program changes something, so
// that a question asked about a path twice in a row is answered once: the
// listing's look at a source file serves its deletion, and the exact search
// of a target serves the copy over it.
class StatMemo {
 public:
  enum Answer { kUnknown, kFound, kMissing };

  Answer Find(const std::string& path, bool follow, struct stat* st) const {
    const Slot& slot = slots_[follow];
    if (!slot.valid || slot.path != path) return kUnknown;
    if (!slot.found) return kMissing;
    *st = slot.st;
    return kFound;
  }
  /// Keeps what stat found, or (|st| null) that nothing is there.
  void Keep(std::string path, bool follow, const struct stat* st) {
    Slot& slot = slots_[follow];
    slot.valid = true;
    slot.path = std::move(path);
    slot.found = st != nullptr;
    if (st) slot.st = *st;
  }
  void ForgetFollowed() { slots_[1].valid = false; }
  void Forget() { slots_[0].valid = slots_[1].valid = false; }

 private:
  struct Slot {
    bool valid = false;
    bool found = false;
    std::string path;
    struct stat st;
  };
  Slot slots_[2];  // [0]: the path itself (lstat), [1]: followed (stat)
};

// The full path of |name| in a folder of PATH when it is an executable
// file there; empty otherwise.
std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  size_t begin = 0;
  for (;;) {
    size_t end = folders.find(':', begin);
    std::string folder = folders.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::string();
    begin = end + 1;
  }
}

bool IsSetAndNotEmpty(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && *value != '\0';
}

class PosixListing : public Listing {
 public:
  PosixListing(DIR* dir, std::string folder, StatMemo* memo)
      : dir_(dir), folder_(std::move(folder)), memo_(memo) {}
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;
  ~PosixListing() override { closedir(dir_); }

  bool Next(FindData* entry) override {
    for (;;) {
      struct dirent* d = readdir(dir_);
      if (d == nullptr) return false;
      struct stat st;
      // An entry that vanished since readdir saw it is passed over.
      if (fstatat(dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      entry->name = d->d_name;
      memo_->Keep(folder_ + "/" + entry->name, false, &st);
      if (!S_ISLNK(st.st_mode)) {
        entry->attributes = AttributesOf(st);
        entry->last_write = ToLocalTime(st.st_mtim);
        return true;
      }
      // A link to a folder is a reparse point that the mover leaves in
      // place; a link to a file stands for that file.
      struct stat target;
      if (fstatat(dirfd(dir_), d->d_name, &target, 0) != 0) {
        entry->attributes = kAttrArchive | kAttrReparsePoint;
        entry->last_write = ToLocalTime(st.st_mtim);
      } else if (S_ISDIR(target.st_mode)) {
        entry->attributes = kAttrDirectory | kAttrReparsePoint;
        entry->last_write = ToLocalTime(target.st_mtim);
      } else {
        entry->attributes = AttributesOf(target);
        entry->last_write = ToLocalTime(target.st_mtim);
      }
      return true;
    }
  }

 private:
  DIR* dir_;
  std::string folder_;
  StatMemo* memo_;
};

// A key of the registry file.
class RegFileKey : public RegistryKey {
 public:
  RegFileKey(RegFile registry, std::string key)
      : registry_(std::move(registry)), key_(std::move(key)) {}

  bool QueryValueInfo(const std::string& name, uint32_t* type,
                      uint32_t* size) override {
    const RegFile::Value* value = registry_.Find(key_, name);
    if (value == nullptr) return false;
    *type = value->type;
    *size = static_cast<uint32_t>(value->data.size());
    return true;
  }

  bool QueryValueData(const std::string& name, uint32_t* type,
                      std::string* data) override {
    const RegFile::Value* value = registry_.Find(key_, name);
    if (value == nullptr) return false;
    *type = value->type;
    *data = value->data;
    return true;
  }

 private:
  RegFile registry_;
  std::string key_;
};

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv) {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
      arguments_.emplace_back(argv[i]);
    }
    // The first word is the program's name, whatever it was started as.
    if (!arguments_.empty() && arguments_[0].empty()) arguments_[0] = "korvane";
    conventions_.separator = '/';
    conventions_.drive_letters = false;
    conventions_.line_end = "\n";
    conventions_.texts = &kTextsUtf8;
    conventions_.skip_list = {"korvane.exe", "softname.ini", "korvane.log",
                              "korvane"};
    tzset();
  }

  const Conventions& conventions() const override { return conventions_; }

  // The program counts its arguments in one raw command line, as on
  // Windows. The program's name goes in double quotes, so that it is one
  // word whatever it holds (a quote in it becomes a single quote); the
  // arguments follow, each after one blank, as they are. The same text thus
  // counts the same as on a Windows command line: blanks, control
  // characters and "" alone are no argument.
  std::string CommandLine() override {
    std::string line = "\"";
    if (!arguments_.empty()) {
      for (char c : arguments_[0]) line += c == '"' ? '\'' : c;
    }
    line += '"';
    for (size_t i = 1; i < arguments_.size(); ++i) {
      line += ' ';
      line += arguments_[i];
    }
    return line;
  }

  std::string ModuleFileName() override {
    std::vector<char> buffer(256);
    for (;;) {
      ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0) return std::string();
      if (static_cast<size_t>(n) < buffer.size()) {
        return std::string(buffer.data(), static_cast<size_t>(n));
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  RegionalSettings ReadRegionalSettings() override {
    return BuildRegionalSettings(LocaleItemsFromLanginfo(ReadLanginfoTime()));
  }

  DateTime LocalTime() override {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return DateTime();
    return ToLocalTime(now);
  }

  std::string LowerCaseAfterFirst(const std::string& name) override {
    return Utf8LowerCaseAfterFirst(name);
  }

  bool FindExact(const std::string& path, FindData* data) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) memo_.Keep(path, true, nullptr);
      return false;
    }
    memo_.Keep(path, true, &st);
    data->name = LastComponent(path);
    data->attributes = AttributesOf(st);
    data->last_write = ToLocalTime(st.st_mtim);
    return true;
  }

  std::unique_ptr<Listing> StartListing(const std::string& folder) override {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return nullptr;
    return std::make_unique<PosixListing>(dir, folder, &memo_);
  }

  uint32_t GetAttributes(const std::string& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return kInvalidAttributes;
    return AttributesOf(st);
  }

  bool SetAttributes(const std::string& path, uint32_t attributes) override {
    struct stat st;
    StatMemo::Answer known = memo_.Find(path, true, &st);
    if (known == StatMemo::kMissing ||
        (known == StatMemo::kUnknown && stat(path.c_str(), &st) != 0)) {
      return false;
    }
    memo_.Forget();
    mode_t mode = st.st_mode & 07777;
    if (attributes & kAttrReadOnly) {
      mode &= ~static_cast<mode_t>(S_IWUSR);
    } else {
      mode |= S_IWUSR;
    }
    return chmod(path.c_str(), mode) == 0;
  }

  bool CreateFolder(const std::string& path) override {
    memo_.Forget();
    if (path.empty()) return false;
    for (size_t end = 1; end <= path.size(); ++end) {
      if (end < path.size() && path[end] != '/') continue;
      if (path[end - 1] == '/') continue;
      std::string part = path.substr(0, end);
      if (mkdir(part.c_str(), 0777) == 0) continue;
      struct stat st;
      if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // rmdir fails for a symbolic link, even one that names a folder.
  bool RemoveFolder(const std::string& path) override {
    memo_.Forget();
    return rmdir(path.c_str()) == 0;
  }

  bool CopyFile(const std::string& from, const std::string& to) override {
    UniqueFd in(open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return false;
    struct stat source;
    if (fstat(in.get(), &source) != 0 || !S_ISREG(source.st_mode)) {
      return false;
    }
    struct stat target;
    StatMemo::Answer known = memo_.Find(to, true, &target);
    bool target_exists = false;
    if (known == StatMemo::kFound ||
        (known == StatMemo::kUnknown && stat(to.c_str(), &target) == 0)) {
      target_exists = true;
      if (S_ISDIR(target.st_mode)) return false;
      if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
        return false;
      }
      if ((target.st_mode & S_IWUSR) == 0) return false;
    } else if (known == StatMemo::kUnknown && errno != ENOENT) {
      return false;
    }
    // A new target is written unnamed and linked in place: one change of
    // the folder instead of two. An existing one is replaced by a rename.
    TempFile temp;
    const bool unnamed =
        !target_exists && UnnamedFilesWork() && temp.CreateUnnamed(to);
    if (!unnamed && !temp.Create(to)) return false;
    if (!CopyBytes(in.get(), temp.fd(), source.st_size, &clone_refused_)) {
      return false;
    }
    if (fchmod(temp.fd(), source.st_mode & 07777) != 0) return false;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(temp.fd(), times) != 0) return false;
    // The source is another file (tested above), so only |to| changes.
    memo_.ForgetFollowed();
    if (unnamed) return temp.LinkAs(to) && temp.Close();
    if (!temp.Close()) return false;
    return temp.RenameOver(to);
  }

  bool DeleteFile(const std::string& path) override {
    struct stat st;
    bool known = memo_.Find(path, false, &st);
    memo_.Forget();
    if (!known && lstat(path.c_str(), &st) != 0) return false;
    if (IsReadOnly(st)) return false;
    return unlink(path.c_str()) == 0;
  }

  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
  }

  bool SameFolder(const std::string& a, const std::string& b) override {
    struct stat sa;
    struct stat sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override {
    if (ReadWholeFile(path, contents) != 0) {
      *err = kCannotOpenFile + path;
      return false;
    }
    return true;
  }

  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override {
    memo_.Forget();
    const std::string cannot_create = kCannotCreateFile + path;
    struct stat old;
    bool had_old = false;
    if (stat(path.c_str(), &old) == 0) {
      if (S_ISDIR(old.st_mode) || (old.st_mode & S_IWUSR) == 0) {
        *err = cannot_create;
        return false;
      }
      had_old = true;
    } else if (errno != ENOENT) {
      *err = cannot_create;
      return false;
    }
    TempFile temp;
    if (!temp.Create(path)) {
      *err = cannot_create;
      return false;
    }
    for (const std::string& piece : text) {
      if (!WriteAll(temp.fd(), piece.data(), piece.size())) {
        *err = kStreamWriteError;
        return false;
      }
    }
    mode_t mode = had_old ? old.st_mode & 07777 : 0644 & ~CurrentUmask();
    if (fchmod(temp.fd(), mode) != 0) {
      *err = cannot_create;
      return false;
    }
    if (fsync(temp.fd()) != 0 || !temp.Close()) {
      *err = kStreamWriteError;
      return false;
    }
    if (!temp.RenameOver(path)) {
      *err = cannot_create;
      return false;
    }
    return true;
  }

  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override {
    memo_.Forget();
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && IsReadOnly(st)) {
      *err = kCannotCreateFile + path;
      return false;
    }
    UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      *err = kCannotCreateFile + path;
      return false;
    }
    bool written = WriteAll(fd.get(), contents.data(), contents.size());
    if (!fd.Close() || !written) {
      *err = kStreamWriteError;
      return false;
    }
    return true;
  }

  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override {
    err->clear();
    const char* variable = getenv(kRegistryVariable);
    std::string file = variable != nullptr && *variable != '\0'
                           ? std::string(variable)
                           : std::string(kDefaultRegistry);
    std::string text;
    int error = ReadWholeFile(file, &text);
    // Without a registry file no key opens, as a key that is not there.
    if (error == ENOENT) return nullptr;
    if (error != 0) {
      *err = kCannotOpenFile + file;
      return nullptr;
    }
    RegFile registry;
    if (!registry.Parse(text, file, err)) return nullptr;
    if (!registry.HasKey(key)) return nullptr;
    return std::make_unique<RegFileKey>(std::move(registry), key);
  }

  void Echo(const std::string& line) override {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
  }

  void Notice(const std::string& caption, const std::string& text) override {
    fflush(stdout);
    std::string block = caption + "\n" + text + "\n";
    fwrite(block.data(), 1, block.size(), stderr);
    fflush(stderr);
    UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC));
    if (tty.get() < 0) return;
    static constexpr char kPrompt[] = "Press Enter to continue...";
    if (!WriteAll(tty.get(), kPrompt, sizeof kPrompt - 1)) return;
    for (;;) {
      char c;
      ssize_t n = read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return;
    }
  }

  void WriteError(const std::string& text) override {
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
  }

  void OpenLogViewer(const std::string& log_path) override {
    if (!IsSetAndNotEmpty("DISPLAY") && !IsSetAndNotEmpty("WAYLAND_DISPLAY")) {
      return;
    }
    std::string viewer = FindOnPath("xdg-open");
    if (viewer.empty()) return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    // The viewer outlives this run and does not read or write its terminal;
    // a session of its own keeps it open when the terminal closes.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string name = "xdg-open";
    std::string argument = log_path;
    char* argv[] = {name.data(), argument.data(), nullptr};
    pid_t pid;
    posix_spawn(&pid, viewer.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

 private:
  static char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }

  std::vector<std::string> arguments_;
  Conventions conventions_;
  // Whether unnamed files can be linked in place here: /proc must be there.
  bool UnnamedFilesWork() {
    if (unnamed_files_ == 0)
      unnamed_files_ = access("/proc/self/fd", X_OK) == 0 ? 1 : -1;
    return unnamed_files_ > 0;
  }

  StatMemo memo_;
  bool clone_refused_ = false;
  int unnamed_files_ = 0;  // 0: not yet known
};

}  // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv) {
  // Dates follow the user's LC_TIME; nothing else of the locale is used.
  setlocale(LC_TIME, "");
  // Progress written to a file or pipe goes out in large blocks, not a
  // write per line; a terminal stays line-buffered.
  if (!isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOFBF, kStdoutBufferSize);
  return std::make_unique<PosixPlatform>(argc, argv);
}

}  // namespace korvane
