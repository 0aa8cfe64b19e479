// The Linux platform's folders: what a held folder finds, lists, opens,
// makes and removes, and the links it follows or not.

#include "paths.h"
#include "test_support.h"
#include "timestamp.h"

namespace korvane {
namespace {

// The seconds are 2147482677 mean years of 31556952 seconds, which lands at the year 2147484647, a
// thousand past the largest int. Counted from 1900, as struct tm counts, the year still fits, so
// it is the step back to a calendar year that must not overflow. Such a time has to be refused
// when it is packed into a stamp.
TEST_F(PosixPlatformTest, TimesBeyondTheCalendarHaveNoStamp) {
  // tmpfs keeps any 64-bit time, also one whose year does not fit an int.
  std::string mount_point = P("tmpfs");
  ASSERT_EQ(0, mkdir(mount_point.c_str(), 0755));
  // Mounting takes a privilege that an ordinary user lacks, so a refusal skips the test rather
  // than failing it.
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string path = mount_point + "/far";
  std::ofstream(path) << "x";
  const struct timespec times[2] = {{67768007758920504, 0},
                                    {67768007758920504, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  FindData data;
  // The file is found in spite of its time. What fails is packing that time, and IsExistingFile
  // answers false for the same path.
  ASSERT_TRUE(platform_->FindExact(path, &data));
  EXPECT_FALSE(PackFileStamp(data.last_write, nullptr));
  EXPECT_FALSE(IsExistingFile(platform_.get(), path));
  // A detached mount leaves the tree at once, even while something on it is still open; a plain
  // unmount would fail with EBUSY then.
  umount2(mount_point.c_str(), MNT_DETACH);
}

// The answer is drawn from two places: the attributes describe what the link leads to, while the
// name is the last part of the path asked for, so "to_readonly" keeps its own name but shows the
// read-only bit of "readonly".
TEST_F(PosixPlatformTest, FindExactFollowsLinksAndNamesTheLastPart) {
  ASSERT_TRUE(Write("file", "x"));
  ASSERT_TRUE(Write("readonly", "x", 0444));
  ASSERT_TRUE(Folder("sub"));
  ASSERT_TRUE(Link(P("file"), "to_file"));
  ASSERT_TRUE(Link("readonly", "to_readonly"));
  ASSERT_TRUE(Link(P("sub"), "to_sub"));
  ASSERT_TRUE(Link(P("gone"), "dangling"));
  struct Case {
    std::string path;
    bool found;
    std::string name;
    uint32_t attributes;
  };
  // "sub/" is named "sub", its slash dropped, but "file/" is not found because a trailing slash
  // demands a folder. "fil*" is looked up as a literal name, never as a pattern, so the existing
  // "file" does not match it.
  const Case cases[] = {
      {"file", true, "file", kAttrArchive},
      {"readonly", true, "readonly", kAttrArchive | kAttrReadOnly},
      {"sub", true, "sub", kAttrDirectory},
      {"sub/", true, "sub", kAttrDirectory},
      {"to_file", true, "to_file", kAttrArchive},
      {"to_readonly", true, "to_readonly", kAttrArchive | kAttrReadOnly},
      {"to_sub", true, "to_sub", kAttrDirectory},
      {"dangling", false, "", 0},
      {"missing", false, "", 0},
      {"fil*", false, "", 0},
      {"file/", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FindData data;
    ASSERT_EQ(platform_->FindExact(P(c.path), &data), c.found);
    if (!c.found) continue;
    EXPECT_EQ(data.name, c.name);
    EXPECT_EQ(data.attributes, c.attributes);
    // Both ways of asking must agree on the bits, since callers may use either for the same path.
    EXPECT_EQ(platform_->GetAttributes(P(c.path)), c.attributes);
  }
  EXPECT_EQ(platform_->GetAttributes(P("missing")), kInvalidAttributes);
  EXPECT_EQ(platform_->GetAttributes(P("dangling")), kInvalidAttributes);
}

TEST_F(PosixPlatformTest, LastWriteFollowsTheZoneRulesOfItsOwnDate) {
  // In a POSIX zone rule the sign counts westward, so CET-1 is one hour ahead of UTC; CEST is two,
  // from the last Sunday of March to the last Sunday of October. The offset must come from the
  // file's own date: 10:00Z is 12:00 in July and 11:00 in January, whatever the season the test
  // runs in.
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(Write("summer", "x"));
  ASSERT_TRUE(Write("winter", "x"));
  ASSERT_TRUE(SetMtime("summer", 1625133600, 123456789));  // 2021-07-01 10:00Z
  // Nanoseconds are cut to milliseconds, not rounded: 999999999 gives 999, where rounding up would
  // carry into the next second.
  ASSERT_TRUE(SetMtime("winter", 1610704800, 999999999));  // 2021-01-15 10:00Z
  FindData data;
  ASSERT_TRUE(platform_->FindExact(P("summer"), &data));
  EXPECT_EQ(data.last_write, Dt(2021, 7, 1, 12, 0, 0, 123))
      << Show(data.last_write);
  ASSERT_TRUE(platform_->FindExact(P("winter"), &data));
  EXPECT_EQ(data.last_write, Dt(2021, 1, 15, 11, 0, 0, 999))
      << Show(data.last_write);
}

TEST_F(PosixPlatformTest, SetAttributesTogglesOnlyTheOwnerWriteBit) {
  ASSERT_TRUE(Write("f", "x", 0640));
  std::unique_ptr<korvane::Folder> root = Open("", false);
  // Clearing the owner's write bit takes 0640 to 0440; the group's read bit is left as it was.
  EXPECT_TRUE(root->SetAttributes("f", kAttrArchive | kAttrReadOnly));
  EXPECT_EQ(Mode(P("f")), 0440u);
  EXPECT_EQ(platform_->GetAttributes(P("f")), kAttrArchive | kAttrReadOnly);
  // Hidden and system have no meaning here.
  EXPECT_TRUE(root->SetAttributes("f", kAttrHidden | kAttrSystem));
  // Any set of attributes without the read-only bit gives the owner the write bit back: 0440
  // becomes 0640.
  EXPECT_EQ(Mode(P("f")), 0640u);
  EXPECT_EQ(platform_->GetAttributes(P("f")), kAttrArchive);
  // On a file that is already writable the same call succeeds and changes nothing.
  EXPECT_TRUE(root->SetAttributes("f", 0));
  EXPECT_EQ(Mode(P("f")), 0640u);
  EXPECT_FALSE(root->SetAttributes("missing", 0));
}

TEST_F(PosixPlatformTest, ListingShowsEveryEntryAndHowLinksCount) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Write("upd/file", "xyz"));
  ASSERT_TRUE(Write("upd/readonly", "x", 0400));
  ASSERT_TRUE(Folder("upd/sub"));
  ASSERT_TRUE(Write("upd/sub/inner", "x"));
  ASSERT_TRUE(Folder("elsewhere"));
  ASSERT_TRUE(Write("outside", "x"));
  ASSERT_TRUE(Link(P("elsewhere"), "upd/to_folder"));
  ASSERT_TRUE(Link("readonly", "upd/to_readonly"));
  ASSERT_TRUE(Link("sub/inner", "upd/to_inner"));
  // An absolute target is not followed in the update, even where it ends at a file inside it, so
  // this link is expected as a link although "upd/file" exists.
  ASSERT_TRUE(Link(P("upd/file"), "upd/absolute_inside"));
  ASSERT_TRUE(Link("../outside", "upd/to_outside"));
  ASSERT_TRUE(Link(P("nothing"), "upd/dangling"));
  // A fifo is neither a folder nor a link, so it is listed with the archive bit like a file.
  ASSERT_EQ(mkfifo(P("upd/fifo").c_str(), 0644), 0);
  // Links and what they name have different times, to tell whose is shown.
  ASSERT_TRUE(SetMtime("upd/readonly", 1000000000, 0));
  ASSERT_TRUE(SetMtime("upd/to_readonly", 1200000000, 0, true));

  std::unique_ptr<korvane::Folder> upd = Open("upd", true);
  std::unique_ptr<Listing> listing = upd->List();
  ASSERT_NE(listing, nullptr);
  std::map<std::string, FindData> seen;
  FindData entry;
  // The listing also hands out "." and "..", just as readdir gives them. A walk must pass over
  // them itself; Enter refuses both names.
  while (listing->Next(&entry)) {
    // No name may come twice; the map alone would hide a repeat by overwriting the first entry.
    EXPECT_EQ(seen.count(entry.name), 0u) << entry.name;
    seen[entry.name] = entry;
  }
  // A link counts as the file it names only where that file lies inside
  // the update, reached without leaving it.
  const std::map<std::string, uint32_t> expected = {
      {".", kAttrDirectory},
      {"..", kAttrDirectory},
      {"file", kAttrArchive},
      {"readonly", kAttrArchive | kAttrReadOnly},
      {"sub", kAttrDirectory},
      {"to_folder", kAttrDirectory | kAttrReparsePoint},
      {"to_readonly", kAttrArchive | kAttrReadOnly},
      {"to_inner", kAttrArchive},
      {"absolute_inside", kAttrReparsePoint},
      {"to_outside", kAttrReparsePoint},
      {"dangling", kAttrReparsePoint},
      {"fifo", kAttrArchive},
  };
  // Comparing the sizes first catches an entry too many, which the loop over the expected names
  // would not notice.
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, attributes] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].attributes, attributes);
  }
  EXPECT_EQ(seen["file"].size, 3u);
  FindData found;
  ASSERT_TRUE(platform_->FindExact(P("upd/readonly"), &found));
  // A link taken as its file shows the file's time as well: the one set to 1000000000, not the
  // link's own 1200000000.
  EXPECT_EQ(seen["to_readonly"].last_write, found.last_write);
  // Outside the update there is no update for a link to stay inside: every
  // link is listed as a link.
  std::unique_ptr<Listing> plain = Open("upd", false)->List();
  while (plain->Next(&entry)) {
    // This link counted as a file in the listing of the update above, so a change to a plain link
    // here comes from the folder's role alone.
    if (entry.name == "to_inner") {
      EXPECT_EQ(entry.attributes, kAttrReparsePoint);
    }
  }
}

