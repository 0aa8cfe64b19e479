// The seam through which the Windows side's tests play a system: the calls
// that decide durability, renames, security and links answered as a given
// system would (system_calls_test_helper.h), since Wine has no
// NtFlushBuffersFileEx, keeps no DACL and makes no junction; and the
// fixture of a temporary folder with upd, app and outside in it.

#ifndef KORVANE_PLATFORM_WIN32_SEAM_HARNESS_H_
#define KORVANE_PLATFORM_WIN32_SEAM_HARNESS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win32/entries.h"
#include "win32/spelling.h"
#include "win32/system_calls_test_helper.h"
#include "win32/system_platform.h"

namespace korvane::internal {

inline constexpr NTSTATUS kInvalidParameter =
    static_cast<NTSTATUS>(0xC000000DL);
inline constexpr NTSTATUS kInvalidInfoClass =
    static_cast<NTSTATUS>(0xC0000003L);

// The platform, without notices: a failed copy goes to standard error.
class QuietPlatform : public Win32Platform {
 public:
  bool CanAnswerNotice() override { return false; }
  bool CanSeeLogViewer() override { return false; }
  void Echo(const std::string&) override {}
  void WriteError(const std::string&) override {}
};

// What the seam saw, one letter per call that did something, in order:
// d (a file written out without a device flush), n (a folder so), F (a full
// flush), f (FlushFileBuffers), R (a rename), X (a deletion), S (security
// set).
struct Seen {
  enum class Flush { kBatch, kMissing, kRefused } flush = Flush::kBatch;
  // The version RtlGetVersion gives.
  DWORD major = 10;
  DWORD minor = 0;
  // Whether the rename that replaces read-only files as they are is played
  // by a plain rename, for a system that has it.
  bool posix_rename = false;
  // Whether a deletion with POSIX semantics is played by a plain one, for a
  // system that has it; those asked for, and those refused.
  bool posix_delete = false;
  int posix_deletes = 0;
  int refused_posix_deletes = 0;
  std::string events;
  int refused_flushes = 0;
  int refused_posix_renames = 0;
  int renames_asked = 0;  // of either kind, refused or not
  // The answer to an allocation, where it is not the system's.
  std::optional<NTSTATUS> allocation;
  // The sizes asked for, with the class: allocation or end of file.
  std::vector<std::pair<int, LONGLONG>> sizes;
  // Folders shown as junctions, by id.
  std::set<FileId> junctions;
  // What a folder shown as a link holds, by id: its tag, its target (the
  // substitute name) and its flags (1: relative).
  struct Played {
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::wstring target;
    DWORD flags = 0;
  };
  std::map<FileId, Played> links;
  // Whether the system is played as Windows, without Wine's marks.
  bool windows = false;
  // Volumes' roots by GUID name, \\?\Volume{...}\, each shown as a folder
  // of the test's by its path.
  std::map<std::wstring, std::wstring> volumes;
  // Run once, when the security of a folder shown as a link is first read.
  std::function<void()> on_link_checked;
  // Ids of what had its attributes or times set, with the creation time
  // asked for.
  std::vector<std::pair<std::optional<FileId>, LONGLONG>> basic;
  // Security: the descriptor a file is shown with, by id; each set asked
  // for, with what it sets and the descriptor's bytes.
  std::map<FileId, std::vector<unsigned char>> descriptors;
  std::vector<std::pair<SECURITY_INFORMATION, std::vector<unsigned char>>>
      security_sets;
  bool refuse_owner = true;
  // Opens of the entry |name| of the folder |folder|, refused with
  // |status|, as a system refuses an open that meets what its policy
  // forbids.
  struct RefusedOpen {
    FileId folder;
    std::wstring name;
    NTSTATUS status;
  };
  std::vector<RefusedOpen> refused_opens;
  // Folders, by id, in which nothing may be made: an open that would create
  // an entry there is refused as access denied.
  std::set<FileId> no_creates_in;
  // SetProcessMitigationPolicy: missing where unset; else the error it
  // fails with (0: it succeeds), and what it was asked.
  std::optional<DWORD> mitigation_error;
  std::vector<std::pair<PROCESS_MITIGATION_POLICY, std::vector<unsigned char>>>
      mitigations;
};

/// The calls of |observed|, playing the system it describes.
SystemCalls CallsFor(Seen* observed);

/// "dddF" as "d3 F1": each run of a letter and its length.
std::string Runs(const std::string& events);

/// A descriptor with |owner|, |group| and a protected DACL that lets Users
/// read (or have |users|): as a file would be shown.
std::vector<unsigned char> Descriptor(WELL_KNOWN_SID_TYPE owner,
                                      WELL_KNOWN_SID_TYPE group,
                                      DWORD users = FILE_GENERIC_READ);

std::optional<FileId> IdOfPath(const std::wstring& path);

/// Shows the folder |path| as a link to |target| (a substitute name:
/// \??\C:\..., or relative with the relative flag), with the security
/// |descriptor|.
void PlayLink(Seen* observed, const std::wstring& path,
              const std::wstring& target, std::vector<unsigned char> descriptor,
              DWORD tag = IO_REPARSE_TAG_MOUNT_POINT, DWORD flags = 0);

/// Shows the folder |path| with |descriptor|.
void PlaySecurity(Seen* observed, const std::wstring& path,
                  std::vector<unsigned char> descriptor);

class Win32PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    static int count = 0;
    root_ = std::wstring(temp) + L"korvane-platform-" +
            std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++count);
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    for (const wchar_t* folder : {L"upd", L"app", L"outside"}) {
      ASSERT_TRUE(CreateDirectoryW(Path(folder).c_str(), nullptr));
    }
  }

  void TearDown() override { RemoveAll(root_); }

  std::wstring Path(const std::wstring& relative) const {
    return root_ + L"\\" + relative;
  }

  void Write(const std::wstring& relative, const std::string& contents) {
    HANDLE file = CreateFileW(Path(relative).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, contents.data(),
                          static_cast<DWORD>(contents.size()), &written,
                          nullptr));
    CloseHandle(file);
  }

  std::string Read(const std::wstring& relative) {
    HANDLE file =
        CreateFileW(Path(relative).c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string contents(1 << 16, '\0');
    DWORD got = 0;
    ReadFile(file, &contents[0], static_cast<DWORD>(contents.size()), &got,
             nullptr);
    CloseHandle(file);
    contents.resize(got);
    return contents;
  }

  // Moves upd into app, as a run does, on |platform| where given; the
  // log's lines.
  std::vector<std::string> Move(QuietPlatform* platform = nullptr);

  // Moves upd into the folder |working| with the calls of |observed| in
  // force; whether the log names |link| (none: nullptr) as a link not
  // followed.
  bool MoveNaming(const std::wstring& working, Seen* observed,
                  const wchar_t* link);

  // The path of |relative| as korvane.log shows it: its folder's final path.
  std::string Shown(const std::wstring& folder, const std::wstring& name) {
    HANDLE handle = CreateFileW(Path(folder).c_str(), FILE_READ_ATTRIBUTES,
                                kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::wstring final_path;
    EXPECT_TRUE(FinalPathOf(handle, &final_path));
    CloseHandle(handle);
    return Ansi(ShownPath(JoinFinal(final_path, name)));
  }

  // The names in |folder| that korvane gives its own files.
  std::vector<std::string> OwnNames(const std::wstring& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileW((Path(folder) + L"\\.korvane-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      names.push_back(Narrow(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
  }

  static void RemoveAll(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = path + L"\\" + name;
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          // A link goes as itself, not what it leads to.
          if (!RemoveDirectoryW(child.c_str())) DeleteFileW(child.c_str());
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveAll(child);
        } else {
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
  }

  std::wstring root_;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_SEAM_HARNESS_H_
