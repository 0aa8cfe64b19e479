#include "utf8_case.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Utf8CaseTest, LowersEveryCharacterAfterTheFirst) {
  // The test runs in the C locale: the user's LC_CTYPE makes no difference.
  const struct {
    std::string text, lowered;
  } kCases[] = {
      {"", ""},
      {"korvane", "korvane"},
      {"KORVANE", "Korvane"},
      {"A-1_[Z]@", "A-1_[z]@"},
      {"ПРОГРАМА", "Програма"},
      {"ҐЄІЇЁ", "Ґєіїё"},
      {"ÄÖÜX", "Äöüx"},
      {"ĄĆĘŁŃÓŚŹŻŸ", "Ąćęłńóśźżÿ"},
      {"ΣΟΦΊΑ", "Σοφία"},
      // The first character stays as it is, however long.
      {"ÄRGER", "Ärger"},
      {"äBC", "äbc"},
      {"𐐀𐐀", "𐐀𐐨"},
      // Lower case may take fewer or more bytes.
      {"Aİ\u212A", "Aik"},
      {"AȺ", "Aⱥ"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.lowered, Utf8LowerCaseAfterFirst(c.text));
  }
}

TEST(Utf8CaseTest, BytesThatAreNoUtf8StayAsTheyAre) {
  const struct {
    const char* name;
    std::string text, lowered;
  } kCases[] = {
      {"Windows-1251 bytes", "\xCF\xD0\xCE", "\xCF\xD0\xCE"},
      {"lone continuation byte", "A\x80Z", "A\x80z"},
      {"overlong form", "A\xC0\x80Z", "A\xC0\x80z"},
      {"surrogate", "A\xED\xA0\x80Z", "A\xED\xA0\x80z"},
      {"beyond U+10FFFF", "A\xF4\x90\x80\x80Z", "A\xF4\x90\x80\x80z"},
      {"cut short at the end", "AB\xD0", "Ab\xD0"},
      {"cut short before a letter", "A\xD0Z", "A\xD0z"},
      {"first byte invalid",
       "\xFF"
       "AB",
       "\xFF"
       "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lowered, Utf8LowerCaseAfterFirst(c.text));
  }
}

}  // namespace
}  // namespace korvane
