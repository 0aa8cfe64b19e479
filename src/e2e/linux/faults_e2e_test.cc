// Runs the built program against failures of the system (a full disk, writes
// the user may not make, a target folder that is a file, a file that vanishes
// during the run, a korvane.log that cannot be read or written) and against
// hostile input (odd names, folder links, a working folder inside the update,
// huge and binary files, broken registry files). Every run must end as the
// README says, lose no file, change nothing beside the update folder and the
// working folder, and say plainly what went wrong.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_cases.h"
#include "program_run.h"
#include "run_cases.h"
#include "test_files.h"
#include "texts.h"
#include "working_link_check.h"

namespace {

using korvane::test::Exists;
using korvane::test::ListingOrder;
using korvane::test::ReadAll;
using korvane::test::SortedNames;
using korvane::test::WriteFile;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

using korvane::run_cases::kCopyFailed;
using korvane::run_cases::kCopying;
using korvane::run_cases::kNoFolder;
using korvane::run_cases::kNoKey;
using korvane::run_cases::kNoPath;
const std::string kSame =
    "Оновлення вже розпаковане в робочу папку.\nПрограма переміщення "
    "оновлень завершує свою роботу.";
const std::string kPrompt = "Press Enter to continue...";
const time_t kOldTime = 1262437201;  // 2010-01-02 13:00:01 UTC
constexpr uid_t kNobody = 65534;
constexpr size_t kMiB = 1 << 20;
#ifdef __SANITIZE_ADDRESS__
// A sanitized program's memory says little about the program's own needs.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
// The most memory a run may take: a fault that makes the program grow ends
// the run within seconds, as a failed test. The largest run here, a 500 MiB
// earlier log, needs under 2 GiB.
constexpr rlim_t kMemoryBound = rlim_t{4} << 30;

// Writes |unit| again and again until the file holds |size| bytes.
bool WriteRepeated(const std::string& path, const std::string& unit,
                   size_t size) {
  std::string chunk;
  while (chunk.size() < 4 * kMiB) chunk += unit;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  bool ok = true;
  while (ok && written < size) {
    size_t n = std::min(chunk.size(), size - written);
    ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    written += n;
  }
  return close(fd) == 0 && ok;
}

// Whether the file at |path| begins with |size| bytes of |unit| repeated;
// what follows them goes to |rest|. Read in pieces, never whole.
bool StartsWithRepeated(const std::string& path, const std::string& unit,
                        size_t size, std::string* rest) {
  std::ifstream in(path, std::ios::binary);
  std::string buffer(unit.size() * (kMiB / unit.size() + 1), '\0');
  size_t done = 0;
  while (done < size) {
    size_t n = std::min(buffer.size(), size - done);
    if (!in.read(buffer.data(), static_cast<std::streamsize>(n))) return false;
    for (size_t i = 0; i < n; ++i)
      if (buffer[i] != unit[(done + i) % unit.size()]) return false;
    done += n;
  }
  std::stringstream tail;
  tail << in.rdbuf();
  *rest = tail.str();
  return true;
}

// A process that runs |take| (an open, a lock, a mapping) and then keeps
// what it took for 30 s; its pid once it told whether |take| succeeded
// (|*taken|), or -1.
pid_t StartHolder(const std::function<bool()>& take, bool* taken) {
  *taken = false;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    const char answer = take() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    sleep(30);
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  const bool told = holder > 0 && read(ready[0], &answer, 1) == 1;
  close(ready[0]);
  *taken = answer == 'y';
  return told ? holder : -1;
}

// What a tree shows of one entry: a file's contents, a link's target, ""
// for a folder. With |details|, also its mode and owner, and for a file its
// size and a hash of its contents instead of them.
std::string EntryInfo(const std::string& path, const struct stat& st,
                      bool details) {
  std::string info;
  if (details) {
    std::ostringstream os;
    os << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":"
       << st.st_gid << " ";
    info = os.str();
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return info + "-> " + std::string(target, n > 0 ? n : 0);
  }
  if (S_ISDIR(st.st_mode)) return info;
  std::string contents = ReadAll(path);
  static const std::string program = ReadAll(KORVANE_BINARY);
  if (contents == program) return info + "(the program)";
  if (!details) return contents;
  return info + std::to_string(st.st_size) + " " +
         std::to_string(std::hash<std::string>()(contents));
}

// Every path below |folder| with EntryInfo; a folder's name ends in '/'.
Tree TreeOf(const std::string& folder, bool details = false) {
  return korvane::test::Tree(
      folder, [details](const std::string& path, const struct stat& st) {
        return EntryInfo(path, st, details);
      });
}

// Gives |path| and everything below it to |uid|:|uid|.
void ChownTree(const std::string& path, uid_t uid) {
  lchown(path.c_str(), uid, uid);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const std::string& name : ListingOrder(path))
    ChownTree(path + "/" + name, uid);
}

std::string Notice(const std::string& text) {
  return "korvane\n" + text + "\n";
}

// The text of a registry file whose key Software\Pkg holds |path_value| as
// "Path", escaped as the export format wants.
std::string RegistryText(const std::string& path_value) {
  std::string quoted;
  for (char c : path_value) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n\"Path\"=\"" +
         quoted + "\"\r\n";
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
  int prompts = 0;  // notices that waited for Enter on the terminal
};

struct RunOptions {
  Lines args = {"update"};
  bool unprivileged = false;  // as the user nobody
  rlim_t file_size_limit = RLIM_INFINITY;
  // When set, the program runs on a pseudo-terminal, so that each notice
  // waits for Enter; this is called with the notice's number (from 0) before
  // Enter is pressed.
  std::function<void(int)> on_prompt;
  int timeout_seconds = 60;
  // Where set, the run's process id goes here once it is started.
  pid_t* started = nullptr;
};

// Another run of the program, started beside the test's own.
struct Spawned {
  pid_t pid = -1;
  std::string out_path, err_path;
};

