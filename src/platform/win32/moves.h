// The update's file itself put in place of its target, instead of a copy of
// it, where both lie on one volume and nothing but korvane reaches the
// file: how it is opened, what it must be, and the security a copy would
// have had, given to it before and after it takes the name.

#ifndef KORVANE_PLATFORM_WIN32_MOVES_H_
#define KORVANE_PLATFORM_WIN32_MOVES_H_

#include "win32/handles.h"

namespace korvane::internal {

struct KeptSecurity;

// The update's file is opened to go itself with these rights, sharing
// reading alone: no other process may hold it for writing or deletion
// meanwhile. Reading serves a copy where the file cannot go after all;
// writing, the flush of its data where the volume's flush is missing.
constexpr ACCESS_MASK kMoveAccess = GENERIC_READ | FILE_WRITE_DATA |
                                    FILE_WRITE_ATTRIBUTES | DELETE |
                                    READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kMoveShare = FILE_SHARE_READ;

// Whether the file open as |file| may go itself into the folder held by
// |folder|: a file, no reparse point, one name, not read-only, on the same
// volume. |info| receives what the handle shows.
bool MayGoItself(HANDLE file, HANDLE folder, BY_HANDLE_FILE_INFORMATION* info);

// Gives |file|, before it takes its new name, what a copy made there would
// have: over a namesake, the security |kept| read from it, owner included
// (else korvane's own owner and the namesake's group and DACL, as a copy of
// korvane's keeps them); for a new file (|kept| null), korvane's owner and
// group and, until InheritDacl, a protected DACL that grants korvane's owner
// alone. Any label of its own is cleared. False where any of it is refused.
bool GiveCopysSecurity(HANDLE file, const KeptSecurity* kept);

// After a new file took its name: its DACL given up for the one its new
// folder passes on, as a file made there gets (SetSecurityInfo with an
// empty DACL and UNPROTECTED_DACL_SECURITY_INFORMATION, through the
// handle). False where that is refused.
bool InheritDacl(HANDLE file);

// Whether a process other than this one has |file| open, with any access,
// as the file system names them (FileProcessIdsUsingFileInformation); a
// system that names none says so by refusing, and then only the sharing of
// the open tells.
bool OthersHoldOpen(HANDLE file);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_MOVES_H_
