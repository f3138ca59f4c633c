// Whole boots of small boards: the contiguous pool's size table starts at
// 128 MiB, and start-up must still leave the kernel its minimum of ordinary
// pages (16 MiB) however small the board, or the kernel waits for memory
// for ever while it starts its first threads. Init, whose first code is
// replaced here, says how start-up shared the pages out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "board.h"
#include "sys/param.h"
#include "vm/vm_page.h"

namespace {

constexpr int kDone = 45;
constexpr unsigned kBootSeconds = 120;  // a boot that waits for memory for ever ends here
constexpr uint32_t kMinOrdinary = (16u << 20) / PAGE_SIZE;
constexpr uint32_t kFirstRow = 5792;  // the size table's pool for boards up to 128 MiB

const char *share(uint32_t n, uint32_t mark) { return n < mark ? "below" : n == mark ? "at" : "above"; }

}  // namespace

extern "C" void start_init(void *, struct trapframe *) {
  // Counted from the page records, whatever the counters include: every
  // frame start-up entered has its address, and pool pages keep their mark
  // while they are in use.
  uint32_t pool = 0, ordinary = 0;
  for (long i = 0; i < vm_page_array_size; i++) {
    if (vm_page_array[i].phys_addr == 0) continue;
    if (vm_page_array[i].flags & PG_PHYS_CONTIG)
      pool++;
    else
      ordinary++;
  }
  if (pool == 0)
    fprintf(stderr, "no pool");
  else
    fprintf(stderr, "pool %s the table's row", share(pool, kFirstRow));
  fprintf(stderr, ", ordinary pages %s the minimum\n", share(ordinary, kMinOrdinary));
  _exit(kDone);
}

namespace {

struct board_case {
  uint32_t mib;
  const char *said;
};

class SmallBoardBoot : public ::testing::TestWithParam<board_case> {};

TEST_P(SmallBoardBoot, StartUpLeavesTheKernelItsOrdinaryPages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const board_case &c = GetParam();
  EXPECT_EXIT(
      {
        alarm(kBootSeconds);
        board_config cfg;
        cfg.memsize = static_cast<uint64_t>(c.mib) << 20;
        cfg.settings.push_back({"clock", "virtual"});
        board_load(cfg);
        board_enter();
      },
      ::testing::ExitedWithCode(kDone), std::string(c.said) + "\n");
}

// 16 MiB holds fewer pages than the minimum: no pool at all. At 32 MiB the
// pool gets what the minimum leaves, at 48 MiB its whole row.
INSTANTIATE_TEST_SUITE_P(Sizes, SmallBoardBoot,
                         ::testing::Values(board_case{16, "no pool, ordinary pages below the minimum"},
                                           board_case{32, "pool below the table's row, ordinary pages at the minimum"},
                                           board_case{48, "pool at the table's row, ordinary pages above the minimum"}),
                         [](const auto &info) { return std::to_string(info.param.mib) + "MiB"; });

}  // namespace
