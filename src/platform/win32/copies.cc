// Copies of files, and making them durable.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/internal.h"

namespace korvane::internal {

// What a copy reads: the source file open for reading, as the entry's own
// handle showed it.
struct SourceFile {
  UniqueHandle data;
  BY_HANDLE_FILE_INFORMATION info = {};  ///< of what is read
  std::optional<FileId> entry;           ///< the entry itself, a link or not
};

namespace {

// A file that another process holds (a sharing or lock violation, or a file
// mapped by another process) is tried again after a pause that starts at
// kHeldFirstPauseMs and doubles up to kHeldLongestPauseMs, for at most
// kHeldFileBoundMs per copy or delete of one file and kHeldRunBoundMs over
// the whole run; once the run's bound is spent, a held file fails at once.
constexpr ULONGLONG kHeldFirstPauseMs = 50;
constexpr ULONGLONG kHeldLongestPauseMs = 1000;
constexpr ULONGLONG kHeldFileBoundMs = 5000;
constexpr ULONGLONG kHeldRunBoundMs = 30000;
constexpr DWORD kCopyChunk = 1 << 20;
// A source is read as a plain copy reads it: nobody may write it meanwhile.
constexpr DWORD kShareSource = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

bool RenameInto(HANDLE file, HANDLE folder, const std::wstring& name,
                ULONG flags, NTSTATUS* status, bool replace) {
  if (!IsEntryName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // FILE_RENAME_INFORMATION, whose first member is a BOOLEAN for the plain
  // rename and a ULONG of flags for the other.
  struct RenameInformation {
    union {
      BOOLEAN replace_if_exists;
      ULONG flags;
    };
    HANDLE root;
    ULONG name_length;
    WCHAR name[1];
  };
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(
      offsetof(RenameInformation, name) + bytes + sizeof(WCHAR), 0);
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  if (flags != 0) {
    rename->flags = flags;
  } else {
    rename->replace_if_exists = replace ? TRUE : FALSE;
  }
  rename->root = folder;
  rename->name_length = static_cast<ULONG>(bytes);
  memcpy(rename->name, name.data(), bytes);
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS result = Calls().set_information(
      file, &status_block, rename, static_cast<ULONG>(buffer.size()),
      static_cast<FILE_INFORMATION_CLASS>(flags != 0 ? kFileRenameInformationEx
                                                     : kFileRenameInformation));
  if (status != nullptr) *status = result;
  if (!NT_SUCCESS(result)) {
    SetLastError(RtlNtStatusToDosError(result));
    return false;
  }
  return true;
}

namespace {

// Answers of a system that has no FileRenameInformationEx (before Windows
// 10 1809, Wine 8) or a file system that does not take it.
bool IsUnknownRename(NTSTATUS status) {
  return status == static_cast<NTSTATUS>(0xC0000003L) ||  // invalid class
         status == static_cast<NTSTATUS>(0xC0000002L) ||  // not implemented
         status == static_cast<NTSTATUS>(0xC00000BBL) ||  // not supported
         status == static_cast<NTSTATUS>(0xC000000DL);    // invalid parameter
}

constexpr ULONG kRenameReplace = 0x1;          // FILE_RENAME_REPLACE_IF_EXISTS
constexpr ULONG kRenamePosix = 0x2;            // FILE_RENAME_POSIX_SEMANTICS
constexpr ULONG kRenameIgnoreReadOnly = 0x40;  // ..._IGNORE_READONLY_ATTRIBUTE

// Opens the file whose 64-bit id is |index| on the volume of |folder|,
// for writing its attributes.
bool OpenById(HANDLE folder, uint64_t index, UniqueHandle* file) {
  UNICODE_STRING id;
  id.Buffer = reinterpret_cast<PWSTR>(&index);
  id.Length = id.MaximumLength = sizeof index;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &id, 0, folder, nullptr);
  SECURITY_QUALITY_OF_SERVICE quality = kIdentificationOnly;
  object.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  constexpr ULONG kById = 0x00002000;  // FILE_OPEN_BY_FILE_ID
  if (!NT_SUCCESS(NtCreateFile(&handle, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                               &object, &status_block, nullptr, 0, kShareAll,
                               FILE_OPEN, kAnyKind | kNoFollow | kById, nullptr,
                               0))) {
    return false;
  }
  file->Reset(handle);
  return true;
}

// The attributes of an entry, cleared on the entry itself (never through a
// link) for a plain rename over it, and given back to the file where it
// keeps another name, or the rename failed. The entry is closed meanwhile:
// a plain rename replaces no file that is open. The file is found again by
// the final path its handle had (under Wine a host link opens as the file it
// names, elsewhere, which keeps that name), else by its id (a second name);
// either way only where it is the same file.
class ClearedForReplace {
 public:
  ClearedForReplace(HANDLE folder, const std::wstring& name, DWORD clear)
      : folder_(folder), name_(name) {
    UniqueHandle entry;
    if (clear == 0 ||
        !OpenEntry(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                   kShareAll, FILE_OPEN, kAnyKind | kNoFollow, &entry) ||
        !GetFileInformationByHandle(entry.get(), &info_) ||
        !(info_.dwFileAttributes & clear) ||
        !SetAttributesOf(entry.get(), info_.dwFileAttributes & ~clear &
                                          ~FILE_ATTRIBUTE_DIRECTORY)) {
      return;
    }
    if (!FinalPathOf(entry.get(), &final_path_)) final_path_.clear();
    cleared_ = true;
  }
  ClearedForReplace(const ClearedForReplace&) = delete;
  ClearedForReplace& operator=(const ClearedForReplace&) = delete;

  /// After the rename: |replaced| tells whether it took the entry's name.
  void Done(bool replaced) {
    if (!cleared_) return;
    UniqueHandle file;
    const uint64_t index =
        uint64_t{info_.nFileIndexHigh} << 32 | info_.nFileIndexLow;
    if (!replaced) {
      if (OpenEntry(folder_, name_, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                    kAnyKind | kNoFollow, &file)) {
        SetAttributesOf(file.get(), info_.dwFileAttributes);
      }
      return;
    }
    if (!final_path_.empty()) {
      file.Reset(CreateFileW(
          final_path_.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
          kShareAll, nullptr, OPEN_EXISTING,
          FILE_FLAG_OPEN_REPARSE_POINT | kIdentificationFlags, nullptr));
      if (file.valid() && IdOf(file.get()) == FileId(info_)) {
        SetAttributesOf(file.get(), info_.dwFileAttributes);
        return;
      }
      file.Close();
    }
    if (info_.nNumberOfLinks > 1 && OpenById(folder_, index, &file) &&
        IdOf(file.get()) == FileId(info_)) {
      SetAttributesOf(file.get(), info_.dwFileAttributes);
    }
  }

 private:
  HANDLE folder_;
  std::wstring name_;
  BY_HANDLE_FILE_INFORMATION info_ = {};
  std::wstring final_path_;
  bool cleared_ = false;
};

// Writes a copy's last-write time and attributes through its handle, and
// the creation time of the file it replaces where one is given.
bool SetCopyDetails(HANDLE file, const BY_HANDLE_FILE_INFORMATION& source,
                    const FILETIME* created = nullptr) {
  FILE_BASIC_INFORMATION basic = {};
  if (created != nullptr) {
    basic.CreationTime.LowPart = created->dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(created->dwHighDateTime);
  }
  basic.LastWriteTime.LowPart = source.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart =
      static_cast<LONG>(source.ftLastWriteTime.dwHighDateTime);
  const DWORD attributes = source.dwFileAttributes & kCopiedAttributes;
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetInformation(file, &basic, sizeof basic, kFileBasicInformation);
}

// Copies the whole of |in| into |out|, both from their start; false with
// the failure's error code left in GetLastError.
bool CopyData(HANDLE in, HANDLE out, std::vector<char>* buffer) {
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(in, zero, nullptr, FILE_BEGIN) ||
      !SetFilePointerEx(out, zero, nullptr, FILE_BEGIN)) {
    return false;
  }
  buffer->resize(kCopyChunk);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer->data(), kCopyChunk, &got, nullptr)) {
      return false;
    }
    if (got == 0) return true;
    if (!WriteWhole(out, buffer->data(), got)) return false;
  }
}

