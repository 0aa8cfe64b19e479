// The table of scenarios, one for the native run and the run under Wine.
// A scenario that needs what this machine cannot do (a junction, a link, a
// named stream, a kept DACL, ...) finds that out by trying it and reports
// SKIP with the reason.

#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "selftest/planted_dlls.h"

namespace korvane::selftest {

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> kTable = {
      {"typical-road",
       "files and a sub-folder replace their namesakes; read-only, hidden "
       "and system attributes",
       TypicalRoad},
      {"path-past-260", "an update tree whose paths pass 260 characters",
       PathPast260},
      {"path-past-32767",
       "an update tree whose paths pass 32,767 characters: moved, or the "
       "first folder out of reach reported and nothing lost",
       PathPast32767},
      {"hostile-names",
       "best-fit separators, device names, trailing dots and blanks, names "
       "outside the ANSI code page",
       HostileNames},
      {"update-junction",
       "junctions in the update, to a folder outside and to one inside",
       UpdateJunction},
      {"update-folder-symlink",
       "folder symbolic links in the update, to a folder outside and to one "
       "inside",
       UpdateFolderSymlink},
      {"update-file-symlink",
       "file symbolic links in the update: relative inside, absolute outside, "
       "absolute inside",
       UpdateFileSymlink},
      {"update-link-to-pipe",
       "a file symbolic link in the update to a named pipe is never opened",
       UpdateLinkToPipe},
      {"update-hard-link",
       "a file of the update that is a second name of a file outside",
       UpdateHardLink},
      {"junction-race",
       "while korvane runs, a folder of the update is swapped with a "
       "junction to a folder outside, by renames",
       JunctionRace},
      {"update-inside-working-folder",
       "the update folder lies inside the working folder",
       UpdateInsideWorkingFolder},
      {"update-inside-working-folder-link",
       "the update folder inside the working folder holds a junction out, "
       "and the update names a path through it",
       UpdateInsideWorkingFolderWithLink},
      {"working-junction-own",
       "a junction in the working folder made by korvane's own account is "
       "followed, unless korvane runs elevated",
       WorkingJunctionOwnedByKorvanesUser},
      {"working-junction-administrators",
       "an installer's junction, owned by Administrators in a folder only "
       "they change, is followed",
       WorkingJunctionOfAdministrators},
      {"working-junction-users-may-change",
       "a junction that Administrators own but Users may re-target is not "
       "followed",
       WorkingJunctionUsersMayChange},
      {"working-junction-retargeted",
       "an installer's junction in a working folder Users may modify, "
       "re-targeted by a standard user to a decoy outside, is not followed",
       WorkingJunctionRetargeted},
      {"working-folder-emptied-into-junction",
       "an installer's folder that a standard user empties and turns into a "
       "junction to a decoy outside is not followed",
       WorkingFolderEmptiedIntoJunction},
      {"working-junction-into-update",
       "a trusted junction of the working folder into a folder of the update "
       "is not entered: nothing of the update is lost",
       WorkingJunctionIntoUpdate},
      {"working-folder-junction",
       "the working folder itself a junction: followed in a folder only "
       "administrators change, not in one Users may modify",
       WorkingFolderJunction},
      {"working-volume-mount-point",
       "a volume mounted by an installer in a folder only administrators "
       "change, on the way to the working folder, is followed",
       WorkingVolumeMountPoint},
      {"working-aside-second-name",
       "a planted aside that is a second name of a read-only file outside, "
       "noted with that file's id, is left as it is",
       WorkingAsideSecondName},
      {"working-aside-symbolic-link",
       "a planted aside that is a symbolic link to a file outside, noted with "
       "that file's id, is left as it is",
       WorkingAsideSymbolicLink},
      {"working-note-behind-junction",
       "a note and an aside behind a junction Users may re-target are left "
       "as they are",
       WorkingNoteBehindAJunction},
      {"working-link-chain-to-pipe",
       "a relative link of the working folder chained to an absolute link to "
       "a named pipe is not followed through",
       WorkingLinkChainToPipe},
      {"working-junction-untrusted",
       "a junction in the working folder owned by Users is not followed",
       WorkingJunctionOwnedByUsers},
      {"working-second-name-read-only",
       "a namesake that is a second name of a read-only file outside",
       WorkingSecondNameOfReadOnlyFile},
      {"working-link-read-only",
       "a namesake that is a symbolic link to a read-only file outside",
       WorkingLinkToReadOnlyFile},
      {"target-held", "a target held open without delete sharing",
       TargetHeldWithoutDeleteSharing},
      {"target-held-delete-sharing",
       "a target held open with delete sharing, as a virus scanner holds it",
       TargetHeldWithDeleteSharing},
      {"working-held-second-name",
       "a held namesake that is a second name of a file outside is never "
       "written through",
       TargetHeldSecondName},
      {"working-held-locked",
       "a held namesake with a byte-range lock of its holder is never "
       "written in place",
       TargetHeldLocked},
      {"working-held-mapped",
       "a held namesake that its holder maps is never written in place",
       TargetHeldMapped},
      {"working-held-compressed",
       "a held namesake compressed by WOF (a reparse point) is never written "
       "in place",
       TargetHeldCompressed},
      {"running-exe",
       "a program running from the working folder: its file is set aside "
       "and replaced while it runs; the aside goes at the next run",
       RunningProgram},
      {"loaded-dll",
       "a DLL of the working folder loaded by a process: set aside and "
       "replaced; the aside goes at the next run",
       LoadedDll},
      {"held-file-holder",
       "a target held without sharing: the copy fails and the log names "
       "the holder as Restart Manager gives it",
       HeldFileNamesItsHolder},
      {"replace-keeps-dacl-owner", "a replaced file keeps its DACL and owner",
       ReplaceKeepsDaclAndOwner},
      {"replace-keeps-creation-time", "a replaced file keeps its creation time",
       ReplaceKeepsCreationTime},
      {"alternate-data-streams",
       "named streams on the update's file and on its namesake",
       AlternateDataStreams},
      {"case-sensitive-folder",
       "a case-sensitive folder of the update holding a.txt and A.txt",
       CaseSensitiveFolder},
      {"dll-planting",
       "DLLs planted beside korvane.exe under the names a run may load",
       DllPlanting},
      {"dll-planting-visible",
       "the same on the self-test's own desktop, where korvane shows a "
       "notice and starts Notepad on its log",
       DllPlantingVisible},
      {"registry-view", "korvane reads \"Path\" from the view of its own build",
       RegistryView},
      {"durable-move-timing",
       "2,000 files of 4 KiB, half over namesakes, moved whole; the time "
       "against a plain copy and delete of the same tree, and the ratio",
       DurableMoveTiming},
  };
  return kTable;
}

// Converts the narrow names of kPlantedDlls once, in their order and with duplicates kept, for
// callers that need wide strings. The reference stays good until the process's statics are
// destroyed.
const std::vector<std::wstring>& PlantedDllNames() {
  // The lambda is called on the spot so that the list can be filled by a loop and still be const.
  // As the initialiser of a local static it runs once, and a second thread arriving meanwhile
  // waits for it to finish.
  static const std::vector<std::wstring> kNames = [] {
    std::vector<std::wstring> names;
    // The loop takes its length from the array itself, so a name added there needs no count
    // changed here.
    for (const char* name : kPlantedDlls) {
      names.push_back(WideFromUtf8(name));
    }
    return names;
  }();
  return kNames;
}

}  // namespace korvane::selftest
