#pragma once
// The system-wide memory summary exported as vm.vmtotal.

#include "sys/types.h"

struct vmtotal {
  int16_t runnable;   // threads on a run queue or running
  int16_t disk_wait;  // threads in short waits (priority 84 or better)
  int16_t page_wait;  // processes with paging in progress on an object they map
  int16_t sleeping;   // threads in long waits
  int16_t swapped;    // threads blocked on a lock, swapped out, or runnable off the queues
  int16_t pad;
  int32_t virt_total;  // pages of all objects but device ones
  int32_t virt_active;  // ... of objects mapped by user processes
  int32_t real_total;   // resident pages of those objects
  int32_t real_active;
  int32_t virt_shared;  // pages of objects with two or more shadows
  int32_t virt_shared_active;
  int32_t real_shared;
  int32_t real_shared_active;
  int32_t free_pages;  // free and cached pages
};
static_assert(sizeof(struct vmtotal) == 48);

__BEGIN_DECLS
void vmtotal_compute(struct vmtotal *total);
struct sysctl_oid;
struct sysctl_req;
int vmtotal(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
__END_DECLS
