/*
 * Starts a program under Wine, answers its message boxes while it runs, then reads its output and
 * looks for the Notepad it leaves, all gathered in one RunResult for the Expect methods to
 * compare. SetUp must have made the folders first, since nearly every method builds its paths from
 * root_, upd_ and pkg_. Helper processes, a mapped drive, an immutable folder and a mount are
 * noted in members as they are made, and TearDown undoes them from there. Windows are found by
 * polling, so each wait has a deadline, and a missed one is mostly recorded as a test failure
 * while the clean-up goes on.
 */
#include "wine_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace korvane::wine_test {

void WriteAll(const std::string& path, const std::string& contents,
              time_t mtime) {
  test::WriteFile(path, contents);
  // Set after the write, which would itself move the modification time.
  SetTime(path, mtime);
}

// Splits Wine's standard error into message texts and the rest, which replaces |err|. |cut| gets
// one entry per text, so both lists share an index. Entries are appended: a caller that wants only
// this run's must pass an empty vector.
Lines TakeNoticeTexts(std::string* err, std::vector<bool>* cut) {
  Lines texts;
  std::string rest;
  std::istringstream in(*err);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(":trace:msgbox:");
    if (at == std::string::npos) {
      rest += line;
      // getline reaches the end of the input only on a last line without a newline, so the rest
      // keeps its bytes exactly.
      if (!in.eof()) rest += '\n';
      continue;
    }
    size_t open = line.find("L\"", at);
    std::string text;
    bool truncated = false;
    // A trace line without an opening quote starts the loop at its end and yields an empty text,
    // so the message box still counts.
    for (size_t i = open == std::string::npos ? line.size() : open + 2;
         i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        // Three dots after the closing quote mark a text that Wine shortened; dots inside the
        // quotes belong to the text.
        truncated = line.compare(i, 4, "\"...") == 0;
        break;
      }
      if (c != '\\' || i + 1 >= line.size()) {
        text += c;
        continue;
      }
      char e = line[++i];
      if (e == 'n') {
        text += '\n';
      } else if (e == 'r') {
        text += '\r';
      } else if (e == 't') {
        text += '\t';
      } else if (e == '\\' || e == '"') {
        text += e;
      } else {
        // Any other escape is read as four hex digits: \0424 becomes U+0424, the letter Ф, in
        // UTF-8.
        AppendUtf8(static_cast<unsigned>(
                       strtoul(line.substr(i, 4).c_str(), nullptr, 16)),
                   &text);
        // i stands on the first digit; three more here and the loop's own step pass the fourth.
        i += 3;
      }
    }
    texts.push_back(text);
    cut->push_back(truncated);
  }
  *err = rest;
  return texts;
}

void WineRunTest::SetUp() {
  ASSERT_TRUE(World().ready()) << World().problem();
  MakeRoot("/tmp/korvane-wine-XXXXXX");
  // TearDown leaves the registry as it is, so a Path set by an earlier test would otherwise reach
  // this one.
  DeleteTestKeys();
}

// The order matters: windows and holders go first, then the immutable flag and the mount, either
// of which would make the removal of root_ fail.
void WineRunTest::TearDown() {
  // Nothing a failed test left may hold up the next one.
  for (const std::string& id : World().Windows("^korvane$")) {
    World().ClickCloseBox(id);
  }
  for (const std::string& id : World().Windows("korvane\\.log")) {
    CloseViewer(id);
  }
  if (!drive_.empty()) unlink(drive_.c_str());
  while (!holders_.empty()) EndHolder(holders_.back(), 0);
  if (immutable_) Shell("chattr -R -i '" + root_ + "'");
  // A lazy unmount succeeds even while some process still has a file open there.
  if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  // After a failure the folders are kept, so that their state can be looked at.
  if (HasFailure()) {
    fprintf(stderr, "test folders left in %s\n", root_.c_str());
  } else if (!root_.empty() && !Shell("rm -rf '" + root_ + "'")) {
    fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }
}

