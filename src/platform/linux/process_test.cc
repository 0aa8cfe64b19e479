// The Linux platform's process side: the command line, the conventions,
// the running program, the local time, and names compared and lowered.

#include "command_line.h"
#include "paths.h"
#include "test_support.h"

namespace korvane {
namespace {

TEST(PosixPlatformProcessTest, CommandLineIsTheQuotedNameAndTheArguments) {
  // The arguments are joined with blanks as they are, so the command-line
  // rule counts the same text as on Windows; the program's name is one word.
  struct Case {
    std::vector<std::string> argv;
    std::string line;
    bool has_argument;
  };
  const Case cases[] = {
      {{"korvane"}, "\"korvane\"", false},
      {{""}, "\"korvane\"", false},
      {{"/opt/my tools/korvane"}, "\"/opt/my tools/korvane\"", false},
      {{"/opt/my tools/korvane", "go"}, "\"/opt/my tools/korvane\" go", true},
      {{"my \"odd\" name", "x"}, "\"my 'odd' name\" x", true},
      {{"korvane", ""}, "\"korvane\" ", false},
      {{"korvane", "", "x"}, "\"korvane\"  x", true},
      {{"korvane", " "}, "\"korvane\"  ", false},
      {{"korvane", "\t"}, "\"korvane\" \t", false},
      {{"korvane", "\x01"}, "\"korvane\" \x01", false},
      {{"korvane", "\"\""}, "\"korvane\" \"\"", false},
      {{"korvane", "\"\"", ""}, "\"korvane\" \"\" ", false},
      {{"korvane", "\""}, "\"korvane\" \"", false},
      {{"korvane", "\"x"}, "\"korvane\" \"x", true},
      {{"korvane", "a b\tc"}, "\"korvane\" a b\tc", true},
      {{"korvane", "say \"hi\""}, "\"korvane\" say \"hi\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = MakePlatform(c.argv)->CommandLine();
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(HasArgument(line), c.has_argument);
  }
}

TEST(PosixPlatformProcessTest, ConventionsArePosix) {
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  const Conventions& c = platform->conventions();
  EXPECT_EQ(c.separator, '/');
  EXPECT_FALSE(c.drive_letters);
  EXPECT_EQ(c.line_end, "\n");
  EXPECT_EQ(c.texts, &kTextsUtf8);
  EXPECT_EQ(c.skip_list,
            (std::vector<std::string>{"korvane.exe", "softname.ini",
                                      "korvane.log", "korvane"}));
}

TEST(PosixPlatformProcessTest, ModuleFileNameIsTheRunningProgram) {
  std::string name = MakePlatform({"whatever"})->ModuleFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name[0], '/');
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(name, "/proc/self/exe", ec)) << name;
}

TEST(PosixPlatformProcessTest, LocalTimeIsNowInTheLocalZone) {
  ScopedEnv tz("TZ", "KVT-5");  // five hours east of UTC, no summer time
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  // Read from the clock the platform reads: time() may take a coarser one
  // that lags it past a second's turn.
  auto seconds = [] {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  };
  time_t before = seconds();
  DateTime now = platform->LocalTime();
  time_t after = seconds();
  struct tm fields = {};
  fields.tm_year = now.year - 1900;
  fields.tm_mon = now.month - 1;
  fields.tm_mday = now.day;
  fields.tm_hour = now.hour;
  fields.tm_min = now.minute;
  fields.tm_sec = now.second;
  time_t as_utc = timegm(&fields) - 5 * 3600;
  EXPECT_GE(as_utc, before) << Show(now);
  EXPECT_LE(as_utc, after) << Show(now);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

TEST(PosixPlatformNameTest, SameNameIgnoringCaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"korvane.log", "KORVANE.LOG", true},
      {"SoftName.Ini", "softname.ini", true},
      {"azAZ", "AZaz", true},
      {"a", "b", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      // Same letter apart from bit 0x20, but not letters.
      {"[", "{", false},
      {"@", "`", false},
      {"]", "}", false},
      {"^", "~", false},
      // Non-ASCII bytes compare as they are.
      {"\xd0\xb0", "\xd0\x90", false},
      {"\xc0", "\xe0", false},
      {"\xe9", "\xe9", true},
  };
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(platform->SameNameIgnoringCase(c.a, c.b), c.same);
    EXPECT_EQ(platform->SameNameIgnoringCase(c.b, c.a), c.same);
  }
}

TEST(PosixPlatformNameTest, ProgramTitleLowersTheCharactersOfTheName) {
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  EXPECT_EQ("korvane", ProgramTitle("/opt/u.d/korvane", platform.get()));
  EXPECT_EQ("Korvane", ProgramTitle("/opt/u/KORVANE.bin", platform.get()));
  EXPECT_EQ("Програма", ProgramTitle("/opt/u/ПРОГРАМА", platform.get()));
  EXPECT_EQ("Äöüx", ProgramTitle("/opt/u/ÄÖÜX.exe", platform.get()));
}

}  // namespace
}  // namespace korvane
