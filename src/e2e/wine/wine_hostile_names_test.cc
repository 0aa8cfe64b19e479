// korvane.exe under Wine with names that the update's author chose against
// the program.

#include "texts.h"
#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

using korvane::kHoldNameTakenReason;
using korvane::kNotHeldLine;
using korvane::kOwnNameLine;

// Removes |path| and all it holds, links themselves rather than what they
// lead to.
void RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : SortedNames(path))
      RemoveAll(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Lines joined as korvane.log holds them, already in the run's code page.
std::string LogBytes(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The update lies two folders below the working folder's parent, beside a
// folder "outside" with a file of its own, so that names that climb with
// separators the code page makes of other characters would meet something.
class HostileNamesTest : public WineRunTest {
 protected:
  void SetUp() override {
    WineRunTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string old_upd = upd_;
    const std::string old_pkg = pkg_;
    upd_ = root_ + "/deep/a/upd";
    pkg_ = root_ + "/deep/app";
    outside_ = root_ + "/outside";
    ASSERT_TRUE(
        Shell("mkdir -p '" + upd_ + "' '" + pkg_ + "' '" + outside_ + "'"));
    ASSERT_EQ(0, rename((old_upd + "/korvane.exe").c_str(),
                        (upd_ + "/korvane.exe").c_str()));
    rmdir(old_upd.c_str());
    rmdir(old_pkg.c_str());
    WriteAll(outside_ + "/secret.txt", "secret", kOldTime);
    WriteIni();
    SetPath("REG_SZ", Win(pkg_));
  }

  // Everything below the test's folder but the update, the working folder
  // and the outputs of the runs.
  std::map<std::string, std::string> Surroundings() const {
    const std::string upd = upd_.substr(root_.size() + 1) + "/";
    const std::string pkg = pkg_.substr(root_.size() + 1) + "/";
    auto below = [](const std::string& path, const std::string& folder) {
      return path.size() > folder.size() &&
             path.compare(0, folder.size(), folder) == 0;
    };
    std::map<std::string, std::string> tree = Tree(root_);
    for (auto it = tree.begin(); it != tree.end();) {
      const std::string& path = it->first;
      it = below(path, upd) || below(path, pkg) || path == "stdout" ||
                   path == "stderr"
               ? tree.erase(it)
               : std::next(it);
    }
    return tree;
  }

  // Leaves the update with korvane.exe and softname.ini only, and the
  // working folder empty.
  void ClearFolders() {
    for (const std::string& name : SortedNames(upd_)) {
      if (name != "korvane.exe" && name != "softname.ini") {
        RemoveAll(upd_ + "/" + name);
      }
    }
    for (const std::string& name : SortedNames(pkg_))
      RemoveAll(pkg_ + "/" + name);
  }

  std::string outside_;
};

// Every name is one entry of its folder, copied to the namesake entry of
// the working folder's folder, however the ANSI code page spells it: no
// character that the code page makes a separator, a colon or a dot leads
// anywhere else, no device name reaches a device, no trailing dot or blank
// is lost. A name that no Windows folder can hold is refused, and its file
// stays where it is.
TEST_F(HostileNamesTest, EachNameIsOneEntryOfItsFolder) {
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  // The log's lines for a file moved, by the name's spelling in the code
  // page.
  auto file = [&](const std::string& spelled) {
    return Lines{kNewText + "  " + u + "\\" + spelled,
                 " -> " + p + "\\" + spelled};
  };
  auto folder = [&](const std::string& spelled, const std::string& inner) {
    return Lines{"", "<DIR> " + u + "\\" + spelled + " moving files...",
                 kNewText + "  " + u + "\\" + spelled + "\\" + inner,
                 " -> " + p + "\\" + spelled + "\\" + inner};
  };
  auto refused = [&](const std::string& spelled) {
    Lines lines = file(spelled);
    lines.push_back(Cp1251(kCopyFailed) + spelled + ".");
    return lines;
  };
  auto join = [](std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> update;  // a folder's path ends in "/"
    bool moved;  // all of it; else all of it stays where it is
    Lines log;   // after the three lines that open it, in the code page
    Lines notices;
    std::string ctype_locale;  // "": Windows-1251
  };
  // The spellings are those of Wine's tables of each code page, with their
  // best fits: fullwidth forms become their ASCII letters, a letter with no
  // form of its own "?".
  const Case kCases[] = {
      {"fullwidth backslashes climbing to the update's own name",
       {{"..＼upd＼x.txt", "x"}},
       true,
       file("..\\upd\\x.txt"),
       {},
       ""},
      {"a folder whose fullwidth backslashes climb out of both folders",
       {{"..＼..＼outside＼made/", ""}, {"..＼..＼outside＼made/f.txt", "f"}},
       true,
       folder("..\\..\\outside\\made", "f.txt"),
       {},
       ""},
      {"fullwidth backslashes naming a file outside that exists",
       {{"..＼..＼outside＼secret.txt", "not the secret"}},
       true,
       file("..\\..\\outside\\secret.txt"),
       {},
       ""},
      {"a fullwidth colon",
       {{"a：b.txt", "ab"}},
       true,
       file("a:b.txt"),
       {},
       ""},
      {"fullwidth full stops and solidi",
       {{"．．／．．／outside／s.txt", "s"}},
       true,
       file("../../outside/s.txt"),
       {},
       ""},
      {"device names",
       {{"aux", "aux"},
        {"COM1.log", "com1"},
        {"CON", "con"},
        {"LPT1", "lpt1"},
        {"nul.txt", "nul"}},
       true,
       join({file("aux"), file("COM1.log"), file("CON"), file("LPT1"),
             file("nul.txt")}),
       {},
       ""},
      {"files with a trailing blank and a trailing dot",
       {{"trail ", "blank"}, {"trail.", "dot"}},
       true,
       join({file("trail "), file("trail.")}),
       {},
       ""},
      {"folders with trailing blanks and dots, one in another",
       {{"dir /", ""},
        {"dir /in.txt", "in blank"},
        {"dir./", ""},
        {"dir./in.txt", "in dot"},
        {"dir../", ""},
        {"dir../x./", ""},
        {"dir../x./in.txt", "in dots"}},
       true,
       join({folder("dir ", "in.txt"),
             folder("dir.", "in.txt"),
             {"", "<DIR> " + u + "\\dir.. moving files..."},
             folder("dir..\\x.", "in.txt")}),
       {},
       ""},
      // Wine shows such names of the host system as they are.
      {"a backslash and a colon, which no Windows name holds",
       {{"back\\slash.txt", "back"}, {"colon:real.txt", "colon"}},
       false,
       join({refused("back\\slash.txt"), refused("colon:real.txt")}),
       {kCopyFailed + "back\\slash.txt.", kCopyFailed + "colon:real.txt."},
       ""},
      {"Japanese under Windows-1251",
       {{"日本語.txt", "ja"}},
       true,
       file("???.txt"),
       {},
       ""},
      {"Greek under Windows-1251",
       {{"Ελληνικά.txt", "el"}},
       true,
       file("????????.txt"),
       {},
       ""},
      {"an accented Latin letter under Windows-1251",
       {{"café.txt", "fr"}},
       true,
       file("cafe.txt"),
       {},
       ""},
      {"Cyrillic under Windows-1252",
       {{"Программа.dll", "uk"}},
       true,
       file("?????????.dll"),
       {},
       kWesternLocaleName},
      {"Japanese under Windows-1252",
       {{"日本語.txt", "ja"}},
       true,
       file("???.txt"),
       {},
       kWesternLocaleName},
      {"an accented Latin letter under Windows-1252",
       {{"café.txt", "fr"}},
       true,
       file("caf\xE9.txt"),
       {},
       kWesternLocaleName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearFolders();
    unlink((upd_ + "/korvane.log").c_str());
    for (const auto& [path, contents] : c.update) {
      if (path.back() == '/') {
        ASSERT_EQ(0, mkdir((upd_ + "/" + path).c_str(), 0755)) << path;
      } else {
        WriteAll(upd_ + "/" + path, contents);
      }
    }
    const auto around = Surroundings();
    RunOptions options;
    options.ctype_locale = c.ctype_locale;

    RunResult r = Run(options);

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, c.notices);
    EXPECT_EQ(LogBytes(join({{kCopying, "Source path = " + u,
                              "Software working directory = " + p},
                             c.log})),
              AfterStartLine(Log()));
    EXPECT_EQ(around, Surroundings());
    if (c.moved) {
      EXPECT_EQ(c.update, Tree(pkg_));
      EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
                SortedNames(upd_));
    } else {
      EXPECT_EQ((std::map<std::string, std::string>{}), Tree(pkg_));
      std::map<std::string, std::string> left = Tree(upd_);
      for (const auto& [path, contents] : c.update) {
        EXPECT_EQ(contents, left[path]) << path;
      }
    }
    // Whatever happened, no file's contents were lost.
    for (const auto& [path, contents] : c.update) {
      if (path.back() == '/') continue;
      EXPECT_TRUE(ReadAll(pkg_ + "/" + path) == contents ||
                  ReadAll(upd_ + "/" + path) == contents)
          << path;
    }
    ExpectViewerOn(r, u + "\\korvane.log");
  }
}

// The update's own entries under korvane's own names: none is lost or
// changed, none leads korvane to what it names, none makes a run wait, and
// each file of them stays in the update and is named in the log, with the
// copy-failure notice. Where the hold's name is taken, the run goes on
// without a hold and says so.
TEST_F(HostileNamesTest, OwnNamesInTheUpdateAreNeitherLostNorWaitedFor) {
  const std::string u = Win(upd_);
  const std::string lock = upd_ + "/.korvane-lock";
  const std::string secret = outside_ + "/secret.txt";
  struct Row {
    const char* name;
    std::function<void()> make;
    Lines named;      // files left in the update and named
    bool hold_taken;  // the hold's name was taken
    Lines moved;      // paths of the working folder the run fills
  };
  const Row kRows[] = {
      {"the update's .korvane-lock",
       [&] { WriteAll(lock, "shipped", kOldTime); },
       {".korvane-lock"},
       true,
       {}},
      {"a read-only .korvane-lock",
       [&] {
         WriteAll(lock, "shipped", kOldTime);
         chmod(lock.c_str(), 0444);
       },
       {".korvane-lock"},
       true,
       {}},
      {"a folder .korvane-lock",
       [&] {
         mkdir(lock.c_str(), 0755);
         WriteAll(lock + "/inside.txt", "inside", kOldTime);
       },
       {},
       true,
       {".korvane-lock/", ".korvane-lock/inside.txt"}},
      // A link out of the update, left in place as such.
      {"a .korvane-lock that a host link makes of a file outside",
       [&] { ASSERT_EQ(0, symlink(secret.c_str(), lock.c_str())); },
       {},
       true,
       {}},
      // Made new, the name is taken; opened, there is nothing: no run
      // holds it, and none is waited for.
      {"a .korvane-lock that a host link makes of a missing file outside",
       [&] {
         ASSERT_EQ(0,
                   symlink((outside_ + "/missing.txt").c_str(), lock.c_str()));
         WriteAll(upd_ + "/b.txt", "b", kOldTime);
       },
       {},
       true,
       {"b.txt"}},
      {"a .korvane-lock that is a second name of a file outside",
       [&] { ASSERT_EQ(0, link(secret.c_str(), lock.c_str())); },
       {".korvane-lock"},
       true,
       {}},
      {"the note and an aside of korvane's names, in other letter case",
       [&] {
         WriteAll(upd_ + "/.Korvane-Asides", ".korvane-old-ABC123/a.txt\n",
                  kOldTime);
         WriteAll(upd_ + "/.korvane-old-ABC123", "old", kOldTime);
         WriteAll(upd_ + "/.korvane-readme", "readme", kOldTime);
         WriteAll(upd_ + "/b.txt", "b", kOldTime);
       },
       {".Korvane-Asides", ".korvane-old-ABC123", ".korvane-readme"},
       false,
       {"b.txt"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ClearFolders();
    unlink((upd_ + "/korvane.log").c_str());
    WriteAll(secret, "secret", kOldTime);
    row.make();
    const auto around = test::Tree(root_, test::ModeAndContents);
    std::map<std::string, std::string> kept;
    for (const std::string& name : row.named) {
      kept[name] = test::Tree(upd_, test::ModeAndContents)[name];
    }
    RunOptions options;
    RunResult r = Run(options);

    EXPECT_EQ(0, r.status);
    EXPECT_LT(r.seconds, 60.0 * kSlowdown) << "waited for no run";
    const std::string log = Log();
    for (const std::string& name : row.named) {
      EXPECT_EQ(kept[name], test::Tree(upd_, test::ModeAndContents)[name])
          << name;
      EXPECT_NE(std::string::npos,
                log.find(u + "\\" + name + kOwnNameLine + "\r\n"))
          << name << "\n"
          << log;
    }
    Lines texts;
    for (const std::string& name : row.named) {
      texts.push_back(kCopyFailed + name + ".");
    }
    EXPECT_EQ(texts.size(), r.notices.size());
    if (row.named.empty() && row.moved.empty()) {
      EXPECT_NE(std::string::npos,
                log.find("<LINK> " + u + "\\.korvane-lock left in place"))
          << log;
      EXPECT_EQ("-> " + secret, test::Tree(upd_)[".korvane-lock"]);
    }
    EXPECT_EQ(row.hold_taken,
              log.find(std::string(kNotHeldLine) + u + "\\.korvane-lock" +
                       kHoldNameTakenReason) != std::string::npos)
        << log;
    // Nothing outside the two folders changed.
    std::map<std::string, std::string> after =
        test::Tree(root_, test::ModeAndContents);
    for (const auto& [path, shown] : around) {
      if (path.compare(0, 5, "deep/") == 0 || path == "stdout" ||
          path == "stderr") {
        continue;
      }
      EXPECT_EQ(shown, after[path]) << path;
    }
    for (const std::string& path : row.moved) {
      EXPECT_TRUE(Exists(pkg_ + "/" + path)) << path;
    }
    EXPECT_FALSE(Exists(pkg_ + "/.korvane-asides"));
    EXPECT_FALSE(Exists(pkg_ + "/.korvane-lock") && row.moved.empty());
    ExpectViewerOn(r, u + "\\korvane.log");
  }
}

// A .korvane-lock that another process holds open, sharing it, is no run's
// hold: the run does not wait for it and leaves it whole.
TEST_F(HostileNamesTest, ASharedHoldOfTheHoldsNameIsNoRunsHold) {
  const std::string lock = upd_ + "/.korvane-lock";
  WriteAll(lock, "shipped", kOldTime);
  WriteAll(upd_ + "/b.txt", "b", kOldTime);
  const pid_t holder = Hold({lock}, "rwd", 60000 * kSlowdown);
  ASSERT_GT(holder, 0);
  RunResult r = Run();
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(0, r.status);
  EXPECT_LT(r.seconds, 45.0 * kSlowdown) << "waited for no run";
  EXPECT_EQ("shipped", ReadAll(lock));
  EXPECT_EQ("b", ReadAll(pkg_ + "/b.txt"));
  EXPECT_NE(std::string::npos, Log().find(kNotHeldLine)) << Log();
}

// A .korvane-lock that is a pipe, which no run ever makes, is looked at
// without waiting for a writer of it, and left as it is.
TEST_F(HostileNamesTest, APipeOfTheHoldsNameIsNoRunsHold) {
  const std::string lock = upd_ + "/.korvane-lock";
  ASSERT_EQ(0, mkfifo(lock.c_str(), 0644));
  WriteAll(upd_ + "/b.txt", "b", kOldTime);
  RunResult r = Run();
  EXPECT_EQ(0, r.status);
  EXPECT_LT(r.seconds, 45.0 * kSlowdown) << "waited for no run";
  struct stat st;
  ASSERT_EQ(0, lstat(lock.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ("b", ReadAll(pkg_ + "/b.txt"));
  EXPECT_NE(std::string::npos, Log().find(kNotHeldLine)) << Log();
}

}  // namespace
}  // namespace korvane::wine_test
