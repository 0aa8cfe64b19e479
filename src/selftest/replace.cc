// Scenarios of what a replace keeps: targets other programs hold open, the
// old file's DACL, owner and creation time, named streams, and two names
// that differ only by case.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"

namespace korvane::selftest {
namespace {

// A handle opened with this sharing leaves others free to write, rename or delete the file, which
// is what lets a replace succeed while the file is held.
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Synchronous access gives the handle a file position of its own, which ReadThrough needs for
// SetFilePointerEx and for ReadFile without an OVERLAPPED. The last flag makes the open fail on a
// folder.
constexpr ULONG kFileOptions = FILE_SYNCHRONOUS_IO_NONALERT |
                               FILE_OPEN_FOR_BACKUP_INTENT |
                               FILE_NON_DIRECTORY_FILE;
// 2001-02-03 04:05:06 UTC, as a file time.
constexpr int64_t kOldCreationTime = 126253407060000000LL;

// Runs |probe| in a folder "probe" of the scenario's root and returns "" or the reason the
// scenario cannot be tried here. Call it before TakeOutsideSnapshot: the folder is then among the
// root's known names, while one made later would be reported as new.
std::string ProbeIn(Context& c, std::string (*probe)(HANDLE), Handle* scratch) {
  const NTSTATUS status = MakeFolder(c.root(), L"probe", scratch);
  if (!NT_SUCCESS(status)) return "a folder for probes: " + StatusText(status);
  return probe(scratch->get());
}

// Reads up to 256 bytes from the start through a handle that is already open, so it sees the file
// the handle belongs to, whatever now bears its name. A failed read gives "", which the caller's
// comparison counts as a mismatch.
std::string ReadThrough(HANDLE file) {
  LARGE_INTEGER zero = {};
  SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
  char buffer[256];
  DWORD got = 0;
  if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return "";
  return std::string(buffer, got);
}

void ExpectNoTemporaryFile(Context& c) {
  std::string left;
  for (const auto& [path, node] : Snap(c.app())) {
    if (path.find(L".korvane-") != std::wstring::npos) left += " " + Utf8(path);
  }
  c.Expect(left.empty(), "temporary files left in app:" + left);
}

// Fixes the second argument of ProbePosixRename, since ProbeIn takes a function of the handle
// alone.
std::string HeldTargetProbe(HANDLE scratch) {
  return ProbePosixRename(scratch, true);
}

// Runs korvane.exe while |name| of the working folder is held open as
// |access| and |share| ask (|what|: what is held), and |also| (where given)
// has done more with the holder's handle; the run, and what the holder
// reads through its handle after it. The outcome where the scenario ends
// there, else none.
std::optional<Outcome> RunWhileHeld(
    Context& c, const wchar_t* name, ACCESS_MASK access, ULONG share,
    const std::string& what, KorvaneRun* run, std::string* seen_by_holder,
    const std::function<std::optional<Outcome>(HANDLE)>& also = nullptr) {
  Handle held;
  const NTSTATUS status =
      OpenAt(c.app(), name, access, share, FILE_OPEN, kFileOptions, &held);
  if (!NT_SUCCESS(status)) {
    return Fail("holding the " + what + ": " + StatusText(status));
  }
  if (also) {
    if (std::optional<Outcome> ended = also(held.get())) return ended;
  }
  c.TakeOutsideSnapshot();
  *run = c.Run();
  *seen_by_holder = ReadThrough(held.get());
  held.Close();
  if (run->registry_refused) return Skip(run->problem, true);
  c.ExpectRanToEnd(*run);
  return std::nullopt;
}

}  // namespace

Outcome TargetHeldWithoutDeleteSharing(Context& c) {
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"held.dll", "new held")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"free.dll", "new free")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"held.dll", "old held")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"free.dll", "old free"))) {
    return Fail("setting up the files");
  }
  KorvaneRun run;
  std::string seen_by_holder;
  if (std::optional<Outcome> ended =
          RunWhileHeld(c, L"held.dll", GENERIC_READ, FILE_SHARE_READ, "target",
                       &run, &seen_by_holder)) {
    return *ended;
  }
  c.ExpectCopyFailureNotice(run, L"held.dll");
  c.ExpectFile(c.app(), L"held.dll", "old held", "app");
  c.ExpectFile(c.app(), L"free.dll", "new free", "app");
  c.ExpectFile(c.upd(), L"held.dll", "new held", "upd");
  c.ExpectUpdateHoldsOnly({L"held.dll"});
  ExpectNoTemporaryFile(c);
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the held target stays whole, its source stays, a notice says so; the "
      "free file moved");
}

