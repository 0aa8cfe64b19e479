// Tests of the lossless UTF-16 and UTF-8 conversion of names.

#include "win32/wtf8.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Each case is checked in both directions, so an error made alike by encoder and decoder still
// fails against the written bytes. For the pair, 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, hence four bytes.
TEST(Wtf8Test, EveryUnitSequenceComesBackUnchanged) {
  struct Case {
    const char* what;
    std::u16string units;
    std::string bytes;
  };
  // The literal for the lone high surrogate is split before its a, because a hex escape would take
  // that letter in as one more digit.
  const Case cases[] = {
      {"ASCII", u"a.dll", "a.dll"},
      {"Cyrillic", u"\u041f\u0456", "\xD0\x9F\xD1\x96"},
      {"fullwidth reverse solidus", u"..\uFF3Cx", "..\xEF\xBC\xBCx"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string(1, char16_t(0xD800)) + u"a",
       "\xED\xA0\x80"
       "a"},
      {"lone low", std::u16string(1, char16_t(0xDFFF)), "\xED\xBF\xBF"},
      {"low then high", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xED\xB0\x80\xED\xA0\x80"},
      {"high at the end", u"x" + std::u16string(1, char16_t(0xDBFF)),
       "x\xED\xAF\xBF"},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes, Wtf8FromUtf16(c.units.data(), c.units.size()));
    std::u16string back;
    ASSERT_TRUE(Utf16FromWtf8(c.bytes, &back));
    EXPECT_EQ(c.units, back);
  }
}

// The last entry decodes to 0xD83D and then 0xDE00, which the encoder would have joined into one
// four-byte character. F4 90 80 80 comes to 0x110000, one past the limit.
TEST(Wtf8Test, BytesItNeverWritesAreRefused) {
  const std::string refused[] = {
      "\x80",                      // stray continuation
      "\xC0\xAF",                  // overlong '/'
      "\xE0\x80\xAF",              // overlong '/'
      "\xC3",                      // cut short
      "a\xE2\x82",                 // cut short
      "\xF4\x90\x80\x80",          // beyond U+10FFFF
      "\xFF",                      // never a lead byte
      "\xED\xA0\xBD\xED\xB8\x80",  // a pair written as two characters
  };
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    std::u16string units;
    EXPECT_FALSE(Utf16FromWtf8(bytes, &units));
  }
}

}  // namespace
}  // namespace korvane
