/*
 * Lower-cases UTF-8 text one character at a time, leaving the first as it is.
 * Utf8LowerCaseAfterFirst takes a code point and its length from Decode, maps it with
 * UnicodeLocale::Lower and appends it with Encode. Its index moves by the length read, not the
 * length written, because the two can differ. A byte that Decode rejects is copied alone, and
 * decoding resumes at the next one.
 */
#include "utf8_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace korvane {

namespace {

// Decodes the character at |i|: its code point and byte length, or false
// when the bytes there are no valid UTF-8 (overlong forms and surrogates
// included).
bool Decode(const std::string& s, size_t i, uint32_t* cp, size_t* length) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  uint32_t min;
  if (lead < 0x80) {
    *cp = lead;
    *length = 1;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    *cp = lead & 0x1Fu;
    *length = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    *cp = lead & 0x0Fu;
    *length = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    *cp = lead & 0x07u;
    *length = 4;
    min = 0x10000;
  } else {
    return false;
  }
  // Callers keep |i| below the size, so the subtraction cannot wrap; a sequence cut short by the
  // end of the text fails before the loop reads past it.
  if (s.size() - i < *length) return false;
  for (size_t k = 1; k < *length; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    *cp = *cp << 6 | (c & 0x3Fu);
  }
  // |min| rejects overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 decodes to
  // 0x110000, past the upper limit.
  return *cp >= min && *cp <= 0x10FFFF && (*cp < 0xD800 || *cp > 0xDFFF);
}

void Encode(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode case tables, independent of the user's locale:
// C.UTF-8 is built into the C library. Where it is missing, only ASCII
// letters are lowered.
class UnicodeLocale {
 public:
  UnicodeLocale() {
    locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale_ == static_cast<locale_t>(0))
      locale_ = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
  }
  ~UnicodeLocale() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  UnicodeLocale(const UnicodeLocale&) = delete;
  UnicodeLocale& operator=(const UnicodeLocale&) = delete;

  uint32_t Lower(uint32_t cp) const;

 private:
  locale_t locale_;
};

uint32_t UnicodeLocale::Lower(uint32_t cp) const {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp < 0x80 || locale_ == static_cast<locale_t>(0)) return cp;
  const wint_t lower = towlower_l(static_cast<wint_t>(cp), locale_);
  const uint32_t result = static_cast<uint32_t>(lower);
  // An answer that is no code point, such as WEOF, gives way to |cp|, so Encode can write the
  // result as valid UTF-8.
  return result <= 0x10FFFF && (result < 0xD800 || result > 0xDFFF) ? result
                                                                    : cp;
}

}  // namespace

std::string Utf8LowerCaseAfterFirst(const std::string& text) {
  const UnicodeLocale unicode;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t length;
    if (!Decode(text, i, &cp, &length)) {
      // One byte is passed over, not the length its lead promised: in A D0 Z the D0 is copied and
      // the Z still lowered.
      out += text[i++];
      continue;
    }
    // This tests the byte index, so after an invalid first byte no character is exempt: FF A B
    // becomes FF a b.
    if (i == 0) {
      out.append(text, 0, length);
    } else {
      Encode(unicode.Lower(cp), &out);
    }
    i += length;
  }
  return out;
}

}  // namespace korvane
