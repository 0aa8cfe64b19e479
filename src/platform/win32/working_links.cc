// Links of the working folder, followed hop by hop where the rule allows,
// and the process's trust in redirections.

#include "win32/working_links.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "win32/entries.h"
#include "win32/link_targets.h"
#include "win32/spelling.h"
#include "win32/system_calls.h"

namespace korvane::internal {
namespace {

// Before anything is opened. Nothing else turns on the answer: where the
// policy holds, what it refuses comes back as an untrusted mount point from
// the open that met it, and is reported as a link not followed; where it
// does not, the rules of this file hold alone.
__attribute__((constructor(102))) void TrustOnlyAdministratorsRedirections() {
  EnforceRedirectionTrust();
}

}  // namespace

// Windows 10 and later with RedirectionGuard have the policy; elsewhere the
// call is missing or refused, and the rules of this file hold alone.
RedirectionTrust EnforceRedirectionTrust() {
  RedirectionTrust trust;
  if (Calls().set_mitigation_policy == nullptr) {
    trust.error = ERROR_PROC_NOT_FOUND;
    return trust;
  }
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy = {};
  policy.EnforceRedirectionTrust = 1;
  trust.enforced = Calls().set_mitigation_policy(ProcessRedirectionTrustPolicy,
                                                 &policy, sizeof policy) != 0;
  if (!trust.enforced) trust.error = GetLastError();
  return trust;
}

std::vector<uint8_t> OwnerOf(HANDLE handle) {
  ObjectSecurity security;
  SecurityOf(handle, &security);
  return security.owner;
}

bool SecurityOf(HANDLE handle, ObjectSecurity* security) {
  *security = ObjectSecurity();
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<unsigned char> descriptor(512);
  UniqueHandle reopened;
  HANDLE asked = handle;
  bool read = false;
  for (int tries = 0; tries < 4 && !read; ++tries) {
    DWORD needed = 0;
    read = Calls().get_security(asked, kWhat, descriptor.data(),
                                static_cast<DWORD>(descriptor.size()),
                                &needed) != 0;
    if (read) break;
    const DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER && needed > descriptor.size()) {
      descriptor.resize(needed);
    } else if (error == ERROR_ACCESS_DENIED && !reopened.valid() &&
               Reopen(handle, READ_CONTROL | FILE_READ_ATTRIBUTES, &reopened)) {
      asked = reopened.get();
    } else {
      return false;
    }
  }
  if (!read) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) &&
      owner != nullptr && IsValidSid(owner)) {
    const auto* bytes = static_cast<const uint8_t*>(owner);
    security->owner.assign(bytes, bytes + GetLengthSid(owner));
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl,
                                 &defaulted) ||
      !present || dacl == nullptr) {
    return true;
  }
  security->has_dacl = true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      security->has_dacl = false;
      return true;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AccessEntry entry;
    entry.flags = header->AceFlags;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE: {
        // The three share one layout: the mask, then the SID.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        entry.allow = header->AceType != ACCESS_DENIED_ACE_TYPE;
        entry.mask = allowed->Mask;
        if (IsValidSid(sid)) {
          const auto* bytes = static_cast<const uint8_t*>(sid);
          entry.sid.assign(bytes, bytes + GetLengthSid(sid));
        }
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Not read further: counted as everything, to an account not
        // trusted.
        entry.mask = GENERIC_ALL;
        break;
      default:
        // A deny with a condition or an object, or no access entry.
        continue;
    }
    security->dacl.push_back(std::move(entry));
  }
  return true;
}

const OwnAccount& WorkingLinks::account() {
  if (!account_) {
    account_.emplace();
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      std::vector<unsigned char> user(256);
      DWORD size = 0;
      if (GetTokenInformation(token, TokenUser, user.data(),
                              static_cast<DWORD>(user.size()), &size)) {
        PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        const auto* bytes = static_cast<const uint8_t*>(sid);
        account_->user.assign(bytes, bytes + GetLengthSid(sid));
      }
      // Unknown: elevated, so that the user counts for nothing more.
      TOKEN_ELEVATION elevation = {TRUE};
      TOKEN_ELEVATION_TYPE type = TokenElevationTypeFull;
      if (GetTokenInformation(token, TokenElevation, &elevation,
                              sizeof elevation, &size) &&
          GetTokenInformation(token, TokenElevationType, &type, sizeof type,
                              &size)) {
        account_->elevated =
            elevation.TokenIsElevated != 0 || type == TokenElevationTypeFull;
      }
      CloseHandle(token);
    }
  }
  return *account_;
}

namespace {

constexpr int kMostHops = 31;

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether |path| is |folder| or lies below it, ignoring case.
bool IsOrLiesIn(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty()) return false;
  const std::wstring prefix = JoinFinal(folder, L"");
  return SamePath(path, folder) ||
         (path.size() > prefix.size() &&
          SamePath(path.substr(0, prefix.size()), prefix));
}

