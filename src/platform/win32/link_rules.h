// How the Windows side judges a link from what the system tells of it, as
// pure functions (no system call), so that they are tested on any host:
// where a reparse point leads, whether a relative way stays below the
// update folder, whether the owner of a link is trusted, and whether only
// trusted accounts may change a link of the working folder.

#ifndef KORVANE_PLATFORM_WIN32_LINK_RULES_H_
#define KORVANE_PLATFORM_WIN32_LINK_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::internal {

enum class LinkTarget {
  /// A symbolic link whose target is relative to the link's folder.
  kRelative,
  /// A symbolic link or junction to a path on a local drive, \??\C:\... .
  kDrive,
  /// A junction or symbolic link to a volume by its GUID name (a volume
  /// mount point), \??\Volume{...}\... .
  kVolume,
  /// Anything else: a share (\??\UNC\...), a device, or data that cannot
  /// be read. Never opened.
  kElsewhere,
  /// A reparse point that is no junction or symbolic link.
  kNoLink,
};

/// What a reparse point holds, as FSCTL_GET_REPARSE_POINT gives it (a
/// REPARSE_DATA_BUFFER of |size| bytes): where it leads, and the target
/// (the substitute name) for a link.
LinkTarget ParseReparseData(const unsigned char* data, size_t size,
                            std::u16string* target = nullptr);

/// Whether the relative |target| of a link that lies |depth| folders below
/// the top folder leads below the top folder: no root, drive, stream or
/// device, and no ".." that climbs above the top on the way.
bool StaysBeneath(const std::u16string& target, size_t depth);

/// The full path, \\?\C:\... or \\?\Volume{...}\..., that the |target|
/// of a link (as ParseReparseData gives it) names, the link lying in the
/// folder whose final path is |folder|: a |relative| target joined to that
/// folder, or to its root where it starts with a separator; a \??\C:\ or
/// \??\Volume{...}\ target as it stands. "." and ".." are resolved by
/// name. False for a target that climbs above its root or names no drive or
/// volume.
bool LinkPath(const std::u16string& folder, const std::u16string& target,
              bool relative, std::u16string* path);

/// The length of the root that a full path as LinkPath gives begins with,
/// \\?\C:\ or \\?\Volume{...}\ with its backslash; 0 for none.
size_t WayRootLength(const std::u16string& path);

/// A drive letter and the device it stands for, as QueryDosDeviceW gives
/// it: u'C', \Device\HarddiskVolume3.
struct DriveDevice {
  char16_t letter;
  std::u16string device;
};

/// The final path, \\?\C:\..., of a file whose object name (as
/// NtQueryObject gives it) is |name|: \??\C:\... as it is, or
/// \Device\...\... by the drive in |drives| whose device it lies on. False
/// for a name on no drive.
bool FinalPathOfObjectName(const std::u16string& name,
                           const std::vector<DriveDevice>& drives,
                           std::u16string* path);

/// Whether a link whose owner is the SID |owner| (its bytes) was made by an
/// account at least as trusted as korvane's: LocalSystem, Administrators,
/// TrustedInstaller, or korvane's own user, |own_user|, where korvane's
/// token is not |elevated| (a process of that user at medium integrity
/// could otherwise steer the elevated run).
bool IsTrustedOwner(const std::vector<uint8_t>& owner,
                    const std::vector<uint8_t>& own_user,
                    bool elevated = false);

/// One entry of a DACL, as the system stores it.
struct AccessEntry {
  /// An allow entry; else a deny entry. A deny entry with a condition is
  /// left out of the DACL given here, since it may not apply.
  bool allow = true;
  uint32_t mask = 0;  ///< the rights, generic ones included
  uint8_t flags = 0;  ///< the entry's flags (inherit-only: 0x08)
  std::vector<uint8_t> sid;
};

/// What the system shows of the security of a link or of a folder.
struct ObjectSecurity {
  std::vector<uint8_t> owner;  ///< empty: none shown
  /// False where the descriptor could not be read or has a null DACL,
  /// which grants everything to everyone.
  bool has_dacl = false;
  std::vector<AccessEntry> dacl;
};

/// korvane's account, as its token tells.
struct OwnAccount {
  std::vector<uint8_t> user;
  bool elevated = true;  ///< TokenElevationType full (or unknown)
};

/// Whether a reparse point of the working folder that leads outside it may
/// be followed: its owner and its folder's owner are trusted
/// (IsTrustedOwner), and no account but a trusted one may change it. The
/// link's and its folder's DACLs grant no other account the right to
/// write its data or attributes, to append or add a sub-folder, to delete
/// it, or to change its DACL or owner, and the folder's DACL grants no
/// other account the right to delete its entries. On a |remote| volume no
/// owner is trusted. Entries that only children inherit do not count; a
/// deny entry counts for the rights it denies to the entries after it, for
/// its own SID, or for everyone where it names Everyone.
bool TrustsLink(const ObjectSecurity& link, const ObjectSecurity& folder,
                const OwnAccount& korvane, bool remote);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_LINK_RULES_H_
