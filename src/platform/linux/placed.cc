// What one run put in place.

#include "placed.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace korvane {
namespace internal {
namespace {

std::string AsciiLower(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// |name| with the case of its ASCII letters swapped; false where it has none.
bool SwapCase(std::string* name) {
  bool letters = false;
  for (char& c : *name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      letters = true;
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      letters = true;
    }
  }
  return letters;
}

// Whether the folder open as |fd| lists both |a| and |b|, spelled so.
bool ListsBoth(int fd, const std::string& a, const std::string& b) {
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = own >= 0 ? fdopendir(own) : nullptr;
  if (stream == nullptr) {
    if (own >= 0) close(own);
    return false;
  }
  bool seen_a = false;
  bool seen_b = false;
  while (struct dirent* d = readdir(stream)) {
    seen_a = seen_a || a == d->d_name;
    seen_b = seen_b || b == d->d_name;
  }
  closedir(stream);
  return seen_a && seen_b;
}

}  // namespace

void InodeSet::Add(ino_t ino) {
  std::vector<uint64_t> carry{ino};
  while (!runs_.empty() && runs_.back().size() <= carry.size()) {
    std::vector<uint64_t> merged;
    merged.reserve(runs_.back().size() + carry.size());
    std::merge(runs_.back().begin(), runs_.back().end(), carry.begin(),
               carry.end(), std::back_inserter(merged));
    runs_.pop_back();
    carry = std::move(merged);
  }
  runs_.push_back(std::move(carry));
}

bool InodeSet::Contains(ino_t ino) const {
  for (const std::vector<uint64_t>& run : runs_) {
    if (std::binary_search(run.begin(), run.end(), ino)) return true;
  }
  return false;
}

void PlacedEntries::Add(const struct stat& st, FolderHandle& folder,
                        const std::string& name) {
  files_[st.st_dev].Add(st.st_ino);
  std::string swapped = name;
  // A name without ASCII letters has no other spelling to refuse.
  if (!SwapCase(&swapped)) return;
  Names& names = names_[{folder.dev(), folder.ino()}];
  if (names.keeps_case) return;
  if (names.spellings.empty()) {
    // The first name with letters tells whether the folder folds case:
    // where the swapped spelling finds nothing while the name itself still
    // leads to the file, it keeps case. Anything else (a twin that is really
    // there, a folder that cannot be opened again) keeps the names.
    struct stat there;
    struct stat twin;
    SharedFd fd = folder.Open();
    if (fd &&
        fstatat(fd->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == st.st_dev && there.st_ino == st.st_ino &&
        fstatat(fd->get(), swapped.c_str(), &twin, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      names.keeps_case = true;
      return;
    }
  }
  names.spellings.emplace(AsciiLower(name), name);
}

bool PlacedEntries::Has(const struct stat& st) const {
  auto it = files_.find(st.st_dev);
  return it != files_.end() && it->second.Contains(st.st_ino);
}

bool PlacedEntries::AnotherSpelling(const FolderHandle& folder, int fd,
                                    const std::string& name) const {
  auto in_folder = names_.find({folder.dev(), folder.ino()});
  if (in_folder == names_.end()) return false;
  auto spellings = in_folder->second.spellings.equal_range(AsciiLower(name));
  for (auto it = spellings.first; it != spellings.second; ++it) {
    // Where it cannot be listed, the spellings count as one entry.
    if (it->second != name && !ListsBoth(fd, it->second, name)) return true;
  }
  return false;
}

size_t PlacedEntries::NamesKept() const {
  size_t kept = 0;
  for (const auto& [folder, names] : names_) kept += names.spellings.size();
  return kept;
}

}  // namespace internal
}  // namespace korvane
