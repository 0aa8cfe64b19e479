// korvane.exe under Wine: the run and its log, the lookup of the working
// folder, notices, the viewer, regional settings and time stamps.

#include <strings.h>

#include "run_cases.h"
#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

namespace run_cases = korvane::run_cases;

// The runs that come out alike on Linux and under Wine (run_cases.h), the
// second run of the typical road included; each opens the log in Notepad.
TEST_F(WineRunTest, SharedRunCases) {
  // The fields set here hold for every case. The folder spellings and the test's registry entries
  // are set inside the loop, because each case gets a new root.
  run_cases::Spelling spelling;
  spelling.separator = "\\";
  spelling.new_stamp = kNewText;
  spelling.old_stamp = StampOf(run_cases::kOldTime);
  spelling.key = kTestKey;
  spelling.line_end = "\r\n";
  for (const run_cases::Case& c : run_cases::SharedCases()) {
    if (!run_cases::Selected(c)) continue;
    SCOPED_TRACE(c.name);
    MakeRoot("/tmp/korvane-wine-XXXXXX");
    // The registry is not part of the root that MakeRoot renews. A Path left by an earlier case
    // would still be found, and the cases that expect none would then run on a stale folder.
    DeleteTestKeys();
    spelling.update = Win(upd_);
    spelling.working = Win(pkg_);
    run_cases::WriteCase(c, spelling, upd_, pkg_);
    using run_cases::PathValue;
    switch (c.path) {
      case PathValue::kWorking:
        SetPath("REG_SZ", Win(pkg_));
        break;
      case PathValue::kUpdate:
        SetPath("REG_SZ", Win(upd_));
        break;
      case PathValue::kNoFolder:
        SetPath("REG_SZ", Win(root_ + "/nonexistent"));
        break;
      case PathValue::kBlank:
        SetPath("REG_SZ", "  \t ");
        break;
      case PathValue::kNone:
        // The key exists and holds the right folder, but under the name "Other". A lookup that
        // took whatever value the key has would copy files here instead of reporting a missing
        // Path.
        Reg({"add", std::string("HKLM\\") + kTestKey, "/v", "Other", "/t",
             "REG_SZ", "/d", Win(pkg_), "/f", kOwnView});
        break;
      case PathValue::kNoSuchKey:
        // The right Path sits under a key whose name merely begins like the wanted one, so a match
        // by prefix would show up as a copy.
        Reg({"add", std::string("HKLM\\") + kTestKey + "Other", "/v", "Path",
             "/t", "REG_SZ", "/d", Win(pkg_), "/f", kOwnView});
        break;
    }
    // This step is optional. It comes after the files and the registry value are in place, and is
    // not repeated before a second run.
    if (c.prepare) c.prepare(upd_, root_);

    // Nothing is reset between the two runs: the second one meets the folders, registry and log as
    // the first one left them.
    for (int run = 0; run < (c.run_again ? 2 : 1); ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      // The log's text from before the run lets NewBlock pick out what this run added, which
      // matters on the second run, when the log already holds a block.
      const std::string before = Log();
      RunResult r = Run();
      EXPECT_EQ("", r.err);
      ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
      run_cases::Outcome seen;
      seen.status = r.status;
      std::string rest =
          AfterStartLine(run_cases::NewBlock(before, Log(), "\r\n"));
      // Each pass takes one line and erases it with its two-character end: "a\r\nb\r\n" gives "a"
      // and "b" and leaves nothing. Text after the last line end stays in the string and fails the
      // check below.
      for (size_t end; (end = rest.find("\r\n")) != std::string::npos;
           rest.erase(0, end + 2)) {
        seen.log.push_back(Utf8(rest.substr(0, end)));
      }
      EXPECT_EQ("", rest) << "a last line without its line end";
      std::string echo = r.out;
      // Standard output is in text mode, which turns "\n" into "\r\n". The program's own "\r\n"
      // therefore arrives as "\r\r\n", and three characters are erased for each line.
      for (size_t end; (end = echo.find("\r\r\n")) != std::string::npos;
           echo.erase(0, end + 3)) {
        seen.echo.push_back(Utf8(echo.substr(0, end)));
      }
      EXPECT_EQ("", echo);
      // The expected list repeats the caption once for each notice text, so this checks the
      // captions and also that there are as many captions as texts.
      EXPECT_EQ(Lines(r.notice_texts.size(), "korvane"), r.notices);
      seen.notices = r.notice_texts;
      seen.notice_cut = r.notice_text_cut;
      seen.update = Tree(upd_);
      // The program is part of each update folder and the log has already been taken apart line by
      // line, so neither belongs in the comparison of the trees.
      seen.update.erase("korvane.exe");
      seen.update.erase("korvane.log");
      seen.working = Tree(pkg_);
      run_cases::ExpectRun(run, c, spelling, seen, upd_, root_);
    }
  }
}

