#ifndef KORVANE_COMMAND_LINE_H_
#define KORVANE_COMMAND_LINE_H_

#include <string>

namespace korvane {

/// Whether a raw command line holds an argument after the program's name:
/// words are separated by the characters 1..32 outside double quotes, an
/// empty pair of quotes where a word would begin is skipped, and the second
/// word must hold at least one character.
bool HasArgument(const std::string& command_line);

}  // namespace korvane

#endif  // KORVANE_COMMAND_LINE_H_
