#pragma once
// The system's virtual-memory and event counters. Each CPU keeps a copy in
// its per-CPU record that code running there may increment instead.

#include "sys/types.h"

struct vmmeter {
  // System events.
  uint32_t v_swtch;              // context switches
  uint32_t v_trap;               // traps
  uint32_t v_syscall;            // system calls
  uint32_t v_intr;               // device interrupts
  uint32_t v_soft;               // software interrupts
  // Virtual memory events.
  uint32_t v_vm_faults;
  uint32_t v_cow_faults;
  uint32_t v_cow_optim;
  uint32_t v_zfod;
  uint32_t v_ozfod;
  uint32_t v_swapin;
  uint32_t v_swapout;
  uint32_t v_swappgsin;
  uint32_t v_swappgsout;
  uint32_t v_vnodein;
  uint32_t v_vnodeout;
  uint32_t v_vnodepgsin;
  uint32_t v_vnodepgsout;
  uint32_t v_intrans;
  uint32_t v_reactivated;
  uint32_t v_pdwakeups;
  uint32_t v_pdpages;
  uint32_t v_dfree;
  uint32_t v_pfree;
  uint32_t v_tfree;
  // Page counts and thresholds.
  uint32_t v_page_size;
  uint32_t v_page_count;
  uint32_t v_free_reserved;
  uint32_t v_free_target;
  uint32_t v_free_min;
  uint32_t v_free_count;
  uint32_t v_wire_count;
  uint32_t v_active_count;
  uint32_t v_inactive_target;
  uint32_t v_inactive_count;
  uint32_t v_cache_count;
  uint32_t v_cache_min;
  uint32_t v_cache_max;
  uint32_t v_pageout_free_min;
  uint32_t v_interrupt_free_min;
  uint32_t v_free_severe;
  // Process creation.
  uint32_t v_forks;
  uint32_t v_vforks;
  uint32_t v_rforks;
  uint32_t v_kthreads;
  uint32_t v_forkpages;
  uint32_t v_vforkpages;
  uint32_t v_rforkpages;
  uint32_t v_kthreadpages;
};
static_assert(sizeof(struct vmmeter) == 49 * 4);

__BEGIN_DECLS
extern struct vmmeter cnt;  // the system-wide counters
__END_DECLS
