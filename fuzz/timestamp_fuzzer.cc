// TimestampText with arbitrary regional settings and times, and
// BuildRegionalSettings on arbitrary items.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "date_time.h"
#include "fuzz_check.h"
#include "timestamp.h"

namespace korvane {
namespace {

// Short enough that one input can fill many items.
std::string Text(FuzzedDataProvider* in) {
  return in->ConsumeRandomLengthString(64);
}

// An absent item and a present but empty one are different cases, and both can come up. Once the
// input runs out, ConsumeBool gives false, so the remaining items are absent.
std::optional<std::string> Item(FuzzedDataProvider* in) {
  if (!in->ConsumeBool()) return std::nullopt;
  return Text(in);
}

// Fields take the full int range, so month 0, a negative day or hour 2000000000 can reach
// TimestampText, which must cope with them.
DateTime AnyTime(FuzzedDataProvider* in) {
  DateTime t;
  t.year = in->ConsumeIntegral<int>();
  t.month = in->ConsumeIntegral<int>();
  t.day = in->ConsumeIntegral<int>();
  t.hour = in->ConsumeIntegral<int>();
  t.minute = in->ConsumeIntegral<int>();
  t.second = in->ConsumeIntegral<int>();
  t.millisecond = in->ConsumeIntegral<int>();
  return t;
}

RegionalSettings AnySettings(FuzzedDataProvider* in) {
  RegionalSettings r;
  r.short_date = in->ConsumeRandomLengthString(256);
  // Zero or one byte, the same limit that CheckBuiltSettings demands of the separators
  // BuildRegionalSettings returns.
  r.date_separator = in->ConsumeBytesAsString(in->ConsumeIntegralInRange(0, 1));
  r.time_separator = in->ConsumeBytesAsString(in->ConsumeIntegralInRange(0, 1));
  r.hour_leading_zero = in->ConsumeBool();
  r.clock_24 = in->ConsumeBool();
  r.am_pm_before = in->ConsumeBool();
  r.am = Text(in);
  r.pm = Text(in);
  for (std::string& name : r.short_day) name = Text(in);
  for (std::string& name : r.long_day) name = Text(in);
  for (std::string& name : r.short_month) name = Text(in);
  for (std::string& name : r.long_month) name = Text(in);
  return r;
}

LocaleItems AnyItems(FuzzedDataProvider* in) {
  LocaleItems items;
  items.short_date = Item(in);
  items.date_separator = Item(in);
  items.time_separator = Item(in);
  items.hour_leading_zero = Item(in);
  items.clock = Item(in);
  items.am_pm_position = Item(in);
  items.am = Item(in);
  items.pm = Item(in);
  for (auto& name : items.short_day) name = Item(in);
  for (auto& name : items.long_day) name = Item(in);
  for (auto& name : items.short_month) name = Item(in);
  for (auto& name : items.long_month) name = Item(in);
  return items;
}

// A picture character that the date writer reads as more than itself.
bool IsPictureCharacter(char c) {
  switch (c) {
    case 'd':
    case 'D':
    case 'm':
    case 'M':
    case 'y':
    case 'Y':
    case '\'':
    case '"':
    case '/':
    case ':':
      return true;
    default:
      return false;
  }
}

void CheckTimestamp(const DateTime& t, const RegionalSettings& r) {
  const std::string text = TimestampText(t, r);
  DateTime midnight = t;
  // The millisecond stays as drawn: a time whose hour, minute and second are all zero counts as
  // midnight below, whatever its millisecond.
  midnight.hour = midnight.minute = midnight.second = 0;
  const std::string date = TimestampText(midnight, r);
  if (t.hour == 0 && t.minute == 0 && t.second == 0) {
    FUZZ_CHECK(text == date);
  } else {
    // The date, a blank, then the time.
    FUZZ_CHECK(text.compare(0, date.size(), date) == 0);
    // The size is tested first, so that the index stays inside the text. With the date
    // "4.10.2011", the blank must be at index 9 and the time follows it.
    FUZZ_CHECK(text.size() > date.size() && text[date.size()] == ' ');
  }
  // With no picture character, the picture must come out unchanged: "--" gives "--", and an empty
  // picture gives an empty date.
  bool plain = true;
  for (char c : r.short_date) plain &= !IsPictureCharacter(c);
  if (plain) FUZZ_CHECK(date == r.short_date);
}

void CheckBuiltSettings(const LocaleItems& items) {
  const RegionalSettings r = BuildRegionalSettings(items);
  FUZZ_CHECK(r.date_separator.size() <= 1 && r.time_separator.size() <= 1);
  // A present picture must be kept byte for byte, even when it is empty.
  if (items.short_date) FUZZ_CHECK(r.short_date == *items.short_date);
  // This must hold even where an item for the month is absent or an empty string.
  for (const std::string& name : r.long_month) FUZZ_CHECK(!name.empty());
  TimestampText({2011, 10, 4, 21, 5, 7, 0}, r);
}

}  // namespace
}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // Drawn in its own statement because both calls consume from the same provider and C++ leaves
    // the order of argument evaluation open; nested calls could decode one input differently
    // between compilers.
    const korvane::DateTime t = korvane::AnyTime(&in);
    korvane::CheckTimestamp(t, korvane::AnySettings(&in));
  } else {
    korvane::CheckBuiltSettings(korvane::AnyItems(&in));
  }
  return 0;
}
