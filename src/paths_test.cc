#include "paths.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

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

TEST(JoinPathTest, NoLookForAFinalSeparator) {
  EXPECT_EQ("C:\\Upd\\korvane.log",
            JoinPath("C:\\Upd", "korvane.log", Windows()));
  EXPECT_EQ("D:\\\\korvane.log", JoinPath("D:\\", "korvane.log", Windows()));
  EXPECT_EQ("D:\\Apps\\\\a.dll", JoinPath("D:\\Apps\\", "a.dll", Windows()));
  EXPECT_EQ("//korvane.log", JoinPath("/", "korvane.log", Posix()));
  EXPECT_EQ("/opt/u/a", JoinPath("/opt/u", "a", Posix()));
}

TEST(ProgramTitleTest, NameBeforeTheFirstDotLowered) {
  const struct {
    std::string module, title;
  } kCases[] = {
      {"C:\\Upd\\korvane.exe", "korvane"},
      {"C:\\Upd\\KORVANE.EXE", "Korvane"},
      {"C:\\Upd.d\\Kor.vane.exe", "Kor"},
      {"D:korvane.exe", "korvane"},
      {"C:\\Upd\\.exe", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(c.title, ProgramTitle(c.module, Windows()));
  }
  EXPECT_EQ("korvane", ProgramTitle("/opt/u.d/korvane", Posix()));
}

TEST(IsTempFileNameTest, OnlyTheProgramsOwnPattern) {
  const struct {
    std::string name;
    bool temp;
  } kCases[] = {
      {".korvane-a1B2c3", true},
      {".korvane-000000", true},
      {".korvane-a1B2c", false},
      {".korvane-a1B2c34", false},
      {".korvane-a1B2c.", false},
      {".korvane-notes", false},
      {"korvane-a1B2c3", false},
      {".KORVANE-a1B2c3", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.temp, IsTempFileName(c.name));
  }
}

}  // namespace
}  // namespace korvane
