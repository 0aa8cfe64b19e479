// Runs korvane.exe under Wine on real folders and checks what it leaves:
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
#include <vector>

#include "link_cases.h"
#include "testing/win32_programs/planted_dlls.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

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
const std::string kCopying =
    "Copying the files of Upgrade to the Working Directory...";
const std::string kNoArgument = "Цей модуль не призначений для запуску вручну!";
const std::string kIniMissing = "Файл softname.ini не знайдено!";
const std::string kNoKey =
    "Не знайдено інформації щодо реєстраційного ключа пакету програм у файлі "
    "softname.ini!";
const std::string kNoPath =
    "Не знайдено шлях до робочої папки пакету програм у реєстрі (можливо, "
    "пакет не було встановлено).";
const std::string kNoFolder =
    "Не знайдено робочу папку пакету, вказану в реєстрі (виконайте повторну "
    "інсталяцію пакету).";
const std::string kSame =
    "Оновлення вже розпаковане в робочу папку.\r\nПрограма переміщення "
    "оновлень завершує свою роботу.";
const std::string kCopyFailed = "Помилка під час копіювання файлу ";
// Wine's Restart Manager answers for every file that nobody holds it.
const std::string kHeldByNobody =
    " held by no process that Restart Manager names (a scanner's handle in "
    "the system process, perhaps)";
const std::string kInvalidType = "Invalid data type for 'Path'";

// ---------------------------------------------------------------------------
// Text.

// UTF-8 to Windows-1251, for ASCII and the Ukrainian and Russian letters.
std::string Cp1251(const std::string& utf8) {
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

void AppendUtf8(unsigned cp, std::string* out) {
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

// Lines joined with CR LF, each ended by it, in Windows-1251: korvane.log.
std::string LogText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += Cp1251(line) + "\r\n";
  return text;
}

// The same through a text-mode stream: each line ends in CR CR LF.
std::string EchoText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += Cp1251(line) + "\r\r\n";
  return text;
}

// A UTC time as the runs write a file's stamp: dd.MM.yyyy HH:mm:ss, the
// seconds made even.
std::string StampOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[96];
  snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday,
           tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec / 2 * 2);
  return text;
}

