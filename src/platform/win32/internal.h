// The Windows side's shared internals: handles, names, NT helpers, classes.
//
// Below the two top folders (the program folder and the working folder,
// opened by path), every entry is reached by its exact UTF-16 name relative
// to a held folder's handle: NtCreateFile with a root folder, renames with a
// root folder, deletions through the entry's own handle, listings through
// the folder's handle. No Win32 path is ever built from a name, so a name
// is one entry of its folder or nothing: it cannot climb with "..", reach
// through a separator or a stream, lose a trailing dot or blank, or name a
// device. Names travel through the program as UTF-8 (lone surrogates
// included); what reaches korvane.log, standard output and notices is
// spelled in the ANSI code page, as the ANSI file functions spell it.
//
// Folders of a move are held open by handle while the walk is inside them,
// without delete sharing, so that none of them can be renamed, removed or
// replaced by a link meanwhile. Entries are checked through their own
// handles.

#ifndef KORVANE_PLATFORM_WIN32_INTERNAL_H_
#define KORVANE_PLATFORM_WIN32_INTERNAL_H_

#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

// The interface names its own methods CopyFile, DeleteFile and ReplaceFile.
#undef CopyFile
#undef DeleteFile
#undef ReplaceFile

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "date_time.h"
#include "win32/link_rules.h"
#include "win32/system_calls.h"
#include "win32/wtf8.h"

namespace korvane::internal {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Attributes a copy carries over from its source.
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// NtCreateFile's options: synchronous I/O. A folder is opened as a file is;
// never with backup intent, which with the backup or restore privilege
// enabled would pass by the DACL that the rules rely on.
constexpr ULONG kSynchronous = FILE_SYNCHRONOUS_IO_NONALERT;
constexpr ULONG kAnyKind = kSynchronous;
constexpr ULONG kNoFollow = FILE_OPEN_REPARSE_POINT;

// Every open asks that a named pipe's server, should a name lead to one,
// may identify korvane but never impersonate it.
constexpr DWORD kIdentificationFlags =
    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr SECURITY_QUALITY_OF_SERVICE kIdentificationOnly = {
    sizeof(SECURITY_QUALITY_OF_SERVICE), SecurityIdentification,
    SECURITY_STATIC_TRACKING, TRUE};

// Where the system enforces the redirection trust policy, an open that
// would pass a junction made by an account other than the administrators'
// is refused with these.
constexpr NTSTATUS kStatusUntrustedMountPoint =
    static_cast<NTSTATUS>(0xC00004BCL);
constexpr DWORD kUntrustedMountPoint = 448;  // ERROR_UNTRUSTED_MOUNT_POINT

/// What became of asking the system to refuse, for this process, the
/// redirections by junctions that accounts other than the administrators'
/// made.
struct RedirectionTrust {
  bool enforced = false;
  /// Why not: the call's error; ERROR_PROC_NOT_FOUND where the system has
  /// no such call.
  DWORD error = 0;
};

/// Asks for that policy through the calls in force and gives the answer.
RedirectionTrust EnforceRedirectionTrust();

// Owns a file handle.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE)
      : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.handle_);
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  /// False when CloseHandle reports an error.
  bool Close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// A name or path of the interface as UTF-16; false for bytes that no UTF-16
// name gives.
inline bool Wide(const std::string& name, std::wstring* wide) {
  return Utf16FromWtf8(name, wide);
}

inline std::string Narrow(const wchar_t* units, size_t count) {
  return Wtf8FromUtf16(units, count);
}

inline std::string Narrow(const std::wstring& wide) {
  return Narrow(wide.data(), wide.size());
}

// |wide| in the ANSI code page, with the best fits and default character
// the ANSI file functions use.
std::string Ansi(const std::wstring& wide);
// ANSI code page bytes as UTF-16.
std::wstring FromAnsi(const std::string& text);

