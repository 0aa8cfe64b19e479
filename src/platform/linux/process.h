// The process and its locale: command line, own path, dates and the user's
// regional settings, names compared and lower-cased, the start.
#ifndef KORVANE_PLATFORM_LINUX_PROCESS_H_
#define KORVANE_PLATFORM_LINUX_PROCESS_H_

#include <time.h>

#include <string>
#include <vector>

#include "platform.h"

namespace korvane {
namespace internal {

/// Readies the process for a run: dates by the user's LC_TIME, the limit on
/// open files raised, standard output buffered in blocks unless a terminal.
void PrepareProcess();

/// The one raw command line that |arguments| (argv, the program's name
/// first) make, as a Windows command line would hold them.
std::string CommandLineOf(const std::vector<std::string>& arguments);

/// The path of the running program; empty where it cannot be read.
std::string ProgramPath();

/// The regional settings of the locale set for LC_TIME.
RegionalSettings LocaleRegionalSettings();

/// |ts| in local time, by the time-zone rules of that date.
DateTime ToLocalTime(const struct timespec& ts);

/// The time now, in local time.
DateTime LocalTimeNow();

/// Whether |a| and |b| are the same name but for the case of ASCII letters.
bool SameNameIgnoringAsciiCase(const std::string& a, const std::string& b);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_PROCESS_H_
