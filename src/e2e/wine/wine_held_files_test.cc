// korvane.exe under Wine with files in use: held for a moment or beyond
// the bounds, shared for writing, written in place where nothing can be
// made, and a full disk.

#include "texts.h"
#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

// Whether the wineserver has |path| open, that is, some Wine process does.
bool HeldByWine(const std::string& path) {
  const std::string fds =
      "/proc/" + std::to_string(WineWorld::Get()->server_pid()) + "/fd";
  for (const std::string& fd : SortedNames(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      return true;
    }
  }
  return false;
}

TEST_F(WineRunTest, CopyOntoAFileHeldOpenFailsAndLeavesIt) {
  WriteIni();
  WriteAll(upd_ + "/held.dll", "new");
  WriteAll(pkg_ + "/held.dll", "old", kOldTime);
  SetPath("REG_SZ", Win(pkg_));
  // Another program holds the target open for writing without sharing it
  // for writing: cmd.exe's redirection, waiting for a line on its input.
  // The copy waits out the file's bound and fails.
  int input[2];
  ASSERT_EQ(0, pipe(input));
  pid_t holder =
      Spawn({kWine, "cmd", "/c", "set /p line= >> " + Win(pkg_ + "/held.dll")},
            World().Env(), upd_, root_ + "/holder.out", root_ + "/holder.out",
            input[0]);
  close(input[0]);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!HeldByWine(pkg_ + "/held.dll") && Clock::now() < deadline) {
    SleepMs(100);
  }
  const bool held = HeldByWine(pkg_ + "/held.dll");
  const std::string before = ReadAll(pkg_ + "/held.dll");
  const time_t before_time = ModTime(pkg_ + "/held.dll");

  RunResult r;
  if (held) r = Run();

  close(input[1]);
  int status;
  if (!WaitFor(holder, 20000, &status)) KillAndReap(holder);
  ASSERT_TRUE(held) << ReadAll(root_ + "/holder.out");
  EXPECT_EQ(0, r.status);
  const std::string failed = kCopyFailed + "held.dll.";
  ExpectNotices(r, {failed});
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  EXPECT_EQ(
      LogText(
          {kCopying, "Source path = " + u, "Software working directory = " + p,
           kNewText + "  " + u + "\\held.dll",
           " existing file: " + StampOf(before_time) + "  " + p + "\\held.dll",
           " -> " + p + "\\held.dll", p + "\\held.dll" + kHeldByNobody,
           failed}),
      AfterStartLine(Log()));
  EXPECT_EQ(before, ReadAll(pkg_ + "/held.dll"));
  EXPECT_EQ("new", ReadAll(upd_ + "/held.dll"));
  // No temporary file is left behind.
  EXPECT_EQ(Lines{"held.dll"}, SortedNames(pkg_));
}

TEST_F(WineRunTest, FileHeldForAMomentIsMovedAsIfItWereFree) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  // A run that meets no held file, for how long a run takes.
  WriteAll(upd_ + "/free.dll", "new free");
  RunResult free_run = Run();
  ASSERT_EQ(0, free_run.status);
  ASSERT_EQ("new free", ReadAll(pkg_ + "/free.dll"));
  printf("run with no held file: %.2f s\n", free_run.seconds);

  const struct {
    const char* name;
    std::string path;
    const char* sharing;
    bool read_only;
  } kCases[] = {
      {"target held", pkg_ + "/held.dll", "-", false},
      {"source held", upd_ + "/held.dll", "-", false},
      // It can be read and copied, not deleted.
      {"source held against deletion", upd_ + "/held.dll", "r", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    WriteAll(upd_ + "/held.dll", "new held");
    WriteAll(pkg_ + "/held.dll", "old held", kOldTime);
    // Held from before the run starts until well after a run that waited
    // for nothing would have ended.
    const int hold_ms = static_cast<int>(free_run.seconds * 1000) + 2000;
    pid_t holder = Hold({c.path}, c.sharing, hold_ms, c.read_only);
    ASSERT_GT(holder, 0);
    const auto held_at = Clock::now();
    RunResult r = Run();
    EXPECT_TRUE(EndHolder(holder, 30000));
    printf("%s for %.1f s: run %.2f s, ended %.2f s after the file was held\n",
           c.name, hold_ms / 1000.0, r.seconds, SecondsSince(held_at));

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {});
    EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                       "Software working directory = " + p,
                       kNewText + "  " + u + "\\held.dll",
                       " existing file: " + kOldText + "  " + p + "\\held.dll",
                       " -> " + p + "\\held.dll"}),
              AfterStartLine(Log()));
    EXPECT_EQ("new held", ReadAll(pkg_ + "/held.dll"));
    EXPECT_FALSE(Exists(upd_ + "/held.dll"));
    EXPECT_EQ((Lines{"free.dll", "held.dll"}), SortedNames(pkg_));
    // The run was held back by the file: it would otherwise have ended
    // before the holder let go.
    EXPECT_GE(r.seconds, free_run.seconds + 1.0);
  }
}

