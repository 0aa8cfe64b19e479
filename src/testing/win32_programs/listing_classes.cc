// A Windows program for the tests: lists a folder as korvane.exe does,
// while a stand-in for NtQueryDirectoryFile refuses some classes of
// directory information or fails part-way.
//
//   listing_classes <folder> <mode>
//
// Modes: "all" (nothing refused), "full" (the class with file ids
// refused), "plain" (both richer classes refused), "break" (the second
// batch fails with STATUS_ACCESS_DENIED). Prints one line per entry, its
// UTF-8 name and its attributes in hex, then "classes" and the classes
// asked for in order, then "failure" and the listing's failure, if any.

#include <stdio.h>

#include <string>
#include <vector>

#include "win32/spelling.h"
#include "win32/system_calls_test_helper.h"
#include "win32/system_platform.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(
    HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
    PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
    FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
    PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace {

using korvane::internal::DirectoryClass;

constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);

std::string mode;
std::vector<int> asked;
int calls = 0;

NTSTATUS Query(HANDLE folder, void* buffer, ULONG length, DirectoryClass kind,
               bool restart) {
  asked.push_back(static_cast<int>(kind));
  if ((mode == "full" || mode == "plain") && kind == DirectoryClass::kIdBoth) {
    return kInvalidInfoClass;
  }
  if (mode == "plain" && kind == DirectoryClass::kFull) {
    return kInvalidInfoClass;
  }
  if (mode == "break" && ++calls == 2) return kAccessDenied;
  IO_STATUS_BLOCK status_block = {};
  // One entry a batch, so that a failure part-way comes after the first.
  return NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status_block,
                              buffer, length,
                              static_cast<FILE_INFORMATION_CLASS>(kind),
                              mode == "break", nullptr, restart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::string folder =
      korvane::internal::Narrow(argv[1], wcslen(argv[1]));
  mode = korvane::internal::Narrow(argv[2], wcslen(argv[2]));
  korvane::internal::Win32Platform platform;
  std::string reason;
  std::unique_ptr<korvane::Folder> opened =
      platform.OpenFolder(folder, true, &reason);
  if (!opened) {
    printf("cannot open: %s\n", reason.c_str());
    return 1;
  }
  korvane::internal::SystemCalls calls = korvane::internal::SystemsOwnCalls();
  calls.query_directory = Query;
  korvane::internal::ScopedSystemCalls replacement(calls);
  std::unique_ptr<korvane::Listing> listing = opened->List();
  korvane::FindData entry;
  while (listing->Next(&entry)) {
    printf("%s %x\n", entry.name.c_str(), entry.attributes);
  }
  printf("classes");
  for (int kind : asked) printf(" %d", kind);
  printf("\nfailure %s\n", listing->Failure().c_str());
  return 0;
}
