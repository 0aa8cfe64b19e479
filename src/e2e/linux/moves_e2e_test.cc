// korvane run end to end where the update and the working folder lie on one
// file system: whatever another process held or opened of the update's
// file never writes the installed file, and the working folder's default
// ACL reaches a new file.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "test_files.h"

namespace {

using korvane::test::ReadAll;

constexpr uid_t kNobody = 65534;

void WriteAll(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::string RegistryText(const std::string& path) {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n\"Path\"=\"" +
         path + "\"\r\n";
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A process of its own: it starts with none of the test's descriptors.
pid_t Fork() {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) alarm(30);
  return pid;
}

void CloseAllBut(std::vector<int> keep) {
  for (int fd = 3; fd < 1024; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
}

// Starts a process of the less trusted user, with none of the test's
// descriptors but |keep|, that watches |folder| with inotify for |events|
// and runs |act| on the watch (non-blocking) until it returns or the process
// is killed. Returns once the watch is in place; -1 where it never was.
pid_t WatchAsNobody(const std::string& folder, uint32_t events,
                    std::vector<int> keep,
                    const std::function<void(int watch)>& act) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = Fork();
  if (pid == 0) {
    keep.push_back(ready[1]);
    CloseAllBut(keep);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const int watch = inotify_init1(IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), events) < 0) {
      _exit(3);
    }
    (void)!write(ready[1], "r", 1);
    close(ready[1]);
    act(watch);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool watching = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !watching) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return watching ? pid : -1;
}

// The names of the events of |watch|, waited for and read to the last that
// came. The watching process ends where the watch fails.
std::vector<std::string> NamesSeen(int watch) {
  std::vector<std::string> names;
  struct pollfd wait = {watch, POLLIN, 0};
  if (poll(&wait, 1, -1) != 1) _exit(0);
  alignas(struct inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      at += sizeof(inotify_event) + e->len;
      if (e->len != 0) names.emplace_back(e->name);
    }
  }
  return names;
}

// The name of the last file korvane opened of those |watch| saw, of the
// names that begin with 'f'; empty where none did.
std::string LastOpened(int watch) {
  std::string last;
  for (const std::string& name : NamesSeen(watch))
    if (name[0] == 'f') last = name;
  return last;
}

class MovesE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    korvane::test::RunFolders folders;
    ASSERT_TRUE(korvane::test::MakeRunFolders("korvane-moves", KORVANE_BINARY,
                                              0, &folders));
    root_ = folders.root;
    upd_ = folders.upd;
    pkg_ = folders.pkg;
    reg_ = folders.reg;
    exe_ = folders.exe;
    WriteAll(upd_ + "/softname.ini", "Software\\Pkg\r\n");
    WriteAll(reg_, RegistryText(pkg_));
  }
  void TearDown() override {
    Unmount();
    if (!root_.empty()) korvane::test::RemoveRunFolders(root_, HasFailure());
  }

  // Puts the update and the working folder on a tmpfs of |size| (as mount
  // spells it) of their own, below the test's folder; false where mounting
  // is refused.
  bool OnASmallTmpfs(const std::string& size) {
    const std::string disk = root_ + "/disk";
    if (mkdir(disk.c_str(), 0755) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, ("size=" + size).c_str()) !=
            0) {
      return false;
    }
    mounted_ = disk;
    const std::string upd = disk + "/upd";
    const std::string pkg = disk + "/pkg";
    if (mkdir(upd.c_str(), 0755) != 0 || mkdir(pkg.c_str(), 0755) != 0) {
      return false;
    }
    WriteAll(upd + "/korvane", ReadAll(exe_));
    if (chmod((upd + "/korvane").c_str(), 0755) != 0) return false;
    upd_ = upd;
    pkg_ = pkg;
    exe_ = upd + "/korvane";
    WriteAll(upd_ + "/softname.ini", "Software\\Pkg\r\n");
    WriteAll(reg_, RegistryText(pkg_));
    return true;
  }
  void Unmount() {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    mounted_.clear();
  }

  // A file of the less trusted user in the update.
  void WriteTheirs(const std::string& name, const std::string& contents) {
    const std::string path = upd_ + "/" + name;
    WriteAll(path, contents);
    ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
  }

  korvane::test::ProgramEnd Run() {
    korvane::test::ProgramStart start;
    start.argv = {exe_, "update"};
    start.env = {"TZ=UTC", "LC_ALL=C", "PATH=/usr/bin:/bin",
                 "KORVANE_REGISTRY=" + reg_};
    start.folder = upd_;
    start.out_path = root_ + "/stdout";
    start.err_path = root_ + "/stderr";
    return korvane::test::RunProgram(start, 60);
  }

  std::string root_, upd_, pkg_, reg_, exe_;
  std::string mounted_;  // a tmpfs of the test's, or empty
};