// A Windows path for a Unix one, through the drive Z:, which is "/".
std::string Win(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// ---------------------------------------------------------------------------
// Files.

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs |command| in the shell; false when it failed.
bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void SetTime(const std::string& path, time_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void WriteAll(const std::string& path, const std::string& contents,
              time_t mtime = kNewTime) {
  std::ofstream(path, std::ios::binary) << contents;
  SetTime(path, mtime);
}

time_t ModTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

Lines Names(const std::string& folder) {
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

// Every path below |folder| with a file's contents ("" for a folder, whose
// name ends in "/"; "-> target" for a link).
std::map<std::string, std::string> Tree(const std::string& folder,
                                        const std::string& prefix = "") {
  std::map<std::string, std::string> tree;
  for (const std::string& name : Names(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st;
    lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      tree[prefix + name] = "-> " + std::string(target, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      tree[prefix + name + "/"] = "";
      for (auto& [k, v] : Tree(path, prefix + name + "/")) tree[k] = v;
    } else {
      tree[prefix + name] = ReadAll(path);
    }
  }
  return tree;
}

// ---------------------------------------------------------------------------
// Processes.

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts |argv| with exactly |env|, in |cwd|, standard input from /dev/null
// (or |in_fd|) and the outputs to the files named.
pid_t Spawn(const Lines& argv, const Lines& env, const std::string& cwd,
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
bool WaitFor(pid_t pid, int timeout_ms, int* status) {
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

void KillAndReap(pid_t pid) {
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
Output Capture(const Lines& argv, const Lines& env, const std::string& scratch,
               int timeout_ms, bool drop_errors = false) {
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

testing::Environment* const kWorld =
    testing::AddGlobalTestEnvironment(WineWorld::Get());

// ---------------------------------------------------------------------------
// One run of korvane.exe.

// The texts of the message boxes a run showed, from Wine's trace lines
// ("...:trace:msgbox:MSGBOX_OnInit L\"...\""), which are taken out of |err|.
Lines TakeNoticeTexts(std::string* err, std::vector<bool>* cut) {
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
    const std::string out =
        root_ + "/holder" + std::to_string(++holders_started_) + ".out";
    unlink(out.c_str());
    pid_t pid = Spawn(argv, World().Env(), root_, out, out);
    holders_.push_back(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ReadAll(out).compare(0, 4, "held") != 0) {
      int status;
      const bool ended = WaitFor(pid, 0, &status);
      if (ended) holders_.pop_back();
      if (ended || Clock::now() >= deadline) {
        ADD_FAILURE() << "hold_files did not hold: " << ReadAll(out);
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
    const std::string out =
        root_ + "/program" + std::to_string(++holders_started_) + ".out";
    pid_t pid = Spawn(argv, env, root_, out, out);
    holders_.push_back(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ReadAll(out).compare(0, 4, "held") != 0) {
      int status;
      const bool ended = WaitFor(pid, 0, &status);
      if (ended) holders_.pop_back();
      if (ended || Clock::now() >= deadline) {
        ADD_FAILURE() << "the program did not start: " << ReadAll(out);
        if (!ended) EndHolder(pid, 0);
        return -1;
      }
      SleepMs(20);
    }
    return pid;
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

// ---------------------------------------------------------------------------
// The tests.

TEST_F(WineRunTest, TypicalRoad) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  mkdir((upd_ + "/sub").c_str(), 0755);
  mkdir((upd_ + "/sub/deep").c_str(), 0755);
  WriteAll(upd_ + "/sub/b.dat", "new b");
  WriteAll(upd_ + "/sub/deep/c.txt", "new c");
  WriteAll(pkg_ + "/a.dll", "old a", kOldTime);
  WriteAll(pkg_ + "/keep.cfg", "mine", kOldTime);
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  // Wine lists a folder's entries sorted by name.
  EXPECT_EQ(
      LogText(
          {kCopying, "Source path = " + u, "Software working directory = " + p,
           kNewText + "  " + u + "\\a.dll",
           " existing file: " + kOldText + "  " + p + "\\a.dll",
           " -> " + p + "\\a.dll", "", "<DIR> " + u + "\\sub moving files...",
           kNewText + "  " + u + "\\sub\\b.dat", " -> " + p + "\\sub\\b.dat",
           "", "<DIR> " + u + "\\sub\\deep moving files...",
           kNewText + "  " + u + "\\sub\\deep\\c.txt",
           " -> " + p + "\\sub\\deep\\c.txt"}),
      AfterStartLine(Log()));
  EXPECT_EQ(EchoText({kCopying, kNewText + "  " + u + "\\a.dll",
                      "<DIR> " + u + "\\sub moving files...",
                      kNewText + "  " + u + "\\sub\\b.dat",
                      "<DIR> " + u + "\\sub\\deep moving files...",
                      kNewText + "  " + u + "\\sub\\deep\\c.txt"}),
            r.out);
  EXPECT_EQ((std::map<std::string, std::string>{{"a.dll", "new a"},
                                                {"keep.cfg", "mine"},
                                                {"sub/", ""},
                                                {"sub/b.dat", "new b"},
                                                {"sub/deep/", ""},
                                                {"sub/deep/c.txt", "new c"}}),
            Tree(pkg_));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}), Names(upd_));
  EXPECT_EQ(kNewTime, ModTime(pkg_ + "/a.dll"));
  ExpectViewerOn(r, u + "\\korvane.log");

  // A second run finds nothing more to move and appends its block after
  // two empty lines.
  const std::string first_log = Log();
  RunResult again = Run();
  EXPECT_EQ(0, again.status);
  const std::string second_log = Log();
  ASSERT_EQ(0u, second_log.find(first_log + "\r\n\r\n"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p}),
            AfterStartLine(second_log.substr(first_log.size() + 4)));
  EXPECT_EQ(EchoText({kCopying}), again.out);
  ExpectViewerOn(again, u + "\\korvane.log");
}

// A program that asks for no registry view reads the view of its own kind:
// on 64-bit Windows the 32-bit release sees the 32-bit view (below
// Wow6432Node), the x86_64 build the 64-bit one.
TEST_F(WineRunTest, PathIsReadFromTheProgramsOwnRegistryView) {
  const struct {
    const char* name;
    const char* view;
    bool found;
  } kCases[] = {
      {"Path in the other view only", kOtherView, false},
      {"Path in the program's own view only", kOwnView, true},
  };
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeleteTestKeys();
    unlink((upd_ + "/korvane.log").c_str());
    WriteIni();
    WriteAll(upd_ + "/a.dll", "new a");
    SetPath("REG_SZ", p, c.view);

    RunResult r = Run();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    if (c.found) {
      ExpectNotices(r, {});
      EXPECT_EQ(
          LogText({kCopying, "Source path = " + u,
                   "Software working directory = " + p,
                   kNewText + "  " + u + "\\a.dll", " -> " + p + "\\a.dll"}),
          AfterStartLine(Log()));
      EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
                Names(upd_));
      EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
    } else {
      ExpectNotices(r, {kNoPath});
      EXPECT_EQ(LogText({kCopying, kNoPath}), AfterStartLine(Log()));
      EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
      EXPECT_EQ(Lines{}, Names(pkg_));
    }
    ExpectViewerOn(r, u + "\\korvane.log");
  }
}

TEST_F(WineRunTest, WithoutArgumentOneNoticeAndNothingElse) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  SetPath("REG_SZ", Win(pkg_));
  for (const Lines& args : {Lines{}, Lines{""}, Lines{"", ""}}) {
    SCOPED_TRACE(args.size());
    RunOptions options;
    options.args = args;
    options.viewer_expected = false;
    RunResult r = Run(options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {kNoArgument});
    EXPECT_FALSE(r.viewer);
    EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
    EXPECT_EQ(Lines{}, Names(pkg_));
  }
}

TEST_F(WineRunTest, LookupOutcomes) {
  // The same folder, reached another way.
  ASSERT_EQ(0, symlink(upd_.c_str(), (root_ + "/link").c_str()));
  std::string other_case = Win(upd_);
  for (char& c : other_case) c = static_cast<char>(toupper(c));
  other_case[0] = 'z';

  struct Case {
    const char* name;
    std::string ini;
    std::string type;  // "": no Path; "none": not even the key
    std::string data;
    bool zero_length;
    std::string message;
    int status;
  };
  const std::string key = kTestKey;
  const Case kCases[] = {
      {"blank softname.ini", " \r\n\t\r\n", "REG_SZ", Win(pkg_), false, kNoKey,
       0},
      {"no such key", "Software\\KorvaneTest\\Other", "REG_SZ", Win(pkg_),
       false, kNoPath, 0},
      {"no Path value", key, "", "", false, kNoPath, 0},
      {"empty REG_SZ", key, "REG_SZ", "", false, kNoPath, 0},
      {"blank REG_SZ", key, "REG_SZ", "  \t ", false, kNoPath, 0},
      {"zero-length REG_BINARY", key, "REG_BINARY", "", true, kNoPath, 0},
      {"no such folder", key, "REG_SZ", "Z:\\nonexistent\\korvane-pkg", false,
       kNoFolder, 0},
      {"REG_EXPAND_SZ left unexpanded", key, "REG_EXPAND_SZ",
       "%KORVANE_TEST_PKG%", false, kNoFolder, 0},
      {"the update folder, key with a leading backslash", "\\" + key, "REG_SZ",
       Win(upd_), false, kSame, 0},
      {"the update folder, key with a trailing backslash", key + "\\", "REG_SZ",
       Win(upd_), false, kSame, 0},
      {"other letter case and a final backslash", key, "REG_EXPAND_SZ",
       other_case + "\\", false, kSame, 0},
      {"a link to the update folder", key, "REG_SZ", Win(root_ + "/link"),
       false, kSame, 0},
      {"another drive letter", key, "REG_SZ", "K:\\upd", false, kSame, 0},
      {"REG_DWORD", key, "REG_DWORD", "1", false, kInvalidType, 1},
      {"REG_BINARY", key, "REG_BINARY", "0102", false, kInvalidType, 1},
      {"REG_MULTI_SZ", key, "REG_MULTI_SZ", "a\\0b", false, kInvalidType, 1},
  };
  MapDrive(root_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    DeleteTestKeys();
    WriteIni(c.ini);
    WriteAll(upd_ + "/a.dll", "new a");
    if (c.type.empty()) {
      Reg({"add", "HKLM\\" + key, "/v", "Other", "/t", "REG_SZ", "/d",
           Win(pkg_), "/f", kOwnView});
    } else {
      SetPath(c.type, c.zero_length ? nullptr : &c.data);
    }
    RunOptions options;
    options.args = {"x"};
    options.env = {"KORVANE_TEST_PKG=" + Win(pkg_)};
    RunResult r = Run(options);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(EchoText({kCopying}), r.out);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {c.message});
    EXPECT_EQ(LogText({kCopying, c.message}), AfterStartLine(Log()));
    EXPECT_EQ("new a", ReadAll(upd_ + "/a.dll"));
    EXPECT_EQ(Lines{}, Names(pkg_));
    ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
  }
}

TEST_F(WineRunTest, ProgramInTheRootOfADrive) {
  const std::string drive = root_ + "/drive";
  mkdir(drive.c_str(), 0755);
  rename((upd_ + "/korvane.exe").c_str(), (drive + "/korvane.exe").c_str());
  upd_ = drive;
  MapDrive(drive);
  WriteIni();
  WriteAll(drive + "/a.dll", "new a");
  mkdir((drive + "/sub").c_str(), 0755);
  WriteAll(drive + "/sub/b.dat", "new b");
  SetPath("REG_SZ", Win(pkg_));
  const std::string p = Win(pkg_);

  RunOptions options;
  options.program = "K:\\korvane.exe";
  options.cwd = drive;
  RunResult r = Run(options);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  // The folder is "K:\", so a name joined to it gets a second backslash.
  EXPECT_EQ(
      LogText({kCopying, "Source path = K:\\",
               "Software working directory = " + p, kNewText + "  K:\\\\a.dll",
               " -> " + p + "\\a.dll", "", "<DIR> K:\\\\sub moving files...",
               kNewText + "  K:\\\\sub\\b.dat", " -> " + p + "\\sub\\b.dat"}),
      AfterStartLine(Log()));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
            Names(drive));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/sub/b.dat"));
  ExpectViewerOn(r, "K:\\\\korvane.log");

  // A read-only korvane.log is not replaced: the run's block goes to
  // standard error, through its text mode.
  Attrib("+r", drive + "/korvane.log");
  const std::string old_log = Log();
  RunResult failed = Run(options);
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ(old_log, Log());
  const std::string message = "Cannot create file K:\\\\korvane.log";
  ExpectNotices(failed, {message});
  EXPECT_EQ(EchoText({kCopying, "Source path = K:\\",
                      "Software working directory = " + p, message}),
            AfterStartLine(failed.err, "\r\r\n"));
  ExpectViewerOn(failed, "K:\\\\korvane.log");
  Attrib("-r", drive + "/korvane.log");
}

TEST_F(WineRunTest, AttributesAndSkippedNames) {
  WriteIni();
  for (const char* name : {"ro.dll", "hid.dll", "sys.dll"}) {
    WriteAll(upd_ + "/" + name, std::string("new ") + name);
    WriteAll(pkg_ + "/" + name, "old", kOldTime);
  }
  WriteAll(upd_ + "/rosrc.dll", "read-only source");
  mkdir((upd_ + "/sub").c_str(), 0755);
  for (const char* name : {"KORVANE.EXE", "SoftName.INI", "Korvane.LOG"}) {
    WriteAll(upd_ + "/sub/" + name, name);
  }
  WriteAll(upd_ + "/sub/other.txt", "other");
  Attrib("+r", pkg_ + "/ro.dll");
  Attrib("+h", pkg_ + "/hid.dll");
  Attrib("+s", pkg_ + "/sys.dll");
  Attrib("+r", upd_ + "/rosrc.dll");
  EXPECT_EQ((std::map<std::string, std::string>{
                {"hid.dll", "AH"}, {"ro.dll", "AR"}, {"sys.dll", "AS"}}),
            Attributes(pkg_));
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectNotices(r, {});
  auto replaced = [&](const std::string& name) {
    return Lines{kNewText + "  " + u + "\\" + name,
                 "Changing Attributes of file " + p + "\\" + name,
                 " existing file: " + kOldText + "  " + p + "\\" + name,
                 " -> " + p + "\\" + name};
  };
  Lines expected = {kCopying, "Source path = " + u,
                    "Software working directory = " + p};
  for (const Lines& part :
       {replaced("hid.dll"), replaced("ro.dll"),
        Lines{kNewText + "  " + u + "\\rosrc.dll", " -> " + p + "\\rosrc.dll",
              "", "<DIR> " + u + "\\sub moving files...",
              kNewText + "  " + u + "\\sub\\other.txt",
              " -> " + p + "\\sub\\other.txt"},
        replaced("sys.dll")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(LogText(expected), AfterStartLine(Log()));
  for (const char* name : {"ro.dll", "hid.dll", "sys.dll"}) {
    EXPECT_EQ(std::string("new ") + name, ReadAll(pkg_ + "/" + name));
  }
  // The copies carry the sources' attributes; the read-only source could
  // not be deleted and stays.
  EXPECT_EQ((std::map<std::string, std::string>{{"hid.dll", "A"},
                                                {"ro.dll", "A"},
                                                {"rosrc.dll", "AR"},
                                                {"sys.dll", "A"}}),
            Attributes(pkg_));
  EXPECT_EQ("read-only source", ReadAll(pkg_ + "/rosrc.dll"));
  EXPECT_EQ(
      (Lines{"korvane.exe", "korvane.log", "rosrc.dll", "softname.ini", "sub"}),
      Names(upd_));
  EXPECT_EQ((Lines{"KORVANE.EXE", "Korvane.LOG", "SoftName.INI"}),
            Names(upd_ + "/sub"));
  EXPECT_EQ((Lines{"other.txt"}), Names(pkg_ + "/sub"));
  Attrib("-r", upd_ + "/rosrc.dll");
  Attrib("-r", pkg_ + "/rosrc.dll");
}

TEST_F(WineRunTest, NoticeHoldsTheRunUntilClosed) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> close;
  } kClosers[] = {
      {"Enter", [](const std::string& id) { World().Key(id, "Return"); }},
      {"Esc", [](const std::string& id) { World().Key(id, "Escape"); }},
      {"close box",
       [this](const std::string& id) {
         int x = 0, y = 0, w = 0, h = 0;
         ASSERT_TRUE(World().Geometry(id, &x, &y, &w, &h));
         // A click on the caption itself closes nothing.
         World().Click(x + w / 2, y + 10);
         SleepMs(700);
         EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
         EXPECT_FALSE(World().Windows("^korvane$").empty());
         World().ClickCloseBox(id);
       }},
  };
  for (const auto& closer : kClosers) {
    SCOPED_TRACE(closer.name);
    unlink((upd_ + "/korvane.log").c_str());
    RunOptions options;
    options.args = {"x"};
    options.on_notice = [&](const std::string& id, pid_t pid) {
      int status;
      for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(WaitFor(pid, 0, &status)) << "ended under its notice";
        EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
        SleepMs(700);
      }
      closer.close(id);
    };
    RunResult r = Run(options);
    EXPECT_EQ(0, r.status);
    ExpectNotices(r, {kIniMissing});
    EXPECT_EQ(LogText({kCopying, kIniMissing}), AfterStartLine(Log()));
    ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
  }
}

