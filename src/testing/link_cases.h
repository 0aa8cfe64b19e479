// Links in an update folder, and what korvane must make of each, on Linux
// and under Windows: one fixture and one table, run by the POSIX platform
// tests and by the runs of korvane.exe under Wine. A second fixture and
// table (namespace working) hold the working folder's side.
//
// The fixture, with paths relative to the test's own folder:
//
//   upd/                  the update folder
//   upd/top.txt           "top"
//   upd/a/                where the links of the table are made
//   upd/a/b/deep.txt      "deep"
//   upd/a/to_b -> b
//   upd/a/escape -> ../../outside.txt
//   outside.txt           "outside", beside the update folder
//   top.txt               "outside", a namesake of upd/top.txt
//
// Linux opens every link beneath the update folder (openat2 with
// RESOLVE_BENEATH, or a walk by hand), so any link whose way climbs above
// the update folder is refused, even where it comes back in. Windows opens a
// link as what it names and korvane judges it by the final path of the file
// it opened; under Wine a link of the host system is such a link.

#ifndef KORVANE_TESTING_LINK_CASES_H_
#define KORVANE_TESTING_LINK_CASES_H_

namespace korvane {
namespace link_cases {

// The folder, relative to the test's folder, that korvane moves from.
inline constexpr char kUpdate[] = "upd";
// The folder, relative to the update folder, that holds the links.
inline constexpr char kLinkFolder[] = "a";

// Folders of the fixture, parents first, relative to the test's folder.
inline constexpr const char* kFolders[] = {"upd", "upd/a", "upd/a/b"};

struct File {
  const char* path;  // relative to the test's folder
  const char* contents;
};
inline constexpr File kFiles[] = {
    {"upd/top.txt", "top"},
    {"upd/a/b/deep.txt", "deep"},
    {"outside.txt", "outside"},
    {"top.txt", "outside"},
};

// Links the rows lead through; made before the rows.
struct HelperLink {
  const char* name;  // in upd/a
  const char* target;
};
inline constexpr HelperLink kHelperLinks[] = {
    {"to_b", "b"},
    {"escape", "../../outside.txt"},
};

// What korvane makes of a link in the update folder.
enum class Outcome {
  // Taken as the file it leads to: copied to the working folder, the link
  // removed from the update.
  kCopied,
  // Copied, but the link stays in the update: under Wine a host link to a
  // file is opened as that file and cannot be removed itself.
  kCopiedLinkStays,
  // Not followed: logged as "<LINK> ... left in place", nothing copied.
  kLeftInPlace,
  // Not in the folder's listing korvane gets, as under Wine for a host link
  // that opens nothing: nothing logged, nothing copied, the link stays.
  kNotListed,
};

struct LinkCase {
  const char* name;  // a link in upd/a
  const char* target;
  Outcome on_linux;
  Outcome on_windows;
  // What a copy holds where one is made; null where none is.
  const char* contents;
};

inline constexpr LinkCase kLinkCases[] = {
    // Links to files inside the update: Linux takes them as their files and
    // removes the link; under Wine the link cannot be removed.
    {"up", "../top.txt", Outcome::kCopied, Outcome::kCopiedLinkStays, "top"},
    {"down", "b/deep.txt", Outcome::kCopied, Outcome::kCopiedLinkStays, "deep"},
    {"through_link", "to_b/deep.txt", Outcome::kCopied,
     Outcome::kCopiedLinkStays, "deep"},
    {"up_and_down", "../a/./b/../b/deep.txt", Outcome::kCopied,
     Outcome::kCopiedLinkStays, "deep"},
    {"chain", "down", Outcome::kCopied, Outcome::kCopiedLinkStays, "deep"},
    {"above_the_update", "../../outside.txt", Outcome::kLeftInPlace,
     Outcome::kLeftInPlace, nullptr},
    // Climbs above the update and comes back in. Linux resolves beneath the
    // update folder and refuses any climb above it; Windows judges the file
    // the link opens, which lies inside.
    {"out_and_back", "../../upd/top.txt", Outcome::kLeftInPlace,
     Outcome::kCopiedLinkStays, "top"},
    {"above_to_a_namesake", "../../top.txt", Outcome::kLeftInPlace,
     Outcome::kLeftInPlace, nullptr},
    {"absolute", "/etc/hostname", Outcome::kLeftInPlace, Outcome::kLeftInPlace,
     nullptr},
    {"through_escape", "escape", Outcome::kLeftInPlace, Outcome::kLeftInPlace,
     nullptr},
    // A link that opens nothing, as it names itself or nothing at all: Wine
    // leaves it out of the listing, so korvane never meets it there.
    {"loop", "loop", Outcome::kLeftInPlace, Outcome::kNotListed, nullptr},
    {"to_folder", "b", Outcome::kLeftInPlace, Outcome::kLeftInPlace, nullptr},
    {"dangling", "nothing", Outcome::kLeftInPlace, Outcome::kNotListed,
     nullptr},
};

// The working folder's side, with the update folder inside the working
// folder (an updater that unpacks into <app>/upd). Paths are relative to the
// test's own folder:
//
//   wf/                     the working folder
//   wf/upd/                 the update folder
//   wf/upd/j -> ../../elsewhere        made by root, in the update
//   wf/upd/in/softname.ini  keeps the update's folder "in" there
//   wf/real/                a folder of the working folder
//   elsewhere/keep.txt      outside both folders
//   data_store/             outside: where a link that root made leads
//   hop -> elsewhere        outside, made by an unprivileged user
//   outside.cfg, shared.cfg, root_outside.cfg   read-only files outside
//
// Each row is an entry of the working folder and a file the update ships
// below that entry's name. The links a row says an unprivileged user made
// belong to uid 65534.
namespace working {

inline constexpr char kWorking[] = "wf";
inline constexpr char kUpdate[] = "wf/upd";

inline constexpr const char* kFolders[] = {
    "wf", "wf/upd", "wf/upd/in", "wf/real", "elsewhere", "data_store"};

struct File {
  const char* path;  // relative to the test's folder
  const char* contents;
  bool read_only;
};
inline constexpr File kFiles[] = {
    {"wf/upd/in/softname.ini", "stays", false},
    {"elsewhere/keep.txt", "outside", false},
    {"outside.cfg", "outside", true},
    {"shared.cfg", "outside", true},
    {"root_outside.cfg", "outside", true},
};

enum class Maker { kRoot, kUnprivileged };

struct HelperLink {
  const char* path;  // relative to the test's folder
  const char* target;
  Maker made_by;
};
inline constexpr HelperLink kHelperLinks[] = {
    {"wf/upd/j", "../../elsewhere", Maker::kRoot},
    {"hop", "elsewhere", Maker::kUnprivileged},
};

// What korvane makes of an entry of the working folder.
enum class Outcome {
  // Followed: the update's file lands where the link leads.
  kFollowed,
  // "<LINK> <entry> not followed" and the copy-failure notice; the update's
  // files below it stay.
  kNotFollowed,
  // "<DIR> <entry> lies in the update folder: not entered" and the
  // copy-failure notice; the update's files below it stay.
  kNotEntered,
  // The entry is replaced by the update's file; the file it named keeps its
  // contents and its mode.
  kReplaced,
};

enum class Kind {
  kUpdateFolder,  // the update folder itself, there already
  kLink,          // a symbolic link to |target|
  kSecondName,    // a second name (hard link) of the file |target|
};

struct WorkingCase {
  const char* name;  // in wf
  Kind kind;
  const char* target;  // relative to wf for a link, else to the test folder
  Maker made_by;
  const char* shipped;  // the update's file, relative to the update folder
  Outcome outcome;
  const char* lands;  // where a followed file lands, relative to the test
};

inline constexpr WorkingCase kWorkingCases[] = {
    // The update folder's own name inside the update, and a link of the
    // update to a folder outside below it: the working folder's walk would
    // reach the update folder and follow that link.
    {"upd", Kind::kUpdateFolder, nullptr, Maker::kRoot, "upd/j/x.dll",
     Outcome::kNotEntered, nullptr},
    {"sub", Kind::kLink, "../elsewhere", Maker::kUnprivileged, "sub/x.txt",
     Outcome::kNotFollowed, nullptr},
    {"a.cfg", Kind::kLink, "../outside.cfg", Maker::kUnprivileged, "a.cfg",
     Outcome::kReplaced, nullptr},
    {"second.cfg", Kind::kSecondName, "shared.cfg", Maker::kRoot, "second.cfg",
     Outcome::kReplaced, nullptr},
    {"root.cfg", Kind::kLink, "../root_outside.cfg", Maker::kRoot, "root.cfg",
     Outcome::kReplaced, nullptr},
    // Made by root: followed wherever it leads.
    {"data", Kind::kLink, "../data_store/", Maker::kRoot, "data/d.txt",
     Outcome::kFollowed, "data_store/d.txt"},
    // Resolves inside the working folder: followed whoever made it.
    {"inside", Kind::kLink, "real", Maker::kUnprivileged, "inside/z.txt",
     Outcome::kFollowed, "wf/real/z.txt"},
    // Inside the working folder, but in the update.
    {"into_upd", Kind::kLink, "upd/in", Maker::kUnprivileged, "into_upd/y.txt",
     Outcome::kNotEntered, nullptr},
    // Made by root, but its way leads through a link that is not.
    {"via", Kind::kLink, "../hop", Maker::kRoot, "via/w.txt",
     Outcome::kNotFollowed, nullptr},
};

}  // namespace working

}  // namespace link_cases
}  // namespace korvane

#endif  // KORVANE_TESTING_LINK_CASES_H_
