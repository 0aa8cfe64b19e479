// Which links of the working folder korvane follows out of it: those made by
// root or by korvane's own user, as fs.protected_symlinks rules in folders
// that everyone may write, here in every folder and for every link on the
// way. A link that stays beneath is followed whoever made it.

#include "working_links.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "update_links.h"

namespace korvane {
namespace internal {

bool MadeByTrustedUser(const struct stat& link) {
  return link.st_uid == 0 || link.st_uid == geteuid();
}

namespace {

// Opens |path| from the folder |folder| as the kernel would, except that
// every link on the way, the first included, must be MadeByTrustedUser; -1
// with EACCES where one is not, and then |*refused_at|, where given, is how
// many parts of |path| were walked, the one whose way met that link
// included.
//
// The way is walked one part at a time, each opened itself (O_PATH,
// O_NOFOLLOW) from the folder before it, so that the link whose owner was
// checked is the link whose text is read.
int OpenThroughTrustedLinks(int folder, const std::string& path, int flags,
                            size_t* refused_at = nullptr) {
  constexpr int kMostLinks = 40;
  std::vector<std::string> parts;  // still to walk, the next one last
  PushPathParts(path, &parts);
  // The parts of |path| itself lie at the bottom of |parts|, below those of
  // any link being walked.
  size_t own_left = parts.size();
  size_t own_walked = 0;
  UniqueFd held;  // the folder reached, once it is not |folder|
  int links = 0;
  while (!parts.empty()) {
    if (parts.size() == own_left) {
      --own_left;
      ++own_walked;
    }
    const std::string part = std::move(parts.back());
    parts.pop_back();
    const int here = held.get() >= 0 ? held.get() : folder;
    UniqueFd entry(openat(here, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (entry.get() < 0 || fstat(entry.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (!MadeByTrustedUser(st)) {
        if (refused_at) *refused_at = own_walked;
        errno = EACCES;
        return -1;
      }
      char target[PATH_MAX];
      ssize_t n = readlinkat(entry.get(), "", target, sizeof target);
      if (n < 0) return -1;
      if (n == 0 || static_cast<size_t>(n) >= sizeof target ||
          ++links > kMostLinks) {
        errno = n == 0 ? ENOENT : ELOOP;
        return -1;
      }
      if (target[0] == '/') {
        held.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (held.get() < 0) return -1;
      }
      PushPathParts(std::string(target, static_cast<size_t>(n)), &parts);
      continue;
    }
    if (parts.empty()) {
      // Opened again as asked; it must still be the entry checked.
      UniqueFd opened(
          openat(here, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      struct stat again;
      if (opened.get() < 0 || fstat(opened.get(), &again) != 0) return -1;
      if (!SameFile(st, again)) {
        errno = EAGAIN;
        return -1;
      }
      return opened.Release();
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    held = std::move(entry);
  }
  // The way ended in a folder that a link named ("/", "sub/").
  return openat(held.get() >= 0 ? held.get() : folder, ".", flags | O_CLOEXEC);
}

// Where the |count|th part of |path| ends, as PushPathParts counts them.
size_t EndOfPart(const std::string& path, size_t count) {
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t begin = path.find_first_not_of('/', end);
    if (begin == std::string::npos) break;
    end = path.find('/', begin);
    if (end == std::string::npos) return path.size();
  }
  return end;
}

}  // namespace

int OpenWorkingFolderPath(const std::string& path,
                          std::string* untrusted_link) {
  untrusted_link->clear();
  if (path.empty()) return -1;
  UniqueFd root;
  if (path[0] == '/') {
    root.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return -1;
  }
  size_t refused_at = 0;
  int fd = OpenThroughTrustedLinks(root.get() >= 0 ? root.get() : AT_FDCWD,
                                   path, O_RDONLY | O_DIRECTORY, &refused_at);
  if (fd < 0 && refused_at > 0)
    *untrusted_link = path.substr(0, EndOfPart(path, refused_at));
  return fd;
}

int OpenWorkingLink(int root, const std::string& way, int dir,
                    const std::string& name, int flags, bool* beneath) {
  *beneath = true;
  int fd = OpenBeneath(root, way, flags);
  if (fd >= 0) return fd;
  *beneath = false;
  return OpenThroughTrustedLinks(dir, name, flags);
}

}  // namespace internal
}  // namespace korvane
