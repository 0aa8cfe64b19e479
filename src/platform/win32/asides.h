// Old files that running programs map (their images, loaded DLLs): such a
// file can be renamed but not replaced or deleted, so it is renamed aside
// in its folder under a name of the form .korvane-old-XXXXXX, and the copy
// takes its name. Each aside is noted in the folder's .korvane-asides, with
// the name it had and its file id, before it is renamed, and marked once
// its copy took the name, so that a run cut short between the two renames
// is repaired by the next run that comes into the folder: an aside that
// was never marked and whose name has no file is put back. Only a file
// that is the folder's own entry of one name, no link, with the id its
// line gives is renamed or deleted. An aside goes at the end of the run
// where nothing holds it any more, otherwise at a later run. Each step
// gives its line for korvane.log.

#ifndef KORVANE_PLATFORM_WIN32_ASIDES_H_
#define KORVANE_PLATFORM_WIN32_ASIDES_H_

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "win32/handles.h"

namespace korvane::internal {

class TempFile;

class Asides {
 public:
  enum class Outcome {
    kNotMapped,  ///< not a file that only programs read and may rename
    kPlaced,     ///< the old file is aside and the copy in its place
    kFailed,     ///< the copy could not take the name: the old file is back
  };

  explicit Asides(std::vector<std::string>* lines) : lines_(lines) {}
  Asides(const Asides&) = delete;
  Asides& operator=(const Asides&) = delete;

  /// The working folder's final path, once it is opened: no folder is
  /// visited before.
  void SetWorkingFinal(const std::wstring& path) { working_final_ = path; }
  /// Once a run for each folder of the working folder, once it is entered:
  /// puts back each aside of its note that was never marked and whose name
  /// has no file, and keeps the others for EndMove. A folder that does not
  /// lie in the working folder is left as it is.
  void Visit(HANDLE folder);
  /// After the replace of |target| in |folder| by |temp| was refused and
  /// |target| could not be opened for writing because it is held: where
  /// every holder shares it for deletion and none writes it, sets it aside
  /// and puts |temp| in its place; only in a folder of the working folder.
  Outcome Replace(HANDLE folder, const std::wstring& target, TempFile* temp,
                  DWORD clear, bool* posix);
  /// Removes the asides that nothing holds; leaves the others to a later
  /// run; leaves in each note only the lines of asides that are still
  /// there.
  void EndMove();

 private:
  struct Aside {
    size_t folder;  ///< among folders_
    std::wstring name;
    std::wstring of;  ///< the name it had
    FileId id;
    bool placed;  ///< its copy took the name
  };
  // The held folder of |folder|, kept until the end of the run.
  size_t Keep(HANDLE folder);
  void Line(const std::wstring& text);
  // Whether |folder| is the working folder or lies in it; its final path
  // in |*folder_final|.
  bool InWorkingFolder(HANDLE folder, std::wstring* folder_final) const;

  std::vector<std::string>* lines_;
  std::wstring working_final_;
  std::set<FileId> visited_;
  std::vector<std::pair<FileId, UniqueHandle>> folders_;
  std::vector<Aside> asides_;
  DWORD next_ = 0;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_ASIDES_H_
