// The working folder's side of the Linux platform: which of its links are
// followed, attributes set on entries themselves, what a replaced file
// keeps, and where a folder lies.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform.h"
#include "posix_openat2.h"

namespace korvane {
namespace {

constexpr uid_t kNobody = 65534;

std::unique_ptr<Platform> MakePlatform() {
  char name[] = "korvane";
  char* argv[] = {name, nullptr};
  return CreateSystemPlatform(1, argv);
}

// Answers as a kernel without openat2 does; ENOSYS makes OpenBeneath leave its retry loop and walk
// the way with OpenBeneathByHand.
long NoOpenat2(int, const char*, const void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

// Runs |body| in a forked child as user and group 65534 and returns its exit
// code; 125 where privileges could not be dropped, -1 when it was killed.
int RunAsNobody(const std::function<int()>& body) {
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  // -2 stands for a fork or waitpid that failed, apart from any result of the child.
  if (pid < 0) return -2;
  if (pid == 0) {
    // A child that hangs is ended by SIGALRM after ten seconds and reported as -1, so waitpid
    // below does not block for good.
    alarm(10);
    // The groups go first: once setuid has given up root, the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0) {
      _exit(125);
    }
    // _exit skips exit handlers and destructors, so the child does not run the parent's cleanup.
    // The exit status keeps eight bits, and a body must not return 125, which callers take as a
    // reason to skip.
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a new folder under /tmp and a platform of its own. Paths passed to the helpers
// are relative to that folder. Root is needed because the tests hand files and links to other
// users.
class WorkingSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp with |root_| still empty, which TearDown takes to mean that there is
    // nothing to remove.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to 65534";
    char pattern[] = "/tmp/korvane-working-side-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
    root_ = pattern;
    // mkdtemp makes the folder with mode 0700; the children that run as 65534 must be able to pass
    // through it.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    platform_ = MakePlatform();
  }

  void TearDown() override {
    if (root_.empty()) return;
    if (HasFailure()) {
      fprintf(stderr, "Test files left in %s\n", root_.c_str());
      return;
    }
    // remove_all deletes links themselves and not what they lead to. With |ec| given, a failed
    // removal is not thrown and does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string P(const std::string& relative) const {
    return root_ + "/" + relative;
  }
  std::unique_ptr<Folder> Open(const std::string& relative, bool update) {
    std::unique_ptr<Folder> folder =
        platform_->OpenFolder(P(relative), update, nullptr);
    EXPECT_NE(folder, nullptr) << relative;
    return folder;
  }
  void MakeFolder(const std::string& relative) {
    ASSERT_EQ(mkdir(P(relative).c_str(), 0755), 0) << relative;
  }
  void Write(const std::string& relative, const std::string& contents,
             mode_t mode = 0644) {
    std::ofstream(P(relative), std::ios::binary | std::ios::trunc) << contents;
    // The mode is set afterwards because the umask would take bits from a mode given at creation.
    ASSERT_EQ(chmod(P(relative).c_str(), mode), 0) << relative;
  }
  // A link at |relative| to |target|, owned by |owner|.
  void Link(const std::string& target, const std::string& relative,
            uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), P(relative).c_str()), 0) << relative;
    // lchown gives away the link itself; chown would change the owner of the file or folder it
    // leads to.
    ASSERT_EQ(lchown(P(relative).c_str(), owner, owner), 0) << relative;
  }
  std::string Contents(const std::string& relative) {
    std::ifstream in(P(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Describes the entry itself: lstat does not follow a link, so tests can tell a link from a file
  // that took its place.
  struct stat Stat(const std::string& relative) {
    struct stat st = {};
    EXPECT_EQ(lstat(P(relative).c_str(), &st), 0) << relative;
    return st;
  }
  // Puts the waiting copies in place and returns one outcome for each, in the order they were
  // made. Tests look at copied contents after this call, since a copy may have no name before it.
  std::vector<CopyOutcome> Flush() {
    std::vector<CopyOutcome> outcomes;
    platform_->FlushCopies(&outcomes);
    return outcomes;
  }

  std::string root_;
  std::unique_ptr<Platform> platform_;
};

// Tries each link twice, with openat2 and with the walk by hand, and expects the same answer. In
// the table a link of user 65534 is followed when its way stays beneath wf, while root's may also
// lead out, provided that no link of 65534 lies on the way.
TEST_F(WorkingSideTest, LinksAreFollowedByWhereTheyLeadAndWhoMadeThem) {
  MakeFolder("wf");
  MakeFolder("wf/real");
  MakeFolder("elsewhere");
  // These two lie outside wf and serve as a second hop: a link in wf that root made is still
  // refused when it passes through the one owned by 65534.
  Link("elsewhere", "hop_by_nobody", kNobody);
  Link("elsewhere", "hop_by_root");
  const struct {
    const char* name;
    std::string target;
    uid_t owner;
    const char* leads_to;  // the folder opened, or null: not followed
  } kCases[] = {
      {"inside_by_nobody", "real", kNobody, "wf/real"},
      {"inside_and_back", "../wf/real", kNobody, nullptr},
      {"out_by_root", "../elsewhere", 0, "elsewhere"},
      {"out_by_nobody", "../elsewhere", kNobody, nullptr},
      {"absolute_by_root", P("elsewhere"), 0, "elsewhere"},
      {"absolute_inside_by_nobody", P("wf/real"), kNobody, nullptr},
      {"through_a_link_by_nobody", "../hop_by_nobody", 0, nullptr},
      {"through_a_link_by_root", "../hop_by_root", 0, "elsewhere"},
      {"dangling_by_root", "nothing", 0, nullptr},
  };
  for (const auto& c : kCases)
    Link(c.target, std::string("wf/") + c.name, c.owner);
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "with openat2" : "the way walked by hand");
    // A null replacement lets OpenBeneath call the kernel. The object must live through the inner
    // loop, as its destructor puts the previous setting back.
    internal::ScopedOpenat2Replacement replacement(openat2 ? nullptr
                                                           : NoOpenat2);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Folder> wf = Open("wf", false);
      FindData found;
      ASSERT_TRUE(wf->Find(c.name, &found));
      // The name is already taken by the link, so this call tests whether the link is entered, not
      // whether a folder is made.
      std::unique_ptr<Folder> entered = wf->CreateFolder(c.name);
      if (c.leads_to == nullptr) {
        EXPECT_EQ(entered, nullptr);
        // Only the reparse bit is compared, since a link that is not followed may carry the
        // directory bit too.
        EXPECT_EQ(found.attributes & kAttrReparsePoint, kAttrReparsePoint);
      } else {
        ASSERT_NE(entered, nullptr);
        EXPECT_TRUE(entered->SameAs(Open(c.leads_to, false).get()));
        EXPECT_EQ(found.attributes, kAttrDirectory);
      }
    }
  }
  // Nothing was made where a link was not followed.
  EXPECT_EQ(Stat("wf/dangling_by_root").st_mode & S_IFMT,
            static_cast<mode_t>(S_IFLNK));
  EXPECT_FALSE(std::filesystem::exists(P("wf/nothing")));
}

