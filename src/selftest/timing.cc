// What durability costs on this machine: korvane.exe moves a tree of small
// files, half of them over namesakes, and a twin of the tree is copied over
// its namesakes and deleted by plain calls that make nothing durable but
// one flush of the volume at the end. The scenario checks that the move
// landed whole and gives both times and their ratio. Which way korvane
// makes its copies durable here (a batch at a time, or each copy on its
// own) is read off the same call korvane asks first.

#include <cstdio>
#include <string>
#include <vector>

#include "selftest/selftest.h"

extern "C" NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace korvane::selftest {
namespace {

constexpr int kFiles = 2000;
constexpr int kFolders = 10;
constexpr size_t kFileSize = 4096;
// Each copy flushed on its own costs a device flush or two: on a disk,
// tens of milliseconds each.
constexpr DWORD kLeastRunTimeMs = 900000;
constexpr ULONG kFlushNoSync = 0x2;  // FLUSH_FLAGS_NO_SYNC

using FlushBuffersFileExFn = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG,
                                              PIO_STATUS_BLOCK);

std::wstring FolderOf(int folder) {
  wchar_t name[16];
  swprintf(name, 16, L"d%02d", folder);
  return name;
}

std::wstring FileOf(int i) {
  wchar_t name[16];
  swprintf(name, 16, L"\\f%04d.dat", i);
  return FolderOf(i / (kFiles / kFolders)) + name;
}

bool HasNamesake(int i) { return i % 2 == 0; }

std::string Contents(const char* kind, int i) {
  std::string contents = std::string(kind) + " file " + std::to_string(i);
  contents += '\n';
  while (contents.size() < kFileSize) {
    contents += static_cast<char>('a' + (contents.size() + i) % 26);
  }
  return contents;
}

// The update's files below |update|, and their older namesakes below
// |working|.
bool WriteTrees(HANDLE update, HANDLE working, std::string* why) {
  for (int folder = 0; folder < kFolders; ++folder) {
    for (HANDLE root : {update, working}) {
      const NTSTATUS status = MakeFolder(root, FolderOf(folder));
      if (!NT_SUCCESS(status)) {
        *why = Utf8(FolderOf(folder)) + ": " + StatusText(status);
        return false;
      }
    }
  }
  for (int i = 0; i < kFiles; ++i) {
    NTSTATUS status = WriteFileAt(update, FileOf(i), Contents("new", i));
    if (NT_SUCCESS(status) && HasNamesake(i)) {
      status = WriteFileAt(working, FileOf(i), Contents("old", i));
    }
    if (!NT_SUCCESS(status)) {
      *why = Utf8(FileOf(i)) + ": " + StatusText(status);
      return false;
    }
  }
  return true;
}

std::string Seconds(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Which way korvane makes its copies durable on the volume of |folder|: on
// Windows 10 and later it writes its first copy there out with
// NtFlushBuffersFileEx and FLUSH_FLAGS_NO_SYNC, and takes each copy on its
// own where the call is missing or refused, or the system is older (Windows
// 8 documents a routine of that name with other parameters, which is never
// called).
std::string RouteOn(HANDLE folder) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll != nullptr
                      ? GetProcAddress(ntdll, "NtFlushBuffersFileEx")
                      : nullptr;
  auto flush = reinterpret_cast<FlushBuffersFileExFn>(
      reinterpret_cast<void (*)()>(found));
  if (flush == nullptr) {
    return "each copy flushed on its own (ntdll has no NtFlushBuffersFileEx)";
  }
  RTL_OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!NT_SUCCESS(RtlGetVersion(&version)) || version.dwMajorVersion < 10) {
    return "each copy flushed on its own (Windows before 10)";
  }
  Handle probe;
  NTSTATUS status =
      OpenAt(folder, L"route-probe.tmp", GENERIC_WRITE | DELETE, 0, FILE_CREATE,
             FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE |
                 FILE_DELETE_ON_CLOSE,
             &probe);
  if (!NT_SUCCESS(status)) {
    return "route unknown: the probe file cannot be made: " +
           StatusText(status);
  }
  DWORD written = 0;
  if (!WriteFile(probe.get(), "x", 1, &written, nullptr)) {
    return "route unknown: the probe file cannot be written: " +
           ErrorText(GetLastError());
  }
  IO_STATUS_BLOCK status_block = {};
  status = flush(probe.get(), kFlushNoSync, nullptr, 0, &status_block);
  if (!NT_SUCCESS(status)) {
    return "each copy flushed on its own (NtFlushBuffersFileEx refuses "
           "FLUSH_FLAGS_NO_SYNC here: " +
           StatusText(status) + ")";
  }
  return "a batch at a time (NtFlushBuffersFileEx takes FLUSH_FLAGS_NO_SYNC "
         "here)";
}

