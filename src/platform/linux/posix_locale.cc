#include "posix_locale.h"

#include <langinfo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

// What %r writes when the locale has no 12-hour time format.
constexpr char kDefaultAmPmFormat[] = "%I:%M:%S %p";

// One part of a strftime format: a conversion or a run of literal text.
struct Piece {
  bool is_conversion = false;
  char conversion = 0;      // the character after '%' (and after a '-' flag)
  bool no_padding = false;  // the '-' flag
  std::string text;         // the literal text
};

void AppendLiteral(const std::string& text, std::vector<Piece>* pieces) {
  if (pieces->empty() || pieces->back().is_conversion) pieces->emplace_back();
  pieces->back().text += text;
}

// Splits |format| into pieces: %D, %F, %T and %R become their parts, %n, %t
// and %% literal text, and %r the locale's 12-hour time |ampm| when
// |allow_ampm| (it may not hold %r itself). A modifier, width or flag other
// than '-' is kept as the conversion character, which no reader accepts.
// False for a '%' at the end, a flag on a composite conversion, or %r where
// it is not allowed.
bool SplitFormat(const std::string& format, const std::string& ampm,
                 bool allow_ampm, std::vector<Piece>* pieces) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      AppendLiteral(std::string(1, format[i]), pieces);
      continue;
    }
    bool no_padding = false;
    if (i + 1 < format.size() && format[i + 1] == '-') {
      no_padding = true;
      ++i;
    }
    if (++i >= format.size()) return false;
    const char c = format[i];
    const char* parts = nullptr;
    const char* literal = nullptr;
    switch (c) {
      case 'D':
        parts = "%m/%d/%y";
        break;
      case 'F':
        parts = "%Y-%m-%d";
        break;
      case 'T':
        parts = "%H:%M:%S";
        break;
      case 'R':
        parts = "%H:%M";
        break;
      case 'r':
        if (!allow_ampm) return false;
        parts = ampm.empty() ? kDefaultAmPmFormat : ampm.c_str();
        break;
      case 'n':
        literal = "\n";
        break;
      case 't':
        literal = "\t";
        break;
      case '%':
        literal = "%";
        break;
      default:
        break;
    }
    if (parts != nullptr || literal != nullptr) {
      if (no_padding) return false;
      if (literal != nullptr) {
        AppendLiteral(literal, pieces);
      } else if (!SplitFormat(parts, ampm, allow_ampm && c != 'r', pieces)) {
        return false;
      }
      continue;
    }
    Piece piece;
    piece.is_conversion = true;
    piece.conversion = c;
    piece.no_padding = no_padding;
    pieces->push_back(piece);
  }
  return true;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character that may separate the parts of a date or time: ASCII
// punctuation or a blank. Letters, digits, quotes, control characters and
// any byte of a multibyte character are not.
bool IsSeparator(char c) {
  if (c == '\'' || c == '"') return false;
  return c == ' ' ||
         (c > ' ' && c < 0x7f && !IsAsciiLetter(c) && !(c >= '0' && c <= '9'));
}

// The picture letters of a date conversion, or null when a picture cannot
// show it.
const char* DatePictureField(const Piece& piece) {
  switch (piece.conversion) {
    case 'd':
      return piece.no_padding ? "d" : "dd";
    case 'e':
      return "d";
    case 'm':
      return piece.no_padding ? "m" : "mm";
    case 'y':
      return piece.no_padding ? nullptr : "yy";
    case 'Y':
      return "yyyy";
    case 'b':
    case 'h':
      return "mmm";
    case 'B':
      return "mmmm";
    case 'a':
      return "ddd";
    case 'A':
      return "dddd";
    default:
      return nullptr;
  }
}

// Writes literal |text| into |picture|: |separator| as "/"; letters, quotes,
// other slashes, colons (the time separator in a picture) and non-ASCII
// bytes quoted; anything else as it is.
void AppendPictureLiteral(const std::string& text, char separator,
                          std::string* picture) {
  bool quoted = false;
  for (char c : text) {
    const bool needs_quotes = IsAsciiLetter(c) || c == '\'' || c == '"' ||
                              c == '/' || c == ':' ||
                              static_cast<unsigned char>(c) >= 0x80;
    if (c == separator || !needs_quotes || c == '"') {
      if (quoted) *picture += '"';
      quoted = false;
    }
    if (c == separator) {
      *picture += '/';
    } else if (c == '"') {
      *picture += "'\"'";
    } else if (needs_quotes) {
      if (!quoted) *picture += '"';
      quoted = true;
      *picture += c;
    } else {
      *picture += c;
    }
  }
  if (quoted) *picture += '"';
}

