// Shared acknowledgement memory. Instead of one acknowledgement message per
// object, a daemon that must know when its routes and next hops have
// reached every peer gets 64 KB of entries mapped read-only at a fixed
// address. Its request takes an entry and puts the entry's index in the
// reply; the kernel marks the entry acknowledged once no client still needs
// the object's add or change and raises an event on the daemon, which hands
// acknowledged entries back through "vm.kuackmemrel".
//
// User space reads every entry, so the word it sees never holds a kernel
// address: the kernel keeps the waiting record of each entry in a table of
// its own per process, and the shared word holds the entry's index as a
// token.

#include "netrtsock/rts_ackmem.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ku_ack_stats_t ku_ack_stats;

namespace {

// The records the entries of one process wait for, by entry index.
struct ack_refs {
  ack_refs *next;
  struct proc *p;
  struct rts_ifstate *obj[KUACK_ENTRIES];
};
ack_refs *ack_refs_head;

ack_refs *refs_of(struct proc *p) {
  for (ack_refs *r = ack_refs_head; r != nullptr; r = r->next)
    if (r->p == p) return r;
  return nullptr;
}

void refs_drop(struct proc *p) {
  for (ack_refs **rp = &ack_refs_head; *rp != nullptr; rp = &(*rp)->next) {
    if ((*rp)->p != p) continue;
    ack_refs *r = *rp;
    *rp = r->next;
    free(r, M_IFSTATE);
    return;
  }
}

kuack_entry *entries(struct proc *p) { return reinterpret_cast<kuack_entry *>(p->p_ack_base); }

uint32_t index_of(struct proc *p, const kuack_entry *e) { return static_cast<uint32_t>(e - entries(p)); }

kuack_entry *entry_at(struct proc *p, uint32_t index) { return entries(p) + index; }

int state_of(const kuack_entry *e) { return e->state & KUACK_STATE_MASK; }

void set_state(kuack_entry *e, int st) { e->state = static_cast<uint8_t>((e->state & ~KUACK_STATE_MASK) | st); }

void count_error() { ku_ack_stats.ku_acks_errors++; }

// The process with `pid`, locked, as pfind gives it. The reader that
// completes a wait is most often the daemon that asked, so the running
// process is taken without the hash while it is not exiting (an exiting
// one leaves the hash before its state changes).
struct proc *waiter_locked(pid_t pid) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (p == nullptr || p->p_pid != pid || p->p_state != PRS_NORMAL || (p->p_flag & P_WEXIT)) return pfind(pid);
  PROC_LOCK(p);
  return p;
}

// Links an entry to the record that waits on it.
void link_object(struct proc *p, uint32_t index, struct rts_ifstate *ifs) {
  ack_refs *r = refs_of(p);
  if (r == nullptr) return;
  r->obj[index] = ifs;
  entry_at(p, index)->ref = index;
}

// Clears the entry's reference and the object's offset, when there is one.
void unlink_object(struct proc *p, uint32_t index) {
  ack_refs *r = refs_of(p);
  if (r != nullptr && r->obj[index] != nullptr) {
    ackmem_update(r->obj[index]);
    r->obj[index] = nullptr;
  }
  entry_at(p, index)->ref = 0;
}

}  // namespace

// ---- the region ----

int proc_needs_ack(struct proc *p) { return p != nullptr && p->p_ack_base != 0; }

void kuackmem_init(struct proc *p, vm_offset_t kva, size_t len) {
  memset(reinterpret_cast<void *>(kva), 0, len);
  auto *e = reinterpret_cast<kuack_entry *>(kva);
  uint32_t n = static_cast<uint32_t>(len / KUACK_ENTRY_SIZE);
  e[0].state = KUACK_RESERVED;
  for (uint32_t k = 1; k < n; k++) e[k].link = static_cast<uint16_t>((k - 1) * KUACK_ENTRY_SIZE);
  p->p_ack_next_free = n > 1 ? n - 1 : 0;
  refs_drop(p);
  auto *r = static_cast<ack_refs *>(malloc(sizeof(ack_refs), M_IFSTATE, M_WAITOK | M_ZERO));
  r->p = p;
  r->next = ack_refs_head;
  ack_refs_head = r;
}

