#pragma once
// The i386 user address-space layout (the same on every target).

#define VM_MAXUSER_ADDRESS 0xbfc00000u  // top of user space
#define KUSHMEM_ADDRESS 0xbfbff000u     // the kernel-user shared page
#define VM_USER_KERNBASE 0xc0000000u    // where a user address becomes a kernel one

#include "sys/types.h"

// The kernel submaps machine start-up carves (the clean submap holds the
// pager and buffer mappings, whose modified bits the physical map does not
// pass on to their pages).
struct kva_md_info {
  vm_offset_t buffer_sva, buffer_eva;
  vm_offset_t clean_sva, clean_eva;
  vm_offset_t pager_sva, pager_eva;
};
__BEGIN_DECLS
extern struct kva_md_info kmi;
__END_DECLS
