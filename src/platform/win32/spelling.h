// How names are spelled on their way through the program: UTF-16 for the
// system, UTF-8 inside the program (lone surrogates included, wtf8.h), and
// the ANSI code page for korvane.log, standard output and notices, as the
// ANSI file functions spell it.

#ifndef KORVANE_PLATFORM_WIN32_SPELLING_H_
#define KORVANE_PLATFORM_WIN32_SPELLING_H_

#include <cstddef>
#include <string>

#include "win32/wtf8.h"

namespace korvane::internal {

// A name or path of the interface as UTF-16; false for bytes that no UTF-16
// name gives.
inline bool Wide(const std::string& name, std::wstring* wide) {
  return Utf16FromWtf8(name, wide);
}

inline std::string Narrow(const wchar_t* units, size_t count) {
  return Wtf8FromUtf16(units, count);
}

inline std::string Narrow(const std::wstring& wide) {
  return Narrow(wide.data(), wide.size());
}

// |wide| in the ANSI code page, with the best fits and default character
// the ANSI file functions use.
std::string Ansi(const std::wstring& wide);
// ANSI code page bytes as UTF-16.
std::wstring FromAnsi(const std::string& text);
// How korvane.log, the echo and notices spell a name or path.
std::string TextOf(const std::string& name);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_SPELLING_H_