// The unpacker keeps the file it wrote open for writing while korvane runs:
// once korvane is done, what it writes through that descriptor is not what
// the working folder has.
TEST_F(MovesE2eTest, AWriterOfTheUpdatesFileNeverWritesTheInstalledFile) {
  WriteTheirs("app.dll", "shipped");
  int ready[2], go[2], done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(done));
  const std::string path = upd_ + "/app.dll";
  const pid_t writer = Fork();
  if (writer == 0) {
    CloseAllBut({ready[1], go[0], done[1]});
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const int fd = open(path.c_str(), O_WRONLY);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    c = pwrite(fd, "through the unpacker", 20, 0) == 20 ? 'w' : 'r';
    (void)!write(done[1], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  const korvane::test::ProgramEnd end = Run();
  ASSERT_EQ(1, write(go[1], "g", 1));
  ASSERT_EQ(1, read(done[0], &c, 1));
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(0, end.status) << end.err;
  EXPECT_EQ('w', c) << "the unpacker's descriptor no longer wrote";
  EXPECT_EQ("shipped", ReadAll(pkg_ + "/app.dll"));
  struct stat st;
  ASSERT_EQ(0, stat((pkg_ + "/app.dll").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_NE(0, access((upd_ + "/app.dll").c_str(), F_OK));
}

// The working folder's default ACL reaches a file that was not there, as it
// reaches a file made there.
TEST_F(MovesE2eTest, TheWorkingFoldersDefaultAclReachesANewFile) {
  if (system(("setfacl -d -m u:4242:rwx '" + pkg_ + "' 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "no setfacl, or no ACL here";
  }
  WriteTheirs("new.dll", "shipped");
  const korvane::test::ProgramEnd end = Run();
  EXPECT_EQ(0, end.status) << end.err;
  EXPECT_EQ("shipped", ReadAll(pkg_ + "/new.dll"));
  auto acl_of = [](const std::string& path) {
    char value[1024];
    const ssize_t n =
        getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, n);
  };
  const std::string made = pkg_ + "/made";
  const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_LE(0, fd);
  fchmod(fd, 0644);
  close(fd);
  EXPECT_NE("(none)", acl_of(made));
  EXPECT_EQ(acl_of(made), acl_of(pkg_ + "/new.dll"));
}

// The inode of a file that /proc/locks shows a lease of, or 0.
ino_t LeasedFile() {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(" LEASE ") == std::string::npos) continue;
    // "1: LEASE  ACTIVE    WRITE 123 fd:00:456 0 EOF": the third part of
    // the sixth field is the inode.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6; ++i) fields >> field;
    const size_t colon = field.rfind(':');
    if (colon != std::string::npos) {
      return static_cast<ino_t>(std::stoull(field.substr(colon + 1)));
    }
  }
  return 0;
}

// A file that nobody held when korvane came to it, opened by another
// process while korvane is at it: the lease does not keep the open out, it
// only holds it back. Once let go, what it opened is not the installed
// file. The opener is root, whose open passes its permission check
// whatever owner the file has by then, as an unpacker's open passes before
// the file is given its owner. It opens the first file it sees leased.
TEST_F(MovesE2eTest, AnOpenDuringTheMoveNeverReachesTheInstalledFile) {
  constexpr int kFiles = 300;
  // The opener must catch a file while it waits in the batch; on a busy
  // machine the run may end first, and the run is made again.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      korvane::test::RemoveRunFolders(root_, false);
      SetUp();
    }
    std::map<ino_t, std::string> names;
    const std::string outside = root_ + "/names";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "l" + std::to_string(i);
      WriteTheirs(name, "shipped " + name);
      names[InodeOf(upd_ + "/" + name)] = name;
      // Copies, with a second name outside, keep the walk going a while.
      const std::string copied = upd_ + "/c" + std::to_string(i);
      WriteAll(copied, "copied");
      ASSERT_EQ(0, link(copied.c_str(),
                        (outside + "/c" + std::to_string(i)).c_str()));
    }
    int done[2];
    ASSERT_EQ(0, pipe(done));
    const pid_t opener = Fork();
    if (opener == 0) {
      CloseAllBut({done[1]});
      ino_t leased = 0;
      while ((leased = LeasedFile()) == 0 || names.count(leased) == 0) {
        std::this_thread::yield();
      }
      const int fd = open((upd_ + "/" + names[leased]).c_str(), O_WRONLY);
      struct stat st = {};
      ino_t reached[2] = {leased, 0};
      if (fd >= 0 && pwrite(fd, "through the opener", 18, 0) == 18 &&
          fstat(fd, &st) == 0) {
        reached[1] = st.st_ino;
      }
      (void)!write(done[1], reached, sizeof reached);
      _exit(0);
    }
    close(done[1]);
    const korvane::test::ProgramEnd end = Run();
    ino_t reached[2] = {0, 0};
    // The opener has written, or never will once the run has ended.
    struct pollfd ready = {done[0], POLLIN, 0};
    const ssize_t n =
        poll(&ready, 1, 1000) == 1 ? read(done[0], reached, sizeof reached) : 0;
    close(done[0]);
    if (n != static_cast<ssize_t>(sizeof reached)) kill(opener, SIGKILL);
    waitpid(opener, nullptr, 0);
    EXPECT_EQ(0, end.status) << end.err;
    if (n != static_cast<ssize_t>(sizeof reached)) continue;
    const std::string name = names[reached[0]];
    SCOPED_TRACE(name);
    EXPECT_EQ(reached[0], reached[1]);
    EXPECT_NE(reached[1], InodeOf(pkg_ + "/" + name));
    EXPECT_EQ("shipped " + name, ReadAll(pkg_ + "/" + name));
    for (const auto& [ino, other] : names) {
      EXPECT_EQ("shipped " + other, ReadAll(pkg_ + "/" + other));
    }
    return;
  }
  FAIL() << "in " << kAttempts << " runs the opener never saw a file leased";
}

