// korvane-selftest.exe [--only=NAME,...] [--timeout=SECONDS] [--list]
//                      [--planted-names] [--keep-privileges]
//                      [--grant-registry=ACCOUNT | --revoke-registry]
//
// Runs every scenario of the table (or those named) against the korvane.exe
// beside it and prints one line each, PASS, FAIL or SKIP with the reason,
// then "N passed, M failed, K skipped". Exit status 1 when any failed, 2
// when it could not start.
//
// korvane.exe runs without the restore, backup and take-ownership
// privileges on, as a field run does; --keep-privileges leaves on those
// that a scenario turned on, to show which results depend on them.
//
// Each run works in a folder of its own below %TEMP%, named so that no
// earlier run's folder is taken, and removes it at the end; what could not
// be removed is named in the summary.
//
// korvane.exe reads its key below HKEY_LOCAL_MACHINE alone. An account
// without administrator rights cannot write there: an administrator may run
// --grant-registry=ACCOUNT once to let that account make the self-test's
// keys, and --revoke-registry to remove them again.

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "selftest/selftest.h"

// Gathers facts about the machine and the korvane.exe beside this program into one Machine, runs
// the wanted scenarios in table order, each in a Context of its own, and turns their outcomes into
// report lines, counts and an exit status. The DLL search is narrowed by a constructor that runs
// before wmain, so it is settled before Run starts. Options that list names or change registry
// grants return before the work folder is made. The Machine and the Registry it points to live in
// Run's frame and outlast each Context.
extern "C" NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace korvane::selftest {
namespace {

// DLLs come only from System32, as for korvane.exe: the self-test lies
// beside it, where the DLLs of a scenario may be planted.
__attribute__((constructor(101))) void KeepDllSearchInSystem32() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  // Looked up at run time, so that the self-test still starts on a system whose kernel32.dll lacks
  // this function.
  FARPROC found = kernel != nullptr
                      ? GetProcAddress(kernel, "SetDefaultDllDirectories")
                      : nullptr;
  // The step through a plain function pointer keeps compilers from warning about a cast between
  // unlike function types.
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void (*)()>(found));
  if (set_default == nullptr || !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    SetDllDirectoryW(L"");
  }
}

std::string Resource(const wchar_t* name) {
  HRSRC found = FindResourceW(nullptr, name, MAKEINTRESOURCEW(10));  // RCDATA
  HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  // Any failed step above ends here as an empty string, which DllPlanting reports as a missing DLL
  // or loader. The bytes belong to the loaded module, so they are copied and not freed.
  if (bytes == nullptr) return "";
  return std::string(static_cast<const char*>(bytes),
                     SizeofResource(nullptr, found));
}

std::string SystemText() {
  RTL_OSVERSIONINFOW version = {};
  // The size must be set before the call, since it tells the system which version structure it is
  // to fill.
  version.dwOSVersionInfoSize = sizeof version;
  RtlGetVersion(&version);
  char text[64];
  snprintf(text, sizeof text, "Windows %lu.%lu.%lu",
           static_cast<unsigned long>(version.dwMajorVersion),
           static_cast<unsigned long>(version.dwMinorVersion),
           static_cast<unsigned long>(version.dwBuildNumber));
  return text;
}

std::string FileSystemOf(const std::wstring& folder) {
  Handle handle;
  wchar_t name[MAX_PATH + 1] = {};
  if (!OpenFolderPath(folder, &handle, nullptr) ||
      !GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr,
                                     nullptr, name, MAX_PATH + 1)) {
    return "an unknown file system";
  }
  return Utf8(name);
}

const char* Word(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "PASS";
    case Verdict::kFail:
      return "FAIL";
    case Verdict::kSkip:
      return "SKIP";
  }
  return "?";
}

