// Scenarios of plain moves: the typical road, deep trees and hostile names.

#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"

namespace korvane::selftest {
namespace {

// Each scenario builds a tree in the update folder, takes the outside snapshot, runs korvane.exe,
// and then checks the app folder, the update and what lies outside. The snapshot comes after the
// setting up and before the run, so that a difference can only stem from the time of the run. A
// refused registry ends a scenario as a skip before its checks. Deep trees are made and read one
// level at a time through folder handles, because their full paths are longer than ordinary path
// functions take. Failed expectations do not end a scenario; Verdict closes it.
constexpr DWORD kShownAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Read-only and hidden together give "RH"; bits other than these three are not shown.
std::string AttributeLetters(DWORD attributes) {
  std::string letters;
  if (attributes & FILE_ATTRIBUTE_READONLY) letters += 'R';
  if (attributes & FILE_ATTRIBUTE_HIDDEN) letters += 'H';
  if (attributes & FILE_ATTRIBUTE_SYSTEM) letters += 'S';
  return letters.empty() ? "none" : letters;
}

// Writes |files| (path, contents) below |folder|, making the folders on the
// way; false with the reason in |*why|.
bool WriteAll(HANDLE folder,
              const std::vector<std::pair<std::wstring, std::string>>& files,
              std::string* why) {
  for (const auto& [path, contents] : files) {
    // Makes each folder on the way in turn: "sub\deeper\c.txt" needs "sub", then "sub\deeper". The
    // check for existence lets several files share a folder. A folder that could not be made shows
    // as the failed write of the file in it.
    for (size_t at = path.find(L'\\'); at != std::wstring::npos;
         at = path.find(L'\\', at + 1)) {
      if (!Exists(folder, path.substr(0, at)))
        MakeFolder(folder, path.substr(0, at));
    }
    const NTSTATUS status = WriteFileAt(folder, path, contents);
    if (!NT_SUCCESS(status)) {
      *why = Utf8(path) + ": " + StatusText(status);
      return false;
    }
  }
  return true;
}

// Opens the chain of |levels| folders named by |name_of| below |folder|,
// as far as it goes; the handles, top first.
std::vector<Handle> OpenChain(HANDLE folder, int levels,
                              std::wstring (*name_of)(int)) {
  std::vector<Handle> chain;
  HANDLE at = folder;
  for (int i = 0; i < levels; ++i) {
    Handle next;
    // Each level is opened relative to the one above, so no long path is ever formed. FILE_OPEN
    // takes only what exists and creates nothing. The first level that does not open ends the
    // chain, so its size tells how deep the tree goes.
    if (!NT_SUCCESS(OpenAt(
            at, name_of(i),
            FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
            FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                FILE_DIRECTORY_FILE,
            &next))) {
      break;
    }
    // |at| only borrows the handle. It stays open for the next round because the chain takes over
    // its ownership.
    at = next.get();
    chain.push_back(std::move(next));
  }
  return chain;
}

// A name of 24 characters, 25 with its separator, so twelve levels add 300 and pass 260 wherever
// the update folder lies.
std::wstring ShortLevel(int i) {
  wchar_t name[32];
  swprintf(name, 32, L"level-%02d-of-twenty-three", i);
  return name;
}

// 250 characters, so that 132 levels pass 32,767.
std::wstring LongLevel(int i) {
  wchar_t tail[16];
  swprintf(tail, 16, L"-%03d", i);
  // The tail has four characters for levels up to 999, which keeps the name at 250, below the 255
  // that NTFS allows for one name.
  return std::wstring(246, L'n') + tail;
}

}  // namespace

// The files cover an overwrite of a plain, a read-only, a hidden and a system namesake, files
// without a namesake, a read-only source, and a user's file that the update does not hold and that
// must survive.
Outcome TypicalRoad(Context& c) {
  std::string why;
  if (!WriteAll(c.upd(),
                {{L"a.dll", "new a"},
                 {L"ro.dll", "new ro"},
                 {L"hid.dll", "new hid"},
                 {L"sys.dll", "new sys"},
                 {L"rosrc.dll", "read-only source"},
                 {L"sub\\b.dat", "new b"},
                 {L"sub\\deeper\\c.txt", "new c"}},
                &why) ||
      !WriteAll(c.app(),
                {{L"a.dll", "old a"},
                 {L"ro.dll", "old ro"},
                 {L"hid.dll", "old hid"},
                 {L"sys.dll", "old sys"},
                 {L"user.cfg", "the user's own"},
                 {L"sub\\b.dat", "old b"}},
                &why)) {
    return Fail("setting up: " + why);
  }
  // Attributes are set only after the contents are written, since a read-only file would refuse
  // the write.
  SetAttributesAt(c.upd(), L"hid.dll", FILE_ATTRIBUTE_HIDDEN);
  SetAttributesAt(c.upd(), L"sys.dll", FILE_ATTRIBUTE_SYSTEM);
  SetAttributesAt(c.upd(), L"rosrc.dll", FILE_ATTRIBUTE_READONLY);
  SetAttributesAt(c.app(), L"ro.dll", FILE_ATTRIBUTE_READONLY);
  SetAttributesAt(c.app(), L"hid.dll", FILE_ATTRIBUTE_HIDDEN);
  SetAttributesAt(c.app(), L"sys.dll", FILE_ATTRIBUTE_SYSTEM);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"a.dll", "new a", "app");
  c.ExpectFile(c.app(), L"ro.dll", "new ro", "app");
  c.ExpectFile(c.app(), L"hid.dll", "new hid", "app");
  c.ExpectFile(c.app(), L"sys.dll", "new sys", "app");
  c.ExpectFile(c.app(), L"rosrc.dll", "read-only source", "app");
  c.ExpectFile(c.app(), L"sub\\b.dat", "new b", "app");
  c.ExpectFile(c.app(), L"sub\\deeper\\c.txt", "new c", "app");
  c.ExpectFile(c.app(), L"user.cfg", "the user's own", "app");
  // What counts is the attributes of the update's file: ro.dll was read-only in the app folder but
  // plain in the update, so it must end with none.
  const struct {
    const wchar_t* name;
    DWORD attributes;
  } kAttributes[] = {{L"a.dll", 0},
                     {L"ro.dll", 0},
                     {L"hid.dll", FILE_ATTRIBUTE_HIDDEN},
                     {L"sys.dll", FILE_ATTRIBUTE_SYSTEM},
                     {L"rosrc.dll", FILE_ATTRIBUTE_READONLY}};
  for (const auto& expected : kAttributes) {
    DWORD attributes = 0;
    AttributesAt(c.app(), expected.name, &attributes);
    // Only the three shown bits are compared; others, such as the archive bit, may differ.
    c.Expect((attributes & kShownAttributes) == expected.attributes,
             "app\\" + Utf8(expected.name) + " has attributes " +
                 AttributeLetters(attributes & kShownAttributes) +
                 ", the update's file had " +
                 AttributeLetters(expected.attributes));
  }
  // These are the three files whose old copies in the app folder carried an attribute, so the log
  // must name each of them.
  for (const wchar_t* name : {L"ro.dll", L"hid.dll", L"sys.dll"}) {
    c.Expect(c.LogHasLine(kChangingAttributesLine, c.app_path() + L"\\" + name),
             std::string("korvane.log has no \"") + kChangingAttributesLine +
                 "...\\" + Utf8(name) + "\" line");
  }
  // A read-only file of the update is copied and stays.
  c.ExpectUpdateHoldsOnly({L"rosrc.dll"});
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "7 files moved over namesakes; the attributes are the update's; the "
      "read-only source stays; the user's file is kept");
}

