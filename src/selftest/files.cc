// Files and folders reached by exact names beneath held folders: a name is
// one entry of its folder, whatever its dots, blanks or device-like
// spelling, and no path length limits how deep the trees go.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "selftest/selftest.h"

// Opens, writes, lists, compares and removes entries by names relative to an open folder handle,
// mostly through native calls. OpenAt splits a name at its backslashes and opens one folder after
// another, so each call passes a single component; the reading, writing, attribute and removal
// functions go through it. ListFolder turns raw directory records into entries, over which
// SnapInto and RemoveTree recurse. Two results of Snap, taken before and after some action, are
// what Differences compares.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(
    HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
    PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
    FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
    PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace korvane::selftest {
namespace {

constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kOptions =
    FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr FILE_INFORMATION_CLASS kFullDirectoryInformation =
    static_cast<FILE_INFORMATION_CLASS>(2);

// FileFullDirectoryInformation; EaSize holds the tag of a reparse point.
struct FullDirectoryEntry {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  // In bytes, not characters; the name carries no terminating null.
  ULONG FileNameLength;
  ULONG EaSize;
  WCHAR FileName[1];
};

// The name goes to the system relative to |folder|, without the Win32 path rules that would strip
// trailing dots and blanks. |out| changes on success only.
NTSTATUS OpenOne(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                 ULONG share, ULONG disposition, ULONG options, Handle* out,
                 ULONG attributes) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(name.c_str());
  // Counted in bytes, without the terminating null.
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE,
                             folder, nullptr);
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  // SYNCHRONIZE is added for all callers, because the synchronous open option requires it.
  const NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE, &object,
                                       &status_block, nullptr, attributes,
                                       share, disposition, options, nullptr, 0);
  if (NT_SUCCESS(status)) out->Reset(handle);
  return status;
}

// There is at least one part in the result, so OpenAt can call back() unchecked. For "a\b" the
// first cut is at 1, the next start is 2 and the rest is "b". An empty path gives one empty part,
// and a trailing backslash gives an empty last part.
std::vector<std::wstring> Split(const std::wstring& path) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(L'\\', start);
    // For the last part |end| is npos, and npos - start is still large enough for substr to take
    // everything that remains.
    parts.push_back(path.substr(start, end - start));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

int64_t Int64(const LARGE_INTEGER& value) { return value.QuadPart; }

// The target a reparse point names, as its data spells it.
std::string ReparseTarget(HANDLE handle) {
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0,
                       buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                       nullptr)) {
    return "(unreadable: " + ErrorText(GetLastError()) + ")";
  }
  // The bytes are kept undecoded, since a snapshot only needs to tell whether they are equal.
  return std::string(reinterpret_cast<const char*>(buffer.data()), got);
}

// Walks depth first and adds a node for each entry, keyed by its path from the starting folder,
// such as "a\b.txt": |prefix| is empty at the top and names the folders passed further down.
// Trouble is recorded as text in a node and does not stop the walk, so it shows up in a
// comparison.
void SnapInto(HANDLE folder, const std::wstring& prefix, Snapshot* snapshot) {
  std::vector<Listed> entries;
  if (!ListFolder(folder, &entries)) {
    (*snapshot)[prefix + L"?"].contents = "(folder could not be listed)";
    return;
  }
  for (const Listed& entry : entries) {
    const std::wstring path = prefix + entry.name;
    Node& node = (*snapshot)[path];
    node.attributes = entry.attributes;
    node.reparse_tag = entry.reparse_tag;
    Handle handle;
    const bool reparse = entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool folder_entry = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
    const ACCESS_MASK access = folder_entry
                                   ? FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES
                                   : GENERIC_READ;
    if (!NT_SUCCESS(OpenAt(folder, entry.name, access, kShareAll, FILE_OPEN,
                           kOptions, &handle))) {
      node.contents = "(could not be opened)";
      continue;
    }
    FILE_BASIC_INFO basic = {};
    if (GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic,
                                     sizeof basic)) {
      node.write_time = Int64(basic.LastWriteTime);
    }
    // Tested before the folder case because a junction carries both attributes. Descending into
    // one could leave the tree or run in circles.
    if (reparse) {
      node.contents = ReparseTarget(handle.get());
    } else if (folder_entry) {
      // A folder's time changes with what it holds, which is compared below.
      node.write_time = 0;
      SnapInto(handle.get(), path + L"\\", snapshot);
    } else {
      ReadFileAt(folder, entry.name, &node.contents);
    }
  }
}

