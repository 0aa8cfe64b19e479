// What the Wine end-to-end tests share (wine_*_test.cc, one binary): a
// world of Wine, X and a wineserver for all runs, and a fixture that runs
// korvane.exe under Wine on real folders and checks what it leaves:
// exit status, standard output and error, korvane.log byte for byte, the
// notices it shows, the Notepad it starts, and both trees. Built twice: for
// the x86_64 build under the 64-bit Wine, and (KORVANE_WINE_BITS 32) for the
// i686 release under the 32-bit Wine, which this machine runs under QEMU's
// user-mode emulation, many times slower.
//
// The runs share one Wine prefix and one Ukrainian locale of the tests' own
// (made on the first run, kept for the next), a virtual X display on a free
// number and one wineserver; the display and the server end with the tests.
// Notices are found and closed with xdotool; Wine's message-box trace gives
// their text, the X window name their caption.

#ifndef KORVANE_PLATFORM_WIN32_WINE_HARNESS_H_
#define KORVANE_PLATFORM_WIN32_WINE_HARNESS_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "run_cases.h"
#include "test_files.h"

namespace korvane::wine_test {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using korvane::test::Exists;
using korvane::test::ReadAll;
using korvane::test::Tree;

#ifndef KORVANE_WINE_BITS
#define KORVANE_WINE_BITS 64
#endif
constexpr int kBits = KORVANE_WINE_BITS;
// Wine's own programs (wineboot, reg, attrib, cmd) run under the 64-bit
// loader; korvane.exe under the loader of its kind.
constexpr char kWine[] = "/usr/lib/wine/wine64";
constexpr const char* kWineForKorvane =
    kBits == 32 ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
// The registry view korvane.exe sees, as reg.exe names it.
constexpr const char* kOwnView = kBits == 32 ? "/reg:32" : "/reg:64";
constexpr const char* kOtherView = kBits == 32 ? "/reg:64" : "/reg:32";
constexpr char kWineServer[] = "/usr/lib/wine/wineserver";
constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kLocaleName[] = "uk_UA.UTF-8";
// A second locale of the tests' own, whose character set a run may take:
// its ANSI code page is Windows-1252.
constexpr char kWesternLocaleName[] = "en_US.UTF-8";
constexpr char kTestKey[] = "Software\\KorvaneTest\\Pkg";
constexpr char kTestKeyRoot[] = "HKLM\\Software\\KorvaneTest";
constexpr char kDrive[] = "k:";

// Waits for korvane.exe and the programs it starts grow by this factor
// under emulation.
constexpr int kSlowdown = kBits == 32 ? 15 : 1;
constexpr int kRunTimeoutMs = 90000 * kSlowdown;
constexpr int kToolTimeoutMs = 120000;
constexpr int kPrefixTimeoutMs = 2400000;
constexpr int kWindowTimeoutMs = 20000 * kSlowdown;

// 2011-10-03 17:30:00 and 2010-01-02 09:05:06 UTC; the runs use TZ=UTC and
// the Ukrainian short date and long time (dd.MM.yyyy HH:mm:ss).
const time_t kNewTime = 1317663000;
const time_t kOldTime = 1262423106;
const std::string kNewText = "03.10.2011 17:30:00";
const std::string kOldText = "02.01.2010 09:05:06";

// The program's messages, as the user reads them.
const std::string kNoArgument = "Цей модуль не призначений для запуску вручну!";
const std::string kIniMissing = "Файл softname.ini не знайдено!";
using korvane::run_cases::kCopyFailed;
using korvane::run_cases::kCopying;
using korvane::run_cases::kNoFolder;
using korvane::run_cases::kNoKey;
using korvane::run_cases::kNoPath;
const std::string kSame =
    "Оновлення вже розпаковане в робочу папку.\r\nПрограма переміщення "
    "оновлень завершує свою роботу.";
// Wine's Restart Manager answers for every file that nobody holds it.
const std::string kHeldByNobody =
    " held by no process that Restart Manager names (a scanner's handle in "
    "the system process, perhaps)";
const std::string kInvalidType = "Invalid data type for 'Path'";

// ---------------------------------------------------------------------------
// Text.

// UTF-8 to Windows-1251, for ASCII and the Ukrainian and Russian letters.
inline std::string Cp1251(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      ADD_FAILURE() << "no Windows-1251 form for " << utf8;
      return out;
    }
    static const std::map<unsigned, unsigned char> kSpecial = {
        {0x401, 0xA8}, {0x451, 0xB8}, {0x404, 0xAA}, {0x454, 0xBA},
        {0x406, 0xB2}, {0x456, 0xB3}, {0x407, 0xAF}, {0x457, 0xBF},
        {0x490, 0xA5}, {0x491, 0xB4}};
    if (cp >= 0x410 && cp <= 0x44F) {
      out += static_cast<char>(0xC0 + (cp - 0x410));
    } else if (kSpecial.count(cp)) {
      out += static_cast<char>(kSpecial.at(cp));
    } else {
      ADD_FAILURE() << "no Windows-1251 form for U+" << std::hex << cp;
    }
  }
  return out;
}

