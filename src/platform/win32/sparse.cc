// Copies of sparse files: only the ranges the source has allocated are
// written, into a copy marked sparse, so that its holes stay holes.

#include "win32/sparse.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "win32/copies.h"

namespace korvane::internal {
namespace {

constexpr DWORD kRangeChunk = 1 << 20;

// The ranges |file| has allocated within its first |size| bytes; false
// where the volume cannot say.
bool AllocatedRanges(HANDLE file, LONGLONG size,
                     std::vector<FILE_ALLOCATED_RANGE_BUFFER>* ranges) {
  FILE_ALLOCATED_RANGE_BUFFER query;
  query.FileOffset.QuadPart = 0;
  query.Length.QuadPart = size;
  while (query.Length.QuadPart > 0) {
    FILE_ALLOCATED_RANGE_BUFFER got[64];
    DWORD bytes = 0;
    const BOOL all =
        DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &query,
                        sizeof query, got, sizeof got, &bytes, nullptr);
    if (!all && GetLastError() != ERROR_MORE_DATA) return false;
    const size_t count = bytes / sizeof got[0];
    ranges->insert(ranges->end(), got, got + count);
    if (all || count == 0) break;
    const LONGLONG next =
        got[count - 1].FileOffset.QuadPart + got[count - 1].Length.QuadPart;
    query.FileOffset.QuadPart = next;
    query.Length.QuadPart = size - next;
  }
  return true;
}

bool SeekTo(HANDLE file, LONGLONG at) {
  LARGE_INTEGER to;
  to.QuadPart = at;
  return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

bool CopyAllocatedRanges(HANDLE in, HANDLE out,
                         const BY_HANDLE_FILE_INFORMATION& source,
                         std::vector<char>* buffer, bool* whole) {
  *whole = true;
  if (!(source.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) return false;
  const LONGLONG size =
      LONGLONG{source.nFileSizeHigh} << 32 | source.nFileSizeLow;
  std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges;
  DWORD unused = 0;
  if (!AllocatedRanges(in, size, &ranges) ||
      !DeviceIoControl(out, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused,
                       nullptr)) {
    return false;
  }
  *whole = false;
  if (!SeekTo(out, 0) || !SetEndOfFile(out)) return false;
  buffer->resize(kRangeChunk);
  for (const FILE_ALLOCATED_RANGE_BUFFER& range : ranges) {
    LONGLONG at = range.FileOffset.QuadPart;
    const LONGLONG end = std::min(size, at + range.Length.QuadPart);
    if (!SeekTo(in, at) || !SeekTo(out, at)) return false;
    while (at < end) {
      const DWORD want =
          static_cast<DWORD>(std::min<LONGLONG>(kRangeChunk, end - at));
      DWORD got = 0;
      if (!::ReadFile(in, buffer->data(), want, &got, nullptr)) return false;
      if (got == 0) break;  // the file shrank meanwhile
      if (!WriteWhole(out, buffer->data(), got)) return false;
      at += got;
    }
  }
  return SeekTo(out, size) && SetEndOfFile(out);
}

}  // namespace korvane::internal
