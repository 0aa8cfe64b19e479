// The update's file itself put in place on one file system: where it goes
// itself and where a copy goes instead, and that what lands has what a copy
// would have had.

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_support.h"

namespace korvane {
namespace {

constexpr uid_t kNobody = 65534;

struct Entry {
  bool there = false;
  ino_t ino = 0;
  dev_t dev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};

Entry EntryOf(const std::string& path) {
  Entry e;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return e;
  e.there = true;
  e.ino = st.st_ino;
  e.dev = st.st_dev;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.mode = st.st_mode & 07777;
  e.links = st.st_nlink;
  return e;
}

// The names of the extended attributes of |path|, sorted, with their values.
std::map<std::string, std::string> AttributesOf(const std::string& path) {
  std::map<std::string, std::string> attributes;
  char names[4096];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += strlen(names + at) + 1) {
    char value[4096];
    const ssize_t size =
        lgetxattr(path.c_str(), names + at, value, sizeof value);
    attributes[names + at] = size >= 0 ? std::string(value, size) : "?";
  }
  return attributes;
}

bool Shell(const std::string& command) {
  return system((command + " 2>/dev/null").c_str()) == 0;
}

class MovesTest : public PosixPlatformTest {
 protected:
  void SetUp() override {
    PosixPlatformTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  }