class FaultTest : public testing::Test {
 protected:
  void SetUp() override {
    korvane::test::RunFolders folders;
    ASSERT_TRUE(korvane::test::MakeRunFolders("korvane-fault", KORVANE_BINARY,
                                              0, &folders));
    root_ = folders.root;
    upd_ = folders.upd;
    pkg_ = folders.pkg;
    reg_ = folders.reg;
    exe_ = folders.exe;
    io_ = root_ + "/io";
    mkdir(io_.c_str(), 0755);
    WriteFile(upd_ + "/softname.ini", "Software\\Pkg\r\n");
    WriteFile(reg_, RegistryText(pkg_));
    // Beside the two folders: what no run may touch.
    const std::string beside = root_ + "/beside";
    mkdir(beside.c_str(), 0755);
    mkdir((beside + "/inner").c_str(), 0700);
    WriteFile(beside + "/keep.txt", "keep me", kOldTime);
    WriteFile(beside + "/inner/deep.txt", "deep", kOldTime);
    symlink("keep.txt", (beside + "/link").c_str());
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (umount2(it->c_str(), MNT_DETACH) != 0)
        fprintf(stderr, "cannot unmount %s\n", it->c_str());
    }
    korvane::test::RemoveRunFolders(root_, HasFailure());
  }

  static bool CanDropPrivileges() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
  }

  // Mounts a file system of |size| bytes (a tmpfs) on |folder|; false when
  // mounting is refused here.
  bool MountSmall(const std::string& folder, size_t size) {
    std::string data = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, data.c_str()) != 0) {
      fprintf(stderr,
              "[   NOTE   ] mounting a tmpfs is refused here (%s): a file size "
              "limit stands in for the full disk\n",
              strerror(errno));
      return false;
    }
    mounts_.push_back(folder);
    return true;
  }

  // Fills the file system that holds |path| until a write is refused.
  static void FillUp(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    std::string chunk(64 * 1024, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (write(fd, chunk.data(), 512) > 0) {
    }
    close(fd);
  }

  // What lies in the test's folder outside the update folder, the working
  // folder and the captured output, with modes and owners.
  Tree Outside() {
    Tree outside;
    OutsideOf(root_, "", &outside);
    return outside;
  }

  void OutsideOf(const std::string& folder, const std::string& prefix,
                 Tree* outside) {
    const std::string work = work_.empty() ? pkg_ : work_;
    for (const std::string& name : ListingOrder(folder)) {
      std::string path = folder + "/" + name;
      if (path == upd_ || path == work || path == io_) continue;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        (*outside)[prefix + name + "/"] = EntryInfo(path, st, true);
        OutsideOf(path, prefix + name + "/", outside);
      } else {
        (*outside)[prefix + name] = EntryInfo(path, st, true);
      }
    }
  }

  // The program started in the update folder with |args|, TZ=UTC, the C
  // locale and the test's registry file, within the memory bound.
  korvane::test::ProgramStart Start(const Lines& args) const {
    korvane::test::ProgramStart start;
    start.argv = {exe_};
    start.argv.insert(start.argv.end(), args.begin(), args.end());
    start.env = {"TZ=UTC", "LC_ALL=C", "PATH=/usr/bin:/bin",
                 "KORVANE_REGISTRY=" + reg_};
    start.folder = upd_;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer reserves more address space than any bound allows; it
    // watches the resident size itself.
    start.env.push_back("ASAN_OPTIONS=hard_rss_limit_mb=" +
                        std::to_string(kMemoryBound >> 20));
#else
    start.address_space = kMemoryBound;
#endif
    return start;
  }

  // Runs the program in a session of its own (without a terminal unless
  // |on_prompt| is set), with TZ=UTC and the C locale, and checks that
  // nothing beside the update folder and the working folder changed.
  Result Run(const RunOptions& options = {}) {
    const Tree before = Outside();
    korvane::test::ProgramStart start = Start(options.args);
    start.out_path = io_ + "/stdout";
    start.err_path = io_ + "/stderr";
    start.file_size_limit = options.file_size_limit;
    if (options.unprivileged) {
      start.argv.insert(start.argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups"});
    }
    if (options.on_prompt) {
      start.prompt = kPrompt;
      start.on_prompt = options.on_prompt;
    }
    const korvane::test::ProgramEnd end = korvane::test::RunProgram(
        start, options.timeout_seconds, options.started);
    Result r;
    r.status = end.status;
    r.out = end.out;
    r.err = end.err;
    r.max_rss_kib = end.max_rss_kib;
    r.prompts = end.prompts;
    EXPECT_EQ(before, Outside())
        << "something beside the update and the working folder changed";
    return r;
  }

  std::string Log() const { return ReadAll(upd_ + "/korvane.log"); }

  // Starts the program as Run does, without a terminal, its output going to
  // files of |tag|.
  Spawned Spawn(const std::string& tag) {
    korvane::test::ProgramStart start = Start({"update"});
    Spawned s;
    s.out_path = start.out_path = io_ + "/" + tag + ".out";
    s.err_path = start.err_path = io_ + "/" + tag + ".err";
    s.pid = korvane::test::StartProgram(start);
    return s;
  }

  // The exit status of a spawned run, which must end within |seconds|.
  static int Finish(const Spawned& s, int seconds = 120) {
    struct rusage usage;
    return korvane::test::WaitForProgram(s.pid, seconds, &usage);
  }

  // Whether some process holds the update folder now.
  bool UpdateHeld() const {
    int fd = open(upd_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }

  // The log without its first line, the time of the run.
  static std::string AfterStartLine(const std::string& log) {
    size_t end = log.find('\n');
    EXPECT_NE(std::string::npos, end);
    EXPECT_EQ(17u, end) << log.substr(0, end);
    return end == std::string::npos ? log : log.substr(end + 1);
  }

  // The lines that open the log block of a move, after its start line.
  std::string MoveHead() const {
    return kCopying + "\nSource path = " + upd_ +
           "\nSoftware working directory = " + pkg_ + "\n";
  }

  // What stays in the update folder when everything was moved.
  Tree LeftWhenDone() const {
    return Tree{{"korvane", "(the program)"},
                {"korvane.log", Log()},
                {"softname.ini", ReadAll(upd_ + "/softname.ini")}};
  }

  std::string root_, io_, upd_, pkg_, reg_, exe_;
  // The working folder, when it is not pkg_.
  std::string work_;
  std::vector<std::string> mounts_;
};

// Faults of the system.

TEST_F(FaultTest, WorkingFolderOnAFullDisk) {
  const bool mounted = MountSmall(pkg_, kMiB);
  const std::string old_big(300 * 1024, 'o');
  std::string new_big;
  for (int i = 0; new_big.size() < 2 * kMiB; ++i)
    new_big += "new line " + std::to_string(i) + "\n";
  WriteFile(pkg_ + "/big.bin", old_big, kOldTime);
  WriteFile(pkg_ + "/own.cfg", "mine", kOldTime);
  WriteFile(upd_ + "/big.bin", new_big);
  WriteFile(upd_ + "/small.txt", "small");
  mkdir((upd_ + "/sub").c_str(), 0755);
  WriteFile(upd_ + "/sub/c.txt", "c");
  RunOptions options;
  if (!mounted) options.file_size_limit = kMiB;

  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Notice(kCopyFailed + "big.bin."), r.err);
  EXPECT_NE(std::string::npos, Log().find("\n -> " + pkg_ + "/big.bin\n" +
                                          kCopyFailed + "big.bin.\n"))
      << Log();
  // The old file is whole and no temporary file is left.
  EXPECT_EQ((Tree{{"big.bin", old_big},
                  {"own.cfg", "mine"},
                  {"small.txt", "small"},
                  {"sub/", ""},
                  {"sub/c.txt", "c"}}),
            TreeOf(pkg_));
  Tree left = LeftWhenDone();
  left["big.bin"] = new_big;
  EXPECT_EQ(left, TreeOf(upd_));
}

TEST_F(FaultTest, ProgramFolderOnAFullDiskKeepsTheEarlierLog) {
  // The update lies on a small file system that is then filled up, so that
  // korvane.log cannot be saved.
  const std::string disk = root_ + "/disk";
  mkdir(disk.c_str(), 0755);
  const bool mounted = MountSmall(disk, 64 * kMiB);
  ASSERT_EQ(0, system(("mv '" + upd_ + "' '" + disk + "/'").c_str()));
  upd_ = disk + "/upd";
  exe_ = upd_ + "/korvane";
  // Larger than the file size limit that stands in for a full disk.
  std::string earlier;
  for (int i = 0; earlier.size() < 4096; ++i)
    earlier += "earlier line " + std::to_string(i) + "\n";
  WriteFile(upd_ + "/korvane.log", earlier);
  // A read-only source is copied and stays, so the move frees no space.
  WriteFile(upd_ + "/a.txt", "new a");
  chmod((upd_ + "/a.txt").c_str(), 0444);
  RunOptions options;
  if (mounted) {
    FillUp(disk + "/filler");
  } else {
    options.file_size_limit = 2048;
  }

  Result r = Run(options);

  EXPECT_EQ(1, r.status);
  EXPECT_EQ(earlier, Log());
  const std::string message = "Stream write error";
  ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
  EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1) + " -> " + pkg_ +
                "/a.txt\n" + message + "\n",
            AfterStartLine(r.err.substr(Notice(message).size())));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ((Lines{"a.txt", "korvane", "korvane.log", "softname.ini"}),
            SortedNames(upd_));
}

TEST_F(FaultTest, TargetFolderTheUserMayNotWrite) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string locked = pkg_ + "/locked";
  mkdir(locked.c_str(), 0755);
  WriteFile(locked + "/old.txt", "old", kOldTime);
  mkdir((upd_ + "/locked").c_str(), 0755);
  mkdir((upd_ + "/locked/deeper").c_str(), 0755);
  WriteFile(upd_ + "/locked/old.txt", "new");
  WriteFile(upd_ + "/locked/new.txt", "added");
  WriteFile(upd_ + "/locked/deeper/x.txt", "x");
  WriteFile(upd_ + "/free.txt", "free");
  // The user owns the update and the working folder, but not "locked".
  ChownTree(upd_, kNobody);
  lchown(pkg_.c_str(), kNobody, kNobody);
  const Tree update = TreeOf(upd_ + "/locked");

  RunOptions options;
  options.unprivileged = true;
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  std::string notices;
  for (const std::string& name : ListingOrder(upd_ + "/locked"))
    notices += Notice(kCopyFailed + (name == "deeper" ? "x.txt" : name) + ".");
  EXPECT_EQ(notices, r.err);
  EXPECT_EQ((Tree{{"old.txt", "old"}}), TreeOf(locked));
  EXPECT_EQ("free", ReadAll(pkg_ + "/free.txt"));
  EXPECT_FALSE(Exists(upd_ + "/free.txt"));
  EXPECT_EQ(update, TreeOf(upd_ + "/locked"));
  EXPECT_NE(std::string::npos, Log().find(" -> " + locked + "/deeper/x.txt\n" +
                                          kCopyFailed + "x.txt.\n"))
      << Log();
}

