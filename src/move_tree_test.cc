/*
 * Checks MoveTree against a VirtualPlatform, which is filled with folders, files and links before
 * the move and asked afterwards what has become of them. Many tests compare the log line by line;
 * others look at the notices, at the tree left in the update or, where the order of copying,
 * flushing and deleting matters, at the platform's journal. Failures are planted through the
 * platform's fields and have to be set before the move starts. Tables of cases build a platform
 * and a log for every row, so that no row sees another's files.
 */
#include "move_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "run_log.h"
#include "texts.h"
#include "virtual_platform.h"

namespace korvane {
namespace {

using Lines = std::vector<std::string>;

// The odd second tells a stamp from the time itself: a stamp holds even seconds, so 9:05:07 has to
// show as 9:05:06.
const DateTime kNew{2011, 10, 4, 9, 5, 7, 0};  // stamp 04.10.2011 9:05:06
const DateTime kOld{2010, 1, 2, 13, 0, 0, 0};  // stamp 02.01.2010 13:00:00
const std::string kNewText = "04.10.2011 9:05:06";
const std::string kOldText = "02.01.2010 13:00:00";
// The fixed part of a notice, to which the mover adds a name and a full stop.
const std::string kCopyFailed = kTextsCp1251.copy_failed;

class MoveTreeTest : public testing::Test {
 protected:
  MoveTreeTest() : log_(&p_, "korvane") {
    regional_.short_date = "dd.MM.yyyy";
    regional_.date_separator = ".";
    regional_.clock_24 = true;
    p_.AddFolder("C:\\Upd");
    p_.AddFolder("D:\\Pkg");
  }

  void Move(const std::string& source = "C:\\Upd",
            const std::string& target = "D:\\Pkg") {
    MoveTree(&p_, &log_, regional_, source, target);
  }

