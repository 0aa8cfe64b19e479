// korvane-selftest.exe: runs the korvane.exe that lies beside it through a
// table of scenarios on this machine's own file system and loader, each in
// a folder of its own, and says for each whether korvane kept its promises
// there (PASS), broke one (FAIL), or could not be judged here (SKIP).
//
// What the scenarios share: files and folders reached by exact names
// relative to held handles (files.cc), links (links.cc), what the file
// system keeps (features.cc), the registry keys korvane reads
// (registry.cc), runs of korvane.exe where nobody sees a window
// (runner.cc), and the output (output.cc).
//
// Its Win32 layer is its own on purpose, apart from korvane's
// (src/platform/win32): it links only the logic, so that it checks
// korvane.exe with calls of its own making and an error in korvane's
// platform cannot hide itself by judging its own work.

#ifndef KORVANE_SELFTEST_SELFTEST_H_
#define KORVANE_SELFTEST_SELFTEST_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::selftest {

// ---------------------------------------------------------------------------
// Handles and text (files.cc, output.cc).

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
  }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    Close();
    handle_ = handle;
  }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void Close() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

std::string Utf8(const std::wstring& wide);
std::wstring WideFromUtf8(const std::string& text);
// The system's text for a Win32 error, with its code.
std::string ErrorText(DWORD code);
// The same for an NT status.
std::string StatusText(NTSTATUS status);
// Prints one line of the report (UTF-8), to the console as text.
void PrintLine(const std::string& line);

// ---------------------------------------------------------------------------
// Files, by exact names beneath held folders (files.cc).

// Opens or creates |name| in the folder held by |folder| (a single name,
// or a path of names joined by backslashes, each opened in turn), never
// following a reparse point on the way or at the end unless |follow|. The
// NT status is returned; |out| holds the handle.
NTSTATUS OpenAt(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                ULONG share, ULONG disposition, ULONG options, Handle* out,
                bool follow = false, ULONG attributes = FILE_ATTRIBUTE_NORMAL);
// A folder by its Win32 path, held for listing and making entries in it.
bool OpenFolderPath(const std::wstring& path, Handle* out, DWORD* error);

NTSTATUS MakeFolder(HANDLE folder, const std::wstring& name,
                    Handle* out = nullptr);
NTSTATUS WriteFileAt(HANDLE folder, const std::wstring& name,
                     const std::string& contents, DWORD attributes = 0);
// The contents of a file, following nothing; false where it cannot be read.
bool ReadFileAt(HANDLE folder, const std::wstring& name, std::string* contents);
bool Exists(HANDLE folder, const std::wstring& name);
// Attributes and reparse tag of |name| itself; false when it is not there.
bool AttributesAt(HANDLE folder, const std::wstring& name, DWORD* attributes,
                  DWORD* tag = nullptr);
NTSTATUS SetAttributesAt(HANDLE folder, const std::wstring& name,
                         DWORD attributes);

struct Listed {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};
// The entries of a held folder but "." and "..".
bool ListFolder(HANDLE folder, std::vector<Listed>* entries);

// What a tree holds, by relative path: each file's contents, attributes
// and last-write time; each folder's attributes; each reparse point's tag
// and target, never followed.
struct Node {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  std::string contents;  ///< of a file; the target of a reparse point
  int64_t write_time = 0;
  bool operator==(const Node& o) const {
    return attributes == o.attributes && reparse_tag == o.reparse_tag &&
           contents == o.contents && write_time == o.write_time;
  }
  bool operator!=(const Node& o) const { return !(*this == o); }
};
using Snapshot = std::map<std::wstring, Node>;
Snapshot Snap(HANDLE folder);
// What changed from |before| to |after|, one line per path; empty when
// nothing did.
std::string Differences(const Snapshot& before, const Snapshot& after);

// Removes |name| in |folder| and everything below it; a reparse point is
// removed itself, never what it leads to. False when something stays.
bool RemoveTree(HANDLE folder, const std::wstring& name);
// The same, tried again for a few seconds while something stays: a process
// that has ended, or a virus scanner looking at new files, may still hold
// them for a moment.
bool RemoveTreePatiently(HANDLE folder, const std::wstring& name);

// The final path of what |handle| has open, without the \\?\ prefix where
// the path has a drive letter.
bool FinalPath(HANDLE handle, std::wstring* path);

// ---------------------------------------------------------------------------
// Links (links.cc). Each returns an empty string once the link is made and
// shown to be one, else why it could not be made here.

std::string MakeJunction(HANDLE folder, const std::wstring& name,
                         const std::wstring& target_path);
// Points the junction, or the empty folder, |name| to |target_path|, with
// the thread's token.
std::string PointJunction(HANDLE folder, const std::wstring& name,
                          const std::wstring& target_path);
