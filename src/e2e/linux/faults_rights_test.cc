// Runs of the built program where the user may not make a write (a target
// folder or file of another user, a target folder that is a file), and what
// a replaced file keeps of its owner, ACL and extended attributes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fault_fixture.h"

namespace korvane::fault_test {
namespace {

// The tests run as root, so "locked" starts out as root's with mode 0755, and the run made as
// another user can read it but not write in it. Each copy into it has to fail on its own, while
// free.txt beside it still lands.
TEST_F(FaultTest, TargetFolderTheUserMayNotWrite) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string locked = pkg_ + "/locked";
  mkdir(locked.c_str(), 0755);
  WriteFile(locked + "/old.txt", "old", kOldTime);
  mkdir((upd_ + "/locked").c_str(), 0755);
  // "deeper" has no counterpart in the working folder, so its file can land only if a folder is
  // first made inside "locked", which the user may not do.
  mkdir((upd_ + "/locked/deeper").c_str(), 0755);
  WriteFile(upd_ + "/locked/old.txt", "new");
  WriteFile(upd_ + "/locked/new.txt", "added");
  WriteFile(upd_ + "/locked/deeper/x.txt", "x");
  WriteFile(upd_ + "/free.txt", "free");
  // The user owns the update and the working folder, but not "locked".
  ChownTree(upd_, kNobody);
  // Only the working folder itself changes hands here; a recursive change would also give "locked"
  // to the user, and the copies would succeed.
  lchown(pkg_.c_str(), kNobody, kNobody);
  // Taken before the run, to show afterwards that the files that failed to copy are still whole in
  // the update.
  const Tree update = TreeOf(upd_ + "/locked");

  RunOptions options;
  options.unprivileged = true;
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  std::string notices;
  // Notices are compared as one exact text, so they must be joined in the order in which the
  // update's folder is listed. A folder gets no notice of its own: "deeper" stands for the one
  // file in it, x.txt.
  for (const std::string& name : ListingOrder(upd_ + "/locked"))
    notices += Notice(kCopyFailed + (name == "deeper" ? "x.txt" : name) + ".");
  EXPECT_EQ(notices, r.err);
  EXPECT_EQ((Tree{{"old.txt", "old"}}), TreeOf(locked));
  EXPECT_EQ("free", ReadAll(pkg_ + "/free.txt"));
  EXPECT_FALSE(Exists(upd_ + "/free.txt"));
  EXPECT_EQ(update, TreeOf(upd_ + "/locked"));
  EXPECT_NE(std::string::npos, Log().find(" -> " + locked + "/deeper/x.txt\n" +
                                          kCopyFailed + "x.txt.\n"))
      << Log();
}

TEST_F(FaultTest, TargetFileTheUserMayNotWrite) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t file_mode;
    // Whether the log must hold a "Changing Attributes" line: expected for the target with mode
    // 0444, not for the one with 0644.
    bool attributes_changed;
  } kCases[] = {
      // Read-only, and its owner is someone else, so the user cannot make it
      // writable.
      {"read-only file of another user", 0755, kNobody, 0444, true},
      // As in /tmp: only a file's owner may replace it.
      {"another user's file in a sticky folder", 01777, 0, 0644, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log is searched below, so lines of the case before must not be there to match.
    unlink((upd_ + "/korvane.log").c_str());
    WriteFile(upd_ + "/cfg.ini", "new cfg");
    WriteFile(upd_ + "/free.txt", "free");
    // Has to follow the writes above, which leave files made by root in each round.
    ChownTree(upd_, kNobody);
    // The first case leaves this file behind; without its removal the second could pass without
    // moving anything.
    unlink((pkg_ + "/free.txt").c_str());
    chmod(pkg_.c_str(), c.folder_mode);
    lchown(pkg_.c_str(), c.folder_owner, c.folder_owner);
    const std::string target = pkg_ + "/cfg.ini";
    // Undoes the 0444 of the case before. In the first round there is no such file yet, and the
    // failure is ignored.
    chmod(target.c_str(), 0644);
    WriteFile(target, "old cfg", kOldTime);
    lchown(target.c_str(), 0, 0);
    // The mode comes last, once contents and owner are set, so that the file is read-only only
    // when the run begins.
    chmod(target.c_str(), c.file_mode);

    RunOptions options;
    options.unprivileged = true;
    Result r = Run(options);

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Notice(kCopyFailed + "cfg.ini."), r.err);
    EXPECT_EQ(c.attributes_changed,
              Log().find("\nChanging Attributes of file " + target + "\n") !=
                  std::string::npos)
        << Log();
    EXPECT_NE(std::string::npos,
              Log().find(" existing file: 01/02/10 13:00:00  " + target +
                         "\n -> " + target + "\n" + kCopyFailed + "cfg.ini.\n"))
        << Log();
    EXPECT_EQ("old cfg", ReadAll(target));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The mode must be the case's own again, 0444 in the first, even though the log reports an
    // attempt to change it.
    EXPECT_EQ(c.file_mode, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ("new cfg", ReadAll(upd_ + "/cfg.ini"));
    EXPECT_EQ("free", ReadAll(pkg_ + "/free.txt"));
    // An exact list, so a temporary file left by the failed copy would show up.
    EXPECT_EQ((Lines{"cfg.ini", "free.txt"}), SortedNames(pkg_));
  }
}

