// A daemon's acknowledgement memory.
// interim: the routing socket's acknowledgement service is not written
// yet, so no entry is ever taken: formatting lays the free list
// out and releasing the pending entries lays it out again. The routing
// socket's acknowledgement code replaces this file.

#include "netrtsock/rts_ackmem.h"

#include "sys/proc.h"

namespace {
// Entry i holds the index of the next free entry in its first word; entry
// 0 is reserved and the last free one points to 0.
void lay_free_list(vm_offset_t kva, size_t len) {
  uint32_t n = static_cast<uint32_t>(len / KUACK_ENTRY_SIZE);
  auto *entries = reinterpret_cast<uint32_t(*)[2]>(kva);
  entries[0][0] = entries[0][1] = 0;
  for (uint32_t i = 1; i < n; i++) {
    entries[i][0] = i + 1 < n ? i + 1 : 0;
    entries[i][1] = 0;
  }
}
}  // namespace

extern "C" int proc_needs_ack(struct proc *p) { return p != nullptr && p->p_ack_base != 0; }

extern "C" void kuackmem_init(struct proc *p, vm_offset_t kva, size_t len) {
  lay_free_list(kva, len);
  p->p_ack_next_free = 1;
}

extern "C" void clean_ack_mem(struct proc *p) {
  if (p->p_ack_base == 0) return;
  lay_free_list(p->p_ack_base, KUACK_MEM_SIZE);
  p->p_ack_next_free = 1;
}
