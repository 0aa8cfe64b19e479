// The hold of one run on the update folder: korvane's own file in it,
// created new, opened without sharing and deleted when closed. The system
// closes it when the process ends, a killed one too. An entry of that name
// that was there already is never opened for anything but a look.

#include "win32/hold.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "texts.h"
#include "win32/entries.h"
#include "win32/spelling.h"

namespace korvane::internal {
namespace {

class FileHold : public UpdateHold {
 public:
  FileHold(UniqueHandle file, std::optional<FileId>* held)
      : file_(std::move(file)), held_(held) {}
  ~FileHold() override {
    file_.Close();
    held_->reset();
  }

 private:
  UniqueHandle file_;
  std::optional<FileId>* held_;
};

constexpr int kVanishedLimit = 5;

// What an entry of the hold's name that korvane could not create is.
enum class Found {
  kHeld,     ///< another run's hold, live or being let go
  kGone,     ///< nothing is there now
  kNotHold,  ///< something that no run holds
};

// Looks at the entry |name| itself, never through a link: a run's hold
// shares nothing, so an open that reads it is refused; a hold let go whose
// deletion is pending refuses any open.
Found Look(HANDLE folder, const std::wstring& name) {
  UniqueHandle entry;
  if (OpenEntry(folder, name, FILE_READ_DATA | SYNCHRONIZE, kShareAll,
                FILE_OPEN, kAnyKind | kNoFollow, &entry)) {
    return Found::kNotHold;
  }
  DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION) return Found::kHeld;
  if (error == ERROR_ACCESS_DENIED &&
      OpenEntry(folder, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                FILE_OPEN, kAnyKind | kNoFollow, &entry)) {
    // There, and korvane may not read it: no run made it so.
    return Found::kNotHold;
  }
  error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return Found::kGone;
  }
  return Found::kHeld;
}

}  // namespace

std::unique_ptr<UpdateHold> Hold::Take(const std::string& path, int64_t wait_ms,
                                       bool* held_elsewhere,
                                       std::string* reason) {
  *held_elsewhere = false;
  reason->clear();
  // The file is made below the folder's handle, not by a path: it lies in
  // this folder whatever its path has become.
  UniqueHandle folder = OpenPath(path, kFolderAccess, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS);
  if (!folder.valid()) {
    *reason = ErrorText(GetLastError());
    return nullptr;
  }
  std::wstring name;
  if (!Wide(kHoldFileName, &name)) return nullptr;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  // Times in a row the name was taken for the create and gone for the look.
  int vanished = 0;
  // Times in a row the create was refused and the look found nothing.
  int refused = 0;
  for (;;) {
    UniqueHandle file;
    if (OpenEntry(folder.get(), name, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                  FILE_CREATE,
                  FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | kNoFollow,
                  &file, nullptr,
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) {
      folder_ = IdOf(folder.get());
      return std::make_unique<FileHold>(std::move(file), &folder_);
    }
    const DWORD error = GetLastError();
    const Found found = Look(folder.get(), name);
    const bool taken =
        error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    vanished = found == Found::kGone && taken ? vanished + 1 : 0;
    // A hold let go between the two is gone by the next create; an entry
    // that is there only for a create (a host link to nothing) is no hold.
    if (found == Found::kNotHold || vanished >= kVanishedLimit) {
      *reason = path + "\\" + kHoldFileName + kHoldNameTakenReason;
      return nullptr;
    }
    // Refused, and nothing there: a hold let go whose deletion was still
    // pending at the create is gone by the next one; refused twice, a
    // folder korvane may not write in.
    refused = found == Found::kGone && !taken ? refused + 1 : 0;
    if (refused >= 2) {
      *reason = ErrorText(error);
      return nullptr;
    }
    if (GetTickCount64() >= deadline) {
      *held_elsewhere = true;
      return nullptr;
    }
    if (found == Found::kHeld) Sleep(100);
  }
}

bool Hold::MadeByThisRun(HANDLE folder, const std::string& name) const {
  // While the hold is held, nothing else in its folder has its exact name:
  // it was made new and may be neither renamed nor deleted.
  if (!folder_ || name != kHoldFileName) return false;
  const std::optional<FileId> id = IdOf(folder);
  return id && *id == *folder_;
}

}  // namespace korvane::internal
