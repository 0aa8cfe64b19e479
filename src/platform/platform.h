// What the program's logic asks of the system it runs on. Two
// implementations keep the same rules: src/platform/linux/ and
// src/platform/win32/, each a unit per job under the same file names
// (system_platform: these calls, each handed to a unit below; folder: the
// folder type and its listing; update_links, working_links: which links
// each side follows; copies: making one copy; copy_batch: putting copies
// in place and making them durable; kept_attributes; hold; text_files:
// korvane.log and softname.ini; registry; user_interface: echo, notices,
// the viewer; process: command line, locale, start-up).
// src/testing/virtual_platform.* keeps them in memory for the tests.
//
// Every implementation promises, each rule run on every implementation by
// the case of src/testing/platform_contract.cc named beside it:
// - Nothing outside. Below the two top folders (the program's folder and
//   the working folder, opened by path), every call names one entry of a
//   held folder by its exact name: a name is that entry or nothing, never a
//   way into another folder, whatever the folder's path has become.
//   (NamesNameOneEntryOfTheHeldFolder, CallsLandInTheHeldFolder)
// - Links. The update folder is no place to trust a link: a sub-folder that
//   is a link is not entered, a link to a file counts as that file only
//   where the file lies inside the update, and deletion removes the link
//   itself, never what it names. korvane.log is never read or written
//   through a link or a second name. (UpdateLinksLeadNowhereOutside)
// - The working folder's links. A link that resolves to an entry inside the
//   working folder is followed. A link that leads out of it is followed only
//   where an account at least as trusted as korvane's made it (on Linux:
//   every link on the way is owned by root or by korvane's effective user).
//   Any other link is not followed: a folder link is not entered, and a
//   namesake that is a link is replaced as the link it is. Attributes are
//   changed on an entry itself, never through a link. The way to the
//   working folder itself is judged so too (OpenWorkingFolder).
//   (WorkingLinksFollowedByWhoMadeThemAndWhereTheyLead,
//   ANamesakeIsReplacedAsTheEntryItIs, AttributesAreSetOnTheEntryItself)
// - The working folder's side never enters the update folder or a folder
//   inside it, judged by identity (LiesIn) at any depth, unless the working
//   folder itself lies in the update. (LiesInJudgesByIdentityAtAnyDepth)
// - Durability. A copy replaces its target in one step or leaves it whole,
//   and FlushCopies says which copies are on disk; only their sources may
//   be deleted. (CopyReplacesItsNamesakeWhole, CopyRefusals,
//   DeleteAndRemoveRefusals)
// - The file itself. Where the source and the target folder lie on one
//   file system, a source with one name, not read-only, that no one else
//   holds open is put in place itself instead of a copy, with what a copy
//   would have had (attributes, time; on Linux owner, group and mode, no
//   extended attribute of its own); once placed, nothing that reached it
//   in the update reaches it. Any other source is copied.
//   (TheFileItselfGoesOnlyWhereNothingElseReachesIt)
// - One target entry per run. An entry that a copy of this run was put in
//   place as is never replaced by another copy of the run, judged by the
//   entry's identity, not by its name: only the file system knows how it
//   folds case. It is asked where the copy is made and again just before
//   the copy takes its name. (APlacedEntryIsNeverReplacedByTheRun,
//   CaseTwinsOfTheUpdateBothKeepTheirContents)
// - A copy written in place (where the replace by rename is refused) goes
//   only into a file that is the entry itself and has one name, checked
//   before anything changes (a read-only bit is cleared only then, on that
//   entry, and comes back where the write fails or is refused); refuses a
//   file that another process locks; and reserves the new contents' room
//   before the old contents are touched.
// - One run at a time. HoldUpdate holds the update folder for this run
//   alone: a second hold waits until the first is let go, or its wait runs
//   out, and a hold ends with the process that took it, a killed one
//   included. The hold goes with the folder, not its path.
//   (OneHoldOfTheUpdateAtATime)
// - korvane's own names (paths.h, IsOwnName). An entry of such a name that
//   korvane did not make in this run is not korvane's: nothing there is
//   deleted, truncated or changed for it, and only a live hold of another
//   run makes a hold wait; MadeByThisRun tells the run's own entries from
//   the others. (TheHoldChangesNothingItDidNotMake)
// - A copy refused for lack of room says so (CopyLackedRoom), and no other
//   refusal does, so that the copies waiting to be put in place, whose old
//   namesakes free room when they go, may be flushed first and the copy
//   tried again. (CopyRefusals; a full disk itself only end to end:
//   e2e/linux/faults_room_test.cc)
// - What a file system cannot keep (a mode, an owner, an ACL, an extended
//   attribute) is left behind: the copy and korvane.log land without it.
//   (End to end on FAT and exFAT, e2e/linux/faults_names_test.cc: the
//   in-memory system has none of them.)
// - A copy keeps the holes of a sparse file. (End to end,
//   e2e/linux/faults_room_test.cc.)
// - Only Windows refuses to replace a running program's file: there the old
//   file is renamed aside in its folder (.korvane-old-XXXXXX, noted first
//   with its file id in .korvane-asides beside it, marked once the copy
//   took the name) and the copy takes the name; an aside never marked
//   whose name lost its file is put back by the next run that enters that
//   folder, the others go once nothing holds them. Only the file korvane
//   set aside is acted on (its id, one name, no link), and nothing in a
//   folder the walk does not enter. No contract case can run it: neither
//   Linux nor the in-memory system refuses that replace.
// - Names travel as bytes: UTF-8 on Windows (lone surrogates kept, as WTF-8)
//   and the file system's own bytes on Linux. TextOf spells a name for
//   korvane.log, the echo and the notices.
//
// How the systems differ:
// - Windows holds every folder of the walk without delete sharing, so it
//   cannot be renamed meanwhile; Linux holds a descriptor, and a rename
//   cannot lead a call elsewhere either.
// - A link in the update is resolved beneath the update folder on Linux
//   (openat2 RESOLVE_BENEATH, or a walk by hand): any climb above it is
//   refused. On Windows it is judged by the final path of the file it
//   opens, which must lie inside the update's.
// - A copy replaces a read-only file on Linux without clearing its bit (a
//   rename needs no write permission on the file), so the old file and any
//   second name of it keep their mode; it keeps the old file's owner and
//   group where korvane may set them, its POSIX ACL and its extended
//   attributes.
// - Copies are made durable by two syncfs per batch on Linux (one for the
//   data, one for the names) and on Windows by two full flushes per batch
//   and volume after each copy was written out without one
//   (NtFlushBuffersFileEx); where that call is missing or refused, by
//   FlushFileBuffers of each copy before and after it takes its name, and
//   of each folder a folder was made in.
// - The working folder's links on Windows are followed where they lead
//   inside the working folder, or where no account but a trusted one may
//   change them: the link's and its folder's owners are LocalSystem,
//   Administrators, TrustedInstaller or korvane's own user (only where its
//   token is not elevated), their DACLs let no other account change the
//   link, and it lies on a local volume (win32/link_rules.h, TrustsLink;
//   the in-memory double and Wine show no DACL, so no contract case can set
//   this up: link_rules_test.cc and win32/platform_test.cc, through the seam
//   of win32/system_calls_test_helper.h, test it). A link is opened itself,
//   judged, and followed hop by hop from what was judged, never by its name
//   again; the update folder is never entered from the working folder's side.
// - The way to the working folder is walked part by part on both systems,
//   each link on it (the last part included, a trusted link's own way too,
//   at most 40 links on Linux, 31 hops a part on Windows) followed only
//   where the system's rule trusts it: on Linux, where root or korvane's
//   effective user owns it.
// - A copy made where no namesake was takes no name that is taken by the
//   time it is placed (Linux), which also holds where a file system gives
//   each spelling of one name an inode of its own (exfat-fuse).
// - The hold on the update folder is a flock of its descriptor on Linux; on
//   Windows, korvane's own file .korvane-lock in it, created new (never an
//   entry that is there already), opened without sharing and deleted when
//   closed, which the walk never moves. An entry of that name that another
//   run does not hold (the update's file, a link, a folder) leaves the
//   folder without a hold.
// - Texts are UTF-8 with LF on Linux; the ANSI code page with CR LF on
//   Windows. Names compare ignoring the case of ASCII letters on Linux and
//   by the system's rules on Windows.
// - The registry is the system's on Windows and a registry export file on
//   Linux.