// A program that asks for no registry view reads the view of its own kind:
// on 64-bit Windows the 32-bit release sees the 32-bit view (below
// Wow6432Node), the x86_64 build the 64-bit one.
TEST_F(WineRunTest, PathIsReadFromTheProgramsOwnRegistryView) {
  // Both cases share the same folders, and their order matters: the first expects the working
  // folder to be empty, while the second leaves a.dll in it.
  const struct {
    const char* name;
    const char* view;
    bool found;
  } kCases[] = {
      {"Path in the other view only", kOtherView, false},
      {"Path in the program's own view only", kOwnView, true},
  };
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeleteTestKeys();
    // Log() is compared as the block of a single run, so the log of the case before has to go.
    unlink((upd_ + "/korvane.log").c_str());
    WriteIni();
    WriteAll(upd_ + "/a.dll", "new a");
    SetPath("REG_SZ", p, c.view);

    RunResult r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    if (c.found) {
      ExpectNotices(r, {});
      EXPECT_EQ(
          LogText({kCopying, "Source path = " + u,
                   "Software working directory = " + p,
                   kNewText + "  " + u + "\\a.dll", " -> " + p + "\\a.dll"}),
          AfterStartLine(Log()));
      EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
                SortedNames(upd_));
      EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
    } else {
      ExpectNotices(r, {kNoPath});
      EXPECT_EQ(LogText({kCopying, kNoPath}), AfterStartLine(Log()));
      EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
      EXPECT_EQ(Lines{}, SortedNames(pkg_));
    }
    ExpectViewerOn(r, u + "\\korvane.log");
  }
}

// Empty arguments count as none: no argument, one empty string and two empty strings all lead to
// the same notice. The ini file, the Path value and a.dll are ready for a copy, so a run that went
// on would move the file. No round may change anything, so nothing is set up again between them.
TEST_F(WineRunTest, WithoutArgumentOneNoticeAndNothingElse) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  SetPath("REG_SZ", Win(pkg_));
  for (const Lines& args : {Lines{}, Lines{""}, Lines{"", ""}}) {
    SCOPED_TRACE(args.size());
    RunOptions options;
    options.args = args;
    options.viewer_expected = false;
    RunResult r = Run(options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {kNoArgument});
    EXPECT_FALSE(r.viewer);
    EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
    EXPECT_EQ(Lines{}, SortedNames(pkg_));
  }
}

// The lookup's outcomes that only the registry of Windows shows: value
// types, a zero-length value, a value left unexpanded, and other ways of
// naming the update folder.
TEST_F(WineRunTest, LookupOutcomesOfTheRegistry) {
  // The same folder, reached another way.
  ASSERT_EQ(0, symlink(upd_.c_str(), (root_ + "/link").c_str()));
  std::string other_case = Win(upd_);
  for (char& c : other_case) c = static_cast<char>(toupper(c));
  // toupper leaves the drive letter a capital, so it is set to lower case by hand. The result
  // differs from Win's spelling in the case of the drive letter as well as of the folders.
  other_case[0] = 'z';

  struct Case {
    const char* name;
    std::string ini;
    std::string type;
    std::string data;
    // Set for a value that has no data at all, as opposed to one whose text is empty.
    bool zero_length;
    std::string message;
    // A missing or unusable folder and the update folder itself end with status 0; a value of the
    // wrong type ends with 1.
    int status;
  };
  const std::string key = kTestKey;
  const Case kCases[] = {
      {"empty REG_SZ", key, "REG_SZ", "", false, kNoPath, 0},
      {"zero-length REG_BINARY", key, "REG_BINARY", "", true, kNoPath, 0},
      {"REG_EXPAND_SZ left unexpanded", key, "REG_EXPAND_SZ",
       "%KORVANE_TEST_PKG%", false, kNoFolder, 0},
      {"the update folder, key with a trailing backslash", key + "\\", "REG_SZ",
       Win(upd_), false, kSame, 0},
      {"other letter case and a final backslash", key, "REG_EXPAND_SZ",
       other_case + "\\", false, kSame, 0},
      {"a link to the update folder", key, "REG_SZ", Win(root_ + "/link"),
       false, kSame, 0},
      {"another drive letter", key, "REG_SZ", "K:\\upd", false, kSame, 0},
      {"REG_DWORD", key, "REG_DWORD", "1", false, kInvalidType, 1},
      {"REG_BINARY", key, "REG_BINARY", "0102", false, kInvalidType, 1},
      {"REG_MULTI_SZ", key, "REG_MULTI_SZ", "a\\0b", false, kInvalidType, 1},
  };
  MapDrive(root_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    DeleteTestKeys();
    WriteIni(c.ini);
    WriteAll(upd_ + "/a.dll", "new a");
    SetPath(c.type, c.zero_length ? nullptr : &c.data);
    RunOptions options;
    options.args = {"x"};
    // The variable names the real working folder. If the program expanded the REG_EXPAND_SZ value,
    // it would find that folder and move a.dll, and the case expects a notice about a missing
    // folder instead.
    options.env = {"KORVANE_TEST_PKG=" + Win(pkg_)};
    RunResult r = Run(options);
    EXPECT_EQ(c.status, r.status);
    // The message reaches the notice and the log but not standard output, which ends after the
    // first line.
    EXPECT_EQ(EchoText({kCopying}), r.out);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {c.message});
    EXPECT_EQ(LogText({kCopying, c.message}), AfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
    EXPECT_EQ(Lines{}, SortedNames(pkg_));
    ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
  }
}

