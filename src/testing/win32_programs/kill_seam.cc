// Linked into korvane_kill_seam.exe, korvane.exe for the kill soak of the
// Wine tests: with KORVANE_KILL_AT=<step>:<n> in its environment, the run
// ends itself as a kill would (TerminateProcess, status 70) at the n-th
// time it reaches <step> of setting an old file aside: "noted" (the note
// written, the file not yet aside), "aside" (the file aside, its copy not
// yet in its place) or "placed" (the copy in its place, the note not yet
// marked). korvane.exe itself has no such hook.

#include <stdlib.h>
#include <string.h>

#include "win32/system_calls_test_helper.h"

namespace {

char step_name[16];
long remaining = 0;

void Stop(korvane::internal::AsideStep step) {
  using korvane::internal::AsideStep;
  const char* name = step == AsideStep::kNoted      ? "noted"
                     : step == AsideStep::kSetAside ? "aside"
                                                    : "placed";
  if (strcmp(name, step_name) == 0 && --remaining == 0) {
    TerminateProcess(GetCurrentProcess(), 70);
  }
}

const bool installed = [] {
  char value[64];
  const DWORD length =
      GetEnvironmentVariableA("KORVANE_KILL_AT", value, sizeof value);
  const char* colon = length < sizeof value ? strchr(value, ':') : nullptr;
  if (length == 0 || colon == nullptr ||
      static_cast<size_t>(colon - value) >= sizeof step_name) {
    return false;
  }
  memcpy(step_name, value, colon - value);
  remaining = strtol(colon + 1, nullptr, 10);
  static korvane::internal::SystemCalls stopping =
      korvane::internal::SystemsOwnCalls();
  stopping.aside_step = Stop;
  static korvane::internal::ScopedSystemCalls calls(stopping);
  return true;
}();

}  // namespace
