// What a copy keeps of the file it replaces: owner, group, POSIX ACL and
// extended attributes; and which refusals say a file system cannot keep one.
#ifndef KORVANE_PLATFORM_LINUX_KEPT_ATTRIBUTES_H_
#define KORVANE_PLATFORM_LINUX_KEPT_ATTRIBUTES_H_

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace korvane {
namespace internal {

/// Whether |error|, from setting a mode, owner, ACL or extended attribute,
/// says that the file system cannot keep it: no such call there (fusefat),
/// none for that file system (EOPNOTSUPP, which is ENOTSUP), or a mode it
/// cannot hold (vfat).
inline bool CannotKeep(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

/// The names of the extended attributes of the open file |fd|, into
/// |*names|; true with none where the file system has none.
bool AttributeNames(int fd, std::vector<std::string>* names);

/// Gives |out|, the copy that replaces |old| (the lstat of the entry |name|
/// of |folder|), the old file's owner and group where korvane may, its POSIX
/// ACL and its extended attributes. |out_now|, where given, is |out|'s
/// owner and group as they are.
void KeepOwnerAndAttributes(int folder, const std::string& name,
                            const struct stat& old, int out,
                            const struct stat* out_now = nullptr);

/// As KeepOwnerAndAttributes, from the open file |file|.
void KeepOwnerAndAttributesOf(int file, int out);

/// The mode that |source|'s mode gives the file whose owner and group
/// |landed| describes, once they are set: set-user-ID only where it has the
/// source's owner, set-group-ID only where it has its group, as a change of
/// owner clears them. A less trusted user's set-user-ID program never lands
/// as one of another user's, root's above all.
mode_t LandedModeOf(const struct stat& source, const struct stat& landed);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_KEPT_ATTRIBUTES_H_