inline void AppendUtf8(unsigned cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1251 to UTF-8, for the characters Cp1251 writes.
inline std::string Utf8(const std::string& cp1251) {
  static const std::map<unsigned char, unsigned> kSpecial = {
      {0xA8, 0x401}, {0xB8, 0x451}, {0xAA, 0x404}, {0xBA, 0x454},
      {0xB2, 0x406}, {0xB3, 0x456}, {0xAF, 0x407}, {0xBF, 0x457},
      {0xA5, 0x490}, {0xB4, 0x491}};
  std::string out;
  for (char ch : cp1251) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (c >= 0xC0) {
      AppendUtf8(0x410 + (c - 0xC0), &out);
    } else if (kSpecial.count(c)) {
      AppendUtf8(kSpecial.at(c), &out);
    } else {
      ADD_FAILURE() << "no UTF-8 form for byte " << static_cast<int>(c);
    }
  }
  return out;
}

// Lines joined with CR LF, each ended by it, in Windows-1251: korvane.log.
inline std::string LogText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += Cp1251(line) + "\r\n";
  return text;
}

// The same through a text-mode stream: each line ends in CR CR LF.
inline std::string EchoText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += Cp1251(line) + "\r\r\n";
  return text;
}

// A UTC time as the runs write a file's stamp: dd.MM.yyyy HH:mm:ss, the
// seconds made even.
inline std::string StampOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[96];
  snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday,
           tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec / 2 * 2);
  return text;
}

// A Windows path for a Unix one, through the drive Z:, which is "/".
inline std::string Win(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// ---------------------------------------------------------------------------
// Files.

// Runs |command| in the shell; false when it failed.
inline bool Shell(const std::string& command) {
  return system(command.c_str()) == 0;
}

inline void SetTime(const std::string& path, time_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline void WriteAll(const std::string& path, const std::string& contents,
                     time_t mtime = kNewTime) {
  std::ofstream(path, std::ios::binary) << contents;
  SetTime(path, mtime);
}

inline time_t ModTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

inline Lines Names(const std::string& folder) {
  Lines names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Processes.

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts |argv| with exactly |env|, in |cwd|, standard input from /dev/null
// (or |in_fd|) and the outputs to the files named.
inline pid_t Spawn(const Lines& argv, const Lines& env, const std::string& cwd,
                   const std::string& out_path, const std::string& err_path,
                   int in_fd = -1) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  std::vector<char*> cargv;
  std::vector<char*> cenv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : vars) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = err_path == out_path
                ? out
                : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  execve(cargv[0], cargv.data(), cenv.data());
  _exit(127);
}

// Waits up to |timeout_ms| for |pid| to end; true (and its status) when it
// did.
inline bool WaitFor(pid_t pid, int timeout_ms, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int s = 0;
    pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(s) ? WEXITSTATUS(s) : 1000 + s;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    SleepMs(20);
  }
}

inline void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  WaitFor(pid, 5000, &status);
}

struct Output {
  int status = -1;
  std::string out;
  bool timed_out = false;
};

// Runs a command to its end (killed after |timeout_ms|) and returns what it
// wrote to standard output and, unless |drop_errors|, standard error.
inline Output Capture(const Lines& argv, const Lines& env,
                      const std::string& scratch, int timeout_ms,
                      bool drop_errors = false) {
  Output result;
  const std::string out_path = scratch + "/capture.out";
  pid_t pid =
      Spawn(argv, env, "", out_path, drop_errors ? "/dev/null" : out_path);
  if (pid < 0) return result;
  if (!WaitFor(pid, timeout_ms, &result.status)) {
    KillAndReap(pid);
    result.timed_out = true;
  }
  result.out = ReadAll(out_path);
  unlink(out_path.c_str());
  return result;
}

