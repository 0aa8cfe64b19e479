/*
 * Runs RunLog against a VirtualPlatform and compares the bytes it leaves in korvane.log, or the
 * entries it gives back. A test puts earlier text at kLog, calls LoadPrevious, adds entries, then
 * calls Save or AppendOwnEntries. LoadPrevious has to come before the first Add, because it marks
 * where the run's own entries begin; a test may skip it, and then the whole log is the run's own.
 * Expected texts spell the line end as CR LF, which RunLog takes from the platform's conventions.
 */
#include "run_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "virtual_platform.h"

namespace korvane {
namespace {

const char kLog[] = "C:\\Upd\\korvane.log";

// The bytes of a string literal, inner zero bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing zero, so N - 1 leaves it out: "b\0c" has N = 4 and gives 3
  // bytes. A string made from the pointer alone would end at the first zero byte.
  return std::string(text, N - 1);
}

// Text already in CR LF lines is kept as read; other text is cut at CR, LF or CR LF and joined
// again. In "b\0c\nd\re\n\rf" the LF CR counts as two line ends, so an empty line comes between e
// and f.
TEST(RunLogTest, EarlierLogCarriedOverWithCrLf) {
  const struct {
    const char* name;
    std::string earlier;
    // No file is not the same as an empty file: without one, LoadPrevious returns before it adds
    // the two empty entries, and the log starts with "new".
    bool present;
    std::string saved;
  } kCases[] = {
      {"first run", "", false, "new\r\n"},
      {"empty earlier log", "", true, "\r\n\r\nnew\r\n"},
      {"CR LF", "a\r\nb\r\n", true, "a\r\nb\r\n\r\n\r\nnew\r\n"},
      {"LF", "a\nb\n", true, "a\r\nb\r\n\r\n\r\nnew\r\n"},
      {"CR", "a\rb\r", true, "a\r\nb\r\n\r\n\r\nnew\r\n"},
      {"no final line end", "a\r\nb", true, "a\r\nb\r\n\r\n\r\nnew\r\n"},
      {"ends in an empty line", "a\r\n\r\n", true, "a\r\n\r\n\r\n\r\nnew\r\n"},
      {"bytes after a zero byte are kept", std::string("a\r\nb\0c\r\nd", 9),
       true, std::string("a\r\nb\0c\r\nd\r\n\r\n\r\nnew\r\n", 20)},
      {"zero byte after a line end", std::string("a\r\n\0z", 5), true,
       std::string("a\r\n\0z\r\n\r\n\r\nnew\r\n", 16)},
      {"zero byte first", std::string("\0z", 2), true,
       std::string("\0z\r\n\r\n\r\nnew\r\n", 13)},
      {"carried bytes end in a line end", Bytes("a\r\nb\0c\r\n"), true,
       Bytes("a\r\nb\0c\r\n\r\n\r\nnew\r\n")},
      {"carried line ends are CR LF", Bytes("b\0c\nd\re\n\rf"), true,
       Bytes("b\0c\r\nd\r\ne\r\n\r\nf\r\n\r\n\r\nnew\r\n")},
      {"zero byte after a CR", Bytes("a\r\0\nb"), true,
       Bytes("a\r\n\0\r\nb\r\n\r\n\r\nnew\r\n")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    p.AddFolder("C:\\Upd");
    if (c.present) p.AddFile(kLog, c.earlier);
    RunLog log(&p, "korvane");
    std::string err;
    ASSERT_TRUE(log.LoadPrevious(kLog, &err));
    log.Add("new");
    ASSERT_TRUE(log.Save(kLog, &err)) << err;
    EXPECT_EQ(c.saved, p.Get(kLog)->contents);
    // The carried text and the two empty entries lie before the run's own start, so they never
    // show here.
    EXPECT_EQ("new\r\n", log.OwnText());
  }
}

// The note that a line end stands inside an entry lives in memory only. The file holds plain
// lines, so the entry "one\r\ntwo" comes back as two entries.
TEST(RunLogTest, ReloadedOnTheNextRunAsLines) {
  VirtualPlatform p;
  p.AddFolder("C:\\Upd");
  std::string err;
  {
    RunLog log(&p, "korvane");
    ASSERT_TRUE(log.LoadPrevious(kLog, &err));
    log.Add("one\r\ntwo");
    ASSERT_TRUE(log.Save(kLog, &err));
  }
  RunLog log(&p, "korvane");
  ASSERT_TRUE(log.LoadPrevious(kLog, &err));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "", ""}), log.entries());
}

