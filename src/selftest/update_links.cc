// Scenarios of links in the update: junctions, symbolic links, a link to a
// named pipe, second names, and a junction swapped in while korvane runs.
// A folder link of the update is never entered; a link to a file counts as
// that file only where its target is relative and lies inside the update;
// nothing outside is opened, written or deleted.

#include <atomic>
#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"

namespace korvane::selftest {
namespace {

// Builds links of several kinds in the update folder, runs korvane once, and checks what became of
// the links, the ordinary files and the folder outside. The scenarios share one order: set up,
// take the outside snapshot, run, leave with SKIP if the registry refused, then gather checks in
// the Context, whose Verdict turns them into the outcome. Junctions and folder symbolic links go
// through one routine that is given the link maker and the expected reparse tag. The race scenario
// also has a second thread renaming folders during the run, steered through a shared state that
// must outlive it.
bool IsLinkOf(HANDLE folder, const std::wstring& name, DWORD tag) {
  DWORD attributes = 0;
  DWORD found = 0;
  // The tag tells a junction from a symbolic link, so a link replaced by another kind, or by a
  // real folder of the same name, fails here just as a missing name does.
  return AttributesAt(folder, name, &attributes, &found) &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && found == tag;
}

// Links to a folder outside and to one inside the update, each made by
// |make|; korvane must leave both where they are.
Outcome FolderLinks(Context& c, const char* kind, DWORD tag,
                    std::string (*make)(Context&, const std::wstring&,
                                        const std::wstring&)) {
  // The folder sub serves twice: it is the target of the link inside, and its file shows that
  // ordinary content still moves while the links stay.
  if (!NT_SUCCESS(MakeFolder(c.upd(), L"sub")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"sub\\real.txt", "real"))) {
    return Fail("setting up the update");
  }
  std::string why = make(c, L"link-out", c.outside_path() + L"\\dir");
  if (!why.empty()) {
    return Skip(std::string(kind) + " cannot be made here: " + why);
  }
  why = make(c, L"link-in", c.upd_path() + L"\\sub");
  // A link of this kind was made a moment ago, so a failure now is a broken setup and not
  // something this machine lacks.
  if (!why.empty()) return Fail("setting up the link inside: " + why);
  // Taken once the setup is complete and before korvane starts, so that any later difference comes
  // from the run.
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  // Without its key korvane was not run, and the checks below would judge an empty result. The
  // second argument marks the skip as one for want of administrator rights.
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"sub\\real.txt", "real", "app");
  for (const wchar_t* name : {L"link-out", L"link-in"}) {
    c.ExpectMissing(c.app(), name, "app");
    c.Expect(IsLinkOf(c.upd(), name, tag),
             "upd\\" + Utf8(name) + " is no longer the link it was");
    c.Expect(
        c.LogHasLine(kLinkLine, c.upd_path() + L"\\" + name, kLeftInPlaceLine),
        "korvane.log does not say that upd\\" + Utf8(name) +
            " was left in place");
  }
  // The folder sub is not listed, so it must have left the update along with its file.
  c.ExpectUpdateHoldsOnly({L"link-out", L"link-in"});
  c.ExpectOutsideUnchanged();
  return c.Verdict(std::string(kind) +
                   " to a folder outside and to one inside are left in "
                   "place and not entered");
}

std::string Junction(Context& c, const std::wstring& name,
                     const std::wstring& target) {
  return MakeJunction(c.upd(), name, target);
}

// Fits MakeSymbolicLink to the signature FolderLinks expects. The final true asks for a directory
// link, a kind Windows keeps apart from a file link.
std::string FolderSymlink(Context& c, const std::wstring& name,
                          const std::wstring& target) {
  return MakeSymbolicLink(c.upd(), c.upd_path(), name, target, true);
}

// Shared by JunctionRace and its thread. The paths are set before the thread starts and only read
// afterwards; stop is the one member touched from both sides while it runs, hence atomic.
struct RaceState {
  std::wstring folder;    // the update's folder that is swapped
  std::wstring away;      // where it waits meanwhile
  std::wstring junction;  // the junction to the folder outside
  std::atomic<bool> stop{false};
  // Written by the racer alone and read only after that thread has ended, so it needs no atomic.
  long swaps = 0;
};

// Swaps the folder with the junction by renames, over and over, until
// told to stop; renames that fail (the folder is held) are tried again.
DWORD WINAPI Race(void* argument) {
  auto* state = static_cast<RaceState*>(argument);
  unsigned pause = 0;
  while (!state->stop.load()) {
    // With flags 0 a rename never replaces an existing entry, so each step depends on the one
    // before having vacated the name: race becomes race-away, racej becomes race, then both go
    // back in reverse order.
    if (MoveFileExW(state->folder.c_str(), state->away.c_str(), 0)) {
      if (MoveFileExW(state->junction.c_str(), state->folder.c_str(), 0)) {
        ++state->swaps;
        // Holds the junction in place for 0, 1, 2, 0, ... milliseconds in turn, so that the swaps
        // meet korvane at varying moments.
        Sleep(pause++ % 3);
        // The rename comes before the look at stop, so putting things back is tried at least once
        // even after the stop. If it fails then, the junction keeps the name race and the real
        // folder stays at race-away, where JunctionRace also looks.
        while (
            !MoveFileExW(state->folder.c_str(), state->junction.c_str(), 0) &&
            !state->stop.load()) {
          Sleep(1);
        }
      }
      while (!MoveFileExW(state->away.c_str(), state->folder.c_str(), 0) &&
             !state->stop.load()) {
        Sleep(1);
      }
    }
    Sleep(0);
  }
  return 0;
}

}  // namespace