DateTime FromSystemTime(const SYSTEMTIME& st);
// A file time in local time, by the time-zone rules of its own date. A
// time beyond the calendar gets a year that no stamp holds.
DateTime LocalFileTime(const FILETIME& file_time);
DateTime LocalFileTime(const LARGE_INTEGER& time);

// Identity of a file or folder on disk: the volume's serial number and the
// file's 128-bit id (FileIdInfo, Windows 8 and later), or its 64-bit index
// where the system has no 128-bit id (ReFS keeps only the 128-bit ids
// unique). Volumes compare by the 32 bits both forms give.
struct FileId {
  uint64_t volume = 0;
  uint64_t high = 0;
  uint64_t low = 0;

  FileId() = default;
  explicit FileId(const BY_HANDLE_FILE_INFORMATION& info)
      : volume(info.dwVolumeSerialNumber),
        low(uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) {}
  explicit FileId(const FILE_ID_INFO& info) : volume(info.VolumeSerialNumber) {
    static_assert(sizeof info.FileId.Identifier == 16, "a 128-bit id");
    memcpy(&low, info.FileId.Identifier, 8);
    memcpy(&high, info.FileId.Identifier + 8, 8);
  }
  bool operator==(const FileId& o) const {
    return static_cast<uint32_t>(volume) == static_cast<uint32_t>(o.volume) &&
           high == o.high && low == o.low;
  }
  bool operator!=(const FileId& o) const { return !(*this == o); }
  bool operator<(const FileId& o) const {
    return std::make_tuple(static_cast<uint32_t>(volume), high, low) <
           std::make_tuple(static_cast<uint32_t>(o.volume), o.high, o.low);
  }
};

inline std::optional<FileId> IdOf(HANDLE handle) {
  FILE_ID_INFO wide;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &wide, sizeof wide)) {
    return FileId(wide);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId(info);
}

// Whether |name| can be one entry of a folder: not empty, not "." or "..",
// and with nothing that the system reads as a separator or a stream.
inline bool IsEntryName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(std::wstring(L"\\/:\0", 4)) == std::wstring::npos;
}

// Opens or creates the entry |name| of the folder held by |folder|, by its
// exact name: no path is parsed, so the name is that one entry or nothing.
// |created|, where given, tells whether the call made the entry. False with
// the reason in GetLastError.
bool OpenEntry(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
               ULONG share, ULONG disposition, ULONG options,
               UniqueHandle* entry, bool* created = nullptr,
               ULONG attributes = FILE_ATTRIBUTE_NORMAL);
// OpenEntry with FILE_OPEN_IF, made of an open and, where nothing is
// there, a create of a new entry: under Wine, which takes no notice of
// FILE_OPEN_REPARSE_POINT, an open that may create makes the file that a
// link of the host to nothing names, and a create of a new entry never
// does. An entry there for the create and not for the open (such a link)
// fails with ERROR_CANT_RESOLVE_FILENAME.
bool OpenOrCreateEntry(HANDLE folder, const std::wstring& name,
                       ACCESS_MASK access, ULONG share, ULONG options,
                       UniqueHandle* entry, bool* created = nullptr);
bool OpenEntry(HANDLE folder, const std::string& name, ACCESS_MASK access,
               ULONG share, ULONG disposition, ULONG options,
               UniqueHandle* entry, bool* created = nullptr);
// Copies a sparse |in|, whose information |source| holds, into the empty
// |out| as its allocated ranges, marking |out| sparse. False with |*whole|
// set where |in| is not sparse or the volume keeps no holes: it is copied
// whole instead; false with |*whole| clear, the reason in GetLastError,
// where the copy failed. sparse.cc.
bool CopyAllocatedRanges(HANDLE in, HANDLE out,
                         const BY_HANDLE_FILE_INFORMATION& source,
                         std::vector<char>* buffer, bool* whole);
// One of the top folders, or a text file beside the program, by its path.
UniqueHandle OpenPath(const std::string& path, DWORD access, DWORD share,
                      DWORD disposition, DWORD flags);