// Can be called again within a test: the former root is deleted and the three paths then name a
// fresh tree.
void WineRunTest::MakeRoot(const std::string& pattern, const std::string& upd,
                           const std::string& pkg) {
  if (!root_.empty()) {
    ASSERT_TRUE(Shell("rm -rf '" + root_ + "'"));
  }
  std::string tmpl = pattern;
  ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
  root_ = tmpl;
  // mkdtemp makes the folder with mode 0700, open to its owner alone.
  chmod(root_.c_str(), 0755);
  upd_ = root_ + "/" + upd;
  pkg_ = root_ + "/" + pkg;
  mkdir(upd_.c_str(), 0755);
  mkdir(pkg_.c_str(), 0755);
  WriteAll(upd_ + "/korvane.exe", ReadAll(KORVANE_WINE_EXE));
  chmod((upd_ + "/korvane.exe").c_str(), 0755);
}

// Wine finds its drives as symbolic links in the prefix's dosdevices folder. The prefix outlasts
// the test, so the link is noted in drive_ for TearDown, and one already there is removed because
// symlink does not overwrite.
void WineRunTest::MapDrive(const std::string& folder) {
  drive_ = World().prefix() + "/dosdevices/" + kDrive;
  unlink(drive_.c_str());
  ASSERT_EQ(0, symlink(folder.c_str(), drive_.c_str()));
}

void WineRunTest::DeleteTestKeys() {
  for (const char* view : {"/reg:32", "/reg:64"}) {
    // The result is ignored: deleting a key that does not exist fails, which is fine here.
    World().Wine({"reg", "delete", kTestKeyRoot, "/f", view});
  }
}

void WineRunTest::WineTool(const Lines& args) {
  constexpr int kTries = 4;
  Output o;
  int tries = 0;
  while (tries < kTries) {
    o = World().Wine(args);
    ++tries;
    // A timeout is not tried again, which would only multiply the wait.
    if (o.status == 0 || o.timed_out) break;
    // Pauses of 500, 1000 and 1500 ms, with none after the fourth and last try.
    if (tries < kTries) SleepMs(500 * tries);
  }
  std::string command;
  for (const std::string& arg : args) command += " " + arg;
  ASSERT_EQ(0, o.status) << "wine" << command
                         << (o.timed_out ? " (timed out)" : "") << " after "
                         << tries << " tries: " << o.out;
}

void WineRunTest::Reg(const Lines& args) {
  Lines full = {"reg"};
  full.insert(full.end(), args.begin(), args.end());
  WineTool(full);
}

void WineRunTest::SetPath(const std::string& type, const std::string* data,
                          const char* view) {
  Lines args = {"add", std::string("HKLM\\") + kTestKey, "/v", "Path", "/t",
                type};
  // A null pointer leaves /d out altogether, which differs from passing an empty string as the
  // data.
  if (data != nullptr) {
    args.push_back("/d");
    args.push_back(*data);
  }
  // Without /f, reg would ask before it overwrites an existing value.
  args.push_back("/f");
  args.push_back(view);
  Reg(args);
}

std::map<std::string, std::string> WineRunTest::Attributes(
    const std::string& folder) {
  std::map<std::string, std::string> result;
  std::istringstream in(World().Wine({"attrib", Win(folder) + "\\*"}).out);
  for (std::string line; std::getline(in, line);) {
    size_t path = line.find("Z:\\");
    if (path == std::string::npos) continue;
    std::string letters;
    for (char c : line.substr(0, path)) {
      if (c != ' ') letters += c;
    }
    std::sort(letters.begin(), letters.end());
    std::string name = line.substr(line.find_last_of('\\') + 1);
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) {
      name.pop_back();
    }
    result[name] = letters;
  }
  return result;
}

