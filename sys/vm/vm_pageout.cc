// The page-out daemon and the cache-release daemon. The page-out daemon
// sizes the paging targets once, then sleeps until memory runs short:
// each scan frees or caches clean inactive pages, launders dirty ones in
// clusters through their pagers, deactivates active pages nobody uses,
// tells init when memory stays short and, when allowed, kills the largest
// process once memory and swap are both gone. The cache-release daemon
// moves cached pages to the free queues one colour at a time.

#include "vm/vm_pageout.h"

extern "C" int speedup_syncer(void);

#include "sys/bootparam.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/swap_pager.h"
#include "vm/uma.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

extern "C" int hz;

int vm_uncache_interval = 1, vm_uncache_freepg;
int vm_page_max_wired;
int vm_pageout_page_count = 16;
int vm_pageout_stats_max, vm_pageout_stats_interval, vm_pageout_full_stats_interval;
int vm_max_launder = 32;
int vm_pageout_algorithm;
int defer_swap_pageouts, disable_swap_pageouts = 1;
int vm_pageout_lock_miss;
int vmkill_bigprocs;
int low_mem_sig_enabled = 1, low_mem_sig_interval = 1, low_mem_sig_count;
int pageout_hogticks;
int yield_inactive, yield_active, yield_page_stat, yield_pmap_collect;
int pmap_msg_interval = 180;
int vm_uncache_needed;
struct thread *pageproc_td, *vmuncacheproc_td;

