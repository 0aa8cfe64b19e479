#include "descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace korvane::internal {
namespace {

SharedFd OpenAt(int dir, const std::string& name) {
  return std::make_shared<const UniqueFd>(
      openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SameFolder(int fd, const std::string& path) {
  struct stat a;
  struct stat b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && SameFile(a, b);
}

class FolderHandleTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-handles-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    ASSERT_EQ(0, mkdir((root_ + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/a/b").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/other").c_str(), 0755));
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  std::string root_;
};

// A handle whose descriptor the cache let go opens the same folder again,
// and nothing else: a folder renamed, replaced or swapped for a link
// meanwhile is not opened in its place.
TEST_F(FolderHandleTest, ClosedFoldersOpenAgainOnlyAsThemselves) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;  // given the root
    int error;                                       // 0: opened again as a/b
  } kCases[] = {
      {"unchanged", [](const std::string&) {}, 0},
      {"parent renamed away",
       [](const std::string& root) {
         ASSERT_EQ(0, rename((root + "/a").c_str(), (root + "/gone").c_str()));
       },
       ENOENT},
      {"parent replaced by another folder",
       [](const std::string& root) {
         ASSERT_EQ(0, rename((root + "/a").c_str(), (root + "/gone").c_str()));
         ASSERT_EQ(0, rename((root + "/other").c_str(), (root + "/a").c_str()));
         ASSERT_EQ(0, mkdir((root + "/a/b").c_str(), 0755));
       },
       ESTALE},
      {"folder replaced by a link to itself",
       [](const std::string& root) {
         ASSERT_EQ(0,
                   rename((root + "/a/b").c_str(), (root + "/moved").c_str()));
         ASSERT_EQ(0,
                   symlink((root + "/moved").c_str(), (root + "/a/b").c_str()));
       },
       ENOTDIR},  // O_DIRECTORY with O_NOFOLLOW refuses a link so
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    DescriptorCache cache(1);
    auto top =
        std::make_shared<FolderHandle>(&cache, OpenAt(AT_FDCWD, root_.c_str()));
    auto a = std::make_shared<FolderHandle>(&cache, top, "a", false,
                                            OpenAt(top->Open()->get(), "a"));
    auto b = std::make_shared<FolderHandle>(&cache, a, "b", false,
                                            OpenAt(a->Open()->get(), "b"));
    // A cache of one keeps only b; a is closed.
    EXPECT_EQ(1u, cache.size());
    c.change(root_);
    auto other = std::make_shared<FolderHandle>(
        &cache, top, "x", false, OpenAt(top->Open()->get(), "."));
    // Now b is closed too, and must be opened again through a.
    errno = 0;
    SharedFd fd = b->Open();
    if (c.error == 0) {
      ASSERT_TRUE(fd);
      EXPECT_TRUE(SameFolder(fd->get(), root_ + "/a/b"));
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(c.error, errno);
    }
  }
}

// However deep the walk, the cache holds no more than its capacity.
TEST_F(FolderHandleTest, DeepChainsKeepTheCacheBounded) {
  constexpr int kDepth = 300;
  std::string path = root_;
  for (int i = 0; i < kDepth; ++i) {
    path += "/d";
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  }
  DescriptorCache cache(16);
  std::shared_ptr<FolderHandle> handle =
      std::make_shared<FolderHandle>(&cache, OpenAt(AT_FDCWD, root_.c_str()));
  std::shared_ptr<FolderHandle> top = handle;
  std::vector<std::shared_ptr<FolderHandle>> chain;
  for (int i = 0; i < kDepth; ++i) {
    handle = std::make_shared<FolderHandle>(&cache, handle, "d", false,
                                            OpenAt(handle->Open()->get(), "d"));
    chain.push_back(handle);
    EXPECT_LE(cache.size(), 16u);
  }
  // Back up the chain, each folder opened again as the walk returns to it.
  for (int i = kDepth - 1; i >= 0; --i) {
    SharedFd fd = chain[i]->Open();
    ASSERT_TRUE(fd) << i;
    std::string expected = root_;
    for (int level = 0; level <= i; ++level) expected += "/d";
    EXPECT_TRUE(SameFolder(fd->get(), expected)) << i;
    EXPECT_LE(cache.size(), 16u);
  }
}

}  // namespace
}  // namespace korvane::internal
