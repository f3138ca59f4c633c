// Every kernel test binary starts as the machine does: with a console chosen
// among the console records, so console output reaches the board's line.
// When the board ends the process inside a case (a kernel waiting for
// console input that never comes is stopped with the halt status), a case
// whose checks failed ends it with a failure status.

#include <gtest/gtest.h>

#include "hosted/board.h"
#include "sys/cons.h"

namespace {

class console_environment : public testing::Environment {
 public:
  void SetUp() override { cninit(); }
};

[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new console_environment);

int exit_status_of(int status) { return status == BOARD_EXIT_HALT && testing::Test::HasFailure() ? 1 : status; }

[[maybe_unused]] const bool hooked = (board_exit_status_of = exit_status_of, true);

}  // namespace
