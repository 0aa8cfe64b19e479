// The registry, read only: keys below HKEY_LOCAL_MACHINE and their values.

#include "win32/registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win32/handles.h"
#include "win32/spelling.h"

namespace korvane::internal {
namespace {

// Masks tried in turn when a key is opened, the widest first.
constexpr REGSAM kKeyMasks[] = {
    KEY_READ,
    READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
    KEY_QUERY_VALUE,
};
constexpr int kRegistryReadTries = 4;

class Win32RegistryKey : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;
  ~Win32RegistryKey() override { RegCloseKey(key_); }

  bool QueryValueInfo(const std::string& name, uint32_t* type,
                      uint32_t* size) override {
    const std::wstring wide = FromAnsi(name);
    DWORD value_type = 0;
    DWORD value_size = 0;
    if (RegQueryValueExW(key_, wide.c_str(), nullptr, &value_type, nullptr,
                         &value_size) != ERROR_SUCCESS) {
      return false;
    }
    *type = value_type;
    *size = value_size;
    return true;
  }

  // A text value comes back as UTF-8, as every path of the program is
  // carried; any other value as its bytes. The buffer holds one zero unit
  // more than the value, so that a string stored without its terminator
  // still ends.
  bool QueryValueData(const std::string& name, uint32_t* type,
                      std::string* data) override {
    const std::wstring wide = FromAnsi(name);
    for (int attempt = 0; attempt < kRegistryReadTries; ++attempt) {
      DWORD value_type = 0;
      DWORD size = 0;
      if (RegQueryValueExW(key_, wide.c_str(), nullptr, &value_type, nullptr,
                           &size) != ERROR_SUCCESS) {
        return false;
      }
      std::vector<BYTE> buffer(static_cast<size_t>(size) + sizeof(wchar_t), 0);
      DWORD got = size;
      LONG result = RegQueryValueExW(key_, wide.c_str(), nullptr, &value_type,
                                     buffer.data(), &got);
      // The value grew since its size was asked: ask again.
      if (result == ERROR_MORE_DATA) continue;
      if (result != ERROR_SUCCESS || got > size) return false;
      *type = value_type;
      if (value_type == REG_SZ || value_type == REG_EXPAND_SZ ||
          value_type == REG_MULTI_SZ) {
        std::wstring text(got / sizeof(wchar_t), L'\0');
        memcpy(&text[0], buffer.data(), text.size() * sizeof(wchar_t));
        *data = Narrow(text);
      } else {
        data->assign(reinterpret_cast<const char*>(buffer.data()), got);
      }
      return true;
    }
    return false;
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                            std::string* err) {
  err->clear();
  const std::wstring wide = FromAnsi(key);
  for (REGSAM mask : kKeyMasks) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, mask, &opened) ==
        ERROR_SUCCESS) {
      return std::make_unique<Win32RegistryKey>(opened);
    }
  }
  return nullptr;
}

}  // namespace korvane::internal
