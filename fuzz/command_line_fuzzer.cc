// HasArgument on arbitrary raw command lines, and on the command line the
// POSIX platform builds from an argument vector: there the program must see
// an argument exactly when one of the arguments after its name is not empty.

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
  bool any_argument = false;
  for (size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i].data());
    if (i > 0 && !args[i].empty()) any_argument = true;
  }
  argv.push_back(nullptr);
  std::unique_ptr<Platform> platform =
      CreateSystemPlatform(static_cast<int>(args.size()), argv.data());
  FUZZ_CHECK(HasArgument(platform->CommandLine()) == any_argument);
}

}  // namespace
}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvane::HasArgument(text);
  korvane::CheckArgumentVector(text);
  return 0;
}
