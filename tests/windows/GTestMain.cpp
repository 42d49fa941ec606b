// GoogleTest's main for the Windows build, less the cases that cannot hold there. Each test
// program's skipped cases, with the reason, stand where it is defined (wem_skip_on_windows); they
// are filtered out before listing, so CTest never registers them.
#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv) {
  const std::string skipped = WEM_SKIPPED_CASES;
  if (!skipped.empty()) GTEST_FLAG_SET(filter, "-" + skipped);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
