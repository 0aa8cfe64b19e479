// Folder descriptors that a deep walk may close and open again, so that the
// walk holds a bounded number of them at any depth; writing a whole buffer.

#include "descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace korvane {
namespace internal {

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

void DescriptorCache::Use(const SharedFd& fd) {
  auto found = where_.find(fd.get());
  if (found != where_.end()) {
    kept_.splice(kept_.begin(), kept_, found->second);
    return;
  }
  kept_.push_front(fd);
  where_[fd.get()] = kept_.begin();
  while (kept_.size() > capacity_) {
    where_.erase(kept_.back().get());
    kept_.pop_back();
  }
}

size_t FolderCacheCapacity() {
  // A quarter of the descriptors: half is left to copies that wait open,
  // the rest to the walk itself and to the program's own files.
  constexpr size_t kLeast = 8;
  constexpr size_t kMost = 1024;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return kLeast;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur / 4 > kMost) {
    return kMost;
  }
  return files.rlim_cur / 4 < kLeast ? kLeast : files.rlim_cur / 4;
}

FolderHandle::FolderHandle(DescriptorCache* cache, SharedFd fd)
    : cache_(cache), top_(std::move(fd)) {
  struct stat st;
  if (fstat(top_->get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  open_ = top_;
}

FolderHandle::FolderHandle(DescriptorCache* cache,
                           std::shared_ptr<FolderHandle> parent,
                           std::string name, bool follow, SharedFd fd)
    : cache_(cache),
      parent_(std::move(parent)),
      name_(std::move(name)),
      follow_(follow) {
  struct stat st;
  if (fstat(fd->get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  open_ = fd;
  cache_->Use(fd);
}

SharedFd FolderHandle::Open() {
  if (top_) return top_;
  if (SharedFd fd = open_.lock()) {
    cache_->Use(fd);
    return fd;
  }
  SharedFd parent = parent_->Open();
  if (!parent) return nullptr;
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_ ? 0 : O_NOFOLLOW);
  auto fd = std::make_shared<const UniqueFd>(
      openat(parent->get(), name_.c_str(), flags));
  if (fd->get() < 0) return nullptr;
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return nullptr;
  if (st.st_dev != dev_ || st.st_ino != ino_) {
    errno = ESTALE;
    return nullptr;
  }
  open_ = fd;
  cache_->Use(fd);
  return fd;
}

}  // namespace internal
}  // namespace korvane
