// The working folder's links: the way to the working folder, and which links
// in it korvane follows. A link is followed where it leads, by a way that
// stays beneath the folder its links are resolved beneath; out of it, only
// where root or korvane's own user made every link on the way.
#ifndef KORVANE_PLATFORM_LINUX_WORKING_LINKS_H_
#define KORVANE_PLATFORM_LINUX_WORKING_LINKS_H_

#include <sys/stat.h>

#include <string>

namespace korvane {
namespace internal {

/// Whether korvane follows a link of the working folder that |link| (its
/// own lstat) describes wherever it leads: one made by root or by korvane's
/// effective user.
bool MadeByTrustedUser(const struct stat& link);

/// Opens the working folder |path|, walked from the root or the current
/// folder, every link on it (the last part included) MadeByTrustedUser; -1
/// otherwise, and then |*untrusted_link| is the way up to the first link
/// refused, where one was.
int OpenWorkingFolderPath(const std::string& path, std::string* untrusted_link);

/// Opens what the link |name| of the working folder's folder |dir| leads to:
/// by |way| beneath the folder |root| that its links are resolved beneath,
/// whoever made them; else by a way whose every link is MadeByTrustedUser.
/// |*beneath| says which. -1 where the link is not followed.
int OpenWorkingLink(int root, const std::string& way, int dir,
                    const std::string& name, int flags, bool* beneath);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_WORKING_LINKS_H_
