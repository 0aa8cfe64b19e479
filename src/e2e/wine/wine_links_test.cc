// korvane.exe under Wine with links of the host in the update and in the
// working folder, folders held under the walk, the update folder inside
// the working folder, and names that differ only in letter case.

#include "link_cases.h"
#include "wine_harness.h"
#include "working_link_check.h"

namespace korvane::wine_test {
namespace {

TEST_F(WineRunTest, LinksInTheUpdateLeadNowhereOutsideIt) {
  const std::string outside = root_ + "/outside";
  const std::string elsewhere = root_ + "/elsewhere";
  mkdir(outside.c_str(), 0755);
  mkdir((outside + "/dir").c_str(), 0755);
  mkdir(elsewhere.c_str(), 0755);
  WriteAll(outside + "/secret.txt", "secret");
  WriteAll(outside + "/dir/inner.txt", "inner");
  WriteIni();
  mkdir((upd_ + "/sub").c_str(), 0755);
  WriteAll(upd_ + "/sub/real.txt", "real");
  mkdir((upd_ + "/tdir").c_str(), 0755);
  WriteAll(upd_ + "/tdir/t.txt", "t");
  ASSERT_EQ(0, symlink("sub", (upd_ + "/dir-in").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (upd_ + "/dir-out").c_str()));
  ASSERT_EQ(0, symlink((upd_ + "/sub/real.txt").c_str(),
                       (upd_ + "/file-in.txt").c_str()));
  ASSERT_EQ(0, symlink((outside + "/secret.txt").c_str(),
                       (upd_ + "/file-out.txt").c_str()));
  ASSERT_EQ(0, symlink("softname.ini", (upd_ + "/ini-link").c_str()));
  // The working folder is the administrator's: a folder link there is
  // followed.
  WriteAll(pkg_ + "/keep.cfg", "mine", kOldTime);
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (pkg_ + "/tdir").c_str()));
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const auto outside_before = Tree(outside);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  const std::string ini_stamp = StampOf(ModTime(upd_ + "/softname.ini"));
  EXPECT_EQ(
      LogText(
          {kCopying, "Source path = " + u, "Software working directory = " + p,
           "<LINK> " + u + "\\dir-in left in place",
           "<LINK> " + u + "\\dir-out left in place",
           kNewText + "  " + u + "\\file-in.txt", " -> " + p + "\\file-in.txt",
           "<LINK> " + u + "\\file-out.txt left in place",
           ini_stamp + "  " + u + "\\ini-link", " -> " + p + "\\ini-link", "",
           "<DIR> " + u + "\\sub moving files...",
           kNewText + "  " + u + "\\sub\\real.txt",
           " -> " + p + "\\sub\\real.txt", "",
           "<DIR> " + u + "\\tdir moving files...",
           kNewText + "  " + u + "\\tdir\\t.txt",
           " -> " + p + "\\tdir\\t.txt"}),
      AfterStartLine(Log()));
  // Links to files inside the update were copied as those files.
  EXPECT_EQ((std::map<std::string, std::string>{
                {"file-in.txt", "real"},
                {"ini-link", std::string(kTestKey) + "\r\n"},
                {"keep.cfg", "mine"},
                {"sub/", ""},
                {"sub/real.txt", "real"},
                {"tdir", "-> " + elsewhere}}),
            Tree(pkg_));
  EXPECT_EQ(kOldTime, ModTime(pkg_ + "/keep.cfg"));
  EXPECT_EQ((std::map<std::string, std::string>{{"t.txt", "t"}}),
            Tree(elsewhere));
  EXPECT_EQ(outside_before, Tree(outside));
  // Every link stays. Wine opens a link of the host system as the file it
  // names, so a link to a file cannot be removed itself: removing it is
  // refused rather than deleting what it names (softname.ini stays).
  EXPECT_EQ((std::map<std::string, std::string>{
                {"dir-in", "-> sub"},
                {"dir-out", "-> " + outside},
                {"file-in.txt", "-> " + upd_ + "/sub/real.txt"},
                {"file-out.txt", "-> " + outside + "/secret.txt"},
                {"ini-link", "-> softname.ini"},
                {"korvane.exe", ReadAll(KORVANE_WINE_EXE)},
                {"korvane.log", Log()},
                {"softname.ini", std::string(kTestKey) + "\r\n"}}),
            Tree(upd_));
}

