// The mover on real folders, through the system's own platform.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "link_cases.h"
#include "move_tree.h"
#include "platform.h"
#include "posix_openat2.h"
#include "run_log.h"
#include "test_files.h"
#include "texts.h"
#include "working_link_check.h"

namespace korvane {
namespace {

using Lines = std::vector<std::string>;
using test::Exists;
using test::ReadAll;

// The system's platform, with notices recorded instead of shown (a notice
// would wait for Enter on a terminal).
class RecordingPlatform : public Platform {
 public:
  // The array is writable because argv takes char*, which a string literal does not give in C++.
  RecordingPlatform() {
    char name[] = "korvane";
    char* argv[] = {name, nullptr};
    system_ = CreateSystemPlatform(1, argv);
  }
  // Texts in the order they were shown, over the whole life of the platform: a test that moves
  // more than once has to clear them itself.
  Lines notices;

  // From here down the calls go straight to the system's platform, so that the mover meets real
  // folders and real errors. Echo, Notice and OpenLogViewer are the exceptions: the first and last
  // do nothing, and Notice keeps the text alone.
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
  std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) override {
    return system_->OpenWorkingFolder(path, untrusted_link);
  }
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override {
    system_->FlushCopies(outcomes);
  }
  bool CopyLackedRoom() override { return system_->CopyLackedRoom(); }
  std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                         int64_t wait_ms, bool* held_elsewhere,
                                         std::string* reason) override {
    return system_->HoldUpdate(path, wait_ms, held_elsewhere, reason);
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

// Writes |contents|, then sets both times to |mtime|. The stream is a temporary, closed at the end
// of its statement; were it still open, its later write would replace the time set here. The
// default lies in 2011, so such a file has a stamp and, as a namesake in the target, gets an
// existing-file line.
void WriteAll(const std::string& path, const std::string& contents,
              time_t mtime = 1317663000) {
  std::ofstream(path, std::ios::binary) << contents;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Relative path -> contents ("/" for a folder) of everything below |folder|.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> tree;
  // find prints a type letter, a space and the path below |folder| for every entry, such as "d
  // level0" or "f level0/f0". |folder| itself is left out, so an emptied folder gives an empty
  // map. Its path stands in single quotes and must hold none.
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
  // The log shows local times, so the zone is fixed to UTC before any move. The old value is
  // copied, as the pointer from getenv need not outlive setenv, and |had_tz_| tells an unset TZ
  // from an empty one.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp writes the folder's final name over the X's, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/korvane-move-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    src_ = root_ + "/upd";
    dst_ = root_ + "/pkg";
    mkdir(src_.c_str(), 0755);
    mkdir(dst_.c_str(), 0755);
  }
  // Puts the zone back as SetUp found it, so that later tests in the process do not run in UTC by
  // accident. The folders of a failed test are kept and named on stderr.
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
  // A folder gives an empty line and its own line, a file its stamp line and its arrow line, and
  // each of the twelve f0 files one more for its namesake: 12 * (2 + 6) + 12 = 108.
  EXPECT_EQ(12u * (2 + 3 * 2) + 12u, lines.size());
}

// Source and target are one folder. Copying a file onto itself must fail, because a copy taken as
// done would have the mover delete the one file there is. Just the folders are queued for removal
// then, and sub stays as it is not empty.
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
              // A real folder lists its entries in no set order, so the notices are sorted before
              // they are compared.
              Lines sorted = platform_.notices;
              std::sort(sorted.begin(), sorted.end());
              return sorted;
            }());
  EXPECT_EQ(before, Snapshot(src_));
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(), " -> " + src_ + "//a.dll"));
}

// lib is a folder in the update and a file in the target, data the other way round. No target
// folder can be made for lib, so the walk goes through it with a null target and a.dll fails
// there; data fails as a copy onto a folder. That makes two notices.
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

