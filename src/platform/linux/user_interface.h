// The echo, notices on the terminal, and the log viewer of a desktop session.
#ifndef KORVANE_PLATFORM_LINUX_USER_INTERFACE_H_
#define KORVANE_PLATFORM_LINUX_USER_INTERFACE_H_

#include <string>

namespace korvane {
namespace internal {

/// Platform::Echo, CanAnswerNotice, Notice, WriteError, CanSeeLogViewer and
/// OpenLogViewer.
void EchoLine(const std::string& line);
bool TerminalCanAnswer();
void ShowNotice(const std::string& caption, const std::string& text);
void WriteErrorText(const std::string& text);
bool DesktopCanShowViewer();
void StartLogViewer(const std::string& log_path);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_USER_INTERFACE_H_
