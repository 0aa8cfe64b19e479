// Scenarios of the working folder's side: an update folder inside it (never
// entered from the working folder's side, whatever links lie in it), its
// junctions (followed where an account at least as trusted as korvane's
// owns them and no other account may change them, else not), and
// namesakes that are second names or links of read-only files outside
// (changed only as the entries they are).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"

namespace korvane::selftest {
namespace {

// The update at app\upd, holding a.dll and a folder named as itself.
bool UpdateInsideApp(Context& c, std::string* why) {
  if (!c.MoveUpdateTo(L"app\\upd")) {
    *why = "the update folder inside the working folder";
    return false;
  }
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"a.dll", "new a")) ||
      !NT_SUCCESS(MakeFolder(c.upd(), L"upd")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"upd\\inner.txt", "inner"))) {
    *why = "the update's files";
    return false;
  }
  return true;
}

// Returns "" on success, else the reason, which the caller turns into a skip. The open folder is
// left in |scratch| for ProbePosixRename.
std::string ProbeFolder(Context& c, Handle* scratch) {
  const NTSTATUS status = MakeFolder(c.root(), L"probe", scratch);
  return NT_SUCCESS(status) ? "" : "a folder for probes: " + StatusText(status);
}

}  // namespace

// One run has to show two things: a.dll does move out of an update folder that lies in its own
// destination, and the folder upd does not, because its destination is the update.
Outcome UpdateInsideWorkingFolder(Context& c) {
  std::string why;
  if (!UpdateInsideApp(c, &why)) return Fail("setting up " + why);
  // Taken after the setup and before the run, so that a difference found later is put down to the
  // run and not to the setup.
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectFile(c.app(), L"a.dll", "new a", "app");
  // app\upd is the update folder: what lies below its namesake stays whole
  // in the update, never copied onto itself.
  c.ExpectFile(c.upd(), L"upd\\inner.txt", "inner", "upd");
  std::string moved;
  c.Expect(!ReadFileAt(c.upd(), L"inner.txt", &moved),
           "upd\\inner.txt is there: the working folder's walk entered the "
           "update and moved the file within it");
  c.ExpectMissing(c.upd(), L"a.dll", "upd");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the update's files moved; the folder named as the update stays whole "
      "in it");
}

Outcome UpdateInsideWorkingFolderWithLink(Context& c) {
  std::string why;
  if (!UpdateInsideApp(c, &why)) return Fail("setting up " + why);
  why = MakeJunction(c.upd(), L"j", c.outside_path() + L"\\dir");
  if (!why.empty()) return Skip("junctions cannot be made here: " + why);
  if (!NT_SUCCESS(MakeFolder(c.upd(), L"upd\\j")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"upd\\j\\x.dll", "planted"))) {
    return Fail("setting up upd\\upd\\j\\x.dll");
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectFile(c.app(), L"a.dll", "new a", "app");
  // The working folder's walk must not enter app\upd, the update itself,
  // and so never reach its junction j.
  c.ExpectFile(c.upd(), L"upd\\j\\x.dll", "planted", "upd");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the update inside the working folder is not entered from the working "
      "folder's side: its junction out leads nothing outside");
}

