// Next hops: allocation with an index, the announcements every next hop
// goes through, and the release rules, which differ between a master
// routing engine (it owns its next hops and their indexes) and a backup
// (it mirrors the master's, and parks unreferenced ones until the master
// deletes them).

#include "net/rt_nexthop.h"

#include "libkern/itable.h"
#include "net/if_var_calls.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/qrv_ratelimit.h"
#include "sys/reboot.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Gives a next hop its index at allocation, announces its making, change and delete, and frees it
// once nothing holds it. Control runs from rnh_alloc2 to rnh_attach, then through rnh_hold and
// rnh_unhold; the last unhold of a next hop flagged RNHF_RELEASE reaches rnh_noref, which parks it
// in rnhnoreftable or passes it on for release. rnh_detach cuts a next hop from its interface
// while holders may remain. if_nh_tables_init must run before the rest, since it creates the
// tables they share.
int rnh_frozen;
struct itable32 *rnhnoreftable;
// Stands in for the tag in rnh_get_tag when a next hop has no tag area; callers may only read it.
const uint8_t null_tag[RNH_TAG_LEN] = {};

namespace {

constexpr size_t kHeadLen = sizeof(struct rnh);
// Both ends belong to the window: rnh_detach treats 49 and 191 as inside, 48 and 192 as outside.
constexpr int kIssuWindowLow = 49;
constexpr int kIssuWindowHigh = 191;

struct qrv_ratelimit exhausted_cookie = QRV_RATELIMIT_INITIALIZER;

inline uint8_t *tag_area(rnh_t *rnh) { return reinterpret_cast<uint8_t *>(rnh) + kHeadLen; }

bool is_public(const rnh_t *rnh) { return (rnh->rnh_kflags & RNHKF_PRIVATE) == 0; }

void park(rnh_t *rnh) {
  uint32_t idx = rnh->rnh_index;
  if (itable32_lookup(rnhnoreftable, &idx) == nullptr) (void)itable32_insert(rnhnoreftable, rnh, &idx);
}

void unpark(rnh_t *rnh) {
  uint32_t idx = rnh->rnh_index;
  // The pointer is compared too, so an entry parked under the same index by another next hop
  // stays.
  if (itable32_lookup(rnhnoreftable, &idx) == rnh) itable32_remove(rnhnoreftable, &idx);
}

// Drops the reference a next hop holds on its route table.
void drop_table_ref(rnh_t *rnh) {
  // Needs rnh_iff for the family. rnh_detach clears that field after calling here, so the later
  // rnh_delete stops at this test and does not drop the same reference twice.
  if (rnh->rnh_iff == nullptr || !(rnh->rnh_kflags & RNHKF_RTB_REF)) return;
  struct rtb *rtb = rt_table_get(rt_iff_af(rnh->rnh_iff), rnh->rnh_rtb_id);
  if (rtb != nullptr) rt_table_release(rtb);
}

// A request context: a routing-socket request is being handled (interrupt
// handlers never have one).
struct rt_request_view *request_context() { return rt_current_request(); }

// Null means frozen, out of memory or no index; the caller cannot tell which. The allocation does
// not sleep, so it can fail at any time.
rnh_t *alloc_with_range(uint32_t len, nh_idx_t index, int range, uint16_t kflags) {
  if (rnh_frozen) return nullptr;
  auto *rnh = static_cast<rnh_t *>(malloc(len, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (rnh == nullptr) return nullptr;
  rnh->rnh_kflags = kflags;
  if (rnh_index_alloc(rnh, index, range) != 0) {
    free(rnh, M_RTNEXTHOP);
    return nullptr;
  }
  return rnh;
}

}  // namespace

void if_nh_tables_init(uint32_t reserved, uint32_t priv) {
  nhid_init(reserved, priv);
  rnhtable_public_entry_start = static_cast<int>(nhid_get_public_base());
  nhid_set_maxidx(NHID_PUBLIC_MAX);
  rnhnoreftable = itable32_create(0, 0);
  if (rnhnoreftable == nullptr) panic("Could not create rnhnoreftable");
  rnhconttable = itable32_create(0, 0);
  if (rnhconttable == nullptr) panic("Could not create container nexthop table");
  rnh_cont_pend_table = itable32_create(0, 0);
  if (rnh_cont_pend_table == nullptr) panic("Could not create pending container nexthop table");
  rnh_adders_lookup_init();
  rnh_rusage_init();
}

rnh_t *rnh_alloc(uint32_t len) { return rnh_alloc2(len, 0, 0); }

rnh_t *rnh_alloc2(uint32_t len, nh_idx_t index, int priv) {
  // A short length is raised to a bare head, so rnh_alloc(0) still yields a whole struct rnh.
  if (len < kHeadLen) len = kHeadLen;
  return alloc_with_range(len, index, priv ? NHID_RANGE_PRIVATE : NHID_RANGE_REGULAR,
                          priv ? RNHKF_PRIVATE : 0);
}

// The length must already cover head and tag; unlike rnh_alloc2 this refuses a short one instead
// of raising it. When extended is set, priv is ignored.
rnh_t *rnh_alloc2_with_tag(uint32_t len, nh_idx_t index, int priv, int extended) {
  if (len < kHeadLen + RNH_TAG_LEN) return nullptr;
  rnh_t *rnh = extended ? alloc_with_range(len, index, NHID_RANGE_EXTENDED, 0)
                        : rnh_alloc2(len, index, priv);
  if (rnh != nullptr) rnh->rnh_kflags |= RNHKF_IS_TAG;
  return rnh;
}

int rnh_index_alloc(rnh_t *rnh, nh_idx_t index, int range) {
  if (struct rt_request_view *rq = request_context())
    if (rq->op == 4 || rq->op == 5 || rq->op == 6) {
      kern_log(LOG_DEBUG, "%s: Failing Invalid nexthop index allocation for  type=%d, op=%d\n",
               "rnh_index_alloc", rq->type, rq->op);
      return EINVAL;
    }
  // A backup never picks a public index itself: it must be given one, and failing to take that one
  // panics, because its indexes would no longer match the master's.
  bool backup_public = rt_is_replicated() && range != NHID_RANGE_PRIVATE;
  if (index != 0) {
    int error = nhid_lookup_idx(index) != nullptr ? EEXIST : nhid_insert_idx(rnh, index);
    if (error != 0 && backup_public) {
      (void)re_msg_replication_info(1);
      panic("%s: nhindex %u could not be allocated\n", "rnh_index_alloc", index);
    }
    if (error == 0) rnh->rnh_index = index;
    return error;
  }
  if (nhid_alloc_idx(rnh, &rnh->rnh_index, range) != 0) {
    if (qrv_ratelimit_throttle_allows(&exhausted_cookie))
      kern_log(LOG_WARNING, "Nexthop index allocation failed: %s index space exhausted\n",
               nhid_range_to_string(range));
    return ENOMEM;
  }
  // Checked after the allocation so that the message can show the index that was assigned.
  if (backup_public)
    panic("%s: nhindex 0 for public nexthop unexpected, assigning %u\n", "rnh_index_alloc",
          rnh->rnh_index);
  return 0;
}

int rnh_alloc_dead_nexthop(struct rtb *rtb, nh_idx_t index, rnh_t **out) {
  if (!(rt_is_replicated() && index != 0))
    panic("Assertion %s (file %s, line %d) failed!", "IS_REPLICATED() && nh_idx_t_getval(nhindex)",
          __FILE__, __LINE__);
  // Whatever already sits at the index is returned as it is, of any type, and no reference is
  // taken for the caller.
  if (rnh_t *rnh = nhid_lookup_idx(index)) {
    *out = rnh;
    return 0;
  }
  rnh_t *rnh = rnh_alloc2(kHeadLen, index, 0);
  if (rnh == nullptr) return ENOMEM;
  rnh->rnh_type = RNH_DISCARD;
  rnh->rnh_output = ifoutput_discard;
  rnh->rnh_flags = RNHF_CREATOR | RNHF_DETACHED | RNHF_RELEASE;
  rnh->rnh_rtb_id = rtb != nullptr ? rtb->rtb_id : 0;
  rnh_attach(rnh);
  *out = rnh;
  return 0;
}

void rnh_freeze(void) { rnh_frozen = 1; }
void rnh_unfreeze(void) { rnh_frozen = 0; }

// On ENOMEM the announcements are taken back but the next hop keeps its memory and index, which
// remain the caller's to free.
int rnh_attach(rnh_t *rnh) {
  rnh->rnh_af = rnh->rnh_iff != nullptr ? rt_iff_af(rnh->rnh_iff) : 0;
  if (rts_nhlisteners()) rts_nhreport(1, rnh);
  if (rnh->rnh_type == RNH_HOLD) rnh->rnh_kflags |= RNHKF_HOME_CHECK;
  rt_pfe_nh_ifstate_pre_op(1, rnh);
  rt_pfe_set_rnh_interesting(rnh, 0);
  rnh_rusage_update(1, rnh);
  rnh->rnh_rusage_type = rnh->rnh_type;
  if (rts_rnh_ifstate_attach(rnh) == 0) return 0;
  // No replication record: the next hop was never made, so what heard of
  // it hears of its delete.
  rnh_rusage_update(3, rnh);
  rnh->rnh_rusage_type = 0;
  rt_pfe_nh_ifstate_pre_op(3, rnh);
  if (rts_nhlisteners()) rts_nhreport(3, rnh);
  return ENOMEM;
}

void rnh_change(rnh_t *rnh) {
  if (rts_nhlisteners()) rts_nhreport(2, rnh);
  rt_pfe_nh_ifstate_pre_op(2, rnh);
  rnh_rusage_update(2, rnh);
  // Updated only after rnh_rusage_update, which can thus still read the type the next hop was last
  // counted under.
  rnh->rnh_rusage_type = rnh->rnh_type;
  rts_rnh_ifstate_change(rnh);
}

void rnh_delete(rnh_t *rnh) {
  // A replication record marks a next hop whose attach went through. Without one no delete is
  // announced and the index is given up at once.
  if (rnh->rnh_ifstate != nullptr) {
    if (rts_nhlisteners()) rts_nhreport(3, rnh);
    rt_pfe_nh_ifstate_pre_op(3, rnh);
    rnh_rusage_update(3, rnh);
    rts_rnh_ifstate_detach(rnh);
    // The index stays taken until the replication record is freed.
    if (nhid_lookup_idx(rnh->rnh_index) == rnh) nhid_invalidate_idx(rnh->rnh_index);
  } else if (nhid_lookup_idx(rnh->rnh_index) == rnh) {
    nhid_remove_idx(rnh->rnh_index);
  }
  drop_table_ref(rnh);
  unpark(rnh);
  remove_adder_refcount_for_nh(rnh);
}

void rnh_free(rnh_t *rnh) {
  rnh_delete(rnh);
  free(rnh, M_RTNEXTHOP);
}

// With no references a next hop is freed here, so the caller must not touch it afterwards, unless
// a backup has to park it. Held or parked ones live on as discard next hops. For a public one on a
// backup, unreferenced and not yet deleted by the master: at issu_state 20 it is parked; at 100 it
// is freed, unless RNHKF_ADDERS is set.
void rnh_detach(rnh_t *rnh) {
  if (rnh->rnh_refcnt == 0) {
    bool outside_window = issu_state < kIssuWindowLow || issu_state > kIssuWindowHigh;
    if (rt_is_replicated() && is_public(rnh) && !(rnh->rnh_kflags & RNHKF_MASTER_DELETED) &&
        (outside_window || (rnh->rnh_kflags & RNHKF_ADDERS))) {
      park(rnh);
    } else {
      rnh->rnh_flags |= RNHF_RELEASE;
      rnh_free(rnh);
      return;
    }
  }
  // Has to come before rnh_iff is cleared below, or the table reference would never be dropped.
  drop_table_ref(rnh);
  rnh->rnh_type = RNH_DISCARD;
  rt_pfe_nh_ifstate_pre_op(2, rnh);
  rnh->rnh_rt = nullptr;
  rnh->rnh_addr = nullptr;
  rnh->rnh_iff = nullptr;
  rnh->rnh_ifa = nullptr;
  rnh->rnh_output = ifoutput_discard;
  rnh->rnh_type = RNH_DISCARD;
  // Assigned, not or'ed, so earlier flags are lost. RNHF_RELEASE lets the last rnh_unhold release
  // the next hop, and RNHF_DETACHED keeps rnh_noref from offering it to a family.
  rnh->rnh_flags = RNHF_CREATOR | RNHF_DETACHED | RNHF_RELEASE;
  rnh_rusage_update(2, rnh);
  rnh->rnh_rusage_type = 0;
  if (rts_nhlisteners()) rts_nhreport(2, rnh);
  rts_rnh_ifstate_change(rnh);
}

// Picks one way out: park on a backup until the master's delete, else the next hop's own free
// function, else the family's release if it takes the next hop, else rnh_free.
void rnh_noref(rnh_t *rnh) {
  if (rt_is_replicated() && is_public(rnh) && !(rnh->rnh_kflags & RNHKF_NO_PROPAGATE)) {
    if (!(rnh->rnh_kflags & RNHKF_MASTER_DELETED)) {
      park(rnh);
      return;
    }
    unpark(rnh);
  }
  if (rnh->rnh_free_func != nullptr) {
    rnh->rnh_free_func(rnh);
    return;
  }
  if (!(rnh->rnh_flags & RNHF_DETACHED) && rnh->rnh_iff != nullptr &&
      rt_iff_nhfree(rnh->rnh_iff, rnh))
    return;
  rnh_free(rnh);
}

void rnh_firstref(rnh_t *rnh) {
  if (rt_is_replicated() && is_public(rnh)) unpark(rnh);
}

// Empties the parking table. Removing each entry before rnh_noref matters, as that may free the
// next hop; the walk goes on from the copied idx, not from the element.
void rnh_noref_cleanup(void) {
  uint32_t idx = 0;
  bool first = true;
  for (;;) {
    auto *rnh = static_cast<rnh_t *>(
        itable32_getnext(rnhnoreftable, first ? nullptr : &idx, &idx, ITABLE_WALK_ALL));
    if (rnh == nullptr) break;
    first = false;
    if (!is_public(rnh) || !(rnh->rnh_flags & RNHF_RELEASE))
      panic("%s: private/nonrefcounted nexthop unexpected\n", "rnh_noref_cleanup");
    itable32_remove(rnhnoreftable, &idx);
    // Released as after the master's delete: the switchover ends parking.
    rnh->rnh_kflags |= RNHKF_MASTER_DELETED;
    // One that is still held is left to its last rnh_unhold, which no longer parks it now that
    // RNHKF_MASTER_DELETED is set.
    if (rnh->rnh_refcnt == 0) rnh_noref(rnh);
  }
}

void rnh_hold(rnh_t *rnh) {
  if (rnh == nullptr) return;
  // Only the step from 0 to 1 can find the next hop parked, so the table is not searched on later
  // holds.
  if (rnh->rnh_refcnt == 0 && (rnh->rnh_flags & RNHF_RELEASE)) rnh_firstref(rnh);
  rnh->rnh_refcnt++;
}

// May free the next hop. A count of 2 just becomes 1, a count of 1 becomes 0 and releases if
// RNHF_RELEASE is set, and a count of 0 is left alone, so it cannot wrap.
void rnh_unhold(rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_refcnt == 0) return;
  if (--rnh->rnh_refcnt == 0 && (rnh->rnh_flags & RNHF_RELEASE)) rnh_noref(rnh);
}

bool rnh_has_valid_tag(const rnh_t *rnh) {
  if (rnh == nullptr || !(rnh->rnh_kflags & RNHKF_IS_TAG)) return false;
  uint8_t op = reinterpret_cast<const uint8_t *>(rnh)[kHeadLen];
  // The first byte of the tag area decides: 1 to 9 is valid, while 0 or 10 is not.
  return op >= 1 && op <= 9;
}

uint8_t *rnh_get_tag(rnh_t *rnh) {
  if (rnh == nullptr) return nullptr;
  if (!(rnh->rnh_kflags & RNHKF_IS_TAG)) return const_cast<uint8_t *>(null_tag);
  return tag_area(rnh);
}

void rnh_set_tag(rnh_t *rnh, const uint8_t *tag) {
  KASSERT(rnh != nullptr, ("Assertion %s failed!", "rnh"));
  KASSERT(rnh->rnh_kflags & RNHKF_IS_TAG,
          ("Assertion %s failed!", "(rnh->rnh_kflags & RNHKF_IS_TAG)"));
  if (rnh == nullptr || !(rnh->rnh_kflags & RNHKF_IS_TAG))
    panic("Assertion %s failed!", rnh == nullptr ? "rnh" : "(rnh->rnh_kflags & RNHKF_IS_TAG)");
  __builtin_memcpy(tag_area(rnh), tag, RNH_TAG_LEN);
}

// Nonzero means different and gives no order; a missing next hop, tag argument or tag area also
// counts as different.
int rnh_compare_tag(const rnh_t *rnh, const uint8_t *tag) {
  if (rnh == nullptr || tag == nullptr || !(rnh->rnh_kflags & RNHKF_IS_TAG)) return 1;
  return __builtin_memcmp(reinterpret_cast<const uint8_t *>(rnh) + kHeadLen, tag, RNH_TAG_LEN) != 0;
}

bool rnh_is_private(const rnh_t *rnh) {
  // Null counts as private.
  return rnh == nullptr || (rnh->rnh_kflags & RNHKF_PRIVATE) != 0;
}

bool rnh_needs_home_check(const rnh_t *rnh) {
  // rnh_attach sets the flag for hold next hops, and it outlasts a later change of type; a valid
  // tag exempts the next hop.
  return rnh != nullptr && (rnh->rnh_kflags & RNHKF_HOME_CHECK) && !rnh_has_valid_tag(rnh);
}

bool rnh_has_bridge_comp(const rnh_t *rnh) {
  return rnh != nullptr && !(rnh->rnh_flags & RNHF_DETACHED) && rt_iff_on_bridge_comp(rnh->rnh_iff);
}

struct iff *rnh_iff_of(const void *nh) {
  return nh != nullptr ? static_cast<const rnh_t *>(nh)->rnh_iff : nullptr;
}
int rnh_type_of(const void *nh) { return nh != nullptr ? static_cast<const rnh_t *>(nh)->rnh_type : 0; }

void rnh_addi_get_nhindex(nh_idx_t *out_index, uint32_t *out_aux) {
  *out_index = 0;
  *out_aux = 0;
  if (!rt_is_replicated()) return;
  struct rt_request_view *rq = request_context();
  if (rq == nullptr || !rq->addi_valid) return;
  // A view marked valid must be of type 2 and carry both objects: slot 0 the auxiliary value, slot
  // 1 the index.
  if (rq->addi == nullptr || rq->type != 2 || rq->naddi < 2)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 2",
          __FILE__, __LINE__);
  *out_index = rq->addi[1].value;
  *out_aux = rq->addi[0].value;
}

// With 700 in slot 1 on a backup the result is 700 whatever was given; on a master the given index
// comes back unchanged.
nh_idx_t rnh_addi_nhindex_or(nh_idx_t given) {
  nh_idx_t index;
  uint32_t aux;
  rnh_addi_get_nhindex(&index, &aux);
  return index != 0 ? index : given;
}

// Writes the slots rnh_addi_get_nhindex reads, but on any role, and returns -1 where that one
// would panic.
int rnh_addi_set_nhindex(uint32_t aux, nh_idx_t index) {
  struct rt_request_view *rq = rt_current_request();
  if (rq == nullptr || !rq->addi_valid || rq->type != 2 || rq->addi == nullptr || rq->naddi < 2)
    return -1;
  rq->addi[0].value = aux;
  rq->addi[1].value = index;
  return 0;
}

// Consumes the packet and reports success, so the caller must not use m again.
int discard_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}