TEST_F(WineRunTest, TargetsHeldBeyondTheBoundsFailOnceTheWaitIsSpent) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  // A source held against deletion all the while: it is copied and, after
  // the file's bound, 5 s, stays without a line or a notice.
  WriteAll(upd_ + "/kept.dll", "new kept");
  pid_t holder = Hold({upd_ + "/kept.dll"}, "r", 120000, /*read_only=*/true);
  ASSERT_GT(holder, 0);
  RunResult kept = Run();
  EndHolder(holder, 0);
  printf("source held against deletion: run %.2f s\n", kept.seconds);
  EXPECT_EQ(0, kept.status);
  ExpectNotices(kept, {});
  EXPECT_EQ(
      LogText({kCopying, "Source path = " + u,
               "Software working directory = " + p,
               kNewText + "  " + u + "\\kept.dll", " -> " + p + "\\kept.dll"}),
      AfterStartLine(Log()));
  EXPECT_GE(kept.seconds, 5.0);
  EXPECT_EQ("new kept", ReadAll(pkg_ + "/kept.dll"));
  EXPECT_EQ("new kept", ReadAll(upd_ + "/kept.dll"));
  unlink((upd_ + "/kept.dll").c_str());
  unlink((pkg_ + "/kept.dll").c_str());
  unlink((upd_ + "/korvane.log").c_str());

  // One target held all the while: it fails after the file's bound.
  WriteAll(upd_ + "/held.dll", "new");
  WriteAll(pkg_ + "/held.dll", "old", kOldTime);
  ASSERT_GT(Hold({pkg_ + "/held.dll"}, "-", 120000), 0);
  RunResult one = Run();
  ASSERT_EQ(1u, one.notice_seconds.size());
  printf("one held target: notice after %.2f s, run %.2f s\n",
         one.notice_seconds[0], one.seconds);
  const std::string failed = kCopyFailed + "held.dll.";
  EXPECT_EQ(0, one.status);
  ExpectNotices(one, {failed});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\held.dll",
                     " existing file: " + kOldText + "  " + p + "\\held.dll",
                     " -> " + p + "\\held.dll",
                     p + "\\held.dll" + kHeldByNobody, failed}),
            AfterStartLine(Log()));
  EXPECT_GE(one.notice_seconds[0], 5.0);
  EXPECT_LT(one.notice_seconds[0], 20.0);
  EXPECT_EQ("old", ReadAll(pkg_ + "/held.dll"));
  EXPECT_EQ("new", ReadAll(upd_ + "/held.dll"));
  EXPECT_EQ(Lines{"held.dll"}, SortedNames(pkg_));

  // Eight targets held: six use up the run's 30 s, five each; the last two
  // fail at once.
  Lines held;
  Lines failures;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "t" + std::to_string(i) + ".dll";
    WriteAll(upd_ + "/" + name, "new " + name);
    WriteAll(pkg_ + "/" + name, "old " + name, kOldTime);
    held.push_back(pkg_ + "/" + name);
    failures.push_back(kCopyFailed + name + ".");
  }
  unlink((upd_ + "/held.dll").c_str());
  unlink((upd_ + "/korvane.log").c_str());
  ASSERT_GT(Hold(held, "-", 120000), 0);
  RunResult eight = Run();
  ASSERT_EQ(8u, eight.notice_seconds.size());
  printf("eight held targets: notices after");
  for (double t : eight.notice_seconds) printf(" %.2f", t);
  printf(" s, run %.2f s\n", eight.seconds);
  EXPECT_EQ(0, eight.status);
  ExpectNotices(eight, failures);
  double previous = 0;
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i + 1);
    const double gap = eight.notice_seconds[i] - previous;
    if (i < 6) {
      EXPECT_GE(gap, 5.0);
    } else {
      EXPECT_LT(gap, 2.5);
    }
    previous = eight.notice_seconds[i];
  }
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "t" + std::to_string(i) + ".dll";
    EXPECT_EQ("old " + name, ReadAll(pkg_ + "/" + name));
    EXPECT_EQ("new " + name, ReadAll(upd_ + "/" + name));
  }
  EXPECT_EQ(Lines{}, TempFilesBelow(pkg_));
}

