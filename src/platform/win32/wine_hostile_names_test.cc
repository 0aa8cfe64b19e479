// korvane.exe under Wine with names that the update's author chose against
// the program.

#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

// Removes |path| and all it holds, links themselves rather than what they
// lead to.
void RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : Names(path)) RemoveAll(path + "/" + name);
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
    for (const std::string& name : Names(upd_)) {
      if (name != "korvane.exe" && name != "softname.ini") {
        RemoveAll(upd_ + "/" + name);
      }
    }
    for (const std::string& name : Names(pkg_)) RemoveAll(pkg_ + "/" + name);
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
                Names(upd_));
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

}  // namespace
}  // namespace korvane::wine_test