// Makes the openat2 system call fail with |error| in this process: ENOSYS as
// on a kernel before it, EPERM as under the seccomp filters of some
// container runtimes, EAGAIN as a kernel whose lookups keep racing.
bool Openat2FailsWith(int error) {
  // The program loads the system call's number and compares it with openat2. On a match it goes on
  // to the return that fails with the given errno; otherwise it jumps over that one instruction
  // and lets the call through.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO |
                   (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {
      static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs an unprivileged process may not install a filter, so it is set first.
  // Neither setting can be undone, which is why this must be called in a child process and not in
  // the test's own.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The same table of links is judged under four kernel behaviours, and the set of links taken as
// files must come out the same each time.
TEST_F(PosixPlatformTest, LinksStayInsideTheUpdateWithOrWithoutOpenat2) {
  namespace lc = korvane::link_cases;
  for (const char* folder : lc::kFolders) ASSERT_TRUE(Folder(folder)) << folder;
  for (const lc::File& file : lc::kFiles) {
    ASSERT_TRUE(Write(file.path, file.contents)) << file.path;
  }
  const std::string links = std::string(lc::kUpdate) + "/" + lc::kLinkFolder;
  // These links are listed along with the cases but are not judged themselves, since the loop
  // below looks up the names in kLinkCases.
  for (const lc::HelperLink& link : lc::kHelperLinks) {
    ASSERT_TRUE(Link(link.target, links + "/" + link.name)) << link.name;
  }
  const auto& cases = lc::kLinkCases;
  for (const lc::LinkCase& c : cases) {
    ASSERT_TRUE(Link(c.target, links + "/" + c.name)) << c.name;
  }
  Platform* platform = platform_.get();
  const std::string upd = P(lc::kUpdate);
  const struct {
    const char* kernel;
    int error;  // what openat2 fails with; 0: it works
  } kernels[] = {
      {"with openat2", 0},
      {"openat2 fails with ENOSYS", ENOSYS},
      {"openat2 fails with EPERM", EPERM},
      {"openat2 fails with EAGAIN", EAGAIN},
  };
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.kernel);
    // Each kernel gets a child of its own, so that a filter installed for one turn does not carry
    // over into the next.
    int code = RunInChild([&] {
      if (kernel.error != 0 && !Openat2FailsWith(kernel.error)) return 100;
      // The top folder is a temporary and is gone after this statement. The folder entered goes on
      // working because it shares ownership of the root descriptor its links are resolved beneath.
      std::unique_ptr<korvane::Folder> a =
          platform->OpenFolder(upd, true, nullptr)
              ->Enter(lc::kLinkFolder, nullptr);
      std::unique_ptr<Listing> listing = a->List();
      std::map<std::string, uint32_t> seen;
      FindData entry;
      while (listing->Next(&entry)) seen[entry.name] = entry.attributes;
      // One bit for each case, set where the listing disagrees with the table. The bits have to
      // fit an int, which limits how long the table can grow.
      int wrong = 0;
      for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // A link taken as its file is listed as that file; any other as
        // a link.
        bool listed_as_file = !(seen[cases[i].name] & kAttrReparsePoint);
        bool inside = cases[i].on_linux == lc::Outcome::kCopied;
        if (listed_as_file != inside) wrong |= 1 << i;
      }
      // The exit code is one more than the index of the first wrong case. With cases 2 and 5 wrong
      // the mask is 36, its lowest set bit is 2 and the code is 3. Zero is left for success and
      // 100 for a filter that could not be installed.
      return wrong == 0 ? 0 : 1 + __builtin_ctz(static_cast<unsigned>(wrong));
    });
    ASSERT_NE(code, 100) << "cannot install the filter";
    EXPECT_EQ(code, 0) << "first wrong case: "
                       << (code > 0 ? cases[code - 1].name : "crashed");
  }
}

