// The update side never leads out: which links of the update are opened as
// the files they lead to, and whether what was opened lies inside the
// update. Each takes the update folder's final path, null where final
// paths cannot be had: then no link of the update is opened through.

#ifndef KORVANE_PLATFORM_WIN32_UPDATE_LINKS_H_
#define KORVANE_PLATFORM_WIN32_UPDATE_LINKS_H_

#include <string>

#include "win32/handles.h"

namespace korvane::internal {

// Whether the link of the update open itself as |link|, an entry of the
// folder whose final path is |folder_final|, may be opened as the file it
// leads to: only a relative way that never climbs above the update folder
// |update_final|. Any other could reach a share, whose server korvane's
// account would log on to, or a pipe, before the final path could be
// checked. Under Wine, a link of the host system.
bool MayOpenThrough(HANDLE link, const FILE_ATTRIBUTE_TAG_INFO& tag,
                    const std::wstring* update_final,
                    const std::wstring& folder_final);

// Opens the listed file |name| of the update folder |folder| (final path
// |folder_final|) for reading its attributes: the entry itself, or where it
// is a link, what the link leads to where MayOpenThrough allows it. False
// where it was not opened.
bool OpenListedFile(HANDLE folder, const std::wstring& name,
                    const std::wstring* update_final,
                    const std::wstring& folder_final, UniqueHandle* file);

// Whether |handle| has a file inside the update folder |update_final|
// open; true where that is null.
bool LiesInUpdate(HANDLE handle, const std::wstring* update_final);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_UPDATE_LINKS_H_
