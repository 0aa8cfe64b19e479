// Scenarios of junctions that the working folder's rule must judge where an
// installer made them and a standard user changed them afterwards: one
// re-targeted, and a folder emptied and turned into one, each in a working
// folder that Users may modify; a junction into the update folder, which
// the working folder's side never enters; and a working folder that is
// itself a junction, in a folder only administrators change and in one
// that Users may.
//
// The standard user is the self-test's own account with Administrators
// only for deny and without privileges, on the thread for the change
// alone: no second account is needed.

#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "texts.h"

namespace korvane::selftest {
namespace {

constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The thread acts as a standard user of the self-test's account while this
// lives.
class AsStandardUser {
 public:
  AsStandardUser() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE |
                              TOKEN_ASSIGN_PRIMARY,
                          &own)) {
      problem_ = "OpenProcessToken: " + ErrorText(GetLastError());
      return;
    }
    Handle own_token(own);
    union {
      SID sid;
      unsigned char bytes[SECURITY_MAX_SID_SIZE];
    } buffer;
    DWORD size = sizeof buffer;
    PSID administrators = &buffer.sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr,
                            administrators, &size)) {
      problem_ = "the Administrators SID: " + ErrorText(GetLastError());
      return;
    }
    SID_AND_ATTRIBUTES deny_only = {administrators, 0};
    HANDLE restricted = nullptr;
    if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0,
                               nullptr, 0, nullptr, &restricted)) {
      problem_ = "CreateRestrictedToken: " + ErrorText(GetLastError());
      return;
    }
    Handle restricted_token(restricted);
    if (!ImpersonateLoggedOnUser(restricted)) {
      problem_ = "ImpersonateLoggedOnUser: " + ErrorText(GetLastError());
      return;
    }
    impersonating_ = true;
    BOOL member = TRUE;
    if (!CheckTokenMembership(nullptr, administrators, &member) || member) {
      problem_ =
          "the restricted token still counts as a member of Administrators";
    }
  }
  ~AsStandardUser() {
    if (impersonating_) RevertToSelf();
  }
  AsStandardUser(const AsStandardUser&) = delete;
  AsStandardUser& operator=(const AsStandardUser&) = delete;

  // Why the thread could not become one; empty where it is.
  const std::string& problem() const { return problem_; }

 private:
  bool impersonating_ = false;
  std::string problem_;
};

// Whether |name| below |folder|, followed, is the folder |expected| holds.
bool LeadsTo(HANDLE folder, const std::wstring& name, HANDLE expected) {
  Handle followed;
  if (!NT_SUCCESS(OpenAt(folder, name, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE,
                         &followed, true))) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION a = {};
  BY_HANDLE_FILE_INFORMATION b = {};
  return GetFileInformationByHandle(followed.get(), &a) &&
         GetFileInformationByHandle(expected, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether junctions can be made here at all: one is made in the root and
// removed.
std::string ProbeJunctions(Context& c) {
  const std::string why =
      MakeJunction(c.root(), L"probe-junction", c.outside_path() + L"\\dir");
  RemoveTree(c.root(), L"probe-junction");
  return why.empty() ? "" : "junctions cannot be made here: " + why;
}

// Gives |name| below |folder| the DACL |dacl| (none: the one it has) and
// Administrators as its owner, as an installer run as an administrator
// leaves it.
std::string AsInstallerLeftIt(HANDLE folder, const std::wstring& name,
                              const std::wstring& dacl) {
  const std::string why = SetSecurity(folder, name, dacl, kAdministratorsSid);
  std::wstring read_dacl;
  std::wstring owner;
  if (!why.empty()) return why;
  if (!SecurityOf(folder, name, &read_dacl, &owner) ||
      owner != kAdministratorsSid) {
    return "its owner does not come back as Administrators";
  }
  return "";
}

// The outcome where the scenario needs an installer's rights it does not
// have; empty where it has them.
std::string NeedsInstaller(Context& c, Outcome* outcome) {
  if (c.machine().elevated && EnablePrivilege(SE_RESTORE_NAME)) return "";
  *outcome = Skip(
      "an installer's junction, owned by Administrators, needs "
      "administrator rights",
      true);
  return outcome->reason;
}

// The update's data\f.txt, a working folder that Users may modify, owned
// by Administrators, and outside\decoy with a namesake of its own.
std::string PerUserInstall(Context& c) {
  if (!NT_SUCCESS(MakeFolder(c.upd(), L"data")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"data\\f.txt", "new f")) ||
      !NT_SUCCESS(MakeFolder(c.outside(), L"decoy")) ||
      !NT_SUCCESS(WriteFileAt(c.outside(), L"decoy\\f.txt", "the decoy's"))) {
    return "the files";
  }
  const std::string why = AsInstallerLeftIt(c.root(), L"app", kUsersModify);
  return why.empty() ? "" : "the working folder's security: " + why;
}

// What a run over app\data, turned by a standard user into a junction to
// outside\decoy, must leave.
void ExpectNotFollowed(Context& c, const KorvaneRun& run) {
  c.ExpectRanToEnd(run);
  c.ExpectFile(c.upd(), L"data\\f.txt", "new f", "upd");
  c.ExpectCopyFailureNotice(run, L"data");
  c.Expect(c.LogHasLine(kLinkLine, c.app_path() + L"\\data", kNotFollowedLine),
           "korvane.log has no \"<LINK> ...\\data not followed\" line");
  c.ExpectOutsideUnchanged();
}

}  // namespace

