// Copies of files: the temporary file, its place, the write in place.

#include "win32/copies.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/asides.h"
#include "win32/copy_batch.h"
#include "win32/entries.h"
#include "win32/kept_attributes.h"
#include "win32/sparse.h"
#include "win32/spelling.h"

namespace korvane::internal {
namespace {

constexpr DWORD kCopyChunk = 1 << 20;

}  // namespace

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
// what a reader sees), no other name than its entry (a write would reach
// every name), and at the final path of the entry |name| of |folder| (Wine
// opens a link of the host system as the file it names, with one name and
// no reparse point). ERROR_ACCESS_DENIED where it may not.
bool MayWriteInPlace(HANDLE folder, const std::wstring& name, HANDLE file,
                     BY_HANDLE_FILE_INFORMATION* info) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!TagInfoOf(file, &tag) || !GetFileInformationByHandle(file, info)) {
    return false;
  }
  std::wstring folder_final;
  std::wstring path;
  if ((tag.FileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      info->nNumberOfLinks != 1 || !FinalPathOf(folder, &folder_final) ||
      !FinalPathOf(file, &path) || !IsPathOfEntry(path, folder_final, name)) {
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
      if (MayWriteInPlace(folder, target, opened->get(), &info)) {
        return Placing::kWriteOver;
      }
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
  if (!id || !MayWriteInPlace(folder, target, entry.get(), &info)) return false;
  const bool clears = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
                      (clear & FILE_ATTRIBUTE_READONLY);
  if (clears && !SetAttributesOf(entry.get(), info.dwFileAttributes &
                                                  ~FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  const bool reopened = Reopen(entry.get(), kWrite, out);
  if (clears) cleared->Hold(std::move(entry), info.dwFileAttributes);
  if (!reopened) return false;
  if (IdOf(out->get()) != id ||
      !MayWriteInPlace(folder, target, out->get(), &info)) {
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
    const bool ready =
        out.valid()
            ? MayWriteInPlace(folder, target, out.get(), &info)
            : OpenForWriteOver(folder, target, clear, &out, &made, &cleared);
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

bool CopyOver(const CopyTarget& target, const SourceFile& source,
              HeldFileWait* wait, CopyBatch* batch, Asides* asides) {
  // The namesake itself, a link or not: a link is replaced as the link it
  // is, never written through.
  uint64_t target_size = 0;
  std::optional<KeptSecurity> kept;
  {
    UniqueHandle existing;
    BY_HANDLE_FILE_INFORMATION info;
    if (OpenEntry(target.folder, target.name, FILE_READ_ATTRIBUTES, kShareAll,
                  FILE_OPEN, kAnyKind | kNoFollow, &existing) &&
        GetFileInformationByHandle(existing.get(), &info)) {
      const std::optional<FileId> id = IdOf(existing.get());
      // A file this run placed (another spelling of the name, in a folder
      // that ignores case) stays.
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
          ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
           !(target.clear & FILE_ATTRIBUTE_READONLY)) ||
          id == IdOf(source.data.get()) ||
          (id && batch->placed()->count(*id))) {
        return false;
      }
      target_size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
      kept.emplace();
      kept->created = info.ftCreationTime;
      ReadKeptSecurity(target.folder, target.name, &*kept);
    }
  }
  // A plain copy over the target frees the old contents first: on a full
  // disk it may fit where a second whole copy does not. It is written in
  // place only where it fits, so that otherwise the old target stays whole.
  auto fits_in_place = [&](DWORD error) {
    if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL) {
      return false;
    }
    batch->set_lacked_room(true);
    const uint64_t size =
        uint64_t{source.info.nFileSizeHigh} << 32 | source.info.nFileSizeLow;
    std::optional<uint64_t> free_bytes = FreeBytesOf(target.folder);
    return free_bytes && *free_bytes + target_size >= size;
  };
  bool copied = false;
  bool in_place = false;
  UniqueHandle opened;
  auto temp = std::make_unique<TempFile>();
  if (!temp->Create(target.folder, kept && !kept->descriptor.empty())) {
    const DWORD error = GetLastError();
    if (!IsRefusedCreate(error) && !fits_in_place(error)) return false;
    in_place = true;
  } else {
    bool written = false;
    for (;;) {
      bool whole = false;
      if (CopyAllocatedRanges(source.data.get(), temp->handle(), source.info,
                              batch->copy_buffer(), &whole) ||
          (whole && CopyContents(source.data.get(), temp->handle(),
                                 batch->copy_buffer()))) {
        written = true;
        break;
      }
      const DWORD error = GetLastError();
      if (wait->Again(error)) continue;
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
      if (batch->Add(&temp, target.shared_folder(), target.name, target.clear,
                     source.info)) {
        copied = true;
      } else if (!Calls().flush_buffers(temp->handle())) {
        return false;
      } else {
        bool* posix = batch->posix_rename(VolumeKeyOf(temp->handle()));
        switch (PlaceCopy(target.folder, target.name, temp.get(), target.clear,
                          posix, wait, &opened, batch->placed(), asides)) {
          case Placing::kPlaced: {
            // In place; where the rename is not known to be on disk, its
            // source stays.
            const bool flushed = Calls().flush_buffers(temp->handle()) != 0;
            batch->AddCopy(temp->Close() && flushed ? CopyOutcome::kDurable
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
    copied = WriteInPlace(target.folder, target.name, source.data.get(),
                          source.info, target.clear, std::move(opened), wait,
                          batch->copy_buffer(), &durable, batch->placed());
    if (copied) {
      batch->AddCopy(durable ? CopyOutcome::kDurable : CopyOutcome::kInPlace);
    }
  }
  return copied;
}

}  // namespace korvane::internal