TEST_F(WineRunTest, TargetHeldWithWriteSharingIsWrittenInPlace) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  for (const char* sharing : {"rw", "rwd"}) {
    SCOPED_TRACE(sharing);
    unlink((upd_ + "/korvane.log").c_str());
    WriteAll(upd_ + "/shared.dll", std::string("new, shared ") + sharing);
    WriteAll(pkg_ + "/shared.dll", "old", kOldTime);
    const ino_t before = Inode(pkg_ + "/shared.dll");
    pid_t holder = Hold({pkg_ + "/shared.dll"}, sharing, 120000);
    ASSERT_GT(holder, 0);
    RunResult r = Run();
    EndHolder(holder, 0);
    printf("target shared %s: run %.2f s\n", sharing, r.seconds);
    EXPECT_EQ(0, r.status);
    ExpectNotices(r, {});
    EXPECT_EQ(
        LogText({kCopying, "Source path = " + u,
                 "Software working directory = " + p,
                 kNewText + "  " + u + "\\shared.dll",
                 " existing file: " + kOldText + "  " + p + "\\shared.dll",
                 " -> " + p + "\\shared.dll"}),
        AfterStartLine(Log()));
    EXPECT_EQ(std::string("new, shared ") + sharing,
              ReadAll(pkg_ + "/shared.dll"));
    EXPECT_EQ(kNewTime, ModTime(pkg_ + "/shared.dll"));
    // Written over in place: Wine replaces no file that is open.
    EXPECT_EQ(before, Inode(pkg_ + "/shared.dll"));
    EXPECT_FALSE(Exists(upd_ + "/shared.dll"));
    EXPECT_EQ(Lines{"shared.dll"}, SortedNames(pkg_));
  }
}

// A namesake that is a second name of a file outside, held open with read
// and write sharing but not delete: it cannot be replaced, and writing it
// in place would write the file outside. The copy fails, the file outside
// keeps its contents and the update's file stays.
TEST_F(WineRunTest, HeldNamesakeWithASecondNameIsNotWrittenInPlace) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteAll(outside + "/secret.cfg", "secret", kOldTime);
  ASSERT_EQ(0,
            link((outside + "/secret.cfg").c_str(), (pkg_ + "/x.dll").c_str()));
  WriteAll(upd_ + "/x.dll", "new x");
  pid_t holder = Hold({pkg_ + "/x.dll"}, "rw", 120000);
  ASSERT_GT(holder, 0);

  RunResult r = Run();

  EndHolder(holder, 0);
  EXPECT_EQ(0, r.status);
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const std::string failed = kCopyFailed + "x.dll.";
  ExpectNotices(r, {failed});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\x.dll",
                     " existing file: " + kOldText + "  " + p + "\\x.dll",
                     " -> " + p + "\\x.dll", failed}),
            AfterStartLine(Log()));
  EXPECT_EQ("secret", ReadAll(outside + "/secret.cfg"));
  EXPECT_EQ(kOldTime, ModTime(outside + "/secret.cfg"));
  EXPECT_EQ(Inode(outside + "/secret.cfg"), Inode(pkg_ + "/x.dll"));
  EXPECT_EQ("new x", ReadAll(upd_ + "/x.dll"));
  EXPECT_EQ(Lines{"x.dll"}, SortedNames(pkg_));
}

// Wine shows a host symbolic link as the file it names, with one name and
// no reparse point: a write in place through it would reach a file outside
// the working folder, whether the namesake is held or nothing can be made.
TEST_F(WineRunTest, NamesakeLinkedOutsideIsNotWrittenInPlace) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held with read and write sharing"
                      : "nothing can be made in the working folder");
    MakeRoot("/tmp/korvane-wine-inplace-link-XXXXXX");
    WriteIni();
    SetPath("REG_SZ", Win(pkg_));
    const std::string outside = root_ + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    WriteAll(outside + "/secret.cfg", "secret", kOldTime);
    ASSERT_EQ(0, symlink((outside + "/secret.cfg").c_str(),
                         (pkg_ + "/x.dll").c_str()));
    WriteAll(upd_ + "/x.dll", "new x");
    pid_t holder = -1;
    if (held) {
      holder = Hold({pkg_ + "/x.dll"}, "rw", 120000);
      ASSERT_GT(holder, 0);
    } else if (!MakeImmutable(pkg_)) {
      GTEST_SKIP() << "chattr +i is not allowed here";
    }

    RunResult r = Run();

    if (held) {
      EndHolder(holder, 0);
    } else {
      ASSERT_TRUE(Shell("chattr -i '" + pkg_ + "'"));
    }
    EXPECT_EQ(0, r.status);
    const std::string failed = kCopyFailed + "x.dll.";
    ExpectNotices(r, {failed});
    const std::string u = Win(upd_);
    const std::string p = Win(pkg_);
    EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                       "Software working directory = " + p,
                       kNewText + "  " + u + "\\x.dll",
                       " existing file: " + kOldText + "  " + p + "\\x.dll",
                       " -> " + p + "\\x.dll", failed}),
              AfterStartLine(Log()));
    EXPECT_EQ("secret", ReadAll(outside + "/secret.cfg"));
    EXPECT_EQ(kOldTime, ModTime(outside + "/secret.cfg"));
    EXPECT_EQ("new x", ReadAll(upd_ + "/x.dll"));
    EXPECT_EQ(Lines{"x.dll"}, SortedNames(pkg_));
    EXPECT_EQ(Lines{"secret.cfg"}, SortedNames(outside));
  }
}

