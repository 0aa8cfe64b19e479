// Whole text files beside the program: korvane.log and softname.ini, read,
// replaced and appended to as Platform's calls of those names promise.

#ifndef KORVANE_PLATFORM_WIN32_TEXT_FILES_H_
#define KORVANE_PLATFORM_WIN32_TEXT_FILES_H_

#include <string>
#include <vector>

namespace korvane::internal {

bool ReadTextFile(const std::string& path, std::string* contents,
                  std::string* err);
bool ReadOwnTextFile(const std::string& path, std::string* contents, bool* own,
                     std::string* err);
bool ReplaceTextFile(const std::string& path,
                     const std::vector<std::string>& text, std::string* err);
bool AppendTextFile(const std::string& path, const std::string& contents,
                    std::string* err);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_TEXT_FILES_H_
