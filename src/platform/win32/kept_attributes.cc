// What a replaced file keeps: the owner, group and DACL of the file it
// replaces, as the system's own replace keeps them.

#include "win32/kept_attributes.h"

#include <string>
#include <vector>

#include "win32/entries.h"

namespace korvane::internal {
namespace {

constexpr SECURITY_INFORMATION kOwner = OWNER_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kGroup = GROUP_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kDacl = DACL_SECURITY_INFORMATION;

}  // namespace

bool ReadKeptSecurity(HANDLE folder, const std::wstring& name,
                      KeptSecurity* kept) {
  kept->descriptor.clear();
  UniqueHandle entry;
  if (!OpenEntry(folder, name, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_OPEN, kAnyKind | kNoFollow, &entry)) {
    return false;
  }
  std::vector<unsigned char> descriptor(1024);
  for (int tries = 0; tries < 3; ++tries) {
    DWORD needed = 0;
    if (Calls().get_security(entry.get(), kOwner | kGroup | kDacl,
                             descriptor.data(),
                             static_cast<DWORD>(descriptor.size()), &needed)) {
      kept->descriptor = std::move(descriptor);
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) break;
    descriptor.resize(needed);
  }
  return false;
}

// Setting another account as the owner needs the right to restore files;
// without it the owner stays korvane's and the DACL is still kept. The
// descriptor carries the DACL's protection and inheritance flags, so the
// DACL is the old file's exactly.
bool ApplyKeptSecurity(HANDLE file, const KeptSecurity& kept) {
  if (kept.descriptor.empty()) return false;
  auto* descriptor = const_cast<unsigned char*>(kept.descriptor.data());
  for (SECURITY_INFORMATION what :
       {kOwner | kGroup | kDacl, kGroup | kDacl, kDacl}) {
    if (Calls().set_security(file, what, descriptor)) return true;
  }
  return false;
}

}  // namespace korvane::internal
