/*
 * Starts and reaps child processes, and keeps one Wine session (prefix, virtual display and
 * wineserver) for the whole test program. SetUp runs Prepare, which takes a lock on the state
 * folder and then makes the locales, the display and the server in that order, since Env hands
 * each later step the paths and display number set before it. Each step returns a problem text,
 * empty on success, and the first problem ends the preparation. Wine, Xdotool and the window
 * methods built on them go through Capture, which rests on Spawn, WaitFor and KillAndReap.
 * TearDown stops the server before the display.
 */
#include "wine_world.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "program_run.h"
#include "test_files.h"

namespace korvane::wine_test {

using test::Exists;
using test::ReadAll;

bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

pid_t Spawn(const Lines& argv, const Lines& env, const std::string& cwd,
            const std::string& out_path, const std::string& err_path,
            int in_fd) {
  test::ProgramStart start;
  start.argv = argv;
  start.env = env;
  start.folder = cwd;
  start.out_path = out_path;
  start.err_path = err_path;
  start.in_fd = in_fd;
  start.own_session = false;
  // The lock that Prepare takes belongs to the open file, not to the process, so a long-lived
  // child that inherited its descriptor could keep the state folder locked after this program
  // ends.
  start.close_other_descriptors = true;
  return test::StartProgram(start);
}

// Polls every 20 ms. True means there is nothing left to wait for, false that the child still runs
// and is still the caller's to reap. An exit code is passed on as 0..255, and death by a signal
// lies above that: SIGKILL gives 1009. A pid that cannot be waited for gives -1 at once.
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
    // Tested after waitpid, so a timeout of 0 still looks once; StartDisplay uses that to notice
    // an early end without waiting.
    if (Clock::now() >= deadline) return false;
    SleepMs(20);
  }
}

// The pid must be that of a child, never -1, which kill takes as every process it may signal. Only
// this process is killed, not the programs it started.
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  WaitFor(pid, 5000, &status);
}