// ---------------------------------------------------------------------------
// The Wine world: prefix, locale, display and server, for all tests.

class WineWorld : public testing::Environment {
 public:
  static WineWorld* Get() {
    static WineWorld* world = new WineWorld;
    return world;
  }

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& display() const { return display_; }
  /// The one wineserver of the tests, which holds the files Wine has open.
  pid_t server_pid() const { return server_pid_; }

  void SetUp() override {
    problem_ = Prepare();
    if (!problem_.empty()) ADD_FAILURE() << problem_;
  }

  void TearDown() override {
    if (server_pid_ > 0 || !prefix_.empty()) {
      Capture({kWineServer, "-k"}, Env(), scratch_, 30000);
    }
    if (server_pid_ > 0) {
      int status;
      if (!WaitFor(server_pid_, 15000, &status)) KillAndReap(server_pid_);
      server_pid_ = -1;
    }
    if (xvfb_pid_ > 0) {
      kill(xvfb_pid_, SIGTERM);
      int status;
      if (!WaitFor(xvfb_pid_, 10000, &status)) KillAndReap(xvfb_pid_);
      xvfb_pid_ = -1;
    }
  }

  /// The environment of every Wine process; |debug| is its WINEDEBUG.
  Lines Env(const std::string& debug = "-all") const {
    const char* home = getenv("HOME");
    Lines env = {"PATH=/usr/bin:/bin",
                 std::string("HOME=") + (home != nullptr ? home : "/root"),
                 "WINEPREFIX=" + prefix_,
                 "WINEDEBUG=" + debug,
                 "WINEDLLOVERRIDES=mscoree,mshtml=",
                 "DISPLAY=" + display_,
                 "LOCPATH=" + locale_path_,
                 std::string("LC_ALL=") + kLocaleName,
                 "TZ=UTC"};
    // The emulated 32-bit Wine needs the low 4 GB of addresses reserved,
    // or it cannot map the shared user data.
    if (kBits == 32) env.push_back("QEMU_RESERVED_VA=0xffff0000");
    return env;
  }

  /// Runs a program of the prefix (reg, attrib, ...) to its end.
  Output Wine(const Lines& args, int timeout_ms = kToolTimeoutMs) const {
    Lines argv = {kWine};
    argv.insert(argv.end(), args.begin(), args.end());
    return Capture(argv, Env(), scratch_, timeout_ms);
  }

  Output Xdotool(const Lines& args) const {
    Lines argv = {kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    return Capture(argv, {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"},
                   scratch_, 15000, /*drop_errors=*/true);
  }

  /// Visible windows whose name matches |pattern|.
  Lines Windows(const std::string& pattern) const {
    Output o = Xdotool({"search", "--onlyvisible", "--name", pattern});
    Lines ids;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
        ids.push_back(line);
      }
    }
    return ids;
  }

