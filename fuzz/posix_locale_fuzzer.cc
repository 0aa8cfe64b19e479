// LocaleItemsFromLanginfo on arbitrary strftime formats and names. When a
// date format translates into a short date picture, the picture must write
// a date as strftime writes it in the C locale, whose names are the
// program's defaults.

#include <fuzzer/FuzzedDataProvider.h>
#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "date_time.h"
#include "fuzz_check.h"
#include "posix_locale.h"
#include "timestamp.h"

namespace korvane {
namespace {

// A format as nl_langinfo could give it: no zero byte.
std::string Format(FuzzedDataProvider* in) {
  std::string text = in->ConsumeRandomLengthString(128);
  return text.substr(0, text.find('\0'));
}

std::string Strftime(const std::string& format, const std::tm& t) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char buffer[4096];
  size_t size = strftime_l(buffer, sizeof buffer, format.c_str(), &t, c_locale);
  return std::string(buffer, size);
}

// A date whose day and month have two digits and whose year has four, so
// that padded and unpadded fields agree.
void CheckDatePicture(const LanginfoTime& info, FuzzedDataProvider* in) {
  const LocaleItems items = LocaleItemsFromLanginfo(info);
  if (!items.short_date) return;
  DateTime date;
  date.year = in->ConsumeIntegralInRange(1000, 9999);
  date.month = in->ConsumeIntegralInRange(10, 12);
  date.day = in->ConsumeIntegralInRange(10, 28);
  std::tm t = {};
  t.tm_year = date.year - 1900;
  t.tm_mon = date.month - 1;
  t.tm_mday = date.day;
  t.tm_wday = DayOfWeek(date);
  const std::string expected = Strftime(info.d_fmt, t);
  const std::string written = TimestampText(date, BuildRegionalSettings(items));
  if (written != expected) {
    std::fprintf(stderr, "d_fmt \"%s\" t_fmt \"%s\" picture \"%s\": \"%s\"\n",
                 info.d_fmt.c_str(), info.t_fmt.c_str(),
                 items.short_date->c_str(), written.c_str());
  }
  FUZZ_CHECK(written == expected);
}

}  // namespace
}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  korvane::LanginfoTime info;
  info.d_fmt = korvane::Format(&in);
  info.t_fmt = korvane::Format(&in);
  info.t_fmt_ampm = korvane::Format(&in);
  korvane::CheckDatePicture(info, &in);

  // Names and texts of any kind: the time must still be written.
  info.am_str = korvane::Format(&in);
  info.pm_str = korvane::Format(&in);
  for (std::string& name : info.abday) name = korvane::Format(&in);
  for (std::string& name : info.day) name = korvane::Format(&in);
  for (std::string& name : info.abmon) name = korvane::Format(&in);
  for (std::string& name : info.mon) name = korvane::Format(&in);
  const korvane::RegionalSettings r =
      korvane::BuildRegionalSettings(korvane::LocaleItemsFromLanginfo(info));
  korvane::TimestampText({2011, 10, 4, 21, 5, 7, 0}, r);
  korvane::TimestampText({2011, 1, 2, 9, 5, 7, 0}, r);
  return 0;
}
