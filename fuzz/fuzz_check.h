#ifndef KORVANE_FUZZ_FUZZ_CHECK_H_
#define KORVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

// Stops the run when a property of the code under test fails to hold, so
// that libFuzzer saves the input as a crash.
#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (false)

#endif  // KORVANE_FUZZ_FUZZ_CHECK_H_
