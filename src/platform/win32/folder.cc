// The folder type: open, list, find, enter, create, set attributes, delete
// and remove, each by one entry's exact name beneath a held folder.
//
// For now also the copies and the whole text files.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/internal.h"

namespace korvane::win32 {

// One entry of a listing, as the folder's handle gives it.
struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

// What a copy reads: the source file open for reading, as the entry's own
// handle showed it.
struct SourceFile {
  UniqueHandle data;
  BY_HANDLE_FILE_INFORMATION info = {};  ///< of what is read
  std::optional<FileId> entry;           ///< the entry itself, a link or not
};

namespace {

constexpr DWORD kListingBuffer = 64 * 1024;
// A held folder may be read and written in, never renamed or removed.
constexpr DWORD kShareHeldFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A folder of the working folder is also written in, and flushed once a
// folder was made in it.
constexpr DWORD kTargetFolderAccess =
    kFolderAccess | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
// Attributes that can be written.
constexpr DWORD kSettableAttributes =
    kCopiedAttributes | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

void FillFindData(const WIN32_FIND_DATAW& found, FindData* data) {
  data->name = Narrow(found.cFileName, wcslen(found.cFileName));
  data->attributes = found.dwFileAttributes;
  data->last_write = LocalFileTime(found.ftLastWriteTime);
  data->size = uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
}

void FillFindData(const BY_HANDLE_FILE_INFORMATION& info, FindData* data) {
  data->attributes = info.dwFileAttributes;
  data->last_write = LocalFileTime(info.ftLastWriteTime);
  data->size = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? 0
                   : uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
}

std::optional<FileId> IdOfPath(const std::string& path) {
  UniqueHandle handle =
      OpenPath(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle.valid()) return std::nullopt;
  return IdOf(handle.get());
}

// Whether the final path |path| lies below the final path |folder|.
bool LiesBelow(const std::wstring& path, const std::wstring& folder) {
  const std::wstring prefix = JoinFinal(folder, L"");
  return path.size() > prefix.size() &&
         path.compare(0, prefix.size(), prefix) == 0;
}

// The entries of a held folder, read through its handle in batches.
class Win32Listing : public Listing {
 public:
  Win32Listing(HANDLE folder, Win32Folder* owner)
      : folder_(folder), owner_(owner), buffer_(kListingBuffer) {}

  bool Next(FindData* entry) override {
    if (!Fill()) return false;
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        buffer_.data() + offset_);
    offset_ = info->NextEntryOffset == 0 ? buffer_.size()
                                         : offset_ + info->NextEntryOffset;
    ListedEntry listed;
    listed.name.assign(info->FileName, info->FileNameLength / sizeof(WCHAR));
    listed.attributes = info->FileAttributes;
    // For a reparse point, the listing gives its tag in place of the size
    // of its extended attributes.
    listed.reparse_tag = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                             ? info->EaSize
                             : 0;
    entry->name = Narrow(listed.name);
    entry->attributes = info->FileAttributes;
    entry->last_write = LocalFileTime(info->LastWriteTime);
    entry->size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
    owner_->Classify(listed, entry);
    return true;
  }

 private:
  // Whether an entry is ready at |offset_|, reading the next batch when the
  // last one is used up.
  bool Fill() {
    if (ended_) return false;
    if (offset_ < buffer_.size() && read_) return true;
    const FILE_INFO_BY_HANDLE_CLASS kind =
        read_ ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    if (!GetFileInformationByHandleEx(folder_, kind, buffer_.data(),
                                      static_cast<DWORD>(buffer_.size()))) {
      ended_ = true;
      return false;
    }
    read_ = true;
    offset_ = 0;
    return true;
  }