// Sets information of the kind |kind| on what |handle| has open, through
// the calls in force; false with the reason in GetLastError.
inline bool SetInformation(HANDLE handle, const void* info, size_t size,
                           int kind) {
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS status = Calls().set_information(
      handle, &status_block, const_cast<void*>(info), static_cast<ULONG>(size),
      static_cast<FILE_INFORMATION_CLASS>(kind));
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  return true;
}

constexpr int kFileBasicInformation = 4;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileAllocationInformation = 19;
constexpr int kFileEndOfFileInformation = 20;
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;

// Marks what |handle| has open (a file, or an empty folder) to go when it
// is closed; a read-only file refuses with ERROR_ACCESS_DENIED. Where the
// system has it, with POSIX semantics: the name goes at once, even while
// another process holds the file, so that an emptied folder can be removed
// next; where that is refused, as before.
inline bool MarkForDeletion(HANDLE handle) {
  constexpr ULONG kDelete = 0x1;          // FILE_DISPOSITION_DELETE
  constexpr ULONG kPosixSemantics = 0x2;  // FILE_DISPOSITION_POSIX_SEMANTICS
  // A deletion that succeeds leaves the error of what came before it, so
  // that a copy given up tells why, not why its POSIX-semantics deletion
  // was refused.
  const DWORD before = GetLastError();
  const ULONG flags = kDelete | kPosixSemantics;
  if (SetInformation(handle, &flags, sizeof flags,
                     kFileDispositionInformationEx)) {
    SetLastError(before);
    return true;
  }
  const BOOLEAN delete_file = TRUE;
  if (!SetInformation(handle, &delete_file, sizeof delete_file,
                      kFileDispositionInformation)) {
    return false;
  }
  SetLastError(before);
  return true;
}

// Writes |attributes| through a handle, leaving the times as they are.
inline bool SetAttributesOf(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFORMATION basic = {};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetInformation(file, &basic, sizeof basic, kFileBasicInformation);
}

// Attributes and reparse tag of what |handle| has open.
inline bool TagInfoOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* info) {
  return Calls().get_information_ex(handle, FileAttributeTagInfo, info,
                                    sizeof *info) != 0;
}

// Reparse points that stand for another name (IsReparseTagNameSurrogate):
// junctions, symbolic links and the like of other file systems. Wine shows
// a folder that is a symbolic link of the host system with the reparse
// attribute and no tag.
inline bool IsLinkTag(DWORD tag) {
  constexpr DWORD kNameSurrogate = 0x20000000;
  return (tag & kNameSurrogate) != 0 || tag == 0;
}

inline bool IsLink(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsLinkTag(info.ReparseTag);
}

// The full path of what |handle| has open, every link on the way resolved,
// in the form \\?\C:\... .
bool FinalPathOf(HANDLE handle, std::wstring* path);

// |folder|'s final path and |name| joined.
inline std::wstring JoinFinal(const std::wstring& folder,
                              const std::wstring& name) {
  return !folder.empty() && folder.back() == L'\\' ? folder + name
                                                   : folder + L"\\" + name;
}

// The system's text for the error |code|, as UTF-8, with its code.
std::string ErrorText(DWORD code);

// The classes of directory information a listing asks for, richest first:
// FileIdBothDirectoryInformation, FileFullDirectoryInformation,
// FileDirectoryInformation.
enum class DirectoryClass : int { kIdBoth = 37, kFull = 2, kPlain = 1 };

// Stands in for NtQueryDirectoryFile in tests, for file systems that refuse
// a class or fail part-way.
using QueryDirectoryCall = NTSTATUS (*)(HANDLE folder, void* buffer,
                                        ULONG length, DirectoryClass kind,
                                        bool restart);
class ScopedQueryDirectoryReplacement {
 public:
  explicit ScopedQueryDirectoryReplacement(QueryDirectoryCall call);
  ~ScopedQueryDirectoryReplacement();
  ScopedQueryDirectoryReplacement(const ScopedQueryDirectoryReplacement&) =
      delete;
  ScopedQueryDirectoryReplacement& operator=(
      const ScopedQueryDirectoryReplacement&) = delete;

