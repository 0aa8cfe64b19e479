// korvane's own files, judged through their own handles.

#include "win32/own_files.h"

#include <string>

#include "win32/entries.h"

namespace korvane::internal {
namespace {

constexpr ULONG kFileOptions =
    kSynchronous | kNoFollow | FILE_NON_DIRECTORY_FILE;

}  // namespace

Opened OpenOwn(HANDLE folder, const std::wstring& folder_final,
               const std::wstring& name, ACCESS_MASK access, ULONG share,
               ULONG disposition, UniqueHandle* file) {
  const ACCESS_MASK asked = access | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (!(disposition == FILE_OPEN_IF
            ? OpenOrCreateEntry(folder, name, asked, share, kFileOptions, file)
            : OpenEntry(folder, name, asked, share, disposition, kFileOptions,
                        file))) {
    const DWORD error = GetLastError();
    if (error == ERROR_CANT_RESOLVE_FILENAME) return Opened::kNotOwn;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? Opened::kMissing
               : Opened::kRefused;
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring path;
  if (!TagInfoOf(file->get(), &tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !GetFileInformationByHandle(file->get(), &info) ||
      info.nNumberOfLinks != 1 || !FinalPathOf(file->get(), &path) ||
      !IsPathOfEntry(path, folder_final, name)) {
    file->Close();
    return Opened::kNotOwn;
  }
  return Opened::kOpened;
}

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
         IsPathOfEntry(entry_path, folder_path, name);
}

}  // namespace korvane::internal
