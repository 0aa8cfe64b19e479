// The program's system calls on Windows, through the explicit ANSI (*A)
// functions of the Win32 API. Paths and texts are the system's ANSI code
// page bytes throughout.
//
// Folders of a move are held open by handle while the walk is inside them,
// without delete sharing, so that none of them can be renamed, removed or
// replaced by a link meanwhile; a path is built only by joining a name to a
// held folder's path. Entries are checked through their own handles.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The interface names its own methods CopyFile, DeleteFile and ReplaceFile.
#undef CopyFile
#undef DeleteFile
#undef ReplaceFile

#include <stdio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "timestamp.h"

namespace korvane {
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

// GetModuleFileNameA's buffer: MAX_PATH characters and one more.
constexpr DWORD kModuleNameBuffer = MAX_PATH + 1;
constexpr DWORD kReadChunk = 1 << 20;
constexpr DWORD kWriteChunk = 1 << 20;
constexpr DWORD kCopyChunk = 1 << 20;
// Masks tried in turn when a key is opened, the widest first.
constexpr REGSAM kKeyMasks[] = {
    KEY_READ,
    READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
    KEY_QUERY_VALUE,
};
constexpr int kRegistryReadTries = 4;
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A held folder may be read and written in, never renamed or removed.
constexpr DWORD kShareHeldFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A source is read as a plain copy reads it: nobody may write it meanwhile.
constexpr DWORD kShareSource = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Attributes of an old korvane.log that its replacement keeps.
constexpr DWORD kKeptLogAttributes = FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Attributes a copy carries over from its source.
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Attributes that can be written.
constexpr DWORD kSettableAttributes =
    kCopiedAttributes | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// Owns a handle from CreateFileA.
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

DateTime FromSystemTime(const SYSTEMTIME& st) {
  DateTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

// A file time in local time, by the time-zone rules of its own date. A
// time beyond the calendar gets a year that no stamp holds.
DateTime LocalFileTime(const FILETIME& file_time) {
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&file_time, &utc)) {
    DateTime beyond;
    beyond.year = INT_MAX;
    return beyond;
  }
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return FromSystemTime(local);
}

void FillFindData(const WIN32_FIND_DATAA& found, FindData* data) {
  data->name = found.cFileName;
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

// The folder that holds |path|, as a folder that can be joined with a name:
// "C:\" rather than "C:" for a file in a drive's root.
std::string FolderOf(const std::string& path) {
  size_t pos = path.find_last_of("\\/:");
  if (pos == std::string::npos) return ".";
  if (path[pos] == ':' || pos == 0 || path[pos - 1] == ':') {
    return path.substr(0, pos + 1);
  }
  return path.substr(0, pos);
}

// A failure that another process causes by holding the file open, locking a
// part of it or mapping it; it may pass. A read-only file or a refused
// right does not.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

// A file cannot be made where a plain write of the target might still be
// allowed: no right to create in the folder, or a temporary name that makes
// the path too long.
bool IsRefusedCreate(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_FILENAME_EXCED_RANGE ||
         error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

// Junctions and symbolic links. Wine shows a folder that is a symbolic link
// of the host system with the reparse attribute and no tag.
bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_MOUNT_POINT || tag == IO_REPARSE_TAG_SYMLINK ||
         tag == 0;
}

// The waits of one copy or delete for a file that another process holds,
// within the file's and the run's bounds.
class HeldFileWait {
 public:
  /// |run_spent| counts the waits of the whole run.
  explicit HeldFileWait(ULONGLONG* run_spent) : run_spent_(run_spent) {}

  /// After a failure with |error|: true, after a pause, when the file is
  /// held and the bounds leave time to try again.
  bool Again(DWORD error) {
    if (!IsHeld(error) || spent_ >= kHeldFileBoundMs ||
        *run_spent_ >= kHeldRunBoundMs) {
      return false;
    }
    const ULONGLONG pause = std::min({next_pause_, kHeldFileBoundMs - spent_,
                                      kHeldRunBoundMs - *run_spent_});
    const ULONGLONG start = GetTickCount64();
    Sleep(static_cast<DWORD>(pause));
    const ULONGLONG slept = std::max(pause, GetTickCount64() - start);
    spent_ = std::min(kHeldFileBoundMs, spent_ + slept);
    *run_spent_ = std::min(kHeldRunBoundMs, *run_spent_ + slept);
    next_pause_ = std::min(next_pause_ * 2, kHeldLongestPauseMs);
    return true;
  }

 private:
  ULONGLONG* run_spent_;
  ULONGLONG spent_ = 0;
  ULONGLONG next_pause_ = kHeldFirstPauseMs;
};

// Identity of a file or folder on disk.
struct FileId {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;

  explicit FileId(const BY_HANDLE_FILE_INFORMATION& info)
      : volume(info.dwVolumeSerialNumber),
        index_high(info.nFileIndexHigh),
        index_low(info.nFileIndexLow) {}
  bool operator==(const FileId& o) const {
    return volume == o.volume && index_high == o.index_high &&
           index_low == o.index_low;
  }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

std::optional<FileId> IdOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId(info);
}

std::optional<FileId> IdOf(const std::string& path) {
  UniqueHandle handle(CreateFileA(path.c_str(), 0, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!handle.valid()) return std::nullopt;
  return IdOf(handle.get());
}

bool SameOnDisk(const std::string& a, const std::string& b) {
  std::optional<FileId> ia = IdOf(a);
  if (!ia) return false;
  std::optional<FileId> ib = IdOf(b);
  return ib && *ia == *ib;
}

// Attributes and reparse tag of what |handle| has open.
bool TagInfoOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* info) {
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, info,
                                      sizeof *info) != 0;
}

