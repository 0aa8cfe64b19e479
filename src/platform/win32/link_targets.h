// What a link that is open itself leads to, as the system tells it: the
// target its reparse point holds, and under Wine the links of the host
// system, which hold none.

#ifndef KORVANE_PLATFORM_WIN32_LINK_TARGETS_H_
#define KORVANE_PLATFORM_WIN32_LINK_TARGETS_H_

#include <string>

#include "win32/handles.h"
#include "win32/link_rules.h"

namespace korvane::internal {

// Where the reparse point open itself as |link| leads, with its target.
LinkTarget TargetOf(HANDLE link, std::u16string* target);

// A folder that is a link of the host system, under Wine: the reparse
// attribute with no tag, and no target to read. It leads where Wine's own
// opening of it leads, which is always a local folder. On Windows no
// reparse point has that tag, and one that shows it is no link to follow.
bool IsHostLink(const FILE_ATTRIBUTE_TAG_INFO& tag);

// A mount point of the host system, which Wine shows as a junction with no
// data to read.
bool IsHostMount(HANDLE link, const FILE_ATTRIBUTE_TAG_INFO& tag);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_LINK_TARGETS_H_
