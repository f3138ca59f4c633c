// The virtual-memory counters and their export: vm.stats, the vm.vmtotal
// summary of processes and memory, and the load averages.

#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/vm_map.h"
#include "vm/vm_meter.h"
#include "vm/vm_object.h"

// Holds the global counters and answers the sysctl requests that export them. The summary is built
// in three passes: clear the active mark on the objects, walk the processes to tally threads and
// mark what their maps refer to, then add up object sizes by those marks. The mark lives in each
// object's flags, so the passes must run in this order. Single counters take a shorter path, where
// one handler serves them all and finds the field from the address it was registered with.
struct vmmeter cnt;

namespace {

// The bound is inclusive: a sleeper at priority 84 counts as a disk wait, one at 85 as sleeping.
constexpr int kShortWaitPriority = 84;

// How a thread counts in the summary, by its state and inhibitors.
void classify_thread(const struct thread *td, struct vmtotal *t) {
  // Adds the thread to at most one tally; a state or inhibitor not named here adds nothing. The
  // caller holds sched_lock, so the state, inhibitors and priority are read together.
  switch (td->td_state) {
    case TDS_RUNQ:
    case TDS_RUNNING:
      t->runnable++;
      return;
    case TDS_CAN_RUN:
      t->swapped++;
      return;
    case TDS_INHIBITED:
      // A lock inhibitor decides the case whatever else is set, while the swapped bit must stand
      // alone. A thread with both TDI_SWAPPED and TDI_SLEEPING therefore falls to the next test
      // and is sorted by priority.
      if ((td->td_inhibitors & TDI_LOCK) != 0 || td->td_inhibitors == TDI_SWAPPED) {
        t->swapped++;
      } else if (td->td_inhibitors & (TDI_SLEEPING | TDI_IWAIT | TDI_SUSPENDED)) {
        if (td->td_priority <= kShortWaitPriority)
          t->disk_wait++;
        else
          t->sleeping++;
      }
      return;
    default:
      return;
  }
}

// Marks the objects a process maps as active; tells whether paging is in
// progress on any of them.
bool mark_mapped_objects(struct proc *p) {
  // A process without an address space maps nothing, so it reports no paging.
  if (p->p_vmspace == nullptr) return false;
  vm_map_t map = &p->p_vmspace->vm_map;
  int pip = 0;
  vm_map_lock_read(map);
  for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
    // A submap entry keeps a map in the union, so reading vm_object from it would treat a map as
    // an object. Objects reachable only through the submap are not marked here.
    if ((e->eflags & ENTRY_SUBMAP) != 0) continue;
    vm_object_t obj = e->object.vm_object;
    if (obj == nullptr) continue;
    VM_OBJECT_LOCK(obj);
    obj->flags |= OBJ_SEEN_ACTIVE;
    // Or-ing gathers the counts without stopping early, since the remaining objects still need
    // their mark. Only zero or nonzero matters: counts of 1 and 2 give 3, which is not a total.
    pip |= obj->pip;
    VM_OBJECT_UNLOCK(obj);
  }
  vm_map_unlock_read(map);
  return pip != 0;
}

}  // namespace

