#include "win32/link_rules.h"

#include <algorithm>
#include <utility>

namespace korvane::internal {
namespace {

constexpr uint32_t kTagMountPoint = 0xA0000003u;
constexpr uint32_t kTagSymlink = 0xA000000Cu;
constexpr uint32_t kSymlinkRelative = 1;
// The tag, the data's length and a reserved word.
constexpr size_t kHeader = 8;

uint32_t Get16(const unsigned char* p) { return p[0] | p[1] << 8; }
// Built from single bytes, so |p| needs no alignment: 0C 00 00 A0 gives 0xA000000C.
uint32_t Get32(const unsigned char* p) {
  return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16;
}

// SIDs as their bytes: revision, count of sub-authorities, authority (6
// bytes, big-endian), sub-authorities (4 bytes each, little-endian).
std::vector<uint8_t> Sid(std::initializer_list<uint32_t> sub_authorities) {
  std::vector<uint8_t> sid = {
      1, static_cast<uint8_t>(sub_authorities.size()), 0, 0, 0, 0, 0, 5};
  for (uint32_t part : sub_authorities) {
    for (int i = 0; i < 4; ++i) sid.push_back((part >> (8 * i)) & 0xFF);
  }
  return sid;
}

// The rights by which an account changes where a link leads, or takes the
// means to: its data (the reparse point) or attributes, a sub-folder added,
// its deletion (then a new one in its place), its DACL or owner.
constexpr uint32_t kFileWriteData = 0x0002;   // FILE_ADD_FILE
constexpr uint32_t kFileAppendData = 0x0004;  // FILE_ADD_SUBDIRECTORY
constexpr uint32_t kFileDeleteChild = 0x0040;
constexpr uint32_t kFileWriteAttributes = 0x0100;
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kChangesLink = kFileWriteData | kFileAppendData |
                                  kFileWriteAttributes | kDelete | kWriteDac |
                                  kWriteOwner;
constexpr uint8_t kInheritOnly = 0x08;

// The file rights that |mask| grants, its generic rights as the file
// system maps them.
uint32_t FileRights(uint32_t mask) {
  if (mask & kGenericAll) mask |= kChangesLink | kFileDeleteChild;
  if (mask & kGenericWrite) {
    mask |= kFileWriteData | kFileAppendData | kFileWriteAttributes;
  }
  return mask;
}

// Whether |dacl| grants an account that |trusted| does not hold any of
// |rights|.
template <typename Trusted>
bool GrantsOthers(const std::vector<AccessEntry>& dacl, uint32_t rights,
                  const Trusted& trusted) {
  static const std::vector<uint8_t> kEveryone = {1, 1, 0, 0, 0, 0,
                                                 0, 1, 0, 0, 0, 0};
  uint32_t denied_to_all = 0;
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> denied;
  for (const AccessEntry& entry : dacl) {
    if (entry.flags & kInheritOnly) continue;
    const uint32_t mask = FileRights(entry.mask) & rights;
    if (!entry.allow) {
      if (entry.sid == kEveryone) {
        denied_to_all |= mask;
      } else {
        denied.emplace_back(entry.sid, mask);
      }
      continue;
    }
    if (trusted(entry.sid)) continue;
    uint32_t granted = mask & ~denied_to_all;
    for (const auto& [sid, bits] : denied) {
      if (sid == entry.sid) granted &= ~bits;
    }
    if (granted != 0) return true;
  }
  return false;
}

bool IsDriveLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') ||
         (c >= u'a' && c <= u'f');
}

// The length of the root name at |at| of |full|, C: or Volume{GUID}, where
// the name ends there or a backslash follows; 0 for none.
size_t RootAt(const std::u16string& full, size_t at) {
  auto ends = [&](size_t length) {
    return full.size() == at + length || full[at + length] == u'\\';
  };
  if (full.size() >= at + 2 && IsDriveLetter(full[at]) &&
      full[at + 1] == u':' && ends(2)) {
    return 2;
  }
  static constexpr char16_t kVolume[] = u"Volume{";
  constexpr size_t kLength = 7 + 36 + 1;
  if (full.size() < at + kLength || full.compare(at, 7, kVolume) != 0 ||
      full[at + kLength - 1] != u'}' || !ends(kLength)) {
    return 0;
  }
  for (size_t i = 0; i < 36; ++i) {
    const char16_t c = full[at + 7 + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != u'-' : !IsHexDigit(c)) return 0;
  }
  return kLength;
}

}  // namespace

LinkTarget ParseReparseData(const unsigned char* data, size_t size,
                            std::u16string* target) {
  if (data == nullptr || size < kHeader) return LinkTarget::kElsewhere;
  const uint32_t tag = Get32(data);
  if (tag != kTagMountPoint && tag != kTagSymlink) return LinkTarget::kNoLink;
  const size_t length = Get16(data + 4);
  const size_t fields = tag == kTagSymlink ? 12 : 8;
  if (length < fields || kHeader + length > size) return LinkTarget::kElsewhere;
  const unsigned char* body = data + kHeader;
  const size_t offset = Get16(body);
  const size_t bytes = Get16(body + 2);
  const unsigned char* names = body + fields;
  if (bytes % 2 != 0 || offset + bytes > length - fields) {
    return LinkTarget::kElsewhere;
  }
  std::u16string name(bytes / 2, u'\0');
  for (size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<char16_t>(Get16(names + offset + 2 * i));
  }
  if (target != nullptr) *target = name;
  if (tag == kTagSymlink && (Get32(body + 8) & kSymlinkRelative)) {
    return LinkTarget::kRelative;
  }
  // \??\C:\... or \??\C:, \??\Volume{...}\...; every other form names a
  // share or a device.
  if (name.compare(0, 4, u"\\??\\") == 0) {
    const size_t root = RootAt(name, 4);
    if (root == 2) return LinkTarget::kDrive;
    if (root != 0) return LinkTarget::kVolume;
  }
  return LinkTarget::kElsewhere;
}

