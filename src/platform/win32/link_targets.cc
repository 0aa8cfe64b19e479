// Reparse points read through the calls in force.

#include "win32/link_targets.h"

#include <string>
#include <vector>

#include "win32/system_calls.h"

namespace korvane::internal {
namespace {

constexpr DWORD kReparseBuffer = 16 * 1024;  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
constexpr DWORD kGetReparsePoint = 0x000900A8;  // FSCTL_GET_REPARSE_POINT

// The pointer is set just where the loaded system offers Wine's version call, so it serves as the
// test for Wine.
bool UnderWine() { return Calls().wine_version != nullptr; }

}  // namespace

LinkTarget TargetOf(HANDLE link, std::u16string* target) {
  std::vector<unsigned char> data(kReparseBuffer);
  DWORD got = 0;
  // A failed read counts as a link that must not be opened, and |target| is left as it was.
  if (!Calls().control(link, kGetReparsePoint, nullptr, 0, data.data(),
                       kReparseBuffer, &got, nullptr)) {
    return LinkTarget::kElsewhere;
  }
  // Passes the bytes received, not the buffer's size, so the zeros behind them are never parsed.
  return ParseReparseData(data.data(), got, target);
}

bool IsHostLink(const FILE_ATTRIBUTE_TAG_INFO& tag) {
  return UnderWine() && tag.ReparseTag == 0;
}

// Tells a mount-point tag with no reparse data behind it, under Wine, from a real junction.
bool IsHostMount(HANDLE link, const FILE_ATTRIBUTE_TAG_INFO& tag) {
  if (!UnderWine() || tag.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) {
    return false;
  }
  std::vector<unsigned char> data(kReparseBuffer);
  DWORD got = 0;
  // The error code must be read straight after the failed call; another failure, such as denied
  // access, does not count.
  return !Calls().control(link, kGetReparsePoint, nullptr, 0, data.data(),
                          kReparseBuffer, &got, nullptr) &&
         GetLastError() == ERROR_NOT_A_REPARSE_POINT;
}

}  // namespace korvane::internal