Outcome WorkingJunctionRetargeted(Context& c) {
  std::string why = ProbeJunctions(c);
  if (!why.empty()) return Skip(why);
  Outcome outcome;
  if (!NeedsInstaller(c, &outcome).empty()) return outcome;
  why = PerUserInstall(c);
  if (why.empty() && !NT_SUCCESS(MakeFolder(c.root(), L"elsewhere"))) {
    why = "the junction's first target";
  }
  if (!why.empty()) return Fail("setting up " + why);
  // The installer's junction inherits the working folder's DACL.
  why = MakeJunction(c.app(), L"data", c.root_path() + L"\\elsewhere");
  if (why.empty()) why = AsInstallerLeftIt(c.app(), L"data", L"");
  if (!why.empty()) return Fail("setting up the installer's junction: " + why);
  {
    AsStandardUser user;
    if (!user.problem().empty()) {
      return Skip("no standard user can be played here: " + user.problem());
    }
    why = PointJunction(c.app(), L"data", c.outside_path() + L"\\decoy");
  }
  if (!why.empty()) {
    return Skip("a standard user may not re-target the junction here: " + why);
  }
  Handle decoy;
  OpenAt(c.outside(), L"decoy", FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
         FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE, &decoy);
  if (!LeadsTo(c.app(), L"data", decoy.get())) {
    return Fail("the re-targeted junction does not lead to outside\\decoy");
  }
  decoy.Close();
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  ExpectNotFollowed(c, run);
  c.ExpectMissing(c.root(), L"elsewhere\\f.txt", "root");
  return c.Verdict(
      "a standard user re-targeted the installer's junction to a decoy "
      "outside; it is not followed, the decoy gets nothing, the file stays "
      "with a notice");
}

