/*
 * Runs korvane on a platform that main owns until the run returns.
 */
#include <memory>

#include "korvane.h"
#include "platform.h"

int main(int argc, char** argv) {
  std::unique_ptr<korvane::Platform> platform =
      korvane::CreateSystemPlatform(argc, argv);
  return korvane::RunKorvane(platform.get());
}