// Empties the new file |out| and copies the whole of |in| into it.
bool CopyContents(HANDLE in, HANDLE out, std::vector<char>* buffer) {
  LARGE_INTEGER zero = {};
  return SetFilePointerEx(out, zero, nullptr, FILE_BEGIN) &&
         SetEndOfFile(out) && CopyData(in, out, buffer);
}

// Answers of a file system that has no allocation call.
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED;
}

// Writes the whole of |in|, |size| bytes, over the old contents of |out|.
// The room comes first: the allocation at |size|, so that a full disk fails
// the copy while the old contents are whole; where the file system has no
// allocation call, the end of file alone. Then the end of file goes to 0,
// as a plain copy's open empties the file: a file that another process maps
// refuses that (ERROR_USER_MAPPED_FILE, which no write would show) before
// any byte changes. Only then the end of file at |size| and the bytes.
bool WriteOver(HANDLE in, HANDLE out, uint64_t size,
               std::vector<char>* buffer) {
  LARGE_INTEGER bytes;
  bytes.QuadPart = static_cast<LONGLONG>(size);
  const LARGE_INTEGER empty = {};
  if (!SetInformation(out, &bytes, sizeof bytes, kFileAllocationInformation) &&
      !IsUnsupported(GetLastError())) {
    return false;
  }
  return SetInformation(out, &empty, sizeof empty, kFileEndOfFileInformation) &&
         SetInformation(out, &bytes, sizeof bytes, kFileEndOfFileInformation) &&
         CopyData(in, out, buffer) && SetEndOfFile(out);
}

