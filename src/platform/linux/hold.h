// The hold of one run on the update folder: a flock of the folder's own
// descriptor, which ends with the descriptor, a killed process's too.
#ifndef KORVANE_PLATFORM_LINUX_HOLD_H_
#define KORVANE_PLATFORM_LINUX_HOLD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform.h"

namespace korvane {
namespace internal {

/// Holds the folder |path| for this run, waiting up to |wait_ms| while
/// another run holds it; null otherwise, with |*held_elsewhere| set where
/// that run still held it, or the reason where the folder cannot be held.
std::unique_ptr<UpdateHold> HoldFolder(const std::string& path, int64_t wait_ms,
                                       bool* held_elsewhere,
                                       std::string* reason);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_HOLD_H_