namespace {

using pq_list = tailq<vm_page, &vm_page::queue_link>;

constexpr int kActMax = 64;
constexpr int kMaxLaunderCluster = 16;
constexpr int kOomNice = -20;
constexpr int kLaunderUnlimited = 10000;
constexpr int kLowMemSignal = 16;
constexpr time_t kLowMemMessageInterval = 180;
constexpr time_t kKillListInterval = 20;
constexpr pid_t kSparedWhileSwapFree = 48;
constexpr int kSwapLowBlocks = 64;
constexpr int kColourStep = 5;
constexpr int kLogErr = 3, kLogWarning = 4;

int uncache_last_colour;
time_t low_mem_last_signal, low_mem_last_message;
bool low_mem_signalled, low_mem_messaged;
time_t kill_last_list;
bool kill_listed;
int pmap_collect_count;
time_t pmap_last_message;
int stats_interval_counter;

uint32_t free_plus_cache() { return cnt.v_free_count + cnt.v_cache_count; }
int paging_target() {
  return static_cast<int>(cnt.v_free_target + cnt.v_cache_min) - static_cast<int>(free_plus_cache());
}
bool below_min() { return free_plus_cache() < cnt.v_free_min; }
bool paging_needed() { return free_plus_cache() < cnt.v_free_reserved + cnt.v_cache_min; }
bool memory_severe() { return free_plus_cache() < cnt.v_free_severe; }

struct page_queue &queue_of(int q) { return vm_page_queues[q]; }

// A place in a page queue kept while locks are dropped.
void init_marker(vm_page_t marker, int queue) {
  *marker = {};
  marker->flags = PG_BUSY | PG_FAKE | PG_SCAN_MARKER;
  marker->queue = static_cast<uint16_t>(queue);
  marker->wire_count = 1;
}
void insert_marker_after(vm_page_t m, vm_page_t marker) {
  marker->queue = m->queue;
  queue_of(m->queue).pl.insert_after(m, marker);
}
void remove_marker(vm_page_t marker) { queue_of(marker->queue).pl.remove(marker); }

// Locks m's object when the try-lock failed, keeping the place with a
// marker; false when m moved meanwhile (the object is then unlocked).
bool fallback_object_lock(vm_page_t m, vm_page_t *next) {
  struct vm_page marker;
  init_marker(&marker, m->queue);
  insert_marker_after(m, &marker);
  int queue = m->queue;
  vm_object_t object = m->object;
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  *next = pq_list::next(&marker);
  bool unchanged = m->queue == queue && m->object == object && pq_list::next(m) == &marker &&
                   m->hold == 0;
  remove_marker(&marker);
  if (!unchanged) VM_OBJECT_UNLOCK(object);
  return unchanged;
}

bool lock_object_of(vm_page_t m, vm_page_t *next) {
  return VM_OBJECT_TRYLOCK(m->object) || fallback_object_lock(m, next);
}

// The step both walks of the active queue begin with: yield, skip markers,
// lock the page's object and send busy or held pages to the tail. True
// when m is ready with its object locked; the walk goes on at *next.
bool take_active_page(vm_page_t m, vm_page_t marker, vm_page_t *next, int *counter) {
  *next = pq_list::next(m);
  if (pageout_yield(&vm_page_queue_mtx, m, marker, next, counter)) return false;
  *next = pq_list::next(m);
  if (m->flags & PG_SCAN_MARKER) return false;
  vm_object_t object = m->object;
  if (!lock_object_of(m, next)) return false;
  if (m->busy || (m->flags & PG_BUSY) || m->hold) {
    VM_OBJECT_UNLOCK(object);
    vm_pageq_requeue(m);
    return false;
  }
  return true;
}

void forget_references(vm_page_t m) {
  vm_page_flag_clear(m, PG_TOUCHED);
  pmap_clear_reference(m);
}

void bump_act(vm_page_t m, int n) {
  int act = m->act_count + 3 + n;
  m->act_count = static_cast<uint8_t>(act < kActMax ? act : kActMax);
}

// Whether a dirty page of the object may be written out now.
bool writeout_allowed(vm_object_t object) {
  if (!vm_object_anonymous(object)) return true;
  if (!defer_swap_pageouts && !disable_swap_pageouts) return true;
  return defer_swap_pageouts && !disable_swap_pageouts && below_min();
}

constexpr int kProcProtected = 0x100000;  // asked by madvise to be spared

int vnodes_skipped;  // in this scan: dirty files whose vnode could not be had

void skipped_if_dirty(vm_object_t object) {
  if (object->flags & OBJ_MAYBE_DIRTY) vnodes_skipped++;
}

// Locks the vnode of a dirty file page for its write-out: page queues and
// the object are dropped for the vnode lock and retaken. True when m can
// still be written; *vpp is set whenever the vnode (and the write start on
// *mpp) was taken and must be released.
bool lock_file_of(vm_page_t m, vm_object_t object, struct vnode **vpp, struct mount **mpp) {
  auto *vp = static_cast<struct vnode *>(object->handle);
  if (vp == nullptr || vp->v_type != VREG) return true;
  if (vn_start_write(vp, mpp, WS_NOWAIT) != 0) {
    vm_pageout_lock_miss++;
    skipped_if_dirty(object);
    return false;
  }
  mtx_unlock(&vm_page_queue_mtx);
  VI_LOCK(vp);
  VM_OBJECT_UNLOCK(object);
  if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK | LK_TIMELOCK, curthread) != 0) {
    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    vm_pageout_lock_miss++;
    vn_finished_write(*mpp);
    skipped_if_dirty(object);
    return false;
  }
  *vpp = vp;
  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  if (m->queue != PQ_INACTIVE || m->object != object || object->handle != vp) {
    skipped_if_dirty(object);
    return false;
  }
  if (m->busy || (m->flags & PG_BUSY)) return false;
  if (m->hold) {
    vm_pageq_requeue(m);
    skipped_if_dirty(object);
    return false;
  }
  return true;
}

// Laundering of one dirty inactive page, page queues and its object
// locked; returns whether a write was started. The walk goes on at *next.
bool launder(vm_page_t m, vm_object_t object, vm_page_t *next) {
  if (!writeout_allowed(object) || (object->flags & OBJ_DEAD)) {
    vm_pageq_requeue(m);
    return false;
  }
  struct vm_page marker;
  init_marker(&marker, PQ_INACTIVE);
  insert_marker_after(m, &marker);
  struct vnode *vp = nullptr;
  struct mount *mp = nullptr;
  bool started = false;
  if (object->type == OBJT_VNODE && lock_file_of(m, object, &vp, &mp)) started = vm_pageout_clean(m) != 0;
  if (vp != nullptr) {
    // The object stays locked for the caller; the vnode goes first.
    VM_OBJECT_UNLOCK(object);
    mtx_unlock(&vm_page_queue_mtx);
    vput(vp);
    vn_finished_write(mp);
    mtx_lock(&vm_page_queue_mtx);
    VM_OBJECT_LOCK(object);
  } else if (object->type != OBJT_VNODE) {
    started = vm_pageout_clean(m) != 0;
  }
  *next = pq_list::next(&marker);
  remove_marker(&marker);
  return started;
}