// Whether what |file| has open may be written in place: a file, no reparse
// point of any kind (a link leads elsewhere; the main stream of a file that
// the system compresses, deduplicates or keeps as a cloud placeholder is not
// what a reader sees) and no other name than its entry (a write would reach
// every name). ERROR_ACCESS_DENIED where it may not.
bool MayWriteInPlace(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!TagInfoOf(file, &tag) || !GetFileInformationByHandle(file, info)) {
    return false;
  }
  if ((tag.FileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      info->nNumberOfLinks != 1) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Locks the whole of |file| for this handle alone, at once or not at all: a
// byte-range lock that another handle holds is its holder's, and the write
// would stop at it half done (ERROR_LOCK_VIOLATION). A file system without
// byte-range locks is written as a plain copy writes it.
bool LockWhole(HANDLE file) {
  OVERLAPPED from_start = {};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &from_start)) {
    return true;
  }
  return IsUnsupported(GetLastError());
}

void UnlockWhole(HANDLE file) {
  OVERLAPPED from_start = {};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from_start);
}

// Bytes the caller may still write on the volume of what |handle| has open.
std::optional<uint64_t> FreeBytesOf(HANDLE handle) {
  IO_STATUS_BLOCK status_block = {};
  FILE_FS_FULL_SIZE_INFORMATION full = {};
  if (NT_SUCCESS(NtQueryVolumeInformationFile(handle, &status_block, &full,
                                              sizeof full,
                                              FileFsFullSizeInformation))) {
    return uint64_t(full.CallerAvailableAllocationUnits.QuadPart) *
           full.SectorsPerAllocationUnit * full.BytesPerSector;
  }
  FILE_FS_SIZE_INFORMATION size = {};
  if (NT_SUCCESS(NtQueryVolumeInformationFile(
          handle, &status_block, &size, sizeof size, FileFsSizeInformation))) {
    return uint64_t(size.AvailableAllocationUnits.QuadPart) *
           size.SectorsPerAllocationUnit * size.BytesPerSector;
  }
  return std::nullopt;
}

std::wstring Hex(DWORD value, int digits) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text(static_cast<size_t>(digits), L'0');
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return text;
}

}  // namespace

bool IsPlaced(HANDLE folder, const std::wstring& name,
              const std::set<FileId>& placed) {
  UniqueHandle entry;
  if (!OpenEntry(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                 kAnyKind | kNoFollow, &entry)) {
    return false;
  }
  const std::optional<FileId> id = IdOf(entry.get());
  if (!id || !placed.count(*id)) return false;
  SetLastError(ERROR_ALREADY_EXISTS);
  return true;
}

