#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "gtest/gtest.h"
#include "link_cases.h"
#include "paths.h"
#include "posix_openat2.h"
#include "texts.h"
#include "timestamp.h"

namespace korvane {
namespace {

// Has to match the start of the names the platform gives its temporary files: with another prefix
// TempFilesIn would find nothing and the checks for leftovers would pass without testing anything.
constexpr char kTempPrefix[] = ".korvane-";
// Exit code of a child that was to run as nobody and could not.
constexpr int kCannotDrop = 125;

// Builds an argv like the one main gets. The strings and the pointers to them last only until this
// returns, so the platform must copy the arguments while it is made; it keeps them as strings of
// its own.
std::unique_ptr<Platform> MakePlatform(const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  // The closing null belongs to argv but not to the count: for {"korvane"} the array has two
  // entries and the count passed on is 1.
  argv.push_back(nullptr);
  return CreateSystemPlatform(static_cast<int>(copies.size()), argv.data());
}

// Sets or (for nullptr) removes an environment variable while it lives.
class ScopedEnv {
 public:
  // The old value is copied before the variable is changed, since the text getenv points to may
  // not outlive setenv. A separate flag tells a variable that was set but empty from one that was
  // not set, so that each is put back as it was.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    // The C library takes up a changed TZ for certain only through tzset. For other variables the
    // call makes no difference.
    tzset();
  }
  ~ScopedEnv() {
    if (had_old_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    tzset();
  }

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// Runs |body| in a forked child, as user and group 65534 when |as_nobody|,
// and returns its exit code: -1 when it was killed, also by the alarm that
// stops a call that hangs; kCannotDrop when privileges could not be dropped.
int RunInChild(const std::function<int()>& body, bool as_nobody = false) {
  // Text still in the stdio buffers would be copied by the fork and then written twice, once by
  // the parent and once by the flush at the child's end.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    alarm(10);
    // The order matters: once the user has been changed, the process no longer has the right to
    // change its groups. Where the tests do not run with enough rights, the first call already
    // fails and the caller skips its test.
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                      setuid(65534) != 0)) {
      _exit(kCannotDrop);
    }
    int code = body();
    // _exit leaves out exit handlers and static destructors, which belong to the parent's test
    // run, but it also leaves out the flushing of stdio, so that is done by hand.
    fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -2;
  }
  // Only the low eight bits of an exit code arrive here, so a body has to return 0 to 255, and 125
  // is taken by kCannotDrop. The -2 above stands for a fork or a wait that failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Limits the size of files the calling process may write, so that the next
// write past |bytes| fails with EFBIG instead of killing the process.
void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  // The hard limit goes down with the soft one, and a process without privileges cannot raise it
  // again, so this is called in a child. A write that crosses the limit may still store the bytes
  // up to it; the next one fails.
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A marker instead of an empty text, so that a missing file does not compare equal to an empty
  // one.
  if (!in) return "<unreadable>";
  std::ostringstream out;
  // For an empty file this sets the fail bit of |out|, because no character was inserted; str()
  // still gives the empty text that is wanted.
  out << in.rdbuf();
  return out.str();
}

