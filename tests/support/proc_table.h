#pragma once
// Fixture processes in the kernel's process table: on allproc and in the
// pid hash as fork leaves them, or on zombproc as exit does. The table is
// started (procinit) the first time a binary needs it. Binaries whose
// kernel cannot make zones (procinit's process zone) use proc_table_link
// alone: the list and its lock, for the code that walks every process.

#include "sys/lock.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sx.h"

extern "C" int maxproc;

inline void proc_table_start() {
  if ((allproc_lock.lock_object.lo_flags & LO_INITIALIZED) != 0) return;
  if (maxproc == 0) maxproc = 64;
  procinit();
}

inline void proc_table_link_start() {
  if ((allproc_lock.lock_object.lo_flags & LO_INITIALIZED) == 0) sx_init(&allproc_lock, "allproc");
}

inline void proc_table_link(struct proc *p) {
  proc_table_link_start();
  sx_xlock(&allproc_lock);
  list<proc, &proc::p_list>::of(allproc).insert_head(p);
  sx_xunlock(&allproc_lock);
}

inline void proc_table_unlink(struct proc *p) {
  sx_xlock(&allproc_lock);
  list<proc, &proc::p_list>::remove(p);
  sx_xunlock(&allproc_lock);
}

inline void proc_table_add(struct proc *p) {
  proc_table_start();
  sx_xlock(&allproc_lock);
  proc_hash_insert(p);
  sx_xunlock(&allproc_lock);
}

// Moves a live fixture process to zombproc and out of the pid hash.
inline void proc_table_make_zombie(struct proc *p) {
  sx_xlock(&allproc_lock);
  list<proc, &proc::p_list>::remove(p);
  list<proc, &proc::p_hash>::remove(p);
  list<proc, &proc::p_list>::of(zombproc).insert_head(p);
  p->p_state = PRS_ZOMBIE;
  sx_xunlock(&allproc_lock);
}

inline void proc_table_remove(struct proc *p) {
  sx_xlock(&allproc_lock);
  list<proc, &proc::p_list>::remove(p);
  if (p->p_state != PRS_ZOMBIE) list<proc, &proc::p_hash>::remove(p);
  sx_xunlock(&allproc_lock);
}