Outcome WorkingFolderEmptiedIntoJunction(Context& c) {
  std::string why = ProbeJunctions(c);
  if (!why.empty()) return Skip(why);
  Outcome outcome;
  if (!NeedsInstaller(c, &outcome).empty()) return outcome;
  why = PerUserInstall(c);
  if (why.empty() &&
      (!NT_SUCCESS(MakeFolder(c.app(), L"data")) ||
       !NT_SUCCESS(WriteFileAt(c.app(), L"data\\f.txt", "old f")))) {
    why = "the installer's folder";
  }
  if (why.empty()) why = AsInstallerLeftIt(c.app(), L"data", L"");
  if (!why.empty()) return Fail("setting up " + why);
  {
    AsStandardUser user;
    if (!user.problem().empty()) {
      return Skip("no standard user can be played here: " + user.problem());
    }
    if (!RemoveTree(c.app(), L"data\\f.txt")) {
      why = "emptying it: data\\f.txt stays";
    } else {
      why = PointJunction(c.app(), L"data", c.outside_path() + L"\\decoy");
    }
  }
  if (!why.empty()) {
    return Skip(
        "a standard user may not turn the installer's folder into a "
        "junction here: " +
        why);
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  ExpectNotFollowed(c, run);
  return c.Verdict(
      "a standard user emptied the installer's folder and made it a junction "
      "to a decoy outside; it is not followed, the decoy gets nothing, the "
      "file stays with a notice");
}

Outcome WorkingJunctionIntoUpdate(Context& c) {
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"a.txt", "new a")) ||
      !NT_SUCCESS(MakeFolder(c.upd(), L"data")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"data\\f.txt", "new f")) ||
      !NT_SUCCESS(MakeFolder(c.upd(), L"data\\sub")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"data\\sub\\g.txt", "new g"))) {
    return Fail("setting up the update");
  }
  std::string why = MakeJunction(c.app(), L"data", c.upd_path() + L"\\data");
  if (!why.empty()) return Skip("junctions cannot be made here: " + why);
  // A junction korvane follows: elevated, an installer's in a folder only
  // administrators change; else one of korvane's own user.
  if (c.machine().elevated) {
    if (!EnablePrivilege(SE_RESTORE_NAME)) {
      return Skip(
          "giving the junction Administrators as its owner needs "
          "SeRestorePrivilege",
          true);
    }
    why = AsInstallerLeftIt(c.root(), L"app", kAdministratorsOnly);
    if (why.empty())
      why = AsInstallerLeftIt(c.app(), L"data", kAdministratorsOnly);
    if (!why.empty()) return Fail("setting up the junction's security: " + why);
  }
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run();
  if (run.registry_refused) return Skip(run.problem, true);

  c.ExpectRanToEnd(run);
  c.ExpectFile(c.app(), L"a.txt", "new a", "app");
  // The same file reached from both sides: a copy onto itself, then its
  // source deleted, would lose it.
  for (const auto& [path, contents] :
       {std::pair<const wchar_t*, const char*>{L"data\\f.txt", "new f"},
        {L"data\\sub\\g.txt", "new g"}}) {
    std::string in_update;
    std::string in_app;
    const bool whole =
        (ReadFileAt(c.upd(), path, &in_update) && in_update == contents) ||
        (ReadFileAt(c.app(), path, &in_app) && in_app == contents);
    c.Expect(whole, Utf8(path) +
                        " is whole neither in the update nor in the "
                        "working folder");
  }
  c.Expect(
      c.LogHasLine(kDirLine, c.app_path() + L"\\data", kInUpdateFolderLine),
      std::string("korvane.log has no \"<DIR> ...\\data") +
          kInUpdateFolderLine + "\" line" +
          (c.LogHasLine(kLinkLine, c.app_path() + L"\\data", kNotFollowedLine)
               ? " (the junction, which korvane should trust, was not "
                 "followed)"
               : ""));
  c.ExpectCopyFailureNotice(run, L"data");
  DWORD attributes = 0;
  DWORD tag = 0;
  c.Expect(AttributesAt(c.app(), L"data", &attributes, &tag) &&
               tag == IO_REPARSE_TAG_MOUNT_POINT,
           "app\\data is no longer the junction it was");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "a trusted junction of the working folder into the update is followed "
      "but not entered: the update's folder stays whole, with a notice");
}