// A run cut after it put the update's file itself in place and before the
// update's name went leaves one file under both names. The next run ends
// that move as a copy's: the same lines, no notice, and only the working
// folder's name left.
TEST_F(MoveTreePosixTest, AMoveCutBeforeTheUpdatesNameWentIsEnded) {
  WriteAll(dst_ + "/landed.dll", "new landed");
  // A hard link stands for the cut move: one inode with a name in both folders. copied.dll is an
  // ordinary replacement to compare the log with.
  ASSERT_EQ(
      0, link((dst_ + "/landed.dll").c_str(), (src_ + "/landed.dll").c_str()));
  WriteAll(src_ + "/copied.dll", "new copied");
  WriteAll(dst_ + "/copied.dll", "old copied");
  struct stat landed;
  ASSERT_EQ(0, stat((dst_ + "/landed.dll").c_str(), &landed));
  Lines lines = Move(src_, dst_);
  EXPECT_TRUE(platform_.notices.empty());
  EXPECT_EQ((std::map<std::string, std::string>{{"copied.dll", "new copied"},
                                                {"landed.dll", "new landed"}}),
            Snapshot(dst_));
  EXPECT_TRUE(Snapshot(src_).empty());
  struct stat now;
  ASSERT_EQ(0, stat((dst_ + "/landed.dll").c_str(), &now));
  // The same inode shows that the file in place was kept and not written anew; the link count of 1
  // shows that the update's name is gone.
  EXPECT_EQ(landed.st_ino, now.st_ino);
  EXPECT_EQ(1u, now.st_nlink);
  // Each file's lines, its names aside, are a copy's over a namesake.
  auto lines_of = [&lines](const std::string& name) {
    Lines own;
    for (std::string line : lines) {
      const size_t at = line.find(name);
      if (at == std::string::npos) continue;
      line.erase(at, name.size());
      own.push_back(line);
    }
    return own;
  };
  Lines landed_lines = lines_of("landed.dll");
  Lines copied_lines = lines_of("copied.dll");
  ASSERT_EQ(3u, landed_lines.size());
  ASSERT_EQ(3u, copied_lines.size());
  // The stamps differ; what follows them does not.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(landed_lines[i]);
    // Takes a line from its last double space, which parts the stamp from the path. The arrow line
    // has none and is compared whole.
    auto tail = [](const std::string& line) {
      return line.substr(
          line.rfind("  ") == std::string::npos ? 0 : line.rfind("  "));
    };
    EXPECT_EQ(tail(copied_lines[i]), tail(landed_lines[i]));
    // The tail of an existing-file line no longer holds these words, so their presence is compared
    // separately.
    EXPECT_EQ(landed_lines[i].find("existing file") != std::string::npos,
              copied_lines[i].find("existing file") != std::string::npos);
  }
}

// 3661 seconds after the start of 1970 is 1:01:01 in UTC. That year lies before the first one a
// stamp can hold, so the log shows the time itself, odd second included, and the moved file must
// keep it.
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

// Whether |lines| holds |first| with |second| right after it.
bool HasLinePair(const Lines& lines, const std::string& first,
                 const std::string& second) {
  const Lines pair = {first, second};
  return std::search(lines.begin(), lines.end(), pair.begin(), pair.end()) !=
         lines.end();
}

