// The system calls that decide how a copy is put in place, made durable and
// given its security, how a folder is listed, and the steps of setting a
// file aside, held in one table so that a test can play a system that lacks
// a call or refuses it (Wine has no NtFlushBuffersFileEx, keeps no DACL,
// shows no owner of a link and no reparse point, makes no junction), count
// the calls, or stop between two steps. Only the tests' helper
// (system_calls_test_helper.h) puts another table in force.

#ifndef KORVANE_PLATFORM_WIN32_SYSTEM_CALLS_H_
#define KORVANE_PLATFORM_WIN32_SYSTEM_CALLS_H_

#include "win32/handles.h"
// Its types come from windows.h.
#include <restartmanager.h>

namespace korvane::internal {

// The classes of directory information a listing asks for, richest first:
// FileIdBothDirectoryInformation, FileFullDirectoryInformation,
// FileDirectoryInformation.
enum class DirectoryClass : int { kIdBoth = 37, kFull = 2, kPlain = 1 };

// NtQueryDirectoryFile, as a listing asks it: one batch of entries of the
// class |kind| into |buffer|, from the start where |restart|.
using QueryDirectoryCall = NTSTATUS (*)(HANDLE folder, void* buffer,
                                        ULONG length, DirectoryClass kind,
                                        bool restart);

// The steps of setting an old file aside (asides.h).
enum class AsideStep {
  kNoted,     ///< an old file's name is in the note, the file not yet aside
  kSetAside,  ///< the old file is aside, its copy not yet in its place
  kPlaced,    ///< the copy took the name, the note not yet marked
};

/// Restart Manager's calls, which name the processes that hold a file.
struct RestartManagerCalls {
  DWORD(WINAPI* start_session)(DWORD* session, DWORD flags, WCHAR* key);
  DWORD(WINAPI* register_resources)
  (DWORD session, UINT files, LPCWSTR names[], UINT applications,
   RM_UNIQUE_PROCESS processes[], UINT services, LPCWSTR service_names[]);
  DWORD(WINAPI* get_list)
  (DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO infos[],
   DWORD* reasons);
  DWORD(WINAPI* end_session)(DWORD session);
};

struct SystemCalls {
  /// NtCreateFile, as asked for an entry of a held folder.
  NTSTATUS(NTAPI* create_file)
  (PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
   PIO_STATUS_BLOCK status, PLARGE_INTEGER allocation, ULONG attributes,
   ULONG share, ULONG disposition, ULONG options, PVOID ea, ULONG ea_size);
  /// NtSetInformationFile: renames, deletions, attributes and times.
  NTSTATUS(NTAPI* set_information)
  (HANDLE file, PIO_STATUS_BLOCK status, PVOID info, ULONG size,
   FILE_INFORMATION_CLASS kind);
  /// NtFlushBuffersFileEx where the system has it; null where it has not.
  /// Used only on Windows 10 and later (get_version): Windows 8 documents
  /// a routine of that name with other parameters.
  NTSTATUS(NTAPI* flush_buffers_ex)
  (HANDLE file, ULONG flags, PVOID parameters, ULONG parameters_size,
   PIO_STATUS_BLOCK status);
  /// FlushFileBuffers.
  BOOL(WINAPI* flush_buffers)(HANDLE file);
  /// GetKernelObjectSecurity and SetKernelObjectSecurity.
  BOOL(WINAPI* get_security)
  (HANDLE object, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor,
   DWORD size, LPDWORD needed);
  BOOL(WINAPI* set_security)
  (HANDLE object, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor);
  /// GetFileInformationByHandleEx, as asked for an entry's attributes and
  /// reparse tag (Wine shows no reparse point).
  BOOL(WINAPI* get_information_ex)
  (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
  /// Restart Manager, from rstrtmgr.dll of the system folder, loaded on the
  /// first call; null where the system has none or lacks a call.
  const RestartManagerCalls* (*restart_manager)();
  /// DeviceIoControl, as asked for a reparse point's data (Wine makes no
  /// junction).
  BOOL(WINAPI* control)
  (HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
   DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped);
  /// RtlGetVersion: the system's own version, whatever the manifest says.
  NTSTATUS(NTAPI* get_version)(PRTL_OSVERSIONINFOW info);
  /// SetProcessMitigationPolicy where the system has it; null where not.
  BOOL(WINAPI* set_mitigation_policy)
  (PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T size);
  /// GetDriveTypeW and CreateFileW, as asked for the root of a drive or of
  /// a volume by its GUID name on a working folder link's way (Wine opens
  /// no volume's root by its GUID name).
  UINT(WINAPI* drive_type)(LPCWSTR root);
  HANDLE(WINAPI* open_root)
  (LPCWSTR root, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
   DWORD disposition, DWORD flags, HANDLE templet);
  /// Wine's wine_get_version from ntdll.dll, which tells Wine from Windows;
  /// null on Windows.
  const char*(CDECL* wine_version)();
  /// NtQueryDirectoryFile, for file systems that refuse a class or fail
  /// part-way.
  QueryDirectoryCall query_directory;
  /// Told of each step of setting a file aside; null in korvane.exe (the
  /// kill soak's build stops the run there).
  void (*aside_step)(AsideStep step);
};

/// The calls in force: the system's own unless a test replaced them.
const SystemCalls& Calls();

/// The system's own calls, looked up once.
const SystemCalls& SystemsOwnCalls();

class SystemCallsTestHelper;

// Which table Calls() gives: only the tests' helper may change it.
class CallsInForce {
 private:
  friend const SystemCalls& Calls();
  friend class SystemCallsTestHelper;
  static const SystemCalls* replaced_;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_SYSTEM_CALLS_H_
