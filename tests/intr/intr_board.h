#pragma once
// A booted-enough machine for the interrupt and clock tests: a fresh board
// with the given settings, the registry, the 8259A pair programmed and its
// sources registered, and a running thread; plus the delivery of what the
// board's controller signals, as the CPU's interrupt window does.

#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "kmem_hooks.h"
#include "sys/interrupt.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"

class IntrBoard : public ::testing::Test {
 protected:
  struct proc p = {};
  struct thread td = {};

  void boot(std::vector<std::pair<std::string, std::string>> settings = {}) {
    board_config cfg;
    cfg.settings = std::move(settings);
    board_load(cfg);
    kernel_locks_start();
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    memset(intrcnt, 0, sizeof(uint32_t) * INTRCNT_COUNT);
    intr_init(nullptr);
    elcr_found = 0;
    (void)elcr_probe();
    atpic_startup();
    kmem::log().clear();
  }
  void TearDown() override { __pcpu.pc_curthread = nullptr; }

  struct irq_frame {
    int32_t vec;
    struct trapframe tf;
  };
  // The interrupt window: takes what the controller signals through the
  // 8259A entry points. Returns the IRQs delivered.
  static std::vector<int> deliver() {
    std::vector<int> irqs;
    while (board_pic_intr()) {
      int vec = board_pic_acknowledge();
      irq_frame f = {};
      f.vec = vec - IDT_IO_INTS;
      f.tf.tf_cs = 0x20;
      f.tf.tf_eflags = 0x202;
      irqs.push_back(f.vec);
      atpic_handle_intr(reinterpret_cast<struct intrframe *>(&f));
    }
    return irqs;
  }
};