TEST_F(WineRunTest, FolderWithBlanksStillOpensTheLog) {
  MakeRoot("/tmp/korvane wine XXXXXX", "update folder", "working folder");
  WriteIni();
  WriteAll(upd_ + "/a b.dll", "new");
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("new", ReadAll(pkg_ + "/a b.dll"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\a b.dll",
                     " -> " + Win(pkg_) + "\\a b.dll"}),
            AfterStartLine(Log()));
  ExpectViewerOn(r, Win(upd_) + "\\korvane.log");
}

TEST_F(WineRunTest, CopyOntoAFolderFailsWithANotice) {
  WriteIni();
  WriteAll(upd_ + "/data", "file");
  mkdir((pkg_ + "/data").c_str(), 0755);
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  EXPECT_EQ(0, r.status);
  const std::string failed = kCopyFailed + "data.";
  ExpectNotices(r, {failed});
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\data",
                     " -> " + Win(pkg_) + "\\data", failed}),
            AfterStartLine(Log()));
  EXPECT_EQ("file", ReadAll(upd_ + "/data"));
  EXPECT_EQ((std::map<std::string, std::string>{{"data/", ""}}), Tree(pkg_));
}

// Whether the wineserver has |path| open, that is, some Wine process does.
bool HeldByWine(const std::string& path) {
  const std::string fds =
      "/proc/" + std::to_string(WineWorld::Get()->server_pid()) + "/fd";
  for (const std::string& fd : Names(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      return true;
    }
  }
  return false;
}

TEST_F(WineRunTest, CopyOntoAFileHeldOpenFailsAndLeavesIt) {
  WriteIni();
  WriteAll(upd_ + "/held.dll", "new");
  WriteAll(pkg_ + "/held.dll", "old", kOldTime);
  SetPath("REG_SZ", Win(pkg_));
  // Another program holds the target open for writing without sharing it
  // for writing: cmd.exe's redirection, waiting for a line on its input.
  // The copy waits out the file's bound and fails.
  int input[2];
  ASSERT_EQ(0, pipe(input));
  pid_t holder =
      Spawn({kWine, "cmd", "/c", "set /p line= >> " + Win(pkg_ + "/held.dll")},
            World().Env(), upd_, root_ + "/holder.out", root_ + "/holder.out",
            input[0]);
  close(input[0]);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!HeldByWine(pkg_ + "/held.dll") && Clock::now() < deadline) {
    SleepMs(100);
  }
  const bool held = HeldByWine(pkg_ + "/held.dll");
  const std::string before = ReadAll(pkg_ + "/held.dll");
  const time_t before_time = ModTime(pkg_ + "/held.dll");

  RunResult r;
  if (held) r = Run();

  close(input[1]);
  int status;
  if (!WaitFor(holder, 20000, &status)) KillAndReap(holder);
  ASSERT_TRUE(held) << ReadAll(root_ + "/holder.out");
  EXPECT_EQ(0, r.status);
  const std::string failed = kCopyFailed + "held.dll.";
  ExpectNotices(r, {failed});
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  EXPECT_EQ(
      LogText(
          {kCopying, "Source path = " + u, "Software working directory = " + p,
           kNewText + "  " + u + "\\held.dll",
           " existing file: " + StampOf(before_time) + "  " + p + "\\held.dll",
           " -> " + p + "\\held.dll", p + "\\held.dll" + kHeldByNobody,
           failed}),
      AfterStartLine(Log()));
  EXPECT_EQ(before, ReadAll(pkg_ + "/held.dll"));
  EXPECT_EQ("new", ReadAll(upd_ + "/held.dll"));
  // No temporary file is left behind.
  EXPECT_EQ(Lines{"held.dll"}, Names(pkg_));
}

TEST_F(WineRunTest, CyrillicNamesAreWindows1251Bytes) {
  WriteIni();
  WriteAll(upd_ + "/звіт.txt", "report");
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("report", ReadAll(pkg_ + "/звіт.txt"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\звіт.txt",
                     " -> " + Win(pkg_) + "\\звіт.txt"}),
            AfterStartLine(Log()));
  EXPECT_EQ(EchoText({kCopying, kNewText + "  " + Win(upd_) + "\\звіт.txt"}),
            r.out);
}

