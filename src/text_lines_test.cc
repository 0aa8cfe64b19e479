/*
 * Runs SplitLines and Trim over tables of inputs and exact results, mostly edge cases of line
 * ends, zero bytes and bytes above 127.
 */
#include "text_lines.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Texts with a zero byte are built with an explicit length, as a plain literal would stop at the
// zero. In "a\r\r\nb" the first CR ends a line alone and the second pairs with the LF, hence one
// empty line.
TEST(SplitLinesTest, LineEndsZeroBytesAndLastLine) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string text;
    Lines lines;
  } kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\nb", {"a", "b"}},
      {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
      {std::string("\0abc", 4), {}},
      {"  x \t\r\n", {"  x \t"}},
      {"\xEF\xBB\xBFkey\r\n", {"\xEF\xBB\xBFkey"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.lines, SplitLines(c.text));
  }
}

// The cut stops at character 32: 0x1F goes, while 0x7F and 0xA0 stay.
TEST(TrimTest, ControlCharactersAndBlanksOnly) {
  const struct {
    std::string text, trimmed;
  } kCases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  Software\\Pkg\t", "Software\\Pkg"},
      {std::string("\0\x1F key \x7F", 8), "key \x7F"},
      {"\xA0key\xA0", "\xA0key\xA0"},  // no-break space stays
      {"a b", "a b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.trimmed, Trim(c.text));
  }
}

}  // namespace
}  // namespace korvane
