// Text as the runs under Wine write and read it: UTF-8 to and from
// Windows-1251 (the Ukrainian locale's ANSI code page), korvane.log's and
// the console's line ends, a file's stamp as a run writes it, and a host
// path as Windows names it through the drive Z:.

#ifndef KORVANE_E2E_WINE_WINE_TEXT_H_
#define KORVANE_E2E_WINE_WINE_TEXT_H_

#include <ctime>
#include <string>
#include <vector>

namespace korvane::wine_test {

using Lines = std::vector<std::string>;

// UTF-8 to Windows-1251, for ASCII and the Ukrainian and Russian letters.
std::string Cp1251(const std::string& utf8);

void AppendUtf8(unsigned cp, std::string* out);

// Windows-1251 to UTF-8, for the characters Cp1251 writes.
std::string Utf8(const std::string& cp1251);

// Lines joined with CR LF, each ended by it, in Windows-1251: korvane.log.
std::string LogText(const Lines& lines);

// The same through a text-mode stream: each line ends in CR CR LF.
std::string EchoText(const Lines& lines);

// A UTC time as the runs write a file's stamp: dd.MM.yyyy HH:mm:ss, the
// seconds made even.
std::string StampOf(time_t t);

// A Windows path for a Unix one, through the drive Z:, which is "/".
std::string Win(const std::string& unix_path);

}  // namespace korvane::wine_test

#endif  // KORVANE_E2E_WINE_WINE_TEXT_H_