TEST_F(FaultTest, TargetFileTheUserMayNotWrite) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t file_mode;
    bool attributes_changed;
  } kCases[] = {
      // Read-only, and its owner is someone else, so the user cannot make it
      // writable.
      {"read-only file of another user", 0755, kNobody, 0444, true},
      // As in /tmp: only a file's owner may replace it.
      {"another user's file in a sticky folder", 01777, 0, 0644, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    WriteFile(upd_ + "/cfg.ini", "new cfg");
    WriteFile(upd_ + "/free.txt", "free");
    ChownTree(upd_, kNobody);
    unlink((pkg_ + "/free.txt").c_str());
    chmod(pkg_.c_str(), c.folder_mode);
    lchown(pkg_.c_str(), c.folder_owner, c.folder_owner);
    const std::string target = pkg_ + "/cfg.ini";
    chmod(target.c_str(), 0644);
    WriteFile(target, "old cfg", kOldTime);
    lchown(target.c_str(), 0, 0);
    chmod(target.c_str(), c.file_mode);

    RunOptions options;
    options.unprivileged = true;
    Result r = Run(options);

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Notice(kCopyFailed + "cfg.ini."), r.err);
    EXPECT_EQ(c.attributes_changed,
              Log().find("\nChanging Attributes of file " + target + "\n") !=
                  std::string::npos)
        << Log();
    EXPECT_NE(std::string::npos,
              Log().find(" existing file: 01/02/10 13:00:00  " + target +
                         "\n -> " + target + "\n" + kCopyFailed + "cfg.ini.\n"))
        << Log();
    EXPECT_EQ("old cfg", ReadAll(target));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(c.file_mode, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ("new cfg", ReadAll(upd_ + "/cfg.ini"));
    EXPECT_EQ("free", ReadAll(pkg_ + "/free.txt"));
    EXPECT_EQ((Lines{"cfg.ini", "free.txt"}), SortedNames(pkg_));
  }
}

TEST_F(FaultTest, TargetFolderThatIsAFile) {
  WriteFile(pkg_ + "/sub", "not a folder", kOldTime);
  mkdir((upd_ + "/sub").c_str(), 0755);
  mkdir((upd_ + "/sub/deep").c_str(), 0755);
  WriteFile(upd_ + "/sub/a.txt", "a");
  WriteFile(upd_ + "/sub/deep/b.txt", "b");
  const Tree update = TreeOf(upd_);

  Result r = Run();

  EXPECT_EQ(0, r.status);
  std::string notices;
  for (const std::string& name : ListingOrder(upd_ + "/sub"))
    notices += Notice(kCopyFailed + (name == "deep" ? "b.txt" : name) + ".");
  EXPECT_EQ(notices, r.err);
  std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("\n<DIR> " + upd_ + "/sub moving files...\n"));
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/sub/a.txt\n" +
                                        kCopyFailed + "a.txt.\n"));
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/sub/deep/b.txt\n" +
                                        kCopyFailed + "b.txt.\n"));
  EXPECT_EQ((Tree{{"sub", "not a folder"}}), TreeOf(pkg_));
  Tree left = update;
  left["korvane.log"] = log;
  EXPECT_EQ(left, TreeOf(upd_));
}

TEST_F(FaultTest, SourceFileVanishesBeforeItsCopy) {
  // The first file listed cannot be copied (its target is a folder), so its
  // notice holds the run on the terminal while a file listed after it is
  // removed.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty < 0) GTEST_SKIP() << "no pseudo-terminal";
  close(pty);
  const std::string set = upd_ + "/set";
  mkdir(set.c_str(), 0755);
  for (int i = 0; i < 6; ++i)
    WriteFile(set + "/f" + std::to_string(i), "file " + std::to_string(i));
  const Lines order = ListingOrder(set);
  const std::string held = order[0];
  const std::string vanished = order[2];
  mkdir((pkg_ + "/set").c_str(), 0755);
  mkdir((pkg_ + "/set/" + held).c_str(), 0755);

  RunOptions options;
  options.on_prompt = [&](int prompt) {
    if (prompt == 0) {
      EXPECT_EQ(0, unlink((set + "/" + vanished).c_str()));
    }
  };
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, r.prompts);
  EXPECT_EQ(Notice(kCopyFailed + held + "."), r.err);
  EXPECT_EQ(std::string::npos, Log().find("/set/" + vanished + "\n")) << Log();
  Tree moved = {{held + "/", ""}};
  for (const std::string& name : order)
    if (name != held && name != vanished)
      moved[name] = "file " + name.substr(1);
  EXPECT_EQ(moved, TreeOf(pkg_ + "/set"));
  EXPECT_EQ((Tree{{held, "file " + held.substr(1)}}), TreeOf(set));
}

TEST_F(FaultTest, LogThatCannotBeRead) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string log_path = upd_ + "/korvane.log";
  const std::string message = "Cannot open file " + log_path;
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool appended;
  } kCases[] = {
      // The run's block goes after the earlier log.
      {"write-only log of the user", kNobody, 0200, true},
      // Neither read nor written: the block goes to standard error.
      {"log of another user", 0, 0600, false},
  };
  WriteFile(upd_ + "/a.txt", "new a");
  ChownTree(upd_, kNobody);
  lchown(pkg_.c_str(), kNobody, kNobody);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(log_path, "earlier\r\n");
    lchown(log_path.c_str(), c.owner, c.owner);
    chmod(log_path.c_str(), c.mode);

    RunOptions options;
    options.unprivileged = true;
    Result r = Run(options);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
    std::string block = r.err.substr(Notice(message).size());
    if (c.appended) {
      EXPECT_EQ("", block);
      std::string log = Log();
      ASSERT_EQ(0u, log.find("earlier\r\n\n\n")) << log;
      EXPECT_EQ(message + "\n", AfterStartLine(log.substr(11)));
    } else {
      EXPECT_EQ(message + "\n", AfterStartLine(block));
      EXPECT_EQ("earlier\r\n", Log());
    }
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    EXPECT_EQ(Tree(), TreeOf(pkg_));
  }
}

TEST_F(FaultTest, LogThatCannotBeWritten) {
  // The update folder and the log are root's: the user may read the log but
  // neither replace it nor delete the update's files.
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string log_path = upd_ + "/korvane.log";
  const std::string message = "Cannot create file " + log_path;
  WriteFile(upd_ + "/a.txt", "new a");
  WriteFile(log_path, "earlier\n");
  lchown(pkg_.c_str(), kNobody, kNobody);
  const Tree update = TreeOf(upd_, true);

  RunOptions options;
  options.unprivileged = true;
  Result r = Run(options);

  EXPECT_EQ(1, r.status);
  ASSERT_EQ(0u, r.err.find(Notice(message))) << r.err;
  EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1) + " -> " + pkg_ +
                "/a.txt\n" + message + "\n",
            AfterStartLine(r.err.substr(Notice(message).size())));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ(update, TreeOf(upd_, true));
}

TEST_F(FaultTest, WritableFilesInFoldersTheUserMayNotWrite) {
  // Neither folder is the user's, but korvane.log and one target are: they
  // are written over in place, as a plain copy or save would.
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string log_path = upd_ + "/korvane.log";
  WriteFile(log_path, "earlier\n");
  lchown(log_path.c_str(), kNobody, kNobody);
  WriteFile(upd_ + "/cfg.ini", "new cfg");
  WriteFile(upd_ + "/added.txt", "added");
  WriteFile(pkg_ + "/cfg.ini", "old cfg, longer", kOldTime);
  lchown((pkg_ + "/cfg.ini").c_str(), kNobody, kNobody);

  RunOptions options;
  options.unprivileged = true;
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Notice(kCopyFailed + "added.txt."), r.err);
  EXPECT_EQ("new cfg", ReadAll(pkg_ + "/cfg.ini"));
  EXPECT_FALSE(Exists(pkg_ + "/added.txt"));
  // The sources stay: the user may not delete them.
  EXPECT_EQ("new cfg", ReadAll(upd_ + "/cfg.ini"));
  const std::string log = Log();
  EXPECT_EQ(0u, log.find("earlier\n\n\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/cfg.ini\n"));
  EXPECT_NE(std::string::npos, log.find(" -> " + pkg_ + "/added.txt\n" +
                                        kCopyFailed + "added.txt.\n"));
  EXPECT_EQ(Lines{"cfg.ini"}, SortedNames(pkg_)) << "no temporary file";
  EXPECT_EQ(
      (Lines{"added.txt", "cfg.ini", "korvane", "korvane.log", "softname.ini"}),
      SortedNames(upd_));
}

