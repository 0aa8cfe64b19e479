// korvane.exe under Wine near and past the limits of paths, and a listing
// that falls back to other classes or breaks off.

#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

// CreateFileA takes paths of up to 260 characters under Wine. A temporary
// name is longer than many file names: where it alone makes the path too
// long, the target is written in place. Wine's MoveFileExA takes longer
// paths: a target beyond the limit beside a temporary file that fits is
// still put in place.
TEST_F(WineRunTest, WorkingFolderBeyondThePathLimit) {
  constexpr size_t kLimit = 260;
  // The working folder's path is 236 characters long: names and temporary
  // files beside its own files and those of a sub-folder 10 letters long
  // reach past 260 characters, which no entry opened beneath its folder
  // minds.
  pkg_ = root_ + "/" + std::string(236 - 2 - root_.size() - 1, 'p');
  ASSERT_EQ(0, mkdir(pkg_.c_str(), 0755));
  const std::string p = Win(pkg_);
  const std::string u = Win(upd_);
  ASSERT_EQ(236u, p.size());
  const std::string sub(10, 's');
  const std::string at_limit(kLimit - p.size() - 1, 'm');       // 23 letters
  const std::string beyond(kLimit - p.size(), 'n');             // 24 letters
  const std::string sub_at_limit(kLimit - p.size() - 12, 'y');  // 12 letters
  const std::string sub_beyond(kLimit - p.size() - 11, 'z');    // 13 letters
  ASSERT_EQ(kLimit, (p + "\\" + at_limit).size());
  ASSERT_EQ(kLimit, (p + "\\" + sub + "\\" + sub_at_limit).size());
  WriteIni();
  mkdir((upd_ + "/" + sub).c_str(), 0755);
  mkdir((pkg_ + "/" + sub).c_str(), 0755);
  for (const std::string& name :
       {std::string("a.dll"), at_limit, beyond, sub + "/b.dll", sub + "/x",
        sub + "/" + sub_at_limit, sub + "/" + sub_beyond}) {
    WriteAll(upd_ + "/" + name, "new " + name);
  }
  WriteAll(pkg_ + "/a.dll", "old", kOldTime);
  WriteAll(pkg_ + "/" + sub + "/b.dll", "old", kOldTime);
  const ino_t a_before = Inode(pkg_ + "/a.dll");
  const ino_t b_before = Inode(pkg_ + "/" + sub + "/b.dll");
  SetPath("REG_SZ", p);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  const std::string us = u + "\\" + sub;
  const std::string ps = p + "\\" + sub;
  EXPECT_EQ(LogText({kCopying,
                     "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\a.dll",
                     " existing file: " + kOldText + "  " + p + "\\a.dll",
                     " -> " + p + "\\a.dll",
                     kNewText + "  " + u + "\\" + at_limit,
                     " -> " + p + "\\" + at_limit,
                     kNewText + "  " + u + "\\" + beyond,
                     " -> " + p + "\\" + beyond,
                     "",
                     "<DIR> " + us + " moving files...",
                     kNewText + "  " + us + "\\b.dll",
                     " existing file: " + kOldText + "  " + ps + "\\b.dll",
                     " -> " + ps + "\\b.dll",
                     kNewText + "  " + us + "\\x",
                     " -> " + ps + "\\x",
                     kNewText + "  " + us + "\\" + sub_at_limit,
                     " -> " + ps + "\\" + sub_at_limit,
                     kNewText + "  " + us + "\\" + sub_beyond,
                     " -> " + ps + "\\" + sub_beyond}),
            AfterStartLine(Log()));
  // Both copies were put in place in one step.
  EXPECT_NE(a_before, Inode(pkg_ + "/a.dll"));
  EXPECT_NE(b_before, Inode(pkg_ + "/" + sub + "/b.dll"));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"a.dll", "new a.dll"},
                {at_limit, "new " + at_limit},
                {beyond, "new " + beyond},
                {sub + "/", ""},
                {sub + "/b.dll", "new " + sub + "/b.dll"},
                {sub + "/x", "new " + sub + "/x"},
                {sub + "/" + sub_at_limit, "new " + sub + "/" + sub_at_limit},
                {sub + "/" + sub_beyond, "new " + sub + "/" + sub_beyond}}),
            Tree(pkg_));
  EXPECT_EQ(kNewTime, ModTime(pkg_ + "/" + sub + "/x"));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
            SortedNames(upd_));
}

