// Runs the built program on real folders, with a registry file of its own,
// and checks everything it leaves: exit status, standard output and error,
// korvane.log and both trees.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "run_cases.h"
#include "test_files.h"

namespace {

namespace run_cases = korvane::run_cases;
using korvane::test::Exists;
using korvane::test::ListingOrder;
using korvane::test::ReadAll;
using korvane::test::Tree;
using Lines = std::vector<std::string>;

const std::string kCopying =
    "Copying the files of Upgrade to the Working Directory...";
// 2011-10-03 17:30:00 and 2010-01-02 13:00:01 UTC; the runs use TZ=UTC.
const time_t kNewTime = 1317663000;
const time_t kOldTime = 1262437201;
const std::string kNewText = "10/03/11 17:30:00";
const std::string kOldText = "01/02/10 13:00:00";

void WriteAll(const std::string& path, const std::string& contents,
              time_t mtime = kNewTime) {
  korvane::test::WriteFile(path, contents, mtime);
}

// The words of KORVANE_TEST_WRAPPER: a command, e.g. valgrind with its
// options, that starts the program in every run. The first is a full path.
Lines TestWrapper() {
  const char* wrapper = getenv("KORVANE_TEST_WRAPPER");
  std::istringstream in(wrapper != nullptr ? wrapper : "");
  Lines words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class KorvaneRunTest : public testing::Test {
 protected:
  void SetUp() override {
    korvane::test::RunFolders folders;
    ASSERT_TRUE(korvane::test::MakeRunFolders("korvane-e2e", KORVANE_BINARY,
                                              kNewTime, &folders));
    root_ = folders.root;
    upd_ = folders.upd;
    pkg_ = folders.pkg;
    reg_ = folders.reg;
    exe_ = folders.exe;
  }

  void TearDown() override {
    korvane::test::RemoveRunFolders(root_, HasFailure());
  }

  void WriteRegistry(const std::string& path_value) {
    WriteAll(reg_,
             "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
             "\"Path\"=\"" +
                 path_value + "\"\r\n");
  }

  // Runs the program in a session of its own (no controlling terminal, so
  // notices do not wait), with TZ=UTC and the C locale.
  Result Run(const Lines& args, const Lines& extra_env = {},
             const Lines& wrapper = {}) {
    korvane::test::ProgramStart start;
    start.argv = wrapper;
    const Lines test_wrapper = TestWrapper();
    start.argv.insert(start.argv.end(), test_wrapper.begin(),
                      test_wrapper.end());
    start.argv.push_back(exe_);
    start.argv.insert(start.argv.end(), args.begin(), args.end());
    start.env = {"TZ=UTC", "LC_ALL=C", "PATH=/usr/bin:/bin",
                 "KORVANE_REGISTRY=" + reg_};
    for (const std::string& e : extra_env) {
      std::string name = e.substr(0, e.find('=') + 1);
      start.env.erase(std::remove_if(start.env.begin(), start.env.end(),
                                     [&](const std::string& have) {
                                       return have.rfind(name, 0) == 0;
                                     }),
                      start.env.end());
      start.env.push_back(e);
    }
    start.folder = upd_;
    start.out_path = root_ + "/stdout";
    start.err_path = root_ + "/stderr";
    // Bounded only against a hang: under valgrind a run takes long.
    const korvane::test::ProgramEnd end = korvane::test::RunProgram(start, 900);
    return Result{end.status, end.out, end.err};
  }

  std::string Log() const { return ReadAll(upd_ + "/korvane.log"); }

  // The log without its first line (the start line, which holds the time of
  // the run); checks that the start line is a date and time.
  std::string LogAfterStartLine(const std::string& log) {
    size_t end = log.find('\n');
    EXPECT_NE(std::string::npos, end);
    std::string start = log.substr(0, end);
    EXPECT_EQ(17u, start.size()) << start;
    EXPECT_EQ('/', start[2]) << start;
    return log.substr(end + 1);
  }

  std::string Notice(const std::string& text) {
    return "korvane\n" + text + "\n";
  }

  std::string root_, upd_, pkg_, reg_, exe_;
};

// The runs that come out alike on Linux and under Wine (run_cases.h), the
// second run of the typical road included.
TEST_F(KorvaneRunTest, SharedRunCases) {
  run_cases::Spelling spelling;
  spelling.separator = "/";
  spelling.new_stamp = "10/03/11 17:30:00";
  spelling.old_stamp = "01/02/10 09:05:06";
  spelling.key = "Software\\Pkg";
  spelling.line_end = "\n";
  for (const run_cases::Case& c : run_cases::SharedCases()) {
    if (!run_cases::Selected(c)) continue;
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, system(("rm -rf '" + upd_ + "' '" + pkg_ + "' '" + root_ +
                         "/secret.txt'")
                            .c_str()));
    mkdir(upd_.c_str(), 0755);
    mkdir(pkg_.c_str(), 0755);
    WriteAll(exe_, ReadAll(KORVANE_BINARY));
    chmod(exe_.c_str(), 0755);
    spelling.update = upd_;
    spelling.working = pkg_;
    run_cases::WriteCase(c, spelling, upd_, pkg_);
    const std::string value = c.path == run_cases::PathValue::kUpdate ? upd_
                              : c.path == run_cases::PathValue::kNoFolder
                                  ? root_ + "/nonexistent"
                              : c.path == run_cases::PathValue::kBlank ? "  "
                                                                       : pkg_;
    WriteAll(
        reg_,
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\" +
            std::string(c.path == run_cases::PathValue::kNoSuchKey ? "Other"
                                                                   : "Pkg") +
            "]\r\n\"" +
            (c.path == run_cases::PathValue::kNone ? "Other" : "Path") +
            "\"=\"" + value + "\"\r\n");
    if (c.prepare) c.prepare(upd_, root_);

    for (int run = 0; run < (c.run_again ? 2 : 1); ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      const std::string before = Log();
      Result r = Run({"update"});
      run_cases::Outcome seen;
      seen.status = r.status;
      std::istringstream lines(
          LogAfterStartLine(run_cases::NewBlock(before, Log(), "\n")));
      for (std::string line; std::getline(lines, line);)
        seen.log.push_back(line);
      std::istringstream echo(r.out);
      for (std::string line; std::getline(echo, line);)
        seen.echo.push_back(line);
      std::istringstream err(r.err);
      for (std::string line; std::getline(err, line);) {
        if (line == "korvane") {
          seen.notices.emplace_back();
        } else if (!seen.notices.empty()) {
          std::string& text = seen.notices.back();
          text += (text.empty() ? "" : "\n") + line;
        } else {
          ADD_FAILURE() << "standard error: " << line;
        }
      }
      seen.update = Tree(upd_);
      seen.update.erase("korvane");
      seen.update.erase("korvane.log");
      seen.working = Tree(pkg_);
      run_cases::ExpectRun(run, c, spelling, seen, upd_, root_);
    }
  }
}

TEST_F(KorvaneRunTest, WithoutArgumentNothingHappens) {
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg\r\n");
  WriteAll(upd_ + "/a.dll", "new a");
  WriteRegistry(pkg_);
  // The arguments joined with blanks are the rest of the command line, so
  // nothing but separators and empty quote pairs counts as no argument.
  for (const Lines& args :
       {Lines{}, Lines{""}, Lines{"", ""}, Lines{" "}, Lines{"\t"},
        Lines{"\x01"}, Lines{"\"\""}, Lines{"\"\" \"\""}, Lines{"\""},
        Lines{"", "\"\"", " \x1f"}}) {
    std::string shown;
    for (const std::string& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    Result r = Run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(Notice("Цей модуль не призначений для запуску вручну!"), r.err);
    EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
    EXPECT_TRUE(Exists(upd_ + "/a.dll"));
  }
  // Any argument at all runs the move.
  Result r = Run({"\"quoted\" and blanks"});
  EXPECT_EQ(0, r.status);
  EXPECT_FALSE(Exists(upd_ + "/a.dll"));
}

TEST_F(KorvaneRunTest, ArgumentsCountAsWordsOfOneCommandLine) {
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg\r\n");
  WriteRegistry(pkg_);
  for (const Lines& args : {Lines{"", "x"}, Lines{" x "}, Lines{"\"\"x"},
                            Lines{"\"\"", "\" \""}, Lines{"\"", "x"}}) {
    std::string shown;
    for (const std::string& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    unlink((upd_ + "/korvane.log").c_str());
    WriteAll(upd_ + "/a.dll", "new a");
    Result r = Run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(Exists(upd_ + "/a.dll"));
    EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  }
}

TEST_F(KorvaneRunTest, NoticeCaptionLowersTheCharactersOfTheName) {
  const struct {
    std::string name, caption;
  } kCases[] = {
      {"ПРОГРАМА", "Програма"},
      {"ÄÖÜX.bin", "Äöüx"},
      {"ΣΟΦΙΑ", "Σοφια"},
      {"KorVane", "Korvane"},
      // Bytes that are no UTF-8 stay as they are.
      {"A\xC0\xFF"
       "B",
       "A\xC0\xFF"
       "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    exe_ = upd_ + "/" + c.name;
    WriteAll(exe_, ReadAll(KORVANE_BINARY));
    chmod(exe_.c_str(), 0755);
    Result r = Run({});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.caption + "\nЦей модуль не призначений для запуску вручну!\n",
              r.err);
    unlink(exe_.c_str());
  }
}

TEST_F(KorvaneRunTest, LogWithAZeroByteKeepsTwoEmptyLinesRunAfterRun) {
  const std::string earlier("a\r\nb\0c\r\nd\re\n", 12);
  WriteAll(upd_ + "/korvane.log", earlier);
  // The bytes from the zero byte on are kept, their lines ended like all
  // others.
  std::string expected("a\nb\0c\nd\ne\n", 10);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Result r = Run({"x"});
    EXPECT_EQ(0, r.status);
    const std::string log = Log();
    ASSERT_EQ(0u, log.find(expected + "\n\n")) << log;
    const std::string block = log.substr(expected.size() + 2);
    EXPECT_EQ(kCopying + "\nФайл softname.ini не знайдено!\n",
              LogAfterStartLine(block));
    expected = log;
  }
}

TEST_F(KorvaneRunTest, SoftnameIniMissingAndEarlierLog) {
  WriteAll(upd_ + "/korvane.log", "earlier\r\nlines\rend");
  Result r = Run({"x"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kCopying + "\n", r.out);
  EXPECT_EQ(Notice("Файл softname.ini не знайдено!"), r.err);
  std::string log = Log();
  const std::string earlier = "earlier\nlines\nend\n\n\n";
  ASSERT_EQ(0u, log.find(earlier));
  EXPECT_EQ(kCopying + "\nФайл softname.ini не знайдено!\n",
            LogAfterStartLine(log.substr(earlier.size())));
}

// The lookup's outcomes that only the registry file shows: its own
// absence, an expandable value in hex, and ways of naming the program
// folder or the key that the registry file reads as Windows would.
TEST_F(KorvaneRunTest, LookupOutcomesOfTheRegistryFile) {
  const std::string kSame =
      "Оновлення вже розпаковане в робочу папку.\nПрограма переміщення "
      "оновлень завершує свою роботу.";
  const struct {
    const char* name;
    std::string ini;
    std::string registry;  // "-": no registry file
    std::string message;
  } kCases[] = {
      {"no registry file", "Software\\Pkg", "-", run_cases::kNoPath},
      {"unexpanded", "Software\\Pkg",
       "\"Path\"=hex(2):25,00,50,00,4b,00,47,00,25,00,00,00",
       run_cases::kNoFolder},
      {"program folder with final slash", "Software\\Pkg",
       "\"Path\"=\"@UPD@/\"", kSame},
      {"link to the program folder", "Software\\Pkg", "\"Path\"=\"@LINK@\"",
       kSame},
      // A trailing backslash names the same key; a doubled inner one does
      // not.
      {"key with a trailing backslash", "\\Software\\Pkg\\",
       "\"Path\"=\"@UPD@\"", kSame},
      {"key with a doubled backslash", "Software\\\\Pkg", "\"Path\"=\"@UPD@\"",
       run_cases::kNoPath},
  };
  symlink(upd_.c_str(), (root_ + "/link").c_str());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink(reg_.c_str());
    WriteAll(upd_ + "/softname.ini", c.ini);
    WriteAll(upd_ + "/a.dll", "new a");
    if (c.registry != "-") {
      std::string value = c.registry;
      size_t at = value.find("@UPD@");
      if (at != std::string::npos) value.replace(at, 5, upd_);
      at = value.find("@LINK@");
      if (at != std::string::npos) value.replace(at, 6, root_ + "/link");
      WriteAll(reg_,
               "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n" +
                   value + "\n");
    }
    Result r = Run({"x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(run_cases::kCopying + "\n", r.out);
    EXPECT_EQ(Notice(c.message), r.err);
    EXPECT_EQ(run_cases::kCopying + "\n" + c.message + "\n",
              LogAfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
    EXPECT_FALSE(Exists(pkg_ + "/a.dll"));
  }
}

TEST_F(KorvaneRunTest, FailuresOfTheSystemEndWithStatusOne) {
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg");
  WriteAll(upd_ + "/a.dll", "new a");
  WriteAll(reg_,
           "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n\"Path\"=bad\n");
  Result r = Run({"x"});
  EXPECT_EQ(1, r.status);
  const std::string message = reg_ + ", line 3: ";
  EXPECT_EQ(0u, r.err.find("korvane\n" + message)) << r.err;
  std::string after = LogAfterStartLine(Log());
  EXPECT_EQ(0u, after.find(kCopying + "\n" + message)) << after;
  EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));

  // A Path of another type.
  WriteAll(reg_,
           "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
           "\"Path\"=dword:00000001\n");
  unlink((upd_ + "/korvane.log").c_str());
  r = Run({"x"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(Notice("Invalid data type for 'Path'"), r.err);
  EXPECT_EQ(kCopying + "\nInvalid data type for 'Path'\n",
            LogAfterStartLine(Log()));
}

TEST_F(KorvaneRunTest, ReadOnlyLogIsKeptAndTheBlockGoesToStandardError) {
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg");
  WriteAll(upd_ + "/a.dll", "new a");
  WriteRegistry(pkg_);
  WriteAll(upd_ + "/korvane.log", "earlier\n");
  chmod((upd_ + "/korvane.log").c_str(), 0444);
  Result r = Run({"x"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("earlier\n", Log());
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  const std::string message = "Cannot create file " + upd_ + "/korvane.log";
  ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
  std::string block = r.err.substr(Notice(message).size());
  std::string tail = " -> " + pkg_ + "/a.dll\n" + message + "\n";
  EXPECT_EQ(block.size() - tail.size(), block.rfind(tail)) << block;
  EXPECT_EQ(0u, LogAfterStartLine(block).find(kCopying +
                                              "\nSource path = " + upd_ + "\n"))
      << block;
}

TEST_F(KorvaneRunTest, UnreadableLogIsNeverReplaced) {
  // The log belongs to root and may not be read by the user who runs the
  // program.
  if (geteuid() != 0 || system("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv to drop privileges";
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg");
  WriteAll(upd_ + "/a.dll", "new a");
  WriteRegistry(pkg_);
  WriteAll(upd_ + "/korvane.log", "earlier\n");
  chmod((upd_ + "/korvane.log").c_str(), 0600);
  chmod(reg_.c_str(), 0644);
  Result r = Run(
      {"x"}, {},
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("earlier\n", Log());
  EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
  const std::string message = "Cannot open file " + upd_ + "/korvane.log";
  ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
  EXPECT_EQ(message + "\n",
            LogAfterStartLine(r.err.substr(Notice(message).size())));
}

TEST_F(KorvaneRunTest, LinksFailedCopiesAndOddNames) {
  const std::string outside = root_ + "/outside";
  mkdir(outside.c_str(), 0755);
  WriteAll(outside + "/precious", "keep me");
  WriteAll(outside + "/shared.txt", "linked file");
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg");
  symlink(outside.c_str(), (upd_ + "/dirlink").c_str());
  symlink((outside + "/shared.txt").c_str(), (upd_ + "/filelink").c_str());
  WriteAll(upd_ + "/inside.txt", "inside file");
  symlink("inside.txt", (upd_ + "/insidelink").c_str());
  WriteAll(upd_ + "/100%s%n.txt", "percent");
  WriteAll(upd_ + "/locked.dll", "new");
  WriteAll(pkg_ + "/locked.dll", "old", kOldTime);
  chmod((pkg_ + "/locked.dll").c_str(), 0444);  // read-only target
  WriteAll(upd_ + "/ro.dll", "ro");
  chmod((upd_ + "/ro.dll").c_str(), 0444);  // read-only source
  WriteRegistry(pkg_);

  Result r = Run({"x"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("  " + upd_ + "/100%s%n.txt\n"));
  const std::string failed = "Помилка під час копіювання файлу locked.dll.";
  // The read-only target is made writable first (line 4), then replaced.
  EXPECT_EQ("", r.err);
  EXPECT_EQ("new", ReadAll(pkg_ + "/locked.dll"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("\nChanging Attributes of file " +
                                        pkg_ + "/locked.dll\n"));
  EXPECT_NE(std::string::npos,
            log.find("\n<LINK> " + upd_ + "/dirlink left in place\n"));
  EXPECT_EQ(std::string::npos, log.find(failed));
  std::map<std::string, std::string> left = Tree(upd_);
  EXPECT_EQ("-> " + outside, left["dirlink"]);
  EXPECT_EQ("ro", left["ro.dll"]);
  // A link to a file out of the update stays; one to a file inside it is
  // copied as that file.
  EXPECT_NE(std::string::npos,
            log.find("\n<LINK> " + upd_ + "/filelink left in place\n"));
  EXPECT_EQ("-> " + outside + "/shared.txt", left["filelink"]);
  EXPECT_FALSE(Exists(pkg_ + "/filelink"));
  EXPECT_EQ(0u, left.count("insidelink"));
  EXPECT_EQ("inside file", ReadAll(pkg_ + "/insidelink"));
  EXPECT_EQ("linked file", ReadAll(outside + "/shared.txt"));
  EXPECT_EQ("keep me", ReadAll(outside + "/precious"));
  EXPECT_EQ("percent", ReadAll(pkg_ + "/100%s%n.txt"));
  EXPECT_EQ("ro", ReadAll(pkg_ + "/ro.dll"));
  EXPECT_FALSE(Exists(pkg_ + "/dirlink"));
}

// A tree deeper than the open-file limit allows descriptors for every level
// moves whole: the walk keeps a bounded number of folders open, and the soft
// limit is raised to the hard one.
TEST_F(KorvaneRunTest, DeepTreeUnderALowOpenFileLimit) {
  if (system("command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "needs prlimit";
  constexpr int kDepth = 1500;
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg");
  WriteRegistry(pkg_);
  // Made through descriptors: the deepest paths are longer than a path may
  // be.
  int dir = open(upd_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int level = 0; level < kDepth; ++level) {
    int file = openat(dir, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    std::string text = std::to_string(level);
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              write(file, text.data(), text.size()));
    close(file);
    ASSERT_EQ(0, mkdirat(dir, "d", 0755));
    int sub = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    close(dir);
    dir = sub;
  }
  close(dir);

  Result r = Run({"x"}, {}, {"/usr/bin/prlimit", "--nofile=256:1024", "--"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::string::npos, Log().find("cannot be"));
  // Every level's file is in the working folder, and nothing is left.
  dir = open(pkg_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  int moved = 0;
  for (int level = 0; level < kDepth && dir >= 0; ++level) {
    int file = openat(dir, "f", O_RDONLY);
    char text[16] = {};
    if (file >= 0 && read(file, text, sizeof text - 1) > 0 &&
        std::to_string(level) == text) {
      ++moved;
    }
    if (file >= 0) close(file);
    int sub = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = sub;
  }
  if (dir >= 0) close(dir);
  EXPECT_EQ(kDepth, moved);
  EXPECT_FALSE(Exists(upd_ + "/d"));
}

// A folder that the user running the program may not read is named with
// the reason, shown in a notice, and stays with what it holds.
TEST_F(KorvaneRunTest, UnreadableFolderIsReportedByName) {
  if (geteuid() != 0 || system("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv to drop privileges";
  WriteAll(upd_ + "/softname.ini", "Software\\Pkg");
  WriteAll(upd_ + "/a.dll", "new a");
  mkdir((upd_ + "/closed").c_str(), 0755);
  WriteAll(upd_ + "/closed/b.dll", "new b");
  WriteRegistry(pkg_);
  chmod(reg_.c_str(), 0644);
  for (const std::string& path :
       {upd_, upd_ + "/closed", upd_ + "/closed/b.dll", upd_ + "/a.dll",
        upd_ + "/softname.ini", pkg_}) {
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534)) << path;
  }
  chmod((upd_ + "/closed").c_str(), 0300);  // may be written, not read
  Result r = Run(
      {"x"}, {},
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(0, r.status);
  const std::string failed = "Помилка під час копіювання файлу closed.";
  EXPECT_EQ(Notice(failed), r.err);
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("\n<DIR> " + upd_ + "/closed cannot be opened: " +
                     strerror(EACCES) + "\n" + failed + "\n"))
      << log;
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  chmod((upd_ + "/closed").c_str(), 0755);
  EXPECT_EQ("new b", ReadAll(upd_ + "/closed/b.dll"));
}

TEST_F(KorvaneRunTest, LogViewerStartedAfterTheSave) {
  // A stand-in viewer records its arguments and what the log held.
  const std::string bin = root_ + "/bin";
  mkdir(bin.c_str(), 0755);
  WriteAll(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + root_ +
                                  "/viewer.tmp\"\ncat \"$1\" >> \"" + root_ +
                                  "/viewer.tmp\"\n"
                                  "mv \"" +
                                  root_ + "/viewer.tmp\" \"" + root_ +
                                  "/viewer\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  Result r = Run({"x"}, {"DISPLAY=:99", "PATH=" + bin + ":/usr/bin:/bin"});
  EXPECT_EQ(0, r.status);
  for (int i = 0; i < 100 && !Exists(root_ + "/viewer"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(upd_ + "/korvane.log|" + Log(), ReadAll(root_ + "/viewer"));
}

}  // namespace
