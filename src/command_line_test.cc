/*
 * Checks HasArgument against a table of raw command lines covering quoting, control-character
 * separators and an embedded zero byte.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(HasArgumentTest, CountsTheWordAfterTheProgramName) {
  const struct {
    // Holds a std::string so that a row can carry a zero byte: length 14 is the 11-byte name, the
    // zero and " x", which HasArgument cuts off.
    std::string line;
    bool has_argument;
  } kCases[] = {
      {"korvane.exe", false},
      {"korvane.exe   ", false},
      {"\"C:\\Program Files\\Upd\\korvane.exe\"", false},
      {"korvane.exe \"\"", false},
      {"korvane.exe \"\" \"\"\t", false},
      {"korvane.exe \"\"\"\"", false},
      {"korvane.exe x", true},
      {"korvane.exe \"a b\"", true},
      {"\"C:\\Program Files\\Upd\\korvane.exe\" /update", true},
      {"korvane.exe \"\" x", true},
      {"korvane.exe \" \"", true},
      {"korvane.exe \"", false},
      {"korvane.exe \"x", true},
      {"korvane.exe\x01x", true},
      {"korvane.exe\x1F\x01", false},
      {"korvane.exe \x7F", true},
      {"korvane.exe\"\" x", true},
      {"\"\" korvane.exe", false},
      {"\"\" korvane.exe x", true},
      {std::string("korvane.exe\0 x", 14), false},
      {"", false},
  };
  for (const auto& c : kCases) {
    // Names the failing row, with its control characters escaped so that they show.
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(c.has_argument, HasArgument(c.line));
  }
}

}  // namespace
}  // namespace korvane
