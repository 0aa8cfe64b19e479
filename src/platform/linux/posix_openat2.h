// For the tests only, which alone include it: the side's one seam, an
// openat2 that a test plays in the kernel's stead. Openat2 (update_links.h)
// names ScopedOpenat2Replacement its friend.
#ifndef KORVANE_PLATFORM_LINUX_POSIX_OPENAT2_H_
#define KORVANE_PLATFORM_LINUX_POSIX_OPENAT2_H_

#include <cstddef>

#include "update_links.h"

namespace korvane {
namespace internal {

/// While it lives, the platform's opens beneath a folder ask |call| instead
/// of the kernel's openat2 (null: the kernel's), so that a test can play a
/// kernel or a seccomp filter that answers EAGAIN or EPERM. The replacement
/// before it comes back when it is destroyed.
class ScopedOpenat2Replacement {
 public:
  explicit ScopedOpenat2Replacement(Openat2Call call)
      : previous_(Openat2::replacement_) {
    Openat2::replacement_ = call;
  }
  ~ScopedOpenat2Replacement() { Openat2::replacement_ = previous_; }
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