// Whether the file open as |handle| lies on a volume of another machine.
bool OnRemoteVolume(HANDLE handle, const std::wstring& final_path) {
  FILE_REMOTE_PROTOCOL_INFO remote = {};
  remote.StructureVersion = 1;
  remote.StructureSize = sizeof remote;
  return final_path.compare(0, 8, L"\\\\?\\UNC\\") == 0 ||
         Calls().get_information_ex(handle, FileRemoteProtocolInfo, &remote,
                                    sizeof remote) != 0;
}

FolderRefusal Refusal(DWORD error) {
  return error == kUntrustedMountPoint ? FolderRefusal::kUntrustedLink
                                       : FolderRefusal::kFailed;
}

// Opens the entry |name| of |folder| itself, as |mode| asks for the end of
// a way, or for a folder passed through.
bool OpenItself(HANDLE folder, const std::wstring& name, const OpenMode* mode,
                UniqueHandle* entry) {
  if (mode == nullptr) {
    return OpenEntry(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                     kAnyKind | kNoFollow | FILE_DIRECTORY_FILE, entry);
  }
  const ULONG options = kAnyKind | kNoFollow | mode->options;
  return OpenEntry(folder, name, mode->access, mode->share, FILE_OPEN, options,
                   entry) ||
         (mode->fallback != 0 &&
          OpenEntry(folder, name, mode->fallback, mode->share, FILE_OPEN,
                    options, entry));
}

// A drive's root, \\?\C:\, or a volume's, \\?\Volume{...}\, itself.
bool OpenRoot(const std::wstring& root, const OpenMode* mode,
              UniqueHandle* opened) {
  const UINT type = Calls().drive_type(root.c_str());
  if (type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR ||
      type == DRIVE_UNKNOWN) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS |
                      FILE_FLAG_OPEN_REPARSE_POINT | kIdentificationFlags;
  auto open = [&](DWORD access, DWORD share) {
    opened->Reset(Calls().open_root(root.c_str(), access, share, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
    return opened->valid();
  };
  if (mode == nullptr) return open(FILE_READ_ATTRIBUTES, kShareAll);
  return open(mode->access, mode->share) ||
         (mode->fallback != 0 && open(mode->fallback, mode->share));
}

}  // namespace

// Each hop is a link open itself: its target read from that handle and
// judged, its way then walked one name at a time from its drive's root,
// every name opened itself first. A link found there is judged in turn; no
// open lets the system follow a link, so no share, pipe or device is
// reached before it is judged. Where a hop was taken, the final path of the
// handle that is given must be the way that was judged.
FolderRefusal WorkingLinks::OpenThrough(
    HANDLE folder, std::wstring folder_final, const std::wstring& name,
    const OpenMode& mode, UniqueHandle* entry, UniqueHandle first) {
  std::vector<std::wstring> names = {name};  // from the back
  UniqueHandle held;
  HANDLE here = folder;
  int hops = 0;
  while (!names.empty()) {
    const std::wstring part = names.back();
    names.pop_back();
    const bool last = names.empty();
    UniqueHandle opened = std::move(first);
    if (!opened.valid() &&
        !OpenItself(here, part, last ? &mode : nullptr, &opened)) {
      return Refusal(GetLastError());
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!TagInfoOf(opened.get(), &tag)) return FolderRefusal::kFailed;
    if (!IsLink(tag)) {
      if (folder_final.empty() && !FinalPathOf(here, &folder_final)) {
        folder_final.clear();
      }
      const std::wstring path = JoinFinal(folder_final, part);
      if (last) {
        std::wstring final_path;
        if (hops > 0 && (!FinalPathOf(opened.get(), &final_path) ||
                         !SamePath(final_path, path))) {
          return FolderRefusal::kUntrustedLink;
        }
        *entry = std::move(opened);
        return FolderRefusal::kNone;
      }
      if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return FolderRefusal::kFailed;
      }
      held = std::move(opened);
      here = held.get();
      folder_final = path;
      continue;
    }
    if (++hops > kMostHops) return FolderRefusal::kFailed;
    if (folder_final.empty() && !FinalPathOf(here, &folder_final)) {
      return FolderRefusal::kFailed;
    }
    if (IsHostLink(tag) || IsHostMount(opened.get(), tag)) {
      // Under Wine: opened where Wine's own opening of it leads, always a
      // local file, and judged by that.
      UniqueHandle through;
      const OpenMode passing = {FILE_READ_ATTRIBUTES, 0, kShareAll,
                                FILE_DIRECTORY_FILE};
      const OpenMode& asked = last ? mode : passing;
      const ULONG options = kAnyKind | asked.options;
      if (!OpenEntry(here, part, asked.access, asked.share, FILE_OPEN, options,
                     &through) &&
          (asked.fallback == 0 ||
           !OpenEntry(here, part, asked.fallback, asked.share, FILE_OPEN,
                      options, &through))) {
        return Refusal(GetLastError());
      }
      std::wstring path;
      if (!FinalPathOf(through.get(), &path)) return FolderRefusal::kFailed;
      if (!Follows(path, opened.get(), here, folder_final, true)) {
        return FolderRefusal::kUntrustedLink;
      }
      if (last) {
        *entry = std::move(through);
        return FolderRefusal::kNone;
      }
      held = std::move(through);
      here = held.get();
      folder_final = path;
      continue;
    }
    std::u16string target;
    const LinkTarget kind = TargetOf(opened.get(), &target);
    std::u16string way;
    if ((kind != LinkTarget::kRelative && kind != LinkTarget::kDrive &&
         kind != LinkTarget::kVolume) ||
        !LinkPath(std::u16string(folder_final.begin(), folder_final.end()),
                  target, kind == LinkTarget::kRelative, &way)) {
      return FolderRefusal::kUntrustedLink;
    }
    const std::wstring path(way.begin(), way.end());
    if (!Follows(path, opened.get(), here, folder_final, false)) {
      return FolderRefusal::kUntrustedLink;
    }
    // \\?\C:\ or \\?\Volume{...}\, and the names below it, the last one
    // first.
    const size_t root_length = WayRootLength(way);
    const std::wstring root = path.substr(0, root_length);
    const size_t before = names.size();
    for (size_t start = root_length; start < path.size();) {
      size_t end = path.find(L'\\', start);
      if (end == std::wstring::npos) end = path.size();
      names.insert(names.begin() + before, path.substr(start, end - start));
      start = end + 1;
    }
    const bool to_root = names.size() == before && last;
    if (!OpenRoot(root, to_root ? &mode : nullptr, &held)) {
      return Refusal(GetLastError());
    }
    if (to_root) {
      *entry = std::move(held);
      return FolderRefusal::kNone;
    }
    here = held.get();
    if (!FinalPathOf(here, &folder_final)) return FolderRefusal::kFailed;
  }
  return FolderRefusal::kFailed;
}