TEST_F(WineRunTest, ProgramInTheRootOfADrive) {
  const std::string drive = root_ + "/drive";
  mkdir(drive.c_str(), 0755);
  // The program moves into the folder that becomes the drive's root, and upd_ follows it, so that
  // WriteIni, Log and the later checks work on the new place.
  rename((upd_ + "/korvane.exe").c_str(), (drive + "/korvane.exe").c_str());
  upd_ = drive;
  MapDrive(drive);
  WriteIni();
  WriteAll(drive + "/a.dll", "new a");
  mkdir((drive + "/sub").c_str(), 0755);
  WriteAll(drive + "/sub/b.dat", "new b");
  SetPath("REG_SZ", Win(pkg_));
  const std::string p = Win(pkg_);

  RunOptions options;
  // The program is started by its path on K:, since the same file can also be reached through the
  // host folder's longer path, whose spelling would then appear in the log.
  options.program = "K:\\korvane.exe";
  options.cwd = drive;
  RunResult r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  // The folder is "K:\", so a name joined to it gets a second backslash.
  EXPECT_EQ(
      LogText({kCopying, "Source path = K:\\",
               "Software working directory = " + p, kNewText + "  K:\\\\a.dll",
               " -> " + p + "\\a.dll", "", "<DIR> K:\\\\sub moving files...",
               kNewText + "  K:\\\\sub\\b.dat", " -> " + p + "\\sub\\b.dat"}),
      AfterStartLine(Log()));
  // The sub-folder is no longer listed: once its only file has been moved, the emptied folder is
  // removed from the update too.
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
            SortedNames(drive));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/sub/b.dat"));
  ExpectViewerOn(r, "K:\\\\korvane.log");

  // A read-only korvane.log is not replaced: the run's block goes to
  // standard error, through its text mode.
  Attrib("+r", drive + "/korvane.log");
  // The first run has emptied the update, so this run has no file to report and its block is just
  // the heading lines and the message.
  const std::string old_log = Log();
  RunResult failed = Run(options);
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ(old_log, Log());
  const std::string message = "Cannot create file K:\\\\korvane.log";
  ExpectNotices(failed, {message});
  EXPECT_EQ(EchoText({kCopying, "Source path = K:\\",
                      "Software working directory = " + p, message}),
            AfterStartLine(failed.err, "\r\r\n"));
  ExpectViewerOn(failed, "K:\\\\korvane.log");
  Attrib("-r", drive + "/korvane.log");
}

