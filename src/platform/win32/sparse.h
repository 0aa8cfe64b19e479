// Copies of sparse files, whose holes stay holes.

#ifndef KORVANE_PLATFORM_WIN32_SPARSE_H_
#define KORVANE_PLATFORM_WIN32_SPARSE_H_

#include <vector>

#include "win32/handles.h"

namespace korvane::internal {

// Copies a sparse |in|, whose information |source| holds, into the empty
// |out| as its allocated ranges, marking |out| sparse. False with |*whole|
// set where |in| is not sparse or the volume keeps no holes: it is copied
// whole instead; false with |*whole| clear, the reason in GetLastError,
// where the copy failed.
bool CopyAllocatedRanges(HANDLE in, HANDLE out,
                         const BY_HANDLE_FILE_INFORMATION& source,
                         std::vector<char>* buffer, bool* whole);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_SPARSE_H_
