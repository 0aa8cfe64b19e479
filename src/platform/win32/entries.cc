// Entries reached by their exact names below held folders' handles, and
// what the system tells of them.

#include "win32/entries.h"

#include <string>
#include <vector>

#include "win32/link_rules.h"
#include "win32/spelling.h"

namespace korvane::internal {

// Both outputs are written only on success: after a failure |entry| keeps what it held and
// |created| is not cleared, so a caller that reads |created| regardless must set it first.
bool OpenEntry(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
               ULONG share, ULONG disposition, ULONG options,
               UniqueHandle* entry, bool* created, ULONG attributes) {
  // UNICODE_STRING counts bytes in a USHORT. 0xFFFE bytes are 32,767 units; one unit more would be
  // 65,536 bytes, which the casts below would wrap to 0, leaving an empty name.
  if (!IsEntryName(name) || name.size() * sizeof(wchar_t) > 0xFFFE) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES object;
  // |folder| as the root makes the name relative to that handle. |object| keeps only pointers to
  // the name and, below, to |quality|, so both must outlive the create call.
  InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE,
                             folder, nullptr);
  // Should a name ever lead to a named pipe, its server may only identify
  // korvane, never act as it.
  SECURITY_QUALITY_OF_SERVICE quality = kIdentificationOnly;
  // Set after InitializeObjectAttributes, which clears this member.
  object.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  // SYNCHRONIZE is added for every caller because NtCreateFile refuses synchronous I/O options
  // without it.
  NTSTATUS status = Calls().create_file(
      &handle, access | SYNCHRONIZE, &object, &status_block, nullptr,
      attributes, share, disposition, options | kSynchronous, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    // Systems before the redirection trust policy give no error of its own
    // for it.
    SetLastError(status == kStatusUntrustedMountPoint
                     ? kUntrustedMountPoint
                     : RtlNtStatusToDosError(status));
    return false;
  }
  entry->Reset(handle);
  if (created) *created = status_block.Information == FILE_CREATED;
  return true;
}

bool OpenOrCreateEntry(HANDLE folder, const std::wstring& name,
                       ACCESS_MASK access, ULONG share, ULONG options,
                       UniqueHandle* entry, bool* created) {
  // Cleared here because a plain open that succeeds below is not given |created|, and would leave
  // the caller's old value standing.
  if (created) *created = false;
  // Twice: another run may make the entry between the open and the create.
  for (int round = 0; round < 2; ++round) {
    if (OpenEntry(folder, name, access, share, FILE_OPEN, options, entry)) {
      return true;
    }
    DWORD error = GetLastError();
    // Only a missing entry leads to a create. Any other failure, such as a sharing violation, goes
    // to the caller with its error untouched.
    if (error != ERROR_FILE_NOT_FOUND) return false;
    if (OpenEntry(folder, name, access, share, FILE_CREATE, options, entry,
                  created)) {
      return true;
    }
    error = GetLastError();
    // A collision means the entry appeared after the open missed it, so the next round opens it;
    // other errors end the call.
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      return false;
    }
  }
  // Reached when both rounds found nothing to open and yet something in the way of the create.
  SetLastError(ERROR_CANT_RESOLVE_FILENAME);
  return false;
}