// Below a link that root made out of the working folder, a link that stays
// beneath the folder it led to is followed whoever made it.
TEST_F(WorkingSideTest, BelowATrustedLinkLinksStayBeneathWhereItLed) {
  MakeFolder("wf");
  MakeFolder("store");
  MakeFolder("store/sub");
  MakeFolder("elsewhere");
  Link("../store", "wf/data");
  // "sub" stays beneath store and is expected to be followed; "../elsewhere" on the next line
  // leaves store and is not, though both links belong to 65534.
  Link("sub", "store/down", kNobody);
  Link("../elsewhere", "store/out", kNobody);
  std::unique_ptr<Folder> data = Open("wf", false)->CreateFolder("data");
  ASSERT_NE(data, nullptr);
  std::unique_ptr<Folder> down = data->CreateFolder("down");
  ASSERT_NE(down, nullptr);
  EXPECT_TRUE(down->SameAs(Open("store/sub", false).get()));
  EXPECT_EQ(data->CreateFolder("out"), nullptr);
}

// A file this run put in place is never replaced by another copy of the
// run, whichever name leads to it: the copy renamed into place, and one
// written in place where no temporary file may be made (an immutable folder).
TEST_F(WorkingSideTest, ACopyNeverReplacesAFileThisRunPlaced) {
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "written in place" : "renamed into place");
    // A run of its own: the files of the last one are gone, and a new file
    // may take an inode number one of them had.
    platform_ = MakePlatform();
    std::error_code ec;
    for (const char* folder : {"upd", "upd2", "wf"}) {
      std::filesystem::remove_all(P(folder), ec);
      MakeFolder(folder);
    }
    Write("upd/x.txt", "new x");
    Write("upd/y.txt", "new y");
    Write("upd2/x.txt", "newer x");
    Write("wf/x.txt", "old x");
    Link("x.txt", "wf/y.txt");
    const std::string chattr = "chattr +i '" + P("wf") + "' 2>/dev/null";
    if (immutable && system(chattr.c_str()) != 0) {
      GTEST_SKIP() << "cannot make a folder immutable here";
    }
    std::unique_ptr<Folder> upd = Open("upd", false);
    std::unique_ptr<Folder> upd2 = Open("upd2", false);
    std::unique_ptr<Folder> wf = Open("wf", false);
    EXPECT_TRUE(wf->CopyFileFrom(upd.get(), "x.txt"));
    // Written in place, x.txt is the file the link names.
    EXPECT_EQ(wf->CopyFileFrom(upd.get(), "y.txt"), !immutable);
    EXPECT_EQ(Flush().size(), immutable ? 1u : 2u);
    EXPECT_FALSE(wf->CopyFileFrom(upd2.get(), "x.txt"));
    EXPECT_EQ(Flush().size(), 0u);
    if (immutable) {
      EXPECT_EQ(system(("chattr -i '" + P("wf") + "'").c_str()), 0);
    }
    EXPECT_EQ(Contents("wf/x.txt"), "new x");
    EXPECT_EQ(Contents("wf/y.txt"), immutable ? "new x" : "new y");
  }
}

