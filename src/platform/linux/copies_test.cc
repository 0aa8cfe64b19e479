// The Linux platform's copies: where they get their names, what they
// refuse, and what a copy that fails leaves.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

TEST_F(PosixPlatformTest, CopiesGetTheirNamesOnlyWhenFlushed) {
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(Folder("src"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("src/new", data, 0640));
  ASSERT_TRUE(SetMtime("src/new", 1500000000, 987654321));
  ASSERT_TRUE(Write("src/old", "new contents", 0600));
  ASSERT_TRUE(Write("dst/old", "old contents", 0666));
  ASSERT_TRUE(Write("src/empty", "", 0600));
  std::unique_ptr<korvane::Folder> src = Open("src", true);
  std::unique_ptr<korvane::Folder> dst = Open("dst", false);
  for (const char* name : {"new", "old", "empty"})
    ASSERT_TRUE(dst->CopyFileFrom(src.get(), name)) << name;
  // Until the flush, the working folder shows nothing of the copies.
  EXPECT_FALSE(Exists(P("dst/new")));
  EXPECT_EQ(Contents(P("dst/old")), "old contents");
  EXPECT_TRUE(TempFilesBelow(P("dst")).empty());

  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  EXPECT_EQ(outcomes, std::vector<CopyOutcome>(3, CopyOutcome::kDurable));
  for (const char* name : {"new", "old", "empty"}) {
    SCOPED_TRACE(name);
    const std::string from = P(std::string("src/") + name);
    const std::string to = P(std::string("dst/") + name);
    EXPECT_TRUE(Contents(to) == Contents(from));
    EXPECT_EQ(Mode(to), Mode(from));
    EXPECT_EQ(Mtime(to).tv_sec, Mtime(from).tv_sec);
    EXPECT_EQ(Mtime(to).tv_nsec, Mtime(from).tv_nsec);
  }
  EXPECT_TRUE(TempFilesBelow(P("dst")).empty());
  platform_->FlushCopies(&outcomes);
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(PosixPlatformTest, ACopyTakesItsSourcesModeWhateverTheUmask) {
  // Bits a umask takes away, setuid, setgid and sticky bits; new files and
  // files over a namesake.
  const mode_t modes[] = {0755, 0644, 0600, 0750, 04755, 02755, 01777};
  for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
    const std::string src = "src" + std::to_string(mask == 0);
    const std::string dst = "dst" + std::to_string(mask == 0);
    ASSERT_TRUE(Folder(src));
    ASSERT_TRUE(Folder(dst));
    std::vector<std::string> names;
    for (const mode_t mode : modes) {
      for (const char* kind : {"new", "old"}) {
        char octal[8];
        snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        const std::string name = kind + std::string(octal);
        ASSERT_TRUE(Write(src + "/" + name, "new bytes", mode));
        if (kind[0] == 'o') {
          ASSERT_TRUE(Write(dst + "/" + name, "old", 0644));
        }
        names.push_back(name);
      }
    }
    std::unique_ptr<korvane::Folder> from = Open(src, true);
    std::unique_ptr<korvane::Folder> to = Open(dst, false);
    const mode_t old_mask = umask(mask);
    for (const std::string& name : names)
      EXPECT_TRUE(to->CopyFileFrom(from.get(), name)) << name;
    std::vector<CopyOutcome> outcomes;
    platform_->FlushCopies(&outcomes);
    umask(old_mask);
    for (const std::string& name : names) {
      SCOPED_TRACE((mask == 0 ? "umask 0, " : "umask 077, ") + name);
      EXPECT_EQ(Mode(P(dst + "/" + name)), Mode(P(src + "/" + name)));
      EXPECT_EQ(Contents(P(dst + "/" + name)), "new bytes");
    }
  }
}

TEST_F(PosixPlatformTest, CopyFromAnotherFileSystemAndOfUnknownSize) {
  char pattern[] = "/dev/shm/korvane-posix-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string other = pattern;
  const std::string data = Pattern(2 * 1024 * 1024 + 3);
  std::ofstream(other + "/source", std::ios::binary) << data;
  std::unique_ptr<korvane::Folder> dst = Open("", false);
  bool copied = dst->CopyFileFrom(
      platform_->OpenFolder(other, true, nullptr).get(), "source");
  // procfs files report a size of 0 but are not empty.
  const std::string version = Contents("/proc/version");
  bool copied_version = dst->CopyFileFrom(
      platform_->OpenFolder("/proc", true, nullptr).get(), "version");
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  std::error_code ec;
  std::filesystem::remove_all(other, ec);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(Contents(P("source")) == data);
  ASSERT_TRUE(copied_version);
  EXPECT_EQ(Contents(P("version")), version);
}

TEST_F(PosixPlatformTest, CopyRefusalsChangeNothing) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Folder("upd/sub"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("upd/readonly", "new bytes"));
  ASSERT_TRUE(Write("dst/readonly", "read-only bytes", 0444));
  ASSERT_TRUE(Write("upd/folder", "new bytes"));
  ASSERT_TRUE(Folder("dst/folder"));
  ASSERT_TRUE(Folder("upd/dir"));
  ASSERT_TRUE(Write("dst/same", "own bytes"));
  ASSERT_EQ(link(P("dst/same").c_str(), P("upd/same").c_str()), 0);
  // A third name: no move that a run was cut short in leaves that.
  ASSERT_EQ(link(P("dst/same").c_str(), P("same-third").c_str()), 0);
  ASSERT_TRUE(Write("secret", "outside bytes"));
  ASSERT_TRUE(Link("../secret", "upd/to_outside"));
  ASSERT_TRUE(Link(P("secret"), "upd/absolute"));
  ASSERT_TRUE(Link("sub", "upd/to_folder"));
  std::unique_ptr<korvane::Folder> upd = Open("upd", true);
  std::unique_ptr<korvane::Folder> dst = Open("dst", false);

  const char* const cases[] = {
      "readonly",    // a read-only target
      "folder",      // a folder is no target
      "same",        // the same file under three names
      "missing",     // nothing to copy
      "dir",         // a folder is no source
      "to_outside",  // a link out of the update
      "absolute",    // the same, spelt from the root
      "to_folder",   // a link to a folder
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dst->CopyFileFrom(upd.get(), name));
  }
  // Onto itself, through one folder opened twice.
  EXPECT_FALSE(dst->CopyFileFrom(Open("dst", true).get(), "same"));
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(Contents(P("dst/readonly")), "read-only bytes");
  EXPECT_EQ(Mode(P("dst/readonly")), 0444u);
  EXPECT_TRUE(IsFolder(P("dst/folder")));
  EXPECT_EQ(Contents(P("dst/same")), "own bytes");
  for (const char* name :
       {"missing", "dir", "to_outside", "absolute", "to_folder"})
    EXPECT_FALSE(Exists(P(std::string("dst/") + name))) << name;
  EXPECT_TRUE(TempFilesBelow(P("dst")).empty());
}

