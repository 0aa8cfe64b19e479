// HasArgument on arbitrary raw command lines, and on the command line the
// POSIX platform builds from an argument vector: there the program's name,
// whatever it holds, is one word, and the arguments count as the same text
// after a plain name would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_check.h"
#include "platform.h"

namespace korvane {
namespace {

// The input cut at zero bytes, as the system passes argv: no argument holds
// a zero byte.
std::vector<std::string> ArgumentVector(const std::string& text) {
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return args;
    start = end + 1;
  }
}

void CheckArgumentVector(const std::string& text) {
  std::vector<std::string> args = ArgumentVector(text);
  std::vector<char*> argv;
  std::string rest;  // the arguments joined with blanks
  bool word_character = false;
  bool only_separators = true;
  for (size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i].data());
    if (i == 0) continue;
    if (i > 1) rest += ' ';
    rest += args[i];
    for (char c : args[i]) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u > 32 && c != '"') word_character = true;
      if (u > 32) only_separators = false;
    }
  }
  argv.push_back(nullptr);
  std::unique_ptr<Platform> platform =
      CreateSystemPlatform(static_cast<int>(args.size()), argv.data());
  const bool has_argument = HasArgument(platform->CommandLine());
  FUZZ_CHECK(has_argument == HasArgument("korvane " + rest));
  // A character other than a separator or a quote always makes a word;
  // separators alone never do.
  if (word_character) FUZZ_CHECK(has_argument);
  if (only_separators) FUZZ_CHECK(!has_argument);
}

}  // namespace
}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvane::HasArgument(text);
  korvane::CheckArgumentVector(text);
  return 0;
}