// Polls in one loop for the end of the process and for notices, since a notice blocks the program
// until it is closed. Notepad is looked for only after that end, and closed again before this
// returns.
RunResult WineRunTest::Run(RunOptions options) {
  RunResult r;
  const std::string out_path = root_ + "/stdout";
  const std::string err_path = root_ + "/stderr";
  Lines argv = {kWineForKorvane, options.program.empty()
                                     ? Win(upd_ + "/korvane.exe")
                                     : options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // KORVANE_WINE_DEBUG adds Wine's debug channels, to see into a failure.
  const char* debug = getenv("KORVANE_WINE_DEBUG");
  // Channels added through the variable write to standard error too, and their lines stay in
  // r.err, so tests that expect it empty then fail.
  Lines env =
      World().Env(std::string("-all,+msgbox") +
                  (debug != nullptr && *debug != '\0' ? std::string(",") + debug
                                                      : std::string()));
  Lines added = options.env;
  if (!options.ctype_locale.empty()) {
    // LC_ALL would override LC_CTYPE, so it is taken out; LANG then serves the categories not set
    // by themselves.
    added.push_back("LC_ALL=");
    added.push_back(std::string("LANG=") + kLocaleName);
    added.push_back("LC_CTYPE=" + options.ctype_locale);
  }
  for (const std::string& e : added) {
    // The name keeps its "=", so that "LANG=" does not also match "LANGUAGE=". Later entries
    // replace earlier ones, so the locale settings win over options.env.
    const std::string name = e.substr(0, e.find('=') + 1);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& have) {
                               return have.compare(0, name.size(), name) == 0;
                             }),
              env.end());
    // "NAME=" alone leaves the variable out.
    if (e.size() > name.size()) env.push_back(e);
  }
  const auto start = Clock::now();
  pid_t pid = Spawn(argv, env, options.cwd.empty() ? upd_ : options.cwd,
                    out_path, err_path);
  const auto deadline = start + std::chrono::milliseconds(kRunTimeoutMs);
  for (;;) {
    if (WaitFor(pid, 0, &r.status)) break;
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "korvane.exe did not end";
      KillAndReap(pid);
      break;
    }
    std::string caption;
    const std::string id =
        World().SettledWindow(options.notice_pattern, &caption);
    if (!id.empty()) {
      r.notices.push_back(caption);
      // Counted from the start of the run, not from the notice before; a caller that wants gaps
      // must subtract.
      r.notice_seconds.push_back(SecondsSince(start));
      if (options.on_notice) {
        options.on_notice(id, pid);
      } else {
        World().Key(id, "Return");
      }
      // The window must be gone before the next look, or the same notice would be counted twice.
      if (!World().WaitGone(id, 5000 * kSlowdown)) {
        ADD_FAILURE() << "notice " << id << " stays up";
        World().ClickCloseBox(id);
        World().WaitGone(id, 5000 * kSlowdown);
      }
    }
    SleepMs(50);
  }
  // Taken before the search for Notepad, whose wait must not count as the program's time.
  r.seconds = SecondsSince(start);
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  r.notice_texts = TakeNoticeTexts(&r.err, &r.notice_text_cut);
  FindViewer(options.viewer_expected, &r);
  return r;
}

// Finding no viewer is no failure here: r->viewer just stays false, for ExpectViewerOn to judge.
// An unexpected one is noted and closed as well.
void WineRunTest::FindViewer(bool expected, RunResult* r) {
  const auto deadline =
      Clock::now() +
      std::chrono::milliseconds(expected ? kWindowTimeoutMs : 1500 * kSlowdown);
  std::string id;
  while (id.empty() && Clock::now() < deadline) {
    id = World().SettledWindow("korvane\\.log", &r->viewer_title);
    if (id.empty()) SleepMs(100);
  }
  if (id.empty()) return;
  r->viewer = true;
  pid_t pid = World().WindowPid(id);
  if (pid > 0) {
    char cwd[PATH_MAX];
    const std::string cwd_link = "/proc/" + std::to_string(pid) + "/cwd";
    // readlink adds no terminating zero, so the length it returns is used.
    const ssize_t n = readlink(cwd_link.c_str(), cwd, sizeof cwd);
    if (n > 0) r->viewer_cwd.assign(cwd, static_cast<size_t>(n));
    std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::istringstream in(cmdline);
    // The kernel separates the arguments with zero bytes, so an argument with spaces stays whole.
    for (std::string part; std::getline(in, part, '\0');) {
      r->viewer_argv.push_back(part);
    }
    // An emulated program's command line begins with the emulator and
    // the Wine loader it runs.
    Lines& argv = r->viewer_argv;
    if (!argv.empty() && argv[0].find("/qemu-") != std::string::npos) {
      argv.erase(argv.begin());
      if (!argv.empty() && argv[0] == kWineForKorvane) {
        argv.erase(argv.begin());
      }
    }
  }
  CloseViewer(id);
}

