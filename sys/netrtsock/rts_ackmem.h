#pragma once
// A daemon's acknowledgement memory: 8-byte entries, entry 0 reserved, the
// rest on a free list; the kernel marks there which applied objects were
// acknowledged.

#include "sys/cdefs.h"
#include "sys/types.h"

struct proc;

#define KUACK_MEM_SIZE 0x10000
#define KUACK_ENTRY_SIZE 8

__BEGIN_DECLS
int proc_needs_ack(struct proc *p);  // p exists and has acknowledgement memory
void kuackmem_init(struct proc *p, vm_offset_t kva, size_t len);
void clean_ack_mem(struct proc *p);  // releases every pending entry
__END_DECLS
