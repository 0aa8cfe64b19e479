// Lower case by Unicode's simple mappings, whatever the user's LC_CTYPE.
#ifndef KORVANE_PLATFORM_LINUX_UTF8_CASE_H_
#define KORVANE_PLATFORM_LINUX_UTF8_CASE_H_

#include <string>

namespace korvane {

/// |text|, UTF-8, with every character after the first turned to lower case
/// by Unicode's simple case mappings, whatever the user's LC_CTYPE. A byte
/// that begins no valid UTF-8 sequence counts as one character and stays as
/// it is.
std::string Utf8LowerCaseAfterFirst(const std::string& text);

}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_UTF8_CASE_H_