void WineRunTest::CloseViewer(const std::string& id) {
  // Read while the window still exists; the kill below needs it.
  const pid_t pid = World().WindowPid(id);
  World().Key(id, "alt+F4");
  if (World().WaitGone(id, 3000 * kSlowdown)) return;
  const std::string cmdline =
      ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  // Zero or a negative pid would make kill signal a whole group of processes, and the name check
  // spares a process that is not Notepad.
  if (pid > 0 && cmdline.find("notepad.exe") != std::string::npos) {
    kill(pid, SIGKILL);
  }
  if (!World().WaitGone(id, 10000)) ADD_FAILURE() << "Notepad stays open";
}

// Checks the shape and not the value: "03.10.2011 17:30:00" becomes "99.99.9999 99:99:99". Without
// a line end, the failure is recorded and the whole text returned.
std::string WineRunTest::AfterStartLine(const std::string& text,
                                        const std::string& line_end) {
  size_t end = text.find(line_end);
  EXPECT_NE(std::string::npos, end) << text;
  if (end == std::string::npos) return text;
  const std::string start = text.substr(0, end);
  std::string shape = start;
  for (char& c : shape) {
    if (isdigit(static_cast<unsigned char>(c))) c = '9';
  }
  EXPECT_EQ("99.99.9999 99:99:99", shape) << start;
  return text.substr(end + line_end.size());
}

void WineRunTest::ExpectNotices(const RunResult& r, const Lines& texts) {
  EXPECT_EQ(Lines(texts.size(), "korvane"), r.notices);
  // Stops here on a different count, as the loop indexes both lists by |texts|.
  ASSERT_EQ(texts.size(), r.notice_texts.size()) << r.err;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (r.notice_text_cut[i]) {
      // Wine's trace cuts long texts; what it shows must begin the text.
      EXPECT_GE(r.notice_texts[i].size(), 60u);
      // An empty text would be found at 0 in any string, so the length check above is what gives
      // this one its force. It counts UTF-8 bytes: 60 are 30 Cyrillic letters.
      EXPECT_EQ(0u, texts[i].find(r.notice_texts[i])) << r.notice_texts[i];
    } else {
      EXPECT_EQ(texts[i], r.notice_texts[i]);
    }
  }
}

void WineRunTest::ExpectViewerOn(const RunResult& r,
                                 const std::string& log_path) {
  EXPECT_TRUE(r.viewer);
  EXPECT_NE(std::string::npos, r.viewer_title.find("korvane.log"))
      << r.viewer_title;
  ASSERT_GE(r.viewer_argv.size(), 2u);
  // Notepad is named by the system folder's full path.
  std::string program = r.viewer_argv[0];
  // Windows paths ignore case, so the comparison does too.
  for (char& c : program) c = static_cast<char>(tolower(c));
  EXPECT_EQ("c:\\windows\\system32\\notepad.exe", program);
  // It runs in the system folder, never in the update folder, where it
  // would look for DLLs. A 32-bit Notepad's system folder is syswow64.
  EXPECT_EQ(World().prefix() + "/drive_c/windows/" +
                (kBits == 32 ? "syswow64" : "system32"),
            r.viewer_cwd);
  // A log path with spaces may arrive as several arguments; joined by single spaces they give the
  // path again.
  std::string argument;
  for (size_t i = 1; i < r.viewer_argv.size(); ++i) {
    argument += (i > 1 ? " " : "") + r.viewer_argv[i];
  }
  EXPECT_EQ(log_path, argument);
}

