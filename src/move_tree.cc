#include "move_tree.h"

#include <memory>
#include <vector>

#include "paths.h"
#include "platform.h"
#include "run_log.h"
#include "texts.h"
#include "timestamp.h"

namespace korvane {

namespace {

constexpr uint32_t kFolderMask = kAttrDirectory | kAttrVolumeLabel;
constexpr uint32_t kClearedBits = kAttrReadOnly | kAttrSystem | kAttrHidden;
// Copies are made durable together, in batches of at most so many files or
// bytes, before any of their sources is deleted.
constexpr size_t kBatchFiles = 1000;
constexpr uint64_t kBatchBytes = uint64_t{256} << 20;

// The stamp of a file as its last-write time gives it; where it has none
// (a time outside what a stamp holds), the time itself.
std::string StampText(const DateTime& last_write,
                      const RegionalSettings& regional) {
  DateTime stamp;
  return TimestampText(PackFileStamp(last_write, &stamp) ? stamp : last_write,
                       regional);
}

class Mover {
 public:
  Mover(Platform* platform, RunLog* log, const RegionalSettings& regional,
        Folder* top, Folder* update)
      : platform_(platform),
        log_(log),
        regional_(regional),
        conventions_(platform->conventions()),
        top_(top),
        update_(update) {}

  // Moves |source| into |target| (null: a target folder that could not be
  // made); |from| and |to| are their paths as the log spells them.
  // |name| is the folder's own name, or its path for the top folder. False
  // where its listing broke off.
  bool MoveFolder(const std::shared_ptr<Folder>& source, Folder* target,
                  const std::string& from, const std::string& to,
                  const std::string& name);
  // Makes the copies so far durable, then deletes their sources and removes
  // the folders moved, in the order of the walk.
  void Flush();
  // A folder whose entries could not all be read: named in the log with the
  // system's reason and shown in a notice; what it holds stays.
  void ReportUnlisted(const std::string& path, const std::string& name,
                      const char* what, const std::string& reason);
  // The lines the platform has for the log since it was last asked.
  void AddPlatformLines();

 private:
  void MoveFile(const std::shared_ptr<Folder>& source, Folder* target,
                const FindData& entry, const std::string& from,
                const std::string& to);
  bool OnSkipList(const std::string& name);
  void LeaveOwnName(const std::string& path, const std::string& name);
  // The copy-failure line and notice for the file or folder |name|.
  void NotifyCopyFailed(const std::string& name);
  bool MayEnter(Folder* target, Folder* sub, const std::string& name,
                const std::string& to);

  // A source entry that goes once the copies before it are durable.
  struct Removal {
    std::shared_ptr<Folder> folder;
    std::string name;
    bool copied_file;  ///< else a folder moved
  };

