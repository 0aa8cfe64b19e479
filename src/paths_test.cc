#include "paths.h"

#include <gtest/gtest.h>

#include "virtual_platform.h"

namespace korvane {
namespace {

// Relies on default-constructed Conventions having a backslash separator and drive letters; other
// defaults would break the Windows rows.
Conventions Windows() { return Conventions(); }

Conventions Posix() {
  Conventions c;
  c.separator = '/';
  c.drive_letters = false;
  c.line_end = "\n";
  return c;
}

TEST(ProgramFolderTest, WindowsPaths) {
  const struct {
    std::string module, folder;
  } kCases[] = {
      {"C:\\Updates\\Pkg\\korvane.exe", "C:\\Updates\\Pkg"},
      {"D:\\korvane.exe", "D:\\"},
      {"D:korvane.exe", "D:"},
      {"\\\\server\\share\\korvane.exe", "\\\\server\\share"},
      {"\\\\server\\korvane.exe", "\\\\server"},
      {"\\korvane.exe", ""},
      {"korvane.exe", ""},
      {"C:\\a\\\\korvane.exe", "C:\\a\\\\"},
      {"C:\\Program Files\\Upd 2\\korvane.exe", "C:\\Program Files\\Upd 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(c.folder, ProgramFolder(c.module, Windows()));
  }
}

// Colons and backslashes are ordinary characters here, so "/a:b/korvane" divides only at its last
// slash.
TEST(ProgramFolderTest, PosixPaths) {
  const struct {
    std::string module, folder;
  } kCases[] = {
      {"/opt/upd/korvane", "/opt/upd"},
      {"/korvane", "/"},
      {"/a:b/korvane", "/a:b"},
      {"/a\\b/korvane", "/a\\b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(c.folder, ProgramFolder(c.module, Posix()));
  }
}

// A root such as "D:\", which ProgramFolder returns with its separator, therefore yields a doubled
// one when joined.
TEST(JoinPathTest, NoLookForAFinalSeparator) {
  EXPECT_EQ("C:\\Upd\\korvane.log",
            JoinPath("C:\\Upd", "korvane.log", Windows()));
  EXPECT_EQ("D:\\\\korvane.log", JoinPath("D:\\", "korvane.log", Windows()));
  EXPECT_EQ("D:\\Apps\\\\a.dll", JoinPath("D:\\Apps\\", "a.dll", Windows()));
  EXPECT_EQ("//korvane.log", JoinPath("/", "korvane.log", Posix()));
  EXPECT_EQ("/opt/u/a", JoinPath("/opt/u", "a", Posix()));
}

// The folder is cut off before the first dot is sought, so the dot in "Upd.d" does not shorten the
// title. In the last row \xD7 does change, to \xF7: it is a letter in Windows-1251.
TEST(ProgramTitleTest, NameBeforeTheFirstDotLowered) {
  // The virtual platform lowers by the rules of Windows-1251.
  const struct {
    std::string module, title;
  } kCases[] = {
      {"C:\\Upd\\korvane.exe", "korvane"},
      {"C:\\Upd\\KORVANE.EXE", "Korvane"},
      {"C:\\Upd.d\\Kor.vane.exe", "Kor"},
      {"D:korvane.exe", "korvane"},
      {"C:\\Upd\\.exe", ""},
      // ПРОГРАМА.exe and ЇЖАК.exe.
      {"C:\\Upd\\\xCF\xD0\xCE\xC3\xD0\xC0\xCC\xC0.exe",
       "\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xE0"},
      {"C:\\Upd\\\xAF\xC6\xC0\xCA.exe", "\xAF\xE6\xE0\xEA"},
      // Ґ Є І Ї Ё Ў Ј Ѕ Ђ Ѓ Љ Њ Ќ Ћ Џ after an A.
      {"C:\\Upd\\A\xA5\xAA\xB2\xAF\xA8\xA1\xA3\xBD\x80\x81\x8A\x8C\x8D\x8E\x8F",
       "A\xB4\xBA\xB3\xBF\xB8\xA2\xBC\xBE\x90\x83\x9A\x9C\x9D\x9E\x9F"},
      // Bytes that are no letters stay.
      {"C:\\Upd\\K\xB9\xAB\xBB\xA0\xD7-1_[]@.exe",
       "K\xB9\xAB\xBB\xA0\xF7-1_[]@"},
  };
  VirtualPlatform p;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(c.title, ProgramTitle(c.module, &p));
  }
}

// Letter case is ignored as the skip list ignores it; the double's rules
// are those of Windows-1251.
TEST(IsOwnNameTest, TheProgramsOwnNamesInAnyLetterCase) {
  const struct {
    std::string name;
    bool own;
  } kCases[] = {
      // Temporary files.
      {".korvane-a1B2c3", true},
      {".korvane-000000", true},
      {".KORVANE-a1B2c3", true},
      {".korvane-readme", true},
      {".korvane-a1B2c", false},
      {".korvane-a1B2c34", false},
      {".korvane-a1B2c.", false},
      {".korvane-notes", false},
      {"korvane-a1B2c3", false},
      // Old files set aside, and their note.
      {".korvane-old-0A1b2C", true},
      {".Korvane-Old-0A1b2C", true},
      {".korvane-old-0A1b2", false},
      {".korvane-old-0A1b2C3", false},
      {".korvane-old-0A1b2-", false},
      {".korvane-asides", true},
      {".Korvane-Asides", true},
      {".KORVANE-ASIDES", true},
      {".korvane-asides.txt", false},
      {"korvane-asides", false},
      // The hold.
      {".korvane-lock", true},
      {".KORVANE-LOCK", true},
      {".korvane-lock2", false},
      // Cyrillic letters that look like Latin ones are other letters.
      {".kor\xE2"
       "ane-lock",
       false},
      {"", false},
      {"a1B2c3", false},
  };
  VirtualPlatform p;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.own, IsOwnName(c.name, &p));
  }
}

}  // namespace
}  // namespace korvane