bool IsLink(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsLinkTag(info.ReparseTag);
}

// The full path of what |handle| has open, every link on the way resolved,
// in the form \\?\C:\... .
bool FinalPathOf(HANDLE handle, std::string* path) {
  std::vector<char> buffer(MAX_PATH + 1);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD length = GetFinalPathNameByHandleA(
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

// |folder|'s final path and |name| joined.
std::string JoinFinal(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '\\' ? folder + name
                                                  : folder + "\\" + name;
}

// Whether the final path |path| lies below the final path |folder|.
bool LiesBelow(const std::string& path, const std::string& folder) {
  const std::string prefix = JoinFinal(folder, "");
  return path.size() > prefix.size() &&
         path.compare(0, prefix.size(), prefix) == 0;
}

// Opens the folder |path| to be held; with |follow| false a link there is
// opened itself. Not a folder: an invalid handle.
UniqueHandle OpenFolderHandle(const std::string& path, bool follow,
                              FILE_ATTRIBUTE_TAG_INFO* info) {
  UniqueHandle folder(CreateFileA(
      path.c_str(), kFolderAccess, kShareHeldFolder, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr));
  if (!folder.valid() || !TagInfoOf(folder.get(), info) ||
      !(info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return UniqueHandle();
  }
  return folder;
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

std::string Hex(DWORD value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return text;
}

// A new file in a folder, under a name of the form .korvane-XXXXXX that no
// file in the folder has; put in place of a target once complete and
// deleted otherwise.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Remove(); }

  /// An empty file in |folder|, open for writing with no sharing. False
  /// with the reason in GetLastError.
  bool Create(const std::string& folder) {
    std::string prefix = folder;
    char last = prefix.empty() ? '\\' : prefix.back();
    if (last != '\\' && last != '/' && last != ':') prefix += '\\';
    const DWORD start =
        (GetCurrentProcessId() * 7919u + GetTickCount()) & 0xFFFFFF;
    for (DWORD i = 0; i <= 0xFFFF; ++i) {
      std::string name =
          prefix + kTempFilePrefix + Hex((start + i) & 0xFFFFFF, 6);
      HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        handle_.Reset(handle);
        name_ = std::move(name);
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

  const std::string& name() const { return name_; }
  HANDLE handle() const { return handle_.get(); }
  bool Close() { return handle_.Close(); }

  /// Puts the closed file in place of |target| in one step; the rename
  /// reaches the disk before this returns.
  bool MoveOver(const std::string& target) {
    if (!handle_.Close()) return false;
    if (!MoveFileExA(name_.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return false;
    }
    name_.clear();
    return true;
  }

  /// Deletes the file, unless it was put in place.
  void Remove() {
    handle_.Close();
    if (name_.empty()) return;
    // A copy of a read-only file is read-only itself.
    SetFileAttributesA(name_.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(name_.c_str());
    name_.clear();
  }

 private:
  std::string name_;
  UniqueHandle handle_;
};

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

std::optional<std::string> LocaleItem(LCID lcid, LCTYPE type) {
  int size = GetLocaleInfoA(lcid, type, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  int got = GetLocaleInfoA(lcid, type, buffer.data(), size);
  if (got <= 0) return std::nullopt;
  return std::string(buffer.data());
}

class Win32Platform;

// What a copy reads: the source file open for reading, as the entry's own
// handle showed it.
struct SourceFile {
  UniqueHandle data;
  BY_HANDLE_FILE_INFORMATION info = {};  ///< of what is read
  std::optional<FileId> entry;           ///< the entry itself, a link or not
};

// A folder held by its handle. A folder of the update knows the update
// folder's final path and its own, so that every file read in it can be
// checked to lie inside the update, and every entry removed to be the entry
// itself.
class Win32Folder : public Folder {
 public:
  Win32Folder(Win32Platform* platform, UniqueHandle handle, std::string path,
              bool update, std::shared_ptr<const std::string> update_final,
              std::string final_path)
      : platform_(platform),
        handle_(std::move(handle)),
        path_(std::move(path)),
        update_(update),
        update_final_(std::move(update_final)),
        final_(std::move(final_path)) {}

  std::unique_ptr<Listing> List() override;
  bool Find(const std::string& name, FindData* data) override;
  std::unique_ptr<Folder> Enter(const std::string& name) override;
  std::unique_ptr<Folder> CreateFolder(const std::string& name) override;
  bool SameAs(Folder* other) override;
  bool SetAttributes(const std::string& name, uint32_t attributes) override;
  bool CopyFileFrom(Folder* source, const std::string& name) override;
  bool DeleteFile(const std::string& name) override;
  bool RemoveFolder(const std::string& name) override;

  /// Fills in what a listed file of the update stands for: a link to a file
  /// inside the update is that file, any other link stays one.
  void Classify(const WIN32_FIND_DATAA& found, FindData* entry);

 private:
  std::string Join(const std::string& name) const {
    return path_ + "\\" + name;
  }
  // Whether the final paths are known, so that entries can be checked
  // against them.
  bool Checked() const { return update_ && update_final_ && !final_.empty(); }
  // Whether |handle| has a file inside the update open.
  bool InsideUpdate(HANDLE handle) const;
  // Whether |handle| has the entry |name| of this folder itself open, not
  // something that a link there leads to.
  bool IsOwnEntry(HANDLE handle, const std::string& name) const;
  bool OpenSource(const std::string& name, SourceFile* source);
  // Writes |source| over |target| in place, as a plain copy does: through
  // |opened| when that is open, else opening or creating the target.
  bool CopyInPlace(const std::string& target, SourceFile* source,
                   UniqueHandle opened, HeldFileWait* wait);

  Win32Platform* platform_;
  UniqueHandle handle_;
  std::string path_;
  bool update_;
  std::shared_ptr<const std::string> update_final_;
  std::string final_;
  // Entries copied from this folder and not yet deleted: only the file that
  // was copied may go.
  std::map<std::string, FileId> copied_;
};

class Win32Listing : public Listing {
 public:
  Win32Listing(HANDLE handle, const WIN32_FIND_DATAA& first,
               Win32Folder* folder)
      : handle_(handle), found_(first), folder_(folder) {}
  Win32Listing(const Win32Listing&) = delete;
  Win32Listing& operator=(const Win32Listing&) = delete;
  ~Win32Listing() override { FindClose(handle_); }

  bool Next(FindData* entry) override {
    if (ended_) return false;
    if (!first_pending_ && !FindNextFileA(handle_, &found_)) {
      ended_ = true;
      return false;
    }
    first_pending_ = false;
    FillFindData(found_, entry);
    folder_->Classify(found_, entry);
    return true;
  }

 private:
  HANDLE handle_;
  WIN32_FIND_DATAA found_;
  Win32Folder* folder_;
  bool first_pending_ = true;
  bool ended_ = false;
};

class Win32RegistryKey : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;
  ~Win32RegistryKey() override { RegCloseKey(key_); }

  bool QueryValueInfo(const std::string& name, uint32_t* type,
                      uint32_t* size) override {
    DWORD value_type = 0;
    DWORD value_size = 0;
    if (RegQueryValueExA(key_, name.c_str(), nullptr, &value_type, nullptr,
                         &value_size) != ERROR_SUCCESS) {
      return false;
    }
    *type = value_type;
    *size = value_size;
    return true;
  }

  // The buffer holds one zero byte more than the value, so that a string
  // stored without its terminator still ends.
  bool QueryValueData(const std::string& name, uint32_t* type,
                      std::string* data) override {
    for (int attempt = 0; attempt < kRegistryReadTries; ++attempt) {
      DWORD value_type = 0;
      DWORD size = 0;
      if (RegQueryValueExA(key_, name.c_str(), nullptr, &value_type, nullptr,
                           &size) != ERROR_SUCCESS) {
        return false;
      }
      std::vector<BYTE> buffer(static_cast<size_t>(size) + 1, 0);
      DWORD got = size;
      LONG result = RegQueryValueExA(key_, name.c_str(), nullptr, &value_type,
                                     buffer.data(), &got);
      // The value grew since its size was asked: ask again.
      if (result == ERROR_MORE_DATA) continue;
      if (result != ERROR_SUCCESS || got > size) return false;
      *type = value_type;
      data->assign(reinterpret_cast<const char*>(buffer.data()), got);
      return true;
    }
    return false;
  }

 private:
  HKEY key_;
};

// Writes |text| over the file |path| in place, then flushes it: the way
// left when no file can be made beside it. The new text is written over the
// old from the start and the rest cut off after it, so that an earlier log
// that the text begins with is never missing.
bool OverwriteInPlace(const std::string& path,
                      const std::vector<std::string>& text, std::string* err) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file.valid()) {
    *err = kCannotCreateFile + path;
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

class Win32Platform : public Platform {
 public:
  Win32Platform() {
    conventions_.separator = '\\';
    conventions_.drive_letters = true;
    conventions_.line_end = "\r\n";
    conventions_.texts = &kTextsCp1251;
    conventions_.skip_list = {"korvane.exe", "softname.ini", "korvane.log"};
  }

  const Conventions& conventions() const override { return conventions_; }

  std::string CommandLine() override {
    const char* line = GetCommandLineA();
    return line != nullptr ? std::string(line) : std::string();
  }

  std::string ModuleFileName() override {
    char buffer[kModuleNameBuffer];
    DWORD length = GetModuleFileNameA(nullptr, buffer, kModuleNameBuffer);
    if (length > kModuleNameBuffer) length = kModuleNameBuffer;
    return std::string(buffer, length);
  }

  RegionalSettings ReadRegionalSettings() override {
    const LCID lcid = GetThreadLocale();
    LocaleItems items;
    items.short_date = LocaleItem(lcid, LOCALE_SSHORTDATE);
    items.date_separator = LocaleItem(lcid, LOCALE_SDATE);
    items.time_separator = LocaleItem(lcid, LOCALE_STIME);
    items.hour_leading_zero = LocaleItem(lcid, LOCALE_ITLZERO);
    items.clock = LocaleItem(lcid, LOCALE_ITIME);
    items.am_pm_position = LocaleItem(lcid, LOCALE_ITIMEMARKPOSN);
    items.am = LocaleItem(lcid, LOCALE_S1159);
    items.pm = LocaleItem(lcid, LOCALE_S2359);
    // Windows counts the days from Monday (1) to Sunday (7).
    for (int day = 0; day < 7; ++day) {
      const int windows_day = day == 0 ? 6 : day - 1;
      items.short_day[day] = LocaleItem(
          lcid, static_cast<LCTYPE>(LOCALE_SABBREVDAYNAME1 + windows_day));
      items.long_day[day] =
          LocaleItem(lcid, static_cast<LCTYPE>(LOCALE_SDAYNAME1 + windows_day));
    }
    for (int month = 0; month < 12; ++month) {
      items.short_month[month] = LocaleItem(
          lcid, static_cast<LCTYPE>(LOCALE_SABBREVMONTHNAME1 + month));
      items.long_month[month] =
          LocaleItem(lcid, static_cast<LCTYPE>(LOCALE_SMONTHNAME1 + month));
    }
    return BuildRegionalSettings(items);
  }

  DateTime LocalTime() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return FromSystemTime(now);
  }

  // The system's own lower-casing in the ANSI code page, on a copy.
  std::string LowerCaseAfterFirst(const std::string& name) override {
    std::string lower = name;
    if (lower.empty()) return lower;
    const size_t first =
        static_cast<size_t>(CharNextA(lower.c_str()) - lower.c_str());
    if (first < lower.size()) {
      CharLowerBuffA(&lower[first], static_cast<DWORD>(lower.size() - first));
    }
    return lower;
  }

  bool FindExact(const std::string& path, FindData* data) override {
    WIN32_FIND_DATAA found;
    HANDLE handle = FindFirstFileA(path.c_str(), &found);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FindClose(handle);
    FillFindData(found, data);
    return true;
  }

  uint32_t GetAttributes(const std::string& path) override {
    return GetFileAttributesA(path.c_str());
  }

  // The folder is opened as named, a link on the way followed; what lies
  // below it is reached only through held folders.
  std::unique_ptr<Folder> OpenFolder(const std::string& path,
                                     bool update) override {
    FILE_ATTRIBUTE_TAG_INFO info;
    UniqueHandle handle = OpenFolderHandle(path, /*follow=*/true, &info);
    if (!handle.valid()) return nullptr;
    std::shared_ptr<const std::string> update_final;
    std::string final_path;
    if (update && FinalPathOf(handle.get(), &final_path)) {
      update_final = std::make_shared<const std::string>(final_path);
    }
    return std::make_unique<Win32Folder>(this, std::move(handle), path, update,
                                         std::move(update_final), final_path);
  }

  // Every copy was put in place and on disk when it was made; a folder made
  // since the last call reaches the disk with a flush of the folder that
  // holds it, where the system allows that.
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override {
    for (const std::string& folder : created_in_) {
      UniqueHandle handle(CreateFileA(folder.c_str(), GENERIC_WRITE, kShareAll,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (handle.valid()) FlushFileBuffers(handle.get());
    }
    created_in_.clear();
    *outcomes = std::move(outcomes_);
    outcomes_.clear();
  }

  // What the open folders ask of the platform.
  void AddCopy(CopyOutcome outcome) { outcomes_.push_back(outcome); }
  void FolderCreatedIn(const std::string& folder) {
    created_in_.insert(folder);
  }
  ULONGLONG* held_spent() { return &held_spent_; }
  std::vector<char>* copy_buffer() { return &copy_buffer_; }

  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(),
                          static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
  }

  bool SameFolder(const std::string& a, const std::string& b) override {
    return SameOnDisk(a, b);
  }

  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override {
    UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file.valid()) {
      *err = kCannotOpenFile + path;
      return false;
    }
    std::string text;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<uint64_t>(size.QuadPart) < (uint64_t{1} << 31)) {
      text.reserve(static_cast<size_t>(size.QuadPart));
    }
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file.get(), buffer.data(), kReadChunk, &got, nullptr)) {
        *err = kCannotOpenFile + path;
        return false;
      }
      if (got == 0) break;
      text.append(buffer.data(), got);
    }
    *contents = std::move(text);
    return true;
  }

  // Through a temporary file put in place in one step; where no file can be
  // made beside the log, or the log cannot be replaced, it is written over
  // in place.
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override {
    const std::string cannot_create = kCannotCreateFile + path;
    const DWORD old_attributes = GetFileAttributesA(path.c_str());
    if (old_attributes != INVALID_FILE_ATTRIBUTES &&
        (old_attributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
      *err = cannot_create;
      return false;
    }
    TempFile temp;
    if (!temp.Create(FolderOf(path))) {
      if (IsRefusedCreate(GetLastError())) {
        return OverwriteInPlace(path, text, err);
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
    if (!FlushFileBuffers(temp.handle()) || !temp.Close()) {
      *err = kStreamWriteError;
      return false;
    }
    if (old_attributes != INVALID_FILE_ATTRIBUTES &&
        (old_attributes & kKeptLogAttributes)) {
      SetFileAttributesA(
          temp.name().c_str(),
          (old_attributes & kKeptLogAttributes) | FILE_ATTRIBUTE_ARCHIVE);
    }
    if (!temp.MoveOver(path)) {
      temp.Remove();
      return OverwriteInPlace(path, text, err);
    }
    return true;
  }

  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override {
    UniqueHandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      *err = kCannotCreateFile + path;
      return false;
    }
    bool written = WriteAll(file.get(), contents);
    if (!file.Close() || !written) {
      *err = kStreamWriteError;
      return false;
    }
    return true;
  }

  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override {
    err->clear();
    for (REGSAM mask : kKeyMasks) {
      HKEY opened = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, mask, &opened) ==
          ERROR_SUCCESS) {
        return std::make_unique<Win32RegistryKey>(opened);
      }
    }
    return nullptr;
  }

  // Standard output is in text mode: the line's CR stays and the LF becomes
  // CR LF.
  void Echo(const std::string& line) override {
    fwrite(line.data(), 1, line.size(), stdout);
    fwrite("\r\n", 1, 2, stdout);
  }

  bool CanAnswerNotice() override { return StationVisible(); }

  void Notice(const std::string& caption, const std::string& text) override {
    fflush(stdout);
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_TASKMODAL);
  }

  void WriteError(const std::string& text) override {
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
  }

  bool CanSeeLogViewer() override { return StationVisible(); }

  // Notepad is named by its full path: a bare name would be looked for in
  // the program's own folder first, which holds the update.
  void OpenLogViewer(const std::string& log_path) override {
    char system_folder[MAX_PATH + 1];
    UINT length = GetSystemDirectoryA(system_folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return;
    std::string folder(system_folder, length);
    if (folder.back() != '\\') folder += '\\';
    const std::string command = "\"" + folder + "notepad.exe\" " + log_path;
    WinExec(command.c_str(), SW_SHOWNORMAL);
  }

 private:
  // Whether the process's window station is one that someone sees: not so
  // for the station of a service (session 0) or one made for no user, where
  // a box would never be closed. Found out once; a station whose flags
  // cannot be read counts as visible.
  bool StationVisible() {
    if (station_visible_ == 0) {
      station_visible_ = 1;
      USEROBJECTFLAGS flags = {};
      HWINSTA station = GetProcessWindowStation();
      if (station != nullptr &&
          GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags,
                                    nullptr) &&
          !(flags.dwFlags & WSF_VISIBLE)) {
        station_visible_ = -1;
      }
    }
    return station_visible_ > 0;
  }

  Conventions conventions_;
  int station_visible_ = 0;  // 0: not yet known
  std::vector<CopyOutcome> outcomes_;
  // Folders in which a folder was made since the last flush.
  std::set<std::string> created_in_;
  ULONGLONG held_spent_ = 0;
  std::vector<char> copy_buffer_;
};

bool Win32Folder::InsideUpdate(HANDLE handle) const {
  if (!Checked()) return true;
  std::string path;
  return FinalPathOf(handle, &path) && LiesBelow(path, *update_final_);
}

bool Win32Folder::IsOwnEntry(HANDLE handle, const std::string& name) const {
  if (!Checked()) return true;
  std::string path;
  return FinalPathOf(handle, &path) && path == JoinFinal(final_, name);
}

std::unique_ptr<Listing> Win32Folder::List() {
  WIN32_FIND_DATAA found;
  HANDLE handle = FindFirstFileA(Join("*.*").c_str(), &found);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32Listing>(handle, found, this);
}

void Win32Folder::Classify(const WIN32_FIND_DATAA& found, FindData* entry) {
  const bool reparse = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool link = reparse && IsLinkTag(found.dwReserved0);
  // A reparse point that is no link is the file or folder it holds.
  if (reparse && !link) entry->attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !update_) return;
  // Where final paths cannot be had, a link cannot be followed safely.
  if (link && !Checked()) return;
  // A file of the update is what its name leads to; Wine shows a link of
  // the host system as the file it names, so every file is looked at.
  UniqueHandle file(CreateFileA(Join(entry->name).c_str(), FILE_READ_ATTRIBUTES,
                                kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return;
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
  UniqueHandle entry(CreateFileA(Join(name).c_str(), FILE_READ_ATTRIBUTES,
                                 kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!entry.valid() || !GetFileInformationByHandle(entry.get(), &info)) {
    return false;
  }
  data->name = name;
  FillFindData(info, data);
  return true;
}

std::unique_ptr<Folder> Win32Folder::Enter(const std::string& name) {
  FILE_ATTRIBUTE_TAG_INFO info;
  UniqueHandle sub = OpenFolderHandle(Join(name), /*follow=*/false, &info);
  if (!sub.valid() || IsLink(info)) return nullptr;
  std::string final_path;
  if (Checked()) {
    // Wine opens a link of the host system as what it leads to; the
    // folder's final path shows it.
    if (!FinalPathOf(sub.get(), &final_path) ||
        final_path != JoinFinal(final_, name)) {
      return nullptr;
    }
  }
  return std::make_unique<Win32Folder>(platform_, std::move(sub), Join(name),
                                       update_, update_final_, final_path);
}

std::unique_ptr<Folder> Win32Folder::CreateFolder(const std::string& name) {
  const std::string path = Join(name);
  if (CreateDirectoryA(path.c_str(), nullptr)) {
    platform_->FolderCreatedIn(path_);
  }
  // A link to a folder that the working folder already holds is followed,
  // as a plain copy would.
  FILE_ATTRIBUTE_TAG_INFO info;
  UniqueHandle sub = OpenFolderHandle(path, /*follow=*/true, &info);
  if (!sub.valid()) return nullptr;
  std::string final_path;
  if (Checked() && !FinalPathOf(sub.get(), &final_path)) return nullptr;
  return std::make_unique<Win32Folder>(platform_, std::move(sub), path, update_,
                                       update_final_, final_path);
}

bool Win32Folder::SameAs(Folder* other) {
  std::optional<FileId> a = IdOf(handle_.get());
  std::optional<FileId> b =
      IdOf(static_cast<Win32Folder*>(other)->handle_.get());
  return a && b && *a == *b;
}

bool Win32Folder::SetAttributes(const std::string& name, uint32_t attributes) {
  UniqueHandle entry(CreateFileA(
      Join(name).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry.valid()) return false;
  FILE_BASIC_INFO basic = {};
  const DWORD settable = attributes & kSettableAttributes;
  basic.FileAttributes = settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

// The entry is opened itself and looked at through its handle; a reparse
// point is read through, as a plain copy would, and in the update only
// where what it leads to lies inside the update. GetLastError tells why it
// failed.
bool Win32Folder::OpenSource(const std::string& name, SourceFile* source) {
  const std::string path = Join(name);
  UniqueHandle entry(CreateFileA(
      path.c_str(), GENERIC_READ, kShareSource, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag;
  BY_HANDLE_FILE_INFORMATION info;
  if (!entry.valid() || !TagInfoOf(entry.get(), &tag) ||
      !GetFileInformationByHandle(entry.get(), &info)) {
    return false;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  source->entry = FileId(info);
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.Reset(CreateFileA(path.c_str(), GENERIC_READ, kShareSource, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!entry.valid() || !GetFileInformationByHandle(entry.get(), &info)) {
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
// put in place of its namesake with a write-through replace, so that it is
// on disk once this returns. Where the temporary file cannot be made, or the
// replace is refused while the target may still be written, the target is
// written over in place instead, as a plain copy does, and flushed.
bool Win32Folder::CopyFileFrom(Folder* source_folder, const std::string& name) {
  auto* from = static_cast<Win32Folder*>(source_folder);
  const std::string target = Join(name);
  HeldFileWait wait(platform_->held_spent());
  SourceFile source;
  while (!from->OpenSource(name, &source)) {
    if (!wait.Again(GetLastError())) return false;
  }
  uint64_t target_size = 0;
  {
    UniqueHandle existing(CreateFileA(target.c_str(), FILE_READ_ATTRIBUTES,
                                      kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (existing.valid() && GetFileInformationByHandle(existing.get(), &info)) {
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
    ULARGE_INTEGER free_bytes;
    const uint64_t size =
        uint64_t{source.info.nFileSizeHigh} << 32 | source.info.nFileSizeLow;
    return (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) &&
           GetDiskFreeSpaceExA(path_.c_str(), &free_bytes, nullptr, nullptr) &&
           free_bytes.QuadPart + target_size >= size;
  };
  bool copied = false;
  bool in_place = false;
  UniqueHandle opened;
  TempFile temp;
  if (!temp.Create(path_)) {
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
                    !FlushFileBuffers(temp.handle()) || !temp.Close())) {
      return false;
    }
    while (written) {
      if (temp.MoveOver(target)) {
        platform_->AddCopy(CopyOutcome::kDurable);
        copied = true;
        break;
      }
      // Refused: a target that another process holds open sharing it for
      // writing, but not for deletion, can still be written in place.
      opened.Reset(CreateFileA(target.c_str(), GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
      if (opened.valid()) {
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

bool Win32Folder::CopyInPlace(const std::string& target, SourceFile* source,
                              UniqueHandle opened, HeldFileWait* wait) {
  bool made = false;
  for (;;) {
    UniqueHandle out(std::move(opened));
    if (!out.valid()) {
      out.Reset(CreateFileA(target.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (out.valid() && GetLastError() != ERROR_ALREADY_EXISTS) made = true;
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
      if (made) DeleteFileA(target.c_str());
      return false;
    }
  }
}

// The entry is opened itself, never what a link leads to, and removed
// through its handle: only the file that was copied, and only where it is
// this folder's own entry.
bool Win32Folder::DeleteFile(const std::string& name) {
  const std::string path = Join(name);
  auto copied = copied_.find(name);
  std::optional<FileId> expected;
  if (copied != copied_.end()) {
    expected = copied->second;
    copied_.erase(copied);
  }
  HeldFileWait wait(platform_->held_spent());
  UniqueHandle entry;
  for (;;) {
    entry.Reset(CreateFileA(
        path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (entry.valid()) break;
    if (!wait.Again(GetLastError())) return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!TagInfoOf(entry.get(), &tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  if (expected && IdOf(entry.get()) != expected) return false;
  if (!IsOwnEntry(entry.get(), name)) return false;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                 sizeof disposition)) {
    return true;
  }
  // Read-only, for one.
  if (GetLastError() == ERROR_ACCESS_DENIED) return false;
  // A file system that takes no delete through a handle: the path names the
  // same entry, since the folder is held.
  return DeleteFileA(path.c_str()) != 0;
}

// Never a link: a junction is left where it is, not removed in place of a
// folder.
bool Win32Folder::RemoveFolder(const std::string& name) {
  const std::string path = Join(name);
  UniqueHandle folder(CreateFileA(
      path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!folder.valid() || !TagInfoOf(folder.get(), &tag) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLink(tag) ||
      !IsOwnEntry(folder.get(), name)) {
    return false;
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (SetFileInformationByHandle(folder.get(), FileDispositionInfo,
                                 &disposition, sizeof disposition)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_DIR_NOT_EMPTY || error == ERROR_ACCESS_DENIED) {
    return false;
  }
  folder.Close();
  return RemoveDirectoryA(path.c_str()) != 0;
}

}  // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int /*argc*/, char** /*argv*/) {
  return std::make_unique<Win32Platform>();
}

}  // namespace korvane