// In a folder that keeps letter case, names that differ only in case are
// files of their own: each twin of the update replaces its own namesake,
// in place too, where the other twin was placed first.
TEST_F(WorkingSideTest, CaseTwinsReplaceTheirOwnNamesakesWhereCaseIsKept) {
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "written in place" : "renamed into place");
    platform_ = MakePlatform();
    std::error_code ec;
    for (const char* folder : {"upd", "wf"}) {
      std::filesystem::remove_all(P(folder), ec);
      MakeFolder(folder);
    }
    Write("upd/A.txt", "new A");
    Write("upd/a.txt", "new a");
    Write("wf/A.txt", "old A");
    Write("wf/a.txt", "old a");
    const std::string chattr = "chattr +i '" + P("wf") + "' 2>/dev/null";
    if (immutable && system(chattr.c_str()) != 0) {
      GTEST_SKIP() << "cannot make a folder immutable here";
    }
    std::unique_ptr<Folder> upd = Open("upd", false);
    std::unique_ptr<Folder> wf = Open("wf", false);
    EXPECT_TRUE(wf->CopyFileFrom(upd.get(), "A.txt"));
    EXPECT_EQ(Flush().size(), 1u);
    EXPECT_TRUE(wf->CopyFileFrom(upd.get(), "a.txt"));
    EXPECT_EQ(Flush().size(), 1u);
    if (immutable) {
      EXPECT_EQ(system(("chattr -i '" + P("wf") + "'").c_str()), 0);
    }
    EXPECT_EQ(Contents("wf/A.txt"), "new A");
    EXPECT_EQ(Contents("wf/a.txt"), "new a");
  }
}

// The working folder's own path: every link on it, the last part included,
// must be root's or korvane's user's; the one that is not is named as the
// path spells it.
TEST_F(WorkingSideTest, TheWayToTheWorkingFolderIsJudgedLinkByLink) {
  MakeFolder("real");
  MakeFolder("real/wf");
  Write("real/file", "a file");
  Link(P("real"), "by_root");
  Link("by_root/wf", "chain");
  Link("real/wf", "wf_by_nobody", kNobody);
  Link("real", "up_by_nobody", kNobody);
  Link("up_by_nobody/wf", "hop_by_root");
  Link("missing", "dangling");
  Link("loop", "loop");
  const std::string r = root_;
  const struct {
    const char* name;
    std::string path;
    const char* opens;    // below root_, or null
    std::string refused;  // the link reported where nothing opens
  } kCases[] = {
      {"a plain folder", r + "/real/wf", "real/wf", ""},
      {"root's links, one leading to the next", r + "/chain", "real/wf", ""},
      {"root's link, odd spelling", r + "//by_root/./wf/", "real/wf", ""},
      {"another user's link to the folder", r + "/wf_by_nobody", nullptr,
       r + "/wf_by_nobody"},
      {"another user's link on the way, odd spelling",
       "/" + r + "//up_by_nobody//wf/", nullptr, "/" + r + "//up_by_nobody"},
      {"root's link through another user's", r + "/hop_by_root/", nullptr,
       r + "/hop_by_root"},
      {"relative, through another user's link", "up_by_nobody/wf", nullptr,
       "up_by_nobody"},
      {"relative, through root's link", "by_root/wf", "real/wf", ""},
      {"a dangling link", r + "/dangling", nullptr, ""},
      {"a link to itself", r + "/loop", nullptr, ""},
      {"a file", r + "/real/file", nullptr, ""},
      {"nothing", r + "/real/none", nullptr, ""},
      {"an empty path", "", nullptr, ""},
  };
  const int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string untrusted = "stale";
    std::unique_ptr<Folder> opened =
        platform_->OpenWorkingFolder(c.path, &untrusted);
    EXPECT_EQ(untrusted, c.refused);
    if (c.opens == nullptr) {
      EXPECT_EQ(opened, nullptr);
    } else {
      ASSERT_NE(opened, nullptr);
      EXPECT_TRUE(opened->SameAs(Open(c.opens, false).get()));
    }
  }
  EXPECT_EQ(fchdir(cwd), 0);
  close(cwd);
}