// Where no temporary file may be made beside a target, korvane writes into
// the namesake itself, but only into a file that has no other name: a hard
// link, or a link whose file has a second name, would have root write into
// a file elsewhere.
TEST_F(FaultTest, NoWriteInPlaceThroughASecondName) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string outside = root_ + "/outside";
  mkdir(outside.c_str(), 0755);
  const std::string secret = outside + "/secret.txt";
  const std::string target = pkg_ + "/cfg.ini";
  const struct {
    const char* name;
    bool immutable;  // else the user may not write the folder
    bool through_link;
    bool read_only = false;  // the file outside: it keeps its mode
  } kCases[] = {
      {"hard link in an immutable folder, as root", true, false},
      {"hard link in a folder the user may not write", false, false},
      {"root's link to a file with a second name, immutable folder", true,
       true},
      {"read-only file's hard link in an immutable folder, as root", true,
       false, true},
      {"read-only file's hard link in a folder the user may not write", false,
       false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink(target.c_str());
    unlink((outside + "/other.txt").c_str());
    WriteFile(secret, "outside contents", kOldTime);
    ASSERT_EQ(0, chmod(secret.c_str(), c.read_only ? 0444 : 0644));
    WriteFile(upd_ + "/cfg.ini", "new cfg");
    if (c.through_link) {
      ASSERT_EQ(0, link(secret.c_str(), (outside + "/other.txt").c_str()));
      ASSERT_EQ(0, symlink(secret.c_str(), target.c_str()));
    } else {
      ASSERT_EQ(0, link(secret.c_str(), target.c_str()));
    }
    RunOptions options;
    if (!c.immutable) {
      ChownTree(upd_, kNobody);
      ASSERT_EQ(0, lchown(secret.c_str(), kNobody, kNobody));
      options.unprivileged = true;
    }
    if (c.immutable && system(("chattr +i '" + pkg_ + "'").c_str()) != 0) {
      fprintf(stderr, "[   NOTE   ] %s cannot be made immutable here\n",
              pkg_.c_str());
      continue;
    }

    Result r = Run(options);

    if (c.immutable) {
      EXPECT_EQ(0, system(("chattr -i '" + pkg_ + "'").c_str()));
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Notice(kCopyFailed + "cfg.ini."), r.err);
    EXPECT_NE(std::string::npos,
              Log().find(" -> " + target + "\n" + kCopyFailed + "cfg.ini.\n"))
        << Log();
    EXPECT_EQ("outside contents", ReadAll(secret));
    struct stat st;
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    EXPECT_EQ(c.read_only ? 0444u : 0644u, st.st_mode & 07777)
        << std::oct << st.st_mode;
    EXPECT_EQ("new cfg", ReadAll(upd_ + "/cfg.ini"));
    EXPECT_EQ(Lines{"cfg.ini"}, SortedNames(pkg_));
  }
}

// Where the copy must be written in place, a file on which another process
// holds a lock (fcntl) is that process's to write: the copy fails before
// its first byte, and a read-only file whose write bit was set for the
// write has its mode back. The lock is asked at once, never waited for.
TEST_F(FaultTest, NoWriteInPlaceIntoAFileAnotherProcessLocks) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  const std::string target = pkg_ + "/db.dat";
  const struct {
    const char* name;
    short type;
    off_t start, length;  // 0, 0: the whole file
    bool immutable;       // else the user (owner) may not write the folder
  } kCases[] = {
      {"a read lock of the whole file, immutable folder, as root", F_RDLCK, 0,
       0, true},
      {"a write lock of one byte, a read-only file in a folder the user may "
       "not write",
       F_WRLCK, 3, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink(target.c_str());
    WriteFile(target, "old database", kOldTime);
    WriteFile(upd_ + "/db.dat", "new database, longer");
    const mode_t mode = c.immutable ? 0644 : 0444;
    ASSERT_EQ(0, chmod(target.c_str(), mode));
    RunOptions options;
    if (!c.immutable) {
      ChownTree(upd_, kNobody);
      ASSERT_EQ(0, lchown(target.c_str(), kNobody, kNobody));
      options.unprivileged = true;
    }
    bool locked = false;
    const pid_t holder = StartHolder(
        [&] {
          const int fd = open(target.c_str(), O_RDWR);
          struct flock lock = {};
          lock.l_type = c.type;
          lock.l_whence = SEEK_SET;
          lock.l_start = c.start;
          lock.l_len = c.length;
          return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        },
        &locked);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(locked);
    if (c.immutable && system(("chattr +i '" + pkg_ + "'").c_str()) != 0) {
      fprintf(stderr, "[   NOTE   ] %s cannot be made immutable here\n",
              pkg_.c_str());
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      continue;
    }

    Result r = Run(options);

    if (c.immutable) {
      EXPECT_EQ(0, system(("chattr -i '" + pkg_ + "'").c_str()));
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Notice(kCopyFailed + "db.dat."), r.err);
    EXPECT_NE(std::string::npos,
              Log().find(" -> " + target + "\n" + kCopyFailed + "db.dat.\n"))
        << Log();
    EXPECT_EQ("old database", ReadAll(target));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777) << std::oct << st.st_mode;
    EXPECT_EQ("new database, longer", ReadAll(upd_ + "/db.dat"));
    EXPECT_EQ(Lines{"db.dat"}, SortedNames(pkg_));
  }
}

// A program that runs from the working folder, and a library another
// process has mapped for execution, are replaced by the rename as any file
// is: the processes keep their old files, the names get the new ones. Where
// only the copy in place is open (a folder nothing may be made in), a
// running program's file cannot be written (ETXTBSY): that copy is
// reported and the program's file stays whole.
TEST_F(FaultTest, FilesOfRunningProgramsAreReplaced) {
  const std::string program = ReadAll("/bin/sleep");
  ASSERT_FALSE(program.empty());
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "only in place" : "by the rename");
    unlink((upd_ + "/korvane.log").c_str());
    WriteFile(pkg_ + "/app", program, kOldTime);
    chmod((pkg_ + "/app").c_str(), 0755);
    WriteFile(pkg_ + "/lib.so", "old lib", kOldTime);
    WriteFile(upd_ + "/app", "new app");
    WriteFile(upd_ + "/lib.so", "new lib");
    // The running program, and a process that maps the library.
    const pid_t app = fork();
    if (app == 0) {
      execl((pkg_ + "/app").c_str(), "app", "30", nullptr);
      _exit(127);
    }
    bool mapped = false;
    const pid_t mapper = StartHolder(
        [&] {
          const int fd = open((pkg_ + "/lib.so").c_str(), O_RDONLY);
          return fd >= 0 && mmap(nullptr, 7, PROT_READ | PROT_EXEC, MAP_PRIVATE,
                                 fd, 0) != MAP_FAILED;
        },
        &mapped);
    ASSERT_GT(mapper, 0);
    ASSERT_TRUE(mapped);
    // The program has started once its image is the file's.
    for (int i = 0; i < 200; ++i) {
      char exe[4096];
      const std::string link = "/proc/" + std::to_string(app) + "/exe";
      const ssize_t n = readlink(link.c_str(), exe, sizeof exe);
      if (n > 0 && std::string(exe, n) == pkg_ + "/app") break;
      usleep(10000);
    }
    if (immutable && system(("chattr +i '" + pkg_ + "'").c_str()) != 0) {
      fprintf(stderr, "[   NOTE   ] %s cannot be made immutable here\n",
              pkg_.c_str());
      kill(app, SIGKILL);
      kill(mapper, SIGKILL);
      waitpid(app, nullptr, 0);
      waitpid(mapper, nullptr, 0);
      continue;
    }

    Result r = Run();

    if (immutable) {
      EXPECT_EQ(0, system(("chattr -i '" + pkg_ + "'").c_str()));
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, kill(app, 0)) << "the program ended";
    EXPECT_EQ(0, kill(mapper, 0)) << "the mapping process ended";
    if (!immutable) {
      EXPECT_EQ("", r.err);
      EXPECT_EQ("new app", ReadAll(pkg_ + "/app"));
      EXPECT_EQ("new lib", ReadAll(pkg_ + "/lib.so"));
      EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
      // The processes hold the files they had.
      char exe[4096];
      const std::string link = "/proc/" + std::to_string(app) + "/exe";
      const ssize_t n = readlink(link.c_str(), exe, sizeof exe);
      EXPECT_EQ(pkg_ + "/app (deleted)", std::string(exe, n > 0 ? n : 0));
      EXPECT_NE(std::string::npos,
                ReadAll("/proc/" + std::to_string(mapper) + "/maps")
                    .find(pkg_ + "/lib.so (deleted)"));
    } else {
      // The library is written in place; the program's file cannot be.
      EXPECT_EQ(Notice(kCopyFailed + "app."), r.err);
      EXPECT_EQ(program, ReadAll(pkg_ + "/app"));
      EXPECT_EQ("new app", ReadAll(upd_ + "/app"));
      EXPECT_EQ("new lib", ReadAll(pkg_ + "/lib.so"));
    }
    kill(app, SIGKILL);
    kill(mapper, SIGKILL);
    waitpid(app, nullptr, 0);
    waitpid(mapper, nullptr, 0);
  }
}