// The volume that holds |path|, opened so that a flush of it writes out
// its whole cache; that needs administrator rights.
std::string OpenVolume(const std::wstring& path, Handle* volume) {
  wchar_t mount[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(path.c_str(), mount, MAX_PATH + 1)) {
    return "GetVolumePathNameW: " + ErrorText(GetLastError());
  }
  wchar_t name[MAX_PATH + 1] = {};
  std::wstring device;
  if (GetVolumeNameForVolumeMountPointW(mount, name, MAX_PATH + 1)) {
    device = name;
  } else if (mount[0] != L'\0' && mount[1] == L':') {
    device = std::wstring(L"\\\\.\\") + mount[0] + L":";
  } else {
    return "GetVolumeNameForVolumeMountPointW: " + ErrorText(GetLastError());
  }
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  volume->Reset(CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (!volume->valid()) {
    return Utf8(device) + ": " + ErrorText(GetLastError());
  }
  return "";
}

// Copies each file of |source| over its namesake in |target| and deletes
// it, then removes the emptied folders: the move without durability.
std::string PlainMove(const std::wstring& source, const std::wstring& target) {
  for (int i = 0; i < kFiles; ++i) {
    const std::wstring from = source + L"\\" + FileOf(i);
    if (!CopyFileW(from.c_str(), (target + L"\\" + FileOf(i)).c_str(), FALSE)) {
      return "CopyFileW " + Utf8(from) + ": " + ErrorText(GetLastError());
    }
    if (!DeleteFileW(from.c_str())) {
      return "DeleteFileW " + Utf8(from) + ": " + ErrorText(GetLastError());
    }
  }
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::wstring path = source + L"\\" + FolderOf(folder);
    if (!RemoveDirectoryW(path.c_str())) {
      return "RemoveDirectoryW " + Utf8(path) + ": " +
             ErrorText(GetLastError());
    }
  }
  return "";
}

}  // namespace

Outcome DurableMoveTiming(Context& c) {
  std::string why;
  Handle plain_source, plain_target;
  NTSTATUS status = MakeFolder(c.root(), L"plain-src", &plain_source);
  if (NT_SUCCESS(status)) {
    status = MakeFolder(c.root(), L"plain-dst", &plain_target);
  }
  if (!NT_SUCCESS(status)) return Fail("setting up: " + StatusText(status));
  if (!WriteTrees(c.upd(), c.app(), &why) ||
      !WriteTrees(plain_source.get(), plain_target.get(), &why)) {
    return Fail("setting up: " + why);
  }
  const std::string route = RouteOn(c.app());
  c.TakeOutsideSnapshot();

  // The setting-up's writes reach the disk first, where the volume can be
  // flushed, so that neither timed run pays for them.
  Handle volume;
  const std::string no_volume = OpenVolume(c.root_path(), &volume);
  if (volume.valid()) FlushFileBuffers(volume.get());

  const double plain_start = Now();
  const std::string plain_problem =
      PlainMove(c.root_path() + L"\\plain-src", c.root_path() + L"\\plain-dst");
  const double plain_seconds = Now() - plain_start;
  double flush_seconds = 0;
  std::string flush_problem = no_volume;
  if (volume.valid()) {
    const double flush_start = Now();
    if (FlushFileBuffers(volume.get())) {
      flush_seconds = Now() - flush_start;
    } else {
      flush_problem = "FlushFileBuffers: " + ErrorText(GetLastError());
    }
  }

  c.AllowAtLeast(kLeastRunTimeMs);
  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  int wrong = 0;
  std::string first_wrong;
  for (int i = 0; i < kFiles; ++i) {
    std::string read;
    if (!ReadFileAt(c.app(), FileOf(i), &read) || read != Contents("new", i)) {
      if (wrong++ == 0) first_wrong = Utf8(FileOf(i));
    }
  }
  c.Expect(wrong == 0, std::to_string(wrong) + " files of app\\ do not hold " +
                           "the update's contents, the first " + first_wrong);
  for (int folder = 0; folder < kFolders; ++folder) {
    Handle held;
    std::vector<Listed> entries;
    const bool listed =
        NT_SUCCESS(OpenAt(
            c.app(), FolderOf(folder), FILE_LIST_DIRECTORY | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
            FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE |
                FILE_OPEN_FOR_BACKUP_INTENT,
            &held)) &&
        ListFolder(held.get(), &entries);
    c.Expect(listed && entries.size() == kFiles / kFolders,
             "app\\" + Utf8(FolderOf(folder)) + " holds " +
                 std::to_string(entries.size()) + " entries, not " +
                 std::to_string(kFiles / kFolders));
  }
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  if (c.failed()) return c.Verdict("");

  const std::string moved = std::to_string(kFiles) + " files of " +
                            std::to_string(kFileSize) + " bytes (" +
                            std::to_string(kFiles / 2) +
                            " over namesakes) moved whole by korvane.exe in " +
                            Seconds(run.seconds) + ", " + route;
  if (!plain_problem.empty()) {
    return Skip(moved + "; no ratio: the plain copy failed: " + plain_problem);
  }
  std::string plain =
      "a plain copy and delete of the same tree took " + Seconds(plain_seconds);
  if (flush_problem.empty()) {
    plain += " and one flush of the volume " + Seconds(flush_seconds);
  } else {
    plain += " (no flush of the volume: " + flush_problem + ")";
  }
  char ratio[32];
  const double plain_total = plain_seconds + flush_seconds;
  snprintf(ratio, sizeof ratio, "%.1f",
           plain_total > 0 ? run.seconds / plain_total : 0.0);
  return Pass(moved + "; " + plain + ": ratio " + ratio);
}

}  // namespace korvane::selftest
