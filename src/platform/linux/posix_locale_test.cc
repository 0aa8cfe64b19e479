/*
 * Checks how LC_TIME formats become regional items, mostly by tables whose rows give the formats
 * and the items expected from them. Formats builds a LanginfoTime by hand, LocaleItemsFromLanginfo
 * translates it, and Item turns the expected column into the optional it is compared with. Date
 * pictures are also written out for one sample date and compared with strftime, so the picture
 * must mean the same as the format and not only look right. The fixture at the end reads real
 * locales through ReadLanginfoTime. It changes LC_TIME and LOCPATH for the whole process, so it
 * puts both back after each test.
 */
#include "posix_locale.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "timestamp.h"

namespace korvane {
namespace {

// Lets a table use nullptr for an item that must stay unset. An empty string is a different
// expectation: Item("") is an optional that holds "".
std::optional<std::string> Item(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The day and month names stay empty, since the callers test formats; a test that needs names
// fills them in afterwards. None of the three formats may be null, because each is assigned to a
// std::string.
LanginfoTime Formats(const char* d_fmt, const char* t_fmt,
                     const char* t_fmt_ampm) {
  LanginfoTime info;
  info.d_fmt = d_fmt;
  info.t_fmt = t_fmt;
  info.t_fmt_ampm = t_fmt_ampm;
  info.am_str = "AM";
  info.pm_str = "PM";
  return info;
}

// Indexed by tm_wday, so Sunday must come first. The C locale test also compares these names, and
// their first three letters, with what the locale gives.
const char* const kDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                              "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// |t| written by a short date picture, with English names: the reading of
// a picture that the program's own date writer follows.
std::string WriteByPicture(const std::string& picture,
                           const std::string& separator, const std::tm& t) {
  std::string out;
  // Enough for the widest number written here, a four-digit year and its terminating zero.
  char number[8];
  // The loop header has no increment: each branch must move i past what it has consumed.
  for (size_t i = 0; i < picture.size();) {
    const char c = picture[i];
    // Text in either kind of quote is copied without the quotes, and the other kind may stand
    // inside. Thus dd"'"mm'"'yyyy gives 28'11"2009.
    if (c == '"' || c == '\'') {
      const size_t end = picture.find(c, i + 1);
      // Without this return, end + 1 would wrap round to 0 and the loop would start over for ever.
      // The marker in the text makes the comparison with strftime fail visibly.
      if (end == std::string::npos) return out + "<unclosed quote>";
      out += picture.substr(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    if (c != 'd' && c != 'm' && c != 'y') {
      // An unquoted slash is the place of the date separator, and other characters stand for
      // themselves. With "-" as separator, yyyy/mm/dd gives 2009-11-28.
      out += c == '/' ? separator : std::string(1, c);
      ++i;
      continue;
    }
    // The length of a run of one letter chooses the form. For the sample date d and dd give 28,
    // ddd gives Sat and dddd gives Saturday; on the 5th, d would give 5 and dd 05.
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    i += run;
    if (c == 'y') {
      // Four or more letters give the full year, 2009, and fewer give its last two digits, 09.
      // tm_year counts from 1900, so 109 % 100 is already the right remainder.
      std::snprintf(number, sizeof(number), run >= 4 ? "%04d" : "%02d",
                    run >= 4 ? t.tm_year + 1900 : t.tm_year % 100);
      out += number;
      continue;
    }
    const int value = c == 'd' ? t.tm_mday : t.tm_mon + 1;
    const std::string name = c == 'd' ? kDays[t.tm_wday] : kMonths[t.tm_mon];
    if (run >= 4) {
      out += name;
    } else if (run == 3) {
      // This cuts bytes, not characters, which is right for the ASCII names above.
      out += name.substr(0, 3);
    } else {
      std::snprintf(number, sizeof(number), run == 2 ? "%02d" : "%d", value);
      out += number;
    }
  }
  return out;
}

// Saturday, 28 November 2009: two-digit day and month, a year whose two- and
// four-digit forms differ.
std::tm SampleDate() {
  std::tm t = {};
  t.tm_year = 2009 - 1900;
  // Months count from 0, so 10 is November.
  t.tm_mon = 10;
  t.tm_mday = 28;
  t.tm_wday = 6;
  // Days of the year count from 0 too: the ten months before November 2009 have 304 days, and 304
  // + 28 - 1 = 331.
  t.tm_yday = 331;
  return t;
}

// |format| written by strftime in the locale set for LC_TIME, or in the C
// locale when |in_c_locale|.
std::string Strftime(const std::string& format, const std::tm& t,
                     bool in_c_locale) {
  char buffer[256];
  size_t size = 0;
  if (in_c_locale) {
    // A locale object of its own gives the C locale's text without touching the LC_TIME setting of
    // the process.
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return "<no C locale>";
    size = strftime_l(buffer, sizeof(buffer), format.c_str(), &t, c_locale);
    freelocale(c_locale);
  } else {
    size = std::strftime(buffer, sizeof(buffer), format.c_str(), &t);
  }
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified.
  // Building the string from the size gives an empty string in that case.
  return std::string(buffer, size);
}

// The date and the time are translated apart, so one can fail while the other holds: "%d/%m/%Y"
// with "%I:%M:%S %p %Z" still gives dd/mm/yyyy, but no clock items. In the expected columns, clock
// "1" is the 24-hour clock and "0" the 12-hour one, and am_pm_position "1" puts AM/PM before the
// time and "0" after it.
TEST(LocaleItemsFromLanginfoTest, TranslatesLocaleFormats) {
  struct Case {
    const char* d_fmt;
    const char* t_fmt;
    const char* t_fmt_ampm;
    const char* short_date;
    const char* date_separator;
    const char* clock;
    const char* hour_leading_zero;
    const char* time_separator;
    const char* am_pm_position;
  };
  const Case kCases[] = {
      // The C locale.
      {"%m/%d/%y", "%H:%M:%S", "%I:%M:%S %p", "mm/dd/yy", "/", "1", "1", ":",
       nullptr},
      // German-like and Ukrainian-like.
      {"%d.%m.%Y", "%T", "", "dd/mm/yyyy", ".", "1", "1", ":", nullptr},
      {"%d.%m.%y", "%T", "", "dd/mm/yy", ".", "1", "1", ":", nullptr},
      // ISO dates.
      {"%Y-%m-%d", "%H:%M", "", "yyyy/mm/dd", "-", "1", "1", ":", nullptr},
      {"%F", "%R", "", "yyyy/mm/dd", "-", "1", "1", ":", nullptr},
      {"%D", "%T", "", "mm/dd/yy", "/", "1", "1", ":", nullptr},
      // en_US-like: the time is the 12-hour format, directly or by %r.
      {"%m/%d/%Y", "%r", "%I:%M:%S %p", "mm/dd/yyyy", "/", "0", "1", ":", "0"},
      {"%m/%d/%Y", "%I:%M:%S %p", "", "mm/dd/yyyy", "/", "0", "1", ":", "0"},
      // %r with no 12-hour format in the locale means %I:%M:%S %p.
      {"%d/%m/%y", "%r", "", "dd/mm/yy", "/", "0", "1", ":", "0"},
      {"%-d/%-m/%y", "%p %l:%M:%S", "", "d/m/yy", "/", "0", "0", ":", "1"},
      // Letters in the date are quoted; a letter after the hour is no time
      // separator.
      {"%Y年%m月%d日", "%H時%M分%S秒", "", "yyyy\"年\"mm\"月\"dd\"日\"",
       nullptr, "1", "1", nullptr, nullptr},
      {"%Y년 %m월 %d일", "%r", "%p %I시 %M분 %S초",
       "yyyy\"년\"/mm\"월\"/dd\"일\"", " ", "0", "1", nullptr, "1"},
      {"%d de %B de %Y", "%k:%M", "", "dd/\"de\"/mmmm/\"de\"/yyyy", " ", "1",
       "0", ":", nullptr},
      {"%a %e %b %Y", "%l.%M %P", "", "ddd/d/mmm/yyyy", " ", "0", "0", ".",
       "0"},
      // Untranslatable: alternative representations, eras, alternative
      // digits, a time zone, empty formats.
      {"%x", "%X", "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"%Ec", "%EX", "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"%d/%m/%Ey", "%H:%M:%S", "", nullptr, nullptr, "1", "1", ":", nullptr},
      {"%Od.%Om.%Oy", "%OH:%OM:%OS", "", nullptr, nullptr, nullptr, nullptr,
       nullptr, nullptr},
      {"%d/%m/%Y", "%I:%M:%S %p %Z", "", "dd/mm/yyyy", "/", nullptr, nullptr,
       nullptr, nullptr},
      {"", "", "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("d_fmt \"") + c.d_fmt + "\", t_fmt \"" + c.t_fmt +
                 "\", t_fmt_ampm \"" + c.t_fmt_ampm + "\"");
    const LocaleItems items =
        LocaleItemsFromLanginfo(Formats(c.d_fmt, c.t_fmt, c.t_fmt_ampm));
    EXPECT_EQ(items.short_date, Item(c.short_date));
    EXPECT_EQ(items.date_separator, Item(c.date_separator));
    EXPECT_EQ(items.clock, Item(c.clock));
    EXPECT_EQ(items.hour_leading_zero, Item(c.hour_leading_zero));
    EXPECT_EQ(items.time_separator, Item(c.time_separator));
    EXPECT_EQ(items.am_pm_position, Item(c.am_pm_position));
    // AM and PM are expected in every row, also where neither format can be translated.
    EXPECT_EQ(items.am, Item("AM"));
    EXPECT_EQ(items.pm, Item("PM"));
  }
}

// Each picture must write what strftime writes in the C locale (whose names
// are the English ones the picture writer falls back on).
TEST(LocaleItemsFromLanginfoTest, DatePictureWritesWhatTheFormatWrites) {
  struct Case {
    const char* d_fmt;
    const char* short_date;
    const char* date_separator;
  };
  // The separator is written as a slash wherever it occurs in the format. In "%b %d, %Y" it is the
  // blank, so the picture is mmm/dd,/yyyy, which reads back as Nov 28, 2009. In "%A, %d %B %Y" the
  // comma comes first and is the separator, so the blanks stay blanks.
  const Case kCases[] = {
      {"%d-%m-%Y", "dd/mm/yyyy", "-"},
      // The separator also stands for itself outside the fields.
      {"%d.%m.%Y.", "dd/mm/yyyy/", "."},
      {"%d. %m. %y", "dd/ mm/ yy", "."},
      {"%A, %d %B %Y", "dddd/ dd mmmm yyyy", ","},
      {"%b %d, %Y", "mmm/dd,/yyyy", " "},
      {"%h %-d", "mmm/d", " "},
      {"%e.%-m.%Y", "d/m/yyyy", "."},
      // Only literal text between two fields gives the separator.
      {"(%d)", "(dd)", nullptr},
      {"%d%m%Y", "ddmmyyyy", nullptr},
      {"%d%%)", "dd%)", nullptr},
      {"<%Y-%m>", "<yyyy/mm>", "-"},
      // A slash that is not the separator, quotes and letters are quoted.
      {"%d.%m.%Y/", "dd/mm/yyyy\"/\"", "."},
      {"%d'%m\"%Y", "dd\"'\"mm'\"'yyyy", nullptr},
      {"%dT%m", "dd\"T\"mm", nullptr},
      {"%Y%%%m", "yyyy/mm", "%"},
      {"%Y-%m-01", "yyyy/mm/01", "-"},
      {"%d%t%m%n", "dd\tmm\n", nullptr},
  };
  // The two-digit day matters for %e, which pads with a blank: on the 5th strftime would write "
  // 5" where the picture's d writes "5".
  const std::tm t = SampleDate();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("d_fmt \"") + c.d_fmt + "\"");
    const LocaleItems items =
        LocaleItemsFromLanginfo(Formats(c.d_fmt, "%T", ""));
    EXPECT_EQ(items.short_date, Item(c.short_date));
    EXPECT_EQ(items.date_separator, Item(c.date_separator));
    // An unset picture has already failed the comparison above; this only keeps the empty optional
    // from being read. The "/" used when there is no separator never shows, because the pictures
    // expected without one hold no unquoted slash.
    if (items.short_date) {
      EXPECT_EQ(WriteByPicture(*items.short_date,
                               items.date_separator.value_or("/"), t),
                Strftime(c.d_fmt, t, /*in_c_locale=*/true));
    }
  }
}

// Runs the program's own date writer on the translated items, where the tests above use
// WriteByPicture. A colon in the date format must survive although the time separator is a dot:
// "%Y:%m:%d" has to give 2009:11:28, not 2009.11.28.
TEST(LocaleItemsFromLanginfoTest, ProgramWritesTheDateAsStrftime) {
  // In a picture ':' stands for the time separator, which here is '.'.
  const char* const kFormats[] = {"%d.%m:%Y", "%Y:%m:%d",
                                  "%d-%m-%Y:", "%A, %d %B %Y", "%D"};
  const std::tm t = SampleDate();
  for (const char* format : kFormats) {
    SCOPED_TRACE(std::string("d_fmt \"") + format + "\"");
    const LocaleItems items =
        LocaleItemsFromLanginfo(Formats(format, "%H.%M.%S", ""));
    // An assertion, because with the item unset the settings would be built without the picture
    // under test and the comparison would say nothing about it.
    ASSERT_TRUE(items.short_date);
    EXPECT_EQ(
        TimestampText({2009, 11, 28, 0, 0, 0, 0}, BuildRegionalSettings(items)),
        Strftime(format, t, /*in_c_locale=*/true));
  }
}

// A date is translated whole or not at all: "%-d.%-m.%-y" has a plain dot between its fields, yet
// the separator stays unset along with the picture.
TEST(LocaleItemsFromLanginfoTest, UntranslatableDateLeavesDefault) {
  // Neighbouring fields of one letter would run together in a picture: "%d%e" would become dd and
  // d, that is ddd, which means a weekday name. "%d%m%Y" has no such clash, since the letter
  // changes at each field.
  const char* const kFormats[] = {
      "%d%e",         // fields of one letter side by side
      "%y%Y",         //
      "%B%m",         //
      "%a%d",         //
      "%-d.%-m.%-y",  // a year with no leading zero
      "%_d.%m.%Y",    // padding the picture cannot show
      "%5d.%m",       //
      "%C%y",         // century
      "%j",           // day of the year
      "%d.%m.%Y %H",  // a time field
      "%r",           //
      "%-D",          // a flag on a composite conversion
      "%d.%m.%",      // '%' at the end
      "%d.%m.%-",     //
      "%d.%m.%Q",     // unknown
      "2009",         // no field at all
  };
  for (const char* format : kFormats) {
    SCOPED_TRACE(std::string("d_fmt \"") + format + "\"");
    const LocaleItems items = LocaleItemsFromLanginfo(Formats(format, "", ""));
    EXPECT_FALSE(items.short_date);
    EXPECT_FALSE(items.date_separator);
  }
}

// The clock and the leading zero come from the hour field, so they are set even where no separator
// is found, as in "%H%M". The separator needs exactly one usable character with the minute right
// after it: "%H :%M" has two, and "%H:%S" has no minute there.
TEST(LocaleItemsFromLanginfoTest, ReadsTimeFormats) {
  struct Case {
    const char* t_fmt;
    const char* t_fmt_ampm;
    const char* clock;
    const char* hour_leading_zero;
    const char* time_separator;
    const char* am_pm_position;
  };
  // Among the rows that leave the time unread, "%M:%S" has no hour and "%H:%M %I" has two that
  // disagree. "%r" given as its own 12-hour format must end unread instead of being expanded
  // without end.
  const Case kCases[] = {
      {"%k:%M:%S", "", "1", "0", ":", nullptr},
      {"%-H:%M", "", "1", "0", ":", nullptr},
      {"%-I:%M %p", "", "0", "0", ":", "0"},
      {"%I:%M:%S", "", "0", "1", ":", nullptr},
      {"%P %I:%M:%S", "", "0", "1", ":", "1"},
      {"%r", "%p %I.%M", "0", "1", ".", "1"},
      // The time separator is the single character between hour and minute.
      {"%H.%M.%S", "", "1", "1", ".", nullptr},
      {"%H%M", "", "1", "1", nullptr, nullptr},
      {"%H :%M", "", "1", "1", nullptr, nullptr},
      {"%H:%S", "", "1", "1", nullptr, nullptr},
      {"%H", "", "1", "1", nullptr, nullptr},
      {"%Hh%M", "", "1", "1", nullptr, nullptr},
      {"%H'%M", "", "1", "1", nullptr, nullptr},
      {"%H%n%M", "", "1", "1", nullptr, nullptr},
      // Untranslatable.
      {"%H:%-M", "", nullptr, nullptr, nullptr, nullptr},
      {"%H:%M:%S %z", "", nullptr, nullptr, nullptr, nullptr},
      {"%M:%S", "", nullptr, nullptr, nullptr, nullptr},
      {"%H:%M %I", "", nullptr, nullptr, nullptr, nullptr},
      {"%-T", "", nullptr, nullptr, nullptr, nullptr},
      {"%r", "%r", nullptr, nullptr, nullptr, nullptr},
      {"%r", "%I:%M %Ep", nullptr, nullptr, nullptr, nullptr},
      {"%c", "", nullptr, nullptr, nullptr, nullptr},
      {"%D %T", "", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("t_fmt \"") + c.t_fmt + "\", t_fmt_ampm \"" +
                 c.t_fmt_ampm + "\"");
    const LocaleItems items =
        LocaleItemsFromLanginfo(Formats("%d.%m.%Y", c.t_fmt, c.t_fmt_ampm));
    EXPECT_EQ(items.clock, Item(c.clock));
    EXPECT_EQ(items.hour_leading_zero, Item(c.hour_leading_zero));
    EXPECT_EQ(items.time_separator, Item(c.time_separator));
    EXPECT_EQ(items.am_pm_position, Item(c.am_pm_position));
    // The date format is the same good one in each row, so a time that cannot be read must not
    // cost the date.
    EXPECT_EQ(items.short_date, Item("dd/mm/yyyy"));
  }
}

// Empty AM and PM texts are expected as set but empty, while an empty day or month name is
// expected to be unset.
TEST(LocaleItemsFromLanginfoTest, CopiesTextsAndLeavesEmptyNamesUnset) {
  LanginfoTime info = Formats("%d.%m.%Y", "%T", "");
  info.am_str = "";
  info.pm_str = "";
  for (int i = 0; i < 7; ++i) {
    // Each of the four name lists has its gap at a different index (3, 0, 11 and 4), so a mix-up
    // between lists shows. The short month names begin with a blank, which must be kept.
    info.abday[i] = i == 3 ? "" : "ad" + std::to_string(i);
    info.day[i] = i == 0 ? "" : "day" + std::to_string(i);
  }
  for (int i = 0; i < 12; ++i) {
    info.abmon[i] = i == 11 ? "" : " " + std::to_string(i + 1) + "m";
    info.mon[i] = i == 4 ? "" : "month" + std::to_string(i);
  }
  const LocaleItems items = LocaleItemsFromLanginfo(info);
  EXPECT_EQ(items.am, Item(""));
  EXPECT_EQ(items.pm, Item(""));
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("day " + std::to_string(i));
    EXPECT_EQ(items.short_day[i],
              i == 3 ? std::nullopt : Item(info.abday[i].c_str()));
    EXPECT_EQ(items.long_day[i],
              i == 0 ? std::nullopt : Item(info.day[i].c_str()));
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("month " + std::to_string(i));
    EXPECT_EQ(items.short_month[i],
              i == 11 ? std::nullopt : Item(info.abmon[i].c_str()));
    EXPECT_EQ(items.long_month[i],
              i == 4 ? std::nullopt : Item(info.mon[i].c_str()));
  }
}

// Builds locales with localedef into a temporary LOCPATH. Each test gets
// LC_TIME and LOCPATH back as they were.
class ReadLanginfoTimeTest : public ::testing::Test {
 protected:
  struct Generated {
    // Stays empty when the temporary folder could not be made; the test that needs the folder
    // checks for this.
    std::string folder;
    std::map<std::string, std::string> localedef_output;
    bool any_failure = false;
  };

