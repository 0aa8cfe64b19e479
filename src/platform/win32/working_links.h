// The working folder's links: the way to the working folder, and the one
// rule for every link met on it or in it: a link is followed where it leads
// inside the working folder, or where its maker is trusted (link_rules.h,
// TrustsLink), hop by hop, each judged before anything is opened through
// it. Also the process's trust in redirections.

#ifndef KORVANE_PLATFORM_WIN32_WORKING_LINKS_H_
#define KORVANE_PLATFORM_WIN32_WORKING_LINKS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/handles.h"
#include "win32/link_rules.h"

namespace korvane::internal {

/// What became of asking the system to refuse, for this process, the
/// redirections by junctions that accounts other than the administrators'
/// made.
struct RedirectionTrust {
  bool enforced = false;
  /// Why not: the call's error; ERROR_PROC_NOT_FOUND where the system has
  /// no such call.
  DWORD error = 0;
};

/// Asks for that policy through the calls in force and gives the answer.
/// korvane asks once, before anything is opened.
RedirectionTrust EnforceRedirectionTrust();

// The SID of the owner of what |handle| has open (READ_CONTROL), as its
// bytes; empty where the system shows none.
std::vector<uint8_t> OwnerOf(HANDLE handle);
// The owner and DACL of what |handle| has open, read through a second
// handle of the same file where |handle| may not read them; false where
// they could not be read.
bool SecurityOf(HANDLE handle, ObjectSecurity* security);

// Why a folder of the working folder was not opened.
enum class FolderRefusal {
  kNone,
  kFailed,         ///< the system refused, or it is no folder
  kUntrustedLink,  ///< a link that a less trusted account made leads outside
};

// How the entry at the end of a way is opened: with |access|, else with
// |fallback| (0: none), and the NtCreateFile options |options| besides the
// synchronous ones.
struct OpenMode {
  ACCESS_MASK access;
  ACCESS_MASK fallback;
  ULONG share;
  ULONG options;
};

class WorkingLinks {
 public:
  WorkingLinks() = default;
  WorkingLinks(const WorkingLinks&) = delete;
  WorkingLinks& operator=(const WorkingLinks&) = delete;

  /// How OpenWay ended.
  enum class Way {
    kOpened,
    kFailed,
    kNoParts,  ///< a path without parts to judge: to be opened as named
  };
  /// Opens the working folder |path| into |folder|: from the root of the
  /// path's full form, each folder on the way by its name from the one
  /// before, as the entry itself first; a link there, the working folder
  /// included, is followed only where the rule trusts it (no working
  /// folder is known yet to lead into). |*untrusted_link| names the link
  /// not followed, where one was not.
  Way OpenWay(const std::string& path, std::string* untrusted_link,
              UniqueHandle* folder);
  /// The working folder is held as |folder| (null: not yet, or no longer):
  /// links that lead inside it are followed from now on.
  void Held(HANDLE folder);
  const std::wstring& working_final() const { return working_final_; }

  /// Opens the entry |name| of the held folder |folder| (final path
  /// |folder_final|, found where empty) as |mode| asks, following a link
  /// there and each link on its way, hop by hop, only where the rule
  /// allows it; |first| is the entry already open itself, where it is.
  /// kUntrustedLink where a link was not followed, or the system refused it
  /// as an untrusted mount point.
  FolderRefusal OpenThrough(HANDLE folder, std::wstring folder_final,
                            const std::wstring& name, const OpenMode& mode,
                            UniqueHandle* entry,
                            UniqueHandle first = UniqueHandle());

 private:
  // The rule, for the link open itself as |link| in |folder| (final path
  // |folder_final|), whose way leads to the full path |path|: where it
  // leads inside the working folder, or where its maker is trusted. A link
  // of the host system under Wine (|host|) is judged by its owner alone:
  // Wine runs as one account of the host and shows no DACL that tells who
  // may change it.
  bool Follows(const std::wstring& path, HANDLE link, HANDLE folder,
               const std::wstring& folder_final, bool host);
  // korvane's user and whether its token is elevated.
  const OwnAccount& account();

  // The working folder's final path.
  std::wstring working_final_;
  std::optional<OwnAccount> account_;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_WORKING_LINKS_H_