// The caption is the program's name with every letter after the first in
// lower case, by the user's code page (Windows-1251 here).
TEST_F(WineRunTest, CaptionIsLowerCasedInTheUsersCodePage) {
  const struct {
    std::string name, caption;
  } kCases[] = {
      {"ПРОГРАМА.exe", "Програма"},
      {"ҐЄІЇЁ.EXE", "Ґєіїё"},
      {"ЇЖАК.x.exe", "Їжак"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string exe = upd_ + "/" + c.name;
    WriteAll(exe, ReadAll(KORVANE_WINE_EXE));
    chmod(exe.c_str(), 0755);
    RunOptions options;
    options.args = {};
    options.program = Win(exe);
    options.viewer_expected = false;
    // Any window whose name begins with the name's first letter (two bytes
    // in UTF-8), whatever case the rest is in.
    options.notice_pattern = "^" + c.name.substr(0, 2);
    RunResult r = Run(options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(Lines{c.caption}, r.notices);
    EXPECT_EQ(Lines{kNoArgument}, r.notice_texts);
    unlink(exe.c_str());
  }
}

// The user's own short date picture with day names: Windows counts the days
// from Monday, the program from Sunday.
TEST_F(WineRunTest, DayNamesComeFromTheUsersRegionalSettings) {
  const std::string international = "HKCU\\Control Panel\\International";
  Reg({"add", international, "/v", "sShortDate", "/d", "ddd dddd dd.MM.yyyy",
       "/f"});
  WriteIni();
  WriteAll(upd_ + "/mon.txt", "m", kNewTime);
  WriteAll(upd_ + "/sun.txt", "s", kNewTime - 106200);  // 02.10.2011 12:00
  SetPath("REG_SZ", Win(pkg_));
  RunResult r = Run();
  Reg({"add", international, "/v", "sShortDate", "/d", "dd.MM.yyyy", "/f"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      EchoText({kCopying,
                "пн понеділок " + kNewText + "  " + Win(upd_) + "\\mon.txt",
                "нд неділя 02.10.2011 12:00:00  " + Win(upd_) + "\\sun.txt"}),
      r.out);
}

TEST_F(WineRunTest, StampsFollowTheTimeZoneOfTheirOwnDate) {
  if (!Exists("/usr/share/zoneinfo/Europe/Kyiv")) {
    GTEST_SKIP() << "no time-zone data for Europe/Kyiv";
  }
  WriteIni();
  // 2011-07-01 12:00:00 and 2011-01-15 12:00:00 UTC: summer time (UTC+3)
  // and winter time (UTC+2) in Kyiv.
  WriteAll(upd_ + "/summer.txt", "s", 1309521600);
  WriteAll(upd_ + "/winter.txt", "w", 1295092800);
  SetPath("REG_SZ", Win(pkg_));
  RunOptions options;
  options.env = {"TZ=Europe/Kyiv"};
  RunResult r = Run(options);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      EchoText({kCopying, "01.07.2011 15:00:00  " + Win(upd_) + "\\summer.txt",
                "15.01.2011 14:00:00  " + Win(upd_) + "\\winter.txt"}),
      r.out);
}

// ---------------------------------------------------------------------------
// Runs where nobody sees a window, as under a service: korvane.exe started by
// a launcher in a window station of its own that is not visible.

class HiddenStationTest : public WineRunTest {
 protected:
  struct Result {
    int status = -1;  ///< the launcher's, which is korvane.exe's
    std::map<std::string, std::string> report;
    std::string out;
    std::string err;     ///< without Wine's trace lines
    Lines notice_texts;  ///< message boxes made, seen or not
    Lines notepads;      ///< command lines of Notepads left on the log
  };

  Result RunHidden(const Lines& args) {
    Result r;
    const std::string report = root_ + "/report";
    Lines argv = {kWine, Win(KORVANE_WINE_LAUNCHER), Win(report),
                  std::to_string(kLauncherTimeoutMs),
                  Win(upd_ + "/korvane.exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, World().Env("-all,+msgbox"), upd_,
                      root_ + "/stdout", root_ + "/stderr");
    if (!WaitFor(pid, kRunTimeoutMs, &r.status)) {
      ADD_FAILURE() << "the launcher did not end";
      KillAndReap(pid);
    }
    std::istringstream in(ReadAll(report));
    for (std::string line; std::getline(in, line);) {
      // The launcher writes its report through a text-mode stream.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t blank = line.find(' ');
      r.report[line.substr(0, blank)] =
          blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    r.out = ReadAll(root_ + "/stdout");
    r.err = ReadAll(root_ + "/stderr");
    std::vector<bool> cut;
    r.notice_texts = TakeNoticeTexts(&r.err, &cut);
    r.notepads = TakeNotepads();
    return r;
  }

  // Notepads started on this test's korvane.log, which nobody could close:
  // their command lines; they are ended.
  Lines TakeNotepads() {
    // Notepad would have been started as the run ended.
    SleepMs(1000);
    Lines found;
    for (const std::string& name : Names("/proc")) {
      if (!isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string cmdline = ReadAll("/proc/" + name + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      std::string lower = cmdline;
      for (char& c : lower) c = static_cast<char>(tolower(c));
      if (lower.find("notepad.exe") == std::string::npos ||
          cmdline.find(Win(upd_)) == std::string::npos) {
        continue;
      }
      found.push_back(cmdline);
      kill(static_cast<pid_t>(atoi(name.c_str())), SIGKILL);
    }
    return found;
  }

  // The launcher ends korvane.exe when it runs longer than this: a notice
  // that nobody can close would hold it for ever.
  static constexpr int kLauncherTimeoutMs = 30000;
};

TEST_F(HiddenStationTest, NoticesGoToStandardErrorAndTheRunGoesOn) {
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const std::string failed = kCopyFailed + "data.";
  const struct {
    const char* name;
    std::function<void()> set_up;
    Lines args;
    std::string out;
    std::string err;
    std::string log;  // after the start line; "" for none
    std::map<std::string, std::string> moved;  // the working folder after
  } kCases[] = {
      {"no softname.ini",
       [] {},
       {"update"},
       EchoText({kCopying}),
       EchoText({"korvane", kIniMissing}),
       LogText({kCopying, kIniMissing}),
       {}},
      {"no argument",
       [] {},
       {},
       "",
       EchoText({"korvane", kNoArgument}),
       "",
       {}},
      {"a move with a copy that fails",
       [&] {
         WriteIni();
         WriteAll(upd_ + "/a.dll", "new a");
         WriteAll(upd_ + "/data", "file");
         mkdir((pkg_ + "/data").c_str(), 0755);
         SetPath("REG_SZ", p);
       },
       {"update"},
       EchoText({kCopying, kNewText + "  " + u + "\\a.dll",
                 kNewText + "  " + u + "\\data"}),
       EchoText({"korvane", failed}),
       LogText({kCopying, "Source path = " + u,
                "Software working directory = " + p,
                kNewText + "  " + u + "\\a.dll", " -> " + p + "\\a.dll",
                kNewText + "  " + u + "\\data", " -> " + p + "\\data", failed}),
       {{"a.dll", "new a"}, {"data/", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share the folders; each adds to what the one before left.
    unlink((upd_ + "/korvane.log").c_str());
    c.set_up();
    Result r = RunHidden(c.args);
    printf("[ hidden   ] %s: station flags %s (own: %s), %s in %s ms\n", c.name,
           r.report["hidden_flags"].c_str(), r.report["start_flags"].c_str(),
           r.report.count("exit") ? ("exit " + r.report["exit"]).c_str()
                                  : "still running",
           r.report["ms"].c_str());
    const std::string flags = r.report["hidden_flags"];
    if (flags.empty() || flags == "unknown") {
      GTEST_SKIP() << "Wine does not report a window station's flags";
    }
    // WSF_VISIBLE is bit 0: the launcher's own station has it, the new one
    // has not.
    ASSERT_EQ(0u, strtoul(flags.c_str(), nullptr, 16) & 1u) << flags;
    EXPECT_EQ(1u, strtoul(r.report["start_flags"].c_str(), nullptr, 16) & 1u);
    // The run was not held: it ended by itself, with its usual status.
    ASSERT_EQ(0u, r.report.count("still_running")) << "held by a notice";
    EXPECT_EQ("0", r.report["exit"]);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Lines{}, r.notice_texts) << "a box was made";
    EXPECT_EQ(Lines{}, r.notepads);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    if (c.log.empty()) {
      EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
    } else {
      EXPECT_EQ(c.log, AfterStartLine(Log()));
    }
    EXPECT_EQ(c.moved, Tree(pkg_));
  }
}

// A run with nothing to report opens no Notepad that nobody could close.
TEST_F(HiddenStationTest, NoViewerIsStarted) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  SetPath("REG_SZ", Win(pkg_));
  Result r = RunHidden({"update"});
  if (r.report["hidden_flags"].empty() ||
      r.report["hidden_flags"] == "unknown") {
    GTEST_SKIP() << "Wine does not report a window station's flags";
  }
  EXPECT_EQ("0", r.report["exit"]);
  EXPECT_EQ(Lines{}, r.notice_texts);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Lines{}, r.notepads);
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  EXPECT_EQ(LogText({kCopying, "Source path = " + Win(upd_),
                     "Software working directory = " + Win(pkg_),
                     kNewText + "  " + Win(upd_) + "\\a.dll",
                     " -> " + Win(pkg_) + "\\a.dll"}),
            AfterStartLine(Log()));
}

// ---------------------------------------------------------------------------
// Files in use, paths near the limit, links, folders that cannot be written.

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every name below |folder| that is a temporary file of the program's own.
Lines TempFilesBelow(const std::string& folder) {
  Lines found;
  for (const auto& [path, contents] : Tree(folder)) {
    const size_t slash = path.find_last_of('/');
    const std::string name =
        slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.compare(0, 9, ".korvane-") == 0) found.push_back(path);
  }
  return found;
}

TEST_F(WineRunTest, FileHeldForAMomentIsMovedAsIfItWereFree) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  // A run that meets no held file, for how long a run takes.
  WriteAll(upd_ + "/free.dll", "new free");
  RunResult free_run = Run();
  ASSERT_EQ(0, free_run.status);
  ASSERT_EQ("new free", ReadAll(pkg_ + "/free.dll"));
  printf("run with no held file: %.2f s\n", free_run.seconds);

  const struct {
    const char* name;
    std::string path;
    const char* sharing;
    bool read_only;
  } kCases[] = {
      {"target held", pkg_ + "/held.dll", "-", false},
      {"source held", upd_ + "/held.dll", "-", false},
      // It can be read and copied, not deleted.
      {"source held against deletion", upd_ + "/held.dll", "r", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    WriteAll(upd_ + "/held.dll", "new held");
    WriteAll(pkg_ + "/held.dll", "old held", kOldTime);
    // Held from before the run starts until well after a run that waited
    // for nothing would have ended.
    const int hold_ms = static_cast<int>(free_run.seconds * 1000) + 2000;
    pid_t holder = Hold({c.path}, c.sharing, hold_ms, c.read_only);
    ASSERT_GT(holder, 0);
    const auto held_at = Clock::now();
    RunResult r = Run();
    EXPECT_TRUE(EndHolder(holder, 30000));
    printf("%s for %.1f s: run %.2f s, ended %.2f s after the file was held\n",
           c.name, hold_ms / 1000.0, r.seconds, SecondsSince(held_at));

    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    ExpectNotices(r, {});
    EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                       "Software working directory = " + p,
                       kNewText + "  " + u + "\\held.dll",
                       " existing file: " + kOldText + "  " + p + "\\held.dll",
                       " -> " + p + "\\held.dll"}),
              AfterStartLine(Log()));
    EXPECT_EQ("new held", ReadAll(pkg_ + "/held.dll"));
    EXPECT_FALSE(Exists(upd_ + "/held.dll"));
    EXPECT_EQ((Lines{"free.dll", "held.dll"}), Names(pkg_));
    // The run was held back by the file: it would otherwise have ended
    // before the holder let go.
    EXPECT_GE(r.seconds, free_run.seconds + 1.0);
  }
}

TEST_F(WineRunTest, TargetsHeldBeyondTheBoundsFailOnceTheWaitIsSpent) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  // A source held against deletion all the while: it is copied and, after
  // the file's bound, 5 s, stays without a line or a notice.
  WriteAll(upd_ + "/kept.dll", "new kept");
  pid_t holder = Hold({upd_ + "/kept.dll"}, "r", 120000, /*read_only=*/true);
  ASSERT_GT(holder, 0);
  RunResult kept = Run();
  EndHolder(holder, 0);
  printf("source held against deletion: run %.2f s\n", kept.seconds);
  EXPECT_EQ(0, kept.status);
  ExpectNotices(kept, {});
  EXPECT_EQ(
      LogText({kCopying, "Source path = " + u,
               "Software working directory = " + p,
               kNewText + "  " + u + "\\kept.dll", " -> " + p + "\\kept.dll"}),
      AfterStartLine(Log()));
  EXPECT_GE(kept.seconds, 5.0);
  EXPECT_EQ("new kept", ReadAll(pkg_ + "/kept.dll"));
  EXPECT_EQ("new kept", ReadAll(upd_ + "/kept.dll"));
  unlink((upd_ + "/kept.dll").c_str());
  unlink((pkg_ + "/kept.dll").c_str());
  unlink((upd_ + "/korvane.log").c_str());

  // One target held all the while: it fails after the file's bound.
  WriteAll(upd_ + "/held.dll", "new");
  WriteAll(pkg_ + "/held.dll", "old", kOldTime);
  ASSERT_GT(Hold({pkg_ + "/held.dll"}, "-", 120000), 0);
  RunResult one = Run();
  ASSERT_EQ(1u, one.notice_seconds.size());
  printf("one held target: notice after %.2f s, run %.2f s\n",
         one.notice_seconds[0], one.seconds);
  const std::string failed = kCopyFailed + "held.dll.";
  EXPECT_EQ(0, one.status);
  ExpectNotices(one, {failed});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\held.dll",
                     " existing file: " + kOldText + "  " + p + "\\held.dll",
                     " -> " + p + "\\held.dll",
                     p + "\\held.dll" + kHeldByNobody, failed}),
            AfterStartLine(Log()));
  EXPECT_GE(one.notice_seconds[0], 5.0);
  EXPECT_LT(one.notice_seconds[0], 20.0);
  EXPECT_EQ("old", ReadAll(pkg_ + "/held.dll"));
  EXPECT_EQ("new", ReadAll(upd_ + "/held.dll"));
  EXPECT_EQ(Lines{"held.dll"}, Names(pkg_));

  // Eight targets held: six use up the run's 30 s, five each; the last two
  // fail at once.
  Lines held;
  Lines failures;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "t" + std::to_string(i) + ".dll";
    WriteAll(upd_ + "/" + name, "new " + name);
    WriteAll(pkg_ + "/" + name, "old " + name, kOldTime);
    held.push_back(pkg_ + "/" + name);
    failures.push_back(kCopyFailed + name + ".");
  }
  unlink((upd_ + "/held.dll").c_str());
  unlink((upd_ + "/korvane.log").c_str());
  ASSERT_GT(Hold(held, "-", 120000), 0);
  RunResult eight = Run();
  ASSERT_EQ(8u, eight.notice_seconds.size());
  printf("eight held targets: notices after");
  for (double t : eight.notice_seconds) printf(" %.2f", t);
  printf(" s, run %.2f s\n", eight.seconds);
  EXPECT_EQ(0, eight.status);
  ExpectNotices(eight, failures);
  double previous = 0;
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i + 1);
    const double gap = eight.notice_seconds[i] - previous;
    if (i < 6) {
      EXPECT_GE(gap, 5.0);
    } else {
      EXPECT_LT(gap, 2.5);
    }
    previous = eight.notice_seconds[i];
  }
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "t" + std::to_string(i) + ".dll";
    EXPECT_EQ("old " + name, ReadAll(pkg_ + "/" + name));
    EXPECT_EQ("new " + name, ReadAll(upd_ + "/" + name));
  }
  EXPECT_EQ(Lines{}, TempFilesBelow(pkg_));
}

