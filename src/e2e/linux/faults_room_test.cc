// Runs of the built program where room runs short: a working folder or an
// update folder on a full disk, namesakes that fit only one at a time, and
// sparse files that must not grow on the way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fault_fixture.h"

namespace korvane::fault_test {
namespace {

TEST_F(FaultTest, WorkingFolderOnAFullDisk) {
  const bool mounted = MountSmall(pkg_, kMiB);
  const std::string old_big(300 * 1024, 'o');
  std::string new_big;
  for (int i = 0; new_big.size() < 2 * kMiB; ++i)
    new_big += "new line " + std::to_string(i) + "\n";
  WriteFile(pkg_ + "/big.bin", old_big, kOldTime);
  WriteFile(pkg_ + "/own.cfg", "mine", kOldTime);
  WriteFile(upd_ + "/big.bin", new_big);
  WriteFile(upd_ + "/small.txt", "small");
  mkdir((upd_ + "/sub").c_str(), 0755);
  WriteFile(upd_ + "/sub/c.txt", "c");
  RunOptions options;
  if (!mounted) options.file_size_limit = kMiB;

  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Notice(kCopyFailed + "big.bin."), r.err);
  EXPECT_NE(std::string::npos, Log().find("\n -> " + pkg_ + "/big.bin\n" +
                                          kCopyFailed + "big.bin.\n"))
      << Log();
  // The old file is whole and no temporary file is left.
  EXPECT_EQ((Tree{{"big.bin", old_big},
                  {"own.cfg", "mine"},
                  {"small.txt", "small"},
                  {"sub/", ""},
                  {"sub/c.txt", "c"}}),
            TreeOf(pkg_));
  Tree left = LeftWhenDone();
  left["big.bin"] = new_big;
  EXPECT_EQ(left, TreeOf(upd_));
}

TEST_F(FaultTest, ProgramFolderOnAFullDiskKeepsTheEarlierLog) {
  // The update lies on a small file system that is then filled up, so that
  // korvane.log cannot be saved.
  const std::string disk = root_ + "/disk";
  mkdir(disk.c_str(), 0755);
  const bool mounted = MountSmall(disk, 64 * kMiB);
  ASSERT_EQ(0, system(("mv '" + upd_ + "' '" + disk + "/'").c_str()));
  upd_ = disk + "/upd";
  exe_ = upd_ + "/korvane";
  // Larger than the file size limit that stands in for a full disk.
  std::string earlier;
  for (int i = 0; earlier.size() < 4096; ++i)
    earlier += "earlier line " + std::to_string(i) + "\n";
  WriteFile(upd_ + "/korvane.log", earlier);
  // A read-only source is copied and stays, so the move frees no space.
  WriteFile(upd_ + "/a.txt", "new a");
  chmod((upd_ + "/a.txt").c_str(), 0444);
  RunOptions options;
  if (mounted) {
    FillUp(disk + "/filler");
  } else {
    options.file_size_limit = 2048;
  }

  Result r = Run(options);

  EXPECT_EQ(1, r.status);
  EXPECT_EQ(earlier, Log());
  const std::string message = "Stream write error";
  ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
  EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1) + " -> " + pkg_ +
                "/a.txt\n" + message + "\n",
            AfterStartLine(r.err.substr(Notice(message).size())));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ((Lines{"a.txt", "korvane", "korvane.log", "softname.ini"}),
            SortedNames(upd_));
}