// The links of the table both systems share (link_cases.h), in one run.
// A korvane.log that is a link of the host to nothing: the run writes its
// log in the update folder alone, and makes nothing where the link leads.
TEST_F(WineRunTest, ALogThatLinksToNothingMakesNothingOutside) {
  const std::string outside = root_ + "/outside";
  mkdir(outside.c_str(), 0755);
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  WriteAll(upd_ + "/a.txt", "new a");
  ASSERT_EQ(0, symlink((outside + "/made.log").c_str(),
                       (upd_ + "/korvane.log").c_str()));

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Lines{}, SortedNames(outside));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  // The new log took the link's place.
  struct stat st;
  ASSERT_EQ(0, lstat((upd_ + "/korvane.log").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(std::string::npos, Log().find(Win(pkg_) + "\\a.txt")) << Log();
}

TEST_F(WineRunTest, SharedLinkCases) {
  namespace lc = korvane::link_cases;
  using lc::Outcome;
  ASSERT_EQ(root_ + "/" + lc::kUpdate, upd_);
  for (const char* folder : lc::kFolders) {
    const std::string path = root_ + "/" + folder;
    if (path != upd_) {
      ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << folder;
    }
  }
  for (const lc::File& file : lc::kFiles) {
    WriteAll(root_ + "/" + file.path, file.contents);
  }
  const std::string links = upd_ + "/" + lc::kLinkFolder;
  for (const lc::HelperLink& link : lc::kHelperLinks) {
    ASSERT_EQ(0, symlink(link.target, (links + "/" + link.name).c_str()))
        << link.name;
  }
  for (const lc::LinkCase& c : lc::kLinkCases) {
    ASSERT_EQ(0, symlink(c.target, (links + "/" + c.name).c_str())) << c.name;
  }
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(links);
  const std::string p = Win(pkg_) + "\\" + lc::kLinkFolder;
  // Everything in the test's folder but the two folders and the run's
  // output.
  auto beside = [&] {
    std::map<std::string, std::string> tree = Tree(root_);
    for (auto it = tree.begin(); it != tree.end();) {
      const std::string& path = it->first;
      const bool ours = path.rfind("upd/", 0) == 0 ||
                        path.rfind("pkg/", 0) == 0 || path == "stdout" ||
                        path == "stderr";
      it = ours ? tree.erase(it) : std::next(it);
    }
    return tree;
  };
  const auto beside_before = beside();
  const std::string hostname_before = ReadAll("/etc/hostname");

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  const std::string log = Log();
  const auto upd_after = Tree(upd_);
  const auto pkg_after = Tree(pkg_);
  auto logged = [&](const Lines& lines) {
    return log.find("\r\n" + LogText(lines)) != std::string::npos;
  };
  std::map<std::string, std::string> pkg_expected = {
      {"top.txt", "top"}, {"a/", ""}, {"a/b/", ""}, {"a/b/deep.txt", "deep"}};
  for (const lc::HelperLink& link : lc::kHelperLinks) {
    SCOPED_TRACE(link.name);
    const std::string name = std::string(lc::kLinkFolder) + "/" + link.name;
    EXPECT_TRUE(logged({"<LINK> " + u + "\\" + link.name + " left in place"}))
        << log;
    ASSERT_EQ(1u, upd_after.count(name));
    EXPECT_EQ(std::string("-> ") + link.target, upd_after.at(name));
  }
  for (const lc::LinkCase& c : lc::kLinkCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(lc::kLinkFolder) + "/" + c.name;
    const bool copied = c.on_windows == Outcome::kCopied ||
                        c.on_windows == Outcome::kCopiedLinkStays;
    const bool link_stays = c.on_windows != Outcome::kCopied;
    if (copied) {
      ASSERT_NE(nullptr, c.contents);
      pkg_expected[name] = c.contents;
      ASSERT_EQ(1u, pkg_after.count(name));
      EXPECT_EQ(c.contents, pkg_after.at(name));
    } else {
      EXPECT_EQ(0u, pkg_after.count(name));
    }
    EXPECT_EQ(copied, logged({kNewText + "  " + u + "\\" + c.name,
                              " -> " + p + "\\" + c.name}))
        << log;
    EXPECT_EQ(c.on_windows == Outcome::kLeftInPlace,
              logged({"<LINK> " + u + "\\" + c.name + " left in place"}))
        << log;
    if (c.on_windows == Outcome::kNotListed) {
      EXPECT_EQ(std::string::npos, log.find(u + "\\" + c.name + "\r\n")) << log;
      EXPECT_EQ(std::string::npos, log.find(u + "\\" + c.name + " ")) << log;
    }
    ASSERT_EQ(link_stays ? 1u : 0u, upd_after.count(name));
    if (link_stays) {
      EXPECT_EQ(std::string("-> ") + c.target, upd_after.at(name));
    }
  }
  // Nothing else came into the working folder; nothing beside the two
  // folders appeared, vanished or changed.
  EXPECT_EQ(pkg_expected, pkg_after);
  EXPECT_EQ(beside_before, beside());
  EXPECT_EQ(hostname_before, ReadAll("/etc/hostname"));
}

// While the walk is inside a folder, no program can rename it, nor the
// folder it copies into, nor the update and working folders: all are held
// open without delete sharing. A notice holds the walk inside the folder.
TEST_F(WineRunTest, FoldersUnderTheWalkCannotBeRenamed) {
  WriteIni();
  mkdir((upd_ + "/sub").c_str(), 0755);
  WriteAll(upd_ + "/sub/a.dll", "new a");
  WriteAll(upd_ + "/sub/b.dll", "new b");
  mkdir((pkg_ + "/sub").c_str(), 0755);
  mkdir((pkg_ + "/sub/a.dll").c_str(), 0755);
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const Lines held = {upd_ + "/sub", pkg_ + "/sub", upd_, pkg_};
  int tried = 0;
  RunOptions options;
  options.on_notice = [&](const std::string& id, pid_t) {
    for (const std::string& folder : held) {
      SCOPED_TRACE(folder);
      World().Wine({"cmd", "/c", "ren", Win(folder), "renamed"});
      EXPECT_TRUE(Exists(folder));
      EXPECT_FALSE(Exists(folder.substr(0, folder.rfind('/')) + "/renamed"));
      ++tried;
    }
    World().Key(id, "Return");
  };

  RunResult r = Run(options);

  EXPECT_EQ(4, tried);
  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {kCopyFailed + "a.dll."});
  EXPECT_EQ(
      LogText(
          {kCopying, "Source path = " + u, "Software working directory = " + p,
           "", "<DIR> " + u + "\\sub moving files...",
           kNewText + "  " + u + "\\sub\\a.dll", " -> " + p + "\\sub\\a.dll",
           kCopyFailed + "a.dll.", kNewText + "  " + u + "\\sub\\b.dll",
           " -> " + p + "\\sub\\b.dll"}),
      AfterStartLine(Log()));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/sub/b.dll"));
  EXPECT_EQ(Lines{"a.dll"}, SortedNames(upd_ + "/sub"));
  // Once the run is over, the same rename goes through.
  World().Wine({"cmd", "/c", "ren", Win(upd_ + "/sub"), "renamed"});
  EXPECT_TRUE(Exists(upd_ + "/renamed"));
}