// Written in place on a disk without room for the new contents, the old
// file stays as it was, byte for byte.
TEST_F(FaultTest, WriteInPlaceOnAFullDiskLeavesTheOldFileWhole) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  if (!MountSmall(pkg_, kMiB)) GTEST_SKIP() << "needs a small tmpfs";
  // The user may write the file but not its folder, root's.
  const std::string old_big(300 * 1024, 'o');
  std::string new_big;
  for (int i = 0; new_big.size() < 2 * kMiB; ++i)
    new_big += "new line " + std::to_string(i) + "\n";
  const std::string target = pkg_ + "/big.bin";
  WriteFile(target, old_big, kOldTime);
  ASSERT_EQ(0, lchown(target.c_str(), kNobody, kNobody));
  WriteFile(upd_ + "/big.bin", new_big);
  ChownTree(upd_, kNobody);
  RunOptions options;
  options.unprivileged = true;

  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Notice(kCopyFailed + "big.bin."), r.err);
  EXPECT_NE(std::string::npos,
            Log().find(" -> " + target + "\n" + kCopyFailed + "big.bin.\n"))
      << Log();
  const std::string now = ReadAll(target);
  EXPECT_EQ(old_big.size(), now.size());
  EXPECT_TRUE(now == old_big) << "the old file was changed";
  EXPECT_TRUE(ReadAll(upd_ + "/big.bin") == new_big);
  EXPECT_EQ(Lines{"big.bin"}, SortedNames(pkg_));
}

// A read-only file of the user, in a folder the user may not write: its
// write bit is set for the write in place, and the copy then has the
// source's mode; where the write then lacks the room, the file is read-only
// again, and whole.
TEST_F(FaultTest, AReadOnlyFileWrittenInPlaceIsReadOnlyAgainWhereItFails) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv";
  if (!MountSmall(pkg_, kMiB)) GTEST_SKIP() << "needs a small tmpfs";
  const std::string old_big(300 * 1024, 'o');
  const struct {
    const char* name;
    size_t new_size;
    bool written;
  } kCases[] = {
      {"room for the new contents", 100 * 1024, true},
      {"no room for them", 2 * kMiB, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    const std::string contents(c.new_size, 'n');
    const std::string target = pkg_ + "/ro.bin";
    unlink(target.c_str());
    WriteFile(target, old_big, kOldTime);
    ASSERT_EQ(0, lchown(target.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chmod(target.c_str(), 0444));
    WriteFile(upd_ + "/ro.bin", contents);
    ASSERT_EQ(0, chmod((upd_ + "/ro.bin").c_str(), 0640));
    ChownTree(upd_, kNobody);
    RunOptions options;
    options.unprivileged = true;

    Result r = Run(options);

    EXPECT_EQ(0, r.status);
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    if (c.written) {
      EXPECT_EQ("", r.err);
      EXPECT_TRUE(ReadAll(target) == contents) << "not the new contents";
      EXPECT_EQ(0640u, st.st_mode & 07777) << std::oct << st.st_mode;
      EXPECT_FALSE(Exists(upd_ + "/ro.bin"));
    } else {
      EXPECT_EQ(Notice(kCopyFailed + "ro.bin."), r.err);
      EXPECT_TRUE(ReadAll(target) == old_big) << "the old file was changed";
      EXPECT_EQ(0444u, st.st_mode & 07777) << std::oct << st.st_mode;
      EXPECT_TRUE(ReadAll(upd_ + "/ro.bin") == contents);
    }
    EXPECT_EQ(Lines{"ro.bin"}, SortedNames(pkg_));
  }
}

// An update unpacked where letter case counts may hold names that a working
// folder which folds case takes for one: of each such pair one file lands,
// the other stays in the update, and no copy replaces one this run placed.
TEST_F(FaultTest, CaseTwinsOnAFileSystemThatFoldsCase) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  struct Twins {
    std::string folder;  // "" or "d/"
    std::string first, second;
    // The spelling under which the working folder held an old file, or null.
    const char* old;
  };
  const struct {
    const char* name;
    const char* make;   // the image's file system, made on $IMG
    const char* mount;  // mounts $IMG, or the loop device $DEV, on $DIR
    bool loop;
  } kFileSystems[] = {
      {"exFAT, exfat-fuse", "mkfs.exfat \"$IMG\"",
       "mount.exfat-fuse \"$DEV\" \"$DIR\"", true},
      {"NTFS ignoring case, lowntfs-3g", "mkntfs -q -F -f \"$IMG\"",
       "lowntfs-3g -o ignore_case \"$IMG\" \"$DIR\"", false},
  };
  for (const auto& fs : kFileSystems) {
    SCOPED_TRACE(fs.name);
    const std::string image = io_ + "/image";
    const std::string env = "export IMG='" + image + "' DIR='" + pkg_ + "'; ";
    ASSERT_EQ(0, system((env + "truncate -s 8M \"$IMG\" && " + fs.make +
                         " >/dev/null 2>&1")
                            .c_str()))
        << "needs exfatprogs, exfat-fuse and ntfs-3g (scripts/setup.sh)";
    const std::string mount =
        env + (fs.loop ? "DEV=$(losetup --find --show \"$IMG\") && " +
                             std::string(fs.mount) + " && losetup -d \"$DEV\""
                       : std::string(fs.mount));
    ASSERT_EQ(0, system(mount.c_str())) << mount;
    mounts_.push_back(pkg_);

    // Old namesakes spelled as either twin: exfat-fuse numbers each
    // spelling of one file anew, so only the names tell the twins apart.
    const std::vector<Twins> twins = {{"", "A.txt", "a.txt", nullptr},
                                      {"d/", "X.cfg", "x.cfg", nullptr},
                                      {"", "b.txt", "B.txt", "b.txt"},
                                      {"", "c.txt", "C.txt", "C.txt"}};
    unlink((upd_ + "/korvane.log").c_str());
    mkdir((upd_ + "/d").c_str(), 0755);
    WriteFile(upd_ + "/plain.txt", "plain");
    for (const Twins& t : twins) {
      WriteFile(upd_ + "/" + t.folder + t.first, "first " + t.first);
      WriteFile(upd_ + "/" + t.folder + t.second, "second " + t.second);
      if (t.old) WriteFile(pkg_ + "/" + t.folder + t.old, "old", kOldTime);
    }

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("plain", ReadAll(pkg_ + "/plain.txt"));
    size_t failures = 0;
    for (const Twins& t : twins) {
      SCOPED_TRACE(t.folder + t.first);
      const std::string from = upd_ + "/" + t.folder;
      const bool first_stays = Exists(from + t.first);
      const bool second_stays = Exists(from + t.second);
      EXPECT_NE(first_stays, second_stays) << "one of the two must stay";
      const std::string& stays = first_stays ? t.first : t.second;
      const std::string& moved = first_stays ? t.second : t.first;
      EXPECT_EQ((first_stays ? "first " : "second ") + stays,
                ReadAll(from + stays));
      // The working folder holds the moved one, under either name.
      const Lines names = SortedNames(pkg_ + "/" + t.folder);
      EXPECT_EQ(1, std::count(names.begin(), names.end(), t.first) +
                       std::count(names.begin(), names.end(), t.second));
      EXPECT_EQ((first_stays ? "second " : "first ") + moved,
                ReadAll(pkg_ + "/" + t.folder + moved));
      const std::string failed = kCopyFailed + stays + ".";
      EXPECT_NE(std::string::npos, Log().find("\n" + failed + "\n")) << Log();
      if (r.err.find(Notice(failed)) != std::string::npos) ++failures;
    }
    EXPECT_EQ(twins.size(), failures) << r.err;
    size_t notices = 0;
    for (size_t at = 0;
         (at = r.err.find("korvane\n" + kCopyFailed, at)) != std::string::npos;
         ++at) {
      ++notices;
    }
    EXPECT_EQ(twins.size(), notices) << r.err;

    ASSERT_EQ(0, umount2(pkg_.c_str(), 0)) << strerror(errno);
    mounts_.pop_back();
    unlink(image.c_str());
    ASSERT_EQ(0, system(("rm -rf '" + upd_ + "/d' '" + pkg_ + "'/*").c_str()));
    for (const Twins& t : twins) {
      unlink((upd_ + "/" + t.first).c_str());
      unlink((upd_ + "/" + t.second).c_str());
    }
  }
}

// A run killed while saving its log leaves a temporary file beside the log,
// and one killed while copying leaves one in the working folder. Neither is
// touched: the one in the update stays there and is named, as any file of
// the update under a name of korvane's own.
TEST_F(FaultTest, TemporaryFilesOfACutRunAreLeftAlone) {
  WriteFile(upd_ + "/.korvane-a1B2c3", "half a lo");
  WriteFile(pkg_ + "/.korvane-Zz9Yy8", "half a fi");
  WriteFile(upd_ + "/a.txt", "new a");
  WriteFile(upd_ + "/.korvane-notes", "an update file");
  // An update's own files under those names, in any letter case.
  const Lines kOwn = {".korvane-a1B2c3", ".Korvane-Asides",
                      ".korvane-old-ABC123", ".korvane-readme",
                      ".KORVANE-LOCK"};
  for (size_t i = 1; i < kOwn.size(); ++i) {
    WriteFile(upd_ + "/" + kOwn[i], "shipped");
  }

  Result r = Run();

  EXPECT_EQ(0, r.status);
  for (const std::string& name : kOwn) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, r.err.find(Notice(kCopyFailed + name + ".")));
    EXPECT_NE(std::string::npos,
              Log().find(upd_ + "/" + name + korvane::kOwnNameLine + "\n"))
        << Log();
  }
  EXPECT_EQ((Tree{{".korvane-Zz9Yy8", "half a fi"},
                  {".korvane-notes", "an update file"},
                  {"a.txt", "new a"}}),
            TreeOf(pkg_));
  Tree left = LeftWhenDone();
  left[".korvane-a1B2c3"] = "half a lo";
  for (size_t i = 1; i < kOwn.size(); ++i) left[kOwn[i]] = "shipped";
  EXPECT_EQ(left, TreeOf(upd_));
}

