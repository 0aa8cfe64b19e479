// Runs of the built program on links: folder links and links that lead
// nowhere in the update, a working folder inside the update, links and
// second names in the working folder, and links on the way to it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "link_cases.h"
#include "working_link_check.h"

namespace korvane::fault_test {
namespace {

const std::string kSame =
    "Оновлення вже розпаковане в робочу папку.\nПрограма переміщення "
    "оновлень завершує свою роботу.";

TEST_F(FaultTest, FolderLinksAreLeftInPlace) {
  const std::string beside = root_ + "/beside";
  mkdir((upd_ + "/sub").c_str(), 0755);
  const std::map<std::string, std::string> kFolderLinks = {
      {"to-root", "/"},  {"to-parent", ".."},         {"sub/cycle", ".."},
      {"sub/self", "."}, {"to-working-folder", pkg_}, {"to-beside", beside},
  };
  for (const auto& [name, target] : kFolderLinks)
    ASSERT_EQ(0, symlink(target.c_str(), (upd_ + "/" + name).c_str()));
  // Links that lead nowhere, or out of the update to a file, stay too.
  const std::map<std::string, std::string> kFileLinks = {
      {"dangling", "nowhere"},
      {"loop-a", "loop-b"},
      {"loop-b", "loop-a"},
      {"file-link", beside + "/keep.txt"},
      {"up-and-back", "../" + upd_.substr(upd_.rfind('/') + 1) + "/sub/x.txt"},
  };
  for (const auto& [name, target] : kFileLinks)
    ASSERT_EQ(0, symlink(target.c_str(), (upd_ + "/" + name).c_str()));
  // A link to a file inside the update is copied as that file.
  symlink("sub/x.txt", (upd_ + "/inside-link").c_str());
  WriteFile(upd_ + "/sub/x.txt", "x");

  Result r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  const std::string log = Log();
  std::map<std::string, std::string> links = kFolderLinks;
  links.insert(kFileLinks.begin(), kFileLinks.end());
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos,
              log.find("\n<LINK> " + upd_ + "/" + name + " left in place\n"));
    char have[4096];
    ssize_t n = readlink((upd_ + "/" + name).c_str(), have, sizeof have);
    EXPECT_EQ(target, std::string(have, n > 0 ? n : 0));
  }
  EXPECT_EQ((Tree{{"inside-link", "x"}, {"sub/", ""}, {"sub/x.txt", "x"}}),
            TreeOf(pkg_));
  EXPECT_FALSE(Exists(upd_ + "/inside-link"));
}

TEST_F(FaultTest, WorkingFolderInsideTheUpdate) {
  // Moved into itself, the working folder would never end; the update's other
  // files still land in it.
  const struct {
    const char* name;
    std::string path;    // the working folder as the registry gives it
    std::string inside;  // where that is below the update folder
  } kCases[] = {
      {"link to the update folder", root_ + "/link-to-upd", ""},
      {"a sub-folder", upd_ + "/inst", "inst"},
      {"a link to a sub-folder", root_ + "/link-to-inst", "inst"},
      {"two folders down", upd_ + "/x/y", "x/y"},
  };
  symlink(upd_.c_str(), (root_ + "/link-to-upd").c_str());
  symlink((upd_ + "/inst").c_str(), (root_ + "/link-to-inst").c_str());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string reset = "cd '" + upd_ +
                              "' && rm -rf korvane.log a.txt other inst x && "
                              "mkdir -p inst x/y";
    ASSERT_EQ(0, system(reset.c_str()));
    WriteFile(upd_ + "/a.txt", "new a");
    mkdir((upd_ + "/other").c_str(), 0755);
    WriteFile(upd_ + "/other/c.txt", "c");
    WriteFile(upd_ + "/x/b.txt", "b");
    WriteFile(upd_ + "/inst/own.cfg", "mine");
    WriteFile(upd_ + "/x/y/a.txt", "old a", kOldTime);
    WriteFile(reg_, RegistryText(c.path));
    work_ = c.inside.empty() ? upd_ : upd_ + "/" + c.inside;
    const Tree before = TreeOf(upd_);

    RunOptions options;
    options.timeout_seconds = 20;
    Result r = Run(options);

    EXPECT_EQ(0, r.status);
    if (c.inside.empty()) {
      EXPECT_EQ(Notice(kSame), r.err);
      Tree left = before;
      left["korvane.log"] = Log();
      EXPECT_EQ(left, TreeOf(upd_));
      continue;
    }
    EXPECT_EQ("", r.err);
    Tree work = TreeOf(work_);
    EXPECT_EQ("new a", work["a.txt"]);
    EXPECT_EQ("c", work["other/c.txt"]);
    if (c.inside == "inst") {
      EXPECT_EQ((Tree{{"a.txt", "new a"},
                      {"other/", ""},
                      {"other/c.txt", "c"},
                      {"own.cfg", "mine"},
                      {"x/", ""},
                      {"x/b.txt", "b"},
                      {"x/y/", ""},
                      {"x/y/a.txt", "old a"}}),
                work);
      Tree left = LeftWhenDone();
      left["inst/"] = "";
      for (auto& [path, contents] : work) left["inst/" + path] = contents;
      EXPECT_EQ(left, TreeOf(upd_));
    } else {
      // Everything of x but y itself went into y/x.
      EXPECT_EQ((Tree{{"a.txt", "new a"},
                      {"inst/", ""},
                      {"inst/own.cfg", "mine"},
                      {"other/", ""},
                      {"other/c.txt", "c"},
                      {"x/", ""},
                      {"x/b.txt", "b"}}),
                work);
      Tree left = LeftWhenDone();
      left["x/"] = "";
      left["x/y/"] = "";
      for (auto& [path, contents] : work) left["x/y/" + path] = contents;
      EXPECT_EQ(left, TreeOf(upd_));
    }
  }
  work_.clear();
}

