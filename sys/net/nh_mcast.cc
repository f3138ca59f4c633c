// Multicast next hops. The forwarding engines hold a multicast next hop as
// it was sent to them, so it is never changed in place: when a member unit's
// membership changes, a replacement with the new membership is built beside
// it, the engines acknowledge it, it takes the old one's place and indirect
// next hop, the engines acknowledge that too, and only then is the old one
// retired (make before break). A backup routing engine mirrors the master's
// pairs and keeps membership changes in flight until it becomes master.

#include "net/nh_mcast.h"

#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/nh_indirect.h"
#include "net/nh_request.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

uint32_t mnh_stats[MNH_NSTATS];
struct rt_ift ip_nhmulti_table, ip_nhmulti_l2_table, ip6_nhmulti_table;

namespace {

constexpr unsigned kChildSlotBase = 7;  // replication slots of the children

// A unit queued in flight on a backup engine.
struct mnh_flight {
  mnh_flight *mf_next;
  mnh_flight **mf_prev;
  ifl_t *mf_ifl;
};
mnh_flight *mnh_flight_list;
unsigned mnh_flight_count;

void count(int stat) { mnh_stats[stat]++; }

bool is_active(const mnh *m) { return m->mnh_flags & MNH_FLAGS_ACTIVE; }
bool is_standby(const mnh *m) { return m->mnh_flags & MNH_FLAGS_STANDBY; }
bool is_l2(const mnh *m) { return m->mnh_flags & MNH_FLAGS_L2; }
void check_state(const mnh *m, const char *text) {
  if (is_active(m) == is_standby(m)) panic("Assertion %s failed!", text);
}

struct rt_ift *table_of(int af, bool l2) {
  if (af == IF_AF_INET6) return &ip6_nhmulti_table;
  return l2 ? &ip_nhmulti_l2_table : &ip_nhmulti_table;
}
struct rt_ift *table_of(const mnh *m) { return table_of(m->mnh_af, is_l2(m)); }

mnh *find(nh_idx_t index) {
  rnh_t *rnh = nhid_lookup_idx(index);
  return rnh != nullptr && rnh->rnh_type == RNH_MULTIRT ? rnh_to_mnh(rnh) : nullptr;
}

void release_if_unheld(mnh *m) {
  if (m != nullptr && m->mnh_rnh.rnh_refcnt == 0 && (m->mnh_rnh.rnh_flags & RNHF_RELEASE))
    rnh_noref(&m->mnh_rnh);
}

// The number of children the members need: the widest aggregate member,
// doubled with the multicast extension; more than an mnh holds is refused.
int children_needed(const struct iflist *list, uint32_t min, uint32_t *out) {
  uint32_t n = 0;
  for (unsigned i = 0; i < list->ifle_count; i++)
    if (ifl_t *ifl = ifl_lookup_index(list->ifle_members[i])) {
      uint32_t links = agg_num_child_links(ifl);
      if (links > n) n = links;
    }
  if (platform_has_mcast_ext) n = n * 2 < 2 ? 2 : n * 2;
  if (n < min) n = min;
  if (n > MAX_MNH_CHILDREN) return E2BIG;
  *out = n;
  return 0;
}

// The index a child takes on a backup: the master's, from slots 7, 8, ...
int child_index(unsigned i, nh_idx_t *out) {
  *out = 0;
  if (!rt_is_replicated()) return 0;
  struct rt_request_view *rq = rt_current_request();
  unsigned slot = kChildSlotBase + i;
  uint32_t v = rq != nullptr && slot < rq->naddi ? rq->addi[slot].value : 0;
  if (v == 0) {
    kern_log(LOG_ERR, "%s: rnh_ext_index %d\n", "mnh_child_alloc", static_cast<int>(v));
    return EINVAL;
  }
  *out = v;
  return 0;
}

// Children get no replication record of their own: while the mnh's record
// lives their indexes stay taken (the record gives them back).
void reserve_children(mnh *m) {
  for (rnh_t *c : m->mnh_children)
    if (c != nullptr && nhid_lookup_idx(c->rnh_index) == c) nhid_invalidate_idx(c->rnh_index);
}

void free_children(mnh *m) {
  if (m->mnh_rnh.rnh_ifstate != nullptr) reserve_children(m);
  for (rnh_t *&c : m->mnh_children)
    if (c != nullptr) {
      rnh_free(c);
      c = nullptr;
    }
  m->mnh_nchildren = 0;
}

void drop_table(mnh *m) {
  struct rtb *rtb = m->mnh_rtb;
  m->mnh_rtb = nullptr;
  if (rtb == nullptr) return;
  if (rtb_ref_adjust(rtb, -1) == 0 && (rtb_flags_of(rtb) & RTBF_DELETED) &&
      !(rtb_flags_of(rtb) & RTBF_DONT_FREE))
    (void)rt_table_unref(rtb);
}

// Member units, through their device's operation or the default.
void tell_unit(ifl_t *ifl, mnh *n, mnh *old) {
  if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_ops.mnh_member != nullptr)
    ifl->ifl_dev->ifd_ops.mnh_member(ifl, n, old);
  else
    mnh_attach(&ifl->ifl_mnh_head, n, old, ifl);
}