// korvane's own user counts as trusted, as root does; another user does not.
TEST_F(WorkingSideTest, AnotherUsersLinksAreNotFollowedOut) {
  MakeFolder("wf");
  // The child runs as 65534, so wf and by_nobody are its own, while 1234 is neither root nor the
  // user running.
  ASSERT_EQ(chown(P("wf").c_str(), kNobody, kNobody), 0);
  MakeFolder("elsewhere");
  Link("../elsewhere", "wf/by_root");
  Link("../elsewhere", "wf/by_nobody", kNobody);
  Link("../elsewhere", "wf/by_another", 1234);
  Platform* platform = platform_.get();
  const std::string wf = P("wf");
  int code = RunAsNobody([&] {
    std::unique_ptr<Folder> folder = platform->OpenFolder(wf, false, nullptr);
    // Each wrong answer sets a bit of its own, so one exit code tells them all: 5 is 1 + 4, root's
    // link not followed and the other user's followed.
    int wrong = 0;
    if (folder->CreateFolder("by_root") == nullptr) wrong |= 1;
    if (folder->CreateFolder("by_nobody") == nullptr) wrong |= 2;
    if (folder->CreateFolder("by_another") != nullptr) wrong |= 4;
    return wrong;
  });
  if (code == 125) GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(code, 0) << "1: root's link, 2: its own, 4: another's";
}

TEST_F(WorkingSideTest, AttributesAreSetOnTheEntryItselfNeverThroughALink) {
  MakeFolder("wf");
  Write("outside", "outside", 0444);
  Write("wf/file", "file", 0644);
  Link("../outside", "wf/link");
  std::unique_ptr<Folder> wf = Open("wf", false);
  // Archive without read-only asks for the write bit. Had it gone through the link, the mode of
  // "outside" would no longer be 0444 below.
  EXPECT_TRUE(wf->SetAttributes("link", kAttrArchive));
  // Linux offers no way to change a symbolic link's own mode, so the request has to fail rather
  // than reach the target.
  EXPECT_FALSE(wf->SetAttributes("link", kAttrReadOnly));
  EXPECT_EQ(Stat("outside").st_mode & 07777, 0444u);
  EXPECT_TRUE(wf->SetAttributes("file", kAttrReadOnly));
  // Read-only takes away the owner's write bit: 0644 without 0200 is 0444.
  EXPECT_EQ(Stat("wf/file").st_mode & 07777, 0444u);
}

