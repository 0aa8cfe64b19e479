// The Windows platform: each of Platform's calls forwards to the unit that
// does that job, and the platform holds the units of one run.

#ifndef KORVANE_PLATFORM_WIN32_SYSTEM_PLATFORM_H_
#define KORVANE_PLATFORM_WIN32_SYSTEM_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "win32/asides.h"
#include "win32/copy_batch.h"
#include "win32/folder.h"
#include "win32/hold.h"
#include "win32/user_interface.h"
#include "win32/working_links.h"

namespace korvane::internal {

// Owns the units of one run as plain members and ties them together by pointers: asides_ and
// batch_ share log_lines_, batch_ also knows asides_, and each folder opened here is given the
// units it works with. What one call leaves in a unit is therefore there for later calls and for
// the folders. Those pointers lead into this very object, so a copy would still point at the first
// one, and the platform has to outlive its folders.
class Win32Platform : public Platform {
 public:
  Win32Platform();

  // A reference to the member that the constructor fills, good for as long as the platform lives.
  const Conventions& conventions() const override { return conventions_; }

  // process.h
  std::string TextOf(const std::string& name) override;
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  RegionalSettings ReadRegionalSettings() override;
  DateTime LocalTime() override;
  std::string LowerCaseAfterFirst(const std::string& name) override;
  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override;
  bool SameEntryName(const std::string& a, const std::string& b) override;

  // folder.h, working_links.h
  bool FindExact(const std::string& path, FindData* data) override;
  uint32_t GetAttributes(const std::string& path) override;
  std::unique_ptr<Folder> OpenFolder(const std::string& path, bool update,
                                     std::string* reason) override;
  std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) override;
  bool SameFolder(const std::string& a, const std::string& b) override;

  // copy_batch.h
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override;
  bool CopyLackedRoom() override { return batch_.lacked_room(); }
  // Not part of Platform, so it can be reached only through a Win32Platform. The batch stays owned
  // by the platform.
  CopyBatch* copy_batch() { return &batch_; }

  // hold.h
  std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                         int64_t wait_ms, bool* held_elsewhere,
                                         std::string* reason) override;

  // asides.h
  void EndMove() override;
  // Hands over the lines gathered since the last call and leaves none behind, so each line is
  // given out once.
  std::vector<std::string> TakeLogLines() override;

  // text_files.h
  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override;
  // Check |own| as well as the result: a file refused as not its own is no error and leaves |err|
  // untouched.
  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override;
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override;
  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override;

  // registry.h
  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override;

  // user_interface.h
  void Echo(const std::string& line) override;
  bool CanAnswerNotice() override;
  void Notice(const std::string& caption, const std::string& text) override;
  void WriteError(const std::string& text) override;
  bool CanSeeLogViewer() override;
  void OpenLogViewer(const std::string& log_path) override;

 private:
  // What the folders of this platform work with.
  FolderUnits Units();

  Conventions conventions_;
  // Lines for korvane.log, spelled as TextOf spells.
  std::vector<std::string> log_lines_;
  // Must stay below log_lines_: members are made in the order they are declared and destroyed in
  // reverse, so the vector is there for the whole life of asides_.
  Asides asides_{&log_lines_};
  // Below both members it points to, for the same reason: the batch is destroyed first, while
  // asides_ and the lines still exist.
  CopyBatch batch_{&log_lines_, &asides_};
  WorkingLinks working_links_;
  Hold hold_;
  // One object for the whole run, since it remembers whether the window station is visible.
  UserInterface user_interface_;
};

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_SYSTEM_PLATFORM_H_
