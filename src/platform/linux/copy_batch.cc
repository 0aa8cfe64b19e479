// The copies of one run between two flushes, the entries they placed, and
// the flush.

#include "copy_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "copies.h"
#include "descriptors.h"
#include "moves.h"
#include "platform.h"

namespace korvane {
namespace internal {

void CopyBatch::Add(PendingCopy copy, dev_t dev) {
  if (touched_.count(dev) == 0) {
    if (SharedFd folder = copy.folder->Open()) Touched(folder, dev);
  }
  pending_.push_back(std::move(copy));
}

bool CopyBatch::MayHoldAnotherFile() {
  if (file_budget_ < 0) {
    file_budget_ = 0;
    struct rlimit files;
    if (access("/proc/self/fd", X_OK) == 0 &&
        getrlimit(RLIMIT_NOFILE, &files) == 0) {
      file_budget_ = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 1 << 20
                         ? 1 << 19
                         : static_cast<long>(files.rlim_cur) / 2 - 64;
    }
  }
  return static_cast<long>(pending_.size()) < file_budget_;
}

void CopyBatch::LetGoBrokenLeases() {
  for (PendingCopy& copy : pending_)
    if (copy.itself && !StillAlone(copy, false, *this))
      CopyInstead(&copy, this, false);
}

void CopyBatch::Flush(std::vector<CopyOutcome>* outcomes) {
  outcomes->assign(pending_.size(), CopyOutcome::kFailed);
  // A source that was to go itself and that someone else reached since is
  // copied instead, before the data is flushed.
  std::vector<bool> lost(pending_.size(), false);
  for (size_t i = 0; i < pending_.size(); ++i) {
    PendingCopy& copy = pending_[i];
    if (copy.itself && !StillAlone(copy, false, *this)) {
      lost[i] = !CopyInstead(&copy, this, false);
    }
  }
  // The data of every copy reaches the disk before any copy gets its name;
  // the names reach it before any source goes.
  bool durable = true;
  for (const auto& [dev, folder] : touched_)
    if (syncfs(folder->get()) != 0) durable = false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    PendingCopy& copy = pending_[i];
    bool placed = durable && !lost[i] && PlaceCopy(&copy, this);
    // The file itself that cannot be linked in (another mount, an immutable
    // or append-only file, any refusal but a name not its to take) is
    // copied, as any other file.
    if (durable && !lost[i] && !placed && copy.itself && errno != EEXIST &&
        CopyInstead(&copy, this, true)) {
      placed = PlaceCopy(&copy, this);
    }
    // Someone who opened or truncated the file before it was given its
    // owner and mode waits for the lease: the name must not lead there.
    if (placed && copy.itself && !StillAlone(copy, true, *this)) {
      placed = ReplaceByCopy(&copy, this);
    }
    if (placed && copy.itself) {
      moved_[{{copy.source_folder->dev(), copy.source_folder->ino()},
              copy.name}] = {copy.folder, copy.name, copy.written, copy.source};
    }
    if (placed) {
      (*outcomes)[i] = CopyOutcome::kInPlace;
    } else if (copy.itself) {
      GiveBackTaken(copy);
    } else if (!copy.temp_name.empty()) {
      if (SharedFd folder = copy.folder->Open()) {
        unlinkat(folder->get(), copy.temp_name.c_str(), 0);
      }
    }
    copy.file.Reset();
  }
  if (!pending_.empty()) {
    bool names_durable = true;
    for (const auto& [dev, folder] : touched_)
      if (syncfs(folder->get()) != 0) names_durable = false;
    if (names_durable) {
      for (CopyOutcome& outcome : *outcomes)
        if (outcome == CopyOutcome::kInPlace) outcome = CopyOutcome::kDurable;
    }
  }
  pending_.clear();
  touched_.clear();
  facts_.clear();
}

}  // namespace internal
}  // namespace korvane
