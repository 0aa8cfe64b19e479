// What one run put in place, kept for the whole run: every file by its
// identity, and the names only where a folder may take two spellings for one
// entry.
#ifndef KORVANE_PLATFORM_LINUX_PLACED_H_
#define KORVANE_PLATFORM_LINUX_PLACED_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"

namespace korvane {
namespace internal {

/// A set of inode numbers in 8 bytes each: sorted runs whose sizes are
/// distinct powers of two, merged as a binary counter carries. Adding is
/// amortised O(log n), a lookup O(log² n).
class InodeSet {
 public:
  void Add(ino_t ino);
  bool Contains(ino_t ino) const;

 private:
  std::vector<std::vector<uint64_t>> runs_;  // largest first
};

class PlacedEntries {
 public:
  /// Notes the file |st| put in place as |name| in |folder|, where that name
  /// now leads to it.
  void Add(const struct stat& st, FolderHandle& folder,
           const std::string& name);
  /// Whether this run put in place the file |st| describes.
  bool Has(const struct stat& st) const;
  /// Whether |name|, which leads to an entry of |folder| (open as |fd|), is
  /// another spelling of a name this run placed there. exfat-fuse gives each
  /// spelling of one entry its own inode number, so identity cannot tell;
  /// the folder's listing can: where it folds case it holds at most one of
  /// the two spellings.
  bool AnotherSpelling(const FolderHandle& folder, int fd,
                       const std::string& name) const;
  /// How many names are kept, over all folders.
  size_t NamesKept() const;

 private:
  struct Names {
    // Whether the folder was seen to keep case: a name placed there was not
    // found spelled with its case swapped. Its names are then not kept.
    bool keeps_case = false;
    // By the name with ASCII letters in lower case.
    std::multimap<std::string, std::string> spellings;
  };
  std::map<dev_t, InodeSet> files_;
  std::map<std::pair<dev_t, ino_t>, Names> names_;
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_PLACED_H_
