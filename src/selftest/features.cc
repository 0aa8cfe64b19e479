// What the file system keeps, found out by trying it on files of the
// self-test's own: named streams, DACLs and owners, creation times, and the
// rename with POSIX semantics. Also the process's own rights.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "selftest/selftest.h"
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

namespace korvane::selftest {
namespace {

// Backup intent lets an enabled backup or restore privilege override a file's DACL on these opens.
// Where access is meant to be judged by the DACL alone, DisableOverridingPrivileges has to run
// first.
constexpr ULONG kOptions =
    FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
// Delete sharing is part of this on purpose: ProbePosixRename holds its target open with it, and
// without it the rename over that file would be refused.
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileStreamInformation, given by its number.
constexpr FILE_INFORMATION_CLASS kStreamInformation =
    static_cast<FILE_INFORMATION_CLASS>(22);
// FileRenameInformationEx, given by its number; a system that does not know the class refuses the
// call, which ProbePosixRename reports.
constexpr FILE_INFORMATION_CLASS kRenameInformationEx =
    static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1;
// The target's name passes to the new file at once, even while the old file is open; handles on
// the old file keep reading it.
constexpr ULONG kRenamePosixSemantics = 0x2;
// Without this flag a read-only target makes the replacement fail.
constexpr ULONG kRenameIgnoreReadOnly = 0x40;
// 2001-02-03 04:05:06 UTC, as a file time.
constexpr int64_t kProbeCreationTime = 126253407060000000LL;

// One record of the stream list, in the layout the system writes, so the order and types of the
// fields must stay. The records vary in length: NextEntryOffset counts from the start of this
// record and is 0 in the last, StreamNameLength is in bytes, and the name has no closing zero.
struct StreamEntry {
  ULONG NextEntryOffset;
  ULONG StreamNameLength;
  LARGE_INTEGER StreamSize;
  LARGE_INTEGER StreamAllocationSize;
  WCHAR StreamName[1];
};

// The layout the system reads for the extended rename. The name runs on past the one-element
// array, so the structure is built inside a larger buffer; FileNameLength is in bytes.
struct RenameInformationEx {
  ULONG Flags;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

// Writes as text the parts of |descriptor| that |which| names. The system allocates the text, so
// it is copied and then freed with LocalFree. Empty where the conversion fails.
std::wstring SddlOf(PSECURITY_DESCRIPTOR descriptor,
                    SECURITY_INFORMATION which) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, which, &text, nullptr)) {
    return L"";
  }
  std::wstring sddl(text);
  LocalFree(text);
  return sddl;
}

// |sddl| as the system spells it once read back.
std::wstring NormalSddl(const std::wstring& sddl) {
  // The text goes to binary form and back, so a comparison meets one spelling only: a mask written
  // as 0x1f01ff, for instance, comes back as FA. Only the DACL is written out.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return L"";
  }
  std::wstring normal = SddlOf(descriptor, DACL_SECURITY_INFORMATION);
  LocalFree(descriptor);
  return normal;
}

// Renames |source| of |folder| over |target| with POSIX semantics, the
// read-only attribute ignored.
NTSTATUS PosixRename(HANDLE folder, const std::wstring& source,
                     const std::wstring& target) {
  Handle file;
  // A rename acts on the open source file and needs the DELETE right on it. The target is not
  // opened here; the system finds it by name.
  NTSTATUS status =
      OpenAt(folder, source, DELETE | SYNCHRONIZE, kShareAll, FILE_OPEN,
             kOptions | FILE_NON_DIRECTORY_FILE, &file);
  if (!NT_SUCCESS(status)) return status;
  const size_t bytes = target.size() * sizeof(wchar_t);
  // The structure already has room for one character, so the buffer is a little larger than
  // needed. For "held-probe" the name takes 20 bytes; on 64-bit Windows the structure takes 24,
  // which makes 44 in all.
  std::vector<unsigned char> buffer(sizeof(RenameInformationEx) + bytes, 0);
  auto* rename = reinterpret_cast<RenameInformationEx*>(buffer.data());
  rename->Flags =
      kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
  // With a root directory the new name is taken relative to that open folder, so the file stays in
  // |folder| and no full path is looked up.
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(bytes);
  memcpy(rename->FileName, target.data(), bytes);
  IO_STATUS_BLOCK status_block = {};
  return NtSetInformationFile(file.get(), &status_block, rename,
                              static_cast<ULONG>(buffer.size()),
                              kRenameInformationEx);
}