// Hostile input.

TEST_F(FaultTest, OddNamesAreMovedAsTheyAre) {
  const Lines kNames = {
      "100%s%n%d%%.txt",
      "it's \"quoted\"",
      " leading and trailing blanks ",
      "-rf",
      "--help",
      "-",
      "new\nline",
      "tab\there\r",
      "bad utf-8 \xff\xfe\xc3\x28",
      "$(echo no) `echo no` *?[a]",
      "back\\slash",
      "KORVANE.LOG.txt",
      std::string(255, 'x'),
      // 255 bytes of two-byte letters and one more byte.
      [] {
        std::string name;
        while (name.size() < 254) name += "я";
        return name + "z";
      }(),
  };
  Tree expected;
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::string& name = kNames[i];
    const std::string contents = "contents " + std::to_string(i);
    WriteFile(upd_ + "/" + name, contents);
    if (i % 2 == 0) WriteFile(pkg_ + "/" + name, "old", kOldTime);
    expected[name] = contents;
  }
  const std::string folder = "-dir %n \"q\" \xfe";
  mkdir((upd_ + "/" + folder).c_str(), 0755);
  WriteFile(upd_ + "/" + folder + "/\n", "newline only");
  expected[folder + "/"] = "";
  expected[folder + "/\n"] = "newline only";

  RunOptions options;
  options.args = {"-rf", "--help", "%s%n", "\"", "a\nb"};
  Result r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(expected, TreeOf(pkg_));
  EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
  const std::string log = Log();
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, log.find("  " + upd_ + "/" + name + "\n"));
    EXPECT_NE(std::string::npos, r.out.find("  " + upd_ + "/" + name + "\n"));
    EXPECT_NE(std::string::npos, log.find("\n -> " + pkg_ + "/" + name + "\n"));
  }
}

TEST_F(FaultTest, OddFolderNames) {
  // Both folders' paths hold blanks, quotes, percent signs, a leading dash
  // and bytes that are not UTF-8; the update's also a line end and a blank
  // at the end (the registry's Path is read without blanks at its ends).
  const std::string upd = root_ + "/-upd %s 'q' \"d\" \xff\nx ";
  const std::string pkg = root_ + "/-pkg %n \\\"w\" \xfe";
  ASSERT_EQ(0, rename(upd_.c_str(), upd.c_str()));
  ASSERT_EQ(0, rename(pkg_.c_str(), pkg.c_str()));
  upd_ = upd;
  pkg_ = pkg;
  exe_ = upd_ + "/korvane";
  WriteFile(reg_, RegistryText(pkg_));
  WriteFile(upd_ + "/a.txt", "a");
  WriteFile(pkg_ + "/a.txt", "old", kOldTime);

  Result r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1, 17) + "  " + upd_ +
                "/a.txt\n existing file: 01/02/10 13:00:00  " + pkg_ +
                "/a.txt\n -> " + pkg_ + "/a.txt\n",
            AfterStartLine(Log()));
  EXPECT_EQ((Tree{{"a.txt", "a"}}), TreeOf(pkg_));
  EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
}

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

// A file replaced by the program keeps its owner and group, its ACL and its
// extended attributes; its mode is the update's.
TEST_F(FaultTest, ReplacedFileKeepsItsOwnerAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to 65534";
  WriteFile(upd_ + "/app.cfg", "new app");
  ASSERT_EQ(0, chmod((upd_ + "/app.cfg").c_str(), 0644));
  WriteFile(upd_ + "/fresh.cfg", "fresh");
  const std::string app = pkg_ + "/app.cfg";
  WriteFile(app, "old app", kOldTime);
  ASSERT_EQ(0, chmod(app.c_str(), 0640));
  ASSERT_EQ(0, chown(app.c_str(), kNobody, kNobody));
  // An ACL that also lets user 1234 read and write: version 2, then the
  // entries owner, user 1234, group, mask and others.
  const uint32_t acl_words[] = {2,    0x00060001, ~0u, 0x00060002,
                                1234, 0x00040004, ~0u, 0x00060010,
                                ~0u,  0x00000020, ~0u};
  const std::string acl(reinterpret_cast<const char*>(acl_words),
                        sizeof acl_words);
  const bool attributes =
      setxattr(app.c_str(), "user.origin", "pkg", 3, 0) == 0 &&
      setxattr(app.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) == 0;
  if (!attributes) {
    fprintf(stderr,
            "[   NOTE   ] the file system of %s keeps no user attributes or "
            "ACLs (%s): only the owner is checked\n",
            pkg_.c_str(), strerror(errno));
  }

  Result r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  struct stat st;
  ASSERT_EQ(0, lstat(app.c_str(), &st));
  EXPECT_EQ("new app", ReadAll(app));
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ(kNobody, st.st_gid);
  EXPECT_EQ(0644u, st.st_mode & 07777);
  if (attributes) {
    char value[256];
    ssize_t n = getxattr(app.c_str(), "user.origin", value, sizeof value);
    EXPECT_EQ("pkg", std::string(value, n > 0 ? n : 0));
    n = getxattr(app.c_str(), "system.posix_acl_access", value, sizeof value);
    bool names_user = false;
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
      uint16_t tag;
      uint32_t id;
      memcpy(&tag, value + at, sizeof tag);
      memcpy(&id, value + at + 4, sizeof id);
      if (tag == 2 && id == 1234) names_user = true;
    }
    EXPECT_TRUE(names_user) << "the ACL lost its entry for user 1234";
  }
  ASSERT_EQ(0, lstat((pkg_ + "/fresh.cfg").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
}

TEST_F(FaultTest, HugeSoftnameIni) {
  const size_t kSize = 100 * kMiB;
  const struct {
    const char* name;
    std::string unit;     // repeated to kSize bytes
    std::string after;    // then this
    std::string message;  // "" when the move goes ahead
  } kCases[] = {
      {"blank lines before the key", "\r\n", "Software\\Pkg\r\n", ""},
      {"one line of blanks", " \t", "", kNoKey},
      {"one long line", "Software\\Pkg", "", kNoPath},
      {"the key, then zero bytes", "", "", ""},
  };
  const std::string ini = upd_ + "/softname.ini";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    unlink((pkg_ + "/a.txt").c_str());
    WriteFile(upd_ + "/a.txt", "new a");
    if (c.unit.empty()) {
      WriteFile(ini, "Software\\Pkg\r\n");
      ASSERT_EQ(0, truncate(ini.c_str(), kSize));  // sparse
    } else {
      ASSERT_TRUE(WriteRepeated(ini, c.unit, kSize));
      std::ofstream(ini, std::ios::binary | std::ios::app) << c.after;
    }

    Result r = Run();

    EXPECT_EQ(0, r.status);
    if (c.message.empty()) {
      EXPECT_EQ("", r.err);
      EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
    } else {
      EXPECT_EQ(Notice(c.message), r.err);
      EXPECT_EQ(kCopying + "\n" + c.message + "\n", AfterStartLine(Log()));
      EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    }
    // The file's text and a few copies of one line at most.
    if (kMeasuresMemory) {
      EXPECT_GT(4.5 * kSize / 1024 + 64 * 1024, r.max_rss_kib);
    }
    RecordProperty(std::string("peak_kib_") + c.name, r.max_rss_kib);
  }
}

TEST_F(FaultTest, HugeLog) {
  const std::string kLine =
      "12/15/26 06:36:54  /opt/update/some/folder/name/file-000123.dat\n"
      " -> /opt/package/some/folder/name/file-000123.dat\n";
  const struct {
    const char* name;
    size_t mib;        // the earlier log's size
    std::string unit;  // repeated to that size; "" for a sparse file
    std::string kept;  // what follows the earlier bytes before the new block
  } kCases[] = {
      {"earlier runs", 500, kLine, "\n\n"},
      // A hundred million lines.
      {"blank lines", 100, "\n", "\n\n"},
      // Zero bytes end the text; they are kept as they are, as one line.
      {"zero bytes", 500, "", "\n\n\n"},
  };
  const std::string log_path = upd_ + "/korvane.log";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string unit = c.unit.empty() ? std::string(1, '\0') : c.unit;
    // Whole lines only.
    const size_t size = c.mib * kMiB / unit.size() * unit.size();
    unlink((pkg_ + "/a.txt").c_str());
    WriteFile(upd_ + "/a.txt", "new a");
    if (c.unit.empty()) {
      WriteFile(log_path, "");
      ASSERT_EQ(0, truncate(log_path.c_str(), size));
    } else {
      ASSERT_TRUE(WriteRepeated(log_path, unit, size));
    }

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
    std::string rest;
    ASSERT_TRUE(StartsWithRepeated(log_path, unit, size, &rest))
        << "the earlier log is not whole";
    ASSERT_EQ(0u, rest.find(c.kept)) << rest;
    EXPECT_EQ(MoveHead() + r.out.substr(kCopying.size() + 1) + " -> " + pkg_ +
                  "/a.txt\n",
              AfterStartLine(rest.substr(c.kept.size())));
    // The earlier log, its copy while it grows, and little else.
    if (kMeasuresMemory) {
      EXPECT_GT(3.5 * size / 1024 + 64 * 1024, r.max_rss_kib);
    }
    RecordProperty(std::string("peak_kib_") + c.name, r.max_rss_kib);
  }
}

