/*
 * Drives RunKorvane from start to end on a VirtualPlatform and checks what the run leaves behind:
 * the exit status, korvane.log, the echoed lines, the notices, standard error and the files
 * themselves. The platform's journal records holds, notices, saves and viewer starts in the order
 * they happen, so tests of sequence compare its entries. Tests of a single road use the fixture's
 * platform, while tests with several cases build a new one for each and set up only what that case
 * needs. Log texts are compared byte by byte, line ends included.
 */
#include "korvane.h"

#include <gtest/gtest.h>

#include <functional>

#include "texts.h"
#include "virtual_platform.h"

namespace korvane {
namespace {

using Lines = std::vector<std::string>;

const char kLog[] = "C:\\Temp\\Upd\\korvane.log";
const std::string kIniMissing = kTextsCp1251.ini_missing;
// Spelled out here rather than taken from kCopyingLine, so that a change of the logged wording
// makes these tests fail.
const std::string kCopying =
    "Copying the files of Upgrade to the Working Directory...";

// A registry string is stored with its closing zero as part of the data, so Sz("D:\\Pkg") is seven
// bytes long, not six.
std::string Sz(const std::string& text) { return text + '\0'; }

class RunKorvaneTest : public testing::Test {
 protected:
  // The regional settings and the clock together decide the first line of a block: 2011-10-04
  // 09:05:07.250 is logged as "04.10.2011 9:05:07", with no leading zero on the hour and the
  // milliseconds dropped.
  RunKorvaneTest() {
    p_.regional.short_date = "dd.MM.yyyy";
    p_.regional.date_separator = ".";
    p_.regional.clock_24 = true;
    p_.now = {2011, 10, 4, 9, 5, 7, 250};
    p_.AddFile("C:\\Temp\\Upd\\korvane.exe", "exe", kStamp);
  }

  // The typical update: a.dll and sub\b.dat over an older a.dll.
  void TypicalUpdate(VirtualPlatform* p = nullptr) {
    // A default argument cannot name a member such as p_, so null stands for the fixture's
    // platform.
    if (!p) p = &p_;
    // The text of softname.ini is the registry key to look under; the "Path" value of that key,
    // set below, is the working folder.
    p->AddFile("C:\\Temp\\Upd\\softname.ini", "Software\\Pkg\r\n", kStamp);
    p->AddFile("C:\\Temp\\Upd\\a.dll", "new a", kStamp);
    p->AddFile("C:\\Temp\\Upd\\sub\\b.dat", "new b", kStamp);
    // This older copy is what brings the " existing file:" line into the log; sub\b.dat has none
    // at its target and so gets no such line.
    p->AddFile("D:\\Apps\\Pkg\\a.dll", "old a", {2010, 1, 2, 13, 0, 0, 0});
    p->SetRegistryValue("Software\\Pkg", "Path", kRegSz, Sz("D:\\Apps\\Pkg"));
  }

  int Run() { return RunKorvane(&p_); }

  // The marker keeps a log that was never written apart from one that is there but empty.
  std::string LogText() const {
    const VirtualPlatform::Node* log = p_.Get(kLog);
    return log ? log->contents : "<no log>";
  }

