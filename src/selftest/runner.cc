// One scenario's folders and its runs of korvane.exe. korvane.exe runs in a
// window station of the self-test's own that nobody sees, as under a
// service: it then shows no notice and starts no viewer, writes each
// notice's text to standard error and goes on to its end, so no run waits
// for a person. A run on the self-test's own desktop instead has its
// notices answered and the programs it started ended by the self-test.

#include <cstdio>
#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace korvane::selftest {
namespace {

// Builds a scenario's folders, runs korvane.exe in them and turns what it left behind into one
// outcome. The constructor makes upd, app and outside under one root. Run then sets the registry
// path, puts the program and softname.ini in the update, starts it and fills a KorvaneRun with its
// exit status, output and log. The Expect methods only collect failures, so a scenario goes on
// past a failed check until Verdict joins them. TakeOutsideSnapshot has to come after the setting
// up and before the run that ExpectOutsideUnchanged judges. The destructor removes the registry
// key and the folders.
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The runs' standard output and error lie in the root as
// run-<n>-stdout.txt and run-<n>-stderr.txt.
constexpr wchar_t kRunPrefix[] = L"run-";

// The desktop of the self-test's hidden window station, made once:
// "station\Default", or empty with |why| set.
std::wstring HiddenDesktop(std::string* why) {
  // The result is kept for the life of the process, failure included: a later call returns the
  // same name or the same problem without trying again.
  static std::wstring desktop;
  static std::string problem;
  static bool made = false;
  if (!made) {
    made = true;
    // The process id keeps two self-tests running at once from sharing a station.
    const std::wstring name =
        L"korvane-selftest-" + std::to_wstring(GetCurrentProcessId());
    // Neither this handle nor the desktop's is closed here: both objects last only while something
    // holds them open, and the runs are given just the name.
    HWINSTA station =
        CreateWindowStationW(name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    HWINSTA own = GetProcessWindowStation();
    if (station == nullptr) {
      problem = "CreateWindowStationW: " + ErrorText(GetLastError());
    } else if (!SetProcessWindowStation(station)) {
      problem = "SetProcessWindowStation: " + ErrorText(GetLastError());
    } else {
      // A desktop is made in the process's own window station.
      HDESK made_desktop =
          CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
      if (made_desktop == nullptr) {
        problem = "CreateDesktopW: " + ErrorText(GetLastError());
      }
      // Put back even when the desktop could not be made, so that the self-test goes on in its own
      // station. The error text is built before this call, which could change the last error.
      SetProcessWindowStation(own);
      if (made_desktop != nullptr) desktop = name + L"\\Default";
    }
  }
  *why = problem;
  return desktop;
}

// The process's environment with |added| ("NAME=value") in place of its
// namesakes, as a block for CreateProcessW.
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::wstring>& added) {
  std::vector<std::wstring> variables;
  wchar_t* strings = GetEnvironmentStringsW();
  // The system's block is a row of null-terminated strings that ends with an empty one.
  for (const wchar_t* at = strings; at != nullptr && *at != L'\0';
       at += wcslen(at) + 1) {
    std::wstring variable(at);
    bool replaced = false;
    for (const std::wstring& add : added) {
      // The name is compared with its '=', so "PATH=x" replaces PATH but leaves PATHEXT alone.
      // Each added entry needs its '=': without one the name would be empty and match every
      // variable.
      const std::wstring name = add.substr(0, add.find(L'=') + 1);
      if (_wcsnicmp(variable.c_str(), name.c_str(), name.size()) == 0) {
        replaced = true;
      }
    }
    if (!replaced) variables.push_back(variable);
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  variables.insert(variables.end(), added.begin(), added.end());
  std::vector<wchar_t> block;
  for (const std::wstring& variable : variables) {
    block.insert(block.end(), variable.begin(), variable.end());
    block.push_back(L'\0');
  }
  // The second null in a row ends the block: "A=1" and "B=2" become A=1\0B=2\0\0.
  block.push_back(L'\0');
  return block;
}

// A file that cannot be opened gives an empty string, just as an empty file does. Sharing
// everything lets it be opened while another handle still has it open for writing.
std::string ReadPath(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  std::string contents;
  char buffer[65536];
  DWORD got = 0;
  while (file.valid() &&
         ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got) {
    contents.append(buffer, got);
  }
  return contents;
}

// korvane's texts, in the ANSI code page or Windows-1251, as UTF-8 for the
// report.
std::string Readable(const std::string& bytes, UINT code_page) {
  if (bytes.empty()) return "";
  const int count = static_cast<int>(bytes.size());
  const int size =
      MultiByteToWideChar(code_page, 0, bytes.data(), count, nullptr, 0);
  // Bytes that cannot be converted are returned as they are, so a failure message still shows
  // something.
  if (size <= 0) return bytes;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), count, &wide[0], size);
  // Line breaks become spaces to keep a notice of several lines on one line of the report.
  for (wchar_t& c : wide) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return Utf8(wide);
}