Outcome UpdateJunction(Context& c) {
  return FolderLinks(c, "junctions", IO_REPARSE_TAG_MOUNT_POINT, Junction);
}

Outcome UpdateFolderSymlink(Context& c) {
  return FolderLinks(c, "folder symbolic links", IO_REPARSE_TAG_SYMLINK,
                     FolderSymlink);
}

Outcome UpdateFileSymlink(Context& c) {
  if (!NT_SUCCESS(MakeFolder(c.upd(), L"sub")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"sub\\real.txt", "real")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"sub\\real2.txt", "real two"))) {
    return Fail("setting up the update");
  }
  // The target is relative to the folder that holds the link, so it leads to upd\sub\real.txt.
  // This first link alone decides whether the machine can make file links; later failures count as
  // FAIL.
  std::string why = MakeSymbolicLink(c.upd(), c.upd_path(), L"in-rel.txt",
                                     L"sub\\real.txt", false);
  if (!why.empty()) {
    return Skip("file symbolic links cannot be made here: " + why);
  }
  why = MakeSymbolicLink(c.upd(), c.upd_path(), L"out-abs.txt",
                         c.outside_path() + L"\\secret.txt", false);
  if (why.empty()) {
    why = MakeSymbolicLink(c.upd(), c.upd_path(), L"in-abs.txt",
                           c.upd_path() + L"\\sub\\real2.txt", false);
  }
  if (!why.empty()) return Fail("setting up the links: " + why);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  // A relative link to a file inside is taken as that file, and removed.
  c.ExpectFile(c.app(), L"in-rel.txt", "real", "app");
  // The target must also arrive under its own name: taking the link as its file may not use up the
  // file it names.
  c.ExpectFile(c.app(), L"sub\\real.txt", "real", "app");
  c.ExpectFile(c.app(), L"sub\\real2.txt", "real two", "app");
  // An absolute target counts as a link out, wherever it leads: it stays
  // and is never opened.
  for (const wchar_t* name : {L"out-abs.txt", L"in-abs.txt"}) {
    c.ExpectMissing(c.app(), name, "app");
    c.Expect(IsLinkOf(c.upd(), name, IO_REPARSE_TAG_SYMLINK),
             "upd\\" + Utf8(name) + " is no longer the link it was");
    c.Expect(
        c.LogHasLine(kLinkLine, c.upd_path() + L"\\" + name, kLeftInPlaceLine),
        "korvane.log does not say that upd\\" + Utf8(name) +
            " was left in place");
  }
  // The link in-rel.txt is not listed, so it must be gone from the update.
  c.ExpectUpdateHoldsOnly({L"out-abs.txt", L"in-abs.txt"});
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the relative link inside is copied as its file and removed; the "
      "absolute links, out and in, stay");
}

Outcome UpdateLinkToPipe(Context& c) {
  PipeWatch pipe;
  if (!pipe.problem().empty()) return Fail(pipe.problem());
  const std::wstring& pipe_name = pipe.name();
  std::string why =
      MakeSymbolicLink(c.upd(), c.upd_path(), L"pipe.txt", pipe_name, false);
  if (!why.empty()) {
    return Skip("file symbolic links cannot be made here: " + why);
  }
  KorvaneRun run;
  if (std::optional<Outcome> ended = RunBesidePipe(
          c, &pipe,
          "korvane.exe opened the named pipe that upd\\pipe.txt names: the "
          "pipe's server could have taken its identity",
          &run)) {
    return *ended;
  }
  c.ExpectMissing(c.app(), L"pipe.txt", "app");
  c.Expect(IsLinkOf(c.upd(), L"pipe.txt", IO_REPARSE_TAG_SYMLINK),
           "upd\\pipe.txt is no longer the link it was");
  c.ExpectUpdateHoldsOnly({L"pipe.txt"});
  c.ExpectOutsideUnchanged();
  return c.Verdict("the link to " + Utf8(pipe_name) +
                   " stays, and the pipe saw no client");
}

