// load_by_name.exe: a program of the Wine tests that leaves the DLL search
// as it is, as most programs do: it shows a message box, which loads DLLs
// of its own, and loads DLLs by their bare names.
//
//   load_by_name.exe [--box=<caption>] <dll>...
//
// With --box, first shows a message box with that caption and waits until
// it is closed. Then writes one line for each DLL: "<dll> <full path>" once
// loaded, or "<dll> error <code>". The exit status is the number that
// failed.

#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  constexpr wchar_t kBox[] = L"--box=";
  constexpr size_t kBoxLength = sizeof kBox / sizeof kBox[0] - 1;
  if (argc > 1 && wcsncmp(argv[1], kBox, kBoxLength) == 0) {
    MessageBoxW(nullptr, L"A box of load_by_name", argv[1] + kBoxLength,
                MB_OK | MB_TASKMODAL);
    first = 2;
  }
  int failed = 0;
  for (int i = first; i < argc; ++i) {
    HMODULE module = LoadLibraryW(argv[i]);
    if (module == nullptr) {
      printf("%ls error %lu\n", argv[i], GetLastError());
      ++failed;
      continue;
    }
    wchar_t path[MAX_PATH + 1] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    printf("%ls %ls\n", argv[i], path);
  }
  fflush(stdout);
  return failed;
}
