// Waits for held files, and who holds a file that could not be replaced,
// as Restart Manager names the processes. Nothing is closed: the processes
// are not korvane's.

#include "win32/holders.h"

#include <algorithm>
#include <string>
#include <vector>

#include "texts.h"
#include "win32/entries.h"
#include "win32/spelling.h"
#include "win32/system_calls.h"

namespace korvane::internal {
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

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime &&
         a.dwHighDateTime == b.dwHighDateTime;
}

// The file name of the program that runs as |process|, where it is the
// process that started at the time Restart Manager gives (an id may have
// been given to a new process since); empty where it is not, or cannot be
// asked. Where the process may not be asked, Restart Manager's own name.
std::wstring ProgramOf(const RM_PROCESS_INFO& process) {
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              process.Process.dwProcessId);
  if (handle == nullptr) return process.strAppName;
  std::wstring name;
  FILETIME created, exited, kernel, user;
  wchar_t path[MAX_PATH + 1];
  DWORD length = MAX_PATH + 1;
  if (GetProcessTimes(handle, &created, &exited, &kernel, &user) &&
      SameTime(created, process.Process.ProcessStartTime)) {
    if (QueryFullProcessImageNameW(handle, 0, path, &length)) {
      name.assign(path, length);
      name = name.substr(name.find_last_of(L"\\/") + 1);
    } else {
      name = process.strAppName;
    }
  }
  CloseHandle(handle);
  return name;
}

}  // namespace

bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

HeldFileWait::HeldFileWait(ULONGLONG* run_spent)
    : run_spent_(run_spent), next_pause_(kHeldFirstPauseMs) {}

bool HeldFileWait::Again(DWORD error) {
  if (!IsHeld(error) || spent_ >= kHeldFileBoundMs ||
      *run_spent_ >= kHeldRunBoundMs) {
    return false;
  }
  const ULONGLONG pause = std::min(
      {next_pause_, kHeldFileBoundMs - spent_, kHeldRunBoundMs - *run_spent_});
  const ULONGLONG start = GetTickCount64();
  Sleep(static_cast<DWORD>(pause));
  const ULONGLONG slept = std::max(pause, GetTickCount64() - start);
  spent_ = std::min(kHeldFileBoundMs, spent_ + slept);
  *run_spent_ = std::min(kHeldRunBoundMs, *run_spent_ + slept);
  next_pause_ = std::min(next_pause_ * 2, kHeldLongestPauseMs);
  return true;
}

std::wstring HoldersOf(const std::wstring& path) {
  const RestartManagerCalls* rm =
      Calls().restart_manager ? Calls().restart_manager() : nullptr;
  if (rm == nullptr) return std::wstring();
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm->start_session(&session, 0, key) != ERROR_SUCCESS) {
    return std::wstring();
  }
  std::vector<RM_PROCESS_INFO> processes(4);
  UINT count = 0;
  bool listed = false;
  LPCWSTR files[] = {path.c_str()};
  if (rm->register_resources(session, 1, files, 0, nullptr, 0, nullptr) ==
      ERROR_SUCCESS) {
    for (int tries = 0; tries < 4; ++tries) {
      UINT needed = 0;
      count = static_cast<UINT>(processes.size());
      DWORD reasons = 0;
      const DWORD answer =
          rm->get_list(session, &needed, &count, processes.data(), &reasons);
      if (answer == ERROR_SUCCESS) {
        listed = true;
        break;
      }
      if (answer != ERROR_MORE_DATA) break;
      processes.resize(needed + 4);
    }
  }
  rm->end_session(session);
  if (!listed) return std::wstring();
  std::wstring named;
  for (UINT i = 0; i < count && i < processes.size(); ++i) {
    const std::wstring program = ProgramOf(processes[i]);
    if (program.empty()) continue;
    named += (named.empty() ? L"" : L", ") + program + L" (" +
             std::to_wstring(processes[i].Process.dwProcessId) + L")";
  }
  return FromAnsi(named.empty() ? kHeldByNobodyLine : kHeldByLine) + named;
}

std::wstring HeldLine(DWORD error, HANDLE folder, const std::wstring& name) {
  std::wstring folder_final;
  if (!IsHeld(error) || !FinalPathOf(folder, &folder_final)) {
    return std::wstring();
  }
  const std::wstring path = ShownPath(JoinFinal(folder_final, name));
  const std::wstring holders = HoldersOf(path);
  return holders.empty() ? std::wstring() : path + holders;
}

}  // namespace korvane::internal
