// A registry export file, parsed: the keys and values that stand in for the
// registry on a system without one.
#ifndef KORVANE_PLATFORM_LINUX_REG_FILE_H_
#define KORVANE_PLATFORM_LINUX_REG_FILE_H_

#include <cstdint>
#include <map>
#include <string>

namespace korvane {

/// The keys and values below HKEY_LOCAL_MACHINE of a registry export file
/// ("REGEDIT4" or "Windows Registry Editor Version 5.00"), which stands in
/// for the registry where there is none.
class RegFile {
 public:
  struct Value {
    uint32_t type = 0;
    /// The value's bytes as the registry would hold them: text values in
    /// UTF-8 with their terminating zero byte(s), dword in 4 little-endian
    /// bytes, hex data as written.
    std::string data;
  };

  /// Reads the file's text. False with "<file_name>, line <n>: <reason>" in
  /// |err| when the text is not a registry export.
  bool Parse(const std::string& text, const std::string& file_name,
             std::string* err);

  /// Whether |key| (a path below HKEY_LOCAL_MACHINE) exists: a section names
  /// it or a key below it. ASCII letter case is ignored, and a trailing
  /// backslash names the same key.
  bool HasKey(const std::string& key) const;

  /// The value |name| of |key|, or nullptr. |key| is looked up as by
  /// HasKey; ASCII letter case of |name| is ignored; "" names the default
  /// value.
  const Value* Find(const std::string& key, const std::string& name) const;

 private:
  // Lower-cased key path -> lower-cased value name -> value.
  std::map<std::string, std::map<std::string, Value>> keys_;
};

}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_REG_FILE_H_
