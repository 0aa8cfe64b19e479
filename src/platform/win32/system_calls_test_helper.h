// For tests only: puts another table of system calls in force
// (system_calls.h), so that a test plays a system, counts its calls or
// stops a run between two steps of setting a file aside. No product file
// includes this header.

#ifndef KORVANE_PLATFORM_WIN32_SYSTEM_CALLS_TEST_HELPER_H_
#define KORVANE_PLATFORM_WIN32_SYSTEM_CALLS_TEST_HELPER_H_

#include <cstddef>

#include "win32/system_calls.h"

namespace korvane::internal {

class SystemCallsTestHelper {
 public:
  /// Puts |calls| (null: the system's own) in force; gives the table that
  /// was.
  static const SystemCalls* Replace(const SystemCalls* calls) {
    const SystemCalls* previous = CallsInForce::replaced_;
    CallsInForce::replaced_ = calls;
    return previous;
  }
};

/// While it lives, the platform asks |calls| instead of the system. The
/// calls before it come back when it is destroyed.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const SystemCalls& calls) : calls_(calls) {
    previous_ = SystemCallsTestHelper::Replace(&calls_);
  }
  ~ScopedSystemCalls() { SystemCallsTestHelper::Replace(previous_); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
  // Never on the heap, so that the calls before it always come back.
  static void* operator new(std::size_t) = delete;

 private:
  const SystemCalls* previous_ = nullptr;
  SystemCalls calls_;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_SYSTEM_CALLS_TEST_HELPER_H_
