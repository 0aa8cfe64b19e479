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

std::wstring FromAnsi(const std::string& bytes) {
  const int count = static_cast<int>(bytes.size());
  const int size =
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, &wide[0], size);
  }
  return wide;
}

// The marks left in |root|'s folder marks since the last call
// ("<dll>@<program>"), removed. The folder is opened afresh each time:
// Wine lists a handle's folder as it was at the handle's first listing.
std::vector<std::wstring> TakeMarks(HANDLE root) {
  Handle marks;
  std::vector<Listed> entries;
  std::vector<std::wstring> names;
  if (!NT_SUCCESS(OpenAt(
          root, L"marks", FILE_LIST_DIRECTORY | FILE_TRAVERSE,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
          FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE, &marks)) ||
      !ListFolder(marks.get(), &entries)) {
    names.push_back(L"(the folder marks cannot be listed)");
    return names;
  }
  for (const Listed& entry : entries) {
    names.push_back(entry.name);
    RemoveTree(marks.get(), entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The marker DLL planted beside korvane.exe under every name, run hidden
// or, |visible|, on the self-test's own desktop with a held target, so
// that korvane.exe shows a notice and starts the log viewer as well.
Outcome PlantAndRun(Context& c, bool visible) {
  const Machine& m = c.machine();
  if (m.planted_dll.empty() || m.dll_loader.empty()) {
    return Fail("the marker DLL or the loader is missing from the self-test");
  }
  if (visible) {
    const std::string why = c.RunOnOwnDesktop();
    if (!why.empty()) return Skip(why);
  }
  if (!NT_SUCCESS(MakeFolder(c.root(), L"marks")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"a.dll", "new a")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), kLoader, m.dll_loader)) ||
      (visible &&
       (!NT_SUCCESS(WriteFileAt(c.upd(), L"held.dll", "new held")) ||
        !NT_SUCCESS(WriteFileAt(c.app(), L"held.dll", "old held"))))) {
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
  for (const std::wstring& mark : TakeMarks(c.root())) {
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
  // Held without sharing: its copy fails, and a notice says so.
  Handle held;
  if (visible) {
    const NTSTATUS held_status =
        OpenAt(c.app(), L"held.dll", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, &held);
    if (!NT_SUCCESS(held_status)) {
      return Fail("holding app\\held.dll: " + StatusText(held_status));
    }
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run(L"", {variable});
  held.Close();
  if (run.registry_refused) return Skip(run.problem, true);

  const std::vector<std::wstring> loaded = TakeMarks(c.root());
  std::string names;
  for (const std::wstring& mark : loaded) names += " " + Utf8(mark);
  c.Expect(loaded.empty(), "planted DLLs were loaded:" + names);
  c.ExpectRanToEnd(run);
  c.ExpectFile(c.app(), L"a.dll", "new a", "app");
  c.ExpectOutsideUnchanged();
  const std::string reachable_text =
      std::to_string(reachable.size()) + " of " +
      std::to_string(PlantedDllNames().size()) +
      " planted names are loaded from its own folder by a program that "
      "leaves the search alone; korvane.exe loaded none of them";
  if (!visible) {
    c.ExpectNoNotice(run);
    return c.Verdict(reachable_text);
  }
  c.Expect(
      c.failed() || run.err.empty(),
      "the notice went to standard error, as where nobody sees it: " + run.err);
  // MessageBoxA reads korvane's text in the ANSI code page.
  const std::wstring copy_failed = FromAnsi(kTextsCp1251.copy_failed);
  bool notice = false;
  std::string shown;
  for (const std::wstring& text : run.notices) {
    notice =
        notice || text.find(copy_failed + L"held.dll.") != std::wstring::npos;
    shown += " \"" + Utf8(text) + "\"";
  }
  c.Expect(notice, "no box with the copy failure of held.dll was shown (" +
                       std::to_string(run.notices.size()) + " shown:" + shown +
                       ")");
  bool viewer = false;
  std::string programs;
  for (const std::wstring& program : run.programs) {
    viewer = viewer || (_wcsnicmp(program.c_str(), L"notepad.exe:", 12) == 0 &&
                        program.find(L"korvane.log") != std::wstring::npos);
    programs += " \"" + Utf8(program) + "\"";
  }
  c.Expect(viewer,
           "no Notepad on korvane.log was started (started:" + programs + ")");
  c.Expect(run.left.empty(), "left behind:" + run.left);
  return c.Verdict(reachable_text +
                   ", with its notice shown and answered and "
                   "Notepad on its log started and ended");
}

}  // namespace

Outcome DllPlanting(Context& c) { return PlantAndRun(c, false); }

Outcome DllPlantingVisible(Context& c) { return PlantAndRun(c, true); }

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