// A short write is followed by one that tells why.
bool WriteWhole(HANDLE out, const char* data, DWORD size) {
  for (DWORD done = 0; done < size;) {
    DWORD written = 0;
    if (!WriteFile(out, data + done, size - done, &written, nullptr)) {
      return false;
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += written;
  }
  return true;
}

bool IsRefusedCreate(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_FILENAME_EXCED_RANGE ||
         error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

HeldFileWait::HeldFileWait(ULONGLONG* run_spent)
    : run_spent_(run_spent), next_pause_(kHeldFirstPauseMs) {}

bool HeldFileWait::Again(DWORD error) {
  if (!IsHeld(error) || spent_ >= kHeldFileBoundMs ||
      *run_spent_ >= kHeldRunBoundMs) {
    return false;
  }
  const ULONGLONG pause = std::min(
      {next_pause_, kHeldFileBoundMs - spent_, kHeldRunBoundMs - *run_spent_});
  const ULONGLONG start = GetTickCount64();
  Sleep(static_cast<DWORD>(pause));
  const ULONGLONG slept = std::max(pause, GetTickCount64() - start);
  spent_ = std::min(kHeldFileBoundMs, spent_ + slept);
  *run_spent_ = std::min(kHeldRunBoundMs, *run_spent_ + slept);
  next_pause_ = std::min(next_pause_ * 2, kHeldLongestPauseMs);
  return true;
}

bool TempFile::Create(HANDLE folder, bool security) {
  const std::wstring prefix = FromAnsi(kTempFilePrefix);
  const DWORD start =
      (GetCurrentProcessId() * 7919u + GetTickCount()) & 0xFFFFFF;
  // A replaced file's security is taken over where the system grants the
  // rights for it; a copy is made all the same where it does not.
  const ACCESS_MASK base = GENERIC_READ | GENERIC_WRITE | DELETE;
  const ACCESS_MASK with_owner = base | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
  const ACCESS_MASK with_dacl = base | READ_CONTROL | WRITE_DAC;
  std::vector<ACCESS_MASK> accesses = {base};
  if (security) accesses = {with_owner, with_dacl, base};
  for (ACCESS_MASK access : accesses) {
    for (DWORD i = 0; i <= 0xFFFF; ++i) {
      const std::wstring name = prefix + Hex((start + i) & 0xFFFFFF, 6);
      if (OpenEntry(folder, name, access, 0, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE, &handle_)) {
        return true;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED && access != base) break;
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        return false;
      }
      if (i == 0xFFFF) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
      }
    }
  }
  return false;
}

bool TempFile::TakeName(HANDLE folder, const std::wstring& name, DWORD clear,
                        bool* posix) {
  if (*posix) {
    NTSTATUS status = 0;
    if (RenameInto(handle_.get(), folder, name,
                   kRenameReplace | kRenamePosix | kRenameIgnoreReadOnly,
                   &status)) {
      placed_ = true;
      return true;
    }
    if (IsUnknownRename(status)) *posix = false;
  }
  ClearedForReplace cleared(folder, name, clear);
  placed_ = RenameInto(handle_.get(), folder, name);
  const DWORD error = GetLastError();
  cleared.Done(placed_);
  SetLastError(error);
  return placed_;
}

void TempFile::Remove() {
  if (!placed_ && handle_.valid()) {
    // A copy of a read-only file is read-only itself.
    SetAttributesOf(handle_.get(), FILE_ATTRIBUTE_NORMAL);
    MarkForDeletion(handle_.get());
  }
  handle_.Close();
}

Placing PlaceCopy(HANDLE folder, const std::wstring& target, TempFile* temp,
                  DWORD clear, bool* posix, HeldFileWait* wait,
                  UniqueHandle* opened, std::set<FileId>* placed,
                  Asides* asides) {
  // Two files of the update whose names differ only in case, in a folder
  // that ignores case: the second does not replace the first.
  if (IsPlaced(folder, target, *placed)) return Placing::kFailed;
  for (;;) {
    if (temp->TakeName(folder, target, clear, posix)) {
      if (std::optional<FileId> id = IdOf(temp->handle())) placed->insert(*id);
      return Placing::kPlaced;
    }
    const DWORD refused = GetLastError();
    // Refused: a target that another process holds open sharing it for
    // writing, but not for deletion, can still be written in place where
    // it is the entry itself (no reparse point) and has one name.
    BY_HANDLE_FILE_INFORMATION info;
    if (OpenEntry(folder, target, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                  kShareAll, FILE_OPEN,
                  kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE, opened)) {
      if (MayWriteInPlace(opened->get(), &info)) return Placing::kWriteOver;
      opened->Close();
      SetLastError(refused);
      return Placing::kFailed;
    }
    const DWORD held = GetLastError();
    // A running program's image or a loaded DLL stays held for as long as
    // the program runs: waiting would not free it.
    if (IsHeld(held)) {
      switch (asides->Replace(folder, target, temp, clear, posix)) {
        case Asides::Outcome::kPlaced:
          if (std::optional<FileId> id = IdOf(temp->handle())) {
            placed->insert(*id);
          }
          return Placing::kPlaced;
        case Asides::Outcome::kFailed:
          return Placing::kFailed;
        case Asides::Outcome::kNotMapped:
          break;
      }
    }
    if (!wait->Again(held)) return Placing::kFailed;
  }
}