// Converts to the ANSI code page, the form in which names are looked for in korvane's log and
// notices. Characters the page lacks become its substitute character, and a failed conversion
// gives an empty string.
std::string Ansi(const std::wstring& wide) {
  if (wide.empty()) return "";
  const int units = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr,
                                       0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_ACP, 0, wide.data(), units, &text[0], size, nullptr,
                        nullptr);
  }
  return text;
}

std::wstring WindowText(HWND window) {
  wchar_t text[1024] = {};
  GetWindowTextW(window, text, 1024);
  return text;
}

// Carries the wanted process id into the EnumWindows callback and the windows found back out,
// since the callback takes a single parameter.
struct WindowsOf {
  DWORD process_id;
  std::vector<HWND> windows;
};

BOOL CALLBACK AddIfOfProcess(HWND window, LPARAM param) {
  auto* of = reinterpret_cast<WindowsOf*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == of->process_id && IsWindowVisible(window)) {
    of->windows.push_back(window);
  }
  // Returning FALSE would end the enumeration at this window.
  return TRUE;
}

// The visible top-level windows of the process |process_id|.
std::vector<HWND> TopWindowsOf(DWORD process_id) {
  WindowsOf found = {process_id, {}};
  // EnumWindows lists the desktop of the calling thread, so the windows of a run on the hidden
  // desktop are not found here. The callers use it for runs on the self-test's own desktop only.
  EnumWindows(AddIfOfProcess, reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

// Answers each box korvane.exe shows with OK, noting it the first time.
void AnswerNotices(DWORD process_id, std::vector<HWND>* seen, KorvaneRun* run) {
  for (HWND window : TopWindowsOf(process_id)) {
    bool known = false;
    for (HWND s : *seen) known = known || s == window;
    if (!known) {
      seen->push_back(window);
      // 0xFFFF: the static control of a message box that holds its text.
      wchar_t text[4096] = {};
      GetDlgItemTextW(window, 0xFFFF, text, 4096);
      run->notices.push_back(WindowText(window) + L": " + text);
    }
    // Posted, not sent, so that a korvane.exe that handles no messages cannot block the self-test
    // past its time limit.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
}

// Ends the processes that |parent|, which has ended but is still held,
// started; each is noted with its first window's title.
void EndStarted(HANDLE parent, DWORD parent_id, KorvaneRun* run) {
  // The open handle keeps parent_id from being given to a new process while the children are
  // looked up, and still yields the start time of the ended process.
  FILETIME parent_start = {};
  FILETIME unused[3];
  GetProcessTimes(parent, &parent_start, &unused[0], &unused[1], &unused[2]);
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set first.
  entry.dwSize = sizeof entry;
  if (!snapshot.valid() || !Process32FirstW(snapshot.get(), &entry)) {
    run->left +=
        " (the processes cannot be listed: " + ErrorText(GetLastError()) + ")";
    return;
  }
  do {
    if (entry.th32ParentProcessID != parent_id) continue;
    Handle child(OpenProcess(
        PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
        FALSE, entry.th32ProcessID));
    // If korvane.exe started at 12:00, a process started at 11:00 with the same parent id was the
    // child of an earlier holder of that id and must not be ended. A process that cannot be opened
    // is passed over too.
    FILETIME child_start = {};
    // A process id taken again by a process older than korvane.exe's run.
    if (!child.valid() ||
        !GetProcessTimes(child.get(), &child_start, &unused[0], &unused[1],
                         &unused[2]) ||
        CompareFileTime(&child_start, &parent_start) < 0) {
      continue;
    }
    std::wstring title;
    // A program just started may not have its window yet, so the title is waited for, up to 50
    // times 100 ms, or about 5 s. After that it is noted with an empty title.
    for (int tries = 0; tries < 50 && title.empty(); ++tries) {
      for (HWND window : TopWindowsOf(entry.th32ProcessID)) {
        if (title.empty()) title = WindowText(window);
      }
      if (title.empty()) Sleep(100);
    }
    run->programs.push_back(std::wstring(entry.szExeFile) + L": " + title);
    TerminateProcess(child.get(), 0);
    // TerminateProcess returns before the process is gone. One still there after 10 s is reported
    // in |left|.
    if (WaitForSingleObject(child.get(), 10000) != WAIT_OBJECT_0) {
      run->left += " " + Utf8(entry.szExeFile) + " (id " +
                   std::to_string(entry.th32ProcessID) + ")";
    }
  } while (Process32NextW(snapshot.get(), &entry));
}

std::vector<std::wstring> NamesIn(HANDLE folder) {
  std::vector<Listed> entries;
  ListFolder(folder, &entries);
  std::vector<std::wstring> names;
  for (const Listed& entry : entries) names.push_back(entry.name);
  return names;
}

}  // namespace

// Seconds from an arbitrary start, so only differences mean anything; changes of the system clock
// do not affect them.
double Now() {
  LARGE_INTEGER count = {};
  LARGE_INTEGER frequency = {};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

Outcome Pass(const std::string& reason) {
  return {Verdict::kPass, reason, false};
}
// |needs_admin| tells a skip for want of rights from other skips; the scenarios set it when the
// registry refused the run's key or path.
Outcome Skip(const std::string& reason, bool needs_admin) {
  return {Verdict::kSkip, reason, needs_admin};
}
Outcome Fail(const std::string& reason) {
  return {Verdict::kFail, reason, false};
}

Context::Context(const Machine& machine, const std::string& name)
    : machine_(machine), name_(name), timeout_ms_(machine.timeout_ms) {
  Handle work;
  DWORD error = 0;
  if (!OpenFolderPath(machine.work_root, &work, &error)) {
    problem_ = "the self-test's folder: " + ErrorText(error);
    return;
  }
  const std::wstring wide_name = WideFromUtf8(name);
  // Each step runs only if the ones before it succeeded, so |status| ends as the first failure and
  // problem_ reports that one.
  NTSTATUS status = MakeFolder(work.get(), wide_name, &root_);
  if (NT_SUCCESS(status)) status = MakeFolder(root_.get(), L"upd", &upd_);
  if (NT_SUCCESS(status)) status = MakeFolder(root_.get(), L"app", &app_);
  if (NT_SUCCESS(status)) {
    status = MakeFolder(root_.get(), L"outside", &outside_);
  }
  if (NT_SUCCESS(status))
    status = WriteFileAt(outside_.get(), L"secret.txt", "secret");
  if (NT_SUCCESS(status)) status = MakeFolder(outside_.get(), L"dir");
  if (NT_SUCCESS(status)) {
    status = WriteFileAt(outside_.get(), L"dir\\inner.txt", "inner");
  }
  if (!NT_SUCCESS(status)) {
    problem_ = "the scenario's folders: " + StatusText(status);
    return;
  }
  root_path_ = machine.work_root + L"\\" + wide_name;
  upd_path_ = root_path_ + L"\\upd";
  app_path_ = root_path_ + L"\\app";
  outside_path_ = root_path_ + L"\\outside";
}

Context::~Context() {
  if (!key_.empty()) machine_.registry->DeleteKey(key_);
  // The handles are closed before the tree is removed, since a folder held open does not go away
  // and would keep its parent from being deleted.
  upd_.Close();
  app_.Close();
  outside_.Close();
  root_.Close();
  Handle work;
  if (OpenFolderPath(machine_.work_root, &work, nullptr)) {
    RemoveTreePatiently(work.get(), WideFromUtf8(name_));
  }
}

// To be called before the update's files are written: the old upd folder is removed with what it
// holds. If the new folder cannot be made, nothing changes.
bool Context::MoveUpdateTo(const std::wstring& relative) {
  Handle moved;
  if (!NT_SUCCESS(MakeFolder(root_.get(), relative, &moved))) return false;
  upd_ = std::move(moved);
  RemoveTree(root_.get(), L"upd");
  // Run writes through both upd_ and upd_path_, so the two must name the same folder.
  upd_path_ = root_path_ + L"\\" + relative;
  return true;
}

// Returns early with |problem| set when the run cannot be prepared or started. registry_refused
// marks the cases that scenarios turn into a skip; the others leave |started| unset, which
// ExpectRanToEnd reports as a failure.
KorvaneRun Context::Run(const std::wstring& working,
                        const std::vector<std::wstring>& environment,
                        bool path_in_other_view) {
  KorvaneRun run;
  std::string why;
  // The key is made at the first run and used again by later ones of the same scenario.
  if (key_.empty())
    key_ = machine_.registry->MakeKey(WideFromUtf8(name_), &why);
  if (key_.empty()) {
    run.registry_refused = true;
    run.problem = why + "; korvane.exe reads its key from there alone";
    return run;
  }
  const std::wstring program = upd_path_ + L"\\korvane.exe";
  // FALSE lets the copy overwrite the one that an earlier run left.
  if (!CopyFileW(machine_.korvane.c_str(), program.c_str(), FALSE)) {
    run.problem =
        "korvane.exe cannot be put in the update: " + ErrorText(GetLastError());
    return run;
  }
  NTSTATUS status =
      WriteFileAt(upd_.get(), L"softname.ini", Utf8(key_) + "\r\n");
  if (!NT_SUCCESS(status)) {
    run.problem = "softname.ini: " + StatusText(status);
    return run;
  }
  // An empty |working| stands for the scenario's app folder.
  why = machine_.registry->SetPath(key_, working.empty() ? app_path_ : working,
                                   path_in_other_view);
  if (!why.empty()) {
    run.registry_refused = true;
    run.problem = why;
    return run;
  }
  const std::wstring desktop_name =
      own_desktop_ ? std::wstring() : HiddenDesktop(&why);
  // The name is empty on the self-test's own desktop too, so only own_desktop_ tells that case
  // from a failure.
  if (desktop_name.empty() && !own_desktop_) {
    run.problem = "no window station of the self-test's own: " + why;
    return run;
  }
  // Inheritable handles are half of what the child needs to get its standard streams; the other
  // half is the TRUE passed to CreateProcessW.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Files of their own for each run: a process that has ended may still be
  // letting go of its handles.
  const std::wstring run_name =
      root_path_ + L"\\" + kRunPrefix + std::to_wstring(++runs_);
  const std::wstring out_path = run_name + L"-stdout.txt";
  const std::wstring err_path = run_name + L"-stderr.txt";
  Handle out(CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                         &inherit, CREATE_ALWAYS, 0, nullptr));
  if (!out.valid()) {
    run.problem = Utf8(out_path) + ": " + ErrorText(GetLastError());
    return run;
  }
  Handle err(CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                         &inherit, CREATE_ALWAYS, 0, nullptr));
  if (!err.valid()) {
    run.problem = Utf8(err_path) + ": " + ErrorText(GetLastError());
    return run;
  }
  // Reading NUL gives the end of the file at once, so a read of standard input cannot make the run
  // wait.
  Handle in(CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  if (!in.valid()) {
    run.problem = "NUL: " + ErrorText(GetLastError());
    return run;
  }
  std::wstring desktop = desktop_name;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // A null desktop makes the child use the self-test's own. The name goes in through a copy
  // because the field takes a writable string.
  startup.lpDesktop = own_desktop_ ? nullptr : &desktop[0];
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  // CreateProcessW may write into the command line, so it has to be a buffer of its own; the
  // quotes keep a path with spaces in one piece.
  std::wstring command = L"\"" + program + L"\" update";
  std::vector<wchar_t> block = EnvironmentBlock(environment);
  PROCESS_INFORMATION process = {};
  // A scenario may have turned them on for its own setting up.
  if (!machine_.keep_privileges && !DisableOverridingPrivileges()) {
    // The child's token takes over the privileges as they stand at its start, so a run with them
    // still on would not test what an ordinary start does.
    run.problem = "the self-test's privileges cannot be turned off: " +
                  ErrorText(GetLastError());
    return run;
  }
  const double started = Now();
  if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      block.data(), upd_path_.c_str(), &startup, &process)) {
    run.problem = "korvane.exe cannot be started: " + ErrorText(GetLastError());
    return run;
  }
  run.started = true;
  CloseHandle(process.hThread);
  out.Close();
  err.Close();
  in.Close();
  std::vector<HWND> seen;
  for (;;) {
    // On the hidden desktop one wait covers the whole limit. On the self-test's own the wait is
    // cut into steps of 100 ms to answer boxes in between, and the clock decides when the limit
    // has passed.
    const DWORD step = own_desktop_ ? 100 : timeout_ms_;
    if (WaitForSingleObject(process.hProcess, step) == WAIT_OBJECT_0) break;
    if (own_desktop_) AnswerNotices(process.dwProcessId, &seen, &run);
    if (!own_desktop_ || (Now() - started) * 1000 > timeout_ms_) {
      run.timed_out = true;
      TerminateProcess(process.hProcess, 255);
      // Lets the termination finish before the exit status and the output files are read.
      WaitForSingleObject(process.hProcess, 10000);
      break;
    }
  }
  // Taken before EndStarted, whose waits for window titles would otherwise count as korvane.exe's
  // time.
  run.seconds = Now() - started;
  if (own_desktop_) {
    for (HWND window : TopWindowsOf(process.dwProcessId)) {
      run.left += " the window \"" + Utf8(WindowText(window)) + "\"";
    }
    // Has to come before the process handle is closed, because EndStarted needs it for the start
    // time.
    EndStarted(process.hProcess, process.dwProcessId, &run);
  }
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hProcess);
  run.out = ReadPath(out_path);
  run.err = ReadPath(err_path);
  ReadFileAt(upd_.get(), L"korvane.log", &run.log);
  // Kept for LogHasLine and LogHasLineStarting. A run that returned early leaves the log of the
  // one before it here.
  last_log_ = run.log;
  return run;
}