// A plain file holds the name "sub" in the working folder, so nothing can be created below that
// path, neither a.txt nor the folder "deep". The file must survive, and the update must keep
// everything.
TEST_F(FaultTest, TargetFolderThatIsAFile) {
  WriteFile(pkg_ + "/sub", "not a folder", kOldTime);
  mkdir((upd_ + "/sub").c_str(), 0755);
  mkdir((upd_ + "/sub/deep").c_str(), 0755);
  WriteFile(upd_ + "/sub/a.txt", "a");
  WriteFile(upd_ + "/sub/deep/b.txt", "b");
  const Tree update = TreeOf(upd_);

  Result r = Run();

  EXPECT_EQ(0, r.status);
  std::string notices;
  for (const std::string& name : ListingOrder(upd_ + "/sub"))
    notices += Notice(kCopyFailed + (name == "deep" ? "b.txt" : name) + ".");
  EXPECT_EQ(notices, r.err);
  std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("\n<DIR> " + upd_ + "/sub moving files...\n"));
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/sub/a.txt\n" +
                                        kCopyFailed + "a.txt.\n"));
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/sub/deep/b.txt\n" +
                                        kCopyFailed + "b.txt.\n"));
  EXPECT_EQ((Tree{{"sub", "not a folder"}}), TreeOf(pkg_));
  Tree left = update;
  // The log is the one thing the run may add to the update; its text is taken from the run itself,
  // so this compares the rest.
  left["korvane.log"] = log;
  EXPECT_EQ(left, TreeOf(upd_));
}

// A file replaced by the program keeps its owner and group, its ACL and its
// extended attributes; its mode is the update's.
TEST_F(FaultTest, ReplacedFileKeepsItsOwnerAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to 65534";
  WriteFile(upd_ + "/app.cfg", "new app");
  // Differs from the 0640 given to the old file below, so the 0644 found after the run can only
  // have come from the update.
  ASSERT_EQ(0, chmod((upd_ + "/app.cfg").c_str(), 0644));
  WriteFile(upd_ + "/fresh.cfg", "fresh");
  const std::string app = pkg_ + "/app.cfg";
  WriteFile(app, "old app", kOldTime);
  ASSERT_EQ(0, chmod(app.c_str(), 0640));
  ASSERT_EQ(0, chown(app.c_str(), kNobody, kNobody));
  // An ACL that also lets user 1234 read and write: version 2, then the
  // entries owner, user 1234, group, mask and others.
  const uint32_t acl_words[] = {2,    0x00060001, ~0u, 0x00060002,
                                1234, 0x00040004, ~0u, 0x00060010,
                                ~0u,  0x00000020, ~0u};
  // The attribute is passed as raw bytes: a 4-byte version and five entries of 8 bytes, 44 in all.
  // Each entry's first word holds the tag in its low half and the permissions in its high half,
  // which gives the right byte order on a little-endian machine.
  const std::string acl(reinterpret_cast<const char*>(acl_words),
                        sizeof acl_words);
  const bool attributes =
      setxattr(app.c_str(), "user.origin", "pkg", 3, 0) == 0 &&
      setxattr(app.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) == 0;
  // Without attribute support the test goes on, since owner, group, mode and contents can still be
  // checked.
  if (!attributes) {
    fprintf(stderr,
            "[   NOTE   ] the file system of %s keeps no user attributes or "
            "ACLs (%s): only the owner is checked\n",
            pkg_.c_str(), strerror(errno));
  }

  Result r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  struct stat st;
  ASSERT_EQ(0, lstat(app.c_str(), &st));
  EXPECT_EQ("new app", ReadAll(app));
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ(kNobody, st.st_gid);
  EXPECT_EQ(0644u, st.st_mode & 07777);
  if (attributes) {
    char value[256];
    ssize_t n = getxattr(app.c_str(), "user.origin", value, sizeof value);
    EXPECT_EQ("pkg", std::string(value, n > 0 ? n : 0));
    n = getxattr(app.c_str(), "system.posix_acl_access", value, sizeof value);
    bool names_user = false;
    // Entries start after the version word: with n at 44, they lie at 4, 12, 20, 28 and 36. A
    // failed read gives n as -1, so the loop is not entered and the check below fails.
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
      uint16_t tag;
      uint32_t id;
      memcpy(&tag, value + at, sizeof tag);
      memcpy(&id, value + at + 4, sizeof id);
      // Tag 2 marks an entry for a named user, as in 0x00060002 above. Its permissions are not
      // compared, only that it is still there.
      if (tag == 2 && id == 1234) names_user = true;
    }
    EXPECT_TRUE(names_user) << "the ACL lost its entry for user 1234";
  }
  ASSERT_EQ(0, lstat((pkg_ + "/fresh.cfg").c_str(), &st));
  // fresh.cfg replaced nothing, so there is no earlier owner to keep and it belongs to root, who
  // made the run.
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
}

}  // namespace
}  // namespace korvane::fault_test