#ifndef KORVANE_PLATFORM_PLATFORM_H_
#define KORVANE_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "date_time.h"

namespace korvane {

struct Texts;

/// File attribute bits, as Windows find data reports them.
enum : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeLabel = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrReparsePoint = 0x400,
};
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

/// Registry value types.
enum : uint32_t {
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

/// How paths and texts are spelled on the platform the program runs on.
struct Conventions {
  char separator = '\\';
  /// Drive letters: a colon ends a folder part, and a backslash right after
  /// a backslash or a colon stays with the folder (C:\, \\server).
  bool drive_letters = true;
  /// Ends each line of korvane.log; also joins the two sentences of a
  /// two-line notice.
  std::string line_end = "\r\n";
  /// The program's own messages, in the platform's encoding.
  const Texts* texts = nullptr;
  /// File names that are never moved, in the order they are tested.
  std::vector<std::string> skip_list;
};

/// One entry of a folder listing or of an exact search.
struct FindData {
  std::string name;  ///< without any folder part
  uint32_t attributes = 0;
  /// Last-write time in local time, by the time-zone rules of that date.
  DateTime last_write;
  uint64_t size = 0;
};

/// An open folder listing; closed when destroyed.
class Listing {
 public:
  virtual ~Listing() = default;
  /// Fills |entry| with the next entry; false when the entries ran out or an
  /// error ended the listing.
  virtual bool Next(FindData* entry) = 0;
  /// Once Next has returned false: the system's reason where an error ended
  /// the listing or kept it from starting, empty where the entries ran out.
  virtual std::string Failure() const = 0;
};

/// A folder held open. Every call names one entry of it by its bare name and
/// acts on that entry of this folder, whatever has become of the folder's
/// path since it was opened: a folder renamed, or replaced by a link, while
/// it is open cannot lead a call anywhere else. Closed when destroyed.
///
/// A folder opened from the update side never follows a link out of the
/// update: sub-folders that are links are not entered, and a link to a file
/// counts as that file only where it leads to a file inside the update.
class Folder {
 public:
  virtual ~Folder() = default;