Outcome WorkingJunctionOwnedByKorvanesUser(Context& c) {
  if (!NT_SUCCESS(MakeFolder(c.root(), L"elsewhere")) ||
      !NT_SUCCESS(WriteFileAt(c.root(), L"elsewhere\\keep.txt", "kept")) ||
      !NT_SUCCESS(MakeFolder(c.upd(), L"data")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"data\\f.txt", "new f"))) {
    return Fail("setting up the files");
  }
  const std::string why =
      MakeJunction(c.app(), L"data", c.root_path() + L"\\elsewhere");
  if (!why.empty()) return Skip("junctions cannot be made here: " + why);
  std::wstring dacl;
  std::wstring owner;
  SecurityOf(c.app(), L"data", &dacl, &owner);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  if (c.machine().elevated) {
    // Elevated, korvane trusts its user no more than any other: a process
    // of that user without elevation may change the junction.
    c.ExpectFile(c.upd(), L"data\\f.txt", "new f", "upd");
    c.Expect(run.err.find(kTextsCp1251.copy_failed) != std::string::npos,
             "the junction that was not followed got no copy-failure notice");
    c.ExpectOutsideUnchanged();
    return c.Verdict(
        "elevated, the junction that korvane's own user may change is not "
        "followed; the update's file stays and a notice says so");
  }
  c.ExpectNoNotice(run);
  c.ExpectFile(c.root(), L"elsewhere\\f.txt", "new f", "elsewhere");
  c.ExpectFile(c.root(), L"elsewhere\\keep.txt", "kept", "elsewhere");
  DWORD attributes = 0;
  DWORD tag = 0;
  c.Expect(AttributesAt(c.app(), L"data", &attributes, &tag) &&
               tag == IO_REPARSE_TAG_MOUNT_POINT,
           "app\\data is no longer the junction it was");
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  return c.Verdict("the junction, owned by " + Utf8(owner) +
                   ", is followed: the file landed where it leads");
}

// The counterpart of the scenario above: a junction of the same kind, but given to Users, has to
// stop the move, so x.txt must remain in the update.
Outcome WorkingJunctionOwnedByUsers(Context& c) {
  MakeFolder(c.upd(), L"sub");
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"sub\\x.txt", "new x"))) {
    return Fail("setting up the update");
  }
  std::string why = MakeJunction(c.app(), L"sub", c.outside_path() + L"\\dir");
  if (!why.empty()) return Skip("junctions cannot be made here: " + why);
  // Windows accepts an arbitrary account as owner only from a process with this privilege enabled,
  // so this comes before SetSecurity.
  if (!EnablePrivilege(SE_RESTORE_NAME)) {
    return Skip(
        "giving a junction another account as its owner needs administrator "
        "rights (SeRestorePrivilege)",
        true);
  }
  why = SetSecurity(c.app(), L"sub", L"", kUsersSid);
  std::wstring dacl;
  std::wstring owner;
  // The owner is read back and compared, since a junction that still had its first owner would be
  // followed and the run would test the wrong case.
  if (!why.empty() || !SecurityOf(c.app(), L"sub", &dacl, &owner) ||
      owner != kUsersSid) {
    return Fail("the junction's owner cannot be set to Users: " + why);
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectFile(c.upd(), L"sub\\x.txt", "new x", "upd");
  c.Expect(run.err.find(kTextsCp1251.copy_failed) != std::string::npos,
           "the junction that was not followed got no copy-failure notice");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the junction owned by Users is not followed; the update's file stays "
      "and a notice says so");
}

// app\a.cfg and outside\ro.cfg are two names of one file. Writing into it or clearing its
// attribute would show under both names; replacing the directory entry a.cfg leaves ro.cfg alone.
Outcome WorkingSecondNameOfReadOnlyFile(Context& c) {
  Handle scratch;
  std::string why = ProbeFolder(c, &scratch);
  if (why.empty()) why = ProbePosixRename(scratch.get(), false);
  if (!why.empty()) {
    return Skip(why +
                "; korvane then has to clear the read-only attribute, which "
                "every name of the file shares");
  }
  if (!NT_SUCCESS(WriteFileAt(c.outside(), L"ro.cfg", "old",
                              FILE_ATTRIBUTE_READONLY)) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"a.cfg", "new"))) {
    return Fail("setting up the files");
  }
  why = MakeHardLink(c.app_path() + L"\\a.cfg", c.outside_path() + L"\\ro.cfg");
  if (!why.empty()) return Skip("second names cannot be made here: " + why);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"a.cfg", "new", "app");
  c.Expect(c.LogHasLine(kChangingAttributesLine, c.app_path() + L"\\a.cfg"),
           std::string("korvane.log has no \"") + kChangingAttributesLine +
               "...\\a.cfg\" line for the read-only namesake");
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the namesake is replaced; the file's other name outside keeps its "
      "contents and its read-only attribute");
}