TEST_F(WineRunTest, WhereNothingCanBeMadeFilesAreWrittenInPlace) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  WriteAll(upd_ + "/b.dll", "new b");
  WriteAll(pkg_ + "/a.dll", "old a", kOldTime);
  if (!MakeImmutable(pkg_)) {
    GTEST_SKIP() << "chattr +i is not allowed here";
  }
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const ino_t a_before = Inode(pkg_ + "/a.dll");

  // No file can be made in the working folder: a.dll is written over in
  // place, b.dll cannot be made at all.
  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {kCopyFailed + "b.dll."});
  const Lines first_block = {
      kCopying,
      "Source path = " + u,
      "Software working directory = " + p,
      kNewText + "  " + u + "\\a.dll",
      " existing file: " + kOldText + "  " + p + "\\a.dll",
      " -> " + p + "\\a.dll",
      kNewText + "  " + u + "\\b.dll",
      " -> " + p + "\\b.dll",
      kCopyFailed + "b.dll."};
  EXPECT_EQ(LogText(first_block), AfterStartLine(Log()));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  EXPECT_EQ(a_before, Inode(pkg_ + "/a.dll"));
  EXPECT_EQ(Lines{"a.dll"}, SortedNames(pkg_));
  EXPECT_EQ((Lines{"b.dll", "korvane.exe", "korvane.log", "softname.ini"}),
            SortedNames(upd_));

  // No file can be made in the update folder: korvane.log is written over
  // in place. b.dll is copied now but cannot be deleted.
  ASSERT_TRUE(Shell("chattr -i '" + pkg_ + "'"));
  const std::string first_log = Log();
  ASSERT_TRUE(MakeImmutable(upd_));
  RunResult again = Run();
  EXPECT_EQ(0, again.status);
  EXPECT_EQ("", again.err);
  ExpectNotices(again, {});
  const std::string log = Log();
  ASSERT_EQ(0u, log.find(first_log + "\r\n\r\n")) << log;
  // Nor the hold's file: the run goes on without a hold, and says why.
  const std::string block = AfterStartLine(log.substr(first_log.size() + 4));
  const size_t unheld = block.find(korvane::kNotHeldLine);
  ASSERT_NE(std::string::npos, unheld) << block;
  const size_t unheld_end = block.find("\r\n", unheld);
  ASSERT_NE(std::string::npos, unheld_end);
  EXPECT_EQ(" (5)", block.substr(unheld_end - 4, 4)) << "access denied";
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\b.dll", " -> " + p + "\\b.dll"}),
            block.substr(0, unheld) + block.substr(unheld_end + 2));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/b.dll"));
  EXPECT_EQ((Lines{"b.dll", "korvane.exe", "korvane.log", "softname.ini"}),
            SortedNames(upd_));
  ExpectViewerOn(again, u + "\\korvane.log");
  ASSERT_TRUE(Shell("chattr -i '" + upd_ + "'"));
}

// On a full disk a plain copy over a target frees the old contents first. A
// copy that finds no room for its temporary file is written in place where
// it fits in the room the old target leaves, and fails otherwise with the
// old target whole.
TEST_F(WineRunTest, OnAFullDiskACopyIsWrittenInPlaceOnlyWhereItFits) {
  pkg_ = root_ + "/small";
  if (!MountSmall(pkg_, 1024)) GTEST_SKIP() << "mounting a tmpfs is refused";
  WriteIni();
  WriteAll(pkg_ + "/fits.dll", std::string(600 << 10, 'o'), kOldTime);
  WriteAll(pkg_ + "/toobig.dll", std::string(100 << 10, 'o'), kOldTime);
  WriteAll(upd_ + "/fits.dll", std::string(700 << 10, 'n'));
  WriteAll(upd_ + "/toobig.dll", std::string(500 << 10, 'n'));
  const ino_t fits_before = Inode(pkg_ + "/fits.dll");
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {kCopyFailed + "toobig.dll."});
  EXPECT_EQ(
      LogText({kCopying, "Source path = " + u,
               "Software working directory = " + p,
               kNewText + "  " + u + "\\fits.dll",
               " existing file: " + kOldText + "  " + p + "\\fits.dll",
               " -> " + p + "\\fits.dll", kNewText + "  " + u + "\\toobig.dll",
               " existing file: " + kOldText + "  " + p + "\\toobig.dll",
               " -> " + p + "\\toobig.dll", kCopyFailed + "toobig.dll."}),
      AfterStartLine(Log()));
  EXPECT_EQ(std::string(700 << 10, 'n'), ReadAll(pkg_ + "/fits.dll"));
  EXPECT_EQ(fits_before, Inode(pkg_ + "/fits.dll"));
  EXPECT_EQ(std::string(100 << 10, 'o'), ReadAll(pkg_ + "/toobig.dll"));
  EXPECT_EQ(kOldTime, ModTime(pkg_ + "/toobig.dll"));
  EXPECT_EQ((Lines{"fits.dll", "toobig.dll"}), SortedNames(pkg_));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini", "toobig.dll"}),
            SortedNames(upd_));
}