// What the stand-in for openat2 answers: EAGAIN |eagains| times, then
// |error|, or, where that is 0, a descriptor of the file |opened| whatever
// the way asked for.
struct Openat2Script {
  // Compared with the count of calls before the current one: with 2, the first and second calls
  // fail and the third gets the final answer.
  int eagains = 0;
  int error = 0;
  std::string opened;
  int calls = 0;
};
Openat2Script openat2_script;

// Answers as the system call wrapper does: a new descriptor for the caller to close, or -1 with
// errno set.
long ScriptedOpenat2(int /*dirfd*/, const char* /*path*/, const void* /*how*/,
                     size_t /*size*/) {
  Openat2Script& script = openat2_script;
  if (script.calls++ < script.eagains) {
    errno = EAGAIN;
    return -1;
  }
  if (script.error != 0) {
    errno = script.error;
    return -1;
  }
  return open(script.opened.c_str(), O_RDONLY | O_CLOEXEC);
}

// EAGAIN without end, EPERM and ENOSYS say nothing about the way itself, so it is walked by hand.
// A descriptor, EXDEV or ELOOP is an answer and is taken as final.
TEST_F(PosixPlatformTest, Openat2AnswersDecideWhetherTheWayIsWalkedByHand) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Folder("upd/a"));
  ASSERT_TRUE(Folder("upd/a/b"));
  ASSERT_TRUE(Write("upd/top.txt", "top"));
  ASSERT_TRUE(Write("upd/a/b/deep.txt", "deep"));
  ASSERT_TRUE(Write("outside.txt", "outside"));
  ASSERT_TRUE(Write("answer.txt", "what openat2 opened"));
  // From upd/a two steps up leave the update, so this link leads out; "through_a_link_out" reaches
  // the same file by way of it.
  ASSERT_TRUE(Link("../../outside.txt", "upd/a/escape"));
  struct Way {
    const char* name;  // a link in upd/a
    std::string target;
    const char* contents;  // of the file beneath it leads to; null: out
  };
  // Targets are read from upd/a: "../top.txt" climbs to upd and stays inside, while
  // "../../outside.txt" climbs one step further and is out.
  const Way ways[] = {
      {"down", "b/deep.txt", "deep"},
      {"up", "../top.txt", "top"},
      {"dot_dot_out", "../../outside.txt", nullptr},
      {"through_a_link_out", "escape", nullptr},
      {"absolute", P("outside.txt"), nullptr},
  };
  for (const Way& way : ways)
    ASSERT_TRUE(Link(way.target, std::string("upd/a/") + way.name)) << way.name;

  enum Outcome {
    kWalkedByHand,   // what lies beneath opens, nothing out of the update
    kOpenat2Answer,  // every way opens what openat2 gave
    kRefused,        // nothing opens
  };
  struct Kernel {
    const char* name;
    int eagains;
    int error;
    Outcome outcome;
  };
  // EAGAIN "forever" ends in EIO after a thousand answers, so that retries
  // without end fail here instead of hanging the test.
  const Kernel kernels[] = {
      {"EAGAIN forever", 1000, EIO, kWalkedByHand},
      {"EPERM", 0, EPERM, kWalkedByHand},
      {"ENOSYS", 0, ENOSYS, kWalkedByHand},
      {"EAGAIN twice, then a descriptor", 2, 0, kOpenat2Answer},
      {"EXDEV", 0, EXDEV, kRefused},
      {"EAGAIN, then ELOOP", 1, ELOOP, kRefused},
  };
  const std::string upd = P("upd");
  int kernel_index = 0;
  for (const Kernel& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    // A fresh script also sets the count of calls back to 0; a count left from the last kernel
    // would use up the EAGAIN answers of this one.
    openat2_script =
        Openat2Script{kernel.eagains, kernel.error, P("answer.txt"), 0};
    // A folder for each kernel, so that a copy left by an earlier turn cannot pass for one made in
    // this turn.
    const std::string dst = "dst" + std::to_string(kernel_index++);
    ASSERT_TRUE(Folder(dst));
    std::map<std::string, uint32_t> listed;
    std::map<std::string, bool> copied;
    {
      // The replacement lasts until the end of this block, so opening, listing, copying and
      // flushing all run against the script.
      internal::ScopedOpenat2Replacement replacement(ScriptedOpenat2);
      std::unique_ptr<korvane::Folder> a =
          platform_->OpenFolder(upd, true, nullptr)->Enter("a", nullptr);
      ASSERT_NE(a, nullptr);
      std::unique_ptr<Listing> listing = a->List();
      ASSERT_NE(listing, nullptr);
      FindData entry;
      while (listing->Next(&entry)) listed[entry.name] = entry.attributes;
      std::unique_ptr<korvane::Folder> to = Open(dst, false);
      for (const Way& way : ways)
        copied[way.name] = to->CopyFileFrom(a.get(), way.name);
      std::vector<CopyOutcome> outcomes;
      // Copies are held in a batch until the flush, so it has to come before their contents are
      // read below.
      platform_->FlushCopies(&outcomes);
    }
    EXPECT_GT(openat2_script.calls, 0) << "openat2 was not asked";
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      const char* contents = kernel.outcome == kOpenat2Answer
                                 ? "what openat2 opened"
                             : kernel.outcome == kWalkedByHand ? way.contents
                                                               : nullptr;
      const std::string copy = P(dst + "/" + way.name);
      EXPECT_EQ(copied[way.name], contents != nullptr);
      ASSERT_EQ(listed.count(way.name), 1u);
      // The listing and the copy must agree: a link listed as a file can be copied, and one listed
      // as a link cannot.
      EXPECT_EQ(!(listed[way.name] & kAttrReparsePoint), contents != nullptr);
      if (contents != nullptr) {
        EXPECT_EQ(Contents(copy), contents);
      } else {
        EXPECT_FALSE(Exists(copy));
      }
    }
  }

  // Once the replacement is gone, the kernel is asked again.
  const int calls = openat2_script.calls;
  ASSERT_TRUE(Folder("dst_after"));
  // Here upd/a is itself the top folder, so links are resolved beneath it and not beneath upd.
  // "down" leads to b/deep.txt, which lies inside either one.
  EXPECT_TRUE(Open("dst_after", false)
                  ->CopyFileFrom(Open("upd/a", true).get(), "down"));
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  EXPECT_EQ(Contents(P("dst_after/down")), "deep");
  EXPECT_EQ(openat2_script.calls, calls);
}