void clean_ack_mem(struct proc *p) {
  if (p->p_ack_base == 0) return;
  for (uint32_t i = 0; i < KUACK_ENTRIES; i++)
    if (entry_at(p, i)->ref != 0) unlink_object(p, i);
  refs_drop(p);
}

struct rts_ifstate *kuackmem_entry_object(struct proc *p, uint32_t index) {
  ack_refs *r = refs_of(p);
  return r != nullptr && index < KUACK_ENTRIES ? r->obj[index] : nullptr;
}

// ---- entry primitives ----

struct kuack_entry *kuackmem_ackentry_alloc(struct proc *p) {
  if (p->p_ack_next_free == 0) return nullptr;
  kuack_entry *e = entry_at(p, p->p_ack_next_free);
  set_state(e, KUACK_ALLOCATED);
  p->p_ack_next_free = e->link / KUACK_ENTRY_SIZE;
  return e;
}

void kuackmem_ackentry_free(struct proc *p, struct kuack_entry *e) {
  int st = state_of(e);
  if (st == KUACK_AWAITING) {
    kern_log(LOG_ERR, "%s: Attempt to free a pending request!! ackptr %p\n", "kuackmem_ackentry_free", e);
    count_error();
    return;
  }
  if (st < KUACK_ACKED || st == KUACK_RESERVED) {
    kern_log(LOG_ERR, "%s: Invalid input ackptr %p, state %d\n", "kuackmem_ackentry_free", e, st);
    count_error();
    return;
  }
  set_state(e, KUACK_FREE);
  e->link = static_cast<uint16_t>(p->p_ack_next_free * KUACK_ENTRY_SIZE);
  p->p_ack_next_free = index_of(p, e);
}

void kuackmem_ackentry_set_await(struct proc *p, struct kuack_entry *e) {
  if (e == nullptr) {
    kern_log(LOG_ERR, "%s: Error!! pid %d ackptr NULL!!!\n", "kuackmem_ackentry_set_await", p->p_pid);
    count_error();
    return;
  }
  int st = state_of(e);
  if (st == KUACK_FREE || st == KUACK_RESERVED) {
    kern_log(LOG_ERR, "pid %d ackptr %p in unexpected state %d\n", p->p_pid, e, st);
    count_error();
    return;
  }
  set_state(e, KUACK_AWAITING);
}

// The caller holds the process lock.
void kuackmem_ackentry_ack(struct proc *p, uint16_t offset) {
  kuack_entry *e = entry_at(p, offset / KUACK_ENTRY_SIZE);
  int st = state_of(e);
  if (st == KUACK_ACKED) return;
  if (st != KUACK_AWAITING) {
    kern_log(LOG_ERR, "%s: Attempt to ACK an ifstate in state %d\n", "kuackmem_ackentry_ack", st);
    count_error();
    return;
  }
  set_state(e, KUACK_ACKED);
  KNOTE_LOCKED(&p->p_klist, KUACK_HINT_ACK);
  ku_ack_stats.ku_acks_ack++;
}

void ackmem_update(struct rts_ifstate *ifs) { ifs->rts_ifs_ident.ack_offset = 0; }

// ---- the request path ----

int kuackmem_ackentry_alloc_check(struct proc *p) { return p->p_ack_next_free == 0; }

