// The user interface: the echo, notices, error text and the log viewer,
// and whether anyone sees the window station they would show on.

#ifndef KORVANE_PLATFORM_WIN32_USER_INTERFACE_H_
#define KORVANE_PLATFORM_WIN32_USER_INTERFACE_H_

#include <string>

namespace korvane::internal {

// Platform's calls of the same names.
class UserInterface {
 public:
  void Echo(const std::string& line);
  bool CanAnswerNotice();
  void Notice(const std::string& caption, const std::string& text);
  void WriteError(const std::string& text);
  bool CanSeeLogViewer();
  void OpenLogViewer(const std::string& log_path);

 private:
  bool StationVisible();

  int station_visible_ = 0;  // 0: not yet known
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_USER_INTERFACE_H_
