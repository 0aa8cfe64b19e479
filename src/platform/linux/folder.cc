// The open folder, and the rule that nothing in the update leads out of it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "posix_openat2.h"

namespace korvane {
namespace internal {
namespace {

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

}  // namespace

void PushPathParts(const std::string& text, std::vector<std::string>* parts) {
  size_t end = text.size();
  while (end > 0) {
    size_t slash = text.rfind('/', end - 1);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (end > begin) parts->push_back(text.substr(begin, end - begin));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

namespace {

// OpenBeneath where the kernel has no openat2 (before Linux 5.6, or under a
// tool that does not know it): the way is walked one part at a time, each
// opened with O_NOFOLLOW from the folder before it; a link is read and its
// parts walked by the same rule, ".." goes back to the folder held before
// and never above |root|, and an absolute link leads out.
int OpenBeneathByHand(int root, const std::string& path, int flags) {
  constexpr int kMostLinks = 40;
  std::vector<std::string> parts;  // still to walk, the next one last
  PushPathParts(path, &parts);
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
      PushPathParts(std::string(target.data(), static_cast<size_t>(n)), &parts);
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
Openat2Call openat2_replacement = nullptr;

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

}  // namespace

int OpenBeneath(int root, const std::string& path, int flags) {
  const Openat2Call call =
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

namespace {

// A folder's entries, read whole when the listing starts, so that no
// descriptor stays open for it while the walk is below.
class PosixListing : public Listing {
 public:
  PosixListing(std::shared_ptr<FolderHandle> folder, SharedFd root,
               std::string beneath)
      : folder_(std::move(folder)),
        root_(std::move(root)),
        beneath_(std::move(beneath)) {
    Read();
  }

  bool Next(FindData* entry) override {
    while (next_ < names_.size()) {
      const std::string& name = names_[next_++];
      SharedFd dir = folder_->Open();
      if (!dir) {
        failure_ = std::strerror(errno);
        names_.clear();
        return false;
      }
      struct stat st;
      // An entry that vanished since it was listed is passed over.
      if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      entry->name = name;
      if (S_ISLNK(st.st_mode)) {
        // A link stands for the file it leads to only where that is a file
        // inside the update; any other link stays where it is.
        struct stat target;
        if (root_ && ResolvesToFile(entry->name, &target)) {
          st = target;
        } else {
          entry->attributes = kAttrReparsePoint;
          if (fstatat(dir->get(), name.c_str(), &target, 0) == 0 &&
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
    return false;
  }

  std::string Failure() const override {
    return next_ >= names_.size() ? failure_ : std::string();
  }

 private:
  // A descriptor of its own, so that every listing starts at the first
  // entry; closed once the names are read. A read that breaks off keeps the
  // names read so far, and the reason.
  void Read() {
    SharedFd dir = folder_->Open();
    int fd =
        dir ? openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
    if (stream == nullptr) {
      failure_ = std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    for (;;) {
      errno = 0;
      struct dirent* d = readdir(stream);
      if (d == nullptr) {
        if (errno != 0) failure_ = std::strerror(errno);
        break;
      }
      names_.emplace_back(d->d_name);
    }
    closedir(stream);
  }

  bool ResolvesToFile(const std::string& name, struct stat* st) {
    UniqueFd fd(OpenBeneath(root_->get(),
                            beneath_.empty() ? name : beneath_ + "/" + name,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY));
    return fd.get() >= 0 && fstat(fd.get(), st) == 0 && S_ISREG(st->st_mode);
  }

  std::shared_ptr<FolderHandle> folder_;
  SharedFd root_;
  std::string beneath_;
  std::vector<std::string> names_;
  size_t next_ = 0;
  std::string failure_;
};

}  // namespace

bool PosixPlatform::FindExact(const std::string& path, FindData* data) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  data->name = LastComponent(path);
  data->attributes = AttributesOf(st);
  data->last_write = ToLocalTime(st.st_mtim);
  data->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

uint32_t PosixPlatform::GetAttributes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return kInvalidAttributes;
  return AttributesOf(st);
}

namespace {

// Where the |count|th part of |path| ends, as PushPathParts counts them.
size_t EndOfPart(const std::string& path, size_t count) {
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t begin = path.find_first_not_of('/', end);
    if (begin == std::string::npos) break;
    end = path.find('/', begin);
    if (end == std::string::npos) return path.size();
  }
  return end;
}

}  // namespace

std::unique_ptr<Folder> PosixPlatform::TopFolder(int fd, bool update) {
  auto shared = std::make_shared<const UniqueFd>(fd);
  return std::make_unique<PosixFolder>(
      this, std::make_shared<FolderHandle>(&folders_, shared), shared, "",
      update);
}

std::unique_ptr<Folder> PosixPlatform::OpenFolder(const std::string& path,
                                                  bool update,
                                                  std::string* reason) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (reason) *reason = std::strerror(errno);
    return nullptr;
  }
  return TopFolder(fd, update);
}

// The way is walked from the root, or from the current folder, by the rule
// of the working folder's links that lead out of it.
std::unique_ptr<Folder> PosixPlatform::OpenWorkingFolder(
    const std::string& path, std::string* untrusted_link) {
  untrusted_link->clear();
  if (path.empty()) return nullptr;
  UniqueFd root;
  if (path[0] == '/') {
    root.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return nullptr;
  }
  size_t refused_at = 0;
  int fd = OpenThroughTrustedLinks(root.get() >= 0 ? root.get() : AT_FDCWD,
                                   path, O_RDONLY | O_DIRECTORY, &refused_at);
  if (fd >= 0) return TopFolder(fd, false);
  if (refused_at > 0)
    *untrusted_link = path.substr(0, EndOfPart(path, refused_at));
  return nullptr;
}

bool PosixPlatform::SameFolder(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         SameFile(sa, sb);
}

PosixFolder::PosixFolder(PosixPlatform* platform,
                         std::shared_ptr<FolderHandle> handle, SharedFd root,
                         std::string beneath, bool update)
    : platform_(platform),
      handle_(std::move(handle)),
      root_(std::move(root)),
      beneath_(std::move(beneath)),
      update_(update),
      dev_(handle_->dev()) {}

std::unique_ptr<Folder> PosixFolder::Child(const std::string& name, bool follow,
                                           SharedFd fd, SharedFd root,
                                           std::string beneath) {
  return std::make_unique<PosixFolder>(
      platform_,
      std::make_shared<FolderHandle>(platform_->folders(), handle_, name,
                                     follow, std::move(fd)),
      std::move(root), std::move(beneath), update_);
}

std::unique_ptr<Listing> PosixFolder::List() {
  return std::make_unique<PosixListing>(handle_, update_ ? root_ : nullptr,
                                        beneath_);
}

// A link is followed where the folder follows it; any other is reported as
// itself.
bool PosixFolder::Find(const std::string& name, FindData* data) {
  if (!IsEntryName(name)) return false;
  found_valid_ = false;
  readied_ = false;
  SharedFd dir = Open();
  struct stat own;
  if (!dir ||
      fstatat(dir->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  struct stat st = own;
  uint32_t link = 0;
  if (S_ISLNK(own.st_mode)) {
    bool beneath;
    UniqueFd named(OpenThroughLink(dir->get(), name, O_PATH, &beneath));
    if (named.get() < 0 || fstat(named.get(), &st) != 0) {
      st = own;
      link = kAttrReparsePoint;
    }
  }
  found_valid_ = true;
  found_name_ = name;
  found_ = own;
  data->name = name;
  data->attributes = AttributesOf(st) | link;
  data->last_write = ToLocalTime(st.st_mtim);
  data->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

std::unique_ptr<Folder> PosixFolder::Enter(const std::string& name,
                                           std::string* reason) {
  if (!IsEntryName(name)) {
    if (reason) *reason = std::strerror(EINVAL);
    return nullptr;
  }
  SharedFd dir = Open();
  int fd = dir ? openat(dir->get(), name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
               : -1;
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    const bool link =
        dir &&
        fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode);
    if (reason) *reason = link ? std::string() : std::strerror(error);
    return nullptr;
  }
  return Child(name, false, std::make_shared<const UniqueFd>(fd), root_,
               Beneath(name));
}

std::unique_ptr<Folder> PosixFolder::CreateFolder(const std::string& name) {
  if (!IsEntryName(name)) return nullptr;
  Changed();
  SharedFd held = Open();
  if (!held) return nullptr;
  const int dir = held->get();
  if (mkdirat(dir, name.c_str(), 0777) == 0) platform_->Touched(held, dev_);
  int fd = openat(dir, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool beneath = true;
  bool link = false;
  struct stat st;
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) &&
      fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    // A link to a folder that the working folder already holds.
    link = true;
    fd = OpenThroughLink(dir, name, O_RDONLY | O_DIRECTORY, &beneath);
  }
  if (fd < 0) return nullptr;
  auto shared = std::make_shared<const UniqueFd>(fd);
  // Below a trusted link that leads out, links are resolved beneath the
  // folder it led to.
  if (!beneath) return Child(name, link, shared, shared, "");
  return Child(name, link, shared, root_, Beneath(name));
}

int PosixFolder::OpenThroughLink(int dir, const std::string& name, int flags,
                                 bool* beneath) {
  *beneath = true;
  int fd = OpenBeneath(root_->get(), Beneath(name), flags);
  if (fd >= 0 || update_) return fd;
  *beneath = false;
  return OpenThroughTrustedLinks(dir, name, flags);
}

bool PosixFolder::SameAs(Folder* other) {
  const FolderHandle& theirs = *static_cast<PosixFolder*>(other)->handle_;
  return handle_->dev() == theirs.dev() && handle_->ino() == theirs.ino();
}

namespace {

// Whether the folder that |handle| holds is still in the folder
// |parent| holds: its ".." is that folder.
bool StillIn(FolderHandle* handle, const FolderHandle* parent) {
  SharedFd held = handle->Open();
  struct stat up;
  return held && fstatat(held->get(), "..", &up, AT_SYMLINK_NOFOLLOW) == 0 &&
         up.st_dev == parent->dev() && up.st_ino == parent->ino();
}

}  // namespace

// The way the walk came down is compared with |top| by device and inode,
// folder by folder, as long as each was entered without a link; from a
// folder a link led to, a top folder, or this folder where it was moved
// since it was opened, the way up is climbed by "..". So a folder is judged
// where it is now, at a cost that does not grow with the depth of the walk.
bool PosixFolder::LiesIn(Folder* top) {
  // Deeper than any path can reach; ".." ends at the root long before.
  constexpr int kMostLevels = 1 << 20;
  const FolderHandle& goal_handle = *static_cast<PosixFolder*>(top)->handle_;
  FolderHandle* from = handle_.get();
  for (;;) {
    if (from->dev() == goal_handle.dev() && from->ino() == goal_handle.ino()) {
      return true;
    }
    const FolderHandle* parent = from->parent();
    if (parent == nullptr || from->followed()) break;
    if (from == handle_.get() && !StillIn(from, parent)) break;
    from = const_cast<FolderHandle*>(parent);
  }
  SharedFd start = from->Open();
  if (!start) return false;
  struct stat goal;
  goal.st_dev = goal_handle.dev();
  goal.st_ino = goal_handle.ino();
  struct stat here_st;
  UniqueFd here(openat(start->get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < kMostLevels; ++level) {
    if (here.get() < 0 || fstat(here.get(), &here_st) != 0) return false;
    if (SameFile(here_st, goal)) return true;
    UniqueFd up(openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st;
    if (up.get() < 0 || fstat(up.get(), &up_st) != 0 ||
        SameFile(up_st, here_st)) {
      return false;  // the root
    }
    here = std::move(up);
  }
  return false;
}

// The entry itself, never what a link names: a link has no mode of its own
// here and is never read-only.
bool PosixFolder::SetAttributes(const std::string& name, uint32_t attributes) {
  if (!IsEntryName(name)) return false;
  SharedFd held = Open();
  if (!held) return false;
  struct stat st;
  if (found_valid_ && found_name_ == name) {
    st = found_;
  } else if (fstatat(held->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
             0) {
    return false;
  }
  Changed();
  if (S_ISLNK(st.st_mode)) return (attributes & kAttrReadOnly) == 0;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR);
  } else {
    mode |= S_IWUSR;
  }
  return fchmodat(held->get(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

// A rename replaces a file without its write bit, so the bit stays as it
// is: the old file, and any second name of it, keeps its mode. The copy is
// let onto a read-only file only where korvane could have cleared the bit.
bool PosixFolder::ReadyForReplace(const std::string& name,
                                  uint32_t attributes) {
  if (attributes & kAttrReadOnly) return SetAttributes(name, attributes);
  SharedFd held = Open();
  struct stat st;
  if (!held ||
      fstatat(held->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!IsReadOnly(st)) return true;
  if (geteuid() != 0 && st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  readied_ = true;
  readied_name_ = name;
  return true;
}

int PosixFolder::OpenSource(const std::string& name, struct stat* st) {
  if (!IsEntryName(name)) return -1;
  SharedFd held = Open();
  if (!held) return -1;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd in(openat(held->get(), name.c_str(), flags | O_NOFOLLOW));
  if (in.get() < 0 && errno == ELOOP) {
    // A link: in the update only to a file inside the update.
    if (update_) {
      in.Reset(OpenBeneath(root_->get(), Beneath(name), flags));
    } else {
      in.Reset(openat(held->get(), name.c_str(), flags));
    }
  }
  if (in.get() < 0 || fstat(in.get(), st) != 0 || !S_ISREG(st->st_mode)) {
    return -1;
  }
  return in.Release();
}

bool PosixFolder::DeleteFile(const std::string& name) {
  if (!IsEntryName(name)) return false;
  SharedFd held = Open();
  struct stat st;
  if (!held ||
      fstatat(held->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  Changed();
  if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return false;
  return unlinkat(held->get(), name.c_str(), 0) == 0;
}

// A link is no folder to unlinkat, even one that names a folder.
bool PosixFolder::RemoveFolder(const std::string& name) {
  if (!IsEntryName(name)) return false;
  Changed();
  SharedFd held = Open();
  return held && unlinkat(held->get(), name.c_str(), AT_REMOVEDIR) == 0;
}

ScopedOpenat2Replacement::ScopedOpenat2Replacement(Openat2Call call)
    : previous_(openat2_replacement) {
  openat2_replacement = call;
}

ScopedOpenat2Replacement::~ScopedOpenat2Replacement() {
  openat2_replacement = previous_;
}

}  // namespace internal
}  // namespace korvane