  // Runs once for the suite, since building locales is slow work to repeat for each test. Failures
  // are not reported here but kept in generated_ for the test that uses the locales.
  static void SetUpTestSuite() {
    localedef_found_ = std::system("command -v localedef >/dev/null 2>&1") == 0;
    if (!localedef_found_) return;
    generated_ = new Generated;
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char folder[] = "/tmp/korvane_locales_XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    generated_->folder = folder;
    for (const char* name : {"uk_UA", "de_DE", "en_US", "ja_JP"}) {
      // The output folder is named like the locale, uk_UA.UTF-8 for instance, because setlocale
      // looks for that name below LOCPATH. Error output is merged in so that it can be shown if
      // the locale does not load.
      const std::string command = std::string("localedef -i ") + name +
                                  " -f UTF-8 '" + generated_->folder + "/" +
                                  name + ".UTF-8' 2>&1";
      std::string output;
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t size;
        while ((size = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
          output.append(buffer, size);
        }
        // This is the raw status from pclose, not the exit code: an exit code of 1 appears as 256.
        // It is not judged here; whether setlocale accepts the locale decides.
        output += "wait status " + std::to_string(pclose(pipe));
      }
      generated_->localedef_output[name] = output;
    }
  }

  // The generated locales stay for a look when a test failed.
  static void TearDownTestSuite() {
    if (generated_ == nullptr) return;
    if (!generated_->any_failure && !generated_->folder.empty()) {
      std::filesystem::remove_all(generated_->folder);
    }
    delete generated_;
    generated_ = nullptr;
  }