  // Logged as "03.10.2011 17:30:00". It must not fall before 1980: SoftnameIniMissing shows that a
  // softname.ini so old counts as missing.
  static constexpr DateTime kStamp{2011, 10, 3, 17, 30, 0, 0};
  VirtualPlatform p_;
};

TEST_F(RunKorvaneTest, TypicalRoad) {
  TypicalUpdate();
  EXPECT_EQ(kExitDone, Run());
  // No blank lines come first, because there is no earlier log to be set apart from. The blank
  // line in the middle belongs to the folder's entry.
  EXPECT_EQ("04.10.2011 9:05:07\r\n" + kCopying +
                "\r\n"
                "Source path = C:\\Temp\\Upd\r\n"
                "Software working directory = D:\\Apps\\Pkg\r\n"
                "03.10.2011 17:30:00  C:\\Temp\\Upd\\a.dll\r\n"
                " existing file: 02.01.2010 13:00:00  D:\\Apps\\Pkg\\a.dll\r\n"
                " -> D:\\Apps\\Pkg\\a.dll\r\n"
                "\r\n"
                "<DIR> C:\\Temp\\Upd\\sub moving files...\r\n"
                "03.10.2011 17:30:00  C:\\Temp\\Upd\\sub\\b.dat\r\n"
                " -> D:\\Apps\\Pkg\\sub\\b.dat\r\n",
            LogText());
  // Only the main lines are echoed: the copying line, each moved file and each folder. The
  // timestamp, the two paths and the indented details go to the log alone.
  EXPECT_EQ((Lines{kCopying, "03.10.2011 17:30:00  C:\\Temp\\Upd\\a.dll",
                   "<DIR> C:\\Temp\\Upd\\sub moving files...",
                   "03.10.2011 17:30:00  C:\\Temp\\Upd\\sub\\b.dat"}),
            p_.echoed);
  EXPECT_TRUE(p_.notices.empty());
  EXPECT_EQ("new a", p_.Get("D:\\Apps\\Pkg\\a.dll")->contents);
  EXPECT_EQ("new b", p_.Get("D:\\Apps\\Pkg\\sub\\b.dat")->contents);
  // What was moved is gone, the emptied folder sub with it, while the program, its log and
  // softname.ini stay. Tree gives its paths in lower case.
  EXPECT_EQ((Lines{"c:\\temp\\upd\\korvane.exe", "c:\\temp\\upd\\korvane.log",
                   "c:\\temp\\upd\\softname.ini"}),
            p_.Tree("C:\\Temp\\Upd"));
  // The update is held from before the log is read; the log is saved after
  // the last move, and the hold let go, before the viewer opens.
  ASSERT_GE(p_.journal.size(), 4u);
  EXPECT_EQ("hold c:\\temp\\upd", p_.journal.front());
  // The last four entries are counted from the end, so the number of moves before them does not
  // matter. The size check above must stay ahead of these lines: with fewer entries the unsigned
  // subtraction would wrap round.
  EXPECT_EQ("rmdir C:\\Temp\\Upd\\sub", p_.journal[p_.journal.size() - 4]);
  EXPECT_EQ(std::string("save ") + kLog, p_.journal[p_.journal.size() - 3]);
  EXPECT_EQ("let go c:\\temp\\upd", p_.journal[p_.journal.size() - 2]);
  EXPECT_EQ(std::string("viewer ") + kLog, p_.journal.back());
}

// A bare program name, a quoted path followed by an empty argument and an empty command line all
// count as no argument. RunKorvane returns before it asks for the hold, so the whole journal is
// the one notice and a complete update lying ready is left alone.
TEST_F(RunKorvaneTest, NoArgumentShowsOneNoticeAndNothingElse) {
  for (const char* line :
       {"korvane.exe", "\"C:\\Temp\\Upd\\korvane.exe\" \"\"", ""}) {
    SCOPED_TRACE(line);
    VirtualPlatform p;
    TypicalUpdate(&p);
    p.command_line = line;
    EXPECT_EQ(kExitDone, RunKorvane(&p));
    ASSERT_EQ(1u, p.notices.size());
    EXPECT_EQ("korvane", p.notices[0].first);
    EXPECT_EQ(kTextsCp1251.no_argument, p.notices[0].second);
    EXPECT_EQ(nullptr, p.Get(kLog));
    EXPECT_TRUE(p.echoed.empty());
    EXPECT_TRUE(p.viewer_opened.empty());
    EXPECT_EQ((Lines{"notice " + std::string(kTextsCp1251.no_argument)}),
              p.journal);
  }
}

TEST_F(RunKorvaneTest, SoftnameIniMissing) {
  const struct {
    const char* name;
    bool folder;
    DateTime time;
  } kCases[] = {
      {"absent", false, {}},
      {"a folder", true, {}},
      {"last written before 1980", false, {1979, 12, 31, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case, since a log left by the case before would be carried over into
    // the next one's text.
    VirtualPlatform p;
    // The date in the expected log needs the fixture's formats. The clock is not copied: the
    // platform's own default has to give the same 04.10.2011 9:05:07, so a new time in the fixture
    // would not reach this test.
    p.regional = p_.regional;
    p.AddFile("C:\\Temp\\Upd\\a.dll", "a");
    if (c.folder) p.AddFolder("C:\\Temp\\Upd\\softname.ini");
    if (c.time.year == 1979)
      p.AddFile("C:\\Temp\\Upd\\softname.ini", "Software\\Pkg", c.time);
    // A missing softname.ini is reported but is no failure of the system, so the status stays
    // kExitDone and the log is saved and shown as usual.
    EXPECT_EQ(kExitDone, RunKorvane(&p));
    EXPECT_EQ(
        "04.10.2011 9:05:07\r\n" + kCopying + "\r\n" + kIniMissing + "\r\n",
        p.Get(kLog)->contents);
    EXPECT_EQ(Lines{kCopying}, p.echoed);
    ASSERT_EQ(1u, p.notices.size());
    EXPECT_EQ(kIniMissing, p.notices[0].second);
    EXPECT_EQ(Lines{kLog}, p.viewer_opened);
    EXPECT_EQ("a", p.Get("C:\\Temp\\Upd\\a.dll")->contents);
  }
}

TEST_F(RunKorvaneTest, BlocksAcrossRuns) {
  // Run 1: softname.ini missing. Run 2: outcome 4, whose entry holds a line
  // break. Run 3 reads that entry back as two lines.
  EXPECT_EQ(kExitDone, Run());
  p_.AddFile("C:\\Temp\\Upd\\softname.ini", "Software\\Pkg");
  // The working folder is the program's own folder, so there is nothing to move and the run logs
  // the already_unpacked text instead.
  p_.SetRegistryValue("Software\\Pkg", "Path", kRegSz, Sz("C:\\Temp\\Upd"));
  // At exactly midnight the time is left out of the timestamp, so the second block begins with
  // "05.10.2011" alone.
  p_.now = {2011, 10, 5, 0, 0, 0, 0};
  EXPECT_EQ(kExitDone, Run());
  p_.now = {2011, 10, 6, 23, 0, 0, 0};
  // Replaces the earlier softname.ini; an empty one names no key, which gives the no_package_key
  // line.
  p_.AddFile("C:\\Temp\\Upd\\softname.ini", "");
  EXPECT_EQ(kExitDone, Run());
  const std::string block1 =
      "04.10.2011 9:05:07\r\n" + kCopying + "\r\n" + kIniMissing + "\r\n";
  const std::string block2 = "05.10.2011\r\n" + kCopying + "\r\n" +
                             kTextsCp1251.already_unpacked + "\r\n" +
                             kTextsCp1251.mover_ends + "\r\n";
  const std::string block3 = "06.10.2011 23:00:00\r\n" + kCopying + "\r\n" +
                             kTextsCp1251.no_package_key + "\r\n";
  // Each block ends with its own line break and two empty lines part it from the next. Loading and
  // saving again must neither add to these gaps nor lose any, or the first two blocks would change
  // by the third run.
  EXPECT_EQ(block1 + "\r\n\r\n" + block2 + "\r\n\r\n" + block3, LogText());
}

TEST_F(RunKorvaneTest, ProgramInTheRootOfADrive) {
  VirtualPlatform p;
  p.module_file_name = "E:\\korvane.exe";
  p.AddFile("E:\\softname.ini", "Software\\Pkg");
  p.AddFile("E:\\a.dll", "a");
  p.AddFolder("D:\\Pkg");
  p.SetRegistryValue("Software\\Pkg", "Path", kRegSz, Sz("D:\\Pkg"));
  EXPECT_EQ(kExitDone, RunKorvane(&p));
  // The program's folder is "E:\" with its backslash, and joining adds another, so the path handed
  // on has two. The platform still finds the file under "E:\korvane.log".
  EXPECT_EQ(Lines{"E:\\\\korvane.log"}, p.viewer_opened);
  EXPECT_NE(
      std::string::npos,
      p.Get("E:\\korvane.log")->contents.find("\r\nSource path = E:\\\r\n"));
  EXPECT_NE(std::string::npos,
            p.Get("E:\\korvane.log")->contents.find("  E:\\\\a.dll\r\n"));
  EXPECT_EQ("a", p.Get("D:\\Pkg\\a.dll")->contents);
  EXPECT_EQ(std::string("save E:\\\\korvane.log"),
            p.journal[p.journal.size() - 3]);
}

// A run that waited in vain for the run holding the update moves nothing,
// leaves the log to that run and appends its block after it; a folder that
// cannot be held at all is moved as before.
TEST_F(RunKorvaneTest, OneRunAtATime) {
  const std::string held = std::string(kTextsCp1251.update_held);
  {
    SCOPED_TRACE("held by another run");
    VirtualPlatform p;
    p.regional = p_.regional;
    p.AddFile("C:\\Temp\\Upd\\korvane.exe", "exe", kStamp);
    TypicalUpdate(&p);
    p.AddFile(kLog, "earlier\r\n");
    p.update_held_elsewhere = true;
    EXPECT_EQ(kExitDone, RunKorvane(&p));
    // The block has no copying line, as the run gives up before it would log one.
    EXPECT_EQ("earlier\r\n\r\n\r\n04.10.2011 9:05:07\r\n" +
                  std::string(kHeldElsewhereLine) + "\r\n" + held + "\r\n",
              p.Get(kLog)->contents);
    ASSERT_EQ(1u, p.notices.size());
    EXPECT_EQ(held, p.notices[0].second);
    EXPECT_EQ("old a", p.Get("D:\\Apps\\Pkg\\a.dll")->contents);
    EXPECT_EQ("new a", p.Get("C:\\Temp\\Upd\\a.dll")->contents);
    // The run returns before FindWorkingFolder, so the registry is not even opened.
    EXPECT_EQ(0, p.registry_opens);
    EXPECT_TRUE(p.echoed.empty());
    EXPECT_TRUE(p.viewer_opened.empty());
    // The notice comes before the append because AddAndNotify shows it at once. No "let go"
    // follows, since this run never got a hold.
    EXPECT_EQ((Lines{"held elsewhere c:\\temp\\upd", "notice " + held,
                     std::string("append ") + kLog}),
              p.journal);
  }
  {
    SCOPED_TRACE("no hold can be taken");
    VirtualPlatform p;
    p.regional = p_.regional;
    p.AddFile("C:\\Temp\\Upd\\korvane.exe", "exe", kStamp);
    TypicalUpdate(&p);
    // HoldUpdate then gives no hold but does not report another run either, and only that second
    // answer would stop the run. The reason, "No locks here", ends up in the log.
    p.unholdable = true;
    EXPECT_EQ(kExitDone, RunKorvane(&p));
    EXPECT_EQ("new a", p.Get("D:\\Apps\\Pkg\\a.dll")->contents);
    EXPECT_TRUE(p.notices.empty());
    EXPECT_EQ(std::string::npos,
              p.Get(kLog)->contents.find(kHeldElsewhereLine));
    // Said once, after the block's first two lines.
    EXPECT_NE(std::string::npos,
              p.Get(kLog)->contents.find("04.10.2011 9:05:07\r\n" + kCopying +
                                         "\r\n" + kNotHeldLine +
                                         "No locks here\r\nSource path = "));
  }
}

TEST_F(RunKorvaneTest, UnreadableEarlierLogIsNeverReplaced) {
  TypicalUpdate();
  p_.AddFile(kLog, "earlier\r\n");
  // Only reading fails here. Appending still works, so the block reaches the file and standard
  // error stays empty.
  p_.unreadable.insert(kLog);
  EXPECT_EQ(kExitFailed, Run());
  const std::string err = std::string("Cannot open file ") + kLog;
  EXPECT_EQ("earlier\r\n\r\n\r\n04.10.2011 9:05:07\r\n" + err + "\r\n",
            LogText());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(err, p_.notices[0].second);
  EXPECT_EQ(Lines{kLog}, p_.viewer_opened);
  EXPECT_EQ("old a", p_.Get("D:\\Apps\\Pkg\\a.dll")->contents);
  EXPECT_TRUE(p_.echoed.empty());
  EXPECT_EQ("", p_.error_output);
}

TEST_F(RunKorvaneTest, BlockGoesToStandardErrorWhenNoWriteWorks) {
  TypicalUpdate();
  // Read-only as well as unreadable, so the append fails too and standard error is the last place
  // left for the block. It gets this run's lines only, without the empty lines that would part
  // them from an earlier block.
  p_.AddFile(kLog, "earlier\r\n", kStamp, kAttrReadOnly);
  p_.unreadable.insert(kLog);
  EXPECT_EQ(kExitFailed, Run());
  const std::string err = std::string("Cannot open file ") + kLog;
  EXPECT_EQ("earlier\r\n", LogText());
  EXPECT_EQ("04.10.2011 9:05:07\r\n" + err + "\r\n", p_.error_output);
}

TEST_F(RunKorvaneTest, FailedSaveIsReported) {
  const struct {
    const char* name;
    bool read_only;
    bool write_fails;
    std::string err;
  } kCases[] = {
      {"read-only log", true, false, std::string("Cannot create file ") + kLog},
      {"disk full", false, true, "Stream write error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    p.regional = p_.regional;
    TypicalUpdate(&p);
    p.AddFile(kLog, "earlier\r\n", kStamp,
              c.read_only ? kAttrReadOnly : kAttrArchive);
    p.log_writes_fail = c.write_fails;
    EXPECT_EQ(kExitFailed, RunKorvane(&p));
    // The move went through; the earlier log is whole; this run's block,
    // ending in the failure, went to standard error.
    EXPECT_EQ("new a", p.Get("D:\\Apps\\Pkg\\a.dll")->contents);
    EXPECT_EQ("earlier\r\n", p.Get(kLog)->contents);
    ASSERT_EQ(1u, p.notices.size());
    EXPECT_EQ(c.err, p.notices[0].second);
    // Position 0 means that the output starts with this block and holds nothing of the earlier
    // log.
    EXPECT_EQ(0u, p.error_output.find("04.10.2011 9:05:07\r\n" + kCopying));
    const std::string tail =
        " -> D:\\Apps\\Pkg\\sub\\b.dat\r\n" + c.err + "\r\n";
    // The last match of the tail must begin exactly its own length before the end, so the output
    // ends with it. The failure is there because it is added to the log before OwnText is written
    // out.
    EXPECT_EQ(p.error_output.size() - tail.size(), p.error_output.rfind(tail));
    EXPECT_EQ(Lines{kLog}, p.viewer_opened);
  }
}

TEST_F(RunKorvaneTest, LookupFailureIsLoggedAndReported) {
  TypicalUpdate();
  // A number where a string is needed makes FindWorkingFolder fail before it logs any path. The
  // run still saves the log and opens the viewer, and only the status tells of the failure.
  p_.SetRegistryValue("Software\\Pkg", "Path", kRegDword, "\x01\0\0\0");
  EXPECT_EQ(kExitFailed, Run());
  const std::string err = "Invalid data type for 'Path'";
  EXPECT_EQ("04.10.2011 9:05:07\r\n" + kCopying + "\r\n" + err + "\r\n",
            LogText());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(err, p_.notices[0].second);
  EXPECT_EQ(Lines{kLog}, p_.viewer_opened);
  EXPECT_EQ("old a", p_.Get("D:\\Apps\\Pkg\\a.dll")->contents);
}

// A run that nobody can see (a service's window station) shows no box and
// opens no viewer: each notice goes to standard error and the run goes on
// to its end as usual.
TEST_F(RunKorvaneTest, WhereNobodyCanAnswerNoticesGoToStandardError) {
  const std::string unreadable = std::string("Cannot open file ") + kLog;
  const std::string read_only = std::string("Cannot create file ") + kLog;
  const std::string start = "04.10.2011 9:05:07\r\n";
  const struct {
    const char* name;
    std::function<void(VirtualPlatform*)> set_up;
    int status;
    std::string log;  // korvane.log afterwards; "" for none
    std::string error_output;
    // Only the end of the journal is compared, so a case lists just the entries whose order
    // matters to it.
    Lines journal_tail;
  } kCases[] = {
      {"no argument",
       [](VirtualPlatform* p) { p->command_line = "korvane.exe"; },
       kExitDone,
       "",
       "korvane\r\n" + std::string(kTextsCp1251.no_argument) + "\r\n",
       {"error korvane\r\n" + std::string(kTextsCp1251.no_argument) + "\r\n"}},
      {"no softname.ini",
       [](VirtualPlatform*) {},
       kExitDone,
       start + kCopying + "\r\n" + kIniMissing + "\r\n",
       "korvane\r\n" + kIniMissing + "\r\n",
       {"echo " + kCopying, "error korvane\r\n" + kIniMissing + "\r\n",
        std::string("save ") + kLog, "let go c:\\temp\\upd"}},
      {"earlier log unreadable",
       [](VirtualPlatform* p) {
         p->AddFile(kLog, "earlier\r\n");
         p->unreadable.insert(kLog);
       },
       kExitFailed,
       "earlier\r\n\r\n\r\n" + start + unreadable + "\r\n",
       "korvane\r\n" + unreadable + "\r\n",
       {"error korvane\r\n" + unreadable + "\r\n",
        std::string("append ") + kLog, "let go c:\\temp\\upd"}},
      {"read-only log",
       [](VirtualPlatform* p) {
         // The log can be read but not saved. With softname.ini missing too, standard error gets
         // two notices, each under the caption "korvane", and then the whole block, which has no
         // caption.
         p->AddFile(kLog, "earlier\r\n", kStamp, kAttrReadOnly);
       },
       kExitFailed,
       "earlier\r\n",
       "korvane\r\n" + kIniMissing + "\r\nkorvane\r\n" + read_only + "\r\n" +
           start + kCopying + "\r\n" + kIniMissing + "\r\n" + read_only +
           "\r\n",
       {"error korvane\r\n" + read_only + "\r\n",
        "error " + start + kCopying + "\r\n" + kIniMissing + "\r\n" +
            read_only + "\r\n",
        "let go c:\\temp\\upd"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    p.regional = p_.regional;
    p.AddFile("C:\\Temp\\Upd\\korvane.exe", "exe", kStamp);
    p.can_answer_notice = false;
    p.can_see_log_viewer = false;
    c.set_up(&p);
    EXPECT_EQ(c.status, RunKorvane(&p));
    EXPECT_TRUE(p.notices.empty());
    EXPECT_TRUE(p.viewer_opened.empty());
    EXPECT_EQ(c.error_output, p.error_output);
    const VirtualPlatform::Node* log = p.Get(kLog);
    EXPECT_EQ(c.log, log ? log->contents : "");
    ASSERT_GE(p.journal.size(), c.journal_tail.size());
    // Stepping back from end() is valid only because the size was asserted first.
    EXPECT_EQ(c.journal_tail,
              Lines(p.journal.end() - c.journal_tail.size(), p.journal.end()));
  }
}

// Whether a notice can be answered and whether a viewer would be seen are
// two questions: on Linux a terminal answers the first, a graphical session
// the second.
TEST_F(RunKorvaneTest, NoticeAndViewerAreAskedForApart) {
  for (bool can_answer : {true, false}) {
    for (bool can_see : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "answer " << can_answer << ", see " << can_see);
      VirtualPlatform p;
      p.AddFile("C:\\Temp\\Upd\\korvane.exe", "exe", kStamp);
      p.can_answer_notice = can_answer;
      p.can_see_log_viewer = can_see;
      // Without softname.ini each run has exactly one notice to give, so every one of the four
      // combinations has something to show or to send to standard error.
      EXPECT_EQ(kExitDone, RunKorvane(&p));
      EXPECT_EQ(can_answer ? 1u : 0u, p.notices.size());
      EXPECT_EQ(can_answer ? "" : "korvane\r\n" + kIniMissing + "\r\n",
                p.error_output);
      EXPECT_EQ(can_see ? Lines{kLog} : Lines{}, p.viewer_opened);
      EXPECT_NE(nullptr, p.Get(kLog));
    }
  }
}

}  // namespace
}  // namespace korvane
