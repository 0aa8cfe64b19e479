// The update's file itself put in place: its checks and its security.

#include "win32/moves.h"

#include <optional>
#include <vector>

#include "win32/copy_batch.h"
#include "win32/entries.h"
#include "win32/kept_attributes.h"
#include "win32/system_calls.h"

namespace korvane::internal {
namespace {

constexpr SECURITY_INFORMATION kOwner = OWNER_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kGroup = GROUP_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kDacl = DACL_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kLabel = LABEL_SECURITY_INFORMATION;

// What korvane's token gives a file it makes: its owner and its group.
struct TokenSids {
  // Each buffer holds a whole token structure, with the SID that its pointer names behind it in
  // the same buffer. The bytes must stay where they were read for as long as that SID is used.
  std::vector<unsigned char> owner;
  std::vector<unsigned char> group;
};

// Asked twice: the first call has no buffer and is expected to fail, so its result is ignored and
// only the size it reports counts. No size means the query failed for some other reason.
bool TokenPart(HANDLE token, TOKEN_INFORMATION_CLASS kind,
               std::vector<unsigned char>* out) {
  DWORD needed = 0;
  GetTokenInformation(token, kind, nullptr, 0, &needed);
  if (needed == 0) return false;
  out->resize(needed);
  return GetTokenInformation(token, kind, out->data(), needed, &needed) != 0;
}

bool ReadTokenSids(TokenSids* sids) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  // The token is closed whether or not both parts could be read.
  const bool read = TokenPart(token, TokenOwner, &sids->owner) &&
                    TokenPart(token, TokenPrimaryGroup, &sids->group);
  CloseHandle(token);
  return read;
}

// Points into the buffer of |sids|, so it is valid only after ReadTokenSids succeeded and while
// |sids| lives.
PSID OwnerOf(TokenSids* sids) {
  return reinterpret_cast<TOKEN_OWNER*>(sids->owner.data())->Owner;
}
PSID GroupOf(TokenSids* sids) {
  return reinterpret_cast<TOKEN_PRIMARY_GROUP*>(sids->group.data())
      ->PrimaryGroup;
}

bool SetPart(HANDLE file, SECURITY_INFORMATION what,
             SECURITY_DESCRIPTOR* descriptor) {
  return Calls().set_security(file, what, descriptor) != 0;
}

// korvane's owner and group on |file|.
bool SetTokenOwner(HANDLE file, TokenSids* sids) {
  // The descriptor only points to the SIDs, so |sids| must outlive the call that sets them.
  SECURITY_DESCRIPTOR descriptor;
  return InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&descriptor, OwnerOf(sids), FALSE) &&
         SetSecurityDescriptorGroup(&descriptor, GroupOf(sids), FALSE) &&
         SetPart(file, kOwner | kGroup, &descriptor);
}

// A protected DACL that grants korvane's owner alone: nobody who reached
// the file in the update may open it for anything while it goes.
bool SetOwnDacl(HANDLE file, TokenSids* sids) {
  // Room for the header, one entry and its SID. The entry's size already counts the SID's first
  // four bytes: a SID of 28 bytes gives 8 + 12 + 28 = 48, of which 44 are used.
  std::vector<unsigned char> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                 GetLengthSid(OwnerOf(sids)));
  auto* dacl = reinterpret_cast<PACL>(acl.data());
  SECURITY_DESCRIPTOR descriptor;
  return InitializeAcl(dacl, static_cast<DWORD>(acl.size()), ACL_REVISION) &&
         AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS,
                             OwnerOf(sids)) &&
         InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED) &&
         SetPart(file, kDacl, &descriptor);
}

// No integrity label of the file's own: a copy gets none but what its
// folder passes on.
bool ClearLabel(HANDLE file) {
  // A bare header, with room for no entry: the label part is set to a list that is present but
  // empty.
  ACL empty;
  SECURITY_DESCRIPTOR descriptor;
  return InitializeAcl(&empty, sizeof empty, ACL_REVISION) &&
         InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorSacl(&descriptor, TRUE, &empty, FALSE) &&
         SetPart(file, kLabel, &descriptor);
}

}  // namespace

bool MayGoItself(HANDLE file, HANDLE folder, BY_HANDLE_FILE_INFORMATION* info) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  BY_HANDLE_FILE_INFORMATION there;
  if (!TagInfoOf(file, &tag) || !GetFileInformationByHandle(file, info) ||
      !GetFileInformationByHandle(folder, &there)) {
    return false;
  }
  // A file with a second hard link is refused, since its security is shared by every name it has.
  // Both the serial number and the volume key must match, as a rename cannot cross volumes.
  return !(tag.FileAttributes &
           (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
         info->nNumberOfLinks == 1 &&
         !(info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
         info->dwVolumeSerialNumber == there.dwVolumeSerialNumber &&
         VolumeKeyOf(file) == VolumeKeyOf(folder);
}

// The owner first: once it is korvane's, the old owner's own rights to the
// file's security are gone.
bool GiveCopysSecurity(HANDLE file, const KeptSecurity* kept) {
  // Read before anything is set, so a failure here leaves the file as it was.
  TokenSids sids;
  if (!ReadTokenSids(&sids)) return false;
  if (kept != nullptr) {
    // A null |kept| asks for korvane's own DACL, while an empty descriptor is a failure.
    if (kept->descriptor.empty()) return false;
    auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(
        const_cast<unsigned char*>(kept->descriptor.data()));
    // Giving a file to another account takes a privilege. Where all three parts together are
    // refused, the file gets korvane's owner, then the kept group and DACL. If that last step
    // fails, the owner has already changed.
    if (!SetPart(file, kOwner | kGroup | kDacl, descriptor) &&
        (!SetTokenOwner(file, &sids) ||
         !SetPart(file, kGroup | kDacl, descriptor))) {
      return false;
    }
  } else if (!SetTokenOwner(file, &sids) || !SetOwnDacl(file, &sids)) {
    return false;
  }
  return ClearLabel(file);
}

// With no entries of its own and protection lifted, the file takes those its present folder passes
// on, so it must already lie where it is to stay. This also undoes the protection that SetOwnDacl
// sets.
bool InheritDacl(HANDLE file) {
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
  return Calls().set_security_info(
             file, SE_FILE_OBJECT,
             kDacl | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
             &empty, nullptr) == ERROR_SUCCESS;
}

// False also covers a system that cannot answer, so it does not prove that nobody else has the
// file open.
bool OthersHoldOpen(HANDLE file) {
  constexpr int kFileProcessIdsUsingFileInformation = 47;
  // FILE_PROCESS_IDS_USING_FILE_INFORMATION: a count, then the ids.
  std::vector<ULONG_PTR> ids(64);
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS status = Calls().query_information(
      file, &status_block, ids.data(),
      static_cast<ULONG>(ids.size() * sizeof ids[0]),
      static_cast<FILE_INFORMATION_CLASS>(kFileProcessIdsUsingFileInformation));
  constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005L);
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  // One slot holds the count and 63 are left for ids; a longer list must name a process other than
  // this one. Tested before the general failure below, which would answer false.
  if (status == kBufferOverflow || status == kInfoLengthMismatch) return true;
  if (!NT_SUCCESS(status)) return false;
  const ULONG count = static_cast<ULONG>(ids[0]);
  const ULONG_PTR self = GetCurrentProcessId();
  // With a count of 2, slots 1 and 2 are read. This process is passed over, since it holds |file|
  // itself.
  for (ULONG i = 0; i < count && i + 1 < ids.size(); ++i) {
    if (ids[i + 1] != self) return true;
  }
  return false;
}

}  // namespace korvane::internal
