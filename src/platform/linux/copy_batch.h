// The copies of one run between two flushes: those written and not yet in
// place, the files and names put in place, the file systems to make durable,
// and whether the last copy that failed lacked room.
#ifndef KORVANE_PLATFORM_LINUX_COPY_BATCH_H_
#define KORVANE_PLATFORM_LINUX_COPY_BATCH_H_

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "placed.h"
#include "platform.h"

namespace korvane {
namespace internal {

/// A copy written and not yet in place: an unnamed file (or, where the
/// system has none, a temporary name) in the target folder; or the source
/// file itself, held under a write lease, to be linked in (moves.h).
struct PendingCopy {
  std::shared_ptr<FolderHandle> folder;
  std::string name;
  UniqueFd file;             // the unnamed file, the source itself, or -1
  std::string temp_name;     // the named temporary file, or empty
  bool replaces = false;     // a file of that name was there
  bool in_place = false;     // written over the target, or already there
  struct stat written = {};  // the file written
  /// The source itself goes: |file| is its leased descriptor, |written| the
  /// file as the copy would have been, |source| as it was found in
  /// |source_folder| as |name|.
  bool itself = false;
  std::shared_ptr<FolderHandle> source_folder;
  struct stat source = {};
};

/// The source itself, put in place and durable there, whose update's name
/// the logic is yet to delete.
struct MovedFile {
  std::shared_ptr<FolderHandle> folder;  // the target folder
  std::string name;
  struct stat file = {};
  struct stat source = {};  // as it was in the update
};

/// What a target folder gives every file that goes there itself (moves.h),
/// the same answer for each of its files.
struct TargetFolderFacts {
  /// It lies on a known mount, gives new files no default ACL, security
  /// label or inode flag, and is not immutable or append-only.
  bool usable = false;
  uint64_t mount = 0;
  unsigned project = 0;  // the project a file made there gets
  uid_t owner = 0;       // of a file korvane makes there
  gid_t group = 0;
};

/// The copies of one run: kept from the copy until the flush, and what they
/// placed kept for the whole run.
class CopyBatch {
 public:
  /// Keeps a copy until Flush puts it in place.
  void Add(PendingCopy copy, dev_t dev);
  /// Makes the data of every copy durable, then puts each in place (see
  /// PlaceCopy in copies.h), then makes the names durable; one outcome per
  /// copy, in the order they were added.
  void Flush(std::vector<CopyOutcome>* outcomes);

  /// Makes a copy of each source that was to go itself and whose lease
  /// broke (korvane's own open of it included), so that the lease is let
  /// go.
  void LetGoBrokenLeases();

  /// Notes that the file system |dev| of |folder| has changes to make
  /// durable.
  void Touched(const SharedFd& folder, dev_t dev) {
    touched_.emplace(dev, folder);
  }
  /// Notes that this run put in place the file |st| describes, as |name| in
  /// |folder|.
  void Placed(const struct stat& st, FolderHandle& folder,
              const std::string& name) {
    placed_.Add(st, folder, name);
  }
  /// Whether this run put in place the file |st| describes. A file system
  /// that folds case may take two names of one update folder for one: the
  /// second copy must not replace the first.
  bool PlacedByThisRun(const struct stat& st) const { return placed_.Has(st); }
  /// Whether |name|, which leads to an entry of |folder| (open as |fd|),
  /// is another spelling of a name this run placed there.
  bool AnotherSpellingPlaced(const FolderHandle& folder, int fd,
                             const std::string& name) const {
    return placed_.AnotherSpelling(folder, fd, name);
  }
  /// The facts of the target folder |folder| noted since the last flush, or
  /// null. A folder is looked at once a batch: whatever changes in it after
  /// that is seen as a change after its first file's check is, by the
  /// flush's own steps.
  const TargetFolderFacts* FactsOf(const FolderHandle& folder) const {
    auto it = facts_.find({folder.dev(), folder.ino()});
    return it == facts_.end() ? nullptr : &it->second;
  }
  void NoteFacts(const FolderHandle& folder, const TargetFolderFacts& facts) {
    facts_[{folder.dev(), folder.ino()}] = facts;
  }

  /// Takes the file that went itself from |name| of the update's folder
  /// |source|, where the last flush put one in place; false where none.
  bool TakeMoved(const FolderHandle& source, const std::string& name,
                 MovedFile* moved) {
    auto it = moved_.find({{source.dev(), source.ino()}, name});
    if (it == moved_.end()) return false;
    *moved = std::move(it->second);
    moved_.erase(it);
    return true;
  }

  /// Whether one more copy may wait open, unnamed: /proc must be there to
  /// link it in, and descriptors must be left for the walk.
  bool MayHoldAnotherFile();

  /// Notes whether the copy that just failed was refused for room, by the
  /// error it failed with.
  void CopyFailed(int error) {
    lacked_room_ = error == ENOSPC || error == EDQUOT;
  }
  bool lacked_room() const { return lacked_room_; }

  /// Whether the file system refused a shared-extent clone once; it is not
  /// asked again.
  bool* clone_refused() { return &clone_refused_; }
  /// Whether copy_file_range refused to copy from the file system |from| to
  /// |to|; it is not asked again for those two.
  bool* range_refused(dev_t from, dev_t to) {
    return &range_refused_[{from, to}];
  }
  /// Whether a link from a descriptor itself (AT_EMPTY_PATH: granted with
  /// CAP_DAC_READ_SEARCH, and by newer kernels for a descriptor opened under
  /// the caller's own credentials) was refused once; then links take the
  /// descriptor's /proc/self/fd name.
  bool* link_by_fd_refused() { return &link_by_fd_refused_; }
  /// Draws the names of temporary files.
  std::mt19937* random() { return &random_; }

 private:
  std::vector<PendingCopy> pending_;
  PlacedEntries placed_;
  // The target folders' facts, by device and inode, until the next flush.
  std::map<std::pair<dev_t, ino_t>, TargetFolderFacts> facts_;
  // The files that went themselves, by their update's folder and name.
  std::map<std::pair<std::pair<dev_t, ino_t>, std::string>, MovedFile> moved_;
  // One open folder on each file system changed since the last flush.
  std::map<dev_t, SharedFd> touched_;
  std::mt19937 random_{std::random_device{}()};
  bool clone_refused_ = false;
  std::map<std::pair<dev_t, dev_t>, bool> range_refused_;
  bool link_by_fd_refused_ = false;
  bool lacked_room_ = false;
  long file_budget_ = -1;  // -1: not yet known
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_COPY_BATCH_H_
