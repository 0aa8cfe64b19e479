// The folder type: held folders, their entries and the no-escape rule.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/internal.h"

namespace korvane::internal {

namespace {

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
  // Should a name ever lead to a named pipe, its server may only identify
  // korvane, never act as it.
  SECURITY_QUALITY_OF_SERVICE quality = kIdentificationOnly;
  object.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  NTSTATUS status = Calls().create_file(
      &handle, access | SYNCHRONIZE, &object, &status_block, nullptr,
      attributes, share, disposition, options | kSynchronous, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    // Systems before the redirection trust policy give no error of its own
    // for it.
    SetLastError(status == kStatusUntrustedMountPoint
                     ? kUntrustedMountPoint
                     : RtlNtStatusToDosError(status));
    return false;
  }
  entry->Reset(handle);
  if (created) *created = status_block.Information == FILE_CREATED;
  return true;
}

bool OpenOrCreateEntry(HANDLE folder, const std::wstring& name,
                       ACCESS_MASK access, ULONG share, ULONG options,
                       UniqueHandle* entry, bool* created) {
  if (created) *created = false;
  // Twice: another run may make the entry between the open and the create.
  for (int round = 0; round < 2; ++round) {
    if (OpenEntry(folder, name, access, share, FILE_OPEN, options, entry)) {
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return false;
    if (OpenEntry(folder, name, access, share, FILE_CREATE, options, entry,
                  created)) {
      return true;
    }
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      return false;
    }
  }
  SetLastError(ERROR_CANT_RESOLVE_FILENAME);
  return false;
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
                                  disposition, flags | kIdentificationFlags,
                                  nullptr));
}

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' ||
          message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  message += L" (" + std::to_wstring(code) + L")";
  return Narrow(message);
}

namespace {

// The final path from the name of the handle's object. Wine spells it
// \??\C:\..., Windows \Device\HarddiskVolumeN\..., and Wine's
// GetFinalPathNameByHandleW gives up past MAX_PATH whatever the buffer; the
// object's name has no such limit below the 32,767 characters that any NT
// name may hold.
bool ObjectNameOf(HANDLE handle, std::wstring* path) {
  std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) +
                                    (MAX_PATH + 1) * sizeof(wchar_t));
  for (int tries = 0; tries < 4; ++tries) {
    ULONG needed = 0;
    NTSTATUS status = NtQueryObject(
        handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer.data(),
        static_cast<ULONG>(buffer.size()), &needed);
    if (NT_SUCCESS(status)) {
      const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      const std::u16string text(reinterpret_cast<const char16_t*>(name->Buffer),
                                name->Length / sizeof(wchar_t));
      std::vector<DriveDevice> drives;
      if (text.compare(0, 4, u"\\??\\") != 0) {
        for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
          const wchar_t drive[] = {letter, L':', L'\0'};
          wchar_t device[MAX_PATH + 1];
          if (QueryDosDeviceW(drive, device, MAX_PATH + 1) != 0) {
            const auto* units = reinterpret_cast<const char16_t*>(device);
            drives.push_back({static_cast<char16_t>(letter), units});
          }
        }
      }
      std::u16string final_path;
      if (!FinalPathOfObjectName(text, drives, &final_path)) return false;
      path->assign(final_path.begin(), final_path.end());
      return true;
    }
    if (needed <= buffer.size()) return false;
    buffer.resize(needed);
  }
  return false;
}

}  // namespace

