// Scenarios of files in use: a program running from the working folder and
// a DLL loaded from it, whose files Windows lets be renamed but not
// replaced, and a file held without sharing, whose holder the log names.

#include <cwchar>
#include <string>
#include <vector>

#include "selftest/selftest.h"
// Its types come from windows.h, which selftest.h includes.
#include <restartmanager.h>

namespace korvane::selftest {
namespace {

constexpr wchar_t kAsidePrefix[] = L".korvane-old-";

bool ReadPath(const std::wstring& path, std::string* contents) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return false;
  contents->clear();
  char buffer[1 << 16];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got) {
    contents->append(buffer, got);
  }
  return true;
}

// The names of |folder|'s entries; false where it cannot be listed.
bool NamesIn(HANDLE folder, std::vector<std::wstring>* names) {
  std::vector<Listed> entries;
  names->clear();
  if (!ListFolder(folder, &entries)) return false;
  for (const Listed& entry : entries) names->push_back(entry.name);
  return true;
}

// The name korvane gives an old file it sets aside: the prefix and six
// hexadecimal digits in capitals.
bool IsAsideName(const std::wstring& name) {
  const size_t prefix = wcslen(kAsidePrefix);
  if (name.size() != prefix + 6 || name.compare(0, prefix, kAsidePrefix) != 0)
    return false;
  for (size_t i = prefix; i < name.size(); ++i) {
    const wchar_t d = name[i];
    if (!((d >= L'0' && d <= L'9') || (d >= L'A' && d <= L'F'))) return false;
  }
  return true;
}

bool Has(const std::vector<std::wstring>& names, const std::wstring& name) {
  for (const std::wstring& have : names)
    if (have == name) return true;
  return false;
}

// The common course: |name| of the working folder holds |old| and is held
// by a running program or a loaded DLL until |let_go| ends that (true where
// it was still in use until then); the update brings new contents. The run
// replaces it with no notice, the old file set aside where the system would
// not replace it, under an aside's name and beside the note and nothing
// else; the next run after the holder let go leaves the working folder as
// it was before, but for the new contents.
template <typename LetGo>
Outcome ReplacedWhileInUse(Context& c, const std::wstring& name,
                           const std::string& old, LetGo let_go,
                           const std::string& what) {
  const std::string fresh = old + "new";
  if (!NT_SUCCESS(WriteFileAt(c.upd(), name, fresh))) {
    return Fail("setting up the update");
  }
  std::vector<std::wstring> before;
  if (!NamesIn(c.app(), &before)) {
    let_go();
    return Fail("listing app");
  }
  c.TakeOutsideSnapshot();
  KorvaneRun run = c.Run();
  if (run.registry_refused) {
    let_go();
    return Skip(run.problem, true);
  }
  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), name, fresh, "app");
  c.ExpectUpdateHoldsOnly({});
  std::wstring app;
  FinalPath(c.app(), &app);
  std::wstring aside;
  std::vector<std::wstring> after;
  c.Expect(NamesIn(c.app(), &after), "app cannot be listed after the run");
  for (const std::wstring& entry : after) {
    if (Has(before, entry) || entry == L".korvane-asides") continue;
    std::string contents;
    const bool old_file = IsAsideName(entry) && aside.empty() &&
                          ReadFileAt(c.app(), entry, &contents) &&
                          contents == old;
    c.Expect(old_file, "an entry in app that is not the old file set aside: " +
                           Utf8(entry));
    if (old_file) aside = entry;
  }
  c.Expect(aside.empty() || Has(after, L".korvane-asides"),
           "the aside has no note beside it");
  if (!aside.empty()) {
    c.Expect(c.LogHasLine("", app + L"\\" + name +
                                  L" in use: old file set aside as " + aside),
             "korvane.log does not name " + Utf8(name) + " and its aside");
  }
  const bool ran_on = let_go();
  c.Expect(ran_on, what + " did not stay in use through the run");

  KorvaneRun again = c.Run();
  c.ExpectRanToEnd(again);
  c.ExpectNoNotice(again);
  if (!aside.empty()) {
    c.Expect(c.LogHasLine("Old file ", app + L"\\" + aside, " removed"),
             "the next run does not say the aside was removed");
  }
  std::vector<std::wstring> last;
  c.Expect(NamesIn(c.app(), &last), "app cannot be listed after the next run");
  std::string left;
  for (const std::wstring& entry : last) {
    if (!Has(before, entry)) left += " " + Utf8(entry);
  }
  c.Expect(left.empty(), "left in app after the next run:" + left);
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      aside.empty()
          ? what + " replaced in place while in use, with no aside"
          : what +
                " set aside and replaced while in use; the aside went at "
                "the next run");
}