  std::string WindowName(const std::string& id) const {
    std::string name = Xdotool({"getwindowname", id}).out;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
      name.pop_back();
    }
    return name;
  }

  pid_t WindowPid(const std::string& id) const {
    return static_cast<pid_t>(atoi(Xdotool({"getwindowpid", id}).out.c_str()));
  }

  /// Position and size of a window on the screen.
  bool Geometry(const std::string& id, int* x, int* y, int* w, int* h) const {
    std::istringstream in(Xdotool({"getwindowgeometry", "--shell", id}).out);
    std::map<std::string, int> values;
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        values[line.substr(0, eq)] = atoi(line.c_str() + eq + 1);
      }
    }
    if (!values.count("X") || !values.count("WIDTH")) return false;
    *x = values["X"];
    *y = values["Y"];
    *w = values["WIDTH"];
    *h = values["HEIGHT"];
    return true;
  }

  /// Types |key| on the keyboard with |id| focused. Real key events
  /// (XTEST), not ones sent to a window: Wine may keep a sent key pressed
  /// and close the next run's notice with it.
  void Key(const std::string& id, const std::string& key) const {
    Xdotool({"windowfocus", id, "key", key});
  }

  void Click(int x, int y) const {
    // The pointer then goes to a corner where no window of a run lies.
    Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1",
             "mousemove", "1279", "1023"});
  }

  /// Clicks the close box at the right end of a window's caption, which
  /// Wine draws itself.
  void ClickCloseBox(const std::string& id) const {
    int x = 0, y = 0, w = 0, h = 0;
    if (Geometry(id, &x, &y, &w, &h)) Click(x + w - 12, y + 11);
  }

  /// A window whose name matches |pattern| that is still there and named
  /// a moment after it was found (Wine may replace a new window's X window
  /// once); empty when none.
  std::string SettledWindow(const std::string& pattern,
                            std::string* name) const {
    Lines ids = Windows(pattern);
    if (ids.empty()) return "";
    SleepMs(150);
    Lines again = Windows(pattern);
    for (const std::string& id : ids) {
      if (std::find(again.begin(), again.end(), id) == again.end()) continue;
      *name = WindowName(id);
      if (!name->empty()) return id;
    }
    return "";
  }

  /// Waits until no visible window has the id |id|.
  bool WaitGone(const std::string& id, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      Lines ids = Windows(".");
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
      SleepMs(50);
    }
    return false;
  }

 private:
  WineWorld() = default;

  std::string Prepare() {
    for (const char* tool :
         {kWine, kWineForKorvane, kWineServer, kXvfb, kXdotool}) {
      if (access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    if (!Exists(KORVANE_WINE_EXE)) {
      return std::string(KORVANE_WINE_EXE) + " is missing: build it first";
    }
    const char* state_override = getenv("KORVANE_WINE_STATE");
    const std::string state =
        state_override != nullptr && *state_override != '\0'
            ? state_override
            : KORVANE_WINE_STATE;
    if (!Shell("mkdir -p '" + state + "/scratch' '" + state + "/locale'")) {
      return "cannot make " + state;
    }
    // One test program at a time uses the prefix; the lock goes with the
    // process.
    const int lock = open((state + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (lock < 0) return "cannot open " + state + "/lock";
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      fprintf(stderr, "waiting for another test program that uses %s\n",
              state.c_str());
      if (flock(lock, LOCK_EX) != 0) return "cannot lock " + state;
    }
    scratch_ = state + "/scratch";
    prefix_ = state + "/prefix";
    locale_path_ = state + "/locale";
    std::string problem = MakeLocale();
    if (problem.empty()) problem = StartDisplay();
    if (problem.empty()) problem = StartServer();
    return problem;
  }

  // The Ukrainian locale, built into a folder of the tests' own: it makes
  // Wine's ANSI code page Windows-1251 and its user locale uk-UA. Beside it
  // the American one, whose character set alone a run may take.
  std::string MakeLocale() {
    for (const char* name : {kLocaleName, kWesternLocaleName}) {
      const std::string target = locale_path_ + "/" + name;
      if (Exists(target + "/LC_CTYPE") && Exists(target + "/LC_TIME")) continue;
      const std::string source = std::string(name).substr(0, 5);
      Output o =
          Capture({"/usr/bin/localedef", "-i", source, "-f", "UTF-8", target},
                  {"PATH=/usr/bin:/bin"}, scratch_, 300000);
      if (!Exists(target + "/LC_CTYPE")) return "localedef failed: " + o.out;
    }
    return "";
  }

  std::string StartDisplay() {
    for (int n = 90; n < 200; ++n) {
      const std::string number = std::to_string(n);
      const std::string socket = "/tmp/.X11-unix/X" + number;
      if (Exists(socket) || Exists("/tmp/.X" + number + "-lock")) continue;
      pid_t pid = Spawn({kXvfb, ":" + number, "-screen", "0", "1280x1024x24",
                         "-nolisten", "tcp"},
                        {"PATH=/usr/bin:/bin"}, "/", scratch_ + "/xvfb.log",
                        scratch_ + "/xvfb.log");
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      int status;
      bool ended = false;
      while (!Exists(socket) && Clock::now() < deadline) {
        if (WaitFor(pid, 0, &status)) {
          ended = true;
          break;
        }
        SleepMs(50);
      }
      if (ended) continue;  // another server took the number first
      if (!Exists(socket)) {
        KillAndReap(pid);
        return "Xvfb did not start: " + ReadAll(scratch_ + "/xvfb.log");
      }
      xvfb_pid_ = pid;
      display_ = ":" + number;
      return "";
    }
    return "no free display number in :90..:199";
  }

  // The prefix, made once; a prefix whose making did not finish is made
  // anew. One server keeps running for all the tests.
  std::string StartServer() {
    const std::string ready = prefix_ + "/.korvane-ready";
    // The 32-bit program needs the prefix's 32-bit system folder, which
    // wineboot fills only where the 32-bit Wine is installed.
    const std::string wow64 = prefix_ + "/drive_c/windows/syswow64/notepad.exe";
    Capture({kWineServer, "-k"}, Env(), scratch_, 30000);
    if (!Exists(ready) || (kBits == 32 && !Exists(wow64))) {
      if (!Shell("rm -rf '" + prefix_ + "'")) return "cannot remove " + prefix_;
      Output boot = Wine({"wineboot", "-i"}, kPrefixTimeoutMs);
      if (boot.timed_out) return "wineboot did not end: " + boot.out;
      // wineboot may end before the installation of the 32-bit part does;
      // the server ends when every program of the prefix has.
      Output done =
          Capture({kWineServer, "-w"}, Env(), scratch_, kPrefixTimeoutMs);
      if (done.timed_out) return "the prefix's installation did not end";
      // Windows that Wine decorates and moves itself: with no window
      // manager on the display, closing them then takes no wait.
      Output managed = Wine({"reg", "add", "HKCU\\Software\\Wine\\X11 Driver",
                             "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f"});
      if (managed.status != 0) return "reg add failed: " + managed.out;
      // The server writes the registry files when it ends.
      Capture({kWineServer, "-k"}, Env(), scratch_, 30000);
      Capture({kWineServer, "-w"}, Env(), scratch_, 30000);
      if (!Exists(prefix_ + "/system.reg")) {
        return "wineboot failed: " + boot.out;
      }
      if (kBits == 32 && !Exists(wow64)) {
        return "wineboot made no 32-bit system folder: " + boot.out;
      }
      std::ofstream(ready) << "made by korvane_wine_tests\n";
    }
    server_pid_ =
        Spawn({kWineServer, "-f", "-p"}, Env(), "/",
              scratch_ + "/wineserver.log", scratch_ + "/wineserver.log");
    // The first program of a session starts Wine's own services.
    Output warm = Wine({"reg", "query", "HKCU\\Software\\Wine\\X11 Driver"});
    if (warm.status != 0) return "Wine does not run: " + warm.out;
    // The locale's own short date, should a test that changes it have been
    // cut short.
    Output date = Wine({"reg", "add", "HKCU\\Control Panel\\International",
                        "/v", "sShortDate", "/d", "dd.MM.yyyy", "/f"});
    if (date.status != 0) return "reg add failed: " + date.out;
    return "";
  }

  std::string problem_ = "not set up";
  std::string scratch_;
  std::string prefix_;
  std::string locale_path_;
  std::string display_;
  pid_t xvfb_pid_ = -1;
  pid_t server_pid_ = -1;
};

// ---------------------------------------------------------------------------
// One run of korvane.exe.

// The texts of the message boxes a run showed, from Wine's trace lines
// ("...:trace:msgbox:MSGBOX_OnInit L\"...\""), which are taken out of |err|.
inline Lines TakeNoticeTexts(std::string* err, std::vector<bool>* cut) {
  Lines texts;
  std::string rest;
  std::istringstream in(*err);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(":trace:msgbox:");
    if (at == std::string::npos) {
      rest += line;
      if (!in.eof()) rest += '\n';
      continue;
    }
    size_t open = line.find("L\"", at);
    std::string text;
    bool truncated = false;
    for (size_t i = open == std::string::npos ? line.size() : open + 2;
         i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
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
        AppendUtf8(static_cast<unsigned>(
                       strtoul(line.substr(i, 4).c_str(), nullptr, 16)),
                   &text);
        i += 3;
      }
    }
    texts.push_back(text);
    cut->push_back(truncated);
  }
  *err = rest;
  return texts;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;  ///< without Wine's trace lines
  Lines notices;    ///< the caption of each notice, in order
  Lines notice_texts;
  std::vector<bool> notice_text_cut;
  bool viewer = false;
  std::string viewer_title;
  Lines viewer_argv;       ///< the viewer's command line as Wine split it
  std::string viewer_cwd;  ///< the host folder the viewer runs in
  double seconds = 0;      ///< from the start to the end of korvane.exe
  std::vector<double> notice_seconds;  ///< when each notice was found
};