  // Moves |name| of |from| to |to| as one batch does; the outcome.
  CopyOutcome MoveOne(const std::string& from, const std::string& to,
                      const std::string& name) {
    std::unique_ptr<korvane::Folder> upd = Open(from, true);
    std::unique_ptr<korvane::Folder> dst = Open(to, false);
    if (!upd || !dst || !dst->CopyFileFrom(upd.get(), name)) {
      return CopyOutcome::kFailed;
    }
    std::vector<CopyOutcome> outcomes;
    platform_->FlushCopies(&outcomes);
    if (outcomes.size() != 1) return CopyOutcome::kFailed;
    // As the logic does once the copy is on disk.
    if (outcomes[0] == CopyOutcome::kDurable) upd->DeleteFile(name);
    return outcomes[0];
  }
};

// The file itself, where it goes, has the owner, group, mode and
// attributes that a copy of it gets: each case is run twice, once as it is
// and once with a second name outside, which takes the copy.
TEST_F(MovesTest, TheFileItselfGetsWhatACopyGets) {
  struct Row {
    const char* what;
    mode_t mode;
    bool namesake;       // one of 1234:4321 with user.kept
    bool setgid_folder;  // the working folder setgid, group 4321
    bool source_acl;     // an ACL the source's owner set
  } const rows[] = {
      {"another user's new file", 0640, false, false, false},
      {"over a namesake of another owner", 0755, true, false, false},
      {"into a setgid folder", 0644, false, true, false},
      {"with an ACL of its owner's", 0664, false, false, true},
      // Owned by korvane's user or the namesake's owner once it lands, a
      // less trusted user's program is set-user-ID or set-group-ID no more.
      {"another user's set-user-ID program", 04755, false, false, false},
      {"a set-group-ID program over a namesake", 06755, true, false, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Entry got[2];
    std::map<std::string, std::string> attributes[2];
    for (bool copy : {false, true}) {
      SCOPED_TRACE(copy ? "copied" : "as it is");
      const std::string upd = "upd" + std::to_string(n);
      const std::string dst = "dst" + std::to_string(n++);
      ASSERT_TRUE(Folder(upd));
      ASSERT_TRUE(Folder(dst));
      ASSERT_TRUE(Write(upd + "/f", "new bytes", row.mode));
      ASSERT_EQ(0, chown(P(upd + "/f").c_str(), kNobody, kNobody));
      ASSERT_EQ(0, chmod(P(upd + "/f").c_str(), row.mode));
      if (row.source_acl) {
        if (!Shell("setfacl -m u:4242:rw '" + P(upd + "/f") + "'")) {
          GTEST_SKIP() << "no setfacl, or no ACL here";
        }
        ASSERT_EQ(1u,
                  AttributesOf(P(upd + "/f")).count("system.posix_acl_access"));
      }
      if (row.namesake) {
        ASSERT_TRUE(Write(dst + "/f", "old bytes", 0600));
        ASSERT_EQ(0, chown(P(dst + "/f").c_str(), 1234, 4321));
        ASSERT_EQ(0, setxattr(P(dst + "/f").c_str(), "user.kept", "k", 1, 0));
      }
      if (row.setgid_folder) {
        ASSERT_EQ(0, chown(P(dst).c_str(), 0, 4321));
        ASSERT_EQ(0, chmod(P(dst).c_str(), 02775));
      }
      if (copy) {
        ASSERT_EQ(0, link(P(upd + "/f").c_str(), P(upd + "-second").c_str()));
      }
      const Entry source = EntryOf(P(upd + "/f"));
      EXPECT_EQ(CopyOutcome::kDurable, MoveOne(upd, dst, "f"));
      const std::string placed = P(dst + "/f");
      got[copy] = EntryOf(placed);
      attributes[copy] = AttributesOf(placed);
      EXPECT_EQ("new bytes", Contents(placed));
      EXPECT_FALSE(Exists(P(upd + "/f")));
      EXPECT_EQ(!copy, got[copy].ino == source.ino);
      EXPECT_EQ(1u, got[copy].links);
      EXPECT_EQ(0u, attributes[copy].count("system.posix_acl_access"));
    }
    EXPECT_EQ(got[true].uid, got[false].uid);
    EXPECT_EQ(got[true].gid, got[false].gid);
    EXPECT_EQ(got[true].mode, got[false].mode);
    EXPECT_EQ(attributes[true], attributes[false]);
    EXPECT_EQ(row.namesake ? 1234u : 0u, got[false].uid);
    EXPECT_EQ(row.namesake || row.setgid_folder ? 4321u : 0u, got[false].gid);
    EXPECT_EQ(row.mode & 01777, got[false].mode);
  }
}

// A set-user-ID or set-group-ID program of korvane's own user keeps its
// bits, by either route: they go only where the owner changes.
TEST_F(MovesTest, AProgramOfKorvanesOwnUserKeepsItsBits) {
  int n = 0;
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied" : "as it is");
    const std::string upd = "own" + std::to_string(n);
    const std::string dst = "owndst" + std::to_string(n++);
    ASSERT_TRUE(Folder(upd));
    ASSERT_TRUE(Folder(dst));
    ASSERT_TRUE(Write(upd + "/f", "program", 06755));
    ASSERT_EQ(0, chown(P(upd + "/f").c_str(), geteuid(), getegid()));
    ASSERT_EQ(0, chmod(P(upd + "/f").c_str(), 06755));
    if (copy) {
      ASSERT_EQ(0, link(P(upd + "/f").c_str(), P(upd + "-second").c_str()));
    }
    EXPECT_EQ(CopyOutcome::kDurable, MoveOne(upd, dst, "f"));
    EXPECT_EQ(06755u, EntryOf(P(dst + "/f")).mode);
  }
}

// A file for which korvane cannot tell that it would land as a copy lands
// takes the copy: one with an attribute of its own, and any file for a
// folder that gives new files an ACL. What lands has what the copy has.
TEST_F(MovesTest, WhatACopyWouldGetOtherwiseTakesTheCopy) {
  struct Row {
    const char* what;
    const char* setup;      // run with {u} the update's file, {d} the folder
    const char* lands;      // an attribute the placed file has, or ""
    const char* not_lands;  // one it has not
  } const rows[] = {
      {"a source with an attribute of its own", "setfattr -n user.x -v 1 {u}",
       "", "user.x"},
      {"a folder with a default ACL", "setfacl -d -m u:4242:rwx {d}",
       "system.posix_acl_access", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string upd = "upd" + std::to_string(n);
    const std::string dst = "dst" + std::to_string(n++);
    ASSERT_TRUE(Folder(upd));
    ASSERT_TRUE(Folder(dst));
    ASSERT_TRUE(Write(upd + "/f", "new bytes", 0644));
    std::string command = row.setup;
    command.replace(
        command.find('{'), 3,
        "'" + P(command.find("{u}") != std::string::npos ? upd + "/f" : dst) +
            "'");
    if (!Shell(command)) {
      // setfattr comes with attr; the attribute is set by hand instead.
      if (std::string(row.setup).find("setfattr") == std::string::npos ||
          setxattr(P(upd + "/f").c_str(), "user.x", "1", 1, 0) != 0) {
        GTEST_SKIP() << "cannot run: " << command;
      }
    }
    const Entry source = EntryOf(P(upd + "/f"));
    EXPECT_EQ(CopyOutcome::kDurable, MoveOne(upd, dst, "f"));
    const std::string placed = P(dst + "/f");
    EXPECT_EQ("new bytes", Contents(placed));
    EXPECT_NE(source.ino, EntryOf(placed).ino);
    const auto attributes = AttributesOf(placed);
    if (*row.lands) {
      EXPECT_EQ(1u, attributes.count(row.lands));
    }
    if (*row.not_lands) {
      EXPECT_EQ(0u, attributes.count(row.not_lands));
    }
    // A file made there by hand, as a copy is made, gets the same ACL.
    if (*row.lands) {
      const std::string made = P(dst + "/made");
      const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_LE(0, fd);
      fchmod(fd, 0644);
      close(fd);
      EXPECT_EQ(AttributesOf(made)[row.lands], attributes.at(row.lands));
    }
  }
}

// What a working folder gives new files is looked at again after every
// flush: a default ACL or a flag it got since takes the copy from then on,
// and one it lost lets files go themselves again.
TEST_F(MovesTest, AFolderChangedAfterAFlushIsSeenAgain) {
  struct Row {
    const char* what;
    const char* set;    // run with {d} the working folder
    const char* unset;  // the same undone
    const char* lands;  // an attribute a copy gets there, or ""
  } const rows[] = {
      {"a default ACL", "setfacl -d -m u:4242:rwx {d}", "setfacl -k {d}",
       "system.posix_acl_access"},
      {"a flag new files take", "chattr +S {d}", "chattr -S {d}", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string upd = "upd" + std::to_string(n);
    const std::string dst = "dst" + std::to_string(n++);
    ASSERT_TRUE(Folder(upd));
    ASSERT_TRUE(Folder(dst));
    for (const char* name : {"a", "b", "c"})
      ASSERT_TRUE(Write(upd + "/" + name, std::string("new ") + name));
    auto run = [&](const char* command) {
      std::string line = command;
      line.replace(line.find("{d}"), 3, "'" + P(dst) + "'");
      return Shell(line);
    };
    const Entry a = EntryOf(P(upd + "/a"));
    const Entry b = EntryOf(P(upd + "/b"));
    const Entry c = EntryOf(P(upd + "/c"));
    EXPECT_EQ(CopyOutcome::kDurable, MoveOne(upd, dst, "a"));
    EXPECT_EQ(a.ino, EntryOf(P(dst + "/a")).ino);
    if (!run(row.set)) {
      GTEST_SKIP() << "cannot run: " << row.set;
    }
    EXPECT_EQ(CopyOutcome::kDurable, MoveOne(upd, dst, "b"));
    EXPECT_NE(b.ino, EntryOf(P(dst + "/b")).ino);
    EXPECT_EQ("new b", Contents(P(dst + "/b")));
    if (*row.lands) {
      EXPECT_EQ(1u, AttributesOf(P(dst + "/b")).count(row.lands));
    }
    ASSERT_TRUE(run(row.unset));
    EXPECT_EQ(CopyOutcome::kDurable, MoveOne(upd, dst, "c"));
    EXPECT_EQ(c.ino, EntryOf(P(dst + "/c")).ino);
  }
}

// A working folder reached through a bind mount lies on another mount than
// the update, though on the same file system: the copy.
TEST_F(MovesTest, ABindMountedTargetTakesTheCopy) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Folder("bound"));
  ASSERT_TRUE(Write("upd/f", "new bytes"));
  if (mount(P("dst").c_str(), P("bound").c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
  }
  const Entry source = EntryOf(P("upd/f"));
  const CopyOutcome outcome = MoveOne("upd", "bound", "f");
  const Entry placed = EntryOf(P("bound/f"));
  umount2(P("bound").c_str(), MNT_DETACH);
  EXPECT_EQ(CopyOutcome::kDurable, outcome);
  EXPECT_EQ(source.dev, placed.dev);
  EXPECT_NE(source.ino, placed.ino);
  EXPECT_EQ("new bytes", Contents(P("dst/f")));
}

// Whether /proc/locks shows a lease of the file |ino| that an open is
// breaking.
bool LeaseBreaking(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string file = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("LEASE") != std::string::npos &&
        line.find("BREAK") != std::string::npos &&
        line.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// An open that came while the file waited under its lease (one that passed
// its permission check before the file changed owner, as root's always
// does) waits, and once let go reaches the update's file only: the file
// was copied instead.
TEST_F(MovesTest, AnOpenWhileTheFileWaitsLeavesItACopy) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("upd/f", "new bytes"));
  const Entry source = EntryOf(P("upd/f"));
  std::unique_ptr<korvane::Folder> upd = Open("upd", true);
  std::unique_ptr<korvane::Folder> dst = Open("dst", false);
  ASSERT_TRUE(dst->CopyFileFrom(upd.get(), "f"));
  int done[2];
  ASSERT_EQ(0, pipe(done));
  const std::string path = P("upd/f");
  fflush(nullptr);
  const pid_t opener = fork();
  if (opener == 0) {
    alarm(20);
    // Another program: none of the parent's descriptors, its lease's none.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != done[1]) close(fd);
    const int fd = open(path.c_str(), O_WRONLY);
    struct stat st = {};
    const bool wrote =
        fd >= 0 && pwrite(fd, "hostile", 7, 0) == 7 && fstat(fd, &st) == 0;
    const ino_t reached = wrote ? st.st_ino : 0;
    (void)!write(done[1], &reached, sizeof reached);
    _exit(0);
  }
  close(done[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool breaking = false;
  while (!(breaking = LeaseBreaking(source.ino)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  ino_t reached = 0;
  EXPECT_EQ(static_cast<ssize_t>(sizeof reached),
            read(done[0], &reached, sizeof reached));
  close(done[0]);
  waitpid(opener, nullptr, 0);
  ASSERT_TRUE(breaking) << "the open never waited for the lease";
  EXPECT_EQ(std::vector<CopyOutcome>{CopyOutcome::kDurable}, outcomes);
  EXPECT_EQ(source.ino, reached);
  EXPECT_NE(source.ino, EntryOf(P("dst/f")).ino);
  EXPECT_EQ("new bytes", Contents(P("dst/f")));
}

// A flag or a capability set by the file's name, which opens nothing and
// so leaves the lease whole, after korvane took the file (as a change its
// former owner asked for before the chown does, once the chown lets it
// through): the file that would carry it takes the copy.
TEST_F(MovesTest, WhatIsSetByNameWhileTheFileWaitsLeavesItACopy) {
  // CAP_NET_RAW, permitted and inheritable, as version 2 gives it.
  static const unsigned char kCapability[20] = {0,    0, 0, 2, 0,
                                                0x20, 0, 0, 0, 0x20};
  const struct {
    const char* name;
    std::function<bool(const std::string&)> set;
    // Whether the file at the path carries it.
    std::function<bool(const std::string&)> carries;
  } kRows[] = {
      {"an inode flag",
       [](const std::string& path) {
         // The layout of file_setattr's argument.
         struct {
           uint64_t xflags;
           uint32_t extsize, nextents, projid, cowextsize;
         } attr = {FS_XFLAG_NODUMP, 0, 0, 0, 0};
         return syscall(469, AT_FDCWD, path.c_str(), &attr, sizeof attr, 0) ==
                0;
       },
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_RDONLY);
         int flags = 0;
         const bool got = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
         if (fd >= 0) close(fd);
         return !got || (flags & FS_NODUMP_FL) != 0;
       }},
      {"a file capability",
       [](const std::string& path) {
         return setxattr(path.c_str(), "security.capability", kCapability,
                         sizeof kCapability, 0) == 0;
       },
       [](const std::string& path) {
         char value[64];
         return getxattr(path.c_str(), "security.capability", value,
                         sizeof value) >= 0 ||
                errno != ENODATA;
       }},
  };
  std::string not_here;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string upd_name = std::string("upd ") + row.name;
    const std::string dst_name = std::string("dst ") + row.name;
    ASSERT_TRUE(Folder(upd_name));
    ASSERT_TRUE(Folder(dst_name));
    ASSERT_TRUE(Write(upd_name + "/f", "new bytes"));
    const Entry source = EntryOf(P(upd_name + "/f"));
    std::unique_ptr<korvane::Folder> upd = Open(upd_name, true);
    std::unique_ptr<korvane::Folder> dst = Open(dst_name, false);
    ASSERT_TRUE(dst->CopyFileFrom(upd.get(), "f"));
    const bool set = row.set(P(upd_name + "/f"));
    const int error = errno;
    std::vector<CopyOutcome> outcomes;
    platform_->FlushCopies(&outcomes);
    if (!set) {
      not_here += std::string(row.name) + ": " + strerror(error) + "; ";
      continue;
    }
    const std::string landed = P(dst_name + "/f");
    EXPECT_EQ(std::vector<CopyOutcome>{CopyOutcome::kDurable}, outcomes);
    EXPECT_NE(source.ino, EntryOf(landed).ino);
    EXPECT_EQ("new bytes", Contents(landed));
    EXPECT_FALSE(row.carries(landed));
  }
  if (!not_here.empty()) GTEST_SKIP() << "cannot be set here: " << not_here;
}

}  // namespace
}  // namespace korvane