// The working folder's side of link_cases.h through the program: the update
// folder inside the working folder, links made there by another user, and
// read-only files outside named by a link or a second name. Rows whose link
// leads out by design (made by root) are run by the platform tests; here
// nothing outside the two folders may change at all.
TEST_F(FaultTest, WorkingFolderSideLeadsNowhereElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to 65534";
  namespace lw = korvane::link_cases::working;
  auto at = [this](const std::string& relative) {
    return root_ + "/" + relative;
  };
  ASSERT_TRUE(korvane::test::MakeFolders(
      root_, {std::begin(lw::kFolders), std::end(lw::kFolders)}, upd_,
      lw::kUpdate));
  upd_ = at(lw::kUpdate);
  exe_ = upd_ + "/korvane";
  work_ = at(lw::kWorking);
  WriteFile(reg_, RegistryText(work_));
  auto make_link = [](const std::string& target, const std::string& path,
                      lw::Maker maker) {
    return symlink(target.c_str(), path.c_str()) == 0 &&
           (maker == lw::Maker::kRoot ||
            lchown(path.c_str(), kNobody, kNobody) == 0);
  };
  for (const lw::File& file : lw::kFiles) {
    WriteFile(at(file.path), file.contents);
    ASSERT_EQ(0, chmod(at(file.path).c_str(), file.read_only ? 0444 : 0644));
  }
  for (const lw::HelperLink& link : lw::kHelperLinks)
    ASSERT_TRUE(make_link(link.target, at(link.path), link.made_by));
  std::vector<lw::WorkingCase> cases;
  for (const lw::WorkingCase& c : lw::kWorkingCases) {
    if (c.lands != nullptr && std::string(c.lands).rfind("wf/", 0) != 0)
      continue;
    cases.push_back(c);
    const std::string entry = work_ + "/" + c.name;
    if (c.kind == lw::Kind::kLink) {
      ASSERT_TRUE(make_link(c.target, entry, c.made_by)) << c.name;
    } else if (c.kind == lw::Kind::kSecondName) {
      ASSERT_EQ(0, link(at(c.target).c_str(), entry.c_str())) << c.name;
    }
    const std::string shipped = upd_ + "/" + c.shipped;
    ASSERT_EQ(0, system(("mkdir -p \"$(dirname '" + shipped + "')\"").c_str()));
    WriteFile(shipped, lw::ShippedContents(c));
  }

  Result r = Run();

  EXPECT_EQ(0, r.status);
  const std::string log = Log();
  for (const lw::WorkingCase& c : cases) {
    SCOPED_TRACE(c.name);
    lw::ExpectFilesOfRow(c, at);
    const std::string failed = kCopyFailed + c.name + ".";
    const std::string refused = lw::RefusalLine(c, work_ + "/" + c.name);
    if (!refused.empty()) {
      EXPECT_NE(std::string::npos,
                log.find("\n" + refused + "\n" + failed + "\n"));
      EXPECT_NE(std::string::npos, r.err.find(Notice(failed)));
    }
  }
  work_.clear();
}

// The way to the working folder is judged as the working folder's own links
// are: a link on it that another user made, the folder itself included, is
// not followed, and nothing is moved.
TEST_F(FaultTest, WayToTheWorkingFolderLeadsNowhereElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to 65534";
  const std::string real = root_ + "/real";
  mkdir(real.c_str(), 0755);
  mkdir((real + "/app").c_str(), 0755);
  const struct {
    const char* name;
    const char* link;  // made beside the folders, to |target|
    const char* target;
    uid_t owner;
    const char* working;  // the registry's path, below root_
    const char* refused;  // the link reported; null where the run moves
  } kCases[] = {
      {"the working folder is another user's link", "app", "real/app", kNobody,
       "app", "app"},
      {"a folder on the way is another user's link", "up", "real", kNobody,
       "up/app", "up"},
      {"root's link on the way leads through another user's", "hop", "up/app",
       0, "hop", "hop"},
      {"the working folder is root's link", "own", "real/app", 0, "own",
       nullptr},
      {"a folder on the way is root's link", "via", "real", 0, "via/app/",
       nullptr},
  };
  // Links made for the cases before stay, so a later case may lead through
  // them.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string link = root_ + "/" + c.link;
    ASSERT_EQ(0, symlink((root_ + "/" + c.target).c_str(), link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), c.owner, c.owner));
    unlink((upd_ + "/korvane.log").c_str());
    unlink((real + "/app/new.txt").c_str());
    WriteFile(upd_ + "/new.txt", "new");
    const std::string working = root_ + "/" + c.working;
    WriteFile(reg_, RegistryText(working));
    // A run that moves changes the folder the links lead to.
    work_ = c.refused ? working : real + "/app";

    Result r = Run();

    EXPECT_EQ(0, r.status);
    const std::string failed = kCopyFailed + working + ".";
    if (c.refused) {
      EXPECT_EQ(Notice(failed), r.err);
      EXPECT_NE(std::string::npos,
                Log().find("\n<LINK> " + root_ + "/" + c.refused +
                           " not followed\n" + failed + "\n"))
          << Log();
      EXPECT_EQ("new", ReadAll(upd_ + "/new.txt"));
      EXPECT_EQ(Lines(), SortedNames(real + "/app"));
    } else {
      EXPECT_EQ("", r.err);
      EXPECT_FALSE(Exists(upd_ + "/new.txt"));
      EXPECT_EQ("new", ReadAll(real + "/app/new.txt"));
    }
  }
  work_.clear();
}

}  // namespace
}  // namespace korvane::fault_test
