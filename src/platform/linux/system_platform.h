// Linux as the program sees it: the Platform, each of its calls handed to
// the unit of this folder that does that job. The program keeps Windows
// conventions (attributes, a registry, read-only files that cannot be
// deleted or overwritten); the units map them onto Linux (openat2, syncfs,
// O_TMPFILE).
#ifndef KORVANE_PLATFORM_LINUX_SYSTEM_PLATFORM_H_
#define KORVANE_PLATFORM_LINUX_SYSTEM_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "copy_batch.h"
#include "descriptors.h"
#include "platform.h"

namespace korvane {
namespace internal {

/// Holds what lasts through a run: the arguments, the conventions, the
/// folder descriptors kept open and the copies not yet flushed.
class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv);

  const Conventions& conventions() const override { return conventions_; }

  // Process and locale: process.h.
  std::string CommandLine() override;
  std::string ModuleFileName() override;
  RegionalSettings ReadRegionalSettings() override;
  DateTime LocalTime() override;
  std::string LowerCaseAfterFirst(const std::string& name) override;
  bool SameNameIgnoringCase(const std::string& a,
                            const std::string& b) override;

  // File system: folder.h, working_links.h, copy_batch.h, hold.h.
  bool FindExact(const std::string& path, FindData* data) override;
  uint32_t GetAttributes(const std::string& path) override;
  std::unique_ptr<Folder> OpenFolder(const std::string& path, bool update,
                                     std::string* reason) override;
  std::unique_ptr<Folder> OpenWorkingFolder(
      const std::string& path, std::string* untrusted_link) override;
  bool SameFolder(const std::string& a, const std::string& b) override;
  void FlushCopies(std::vector<CopyOutcome>* outcomes) override;
  bool CopyLackedRoom() override;
  std::unique_ptr<UpdateHold> HoldUpdate(const std::string& path,
                                         int64_t wait_ms, bool* held_elsewhere,
                                         std::string* reason) override;

  // Whole text files: text_files.h.
  bool ReadFile(const std::string& path, std::string* contents,
                std::string* err) override;
  bool ReadOwnFile(const std::string& path, std::string* contents, bool* own,
                   std::string* err) override;
  bool ReplaceFile(const std::string& path,
                   const std::vector<std::string>& text,
                   std::string* err) override;
  bool AppendFile(const std::string& path, const std::string& contents,
                  std::string* err) override;

  // Registry: registry.h.
  std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                              std::string* err) override;

  // User interface: user_interface.h.
  void Echo(const std::string& line) override;
  bool CanAnswerNotice() override;
  void Notice(const std::string& caption, const std::string& text) override;
  void WriteError(const std::string& text) override;
  bool CanSeeLogViewer() override;
  void OpenLogViewer(const std::string& log_path) override;

 private:
  std::vector<std::string> arguments_;
  Conventions conventions_;
  DescriptorCache folders_;
  CopyBatch batch_;
};

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_SYSTEM_PLATFORM_H_
