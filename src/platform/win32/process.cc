// Process and locale: DLL search, command line, regional settings, time.

#include "win32/process.h"

#include <optional>
#include <string>
#include <vector>

#include "date_time.h"
#include "win32/handles.h"
#include "win32/spelling.h"
#include "win32/times.h"

namespace korvane::internal {
namespace {

// Later DLLs come only from System32: never from the program's folder,
// which holds the update, nor from the current folder. Run before every
// other constructor of the program: the one of the stack canaries (libssp)
// starts the system's cryptography, which loads DLLs.
__attribute__((constructor(101))) void KeepDllSearchInSystem32() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel != nullptr
                      ? GetProcAddress(kernel, "SetDefaultDllDirectories")
                      : nullptr;
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void (*)()>(found));
  if (set_default == nullptr || !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    // Without that function (Windows 7 without its update), at least the
    // current folder leaves the search.
    SetDllDirectoryW(L"");
  }
}

std::optional<std::string> LocaleItem(LCID lcid, LCTYPE type) {
  int size = GetLocaleInfoA(lcid, type, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  int got = GetLocaleInfoA(lcid, type, buffer.data(), size);
  if (got <= 0) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace

std::string CommandLine() {
  const char* line = GetCommandLineA();
  return line != nullptr ? std::string(line) : std::string();
}

// However long the path is.
std::string ModuleFileName() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return std::string();
    if (length < size) return Narrow(buffer.data(), length);
    if (buffer.size() >= 32768) return Narrow(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

RegionalSettings ReadRegionalSettings() {
  const LCID lcid = GetThreadLocale();
  LocaleItems items;
  items.short_date = LocaleItem(lcid, LOCALE_SSHORTDATE);
  items.date_separator = LocaleItem(lcid, LOCALE_SDATE);
  items.time_separator = LocaleItem(lcid, LOCALE_STIME);
  items.hour_leading_zero = LocaleItem(lcid, LOCALE_ITLZERO);
  items.clock = LocaleItem(lcid, LOCALE_ITIME);
  items.am_pm_position = LocaleItem(lcid, LOCALE_ITIMEMARKPOSN);
  items.am = LocaleItem(lcid, LOCALE_S1159);
  items.pm = LocaleItem(lcid, LOCALE_S2359);
  // Windows counts the days from Monday (1) to Sunday (7).
  for (int day = 0; day < 7; ++day) {
    const int windows_day = day == 0 ? 6 : day - 1;
    items.short_day[day] = LocaleItem(
        lcid, static_cast<LCTYPE>(LOCALE_SABBREVDAYNAME1 + windows_day));
    items.long_day[day] =
        LocaleItem(lcid, static_cast<LCTYPE>(LOCALE_SDAYNAME1 + windows_day));
  }
  for (int month = 0; month < 12; ++month) {
    items.short_month[month] =
        LocaleItem(lcid, static_cast<LCTYPE>(LOCALE_SABBREVMONTHNAME1 + month));
    items.long_month[month] =
        LocaleItem(lcid, static_cast<LCTYPE>(LOCALE_SMONTHNAME1 + month));
  }
  return BuildRegionalSettings(items);
}

DateTime LocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return FromSystemTime(now);
}

// The system's own lower-casing in the ANSI code page, on a copy.
std::string LowerCaseAfterFirst(const std::string& name) {
  std::string lower = name;
  if (lower.empty()) return lower;
  const size_t first =
      static_cast<size_t>(CharNextA(lower.c_str()) - lower.c_str());
  if (first < lower.size()) {
    CharLowerBuffA(&lower[first], static_cast<DWORD>(lower.size() - first));
  }
  return lower;
}

// By the user's rules, on the names as they are, not as the ANSI code
// page spells them.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  std::wstring wa;
  std::wstring wb;
  if (!Wide(a, &wa) || !Wide(b, &wb)) return a == b;
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wa.data(),
                        static_cast<int>(wa.size()), wb.data(),
                        static_cast<int>(wb.size())) == CSTR_EQUAL;
}

// By the system's table of upper-case letters, as NTFS compares names.
bool SameEntryName(const std::string& a, const std::string& b) {
  std::wstring wa;
  std::wstring wb;
  if (!Wide(a, &wa) || !Wide(b, &wb)) return a == b;
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace korvane::internal