// The names from |folder| down to its deepest folder, in |deepest| where
// that is deeper than what it holds; |path| is the way to |folder|.
void FindDeepest(HANDLE folder, std::vector<std::wstring>* path,
                 std::vector<std::wstring>* deepest) {
  if (path->size() > deepest->size()) *deepest = *path;
  std::vector<Listed> entries;
  if (!ListFolder(folder, &entries)) return;
  for (const Listed& entry : entries) {
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    Handle sub;
    if (!NT_SUCCESS(OpenOne(
            folder, entry.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll,
            FILE_OPEN, kOptions | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
            &sub, FILE_ATTRIBUTE_NORMAL))) {
      continue;
    }
    path->push_back(entry.name);
    FindDeepest(sub.get(), path, deepest);
    path->pop_back();
  }
}

// FILE_RENAME_INFORMATION with room for a name.
struct RenameBuffer {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;
  wchar_t file_name[64];
};
constexpr FILE_INFORMATION_CLASS kFileRenameInformation =
    static_cast<FILE_INFORMATION_CLASS>(10);

// Moves the deepest folder below |name| that can still be moved to |piece|
// beside it, in |folder|; false where none can.
bool MoveDeepestUp(HANDLE folder, const std::wstring& name,
                   const std::wstring& piece) {
  Handle top;
  if (!NT_SUCCESS(OpenOne(
          folder, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll,
          FILE_OPEN, kOptions | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
          &top, FILE_ATTRIBUTE_NORMAL))) {
    return false;
  }
  std::vector<std::wstring> path;
  std::vector<std::wstring> deepest;
  FindDeepest(top.get(), &path, &deepest);
  // Each folder on the way, held; the last ones may be beyond what a rename
  // reaches, the first ones gain nothing by the move.
  std::vector<Handle> chain;
  chain.push_back(std::move(top));
  for (const std::wstring& part : deepest) {
    Handle next;
    if (!NT_SUCCESS(OpenOne(
            chain.back().get(), part,
            DELETE | FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll, FILE_OPEN,
            kOptions | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &next,
            FILE_ATTRIBUTE_NORMAL))) {
      break;
    }
    chain.push_back(std::move(next));
  }
  if (piece.size() > 64) return false;
  RenameBuffer rename = {};
  rename.replace_if_exists = FALSE;
  rename.root_directory = folder;
  rename.file_name_length = static_cast<ULONG>(piece.size() * sizeof(wchar_t));
  piece.copy(rename.file_name, piece.size());
  for (size_t level = chain.size() - 1; level >= 2; --level) {
    IO_STATUS_BLOCK status_block = {};
    if (NT_SUCCESS(NtSetInformationFile(chain[level].get(), &status_block,
                                        &rename, sizeof rename,
                                        kFileRenameInformation))) {
      return true;
    }
  }
  return false;
}

// Removes a tree that RemoveTree leaves, in pieces: Wine removes and
// renames an entry by its host path, which stops at 4,096 bytes, so the
// deepest folder that can still be moved goes up beside the tree, again
// and again, until every piece is shallow enough to be removed.
bool RemoveTooDeep(HANDLE folder, const std::wstring& name) {
  std::vector<std::wstring> pieces = {name};
  for (int moves = 0; moves < 1000; ++moves) {
    std::vector<std::wstring> left;
    for (const std::wstring& piece : pieces) {
      if (!RemoveTree(folder, piece)) left.push_back(piece);
    }
    pieces = left;
    if (pieces.empty()) return true;
    const std::wstring piece = name.substr(0, 40) + L"-deep-" +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(moves);
    if (!MoveDeepestUp(folder, pieces.front(), piece)) return false;
    pieces.push_back(piece);
  }
  return false;
}

}  // namespace

// Opens all parts but the last as existing folders, then applies the caller's access, disposition
// and options to the last. For "a\b\c" it opens a, then b beneath a, then c beneath b. Without
// |follow| each step opens a link itself and not its target.
NTSTATUS OpenAt(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                ULONG share, ULONG disposition, ULONG options, Handle* out,
                bool follow, ULONG attributes) {
  const std::vector<std::wstring> parts = Split(name);
  Handle parent;
  HANDLE at = folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Handle next;
    const NTSTATUS status = OpenOne(
        at, parts[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll, FILE_OPEN,
        kOptions | FILE_DIRECTORY_FILE | (follow ? 0 : FILE_OPEN_REPARSE_POINT),
        &next, FILE_ATTRIBUTE_NORMAL);
    if (!NT_SUCCESS(status)) return status;
    // |parent| keeps the newest folder open once |next| goes out of scope; |at| only borrows its
    // handle.
    parent = std::move(next);
    at = parent.get();
  }
  return OpenOne(at, parts.back(), access, share, disposition,
                 options | (follow ? 0 : FILE_OPEN_REPARSE_POINT), out,
                 attributes);
}

