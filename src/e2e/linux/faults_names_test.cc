// Runs of the built program on odd names (of files and of both folders),
// and on file systems that fold letter case or keep no Unix modes, owners
// or extended attributes (FAT, exFAT, NTFS through FUSE).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fault_fixture.h"

namespace korvane::fault_test {
namespace {

TEST_F(FaultTest, OddNamesAreMovedAsTheyAre) {
  const Lines kNames = {
      "100%s%n%d%%.txt",
      "it's \"quoted\"",
      " leading and trailing blanks ",
      "-rf",
      "--help",
      "-",
      "new\nline",
      "tab\there\r",
      "bad utf-8 \xff\xfe\xc3\x28",
      "$(echo no) `echo no` *?[a]",
      "back\\slash",
      "KORVANE.LOG.txt",
      std::string(255, 'x'),
      // 255 bytes of two-byte letters and one more byte.
      [] {
        std::string name;
        while (name.size() < 254) name += "я";
        return name + "z";
      }(),
  };
  Tree expected;
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::string& name = kNames[i];
    const std::string contents = "contents " + std::to_string(i);
    WriteFile(upd_ + "/" + name, contents);
    if (i % 2 == 0) WriteFile(pkg_ + "/" + name, "old", kOldTime);
    expected[name] = contents;
  }
  const std::string folder = "-dir %n \"q\" \xfe";
  mkdir((upd_ + "/" + folder).c_str(), 0755);
  WriteFile(upd_ + "/" + folder + "/\n", "newline only");
  expected[folder + "/"] = "";
  expected[folder + "/\n"] = "newline only";

  RunOptions options;
  options.args = {"-rf", "--help", "%s%n", "\"", "a\nb"};
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(expected, TreeOf(pkg_));
  EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
  const std::string log = Log();
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, log.find("  " + upd_ + "/" + name + "\n"));
    EXPECT_NE(std::string::npos, r.out.find("  " + upd_ + "/" + name + "\n"));
    EXPECT_NE(std::string::npos, log.find("\n -> " + pkg_ + "/" + name + "\n"));
  }
}

TEST_F(FaultTest, OddFolderNames) {
  // Both folders' paths hold blanks, quotes, percent signs, a leading dash
  // and bytes that are not UTF-8; the update's also a line end and a blank
  // at the end (the registry's Path is read without blanks at its ends).
  const std::string upd = root_ + "/-upd %s 'q' \"d\" \xff\nx ";
  const std::string pkg = root_ + "/-pkg %n \\\"w\" \xfe";
  ASSERT_EQ(0, rename(upd_.c_str(), upd.c_str()));
  ASSERT_EQ(0, rename(pkg_.c_str(), pkg.c_str()));
  upd_ = upd;
  pkg_ = pkg;
  exe_ = upd_ + "/korvane";
  WriteFile(reg_, RegistryText(pkg_));
  WriteFile(upd_ + "/a.txt", "a");
  WriteFile(pkg_ + "/a.txt", "old", kOldTime);

  Result r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1, 17) + "  " + upd_ +
                "/a.txt\n existing file: 01/02/10 13:00:00  " + pkg_ +
                "/a.txt\n -> " + pkg_ + "/a.txt\n",
            AfterStartLine(Log()));
  EXPECT_EQ((Tree{{"a.txt", "a"}}), TreeOf(pkg_));
  EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
}

