// The table of system calls.

#include "win32/system_calls.h"

#include <string>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(
    HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
    PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
    FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
    PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace korvane::internal {
namespace {

// A function of a loaded system DLL that older systems lack, or null.
template <typename Function>
Function From(const wchar_t* dll, const char* name) {
  HMODULE module = GetModuleHandleW(dll);
  FARPROC found = module != nullptr ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

template <typename Function>
Function FromNtdll(const char* name) {
  return From<Function>(L"ntdll.dll", name);
}

NTSTATUS QueryDirectory(HANDLE folder, void* buffer, ULONG length,
                        DirectoryClass kind, bool restart) {
  IO_STATUS_BLOCK status_block = {};
  return NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status_block,
                              buffer, length,
                              static_cast<FILE_INFORMATION_CLASS>(kind), FALSE,
                              nullptr, restart ? TRUE : FALSE);
}

// rstrtmgr.dll, named by its full path in the system folder: no other
// folder is searched for it.
const RestartManagerCalls* SystemsRestartManager() {
  static const RestartManagerCalls* const calls =
      []() -> const RestartManagerCalls* {
    wchar_t folder[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return nullptr;
    const std::wstring path = std::wstring(folder, length) + L"\\rstrtmgr.dll";
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (module == nullptr) return nullptr;
    auto find = [module](const char* name) {
      return reinterpret_cast<void (*)()>(GetProcAddress(module, name));
    };
    static RestartManagerCalls found;
    found.start_session =
        reinterpret_cast<decltype(found.start_session)>(find("RmStartSession"));
    found.register_resources =
        reinterpret_cast<decltype(found.register_resources)>(
            find("RmRegisterResources"));
    found.get_list =
        reinterpret_cast<decltype(found.get_list)>(find("RmGetList"));
    found.end_session =
        reinterpret_cast<decltype(found.end_session)>(find("RmEndSession"));
    if (!found.start_session || !found.register_resources || !found.get_list ||
        !found.end_session) {
      return nullptr;
    }
    return &found;
  }();
  return calls;
}

}  // namespace

const SystemCalls& SystemsOwnCalls() {
  static const SystemCalls own = {
      NtCreateFile,
      NtSetInformationFile,
      FromNtdll<decltype(SystemCalls::flush_buffers_ex)>(
          "NtFlushBuffersFileEx"),
      FlushFileBuffers,
      GetKernelObjectSecurity,
      SetKernelObjectSecurity,
      GetFileInformationByHandleEx,
      SystemsRestartManager,
      DeviceIoControl,
      FromNtdll<decltype(SystemCalls::get_version)>("RtlGetVersion"),
      From<decltype(SystemCalls::set_mitigation_policy)>(
          L"kernel32.dll", "SetProcessMitigationPolicy"),
      GetDriveTypeW,
      CreateFileW,
      FromNtdll<decltype(SystemCalls::wine_version)>("wine_get_version"),
      QueryDirectory,
      nullptr,
  };
  return own;
}

const SystemCalls* CallsInForce::replaced_ = nullptr;

const SystemCalls& Calls() {
  return CallsInForce::replaced_ != nullptr ? *CallsInForce::replaced_
                                            : SystemsOwnCalls();
}

}  // namespace korvane::internal