// Leads from an ordinary path to the folder handle that the other functions start from. A link at
// |path| is followed, and |error| may be null. CreateFileW opens a folder only with the backup
// flag.
bool OpenFolderPath(const std::wstring& path, Handle* out, DWORD* error) {
  out->Reset(CreateFileW(
      path.c_str(),
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
          FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | SYNCHRONIZE,
      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!out->valid() && error) *error = GetLastError();
  return out->valid();
}

// FILE_CREATE makes an existing entry an error, so success means that the folder is new. |out| may
// be null when no handle is wanted.
NTSTATUS MakeFolder(HANDLE folder, const std::wstring& name, Handle* out) {
  Handle made;
  const NTSTATUS status =
      OpenAt(folder, name,
             FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                 FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_ATTRIBUTES,
             kShareAll, FILE_CREATE, kOptions | FILE_DIRECTORY_FILE, &made);
  if (out) *out = std::move(made);
  return status;
}

// Creates the file or replaces its contents. |attributes| of zero skips the attribute step. Errors
// after the open come back as fixed statuses, not as the system's own.
NTSTATUS WriteFileAt(HANDLE folder, const std::wstring& name,
                     const std::string& contents, DWORD attributes) {
  Handle file;
  NTSTATUS status =
      OpenAt(folder, name, GENERIC_WRITE, FILE_SHARE_READ, FILE_OVERWRITE_IF,
             kOptions | FILE_NON_DIRECTORY_FILE, &file);
  if (!NT_SUCCESS(status)) return status;
  DWORD written = 0;
  // A write cut short counts as a failure; empty contents need no call.
  if (!contents.empty() &&
      (!WriteFile(file.get(), contents.data(),
                  static_cast<DWORD>(contents.size()), &written, nullptr) ||
       written != contents.size())) {
    return static_cast<NTSTATUS>(0xC0000185L);  // STATUS_IO_DEVICE_ERROR
  }
  // Done last and through the same handle: once a file is read-only it cannot be opened for
  // writing, while a handle already open keeps its access.
  if (attributes != 0) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes;
    if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic,
                                    sizeof basic)) {
      return static_cast<NTSTATUS>(0xC0000022L);  // STATUS_ACCESS_DENIED
    }
  }
  return 0;
}

// When the open fails |contents| is untouched; when a later read fails it holds what came before
// the error.
bool ReadFileAt(HANDLE folder, const std::wstring& name,
                std::string* contents) {
  Handle file;
  if (!NT_SUCCESS(OpenAt(folder, name, GENERIC_READ, kShareAll, FILE_OPEN,
                         kOptions | FILE_NON_DIRECTORY_FILE, &file))) {
    return false;
  }
  contents->clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return false;
    }
    // ReadFile reports the end of a file as success with zero bytes.
    if (got == 0) return true;
    contents->append(buffer, got);
  }
}

bool Exists(HANDLE folder, const std::wstring& name) {
  DWORD attributes = 0;
  return AttributesAt(folder, name, &attributes);
}

bool AttributesAt(HANDLE folder, const std::wstring& name, DWORD* attributes,
                  DWORD* tag) {
  Handle entry;
  FILE_ATTRIBUTE_TAG_INFO info = {};
  if (!NT_SUCCESS(OpenAt(folder, name, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN, kOptions, &entry)) ||
      !GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &info,
                                    sizeof info)) {
    return false;
  }
  *attributes = info.FileAttributes;
  if (tag) *tag = info.ReparseTag;
  return true;
}

NTSTATUS SetAttributesAt(HANDLE folder, const std::wstring& name,
                         DWORD attributes) {
  Handle entry;
  NTSTATUS status =
      OpenAt(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
             kShareAll, FILE_OPEN, kOptions, &entry);
  if (!NT_SUCCESS(status)) return status;
  FILE_BASIC_INFO basic = {};
  // A zero here would mean "leave unchanged", so a request for no attributes is sent as
  // FILE_ATTRIBUTE_NORMAL.
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic,
                                    sizeof basic)
             ? 0
             : static_cast<NTSTATUS>(0xC0000022L);
}

