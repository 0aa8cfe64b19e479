// Runs of the built program where a copy is written into its namesake in
// place (no temporary file may be made beside it): never through a second
// name, never into a file another process locks, never past the room left;
// and files that running programs hold, replaced by the rename.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "fault_fixture.h"

namespace korvane::fault_test {
namespace {

// A process that runs |take| (an open, a lock, a mapping) and then keeps
// what it took for 30 s; its pid once it told whether |take| succeeded
// (|*taken|), or -1.
pid_t StartHolder(const std::function<bool()>& take, bool* taken) {
  *taken = false;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    const char answer = take() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    sleep(30);
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  const bool told = holder > 0 && read(ready[0], &answer, 1) == 1;
  close(ready[0]);
  *taken = answer == 'y';
  return told ? holder : -1;
}

TEST_F(FaultTest, WritableFilesInFoldersTheUserMayNotWrite) {
  // Neither folder is the user's, but korvane.log and one target are: they
  // are written over in place, as a plain copy or save would.
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string log_path = upd_ + "/korvane.log";
  WriteFile(log_path, "earlier\n");
  lchown(log_path.c_str(), kNobody, kNobody);
  WriteFile(upd_ + "/cfg.ini", "new cfg");
  WriteFile(upd_ + "/added.txt", "added");
  WriteFile(pkg_ + "/cfg.ini", "old cfg, longer", kOldTime);
  lchown((pkg_ + "/cfg.ini").c_str(), kNobody, kNobody);

  RunOptions options;
  options.unprivileged = true;
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Notice(kCopyFailed + "added.txt."), r.err);
  EXPECT_EQ("new cfg", ReadAll(pkg_ + "/cfg.ini"));
  EXPECT_FALSE(Exists(pkg_ + "/added.txt"));
  // The sources stay: the user may not delete them.
  EXPECT_EQ("new cfg", ReadAll(upd_ + "/cfg.ini"));
  const std::string log = Log();
  EXPECT_EQ(0u, log.find("earlier\n\n\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/cfg.ini\n"));
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/added.txt\n" +
                                        kCopyFailed + "added.txt.\n"));
  EXPECT_EQ(Lines{"cfg.ini"}, SortedNames(pkg_)) << "no temporary file";
  EXPECT_EQ(
      (Lines{"added.txt", "cfg.ini", "korvane", "korvane.log", "softname.ini"}),
      SortedNames(upd_));
}

// Where no temporary file may be made beside a target, korvane writes into
// the namesake itself, but only into a file that has no other name: a hard
// link, or a link whose file has a second name, would have root write into
// a file elsewhere.
TEST_F(FaultTest, NoWriteInPlaceThroughASecondName) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string outside = root_ + "/outside";
  mkdir(outside.c_str(), 0755);
  const std::string secret = outside + "/secret.txt";
  const std::string target = pkg_ + "/cfg.ini";
  const struct {
    const char* name;
    bool immutable;  // else the user may not write the folder
    bool through_link;
    bool read_only = false;  // the file outside: it keeps its mode
  } kCases[] = {
      {"hard link in an immutable folder, as root", true, false},
      {"hard link in a folder the user may not write", false, false},
      {"root's link to a file with a second name, immutable folder", true,
       true},
      {"read-only file's hard link in an immutable folder, as root", true,
       false, true},
      {"read-only file's hard link in a folder the user may not write", false,
       false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink(target.c_str());
    unlink((outside + "/other.txt").c_str());
    WriteFile(secret, "outside contents", kOldTime);
    ASSERT_EQ(0, chmod(secret.c_str(), c.read_only ? 0444 : 0644));
    WriteFile(upd_ + "/cfg.ini", "new cfg");
    if (c.through_link) {
      ASSERT_EQ(0, link(secret.c_str(), (outside + "/other.txt").c_str()));
      ASSERT_EQ(0, symlink(secret.c_str(), target.c_str()));
    } else {
      ASSERT_EQ(0, link(secret.c_str(), target.c_str()));
    }
    RunOptions options;
    if (!c.immutable) {
      ChownTree(upd_, kNobody);
      ASSERT_EQ(0, lchown(secret.c_str(), kNobody, kNobody));
      options.unprivileged = true;
    }
    if (c.immutable && system(("chattr +i '" + pkg_ + "'").c_str()) != 0) {
      fprintf(stderr, "[   NOTE   ] %s cannot be made immutable here\n",
              pkg_.c_str());
      continue;
    }

    Result r = Run(options);

    if (c.immutable) {
      EXPECT_EQ(0, system(("chattr -i '" + pkg_ + "'").c_str()));
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Notice(kCopyFailed + "cfg.ini."), r.err);
    EXPECT_NE(std::string::npos,
              Log().find(" -> " + target + "\n" + kCopyFailed + "cfg.ini.\n"))
        << Log();
    EXPECT_EQ("outside contents", ReadAll(secret));
    struct stat st;
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    EXPECT_EQ(c.read_only ? 0444u : 0644u, st.st_mode & 07777)
        << std::oct << st.st_mode;
    EXPECT_EQ("new cfg", ReadAll(upd_ + "/cfg.ini"));
    EXPECT_EQ(Lines{"cfg.ini"}, SortedNames(pkg_));
  }
}

