// The system's times as the program's local date and time.

#ifndef KORVANE_PLATFORM_WIN32_TIMES_H_
#define KORVANE_PLATFORM_WIN32_TIMES_H_

#include "date_time.h"
#include "win32/handles.h"

namespace korvane::internal {

DateTime FromSystemTime(const SYSTEMTIME& st);
// A file time in local time, by the time-zone rules of its own date. A
// time beyond the calendar gets a year that no stamp holds.
DateTime LocalFileTime(const FILETIME& file_time);
DateTime LocalFileTime(const LARGE_INTEGER& time);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_TIMES_H_