// Whether every thread of p runs, waits to run or sleeps.
bool threads_runnable_or_asleep(struct proc *p) {
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext)
      if (td->td_state != TDS_RUNQ && td->td_state != TDS_RUNNING && (td->td_inhibitors & TDI_SLEEPING) == 0)
        return false;
  return true;
}

// Whether the out-of-memory kill may choose p (locked).
bool oom_candidate(struct proc *p) {
  if ((p->p_flag & (P_SYSTEM | kProcProtected)) || p->p_pid == 1) return false;
  if (p->p_pid < kSparedWhileSwapFree && swap_pager_avail != 0) return false;
  return threads_runnable_or_asleep(p);
}

struct proc *find_init() {
  sx_slock(&allproc_lock);
  struct proc *p = allproc.lh_first;
  while (p != nullptr && p->p_pid != 1) p = p->p_list.le_next;
  sx_sunlock(&allproc_lock);
  return p;
}

// Takes and lists the out-of-memory candidates and kills the largest.
void kill_biggest(int target) {
  bool swap_low = swap_pager_avail < kSwapLowBlocks && below_min();
  if (!swap_low && !(swap_pager_full && target > 0)) return;
  bool list = false;
  if (time_uptime > kKillListInterval && (!kill_listed || time_uptime - kill_last_list > kKillListInterval)) {
    kern_log(kLogErr, "All together now...Somebody please give me some more memory!\n");
    kern_log(kLogErr, "List of processes ....\n");
    kill_listed = true;
    kill_last_list = time_uptime;
    list = true;
  }
  struct proc *victim = nullptr;
  long victim_size = 0;
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr; p = p->p_list.le_next) {
    if (!mtx_trylock(&p->p_mtx)) continue;
    if (!oom_candidate(p) || p->p_vmspace == nullptr ||
        !vm_map_trylock_read(&p->p_vmspace->vm_map)) {
      PROC_UNLOCK(p);
      continue;
    }
    long resident = vmspace_resident_count(p->p_vmspace);
    long swap = vmspace_swap_count(p->p_vmspace);
    vm_map_unlock_read(&p->p_vmspace->vm_map);
    if (list) kern_log(kLogErr, "\t%s resident size %d swap size %d\n", p->p_comm, static_cast<int>(resident),
                       static_cast<int>(swap));
    long size = resident + swap;
    if (size > victim_size) {
      if (victim != nullptr) PROC_UNLOCK(victim);
      victim = p;
      victim_size = size;
    } else {
      PROC_UNLOCK(p);
    }
  }
  sx_sunlock(&allproc_lock);
  if (victim == nullptr) return;
  killproc(victim, "out of swap space");
  sched_nice(victim, kOomNice);
  PROC_UNLOCK(victim);
  wakeup(&cnt.v_free_count);
}

// The inactive scan; returns the extra shortage for the active scan.
int scan_inactive(int *shortage, int *launder_limit, int pass, int extra) {
  struct vm_page marker;
  int limit = static_cast<int>(cnt.v_inactive_count);
rescan:
  vm_page_t next;
  for (vm_page_t m = queue_of(PQ_INACTIVE).pl.first(); m != nullptr && limit-- > 0 && *shortage > 0; m = next) {
    cnt.v_pdpages++;
    if (m->queue != PQ_INACTIVE) goto rescan;
    next = pq_list::next(m);
    if (pageout_yield(&vm_page_queue_mtx, m, &marker, &next, &yield_inactive)) continue;
    next = pq_list::next(m);
    if (m->flags & PG_SCAN_MARKER) continue;
    if (m->hold) {
      vm_pageq_requeue(m);
      extra++;
      continue;
    }
    vm_object_t object = m->object;
    if (!lock_object_of(m, &next)) {
      extra++;
      continue;
    }
    if (m->busy || (m->flags & PG_BUSY)) {
      VM_OBJECT_UNLOCK(object);
      extra++;
      continue;
    }
    if (object->ref_count == 0) {
      forget_references(m);
    } else if ((m->flags & PG_TOUCHED) == 0) {
      int n = pmap_ts_referenced(m);
      if (n > 0) {
        vm_page_activate(m);
        m->act_count = static_cast<uint8_t>(m->act_count + n + 3);
        VM_OBJECT_UNLOCK(object);
        continue;
      }
    }
    if (m->flags & PG_TOUCHED) {
      vm_page_flag_clear(m, PG_TOUCHED);
      int n = pmap_ts_referenced(m);
      vm_page_activate(m);
      m->act_count = static_cast<uint8_t>(m->act_count + n + 4);
      VM_OBJECT_UNLOCK(object);
      continue;
    }
    if (m->dirty == 0 && !pmap_is_modified(m)) {
      if (m->flags & PG_MAPPED_WRITE) pmap_remove_all(m);
    } else {
      vm_page_dirty(m);
    }
    if (m->valid == 0) {
      pmap_remove_all(m);
      vm_page_free(m);
      cnt.v_dfree++;
      --*shortage;
    } else if (m->dirty == 0) {
      vm_page_cache(m);
      --*shortage;
    } else if (pass == 0 && (m->flags & PG_DIRTY_PASS) == 0) {
      vm_page_flag_set(m, PG_DIRTY_PASS);
      vm_pageq_requeue(m);
    } else if (*launder_limit > 0) {
      if (launder(m, object, &next)) {
        --*shortage;
        --*launder_limit;
      }
    }
    VM_OBJECT_UNLOCK(object);
  }
  return extra;
}

