// The program's system calls on Windows, through the explicit ANSI (*A)
// functions of the Win32 API. Paths and texts are the system's ANSI code
// page bytes throughout.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The interface names its own methods CopyFile, DeleteFile and ReplaceFile.
#undef CopyFile
#undef DeleteFile
#undef ReplaceFile

#include <stdio.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "timestamp.h"

namespace korvane {
namespace {

// GetModuleFileNameA's buffer: MAX_PATH characters and one more.
constexpr DWORD kModuleNameBuffer = MAX_PATH + 1;
constexpr DWORD kReadChunk = 1 << 20;
constexpr DWORD kWriteChunk = 1 << 20;
// Masks tried in turn when a key is opened, the widest first.
constexpr REGSAM kKeyMasks[] = {
    KEY_READ,
    READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
    KEY_QUERY_VALUE,
};
constexpr int kRegistryReadTries = 4;
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Attributes of an old korvane.log that its replacement keeps.
constexpr DWORD kKeptLogAttributes = FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Owns a handle from CreateFileA.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE)
      : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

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

std::string WithoutTrailingSeparators(const std::string& path) {
  size_t end = path.find_last_not_of("\\/");
  if (end == std::string::npos) return path;
  return path.substr(0, end + 1);
}

// Whether |path| (without trailing separators) is no more than a drive or a
// network share, where creating folders upwards ends.
bool IsDriveOrShare(const std::string& path) {
  if (path.empty()) return true;
  if (path.size() == 2 && path[1] == ':') return true;
  if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
      (path[1] == '\\' || path[1] == '/')) {
    // \\server\share: no separator after the share's name.
    size_t server_end = path.find_first_of("\\/", 2);
    return server_end == std::string::npos ||
           path.find_first_of("\\/", server_end + 1) == std::string::npos;
  }
  return false;
}

bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateFolderTree(const std::string& path) {
  if (IsFolder(path)) return true;
  const std::string trimmed = WithoutTrailingSeparators(path);
  if (IsDriveOrShare(trimmed)) return false;
  size_t pos = trimmed.find_last_of("\\/");
  if (pos != std::string::npos) {
    const std::string parent =
        WithoutTrailingSeparators(trimmed.substr(0, pos));
    // A parent that cannot be made shows in CreateDirectoryA's failure.
    if (!IsDriveOrShare(parent)) CreateFolderTree(parent);
  }
  if (CreateDirectoryA(trimmed.c_str(), nullptr)) return true;
  return IsFolder(trimmed);
}

// Identity of an existing file or folder on disk.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;

  bool operator==(const FileIdentity& o) const {
    return volume == o.volume && index_high == o.index_high &&
           index_low == o.index_low;
  }
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  UniqueHandle handle(CreateFileA(path.c_str(), 0, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!handle.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  FileIdentity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index_high = info.nFileIndexHigh;
  identity.index_low = info.nFileIndexLow;
  return identity;
}

bool SameOnDisk(const std::string& a, const std::string& b) {
  std::optional<FileIdentity> ia = IdentityOf(a);
  if (!ia) return false;
  std::optional<FileIdentity> ib = IdentityOf(b);
  return ib && *ia == *ib;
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

// A new file beside a target, under a name of the form .korvane-XXXXXX that no
// file in the folder has; put in place of the target once complete and
// deleted otherwise.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    handle_.Close();
    if (!name_.empty()) {
      // A copy of a read-only file is read-only itself.
      SetFileAttributesA(name_.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(name_.c_str());
    }
  }

  /// An empty file, open for reading and writing with no sharing.
  bool CreateEmpty(const std::string& target) {
    return Claim(target, [this](const std::string& name) {
      HANDLE handle =
          CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE) return false;
      handle_.Reset(handle);
      return true;
    });
  }

  /// A copy of |from|, with its attributes and last-write time. The copy
  /// makes the file itself: over an existing file the attributes would not
  /// all be carried.
  bool CreateCopy(const std::string& from, const std::string& target) {
    return Claim(target, [&from](const std::string& name) {
      return CopyFileA(from.c_str(), name.c_str(), TRUE) != 0;
    });
  }

  const std::string& name() const { return name_; }
  HANDLE handle() const { return handle_.get(); }
  bool Close() { return handle_.Close(); }

  /// Puts the file in place of |target| in one step.
  bool MoveOver(const std::string& target) {
    if (!handle_.Close()) return false;
    if (!MoveFileExA(name_.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return false;
    }
    name_.clear();
    return true;
  }

 private:
  // Tries the names in turn until |make| makes a file under one; |make|
  // fails with ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS for a name that is
  // taken.
  template <typename Make>
  bool Claim(const std::string& target, Make make) {
    std::string folder = FolderOf(target);
    char last = folder.back();
    if (last != '\\' && last != '/' && last != ':') folder += '\\';
    const DWORD start =
        (GetCurrentProcessId() * 7919u + GetTickCount()) & 0xFFFFFF;
    for (DWORD i = 0; i <= 0xFFFF; ++i) {
      std::string name =
          folder + kTempFilePrefix + Hex((start + i) & 0xFFFFFF, 6);
      if (make(name)) {
        name_ = std::move(name);
        return true;
      }
      DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        return false;
      }
    }
    return false;
  }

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

class Win32Listing : public Listing {
 public:
  Win32Listing(HANDLE handle, const WIN32_FIND_DATAA& first)
      : handle_(handle), found_(first) {}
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
    return true;
  }

 private:
  HANDLE handle_;
  WIN32_FIND_DATAA found_;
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

  std::unique_ptr<Listing> StartListing(const std::string& folder) override {
    WIN32_FIND_DATAA found;
    HANDLE handle = FindFirstFileA((folder + "\\*.*").c_str(), &found);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32Listing>(handle, found);
  }

  uint32_t GetAttributes(const std::string& path) override {
    return GetFileAttributesA(path.c_str());
  }

  bool SetAttributes(const std::string& path, uint32_t attributes) override {
    return SetFileAttributesA(path.c_str(), attributes) != 0;
  }

  bool CreateFolder(const std::string& path) override {
    return !path.empty() && CreateFolderTree(path);
  }

  bool RemoveFolder(const std::string& path) override {
    return RemoveDirectoryA(path.c_str()) != 0;
  }

  bool CopyFile(const std::string& from, const std::string& to) override {
    if (SameOnDisk(from, to)) return false;
    DWORD attributes = GetFileAttributesA(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
      return false;
    }
    TempFile temp;
    return temp.CreateCopy(from, to) && temp.MoveOver(to);
  }

  bool DeleteFile(const std::string& path) override {
    return DeleteFileA(path.c_str()) != 0;
  }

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
    if (!temp.CreateEmpty(path)) {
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
      *err = cannot_create;
      return false;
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

  void Notice(const std::string& caption, const std::string& text) override {
    fflush(stdout);
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_TASKMODAL);
  }

  void WriteError(const std::string& text) override {
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
  }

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
  Conventions conventions_;
};

}  // namespace

std::unique_ptr<Platform> CreateSystemPlatform(int /*argc*/, char** /*argv*/) {
  return std::make_unique<Win32Platform>();
}

}  // namespace korvane
