// The platform's rules, run on the Win32 platform in a real temporary
// folder: under Wine, where a link is one of the host system's, made by the
// host's own ln, and on Windows, where it is a symbolic link.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "testing/platform_contract.h"
#include "win32/spelling.h"
#include "win32/system_platform.h"

namespace korvane::contract {
namespace {

using internal::Narrow;

// Wine's own call that names the host file behind a Windows path; null on
// Windows.
using UnixNameOf = char*(__cdecl*)(const wchar_t*);

// Null wherever kernel32 has no such export, so the result doubles as the test for Wine: MakeLink
// picks the kind of link by it, and LinksAreEntriesOfTheirOwn answers by it, which keeps the two
// in step.
UnixNameOf WineUnixNameOf() {
  return reinterpret_cast<UnixNameOf>(reinterpret_cast<void*>(GetProcAddress(
      GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::wstring WideOf(const std::string& text) {
  std::wstring wide;
  internal::Wide(text, &wide);
  return wide;
}

// A handle that writes the file and shares everything, as another program
// may hold one.
class HandleHolder : public World::Holder {
 public:
  // Takes over the handle and closes it in the destructor, so it must be a valid one; HoldOpen
  // checks that before it makes a holder.
  explicit HandleHolder(HANDLE file) : file_(file) {}
  ~HandleHolder() override { CloseHandle(file_); }
  bool Write(const std::string& contents) override {
    // The zeroed offset makes each write start at the beginning of the file, wherever the last one
    // ended. Nothing is truncated: "ab" written over "12345" leaves "ab345".
    OVERLAPPED at = {};
    DWORD written = 0;
    return ::WriteFile(file_, contents.data(),
                       static_cast<DWORD>(contents.size()), &written, &at) &&
           written == contents.size();
  }

 private:
  HANDLE file_;
};

// Names come in relative with forward slashes, and Native turns them into paths below root_. Where
// a call takes |why|, a false or null result comes with the reason in it.
class Win32World : public World {
 public:
  Win32World() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // Shared by all worlds of the process, so that two of them never try the same number; the
    // increment returns the new value, so in process 1234 the first name ends in 1234-1.
    static LONG count = 0;
    // A folder of its own, never one an earlier process of the same id left
    // (Wine gives ids again, and cannot remove a host link to a folder).
    do {
      // GetTempPathW ends its path with a backslash, so the name follows directly. Only a name
      // already taken draws another number; any other error ends the loop, which would otherwise
      // never stop.
      root_ = std::wstring(temp, length) + L"korvane-contract-" +
              std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(InterlockedIncrement(&count));
    } while (!CreateDirectoryW(root_.c_str(), nullptr) &&
             GetLastError() == ERROR_ALREADY_EXISTS);
    for (const char* name : {"upd", "app", "out"}) MakeFolder(name);
    platform_ = std::make_unique<internal::Win32Platform>();
  }
  ~Win32World() override {
    // Members are destroyed only after this body has run, so the platform is let go here by hand:
    // a handle it still held could keep the folder from being removed.
    platform_.reset();
    Remove(root_);
  }

  Platform* platform() override { return platform_.get(); }
  std::string PathOf(const std::string& relative) override {
    return Narrow(Native(relative));
  }
  void MakeFolder(const std::string& relative) override {
    std::wstring path = root_;
    // Each separator creates the folder collected so far, and the one added at the end brings in
    // the last part. For "a/b" the leading separator finds path equal to root_ and creates
    // nothing, the slash creates root_\a and the final one root_\a\b. A folder that is already
    // there just makes its call fail, which does no harm.
    for (wchar_t c : L"\\" + WideOf(relative) + L"\\") {
      if ((c == L'\\' || c == L'/') && path != root_) {
        CreateDirectoryW(path.c_str(), nullptr);
      }
      path += c == L'/' ? L'\\' : c;
    }
  }
  void MakeFile(const std::string& relative,
                const std::string& contents) override {
    const size_t slash = relative.find_last_of('/');
    if (slash != std::string::npos) MakeFolder(relative.substr(0, slash));
    HANDLE file = CreateFileW(Native(relative).c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()),
              &written, nullptr);
    CloseHandle(file);
  }
  // Shares writing too, since a file held by HoldOpen could not be opened otherwise. An empty file
  // gives an empty string; one that cannot be opened gives none.
  std::optional<std::string> Contents(const std::string& relative) override {
    HANDLE file =
        CreateFileW(Native(relative).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string contents;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
      contents.append(buffer, got);
    CloseHandle(file);
    return contents;
  }
  // For a symbolic link of Windows these are the link's own attributes, so it counts as there even
  // when its target is missing. Under Wine a host link is followed, which is why HostLink asks
  // Dangling as well.
  bool Exists(const std::string& relative) override {
    return GetFileAttributesW(Native(relative).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
  }
  void MakeReadOnly(const std::string& relative) override {
    SetFileAttributesW(Native(relative).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  bool IsReadOnly(const std::string& relative) override {
    const DWORD attributes = GetFileAttributesW(Native(relative).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_READONLY);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    // MoveFileW does not replace: it fails where |to| already names a file.
    return MoveFileW(Native(from).c_str(), Native(to).c_str()) != 0;
  }
  bool MakeLink(const std::string& relative, const std::string& target,
                Maker maker, std::string* why) override {
    if (maker == Maker::kUntrusted) {
      *why =
          "a link of a less trusted user needs a second account, and Wine "
          "keeps no link owners: korvane-selftest.exe carries it";
      return false;
    }
    if (UnixNameOf unix_name_of = WineUnixNameOf()) {
      return HostLink(unix_name_of, relative, target, why);
    }
    // The target goes into the link as text, so its slashes have to be turned here; Native only
    // does that for paths below root_.
    std::wstring way = WideOf(target);
    for (wchar_t& c : way)
      if (c == L'/') c = L'\\';
    // Windows has separate links for files and folders, so the target is looked up first, from the
    // folder the link will lie in. The ".." takes off the link's own name, which need not exist
    // yet: link "app/l" with target "../out" gives root_\app\l\..\..\out, that is root_\out.
    const bool folder =
        (GetFileAttributesW((Native(relative) + L"\\..\\" + way).c_str()) &
         FILE_ATTRIBUTE_DIRECTORY) != 0;
    constexpr DWORD kUnprivileged = 0x2;  // ..._ALLOW_UNPRIVILEGED_CREATE
    if (!CreateSymbolicLinkW(
            Native(relative).c_str(), way.c_str(),
            (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | kUnprivileged)) {
      *why = "no symbolic link may be made here (no right, no developer mode)";
      return false;
    }
    return true;
  }
  bool MakeSecondName(const std::string& relative, const std::string& existing,
                      std::string* why) override {
    // The new name comes first, the existing one second. Both lie below root_, as a hard link
    // cannot cross volumes.
    if (!CreateHardLinkW(Native(relative).c_str(), Native(existing).c_str(),
                         nullptr)) {
      *why = "no second name could be made";
      return false;
    }
    return true;
  }
  // Runs |body| on another thread after |ms| milliseconds. The function returned waits for it to
  // end and closes the thread's handle, so it is to be called exactly once.
  std::function<void()> Start(int ms, std::function<void()> body) override {
    struct Job {
      int ms;
      std::function<void()> body;
    };
    // On the heap, because Start returns while the thread may still be asleep. The thread function
    // captures nothing, as CreateThread takes a plain function pointer, so all it needs travels in
    // the job.
    auto* job = new Job{ms, std::move(body)};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* argument) -> DWORD {
          // The thread owns the job from here and frees it when the body is done.
          std::unique_ptr<Job> job(static_cast<Job*>(argument));
          Sleep(static_cast<DWORD>(job->ms));
          job->body();
          return 0;
        },
        job, 0, nullptr);
    if (thread == nullptr) {
      // No thread took the job, so it is freed here. The empty function returned lets the caller
      // wait as usual, while the test is already marked as failed.
      std::unique_ptr<Job> unrun(job);
      ADD_FAILURE() << "no thread could be started";
      return [] {};
    }
    return [thread] {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    };
  }
  // Sharing everything lets others rename or delete the file while it is held. The write access
  // still makes an open that does not share writing fail, such as the one Asides::Replace tries
  // before it sets a file aside.
  std::unique_ptr<Holder> HoldOpen(const std::string& relative,
                                   std::string* why) override {
    HANDLE file =
        CreateFileW(Native(relative).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      *why = "the file could not be opened for writing";
      return nullptr;
    }
    return std::make_unique<HandleHolder>(file);
  }
  std::optional<std::string> IdOf(const std::string& relative) override {
    // Opens a link itself rather than its target, so that a link of Windows has an id of its own,
    // while a second name gives the id of the file it shares. Asking for attributes alone avoids
    // sharing conflicts with other holders.
    HANDLE file = CreateFileW(
        Native(relative).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(file);
    if (!known) return std::nullopt;
    // The colons keep the numbers apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
    return std::to_string(info.dwVolumeSerialNumber) + ":" +
           std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
  }
  bool LinksAreEntriesOfTheirOwn(std::string* why) override {
    if (!WineUnixNameOf()) return true;
    *why =
        "under Wine a host link is the file it names, as a second name is; "
        "a link of Windows is a reparse point, opened as itself";
    return false;
  }
  bool PlacesFilesThemselves(std::string* why) override {
    *why = "the Windows side copies every file of the update";
    return false;
  }
  bool FoldsCase(std::string*) override { return true; }

 private:
  std::wstring Native(const std::string& relative) const {
    std::wstring path = root_ + L"\\" + WideOf(relative);
    for (wchar_t& c : path)
      if (c == L'/') c = L'\\';
    return path;
  }

  // A link of the host system, made by the host's ln: Wine shows it as what
  // it names.
  bool HostLink(UnixNameOf unix_name_of, const std::string& relative,
                const std::string& target, std::string* why) {
    // The string comes from the process heap and is ours to free, which is done once the command
    // holds a copy.
    char* unix_path = unix_name_of(Native(relative).c_str());
    if (unix_path == nullptr) {
      *why = "Wine names no host file for the link";
      return false;
    }
    // The target is passed with its forward slashes, as the host reads it; the quotes keep paths
    // with spaces whole.
    std::wstring command = L"\"Z:\\bin\\ln\" -s \"" + WideOf(target) +
                           L"\" \"" + WideOf(unix_path) + L"\"";
    HeapFree(GetProcessHeap(), 0, unix_path);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE,
                        0, nullptr, nullptr, &startup, &process)) {
      *why = "the host's ln could not be started";
      return false;
    }
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // A host process is not waited for through its handle: wait for what
    // it makes.
    for (int i = 0; i < 300 && !Exists(relative) && !Dangling(relative); ++i)
      Sleep(10);
    // Looks once more after at most 300 pauses of 10 ms, about 3 seconds. A link whose target is
    // missing counts as made.
    if (!Exists(relative) && !Dangling(relative)) {
      *why = "the host's ln made no link";
      return false;
    }
    return true;
  }
  // A search reads the folder's entries without opening what they name, so it finds a link that
  // leads nowhere. It is also true for an ordinary entry.
  bool Dangling(const std::string& relative) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Native(relative).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
  }
  static void Remove(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // A read-only file, such as MakeReadOnly leaves, could not be deleted otherwise.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // A reparse point is never entered, so nothing behind a link of Windows is deleted.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // Under Wine a host link to a folder shows as the folder: its own
      // removal takes the link, not what it names.
      if (RemoveDirectoryW(path.c_str()) || DeleteFileW(path.c_str())) return;
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = found.cFileName;
          if (name != L"." && name != L"..") Remove(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        // Closed before the folder is removed, because an open search holds it.
        FindClose(search);
      }
      RemoveDirectoryW(path.c_str());
    } else if (!DeleteFileW(path.c_str())) {
      // DeleteFileW refuses a symbolic link to a folder; this removes the link and leaves its
      // target.
      RemoveDirectoryW(path.c_str());
    }
  }

  // Has no backslash at its end: Native adds one, and MakeFolder compares against it as it stands.
  std::wstring root_;
  std::unique_ptr<Platform> platform_;
};

// Each call of the factory builds a new world with a folder of its own, so no files carry over
// from one world to the next.
INSTANTIATE_TEST_SUITE_P(Win32, PlatformContract,
                         testing::Values(Implementation{
                             "Win32",
                             [] { return std::make_unique<Win32World>(); }}),
                         ImplementationName);

}  // namespace
}  // namespace korvane::contract