void unpair(mnh *a) {
  mnh *b = a->mnh_partner;
  a->mnh_partner = nullptr;
  if (b != nullptr && b->mnh_partner == a) b->mnh_partner = nullptr;
}

// The standby side of a replacement pair.
void make_standby(mnh *m) {
  m->mnh_flags = static_cast<uint8_t>((m->mnh_flags & (MNH_FLAGS_L2 | 0x80)) | MNH_FLAGS_STANDBY);
  m->mnh_rnh.rnh_kflags |= RNHKF_MNH_STANDBY;
}

void replace_in_table(mnh *n, mnh *old) {
  struct rt_ift *t = table_of(old);
  uint16_t idx = old->mnh_iflist->ifle_index;
  if (rt_ift_lookup(t, idx) == old) rt_ift_remove(t, idx);
  if (rt_ift_insert(t, n, idx) != 0) panic("%s: mnh table slot %d taken\n", "mnh_change_ack", idx);
}

}  // namespace

int mnh_nhalloc(nh_idx_t index, int insert, uint8_t lrid, struct iflist *list, int l2,
                rnh_output_t output, int af, uint32_t min_children, struct mnh **out) {
  *out = nullptr;
  uint32_t nchildren;
  if (int error = children_needed(list, min_children, &nchildren)) return error;
  auto *m = reinterpret_cast<mnh *>(rnh_alloc2(sizeof(mnh), index, 0));
  if (m == nullptr) return ENOMEM;
  auto fail = [&](int error) {
    free_children(m);
    rnh_free(&m->mnh_rnh);
    return error;
  };
  for (unsigned i = 0; i < nchildren; i++) {
    nh_idx_t ci;
    if (int error = child_index(i, &ci)) return fail(error);
    rnh_t *c = rnh_alloc2(sizeof(struct rnh), ci, 0);
    if (c == nullptr) return fail(ENOMEM);
    m->mnh_children[i] = c;
  }
  m->mnh_nchildren = nchildren;
  m->mnh_iflist = list;
  m->mnh_af = static_cast<uint8_t>(af);
  if (l2) m->mnh_flags |= MNH_FLAGS_L2;
  if (insert && rt_ift_insert(table_of(af, l2), m, list->ifle_index) != 0) {
    m->mnh_iflist = nullptr;
    return fail(ENOMEM);
  }
  rnh_t *h = &m->mnh_rnh;
  h->rnh_output = output;
  h->rnh_free_func = mnh_mnhfree;
  struct rtb *rtb = lr_get_default_rtb(lrid, af);
  if (rtb != nullptr) {
    m->mnh_rtb = rtb;
    (void)rtb_ref_adjust(rtb, 1);
    h->rnh_rtb_id = rtb->rtb_id;
    h->rnh_iff = rt_table_local_iff(rtb, af);
  }
  h->rnh_type = RNH_MULTIRT;
  h->rnh_flags = RNHF_RELEASE;
  list->ifle_refcnt++;
  for (unsigned i = 0; i < nchildren; i++) {
    rnh_t *c = m->mnh_children[i];
    c->rnh_type = RNH_MULTIRT_CHILD;
    c->rnh_output = output;
    c->rnh_rtb_id = h->rnh_rtb_id;
    c->rnh_iff = h->rnh_iff;
    c->rnh_af = static_cast<uint8_t>(af);
    c->rnh_flags = 0;
  }
  *out = m;
  return 0;
}