// Fills the short date picture and the date separator from |d_fmt|, or
// leaves both unset.
void ReadDateFormat(const std::string& d_fmt, LocaleItems* items) {
  std::vector<Piece> pieces;
  if (!SplitFormat(d_fmt, "", false, &pieces)) return;
  bool any_field = false;
  char previous_letter = 0;
  for (const Piece& piece : pieces) {
    if (!piece.is_conversion) {
      previous_letter = 0;
      continue;
    }
    const char* field = DatePictureField(piece);
    // Two fields of one letter side by side would read as one longer field.
    if (field == nullptr || field[0] == previous_letter) return;
    previous_letter = field[0];
    any_field = true;
  }
  if (!any_field) return;

  // Literal runs are merged, so one that is neither first nor last lies
  // between two fields.
  char separator = 0;
  for (size_t i = 1; i + 1 < pieces.size() && separator == 0; ++i) {
    if (pieces[i].is_conversion) continue;
    for (char c : pieces[i].text) {
      if (IsSeparator(c)) {
        separator = c;
        break;
      }
    }
  }

  std::string picture;
  for (const Piece& piece : pieces) {
    if (piece.is_conversion) {
      picture += DatePictureField(piece);
    } else {
      AppendPictureLiteral(piece.text, separator, &picture);
    }
  }
  items->short_date = picture;
  if (separator != 0) items->date_separator = std::string(1, separator);
}

// Fills the clock, leading zero, time separator and AM/PM place from
// |t_fmt|, or leaves them all unset.
void ReadTimeFormat(const std::string& t_fmt, const std::string& t_fmt_ampm,
                    LocaleItems* items) {
  std::vector<Piece> pieces;
  if (t_fmt.empty() || !SplitFormat(t_fmt, t_fmt_ampm, true, &pieces)) return;
  std::optional<size_t> hour;
  std::optional<size_t> am_pm;
  bool clock_24 = false;
  bool leading_zero = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (!piece.is_conversion) continue;
    switch (piece.conversion) {
      case 'H':
      case 'k':
      case 'I':
      case 'l':
        if (hour) return;
        hour = i;
        clock_24 = piece.conversion == 'H' || piece.conversion == 'k';
        leading_zero = (piece.conversion == 'H' || piece.conversion == 'I') &&
                       !piece.no_padding;
        break;
      case 'M':
      case 'S':
        if (piece.no_padding) return;
        break;
      case 'p':
      case 'P':
        if (!am_pm) am_pm = i;
        break;
      default:
        return;
    }
  }
  if (!hour) return;

  items->clock = clock_24 ? "1" : "0";
  items->hour_leading_zero = leading_zero ? "1" : "0";
  const size_t h = *hour;
  if (h + 2 < pieces.size() && !pieces[h + 1].is_conversion &&
      pieces[h + 1].text.size() == 1 && IsSeparator(pieces[h + 1].text[0]) &&
      pieces[h + 2].is_conversion && pieces[h + 2].conversion == 'M') {
    items->time_separator = pieces[h + 1].text;
  }
  if (am_pm) items->am_pm_position = *am_pm < h ? "1" : "0";
}

void CopyName(const std::string& name, std::optional<std::string>* item) {
  if (!name.empty()) *item = name;
}

}  // namespace

LanginfoTime ReadLanginfoTime() {
  static constexpr nl_item kAbDay[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4,
                                        ABDAY_5, ABDAY_6, ABDAY_7};
  static constexpr nl_item kDay[7] = {DAY_1, DAY_2, DAY_3, DAY_4,
                                      DAY_5, DAY_6, DAY_7};
  static constexpr nl_item kAbMon[12] = {ABMON_1, ABMON_2,  ABMON_3,  ABMON_4,
                                         ABMON_5, ABMON_6,  ABMON_7,  ABMON_8,
                                         ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  static constexpr nl_item kMon[12] = {MON_1, MON_2,  MON_3,  MON_4,
                                       MON_5, MON_6,  MON_7,  MON_8,
                                       MON_9, MON_10, MON_11, MON_12};
  auto item = [](nl_item id) {
    const char* value = nl_langinfo(id);
    return std::string(value != nullptr ? value : "");
  };
  LanginfoTime info;
  info.d_fmt = item(D_FMT);
  info.t_fmt = item(T_FMT);
  info.t_fmt_ampm = item(T_FMT_AMPM);
  info.am_str = item(AM_STR);
  info.pm_str = item(PM_STR);
  for (int i = 0; i < 7; ++i) {
    info.abday[i] = item(kAbDay[i]);
    info.day[i] = item(kDay[i]);
  }
  for (int i = 0; i < 12; ++i) {
    info.abmon[i] = item(kAbMon[i]);
    info.mon[i] = item(kMon[i]);
  }
  return info;
}

LocaleItems LocaleItemsFromLanginfo(const LanginfoTime& info) {
  LocaleItems items;
  ReadDateFormat(info.d_fmt, &items);
  ReadTimeFormat(info.t_fmt, info.t_fmt_ampm, &items);
  items.am = info.am_str;
  items.pm = info.pm_str;
  for (int i = 0; i < 7; ++i) {
    CopyName(info.abday[i], &items.short_day[i]);
    CopyName(info.day[i], &items.long_day[i]);
  }
  for (int i = 0; i < 12; ++i) {
    CopyName(info.abmon[i], &items.short_month[i]);
    CopyName(info.mon[i], &items.long_month[i]);
  }
  return items;
}

}  // namespace korvane