// Takes and drops its locks pass by pass, so the result is no single snapshot: objects and
// processes may come and go in between. It may sleep on allproc_lock and on the map locks, so the
// caller must not hold a mutex.
extern "C" void vmtotal_compute(struct vmtotal *t) {
  // Most tallies below only add to what is there, so they must start from zero.
  bzero(t, sizeof *t);
  // The object list is made with the first object.
  bool objects = mtx_initialized(&vm_object_list_mtx);
  // Objects whose lock is taken keep last time's mark: the active figures
  // may come out too high, never is the lock order reversed.
  if (objects) mtx_lock(&vm_object_list_mtx);
  for (vm_object_t obj = objects ? vm_object_list.first() : nullptr; obj != nullptr;
       obj = decltype(vm_object_list)::next(obj)) {
    if (!VM_OBJECT_TRYLOCK(obj)) continue;
    vm_object_clear_flag(obj, OBJ_SEEN_ACTIVE);
    VM_OBJECT_UNLOCK(obj);
  }
  // Dropped before the process walk, because a mutex may not be held while sleeping for an sx
  // lock.
  if (objects) mtx_unlock(&vm_object_list_mtx);

  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr; p = p->p_list.le_next) {
    // Skipped processes add no threads and mark no objects; what they alone map can still count in
    // the totals, but not as active.
    if ((p->p_flag & P_SYSTEM) != 0 || p->p_state == PRS_NEW) continue;
    mtx_lock_spin(&sched_lock);
    for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
      for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) classify_thread(td, t);
    // The spin lock has to go before the maps are visited, since locking a map can sleep.
    // allproc_lock stays held and keeps the list walkable.
    mtx_unlock_spin(&sched_lock);
    // Adds one per process with paging under way, however many of its objects are involved.
    if (mark_mapped_objects(p)) t->page_wait++;
  }
  sx_sunlock(&allproc_lock);

  // Sizes are read without the object locks.
  if (objects) mtx_lock(&vm_object_list_mtx);
  for (vm_object_t obj = objects ? vm_object_list.first() : nullptr; obj != nullptr;
       obj = decltype(vm_object_list)::next(obj)) {
    // Device objects stay out of every figure, even when the walk above marked them active.
    if (obj->type == OBJT_DEVICE) continue;
    int32_t size = static_cast<int32_t>(static_cast<uint32_t>(obj->size));
    bool active = (obj->flags & OBJ_SEEN_ACTIVE) != 0;
    // Sharing is judged by the number of shadows, not by how many maps refer to the object.
    bool shared = obj->shadow_count >= 2;
    // Each object is counted once, however many processes map it. With size 10, 4 resident pages,
    // the active mark and two shadows, it adds 10 to all four virtual figures and 4 to all four
    // real ones; with one shadow, only to the total and active pairs.
    t->virt_total += size;
    t->real_total += obj->resident_count;
    if (active) {
      t->virt_active += size;
      t->real_active += obj->resident_count;
    }
    if (shared) {
      t->virt_shared += size;
      t->real_shared += obj->resident_count;
      if (active) {
        t->virt_shared_active += size;
        t->real_shared_active += obj->resident_count;
      }
    }
  }
  if (objects) mtx_unlock(&vm_object_list_mtx);
  // Cached pages count as free here.
  t->free_pages = static_cast<int32_t>(cnt.v_free_count + cnt.v_cache_count);
}

extern "C" int vmtotal(SYSCTL_HANDLER_ARGS) {
  struct vmtotal total;
  vmtotal_compute(&total);
  return sysctl_handle_opaque(oidp, &total, sizeof total, req);
}

namespace {

int sysctl_vm_loadavg(SYSCTL_HANDLER_ARGS) {
  return sysctl_handle_opaque(oidp, &averunnable, sizeof averunnable, req);
}
// The structure is exported as raw bytes, so a change in its size stops the build.
static_assert(sizeof(struct loadavg) == 16);

// One counter: the global value plus this processor's own copy.
int vcnt(SYSCTL_HANDLER_ARGS) {
  // arg1 must point into cnt: its byte distance from the start picks the same field in the
  // per-processor copy, which therefore needs the same layout. A field 8 bytes into cnt is read 8
  // bytes into the copy.
  auto off = static_cast<size_t>(static_cast<const char *>(arg1) - reinterpret_cast<const char *>(&cnt));
  uint32_t count = *static_cast<const uint32_t *>(arg1);
  count += *reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(PCPU_PTR(cnt)) + off);
  return SYSCTL_OUT(req, &count, sizeof count);
}

}  // namespace

SYSCTL_PROC(_vm, 1, vmtotal, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, vmtotal, "S,vmtotal",
            "System virtual memory statistics");
SYSCTL_PROC(_vm, 2, loadavg, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_vm_loadavg, "S,loadavg",
            "Machine loadaverage history");