// The owner of an update's file may change it by its name without opening
// it, which no lease holds back: its mode, its extended attributes, its
// flags (through file_setattr). Whatever the owner does while korvane is at
// the file, the installed file has nothing a copy would not have: no
// attribute of theirs and no flag, even where the file was writable by all
// for a moment while it became korvane's. The owners act on what inotify
// shows korvane open; each run gives them many chances, and the run is made
// a few times.
TEST_F(MovesE2eTest, WhatTheOwnerChangesByNameNeverReachesTheInstalledFile) {
  constexpr int kFiles = 300;
  constexpr int kOwners = 3;
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns && !HasFailure(); ++run) {
    if (run > 0) {
      korvane::test::RemoveRunFolders(root_, false);
      SetUp();
    }
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
      names.push_back("f" + std::to_string(i));
      WriteTheirs(names.back(), "shipped " + names.back());
    }
    std::vector<pid_t> owners;
    for (int k = 0; k < kOwners; ++k) {
      const pid_t owner = WatchAsNobody(upd_, IN_OPEN, {}, [this](int watch) {
        // The layout of file_setattr's argument.
        struct {
          uint64_t xflags;
          uint32_t extsize, nextents, projid, cowextsize;
        } set = {FS_XFLAG_NODUMP | FS_XFLAG_NOATIME, 0, 0, 0, 0};
        for (;;) {
          const std::string name = LastOpened(watch);
          if (name.empty()) continue;
          const std::string path = upd_ + "/" + name;
          // Until the file is no longer theirs, and a while after, while it
          // may still be writable by all.
          for (int i = 0, after = 0; i < 5000 && after < 50; ++i) {
            if (chmod(path.c_str(), 0666) != 0) ++after;
            syscall(469, AT_FDCWD, path.c_str(), &set, sizeof set, 0);
            setxattr(path.c_str(), "user.planted", "x", 1, 0);
          }
        }
      });
      ASSERT_LT(0, owner);
      owners.push_back(owner);
    }
    const korvane::test::ProgramEnd end = Run();
    for (pid_t owner : owners) {
      kill(owner, SIGKILL);
      waitpid(owner, nullptr, 0);
    }
    EXPECT_EQ(0, end.status) << end.err;
    int kept = 0;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string path = pkg_ + "/" + name;
      EXPECT_EQ("shipped " + name, ReadAll(path));
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st));
      EXPECT_EQ(0u, st.st_uid);
      // A file that landed writable by all was so when korvane opened it:
      // its owner may change it now as before.
      if ((st.st_mode & S_IWOTH) != 0) continue;
      char value[16];
      EXPECT_GT(0,
                lgetxattr(path.c_str(), "user.planted", value, sizeof value));
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_LE(0, fd);
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        EXPECT_EQ(0, flags & (FS_NODUMP_FL | FS_NOATIME_FL));
      }
      close(fd);
      ++kept;
    }
    EXPECT_LT(0, kept);
  }
}

