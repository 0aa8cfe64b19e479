// The hold of one run on the update folder: a flock of the folder's own
// descriptor, which ends with the descriptor, a killed process's too.

#include "hold.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "descriptors.h"

namespace korvane {
namespace internal {
namespace {

class FlockHold : public UpdateHold {
 public:
  explicit FlockHold(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

std::unique_ptr<UpdateHold> HoldFolder(const std::string& path, int64_t wait_ms,
                                       bool* held_elsewhere,
                                       std::string* reason) {
  *held_elsewhere = false;
  reason->clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  // Asked again every tenth of a second, so that the wait has a bound
  // without a timer.
  const int64_t deadline = MonotonicMs() + wait_ms;
  for (;;) {
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::make_unique<FlockHold>(std::move(fd));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // A file system without locks (NFS without its lock manager).
      *reason = std::strerror(errno);
      return nullptr;
    }
    if (MonotonicMs() >= deadline) {
      *held_elsewhere = true;
      return nullptr;
    }
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace internal
}  // namespace korvane
