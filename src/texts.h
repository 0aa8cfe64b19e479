#ifndef KORVANE_TEXTS_H_
#define KORVANE_TEXTS_H_

namespace korvane {

/// The messages meant for the user, in one encoding.
struct Texts {
  const char* no_argument;
  const char* ini_missing;
  const char* no_package_key;
  const char* no_working_path;
  const char* no_working_folder;
  const char* already_unpacked;
  const char* mover_ends;
  const char* copy_failed;  ///< followed by the file name and "."
  /// Another run held the update folder for as long as this one waited.
  const char* update_held;
};

/// The messages as Windows-1251 bytes.
extern const Texts kTextsCp1251;
/// The messages as UTF-8.
extern const Texts kTextsUtf8;

// The log's own lines.
inline constexpr char kCopyingLine[] =
    "Copying the files of Upgrade to the Working Directory...";
inline constexpr char kSourcePathLine[] = "Source path = ";
inline constexpr char kWorkingDirectoryLine[] = "Software working directory = ";
inline constexpr char kDirLine[] = "<DIR> ";
inline constexpr char kMovingFilesLine[] = " moving files...";
inline constexpr char kLinkLine[] = "<LINK> ";
inline constexpr char kLeftInPlaceLine[] = " left in place";
// A folder that could not be opened, or not listed to its end; the system's
// reason follows.
inline constexpr char kNotEnteredLine[] = " cannot be opened: ";
inline constexpr char kNotListedLine[] = " cannot be listed: ";
inline constexpr char kNotFollowedLine[] = " not followed";
inline constexpr char kInUpdateFolderLine[] =
    " lies in the update folder: not entered";
inline constexpr char kChangingAttributesLine[] =
    "Changing Attributes of file ";
inline constexpr char kExistingFileLine[] = " existing file: ";
inline constexpr char kArrowLine[] = " -> ";
inline constexpr char kHeldElsewhereLine[] =
    "Another run holds the update folder: nothing is moved";
// No hold could be had; the system's reason follows.
inline constexpr char kNotHeldLine[] =
    "The update folder cannot be held for this run alone: ";
// After the path of a file of the update that has a name of korvane's own.
inline constexpr char kOwnNameLine[] =
    " not moved: korvane keeps this name for files of its own";
// After the path of the hold's name, where an entry that is no run's hold
// has it.
inline constexpr char kHoldNameTakenReason[] = " is there and is no run's hold";
// An old file that a running program maps, set aside so that its copy
// takes the name: "<file> in use: old file set aside as <aside>", then
// "Old file <aside path>" and what became of it.
inline constexpr char kSetAsideLine[] = " in use: old file set aside as ";
inline constexpr char kOldFileLine[] = "Old file ";
inline constexpr char kOldFileRemovedLine[] = " removed";
inline constexpr char kOldFileNextRunLine[] =
    " still in use: removed at the next run";
// An aside that a note of an earlier version names, without the id that
// shows it is the file set aside.
inline constexpr char kNotedWithoutIdLine[] =
    " noted without its file id: left as it is";
// A noted aside whose name now has another file, a link or a file of more
// names.
inline constexpr char kNotSetAsideLine[] =
    " is no longer the file set aside: left as it is";
inline constexpr char kOldFilePutBackLine[] = " put back as ";
inline constexpr char kRunCutShortLine[] = ": a run was cut short";
// Who holds a file that could not be replaced, after the copy-failure
// line's wait: "<file> held by app.exe (1234)".
inline constexpr char kHeldByLine[] = " held by ";
inline constexpr char kHeldByNobodyLine[] =
    " held by no process that Restart Manager names (a scanner's handle in "
    "the system process, perhaps)";

// Failures that the platform layer reports; the path or name follows or
// stands in the quotes.
inline constexpr char kCannotOpenFile[] = "Cannot open file ";
inline constexpr char kCannotCreateFile[] = "Cannot create file ";
inline constexpr char kStreamWriteError[] = "Stream write error";
inline constexpr char kInvalidDataType[] = "Invalid data type for '";
inline constexpr char kFailedToGetData[] = "Failed to get data for '";

// File names.
inline constexpr char kLogFileName[] = "korvane.log";
/// The file that holds the update folder for one run, where the system
/// holds a folder through a file in it.
inline constexpr char kHoldFileName[] = ".korvane-lock";
inline constexpr char kIniFileName[] = "softname.ini";
inline constexpr char kPathValueName[] = "Path";
/// Temporary files are this prefix and six letters or digits.
inline constexpr char kTempFilePrefix[] = ".korvane-";
/// Old files set aside are this prefix and six letters or digits.
inline constexpr char kAsidePrefix[] = ".korvane-old-";
/// In a folder with old files set aside: which name each was set aside
/// from.
inline constexpr char kAsideNoteName[] = ".korvane-asides";

}  // namespace korvane

#endif  // KORVANE_TEXTS_H_