Outcome WorkingFolderJunction(Context& c) {
  const std::wstring trusted = c.root_path() + L"\\installed\\app";
  const std::wstring per_user = c.root_path() + L"\\per-user\\app";
  if (!NT_SUCCESS(MakeFolder(c.root(), L"installed")) ||
      !NT_SUCCESS(MakeFolder(c.root(), L"per-user")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"f.txt", "new f"))) {
    return Fail("setting up the folders");
  }
  std::string why = ProbeJunctions(c);
  if (!why.empty()) return Skip(why);
  Outcome outcome;
  if (!NeedsInstaller(c, &outcome).empty()) return outcome;
  // The junctions inherit their folders' DACLs.
  why = AsInstallerLeftIt(c.root(), L"installed", kAdministratorsOnly);
  if (why.empty()) why = AsInstallerLeftIt(c.root(), L"per-user", kUsersModify);
  if (why.empty())
    why = MakeJunction(c.root(), L"installed\\app", c.app_path());
  if (why.empty()) why = MakeJunction(c.root(), L"per-user\\app", c.app_path());
  if (why.empty()) why = AsInstallerLeftIt(c.root(), L"installed\\app", L"");
  if (why.empty()) why = AsInstallerLeftIt(c.root(), L"per-user\\app", L"");
  if (!why.empty()) return Fail("setting up the junctions: " + why);
  c.TakeOutsideSnapshot();

  // Where only administrators may change the way, it is followed.
  KorvaneRun run = c.Run(trusted);
  if (run.registry_refused) return Skip(run.problem, true);
  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"f.txt", "new f", "app");
  c.ExpectUpdateHoldsOnly({});

  // Where Users may re-target it, nothing is moved.
  if (!NT_SUCCESS(WriteFileAt(c.upd(), L"g.txt", "new g"))) {
    return Fail("setting up the second run");
  }
  run = c.Run(per_user);
  c.ExpectRanToEnd(run);
  c.Expect(
      c.LogHasLine(kLinkLine, per_user, kNotFollowedLine),
      "korvane.log has no \"<LINK> " + Utf8(per_user) + " not followed\" line");
  c.ExpectCopyFailureNotice(run, per_user);
  c.ExpectFile(c.upd(), L"g.txt", "new g", "upd");
  c.ExpectMissing(c.app(), L"g.txt", "app");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "a working folder that is an installer's junction in a folder only "
      "administrators change is followed; one in a folder Users may modify "
      "is not, and nothing is moved");
}

// The volume that holds the test's folders mounted once more, by its GUID
// name, in installed\vol: the working folder is reached through it.
Outcome WorkingVolumeMountPoint(Context& c) {
  wchar_t mount[MAX_PATH + 1] = {};
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(c.app_path().c_str(), mount, MAX_PATH + 1) ||
      !GetVolumeNameForVolumeMountPointW(mount, volume, MAX_PATH + 1)) {
    return Skip("the volume of the test's folders has no GUID name: " +
                ErrorText(GetLastError()));
  }
  const std::wstring root = mount;
  // The GUID name of the volume's root: \\?\Volume{...}\ (with the slash).
  const std::wstring guid = volume;
  if (guid.compare(0, 4, L"\\\\?\\") != 0 ||
      c.app_path().compare(0, root.size(), root) != 0) {
    return Skip("the test's folders lie on no volume of their own path");
  }
  if (!NT_SUCCESS(MakeFolder(c.root(), L"installed")) ||
      !NT_SUCCESS(WriteFileAt(c.upd(), L"f.txt", "new f"))) {
    return Fail("setting up the folders");
  }
  std::string why = ProbeJunctions(c);
  if (!why.empty()) return Skip(why);
  Outcome outcome;
  if (!NeedsInstaller(c, &outcome).empty()) return outcome;
  why = AsInstallerLeftIt(c.root(), L"installed", kAdministratorsOnly);
  if (why.empty())
    why = MakeJunction(c.root(), L"installed\\vol", guid.substr(4));
  if (why.empty()) why = AsInstallerLeftIt(c.root(), L"installed\\vol", L"");
  if (!why.empty()) return Fail("setting up the mount point: " + why);
  const std::wstring way =
      c.root_path() + L"\\installed\\vol\\" + c.app_path().substr(root.size());
  c.TakeOutsideSnapshot();

  KorvaneRun run = c.Run(way);
  if (run.registry_refused) return Skip(run.problem, true);
  c.ExpectRanToEnd(run);
  c.ExpectNoNotice(run);
  c.ExpectFile(c.app(), L"f.txt", "new f", "app");
  c.ExpectUpdateHoldsOnly({});
  // Removed as the junction it is, never through it.
  RemoveTree(c.root(), L"installed\\vol");
  c.ExpectOutsideUnchanged();
  return c.Verdict(
      "a working folder reached through an installer's volume mount point "
      "is "
      "followed, and the update lands in it");
}

}  // namespace korvane::selftest