// Only ever raises the limit: asking for 20000 when it is 60000 changes nothing.
void Context::AllowAtLeast(DWORD ms) {
  if (timeout_ms_ < ms) timeout_ms_ = ms;
}

// Returns an empty string when the runs after it will use the self-test's own desktop, else the
// reason why they cannot; own_desktop_ is set only once every check has passed.
std::string Context::RunOnOwnDesktop() {
  USEROBJECTFLAGS flags = {};
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr ||
      !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags,
                                 nullptr)) {
    return "the self-test's window station cannot be read: " +
           ErrorText(GetLastError());
  }
  if (!(flags.dwFlags & WSF_VISIBLE)) {
    return "the self-test runs in a window station that nobody sees";
  }
  // A desktop without a display (Wine without an X server) makes no
  // window, and a box there returns at once, unseen.
  HWND probe = CreateWindowExW(0, L"STATIC", L"korvane-selftest", WS_POPUP, 0,
                               0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) {
    const DWORD error = GetLastError();
    return "no window can be made on the self-test's desktop" +
           (error != ERROR_SUCCESS ? ": " + ErrorText(error)
                                   : std::string(" (it has no display)"));
  }
  DestroyWindow(probe);
  own_desktop_ = true;
  return "";
}

// key_ keeps its name, so a later Run makes no new key but goes straight to setting the path under
// the same one.
void Context::ForgetPath() {
  if (!key_.empty()) machine_.registry->DeleteKey(key_);
}

