#include "date_time.h"

#include <cctype>

namespace korvane {

int DayOfWeek(const DateTime& t) {
  // Zeller-like count on the proleptic Gregorian calendar, wide enough for
  // any year and day a file time may give.
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  long long y = static_cast<long long>(t.year) - (t.month < 3 ? 1 : 0);
  int m = (t.month >= 1 && t.month <= 12) ? t.month : 1;
  return static_cast<int>(
      ((y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + t.day) % 7 + 7) % 7);
}

namespace {

// A number item as the system's integer conversion reads it; not a number
// counts as 0.
int LocaleNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  long value = 0;
  for (; i < text.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return 0;
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<int>(negative ? -value : value);
}

void ApplySeparator(const std::optional<std::string>& item, std::string* sep) {
  if (item && item->size() <= 1) *sep = *item;
}

void ApplyName(const std::optional<std::string>& item, std::string* name) {
  if (item && !item->empty()) *name = *item;
}

}  // namespace

RegionalSettings BuildRegionalSettings(const LocaleItems& items) {
  RegionalSettings r;
  if (items.short_date) r.short_date = *items.short_date;
  ApplySeparator(items.date_separator, &r.date_separator);
  ApplySeparator(items.time_separator, &r.time_separator);
  if (items.hour_leading_zero)
    r.hour_leading_zero = LocaleNumber(*items.hour_leading_zero) != 0;
  if (items.clock) r.clock_24 = LocaleNumber(*items.clock) != 0;
  if (items.am_pm_position)
    r.am_pm_before = LocaleNumber(*items.am_pm_position) != 0;
  if (items.am) r.am = *items.am;
  if (items.pm) r.pm = *items.pm;
  for (int i = 0; i < 7; ++i) {
    ApplyName(items.short_day[i], &r.short_day[i]);
    ApplyName(items.long_day[i], &r.long_day[i]);
  }
  for (int i = 0; i < 12; ++i) {
    ApplyName(items.short_month[i], &r.short_month[i]);
    ApplyName(items.long_month[i], &r.long_month[i]);
  }
  return r;
}

}  // namespace korvane
