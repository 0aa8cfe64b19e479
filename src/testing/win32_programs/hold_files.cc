// hold_files.exe: a Windows program of the tests under Wine that holds files
// open, as another program using them would.
//
//   hold_files.exe <milliseconds> <access> <sharing> <path>...
//
// Opens every path for reading ("r") or for reading and writing ("rw") as
// <access> says, sharing it as <sharing> says (any of the letters r, w and d
// for read, write and delete sharing, or "-" for none), writes "held" and a
// line end to standard output once all are open, keeps them open for
// <milliseconds> and ends. With <access> "load" it loads every path as a
// DLL instead, as a program loads its own (<sharing> is not read). A path
// that cannot be opened or loaded ends it at once with status 1 and the
// system's error code. Copied elsewhere and started there, it is also a
// running program whose own file is held as Windows holds a program's.

#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: hold_files <milliseconds> <access> <sharing> <path>...\n");
    return 2;
  }
  const DWORD milliseconds = strtoul(argv[1], nullptr, 10);
  DWORD access = GENERIC_READ;
  if (strchr(argv[2], 'w') != nullptr) access |= GENERIC_WRITE;
  DWORD sharing = 0;
  if (strchr(argv[3], 'r') != nullptr) sharing |= FILE_SHARE_READ;
  if (strchr(argv[3], 'w') != nullptr) sharing |= FILE_SHARE_WRITE;
  if (strchr(argv[3], 'd') != nullptr) sharing |= FILE_SHARE_DELETE;
  std::vector<HANDLE> held;
  if (strcmp(argv[2], "load") == 0) {
    for (int i = 4; i < argc; ++i) {
      if (LoadLibraryA(argv[i]) == nullptr) {
        printf("cannot load %s: error %lu\n", argv[i], GetLastError());
        return 1;
      }
    }
    printf("held\n");
    fflush(stdout);
    Sleep(milliseconds);
    return 0;
  }
  for (int i = 4; i < argc; ++i) {
    HANDLE file = CreateFileA(argv[i], access, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      printf("cannot open %s: error %lu\n", argv[i], GetLastError());
      return 1;
    }
    held.push_back(file);
  }
  printf("held\n");
  fflush(stdout);
  Sleep(milliseconds);
  for (HANDLE file : held) CloseHandle(file);
  return 0;
}