struct RunOptions {
  Lines args = {"update"};
  /// As given to wine64; by default the copy in the update, through Z:.
  std::string program;
  std::string cwd;  ///< the update folder
  /// Variables added to the world's or put in place of its own.
  Lines env;
  /// The locale whose character set gives the run its ANSI code page: Wine
  /// takes the system locale from LC_CTYPE and the user's from LC_MESSAGES,
  /// for each process. Empty for the world's; otherwise the rest of the
  /// locale, dates included, stays the world's.
  std::string ctype_locale;
  /// Called while a notice is up; must close it. Presses Enter when unset.
  std::function<void(const std::string& window, pid_t pid)> on_notice;
  /// Names the windows taken for notices (xdotool's pattern).
  std::string notice_pattern = "^korvane$";
  bool viewer_expected = true;
};

class WineRunTest : public testing::Test {
 protected:
  static WineWorld& World() { return *WineWorld::Get(); }

  void SetUp() override {
    ASSERT_TRUE(World().ready()) << World().problem();
    MakeRoot("/tmp/korvane-wine-XXXXXX");
    DeleteTestKeys();
  }

  void TearDown() override {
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
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    if (HasFailure()) {
      fprintf(stderr, "test folders left in %s\n", root_.c_str());
    } else if (!root_.empty() && !Shell("rm -rf '" + root_ + "'")) {
      fprintf(stderr, "cannot remove %s\n", root_.c_str());
    }
  }

