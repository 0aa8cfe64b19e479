// The program's system calls on Linux (openat2, syncfs, O_TMPFILE). The
// program keeps Windows conventions (attributes, a registry, read-only files
// that cannot be deleted or overwritten); this file maps them onto Linux.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <locale.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "posix_locale.h"
#include "posix_openat2.h"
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
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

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
// |own|, where given, is set to whether |path| is a plain file with one
// name; a link is then not followed, and a file that is not its own is
// left unread.
int ReadWholeFile(const std::string& path, std::string* contents,
                  bool* own = nullptr) {
  const int no_follow = own != nullptr ? O_NOFOLLOW : 0;
  UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow));
  if (fd.get() < 0 && own != nullptr && errno == ELOOP) {
    *own = false;
    return 0;
  }
  if (fd.get() < 0) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (own != nullptr) {
    *own = st.st_nlink == 1;
    if (!*own) return 0;
  }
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
bool CopyContents(int in, int out, off_t size, bool* clone_refused) {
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

// OpenBeneath where the kernel has no openat2 (before Linux 5.6, or under a
// tool that does not know it): the way is walked one part at a time, each
// opened with O_NOFOLLOW from the folder before it; a link is read and its
// parts walked by the same rule, ".." goes back to the folder held before
// and never above |root|, and an absolute link leads out.
int OpenBeneathByHand(int root, const std::string& path, int flags) {
  constexpr int kMostLinks = 40;
  std::vector<std::string> parts;  // still to walk, the next one last
  auto push_parts = [&parts](const std::string& text) {
    size_t end = text.size();
    while (end > 0) {
      size_t slash = text.rfind('/', end - 1);
      size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (end > begin) parts.push_back(text.substr(begin, end - begin));
      if (slash == std::string::npos) break;
      end = slash;
    }
  };
  push_parts(path);
  std::vector<UniqueFd> folders;  // held below |root|, the deepest last
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    const int here = folders.empty() ? root : folders.back().get();
    if (part == ".") continue;
    if (part == "..") {
      if (folders.empty()) {
        errno = EXDEV;
        return -1;
      }
      folders.pop_back();
      continue;
    }
    struct stat st;
    if (fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = readlinkat(here, part.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size() ||
          ++links > kMostLinks) {
        if (n >= 0) errno = ELOOP;
        return -1;
      }
      if (n == 0 || target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      push_parts(std::string(target.data(), static_cast<size_t>(n)));
      continue;
    }
    if (parts.empty()) {
      return openat(here, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }
    UniqueFd next(openat(here, part.c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    folders.push_back(std::move(next));
  }
  errno = EISDIR;  // the way ends in a folder
  return -1;
}

// How often openat2 is asked while it answers EAGAIN, which it does when a
// rename or mount elsewhere raced its lookup; then the way is walked by hand.
constexpr int kOpenat2Attempts = 8;

// Stands in for the kernel's openat2 while a test holds a
// ScopedOpenat2Replacement; null otherwise.
internal::Openat2Call openat2_replacement = nullptr;

#ifdef SYS_openat2
long KernelOpenat2(int dirfd, const char* path, const void* how,
                   std::size_t size) {
  return syscall(SYS_openat2, dirfd, path, how, size);
}
#else
// System headers without openat2's number: it fails as on a kernel before it.
long KernelOpenat2(int, const char*, const void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// Opens |path| beneath the folder |root|: no part of the way, links
// included, may lead out of it, and an absolute link counts as leading out.
int OpenBeneath(int root, const std::string& path, int flags) {
  const internal::Openat2Call call =
      openat2_replacement != nullptr ? openat2_replacement : KernelOpenat2;
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
    long fd = call(root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: a kernel before openat2. EPERM: the seccomp filters of some
    // container runtimes answer a system call they do not know with it.
    if (errno == ENOSYS || errno == EPERM) break;
    if (errno != EAGAIN) return -1;
  }
  return OpenBeneathByHand(root, path, flags);
}

// A name of the form .korvane-XXXXXX for a temporary file, drawn by
// |random|; the caller tries it and draws again while it is taken.
std::string FreshTempName(std::mt19937* random) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = kTempFilePrefix;
  for (int i = 0; i < 6; ++i) name += kChars[(*random)() % (sizeof kChars - 1)];
  return name;
}

using SharedFd = std::shared_ptr<const UniqueFd>;

class PosixPlatform;

// A folder held by its descriptor. Folders of the update know the update
// folder's descriptor and their way down from it, so that a link to a file
// can be resolved beneath the update.
class PosixFolder : public Folder {
 public:
  PosixFolder(PosixPlatform* platform, SharedFd fd, SharedFd root,
              std::string beneath)
      : platform_(platform),
        fd_(std::move(fd)),
        root_(std::move(root)),
        beneath_(std::move(beneath)) {
    struct stat st;
    dev_ = fstat(this->fd(), &st) == 0 ? st.st_dev : 0;
  }

  int fd() const { return fd_->get(); }

  std::unique_ptr<Listing> List() override;
  bool Find(const std::string& name, FindData* data) override;
  std::unique_ptr<Folder> Enter(const std::string& name) override;
  std::unique_ptr<Folder> CreateFolder(const std::string& name) override;
  bool SameAs(Folder* other) override;
  bool SetAttributes(const std::string& name, uint32_t attributes) override;
  bool CopyFileFrom(Folder* source, const std::string& name) override;
  bool DeleteFile(const std::string& name) override;
  bool RemoveFolder(const std::string& name) override;

  /// Writes |in| over the existing file |name| itself.
  bool CopyInPlace(int in, const struct stat& source, const std::string& name);
  /// Opens the file |name| for reading: the entry itself, or, for a link in
  /// the update, the file it leads to inside the update. The descriptor is
  /// checked to be a regular file; -1 otherwise.
  int OpenSource(const std::string& name, struct stat* st);
  void Changed() { found_valid_ = false; }

 private:
  std::string Beneath(const std::string& name) const {
    return beneath_.empty() ? name : beneath_ + "/" + name;
  }

  PosixPlatform* platform_;
  SharedFd fd_;
  SharedFd root_;        // null outside the update
  std::string beneath_;  // the way from |root_| down to this folder
  dev_t dev_;            // the file system it lies on
  // The last entry found: a found target is copied over next.
  bool found_valid_ = false;
  std::string found_name_;
  struct stat found_;
};

class PosixListing : public Listing {
 public:
  PosixListing(DIR* dir, SharedFd root, std::string beneath)
      : dir_(dir), root_(std::move(root)), beneath_(std::move(beneath)) {}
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
      if (S_ISLNK(st.st_mode)) {
        // A link stands for the file it leads to only where that is a file
        // inside the update; any other link stays where it is.
        struct stat target;
        if (root_ && ResolvesToFile(entry->name, &target)) {
          st = target;
        } else {
          entry->attributes = kAttrReparsePoint;
          if (fstatat(dirfd(dir_), d->d_name, &target, 0) == 0 &&
              S_ISDIR(target.st_mode)) {
            entry->attributes |= kAttrDirectory;
          }
          entry->last_write = ToLocalTime(st.st_mtim);
          entry->size = 0;
          return true;
        }
      }
      entry->attributes = AttributesOf(st);
      entry->last_write = ToLocalTime(st.st_mtim);
      entry->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      return true;
    }
  }

 private:
  bool ResolvesToFile(const std::string& name, struct stat* st) {
    UniqueFd fd(OpenBeneath(root_->get(),
                            beneath_.empty() ? name : beneath_ + "/" + name,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY));
    return fd.get() >= 0 && fstat(fd.get(), st) == 0 && S_ISREG(st->st_mode);
  }

  DIR* dir_;
  SharedFd root_;
  std::string beneath_;
};

// A copy written and not yet in place: an unnamed file (or, where the
// system has none, a temporary name) in the target folder.
struct PendingCopy {
  SharedFd folder;
  std::string name;
  UniqueFd file;          // the unnamed file, or -1
  std::string temp_name;  // the named temporary file, or empty
  bool replaces = false;  // a file of that name was there
  bool in_place = false;  // written over the target itself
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
    if (stat(path.c_str(), &st) != 0) return false;
    data->name = LastComponent(path);
    data->attributes = AttributesOf(st);
    data->last_write = ToLocalTime(st.st_mtim);
    data->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  uint32_t GetAttributes(const std::string& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return kInvalidAttributes;
    return AttributesOf(st);
  }

  std::unique_ptr<Folder> OpenFolder(const std::string& path,
                                     bool update) override {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto shared = std::make_shared<const UniqueFd>(fd);
    return std::make_unique<PosixFolder>(this, shared,
                                         update ? shared : nullptr, "");
  }

  void FlushCopies(std::vector<CopyOutcome>* outcomes) override;

  // What the open folders ask of the platform.
  /// Keeps a copy until FlushCopies puts it in place.
  void AddPendingCopy(PendingCopy copy, dev_t dev) {
    Touched(copy.folder, dev);
    pending_.push_back(std::move(copy));
  }
  /// Notes that the file system |dev| of |folder| has changes to make
  /// durable.
  void Touched(const SharedFd& folder, dev_t dev) {
    touched_.emplace(dev, folder);
  }
  /// Whether one more copy may wait open, unnamed: /proc must be there to
  /// link it in, and descriptors must be left for the walk.
  bool MayHoldAnotherFile() {
    if (file_budget_ < 0) {
      file_budget_ = 0;
      struct rlimit files;
      if (access("/proc/self/fd", X_OK) == 0 &&
          getrlimit(RLIMIT_NOFILE, &files) == 0) {
        file_budget_ =
            files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 1 << 20
                ? 1 << 19
                : static_cast<long>(files.rlim_cur) / 2 - 64;
      }
    }
    return static_cast<long>(pending_.size()) < file_budget_;
  }
  bool* clone_refused() { return &clone_refused_; }
  std::mt19937* random() { return &random_; }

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

  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override {
    contents->clear();
    if (ReadWholeFile(path, contents, own) != 0) {
      *err = kCannotOpenFile + path;
      return false;
    }
    return true;
  }

  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override {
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
      // A log that may be written in a folder that may not: written over in
      // place, as a plain save would.
      if (had_old && (errno == EACCES || errno == EPERM || errno == EROFS ||
                      errno == ENAMETOOLONG)) {
        return OverwriteInPlace(path, text, err);
      }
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
    UniqueFd folder(
        open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) fsync(folder.get());
    return true;
  }

  // Empties the existing file |path| and writes |text| into it. A link is
  // not followed: the program folder is no place to trust one.
  bool OverwriteInPlace(const std::string& path,
                        const std::vector<std::string>& text,
                        std::string* err) {
    UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ftruncate(fd.get(), 0) != 0) {
      *err = kCannotCreateFile + path;
      return false;
    }
    for (const std::string& piece : text) {
      if (!WriteAll(fd.get(), piece.data(), piece.size())) {
        *err = kStreamWriteError;
        return false;
      }
    }
    if (fsync(fd.get()) != 0 || !fd.Close()) {
      *err = kStreamWriteError;
      return false;
    }
    return true;
  }

  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override {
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

  // Only a controlling terminal lets someone answer a notice's prompt.
  bool CanAnswerNotice() override {
    UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC));
    return tty.get() >= 0;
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

  bool CanSeeLogViewer() override {
    return IsSetAndNotEmpty("DISPLAY") || IsSetAndNotEmpty("WAYLAND_DISPLAY");
  }

  void OpenLogViewer(const std::string& log_path) override {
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
  std::vector<PendingCopy> pending_;
  // One open folder on each file system changed since the last flush.
  std::map<dev_t, SharedFd> touched_;
  std::mt19937 random_{std::random_device{}()};
  bool clone_refused_ = false;
  long file_budget_ = -1;  // -1: not yet known
};

std::unique_ptr<Listing> PosixFolder::List() {
  // A descriptor of its own, so that every listing starts at the first
  // entry.
  int fd = openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixListing>(dir, root_, beneath_);
}

bool PosixFolder::Find(const std::string& name, FindData* data) {
  found_valid_ = false;
  struct stat st;
  if (fstatat(fd(), name.c_str(), &st, 0) != 0) return false;
  found_valid_ = true;
  found_name_ = name;
  found_ = st;
  data->name = name;
  data->attributes = AttributesOf(st);
  data->last_write = ToLocalTime(st.st_mtim);
  data->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

std::unique_ptr<Folder> PosixFolder::Enter(const std::string& name) {
  int fd = openat(this->fd(), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixFolder>(
      platform_, std::make_shared<const UniqueFd>(fd), root_,
      root_ ? Beneath(name) : std::string());
}

std::unique_ptr<Folder> PosixFolder::CreateFolder(const std::string& name) {
  Changed();
  if (mkdirat(fd(), name.c_str(), 0777) == 0) platform_->Touched(fd_, dev_);
  // A link to a folder that the working folder already holds is followed,
  // as a plain copy would.
  int fd = openat(this->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixFolder>(
      platform_, std::make_shared<const UniqueFd>(fd), root_,
      root_ ? Beneath(name) : std::string());
}

bool PosixFolder::SameAs(Folder* other) {
  struct stat a;
  struct stat b;
  return fstat(fd(), &a) == 0 &&
         fstat(static_cast<PosixFolder*>(other)->fd(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool PosixFolder::SetAttributes(const std::string& name, uint32_t attributes) {
  struct stat st;
  if (found_valid_ && found_name_ == name) {
    st = found_;
  } else if (fstatat(fd(), name.c_str(), &st, 0) != 0) {
    return false;
  }
  Changed();
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR);
  } else {
    mode |= S_IWUSR;
  }
  return fchmodat(fd(), name.c_str(), mode, 0) == 0;
}

int PosixFolder::OpenSource(const std::string& name, struct stat* st) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd in(openat(fd(), name.c_str(), flags | O_NOFOLLOW));
  if (in.get() < 0 && errno == ELOOP) {
    // A link: in the update only to a file inside the update.
    if (root_) {
      in.Reset(OpenBeneath(root_->get(), Beneath(name), flags));
    } else {
      in.Reset(openat(fd(), name.c_str(), flags));
    }
  }
  if (in.get() < 0 || fstat(in.get(), st) != 0 || !S_ISREG(st->st_mode)) {
    return -1;
  }
  return in.Release();
}

bool PosixFolder::CopyFileFrom(Folder* source_folder, const std::string& name) {
  struct stat source;
  UniqueFd in(
      static_cast<PosixFolder*>(source_folder)->OpenSource(name, &source));
  if (in.get() < 0) return false;
  struct stat target;
  bool replaces = false;
  if (found_valid_ && found_name_ == name) {
    target = found_;
    replaces = true;
  } else if (fstatat(fd(), name.c_str(), &target, 0) == 0) {
    replaces = true;
  } else if (errno != ENOENT) {
    return false;
  }
  if (replaces) {
    if (S_ISDIR(target.st_mode)) return false;
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
      return false;
    }
    if ((target.st_mode & S_IWUSR) == 0) return false;
  }
  Changed();
  PendingCopy copy;
  copy.folder = fd_;
  copy.name = name;
  copy.replaces = replaces;
  // The copy is written unnamed where the system allows and gets its name
  // only once it is on disk; a run cut short leaves nothing behind.
  if (platform_->MayHoldAnotherFile()) {
    copy.file.Reset(openat(fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  }
  UniqueFd named;
  if (copy.file.get() < 0) {
    for (int tries = 0; tries < 100 && named.get() < 0; ++tries) {
      copy.temp_name = FreshTempName(platform_->random());
      named.Reset(openat(fd(), copy.temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (named.get() < 0 && errno != EEXIST) break;
    }
    if (named.get() < 0) {
      // No temporary file may be made here: a file that may be written is
      // written over in place, as a plain copy would.
      if (replaces && (errno == EACCES || errno == EPERM)) {
        return CopyInPlace(in.get(), source, name);
      }
      return false;
    }
  }
  const int out = copy.file.get() >= 0 ? copy.file.get() : named.get();
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  bool written =
      CopyContents(in.get(), out, source.st_size, platform_->clone_refused()) &&
      fchmod(out, source.st_mode & 07777) == 0 && futimens(out, times) == 0;
  if (named.get() >= 0) written = named.Close() && written;
  if (!written) {
    if (!copy.temp_name.empty()) unlinkat(fd(), copy.temp_name.c_str(), 0);
    return false;
  }
  platform_->AddPendingCopy(std::move(copy), dev_);
  return true;
}

bool PosixFolder::CopyInPlace(int in, const struct stat& source,
                              const std::string& name) {
  UniqueFd out(
      openat(fd(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (out.get() < 0 || fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ftruncate(out.get(), 0) != 0) {
    return false;
  }
  bool clone_refused = true;  // a clone would need the file empty and ours
  if (!CopyContents(in, out.get(), source.st_size, &clone_refused)) {
    return false;
  }
  // Mode and times as far as the file's owner lets them be set.
  fchmod(out.get(), source.st_mode & 07777);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  futimens(out.get(), times);
  PendingCopy copy;
  copy.folder = fd_;
  copy.name = name;
  copy.file = std::move(out);
  copy.in_place = true;
  platform_->AddPendingCopy(std::move(copy), dev_);
  return true;
}

bool PosixFolder::DeleteFile(const std::string& name) {
  struct stat st;
  if (fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  Changed();
  if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return false;
  return unlinkat(fd(), name.c_str(), 0) == 0;
}

// A link is no folder to unlinkat, even one that names a folder.
bool PosixFolder::RemoveFolder(const std::string& name) {
  Changed();
  return unlinkat(fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Puts one copy in place under its name: an unnamed file is linked in, under
// a temporary name first where it replaces a file.
bool PlaceCopy(PendingCopy* copy, std::mt19937* random) {
  if (copy->in_place) return true;
  const int folder = copy->folder->get();
  std::string from = copy->temp_name;
  if (copy->file.get() >= 0) {
    const std::string self =
        "/proc/self/fd/" + std::to_string(copy->file.get());
    if (!copy->replaces && linkat(AT_FDCWD, self.c_str(), folder,
                                  copy->name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (!copy->replaces && errno != EEXIST) return false;
    for (int tries = 0; tries < 100; ++tries) {
      from = FreshTempName(random);
      if (linkat(AT_FDCWD, self.c_str(), folder, from.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
        break;
      }
      if (errno != EEXIST) return false;
      from.clear();
    }
    if (from.empty()) return false;
  }
  if (renameat(folder, from.c_str(), folder, copy->name.c_str()) == 0) {
    return true;
  }
  unlinkat(folder, from.c_str(), 0);
  return false;
}

void PosixPlatform::FlushCopies(std::vector<CopyOutcome>* outcomes) {
  outcomes->assign(pending_.size(), CopyOutcome::kFailed);
  // The data of every copy reaches the disk before any copy gets its name;
  // the names reach it before any source goes.
  bool durable = true;
  for (const auto& [dev, folder] : touched_)
    if (syncfs(folder->get()) != 0) durable = false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    PendingCopy& copy = pending_[i];
    if (durable && PlaceCopy(&copy, &random_)) {
      (*outcomes)[i] = CopyOutcome::kInPlace;
    } else if (!copy.temp_name.empty()) {
      unlinkat(copy.folder->get(), copy.temp_name.c_str(), 0);
    }
    copy.file.Reset();
  }
  if (!pending_.empty()) {
    bool names_durable = true;
    for (const auto& [dev, folder] : touched_)
      if (syncfs(folder->get()) != 0) names_durable = false;
    if (names_durable) {
      for (CopyOutcome& outcome : *outcomes)
        if (outcome == CopyOutcome::kInPlace) outcome = CopyOutcome::kDurable;
    }
  }
  pending_.clear();
  touched_.clear();
}

}  // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv) {
  // Dates follow the user's LC_TIME; nothing else of the locale is used.
  setlocale(LC_TIME, "");
  // Copies wait open, unnamed, until a batch of them is on disk.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Progress written to a file or pipe goes out in large blocks, not a
  // write per line; a terminal stays line-buffered.
  if (!isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOFBF, kStdoutBufferSize);
  return std::make_unique<PosixPlatform>(argc, argv);
}

namespace internal {

ScopedOpenat2Replacement::ScopedOpenat2Replacement(Openat2Call call)
    : previous_(openat2_replacement) {
  openat2_replacement = call;
}

ScopedOpenat2Replacement::~ScopedOpenat2Replacement() {
  openat2_replacement = previous_;
}

}  // namespace internal
}  // namespace korvane
