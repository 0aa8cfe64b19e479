// The system's times in local time.

#include "win32/times.h"

#include <climits>

namespace korvane::internal {

// Turns Windows times into DateTime: a LARGE_INTEGER is recast as a FILETIME, which becomes UTC
// fields, then local ones, then a DateTime.
DateTime FromSystemTime(const SYSTEMTIME& st) {
  DateTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

DateTime LocalFileTime(const FILETIME& file_time) {
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&file_time, &utc)) {
    // A negative LARGE_INTEGER ends here too, as its top bit makes the conversion fail.
    DateTime beyond;
    beyond.year = INT_MAX;
    return beyond;
  }
  SYSTEMTIME local;
  // Null means the zone now set; if that fails, the time stays in UTC.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return FromSystemTime(local);
}

DateTime LocalFileTime(const LARGE_INTEGER& time) {
  FILETIME file_time;
  file_time.dwLowDateTime = time.LowPart;
  file_time.dwHighDateTime = static_cast<DWORD>(time.HighPart);
  return LocalFileTime(file_time);
}

}  // namespace korvane::internal
