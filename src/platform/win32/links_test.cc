// Tests of the working folder's links on the Windows side, under Wine: links
// and their security played through the seam, since Wine makes no junction
// and keeps no DACL.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/seam_harness.h"

namespace korvane::internal {
namespace {

// The working folder's way, played with junctions: a junction on the way,
// or the working folder itself, that an account korvane does not trust
// made is not followed: the run names it and moves nothing. One that
// LocalSystem made in a folder only the system's accounts change is
// followed to its target, as is a way without junctions.
TEST_F(Win32PlatformTest, JunctionsOnTheWayToTheWorkingFolderAreJudged) {
  for (const wchar_t* folder :
       {L"app\\mid", L"app\\mid\\pkg", L"outside\\mid", L"outside\\mid\\pkg"}) {
    ASSERT_TRUE(CreateDirectoryW(Path(folder).c_str(), nullptr));
  }
  struct Case {
    const char* way;
    const wchar_t* junction;  // none: nullptr
    const wchar_t* target;    // where it leads
    WELL_KNOWN_SID_TYPE owner;
    const wchar_t* arrives;  // where the file lands; nullptr: nowhere
  };
  const Case cases[] = {
      {"an untrusted junction on the way", L"app\\mid", L"outside\\mid",
       WinBuiltinUsersSid, nullptr},
      {"the working folder an untrusted junction", L"app\\mid\\pkg",
       L"outside\\mid\\pkg", WinBuiltinUsersSid, nullptr},
      {"a junction that LocalSystem made", L"app\\mid", L"outside\\mid",
       WinLocalSystemSid, L"outside\\mid\\pkg\\f.txt"},
      {"the working folder a junction that LocalSystem made", L"app\\mid\\pkg",
       L"outside\\mid\\pkg", WinLocalSystemSid, L"outside\\mid\\pkg\\f.txt"},
      {"no junction", nullptr, nullptr, WinLocalSystemSid,
       L"app\\mid\\pkg\\f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    Write(L"upd\\f.txt", "new");
    DeleteFileW(Path(L"app\\mid\\pkg\\f.txt").c_str());
    DeleteFileW(Path(L"outside\\mid\\pkg\\f.txt").c_str());
    Seen observed;
    if (c.junction != nullptr) {
      PlayLink(&observed, Path(c.junction), L"\\??\\" + Path(c.target),
               Descriptor(c.owner, c.owner));
      const std::wstring junction = c.junction;
      PlaySecurity(&observed, Path(junction.substr(0, junction.rfind(L'\\'))),
                   Descriptor(WinLocalSystemSid, WinLocalSystemSid));
    }
    const bool named = MoveNaming(L"app\\mid\\pkg", &observed, c.junction);
    EXPECT_EQ(c.arrives == nullptr, named);
    for (const wchar_t* place :
         {L"app\\mid\\pkg\\f.txt", L"outside\\mid\\pkg\\f.txt"}) {
      EXPECT_EQ(c.arrives != nullptr && std::wstring(c.arrives) == place
                    ? "new"
                    : "<missing>",
                Read(place))
          << Narrow(place);
    }
    EXPECT_EQ(c.arrives != nullptr ? "<missing>" : "new", Read(L"upd\\f.txt"));
  }
}

// A folder link of the working folder, app\d, played through the seam: its
// target is read from the link itself and judged, each hop of a chain in
// turn, and the run goes to the target it judged, never to what the name
// holds by then. A link that leads inside the working folder is followed
// whoever made it; one that leads outside only where no account but the
// system's may change it; one whose way reaches a share or a pipe never.
TEST_F(Win32PlatformTest, WorkingLinksAreFollowedHopByHopAsJudged) {
  for (const wchar_t* folder :
       {L"upd\\d", L"app\\inner", L"outside\\data", L"outside\\hop"}) {
    ASSERT_TRUE(CreateDirectoryW(Path(folder).c_str(), nullptr));
  }
  const std::wstring data = L"\\??\\" + Path(L"outside\\data");
  const std::vector<unsigned char> system =
      Descriptor(WinLocalSystemSid, WinLocalSystemSid);
  const std::vector<unsigned char> admins =
      Descriptor(WinBuiltinAdministratorsSid, WinBuiltinAdministratorsSid);
  const std::vector<unsigned char> users_own =
      Descriptor(WinBuiltinUsersSid, WinBuiltinUsersSid);
  struct Hop {
    const wchar_t* link;  // a folder shown as a link
    std::wstring target;
    std::vector<unsigned char> descriptor;
    DWORD tag;
    DWORD flags;
  };
  struct Case {
    const char* what;
    std::vector<Hop> hops;
    std::vector<unsigned char> folder;  // app's, and outside's
    const wchar_t* arrives;             // nullptr: the file stays in the update
  };
  // A volume mounted in a folder, whose root the seam shows as
  // outside\data.
  const std::wstring volume = L"Volume{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";
  const Case cases[] = {
      {"an administrators' junction in a folder only they change",
       {{L"app\\d", data, admins, IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       L"outside\\data\\f.txt"},
      {"a junction whose target is spelled in another case",
       {{L"app\\d", L"\\??\\" + Path(L"OUTSIDE\\Data"), admins,
         IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       L"outside\\data\\f.txt"},
      {"a junction that Users may write",
       {{L"app\\d", data,
         Descriptor(WinBuiltinAdministratorsSid, WinBuiltinAdministratorsSid,
                    FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES),
         IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       nullptr},
      {"a junction in a folder whose entries Users may delete",
       {{L"app\\d", data, admins, IO_REPARSE_TAG_MOUNT_POINT, 0}},
       Descriptor(WinLocalSystemSid, WinLocalSystemSid,
                  FILE_GENERIC_READ | FILE_DELETE_CHILD),
       nullptr},
      {"a junction that Users own",
       {{L"app\\d", data, users_own, IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       nullptr},
      {"two trusted hops",
       {{L"app\\d", L"\\??\\" + Path(L"outside\\hop"), admins,
         IO_REPARSE_TAG_MOUNT_POINT, 0},
        {L"outside\\hop", data, system, IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       L"outside\\data\\f.txt"},
      {"a relative link chained to an absolute one to a share",
       {{L"app\\d", L"..\\outside\\hop", admins, IO_REPARSE_TAG_SYMLINK, 1},
        {L"outside\\hop", L"\\??\\UNC\\server\\share\\data", system,
         IO_REPARSE_TAG_SYMLINK, 0}},
       system,
       nullptr},
      {"a relative link chained to an absolute one to a pipe",
       {{L"app\\d", L"..\\outside\\hop", admins, IO_REPARSE_TAG_SYMLINK, 1},
        {L"outside\\hop", L"\\??\\pipe\\listener", system,
         IO_REPARSE_TAG_SYMLINK, 0}},
       system,
       nullptr},
      {"a name surrogate that is neither junction nor symbolic link",
       {{L"app\\d", data, admins, 0xA000001Du, 0}},
       system,
       nullptr},
      {"an administrators' volume mount point",
       {{L"app\\d", L"\\??\\" + volume + L"\\", admins,
         IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       L"outside\\data\\f.txt"},
      {"a symbolic link that Users own to a volume's root",
       {{L"app\\d", L"\\??\\" + volume + L"\\", users_own,
         IO_REPARSE_TAG_SYMLINK, 0}},
       system,
       nullptr},
      {"a link that Users own, leading inside the working folder",
       {{L"app\\d", L"inner", users_own, IO_REPARSE_TAG_SYMLINK, 1}},
       system,
       L"app\\inner\\f.txt"},
      {"a link that Users own, leading inside and on to outside",
       {{L"app\\d", L"inner", users_own, IO_REPARSE_TAG_SYMLINK, 1},
        {L"app\\inner", data, users_own, IO_REPARSE_TAG_MOUNT_POINT, 0}},
       system,
       nullptr},
  };
  const wchar_t* const places[] = {L"app\\d\\f.txt", L"app\\inner\\f.txt",
                                   L"outside\\data\\f.txt",
                                   L"outside\\hop\\f.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveAll(Path(L"app\\d"));
    ASSERT_TRUE(CreateDirectoryW(Path(L"app\\d").c_str(), nullptr));
    for (const wchar_t* place : places) DeleteFileW(Path(place).c_str());
    // A move removes the folder it emptied.
    CreateDirectoryW(Path(L"upd\\d").c_str(), nullptr);
    Write(L"upd\\d\\f.txt", "new");
    Seen observed;
    observed.volumes[L"\\\\?\\" + volume + L"\\"] = Path(L"outside\\data");
    for (const Hop& hop : c.hops) {
      PlayLink(&observed, Path(hop.link), hop.target, hop.descriptor, hop.tag,
               hop.flags);
    }
    PlaySecurity(&observed, Path(L"app"), c.folder);
    PlaySecurity(&observed, Path(L"outside"), c.folder);
    const bool named = MoveNaming(L"app", &observed, L"app\\d");
    EXPECT_EQ(c.arrives == nullptr, named);
    for (const wchar_t* place : places) {
      EXPECT_EQ(c.arrives != nullptr && std::wstring(c.arrives) == place
                    ? "new"
                    : "<missing>",
                Read(place))
          << Narrow(place);
    }
    EXPECT_EQ(c.arrives != nullptr ? "<missing>" : "new",
              Read(L"upd\\d\\f.txt"));
  }
}

// A reparse point with no tag is how Wine shows a link of the host, which
// leads where Wine's own opening of it leads; on Windows no link has that
// tag, and it is not followed.
TEST_F(Win32PlatformTest, AReparsePointWithoutATagIsFollowedOnlyUnderWine) {
  ASSERT_TRUE(CreateDirectoryW(Path(L"app\\d").c_str(), nullptr));
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "Windows" : "Wine");
    DeleteFileW(Path(L"app\\d\\f.txt").c_str());
    CreateDirectoryW(Path(L"upd\\d").c_str(), nullptr);
    Write(L"upd\\d\\f.txt", "new");
    Seen observed;
    observed.windows = windows;
    PlayLink(&observed, Path(L"app\\d"), L"",
             Descriptor(WinBuiltinUsersSid, WinBuiltinUsersSid), 0, 0);
    PlaySecurity(&observed, Path(L"app"),
                 Descriptor(WinLocalSystemSid, WinLocalSystemSid));
    EXPECT_EQ(windows, MoveNaming(L"app", &observed, L"app\\d"));
    EXPECT_EQ(windows ? "<missing>" : "new", Read(L"app\\d\\f.txt"));
    EXPECT_EQ(windows ? "new" : "<missing>", Read(L"upd\\d\\f.txt"));
  }
}

// A link on the working folder's way is used as it was judged: replaced by
// a folder of the same name once its security was read, the run still goes
// where the link that was judged led.
TEST_F(Win32PlatformTest, ALinkSwappedAfterItsCheckIsNotUsed) {
  for (const wchar_t* folder : {L"app\\w", L"outside\\pkg"}) {
    ASSERT_TRUE(CreateDirectoryW(Path(folder).c_str(), nullptr));
  }
  Write(L"upd\\f.txt", "new");
  Seen observed;
  PlayLink(
      &observed, Path(L"app\\w"), L"\\??\\" + Path(L"outside"),
      Descriptor(WinBuiltinAdministratorsSid, WinBuiltinAdministratorsSid));
  PlaySecurity(&observed, Path(L"app"),
               Descriptor(WinLocalSystemSid, WinLocalSystemSid));
  PlaySecurity(&observed, Path(L"outside"),
               Descriptor(WinLocalSystemSid, WinLocalSystemSid));
  observed.on_link_checked = [this] {
    EXPECT_TRUE(
        MoveFileW(Path(L"app\\w").c_str(), Path(L"app\\w-old").c_str()));
    EXPECT_TRUE(CreateDirectoryW(Path(L"app\\w").c_str(), nullptr));
    EXPECT_TRUE(CreateDirectoryW(Path(L"app\\w\\pkg").c_str(), nullptr));
  };
  EXPECT_FALSE(MoveNaming(L"app\\w\\pkg", &observed, L"app\\w"));
  EXPECT_FALSE(observed.on_link_checked) << "the link's security was not read";
  EXPECT_EQ("new", Read(L"outside\\pkg\\f.txt"));
  EXPECT_EQ("<missing>", Read(L"app\\w\\pkg\\f.txt"));
}

// Where the system enforces the redirection trust policy, an open that
// meets a junction an account other than the administrators' made is
// refused with an error of its own. korvane follows the working folder's
// links itself, hop by hop, so the system follows none there; should an
// open on the way still meet that refusal, it is a link not followed,
// named in the log, and nothing is moved. Any other refusal is a plain
// failure.
TEST_F(Win32PlatformTest,
       RefusalsByTheRedirectionTrustPolicyAreLinksNotFollowed) {
  for (const wchar_t* folder : {L"upd\\d", L"app\\mid", L"app\\mid\\pkg"}) {
    ASSERT_TRUE(CreateDirectoryW(Path(folder).c_str(), nullptr));
  }
  constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
  struct Case {
    const char* what;
    std::optional<NTSTATUS> refusal;  // of the open of app\mid
    bool lands;
  };
  const Case cases[] = {
      {"by the policy", kStatusUntrustedMountPoint, false},
      {"otherwise", kAccessDenied, false},
      {"not refused", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateDirectoryW(Path(L"upd\\d").c_str(), nullptr);
    Write(L"upd\\d\\f.txt", "new");
    Seen observed;
    if (c.refusal) {
      std::optional<FileId> app = IdOfPath(Path(L"app"));
      ASSERT_TRUE(app);
      observed.refused_opens.push_back({*app, L"mid", *c.refusal});
    }
    EXPECT_EQ(c.refusal == kStatusUntrustedMountPoint,
              MoveNaming(L"app\\mid\\pkg", &observed, L"app\\mid"));
    EXPECT_EQ(c.lands ? "new" : "<missing>", Read(L"app\\mid\\pkg\\d\\f.txt"));
    EXPECT_EQ(c.lands ? "<missing>" : "new", Read(L"upd\\d\\f.txt"));
  }
}

// The policy is asked for as the system documents it; where the call is
// missing or refused, the answer says so and why.
TEST(RedirectionTrustTest, ThePolicysAnswerIsRead) {
  struct Case {
    const char* system;
    std::optional<DWORD> error;  // none: no such call
    bool enforced;
    DWORD why;
  };
  const Case cases[] = {
      {"with the policy", 0u, true, 0},
      {"refusing it", DWORD{ERROR_INVALID_PARAMETER}, false,
       ERROR_INVALID_PARAMETER},
      {"without the call", std::nullopt, false, ERROR_PROC_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    Seen observed;
    observed.mitigation_error = c.error;
    RedirectionTrust trust;
    {
      ScopedSystemCalls calls(CallsFor(&observed));
      trust = EnforceRedirectionTrust();
    }
    EXPECT_EQ(c.enforced, trust.enforced);
    EXPECT_EQ(c.why, trust.error);
    if (!c.error) {
      EXPECT_TRUE(observed.mitigations.empty());
      continue;
    }
    ASSERT_EQ(1u, observed.mitigations.size());
    EXPECT_EQ(ProcessRedirectionTrustPolicy, observed.mitigations[0].first);
    // EnforceRedirectionTrust, the first bit of one DWORD.
    EXPECT_EQ((std::vector<unsigned char>{1, 0, 0, 0}),
              observed.mitigations[0].second);
  }
}

}  // namespace
}  // namespace korvane::internal