int mnh_mnhrequest(int af, const struct mnh_req *req, int op, nh_idx_t index, uint8_t lrid,
                   rnh_output_t output, rnh_t **out) {
  if (af != IF_AF_INET && af != IF_AF_INET6)
    panic("Assertion %s failed!", "af == AF_INET || af == AF_INET6");
  *out = nullptr;
  if (op == 0) {
    if (index == 0) return EINVAL;
    mnh *m = find(index);
    if (m == nullptr || m->mnh_rnh.rnh_output != output) return EDESTADDRREQ;
    *out = &m->mnh_rnh;
    return 0;
  }
  if (op != 1 || req == nullptr || req->mnhr_list == nullptr) return EINVAL;
  struct iflist *list = req->mnhr_list;
  if (!rt_pfe_can_send_num_ifls(list->ifle_count)) return E2BIG;
  bool l2 = req->mnhr_flags & MNH_REQ_L2;
  auto *existing = static_cast<mnh *>(rt_ift_lookup(table_of(af, l2), list->ifle_index));
  if (existing != nullptr && !rt_is_replicated()) {
    *out = &existing->mnh_rnh;
    return 0;
  }
  if (existing != nullptr) {
    // A backup mirrors the master's replacement of the table's mnh.
    if (mnh *same = find(index)) {
      *out = &same->mnh_rnh;
      return 0;
    }
    mnh *s;
    if (int error = mnh_nhalloc(index, 0, lrid, list, l2, output, af, 0, &s)) return error;
    s->mnh_rnh.rnh_kflags |= RNHKF_MNH_STANDBY;
    s->mnh_flags = static_cast<uint8_t>(MNH_FLAGS_STANDBY | (l2 ? MNH_FLAGS_L2 : 0));
    s->mnh_rnh.rnh_pfe = 1;
    if (existing->mnh_partner != nullptr) mnh_garbage_in(existing->mnh_partner);
    existing->mnh_partner = s;
    s->mnh_partner = existing;
    rnh_attach(&s->mnh_rnh);
    *out = &s->mnh_rnh;
    return 0;
  }
  mnh *m;
  if (int error = mnh_nhalloc(index, 1, lrid, list, l2, output, af, 0, &m)) return error;
  m->mnh_flags = static_cast<uint8_t>(MNH_FLAGS_ACTIVE | (l2 ? MNH_FLAGS_L2 : 0));
  if (l2) m->mnh_rnh.rnh_xflags2 |= 0x01;
  rnh_attach(&m->mnh_rnh);
  mnh_inform(m, nullptr, 0);
  *out = &m->mnh_rnh;
  return 0;
}

bool mnh_change(nh_idx_t index) {
  mnh *m = find(index);
  if (m == nullptr) return false;
  if (m->mnh_flags & MNH_FLAGS_CHANGE_PENDING) {
    count(MNH_STAT_ASKED_WHILE_PENDING);
    return false;
  }
  if (m->mnh_flags & MNH_FLAGS_REPLACING) {
    m->mnh_flags |= MNH_FLAGS_CHANGE_PENDING;
    count(MNH_STAT_DEFERRED);
    return false;
  }
  if (mnh *p = m->mnh_partner) {
    if (p->mnh_flags & MNH_FLAGS_CHANGE_PENDING) {
      count(MNH_STAT_PARTNER_PENDING);
      return false;
    }
    if (p->mnh_flags & MNH_FLAGS_REPLACED) {
      p->mnh_flags |= MNH_FLAGS_CHANGE_PENDING;
      count(MNH_STAT_PARTNER_REPLACING);
      return false;
    }
  }
  uint8_t lrid = LOGICAL_ROUTER_ID_UNSPEC;
  if (m->mnh_rnh.rnh_iff != nullptr && m->mnh_rnh.rnh_iff->iff_ifl != nullptr)
    lrid = m->mnh_rnh.rnh_iff->iff_ifl->ifl_lrid;
  mnh *r;
  if (mnh_nhalloc(0, 0, lrid, m->mnh_iflist, is_l2(m), m->mnh_rnh.rnh_output, m->mnh_af,
                  m->mnh_nchildren, &r) != 0)
    return false;
  m->mnh_flags |= MNH_FLAGS_REPLACING;
  r->mnh_rnh.rnh_kflags |= RNHKF_MNH_STANDBY;
  m->mnh_partner = r;
  r->mnh_partner = m;
  r->mnh_flags = static_cast<uint8_t>(MNH_FLAGS_STANDBY | (is_l2(m) ? MNH_FLAGS_L2 : 0));
  if (is_l2(m)) r->mnh_rnh.rnh_xflags2 |= 0x01;
  r->mnh_ackcnt = 0;
  r->mnh_flags |= MNH_FLAGS_WAITING;
  r->mnh_rnh.rnh_pfe = 1;
  rnh_attach(&r->mnh_rnh);
  count(MNH_STAT_STARTED);
  return true;
}

