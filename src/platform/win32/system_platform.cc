// The Windows platform's calls, each forwarded to its unit.

#include "win32/system_platform.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"
#include "win32/folder.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/spelling.h"
#include "win32/text_files.h"

namespace korvane::internal {

// Answers the platform's calls by passing them on, to free functions of this namespace or to the
// member units that keep state between calls. The folder calls add steps of their own: a working
// folder's handle is recorded in working_links_, and OpenWorkingFolder then hands its final path
// and handle to asides_. Folders opened here work with the same batch, links, asides and hold as
// the platform's own calls, through the pointers that Units gives out. CreateSystemPlatform gives
// the finished object to the caller.
Win32Platform::Win32Platform() {
  conventions_.separator = '\\';
  conventions_.drive_letters = true;
  conventions_.line_end = "\r\n";
  conventions_.texts = &kTextsCp1251;
  conventions_.skip_list = {"korvane.exe", "softname.ini", "korvane.log"};
}

// The pointers lead into this object, so they hold only while it lives, at the same address. A
// folder that uses them must be gone before the platform is.
FolderUnits Win32Platform::Units() {
  return FolderUnits{&batch_, &working_links_, &asides_, &hold_};
}

std::string Win32Platform::TextOf(const std::string& name) {
  // The namespace must be spelled out, here and in the forwards below that share a name with their
  // function: a bare TextOf would find this member first and call itself without end.
  return internal::TextOf(name);
}

std::string Win32Platform::CommandLine() { return internal::CommandLine(); }

std::string Win32Platform::ModuleFileName() {
  return internal::ModuleFileName();
}

RegionalSettings Win32Platform::ReadRegionalSettings() {
  return internal::ReadRegionalSettings();
}

DateTime Win32Platform::LocalTime() { return internal::LocalTime(); }

std::string Win32Platform::LowerCaseAfterFirst(const std::string& name) {
  return internal::LowerCaseAfterFirst(name);
}

bool Win32Platform::SameNameIgnoringCase(const std::string& a,
                                         const std::string& b) {
  return internal::SameNameIgnoringCase(a, b);
}

bool Win32Platform::SameEntryName(const std::string& a, const std::string& b) {
  return internal::SameEntryName(a, b);
}

bool Win32Platform::FindExact(const std::string& path, FindData* data) {
  return internal::FindExact(path, data);
}

uint32_t Win32Platform::GetAttributes(const std::string& path) {
  return AttributesOf(path);
}

std::unique_ptr<Folder> Win32Platform::OpenFolder(const std::string& path,
                                                  bool update,
                                                  std::string* reason) {
  std::unique_ptr<Win32Folder> folder =
      OpenTopFolder(Units(), path, update, reason);
  // Only a working folder is recorded; one opened for the update is not. The pointer is kept as a
  // Win32Folder up to here because handle() is needed.
  if (folder && !update) working_links_.Held(folder->handle());
  return folder;
}

// The folders on the way are judged by working_links.h; the working folder
// is then held, and its asides visited.
std::unique_ptr<Folder> Win32Platform::OpenWorkingFolder(
    const std::string& path, std::string* untrusted_link) {
  UniqueHandle handle;
  std::unique_ptr<Folder> folder;
  switch (working_links_.OpenWay(path, untrusted_link, &handle)) {
    case WorkingLinks::Way::kFailed:
      return nullptr;
    case WorkingLinks::Way::kNoParts:
      // This path has no parts to judge, so the plain open does. OpenFolder already calls Held,
      // which is why this case does not call it again.
      folder = OpenFolder(path, false, nullptr);
      if (!folder) return nullptr;
      break;
    case WorkingLinks::Way::kOpened:
      // The handle opened on the way moves into the folder, which owns it from here on. OpenFolder
      // is bypassed, so Held has to be called by hand below.
      folder = std::make_unique<Win32Folder>(Units(), std::move(handle), false,
                                             nullptr, std::wstring());
      working_links_.Held(static_cast<Win32Folder*>(folder.get())->handle());
      break;
  }
  asides_.SetWorkingFinal(working_links_.working_final());
  // The cast holds because both cases that get here made a Win32Folder, and neither leaves a null
  // pointer.
  asides_.Visit(static_cast<Win32Folder*>(folder.get())->handle());
  return folder;
}

bool Win32Platform::SameFolder(const std::string& a, const std::string& b) {
  return internal::SameFolder(a, b);
}

void Win32Platform::FlushCopies(std::vector<CopyOutcome>* outcomes) {
  batch_.FlushCopies(outcomes);
}

std::unique_ptr<UpdateHold> Win32Platform::HoldUpdate(const std::string& path,
                                                      int64_t wait_ms,
                                                      bool* held_elsewhere,
                                                      std::string* reason) {
  // The same hold_ that Units gives to the folders, so they see the hold taken here.
  return hold_.Take(path, wait_ms, held_elsewhere, reason);
}

void Win32Platform::EndMove() { asides_.EndMove(); }

std::vector<std::string> Win32Platform::TakeLogLines() {
  std::vector<std::string> lines = std::move(log_lines_);
  // A vector that was moved from has no promised contents, so it is cleared: with two lines
  // waiting, the first call gives both and the next gives none. The vector itself must stay, as
  // asides_ and batch_ point to it.
  log_lines_.clear();
  return lines;
}

bool Win32Platform::ReadFile(const std::string& path, std::string* contents,
                             std::string* err) {
  return ReadTextFile(path, contents, err);
}

bool Win32Platform::ReadOwnFile(const std::string& path, std::string* contents,
                                bool* own, std::string* err) {
  // True does not yet mean that there is text: for an entry that is not the folder's own plain
  // file, it returns true with |own| false and |contents| empty.
  return ReadOwnTextFile(path, contents, own, err);
}

bool Win32Platform::ReplaceFile(const std::string& path,
                                const std::vector<std::string>& text,
                                std::string* err) {
  // Not always one step: where the temporary file is refused or cannot take the name, the old file
  // is written over in place.
  return ReplaceTextFile(path, text, err);
}

bool Win32Platform::AppendFile(const std::string& path,
                               const std::string& contents, std::string* err) {
  return AppendTextFile(path, contents, err);
}

std::unique_ptr<RegistryKey> Win32Platform::OpenMachineKey(
    const std::string& key, std::string* err) {
  return internal::OpenMachineKey(key, err);
}

void Win32Platform::Echo(const std::string& line) {
  user_interface_.Echo(line);
}

bool Win32Platform::CanAnswerNotice() {
  // Found out once and kept in user_interface_, so CanSeeLogViewer reuses the answer.
  return user_interface_.CanAnswerNotice();
}

void Win32Platform::Notice(const std::string& caption,
                           const std::string& text) {
  // Does not return until the box is closed and does not check that anyone can see it, so ask
  // CanAnswerNotice first.
  user_interface_.Notice(caption, text);
}

void Win32Platform::WriteError(const std::string& text) {
  user_interface_.WriteError(text);
}

bool Win32Platform::CanSeeLogViewer() {
  return user_interface_.CanSeeLogViewer();
}

void Win32Platform::OpenLogViewer(const std::string& log_path) {
  // A viewer that cannot be started is passed over in silence; one that starts may hold the caller
  // for up to 30 seconds.
  user_interface_.OpenLogViewer(log_path);
}

}  // namespace korvane::internal

namespace korvane {

std::unique_ptr<Platform> CreateSystemPlatform(int /*argc*/, char** /*argv*/) {
  return std::make_unique<internal::Win32Platform>();
}

}  // namespace korvane
