#ifndef KORVANE_TIMESTAMP_H_
#define KORVANE_TIMESTAMP_H_

#include <string>

#include "date_time.h"

namespace korvane {

class Platform;

/// |t| written by the short date picture and, unless its hours, minutes and
/// seconds are all zero, a blank and the long time picture.
std::string TimestampText(const DateTime& t, const RegionalSettings& regional);

/// Packs a local time into MS-DOS date and time words and back: seconds
/// truncated to even, milliseconds dropped. False outside 1980..2107.
bool PackFileStamp(const DateTime& local, DateTime* stamp);

/// The stamp of an existing file: found by an exact search, not a folder,
/// and its last-write time packs. |stamp| may be null.
bool FileStamp(Platform* platform, const std::string& path, DateTime* stamp);

/// A path counts as an existing file exactly when it has a stamp.
inline bool IsExistingFile(Platform* platform, const std::string& path) {
  return FileStamp(platform, path, nullptr);
}

}  // namespace korvane

#endif  // KORVANE_TIMESTAMP_H_
