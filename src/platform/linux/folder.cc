// The open folder and its listing, and the entries named by path.

#include "folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "copies.h"
#include "copy_batch.h"
#include "descriptors.h"
#include "moves.h"
#include "process.h"
#include "update_links.h"
#include "working_links.h"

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

// Whether |name| names one entry of a folder: not empty, no '/', neither
// "." nor "..".
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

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

  // Looked at, not opened: a file that goes itself into place is held
  // under a lease, which an open would break.
  bool ResolvesToFile(const std::string& name, struct stat* st) {
    UniqueFd fd(OpenBeneath(
        root_->get(), beneath_.empty() ? name : beneath_ + "/" + name, O_PATH));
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

bool FindPath(const std::string& path, FindData* data) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  data->name = LastComponent(path);
  data->attributes = AttributesOf(st);
  data->last_write = ToLocalTime(st.st_mtim);
  data->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

uint32_t PathAttributes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return kInvalidAttributes;
  return AttributesOf(st);
}

std::unique_ptr<Folder> TopFolder(int fd, bool update, DescriptorCache* folders,
                                  CopyBatch* batch) {
  auto shared = std::make_shared<const UniqueFd>(fd);
  return std::make_unique<PosixFolder>(
      folders, batch, std::make_shared<FolderHandle>(folders, shared), shared,
      "", update);
}

std::unique_ptr<Folder> OpenTopFolder(const std::string& path, bool update,
                                      DescriptorCache* folders,
                                      CopyBatch* batch, std::string* reason) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (reason) *reason = std::strerror(errno);
    return nullptr;
  }
  return TopFolder(fd, update, folders, batch);
}

bool SameFolderPaths(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         SameFile(sa, sb);
}

PosixFolder::PosixFolder(DescriptorCache* folders, CopyBatch* batch,
                         std::shared_ptr<FolderHandle> handle, SharedFd root,
                         std::string beneath, bool update)
    : folders_(folders),
      batch_(batch),
      handle_(std::move(handle)),
      root_(std::move(root)),
      beneath_(std::move(beneath)),
      update_(update),
      dev_(handle_->dev()) {}

std::unique_ptr<Folder> PosixFolder::Child(const std::string& name, bool follow,
                                           SharedFd fd, SharedFd root,
                                           std::string beneath) {
  return std::make_unique<PosixFolder>(
      folders_, batch_,
      std::make_shared<FolderHandle>(folders_, handle_, name, follow,
                                     std::move(fd)),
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
  if (mkdirat(dir, name.c_str(), 0777) == 0) batch_->Touched(held, dev_);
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
  if (!update_) {
    return OpenWorkingLink(root_->get(), Beneath(name), dir, name, flags,
                           beneath);
  }
  *beneath = true;
  return OpenBeneath(root_->get(), Beneath(name), flags);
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

int PosixFolder::OpenSource(const std::string& name, struct stat* st,
                            bool* entry_itself) {
  if (!IsEntryName(name)) return -1;
  SharedFd held = Open();
  if (!held) return -1;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A file this run holds under a lease, to go itself, refuses the open
  // (EWOULDBLOCK) once and is copied instead; then it opens.
  auto open_once_more = [this](int fd, const std::function<int()>& open) {
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    batch_->LetGoBrokenLeases();
    return open();
  };
  const int dir = held->get();
  auto by_name = [dir, &name, flags] {
    return openat(dir, name.c_str(), flags | O_NOFOLLOW);
  };
  UniqueFd in(open_once_more(by_name(), by_name));
  if (entry_itself != nullptr) *entry_itself = in.get() >= 0;
  if (in.get() < 0 && errno == ELOOP) {
    // A link: in the update only to a file inside the update.
    std::function<int()> through = [this, dir, &name, flags] {
      return update_ ? OpenBeneath(root_->get(), Beneath(name), flags)
                     : openat(dir, name.c_str(), flags);
    };
    in.Reset(open_once_more(through(), through));
  }
  if (in.get() < 0 || fstat(in.get(), st) != 0 || !S_ISREG(st->st_mode)) {
    return -1;
  }
  return in.Release();
}

bool PosixFolder::CopyFileFrom(Folder* source_folder, const std::string& name) {
  errno = 0;
  if (MakeCopy(source_folder, name)) return true;
  batch_->CopyFailed(errno);
  return false;
}

bool PosixFolder::MakeCopy(Folder* source_folder, const std::string& name) {
  struct stat source;
  bool entry_itself = false;
  PosixFolder* from = static_cast<PosixFolder*>(source_folder);
  UniqueFd in(from->OpenSource(name, &source, &entry_itself));
  if (in.get() < 0) return false;
  SharedFd held = Open();
  if (!held) return false;
  const int dir = held->get();
  CopyTarget target;
  target.folder = handle_;
  target.dir = dir;
  target.dev = dev_;
  target.name = name;
  // The entry itself: a link is replaced as the link it is.
  if (found_valid_ && found_name_ == name) {
    target.old = found_;
    target.replaces = true;
  } else if (fstatat(dir, name.c_str(), &target.old, AT_SYMLINK_NOFOLLOW) ==
             0) {
    target.replaces = true;
  } else if (errno != ENOENT) {
    return false;
  }
  target.readied = readied_ && readied_name_ == name;
  readied_ = false;
  target.open_link = [this, dir, &name](int flags) {
    bool beneath;
    return OpenThroughLink(dir, name, flags, &beneath);
  };
  // Two names of one file, the update's and this one, are a file a cut run
  // put in place: only its update's name is left to go. One folder's entry
  // is never its own target.
  const bool other_folder = !SameAs(from);
  if (other_folder && entry_itself && TakeLanded(source, target, batch_)) {
    Changed();
    return true;
  }
  if (!MayCopyOver(target, source, *batch_)) return false;
  Changed();
  if (other_folder && entry_itself &&
      MoveItself(&in, source, from->handle_, target, batch_)) {
    return true;
  }
  return WriteCopy(in.get(), source, target, batch_);
}

bool PosixFolder::DeleteFile(const std::string& name) {
  if (!IsEntryName(name)) return false;
  auto remove = [this, &name] {
    SharedFd held = Open();
    struct stat st;
    if (!held ||
        fstatat(held->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    Changed();
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return false;
    return unlinkat(held->get(), name.c_str(), 0) == 0;
  };
  const bool removed = remove();
  // The name may no longer be the file that went itself from here.
  MovedFile moved;
  if (update_ && batch_->TakeMoved(*handle_, name, &moved)) {
    LeaveMovedAlone(moved, batch_);
  }
  return removed;
}

// A link is no folder to unlinkat, even one that names a folder.
bool PosixFolder::RemoveFolder(const std::string& name) {
  if (!IsEntryName(name)) return false;
  Changed();
  SharedFd held = Open();
  return held && unlinkat(held->get(), name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace internal
}  // namespace korvane
