#pragma once
// A kernel whose virtual-memory system has started for real on the hosted
// board: early page tables, memory sizing and the kernel physical map, then
// the VM start-up and the kernel allocator over the real kernel map. Each
// test runs in a process of its own, so the start-up happens once per test.

#include <gtest/gtest.h>

#include "pmap_fixture.h"
#include "machine/memsize.h"
#include "sys/bootparam.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "vm/pmap.h"
#include "vm/uma_int.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"


class VmKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(uma_started()) << "kernel memory was used before the VM start-up (it starts once per process: "
                                    "run one case per process, as ctest does)";
    k_ = new early_kernel({}, {}, 0, board_memory());
    kernel_vm_end = 0;
    getmemsize(physfree);
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    vm_mem_init(nullptr);
    uma_kmem_bootstrap();
    // What the page-out daemon sets first when a booted kernel starts it
    // (after the start-up's memory parameters, of which it reads one).
    lockable_mem_ratio = 1;
    vm_pageout_init_targets();
  }
  void TearDown() override { delete k_; }
  // The board's memory: every page of it is tested at start-up, so a
  // fixture asks for more only when its cases need it.
  virtual uint64_t board_memory() const { return 32u << 20; }

  // The map entry holding va, or null.
  static vm_map_entry_t entry_at(vm_map_t map, vm_offset_t va) {
    vm_map_entry_t e;
    vm_map_lock_read(map);
    bool found = vm_map_lookup_entry(map, va, &e);
    vm_map_unlock_read(map);
    return found ? e : nullptr;
  }

  early_kernel *k_ = nullptr;
};
