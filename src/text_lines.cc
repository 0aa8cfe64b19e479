/*
 * Cuts text into lines and trims it. SplitLines collects copies of what ForEachLine reports;
 * ForEachLine looks for the first zero byte and leaves the part before it to
 * ForEachLineThroughZeroBytes, which does the scanning.
 */
#include "text_lines.h"

namespace korvane {

size_t ForEachLine(const std::string& text,
                   const std::function<void(const char*, size_t)>& line) {
  size_t end = text.find('\0');
  if (end == std::string::npos) end = text.size();
  ForEachLineThroughZeroBytes(std::string_view(text.data(), end), line);
  return end;
}

void ForEachLineThroughZeroBytes(
    std::string_view text,
    const std::function<void(const char*, size_t)>& line) {
  const size_t end = text.size();
  const char* data = text.data();
  size_t start = 0;
  size_t i = 0;
  while (i < end) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      line(data + start, i - start);
      // The bound is tested first, so a CR as the last byte reads nothing past the view. In
      // "a\r\nb" i steps from 1 to 2 here and the next line starts at 3.
      if (c == '\r' && i + 1 < end && data[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < end) line(data + start, end - start);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](const char* data, size_t size) {
    lines.emplace_back(data, size);
  });
  return lines;
}

// The casts matter where char is signed: a byte such as 0xA0 would be negative there and be cut
// off as a control character.
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace korvane