// Reads from the start of the file, wherever the handle's position stands, and at most 256 bytes,
// which is plenty for the probes' few letters. Empty where the read fails.
std::string ReadThrough(HANDLE file) {
  LARGE_INTEGER zero = {};
  SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
  char buffer[256];
  DWORD got = 0;
  if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return "";
  return std::string(buffer, got);
}

}  // namespace

// Lists the streams of |name| except the unnamed one that holds a file's ordinary contents. True
// with an empty list means there are no others; on false |streams| is left as it was.
bool NamedStreams(HANDLE folder, const std::wstring& name,
                  std::vector<std::wstring>* streams) {
  Handle file;
  if (!NT_SUCCESS(OpenAt(folder, name, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN, kOptions, &file))) {
    return false;
  }
  // A list too long for 64 KB ends in false and is never cut short: the system then answers with a
  // warning status, which NT_SUCCESS does not accept.
  std::vector<unsigned char> buffer(64 * 1024);
  IO_STATUS_BLOCK status_block = {};
  if (!NT_SUCCESS(NtQueryInformationFile(
          file.get(), &status_block, buffer.data(),
          static_cast<ULONG>(buffer.size()), kStreamInformation))) {
    return false;
  }
  streams->clear();
  // A folder may have no streams at all, and then nothing is written to the buffer. Reading on
  // would take its zero bytes for a record with an empty name.
  if (status_block.Information == 0) return true;
  for (size_t at = 0;;) {
    const auto* entry =
        reinterpret_cast<const StreamEntry*>(buffer.data() + at);
    // The length is turned from bytes into characters: "::$DATA" is 14 bytes, 7 characters.
    std::wstring stream(entry->StreamName,
                        entry->StreamNameLength / sizeof(wchar_t));
    if (stream != L"::$DATA") streams->push_back(stream);
    if (entry->NextEntryOffset == 0) return true;
    at += entry->NextEntryOffset;
  }
}

// Like the other probes here, works on a file of its own in |scratch| and returns an empty string
// where the feature works, else a text that says which step failed.
std::string ProbeNamedStreams(HANDLE scratch) {
  NTSTATUS status = WriteFileAt(scratch, L"streams-probe", "main");
  if (!NT_SUCCESS(status)) return "a probe file: " + StatusText(status);
  // The part after the colon names a stream of the same file, so this must add to streams-probe
  // and not create a second file.
  status = WriteFileAt(scratch, L"streams-probe:probe", "named");
  if (!NT_SUCCESS(status)) {
    return "a named stream cannot be written: " + StatusText(status);
  }
  std::vector<std::wstring> streams;
  if (!NamedStreams(scratch, L"streams-probe", &streams)) {
    return "a file's streams cannot be listed (FileStreamInformation)";
  }
  // The list must hold exactly this one name. The system gives it with a leading colon and the
  // stream's type, so "probe" comes back as ":probe:$DATA".
  if (streams != std::vector<std::wstring>{L":probe:$DATA"}) {
    return "a named stream written to a file is not among the file's streams "
           "(the file system keeps no named streams)";
  }
  return "";
}

