// The registry, read from a registry export file in its stead.

#include "registry.h"

#include <errno.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "reg_file.h"
#include "text_files.h"
#include "texts.h"

namespace korvane {
namespace internal {
namespace {

// Opens one key of the registry export file and answers value lookups on it. The file is read
// whole and parsed anew at each open, and the parsed registry then moves into the returned key, so
// lookups touch no file and miss later edits. Null with an empty |err| means that the file or the
// key is absent; null with text in it means that the file could not be read or parsed.
constexpr char kRegistryVariable[] = "KORVANE_REGISTRY";
constexpr char kDefaultRegistry[] = "/etc/korvane/registry.reg";

// A key of the registry file.
class RegFileKey : public RegistryKey {
 public:
  RegFileKey(RegFile registry, std::string key)
      : registry_(std::move(registry)), key_(std::move(key)) {}

  // The size is in bytes and counts the closing zero of a string: "/opt/package" gives 13.
  bool QueryValueInfo(const std::string& name, uint32_t* type,
                      uint32_t* size) override {
    const RegFile::Value* value = registry_.Find(key_, name);
    if (value == nullptr) return false;
    *type = value->type;
    *size = static_cast<uint32_t>(value->data.size());
    return true;
  }

  bool QueryValueData(const std::string& name, uint32_t* type,
                      std::string* data) override {
    const RegFile::Value* value = registry_.Find(key_, name);
    if (value == nullptr) return false;
    *type = value->type;
    *data = value->data;
    return true;
  }

 private:
  RegFile registry_;
  std::string key_;
};

}  // namespace

std::unique_ptr<RegistryKey> OpenRegistryKey(const std::string& key,
                                             std::string* err) {
  err->clear();
  const char* variable = getenv(kRegistryVariable);
  // A variable set to an empty string counts as unset.
  std::string file = variable != nullptr && *variable != '\0'
                         ? std::string(variable)
                         : std::string(kDefaultRegistry);
  std::string text;
  int error = ReadWholeFile(file, &text);
  // Without a registry file no key opens, as a key that is not there.
  if (error == ENOENT) return nullptr;
  if (error != 0) {
    *err = kCannotOpenFile + file;
    return nullptr;
  }
  RegFile registry;
  if (!registry.Parse(text, file, err)) return nullptr;
  // |err| stays empty here, which tells a missing key from a broken file.
  if (!registry.HasKey(key)) return nullptr;
  return std::make_unique<RegFileKey>(std::move(registry), key);
}

}  // namespace internal
}  // namespace korvane
