// The user interface: the echo, notices and the log viewer.

#include "win32/user_interface.h"

#include <stdio.h>

#include <string>

#include "win32/handles.h"
#include "win32/spelling.h"

namespace korvane::internal {
namespace {

std::wstring WideOrEmpty(const std::string& name) {
  std::wstring wide;
  return Wide(name, &wide) ? wide : std::wstring();
}

// Whether the process runs as the system's own account, which a service
// may start it as.
bool RunsAsLocalSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  union {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD size = 0;
  const bool read =
      GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &size) != 0;
  CloseHandle(token);
  return read && IsWellKnownSid(buffer.user.User.Sid, WinLocalSystemSid);
}

}  // namespace

// Standard output is in text mode: the line's CR stays and the LF becomes
// CR LF.
void UserInterface::Echo(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fwrite("\r\n", 1, 2, stdout);
}

bool UserInterface::CanAnswerNotice() { return StationVisible(); }

void UserInterface::Notice(const std::string& caption,
                           const std::string& text) {
  fflush(stdout);
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_TASKMODAL);
}

void UserInterface::WriteError(const std::string& text) {
  fflush(stdout);
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

// Not as the system's own account either: a viewer with file dialogs,
// running as that account on a user's desktop, would hand the user the
// whole system.
bool UserInterface::CanSeeLogViewer() {
  return StationVisible() && !RunsAsLocalSystem();
}

// Notepad is named by its full path, and started as that program only:
// a bare name would be looked for in the program's own folder first,
// which holds the update.
void UserInterface::OpenLogViewer(const std::string& log_path) {
  wchar_t system_folder[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(system_folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return;
  std::wstring folder(system_folder, length);
  if (folder.back() != L'\\') folder += L'\\';
  const std::wstring program = folder + L"notepad.exe";
  std::wstring command = L"\"" + program + L"\" " + WideOrEmpty(log_path);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process = {};
  // Started in the system folder, not in the update folder, where its own
  // search for DLLs would look.
  if (CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                     nullptr, folder.c_str(), &startup, &process)) {
    // As a plain start of a program does: until it is ready for input.
    WaitForInputIdle(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// Whether the process's window station is one that someone sees: not so
// for the station of a service (session 0) or one made for no user, where
// a box would never be closed. Found out once; a station whose flags
// cannot be read counts as visible.
bool UserInterface::StationVisible() {
  if (station_visible_ == 0) {
    station_visible_ = 1;
    USEROBJECTFLAGS flags = {};
    HWINSTA station = GetProcessWindowStation();
    if (station != nullptr &&
        GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags,
                                  nullptr) &&
        !(flags.dwFlags & WSF_VISIBLE)) {
      station_visible_ = -1;
    }
  }
  return station_visible_ > 0;
}

}  // namespace korvane::internal
