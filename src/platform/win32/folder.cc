// The folder type: held folders, their entries, their listings and the
// no-escape rule.

#include "win32/folder.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/asides.h"
#include "win32/copies.h"
#include "win32/copy_batch.h"
#include "win32/entries.h"
#include "win32/hold.h"
#include "win32/holders.h"
#include "win32/spelling.h"
#include "win32/system_calls.h"
#include "win32/times.h"
#include "win32/update_links.h"

namespace korvane::internal {

namespace {

// Attributes that can be written.
constexpr DWORD kSettableAttributes =
    kCopiedAttributes | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
// A source is read as a plain copy reads it: nobody may write it meanwhile.
constexpr DWORD kShareSource = FILE_SHARE_READ | FILE_SHARE_DELETE;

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

bool FindExact(const std::string& path, FindData* data) {
  std::wstring wide;
  if (!Wide(path, &wide)) return false;
  WIN32_FIND_DATAW found;
  HANDLE handle = FindFirstFileW(wide.c_str(), &found);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FindClose(handle);
  FillFindData(found, data);
  return true;
}

uint32_t AttributesOf(const std::string& path) {
  std::wstring wide;
  if (!Wide(path, &wide)) return kInvalidAttributes;
  return GetFileAttributesW(wide.c_str());
}

std::unique_ptr<Win32Folder> OpenTopFolder(const FolderUnits& units,
                                           const std::string& path, bool update,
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
  return std::make_unique<Win32Folder>(units, std::move(handle), update,
                                       std::move(update_final), final_path);
}

bool SameFolder(const std::string& a, const std::string& b) {
  std::optional<FileId> ia = IdOfPath(a);
  if (!ia) return false;
  std::optional<FileId> ib = IdOfPath(b);
  return ib && *ia == *ib;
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
  if (!OpenListedFile(handle_.get(), listed.name, CheckedUpdate(), final_,
                      &file)) {
    // A link whose way may lead elsewhere is never opened.
    if (link) entry->attributes = kAttrReparsePoint;
    return;
  }
  if (!GetFileInformationByHandle(file.get(), &info)) return;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !LiesInUpdate(file.get(), CheckedUpdate())) {
    entry->attributes =
        kAttrReparsePoint | (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return;
  }
  FillFindData(info, entry);
  entry->attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
}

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
    switch (units_.working_links->OpenThrough(handle_.get(), final_, wide, mode,
                                              &followed, std::move(entry))) {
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
  if (created) units_.batch->FolderCreatedIn(handle_.get());
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!TagInfoOf(sub.get(), &info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  if (IsLink(info)) {
    UniqueHandle followed;
    const OpenMode mode = {kTargetFolderAccess, kFolderAccess, kShareHeldFolder,
                           FILE_DIRECTORY_FILE};
    refusal_ = units_.working_links->OpenThrough(
        handle_.get(), final_, wide, mode, &followed, std::move(sub));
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
  units_.asides->Visit(handle_.get());
}

std::unique_ptr<Folder> Win32Folder::Child(UniqueHandle handle,
                                           std::wstring final_path) {
  auto child = std::make_unique<Win32Folder>(
      units_, std::move(handle), update_, update_final_, std::move(final_path));
  child->parent_placement_ = placement_;
  return child;
}

namespace {

constexpr ULONG kListingBuffer = 64 * 1024;
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);

// What every directory information class begins with.
struct DirectoryEntry {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
};
static_assert(sizeof(DirectoryEntry) == 64, "the layout of the NT headers");

// Whether a file system refuses a class of directory information, as some
// redirectors and file systems of other makers refuse the richer ones.
bool ClassRefused(NTSTATUS status) {
  switch (static_cast<ULONG>(status)) {
    case 0xC0000002:  // STATUS_NOT_IMPLEMENTED
    case 0xC0000003:  // STATUS_INVALID_INFO_CLASS
    case 0xC000000D:  // STATUS_INVALID_PARAMETER
    case 0xC0000010:  // STATUS_INVALID_DEVICE_REQUEST
    case 0xC00000BB:  // STATUS_NOT_SUPPORTED
      return true;
    default:
      return false;
  }
}

// The entries of a held folder (Win32Folder::List).
class Win32Listing : public Listing {
 public:
  Win32Listing(HANDLE folder, Win32Folder* owner)
      : folder_(folder), owner_(owner), buffer_(kListingBuffer) {}

  bool Next(FindData* entry) override {
    if (!Fill()) return false;
    const auto* info =
        reinterpret_cast<const DirectoryEntry*>(buffer_.data() + offset_);
    offset_ = info->NextEntryOffset == 0 ? buffer_.size()
                                         : offset_ + info->NextEntryOffset;
    const unsigned char* after =
        reinterpret_cast<const unsigned char*>(info) + sizeof *info;
    ULONG ea_size = 0;
    const wchar_t* name = nullptr;
    switch (kind_) {
      case DirectoryClass::kIdBoth:
        ea_size = *reinterpret_cast<const ULONG*>(after);
        name = reinterpret_cast<const wchar_t*>(after + kIdBothNameOffset);
        break;
      case DirectoryClass::kFull:
        ea_size = *reinterpret_cast<const ULONG*>(after);
        name = reinterpret_cast<const wchar_t*>(after + sizeof(ULONG));
        break;
      case DirectoryClass::kPlain:
        name = reinterpret_cast<const wchar_t*>(after);
        break;
    }
    ListedEntry listed;
    listed.name.assign(name, info->FileNameLength / sizeof(wchar_t));
    listed.attributes = info->FileAttributes;
    // For a reparse point, the listing gives its tag in place of the size
    // of its extended attributes.
    listed.reparse_tag =
        (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ea_size : 0;
    entry->name = Narrow(listed.name);
    entry->attributes = info->FileAttributes;
    entry->last_write = LocalFileTime(info->LastWriteTime);
    entry->size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
    owner_->Classify(listed, entry);
    return true;
  }

  std::string Failure() const override { return failure_; }

 private:
  // From the end of the common part to the name, in FILE_ID_BOTH_DIR_INFO:
  // EaSize, ShortNameLength and its padding, ShortName, padding, FileId.
  static constexpr size_t kIdBothNameOffset = 40;

  // Whether an entry is ready at |offset_|, reading the next batch when the
  // last one is used up.
  bool Fill() {
    if (ended_) return false;
    if (read_ && offset_ < buffer_.size()) return true;
    for (;;) {
      NTSTATUS status = Calls().query_directory(
          folder_, buffer_.data(), static_cast<ULONG>(buffer_.size()), kind_,
          !read_);
      if (NT_SUCCESS(status)) break;
      if (!read_ && ClassRefused(status) && kind_ != DirectoryClass::kPlain) {
        kind_ = kind_ == DirectoryClass::kIdBoth ? DirectoryClass::kFull
                                                 : DirectoryClass::kPlain;
        continue;
      }
      ended_ = true;
      if (status != kNoMoreFiles && status != kNoSuchFile) {
        failure_ = ErrorText(RtlNtStatusToDosError(status));
      }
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
  DirectoryClass kind_ = DirectoryClass::kIdBoth;
  size_t offset_ = 0;
  bool read_ = false;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace

std::unique_ptr<Listing> Win32Folder::List() {
  return std::make_unique<Win32Listing>(handle_.get(), this);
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
  HeldFileWait wait(units_.batch->held_spent());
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
    if (update_ && IsLink(tag) &&
        !MayOpenThrough(entry.get(), tag, CheckedUpdate(), final_)) {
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
  if (!LiesInUpdate(entry.get(), CheckedUpdate())) {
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

bool Win32Folder::CopyFileFrom(Folder* source_folder, const std::string& name) {
  Entered();
  bool source_held = false;
  if (CopyInto(source_folder, name, &source_held)) return true;
  const DWORD error = GetLastError();
  // Who holds the file, once the wait for it is spent.
  std::wstring wide;
  HANDLE held_in = source_held
                       ? static_cast<Win32Folder*>(source_folder)->handle_.get()
                       : handle_.get();
  if (Wide(name, &wide)) {
    const std::wstring line = HeldLine(error, held_in, wide);
    if (!line.empty()) units_.batch->AddLogLine(line);
  }
  SetLastError(error);
  return false;
}

bool Win32Folder::CopyInto(Folder* source_folder, const std::string& name,
                           bool* source_held) {
  auto* from = static_cast<Win32Folder*>(source_folder);
  units_.batch->set_lacked_room(false);
  std::wstring target;
  if (!Wide(name, &target) || !IsEntryName(target)) return false;
  // Attributes the namesake may lose, asked for by SetAttributes.
  DWORD clear = 0;
  if (auto asked = clear_on_replace_.find(name);
      asked != clear_on_replace_.end()) {
    clear = asked->second;
    clear_on_replace_.erase(asked);
  }
  HeldFileWait wait(units_.batch->held_spent());
  SourceFile source;
  while (!from->OpenSource(target, &source)) {
    if (!wait.Again(GetLastError())) {
      *source_held = true;
      return false;
    }
  }
  const CopyTarget to = {handle_.get(), [this] { return SharedHandle(); },
                         target, clear};
  const bool copied = CopyOver(to, source, &wait, units_.batch, units_.asides);
  if (copied && source.entry) {
    from->copied_.insert_or_assign(name, *source.entry);
  }
  return copied;
}

bool Win32Folder::MadeByThisRun(const std::string& name) {
  return units_.hold->MadeByThisRun(handle_.get(), name);
}

}  // namespace korvane::internal
