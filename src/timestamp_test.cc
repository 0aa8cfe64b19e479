/*
 * Checks how dates and times are written, how regional items override the defaults, and which file
 * times give a stamp. The text tests change a few fields of a default RegionalSettings and compare
 * whole strings, so they also depend on those defaults. FileStamp is run against files in a
 * VirtualPlatform, and DayOfWeek is tried both on known dates and at the limits of int.
 */
#include "timestamp.h"

#include <gtest/gtest.h>

#include <limits>

#include "virtual_platform.h"

namespace korvane {
namespace {

// The time separator and the hour's leading zero keep their defaults, which is why the expected
// times read 9:05:07 and not 09:05:07.
RegionalSettings Ukrainian24() {
  RegionalSettings r;
  r.short_date = "dd.MM.yyyy";
  r.date_separator = ".";
  r.clock_24 = true;
  return r;
}

TEST(TimestampTextTest, ExampleWithAndWithoutTime) {
  RegionalSettings r = Ukrainian24();
  EXPECT_EQ("04.10.2011 9:05:07",
            TimestampText({2011, 10, 4, 9, 5, 7, 250}, r));
  // The 250 milliseconds do not count as a time: with hours, minutes and seconds at zero only the
  // date is written. One second past midnight, in the next check, brings the time back.
  EXPECT_EQ("04.10.2011", TimestampText({2011, 10, 4, 0, 0, 0, 250}, r));
  EXPECT_EQ("04.10.2011 0:00:01", TimestampText({2011, 10, 4, 0, 0, 1, 0}, r));
}

// Covers the turns of the 12-hour clock: hour 0 is 12 am, hour 12 is 12 pm and hour 13 is 1 pm.
// The last row is midnight and so has no time at all.
TEST(TimestampTextTest, DefaultsAreTwelveHourAfterWithLowerCaseMarks) {
  RegionalSettings r;
  const struct {
    DateTime t;
    std::string text;
  } kCases[] = {
      {{2011, 10, 4, 9, 5, 7, 0}, "10/4/11 9:05:07 am"},
      {{2011, 10, 4, 0, 30, 0, 0}, "10/4/11 12:30:00 am"},
      {{2011, 10, 4, 12, 0, 0, 0}, "10/4/11 12:00:00 pm"},
      {{2011, 10, 4, 13, 1, 2, 0}, "10/4/11 1:01:02 pm"},
      {{2011, 10, 4, 23, 59, 59, 999}, "10/4/11 11:59:59 pm"},
      {{2000, 1, 2, 0, 0, 0, 0}, "1/2/00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, TimestampText(c.t, r));
  }
}

// Each row is tried on a morning and an evening hour, so both marks are seen. With empty marks the
// blank between time and mark stays, hence "9:05:07 ".
TEST(TimestampTextTest, TimeItems) {
  const DateTime morning{2011, 10, 4, 9, 5, 7, 0};
  const DateTime evening{2011, 10, 4, 21, 5, 7, 0};
  const struct {
    const char* name;
    bool zero, clock_24, before;
    std::string sep, am, pm;
    std::string morning_text, evening_text;
  } kCases[] = {
      {"24h", false, true, false, ":", "am", "pm", "9:05:07", "21:05:07"},
      {"24h zero", true, true, false, ":", "AM", "PM", "09:05:07", "21:05:07"},
      {"12h zero after", true, false, false, ":", "AM", "PM", "09:05:07 AM",
       "09:05:07 PM"},
      {"12h before", false, false, true, ".", "AM", "PM", "AM 9.05.07",
       "PM 9.05.07"},
      {"empty marks", false, false, false, ":", "", "", "9:05:07 ", "9:05:07 "},
      {"empty separator", false, true, false, "", "", "", "90507", "210507"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RegionalSettings r;
    // The quoted letter is copied as it stands, so the date part is "d" in each row and the table
    // needs to list only times.
    r.short_date = "'d'";
    r.hour_leading_zero = c.zero;
    r.clock_24 = c.clock_24;
    r.am_pm_before = c.before;
    r.time_separator = c.sep;
    r.am = c.am;
    r.pm = c.pm;
    EXPECT_EQ("d " + c.morning_text, TimestampText(morning, r));
    EXPECT_EQ("d " + c.evening_text, TimestampText(evening, r));
  }
}

// Both days are at midnight, so TimestampText gives the date alone. 4 October 2011 has a one-digit
// day and a two-digit month and 7 March 2009 has one digit in both, which shows where zeros are
// added.
TEST(TimestampTextTest, ShortDatePictures) {
  RegionalSettings r;
  // Neither separator equals the character that stands for it in a picture, so a "/" or ":" copied
  // unchanged would be seen.
  r.date_separator = "-";
  r.time_separator = ".";
  // Index 2 is Tuesday, counted from Sunday as 0. Only this day gets new names; Saturday and the
  // months go on showing the English ones.
  r.short_day[2] = "Вт";  // a locale's own names replace the English ones
  r.long_day[2] = "вівторок";
  const DateTime day{2011, 10, 4, 0, 0, 0, 0};   // a Tuesday
  const DateTime early{2009, 3, 7, 0, 0, 0, 0};  // a Saturday
  const struct {
    std::string picture, text, early_text;
  } kCases[] = {
      {"d/m/y", "4-10-11", "7-3-09"},
      {"dd/mm/yy", "04-10-11", "07-03-09"},
      {"DD.MM.YYYY", "04.10.2011", "07.03.2009"},
      {"yyy", "2011", "2009"},
      {"yyyyy", "2011", "2009"},
      {"ddd d mmm", "Вт 4 Oct", "Sat 7 Mar"},
      {"dddd, mmmm d", "вівторок, October 4", "Saturday, March 7"},
      {"mmmmm", "October", "March"},
      {"dD", "44", "77"},  // a change of case starts a new field
      {"yY", "1111", "0909"},
      {"'dd/mm' dd", "dd/mm 04", "dd/mm 07"},
      {"\"yy:\"yy", "yy:11", "yy:09"},
      {"d:m", "4.10", "7.3"},
      {"d 'unterminated", "4 unterminated", "7 unterminated"},
      {"x%d h", "x%4 h", "x%7 h"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.picture);
    r.short_date = c.picture;
    EXPECT_EQ(c.text, TimestampText(day, r));
    EXPECT_EQ(c.early_text, TimestampText(early, r));
  }
}

// No item is set here, so each value checked is a default of RegionalSettings.
TEST(BuildRegionalSettingsTest, DefaultsWhereItemsCannotBeRead) {
  RegionalSettings r = BuildRegionalSettings(LocaleItems());
  EXPECT_EQ("m/d/yy", r.short_date);
  EXPECT_EQ("/", r.date_separator);
  EXPECT_EQ(":", r.time_separator);
  EXPECT_FALSE(r.hour_leading_zero);
  EXPECT_FALSE(r.clock_24);
  EXPECT_FALSE(r.am_pm_before);
  EXPECT_EQ("am", r.am);
  EXPECT_EQ("pm", r.pm);
  EXPECT_EQ("Sun", r.short_day[0]);
  EXPECT_EQ("Saturday", r.long_day[6]);
  EXPECT_EQ("Jan", r.short_month[0]);
  EXPECT_EQ("December", r.long_month[11]);
}

// Mixes items that are taken with items that are refused: the two-character separator and the
// empty day name leave their defaults, while the empty am mark replaces its own.
TEST(BuildRegionalSettingsTest, ItemsApplied) {
  LocaleItems items;
  items.short_date = "dd.MM.yyyy";
  items.date_separator = ".";
  items.time_separator = "::";  // longer than one character: default stays
  items.hour_leading_zero = "1";
  items.clock = "1";
  items.am_pm_position = "2";
  items.am = "";
  items.pm = "PM";
  items.short_day[0] = "Нд";
  items.long_day[0] = "";  // no name: the English one stands in
  items.long_month[11] = "грудень";
  RegionalSettings r = BuildRegionalSettings(items);
  EXPECT_EQ("dd.MM.yyyy", r.short_date);
  EXPECT_EQ(".", r.date_separator);
  EXPECT_EQ(":", r.time_separator);
  EXPECT_TRUE(r.hour_leading_zero);
  EXPECT_TRUE(r.clock_24);
  EXPECT_TRUE(r.am_pm_before);
  EXPECT_EQ("", r.am);
  EXPECT_EQ("PM", r.pm);
  EXPECT_EQ("Нд", r.short_day[0]);
  EXPECT_EQ("Sunday", r.long_day[0]);
  EXPECT_EQ("грудень", r.long_month[11]);

  items.date_separator = "";
  // An empty separator is short enough to be taken, unlike "::" above.
  EXPECT_EQ("", BuildRegionalSettings(items).date_separator);
}

// The same text goes to the three number items, which must agree. "-1" and "2" count as yes
// because they are not 0; "x" and "1x" are not numbers and count as 0.
TEST(BuildRegionalSettingsTest, NumberItems) {
  const struct {
    std::string text;
    bool yes;
  } kCases[] = {{"0", false}, {"1", true},  {"2", true},
                {"", false},  {"x", false}, {"1x", false},
                {" 1", true}, {"-1", true}, {"00", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    LocaleItems items;
    items.clock = c.text;
    items.hour_leading_zero = c.text;
    items.am_pm_position = c.text;
    RegionalSettings r = BuildRegionalSettings(items);
    EXPECT_EQ(c.yes, r.clock_24);
    EXPECT_EQ(c.yes, r.hour_leading_zero);
    EXPECT_EQ(c.yes, r.am_pm_before);
  }
}

// The rows sit on both sides of each bound: the last moment of 1979 and the first of 2108 are
// refused, 1980 and 2107 pack. 1.999 seconds becomes 0, as seconds are cut to even and never
// rounded up.
TEST(PackFileStampTest, BoundsAndTwoSecondResolution) {
  const struct {
    DateTime local;
    bool packs;
    DateTime stamp;
  } kCases[] = {
      {{1979, 12, 31, 23, 59, 59, 999}, false, {}},
      {{1980, 1, 1, 0, 0, 0, 0}, true, {1980, 1, 1, 0, 0, 0, 0}},
      {{1980, 1, 1, 0, 0, 1, 999}, true, {1980, 1, 1, 0, 0, 0, 0}},
      {{2011, 10, 4, 9, 5, 7, 250}, true, {2011, 10, 4, 9, 5, 6, 0}},
      {{2107, 12, 31, 23, 59, 59, 0}, true, {2107, 12, 31, 23, 59, 58, 0}},
      {{2108, 1, 1, 0, 0, 0, 0}, false, {}},
      {{1970, 1, 1, 0, 0, 0, 0}, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.local.year);
    DateTime stamp;
    ASSERT_EQ(c.packs, PackFileStamp(c.local, &stamp));
    // The stamp is compared only where the time packs; the empty stamps in the other rows are
    // fillers.
    if (c.packs) {
      EXPECT_EQ(c.stamp, stamp);
    }
  }
}

// old.dll is in the platform, yet its 1970 date cannot be packed, so it does not count as an
// existing file, just like the folder and the missing path.
TEST(FileStampTest, ExistingFileTest) {
  VirtualPlatform p;
  p.AddFile("C:\\a.dll", "x", {2011, 10, 4, 9, 5, 7, 0});
  p.AddFile("C:\\old.dll", "x", {1970, 1, 1, 0, 0, 0, 0});
  p.AddFolder("C:\\sub");
  DateTime stamp;
  EXPECT_TRUE(FileStamp(&p, "C:\\a.dll", &stamp));
  EXPECT_EQ((DateTime{2011, 10, 4, 9, 5, 6, 0}), stamp);
  EXPECT_FALSE(IsExistingFile(&p, "C:\\old.dll"));
  EXPECT_FALSE(IsExistingFile(&p, "C:\\sub"));
  EXPECT_FALSE(IsExistingFile(&p, "C:\\missing"));
}

// The two dates of February 2000 try the branch that counts with the year before, in a year that
// is a leap year by the 400-year rule.
TEST(DayOfWeekTest, KnownDays) {
  EXPECT_EQ(2, DayOfWeek({2011, 10, 4, 0, 0, 0, 0}));
  EXPECT_EQ(2, DayOfWeek({1980, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(0, DayOfWeek({2000, 2, 27, 0, 0, 0, 0}));
  EXPECT_EQ(2, DayOfWeek({2000, 2, 29, 0, 0, 0, 0}));
  EXPECT_EQ(6, DayOfWeek({2107, 12, 31, 0, 0, 0, 0}));
}

TEST(DayOfWeekTest, ExtremeYearsAndDays) {
  // 400 years hold a whole number of weeks; a day 7 * n later is the same
  // weekday.
  const int kMax = std::numeric_limits<int>::max();
  // The division rounds down, so 2011 + 400 * kCycles is the last such year that still fits in an
  // int; kWeeks does the same for the day.
  const int kCycles = (kMax - 2011) / 400;
  const int kWeeks = (kMax - 4) / 7;
  EXPECT_EQ(2, DayOfWeek({2011 + 400 * kCycles, 10, 4, 0, 0, 0, 0}));
  EXPECT_EQ(2,
            DayOfWeek({2011 + 400 * kCycles, 10, 4 + 7 * kWeeks, 0, 0, 0, 0}));
  // Years that differ by a multiple of 400 share their weekdays, so the largest year can be
  // checked against a small one.
  EXPECT_EQ(DayOfWeek({kMax % 400, 1, 1, 0, 0, 0, 0}),
            DayOfWeek({kMax, 1, 1, 0, 0, 0, 0}));
  const int kMin = std::numeric_limits<int>::min();
  // These months and days name no real date, so no particular weekday is expected, only a result
  // that can index the seven day names.
  for (const DateTime& t : {DateTime{kMin, 1, kMin, 0, 0, 0, 0},
                            DateTime{kMin, kMin, kMax, 0, 0, 0, 0},
                            DateTime{kMax, kMax, kMax, 0, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << t.year << "-" << t.month << "-" << t.day);
    const int day = DayOfWeek(t);
    EXPECT_TRUE(day >= 0 && day <= 6) << day;
  }
}

}  // namespace
}  // namespace korvane
