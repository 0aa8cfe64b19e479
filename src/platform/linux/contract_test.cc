// The platform's rules, run on the Linux platform in a real temporary
// folder.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "testing/platform_contract.h"

namespace korvane::contract {
namespace {

// The user that less trusted links belong to.
constexpr uid_t kNobody = 65534;

// A descriptor of another open file description, as another program has.
class FdHolder : public World::Holder {
 public:
  explicit FdHolder(int fd) : fd_(fd) {}
  ~FdHolder() override { close(fd_); }
  bool Write(const std::string& contents) override {
    return pwrite(fd_, contents.data(), contents.size(), 0) ==
           static_cast<ssize_t>(contents.size());
  }

 private:
  int fd_;
};

class LinuxWorld : public World {
 public:
  LinuxWorld() {
    char folder[] = "/tmp/korvane-contract-XXXXXX";
    if (mkdtemp(folder) != nullptr) root_ = folder;
    for (const char* name : {"upd", "app", "out"}) MakeFolder(name);
    char program[] = "korvane";
    char* argv[] = {program, nullptr};
    platform_ = CreateSystemPlatform(1, argv);
  }
  ~LinuxWorld() override {
    platform_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  Platform* platform() override { return platform_.get(); }
  std::string PathOf(const std::string& relative) override {
    return root_ + "/" + relative;
  }
  void MakeFolder(const std::string& relative) override {
    std::filesystem::create_directories(PathOf(relative));
  }
  void MakeFile(const std::string& relative,
                const std::string& contents) override {
    const std::string path = PathOf(relative);
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }
  std::optional<std::string> Contents(const std::string& relative) override {
    struct stat st;
    if (stat(PathOf(relative).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    std::ifstream in(PathOf(relative), std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
  bool Exists(const std::string& relative) override {
    struct stat st;
    return lstat(PathOf(relative).c_str(), &st) == 0;
  }
  void MakeReadOnly(const std::string& relative) override {
    chmod(PathOf(relative).c_str(), 0444);
  }
  bool IsReadOnly(const std::string& relative) override {
    struct stat st;
    return lstat(PathOf(relative).c_str(), &st) == 0 &&
           (st.st_mode & S_IWUSR) == 0;
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return rename(PathOf(from).c_str(), PathOf(to).c_str()) == 0;
  }
  bool MakeLink(const std::string& relative, const std::string& target,
                Maker maker, std::string* why) override {
    if (symlink(target.c_str(), PathOf(relative).c_str()) != 0) {
      *why = "no symbolic link could be made";
      return false;
    }
    if (maker == Maker::kUntrusted &&
        lchown(PathOf(relative).c_str(), kNobody, kNobody) != 0) {
      *why = "a link of another user needs root to be made";
      return false;
    }
    return true;
  }
  bool MakeSecondName(const std::string& relative, const std::string& existing,
                      std::string* why) override {
    if (link(PathOf(existing).c_str(), PathOf(relative).c_str()) != 0) {
      *why = "no second name could be made";
      return false;
    }
    return true;
  }
  std::function<void()> Start(int ms, std::function<void()> body) override {
    auto thread = std::make_shared<std::thread>([ms, body] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      body();
    });
    return [thread] { thread->join(); };
  }
  std::unique_ptr<Holder> HoldOpen(const std::string& relative,
                                   std::string* why) override {
    const int fd = open(PathOf(relative).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = "the file could not be opened for writing";
      return nullptr;
    }
    return std::make_unique<FdHolder>(fd);
  }
  std::optional<std::string> IdOf(const std::string& relative) override {
    struct stat st;
    if (lstat(PathOf(relative).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  bool LinksAreEntriesOfTheirOwn(std::string*) override { return true; }
  bool FoldsCase(std::string* why) override {
    *why =
        "the temporary folder's file system keeps letter case; "
        "FaultTest.CaseTwinsOnAFileSystemThatFoldsCase runs the rule on "
        "exFAT and on NTFS that ignores case";
    return false;
  }

 private:
  std::string root_;
  std::unique_ptr<Platform> platform_;
};

INSTANTIATE_TEST_SUITE_P(Linux, PlatformContract,
                         testing::Values(Implementation{
                             "Linux",
                             [] { return std::make_unique<LinuxWorld>(); }}),
                         ImplementationName);

}  // namespace
}  // namespace korvane::contract
