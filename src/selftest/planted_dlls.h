// The names under which the tests plant a DLL that marks every process
// loading it (planted_dll.cc), beside korvane.exe: used by the Wine suite
// and by korvane-selftest.exe.
//
// DLLs that a console program showing a message box and starting Notepad
// may load, none a known DLL of Windows. Not among them: those that Wine's
// own DLLs load before the program's first instruction (version, imm32),
// and ole32 with what it imports (combase, rpcrt4), which Wine's imm32
// loads late but from the program's folder whatever the program asked for.

#ifndef KORVANE_SELFTEST_PLANTED_DLLS_H_
#define KORVANE_SELFTEST_PLANTED_DLLS_H_

namespace korvane {

inline constexpr const char* kPlantedDlls[] = {
    "apphelp",  "bcrypt",        "clbcatq",
    "comctl32", "coremessaging", "cryptbase",
    "cryptsp",  "dwmapi",        "kernel.appcore",
    "msctf",    "msimg32",       "oleacc",
    "oleaut32", "profapi",       "propsys",
    "secur32",  "sspicli",       "textinputframework",
    "userenv",  "uxtheme",       "windows.storage",
    "winmm",    "winsta",        "wtsapi32",
};

}  // namespace korvane

#endif  // KORVANE_SELFTEST_PLANTED_DLLS_H_
