// Tests of the Windows side that run under Wine: the real calls of the
// platform, with the system calls that decide durability, renames and
// security answered by a seam (system_calls.h), since Wine has no
// NtFlushBuffersFileEx and keeps no DACL.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "move_tree.h"
#include "paths.h"
#include "run_log.h"
#include "texts.h"
#include "win32/seam_harness.h"

namespace korvane::internal {
namespace {

// 2,100 files, half of them over a namesake: two whole batches of 1,000
// and one of 100.
TEST_F(Win32PlatformTest, FlushesPerBatchAndTheirOrder) {
  constexpr int kFiles = 2100;
  struct Case {
    const char* system;
    Seen::Flush flush;
    // Each run of calls, as Runs gives them.
    std::string runs;
    int refused;
    DWORD major = 10;
    DWORD minor = 0;
  };
  std::string per_file;  // FlushFileBuffers before and after each name
  for (int i = 0; i < 1000; ++i) per_file += "fRf";
  const std::string per_file_runs = Runs(
      per_file + std::string(1000, 'X') + per_file + std::string(1000, 'X') +
      per_file.substr(0, 300) + std::string(100, 'X'));
  const Case cases[] = {
      // Two full flushes per batch: the data before the names, then the
      // names and the folder before any source goes.
      {"with NtFlushBuffersFileEx", Seen::Flush::kBatch,
       "d1000 F1 R1000 n1 F1 X1000 d1000 F1 R1000 n1 F1 X1000 "
       "d100 F1 R100 n1 F1 X100",
       0},
      // As before: each copy flushed before and after its name.
      {"without it", Seen::Flush::kMissing, per_file_runs, 0},
      {"where it is refused", Seen::Flush::kRefused, per_file_runs, 1},
      // A routine of that name with other parameters: never called.
      {"Windows 8.1", Seen::Flush::kBatch, per_file_runs, 0, 6, 3},
      {"Windows 8", Seen::Flush::kBatch, per_file_runs, 0, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    // Every run starts from the same tree.
    for (int i = 0; i < kFiles; ++i) {
      const std::wstring name = L"f" + std::to_wstring(i) + L".dat";
      Write(L"upd\\" + name, "new " + std::to_string(i));
      if (i % 2 == 0) Write(L"app\\" + name, "old");
    }
    Seen observed;
    observed.flush = c.flush;
    observed.major = c.major;
    observed.minor = c.minor;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      Move();
    }
    // Security is taken over before a name and is not a flush.
    std::string events;
    for (char e : observed.events) {
      if (e != 'S') events += e;
    }
    EXPECT_EQ(Runs(events), c.runs);
    EXPECT_EQ(observed.refused_flushes, c.refused);
    for (int i : {0, 1, 999, 1000, 2099}) {
      const std::wstring name = L"f" + std::to_wstring(i) + L".dat";
      EXPECT_EQ(Read(L"app\\" + name), "new " + std::to_string(i));
      EXPECT_EQ(Read(L"upd\\" + name), "<missing>");
    }
  }
}

// The sources and the folders they emptied go with POSIX semantics where
// the system has them, and as before where it refuses them.
TEST_F(Win32PlatformTest, SourcesGoWithPosixSemanticsWhereTheSystemHasThem) {
  for (bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "POSIX semantics" : "refused");
    CreateDirectoryW(Path(L"upd\\sub").c_str(), nullptr);
    for (const wchar_t* name :
         {L"upd\\a.txt", L"upd\\sub\\b.txt", L"upd\\sub\\c.txt"}) {
      Write(name, "new");
    }
    Seen observed;
    observed.posix_delete = posix;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      Move();
    }
    // Three files and the folder they leave.
    EXPECT_EQ(observed.posix_deletes, posix ? 4 : 0);
    EXPECT_EQ(observed.refused_posix_deletes, posix ? 0 : 4);
    EXPECT_EQ(Read(L"app\\sub\\c.txt"), "new");
    EXPECT_EQ(GetFileAttributesW(Path(L"upd\\sub").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Read(L"upd\\a.txt"), "<missing>");
  }
}

// A namesake that is a second name of a read-only file elsewhere: replaced,
// while the other file keeps its contents and its attribute, whether the
// system replaces a read-only file as it is or the attribute must be
// cleared for the rename and given back (by the file's id, which Wine finds
// only below the folder it is asked from: there the second name lies in the
// working folder's sub-folder).
TEST_F(Win32PlatformTest, ReadOnlyNamesakeWithASecondName) {
  ASSERT_TRUE(CreateDirectoryW(Path(L"app\\other").c_str(), nullptr));
  struct Case {
    const char* rename;
    bool posix_rename;
    const wchar_t* second_name;
  };
  const Case cases[] = {
      {"rename that ignores read-only", true, L"outside\\shared.cfg"},
      {"plain rename", false, L"app\\other\\shared.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rename);
    const std::wstring second = c.second_name;
    Write(L"upd\\shared.cfg", "new");
    Write(second, "elsewhere");
    ASSERT_TRUE(
        SetFileAttributesW(Path(second).c_str(), FILE_ATTRIBUTE_READONLY));
    DeleteFileW(Path(L"app\\shared.cfg").c_str());
    ASSERT_TRUE(CreateHardLinkW(Path(L"app\\shared.cfg").c_str(),
                                Path(second).c_str(), nullptr));
    std::optional<FileId> other;
    {
      HANDLE file =
          CreateFileW(Path(second).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      other = IdOf(file);
      CloseHandle(file);
    }
    ASSERT_TRUE(other);
    Seen observed;
    observed.posix_rename = c.posix_rename;
    std::vector<std::string> log;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      log = Move();
    }
    EXPECT_EQ(Read(L"app\\shared.cfg"), "new");
    EXPECT_EQ(Read(L"upd\\shared.cfg"), "<missing>");
    EXPECT_EQ(Read(second), "elsewhere");
    EXPECT_TRUE(GetFileAttributesW(Path(second).c_str()) &
                FILE_ATTRIBUTE_READONLY);
    // The log tells of the attribute all the same.
    bool changing = false;
    for (const std::string& line : log) {
      changing |= line.rfind("Changing Attributes of file ", 0) == 0;
    }
    EXPECT_TRUE(changing);
    // Where the rename takes a read-only file as it is, the other file
    // never has its attributes touched; else they are cleared and given
    // back.
    int touched = 0;
    for (const auto& [id, created] : observed.basic) touched += id == other;
    EXPECT_EQ(touched, c.posix_rename ? 0 : 2);
    EXPECT_EQ(observed.refused_posix_renames, c.posix_rename ? 0 : 1);
    SetFileAttributesW(Path(second).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Two copies of one run onto one entry, as two files of the update whose
// names differ only in case would be in a folder that ignores case: here
// two source folders copied into the working folder opened twice. The
// first copy stays; the second fails, in the batch as on its own, without
// asking for a rename over the first (which under Wine the first copy's
// open handle would refuse in the batch, but Windows' rename that replaces
// open files would not), and leaves no temporary file.
TEST_F(Win32PlatformTest, ACopyNeverReplacesAFileTheRunPlaced) {
  ASSERT_TRUE(CreateDirectoryW(Path(L"upd\\one").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Path(L"upd\\two").c_str(), nullptr));
  struct Case {
    const char* system;
    Seen::Flush flush;
    bool second_copied;  // by CopyFileFrom, before the names are taken
  };
  const Case cases[] = {
      {"a batch", Seen::Flush::kBatch, true},
      {"a copy at a time", Seen::Flush::kMissing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    Write(L"upd\\one\\f.txt", "one");
    Write(L"upd\\two\\f.txt", "two");
    Write(L"app\\f.txt", "old");
    Seen observed;
    observed.flush = c.flush;
    observed.posix_rename = true;
    ScopedSystemCalls calls(CallsFor(&observed));
    QuietPlatform platform;
    std::string reason;
    std::unique_ptr<Folder> one =
        platform.OpenFolder(Narrow(Path(L"upd\\one")), true, &reason);
    std::unique_ptr<Folder> two =
        platform.OpenFolder(Narrow(Path(L"upd\\two")), true, &reason);
    std::unique_ptr<Folder> app =
        platform.OpenFolder(Narrow(Path(L"app")), false, &reason);
    std::unique_ptr<Folder> app_again =
        platform.OpenFolder(Narrow(Path(L"app")), false, &reason);
    ASSERT_TRUE(one && two && app && app_again) << reason;
    EXPECT_TRUE(app->CopyFileFrom(one.get(), "f.txt"));
    EXPECT_EQ(c.second_copied, app_again->CopyFileFrom(two.get(), "f.txt"));
    std::vector<CopyOutcome> outcomes;
    platform.FlushCopies(&outcomes);
    std::vector<CopyOutcome> expected = {CopyOutcome::kDurable};
    if (c.second_copied) expected.push_back(CopyOutcome::kFailed);
    EXPECT_EQ(expected, outcomes);
    EXPECT_EQ(1, observed.renames_asked);
    EXPECT_EQ("one", Read(L"app\\f.txt"));
    EXPECT_EQ("two", Read(L"upd\\two\\f.txt"));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Path(L"app\\.korvane-*").c_str(), &found);
    EXPECT_EQ(INVALID_HANDLE_VALUE, search) << Narrow(found.cFileName);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
  }
}

// The update folder lies 120 folders deep in a chain of the working
// folder, past any path limit. Walking down the chain from the working
// folder, each folder lies in the update from that depth on; a folder
// opened by its path, with no walk above it, is judged the same, and a
// folder of a second chain beside it is not.
TEST_F(Win32PlatformTest, LiesInJudgesEveryFolderAboveAtDepth) {
  constexpr int kLevels = 200;
  constexpr int kUpdateLevel = 120;
  std::wstring chain = L"\\\\?\\" + Path(L"app");
  std::wstring update_path, deepest;
  for (int level = 1; level <= kLevels; ++level) {
    chain += L"\\d";
    ASSERT_TRUE(CreateDirectoryW(chain.c_str(), nullptr)) << level;
    if (level == kUpdateLevel) update_path = chain;
  }
  deepest = chain;
  std::wstring beside = L"\\\\?\\" + Path(L"app");
  for (int level = 1; level <= kLevels; ++level) {
    beside += L"\\e";
    ASSERT_TRUE(CreateDirectoryW(beside.c_str(), nullptr)) << level;
  }
  QuietPlatform platform;
  std::string reason;
  std::unique_ptr<Folder> update =
      platform.OpenFolder(Narrow(update_path), true, &reason);
  ASSERT_TRUE(update) << reason;
  std::string untrusted;
  std::unique_ptr<Folder> top =
      platform.OpenWorkingFolder(Narrow(Path(L"app")), &untrusted);
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->LiesIn(update.get()));
  // The walk holds every folder above the one it is in.
  std::vector<std::unique_ptr<Folder>> walk;
  Folder* here = top.get();
  int wrong = 0;
  for (int level = 1; level <= kLevels; ++level) {
    walk.push_back(here->CreateFolder("d"));
    ASSERT_TRUE(walk.back()) << level;
    here = walk.back().get();
    if (here->LiesIn(update.get()) != (level >= kUpdateLevel)) {
      ADD_FAILURE() << "level " << level;
      if (++wrong > 5) break;
    }
  }
  for (const auto& [path, inside] :
       {std::pair<std::wstring, bool>{deepest, true}, {beside, false}}) {
    SCOPED_TRACE(inside ? "deepest folder by its path" : "the chain beside");
    std::unique_ptr<Folder> folder =
        platform.OpenFolder(Narrow(path), false, &reason);
    ASSERT_TRUE(folder) << reason;
    EXPECT_EQ(inside, folder->LiesIn(update.get()));
  }
}

// A namesake that another process holds open sharing it for reading and
// writing, not for deletion, cannot be replaced; it is written in place
// only where it has no second name, and only once the room for the new
// contents is reserved (the allocation; then the end of file at 0, which a
// mapped file refuses, and at the new size). Where the file system has no
// allocation call, the end of file alone does; where the room is lacking,
// the end of file is never touched.
TEST_F(Win32PlatformTest, WriteInPlaceOnlyIntoOneNameWithItsRoomReserved) {
  constexpr NTSTATUS kDiskFull = static_cast<NTSTATUS>(0xC000007FL);
  constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
  const std::string copy_failed =
      std::string(QuietPlatform().conventions().texts->copy_failed) + "x.dll.";
  const std::string contents = "new contents, longer than the old";
  const LONGLONG size = static_cast<LONGLONG>(contents.size());
  struct Case {
    const char* what;
    bool second_name;
    std::optional<NTSTATUS> allocation;
    bool written;
  };
  const Case cases[] = {
      {"a second name outside", true, std::nullopt, false},
      {"no room", false, kDiskFull, false},
      {"a file system without the call", false, kNotSupported, true},
      // Wine's: not implemented.
      {"the system's own answer", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(L"upd\\x.dll", contents);
    DeleteFileW(Path(L"app\\x.dll").c_str());
    if (c.second_name) {
      Write(L"outside\\secret.cfg", "secret");
      ASSERT_TRUE(CreateHardLinkW(Path(L"app\\x.dll").c_str(),
                                  Path(L"outside\\secret.cfg").c_str(),
                                  nullptr));
    } else {
      Write(L"app\\x.dll", "old");
    }
    HANDLE held = CreateFileW(
        Path(L"app\\x.dll").c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    Seen observed;
    observed.allocation = c.allocation;
    std::vector<std::string> log;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      log = Move();
    }
    CloseHandle(held);
    const bool failed =
        std::find(log.begin(), log.end(), copy_failed) != log.end();
    EXPECT_EQ(!c.written, failed);
    if (c.written) {
      EXPECT_EQ(contents, Read(L"app\\x.dll"));
      EXPECT_EQ("<missing>", Read(L"upd\\x.dll"));
      EXPECT_EQ((std::vector<std::pair<int, LONGLONG>>{
                    {kFileAllocationInformation, size},
                    {kFileEndOfFileInformation, 0},
                    {kFileEndOfFileInformation, size}}),
                observed.sizes);
    } else {
      EXPECT_EQ(c.second_name ? "secret" : "old", Read(L"app\\x.dll"));
      EXPECT_EQ(contents, Read(L"upd\\x.dll"));
    }
    if (c.allocation == kDiskFull) {
      EXPECT_EQ((std::vector<std::pair<int, LONGLONG>>{
                    {kFileAllocationInformation, size}}),
                observed.sizes);
    }
    if (c.second_name) {
      EXPECT_EQ("secret", Read(L"outside\\secret.cfg"));
      EXPECT_TRUE(observed.sizes.empty());
    }
  }
}

// What a write in place cannot write whole, or may not write at all, is
// refused before its first byte, on either way into it: a namesake held
// open sharing it for writing but not for deletion (the rename refused), or
// a folder in which no temporary file may be made. Any reparse point (one
// that compresses the file, deduplicates it or holds a cloud placeholder:
// its main stream is not what a reader sees), a byte-range lock of another
// handle, a mapping of the file. A read-only namesake, whose attribute the
// write clears through the handle it checked, has it back where the write
// is refused, and a second name of a read-only file elsewhere never loses
// it. The copy fails with its line, the old file stays whole, the source
// stays.
TEST_F(Win32PlatformTest, WriteInPlaceRefusesWhatItCannotWriteWhole) {
  const std::string copy_failed =
      std::string(QuietPlatform().conventions().texts->copy_failed) + "x.dll.";
  const std::string contents = "new contents, longer than the old ones";
  enum class Hold { kNone, kLock, kMapping };
  struct Case {
    const char* what;
    bool held;  // else no temporary file may be made in the folder
    DWORD tag = 0;
    Hold hold = Hold::kNone;
    bool read_only = false;
    bool second_name = false;
    bool written = false;
  };
  const Case cases[] = {
      {"compressed (WOF), held", true, 0x80000017},
      {"deduplicated, no temporary file", false, 0x80000013},
      {"a cloud placeholder, held", true, 0x9000001A},
      {"a cloud placeholder of another kind, no temporary file", false,
       0x9000601A},
      {"a reparse point of no known kind, held", true, 0x00000123},
      {"locked by another handle, held", true, 0, Hold::kLock},
      {"locked by another handle, no temporary file", false, 0, Hold::kLock},
      {"read-only and locked, no temporary file", false, 0, Hold::kLock, true},
      {"mapped, no temporary file", false, 0, Hold::kMapping},
      {"a second name of a read-only file, no temporary file", false, 0,
       Hold::kNone, true, true},
      {"read-only, no temporary file", false, 0, Hold::kNone, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring old_file =
        c.second_name ? L"outside\\secret.cfg" : L"app\\x.dll";
    const std::string old_contents = c.second_name ? "secret" : "old";
    Write(L"upd\\x.dll", contents);
    SetFileAttributesW(Path(L"app\\x.dll").c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(Path(L"app\\x.dll").c_str());
    Write(old_file, old_contents);
    if (c.second_name) {
      ASSERT_TRUE(CreateHardLinkW(Path(L"app\\x.dll").c_str(),
                                  Path(old_file).c_str(), nullptr));
    }
    if (c.read_only) {
      ASSERT_TRUE(
          SetFileAttributesW(Path(old_file).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    Seen observed;
    if (c.tag != 0) {
      std::optional<FileId> id = IdOfPath(Path(L"app\\x.dll"));
      ASSERT_TRUE(id);
      observed.junctions.insert(*id);
      observed.links[*id] = Seen::Played{c.tag, L"", 0};
    }
    if (!c.held) {
      std::optional<FileId> app = IdOfPath(Path(L"app"));
      ASSERT_TRUE(app);
      observed.no_creates_in.insert(*app);
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.held) {
      held =
          CreateFileW(Path(L"app\\x.dll").c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, held);
    }
    HANDLE holder = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    void* view = nullptr;
    if (c.hold != Hold::kNone) {
      holder = CreateFileW(Path(L"app\\x.dll").c_str(), GENERIC_READ, kShareAll,
                           nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    }
    if (c.hold == Hold::kLock) {
      OVERLAPPED at = {};
      at.Offset = 1;
      ASSERT_TRUE(LockFileEx(holder, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    }
    if (c.hold == Hold::kMapping) {
      mapping =
          CreateFileMappingW(holder, nullptr, PAGE_READONLY, 0, 0, nullptr);
      ASSERT_NE(nullptr, mapping);
      view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      ASSERT_NE(nullptr, view);
    }
    std::vector<std::string> log;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      log = Move();
    }
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    const bool failed =
        std::find(log.begin(), log.end(), copy_failed) != log.end();
    EXPECT_EQ(!c.written, failed) << testing::PrintToString(log);
    if (c.written) {
      EXPECT_EQ(contents, Read(L"app\\x.dll"));
      EXPECT_EQ("<missing>", Read(L"upd\\x.dll"));
      // The copy's attributes: the source was not read-only.
      EXPECT_FALSE(GetFileAttributesW(Path(L"app\\x.dll").c_str()) &
                   FILE_ATTRIBUTE_READONLY);
    } else {
      EXPECT_EQ(old_contents, Read(old_file));
      EXPECT_EQ(old_contents, Read(L"app\\x.dll"));
      EXPECT_EQ(contents, Read(L"upd\\x.dll"));
      EXPECT_EQ(c.read_only, (GetFileAttributesW(Path(old_file).c_str()) &
                              FILE_ATTRIBUTE_READONLY) != 0);
    }
    EXPECT_EQ(std::vector<std::string>{}, OwnNames(L"app"));
    SetFileAttributesW(Path(old_file).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(Path(L"outside\\secret.cfg").c_str());
  }
}

// The replaced file's owner, group and DACL go on the copy before it takes
// the name, with its creation time; where the owner cannot be set, the
// group and DACL still are. A file without a namesake is made as before.
TEST_F(Win32PlatformTest, ReplacedFileKeepsItsSecurityAndCreationTime) {
  Write(L"upd\\kept.cfg", "new");
  Write(L"upd\\fresh.cfg", "new");
  Write(L"app\\kept.cfg", "old");
  const std::vector<unsigned char> descriptor =
      Descriptor(WinLocalSystemSid, WinBuiltinAdministratorsSid);
  for (bool refuse_owner : {true, false}) {
    SCOPED_TRACE(refuse_owner ? "owner refused" : "owner set");
    if (!refuse_owner) Write(L"upd\\kept.cfg", "newer");
    FILETIME created = {};
    std::optional<FileId> namesake;
    {
      HANDLE file =
          CreateFileW(Path(L"app\\kept.cfg").c_str(),
                      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      // A creation time no copy would get by itself, where Wine keeps it.
      created.dwHighDateTime = 0x01D00000;
      SetFileTime(file, &created, nullptr, nullptr);
      GetFileTime(file, &created, nullptr, nullptr);
      namesake = IdOf(file);
      CloseHandle(file);
    }
    ASSERT_TRUE(namesake);
    Seen observed;
    observed.refuse_owner = refuse_owner;
    observed.descriptors[*namesake] = descriptor;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      Move();
    }
    EXPECT_EQ(Read(L"app\\kept.cfg"), refuse_owner ? "new" : "newer");
    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION |
                                     GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
    std::vector<SECURITY_INFORMATION> asked;
    for (const auto& [what, bytes] : observed.security_sets) {
      asked.push_back(what);
      EXPECT_EQ(bytes, descriptor);
    }
    if (refuse_owner) {
      EXPECT_EQ(asked, (std::vector<SECURITY_INFORMATION>{
                           all, all & ~OWNER_SECURITY_INFORMATION}));
    } else {
      EXPECT_EQ(asked, std::vector<SECURITY_INFORMATION>{all});
    }
    // Set before the copy takes the name; only the copy over a namesake.
    EXPECT_LT(observed.events.find('S'), observed.events.find('R'))
        << observed.events;
    EXPECT_EQ(std::count(observed.events.begin(), observed.events.end(), 'S'),
              1);
    // The creation time asked for: the namesake's for one copy, none for
    // the new file.
    std::vector<LONGLONG> creation_times;
    for (const auto& [id, time] : observed.basic) {
      if (time != 0) creation_times.push_back(time);
    }
    ULARGE_INTEGER expected;
    expected.LowPart = created.dwLowDateTime;
    expected.HighPart = created.dwHighDateTime;
    EXPECT_EQ(creation_times,
              std::vector<LONGLONG>{static_cast<LONGLONG>(expected.QuadPart)});
  }
}

// Maps a copy of this program as a running program's image is mapped, and
// lets it go when it is destroyed.
class MappedImage {
 public:
  explicit MappedImage(const std::wstring& path) {
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_TRUE(CopyFileW(self, path.c_str(), FALSE));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    section_ = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0,
                                  0, nullptr);
    EXPECT_NE(nullptr, section_);
    view_ = MapViewOfFile(section_, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(nullptr, view_);
    CloseHandle(file);
  }
  ~MappedImage() { End(); }
  void End() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (section_ != nullptr) CloseHandle(section_);
    view_ = section_ = nullptr;
  }

 private:
  HANDLE section_ = nullptr;
  void* view_ = nullptr;
};

std::string Contents(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string contents;
  char buffer[1 << 16];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    contents.append(buffer, got);
  }
  CloseHandle(file);
  return contents;
}

// The update's file may spell the name of the running program's file
// otherwise: that file is still the folder's own entry, and set aside.
TEST_F(Win32PlatformTest, AMappedNamesakeSpelledOtherwiseIsSetAsideToo) {
  Write(L"upd\\APP.EXE", "new app");
  auto image = std::make_unique<MappedImage>(Path(L"app\\app.exe"));
  const std::vector<std::string> lines = Move();
  EXPECT_EQ("new app", Read(L"app\\app.exe"));
  EXPECT_EQ("<missing>", Read(L"upd\\APP.EXE"));
  EXPECT_EQ(2u, OwnNames(L"app").size()) << testing::PrintToString(lines);
  image->End();
  Move();
  EXPECT_EQ(std::vector<std::string>{}, OwnNames(L"app"));
}

// A note's line as korvane writes it: the aside, the name it had, its file
// id, and the mark of a copy that took the name.
std::string NoteLineFor(const std::string& aside, const std::string& name,
                        const FileId& id, bool placed) {
  char text[48];
  snprintf(text, sizeof text, "%08x-%016llx-%016llx",
           static_cast<unsigned>(static_cast<uint32_t>(id.volume)),
           static_cast<unsigned long long>(id.high),
           static_cast<unsigned long long>(id.low));
  return aside + "/" + name + "/" + text + (placed ? "/placed" : "") + "\n";
}

// A namesake mapped as a running program's image can be renamed but not
// replaced: it is set aside, the copy takes its name, and the aside goes at
// the run after the program ended. The same on both routes of durability.
TEST_F(Win32PlatformTest, MappedNamesakeIsSetAsideAndGoesOnceLetGo) {
  const Seen::Flush kRoutes[] = {Seen::Flush::kBatch, Seen::Flush::kMissing};
  for (Seen::Flush route : kRoutes) {
    SCOPED_TRACE(route == Seen::Flush::kBatch ? "a batch" : "a copy at a time");
    Write(L"upd\\app.exe", "new app");
    Write(L"upd\\data.txt", "new data");
    Write(L"app\\data.txt", "old data");
    auto image = std::make_unique<MappedImage>(Path(L"app\\app.exe"));
    const std::string old_app = Contents(Path(L"app\\app.exe"));
    Seen observed;
    observed.flush = route;
    std::vector<std::string> lines;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      lines = Move();
    }
    EXPECT_EQ("new app", Read(L"app\\app.exe"));
    EXPECT_EQ("new data", Read(L"app\\data.txt"));
    EXPECT_EQ("<missing>", Read(L"upd\\app.exe"));
    const std::vector<std::string> own = OwnNames(L"app");
    ASSERT_EQ(2u, own.size()) << testing::PrintToString(own);
    EXPECT_EQ(".korvane-asides", own[0]);
    const std::string aside = own[1];
    Win32Platform names;
    EXPECT_TRUE(IsOwnName(aside, &names)) << aside;
    EXPECT_EQ(0u, aside.rfind(".korvane-old-", 0)) << aside;
    EXPECT_TRUE(old_app == Contents(Path(L"app\\" + FromAnsi(aside))));
    const std::optional<FileId> aside_id =
        IdOfPath(Path(L"app\\" + FromAnsi(aside)));
    ASSERT_TRUE(aside_id);
    EXPECT_EQ(NoteLineFor(aside, "app.exe", *aside_id, true),
              Read(L"app\\.korvane-asides"));
    // The line after the copy's, no copy-failure line, and at the end what
    // becomes of the aside.
    const std::string set_aside =
        Shown(L"app", L"app.exe") + " in use: old file set aside as " + aside;
    auto at = std::find(lines.begin(), lines.end(), set_aside);
    ASSERT_NE(lines.end(), at) << testing::PrintToString(lines);
    // A copy made at once is set aside with it; a batch at its end.
    if (route == Seen::Flush::kMissing) {
      EXPECT_EQ(" -> " + Narrow(Path(L"app\\app.exe")), *(at - 1));
    }
    const std::string old_file = "Old file " + Shown(L"app", FromAnsi(aside));
    // Never at the next start of the system, by a path.
    const std::string next_run =
        old_file + " still in use: removed at the next run";
    EXPECT_EQ(next_run, lines.back());
    for (const std::string& line : lines) {
      EXPECT_EQ(std::string::npos, line.find(kTextsCp1251.copy_failed)) << line;
    }

    // Held still: it stays. Let go: it goes, with its note.
    EXPECT_EQ(next_run, Move().back());
    EXPECT_EQ(own, OwnNames(L"app"));
    image->End();
    EXPECT_EQ(old_file + " removed", Move().back());
    EXPECT_EQ(std::vector<std::string>{}, OwnNames(L"app"));
    EXPECT_EQ("new app", Read(L"app\\app.exe"));
  }
}

// The state that a run cut short leaves, as the note tells it: an aside
// never marked whose name has no file goes back under that name (and the
// update's file, still in the update, lands over it); one whose name has a
// file, or whose copy took the name, goes. A line acts only on the file set
// aside: of the id it gives, one name, no reparse point (played by the seam,
// as Wine shows none). A line whose aside is gone is dropped with the note;
// a note of no line korvane could have written stays as it is.
TEST_F(Win32PlatformTest, TheNextRunRepairsWhatTheNoteNames) {
  const std::string a = ".korvane-old-00000A";
  const std::string kNotSetAside =
      " is no longer the file set aside: left as it is";
  struct Case {
    const char* state;
    // The note, given the aside's id and another file's.
    std::function<std::string(const FileId& id, const FileId& other)> note;
    bool name_has_file;  // app\a.exe
    bool update_has_file;
    std::string line;  // after "Old file <aside>"
    std::string a_exe;
    bool aside_stays;
    bool note_stays;  // as it was
    enum { kNone, kSecondName, kAsideReparse, kNoteReparse } planted;
  };
  const auto noted = [&](const FileId& id, const FileId&) {
    return NoteLineFor(a, "a.exe", id, false);
  };
  const Case cases[] = {
      {"cut short between the renames", noted, false, true,
       " put back as a.exe: a run was cut short", "new a", false, false,
       Case::kNone},
      {"and the update's file gone elsewhere", noted, false, false,
       " put back as a.exe: a run was cut short", "old a", false, false,
       Case::kNone},
      {"cut short after both, before the mark", noted, true, false, " removed",
       "placed a", false, false, Case::kNone},
      {"a completed run's, its name deleted since",
       [&](const FileId& id, const FileId&) {
         return NoteLineFor(a, "a.exe", id, false) +
                NoteLineFor(a, "a.exe", id, true);
       },
       false, false, " removed", "<missing>", false, false, Case::kNone},
      {"an aside that is gone",
       [&](const FileId& id, const FileId&) {
         return NoteLineFor(".korvane-old-00000B", "a.exe", id, false);
       },
       true, false, "", "placed a", true, false, Case::kNone},
      {"another file's id",
       [&](const FileId&, const FileId& other) {
         return NoteLineFor(a, "a.exe", other, false);
       },
       false, true, kNotSetAside, "new a", true, false, Case::kNone},
      {"a line cut off",
       [&](const FileId& id, const FileId&) {
         std::string line = NoteLineFor(a, "a.exe", id, false);
         line.pop_back();
         return line;
       },
       false, false, "", "<missing>", true, true, Case::kNone},
      {"a line naming no aside",
       [](const FileId&, const FileId&) {
         return std::string("x.exe/a.exe\n");
       },
       false, false, "", "<missing>", true, true, Case::kNone},
      {"an earlier version's line, without an id",
       [&](const FileId&, const FileId&) { return a + "/a.exe\n"; }, true,
       false, " noted without its file id: left as it is", "placed a", true,
       true, Case::kNone},
      {"an aside with a second name", noted, true, false, kNotSetAside,
       "placed a", true, false, Case::kSecondName},
      {"an aside that is a reparse point", noted, false, false, kNotSetAside,
       "<missing>", true, false, Case::kAsideReparse},
      {"the note a reparse point", noted, false, false, "", "<missing>", true,
       true, Case::kNoteReparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Write(L"app\\" + FromAnsi(a), "old a");
    Write(L"outside\\other", "other");
    const std::optional<FileId> id = IdOfPath(Path(L"app\\" + FromAnsi(a)));
    const std::optional<FileId> other = IdOfPath(Path(L"outside\\other"));
    ASSERT_TRUE(id && other);
    const std::string note = c.note(*id, *other);
    Write(L"app\\.korvane-asides", note);
    DeleteFileW(Path(L"app\\a.exe").c_str());
    if (c.name_has_file) Write(L"app\\a.exe", "placed a");
    if (c.update_has_file) Write(L"upd\\a.exe", "new a");
    Seen observed;
    if (c.planted == Case::kSecondName) {
      ASSERT_TRUE(CreateHardLinkW(Path(L"outside\\second").c_str(),
                                  Path(L"app\\" + FromAnsi(a)).c_str(),
                                  nullptr));
    } else if (c.planted == Case::kAsideReparse) {
      observed.junctions.insert(*id);
    } else if (c.planted == Case::kNoteReparse) {
      observed.junctions.insert(*IdOfPath(Path(L"app\\.korvane-asides")));
    }
    std::vector<std::string> lines;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      lines = Move();
    }
    const std::string old_file = "Old file " + Shown(L"app", FromAnsi(a));
    int logged = 0;
    for (const std::string& line : lines) {
      logged += line.rfind(old_file, 0) == 0;
    }
    EXPECT_EQ(c.line.empty() ? 0 : 1, logged) << testing::PrintToString(lines);
    if (!c.line.empty()) {
      EXPECT_NE(lines.end(),
                std::find(lines.begin(), lines.end(), old_file + c.line))
          << testing::PrintToString(lines);
    }
    EXPECT_EQ(c.a_exe, Read(L"app\\a.exe"));
    EXPECT_EQ(c.aside_stays ? "old a" : "<missing>",
              Read(L"app\\" + FromAnsi(a)));
    EXPECT_EQ(c.note_stays ? note : "<missing>", Read(L"app\\.korvane-asides"));
    if (c.planted == Case::kSecondName) {
      EXPECT_EQ("old a", Read(L"outside\\second"));
      DeleteFileW(Path(L"outside\\second").c_str());
    }
    DeleteFileW(Path(L"app\\" + FromAnsi(a)).c_str());
    DeleteFileW(Path(L"app\\.korvane-asides").c_str());
    DeleteFileW(Path(L"app\\a.exe").c_str());
    DeleteFileW(Path(L"upd\\a.exe").c_str());
  }
}

// Another run into the same working folder, from its own update folder,
// made when the first run is between its two renames.
std::function<void()>* between_renames = nullptr;
void RunBetweenRenames(AsideStep step) {
  if (step == AsideStep::kSetAside && between_renames != nullptr) {
    std::function<void()> run = *between_renames;
    between_renames = nullptr;
    run();
  }
}

// Two runs from different update folders into one working folder take
// turns at its note: the second, coming in while the first has set an old
// file aside and its copy has not yet taken the name, does not take that
// for a run cut short and put the old file back; it moves its own files.
TEST_F(Win32PlatformTest, TwoRunsIntoOneFolderTakeTurnsAtTheNote) {
  ASSERT_TRUE(CreateDirectoryW(Path(L"upd2").c_str(), nullptr));
  Write(L"upd\\app.exe", "new app");
  Write(L"upd2\\b.txt", "new b");
  auto image = std::make_unique<MappedImage>(Path(L"app\\app.exe"));
  const std::string old_app = Contents(Path(L"app\\app.exe"));
  std::vector<std::string> second;
  std::function<void()> run = [&] {
    QuietPlatform platform;
    RunLog log(&platform, "korvane");
    MoveTree(&platform, &log, platform.ReadRegionalSettings(),
             Narrow(Path(L"upd2")), Narrow(Path(L"app")));
    second = log.entries();
  };
  between_renames = &run;
  SystemCalls stopping = SystemsOwnCalls();
  stopping.aside_step = RunBetweenRenames;
  std::vector<std::string> first;
  {
    ScopedSystemCalls calls(stopping);
    first = Move();
  }
  EXPECT_EQ(nullptr, between_renames);
  for (const std::string& line : second) {
    EXPECT_EQ(std::string::npos, line.find(" put back as ")) << line;
  }
  EXPECT_EQ("new app", Read(L"app\\app.exe"));
  EXPECT_EQ("new b", Read(L"app\\b.txt"));
  const std::vector<std::string> own = OwnNames(L"app");
  ASSERT_EQ(2u, own.size()) << testing::PrintToString(own);
  EXPECT_EQ(".korvane-asides", own[0]);
  EXPECT_TRUE(old_app == Contents(Path(L"app\\" + FromAnsi(own[1]))));
  for (const std::string& line : first) {
    EXPECT_EQ(std::string::npos, line.find(kTextsCp1251.copy_failed)) << line;
  }
  image->End();
  Move();
  EXPECT_EQ(std::vector<std::string>{}, OwnNames(L"app"));
}

// Restart Manager's answers, played by the seam.
struct Holders {
  DWORD start = ERROR_SUCCESS;
  std::vector<RM_PROCESS_INFO> listed;
  std::vector<std::wstring> registered;
  int ended = 0;
};
Holders* holders = nullptr;

DWORD WINAPI PlayedStart(DWORD* session, DWORD, WCHAR*) {
  *session = 7;
  return holders->start;
}
DWORD WINAPI PlayedRegister(DWORD, UINT files, LPCWSTR names[], UINT,
                            RM_UNIQUE_PROCESS[], UINT, LPCWSTR[]) {
  for (UINT i = 0; i < files; ++i) holders->registered.push_back(names[i]);
  return ERROR_SUCCESS;
}
DWORD WINAPI PlayedList(DWORD, UINT* needed, UINT* count,
                        RM_PROCESS_INFO infos[], DWORD* reasons) {
  *needed = static_cast<UINT>(holders->listed.size());
  *reasons = 0;
  if (*count < *needed) return ERROR_MORE_DATA;
  *count = *needed;
  std::copy(holders->listed.begin(), holders->listed.end(), infos);
  return ERROR_SUCCESS;
}
DWORD WINAPI PlayedEnd(DWORD) {
  ++holders->ended;
  return ERROR_SUCCESS;
}
const RestartManagerCalls kPlayedRestartManager = {PlayedStart, PlayedRegister,
                                                   PlayedList, PlayedEnd};
const RestartManagerCalls* PlayedRestartManager() {
  return &kPlayedRestartManager;
}
const RestartManagerCalls* NoRestartManager() { return nullptr; }

// A target held without delete sharing fails with the copy-failure line, as
// before, and the line before it names whom Restart Manager names: a
// process only where it is the one that started at the time given. On
// both routes: a batch finds the target held when the copy takes its name.
TEST_F(Win32PlatformTest, AHeldFileNamesItsHolders) {
  FILETIME started, exited, kernel, user;
  ASSERT_TRUE(
      GetProcessTimes(GetCurrentProcess(), &started, &exited, &kernel, &user));
  RM_PROCESS_INFO self = {};
  self.Process.dwProcessId = GetCurrentProcessId();
  self.Process.ProcessStartTime = started;
  wcscpy(self.strAppName, L"A friendly name");
  RM_PROCESS_INFO reused = self;
  reused.Process.ProcessStartTime.dwLowDateTime ^= 1;
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::vector<RM_PROCESS_INFO> twelve(12, self);
  std::string twelve_named;
  for (int i = 0; i < 12; ++i) {
    twelve_named += std::string(i > 0 ? ", " : "") +
                    "win32_platform_tests.exe (" + pid + ")";
  }
  const std::string nobody =
      " held by no process that Restart Manager names (a scanner's handle in "
      "the system process, perhaps)";
  struct Case {
    const char* answer;
    const RestartManagerCalls* (*calls)();
    DWORD start;
    std::vector<RM_PROCESS_INFO> listed;
    std::string line;  // after the path; empty: none
  };
  const Case cases[] = {
      {"this process",
       PlayedRestartManager,
       ERROR_SUCCESS,
       {self},
       " held by win32_platform_tests.exe (" + pid + ")"},
      {"more than the first list holds", PlayedRestartManager, ERROR_SUCCESS,
       twelve, " held by " + twelve_named},
      {"an id given to a new process",
       PlayedRestartManager,
       ERROR_SUCCESS,
       {reused},
       nobody},
      {"nobody", PlayedRestartManager, ERROR_SUCCESS, {}, nobody},
      {"a refused session", PlayedRestartManager, ERROR_ACCESS_DENIED, {}, ""},
      {"no Restart Manager", NoRestartManager, ERROR_SUCCESS, {}, ""},
  };
  for (const Case& c : cases) {
    for (Seen::Flush route : {Seen::Flush::kBatch, Seen::Flush::kMissing}) {
      SCOPED_TRACE(c.answer);
      SCOPED_TRACE(route == Seen::Flush::kBatch ? "a batch"
                                                : "a copy at a time");
      Write(L"upd\\held.txt", "new");
      Write(L"app\\held.txt", "old");
      HANDLE held = CreateFileW(Path(L"app\\held.txt").c_str(), GENERIC_READ, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, held);
      Holders played;
      played.start = c.start;
      played.listed = c.listed;
      holders = &played;
      Seen observed;
      observed.flush = route;
      SystemCalls with = CallsFor(&observed);
      with.restart_manager = c.calls;
      std::vector<std::string> lines;
      {
        ScopedSystemCalls calls(with);
        QuietPlatform platform;
        // The run's wait is spent: a held file fails at once.
        *platform.copy_batch()->held_spent() = 30000;
        lines = Move(&platform);
      }
      CloseHandle(held);
      const std::string path = Shown(L"app", L"held.txt");
      const std::string failed =
          std::string(kTextsCp1251.copy_failed) + "held.txt.";
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(failed, lines.back());
      if (c.line.empty()) {
        EXPECT_EQ(" -> " + Narrow(Path(L"app\\held.txt")),
                  lines[lines.size() - 2]);
      } else {
        EXPECT_EQ(path + c.line, lines[lines.size() - 2]);
        EXPECT_EQ(std::vector<std::wstring>{FromAnsi(path)}, played.registered);
      }
      if (c.calls == PlayedRestartManager && c.start == ERROR_SUCCESS) {
        EXPECT_EQ(1, played.ended);
      }
      EXPECT_EQ("old", Read(L"app\\held.txt"));
      EXPECT_EQ("new", Read(L"upd\\held.txt"));
      EXPECT_EQ(std::vector<std::string>{}, OwnNames(L"app"));
    }
  }
  holders = nullptr;
}

}  // namespace
}  // namespace korvane::internal
