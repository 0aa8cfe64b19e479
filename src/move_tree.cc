#include "move_tree.h"

#include "paths.h"
#include "platform.h"
#include "run_log.h"
#include "texts.h"
#include "timestamp.h"

namespace korvane {

namespace {

constexpr uint32_t kFolderMask = kAttrDirectory | kAttrVolumeLabel;
constexpr uint32_t kClearedBits = kAttrReadOnly | kAttrSystem | kAttrHidden;

bool OnSkipList(Platform* platform, const std::string& name) {
  for (const std::string& skipped : platform->conventions().skip_list)
    if (platform->SameNameIgnoringCase(name, skipped)) return true;
  return false;
}

// The stamp of a file as its last-write time gives it; where it has none
// (a time outside what a stamp holds), the time itself.
std::string StampText(const DateTime& last_write,
                      const RegionalSettings& regional) {
  DateTime stamp;
  return TimestampText(PackFileStamp(last_write, &stamp) ? stamp : last_write,
                       regional);
}

// The listing has just read the source's attributes and time, and one exact
// search reads the target's; changing attributes leaves the time as it is.
void MoveFile(Platform* platform, RunLog* log, const RegionalSettings& regional,
              const FindData& entry, const std::string& from,
              const std::string& to) {
  log->AddAndEcho(StampText(entry.last_write, regional) + "  " + from);
  FindData target;
  if (platform->FindExact(to, &target) &&
      !(target.attributes & kAttrDirectory) &&
      PackFileStamp(target.last_write, nullptr)) {
    if (target.attributes & kClearedBits) {
      platform->SetAttributes(to, target.attributes & ~kClearedBits);
      log->Add(kChangingAttributesLine + to);
    }
    log->Add(kExistingFileLine + StampText(target.last_write, regional) + "  " +
             to);
  }
  log->Add(kArrowLine + to);
  if (platform->CopyFile(from, to)) {
    platform->DeleteFile(from);
  } else {
    log->AddAndNotify(platform->conventions().texts->copy_failed + entry.name +
                      ".");
  }
}

// Moves |source| into |target|; |top| is the target of the whole move.
void MoveFolder(Platform* platform, RunLog* log,
                const RegionalSettings& regional, const std::string& source,
                const std::string& target, const std::string& top) {
  const Conventions& conventions = platform->conventions();
  std::unique_ptr<Listing> listing = platform->StartListing(source);
  if (!listing) return;
  FindData entry;
  while (listing->Next(&entry)) {
    const std::string from = JoinPath(source, entry.name, conventions);
    const std::string to = JoinPath(target, entry.name, conventions);
    if (entry.attributes & kFolderMask) {
      if (entry.name == "." || entry.name == "..") continue;
      if (entry.attributes & kAttrReparsePoint) {
        // A folder link may lead outside the update: neither entered nor
        // removed.
        log->Add(kLinkLine + from + kLeftInPlaceLine);
        continue;
      }
      // The working folder may lie inside the update: moved into itself, it
      // would grow a folder deeper at every step.
      if (platform->SameFolder(from, top)) continue;
      platform->CreateFolder(to);
      log->Add("");
      log->AddAndEcho(kDirLine + from + kMovingFilesLine);
      MoveFolder(platform, log, regional, from, to, top);
      platform->RemoveFolder(from);
    } else {
      // A temporary file that a run cut short left behind is no part of
      // the update.
      if (OnSkipList(platform, entry.name) || IsTempFileName(entry.name))
        continue;
      MoveFile(platform, log, regional, entry, from, to);
    }
  }
}

}  // namespace

void MoveTree(Platform* platform, RunLog* log, const RegionalSettings& regional,
              const std::string& source, const std::string& target) {
  MoveFolder(platform, log, regional, source, target, target);
}

}  // namespace korvane