  // The test's folders: |pattern| for mkdtemp, the update and working
  // folders in it, and korvane.exe in the update.
  void MakeRoot(const std::string& pattern, const std::string& upd = "upd",
                const std::string& pkg = "pkg") {
    if (!root_.empty()) {
      ASSERT_TRUE(Shell("rm -rf '" + root_ + "'"));
    }
    std::string tmpl = pattern;
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    upd_ = root_ + "/" + upd;
    pkg_ = root_ + "/" + pkg;
    mkdir(upd_.c_str(), 0755);
    mkdir(pkg_.c_str(), 0755);
    WriteAll(upd_ + "/korvane.exe", ReadAll(KORVANE_WINE_EXE));
    chmod((upd_ + "/korvane.exe").c_str(), 0755);
  }

  // Maps the drive letter k: to |folder|.
  void MapDrive(const std::string& folder) {
    drive_ = World().prefix() + "/dosdevices/" + kDrive;
    unlink(drive_.c_str());
    ASSERT_EQ(0, symlink(folder.c_str(), drive_.c_str()));
  }

  // The tests' keys, in both registry views.
  static void DeleteTestKeys() {
    for (const char* view : {"/reg:32", "/reg:64"}) {
      World().Wine({"reg", "delete", kTestKeyRoot, "/f", view});
    }
  }

  // Runs a tool of the prefix (reg, attrib) that must succeed. Such a tool
  // now and then ends with status 1 while Wine is busy: it is tried a few
  // times, after a growing pause, before the test fails.
  void WineTool(const Lines& args) {
    constexpr int kTries = 4;
    Output o;
    int tries = 0;
    while (tries < kTries) {
      o = World().Wine(args);
      ++tries;
      if (o.status == 0 || o.timed_out) break;
      if (tries < kTries) SleepMs(500 * tries);
    }
    std::string command;
    for (const std::string& arg : args) command += " " + arg;
    ASSERT_EQ(0, o.status) << "wine" << command
                           << (o.timed_out ? " (timed out)" : "") << " after "
                           << tries << " tries: " << o.out;
  }

  void Reg(const Lines& args) {
    Lines full = {"reg"};
    full.insert(full.end(), args.begin(), args.end());
    WineTool(full);
  }

  // Sets "Path" of the test key in the registry view that korvane.exe
  // sees, or in |view|; no |data| makes a zero-length value.
  void SetPath(const std::string& type, const std::string* data,
               const char* view = kOwnView) {
    Lines args = {"add", std::string("HKLM\\") + kTestKey, "/v", "Path", "/t",
                  type};
    if (data != nullptr) {
      args.push_back("/d");
      args.push_back(*data);
    }
    args.push_back("/f");
    args.push_back(view);
    Reg(args);
  }

  void SetPath(const std::string& type, const std::string& data,
               const char* view = kOwnView) {
    SetPath(type, &data, view);
  }

  void Attrib(const std::string& flag, const std::string& path) {
    WineTool({"attrib", flag, Win(path)});
  }