namespace {

// Deletes the file |name| of |folder| that |made| is, as this run made it.
void DeleteMade(HANDLE folder, const std::wstring& name, const FileId& made) {
  UniqueHandle entry;
  if (OpenEntry(folder, name, DELETE | FILE_WRITE_ATTRIBUTES, kShareAll,
                FILE_OPEN, kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE,
                &entry) &&
      IdOf(entry.get()) == made) {
    SetAttributesOf(entry.get(), FILE_ATTRIBUTE_NORMAL);
    MarkForDeletion(entry.get());
  }
}

// The read-only attribute of a file written in place, cleared through the
// handle that checked the entry and given back through it where the write
// fails or is refused.
class ClearedReadOnly {
 public:
  ClearedReadOnly() = default;
  ClearedReadOnly(const ClearedReadOnly&) = delete;
  ClearedReadOnly& operator=(const ClearedReadOnly&) = delete;

  /// Holds |entry|, whose attributes were |attributes| before the clear.
  void Hold(UniqueHandle entry, DWORD attributes) {
    entry_ = std::move(entry);
    attributes_ = attributes;
  }
  void GiveBack() {
    if (!entry_.valid()) return;
    const DWORD error = GetLastError();
    SetAttributesOf(entry_.get(), attributes_);
    entry_.Close();
    SetLastError(error);
  }
  void Keep() { entry_.Close(); }

