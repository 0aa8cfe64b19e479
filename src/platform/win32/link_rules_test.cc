/*
 * Feeds the link rules with reparse data and SIDs built byte by byte, and compares the results
 * with tables of expected answers. ReparseData lays out a well-formed buffer, which one test
 * parses as it is and another cuts short or corrupts. The constants and the SID builder of
 * link_rules.cc sit in an unnamed namespace there, so this code has its own. Each table loop puts
 * its case into the trace, so that a failure names the row.
 */
#include "win32/link_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::internal {
namespace {

constexpr uint32_t kMountPoint = 0xA0000003u;
constexpr uint32_t kSymlink = 0xA000000Cu;

// Low byte first, as the parser reads it; bits above the sixteenth are dropped.
void Put16(std::vector<unsigned char>* out, uint32_t value) {
  out->push_back(value & 0xFF);
  out->push_back((value >> 8) & 0xFF);
}

void Put32(std::vector<unsigned char>* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A reparse point's data as FSCTL_GET_REPARSE_POINT gives it: the
// substitute name first, then the print name.
std::vector<unsigned char> ReparseData(uint32_t tag,
                                       const std::u16string& substitute,
                                       uint32_t flags = 0) {
  std::vector<unsigned char> names;
  for (char16_t c : substitute) Put16(&names, c);
  // Counted in bytes, not characters: the print name starts where the substitute name ends.
  const size_t print_offset = names.size();
  for (char16_t c : std::u16string(u"shown")) Put16(&names, c);
  std::vector<unsigned char> body;
  Put16(&body, 0);
  Put16(&body, static_cast<uint32_t>(substitute.size() * 2));
  Put16(&body, static_cast<uint32_t>(print_offset));
  // Five characters of "shown" at two bytes each; a different print name needs a different length
  // here.
  Put16(&body, 10);
  // Only symbolic links carry flags, so the fixed part is 12 bytes for them and 8 for other tags.
  // The |flags| argument has no effect with a junction.
  if (tag == kSymlink) Put32(&body, flags);
  body.insert(body.end(), names.begin(), names.end());
  std::vector<unsigned char> data;
  Put32(&data, tag);
  // Counts the body without the eight header bytes. For the symbolic link to ..\top.txt that is 12
  // + 20 + 10 = 42, in a buffer of 50 bytes.
  Put16(&data, static_cast<uint32_t>(body.size()));
  Put16(&data, 0);
  data.insert(data.end(), body.begin(), body.end());
  return data;
}

TEST(LinkRulesTest, ReparseDataTellsWhereALinkLeads) {
  struct Case {
    const char* what;
    uint32_t tag;
    std::u16string substitute;
    uint32_t flags;
    LinkTarget expected;
  };
  const Case cases[] = {
      {"relative symlink", kSymlink, u"..\\top.txt", 1, LinkTarget::kRelative},
      {"symlink to a drive", kSymlink, u"\\??\\C:\\Windows\\x.dll", 0,
       LinkTarget::kDrive},
      {"junction to a drive root", kMountPoint, u"\\??\\D:\\", 0,
       LinkTarget::kDrive},
      {"junction to a bare drive", kMountPoint, u"\\??\\d:", 0,
       LinkTarget::kDrive},
      {"symlink to a share", kSymlink, u"\\??\\UNC\\server\\share\\x", 0,
       LinkTarget::kElsewhere},
      {"symlink to a pipe", kSymlink, u"\\??\\pipe\\listener", 0,
       LinkTarget::kElsewhere},
      {"junction to a volume by GUID", kMountPoint,
       u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", 0,
       LinkTarget::kElsewhere},
      {"symlink to a device", kSymlink, u"\\Device\\HarddiskVolume2\\x", 0,
       LinkTarget::kElsewhere},
      {"drive letter without a separator after the colon", kSymlink,
       u"\\??\\C:x", 0, LinkTarget::kElsewhere},
      {"absolute symlink without the relative flag", kSymlink, u"top.txt", 0,
       LinkTarget::kElsewhere},
      {"another tag", 0x80000013u, u"data", 0, LinkTarget::kNoLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned char> data =
        ReparseData(c.tag, c.substitute, c.flags);
    std::u16string target;
    EXPECT_EQ(ParseReparseData(data.data(), data.size(), &target), c.expected);
    // For a foreign tag the parser returns before it writes the target. In all other rows the name
    // is readable, so it must come back unchanged, even where the link leads elsewhere.
    if (c.expected != LinkTarget::kNoLink) {
      EXPECT_EQ(target, c.substitute);
    }
  }
}

// Data that does not hold what its lengths say is never taken for a link
// that may be followed.
TEST(LinkRulesTest, DataCutShortLeadsElsewhere) {
  const std::vector<unsigned char> whole =
      ReparseData(kSymlink, u"..\\top.txt", 1);
  // Stops one byte before the full 50, which would parse as kRelative. Sizes below 8 fail for want
  // of a header, and from 8 on the stated length of 42 no longer fits.
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ParseReparseData(whole.data(), size), LinkTarget::kElsewhere);
  }
  std::vector<unsigned char> overlong = whole;
  // Turns the length from 20 into 255, which is odd and also beyond the 30 bytes of names, so
  // either half of the parser's check refuses it. The buffer keeps its size.
  overlong[10] = 0xFF;  // the substitute name's length
  EXPECT_EQ(ParseReparseData(overlong.data(), overlong.size()),
            LinkTarget::kElsewhere);
  EXPECT_EQ(ParseReparseData(nullptr, 0), LinkTarget::kElsewhere);
}

TEST(LinkRulesTest, RelativeTargetsStayBeneathTheTopOnlyWithoutClimbingOut) {
  struct Case {
    std::u16string target;
    size_t depth;
    bool beneath;
  };
  // The expected values follow the level as it changes: ..\a\.\b\..\b\deep.txt from depth 1 goes
  // 0, 1, 1, 2, 1, 2, 3 and never drops below the top, while a\..\..\x from depth 0 goes 1, 0 and
  // then fails. The rooted, drive and stream targets use depth 3, so that it is their form and not
  // a climb that refuses them.
  const Case cases[] = {
      {u"b\\deep.txt", 1, true},
      {u"..\\top.txt", 1, true},
      {u"..\\a\\.\\b\\..\\b\\deep.txt", 1, true},
      {u"to_b/deep.txt", 1, true},
      {u"..\\..\\outside.txt", 1, false},
      {u"..\\..\\upd\\top.txt", 1, false},
      {u"..\\x", 0, false},
      {u"a\\..\\..\\x", 0, false},
      {u"\\Windows\\x.dll", 3, false},
      {u"/etc/hostname", 3, false},
      {u"C:x.dll", 3, false},
      {u"file.txt:stream", 3, false},
      {u"", 3, false},
  };
  for (const Case& c : cases) {
    // Narrows character by character, which suits these targets because they are plain ASCII.
    SCOPED_TRACE(std::string(c.target.begin(), c.target.end()) + " at depth " +
                 std::to_string(c.depth));
    EXPECT_EQ(StaysBeneath(c.target, c.depth), c.beneath);
  }
}

// |authority| fills the last of the six authority bytes. Its default of 5 suits all the rows below
// but Everyone, which needs 1.
std::vector<uint8_t> Sid(std::vector<uint32_t> parts, uint8_t authority = 5) {
  std::vector<uint8_t> sid = {
      1, static_cast<uint8_t>(parts.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t part : parts) {
    for (int i = 0; i < 4; ++i) sid.push_back((part >> (8 * i)) & 0xFF);
  }
  return sid;
}

TEST(LinkRulesTest, OnlyOwnersAsTrustedAsKorvaneAreTrusted) {
  const std::vector<uint8_t> own = Sid({21, 1, 2, 3, 1001});
  struct Case {
    const char* who;
    std::vector<uint8_t> owner;
    bool trusted;
  };
  // Some refused rows differ from an accepted SID in the last part alone, 1002 against 1001 and
  // 545 against 544, so a comparison of only the leading bytes would fail here.
  const Case cases[] = {
      {"LocalSystem", Sid({18}), true},
      {"Administrators", Sid({32, 544}), true},
      {"TrustedInstaller",
       Sid({80, 956008885u, 3418522649u, 1831038044u, 1853292631u,
            2271478464u}),
       true},
      {"korvane's own user", own, true},
      {"another user of the domain", Sid({21, 1, 2, 3, 1002}), false},
      {"Users", Sid({32, 545}), false},
      {"LocalService", Sid({19}), false},
      {"Everyone", Sid({0}, 1), false},
      {"another service", Sid({80, 1, 2, 3, 4, 5}), false},
      {"no owner shown", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(IsTrustedOwner(c.owner, own), c.trusted);
  }
  // No user of its own known: only the system's accounts.
  EXPECT_FALSE(IsTrustedOwner({}, {}));
  // An unknown own user must not shut out the fixed accounts: LocalSystem is still found in the
  // table.
  EXPECT_TRUE(IsTrustedOwner(Sid({18}), {}));
}

}  // namespace
}  // namespace korvane::internal