  // The attribute letters (A, H, R, S) of each file in |folder|, as Wine's
  // attrib shows them.
  std::map<std::string, std::string> Attributes(const std::string& folder) {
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

  RunResult Run(RunOptions options = RunOptions()) {
    RunResult r;
    const std::string out_path = root_ + "/stdout";
    const std::string err_path = root_ + "/stderr";
    Lines argv = {kWineForKorvane, options.program.empty()
                                       ? Win(upd_ + "/korvane.exe")
                                       : options.program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // KORVANE_WINE_DEBUG adds Wine's debug channels, to see into a failure.
    const char* debug = getenv("KORVANE_WINE_DEBUG");
    Lines env = World().Env(std::string("-all,+msgbox") +
                            (debug != nullptr && *debug != '\0'
                                 ? std::string(",") + debug
                                 : std::string()));
    Lines added = options.env;
    if (!options.ctype_locale.empty()) {
      added.push_back("LC_ALL=");
      added.push_back(std::string("LANG=") + kLocaleName);
      added.push_back("LC_CTYPE=" + options.ctype_locale);
    }
    for (const std::string& e : added) {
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
        r.notice_seconds.push_back(SecondsSince(start));
        if (options.on_notice) {
          options.on_notice(id, pid);
        } else {
          World().Key(id, "Return");
        }
        if (!World().WaitGone(id, 5000 * kSlowdown)) {
          ADD_FAILURE() << "notice " << id << " stays up";
          World().ClickCloseBox(id);
          World().WaitGone(id, 5000 * kSlowdown);
        }
      }
      SleepMs(50);
    }
    r.seconds = SecondsSince(start);
    r.out = ReadAll(out_path);
    r.err = ReadAll(err_path);
    r.notice_texts = TakeNoticeTexts(&r.err, &r.notice_text_cut);
    FindViewer(options.viewer_expected, &r);
    return r;
  }

  // Waits for Notepad's window on korvane.log, notes its title and command
  // line, and closes it. When no viewer is expected, a short wait shows that
  // none comes.
  void FindViewer(bool expected, RunResult* r) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(expected ? kWindowTimeoutMs
                                                          : 1500 * kSlowdown);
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
      const ssize_t n = readlink(cwd_link.c_str(), cwd, sizeof cwd);
      if (n > 0) r->viewer_cwd.assign(cwd, static_cast<size_t>(n));
      std::string cmdline =
          ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      std::istringstream in(cmdline);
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

  // Closes Notepad with Alt+F4, or ends its process when it stays: a
  // Notepad window left open would take the keys meant for the next run's
  // notices.
  void CloseViewer(const std::string& id) {
    const pid_t pid = World().WindowPid(id);
    World().Key(id, "alt+F4");
    if (World().WaitGone(id, 3000 * kSlowdown)) return;
    const std::string cmdline =
        ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    if (pid > 0 && cmdline.find("notepad.exe") != std::string::npos) {
      kill(pid, SIGKILL);
    }
    if (!World().WaitGone(id, 10000)) ADD_FAILURE() << "Notepad stays open";
  }

  std::string Log() const { return ReadAll(upd_ + "/korvane.log"); }

  // |text| without its first line, the start of the run; checks that the
  // start line is a Ukrainian date and time (dd.MM.yyyy HH:mm:ss).
  std::string AfterStartLine(const std::string& text,
                             const std::string& line_end = "\r\n") {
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

  // Checks that the run showed one notice for each of |texts|, in order,
  // each with the caption korvane.
  void ExpectNotices(const RunResult& r, const Lines& texts) {
    EXPECT_EQ(Lines(texts.size(), "korvane"), r.notices);
    ASSERT_EQ(texts.size(), r.notice_texts.size()) << r.err;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (r.notice_text_cut[i]) {
        // Wine's trace cuts long texts; what it shows must begin the text.
        EXPECT_GE(r.notice_texts[i].size(), 60u);
        EXPECT_EQ(0u, texts[i].find(r.notice_texts[i])) << r.notice_texts[i];
      } else {
        EXPECT_EQ(texts[i], r.notice_texts[i]);
      }
    }
  }

  void ExpectViewerOn(const RunResult& r, const std::string& log_path) {
    EXPECT_TRUE(r.viewer);
    EXPECT_NE(std::string::npos, r.viewer_title.find("korvane.log"))
        << r.viewer_title;
    ASSERT_GE(r.viewer_argv.size(), 2u);
    // Notepad is named by the system folder's full path.
    std::string program = r.viewer_argv[0];
    for (char& c : program) c = static_cast<char>(tolower(c));
    EXPECT_EQ("c:\\windows\\system32\\notepad.exe", program);
    // It runs in the system folder, never in the update folder, where it
    // would look for DLLs. A 32-bit Notepad's system folder is syswow64.
    EXPECT_EQ(World().prefix() + "/drive_c/windows/" +
                  (kBits == 32 ? "syswow64" : "system32"),
              r.viewer_cwd);
    std::string argument;
    for (size_t i = 1; i < r.viewer_argv.size(); ++i) {
      argument += (i > 1 ? " " : "") + r.viewer_argv[i];
    }
    EXPECT_EQ(log_path, argument);
  }

  void WriteIni(const std::string& text = std::string(kTestKey) + "\r\n") {
    WriteAll(upd_ + "/softname.ini", text);
  }

  // Holds |paths| open in hold_files.exe for |ms| milliseconds, for reading
  // and writing, or for reading only, sharing them as |sharing| says ("-",
  // or some of the letters r, w and d), and returns once they are held: the
  // holder's pid, or -1.
  pid_t Hold(const Lines& paths, const std::string& sharing, int ms,
             bool read_only = false) {
    if (!Exists(KORVANE_WINE_HOLDER)) {
      ADD_FAILURE() << KORVANE_WINE_HOLDER << " is missing: build it first";
      return -1;
    }
    Lines argv = {kWine, KORVANE_WINE_HOLDER, std::to_string(ms),
                  read_only ? "r" : "rw", sharing};
    for (const std::string& path : paths) argv.push_back(Win(path));
    return StartHolder(argv, World().Env(), "holder",
                       "hold_files did not hold");
  }

  // Starts |argv| with |env|, its output in a file of its own named after
  // |kind|, and returns once it says "held": its pid, or -1 after a
  // failure that says |failed|.
  pid_t StartHolder(const Lines& argv, const Lines& env,
                    const std::string& kind, const std::string& failed) {
    const std::string out =
        root_ + "/" + kind + std::to_string(++holders_started_) + ".out";
    unlink(out.c_str());
    pid_t pid = Spawn(argv, env, root_, out, out);
    holders_.push_back(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ReadAll(out).compare(0, 4, "held") != 0) {
      int status;
      const bool ended = WaitFor(pid, 0, &status);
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

  // Starts |exe|, a copy of hold_files.exe, as a program that runs from
  // its folder with |dlls| loaded, for |ms| milliseconds, and returns once
  // they are loaded: its pid, or -1. Its DLLs leave their marks in
  // root_/marks.
  pid_t StartProgram(const std::string& exe, const Lines& dlls, int ms) {
    Lines argv = {kWine, Win(exe), std::to_string(ms), "load", "-"};
    for (const std::string& dll : dlls) argv.push_back(Win(dll));
    const std::string marks = root_ + "/marks";
    mkdir(marks.c_str(), 0755);
    Lines env = World().Env();
    env.push_back("KORVANE_PLANTED_MARKS=" + Win(marks));
    return StartHolder(argv, env, "program", "the program did not start");
  }

  // Waits up to |timeout_ms| for a holder to end by itself, ends it
  // otherwise; true when it had ended by itself.
  bool EndHolder(pid_t pid, int timeout_ms) {
    auto it = std::find(holders_.begin(), holders_.end(), pid);
    if (it == holders_.end()) return true;
    int status;
    const bool ended = WaitFor(pid, timeout_ms, &status);
    if (!ended) KillAndReap(pid);
    holders_.erase(it);
    return ended;
  }

  // Makes |folder| immutable, so that nothing can be made or removed in it
  // while its files stay writable; false where the file system or the
  // user's rights do not allow that.
  bool MakeImmutable(const std::string& folder) {
    immutable_ = true;
    return Shell("chattr +i '" + folder + "' 2>/dev/null");
  }

  // Mounts a file system of |kib| KiB (a tmpfs) on the new folder |folder|;
  // false where mounting is refused.
  bool MountSmall(const std::string& folder, int kib) {
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    const std::string options = "size=" + std::to_string(kib) + "k";
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return false;
    }
    mounted_ = folder;
    return true;
  }

  std::string root_, upd_, pkg_, drive_, mounted_;
  std::vector<pid_t> holders_;
  int holders_started_ = 0;
  bool immutable_ = false;
};

inline ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every name below |folder| that is a temporary file of the program's own.
inline Lines TempFilesBelow(const std::string& folder) {
  Lines found;
  for (const auto& [path, contents] : Tree(folder)) {
    const size_t slash = path.find_last_of('/');
    const std::string name =
        slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.compare(0, 9, ".korvane-") == 0) found.push_back(path);
  }
  return found;
}

}  // namespace korvane::wine_test

#endif  // KORVANE_PLATFORM_WIN32_WINE_HARNESS_H_
