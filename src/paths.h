#ifndef KORVANE_PATHS_H_
#define KORVANE_PATHS_H_

#include <string>

#include "platform.h"

namespace korvane {

/// The folder of an executable's full path: the text up to the last
/// separator (or, with drive letters, colon), without that separator except
/// where the folder is a root (C:\, D:, \\ or /).
std::string ProgramFolder(const std::string& module_path,
                          const Conventions& conventions);

/// |folder|, one separator, |name|; a separator already at the end of
/// |folder| is not looked for.
std::string JoinPath(const std::string& folder, const std::string& name,
                     const Conventions& conventions);

/// The program's title: its file name up to the first dot, every character
/// after the first in lower case by the platform's rules.
std::string ProgramTitle(const std::string& module_path, Platform* platform);

/// Whether |name| is a file of the program's own that a run may leave
/// behind: a temporary file a run cut short left, an old file set aside
/// while a running program held it, or the note of those.
bool IsTempFileName(const std::string& name);

}  // namespace korvane

#endif  // KORVANE_PATHS_H_
