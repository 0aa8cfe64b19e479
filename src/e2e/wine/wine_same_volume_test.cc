// korvane.exe under Wine where the update and the working folder lie on one
// volume: every file is still copied, so the installed file is a new one,
// and a process that holds the update's file open, for security alone or
// for writing with every sharing, keeps no handle that reaches it.

#include <sys/stat.h>

#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

using korvane::test::Mode;

// What hold_files.exe writes through its handle at the end of a hold "rw+".
const std::string kHolderWrite = "written by the holder";
// The host mode Wine gives a file whose DACL lets everyone do everything,
// as hold_files.exe sets it at the end of a hold "dac+".
const mode_t kOpenToAll = 0777;

// The lines a run writes for |name| copied, over a namesake or not.
Lines FileLines(const std::string& u, const std::string& p,
                const std::string& name, bool namesake) {
  Lines lines = {kNewText + "  " + u + "\\" + name};
  if (namesake) {
    lines.push_back(" existing file: " + kOldText + "  " + p + "\\" + name);
  }
  lines.push_back(" -> " + p + "\\" + name);
  return lines;
}

// The wineserver's descriptor of the file named |path| when it was opened,
// named so still or since deleted: its host status, or false.
bool StatHeldByWine(const std::string& path, struct stat* st) {
  const std::string fds =
      "/proc/" + std::to_string(WineWorld::Get()->server_pid()) + "/fd";
  for (const std::string& fd : SortedNames(fds)) {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
    const std::string named(target, n > 0 ? static_cast<size_t>(n) : 0);
    if ((named == path || named == path + " (deleted)") &&
        stat((fds + "/" + fd).c_str(), st) == 0) {
      return true;
    }
  }
  return false;
}

mode_t PermissionsOf(const struct stat& st) { return st.st_mode & 07777; }

class WineSameVolumeTest : public WineRunTest {
 protected:
  // Starts hold_files.exe on |path| with |access| and |sharing| (as
  // hold_files.cc reads them) for |ms| milliseconds; its pid, or -1.
  pid_t HoldAs(const std::string& path, const std::string& access,
               const std::string& sharing, int ms) {
    holder_out_ =
        root_ + "/holder" + std::to_string(holders_started_ + 1) + ".out";
    return StartHolder({kWine, KORVANE_WINE_HOLDER, std::to_string(ms), access,
                        sharing, Win(path)},
                       World().Env(), "holder", "hold_files did not hold");
  }

  // What the last holder has written to its standard output.
  std::string HolderSaid() const { return ReadAll(holder_out_); }

  std::string holder_out_;
};

// One run over files that differ in their namesakes, second names and the
// read-only attribute: each installed file is a new file, not the update's
// (its inode differs from the update file's and from its namesake's), with
// the update's contents and time and the lines of a copy. The update's name
// is gone but for the read-only file's; a second name outside the two
// folders keeps the update's file and contents.
TEST_F(WineSameVolumeTest, EveryFileIsCopiedToANewFile) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  const struct {
    const char* name;
    bool namesake;
    bool second_name;  // a host hard link outside the two folders
    bool read_only;
  } kFiles[] = {
      {"a_new.dll", false, false, false},
      {"b_over.dll", true, false, false},
      {"c_new_linked.dll", false, true, false},
      {"d_over_linked.dll", true, true, false},
      {"e_read_only.dll", false, false, true},
  };
  std::map<std::string, ino_t> sources;
  std::map<std::string, ino_t> namesakes;
  for (const auto& f : kFiles) {
    const std::string source = upd_ + "/" + f.name;
    WriteAll(source, std::string("new ") + f.name);
    if (f.second_name) {
      ASSERT_EQ(0, link(source.c_str(), (outside + "/" + f.name).c_str()));
    }
    if (f.read_only) {
      ASSERT_EQ(0, chmod(source.c_str(), 0444));
    }
    if (f.namesake) {
      WriteAll(pkg_ + "/" + f.name, std::string("old ") + f.name, kOldTime);
      namesakes[f.name] = Inode(pkg_ + "/" + f.name);
    }
    sources[f.name] = Inode(source);
  }

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  Lines expected = {kCopying, "Source path = " + u,
                    "Software working directory = " + p};
  for (const auto& f : kFiles) {
    for (const std::string& line : FileLines(u, p, f.name, f.namesake)) {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(LogText(expected), AfterStartLine(Log()));
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string installed = pkg_ + "/" + f.name;
    EXPECT_EQ(std::string("new ") + f.name, ReadAll(installed));
    EXPECT_EQ(kNewTime, ModTime(installed));
    EXPECT_NE(sources[f.name], Inode(installed));
    if (f.namesake) {
      EXPECT_NE(namesakes[f.name], Inode(installed));
    }
    EXPECT_EQ(f.read_only, Exists(upd_ + "/" + f.name));
    if (f.second_name) {
      EXPECT_EQ(std::string("new ") + f.name, ReadAll(outside + "/" + f.name));
      EXPECT_EQ(sources[f.name], Inode(outside + "/" + f.name));
    }
  }
  EXPECT_EQ((Lines{"a_new.dll", "b_over.dll", "c_new_linked.dll",
                   "d_over_linked.dll", "e_read_only.dll"}),
            SortedNames(pkg_));
  EXPECT_EQ(Lines{}, TempFilesBelow(pkg_));
}

