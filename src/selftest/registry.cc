// The keys whose "Path" korvane.exe reads: below HKEY_LOCAL_MACHINE, in the
// view of korvane.exe's own build, one key per scenario below the
// self-test's own key. korvane.exe reads nothing else, so where this
// account may not write there, the runs cannot be made; an administrator
// can let an account write below the self-test's key (GrantRegistry).

#include <cstdio>
#include <string>

#include "selftest/selftest.h"
// After windows.h, which it needs.
#include <aclapi.h>

namespace korvane::selftest {
namespace {

// Parent of the scenario keys, one copy in each registry view. MakeKey and SetPath create it where
// it is missing, the destructor takes it away again, and GrantRegistry and RevokeRegistry set it
// up and remove it across runs, so they must agree on this path.
constexpr wchar_t kParent[] = L"SOFTWARE\\KorvaneSelftest";
// The position of a view here is also its position in parent_made_, so the order must not change
// while a Registry is alive, and the loops that run to 2 depend on the length.
constexpr REGSAM kViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};

std::string KeyText(const std::wstring& key, REGSAM view) {
  return "HKEY_LOCAL_MACHINE\\" + Utf8(key) +
         (view == KEY_WOW64_32KEY ? " (32-bit view)" : " (64-bit view)");
}

// Deletes a key and what lies below it in one view. RegDeleteTreeW wants an open parent and a
// name, so the key is split at its last backslash: "SOFTWARE\KorvaneSelftest\812-held" opens
// "SOFTWARE\KorvaneSelftest" and deletes "812-held". The key must therefore hold a backslash.
// Nothing is reported when the parent cannot be opened or the key is not there.
void DeleteIn(REGSAM view, const std::wstring& key) {
  const size_t slash = key.rfind(L'\\');
  HKEY parent = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.substr(0, slash).c_str(), 0,
                    KEY_ALL_ACCESS | view, &parent) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteTreeW(parent, key.substr(slash + 1).c_str());
  RegCloseKey(parent);
}

}  // namespace

Registry::Registry(bool korvane_64_bit)
    : own_view_(korvane_64_bit ? KEY_WOW64_64KEY : KEY_WOW64_32KEY),
      parent_(kParent) {}

// Takes away the parent key in the views where this object created it. RegDeleteKeyExW refuses a
// key that still has subkeys, so scenario keys must be deleted first, or the parent stays.
Registry::~Registry() {
  for (int i = 0; i < 2; ++i) {
    if (parent_made_[i])
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kParent, kViews[i], 0);
  }
}

// Makes sure the parent can be written in korvane's own view and returns the scenario key's name;
// the key itself comes into being in SetPath. In process 812 the scenario "held" gets
// "SOFTWARE\KorvaneSelftest\812-held", so two self-tests running at once do not share keys. An
// empty result means failure, with the reason in |why|.
std::wstring Registry::MakeKey(const std::wstring& scenario, std::string* why) {
  const std::wstring key = parent_ + L"\\" +
                           std::to_wstring(GetCurrentProcessId()) + L"-" +
                           scenario;
  for (int i = 0; i < 2; ++i) {
    if (kViews[i] != own_view_) continue;
    HKEY parent = nullptr;
    DWORD disposition = 0;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParent, 0, nullptr, 0,
                                  KEY_CREATE_SUB_KEY | kViews[i], nullptr,
                                  &parent, &disposition);
    if (result != ERROR_SUCCESS) {
      *why = KeyText(kParent, kViews[i]) +
             " cannot be written: " + ErrorText(static_cast<DWORD>(result));
      return L"";
    }
    // A parent that was there before, such as one made by GrantRegistry, reports another
    // disposition and so outlives this object together with its access rights.
    if (disposition == REG_CREATED_NEW_KEY) parent_made_[i] = true;
    RegCloseKey(parent);
  }
  return key;
}

std::string Registry::SetPath(const std::wstring& key, const std::wstring& path,
                              bool other_view) {
  const REGSAM view =
      other_view
          ? (own_view_ == KEY_WOW64_64KEY ? KEY_WOW64_32KEY : KEY_WOW64_64KEY)
          : own_view_;
  // The parent is created in a step of its own because creating the full key would make a missing
  // parent silently, and the destructor would not know to remove it. A failure here is not
  // reported: the creation of the full key below then fails too and supplies the text.
  for (int i = 0; i < 2; ++i) {
    if (kViews[i] != view) continue;
    HKEY parent = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParent, 0, nullptr, 0,
                        KEY_CREATE_SUB_KEY | view, nullptr, &parent,
                        &disposition) == ERROR_SUCCESS) {
      if (disposition == REG_CREATED_NEW_KEY) parent_made_[i] = true;
      RegCloseKey(parent);
    }
  }
  HKEY opened = nullptr;
  LONG result =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE | view, nullptr, &opened, nullptr);
  if (result == ERROR_SUCCESS) {
    // The size is in bytes and counts the terminating null: a path of 4 characters gives (4 + 1) *
    // 2 = 10.
    result = RegSetValueExW(
        opened, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
        static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
  }
  if (result != ERROR_SUCCESS) {
    return KeyText(key, view) + ": " + ErrorText(static_cast<DWORD>(result));
  }
  return "";
}