 private:
  QueryDirectoryCall previous_;
};

// Whether the final path |path| lies below the final path |folder|.
inline bool LiesBelow(const std::wstring& path, const std::wstring& folder) {
  const std::wstring prefix = JoinFinal(folder, L"");
  return path.size() > prefix.size() &&
         path.compare(0, prefix.size(), prefix) == 0;
}

// The SID of the owner of what |handle| has open (READ_CONTROL), as its
// bytes; empty where the system shows none.
std::vector<uint8_t> OwnerOf(HANDLE handle);
// The owner and DACL of what |handle| has open, read through a second
// handle of the same file where |handle| may not read them; false where
// they could not be read.
bool SecurityOf(HANDLE handle, ObjectSecurity* security);
// A second handle of what |handle| has open, with |access|, the file
// itself and no name looked up.
bool Reopen(HANDLE handle, ACCESS_MASK access, UniqueHandle* reopened);

// Gives the file open as |file| the name |name| in the folder held by
// |folder|: the plain rename, in place of any file of that name where
// |replace|, or with |flags| the one of FileRenameInformationEx. Through
// the system's own call: the Win32 one may read the name as a path. The
// status is left in |*status| where given.
bool RenameInto(HANDLE file, HANDLE folder, const std::wstring& name,
                ULONG flags = 0, NTSTATUS* status = nullptr,
                bool replace = true);

// A failure that another process causes by holding the file open, locking a
// part of it or mapping it; it may pass. A read-only file or a refused
// right does not.
bool IsHeld(DWORD error);

// A final path as korvane.log shows it: C:\... or \\server\share\...
std::wstring ShownPath(const std::wstring& final_path);

// What the kill soak's build of korvane.exe stops at, where it sets this
// hook (src/testing/win32_programs/kill_seam.cc); null in korvane.exe.
enum class AsideStep {
  kNoted,     ///< an old file's name is in the note, the file not yet aside
  kSetAside,  ///< the old file is aside, its copy not yet in its place
  kPlaced,    ///< the copy took the name, the note not yet marked
};
extern void (*aside_step_hook)(AsideStep step);

// A file cannot be made where a plain write of the target might still be
// allowed: no right to create in the folder.
/// Writes all |size| bytes of |data| to |out|; false with the error in
/// GetLastError, ERROR_WRITE_FAULT for a write that takes nothing.
bool WriteWhole(HANDLE out, const char* data, DWORD size);
bool IsRefusedCreate(DWORD error);

// Whether the entry |name| of |folder| itself is one of the files in
// |placed|; then ERROR_ALREADY_EXISTS is left in GetLastError.
bool IsPlaced(HANDLE folder, const std::wstring& name,
              const std::set<FileId>& placed);

// The waits of one copy or delete for a file that another process holds,
// within the file's and the run's bounds.
class HeldFileWait {
 public:
  /// |run_spent| counts the waits of the whole run.
  explicit HeldFileWait(ULONGLONG* run_spent);

  /// After a failure with |error|: true, after a pause, when the file is
  /// held and the bounds leave time to try again.
  bool Again(DWORD error);

 private:
  ULONGLONG* run_spent_;
  ULONGLONG spent_ = 0;
  ULONGLONG next_pause_;
};

// What a replaced file keeps of the file it replaces: its owner, group and
// DACL (as far as korvane may set them) and its creation time.
struct KeptSecurity {
  std::vector<unsigned char> descriptor;  ///< self-relative; empty: none read
  FILETIME created = {};
};

// Reads what the entry |name| of |folder| itself (a link or not) has that a
// copy put in its place keeps.
bool ReadKeptSecurity(HANDLE folder, const std::wstring& name,
                      KeptSecurity* kept);
// Puts |kept| on |file|: owner, group and DACL where korvane may set the
// owner, else group and DACL, else the DACL alone. False where none of
// them could be set.
bool ApplyKeptSecurity(HANDLE file, const KeptSecurity& kept);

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

