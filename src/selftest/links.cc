// Links made for the scenarios: junctions, symbolic links, second names,
// and folders whose names differ by letter case. Each is made the way a
// user or a program would make it, then looked at: a call that reports
// success but leaves no such link counts as not made.

#include <cstring>
#include <string>
#include <vector>

#include "selftest/selftest.h"

namespace korvane::selftest {
namespace {

// Makes links and case-sensitive folders, then checks each by reading back what is there. The
// makers return an empty string on success and otherwise a text saying what failed. TagProblem
// checks junctions and symbolic links by their attributes and reparse tag, hard links are checked
// by comparing file identities, and a case-sensitive folder by creating two probe files in it.
// Junctions and folders are made beneath an open folder handle, symbolic and hard links from
// paths.
constexpr FILE_INFORMATION_CLASS kCaseSensitiveInformation =
    static_cast<FILE_INFORMATION_CLASS>(71);
constexpr ULONG kCaseSensitiveFolder = 1;  // FILE_CS_FLAG_CASE_SENSITIVE_DIR
constexpr ULONG kOptions =
    FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The reparse data of a junction (IO_REPARSE_TAG_MOUNT_POINT).
struct MountPointBuffer {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  // Offsets and lengths are in bytes, and the offsets count from the start of |path|.
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  // Holds the substitute name and then the print name, each followed by a null.
  wchar_t path[2048];
};

// Returns an empty string when the entry is a reparse point with the tag |want|. |call| serves
// only to name the function in the message.
std::string TagProblem(HANDLE folder, const std::wstring& name, DWORD want,
                       const char* call) {
  DWORD attributes = 0;
  DWORD tag = 0;
  if (!AttributesAt(folder, name, &attributes, &tag)) {
    return std::string(call) + " reported success, yet nothing is there";
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag != want) {
    char text[160];
    snprintf(text, sizeof text,
             "%s reported success, yet what is there is no such link "
             "(attributes 0x%lx, tag 0x%lx)",
             call, static_cast<unsigned long>(attributes),
             static_cast<unsigned long>(tag));
    return text;
  }
  return "";
}

// Writes a junction to |target_path| into |junction|, a folder open for
// writing; the Win32 error, or ERROR_SUCCESS.
DWORD WriteMountPoint(HANDLE junction, const std::wstring& target_path) {
  const std::wstring substitute = L"\\??\\" + target_path;
  MountPointBuffer buffer = {};
  const size_t units = substitute.size() + 1 + target_path.size() + 1;
  if (units > sizeof buffer.path / sizeof(wchar_t)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_offset = 0;
  buffer.substitute_length =
      static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.print_offset =
      static_cast<WORD>(buffer.substitute_length + sizeof(wchar_t));
  buffer.print_length = static_cast<WORD>(target_path.size() * sizeof(wchar_t));
  memcpy(buffer.path, substitute.data(), buffer.substitute_length);
  memcpy(buffer.path + substitute.size() + 1, target_path.data(),
         buffer.print_length);
  buffer.data_length =
      static_cast<WORD>(8 + units * sizeof(wchar_t));  // the four offsets
  DWORD returned = 0;
  if (!DeviceIoControl(junction, FSCTL_SET_REPARSE_POINT, &buffer,
                       8 + buffer.data_length, nullptr, 0, &returned,
                       nullptr)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::string MakeJunction(HANDLE folder, const std::wstring& name,
                         const std::wstring& target_path) {
  Handle made;
  NTSTATUS status = MakeFolder(folder, name, &made);
  if (!NT_SUCCESS(status)) return "its folder: " + StatusText(status);
  made.Close();
  Handle junction;
  status = OpenAt(folder, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                  FILE_OPEN, kOptions | FILE_DIRECTORY_FILE, &junction);
  if (!NT_SUCCESS(status)) return "its folder: " + StatusText(status);
  const DWORD error = WriteMountPoint(junction.get(), target_path);
  junction.Close();
  if (error != ERROR_SUCCESS) {
    RemoveTree(folder, name);
    return "FSCTL_SET_REPARSE_POINT: " + ErrorText(error);
  }
  return TagProblem(folder, name, IO_REPARSE_TAG_MOUNT_POINT,
                    "FSCTL_SET_REPARSE_POINT");
}

std::string PointJunction(HANDLE folder, const std::wstring& name,
                          const std::wstring& target_path) {
  Handle junction;
  const NTSTATUS status =
      OpenAt(folder, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
             FILE_OPEN, kOptions | FILE_DIRECTORY_FILE, &junction);
  if (!NT_SUCCESS(status)) return "opening it: " + StatusText(status);
  const DWORD error = WriteMountPoint(junction.get(), target_path);
  junction.Close();
  if (error != ERROR_SUCCESS) {
    return "FSCTL_SET_REPARSE_POINT: " + ErrorText(error);
  }
  return TagProblem(folder, name, IO_REPARSE_TAG_MOUNT_POINT,
                    "FSCTL_SET_REPARSE_POINT");
}

PipeWatch::PipeWatch()
    : name_(L"\\\\.\\pipe\\korvane-selftest-" +
            std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64())),
      pipe_(CreateNamedPipeW(
          name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)) {
  if (!pipe_.valid()) problem_ = "a named pipe: " + ErrorText(GetLastError());
}

std::string PipeWatch::Listen() {
  event_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped_ = {};
  overlapped_.hEvent = event_.get();
  if (!ConnectNamedPipe(pipe_.get(), &overlapped_)) {
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      connected_ = true;
    } else if (error != ERROR_IO_PENDING) {
      return "waiting on the pipe: " + ErrorText(error);
    }
  }
  return std::string();
}

bool PipeWatch::Connected() {
  if (!connected_) {
    connected_ = WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0;
  }
  CancelIo(pipe_.get());
  return connected_;
}

// |folder| and |folder_path| must be the same folder: the link is made by path and then checked
// through the handle. |target| is passed on as given. |directory| has to suit the target, as
// Windows keeps file links and folder links apart.
std::string MakeSymbolicLink(HANDLE folder, const std::wstring& folder_path,
                             const std::wstring& name,
                             const std::wstring& target, bool directory) {
  const std::wstring link = folder_path + L"\\" + name;
  const DWORD kind = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  // Without the right to make links, Developer Mode lets a user make them
  // where the call asks for that (Windows 10 1703 and later).
  if (!CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    DWORD error = GetLastError();
    // A system that does not know the unprivileged flag answers ERROR_INVALID_PARAMETER. The call
    // is then repeated without it, and any error reported is that of the second try.
    if (error == ERROR_INVALID_PARAMETER &&
        CreateSymbolicLinkW(link.c_str(), target.c_str(), kind)) {
      error = ERROR_SUCCESS;
    } else if (error == ERROR_INVALID_PARAMETER) {
      error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
      return "CreateSymbolicLinkW: " + ErrorText(error) +
             (error == ERROR_PRIVILEGE_NOT_HELD
                  ? " (making links needs administrator rights or "
                    "Developer Mode)"
                  : "");
    }
  }
  return TagProblem(folder, name, IO_REPARSE_TAG_SYMLINK,
                    "CreateSymbolicLinkW");
}

std::string MakeHardLink(const std::wstring& link_path,
                         const std::wstring& existing_path) {
  if (!CreateHardLinkW(link_path.c_str(), existing_path.c_str(), nullptr)) {
    return "CreateHardLinkW: " + ErrorText(GetLastError());
  }
  // Both names are opened without following links, so the entries themselves are compared.
  Handle a(CreateFileW(link_path.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  Handle b(CreateFileW(existing_path.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  BY_HANDLE_FILE_INFORMATION ia = {};
  BY_HANDLE_FILE_INFORMATION ib = {};
  // One file under two names has a single file index and a link count of at least 2. The volume
  // need not be compared, since a hard link cannot cross volumes.
  if (!a.valid() || !b.valid() || !GetFileInformationByHandle(a.get(), &ia) ||
      !GetFileInformationByHandle(b.get(), &ib) ||
      ia.nFileIndexHigh != ib.nFileIndexHigh ||
      ia.nFileIndexLow != ib.nFileIndexLow || ia.nNumberOfLinks < 2) {
    return "CreateHardLinkW reported success, yet the two names are not one "
           "file";
  }
  return "";
}

// Fails if |name| exists already, because MakeFolder only makes new folders. On success the folder
// stays for the caller.
std::string MakeCaseSensitive(HANDLE folder, const std::wstring& name) {
  Handle made;
  NTSTATUS status = MakeFolder(folder, name, &made);
  if (!NT_SUCCESS(status)) return "its folder: " + StatusText(status);
  ULONG flags = kCaseSensitiveFolder;
  IO_STATUS_BLOCK status_block = {};
  status = NtSetInformationFile(made.get(), &status_block, &flags, sizeof flags,
                                kCaseSensitiveInformation);
  if (!NT_SUCCESS(status)) {
    return "FileCaseSensitiveInformation: " + StatusText(status) +
           " (Windows 10 1803 and later; some versions need the Windows "
           "Subsystem for Linux)";
  }
  // The flag is read back because a successful set alone is not taken as proof.
  ULONG read = 0;
  status = NtQueryInformationFile(made.get(), &status_block, &read, sizeof read,
                                  kCaseSensitiveInformation);
  if (!NT_SUCCESS(status) || !(read & kCaseSensitiveFolder)) {
    return "FileCaseSensitiveInformation was set, yet the folder does not "
           "say it is case-sensitive";
  }
  // Two names that differ by case alone must be two files.
  Handle lower;
  Handle upper;
  // FILE_CREATE refuses a name that exists, so the second open fails if PROBE still matches probe.
  // OpenAt asks for lookups that ignore case, so success also shows that the folder's flag
  // prevails over that.
  if (!NT_SUCCESS(OpenAt(made.get(), L"probe", GENERIC_WRITE | DELETE,
                         kShareAll, FILE_CREATE,
                         kOptions | FILE_NON_DIRECTORY_FILE, &lower)) ||
      !NT_SUCCESS(OpenAt(made.get(), L"PROBE", GENERIC_WRITE | DELETE,
                         kShareAll, FILE_CREATE,
                         kOptions | FILE_NON_DIRECTORY_FILE, &upper))) {
    return "the folder says it is case-sensitive, yet two names that differ "
           "by case cannot be made in it";
  }
  // Needs the DELETE access asked for above. The probes vanish when |lower| and |upper| close on
  // return, which leaves the folder empty.
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(lower.get(), FileDispositionInfo, &disposition,
                             sizeof disposition);
  SetFileInformationByHandle(upper.get(), FileDispositionInfo, &disposition,
                             sizeof disposition);
  return "";
}

std::optional<Outcome> RunBesidePipe(Context& c, PipeWatch* pipe,
                                     const std::string& opened,
                                     KorvaneRun* run) {
  if (const std::string error = pipe->Listen(); !error.empty()) {
    return Fail(error);
  }
  c.TakeOutsideSnapshot();
  *run = c.Run();
  const bool connected = pipe->Connected();
  if (run->registry_refused) return Skip(run->problem, true);
  c.ExpectRanToEnd(*run);
  c.Expect(!connected, opened);
  return std::nullopt;
}

}  // namespace korvane::selftest
