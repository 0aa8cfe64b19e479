// Whole text files: korvane.log and softname.ini, read, replaced, appended.

#include "text_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "copies.h"
#include "descriptors.h"
#include "kept_attributes.h"
#include "texts.h"

namespace korvane {
namespace internal {
namespace {

// Reads, replaces and appends whole files, and turns failures into a message in |err|. Replacing
// fills a temporary file in the target's folder, sets its mode, syncs it and renames it over the
// target, so a failure before the rename leaves the old text whole. Only where no temporary file
// can be made is an existing file overwritten in place. Reading and appending check the file's
// type on the opened descriptor, so the file checked is the file used.
mode_t CurrentUmask() {
  // umask can only be read by setting it, so the second call puts the old mask straight back.
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Empties the existing file |path| and writes |text| into it. A link is not
// followed: the program folder is no place to trust one.
bool OverwriteInPlace(const std::string& path,
                      const std::vector<std::string>& text, std::string* err) {
  // Opened without O_TRUNC, so that nothing is emptied before the check below has found a regular
  // file. O_NONBLOCK makes a pipe without a reader fail at once instead of waiting.
  UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ftruncate(fd.get(), 0) != 0) {
    *err = kCannotCreateFile + path;
    return false;
  }
  for (const std::string& piece : text) {
    if (!WriteAll(fd.get(), piece.data(), piece.size())) {
      *err = kStreamWriteError;
      return false;
    }
  }
  if (fsync(fd.get()) != 0 || !fd.Close()) {
    *err = kStreamWriteError;
    return false;
  }
  return true;
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string* contents, bool* own) {
  const int no_follow = own != nullptr ? O_NOFOLLOW : 0;
  UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow));
  // ELOOP is how open reports a link under O_NOFOLLOW. That is an answer for |own|, not a failure,
  // hence the 0.
  if (fd.get() < 0 && own != nullptr && errno == ELOOP) {
    *own = false;
    return 0;
  }
  if (fd.get() < 0) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (own != nullptr) {
    *own = st.st_nlink == 1;
    if (!*own) return 0;
  }
  std::string text;
  // The size is only a hint for the buffer; the loop reads until the end, so a file that has grown
  // meanwhile is still read whole.
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  *contents = std::move(text);
  return 0;
}

bool ReadTextFile(const std::string& path, std::string* contents,
                  std::string* err) {
  if (ReadWholeFile(path, contents) != 0) {
    *err = kCannotOpenFile + path;
    return false;
  }
  return true;
}

bool ReadOwnTextFile(const std::string& path, std::string* contents, bool* own,
                     std::string* err) {
  contents->clear();
  if (ReadWholeFile(path, contents, own) != 0) {
    *err = kCannotOpenFile + path;
    return false;
  }
  return true;
}

bool ReplaceTextFile(const std::string& path,
                     const std::vector<std::string>& text, std::string* err) {
  const std::string cannot_create = kCannotCreateFile + path;
  struct stat old;
  bool had_old = false;
  if (stat(path.c_str(), &old) == 0) {
    // Renaming needs write permission on the folder only, so a read-only file, such as one of mode
    // 0444, has to be turned away here.
    if (S_ISDIR(old.st_mode) || (old.st_mode & S_IWUSR) == 0) {
      *err = cannot_create;
      return false;
    }
    had_old = true;
  } else if (errno != ENOENT) {
    *err = cannot_create;
    return false;
  }
  TempFile temp;
  if (!temp.Create(FolderOf(path))) {
    // A log that may be written in a folder that may not: written over in
    // place, as a plain save would.
    if (had_old && (errno == EACCES || errno == EPERM || errno == EROFS ||
                    errno == ENAMETOOLONG)) {
      return OverwriteInPlace(path, text, err);
    }
    *err = cannot_create;
    return false;
  }
  for (const std::string& piece : text) {
    if (!WriteAll(temp.fd(), piece.data(), piece.size())) {
      *err = kStreamWriteError;
      return false;
    }
  }
  // The mask strips the file type from st_mode. A new file gets what a plain create would give:
  // under umask 027, 0644 becomes 0640.
  mode_t mode = had_old ? old.st_mode & 07777 : 0644 & ~CurrentUmask();
  if (fchmod(temp.fd(), mode) != 0 && !CannotKeep(errno)) {
    *err = cannot_create;
    return false;
  }
  // Synced before the rename, so that after a crash the name does not lead to text that never
  // reached the disk.
  if (fsync(temp.fd()) != 0 || !temp.Close()) {
    *err = kStreamWriteError;
    return false;
  }
  if (!temp.RenameOver(path)) {
    *err = cannot_create;
    return false;
  }
  UniqueFd folder(
      open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. The result is ignored because the file has already been
  // replaced.
  if (folder.get() >= 0) fsync(folder.get());
  return true;
}

bool AppendTextFile(const std::string& path, const std::string& contents,
                    std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && IsReadOnly(st)) {
    *err = kCannotCreateFile + path;
    return false;
  }
  // Only the log itself: never through a link or into a second name, and
  // never a pipe, whose open would wait for a reader.
  UniqueFd fd(
      open(path.c_str(),
           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
           0644));
  struct stat opened;
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 ||
      !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    *err = kCannotCreateFile + path;
    return false;
  }
  // The result is kept until after Close, so the descriptor is closed even when the write failed.
  bool written = WriteAll(fd.get(), contents.data(), contents.size());
  if (!fd.Close() || !written) {
    *err = kStreamWriteError;
    return false;
  }
  return true;
}

}  // namespace internal
}  // namespace korvane