int set_ack_expected(struct proc *p, struct rts_ifstate *ifs) {
  ifs_ident *ident = &ifs->rts_ifs_ident;
  if (ident->ack_offset != 0) {
    kern_log(LOG_DEBUG, "%s: Ifstate %p NH index %d already requested ACK..\n", "set_ack_expected", ifs,
             ident->ack_offset / KUACK_ENTRY_SIZE);
    kuackmem_ackentry_set_await(p, nullptr);
    // An entry acknowledged for the earlier request and not handed back yet
    // now stands for this one too: it waits again, or the daemon would be
    // told this request is done before any client has it.
    kuack_entry *held = entry_at(p, ident->ack_offset / KUACK_ENTRY_SIZE);
    if (state_of(held) == KUACK_ACKED) {
      set_state(held, KUACK_AWAITING);
      PROC_LOCK(p);
      KNOTE_LOCKED(&p->p_klist, KUACK_HINT | (-1 & 0xffff));
      PROC_UNLOCK(p);
    }
    return 0;
  }
  kuack_entry *e = kuackmem_ackentry_alloc(p);
  if (e == nullptr) {
    kern_log(LOG_ERR, "%s: pid %d could not allocate ack ent\n", "set_ack_expected", p->p_pid);
    return 2;
  }
  uint32_t index = index_of(p, e);
  if (index == 0) panic("ifs_ident->ack_offset is 0!");
  ident->ack_offset = static_cast<uint16_t>(index * KUACK_ENTRY_SIZE);
  if (struct rtcb *rp = current_rtcb) {
    rp->rtcb_ackreq = 0;
    rp->rtcb_acktype = 0;
    rp->rtcb_syncpeer = 1;
  }
  link_object(p, index, ifs);
  kuackmem_ackentry_set_await(p, e);
  ku_ack_stats.ku_acks_req++;
  // Clients are told of an object only through their reads; with no client
  // left to read it, nothing else would ever complete the wait.
  if (ifs->rts_ifs_refcnt == 0 && ident->pid != 0 && !rts_ifstate_ops_overall(ifs, IFS_OP_ADD, -1, ifstate_all_clients_mask) &&
      !rts_ifstate_ops_overall(ifs, IFS_OP_CHG, -1, ifstate_all_clients_mask))
    ifstate_ack_notify(ifs);
  return 0;
}

uint32_t ifstate_ack_index_get(struct ifs_ident *ident) {
  if (ident == nullptr || ident->ack_offset == 0) return 0;
  ku_ack_stats.ku_acks_ind_sent++;
  return ident->ack_offset / KUACK_ENTRY_SIZE;
}

void ku_ackentry_clear(struct ifs_ident *ident) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (!proc_needs_ack(p) || ident->ack_offset == 0) return;
  uint32_t index = ident->ack_offset / KUACK_ENTRY_SIZE;
  PROC_LOCK(p);
  kuackmem_ackentry_ack(p, ident->ack_offset);
  PROC_UNLOCK(p);
  unlink_object(p, index);
  ackmem_update(rts_ifstate_of(ident));
}

// ---- the queue engine's completion ----

void ifstate_ack_notify(struct rts_ifstate *ifs) {
  ifs_ident *ident = &ifs->rts_ifs_ident;
  if (ident->pid == 0) return;
  if (rts_ifstate_ops_overall(ifs, IFS_OP_ADD, -1, ifstate_all_clients_mask) ||
      rts_ifstate_ops_overall(ifs, IFS_OP_CHG, -1, ifstate_all_clients_mask))
    return;
  if (ident->ack_offset != 0) {
    if (struct proc *p = waiter_locked(static_cast<pid_t>(ident->pid))) {
      if (p->p_ack_base != 0) kuackmem_ackentry_ack(p, ident->ack_offset);
      PROC_UNLOCK(p);
    }
  }
  rts_ifstate_ack(ifs);
}

// A freed record must not stay behind in its daemon's entry: the wait
// ends (the object is gone) and the entry forgets it.
void ifstate_ack_forget(struct rts_ifstate *ifs) {
  ifs_ident *ident = &ifs->rts_ifs_ident;
  uint32_t index = ident->ack_offset / KUACK_ENTRY_SIZE;
  struct proc *p = ident->pid != 0 ? waiter_locked(static_cast<pid_t>(ident->pid)) : nullptr;
  if (p != nullptr) {
    if (p->p_ack_base != 0 && kuackmem_entry_object(p, index) == ifs) {
      if (state_of(entry_at(p, index)) == KUACK_AWAITING) kuackmem_ackentry_ack(p, ident->ack_offset);
      PROC_UNLOCK(p);
      unlink_object(p, index);
      return;
    }
    PROC_UNLOCK(p);
  }
  ackmem_update(ifs);
}