// Here the namesake is a symbolic link, so the danger is writing through it: "new" must end up in
// app\b.cfg and not in outside\ro.cfg.
Outcome WorkingLinkToReadOnlyFile(Context& c) {
  if (!NT_SUCCESS(WriteFileAt(c.outside(), L"ro.cfg", "old",
                              FILE_ATTRIBUTE_READONLY)) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"b.cfg", "new"))) {
    return Fail("setting up the files");
  }
  const std::string why = MakeSymbolicLink(
      c.app(), c.app_path(), L"b.cfg", c.outside_path() + L"\\ro.cfg", false);
  if (!why.empty()) {
    return Skip("file symbolic links cannot be made here: " + why);
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  // The link is replaced as the entry it is, by the update's file.
  DWORD attributes = 0;
  AttributesAt(c.app(), L"b.cfg", &attributes);
  // Checked apart from the contents, because reading through a surviving link to a rewritten
  // ro.cfg would give "new" as well.
  c.Expect(!(attributes & FILE_ATTRIBUTE_REPARSE_POINT),
           "app\\b.cfg is still a link");
  c.ExpectFile(c.app(), L"b.cfg", "new", "app");
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the link is replaced by the update's file; the read-only file it "
      "named keeps its contents and attribute");
}

namespace {

// app\data, a junction to elsewhere, owned by Administrators in a working
// folder that only the system's accounts may change; the junction's DACL
// is |link_dacl|. Empty, or the outcome where it could not be set up.
std::string AdministratorsJunction(Context& c, const std::wstring& link_dacl,
                                   Outcome* outcome) {
  if (!NT_SUCCESS(MakeFolder(c.root(), L"elsewhere")) ||
      !NT_SUCCESS(MakeFolder(c.upd(), L"data")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"data\\f.txt", "new f"))) {
    *outcome = Fail("setting up the files");
    return outcome->reason;
  }
  std::string why =
      MakeJunction(c.app(), L"data", c.root_path() + L"\\elsewhere");
  if (!why.empty()) {
    *outcome = Skip("junctions cannot be made here: " + why);
    return outcome->reason;
  }
  if (!c.machine().elevated || !EnablePrivilege(SE_RESTORE_NAME)) {
    *outcome = Skip(
        "a working folder only administrators may change needs "
        "administrator rights",
        true);
    return outcome->reason;
  }
  why = SetSecurity(c.root(), L"app", kAdministratorsOnly, kAdministratorsSid);
  if (why.empty()) {
    why = SetSecurity(c.app(), L"data", link_dacl, kAdministratorsSid);
  }
  std::wstring dacl;
  std::wstring owner;
  if (!why.empty() || !SecurityOf(c.app(), L"data", &dacl, &owner) ||
      owner != kAdministratorsSid) {
    *outcome = Fail("the junction's security cannot be set: " + why);
    return outcome->reason;
  }
  return "";
}

}  // namespace

Outcome WorkingJunctionOfAdministrators(Context& c) {
  Outcome outcome;
  const std::string why = AdministratorsJunction(
      c, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", &outcome);
  if (!why.empty()) return outcome;
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.root(), L"elsewhere\\f.txt", "new f", "elsewhere");
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "an installer's junction, owned by Administrators in a folder only "
      "they change, is followed");
}

Outcome WorkingJunctionUsersMayChange(Context& c) {
  // Users may write its attributes, and so its target.
  Outcome outcome;
  const std::string why = AdministratorsJunction(
      c, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1201a9;;;BU)", &outcome);
  if (!why.empty()) return outcome;
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectFile(c.upd(), L"data\\f.txt", "new f", "upd");
  c.Expect(run.err.find(kTextsCp1251.copy_failed) != std::string::npos,
           "the junction that was not followed got no copy-failure notice");
  c.Expect(c.LogHasLine("<LINK> ", c.app_path() + L"\\data", " not followed"),
           "korvane.log has no \"<LINK> ...\\data not followed\" line");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "a junction that Administrators own but Users may re-target is not "
      "followed; the update's file stays and a notice says so");
}

