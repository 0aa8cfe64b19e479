#include "paths.h"

#include <cctype>
#include <string>

#include "texts.h"

namespace korvane {

namespace {

// Position of the last character that ends a folder part, or npos.
size_t LastDelimiter(const std::string& path, const Conventions& conventions) {
  // With drive letters a colon also ends a folder part, so "D:korvane.exe" divides after "D:";
  // without them it is an ordinary character.
  return path.find_last_of(conventions.drive_letters
                               ? std::string(1, conventions.separator) + ":"
                               : std::string(1, conventions.separator));
}

}  // namespace

std::string ProgramFolder(const std::string& module_path,
                          const Conventions& conventions) {
  size_t pos = LastDelimiter(module_path, conventions);
  if (pos == std::string::npos) return std::string();
  bool keep;
  if (module_path[pos] != conventions.separator) {
    keep = true;  // a drive's colon
  } else if (conventions.drive_letters) {
    // A separator after a colon or another separator belongs to a root and stays: "D:\korvane.exe"
    // gives "D:\". At position 0 nothing precedes it, so "\korvane.exe" gives an empty folder.
    keep = pos > 0 && (module_path[pos - 1] == conventions.separator ||
                       module_path[pos - 1] == ':');
  } else {
    keep = pos == 0;
  }
  return module_path.substr(0, keep ? pos + 1 : pos);
}

std::string JoinPath(const std::string& folder, const std::string& name,
                     const Conventions& conventions) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  path += conventions.separator;
  path += name;
  return path;
}

std::string ProgramTitle(const std::string& module_path, Platform* platform) {
  size_t pos = LastDelimiter(module_path, platform->conventions());
  std::string name =
      pos == std::string::npos ? module_path : module_path.substr(pos + 1);
  return platform->LowerCaseAfterFirst(name.substr(0, name.find('.')));
}

namespace {

bool SameName(const std::string& name, const std::string& own,
              Platform* platform) {
  return platform->SameNameIgnoringCase(name, own) ||
         platform->SameEntryName(name, own);
}

// |prefix| and six letters or digits.
bool HasOwnPattern(const std::string& name, const char* prefix,
                   Platform* platform) {
  constexpr size_t kTail = 6;
  if (name.size() <= kTail) return false;
  const size_t head = name.size() - kTail;
  for (size_t i = head; i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  // The tail is ASCII, so the head ends on a whole character.
  return SameName(name.substr(0, head), prefix, platform);
}

}  // namespace

bool IsOwnName(const std::string& name, Platform* platform) {
  return SameName(name, kHoldFileName, platform) ||
         SameName(name, kAsideNoteName, platform) ||
         HasOwnPattern(name, kTempFilePrefix, platform) ||
         HasOwnPattern(name, kAsidePrefix, platform);
}

}  // namespace korvane
