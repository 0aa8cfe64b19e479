// korvane.exe under Wine where nobody sees a window, as under a service:
// started by a launcher in a window station of its own that is not
// visible.

#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

class HiddenStationTest : public WineRunTest {
 protected:
  struct Result {
    int status = -1;  ///< the launcher's, which is korvane.exe's
    std::map<std::string, std::string> report;
    std::string out;
    std::string err;     ///< without Wine's trace lines
    Lines notice_texts;  ///< message boxes made, seen or not
    Lines notepads;      ///< command lines of Notepads left on the log
  };

  Result RunHidden(const Lines& args) {
    Result r;
    const std::string report = root_ + "/report";
    Lines argv = {kWine, Win(KORVANE_WINE_LAUNCHER), Win(report),
                  std::to_string(kLauncherTimeoutMs),
                  Win(upd_ + "/korvane.exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, World().Env("-all,+msgbox"), upd_,
                      root_ + "/stdout", root_ + "/stderr");
    if (!WaitFor(pid, kRunTimeoutMs, &r.status)) {
      ADD_FAILURE() << "the launcher did not end";
      KillAndReap(pid);
    }
    std::istringstream in(ReadAll(report));
    for (std::string line; std::getline(in, line);) {
      // The launcher writes its report through a text-mode stream.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t blank = line.find(' ');
      r.report[line.substr(0, blank)] =
          blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    r.out = ReadAll(root_ + "/stdout");
    r.err = ReadAll(root_ + "/stderr");
    std::vector<bool> cut;
    r.notice_texts = TakeNoticeTexts(&r.err, &cut);
    r.notepads = TakeNotepads();
    return r;
  }

  // Notepads started on this test's korvane.log, which nobody could close:
  // their command lines; they are ended.
  Lines TakeNotepads() {
    // Notepad would have been started as the run ended.
    SleepMs(1000);
    Lines found;
    for (const std::string& name : SortedNames("/proc")) {
      if (!isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string cmdline = ReadAll("/proc/" + name + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      std::string lower = cmdline;
      for (char& c : lower) c = static_cast<char>(tolower(c));
      if (lower.find("notepad.exe") == std::string::npos ||
          cmdline.find(Win(upd_)) == std::string::npos) {
        continue;
      }
      found.push_back(cmdline);
      kill(static_cast<pid_t>(atoi(name.c_str())), SIGKILL);
    }
    return found;
  }

  // The launcher ends korvane.exe when it runs longer than this: a notice
  // that nobody can close would hold it for ever.
  static constexpr int kLauncherTimeoutMs = 30000;
};

TEST_F(HiddenStationTest, NoticesGoToStandardErrorAndTheRunGoesOn) {
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const std::string failed = kCopyFailed + "data.";
  const struct {
    const char* name;
    std::function<void()> set_up;
    Lines args;
    std::string out;
    std::string err;
    std::string log;  // after the start line; "" for none
    std::map<std::string, std::string> moved;  // the working folder after
  } kCases[] = {
      {"no softname.ini",
       [] {},
       {"update"},
       EchoText({kCopying}),
       EchoText({"korvane", kIniMissing}),
       LogText({kCopying, kIniMissing}),
       {}},
      {"no argument",
       [] {},
       {},
       "",
       EchoText({"korvane", kNoArgument}),
       "",
       {}},
      {"a move with a copy that fails",
       [&] {
         WriteIni();
         WriteAll(upd_ + "/a.dll", "new a");
         WriteAll(upd_ + "/data", "file");
         mkdir((pkg_ + "/data").c_str(), 0755);
         SetPath("REG_SZ", p);
       },
       {"update"},
       EchoText({kCopying, kNewText + "  " + u + "\\a.dll",
                 kNewText + "  " + u + "\\data"}),
       EchoText({"korvane", failed}),
       LogText({kCopying, "Source path = " + u,
                "Software working directory = " + p,
                kNewText + "  " + u + "\\a.dll", " -> " + p + "\\a.dll",
                kNewText + "  " + u + "\\data", " -> " + p + "\\data", failed}),
       {{"a.dll", "new a"}, {"data/", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share the folders; each adds to what the one before left.
    unlink((upd_ + "/korvane.log").c_str());
    c.set_up();
    Result r = RunHidden(c.args);
    printf("[ hidden   ] %s: station flags %s (own: %s), %s in %s ms\n", c.name,
           r.report["hidden_flags"].c_str(), r.report["start_flags"].c_str(),
           r.report.count("exit") ? ("exit " + r.report["exit"]).c_str()
                                  : "still running",
           r.report["ms"].c_str());
    const std::string flags = r.report["hidden_flags"];
    if (flags.empty() || flags == "unknown") {
      GTEST_SKIP() << "Wine does not report a window station's flags";
    }
    // WSF_VISIBLE is bit 0: the launcher's own station has it, the new one
    // has not.
    ASSERT_EQ(0u, strtoul(flags.c_str(), nullptr, 16) & 1u) << flags;
    EXPECT_EQ(1u, strtoul(r.report["start_flags"].c_str(), nullptr, 16) & 1u);
    // The run was not held: it ended by itself, with its usual status.
    ASSERT_EQ(0u, r.report.count("still_running")) << "held by a notice";
    EXPECT_EQ("0", r.report["exit"]);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Lines{}, r.notice_texts) << "a box was made";
    EXPECT_EQ(Lines{}, r.notepads);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    if (c.log.empty()) {
      EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
    } else {
      EXPECT_EQ(c.log, AfterStartLine(Log()));
    }
    EXPECT_EQ(c.moved, Tree(pkg_));
  }
}

// A run with nothing to report opens no Notepad that nobody could close.
TEST_F(HiddenStationTest, NoViewerIsStarted) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  SetPath("REG_SZ", Win(pkg_));
  Result r = RunHidden({"update"});
  if (r.report["hidden_flags"].empty() ||
      r.report["hidden_flags"] == "unknown") {
    GTEST_SKIP() << "Wine does not report a window station's flags";
  }
  EXPECT_EQ("0", r.report["exit"]);
  EXPECT_EQ(Lines{}, r.notice_texts);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Lines{}, r.notepads);
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\a.dll",
                     " -> " + Win(pkg_) + "\\a.dll"}),
            AfterStartLine(Log()));
}

// Two runs started together on one update take turns: every block stays in
// the log, neither reports a file the other moved, every file lands, and
// the hold's own file goes with the run that held it.
TEST_F(HiddenStationTest, TwoRunsAtOnceTakeTurns) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  constexpr int kRounds = 2;
  std::map<std::string, std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 60; ++i) {
      const std::string name = "f" + std::to_string(100 + i) + ".dat";
      const std::string contents =
          std::string(2048 + i, 'a' + i % 26) + std::to_string(round);
      WriteAll(upd_ + "/" + name, contents);
      expected[name] = contents;
    }
    pid_t pids[2];
    for (int run = 0; run < 2; ++run) {
      const std::string tag = root_ + "/run" + std::to_string(run);
      pids[run] =
          Spawn({kWine, Win(KORVANE_WINE_LAUNCHER), Win(tag + ".report"),
                 std::to_string(kLauncherTimeoutMs), Win(upd_ + "/korvane.exe"),
                 "update"},
                World().Env("-all,+msgbox"), upd_, tag + ".out", tag + ".err");
    }
    for (int run = 0; run < 2; ++run) {
      int status = -1;
      if (!WaitFor(pids[run], kRunTimeoutMs, &status)) {
        ADD_FAILURE() << "run " << run << " did not end";
        KillAndReap(pids[run]);
      }
      EXPECT_EQ(0, status) << "run " << run;
      std::string err = ReadAll(root_ + "/run" + std::to_string(run) + ".err");
      std::vector<bool> cut;
      EXPECT_EQ(Lines{}, TakeNoticeTexts(&err, &cut)) << "run " << run;
    }
    TakeNotepads();
    EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
              SortedNames(upd_));
  }
  EXPECT_EQ(expected, Tree(pkg_));
  const std::string log = Log();
  size_t blocks = 0;
  for (size_t at = log.find(kCopying); at != std::string::npos;
       at = log.find(kCopying, at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(static_cast<size_t>(2 * kRounds), blocks) << log;
  EXPECT_EQ(std::string::npos, log.find(Cp1251(kCopyFailed))) << log;
}

}  // namespace
}  // namespace korvane::wine_test