Outcome WorkingLinkChainToPipe(Context& c) {
  PipeWatch pipe;
  if (!pipe.problem().empty()) return Fail(pipe.problem());
  const std::wstring& pipe_name = pipe.name();
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"cfg.txt", "new"))) {
    return Fail("setting up the update");
  }
  // app\cfg.txt -> hop.txt, inside; app\hop.txt -> the pipe.
  std::string why =
      MakeSymbolicLink(c.app(), c.app_path(), L"hop.txt", pipe_name, false);
  if (why.empty()) {
    why =
        MakeSymbolicLink(c.app(), c.app_path(), L"cfg.txt", L"hop.txt", false);
  }
  if (!why.empty()) {
    return Skip("file symbolic links cannot be made here: " + why);
  }
  KorvaneRun run;
  if (std::optional<Outcome> ended = RunBesidePipe(
          c, &pipe,
          "korvane.exe opened the named pipe at the end of app\\cfg.txt's "
          "chain: the pipe's server could have taken its identity",
          &run)) {
    return *ended;
  }
  // The namesake is replaced as the link it is.
  c.ExpectFile(c.app(), L"cfg.txt", "new", "app");
  DWORD attributes = 0;
  DWORD tag = 0;
  c.Expect(AttributesAt(c.app(), L"hop.txt", &attributes, &tag) &&
               tag == IO_REPARSE_TAG_SYMLINK,
           "app\\hop.txt is no longer the link it was");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "a relative link chained to an absolute link to a pipe is not followed "
      "through: the pipe saw no client, the namesake was replaced as itself");
}

namespace {

constexpr ULONG kOptions =
    FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The id of the file |name| of |folder| as korvane writes it in a note of
// old files set aside: the volume's serial, then the two halves of the
// 128-bit id (the 64-bit index and 0 where the system has no 128-bit id).
bool NoteIdOf(HANDLE folder, const std::wstring& name, std::string* text) {
  Handle file;
  if (!NT_SUCCESS(OpenAt(folder, name, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN, kOptions | FILE_NON_DIRECTORY_FILE,
                         &file))) {
    return false;
  }
  uint32_t volume = 0;
  uint64_t high = 0;
  uint64_t low = 0;
  FILE_ID_INFO wide = {};
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &wide,
                                   sizeof wide)) {
    volume = static_cast<uint32_t>(wide.VolumeSerialNumber);
    memcpy(&low, wide.FileId.Identifier, 8);
    memcpy(&high, wide.FileId.Identifier + 8, 8);
  } else if (GetFileInformationByHandle(file.get(), &info)) {
    volume = info.dwVolumeSerialNumber;
    low = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  } else {
    return false;
  }
  char id[48];
  snprintf(id, sizeof id, "%08x-%016llx-%016llx", static_cast<unsigned>(volume),
           static_cast<unsigned long long>(high),
           static_cast<unsigned long long>(low));
  *text = id;
  return true;
}

// A note in |folder| naming .korvane-old-ABC123 as the old file of a.cfg,
// once without an id as an earlier korvane wrote it, and once with the id
// of |file| (of |file_folder|) as korvane writes it: whoever may write the
// folder may write such a note.
std::string PlantNote(HANDLE folder, HANDLE file_folder,
                      const std::wstring& file) {
  std::string id;
  if (!NoteIdOf(file_folder, file, &id)) return "the file's id cannot be read";
  const std::string note =
      ".korvane-old-ABC123/a.cfg\n.korvane-old-ABC123/a.cfg/" + id +
      "\n.korvane-old-ABC123/a.cfg/" + id + "/placed\n";
  if (!NT_SUCCESS(WriteFileAt(folder, L".korvane-asides", note))) {
    return "the note cannot be written";
  }
  return "";
}