// The processes that Restart Manager names as holding the file |path|, for
// korvane.log: " held by app.exe (1234)", or the line that it names none;
// empty where Restart Manager is missing or refuses.
std::wstring HoldersOf(const std::wstring& path);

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

// The key of the volume of what |handle| has open, by which copies are
// flushed and renames known per volume (flush.cc).
std::wstring VolumeKeyOf(HANDLE handle);

// A copy of a batch: complete and written out, waiting for its name.
struct PendingCopy {
  std::unique_ptr<TempFile> temp;
  std::shared_ptr<UniqueHandle> folder;  ///< where it takes its name
  std::wstring name;
  DWORD clear = 0;                         ///< attributes the namesake may lose
  BY_HANDLE_FILE_INFORMATION source = {};  ///< for a write in place
  std::wstring volume;                     ///< VolumeKeyOf
  size_t outcome = 0;                      ///< its place among the outcomes
};

// Why a folder of the working folder was not opened.
enum class FolderRefusal {
  kNone,
  kFailed,         ///< the system refused, or it is no folder
  kUntrustedLink,  ///< a link that a less trusted account made leads outside
};

// How the entry at the end of a way is opened: with |access|, else with
// |fallback| (0: none), and the NtCreateFile options |options| besides the
// synchronous ones.
struct OpenMode {
  ACCESS_MASK access;
  ACCESS_MASK fallback;
  ULONG share;
  ULONG options;
};

class Win32Platform;
struct SourceFile;

// A folder's answer to LiesIn, kept for the folders opened from it.
struct Placement {
  bool known = false;
  FileId top;         ///< the folder it was asked about
  std::wstring path;  ///< the folder's final path then
  bool lies_in = false;
};

// One entry of a listing, as the folder's handle gives it.
struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

// A folder held by its handle. A folder of the update knows the update
// folder's final path and its own, so that every file read in it can be
// checked to lie inside the update, and every entry removed to be the entry
// itself.
class Win32Folder : public Folder {
 public:
  Win32Folder(Win32Platform* platform, UniqueHandle handle, bool update,
              std::shared_ptr<const std::wstring> update_final,
              std::wstring final_path)
      : platform_(platform),
        handle_(std::move(handle)),
        update_(update),
        update_final_(std::move(update_final)),
        final_(std::move(final_path)) {}

  std::unique_ptr<Listing> List() override;
  bool Find(const std::string& name, FindData* data) override;
  std::unique_ptr<Folder> Enter(const std::string& name,
                                std::string* reason) override;
  std::unique_ptr<Folder> CreateFolder(const std::string& name) override;
  /// Why the last CreateFolder gave no folder.
  FolderRefusal refusal() const { return refusal_; }
  bool SameAs(Folder* other) override;
  /// By file ids. A folder whose final path is that of the folder it was
  /// opened from and one more name takes the answer that folder gave (both
  /// are held: neither can be moved meanwhile); any other (a top folder, or
  /// one a link led elsewhere) opens each folder on its final path above
  /// it, by that path and without following a link, and compares its id
  /// with |top|'s.
  bool LiesIn(Folder* top) override;
  bool SetAttributes(const std::string& name, uint32_t attributes) override;
  /// Readies the entry |name| itself for the next CopyFileFrom over it: the
  /// read-only, hidden and system attributes that |attributes| clears go
  /// only where the replace needs that.
  bool ReadyForReplace(const std::string& name, uint32_t attributes) override;
  bool CopyFileFrom(Folder* source, const std::string& name) override;
  bool DeleteFile(const std::string& name) override;
  bool RemoveFolder(const std::string& name) override;
  /// The hold, in the folder it was made in (hold.cc).
  bool MadeByThisRun(const std::string& name) override;

  HANDLE handle() const { return handle_.get(); }

  /// Fills in what a listed file of the update stands for: a link to a file
  /// inside the update is that file, any other link stays one.
  void Classify(const ListedEntry& listed, FindData* entry);