// ---- handing entries back ----

namespace {

int sysctl_kuackmem_rel(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  size_t len = req->newptr != nullptr ? req->newlen : 0;
  if (len < 1 || len > KUACK_REL_MAX) return EINVAL;
  struct proc *p = req->td != nullptr ? req->td->td_proc : nullptr;
  if (p == nullptr || p->p_ack_base == 0) {
    kern_log(LOG_ERR, "%s: p_ack_base NULL!!\n", "sysctl_kuackmem_rel");
    return EINVAL;
  }
  uint32_t n = static_cast<uint32_t>(len / sizeof(uint32_t));
  auto *idx = static_cast<uint32_t *>(malloc(KUACK_REL_MAX, M_TEMP, M_WAITOK));
  int error = SYSCTL_IN(req, idx, len);
  if (error != 0) {
    free(idx, M_TEMP);
    return error;
  }
  // An index that names no entry refuses the whole write before anything
  // changes.
  for (uint32_t i = 0; i < n; i++) {
    if (idx[i] >= KUACK_ENTRIES) {
      free(idx, M_TEMP);
      return EINVAL;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    kuack_entry *e = entry_at(p, idx[i]);
    // Only an entry that may be freed loses its object: one still awaited
    // or never handed out stays as it is.
    int st = state_of(e);
    if (st >= KUACK_ACKED && st != KUACK_RESERVED) unlink_object(p, idx[i]);
    kuackmem_ackentry_free(p, e);
  }
  free(idx, M_TEMP);
  PROC_LOCK(p);
  KNOTE_LOCKED(&p->p_klist, KUACK_HINT | (-static_cast<int32_t>(n) & 0xffff));
  PROC_UNLOCK(p);
  return 0;
}

// ---- the kqueue filter ----

int filt_ackattach(struct knote *kn) {
  struct proc *p = curthread->td_proc;
  kn->kn_target = p;
  knlist_add(&p->p_klist, kn, 0);
  return 0;
}

void filt_ackdetach(struct knote *kn) {
  auto *p = static_cast<struct proc *>(kn->kn_target);
  if (p != nullptr && kn->kn_list != nullptr) knlist_remove(&p->p_klist, kn, 0);
  kn->kn_target = nullptr;
}

int filt_ackevent(struct knote *kn, long hint) {
  if (hint & KUACK_HINT) {
    auto delta = static_cast<int16_t>(hint & 0xffff);
    if (delta > 0 || (delta < 0 && !(kn->kn_flags & EV_CLEAR))) kn->kn_data += delta;
    if (kn->kn_data < 0) {
      kn->kn_data = 0;
      count_error();
    }
  }
  return kn->kn_data != 0;
}

}  // namespace

const struct filterops ack_filtops = {0, filt_ackattach, filt_ackdetach, filt_ackevent};

namespace {

void ack_filter_init(void *) {
  if (kqueue_add_filteropts(EVFILT_ACK, &ack_filtops) != 0) panic("ack_filter_init: filter slot taken");
}
SYSINIT(ack_filter, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, ack_filter_init, nullptr);

}  // namespace

SYSCTL_PROC(_vm, OID_AUTO, kuackmemrel, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0, sysctl_kuackmem_rel, "S",
            "Consume kernel acks");
SYSCTL_UINT(_net, OID_AUTO, ku_acks_req, CTLFLAG_RD, &ku_ack_stats.ku_acks_req, 0, "");
SYSCTL_UINT(_net, OID_AUTO, ku_acks_ack, CTLFLAG_RD, &ku_ack_stats.ku_acks_ack, 0, "");
SYSCTL_UINT(_net, OID_AUTO, ku_acks_ind_sent, CTLFLAG_RD, &ku_ack_stats.ku_acks_ind_sent, 0, "");
SYSCTL_UINT(_net, OID_AUTO, ku_acks_del, CTLFLAG_RD, &ku_ack_stats.ku_acks_del, 0, "");
SYSCTL_UINT(_net, OID_AUTO, ku_acks_errors, CTLFLAG_RD, &ku_ack_stats.ku_acks_errors, 0, "");