// Namesakes that fit one at a time but not all at once: the copies that
// wait are put in place, freeing their old files' room, before a copy that
// finds no room is tried again; one run lands them all.
TEST_F(FaultTest, NamesakesThatFitOnlyOneByOneLandInOneRun) {
  const std::string image = io_ + "/image";
  const std::string env = "export IMG='" + image + "' DIR='" + pkg_ + "'; ";
  if (system((env + "truncate -s 16M \"$IMG\" && mkfs.ext4 -q -F -m 0 "
                    "\"$IMG\" >/dev/null 2>&1 && mount -o loop \"$IMG\" "
                    "\"$DIR\" 2>/dev/null")
                 .c_str()) != 0) {
    GTEST_SKIP() << "no loop mount of ext4 here";
  }
  mounts_.push_back(pkg_);
  rmdir((pkg_ + "/lost+found").c_str());
  constexpr size_t kFile = 300 * 1024;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "/n" + std::to_string(10 + i) + ".bin";
    WriteFile(pkg_ + name, std::string(kFile, 'o'), kOldTime);
    WriteFile(upd_ + name, std::string(kFile, 'a' + i));
  }
  // What is left free holds three of the new files, not sixteen.
  const std::string filler = pkg_ + "/.filler";
  FillUp(filler);
  struct stat full;
  ASSERT_EQ(0, stat(filler.c_str(), &full));
  ASSERT_LT(1075 * 1024, full.st_size);
  ASSERT_EQ(0, truncate(filler.c_str(), full.st_size - 1075 * 1024));
  sync();

  int runs = 0;
  while (runs < 10 && TreeOf(upd_) != LeftWhenDone()) {
    Result r = Run();
    EXPECT_EQ(0, r.status);
    ++runs;
  }
  EXPECT_EQ(1, runs) << Log();
  EXPECT_EQ(0u, Occurrences(Log(), kCopyFailed)) << Log();
  for (int i = 0; i < 16; ++i) {
    const std::string name = "/n" + std::to_string(10 + i) + ".bin";
    EXPECT_EQ(std::string(kFile, 'a' + i), ReadAll(pkg_ + name)) << name;
  }
}

// A sparse file keeps its holes, as cp --sparse=auto keeps them: on the
// same file system and onto a smaller one that holds only its data.
TEST_F(FaultTest, SparseFilesKeepTheirHoles) {
  constexpr off_t kSize = off_t{256} << 20;
  const struct {
    const char* name;
    size_t small_disk;  // a tmpfs of this size, or 0: beside the update
  } kCases[] = {{"same file system", 0}, {"a smaller tmpfs", 64 * kMiB}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.small_disk && !MountSmall(pkg_, c.small_disk)) continue;
    // Three MiB of data at the start, in the middle and at the end.
    const std::string from = upd_ + "/sparse.bin";
    int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    const std::string data(kMiB, 'd');
    for (off_t at : {off_t{0}, kSize / 2, kSize - off_t{kMiB}})
      ASSERT_EQ(static_cast<ssize_t>(kMiB),
                pwrite(fd, data.data(), data.size(), at));
    close(fd);
    const std::string plain = io_ + "/cp.bin";
    ASSERT_EQ(0, system(("cp --sparse=auto '" + from + "' '" + plain +
                         "' && sync -f '" + plain + "'")
                            .c_str()));

    Result r = Run();

    EXPECT_EQ(0, r.status);
    struct stat moved, copied;
    ASSERT_EQ(0, stat((pkg_ + "/sparse.bin").c_str(), &moved));
    ASSERT_EQ(0, stat(plain.c_str(), &copied));
    EXPECT_EQ(kSize, moved.st_size);
    // Blocks of 512 bytes: within 64 KiB of the plain copy's.
    EXPECT_LE(moved.st_blocks, copied.st_blocks + 128)
        << "cp: " << copied.st_blocks << ", korvane: " << moved.st_blocks;
    EXPECT_FALSE(Exists(from));
    std::string rest;
    int check = open((pkg_ + "/sparse.bin").c_str(), O_RDONLY);
    std::string middle(kMiB, '\0');
    ASSERT_EQ(static_cast<ssize_t>(kMiB),
              pread(check, middle.data(), middle.size(), kSize / 2));
    std::string hole(4096, 'x');
    ASSERT_EQ(4096, pread(check, hole.data(), hole.size(), kSize / 4));
    close(check);
    EXPECT_EQ(data, middle);
    EXPECT_EQ(std::string(4096, '\0'), hole);
    unlink(plain.c_str());
    unlink((pkg_ + "/sparse.bin").c_str());
    if (c.small_disk) {
      ASSERT_EQ(0, umount2(pkg_.c_str(), 0));
      mounts_.pop_back();
    }
  }
}

}  // namespace
}  // namespace korvane::fault_test