// SetPath may have written to either view, so both are cleared; a key absent from one of them does
// no harm.
void Registry::DeleteKey(const std::wstring& key) {
  for (REGSAM view : kViews) DeleteIn(view, key);
}

// Writes a probe key in korvane's own view and looks for it in the other. False comes back both
// when the views are one and when the probe cannot be written; |why| tells the two apart.
bool Registry::HasTwoViews(std::string* why) {
  const std::wstring key =
      parent_ + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-view-probe";
  const std::string problem = SetPath(key, L"probe", /*other_view=*/false);
  if (!problem.empty()) {
    *why = problem;
    return false;
  }
  HKEY seen = nullptr;
  const REGSAM other =
      own_view_ == KEY_WOW64_64KEY ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  const bool shared =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | other,
                    &seen) == ERROR_SUCCESS;
  if (shared) RegCloseKey(seen);
  DeleteKey(key);
  if (shared) {
    *why =
        "a key written in one registry view is seen in the other: this "
        "system keeps one view (32-bit Windows)";
  }
  return !shared;
}

// Returns 0 when both views are done and 2 at the first failure, which may leave the first view
// granted and the second not.
int GrantRegistry(const std::wstring& account) {
  BYTE sid_bytes[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid_bytes;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, account.c_str(), sid_bytes, &sid_size,
                          domain, &domain_size, &use)) {
    PrintLine("No account " + Utf8(account) + ": " + ErrorText(GetLastError()));
    return 2;
  }
  for (REGSAM view : kViews) {
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParent, 0, nullptr, 0,
                                  WRITE_DAC | READ_CONTROL | view, nullptr,
                                  &key, nullptr);
    if (result != ERROR_SUCCESS) {
      PrintLine(KeyText(kParent, view) +
                " cannot be made: " + ErrorText(static_cast<DWORD>(result)));
      return 2;
    }
    // The old DACL points into the descriptor, so the descriptor must live until SetEntriesInAclW
    // has merged the list, and it alone is freed.
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error =
        GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, &old_dacl, nullptr, &descriptor);
    EXPLICIT_ACCESS_W access = {};
    // DeleteIn opens the parent with KEY_ALL_ACCESS, so a narrower grant would let the account
    // make keys that it could not remove.
    access.grfAccessPermissions = KEY_ALL_ACCESS;
    access.grfAccessMode = GRANT_ACCESS;
    // Registry keys are containers, so this flag passes the entry on to the scenario keys made
    // below the parent.
    access.grfInheritance = CONTAINER_INHERIT_ACE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid_bytes);
    PACL new_dacl = nullptr;
    if (error == ERROR_SUCCESS) {
      error = SetEntriesInAclW(1, &access, old_dacl, &new_dacl);
    }
    if (error == ERROR_SUCCESS) {
      error = SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, new_dacl, nullptr);
    }
    if (new_dacl != nullptr) LocalFree(new_dacl);
    if (descriptor != nullptr) LocalFree(descriptor);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) {
      PrintLine(KeyText(kParent, view) + ": " + ErrorText(error));
      return 2;
    }
    PrintLine(Utf8(account) + " may now make keys below " +
              KeyText(kParent, view));
  }
  return 0;
}

// Goes through both views even after a failure and returns 2 if either key stays. A missing key
// counts as done, which also covers a system with one view, where the second pass finds nothing.
int RevokeRegistry() {
  int status = 0;
  for (REGSAM view : kViews) {
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParent, 0,
                                KEY_ALL_ACCESS | view, &key);
    if (result == ERROR_FILE_NOT_FOUND) continue;
    if (result == ERROR_SUCCESS) {
      // With a null name the tree below the key goes but the key itself stays, hence the separate
      // RegDeleteKeyExW. Should a subkey survive, that call fails and the failure is printed.
      RegDeleteTreeW(key, nullptr);
      RegCloseKey(key);
      result = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kParent, view, 0);
    }
    if (result != ERROR_SUCCESS) {
      PrintLine(KeyText(kParent, view) +
                " stays: " + ErrorText(static_cast<DWORD>(result)));
      status = 2;
    } else {
      PrintLine("Removed " + KeyText(kParent, view));
    }
  }
  return status;
}

}  // namespace korvane::selftest