// Whether an earlier log is carried over depends on its being found and being no folder, not on
// its time.
TEST(RunLogTest, LogWithoutStampIsCarriedOver) {
  VirtualPlatform p;
  p.AddFile(kLog, "old\r\n", {1970, 1, 1, 0, 0, 0, 0});
  RunLog log(&p, "korvane");
  std::string err;
  ASSERT_TRUE(log.LoadPrevious(kLog, &err));
  EXPECT_EQ((std::vector<std::string>{"old", "", ""}), log.entries());
}

// The folder is passed over before the two empty entries are added, so the log has no entries at
// all.
TEST(RunLogTest, FolderNamedLikeTheLogIsNoLog) {
  VirtualPlatform p;
  p.AddFolder(kLog);
  RunLog log(&p, "korvane");
  std::string err;
  ASSERT_TRUE(log.LoadPrevious(kLog, &err));
  EXPECT_TRUE(log.entries().empty());
}

// A link named korvane.log leads to some other file, whose text must not
// reach the log that takes the link's place.
TEST(RunLogTest, LogThatIsALinkIsNotCarriedOver) {
  VirtualPlatform p;
  p.AddFile(kLog, "someone else's secret\r\n");
  // The file is found, but ReadOwnFile is to report it as not the log's own. LoadPrevious then
  // succeeds with nothing added, not even the empty entries.
  p.foreign.insert(kLog);
  RunLog log(&p, "korvane");
  std::string err;
  ASSERT_TRUE(log.LoadPrevious(kLog, &err)) << err;
  EXPECT_TRUE(log.entries().empty());
}

TEST(RunLogTest, UnreadableLogFails) {
  VirtualPlatform p;
  p.AddFile(kLog, "old\r\n");
  p.unreadable.insert(kLog);
  RunLog log(&p, "korvane");
  std::string err;
  EXPECT_FALSE(log.LoadPrevious(kLog, &err));
  // The message comes from the platform's read and is passed on unchanged.
  EXPECT_EQ(std::string("Cannot open file ") + kLog, err);
}

TEST(RunLogTest, EchoAndNoticeComeAfterTheEntry) {
  VirtualPlatform p;
  RunLog log(&p, "korvane");
  log.Add("quiet");
  log.AddAndEcho("50% done");
  log.AddAndNotify("two\r\nlines");
  // The entry with a line end inside stays one entry, because AppendLine noted the offset of that
  // line end and entries() does not split there.
  EXPECT_EQ((std::vector<std::string>{"quiet", "50% done", "two\r\nlines"}),
            log.entries());
  EXPECT_EQ((std::vector<std::string>{"50% done"}), p.echoed);
  ASSERT_EQ(1u, p.notices.size());
  EXPECT_EQ("korvane", p.notices[0].first);
  EXPECT_EQ("two\r\nlines", p.notices[0].second);
}

TEST(RunLogTest, NoticeNobodyCanAnswerGoesToStandardError) {
  VirtualPlatform p;
  p.can_answer_notice = false;
  RunLog log(&p, "korvane");
  log.AddAndNotify("first");
  log.AddAndNotify("two\r\nlines");
  EXPECT_EQ((std::vector<std::string>{"first", "two\r\nlines"}), log.entries());
  EXPECT_TRUE(p.notices.empty());
  // Each notice becomes the caption on a line of its own, then the text, each closed by a line
  // end.
  EXPECT_EQ("korvane\r\nfirst\r\nkorvane\r\ntwo\r\nlines\r\n", p.error_output);
}

TEST(RunLogTest, AppendOwnEntriesLeavesTheEarlierLog) {
  VirtualPlatform p;
  p.AddFile(kLog, "old\r\n");
  RunLog log(&p, "korvane");
  log.Add("start");
  log.Add("error");
  std::string err;
  ASSERT_TRUE(log.AppendOwnEntries(kLog, &err));
  // Without LoadPrevious the own entries begin at offset 0. The two line ends written before them
  // make the two empty lines, since "old" already has its own.
  EXPECT_EQ("old\r\n\r\n\r\nstart\r\nerror\r\n", p.Get(kLog)->contents);
}