// An update unpacked where letter case counts may hold names that a working
// folder which folds case takes for one: of each such pair one file lands,
// the other stays in the update, and no copy replaces one this run placed.
TEST_F(FaultTest, CaseTwinsOnAFileSystemThatFoldsCase) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  struct Twins {
    std::string folder;  // "" or "d/"
    std::string first, second;
    // The spelling under which the working folder held an old file, or null.
    const char* old;
  };
  const struct {
    const char* name;
    const char* make;   // the image's file system, made on $IMG
    const char* mount;  // mounts $IMG, or the loop device $DEV, on $DIR
    bool loop;
  } kFileSystems[] = {
      {"exFAT, exfat-fuse", "mkfs.exfat \"$IMG\"",
       "mount.exfat-fuse \"$DEV\" \"$DIR\"", true},
      {"NTFS ignoring case, lowntfs-3g", "mkntfs -q -F -f \"$IMG\"",
       "lowntfs-3g -o ignore_case \"$IMG\" \"$DIR\"", false},
  };
  for (const auto& fs : kFileSystems) {
    SCOPED_TRACE(fs.name);
    const std::string image = io_ + "/image";
    const std::string env = "export IMG='" + image + "' DIR='" + pkg_ + "'; ";
    ASSERT_EQ(0, system((env + "truncate -s 8M \"$IMG\" && " + fs.make +
                         " >/dev/null 2>&1")
                            .c_str()))
        << "needs exfatprogs, exfat-fuse and ntfs-3g (scripts/setup.sh)";
    const std::string mount =
        env + (fs.loop ? "DEV=$(losetup --find --show \"$IMG\") && " +
                             std::string(fs.mount) + " && losetup -d \"$DEV\""
                       : std::string(fs.mount));
    ASSERT_EQ(0, system(mount.c_str())) << mount;
    mounts_.push_back(pkg_);

    // Old namesakes spelled as either twin: exfat-fuse numbers each
    // spelling of one file anew, so only the names tell the twins apart.
    const std::vector<Twins> twins = {{"", "A.txt", "a.txt", nullptr},
                                      {"d/", "X.cfg", "x.cfg", nullptr},
                                      {"", "b.txt", "B.txt", "b.txt"},
                                      {"", "c.txt", "C.txt", "C.txt"}};
    unlink((upd_ + "/korvane.log").c_str());
    mkdir((upd_ + "/d").c_str(), 0755);
    WriteFile(upd_ + "/plain.txt", "plain");
    for (const Twins& t : twins) {
      WriteFile(upd_ + "/" + t.folder + t.first, "first " + t.first);
      WriteFile(upd_ + "/" + t.folder + t.second, "second " + t.second);
      if (t.old) WriteFile(pkg_ + "/" + t.folder + t.old, "old", kOldTime);
    }

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("plain", ReadAll(pkg_ + "/plain.txt"));
    size_t failures = 0;
    for (const Twins& t : twins) {
      SCOPED_TRACE(t.folder + t.first);
      const std::string from = upd_ + "/" + t.folder;
      const bool first_stays = Exists(from + t.first);
      const bool second_stays = Exists(from + t.second);
      EXPECT_NE(first_stays, second_stays) << "one of the two must stay";
      const std::string& stays = first_stays ? t.first : t.second;
      const std::string& moved = first_stays ? t.second : t.first;
      EXPECT_EQ((first_stays ? "first " : "second ") + stays,
                ReadAll(from + stays));
      // The working folder holds the moved one, under either name.
      const Lines names = SortedNames(pkg_ + "/" + t.folder);
      EXPECT_EQ(1, std::count(names.begin(), names.end(), t.first) +
                       std::count(names.begin(), names.end(), t.second));
      EXPECT_EQ((first_stays ? "second " : "first ") + moved,
                ReadAll(pkg_ + "/" + t.folder + moved));
      const std::string failed = kCopyFailed + stays + ".";
      EXPECT_NE(std::string::npos, Log().find("\n" + failed + "\n")) << Log();
      if (r.err.find(Notice(failed)) != std::string::npos) ++failures;
    }
    EXPECT_EQ(twins.size(), failures) << r.err;
    size_t notices = 0;
    for (size_t at = 0;
         (at = r.err.find("korvane\n" + kCopyFailed, at)) != std::string::npos;
         ++at) {
      ++notices;
    }
    EXPECT_EQ(twins.size(), notices) << r.err;

    ASSERT_EQ(0, umount2(pkg_.c_str(), 0)) << strerror(errno);
    mounts_.pop_back();
    unlink(image.c_str());
    ASSERT_EQ(0, system(("rm -rf '" + upd_ + "/d' '" + pkg_ + "'/*").c_str()));
    for (const Twins& t : twins) {
      unlink((upd_ + "/" + t.first).c_str());
      unlink((upd_ + "/" + t.second).c_str());
    }
  }
}

// A working folder and an update folder on file systems that keep no Unix
// modes, owners or extended attributes (a portable install on a USB stick):
// the update lands whole, without them, and the log is saved.
TEST_F(FaultTest, FileSystemsWithoutUnixModes) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  const struct {
    const char* name;
    const char* make;   // makes the file system on $IMG
    const char* mount;  // mounts $IMG on $DIR
  } kFileSystems[] = {
      {"FAT, fusefat", "mkfs.fat \"$IMG\"", "fusefat -o rw+ \"$IMG\" \"$DIR\""},
      {"exFAT, exfat-fuse", "mkfs.exfat \"$IMG\"",
       "DEV=$(losetup --find --show \"$IMG\") && mount.exfat-fuse \"$DEV\" "
       "\"$DIR\" && losetup -d \"$DEV\""},
  };
  const std::string exe = ReadAll(exe_);
  const std::string ini = ReadAll(upd_ + "/softname.ini");
  for (const auto& fs : kFileSystems) {
    SCOPED_TRACE(fs.name);
    for (const std::string& folder : {upd_, pkg_}) {
      const std::string image = io_ + "/image" + std::to_string(mounts_.size());
      const std::string env =
          "export IMG='" + image + "' DIR='" + folder + "'; ";
      ASSERT_EQ(0, system(("rm -rf '" + folder + "'/*").c_str()));
      // fusefat ends well even where it did not mount.
      ASSERT_EQ(0, system((env + "truncate -s 32M \"$IMG\" && " + fs.make +
                           " >/dev/null 2>&1 && " + fs.mount +
                           " >/dev/null && mountpoint -q \"$DIR\"")
                              .c_str()))
          << "needs dosfstools, fusefat, exfatprogs and exfat-fuse "
             "(scripts/setup.sh)";
      mounts_.push_back(folder);
    }
    WriteFile(exe_, exe);
    chmod(exe_.c_str(), 0755);
    WriteFile(upd_ + "/softname.ini", ini);
    Tree expected;
    mkdir((upd_ + "/sub").c_str(), 0755);
    mkdir((pkg_ + "/sub").c_str(), 0755);
    expected["sub/"] = "";
    for (int i = 0; i < 8; ++i) {
      const std::string name = (i % 2 ? "sub/f" : "f") + std::to_string(i);
      const std::string contents = "new " + name;
      WriteFile(upd_ + "/" + name, contents);
      if (i % 3 == 0) chmod((upd_ + "/" + name).c_str(), 0755);
      if (i < 4) WriteFile(pkg_ + "/" + name, "old " + name, kOldTime);
      expected[name] = contents;
    }
    WriteFile(pkg_ + "/own.cfg", "mine", kOldTime);
    expected["own.cfg"] = "mine";

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, Occurrences(r.err, "korvane\n")) << r.err.substr(0, 300);
    EXPECT_EQ(expected, TreeOf(pkg_));
    EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
    EXPECT_EQ(8u, Occurrences(Log(), " -> " + pkg_ + "/")) << Log();

    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, umount2(mounts_.back().c_str(), 0)) << strerror(errno);
      mounts_.pop_back();
    }
    ASSERT_EQ(0, system(("rm -f '" + io_ + "'/image*").c_str()));
  }
}

}  // namespace
}  // namespace korvane::fault_test
