// What a copy keeps of the file it replaces: owner, group, POSIX ACL and
// extended attributes. Permission bits and times come from the update's file.

#include "kept_attributes.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace korvane {
namespace internal {
namespace {

// The attributes that describe the file's place and who may use it. Those
// bound to the old contents (file capabilities, integrity hashes) are left
// behind.
bool Kept(const char* name) {
  return strncmp(name, "user.", 5) == 0 || strncmp(name, "trusted.", 8) == 0 ||
         strcmp(name, "security.selinux") == 0 ||
         strcmp(name, "system.posix_acl_access") == 0;
}

// Fills |value| with what |read| gives, asking for the size where the
// buffer is too small; false when nothing could be read.
template <typename Read>
bool ReadSized(Read read, std::vector<char>* value) {
  value->resize(1024);
  ssize_t n = read(value->data(), value->size());
  if (n < 0 && errno == ERANGE) {
    n = read(nullptr, 0);
    if (n < 0) return false;
    value->resize(static_cast<size_t>(n));
    n = read(value->data(), value->size());
  }
  if (n < 0) return false;
  value->resize(static_cast<size_t>(n));
  return true;
}

// Copies the kept attributes that |list| names and |get| reads to |out|; an
// attribute the file system or korvane's rights refuse is passed over.
template <typename List, typename Get>
void CopyAttributesWith(List list, Get get, int out) {
  std::vector<char> names;
  if (!ReadSized(list, &names)) return;
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
    const char* name = &names[at];
    if (!Kept(name)) continue;
    if (ReadSized([&get, name](char* data,
                               size_t size) { return get(name, data, size); },
                  &value)) {
      fsetxattr(out, name, value.data(), value.size(), 0);
    }
  }
}

// Copies the kept attributes of the entry at |path| itself (a link is not
// followed) to |out|.
void CopyAttributes(const char* path, int out) {
  CopyAttributesWith(
      [path](char* data, size_t size) { return llistxattr(path, data, size); },
      [path](const char* name, char* data, size_t size) {
        return lgetxattr(path, name, data, size);
      },
      out);
}

// Gives |out| the owner and group of |old|; where korvane may not give a
// file away, at least the group, where korvane belongs to it. A file that
// |now| shows to have both already is left as it is: the call would change
// nothing but cost the file system a transaction.
void KeepOwner(const struct stat& old, int out, const struct stat* now) {
  if (now != nullptr && now->st_uid == old.st_uid &&
      now->st_gid == old.st_gid) {
    return;
  }
  if (fchown(out, old.st_uid, old.st_gid) != 0) {
    fchown(out, static_cast<uid_t>(-1), old.st_gid);
  }
}

}  // namespace

bool AttributeNames(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> list;
  if (!ReadSized(
          [fd](char* data, size_t size) { return flistxattr(fd, data, size); },
          &list)) {
    return errno == ENOTSUP || errno == ENOSYS;
  }
  for (size_t at = 0; at < list.size(); at += names->back().size() + 1) {
    names->emplace_back(&list[at]);
  }
  return true;
}

// The old file is reached by its name below the folder's own descriptor, so
// the name cannot lead into another folder.
void KeepOwnerAndAttributes(int folder, const std::string& name,
                            const struct stat& old, int out,
                            const struct stat* out_now) {
  if (!S_ISREG(old.st_mode)) return;
  const std::string path =
      "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  CopyAttributes(path.c_str(), out);
  KeepOwner(old, out, out_now);
}

void KeepOwnerAndAttributesOf(int file, int out) {
  struct stat st;
  if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return;
  CopyAttributesWith(
      [file](char* data, size_t size) { return flistxattr(file, data, size); },
      [file](const char* name, char* data, size_t size) {
        return fgetxattr(file, name, data, size);
      },
      out);
  KeepOwner(st, out, nullptr);
}

mode_t LandedModeOf(const struct stat& source, const struct stat& landed) {
  mode_t mode = source.st_mode & 07777;
  if (landed.st_uid != source.st_uid) mode &= ~mode_t{S_ISUID};
  if (landed.st_gid != source.st_gid) mode &= ~mode_t{S_ISGID};
  return mode;
}

}  // namespace internal
}  // namespace korvane
