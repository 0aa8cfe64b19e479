#ifndef KORVANE_TEXT_LINES_H_
#define KORVANE_TEXT_LINES_H_

#include <string>
#include <vector>

namespace korvane {

/// Cuts a text into lines: a zero byte ends the text; CR LF, a lone CR and a
/// lone LF each end a line (LF CR is two line ends); a line end at the very
/// end adds no empty line. The bytes of a line stay as they are.
std::vector<std::string> SplitLines(const std::string& text);

/// |text| without the characters 0..32 at both ends.
std::string Trim(const std::string& text);

}  // namespace korvane

#endif  // KORVANE_TEXT_LINES_H_