TEST_F(PosixPlatformTest, FoldersOpenOnlyWhereAFolderIs) {
  ASSERT_TRUE(Write("file", "x"));
  ASSERT_TRUE(Folder("dir"));
  ASSERT_TRUE(Folder("dir/sub"));
  // The link leads to a folder inside "dir", so the refusal to enter it below rests on its being a
  // link, not on where it goes.
  ASSERT_TRUE(Link(P("dir/sub"), "dir/link"));
  EXPECT_EQ(platform_->OpenFolder(P("missing"), true, nullptr), nullptr);
  EXPECT_EQ(platform_->OpenFolder(P("file"), true, nullptr), nullptr);
  // The folders given are opened as named, a link included.
  EXPECT_NE(platform_->OpenFolder(P("dir/link"), true, nullptr), nullptr);
  std::unique_ptr<korvane::Folder> dir = Open("dir", true);
  EXPECT_NE(dir->Enter("sub", nullptr), nullptr);
  // Below them, a link is never entered.
  EXPECT_EQ(dir->Enter("link", nullptr), nullptr);
  EXPECT_EQ(dir->Enter("missing", nullptr), nullptr);
  EXPECT_EQ(Open("", true)->Enter("file", nullptr), nullptr);
  // Folders are compared by device and inode, so it does not matter that one was entered from
  // above and the other opened by its path.
  EXPECT_TRUE(dir->Enter("sub", nullptr)->SameAs(Open("dir/sub", false).get()));
  EXPECT_FALSE(dir->SameAs(Open("dir/sub", false).get()));
}