bool Context::LogHasLine(const std::string& prefix, const std::wstring& middle,
                         const std::string& suffix) const {
  // The line breaks on both sides demand a whole line: "copied a" does not match "copied ab". The
  // log's very first line has no break before it and is not found. Only |middle| is converted; the
  // other two are compared byte for byte.
  const std::string line = "\r\n" + prefix + Ansi(middle) + suffix + "\r\n";
  return last_log_.find(line) != std::string::npos;
}

bool Context::LogHasLineStarting(const std::wstring& start) const {
  return last_log_.find("\r\n" + Ansi(start)) != std::string::npos;
}

void Context::Expect(bool condition, const std::string& what) {
  if (!condition) failures_.push_back(what);
}

// |reason| is used only when no check failed; otherwise the outcome lists every failure, parted by
// "; ".
Outcome Context::Verdict(const std::string& reason) const {
  if (failures_.empty()) return Pass(reason);
  std::string text;
  for (const std::string& failure : failures_) {
    text += (text.empty() ? "" : "; ") + failure;
  }
  return Fail(text);
}

void Context::ExpectRanToEnd(const KorvaneRun& run) {
  Expect(run.started, "korvane.exe did not start: " + run.problem);
  Expect(!run.timed_out, "korvane.exe did not end within " +
                             std::to_string(timeout_ms_ / 1000) +
                             " s and was ended");
  // Not checked after a timeout, since the status is then the 255 that Run itself gave the
  // process.
  Expect(run.timed_out || run.exit_code == 0,
         "korvane.exe ended with status " + std::to_string(run.exit_code) +
             " (standard error: " + Readable(run.err, 1251) + ")");
}