void scan_active(int shortage) {
  struct vm_page marker;
  int limit = static_cast<int>(cnt.v_active_count);
  vm_page_t next;
  for (vm_page_t m = queue_of(PQ_ACTIVE).pl.first(); m != nullptr && limit-- > 0 && shortage > 0; m = next) {
    if (!take_active_page(m, &marker, &next, &yield_active)) continue;
    vm_object_t object = m->object;
    cnt.v_pdpages++;
    int n = 0;
    if (object->ref_count != 0) {
      n = ((m->flags & PG_TOUCHED) ? 1 : 0) + pmap_ts_referenced(m);
      if (n > 0) bump_act(m, n);
    }
    vm_page_flag_clear(m, PG_TOUCHED);
    if (n > 0 && object->ref_count != 0) {
      vm_pageq_requeue(m);
    } else {
      if (m->act_count > 0) m->act_count--;
      if (vm_pageout_algorithm || object->ref_count == 0 || m->act_count == 0) {
        shortage--;
        if (object->ref_count == 0) {
          pmap_remove_all(m);
          if (m->dirty == 0)
            vm_page_cache(m);
          else
            vm_page_deactivate(m);
        } else {
          vm_page_deactivate(m);
        }
      } else {
        vm_pageq_requeue(m);
      }
    }
    VM_OBJECT_UNLOCK(object);
  }
}

}  // namespace

extern "C" void vm_pageout_set_thresholds(void) {
  uint32_t pages = cnt.v_page_count, free = cnt.v_free_count;
  cnt.v_interrupt_free_min = 2;
  if (pages < 2000) vm_pageout_page_count = 8;
  uint32_t m = pages > 1024 ? 4 + (pages - 1024) / 200 : 4;
  cnt.v_pageout_free_min = 32 + cnt.v_interrupt_free_min;
  cnt.v_free_reserved = static_cast<uint32_t>(vm_pageout_page_count) + cnt.v_pageout_free_min + pages / 768 + 32;
  cnt.v_free_severe = cnt.v_free_reserved + m / 2;
  cnt.v_free_min = m + cnt.v_free_reserved;
  cnt.v_free_target = (free > 6144 ? 4 : 2) * cnt.v_free_min + cnt.v_free_reserved;
  cnt.v_cache_min = free > 2048 ? cnt.v_free_target : 0;
  cnt.v_cache_max = free > 2048 ? 2 * cnt.v_cache_min : 0;
  cnt.v_inactive_target = free > 2048 ? 3 * cnt.v_free_target / 2 : free / 4;
  if (cnt.v_inactive_target > free / 3) cnt.v_inactive_target = free / 3;
}

extern "C" void vm_pageout_init_targets(void) {
  vm_pageout_set_thresholds();
  uint32_t free = cnt.v_free_count;
  if (vm_page_max_wired == 0) vm_page_max_wired = static_cast<int>(free + vm_phys_contig_count) / lockable_mem_ratio;
  if (vm_pageout_stats_max == 0) vm_pageout_stats_max = static_cast<int>(cnt.v_free_target);
  if (vm_pageout_stats_interval == 0) vm_pageout_stats_interval = 5;
  if (vm_pageout_full_stats_interval == 0) vm_pageout_full_stats_interval = 4 * vm_pageout_stats_interval;
  pageout_hogticks = hz / 10;
}

