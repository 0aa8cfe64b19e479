// Copies of files: the temporary file a copy is written to, placing it in
// its target's name, and the write in place where that is refused.

#ifndef KORVANE_PLATFORM_WIN32_COPIES_H_
#define KORVANE_PLATFORM_WIN32_COPIES_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win32/handles.h"
#include "win32/holders.h"

namespace korvane::internal {

class Asides;
class CopyBatch;

// Attributes a copy carries over from its source.
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

/// Writes all |size| bytes of |data| to |out|; false with the error in
/// GetLastError, ERROR_WRITE_FAULT for a write that takes nothing.
bool WriteWhole(HANDLE out, const char* data, DWORD size);

// A file cannot be made where a plain write of the target might still be
// allowed: no right to create in the folder.
bool IsRefusedCreate(DWORD error);

// Whether the entry |name| of |folder| itself is one of the files in
// |placed|; then ERROR_ALREADY_EXISTS is left in GetLastError.
bool IsPlaced(HANDLE folder, const std::wstring& name,
              const std::set<FileId>& placed);

// A new file in a held folder, under a name of the form .korvane-XXXXXX
// that no file in the folder has; put in place of a target once complete
// and deleted otherwise. Held open, without sharing, from its creation to
// its end, so that it is renamed or deleted through its own handle.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Remove(); }

  /// An empty file in the folder held by |folder|, open for reading and
  /// writing; with |security|, also for taking over a replaced file's
  /// security where the system grants that. False with the reason in
  /// GetLastError.
  bool Create(HANDLE folder, bool security);

  HANDLE handle() const { return handle_.get(); }

  /// Puts the file in place of the entry |name| of the folder held by
  /// |folder| in one step. Where the system allows it (|*posix|), a rename
  /// that replaces a file held open or read-only as it is; else the plain
  /// rename, for which the entry itself first loses the attributes |clear|
  /// allows (a second name of the old file gets them back). |*posix|
  /// becomes false where the system has no such rename.
  bool TakeName(HANDLE folder, const std::wstring& name, DWORD clear,
                bool* posix);

  bool placed() const { return placed_; }

  /// Closes the file once in place; false where the system reports an
  /// error.
  bool Close() { return handle_.Close(); }

  /// Deletes the file, unless it was put in place.
  void Remove();

 private:
  UniqueHandle handle_;
  bool placed_ = false;
};

// How a copy whose temporary file is complete gets its name.
enum class Placing {
  kPlaced,     ///< the temporary file took the target's name
  kWriteOver,  ///< refused, but the target may be written in place
  kFailed,
};

// Puts |temp| in place of |target| in |folder|, waiting within the bounds
// of |wait| for a target that another process holds, and adds its id to
// |placed|. A target that is in |placed| already (under another spelling of
// its name) is not replaced. Where the replace is refused but the target
// may be written in place (a file of one name, no reparse point), |opened|
// receives it open for writing; where
// a running program maps it, it is set aside by |asides| at once.
Placing PlaceCopy(HANDLE folder, const std::wstring& target, TempFile* temp,
                  DWORD clear, bool* posix, HeldFileWait* wait,
                  UniqueHandle* opened, std::set<FileId>* placed,
                  Asides* asides);

// Writes |data| over the entry |target| of |folder| in place, as a plain
// copy does, with the details of |source|: through |opened| where that is
// open, else opening the entry itself (never through a link) or creating
// it. Only a file of one name and no reparse point is written, never a
// second name of a file elsewhere, and nothing changes before that is
// checked: a read-only target loses that attribute only then, through the
// checked handle, where |clear| allows it, and has it back where the write
// fails or is refused. Before the first byte the whole file is locked for
// this handle (a byte-range lock of another refuses), the room for the new
// contents reserved, and the file emptied (a file mapped by another process
// refuses). |*durable| tells whether it was flushed; the file's id is added
// to |placed|.
bool WriteInPlace(HANDLE folder, const std::wstring& target, HANDLE data,
                  const BY_HANDLE_FILE_INFORMATION& source, DWORD clear,
                  UniqueHandle opened, HeldFileWait* wait,
                  std::vector<char>* buffer, bool* durable,
                  std::set<FileId>* placed);

// What a copy reads: the source file open for reading, as the entry's own
// handle showed it.
struct SourceFile {
  UniqueHandle data;
  BY_HANDLE_FILE_INFORMATION info = {};  ///< of what is read
  std::optional<FileId> entry;           ///< the entry itself, a link or not
};

// The target of a copy: the entry |name| of the folder held by |folder|,
// whose namesake may lose the attributes |clear| for its replace.
// |shared_folder| gives the folder's handle to keep while the copy waits in
// its batch for its name.
struct CopyTarget {
  HANDLE folder;
  std::function<std::shared_ptr<UniqueHandle>()> shared_folder;
  std::wstring name;
  DWORD clear;
};

// Copies |source| over |target|: through a temporary file in its folder,
// written, given the replaced file's security, written out and put in place
// of its namesake with a rename through its handle; in |batch|, where the
// system allows it, else at once and flushed before and after. Where the
// temporary file cannot be made, or the replace is refused while the target
// may still be written, the target is written over in place instead, as a
// plain copy does, and flushed; on a full disk only where the copy fits
// there. A directory, a read-only namesake that may not lose that
// attribute, the source itself and a file this run placed stay.
bool CopyOver(const CopyTarget& target, const SourceFile& source,
              HeldFileWait* wait, CopyBatch* batch, Asides* asides);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_COPIES_H_