// Restart Manager of the system folder, asked who holds |path|: the ids of
// the processes it names, or why it could not be asked.
std::string AskRestartManager(const std::wstring& path,
                              std::vector<DWORD>* ids) {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return "no system folder";
  HMODULE module = LoadLibraryExW(
      (std::wstring(system, length) + L"\\rstrtmgr.dll").c_str(), nullptr, 0);
  if (module == nullptr) return "no rstrtmgr.dll: " + ErrorText(GetLastError());
  auto find = [module](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(module, name));
  };
  auto start =
      reinterpret_cast<decltype(&RmStartSession)>(find("RmStartSession"));
  auto add = reinterpret_cast<decltype(&RmRegisterResources)>(
      find("RmRegisterResources"));
  auto list = reinterpret_cast<decltype(&RmGetList)>(find("RmGetList"));
  auto end = reinterpret_cast<decltype(&RmEndSession)>(find("RmEndSession"));
  if (!start || !add || !list || !end) return "Restart Manager lacks a call";
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  DWORD error = start(&session, 0, key);
  if (error != ERROR_SUCCESS) return "RmStartSession: " + ErrorText(error);
  LPCWSTR files[] = {path.c_str()};
  std::vector<RM_PROCESS_INFO> infos(16);
  UINT needed = 0;
  UINT count = static_cast<UINT>(infos.size());
  DWORD reasons = 0;
  error = add(session, 1, files, 0, nullptr, 0, nullptr);
  if (error == ERROR_SUCCESS) {
    error = list(session, &needed, &count, infos.data(), &reasons);
  }
  end(session);
  if (error != ERROR_SUCCESS) return "RmGetList: " + ErrorText(error);
  for (UINT i = 0; i < count && i < infos.size(); ++i) {
    ids->push_back(infos[i].Process.dwProcessId);
  }
  return "";
}

}  // namespace

Outcome RunningProgram(Context& c) {
  std::string program;
  if (!ReadPath(c.machine().korvane, &program) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"app.exe", program))) {
    return Fail("setting up the program");
  }
  // Started and kept suspended: its image is mapped as a running
  // program's is, and none of its code runs.
  const std::wstring path = c.app_path() + L"\\app.exe";
  std::wstring command = L"\"" + path + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                      c.root_path().c_str(), &startup, &process)) {
    return Skip("the program cannot be started from the working folder: " +
                ErrorText(GetLastError()));
  }
  Handle process_handle(process.hProcess);
  Handle thread(process.hThread);
  auto end_it = [&process_handle]() {
    const bool running =
        WaitForSingleObject(process_handle.get(), 0) == WAIT_TIMEOUT;
    TerminateProcess(process_handle.get(), 0);
    WaitForSingleObject(process_handle.get(), 30000);
    return running;
  };
  return ReplacedWhileInUse(c, L"app.exe", program, end_it,
                            "the running program's file");
}

Outcome LoadedDll(Context& c) {
  const std::string& dll = c.machine().planted_dll;
  if (dll.empty() || !NT_SUCCESS(WriteFileAt(c.app(), L"lib.dll", dll))) {
    return Fail("setting up the DLL");
  }
  // Mapped as a loaded DLL is; its code does not run.
  HMODULE module = LoadLibraryExW((c.app_path() + L"\\lib.dll").c_str(),
                                  nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) {
    return Skip("the DLL cannot be loaded from the working folder: " +
                ErrorText(GetLastError()));
  }
  // Still mapped as an image when let go: nothing unloaded it meanwhile.
  auto free_it = [module]() {
    MEMORY_BASIC_INFORMATION region = {};
    const bool mapped =
        VirtualQuery(module, &region, sizeof region) == sizeof region &&
        region.State == MEM_COMMIT && region.Type == MEM_IMAGE &&
        region.AllocationBase == module;
    return FreeLibrary(module) != 0 && mapped;
  };
  return ReplacedWhileInUse(c, L"lib.dll", dll, free_it, "the loaded DLL");
}

Outcome HeldFileNamesItsHolder(Context& c) {
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"held.dll", "new held")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"held.dll", "old held"))) {
    return Fail("setting up the files");
  }
  Handle held(CreateFileW((c.app_path() + L"\\held.dll").c_str(), GENERIC_READ,
                          0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!held.valid()) {
    return Fail("holding the target: " + ErrorText(GetLastError()));
  }
  std::wstring app;
  FinalPath(c.app(), &app);
  const std::wstring path = app + L"\\held.dll";
  std::vector<DWORD> ids;
  const std::string why = AskRestartManager(path, &ids);
  const DWORD self = GetCurrentProcessId();
  if (!why.empty()) return Skip(why);
  bool named = false;
  for (DWORD id : ids) named = named || id == self;
  if (!named) {
    return Skip(
        "Restart Manager here does not name this program as the "
        "holder of a file it holds (" +
        std::to_string(ids.size()) + " processes named)");
  }
  wchar_t module[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring program = module;
  program = program.substr(program.find_last_of(L"\\/") + 1);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  held.Close();
  if (run.registry_refused) return Skip(run.problem, true);
  c.ExpectRanToEnd(run);
  c.ExpectCopyFailureNotice(run, L"held.dll");
  c.ExpectFile(c.app(), L"held.dll", "old held", "app");
  c.ExpectFile(c.upd(), L"held.dll", "new held", "upd");
  const std::wstring holder = program + L" (" + std::to_wstring(self) + L")";
  c.Expect(c.LogHasLineStarting(path + L" held by ") &&
               run.log.find(Utf8(holder)) != std::string::npos,
           "korvane.log does not name " + Utf8(holder) + " as the holder");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the held target stays whole with a notice, and korvane.log names its "
      "holder");
}

}  // namespace korvane::selftest