bool FinalPathOf(HANDLE handle, std::wstring* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) break;
    if (length < buffer.size()) {
      path->assign(buffer.data(), length);
      return true;
    }
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  return ObjectNameOf(handle, path);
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
                                                  bool update,
                                                  std::string* reason) {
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
  if (!handle.valid() || !TagInfoOf(handle.get(), &info)) {
    if (reason) *reason = ErrorText(GetLastError());
    return nullptr;
  }
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (reason) *reason = ErrorText(ERROR_DIRECTORY);
    return nullptr;
  }
  std::shared_ptr<const std::wstring> update_final;
  std::wstring final_path;
  if (update && FinalPathOf(handle.get(), &final_path)) {
    update_final = std::make_shared<const std::wstring>(final_path);
  }
  if (!update && !FinalPathOf(handle.get(), &working_final_)) {
    working_final_.clear();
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
bool Win32Folder::IsOwnEntry(HANDLE handle, const std::wstring& name,
                             std::wstring* final_path) const {
  if (!Checked()) return true;
  std::wstring own_path;
  std::wstring& path = final_path != nullptr ? *final_path : own_path;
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
  if (!OpenListedFile(listed.name, &file)) {
    // A link whose way may lead elsewhere is never opened.
    if (link) entry->attributes = kAttrReparsePoint;
    return;
  }
  if (!GetFileInformationByHandle(file.get(), &info)) return;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !InsideUpdate(file.get())) {
    entry->attributes =
        kAttrReparsePoint | (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return;
  }
  FillFindData(info, entry);
  entry->attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
}

// Follows a link that the working folder's rule trusts (links.cc): the
// target of a copy is reached as a plain copy reaches it.
bool Win32Folder::Find(const std::string& name, FindData* data) {
  Entered();
  std::wstring wide;
  UniqueHandle entry;
  FILE_ATTRIBUTE_TAG_INFO tag;
  BY_HANDLE_FILE_INFORMATION info;
  if (!Wide(name, &wide) ||
      !OpenEntry(handle_.get(), wide, FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind | kNoFollow, &entry) ||
      !TagInfoOf(entry.get(), &tag) ||
      !GetFileInformationByHandle(entry.get(), &info)) {
    return false;
  }
  if (IsLink(tag)) {
    // A link that korvane may not follow is shown as the entry it is.
    UniqueHandle followed;
    const OpenMode mode = {FILE_READ_ATTRIBUTES, 0, kShareAll, 0};
    switch (platform_->OpenThrough(handle_.get(), final_, wide, mode, &followed,
                                   std::move(entry))) {
      case FolderRefusal::kNone:
        if (!GetFileInformationByHandle(followed.get(), &info)) return false;
        break;
      case FolderRefusal::kUntrustedLink:
        info.dwFileAttributes = tag.FileAttributes;
        break;
      case FolderRefusal::kFailed:
        return false;
    }
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
             (!OpenEntry(handle_.get(), wide, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN, kAnyKind, &entry) ||
              !GetFileInformationByHandle(entry.get(), &info))) {
    return false;
  }
  data->name = name;
  FillFindData(info, data);
  return true;
}

std::unique_ptr<Folder> Win32Folder::Enter(const std::string& name,
                                           std::string* reason) {
  std::wstring wide;
  UniqueHandle sub;
  FILE_ATTRIBUTE_TAG_INFO info;
  DWORD error = ERROR_SUCCESS;
  if (!Wide(name, &wide)) {
    error = ERROR_INVALID_NAME;
  } else if (!OpenEntry(handle_.get(), wide,
                        update_ ? kFolderAccess : kTargetFolderAccess,
                        kShareHeldFolder, FILE_OPEN,
                        kAnyKind | kNoFollow | FILE_DIRECTORY_FILE, &sub) ||
             !TagInfoOf(sub.get(), &info)) {
    error = GetLastError();
  } else if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ERROR_DIRECTORY;
  }
  if (error != ERROR_SUCCESS) {
    if (reason) *reason = ErrorText(error);
    return nullptr;
  }
  // IsOwnEntry leaves |final_path| empty where the final path cannot be
  // had.
  std::wstring final_path;
  const bool own = IsOwnEntry(sub.get(), wide, &final_path);
  if (Checked() && final_path.empty()) {
    if (reason) *reason = ErrorText(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  // A link, or under Wine a link of the host system: left in place.
  if (IsLink(info) || !own) {
    if (reason) reason->clear();
    return nullptr;
  }
  if (Checked()) {
    // Within a final path Wine drops only the last trailing dot of a name:
    // the paths of the folder's entries are known by that spelling.
    if (final_path != JoinFinal(final_, wide)) {
      final_path = JoinFinal(
          final_, wide.back() == L'.' ? wide.substr(0, wide.size() - 1) : wide);
    }
  }
  return Child(std::move(sub), std::move(final_path));
}

// A link to a folder that the working folder already holds is followed,
// from the handle of the link itself, where it leads inside the working
// folder or the working folder's rule trusts it (links.cc). The walk asks
// LiesIn before it enters the update folder.
std::unique_ptr<Folder> Win32Folder::CreateFolder(const std::string& name) {
  Entered();
  refusal_ = FolderRefusal::kFailed;
  std::wstring wide;
  if (!Wide(name, &wide)) return nullptr;
  UniqueHandle sub;
  bool created = false;
  auto open = [&](ULONG disposition, ULONG follow) {
    const ULONG options = kAnyKind | follow | FILE_DIRECTORY_FILE;
    return OpenEntry(handle_.get(), wide, kTargetFolderAccess, kShareHeldFolder,
                     disposition, options, &sub, &created) ||
           OpenEntry(handle_.get(), wide, kFolderAccess, kShareHeldFolder,
                     disposition, options, &sub, &created);
  };
  if (!open(FILE_OPEN_IF, kNoFollow)) return nullptr;
  if (created) platform_->FolderCreatedIn(handle_.get());
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!TagInfoOf(sub.get(), &info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  if (IsLink(info)) {
    UniqueHandle followed;
    const OpenMode mode = {kTargetFolderAccess, kFolderAccess, kShareHeldFolder,
                           FILE_DIRECTORY_FILE};
    refusal_ = platform_->OpenThrough(handle_.get(), final_, wide, mode,
                                      &followed, std::move(sub));
    if (refusal_ != FolderRefusal::kNone) return nullptr;
    refusal_ = FolderRefusal::kFailed;
    sub = std::move(followed);
    if (!TagInfoOf(sub.get(), &info) ||
        !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return nullptr;
    }
  }
  std::wstring final_path;
  if (Checked() && !FinalPathOf(sub.get(), &final_path)) return nullptr;
  refusal_ = FolderRefusal::kNone;
  // The walk asks LiesIn first: the folder's asides wait until it is
  // entered.
  std::unique_ptr<Folder> child = Child(std::move(sub), std::move(final_path));
  static_cast<Win32Folder*>(child.get())->visit_pending_ = !update_;
  return child;
}

void Win32Folder::Entered() {
  if (!visit_pending_) return;
  visit_pending_ = false;
  platform_->asides()->Visit(handle_.get());
}

std::unique_ptr<Folder> Win32Folder::Child(UniqueHandle handle,
                                           std::wstring final_path) {
  auto child =
      std::make_unique<Win32Folder>(platform_, std::move(handle), update_,
                                    update_final_, std::move(final_path));
  child->parent_placement_ = placement_;
  return child;
}

namespace {

// The length of the root of the full path |path|: C:\, \\server\share\,
// \\?\C:\, \\?\UNC\server\share\ (or with \\.\); npos for any
// other form.
size_t RootLength(const std::wstring& path) {
  size_t end = 0;
  int parts = 0;
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0 ||
      path.compare(0, 8, L"\\\\.\\UNC\\") == 0) {
    end = 8;
    parts = 2;
  } else if (path.compare(0, 4, L"\\\\?\\") == 0 ||
             path.compare(0, 4, L"\\\\.\\") == 0) {
    end = 4;
    parts = 1;
  } else if (path.compare(0, 2, L"\\\\") == 0) {
    end = 2;
    parts = 2;
  } else if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    return 3;
  } else {
    return std::wstring::npos;
  }
  for (; parts > 0; --parts) {
    end = path.find(L'\\', end);
    if (end == std::wstring::npos) return end;
    ++end;
  }
  return end;
}

}  // namespace

// From the root of the path's full form, each folder on the way is opened
// by its name from the one before, as the entry itself first: a link there,
// the working folder included, is followed hop by hop only where the
// working folder's rule trusts it (links.cc; no working folder is known yet
// to lead into). The working folder is held as OpenFolder holds it.
std::unique_ptr<Folder> Win32Platform::OpenWorkingFolder(
    const std::string& path, std::string* untrusted_link) {
  untrusted_link->clear();
  working_final_.clear();
  std::wstring wide;
  if (!Wide(path, &wide)) return nullptr;
  std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD length =
      full.empty()
          ? 0
          : GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                             full.data(), nullptr);
  if (length == 0 || length >= full.size()) return nullptr;
  full.resize(length);
  const size_t root = RootLength(full);
  // A path without parts to judge: opened as named.
  if (root == std::wstring::npos || root >= full.size()) {
    std::unique_ptr<Folder> folder = OpenFolder(path, false, nullptr);
    if (folder) {
      asides_.SetWorkingFinal(working_final_);
      asides_.Visit(static_cast<Win32Folder*>(folder.get())->handle());
    }
    return folder;
  }
  UniqueHandle here(
      CreateFileW(full.substr(0, root).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                  nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | kIdentificationFlags, nullptr));
  if (!here.valid()) return nullptr;
  for (size_t start = root; start < full.size();) {
    size_t end = full.find(L'\\', start);
    if (end == std::wstring::npos) end = full.size();
    const std::wstring name = full.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const bool last = full.find_first_not_of(L'\\', end) == std::wstring::npos;
    // The working folder is written in too, where that is allowed.
    const OpenMode mode = last ? OpenMode{kTargetFolderAccess, kFolderAccess,
                                          kShareHeldFolder, FILE_DIRECTORY_FILE}
                               : OpenMode{FILE_READ_ATTRIBUTES, 0, kShareAll,
                                          FILE_DIRECTORY_FILE};
    UniqueHandle next;
    const FolderRefusal refusal =
        OpenThrough(here.get(), std::wstring(), name, mode, &next);
    if (refusal == FolderRefusal::kUntrustedLink) {
      *untrusted_link = Narrow(full.substr(0, end));
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (refusal != FolderRefusal::kNone || !TagInfoOf(next.get(), &tag) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return nullptr;
    }
    here = std::move(next);
  }
  auto folder = std::make_unique<Win32Folder>(this, std::move(here), false,
                                              nullptr, std::wstring());
  if (!FinalPathOf(folder->handle(), &working_final_)) working_final_.clear();
  asides_.SetWorkingFinal(working_final_);
  asides_.Visit(folder->handle());
  return folder;
}

bool Win32Folder::SameAs(Folder* other) {
  std::optional<FileId> a = IdOf(handle_.get());
  std::optional<FileId> b =
      IdOf(static_cast<Win32Folder*>(other)->handle_.get());
  return a && b && *a == *b;
}

namespace {

// The final path of the folder that holds the one at |path|, whose root
// ends at |root|; empty for the root itself.
std::wstring ParentPath(const std::wstring& path, size_t root) {
  if (path.size() <= root) return L"";
  return path.substr(0, std::max(path.rfind(L'\\'), root));
}

// Whether a folder on the final path |path| above the folder there is
// |top|.
bool AnyAboveIs(const std::wstring& path, const FileId& top) {
  const size_t root = RootLength(path);
  if (root == std::wstring::npos) return false;
  for (std::wstring up = ParentPath(path, root); !up.empty();
       up = ParentPath(up, root)) {
    UniqueHandle folder(CreateFileW(
        up.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
            kIdentificationFlags,
        nullptr));
    if (folder.valid() && IdOf(folder.get()) == top) return true;
  }
  return false;
}

}  // namespace

bool Win32Folder::LiesIn(Folder* top) {
  const std::optional<FileId> goal =
      IdOf(static_cast<Win32Folder*>(top)->handle_.get());
  const std::optional<FileId> self = IdOf(handle_.get());
  std::wstring path;
  if (!goal || !self || !FinalPathOf(handle_.get(), &path)) {
    return goal && self && *goal == *self;
  }
  const Placement* parent = parent_placement_.get();
  const size_t root = RootLength(path);
  bool lies_in = *self == *goal;
  if (!lies_in && parent != nullptr && parent->known && parent->top == *goal &&
      root != std::wstring::npos && ParentPath(path, root) == parent->path) {
    lies_in = parent->lies_in;
  } else if (!lies_in) {
    lies_in = AnyAboveIs(path, *goal);
  }
  *placement_ = Placement{true, *goal, path, lies_in};
  return lies_in;
}

// On the entry itself, never through a link.
bool Win32Folder::SetAttributes(const std::string& name, uint32_t attributes) {
  Entered();
  UniqueHandle entry;
  if (!OpenEntry(handle_.get(), name,
                 FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind | kNoFollow, &entry)) {
    return false;
  }
  return SetAttributesOf(entry.get(), attributes & kSettableAttributes);
}

// Read-only, hidden and system are cleared only where the replace needs it:
// the rename that replaces a read-only file as it is does not
// (TempFile::TakeName), so a file that keeps another name elsewhere keeps
// them. False where |attributes| asks for more than clearing those.
bool Win32Folder::ReadyForReplace(const std::string& name,
                                  uint32_t attributes) {
  Entered();
  constexpr DWORD kClearedForReplace =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  UniqueHandle entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (!OpenEntry(handle_.get(), name, FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind | kNoFollow, &entry) ||
      !GetFileInformationByHandle(entry.get(), &info)) {
    return false;
  }
  const DWORD now = info.dwFileAttributes & kSettableAttributes;
  const DWORD wanted = attributes & kSettableAttributes;
  const DWORD lost = now & ~wanted;
  if ((wanted & ~now) != 0 || (lost & ~kClearedForReplace) != 0) return false;
  if (lost != 0) clear_on_replace_[name] = lost;
  return true;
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

}  // namespace korvane::internal
