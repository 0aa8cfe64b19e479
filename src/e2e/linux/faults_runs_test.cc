// Runs of the built program beside other runs and processes: runs started
// together, a run that waits for another, a killed run, what a cut run left
// behind, and a file that vanishes while the run goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"
#include "texts.h"

namespace korvane::fault_test {
namespace {

TEST_F(FaultTest, SourceFileVanishesBeforeItsCopy) {
  // The first file listed cannot be copied (its target is a folder), so its
  // notice holds the run on the terminal while a file listed after it is
  // removed.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty < 0) GTEST_SKIP() << "no pseudo-terminal";
  close(pty);
  const std::string set = upd_ + "/set";
  mkdir(set.c_str(), 0755);
  for (int i = 0; i < 6; ++i)
    WriteFile(set + "/f" + std::to_string(i), "file " + std::to_string(i));
  const Lines order = ListingOrder(set);
  const std::string held = order[0];
  const std::string vanished = order[2];
  mkdir((pkg_ + "/set").c_str(), 0755);
  mkdir((pkg_ + "/set/" + held).c_str(), 0755);

  RunOptions options;
  options.on_prompt = [&](int prompt) {
    if (prompt == 0) {
      EXPECT_EQ(0, unlink((set + "/" + vanished).c_str()));
    }
  };
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, r.prompts);
  EXPECT_EQ(Notice(kCopyFailed + held + "."), r.err);
  EXPECT_EQ(std::string::npos, Log().find("/set/" + vanished + "\n")) << Log();
  Tree moved = {{held + "/", ""}};
  for (const std::string& name : order)
    if (name != held && name != vanished)
      moved[name] = "file " + name.substr(1);
  EXPECT_EQ(moved, TreeOf(pkg_ + "/set"));
  EXPECT_EQ((Tree{{held, "file " + held.substr(1)}}), TreeOf(set));
}

// A run killed while saving its log leaves a temporary file beside the log,
// and one killed while copying leaves one in the working folder. Neither is
// touched: the one in the update stays there and is named, as any file of
// the update under a name of korvane's own.
TEST_F(FaultTest, TemporaryFilesOfACutRunAreLeftAlone) {
  WriteFile(upd_ + "/.korvane-a1B2c3", "half a lo");
  WriteFile(pkg_ + "/.korvane-Zz9Yy8", "half a fi");
  WriteFile(upd_ + "/a.txt", "new a");
  WriteFile(upd_ + "/.korvane-notes", "an update file");
  // An update's own files under those names, in any letter case.
  const Lines kOwn = {".korvane-a1B2c3", ".Korvane-Asides",
                      ".korvane-old-ABC123", ".korvane-readme",
                      ".KORVANE-LOCK"};
  for (size_t i = 1; i < kOwn.size(); ++i) {
    WriteFile(upd_ + "/" + kOwn[i], "shipped");
  }

  Result r = Run();

  EXPECT_EQ(0, r.status);
  for (const std::string& name : kOwn) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, r.err.find(Notice(kCopyFailed + name + ".")));
    EXPECT_NE(std::string::npos,
              Log().find(upd_ + "/" + name + korvane::kOwnNameLine + "\n"))
        << Log();
  }
  EXPECT_EQ((Tree{{".korvane-Zz9Yy8", "half a fi"},
                  {".korvane-notes", "an update file"},
                  {"a.txt", "new a"}}),
            TreeOf(pkg_));
  Tree left = LeftWhenDone();
  left[".korvane-a1B2c3"] = "half a lo";
  for (size_t i = 1; i < kOwn.size(); ++i) left[kOwn[i]] = "shipped";
  EXPECT_EQ(left, TreeOf(upd_));
}

