// Whole text files, korvane's own: korvane.log and softname.ini, read,
// replaced, appended; and the registry file read whole.
#ifndef KORVANE_PLATFORM_LINUX_TEXT_FILES_H_
#define KORVANE_PLATFORM_LINUX_TEXT_FILES_H_

#include <string>
#include <vector>

namespace korvane {
namespace internal {

/// Opens |path| for reading and reads it whole; 0 or the errno of the
/// failure. Anything but a regular file fails (EISDIR for a folder).
/// |own|, where given, is set to whether |path| is a plain file with one
/// name; a link is then not followed, and a file that is not its own is
/// left unread.
int ReadWholeFile(const std::string& path, std::string* contents,
                  bool* own = nullptr);

/// Platform::ReadFile, ReadOwnFile, ReplaceFile and AppendFile.
bool ReadTextFile(const std::string& path, std::string* contents,
                  std::string* err);
bool ReadOwnTextFile(const std::string& path, std::string* contents, bool* own,
                     std::string* err);
bool ReplaceTextFile(const std::string& path,
                     const std::vector<std::string>& text, std::string* err);
bool AppendTextFile(const std::string& path, const std::string& contents,
                    std::string* err);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_TEXT_FILES_H_