// Follows links, and gives the set-user, set-group and sticky bits along with the permissions. A
// file that cannot be looked up gives 0, the same as a file with no bits set.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Looks at the entry itself, so a dangling link exists. The tests that delete links rely on this
// to tell the link from the file it names.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A link to a folder is not a folder here, so a folder replaced by a link would be noticed.
bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct timespec Mtime(const std::string& path) {
  // Zeroed first, so that a file that cannot be looked up gives the time 0 instead of whatever was
  // on the stack.
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Names of leftover temporary files in |folder|.
std::vector<std::string> TempFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a test for the prefix.
    if (name.rfind(kTempPrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Bytes of every value 0..255, over a few megabytes.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // A fixed start gives the same bytes in each run. The byte is taken from bits 16 to 23 because
  // the low bits of such a generator repeat quickly: the lowest byte comes round every 256 steps,
  // bit 23 only after 2^24, about 16 million. A block that was copied twice or to the wrong place
  // therefore shows.
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

DateTime Dt(int year, int month, int day, int hour, int minute, int second,
            int millisecond) {
  DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = millisecond;
  return t;
}

// Only for failure messages: a time appears there as, say, 2021-07-01 12:00:00.123.
std::string Show(const DateTime& t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year,
           t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  return text;
}

// Gives each test an empty folder of its own and a platform, as gtest makes a new fixture object
// for each test. Paths handed to the helpers are relative to that folder, while Platform's own
// methods get the full path from P.
class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-posix-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be an array that can be
    // changed. It makes the folder with mode 0700; tests that go on as another user have to open
    // it up first.
    ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
    root_ = pattern;
    platform_ = MakePlatform({"korvane"});
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp failed. Without a folder there is nothing to remove.
    if (root_.empty()) return;
    if (HasFailure()) {
      std::cerr << "Test files left in " << root_ << "\n";
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  /// The folder |relative| below the test folder, held open.
  std::unique_ptr<korvane::Folder> Open(const std::string& relative,
                                        bool update) {
    // For the test folder itself the plain root_ is used, as P("") would end in a slash. The check
    // is an EXPECT because gtest's ASSERT macros work only in functions that return void; the
    // caller gets the null pointer on a failure.
    std::unique_ptr<korvane::Folder> folder = platform_->OpenFolder(
        relative.empty() ? root_ : P(relative), update, nullptr);
    EXPECT_NE(folder, nullptr) << relative;
    return folder;
  }
  std::string P(const std::string& relative) const {
    return root_ + "/" + relative;
  }

  bool Write(const std::string& relative, const std::string& contents,
             mode_t mode = 0644) {
    std::string path = P(relative);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << contents;
      // The block closes the stream before chmod below sets the mode. That way a file can be
      // filled and still end up as 0444, and the mode is exact whatever the umask is.
      if (!out) return false;
    }
    return chmod(path.c_str(), mode) == 0;
  }

  // This name hides the interface Folder inside the fixture and its tests, which is why they write
  // korvane::Folder for the type. Unlike in Write, the umask applies: 0777 under a umask of 022
  // gives 0755.
  bool Folder(const std::string& relative, mode_t mode = 0755) {
    return mkdir(P(relative).c_str(), mode) == 0;
  }

  // |target| goes into the link as it stands: a relative one counts from the folder the link lies
  // in, not from the test folder, and it need not exist.
  bool Link(const std::string& target, const std::string& relative) {
    return symlink(target.c_str(), P(relative).c_str()) == 0;
  }

  // Sets the last-write time of |relative| (of a link itself when
  // |of_link|).
  bool SetMtime(const std::string& relative, time_t seconds, long nanoseconds,
                bool of_link = false) {
    // The first entry is the access time, the second the last-write time; only the second carries
    // the nanoseconds.
    struct timespec times[2] = {{seconds, 0}, {seconds, nanoseconds}};
    return utimensat(AT_FDCWD, P(relative).c_str(), times,
                     of_link ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  }

  // Empty until the folder has been made; TearDown goes by that.
  std::string root_;
  std::unique_ptr<Platform> platform_;
};

TEST(PosixPlatformProcessTest, CommandLineIsTheQuotedNameAndTheArguments) {
  // The arguments are joined with blanks as they are, so the command-line
  // rule counts the same text as on Windows; the program's name is one word.
  struct Case {
    std::vector<std::string> argv;
    std::string line;
    bool has_argument;
  };
  // An empty name becomes "korvane", and double quotes inside a name become single ones, so that
  // the name stays one quoted word. Each argument adds a blank and its text, so an empty one adds
  // just the blank: {"korvane", "", "x"} has two blanks before the x. What consists of blanks,
  // control characters and quotes alone does not count as an argument.
  const Case cases[] = {
      {{"korvane"}, "\"korvane\"", false},
      {{""}, "\"korvane\"", false},
      {{"/opt/my tools/korvane"}, "\"/opt/my tools/korvane\"", false},
      {{"/opt/my tools/korvane", "go"}, "\"/opt/my tools/korvane\" go", true},
      {{"my \"odd\" name", "x"}, "\"my 'odd' name\" x", true},
      {{"korvane", ""}, "\"korvane\" ", false},
      {{"korvane", "", "x"}, "\"korvane\"  x", true},
      {{"korvane", " "}, "\"korvane\"  ", false},
      {{"korvane", "\t"}, "\"korvane\" \t", false},
      {{"korvane", "\x01"}, "\"korvane\" \x01", false},
      {{"korvane", "\"\""}, "\"korvane\" \"\"", false},
      {{"korvane", "\"\"", ""}, "\"korvane\" \"\" ", false},
      {{"korvane", "\""}, "\"korvane\" \"", false},
      {{"korvane", "\"x"}, "\"korvane\" \"x", true},
      {{"korvane", "a b\tc"}, "\"korvane\" a b\tc", true},
      {{"korvane", "say \"hi\""}, "\"korvane\" say \"hi\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = MakePlatform(c.argv)->CommandLine();
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(HasArgument(line), c.has_argument);
  }
}

TEST(PosixPlatformProcessTest, ConventionsArePosix) {
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  // A reference into the platform, valid while |platform| lives. The texts below are compared by
  // address, and the skip list together with its order.
  const Conventions& c = platform->conventions();
  EXPECT_EQ(c.separator, '/');
  EXPECT_FALSE(c.drive_letters);
  EXPECT_EQ(c.line_end, "\n");
  EXPECT_EQ(c.texts, &kTextsUtf8);
  EXPECT_EQ(c.skip_list,
            (std::vector<std::string>{"korvane.exe", "softname.ini",
                                      "korvane.log", "korvane"}));
}

TEST(PosixPlatformProcessTest, ModuleFileNameIsTheRunningProgram) {
  std::string name = MakePlatform({"whatever"})->ModuleFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name[0], '/');
  std::error_code ec;
  // Compares device and inode after following links, so the check does not depend on how the path
  // is spelt. The made-up argv of "whatever" shows that the name does not come from there.
  EXPECT_TRUE(std::filesystem::equivalent(name, "/proc/self/exe", ec)) << name;
}

TEST(PosixPlatformProcessTest, LocalTimeIsNowInTheLocalZone) {
  ScopedEnv tz("TZ", "KVT-5");  // five hours east of UTC, no summer time
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  // The clock is read before and after the call, so the test holds however long the call takes and
  // needs no tolerance.
  time_t before = time(nullptr);
  DateTime now = platform->LocalTime();
  time_t after = time(nullptr);
  struct tm fields = {};
  fields.tm_year = now.year - 1900;
  fields.tm_mon = now.month - 1;
  fields.tm_mday = now.day;
  fields.tm_hour = now.hour;
  fields.tm_min = now.minute;
  fields.tm_sec = now.second;
  // timegm reads the fields as UTC, which puts the result five hours too late: 12:00 in this zone
  // is 07:00 UTC. The fields were shifted above because struct tm counts years from 1900 and
  // months from 0.
  time_t as_utc = timegm(&fields) - 5 * 3600;
  EXPECT_GE(as_utc, before) << Show(now);
  EXPECT_LE(as_utc, after) << Show(now);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

TEST_F(PosixPlatformTest, TimesBeyondTheCalendarHaveNoStamp) {
  // tmpfs keeps any 64-bit time, also one whose year does not fit an int.
  std::string mount_point = P("tmpfs");
  ASSERT_EQ(0, mkdir(mount_point.c_str(), 0755));
  // Mounting needs privileges, so without them the test is skipped rather than failed.
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string path = mount_point + "/far";
  std::ofstream(path) << "x";
  // The year of this time lies beyond 2147483647, though its distance from 1900, which is what
  // tm_year holds, still fits an int.
  const struct timespec times[2] = {{67768007758920504, 0},
                                    {67768007758920504, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  FindData data;
  ASSERT_TRUE(platform_->FindExact(path, &data));
  // The file is found all the same; it is the packing of its time that is refused, and a file
  // without a stamp then does not count as existing.
  EXPECT_FALSE(PackFileStamp(data.last_write, nullptr));
  EXPECT_FALSE(IsExistingFile(platform_.get(), path));
  // Has to come before TearDown, since a mount point cannot be removed. Detaching works even if
  // something still holds the mount open.
  umount2(mount_point.c_str(), MNT_DETACH);
}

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
  // The name comes from the last part of the path as given, less a closing slash, while the
  // attributes come from the file a link leads to. "fil*" is looked up as it is spelt and not as a
  // pattern, and "file/" fails because the slash asks for a folder.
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
    EXPECT_EQ(platform_->GetAttributes(P(c.path)), c.attributes);
  }
  EXPECT_EQ(platform_->GetAttributes(P("missing")), kInvalidAttributes);
  EXPECT_EQ(platform_->GetAttributes(P("dangling")), kInvalidAttributes);
}

TEST_F(PosixPlatformTest, LastWriteFollowsTheZoneRulesOfItsOwnDate) {
  // One hour ahead of UTC in winter, two from the end of March to the end of October. Both files
  // are written at 10:00 UTC and have to show 12:00 and 11:00, whatever season the test runs in.
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(Write("summer", "x"));
  ASSERT_TRUE(Write("winter", "x"));
  ASSERT_TRUE(SetMtime("summer", 1625133600, 123456789));  // 2021-07-01 10:00Z
  ASSERT_TRUE(SetMtime("winter", 1610704800, 999999999));  // 2021-01-15 10:00Z
  FindData data;
  ASSERT_TRUE(platform_->FindExact(P("summer"), &data));
  // The nanoseconds are cut, not rounded: 123456789 gives 123. The winter file shows why it
  // matters, as 999999999 rounded would give 1000 milliseconds.
  EXPECT_EQ(data.last_write, Dt(2021, 7, 1, 12, 0, 0, 123))
      << Show(data.last_write);
  ASSERT_TRUE(platform_->FindExact(P("winter"), &data));
  EXPECT_EQ(data.last_write, Dt(2021, 1, 15, 11, 0, 0, 999))
      << Show(data.last_write);
}

TEST_F(PosixPlatformTest, SetAttributesTogglesOnlyTheOwnerWriteBit) {
  ASSERT_TRUE(Write("f", "x", 0640));
  std::unique_ptr<korvane::Folder> root = Open("", false);
  // Read-only is the owner's missing write bit: 0640 without 0200 is 0440. The bits for reading
  // stay as they are.
  EXPECT_TRUE(root->SetAttributes("f", kAttrArchive | kAttrReadOnly));
  EXPECT_EQ(Mode(P("f")), 0440u);
  EXPECT_EQ(platform_->GetAttributes(P("f")), kAttrArchive | kAttrReadOnly);
  // Hidden and system have no meaning here.
  EXPECT_TRUE(root->SetAttributes("f", kAttrHidden | kAttrSystem));
  // A call without kAttrReadOnly puts the owner's write bit back, 0440 to 0640.
  EXPECT_EQ(Mode(P("f")), 0640u);
  EXPECT_EQ(platform_->GetAttributes(P("f")), kAttrArchive);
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
  // Leads out of the update by an absolute path and is still listed as a folder and a link at
  // once, unlike the links to files further down, which outside the update show as links alone.
  ASSERT_TRUE(Link(P("elsewhere"), "upd/to_folder"));
  ASSERT_TRUE(Link("readonly", "upd/to_readonly"));
  ASSERT_TRUE(Link("sub/inner", "upd/to_inner"));
  // The file lies in the update, but an absolute way counts as leading out, so this has to be
  // listed as a link.
  ASSERT_TRUE(Link(P("upd/file"), "upd/absolute_inside"));
  ASSERT_TRUE(Link("../outside", "upd/to_outside"));
  ASSERT_TRUE(Link(P("nothing"), "upd/dangling"));
  ASSERT_EQ(mkfifo(P("upd/fifo").c_str(), 0644), 0);
  // Links and what they name have different times, to tell whose is shown.
  ASSERT_TRUE(SetMtime("upd/readonly", 1000000000, 0));
  ASSERT_TRUE(SetMtime("upd/to_readonly", 1200000000, 0, true));

  std::unique_ptr<korvane::Folder> upd = Open("upd", true);
  std::unique_ptr<Listing> listing = upd->List();
  ASSERT_NE(listing, nullptr);
  std::map<std::string, FindData> seen;
  FindData entry;
  while (listing->Next(&entry)) {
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
  // The loop below looks only for expected names, so an entry too many would show up in this count
  // alone.
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, attributes] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].attributes, attributes);
  }
  EXPECT_EQ(seen["file"].size, 3u);
  FindData found;
  ASSERT_TRUE(platform_->FindExact(P("upd/readonly"), &found));
  EXPECT_EQ(seen["to_readonly"].last_write, found.last_write);
  // Outside the update there is no update for a link to stay inside: every
  // link is listed as a link.
  std::unique_ptr<Listing> plain = Open("upd", false)->List();
  // The folder this listing came from was a temporary and is gone by now, so a Listing has to go
  // on working without its Folder.
  while (plain->Next(&entry)) {
    if (entry.name == "to_inner") {
      EXPECT_EQ(entry.attributes, kAttrReparsePoint);
    }
  }
}

// Makes the openat2 system call fail with |error| in this process: ENOSYS as
// on a kernel before it, EPERM as under the seccomp filters of some
// container runtimes, EAGAIN as a kernel whose lookups keep racing.
bool Openat2FailsWith(int error) {
  // Loads the number of the system call and compares it with openat2. On a match the jump goes on
  // to the next instruction, which returns |error|; otherwise it skips that one and the call is
  // allowed.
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
  // Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
  // order. Neither can be undone in the process, so this is called in a child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(PosixPlatformTest, LinksStayInsideTheUpdateWithOrWithoutOpenat2) {
  namespace lc = korvane::link_cases;
  // mkdir makes one level at a time, so the table has to name a folder before the folders in it.
  for (const char* folder : lc::kFolders) ASSERT_TRUE(Folder(folder)) << folder;
  for (const lc::File& file : lc::kFiles) {
    ASSERT_TRUE(Write(file.path, file.contents)) << file.path;
  }
  const std::string links = std::string(lc::kUpdate) + "/" + lc::kLinkFolder;
  for (const lc::HelperLink& link : lc::kHelperLinks) {
    ASSERT_TRUE(Link(link.target, links + "/" + link.name)) << link.name;
  }
  // A reference to the array itself: the sizeof below needs its full type and would give a wrong
  // count from a pointer.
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
    int code = RunInChild([&] {
      // 100 is set apart for a filter that could not be installed. The other codes are a case's
      // number plus one, so the table has to stay shorter than that.
      if (kernel.error != 0 && !Openat2FailsWith(kernel.error)) return 100;
      std::unique_ptr<korvane::Folder> a =
          platform->OpenFolder(upd, true, nullptr)
              ->Enter(lc::kLinkFolder, nullptr);
      std::unique_ptr<Listing> listing = a->List();
      std::map<std::string, uint32_t> seen;
      FindData entry;
      while (listing->Next(&entry)) seen[entry.name] = entry.attributes;
      int wrong = 0;
      for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // A link taken as its file is listed as that file; any other as
        // a link.
        bool listed_as_file = !(seen[cases[i].name] & kAttrReparsePoint);
        bool inside = cases[i].on_linux == lc::Outcome::kCopied;
        if (listed_as_file != inside) wrong |= 1 << i;
      }
      // |wrong| has one bit for each case, and the code names the lowest one set, plus one so that
      // 0 can mean success. If the third and the fifth case fail, |wrong| is binary 10100, the
      // lowest bit set is 2, the code is 3, and the parent prints cases[2].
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
  int eagains = 0;
  int error = 0;
  std::string opened;
  int calls = 0;
};
// Global because the replacement is a plain function with no argument of its own to carry a state.
Openat2Script openat2_script;

long ScriptedOpenat2(int /*dirfd*/, const char* /*path*/, const void* /*how*/,
                     size_t /*size*/) {
  Openat2Script& script = openat2_script;
  // The count goes up on each call, whatever the answer. With |eagains| at 2 the calls numbered 0
  // and 1 fail, and the third gets the final answer.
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

TEST_F(PosixPlatformTest, Openat2AnswersDecideWhetherTheWayIsWalkedByHand) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Folder("upd/a"));
  ASSERT_TRUE(Folder("upd/a/b"));
  ASSERT_TRUE(Write("upd/top.txt", "top"));
  ASSERT_TRUE(Write("upd/a/b/deep.txt", "deep"));
  ASSERT_TRUE(Write("outside.txt", "outside"));
  ASSERT_TRUE(Write("answer.txt", "what openat2 opened"));
  // Goes up from upd/a to upd, then to the test folder, and so out of the update. A link that
  // names this one looks harmless by its own text and leaves only at the second step.
  ASSERT_TRUE(Link("../../outside.txt", "upd/a/escape"));
  struct Way {
    const char* name;  // a link in upd/a
    std::string target;
    const char* contents;  // of the file beneath it leads to; null: out
  };
  // "up" climbs one folder but ends in upd, so a ".." is not by itself a reason to refuse a link;
  // what counts is whether the way leaves the update.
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
    // A fresh script for each kernel also sets the count of calls back to 0.
    openat2_script =
        Openat2Script{kernel.eagains, kernel.error, P("answer.txt"), 0};
    // A destination of its own for each kernel, so that a file copied in an earlier round cannot
    // be taken for one of this round.
    const std::string dst = "dst" + std::to_string(kernel_index++);
    ASSERT_TRUE(Folder(dst));
    std::map<std::string, uint32_t> listed;
    std::map<std::string, bool> copied;
    {
      // Lives to the end of this block, so that opening, listing, copying and flushing all run
      // under it, while the checks after it see the real system again.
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
      platform_->FlushCopies(&outcomes);
    }
    // Without this check the rounds expected to be walked by hand could pass with the real
    // openat2, which gives the same results.
    EXPECT_GT(openat2_script.calls, 0) << "openat2 was not asked";
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      // An answer from openat2 is final. When it gives a descriptor, even "absolute" is copied
      // with the contents it opened, and when it says EXDEV or ELOOP, even "down" is refused. Only
      // errors that mean the call could not do its work lead to the walk by hand.
      const char* contents = kernel.outcome == kOpenat2Answer
                                 ? "what openat2 opened"
                             : kernel.outcome == kWalkedByHand ? way.contents
                                                               : nullptr;
      const std::string copy = P(dst + "/" + way.name);
      EXPECT_EQ(copied[way.name], contents != nullptr);
      ASSERT_EQ(listed.count(way.name), 1u);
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
  ASSERT_TRUE(Link(P("dir/sub"), "dir/link"));
  // The last argument, where a reason would be stored, may be null.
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
  // The two folders are opened separately, one as part of the update and one not, so SameAs has to
  // compare what lies on disk and not the objects.
  EXPECT_TRUE(dir->Enter("sub", nullptr)->SameAs(Open("dir/sub", false).get()));
  EXPECT_FALSE(dir->SameAs(Open("dir/sub", false).get()));
}

TEST_F(PosixPlatformTest, CreateFolderMakesOrOpensOneFolder) {
  ASSERT_TRUE(Write("file", "x"));
  ASSERT_TRUE(Folder("there"));
  ASSERT_TRUE(Folder("elsewhere"));
  ASSERT_TRUE(Link(P("elsewhere"), "linked"));
  // Opened as a working folder, not as the update: that is what lets "linked" below be followed.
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
    // is_directory follows links, so it is true for "linked" as well; for "file" it shows that the
    // file was not replaced by a folder.
    EXPECT_EQ(std::filesystem::is_directory(P(c.name)), c.ok);
  }
  EXPECT_TRUE(
      root->CreateFolder("linked")->SameAs(Open("elsewhere", false).get()));
  EXPECT_EQ(Contents(P("file")), "x");
}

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
  // The folder behind the link is empty and could be removed, so the refusal is due to the link.
  EXPECT_FALSE(root->RemoveFolder("link"));
  EXPECT_TRUE(Exists(P("link")));
  EXPECT_TRUE(IsFolder(P("target")));
  EXPECT_FALSE(root->RemoveFolder("file"));
  EXPECT_TRUE(Exists(P("file")));
  EXPECT_FALSE(root->RemoveFolder("missing"));
}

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
  // Linux itself would allow this: deleting asks for rights on the folder and ignores the file's
  // own mode. The platform has to look at the write bit to keep the Windows rule.
  EXPECT_FALSE(root->DeleteFile("readonly"));
  EXPECT_EQ(Contents(P("readonly")), "x");
  EXPECT_TRUE(root->DeleteFile("link"));
  EXPECT_FALSE(Exists(P("link")));
  EXPECT_EQ(Contents(P("target")), "t");
  // The read-only test looks at the entry itself. A link to a read-only file may go, and the file
  // stays.
  EXPECT_TRUE(root->DeleteFile("link_to_readonly"));
  EXPECT_FALSE(Exists(P("link_to_readonly")));
  EXPECT_TRUE(Exists(P("readonly")));
  EXPECT_TRUE(root->DeleteFile("dangling"));
  EXPECT_FALSE(Exists(P("dangling")));
  EXPECT_FALSE(root->DeleteFile("sub"));
  EXPECT_TRUE(IsFolder(P("sub")));
  EXPECT_FALSE(root->DeleteFile("missing"));
}