// An existing name is no failure in itself: what counts is whether a folder can be opened under
// that name afterwards. That is why "there" succeeds and "file" does not.
TEST_F(PosixPlatformTest, CreateFolderMakesOrOpensOneFolder) {
  ASSERT_TRUE(Write("file", "x"));
  ASSERT_TRUE(Folder("there"));
  ASSERT_TRUE(Folder("elsewhere"));
  ASSERT_TRUE(Link(P("elsewhere"), "linked"));
  std::unique_ptr<korvane::Folder> root = Open("", false);
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"new", true},     // made
      {"there", true},   // already there
      {"linked", true},  // the working folder's own link is followed
      {"file", false},   // a file in the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<korvane::Folder> made = root->CreateFolder(c.name);
    EXPECT_EQ(made != nullptr, c.ok);
    // is_directory follows links, so "linked" passes here too; the check after the loop tells
    // which folder was really opened.
    EXPECT_EQ(std::filesystem::is_directory(P(c.name)), c.ok);
  }
  EXPECT_TRUE(
      root->CreateFolder("linked")->SameAs(Open("elsewhere", false).get()));
  EXPECT_EQ(Contents(P("file")), "x");
}

// The kernel's own folder removal draws the line: it refuses a folder that still has entries, and
// a link or a file because neither is a folder.
TEST_F(PosixPlatformTest, RemoveFolderTakesOnlyEmptyFoldersNeverLinks) {
  ASSERT_TRUE(Folder("empty"));
  ASSERT_TRUE(Folder("full"));
  ASSERT_TRUE(Write("full/f", "x"));
  ASSERT_TRUE(Folder("target"));
  ASSERT_TRUE(Link(P("target"), "link"));
  ASSERT_TRUE(Write("file", "x"));
  std::unique_ptr<korvane::Folder> root = Open("", true);

  EXPECT_TRUE(root->RemoveFolder("empty"));
  EXPECT_FALSE(Exists(P("empty")));
  EXPECT_FALSE(root->RemoveFolder("full"));
  EXPECT_EQ(Contents(P("full/f")), "x");
  EXPECT_FALSE(root->RemoveFolder("link"));
  EXPECT_TRUE(Exists(P("link")));
  EXPECT_TRUE(IsFolder(P("target")));
  EXPECT_FALSE(root->RemoveFolder("file"));
  EXPECT_TRUE(Exists(P("file")));
  EXPECT_FALSE(root->RemoveFolder("missing"));
}