TEST_F(WineRunTest, TargetHeldWithWriteSharingIsWrittenInPlace) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  for (const char* sharing : {"rw", "rwd"}) {
    SCOPED_TRACE(sharing);
    unlink((upd_ + "/korvane.log").c_str());
    WriteAll(upd_ + "/shared.dll", std::string("new, shared ") + sharing);
    WriteAll(pkg_ + "/shared.dll", "old", kOldTime);
    const ino_t before = Inode(pkg_ + "/shared.dll");
    pid_t holder = Hold({pkg_ + "/shared.dll"}, sharing, 120000);
    ASSERT_GT(holder, 0);
    RunResult r = Run();
    EndHolder(holder, 0);
    printf("target shared %s: run %.2f s\n", sharing, r.seconds);
    EXPECT_EQ(0, r.status);
    ExpectNotices(r, {});
    EXPECT_EQ(
        LogText({kCopying, "Source path = " + u,
                 "Software working directory = " + p,
                 kNewText + "  " + u + "\\shared.dll",
                 " existing file: " + kOldText + "  " + p + "\\shared.dll",
                 " -> " + p + "\\shared.dll"}),
        AfterStartLine(Log()));
    EXPECT_EQ(std::string("new, shared ") + sharing,
              ReadAll(pkg_ + "/shared.dll"));
    EXPECT_EQ(kNewTime, ModTime(pkg_ + "/shared.dll"));
    // Written over in place: Wine replaces no file that is open.
    EXPECT_EQ(before, Inode(pkg_ + "/shared.dll"));
    EXPECT_FALSE(Exists(upd_ + "/shared.dll"));
    EXPECT_EQ(Lines{"shared.dll"}, Names(pkg_));
  }
}

// A namesake that is a second name of a file outside, held open with read
// and write sharing but not delete: it cannot be replaced, and writing it
// in place would write the file outside. The copy fails, the file outside
// keeps its contents and the update's file stays.
TEST_F(WineRunTest, HeldNamesakeWithASecondNameIsNotWrittenInPlace) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteAll(outside + "/secret.cfg", "secret", kOldTime);
  ASSERT_EQ(0,
            link((outside + "/secret.cfg").c_str(), (pkg_ + "/x.dll").c_str()));
  WriteAll(upd_ + "/x.dll", "new x");
  pid_t holder = Hold({pkg_ + "/x.dll"}, "rw", 120000);
  ASSERT_GT(holder, 0);

  RunResult r = Run();

  EndHolder(holder, 0);
  EXPECT_EQ(0, r.status);
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const std::string failed = kCopyFailed + "x.dll.";
  ExpectNotices(r, {failed});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\x.dll",
                     " existing file: " + kOldText + "  " + p + "\\x.dll",
                     " -> " + p + "\\x.dll", failed}),
            AfterStartLine(Log()));
  EXPECT_EQ("secret", ReadAll(outside + "/secret.cfg"));
  EXPECT_EQ(kOldTime, ModTime(outside + "/secret.cfg"));
  EXPECT_EQ(Inode(outside + "/secret.cfg"), Inode(pkg_ + "/x.dll"));
  EXPECT_EQ("new x", ReadAll(upd_ + "/x.dll"));
  EXPECT_EQ(Lines{"x.dll"}, Names(pkg_));
}

// The names of |folder| that korvane gives the old files it sets aside.
Lines AsidesIn(const std::string& folder) {
  Lines asides;
  for (const std::string& name : Names(folder)) {
    if (name.rfind(".korvane-old-", 0) == 0) asides.push_back(name);
  }
  return asides;
}

// The Wine prefix's list of files to delete at the next start of the
// system, which korvane may add to here.
void ForgetPendingDeletions() {
  WineWorld::Get()->Wine(
      {"reg", "delete",
       "HKLM\\System\\CurrentControlSet\\Control\\Session Manager", "/v",
       "PendingFileRenameOperations", "/f"});
}

