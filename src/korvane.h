#ifndef KORVANE_KORVANE_H_
#define KORVANE_KORVANE_H_

namespace korvane {

class Platform;

/// Exit status of a run that went to its end, reported failures included.
constexpr int kExitDone = 0;
/// Exit status of a run that a failure of the system cut short.
constexpr int kExitFailed = 1;

/// One whole run: refuses a start without an argument, carries over
/// korvane.log, moves the update into the working folder, saves the log and
/// opens it. Returns the exit status.
int RunKorvane(Platform* platform);

}  // namespace korvane

#endif  // KORVANE_KORVANE_H_