  void SetUp() override {
    // With a null locale setlocale only asks for the current name. A later call may overwrite the
    // string it returns, so it is copied at once.
    saved_lc_time_ = std::setlocale(LC_TIME, nullptr);
    const char* locpath = getenv("LOCPATH");
    if (locpath != nullptr) saved_locpath_ = locpath;
  }

  void TearDown() override {
    // HasFailure speaks of the current test only, so the result is gathered here for the suite's
    // teardown, which decides whether the folder is removed.
    if (HasFailure() && generated_ != nullptr) generated_->any_failure = true;
    std::setlocale(LC_TIME, saved_lc_time_.c_str());
    if (saved_locpath_) {
      setenv("LOCPATH", saved_locpath_->c_str(), 1);
    } else {
      // A variable that was not set must be removed again, since an empty LOCPATH is not the same
      // as none; hence the optional.
      unsetenv("LOCPATH");
    }
  }

  // Static because gtest makes a new fixture object for each test, while the generated locales are
  // shared by the suite.
  static bool localedef_found_;
  static Generated* generated_;

 private:
  std::string saved_lc_time_;
  std::optional<std::string> saved_locpath_;
};

bool ReadLanginfoTimeTest::localedef_found_ = false;
ReadLanginfoTimeTest::Generated* ReadLanginfoTimeTest::generated_ = nullptr;

TEST_F(ReadLanginfoTimeTest, ReadsGeneratedLocales) {
  struct Case {
    const char* name;
    const char* d_fmt;
    const char* t_fmt;
    const char* t_fmt_ampm;
    const char* short_date;
    const char* date_separator;
    const char* clock;
    const char* hour_leading_zero;
    const char* time_separator;
    const char* am_pm_position;
    const char* am;
    // The number in a column's name is the index checked, from 0 with Sunday and January first:
    // long_day_5 is Friday and short_month_2 is March.
    const char* short_day_0;
    const char* long_day_5;
    const char* short_month_2;
    const char* long_month_0;
  };
  // What Debian's glibc 2.36 locale sources give.
  const Case kCases[] = {
      {"uk_UA", "%d.%m.%y", "%T", "", "dd/mm/yy", ".", "1", "1", ":", nullptr,
       "", "нд", "п'ятниця", "бер", "січня"},
      {"de_DE", "%d.%m.%Y", "%T", "", "dd/mm/yyyy", ".", "1", "1", ":", nullptr,
       "", "So", "Freitag", "Mär", "Januar"},
      {"en_US", "%m/%d/%Y", "%r", "%I:%M:%S %p", "mm/dd/yyyy", "/", "0", "1",
       ":", "0", "AM", "Sun", "Friday", "Mar", "January"},
      {"ja_JP", "%Y年%m月%d日", "%H時%M分%S秒", "%p%I時%M分%S秒",
       "yyyy\"年\"mm\"月\"dd\"日\"", nullptr, "1", "1", nullptr, nullptr,
       "午前", "日", "金曜日", " 3月", "1月"},
  };
  if (!localedef_found_) {
    GTEST_SKIP() << "localedef is not installed: no locale to read";
  }
  ASSERT_FALSE(generated_->folder.empty())
      << "no temporary folder for the locales";
  // Must come before the setlocale calls below, which search this folder for the locales.
  setenv("LOCPATH", generated_->folder.c_str(), 1);

  const std::tm t = SampleDate();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string locale = std::string(c.name) + ".UTF-8";
    ASSERT_NE(std::setlocale(LC_TIME, locale.c_str()), nullptr)
        << "localedef: " << generated_->localedef_output[c.name];
    // Reads whichever locale is set at that moment, so it has to follow setlocale. The raw formats
    // are checked before their translation, which tells a changed locale source from a wrong
    // translation.
    const LanginfoTime info = ReadLanginfoTime();
    EXPECT_EQ(info.d_fmt, c.d_fmt);
    EXPECT_EQ(info.t_fmt, c.t_fmt);
    EXPECT_EQ(info.t_fmt_ampm, c.t_fmt_ampm);

    const LocaleItems items = LocaleItemsFromLanginfo(info);
    EXPECT_EQ(items.short_date, Item(c.short_date));
    EXPECT_EQ(items.date_separator, Item(c.date_separator));
    EXPECT_EQ(items.clock, Item(c.clock));
    EXPECT_EQ(items.hour_leading_zero, Item(c.hour_leading_zero));
    EXPECT_EQ(items.time_separator, Item(c.time_separator));
    EXPECT_EQ(items.am_pm_position, Item(c.am_pm_position));
    EXPECT_EQ(items.am, Item(c.am));
    EXPECT_EQ(items.short_day[0], Item(c.short_day_0));
    EXPECT_EQ(items.long_day[5], Item(c.long_day_5));
    EXPECT_EQ(items.short_month[2], Item(c.short_month_2));
    EXPECT_EQ(items.long_month[0], Item(c.long_month_0));
    // strftime runs in the generated locale here, while WriteByPicture knows English names only.
    // The two can agree because the date formats of these four locales hold numbers and literal
    // text, no names.
    if (items.short_date) {
      EXPECT_EQ(WriteByPicture(*items.short_date,
                               items.date_separator.value_or("/"), t),
                Strftime(info.d_fmt, t, /*in_c_locale=*/false));
    }
  }
}

// The C locale is built into the C library, so this test needs no localedef and is not skipped
// without it.
TEST_F(ReadLanginfoTimeTest, ReadsTheCLocale) {
  ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
  const LanginfoTime info = ReadLanginfoTime();
  EXPECT_EQ(info.d_fmt, "%m/%d/%y");
  EXPECT_EQ(info.t_fmt, "%H:%M:%S");
  EXPECT_EQ(info.am_str, "AM");
  EXPECT_EQ(info.pm_str, "PM");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(info.day[i], kDays[i]);
    EXPECT_EQ(info.abday[i], std::string(kDays[i]).substr(0, 3));
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(info.mon[i], kMonths[i]);
    EXPECT_EQ(info.abmon[i], std::string(kMonths[i]).substr(0, 3));
  }
}

}  // namespace
}  // namespace korvane