// A program running from the working folder, with a DLL of the working
// folder loaded: Wine, as Windows, lets neither be replaced nor deleted,
// only renamed. Both are set aside and their copies take their names while
// the program runs on; once it has ended, the next run removes the asides.
TEST_F(WineRunTest, RunningProgramAndItsDllAreReplacedWhileItRuns) {
  WriteIni();
  SetPath("REG_SZ", Win(pkg_));
  const std::string program = ReadAll(KORVANE_WINE_HOLDER);
  const std::string dll = ReadAll(KORVANE_WINE_PLANTED_DLL);
  WriteAll(pkg_ + "/app.exe", program, kOldTime);
  WriteAll(pkg_ + "/lib.dll", dll, kOldTime);
  WriteAll(pkg_ + "/data.txt", "old data", kOldTime);
  // New contents: the same images with a tail, as an update's would differ.
  WriteAll(upd_ + "/app.exe", program + "new");
  WriteAll(upd_ + "/lib.dll", dll + "new");
  WriteAll(upd_ + "/data.txt", "new data");
  pid_t running = StartProgram(pkg_ + "/app.exe", {pkg_ + "/lib.dll"}, 8000);
  ASSERT_GT(running, 0);
  ASSERT_EQ(Lines{"lib.dll@app.exe"}, Names(root_ + "/marks"));

  RunResult r = Run();

  printf("running program and DLL replaced: run %.2f s\n", r.seconds);
  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  const Lines asides = AsidesIn(pkg_);
  ASSERT_EQ(2u, asides.size());
  // Which aside is which, by its contents.
  const bool app_first = ReadAll(pkg_ + "/" + asides[0]) == program;
  const std::string app_aside = asides[app_first ? 0 : 1];
  const std::string lib_aside = asides[app_first ? 1 : 0];
  EXPECT_EQ(program, ReadAll(pkg_ + "/" + app_aside));
  EXPECT_EQ(dll, ReadAll(pkg_ + "/" + lib_aside));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  // Wine lets the prefix's user ask for the next system start.
  const std::string still =
      " still in use: removed at the next run or the next system start";
  EXPECT_EQ(
      LogText({kCopying, "Source path = " + u,
               "Software working directory = " + p,
               kNewText + "  " + u + "\\app.exe",
               " existing file: " + kOldText + "  " + p + "\\app.exe",
               " -> " + p + "\\app.exe",
               p + "\\app.exe in use: old file set aside as " + app_aside,
               kNewText + "  " + u + "\\data.txt",
               " existing file: " + kOldText + "  " + p + "\\data.txt",
               " -> " + p + "\\data.txt", kNewText + "  " + u + "\\lib.dll",
               " existing file: " + kOldText + "  " + p + "\\lib.dll",
               " -> " + p + "\\lib.dll",
               p + "\\lib.dll in use: old file set aside as " + lib_aside,
               "Old file " + p + "\\" + app_aside + still,
               "Old file " + p + "\\" + lib_aside + still}),
      AfterStartLine(Log()));
  EXPECT_EQ(program + "new", ReadAll(pkg_ + "/app.exe"));
  EXPECT_EQ(dll + "new", ReadAll(pkg_ + "/lib.dll"));
  EXPECT_EQ("new data", ReadAll(pkg_ + "/data.txt"));
  EXPECT_EQ(kNewTime, ModTime(pkg_ + "/app.exe"));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}), Names(upd_));
  // Nothing waited for the two: the run is over in a fraction of the wait
  // it took before.
  EXPECT_LT(r.seconds, 5.0);

  // The program ran on to its own end.
  int status = -1;
  EXPECT_TRUE(WaitFor(running, 60000, &status));
  EXPECT_EQ(0, status);
  EndHolder(running, 0);

  const std::string first_log = Log();
  RunResult again = Run();
  EXPECT_EQ(0, again.status);
  ExpectNotices(again, {});
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     "Old file " + p + "\\" + app_aside + " removed",
                     "Old file " + p + "\\" + lib_aside + " removed"}),
            AfterStartLine(Log().substr(first_log.size() + 4)));
  EXPECT_EQ((Lines{"app.exe", "data.txt", "lib.dll"}), Names(pkg_));
  ForgetPendingDeletions();
}

// The kill soak of the two renames: korvane_kill_seam.exe ends the run as
// a kill would after the note of the n-th old file was written, and after
// that file was set aside, before its copy took the name. At every point
// each file of the update is whole in the update or in the working folder,
// each old file whole under its name or its aside; the next run, with the
// program still running, puts back what it must and lands the whole
// update; once the program has ended, a third run leaves no aside.
TEST_F(WineRunTest, KillsBetweenTheTwoRenamesLoseNothing) {
  if (!Exists(KORVANE_WINE_KILL_SEAM)) {
    GTEST_SKIP() << KORVANE_WINE_KILL_SEAM << " is missing: build it first";
  }
  const std::string program = ReadAll(KORVANE_WINE_HOLDER);
  const std::string dll = ReadAll(KORVANE_WINE_PLANTED_DLL);
  const std::map<std::string, std::pair<std::string, std::string>> kFiles = {
      {"app.exe", {program, program + "new"}},
      {"lib.dll", {dll, dll + "new"}},
      {"data.txt", {"old data", "new data"}},
  };
  const std::string kill_seam = ReadAll(KORVANE_WINE_KILL_SEAM);
  const std::string korvane = ReadAll(KORVANE_WINE_EXE);
  int kills = 0;
  for (const char* step : {"noted", "aside"}) {
    for (int n : {1, 2}) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      MakeRoot("/tmp/korvane-wine-XXXXXX");
      WriteIni();
      SetPath("REG_SZ", Win(pkg_));
      for (const auto& [name, contents] : kFiles) {
        WriteAll(pkg_ + "/" + name, contents.first, kOldTime);
        WriteAll(upd_ + "/" + name, contents.second);
      }
      pid_t running =
          StartProgram(pkg_ + "/app.exe", {pkg_ + "/lib.dll"}, 120000);
      ASSERT_GT(running, 0);

      WriteAll(upd_ + "/korvane.exe", kill_seam);
      RunOptions killed;
      killed.env = {"KORVANE_KILL_AT=" + at};
      killed.viewer_expected = false;
      RunResult cut = Run(killed);
      EXPECT_EQ(70, cut.status);
      kills += cut.status == 70;
      EXPECT_FALSE(Exists(upd_ + "/korvane.log"));
      // Nothing lost at the kill.
      Lines asides = AsidesIn(pkg_);
      for (const auto& [name, contents] : kFiles) {
        SCOPED_TRACE(name);
        const bool in_update = Exists(upd_ + "/" + name);
        if (in_update) {
          EXPECT_EQ(contents.second, ReadAll(upd_ + "/" + name));
        }
        if (Exists(pkg_ + "/" + name)) {
          const std::string now = ReadAll(pkg_ + "/" + name);
          EXPECT_TRUE(now == contents.first ||
                      (now == contents.second && in_update));
        } else {
          // Only between the renames: the old file aside, the new one in
          // the update.
          EXPECT_STREQ("aside", step);
          EXPECT_TRUE(in_update);
          int whole = 0;
          for (const std::string& aside : asides) {
            whole += ReadAll(pkg_ + "/" + aside) == contents.first;
          }
          EXPECT_EQ(1, whole);
        }
      }
      EXPECT_EQ(std::string(step) == "aside" ? static_cast<size_t>(n) : n - 1u,
                asides.size());

      // The next run, the program still running.
      WriteAll(upd_ + "/korvane.exe", korvane);
      RunResult next = Run();
      EXPECT_EQ(0, next.status);
      ExpectNotices(next, {});
      const std::string log = Log();
      const bool put_back = log.find(" put back as ") != std::string::npos;
      EXPECT_EQ(std::string(step) == "aside", put_back) << log;
      for (const auto& [name, contents] : kFiles) {
        EXPECT_EQ(contents.second, ReadAll(pkg_ + "/" + name)) << name;
        EXPECT_FALSE(Exists(upd_ + "/" + name)) << name;
      }
      EXPECT_EQ(0, kill(running, 0));

      // Once the program has ended. The temporary files of the killed run
      // stay, as ever, for the skip list.
      EndHolder(running, 0);
      RunResult last = Run();
      EXPECT_EQ(0, last.status);
      Lines left = Names(pkg_);
      left.erase(std::remove_if(left.begin(), left.end(),
                                [](const std::string& name) {
                                  return name.size() == 15 &&
                                         name.rfind(".korvane-", 0) == 0;
                                }),
                 left.end());
      EXPECT_EQ((Lines{"app.exe", "data.txt", "lib.dll"}), left);
      if (HasFailure()) return;
    }
  }
  printf("%d kills between the renames, nothing lost\n", kills);
  ForgetPendingDeletions();
}

