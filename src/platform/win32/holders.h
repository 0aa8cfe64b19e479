// Files that other processes hold: how long a copy or a delete waits for
// one, and who holds it, for korvane.log.

#ifndef KORVANE_PLATFORM_WIN32_HOLDERS_H_
#define KORVANE_PLATFORM_WIN32_HOLDERS_H_

#include <string>

#include "win32/handles.h"

namespace korvane::internal {

// A failure that another process causes by holding the file open, locking a
// part of it or mapping it; it may pass. A read-only file or a refused
// right does not.
bool IsHeld(DWORD error);

// The waits of one copy or delete for a file that another process holds,
// within the file's and the run's bounds.
class HeldFileWait {
 public:
  /// |run_spent| counts the waits of the whole run.
  explicit HeldFileWait(ULONGLONG* run_spent);

  /// After a failure with |error|: true, after a pause, when the file is
  /// held and the bounds leave time to try again.
  bool Again(DWORD error);

 private:
  ULONGLONG* run_spent_;
  ULONGLONG spent_ = 0;
  ULONGLONG next_pause_;
};

// The processes that Restart Manager names as holding the file |path|, for
// korvane.log: " held by app.exe (1234)", or the line that it names none;
// empty where Restart Manager is missing or refuses.
std::wstring HoldersOf(const std::wstring& path);

// After a copy of the entry |name| of |folder| failed with |error|, once
// the wait for it is spent: the line for korvane.log that names the file
// and who holds it; empty where it is not held or nobody can be named.
std::wstring HeldLine(DWORD error, HANDLE folder, const std::wstring& name);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_HOLDERS_H_
