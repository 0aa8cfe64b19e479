// Names in the ANSI code page.

#include "win32/spelling.h"

#include <string>

#include "win32/handles.h"

namespace korvane::internal {

std::string Ansi(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, &text[0], size,
                             nullptr, nullptr);
  text.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return text;
}

std::wstring FromAnsi(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int bytes = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  size = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, &wide[0], size);
  wide.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return wide;
}

std::string TextOf(const std::string& name) {
  std::wstring wide;
  return Wide(name, &wide) ? Ansi(wide) : name;
}

}  // namespace korvane::internal
