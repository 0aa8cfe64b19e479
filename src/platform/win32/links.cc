// Links: which links of the update are opened as the files they lead to,
// which links of the working folder are followed, and the process's trust
// in redirections.

#include <memory>
#include <string>
#include <vector>

#include "win32/internal.h"
#include "win32/link_rules.h"

namespace korvane::internal {
namespace {

constexpr DWORD kReparseBuffer = 16 * 1024;  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
constexpr DWORD kGetReparsePoint = 0x000900A8;  // FSCTL_GET_REPARSE_POINT

// Where the reparse point open itself as |link| leads, with its target.
LinkTarget TargetOf(HANDLE link, std::u16string* target) {
  std::vector<unsigned char> data(kReparseBuffer);
  DWORD got = 0;
  if (!DeviceIoControl(link, kGetReparsePoint, nullptr, 0, data.data(),
                       kReparseBuffer, &got, nullptr)) {
    return LinkTarget::kElsewhere;
  }
  return ParseReparseData(data.data(), got, target);
}

// A folder that is a link of the host system, under Wine: the reparse
// attribute with no tag, and no target to read. It leads where Wine's own
// opening of it leads, which is always a local folder.
bool IsHostLink(const FILE_ATTRIBUTE_TAG_INFO& tag) {
  return tag.ReparseTag == 0;
}

// Redirections by junctions that accounts other than the administrators'
// made are not followed by this process, where the system has that policy
// (Windows 10 and later with RedirectionGuard); elsewhere the call is
// missing or refused, and the rules of this file hold alone.
__attribute__((constructor(102))) void TrustOnlyAdministratorsRedirections() {
  using SetPolicyFn = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel != nullptr
                      ? GetProcAddress(kernel, "SetProcessMitigationPolicy")
                      : nullptr;
  auto set_policy =
      reinterpret_cast<SetPolicyFn>(reinterpret_cast<void (*)()>(found));
  if (set_policy == nullptr) return;
  constexpr int kRedirectionTrustPolicy = 16;  // ProcessRedirectionTrustPolicy
  DWORD enforce = 1;                           // EnforceRedirectionTrust
  set_policy(kRedirectionTrustPolicy, &enforce, sizeof enforce);
}

}  // namespace

std::vector<uint8_t> OwnerOf(HANDLE handle) {
  std::vector<unsigned char> descriptor(256);
  for (int tries = 0; tries < 3; ++tries) {
    DWORD needed = 0;
    if (Calls().get_security(handle, OWNER_SECURITY_INFORMATION,
                             descriptor.data(),
                             static_cast<DWORD>(descriptor.size()), &needed)) {
      PSID owner = nullptr;
      BOOL defaulted = FALSE;
      if (!GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) ||
          owner == nullptr || !IsValidSid(owner)) {
        return {};
      }
      const auto* bytes = static_cast<const uint8_t*>(owner);
      return std::vector<uint8_t>(bytes, bytes + GetLengthSid(owner));
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) break;
    descriptor.resize(needed);
  }
  return {};
}

bool Win32Platform::TrustsOwner(const std::vector<uint8_t>& owner) {
  if (!own_user_) {
    own_user_.emplace();
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      std::vector<unsigned char> user(256);
      DWORD size = 0;
      if (GetTokenInformation(token, TokenUser, user.data(),
                              static_cast<DWORD>(user.size()), &size)) {
        PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        const auto* bytes = static_cast<const uint8_t*>(sid);
        own_user_->assign(bytes, bytes + GetLengthSid(sid));
      }
      CloseHandle(token);
    }
  }
  return IsTrustedOwner(owner, *own_user_);
}

size_t Win32Folder::DepthInUpdate() const {
  if (!Checked() || !LiesBelow(JoinFinal(final_, L"x"), *update_final_)) {
    return 0;
  }
  const std::wstring below = final_.substr(update_final_->size());
  size_t depth = 0;
  for (wchar_t c : below) depth += c == L'\\';
  return depth;
}

// Only a relative way that never climbs above the update folder: any other
// could reach a share, whose server korvane's account would log on to, or
// a pipe, before the final path could be checked.
bool Win32Folder::MayOpenThrough(HANDLE link,
                                 const FILE_ATTRIBUTE_TAG_INFO& tag) {
  if (!Checked() || IsHostLink(tag)) return Checked();
  std::u16string target;
  return TargetOf(link, &target) == LinkTarget::kRelative &&
         StaysBeneath(target, DepthInUpdate());
}

bool Win32Folder::OpenListedFile(const std::wstring& name, UniqueHandle* file) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!OpenEntry(handle_.get(), name, FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind | kNoFollow, file) ||
      !TagInfoOf(file->get(), &tag)) {
    return false;
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  if (IsLink(tag) && !MayOpenThrough(file->get(), tag)) {
    file->Close();
    return false;
  }
  return OpenEntry(handle_.get(), name, FILE_READ_ATTRIBUTES, kShareAll,
                   FILE_OPEN, kAnyKind, file);
}

// Made by a trusted account, or leading inside the working folder by its
// final path. A way to a share, a device or a volume by its GUID from a
// less trusted account is never opened.
bool Win32Folder::MayFollow(const std::wstring& name, HANDLE link,
                            const FILE_ATTRIBUTE_TAG_INFO& tag) {
  UniqueHandle owned;
  if (OpenEntry(handle_.get(), name, READ_CONTROL | FILE_READ_ATTRIBUTES,
                kShareAll, FILE_OPEN, kAnyKind | kNoFollow, &owned) &&
      IdOf(owned.get()) == IdOf(link) &&
      platform_->TrustsOwner(OwnerOf(owned.get()))) {
    return true;
  }
  if (!IsHostLink(tag)) {
    std::u16string target;
    const LinkTarget kind = TargetOf(link, &target);
    if (kind != LinkTarget::kRelative && kind != LinkTarget::kDrive) {
      return false;
    }
  }
  const std::wstring& top = platform_->working_final();
  UniqueHandle followed;
  std::wstring path;
  return !top.empty() &&
         OpenEntry(handle_.get(), name, FILE_READ_ATTRIBUTES, kShareAll,
                   FILE_OPEN, kAnyKind, &followed) &&
         FinalPathOf(followed.get(), &path) &&
         (path == top || LiesBelow(path, top));
}

}  // namespace korvane::internal