void mnh_hard_ack(nh_idx_t index, int kind) {
  if (mnh *m = find(index)) mnh_process_non_ifstate_ack(m, kind);
}

namespace {
void run_step(mnh *m, int kind) {
  m->mnh_flags &= ~MNH_FLAGS_WAITING;
  if (kind == MNH_ACK_CHANGE)
    mnh_change_ack(m);
  else
    mnh_indirect_ack(m);
}
int kind_stat(int kind) {
  return kind == MNH_ACK_CHANGE ? MNH_STAT_CHANGE_KIND_RECEIVED : MNH_STAT_INDIRECT_KIND_RECEIVED;
}
}  // namespace

void mnh_process_non_ifstate_ack(struct mnh *m, int kind) {
  if (!(m->mnh_flags & MNH_FLAGS_WAITING)) return;
  m->mnh_ackcnt++;
  count(kind_stat(kind));
  if (m->mnh_ackcnt >= mnh_pfe_peers_interested_in_nexthops()) run_step(m, kind);
}

void mnh_ifstate_nh_ack(struct mnh *m, int kind) {
  if (!(m->mnh_flags & MNH_FLAGS_WAITING)) return;
  count(kind_stat(kind));
  run_step(m, kind);
}

void mnh_change_ack(struct mnh *n) {
  if (rt_is_replicated()) return;
  mnh *old = n->mnh_partner;
  if (old == nullptr) panic("Assertion %s failed!", "mnh_s");
  count(MNH_STAT_CHANGE_ACKS);
  mnh_garbage_collect(old);
  check_state(old, "((mnh->mnh_flags & MNH_FLAGS_ACTIVE) ^ (mnh->mnh_flags & MNH_FLAGS_STANDBY))");
  check_state(n, "((new_mnh->mnh_flags & MNH_FLAGS_ACTIVE) ^ (new_mnh->mnh_flags & MNH_FLAGS_STANDBY))");
  if (old->mnh_flags & MNH_FLAGS_CHANGE_PENDING) {
    // A newer change waits: this replacement is already out of date.
    old->mnh_flags &= ~(MNH_FLAGS_CHANGE_PENDING | MNH_FLAGS_REPLACING | MNH_FLAGS_WAITING);
    count(MNH_STAT_RESTART_AT_CHANGE_ACK);
    (void)mnh_change(old->mnh_rnh.rnh_index);
    mnh_garbage_in(n);
    return;
  }
  make_standby(old);
  rnh_t *indirect = old->mnh_indirect;
  if (indirect != nullptr) {
    // The indirect next hop's reference on the old mnh stays until the
    // indirect step.
    (void)rnhindr_set_fwdnh(indirect, &n->mnh_rnh);
    old->mnh_indirect = nullptr;
  }
  replace_in_table(n, old);
  n->mnh_rnh.rnh_kflags &= ~RNHKF_MNH_STANDBY;
  n->mnh_ackcnt = 0;
  n->mnh_flags = static_cast<uint8_t>((n->mnh_flags & ~MNH_FLAGS_STANDBY) | MNH_FLAGS_REPLACED |
                                      MNH_FLAGS_WAITING);
  if (indirect != nullptr) {
    count(MNH_STAT_CHANGE_ACK_INDIRECT);
    rnh_change(indirect);
    return;
  }
  count(MNH_STAT_CHANGE_ACK_NO_INDIRECT);
  // No indirect next hop waits for the engines: the units move to the new
  // mnh now, so that none keeps a record of the old one once it is freed.
  mnh_indirect_ack(n);
}

