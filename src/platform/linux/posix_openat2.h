#ifndef KORVANE_PLATFORM_LINUX_POSIX_OPENAT2_H_
#define KORVANE_PLATFORM_LINUX_POSIX_OPENAT2_H_

#include <cstddef>

namespace korvane {
namespace internal {

/// The openat2 system call: a descriptor, or -1 with errno set. |how| points
/// to the kernel's struct open_how of |size| bytes.
using Openat2Call = long (*)(int dirfd, const char* path, const void* how,
                             std::size_t size);

/// For tests: while it lives, the platform's opens beneath the update ask
/// |call| instead of the kernel's openat2, so that a test can play a kernel
/// or a seccomp filter that answers EAGAIN or EPERM. The replacement before
/// it comes back when it is destroyed.
class ScopedOpenat2Replacement {
 public:
  explicit ScopedOpenat2Replacement(Openat2Call call);
  ~ScopedOpenat2Replacement();
  ScopedOpenat2Replacement(const ScopedOpenat2Replacement&) = delete;
  ScopedOpenat2Replacement& operator=(const ScopedOpenat2Replacement&) = delete;
  // Held on the stack only, so that the kernel's call always comes back.
  static void* operator new(std::size_t) = delete;

 private:
  Openat2Call previous_;
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_POSIX_OPENAT2_H_