// The log's name is korvane.log in any letter case, as the file system
// reads it: a log spelled otherwise keeps its earlier text, whether it is
// saved through a temporary file or written over in place.
TEST_F(WineRunTest, AnEarlierLogSpelledInOtherCaseIsKept) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written over in place"
                          : "saved through a temporary file");
    MakeRoot("/tmp/korvane-wine-log-case-XXXXXX");
    WriteIni();
    SetPath("REG_SZ", Win(pkg_));
    const std::string earlier = "earlier run\r\n";
    WriteAll(upd_ + "/KORVANE.LOG", earlier);
    WriteAll(upd_ + "/a.txt", "a");
    // An immutable folder lets no entry be created, renamed or deleted, but files already in it
    // can still be written. That rules out a temporary file and leaves writing the log in place.
    // It also keeps a.txt in the update after its copy, so the update's listing is searched for
    // logs only.
    if (in_place && !MakeImmutable(upd_)) {
      GTEST_SKIP() << "chattr +i is not allowed here";
    }

    RunResult r = Run();

    if (in_place) {
      // The flag comes off before any check that could end the test, because a folder that is
      // still immutable cannot be deleted.
      ASSERT_TRUE(Shell("chattr -i '" + upd_ + "'"));
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {});
    // Either spelling of the name is accepted, but there must be exactly one: a second file that
    // differs only in letter case would mean the earlier log was not recognised.
    Lines logs;
    for (const std::string& name : SortedNames(upd_)) {
      if (strcasecmp(name.c_str(), "korvane.log") == 0) logs.push_back(name);
    }
    ASSERT_EQ(1u, logs.size());
    const std::string log = ReadAll(upd_ + "/" + logs[0]);
    ASSERT_EQ(0u, log.find(earlier + "\r\n\r\n")) << log;
    // The earlier text is 13 characters long and two line ends of 2 characters each follow it, so
    // this run's block begins at 17.
    std::string own = AfterStartLine(log.substr(earlier.size() + 4));
    if (in_place) {
      // Nor can the hold's file be made there.
      const std::string held = "\r\nThe update folder cannot be held";
      const size_t at = own.find(held);
      ASSERT_NE(std::string::npos, at) << own;
      // The match begins with the line end before the message. The search for the closing one
      // starts 2 characters later, as it would otherwise find that same line end and erase
      // nothing. One whole line goes, whatever reason it gives, and the lines around it stay
      // separated.
      own.erase(at, own.find("\r\n", at + 2) - at);
    }
    const std::string u = Win(upd_);
    const std::string p = Win(pkg_);
    EXPECT_EQ(
        LogText({kCopying, "Source path = " + u,
                 "Software working directory = " + p,
                 kNewText + "  " + u + "\\a.txt", " -> " + p + "\\a.txt"}),
        own);
    EXPECT_EQ("a", ReadAll(pkg_ + "/a.txt"));
  }
}