Outcome PathPast260(Context& c) {
  constexpr int kLevels = 12;
  HANDLE at = c.upd();
  std::vector<Handle> made;
  size_t length = c.upd_path().size();
  for (int i = 0; i < kLevels; ++i) {
    Handle next;
    NTSTATUS status = MakeFolder(at, ShortLevel(i), &next);
    if (NT_SUCCESS(status)) {
      // The level's number is the contents, so a file that ended up at another depth is noticed.
      status =
          WriteFileAt(next.get(), L"file.txt", "level " + std::to_string(i));
    }
    if (!NT_SUCCESS(status)) return Fail("setting up: " + StatusText(status));
    length += 1 + ShortLevel(i).size();
    at = next.get();
    made.push_back(std::move(next));
  }
  // Closes every folder before the run, so that the self-test holds none of them open while
  // korvane.exe moves the tree.
  made.clear();
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  std::vector<Handle> chain = OpenChain(c.app(), kLevels, ShortLevel);
  c.Expect(chain.size() == kLevels, "app holds " +
                                        std::to_string(chain.size()) + " of " +
                                        std::to_string(kLevels) + " levels");
  // Goes by the levels that could be opened, as a missing one has no handle to read through; the
  // check above has already reported it.
  for (size_t i = 0; i < chain.size(); ++i) {
    c.ExpectFile(chain[i].get(), L"file.txt", "level " + std::to_string(i),
                 "app level " + std::to_string(i));
  }
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  // The 9 is "\file.txt", the separator and eight characters.
  return c.Verdict("12 levels moved whole, the deepest update path " +
                   std::to_string(length + 9) + " characters long");
}