// Where the copy must be written in place, a file on which another process
// holds a lock (fcntl) is that process's to write: the copy fails before
// its first byte, and a read-only file whose write bit was set for the
// write has its mode back. The lock is asked at once, never waited for.
TEST_F(FaultTest, NoWriteInPlaceIntoAFileAnotherProcessLocks) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string target = pkg_ + "/db.dat";
  const struct {
    const char* name;
    short type;
    off_t start, length;  // 0, 0: the whole file
    bool immutable;       // else the user (owner) may not write the folder
  } kCases[] = {
      {"a read lock of the whole file, immutable folder, as root", F_RDLCK, 0,
       0, true},
      {"a write lock of one byte, a read-only file in a folder the user may "
       "not write",
       F_WRLCK, 3, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink(target.c_str());
    WriteFile(target, "old database", kOldTime);
    WriteFile(upd_ + "/db.dat", "new database, longer");
    const mode_t mode = c.immutable ? 0644 : 0444;
    ASSERT_EQ(0, chmod(target.c_str(), mode));
    RunOptions options;
    if (!c.immutable) {
      ChownTree(upd_, kNobody);
      ASSERT_EQ(0, lchown(target.c_str(), kNobody, kNobody));
      options.unprivileged = true;
    }
    bool locked = false;
    const pid_t holder = StartHolder(
        [&] {
          const int fd = open(target.c_str(), O_RDWR);
          struct flock lock = {};
          lock.l_type = c.type;
          lock.l_whence = SEEK_SET;
          lock.l_start = c.start;
          lock.l_len = c.length;
          return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        },
        &locked);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(locked);
    if (c.immutable && system(("chattr +i '" + pkg_ + "'").c_str()) != 0) {
      fprintf(stderr, "[   NOTE   ] %s cannot be made immutable here\n",
              pkg_.c_str());
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      continue;
    }

    Result r = Run(options);

    if (c.immutable) {
      EXPECT_EQ(0, system(("chattr -i '" + pkg_ + "'").c_str()));
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Notice(kCopyFailed + "db.dat."), r.err);
    EXPECT_NE(std::string::npos,
              Log().find(" -> " + target + "\n" + kCopyFailed + "db.dat.\n"))
        << Log();
    EXPECT_EQ("old database", ReadAll(target));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777) << std::oct << st.st_mode;
    EXPECT_EQ("new database, longer", ReadAll(upd_ + "/db.dat"));
    EXPECT_EQ(Lines{"db.dat"}, SortedNames(pkg_));
  }
}

// A program that runs from the working folder, and a library another
// process has mapped for execution, are replaced by the rename as any file
// is: the processes keep their old files, the names get the new ones. Where
// only the copy in place is open (a folder nothing may be made in), a
// running program's file cannot be written (ETXTBSY): that copy is
// reported and the program's file stays whole.
TEST_F(FaultTest, FilesOfRunningProgramsAreReplaced) {
  const std::string program = ReadAll("/bin/sleep");
  ASSERT_FALSE(program.empty());
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "only in place" : "by the rename");
    unlink((upd_ + "/korvane.log").c_str());
    WriteFile(pkg_ + "/app", program, kOldTime);
    chmod((pkg_ + "/app").c_str(), 0755);
    WriteFile(pkg_ + "/lib.so", "old lib", kOldTime);
    WriteFile(upd_ + "/app", "new app");
    WriteFile(upd_ + "/lib.so", "new lib");
    // The running program, and a process that maps the library.
    const pid_t app = fork();
    if (app == 0) {
      execl((pkg_ + "/app").c_str(), "app", "30", nullptr);
      _exit(127);
    }
    bool mapped = false;
    const pid_t mapper = StartHolder(
        [&] {
          const int fd = open((pkg_ + "/lib.so").c_str(), O_RDONLY);
          return fd >= 0 && mmap(nullptr, 7, PROT_READ | PROT_EXEC, MAP_PRIVATE,
                                 fd, 0) != MAP_FAILED;
        },
        &mapped);
    ASSERT_GT(mapper, 0);
    ASSERT_TRUE(mapped);
    // The program has started once its image is the file's.
    for (int i = 0; i < 200; ++i) {
      char exe[4096];
      const std::string link = "/proc/" + std::to_string(app) + "/exe";
      const ssize_t n = readlink(link.c_str(), exe, sizeof exe);
      if (n > 0 && std::string(exe, n) == pkg_ + "/app") break;
      usleep(10000);
    }
    if (immutable && system(("chattr +i '" + pkg_ + "'").c_str()) != 0) {
      fprintf(stderr, "[   NOTE   ] %s cannot be made immutable here\n",
              pkg_.c_str());
      kill(app, SIGKILL);
      kill(mapper, SIGKILL);
      waitpid(app, nullptr, 0);
      waitpid(mapper, nullptr, 0);
      continue;
    }

    Result r = Run();

    if (immutable) {
      EXPECT_EQ(0, system(("chattr -i '" + pkg_ + "'").c_str()));
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, kill(app, 0)) << "the program ended";
    EXPECT_EQ(0, kill(mapper, 0)) << "the mapping process ended";
    if (!immutable) {
      EXPECT_EQ("", r.err);
      EXPECT_EQ("new app", ReadAll(pkg_ + "/app"));
      EXPECT_EQ("new lib", ReadAll(pkg_ + "/lib.so"));
      EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
      // The processes hold the files they had.
      char exe[4096];
      const std::string link = "/proc/" + std::to_string(app) + "/exe";
      const ssize_t n = readlink(link.c_str(), exe, sizeof exe);
      EXPECT_EQ(pkg_ + "/app (deleted)", std::string(exe, n > 0 ? n : 0));
      EXPECT_NE(std::string::npos,
                ReadAll("/proc/" + std::to_string(mapper) + "/maps")
                    .find(pkg_ + "/lib.so (deleted)"));
    } else {
      // The library is written in place; the program's file cannot be.
      EXPECT_EQ(Notice(kCopyFailed + "app."), r.err);
      EXPECT_EQ(program, ReadAll(pkg_ + "/app"));
      EXPECT_EQ("new app", ReadAll(upd_ + "/app"));
      EXPECT_EQ("new lib", ReadAll(pkg_ + "/lib.so"));
    }
    kill(app, SIGKILL);
    kill(mapper, SIGKILL);
    waitpid(app, nullptr, 0);
    waitpid(mapper, nullptr, 0);
  }
}