// Between the link and the deletion of the update's name, a writer of the
// update moves that name out to a folder of theirs (and puts a file of
// theirs in its place): the installed file keeps no second name there.
// The name they took leads to the file as it was, never to the installed
// one.
TEST_F(MovesE2eTest, AWriterOfTheUpdateKeepsNoNameOfTheInstalledFile) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      korvane::test::RemoveRunFolders(root_, false);
      SetUp();
    }
    ASSERT_EQ(0, chown(upd_.c_str(), kNobody, kNobody));
    const std::string side = root_ + "/side";
    ASSERT_EQ(0, mkdir(side.c_str(), 0755));
    ASSERT_EQ(0, chown(side.c_str(), kNobody, kNobody));
    WriteTheirs("app.dll", "shipped");
    int done[2];
    ASSERT_EQ(0, pipe(done));
    const pid_t writer =
        WatchAsNobody(pkg_, IN_CREATE | IN_MOVED_TO, {done[1]}, [&](int watch) {
          for (;;) {
            const std::vector<std::string> names = NamesSeen(watch);
            if (std::find(names.begin(), names.end(), "app.dll") ==
                names.end()) {
              continue;
            }
            const bool moved = rename((upd_ + "/app.dll").c_str(),
                                      (side + "/app.dll").c_str()) == 0;
            if (moved) WriteAll(upd_ + "/app.dll", "mine");
            (void)!write(done[1], moved ? "m" : "n", 1);
            return;
          }
        });
    close(done[1]);
    ASSERT_LT(0, writer);
    const korvane::test::ProgramEnd end = Run();
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    char c = 0;
    struct pollfd wait = {done[0], POLLIN, 0};
    if (poll(&wait, 1, 0) == 1 && read(done[0], &c, 1) != 1) c = 0;
    close(done[0]);
    EXPECT_EQ(0, end.status) << end.err;
    EXPECT_EQ("shipped", ReadAll(pkg_ + "/app.dll"));
    // The name went before the writer came to it: no name was taken.
    if (c != 'm') continue;
    struct stat st;
    ASSERT_EQ(0, lstat((pkg_ + "/app.dll").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_NE(InodeOf(side + "/app.dll"), st.st_ino);
    EXPECT_EQ("shipped", ReadAll(side + "/app.dll"));
    // The file they took is theirs again, as it was in the update.
    struct stat taken;
    ASSERT_EQ(0, lstat((side + "/app.dll").c_str(), &taken));
    EXPECT_EQ(kNobody, taken.st_uid);
    EXPECT_EQ(kNobody, taken.st_gid);
    EXPECT_EQ(0644u, taken.st_mode & 07777);
    return;
  }
  FAIL() << "in " << kAttempts << " runs the writer never took the name";
}

