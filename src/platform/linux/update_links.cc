// The rule that nothing in the update leads out of it.

#include "update_links.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"

namespace korvane {
namespace internal {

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

Openat2Call Openat2::replacement_ = nullptr;

long Openat2::Call(int dirfd, const char* path, const void* how,
                   std::size_t size) {
  return (replacement_ != nullptr ? replacement_ : KernelOpenat2)(dirfd, path,
                                                                  how, size);
}

int OpenBeneath(int root, const std::string& path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
    long fd = Openat2::Call(root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: a kernel before openat2. EPERM: the seccomp filters of some
    // container runtimes answer a system call they do not know with it.
    if (errno == ENOSYS || errno == EPERM) break;
    if (errno != EAGAIN) return -1;
  }
  return OpenBeneathByHand(root, path, flags);
}

}  // namespace internal
}  // namespace korvane