// A rename needs no write bit on the file it replaces: the read-only file
// keeps its mode until it is replaced, so a second name of it elsewhere
// keeps it for good. Only a file korvane could make writable is readied.
TEST_F(WorkingSideTest, AReadOnlyFileIsReplacedWithoutClearingItsBit) {
  MakeFolder("upd");
  MakeFolder("wf");
  Write("upd/second", "new second", 0640);
  Write("upd/link", "new link", 0640);
  Write("upd/theirs", "new theirs", 0644);
  Write("shared", "outside", 0444);
  // A hard link: both names share one inode, so a mode changed through wf/second would show at
  // once in "shared".
  ASSERT_EQ(link(P("shared").c_str(), P("wf/second").c_str()), 0);
  Write("ro_outside", "outside", 0444);
  Link("../ro_outside", "wf/link");
  Write("wf/theirs", "theirs", 0444);
  std::unique_ptr<Folder> upd = Open("upd", true);
  std::unique_ptr<Folder> wf = Open("wf", false);
  FindData found;
  ASSERT_TRUE(wf->Find("second", &found));
  EXPECT_EQ(found.attributes, kAttrArchive | kAttrReadOnly);
  EXPECT_FALSE(wf->CopyFileFrom(upd.get(), "second"));  // not readied
  ASSERT_TRUE(wf->Find("second", &found));
  // Readying gives permission to replace without touching the mode, which the next check reads
  // through the other name. The copy refused above is accepted after it.
  EXPECT_TRUE(wf->ReadyForReplace("second", kAttrArchive));
  EXPECT_EQ(Stat("shared").st_mode & 07777, 0444u);
  EXPECT_TRUE(wf->CopyFileFrom(upd.get(), "second"));
  // A link followed to a read-only file: readying it changes nothing.
  ASSERT_TRUE(wf->Find("link", &found));
  // The link is root's, so Find describes the read-only file it leads to and not the link.
  EXPECT_EQ(found.attributes, kAttrArchive | kAttrReadOnly);
  EXPECT_TRUE(wf->ReadyForReplace("link", kAttrArchive));
  EXPECT_TRUE(wf->CopyFileFrom(upd.get(), "link"));
  EXPECT_EQ(Flush(), std::vector<CopyOutcome>(2, CopyOutcome::kDurable));
  EXPECT_EQ(Contents("wf/second"), "new second");
  EXPECT_EQ(Stat("wf/second").st_mode & 07777, 0640u);
  // The rename gave the name wf/second to a new inode; the old one lives on under "shared" with
  // its contents and mode.
  EXPECT_EQ(Contents("shared"), "outside");
  EXPECT_EQ(Stat("shared").st_mode & 07777, 0444u);
  // The link itself was replaced by a plain file, and its former target is left as it was.
  EXPECT_TRUE(S_ISREG(Stat("wf/link").st_mode));
  EXPECT_EQ(Contents("wf/link"), "new link");
  EXPECT_EQ(Contents("ro_outside"), "outside");
  EXPECT_EQ(Stat("ro_outside").st_mode & 07777, 0444u);

  // A user who could not clear the bit cannot have the file replaced.
  Platform* platform = platform_.get();
  const std::string root = root_;
  // With wf its own, the child may create and rename entries there, so a refusal must come from
  // the file: wf/theirs still belongs to root.
  ASSERT_EQ(chown(P("wf").c_str(), kNobody, kNobody), 0);
  // The exit code names the first step that went wrong: 1 the file was not found, 2 it was
  // readied, 3 it was copied over.
  int code = RunAsNobody([&] {
    std::unique_ptr<Folder> dst =
        platform->OpenFolder(root + "/wf", false, nullptr);
    std::unique_ptr<Folder> src =
        platform->OpenFolder(root + "/upd", true, nullptr);
    FindData data;
    if (!dst->Find("theirs", &data)) return 1;
    if (dst->ReadyForReplace("theirs", kAttrArchive)) return 2;
    if (dst->CopyFileFrom(src.get(), "theirs")) return 3;
    return 0;
  });
  if (code == 125) GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Contents("wf/theirs"), "theirs");
  EXPECT_EQ(Stat("wf/theirs").st_mode & 07777, 0444u);
}

// The bytes of a POSIX access ACL: owner, the named user |user|, group,
// mask and others, with the permissions given.
std::string AclWithUser(uint32_t user) {
  // Laid out as the attribute stores an entry, eight bytes without padding. After the four-byte
  // version, five entries make 4 + 5 * 8 = 44 bytes. Entries other than the named user's carry ~0u
  // as their id.
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  const uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, ~0u},
                           {0x02, 6, user},
                           {0x04, 4, ~0u},
                           {0x10, 6, ~0u},
                           {0x20, 0, ~0u}};
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

// Whether the ACL bytes |acl| name the user |user|.
bool AclNamesUser(const std::string& acl, uint32_t user) {
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    uint16_t tag;
    uint32_t id;
    memcpy(&tag, acl.data() + at, sizeof tag);
    memcpy(&id, acl.data() + at + 4, sizeof id);
    if (tag == 0x02 && id == user) return true;
  }
  return false;
}

std::string Xattr(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, n);
}