// The kernel would remove a read-only file, as unlinking asks for write permission on the folder
// and not on the file. The mode is therefore checked before the unlink.
TEST_F(PosixPlatformTest, DeleteFileKeepsReadOnlyFilesAndRemovesLinksOnly) {
  ASSERT_TRUE(Write("plain", "x"));
  ASSERT_TRUE(Write("readonly", "x", 0444));
  ASSERT_TRUE(Write("target", "t"));
  ASSERT_TRUE(Link(P("target"), "link"));
  ASSERT_TRUE(Link(P("readonly"), "link_to_readonly"));
  ASSERT_TRUE(Link(P("gone"), "dangling"));
  ASSERT_TRUE(Folder("sub"));
  std::unique_ptr<korvane::Folder> root = Open("", true);

  EXPECT_TRUE(root->DeleteFile("plain"));
  EXPECT_FALSE(Exists(P("plain")));
  EXPECT_FALSE(root->DeleteFile("readonly"));
  EXPECT_EQ(Contents(P("readonly")), "x");
  EXPECT_TRUE(root->DeleteFile("link"));
  EXPECT_FALSE(Exists(P("link")));
  EXPECT_EQ(Contents(P("target")), "t");
  // The entry itself is judged, not what it names, so a link to a read-only file can go while the
  // file stays.
  EXPECT_TRUE(root->DeleteFile("link_to_readonly"));
  EXPECT_FALSE(Exists(P("link_to_readonly")));
  EXPECT_TRUE(Exists(P("readonly")));
  // The entry is looked at without following it, so a link whose target is gone can still be found
  // and removed.
  EXPECT_TRUE(root->DeleteFile("dangling"));
  EXPECT_FALSE(Exists(P("dangling")));
  EXPECT_FALSE(root->DeleteFile("sub"));
  EXPECT_TRUE(IsFolder(P("sub")));
  EXPECT_FALSE(root->DeleteFile("missing"));
}

TEST_F(PosixPlatformTest, SameFolderComparesTheFoldersOnDisk) {
  ASSERT_TRUE(Folder("a"));
  ASSERT_TRUE(Folder("b"));
  ASSERT_TRUE(Link(P("a"), "link"));
  struct Case {
    std::string x;
    std::string y;
    bool same;
  };
  // Different spellings of one folder are the same, links and ".." included, because device and
  // inode are compared. A path that cannot be looked up equals nothing, not even itself, as the
  // last case shows.
  const Case cases[] = {
      {P("a"), P("a"), true},        {P("a"), P("a/"), true},
      {P("a"), P("a/../a"), true},   {P("a"), P("b/../a"), true},
      {P("a"), P("link"), true},     {P("a"), P("b"), false},
      {P("a"), P("missing"), false}, {P("missing"), P("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x + " vs " + c.y);
    EXPECT_EQ(platform_->SameFolder(c.x, c.y), c.same);
  }
}

}  // namespace
}  // namespace korvane