// CreateFileA takes paths of up to 260 characters under Wine. A temporary
// name is longer than many file names: where it alone makes the path too
// long, the target is written in place. Wine's MoveFileExA takes longer
// paths: a target beyond the limit beside a temporary file that fits is
// still put in place.
TEST_F(WineRunTest, WorkingFolderBeyondThePathLimit) {
  constexpr size_t kLimit = 260;
  // The working folder's path is 236 characters long: names and temporary
  // files beside its own files and those of a sub-folder 10 letters long
  // reach past 260 characters, which no entry opened beneath its folder
  // minds.
  pkg_ = root_ + "/" + std::string(236 - 2 - root_.size() - 1, 'p');
  ASSERT_EQ(0, mkdir(pkg_.c_str(), 0755));
  const std::string p = Win(pkg_);
  const std::string u = Win(upd_);
  ASSERT_EQ(236u, p.size());
  const std::string sub(10, 's');
  const std::string at_limit(kLimit - p.size() - 1, 'm');       // 23 letters
  const std::string beyond(kLimit - p.size(), 'n');             // 24 letters
  const std::string sub_at_limit(kLimit - p.size() - 12, 'y');  // 12 letters
  const std::string sub_beyond(kLimit - p.size() - 11, 'z');    // 13 letters
  ASSERT_EQ(kLimit, (p + "\\" + at_limit).size());
  ASSERT_EQ(kLimit, (p + "\\" + sub + "\\" + sub_at_limit).size());
  WriteIni();
  mkdir((upd_ + "/" + sub).c_str(), 0755);
  mkdir((pkg_ + "/" + sub).c_str(), 0755);
  for (const std::string& name :
       {std::string("a.dll"), at_limit, beyond, sub + "/b.dll", sub + "/x",
        sub + "/" + sub_at_limit, sub + "/" + sub_beyond}) {
    WriteAll(upd_ + "/" + name, "new " + name);
  }
  WriteAll(pkg_ + "/a.dll", "old", kOldTime);
  WriteAll(pkg_ + "/" + sub + "/b.dll", "old", kOldTime);
  const ino_t a_before = Inode(pkg_ + "/a.dll");
  const ino_t b_before = Inode(pkg_ + "/" + sub + "/b.dll");
  SetPath("REG_SZ", p);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {});
  const std::string us = u + "\\" + sub;
  const std::string ps = p + "\\" + sub;
  EXPECT_EQ(LogText({kCopying,
                     "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\a.dll",
                     " existing file: " + kOldText + "  " + p + "\\a.dll",
                     " -> " + p + "\\a.dll",
                     kNewText + "  " + u + "\\" + at_limit,
                     " -> " + p + "\\" + at_limit,
                     kNewText + "  " + u + "\\" + beyond,
                     " -> " + p + "\\" + beyond,
                     "",
                     "<DIR> " + us + " moving files...",
                     kNewText + "  " + us + "\\b.dll",
                     " existing file: " + kOldText + "  " + ps + "\\b.dll",
                     " -> " + ps + "\\b.dll",
                     kNewText + "  " + us + "\\x",
                     " -> " + ps + "\\x",
                     kNewText + "  " + us + "\\" + sub_at_limit,
                     " -> " + ps + "\\" + sub_at_limit,
                     kNewText + "  " + us + "\\" + sub_beyond,
                     " -> " + ps + "\\" + sub_beyond}),
            AfterStartLine(Log()));
  // Both copies were put in place in one step.
  EXPECT_NE(a_before, Inode(pkg_ + "/a.dll"));
  EXPECT_NE(b_before, Inode(pkg_ + "/" + sub + "/b.dll"));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"a.dll", "new a.dll"},
                {at_limit, "new " + at_limit},
                {beyond, "new " + beyond},
                {sub + "/", ""},
                {sub + "/b.dll", "new " + sub + "/b.dll"},
                {sub + "/x", "new " + sub + "/x"},
                {sub + "/" + sub_at_limit, "new " + sub + "/" + sub_at_limit},
                {sub + "/" + sub_beyond, "new " + sub + "/" + sub_beyond}}),
            Tree(pkg_));
  EXPECT_EQ(kNewTime, ModTime(pkg_ + "/" + sub + "/x"));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}), Names(upd_));
}

// Makes |levels| nested folders |name| in |folder|, with the file "f" in
// each that holds its level, through descriptors: a deep tree's paths are
// longer than a host path may be.
bool MakeChain(const std::string& folder, const std::string& name, int levels) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < levels && dir >= 0; ++level) {
    int sub = -1;
    if (mkdirat(dir, name.c_str(), 0755) == 0) {
      sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    }
    close(dir);
    dir = sub;
    int file = dir >= 0 ? openat(dir, "f", O_WRONLY | O_CREAT, 0644) : -1;
    const std::string text = "level " + std::to_string(level);
    bool written = file >= 0 && write(file, text.data(), text.size()) ==
                                    static_cast<ssize_t>(text.size());
    if (file >= 0) close(file);
    if (!written && dir >= 0) {
      close(dir);
      dir = -1;
    }
  }
  if (dir < 0) return false;
  close(dir);
  return true;
}

// How many levels of such a chain in |folder| hold their file whole.
int CountChain(const std::string& folder, const std::string& name) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  int whole = 0;
  for (int level = 0; dir >= 0; ++level) {
    int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = sub;
    if (dir < 0) break;
    int file = openat(dir, "f", O_RDONLY);
    char text[32] = {};
    if (file >= 0 && read(file, text, sizeof text - 1) > 0 &&
        "level " + std::to_string(level) == text) {
      ++whole;
    }
    if (file >= 0) close(file);
  }
  return whole;
}

// An update whose tree reaches past 260 characters is entered and moved to
// its deepest folder: entering a folder does not depend on its path's
// length. Wine itself spells every path as a host path, which may not be
// longer than 4,096 bytes: what lies deeper cannot be reached, and is named
// in the log and shown, and stays in the update.
TEST_F(WineRunTest, UpdateTreeBeyondThePathLimit) {
  const std::string name(23, 'f');
  const struct {
    int levels;
    bool whole;  // else past what Wine can reach
  } kCases[] = {{12, true}, {200, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.levels);
    MakeRoot("/tmp/korvane-wine-XXXXXX");
    ASSERT_EQ(0, mkdir((root_ + "/deep").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/deep/a").c_str(), 0755));
    ASSERT_EQ(0, rename(upd_.c_str(), (root_ + "/deep/a/upd").c_str()));
    upd_ = root_ + "/deep/a/upd";
    WriteIni();
    ASSERT_TRUE(MakeChain(upd_, name, c.levels));
    SetPath("REG_SZ", Win(pkg_));

    RunResult r = Run();

    EXPECT_EQ(0, r.status);
    const int moved = CountChain(pkg_, name);
    if (c.whole) {
      ExpectNotices(r, {});
      EXPECT_EQ(c.levels, moved);
      EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini"}),
                Names(upd_));
    } else {
      // Every file is whole in one of the two folders, and the first folder
      // that could not be reached is named.
      EXPECT_EQ(c.levels, moved + CountChain(upd_, name));
      EXPECT_LT(moved, c.levels);
      const std::string log = Log();
      EXPECT_NE(std::string::npos, log.find(" cannot be opened: ")) << log;
    }
  }
}

// Where a file system refuses the richer classes of directory information,
// a listing falls back to poorer ones and lists the same entries; a listing
// that breaks off part-way says why.
TEST_F(WineRunTest, ListingFallsBackAndSaysWhyItBrokeOff) {
  ASSERT_TRUE(Exists(KORVANE_WINE_LISTER))
      << KORVANE_WINE_LISTER << " is missing: build it first";
  const std::string folder = root_ + "/listed";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0755));
  WriteAll(folder + "/a.txt", "a");
  WriteAll(folder + "/b.txt", "b");
  const Lines kAll = {".", "..", "a.txt", "b.txt", "sub"};
  const struct {
    const char* mode;
    const char* classes;  // asked for, in order
    bool broken;
  } kCases[] = {
      {"all", "classes 37 37", false},
      {"full", "classes 37 2 2", false},
      {"plain", "classes 37 2 1 1", false},
      {"break", "classes 37 37", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    Output out = World().Wine({KORVANE_WINE_LISTER, Win(folder), c.mode});
    ASSERT_EQ(0, out.status) << out.out;
    Lines names;
    std::string classes, failure;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("classes", 0) == 0) {
        classes = line;
      } else if (line.rfind("failure ", 0) == 0) {
        failure = line.substr(8);
      } else {
        names.push_back(line.substr(0, line.rfind(' ')));
      }
    }
    EXPECT_EQ(c.classes, classes);
    std::sort(names.begin(), names.end());
    if (c.broken) {
      // One entry a batch: the first came, then the failure.
      EXPECT_EQ(1u, names.size());
      EXPECT_NE(std::string::npos, failure.find("(5)")) << failure;
    } else {
      EXPECT_EQ(kAll, names);
      EXPECT_EQ("", failure);
    }
  }
}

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