TEST_F(FaultTest, BinarySoftnameIni) {
  const struct {
    const char* name;
    std::string contents;
    std::string message;
  } kCases[] = {
      {"zero byte first", std::string("\0Software\\Pkg\r\n", 15), kNoKey},
      {"UTF-16 text", std::string("\xff\xfeS\0o\0f\0t\0", 10), kNoPath},
      {"the program itself", ReadAll(KORVANE_BINARY), kNoPath},
      {"terminal escapes", "\x1b[2J\x1b]0;title\x07\r\n", kNoPath},
      {"random bytes",
       [] {
         std::string bytes;
         unsigned x = 12345;
         for (int i = 0; i < 4096; ++i) {
           x = x * 1103515245 + 12345;
           bytes += static_cast<char>(x >> 16 | 1);
         }
         return bytes;
       }(),
       kNoPath},
  };
  WriteFile(upd_ + "/a.txt", "new a");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    WriteFile(upd_ + "/softname.ini", c.contents);

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kCopying + "\n", r.out);
    EXPECT_EQ(Notice(c.message), r.err);
    EXPECT_EQ(kCopying + "\n" + c.message + "\n", AfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    EXPECT_EQ(Tree(), TreeOf(pkg_));
  }
}

TEST_F(FaultTest, MalformedRegistryFiles) {
  const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n";
  const struct {
    const char* name;
    std::string contents;
    int status;
    std::string message;  // "@" stands for the registry file's path
  } kCases[] = {
      {"empty", "", 1, "@, line 1: empty file"},
      {"random bytes", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 1,
       "@, line 1: not a registry export file"},
      {"header only", "REGEDIT4\n", 0, kNoPath},
      {"key without ']'", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg\n", 1,
       "@, line 2: missing ']' after the key"},
      {"Path without its closing quote", head + "\"Path\"=\"/opt\n", 1,
       "@, line 3: missing closing quote"},
      {"Path of bad hex bytes", head + "\"Path\"=hex(2):zz\n", 1,
       "@, line 3: bad hex data"},
      {"continuation at the end", head + "\"Path\"=hex(2):41,00,\\\n", 1,
       "@, line 3: missing continued line at the end of the file"},
      {"odd UTF-16 file", std::string("\xff\xfeR\0E\0G", 7), 1,
       "@, line 1: not a registry export file"},
      {"zero bytes in the Path",
       head + std::string("\"Path\"=\"\0\0/x\"\n", 13), 0, kNoPath},
      {"a Path of a megabyte",
       head + "\"Path\"=\"" + std::string(kMiB, 'p') + "\"\n", 0, kNoFolder},
      {"a key name of a megabyte",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(kMiB, 'k') + "]\n", 0,
       kNoPath},
      {"Path as multi-string", head + "\"Path\"=hex(7):41,00,00,00,00,00\n", 1,
       "Invalid data type for 'Path'"},
      {"the registry file is a folder", "@folder", 1, "Cannot open file @"},
  };
  WriteFile(upd_ + "/a.txt", "new a");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    ASSERT_EQ(0, system(("rm -rf '" + reg_ + "'").c_str()));
    if (c.contents == "@folder") {
      mkdir(reg_.c_str(), 0755);
    } else {
      WriteFile(reg_, c.contents);
    }
    std::string message = c.message;
    if (message[0] == '@') message.replace(0, 1, reg_);
    size_t at = message.find(" @");
    if (at != std::string::npos) message.replace(at + 1, 1, reg_);

    Result r = Run();

    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(Notice(message), r.err);
    EXPECT_EQ(kCopying + "\n" + message + "\n", AfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
    EXPECT_EQ(Tree(), TreeOf(pkg_));
  }
}

// Runs at once.

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// An updater that starts korvane twice or three times on one update: the
// runs take turns, so every block stays in the log, no run reports a file
// that another moved, and every file lands.
TEST_F(FaultTest, RunsStartedTogetherTakeTurns) {
  constexpr int kRounds = 5;
  for (int runs : {2, 3}) {
    SCOPED_TRACE(std::to_string(runs) + " runs at once");
    unlink((upd_ + "/korvane.log").c_str());
    ASSERT_EQ(0, system(("rm -rf '" + pkg_ + "'/*").c_str()));
    Tree expected;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      mkdir((upd_ + "/sub").c_str(), 0755);
      for (int i = 0; i < 150; ++i) {
        const std::string name = (i % 3 ? "f" : "sub/g") + std::to_string(i);
        const std::string contents =
            std::string(4096 + i, 'a' + i % 26) + std::to_string(round);
        WriteFile(upd_ + "/" + name, contents);
        expected[name] = contents;
      }
      expected["sub/"] = "";
      std::vector<Spawned> spawned;
      for (int i = 0; i < runs; ++i)
        spawned.push_back(Spawn("run" + std::to_string(i)));
      for (const Spawned& run : spawned) {
        EXPECT_EQ(0, Finish(run));
        const std::string err = ReadAll(run.err_path);
        EXPECT_EQ(0u, Occurrences(err, "korvane\n")) << err.substr(0, 300);
      }
      EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
    }
    EXPECT_EQ(expected, TreeOf(pkg_));
    const std::string log = Log();
    EXPECT_EQ(static_cast<size_t>(runs * kRounds), Occurrences(log, kCopying))
        << log;
    EXPECT_EQ(0u, Occurrences(log, kCopyFailed)) << log;
  }
}

// A run that finds the update held waits for the run that holds it, then
// loads the log that run saved and moves what it left.
TEST_F(FaultTest, ASecondRunWaitsForTheFirst) {
  WriteFile(upd_ + "/a.txt", "new a");
  WriteFile(upd_ + "/b.txt", "new b");
  // A file that cannot land: the first run waits at its notice.
  WriteFile(upd_ + "/stuck.txt", "new stuck");
  mkdir((pkg_ + "/stuck.txt").c_str(), 0755);
  Spawned second;
  bool waited = false;
  RunOptions first;
  first.on_prompt = [&](int) {
    EXPECT_TRUE(UpdateHeld());
    second = Spawn("second");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    waited = waitpid(second.pid, nullptr, WNOHANG) == 0;
  };

  Result r = Run(first);

  ASSERT_NE(-1, second.pid);
  EXPECT_TRUE(waited) << "the second run did not wait";
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, Finish(second));
  const std::string log = Log();
  // Each block names the file it could not move; only the first moved a.txt
  // and b.txt.
  ASSERT_EQ(2u, Occurrences(log, kCopying)) << log;
  const size_t second_block = log.rfind(kCopying);
  const std::string a = " -> " + pkg_ + "/a.txt\n";
  EXPECT_EQ(1u, Occurrences(log.substr(0, second_block), a)) << log;
  EXPECT_EQ(0u, Occurrences(log.substr(second_block), a)) << log;
  EXPECT_EQ(2u, Occurrences(log, kCopyFailed + "stuck.txt.")) << log;
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/b.txt"));
  EXPECT_EQ("new stuck", ReadAll(upd_ + "/stuck.txt"));
}