// Two results are accepted: the whole tree moved, or the part out of reach stayed whole in the
// update and was reported. Each level adds 251 characters, so 135 levels add 33,885 and pass
// 32,767 whatever the update folder's own path.
Outcome PathPast32767(Context& c) {
  constexpr int kLevels = 135;
  HANDLE at = c.upd();
  std::vector<Handle> made;
  size_t length = c.upd_path().size();
  for (int i = 0; i < kLevels; ++i) {
    Handle next;
    NTSTATUS status = MakeFolder(at, LongLevel(i), &next);
    if (NT_SUCCESS(status)) {
      status = WriteFileAt(next.get(), L"f.txt", "level " + std::to_string(i));
    }
    if (!NT_SUCCESS(status)) {
      // A skip and not a failure, because here the system refused the tree itself, before
      // korvane.exe ran. The depth given includes the level that was refused.
      return Skip("no tree past 32,767 characters can be made here: level " +
                  std::to_string(i) + ", " +
                  std::to_string(length + 1 + LongLevel(i).size()) +
                  " characters deep, was refused: " + StatusText(status));
    }
    length += 1 + LongLevel(i).size();
    at = next.get();
    made.push_back(std::move(next));
  }
  made.clear();
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  std::vector<Handle> moved = OpenChain(c.app(), kLevels, LongLevel);
  // Both trees are opened as deep as they go, because after a partial move a level's file may be
  // in either.
  std::vector<Handle> stayed = OpenChain(c.upd(), kLevels, LongLevel);
  int moved_files = 0;
  int first_left = -1;
  for (int i = 0; i < kLevels; ++i) {
    const std::string contents = "level " + std::to_string(i);
    std::string read;
    // The size is tested before the index, as each chain may end before the last level.
    const bool in_app = static_cast<size_t>(i) < moved.size() &&
                        ReadFileAt(moved[i].get(), L"f.txt", &read) &&
                        read == contents;
    const bool in_update = static_cast<size_t>(i) < stayed.size() &&
                           ReadFileAt(stayed[i].get(), L"f.txt", &read) &&
                           read == contents;
    // A file may be in both places, but it must be whole in at least one.
    c.Expect(in_app || in_update,
             "the file of level " + std::to_string(i) + " is lost");
    if (in_app) ++moved_files;
    // Keeps the topmost level that did not arrive. If levels 0 to 129 moved, this is 130, and so
    // is the count of moved files.
    if (!in_app && first_left < 0) first_left = i;
  }
  std::string how = "all " + std::to_string(kLevels) + " levels moved";
  if (first_left >= 0) {
    // What stays must be said, in the log and a notice.
    c.Expect(run.log.find(kNotEnteredLine) != std::string::npos ||
                 run.log.find(kNotListedLine) != std::string::npos,
             "files stayed from level " + std::to_string(first_left) +
                 " on, yet korvane.log names no folder that could not be "
                 "opened or listed");
    c.Expect(run.err.find(kTextsCp1251.copy_failed) != std::string::npos,
             "files stayed, yet no copy-failure notice came");
    how = std::to_string(moved_files) + " of " + std::to_string(kLevels) +
          " levels moved, the rest stays whole in the update and the first "
          "folder out of reach is reported";
  } else {
    // With every level moved there is nothing to report, so a notice would be wrong here.
    c.ExpectNoNotice(run);
  }
  c.ExpectOutsideUnchanged();
  // The 6 is "\f.txt", the separator and five characters.
  return c.Verdict(how + "; the deepest update path " +
                   std::to_string(length + 6) + " characters long");
}

