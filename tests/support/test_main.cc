// The main of every kernel test binary: a case runs in a process of its
// own, forked by the binary's case server when ctest asks through
// case_client, or started for it alone.

#include <gtest/gtest.h>

#include "support/case_server.h"

int main(int argc, char **argv) {
  serve_cases_if_asked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
