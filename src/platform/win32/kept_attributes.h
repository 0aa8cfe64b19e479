// What a replaced file keeps of the file it replaces: its owner, group and
// DACL (as far as korvane may set them) and its creation time.

#ifndef KORVANE_PLATFORM_WIN32_KEPT_ATTRIBUTES_H_
#define KORVANE_PLATFORM_WIN32_KEPT_ATTRIBUTES_H_

#include <string>
#include <vector>

#include "win32/handles.h"

namespace korvane::internal {

struct KeptSecurity {
  std::vector<unsigned char> descriptor;  ///< self-relative; empty: none read
  FILETIME created = {};
};

// Reads what the entry |name| of |folder| itself (a link or not) has that a
// copy put in its place keeps.
bool ReadKeptSecurity(HANDLE folder, const std::wstring& name,
                      KeptSecurity* kept);
// Puts |kept| on |file|: owner, group and DACL where korvane may set the
// owner, else group and DACL, else the DACL alone. False where none of
// them could be set.
bool ApplyKeptSecurity(HANDLE file, const KeptSecurity& kept);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_KEPT_ATTRIBUTES_H_