TEST_F(PosixPlatformTest, CopyFromAFifoFailsWithoutWaiting) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(Folder("dst"));
  Platform* platform = platform_.get();
  const std::string root = root_;
  int code = RunInChild([&] {
    return platform->OpenFolder(root + "/dst", false, nullptr)
                   ->CopyFileFrom(
                       platform->OpenFolder(root, true, nullptr).get(), "fifo")
               ? 1
               : 0;
  });
  EXPECT_EQ(code, 0) << "1: copied, -1: hung or crashed";
  EXPECT_FALSE(Exists(P("dst/fifo")));
}

TEST_F(PosixPlatformTest, CopyThatFailsWritingLeavesTheOldTargetWhole) {
  ASSERT_TRUE(Folder("src"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("src/target", Pattern(256 * 1024)));
  ASSERT_TRUE(Write("dst/target", "old target", 0640));
  // A second name keeps the file on the copy path, which writes.
  ASSERT_EQ(link(P("src/target").c_str(), P("src/second").c_str()), 0);
  Platform* platform = platform_.get();
  const std::string root = root_;
  int code = RunInChild([&] {
    LimitFileSize(64 * 1024);
    std::unique_ptr<korvane::Folder> dst =
        platform->OpenFolder(root + "/dst", false, nullptr);
    bool copied = dst->CopyFileFrom(
        platform->OpenFolder(root + "/src", true, nullptr).get(), "target");
    std::vector<CopyOutcome> outcomes;
    platform->FlushCopies(&outcomes);
    return copied || !outcomes.empty() ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Contents(P("dst/target")), "old target");
  EXPECT_EQ(Mode(P("dst/target")), 0640u);
  EXPECT_TRUE(TempFilesBelow(P("dst")).empty());
}

TEST_F(PosixPlatformTest, AFolderTheUserMayNotWriteTakesOnlyWritableFiles) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(Folder("src", 0777));
  ASSERT_TRUE(Write("src/target", "new bytes", 0644));
  ASSERT_TRUE(Write("src/fresh", "fresh bytes", 0644));
  ASSERT_TRUE(Write("src/theirs", "new bytes", 0644));
  ASSERT_TRUE(Folder("locked", 0755));
  ASSERT_TRUE(Write("locked/target", "old bytes", 0666));
  ASSERT_TRUE(Write("locked/theirs", "old bytes", 0644));
  Platform* platform = platform_.get();
  const std::string root = root_;
  int code = RunInChild(
      [&] {
        std::unique_ptr<korvane::Folder> src =
            platform->OpenFolder(root + "/src", true, nullptr);
        std::unique_ptr<korvane::Folder> locked =
            platform->OpenFolder(root + "/locked", false, nullptr);
        int result = 0;
        if (locked->CopyFileFrom(src.get(), "target")) result |= 1;
        if (locked->CopyFileFrom(src.get(), "fresh")) result |= 2;
        if (locked->CopyFileFrom(src.get(), "theirs")) result |= 4;
        std::vector<CopyOutcome> outcomes;
        platform->FlushCopies(&outcomes);
        if (outcomes == std::vector<CopyOutcome>{CopyOutcome::kDurable})
          result |= 8;
        return result;
      },
      /*as_nobody=*/true);
  if (code == kCannotDrop) GTEST_SKIP() << "cannot run as nobody";
  // A file the user may write is written over in place, as cp would; a new
  // file cannot be made and a file of someone else's cannot be written.
  EXPECT_EQ(code, 1 | 8);
  EXPECT_EQ(Contents(P("locked/target")), "new bytes");
  EXPECT_EQ(Contents(P("locked/theirs")), "old bytes");
  EXPECT_FALSE(Exists(P("locked/fresh")));
  EXPECT_TRUE(TempFilesBelow(P("locked")).empty());
}

// A descriptor that korvane may not link by itself (it lacks
// CAP_DAC_READ_SEARCH, and the descriptor was opened under other
// credentials) is linked by its /proc name: the copies and the files that go
// themselves take their new names and the names of namesakes.
TEST_F(PosixPlatformTest, FilesArePlacedWhereADescriptorMayNotBeLinked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop a capability";
  ASSERT_TRUE(Folder("src"));
  ASSERT_TRUE(Folder("dst"));
  struct Case {
    const char* name;
    bool itself;    // may go itself; a read-only file is copied
    bool namesake;  // the working folder has a file of that name
  };
  const Case cases[] = {
      {"itself-new", true, false},
      {"itself-old", true, true},
      {"copy-new", false, false},
      {"copy-old", false, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    ASSERT_TRUE(Write("src/" + name, "new " + name, c.itself ? 0644 : 0444));
    if (c.namesake) {
      ASSERT_TRUE(Write("dst/" + name, "old", 0644));
    }
  }
  Platform* platform = platform_.get();
  const std::string root = root_;
  const int code = RunInChild([&] {
    std::unique_ptr<korvane::Folder> src =
        platform->OpenFolder(root + "/src", true, nullptr);
    std::unique_ptr<korvane::Folder> dst =
        platform->OpenFolder(root + "/dst", false, nullptr);
    int result = 0;
    for (const Case& c : cases)
      if (!dst->CopyFileFrom(src.get(), c.name)) result |= 1;
    // The flush runs without the capability, under credentials other than
    // those the descriptors were opened with.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) return kCannotDrop;
    caps[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
    caps[0].permitted &= ~(1u << CAP_DAC_READ_SEARCH);
    if (syscall(SYS_capset, &header, caps) != 0) return kCannotDrop;
    std::vector<CopyOutcome> outcomes;
    platform->FlushCopies(&outcomes);
    if (outcomes !=
        std::vector<CopyOutcome>(std::size(cases), CopyOutcome::kDurable)) {
      result |= 2;
    }
    return result;
  });
  if (code == kCannotDrop) GTEST_SKIP() << "cannot drop the capability";
  EXPECT_EQ(code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    EXPECT_EQ(Contents(P("dst/" + name)), "new " + name);
    struct stat from, to;
    ASSERT_EQ(stat(P("src/" + name).c_str(), &from), 0);
    ASSERT_EQ(stat(P("dst/" + name).c_str(), &to), 0);
    EXPECT_EQ(from.st_ino == to.st_ino, c.itself);
  }
  EXPECT_TRUE(TempFilesBelow(P("dst")).empty());
}

}  // namespace
}  // namespace korvane
