// The hold of one run on the update folder: korvane's own file in it,
// opened without sharing and deleted when closed. The system closes it when
// the process ends, a killed one too.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "texts.h"
#include "win32/internal.h"

namespace korvane::internal {
namespace {

class FileHold : public UpdateHold {
 public:
  explicit FileHold(UniqueHandle file) : file_(std::move(file)) {}

 private:
  UniqueHandle file_;
};

}  // namespace

std::unique_ptr<UpdateHold> Win32Platform::HoldUpdate(const std::string& path,
                                                      int64_t wait_ms,
                                                      bool* held_elsewhere) {
  *held_elsewhere = false;
  // The file is made below the folder's handle, not by a path: it lies in
  // this folder whatever its path has become.
  UniqueHandle folder = OpenPath(path, kFolderAccess, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS);
  if (!folder.valid()) return nullptr;
  std::wstring name;
  if (!Wide(kHoldFileName, &name)) return nullptr;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  for (;;) {
    UniqueHandle file;
    if (OpenEntry(folder.get(), name, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                  FILE_OPEN_IF,
                  FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | kNoFollow,
                  &file, nullptr,
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) {
      return std::make_unique<FileHold>(std::move(file));
    }
    // Held: open elsewhere, or let go and not yet deleted.
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
      return nullptr;
    }
    if (error == ERROR_ACCESS_DENIED) {
      // A folder korvane may not write in holds no file of another run.
      UniqueHandle there;
      if (!OpenEntry(folder.get(), name, FILE_READ_ATTRIBUTES, kShareAll,
                     FILE_OPEN, kNoFollow, &there) &&
          GetLastError() == ERROR_FILE_NOT_FOUND) {
        return nullptr;
      }
    }
    if (GetTickCount64() >= deadline) {
      *held_elsewhere = true;
      return nullptr;
    }
    Sleep(100);
  }
}

}  // namespace korvane::internal