extern "C" int pageout_yield(struct mtx *mtx, vm_page_t m, vm_page_t marker, vm_page_t *next, int *counter) {
  if (pageout_hogticks < 1) pageout_hogticks = hz / 10;
  if (ticks - PCPU_GET(switchticks) < pageout_hogticks) return 0;
  ++*counter;
  if (m != nullptr) {
    KASSERT(marker != nullptr && next != nullptr, ("marker != NULL && next != NULL"));
    init_marker(marker, m->queue);
    insert_marker_after(m, marker);
  }
  int queue = m != nullptr ? m->queue : 0;
  vm_object_t object = m != nullptr ? m->object : nullptr;
  if (mtx != nullptr) mtx_unlock(mtx);
  uio_yield();
  if (mtx != nullptr) mtx_lock(mtx);
  if (m == nullptr) return 0;
  *next = pq_list::next(marker);
  bool moved = m->queue != queue || m->object != object || pq_list::next(m) != marker;
  remove_marker(marker);
  return moved ? 1 : 0;
}

extern "C" int vm_pageout_flush(vm_page_t *mc, int count, int flags) {
  vm_object_t object = mc[0]->object;
  int pageout_status[kMaxLaunderCluster];
  for (int i = 0; i < count; i++) {
    vm_page_io_start(mc[i]);
    pmap_page_protect(mc[i], VM_PROT_READ);
  }
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_pip_add(object, count);
  vm_pager_put_pages(object, mc, count, flags | (object == kernel_object ? PAGER_PUT_SYNC : 0), pageout_status);
  mtx_lock(&vm_page_queue_mtx);
  int numpagedout = 0;
  for (int i = 0; i < count; i++) {
    vm_page_t mt = mc[i];
    switch (pageout_status[i]) {
      case PAGER_OK:
      case PAGER_PEND:
        numpagedout++;
        break;
      case PAGER_BAD:
        pmap_clear_modify(mt);
        vm_page_clear_dirty(mt, 0, PAGE_SIZE);
        break;
      case PAGER_ERROR:
      case PAGER_FAIL:
        vm_page_activate(mt);
        break;
      default:
        break;
    }
    if (pageout_status[i] != PAGER_PEND) {
      vm_object_pip_wakeup(object);
      vm_page_io_finish(mt);
      if (memory_severe()) vm_page_try_to_cache(mt);
    }
  }
  return numpagedout;
}

namespace {

// Whether p can join a laundering cluster.
bool cluster_candidate(vm_page_t p) {
  if (p == nullptr || vm_page_is_cached(p) || p->busy || (p->flags & (PG_BUSY | PG_NO_PV))) return false;
  vm_page_test_dirty(p);
  return (p->dirty & p->valid) != 0 && p->queue == PQ_INACTIVE && p->wire_count == 0 && p->hold == 0;
}

}  // namespace

extern "C" int vm_pageout_clean(vm_page_t m) {
  if (m->hold != 0 || m->busy || (m->flags & (PG_BUSY | PG_NO_PV))) return 0;
  vm_object_t object = m->object;
  const int span = vm_pageout_page_count;
  vm_page_t mc[2 * kMaxLaunderCluster];
  int base = span;  // mc[base .. base + n) holds the cluster
  mc[base] = m;
  int n = 1;
  vm_pindex_t pindex = m->pindex;
  int ib = 1, is = 1;  // distances tried backwards and forwards
  bool paused = false;
  auto backwards = [&] {
    paused = false;
    while (n < span && ib <= static_cast<int>(pindex)) {
      vm_pindex_t t = pindex - static_cast<vm_pindex_t>(ib);
      if (!cluster_candidate(vm_page_lookup(object, t))) {
        ib = 0;
        return;
      }
      mc[--base] = vm_page_lookup(object, t);
      n++;
      ib++;
      if (t % static_cast<vm_pindex_t>(span) == 0) {
        paused = true;
        return;
      }
    }
    ib = 0;
  };
  backwards();
  bool stopped_early = false;
  while (n < span && pindex + static_cast<vm_pindex_t>(is) < object->size) {
    vm_page_t p = vm_page_lookup(object, pindex + static_cast<vm_pindex_t>(is));
    if (!cluster_candidate(p)) {
      stopped_early = true;
      break;
    }
    mc[base + n] = p;
    n++;
    is++;
  }
  if (n < span) stopped_early = true;
  if (stopped_early && paused && ib > 0) backwards();
  return vm_pageout_flush(&mc[base], n, 0);
}

