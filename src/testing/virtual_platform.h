#ifndef KORVANE_TESTING_VIRTUAL_PLATFORM_H_
#define KORVANE_TESTING_VIRTUAL_PLATFORM_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace korvane {

/// An in-memory system with Windows conventions, for tests: drive letters,
/// backslashes, letter case ignored in paths, Windows-1251 texts and CR LF.
/// Every call that changes something is written to |journal|.
class VirtualPlatform : public Platform {
 public:
  VirtualPlatform();

  struct Node {
    std::string name;  ///< as created
    bool folder = false;
    bool folder_link = false;
    /// A link of the working folder: the folder it leads to, and whether the
    /// platform's rule follows it.
    std::string link_to;
    bool link_followed = false;
    std::string contents;
    uint32_t attributes = 0;
    DateTime last_write;
    /// The file's identity: the same for each of its names, new for a copy.
    uint64_t id = 0;
  };

  // Setting up the system.
  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, const std::string& contents,
               const DateTime& last_write = DateTime{2011, 10, 4, 9, 5, 7, 0},
               uint32_t attributes = kAttrArchive);
  void AddFolderLink(const std::string& path);
  /// A link in the working folder at |path| to the folder |to|, followed
  /// only where |followed|. The double does not judge links: |followed| is
  /// what the test says platform.h's rule for the working folder's links
  /// (follow where the link leads inside the working folder, or where only
  /// a trusted account may change it) makes of this one.
  void AddWorkingLink(const std::string& path, const std::string& to,
                      bool followed);
  void SetRegistryValue(const std::string& key, const std::string& name,
                        uint32_t type, const std::string& data);
  void AddRegistryKey(const std::string& key);

  /// A second name |path| of the file at |existing|, whose contents the
  /// double keeps apart from it.
  void AddSecondName(const std::string& path, const std::string& existing);
  /// Someone else opens the file at |path| for writing, until the platform
  /// ends; its id.
  uint64_t HoldOpen(const std::string& path);
  /// Writes |contents| over the start of the file held open as |id|,
  /// wherever it now lies; false where no name has it any more.
  bool WriteThroughHold(uint64_t id, const std::string& contents);

  /// Null when nothing is at |path|.
  const Node* Get(const std::string& path) const;
  /// Every path below |folder| (itself excluded), in the order listed.
  std::vector<std::string> Tree(const std::string& folder) const;

  // What the program did.
  std::vector<std::string> journal;
  std::vector<std::string> echoed;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> viewer_opened;
  std::string error_output;
  int registry_opens = 0;

  // Knobs.
  std::string command_line = "korvane.exe x";
  std::string module_file_name = "C:\\Temp\\Upd\\korvane.exe";
  RegionalSettings regional;
  DateTime now{2011, 10, 4, 9, 5, 7, 250};
  std::set<std::string> unreadable;   ///< ReadFile fails
  std::set<std::string> foreign;      ///< files that are links or second names
  std::set<std::string> locked;       ///< a copy onto it fails
  std::set<std::string> unplaceable;  ///< a copy onto it fails when flushed
  std::set<std::string> undeletable;  ///< deleting it fails
  /// Files of korvane's own that the run made, by their exact path.
  std::set<std::string> made_by_run;
  /// Folders that fail to open, with the reason given.
  std::map<std::string, std::string> unopenable;
  /// Listings that break off after so many entries, with the reason given.
  std::map<std::string, std::pair<size_t, std::string>> listing_breaks;
  /// A link on the way to the working folder that the same rule does not
  /// follow, as the test says.
  std::string untrusted_way;
  /// The update and the working folder lie on one file system: a file the
  /// run may move is placed itself, not copied.
  bool one_file_system = false;
  /// A copy is refused for lack of room while so many copies wait to be
  /// flushed.
  size_t room_for_pending = SIZE_MAX;
  /// Another run holds every update folder for as long as a run waits.
  bool update_held_elsewhere = false;
  bool unholdable = false;       ///< no hold can be taken at all
  bool flush_unsure = false;     ///< copies flushed are in place, not durable
  bool log_writes_fail = false;  ///< ReplaceFile and AppendFile fail part-way
  bool registry_data_fails = false;  ///< the second query fails
  std::string registry_error;        ///< OpenMachineKey fails so
  bool can_answer_notice = true;     ///< someone sees a notice and closes it
  bool can_see_log_viewer = true;    ///< someone sees the log viewer
  /// TextOf replaces every |first| in a name or path with its |second|, as
  /// an ANSI code page spells characters it has no letter of.
  std::vector<std::pair<std::string, std::string>> spellings;

  // Platform.
  const Conventions& conventions() const override { return conventions_; }
  std::string CommandLine() override { return command_line; }
  std::string ModuleFileName() override { return module_file_name; }
  std::string TextOf(const std::string& name) override;
  RegionalSettings ReadRegionalSettings() override { return regional; }
  DateTime LocalTime() override { return now; }
  /// By the rules of Windows-1251.
  std::string LowerCaseAfterFirst(const std::string& name) override;
  bool FindExact(const std::string& path, FindData* data) override;
  uint32_t GetAttributes(const std::string& path) override;
  std::unique_ptr<Folder> OpenFolder(const std::string& path, bool update,
                                     std::string* reason) override;
  std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) override;
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override;
  bool CopyLackedRoom() override { return lacked_room_; }
  /// Waits while the folder is held by another hold of this platform.
  std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                         int64_t wait_ms, bool* held_elsewhere,
                                         std::string* reason) override;
  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override;
  bool SameFolder(const std::string& a, const std::string& b) override;
  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override;
  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override;
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override;
  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override;
  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override;
  void Echo(const std::string& line) override;
  bool CanAnswerNotice() override { return can_answer_notice; }
  void Notice(const std::string& caption, const std::string& text) override;
  void WriteError(const std::string& text) override;
  bool CanSeeLogViewer() override { return can_see_log_viewer; }
  void OpenLogViewer(const std::string& log_path) override;

 private:
  friend class VirtualFolder;
  friend class VirtualHold;
  friend class VirtualKey;

  // The file operations of VirtualFolder, by full path.
  std::unique_ptr<Listing> StartListing(const std::string& folder);
  bool SetAttributes(const std::string& path, uint32_t attributes);
  bool CreateFolder(const std::string& path);
  bool RemoveFolder(const std::string& path);
  bool CopyFile(const std::string& from, const std::string& to);
  bool DeleteFile(const std::string& path);

  /// Letter case ignored, runs of backslashes as one, no final backslash.
  static std::string Key(const std::string& path);
  static std::string ParentKey(const std::string& key);
  Node* Find(const std::string& path);

  Conventions conventions_;
  std::map<std::string, Node> nodes_;
  /// Copies made and not yet flushed.
  struct PendingCopy {
    Node source;
    std::string from;
    std::string to;
    bool itself;  ///< the source file goes, not a copy of it
  };
  std::vector<PendingCopy> pending_copies_;
  /// The files that someone else holds open, by id.
  std::set<uint64_t> held_open_;
  uint64_t last_id_ = 0;
  /// The entries that copies of this run were put in place as.
  std::set<std::string> placed_;
  bool lacked_room_ = false;
  /// The update folders held, by key; a hold may be let go on another
  /// thread.
  std::set<std::string> held_;
  std::mutex holds_mutex_;
  std::map<std::string, std::map<std::string, std::pair<uint32_t, std::string>>>
      registry_;
};

}  // namespace korvane

#endif  // KORVANE_TESTING_VIRTUAL_PLATFORM_H_
