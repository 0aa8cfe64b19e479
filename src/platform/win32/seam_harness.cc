/*
 * Plays a system with chosen limits and oddities to the code under test and records what that code
 * asks of it. CallsFor starts from the system's own call table and replaces some entries with the
 * Seen functions; most of these note the call, then refuse it, answer it from the played
 * description or pass it on to the real system. They all share the one description in |seen|, so
 * CallsFor has to run first and its argument has to outlive the table's use. PlayLink and
 * PlaySecurity fill that description by file id, so the folders must exist beforehand. The
 * fixture's methods then run MoveTree and hand back its log, or search it.
 */
#include "win32/seam_harness.h"

#include <cstring>

#include "move_tree.h"
#include "run_log.h"

namespace korvane::internal {
namespace {

// The replaced calls have the system's fixed signatures, with no room for a context argument, so
// they reach the description through this pointer. It is not owned, is null until CallsFor sets
// it, and a second CallsFor redirects the tables made earlier too.
Seen* seen = nullptr;

// A handle whose information can't be read counts as no folder.
bool IsFolder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// |asked| keeps the class the caller named, while |kind| may be changed to the older class that is
// really sent. Refusals return early, so they leave counts but no letter in |events|.
NTSTATUS NTAPI SeenSetInformation(HANDLE file, PIO_STATUS_BLOCK status,
                                  PVOID info, ULONG size,
                                  FILE_INFORMATION_CLASS kind) {
  const int asked = static_cast<int>(kind);
  if (asked == kFileRenameInformation || asked == kFileRenameInformationEx) {
    ++seen->renames_asked;
  }
  if (asked == kFileAllocationInformation ||
      asked == kFileEndOfFileInformation) {
    // Both classes carry a single 64-bit size, so one cast reads either. The size is noted before
    // a played allocation status is returned, so refused requests are listed as well.
    seen->sizes.emplace_back(asked,
                             static_cast<LARGE_INTEGER*>(info)->QuadPart);
    if (asked == kFileAllocationInformation && seen->allocation) {
      return *seen->allocation;
    }
  }
  if (asked == kFileBasicInformation) {
    seen->basic.emplace_back(
        IdOf(file),
        static_cast<FILE_BASIC_INFORMATION*>(info)->CreationTime.QuadPart);
  }
  // The extended rename has a ULONG of flags where the plain one has its replace-if-exists
  // BOOLEAN, and the rest of the layout agrees. Writing TRUE over the flags in the caller's buffer
  // therefore makes it a plain rename that replaces its target, whatever the flags were.
  if (asked == kFileRenameInformationEx) {
    // A system before it answers as for a class it does not know.
    if (!seen->posix_rename) {
      ++seen->refused_posix_renames;
      return kInvalidInfoClass;
    }
    // The plain rename with the same target stands in for it.
    auto* flags = static_cast<ULONG*>(info);
    *flags = TRUE;
    kind = static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation);
  }
  // Declared outside the branch because |info| may point to it until the system's call below has
  // returned.
  BOOLEAN delete_file = TRUE;
  if (asked == kFileDispositionInformationEx) {
    if (!seen->posix_delete) {
      ++seen->refused_posix_deletes;
      return kInvalidInfoClass;
    }
    // Counted when asked; the 'X' below is added only if the plain delete that takes its place
    // succeeds.
    ++seen->posix_deletes;
    info = &delete_file;
    size = sizeof delete_file;
    kind = static_cast<FILE_INFORMATION_CLASS>(kFileDispositionInformation);
  }
  const NTSTATUS result =
      SystemsOwnCalls().set_information(file, status, info, size, kind);
  // Tests |kind|, not |asked|, so an extended rename or delete carried out in its plain form
  // leaves the same 'R' or 'X' as a plain one.
  if (NT_SUCCESS(result)) {
    if (static_cast<int>(kind) == kFileRenameInformation) seen->events += 'R';
    if (static_cast<int>(kind) == kFileDispositionInformation) {
      seen->events += 'X';
    }
  }
  return result;
}

// Flags of zero mean a full flush, which is noted as 'F' and really done. Other flags are only
// noted, 'n' for a folder and 'd' for anything else, and nothing is flushed. Success is reported
// in both cases.
NTSTATUS NTAPI SeenFlushEx(HANDLE file, ULONG flags, PVOID, ULONG,
                           PIO_STATUS_BLOCK) {
  if (seen->flush == Seen::Flush::kRefused) {
    ++seen->refused_flushes;
    return kInvalidParameter;
  }
  if (flags == 0) {
    seen->events += 'F';
    SystemsOwnCalls().flush_buffers(file);
  } else {
    seen->events += IsFolder(file) ? 'n' : 'd';
  }
  return 0;
}

NTSTATUS NTAPI SeenGetVersion(PRTL_OSVERSIONINFOW info) {
  info->dwMajorVersion = seen->major;
  info->dwMinorVersion = seen->minor;
  // The build follows the major number alone: 10 gives 19045, while 6 gives 9600 whatever the
  // minor number is.
  info->dwBuildNumber = seen->major >= 10 ? 19045 : 9600;
  return 0;
}

// The lower-case 'f' tells this call from the full flush through SeenFlushEx. That one calls the
// system's own function directly, so a single flush never leaves both letters.
BOOL WINAPI SeenFlush(HANDLE file) {
  seen->events += 'f';
  return SystemsOwnCalls().flush_buffers(file);
}

BOOL WINAPI SeenGetSecurity(HANDLE object, SECURITY_INFORMATION what,
                            PSECURITY_DESCRIPTOR descriptor, DWORD size,
                            LPDWORD needed) {
  std::optional<FileId> id = IdOf(object);
  if (id && seen->links.count(*id) && seen->on_link_checked) {
    // The action runs once. It is moved out and the field cleared before the call, so an action
    // that itself reads a link's security does not start itself again.
    std::function<void()> action = std::move(seen->on_link_checked);
    seen->on_link_checked = nullptr;
    action();
  }
  // Looked up after the action, so a descriptor that the action changes is already the one shown.
  auto shown = id ? seen->descriptors.find(*id) : seen->descriptors.end();
  if (shown == seen->descriptors.end()) {
    return SystemsOwnCalls().get_security(object, what, descriptor, size,
                                          needed);
  }
  *needed = static_cast<DWORD>(shown->second.size());
  // The needed size is set before this test, so a caller can ask with an empty buffer, allocate
  // and ask again. The whole played descriptor is returned whichever parts |what| names.
  if (size < shown->second.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(descriptor, shown->second.data(), shown->second.size());
  return TRUE;
}

// Nothing reaches the disk. The descriptor is copied as one run of bytes, so it must be
// self-relative: an absolute one holds pointers to parts that lie elsewhere. Refused requests are
// recorded too, but only accepted ones add 'S'.
BOOL WINAPI SeenSetSecurity(HANDLE, SECURITY_INFORMATION what,
                            PSECURITY_DESCRIPTOR descriptor) {
  const auto* bytes = static_cast<const unsigned char*>(descriptor);
  seen->security_sets.emplace_back(
      what, std::vector<unsigned char>(
                bytes, bytes + GetSecurityDescriptorLength(descriptor)));
  if (seen->refuse_owner && (what & OWNER_SECURITY_INFORMATION)) {
    SetLastError(ERROR_INVALID_OWNER);
    return FALSE;
  }
  seen->events += 'S';
  return TRUE;
}

BOOL WINAPI SeenGetInformationEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                 LPVOID info, DWORD size) {
  if (!SystemsOwnCalls().get_information_ex(file, kind, info, size)) {
    return FALSE;
  }
  std::optional<FileId> id = IdOf(file);
  // The folder on disk is an ordinary one, so the real answer is fetched first and then altered.
  // An id in |junctions| without an entry in |links| shows as a mount point.
  if (kind == FileAttributeTagInfo && id && seen->junctions.count(*id)) {
    auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
    tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    auto played = seen->links.find(*id);
    tag->ReparseTag = played != seen->links.end() ? played->second.tag
                                                  : IO_REPARSE_TAG_MOUNT_POINT;
  }
  return TRUE;
}

// Low byte first, as the reparse data needs: 300 (0x012C) is stored as 2C 01. Bits above the
// sixteenth are dropped.
void Put16(unsigned char* at, size_t value) {
  at[0] = value & 0xFF;
  at[1] = (value >> 8) & 0xFF;
}

// FSCTL_GET_REPARSE_POINT of a folder shown as a link: its data as the
// system would give it.
BOOL WINAPI SeenControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size,
                        LPVOID out, DWORD out_size, LPDWORD returned,
                        LPOVERLAPPED overlapped) {
  constexpr DWORD kGetReparsePoint = 0x000900A8;
  std::optional<FileId> id = IdOf(device);
  auto played = id ? seen->links.find(*id) : seen->links.end();
  if (code != kGetReparsePoint || played == seen->links.end()) {
    return SystemsOwnCalls().control(device, code, in, in_size, out, out_size,
                                     returned, overlapped);
  }
  const Seen::Played& link = played->second;
  const bool symlink = link.tag == IO_REPARSE_TAG_SYMLINK;
  // A symbolic link has four bytes of flags after the four name fields, a mount point has none.
  // For a target of 10 characters |name_bytes| is 20, so a mount point has length 8 + 40 = 48 in a
  // buffer of 56, with the names at 16 and 36. A symbolic link has 52 in 60, with the names at 20
  // and 40.
  const size_t fields = symlink ? 12 : 8;
  const size_t name_bytes = link.target.size() * 2;
  const size_t length = fields + 2 * name_bytes;
  std::vector<unsigned char> data(8 + length);
  const DWORD tag = link.tag;
  memcpy(data.data(), &tag, 4);
  // The length leaves out the header's own 8 bytes: the tag, this length and two reserved bytes
  // that stay zero. The name offsets below count from the start of the names, so the second name's
  // offset equals the first one's length.
  Put16(&data[4], length);
  Put16(&data[8], 0);            // the substitute name's offset
  Put16(&data[10], name_bytes);  // its length
  Put16(&data[12], name_bytes);  // the print name's offset
  Put16(&data[14], name_bytes);  // its length
  if (symlink) memcpy(&data[16], &link.flags, 4);
  memcpy(&data[8 + fields], link.target.data(), name_bytes);
  memcpy(&data[8 + fields + name_bytes], link.target.data(), name_bytes);
  if (out_size < data.size()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(out, data.data(), data.size());
  *returned = static_cast<DWORD>(data.size());
  return TRUE;
}

// Refusals depend on the folder the name is relative to, found by its id; other opens go to the
// system unchanged. |no_creates_in| is checked first, and FILE_OVERWRITE_IF is refused there even
// if the file exists.
NTSTATUS NTAPI SeenCreateFile(PHANDLE handle, ACCESS_MASK access,
                              POBJECT_ATTRIBUTES object,
                              PIO_STATUS_BLOCK status,
                              PLARGE_INTEGER allocation, ULONG attributes,
                              ULONG share, ULONG disposition, ULONG options,
                              PVOID ea, ULONG ea_size) {
  std::optional<FileId> folder = IdOf(object->RootDirectory);
  constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
  if (folder && seen->no_creates_in.count(*folder) &&
      (disposition == FILE_CREATE || disposition == FILE_SUPERSEDE ||
       disposition == FILE_OVERWRITE_IF)) {
    return kAccessDenied;
  }
  if (folder && seen->no_creates_in.count(*folder) &&
      disposition == FILE_OPEN_IF) {
    // Only what is there opens.
    constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
    // FILE_OPEN_IF would create a missing file, so it is sent as FILE_OPEN. An existing file opens
    // normally, and a missing one gives access denied, as if its creation had been refused.
    const NTSTATUS result = SystemsOwnCalls().create_file(
        handle, access, object, status, allocation, attributes, share,
        FILE_OPEN, options, ea, ea_size);
    return result == kNameNotFound ? kAccessDenied : result;
  }
  if (folder && object->ObjectName != nullptr &&
      object->ObjectName->Buffer != nullptr) {
    // The system's Length counts bytes and the buffer need not end in a zero, so the length is
    // passed explicitly.
    const std::wstring name(object->ObjectName->Buffer,
                            object->ObjectName->Length / sizeof(wchar_t));
    for (const Seen::RefusedOpen& refused : seen->refused_opens) {
      // Two ids are equal when neither is less than the other. The name must match exactly,
      // including case.
      if (!(refused.folder < *folder) && !(*folder < refused.folder) &&
          refused.name == name) {
        return refused.status;
      }
    }
  }
  return SystemsOwnCalls().create_file(handle, access, object, status,
                                       allocation, attributes, share,
                                       disposition, options, ea, ea_size);
}

// Records the policy without applying it to the test process, then plays the chosen error, zero
// meaning success. |mitigation_error| must hold a value here; CallsFor installs this function only
// if it does.
BOOL WINAPI SeenSetMitigationPolicy(PROCESS_MITIGATION_POLICY policy,
                                    PVOID buffer, SIZE_T size) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  seen->mitigations.emplace_back(
      policy, std::vector<unsigned char>(bytes, bytes + size));
  if (*seen->mitigation_error != 0) {
    SetLastError(*seen->mitigation_error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// The calls of |observed|, playing the system it describes.
// A volume's root by its GUID name, where the seam shows a folder as it.
const std::wstring* PlayedVolume(LPCWSTR root) {
  // The root must be spelled exactly as its key in |volumes|, a trailing backslash included.
  auto it = seen->volumes.find(root);
  return it == seen->volumes.end() ? nullptr : &it->second;
}

UINT WINAPI SeenDriveType(LPCWSTR root) {
  return PlayedVolume(root) != nullptr ? DRIVE_FIXED : GetDriveTypeW(root);
}

HANDLE WINAPI SeenOpenRoot(LPCWSTR root, DWORD access, DWORD share,
                           LPSECURITY_ATTRIBUTES security, DWORD disposition,
                           DWORD flags, HANDLE templet) {
  const std::wstring* folder = PlayedVolume(root);
  return CreateFileW(folder != nullptr ? folder->c_str() : root, access, share,
                     security, disposition, flags, templet);
}

// Whether a call exists at all is settled here: a null entry plays a system without it. Later
// changes to |flush| to or from kMissing, to |windows|, or to whether |mitigation_error| is set
// need a new table, while the Seen functions read the other fields at each call.
SystemCalls CallsFor(Seen* observed) {
  seen = observed;
  SystemCalls calls = SystemsOwnCalls();
  calls.set_information = SeenSetInformation;
  calls.flush_buffers_ex =
      observed->flush == Seen::Flush::kMissing ? nullptr : SeenFlushEx;
  calls.flush_buffers = SeenFlush;
  calls.get_security = SeenGetSecurity;
  calls.set_security = SeenSetSecurity;
  calls.get_information_ex = SeenGetInformationEx;
  calls.control = SeenControl;
  calls.get_version = SeenGetVersion;
  calls.create_file = SeenCreateFile;
  calls.set_mitigation_policy =
      observed->mitigation_error ? SeenSetMitigationPolicy : nullptr;
  calls.drive_type = SeenDriveType;
  calls.open_root = SeenOpenRoot;
  if (observed->windows) calls.wine_version = nullptr;
  return calls;
}

// "dddF" as "d3 F1": each run of a letter and its length.
std::string Runs(const std::string& events) {
  std::string runs;
  for (size_t i = 0; i < events.size();) {
    // For "dddF" the first search stops at 3 and gives "d3"; the second finds nothing, so the end
    // of the text closes the run and gives "F1". Empty input gives an empty string.
    size_t end = events.find_first_not_of(events[i], i);
    if (end == std::string::npos) end = events.size();
    if (!runs.empty()) runs += ' ';
    runs += events[i] + std::to_string(end - i);
    i = end;
  }
  return runs;
}

// Builds a self-relative descriptor with the given owner and group and one entry that allows the
// Users group the rights in |users|. The absolute form only points to the local buffers, so it has
// to be packed into one block before they go out of scope.
std::vector<unsigned char> Descriptor(WELL_KNOWN_SID_TYPE owner,
                                      WELL_KNOWN_SID_TYPE group, DWORD users) {
  BYTE owner_sid[SECURITY_MAX_SID_SIZE], group_sid[SECURITY_MAX_SID_SIZE],
      users_sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof owner_sid;
  CreateWellKnownSid(owner, nullptr, owner_sid, &size);
  // CreateWellKnownSid overwrites the size with the length it used, so it is reset before each
  // call.
  size = sizeof group_sid;
  CreateWellKnownSid(group, nullptr, group_sid, &size);
  size = sizeof users_sid;
  CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users_sid, &size);
  // Ample room: the ACL's header and one entry with the longest SID take 8 + 8 + 68 = 84 bytes.
  std::vector<unsigned char> acl(256);
  InitializeAcl(reinterpret_cast<PACL>(acl.data()), acl.size(), ACL_REVISION);
  AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, users,
                      users_sid);
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absolute, owner_sid, FALSE);
  SetSecurityDescriptorGroup(&absolute, group_sid, FALSE);
  SetSecurityDescriptorDacl(&absolute, TRUE, reinterpret_cast<PACL>(acl.data()),
                            FALSE);
  // Marks the DACL as protected, so that it takes no entries from the parent folder.
  SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  DWORD length = 0;
  // This call has no buffer and is expected to fail; it only fetches the length.
  MakeSelfRelativeSD(&absolute, nullptr, &length);
  std::vector<unsigned char> relative(length);
  EXPECT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &length));
  return relative;
}