// Targets that are read-only, hidden or system are replaced all the same, after a log line about
// changing their attributes. The program's own file names are passed over in a sub-folder as well,
// in any letter case.
TEST_F(WineRunTest, AttributesAndSkippedNames) {
  WriteIni();
  for (const char* name : {"ro.dll", "hid.dll", "sys.dll"}) {
    WriteAll(upd_ + "/" + name, std::string("new ") + name);
    WriteAll(pkg_ + "/" + name, "old", kOldTime);
  }
  WriteAll(upd_ + "/rosrc.dll", "read-only source");
  mkdir((upd_ + "/sub").c_str(), 0755);
  for (const char* name : {"KORVANE.EXE", "SoftName.INI", "Korvane.LOG"}) {
    WriteAll(upd_ + "/sub/" + name, name);
  }
  WriteAll(upd_ + "/sub/other.txt", "other");
  Attrib("+r", pkg_ + "/ro.dll");
  Attrib("+h", pkg_ + "/hid.dll");
  Attrib("+s", pkg_ + "/sys.dll");
  Attrib("+r", upd_ + "/rosrc.dll");
  // This checks the setup: if the attributes did not stick on the host's file system, the run
  // would prove nothing about them.
  EXPECT_EQ((std::map<std::string, std::string>{
                {"hid.dll", "AH"}, {"ro.dll", "AR"}, {"sys.dll", "AS"}}),
            Attributes(pkg_));
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  auto replaced = [&](const std::string& name) {
    return Lines{kNewText + "  " + u + "\\" + name,
                 "Changing Attributes of file " + p + "\\" + name,
                 " existing file: " + kOldText + "  " + p + "\\" + name,
                 " -> " + p + "\\" + name};
  };
  Lines expected = {kCopying, "Source path = " + u,
                    "Software working directory = " + p};
  // Entries are handled in order of name, with folders among the files: sys.dll comes after
  // everything in "sub". The file rosrc.dll has no target yet, so it gets neither an attribute
  // line nor an "existing file" line.
  for (const Lines& part :
       {replaced("hid.dll"), replaced("ro.dll"),
        Lines{kNewText + "  " + u + "\\rosrc.dll", " -> " + p + "\\rosrc.dll",
              "", "<DIR> " + u + "\\sub moving files...",
              kNewText + "  " + u + "\\sub\\other.txt",
              " -> " + p + "\\sub\\other.txt"},
        replaced("sys.dll")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(LogText(expected), AfterStartLine(Log()));
  for (const char* name : {"ro.dll", "hid.dll", "sys.dll"}) {
    EXPECT_EQ(std::string("new ") + name, ReadAll(pkg_ + "/" + name));
  }
  // The copies carry the sources' attributes; the read-only source could
  // not be deleted and stays.
  EXPECT_EQ((std::map<std::string, std::string>{{"hid.dll", "A"},
                                                {"ro.dll", "A"},
                                                {"rosrc.dll", "AR"},
                                                {"sys.dll", "A"}}),
            Attributes(pkg_));
  EXPECT_EQ("read-only source", ReadAll(pkg_ + "/rosrc.dll"));
  // The folder "sub" stays because the skipped files are still in it.
  EXPECT_EQ(
      (Lines{"korvane.exe", "korvane.log", "rosrc.dll", "softname.ini", "sub"}),
      SortedNames(upd_));
  EXPECT_EQ((Lines{"KORVANE.EXE", "Korvane.LOG", "SoftName.INI"}),
            SortedNames(upd_ + "/sub"));
  EXPECT_EQ((Lines{"other.txt"}), SortedNames(pkg_ + "/sub"));
  Attrib("-r", upd_ + "/rosrc.dll");
  Attrib("-r", pkg_ + "/rosrc.dll");
}

// A notice blocks the run: the process lives on and writes no log until the window is closed, by
// whichever of the three ways. No softname.ini is written here, so each run comes to such a
// notice.
TEST_F(WineRunTest, NoticeHoldsTheRunUntilClosed) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> close;
  } kClosers[] = {
      {"Enter", [](const std::string& id) { World().Key(id, "Return"); }},
      {"Esc", [](const std::string& id) { World().Key(id, "Escape"); }},
      {"close box",
       [this](const std::string& id) {
         int x = 0, y = 0, w = 0, h = 0;
         // A failed ASSERT returns from this lambda only, not from the test, and it compiles
         // because the lambda returns nothing.
         ASSERT_TRUE(World().Geometry(id, &x, &y, &w, &h));
         // A click on the caption itself closes nothing.
         World().Click(x + w / 2, y + 10);
         // The pause gives a wrongly closed notice time to let the run go on and write its log,
         // which the next check would see.
         SleepMs(700);
         EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
         EXPECT_FALSE(World().Windows("^korvane$").empty());
         World().ClickCloseBox(id);
       }},
  };
  for (const auto& closer : kClosers) {
    SCOPED_TRACE(closer.name);
    unlink((upd_ + "/korvane.log").c_str());
    RunOptions options;
    options.args = {"x"};
    options.on_notice = [&](const std::string& id, pid_t pid) {
      int status;
      // Two looks 700 ms apart show that the run is held and not merely slow to end.
      for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(WaitFor(pid, 0, &status)) << "ended under its notice";
        EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
        SleepMs(700);
      }
      closer.close(id);
    };
    RunResult r = Run(options);
    EXPECT_EQ(0, r.status);
    ExpectNotices(r, {kIniMissing});
    EXPECT_EQ(LogText({kCopying, kIniMissing}), AfterStartLine(Log()));
    ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
  }
}

// The root, both folders and the file name all contain blanks. The viewer must still be given the
// log's path as one piece, not cut at the first blank.
TEST_F(WineRunTest, FolderWithBlanksStillOpensTheLog) {
  MakeRoot("/tmp/korvane wine XXXXXX", "update folder", "working folder");
  WriteIni();
  WriteAll(upd_ + "/a b.dll", "new");
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("new", ReadAll(pkg_ + "/a b.dll"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\a b.dll",
                     " -> " + Win(pkg_) + "\\a b.dll"}),
            AfterStartLine(Log()));
  ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
}

TEST_F(WineRunTest, CyrillicNamesAreWindows1251Bytes) {
  WriteIni();
  WriteAll(upd_ + "/звіт.txt", "report");
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("report", ReadAll(pkg_ + "/звіт.txt"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\звіт.txt",
                     " -> " + Win(pkg_) + "\\звіт.txt"}),
            AfterStartLine(Log()));
  // Standard output gets the first line and one line for the file; the folder headings and the
  // target appear in the log only.
  EXPECT_EQ(EchoText({kCopying, kNewText + "  " + Win(upd_) + "\\звіт.txt"}),
            r.out);
}