pid_t WineRunTest::Hold(const Lines& paths, const std::string& sharing, int ms,
                        bool read_only) {
  if (!Exists(KORVANE_WINE_HOLDER)) {
    ADD_FAILURE() << KORVANE_WINE_HOLDER << " is missing: build it first";
    return -1;
  }
  Lines argv = {kWine, KORVANE_WINE_HOLDER, std::to_string(ms),
                read_only ? "r" : "rw", sharing};
  for (const std::string& path : paths) argv.push_back(Win(path));
  return StartHolder(argv, World().Env(), "holder", "hold_files did not hold");
}

pid_t WineRunTest::StartHolder(const Lines& argv, const Lines& env,
                               const std::string& kind,
                               const std::string& failed) {
  // The counter never goes back, so each holder of a test has its own output file, such as
  // holder1.out and then program2.out.
  const std::string out =
      root_ + "/" + kind + std::to_string(++holders_started_) + ".out";
  unlink(out.c_str());
  pid_t pid = Spawn(argv, env, root_, out, out);
  // Listed before the wait, so TearDown ends the process even if the test stops early.
  holders_.push_back(pid);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (ReadAll(out).compare(0, 4, "held") != 0) {
    int status;
    const bool ended = WaitFor(pid, 0, &status);
    // It has been reaped already and is the last one listed; EndHolder must not wait for it again.
    if (ended) holders_.pop_back();
    if (ended || Clock::now() >= deadline) {
      ADD_FAILURE() << failed << ": " << ReadAll(out);
      if (!ended) EndHolder(pid, 0);
      return -1;
    }
    SleepMs(20);
  }
  return pid;
}

pid_t WineRunTest::StartProgram(const std::string& exe, const Lines& dlls,
                                int ms) {
  // The same argument order as in Hold: time, mode, sharing, then the files.
  Lines argv = {kWine, Win(exe), std::to_string(ms), "load", "-"};
  for (const std::string& dll : dlls) argv.push_back(Win(dll));
  const std::string marks = root_ + "/marks";
  mkdir(marks.c_str(), 0755);
  Lines env = World().Env();
  env.push_back("KORVANE_PLANTED_MARKS=" + Win(marks));
  return StartHolder(argv, env, "program", "the program did not start");
}

// A pid no longer listed counts as ended, and true is returned. With a timeout of 0 a process
// still running is killed at once. Each call takes its pid off the list, which is what lets
// TearDown's loop finish.
bool WineRunTest::EndHolder(pid_t pid, int timeout_ms) {
  auto it = std::find(holders_.begin(), holders_.end(), pid);
  if (it == holders_.end()) return true;
  int status;
  const bool ended = WaitFor(pid, timeout_ms, &status);
  if (!ended) KillAndReap(pid);
  holders_.erase(it);
  return ended;
}

bool WineRunTest::MakeImmutable(const std::string& folder) {
  // Set before the attempt, so TearDown clears the flag whatever chattr managed to do.
  immutable_ = true;
  return Shell("chattr +i '" + folder + "' 2>/dev/null");
}

bool WineRunTest::MountSmall(const std::string& folder, int kib) {
  // The folder must be new: mkdir fails on one that exists, and nothing is mounted over it.
  if (mkdir(folder.c_str(), 0755) != 0) return false;
  const std::string options = "size=" + std::to_string(kib) + "k";
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return false;
  }
  // Set only once the mount stands. There is room for one path, so a second mount in the same test
  // would hide the first from TearDown.
  mounted_ = folder;
  return true;
}

}  // namespace korvane::wine_test
