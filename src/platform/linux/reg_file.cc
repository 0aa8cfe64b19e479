/*
 * Turns the text of a registry export into a map from key path to values, and answers lookups on
 * that map. Parse brings the text to UTF-8 and runs a Parser, which takes lines from one
 * LineReader and stores values into a local map that replaces keys_ only after the whole text was
 * accepted. Sections under roots other than HKEY_LOCAL_MACHINE are checked for errors but not
 * stored. Key paths and value names are stored in ASCII lower case, so HasKey and Find must fold
 * their arguments the same way.
 */
#include "reg_file.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "platform.h"

namespace korvane {
namespace {

using Values = std::map<std::string, RegFile::Value>;

// The header is compared exactly, case included. Which of the two is found decides how hex data of
// text types is decoded later.
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

constexpr std::string_view kRoots[] = {
    "HKEY_CLASSES_ROOT",
    "HKEY_CURRENT_USER",
    "HKEY_LOCAL_MACHINE",
    "HKEY_USERS",
    "HKEY_CURRENT_CONFIG",
    "HKEY_DYN_DATA",
    "HKEY_PERFORMANCE_DATA",
    "HKCR",
    "HKCU",
    "HKLM",
    "HKU",
    "HKCC",
};

// Line ends need no place here, since LineReader has already taken them off.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Bytes of multi-byte UTF-8 characters pass through unchanged, so names that differ only in the
// case of a non-ASCII letter stay different.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// How a key path that the program asks for is looked up: ASCII case ignored,
// and one trailing backslash names the same key, as in the registry.
std::string KeyOf(std::string_view key) {
  if (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return Lower(key);
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// With equal sizes the prefix test covers the whole text, so "HKLM2" does not pass for "HKLM".
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoreCase(a, b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to |max_digits| hex digits and nothing else.
bool ParseHex(std::string_view s, size_t max_digits, uint32_t* value) {
  // The shift below drops no digit as long as max_digits is at most 8; the callers pass 2 or 8. On
  // failure *value is left as it was.
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  // No check for surrogates here: Utf16LeToUtf8 replaces them first. Example: 0x20AC takes the
  // three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE bytes as UTF-8. An unpaired surrogate or a last odd byte becomes
// U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the other
  // half. Bytes AC 20 give 0x20AC. The caller must make sure that at + 1 is inside the text.
  auto unit = [&bytes](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1])
                                     << 8);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the second unit
    // is no low surrogate, i stays before it, so it is decoded by itself in the next round.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      uint32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(u, &out);
  }
  if (i < bytes.size()) AppendUtf8(0xFFFD, &out);
  return out;
}

// Splits text into lines ended by CR LF, LF or CR, counting them from 1.
class LineReader {
 public:
  // Only a view is kept, and the lines handed out point into it, so the text must outlive the
  // reader and its lines.
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next line without its end; false when the text ran out.
  bool Next(std::string_view* line) {
    // A line end at the very end of the text does not produce one more empty line.
    if (pos_ >= text_.size()) return false;
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n') {
      ++end;
    }
    *line = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (pos_ < text_.size()) {
      // CR LF must be skipped as one end; taken singly, it would yield an extra empty line, which
      // would break continued hex data and the line numbers in errors.
      bool crlf = text_[pos_] == '\r' && pos_ + 1 < text_.size() &&
                  text_[pos_ + 1] == '\n';
      pos_ += crlf ? 2 : 1;
    }
    ++number_;
    return true;
  }

  // The number of the line last returned, 0 before the first.
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

// Reads a quoted text starting at s[*pos] == '"', with the escapes \\ and
// \"; on success *pos is just past the closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out,
                 std::string* reason) {
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so the text is reported as
      // unclosed.
      if (i + 1 >= s.size()) break;
      char next = s[i + 1];
      if (next != '\\' && next != '"') {
        *reason = "unknown escape sequence in quoted text";
        return false;
      }
      out->push_back(next);
      i += 2;
    } else {
      out->push_back(c);
      ++i;
    }
  }
  *reason = "missing closing quote";
  return false;
}

