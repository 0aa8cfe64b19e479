// The update's file itself put in place: the checks, the lease, what the
// file is given, and what the flush does where the file stopped being
// korvane's alone.

#include "moves.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "copies.h"
#include "copy_batch.h"
#include "descriptors.h"
#include "kept_attributes.h"

namespace korvane {
namespace internal {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// Flags of a file that a new copy would not have.
constexpr long kCarriedFlags =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL |
    FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL |
    FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL | FS_ENCRYPT_FL |
    FS_VERITY_FL;
// Flags of a folder that a file made in it takes.
constexpr long kInheritedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL |
                                 FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                                 FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                                 FS_NOCOW_FL | FS_DAX_FL | FS_ENCRYPT_FL;

// The names of the extended attributes of |fd|, into |*names|; true with
// none where the file system has none.
bool AttributeNames(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> list(1024);
  ssize_t n = flistxattr(fd, list.data(), list.size());
  if (n < 0 && errno == ERANGE) {
    n = flistxattr(fd, nullptr, 0);
    if (n < 0) return false;
    list.resize(static_cast<size_t>(n));
    n = flistxattr(fd, list.data(), list.size());
  }
  if (n < 0) return errno == ENOTSUP || errno == ENOSYS;
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    names->emplace_back(&list[at]);
    at += names->back().size() + 1;
  }
  return true;
}

bool IsSecurityLabel(const std::string& name) {
  return name.rfind("security.", 0) == 0;
}

// The inode flags of |fd|, into |*flags|; false where the file system keeps
// none.
bool FlagsOf(int fd, long* flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
  *flags = static_cast<unsigned int>(value);
  return true;
}

// Whether the file |in| has, as it is, the flags and project that a copy
// made in the folder |dir| would get, and the folder takes new names.
bool FlagsAsACopys(int in, int dir) {
  long file_flags = 0;
  long folder_flags = 0;
  if (FlagsOf(in, &file_flags) && (file_flags & kCarriedFlags) != 0) {
    return false;
  }
  if (FlagsOf(dir, &folder_flags) &&
      (folder_flags & (kInheritedFlags | FS_IMMUTABLE_FL | FS_APPEND_FL)) !=
          0) {
    return false;
  }
  struct fsxattr file = {};
  struct fsxattr folder = {};
  if (ioctl(in, FS_IOC_FSGETXATTR, &file) != 0) return true;
  if (ioctl(dir, FS_IOC_FSGETXATTR, &folder) != 0) return file.fsx_projid == 0;
  const unsigned expected =
      (folder.fsx_xflags & FS_XFLAG_PROJINHERIT) ? folder.fsx_projid : 0;
  return file.fsx_projid == expected;
}

// The mount that |fd| lies on; false where the system does not say.
bool MountOf(int fd, uint64_t* mount) {
  struct statx stx = {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  *mount = stx.stx_mnt_id;
  return true;
}

// Whether what is known before the lease lets |source|, open as |in|, go to
// |target| itself.
bool MayGoItself(int in, const struct stat& source, const CopyTarget& target) {
  if (!S_ISREG(source.st_mode) || source.st_nlink != 1 || IsReadOnly(source) ||
      source.st_dev != target.dev) {
    return false;
  }
  // A folder korvane may not add to takes a copy written in place.
  if (faccessat(target.dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  uint64_t source_mount;
  uint64_t target_mount;
  if (!MountOf(in, &source_mount) || !MountOf(target.dir, &target_mount) ||
      source_mount != target_mount) {
    return false;
  }
  std::vector<std::string> names;
  if (!AttributeNames(target.dir, &names)) return false;
  for (const std::string& name : names)
    if (name == kDefaultAcl || IsSecurityLabel(name)) return false;
  if (!AttributeNames(in, &names)) return false;
  for (const std::string& name : names)
    if (name != kAccessAcl) return false;
  return FlagsAsACopys(in, target.dir);
}

// Removes every extended attribute of |fd|; false where one stays.
bool RemoveAttributes(int fd) {
  std::vector<std::string> names;
  if (!AttributeNames(fd, &names)) return false;
  for (const std::string& name : names)
    if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  return true;
}

// Gives |fd| what a copy for |target| would have: the owner and group of a
// file korvane makes in that folder, no attribute of its own, the kept
// attributes and owner of the namesake, and |source|'s mode, last.
bool GiveWhatACopyHas(int fd, const struct stat& source,
                      const CopyTarget& target) {
  struct stat folder;
  if (fstat(target.dir, &folder) != 0) return false;
  const gid_t group =
      (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : getegid();
  if (fchown(fd, geteuid(), group) != 0) return false;
  if (!RemoveAttributes(fd)) return false;
  if (target.replaces && S_ISREG(target.old.st_mode)) {
    KeepOwnerAndAttributes(target.dir, target.name, target.old, fd);
  }
  return fchmod(fd, LandedMode(source, fd)) == 0;
}

}  // namespace

bool MoveItself(UniqueFd* in, const struct stat& source,
                const std::shared_ptr<FolderHandle>& source_folder,
                const CopyTarget& target, CopyBatch* batch) {
  const int fd = in->get();
  if (!batch->MayHoldAnotherFile() || !MayGoItself(fd, source, target)) {
    return false;
  }
  // The lease is refused while any other open file description of the file
  // exists, a mapping or a running program's included; once it is held, an
  // open or truncate by anyone else waits until it is let go.
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  struct stat now;
  PendingCopy copy;
  if (fstat(fd, &now) != 0 || !SameFile(now, source) || now.st_nlink != 1 ||
      !GiveWhatACopyHas(fd, source, target) ||
      fcntl(fd, F_GETLEASE) != F_WRLCK || fstat(fd, &copy.written) != 0) {
    const int error = errno;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = error;
    return false;
  }
  copy.folder = target.folder;
  copy.name = target.name;
  copy.replaces = target.replaces;
  copy.itself = true;
  copy.source_folder = source_folder;
  copy.source = source;
  copy.file = std::move(*in);
  batch->Add(std::move(copy), target.dev);
  return true;
}

bool TakeLanded(const struct stat& source, const CopyTarget& target,
                CopyBatch* batch) {
  if (!target.replaces || !S_ISREG(source.st_mode) ||
      !SameFile(source, target.old) || source.st_nlink != 2 ||
      batch->PlacedByThisRun(source)) {
    return false;
  }
  batch->Placed(source);
  batch->PlacedName(*target.folder, target.name);
  PendingCopy copy;
  copy.folder = target.folder;
  copy.name = target.name;
  copy.replaces = true;
  copy.in_place = true;
  copy.written = source;
  batch->Add(std::move(copy), target.dev);
  return true;
}

bool StillAlone(const PendingCopy& copy, bool linked) {
  struct stat st;
  if (fcntl(copy.file.get(), F_GETLEASE) != F_WRLCK ||
      fstat(copy.file.get(), &st) != 0 || st.st_nlink != (linked ? 2u : 1u)) {
    return false;
  }
  if (!linked) return true;
  // The second name is still the update's.
  SharedFd source = copy.source_folder->Open();
  struct stat named;
  return source &&
         fstatat(source->get(), copy.name.c_str(), &named,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(named, st);
}

bool CopyInstead(PendingCopy* copy, CopyBatch* batch, bool sync,
                 UniqueFd* lease) {
  SharedFd held = copy->folder->Open();
  if (!held || lseek(copy->file.get(), 0, SEEK_SET) != 0) return false;
  CopyTarget target;
  target.folder = copy->folder;
  target.dir = held->get();
  target.dev = copy->written.st_dev;
  target.name = copy->name;
  target.replaces = copy->replaces;
  // The file was given what the copy needs: the copy takes it from there.
  CopyOptions options;
  options.attributes_of = copy->file.get();
  options.sync = sync;
  PendingCopy fresh;
  bool no_temp;
  if (!WriteUnplaced(copy->file.get(), copy->source, target, batch, options,
                     &fresh, &no_temp)) {
    return false;
  }
  UniqueFd leased = std::move(copy->file);
  *copy = std::move(fresh);
  if (lease != nullptr) *lease = std::move(leased);
  return true;
}

bool ReplaceByCopy(PendingCopy* copy, CopyBatch* batch) {
  const struct stat moved = copy->written;
  copy->replaces = true;
  // The lease is let go only once the installed name no longer leads to the
  // file: whoever waits for it then reaches the update's file only.
  UniqueFd lease;
  if (CopyInstead(copy, batch, true, &lease) &&
      PlaceCopy(copy, batch, &moved)) {
    return true;
  }
  SharedFd held = copy->folder->Open();
  struct stat there;
  if (held &&
      fstatat(held->get(), copy->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      SameFile(there, moved)) {
    unlinkat(held->get(), copy->name.c_str(), 0);
  }
  return false;
}

}  // namespace internal
}  // namespace korvane