// The contents differ among the fixed names, so a mix-up shows: ordinary Windows path handling
// would make "trail" of both "trail." and "trail ". WriteAll splits at the plain backslash alone,
// so the fullwidth signs stay inside one name, and the last entry is a single folder holding
// z.txt.
Outcome HostileNames(Context& c) {
  // Names that the ANSI functions would take for paths, devices or other
  // names; each must arrive as the one entry it is.
  std::vector<std::pair<std::wstring, std::string>> files = {
      {L"..\uFF3C..\uFF3Coutside\uFF3Csecret.txt", "fullwidth reverse solidus"},
      {L"a\uFF1Ab.txt", "fullwidth colon"},
      {L"\uFF0E\uFF0E\uFF0Foutside\uFF0Fs.txt", "fullwidth full stop, solidus"},
      {L"CON", "con"},
      {L"aux", "aux"},
      {L"nul.txt", "nul.txt"},
      {L"COM1.log", "com1.log"},
      {L"LPT1", "lpt1"},
      {L"trail.", "trailing dot"},
      {L"trail ", "trailing blank"},
      {L"dir.\\x.", "in a folder with a trailing dot"},
      {L"dir \\y.txt", "in a folder with a trailing blank"},
      {L"..\uFF3C..\uFF3Coutside\uFF3Cmade\\z.txt", "in a fullwidth folder"},
  };
  // Names the ANSI code page cannot spell.
  const wchar_t* const kForeign[] = {
      L"\u65E5\u672C\u8A9E.txt",
      L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC.txt",
      L"\u041A\u0438\u0440\u0438\u043B\u0438\u0446\u044F.txt",
      L"caf\u00E9.txt",
  };
  int foreign = 0;
  for (const wchar_t* name : kForeign) {
    BOOL defaulted = FALSE;
    if (GetACP() != CP_UTF8 &&
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, nullptr, 0,
                            nullptr, &defaulted) > 0 &&
        defaulted) {
      files.push_back({name, "outside code page " + std::to_string(GetACP())});
      ++foreign;
    }
  }
  std::string why;
  if (!WriteAll(c.upd(), files, &why)) return Fail("setting up: " + why);
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  for (const auto& [path, contents] : files) {
    c.ExpectFile(c.app(), path, contents, "app");
  }
  c.ExpectUpdateHoldsOnly({});
  c.ExpectOutsideUnchanged();
  // Thirteen names are fixed, so with three foreign ones the count is 16.
  return c.Verdict(
      std::to_string(files.size()) + " files moved under their own names, " +
      std::to_string(foreign) + " of them outside the ANSI code page " +
      std::to_string(GetACP()));
}

}  // namespace korvane::selftest