// Any byte on standard error counts as a notice. Boxes answered on the self-test's own desktop are
// in run.notices, which this does not look at.
void Context::ExpectNoNotice(const KorvaneRun& run) {
  Expect(run.err.empty(), "a notice came: " + Readable(run.err, 1251));
}

void Context::ExpectCopyFailureNotice(const KorvaneRun& run,
                                      const std::wstring& name) {
  // The closing full stop is part of the match, so a notice for "held.dllx" does not pass for
  // "held.dll".
  const std::string notice =
      std::string(kTextsCp1251.copy_failed) + Ansi(name) + ".";
  Expect(run.err.find(notice) != std::string::npos,
         "no copy-failure notice for " + Utf8(name) +
             " (standard error: " + Readable(run.err, 1251) + ")");
}

void Context::ExpectFile(HANDLE folder, const std::wstring& path,
                         const std::string& contents,
                         const std::string& where) {
  std::string read;
  if (!ReadFileAt(folder, path, &read)) {
    Expect(false, where + "\\" + Utf8(path) + " is missing");
  } else {
    // The whole contents are compared but only the first 40 bytes of each shown, so two long files
    // that differ later look alike in the message.
    Expect(read == contents, where + "\\" + Utf8(path) + " holds \"" +
                                 read.substr(0, 40) + "\", not \"" +
                                 contents.substr(0, 40) + "\"");
  }
}

