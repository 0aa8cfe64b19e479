#ifndef KORVANE_TEXT_LINES_H_
#define KORVANE_TEXT_LINES_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

/// Cuts a text into lines: a zero byte ends the text; CR LF, a lone CR and a
/// lone LF each end a line (LF CR is two line ends); a line end at the very
/// end adds no empty line. The bytes of a line stay as they are.
std::vector<std::string> SplitLines(const std::string& text);

/// Calls |line| with each line of |text| as SplitLines cuts it, without
/// copying; returns where the text ends (the first zero byte, or its size).
size_t ForEachLine(const std::string& text,
                   const std::function<void(const char*, size_t)>& line);

/// As ForEachLine, but over the whole of |text|: a zero byte is a byte of
/// its line like any other.
void ForEachLineThroughZeroBytes(
    std::string_view text,
    const std::function<void(const char*, size_t)>& line);

/// |text| without the characters 0..32 at both ends.
std::string Trim(std::string_view text);

}  // namespace korvane

#endif  // KORVANE_TEXT_LINES_H_