// Output goes to a file, not a pipe, so a program that writes a lot cannot block, and a descendant
// that outlives it cannot hold up the read. The file name is fixed, so two calls with the same
// scratch folder must not overlap. After a timeout the result holds what was written until the
// kill.
Output Capture(const Lines& argv, const Lines& env, const std::string& scratch,
               int timeout_ms, bool drop_errors) {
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

// Made with new because googletest takes ownership of the environment registered below and deletes
// it; a static object would be destroyed twice. Creation on first use also lets Get work during
// static initialization.
WineWorld* WineWorld::Get() {
  static WineWorld* world = new WineWorld;
  return world;
}

void WineWorld::SetUp() {
  problem_ = Prepare();
  if (!problem_.empty()) ADD_FAILURE() << problem_;
}

void WineWorld::TearDown() {
  // The prefix counts as well as the pid, because a preparation that failed midway may have left a
  // server that wineboot started. Prepare sets the prefix only once it holds the lock, so a run
  // that never got the lock stops no server here.
  if (server_pid_ > 0 || !prefix_.empty()) {
    Capture({kWineServer, "-k"}, Env(), scratch_, 30000);
  }
  if (server_pid_ > 0) {
    int status;
    if (!WaitFor(server_pid_, 15000, &status)) KillAndReap(server_pid_);
    server_pid_ = -1;
  }
  // SIGTERM comes first so that Xvfb can remove its socket and lock file, which StartDisplay would
  // otherwise take for a display number in use.
  if (xvfb_pid_ > 0) {
    kill(xvfb_pid_, SIGTERM);
    int status;
    if (!WaitFor(xvfb_pid_, 10000, &status)) KillAndReap(xvfb_pid_);
    xvfb_pid_ = -1;
  }
}

// The child's whole environment; HOME alone is taken from the caller's. TZ=UTC agrees with the UTC
// time that StampOf formats. The empty override for mscoree and mshtml disables both, which keeps
// wineboot from offering to install Mono and Gecko.
Lines WineWorld::Env(const std::string& debug) const {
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

Output WineWorld::Wine(const Lines& args, int timeout_ms) const {
  Lines argv = {kWine};
  argv.insert(argv.end(), args.begin(), args.end());
  return Capture(argv, Env(), scratch_, timeout_ms);
}

Output WineWorld::Xdotool(const Lines& args) const {
  Lines argv = {kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  return Capture(argv, {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"}, scratch_,
                 15000, /*drop_errors=*/true);
}

// The pattern is a regular expression matched against window names. Lines that do not begin with a
// digit are not ids and are skipped; no match gives an empty list.
Lines WineWorld::Windows(const std::string& pattern) const {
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

std::string WineWorld::WindowName(const std::string& id) const {
  std::string name = Xdotool({"getwindowname", id}).out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
    name.pop_back();
  }
  return name;
}

// With --shell xdotool prints lines such as X=100 and WIDTH=300, which are gathered by key. On
// false the four outputs are left untouched, as for a window that has gone.
bool WineWorld::Geometry(const std::string& id, int* x, int* y, int* w,
                         int* h) const {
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

// The resting point 1279, 1023 is the last pixel of the 1280x1024 screen that StartDisplay asks
// for, so the two must change together.
void WineWorld::Click(int x, int y) const {
  // The pointer then goes to a corner where no window of a run lies.
  Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1",
           "mousemove", "1279", "1023"});
}

// Aims 12 pixels in from the right edge and 11 down from the top: a window at 100, 50 that is 300
// wide is clicked at 388, 61. This relies on Wine drawing the title bar itself, as the Managed
// setting in StartServer arranges.
void WineWorld::ClickCloseBox(const std::string& id) const {
  int x = 0, y = 0, w = 0, h = 0;
  if (Geometry(id, &x, &y, &w, &h)) Click(x + w - 12, y + 11);
}

// Returns the first window found by two searches 150 ms apart that also has a name, so one that
// only flashes up is passed over. It does not wait for a window to appear: an empty result means
// none has settled yet, and the name is then of no use.
std::string WineWorld::SettledWindow(const std::string& pattern,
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

bool WineWorld::WaitGone(const std::string& id, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    // The pattern "." matches any name of at least one character, so the id is looked for among
    // all visible named windows.
    Lines ids = Windows(".");
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
    SleepMs(50);
  }
  return false;
}

std::string WineWorld::Prepare() {
  for (const char* tool :
       {kWine, kWineForKorvane, kWineServer, kXvfb, kXdotool}) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is missing";
  }
  if (!Exists(KORVANE_WINE_EXE)) {
    return std::string(KORVANE_WINE_EXE) + " is missing: build it first";
  }
  const char* state_override = getenv("KORVANE_WINE_STATE");
  // An empty variable counts as unset. The path is put between single quotes in shell commands,
  // here and in StartServer, so it must not contain one.
  const std::string state = state_override != nullptr && *state_override != '\0'
                                ? state_override
                                : KORVANE_WINE_STATE;
  if (!Shell("mkdir -p '" + state + "/scratch' '" + state + "/locale'")) {
    return "cannot make " + state;
  }
  // One test program at a time uses the prefix; the lock goes with the
  // process.
  const int lock = open((state + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0) return "cannot open " + state + "/lock";
  // The first try does not block, only so that the message can be printed before the second one
  // waits without limit.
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

// A locale already built is kept. The source name is the first five characters, so a name of the
// form xx_YY.UTF-8 is built from xx_YY. Success is judged by the file made, since localedef can
// exit with an error after mere warnings.
std::string WineWorld::MakeLocale() {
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

// Tries display numbers from 90 up, passing over those with a socket or lock file. The socket's
// appearance is the sign that Xvfb accepts clients. The pid and display are stored only then, so a
// server that never gets ready is killed here, as TearDown would not know of it.
std::string WineWorld::StartDisplay() {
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

std::string WineWorld::StartServer() {
  const std::string ready = prefix_ + "/.korvane-ready";
  // The 32-bit program needs the prefix's 32-bit system folder, which
  // wineboot fills only where the 32-bit Wine is installed.
  const std::string wow64 = prefix_ + "/drive_c/windows/syswow64/notepad.exe";
  // A server left by an earlier run is stopped first, so that it neither writes into the prefix
  // while that is removed nor serves this run in place of the one started below.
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
    // Waits for the server's end, as system.reg is looked for next and is written only then.
    Capture({kWineServer, "-w"}, Env(), scratch_, 30000);
    if (!Exists(prefix_ + "/system.reg")) {
      return "wineboot failed: " + boot.out;
    }
    if (kBits == 32 && !Exists(wow64)) {
      return "wineboot made no 32-bit system folder: " + boot.out;
    }
    // Written last, so an installation cut short at any earlier step leaves no mark and the next
    // run rebuilds the prefix from nothing.
    std::ofstream(ready) << "made by korvane_wine_tests\n";
  }
  // With -f the server stays in the foreground, so the pid kept is the server's own, which
  // TearDown waits for and tests look up under /proc. With -p it stays alive when the last Wine
  // program ends, so one server lasts from test to test.
  server_pid_ =
      Spawn({kWineServer, "-f", "-p"}, Env(), "/", scratch_ + "/wineserver.log",
            scratch_ + "/wineserver.log");
  // The first program of a session starts Wine's own services.
  Output warm = Wine({"reg", "query", "HKCU\\Software\\Wine\\X11 Driver"});
  if (warm.status != 0) return "Wine does not run: " + warm.out;
  // The locale's own short date, should a test that changes it have been
  // cut short.
  Output date = Wine({"reg", "add", "HKCU\\Control Panel\\International", "/v",
                      "sShortDate", "/d", "dd.MM.yyyy", "/f"});
  if (date.status != 0) return "reg add failed: " + date.out;
  return "";
}

// The one world of Wine that every Wine end-to-end test of the binary runs
// in.
testing::Environment* const kWorld =
    testing::AddGlobalTestEnvironment(WineWorld::Get());

}  // namespace korvane::wine_test
