// The process and its locale: its command line and file, the user's
// regional settings and local time, and the rules by which names compare.
// Later DLLs come only from System32 (process.cc, before any other
// constructor of the program).

#ifndef KORVANE_PLATFORM_WIN32_PROCESS_H_
#define KORVANE_PLATFORM_WIN32_PROCESS_H_

#include <string>

#include "date_time.h"

namespace korvane::internal {

// Platform's calls of the same names.
std::string CommandLine();
std::string ModuleFileName();
RegionalSettings ReadRegionalSettings();
DateTime LocalTime();
std::string LowerCaseAfterFirst(const std::string& name);
bool SameNameIgnoringCase(const std::string& a, const std::string& b);
bool SameEntryName(const std::string& a, const std::string& b);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_PROCESS_H_
