#include "texts.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace korvane {
namespace {

// A failure comes back as a marker text, which then shows up in the failed comparison.
std::string ToCp1251(const std::string& utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  std::string in = utf8;
  std::string out(in.size() * 2 + 1, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (result == static_cast<size_t>(-1)) return "<not convertible>";
  // iconv lowers |out_left| by what it wrote, so the difference is the length of the result.
  out.resize(out.size() - out_left);
  return out;
}

TEST(TextsTest, Windows1251TableHoldsTheSameTexts) {
  const char* Texts::*const kFields[] = {
      &Texts::no_argument,       &Texts::ini_missing,
      &Texts::no_package_key,    &Texts::no_working_path,
      &Texts::no_working_folder, &Texts::already_unpacked,
      &Texts::mover_ends,        &Texts::copy_failed,
      &Texts::update_held,
  };
  for (auto field : kFields) {
    SCOPED_TRACE(kTextsUtf8.*field);
    EXPECT_EQ(ToCp1251(kTextsUtf8.*field), std::string(kTextsCp1251.*field));
  }
}

TEST(TextsTest, Wording) {
  EXPECT_STREQ("Цей модуль не призначений для запуску вручну!",
               kTextsUtf8.no_argument);
  EXPECT_STREQ("Файл softname.ini не знайдено!", kTextsUtf8.ini_missing);
  EXPECT_STREQ("Помилка під час копіювання файлу ", kTextsUtf8.copy_failed);
  // Spelled in bytes, so this check does not depend on iconv.
  EXPECT_STREQ(
      "\xD4\xE0\xE9\xEB softname.ini \xED\xE5 "
      "\xE7\xED\xE0\xE9\xE4\xE5\xED\xEE!",
      kTextsCp1251.ini_missing);
}

}  // namespace
}  // namespace korvane