Outcome TargetHeldWithDeleteSharing(Context& c) {
  Handle scratch;
  const std::string why = ProbeIn(c, HeldTargetProbe, &scratch);
  if (!why.empty()) return Skip(why);
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"av.dll", "new av")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"av.dll", "old av"))) {
    return Fail("setting up the files");
  }
  // As a virus scanner or an indexer holds a file: reading, sharing all.
  KorvaneRun run;
  std::string seen_by_holder;
  if (std::optional<Outcome> ended =
          RunWhileHeld(c, L"av.dll", GENERIC_READ, kShareAll, "target", &run,
                       &seen_by_holder)) {
    return *ended;
  }
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"av.dll", "new av", "app");
  // Replaced in one step: the holder still reads the old file, which a
  // write in place would have changed under it.
  c.Expect(seen_by_holder == "old av",
           "the holder's handle reads \"" + seen_by_holder +
               "\": the target was written in place, not replaced");
  c.ExpectUpdateHoldsOnly({});
  ExpectNoTemporaryFile(c);
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the held target is replaced in one step; the holder keeps reading "
      "the old file");
}

Outcome TargetHeldSecondName(Context& c) {
  if (!NT_SUCCESS(WriteFileAt(c.outside(), L"shared.cfg", "old shared")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"shared.cfg", "new shared")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"free.cfg", "new free"))) {
    return Fail("setting up the files");
  }
  const std::string why = MakeHardLink(c.app_path() + L"\\shared.cfg",
                                       c.outside_path() + L"\\shared.cfg");
  if (!why.empty()) return Skip("second names cannot be made here: " + why);
  // Held as a program that reads and writes it holds it: the rename over it
  // is refused, a write through it is not.
  KorvaneRun run;
  std::string seen_by_holder;
  if (std::optional<Outcome> ended =
          RunWhileHeld(c, L"shared.cfg", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, "namesake", &run,
                       &seen_by_holder)) {
    return *ended;
  }
  c.ExpectCopyFailureNotice(run, L"shared.cfg");
  c.Expect(seen_by_holder == "old shared",
           "the holder's handle reads \"" + seen_by_holder +
               "\": the update's file was written through the second name");
  c.ExpectFile(c.app(), L"shared.cfg", "old shared", "app");
  c.ExpectFile(c.upd(), L"shared.cfg", "new shared", "upd");
  c.ExpectFile(c.app(), L"free.cfg", "new free", "app");
  c.ExpectUpdateHoldsOnly({L"shared.cfg"});
  ExpectNoTemporaryFile(c);
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "a held namesake that is a second name of a file outside is not written "
      "through: the file outside keeps its bytes, the update's file stays "
      "with a notice");
}

// The checks of a held namesake that korvane may not write in place: the
// copy fails with its notice, the old bytes stay (as the holder reads them
// too), the update's file stays and the free one moves.
void ExpectNotWrittenInPlace(Context& c, const KorvaneRun& run,
                             const wchar_t* name, const std::string& old_bytes,
                             const std::string& new_bytes,
                             const std::string& seen_by_holder) {
  c.ExpectCopyFailureNotice(run, name);
  // The holder reads the first bytes of the file.
  c.Expect(!seen_by_holder.empty() &&
               old_bytes.compare(0, seen_by_holder.size(), seen_by_holder) == 0,
           "the holder's handle reads \"" + seen_by_holder.substr(0, 40) +
               "\": the update's file was written in place");
  c.ExpectFile(c.app(), name, old_bytes, "app");
  c.ExpectFile(c.upd(), name, new_bytes, "upd");
  c.ExpectFile(c.app(), L"free.cfg", "new free", "app");
  c.ExpectUpdateHoldsOnly({name});
  ExpectNoTemporaryFile(c);
  c.ExpectOutsideUnchanged();
}