// The working folder, named through a link, lies inside the update: the
// walk knows it by its handle and does not enter it.
TEST_F(WineRunTest, WorkingFolderInsideTheUpdateIsNotEntered) {
  pkg_ = upd_ + "/installed";
  ASSERT_EQ(0, mkdir(pkg_.c_str(), 0755));
  ASSERT_EQ(0, symlink(pkg_.c_str(), (root_ + "/pkglink").c_str()));
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  WriteAll(pkg_ + "/own.cfg", "mine", kOldTime);
  const std::string u = Win(upd_);
  const std::string p = Win(root_ + "/pkglink");
  SetPath("REG_SZ", p);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\a.dll", " -> " + p + "\\a.dll"}),
            AfterStartLine(Log()));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"installed/", ""},
                {"installed/a.dll", "new a"},
                {"installed/own.cfg", "mine"},
                {"korvane.exe", ReadAll(KORVANE_WINE_EXE)},
                {"korvane.log", Log()},
                {"softname.ini", std::string(kTestKey) + "\r\n"}}),
            Tree(upd_));
}

// Folder links of the working folder that lead into a sub-folder of the
// update, with the update beside the working folder or unpacked inside it
// (where the link leads inside the working folder, so it is followed): the
// working folder's side never enters the update. One link's folder of the
// update is named to be listed before the sub-folder it leads to, the
// other after it; each stays in the update with the notice, and every file
// of the update keeps its contents.
TEST_F(WineRunTest, WorkingFolderLinksIntoTheUpdateAreNotEntered) {
  for (bool update_inside : {false, true}) {
    SCOPED_TRACE(update_inside ? "update inside the working folder"
                               : "update beside it");
    MakeRoot("/tmp/korvane-wine-XXXXXX");
    if (update_inside) {
      ASSERT_EQ(0, rename(upd_.c_str(), (pkg_ + "/upd").c_str()));
      upd_ = pkg_ + "/upd";
    }
    WriteIni();
    for (const char* folder : {"a", "sub", "z"}) {
      ASSERT_EQ(0, mkdir((upd_ + "/" + folder).c_str(), 0755));
      WriteAll(upd_ + "/" + folder + "/f.txt", std::string(folder) + "'s f");
    }
    for (const char* link : {"a", "z"}) {
      ASSERT_EQ(0,
                symlink((upd_ + "/sub").c_str(), (pkg_ + "/" + link).c_str()));
    }
    SetPath("REG_SZ", Win(pkg_));
    const std::string p = Win(pkg_);

    RunResult r = Run();

    EXPECT_EQ(0, r.status);
    const std::string log = Log();
    for (const char* link : {"a", "z"}) {
      SCOPED_TRACE(link);
      EXPECT_NE(std::string::npos,
                log.find("\r\n" + LogText({"<DIR> " + p + "\\" + link +
                                               " lies in the update folder: "
                                               "not entered",
                                           kCopyFailed + link + "."})))
          << log;
      EXPECT_EQ(std::string(link) + "'s f",
                ReadAll(upd_ + "/" + link + "/f.txt"));
      EXPECT_EQ("-> " + upd_ + "/sub", Tree(pkg_)[std::string(link)]);
    }
    Lines notices = r.notice_texts;
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ((Lines{kCopyFailed + "a.", kCopyFailed + "z."}), notices);
    EXPECT_EQ("sub's f", ReadAll(pkg_ + "/sub/f.txt"));
    EXPECT_FALSE(Exists(upd_ + "/sub/f.txt"));
    EXPECT_EQ(Lines{}, TempFilesBelow(upd_));
  }
}