extern "C" void vm_pageout_page_stats(void) {
  int shortage = static_cast<int>(cnt.v_inactive_target + cnt.v_cache_max + cnt.v_free_min) -
                 static_cast<int>(cnt.v_free_count + cnt.v_inactive_count + cnt.v_cache_count);
  if (shortage <= 0) return;
  int length = static_cast<int>(cnt.v_active_count);
  stats_interval_counter += vm_pageout_stats_interval;
  if (stats_interval_counter < vm_pageout_full_stats_interval) {
    if (cnt.v_page_count != 0)
      length = static_cast<int>(static_cast<int64_t>(vm_pageout_stats_max) * cnt.v_active_count / cnt.v_page_count);
  } else {
    stats_interval_counter = 0;
  }
  struct vm_page marker;
  vm_page_t next;
  for (vm_page_t m = queue_of(PQ_ACTIVE).pl.first(); m != nullptr && length-- > 0; m = next) {
    if (!take_active_page(m, &marker, &next, &yield_page_stat)) continue;
    vm_object_t object = m->object;
    int n = (m->flags & PG_TOUCHED) ? 1 : 0;
    vm_page_flag_clear(m, PG_TOUCHED);
    n += pmap_ts_referenced(m);
    if (n > 0) {
      bump_act(m, n);
      vm_pageq_requeue(m);
    } else if (m->act_count == 0) {
      pmap_remove_all(m);
      vm_page_deactivate(m);
    } else {
      m->act_count--;
      vm_pageq_requeue(m);
    }
    VM_OBJECT_UNLOCK(object);
  }
}

extern "C" void vm_pageout_pmap_collect(void) {
  if (!pmap_pagedaemon_waken) return;
  pmap_collect_count++;
  if (pmap_msg_interval < 0) pmap_msg_interval = 180;
  if (pmap_msg_interval != 0 &&
      (pmap_collect_count == 1 || time_uptime - pmap_last_message >= pmap_msg_interval)) {
    kern_log(kLogWarning, "pmap_collect (0x%x): collecting pv entries -- suggest increasing vm.pmap.shpgperproc\n",
             pmap_collect_count);
    pmap_last_message = time_uptime;
  }
  mtx_lock(&vm_page_queue_mtx);
  for (long i = 0; i < vm_page_array_size; i++) {
    vm_page_t m = &vm_page_array[i];
    if (m->wire_count || m->hold || m->busy || (m->flags & (PG_BUSY | PG_NO_PV))) continue;
    pmap_remove_all(m);
    pageout_yield(&vm_page_queue_mtx, nullptr, nullptr, nullptr, &yield_pmap_collect);
  }
  mtx_unlock(&vm_page_queue_mtx);
  pmap_pagedaemon_waken = 0;
}

extern "C" void signal_low_mem(void) {
  if (low_mem_sig_interval == 0) low_mem_sig_interval = 1;
  time_t now = time_second;
  if (low_mem_signalled && now - low_mem_last_signal < low_mem_sig_interval) return;
  struct proc *init = find_init();
  if (init != nullptr) {
    PROC_LOCK(init);
    psignal(init, kLowMemSignal);
    PROC_UNLOCK(init);
  }
  low_mem_signalled = true;
  low_mem_last_signal = now;
  low_mem_sig_count++;
  if (!low_mem_messaged || now - low_mem_last_message >= kLowMemMessageInterval) {
    kern_log(kLogWarning, "KERNEL_MEMORY_CRITICAL: System low on free memory, notifying init (#%d).\n",
             low_mem_sig_count);
    low_mem_messaged = true;
    low_mem_last_message = now;
  }
}