  HANDLE folder_;
  Win32Folder* owner_;
  // Aligned as the entries need.
  std::vector<unsigned char> buffer_;
  size_t offset_ = 0;
  bool read_ = false;
  bool ended_ = false;
};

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

constexpr DWORD kReadChunk = 1 << 20;
constexpr DWORD kWriteChunk = 1 << 20;
// Attributes of an old korvane.log that its replacement keeps.
constexpr DWORD kKeptLogAttributes = FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The folder that holds |path| and the name in it: "C:\" rather than "C:"
// for a file in a drive's root.
void SplitPath(const std::wstring& path, std::wstring* folder,
               std::wstring* name) {
  size_t pos = path.find_last_of(L"\\/:");
  if (pos == std::wstring::npos) {
    *folder = L".";
    *name = path;
    return;
  }
  *name = path.substr(pos + 1);
  const bool keep = path[pos] == L':' || pos == 0 || path[pos - 1] == L':';
  *folder = path.substr(0, keep ? pos + 1 : pos);
}

// Whether |entry| is the file |name| of the folder held by |folder| itself,
// written in no other place: no link, no second name, and no link of the
// host system under Wine, which shows as the file it leads to.
bool IsOwnPlainFile(HANDLE entry, HANDLE folder, const std::wstring& name) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  if (!TagInfoOf(entry, &tag) ||
      (tag.FileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      !GetFileInformationByHandleEx(entry, FileStandardInfo, &standard,
                                    sizeof standard) ||
      standard.NumberOfLinks > 1) {
    return false;
  }
  std::wstring folder_path;
  std::wstring entry_path;
  if (!FinalPathOf(folder, &folder_path)) return true;
  return FinalPathOf(entry, &entry_path) &&
         entry_path == JoinFinal(folder_path, name);
}

// The whole of the file open as |file|, from where it stands.
bool ReadWhole(HANDLE file, std::string* contents) {
  std::string text;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) < (uint64_t{1} << 31)) {
    text.reserve(static_cast<size_t>(size.QuadPart));
  }
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), kReadChunk, &got, nullptr)) {
      return false;
    }
    if (got == 0) break;
    text.append(buffer.data(), got);
  }
  *contents = std::move(text);
  return true;
}

bool WriteAll(HANDLE handle, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    DWORD chunk = static_cast<DWORD>(contents.size() - done < kWriteChunk
                                         ? contents.size() - done
                                         : kWriteChunk);
    DWORD written = 0;
    if (!WriteFile(handle, contents.data() + done, chunk, &written, nullptr) ||
        written != chunk) {
      return false;
    }
    done += written;
  }
  return true;
}

// korvane.log and the folder that holds it, opened by path; everything
// done to the log itself is done beneath that folder, by the log's name.
struct TextFilePlace {
  UniqueHandle folder;
  std::wstring name;

  bool Open(const std::string& path) {
    std::wstring wide;
    if (!Wide(path, &wide)) return false;
    std::wstring folder_path;
    SplitPath(wide, &folder_path, &name);
    folder.Reset(CreateFileW(folder_path.c_str(), kFolderAccess, kShareAll,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr));
    return folder.valid();
  }
};

// Opens the text file |place| for writing where it is, or creates it, never
// through a link or a second name: what is written lands in that one file.
bool OpenInPlace(const TextFilePlace& place, ACCESS_MASK access, ULONG share,
                 UniqueHandle* file) {
  if (!OpenEntry(place.folder.get(), place.name, access | FILE_READ_ATTRIBUTES,
                 share, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE | kNoFollow,
                 file)) {
    return false;
  }
  if (!IsOwnPlainFile(file->get(), place.folder.get(), place.name)) {
    file->Close();
    return false;
  }
  return true;
}

// Writes |text| over the file in place, then flushes it: the way left when
// no file can be made beside it. The new text is written over the old from
// the start and the rest cut off after it, so that an earlier log that the
// text begins with is never missing.
bool OverwriteInPlace(const TextFilePlace& place, const std::string& path_text,
                      const std::vector<std::string>& text, std::string* err) {
  UniqueHandle file;
  if (!OpenInPlace(place, GENERIC_WRITE, FILE_SHARE_READ, &file)) {
    *err = kCannotCreateFile + path_text;
    return false;
  }
  bool written = true;
  for (const std::string& piece : text) {
    if (!WriteAll(file.get(), piece)) {
      written = false;
      break;
    }
  }
  if (!written || !SetEndOfFile(file.get()) || !FlushFileBuffers(file.get()) ||
      !file.Close()) {
    *err = kStreamWriteError;
    return false;
  }
  return true;
}

}  // namespace

bool OpenEntry(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
               ULONG share, ULONG disposition, ULONG options,
               UniqueHandle* entry, bool* created, ULONG attributes) {
  if (!IsEntryName(name) || name.size() * sizeof(wchar_t) > 0xFFFE) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE,
                             folder, nullptr);
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  NTSTATUS status = NtCreateFile(
      &handle, access | SYNCHRONIZE, &object, &status_block, nullptr,
      attributes, share, disposition, options | kSynchronous, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  entry->Reset(handle);
  if (created) *created = status_block.Information == FILE_CREATED;
  return true;
}