// The names of |folder| that korvane gives the old files it sets aside.
Lines AsidesIn(const std::string& folder) {
  Lines asides;
  for (const std::string& name : SortedNames(folder)) {
    if (name.rfind(".korvane-old-", 0) == 0) asides.push_back(name);
  }
  return asides;
}

// The Wine prefix's list of files to delete at the next start of the
// system, which an earlier korvane added to here.
constexpr char kSessionManager[] =
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager";
void ForgetPendingDeletions() {
  WineWorld::Get()->Wine({"reg", "delete", kSessionManager, "/v",
                          "PendingFileRenameOperations", "/f"});
}
bool HasPendingDeletions() {
  return WineWorld::Get()
             ->Wine({"reg", "query", kSessionManager, "/v",
                     "PendingFileRenameOperations"})
             .status == 0;
}

// A program running from the working folder, with a DLL of the working
// folder loaded: Wine, as Windows, lets neither be replaced nor deleted,
// only renamed. Both are set aside and their copies take their names while
// the program runs on; once it has ended, the next run removes the asides.
TEST_F(WineRunTest, RunningProgramAndItsDllAreReplacedWhileItRuns) {
  ForgetPendingDeletions();
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string program = ReadAll(KORVANE_WINE_HOLDER);
  const std::string dll = ReadAll(KORVANE_WINE_PLANTED_DLL);
  WriteAll(pkg_ + "/app.exe", program, kOldTime);
  WriteAll(pkg_ + "/lib.dll", dll, kOldTime);
  WriteAll(pkg_ + "/data.txt", "old data", kOldTime);
  // New contents: the same images with a tail, as an update's would differ.
  WriteAll(upd_ + "/app.exe", program + "new");
  WriteAll(upd_ + "/lib.dll", dll + "new");
  WriteAll(upd_ + "/data.txt", "new data");
  pid_t running = StartProgram(pkg_ + "/app.exe", {pkg_ + "/lib.dll"}, 8000);
  ASSERT_GT(running, 0);
  ASSERT_EQ(Lines{"lib.dll@app.exe"}, SortedNames(root_ + "/marks"));

  RunResult r = Run();

  printf("running program and DLL replaced: run %.2f s\n", r.seconds);
  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  const Lines asides = AsidesIn(pkg_);
  ASSERT_EQ(2u, asides.size());
  // Which aside is which, by its contents.
  const bool app_first = ReadAll(pkg_ + "/" + asides[0]) == program;
  const std::string app_aside = asides[app_first ? 0 : 1];
  const std::string lib_aside = asides[app_first ? 1 : 0];
  EXPECT_EQ(program, ReadAll(pkg_ + "/" + app_aside));
  EXPECT_EQ(dll, ReadAll(pkg_ + "/" + lib_aside));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  // Never at the next start of the system: that would go by a path.
  const std::string still = " still in use: removed at the next run";
  EXPECT_EQ(
      LogText({kCopying, "Source path = " + u,
               "Software working directory = " + p,
               kNewText + "  " + u + "\\app.exe",
               " existing file: " + kOldText + "  " + p + "\\app.exe",
               " -> " + p + "\\app.exe",
               p + "\\app.exe in use: old file set aside as " + app_aside,
               kNewText + "  " + u + "\\data.txt",
               " existing file: " + kOldText + "  " + p + "\\data.txt",
               " -> " + p + "\\data.txt", kNewText + "  " + u + "\\lib.dll",
               " existing file: " + kOldText + "  " + p + "\\lib.dll",
               " -> " + p + "\\lib.dll",
               p + "\\lib.dll in use: old file set aside as " + lib_aside,
               "Old file " + p + "\\" + app_aside + still,
               "Old file " + p + "\\" + lib_aside + still}),
      AfterStartLine(Log()));
  EXPECT_EQ(program + "new", ReadAll(pkg_ + "/app.exe"));
  EXPECT_EQ(dll + "new", ReadAll(pkg_ + "/lib.dll"));
  EXPECT_EQ("new data", ReadAll(pkg_ + "/data.txt"));
  EXPECT_EQ(kNewTime, ModTime(pkg_ + "/app.exe"));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
            SortedNames(upd_));
  // Nothing waited for the two: the run is over in a fraction of the wait
  // it took before.
  EXPECT_LT(r.seconds, 5.0);

  // The program ran on to its own end.
  int status = -1;
  EXPECT_TRUE(WaitFor(running, 60000, &status));
  EXPECT_EQ(0, status);
  EndHolder(running, 0);

  const std::string first_log = Log();
  RunResult again = Run();
  EXPECT_EQ(0, again.status);
  ExpectNotices(again, {});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     "Old file " + p + "\\" + app_aside + " removed",
                     "Old file " + p + "\\" + lib_aside + " removed"}),
            AfterStartLine(Log().substr(first_log.size() + 4)));
  EXPECT_EQ((Lines{"app.exe", "data.txt", "lib.dll"}), SortedNames(pkg_));
  // Nothing was left to a deletion by path at the next system start.
  EXPECT_FALSE(HasPendingDeletions());
  ForgetPendingDeletions();
}

