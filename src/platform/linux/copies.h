// Copies of files: written unnamed (or under a temporary name) beside their
// target and put in place at the flush, or written over the target in place
// where no temporary file may be made; and the temporary file of a whole
// text file.
#ifndef KORVANE_PLATFORM_LINUX_COPIES_H_
#define KORVANE_PLATFORM_LINUX_COPIES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "descriptors.h"

namespace korvane {
namespace internal {

class CopyBatch;
struct PendingCopy;

/// The entry a copy goes to.
struct CopyTarget {
  std::shared_ptr<FolderHandle> folder;
  int dir = -1;   // |folder|, held open
  dev_t dev = 0;  // the file system |folder| lies on
  std::string name;
  bool replaces = false;  // an entry of that name is there
  struct stat old = {};   // that entry itself, a link not followed
  /// A read-only file that the folder's ReadyForReplace readied, whose write
  /// bit is set only once the entry is checked, on its descriptor, and taken
  /// away again where the write fails or is refused.
  bool readied = false;
  /// Opens what the entry, a link, leads to with |flags| where the folder
  /// follows it; -1 otherwise.
  std::function<int(int flags)> open_link;
};

/// Whether a copy of the file |source| describes may go to |target|: not
/// over a folder or a link to one, nor the file itself, nor a read-only file
/// not readied, nor anything this run put in place already.
bool MayCopyOver(const CopyTarget& target, const struct stat& source,
                 const CopyBatch& batch);

/// Writes the copy of |in|, which |source| describes, for |target|, and hands
/// it to |batch| to be put in place at the flush. A new file is written
/// unnamed where |batch| may hold another, else under a temporary name; where
/// no temporary file may be made, an existing file of one name is written
/// over in place, once the whole file is locked for writing (another
/// process's lock refuses) and the room is reserved. False, errno set, where
/// it fails.
bool WriteCopy(int in, const struct stat& source, const CopyTarget& target,
               CopyBatch* batch);

/// How WriteUnplaced writes a copy.
struct CopyOptions {
  /// The owner, group and kept attributes come from this open file instead
  /// of the target's namesake, where it is not -1.
  int attributes_of = -1;
  /// The copy's data is flushed before WriteUnplaced returns.
  bool sync = false;
};

/// Writes the copy of |in|, which |source| describes, for |target| into
/// |*copy|, unnamed where |batch| may hold another file, else under a
/// temporary name; not yet handed to |batch|. False, errno set, where it
/// fails, with |*no_temp| where no temporary file could be made.
bool WriteUnplaced(int in, const struct stat& source, const CopyTarget& target,
                   CopyBatch* batch, const CopyOptions& options,
                   PendingCopy* copy, bool* no_temp);

/// Puts |copy| in place under its name, unless that name now leads to a file
/// this run placed (other than |may_replace|, where given), or to anything
/// where the copy was to replace nothing; notes in |batch| what it placed.
/// False with errno set where it fails (EEXIST: the name is not the copy's
/// to take).
bool PlaceCopy(PendingCopy* copy, CopyBatch* batch,
               const struct stat* may_replace = nullptr);

/// The folder part of |path|: "." where it has none, "/" for the root.
std::string FolderOf(const std::string& path);

/// A file made beside a target and renamed over it once it is complete;
/// removed when it was not.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// Creates an empty file, mode 0600, in the folder |folder|.
  bool Create(const std::string& folder);
  int fd() const { return fd_.get(); }
  bool Close() { return fd_.Close(); }
  /// Puts the file in place of |target| in one step.
  bool RenameOver(const std::string& target);

 private:
  std::string name_;
  UniqueFd fd_;
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_COPIES_H_
