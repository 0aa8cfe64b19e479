// The table of system calls and its replacement for tests.

#include "win32/system_calls.h"

namespace korvane::internal {
namespace {

// A function of ntdll.dll that older systems lack, or null.
template <typename Function>
Function FromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

const SystemCalls* in_force = nullptr;

}  // namespace

const SystemCalls& SystemsOwnCalls() {
  static const SystemCalls own = {
      NtSetInformationFile,
      FromNtdll<decltype(SystemCalls::flush_buffers_ex)>(
          "NtFlushBuffersFileEx"),
      FlushFileBuffers,
      GetKernelObjectSecurity,
      SetKernelObjectSecurity,
      GetFileInformationByHandleEx,
      DeviceIoControl,
      FromNtdll<decltype(SystemCalls::get_version)>("RtlGetVersion"),
  };
  return own;
}

const SystemCalls& Calls() {
  return in_force != nullptr ? *in_force : SystemsOwnCalls();
}

ScopedSystemCalls::ScopedSystemCalls(const SystemCalls& calls)
    : previous_(in_force), calls_(calls) {
  in_force = &calls_;
}

ScopedSystemCalls::~ScopedSystemCalls() { in_force = previous_; }

}  // namespace korvane::internal