// Comma-separated bytes of one or two hex digits each; blank means none.
bool ParseHexList(std::string_view list, std::string* out) {
  list = Trim(list);
  if (list.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view item = Trim(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start));
    uint32_t byte = 0;
    // An empty item fails here, so "01,,02" and a trailing comma as in "01," are refused. Items
    // before the bad one are already in *out.
    if (!ParseHex(item, 2, &byte)) return false;
    out->push_back(static_cast<char>(byte));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// A key path below a root: parts separated by single backslashes, none
// empty.
bool IsGoodKeyPath(std::string_view path) {
  if (path.empty() || path.front() == '\\' || path.back() == '\\') {
    return false;
  }
  return path.find("\\\\") == std::string_view::npos;
}

// One value line as read. The name stays empty for '@', the key's default value; |value| means
// nothing when |remove| is set.
struct ParsedValue {
  std::string name;
  bool remove = false;
  RegFile::Value value;
};

// Serves for one run: the header must be read first because it sets version5_, and each section
// line redirects values_ for the value lines after it.
class Parser {
 public:
  Parser(std::string_view text, std::map<std::string, Values>* keys)
      : reader_(text), keys_(keys) {}

  // False with the line and the reason of the first error.
  bool Run(size_t* line, std::string* reason) {
    if (!ReadHeader(line, reason)) return false;
    std::string_view text;
    while (reader_.Next(&text)) {
      *line = reader_.number();
      // The line number was taken before the line is parsed, and ReadHexData may read further
      // lines, so an error in a continued value is reported at the line where the value starts.
      text = TrimLeft(text);
      if (text.empty() || text.front() == ';') continue;
      if (text.front() == '[') {
        if (!ReadSection(TrimRight(text), reason)) return false;
      } else if (text.front() == '"' || text.front() == '@') {
        // values_ cannot serve for this test, as it is also null inside a section whose values are
        // not stored.
        if (!in_section_) {
          *reason = "value before the first key";
          return false;
        }
        ParsedValue parsed;
        if (!ReadValue(text, &parsed, reason)) return false;
        if (values_ != nullptr) {
          std::string name = Lower(parsed.name);
          // Lines take effect in file order: "name"=- drops a value set earlier, and a repeated
          // name replaces the earlier data.
          if (parsed.remove) {
            values_->erase(name);
          } else {
            (*values_)[name] = std::move(parsed.value);
          }
        }
      } else {
        *reason = "not a key or a value";
        return false;
      }
    }
    return true;
  }

 private:
  bool ReadHeader(size_t* line, std::string* reason) {
    std::string_view text;
    // Blank lines may come before the header, but a comment may not: the first line with text has
    // to be the header.
    while (reader_.Next(&text)) {
      text = Trim(text);
      if (text.empty()) continue;
      *line = reader_.number();
      if (text == kHeader5) {
        version5_ = true;
      } else if (text != kHeader4) {
        *reason = "not a registry export file";
        return false;
      }
      return true;
    }
    *line = 1;
    *reason = "empty file";
    return false;
  }

  // |text| starts with '[' and has no blanks around it.
  bool ReadSection(std::string_view text, std::string* reason) {
    if (text.size() < 2 || text.back() != ']') {
      *reason = "missing ']' after the key";
      return false;
    }
    std::string_view name = text.substr(1, text.size() - 2);
    bool deletion = !name.empty() && name.front() == '-';
    if (deletion) name.remove_prefix(1);
    // Without a backslash the position is npos, so the root is the whole name and the path stays
    // empty.
    size_t backslash = name.find('\\');
    std::string_view root = name.substr(0, backslash);
    bool known_root = false;
    for (std::string_view r : kRoots) known_root |= EqualsIgnoreCase(root, r);
    if (!known_root) {
      *reason = "unknown root key";
      return false;
    }
    std::string_view path;
    if (backslash != std::string_view::npos) {
      path = name.substr(backslash + 1);
      if (!IsGoodKeyPath(path)) {
        *reason = "empty part in the key name";
        return false;
      }
    }
    in_section_ = true;
    values_ = nullptr;
    if (!deletion && (EqualsIgnoreCase(root, "HKEY_LOCAL_MACHINE") ||
                      EqualsIgnoreCase(root, "HKLM"))) {
      // The lookup creates the key even if no value follows, so HasKey finds an empty section. A
      // repeated section gets the same map and adds to it. Later insertions into a std::map do not
      // move its elements, so the pointer stays good.
      values_ = &(*keys_)[Lower(path)];
    }
    return true;
  }

  // |text| starts with '"' or '@'.
  bool ReadValue(std::string_view text, ParsedValue* parsed,
                 std::string* reason) {
    // Just past '@'. For a quoted name it goes back to 0, the opening quote, and ParseQuoted moves
    // it past the closing one.
    size_t pos = 1;
    if (text.front() == '"') {
      pos = 0;
      if (!ParseQuoted(text, &pos, &parsed->name, reason)) return false;
    }
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '=') {
      *reason = "missing '=' after the value name";
      return false;
    }
    std::string_view data = TrimLeft(text.substr(pos + 1));
    RegFile::Value& value = parsed->value;

    if (!data.empty() && data.front() == '"') {
      size_t end = 0;
      if (!ParseQuoted(data, &end, &value.data, reason)) return false;
      if (!TrimRight(data.substr(end)).empty()) {
        *reason = "unexpected text after the value";
        return false;
      }
      value.type = kRegSz;
      // The closing zero is part of the stored data, so "ab" takes three bytes.
      value.data.push_back('\0');
      return true;
    }
    if (!data.empty() && data.front() == '-') {
      if (!TrimRight(data.substr(1)).empty()) {
        *reason = "unexpected text after the value";
        return false;
      }
      parsed->remove = true;
      return true;
    }
    if (StartsWithIgnoreCase(data, "dword:")) {
      uint32_t number = 0;
      if (!ParseHex(TrimRight(data.substr(6)), 8, &number)) {
        *reason = "bad dword value";
        return false;
      }
      value.type = kRegDword;
      // Lowest byte first, whatever the machine's byte order: dword:00000102 is stored as 02 01 00
      // 00.
      for (int i = 0; i < 4; ++i) {
        value.data.push_back(static_cast<char>(number >> (8 * i) & 0xFF));
      }
      return true;
    }
    if (StartsWithIgnoreCase(data, "hex:")) {
      value.type = kRegBinary;
      return ReadHexData(data.substr(4), &value, reason);
    }
    if (StartsWithIgnoreCase(data, "hex(")) {
      // The type is written in hex. In "hex(2):41,00" the bracket closes at 5, the type is the one
      // character from 4, and the bytes start at 7.
      size_t close = data.find(')');
      if (close == std::string_view::npos ||
          !ParseHex(data.substr(4, close - 4), 8, &value.type) ||
          close + 1 >= data.size() || data[close + 1] != ':') {
        *reason = "bad value type";
        return false;
      }
      return ReadHexData(data.substr(close + 2), &value, reason);
    }
    *reason = "unknown value type";
    return false;
  }

  // The byte list after "hex...:", continued on the following lines while
  // a line ends with a backslash.
  bool ReadHexData(std::string_view first, RegFile::Value* value,
                   std::string* reason) {
    std::string list(TrimRight(first));
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      size_t kept = TrimRight(list).size();
      if (kept < list.size()) {
        // A blank before the backslash still ends the item before it.
        list.resize(kept);
        list.push_back(' ');
      }
      std::string_view next;
      if (!reader_.Next(&next)) {
        *reason = "missing continued line at the end of the file";
        return false;
      }
      // Trimming removes the indentation and puts a further backslash last, where the loop looks
      // for it. "01,\" followed by "  02" becomes "01,02".
      list.append(Trim(next));
    }
    std::string bytes;
    if (!ParseHexList(list, &bytes)) {
      *reason = "bad hex data";
      return false;
    }
    bool text_type = value->type == kRegSz || value->type == kRegExpandSz ||
                     value->type == kRegMultiSz;
    // Version 5 files write the bytes of text values in UTF-16LE.
    if (version5_ && text_type) {
      // This must come before the conversion, which would turn a last odd byte into U+FFFD instead
      // of failing.
      if (bytes.size() % 2 != 0) {
        *reason = "odd number of bytes in UTF-16 text";
        return false;
      }
      // The terminating zero shrinks with the text: 41 00 00 00 becomes "A" and one zero byte.
      value->data = Utf16LeToUtf8(bytes);
    } else {
      value->data = std::move(bytes);
    }
    return true;
  }

  LineReader reader_;
  std::map<std::string, Values>* keys_;
  bool version5_ = false;
  bool in_section_ = false;
  // The values of the current section, or nullptr when they are only read.
  Values* values_ = nullptr;
};

}  // namespace

