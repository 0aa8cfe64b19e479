#ifndef KORVANE_DATE_TIME_H_
#define KORVANE_DATE_TIME_H_

#include <string>

namespace korvane {

/// A local wall-clock time, as the system's calendar shows it.
struct DateTime {
  int year = 1980;
  int month = 1;  ///< 1..12
  int day = 1;    ///< 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  bool operator==(const DateTime& o) const {
    return year == o.year && month == o.month && day == o.day &&
           hour == o.hour && minute == o.minute && second == o.second &&
           millisecond == o.millisecond;
  }
};

/// 0 for Sunday .. 6 for Saturday.
int DayOfWeek(const DateTime& t);

/// The user's regional items that shape how a date-time is written.
struct RegionalSettings {
  std::string short_date = "m/d/yy";
  std::string date_separator = "/";  ///< at most one character
  std::string time_separator = ":";  ///< at most one character
  bool hour_leading_zero = false;
  bool clock_24 = false;
  bool am_pm_before = false;
  std::string am = "am";
  std::string pm = "pm";
  std::string short_day[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string long_day[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
  std::string short_month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string long_month[12] = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
};

}  // namespace korvane

#endif  // KORVANE_DATE_TIME_H_