// The kill soak of the two renames: korvane_kill_seam.exe ends the run as
// a kill would after the note of the n-th old file was written, after that
// file was set aside, before its copy took the name, and after the copy
// took it, before the note's mark (never put back then). At every point
// each file of the update is whole in the update or in the working folder,
// each old file whole under its name or its aside; the next run, with the
// program still running, puts back what it must and lands the whole
// update; once the program has ended, a third run leaves no aside.
TEST_F(WineRunTest, KillsBetweenTheTwoRenamesLoseNothing) {
  if (!Exists(KORVANE_WINE_KILL_SEAM)) {
    GTEST_SKIP() << KORVANE_WINE_KILL_SEAM << " is missing: build it first";
  }
  const std::string program = ReadAll(KORVANE_WINE_HOLDER);
  const std::string dll = ReadAll(KORVANE_WINE_PLANTED_DLL);
  const std::map<std::string, std::pair<std::string, std::string>> kFiles = {
      {"app.exe", {program, program + "new"}},
      {"lib.dll", {dll, dll + "new"}},
      {"data.txt", {"old data", "new data"}},
  };
  const std::string kill_seam = ReadAll(KORVANE_WINE_KILL_SEAM);
  const std::string korvane = ReadAll(KORVANE_WINE_EXE);
  int kills = 0;
  for (const char* step : {"noted", "aside", "placed"}) {
    for (int n : {1, 2}) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      MakeRoot("/tmp/korvane-wine-XXXXXX");
      WriteIni();
      SetPath("REG_SZ", Win(pkg_));
      for (const auto& [name, contents] : kFiles) {
        WriteAll(pkg_ + "/" + name, contents.first, kOldTime);
        WriteAll(upd_ + "/" + name, contents.second);
      }
      pid_t running =
          StartProgram(pkg_ + "/app.exe", {pkg_ + "/lib.dll"}, 120000);
      ASSERT_GT(running, 0);

      WriteAll(upd_ + "/korvane.exe", kill_seam);
      RunOptions killed;
      killed.env = {"KORVANE_KILL_AT=" + at};
      killed.viewer_expected = false;
      RunResult cut = Run(killed);
      EXPECT_EQ(70, cut.status);
      kills += cut.status == 70;
      EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
      // Nothing lost at the kill.
      Lines asides = AsidesIn(pkg_);
      for (const auto& [name, contents] : kFiles) {
        SCOPED_TRACE(name);
        const bool in_update = Exists(upd_ + "/" + name);
        if (in_update) {
          EXPECT_EQ(contents.second, ReadAll(upd_ + "/" + name));
        }
        if (Exists(pkg_ + "/" + name)) {
          const std::string now = ReadAll(pkg_ + "/" + name);
          EXPECT_TRUE(now == contents.first ||
                      (now == contents.second && in_update));
        } else {
          // Only between the renames: the old file aside, the new one in
          // the update.
          EXPECT_STREQ("aside", step);
          EXPECT_TRUE(in_update);
          int whole = 0;
          for (const std::string& aside : asides) {
            whole += ReadAll(pkg_ + "/" + aside) == contents.first;
          }
          EXPECT_EQ(1, whole);
        }
      }
      EXPECT_EQ(std::string(step) == "noted" ? n - 1u : static_cast<size_t>(n),
                asides.size());

      // The next run, the program still running.
      WriteAll(upd_ + "/korvane.exe", korvane);
      RunResult next = Run();
      EXPECT_EQ(0, next.status);
      ExpectNotices(next, {});
      const std::string log = Log();
      const bool put_back = log.find(" put back as ") != std::string::npos;
      EXPECT_EQ(std::string(step) == "aside", put_back) << log;
      for (const auto& [name, contents] : kFiles) {
        EXPECT_EQ(contents.second, ReadAll(pkg_ + "/" + name)) << name;
        EXPECT_FALSE(Exists(upd_ + "/" + name)) << name;
      }
      EXPECT_EQ(0, kill(running, 0));

      // Once the program has ended. The temporary files of the killed run
      // stay, as ever, for the skip list.
      EndHolder(running, 0);
      RunResult last = Run();
      EXPECT_EQ(0, last.status);
      Lines left = SortedNames(pkg_);
      left.erase(std::remove_if(left.begin(), left.end(),
                                [](const std::string& name) {
                                  return name.size() == 15 &&
                                         name.rfind(".korvane-", 0) == 0;
                                }),
                 left.end());
      EXPECT_EQ((Lines{"app.exe", "data.txt", "lib.dll"}), left);
      if (HasFailure()) return;
    }
  }
  printf("%d kills between the renames, nothing lost\n", kills);
  ForgetPendingDeletions();
}