 private:
  // Whether the final paths are known, so that entries can be checked
  // against them.
  bool Checked() const { return update_ && update_final_ && !final_.empty(); }
  // Whether |handle| has a file inside the update open.
  bool InsideUpdate(HANDLE handle) const;
  // Whether |handle| has the entry |name| of this folder itself open, not
  // something that a link there leads to; |final_path|, where given,
  // receives the handle's final path.
  bool IsOwnEntry(HANDLE handle, const std::wstring& name,
                  std::wstring* final_path = nullptr) const;
  bool OpenSource(const std::wstring& name, SourceFile* source);
  // CopyFileFrom, without naming who holds a file it waited for in vain;
  // |*source_held| tells where that was the source.
  bool CopyInto(Folder* source, const std::string& name, bool* source_held);
  // Opens the listed file |name| of the update for reading its attributes:
  // the entry itself, or where it is a link, what the link leads to where
  // MayOpenThrough allows it. False where it was not opened.
  bool OpenListedFile(const std::wstring& name, UniqueHandle* file);
  // How many folders this folder of the update lies below the update
  // folder.
  size_t DepthInUpdate() const;
  // Whether the link |name| of the update, open itself as |link|, may be
  // opened as the file it leads to: only a relative way that stays inside
  // the update, never one that could reach elsewhere before the check.
  bool MayOpenThrough(HANDLE link, const FILE_ATTRIBUTE_TAG_INFO& tag);
  // The handle of this folder, shared with the copies that wait in their
  // batch for a name here.
  std::shared_ptr<UniqueHandle> SharedHandle();
  // Visits the asides of a folder of the working folder on the first call
  // that does something in it.
  void Entered();
  // The sub-folder open as |handle|, which may take this folder's LiesIn
  // answer.
  std::unique_ptr<Folder> Child(UniqueHandle handle, std::wstring final_path);

  // The attributes that a namesake may lose for its replace, by name: asked
  // for before the copy and used only where the replace needs it.
  std::map<std::string, DWORD> clear_on_replace_;
  std::shared_ptr<UniqueHandle> shared_handle_;

  Win32Platform* platform_;
  UniqueHandle handle_;
  bool update_;
  std::shared_ptr<const std::wstring> update_final_;
  std::wstring final_;
  // Entries copied from this folder and not yet deleted: only the file that
  // was copied may go.
  std::map<std::string, FileId> copied_;
  FolderRefusal refusal_ = FolderRefusal::kNone;
  bool visit_pending_ = false;
  std::shared_ptr<Placement> placement_ = std::make_shared<Placement>();
  // The answer of the folder this one was opened from.
  std::shared_ptr<const Placement> parent_placement_;
};

// The platform: its methods are defined by job in folder.cc, copies.cc,
// text_files.cc, registry.cc, user_interface.cc and process.cc.
class Win32Platform : public Platform {
 public:
  Win32Platform();

  const Conventions& conventions() const override { return conventions_; }

  // process.cc
  std::string TextOf(const std::string& name) override;
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  RegionalSettings ReadRegionalSettings() override;
  DateTime LocalTime() override;
  std::string LowerCaseAfterFirst(const std::string& name) override;
  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override;
  bool SameEntryName(const std::string& a, const std::string& b) override;

