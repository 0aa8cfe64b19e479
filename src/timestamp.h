#ifndef KORVANE_TIMESTAMP_H_
#define KORVANE_TIMESTAMP_H_

#include <optional>
#include <string>

#include "date_time.h"

namespace korvane {

class Platform;

/// Regional items as the system gives them; an item that could not be read
/// is empty (std::nullopt).
struct LocaleItems {
  std::optional<std::string> short_date;
  std::optional<std::string> date_separator;
  std::optional<std::string> time_separator;
  std::optional<std::string> hour_leading_zero;  ///< a number, not 0: yes
  std::optional<std::string> clock;              ///< a number, 0: 12-hour
  std::optional<std::string> am_pm_position;     ///< a number, not 0: before
  std::optional<std::string> am;
  std::optional<std::string> pm;
  std::optional<std::string> short_day[7];  ///< Sunday first
  std::optional<std::string> long_day[7];
  std::optional<std::string> short_month[12];
  std::optional<std::string> long_month[12];
};

/// Applies the items over the defaults: a number that is not a number counts
/// as 0, a separator longer than one character leaves the default, a missing
/// or empty day or month name leaves the English one.
RegionalSettings BuildRegionalSettings(const LocaleItems& items);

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