bool OpenEntry(HANDLE folder, const std::string& name, ACCESS_MASK access,
               ULONG share, ULONG disposition, ULONG options,
               UniqueHandle* entry, bool* created) {
  std::wstring wide;
  if (!Wide(name, &wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return OpenEntry(folder, wide, access, share, disposition, options, entry,
                   created);
}

// Unlike OpenEntry, this lets Win32 parse the whole path, so links and relative parts in it are
// followed as usual unless |flags| say otherwise.
UniqueHandle OpenPath(const std::string& path, DWORD access, DWORD share,
                      DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (!Wide(path, &wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return UniqueHandle();
  }
  return UniqueHandle(CreateFileW(wide.c_str(), access, share, nullptr,
                                  disposition, flags | kIdentificationFlags,
                                  nullptr));
}

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in |text|, hence the cast
  // and the LocalFree. Inserts are ignored because no arguments are passed for them.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" for code 5
  // becomes "Access is denied (5)". For a code without a text only the number in brackets is left,
  // after a blank.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' ||
          message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  message += L" (" + std::to_wstring(code) + L")";
  return Narrow(message);
}

// An empty name relative to |handle| stands for the very object it has open, so a rename meanwhile
// cannot lead elsewhere. The share modes of handles already open still apply and can refuse
// |access|. With kNoFollow, a handle of a link gives the link again, not its target.
bool Reopen(HANDLE handle, ACCESS_MASK access, UniqueHandle* reopened) {
  UNICODE_STRING no_name = {0, 0, nullptr};
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &no_name, 0, handle, nullptr);
  IO_STATUS_BLOCK status_block = {};
  HANDLE opened = nullptr;
  const NTSTATUS status = NtCreateFile(
      &opened, access | SYNCHRONIZE, &object, &status_block, nullptr, 0,
      kShareAll, FILE_OPEN, kSynchronous | kNoFollow, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  reopened->Reset(opened);
  return true;
}

// |replace| counts only while |flags| is 0; otherwise the flags alone decide whether an existing
// file gives way. |file| must have been opened with DELETE access.
bool RenameInto(HANDLE file, HANDLE folder, const std::wstring& name,
                ULONG flags, NTSTATUS* status, bool replace) {
  if (!IsEntryName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // FILE_RENAME_INFORMATION, whose first member is a BOOLEAN for the plain
  // rename and a ULONG of flags for the other.
  struct RenameInformation {
    union {
      BOOLEAN replace_if_exists;
      ULONG flags;
    };
    HANDLE root;
    ULONG name_length;
    WCHAR name[1];
  };
  const size_t bytes = name.size() * sizeof(wchar_t);
  // The name runs on past the one-element array, so the size is counted from its offset. In a
  // 64-bit build that is 20: "a.txt" takes 20 + 10 + 2 = 32 bytes. The spare unit keeps even a
  // one-letter name at 24, the size of the struct itself.
  std::vector<unsigned char> buffer(
      offsetof(RenameInformation, name) + bytes + sizeof(WCHAR), 0);
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  if (flags != 0) {
    rename->flags = flags;
  } else {
    rename->replace_if_exists = replace ? TRUE : FALSE;
  }
  rename->root = folder;
  rename->name_length = static_cast<ULONG>(bytes);
  memcpy(rename->name, name.data(), bytes);
  IO_STATUS_BLOCK status_block = {};
  // The information class tells the system which member of the union to read, so it must follow
  // the same test of |flags| as the filling above.
  const NTSTATUS result = Calls().set_information(
      file, &status_block, rename, static_cast<ULONG>(buffer.size()),
      static_cast<FILE_INFORMATION_CLASS>(flags != 0 ? kFileRenameInformationEx
                                                     : kFileRenameInformation));
  if (status != nullptr) *status = result;
  if (!NT_SUCCESS(result)) {
    SetLastError(RtlNtStatusToDosError(result));
    return false;
  }
  return true;
}

// Finds the fixed prefix, then steps over |parts| components with their separators. For
// \\server\share\x it starts at 2, passes "server" to 9 and "share" to 15. The longer prefixes are
// tested first, since each UNC form also begins with the shorter ones.
size_t RootLength(const std::wstring& path) {
  size_t end = 0;
  int parts = 0;
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0 ||
      path.compare(0, 8, L"\\\\.\\UNC\\") == 0) {
    end = 8;
    parts = 2;
  } else if (path.compare(0, 4, L"\\\\?\\") == 0 ||
             path.compare(0, 4, L"\\\\.\\") == 0) {
    end = 4;
    parts = 1;
  } else if (path.compare(0, 2, L"\\\\") == 0) {
    end = 2;
    parts = 2;
  } else if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    return 3;
  } else {
    return std::wstring::npos;
  }
  for (; parts > 0; --parts) {
    end = path.find(L'\\', end);
    // A root without its closing separator, such as \\server\share, counts as no root: npos.
    if (end == std::wstring::npos) return end;
    ++end;
  }
  return end;
}

std::wstring ShownPath(const std::wstring& final_path) {
  // Tested before the shorter prefix, which would match too and leave UNC\server\share instead of
  // \\server\share.
  if (final_path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    return L"\\\\" + final_path.substr(8);
  }
  if (final_path.compare(0, 4, L"\\\\?\\") == 0) return final_path.substr(4);
  return final_path;
}

namespace {

// The final path from the name of the handle's object. Wine spells it
// \??\C:\..., Windows \Device\HarddiskVolumeN\..., and Wine's
// GetFinalPathNameByHandleW gives up past MAX_PATH whatever the buffer; the
// object's name has no such limit below the 32,767 characters that any NT
// name may hold.
bool ObjectNameOf(HANDLE handle, std::wstring* path) {
  // The answer is a UNICODE_STRING followed in the same buffer by the characters it points to, so
  // room is made for both.
  std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) +
                                    (MAX_PATH + 1) * sizeof(wchar_t));
  for (int tries = 0; tries < 4; ++tries) {
    ULONG needed = 0;
    NTSTATUS status = NtQueryObject(
        handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer.data(),
        static_cast<ULONG>(buffer.size()), &needed);
    if (NT_SUCCESS(status)) {
      const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      const std::u16string text(reinterpret_cast<const char16_t*>(name->Buffer),
                                name->Length / sizeof(wchar_t));
      std::vector<DriveDevice> drives;
      if (text.compare(0, 4, u"\\??\\") != 0) {
        for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
          const wchar_t drive[] = {letter, L':', L'\0'};
          wchar_t device[MAX_PATH + 1];
          if (QueryDosDeviceW(drive, device, MAX_PATH + 1) != 0) {
            const auto* units = reinterpret_cast<const char16_t*>(device);
            drives.push_back({static_cast<char16_t>(letter), units});
          }
        }
      }
      std::u16string final_path;
      if (!FinalPathOfObjectName(text, drives, &final_path)) return false;
      path->assign(final_path.begin(), final_path.end());
      return true;
    }
    // If the buffer was already large enough, size was not the reason for the failure and another
    // try would not help.
    if (needed <= buffer.size()) return false;
    buffer.resize(needed);
  }
  return false;
}

}  // namespace

bool IsPathOfEntry(const std::wstring& path, const std::wstring& folder_final,
                   const std::wstring& name) {
  const std::wstring prefix = JoinFinal(folder_final, L"");
  // The sizes are compared first, so that exactly |name.size()| units follow the prefix when the
  // last comparison reads them.
  return path.size() == prefix.size() + name.size() &&
         path.compare(0, prefix.size(), prefix) == 0 &&
         CompareStringOrdinal(
             path.data() + prefix.size(), static_cast<int>(name.size()),
             name.data(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

bool FinalPathOf(HANDLE handle, std::wstring* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) break;
    // On success the length leaves out the terminator and is below the buffer's size; a buffer too
    // small gives the size needed instead. The path may grow between calls, hence the few tries.
    if (length < buffer.size()) {
      path->assign(buffer.data(), length);
      return true;
    }
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  // Both a refused call and a path that outgrew every try end here, with the object's name as the
  // second source.
  return ObjectNameOf(handle, path);
}

}  // namespace korvane::internal