bool OpenEntry(HANDLE folder, const std::string& name, ACCESS_MASK access,
               ULONG share, ULONG disposition, ULONG options,
               UniqueHandle* entry, bool* created) {
  std::wstring wide;
  if (!Wide(name, &wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return OpenEntry(folder, wide, access, share, disposition, options, entry,
                   created);
}

UniqueHandle OpenPath(const std::string& path, DWORD access, DWORD share,
                      DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (!Wide(path, &wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return UniqueHandle();
  }
  return UniqueHandle(CreateFileW(wide.c_str(), access, share, nullptr,
                                  disposition, flags, nullptr));
}

bool FinalPathOf(HANDLE handle, std::wstring* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    if (length < buffer.size()) {
      path->assign(buffer.data(), length);
      return true;
    }
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  return false;
}

bool Win32Platform::FindExact(const std::string& path, FindData* data) {
  std::wstring wide;
  if (!Wide(path, &wide)) return false;
  WIN32_FIND_DATAW found;
  HANDLE handle = FindFirstFileW(wide.c_str(), &found);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FindClose(handle);
  FillFindData(found, data);
  return true;
}

uint32_t Win32Platform::GetAttributes(const std::string& path) {
  std::wstring wide;
  if (!Wide(path, &wide)) return kInvalidAttributes;
  return GetFileAttributesW(wide.c_str());
}

// The folder is opened as named, a link on the way followed; what lies
// below it is reached only through held folders. A folder of the working
// folder is opened for writing in too, where that is allowed.
std::unique_ptr<Folder> Win32Platform::OpenFolder(const std::string& path,
                                                  bool update) {
  UniqueHandle handle;
  if (!update) {
    handle = OpenPath(path, kTargetFolderAccess, kShareHeldFolder,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  }
  if (!handle.valid()) {
    handle = OpenPath(path, kFolderAccess, kShareHeldFolder, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS);
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!handle.valid() || !TagInfoOf(handle.get(), &info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  std::shared_ptr<const std::wstring> update_final;
  std::wstring final_path;
  if (update && FinalPathOf(handle.get(), &final_path)) {
    update_final = std::make_shared<const std::wstring>(final_path);
  }
  return std::make_unique<Win32Folder>(this, std::move(handle), update,
                                       std::move(update_final), final_path);
}

bool Win32Platform::SameFolder(const std::string& a, const std::string& b) {
  std::optional<FileId> ia = IdOfPath(a);
  if (!ia) return false;
  std::optional<FileId> ib = IdOfPath(b);
  return ib && *ia == *ib;
}

bool Win32Folder::InsideUpdate(HANDLE handle) const {
  if (!Checked()) return true;
  std::wstring path;
  return FinalPathOf(handle, &path) && LiesBelow(path, *update_final_);
}

// Wine opens a link of the host system as the file it names, which may lie
// in this folder too: the final path must name the entry itself. Wine
// spells a name at the end of a final path without its trailing dots and
// blanks; that spelling is the entry's own unless an entry of that very
// name is the same file, which the entry then leads to.
bool Win32Folder::IsOwnEntry(HANDLE handle, const std::wstring& name) const {
  if (!Checked()) return true;
  std::wstring path;
  if (!FinalPathOf(handle, &path)) return false;
  if (path == JoinFinal(final_, name)) return true;
  const size_t kept = name.find_last_not_of(L". ");
  if (kept == std::wstring::npos || kept + 1 == name.size()) return false;
  const std::wstring spelled = name.substr(0, kept + 1);
  if (path != JoinFinal(final_, spelled)) return false;
  UniqueHandle namesake;
  return !OpenEntry(handle_.get(), spelled, FILE_READ_ATTRIBUTES, kShareAll,
                    FILE_OPEN, kAnyKind, &namesake) ||
         IdOf(namesake.get()) != IdOf(handle);
}

std::unique_ptr<Listing> Win32Folder::List() {
  return std::make_unique<Win32Listing>(handle_.get(), this);
}

void Win32Folder::Classify(const ListedEntry& listed, FindData* entry) {
  const bool reparse = listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool link = reparse && IsLinkTag(listed.reparse_tag);
  // A reparse point that is no link is the file or folder it holds.
  if (reparse && !link) entry->attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
  if ((listed.attributes & FILE_ATTRIBUTE_DIRECTORY) || !update_) return;
  // Where final paths cannot be had, a link cannot be followed safely.
  if (link && !Checked()) return;
  // A file of the update is what its name leads to; Wine shows a link of
  // the host system as the file it names, so every file is looked at.
  UniqueHandle file;
  BY_HANDLE_FILE_INFORMATION info;
  if (!OpenEntry(handle_.get(), listed.name, FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind, &file) ||
      !GetFileInformationByHandle(file.get(), &info)) {
    return;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !InsideUpdate(file.get())) {
    entry->attributes =
        kAttrReparsePoint | (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return;
  }
  FillFindData(info, entry);
  entry->attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
}

// Follows a link: the target of a copy is reached as a plain copy reaches
// it.
bool Win32Folder::Find(const std::string& name, FindData* data) {
  UniqueHandle entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (!OpenEntry(handle_.get(), name, FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind, &entry) ||
      !GetFileInformationByHandle(entry.get(), &info)) {
    return false;
  }
  data->name = name;
  FillFindData(info, data);
  return true;
}

std::unique_ptr<Folder> Win32Folder::Enter(const std::string& name) {
  std::wstring wide;
  UniqueHandle sub;
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!Wide(name, &wide) ||
      !OpenEntry(handle_.get(), wide,
                 update_ ? kFolderAccess : kTargetFolderAccess,
                 kShareHeldFolder, FILE_OPEN,
                 kAnyKind | kNoFollow | FILE_DIRECTORY_FILE, &sub) ||
      !TagInfoOf(sub.get(), &info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLink(info)) {
    return nullptr;
  }
  std::wstring final_path;
  if (Checked()) {
    // Wine opens a link of the host system as what it leads to; the
    // folder's final path shows it. Wine spells a name at the end of a
    // final path without its trailing dots and blanks, and within one
    // without its last trailing dot: the paths of the folder's entries are
    // known by that spelling.
    const size_t kept = wide.find_last_not_of(L". ");
    const std::wstring last =
        kept == std::wstring::npos ? std::wstring() : wide.substr(0, kept + 1);
    if (!FinalPathOf(sub.get(), &final_path)) return nullptr;
    if (final_path != JoinFinal(final_, wide)) {
      if (last.empty() || final_path != JoinFinal(final_, last)) {
        return nullptr;
      }
      final_path = JoinFinal(
          final_, wide.back() == L'.' ? wide.substr(0, wide.size() - 1) : wide);
    }
  }
  return std::make_unique<Win32Folder>(platform_, std::move(sub), update_,
                                       update_final_, final_path);
}

// A link to a folder that the working folder already holds is followed, as
// a plain copy would.
std::unique_ptr<Folder> Win32Folder::CreateFolder(const std::string& name) {
  std::wstring wide;
  if (!Wide(name, &wide)) return nullptr;
  UniqueHandle sub;
  bool created = false;
  const ULONG options = kAnyKind | FILE_DIRECTORY_FILE;
  if (!OpenEntry(handle_.get(), wide, kTargetFolderAccess, kShareHeldFolder,
                 FILE_OPEN_IF, options, &sub, &created) &&
      !OpenEntry(handle_.get(), wide, kFolderAccess, kShareHeldFolder,
                 FILE_OPEN_IF, options, &sub, &created)) {
    return nullptr;
  }
  if (created) platform_->FolderCreatedIn(handle_.get());
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!TagInfoOf(sub.get(), &info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  std::wstring final_path;
  if (Checked() && !FinalPathOf(sub.get(), &final_path)) return nullptr;
  return std::make_unique<Win32Folder>(platform_, std::move(sub), update_,
                                       update_final_, final_path);
}

bool Win32Folder::SameAs(Folder* other) {
  std::optional<FileId> a = IdOf(handle_.get());
  std::optional<FileId> b =
      IdOf(static_cast<Win32Folder*>(other)->handle_.get());
  return a && b && *a == *b;
}

bool Win32Folder::SetAttributes(const std::string& name, uint32_t attributes) {
  UniqueHandle entry;
  if (!OpenEntry(handle_.get(), name,
                 FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind, &entry)) {
    return false;
  }
  return SetAttributesOf(entry.get(), attributes & kSettableAttributes);
}

// The entry is opened itself, never what a link leads to, and removed
// through its handle: only the file that was copied, and only where it is
// this folder's own entry.
bool Win32Folder::DeleteFile(const std::string& name) {
  std::wstring wide;
  if (!Wide(name, &wide)) return false;
  auto copied = copied_.find(name);
  std::optional<FileId> expected;
  if (copied != copied_.end()) {
    expected = copied->second;
    copied_.erase(copied);
  }
  HeldFileWait wait(platform_->held_spent());
  UniqueHandle entry;
  while (!OpenEntry(handle_.get(), wide, DELETE | FILE_READ_ATTRIBUTES,
                    kShareAll, FILE_OPEN, kSynchronous | kNoFollow, &entry)) {
    if (!wait.Again(GetLastError())) return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!TagInfoOf(entry.get(), &tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  if (expected && IdOf(entry.get()) != expected) return false;
  if (!IsOwnEntry(entry.get(), wide)) return false;
  // Read-only, for one, refuses.
  return MarkForDeletion(entry.get());
}

// Never a link: a junction is left where it is, not removed in place of a
// folder.
bool Win32Folder::RemoveFolder(const std::string& name) {
  std::wstring wide;
  UniqueHandle folder;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!Wide(name, &wide) ||
      !OpenEntry(handle_.get(), wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind | kNoFollow | FILE_DIRECTORY_FILE,
                 &folder) ||
      !TagInfoOf(folder.get(), &tag) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLink(tag) ||
      !IsOwnEntry(folder.get(), wide)) {
    return false;
  }
  return MarkForDeletion(folder.get());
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

bool Win32Platform::ReadFile(const std::string& path, std::string* contents,
                             std::string* err) {
  UniqueHandle file = OpenPath(path, GENERIC_READ, FILE_SHARE_READ,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file.valid() || !ReadWhole(file.get(), contents)) {
    *err = kCannotOpenFile + TextOf(path);
    return false;
  }
  return true;
}

// The file is opened beneath its folder's handle, its last part not
// followed, and judged by that handle.
bool Win32Platform::ReadOwnFile(const std::string& path, std::string* contents,
                                bool* own, std::string* err) {
  contents->clear();
  *own = true;
  TextFilePlace place;
  UniqueHandle file;
  if (!place.Open(path) ||
      !OpenEntry(place.folder.get(), place.name,
                 GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                 FILE_OPEN, FILE_NON_DIRECTORY_FILE | kNoFollow, &file)) {
    *err = kCannotOpenFile + TextOf(path);
    return false;
  }
  if (!IsOwnPlainFile(file.get(), place.folder.get(), place.name)) {
    *own = false;
    return true;
  }
  if (!ReadWhole(file.get(), contents)) {
    *err = kCannotOpenFile + TextOf(path);
    return false;
  }
  return true;
}

// Through a temporary file put in place in one step, which replaces the
// entry itself, a link included; where no file can be made beside the
// log, or the log cannot be replaced, it is written over in place.
bool Win32Platform::ReplaceFile(const std::string& path,
                                const std::vector<std::string>& text,
                                std::string* err) {
  const std::string cannot_create = kCannotCreateFile + TextOf(path);
  TextFilePlace place;
  if (!place.Open(path)) {
    *err = cannot_create;
    return false;
  }
  std::optional<DWORD> old_attributes;
  {
    UniqueHandle old;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (OpenEntry(place.folder.get(), place.name, FILE_READ_ATTRIBUTES,
                  kShareAll, FILE_OPEN, kAnyKind | kNoFollow, &old) &&
        TagInfoOf(old.get(), &tag)) {
      old_attributes = tag.FileAttributes;
    }
  }
  if (old_attributes && (*old_attributes & (FILE_ATTRIBUTE_DIRECTORY |
                                            FILE_ATTRIBUTE_READONLY))) {
    *err = cannot_create;
    return false;
  }
  TempFile temp;
  if (!temp.Create(place.folder.get())) {
    if (IsRefusedCreate(GetLastError())) {
      return OverwriteInPlace(place, TextOf(path), text, err);
    }
    *err = cannot_create;
    return false;
  }
  for (const std::string& piece : text) {
    if (!WriteAll(temp.handle(), piece)) {
      *err = kStreamWriteError;
      return false;
    }
  }
  if (!FlushFileBuffers(temp.handle())) {
    *err = kStreamWriteError;
    return false;
  }
  if (old_attributes && (*old_attributes & kKeptLogAttributes)) {
    SetAttributesOf(temp.handle(), (*old_attributes & kKeptLogAttributes) |
                                       FILE_ATTRIBUTE_ARCHIVE);
  }
  if (!temp.RenameOver(place.folder.get(), place.name)) {
    if (temp.placed()) return true;
    temp.Remove();
    return OverwriteInPlace(place, TextOf(path), text, err);
  }
  return true;
}

// Never through a link or a second name of the log.
bool Win32Platform::AppendFile(const std::string& path,
                               const std::string& contents, std::string* err) {
  TextFilePlace place;
  UniqueHandle file;
  if (!place.Open(path) || !OpenInPlace(place, FILE_APPEND_DATA, 0, &file)) {
    *err = kCannotCreateFile + TextOf(path);
    return false;
  }
  bool written = WriteAll(file.get(), contents);
  if (!file.Close() || !written) {
    *err = kStreamWriteError;
    return false;
  }
  return true;
}

}  // namespace korvane::win32
