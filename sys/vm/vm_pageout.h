#pragma once
// The page-out and cache-release daemons' interface to the rest of the VM
// system, and their tunables.

#include "sys/cdefs.h"
#include "vm/vm.h"

struct mtx;
struct thread;

__BEGIN_DECLS
extern int vm_uncache_interval, vm_uncache_freepg, vm_uncache_needed;
extern int vm_page_max_wired;  // most pages one request may wire
extern int vm_pageout_page_count;  // pages in a laundering cluster
extern int vm_pageout_stats_max, vm_pageout_stats_interval, vm_pageout_full_stats_interval;
extern int vm_max_launder, vm_pageout_algorithm, defer_swap_pageouts, disable_swap_pageouts;
extern int vm_pageout_lock_miss, vmkill_bigprocs;
extern int low_mem_sig_enabled, low_mem_sig_interval, low_mem_sig_count;
extern int pageout_hogticks, yield_inactive, yield_active, yield_page_stat, pmap_msg_interval;
extern struct thread *pageproc_td, *vmuncacheproc_td;

void pagedaemon_wakeup(void);
void vmuncachedaemon_wakeup(void);
void vm_page_zero_idle_wakeup(void);
int curproc_is_pageproc(void);  // whether the running thread is the page-out daemon

void vm_pageout(void) __dead2;
void vm_uncache(void) __dead2;
// The paging thresholds and targets of cnt from the page and free counts.
void vm_pageout_set_thresholds(void);
// Those, then the wiring limit, the statistics intervals and the yield
// time where they are still unset: the daemon's first step.
void vm_pageout_init_targets(void);
int vm_pageout_round(int pass);  // one round of the daemon's loop; the next pass
void vm_pageout_scan(int pass);
void vm_pageout_page_stats(void);
int vm_pageout_clean(vm_page_t m);
int vm_pageout_flush(vm_page_t *mc, int count, int flags);
int pageout_yield(struct mtx *mtx, vm_page_t m, vm_page_t marker, vm_page_t *next, int *counter);
void vm_pageout_pmap_collect(void);
void signal_low_mem(void);
void vm_uncache_round(void);  // one round, page queues locked
__END_DECLS
