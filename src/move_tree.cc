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

// The stamp of a source file; where it has none (a last-write time outside
// what a stamp holds, or the file is gone), the local time it was listed with.
std::string SourceStampText(Platform* platform, const FindData& entry,
                            const std::string& path,
                            const RegionalSettings& regional) {
  DateTime stamp;
  if (FileStamp(platform, path, &stamp)) return TimestampText(stamp, regional);
  return TimestampText(entry.last_write, regional);
}

void MoveFile(Platform* platform, RunLog* log, const RegionalSettings& regional,
              const FindData& entry, const std::string& from,
              const std::string& to) {
  log->AddAndEcho(SourceStampText(platform, entry, from, regional) + "  " +
                  from);
  DateTime stamp;
  if (FileStamp(platform, to, nullptr)) {
    uint32_t attributes = platform->GetAttributes(to);
    if (attributes != kInvalidAttributes && (attributes & kClearedBits)) {
      platform->SetAttributes(to, attributes & ~kClearedBits);
      log->Add(kChangingAttributesLine + to);
    }
    FileStamp(platform, to, &stamp);
    log->Add(kExistingFileLine + TimestampText(stamp, regional) + "  " + to);
  }
  log->Add(kArrowLine + to);
  if (platform->CopyFile(from, to)) {
    platform->DeleteFile(from);
  } else {
    log->AddAndNotify(platform->conventions().texts->copy_failed + entry.name +
                      ".");
  }
}

}  // namespace

void MoveTree(Platform* platform, RunLog* log, const RegionalSettings& regional,
              const std::string& source, const std::string& target) {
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
      platform->CreateFolder(to);
      log->Add("");
      log->AddAndEcho(kDirLine + from + kMovingFilesLine);
      MoveTree(platform, log, regional, from, to);
      platform->RemoveFolder(from);
    } else {
      if (OnSkipList(platform, entry.name)) continue;
      MoveFile(platform, log, regional, entry, from, to);
    }
  }
}

}  // namespace korvane