// Gives the DACL as SDDL and the owner as SID text. READ_CONTROL is enough for both. |owner| is
// left empty where there is no owner or its SID cannot be written as text, and the result is still
// true.
bool SecurityOf(HANDLE folder, const std::wstring& name, std::wstring* dacl,
                std::wstring* owner) {
  Handle file;
  if (!NT_SUCCESS(OpenAt(folder, name, READ_CONTROL, kShareAll, FILE_OPEN,
                         kOptions, &file))) {
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Points into |descriptor| and is not freed by itself, so the descriptor must live until the SID
  // has been turned into text.
  PSID owner_sid = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                      &owner_sid, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  *dacl = SddlOf(descriptor, DACL_SECURITY_INFORMATION);
  owner->clear();
  LPWSTR sid_text = nullptr;
  if (owner_sid != nullptr && ConvertSidToStringSidW(owner_sid, &sid_text)) {
    *owner = sid_text;
    LocalFree(sid_text);
  }
  LocalFree(descriptor);
  return true;
}

// Sets the DACL, the owner or both; an empty string leaves that part alone. Returns an empty
// string on success, else what went wrong.
std::string SetSecurity(HANDLE folder, const std::wstring& name,
                        const std::wstring& dacl_sddl,
                        const std::wstring& owner_sid) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Points into |descriptor| once read from it, so the descriptor may be freed only after
  // SetSecurityInfo has used it.
  PACL dacl = nullptr;
  if (!dacl_sddl.empty()) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            dacl_sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return "the DACL " + Utf8(dacl_sddl) + ": " + ErrorText(GetLastError());
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  }
  PSID owner = nullptr;
  if (!owner_sid.empty() &&
      !ConvertStringSidToSidW(owner_sid.c_str(), &owner)) {
    LocalFree(descriptor);
    return "the SID " + Utf8(owner_sid) + ": " + ErrorText(GetLastError());
  }
  // What to set and the rights to ask for grow together, so a caller who may change only the DACL
  // is not refused for lack of WRITE_OWNER.
  SECURITY_INFORMATION which = 0;
  ACCESS_MASK access = READ_CONTROL;
  if (descriptor != nullptr) {
    // Protected means that no entries are inherited from the folder, so the file ends up with the
    // given entries alone.
    which |= DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    access |= WRITE_DAC;
  }
  if (owner != nullptr) {
    // An owner other than the caller's own user, or a group its token may assign as owner, is
    // accepted only with the restore privilege enabled; see EnablePrivilege.
    which |= OWNER_SECURITY_INFORMATION;
    access |= WRITE_OWNER;
  }
  std::string problem;
  Handle file;
  const NTSTATUS status =
      OpenAt(folder, name, access, kShareAll, FILE_OPEN, kOptions, &file);
  if (!NT_SUCCESS(status)) {
    problem = StatusText(status);
  } else {
    // The error is the return value of this call, not GetLastError.
    const DWORD error = SetSecurityInfo(file.get(), SE_FILE_OBJECT, which,
                                        owner, nullptr, dacl, nullptr);
    if (error != ERROR_SUCCESS)
      problem = "SetSecurityInfo: " + ErrorText(error);
  }
  // Failures from the open onwards are kept in |problem| and not returned at once, so both
  // allocations are freed on every way through here.
  if (owner != nullptr) LocalFree(owner);
  if (descriptor != nullptr) LocalFree(descriptor);
  return problem;
}

std::string ProbeDacl(HANDLE scratch) {
  NTSTATUS status = WriteFileAt(scratch, L"dacl-probe", "probe");
  if (!NT_SUCCESS(status)) return "a probe file: " + StatusText(status);
  // Protected, with full access for the system, the administrators and the process's own user, and
  // read access for the built-in users. The own user's entry keeps the file readable for the steps
  // that follow.
  const std::wstring dacl =
      L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + OwnUserSid() + L")(A;;FR;;;BU)";
  std::string problem = SetSecurity(scratch, L"dacl-probe", dacl, L"");
  if (!problem.empty()) return "a DACL cannot be set: " + problem;
  std::wstring read;
  std::wstring owner;
  if (!SecurityOf(scratch, L"dacl-probe", &read, &owner)) {
    return "a file's DACL cannot be read";
  }
  // What was read is compared with the normal form, not with the text above, as the system may
  // spell the same DACL differently.
  const std::wstring expected = NormalSddl(dacl);
  if (read != expected) {
    return "a DACL set on a file does not come back as set (set " +
           Utf8(expected) + ", read " + Utf8(read) + ")";
  }
  return "";
}

// The time counts steps of 100 nanoseconds from the start of 1601, UTC. The query runs only if the
// open succeeded, and |time| is set only when both did.
bool CreationTimeOf(HANDLE folder, const std::wstring& name, int64_t* time) {
  Handle file;
  FILE_BASIC_INFO basic = {};
  if (!NT_SUCCESS(OpenAt(folder, name, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN, kOptions, &file)) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic,
                                    sizeof basic)) {
    return false;
  }
  *time = basic.CreationTime.QuadPart;
  return true;
}

std::string SetCreationTime(HANDLE folder, const std::wstring& name,
                            int64_t time) {
  Handle file;
  const NTSTATUS status =
      OpenAt(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
             kShareAll, FILE_OPEN, kOptions, &file);
  if (!NT_SUCCESS(status)) return StatusText(status);
  // Zero in the other times and in the attributes means "leave as it is", so only the creation
  // time changes.
  FILE_BASIC_INFO basic = {};
  basic.CreationTime.QuadPart = time;
  if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic,
                                  sizeof basic)) {
    return ErrorText(GetLastError());
  }
  return "";
}