// The working folder's side of link_cases.h under Wine, all rows in one
// move. A host link shows as what it names, so only the rows whose outcome
// does not hang on a link's owner can be set up: the update folder's own
// name, links to files (replaced as the entry), a second name, a link that
// resolves inside and one into a folder of the update. Rows that lead out
// of the working folder are left to the self-test on Windows.
TEST_F(WineRunTest, SharedWorkingLinkCases) {
  namespace lw = link_cases::working;
  // The update inside the working folder, as the table lays it out.
  ASSERT_EQ(0, rmdir(pkg_.c_str()));
  const std::string moved = root_ + "/upd-first";
  ASSERT_EQ(0, rename(upd_.c_str(), moved.c_str()));
  auto at = [this](const std::string& relative) {
    return root_ + "/" + relative;
  };
  ASSERT_TRUE(korvane::test::MakeFolders(
      root_, {std::begin(lw::kFolders), std::end(lw::kFolders)}, moved,
      lw::kUpdate));
  upd_ = at(lw::kUpdate);
  pkg_ = at(lw::kWorking);
  WriteIni();
  for (const lw::File& file : lw::kFiles) {
    WriteAll(at(file.path), file.contents);
    ASSERT_EQ(0, chmod(at(file.path).c_str(), file.read_only ? 0444 : 0644));
  }
  for (const lw::HelperLink& link : lw::kHelperLinks) {
    ASSERT_EQ(0, symlink(link.target, at(link.path).c_str())) << link.path;
  }
  std::vector<lw::WorkingCase> cases;
  for (const lw::WorkingCase& c : lw::kWorkingCases) {
    if (c.outcome == lw::Outcome::kNotFollowed ||
        (c.lands != nullptr && std::string(c.lands).rfind("wf/", 0) != 0)) {
      continue;
    }
    cases.push_back(c);
    const std::string entry = pkg_ + "/" + c.name;
    if (c.kind == lw::Kind::kLink) {
      ASSERT_EQ(0, symlink(c.target, entry.c_str())) << c.name;
    } else if (c.kind == lw::Kind::kSecondName) {
      ASSERT_EQ(0, link(at(c.target).c_str(), entry.c_str())) << c.name;
    }
    const std::string shipped = upd_ + "/" + c.shipped;
    ASSERT_TRUE(Shell("mkdir -p \"$(dirname '" + shipped + "')\""));
    WriteAll(shipped, lw::ShippedContents(c));
  }
  SetPath("REG_SZ", Win(pkg_));

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  const std::string log = Log();
  Lines failed_notices;
  for (const lw::WorkingCase& c : cases) {
    SCOPED_TRACE(c.name);
    lw::ExpectFilesOfRow(c, at);
    const std::string refused = lw::RefusalLine(c, Win(pkg_ + "/" + c.name));
    if (!refused.empty()) {
      const std::string failed = kCopyFailed + c.name + ".";
      EXPECT_NE(std::string::npos,
                log.find("\r\n" + LogText({refused, failed})))
          << log;
      failed_notices.push_back(failed);
    }
  }
  // What the links and the second name named keeps its contents.
  for (const lw::File& file : lw::kFiles) {
    SCOPED_TRACE(file.path);
    if (std::string(file.path).rfind("wf/", 0) == 0) continue;
    EXPECT_EQ(file.contents, ReadAll(at(file.path)));
  }
  std::sort(failed_notices.begin(), failed_notices.end());
  Lines notices = r.notice_texts;
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(failed_notices, notices);
}