Outcome TargetHeldLocked(Context& c) {
  const std::string old_bytes = "old database, locked by its program";
  if (!NT_SUCCESS(WriteFileAt(c.app(), L"db.dat", old_bytes)) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"db.dat", "new database")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"free.cfg", "new free"))) {
    return Fail("setting up the files");
  }
  // Held as a program that reads and writes it holds it, with a lock on
  // a few of its bytes: the rename over it is refused, and a write in place
  // would stop at the lock half done.
  KorvaneRun run;
  std::string seen_by_holder;
  if (std::optional<Outcome> ended = RunWhileHeld(
          c, L"db.dat", GENERIC_READ | GENERIC_WRITE,
          FILE_SHARE_READ | FILE_SHARE_WRITE, "namesake", &run, &seen_by_holder,
          [](HANDLE held) -> std::optional<Outcome> {
            OVERLAPPED at = {};
            at.Offset = 4;
            if (!LockFileEx(held, LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &at)) {
              return Skip("no byte-range lock here: " +
                          ErrorText(GetLastError()));
            }
            return std::nullopt;
          })) {
    return *ended;
  }
  ExpectNotWrittenInPlace(c, run, L"db.dat", old_bytes, "new database",
                          seen_by_holder);
  return c.Verdict(
      "a held namesake with a byte-range lock of its holder is not written "
      "in place: it keeps its bytes, the update's file stays with a notice");
}

Outcome TargetHeldMapped(Context& c) {
  const std::string old_bytes = "old data, mapped by its program";
  if (!NT_SUCCESS(WriteFileAt(c.app(), L"data.bin", old_bytes)) ||
      !NT_SUCCESS(
          WriteFileAt(c.upd(), L"data.bin", "new data, longer than the old")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"free.cfg", "new free"))) {
    return Fail("setting up the files");
  }
  // Held and mapped as a program maps its data: a write in place would
  // change the bytes under the mapping, which no write refuses.
  HANDLE mapping = nullptr;
  const void* view = nullptr;
  KorvaneRun run;
  std::string seen_by_holder;
  std::optional<Outcome> ended = RunWhileHeld(
      c, L"data.bin", GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, "namesake", &run, &seen_by_holder,
      [&](HANDLE held) -> std::optional<Outcome> {
        mapping =
            CreateFileMappingW(held, nullptr, PAGE_READONLY, 0, 0, nullptr);
        view = mapping != nullptr
                   ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)
                   : nullptr;
        if (view == nullptr) {
          return Fail("mapping the namesake: " + ErrorText(GetLastError()));
        }
        return std::nullopt;
      });
  std::string seen_in_view;
  if (view != nullptr) {
    seen_in_view.assign(static_cast<const char*>(view), old_bytes.size());
    UnmapViewOfFile(view);
  }
  if (mapping != nullptr) CloseHandle(mapping);
  if (ended) return *ended;
  ExpectNotWrittenInPlace(c, run, L"data.bin", old_bytes,
                          "new data, longer than the old", seen_by_holder);
  c.Expect(seen_in_view == old_bytes,
           "the mapping reads \"" + seen_in_view + "\"");
  return c.Verdict(
      "a held namesake that its holder maps is not written in place: the "
      "mapping keeps its bytes, the update's file stays with a notice");
}

Outcome TargetHeldCompressed(Context& c) {
  // Compressible, and large enough that the system compresses it.
  std::string old_bytes;
  while (old_bytes.size() < 64 * 1024) old_bytes += "old compressed data ";
  if (!NT_SUCCESS(WriteFileAt(c.app(), L"packed.dll", old_bytes)) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"packed.dll", "new packed")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"free.cfg", "new free"))) {
    return Fail("setting up the files");
  }
  // As CompactOS or compact /exe leaves a file: its data held by the WOF
  // provider behind a reparse point, its main stream not what a reader
  // sees (FSCTL_SET_EXTERNAL_BACKING, WOF_PROVIDER_FILE, XPRESS4K).
  {
    Handle file;
    const NTSTATUS status =
        OpenAt(c.app(), L"packed.dll", GENERIC_READ | GENERIC_WRITE, 0,
               FILE_OPEN, kFileOptions, &file);
    if (!NT_SUCCESS(status)) {
      return Fail("opening the namesake: " + StatusText(status));
    }
    constexpr DWORD kSetExternalBacking = 0x0009030C;
    const ULONG backing[5] = {1, 2, 1, 0, 0};  // WOF file provider, XPRESS4K
    DWORD returned = 0;
    if (!DeviceIoControl(file.get(), kSetExternalBacking,
                         const_cast<ULONG*>(backing), sizeof backing, nullptr,
                         0, &returned, nullptr)) {
      return Skip("no WOF compression here: " + ErrorText(GetLastError()));
    }
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag,
                                      sizeof tag) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return Skip("the file system left the file without a reparse point");
    }
  }
  KorvaneRun run;
  std::string seen_by_holder;
  if (std::optional<Outcome> ended = RunWhileHeld(
          c, L"packed.dll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
          "namesake", &run, &seen_by_holder)) {
    return *ended;
  }
  ExpectNotWrittenInPlace(c, run, L"packed.dll", old_bytes, "new packed",
                          seen_by_holder);
  return c.Verdict(
      "a held namesake compressed by WOF is not written in place: it keeps "
      "what a reader sees, the update's file stays with a notice");
}

