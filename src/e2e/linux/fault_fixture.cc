#include "fault_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

namespace korvane::fault_test {
namespace {

const std::string kPrompt = "Press Enter to continue...";
// The most memory a run may take: a fault that makes the program grow ends
// the run within seconds, as a failed test. The largest run here, a 500 MiB
// earlier log, needs under 2 GiB.
constexpr rlim_t kMemoryBound = rlim_t{4} << 30;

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

}  // namespace

Tree TreeOf(const std::string& folder, bool details) {
  return korvane::test::Tree(
      folder, [details](const std::string& path, const struct stat& st) {
        return EntryInfo(path, st, details);
      });
}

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

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

void FaultTest::SetUp() {
  korvane::test::RunFolders folders;
  ASSERT_TRUE(korvane::test::MakeRunFolders("korvane-fault", KORVANE_BINARY, 0,
                                            &folders));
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

void FaultTest::TearDown() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (umount2(it->c_str(), MNT_DETACH) != 0)
      fprintf(stderr, "cannot unmount %s\n", it->c_str());
  }
  korvane::test::RemoveRunFolders(root_, HasFailure());
}

bool FaultTest::CanDropPrivileges() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

bool FaultTest::MountSmall(const std::string& folder, size_t size) {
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

void FaultTest::FillUp(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_LE(0, fd);
  std::string chunk(64 * 1024, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, chunk.data(), 512) > 0) {
  }
  close(fd);
}

Tree FaultTest::Outside() {
  Tree outside;
  OutsideOf(root_, "", &outside);
  return outside;
}

void FaultTest::OutsideOf(const std::string& folder, const std::string& prefix,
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

korvane::test::ProgramStart FaultTest::Start(const Lines& args) const {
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

Result FaultTest::Run(const RunOptions& options) {
  const Tree before = Outside();
  korvane::test::ProgramStart start = Start(options.args);
  start.out_path = io_ + "/stdout";
  start.err_path = io_ + "/stderr";
  start.file_size_limit = options.file_size_limit;
  if (options.unprivileged) {
    start.argv.insert(start.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534",
                                           "--regid=65534", "--clear-groups"});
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

std::string FaultTest::Log() const { return ReadAll(upd_ + "/korvane.log"); }

Spawned FaultTest::Spawn(const std::string& tag) {
  korvane::test::ProgramStart start = Start({"update"});
  Spawned s;
  s.out_path = start.out_path = io_ + "/" + tag + ".out";
  s.err_path = start.err_path = io_ + "/" + tag + ".err";
  s.pid = korvane::test::StartProgram(start);
  return s;
}

int FaultTest::Finish(const Spawned& s, int seconds) {
  struct rusage usage;
  return korvane::test::WaitForProgram(s.pid, seconds, &usage);
}

bool FaultTest::UpdateHeld() const {
  int fd = open(upd_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

std::string FaultTest::AfterStartLine(const std::string& log) {
  size_t end = log.find('\n');
  EXPECT_NE(std::string::npos, end);
  EXPECT_EQ(17u, end) << log.substr(0, end);
  return end == std::string::npos ? log : log.substr(end + 1);
}

std::string FaultTest::MoveHead() const {
  return kCopying + "\nSource path = " + upd_ +
         "\nSoftware working directory = " + pkg_ + "\n";
}

Tree FaultTest::LeftWhenDone() const {
  return Tree{{"korvane", "(the program)"},
              {"korvane.log", Log()},
              {"softname.ini", ReadAll(upd_ + "/softname.ini")}};
}

}  // namespace korvane::fault_test
