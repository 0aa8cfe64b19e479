// UTF-16 names carried as UTF-8 and back, lone surrogates included.

#ifndef KORVANE_PLATFORM_WIN32_WTF8_H_
#define KORVANE_PLATFORM_WIN32_WTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane {

/// UTF-16 names carried as UTF-8, losslessly: a surrogate that is not half
/// of a pair is written as its own three bytes, as if it were a character.
/// Every sequence of 16-bit units comes back unchanged.
template <typename Char16>
std::string Wtf8FromUtf16(const Char16* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint16_t>(units[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
      const uint32_t low = static_cast<uint16_t>(units[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

/// The units that Wtf8FromUtf16 made |text| from; false for bytes that it
/// never writes (an overlong form, a stray continuation byte, a pair of
/// surrogates written as two characters).
template <typename Char16>
bool Utf16FromWtf8(const std::string& text, std::basic_string<Char16>* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const uint32_t lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t c;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4;
      c = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint32_t next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF) return false;
    if (c >= 0x10000) {
      out->push_back(static_cast<Char16>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<Char16>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      // A high surrogate written alone must not be followed by a low one
      // written alone: together they would have been one character.
      if (c >= 0xDC00 && c < 0xE000 && !out->empty() &&
          static_cast<uint16_t>(out->back()) >= 0xD800 &&
          static_cast<uint16_t>(out->back()) < 0xDC00 && i >= 3 &&
          static_cast<unsigned char>(text[i - 3]) == 0xED) {
        return false;
      }
      out->push_back(static_cast<Char16>(c));
    }
    i += length;
  }
  return true;
}

}  // namespace korvane

#endif  // KORVANE_PLATFORM_WIN32_WTF8_H_