  // Declared before |log_|, which is built with a pointer to it: members are made in this order
  // and destroyed in the reverse.
  VirtualPlatform p_;
  RunLog log_;
  RegionalSettings regional_;
};

// Joins a file over a namesake, a folder new to the target and a file the update does not bring.
// sub comes between a.dll and z.txt because the walk goes into a folder where the listing has it,
// not after the files.
TEST_F(MoveTreeTest, FilesAndFoldersInListingOrder) {
  p_.AddFile("C:\\Upd\\a.dll", "new a", kNew);
  p_.AddFile("C:\\Upd\\sub\\b.dat", "new b", kNew);
  p_.AddFile("C:\\Upd\\z.txt", "z", kNew);
  p_.AddFile("D:\\Pkg\\a.dll", "old a", kOld);
  p_.AddFile("D:\\Pkg\\keep.cfg", "mine", kOld);
  Move();
  EXPECT_EQ((Lines{
                kNewText + "  C:\\Upd\\a.dll",
                " existing file: " + kOldText + "  D:\\Pkg\\a.dll",
                " -> D:\\Pkg\\a.dll",
                "",
                "<DIR> C:\\Upd\\sub moving files...",
                kNewText + "  C:\\Upd\\sub\\b.dat",
                " -> D:\\Pkg\\sub\\b.dat",
                kNewText + "  C:\\Upd\\z.txt",
                " -> D:\\Pkg\\z.txt",
            }),
            log_.entries());
  // The stamp lines and the folder line are echoed; the existing-file, arrow and empty lines go to
  // the log alone.
  EXPECT_EQ(
      (Lines{
          kNewText + "  C:\\Upd\\a.dll", "<DIR> C:\\Upd\\sub moving files...",
          kNewText + "  C:\\Upd\\sub\\b.dat", kNewText + "  C:\\Upd\\z.txt"}),
      p_.echoed);
  EXPECT_TRUE(p_.notices.empty());
  EXPECT_EQ("new a", p_.Get("D:\\Pkg\\a.dll")->contents);
  EXPECT_EQ("new b", p_.Get("D:\\Pkg\\sub\\b.dat")->contents);
  EXPECT_EQ("mine", p_.Get("D:\\Pkg\\keep.cfg")->contents);
  EXPECT_EQ(Lines{}, p_.Tree("C:\\Upd"));
  EXPECT_NE(nullptr, p_.Get("C:\\Upd"));  // the top folder itself stays
}

// A folder is queued for removal after the walk comes back from it, so its own entries stand
// before it in the queue. Here that gives f, c, d.txt, b, empty, a; in another order a parent
// would not be empty yet when its turn came.
TEST_F(MoveTreeTest, NestedFoldersDepthFirst) {
  p_.AddFile("C:\\Upd\\a\\b\\c\\f", "f");
  p_.AddFile("C:\\Upd\\a\\b\\d.txt", "d");
  p_.AddFolder("C:\\Upd\\a\\empty");
  Move();
  EXPECT_EQ(
      (Lines{"", "<DIR> C:\\Upd\\a moving files...", "",
             "<DIR> C:\\Upd\\a\\b moving files...", "",
             "<DIR> C:\\Upd\\a\\b\\c moving files...",
             kNewText + "  C:\\Upd\\a\\b\\c\\f", " -> D:\\Pkg\\a\\b\\c\\f",
             kNewText + "  C:\\Upd\\a\\b\\d.txt", " -> D:\\Pkg\\a\\b\\d.txt",
             "", "<DIR> C:\\Upd\\a\\empty moving files..."}),
      log_.entries());
  Lines removed;
  for (const std::string& step : p_.journal)
    if (step.rfind("rmdir ", 0) == 0) removed.push_back(step);
  EXPECT_EQ((Lines{"rmdir C:\\Upd\\a\\b\\c", "rmdir C:\\Upd\\a\\b",
                   "rmdir C:\\Upd\\a\\empty", "rmdir C:\\Upd\\a"}),
            removed);
  EXPECT_NE(nullptr, p_.Get("D:\\Pkg\\a\\empty"));
  EXPECT_EQ(Lines{}, p_.Tree("C:\\Upd"));
}

// Read-only, hidden or system, alone or together, must give one attribute line, placed before the
// existing-file line; the archive bit alone must give none.
TEST_F(MoveTreeTest, TargetAttributesCleared) {
  const struct {
    uint32_t attributes;
    bool changed;
  } kCases[] = {
      {kAttrArchive, false},
      {kAttrReadOnly | kAttrArchive, true},
      {kAttrHidden, true},
      {kAttrSystem | kAttrArchive, true},
      {kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attributes);
    VirtualPlatform p;
    RunLog log(&p, "korvane");
    p.AddFile("C:\\Upd\\a.dll", "new", kNew);
    p.AddFile("D:\\Pkg\\a.dll", "old", kOld, c.attributes);
    MoveTree(&p, &log, regional_, "C:\\Upd", "D:\\Pkg");
    Lines expected{kNewText + "  C:\\Upd\\a.dll"};
    if (c.changed)
      expected.push_back("Changing Attributes of file D:\\Pkg\\a.dll");
    expected.push_back(" existing file: " + kOldText + "  D:\\Pkg\\a.dll");
    expected.push_back(" -> D:\\Pkg\\a.dll");
    EXPECT_EQ(expected, log.entries());
    EXPECT_EQ("new", p.Get("D:\\Pkg\\a.dll")->contents);
    EXPECT_EQ(nullptr, p.Get("C:\\Upd\\a.dll"));
  }
}

// ReadyForReplace gets the old attributes without the three cleared bits, so of read-only, hidden
// and archive just the last is left. The copy fails after that change, which leaves the old file
// in place with its new attributes.
TEST_F(MoveTreeTest, AttributeChangeKeepsOtherBits) {
  p_.AddFile("C:\\Upd\\a.dll", "new", kNew);
  p_.AddFile("D:\\Pkg\\a.dll", "old", kOld,
             kAttrReadOnly | kAttrHidden | kAttrArchive);
  p_.locked.insert("D:\\Pkg\\a.dll");  // keeps the target to look at
  Move();
  EXPECT_EQ(kAttrArchive, p_.Get("D:\\Pkg\\a.dll")->attributes);
}

// A copy refused on the spot puts its notice right after its arrow line, and the walk goes on with
// b.dll. sub is still queued for removal, as its listing ended well, but a.dll keeps it from being
// empty and it stays.
TEST_F(MoveTreeTest, FailedCopyIsReportedAndTheSourceStays) {
  p_.AddFile("C:\\Upd\\sub\\a.dll", "new", kNew);
  p_.AddFile("C:\\Upd\\sub\\b.dll", "b", kNew);
  p_.AddFile("D:\\Pkg\\sub\\a.dll", "old", kOld);
  p_.locked.insert("D:\\Pkg\\sub\\a.dll");
  Move();
  EXPECT_EQ(
      (Lines{"", "<DIR> C:\\Upd\\sub moving files...",
             kNewText + "  C:\\Upd\\sub\\a.dll",
             " existing file: " + kOldText + "  D:\\Pkg\\sub\\a.dll",
             " -> D:\\Pkg\\sub\\a.dll", kCopyFailed + "a.dll.",
             kNewText + "  C:\\Upd\\sub\\b.dll", " -> D:\\Pkg\\sub\\b.dll"}),
      log_.entries());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(kCopyFailed + "a.dll.", p_.notices[0].second);
  EXPECT_EQ("new", p_.Get("C:\\Upd\\sub\\a.dll")->contents);
  EXPECT_EQ("old", p_.Get("D:\\Pkg\\sub\\a.dll")->contents);
  EXPECT_EQ("b", p_.Get("D:\\Pkg\\sub\\b.dll")->contents);
  EXPECT_EQ((Lines{"c:\\upd\\sub", "c:\\upd\\sub\\a.dll"}), p_.Tree("C:\\Upd"));
}

// The mover asks for a read-only source to be deleted like any other, without changing its
// attributes. The file stays, Flush reports nothing about it, and x and y stay because they are
// not empty.
TEST_F(MoveTreeTest, ReadOnlySourceIsCopiedAndStays) {
  p_.AddFile("C:\\Upd\\x\\y\\ro.dll", "ro", kNew, kAttrReadOnly);
  Move();
  EXPECT_TRUE(p_.notices.empty());
  EXPECT_EQ("ro", p_.Get("D:\\Pkg\\x\\y\\ro.dll")->contents);
  EXPECT_EQ((Lines{"c:\\upd\\x", "c:\\upd\\x\\y", "c:\\upd\\x\\y\\ro.dll"}),
            p_.Tree("C:\\Upd"));
}

TEST_F(MoveTreeTest, SkipListAtEveryDepthInAnyCase) {
  p_.AddFile("C:\\Upd\\korvane.exe", "me");
  p_.AddFile("C:\\Upd\\softname.ini", "key");
  p_.AddFile("C:\\Upd\\korvane.log", "log");
  p_.AddFile("C:\\Upd\\sub\\KORVANE.EXE", "me too");
  p_.AddFile("C:\\Upd\\sub\\SoftName.Ini", "key");
  p_.AddFile("C:\\Upd\\korvane.exe.bak", "moved");
  p_.AddFile("C:\\Upd\\sub\\korvane.log\\inner.txt", "moved too");
  Move();
  Lines folders_and_files;
  for (const std::string& line : log_.entries())
    if (line.rfind(" -> ", 0) == 0 || line.rfind("<DIR> ", 0) == 0)
      folders_and_files.push_back(line);
  EXPECT_EQ((Lines{" -> D:\\Pkg\\korvane.exe.bak",
                   "<DIR> C:\\Upd\\sub moving files...",
                   "<DIR> C:\\Upd\\sub\\korvane.log moving files...",
                   " -> D:\\Pkg\\sub\\korvane.log\\inner.txt"}),
            folders_and_files);
  EXPECT_EQ((Lines{"c:\\upd\\korvane.exe", "c:\\upd\\korvane.log",
                   "c:\\upd\\softname.ini", "c:\\upd\\sub",
                   "c:\\upd\\sub\\korvane.exe", "c:\\upd\\sub\\softname.ini"}),
            p_.Tree("C:\\Upd"));
}

// A file of the update under one of korvane's own names, in any letter
// case, would be taken for korvane's own in the working folder: it stays
// and is named, with the copy-failure notice. Only what this run made
// itself there (the hold) is passed over in silence.
TEST_F(MoveTreeTest, FilesUnderTheProgramsOwnNamesStayAndAreNamed) {
  // The name alone does not tell the run's hold from the .korvane-lock shipped in sub; the entry
  // in |made_by_run| does.
  p_.AddFile("C:\\Upd\\.korvane-lock", "the run's hold");
  p_.made_by_run.insert("C:\\Upd\\.korvane-lock");
  p_.AddFile("C:\\Upd\\.korvane-Ab12Cd", "half a log");
  p_.AddFile("C:\\Upd\\sub\\.korvane-000001", "half a copy");
  p_.AddFile("C:\\Upd\\sub\\.korvane-lock", "shipped");
  p_.AddFile("C:\\Upd\\.Korvane-Asides", "app.exe");
  p_.AddFile("C:\\Upd\\.korvane-old-ABC123", "old");
  // Begins like one of korvane's own names but is none, so it is moved.
  p_.AddFile("C:\\Upd\\.korvane-notes", "moved");
  Move();
  const Lines kNamed = {
      "C:\\Upd\\.korvane-Ab12Cd", "C:\\Upd\\sub\\.korvane-000001",
      "C:\\Upd\\sub\\.korvane-lock", "C:\\Upd\\.Korvane-Asides",
      "C:\\Upd\\.korvane-old-ABC123"};
  Lines named;
  Lines notices;
  for (const std::string& line : log_.entries()) {
    const size_t at = line.find(kOwnNameLine);
    if (at != std::string::npos) named.push_back(line.substr(0, at));
  }
  for (const auto& notice : p_.notices) notices.push_back(notice.second);
  // Sorted on both sides, so that the test rests on which files are named and not on the listing's
  // order.
  std::sort(named.begin(), named.end());
  Lines expected = kNamed;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, named);
  // Six files bear one of korvane's own names and five are reported, the hold being passed over.
  EXPECT_EQ(5u, notices.size());
  EXPECT_NE(notices.end(), std::find(notices.begin(), notices.end(),
                                     kCopyFailed + ".Korvane-Asides."));
  EXPECT_EQ((Lines{"c:\\upd\\.korvane-ab12cd", "c:\\upd\\.korvane-asides",
                   "c:\\upd\\.korvane-lock", "c:\\upd\\.korvane-old-abc123",
                   "c:\\upd\\sub", "c:\\upd\\sub\\.korvane-000001",
                   "c:\\upd\\sub\\.korvane-lock"}),
            p_.Tree("C:\\Upd"));
  EXPECT_EQ("moved", p_.Get("D:\\Pkg\\.korvane-notes")->contents);
  EXPECT_EQ(nullptr, p_.Get("D:\\Pkg\\.korvane-asides"));
  EXPECT_EQ(nullptr, p_.Get("D:\\Pkg\\.korvane-lock"));
}

// Skipped files leave no trace in the log, not even an empty line.
TEST_F(MoveTreeTest, SourceOnlySkipListFilesWritesNothing) {
  p_.AddFile("C:\\Upd\\korvane.exe", "me");
  p_.AddFile("C:\\Upd\\softname.ini", "key");
  p_.AddFile("C:\\Upd\\korvane.log", "log");
  Move();
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_EQ(Lines{}, p_.Tree("D:\\Pkg"));
}

// No folder can be made where the file lib stands. The walk still goes on with a null target: the
// folder's and the file's lines are logged, the copy fails without being tried, and the notice
// names the file, not the folder.
TEST_F(MoveTreeTest, SourceFolderWhereTheTargetHasAFile) {
  p_.AddFile("C:\\Upd\\lib\\a.dll", "a", kNew);
  p_.AddFile("D:\\Pkg\\lib", "a file", kOld);
  Move();
  EXPECT_EQ((Lines{"", "<DIR> C:\\Upd\\lib moving files...",
                   kNewText + "  C:\\Upd\\lib\\a.dll",
                   " -> D:\\Pkg\\lib\\a.dll", kCopyFailed + "a.dll."}),
            log_.entries());
  EXPECT_EQ("a file", p_.Get("D:\\Pkg\\lib")->contents);
  EXPECT_EQ("a", p_.Get("C:\\Upd\\lib\\a.dll")->contents);
}

// A folder under the file's name does not count as an existing file, so it gets no such line and
// its attributes are left alone; the copy itself then fails.
TEST_F(MoveTreeTest, SourceFileWhereTheTargetHasAFolder) {
  p_.AddFile("C:\\Upd\\data", "file", kNew);
  p_.AddFolder("D:\\Pkg\\data");
  Move();
  EXPECT_EQ((Lines{kNewText + "  C:\\Upd\\data", " -> D:\\Pkg\\data",
                   kCopyFailed + "data."}),
            log_.entries());
  EXPECT_EQ("file", p_.Get("C:\\Upd\\data")->contents);
}

// The walk passes over "." and ".." by comparing the whole name. .config merely begins with a dot,
// so it is moved and then removed.
TEST_F(MoveTreeTest, DotNamesOnlySkippedWhenExact) {
  p_.AddFile("C:\\Upd\\.config\\x", "x", kNew);
  p_.AddFile("C:\\Upd\\..\\..\\oops", "x", kNew);  // no such folder name
  Move();
  EXPECT_EQ("x", p_.Get("D:\\Pkg\\.config\\x")->contents);
  EXPECT_EQ(nullptr, p_.Get("C:\\Upd\\.config"));
}

// JoinPath adds a separator even after one that is there. The log shows both, and the file lands
// in the same folder all the same.
TEST_F(MoveTreeTest, TrailingBackslashGivesDoubleBackslashes) {
  p_.AddFile("C:\\Upd\\a.dll", "a", kNew);
  Move("C:\\Upd", "D:\\Pkg\\");
  EXPECT_EQ((Lines{kNewText + "  C:\\Upd\\a.dll", " -> D:\\Pkg\\\\a.dll"}),
            log_.entries());
  EXPECT_EQ("a", p_.Get("D:\\Pkg\\a.dll")->contents);
}

// The two paths mean one folder, so each file finds itself as its namesake: the attribute line is
// about the source, and the existing-file line shows the source's own time. The copies must fail,
// since one counted as done would lead to the deletion of the single file there is.
TEST_F(MoveTreeTest, OneFolderWrittenTwoWaysLosesNothing) {
  p_.AddFile("C:\\Upd\\a.dll", "a", kNew, kAttrReadOnly | kAttrArchive);
  p_.AddFile("C:\\Upd\\sub\\b.dll", "b", kNew);
  p_.AddFolder("C:\\Upd\\nothing");
  Move("C:\\Upd", "c:\\upd");
  EXPECT_EQ((Lines{kNewText + "  C:\\Upd\\a.dll",
                   "Changing Attributes of file c:\\upd\\a.dll",
                   " existing file: " + kNewText + "  c:\\upd\\a.dll",
                   " -> c:\\upd\\a.dll", kCopyFailed + "a.dll.", "",
                   "<DIR> C:\\Upd\\nothing moving files...", "",
                   "<DIR> C:\\Upd\\sub moving files...",
                   kNewText + "  C:\\Upd\\sub\\b.dll",
                   " existing file: " + kNewText + "  c:\\upd\\sub\\b.dll",
                   " -> c:\\upd\\sub\\b.dll", kCopyFailed + "b.dll."}),
            log_.entries());
  EXPECT_EQ(2u, p_.notices.size());
  EXPECT_EQ("a", p_.Get("C:\\Upd\\a.dll")->contents);
  EXPECT_EQ("b", p_.Get("C:\\Upd\\sub\\b.dll")->contents);
}

// The link gets one line and is not listed, so precious, which lies behind it, is neither copied
// nor deleted.
TEST_F(MoveTreeTest, FolderLinkIsLeftInPlace) {
  p_.AddFolderLink("C:\\Upd\\outside");
  p_.AddFile("C:\\Upd\\outside\\precious", "keep");
  Move();
  EXPECT_EQ((Lines{"<LINK> C:\\Upd\\outside left in place"}), log_.entries());
  EXPECT_EQ("keep", p_.Get("C:\\Upd\\outside\\precious")->contents);
  EXPECT_EQ(nullptr, p_.Get("D:\\Pkg\\outside"));
}

// The working folder's side never goes into the update folder, however it
// gets there: by the update's own name, at any depth, or through a link that
// the working folder follows into a folder of the update.
TEST_F(MoveTreeTest, UpdateFolderInsideTheWorkingFolderIsNeverEntered) {
  const struct {
    const char* name;
    std::string update;
    std::string entry;    // the folder of the update that leads in
    std::string working;  // that folder's namesake in the working folder
  } kCases[] = {
      {"the update's own name", "D:\\Pkg\\upd", "upd", "D:\\Pkg\\upd"},
      {"three folders down", "D:\\Pkg\\a\\b\\upd", "a\\b\\upd",
       "D:\\Pkg\\a\\b\\upd"},
      {"a link into a folder of the update", "D:\\Pkg\\upd", "l", "D:\\Pkg\\l"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    RunLog log(&p, "korvane");
    p.AddFolder("D:\\Pkg");
    p.AddFile(c.update + "\\plain.dll", "plain", kNew);
    p.AddFile(c.update + "\\sub\\keep.txt", "keep", kNew);
    p.AddFile(c.update + "\\" + c.entry + "\\x.dll", "x", kNew);
    p.AddFile(c.update + "\\" + c.entry + "\\j\\y.dll", "y", kNew);
    // Made in every row but met in the third alone, where the update has a folder l.
    p.AddWorkingLink("D:\\Pkg\\l", c.update + "\\sub", true);
    MoveTree(&p, &log, regional_, c.update, "D:\\Pkg");
    // The last part of |entry|, which the notice names. Without a backslash find_last_of gives
    // npos, and npos + 1 is 0, so the whole name is taken.
    const std::string last = c.entry.substr(c.entry.find_last_of('\\') + 1);
    const Lines refused = {
        "<DIR> " + c.working + " lies in the update folder: not entered",
        kCopyFailed + last + "."};
    const Lines entries = log.entries();
    EXPECT_NE(entries.end(), std::search(entries.begin(), entries.end(),
                                         refused.begin(), refused.end()));
    // One notice, though the folder holds x.dll and j\y.dll: it is refused whole and its files are
    // not tried one by one.
    ASSERT_EQ(1u, p.notices.size());
    EXPECT_EQ(kCopyFailed + last + ".", p.notices[0].second);
    EXPECT_EQ("x", p.Get(c.update + "\\" + c.entry + "\\x.dll")->contents);
    EXPECT_EQ("y", p.Get(c.update + "\\" + c.entry + "\\j\\y.dll")->contents);
    EXPECT_EQ(nullptr, p.Get(c.working + "\\x.dll"));
    EXPECT_EQ(nullptr, p.Get(c.update + "\\sub\\x.dll"));
    // A refused folder does not end the move: plain.dll beside it still goes.
    EXPECT_EQ(nullptr, p.Get(c.update + "\\plain.dll"));
    EXPECT_EQ("plain", p.Get("D:\\Pkg\\plain.dll")->contents);
  }
}

// Sets data, a link the platform follows, beside sub, one it does not. Files sent through data
// land in E:\Data, while the log keeps the path through the link. For sub, MayEnter reports the
// link once; the files meant for it, at any depth, get no line and stay.
TEST_F(MoveTreeTest, WorkingFolderLinkThatIsNotFollowedIsNotEntered) {
  p_.AddFile("C:\\Upd\\data\\d.dll", "d", kNew);
  p_.AddFile("C:\\Upd\\sub\\x.dll", "x", kNew);
  p_.AddFile("C:\\Upd\\sub\\deep\\y.dll", "y", kNew);
  p_.AddFolder("E:\\Data");
  p_.AddFolder("E:\\Elsewhere");
  p_.AddWorkingLink("D:\\Pkg\\data", "E:\\Data", true);
  p_.AddWorkingLink("D:\\Pkg\\sub", "E:\\Elsewhere", false);
  Move();
  EXPECT_EQ(
      (Lines{"", "<DIR> C:\\Upd\\data moving files...",
             kNewText + "  C:\\Upd\\data\\d.dll", " -> D:\\Pkg\\data\\d.dll",
             "", "<DIR> C:\\Upd\\sub moving files...",
             "<LINK> D:\\Pkg\\sub not followed", kCopyFailed + "sub."}),
      log_.entries());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(kCopyFailed + "sub.", p_.notices[0].second);
  EXPECT_EQ("d", p_.Get("E:\\Data\\d.dll")->contents);
  EXPECT_EQ(Lines{}, p_.Tree("E:\\Elsewhere"));
  EXPECT_EQ("x", p_.Get("C:\\Upd\\sub\\x.dll")->contents);
  EXPECT_EQ("y", p_.Get("C:\\Upd\\sub\\deep\\y.dll")->contents);
}

// Two ways into one folder of the working folder (a link there that leads
// inside): the second file for one entry is refused, not copied over the
// first, and stays in the update.
TEST_F(MoveTreeTest, AnEntryThisRunPlacedIsNotReplacedByAnotherOfItsFiles) {
  p_.AddFile("C:\\Upd\\x\\f.txt", "by x", kNew);
  p_.AddFile("C:\\Upd\\y\\f.txt", "by y", kNew);
  p_.AddFolder("D:\\Pkg\\y");
  p_.AddWorkingLink("D:\\Pkg\\x", "D:\\Pkg\\y", true);
  Move();
  EXPECT_EQ((Lines{"", "<DIR> C:\\Upd\\x moving files...",
                   kNewText + "  C:\\Upd\\x\\f.txt", " -> D:\\Pkg\\x\\f.txt",
                   "", "<DIR> C:\\Upd\\y moving files...",
                   kNewText + "  C:\\Upd\\y\\f.txt", " -> D:\\Pkg\\y\\f.txt",
                   kCopyFailed + "f.txt."}),
            log_.entries());
  EXPECT_EQ("by x", p_.Get("D:\\Pkg\\y\\f.txt")->contents);
  EXPECT_EQ(nullptr, p_.Get("C:\\Upd\\x"));
  EXPECT_EQ("by y", p_.Get("C:\\Upd\\y\\f.txt")->contents);
}

// A link on the way to the working folder that its rule does not follow:
// the link is named, the notice names the working folder, nothing moves.
TEST_F(MoveTreeTest, WorkingFolderReachedThroughAnUntrustedLinkTakesNothing) {
  p_.AddFile("C:\\Upd\\a.dll", "a", kNew);
  p_.AddFile("C:\\Upd\\sub\\b.dll", "b", kNew);
  p_.untrusted_way = "D:\\Pkg";
  Move();
  EXPECT_EQ((Lines{"<LINK> D:\\Pkg not followed", kCopyFailed + "D:\\Pkg."}),
            log_.entries());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(kCopyFailed + "D:\\Pkg.", p_.notices[0].second);
  EXPECT_EQ(Lines{}, p_.Tree("D:\\Pkg"));
  EXPECT_EQ("a", p_.Get("C:\\Upd\\a.dll")->contents);
  EXPECT_EQ("b", p_.Get("C:\\Upd\\sub\\b.dll")->contents);
}

// A working folder inside the update lies in it, and so does every folder
// made in it: the update's walk steps over the working folder instead.
TEST_F(MoveTreeTest, WorkingFolderInsideTheUpdateTakesTheRestOfIt) {
  p_.AddFile("C:\\Upd\\a.dll", "a", kNew);
  p_.AddFile("C:\\Upd\\other\\c.dll", "c", kNew);
  p_.AddFile("C:\\Upd\\Inst\\own.cfg", "mine", kOld);
  Move("C:\\Upd", "C:\\Upd\\Inst");
  EXPECT_TRUE(p_.notices.empty());
  EXPECT_EQ(
      (Lines{"c:\\upd\\inst", "c:\\upd\\inst\\a.dll", "c:\\upd\\inst\\other",
             "c:\\upd\\inst\\other\\c.dll", "c:\\upd\\inst\\own.cfg"}),
      p_.Tree("C:\\Upd"));
}

// Covers both uses of PackFileStamp: StampText shows a time without a stamp as it is, here with
// its odd second, and MoveFile logs no existing file where the namesake has none. That namesake is
// replaced all the same.
TEST_F(MoveTreeTest, FilesWithoutStamp) {
  // A source from before 1980 is moved and shows its real time; a target
  // from before 1980 counts as no existing file.
  p_.AddFile("C:\\Upd\\old.dll", "new", {1970, 1, 1, 3, 0, 1, 0});
  p_.AddFile("C:\\Upd\\b.dll", "new", kNew);
  p_.AddFile("D:\\Pkg\\b.dll", "old", {1975, 5, 5, 0, 0, 0, 0});
  Move();
  EXPECT_EQ(
      (Lines{kNewText + "  C:\\Upd\\b.dll", " -> D:\\Pkg\\b.dll",
             "01.01.1970 3:00:01  C:\\Upd\\old.dll", " -> D:\\Pkg\\old.dll"}),
      log_.entries());
  EXPECT_EQ("new", p_.Get("D:\\Pkg\\old.dll")->contents);
  EXPECT_EQ("new", p_.Get("D:\\Pkg\\b.dll")->contents);
}

// A folder that cannot be opened, or whose listing breaks off, is named
// with the system's reason and shown in a notice; what was not listed stays,
// and so does the folder.
TEST_F(MoveTreeTest, FoldersNotListedWholeAreReported) {
  const std::string kDir = "<DIR> C:\\Upd\\sub";
  // A row plants one fault, in opening or in listing; the null pointer leaves the other out.
  // |left| is what must remain in the update.
  const struct {
    const char* name;
    const char* unopenable;  // a folder that fails to open
    const char* broken;      // a folder whose listing breaks off
    // With 3 the break comes after a.dat and before b.dat, so a.dat is moved and b.dat stays.
    size_t listed;           // entries listed before it does
    Lines log;
    std::string notice;
    Lines left;  // below C:\Upd
  } kCases[] = {
      {"sub refused",
       "C:\\Upd\\sub",
       nullptr,
       0,
       {"", kDir + " moving files...",
        kDir + " cannot be opened: Access is denied", kCopyFailed + "sub.",
        kNewText + "  C:\\Upd\\z.txt", " -> D:\\Pkg\\z.txt"},
       kCopyFailed + "sub.",
       {"c:\\upd\\sub", "c:\\upd\\sub\\a.dat", "c:\\upd\\sub\\b.dat"}},
      {"sub breaks off after a.dat",
       nullptr,
       "C:\\Upd\\sub",
       3,  // ".", ".." and a.dat
       {"", kDir + " moving files...", kNewText + "  C:\\Upd\\sub\\a.dat",
        " -> D:\\Pkg\\sub\\a.dat", kDir + " cannot be listed: Access is denied",
        kCopyFailed + "sub.", kNewText + "  C:\\Upd\\z.txt",
        " -> D:\\Pkg\\z.txt"},
       kCopyFailed + "sub.",
       {"c:\\upd\\sub", "c:\\upd\\sub\\b.dat"}},
      {"sub refused from the start",
       nullptr,
       "C:\\Upd\\sub",
       0,
       {"", kDir + " moving files...",
        kDir + " cannot be listed: Access is denied", kCopyFailed + "sub.",
        kNewText + "  C:\\Upd\\z.txt", " -> D:\\Pkg\\z.txt"},
       kCopyFailed + "sub.",
       {"c:\\upd\\sub", "c:\\upd\\sub\\a.dat", "c:\\upd\\sub\\b.dat"}},
      {"the update folder refused",
       "C:\\Upd",
       nullptr,
       0,
       {"<DIR> C:\\Upd cannot be opened: Access is denied",
        kCopyFailed + "C:\\Upd."},
       kCopyFailed + "C:\\Upd.",
       {"c:\\upd\\sub", "c:\\upd\\sub\\a.dat", "c:\\upd\\sub\\b.dat",
        "c:\\upd\\z.txt"}},
      {"the update folder's listing breaks off at once",
       nullptr,
       "C:\\Upd",
       0,
       {"<DIR> C:\\Upd cannot be listed: Access is denied",
        kCopyFailed + "C:\\Upd."},
       kCopyFailed + "C:\\Upd.",
       {"c:\\upd\\sub", "c:\\upd\\sub\\a.dat", "c:\\upd\\sub\\b.dat",
        "c:\\upd\\z.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    RunLog log(&p, "korvane");
    p.AddFolder("C:\\Upd");
    p.AddFolder("D:\\Pkg");
    p.AddFile("C:\\Upd\\sub\\a.dat", "a", kNew);
    p.AddFile("C:\\Upd\\sub\\b.dat", "b", kNew);
    p.AddFile("C:\\Upd\\z.txt", "z", kNew);
    if (c.unopenable) p.unopenable[c.unopenable] = "Access is denied";
    if (c.broken) p.listing_breaks[c.broken] = {c.listed, "Access is denied"};
    MoveTree(&p, &log, regional_, "C:\\Upd", "D:\\Pkg");
    // Where sub fails, its "moving files" line still comes first, as it is logged before the
    // result of Enter is reported, and z.txt is moved after it. A fault in the update folder
    // itself leaves everything where it was.
    EXPECT_EQ(c.log, log.entries());
    ASSERT_EQ(1u, p.notices.size());
    EXPECT_EQ(c.notice, p.notices[0].second);
    // MoveFolder returns false for a listing that broke off, so the folder is not queued for
    // removal; files copied before the break are deleted as usual.
    EXPECT_EQ(c.left, p.Tree("C:\\Upd"));
  }
}

// What the journal shows of the move, without listings and echoes.
Lines Steps(const Lines& journal) {
  Lines steps;
  for (const std::string& step : journal)
    if (step.rfind("list ", 0) != 0 && step.rfind("echo ", 0) != 0)
      steps.push_back(step);
  return steps;
}

// Nothing is deleted between the first copy and the flush: a source removed before its copy is
// durable could be lost together with it. The removals then follow the order of the walk, so sub
// goes after b.dat.
TEST_F(MoveTreeTest, SourcesGoOnlyOnceTheirCopiesAreOnDisk) {
  p_.AddFile("C:\\Upd\\a.dll", "a");
  p_.AddFile("C:\\Upd\\sub\\b.dat", "b");
  Move();
  EXPECT_EQ(
      (Lines{"copy C:\\Upd\\a.dll -> D:\\Pkg\\a.dll", "mkdir D:\\Pkg\\sub",
             "copy C:\\Upd\\sub\\b.dat -> D:\\Pkg\\sub\\b.dat", "flush",
             "delete C:\\Upd\\a.dll", "delete C:\\Upd\\sub\\b.dat",
             "rmdir C:\\Upd\\sub"}),
      Steps(p_.journal));
}

// On one file system a file that goes itself has its update's name deleted
// after the flush, as a copy's source has; the log reads as for a copy, and
// a read-only source is still copied and stays.
TEST_F(MoveTreeTest, FilesThatGoThemselvesLeaveNothingBehind) {
  // The journal now shows "move" for a.dll and b.dat and "copy" for the read-only ro.txt. The
  // mover does not see the difference: it calls CopyFileFrom for all three and queues the same
  // kind of removal.
  p_.one_file_system = true;
  p_.AddFile("C:\\Upd\\a.dll", "new a", kNew);
  p_.AddFile("C:\\Upd\\sub\\b.dat", "b", kNew);
  p_.AddFile("C:\\Upd\\ro.txt", "ro", kNew, kAttrReadOnly);
  p_.AddFile("D:\\Pkg\\a.dll", "old a", kOld);
  Move();
  EXPECT_EQ(
      (Lines{"move C:\\Upd\\a.dll -> D:\\Pkg\\a.dll",
             "copy C:\\Upd\\ro.txt -> D:\\Pkg\\ro.txt", "mkdir D:\\Pkg\\sub",
             "move C:\\Upd\\sub\\b.dat -> D:\\Pkg\\sub\\b.dat", "flush",
             "delete C:\\Upd\\a.dll", "delete C:\\Upd\\sub\\b.dat",
             "rmdir C:\\Upd\\sub"}),
      Steps(p_.journal));
  EXPECT_EQ((Lines{
                kNewText + "  C:\\Upd\\a.dll",
                " existing file: " + kOldText + "  D:\\Pkg\\a.dll",
                " -> D:\\Pkg\\a.dll",
                kNewText + "  C:\\Upd\\ro.txt",
                " -> D:\\Pkg\\ro.txt",
                "",
                "<DIR> C:\\Upd\\sub moving files...",
                kNewText + "  C:\\Upd\\sub\\b.dat",
                " -> D:\\Pkg\\sub\\b.dat",
            }),
            log_.entries());
  EXPECT_TRUE(p_.notices.empty());
  EXPECT_EQ("new a", p_.Get("D:\\Pkg\\a.dll")->contents);
  EXPECT_EQ("b", p_.Get("D:\\Pkg\\sub\\b.dat")->contents);
  EXPECT_EQ("ro", p_.Get("D:\\Pkg\\ro.txt")->contents);
  EXPECT_EQ(Lines{"c:\\upd\\ro.txt"}, p_.Tree("C:\\Upd"));
}

// A batch ends at 1000 files, so 2500 give two full batches and one of 500 that is flushed at the
// end of the move: three flushes. At one byte each the files stay far below the limit on bytes.
TEST_F(MoveTreeTest, LargeMovesAreMadeDurableInBatches) {
  const int kFiles = 2500;
  for (int i = 0; i < kFiles; ++i)
    p_.AddFile("C:\\Upd\\f" + std::to_string(10000 + i), "x");
  Move();
  // Every source goes after the flush of its own batch, and before the
  // copies of the next batch are flushed.
  int flushes = 0;
  int copied = 0;
  int deleted = 0;
  for (const std::string& step : p_.journal) {
    if (step == "flush") {
      ++flushes;
      // At a flush the sources of earlier batches are gone and those of the batch being flushed
      // are not: 0 of 1000 copied at the first, 1000 of 2000 at the second, 2000 of 2500 at the
      // third.
      EXPECT_EQ(deleted, std::min(copied, (flushes - 1) * 1000));
    } else if (step.rfind("copy ", 0) == 0) {
      ++copied;
    } else if (step.rfind("delete ", 0) == 0) {
      ++deleted;
      // Deletions may not run ahead of the flushes: after the first at most 1000 are gone, after
      // the third min(2500, 3000) = 2500.
      EXPECT_LE(deleted, std::min(copied, flushes * 1000));
    }
  }
  EXPECT_EQ(3, flushes);
  EXPECT_EQ(kFiles, deleted);
  EXPECT_EQ(Lines{}, p_.Tree("C:\\Upd"));
}

// A copy refused for room flushes the copies that wait, whose old namesakes
// give their room back, and is tried once more; only a second refusal is a
// failure, and a refusal with nothing waiting is one at once.
TEST_F(MoveTreeTest, ACopyRefusedForRoomFlushesTheBatchAndIsTriedAgain) {
  // With room for one, b, c and d are each refused at first and flush the copy before them: three
  // flushes, and the one that ends the move makes four. With room for two, c alone is refused: one
  // flush and the last. With none, no copy waits when one is refused, so nothing is flushed early,
  // all four fail and just the last flush is left.
  const struct {
    const char* name;
    size_t room_for_pending;
    bool read_only;  // namesakes that are readied before each try
    Lines failed;    // the files reported, in order
    int flushes;
  } kCases[] = {
      {"room for one at a time", 1, false, {}, 4},
      {"room for two at a time", 2, true, {}, 2},
      {"no room even with nothing waiting",
       0,
       false,
       {"a.dll", "b.dll", "c.dll", "d.dll"},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    p.AddFolder("C:\\Upd");
    RunLog log(&p, "korvane");
    p.room_for_pending = c.room_for_pending;
    for (const char* name : {"a.dll", "b.dll", "c.dll", "d.dll"}) {
      p.AddFile(std::string("C:\\Upd\\") + name, std::string("new ") + name,
                kNew);
      // A read-only namesake is readied again before the second try, which c.dll goes through in
      // the row with room for two.
      p.AddFile(std::string("D:\\Pkg\\") + name, "old", kOld,
                c.read_only ? kAttrReadOnly : kAttrArchive);
    }
    MoveTree(&p, &log, regional_, "C:\\Upd", "D:\\Pkg");
    Lines failed;
    for (const auto& notice : p.notices)
      failed.push_back(notice.second.substr(kCopyFailed.size()));
    for (std::string& name : failed) name.pop_back();  // the full stop
    EXPECT_EQ(c.failed, failed);
    EXPECT_EQ(c.flushes, std::count(p.journal.begin(), p.journal.end(),
                                    std::string("flush")));
    for (const char* name : {"a.dll", "b.dll", "c.dll", "d.dll"}) {
      SCOPED_TRACE(name);
      const bool landed = c.failed.empty();
      EXPECT_EQ(landed ? std::string("new ") + name : "old",
                p.Get(std::string("D:\\Pkg\\") + name)->contents);
      EXPECT_EQ(!landed, p.Get(std::string("C:\\Upd\\") + name) != nullptr);
    }
  }
}

// Unlike a locked target, this one takes the copy and fails when the flush puts it in place, so
// the notice comes after the lines of the whole walk. Flush matches outcomes to copied files by
// position: a.dll gets the failure and stays, b.dll is deleted.
TEST_F(MoveTreeTest, CopyThatCannotBePutInPlaceIsReportedAtTheFlush) {
  p_.AddFile("C:\\Upd\\sub\\a.dll", "new a", kNew);
  p_.AddFile("C:\\Upd\\sub\\b.dll", "new b", kNew);
  p_.AddFile("D:\\Pkg\\sub\\a.dll", "old a", kOld);
  p_.unplaceable.insert("D:\\Pkg\\sub\\a.dll");
  Move();
  EXPECT_EQ(
      (Lines{"", "<DIR> C:\\Upd\\sub moving files...",
             kNewText + "  C:\\Upd\\sub\\a.dll",
             " existing file: " + kOldText + "  D:\\Pkg\\sub\\a.dll",
             " -> D:\\Pkg\\sub\\a.dll", kNewText + "  C:\\Upd\\sub\\b.dll",
             " -> D:\\Pkg\\sub\\b.dll", kCopyFailed + "a.dll."}),
      log_.entries());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(kCopyFailed + "a.dll.", p_.notices[0].second);
  EXPECT_EQ("old a", p_.Get("D:\\Pkg\\sub\\a.dll")->contents);
  EXPECT_EQ("new b", p_.Get("D:\\Pkg\\sub\\b.dll")->contents);
  EXPECT_EQ((Lines{"c:\\upd\\sub", "c:\\upd\\sub\\a.dll"}), p_.Tree("C:\\Upd"));
}

TEST_F(MoveTreeTest, CopiesNotKnownToBeOnDiskKeepTheirSources) {
  p_.AddFile("C:\\Upd\\sub\\a.dll", "new a", kNew);
  // Makes the flush give an outcome that is neither durable nor failed. The mover then sends no
  // notice and deletes nothing, so the file is in both places and sub, not being empty, stays.
  p_.flush_unsure = true;
  Move();
  EXPECT_TRUE(p_.notices.empty());
  EXPECT_EQ("new a", p_.Get("D:\\Pkg\\sub\\a.dll")->contents);
  EXPECT_EQ("new a", p_.Get("C:\\Upd\\sub\\a.dll")->contents);
  EXPECT_NE(nullptr, p_.Get("C:\\Upd\\sub"));
}

// The log spells names as the platform does, but every call names the exact
// entry: a name whose spelling holds a separator is moved as the one file it
// is, under its own name, and a name spelled as korvane.exe is no skipped
// file.
TEST_F(MoveTreeTest, NamesAreExactAndOnlyTheirTextIsSpelled) {
  // Two characters outside ASCII, written as UTF-8 bytes; |spellings| has the platform show them
  // in text as a backslash and a k.
  const std::string wide_slash = "\xEF\xBC\xBC";  // U+FF3C
  const std::string wide_k = "\xEF\xBD\x8B";      // U+FF4B
  p_.spellings = {{wide_slash, "\\"}, {wide_k, "k"}};
  p_.AddFolder("C:\\Upd\\sub" + wide_slash + "x");
  // One file, whose name is three dots, the wide character and a.dll. Its text reads like a path
  // through a folder "...", so a call that used the text would look for another file.
  p_.AddFile("C:\\Upd\\sub" + wide_slash + "x\\..." + wide_slash + "a.dll",
             "new a", kNew);
  // Reads as korvane.exe in the log, but the skip list is compared with the entry's name and not
  // with its text.
  p_.AddFile("C:\\Upd\\" + wide_k + "orvane.exe", "not me", kNew);
  p_.AddFile("C:\\Upd\\b" + wide_slash + "c", "new b", kNew);
  p_.AddFile("D:\\Pkg\\b" + wide_slash + "c", "old b", kOld);
  // Forces a notice, which has to spell the name as the log does: b\c.
  p_.locked.insert("D:\\Pkg\\b" + wide_slash + "c");
  Move("C:\\Upd", "D:\\Pkg");
  EXPECT_EQ(
      (Lines{kNewText + "  C:\\Upd\\b\\c",
             " existing file: " + kOldText + "  D:\\Pkg\\b\\c",
             " -> D:\\Pkg\\b\\c", kCopyFailed + "b\\c.", "",
             "<DIR> C:\\Upd\\sub\\x moving files...",
             kNewText + "  C:\\Upd\\sub\\x\\...\\a.dll",
             " -> D:\\Pkg\\sub\\x\\...\\a.dll",
             kNewText + "  C:\\Upd\\korvane.exe", " -> D:\\Pkg\\korvane.exe"}),
      log_.entries());
  ASSERT_EQ(1u, p_.notices.size());
  EXPECT_EQ(kCopyFailed + "b\\c.", p_.notices[0].second);
  EXPECT_EQ("new a", p_.Get("D:\\Pkg\\sub" + wide_slash + "x\\..." +
                            wide_slash + "a.dll")
                         ->contents);
  EXPECT_EQ("not me", p_.Get("D:\\Pkg\\" + wide_k + "orvane.exe")->contents);
  EXPECT_EQ("old b", p_.Get("D:\\Pkg\\b" + wide_slash + "c")->contents);
  // Nothing may be made under a spelled name: paths built from the text would have led to a folder
  // sub or to D:\Pkg\korvane.exe.
  EXPECT_EQ(nullptr, p_.Get("D:\\Pkg\\sub"));
  EXPECT_EQ(nullptr, p_.Get("D:\\Pkg\\a.dll"));
  EXPECT_EQ(nullptr, p_.Get("D:\\Pkg\\korvane.exe"));
}

}  // namespace
}  // namespace korvane
