// hold_files.exe: a Windows program of the tests under Wine that holds files
// open, as another program using them would.
//
//   hold_files.exe <milliseconds> <access> <sharing> <path>...
//
// Opens every path for reading ("r"), for reading and writing ("rw"), or
// with READ_CONTROL, WRITE_DAC and WRITE_OWNER alone ("dac"), which no
// sharing mode refuses, as <access> says, sharing it as <sharing> says (any
// of the letters r, w and d for read, write and delete sharing, or "-" for
// none), writes "held" and a line end to standard output once all are open,
// keeps them open for <milliseconds> and ends. Before it ends, "rw+" writes
// kHolderWrite at the start of every file through the handle it held and
// "dac+" gives every file, through that handle, kHolderDacl, a DACL that
// lets everyone do everything; either then writes the line "wrote". With
// <access> "load" it loads every path as a DLL instead, as a program loads
// its own (<sharing> is not read). A path that cannot be opened, loaded,
// written or given the DACL ends it at once with status 1 and the system's
// error code. Copied elsewhere and started there, it is also a running
// program whose own file is held as Windows holds a program's.

#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <vector>

namespace {

const char kHolderWrite[] = "written by the holder";
const char kHolderDacl[] = "D:P(A;;FA;;;WD)";

// Does to |file| what |access| says a holder does at the end of its hold.
bool ChangeAtTheEnd(HANDLE file, const char* access) {
  if (strcmp(access, "rw+") == 0) {
    DWORD written = 0;
    return SetFilePointer(file, 0, nullptr, FILE_BEGIN) !=
               INVALID_SET_FILE_POINTER &&
           WriteFile(file, kHolderWrite, sizeof kHolderWrite - 1, &written,
                     nullptr) &&
           written == sizeof kHolderWrite - 1;
  }
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          kHolderDacl, SDDL_REVISION_1, &security, nullptr)) {
    return false;
  }
  const bool set =
      SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, security);
  LocalFree(security);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: hold_files <milliseconds> <access> <sharing> <path>...\n");
    return 2;
  }
  const DWORD milliseconds = strtoul(argv[1], nullptr, 10);
  DWORD access = GENERIC_READ;
  if (strchr(argv[2], 'w') != nullptr) access |= GENERIC_WRITE;
  if (strncmp(argv[2], "dac", 3) == 0) {
    access = READ_CONTROL | WRITE_DAC | WRITE_OWNER;
  }
  const bool change_after = strchr(argv[2], '+') != nullptr;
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
  if (change_after) {
    for (HANDLE file : held) {
      if (!ChangeAtTheEnd(file, argv[2])) {
        printf("cannot change: error %lu\n", GetLastError());
        return 1;
      }
    }
    printf("wrote\n");
    fflush(stdout);
  }
  for (HANDLE file : held) CloseHandle(file);
  return 0;
}