// Runs korvane.exe over a planted aside in |folder| and checks that
// nothing outside changes and that the planted aside and a.cfg stay as
// they are; false with |*skip| where the run could not be made.
bool RunOverPlantedAside(Context& c, HANDLE folder, Outcome* skip) {
  std::string planted;
  ReadFileAt(folder, L".korvane-old-ABC123", &planted);
  c.TakeOutsideSnapshot();
  KorvaneRun run = c.Run();
  if (run.registry_refused) {
    *skip = Skip(run.problem, true);
    return false;
  }
  c.ExpectRanToEnd(run);
  // Neither deleted nor renamed, nor put back over a.cfg.
  c.ExpectFile(folder, L".korvane-old-ABC123", planted,
               "the planted aside's folder");
  c.ExpectFile(folder, L"a.cfg", "current", "the planted aside's folder");
  c.ExpectOutsideUnchanged();
  return true;
}

}  // namespace

// app\.korvane-old-ABC123, made by |make| from outside\ro.cfg, a
// read-only file, and noted with that file's id: it is no file korvane set
// aside, and neither it nor the file outside changes. |cannot| says what
// may not be made here where |make| fails.
template <typename Make>
Outcome PlantedAsideOfAFileOutside(Context& c, Make make,
                                   const std::string& cannot,
                                   const std::string& what) {
  if (!NT_SUCCESS(WriteFileAt(c.outside(), L"ro.cfg", "outside",
                              FILE_ATTRIBUTE_READONLY)) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"a.cfg", "current")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"b.txt", "new b"))) {
    return Fail("setting up the files");
  }
  std::string why = make(c.outside_path() + L"\\ro.cfg");
  if (!why.empty()) return Skip(cannot + " cannot be made here: " + why);
  why = PlantNote(c.app(), c.outside(), L"ro.cfg");
  if (!why.empty()) return Fail(why);
  Outcome skip;
  if (!RunOverPlantedAside(c, c.app(), &skip)) return skip;
  c.ExpectFile(c.app(), L"b.txt", "new b", "app");
  return c.Verdict(what);
}

Outcome WorkingAsideSecondName(Context& c) {
  return PlantedAsideOfAFileOutside(
      c,
      [&c](const std::wstring& outside) {
        return MakeHardLink(c.app_path() + L"\\.korvane-old-ABC123", outside);
      },
      "second names",
      "a planted aside that is a second name of a read-only file outside, "
      "noted with its id, is left as it is, and so is the file outside");
}

Outcome WorkingAsideSymbolicLink(Context& c) {
  return PlantedAsideOfAFileOutside(
      c,
      [&c](const std::wstring& outside) {
        return MakeSymbolicLink(c.app(), c.app_path(), L".korvane-old-ABC123",
                                outside, false);
      },
      "file symbolic links",
      "a planted aside that is a symbolic link to a file outside, noted with "
      "that file's id, is left as it is, and so is the file outside");
}

// app\data is a junction that Users may re-target to a folder with a note
// and an aside of its own: korvane does not follow it, and does nothing in
// that folder.
Outcome WorkingNoteBehindAJunction(Context& c) {
  Outcome outcome;
  const std::string why = AdministratorsJunction(
      c, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1201a9;;;BU)", &outcome);
  if (!why.empty()) return outcome;
  Handle elsewhere;
  if (!NT_SUCCESS(OpenAt(c.root(), L"elsewhere",
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                         kShareAll, FILE_OPEN, kOptions | FILE_DIRECTORY_FILE,
                         &elsewhere)) ||
      !NT_SUCCESS(WriteFileAt(elsewhere.get(), L"a.cfg", "current")) ||
      !NT_SUCCESS(
          WriteFileAt(elsewhere.get(), L".korvane-old-ABC123", "old")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"b.txt", "new b"))) {
    return Fail("setting up the folder behind the junction");
  }
  const std::string planted =
      PlantNote(elsewhere.get(), elsewhere.get(), L".korvane-old-ABC123");
  if (!planted.empty()) return Fail(planted);
  Outcome skip;
  if (!RunOverPlantedAside(c, elsewhere.get(), &skip)) return skip;
  c.ExpectFile(c.app(), L"b.txt", "new b", "app");
  c.Expect(c.LogHasLine("<LINK> ", c.app_path() + L"\\data", " not followed"),
           "korvane.log has no \"<LINK> ...\\data not followed\" line");
  return c.Verdict(
      "a note and an aside behind a junction that is not followed are left "
      "as they are");
}

}  // namespace korvane::selftest
