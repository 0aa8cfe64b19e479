// The world every Wine end-to-end test of a binary runs in: one Wine
// prefix and a Ukrainian locale of the tests' own (made on the first run,
// kept for the next), a virtual X display on a free number, whose windows
// xdotool finds, types into and closes, and one wineserver; the display and
// the server end with the tests. Also the process helpers of the suite,
// over the tests' one launcher (testing/program_run.h).

#ifndef KORVANE_E2E_WINE_WINE_WORLD_H_
#define KORVANE_E2E_WINE_WINE_WORLD_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvane::wine_test {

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

// ---------------------------------------------------------------------------
// Processes.

// Runs |command| in the shell; false when it failed.
bool Shell(const std::string& command);

void SleepMs(int ms);

double SecondsSince(Clock::time_point start);

// Starts |argv| with exactly |env|, in |cwd| (empty: the test's), standard
// input from /dev/null (or |in_fd|) and the outputs to the files named,
// through the tests' launcher: in the test's session, with none of its
// other descriptors.
pid_t Spawn(const Lines& argv, const Lines& env, const std::string& cwd,
            const std::string& out_path, const std::string& err_path,
            int in_fd = -1);

// Waits up to |timeout_ms| for |pid| to end; true (and its status) when it
// did.
bool WaitFor(pid_t pid, int timeout_ms, int* status);

void KillAndReap(pid_t pid);

struct Output {
  int status = -1;
  std::string out;
  bool timed_out = false;
};

// Runs a command to its end (killed after |timeout_ms|) and returns what it
// wrote to standard output and, unless |drop_errors|, standard error.
Output Capture(const Lines& argv, const Lines& env, const std::string& scratch,
               int timeout_ms, bool drop_errors = false);

// ---------------------------------------------------------------------------
// The Wine world: prefix, locale, display and server, for all tests.

class WineWorld : public testing::Environment {
 public:
  static WineWorld* Get();

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& display() const { return display_; }
  /// The one wineserver of the tests, which holds the files Wine has open.
  pid_t server_pid() const { return server_pid_; }

  void SetUp() override;

  void TearDown() override;

  /// The environment of every Wine process; |debug| is its WINEDEBUG.
  Lines Env(const std::string& debug = "-all") const;

  /// Runs a program of the prefix (reg, attrib, ...) to its end.
  Output Wine(const Lines& args, int timeout_ms = kToolTimeoutMs) const;

  Output Xdotool(const Lines& args) const;

  /// Visible windows whose name matches |pattern|.
  Lines Windows(const std::string& pattern) const;

  std::string WindowName(const std::string& id) const;

  pid_t WindowPid(const std::string& id) const {
    return static_cast<pid_t>(atoi(Xdotool({"getwindowpid", id}).out.c_str()));
  }

  /// Position and size of a window on the screen.
  bool Geometry(const std::string& id, int* x, int* y, int* w, int* h) const;

  /// Types |key| on the keyboard with |id| focused. Real key events
  /// (XTEST), not ones sent to a window: Wine may keep a sent key pressed
  /// and close the next run's notice with it.
  void Key(const std::string& id, const std::string& key) const {
    Xdotool({"windowfocus", id, "key", key});
  }

  void Click(int x, int y) const;

  /// Clicks the close box at the right end of a window's caption, which
  /// Wine draws itself.
  void ClickCloseBox(const std::string& id) const;

  /// A window whose name matches |pattern| that is still there and named
  /// a moment after it was found (Wine may replace a new window's X window
  /// once); empty when none.
  std::string SettledWindow(const std::string& pattern,
                            std::string* name) const;

  /// Waits until no visible window has the id |id|.
  bool WaitGone(const std::string& id, int timeout_ms) const;

 private:
  WineWorld() = default;

  std::string Prepare();

  // The Ukrainian locale, built into a folder of the tests' own: it makes
  // Wine's ANSI code page Windows-1251 and its user locale uk-UA. Beside it
  // the American one, whose character set alone a run may take.
  std::string MakeLocale();

  std::string StartDisplay();

  // The prefix, made once; a prefix whose making did not finish is made
  // anew. One server keeps running for all the tests.
  std::string StartServer();

  std::string problem_ = "not set up";
  std::string scratch_;
  std::string prefix_;
  std::string locale_path_;
  std::string display_;
  pid_t xvfb_pid_ = -1;
  pid_t server_pid_ = -1;
};

}  // namespace korvane::wine_test

#endif  // KORVANE_E2E_WINE_WINE_WORLD_H_