// Runs that found the update held append their blocks meanwhile: the save
// of the run that held it keeps them after its own.
TEST(RunLogTest, SaveKeepsWhatWasAppendedSinceTheLoad) {
  const struct {
    const char* name;
    const char* earlier;  // null: no log at the start
  } kCases[] = {{"earlier log", "old\r\n"}, {"no earlier log", nullptr}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    p.AddFolder("C:\\Upd");
    if (c.earlier) p.AddFile(kLog, c.earlier);
    RunLog log(&p, "korvane");
    std::string err;
    ASSERT_TRUE(log.LoadPrevious(kLog, &err));
    log.Add("holder");
    RunLog waiting(&p, "korvane");
    waiting.Add("waited");
    // With the earlier log "old\r\n", 5 bytes were loaded and the file now has 17. Save keeps the
    // bytes from offset 5 on, "\r\n\r\nwaited\r\n", as a last block for that one write.
    ASSERT_TRUE(waiting.AppendOwnEntries(kLog, &err));
    ASSERT_TRUE(log.Save(kLog, &err));
    const std::string head =
        c.earlier ? std::string(c.earlier) + "\r\n\r\n" : "";
    EXPECT_EQ(head + "holder\r\n\r\n\r\nwaited\r\n", p.Get(kLog)->contents);
    // Saved again with nothing appended, the log stays as it is.
    RunLog next(&p, "korvane");
    // This load takes in the waiting run's block too, so the loaded size equals the file's size
    // and Save finds no tail to keep a second time.
    ASSERT_TRUE(next.LoadPrevious(kLog, &err));
    next.Add("next");
    ASSERT_TRUE(next.Save(kLog, &err));
    EXPECT_EQ(head + "holder\r\n\r\n\r\nwaited\r\n\r\n\r\nnext\r\n",
              p.Get(kLog)->contents);
  }
}

TEST(RunLogTest, LongLogsAndEntriesWithInnerLineEnds) {
  // Several megabytes of earlier and new lines, and entries that hold line
  // ends of their own, come back whole and in order.
  VirtualPlatform p;
  std::string earlier;
  // About 3 MB, already in CR LF lines, so it is held as one block; the new lines fill further
  // blocks, which the readers must join without a gap.
  for (int i = 0; i < 40000; ++i)
    earlier +=
        "earlier line " + std::to_string(i) + std::string(60, 'e') + "\r\n";
  p.AddFile(kLog, earlier);
  RunLog log(&p, "korvane");
  std::string err;
  ASSERT_TRUE(log.LoadPrevious(kLog, &err));
  std::string expected = earlier + "\r\n\r\n";
  std::vector<std::string> own;
  for (int i = 0; i < 60000; ++i) {
    // Sixty of the entries hold a line end of their own, and their noted offsets count from the
    // start of the whole log, earlier text included.
    std::string line = i % 1000 == 7 ? "first\r\nsecond " + std::to_string(i)
                                     : "new line " + std::to_string(i) +
                                           std::string(i % 300, 'n');
    log.Add(line);
    own.push_back(line);
    expected += line + "\r\n";
  }
  ASSERT_TRUE(log.Save(kLog, &err));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(p.Get(kLog)->contents == expected);
  std::vector<std::string> entries = log.entries();
  // Entries 0 to 39999 are the earlier lines, 40000 and 40001 the empty ones, and the run's own
  // start at 40002. The assertion also guards the std::equal below, which reads 60000 entries from
  // there without checking the end.
  ASSERT_EQ(40000u + 2 + 60000u, entries.size());
  EXPECT_EQ("earlier line 39999" + std::string(60, 'e'), entries[39999]);
  EXPECT_EQ("", entries[40001]);
  EXPECT_TRUE(std::equal(own.begin(), own.end(), entries.begin() + 40002));
  // The 4 bytes skipped are the two empty entries, one CR LF each.
  EXPECT_EQ(expected.substr(earlier.size() + 4), log.OwnText());
}

// The text lacks a final line end, so it is cut into lines; the zero byte must neither end a line
// nor the text.
TEST(RunLogTest, BytesAfterAZeroByteAreLinesOfTheirOwn) {
  VirtualPlatform p;
  p.AddFile(kLog, std::string("a\r\nb\0c\r\nd", 9));
  RunLog log(&p, "korvane");
  std::string err;
  ASSERT_TRUE(log.LoadPrevious(kLog, &err));
  EXPECT_EQ(
      (std::vector<std::string>{"a", std::string("b\0c", 3), "d", "", ""}),
      log.entries());
}

TEST(RunLogTest, LogWithAZeroByteKeepsTwoEmptyLinesRunAfterRun) {
  const std::string kEarlier = Bytes("a\r\nb\0c\r\n");
  VirtualPlatform p;
  p.AddFile(kLog, kEarlier);
  std::string expected = kEarlier;
  // A fresh RunLog each time stands for a new run. The 8 bytes at the start grow by 11 in the
  // first run: 4 for the empty lines, 7 for "run 1" and its line end.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    RunLog log(&p, "korvane");
    std::string err;
    ASSERT_TRUE(log.LoadPrevious(kLog, &err));
    log.Add("run " + std::to_string(run));
    ASSERT_TRUE(log.Save(kLog, &err)) << err;
    expected += "\r\n\r\nrun " + std::to_string(run) + "\r\n";
    EXPECT_EQ(expected, p.Get(kLog)->contents);
  }
}

}  // namespace
}  // namespace korvane
