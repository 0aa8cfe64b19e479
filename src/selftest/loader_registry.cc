// Scenarios of what the loader and the registry decide: DLLs planted beside
// korvane.exe are never loaded into it, and "Path" is read from the
// registry view of korvane.exe's own build.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"

namespace korvane::selftest {
namespace {

constexpr wchar_t kLoader[] = L"load_by_name.exe";

// Runs |program| with |arguments| in |folder| and the variable |variable|
// added, to its end; its exit status, or a reason it could not run.
bool RunPlain(const std::wstring& program, const std::wstring& arguments,
              const std::wstring& folder, const std::wstring& variable,
              DWORD timeout_ms, DWORD* status, std::string* why) {
  std::wstring command = L"\"" + program + L"\" " + arguments;
  std::vector<wchar_t> block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* at = strings; at != nullptr && *at != L'\0';
       at += wcslen(at) + 1) {
    block.insert(block.end(), at, at + wcslen(at) + 1);
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  block.insert(block.end(), variable.begin(), variable.end());
  block.push_back(L'\0');
  block.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      block.data(), folder.c_str(), &startup, &process)) {
    *why = ErrorText(GetLastError());
    return false;
  }
  CloseHandle(process.hThread);
  const bool ended =
      WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 255);
  GetExitCodeProcess(process.hProcess, status);
  CloseHandle(process.hProcess);
  if (!ended) *why = "it did not end";
  return ended;
}

// The marks left since the last call ("<dll>@<program>"), removed.
std::vector<std::wstring> TakeMarks(HANDLE marks) {
  std::vector<Listed> entries;
  ListFolder(marks, &entries);
  std::vector<std::wstring> names;
  for (const Listed& entry : entries) {
    names.push_back(entry.name);
    RemoveTree(marks, entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Outcome DllPlanting(Context& c) {
  const Machine& m = c.machine();
  if (m.planted_dll.empty() || m.dll_loader.empty()) {
    return Fail("the marker DLL or the loader is missing from the self-test");
  }
  Handle marks;
  if (!NT_SUCCESS(MakeFolder(c.root(), L"marks", &marks)) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"a.dll", "new a")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), kLoader, m.dll_loader))) {
    return Fail("setting up the update");
  }
  std::wstring arguments;
  for (const std::wstring& name : PlantedDllNames()) {
    // Read-only: copied but kept, so that they are there all the run long.
    const NTSTATUS status = WriteFileAt(c.upd(), name + L".dll", m.planted_dll,
                                        FILE_ATTRIBUTE_READONLY);
    if (!NT_SUCCESS(status)) {
      return Fail("planting " + Utf8(name) + ".dll: " + StatusText(status));
    }
    arguments += (arguments.empty() ? L"" : L" ") + name + L".dll";
  }
  const std::wstring variable =
      L"KORVANE_PLANTED_MARKS=" + c.root_path() + L"\\marks";

  // A program that leaves the DLL search as it is shows which of the names
  // this system would take from the program's folder.
  DWORD status = 0;
  std::string why;
  if (!RunPlain(c.upd_path() + L"\\" + kLoader, arguments, c.upd_path(),
                variable, m.timeout_ms, &status, &why)) {
    return Fail("the loader did not run: " + why);
  }
  std::set<std::wstring> reachable;
  for (const std::wstring& mark : TakeMarks(marks.get())) {
    reachable.insert(mark.substr(0, mark.find(L'@')));
  }
  RemoveTree(c.upd(), kLoader);
  if (reachable.empty()) {
    return Skip(
        "a program that leaves the DLL search alone loads none of the " +
        std::to_string(PlantedDllNames().size()) +
        " planted DLLs from its own folder here, so planting them shows "
        "nothing (under Wine, only DLLs named in WINEDLLOVERRIDES as native "
        "are)");
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run(L"", {variable});
  if (run.registry_refused) return Skip(run.problem, true);

  const std::vector<std::wstring> loaded = TakeMarks(marks.get());
  std::string names;
  for (const std::wstring& mark : loaded) names += " " + Utf8(mark);
  c.Expect(loaded.empty(), "planted DLLs were loaded:" + names);
  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"a.dll", "new a", "app");
  c.ExpectOutsideUnchanged();
  return c.Verdict(std::to_string(reachable.size()) + " of " +
                   std::to_string(PlantedDllNames().size()) +
                   " planted names are loaded from its own folder by a "
                   "program that leaves the search alone; korvane.exe loaded "
                   "none of them");
}

Outcome RegistryView(Context& c) {
  std::string why;
  if (!c.machine().registry->HasTwoViews(&why)) {
    const bool refused = why.find("one view") == std::string::npos;
    return Skip(why, refused);
  }
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"a.dll", "new a"))) {
    return Fail("setting up the update");
  }
  c.TakeOutsideSnapshot();
  const bool own_64 = c.machine().korvane_64_bit;
  const std::string own = own_64 ? "64-bit" : "32-bit";
  const std::string other = own_64 ? "32-bit" : "64-bit";

  // "Path" in the other view alone is not found.
  KorvaneRun elsewhere = c.Run(L"", {}, /*path_in_other_view=*/true);
  if (elsewhere.registry_refused) return Skip(elsewhere.problem, true);
  c.ExpectRanToEnd(elsewhere);
  c.Expect(
      elsewhere.err.find(kTextsCp1251.no_working_path) != std::string::npos,
      "with \"Path\" in the " + other +
          " view alone, korvane did not say that no path was found");
  c.ExpectFile(c.upd(), L"a.dll", "new a", "upd");
  c.ExpectMissing(c.app(), L"a.dll", "app");

  // In its own view it is.
  c.ForgetPath();
  KorvaneRun found = c.Run();
  c.ExpectRanToEnd(found);
  c.ExpectNoNotice(found);
  c.ExpectFile(c.app(), L"a.dll", "new a", "app");
  c.ExpectOutsideUnchanged();
  return c.Verdict("the " + own + " korvane.exe finds \"Path\" in the " + own +
                   " view and not in the " + other + " one");
}

}  // namespace korvane::selftest