// A namesake that is a host link to a read-only file outside: Wine has no
// rename that replaces a read-only file as it is, so the plain rename takes
// the link's name once the read-only attribute is cleared, which Wine does
// on the file the link names. The file outside gets it back through the
// handle that cleared it, and keeps its contents.
TEST_F(WineRunTest, ALinkedReadOnlyNamesakeLeavesTheFileItNamesReadOnly) {
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteAll(outside + "/secret.cfg", "secret");
  ASSERT_EQ(0, chmod((outside + "/secret.cfg").c_str(), 0444));
  ASSERT_EQ(
      0, symlink((outside + "/secret.cfg").c_str(), (pkg_ + "/x.cfg").c_str()));
  WriteIni();
  WriteAll(upd_ + "/x.cfg", "new");
  SetPath("REG_SZ", Win(pkg_));

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  EXPECT_EQ("new", ReadAll(pkg_ + "/x.cfg"));
  EXPECT_EQ("secret", ReadAll(outside + "/secret.cfg"));
  struct stat st;
  ASSERT_EQ(0, stat((outside + "/secret.cfg").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0222) << std::oct << st.st_mode;
}

// A namesake in a working folder where nothing can be made, that is a host
// hard link of a read-only file outside: the copy would have to be written
// in place, which a second name refuses. The refusal comes before the
// read-only attribute is touched: the file outside keeps it, and its
// contents; the update's file stays.
TEST_F(WineRunTest, ASecondNameOfAReadOnlyFileKeepsItWhereNothingCanBeMade) {
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteAll(outside + "/secret.cfg", "secret", kOldTime);
  ASSERT_EQ(0, chmod((outside + "/secret.cfg").c_str(), 0444));
  ASSERT_EQ(0,
            link((outside + "/secret.cfg").c_str(), (pkg_ + "/x.cfg").c_str()));
  WriteIni();
  WriteAll(upd_ + "/x.cfg", "new");
  SetPath("REG_SZ", Win(pkg_));
  if (!MakeImmutable(pkg_)) GTEST_SKIP() << "chattr +i is not allowed here";

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  const std::string failed = kCopyFailed + "x.cfg.";
  ExpectNotices(r, {failed});
  const std::string p = Win(pkg_);
  EXPECT_NE(std::string::npos,
            Log().find(LogText({" -> " + p + "\\x.cfg", failed})))
      << Log();
  EXPECT_EQ("secret", ReadAll(outside + "/secret.cfg"));
  EXPECT_EQ(kOldTime, ModTime(outside + "/secret.cfg"));
  struct stat st;
  ASSERT_EQ(0, stat((outside + "/secret.cfg").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0222) << std::oct << st.st_mode;
  EXPECT_EQ(2u, st.st_nlink);
  EXPECT_EQ("new", ReadAll(upd_ + "/x.cfg"));
  EXPECT_EQ(Lines{"x.cfg"}, SortedNames(pkg_));
}

// Files of the update whose names differ only in case, at the top and in a
// sub-folder: the working folder ignores case, so both would land on one
// file. Exactly one of each pair lands; the other does not replace it and
// stays in the update, named in the log and in a notice.
TEST_F(WineRunTest, NamesThatDifferOnlyInCaseDoNotReplaceEachOther) {
  WriteIni();
  ASSERT_EQ(0, mkdir((upd_ + "/d").c_str(), 0755));
  const struct {
    std::string folder, first, second;
  } kPairs[] = {{"", "A.txt", "a.txt"}, {"d/", "X.cfg", "x.cfg"}};
  for (const auto& pair : kPairs) {
    WriteAll(upd_ + "/" + pair.folder + pair.first, "first " + pair.first);
    WriteAll(upd_ + "/" + pair.folder + pair.second, "second " + pair.second);
  }
  SetPath("REG_SZ", Win(pkg_));
  const std::string p = Win(pkg_);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  const std::string log = Log();
  Lines failures;
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair.folder + pair.first);
    const std::string from = upd_ + "/" + pair.folder;
    const std::string to = pkg_ + "/" + pair.folder;
    const bool first_stayed = Exists(from + pair.first);
    const std::string stayed = first_stayed ? pair.first : pair.second;
    const std::string landed = first_stayed ? pair.second : pair.first;
    EXPECT_FALSE(Exists(from + landed));
    Lines names = SortedNames(to);
    names.erase(std::remove(names.begin(), names.end(), "d"), names.end());
    EXPECT_EQ(Lines{landed}, names);
    EXPECT_EQ((landed == pair.first ? "first " : "second ") + landed,
              ReadAll(to + landed));
    EXPECT_EQ((stayed == pair.first ? "first " : "second ") + stayed,
              ReadAll(from + stayed));
    std::string target = p + "\\" + pair.folder + stayed;
    std::replace(target.begin(), target.end(), '/', '\\');
    EXPECT_NE(std::string::npos,
              log.find(LogText({" -> " + target, kCopyFailed + stayed + "."})))
        << log;
    failures.push_back(kCopyFailed + stayed + ".");
  }
  Lines notices = r.notice_texts;
  std::sort(notices.begin(), notices.end());
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, notices);
  EXPECT_EQ(Lines{}, TempFilesBelow(pkg_));
}

}  // namespace
}  // namespace korvane::wine_test