void mnh_indirect_ack(struct mnh *n) {
  if (rt_is_replicated()) return;
  count(MNH_STAT_INDIRECT_ACKS);
  if (is_active(n)) return;
  n->mnh_flags = static_cast<uint8_t>(
      (n->mnh_flags & ~(MNH_FLAGS_ACTIVE | MNH_FLAGS_REPLACED | MNH_FLAGS_WAITING)) |
      MNH_FLAGS_ACTIVE);
  mnh *old = n->mnh_partner;
  if (old != nullptr) {
    mnh_inform(n, old, 0);
    unpair(n);
    // The indirect next hop's reference, moved to the new mnh at the change
    // acknowledgement; without one the old mnh is released unreferenced.
    if (n->mnh_indirect != nullptr && old->mnh_rnh.rnh_refcnt != 0)
      rnh_unhold(&old->mnh_rnh);
    else
      release_if_unheld(old);
  }
  if (n->mnh_flags & MNH_FLAGS_CHANGE_PENDING) {
    n->mnh_flags &= ~MNH_FLAGS_CHANGE_PENDING;
    count(MNH_STAT_RESTART_AT_INDIRECT_ACK);
    (void)mnh_change(n->mnh_rnh.rnh_index);
  }
}

void mnh_set_active(struct mnh *m, rnh_t *indirect) {
  m->mnh_indirect = indirect;
  if (!rt_is_replicated() || !is_standby(m)) return;
  mnh *p = m->mnh_partner;
  m->mnh_flags = static_cast<uint8_t>((m->mnh_flags & MNH_FLAGS_L2) | MNH_FLAGS_ACTIVE);
  m->mnh_rnh.rnh_kflags &= ~RNHKF_MNH_STANDBY;
  if (p == nullptr) return;
  p->mnh_flags = static_cast<uint8_t>((p->mnh_flags & MNH_FLAGS_L2) | MNH_FLAGS_STANDBY);
  p->mnh_rnh.rnh_kflags |= RNHKF_MNH_STANDBY;
  if (p->mnh_indirect == indirect) p->mnh_indirect = nullptr;
  replace_in_table(m, p);
  mnh_inform(m, p, 0);
  unpair(m);
}

void mnh_inform(struct mnh *m, struct mnh *old, int remove) {
  struct iflist *list = m->mnh_iflist;
  for (unsigned i = 0; i < list->ifle_count; i++) {
    ifl_t *ifl = ifl_lookup_index(list->ifle_members[i]);
    if (ifl == nullptr) continue;
    if (remove) {
      tell_unit(ifl, nullptr, m);
      if (old != nullptr) tell_unit(ifl, nullptr, old);
    } else {
      tell_unit(ifl, m, old);
    }
  }
}

bool mnh_still_pending(struct mnh_member *const *head) {
  for (mnh_member *r = *head; r != nullptr; r = r->mm_next) {
    const mnh *m = r->mm_mnh;
    if ((m->mnh_flags & MNH_FLAGS_STILL_PENDING) ||
        (m->mnh_partner != nullptr && (m->mnh_partner->mnh_flags & MNH_FLAGS_STILL_PENDING)))
      return true;
  }
  return false;
}

