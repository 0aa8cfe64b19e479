// Copies of files: the copy written beside its target or over it, and put
// in place under its name.

#include "copies.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "copy_batch.h"
#include "descriptors.h"
#include "kept_attributes.h"
#include "texts.h"

namespace korvane {
namespace internal {
namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

// Copies the bytes [from, to) of |in| to the same place in |out|, in the
// kernel where it can; false with errno set where a write failed. The file
// shrinking meanwhile ends the range early.
bool CopyRange(int in, int out, off_t from, off_t to) {
  off_t in_at = from;
  off_t out_at = from;
  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  while (in_at < to) {
    const size_t left = static_cast<size_t>(to - in_at);
    ssize_t n;
    if (in_kernel) {
      n = copy_file_range(in, &in_at, out, &out_at, left, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                    errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (!buffer) buffer.reset(new char[kCopyBufferSize]);
      n = pread(in, buffer.get(), std::min(left, kCopyBufferSize), in_at);
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = pwrite(out, buffer.get() + done,
                             static_cast<size_t>(n - done), out_at + done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          done += w;
        }
        in_at += n;
        out_at += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
  return true;
}

// Copies only the data of a file that has holes, as SEEK_DATA and SEEK_HOLE
// find it, and gives the copy the file's size: the holes stay holes. False
// with |*unsupported| where the file system cannot say where its data lies.
bool CopyData(int in, int out, off_t size, bool* unsupported) {
  *unsupported = false;
  off_t at = 0;
  while (at < size) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      *unsupported = at == 0;
      return false;
    }
    if (data >= size) break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return false;
    if (hole > size) hole = size;
    if (!CopyRange(in, out, data, hole)) return false;
    at = hole;
  }
  return ftruncate(out, size) == 0;
}

// Copies |size| bytes in the kernel where it can: a shared-extent clone
// where the file system offers one (after the first refusal it is not asked
// again), copy_file_range otherwise (not asked again once |*range_refused|
// says it refused the two file systems), a read/write loop last. Into a
// new, empty file (|fresh|), a source with holes is copied as data and
// holes. A size of 0 may be a file whose size the file system does not
// report (procfs): read it.
bool CopyContents(int in, int out, const struct stat& source, bool fresh,
                  bool* clone_refused, bool* range_refused) {
  const off_t size = source.st_size;
  if (!*clone_refused) {
    if (ioctl(out, FICLONE, in) == 0) return true;
    *clone_refused = true;
  }
  if (fresh && size > 0 && source.st_blocks * 512 < size) {
    bool unsupported;
    if (CopyData(in, out, size, &unsupported)) return true;
    if (!unsupported) return false;
  }
  off_t copied = 0;
  while (copied < size && !*range_refused) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr,
                                static_cast<size_t>(size - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return true;  // the file shrank meanwhile
    if (errno == EINTR) continue;
    // Between two kinds of file system the answer is the same for every
    // file; the others may depend on the file.
    if (errno == EXDEV && copied == 0) *range_refused = true;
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

// A name of the form .korvane-XXXXXX for a temporary file, drawn by
// |random|; the caller tries it and draws again while it is taken.
std::string FreshTempName(std::mt19937* random) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = kTempFilePrefix;
  for (int i = 0; i < 6; ++i) name += kChars[(*random)() % (sizeof kChars - 1)];
  return name;
}

// Locks the whole file open as |fd| for writing, at once or not at all: a
// lock that another process holds on any part of it means that process
// writes it in its own order, and a write in place now would cut across it.
// A file system without locks is written as a plain copy writes it.
bool LockWhole(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int locked = fcntl(fd, F_OFD_SETLK, &whole);
  if (locked != 0 && errno == EINVAL) locked = fcntl(fd, F_SETLK, &whole);
  return locked == 0 || (errno != EAGAIN && errno != EACCES);
}

// The owner's write bit of a read-only file, set for a write in place
// through the descriptor of the entry that was checked (O_PATH, by its
// /proc/self/fd name: no name of the folder is looked up again), and taken
// away again through it unless the write succeeded.
class WriteBitSet {
 public:
  WriteBitSet() = default;
  WriteBitSet(const WriteBitSet&) = delete;
  WriteBitSet& operator=(const WriteBitSet&) = delete;
  ~WriteBitSet() {
    if (entry_.get() < 0) return;
    const int error = errno;
    chmod(Self().c_str(), mode_);
    errno = error;
  }

  /// Sets the bit of |entry|, whose mode is |mode|; false with errno set.
  bool Set(UniqueFd entry, mode_t mode) {
    entry_ = std::move(entry);
    mode_ = mode;
    if (chmod(Self().c_str(), mode | S_IWUSR) == 0) return true;
    entry_.Reset();
    return false;
  }
  /// The file, opened again through the entry's descriptor with |flags|.
  int Open(int flags) const { return open(Self().c_str(), flags); }
  bool IsSet() const { return entry_.get() >= 0; }
  void Keep() { entry_.Reset(); }

 private:
  std::string Self() const {
    return "/proc/self/fd/" + std::to_string(entry_.get());
  }

  UniqueFd entry_;
  mode_t mode_ = 0;
};

// Writes over the existing file of |target| in place: a file itself, or the
// file a link that the folder follows names; only a file of one name.
bool WriteInPlace(int in, const struct stat& source, const CopyTarget& target,
                  CopyBatch* batch) {
  const int dir = target.dir;
  const std::string& name = target.name;
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd out;
  WriteBitSet write_bit;
  struct stat st;
  // Only a file with no other name: a second name (a hard link here, or a
  // file that a followed link names) may lie anywhere.
  auto may_write = [batch](const struct stat& file) {
    return S_ISREG(file.st_mode) && file.st_nlink == 1 &&
           !batch->PlacedByThisRun(file);
  };
  if (S_ISLNK(target.old.st_mode)) {
    // Written through only where the folder follows the link.
    out.Reset(target.open_link(flags));
  } else {
    out.Reset(openat(dir, name.c_str(), flags | O_NOFOLLOW));
    if (out.get() < 0 && errno == EACCES && target.readied &&
        IsReadOnly(target.old)) {
      // A read-only file opens for writing once the bit is set, which
      // happens only once the entry itself is checked, and on it.
      UniqueFd entry(
          openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (entry.get() < 0 || fstat(entry.get(), &st) != 0) return false;
      if (!may_write(st)) {
        errno = EPERM;
        return false;
      }
      const struct stat checked = st;
      if (!write_bit.Set(std::move(entry), st.st_mode & 07777)) return false;
      out.Reset(write_bit.Open(flags));
      if (out.get() >= 0 &&
          (fstat(out.get(), &st) != 0 || !SameFile(st, checked))) {
        return false;
      }
    }
  }
  if (out.get() < 0 || fstat(out.get(), &st) != 0) return false;
  if (!may_write(st)) {
    errno = EPERM;
    return false;
  }
  if (!LockWhole(out.get())) return false;
  // The room for the new contents is taken before the old are touched, so
  // that a full disk leaves the old file whole. A file system without
  // fallocate is written as a plain copy would write it.
  if (source.st_size > 0) {
    int reserved;
    do {
      reserved = fallocate(out.get(), 0, 0, source.st_size);
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      // Some file systems keep what was reserved before the room ran out.
      const int error = errno;
      ftruncate(out.get(), st.st_size);
      errno = error;
      return false;
    }
  }
  bool clone_refused = true;  // a clone would need the file empty and ours
  if (!CopyContents(in, out.get(), source, false, &clone_refused,
                    batch->range_refused(source.st_dev, target.dev))) {
    return false;
  }
  // Where the old contents were longer, their end goes now.
  const off_t end = lseek(out.get(), 0, SEEK_CUR);
  if (end < 0 || ftruncate(out.get(), end) != 0) return false;
  // Mode and times as far as the file's owner lets them be set; its owner
  // and group are still those |st| holds.
  write_bit.Keep();
  fchmod(out.get(), LandedModeOf(source, st));
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  futimens(out.get(), times);
  batch->Placed(st, *target.folder, name);
  PendingCopy copy;
  copy.folder = target.folder;
  copy.name = name;
  copy.file = std::move(out);
  copy.in_place = true;
  batch->Add(std::move(copy), target.dev);
  return true;
}

// Drops the clean cached pages of the large regular file |name| of |dir|,
// as long as it is still the file |target| describes: the copy that
// replaces it then reuses them instead of taking as many fresh ones.
void DropCachedPages(int dir, const std::string& name,
                     const struct stat& target) {
  if (!S_ISREG(target.st_mode) || target.st_size < off_t{kCopyBufferSize}) {
    return;
  }
  UniqueFd old(
      openat(dir, name.c_str(),
             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (old.get() >= 0 && fstat(old.get(), &st) == 0 && SameFile(st, target)) {
    posix_fadvise(old.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
}

// Links the open file |fd| into |folder| as |name|: from the descriptor
// itself where korvane may, which spares the walk of its /proc/self/fd
// name; by that name otherwise. Both lead to the inode the descriptor holds.
bool LinkOpenFile(int fd, int folder, const std::string& name,
                  CopyBatch* batch) {
  bool* refused = batch->link_by_fd_refused();
  if (!*refused) {
    if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Refused for want of the capability, or a file that cannot be linked.
    if (errno != ENOENT) return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) !=
      0) {
    return false;
  }
  *refused = true;
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

TempFile::~TempFile() {
  fd_.Reset();
  if (!name_.empty()) unlink(name_.c_str());
}

bool TempFile::Create(const std::string& folder) {
  std::string name = (folder == "/" ? std::string() : folder) + "/" +
                     kTempFilePrefix + "XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  name_ = std::move(name);
  fd_.Reset(fd);
  return true;
}

bool TempFile::RenameOver(const std::string& target) {
  if (rename(name_.c_str(), target.c_str()) != 0) return false;
  name_.clear();
  return true;
}

bool MayCopyOver(const CopyTarget& target, const struct stat& source,
                 const CopyBatch& batch) {
  if (!target.replaces) return true;
  const int dir = target.dir;
  const std::string& name = target.name;
  if (batch.PlacedByThisRun(target.old) ||
      batch.AnotherSpellingPlaced(*target.folder, dir, name)) {
    return false;
  }
  if (S_ISLNK(target.old.st_mode)) {
    // A folder is no target, nor is a link to one.
    struct stat named;
    return !(fstatat(dir, name.c_str(), &named, 0) == 0 &&
             S_ISDIR(named.st_mode));
  }
  if (S_ISDIR(target.old.st_mode)) return false;
  if (SameFile(target.old, source)) return false;
  return (target.old.st_mode & S_IWUSR) != 0 || target.readied;
}

bool WriteUnplaced(int in, const struct stat& source, const CopyTarget& target,
                   CopyBatch* batch, const CopyOptions& options,
                   PendingCopy* copy, bool* no_temp) {
  const int dir = target.dir;
  *no_temp = false;
  copy->folder = target.folder;
  copy->name = target.name;
  copy->replaces = target.replaces;
  // The copy is written unnamed where the system allows and gets its name
  // only once it is on disk; a run cut short leaves nothing behind. Nothing
  // else can open it before then, so it is made with the source's permission
  // bits, which then mostly need no change (each a transaction of its own).
  if (batch->MayHoldAnotherFile()) {
    copy->file.Reset(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            source.st_mode & 0777));
  }
  UniqueFd named;
  if (copy->file.get() < 0) {
    for (int tries = 0; tries < 100 && named.get() < 0; ++tries) {
      copy->temp_name = FreshTempName(batch->random());
      named.Reset(openat(dir, copy->temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (named.get() < 0 && errno != EEXIST) break;
    }
    if (named.get() < 0) {
      copy->temp_name.clear();
      *no_temp = true;
      return false;
    }
  }
  const int out = copy->file.get() >= 0 ? copy->file.get() : named.get();
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (target.replaces) DropCachedPages(dir, target.name, target.old);
  bool written = CopyContents(in, out, source, true, batch->clone_refused(),
                              batch->range_refused(source.st_dev, target.dev));
  if (written && options.attributes_of >= 0) {
    KeepOwnerAndAttributesOf(options.attributes_of, out);
  } else if (written && target.replaces && S_ISREG(target.old.st_mode)) {
    struct stat now;
    KeepOwnerAndAttributes(dir, target.name, target.old, out,
                           fstat(out, &now) == 0 ? &now : nullptr);
  }
  // A mode the file system cannot hold is left behind, as cp leaves it.
  struct stat made;
  written = written && fstat(out, &made) == 0;
  if (written) {
    const mode_t mode = LandedModeOf(source, made);
    written = ((made.st_mode & 07777) == mode || fchmod(out, mode) == 0 ||
               CannotKeep(errno)) &&
              futimens(out, times) == 0 && fstat(out, &copy->written) == 0 &&
              (!options.sync || fdatasync(out) == 0);
  }
  if (named.get() >= 0) written = named.Close() && written;
  if (!written) {
    const int error = errno;
    if (!copy->temp_name.empty()) unlinkat(dir, copy->temp_name.c_str(), 0);
    copy->temp_name.clear();
    copy->file.Reset();
    errno = error;
    return false;
  }
  return true;
}

bool WriteCopy(int in, const struct stat& source, const CopyTarget& target,
               CopyBatch* batch) {
  PendingCopy copy;
  bool no_temp;
  if (!WriteUnplaced(in, source, target, batch, CopyOptions(), &copy,
                     &no_temp)) {
    // No temporary file may be made here: a file that may be written is
    // written over in place, as a plain copy would.
    if (no_temp && target.replaces && (errno == EACCES || errno == EPERM)) {
      return WriteInPlace(in, source, target, batch);
    }
    return false;
  }
  batch->Add(std::move(copy), target.dev);
  return true;
}

// An unnamed file is linked in, under a temporary name first where it
// replaces a file.
bool PlaceCopy(PendingCopy* copy, CopyBatch* batch,
               const struct stat* may_replace) {
  if (copy->in_place) return true;
  SharedFd held = copy->folder->Open();
  if (!held) return false;
  const int folder = held->get();
  struct stat there;
  bool taken = true;
  if (fstatat(folder, copy->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
    taken = false;
  } else if (!copy->replaces ||
             (batch->PlacedByThisRun(there) &&
              !(may_replace != nullptr && SameFile(there, *may_replace))) ||
             batch->AnotherSpellingPlaced(*copy->folder, folder, copy->name)) {
    errno = EEXIST;
    return false;
  }
  std::string from = copy->temp_name;
  if (copy->file.get() >= 0) {
    if (!taken) {
      if (!LinkOpenFile(copy->file.get(), folder, copy->name, batch)) {
        return false;
      }
      batch->Placed(copy->written, *copy->folder, copy->name);
      return true;
    }
    for (int tries = 0; tries < 100; ++tries) {
      from = FreshTempName(batch->random());
      if (LinkOpenFile(copy->file.get(), folder, from, batch)) break;
      if (errno != EEXIST) return false;
      from.clear();
    }
    if (from.empty()) return false;
  }
  if (renameat(folder, from.c_str(), folder, copy->name.c_str()) == 0) {
    batch->Placed(copy->written, *copy->folder, copy->name);
    return true;
  }
  unlinkat(folder, from.c_str(), 0);
  return false;
}

}  // namespace internal
}  // namespace korvane
