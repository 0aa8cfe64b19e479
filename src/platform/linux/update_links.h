// The update's links never lead out of it: a way is opened beneath a folder,
// by openat2 where the kernel has it, walked by hand where not.
#ifndef KORVANE_PLATFORM_LINUX_UPDATE_LINKS_H_
#define KORVANE_PLATFORM_LINUX_UPDATE_LINKS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace korvane {
namespace internal {

/// Opens |path| beneath the folder |root|: no part of the way, links
/// included, may lead out of it, and an absolute link counts as leading out.
int OpenBeneath(int root, const std::string& path, int flags);

/// Pushes the parts of the way |text| onto |parts| so that the first part
/// comes last, as a walk pops them; empty parts are left out.
void PushPathParts(const std::string& text, std::vector<std::string>* parts);

/// The openat2 system call: a descriptor, or -1 with errno set. |how| points
/// to the kernel's struct open_how of |size| bytes.
using Openat2Call = long (*)(int dirfd, const char* path, const void* how,
                             std::size_t size);

/// The openat2 that OpenBeneath asks: the kernel's, unless a test stands
/// another in for it.
class Openat2 {
 public:
  static long Call(int dirfd, const char* path, const void* how,
                   std::size_t size);

 private:
  // The one seam of this side, defined in posix_openat2.h, which only the
  // tests include.
  friend class ScopedOpenat2Replacement;

  static Openat2Call replacement_;  // null: the kernel's
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_UPDATE_LINKS_H_
