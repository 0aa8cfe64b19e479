// RegFile::Parse on arbitrary files, then HasKey and Find on the key and
// value names the file itself holds.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "reg_file.h"

namespace korvane {
namespace {

constexpr char kFileName[] = "fuzz.reg";

// The file's text with a UTF-16LE one narrowed to its low bytes, which is
// enough to find the ASCII names in it.
std::string NarrowText(const std::string& file) {
  if (file.size() < 2 || file[0] != '\xFF' || file[1] != '\xFE') return file;
  std::string text;
  for (size_t i = 2; i < file.size(); i += 2) text += file[i];
  return text;
}

// Every text between '[' and ']' with its root key cut off, and every text
// between two double quotes.
void CollectNames(const std::string& text, std::set<std::string>* keys,
                  std::set<std::string>* names) {
  for (size_t open = text.find('['); open != std::string::npos;
       open = text.find('[', open + 1)) {
    size_t close = text.find(']', open);
    if (close == std::string::npos) break;
    std::string section = text.substr(open + 1, close - open - 1);
    size_t backslash = section.find('\\');
    keys->insert(
        backslash == std::string::npos ? "" : section.substr(backslash + 1));
  }
  for (size_t open = text.find('"'); open != std::string::npos;) {
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    names->insert(text.substr(open + 1, close - open - 1));
    open = text.find('"', close + 1);
  }
  names->insert("");
  names->insert("Path");
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void CheckKey(const RegFile& reg, const std::string& key,
              const std::set<std::string>& names) {
  const bool has_key = reg.HasKey(key);
  FUZZ_CHECK(reg.HasKey(Upper(key)) == has_key);
  // A key exists when a key below it does.
  if (has_key) {
    for (size_t cut = key.rfind('\\'); cut != std::string::npos && cut > 0;
         cut = key.rfind('\\', cut - 1)) {
      FUZZ_CHECK(reg.HasKey(key.substr(0, cut)));
    }
  }
  for (const std::string& name : names) {
    const RegFile::Value* value = reg.Find(key, name);
    FUZZ_CHECK(reg.Find(Upper(key), Upper(name)) == value);
    if (value != nullptr) FUZZ_CHECK(has_key);
  }
}

}  // namespace
}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::RegFile;
  const std::string file(reinterpret_cast<const char*>(data), size);
  RegFile reg;
  std::string err;
  const bool parsed = reg.Parse(file, korvane::kFileName, &err);

  std::set<std::string> keys, names;
  korvane::CollectNames(korvane::NarrowText(file), &keys, &names);
  if (!parsed) {
    // "<file>, line <n>: <reason>", and nothing is left of the keys.
    const std::string head = std::string(korvane::kFileName) + ", line ";
    FUZZ_CHECK(korvane::StartsWith(err, head));
    size_t digits = err.find_first_not_of("0123456789", head.size());
    FUZZ_CHECK(digits != std::string::npos && digits > head.size());
    FUZZ_CHECK(err[head.size()] != '0');
    FUZZ_CHECK(err.compare(digits, 2, ": ") == 0 && err.size() > digits + 2);
    for (const std::string& key : keys) FUZZ_CHECK(!reg.HasKey(key));
    return 0;
  }
  for (const std::string& key : keys) korvane::CheckKey(reg, key, names);

  // Reading the same file again gives the same keys.
  RegFile again;
  FUZZ_CHECK(again.Parse(file, korvane::kFileName, nullptr));
  for (const std::string& key : keys) {
    FUZZ_CHECK(again.HasKey(key) == reg.HasKey(key));
    for (const std::string& name : names) {
      const RegFile::Value* a = reg.Find(key, name);
      const RegFile::Value* b = again.Find(key, name);
      FUZZ_CHECK((a == nullptr) == (b == nullptr));
      if (a != nullptr) FUZZ_CHECK(a->type == b->type && a->data == b->data);
    }
  }
  return 0;
}
