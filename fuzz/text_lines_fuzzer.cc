// SplitLines, ForEachLineThroughZeroBytes and Trim on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "text_lines.h"

namespace korvane {
namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// The text before its first zero byte with every line end written as LF and
// a last line end dropped: what the lines joined by LF must give.
std::string Normalized(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void CheckSplitLines(const std::string& text) {
  const std::vector<std::string> lines = SplitLines(text);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (char c : lines[i]) FUZZ_CHECK(!IsLineEnd(c));
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  FUZZ_CHECK(joined == Normalized(text));
  // Joined lines cannot tell no line from one empty line: only a text that
  // is empty before its first zero byte has no line.
  FUZZ_CHECK(lines.empty() == (text.empty() || text[0] == '\0'));
}

// Through zero bytes, the lines are those of the same text with each zero
// byte made a byte that ends no line.
void CheckLinesThroughZeroBytes(const std::string& text) {
  std::vector<std::string> lines;
  ForEachLineThroughZeroBytes(text, [&](const char* data, size_t size) {
    std::string line(data, size);
    for (char& c : line) {
      if (c == '\0') c = '\x01';
    }
    lines.push_back(line);
  });
  std::string replaced = text;
  for (char& c : replaced) {
    if (c == '\0') c = '\x01';
  }
  FUZZ_CHECK(lines == SplitLines(replaced));
}

void CheckTrim(const std::string& text) {
  const std::string trimmed = Trim(text);
  auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  if (trimmed.empty()) {
    for (char c : text) FUZZ_CHECK(is_blank(c));
    return;
  }
  FUZZ_CHECK(!is_blank(trimmed.front()) && !is_blank(trimmed.back()));
  size_t begin = 0;
  while (is_blank(text[begin])) ++begin;
  FUZZ_CHECK(text.compare(begin, trimmed.size(), trimmed) == 0);
  for (size_t i = begin + trimmed.size(); i < text.size(); ++i)
    FUZZ_CHECK(is_blank(text[i]));
}

}  // namespace
}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvane::CheckSplitLines(text);
  korvane::CheckLinesThroughZeroBytes(text);
  korvane::CheckTrim(text);
  return 0;
}