bool WorkingLinks::Follows(const std::wstring& path, HANDLE link, HANDLE folder,
                           const std::wstring& folder_final, bool host) {
  if (IsOrLiesIn(path, working_final_)) return true;
  if (host) return IsTrustedOwner(OwnerOf(link), account().user, false);
  ObjectSecurity link_security;
  ObjectSecurity folder_security;
  return SecurityOf(link, &link_security) &&
         SecurityOf(folder, &folder_security) &&
         TrustsLink(link_security, folder_security, account(),
                    OnRemoteVolume(link, folder_final));
}

void WorkingLinks::Held(HANDLE folder) {
  if (folder == nullptr || !FinalPathOf(folder, &working_final_)) {
    working_final_.clear();
  }
}

// The walk of OpenThrough, one folder of the way at a time. The working
// folder is held as a folder of the working folder is held.
WorkingLinks::Way WorkingLinks::OpenWay(const std::string& path,
                                        std::string* untrusted_link,
                                        UniqueHandle* folder) {
  untrusted_link->clear();
  working_final_.clear();
  std::wstring wide;
  if (!Wide(path, &wide)) return Way::kFailed;
  std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD length =
      full.empty()
          ? 0
          : GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                             full.data(), nullptr);
  if (length == 0 || length >= full.size()) return Way::kFailed;
  full.resize(length);
  const size_t root = RootLength(full);
  if (root == std::wstring::npos || root >= full.size()) return Way::kNoParts;
  UniqueHandle here(
      CreateFileW(full.substr(0, root).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                  nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | kIdentificationFlags, nullptr));
  if (!here.valid()) return Way::kFailed;
  for (size_t start = root; start < full.size();) {
    size_t end = full.find(L'\\', start);
    if (end == std::wstring::npos) end = full.size();
    const std::wstring name = full.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const bool last = full.find_first_not_of(L'\\', end) == std::wstring::npos;
    // The working folder is written in too, where that is allowed.
    const OpenMode mode = last ? OpenMode{kTargetFolderAccess, kFolderAccess,
                                          kShareHeldFolder, FILE_DIRECTORY_FILE}
                               : OpenMode{FILE_READ_ATTRIBUTES, 0, kShareAll,
                                          FILE_DIRECTORY_FILE};
    UniqueHandle next;
    const FolderRefusal refusal =
        OpenThrough(here.get(), std::wstring(), name, mode, &next);
    if (refusal == FolderRefusal::kUntrustedLink) {
      *untrusted_link = Narrow(full.substr(0, end));
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (refusal != FolderRefusal::kNone || !TagInfoOf(next.get(), &tag) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Way::kFailed;
    }
    here = std::move(next);
  }
  *folder = std::move(here);
  return Way::kOpened;
}

}  // namespace korvane::internal