// An updater that starts korvane twice or three times on one update: the
// runs take turns, so every block stays in the log, no run reports a file
// that another moved, and every file lands.
TEST_F(FaultTest, RunsStartedTogetherTakeTurns) {
  constexpr int kRounds = 5;
  for (int runs : {2, 3}) {
    SCOPED_TRACE(std::to_string(runs) + " runs at once");
    unlink((upd_ + "/korvane.log").c_str());
    ASSERT_EQ(0, system(("rm -rf '" + pkg_ + "'/*").c_str()));
    Tree expected;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      mkdir((upd_ + "/sub").c_str(), 0755);
      for (int i = 0; i < 150; ++i) {
        const std::string name = (i % 3 ? "f" : "sub/g") + std::to_string(i);
        const std::string contents =
            std::string(4096 + i, 'a' + i % 26) + std::to_string(round);
        WriteFile(upd_ + "/" + name, contents);
        expected[name] = contents;
      }
      expected["sub/"] = "";
      std::vector<Spawned> spawned;
      for (int i = 0; i < runs; ++i)
        spawned.push_back(Spawn("run" + std::to_string(i)));
      for (const Spawned& run : spawned) {
        EXPECT_EQ(0, Finish(run));
        const std::string err = ReadAll(run.err_path);
        EXPECT_EQ(0u, Occurrences(err, "korvane\n")) << err.substr(0, 300);
      }
      EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
    }
    EXPECT_EQ(expected, TreeOf(pkg_));
    const std::string log = Log();
    EXPECT_EQ(static_cast<size_t>(runs * kRounds), Occurrences(log, kCopying))
        << log;
    EXPECT_EQ(0u, Occurrences(log, kCopyFailed)) << log;
  }
}

// A run that finds the update held waits for the run that holds it, then
// loads the log that run saved and moves what it left.
TEST_F(FaultTest, ASecondRunWaitsForTheFirst) {
  WriteFile(upd_ + "/a.txt", "new a");
  WriteFile(upd_ + "/b.txt", "new b");
  // A file that cannot land: the first run waits at its notice.
  WriteFile(upd_ + "/stuck.txt", "new stuck");
  mkdir((pkg_ + "/stuck.txt").c_str(), 0755);
  Spawned second;
  bool waited = false;
  RunOptions first;
  first.on_prompt = [&](int) {
    EXPECT_TRUE(UpdateHeld());
    second = Spawn("second");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    waited = waitpid(second.pid, nullptr, WNOHANG) == 0;
  };

  Result r = Run(first);

  ASSERT_NE(-1, second.pid);
  EXPECT_TRUE(waited) << "the second run did not wait";
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, Finish(second));
  const std::string log = Log();
  // Each block names the file it could not move; only the first moved a.txt
  // and b.txt.
  ASSERT_EQ(2u, Occurrences(log, kCopying)) << log;
  const size_t second_block = log.rfind(kCopying);
  const std::string a = " -> " + pkg_ + "/a.txt\n";
  EXPECT_EQ(1u, Occurrences(log.substr(0, second_block), a)) << log;
  EXPECT_EQ(0u, Occurrences(log.substr(second_block), a)) << log;
  EXPECT_EQ(2u, Occurrences(log, kCopyFailed + "stuck.txt.")) << log;
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/b.txt"));
  EXPECT_EQ("new stuck", ReadAll(upd_ + "/stuck.txt"));
}

// A run killed while it holds the update holds back no later run.
TEST_F(FaultTest, AKilledRunHoldsNothingBack) {
  WriteFile(upd_ + "/a.txt", "new a");
  // Without softname.ini the run waits at its notice.
  const std::string ini = ReadAll(upd_ + "/softname.ini");
  unlink((upd_ + "/softname.ini").c_str());
  pid_t pid = -1;
  bool held = false;
  RunOptions killed;
  killed.started = &pid;
  killed.on_prompt = [&](int) {
    held = UpdateHeld();
    kill(pid, SIGKILL);
  };

  Result k = Run(killed);

  EXPECT_TRUE(held) << "the run did not hold the update";
  EXPECT_EQ(1000 + SIGKILL, k.status);
  EXPECT_FALSE(UpdateHeld());
  WriteFile(upd_ + "/softname.ini", ini);
  const auto start = std::chrono::steady_clock::now();

  Result r = Run();

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ(1u, Occurrences(Log(), kCopying));
}

}  // namespace
}  // namespace korvane::fault_test
