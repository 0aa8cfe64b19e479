/*
 * Checks the pure rules that judge where a Windows link leads and whether it may be followed, with
 * no link, file or token on the machine that runs the tests. Small builders lay out reparse
 * buffers and SIDs byte by byte, in the form the system hands them over, and the rules read those
 * bytes. Most tests walk a table whose rows pair an input with the verdict it must get, under a
 * trace that names the row, so a failing row is told apart and the rows after it still run. The
 * last test joins owners, DACLs, elevation and remoteness into the one verdict on following a
 * link.
 */
#include "win32/link_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::internal {
namespace {

// The two tags that count as links; the tag also decides the layout of the bytes behind the
// header, so the builder below needs it and not just the parser.
constexpr uint32_t kMountPoint = 0xA0000003u;
constexpr uint32_t kSymlink = 0xA000000Cu;

// Appends the low 16 bits with the low byte first, as Windows stores them: 0x1234 becomes 34 12.
// Higher bits are dropped, so a length of 65536 or more would wrap.
void Put16(std::vector<unsigned char>* out, uint32_t value) {
  out->push_back(value & 0xFF);
  out->push_back((value >> 8) & 0xFF);
}

// The low half goes first, so 0xA000000C becomes 0C 00 00 A0.
void Put32(std::vector<unsigned char>* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A reparse point's data as FSCTL_GET_REPARSE_POINT gives it: the
// substitute name first, then the print name.
std::vector<unsigned char> ReparseData(uint32_t tag,
                                       const std::u16string& substitute,
                                       uint32_t flags = 0) {
  // The names are built apart from the fields, since the offsets and lengths that come before them
  // count bytes from the start of this block.
  std::vector<unsigned char> names;
  for (char16_t c : substitute) Put16(&names, c);
  // Taken between the two names, so it is at once the byte length of the substitute name and the
  // place where the print name starts.
  const size_t print_offset = names.size();
  for (char16_t c : std::u16string(u"shown")) Put16(&names, c);
  std::vector<unsigned char> body;
  // The substitute name's offset is 0 because it is put first in the block.
  Put16(&body, 0);
  // Lengths are in bytes, not characters: the 10 characters of ..\top.txt give 20.
  Put16(&body, static_cast<uint32_t>(substitute.size() * 2));
  Put16(&body, static_cast<uint32_t>(print_offset));
  // The print name's length: the five characters of "shown" at two bytes each. The print name
  // differs from the target so that a parser that took the wrong one would fail the comparison.
  Put16(&body, 10);
  // A junction has no flags field, so its names start 8 bytes into the body and a symbolic link's
  // start 12 bytes in. Reading one with the other's layout would shift the target by two
  // characters.
  if (tag == kSymlink) Put32(&body, flags);
  body.insert(body.end(), names.begin(), names.end());
  std::vector<unsigned char> data;
  Put32(&data, tag);
  // The length covers what follows the 8-byte header (tag, length, reserved), not the header
  // itself. For the relative link ..\top.txt that is 8 + 4 + 20 + 10 = 42, in a buffer of 50
  // bytes.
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
    // Goes into the buffer for a symbolic link alone; 1 marks the target as relative, and the
    // builder ignores the value for other tags.
    uint32_t flags;
    LinkTarget expected;
  };
  // Near misses stand beside the forms they resemble: C:x names no root although it has a drive
  // letter, and a GUID must have its dashes, hex digits of either case and nothing between the
  // brace and the backslash. A bare d: still counts as a drive. The name top.txt without the
  // relative flag is refused, so the flag decides and not the look of the name.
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
       LinkTarget::kVolume},
      {"symlink into a volume by GUID", kSymlink,
       u"\\??\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}\\data", 0,
       LinkTarget::kVolume},
      {"a GUID with a letter that is no hex digit", kMountPoint,
       u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdeg}\\", 0,
       LinkTarget::kElsewhere},
      {"a GUID without its dashes", kMountPoint,
       u"\\??\\Volume{0123456789abcdef0123456789abcdef}\\", 0,
       LinkTarget::kElsewhere},
      {"a GUID with more after its brace", kMountPoint,
       u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}x\\", 0,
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
    // A target that leads elsewhere must still be handed back unchanged, since its name was
    // readable; for another tag the string is left unchecked.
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
  // Tries each length from 0 to 49. The substitute name ends at byte 20 + 20 = 40, so the cuts
  // from 40 on hold it whole and lose just part of the print name; they must be refused too,
  // because the header still promises 42 bytes after its first 8.
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ParseReparseData(whole.data(), size), LinkTarget::kElsewhere);
  }
  std::vector<unsigned char> overlong = whole;
  // Byte 10 is the low byte of that length, after the 8-byte header and the 2-byte offset. It
  // turns 20 into 255, while the names take up just 30 bytes, so the field points past the end of
  // an otherwise whole buffer.
  overlong[10] = 0xFF;  // the substitute name's length
  EXPECT_EQ(ParseReparseData(overlong.data(), overlong.size()),
            LinkTarget::kElsewhere);
  // No data at all is judged by its size, before a byte is read.
  EXPECT_EQ(ParseReparseData(nullptr, 0), LinkTarget::kElsewhere);
}

