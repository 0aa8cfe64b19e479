// Handles of the system's objects, and the identity of the file or folder
// that a handle has open. Every unit of the Windows side reaches the
// system's declarations through this header, which also keeps the
// system's macros off the interface's own CopyFile, DeleteFile and
// ReplaceFile.

#ifndef KORVANE_PLATFORM_WIN32_HANDLES_H_
#define KORVANE_PLATFORM_WIN32_HANDLES_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#undef CopyFile
#undef DeleteFile
#undef ReplaceFile

#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

namespace korvane::internal {

// Owns a file handle.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE)
      : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.handle_);
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  /// False when CloseHandle reports an error.
  bool Close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// Identity of a file or folder on disk: the volume's serial number and the
// file's 128-bit id (FileIdInfo, Windows 8 and later), or its 64-bit index
// where the system has no 128-bit id (ReFS keeps only the 128-bit ids
// unique). Volumes compare by the 32 bits both forms give.
struct FileId {
  uint64_t volume = 0;
  uint64_t high = 0;
  uint64_t low = 0;

  FileId() = default;
  explicit FileId(const BY_HANDLE_FILE_INFORMATION& info)
      : volume(info.dwVolumeSerialNumber),
        low(uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) {}
  explicit FileId(const FILE_ID_INFO& info) : volume(info.VolumeSerialNumber) {
    static_assert(sizeof info.FileId.Identifier == 16, "a 128-bit id");
    memcpy(&low, info.FileId.Identifier, 8);
    memcpy(&high, info.FileId.Identifier + 8, 8);
  }
  bool operator==(const FileId& o) const {
    return static_cast<uint32_t>(volume) == static_cast<uint32_t>(o.volume) &&
           high == o.high && low == o.low;
  }
  bool operator!=(const FileId& o) const { return !(*this == o); }
  bool operator<(const FileId& o) const {
    return std::make_tuple(static_cast<uint32_t>(volume), high, low) <
           std::make_tuple(static_cast<uint32_t>(o.volume), o.high, o.low);
  }
};

inline std::optional<FileId> IdOf(HANDLE handle) {
  FILE_ID_INFO wide;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &wide, sizeof wide)) {
    return FileId(wide);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId(info);
}

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_HANDLES_H_