extern "C" void vm_pageout_scan(int pass) {
  mtx_lock(&Giant);
  EVENTHANDLER_INVOKE(vm_lowmem, 0);
  uma_reclaim();
  vm_pageout_pmap_collect();

  int deficit = __atomic_exchange_n(&vm_pageout_deficit, 0, __ATOMIC_RELAXED);
  int shortage = paging_target() + deficit;
  int launder_limit = pass > 0 ? kLaunderUnlimited : (vm_max_launder > 1 ? vm_max_launder : 1);

  mtx_lock(&vm_page_queue_mtx);
  vnodes_skipped = 0;
  int extra = scan_inactive(&shortage, &launder_limit, pass, deficit);
  scan_active(paging_target() + static_cast<int>(cnt.v_inactive_target) - static_cast<int>(cnt.v_inactive_count) +
              extra);
  mtx_unlock(&vm_page_queue_mtx);

  int target = paging_target();
  if (target > 0 && vnodes_skipped != 0 && below_min()) (void)speedup_syncer();
  if (target > 0 && low_mem_sig_enabled) signal_low_mem();
  if (pass > 0 && vmkill_bigprocs) kill_biggest(target);
  mtx_unlock(&Giant);
}

// One round of the daemon loop; returns the pass for the next round.
extern "C" int vm_pageout_round(int pass) {
  mtx_lock(&vm_page_queue_mtx);
  if (vm_pages_needed && free_plus_cache() >= cnt.v_free_min) {
    if (!paging_needed()) vm_pages_needed = 0;
    wakeup(&cnt.v_free_count);
  }
  if (vm_pages_needed) {
    pass++;
    if (pass > 1) msleep(&vm_pages_needed, &vm_page_queue_mtx, PVM, "psleep", hz / 2);
  } else {
    pass = pass > 1 ? 1 : 0;
    int error = msleep(&vm_pages_needed, &vm_page_queue_mtx, PVM, "psleep", vm_pageout_stats_interval * hz);
    if (error != 0 && !vm_pages_needed) {
      vm_pageout_page_stats();
      mtx_unlock(&vm_page_queue_mtx);
      return 0;
    }
  }
  if (vm_pages_needed) cnt.v_pdwakeups++;
  mtx_unlock(&vm_page_queue_mtx);
  vm_pageout_scan(pass);
  return pass;
}

extern "C" void vm_pageout(void) {
  pageproc_td = curthread;
  vm_pageout_init_targets();
  swap_pager_swap_init();
  int pass = 0;
  for (;;) pass = vm_pageout_round(pass);
}

extern "C" void pagedaemon_wakeup(void) {
  if (!vm_pages_needed && curthread != pageproc_td) {
    vm_pages_needed = 1;
    wakeup(&vm_pages_needed);
  }
}

extern "C" void vmuncachedaemon_wakeup(void) {
  if (!vm_uncache_needed && curthread != vmuncacheproc_td) {
    vm_uncache_needed = 1;
    wakeup(&vm_uncache_needed);
  }
}

extern "C" int curproc_is_pageproc(void) { return pageproc_td != nullptr && curthread == pageproc_td; }

// One round of the cache-release daemon, page queues locked: frees cached
// pages, at most one per colour visit, until the reserve is met.
extern "C" void vm_uncache_round(void) {
  if (cnt.v_free_count >= cnt.v_free_reserved) return;
  int c = (uncache_last_colour + kColourStep) % PQ_COLORS;
  int stop = -1;
  for (;;) {
    vm_page_t found = nullptr;
    for (vm_page_t m = queue_of(PQ_CACHE + c).pl.first(); m != nullptr; m = pq_list::next(m)) {
      if (m->hold == 0 && VM_OBJECT_TRYLOCK(m->object)) {
        found = m;
        break;
      }
    }
    if (found != nullptr) {
      vm_object_t object = found->object;
      vm_page_free(found);
      VM_OBJECT_UNLOCK(object);
      cnt.v_dfree++;
      vm_uncache_freepg++;
      uncache_last_colour = c;
      stop = -1;
    } else if (stop < 0) {
      stop = c;
    }
    if (cnt.v_free_count >= cnt.v_free_reserved) return;
    c = (c + kColourStep) % PQ_COLORS;
    if (c == stop) return;
  }
}

extern "C" void vm_uncache(void) {
  vmuncacheproc_td = curthread;
  mtx_lock(&Giant);
  for (;;) {
    mtx_lock(&vm_page_queue_mtx);
    vm_uncache_round();
    vm_uncache_needed = 0;
    if (vm_uncache_interval < 1) vm_uncache_interval = 1;
    if (vm_uncache_interval > hz) vm_uncache_interval = hz;
    msleep(&vm_uncache_needed, &vm_page_queue_mtx, PVM, "psleep", hz / vm_uncache_interval);
    mtx_unlock(&vm_page_queue_mtx);
  }
}