// The caption is the program's name with every letter after the first in
// lower case, by the user's code page (Windows-1251 here).
TEST_F(WineRunTest, CaptionIsLowerCasedInTheUsersCodePage) {
  // The second name uses letters that lie outside the unbroken А to Я range of Windows-1251, so
  // adding a fixed offset to that range would miss them. The third shows that the caption ends at
  // the first dot: "ЇЖАК.x.exe" gives "Їжак", not "Їжак.x".
  const struct {
    std::string name, caption;
  } kCases[] = {
      {"ПРОГРАМА.exe", "Програма"},
      {"ҐЄІЇЁ.EXE", "Ґєіїё"},
      {"ЇЖАК.x.exe", "Їжак"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string exe = upd_ + "/" + c.name;
    WriteAll(exe, ReadAll(KORVANE_WINE_EXE));
    chmod(exe.c_str(), 0755);
    RunOptions options;
    // Without an argument the run stops at its first notice, whose caption is what is tested, so
    // no ini file or Path value is needed.
    options.args = {};
    options.program = Win(exe);
    options.viewer_expected = false;
    // Any window whose name begins with the name's first letter (two bytes
    // in UTF-8), whatever case the rest is in.
    options.notice_pattern = "^" + c.name.substr(0, 2);
    RunResult r = Run(options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(Lines{c.caption}, r.notices);
    EXPECT_EQ(Lines{kNoArgument}, r.notice_texts);
    unlink(exe.c_str());
  }
}

// The user's own short date picture with day names: Windows counts the days
// from Monday, the program from Sunday.
TEST_F(WineRunTest, DayNamesComeFromTheUsersRegionalSettings) {
  const std::string international = "HKCU\\Control Panel\\International";
  Reg({"add", international, "/v", "sShortDate", "/d", "ddd dddd dd.MM.yyyy",
       "/f"});
  WriteIni();
  WriteAll(upd_ + "/mon.txt", "m", kNewTime);
  // 106,200 seconds are 29 hours 30 minutes, which puts kNewTime on Monday 03.10.2011 at 17:30.
  // Sunday is the first day by the program's count and the last by that of Windows, so a plain
  // shift by one without wrapping round would fail on it.
  WriteAll(upd_ + "/sun.txt", "s", kNewTime - 106200);  // 02.10.2011 12:00
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  // The setting belongs to the user and outlasts this run, so it is put back before the results
  // are checked; otherwise later stamps would carry day names too.
  Reg({"add", international, "/v", "sShortDate", "/d", "dd.MM.yyyy", "/f"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      EchoText({kCopying,
                "пн понеділок " + kNewText + "  " + Win(upd_) + "\\mon.txt",
                "нд неділя 02.10.2011 12:00:00  " + Win(upd_) + "\\sun.txt"}),
      r.out);
}

TEST_F(WineRunTest, StampsFollowTheTimeZoneOfTheirOwnDate) {
  // Without the zone's data the name in TZ could not be resolved, and the expected hours would not
  // come out.
  if (!Exists("/usr/share/zoneinfo/Europe/Kyiv")) {
    GTEST_SKIP() << "no time-zone data for Europe/Kyiv";
  }
  WriteIni();
  // 2011-07-01 12:00:00 and 2011-01-15 12:00:00 UTC: summer time (UTC+3)
  // and winter time (UTC+2) in Kyiv.
  WriteAll(upd_ + "/summer.txt", "s", 1309521600);
  WriteAll(upd_ + "/winter.txt", "w", 1295092800);
  SetPath("REG_SZ", Win(pkg_));
  RunOptions options;
  options.env = {"TZ=Europe/Kyiv"};
  RunResult r = Run(options);
  EXPECT_EQ(0, r.status);
  // Both files were changed at 12:00 UTC, yet the hours differ. Applying the offset of the day of
  // the run to both would get one of them wrong in any season.
  EXPECT_EQ(
      EchoText({kCopying, "01.07.2011 15:00:00  " + Win(upd_) + "\\summer.txt",
                "15.01.2011 14:00:00  " + Win(upd_) + "\\winter.txt"}),
      r.out);
}

}  // namespace
}  // namespace korvane::wine_test