void mnh_attach(struct mnh_member **head, struct mnh *n, struct mnh *old, struct ifl *ifl) {
  if (old == nullptr) {
    if (n == nullptr) return;
    auto *r = static_cast<mnh_member *>(malloc(sizeof(mnh_member), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (r == nullptr) return;
    r->mm_mnh = n;
    r->mm_next = *head;
    if (*head != nullptr) (*head)->mm_prev = &r->mm_next;
    r->mm_prev = head;
    *head = r;
    return;
  }
  for (mnh_member *r = *head; r != nullptr; r = r->mm_next) {
    if (r->mm_mnh != old) continue;
    if (n != nullptr) {
      r->mm_mnh = n;
    } else {
      *r->mm_prev = r->mm_next;
      if (r->mm_next != nullptr) r->mm_next->mm_prev = r->mm_prev;
      free(r, M_DEVBUF);
    }
    break;
  }
  if (!rt_is_replicated() && ifl != nullptr && (ifl->ifl_kflags & IFLK_MNH_CHANGE) &&
      !mnh_still_pending(head)) {
    ifl->ifl_kflags &= ~IFLK_MNH_CHANGE;
    ifl_change(ifl, 1);
  }
}

namespace {

void enqueue_in_flight(ifl_t *ifl) {
  if (!rt_is_replicated()) panic("Assertion %s failed!", "IS_REPLICATED()");
  auto *f = static_cast<mnh_flight *>(malloc(sizeof(mnh_flight), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (f == nullptr) return;
  f->mf_ifl = ifl;
  f->mf_next = mnh_flight_list;
  if (mnh_flight_list != nullptr) mnh_flight_list->mf_prev = &f->mf_next;
  f->mf_prev = &mnh_flight_list;
  mnh_flight_list = f;
  mnh_flight_count++;
  count(MNH_STAT_FLIGHT_QUEUED);
}

void unlink_flight(mnh_flight *f) {
  *f->mf_prev = f->mf_next;
  if (f->mf_next != nullptr) f->mf_next->mf_prev = f->mf_prev;
  mnh_flight_count--;
  free(f, M_DEVBUF);
}

void dequeue_in_flight(ifl_t *ifl) {
  for (mnh_flight *f = mnh_flight_list; f != nullptr; f = f->mf_next)
    if (f->mf_ifl == ifl) {
      unlink_flight(f);
      count(MNH_STAT_FLIGHT_REMOVED);
      return;
    }
}

void report_one(ifl_t *ifl, int flag) {
  struct mnh_member **head = &ifl->ifl_mnh_head;
  if (rt_is_replicated()) {
    bool marked = ifl->ifl_kflags & IFLK_MNH_CHANGE;
    if (flag && !marked) {
      ifl->ifl_kflags |= IFLK_MNH_CHANGE;
      enqueue_in_flight(ifl);
    } else if (!flag && marked) {
      ifl->ifl_kflags &= ~IFLK_MNH_CHANGE;
      dequeue_in_flight(ifl);
    }
    return;
  }
  bool started = false;
  // A replacement changes no record of this unit, so the walk is stable.
  for (mnh_member *r = *head; r != nullptr; r = r->mm_next)
    if (r->mm_mnh->mnh_rnh.rnh_iff != nullptr && mnh_change(r->mm_mnh->mnh_rnh.rnh_index))
      started = true;
  if (started) {
    ifl->ifl_kflags |= IFLK_MNH_CHANGE;
    ifl_change(ifl, 1);
  }
}

struct irb_walk {
  int flag;
};
void report_irb(ifl_t *irb, void *arg) {
  if (irb != nullptr && irb->ifl_dev != nullptr && irb->ifl_dev->ifd_kind == 80)
    report_one(irb, static_cast<irb_walk *>(arg)->flag);
}

}  // namespace

void mnh_report_membership_change(struct ifl *ifl, struct mnh_member **, int flag) {
  if (ifl == nullptr) return;
  irb_walk w = {flag};
  vpls_ifbd_auxtree_walk(ifl, report_irb, &w);
  report_one(ifl, flag);
}

void mnh_in_flight(void) {
  count(MNH_STAT_FLIGHT_RUNS);
  while (mnh_flight *f = mnh_flight_list) {
    ifl_t *ifl = f->mf_ifl;
    for (mnh_member *r = ifl->ifl_mnh_head; r != nullptr; r = r->mm_next) {
      mnh *m = r->mm_mnh;
      m->mnh_flags &= ~(MNH_FLAGS_CHANGE_PENDING | MNH_FLAGS_REPLACING | MNH_FLAGS_WAITING);
      mnh_garbage_collect(m);
      if (mnh *p = m->mnh_partner) {
        p->mnh_flags &= ~(MNH_FLAGS_CHANGE_PENDING | MNH_FLAGS_REPLACING | MNH_FLAGS_REPLACED |
                          MNH_FLAGS_WAITING);
        release_if_unheld(p);
      }
    }
    count(MNH_STAT_FLIGHT_PROCESSED);
    ifl->ifl_kflags &= ~IFLK_MNH_CHANGE;
    unlink_flight(f);
    report_one(ifl, 1);
  }
}

void mnh_handle_in_flight(void) { mnh_in_flight(); }
unsigned mnh_in_flight_count(void) { return mnh_flight_count; }

void mnh_garbage_in(struct mnh *m) {
  mnh *s = m->mnh_partner;
  if (s == nullptr) panic("Assertion %s failed!", "mnh_s");
  m->mnh_garbage_next = s->mnh_garbage;
  s->mnh_garbage = m;
  count(MNH_STAT_GARBAGE_QUEUED);
}

void mnh_remove_from_garbage(struct mnh *m) {
  mnh *s = m->mnh_partner;
  if (s == nullptr) return;
  for (mnh **p = &s->mnh_garbage; *p != nullptr; p = &(*p)->mnh_garbage_next)
    if (*p == m) {
      *p = m->mnh_garbage_next;
      m->mnh_garbage_next = nullptr;
      return;
    }
}

void mnh_garbage_collect(struct mnh *m) {
  count(MNH_STAT_GARBAGE_COLLECTIONS);
  while (mnh *g = m->mnh_garbage) {
    m->mnh_garbage = g->mnh_garbage_next;
    g->mnh_garbage_next = nullptr;
    count(MNH_STAT_GARBAGE_FREED);
    mnh_mnhfree(&g->mnh_rnh);
  }
}

void mnh_mnhfree(rnh_t *rnh) {
  if (rnh->rnh_type != RNH_MULTIRT) panic("Assertion %s failed!", "rnh->rnh_type == RNH_MULTIRT");
  mnh *m = rnh_to_mnh(rnh);
  if (m->mnh_af != IF_AF_INET && m->mnh_af != IF_AF_INET6)
    panic("Assertion %s failed!", "af == AF_INET || af == AF_INET6");
  mnh *p = m->mnh_partner;
  if (!is_standby(m)) {
    if ((m->mnh_flags & MNH_FLAGS_REPLACED) && p != nullptr) {
      // The units still record the partner this mnh replaced, and the
      // indirect step that would drop the indirect's reference on it will
      // not come.
      mnh_inform(p, nullptr, 1);
      unpair(m);
      if (p->mnh_rnh.rnh_refcnt != 0)
        rnh_unhold(&p->mnh_rnh);
      else
        release_if_unheld(p);
    } else {
      mnh_inform(m, nullptr, 1);
      unpair(m);
      release_if_unheld(p);
    }
  } else if (p != nullptr) {
    if (rt_is_replicated()) mnh_remove_from_garbage(m);
    if (p->mnh_partner == m) p->mnh_partner = nullptr;
    m->mnh_partner = nullptr;
  }
  if (m->mnh_indirect != nullptr) {
    // The indirect next hop holds this mnh; it only lets go at its release.
    m->mnh_indirect = nullptr;
  }
  // The record gives the indexes of the mnh and its children and the list
  // index back once every client has seen the delete: its snapshot is taken
  // while the children and the list are still there, and the list goes
  // while the mnh still holds its index, which keeps it taken. Without the
  // next-hop kind registered (as in the layer's own tests) nothing would,
  // so the mnh then leaves its table before the list goes and the indexes
  // are freed.
  const bool recorded = rnh->rnh_ifstate != nullptr;
  if (!recorded && rts_ifstate_methods_of(RTS_IFSTATE_RNH) != nullptr)
    panic("Assertion %s failed!", "rnh->rnh_ifstate");
  mnh_garbage_collect(m);
  struct iflist *list = m->mnh_iflist;
  struct rt_ift *t = table_of(m);
  bool in_table = !is_standby(m) && list != nullptr && rt_ift_lookup(t, list->ifle_index) == m;
  uint16_t list_index = list != nullptr ? list->ifle_index : 0;
  if (in_table && !recorded) rt_ift_remove(t, list_index);
  if (recorded) reserve_children(m);
  rnh_delete(rnh);
  free_children(m);
  if (list != nullptr) iflt_free(list, list->ifle_table);
  if (in_table && recorded) rt_ift_remove(t, list_index);
  drop_table(m);
  free(rnh, M_RTNEXTHOP);
}

struct mnh *mnh_getmnh(uint16_t index, int af, int kind) {
  if (af == IF_AF_INET6) return static_cast<mnh *>(rt_ift_lookup(&ip6_nhmulti_table, index));
  if (af != IF_AF_INET) return nullptr;
  if (kind == MNH_KIND_L2) return static_cast<mnh *>(rt_ift_lookup(&ip_nhmulti_l2_table, index));
  auto *m = static_cast<mnh *>(rt_ift_lookup(&ip_nhmulti_table, index));
  if (m == nullptr && kind == MNH_KIND_ANY)
    m = static_cast<mnh *>(rt_ift_lookup(&ip_nhmulti_l2_table, index));
  return m;
}

rnh_t *mnh_getinh(uint16_t index, int af) {
  mnh *m = mnh_getmnh(index, af, MNH_KIND_MAIN);
  return m != nullptr ? m->mnh_indirect : nullptr;
}

struct iflist *mnh_iflist(const rnh_t *rnh) {
  return rnh != nullptr && rnh->rnh_type == RNH_MULTIRT
             ? reinterpret_cast<const mnh *>(rnh)->mnh_iflist
             : nullptr;
}

uint32_t mnh_minmtu(const rnh_t *rnh) {
  const struct iflist *list = mnh_iflist(rnh);
  if (list == nullptr) return 0;
  uint32_t min = 0;
  for (unsigned i = 0; i < list->ifle_count; i++) {
    struct iff *iff = rt_iff_lookup(reinterpret_cast<const mnh *>(rnh)->mnh_af, list->ifle_members[i]);
    if (iff == nullptr) continue;
    uint32_t mtu = rt_iff_mtu(iff);
    if (min == 0 || (mtu != 0 && mtu < min)) min = mtu;
  }
  return min;
}

void mnh_init(struct mnh_member **head) { *head = nullptr; }

void mnh_ifl_cleanup(struct mnh_member **head) {
  while (mnh_member *r = *head) {
    *head = r->mm_next;
    free(r, M_DEVBUF);
  }
}

unsigned mnh_pfe_peers_interested_in_nexthops(void) { return pfe_peer_count_nexthop_interests(); }

// The backup's multicast request, replayed from the master.
int rnh_mcast_request(struct rnh_req *req, struct rtb *rtb) {
  if (req->rnhr_data == nullptr) {
    *req->rnhr_result = nullptr;
    return EINVAL;
  }
  rnh_output_t out = req->rnhr_af == IF_AF_INET ? ip_multirt_output : ip6_multirt_output;
  return mnh_mnhrequest(req->rnhr_af, static_cast<const mnh_req *>(req->rnhr_data),
                        req->rnhr_data_kind, req->rnhr_index, rtb->rtb_lrid, out,
                        req->rnhr_result);
}

// Test hooks: writing an integer runs one step by hand.
namespace {

int read_arg(SYSCTL_HANDLER_ARGS, int *v) {
  *v = 0;
  int error = sysctl_handle_int(oidp, v, 0, req);
  return error != 0 ? error : req->newptr == nullptr ? -1 : 0;
}

int sysctl_mnh_change_ack(SYSCTL_HANDLER_ARGS) {
  int v;
  if (int error = read_arg(oidp, arg1, arg2, req, &v)) return error < 0 ? 0 : error;
  if (mnh *m = find(static_cast<nh_idx_t>(v))) mnh_change_ack(m);
  return 0;
}

// The indirect next hop is announced changed; the old mnh's reference is
// dropped by the indirect step itself.
int sysctl_mnh_indirect_ack(SYSCTL_HANDLER_ARGS) {
  int v;
  if (int error = read_arg(oidp, arg1, arg2, req, &v)) return error < 0 ? 0 : error;
  mnh *m = find(static_cast<nh_idx_t>(v));
  if (m == nullptr) return 0;
  if (m->mnh_indirect != nullptr) rnh_change(m->mnh_indirect);
  mnh_indirect_ack(m);
  return 0;
}

int sysctl_mnh_member_change(SYSCTL_HANDLER_ARGS) {
  int v;
  if (int error = read_arg(oidp, arg1, arg2, req, &v)) return error < 0 ? 0 : error;
  (void)ifl_lookup_index(static_cast<uint32_t>(v));
  return 0;
}

int sysctl_mnh_in_flight(SYSCTL_HANDLER_ARGS) {
  int v;
  if (int error = read_arg(oidp, arg1, arg2, req, &v)) return error < 0 ? 0 : error;
  mnh_in_flight();
  return 0;
}

}  // namespace

SYSCTL_NODE(_debug, OID_AUTO, net, CTLFLAG_RW, nullptr, "Network debugging");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_change_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_mnh_change_ack, "I", "Test - Generate a multicast change ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_indirect_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_mnh_indirect_ack, "I", "Test - Generate a multicast indirect ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_member_change, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_mnh_member_change, "I", "Test - membership change");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_in_flight, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_mnh_in_flight, "I", "Test - Generate a multicast indirect ack");
