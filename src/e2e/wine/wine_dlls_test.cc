// korvane.exe under Wine with DLLs planted in the update under the names of
// system DLLs.

#include "selftest/planted_dlls.h"
#include "wine_harness.h"

namespace korvane::wine_test {
namespace {

using korvane::kPlantedDlls;

// The update's folder is the program's: a DLL there must never be loaded,
// neither while a notice is up nor in a whole run. Wine is told to prefer
// a DLL found in a folder to its own, as Windows does. Before the program
// runs, a program that leaves the search as it is shows a box and loads
// each DLL from the same folder, which shows that the DLLs and the override
// work.
TEST_F(WineRunTest, NoDllIsLoadedFromTheUpdate) {
  for (const char* tool : {KORVANE_WINE_PLANTED_DLL, KORVANE_WINE_LOADER}) {
    ASSERT_TRUE(Exists(tool)) << tool << " is missing: build it first";
  }
  const std::string marks = root_ + "/marks";
  ASSERT_EQ(0, mkdir(marks.c_str(), 0755));
  const std::string dll = ReadAll(KORVANE_WINE_PLANTED_DLL);
  std::string overrides;
  Lines names;
  std::map<std::string, std::string> planted;
  for (const char* name : kPlantedDlls) {
    const std::string file = std::string(name) + ".dll";
    WriteAll(upd_ + "/" + file, dll);
    names.push_back(file);
    planted[file] = dll;
    overrides += std::string(overrides.empty() ? "" : ",") + name;
  }
  const Lines env = {"WINEDLLOVERRIDES=" + overrides + "=n,b;mscoree,mshtml=",
                     "KORVANE_PLANTED_MARKS=" + Win(marks)};
  auto marked = [&] {
    Lines found = SortedNames(marks);
    for (const std::string& mark : found) unlink((marks + "/" + mark).c_str());
    return found;
  };

  // The control: a box alone loads uxtheme from the program's folder, and
  // each DLL loads from there by its name.
  const std::string loader = upd_ + "/load_by_name.exe";
  WriteAll(loader, ReadAll(KORVANE_WINE_LOADER));
  RunOptions control;
  control.program = Win(loader);
  control.args = {"--box=korvane"};
  control.args.insert(control.args.end(), names.begin(), names.end());
  control.env = env;
  control.viewer_expected = false;
  RunResult loaded = Run(control);
  EXPECT_EQ(0, loaded.status) << loaded.out;
  EXPECT_EQ(Lines{"korvane"}, loaded.notices);
  Lines expected_marks;
  std::string expected_out;
  for (const std::string& name : names) {
    expected_marks.push_back(name + "@load_by_name.exe");
    expected_out += name + " " + Win(upd_) + "\\" + name + "\r\n";
  }
  std::sort(expected_marks.begin(), expected_marks.end());
  EXPECT_EQ(expected_out, loaded.out);
  EXPECT_EQ(expected_marks, marked());
  unlink(loader.c_str());

  // A notice: no softname.ini.
  RunOptions options;
  options.env = env;
  RunResult notice = Run(options);
  EXPECT_EQ(0, notice.status);
  ExpectNotices(notice, {kIniMissing});
  EXPECT_EQ(Lines{}, marked());

  // A whole run, with Notepad started in the update folder at its end. The
  // DLLs are read-only, so that they are copied but stay there.
  WriteIni();
  WriteAll(upd_ + "/a.dll", "new a");
  SetPath("REG_SZ", Win(pkg_));
  unlink((upd_ + "/korvane.log").c_str());
  Attrib("+r", upd_ + "/*.dll");
  RunResult whole = Run(options);
  Attrib("-r", upd_ + "/*.dll");
  Attrib("-r", pkg_ + "/*.dll");
  EXPECT_EQ(0, whole.status);
  EXPECT_EQ("", whole.err);
  ExpectNotices(whole, {});
  ExpectViewerOn(whole, Win(upd_) + "\\korvane.log");
  EXPECT_EQ(Lines{}, marked());
  EXPECT_EQ("new a", ReadAll(pkg_ + "/a.dll"));
  planted["a.dll"] = "new a";
  EXPECT_EQ(planted, Tree(pkg_));
  EXPECT_TRUE(Exists(upd_ + "/uxtheme.dll"));
}

}  // namespace
}  // namespace korvane::wine_test
