// Text: UTF-8 inside the self-test, the system's error texts, and the
// report's lines (to a console as its own text, elsewhere as UTF-8).

#include <cstdio>
#include <string>

#include "selftest/selftest.h"

namespace korvane::selftest {

// Converts between UTF-16 and UTF-8, words Windows and NT error codes, and writes the report.
// StatusText builds on ErrorText, which builds on Utf8, while PrintLine goes back to UTF-16 for a
// console only. A failed conversion gives an empty string.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, &text[0], size, nullptr,
                      nullptr);
  return text;
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int bytes = static_cast<int>(text.size());
  // The first call only measures. With an explicit length no terminator is counted, so the string
  // gets its exact size.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, &wide[0], size);
  return wide;
}

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the text, hence LocalFree after the copy. An unknown code leaves it null
  // and ends as "error" with the number.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  // Trimmed so that the number can follow: code 5 gives "Access is denied (5)" on an English
  // system.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' ||
          message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) message = L"error";
  return Utf8(message) + " (" + std::to_string(code) + ")";
}

std::string StatusText(NTSTATUS status) {
  char code[16];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  const ULONG error = RtlNtStatusToDosError(status);
  return ErrorText(error) + ", status " + code;
}

void PrintLine(const std::string& line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console, so files and pipes get the bytes below.
  if (out != nullptr && out != INVALID_HANDLE_VALUE &&
      GetConsoleMode(out, &mode)) {
    const std::wstring wide = WideFromUtf8(line) + L"\r\n";
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written,
                  nullptr);
    return;
  }
  fwrite(line.data(), 1, line.size(), stdout);
  fwrite("\n", 1, 1, stdout);
  // Flushed line by line, so that finished results are visible while a later scenario still runs.
  fflush(stdout);
}

}  // namespace korvane::selftest
