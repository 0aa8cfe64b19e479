// planted_dll.dll: a DLL of the Wine tests, copied under the names of system
// DLLs into a folder where no DLL should be loaded from. Whenever a process
// loads it, it leaves a mark: an empty file named "<its own name>@<the
// program's name>" in the folder that the environment variable
// KORVANE_PLANTED_MARKS names, or beside itself where that is not set.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// The last part of a path.
const wchar_t* BaseName(const wchar_t* path) {
  const wchar_t* base = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/') base = p + 1;
  }
  return base;
}

void LeaveMark(HMODULE self) {
  wchar_t own[MAX_PATH + 1] = {};
  wchar_t program[MAX_PATH + 1] = {};
  wchar_t folder[MAX_PATH + 1] = {};
  if (GetModuleFileNameW(self, own, MAX_PATH) == 0) return;
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  const DWORD length =
      GetEnvironmentVariableW(L"KORVANE_PLANTED_MARKS", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    lstrcpynW(folder, own, static_cast<int>(BaseName(own) - own));
  }
  wchar_t mark[3 * MAX_PATH + 4] = {};
  lstrcpyW(mark, folder);
  lstrcatW(mark, L"\\");
  lstrcatW(mark, BaseName(own));
  lstrcatW(mark, L"@");
  lstrcatW(mark, BaseName(program));
  HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMark(instance);
  return TRUE;
}
