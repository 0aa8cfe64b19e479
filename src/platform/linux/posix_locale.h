// The user's LC_TIME locale, read by nl_langinfo and turned into the
// regional items of a date and a time.
#ifndef KORVANE_PLATFORM_LINUX_POSIX_LOCALE_H_
#define KORVANE_PLATFORM_LINUX_POSIX_LOCALE_H_

#include <string>

#include "date_time.h"

namespace korvane {

/// The LC_TIME items of a POSIX locale, as nl_langinfo gives them.
struct LanginfoTime {
  std::string d_fmt;
  std::string t_fmt;
  std::string t_fmt_ampm;
  std::string am_str;
  std::string pm_str;
  std::string abday[7];  ///< Sunday first
  std::string day[7];
  std::string abmon[12];
  std::string mon[12];
};

/// The items of the locale currently set for LC_TIME.
LanginfoTime ReadLanginfoTime();

/// Translates strftime formats into the regional items: the short date
/// picture from d_fmt, the clock, leading zero, time separator and AM/PM
/// place from t_fmt. An item that cannot be translated stays unread, so the
/// default holds.
LocaleItems LocaleItemsFromLanginfo(const LanginfoTime& info);

}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_POSIX_LOCALE_H_
