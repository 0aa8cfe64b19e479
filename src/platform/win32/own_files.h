// korvane's own files in a folder (the note of its asides, the asides
// themselves, korvane.log and softname.ini), opened only as the folder's
// own file of one name: never through a link, never a reparse point, never
// a second name of a file elsewhere.

#ifndef KORVANE_PLATFORM_WIN32_OWN_FILES_H_
#define KORVANE_PLATFORM_WIN32_OWN_FILES_H_

#include <string>

#include "win32/handles.h"

namespace korvane::internal {

enum class Opened {
  kOpened,
  kMissing,  ///< no entry of that name
  kNotOwn,   ///< a link, another reparse point, or a file of more names
  kRefused,  ///< the system refused: the reason in GetLastError
};

// Opens the entry |name| of |folder|, whose final path is |folder_final|,
// as the folder's own file of one name. Wine opens a link of the host
// system as the file it names, which its final path then shows; the name
// may be spelled there in any letter case.
Opened OpenOwn(HANDLE folder, const std::wstring& folder_final,
               const std::wstring& name, ACCESS_MASK access, ULONG share,
               ULONG disposition, UniqueHandle* file);

// Whether |entry| is the file |name| of the folder held by |folder| itself,
// written in no other place: no link, no second name, and no link of the
// host system under Wine, which shows as the file it leads to; the name in
// any letter case. Where the folder's final path cannot be had, by the
// first two alone.
bool IsOwnPlainFile(HANDLE entry, HANDLE folder, const std::wstring& name);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_OWN_FILES_H_
