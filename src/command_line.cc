#include "command_line.h"

namespace korvane {

namespace {

bool IsSeparator(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// Skips separators and empty quote pairs where a word would begin.
size_t SkipToWord(const std::string& s, size_t i) {
  for (;;) {
    while (i < s.size() && IsSeparator(s[i])) ++i;
    if (i + 1 < s.size() && s[i] == '"' && s[i + 1] == '"') {
      i += 2;
      continue;
    }
    return i;
  }
}

// Reads one word from |i|; returns the position after it and the number of
// characters it holds.
size_t ReadWord(const std::string& s, size_t i, size_t* length) {
  *length = 0;
  while (i < s.size() && !IsSeparator(s[i])) {
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        ++*length;
        ++i;
      }
      if (i < s.size()) ++i;
    } else {
      ++*length;
      ++i;
    }
  }
  return i;
}

}  // namespace

bool HasArgument(const std::string& command_line) {
  // A zero byte ends the command line as it ends any system string.
  std::string s = command_line.substr(0, command_line.find('\0'));
  size_t length = 0;
  size_t i = ReadWord(s, SkipToWord(s, 0), &length);
  ReadWord(s, SkipToWord(s, i), &length);
  return length > 0;
}

}  // namespace korvane
