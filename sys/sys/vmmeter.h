#pragma once
// System-wide VM and event counters.

#include "sys/types.h"

struct vmmeter {
  uint32_t v_swtch;       // context switches
  uint32_t v_soft;        // software interrupts
  uint32_t v_page_count;  // physical pages managed by the VM system
  uint32_t v_free_min;    // free pages below which only system allocations proceed
  uint32_t v_free_count;  // free pages
  uint32_t v_wire_count;  // wired pages
};

__BEGIN_DECLS
extern struct vmmeter cnt;
__END_DECLS
