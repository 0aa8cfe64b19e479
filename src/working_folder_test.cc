/*
 * Runs FindWorkingFolder against an in-memory platform and checks how a lookup ends: a move, one
 * of four reported outcomes, or a platform failure. PrepareSystem lays out the folders and
 * softname.ini, a test then adds registry data or failures, and RunLookup makes the call and
 * gathers what was logged and notified. The setup must be complete before RunLookup, and each case
 * builds a new platform because a lookup can move files.
 */
#include "working_folder.h"

#include <gtest/gtest.h>

#include "run_log.h"
#include "texts.h"
#include "virtual_platform.h"

namespace korvane {
namespace {

using Lines = std::vector<std::string>;

const char kIni[] = "C:\\Upd\\softname.ini";
const char kKey[] = "Software\\Pkg";
const std::string kOutcome1 = kTextsCp1251.no_package_key;
const std::string kOutcome2 = kTextsCp1251.no_working_path;
const std::string kOutcome3 = kTextsCp1251.no_working_folder;
// Both texts form one log entry and one notice, joined by a line end, so the expected list has one
// element, not two.
const std::string kOutcome4 = std::string(kTextsCp1251.already_unpacked) +
                              "\r\n" + kTextsCp1251.mover_ends;

// Registry text as stored with its terminating zero. Sz("") is thus one byte long: it passes the
// check for size 0 and becomes empty only when the data is cut at the zero.
std::string Sz(const std::string& text) { return text + '\0'; }

// Entries and notices are kept apart because a successful move logs lines without a notice, while
// the four outcomes must appear in both.
struct Result {
  bool ok;
  std::string err;
  Lines entries;
  Lines notices;
};

// The entries are copied out because the log ends with this function; the notices are read from
// the platform.
Result RunLookup(VirtualPlatform* p) {
  RunLog log(p, "korvane");
  Result r;
  r.ok = FindWorkingFolder(p, &log, RegionalSettings(), "C:\\Upd", &r.err);
  r.entries = log.entries();
  for (const auto& notice : p->notices) r.notices.push_back(notice.second);
  return r;
}

VirtualPlatform* PrepareSystem(VirtualPlatform* p, const std::string& ini) {
  p->AddFolder("C:\\Upd");
  p->AddFile("C:\\Upd\\a.dll", "a");
  p->AddFolder("D:\\Pkg");
  p->AddFile(kIni, ini);
  return p;
}

// Only one leading backslash is dropped, so two leave a key that still starts with one. Section
// headers and byte order marks get no special treatment and become part of the key. The length 13
// keeps the leading zero byte in the last case.
TEST(FindWorkingFolderTest, PackageKeyFromTheFirstNonBlankLine) {
  const struct {
    std::string ini;
    std::string key;  // empty: outcome 1
  } kCases[] = {
      {"", ""},
      {"\r\n \t\r\n\t\n", ""},
      {"Software\\Pkg", kKey},
      {"\r\n\r\n  Software\\Pkg \t\r\nOther\\Key", kKey},
      {"\\Software\\Pkg\r\n", kKey},
      {"\\\\Software\\Pkg", "\\Software\\Pkg"},
      {"[Section]\r\nSoftware\\Pkg", "[Section]"},
      {"\xEF\xBB\xBFSoftware\\Pkg", "\xEF\xBB\xBFSoftware\\Pkg"},
      {std::string("\0Software\\Pkg", 13), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.ini));
    VirtualPlatform p;
    PrepareSystem(&p, c.ini);
    p.SetRegistryValue(c.key, "Path", kRegSz, Sz("D:\\Pkg"));
    Result r = RunLookup(&p);
    EXPECT_TRUE(r.ok);
    if (c.key.empty()) {
      EXPECT_EQ(Lines{kOutcome1}, r.entries);
      EXPECT_EQ(Lines{kOutcome1}, r.notices);
      // An empty key must end the lookup before the registry is touched.
      EXPECT_EQ(0, p.registry_opens);
    } else {
      // Two entries name the folders and two more come from the move; the assertion guards the
      // indexing below.
      ASSERT_EQ(4u, r.entries.size());
      EXPECT_EQ("Source path = C:\\Upd", r.entries[0]);
      EXPECT_EQ("Software working directory = D:\\Pkg", r.entries[1]);
      EXPECT_EQ("a", p.Get("D:\\Pkg\\a.dll")->contents);
    }
  }
}

// Lookups that end without a move yet still return true. Size is checked before type, so a
// zero-length dword counts as a missing path, not as a type error. In "zero byte inside" the text
// is cut to C:\Upd, which gives outcome 4; D:\Pkg after the zero is ignored.
TEST(FindWorkingFolderTest, Outcomes) {
  const struct {
    const char* name;
    bool key_exists;
    uint32_t type;
    std::string data;  // "-": no value
    std::string outcome;
  } kCases[] = {
      {"key missing", false, kRegSz, "", kOutcome2},
      {"value missing", true, kRegSz, "-", kOutcome2},
      {"zero-length text", true, kRegSz, "", kOutcome2},
      {"empty text", true, kRegSz, Sz(""), kOutcome2},
      {"blank text", true, kRegSz, Sz(" \t "), kOutcome2},
      {"zero-length dword", true, kRegDword, "", kOutcome2},
      {"zero-length binary", true, kRegBinary, "", kOutcome2},
      {"no such folder", true, kRegSz, Sz("D:\\Nowhere"), kOutcome3},
      {"a file", true, kRegSz, Sz("C:\\Upd\\a.dll"), kOutcome3},
      {"unexpanded reference", true, kRegExpandSz, Sz("%PKG%\\x"), kOutcome3},
      {"program folder", true, kRegSz, Sz("C:\\Upd"), kOutcome4},
      {"program folder, other case", true, kRegSz, Sz("c:\\UPD"), kOutcome4},
      {"program folder, final backslash", true, kRegSz, Sz("C:\\Upd\\"),
       kOutcome4},
      {"zero byte inside", true, kRegSz, std::string("C:\\Upd\0D:\\Pkg", 13),
       kOutcome4},
      {"no terminating zero", true, kRegSz, "C:\\Upd", kOutcome4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    PrepareSystem(&p, kKey);
    if (c.key_exists) p.AddRegistryKey(kKey);
    if (c.data != "-") p.SetRegistryValue(kKey, "Path", c.type, c.data);
    Result r = RunLookup(&p);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(Lines{c.outcome}, r.entries);
    EXPECT_EQ(Lines{c.outcome}, r.notices);
    EXPECT_TRUE(p.echoed.empty());
    EXPECT_EQ("a", p.Get("C:\\Upd\\a.dll")->contents);
    EXPECT_EQ(nullptr, p.Get("D:\\Pkg\\a.dll"));
  }
}

TEST(FindWorkingFolderTest, WorkingFolderTrimmedAndUsedAsWritten) {
  const struct {
    uint32_t type;
    std::string data;
    std::string folder;
  } kCases[] = {
      {kRegSz, Sz("  D:\\Pkg\t"), "D:\\Pkg"},
      {kRegExpandSz, Sz("D:\\Pkg"), "D:\\Pkg"},
      {kRegSz, Sz("D:\\Pkg\\"), "D:\\Pkg\\"},
      {kRegSz, Sz("d:\\PKG"), "d:\\PKG"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    VirtualPlatform p;
    PrepareSystem(&p, kKey);
    p.SetRegistryValue(kKey, "Path", c.type, c.data);
    Result r = RunLookup(&p);
    ASSERT_EQ(4u, r.entries.size());
    EXPECT_EQ("Software working directory = " + c.folder, r.entries[1]);
    EXPECT_EQ(" -> " + c.folder + "\\a.dll", r.entries[3]);
    EXPECT_TRUE(r.notices.empty());
  }
}

// Failures return false with a message and leave the log empty, unlike the outcomes above. The
// dword here has data, so it gets past the size check and fails on its type.
TEST(FindWorkingFolderTest, PlatformFailuresStopTheLookup) {
  const struct {
    const char* name;
    uint32_t type;
    bool data_fails;
    bool ini_unreadable;
    std::string registry_error;
    std::string err;
  } kCases[] = {
      {"dword", kRegDword, false, false, "", "Invalid data type for 'Path'"},
      {"binary", kRegBinary, false, false, "", "Invalid data type for 'Path'"},
      {"multi text", kRegMultiSz, false, false, "",
       "Invalid data type for 'Path'"},
      {"data cannot be fetched", kRegSz, true, false, "",
       "Failed to get data for 'Path'"},
      {"softname.ini unreadable", kRegSz, false, true, "",
       std::string("Cannot open file ") + kIni},
      {"registry unreadable", kRegSz, false, false, "reg.reg, line 3: bad",
       "reg.reg, line 3: bad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VirtualPlatform p;
    PrepareSystem(&p, kKey);
    p.SetRegistryValue(kKey, "Path", c.type, Sz("D:\\Pkg"));
    p.registry_data_fails = c.data_fails;
    // When the key does not open, the message decides: with text in it the lookup fails, while an
    // empty one means that no path was found.
    p.registry_error = c.registry_error;
    if (c.ini_unreadable) p.unreadable.insert(kIni);
    Result r = RunLookup(&p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(c.err, r.err);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.notices.empty());
    EXPECT_EQ(nullptr, p.Get("D:\\Pkg\\a.dll"));
  }
}

}  // namespace
}  // namespace korvane