// A korvane.log that is a pipe cannot be read as the earlier log; the run
// stops, and its lines go nowhere that makes it wait for a reader.
TEST_F(FaultTest, ALogThatIsAPipeMakesNoRunWait) {
  WriteFile(upd_ + "/a.txt", "new a");
  ASSERT_EQ(0, mkfifo((upd_ + "/korvane.log").c_str(), 0644));
  RunOptions bounded;
  bounded.timeout_seconds = 20;

  Result r = Run(bounded);

  EXPECT_EQ(1, r.status) << "the run waited for a reader of the pipe";
  struct stat st;
  ASSERT_EQ(0, lstat((upd_ + "/korvane.log").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ("new a", ReadAll(upd_ + "/a.txt"));
}

// A run killed while it holds the update holds back no later run.
TEST_F(FaultTest, AKilledRunHoldsNothingBack) {
  WriteFile(upd_ + "/a.txt", "new a");
  // Without softname.ini the run waits at its notice.
  const std::string ini = ReadAll(upd_ + "/softname.ini");
  unlink((upd_ + "/softname.ini").c_str());
  pid_t pid = -1;
  bool held = false;
  RunOptions killed;
  killed.started = &pid;
  killed.on_prompt = [&](int) {
    held = UpdateHeld();
    kill(pid, SIGKILL);
  };

  Result k = Run(killed);

  EXPECT_TRUE(held) << "the run did not hold the update";
  EXPECT_EQ(1000 + SIGKILL, k.status);
  EXPECT_FALSE(UpdateHeld());
  WriteFile(upd_ + "/softname.ini", ini);
  const auto start = std::chrono::steady_clock::now();

  Result r = Run();

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.txt"));
  EXPECT_EQ(1u, Occurrences(Log(), kCopying));
}

// Space and file systems.

// Namesakes that fit one at a time but not all at once: the copies that
// wait are put in place, freeing their old files' room, before a copy that
// finds no room is tried again; one run lands them all.
TEST_F(FaultTest, NamesakesThatFitOnlyOneByOneLandInOneRun) {
  const std::string image = io_ + "/image";
  const std::string env = "export IMG='" + image + "' DIR='" + pkg_ + "'; ";
  if (system((env + "truncate -s 16M \"$IMG\" && mkfs.ext4 -q -F -m 0 "
                    "\"$IMG\" >/dev/null 2>&1 && mount -o loop \"$IMG\" "
                    "\"$DIR\" 2>/dev/null")
                 .c_str()) != 0) {
    GTEST_SKIP() << "no loop mount of ext4 here";
  }
  mounts_.push_back(pkg_);
  rmdir((pkg_ + "/lost+found").c_str());
  constexpr size_t kFile = 300 * 1024;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "/n" + std::to_string(10 + i) + ".bin";
    WriteFile(pkg_ + name, std::string(kFile, 'o'), kOldTime);
    WriteFile(upd_ + name, std::string(kFile, 'a' + i));
  }
  // What is left free holds three of the new files, not sixteen.
  const std::string filler = pkg_ + "/.filler";
  FillUp(filler);
  struct stat full;
  ASSERT_EQ(0, stat(filler.c_str(), &full));
  ASSERT_LT(1075 * 1024, full.st_size);
  ASSERT_EQ(0, truncate(filler.c_str(), full.st_size - 1075 * 1024));
  sync();

  int runs = 0;
  while (runs < 10 && TreeOf(upd_) != LeftWhenDone()) {
    Result r = Run();
    EXPECT_EQ(0, r.status);
    ++runs;
  }
  EXPECT_EQ(1, runs) << Log();
  EXPECT_EQ(0u, Occurrences(Log(), kCopyFailed)) << Log();
  for (int i = 0; i < 16; ++i) {
    const std::string name = "/n" + std::to_string(10 + i) + ".bin";
    EXPECT_EQ(std::string(kFile, 'a' + i), ReadAll(pkg_ + name)) << name;
  }
}

// A working folder and an update folder on file systems that keep no Unix
// modes, owners or extended attributes (a portable install on a USB stick):
// the update lands whole, without them, and the log is saved.
TEST_F(FaultTest, FileSystemsWithoutUnixModes) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  const struct {
    const char* name;
    const char* make;   // makes the file system on $IMG
    const char* mount;  // mounts $IMG on $DIR
  } kFileSystems[] = {
      {"FAT, fusefat", "mkfs.fat \"$IMG\"", "fusefat -o rw+ \"$IMG\" \"$DIR\""},
      {"exFAT, exfat-fuse", "mkfs.exfat \"$IMG\"",
       "DEV=$(losetup --find --show \"$IMG\") && mount.exfat-fuse \"$DEV\" "
       "\"$DIR\" && losetup -d \"$DEV\""},
  };
  const std::string exe = ReadAll(exe_);
  const std::string ini = ReadAll(upd_ + "/softname.ini");
  for (const auto& fs : kFileSystems) {
    SCOPED_TRACE(fs.name);
    for (const std::string& folder : {upd_, pkg_}) {
      const std::string image = io_ + "/image" + std::to_string(mounts_.size());
      const std::string env =
          "export IMG='" + image + "' DIR='" + folder + "'; ";
      ASSERT_EQ(0, system(("rm -rf '" + folder + "'/*").c_str()));
      // fusefat ends well even where it did not mount.
      ASSERT_EQ(0, system((env + "truncate -s 32M \"$IMG\" && " + fs.make +
                           " >/dev/null 2>&1 && " + fs.mount +
                           " >/dev/null && mountpoint -q \"$DIR\"")
                              .c_str()))
          << "needs dosfstools, fusefat, exfatprogs and exfat-fuse "
             "(scripts/setup.sh)";
      mounts_.push_back(folder);
    }
    WriteFile(exe_, exe);
    chmod(exe_.c_str(), 0755);
    WriteFile(upd_ + "/softname.ini", ini);
    Tree expected;
    mkdir((upd_ + "/sub").c_str(), 0755);
    mkdir((pkg_ + "/sub").c_str(), 0755);
    expected["sub/"] = "";
    for (int i = 0; i < 8; ++i) {
      const std::string name = (i % 2 ? "sub/f" : "f") + std::to_string(i);
      const std::string contents = "new " + name;
      WriteFile(upd_ + "/" + name, contents);
      if (i % 3 == 0) chmod((upd_ + "/" + name).c_str(), 0755);
      if (i < 4) WriteFile(pkg_ + "/" + name, "old " + name, kOldTime);
      expected[name] = contents;
    }
    WriteFile(pkg_ + "/own.cfg", "mine", kOldTime);
    expected["own.cfg"] = "mine";

    Result r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, Occurrences(r.err, "korvane\n")) << r.err.substr(0, 300);
    EXPECT_EQ(expected, TreeOf(pkg_));
    EXPECT_EQ(LeftWhenDone(), TreeOf(upd_));
    EXPECT_EQ(8u, Occurrences(Log(), " -> " + pkg_ + "/")) << Log();

    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, umount2(mounts_.back().c_str(), 0)) << strerror(errno);
      mounts_.pop_back();
    }
    ASSERT_EQ(0, system(("rm -f '" + io_ + "'/image*").c_str()));
  }
}

// A sparse file keeps its holes, as cp --sparse=auto keeps them: on the
// same file system and onto a smaller one that holds only its data.
TEST_F(FaultTest, SparseFilesKeepTheirHoles) {
  constexpr off_t kSize = off_t{256} << 20;
  const struct {
    const char* name;
    size_t small_disk;  // a tmpfs of this size, or 0: beside the update
  } kCases[] = {{"same file system", 0}, {"a smaller tmpfs", 64 * kMiB}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.small_disk && !MountSmall(pkg_, c.small_disk)) continue;
    // Three MiB of data at the start, in the middle and at the end.
    const std::string from = upd_ + "/sparse.bin";
    int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    const std::string data(kMiB, 'd');
    for (off_t at : {off_t{0}, kSize / 2, kSize - off_t{kMiB}})
      ASSERT_EQ(static_cast<ssize_t>(kMiB),
                pwrite(fd, data.data(), data.size(), at));
    close(fd);
    const std::string plain = io_ + "/cp.bin";
    ASSERT_EQ(0, system(("cp --sparse=auto '" + from + "' '" + plain +
                         "' && sync -f '" + plain + "'")
                            .c_str()));

    Result r = Run();

    EXPECT_EQ(0, r.status);
    struct stat moved, copied;
    ASSERT_EQ(0, stat((pkg_ + "/sparse.bin").c_str(), &moved));
    ASSERT_EQ(0, stat(plain.c_str(), &copied));
    EXPECT_EQ(kSize, moved.st_size);
    // Blocks of 512 bytes: within 64 KiB of the plain copy's.
    EXPECT_LE(moved.st_blocks, copied.st_blocks + 128)
        << "cp: " << copied.st_blocks << ", korvane: " << moved.st_blocks;
    EXPECT_FALSE(Exists(from));
    std::string rest;
    int check = open((pkg_ + "/sparse.bin").c_str(), O_RDONLY);
    std::string middle(kMiB, '\0');
    ASSERT_EQ(static_cast<ssize_t>(kMiB),
              pread(check, middle.data(), middle.size(), kSize / 2));
    std::string hole(4096, 'x');
    ASSERT_EQ(4096, pread(check, hole.data(), hole.size(), kSize / 4));
    close(check);
    EXPECT_EQ(data, middle);
    EXPECT_EQ(std::string(4096, '\0'), hole);
    unlink(plain.c_str());
    unlink((pkg_ + "/sparse.bin").c_str());
    if (c.small_disk) {
      ASSERT_EQ(0, umount2(pkg_.c_str(), 0));
      mounts_.pop_back();
    }
  }
}

}  // namespace
