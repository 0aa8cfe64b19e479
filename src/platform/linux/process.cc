// The process and its locale: command line, dates, names, the start.

#include "process.h"

#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "date_time.h"
#include "posix_locale.h"

namespace korvane {
namespace internal {
namespace {

constexpr size_t kStdoutBufferSize = 1 << 16;

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

DateTime ToLocalTime(const struct timespec& ts) {
  DateTime t;
  time_t seconds = ts.tv_sec;
  struct tm tm;
  // A time too far out for the calendar gets a year that no stamp holds.
  if (localtime_r(&seconds, &tm) == nullptr || tm.tm_year > INT_MAX - 1900) {
    t.year = INT_MAX;
    return t;
  }
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

// The program counts its arguments in one raw command line, as on
// Windows. The program's name goes in double quotes, so that it is one
// word whatever it holds (a quote in it becomes a single quote); the
// arguments follow, each after one blank, as they are. The same text thus
// counts the same as on a Windows command line: blanks, control
// characters and "" alone are no argument.
std::string CommandLineOf(const std::vector<std::string>& arguments) {
  std::string line = "\"";
  if (!arguments.empty()) {
    for (char c : arguments[0]) line += c == '"' ? '\'' : c;
  }
  line += '"';
  for (size_t i = 1; i < arguments.size(); ++i) {
    line += ' ';
    line += arguments[i];
  }
  return line;
}

std::string ProgramPath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

RegionalSettings LocaleRegionalSettings() {
  return BuildRegionalSettings(LocaleItemsFromLanginfo(ReadLanginfoTime()));
}

DateTime LocalTimeNow() {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return DateTime();
  return ToLocalTime(now);
}

bool SameNameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

namespace {

void LeaseBroken(int) {}

}  // namespace

void PrepareProcess() {
  // A file that goes itself into place is held under a lease, whose break
  // is signalled by SIGIO; the flush asks the lease itself. A handler of
  // its own, unlike an ignored signal, is not passed on to a program that
  // korvane starts.
  struct sigaction io = {};
  if (sigaction(SIGIO, nullptr, &io) == 0 && io.sa_handler == SIG_DFL) {
    io.sa_handler = LeaseBroken;
    io.sa_flags = SA_RESTART;
    sigemptyset(&io.sa_mask);
    sigaction(SIGIO, &io, nullptr);
  }
  // Dates follow the user's LC_TIME; nothing else of the locale is used.
  setlocale(LC_TIME, "");
  // Copies wait open, unnamed, until a batch of them is on disk.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Progress written to a file or pipe goes out in large blocks, not a
  // write per line; a terminal stays line-buffered.
  if (!isatty(STDOUT_FILENO)) {
    setvbuf(stdout, nullptr, _IOFBF, kStdoutBufferSize);
  }
}

}  // namespace internal
}  // namespace korvane