std::string MakeSymbolicLink(HANDLE folder, const std::wstring& folder_path,
                             const std::wstring& name,
                             const std::wstring& target, bool directory);
std::string MakeHardLink(const std::wstring& link_path,
                         const std::wstring& existing_path);
// A named pipe of the self-test's own that a link may lead to: it listens
// while korvane.exe runs and tells whether anybody opened it.
class PipeWatch {
 public:
  PipeWatch();
  const std::wstring& name() const { return name_; }
  // Why the pipe could not be made; empty where it was.
  const std::string& problem() const { return problem_; }
  // Starts listening; empty where it listens, else why not.
  std::string Listen();
  // Whether anybody opened the pipe since Listen; stops listening.
  bool Connected();

 private:
  std::wstring name_;
  std::string problem_;
  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_ = {};
  bool connected_ = false;
};
// Makes |name| in |folder| a folder whose names differ by letter case.
std::string MakeCaseSensitive(HANDLE folder, const std::wstring& name);

// ---------------------------------------------------------------------------
// What the file system keeps (features.cc). Each probe works on files of
// its own in |scratch| and says why the feature cannot be judged here, or
// nothing where it can.

std::string ProbeNamedStreams(HANDLE scratch);
std::string ProbeDacl(HANDLE scratch);
std::string ProbeCreationTime(HANDLE scratch);
// The rename that replaces a read-only file, or one that another program
// holds open with delete sharing (FileRenameInformationEx with POSIX
// semantics).
std::string ProbePosixRename(HANDLE scratch, bool held_target);

// The names of a file's named streams (":name:$DATA"), the main one left
// out.
bool NamedStreams(HANDLE folder, const std::wstring& name,
                  std::vector<std::wstring>* streams);
// The DACL (protected flag included) and owner of |name| in SDDL.
bool SecurityOf(HANDLE folder, const std::wstring& name, std::wstring* dacl,
                std::wstring* owner);
// Sets the DACL given in SDDL and the owner given as a SID, each where not
// empty.
std::string SetSecurity(HANDLE folder, const std::wstring& name,
                        const std::wstring& dacl_sddl,
                        const std::wstring& owner_sid);
bool CreationTimeOf(HANDLE folder, const std::wstring& name, int64_t* time);
std::string SetCreationTime(HANDLE folder, const std::wstring& name,
                            int64_t time);

