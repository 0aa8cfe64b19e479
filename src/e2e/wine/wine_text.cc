/*
 * Converts text between UTF-8 and Windows-1251 and formats the lines, stamps and paths that a
 * run's output is compared with. LogText and EchoText pass each line through Cp1251, while Utf8
 * goes the other way and builds its result with AppendUtf8. A character with no mapping is
 * recorded as a gtest failure, not thrown, so the caller still gets the text converted so far.
 */
#include "wine_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace korvane::wine_test {

std::string Cp1251(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    // Two-byte sequences reach U+07FF, which covers the Cyrillic letters mapped below: D0 90 gives
    // 0x10 << 6 | 0x10 = U+0410, written as C0. The length test keeps a lead byte at the very end
    // from reading past the string.
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      ADD_FAILURE() << "no Windows-1251 form for " << utf8;
      return out;
    }
    static const std::map<unsigned, unsigned char> kSpecial = {
        {0x401, 0xA8}, {0x451, 0xB8}, {0x404, 0xAA}, {0x454, 0xBA},
        {0x406, 0xB2}, {0x456, 0xB3}, {0x407, 0xAF}, {0x457, 0xBF},
        {0x490, 0xA5}, {0x491, 0xB4}};
    if (cp >= 0x410 && cp <= 0x44F) {
      out += static_cast<char>(0xC0 + (cp - 0x410));
    } else if (kSpecial.count(cp)) {
      out += static_cast<char>(kSpecial.at(cp));
    } else {
      // The index has already moved past this character, so it alone is dropped and the loop goes
      // on.
      ADD_FAILURE() << "no Windows-1251 form for U+" << std::hex << cp;
    }
  }
  return out;
}

void AppendUtf8(unsigned cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8(const std::string& cp1251) {
  // The inverse of the table in Cp1251; a letter added to one must be added to the other, or a
  // round trip fails.
  static const std::map<unsigned char, unsigned> kSpecial = {
      {0xA8, 0x401}, {0xB8, 0x451}, {0xAA, 0x404}, {0xBA, 0x454},
      {0xB2, 0x406}, {0xB3, 0x456}, {0xAF, 0x407}, {0xBF, 0x457},
      {0xA5, 0x490}, {0xB4, 0x491}};
  std::string out;
  for (char ch : cp1251) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (c >= 0xC0) {
      AppendUtf8(0x410 + (c - 0xC0), &out);
    } else if (kSpecial.count(c)) {
      AppendUtf8(kSpecial.at(c), &out);
    } else {
      ADD_FAILURE() << "no UTF-8 form for byte " << static_cast<int>(c);
    }
  }
  return out;
}

std::string LogText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += Cp1251(line) + "\r\n";
  return text;
}

std::string EchoText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += Cp1251(line) + "\r\r\n";
  return text;
}

// Integer division drops an odd second and never carries into the minute: 37 / 2 * 2 is 36, and 59
// becomes 58.
std::string StampOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[96];
  snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday,
           tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec / 2 * 2);
  return text;
}

// The path must be absolute: "/tmp/a" becomes "Z:\tmp\a", while "a" would become "Z:a", which
// Windows resolves against the drive's current folder.
std::string Win(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace korvane::wine_test