// Written in place on a disk without room for the new contents, the old
// file stays as it was, byte for byte.
TEST_F(FaultTest, WriteInPlaceOnAFullDiskLeavesTheOldFileWhole) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  if (!MountSmall(pkg_, kMiB)) GTEST_SKIP() << "needs a small tmpfs";
  // The user may write the file but not its folder, root's.
  const std::string old_big(300 * 1024, 'o');
  std::string new_big;
  for (int i = 0; new_big.size() < 2 * kMiB; ++i)
    new_big += "new line " + std::to_string(i) + "\n";
  const std::string target = pkg_ + "/big.bin";
  WriteFile(target, old_big, kOldTime);
  ASSERT_EQ(0, lchown(target.c_str(), kNobody, kNobody));
  WriteFile(upd_ + "/big.bin", new_big);
  ChownTree(upd_, kNobody);
  RunOptions options;
  options.unprivileged = true;

  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Notice(kCopyFailed + "big.bin."), r.err);
  EXPECT_NE(std::string::npos,
            Log().find(" -> " + target + "\n" + kCopyFailed + "big.bin.\n"))
      << Log();
  const std::string now = ReadAll(target);
  EXPECT_EQ(old_big.size(), now.size());
  EXPECT_TRUE(now == old_big) << "the old file was changed";
  EXPECT_TRUE(ReadAll(upd_ + "/big.bin") == new_big);
  EXPECT_EQ(Lines{"big.bin"}, SortedNames(pkg_));
}

// A read-only file of the user, in a folder the user may not write: its
// write bit is set for the write in place, and the copy then has the
// source's mode; where the write then lacks the room, the file is read-only
// again, and whole.
TEST_F(FaultTest, AReadOnlyFileWrittenInPlaceIsReadOnlyAgainWhereItFails) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  if (!MountSmall(pkg_, kMiB)) GTEST_SKIP() << "needs a small tmpfs";
  const std::string old_big(300 * 1024, 'o');
  const struct {
    const char* name;
    size_t new_size;
    bool written;
  } kCases[] = {
      {"room for the new contents", 100 * 1024, true},
      {"no room for them", 2 * kMiB, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    const std::string contents(c.new_size, 'n');
    const std::string target = pkg_ + "/ro.bin";
    unlink(target.c_str());
    WriteFile(target, old_big, kOldTime);
    ASSERT_EQ(0, lchown(target.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chmod(target.c_str(), 0444));
    WriteFile(upd_ + "/ro.bin", contents);
    ASSERT_EQ(0, chmod((upd_ + "/ro.bin").c_str(), 0640));
    ChownTree(upd_, kNobody);
    RunOptions options;
    options.unprivileged = true;

    Result r = Run(options);

    EXPECT_EQ(0, r.status);
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    if (c.written) {
      EXPECT_EQ("", r.err);
      EXPECT_TRUE(ReadAll(target) == contents) << "not the new contents";
      EXPECT_EQ(0640u, st.st_mode & 07777) << std::oct << st.st_mode;
      EXPECT_FALSE(Exists(upd_ + "/ro.bin"));
    } else {
      EXPECT_EQ(Notice(kCopyFailed + "ro.bin."), r.err);
      EXPECT_TRUE(ReadAll(target) == old_big) << "the old file was changed";
      EXPECT_EQ(0444u, st.st_mode & 07777) << std::oct << st.st_mode;
      EXPECT_TRUE(ReadAll(upd_ + "/ro.bin") == contents);
    }
    EXPECT_EQ(Lines{"ro.bin"}, SortedNames(pkg_));
  }
}

}  // namespace
}  // namespace korvane::fault_test
