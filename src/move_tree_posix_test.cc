// The mover on real folders, through the system's own platform.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "move_tree.h"
#include "platform.h"
#include "run_log.h"
#include "test_files.h"

namespace korvane {
namespace {

using Lines = std::vector<std::string>;
using test::ReadAll;

// The system's platform, with notices recorded instead of shown (a notice
// would wait for Enter on a terminal).
class RecordingPlatform : public Platform {
 public:
  RecordingPlatform() {
    char name[] = "korvane";
    char* argv[] = {name, nullptr};
    system_ = CreateSystemPlatform(1, argv);
  }
  Lines notices;

  const Conventions& conventions() const override {
    return system_->conventions();
  }
  std::string CommandLine() override { return system_->CommandLine(); }
  std::string ModuleFileName() override { return system_->ModuleFileName(); }
  RegionalSettings ReadRegionalSettings() override {
    return system_->ReadRegionalSettings();
  }
  DateTime LocalTime() override { return system_->LocalTime(); }
  std::string LowerCaseAfterFirst(const std::string& name) override {
    return system_->LowerCaseAfterFirst(name);
  }
  bool FindExact(const std::string& path, FindData* data) override {
    return system_->FindExact(path, data);
  }
  uint32_t GetAttributes(const std::string& path) override {
    return system_->GetAttributes(path);
  }
  std::unique_ptr<Folder> OpenFolder(const std::string& path, bool update,
                                     std::string* reason) override {
    return system_->OpenFolder(path, update, reason);
  }
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override {
    system_->FlushCopies(outcomes);
  }
  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override {
    return system_->SameNameIgnoringCase(a, b);
  }
  bool SameFolder(const std::string& a, const std::string& b) override {
    return system_->SameFolder(a, b);
  }
  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override {
    return system_->ReadFile(path, contents, err);
  }
  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override {
    return system_->ReadOwnFile(path, contents, own, err);
  }
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override {
    return system_->ReplaceFile(path, text, err);
  }
  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override {
    return system_->AppendFile(path, contents, err);
  }
  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override {
    return system_->OpenMachineKey(key, err);
  }
  void Echo(const std::string&) override {}
  void Notice(const std::string&, const std::string& text) override {
    notices.push_back(text);
  }
  void WriteError(const std::string& text) override {
    system_->WriteError(text);
  }
  void OpenLogViewer(const std::string&) override {}

 private:
  std::unique_ptr<Platform> system_;
};

void WriteAll(const std::string& path, const std::string& contents,
              time_t mtime = 1317663000) {
  std::ofstream(path, std::ios::binary) << contents;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Relative path -> contents ("/" for a folder) of everything below |folder|.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::string cmd =
      "cd '" + folder + "' && find . -mindepth 1 -printf '%y %P\\n'";
  FILE* pipe = popen(cmd.c_str(), "r");
  char line[4096];
  while (pipe && fgets(line, sizeof line, pipe)) {
    std::string entry(line);
    entry.pop_back();
    std::string path = entry.substr(2);
    tree[path] = entry[0] == 'd' ? "/" : ReadAll(folder + "/" + path);
  }
  if (pipe) pclose(pipe);
  return tree;
}

class MoveTreePosixTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/korvane-move-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    src_ = root_ + "/upd";
    dst_ = root_ + "/pkg";
    mkdir(src_.c_str(), 0755);
    mkdir(dst_.c_str(), 0755);
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    if (HasFailure()) {
      fprintf(stderr, "test folders left in %s\n", root_.c_str());
    } else if (system(("rm -rf '" + root_ + "'").c_str()) != 0) {
      fprintf(stderr, "cannot remove %s\n", root_.c_str());
    }
  }

  Lines Move(const std::string& source, const std::string& target) {
    RunLog log(&platform_, "korvane");
    MoveTree(&platform_, &log, RegionalSettings(), source, target);
    return log.entries();
  }

  RecordingPlatform platform_;
  std::string root_, src_, dst_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(MoveTreePosixTest, DeepTreeMovesWhole) {
  std::map<std::string, std::string> update;
  std::string folder;
  for (int depth = 0; depth < 12; ++depth) {
    folder += (depth ? "/" : "") + std::string("level") + std::to_string(depth);
    mkdir((src_ + "/" + folder).c_str(), 0755);
    mkdir((dst_ + "/" + folder).c_str(), 0755);
    update[folder] = "/";
    for (int i = 0; i < 3; ++i) {
      std::string name = folder + "/f" + std::to_string(i);
      WriteAll(src_ + "/" + name, "new " + name);
      update[name] = "new " + name;
      if (i == 0) WriteAll(dst_ + "/" + name, "old");  // an older namesake
    }
  }
  WriteAll(dst_ + "/mine.cfg", "mine");
  update["mine.cfg"] = "mine";
  Lines lines = Move(src_, dst_);
  EXPECT_TRUE(platform_.notices.empty());
  EXPECT_EQ(update, Snapshot(dst_));
  EXPECT_TRUE(Snapshot(src_).empty());
  EXPECT_EQ(12u * (2 + 3 * 2) + 12u, lines.size());
}

TEST_F(MoveTreePosixTest, OneFolderWrittenTwoWaysLosesNothing) {
  WriteAll(src_ + "/a.dll", "a");
  mkdir((src_ + "/sub").c_str(), 0755);
  WriteAll(src_ + "/sub/b.dll", "b");
  mkdir((src_ + "/empty").c_str(), 0755);
  std::map<std::string, std::string> before = Snapshot(src_);
  before.erase("empty");  // a folder without files goes, as in any walk
  Lines lines = Move(src_, src_ + "/");
  EXPECT_EQ((Lines{"Помилка під час копіювання файлу a.dll.",
                   "Помилка під час копіювання файлу b.dll."}),
            [&] {
              Lines sorted = platform_.notices;
              std::sort(sorted.begin(), sorted.end());
              return sorted;
            }());
  EXPECT_EQ(before, Snapshot(src_));
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(), " -> " + src_ + "//a.dll"));
}

TEST_F(MoveTreePosixTest, NamesakesOfTheOtherKindStay) {
  mkdir((src_ + "/lib").c_str(), 0755);
  WriteAll(src_ + "/lib/a.dll", "a");
  WriteAll(dst_ + "/lib", "a file in the way");
  WriteAll(src_ + "/data", "new data");
  mkdir((dst_ + "/data").c_str(), 0755);
  WriteAll(dst_ + "/data/inside", "kept");
  Move(src_, dst_);
  EXPECT_EQ(2u, platform_.notices.size());
  EXPECT_EQ((std::map<std::string, std::string>{
                {"data", "new data"}, {"lib", "/"}, {"lib/a.dll", "a"}}),
            Snapshot(src_));
  EXPECT_EQ((std::map<std::string, std::string>{{"data", "/"},
                                                {"data/inside", "kept"},
                                                {"lib", "a file in the way"}}),
            Snapshot(dst_));
}

TEST_F(MoveTreePosixTest, FileWithoutStampIsMovedWithItsRealTime) {
  WriteAll(src_ + "/old.txt", "from 1970", 3661);
  Lines lines = Move(src_, dst_);
  EXPECT_EQ((Lines{"1/1/70 1:01:01 am  " + src_ + "/old.txt",
                   " -> " + dst_ + "/old.txt"}),
            lines);
  EXPECT_EQ("from 1970", ReadAll(dst_ + "/old.txt"));
  struct stat st;
  ASSERT_EQ(0, stat((dst_ + "/old.txt").c_str(), &st));
  EXPECT_EQ(3661, st.st_mtime);
}

}  // namespace
}  // namespace korvane