 private:
  UniqueHandle entry_;
  DWORD attributes_ = 0;
};

// Opens the entry |target| of |folder| itself for a write in place, never
// through a link, creating it where it is missing; |made| receives the id
// of a file this call made. The entry is opened by its name once, for its
// attributes, and checked (MayWriteInPlace) before anything changes; only
// then does a read-only file lose that attribute, through that handle and
// where |clear| allows it (|cleared| can give it back). The handle that
// writes is opened through the checked one, never by the name again.
bool OpenForWriteOver(HANDLE folder, const std::wstring& target, DWORD clear,
                      UniqueHandle* out, std::optional<FileId>* made,
                      ClearedReadOnly* cleared) {
  constexpr ACCESS_MASK kWrite =
      GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  constexpr ACCESS_MASK kAttributes =
      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  constexpr ULONG kEntry = kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE;
  UniqueHandle entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (!OpenEntry(folder, target, kAttributes, kShareAll, FILE_OPEN, kEntry,
                 &entry)) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND ||
        !OpenEntry(folder, target, kWrite, kShareAll, FILE_CREATE, kEntry,
                   out)) {
      return false;
    }
    *made = IdOf(out->get());
    return true;
  }
  const std::optional<FileId> id = IdOf(entry.get());
  if (!id || !MayWriteInPlace(entry.get(), &info)) return false;
  const bool clears = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
                      (clear & FILE_ATTRIBUTE_READONLY);
  if (clears && !SetAttributesOf(entry.get(), info.dwFileAttributes &
                                                  ~FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  const bool reopened = Reopen(entry.get(), kWrite, out);
  if (clears) cleared->Hold(std::move(entry), info.dwFileAttributes);
  if (!reopened) return false;
  if (IdOf(out->get()) != id || !MayWriteInPlace(out->get(), &info)) {
    out->Close();
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace

bool WriteInPlace(HANDLE folder, const std::wstring& target, HANDLE data,
                  const BY_HANDLE_FILE_INFORMATION& source, DWORD clear,
                  UniqueHandle opened, HeldFileWait* wait,
                  std::vector<char>* buffer, bool* durable,
                  std::set<FileId>* placed) {
  const uint64_t size =
      uint64_t{source.nFileSizeHigh} << 32 | source.nFileSizeLow;
  std::optional<FileId> made;
  for (;;) {
    UniqueHandle out(std::move(opened));
    ClearedReadOnly cleared;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ready = out.valid() ? MayWriteInPlace(out.get(), &info)
                                   : OpenForWriteOver(folder, target, clear,
                                                      &out, &made, &cleared);
    if (ready && LockWhole(out.get())) {
      const bool written = WriteOver(data, out.get(), size, buffer) &&
                           SetCopyDetails(out.get(), source);
      const DWORD error = GetLastError();
      if (written) {
        cleared.Keep();
        if (std::optional<FileId> id = IdOf(out.get())) placed->insert(*id);
        const bool flushed = Calls().flush_buffers(out.get()) != 0;
        UnlockWhole(out.get());
        *durable = out.Close() && flushed;
        return true;
      }
      UnlockWhole(out.get());
      SetLastError(error);
    }
    const DWORD error = GetLastError();
    out.Close();
    cleared.GiveBack();
    if (!wait->Again(error)) {
      // A file that only this copy made goes again.
      if (made) DeleteMade(folder, target, *made);
      SetLastError(error);
      return false;
    }
  }
}

// The entry is opened itself and looked at through its handle. A link is
// read through only in the update where its way is relative and stays
// inside, and only where what it opens lies inside the update; another
// reparse point is read through, as a plain copy would. GetLastError
// tells why it failed.
bool Win32Folder::OpenSource(const std::wstring& name, SourceFile* source) {
  const ULONG options = kSynchronous | FILE_SEQUENTIAL_ONLY;
  UniqueHandle entry;
  FILE_ATTRIBUTE_TAG_INFO tag;
  BY_HANDLE_FILE_INFORMATION info;
  if (!OpenEntry(handle_.get(), name, GENERIC_READ, kShareSource, FILE_OPEN,
                 options | kNoFollow, &entry) ||
      !TagInfoOf(entry.get(), &tag) ||
      !GetFileInformationByHandle(entry.get(), &info)) {
    return false;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  source->entry = IdOf(entry.get());
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (update_ && IsLink(tag) && !MayOpenThrough(entry.get(), tag)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!OpenEntry(handle_.get(), name, GENERIC_READ, kShareSource, FILE_OPEN,
                   options, &entry) ||
        !GetFileInformationByHandle(entry.get(), &info)) {
      return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  if (!InsideUpdate(entry.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  source->data = std::move(entry);
  source->info = info;
  return true;
}

std::shared_ptr<UniqueHandle> Win32Folder::SharedHandle() {
  if (!shared_handle_) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle_.get(),
                         GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    shared_handle_ = std::make_shared<UniqueHandle>(copy);
  }
  return shared_handle_;
}

// A copy goes through a temporary file in this folder, written, given the
// replaced file's security, written out and put in place of its namesake
// with a rename through its handle: in the batch, where the system allows
// it (flush.cc), else at once and flushed before and after, so that it is
// on disk once this returns. Where the temporary file cannot be made, or
// the replace is refused while the target may still be written, the target
// is written over in place instead, as a plain copy does, and flushed.
bool Win32Folder::CopyFileFrom(Folder* source_folder, const std::string& name) {
  Entered();
  bool source_held = false;
  if (CopyInto(source_folder, name, &source_held)) return true;
  const DWORD error = GetLastError();
  // Who holds the file, once the wait for it is spent.
  std::wstring wide;
  std::wstring folder;
  HANDLE held_in = source_held
                       ? static_cast<Win32Folder*>(source_folder)->handle_.get()
                       : handle_.get();
  if (IsHeld(error) && Wide(name, &wide) && FinalPathOf(held_in, &folder)) {
    const std::wstring path = ShownPath(JoinFinal(folder, wide));
    const std::wstring holders = HoldersOf(path);
    if (!holders.empty()) platform_->AddLogLine(path + holders);
  }
  SetLastError(error);
  return false;
}

bool Win32Folder::CopyInto(Folder* source_folder, const std::string& name,
                           bool* source_held) {
  auto* from = static_cast<Win32Folder*>(source_folder);
  platform_->set_lacked_room(false);
  std::wstring target;
  if (!Wide(name, &target) || !IsEntryName(target)) return false;
  // Attributes the namesake may lose, asked for by SetAttributes.
  DWORD clear = 0;
  if (auto asked = clear_on_replace_.find(name);
      asked != clear_on_replace_.end()) {
    clear = asked->second;
    clear_on_replace_.erase(asked);
  }
  HeldFileWait wait(platform_->held_spent());
  SourceFile source;
  while (!from->OpenSource(target, &source)) {
    if (!wait.Again(GetLastError())) {
      *source_held = true;
      return false;
    }
  }
  // The namesake itself, a link or not: a link is replaced as the link it
  // is, never written through.
  uint64_t target_size = 0;
  std::optional<KeptSecurity> kept;
  {
    UniqueHandle existing;
    BY_HANDLE_FILE_INFORMATION info;
    if (OpenEntry(handle_.get(), target, FILE_READ_ATTRIBUTES, kShareAll,
                  FILE_OPEN, kAnyKind | kNoFollow, &existing) &&
        GetFileInformationByHandle(existing.get(), &info)) {
      const std::optional<FileId> id = IdOf(existing.get());
      // A file this run placed (another spelling of the name, in a folder
      // that ignores case) stays.
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
          ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
           !(clear & FILE_ATTRIBUTE_READONLY)) ||
          id == IdOf(source.data.get()) ||
          (id && platform_->placed()->count(*id))) {
        return false;
      }
      target_size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
      kept.emplace();
      kept->created = info.ftCreationTime;
      ReadKeptSecurity(handle_.get(), target, &*kept);
    }
  }
  // A plain copy over the target frees the old contents first: on a full
  // disk it may fit where a second whole copy does not. It is written in
  // place only where it fits, so that otherwise the old target stays whole.
  auto fits_in_place = [&](DWORD error) {
    if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL) {
      return false;
    }
    platform_->set_lacked_room(true);
    const uint64_t size =
        uint64_t{source.info.nFileSizeHigh} << 32 | source.info.nFileSizeLow;
    std::optional<uint64_t> free_bytes = FreeBytesOf(handle_.get());
    return free_bytes && *free_bytes + target_size >= size;
  };
  bool copied = false;
  bool in_place = false;
  UniqueHandle opened;
  auto temp = std::make_unique<TempFile>();
  if (!temp->Create(handle_.get(), kept && !kept->descriptor.empty())) {
    const DWORD error = GetLastError();
    if (!IsRefusedCreate(error) && !fits_in_place(error)) return false;
    in_place = true;
  } else {
    bool written = false;
    for (;;) {
      bool whole = false;
      if (CopyAllocatedRanges(source.data.get(), temp->handle(), source.info,
                              platform_->copy_buffer(), &whole) ||
          (whole && CopyContents(source.data.get(), temp->handle(),
                                 platform_->copy_buffer()))) {
        written = true;
        break;
      }
      const DWORD error = GetLastError();
      if (wait.Again(error)) continue;
      temp->Remove();
      if (!fits_in_place(error)) return false;
      in_place = true;
      break;
    }
    if (written) {
      // Owner, group and DACL first: the attributes then stay the copy's.
      if (kept) ApplyKeptSecurity(temp->handle(), *kept);
      if (!SetCopyDetails(temp->handle(), source.info,
                          kept ? &kept->created : nullptr)) {
        return false;
      }
      if (platform_->AddToBatch(&temp, SharedHandle(), target, clear,
                                source.info)) {
        copied = true;
      } else if (!Calls().flush_buffers(temp->handle())) {
        return false;
      } else {
        bool* posix = platform_->posix_rename(VolumeKeyOf(temp->handle()));
        switch (PlaceCopy(handle_.get(), target, temp.get(), clear, posix,
                          &wait, &opened, platform_->placed(),
                          platform_->asides())) {
          case Placing::kPlaced: {
            // In place; where the rename is not known to be on disk, its
            // source stays.
            const bool flushed = Calls().flush_buffers(temp->handle()) != 0;
            platform_->AddCopy(temp->Close() && flushed
                                   ? CopyOutcome::kDurable
                                   : CopyOutcome::kInPlace);
            copied = true;
            break;
          }
          case Placing::kWriteOver:
            temp->Remove();
            in_place = true;
            break;
          case Placing::kFailed:
            return false;
        }
      }
    }
  }
  if (in_place) {
    bool durable = false;
    copied =
        WriteInPlace(handle_.get(), target, source.data.get(), source.info,
                     clear, std::move(opened), &wait, platform_->copy_buffer(),
                     &durable, platform_->placed());
    if (copied) {
      platform_->AddCopy(durable ? CopyOutcome::kDurable
                                 : CopyOutcome::kInPlace);
    }
  }
  if (copied && source.entry) {
    from->copied_.insert_or_assign(name, *source.entry);
  }
  return copied;
}

}  // namespace korvane::internal
