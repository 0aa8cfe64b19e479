#ifndef KORVANE_E2E_LINUX_FAULT_FIXTURE_H_
#define KORVANE_E2E_LINUX_FAULT_FIXTURE_H_

// The fixture of the runs of the built program against failures of the
// system and against hostile input (faults_*_test.cc): an update folder with
// the program and softname.ini, a working folder, a registry file that names
// it, and a folder beside them that no run may touch. Every run must end as
// the README says, lose no file, change nothing beside the update folder and
// the working folder, and say plainly what went wrong.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "program_run.h"
#include "run_cases.h"
#include "test_files.h"

namespace korvane::fault_test {

using korvane::test::Exists;
using korvane::test::ListingOrder;
using korvane::test::ReadAll;
using korvane::test::SortedNames;
using korvane::test::WriteFile;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

using korvane::run_cases::kCopyFailed;
using korvane::run_cases::kCopying;

inline constexpr time_t kOldTime = 1262437201;  // 2010-01-02 13:00:01 UTC
inline constexpr uid_t kNobody = 65534;
inline constexpr size_t kMiB = 1 << 20;

// Every path below |folder|: a file's contents, a link's target, "" for a
// folder, whose name ends in '/'. With |details|, also each entry's mode and
// owner, and for a file its size and a hash of its contents instead of them.
// The program's own file shows as "(the program)".
Tree TreeOf(const std::string& folder, bool details = false);

// Gives |path| and everything below it to |uid|:|uid|.
void ChownTree(const std::string& path, uid_t uid);

// What standard error shows of one notice of |text|.
std::string Notice(const std::string& text);

// The text of a registry file whose key Software\Pkg holds |path_value| as
// "Path", escaped as the export format wants.
std::string RegistryText(const std::string& path_value);

// How often |what| occurs in |text|, without overlaps.
size_t Occurrences(const std::string& text, const std::string& what);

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
  void SetUp() override;
  void TearDown() override;

  static bool CanDropPrivileges();

  // Mounts a file system of |size| bytes (a tmpfs) on |folder|; false when
  // mounting is refused here.
  bool MountSmall(const std::string& folder, size_t size);

  // Fills the file system that holds |path| until a write is refused.
  static void FillUp(const std::string& path);

  // What lies in the test's folder outside the update folder, the working
  // folder and the captured output, with modes and owners.
  Tree Outside();
  void OutsideOf(const std::string& folder, const std::string& prefix,
                 Tree* outside);

  // The program started in the update folder with |args|, TZ=UTC, the C
  // locale and the test's registry file, within the memory bound.
  korvane::test::ProgramStart Start(const Lines& args) const;

  // Runs the program in a session of its own (without a terminal unless
  // |on_prompt| is set), with TZ=UTC and the C locale, and checks that
  // nothing beside the update folder and the working folder changed.
  Result Run(const RunOptions& options = {});

  std::string Log() const;

  // Starts the program as Run does, without a terminal, its output going to
  // files of |tag|.
  Spawned Spawn(const std::string& tag);

  // The exit status of a spawned run, which must end within |seconds|.
  static int Finish(const Spawned& s, int seconds = 120);

  // Whether some process holds the update folder now.
  bool UpdateHeld() const;

  // The log without its first line, the time of the run.
  static std::string AfterStartLine(const std::string& log);

  // The lines that open the log block of a move, after its start line.
  std::string MoveHead() const;

  // What stays in the update folder when everything was moved.
  Tree LeftWhenDone() const;

  std::string root_, io_, upd_, pkg_, reg_, exe_;
  // The working folder, when it is not pkg_.
  std::string work_;
  std::vector<std::string> mounts_;
};

}  // namespace korvane::fault_test

#endif  // KORVANE_E2E_LINUX_FAULT_FIXTURE_H_