// An empty list wants every scenario, so "--only=" with nothing after it runs the whole table.
bool Wanted(const std::string& name, const std::vector<std::string>& only) {
  if (only.empty()) return true;
  for (const std::string& wanted : only) {
    if (wanted == name) return true;
  }
  return false;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // "a,,b" gives "a" and "b": the empty part between the commas is dropped. After a trailing comma
  // |start| equals the size, where substr still works and yields an empty part.
  while (start <= text.size()) {
    const size_t end = text.find(',', start);
    const std::string part = text.substr(start, end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// A folder of this run's own below %TEMP%: named by the process id, the
// time and a count, so that a folder an earlier run left (a run killed
// half-way, a tree too deep to remove, a process id used again) is never
// taken.
bool MakeRunFolder(std::wstring* work) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring stem = std::wstring(temp) + L"korvane-selftest-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-";
  DWORD error = ERROR_SUCCESS;
  for (int count = 0; count < 100; ++count) {
    *work = stem + std::to_wstring(count);
    if (CreateDirectoryW(work->c_str(), nullptr)) return true;
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) break;
  }
  PrintLine("Cannot make " + Utf8(*work) + ": " + ErrorText(error));
  return false;
}

// The entries that are still in |folder|, or why it cannot be listed.
std::string LeftIn(const std::wstring& folder) {
  Handle handle;
  std::vector<Listed> entries;
  if (!OpenFolderPath(folder, &handle, nullptr) ||
      !ListFolder(handle.get(), &entries)) {
    return "the folder itself";
  }
  std::string names;
  for (const Listed& entry : entries) {
    names += (names.empty() ? "" : ", ") + Utf8(entry.name);
  }
  return names.empty() ? "the folder itself" : names;
}

int Run(int argc, wchar_t** argv) {
  std::vector<std::string> only;
  Machine machine;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = Utf8(argv[i]);
    if (arg.rfind("--only=", 0) == 0) {
      only = SplitCommas(arg.substr(7));
    } else if (arg.rfind("--timeout=", 0) == 0) {
      machine.timeout_ms =
          static_cast<DWORD>(strtoul(arg.c_str() + 10, nullptr, 10) * 1000);
    } else if (arg == "--keep-privileges") {
      machine.keep_privileges = true;
    } else if (arg == "--list") {
      for (const Scenario& scenario : Scenarios()) {
        PrintLine(std::string(scenario.name) + ": " + scenario.title);
      }
      return 0;
    } else if (arg == "--planted-names") {
      std::string names;
      for (const std::wstring& name : PlantedDllNames()) {
        names += (names.empty() ? "" : ",") + Utf8(name);
      }
      PrintLine(names);
      return 0;
    } else if (arg.rfind("--grant-registry=", 0) == 0) {
      return GrantRegistry(WideFromUtf8(arg.substr(17)));
    } else if (arg == "--revoke-registry") {
      return RevokeRegistry();
    } else {
      PrintLine(
          "usage: korvane-selftest [--only=NAME,...] [--timeout=SECONDS] "
          "[--list] [--planted-names] [--keep-privileges] "
          "[--grant-registry=ACCOUNT | --revoke-registry]");
      return 2;
    }
  }
  for (const std::string& name : only) {
    bool known = false;
    for (const Scenario& scenario : Scenarios()) known |= name == scenario.name;
    if (!known) {
      PrintLine("No scenario " + name + " (--list names them)");
      return 2;
    }
  }

  std::vector<wchar_t> own(32768);
  const DWORD length =
      GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
  std::wstring self(own.data(), length);
  machine.self_folder = self.substr(0, self.find_last_of(L'\\'));
  machine.korvane = machine.self_folder + L"\\korvane.exe";
  DWORD kind = 0;
  if (!GetBinaryTypeW(machine.korvane.c_str(), &kind)) {
    PrintLine("No korvane.exe beside the self-test: " + Utf8(machine.korvane) +
              ": " + ErrorText(GetLastError()));
    return 2;
  }
  machine.korvane_64_bit = kind == SCS_64BIT_BINARY;
  machine.elevated = IsElevated();
  machine.planted_dll = Resource(L"PLANTED_DLL");
  machine.dll_loader = Resource(L"DLL_LOADER");

  if (!machine.keep_privileges && !DisableOverridingPrivileges()) {
    PrintLine(
        "Cannot turn off the restore, backup and take-ownership "
        "privileges: " +
        ErrorText(GetLastError()));
    return 2;
  }
  std::wstring work;
  if (!MakeRunFolder(&work)) return 2;
  Handle work_handle;
  if (!OpenFolderPath(work, &work_handle, nullptr) ||
      !FinalPath(work_handle.get(), &machine.work_root)) {
    machine.work_root = work;
  }
  work_handle.Close();
  Registry registry(machine.korvane_64_bit);
  machine.registry = &registry;

  PrintLine("korvane-selftest: " + Utf8(machine.korvane) + " (" +
            (machine.korvane_64_bit ? "64" : "32") + "-bit) on " +
            SystemText() + ", " + (machine.elevated ? "with" : "without") +
            " administrator rights, in " + Utf8(machine.work_root) + " (" +
            FileSystemOf(machine.work_root) + ")");

  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::string for_admin;
  for (const Scenario& scenario : Scenarios()) {
    if (!Wanted(scenario.name, only)) continue;
    Outcome outcome;
    {
      Context context(machine, scenario.name);
      outcome =
          context.problem().empty()
              ? scenario.run(context)
              : Fail("its folders could not be made: " + context.problem());
    }
    PrintLine(std::string(Word(outcome.verdict)) + " " + scenario.name + ": " +
              outcome.reason);
    switch (outcome.verdict) {
      case Verdict::kPass:
        ++passed;
        break;
      case Verdict::kFail:
        ++failed;
        break;
      case Verdict::kSkip:
        ++skipped;
        if (outcome.needs_admin) {
          for_admin +=
              (for_admin.empty() ? "" : ", ") + std::string(scenario.name);
        }
        break;
    }
  }
  Handle parent;
  const std::wstring parent_path = work.substr(0, work.find_last_of(L'\\'));
  if (!OpenFolderPath(parent_path, &parent, nullptr) ||
      !RemoveTreePatiently(parent.get(),
                           work.substr(work.find_last_of(L'\\') + 1))) {
    PrintLine("Note: not removed from " + Utf8(machine.work_root) + ": " +
              LeftIn(machine.work_root));
  }
  if (!for_admin.empty()) {
    PrintLine("Skipped for want of administrator rights: " + for_admin);
  }
  PrintLine(std::to_string(passed) + " passed, " + std::to_string(failed) +
            " failed, " + std::to_string(skipped) + " skipped");
  return failed > 0 ? 1 : 0;
}

}  // namespace
}  // namespace korvane::selftest

int wmain(int argc, wchar_t** argv) {
  return korvane::selftest::Run(argc, argv);
}
