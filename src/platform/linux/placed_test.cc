#include "placed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace korvane::internal {
namespace {

TEST(InodeSetTest, HoldsWhatWasAddedAndNothingElse) {
  for (int count : {0, 1, 2, 3, 7, 8, 1000, 4097}) {
    SCOPED_TRACE(count);
    std::mt19937_64 random(count);
    InodeSet set;
    std::set<ino_t> expected;
    for (int i = 0; i < count; ++i) {
      // Small numbers, so that some come twice.
      const ino_t ino = random() % (2 * count + 1);
      set.Add(ino);
      expected.insert(ino);
    }
    for (ino_t ino = 0; ino <= static_cast<ino_t>(2 * count + 2); ++ino) {
      ASSERT_EQ(expected.count(ino) > 0, set.Contains(ino)) << ino;
    }
    EXPECT_FALSE(set.Contains(~static_cast<ino_t>(0)));
  }
}

class PlacedEntriesTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-placed-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    ASSERT_EQ(0, system(("rm -rf '" + root_ + "'").c_str()));
  }
  std::shared_ptr<FolderHandle> Folder(const std::string& name) {
    const std::string path = root_ + "/" + name;
    mkdir(path.c_str(), 0755);
    auto fd = std::make_shared<const UniqueFd>(
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return std::make_shared<FolderHandle>(&cache_, fd);
  }
  struct stat Make(const std::string& path) {
    const int fd = open((root_ + "/" + path).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    struct stat st = {};
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(0, fstat(fd, &st));
    close(fd);
    return st;
  }
  std::string root_;
  DescriptorCache cache_{16};
};

// A folder that keeps case is seen to, and then costs no memory per name;
// one where the other spelling finds an entry keeps its names.
TEST_F(PlacedEntriesTest, NamesAreKeptOnlyWhereAFolderMayFoldCase) {
  struct Case {
    const char* folder;
    // Made beforehand, not placed: the first placed name with the case of
    // each letter swapped.
    std::vector<const char*> twins;
    std::vector<const char*> placed;
    size_t kept;
  };
  const Case kCases[] = {
      {"keeps", {}, {"A.txt", "b.txt", "C", "d"}, 0},
      {"digits", {}, {"1", "2.0", "-_"}, 0},
      {"twin first", {"a.TXT"}, {"A.txt", "b.txt"}, 2},
      {"twin later", {"b.TXT"}, {"A.txt", "B.txt"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.folder);
    PlacedEntries placed;
    std::shared_ptr<FolderHandle> folder = Folder(c.folder);
    for (const char* twin : c.twins) Make(std::string(c.folder) + "/" + twin);
    std::vector<struct stat> files;
    for (const char* name : c.placed) {
      files.push_back(Make(std::string(c.folder) + "/" + name));
      placed.Add(files.back(), *folder, name);
    }
    EXPECT_EQ(c.kept, placed.NamesKept());
    for (const struct stat& st : files) EXPECT_TRUE(placed.Has(st));
    const struct stat other = Make(std::string(c.folder) + "/not placed");
    EXPECT_FALSE(placed.Has(other));
  }
}

// Where the names are kept, a spelling that the listing does not show beside
// the one placed is refused; one it shows beside it is a name of its own.
TEST_F(PlacedEntriesTest, AnotherSpellingIsToldByTheListing) {
  PlacedEntries placed;
  std::shared_ptr<FolderHandle> folder = Folder("f");
  Make("f/a.TXT");
  placed.Add(Make("f/A.txt"), *folder, "A.txt");
  ASSERT_EQ(1u, placed.NamesKept());
  const int fd = open((root_ + "/f").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(placed.AnotherSpelling(*folder, fd, "a.TXT"));
  EXPECT_FALSE(placed.AnotherSpelling(*folder, fd, "A.txt"));
  // The listing no longer shows the twin: the two spellings count as one.
  ASSERT_EQ(0, unlink((root_ + "/f/a.TXT").c_str()));
  EXPECT_TRUE(placed.AnotherSpelling(*folder, fd, "a.TXT"));
  EXPECT_TRUE(placed.AnotherSpelling(*folder, fd, "a.txt"));
  close(fd);
}

}  // namespace
}  // namespace korvane::internal