bool ListFolder(HANDLE held, std::vector<Listed>* entries) {
  entries->clear();
  // Listed through a handle of its own: Wine lists a handle's folder as it
  // was at that handle's first listing, whatever came or went since, so a
  // folder that cannot be opened afresh is not listed at all.
  Handle fresh;
  if (!NT_SUCCESS(
          OpenOne(held, L"", FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN,
                  kOptions | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                  &fresh, FILE_ATTRIBUTE_NORMAL))) {
    return false;
  }
  const HANDLE folder = fresh.get();
  std::vector<unsigned char> buffer(64 * 1024);
  bool restart = true;
  for (;;) {
    IO_STATUS_BLOCK status_block = {};
    const NTSTATUS status = NtQueryDirectoryFile(
        folder, nullptr, nullptr, nullptr, &status_block, buffer.data(),
        static_cast<ULONG>(buffer.size()), kFullDirectoryInformation, FALSE,
        nullptr, restart ? TRUE : FALSE);
    restart = false;
    if (status == kNoMoreFiles) return true;
    if (!NT_SUCCESS(status)) return false;
    for (size_t at = 0;;) {
      const auto* entry =
          reinterpret_cast<const FullDirectoryEntry*>(buffer.data() + at);
      std::wstring name(entry->FileName,
                        entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Listed listed;
        listed.name = name;
        listed.attributes = entry->FileAttributes;
        if (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          listed.reparse_tag = entry->EaSize;
        }
        entries->push_back(listed);
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

Snapshot Snap(HANDLE folder) {
  Snapshot snapshot;
  SnapInto(folder, L"", &snapshot);
  return snapshot;
}

// Returns an empty string when the snapshots are equal. Since entries are matched by path, a
// renamed file shows as one gone and one appeared.
std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      text += " gone: " + Utf8(path) + ";";
    } else if (it->second != node) {
      text += " changed: " + Utf8(path) + ";";
    }
  }
  for (const auto& [path, node] : after) {
    if (!before.count(path)) text += " appeared: " + Utf8(path) + ";";
  }
  return text;
}

// Removes a folder's children before the folder, because one that is not empty cannot be deleted.
// It goes on after a failure to remove as much as it can, and returns true only if no step failed.
// A name that is not there counts as removed.
bool RemoveTree(HANDLE folder, const std::wstring& name) {
  Handle entry;
  // The first open also asks for listing rights. Where that is refused the second does without
  // them, which is enough for a file or an empty folder.
  if (!NT_SUCCESS(OpenAt(folder, name,
                         DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                             FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                         kShareAll, FILE_OPEN, kOptions, &entry)) &&
      !NT_SUCCESS(OpenAt(folder, name,
                         DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         kShareAll, FILE_OPEN, kOptions, &entry))) {
    return !Exists(folder, name);
  }
  FILE_ATTRIBUTE_TAG_INFO info = {};
  GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &info,
                               sizeof info);
  bool whole = true;
  // A junction or folder link is not descended into, so what it points to stays.
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<Listed> children;
    if (ListFolder(entry.get(), &children)) {
      for (const Listed& child : children) {
        // The call stands before |whole| so that an earlier failure does not skip the remaining
        // children.
        whole = RemoveTree(entry.get(), child.name) && whole;
      }
    }
  }
  // A read-only entry refuses the delete mark, so the attribute is taken off first. If it was the
  // only one the remainder is zero, which would change nothing, hence FILE_ATTRIBUTE_NORMAL.
  if (info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = info.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic,
                               sizeof basic);
  }
  // This only marks the entry, which goes when its last handle closes. A child's handle closes as
  // its own call returns, before the parent is marked here.
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool marked =
      SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                 sizeof disposition) != 0;
  return marked && whole;
}

bool RemoveTreePatiently(HANDLE folder, const std::wstring& name) {
  for (int tries = 0; tries < 20; ++tries) {
    if (RemoveTree(folder, name)) return true;
    if (tries == 0 && RemoveTooDeep(folder, name)) return true;
    Sleep(250);
  }
  return false;
}

bool FinalPath(HANDLE handle, std::wstring* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    // On success the length leaves out the null; when the buffer is too small it is the size
    // needed. A value below the buffer size therefore means a complete path, and otherwise the
    // buffer grows for another try.
    if (length < buffer.size()) {
      path->assign(buffer.data(), length);
      // "\\?\C:\x" has its colon at index 5 and becomes "C:\x". A network path has the letters UNC
      // after the prefix and keeps it.
      if (path->compare(0, 4, L"\\\\?\\") == 0 && path->size() > 6 &&
          (*path)[5] == L':') {
        path->erase(0, 4);
      }
      return true;
    }
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  return false;
}

}  // namespace korvane::selftest
