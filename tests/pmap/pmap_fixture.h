#pragma once
// A board with the kernel's early page tables loaded and paging on, as the
// machine start-up finds it just before memory sizing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "console.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/md_var.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/param.h"

class early_kernel {
 public:
  early_kernel(const std::vector<std::pair<std::string, std::string>> &settings,
               const std::vector<std::string> &env, uint32_t howto = 0, uint64_t memsize = 32u << 20) {
    board_config cfg;
    cfg.memsize = memsize;
    cfg.settings = settings;
    board_load(cfg);
    // The new board's counter 0 is unprogrammed: so is the clock code's
    // record of it, or a delay would read a counter that never moves.
    timer0_real_max_count = timer0_max_count = 0;
    pseflag = pgeflag = 0;
    EXPECT_EQ(recover_bootinfo(board_loaded().sp), 0);
    identify_cpu();
    create_pagetables();
    load_cr3(static_cast<uint32_t>(IdlePTD));
    load_cr0(rcr0() | CR0_PG | CR0_PE);
    boothowto = howto;
    kenv_test_reset();
    for (auto &t : env) env_.insert(env_.end(), t.c_str(), t.c_str() + t.size() + 1);
    env_.push_back('\0');
    env_.push_back('\0');
    kern_envp = env_.data();
    fresh_msgbuf(16384);
  }
  ~early_kernel() {
    kenv_test_reset();
    boothowto = 0;
  }

 private:
  std::vector<char> env_;
};