// Whoever may write the update folder may name korvane.log after a file
// they may not read: its text must not come into the new log, which takes
// the name's place, and the file must stay as it is.
TEST_F(WineRunTest, LogThatLeadsElsewhereIsNeitherReadNorWritten) {
  const std::string secret = root_ + "/secret.txt";
  const struct {
    const char* name;
    std::function<int()> make;
  } kCases[] = {
      {"symbolic link",
       [&] {
         return symlink(secret.c_str(), (upd_ + "/korvane.log").c_str());
       }},
      {"second name",
       [&] { return link(secret.c_str(), (upd_ + "/korvane.log").c_str()); }},
  };
  SetPath("REG_SZ", Win(pkg_));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((upd_ + "/korvane.log").c_str());
    WriteIni();
    WriteAll(upd_ + "/a.dll", "new a");
    WriteAll(secret, "secret\r\n");
    ASSERT_EQ(0, c.make());

    RunResult r = Run();

    EXPECT_EQ(0, r.status);
    ExpectNotices(r, {});
    EXPECT_EQ("secret\r\n", ReadAll(secret));
    struct stat st;
    ASSERT_EQ(0, lstat((upd_ + "/korvane.log").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(std::string::npos, Log().find("secret")) << Log();
    EXPECT_EQ(0u, AfterStartLine(Log()).find(kCopying)) << Log();
    EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  }
}

TEST_F(WineRunTest, WhereNothingCanBeMadeFilesAreWrittenInPlace) {
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  WriteAll(upd_ + "/b.dll", "new b");
  WriteAll(pkg_ + "/a.dll", "old a", kOldTime);
  if (!MakeImmutable(pkg_)) {
    GTEST_SKIP() << "chattr +i is not allowed here";
  }
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);
  const ino_t a_before = Inode(pkg_ + "/a.dll");

  // No file can be made in the working folder: a.dll is written over in
  // place, b.dll cannot be made at all.
  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {kCopyFailed + "b.dll."});
  const Lines first_block = {
      kCopying,
      "Source path = " + u,
      "Software working directory = " + p,
      kNewText + "  " + u + "\\a.dll",
      " existing file: " + kOldText + "  " + p + "\\a.dll",
      " -> " + p + "\\a.dll",
      kNewText + "  " + u + "\\b.dll",
      " -> " + p + "\\b.dll",
      kCopyFailed + "b.dll."};
  EXPECT_EQ(LogText(first_block), AfterStartLine(Log()));
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  EXPECT_EQ(a_before, Inode(pkg_ + "/a.dll"));
  EXPECT_EQ(Lines{"a.dll"}, Names(pkg_));
  EXPECT_EQ((Lines{"b.dll", "korvane.exe", "korvane.log", "softname.ini"}),
            Names(upd_));

  // No file can be made in the update folder: korvane.log is written over
  // in place. b.dll is copied now but cannot be deleted.
  ASSERT_TRUE(Shell("chattr -i '" + pkg_ + "'"));
  const std::string first_log = Log();
  ASSERT_TRUE(MakeImmutable(upd_));
  RunResult again = Run();
  EXPECT_EQ(0, again.status);
  EXPECT_EQ("", again.err);
  ExpectNotices(again, {});
  const std::string log = Log();
  ASSERT_EQ(0u, log.find(first_log + "\r\n\r\n")) << log;
  EXPECT_EQ(LogText({kCopying, "Source path = " + u,
                     "Software working directory = " + p,
                     kNewText + "  " + u + "\\b.dll", " -> " + p + "\\b.dll"}),
            AfterStartLine(log.substr(first_log.size() + 4)));
  EXPECT_EQ("new b", ReadAll(pkg_ + "/b.dll"));
  EXPECT_EQ((Lines{"b.dll", "korvane.exe", "korvane.log", "softname.ini"}),
            Names(upd_));
  ExpectViewerOn(again, u + "\\korvane.log");
  ASSERT_TRUE(Shell("chattr -i '" + upd_ + "'"));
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
  EXPECT_EQ(Lines{"a.dll"}, Names(upd_ + "/sub"));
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
    Lines names = Names(to);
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

// On a full disk a plain copy over a target frees the old contents first. A
// copy that finds no room for its temporary file is written in place where
// it fits in the room the old target leaves, and fails otherwise with the
// old target whole.
TEST_F(WineRunTest, OnAFullDiskACopyIsWrittenInPlaceOnlyWhereItFits) {
  pkg_ = root_ + "/small";
  if (!MountSmall(pkg_, 1024)) GTEST_SKIP() << "mounting a tmpfs is refused";
  WriteIni();
  WriteAll(pkg_ + "/fits.dll", std::string(600 << 10, 'o'), kOldTime);
  WriteAll(pkg_ + "/toobig.dll", std::string(100 << 10, 'o'), kOldTime);
  WriteAll(upd_ + "/fits.dll", std::string(700 << 10, 'n'));
  WriteAll(upd_ + "/toobig.dll", std::string(500 << 10, 'n'));
  const ino_t fits_before = Inode(pkg_ + "/fits.dll");
  SetPath("REG_SZ", Win(pkg_));
  const std::string u = Win(upd_);
  const std::string p = Win(pkg_);

  RunResult r = Run();

  EXPECT_EQ(0, r.status);
  ExpectNotices(r, {kCopyFailed + "toobig.dll."});
  EXPECT_EQ(
      LogText({kCopying, "Source path = " + u,
               "Software working directory = " + p,
               kNewText + "  " + u + "\\fits.dll",
               " existing file: " + kOldText + "  " + p + "\\fits.dll",
               " -> " + p + "\\fits.dll", kNewText + "  " + u + "\\toobig.dll",
               " existing file: " + kOldText + "  " + p + "\\toobig.dll",
               " -> " + p + "\\toobig.dll", kCopyFailed + "toobig.dll."}),
      AfterStartLine(Log()));
  EXPECT_EQ(std::string(700 << 10, 'n'), ReadAll(pkg_ + "/fits.dll"));
  EXPECT_EQ(fits_before, Inode(pkg_ + "/fits.dll"));
  EXPECT_EQ(std::string(100 << 10, 'o'), ReadAll(pkg_ + "/toobig.dll"));
  EXPECT_EQ(kOldTime, ModTime(pkg_ + "/toobig.dll"));
  EXPECT_EQ((Lines{"fits.dll", "toobig.dll"}), Names(pkg_));
  EXPECT_EQ((Lines{"korvane.exe", "korvane.log", "softname.ini", "toobig.dll"}),
            Names(upd_));
}

// ---------------------------------------------------------------------------
// Names that the update's author chose against the program, and DLLs put
// beside it.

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

using korvane::kPlantedDlls;

// The update's folder is the program's: a DLL there must never be loaded,
// neither while a notice is up nor in a whole run. Wine is told to prefer
// a DLL found in a folder to its own, as Windows does. Before the program
// runs, a program that leaves the search as it is shows a box and loads
// each DLL from the same folder, which shows that the DLLs and the override
// work.
TEST_F(WineRunTest, NoDllIsLoadedFromTheUpdate) {
  for (const char* tool : {KORVANE_WINE_PLANTED_DLL, KORVANE_WINE_LOADER}) {
    ASSERT_TRUE(Exists(tool)) << tool << " is missing: build it first";
  }
  const std::string marks = root_ + "/marks";
  ASSERT_EQ(0, mkdir(marks.c_str(), 0755));
  const std::string dll = ReadAll(KORVANE_WINE_PLANTED_DLL);
  std::string overrides;
  Lines names;
  std::map<std::string, std::string> planted;
  for (const char* name : kPlantedDlls) {
    const std::string file = std::string(name) + ".dll";
    WriteAll(upd_ + "/" + file, dll);
    names.push_back(file);
    planted[file] = dll;
    overrides += std::string(overrides.empty() ? "" : ",") + name;
  }
  const Lines env = {"WINEDLLOVERRIDES=" + overrides + "=n,b;mscoree,mshtml=",
                     "KORVANE_PLANTED_MARKS=" + Win(marks)};
  auto marked = [&] {
    Lines found = Names(marks);
    for (const std::string& mark : found) unlink((marks + "/" + mark).c_str());
    return found;
  };

  // The control: a box alone loads uxtheme from the program's folder, and
  // each DLL loads from there by its name.
  const std::string loader = upd_ + "/load_by_name.exe";
  WriteAll(loader, ReadAll(KORVANE_WINE_LOADER));
  RunOptions control;
  control.program = Win(loader);
  control.args = {"--box=korvane"};
  control.args.insert(control.args.end(), names.begin(), names.end());
  control.env = env;
  control.viewer_expected = false;
  RunResult loaded = Run(control);
  EXPECT_EQ(0, loaded.status) << loaded.out;
  EXPECT_EQ(Lines{"korvane"}, loaded.notices);
  Lines expected_marks;
  std::string expected_out;
  for (const std::string& name : names) {
    expected_marks.push_back(name + "@load_by_name.exe");
    expected_out += name + " " + Win(upd_) + "\\" + name + "\r\n";
  }
  std::sort(expected_marks.begin(), expected_marks.end());
  EXPECT_EQ(expected_out, loaded.out);
  EXPECT_EQ(expected_marks, marked());
  unlink(loader.c_str());

  // A notice: no softname.ini.
  RunOptions options;
  options.env = env;
  RunResult notice = Run(options);
  EXPECT_EQ(0, notice.status);
  ExpectNotices(notice, {kIniMissing});
  EXPECT_EQ(Lines{}, marked());

  // A whole run, with Notepad started in the update folder at its end. The
  // DLLs are read-only, so that they are copied but stay there.
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  SetPath("REG_SZ", Win(pkg_));
  unlink((upd_ + "/korvane.log").c_str());
  Attrib("+r", upd_ + "/*.dll");
  RunResult whole = Run(options);
  Attrib("-r", upd_ + "/*.dll");
  Attrib("-r", pkg_ + "/*.dll");
  EXPECT_EQ(0, whole.status);
  EXPECT_EQ("", whole.err);
  ExpectNotices(whole, {});
  ExpectViewerOn(whole, Win(upd_) + "\\korvane.log");
  EXPECT_EQ(Lines{}, marked());
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  planted["a.dll"] = "new a";
  EXPECT_EQ(planted, Tree(pkg_));
  EXPECT_TRUE(Exists(upd_ + "/uxtheme.dll"));
}

}  // namespace