inline constexpr wchar_t kUsersSid[] = L"S-1-5-32-545";
inline constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";
// A folder and what it holds that only the system's accounts may change;
// Users may read.
inline constexpr wchar_t kAdministratorsOnly[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The same, but Users may modify, as in a per-user install.
inline constexpr wchar_t kUsersModify[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";

// The process's rights.
bool IsElevated();
// Turns on a privilege the token holds; false where it holds none such.
bool EnablePrivilege(const wchar_t* name);
// Turns off the privileges that pass by a DACL or an owner (restore,
// backup, take ownership), which a field run of korvane.exe never has on:
// CreateProcessW gives korvane.exe a copy of the self-test's token.
bool DisableOverridingPrivileges();
// The SID of the process's user in SDDL.
std::wstring OwnUserSid();

// ---------------------------------------------------------------------------
// Registry (registry.cc).

// Where korvane.exe reads "Path": HKEY_LOCAL_MACHINE in the view of its
// own build.
class Registry {
 public:
  /// |korvane_64_bit|: the view korvane.exe reads.
  explicit Registry(bool korvane_64_bit);
  ~Registry();

  /// The key of one scenario, below the self-test's own key; empty with
  /// |why| set where it cannot be made.
  std::wstring MakeKey(const std::wstring& scenario, std::string* why);
  /// Sets "Path" of |key| in korvane's view, or in the other one.
  std::string SetPath(const std::wstring& key, const std::wstring& path,
                      bool other_view = false);
  void DeleteKey(const std::wstring& key);
  /// Whether the machine keeps a 32-bit and a 64-bit view apart; |why|
  /// says why not.
  bool HasTwoViews(std::string* why);
  REGSAM own_view() const { return own_view_; }

 private:
  REGSAM own_view_;
  bool parent_made_[2] = {false, false};
  std::wstring parent_;
};

// Run by an administrator: lets |account| make keys below the self-test's
// own key in both views, so that a later run as that account can register
// its keys where korvane reads them. Revoke removes the key.
int GrantRegistry(const std::wstring& account);
int RevokeRegistry();

// ---------------------------------------------------------------------------
// Runs of korvane.exe (runner.cc).

// Seconds on the performance counter, for timing runs and the scenario's
// own work alike.
double Now();

struct KorvaneRun {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 0;
  std::string out;
  std::string err;  ///< notices arrive here: "korvane", the text
  std::string log;  ///< korvane.log after the run
  /// From korvane.exe's start to its end.
  double seconds = 0;
  /// Why korvane.exe was not run, where it was not.
  std::string problem;
  /// Not run: the key korvane reads could not be written.
  bool registry_refused = false;
  /// On the self-test's own desktop: the notices korvane.exe showed, each
  /// "caption: text", which the self-test answered...
  std::vector<std::wstring> notices;
  /// ...the processes it started, each "program: window title", which the
  /// self-test ended...
  std::vector<std::wstring> programs;
  /// ...and what of either stayed all the same.
  std::string left;
};

// ---------------------------------------------------------------------------
// Scenarios.

enum class Verdict { kPass, kFail, kSkip };

struct Outcome {
  Verdict verdict = Verdict::kPass;
  std::string reason;
  /// A skip for want of administrator rights.
  bool needs_admin = false;
};

Outcome Pass(const std::string& reason);
Outcome Skip(const std::string& reason, bool needs_admin = false);
Outcome Fail(const std::string& reason);

// Facts of the run that every scenario may read.
struct Machine {
  std::wstring self_folder;  ///< where the self-test and korvane.exe lie
  std::wstring korvane;      ///< korvane.exe beside the self-test
  bool korvane_64_bit = false;
  bool elevated = false;
  /// korvane.exe runs with the privileges the self-test turned on for its
  /// scenarios (--keep-privileges), to see which results depend on them.
  bool keep_privileges = false;
  DWORD timeout_ms = 180000;
  std::wstring work_root;  ///< the self-test's own folder in %TEMP%
  Registry* registry = nullptr;
  /// The marker DLL and the program that loads DLLs by name, taken from the
  /// self-test's resources.
  std::string planted_dll;
  std::string dll_loader;
};

// One scenario's folders: <work root>\<name>\ holding upd\ (the update),
// app\ (the working folder) and outside\ (what no run may touch), each
// held; removed with its key when the scenario ends.
class Context {
 public:
  Context(const Machine& machine, const std::string& name);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Why the folders could not be made; empty when they were.
  const std::string& problem() const { return problem_; }
  const Machine& machine() const { return machine_; }

  HANDLE root() const { return root_.get(); }
  HANDLE upd() const { return upd_.get(); }
  HANDLE app() const { return app_.get(); }
  HANDLE outside() const { return outside_.get(); }
  const std::wstring& root_path() const { return root_path_; }
  const std::wstring& upd_path() const { return upd_path_; }
  const std::wstring& app_path() const { return app_path_; }
  const std::wstring& outside_path() const { return outside_path_; }

  /// Makes the update folder |relative| below the root instead of the
  /// folder upd (before anything is written to it).
  bool MoveUpdateTo(const std::wstring& relative);

  /// Puts korvane.exe and softname.ini in the update, registers |working|
  /// (the working folder by default) and runs korvane.exe where nobody sees
  /// a window. |environment| is added to the run's.
  KorvaneRun Run(const std::wstring& working = L"",
                 const std::vector<std::wstring>& environment = {},
                 bool path_in_other_view = false);

  /// Lets each later run take at least |ms| before it is ended.
  void AllowAtLeast(DWORD ms);
  /// Starts the later runs on the self-test's own desktop, where korvane
  /// shows its notices and starts the log viewer; the self-test answers the
  /// one and ends the other. Empty, or why that desktop is not one that
  /// shows windows here.
  std::string RunOnOwnDesktop();

  /// Removes "Path" of the scenario's key from both views.
  void ForgetPath();
  /// Whether korvane.log of the last run has the line |prefix| |middle|
  /// |suffix|, as korvane spells it (the ANSI code page).
  bool LogHasLine(const std::string& prefix, const std::wstring& middle,
                  const std::string& suffix = "") const;

  /// Whether a line of korvane.log of the last run begins with |start|, as
  /// korvane spells it.
  bool LogHasLineStarting(const std::wstring& start) const;
  /// Checks: each failed one adds its text to the verdict.
  void Expect(bool condition, const std::string& what);
  /// PASS with |reason| where every check held, else FAIL with what did
  /// not.
  Outcome Verdict(const std::string& reason) const;
  bool failed() const { return !failures_.empty(); }

  /// Checks that |run| ended by itself with status 0.
  void ExpectRanToEnd(const KorvaneRun& run);
  /// Checks that no notice came.
  void ExpectNoNotice(const KorvaneRun& run);
  /// Checks that a copy failure of the file |name| was shown.
  void ExpectCopyFailureNotice(const KorvaneRun& run, const std::wstring& name);
  /// Checks that the file |path| below |folder| holds |contents|.
  void ExpectFile(HANDLE folder, const std::wstring& path,
                  const std::string& contents, const std::string& where);
  void ExpectMissing(HANDLE folder, const std::wstring& path,
                     const std::string& where);
  /// Checks that the update holds only what korvane leaves there of its
  /// own (korvane.exe, softname.ini, korvane.log) and |also|.
  void ExpectUpdateHoldsOnly(const std::vector<std::wstring>& also);
  /// Checks that outside\ and the root's other entries are as they were
  /// when TakeOutsideSnapshot was called.
  void TakeOutsideSnapshot();
  void ExpectOutsideUnchanged();

 private:
  const Machine& machine_;
  std::string name_;
  std::string problem_;
  Handle root_, upd_, app_, outside_;
  std::wstring root_path_, upd_path_, app_path_, outside_path_;
  std::wstring key_;
  int runs_ = 0;
  DWORD timeout_ms_;
  bool own_desktop_ = false;
  std::string last_log_;
  std::vector<std::string> failures_;
  Snapshot outside_before_;
  std::vector<std::wstring> root_names_before_;
};

// Listens on |pipe|, runs korvane.exe and checks that the run went to its
// end and never opened the pipe (|opened|: what that would have let its
// server do); the outcome where the scenario ends there, else none.
std::optional<Outcome> RunBesidePipe(Context& c, PipeWatch* pipe,
                                     const std::string& opened,
                                     KorvaneRun* run);

using ScenarioFunction = Outcome (*)(Context& context);

struct Scenario {
  const char* name;
  const char* title;
  ScenarioFunction run;
};

// The table, in the order the scenarios run (scenarios.cc).
const std::vector<Scenario>& Scenarios();

// The names of DLLs planted beside korvane.exe (scenarios.cc).
const std::vector<std::wstring>& PlantedDllNames();

// The scenarios, by group.
Outcome TypicalRoad(Context& c);
Outcome PathPast260(Context& c);
Outcome PathPast32767(Context& c);
Outcome HostileNames(Context& c);
Outcome UpdateJunction(Context& c);
Outcome UpdateFolderSymlink(Context& c);
Outcome UpdateFileSymlink(Context& c);
Outcome UpdateLinkToPipe(Context& c);
Outcome UpdateHardLink(Context& c);
Outcome JunctionRace(Context& c);
Outcome UpdateInsideWorkingFolder(Context& c);
Outcome UpdateInsideWorkingFolderWithLink(Context& c);
Outcome WorkingJunctionOwnedByKorvanesUser(Context& c);
Outcome WorkingJunctionOwnedByUsers(Context& c);
Outcome WorkingJunctionOfAdministrators(Context& c);
Outcome WorkingJunctionUsersMayChange(Context& c);
Outcome WorkingLinkChainToPipe(Context& c);
Outcome WorkingSecondNameOfReadOnlyFile(Context& c);
Outcome WorkingLinkToReadOnlyFile(Context& c);
// working_junctions.cc: junctions a standard user changes, one into the
// update, and a working folder that is itself a junction.
Outcome WorkingJunctionRetargeted(Context& c);
Outcome WorkingFolderEmptiedIntoJunction(Context& c);
Outcome WorkingJunctionIntoUpdate(Context& c);
Outcome WorkingFolderJunction(Context& c);
Outcome WorkingVolumeMountPoint(Context& c);
Outcome WorkingAsideSecondName(Context& c);
Outcome WorkingAsideSymbolicLink(Context& c);
Outcome WorkingNoteBehindAJunction(Context& c);
Outcome TargetHeldWithoutDeleteSharing(Context& c);
Outcome TargetHeldWithDeleteSharing(Context& c);
Outcome TargetHeldSecondName(Context& c);
Outcome TargetHeldLocked(Context& c);
Outcome TargetHeldMapped(Context& c);
Outcome TargetHeldCompressed(Context& c);
// in_use.cc: files of running programs, and who holds a file.
Outcome RunningProgram(Context& c);
Outcome LoadedDll(Context& c);
Outcome HeldFileNamesItsHolder(Context& c);
Outcome ReplaceKeepsDaclAndOwner(Context& c);
Outcome ReplaceKeepsCreationTime(Context& c);
Outcome AlternateDataStreams(Context& c);
Outcome CaseSensitiveFolder(Context& c);
Outcome DllPlanting(Context& c);
Outcome DllPlantingVisible(Context& c);
Outcome RegistryView(Context& c);
Outcome DurableMoveTiming(Context& c);

}  // namespace korvane::selftest

#endif  // KORVANE_SELFTEST_SELFTEST_H_