  // folder.cc
  bool FindExact(const std::string& path, FindData* data) override;
  uint32_t GetAttributes(const std::string& path) override;
  std::unique_ptr<Folder> OpenFolder(const std::string& path, bool update,
                                     std::string* reason) override;
  std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) override;
  bool SameFolder(const std::string& a, const std::string& b) override;

  // flush.cc
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override;
  // copies.cc
  bool CopyLackedRoom() override { return lacked_room_; }
  void set_lacked_room(bool lacked) { lacked_room_ = lacked; }
  // hold.cc
  std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                         int64_t wait_ms, bool* held_elsewhere,
                                         std::string* reason) override;
  /// The folder this run holds, while it does.
  const std::optional<FileId>& hold_folder() const { return hold_folder_; }
  // asides.cc
  void EndMove() override;
  std::vector<std::string> TakeLogLines() override;
  Asides* asides() { return &asides_; }
  /// A line for korvane.log, spelled as TextOf spells.
  void AddLogLine(const std::wstring& line) {
    log_lines_.push_back(Ansi(line));
  }
  // What the open folders ask of the platform.
  void AddCopy(CopyOutcome outcome) { outcomes_.push_back(outcome); }
  void FolderCreatedIn(HANDLE folder);
  /// Writes out the complete copy |temp| without a device flush and keeps
  /// it for the batch, where the system allows that on its volume; false
  /// where the copy must be made durable on its own, as before.
  bool AddToBatch(std::unique_ptr<TempFile>* temp,
                  std::shared_ptr<UniqueHandle> folder,
                  const std::wstring& name, DWORD clear,
                  const BY_HANDLE_FILE_INFORMATION& source);
  ULONGLONG* held_spent() { return &held_spent_; }
  /// The files this run put in place or wrote over, by id: another copy of
  /// the run never replaces one of them.
  std::set<FileId>* placed() { return &placed_; }
  std::vector<char>* copy_buffer() { return &copy_buffer_; }
  /// Whether a rename may replace read-only and held files on |volume|
  /// (VolumeKeyOf).
  bool* posix_rename(const std::wstring& volume) {
    return &posix_rename_.emplace(volume, true).first->second;
  }

  // links.cc
  /// Whether |owner| (a SID's bytes) is trusted with links: the system's
  /// accounts, and korvane's own user where its token is not elevated.
  bool TrustsOwner(const std::vector<uint8_t>& owner);
  /// korvane's user and whether its token is elevated.
  const OwnAccount& account();
  /// Opens the entry |name| of the held folder |folder| (final path
  /// |folder_final|, found where empty) as |mode| asks, following a link
  /// there and each link on its way, hop by hop, only where it leads inside
  /// the working folder or TrustsLink holds for it; |first| is the entry
  /// already open itself, where it is. kUntrustedLink where a link was not
  /// followed, or the system refused it as an untrusted mount point.
  FolderRefusal OpenThrough(HANDLE folder, std::wstring folder_final,
                            const std::wstring& name, const OpenMode& mode,
                            UniqueHandle* entry,
                            UniqueHandle first = UniqueHandle());
  const std::wstring& working_final() const { return working_final_; }

  // text_files.cc
  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override;
  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override;
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override;
  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override;

  // registry.cc
  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override;

  // user_interface.cc
  void Echo(const std::string& line) override;
  bool CanAnswerNotice() override;
  void Notice(const std::string& caption, const std::string& text) override;
  void WriteError(const std::string& text) override;
  bool CanSeeLogViewer() override;
  void OpenLogViewer(const std::string& log_path) override;

 private:
  bool StationVisible();

  Conventions conventions_;
  int station_visible_ = 0;  // 0: not yet known
  // Writes the copies of the batch out and puts them in place; flush.cc.
  void FlushBatch();

  std::vector<CopyOutcome> outcomes_;
  // Folders in which a folder was made since the last flush.
  std::map<FileId, UniqueHandle> created_in_;
  // The copies of the batch that wait for their names, in order.
  std::vector<PendingCopy> pending_;
  // Volumes on which a copy is made durable on its own: the system has no
  // NtFlushBuffersFileEx or refused it there.
  std::map<std::wstring, bool> batch_refused_;
  std::map<std::wstring, bool> posix_rename_;
  // The working folder's final path.
  std::wstring working_final_;
  std::optional<OwnAccount> account_;
  ULONGLONG held_spent_ = 0;
  std::vector<char> copy_buffer_;
  std::set<FileId> placed_;
  bool lacked_room_ = false;
  std::vector<std::string> log_lines_;
  std::optional<FileId> hold_folder_;
  Asides asides_{&log_lines_};
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_INTERNAL_H_