bool RegFile::Parse(const std::string& text, const std::string& file_name,
                    std::string* err) {
  std::string_view view = text;
  std::string converted;
  // The byte order mark has to go in both cases, or the header would not match. |converted| is
  // declared outside the branch because the parser reads from it through |view|.
  if (view.size() >= 2 && view[0] == '\xFF' && view[1] == '\xFE') {
    converted = Utf16LeToUtf8(view.substr(2));
    view = converted;
  } else if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
    view.remove_prefix(3);
  }

  std::map<std::string, Values> keys;
  size_t line = 0;
  std::string reason;
  if (!Parser(view, &keys).Run(&line, &reason)) {
    // A failed parse also drops what an earlier one had loaded, so lookups then find nothing.
    keys_.clear();
    if (err != nullptr) {
      *err = file_name + ", line " + std::to_string(line) + ": " + reason;
    }
    return false;
  }
  keys_ = std::move(keys);
  return true;
}

bool RegFile::HasKey(const std::string& key) const {
  std::string lower = KeyOf(key);
  if (keys_.count(lower) != 0) return true;
  // Keys below |key| sort together right from "key\".
  lower.push_back('\\');
  // A key counts as present when only a key below it was listed. With just "software\foo\bar"
  // stored, asking for "Software\Foo" lands on that entry; "software\foobar" would not match
  // because of the added backslash.
  auto it = keys_.lower_bound(lower);
  return it != keys_.end() && it->first.compare(0, lower.size(), lower) == 0;
}

const RegFile::Value* RegFile::Find(const std::string& key,
                                    const std::string& name) const {
  // Unlike HasKey, this needs the key itself to be listed. An empty name finds the '@' value. The
  // result points into keys_, so it must not be used after another Parse.
  auto key_it = keys_.find(KeyOf(key));
  if (key_it == keys_.end()) return nullptr;
  auto value_it = key_it->second.find(Lower(name));
  return value_it == key_it->second.end() ? nullptr : &value_it->second;
}

}  // namespace korvane
