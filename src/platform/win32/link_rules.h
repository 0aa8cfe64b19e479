// How the Windows side judges a link from what the system tells of it, as
// pure functions (no system call), so that they are tested on any host:
// where a reparse point leads, whether a relative way stays below the
// update folder, and whether the owner of a link is trusted.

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
  /// Anything else: a share (\??\UNC\...), a device, a volume by its GUID,
  /// or data that cannot be read. Never opened where the owner is not
  /// trusted.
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

/// Whether a link whose owner is the SID |owner| (its bytes) was made by an
/// account at least as trusted as korvane's: LocalSystem, Administrators,
/// TrustedInstaller or korvane's own user, |own_user|.
bool IsTrustedOwner(const std::vector<uint8_t>& owner,
                    const std::vector<uint8_t>& own_user);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_LINK_RULES_H_
