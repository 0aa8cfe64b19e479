// The one world of Wine that every Wine end-to-end test of the binary runs
// in.

#include "wine_harness.h"

namespace korvane::wine_test {

testing::Environment* const kWorld =
    testing::AddGlobalTestEnvironment(WineWorld::Get());

}  // namespace korvane::wine_test
