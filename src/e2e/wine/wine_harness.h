// What the Wine end-to-end tests share (wine_*_test.cc, one binary): a
// fixture that runs korvane.exe under Wine (wine_world.h) on real folders
// and checks what it leaves: exit status, standard output and error,
// korvane.log byte for byte, the notices it shows, the Notepad it starts,
// and both trees. Built twice: for the x86_64 build under the 64-bit Wine,
// and (KORVANE_WINE_BITS 32) for the i686 release under the 32-bit Wine,
// which this machine runs under QEMU's user-mode emulation, many times
// slower. Notices are found and closed with xdotool; Wine's message-box
// trace gives their text, the X window name their caption.

#ifndef KORVANE_E2E_WINE_WINE_HARNESS_H_
#define KORVANE_E2E_WINE_WINE_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "run_cases.h"
#include "test_files.h"
#include "wine_text.h"
#include "wine_world.h"

namespace korvane::wine_test {

using korvane::test::Exists;
using korvane::test::Inode;
using korvane::test::ModTime;
using korvane::test::ReadAll;
using korvane::test::SetTime;
using korvane::test::SortedNames;
using korvane::test::TempFilesBelow;
using korvane::test::Tree;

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

// Writes |contents| to |path| and gives the entry itself |mtime|.
void WriteAll(const std::string& path, const std::string& contents,
              time_t mtime = kNewTime);

// ---------------------------------------------------------------------------
// One run of korvane.exe.

// The texts of the message boxes a run showed, from Wine's trace lines
// ("...:trace:msgbox:MSGBOX_OnInit L\"...\""), which are taken out of |err|.
Lines TakeNoticeTexts(std::string* err, std::vector<bool>* cut);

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

  void SetUp() override;

  void TearDown() override;

  // The test's folders: |pattern| for mkdtemp, the update and working
  // folders in it, and korvane.exe in the update.
  void MakeRoot(const std::string& pattern, const std::string& upd = "upd",
                const std::string& pkg = "pkg");

  // Maps the drive letter k: to |folder|.
  void MapDrive(const std::string& folder);

  // The tests' keys, in both registry views.
  static void DeleteTestKeys();

  // Runs a tool of the prefix (reg, attrib) that must succeed. Such a tool
  // now and then ends with status 1 while Wine is busy: it is tried a few
  // times, after a growing pause, before the test fails.
  void WineTool(const Lines& args);

  void Reg(const Lines& args);

  // Sets "Path" of the test key in the registry view that korvane.exe
  // sees, or in |view|; no |data| makes a zero-length value.
  void SetPath(const std::string& type, const std::string* data,
               const char* view = kOwnView);

  void SetPath(const std::string& type, const std::string& data,
               const char* view = kOwnView) {
    SetPath(type, &data, view);
  }

  void Attrib(const std::string& flag, const std::string& path) {
    WineTool({"attrib", flag, Win(path)});
  }

  // The attribute letters (A, H, R, S) of each file in |folder|, as Wine's
  // attrib shows them.
  std::map<std::string, std::string> Attributes(const std::string& folder);

  RunResult Run(RunOptions options = RunOptions());

  // Waits for Notepad's window on korvane.log, notes its title and command
  // line, and closes it. When no viewer is expected, a short wait shows that
  // none comes.
  void FindViewer(bool expected, RunResult* r);

  // Closes Notepad with Alt+F4, or ends its process when it stays: a
  // Notepad window left open would take the keys meant for the next run's
  // notices.
  void CloseViewer(const std::string& id);

  std::string Log() const { return ReadAll(upd_ + "/korvane.log"); }

  // |text| without its first line, the start of the run; checks that the
  // start line is a Ukrainian date and time (dd.MM.yyyy HH:mm:ss).
  std::string AfterStartLine(const std::string& text,
                             const std::string& line_end = "\r\n");

  // Checks that the run showed one notice for each of |texts|, in order,
  // each with the caption korvane.
  void ExpectNotices(const RunResult& r, const Lines& texts);

  void ExpectViewerOn(const RunResult& r, const std::string& log_path);

  void WriteIni(const std::string& text = std::string(kTestKey) + "\r\n") {
    WriteAll(upd_ + "/softname.ini", text);
  }

  // Holds |paths| open in hold_files.exe for |ms| milliseconds, for reading
  // and writing, or for reading only, sharing them as |sharing| says ("-",
  // or some of the letters r, w and d), and returns once they are held: the
  // holder's pid, or -1.
  pid_t Hold(const Lines& paths, const std::string& sharing, int ms,
             bool read_only = false);

  // Starts |argv| with |env|, its output in a file of its own named after
  // |kind|, and returns once it says "held": its pid, or -1 after a
  // failure that says |failed|.
  pid_t StartHolder(const Lines& argv, const Lines& env,
                    const std::string& kind, const std::string& failed);

  // Starts |exe|, a copy of hold_files.exe, as a program that runs from
  // its folder with |dlls| loaded, for |ms| milliseconds, and returns once
  // they are loaded: its pid, or -1. Its DLLs leave their marks in
  // root_/marks.
  pid_t StartProgram(const std::string& exe, const Lines& dlls, int ms);

  // Waits up to |timeout_ms| for a holder to end by itself, ends it
  // otherwise; true when it had ended by itself.
  bool EndHolder(pid_t pid, int timeout_ms);

  // Makes |folder| immutable, so that nothing can be made or removed in it
  // while its files stay writable; false where the file system or the
  // user's rights do not allow that.
  bool MakeImmutable(const std::string& folder);

  // Mounts a file system of |kib| KiB (a tmpfs) on the new folder |folder|;
  // false where mounting is refused.
  bool MountSmall(const std::string& folder, int kib);

  std::string root_, upd_, pkg_, drive_, mounted_;
  std::vector<pid_t> holders_;
  int holders_started_ = 0;
  bool immutable_ = false;
};

}  // namespace korvane::wine_test

#endif  // KORVANE_E2E_WINE_WINE_HARNESS_H_