  Platform* platform_;
  RunLog* log_;
  const RegionalSettings& regional_;
  const Conventions& conventions_;
  Folder* top_;
  // The update folder, which the working folder's side never enters; null
  // where the working folder lies in it.
  Folder* update_;
  std::vector<Removal> removals_;
  size_t copies_ = 0;
  uint64_t bytes_ = 0;
};

bool Mover::OnSkipList(const std::string& name) {
  for (const std::string& skipped : conventions_.skip_list)
    if (platform_->SameNameIgnoringCase(name, skipped)) return true;
  return false;
}

// A file of the update under a name korvane keeps for its own files would
// be taken for one of them in the working folder: it stays, and is named.
void Mover::LeaveOwnName(const std::string& path, const std::string& name) {
  log_->Add(path + kOwnNameLine);
  NotifyCopyFailed(name);
}

void Mover::AddPlatformLines() {
  for (const std::string& line : platform_->TakeLogLines()) log_->Add(line);
}

void Mover::NotifyCopyFailed(const std::string& name) {
  log_->AddAndNotify(conventions_.texts->copy_failed + platform_->TextOf(name) +
                     ".");
}

void Mover::ReportUnlisted(const std::string& path, const std::string& name,
                           const char* what, const std::string& reason) {
  log_->Add(kDirLine + path + what + platform_->TextOf(reason));
  NotifyCopyFailed(name);
}

// Whether the working folder's side goes into |sub|, the folder |name| of
// |target| (null where none could be made or opened). A link there that is
// not followed, and a folder that lies in the update folder, are reported
// and not entered: the update's files below them stay.
bool Mover::MayEnter(Folder* target, Folder* sub, const std::string& name,
                     const std::string& to) {
  FindData found;
  if (!sub && target->Find(name, &found) &&
      (found.attributes & kAttrReparsePoint)) {
    log_->Add(kLinkLine + to + kNotFollowedLine);
  } else if (sub && update_ && sub->LiesIn(update_)) {
    log_->Add(kDirLine + to + kInUpdateFolderLine);
  } else {
    return true;
  }
  NotifyCopyFailed(name);
  return false;
}

bool Mover::MoveFolder(const std::shared_ptr<Folder>& source, Folder* target,
                       const std::string& from, const std::string& to,
                       const std::string& name) {
  std::unique_ptr<Listing> listing = source->List();
  FindData entry;
  while (listing->Next(&entry)) {
    const std::string text = platform_->TextOf(entry.name);
    const std::string source_path = JoinPath(from, text, conventions_);
    const std::string target_path = JoinPath(to, text, conventions_);
    if (entry.attributes & kAttrReparsePoint) {
      // A link that may lead outside the update: neither followed nor
      // removed.
      log_->Add(kLinkLine + source_path + kLeftInPlaceLine);
    } else if (entry.attributes & kFolderMask) {
      if (entry.name == "." || entry.name == "..") continue;
      std::string reason;
      std::shared_ptr<Folder> sub = source->Enter(entry.name, &reason);
      if (!sub && reason.empty()) {
        // Became a link since it was listed.
        log_->Add(kLinkLine + source_path + kLeftInPlaceLine);
        continue;
      }
      // The working folder may lie inside the update: moved into itself, it
      // would grow a folder deeper at every step.
      if (sub && top_ && sub->SameAs(top_)) continue;
      std::unique_ptr<Folder> sub_target =
          target ? target->CreateFolder(entry.name) : nullptr;
      log_->Add("");
      log_->AddAndEcho(kDirLine + source_path + kMovingFilesLine);
      if (target &&
          !MayEnter(target, sub_target.get(), entry.name, target_path)) {
        continue;
      }
      if (!sub) {
        ReportUnlisted(source_path, entry.name, kNotEnteredLine, reason);
      } else if (MoveFolder(sub, sub_target.get(), source_path, target_path,
                            entry.name)) {
        removals_.push_back({source, entry.name, false});
      }
    } else if (OnSkipList(entry.name)) {
      continue;
    } else if (IsOwnName(entry.name, platform_)) {
      // This run's own file there (the hold) is no part of the update.
      if (!source->MadeByThisRun(entry.name))
        LeaveOwnName(source_path, entry.name);
    } else {
      MoveFile(source, target, entry, source_path, target_path);
    }
  }
  const std::string failure = listing->Failure();
  if (failure.empty()) return true;
  ReportUnlisted(from, name, kNotListedLine, failure);
  return false;
}

// The listing has just read the source's attributes and time, and one
// search reads the target's; changing attributes leaves the time as it is.
void Mover::MoveFile(const std::shared_ptr<Folder>& source, Folder* target,
                     const FindData& entry, const std::string& from,
                     const std::string& to) {
  log_->AddAndEcho(StampText(entry.last_write, regional_) + "  " + from);
  FindData existing;
  bool readied = false;
  if (target && target->Find(entry.name, &existing) &&
      !(existing.attributes & kAttrDirectory) &&
      PackFileStamp(existing.last_write, nullptr)) {
    if (existing.attributes & kClearedBits) {
      target->ReadyForReplace(entry.name, existing.attributes & ~kClearedBits);
      readied = true;
      log_->Add(kChangingAttributesLine + to);
    }
    log_->Add(kExistingFileLine + StampText(existing.last_write, regional_) +
              "  " + to);
  }
  log_->Add(kArrowLine + to);
  bool copied = target && target->CopyFileFrom(source.get(), entry.name);
  AddPlatformLines();
  if (!copied && target && copies_ > 0 && platform_->CopyLackedRoom()) {
    // The copies waiting to be put in place hold room that their old
    // namesakes give back once they are: they go first.
    Flush();
    if (readied) {
      target->ReadyForReplace(entry.name, existing.attributes & ~kClearedBits);
    }
    copied = target->CopyFileFrom(source.get(), entry.name);
    AddPlatformLines();
  }
  if (!copied) {
    NotifyCopyFailed(entry.name);
    return;
  }
  removals_.push_back({source, entry.name, true});
  bytes_ += entry.size;
  if (++copies_ >= kBatchFiles || bytes_ >= kBatchBytes) Flush();
}

void Mover::Flush() {
  std::vector<CopyOutcome> outcomes;
  platform_->FlushCopies(&outcomes);
  AddPlatformLines();
  size_t next = 0;
  for (Removal& removal : removals_) {
    if (!removal.copied_file) {
      removal.folder->RemoveFolder(removal.name);
    } else {
      CopyOutcome outcome =
          next < outcomes.size() ? outcomes[next] : CopyOutcome::kFailed;
      ++next;
      if (outcome == CopyOutcome::kDurable) {
        removal.folder->DeleteFile(removal.name);
      } else if (outcome == CopyOutcome::kFailed) {
        NotifyCopyFailed(removal.name);
      }
    }
    // A folder is closed before its parent tries to remove it.
    removal.folder.reset();
  }
  removals_.clear();
  copies_ = 0;
  bytes_ = 0;
}

}  // namespace

void MoveTree(Platform* platform, RunLog* log, const RegionalSettings& regional,
              const std::string& source, const std::string& target) {
  std::string reason;
  std::shared_ptr<Folder> from = platform->OpenFolder(source, true, &reason);
  std::string untrusted_link;
  std::unique_ptr<Folder> to =
      platform->OpenWorkingFolder(target, &untrusted_link);
  if (!to && !untrusted_link.empty()) {
    // The way to the working folder may lead elsewhere: nothing is moved.
    log->Add(kLinkLine + platform->TextOf(untrusted_link) + kNotFollowedLine);
    log->AddAndNotify(platform->conventions().texts->copy_failed +
                      platform->TextOf(target) + ".");
    return;
  }
  // A working folder inside the update is stepped over by the update's walk
  // instead.
  Folder* update = from && to && !to->LiesIn(from.get()) ? from.get() : nullptr;
  Mover mover(platform, log, regional, to.get(), update);
  if (!from) {
    mover.ReportUnlisted(platform->TextOf(source), source, kNotEnteredLine,
                         reason);
    return;
  }
  mover.MoveFolder(from, to.get(), platform->TextOf(source),
                   platform->TextOf(target), source);
  mover.Flush();
  platform->EndMove();
  mover.AddPlatformLines();
}

}  // namespace korvane
