// Copies of files, and making them durable.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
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

// A failure that another process causes by holding the file open, locking a
// part of it or mapping it; it may pass. A read-only file or a refused
// right does not.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

// Gives the file open as |file| the name |name| in the folder held by
// |folder|, in place of any file of that name. Through the system's own
// call: the Win32 one may read the name as a path.
bool RenameInto(HANDLE file, HANDLE folder, const std::wstring& name) {
  if (!IsEntryName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(bytes);
  memcpy(rename->FileName, name.data(), bytes);
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS status = NtSetInformationFile(
      file, &status_block, rename, static_cast<ULONG>(buffer.size()),
      FileRenameInformation);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  return true;
}

// Writes a copy's last-write time and attributes through its handle.
bool SetCopyDetails(HANDLE file, const BY_HANDLE_FILE_INFORMATION& source) {
  FILE_BASIC_INFO basic = {};
  basic.LastWriteTime.LowPart = source.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart =
      static_cast<LONG>(source.ftLastWriteTime.dwHighDateTime);
  const DWORD attributes = source.dwFileAttributes & kCopiedAttributes;
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

// Empties |out| and copies the whole of |in| into it, both from their
// start; false with the failure's error code left in GetLastError. The
// truncation comes first, so that a file mapped by another process is
// found held before any byte of it changes.
bool CopyContents(HANDLE in, HANDLE out, std::vector<char>* buffer) {
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(in, zero, nullptr, FILE_BEGIN) ||
      !SetFilePointerEx(out, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(out)) {
    return false;
  }
  buffer->resize(kCopyChunk);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer->data(), kCopyChunk, &got, nullptr)) {
      return false;
    }
    if (got == 0) return true;
    // A short write is followed by one that tells why.
    for (DWORD done = 0; done < got;) {
      DWORD written = 0;
      if (!WriteFile(out, buffer->data() + done, got - done, &written,
                     nullptr)) {
        return false;
      }
      if (written == 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      done += written;
    }
  }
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

bool TempFile::Create(HANDLE folder) {
  const std::wstring prefix = FromAnsi(kTempFilePrefix);
  const DWORD start =
      (GetCurrentProcessId() * 7919u + GetTickCount()) & 0xFFFFFF;
  for (DWORD i = 0; i <= 0xFFFF; ++i) {
    const std::wstring name = prefix + Hex((start + i) & 0xFFFFFF, 6);
    if (OpenEntry(folder, name, GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                  FILE_NON_DIRECTORY_FILE, &handle_)) {
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

bool TempFile::RenameOver(HANDLE folder, const std::wstring& name) {
  if (!RenameInto(handle_.get(), folder, name)) return false;
  const bool flushed = FlushFileBuffers(handle_.get()) != 0;
  placed_ = true;
  return handle_.Close() && flushed;
}

void TempFile::Remove() {
  if (!placed_ && handle_.valid()) {
    // A copy of a read-only file is read-only itself.
    SetAttributesOf(handle_.get(), FILE_ATTRIBUTE_NORMAL);
    MarkForDeletion(handle_.get());
  }
  handle_.Close();
}

// Every copy was put in place and on disk when it was made; a folder made
// since the last call reaches the disk with a flush of the folder that
// holds it, where the system allows that.
void Win32Platform::FlushCopies(std::vector<CopyOutcome>* outcomes) {
  for (auto& [id, folder] : created_in_) FlushFileBuffers(folder.get());
  created_in_.clear();
  *outcomes = std::move(outcomes_);
  outcomes_.clear();
}

void Win32Platform::FolderCreatedIn(HANDLE folder) {
  std::optional<FileId> id = IdOf(folder);
  if (!id || created_in_.count(*id)) return;
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), folder, GetCurrentProcess(), &copy,
                      0, FALSE, DUPLICATE_SAME_ACCESS)) {
    created_in_.emplace(*id, UniqueHandle(copy));
  }
}

// The entry is opened itself and looked at through its handle; a reparse
// point is read through, as a plain copy would, and in the update only
// where what it leads to lies inside the update. GetLastError tells why it
// failed.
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
  source->entry = FileId(info);
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!OpenEntry(handle_.get(), name, GENERIC_READ, kShareSource, FILE_OPEN,
                   options, &entry) ||
        !GetFileInformationByHandle(entry.get(), &info)) {
      return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (update_ && IsLink(tag) && !Checked())) {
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

// A copy goes through a temporary file in this folder, written, flushed and
// put in place of its namesake with a rename through its handle, so that it
// is on disk once this returns. Where the temporary file cannot be made, or
// the replace is refused while the target may still be written, the target
// is written over in place instead, as a plain copy does, and flushed.
bool Win32Folder::CopyFileFrom(Folder* source_folder, const std::string& name) {
  auto* from = static_cast<Win32Folder*>(source_folder);
  std::wstring target;
  if (!Wide(name, &target) || !IsEntryName(target)) return false;
  HeldFileWait wait(platform_->held_spent());
  SourceFile source;
  while (!from->OpenSource(target, &source)) {
    if (!wait.Again(GetLastError())) return false;
  }
  uint64_t target_size = 0;
  {
    UniqueHandle existing;
    BY_HANDLE_FILE_INFORMATION info;
    if (OpenEntry(handle_.get(), target, FILE_READ_ATTRIBUTES, kShareAll,
                  FILE_OPEN, kAnyKind, &existing) &&
        GetFileInformationByHandle(existing.get(), &info)) {
      if ((info.dwFileAttributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ||
          FileId(info) == FileId(source.info)) {
        return false;
      }
      target_size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    }
  }
  // A plain copy over the target frees the old contents first: on a full
  // disk it may fit where a second whole copy does not. It is written in
  // place only where it fits, so that otherwise the old target stays whole.
  auto fits_in_place = [&](DWORD error) {
    if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL) {
      return false;
    }
    const uint64_t size =
        uint64_t{source.info.nFileSizeHigh} << 32 | source.info.nFileSizeLow;
    std::optional<uint64_t> free_bytes = FreeBytesOf(handle_.get());
    return free_bytes && *free_bytes + target_size >= size;
  };
  bool copied = false;
  bool in_place = false;
  UniqueHandle opened;
  TempFile temp;
  if (!temp.Create(handle_.get())) {
    const DWORD error = GetLastError();
    if (!IsRefusedCreate(error) && !fits_in_place(error)) return false;
    in_place = true;
  } else {
    bool written = false;
    for (;;) {
      if (CopyContents(source.data.get(), temp.handle(),
                       platform_->copy_buffer())) {
        written = true;
        break;
      }
      const DWORD error = GetLastError();
      if (wait.Again(error)) continue;
      temp.Remove();
      if (!fits_in_place(error)) return false;
      in_place = true;
      break;
    }
    if (written && (!SetCopyDetails(temp.handle(), source.info) ||
                    !FlushFileBuffers(temp.handle()))) {
      return false;
    }
    while (written) {
      if (temp.RenameOver(handle_.get(), target)) {
        platform_->AddCopy(CopyOutcome::kDurable);
        copied = true;
        break;
      }
      if (temp.placed()) {
        // In place, but the rename is not known to be on disk.
        platform_->AddCopy(CopyOutcome::kInPlace);
        copied = true;
        break;
      }
      // Refused: a target that another process holds open sharing it for
      // writing, but not for deletion, can still be written in place.
      if (OpenEntry(handle_.get(), target, GENERIC_WRITE, kShareAll, FILE_OPEN,
                    kSynchronous | FILE_NON_DIRECTORY_FILE, &opened)) {
        temp.Remove();
        in_place = true;
        break;
      }
      if (!wait.Again(GetLastError())) return false;
    }
  }
  if (in_place) {
    copied = CopyInPlace(target, &source, std::move(opened), &wait);
  }
  if (copied && source.entry) {
    from->copied_.insert_or_assign(name, *source.entry);
  }
  return copied;
}

bool Win32Folder::CopyInPlace(const std::wstring& target, SourceFile* source,
                              UniqueHandle opened, HeldFileWait* wait) {
  std::optional<FileId> made;
  for (;;) {
    UniqueHandle out(std::move(opened));
    if (!out.valid()) {
      bool created = false;
      if (OpenEntry(handle_.get(), target, GENERIC_WRITE, kShareAll,
                    FILE_OPEN_IF, kSynchronous | FILE_NON_DIRECTORY_FILE, &out,
                    &created) &&
          created) {
        made = IdOf(out.get());
      }
    }
    if (out.valid() &&
        CopyContents(source->data.get(), out.get(), platform_->copy_buffer()) &&
        SetCopyDetails(out.get(), source->info)) {
      const bool flushed = FlushFileBuffers(out.get()) != 0;
      const bool closed = out.Close();
      platform_->AddCopy(flushed && closed ? CopyOutcome::kDurable
                                           : CopyOutcome::kInPlace);
      return true;
    }
    const DWORD error = GetLastError();
    out.Close();
    if (!wait->Again(error)) {
      // A file that only this copy made goes again.
      if (made) DeleteMade(target, *made);
      return false;
    }
  }
}

void Win32Folder::DeleteMade(const std::wstring& name, const FileId& made) {
  UniqueHandle entry;
  if (OpenEntry(handle_.get(), name, DELETE | FILE_WRITE_ATTRIBUTES, kShareAll,
                FILE_OPEN, kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE,
                &entry) &&
      IdOf(entry.get()) == made) {
    SetAttributesOf(entry.get(), FILE_ATTRIBUTE_NORMAL);
    MarkForDeletion(entry.get());
  }
}

}  // namespace korvane::internal