// A process holds the update's file for security alone (READ_CONTROL,
// WRITE_DAC and WRITE_OWNER, which no sharing mode refuses) or for writing
// with every sharing, from before the run until after it. The run gives
// what the copy gives: a file held for security alone is copied and its
// name taken out of the update; one held for writing is not read, and is
// reported once the wait for it is spent. After the run the holder's handle
// still reaches the update's file alone: what it then writes or the DACL it
// gives leaves the installed file's contents, inode and mode as the run
// left them.
TEST_F(WineSameVolumeTest, HolderOfTheUpdatesFileReachesNothingInstalled) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  // A run that meets no held file, for how long a run takes.
  WriteAll(upd_ + "/free.dll", "new free");
  RunResult free_run = Run();
  ASSERT_EQ(0, free_run.status);
  ASSERT_EQ("new free", ReadAll(pkg_ + "/free.dll"));

  const struct {
    const char* what;
    const char* access;
    const char* sharing;
    bool copied;  // else refused after the wait
  } kCases[] = {
      {"security alone, sharing nothing", "dac+", "-", true},
      {"security alone, sharing everything", "dac+", "rwd", true},
      {"written, sharing everything", "rw+", "rwd", false},
      {"written, sharing reading and writing", "rw+", "rw", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink((upd_ + "/korvane.log").c_str());
    const std::string source = upd_ + "/held.dll";
    const std::string installed = pkg_ + "/held.dll";
    WriteAll(source, "new held");
    ASSERT_EQ(0, chmod(source.c_str(), 0644));
    WriteAll(installed, "old held", kOldTime);
    ASSERT_EQ(0, chmod(installed.c_str(), 0644));
    const ino_t source_inode = Inode(source);
    const ino_t namesake_inode = Inode(installed);
    // Held until well after the run: its wait for the file, 5 s, included.
    const int hold_ms = static_cast<int>(free_run.seconds * 1000) + 12000;
    pid_t holder = HoldAs(source, c.access, c.sharing, hold_ms);
    ASSERT_GT(holder, 0);

    RunResult r = Run();

    // What the run left, and the file the holder's handle reaches.
    struct stat after_run;
    ASSERT_EQ(0, stat(installed.c_str(), &after_run));
    const std::string contents_after_run = ReadAll(installed);
    struct stat held;
    const bool held_seen = StatHeldByWine(source, &held);
    const std::string said_during_run = HolderSaid();
    EXPECT_TRUE(EndHolder(holder, 60000));
    printf("%s: run %.2f s\n", c.what, r.seconds);

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    Lines expected = {kCopying, "Source path = " + u,
                      "Software working directory = " + p};
    for (const std::string& line : FileLines(u, p, "held.dll", true)) {
      expected.push_back(line);
    }
    const std::string failed = kCopyFailed + "held.dll.";
    if (!c.copied) {
      expected.push_back(u + "\\held.dll" + kHeldByNobody);
      expected.push_back(failed);
    }
    ExpectNotices(r, c.copied ? Lines{} : Lines{failed});
    EXPECT_EQ(LogText(expected), AfterStartLine(Log()));
    if (!c.copied) {
      EXPECT_GE(r.seconds, 5.0);
    }
    EXPECT_EQ(c.copied ? "new held" : "old held", contents_after_run);
    EXPECT_EQ(c.copied ? kNewTime : kOldTime, after_run.st_mtime);
    EXPECT_NE(source_inode, after_run.st_ino);
    EXPECT_EQ(!c.copied, namesake_inode == after_run.st_ino);
    EXPECT_EQ(!c.copied, Exists(source));
    ASSERT_TRUE(held_seen);
    EXPECT_EQ(source_inode, held.st_ino);

    // The holder changes its file only once the run has ended, and that
    // reaches the update's file alone.
    EXPECT_EQ(std::string::npos, said_during_run.find("wrote"));
    EXPECT_NE(std::string::npos, HolderSaid().find("wrote")) << HolderSaid();
    struct stat now;
    ASSERT_EQ(0, stat(installed.c_str(), &now));
    EXPECT_EQ(contents_after_run, ReadAll(installed));
    EXPECT_EQ(after_run.st_ino, now.st_ino);
    EXPECT_EQ(PermissionsOf(after_run), PermissionsOf(now));
    EXPECT_NE(kOpenToAll, PermissionsOf(now));
    if (Exists(source)) {
      const bool writes = std::string(c.access) == "rw+";
      EXPECT_EQ(writes ? kHolderWrite : "new held", ReadAll(source));
      EXPECT_EQ(writes ? 0644 : kOpenToAll, Mode(source) & 07777);
    }
    EXPECT_EQ((Lines{"free.dll", "held.dll"}), SortedNames(pkg_));
    unlink(source.c_str());
  }
}

}  // namespace
}  // namespace korvane::wine_test
