// GoogleTest's Notification for the win32 thread model of MinGW-w64, which
// has no std::mutex: included before GoogleTest's own headers in the builds
// of the tests that run under Wine.

#ifndef KORVANE_TESTING_WIN32_PROGRAMS_GTEST_NOTIFICATION_H_
#define KORVANE_TESTING_WIN32_PROGRAMS_GTEST_NOTIFICATION_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// As in the platform's own headers, whose interface has methods of these
// names.
#undef CopyFile
#undef DeleteFile
#undef ReplaceFile

namespace testing::internal {

class Notification {
 public:
  Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { CloseHandle(event_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace testing::internal

#endif  // KORVANE_TESTING_WIN32_PROGRAMS_GTEST_NOTIFICATION_H_