std::optional<FileId> IdOfPath(const std::wstring& path) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE folder =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::optional<FileId> id = IdOf(folder);
  CloseHandle(folder);
  return id;
}

// Makes an existing folder appear as a link: |junctions| adds the reparse attribute, |links|
// supplies the tag and target, and |descriptors| the security. The records follow the folder's id,
// not its path, so a folder recreated there later is not covered. A failed ASSERT_TRUE leaves only
// this function, and the calling test goes on.
void PlayLink(Seen* observed, const std::wstring& path,
              const std::wstring& target, std::vector<unsigned char> descriptor,
              DWORD tag, DWORD flags) {
  std::optional<FileId> id = IdOfPath(path);
  ASSERT_TRUE(id);
  observed->junctions.insert(*id);
  observed->links[*id] = Seen::Played{tag, target, flags};
  observed->descriptors[*id] = std::move(descriptor);
}

// Changes only the security that is shown; the folder is still seen as an ordinary one.
void PlaySecurity(Seen* observed, const std::wstring& path,
                  std::vector<unsigned char> descriptor) {
  std::optional<FileId> id = IdOfPath(path);
  ASSERT_TRUE(id);
  observed->descriptors[*id] = std::move(descriptor);
}

std::vector<std::string> Win32PlatformTest::Move(QuietPlatform* platform) {
  QuietPlatform own;
  // |own| lives as long as the log that uses it, so a null |platform| is allowed.
  if (platform == nullptr) platform = &own;
  RunLog log(platform, "korvane");
  MoveTree(platform, &log, platform->ReadRegionalSettings(),
           Narrow(Path(L"upd")), Narrow(Path(L"app")));
  return log.entries();
}

bool Win32PlatformTest::MoveNaming(const std::wstring& working, Seen* observed,
                                   const wchar_t* link) {
  QuietPlatform platform;
  RunLog log(&platform, "korvane");
  {
    // The played calls cover only the move; the block ends before the log is searched.
    ScopedSystemCalls calls(CallsFor(observed));
    MoveTree(&platform, &log, platform.ReadRegionalSettings(),
             Narrow(Path(L"upd")), Narrow(Path(working)));
  }
  const std::vector<std::string>& lines = log.entries();
  // True only if a whole log line equals the expected text. With a null |link| the move still runs
  // and the result is false.
  return link != nullptr && std::find(lines.begin(), lines.end(),
                                      "<LINK> " + Narrow(Path(link)) +
                                          " not followed") != lines.end();
}

}  // namespace korvane::internal
