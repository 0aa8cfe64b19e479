#include "korvane.h"

#include <cstdint>
#include <memory>
#include <string>

#include "command_line.h"
#include "notice.h"
#include "paths.h"
#include "platform.h"
#include "run_log.h"
#include "texts.h"
#include "timestamp.h"
#include "working_folder.h"

namespace korvane {

namespace {

// How long a run waits for another that holds the update folder: longer
// than a large update takes to move.
constexpr int64_t kHoldWaitMs = int64_t{10} * 60 * 1000;

// A viewer that nobody would see is not started: it would stay behind.
void OpenLog(Platform* platform, const std::string& log_path) {
  if (platform->CanSeeLogViewer()) platform->OpenLogViewer(log_path);
}

}  // namespace

int RunKorvane(Platform* platform) {
  const Conventions& conventions = platform->conventions();
  const Texts& texts = *conventions.texts;
  const RegionalSettings regional = platform->ReadRegionalSettings();
  const std::string module_path = platform->ModuleFileName();
  const std::string caption =
      ProgramTitle(platform->TextOf(module_path), platform);

  if (!HasArgument(platform->CommandLine())) {
    ShowNotice(platform, caption, texts.no_argument);
    return kExitDone;
  }

  const std::string folder = ProgramFolder(module_path, conventions);
  const std::string log_path = JoinPath(folder, kLogFileName, conventions);
  RunLog log(platform, caption);
  std::string err;
  // One run at a time moves the update and writes its log; a folder that
  // cannot be held at all is moved as before.
  bool held_elsewhere = false;
  std::string unheld;
  std::unique_ptr<UpdateHold> hold =
      platform->HoldUpdate(folder, kHoldWaitMs, &held_elsewhere, &unheld);
  if (!hold && held_elsewhere) {
    // The log belongs to the run that holds the update: this block goes
    // after it, and that run keeps it when it saves.
    log.Add(TimestampText(platform->LocalTime(), regional));
    log.Add(kHeldElsewhereLine);
    log.AddAndNotify(texts.update_held);
    std::string append_err;
    if (!log.AppendOwnEntries(log_path, &append_err))
      platform->WriteError(log.OwnText());
    return kExitDone;
  }
  if (!log.LoadPrevious(log_path, &err)) {
    // The earlier log cannot be read, so it must not be replaced: this run
    // stops and its lines go after it.
    log.Add(TimestampText(platform->LocalTime(), regional));
    log.AddAndNotify(err);
    std::string append_err;
    if (!log.AppendOwnEntries(log_path, &append_err))
      platform->WriteError(log.OwnText());
    hold.reset();
    OpenLog(platform, log_path);
    return kExitFailed;
  }
  log.Add(TimestampText(platform->LocalTime(), regional));
  log.AddAndEcho(kCopyingLine);
  if (!hold) log.Add(kNotHeldLine + platform->TextOf(unheld));

  bool done = true;
  const std::string ini_path = JoinPath(folder, kIniFileName, conventions);
  if (IsExistingFile(platform, ini_path)) {
    done = FindWorkingFolder(platform, &log, regional, folder, &err);
    if (!done) log.AddAndNotify(err);
  } else {
    log.AddAndNotify(texts.ini_missing);
  }

  if (!log.Save(log_path, &err)) {
    log.AddAndNotify(err);
    // The block is kept nowhere else.
    platform->WriteError(log.OwnText());
    done = false;
  }
  hold.reset();
  OpenLog(platform, log_path);
  return done ? kExitDone : kExitFailed;
}

}  // namespace korvane