std::string ProbeCreationTime(HANDLE scratch) {
  NTSTATUS status = WriteFileAt(scratch, L"time-probe", "probe");
  if (!NT_SUCCESS(status)) return "a probe file: " + StatusText(status);
  std::string problem =
      SetCreationTime(scratch, L"time-probe", kProbeCreationTime);
  if (!problem.empty()) return "a creation time cannot be set: " + problem;
  int64_t read = 0;
  // The probe time is a whole number of seconds and lies years back, so a file system that ignores
  // the setting gives a clearly different time.
  if (!CreationTimeOf(scratch, L"time-probe", &read) ||
      read != kProbeCreationTime) {
    return "a creation time set on a file does not come back as set (the "
           "file system keeps none of its own)";
  }
  return "";
}

// Tries one of two obstacles: a target that is held open, or one that is read-only. Either way the
// rename must put the file with "new" in the place of the one with "old".
std::string ProbePosixRename(HANDLE scratch, bool held_target) {
  const std::wstring target = held_target ? L"held-probe" : L"readonly-probe";
  const std::wstring source = target + L"-new";
  NTSTATUS status = WriteFileAt(scratch, target, "old",
                                held_target ? 0 : FILE_ATTRIBUTE_READONLY);
  if (NT_SUCCESS(status)) status = WriteFileAt(scratch, source, "new");
  if (!NT_SUCCESS(status)) return "probe files: " + StatusText(status);
  // Declared outside the condition so that the handle stays open over the rename and the last
  // check; closing it earlier would leave nothing held to test.
  Handle held;
  if (held_target &&
      !NT_SUCCESS(status = OpenAt(scratch, target, GENERIC_READ, kShareAll,
                                  FILE_OPEN, kOptions | FILE_NON_DIRECTORY_FILE,
                                  &held))) {
    return "holding a probe file: " + StatusText(status);
  }
  status = PosixRename(scratch, source, target);
  if (!NT_SUCCESS(status)) {
    return std::string(
               "the rename with POSIX semantics (FileRenameInformationEx"
               ", Windows 10 1809 and later) is refused") +
           (held_target ? " over a file held open with delete sharing: "
                        : " over a read-only file: ") +
           StatusText(status);
  }
  // Success as a status is not enough: the target is opened again by name and must hold the new
  // file's text.
  std::string contents;
  if (!ReadFileAt(scratch, target, &contents) || contents != "new") {
    return "the rename with POSIX semantics reported success, yet the target "
           "does not hold the new file";
  }
  // Name and handle now lead to different files: the name gives "new", while the replaced file
  // lives on behind the handle and must still give "old".
  if (held_target && ReadThrough(held.get()) != "old") {
    return "after the rename with POSIX semantics the handle held on the old "
           "file no longer reads it";
  }
  return "";
}

// Answers false as well where the token cannot be opened or read.
bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenElevation, &elevation,
                                        sizeof elevation, &size) != 0;
  CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

// Switches on a privilege that the process's token already holds but has disabled; it cannot add
// one. False where the token lacks it.
bool EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges reports success even when the token lacks the privilege and tells this
  // only through the last error. GetLastError must therefore follow it directly, before
  // CloseHandle or another call can change the value.
  bool enabled =
      LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return enabled;
}

// Disables the privileges that let a process pass over DACLs or take ownership, so that later
// opens are judged by the DACLs. The change holds for the process's token, and all three are tried
// even after one fails.
bool DisableOverridingPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  bool disabled = true;
  for (const wchar_t* name :
       {SE_RESTORE_NAME, SE_BACKUP_NAME, SE_TAKE_OWNERSHIP_NAME}) {
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    // Zero disables the privilege without removing it from the token, so EnablePrivilege can
    // switch it on again.
    privileges.Privileges[0].Attributes = 0;
    // A token without the privilege has nothing to disable.
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
        !AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr,
                               nullptr)) {
      disabled = false;
    }
  }
  CloseHandle(token);
  return disabled;
}

// The SID of the process's user as text, in the form that ProbeDacl puts into its SDDL; empty
// where it cannot be found.
std::wstring OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  // The system writes the SID behind the TOKEN_USER in the same buffer, and User.Sid points there.
  // The byte array makes room for the longest SID, and the union gives the buffer the alignment of
  // TOKEN_USER.
  union {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD size = 0;
  std::wstring sid;
  LPWSTR text = nullptr;
  if (GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidW(buffer.user.User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

}  // namespace korvane::selftest