  /// Every entry, "." and ".." included where the system has them. A link
  /// is listed with kAttrReparsePoint, except a link to a file inside the
  /// update, which is listed as that file. Never null: a folder that cannot
  /// be listed, or whose listing breaks off, tells why in Failure().
  virtual std::unique_ptr<Listing> List() = 0;
  /// Looks up the entry |name|, following a link where this folder follows
  /// it; a link it does not follow is reported as itself, with
  /// kAttrReparsePoint. False when nothing is there.
  virtual bool Find(const std::string& name, FindData* data) = 0;
  /// Opens the sub-folder |name|; nullptr when it is no folder, a link or
  /// cannot be opened, with the system's reason in |*reason| where given,
  /// or an empty reason where it is a link.
  virtual std::unique_ptr<Folder> Enter(const std::string& name,
                                        std::string* reason) = 0;
  /// Creates the sub-folder |name| where it is missing and opens it; a link
  /// to a folder that is already there is followed where the working
  /// folder's rule lets it (see the top of this file). nullptr when there is
  /// no folder of that name afterwards, or a link there is not followed.
  virtual std::unique_ptr<Folder> CreateFolder(const std::string& name) = 0;
  /// Whether this is |other| on disk.
  virtual bool SameAs(Folder* other) = 0;
  /// Whether this folder is |top| or lies below it on disk, judged by the
  /// identity of the folders above it, whatever way led here.
  virtual bool LiesIn(Folder* top) = 0;
  /// Sets the attributes of the entry |name| itself, never through a link.
  virtual bool SetAttributes(const std::string& name, uint32_t attributes) = 0;
  /// Readies the entry |name| to be replaced by the next CopyFileFrom, with
  /// the attributes that stand in its way cleared from |attributes|. A system
  /// that can replace a read-only file without clearing its attribute leaves
  /// the file as it is; false where the attributes could not be cleared.
  virtual bool ReadyForReplace(const std::string& name, uint32_t attributes) {
    return SetAttributes(name, attributes);
  }
  /// Copies the file |name| of |source| over the entry |name| here, with its
  /// attributes and last-write time; on one file system the file itself may
  /// go instead (see the top of this file). The old file is replaced in one
  /// step or stays whole; the new one may get its name only when FlushCopies
  /// puts it in place. A target that is a link is replaced as the link. Fails
  /// for a read-only target (unless ReadyForReplace readied it), for a folder
  /// or a link to one, for one file copied onto itself, and for a source that
  /// is no file (a link out of the update included).
  virtual bool CopyFileFrom(Folder* source, const std::string& name) = 0;
  /// Removes the entry |name| itself (a link, not what it names); fails for a
  /// read-only file and for a folder.
  virtual bool DeleteFile(const std::string& name) = 0;
  /// Removes the sub-folder |name| if it is empty; never a link.
  virtual bool RemoveFolder(const std::string& name) = 0;
  /// Whether the entry |name| is a file of korvane's own that this run made
  /// here and still has (on Windows: the hold of the update folder). An
  /// entry of an own name that was there before is no part of the run.
  virtual bool MadeByThisRun(const std::string& /*name*/) { return false; }
};

/// What became of one copy when the copies were made durable.
enum class CopyOutcome {
  kDurable,  ///< in place and on disk: its source may go
  kInPlace,  ///< in place, not known to be on disk: keep the source
  kFailed,   ///< not put in place: the old target, if any, is whole
};

/// This run's hold on the update folder; let go when destroyed.
class UpdateHold {
 public:
  virtual ~UpdateHold() = default;
};

/// An open registry key below HKEY_LOCAL_MACHINE; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  /// Type and size in bytes of a value; false when it cannot be queried.
  virtual bool QueryValueInfo(const std::string& name, uint32_t* type,
                              uint32_t* size) = 0;
  /// Type and data bytes of a value; false when they cannot be fetched.
  virtual bool QueryValueData(const std::string& name, uint32_t* type,
                              std::string* data) = 0;
};

