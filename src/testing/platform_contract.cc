#include "testing/platform_contract.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "paths.h"
#include "texts.h"

namespace korvane::contract {

void PlatformContract::SetUp() {
  world_ = GetParam().make();
  ASSERT_NE(nullptr, world_);
}

namespace {

using Names = std::vector<std::string>;

// The contract's cases, with a world's folders opened as korvane opens
// them.
class Case {
 public:
  explicit Case(World* world) : world_(world), p_(world->platform()) {}

  std::unique_ptr<Folder> Update(const std::string& relative = "upd") {
    std::string reason;
    auto folder = p_->OpenFolder(world_->PathOf(relative), true, &reason);
    EXPECT_NE(nullptr, folder) << relative << ": " << reason;
    return folder;
  }
  std::unique_ptr<Folder> Working(const std::string& relative = "app") {
    std::string reason;
    auto folder = p_->OpenFolder(world_->PathOf(relative), false, &reason);
    EXPECT_NE(nullptr, folder) << relative << ": " << reason;
    return folder;
  }
  // The outcomes of the copies made since the last flush.
  std::vector<CopyOutcome> Flush() {
    std::vector<CopyOutcome> outcomes;
    p_->FlushCopies(&outcomes);
    return outcomes;
  }
  // Whether the listing of |folder| has |name| with every bit of |bits|.
  static bool Listed(Folder* folder, const std::string& name, uint32_t bits) {
    auto listing = folder->List();
    FindData entry;
    while (listing->Next(&entry))
      if (entry.name == name) return (entry.attributes & bits) == bits;
    return false;
  }