// The owner of an update's file gives it a second name in a folder of
// theirs once korvane has taken it, before it is given away: the file takes
// the copy, and what that name leads to is theirs as it was, not root's,
// and never the installed file.
TEST_F(MovesE2eTest, ASecondNameMadeWhileTheFileIsTakenKeepsItTheirs) {
  constexpr int kFiles = 300;
  const std::string side = root_ + "/side";
  ASSERT_EQ(0, mkdir(side.c_str(), 0755));
  ASSERT_EQ(0, chown(side.c_str(), kNobody, kNobody));
  for (int i = 0; i < kFiles; ++i) {
    WriteTheirs("f" + std::to_string(i), "shipped " + std::to_string(i));
  }
  const pid_t owner = WatchAsNobody(upd_, IN_OPEN, {}, [&](int watch) {
    for (;;) {
      const std::string name = LastOpened(watch);
      if (!name.empty()) {
        (void)!link((upd_ + "/" + name).c_str(), (side + "/" + name).c_str());
      }
    }
  });
  ASSERT_LT(0, owner);
  const korvane::test::ProgramEnd end = Run();
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_EQ(0, end.status) << end.err;
  int named = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    SCOPED_TRACE(name);
    struct stat installed, theirs;
    ASSERT_EQ(0, lstat((pkg_ + "/" + name).c_str(), &installed));
    EXPECT_EQ("shipped " + std::to_string(i), ReadAll(pkg_ + "/" + name));
    EXPECT_EQ(0u, installed.st_uid);
    EXPECT_EQ(1u, installed.st_nlink);
    if (lstat((side + "/" + name).c_str(), &theirs) != 0) continue;
    ++named;
    EXPECT_NE(theirs.st_ino, installed.st_ino);
    EXPECT_EQ(kNobody, theirs.st_uid);
    EXPECT_EQ(kNobody, theirs.st_gid);
    EXPECT_EQ(0644u, theirs.st_mode & 07777);
  }
  EXPECT_LT(0, named) << "the owner never named a file";
}

// The owner of an update's file, in a user namespace of their own, gives it
// a file capability by its name. The kernel checks that they may before it
// waits for the file, so one asked for just before the file became
// korvane's may come after its attributes went: whatever the owner does,
// no installed file has a capability, which a copy never has.
TEST_F(MovesE2eTest, ACapabilityTheOwnerGivesNeverReachesTheInstalledFile) {
  constexpr int kFiles = 300;
  constexpr int kThreads = 6;
  // The owner's setxattr has to come between korvane's look at the
  // attributes and its chown: on a busy machine it may miss every file of a
  // run, so runs are made until one landed.
  constexpr int kRuns = 8;
  bool gave = false;
  for (int run = 0; run < kRuns && !gave && !HasFailure(); ++run) {
    if (run > 0) {
      korvane::test::RemoveRunFolders(root_, false);
      SetUp();
    }
    for (int i = 0; i < kFiles; ++i) {
      WriteTheirs("f" + std::to_string(i), "shipped " + std::to_string(i));
    }
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t owner =
        WatchAsNobody(upd_, IN_OPEN, {report[1]}, [&](int watch) {
          auto write_to = [](const char* path, const std::string& text) {
            std::ofstream file(path);
            file << text;
            file.close();
            return !file.fail();
          };
          // A process that changed its user owns its /proc files only once
          // it is dumpable again.
          if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0 ||
              !write_to("/proc/self/setgroups", "deny") ||
              !write_to("/proc/self/uid_map", "0 65534 1") ||
              !write_to("/proc/self/gid_map", "0 65534 1")) {
            (void)!write(report[1], "n", 1);
            return;
          }
          (void)!write(report[1], "y", 1);
          // CAP_NET_RAW, permitted and inheritable, as version 2 gives it.
          static const unsigned char kCapability[20] = {0,    0, 0, 2, 0,
                                                        0x20, 0, 0, 0, 0x20};
          std::mutex name_lock;
          std::string current;
          std::atomic<bool> set_one{false};
          for (int t = 0; t < kThreads; ++t) {
            std::thread([&] {
              for (;;) {
                std::string path;
                {
                  std::lock_guard<std::mutex> hold(name_lock);
                  if (!current.empty()) path = upd_ + "/" + current;
                }
                if (path.empty()) continue;
                if (setxattr(path.c_str(), "security.capability", kCapability,
                             sizeof kCapability, 0) == 0 &&
                    !set_one.exchange(true)) {
                  (void)!write(report[1], "s", 1);
                }
              }
            }).detach();
          }
          for (;;) {
            const std::string name = LastOpened(watch);
            std::lock_guard<std::mutex> hold(name_lock);
            if (!name.empty()) current = name;
          }
        });
    close(report[1]);
    ASSERT_LT(0, owner);
    char c = 0;
    ASSERT_EQ(1, read(report[0], &c, 1));
    if (c != 'y') {
      kill(owner, SIGKILL);
      waitpid(owner, nullptr, 0);
      close(report[0]);
      GTEST_SKIP() << "no user namespace for uid 65534";
    }
    const korvane::test::ProgramEnd end = Run();
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    struct pollfd wait = {report[0], POLLIN, 0};
    c = 0;
    if (poll(&wait, 1, 0) == 1 && read(report[0], &c, 1) != 1) c = 0;
    close(report[0]);
    EXPECT_EQ(0, end.status) << end.err;
    gave = c == 's';
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = pkg_ + "/f" + std::to_string(i);
      SCOPED_TRACE(path);
      EXPECT_EQ("shipped " + std::to_string(i), ReadAll(path));
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st));
      EXPECT_EQ(0u, st.st_uid);
      char value[64];
      EXPECT_GT(0, lgetxattr(path.c_str(), "security.capability", value,
                             sizeof value));
    }
  }
  if (!gave && !HasFailure()) {
    GTEST_SKIP()
        << "the owner gave no file a capability in " << kRuns
        << " runs; MovesTest.WhatIsSetByNameWhileTheFileWaitsLeavesItACopy"
           " sets one at that point";
  }
}

