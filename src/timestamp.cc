#include "timestamp.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace korvane {

namespace {

std::string TwoDigits(int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string Number(int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "%d", n);
  return buf;
}

// Walks the picture once: quoted text is copied without its quotes, a run of d, m or y becomes a
// field, "/" and ":" become the regional separators, and other characters stand for themselves.
std::string RenderDate(const DateTime& t, const RegionalSettings& r) {
  const std::string& picture = r.short_date;
  std::string out;
  size_t i = 0;
  while (i < picture.size()) {
    char c = picture[i];
    if (c == '\'' || c == '"') {
      size_t end = picture.find(c, i + 1);
      // A quote that is never closed takes the rest of the picture.
      if (end == std::string::npos) end = picture.size();
      out.append(picture, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    char lower = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower == 'd' || lower == 'm' || lower == 'y') {
      // The run is matched against |c|, not |lower|, so "dD" is two fields of one letter each.
      size_t run = 1;
      while (i + run < picture.size() && picture[i + run] == c) ++run;
      i += run;
      if (lower == 'd') {
        if (run == 1)
          out += Number(t.day);
        else if (run == 2)
          out += TwoDigits(t.day);
        else if (run == 3)
          out += r.short_day[DayOfWeek(t)];
        else
          out += r.long_day[DayOfWeek(t)];
      } else if (lower == 'm') {
        // Only the names fall back to January for a month out of range; the numeric forms print it
        // as it is.
        int m = (t.month >= 1 && t.month <= 12) ? t.month : 1;
        if (run == 1)
          out += Number(t.month);
        else if (run == 2)
          out += TwoDigits(t.month);
        else if (run == 3)
          out += r.short_month[m - 1];
        else
          out += r.long_month[m - 1];
      } else {
        if (run <= 2) {
          // The second remainder keeps the two digits positive for a negative year: -1 gives 99.
          out += TwoDigits(((t.year % 100) + 100) % 100);
        } else {
          char buf[16];
          snprintf(buf, sizeof buf, "%04d", t.year);
          out += buf;
        }
      }
      continue;
    }
    if (c == '/')
      out += r.date_separator;
    else if (c == ':')
      out += r.time_separator;
    else
      out += c;
    ++i;
  }
  return out;
}

std::string RenderTime(const DateTime& t, const RegionalSettings& r) {
  int hour = t.hour;
  if (!r.clock_24) {
    // Hours 0 and 12 both leave 0 and are shown as 12; 13 becomes 1.
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  std::string time = r.hour_leading_zero ? TwoDigits(hour) : Number(hour);
  time += r.time_separator + TwoDigits(t.minute) + r.time_separator +
          TwoDigits(t.second);
  if (r.clock_24) return time;
  // Chosen by |t.hour|, since |hour| may already be folded to 1..12.
  const std::string& mark = t.hour < 12 ? r.am : r.pm;
  return r.am_pm_before ? mark + " " + time : time + " " + mark;
}

}  // namespace

std::string TimestampText(const DateTime& t, const RegionalSettings& regional) {
  std::string text = RenderDate(t, regional);
  if (t.hour != 0 || t.minute != 0 || t.second != 0)
    text += " " + RenderTime(t, regional);
  return text;
}

bool PackFileStamp(const DateTime& local, DateTime* stamp) {
  // An MS-DOS date keeps the year in seven bits counted from 1980, and 1980 + 127 = 2107. |stamp|
  // is left untouched on refusal.
  if (local.year < 1980 || local.year > 2107) return false;
  if (stamp) {
    *stamp = local;
    // The whole-number division drops the odd second: 7 becomes 3 * 2 = 6.
    stamp->second = local.second / 2 * 2;
    stamp->millisecond = 0;
  }
  return true;
}

// A file dated outside 1980..2107 fails here like a missing one, and so IsExistingFile denies it
// as well.
bool FileStamp(Platform* platform, const std::string& path, DateTime* stamp) {
  FindData data;
  if (!platform->FindExact(path, &data)) return false;
  if (data.attributes & kAttrDirectory) return false;
  return PackFileStamp(data.last_write, stamp);
}

}  // namespace korvane