 private:
  World* world_;
  Platform* p_;
};

}  // namespace

// Nothing outside: a name is one entry of the held folder or nothing, never
// a way into another folder.
TEST_P(PlatformContract, NamesNameOneEntryOfTheHeldFolder) {
  World& w = *world_;
  w.MakeFolder("upd/sub");
  w.MakeFile("upd/sub/f.txt", "inner");
  w.MakeFile("out/x.txt", "outside");
  w.MakeFolder("out/empty");
  const char sep = w.platform()->conventions().separator;
  Names names = {std::string("sub") + sep + "f.txt",
                 std::string("..") + sep + "out" + sep + "x.txt"};
  if (sep != '/') {
    names.push_back("sub/f.txt");
    names.push_back("../out/x.txt");
  }
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FindData found;
    EXPECT_FALSE(upd->Find(name, &found));
    std::string reason;
    EXPECT_EQ(nullptr, upd->Enter(name, &reason));
    EXPECT_FALSE(app->CopyFileFrom(upd.get(), name));
    EXPECT_FALSE(upd->DeleteFile(name));
    EXPECT_FALSE(app->SetAttributes(name, kAttrReadOnly));
    c.Flush();
    EXPECT_EQ("inner", w.Contents("upd/sub/f.txt").value_or("(none)"));
    EXPECT_EQ("outside", w.Contents("out/x.txt").value_or("(none)"));
    EXPECT_FALSE(w.IsReadOnly("out/x.txt"));
  }
  for (const std::string& name :
       {std::string("..") + sep + "out" + sep + "empty",
        std::string("..") + sep + "out" + sep + "made"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(upd->RemoveFolder(name));
    EXPECT_EQ(nullptr, app->CreateFolder(name));
    EXPECT_TRUE(w.Exists("out/empty"));
    EXPECT_FALSE(w.Exists("out/made"));
  }
}

// A held folder is where its calls land, whatever its path has become.
TEST_P(PlatformContract, CallsLandInTheHeldFolder) {
  World& w = *world_;
  w.MakeFile("upd/f.txt", "new");
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  const bool moved = w.Rename("app", "app-moved");
  if (moved) w.MakeFolder("app");
  ASSERT_TRUE(app->CopyFileFrom(upd.get(), "f.txt"));
  c.Flush();
  EXPECT_EQ(moved ? "new" : "(none)",
            w.Contents("app-moved/f.txt").value_or("(none)"));
  EXPECT_EQ(moved ? "(none)" : "new",
            w.Contents("app/f.txt").value_or("(none)"));
}

// Durability: a copy replaces its namesake whole, FlushCopies says it is in
// place, and the source stays until the caller deletes it.
TEST_P(PlatformContract, CopyReplacesItsNamesakeWhole) {
  World& w = *world_;
  w.MakeFile("upd/f.txt", "new contents");
  w.MakeFile("upd/g.txt", "no namesake");
  w.MakeFile("app/f.txt", "old");
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  ASSERT_TRUE(app->CopyFileFrom(upd.get(), "f.txt"));
  ASSERT_TRUE(app->CopyFileFrom(upd.get(), "g.txt"));
  const auto outcomes = c.Flush();
  ASSERT_EQ(2u, outcomes.size());
  for (CopyOutcome outcome : outcomes) EXPECT_NE(CopyOutcome::kFailed, outcome);
  EXPECT_EQ("new contents", w.Contents("app/f.txt").value_or("(none)"));
  EXPECT_EQ("no namesake", w.Contents("app/g.txt").value_or("(none)"));
  EXPECT_EQ("new contents", w.Contents("upd/f.txt").value_or("(none)"));
  EXPECT_TRUE(upd->DeleteFile("f.txt"));
  EXPECT_FALSE(w.Exists("upd/f.txt"));
}

// What a copy refuses, leaving the namesake as it was.
TEST_P(PlatformContract, CopyRefusals) {
  World& w = *world_;
  w.MakeFile("upd/folder_there", "file");
  w.MakeFolder("app/folder_there");
  w.MakeFile("upd/ro.txt", "new");
  w.MakeFile("app/ro.txt", "old");
  w.MakeReadOnly("app/ro.txt");
  w.MakeFolder("upd/sub");
  w.MakeFile("upd/self.txt", "self");
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  auto upd_as_target = c.Working("upd");
  ASSERT_TRUE(upd && app && upd_as_target);
  struct Refusal {
    const char* what;
    Folder* target;
    const char* name;
  };
  const Refusal refusals[] = {
      {"onto a folder", app.get(), "folder_there"},
      {"onto a read-only file not readied", app.get(), "ro.txt"},
      {"from a folder", app.get(), "sub"},
      {"from nothing", app.get(), "missing.txt"},
      {"one file onto itself", upd_as_target.get(), "self.txt"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    EXPECT_FALSE(refusal.target->CopyFileFrom(upd.get(), refusal.name));
    // Only a refusal for room has the batch flushed and the copy tried again.
    EXPECT_FALSE(w.platform()->CopyLackedRoom());
  }
  c.Flush();
  EXPECT_EQ("old", w.Contents("app/ro.txt").value_or("(none)"));
  EXPECT_EQ("self", w.Contents("upd/self.txt").value_or("(none)"));
  EXPECT_EQ(std::nullopt, w.Contents("app/sub"));
  // Readied, the read-only namesake is replaced.
  FindData found;
  ASSERT_TRUE(app->Find("ro.txt", &found));
  EXPECT_TRUE(found.attributes & kAttrReadOnly);
  EXPECT_TRUE(app->ReadyForReplace(
      "ro.txt", found.attributes & ~uint32_t{kAttrReadOnly}));
  EXPECT_TRUE(app->CopyFileFrom(upd.get(), "ro.txt"));
  const auto outcomes = c.Flush();
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_NE(CopyOutcome::kFailed, outcomes[0]);
  EXPECT_EQ("new", w.Contents("app/ro.txt").value_or("(none)"));
}

// A target entry that a run placed is never replaced by another source of
// the same run, whether the two copies share a batch or not.
TEST_P(PlatformContract, APlacedEntryIsNeverReplacedByTheRun) {
  for (bool flush_between : {false, true}) {
    SCOPED_TRACE(flush_between ? "a flush between" : "one batch");
    World& w = *(world_ = GetParam().make());
    w.MakeFile("upd/one/f.txt", "one");
    w.MakeFile("upd/two/f.txt", "two");
    w.MakeFile("app/f.txt", "old");
    Case c(&w);
    auto upd = c.Update();
    auto app = c.Working();
    ASSERT_TRUE(upd && app);
    std::string reason;
    std::unique_ptr<Folder> one = upd->Enter("one", &reason);
    std::unique_ptr<Folder> two = upd->Enter("two", &reason);
    ASSERT_TRUE(one && two);
    std::vector<bool> copied;
    std::vector<CopyOutcome> outcomes;
    copied.push_back(app->CopyFileFrom(one.get(), "f.txt"));
    if (flush_between) outcomes = c.Flush();
    copied.push_back(app->CopyFileFrom(two.get(), "f.txt"));
    for (CopyOutcome outcome : c.Flush()) outcomes.push_back(outcome);
    // Which copies took the name.
    std::vector<std::string> placed;
    size_t next = 0;
    for (size_t i = 0; i < copied.size(); ++i) {
      if (!copied[i]) continue;
      ASSERT_LT(next, outcomes.size());
      if (outcomes[next++] != CopyOutcome::kFailed)
        placed.push_back(i == 0 ? "one" : "two");
    }
    ASSERT_EQ(1u, placed.size());
    EXPECT_EQ(placed[0], w.Contents("app/f.txt").value_or("(none)"));
  }
}

// The same, for names that differ only in letter case where the file
// system folds case: only the file system knows how it does.
TEST_P(PlatformContract, CaseTwinsOfTheUpdateBothKeepTheirContents) {
  std::string why;
  if (!world_->FoldsCase(&why)) GTEST_SKIP() << why;
  World& w = *world_;
  // Made in a folder of their own first: the update's folder folds case too.
  w.MakeFile("upd/A/t.txt", "upper");
  w.MakeFile("upd/B/t.txt", "lower");
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  std::string reason;
  std::unique_ptr<Folder> upper = upd->Enter("A", &reason);
  std::unique_ptr<Folder> lower = upd->Enter("B", &reason);
  ASSERT_TRUE(upper && lower);
  int landed = 0;
  const bool first = app->CopyFileFrom(upper.get(), "t.txt");
  const bool second = app->CopyFileFrom(lower.get(), "T.TXT");
  for (CopyOutcome outcome : c.Flush())
    if (outcome != CopyOutcome::kFailed) ++landed;
  EXPECT_TRUE(first || second);
  EXPECT_EQ(1, landed);
  EXPECT_EQ(first ? "upper" : "lower",
            w.Contents("app/t.txt").value_or("(none)"));
}

// Deletion removes files that may be written, and nothing else; a folder
// goes only where it is empty.
TEST_P(PlatformContract, DeleteAndRemoveRefusals) {
  World& w = *world_;
  w.MakeFile("upd/plain.txt", "p");
  w.MakeFile("upd/ro.txt", "r");
  w.MakeReadOnly("upd/ro.txt");
  w.MakeFile("upd/full/f.txt", "f");
  w.MakeFolder("upd/empty");
  Case c(&w);
  auto upd = c.Update();
  ASSERT_TRUE(upd);
  EXPECT_FALSE(upd->DeleteFile("ro.txt"));
  EXPECT_FALSE(upd->DeleteFile("full"));
  EXPECT_FALSE(upd->RemoveFolder("full"));
  EXPECT_FALSE(upd->RemoveFolder("plain.txt"));
  EXPECT_TRUE(w.Exists("upd/ro.txt"));
  EXPECT_EQ("f", w.Contents("upd/full/f.txt").value_or("(none)"));
  EXPECT_TRUE(upd->DeleteFile("plain.txt"));
  EXPECT_TRUE(upd->RemoveFolder("empty"));
  EXPECT_FALSE(w.Exists("upd/plain.txt"));
  EXPECT_FALSE(w.Exists("upd/empty"));
}

// Links of the update: a folder link is listed as a link and not entered; a
// link to a file outside is no source.
TEST_P(PlatformContract, UpdateLinksLeadNowhereOutside) {
  World& w = *world_;
  w.MakeFile("out/x.txt", "outside");
  std::string why;
  if (!w.MakeLink("upd/folder", "../out", Maker::kTrusted, &why) ||
      !w.MakeLink("upd/x.txt", "../out/x.txt", Maker::kTrusted, &why)) {
    GTEST_SKIP() << why;
  }
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  EXPECT_TRUE(Case::Listed(upd.get(), "folder", kAttrReparsePoint));
  std::string reason = "unset";
  EXPECT_EQ(nullptr, upd->Enter("folder", &reason));
  EXPECT_EQ("", reason);
  EXPECT_FALSE(app->CopyFileFrom(upd.get(), "x.txt"));
  c.Flush();
  EXPECT_FALSE(w.Exists("app/x.txt"));
  EXPECT_EQ("outside", w.Contents("out/x.txt").value_or("(none)"));
}

// The working folder's links: one that resolves inside is followed whoever
// made it; one that leads out is followed only where a trusted account made
// it; a less trusted one is reported as itself and not entered.
TEST_P(PlatformContract, WorkingLinksFollowedByWhoMadeThemAndWhereTheyLead) {
  World& w = *world_;
  w.MakeFolder("app/real");
  w.MakeFolder("out/data");
  w.MakeFolder("out/elsewhere");
  struct Row {
    const char* name;
    const char* target;
    Maker maker;
    const char* lands;  // null: not followed
  };
  // Each row copies a source of its own (upd/<name>.txt): a file that goes
  // itself is there for one copy only.
  const Row rows[] = {
      {"inside", "real", Maker::kUntrusted, "app/real/inside.txt"},
      {"data", "../out/data", Maker::kTrusted, "out/data/data.txt"},
      {"sub", "../out/elsewhere", Maker::kUntrusted, nullptr},
  };
  std::vector<const Row*> made;
  std::string not_made;
  for (const Row& row : rows) {
    w.MakeFile(std::string("upd/") + row.name + ".txt", row.name);
    std::string why;
    if (w.MakeLink(std::string("app/") + row.name, row.target, row.maker,
                   &why)) {
      made.push_back(&row);
    } else {
      not_made += std::string(" ") + row.name + ": " + why + ".";
    }
  }
  if (made.empty()) GTEST_SKIP() << not_made;
  if (!not_made.empty()) std::printf("Rows not set up:%s\n", not_made.c_str());
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  for (const Row* made_row : made) {
    const Row& row = *made_row;
    SCOPED_TRACE(row.name);
    std::unique_ptr<Folder> sub = app->CreateFolder(row.name);
    if (!row.lands) {
      EXPECT_EQ(nullptr, sub);
      FindData found;
      ASSERT_TRUE(app->Find(row.name, &found));
      EXPECT_TRUE(found.attributes & kAttrReparsePoint);
      continue;
    }
    ASSERT_NE(nullptr, sub);
    EXPECT_TRUE(sub->CopyFileFrom(upd.get(), std::string(row.name) + ".txt"));
    c.Flush();
    EXPECT_EQ(row.name, w.Contents(row.lands).value_or("(none)"));
  }
  EXPECT_FALSE(w.Exists("out/elsewhere/sub.txt"));
}

// The working folder's side never enters the update folder or a folder
// inside it, at any depth, whatever way leads there: LiesIn judges by
// identity.
TEST_P(PlatformContract, LiesInJudgesByIdentityAtAnyDepth) {
  World& w = *world_;
  w.MakeFolder("upd/s1/s2");
  w.MakeFolder("app/real");
  // The update unpacked into the working folder.
  w.MakeFolder("app/inner/s1/s2");
  Case c(&w);
  auto upd = c.Update();
  auto inner = c.Update("app/inner");
  auto app = c.Working();
  ASSERT_TRUE(upd && inner && app);
  std::string reason;
  std::unique_ptr<Folder> s1 = upd->Enter("s1", &reason);
  ASSERT_NE(nullptr, s1);
  std::unique_ptr<Folder> s2 = s1->Enter("s2", &reason);
  ASSERT_NE(nullptr, s2);
  EXPECT_TRUE(s2->LiesIn(upd.get()));
  EXPECT_TRUE(upd->LiesIn(upd.get()));
  EXPECT_FALSE(upd->LiesIn(s1.get()));
  std::unique_ptr<Folder> real = app->CreateFolder("real");
  ASSERT_NE(nullptr, real);
  EXPECT_FALSE(real->LiesIn(upd.get()));
  EXPECT_FALSE(real->LiesIn(inner.get()));
  EXPECT_TRUE(inner->LiesIn(app.get()));
  // Reached from the working folder's side, by name.
  std::unique_ptr<Folder> way = app->CreateFolder("inner");
  ASSERT_NE(nullptr, way);
  EXPECT_TRUE(way->LiesIn(inner.get()));
  std::unique_ptr<Folder> deep = way->CreateFolder("s1");
  ASSERT_NE(nullptr, deep);
  deep = deep->CreateFolder("s2");
  ASSERT_NE(nullptr, deep);
  EXPECT_TRUE(deep->LiesIn(inner.get()));
  EXPECT_FALSE(deep->LiesIn(upd.get()));

  // Reached through links of the working folder.
  struct Row {
    const char* name;
    const char* target;
    Folder* update;
  };
  const Row rows[] = {
      {"to_upd_sub", "../upd/s1", upd.get()},
      {"to_upd_deep", "../upd/s1/s2", upd.get()},
      {"to_inner_sub", "inner/s1", inner.get()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string why;
    if (!w.MakeLink(std::string("app/") + row.name, row.target, Maker::kTrusted,
                    &why)) {
      GTEST_SKIP() << why;
    }
    std::unique_ptr<Folder> linked = app->CreateFolder(row.name);
    if (linked) {
      EXPECT_TRUE(linked->LiesIn(row.update));
    }
  }
}

// Attributes are set on an entry itself, never through a link.
TEST_P(PlatformContract, AttributesAreSetOnTheEntryItself) {
  World& w = *world_;
  w.MakeFile("out/x.txt", "outside");
  std::string why;
  if (!w.LinksAreEntriesOfTheirOwn(&why) ||
      !w.MakeLink("app/l.txt", "../out/x.txt", Maker::kTrusted, &why)) {
    GTEST_SKIP() << why;
  }
  Case c(&w);
  auto app = c.Working();
  ASSERT_TRUE(app);
  app->SetAttributes("l.txt", kAttrReadOnly);
  app->ReadyForReplace("l.txt", 0);
  EXPECT_FALSE(w.IsReadOnly("out/x.txt"));
}

// A namesake that is a link, or a second name of a file outside, is
// replaced as the entry it is: what it named keeps its contents.
TEST_P(PlatformContract, ANamesakeIsReplacedAsTheEntryItIs) {
  World& w = *world_;
  w.MakeFile("out/shared.cfg", "outside");
  w.MakeFile("out/x.cfg", "outside");
  w.MakeFile("upd/second.cfg", "new");
  w.MakeFile("upd/link.cfg", "new");
  Names made;
  std::string why;
  if (w.MakeSecondName("app/second.cfg", "out/shared.cfg", &why)) {
    made.push_back("second.cfg");
  }
  if (w.MakeLink("app/link.cfg", "../out/x.cfg", Maker::kUntrusted, &why)) {
    made.push_back("link.cfg");
  }
  if (made.empty()) GTEST_SKIP() << why;
  Case c(&w);
  auto upd = c.Update();
  auto app = c.Working();
  ASSERT_TRUE(upd && app);
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(app->CopyFileFrom(upd.get(), name));
  }
  c.Flush();
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    EXPECT_EQ("new", w.Contents("app/" + name).value_or("(none)"));
  }
  EXPECT_EQ("outside", w.Contents("out/shared.cfg").value_or("(none)"));
  EXPECT_EQ("outside", w.Contents("out/x.cfg").value_or("(none)"));
}

}  // namespace korvane::contract