// Gives the target a DACL and, where possible, an owner that a newly made file would not get, then
// compares both before and after the run. Without that difference, a replace that lost them could
// pass by chance.
Outcome ReplaceKeepsDaclAndOwner(Context& c) {
  Handle scratch;
  std::string why = ProbeIn(c, ProbeDacl, &scratch);
  if (!why.empty()) return Skip(why);
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"acl.dll", "new")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"acl.dll", "old")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"fresh.dll", "fresh"))) {
    return Fail("setting up the files");
  }
  // The owner a new file gets here; the target is given another, trusted
  // one where this account may set it.
  std::wstring dacl;
  std::wstring fresh_owner;
  SecurityOf(c.app(), L"fresh.dll", &dacl, &fresh_owner);
  std::wstring owner;
  // Setting a foreign owner needs the restore privilege. The choice avoids the owner a new file
  // gets: if that is S-1-5-18 (the system account), the target gets S-1-5-32-544 (the
  // Administrators group), otherwise it gets S-1-5-18. Without the privilege |owner| stays empty.
  if (EnablePrivilege(SE_RESTORE_NAME)) {
    owner = fresh_owner == L"S-1-5-18" ? L"S-1-5-32-544" : L"S-1-5-18";
  }
  // "P" protects the DACL from inherited entries, so it differs from what a new file in app
  // inherits. The account's own entry keeps full access, because korvane.exe runs under the same
  // account and must still be able to replace the file.
  why = SetSecurity(
      c.app(), L"acl.dll",
      L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + OwnUserSid() + L")(A;;FR;;;BU)",
      owner);
  if (!why.empty()) return Fail("setting the target's DACL: " + why);
  // The text read back is the reference, not the string set above, since the system may write the
  // same entries in another form.
  std::wstring dacl_before;
  std::wstring owner_before;
  if (!SecurityOf(c.app(), L"acl.dll", &dacl_before, &owner_before)) {
    return Fail("reading the target's DACL");
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"acl.dll", "new", "app");
  std::wstring dacl_after;
  std::wstring owner_after;
  SecurityOf(c.app(), L"acl.dll", &dacl_after, &owner_after);
  c.Expect(dacl_after == dacl_before, "the DACL was " + Utf8(dacl_before) +
                                          ", now it is " + Utf8(dacl_after));
  // Compared only if another owner was set; the verdict says so when it was not.
  if (!owner.empty()) {
    c.Expect(owner_after == owner_before,
             "the owner was " + Utf8(owner_before) + ", now it is " +
                 Utf8(owner_after));
  }
  c.ExpectOutsideUnchanged();
  return c.Verdict(owner.empty()
                       ? "the DACL is kept (the owner was not checked: "
                         "setting another owner needs administrator rights)"
                       : "the DACL and the owner " + Utf8(owner) +
                             " are kept (a new file gets " + Utf8(fresh_owner) +
                             ")");
}

// Dates the target far in the past, so a replaced file that merely got the time of the run cannot
// match.
Outcome ReplaceKeepsCreationTime(Context& c) {
  Handle scratch;
  std::string why = ProbeIn(c, ProbeCreationTime, &scratch);
  if (!why.empty()) return Skip(why);
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"ct.dll", "new")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"ct.dll", "old"))) {
    return Fail("setting up the files");
  }
  // Has to follow the writing of the file and precede the run, as it dates the file that
  // korvane.exe will replace.
  why = SetCreationTime(c.app(), L"ct.dll", kOldCreationTime);
  if (!why.empty()) return Fail("setting the creation time: " + why);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"ct.dll", "new", "app");
  // Zero differs from the expected time, so a read that fills in nothing fails the check below.
  int64_t after = 0;
  CreationTimeOf(c.app(), L"ct.dll", &after);
  c.Expect(after == kOldCreationTime,
           "the creation time is not the old file's (2001-02-03 04:05:06 UTC)");
  c.ExpectOutsideUnchanged();
  return c.Verdict("the replaced file keeps the creation time 2001-02-03");
}