TEST_F(PosixPlatformTest, CopiesGetTheirNamesOnlyWhenFlushed) {
  // The odd 17 bytes leave a last piece shorter than a block, so a copy that moves whole blocks
  // only would be noticed.
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(Folder("src"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("src/new", data, 0640));
  ASSERT_TRUE(SetMtime("src/new", 1500000000, 987654321));
  ASSERT_TRUE(Write("src/old", "new contents", 0600));
  // Another mode than the source's 0600, so the comparison of modes after the flush shows that the
  // bits come from the new file and not from the one replaced.
  ASSERT_TRUE(Write("dst/old", "old contents", 0666));
  ASSERT_TRUE(Write("src/empty", "", 0600));
  std::unique_ptr<korvane::Folder> src = Open("src", true);
  std::unique_ptr<korvane::Folder> dst = Open("dst", false);
  for (const char* name : {"new", "old", "empty"})
    ASSERT_TRUE(dst->CopyFileFrom(src.get(), name)) << name;
  // Until the flush, the working folder shows nothing of the copies.
  EXPECT_FALSE(Exists(P("dst/new")));
  EXPECT_EQ(Contents(P("dst/old")), "old contents");
  EXPECT_TRUE(TempFilesIn(P("dst")).empty());

  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  // One outcome for each copy that was accepted, the empty file included.
  EXPECT_EQ(outcomes, std::vector<CopyOutcome>(3, CopyOutcome::kDurable));
  for (const char* name : {"new", "old", "empty"}) {
    SCOPED_TRACE(name);
    const std::string from = P(std::string("src/") + name);
    const std::string to = P(std::string("dst/") + name);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of pattern.
    EXPECT_TRUE(Contents(to) == Contents(from));
    EXPECT_EQ(Mode(to), Mode(from));
    EXPECT_EQ(Mtime(to).tv_sec, Mtime(from).tv_sec);
    EXPECT_EQ(Mtime(to).tv_nsec, Mtime(from).tv_nsec);
  }
  EXPECT_TRUE(TempFilesIn(P("dst")).empty());
  // |outcomes| still holds the three results from before, so finding it empty shows both that the
  // flush clears the list and that no copy stayed pending.
  platform_->FlushCopies(&outcomes);
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(PosixPlatformTest, CopyFromAnotherFileSystemAndOfUnknownSize) {
  // Usually a file system of its own in memory, so the copy cannot rely on ways that work only
  // within one file system.
  char pattern[] = "/dev/shm/korvane-posix-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string other = pattern;
  const std::string data = Pattern(2 * 1024 * 1024 + 3);
  std::ofstream(other + "/source", std::ios::binary) << data;
  std::unique_ptr<korvane::Folder> dst = Open("", false);
  // The source folder is a temporary that is gone after this statement, before the flush, so a
  // pending copy must not need it any more.
  bool copied = dst->CopyFileFrom(
      platform_->OpenFolder(other, true, nullptr).get(), "source");
  // procfs files report a size of 0 but are not empty.
  const std::string version = Contents("/proc/version");
  bool copied_version = dst->CopyFileFrom(
      platform_->OpenFolder("/proc", true, nullptr).get(), "version");
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  std::error_code ec;
  // Done before the first ASSERT, which would leave the test at once; TearDown removes only the
  // folder below /tmp.
  std::filesystem::remove_all(other, ec);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(Contents(P("source")) == data);
  ASSERT_TRUE(copied_version);
  EXPECT_EQ(Contents(P("version")), version);
}

TEST_F(PosixPlatformTest, CopyRefusalsChangeNothing) {
  ASSERT_TRUE(Folder("upd"));
  ASSERT_TRUE(Folder("upd/sub"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("upd/readonly", "new bytes"));
  ASSERT_TRUE(Write("dst/readonly", "read-only bytes", 0444));
  ASSERT_TRUE(Write("upd/folder", "new bytes"));
  ASSERT_TRUE(Folder("dst/folder"));
  ASSERT_TRUE(Folder("upd/dir"));
  ASSERT_TRUE(Write("dst/same", "own bytes"));
  // A hard link: both names lead to one inode. Emptying the target before the copy would destroy
  // the source as well, so the platform has to compare the files and not their paths.
  ASSERT_EQ(link(P("dst/same").c_str(), P("upd/same").c_str()), 0);
  ASSERT_TRUE(Write("secret", "outside bytes"));
  ASSERT_TRUE(Link("../secret", "upd/to_outside"));
  ASSERT_TRUE(Link(P("secret"), "upd/absolute"));
  ASSERT_TRUE(Link("sub", "upd/to_folder"));
  std::unique_ptr<korvane::Folder> upd = Open("upd", true);
  std::unique_ptr<korvane::Folder> dst = Open("dst", false);

  const char* const cases[] = {
      "readonly",    // a read-only target
      "folder",      // a folder is no target
      "same",        // the same file under two names
      "missing",     // nothing to copy
      "dir",         // a folder is no source
      "to_outside",  // a link out of the update
      "absolute",    // the same, spelt from the root
      "to_folder",   // a link to a folder
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dst->CopyFileFrom(upd.get(), name));
  }
  // Onto itself, through one folder opened twice.
  EXPECT_FALSE(dst->CopyFileFrom(Open("dst", true).get(), "same"));
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  // A copy that was refused must not leave an outcome behind, or the results would no longer match
  // the copies accepted.
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(Contents(P("dst/readonly")), "read-only bytes");
  EXPECT_EQ(Mode(P("dst/readonly")), 0444u);
  EXPECT_TRUE(IsFolder(P("dst/folder")));
  EXPECT_EQ(Contents(P("dst/same")), "own bytes");
  for (const char* name :
       {"missing", "dir", "to_outside", "absolute", "to_folder"})
    EXPECT_FALSE(Exists(P(std::string("dst/") + name))) << name;
  EXPECT_TRUE(TempFilesIn(P("dst")).empty());
}

TEST_F(PosixPlatformTest, CopyFromAFifoFailsWithoutWaiting) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(Folder("dst"));
  Platform* platform = platform_.get();
  const std::string root = root_;
  // Opening a fifo to read normally waits until someone opens it for writing, and nobody does
  // here. In a child, the alarm turns such a hang into -1.
  int code = RunInChild([&] {
    return platform->OpenFolder(root + "/dst", false, nullptr)
                   ->CopyFileFrom(
                       platform->OpenFolder(root, true, nullptr).get(), "fifo")
               ? 1
               : 0;
  });
  EXPECT_EQ(code, 0) << "1: copied, -1: hung or crashed";
  EXPECT_FALSE(Exists(P("dst/fifo")));
}

TEST_F(PosixPlatformTest, CopyThatFailsWritingLeavesTheOldTargetWhole) {
  ASSERT_TRUE(Folder("src"));
  ASSERT_TRUE(Folder("dst"));
  ASSERT_TRUE(Write("src/target", Pattern(256 * 1024)));
  ASSERT_TRUE(Write("dst/target", "old target", 0640));
  Platform* platform = platform_.get();
  const std::string root = root_;
  int code = RunInChild([&] {
    // The source has 256 KiB, so the copy fails after a part of it has been written and not at the
    // start.
    LimitFileSize(64 * 1024);
    std::unique_ptr<korvane::Folder> dst =
        platform->OpenFolder(root + "/dst", false, nullptr);
    bool copied = dst->CopyFileFrom(
        platform->OpenFolder(root + "/src", true, nullptr).get(), "target");
    std::vector<CopyOutcome> outcomes;
    // The child has its own copy of the platform's memory, so a copy pending there is unknown to
    // the parent and has to be flushed here. The files on disk are shared, and the parent checks
    // those.
    platform->FlushCopies(&outcomes);
    return copied || !outcomes.empty() ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Contents(P("dst/target")), "old target");
  EXPECT_EQ(Mode(P("dst/target")), 0640u);
  EXPECT_TRUE(TempFilesIn(P("dst")).empty());
}

TEST_F(PosixPlatformTest, AFolderTheUserMayNotWriteTakesOnlyWritableFiles) {
  // mkdtemp made the folder for its owner alone; without this the other user could not even reach
  // the folders below it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(Folder("src", 0777));
  ASSERT_TRUE(Write("src/target", "new bytes", 0644));
  ASSERT_TRUE(Write("src/fresh", "fresh bytes", 0644));
  ASSERT_TRUE(Write("src/theirs", "new bytes", 0644));
  ASSERT_TRUE(Folder("locked", 0755));
  ASSERT_TRUE(Write("locked/target", "old bytes", 0666));
  ASSERT_TRUE(Write("locked/theirs", "old bytes", 0644));
  Platform* platform = platform_.get();
  const std::string root = root_;
  int code = RunInChild(
      [&] {
        std::unique_ptr<korvane::Folder> src =
            platform->OpenFolder(root + "/src", true, nullptr);
        std::unique_ptr<korvane::Folder> locked =
            platform->OpenFolder(root + "/locked", false, nullptr);
        // One bit for each copy that was accepted, plus 8 for a flush with exactly one durable
        // outcome. The 9 expected means that "target" alone was copied and that the write in place
        // still got its outcome.
        int result = 0;
        if (locked->CopyFileFrom(src.get(), "target")) result |= 1;
        if (locked->CopyFileFrom(src.get(), "fresh")) result |= 2;
        if (locked->CopyFileFrom(src.get(), "theirs")) result |= 4;
        std::vector<CopyOutcome> outcomes;
        platform->FlushCopies(&outcomes);
        if (outcomes == std::vector<CopyOutcome>{CopyOutcome::kDurable})
          result |= 8;
        return result;
      },
      /*as_nobody=*/true);
  if (code == kCannotDrop) GTEST_SKIP() << "cannot run as nobody";
  // A file the user may write is written over in place, as cp would; a new
  // file cannot be made and a file of someone else's cannot be written.
  EXPECT_EQ(code, 1 | 8);
  EXPECT_EQ(Contents(P("locked/target")), "new bytes");
  EXPECT_EQ(Contents(P("locked/theirs")), "old bytes");
  EXPECT_FALSE(Exists(P("locked/fresh")));
  EXPECT_TRUE(TempFilesIn(P("locked")).empty());
}

TEST_F(PosixPlatformTest, ReadFileReadsBytesExactly) {
  // The length is given because the text has a zero byte inside, where a plain literal would end.
  // The text is 20 bytes long, so 21 takes in the literal's closing zero too.
  const std::string data("line\r\nzero \0 byte\n\xff\xfe", 21);
  ASSERT_TRUE(Write("data", data));
  ASSERT_TRUE(Write("empty", ""));
  ASSERT_TRUE(Folder("folder"));
  std::string contents = "stale";
  std::string err;
  ASSERT_TRUE(platform_->ReadFile(P("data"), &contents, &err)) << err;
  EXPECT_EQ(contents, data);
  // |contents| still holds the bytes of "data" here, so this also shows that an empty file empties
  // it.
  ASSERT_TRUE(platform_->ReadFile(P("empty"), &contents, &err)) << err;
  EXPECT_EQ(contents, "");
  for (const char* name : {"missing", "folder"}) {
    SCOPED_TRACE(name);
    err.clear();
    EXPECT_FALSE(platform_->ReadFile(P(name), &contents, &err));
    EXPECT_EQ(err, "Cannot open file " + P(name));
  }
}

TEST_F(PosixPlatformTest, ReplaceFileWritesANewFileWithTheUsersMode) {
  // A new file gets 0666 less the umask, and 0666 without 027 is 0640. A temporary file is made
  // with 0600, so the mode has to be set on purpose.
  mode_t old_mask = umask(027);
  std::string err;
  bool ok = platform_->ReplaceFile(P("new"), {"fresh\n"}, &err);
  // Put back before the ASSERT, which may leave the test: the umask belongs to the whole process,
  // later tests included.
  umask(old_mask);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(Contents(P("new")), "fresh\n");
  EXPECT_EQ(Mode(P("new")), 0640u);
  EXPECT_TRUE(TempFilesIn(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileKeepsTheModeOfTheOldFile) {
  ASSERT_TRUE(Write("file", "a much longer old text", 0600));
  std::string err;
  // The new text is shorter than the old, so any rest of the old one would show after it.
  ASSERT_TRUE(platform_->ReplaceFile(P("file"), {"short"}, &err)) << err;
  EXPECT_EQ(Contents(P("file")), "short");
  EXPECT_EQ(Mode(P("file")), 0600u);
  // One empty piece of text is a valid request and gives an empty file.
  ASSERT_TRUE(platform_->ReplaceFile(P("file"), {""}, &err)) << err;
  EXPECT_EQ(Contents(P("file")), "");
  EXPECT_TRUE(TempFilesIn(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileRefusesReadOnlyFilesAndFolders) {
  ASSERT_TRUE(Write("readonly", "kept", 0444));
  ASSERT_TRUE(Folder("folder"));
  // The read-only file has to be looked for: renaming over it asks for rights on the folder alone
  // and would succeed. The last name fails because its folder does not exist. All three give the
  // same message.
  for (const char* name : {"readonly", "folder", "nowhere/file"}) {
    SCOPED_TRACE(name);
    std::string err;
    EXPECT_FALSE(platform_->ReplaceFile(P(name), {"new"}, &err));
    EXPECT_EQ(err, "Cannot create file " + P(name));
  }
  EXPECT_EQ(Contents(P("readonly")), "kept");
  EXPECT_TRUE(IsFolder(P("folder")));
  EXPECT_TRUE(TempFilesIn(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileThatFailsWritingLeavesTheOldFileWhole) {
  ASSERT_TRUE(Write("file", "old"));
  Platform* platform = platform_.get();
  const std::string path = P("file");
  int code = RunInChild([&] {
    // The text has 100,000 bytes, so creating the file works and writing it fails. That is why the
    // message has to be the one for writing.
    LimitFileSize(4096);
    std::string err;
    if (platform->ReplaceFile(path, {Pattern(100000)}, &err)) return 1;
    return err == kStreamWriteError ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: written, 2: another message";
  EXPECT_EQ(Contents(path), "old");
  EXPECT_TRUE(TempFilesIn(root_).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileInAFolderTheUserMayNotWrite) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(Folder("locked", 0755));
  ASSERT_TRUE(Write("locked/writable", "old and longer", 0666));
  ASSERT_TRUE(Write("locked/theirs", "old", 0644));
  // Anyone may write this file, so permissions do not protect it from a write through the link
  // below; the link itself has to be refused.
  ASSERT_TRUE(Write("elsewhere", "not a log", 0666));
  ASSERT_TRUE(Link(P("elsewhere"), "locked/link"));
  Platform* platform = platform_.get();
  const std::string locked = P("locked");
  int code = RunInChild(
      [&] {
        std::string err;
        int result = 0;
        // A file the user may write is written over in place.
        if (platform->ReplaceFile(locked + "/writable", {"new"}, &err))
          result |= 1;
        // Nothing else: a file of someone else's, a link, a new file.
        for (const char* name : {"/theirs", "/link", "/new"}) {
          const std::string path = locked + name;
          // The bit is set for a wrong message as well as for a write that went through, so a code
          // of 1 means that all three were refused as they should be.
          if (platform->ReplaceFile(path, {"new"}, &err) ||
              err != kCannotCreateFile + path) {
            result |= 2;
          }
        }
        return result;
      },
      /*as_nobody=*/true);
  if (code == kCannotDrop) GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(code, 1) << "2: another file written or another message";
  EXPECT_EQ(Contents(P("locked/writable")), "new");
  EXPECT_EQ(Mode(P("locked/writable")), 0666u);
  EXPECT_EQ(Contents(P("locked/theirs")), "old");
  EXPECT_EQ(Contents(P("elsewhere")), "not a log");
  EXPECT_FALSE(Exists(P("locked/new")));
  EXPECT_TRUE(TempFilesIn(P("locked")).empty());
}

TEST_F(PosixPlatformTest, ReplaceFileWhereATemporaryNameWouldBeTooLong) {
  // A folder so deep that "korvane.log" fits below it and the longer name of
  // a temporary file does not.
  // PATH_MAX counts the closing zero: korvane.log fits below a folder of
  // 4,082 characters, a temporary name does not.
  constexpr size_t kFolderLength = PATH_MAX - 14;
  // 16 characters, without the closing zero. The folder's 4,082 and "/korvane.log" make 4,094,
  // which fits below 4,096; with a temporary name it would be 4,098.
  constexpr size_t kTemp = sizeof "/.korvane-XXXXXX" - 1;
  std::string folder = root_;
  while (folder.size() < kFolderLength) {
    size_t left = kFolderLength - folder.size();
    // Each round adds a slash and |part| characters, and up to 201 can be filled exactly. With 202
    // left, a part of 200 would leave 1, too little for a slash and a name, so 150 is taken: that
    // leaves 51, and a part of 50 ends it. From 203 on, 200 leaves at least 2.
    size_t part = left <= 201 ? left - 1 : left - 201 < 2 ? 150 : 200;
    // Relative to the folder above, since the whole path grows past what
    // one call may take.
    int above = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(above, 0) << folder.size();
    ASSERT_EQ(mkdirat(above, std::string(part, 'd').c_str(), 0755), 0);
    close(above);
    folder += "/" + std::string(part, 'd');
  }
  const std::string path = folder + "/korvane.log";
  ASSERT_LT(path.size(), static_cast<size_t>(PATH_MAX));
  ASSERT_GE(folder.size() + kTemp, static_cast<size_t>(PATH_MAX));
  std::string err;
  // Nothing there yet: the plain save cannot do better.
  EXPECT_FALSE(platform_->ReplaceFile(path, {"first"}, &err));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "earlier and longer\n", 19), 19);
  close(fd);
  // With no room for a temporary name the existing file is written over in place. The new text has
  // 12 bytes against 19 before, so the file must also be cut.
  ASSERT_TRUE(platform_->ReplaceFile(path, {"earlier\n", "new\n"}, &err))
      << err;
  EXPECT_EQ(Contents(path), "earlier\nnew\n");
  EXPECT_TRUE(TempFilesIn(folder).empty());
}

TEST_F(PosixPlatformTest, AppendFileCreatesAndAppends) {
  mode_t old_mask = umask(027);
  std::string err;
  bool created = platform_->AppendFile(P("log"), "one\n", &err);
  umask(old_mask);
  ASSERT_TRUE(created) << err;
  EXPECT_EQ(Mode(P("log")), 0640u);
  ASSERT_TRUE(platform_->AppendFile(P("log"), "two\n", &err)) << err;
  // Appending nothing succeeds and leaves the file as it is.
  ASSERT_TRUE(platform_->AppendFile(P("log"), "", &err)) << err;
  EXPECT_EQ(Contents(P("log")), "one\ntwo\n");
}

TEST_F(PosixPlatformTest, AppendFileFailures) {
  ASSERT_TRUE(Write("readonly", "kept", 0444));
  ASSERT_TRUE(Folder("folder"));
  for (const char* name : {"readonly", "folder", "nowhere/log"}) {
    SCOPED_TRACE(name);
    std::string err;
    EXPECT_FALSE(platform_->AppendFile(P(name), "more", &err));
    EXPECT_EQ(err, "Cannot create file " + P(name));
  }
  EXPECT_EQ(Contents(P("readonly")), "kept");

  ASSERT_TRUE(Write("full", "1234"));
  Platform* platform = platform_.get();
  const std::string path = P("full");
  int code = RunInChild([&] {
    // The file already has 4 bytes, so it opens and the first byte appended fails. This gives the
    // message for writing, unlike the names above, which cannot be opened at all.
    LimitFileSize(4);
    std::string err;
    if (platform->AppendFile(path, "5678", &err)) return 1;
    return err == kStreamWriteError ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: written, 2: another message";
  EXPECT_EQ(Contents(path), "1234");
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
  // Several spellings of one folder are the same, a link to it included. Two equal paths to
  // nothing are not, since there is no folder to compare.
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

TEST(PosixPlatformNameTest, SameNameIgnoringCaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"korvane.log", "KORVANE.LOG", true},
      {"SoftName.Ini", "softname.ini", true},
      {"azAZ", "AZaz", true},
      {"a", "b", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      // Same letter apart from bit 0x20, but not letters.
      {"[", "{", false},
      {"@", "`", false},
      {"]", "}", false},
      {"^", "~", false},
      // Non-ASCII bytes compare as they are.
      {"\xd0\xb0", "\xd0\x90", false},
      {"\xc0", "\xe0", false},
      {"\xe9", "\xe9", true},
  };
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(platform->SameNameIgnoringCase(c.a, c.b), c.same);
    EXPECT_EQ(platform->SameNameIgnoringCase(c.b, c.a), c.same);
  }
}

TEST(PosixPlatformNameTest, ProgramTitleLowersTheCharactersOfTheName) {
  std::unique_ptr<Platform> platform = MakePlatform({"korvane"});
  // The dot in "u.d" belongs to a folder and must not be taken for the start of an extension. The
  // first character stays as it is and the rest is lowered, by characters and not by bytes: the
  // Cyrillic and accented letters below take two bytes each in UTF-8.
  EXPECT_EQ("korvane", ProgramTitle("/opt/u.d/korvane", platform.get()));
  EXPECT_EQ("Korvane", ProgramTitle("/opt/u/KORVANE.bin", platform.get()));
  EXPECT_EQ("Програма", ProgramTitle("/opt/u/ПРОГРАМА", platform.get()));
  EXPECT_EQ("Äöüx", ProgramTitle("/opt/u/ÄÖÜX.exe", platform.get()));
}

// Opens keys from a registry file named by KORVANE_REGISTRY. The variable is set during the one
// call only, so a key has to hold its values from then on. |err| starts as "stale", which tells an
// error text that was emptied from one that was not touched.
class MachineKeyTest : public PosixPlatformTest {
 protected:
  std::unique_ptr<RegistryKey> Open(const std::string& registry,
                                    const std::string& key, std::string* err) {
    ScopedEnv env("KORVANE_REGISTRY", registry.c_str());
    *err = "stale";
    return platform_->OpenMachineKey(key, err);
  }
};

TEST_F(MachineKeyTest, KeyFromTheRegistryFile) {
  ASSERT_TRUE(Write("registry.reg",
                    "REGEDIT4\r\n"
                    "\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Package]\r\n"
                    "\"Path\"=\"/opt/package\"\r\n"
                    "\"Count\"=dword:00000102\r\n"));
  std::string err;
  // Spelt in another case than in the file: key names are compared without regard to case, and so
  // are value names further down.
  std::unique_ptr<RegistryKey> key =
      Open(P("registry.reg"), "software\\vendor\\PACKAGE", &err);
  ASSERT_NE(key, nullptr) << err;
  EXPECT_EQ(err, "");

  uint32_t type = 0;
  uint32_t size = 0;
  ASSERT_TRUE(key->QueryValueInfo("Path", &type, &size));
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 13u);  // the text and its zero byte
  std::string data;
  ASSERT_TRUE(key->QueryValueData("path", &type, &data));
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(data, std::string("/opt/package\0", 13));

  ASSERT_TRUE(key->QueryValueInfo("Count", &type, &size));
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(size, 4u);
  ASSERT_TRUE(key->QueryValueData("Count", &type, &data));
  // The number 0x00000102 is stored with its lowest byte first, as the Windows registry does: 02
  // 01 00 00.
  EXPECT_EQ(data, std::string("\x02\x01\x00\x00", 4));

  EXPECT_FALSE(key->QueryValueInfo("Missing", &type, &size));
  EXPECT_FALSE(key->QueryValueData("Missing", &type, &data));

  // A key that is not there gives null and an empty text; a registry that cannot be read gives
  // null and a message. Callers tell the two apart by |err|.
  EXPECT_EQ(Open(P("registry.reg"), "SOFTWARE\\Vendor\\Other", &err), nullptr);
  EXPECT_EQ(err, "");

  // A trailing backslash names the same key.
  key = Open(P("registry.reg"), "SOFTWARE\\Vendor\\Package\\", &err);
  ASSERT_NE(key, nullptr) << err;
  ASSERT_TRUE(key->QueryValueData("Path", &type, &data));
  EXPECT_EQ(data, std::string("/opt/package\0", 13));
}

TEST_F(MachineKeyTest, RegistryThatCannotBeRead) {
  ASSERT_TRUE(Write("bad.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Broken\n"));
  ASSERT_TRUE(Folder("folder.reg"));
  std::string err;

  // No registry file: the key just does not open.
  EXPECT_EQ(Open(P("missing.reg"), "SOFTWARE", &err), nullptr);
  EXPECT_EQ(err, "");

  EXPECT_EQ(Open(P("folder.reg"), "SOFTWARE", &err), nullptr);
  EXPECT_EQ(err, "Cannot open file " + P("folder.reg"));

  EXPECT_EQ(Open(P("bad.reg"), "Broken", &err), nullptr);
  // Only the start of the message is compared, the file and the line; the wording after it may
  // change.
  EXPECT_EQ(err.rfind(P("bad.reg") + ", line 2: ", 0), 0u) << err;
}

// Runs |body| in a child whose standard output and error both go to |path|.
int RunWithOutputTo(const std::string& path, const std::function<void()>& body,
                    bool without_terminal = false) {
  return RunInChild([&] {
    // A new session has no controlling terminal, so nothing in the child can ask the user through
    // /dev/tty. setsid fails for the leader of a process group, which a freshly forked child is
    // not.
    if (without_terminal && setsid() < 0) return 3;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one open file and so one position, which makes the order of the writes
    // visible in the file.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
      return 4;
    }
    close(fd);
    // With a buffer of 64 KiB, text echoed to the standard output stays in memory until it is
    // flushed. An error written without flushing first would then land ahead of it.
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    body();
    return 0;
  });
}

TEST_F(PosixPlatformTest, ErrorsAppearAfterTheOutputBeforeThem) {
  Platform* platform = platform_.get();
  const std::string out = P("out");
  ASSERT_EQ(RunWithOutputTo(out,
                            [&] {
                              // Echo ends the line itself, so an empty text gives an empty line;
                              // WriteError writes its text as given.
                              platform->Echo("one");
                              platform->Echo("");
                              platform->WriteError("trouble\n");
                              platform->Echo("two");
                            }),
            0);
  EXPECT_EQ(Contents(out), "one\n\ntrouble\ntwo\n");
}

TEST_F(PosixPlatformTest, NoticeWithoutTerminalPrintsAndGoesOn) {
  Platform* platform = platform_.get();
  const std::string out = P("out");
  ASSERT_EQ(RunWithOutputTo(
                out,
                [&] {
                  // Nobody could answer: the run would not even ask.
                  if (platform->CanAnswerNotice()) _exit(5);
                  platform->Echo("before");
                  platform->Notice("Caption", "First.\nSecond.");
                  platform->Echo("after");
                },
                /*without_terminal=*/true),
            0)
      << "-1: waited for an answer; 5: took it for answerable";
  // The notice takes its place between the two lines, and no prompt appears, as there is nobody to
  // press Enter.
  EXPECT_EQ(Contents(out), "before\nCaption\nFirst.\nSecond.\nafter\n");
}

TEST_F(PosixPlatformTest, NoticeOnATerminalWaitsForEnter) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the terminal of the test process itself.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string out = P("out");
  Platform* platform = platform_.get();
  // Forked by hand and not with RunInChild, which waits for the child's end: here the parent has
  // to answer while the child still runs.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    // The child must not hold the far end of its own terminal open; that end belongs to the
    // parent, which reads the prompt there and types the answer.
    close(master);
    // A session of its own with the pseudo-terminal as its terminal.
    if (setsid() < 0) _exit(3);
    int tty = open(terminal.c_str(), O_RDWR);
    // Only the leader of a session that has no terminal yet can take one, so setsid has to come
    // first.
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(4);
    // The outputs go to a file, so the prompt can reach the parent only if Notice writes it to the
    // terminal.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
      _exit(5);
    }
    if (!platform->CanAnswerNotice()) _exit(6);
    platform->Notice("Caption", "Text.");
    // Flushes nothing, so the text found in the file below must have been written out by Notice
    // itself.
    _exit(0);
  }
  const std::string prompt = "Press Enter to continue...";
  std::string shown;
  while (shown.find(prompt) == std::string::npos) {
    struct pollfd ready = {master, POLLIN, 0};
    // The prompt may come in several pieces, so they are collected until it is complete. Ten
    // seconds without any ends the loop, and so does a child that has ended, for which the read
    // fails.
    if (poll(&ready, 1, 10000) <= 0) break;
    char buffer[256];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(shown.find(prompt), std::string::npos) << shown;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  // With WNOHANG, 0 means that the child still runs. The pause before gives a child that did not
  // wait for Enter the time to end.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "did not wait for Enter";
  // Any line will do as an answer: the text before Enter is not looked at.
  EXPECT_EQ(write(master, "ok\n", 3), 3);
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (SIGALRM: still waiting after Enter)";
  EXPECT_EQ(Contents(out), "Caption\nText.\n");
}

class LogViewerTest : public PosixPlatformTest {
 protected:
  // Puts a stand-in xdg-open into bin/ that writes its arguments to |seen|,
  // behind folders of PATH where xdg-open is missing, not executable or a
  // folder.
  bool MakeViewer(mode_t mode = 0755) {
    if (!Folder("empty") || !Folder("noexec") || !Folder("folder") ||
        !Folder("folder/xdg-open") || !Folder("bin") ||
        !Write("noexec/xdg-open", "#!/bin/sh\n", 0644)) {
      return false;
    }
    // Reports the number of arguments and the first one, as in "1|/x/korvane.log". The text goes
    // to another name first and is then moved, so that Seen cannot find a half-written file. mv is
    // called by its full path because PATH holds only the test's own folders.
    return Write("bin/xdg-open",
                 "#!/bin/sh\n"
                 "printf '%s|%s' \"$#\" \"$1\" > '" +
                     P("seen.tmp") + "'\n/bin/mv '" + P("seen.tmp") + "' '" +
                     P("seen") + "'\n",
                 mode);
  }

  // Opens the log as a run does, in a child with the given display
  // variables: only where a viewer would be seen.
  int Open(const char* display, const char* wayland,
           const std::string& log_path) {
    Platform* platform = platform_.get();
    const std::string path =
        P("empty") + ":" + P("noexec") + ":" + P("folder") + ":" + P("bin");
    // The variables change in the child alone. The child may end before the viewer has reported,
    // which is why the tests wait in Seen instead of going by the exit code.
    return RunInChild([&] {
      ScopedEnv path_env("PATH", path.c_str());
      ScopedEnv display_env("DISPLAY", display);
      ScopedEnv wayland_env("WAYLAND_DISPLAY", wayland);
      if (platform->CanSeeLogViewer()) platform->OpenLogViewer(log_path);
      return 0;
    });
  }

  // Waits up to |seconds| for the stand-in to report.
  std::string Seen(double seconds) {
    // The steady clock does not jump when the system time is set.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!Exists(P("seen")) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Exists(P("seen")) ? Contents(P("seen")) : "";
  }
};

TEST_F(LogViewerTest, OpensTheLogWithADisplay) {
  ASSERT_TRUE(MakeViewer());
  const std::string log = P("my logs/korvane.log");
  ASSERT_EQ(Open(":0", nullptr, log), 0);
  EXPECT_EQ(Seen(10), "1|" + log);
}

TEST_F(LogViewerTest, OpensTheLogWithWayland) {
  ASSERT_TRUE(MakeViewer());
  // An empty DISPLAY counts as none, so the viewer is opened here because of Wayland alone.
  ASSERT_EQ(Open("", "wayland-0", "/x/korvane.log"), 0);
  EXPECT_EQ(Seen(10), "1|/x/korvane.log");
}

TEST_F(LogViewerTest, DoesNothingWithoutADisplayOrAViewer) {
  ASSERT_TRUE(MakeViewer(0644));
  ASSERT_EQ(Open(":0", nullptr, "/x/korvane.log"), 0);  // not executable
  // From here on the viewer could run, so what keeps it closed in the next two calls is the lack
  // of a display, first with empty variables and then with none.
  ASSERT_EQ(chmod(P("bin/xdg-open").c_str(), 0755), 0);
  ASSERT_EQ(Open("", "", "/x/korvane.log"), 0);
  ASSERT_EQ(Open(nullptr, nullptr, "/x/korvane.log"), 0);
  // One wait covers all three calls, since any of them would have left the same file. It has to
  // last the full half second, as a viewer started in the background may report late.
  EXPECT_EQ(Seen(0.5), "");
}

}  // namespace
}  // namespace korvane
