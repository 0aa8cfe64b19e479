// The update's file itself put in place instead of a copy, on one file
// system, where nothing but korvane reaches it and it can be given what the
// copy would have had; and the steps of the flush that keep it so.
#ifndef KORVANE_PLATFORM_LINUX_MOVES_H_
#define KORVANE_PLATFORM_LINUX_MOVES_H_

#include <sys/stat.h>

#include <memory>

#include "copies.h"
#include "copy_batch.h"
#include "descriptors.h"

namespace korvane {
namespace internal {

/// Hands the source |*in| itself to |batch| for |target|, where it may go
/// there instead of a copy: a regular file of one name, not read-only, on
/// the mount of the target folder, with no extended attribute but an ACL,
/// no flag or project a copy would not have, into a folder with no default
/// ACL or security label, and held by no one else (a write lease is taken
/// on it). While the lease is held it is given the owner, group, kept
/// attributes of the namesake and mode that the copy would have. False,
/// with no lease and |*in| as it was, where it may not: then the copy.
/// |source_folder| holds it as |target|'s name, found by that name itself.
bool MoveItself(UniqueFd* in, const struct stat& source,
                const std::shared_ptr<FolderHandle>& source_folder,
                const CopyTarget& target, CopyBatch* batch);

/// Whether |target| already is the file |source|, a name of another folder,
/// and the file has these two names only: a run cut after it put the file
/// in place and before the update's name went. Then nothing is copied: it
/// is handed to |batch| as in place, so that the update's name goes once the
/// flush made the names durable.
bool TakeLanded(const struct stat& source, const CopyTarget& target,
                CopyBatch* batch);

/// Whether |copy|, the source itself, is still held by korvane alone: its
/// lease whole, its names the update's (and, once |linked|, the target's)
/// only, and no flag on it that a copy in its folder, as |batch| saw that
/// folder, would not have.
bool StillAlone(const PendingCopy& copy, bool linked, const CopyBatch& batch);

/// Makes |copy|, the source itself, a copy of it for its target (flushed
/// where |sync|) and lets the lease go, or hands the leased descriptor to
/// |*lease| where given; false, |copy| as it was, where the copy fails.
bool CopyInstead(PendingCopy* copy, CopyBatch* batch, bool sync,
                 UniqueFd* lease = nullptr);

/// Replaces the source itself, just placed as |copy|, by a flushed copy of
/// it at once; where no copy can take the name, the name goes (the update
/// still has the file) and false.
bool ReplaceByCopy(PendingCopy* copy, CopyBatch* batch);

/// Gives |copy|, the source itself that went nowhere after all, back the
/// owner, group and mode it had in the update, unless its target's name
/// leads to it.
void GiveBackTaken(const PendingCopy& copy);

/// After the update's name of |moved| went: where the installed file has a
/// name besides its target's (the update's, moved elsewhere by a writer of
/// the update before it could go), a flushed copy of it takes the target's
/// name, so that the other name leads to the old inode alone, given back
/// what it had in the update.
void LeaveMovedAlone(const MovedFile& moved, CopyBatch* batch);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_MOVES_H_