// Gives the source and the target one named stream each, under different names: if one turns up
// afterwards, "extra" points to the update and "zone" to the old file.
Outcome AlternateDataStreams(Context& c) {
  Handle scratch;
  const std::string why = ProbeIn(c, ProbeNamedStreams, &scratch);
  if (!why.empty()) return Skip(why);
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"s.txt", "new main")) ||
      !NT_SUCCESS(
          WriteFileAt(c.upd(), L"s.txt:extra", "the update's stream")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"s.txt", "old main")) ||
      !NT_SUCCESS(WriteFileAt(c.app(), L"s.txt:zone", "the target's stream"))) {
    return Fail("setting up the streams");
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"s.txt", "new main", "app");
  // korvane moves a file's main stream alone: the new file holds the
  // update's contents and no named stream, neither the update's (which
  // goes with its source) nor the old file's (which goes with the old
  // file it replaces).
  std::vector<std::wstring> streams;
  // The listing itself is checked because a failed one could leave the vector empty, which would
  // look like a file without named streams.
  c.Expect(NamedStreams(c.app(), L"s.txt", &streams),
           "app\\s.txt's streams cannot be listed");
  std::string named;
  for (const std::wstring& stream : streams) named += " " + Utf8(stream);
  c.Expect(streams.empty(), "app\\s.txt has named streams:" + named);
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the main stream is moved; named streams are not carried and the old "
      "file's go with it, as korvane copies a file's main stream alone");
}

// Sets up two pairs of names that differ by case. cs is case-sensitive in the update alone, cs2 in
// the update and in app, so the same kind of pair meets both kinds of destination. No call to
// ExpectNoNotice follows, since a file left behind must bring a notice.
Outcome CaseSensitiveFolder(Context& c) {
  std::string why = MakeCaseSensitive(c.upd(), L"cs");
  if (!why.empty()) {
    return Skip("case-sensitive folders cannot be made here: " + why);
  }
  // The first folder has shown that the system can do this, so trouble with cs2 is a failure and
  // no longer a reason to skip.
  why = MakeCaseSensitive(c.upd(), L"cs2");
  if (why.empty()) why = MakeCaseSensitive(c.app(), L"cs2");
  if (!why.empty()) return Fail("setting up cs2: " + why);
  // The cs pair must stay in the first two places: the check for lost contents below indexes
  // entries 0 and 1.
  const struct {
    const wchar_t* path;
    const char* contents;
  } kFiles[] = {{L"cs\\a.txt", "lower"},
                {L"cs\\A.txt", "upper"},
                {L"cs2\\b.txt", "lower b"},
                {L"cs2\\B.txt", "upper b"}};
  for (const auto& file : kFiles) {
    const NTSTATUS status = WriteFileAt(c.upd(), file.path, file.contents);
    if (!NT_SUCCESS(status)) {
      return Fail("setting up " + Utf8(file.path) + ": " + StatusText(status));
    }
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  // Into a case-sensitive folder both land under their own names.
  c.ExpectFile(c.app(), L"cs2\\b.txt", "lower b", "app");
  c.ExpectFile(c.app(), L"cs2\\B.txt", "upper b", "app");
  // Into a folder that ignores case one name takes the place of both: the
  // other file must stay in the update, with a notice, never be lost.
  std::string landed;
  // If nothing can be read, |landed| stays empty, and both sources must then still be in the
  // update.
  ReadFileAt(c.app(), L"cs\\a.txt", &landed);
  int stayed = 0;
  for (int i = 0; i < 2; ++i) {
    std::string read;
    // Contents are compared as well as names, as a lookup that ignores case could return the other
    // file. If "lower" landed and "upper" stayed, entry 0 passes through |landed|, entry 1 through
    // the update, and |stayed| is 1. Had "upper" overwritten "lower" with both sources gone, entry
    // 0 would be reported as lost.
    const bool in_update = ReadFileAt(c.upd(), kFiles[i].path, &read) &&
                           read == kFiles[i].contents;
    if (in_update) ++stayed;
    c.Expect(in_update || landed == kFiles[i].contents,
             "the contents of upd\\" + Utf8(kFiles[i].path) + " (\"" +
                 kFiles[i].contents + "\") are lost");
  }
  if (stayed > 0) {
    // Looks for the message without a file name, because either of the two files may be the one
    // that stayed.
    c.Expect(run.err.find(kTextsCp1251.copy_failed) != std::string::npos,
             "a file stayed in the update without a notice");
  }
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "both names land in a case-sensitive working folder; into one that "
      "ignores case, \"" +
      landed + "\" landed and " + std::to_string(stayed) +
      " stayed in the update with a notice, nothing lost");
}

}  // namespace korvane::selftest
