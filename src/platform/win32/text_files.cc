// Whole text files beside the program: korvane.log and softname.ini.

#include "win32/text_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/copies.h"
#include "win32/entries.h"
#include "win32/own_files.h"
#include "win32/spelling.h"

namespace korvane::internal {
namespace {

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
    folder.Reset(CreateFileW(
        folder_path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | kIdentificationFlags, nullptr));
    return folder.valid();
  }
};

// Opens the text file |place| for writing where it is, or creates it, never
// through a link or a second name: what is written lands in that one file.
bool OpenInPlace(const TextFilePlace& place, ACCESS_MASK access, ULONG share,
                 UniqueHandle* file) {
  if (!OpenOrCreateEntry(place.folder.get(), place.name,
                         access | FILE_READ_ATTRIBUTES, share,
                         FILE_NON_DIRECTORY_FILE | kNoFollow, file)) {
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

bool ReadTextFile(const std::string& path, std::string* contents,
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
bool ReadOwnTextFile(const std::string& path, std::string* contents, bool* own,
                     std::string* err) {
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
bool ReplaceTextFile(const std::string& path,
                     const std::vector<std::string>& text, std::string* err) {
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
  if (!temp.Create(place.folder.get(), false)) {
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
  // The plain rename: a read-only log was refused above.
  bool posix = false;
  if (!temp.TakeName(place.folder.get(), place.name, 0, &posix)) {
    temp.Remove();
    return OverwriteInPlace(place, TextOf(path), text, err);
  }
  // The rename reaches the disk with the file's flush.
  FlushFileBuffers(temp.handle());
  temp.Close();
  return true;
}

// Never through a link or a second name of the log.
bool AppendTextFile(const std::string& path, const std::string& contents,
                    std::string* err) {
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

}  // namespace korvane::internal