// stat follows links, so for a link the result is the mode of the file it leads to. Where stat
// fails, the zeroed struct gives 0, which does not match the mode a test expects.
mode_t ModeOf(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Answers as a kernel without openat2 does, which makes the platform walk the way by hand.
long NoOpenat2(int, const char*, const void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

// The working folder's side from link_cases.h, all rows in one move, with
// the kernel's openat2 and with the way walked by hand.
TEST_F(MoveTreePosixTest, WorkingFolderLinkTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to uid 65534";
  namespace lw = link_cases::working;
  const std::string failed = kTextsUtf8.copy_failed;
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "with openat2" : "the way walked by hand");
    // Each pass has a folder of its own, so the second starts from a tree the first has not
    // touched.
    const std::string base = root_ + (openat2 ? "/kernel" : "/by-hand");
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
    auto at = [&base](const std::string& relative) {
      return base + "/" + relative;
    };
    // lchown changes the link itself; chown would follow it and change the owner of its target
    // instead.
    auto make_link = [](const std::string& target, const std::string& path,
                        lw::Maker maker) {
      return symlink(target.c_str(), path.c_str()) == 0 &&
             (maker == lw::Maker::kRoot ||
              lchown(path.c_str(), 65534, 65534) == 0);
    };
    // mkdir makes one level at a time, so the table has to list a folder before those inside it.
    for (const char* folder : lw::kFolders)
      ASSERT_EQ(0, mkdir(at(folder).c_str(), 0755)) << folder;
    for (const lw::File& file : lw::kFiles) {
      WriteAll(at(file.path), file.contents);
      ASSERT_EQ(0, chmod(at(file.path).c_str(), file.read_only ? 0444 : 0644));
    }
    for (const lw::HelperLink& link : lw::kHelperLinks)
      ASSERT_TRUE(make_link(link.target, at(link.path), link.made_by));
    const std::string wf = at(lw::kWorking);
    for (const lw::WorkingCase& c : lw::kWorkingCases) {
      SCOPED_TRACE(c.name);
      const std::string entry = wf + "/" + c.name;
      // A link gets |target| as it is written, so a relative one is read from the working folder;
      // a second name is a hard link to a path below |base|. Rows of another kind get no entry
      // here.
      if (c.kind == lw::Kind::kLink) {
        ASSERT_TRUE(make_link(c.target, entry, c.made_by));
      } else if (c.kind == lw::Kind::kSecondName) {
        ASSERT_EQ(0, link(at(c.target).c_str(), entry.c_str()));
      }
      const std::string shipped = at(lw::kUpdate) + "/" + c.shipped;
      ASSERT_EQ(0,
                system(("mkdir -p \"$(dirname '" + shipped + "')\"").c_str()));
      WriteAll(shipped, lw::ShippedContents(c));
    }

    Lines lines;
    if (openat2) {
      lines = Move(at(lw::kUpdate), wf);
    } else {
      // In force until the end of this block, so the checks below run with the real call again.
      internal::ScopedOpenat2Replacement no_openat2(NoOpenat2);
      lines = Move(at(lw::kUpdate), wf);
    }

    for (const lw::WorkingCase& c : lw::kWorkingCases) {
      SCOPED_TRACE(c.name);
      const std::string entry = wf + "/" + c.name;
      const std::string shipped = at(lw::kUpdate) + "/" + c.shipped;
      const std::string notice = failed + c.name + ".";
      lw::ExpectFilesOfRow(c, at);
      const std::string refused = lw::RefusalLine(c, entry);
      if (!refused.empty()) {
        EXPECT_TRUE(HasLinePair(lines, refused, notice));
      }
      // The entry was replaced, but the file it had led to was not written: |named| still holds
      // "outside" and is read-only. A copy made through the link or into the shared inode would
      // have changed that file too.
      if (c.outcome == lw::Outcome::kReplaced) {
        const std::string named =
            c.kind == lw::Kind::kLink ? wf + "/" + c.target : at(c.target);
        EXPECT_EQ("outside", ReadAll(named));
        EXPECT_EQ(0444u, ModeOf(named));
        // The line stays where the file korvane found there was
        // read-only; a link it does not follow is found as itself.
        const bool found_read_only =
            c.kind == lw::Kind::kSecondName || c.made_by == lw::Maker::kRoot;
        EXPECT_EQ(found_read_only, std::find(lines.begin(), lines.end(),
                                             "Changing Attributes of file " +
                                                 entry) != lines.end());
      }
      // Compared both ways, so that a notice for a row that should have none fails the test as
      // well.
      const bool notified =
          std::find(platform_.notices.begin(), platform_.notices.end(),
                    notice) != platform_.notices.end();
      EXPECT_EQ(c.outcome == lw::Outcome::kNotFollowed ||
                    c.outcome == lw::Outcome::kNotEntered,
                notified);
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "outside"}}),
              Snapshot(at("elsewhere")));
    // |platform_| outlives the pass; without this the first pass's notices would be counted in the
    // second.
    platform_.notices.clear();
  }
}

}  // namespace
}  // namespace korvane
