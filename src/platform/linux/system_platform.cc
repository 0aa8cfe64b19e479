// The Platform on Linux: each call handed to the unit that does its job.

#include "system_platform.h"

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "copy_batch.h"
#include "descriptors.h"
#include "folder.h"
#include "hold.h"
#include "platform.h"
#include "process.h"
#include "registry.h"
#include "text_files.h"
#include "texts.h"
#include "user_interface.h"
#include "utf8_case.h"
#include "working_links.h"

namespace korvane {
namespace internal {

// Builds the Linux Platform and passes its calls on to the functions that do the work. What the
// object adds is state: the argument list behind CommandLine, the conventions, and one descriptor
// cache and one copy batch. Both ways to open a folder hand out that same cache and batch, and
// FlushCopies and CopyLackedRoom then ask the same batch. CreateSystemPlatform prepares the
// process before it constructs the object.
PosixPlatform::PosixPlatform(int argc, char** argv)
    : folders_(FolderCacheCapacity()) {
  // With an |argc| of 0 the list stays empty, so the check after the loop must ask for that before
  // it looks at the first word.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    // The words are copied, so |argv| need not outlive the constructor.
    arguments_.emplace_back(argv[i]);
  }
  // The first word is the program's name, whatever it was started as.
  if (!arguments_.empty() && arguments_[0].empty()) arguments_[0] = "korvane";
  conventions_.separator = '/';
  conventions_.drive_letters = false;
  conventions_.line_end = "\n";
  conventions_.texts = &kTextsUtf8;
  conventions_.skip_list = {"korvane.exe", "softname.ini", "korvane.log",
                            "korvane"};
  // Loads the time zone from TZ into the C library, since POSIX does not require localtime_r to do
  // so.
  tzset();
}

std::string PosixPlatform::CommandLine() { return CommandLineOf(arguments_); }

std::string PosixPlatform::ModuleFileName() { return ProgramPath(); }

RegionalSettings PosixPlatform::ReadRegionalSettings() {
  return LocaleRegionalSettings();
}

DateTime PosixPlatform::LocalTime() { return LocalTimeNow(); }

std::string PosixPlatform::LowerCaseAfterFirst(const std::string& name) {
  return Utf8LowerCaseAfterFirst(name);
}

bool PosixPlatform::SameNameIgnoringCase(const std::string& a,
                                         const std::string& b) {
  return SameNameIgnoringAsciiCase(a, b);
}

bool PosixPlatform::FindExact(const std::string& path, FindData* data) {
  return FindPath(path, data);
}

uint32_t PosixPlatform::GetAttributes(const std::string& path) {
  return PathAttributes(path);
}

std::unique_ptr<Folder> PosixPlatform::OpenFolder(const std::string& path,
                                                  bool update,
                                                  std::string* reason) {
  // The folder gets pointers to members of this object, so one that keeps them must not outlive
  // the platform.
  return OpenTopFolder(path, update, &folders_, &batch_, reason);
}

std::unique_ptr<Folder> PosixPlatform::OpenWorkingFolder(
    const std::string& path, std::string* untrusted_link) {
  // The path is resolved to a descriptor first; a negative one means failure and gives null, with
  // no folder built around it.
  int fd = OpenWorkingFolderPath(path, untrusted_link);
  if (fd < 0) return nullptr;
  return TopFolder(fd, false, &folders_, &batch_);
}

bool PosixPlatform::SameFolder(const std::string& a, const std::string& b) {
  return SameFolderPaths(a, b);
}

void PosixPlatform::FlushCopies(std::vector<CopyOutcome>* outcomes) {
  // The batch is shared by the folders opened here, so the outcomes are not tied to a single
  // folder.
  batch_.Flush(outcomes);
}

bool PosixPlatform::CopyLackedRoom() { return batch_.lacked_room(); }

std::unique_ptr<UpdateHold> PosixPlatform::HoldUpdate(const std::string& path,
                                                      int64_t wait_ms,
                                                      bool* held_elsewhere,
                                                      std::string* reason) {
  return HoldFolder(path, wait_ms, held_elsewhere, reason);
}

bool PosixPlatform::ReadFile(const std::string& path, std::string* contents,
                             std::string* err) {
  // On failure |contents| keeps its earlier value, unlike in ReadOwnFile, which clears it first.
  return ReadTextFile(path, contents, err);
}

bool PosixPlatform::ReadOwnFile(const std::string& path, std::string* contents,
                                bool* own, std::string* err) {
  // True alone does not mean that text was read: for a link or a file with a second name the call
  // succeeds with |own| false and |contents| empty.
  return ReadOwnTextFile(path, contents, own, err);
}

bool PosixPlatform::ReplaceFile(const std::string& path,
                                const std::vector<std::string>& text,
                                std::string* err) {
  // The pieces are written one after the other with nothing between them, so each must bring its
  // own line end.
  return ReplaceTextFile(path, text, err);
}

bool PosixPlatform::AppendFile(const std::string& path,
                               const std::string& contents, std::string* err) {
  return AppendTextFile(path, contents, err);
}

std::unique_ptr<RegistryKey> PosixPlatform::OpenMachineKey(
    const std::string& key, std::string* err) {
  return OpenRegistryKey(key, err);
}

void PosixPlatform::Echo(const std::string& line) { EchoLine(line); }

bool PosixPlatform::CanAnswerNotice() { return TerminalCanAnswer(); }

void PosixPlatform::Notice(const std::string& caption,
                           const std::string& text) {
  ShowNotice(caption, text);
}

void PosixPlatform::WriteError(const std::string& text) {
  WriteErrorText(text);
}

bool PosixPlatform::CanSeeLogViewer() { return DesktopCanShowViewer(); }

void PosixPlatform::OpenLogViewer(const std::string& log_path) {
  StartLogViewer(log_path);
}

}  // namespace internal

std::unique_ptr<Platform> CreateSystemPlatform(int argc, char** argv) {
  // Must stay ahead of the constructor, which then runs in a process already set up.
  internal::PrepareProcess();
  return std::make_unique<internal::PosixPlatform>(argc, argv);
}

}  // namespace korvane