struct proc *pageproc, *vmuncacheproc;

namespace {
const struct kproc_record page_kp = {"pagedaemon", vm_pageout, &pageproc};
const struct kproc_record vmuncache_kp = {"vmuncachedaemon", vm_uncache, &vmuncacheproc};
}  // namespace
SYSINIT(pagedaemon, SI_SUB_KTHREAD_PAGE, SI_ORDER_FIRST, kproc_start, &page_kp);
SYSINIT(vmuncachedaemon, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, kproc_start, &vmuncache_kp);

// The paging targets, which an administrator may retune once they are set.
SYSCTL_UINT(_vm, OID_AUTO, v_interrupt_free_min, CTLFLAG_RW, &cnt.v_interrupt_free_min, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_free_min, CTLFLAG_RW, &cnt.v_free_min, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_pageout_free_min, CTLFLAG_RW, &cnt.v_pageout_free_min, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_free_reserved, CTLFLAG_RW, &cnt.v_free_reserved, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_free_severe, CTLFLAG_RW, &cnt.v_free_severe, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_free_target, CTLFLAG_RW, &cnt.v_free_target, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_cache_min, CTLFLAG_RW, &cnt.v_cache_min, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_cache_max, CTLFLAG_RW, &cnt.v_cache_max, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_inactive_target, CTLFLAG_RW, &cnt.v_inactive_target, 0, "");

SYSCTL_INT(_vm, OID_AUTO, pageout_algorithm, CTLFLAG_RW, &vm_pageout_algorithm, 0, "LRU page mgmt");
SYSCTL_INT(_vm, OID_AUTO, max_launder, CTLFLAG_RW, &vm_max_launder, 0, "Limit dirty flushes in pageout");
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_max, CTLFLAG_RW, &vm_pageout_stats_max, 0, "Max pageout stats scan length");
SYSCTL_INT(_vm, OID_AUTO, pageout_full_stats_interval, CTLFLAG_RW, &vm_pageout_full_stats_interval, 0,
           "Interval for full stats scan");
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_interval, CTLFLAG_RW, &vm_pageout_stats_interval, 0,
           "Interval for partial stats scan");
namespace {
int swap_enabled, swap_idle_enabled;
}
SYSCTL_INT(_vm, OID_AUTO, swap_enabled, CTLFLAG_RD, &swap_enabled, 0, "");
SYSCTL_INT(_vm, OID_AUTO, swap_idle_enabled, CTLFLAG_RD, &swap_idle_enabled, 0, "");
SYSCTL_INT(_vm, OID_AUTO, defer_swapspace_pageouts, CTLFLAG_RW, &defer_swap_pageouts, 0,
           "Give preference to dirty pages in mem");
SYSCTL_INT(_vm, OID_AUTO, disable_swapspace_pageouts, CTLFLAG_RW, &disable_swap_pageouts, 0,
           "Disallow swapout of dirty pages");
SYSCTL_INT(_vm, OID_AUTO, pageout_lock_miss, CTLFLAG_RD, &vm_pageout_lock_miss, 0,
           "vget() lock misses during pageout");
SYSCTL_INT(_vm, OID_AUTO, vmkill_bigprocs, CTLFLAG_RW, &vmkill_bigprocs, 0, "");
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_enabled, CTLFLAG_RW, &low_mem_sig_enabled, 0, "");
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_interval, CTLFLAG_RW, &low_mem_sig_interval, 0, "");
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_count, CTLFLAG_RD, &low_mem_sig_count, 0, "");
SYSCTL_INT(_vm, OID_AUTO, pageout_hogticks, CTLFLAG_RW, &pageout_hogticks, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_inactive, CTLFLAG_RD, &yield_inactive, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_active, CTLFLAG_RD, &yield_active, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_page_stat, CTLFLAG_RD, &yield_page_stat, 0, "");
SYSCTL_INT(_vm, OID_AUTO, pmap_msg_interval, CTLFLAG_RW, &pmap_msg_interval, 0, "");
SYSCTL_INT(_vm, OID_AUTO, vmuncache_interval, CTLFLAG_RW, &vm_uncache_interval, 0, "");
SYSCTL_INT(_vm, OID_AUTO, vmuncache_freepg, CTLFLAG_RD, &vm_uncache_freepg, 0, "");