TEST_F(WorkingSideTest, AReplacedFileKeepsOwnerGroupAclAndAttributes) {
  MakeFolder("upd");
  MakeFolder("wf");
  Write("upd/app.cfg", "new", 0604);
  Write("upd/fresh.cfg", "fresh", 0604);
  Write("upd/link.cfg", "new link", 0604);
  Write("wf/app.cfg", "old", 0640);
  Write("elsewhere.cfg", "outside", 0640);
  // Owned by 65534 and leading out of wf, this link is to be replaced by a file, not written
  // through.
  Link("../elsewhere.cfg", "wf/link.cfg", kNobody);
  ASSERT_EQ(chown(P("wf/app.cfg").c_str(), kNobody, kNobody), 0);
  const std::string acl = AclWithUser(1234);
  const std::string app = P("wf/app.cfg");
  if (setxattr(app.c_str(), "user.origin", "pkg", 3, 0) != 0 ||
      setxattr(app.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes or ACLs: "
                 << strerror(errno);
  }
  // Setting a trusted attribute takes privileges beyond owning the file, so this covers attributes
  // that an ordinary user could not carry over.
  ASSERT_EQ(setxattr(app.c_str(), "trusted.note", "root's", 6, 0), 0);
  std::unique_ptr<Folder> upd = Open("upd", true);
  std::unique_ptr<Folder> wf = Open("wf", false);
  for (const char* name : {"app.cfg", "fresh.cfg", "link.cfg"})
    ASSERT_TRUE(wf->CopyFileFrom(upd.get(), name)) << name;
  EXPECT_EQ(Flush(), std::vector<CopyOutcome>(3, CopyOutcome::kDurable));

  struct stat st = Stat("wf/app.cfg");
  EXPECT_EQ(Contents("wf/app.cfg"), "new");
  // The update's file was written by root, so an owner of 65534 can only have come from the file
  // that was replaced.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  // The permission bits are the update's; with an ACL the group's are its
  // mask.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Xattr(app, "user.origin"), "pkg");
  EXPECT_EQ(Xattr(app, "trusted.note"), "root's");
  // Checks that the entry is still there, not what it grants: the group digit of 0604 is 0, and so
  // is the mask.
  EXPECT_TRUE(AclNamesUser(Xattr(app, "system.posix_acl_access"), 1234));
  // A new file, and one that replaces a link, are made as korvane makes
  // them.
  for (const char* name : {"wf/fresh.cfg", "wf/link.cfg"}) {
    SCOPED_TRACE(name);
    struct stat made = Stat(name);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    // The replaced link belonged to 65534, yet its owner is not passed on to the new file.
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_mode & 07777, 0604u);
    EXPECT_EQ(Xattr(P(name), "user.origin"), "<none>");
  }
  EXPECT_EQ(Contents("elsewhere.cfg"), "outside");
}

TEST_F(WorkingSideTest, LiesInGoesByTheFoldersOnDiskNotByTheWay) {
  MakeFolder("upd");
  MakeFolder("upd/a");
  MakeFolder("upd/a/b");
  MakeFolder("wf");
  MakeFolder("wf/real");
  // Leads from the working folder into the update, so the path used and the place on disk
  // disagree.
  Link("../upd/a", "wf/into");
  std::unique_ptr<Folder> upd = Open("upd", true);
  std::unique_ptr<Folder> wf = Open("wf", false);
  // A folder counts as lying in itself; the check of "upd" against "upd/a" below shows that a
  // parent does not lie in its child.
  EXPECT_TRUE(upd->LiesIn(upd.get()));
  EXPECT_TRUE(Open("upd/a/b", false)->LiesIn(upd.get()));
  EXPECT_FALSE(wf->LiesIn(upd.get()));
  EXPECT_FALSE(upd->LiesIn(Open("upd/a", false).get()));
  std::unique_ptr<Folder> into = wf->CreateFolder("into");
  ASSERT_NE(into, nullptr);
  EXPECT_TRUE(into->LiesIn(upd.get()));
  EXPECT_TRUE(into->CreateFolder("b")->LiesIn(upd.get()));
  // A folder moved into the update lies in it from then on.
  std::unique_ptr<Folder> real = wf->CreateFolder("real");
  ASSERT_NE(real, nullptr);
  EXPECT_FALSE(real->LiesIn(upd.get()));
  // |real| stays open across the rename and refers to the same folder, so its answer has to be
  // worked out from where the folder is now, not remembered from the call before.
  ASSERT_EQ(rename(P("wf/real").c_str(), P("upd/a/real").c_str()), 0);
  EXPECT_TRUE(real->LiesIn(upd.get()));
}

}  // namespace
}  // namespace korvane
