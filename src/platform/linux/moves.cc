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
constexpr char kCapability[] = "security.capability";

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

// What the target folder open as |dir| gives every file that goes there
// itself.
TargetFolderFacts LookAtFolder(int dir) {
  TargetFolderFacts facts;
  if (!MountOf(dir, &facts.mount)) return facts;
  std::vector<std::string> names;
  if (!AttributeNames(dir, &names)) return facts;
  for (const std::string& name : names)
    if (name == kDefaultAcl || IsSecurityLabel(name)) return facts;
  long flags = 0;
  if (FlagsOf(dir, &flags) &&
      (flags & (kInheritedFlags | FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
    return facts;
  }
  struct fsxattr folder = {};
  if (ioctl(dir, FS_IOC_FSGETXATTR, &folder) == 0 &&
      (folder.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0) {
    facts.project = folder.fsx_projid;
  }
  struct stat st;
  if (fstat(dir, &st) != 0) return facts;
  facts.owner = geteuid();
  facts.group = (st.st_mode & S_ISGID) != 0 ? st.st_gid : getegid();
  facts.usable = true;
  return facts;
}

// The facts of |target|'s folder, looked at once a batch.
TargetFolderFacts FactsOf(const CopyTarget& target, CopyBatch* batch) {
  if (const TargetFolderFacts* known = batch->FactsOf(*target.folder)) {
    return *known;
  }
  const TargetFolderFacts facts = LookAtFolder(target.dir);
  batch->NoteFacts(*target.folder, facts);
  return facts;
}

// Whether the file |in| has, as it is, no flag that a copy would not have,
// and the project that a copy made in the folder gets.
bool FlagsAsACopys(int in, const TargetFolderFacts& folder) {
  long flags = 0;
  if (FlagsOf(in, &flags) && (flags & kCarriedFlags) != 0) return false;
  struct fsxattr file = {};
  if (ioctl(in, FS_IOC_FSGETXATTR, &file) != 0) return true;
  return file.fsx_projid == folder.project;
}

// Whether what is known before the lease lets |source|, open as |in|, go
// itself to |target|, whose folder |folder| describes.
bool MayGoItself(int in, const struct stat& source, const CopyTarget& target,
                 const TargetFolderFacts& folder) {
  if (!S_ISREG(source.st_mode) || source.st_nlink != 1 || IsReadOnly(source) ||
      source.st_dev != target.dev || !folder.usable) {
    return false;
  }
  // A folder korvane may not add to takes a copy written in place: asked for
  // every file, as the copy that is refused falls back to that.
  if (faccessat(target.dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  uint64_t source_mount;
  if (!MountOf(in, &source_mount) || source_mount != folder.mount) {
    return false;
  }
  std::vector<std::string> names;
  if (!AttributeNames(in, &names)) return false;
  for (const std::string& name : names)
    if (name != kAccessAcl) return false;
  return FlagsAsACopys(in, folder);
}

// Removes every extended attribute of |fd|; false where one stays.
bool RemoveAttributes(int fd) {
  std::vector<std::string> names;
  if (!AttributeNames(fd, &names)) return false;
  for (const std::string& name : names)
    if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  return true;
}

// Gives |fd|, which |*st| describes, what a copy for |target| would have:
// the owner and group of a file korvane makes in that folder, which
// |folder| describes, no attribute of its own, the kept attributes and
// owner of the namesake, and |source|'s mode, last; |*st| as it then is.
// Once the file is korvane's, no one else may change its owner or mode: a
// file that is already needs no change of either, nor one that already has
// the mode it is to land with.
// Its former owner changes mode and attributes by name until the chown,
// lease or not: a file left writable by others (its mode, or an ACL's mask)
// is made writable by korvane alone before its attributes go, so that none
// is added after.
bool GiveWhatACopyHas(int fd, const struct stat& source,
                      const CopyTarget& target, const TargetFolderFacts& folder,
                      struct stat* st) {
  // |*st| is looked at again only after a call that may change more than
  // it asked for: a change of owner clears set-user-ID and set-group-ID, an
  // ACL that the namesake gives sets the group bits.
  if (st->st_uid != folder.owner || st->st_gid != folder.group) {
    if (fchown(fd, folder.owner, folder.group) != 0 || fstat(fd, st) != 0) {
      return false;
    }
  }
  constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  if ((st->st_mode & kOthersWrite) != 0) {
    const mode_t mode = st->st_mode & 07777 & ~kOthersWrite;
    if (fchmod(fd, mode) != 0) return false;
    st->st_mode = (st->st_mode & S_IFMT) | mode;
  }
  if (!RemoveAttributes(fd)) return false;
  if (target.replaces && S_ISREG(target.old.st_mode)) {
    KeepOwnerAndAttributes(target.dir, target.name, target.old, fd, st);
    if (fstat(fd, st) != 0) return false;
  }
  const mode_t mode = LandedModeOf(source, *st);
  if ((st->st_mode & 07777) == mode) return true;
  if (fchmod(fd, mode) != 0) return false;
  st->st_mode = (st->st_mode & S_IFMT) | mode;
  return true;
}

// Gives the source |fd|, which went no further than the update, back the
// owner, group and mode it had there as |source|: it stays the update's file
// under every name it has, some perhaps outside the update.
void GiveBack(int fd, const struct stat& source) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if ((st.st_uid != source.st_uid || st.st_gid != source.st_gid) &&
      fchown(fd, source.st_uid, source.st_gid) != 0) {
    return;
  }
  fchmod(fd, source.st_mode & 07777);
}

// Whether |name| of |folder| leads to the file |file|, or cannot be looked
// at.
bool NamedThere(FolderHandle& folder, const std::string& name,
                const struct stat& file) {
  SharedFd held = folder.Open();
  struct stat there;
  if (!held) return true;
  if (fstatat(held->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno != ENOENT;
  }
  return SameFile(there, file);
}

}  // namespace

bool MoveItself(UniqueFd* in, const struct stat& source,
                const std::shared_ptr<FolderHandle>& source_folder,
                const CopyTarget& target, CopyBatch* batch) {
  const int fd = in->get();
  if (!batch->MayHoldAnotherFile()) return false;
  const TargetFolderFacts folder = FactsOf(target, batch);
  if (!MayGoItself(fd, source, target, folder)) return false;
  // The lease is refused while any other open file description of the file
  // exists, a mapping or a running program's included; once it is held, an
  // open or truncate by anyone else waits until it is let go.
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  struct stat now;
  PendingCopy copy;
  if (fstat(fd, &now) != 0 || !SameFile(now, source) || now.st_nlink != 1 ||
      !GiveWhatACopyHas(fd, source, target, folder, &now) ||
      fcntl(fd, F_GETLEASE) != F_WRLCK) {
    const int error = errno;
    GiveBack(fd, source);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = error;
    return false;
  }
  copy.written = now;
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
  batch->Placed(source, *target.folder, target.name);
  PendingCopy copy;
  copy.folder = target.folder;
  copy.name = target.name;
  copy.replaces = true;
  copy.in_place = true;
  copy.written = source;
  batch->Add(std::move(copy), target.dev);
  return true;
}

bool StillAlone(const PendingCopy& copy, bool linked, const CopyBatch& batch) {
  struct stat st;
  if (fcntl(copy.file.get(), F_GETLEASE) != F_WRLCK ||
      fstat(copy.file.get(), &st) != 0 || st.st_nlink != (linked ? 2u : 1u)) {
    return false;
  }
  // A change of flags that its former owner asked for before the chown may
  // come after it: the kernel asks for the owner before it waits for the
  // file.
  const TargetFolderFacts* folder = batch.FactsOf(*copy.folder);
  if (folder == nullptr || !FlagsAsACopys(copy.file.get(), *folder)) {
    return false;
  }
  if (!linked) return true;
  // So may a file capability that its former owner set in a user namespace
  // of theirs, looked at once, as late as may be: no copy is given one.
  if (fgetxattr(copy.file.get(), kCapability, nullptr, 0) >= 0) return false;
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
  const struct stat source = copy->source;
  *copy = std::move(fresh);
  if (lease != nullptr) {
    *lease = std::move(leased);
  } else {
    GiveBack(leased.get(), source);
  }
  return true;
}

bool ReplaceByCopy(PendingCopy* copy, CopyBatch* batch) {
  const struct stat moved = copy->written;
  copy->replaces = true;
  // The lease is let go only once the installed name no longer leads to the
  // file: whoever waits for it then reaches the update's file only.
  const struct stat source = copy->source;
  UniqueFd lease;
  if (CopyInstead(copy, batch, true, &lease) &&
      PlaceCopy(copy, batch, &moved)) {
    GiveBack(lease.get(), source);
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
  if (lease.get() >= 0 && !NamedThere(*copy->folder, copy->name, moved)) {
    GiveBack(lease.get(), source);
  }
  return false;
}

void GiveBackTaken(const PendingCopy& copy) {
  if (!NamedThere(*copy.folder, copy.name, copy.written)) {
    GiveBack(copy.file.get(), copy.source);
  }
}

void LeaveMovedAlone(const MovedFile& moved, CopyBatch* batch) {
  SharedFd held = moved.folder->Open();
  if (!held) return;
  // Looked at first: the file that has its one name is not opened.
  struct stat st;
  if (fstatat(held->get(), moved.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(st, moved.file) || st.st_nlink == 1) {
    return;
  }
  PendingCopy copy;
  copy.file.Reset(openat(held->get(), moved.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (copy.file.get() < 0 || fstat(copy.file.get(), &st) != 0 ||
      !SameFile(st, moved.file) || st.st_nlink == 1) {
    return;
  }
  copy.folder = moved.folder;
  copy.name = moved.name;
  copy.replaces = true;
  copy.source = st;
  copy.written = st;
  UniqueFd installed;
  // The name taken leads to the update's file, as it was there.
  if (CopyInstead(&copy, batch, true, &installed) &&
      PlaceCopy(&copy, batch, &moved.file)) {
    GiveBack(installed.get(), moved.source);
  }
}

}  // namespace internal
}  // namespace korvane
