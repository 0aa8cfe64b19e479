#include "korvane.h"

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
  if (!log.LoadPrevious(log_path, &err)) {
    // The earlier log cannot be read, so it must not be replaced: this run
    // stops and its lines go after it.
    log.Add(TimestampText(platform->LocalTime(), regional));
    log.AddAndNotify(err);
    std::string append_err;
    if (!log.AppendOwnEntries(log_path, &append_err))
      platform->WriteError(log.OwnText());
    OpenLog(platform, log_path);
    return kExitFailed;
  }
  log.Add(TimestampText(platform->LocalTime(), regional));
  log.AddAndEcho(kCopyingLine);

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
  OpenLog(platform, log_path);
  return done ? kExitDone : kExitFailed;
}

}  // namespace korvane