/// Everything the program asks of the system it runs on. Failures that the
/// run has to report come back as false with the message in |err|.
class Platform {
 public:
  virtual ~Platform() = default;

  virtual const Conventions& conventions() const = 0;

  // Process.
  /// The process's whole command line, program name included.
  virtual std::string CommandLine() = 0;
  /// Full path of the running executable.
  virtual std::string ModuleFileName() = 0;

  /// How the name or path |name| is spelled in korvane.log, the echo and
  /// notices. Names and paths themselves are exact: on Windows, UTF-16
  /// carried as UTF-8 (a lone surrogate as its own three bytes), spelled
  /// here in the ANSI code page as the system's ANSI file functions spell
  /// them; elsewhere the bytes themselves, spelled as they are.
  virtual std::string TextOf(const std::string& name) { return name; }

  // Regional settings and time.
  virtual RegionalSettings ReadRegionalSettings() = 0;
  virtual DateTime LocalTime() = 0;
  /// |name| with every character after the first turned to lower case by
  /// the user's rules: the ANSI code page on Windows, the characters of the
  /// UTF-8 text elsewhere.
  virtual std::string LowerCaseAfterFirst(const std::string& name) = 0;

  // File system.
  /// Looks up exactly |path| (no pattern); false when nothing is there.
  virtual bool FindExact(const std::string& path, FindData* data) = 0;
  /// kInvalidAttributes when the path cannot be found or queried.
  virtual uint32_t GetAttributes(const std::string& path) = 0;
  /// Opens the folder |path| of the update (|update| true) or of the working
  /// folder; nullptr when it cannot be opened, with the system's reason in
  /// |*reason| where given.
  virtual std::unique_ptr<Folder> OpenFolder(const std::string& path,
                                             bool update,
                                             std::string* reason) = 0;
  /// Opens the working folder |path|. Each link on the way to it, the
  /// folder itself included, is judged as a link of the working folder is
  /// judged; where one is not followed, nullptr with |*untrusted_link| set
  /// to that link's path as |path| spells it. nullptr with it empty where
  /// the folder cannot be opened.
  virtual std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) = 0;
  /// Puts every copy made since the last call in place and makes it durable,
  /// together with the folders created meanwhile; fills |outcomes| in the
  /// order the copies were made.
  virtual void FlushCopies(std::vector<CopyOutcome>* outcomes) = 0;
  /// Whether the last CopyFileFrom that failed was refused for lack of room
  /// on the disk or in the user's quota.
  virtual bool CopyLackedRoom() = 0;
  /// Holds the update folder |path| for this run alone until the hold is
  /// destroyed, waiting up to |wait_ms| milliseconds while another run holds
  /// it. nullptr with |*held_elsewhere| set where the wait ran out; nullptr
  /// with it clear where no hold can be taken there at all (a folder that
  /// cannot be opened or written, a system that refuses the lock, a name the
  /// hold needs taken by an entry that is no run's hold), with why in
  /// |*reason|, to be spelled by TextOf. Only a live hold of another run
  /// makes it wait, and it changes no entry that it did not make.
  virtual std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                                 int64_t wait_ms,
                                                 bool* held_elsewhere,
                                                 std::string* reason) = 0;
  /// After the last FlushCopies of a move: what the run left of its own in
  /// the working folder goes where it may (on Windows, old files set aside
  /// that nothing holds any more).
  virtual void EndMove() {}
  /// The lines for korvane.log that the calls since the last one gave,
  /// spelled as TextOf spells (on Windows: old files set aside, put back
  /// or removed, and who holds a file that could not be replaced).
  virtual std::vector<std::string> TakeLogLines() { return {}; }
  /// Whether two file names are equal, letter case ignored by the user's
  /// rules.
  virtual bool SameNameIgnoringCase(const std::string& a,
                                    const std::string& b) = 0;
  /// Whether a file system that ignores letter case may take |a| and |b| for
  /// one entry's name: case ignored by the system's own table (on Windows,
  /// the one NTFS folds names with), whatever the user's rules.
  /// Here: the letters A to Z as a to z.
  virtual bool SameEntryName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
      const char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
      if (x != y) return false;
    }
    return true;
  }
  /// Whether two existing folders are one folder on disk.
  virtual bool SameFolder(const std::string& a, const std::string& b) = 0;

  // Whole text files.
  /// Fails with "Cannot open file <path>".
  virtual bool ReadFile(const std::string& path, std::string* contents,
                        std::string* err) = 0;
  /// As ReadFile, where |path| is a plain file of its folder itself. A link
  /// (or reparse point) there, or a file with a second name, is not read:
  /// |*own| is false and |contents| stays empty.
  virtual bool ReadOwnFile(const std::string& path, std::string* contents,
                           bool* own, std::string* err) = 0;
  /// Replaces |path| in one step with the pieces of |text|, one after the
  /// other; on failure the old file stays whole. Fails with "Cannot create
  /// file <path>" (also for a read-only file) or "Stream write error".
  virtual bool ReplaceFile(const std::string& path,
                           const std::vector<std::string>& text,
                           std::string* err) = 0;
  /// Appends |contents| to |path|, creating it when missing.
  virtual bool AppendFile(const std::string& path, const std::string& contents,
                          std::string* err) = 0;

  // Registry, read only.
  /// Opens |key| below HKEY_LOCAL_MACHINE for reading. nullptr with an empty
  /// |err| when the key does not open; nullptr with |err| set when the
  /// registry itself cannot be read.
  virtual std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                                      std::string* err) = 0;

  // User interface.
  /// Writes |line| and a line end to standard output.
  virtual void Echo(const std::string& line) = 0;
  /// Whether someone can see a notice and answer it: a visible window
  /// station on Windows, a controlling terminal on Linux. Yes unless the
  /// platform knows otherwise.
  virtual bool CanAnswerNotice() { return true; }
  /// Shows |text| to the user and returns once the user has closed it.
  /// Asked for only where CanAnswerNotice().
  virtual void Notice(const std::string& caption, const std::string& text) = 0;
  /// Writes |text| to standard error, for what could be kept nowhere else.
  virtual void WriteError(const std::string& text) = 0;
  /// Whether a viewer opened on korvane.log would be seen: a visible window
  /// station on Windows, a graphical session on Linux. Yes unless the
  /// platform knows otherwise.
  virtual bool CanSeeLogViewer() { return true; }
  /// Opens korvane.log for the user to read; does not wait. Asked for only
  /// where CanSeeLogViewer().
  virtual void OpenLogViewer(const std::string& log_path) = 0;
};

/// The platform the program is running on, given main's arguments.
std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv);

}  // namespace korvane

#endif  // KORVANE_PLATFORM_PLATFORM_H_
