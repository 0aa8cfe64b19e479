// The Linux platform's whole text files: korvane.log and softname.ini read,
// replaced and appended.

#include "test_support.h"

namespace korvane {
namespace {

// Runs the text file calls through the Platform and compares bytes, modes and messages on disk.
// Writes that must fail run in a forked child under a file size limit, because the limit would
// otherwise stay with the test process. The case of a folder that the user may not write runs its
// child as user 65534, and is skipped where that switch is not possible. A child reports by its
// exit code, and the parent then inspects the files. The replace tests also check that no
// temporary file is left behind.
TEST_F(PosixPlatformTest, ReadFileReadsBytesExactly) {
  // The text has 20 bytes and the count of 21 takes in the literal's closing zero, so the data has
  // a zero byte in the middle and one at the end.
  const std::string data("line\r\nzero \0 byte\n\xff\xfe", 21);
  ASSERT_TRUE(Write("data", data));
  ASSERT_TRUE(Write("empty", ""));
  ASSERT_TRUE(Folder("folder"));
  std::string contents = "stale";
  std::string err;
  ASSERT_TRUE(platform_->ReadFile(P("data"), &contents, &err)) << err;
  EXPECT_EQ(contents, data);
  ASSERT_TRUE(platform_->ReadFile(P("empty"), &contents, &err)) << err;
  EXPECT_EQ(contents, "");
  for (const char* name : {"missing", "folder"}) {
    SCOPED_TRACE(name);
    // Cleared in each round, so that the message compared cannot be left from the previous name.
    err.clear();
    EXPECT_FALSE(platform_->ReadFile(P(name), &contents, &err));
    EXPECT_EQ(err, "Cannot open file " + P(name));
  }
}

TEST_F(PosixPlatformTest, ReplaceFileWritesANewFileWithTheUsersMode) {
  mode_t old_mask = umask(027);
  std::string err;
  bool ok = platform_->ReplaceFile(P("new"), {"fresh\n"}, &err);
  // Restored before the first ASSERT, which would leave the test early and let the mask leak into
  // later tests.
  umask(old_mask);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(Contents(P("new")), "fresh\n");
  EXPECT_EQ(Mode(P("new")), 0640u);
  EXPECT_TRUE(TempFilesBelow(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileKeepsTheModeOfTheOldFile) {
  // The old text is longer than the new one, so any remainder of it would show. Mode 0600 differs
  // from the 0644 that a new file starts from.
  ASSERT_TRUE(Write("file", "a much longer old text", 0600));
  std::string err;
  ASSERT_TRUE(platform_->ReplaceFile(P("file"), {"short"}, &err)) << err;
  EXPECT_EQ(Contents(P("file")), "short");
  EXPECT_EQ(Mode(P("file")), 0600u);
  ASSERT_TRUE(platform_->ReplaceFile(P("file"), {""}, &err)) << err;
  EXPECT_EQ(Contents(P("file")), "");
  EXPECT_TRUE(TempFilesBelow(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileRefusesReadOnlyFilesAndFolders) {
  ASSERT_TRUE(Write("readonly", "kept", 0444));
  ASSERT_TRUE(Folder("folder"));
  // The first two are refused by the check of the old file. "nowhere/file" passes as a new file
  // and fails when the temporary file is created, as its folder is missing.
  for (const char* name : {"readonly", "folder", "nowhere/file"}) {
    SCOPED_TRACE(name);
    std::string err;
    EXPECT_FALSE(platform_->ReplaceFile(P(name), {"new"}, &err));
    EXPECT_EQ(err, "Cannot create file " + P(name));
  }
  EXPECT_EQ(Contents(P("readonly")), "kept");
  EXPECT_TRUE(IsFolder(P("folder")));
  EXPECT_TRUE(TempFilesBelow(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileThatFailsWritingLeavesTheOldFileWhole) {
  ASSERT_TRUE(Write("file", "old"));
  Platform* platform = platform_.get();
  const std::string path = P("file");
  int code = RunInChild([&] {
    // 4,096 bytes are fewer than the 100,000 to be written, so the write into the temporary file
    // fails and the rename is never reached.
    LimitFileSize(4096);
    std::string err;
    if (platform->ReplaceFile(path, {Pattern(100000)}, &err)) return 1;
    return err == kStreamWriteError ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: written, 2: another message";
  EXPECT_EQ(Contents(path), "old");
  EXPECT_TRUE(TempFilesBelow(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileInAFolderTheUserMayNotWrite) {
  // mkdtemp makes the folder with mode 0700; the child needs search permission to reach anything
  // below it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(Folder("locked", 0755));
  ASSERT_TRUE(Write("locked/writable", "old and longer", 0666));
  ASSERT_TRUE(Write("locked/theirs", "old", 0644));
  // Writable for everyone, so that permissions cannot be what protects it: only the refusal to
  // follow the link does.
  ASSERT_TRUE(Write("elsewhere", "not a log", 0666));
  ASSERT_TRUE(Link(P("elsewhere"), "locked/link"));
  Platform* platform = platform_.get();
  const std::string locked = P("locked");
  int code = RunInChild(
      [&] {
        std::string err;
        // Bit 1 stands for the one write that must succeed, bit 2 for anything that went wrong, so
        // exactly 1 is expected.
        int result = 0;
        // A file the user may write is written over in place.
        if (platform->ReplaceFile(locked + "/writable", {"new"}, &err))
          result |= 1;
        // Nothing else: a file of someone else's, a link, a new file.
        for (const char* name : {"/theirs", "/link", "/new"}) {
          const std::string path = locked + name;
          if (platform->ReplaceFile(path, {"new"}, &err) ||
              err != kCannotCreateFile + path) {
            result |= 2;
          }
        }
        return result;
      },
      /*as_nobody=*/true);
  if (code == kCannotDrop) GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(code, 1) << "2: another file written or another message";
  EXPECT_EQ(Contents(P("locked/writable")), "new");
  EXPECT_EQ(Mode(P("locked/writable")), 0666u);
  EXPECT_EQ(Contents(P("locked/theirs")), "old");
  EXPECT_EQ(Contents(P("elsewhere")), "not a log");
  EXPECT_FALSE(Exists(P("locked/new")));
  EXPECT_TRUE(TempFilesBelow(P("locked")).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileWhereATemporaryNameWouldBeTooLong) {
  // A folder so deep that "korvane.log" fits below it and the longer name of
  // a temporary file does not.
  // PATH_MAX counts the closing zero: korvane.log fits below a folder of
  // 4,082 characters, a temporary name does not.
  constexpr size_t kFolderLength = PATH_MAX - 14;
  // The temporary name adds 16 characters: 4,082 + 16 = 4,098, past the 4,096 of PATH_MAX, while
  // "/korvane.log" adds 12 and ends at 4,094.
  constexpr size_t kTemp = sizeof "/.korvane-XXXXXX" - 1;
  std::string folder = root_;
  while (folder.size() < kFolderLength) {
    size_t left = kFolderLength - folder.size();
    // Each step uses |part| characters and a slash. With 202 left, a part of 200 would leave 1,
    // room for a slash but no name, so 150 is taken and 51 remain for the last step.
    size_t part = left <= 201 ? left - 1 : left - 201 < 2 ? 150 : 200;
    // Relative to the folder above, since the whole path grows past what
    // one call may take.
    int above = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(above, 0) << folder.size();
    ASSERT_EQ(mkdirat(above, std::string(part, 'd').c_str(), 0755), 0);
    close(above);
    folder += "/" + std::string(part, 'd');
  }
  const std::string path = folder + "/korvane.log";
  ASSERT_LT(path.size(), static_cast<size_t>(PATH_MAX));
  ASSERT_GE(folder.size() + kTemp, static_cast<size_t>(PATH_MAX));
  std::string err;
  // Nothing there yet: the plain save cannot do better.
  EXPECT_FALSE(platform_->ReplaceFile(path, {"first"}, &err));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // These 19 bytes are more than the 12 that replace them, so the overwrite has to cut the file as
  // well.
  ASSERT_EQ(write(fd, "earlier and longer\n", 19), 19);
  close(fd);
  // Creating the temporary file now fails with ENAMETOOLONG, and since the log exists it is
  // written in place.
  ASSERT_TRUE(platform_->ReplaceFile(path, {"earlier\n", "new\n"}, &err))
      << err;
  EXPECT_EQ(Contents(path), "earlier\nnew\n");
  EXPECT_TRUE(TempFilesBelow(folder).empty());
}

TEST_F(PosixPlatformTest, AppendFileCreatesAndAppends) {
  mode_t old_mask = umask(027);
  std::string err;
  bool created = platform_->AppendFile(P("log"), "one\n", &err);
  umask(old_mask);
  ASSERT_TRUE(created) << err;
  // Here the kernel applies the mask when open creates the file: 0644 under 027 gives 0640.
  EXPECT_EQ(Mode(P("log")), 0640u);
  ASSERT_TRUE(platform_->AppendFile(P("log"), "two\n", &err)) << err;
  // Appending nothing is a success and leaves the file as it is.
  ASSERT_TRUE(platform_->AppendFile(P("log"), "", &err)) << err;
  EXPECT_EQ(Contents(P("log")), "one\ntwo\n");
}

TEST_F(PosixPlatformTest, AppendFileFailures) {
  ASSERT_TRUE(Write("readonly", "kept", 0444));
  ASSERT_TRUE(Folder("folder"));
  for (const char* name : {"readonly", "folder", "nowhere/log"}) {
    SCOPED_TRACE(name);
    std::string err;
    EXPECT_FALSE(platform_->AppendFile(P(name), "more", &err));
    EXPECT_EQ(err, "Cannot create file " + P(name));
  }
  EXPECT_EQ(Contents(P("readonly")), "kept");

  ASSERT_TRUE(Write("full", "1234"));
  Platform* platform = platform_.get();
  const std::string path = P("full");
  int code = RunInChild([&] {
    // The file already holds 4 bytes, so not even one more fits and the old text must come through
    // unchanged.
    LimitFileSize(4);
    std::string err;
    if (platform->AppendFile(path, "5678", &err)) return 1;
    return err == kStreamWriteError ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: written, 2: another message";
  EXPECT_EQ(Contents(path), "1234");
}

}  // namespace
}  // namespace korvane