// What a less trusted user of the working folder can plant for the asides:
// notes, links and second names under the asides' names, links on the way.
// Each row runs korvane three times (a program running from the working
// folder for the first where the row has one; |between| after the first
// run, once that program has ended) and then compares every file it did
// not make, inside the two folders and outside them: kind, mode, bytes or
// link target. What the update brings and its namesakes may change, and
// whatever the row names in |may_change|; no aside of korvane's stays
// behind, and no run says that a run was cut short.
TEST_F(WineRunTest, AsidesActOnlyOnWhatKorvaneSetAside) {
  const std::string program = ReadAll(KORVANE_WINE_HOLDER);
  struct Row {
    const char* what;
    std::function<void()> plant;
    Lines update;         // relative to the update folder
    std::string running;  // relative to root_: a program started from there
    Lines may_change;     // relative to root_, made or changed
    std::function<void()> between;
  };
  auto user_file = [this](const std::string& path, const std::string& text,
                          mode_t mode = 0644) {
    WriteAll(root_ + "/" + path, text, kOldTime);
    chmod((root_ + "/" + path).c_str(), mode);
  };
  auto link = [this](const std::string& target, const std::string& path) {
    ASSERT_EQ(0, symlink(target.c_str(), (root_ + "/" + path).c_str()));
  };
  const std::vector<Row> rows = {
      {"a planted note naming a user's file, its name missing",
       [&] {
         user_file("pkg/.korvane-asides", ".korvane-old-ABC123/app.exe\n");
         user_file("pkg/.korvane-old-ABC123", "user's own");
       },
       {"app.exe"},
       "",
       {},
       nullptr},
      {"a planted note naming a user's file, its name taken",
       [&] {
         user_file("pkg/.korvane-asides", ".korvane-old-ABC123/app.exe\n");
         user_file("pkg/.korvane-old-ABC123", "user's own");
         user_file("pkg/app.exe", "old app");
       },
       {"data.txt"},
       "",
       {},
       nullptr},
      {"a planted note with no valid line",
       [&] { user_file("pkg/.korvane-asides", "not a note\n"); },
       {"data.txt"},
       "",
       {},
       nullptr},
      {"an aside that is a link to a file outside, its name taken",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         user_file("outside/secret.txt", "secret");
         link("../outside/secret.txt", "pkg/.korvane-old-LNK111");
         user_file("pkg/.korvane-asides", ".korvane-old-LNK111/app.exe\n");
         user_file("pkg/app.exe", "old app");
       },
       {"data.txt"},
       "",
       {},
       nullptr},
      {"an aside that is a link to a file outside, its name missing",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         user_file("outside/secret.txt", "secret");
         link("../outside/secret.txt", "pkg/.korvane-old-LNK111");
         user_file("pkg/.korvane-asides", ".korvane-old-LNK111/app.exe\n");
       },
       {"app.exe"},
       "",
       {},
       nullptr},
      {"an aside that is a second name of a read-only file outside",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         user_file("outside/ro.txt", "read-only", 0444);
         ASSERT_EQ(0, ::link((root_ + "/outside/ro.txt").c_str(),
                             (pkg_ + "/.korvane-old-HRD111").c_str()));
         user_file("pkg/.korvane-asides", ".korvane-old-HRD111/app.exe\n");
         user_file("pkg/app.exe", "old app");
       },
       {"data.txt"},
       "",
       {},
       nullptr},
      {"sub as a link to an outside folder",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         user_file("outside/.korvane-asides", ".korvane-old-SUB111/x.dll\n");
         user_file("outside/.korvane-old-SUB111", "user's own");
         user_file("outside/x.dll", "user's x");
         link("../outside", "pkg/sub");
       },
       {"sub/f.txt"},
       "",
       {"outside/f.txt"},
       nullptr},
      {"the note as a link to an outside file",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         user_file("outside/list.txt", ".korvane-old-NTE111/app.exe\n");
         link("../outside/list.txt", "pkg/.korvane-asides");
         user_file("pkg/.korvane-old-NTE111", "user's own");
         user_file("pkg/app.exe", program, 0755);
       },
       {"app.exe"},
       "pkg/app.exe",
       {},
       nullptr},
      // An open that may create the note must not create what a link
      // leads to.
      {"the note as a link to a missing file outside",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         link("../outside/made.txt", "pkg/.korvane-asides");
         user_file("pkg/app.exe", program, 0755);
       },
       {"app.exe"},
       "pkg/app.exe",
       {},
       nullptr},
      {"app.exe as a link to a program running outside",
       [&] {
         mkdir((root_ + "/outside").c_str(), 0755);
         user_file("outside/prog.exe", program, 0755);
         link("../outside/prog.exe", "pkg/app.exe");
       },
       {"app.exe"},
       "outside/prog.exe",
       {},
       nullptr},
      {"a completed run's aside, its name deleted since",
       [&] { user_file("pkg/app.exe", program, 0755); },
       {"app.exe"},
       "pkg/app.exe",
       {},
       [&] { unlink((pkg_ + "/app.exe").c_str()); }},
      {"a torn note",
       [&] {
         user_file("pkg/.korvane-asides", ".korvane-old-TRN111/lib.dll");
         user_file("pkg/app.exe", program, 0755);
       },
       {"app.exe"},
       "pkg/app.exe",
       {"pkg/.korvane-asides"},
       nullptr},
      {"an aside held without delete sharing at the end of a run",
       [&] { user_file("pkg/app.exe", program, 0755); },
       {"app.exe"},
       "pkg/app.exe",
       {},
       [&] {
         const Lines asides = AsidesIn(pkg_);
         ASSERT_EQ(1u, asides.size());
         ASSERT_GT(Hold({pkg_ + "/" + asides[0]}, "rw", 120000, true), 0);
       }},
      {"a note in a folder of the update reached by a link",
       [&] {
         mkdir((upd_ + "/held").c_str(), 0755);
         user_file("upd/held/.korvane-asides", ".korvane-old-ABC123/x.dll\n");
         user_file("upd/held/.korvane-old-ABC123", "user's own");
         link("../upd/held", "pkg/link");
       },
       {"link/f.txt"},
       "",
       {},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakeRoot("/tmp/korvane-wine-XXXXXX");
    WriteIni();
    SetPath("REG_SZ", Win(pkg_));
    row.plant();
    // A DLL for the program to load, beside the folders.
    WriteAll(root_ + "/lib.dll", ReadAll(KORVANE_WINE_PLANTED_DLL));
    for (const std::string& file : row.update) {
      const size_t slash = file.find('/');
      if (slash != std::string::npos) {
        mkdir((upd_ + "/" + file.substr(0, slash)).c_str(), 0755);
      }
      WriteAll(upd_ + "/" + file,
               file == "app.exe" ? program + "new" : "new " + file);
    }
    std::map<std::string, std::string> before =
        test::Tree(root_, test::ModeAndContents);
    for (const std::string& file : row.update) {
      before.erase("upd/" + file);
      before.erase("pkg/" + file);
      const size_t slash = file.find('/');
      if (slash != std::string::npos) {
        before.erase("upd/" + file.substr(0, slash + 1));
      }
    }
    for (const std::string& path : row.may_change) before.erase(path);
    const Lines planted = AsidesIn(pkg_);
    pid_t running = -1;
    if (!row.running.empty()) {
      running =
          StartProgram(root_ + "/" + row.running, {root_ + "/lib.dll"}, 120000);
      ASSERT_GT(running, 0);
    }
    std::string logs;
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      RunResult r = Run();
      EXPECT_EQ(0, r.status);
      if (run == 1) {
        if (running > 0) EndHolder(running, 0);
        if (row.between != nullptr) row.between();
      }
      if (run == 2) {
        while (!holders_.empty()) EndHolder(holders_.back(), 0);
      }
    }
    const std::string log = Log();
    EXPECT_EQ(std::string::npos, log.find(": a run was cut short")) << log;
    std::map<std::string, std::string> after =
        test::Tree(root_, test::ModeAndContents);
    for (const auto& [path, was] : before) {
      if (path == "stdout" || path == "stderr" ||
          path.find(".out") != std::string::npos) {
        continue;
      }
      const auto now = after.find(path);
      EXPECT_TRUE(now != after.end() && now->second == was)
          << path << " was " << was.substr(0, 80) << ", is "
          << (now == after.end() ? "gone" : now->second.substr(0, 80)) << "\n"
          << log;
    }
    for (const auto& [path, now] : after) {
      EXPECT_FALSE(path.compare(0, 8, "outside/") == 0 && !before.count(path) &&
                   std::find(row.may_change.begin(), row.may_change.end(),
                             path) == row.may_change.end())
          << path << " was made outside\n"
          << log;
    }
    Lines left = AsidesIn(pkg_);
    for (const std::string& name : planted) {
      left.erase(std::remove(left.begin(), left.end(), name), left.end());
    }
    EXPECT_EQ(Lines{}, left) << log;
    if (row.what == std::string("a completed run's aside, its name deleted "
                                "since")) {
      EXPECT_FALSE(Exists(pkg_ + "/app.exe"));
    }
  }
  ForgetPendingDeletions();
}

}  // namespace
}  // namespace korvane::wine_test