bool StaysBeneath(const std::u16string& target, size_t depth) {
  if (target.empty() || target[0] == u'\\' || target[0] == u'/' ||
      target.find(u':') != std::u16string::npos) {
    return false;
  }
  size_t level = depth;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = target.size();
    const std::u16string part = target.substr(start, end - start);
    if (part == u"..") {
      if (level == 0) return false;
      --level;
    } else if (!part.empty() && part != u".") {
      ++level;
    }
    start = end + 1;
  }
  return true;
}

bool LinkPath(const std::u16string& folder, const std::u16string& target,
              bool relative, std::u16string* path) {
  std::u16string root;
  std::u16string way;
  if (!relative) {
    const size_t length =
        target.compare(0, 4, u"\\??\\") == 0 ? RootAt(target, 4) : 0;
    if (length == 0) return false;
    root = target.substr(4, length);
    way = target.substr(4 + length);
  } else {
    const size_t length =
        folder.compare(0, 4, u"\\\\?\\") == 0 ? RootAt(folder, 4) : 0;
    if (length == 0 || target.empty() ||
        target.find(u':') != std::u16string::npos) {
      return false;
    }
    root = folder.substr(4, length);
    const bool rooted = target[0] == u'\\' || target[0] == u'/';
    way = rooted ? target : folder.substr(4 + length) + u"\\" + target;
  }
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= way.size()) {
    size_t end = way.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = way.size();
    const std::u16string part = way.substr(start, end - start);
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  *path = u"\\\\?\\" + root + u"\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) *path += u'\\';
    *path += parts[i];
  }
  return true;
}

size_t WayRootLength(const std::u16string& path) {
  if (path.compare(0, 4, u"\\\\?\\") != 0) return 0;
  const size_t length = RootAt(path, 4);
  return length == 0 || path.size() == 4 + length ? 0 : 4 + length + 1;
}

bool FinalPathOfObjectName(const std::u16string& name,
                           const std::vector<DriveDevice>& drives,
                           std::u16string* path) {
  if (name.compare(0, 4, u"\\??\\") == 0) {
    *path = u"\\\\?\\" + name.substr(4);
    return true;
  }
  for (const DriveDevice& drive : drives) {
    const std::u16string& device = drive.device;
    if (device.empty() || name.compare(0, device.size(), device) != 0 ||
        (name.size() > device.size() && name[device.size()] != u'\\')) {
      continue;
    }
    const std::u16string rest = name.substr(device.size());
    *path = u"\\\\?\\" + std::u16string(1, drive.letter) + u":" +
            (rest.empty() ? u"\\" : rest);
    return true;
  }
  return false;
}

bool IsTrustedOwner(const std::vector<uint8_t>& owner,
                    const std::vector<uint8_t>& own_user, bool elevated) {
  static const std::vector<uint8_t> kTrusted[] = {
      Sid({18}),       // LocalSystem
      Sid({32, 544}),  // Administrators
      Sid({80, 956008885u, 3418522649u, 1831038044u, 1853292631u,
           2271478464u}),  // TrustedInstaller
  };
  if (owner.empty()) return false;
  if (!elevated && owner == own_user) return true;
  return std::any_of(
      std::begin(kTrusted), std::end(kTrusted),
      [&](const std::vector<uint8_t>& sid) { return sid == owner; });
}

bool TrustsLink(const ObjectSecurity& link, const ObjectSecurity& folder,
                const OwnAccount& korvane, bool remote) {
  // CREATOR OWNER (on an entry that is not inherit-only it grants no one)
  // and OWNER RIGHTS (the owner, which must be trusted itself).
  static const std::vector<uint8_t> kOwnerPlaceholders[] = {
      {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0},
      {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0},
  };
  if (remote || !link.has_dacl || !folder.has_dacl ||
      !IsTrustedOwner(link.owner, korvane.user, korvane.elevated) ||
      !IsTrustedOwner(folder.owner, korvane.user, korvane.elevated)) {
    return false;
  }
  auto trusted = [&](const std::vector<uint8_t>& sid) {
    return IsTrustedOwner(sid, korvane.user, korvane.elevated) ||
           std::find(std::begin(kOwnerPlaceholders),
                     std::end(kOwnerPlaceholders),
                     sid) != std::end(kOwnerPlaceholders);
  };
  return !GrantsOthers(link.dacl, kChangesLink, trusted) &&
         !GrantsOthers(folder.dacl, kChangesLink | kFileDeleteChild, trusted);
}

}  // namespace korvane::internal
