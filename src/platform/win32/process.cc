// Process and locale: DLL search, command line, regional settings, time.

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texts.h"
#include "date_time.h"
#include "win32/internal.h"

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

DateTime FromSystemTime(const SYSTEMTIME& st) {
  DateTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

DateTime LocalFileTime(const FILETIME& file_time) {
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&file_time, &utc)) {
    DateTime beyond;
    beyond.year = INT_MAX;
    return beyond;
  }
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return FromSystemTime(local);
}

DateTime LocalFileTime(const LARGE_INTEGER& time) {
  FILETIME file_time;
  file_time.dwLowDateTime = time.LowPart;
  file_time.dwHighDateTime = static_cast<DWORD>(time.HighPart);
  return LocalFileTime(file_time);
}

Win32Platform::Win32Platform() {
  conventions_.separator = '\\';
  conventions_.drive_letters = true;
  conventions_.line_end = "\r\n";
  conventions_.texts = &kTextsCp1251;
  conventions_.skip_list = {"korvane.exe", "softname.ini", "korvane.log"};
}

// How korvane.log, the echo and notices spell a name or path.
std::string Win32Platform::TextOf(const std::string& name) {
  std::wstring wide;
  return Wide(name, &wide) ? Ansi(wide) : name;
}

std::string Win32Platform::CommandLine() {
  const char* line = GetCommandLineA();
  return line != nullptr ? std::string(line) : std::string();
}

// However long the path is.
std::string Win32Platform::ModuleFileName() {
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

RegionalSettings Win32Platform::ReadRegionalSettings() {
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

DateTime Win32Platform::LocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return FromSystemTime(now);
}

// The system's own lower-casing in the ANSI code page, on a copy.
std::string Win32Platform::LowerCaseAfterFirst(const std::string& name) {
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
bool Win32Platform::SameNameIgnoringCase(const std::string& a,
                                         const std::string& b) {
  std::wstring wa;
  std::wstring wb;
  if (!Wide(a, &wa) || !Wide(b, &wb)) return a == b;
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wa.data(),
                        static_cast<int>(wa.size()), wb.data(),
                        static_cast<int>(wb.size())) == CSTR_EQUAL;
}

// By the system's table of upper-case letters, as NTFS compares names.
bool Win32Platform::SameEntryName(const std::string& a, const std::string& b) {
  std::wstring wa;
  std::wstring wb;
  if (!Wide(a, &wa) || !Wide(b, &wb)) return a == b;
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace korvane::internal

namespace korvane {

std::unique_ptr<Platform> CreateSystemPlatform(int /*argc*/, char** /*argv*/) {
  return std::make_unique<internal::Win32Platform>();
}

}  // namespace korvane
