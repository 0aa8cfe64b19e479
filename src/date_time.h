#ifndef KORVANE_DATE_TIME_H_
#define KORVANE_DATE_TIME_H_

// A local time, the regional settings that shape how it is written, and
// those settings built from the items a system gives (date_time.cc). Below
// the platform: both systems and the logic use it.

#include <optional>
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

/// Regional items as the system gives them; an item that could not be read
/// is empty (std::nullopt).
struct LocaleItems {
  std::optional<std::string> short_date;
  std::optional<std::string> date_separator;
  std::optional<std::string> time_separator;
  std::optional<std::string> hour_leading_zero;  ///< a number, not 0: yes
  std::optional<std::string> clock;              ///< a number, 0: 12-hour
  std::optional<std::string> am_pm_position;     ///< a number, not 0: before
  std::optional<std::string> am;
  std::optional<std::string> pm;
  std::optional<std::string> short_day[7];  ///< Sunday first
  std::optional<std::string> long_day[7];
  std::optional<std::string> short_month[12];
  std::optional<std::string> long_month[12];
};

/// Applies the items over the defaults: a number that is not a number counts
/// as 0, a separator longer than one character leaves the default, a missing
/// or empty day or month name leaves the English one.
RegionalSettings BuildRegionalSettings(const LocaleItems& items);

}  // namespace korvane

#endif  // KORVANE_DATE_TIME_H_
