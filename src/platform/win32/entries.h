// How the Windows side reaches an entry, and the NT calls it does so with.
//
// Below the two top folders (the program folder and the working folder,
// opened by path), every entry is reached by its exact UTF-16 name relative
// to a held folder's handle: NtCreateFile with a root folder, renames with a
// root folder, deletions through the entry's own handle, listings through
// the folder's handle. No Win32 path is ever built from a name, so a name
// is one entry of its folder or nothing: it cannot climb with "..", reach
// through a separator or a stream, lose a trailing dot or blank, or name a
// device.
//
// Folders of a move are held open by handle while the walk is inside them,
// without delete sharing, so that none of them can be renamed, removed or
// replaced by a link meanwhile. Entries are checked through their own
// handles.

#ifndef KORVANE_PLATFORM_WIN32_ENTRIES_H_
#define KORVANE_PLATFORM_WIN32_ENTRIES_H_

#include <cstddef>
#include <string>

#include "win32/handles.h"
#include "win32/system_calls.h"

namespace korvane::internal {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// A held folder may be read and written in, never renamed or removed.
constexpr DWORD kShareHeldFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A folder of the working folder is also written in, and flushed once a
// folder was made in it.
constexpr DWORD kTargetFolderAccess =
    kFolderAccess | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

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
// One of the top folders, or a text file beside the program, by its path.
UniqueHandle OpenPath(const std::string& path, DWORD access, DWORD share,
                      DWORD disposition, DWORD flags);
// A second handle of what |handle| has open, with |access|, the file
// itself and no name looked up.
bool Reopen(HANDLE handle, ACCESS_MASK access, UniqueHandle* reopened);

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

// Gives the file open as |file| the name |name| in the folder held by
// |folder|: the plain rename, in place of any file of that name where
// |replace|, or with |flags| the one of FileRenameInformationEx. Through
// the system's own call: the Win32 one may read the name as a path. The
// status is left in |*status| where given.
bool RenameInto(HANDLE file, HANDLE folder, const std::wstring& name,
                ULONG flags = 0, NTSTATUS* status = nullptr,
                bool replace = true);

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

// Whether the final path |path| is that of the entry |name| of the folder
// whose final path is |folder_final|: the folder as it is, the name in any
// letter case (the entry may be spelled otherwise than the name asked for).
bool IsPathOfEntry(const std::wstring& path, const std::wstring& folder_final,
                   const std::wstring& name);

// Whether the final path |path| lies below the final path |folder|.
inline bool LiesBelow(const std::wstring& path, const std::wstring& folder) {
  const std::wstring prefix = JoinFinal(folder, L"");
  return path.size() > prefix.size() &&
         path.compare(0, prefix.size(), prefix) == 0;
}

// The length of the root of the full path |path|: C:\, \\server\share\,
// \\?\C:\, \\?\UNC\server\share\ (or with \\.\); npos for any
// other form.
size_t RootLength(const std::wstring& path);

// A final path as korvane.log shows it: C:\... or \\server\share\...
std::wstring ShownPath(const std::wstring& final_path);

// The system's text for the error |code|, as UTF-8, with its code.
std::string ErrorText(DWORD code);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_ENTRIES_H_