namespace korvane::contract {

// One run at a time: a second hold of the update folder waits for the first
// and runs out where it is not let go, whichever path names the folder; a
// hold of another folder is apart.
TEST_P(PlatformContract, OneHoldOfTheUpdateAtATime) {
  World& w = *world_;
  Platform* p = w.platform();
  w.MakeFolder("out/other");
  bool elsewhere = true;
  std::string reason;
  std::unique_ptr<UpdateHold> first =
      p->HoldUpdate(w.PathOf("upd"), 0, &elsewhere, &reason);
  ASSERT_NE(nullptr, first);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(nullptr, p->HoldUpdate(w.PathOf("upd"), 300, &elsewhere, &reason));
  EXPECT_TRUE(elsewhere);
  EXPECT_NE(nullptr,
            p->HoldUpdate(w.PathOf("out/other"), 0, &elsewhere, &reason));
  EXPECT_EQ(nullptr,
            p->HoldUpdate(w.PathOf("out/missing"), 0, &elsewhere, &reason));
  EXPECT_FALSE(elsewhere) << "a folder that is not there is held by nobody";
  EXPECT_NE("", reason);
  // The hold goes with the folder, not with its path.
  if (w.Rename("upd", "moved")) {
    SCOPED_TRACE("the folder renamed while held");
    EXPECT_EQ(nullptr,
              p->HoldUpdate(w.PathOf("moved"), 300, &elsewhere, &reason));
    EXPECT_TRUE(elsewhere);
    ASSERT_TRUE(w.Rename("moved", "upd"));
  }
  // A hold let go while another waits is taken by the one waiting.
  const auto start = std::chrono::steady_clock::now();
  std::function<void()> join = w.Start(300, [&first] { first.reset(); });
  std::unique_ptr<UpdateHold> second =
      p->HoldUpdate(w.PathOf("upd"), 20000, &elsewhere, &reason);
  const auto waited = std::chrono::steady_clock::now() - start;
  join();
  EXPECT_NE(nullptr, second);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace korvane::contract

namespace korvane::contract {

namespace {

Names EntriesOf(Folder* folder) {
  Names names;
  auto listing = folder->List();
  FindData entry;
  while (listing->Next(&entry))
    if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The hold changes nothing it did not make: whatever has the name it would
// make, that entry stays as it was and no run waits for it; only a live
// hold does. Of korvane's own names, only what the hold made is the run's.
TEST_P(PlatformContract, TheHoldChangesNothingItDidNotMake) {
  World& w = *world_;
  Platform* p = w.platform();
  Case c(&w);
  const std::string kName = kHoldFileName;
  bool elsewhere = true;
  std::string reason;
  {
    SCOPED_TRACE("nothing there");
    w.MakeFile("upd/a.txt", "a");
    std::unique_ptr<UpdateHold> hold =
        p->HoldUpdate(w.PathOf("upd"), 0, &elsewhere, &reason);
    ASSERT_NE(nullptr, hold) << reason;
    std::unique_ptr<Folder> upd = c.Update();
    ASSERT_NE(nullptr, upd);
    for (const std::string& name : EntriesOf(upd.get())) {
      SCOPED_TRACE(name);
      EXPECT_EQ(IsOwnName(name, p), upd->MadeByThisRun(name));
    }
    EXPECT_FALSE(upd->MadeByThisRun("a.txt"));
    hold.reset();
    EXPECT_FALSE(upd->MadeByThisRun(kName));
    EXPECT_EQ(Names{"a.txt"}, EntriesOf(upd.get()));
  }
  w.MakeFile("out/x", "outside");
  const struct {
    const char* what;
    // Makes the entry in |folder|; false with |*why| where the world cannot.
    std::function<bool(const std::string& folder, std::string* why)> make;
    // The file, below the entry, that keeps its contents, and those.
    const char* file;
    const char* contents;
  } kRows[] = {
      {"the update's file",
       [&](const std::string& f, std::string*) {
         w.MakeFile(f + "/" + kName, "shipped");
         return true;
       },
       "", "shipped"},
      {"a read-only file",
       [&](const std::string& f, std::string*) {
         w.MakeFile(f + "/" + kName, "shipped");
         w.MakeReadOnly(f + "/" + kName);
         return true;
       },
       "", "shipped"},
      {"a folder",
       [&](const std::string& f, std::string*) {
         w.MakeFolder(f + "/" + kName);
         w.MakeFile(f + "/" + kName + "/inside", "shipped");
         return true;
       },
       "/inside", "shipped"},
      {"a second name of a file outside",
       [&](const std::string& f, std::string* why) {
         return w.MakeSecondName(f + "/" + kName, "out/x", why);
       },
       "", "outside"},
      {"a link to a file outside",
       [&](const std::string& f, std::string* why) {
         return w.MakeLink(f + "/" + kName, "../../out/x", Maker::kUntrusted,
                           why);
       },
       "", "outside"},
  };
  int row = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.what);
    const std::string folder = "upd/r" + std::to_string(row++);
    w.MakeFolder(folder);
    std::string why;
    if (!r.make(folder, &why)) {
      std::printf("Row not set up: %s: %s\n", r.what, why.c_str());
      continue;
    }
    const std::string entry = folder + "/" + kName;
    const bool read_only = w.IsReadOnly(entry);
    std::unique_ptr<UpdateHold> hold =
        p->HoldUpdate(w.PathOf(folder), 300, &elsewhere, &reason);
    EXPECT_FALSE(elsewhere) << "waited for an entry that no run holds";
    std::unique_ptr<Folder> held = c.Update(folder);
    ASSERT_NE(nullptr, held);
    EXPECT_FALSE(held->MadeByThisRun(kName));
    hold.reset();
    EXPECT_TRUE(w.Exists(entry));
    EXPECT_EQ(read_only, w.IsReadOnly(entry));
    EXPECT_EQ(r.contents, w.Contents(entry + r.file).value_or("(none)"));
    EXPECT_EQ("outside", w.Contents("out/x").value_or("(none)"));
  }
}

// On one file system the file itself goes into place, where nothing but
// korvane reaches it: a file with one name, not read-only, that nobody else
// holds open. Any other file is copied, or on Windows, where another
// process writes it, refused once the wait for it is spent. Either way the
// target has the source's contents, attributes and time, a second name outside
// keeps the file it names, and a write through a hold never reaches the target.
TEST_P(PlatformContract, TheFileItselfGoesOnlyWhereNothingElseReachesIt) {
  enum class Setup { kPlain, kSecondName, kReadOnly, kHeld };
  struct Row {
    const char* what;
    const char* name;
    bool namesake;
    Setup setup;
    bool itself;  ///< the file itself is placed, not a copy
  };
  const Row rows[] = {
      {"a new file", "new.txt", false, Setup::kPlain, true},
      {"over a namesake", "over.txt", true, Setup::kPlain, true},
      {"a file with a second name", "second.txt", false, Setup::kSecondName,
       false},
      {"a read-only file", "ro.txt", true, Setup::kReadOnly, false},
      {"a file held open", "held.txt", true, Setup::kHeld, false},
  };
  std::string why_copied;
  const bool itself = world_->PlacesFilesThemselves(&why_copied);
  if (!itself) std::printf("Every file copied: %s\n", why_copied.c_str());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World& w = *(world_ = GetParam().make());
    const std::string name = row.name;
    const std::string contents = std::string("new ") + row.name;
    w.MakeFile("upd/" + name, contents);
    if (row.namesake) w.MakeFile("app/" + name, "old");
    std::unique_ptr<World::Holder> holder;
    std::string why;
    if (row.setup == Setup::kSecondName &&
        !w.MakeSecondName("out/second-name", "upd/" + name, &why)) {
      std::printf("[ SKIPPED  ] %s: %s\n", row.what, why.c_str());
      continue;
    }
    if (row.setup == Setup::kReadOnly) w.MakeReadOnly("upd/" + name);
    if (row.setup == Setup::kHeld) {
      holder = w.HoldOpen("upd/" + name, &why);
      ASSERT_NE(nullptr, holder) << why;
    }
    const std::optional<std::string> id = w.IdOf("upd/" + name);
    ASSERT_TRUE(id.has_value());
    Case c(&w);
    auto upd = c.Update();
    auto app = c.Working();
    ASSERT_TRUE(upd && app);
    FindData source;
    ASSERT_TRUE(upd->Find(name, &source));
    if (!app->CopyFileFrom(upd.get(), name)) {
      // Windows reads no source that another process writes: the copy is
      // refused once the wait for it is spent, and nothing changes.
      EXPECT_EQ(Setup::kHeld, row.setup);
      EXPECT_EQ(contents, w.Contents("upd/" + name).value_or("(none)"));
      EXPECT_EQ("old", w.Contents("app/" + name).value_or("(none)"));
      continue;
    }
    const auto outcomes = c.Flush();
    ASSERT_EQ(1u, outcomes.size());
    ASSERT_NE(CopyOutcome::kFailed, outcomes[0]);
    EXPECT_EQ(row.itself && itself, w.IdOf("app/" + name) == id);
    // The source stays until the caller deletes it, the file that went
    // itself under its second name.
    EXPECT_TRUE(w.Exists("upd/" + name));
    EXPECT_EQ(contents, w.Contents("app/" + name).value_or("(none)"));
    FindData placed;
    ASSERT_TRUE(app->Find(name, &placed));
    EXPECT_EQ(source.attributes, placed.attributes);
    EXPECT_EQ(source.last_write, placed.last_write);
    EXPECT_EQ(source.size, placed.size);
    if (row.setup == Setup::kSecondName) {
      EXPECT_EQ(id, w.IdOf("out/second-name"));
      EXPECT_EQ(contents, w.Contents("out/second-name").value_or("(none)"));
    }
    if (holder) {
      EXPECT_TRUE(holder->Write("through the hold"));
      EXPECT_EQ(contents, w.Contents("app/" + name).value_or("(none)"));
    }
  }
}

}  // namespace korvane::contract