SYSCTL_NODE(_vm, OID_AUTO, stats, CTLFLAG_RW, nullptr, "VM meter stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, sys, CTLFLAG_RW, nullptr, "VM meter sys stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, vm, CTLFLAG_RW, nullptr, "VM meter vm stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, misc, CTLFLAG_RW, nullptr, "VM meter misc stats");

// The field name also becomes the sysctl name. The field must be 32 bits wide, as vcnt reads and
// returns exactly that much.
#define VCNT(parent, field, descr) \
  SYSCTL_PROC(parent, OID_AUTO, field, CTLTYPE_UINT | CTLFLAG_RD, &cnt.field, 0, vcnt, "IU", descr)

VCNT(_vm_stats_sys, v_swtch, "Context switches");
VCNT(_vm_stats_sys, v_trap, "Traps");
VCNT(_vm_stats_sys, v_syscall, "Syscalls");
VCNT(_vm_stats_sys, v_intr, "Hardware interrupts");
VCNT(_vm_stats_sys, v_soft, "Software interrupts");
VCNT(_vm_stats_vm, v_vm_faults, "VM faults");
VCNT(_vm_stats_vm, v_cow_faults, "COW faults");
VCNT(_vm_stats_vm, v_cow_optim, "Optimized COW faults");
VCNT(_vm_stats_vm, v_zfod, "Zero fill");
VCNT(_vm_stats_vm, v_ozfod, "Optimized zero fill");
VCNT(_vm_stats_vm, v_swapin, "Swapin operations");
VCNT(_vm_stats_vm, v_swapout, "Swapout operations");
VCNT(_vm_stats_vm, v_swappgsin, "Swapin pages");
VCNT(_vm_stats_vm, v_swappgsout, "Swapout pages");
VCNT(_vm_stats_vm, v_vnodein, "Vnodein operations");
VCNT(_vm_stats_vm, v_vnodeout, "Vnodeout operations");
VCNT(_vm_stats_vm, v_vnodepgsin, "Vnodein pages");
VCNT(_vm_stats_vm, v_vnodepgsout, "Vnodeout pages");
VCNT(_vm_stats_vm, v_intrans, "In transit page blocking");
VCNT(_vm_stats_vm, v_reactivated, "Reactivated pages");
VCNT(_vm_stats_vm, v_pdwakeups, "Pagedaemon wakeups");
VCNT(_vm_stats_vm, v_pdpages, "Pagedaemon page scans");
VCNT(_vm_stats_vm, v_dfree, "");
VCNT(_vm_stats_vm, v_pfree, "");
VCNT(_vm_stats_vm, v_tfree, "");
// Levels and limits go through the same sum as event counts, so anything stored in the
// per-processor copy of such a field would be added to the value reported.
VCNT(_vm_stats_vm, v_page_size, "");
VCNT(_vm_stats_vm, v_page_count, "");
VCNT(_vm_stats_vm, v_free_reserved, "");
VCNT(_vm_stats_vm, v_free_target, "");
VCNT(_vm_stats_vm, v_free_min, "");
VCNT(_vm_stats_vm, v_free_count, "");
VCNT(_vm_stats_vm, v_wire_count, "");
VCNT(_vm_stats_vm, v_active_count, "");
VCNT(_vm_stats_vm, v_inactive_target, "");
VCNT(_vm_stats_vm, v_inactive_count, "");
VCNT(_vm_stats_vm, v_cache_count, "");
VCNT(_vm_stats_vm, v_cache_min, "");
VCNT(_vm_stats_vm, v_cache_max, "");
VCNT(_vm_stats_vm, v_pageout_free_min, "");
VCNT(_vm_stats_vm, v_interrupt_free_min, "");
VCNT(_vm_stats_vm, v_forks, "Number of fork() calls");
VCNT(_vm_stats_vm, v_vforks, "Number of vfork() calls");
VCNT(_vm_stats_vm, v_rforks, "Number of rfork() calls");
VCNT(_vm_stats_vm, v_kthreads, "Number of fork() calls by kernel");
VCNT(_vm_stats_vm, v_forkpages, "VM pages affected by fork()");
VCNT(_vm_stats_vm, v_vforkpages, "VM pages affected by vfork()");
VCNT(_vm_stats_vm, v_rforkpages, "VM pages affected by rfork()");
VCNT(_vm_stats_vm, v_kthreadpages, "VM pages affected by fork() by kernel");