// The owner of an update's file opens it while korvane holds it to go
// itself, and the copy it then takes finds no room: the file stays in the
// update, and stays theirs, with the owner, group and mode it had there,
// whatever name they give it next. It is never left a file of root's.
TEST_F(MovesE2eTest, ATakenFileWhoseCopyFindsNoRoomStaysTheirs) {
  constexpr int kAttempts = 5;
  constexpr size_t kBig = 24 << 20;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      Unmount();
      korvane::test::RemoveRunFolders(root_, false);
      SetUp();
    }
    // Room for the program, the file once and the small files, not for the
    // file twice.
    struct stat program;
    ASSERT_EQ(0, stat(exe_.c_str(), &program));
    const size_t room = static_cast<size_t>(program.st_size) + kBig + (8 << 20);
    if (!OnASmallTmpfs(std::to_string(room))) {
      GTEST_SKIP() << "no tmpfs mount here";
    }
    const std::string big = upd_ + "/big.dll";
    // Copies, with a second name outside, keep the walk going a while
    // around the file, in whatever order the folder lists them.
    const std::string outside = mounted_ + "/names";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    for (int i = 0; i < 600; ++i) {
      if (i == 300) WriteTheirs("big.dll", std::string(kBig, 'b'));
      const std::string copied = upd_ + "/c" + std::to_string(i);
      WriteAll(copied, "copied");
      ASSERT_EQ(0, link(copied.c_str(),
                        (outside + "/c" + std::to_string(i)).c_str()));
    }
    const ino_t ino = InodeOf(big);
    int done[2];
    ASSERT_EQ(0, pipe(done));
    // The file's owner changes once korvane holds it under its lease.
    const pid_t opener =
        WatchAsNobody(upd_, IN_ATTRIB, {done[1]}, [&](int watch) {
          for (;;) {
            const std::vector<std::string> names = NamesSeen(watch);
            if (std::find(names.begin(), names.end(), "big.dll") ==
                names.end()) {
              continue;
            }
            // Held back until korvane lets the file go.
            const int fd = open(big.c_str(), O_RDONLY);
            (void)!write(done[1], fd >= 0 ? "o" : "n", 1);
            return;
          }
        });
    ASSERT_LT(0, opener);
    close(done[1]);
    const korvane::test::ProgramEnd end = Run();
    char c = 0;
    struct pollfd ready = {done[0], POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1 || read(done[0], &c, 1) != 1) c = 0;
    close(done[0]);
    kill(opener, SIGKILL);
    waitpid(opener, nullptr, 0);
    EXPECT_EQ(0, end.status) << end.err;
    // The run let the file go before the opener saw it leased.
    if (c != 'o') continue;
    // The open came after the last look at the file, and opened the
    // installed file for reading only.
    struct stat st;
    if (lstat((pkg_ + "/big.dll").c_str(), &st) == 0) continue;
    EXPECT_NE(std::string::npos, end.err.find("big.dll")) << end.err;
    ASSERT_EQ(0, lstat(big.c_str(), &st));
    EXPECT_EQ(ino, st.st_ino);
    EXPECT_EQ(kNobody, st.st_uid);
    EXPECT_EQ(kNobody, st.st_gid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(kBig, static_cast<size_t>(st.st_size));
    return;
  }
  FAIL() << "in " << kAttempts << " runs the opener never broke the lease";
}

}  // namespace
