// The echo, notices on the terminal, and the log viewer of a desktop session.

#include "user_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "descriptors.h"

extern char** environ;

namespace korvane {
namespace internal {
namespace {

// The full path of |name| in a folder of PATH when it is an executable
// file there; empty otherwise.
std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  size_t begin = 0;
  for (;;) {
    size_t end = folders.find(':', begin);
    std::string folder = folders.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::string();
    begin = end + 1;
  }
}

bool IsSetAndNotEmpty(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

void EchoLine(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
}

// Only a controlling terminal lets someone answer a notice's prompt.
bool TerminalCanAnswer() {
  UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC));
  return tty.get() >= 0;
}

void ShowNotice(const std::string& caption, const std::string& text) {
  fflush(stdout);
  std::string block = caption + "\n" + text + "\n";
  fwrite(block.data(), 1, block.size(), stderr);
  fflush(stderr);
  UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC));
  if (tty.get() < 0) return;
  static constexpr char kPrompt[] = "Press Enter to continue...";
  if (!WriteAll(tty.get(), kPrompt, sizeof kPrompt - 1)) return;
  for (;;) {
    char c;
    ssize_t n = read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

void WriteErrorText(const std::string& text) {
  fflush(stdout);
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

bool DesktopCanShowViewer() {
  return IsSetAndNotEmpty("DISPLAY") || IsSetAndNotEmpty("WAYLAND_DISPLAY");
}

void StartLogViewer(const std::string& log_path) {
  std::string viewer = FindOnPath("xdg-open");
  if (viewer.empty()) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // The viewer outlives this run and does not read or write its terminal;
  // a session of its own keeps it open when the terminal closes.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string name = "xdg-open";
  std::string argument = log_path;
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid;
  posix_spawn(&pid, viewer.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace internal
}  // namespace korvane
