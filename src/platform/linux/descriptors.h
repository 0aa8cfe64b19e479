// Descriptors: one owned, one shared while a folder, a copy or the flush
// needs it, and the folder descriptors a deep walk closes and opens again.
#ifndef KORVANE_PLATFORM_LINUX_DESCRIPTORS_H_
#define KORVANE_PLATFORM_LINUX_DESCRIPTORS_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace korvane {
namespace internal {

/// Owns a file descriptor.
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

/// A folder's descriptor, held while a folder, a copy or the flush needs it.
using SharedFd = std::shared_ptr<const UniqueFd>;

/// Writes the |size| bytes at |data| to |fd|; false on an error.
bool WriteAll(int fd, const char* data, size_t size);

/// Whether |a| and |b| describe one file on disk.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether |st| is a regular file without its owner's write bit.
inline bool IsReadOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

/// The folder descriptors kept open while nothing uses them: the most
/// recently used, up to a number, so that a deep walk holds a bounded number
/// of descriptors.
class DescriptorCache {
 public:
  explicit DescriptorCache(size_t capacity) : capacity_(capacity) {}
  /// Keeps |fd| open as the most recently used; the least recently used
  /// beyond the capacity is let go, and closes once nothing else holds it.
  void Use(const SharedFd& fd);
  size_t size() const { return kept_.size(); }

 private:
  size_t capacity_;
  std::list<SharedFd> kept_;  // the most recent first
  std::unordered_map<const UniqueFd*, std::list<SharedFd>::iterator> where_;
};

/// How many folder descriptors a DescriptorCache keeps, by the process's
/// limit on open files.
size_t FolderCacheCapacity();

/// A folder whose descriptor may be closed while the walk is elsewhere and
/// opened again when it is used: by its name in its parent, opened the way
/// it first was, and only where it is still the same folder (device and
/// inode). A folder renamed or replaced meanwhile is not opened again. A top
/// folder, opened by path, stays open.
class FolderHandle {
 public:
  /// A top folder.
  FolderHandle(DescriptorCache* cache, SharedFd fd);
  /// The entry |name| of |parent|, just opened as |fd|; |follow| where a link
  /// there was followed to it.
  FolderHandle(DescriptorCache* cache, std::shared_ptr<FolderHandle> parent,
               std::string name, bool follow, SharedFd fd);
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  /// The open descriptor; null, with errno set, where it cannot be opened
  /// again (ESTALE where another folder now has the name).
  SharedFd Open();
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  /// The folder it was opened in; null for a top folder.
  const FolderHandle* parent() const { return parent_.get(); }
  /// Whether a link was followed to it.
  bool followed() const { return follow_; }

 private:
  DescriptorCache* cache_;
  std::shared_ptr<FolderHandle> parent_;  // null for a top folder
  std::string name_;
  bool follow_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  SharedFd top_;  // a top folder's descriptor
  std::weak_ptr<const UniqueFd> open_;
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_DESCRIPTORS_H_