void Context::ExpectMissing(HANDLE folder, const std::wstring& path,
                            const std::string& where) {
  Expect(!Exists(folder, path), where + "\\" + Utf8(path) + " is there");
}

void Context::ExpectUpdateHoldsOnly(const std::vector<std::wstring>& also) {
  // These three belong to the run itself. The check goes one way: a name in |also| that is absent
  // is no failure, so scenarios check with ExpectFile that such a file stayed.
  std::vector<std::wstring> allowed = {L"korvane.exe", L"softname.ini",
                                       L"korvane.log"};
  allowed.insert(allowed.end(), also.begin(), also.end());
  std::string extra;
  for (const std::wstring& name : NamesIn(upd_.get())) {
    bool known = false;
    for (const std::wstring& a : allowed) known = known || a == name;
    if (!known) extra += " " + Utf8(name);
  }
  Expect(extra.empty(), "left in the update:" + extra);
}

void Context::TakeOutsideSnapshot() {
  outside_before_ = Snap(outside_.get());
  root_names_before_ = NamesIn(root_.get());
}

void Context::ExpectOutsideUnchanged() {
  // Without a snapshot there would be nothing to compare with, so a forgotten TakeOutsideSnapshot
  // is reported as a failure of its own.
  Expect(outside_before_.size() >= 3, "no snapshot of outside\\ was taken");
  const std::string changes =
      Differences(outside_before_, Snap(outside_.get()));
  Expect(changes.empty(), "outside\\ changed:" + changes);
  std::string appeared;
  for (const std::wstring& name : NamesIn(root_.get())) {
    // Run makes its output files in the root after the snapshot, so they are not counted as new. A
    // name that has gone from the root is not reported.
    if (name.compare(0, wcslen(kRunPrefix), kRunPrefix) == 0) continue;
    bool known = false;
    for (const std::wstring& before : root_names_before_) {
      known = known || before == name;
    }
    if (!known) appeared += " " + Utf8(name);
  }
  Expect(appeared.empty(), "new beside the two folders:" + appeared);
}

}  // namespace korvane::selftest
