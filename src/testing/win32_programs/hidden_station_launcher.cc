// A Windows program for the tests: starts another program in a window
// station of its own that nobody sees, as a service's programs run, waits
// for it and writes what it saw to a report file.
//
//   hidden_station_launcher <report> <timeout ms> <program> [argument...]
//
// The report holds one "name value" line each: the flags (UOI_FLAGS) of the
// launcher's own window station ("start_flags") and of the new one
// ("hidden_flags"), "unknown" where they cannot be read; then "exit" and
// the program's exit status, or "still_running" when it had not ended when
// the time ran out (it is then ended); and "ms", the time it ran. The
// program gets the launcher's standard handles. The exit status is the
// program's, 255 when it did not end, 254 when it could not be started.

#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

namespace {

std::string FlagsOf(HANDLE object) {
  USEROBJECTFLAGS flags = {};
  if (object == nullptr || !GetUserObjectInformationA(object, UOI_FLAGS, &flags,
                                                      sizeof flags, nullptr)) {
    return "unknown";
  }
  char text[32];
  snprintf(text, sizeof text, "0x%lx",
           static_cast<unsigned long>(flags.dwFlags));
  return text;
}

// One word of a command line, quoted where it needs it (blanks, quotes or
// nothing at all), by the rules programs use to split their command line.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
    return word;
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

void InheritStandardHandle(DWORD which, HANDLE* into) {
  HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  *into = handle;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: hidden_station_launcher <report> <timeout ms> <program> "
            "[argument...]\n");
    return 2;
  }
  FILE* report = fopen(argv[1], "w");
  if (report == nullptr) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  const DWORD timeout_ms = strtoul(argv[2], nullptr, 10);
  fprintf(report, "start_flags %s\n",
          FlagsOf(GetProcessWindowStation()).c_str());

  char station_name[64];
  snprintf(station_name, sizeof station_name, "korvane-hidden-%lu",
           static_cast<unsigned long>(GetCurrentProcessId()));
  HWINSTA station =
      CreateWindowStationA(station_name, 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr) {
    fprintf(report, "error CreateWindowStationA %lu\n", GetLastError());
    fclose(report);
    return 254;
  }
  fprintf(report, "hidden_flags %s\n", FlagsOf(station).c_str());
  fflush(report);

  // A desktop is made in the process's own window station.
  HWINSTA start_station = GetProcessWindowStation();
  if (!SetProcessWindowStation(station) ||
      CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr) ==
          nullptr) {
    fprintf(report, "error CreateDesktopA %lu\n", GetLastError());
    fclose(report);
    return 254;
  }
  SetProcessWindowStation(start_station);

  std::string command_line = Quoted(argv[3]);
  for (int i = 4; i < argc; ++i) command_line += " " + Quoted(argv[i]);
  std::string desktop = std::string(station_name) + "\\Default";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = &desktop[0];
  startup.dwFlags = STARTF_USESTDHANDLES;
  InheritStandardHandle(STD_INPUT_HANDLE, &startup.hStdInput);
  InheritStandardHandle(STD_OUTPUT_HANDLE, &startup.hStdOutput);
  InheritStandardHandle(STD_ERROR_HANDLE, &startup.hStdError);
  PROCESS_INFORMATION process = {};
  const ULONGLONG start = GetTickCount64();
  if (!CreateProcessA(argv[3], &command_line[0], nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &process)) {
    fprintf(report, "error CreateProcessA %lu\n", GetLastError());
    fclose(report);
    return 254;
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, timeout_ms);
  const ULONGLONG ran = GetTickCount64() - start;
  int status = 255;
  if (waited == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    fprintf(report, "exit %lu\n", static_cast<unsigned long>(code));
    status = static_cast<int>(code);
  } else {
    fprintf(report, "still_running\n");
    TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, 5000);
  }
  fprintf(report, "ms %llu\n", static_cast<unsigned long long>(ran));
  CloseHandle(process.hProcess);
  fclose(report);
  return status;
}