TEST(LinkRulesTest, RelativeTargetsStayBeneathTheTopOnlyWithoutClimbingOut) {
  struct Case {
    std::u16string target;
    // How many folders the link's own folder lies below the top; 0 is a link directly in the top
    // folder.
    size_t depth;
    bool beneath;
  };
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
    // Copying UTF-16 units into a narrow string keeps the text readable because the rows hold
    // ASCII alone.
    SCOPED_TRACE(std::string(c.target.begin(), c.target.end()) + " at depth " +
                 std::to_string(c.depth));
    EXPECT_EQ(StaysBeneath(c.target, c.depth), c.beneath);
  }
}

// Where a link of the working folder leads, as the path its way is walked
// by, one name after another.
TEST(LinkRulesTest, LinkPathIsTheFullPathItsTargetNames) {
  struct Case {
    std::u16string folder;
    std::u16string target;
    // Passed on as the link's relative flag; with it set, \Windows is joined to the root of the
    // folder's drive and not taken as a full path.
    bool relative;
    std::u16string path;  // empty: refused
  };
  // The result is in one normal form: slashes become backslashes, a bare D: gains its root
  // backslash, and a folder that is already a root gets no second one. From \\?\C:\app, ..\lib
  // would reach C:\lib, but ..\..\x needs one step more than there is and is refused rather than
  // stopped at the root. The folder is checked as well as the target, so a link lying on a share
  // gives no path.
  const Case cases[] = {
      {u"\\\\?\\C:\\app", u"\\??\\D:\\data", false, u"\\\\?\\D:\\data"},
      {u"\\\\?\\C:\\app", u"\\??\\D:\\", false, u"\\\\?\\D:\\"},
      {u"\\\\?\\C:\\app", u"\\??\\D:", false, u"\\\\?\\D:\\"},
      {u"\\\\?\\C:\\app", u"\\??\\D:\\a\\.\\b\\..\\c", false,
       u"\\\\?\\D:\\a\\c"},
      {u"\\\\?\\C:\\app\\sub", u"..\\lib", true, u"\\\\?\\C:\\app\\lib"},
      {u"\\\\?\\C:\\app", u"x/y", true, u"\\\\?\\C:\\app\\x\\y"},
      {u"\\\\?\\C:\\app", u"\\Windows", true, u"\\\\?\\C:\\Windows"},
      {u"\\\\?\\C:\\", u"x", true, u"\\\\?\\C:\\x"},
      {u"\\\\?\\C:\\app", u"..\\..\\x", true, u""},
      {u"\\\\?\\C:\\app", u"\\??\\UNC\\server\\share", false, u""},
      {u"\\\\?\\C:\\app",
       u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\a\\..\\b", false,
       u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\b"},
      {u"\\\\?\\C:\\app",
       u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\..", false, u""},
      {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\app", u"..\\lib",
       true, u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\lib"},
      {u"\\\\?\\C:\\app", u"\\??\\pipe\\listener", false, u""},
      {u"\\\\?\\C:\\app", u"D:x", true, u""},
      {u"\\\\?\\C:\\app", u"", true, u""},
      {u"\\\\?\\UNC\\server\\share", u"x", true, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder.begin(), c.folder.end()) + " + " +
                 std::string(c.target.begin(), c.target.end()));
    std::u16string path;
    // An empty expected path stands for refusal, so the return value is compared with whether one
    // is given; what a refused call leaves in the string is not checked.
    EXPECT_EQ(LinkPath(c.folder, c.target, c.relative, &path), !c.path.empty());
    if (!c.path.empty()) {
      EXPECT_EQ(path, c.path);
    }
  }
}

// The object name of a file, in either form the systems give it, as the
// final path that the rules compare.
// The walk of a way starts at its root and opens the names after it.
TEST(LinkRulesTest, AWaysRootIsADriveOrAVolume) {
  const struct {
    std::u16string path;
    size_t root;
  } cases[] = {
      {u"\\\\?\\C:\\app", 7},
      {u"\\\\?\\C:\\", 7},
      {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\data", 49},
      {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", 49},
      {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}", 0},
      {u"\\\\?\\UNC\\server\\share", 0},
      {u"C:\\app", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(c.root, WayRootLength(c.path));
  }
}

TEST(LinkRulesTest, ObjectNamesGiveTheFinalPathOnTheirDrive) {
  // The first device name is a prefix of the second on purpose. A plain prefix match would put
  // \Device\HarddiskVolume30\data on drive C, so a device must match up to a separator or the end
  // of the name.
  const std::vector<DriveDevice> drives = {
      {u'C', u"\\Device\\HarddiskVolume3"},
      {u'D', u"\\Device\\HarddiskVolume30"},
  };
  struct Case {
    std::u16string name;
    std::u16string path;  // empty: no final path
  };
  // A name that is the device alone becomes the drive's root with its backslash. Unlisted devices
  // and network names give no path, rather than a guess.
  const Case cases[] = {
      {u"\\??\\C:\\app\\x.dll", u"\\\\?\\C:\\app\\x.dll"},
      {u"\\Device\\HarddiskVolume3\\app\\x.dll", u"\\\\?\\C:\\app\\x.dll"},
      {u"\\Device\\HarddiskVolume30\\data", u"\\\\?\\D:\\data"},
      {u"\\Device\\HarddiskVolume3", u"\\\\?\\C:\\"},
      {u"\\Device\\HarddiskVolume4\\x", u""},
      {u"\\Device\\Mup\\server\\share\\x", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    std::u16string path;
    EXPECT_EQ(FinalPathOfObjectName(c.name, drives, &path), !c.path.empty());
    if (!c.path.empty()) {
      EXPECT_EQ(path, c.path);
    }
  }
}

// Builds a binary SID: revision 1, the number of parts, a six-byte authority with its high byte
// first, then each part in four bytes with the low byte first. Sid({32, 544}) is S-1-5-32-544, 16
// bytes ending in 20 00 00 00 20 02 00 00. The default authority 5 is the NT authority.
std::vector<uint8_t> Sid(std::vector<uint32_t> parts, uint8_t authority = 5) {
  std::vector<uint8_t> sid = {
      1, static_cast<uint8_t>(parts.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t part : parts) {
    // Shifts by 0, 8, 16 and 24, so the low byte comes first, unlike the authority above.
    for (int i = 0; i < 4; ++i) sid.push_back((part >> (8 * i)) & 0xFF);
  }
  return sid;
}

TEST(LinkRulesTest, OnlyOwnersAsTrustedAsKorvaneAreTrusted) {
  // Differs from the untrusted user in the table just in its last part, 1001 against 1002, so a
  // comparison that stopped at the domain would let the wrong account through.
  const std::vector<uint8_t> own = Sid({21, 1, 2, 3, 1001});
  struct Case {
    const char* who;
    std::vector<uint8_t> owner;
    bool trusted;
  };
  // The refused rows share a beginning with trusted ones: Users with Administrators (32), and
  // another service with TrustedInstaller (80). The whole SID has to match.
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
  // Two empty SIDs are equal byte for byte, yet the check before this one demands a refusal: an
  // owner that is not shown must not pass as korvane's unknown user. The system's accounts do not
  // depend on that user being known.
  EXPECT_TRUE(IsTrustedOwner(Sid({18}), {}));
}

// The same owner and user are judged twice with just the elevation changed, which shows that
// elevation alone withdraws the trust; Administrators keep theirs in an elevated run.
TEST(LinkRulesTest, KorvanesOwnUserIsTrustedOnlyWhenNotElevated) {
  const std::vector<uint8_t> own = Sid({21, 1, 2, 3, 1001});
  EXPECT_TRUE(IsTrustedOwner(own, own, false));
  EXPECT_FALSE(IsTrustedOwner(own, own, true));
  EXPECT_TRUE(IsTrustedOwner(Sid({32, 544}), own, true));
}

// A link of the working folder that leads outside, judged by its owner,
// its folder's owner and the two DACLs: followed only where no account but
// a trusted one may change it.
TEST(LinkRulesTest, ALinkIsTrustedOnlyWhereNoOtherAccountMayChangeIt) {
  // Shares no bit with the rights below that change a link or folder, so granting it to Users
  // leaves the baseline trusted.
  constexpr uint32_t kRead = 0x001200A9;  // read and execute
  // Contains each specific right to change listed below, 0x0002 to 0x00080000, but neither generic
  // bit.
  constexpr uint32_t kFull = 0x001F01FF;
  constexpr uint32_t kWriteData = 0x0002;
  constexpr uint32_t kAppendData = 0x0004;  // a sub-folder added
  constexpr uint32_t kDeleteChild = 0x0040;
  constexpr uint32_t kWriteAttributes = 0x0100;
  constexpr uint32_t kDelete = 0x00010000;
  constexpr uint32_t kWriteDac = 0x00040000;
  constexpr uint32_t kWriteOwner = 0x00080000;
  // Generic rights have bits of their own and overlap none of the specific ones, so a rule that
  // tested the specific bits alone would miss an entry granting everything.
  constexpr uint32_t kGenericAll = 0x10000000;
  constexpr uint32_t kGenericWrite = 0x40000000;
  // Includes the inherit-only bit 0x08 beside the two that pass the entry on to files and folders;
  // it is the 0x08 that keeps the entry from counting on the object itself.
  constexpr uint8_t kInheritedByChildrenOnly = 0x0B;
  const std::vector<uint8_t> system = Sid({18});
  const std::vector<uint8_t> admins = Sid({32, 544});
  const std::vector<uint8_t> installer =
      Sid({80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u});
  const std::vector<uint8_t> users = Sid({32, 545});
  const std::vector<uint8_t> authenticated = Sid({11});
  const std::vector<uint8_t> interactive = Sid({4});
  const std::vector<uint8_t> everyone = Sid({0}, 1);
  const std::vector<uint8_t> creator_owner = Sid({0}, 3);
  const std::vector<uint8_t> owner_rights = Sid({4}, 3);
  const std::vector<uint8_t> own = Sid({21, 1, 2, 3, 1001});
  const std::vector<uint8_t> other = Sid({21, 1, 2, 3, 1002});
  auto allow = [](const std::vector<uint8_t>& sid, uint32_t mask,
                  uint8_t flags = 0) {
    return AccessEntry{true, mask, flags, sid};
  };
  auto deny = [](const std::vector<uint8_t>& sid, uint32_t mask) {
    return AccessEntry{false, mask, 0, sid};
  };
  // As an installer leaves a folder below the programs' folder: the system's
  // accounts may change it, users may read it.
  const std::vector<AccessEntry> admins_only = {
      allow(system, kFull), allow(admins, kFull), allow(users, kRead),
      allow(creator_owner, kGenericAll, kInheritedByChildrenOnly)};
  // Appends the entries behind the baseline, so no deny stands before them and each added allow
  // takes full effect. Rows that test a deny build their DACL from scratch, because order matters
  // there.
  auto with = [&](std::vector<AccessEntry> entries) {
    std::vector<AccessEntry> dacl = admins_only;
    dacl.insert(dacl.end(), entries.begin(), entries.end());
    return dacl;
  };
  // Marks the DACL as present; rows for a null DACL fill the structure by hand instead.
  auto secured = [](const std::vector<uint8_t>& owner,
                    std::vector<AccessEntry> dacl) {
    return ObjectSecurity{owner, true, std::move(dacl)};
  };
  const ObjectSecurity installers_link = secured(admins, admins_only);
  const ObjectSecurity installers_folder = secured(installer, admins_only);
  // Its owner and one of its grants are korvane's own user, so the same folder passes or fails
  // with the elevation of the run.
  const ObjectSecurity own_folder =
      secured(own, {allow(own, kFull), allow(system, kFull)});
  struct Case {
    const char* what;
    ObjectSecurity link;
    ObjectSecurity folder;
    bool elevated;
    bool remote;
    bool trusted;
  };
  // Rows start from the trusted first one and mostly change a single thing, so a wrong verdict
  // points at one rule. Deleting entries counts on the folder, where it could remove the link, and
  // not on the link. A deny for Users does not cover Authenticated Users, which is a different
  // SID, while one for Everyone covers whoever follows. Denying 0x0002 before an allow of 0x0102
  // still leaves 0x0100, writing attributes, and so no trust. CREATOR OWNER and OWNER RIGHTS name
  // no further account, since the owner is judged by itself.
  const Case cases[] = {
      {"an installer's junction in a folder only administrators change",
       installers_link, installers_folder, true, false, true},
      {"a link that LocalSystem owns", secured(system, admins_only),
       installers_folder, true, false, true},
      {"a link that TrustedInstaller owns", secured(installer, admins_only),
       installers_folder, true, false, true},
      {"the owner is Users", secured(users, admins_only), installers_folder,
       true, false, false},
      {"the owner is another user", secured(other, admins_only),
       installers_folder, true, false, false},
      {"no owner shown", secured({}, admins_only), installers_folder, true,
       false, false},
      {"the folder's owner is another user", installers_link,
       secured(other, admins_only), true, false, false},
      {"korvane's own user's link in its own folder, not elevated",
       secured(own, {allow(own, kFull)}), own_folder, false, false, true},
      {"korvane's own user's link in its own folder, elevated",
       secured(own, {allow(own, kFull)}), own_folder, true, false, false},
      {"korvane's own user may change a link that administrators own, "
       "elevated",
       secured(admins, with({allow(own, kWriteAttributes)})), installers_folder,
       true, false, false},
      {"Users may write the link's attributes",
       secured(admins, with({allow(users, kWriteAttributes)})),
       installers_folder, true, false, false},
      {"Users may write the link's data",
       secured(admins, with({allow(users, kWriteData)})), installers_folder,
       true, false, false},
      {"Authenticated Users may write the link (generic)",
       secured(admins, with({allow(authenticated, kGenericWrite)})),
       installers_folder, true, false, false},
      {"Everyone may change the link's DACL",
       secured(admins, with({allow(everyone, kWriteDac)})), installers_folder,
       true, false, false},
      {"INTERACTIVE may take the link's ownership",
       secured(admins, with({allow(interactive, kWriteOwner)})),
       installers_folder, true, false, false},
      {"another user may delete the link",
       secured(admins, with({allow(other, kDelete)})), installers_folder, true,
       false, false},
      {"Users may add a sub-folder to the link",
       secured(admins, with({allow(users, kAppendData)})), installers_folder,
       true, false, false},
      {"deleting the link's entries is the folder's right, not the link's",
       secured(admins, with({allow(users, kDeleteChild)})), installers_folder,
       true, false, true},
      {"Users may delete the folder's entries", installers_link,
       secured(installer, with({allow(users, kDeleteChild)})), true, false,
       false},
      {"Users may add a sub-folder to the folder", installers_link,
       secured(installer, with({allow(users, kAppendData)})), true, false,
       false},
      {"Everyone has the folder in full (generic)", installers_link,
       secured(installer, with({allow(everyone, kGenericAll)})), true, false,
       false},
      {"Users' rights only the folder's children inherit", installers_link,
       secured(installer,
               with({allow(users, kFull, kInheritedByChildrenOnly)})),
       true, false, true},
      {"CREATOR OWNER and OWNER RIGHTS on the folder itself", installers_link,
       secured(installer,
               with({allow(creator_owner, kFull), allow(owner_rights, kFull)})),
       true, false, true},
      {"Everyone denied writing, before Users allowed it",
       secured(admins, {deny(everyone, kFull), allow(users, kFull)}),
       installers_folder, true, false, true},
      {"Users denied writing, before Users allowed it",
       secured(admins, {deny(users, kWriteData | kWriteAttributes | kDelete |
                                        kWriteDac | kWriteOwner | kAppendData),
                        allow(users, kFull)}),
       installers_folder, true, false, true},
      {"Users denied, Authenticated Users allowed",
       secured(admins, {deny(users, kFull), allow(authenticated, kFull)}),
       installers_folder, true, false, false},
      {"a deny after the allow comes too late",
       secured(admins, {allow(users, kWriteAttributes), deny(everyone, kFull)}),
       installers_folder, true, false, false},
      {"a deny of some rights leaves the others",
       secured(admins, {deny(everyone, kWriteData),
                        allow(users, kWriteData | kWriteAttributes)}),
       installers_folder, true, false, false},
      {"a null DACL on the link", ObjectSecurity{admins, false, {}},
       installers_folder, true, false, false},
      {"a null DACL on the folder", installers_link,
       ObjectSecurity{installer, false, {}}, true, false, false},
      {"an installer's junction on a remote volume", installers_link,
       installers_folder, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same user goes into each row, so an entry for that account is judged by the row's
    // elevation alone.
    EXPECT_EQ(
        TrustsLink(c.link, c.folder, OwnAccount{own, c.elevated}, c.remote),
        c.trusted);
  }
}

}  // namespace
}  // namespace korvane::internal