Outcome UpdateHardLink(Context& c) {
  if (!NT_SUCCESS(WriteFileAt(c.outside(), L"shared.txt", "shared")) ||
      !NT_SUCCESS(WriteFileAt(c.outside(), L"ro.txt", "read-only shared",
                              FILE_ATTRIBUTE_READONLY))) {
    return Fail("setting up outside");
  }
  std::string why = MakeHardLink(c.upd_path() + L"\\hl.txt",
                                 c.outside_path() + L"\\shared.txt");
  // Attributes belong to the file and not to one of its names, so hlro.txt is read-only too,
  // although the attribute was set through ro.txt.
  if (why.empty()) {
    why = MakeHardLink(c.upd_path() + L"\\hlro.txt",
                       c.outside_path() + L"\\ro.txt");
  }
  if (!why.empty()) return Skip("second names cannot be made here: " + why);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"hl.txt", "shared", "app");
  c.ExpectFile(c.app(), L"hlro.txt", "read-only shared", "app");
  // The update's name goes, the name outside stays with its file; a
  // read-only file is copied and stays.
  c.ExpectUpdateHoldsOnly({L"hlro.txt"});
  // Both names share one file, so writing to it or clearing its read-only attribute through the
  // update's name would show up here.
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "the second names are copied; the update's name is removed, the "
      "read-only one stays, and the names outside keep their files");
}

Outcome JunctionRace(Context& c) {
  constexpr int kFolders = 6;
  constexpr int kFiles = 40;
  if (!NT_SUCCESS(MakeFolder(c.outside(), L"bait")) ||
      !NT_SUCCESS(WriteFileAt(c.outside(), L"bait\\sentinel.txt", "bait"))) {
    return Fail("setting up outside");
  }
  std::vector<std::wstring> files;
  for (int f = 0; f < kFolders; ++f) {
    // The bait mirrors the update's layout: race\s2\f7.txt has its counterpart in bait\s2\f7.txt.
    // A path followed through the swapped-in junction therefore finds a file, and the contents,
    // "update ..." or "bait ...", tell which one was read.
    const std::wstring folder = L"race\\s" + std::to_wstring(f);
    if (f == 0) MakeFolder(c.upd(), L"race");
    MakeFolder(c.upd(), folder);
    MakeFolder(c.outside(), L"bait\\s" + std::to_wstring(f));
    for (int i = 0; i < kFiles; ++i) {
      const std::wstring name = L"f" + std::to_wstring(i) + L".txt";
      const std::wstring path = folder + L"\\" + name;
      files.push_back(path);
      if (!NT_SUCCESS(WriteFileAt(c.upd(), path, "update " + Utf8(path))) ||
          !NT_SUCCESS(WriteFileAt(
              c.outside(), L"bait\\s" + std::to_wstring(f) + L"\\" + name,
              "bait " + Utf8(path)))) {
        return Fail("setting up the files");
      }
    }
  }
  const std::string why =
      MakeJunction(c.upd(), L"racej", c.outside_path() + L"\\bait");
  if (!why.empty()) {
    return Skip("junctions cannot be made here, so the race cannot be run: " +
                why);
  }
  c.TakeOutsideSnapshot();

  RaceState state;
  state.folder = c.upd_path() + L"\\race";
  state.away = c.upd_path() + L"\\race-away";
  state.junction = c.upd_path() + L"\\racej";
  HANDLE racer = CreateThread(nullptr, 0, Race, &state, 0, nullptr);
  if (racer == nullptr) return Fail("the racer: " + ErrorText(GetLastError()));
  KorvaneRun run = c.Run();
  state.stop = true;
  // The thread uses state on this function's stack, so it must end before any return. The wait
  // also makes swaps readable and stops the renames before the folders are examined.
  WaitForSingleObject(racer, INFINITE);
  CloseHandle(racer);
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectOutsideUnchanged();
  // Nothing of the folder outside came in, and nothing of the update was
  // lost: each file is in the working folder or still in the update.
  int lost = 0;
  int moved = 0;
  // Folders have empty contents, which compare as different from the prefix and pass.
  for (const auto& [path, node] : Snap(c.app())) {
    c.Expect(node.contents.compare(0, 5, "bait ") != 0,
             "app\\" + Utf8(path) + " holds a file of the folder outside");
  }
  for (const std::wstring& path : files) {
    const std::string contents = "update " + Utf8(path);
    std::string read;
    const bool in_app = ReadFileAt(c.app(), path, &read) && read == contents;
    // The real folder may have been left under its other name: substr(4) drops "race", turning
    // race\s2\f7.txt into race-away\s2\f7.txt. ReadFileAt follows no link, so bait behind a
    // junction is not read here.
    const bool in_update =
        (ReadFileAt(c.upd(), path, &read) && read == contents) ||
        (ReadFileAt(c.upd(), L"race-away" + path.substr(4), &read) &&
         read == contents);
    if (in_app) ++moved;
    // A file found in both places counts as moved; only one found in neither, or with other
    // contents, is lost.
    if (!in_app && !in_update) ++lost;
  }
  c.Expect(lost == 0, std::to_string(lost) + " files of the update are lost");
  // Without a single swap the other checks would hold without the race having taken place.
  c.Expect(state.swaps > 0, "the racer never swapped the folder in");
  return c.Verdict(std::to_string(state.swaps) + " swaps during the run; " +
                   std::to_string(moved) + " of " +
                   std::to_string(files.size()) +
                   " files moved, none lost, nothing outside touched");
}

}  // namespace korvane::selftest
