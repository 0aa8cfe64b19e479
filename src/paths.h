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

/// Whether |name| is, or the file system may take it for, a name the
/// program keeps for files of its own: the hold (.korvane-lock), a
/// temporary file (.korvane-XXXXXX), an old file set aside while a running
/// program held it (.korvane-old-XXXXXX) or the note of those
/// (.korvane-asides). Letter case is ignored as the skip list ignores it
/// and as the file system's own table ignores it.
bool IsOwnName(const std::string& name, Platform* platform);

}  // namespace korvane

#endif  // KORVANE_PATHS_H_
