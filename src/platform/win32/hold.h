// The hold of one run on the update folder: korvane's own file in it,
// created new, opened without sharing and deleted when closed.

#ifndef KORVANE_PLATFORM_WIN32_HOLD_H_
#define KORVANE_PLATFORM_WIN32_HOLD_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform.h"
#include "win32/handles.h"

namespace korvane::internal {

class Hold {
 public:
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  /// Platform::HoldUpdate.
  std::unique_ptr<UpdateHold> Take(const std::string& path, int64_t wait_ms,
                                   bool* held_elsewhere, std::string* reason);
  /// Whether the entry |name| of the folder held by |folder| is the hold
  /// that this run holds.
  bool MadeByThisRun(HANDLE folder, const std::string& name) const;

 private:
  // The folder this run holds, while it does.
  std::optional<FileId> folder_;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_HOLD_H_