// Makes |levels| nested folders |name| in |folder|, with the file "f" in
// each that holds its level, through descriptors: a deep tree's paths are
// longer than a host path may be.
bool MakeChain(const std::string& folder, const std::string& name, int levels) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < levels && dir >= 0; ++level) {
    int sub = -1;
    if (mkdirat(dir, name.c_str(), 0755) == 0) {
      sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    }
    close(dir);
    dir = sub;
    int file = dir >= 0 ? openat(dir, "f", O_WRONLY | O_CREAT, 0644) : -1;
    const std::string text = "level " + std::to_string(level);
    bool written = file >= 0 && write(file, text.data(), text.size()) ==
                                    static_cast<ssize_t>(text.size());
    if (file >= 0) close(file);
    if (!written && dir >= 0) {
      close(dir);
      dir = -1;
    }
  }
  if (dir < 0) return false;
  close(dir);
  return true;
}

// How many levels of such a chain in |folder| hold their file whole.
int CountChain(const std::string& folder, const std::string& name) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  int whole = 0;
  for (int level = 0; dir >= 0; ++level) {
    int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = sub;
    if (dir < 0) break;
    int file = openat(dir, "f", O_RDONLY);
    char text[32] = {};
    if (file >= 0 && read(file, text, sizeof text - 1) > 0 &&
        "level " + std::to_string(level) == text) {
      ++whole;
    }
    if (file >= 0) close(file);
  }
  return whole;
}

// An update whose tree reaches past 260 characters is entered and moved to
// its deepest folder: entering a folder does not depend on its path's
// length. Wine itself spells every path as a host path, which may not be
// longer than 4,096 bytes: what lies deeper cannot be reached, and is named
// in the log and shown, and stays in the update.
TEST_F(WineRunTest, UpdateTreeBeyondThePathLimit) {
  const std::string name(23, 'f');
  const struct {
    int levels;
    bool whole;  // else past what Wine can reach
  } kCases[] = {{12, true}, {200, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.levels);
    MakeRoot("/tmp/korvane-wine-XXXXXX");
    ASSERT_EQ(0, mkdir((root_ + "/deep").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/deep/a").c_str(), 0755));
    ASSERT_EQ(0, rename(upd_.c_str(), (root_ + "/deep/a/upd").c_str()));
    upd_ = root_ + "/deep/a/upd";
    WriteIni();
    ASSERT_TRUE(MakeChain(upd_, name, c.levels));
    SetPath("REG_SZ", Win(pkg_));

    RunResult r = Run();

    EXPECT_EQ(0, r.status);
    const int moved = CountChain(pkg_, name);
    if (c.whole) {
      ExpectNotices(r, {});
      EXPECT_EQ(c.levels, moved);
      EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
                SortedNames(upd_));
    } else {
      // Every file is whole in one of the two folders, and the first folder
      // that could not be reached is named.
      EXPECT_EQ(c.levels, moved + CountChain(upd_, name));
      EXPECT_LT(moved, c.levels);
      const std::string log = Log();
      EXPECT_NE(std::string::npos, log.find(" cannot be opened: ")) << log;
    }
  }
}

// Where a file system refuses the richer classes of directory information,
// a listing falls back to poorer ones and lists the same entries; a listing
// that breaks off part-way says why.
TEST_F(WineRunTest, ListingFallsBackAndSaysWhyItBrokeOff) {
  ASSERT_TRUE(Exists(KORVANE_WINE_LISTER))
      << KORVANE_WINE_LISTER << " is missing: build it first";
  const std::string folder = root_ + "/listed";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0755));
  WriteAll(folder + "/a.txt", "a");
  WriteAll(folder + "/b.txt", "b");
  const Lines kAll = {".", "..", "a.txt", "b.txt", "sub"};
  const struct {
    const char* mode;
    const char* classes;  // asked for, in order
    bool broken;
  } kCases[] = {
      {"all", "classes 37 37", false},
      {"full", "classes 37 2 2", false},
      {"plain", "classes 37 2 1 1", false},
      {"break", "classes 37 37", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    Output out = World().Wine({KORVANE_WINE_LISTER, Win(folder), c.mode});
    ASSERT_EQ(0, out.status) << out.out;
    Lines names;
    std::string classes, failure;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("classes", 0) == 0) {
        classes = line;
      } else if (line.rfind("failure ", 0) == 0) {
        failure = line.substr(8);
      } else {
        names.push_back(line.substr(0, line.rfind(' ')));
      }
    }
    EXPECT_EQ(c.classes, classes);
    std::sort(names.begin(), names.end());
    if (c.broken) {
      // One entry a batch: the first came, then the failure.
      EXPECT_EQ(1u, names.size());
      EXPECT_NE(std::string::npos, failure.find("(5)")) << failure;
    } else {
      EXPECT_EQ(kAll, names);
      EXPECT_EQ("", failure);
    }
  }
}

}  // namespace
}  // namespace korvane::wine_test
