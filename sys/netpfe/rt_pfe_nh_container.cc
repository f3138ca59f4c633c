// Container next hops. A unit of a container device (or of an aggregated
// Ethernet bundle while aggregate next hops are off) forwards over up to
// 16 member units. The engines want one child next hop per member for
// every unicast next hop on such a unit; the kernel makes no next-hop
// objects for them, it only reserves their indexes, keeps them per next
// hop and lists them with member, weight and readiness in the unicast
// message. A new child is not ready until every engine acknowledged the
// next hop that carries it. The master replicates the child indexes in two
// records of the next-hop message; the backup takes the same indexes.

#include "netpfe/rt_pfe_cont.h"

#include "libkern/itable.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_nh.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsm.h"
#include "idl/rts_idl.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct itable32 *rnhconttable, *rnh_cont_pend_table;

namespace {

constexpr int kMembers = RT_PFE_CONT_MAX_MEMBERS;
constexpr int kOpAdd = 1, kOpChange = 2, kOpDelete = 3;
constexpr uint16_t kPortIrb = 80;
constexpr uint8_t kFamContainerLink = 59;
constexpr uint8_t kFamAggEther = 45;
constexpr uint32_t kUnsafeState = 0x01 | 0x02 | 0x08;
constexpr uint16_t kWeightActive = 1, kWeightStandby = 100;
constexpr uint32_t kIflChangeMembers = 0x10;
constexpr uint32_t kIfdChangeMembers = 0x1000;

using cont_nh = struct rt_pfe_nh_cont_info;

[[noreturn]] void assertion(const char *what) {
  panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
}

// Whether the unit's next hops are container next hops.
bool container_unit(const ifl_t *ifl) { return ifl != nullptr && is_container_ifl(ifl); }

struct rt_pfe_cont_info *cont_of(ifl_t *ifl) {
  auto *ci = static_cast<struct rt_pfe_cont_info *>(ifl->ifl_agg.nh_info);
  if (ci == nullptr) assertion("cont_info != NULL");
  return ci;
}

// The container unit a next hop leaves by, or NULL: the bundle layer's
// parent unit of the next hop, else the unit of its family.
ifl_t *cont_ifl_of(const rnh_t *rnh) {
  if (rnh == nullptr) return nullptr;
  ifl_t *ifl = rt_pfe_get_agg_pifl(rnh);
  if (ifl == nullptr && rnh->rnh_iff != nullptr) ifl = rnh->rnh_iff->iff_ifl;
  return container_unit(ifl) ? ifl : nullptr;
}

cont_nh *table_get(struct itable32 *t, nh_idx_t index) {
  return t != nullptr ? static_cast<cont_nh *>(itable32_lookup(t, &index)) : nullptr;
}

// Calls fn on every record of a container's table, in index order.
template <typename F>
void each_record(struct rt_pfe_cont_info *ci, F fn) {
  uint32_t index = 0;
  for (void *e = itable32_getnext(ci->nhtable, nullptr, &index, ITABLE_WALK_ALL); e != nullptr;
       e = itable32_getnext(ci->nhtable, &index, &index, ITABLE_WALK_ALL))
    fn(static_cast<cont_nh *>(e));
}

// The member unit at a position and its member family, both or neither.
struct member {
  ifl_t *ifl = nullptr;
  iff_t *iff = nullptr;
};
member member_at(ifl_t *cont, int p) {
  member m;
  m.ifl = cont->ifl_agg.members[p];
  if (m.ifl != nullptr) m.iff = agg_member_iff(m.ifl);
  if (m.iff == nullptr) m.ifl = nullptr;
  return m;
}

// Child indexes live in the next-hop index space, held by no next hop. A
// given index is one the master chose and sent in a routing-socket
// message: one taken here or out of range is refused, not a panic.
int reserve_index(nh_idx_t *index) {
  rnh_t holder = {};
  if (*index != 0) {
    if (nhid_lookup_idx(*index) != nullptr) return EEXIST;
    if (int e = nhid_insert_idx(&holder, *index); e != 0) return e;
  } else if (int e = rnh_index_alloc(&holder, 0, NHID_RANGE_REGULAR); e != 0) {
    return e;
  } else {
    *index = holder.rnh_index;
  }
  nhid_invalidate_idx(*index);
  return 0;
}

void release_index(nh_idx_t index) {
  if (index != 0) nhid_remove_idx(index);
}

void release_children(cont_nh *r) {
  for (uint32_t &c : r->children) {
    release_index(c);
    c = 0;
  }
}

// Reserves the children of a record over the positions that have a member.
int rt_pfe_nh_cont_cnh_alloc(cont_nh *r, ifl_t *cont) {
  const bool backup = rt_is_replicated();
  int done[kMembers];
  int n = 0;
  for (int p = 0; p < kMembers; p++) {
    member m = member_at(cont, p);
    if (m.ifl == nullptr) continue;
    nh_idx_t index = 0;
    if (backup) {
      if (r->children[p] == 0) continue;
      index = r->children[p];
    } else if (if_pfe_msg_ifd_present(m.ifl->ifl_dev) != 0) {
      continue;
    }
    if (int e = reserve_index(&index); e != 0) {
      for (int i = 0; i < n; i++) {
        release_index(r->children[done[i]]);
        if (!backup) r->children[done[i]] = 0;
      }
      return e;
    }
    r->children[p] = index;
    done[n++] = p;
  }
  return 0;
}

// One acknowledgement for a member's children.
void rt_pfe_nh_cont_decrement_ack_count(iff_t *iff) {
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return;
  if (iff->iff_agg.cnh_unacked == 0)
    panic("%s: Unexpected pending nh count for %s.%d\n", "rt_pfe_nh_cont_decrement_ack_count", ifl->ifl_dev->ifd_name,
          static_cast<int>(ifl->ifl_subunit));
  if (--iff->iff_agg.cnh_unacked == 0) {
    iff->iff_flags |= RT_PFE_CONT_CIFF_READY;
    iff_change(iff);
  }
}

// Counts the acknowledgement of every pending child of a record.
void ack_pending(cont_nh *r, ifl_t *cont) {
  for (int p = 0; p < kMembers; p++) {
    if (!(r->pending & (1u << p))) continue;
    r->pending &= ~(1u << p);
    member m = member_at(cont, p);
    if (m.iff != nullptr) rt_pfe_nh_cont_decrement_ack_count(m.iff);
  }
}

// Takes a record out of its container's table.
void rt_pfe_nh_cont_remove(cont_nh *r, ifl_t *cont) {
  nh_idx_t index = r->nh->rnh_index;
  itable32_remove(cont_of(cont)->nhtable, &index);
  ack_pending(r, cont);
}

int rt_pfe_nh_cont_pre_add(rnh_t *rnh, ifl_t *cont) {
  struct rt_pfe_cont_info *ci = cont_of(cont);
  nh_idx_t index = rnh->rnh_index;
  if (table_get(ci->nhtable, index) != nullptr) return 0;
  // A record left in the global table by a next hop that stopped being
  // unicast missed the joins since: it goes with its children.
  if (cont_nh *stale = table_get(rnhconttable, index)) {
    release_children(stale);
    itable32_remove(rnhconttable, &index);
    free(stale, M_DEVBUF);
  }
  cont_nh *r;
  if (rt_is_replicated()) {
    r = table_get(rnh_cont_pend_table, index);
    if (r == nullptr) return ENOENT;
    r->nh = rnh;
    itable32_remove(rnh_cont_pend_table, &index);
  } else {
    r = static_cast<cont_nh *>(malloc(sizeof(cont_nh), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (r == nullptr) return ENOMEM;
    r->nh = rnh;
  }
  bool in_cont = false, in_global = false;
  int e = itable32_insert(ci->nhtable, r, &index);
  if (e == 0) {
    in_cont = true;
    e = itable32_insert(rnhconttable, r, &index);
    if (e == 0) in_global = true;
  }
  if (e == 0) e = rt_pfe_nh_cont_cnh_alloc(r, cont);
  if (e == 0) {
    rnh->rnh_kflags |= RNHKF_CONT_PENDING;
    return 0;
  }
  if (in_cont) itable32_remove(ci->nhtable, &index);
  if (in_global) itable32_remove(rnhconttable, &index);
  free(r, M_DEVBUF);
  return e;
}

int rt_pfe_nh_cont_pre_change(rnh_t *rnh, ifl_t *cont) {
  cont_nh *r = table_get(cont_of(cont)->nhtable, rnh->rnh_index);
  if (r == nullptr) return rnh->rnh_type == RNH_UNICAST ? rt_pfe_nh_cont_pre_add(rnh, cont) : 0;
  // The record stays in the global table until the next hop's
  // interface-state record is freed.
  if (rnh->rnh_type != RNH_UNICAST) rt_pfe_nh_cont_remove(r, cont);
  return 0;
}

int rt_pfe_nh_cont_pre_delete(rnh_t *rnh, ifl_t *cont) {
  if (cont_nh *r = table_get(cont_of(cont)->nhtable, rnh->rnh_index)) rt_pfe_nh_cont_remove(r, cont);
  return 0;
}

bool unsafe(uint32_t status) { return (status & kUnsafeState) != 0; }

// Whether the member's child may carry traffic.
bool rt_pfe_nh_cont_safe_to_add_nh(const member &m) {
  ifd_t *dev = m.ifl->ifl_dev;
  if (dev == nullptr || unsafe(dev->ifd_status)) return false;
  switch (m.iff->iff_af) {
    case kFamContainerLink: return !unsafe(m.ifl->ifl_status);
    case kFamAggEther: {
      ifd_t *bundle = dev->ifd_bundle;
      if (bundle == nullptr) return false;
      if (aeifd_of(bundle)->aeifd_lacp.options.mode == AE_LACP_OFF) return true;
      const struct ae_child *c = ae_child_of(bundle, dev);
      return c != nullptr && c->aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING;
    }
    default: return false;
  }
}

uint16_t member_weight(ifl_t *cont, const member &m) {
  ifd_t *bundle = cont->ifl_dev;
  if (use_agg_nh || (bundle->ifd_porttype != AE_PORTTYPE_AE && bundle->ifd_porttype != AE_PORTTYPE_FAB)) return 0;
  aeifd_t *ae = aeifd_of(bundle);
  const bool protection = ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0;
  if (!protection) return kWeightActive;
  const struct ae_child *c = ae_child_of(bundle, m.ifl->ifl_dev);
  return c != nullptr && c->aec_active ? kWeightActive : kWeightStandby;
}

// What the unicast message of a next hop carries besides its entries,
// worked out as the next-hop update slot does for any unicast next hop.
struct ucast_parts {
  uint8_t proto = 0;
  int rlen = 0;
  void *rewrite = nullptr;
  uint32_t labels[3] = {};
  int nlabels = 0;
  uint32_t lflags = 0;
};

ucast_parts parts_of(rnh_t *rnh) {
  ucast_parts u;
  const iff_t *iff = rnh->rnh_iff;
  const int rec_af = iff != nullptr ? iff->iff_af : 0;
  const uint8_t *tag = rnh_has_valid_tag(rnh) ? rnh_get_tag(rnh) : nullptr;
  if (tag != nullptr) u.nlabels = rt_pfe_gen_tag_words(tag, u.labels, &u.lflags);
  if (iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->getrewrite != nullptr) {
    u.rlen = iff->iff_procs->getrewrite(rnh, 2, &u.rewrite);
    if (u.rlen < 0) {
      u.rlen = 0;
      u.rewrite = nullptr;
    }
  }
  u.proto = rt_pfe_nh_af_to_proto(rnh->rnh_af != 0 ? rnh->rnh_af : rec_af, rec_af, tag, rnh);
  return u;
}

// One entry of the unicast message in host order: child index, member
// unit index, weight and 16 reserved bits, readiness byte and 3 reserved.
void fill_entry(uint32_t *e, uint32_t child, const member &m, uint16_t weight, uint8_t ready) {
  e[0] = child;
  e[1] = m.ifl->ifl_index;
  e[2] = 0;
  e[3] = 0;
  memcpy(&e[2], &weight, sizeof weight);
  memcpy(&e[3], &ready, sizeof ready);
}

bool irb_unit(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortIrb;
}

// The container unit of a replicated request: the unit of the index, or
// for an IRB unit the container under it; NULL when there is none.
ifl_t *request_cont(uint32_t ifl_index, uint32_t underlying, bool *irb, bool *not_cont) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  *irb = irb_unit(ifl);
  *not_cont = false;
  if (*irb) {
    ifl = ifl_lookup_index(underlying);
    if (ifl != nullptr && !container_unit(ifl)) {
      *not_cont = true;
      return nullptr;
    }
  }
  return ifl;
}

// The two records of a replicated request, by value.
struct rep_records {
  const uint32_t *children = nullptr;
  const uint32_t *members = nullptr;
  uint32_t nchildren = 0, nmembers = 0;
  bool have_children = false, have_members = false;
};

rep_records read_records(const struct rnh_req_ext *ext) {
  rep_records r;
  for (uint32_t i = 0; ext != nullptr && ext->rnhx_tlvs != nullptr && i < ext->rnhx_ntlvs; i++) {
    const struct rnh_tlv *t = ext->rnhx_tlvs[i];
    if (t == nullptr) continue;
    if (t->tlv_type == RNHTLV_CONT_CNH_INDICES && !r.have_children) {
      r.have_children = true;
      r.children = static_cast<const uint32_t *>(t->tlv_value);
      r.nchildren = r.children != nullptr ? t->tlv_len / 4 : 0;
    } else if (t->tlv_type == RNHTLV_CONT_CIFL_INDICES && !r.have_members) {
      r.have_members = true;
      r.members = static_cast<const uint32_t *>(t->tlv_value);
      r.nmembers = r.members != nullptr ? t->tlv_len / 4 : 0;
    }
  }
  return r;
}

// The child index the message gives for a member unit, or 0.
uint32_t child_for(const rep_records &rec, uint32_t member_index) {
  if (member_index == 0) return 0;
  for (uint32_t i = 0; i < rec.nmembers; i++)
    if (rec.members[i] == member_index) return rec.children[i];
  return 0;
}

// Some member whose child in the message differs from the live record's.
bool rnh_cont_irb_check_mac_move(const cont_nh *live, ifl_t *cont, const rep_records &rec) {
  for (int p = 0; p < kMembers; p++) {
    member m = member_at(cont, p);
    if (m.ifl == nullptr || live->children[p] == 0) continue;
    for (uint32_t i = 0; i < rec.nmembers; i++)
      if (rec.members[i] == m.ifl->ifl_index && rec.children[i] != live->children[p]) return true;
  }
  return false;
}

cont_nh *new_pending(nh_idx_t index, int *error) {
  auto *r = static_cast<cont_nh *>(malloc(sizeof(cont_nh), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (r == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  if (cont_nh *old = table_get(rnh_cont_pend_table, index)) {
    itable32_remove(rnh_cont_pend_table, &index);
    free(old, M_DEVBUF);
  }
  *error = itable32_insert(rnh_cont_pend_table, r, &index);
  if (*error != 0) {
    free(r, M_DEVBUF);
    return nullptr;
  }
  return r;
}

void drop_pending(nh_idx_t index) {
  if (cont_nh *r = table_get(rnh_cont_pend_table, index)) {
    itable32_remove(rnh_cont_pend_table, &index);
    free(r, M_DEVBUF);
  }
}

// Operation 2: fills the positions that have no child yet.
int fill_from_message(cont_nh *r, bool live, ifl_t *cont, const rep_records &rec) {
  bool reserved = false;
  for (int p = 0; p < kMembers; p++) {
    member m = member_at(cont, p);
    if (m.ifl == nullptr || r->children[p] != 0) continue;
    nh_idx_t child = child_for(rec, m.ifl->ifl_index);
    if (child == 0) continue;
    if (live) {
      if (int e = reserve_index(&child); e != 0) return e;
      reserved = true;
    }
    r->children[p] = child;
  }
  if (reserved && r->nh != nullptr) rnh_change(r->nh);
  return 0;
}

void add_info(struct rts_hdr *hdr, struct mbuf **list, uint32_t type, const uint32_t *words, int *error) {
  if (*error != 0) return;
  auto *info = static_cast<struct rts_msg_info *>(rtsm_mbuf_alloc(list, sizeof(struct rts_msg_info), 0));
  auto *copy = static_cast<uint32_t *>(rtsm_mbuf_alloc(list, kMembers * sizeof(uint32_t), 0));
  if (info == nullptr || copy == nullptr) {
    *error = ENOMEM;
    return;
  }
  memset(info, 0, sizeof *info);
  memcpy(copy, words, kMembers * sizeof(uint32_t));
  info->type = type;
  if (type == RNHTLV_CONT_CNH_INDICES) {
    info->u.rnhtlv_cont_cnh_indices.nhs = copy;
    info->u.rnhtlv_cont_cnh_indices.nhs_count = kMembers;
  } else {
    info->u.rnhtlv_cont_cifl_indices.ifls = copy;
    info->u.rnhtlv_cont_cifl_indices.ifls_count = kMembers;
  }
  *error = rtsm_info_add(hdr, info, list);
}

}  // namespace

// ---- the next-hop update path ----

int rt_pfe_nh_cont_ifstate_pre_op(int op, rnh_t *rnh) {
  ifl_t *cont = cont_ifl_of(rnh);
  if (cont == nullptr) return 0;
  switch (op) {
    case kOpAdd: return rnh->rnh_type == RNH_UNICAST ? rt_pfe_nh_cont_pre_add(rnh, cont) : 0;
    case kOpChange: return rt_pfe_nh_cont_pre_change(rnh, cont);
    case kOpDelete: return rnh->rnh_type == RNH_UNICAST ? rt_pfe_nh_cont_pre_delete(rnh, cont) : 0;
    default: return 0;
  }
}

int rt_pfe_nh_cont_ifstate_ucast_op(struct pfe_peer *peer, int op, rnh_t *rnh, ifl_t *cont) {
  const ucast_parts u = parts_of(rnh);
  const uint8_t proto = u.proto;
  // A bundle of another kind keeps no container records (its record, if
  // any, is an aggregate one): nothing to list.
  cont_nh *r = container_unit(cont) ? table_get(cont_of(cont)->nhtable, rnh->rnh_index) : nullptr;
  if (r == nullptr) {
    kern_log(LOG_ERR, "Couldn't find child nexthop info for nexthop %d\n", static_cast<int>(rnh->rnh_index));
    return rt_msg_add_nh(peer, proto, rnh, 0, cont, 0, nullptr);
  }
  uint32_t entries[kMembers * 4];
  int n = 0;
  for (int p = 0; p < kMembers; p++) {
    member m = member_at(cont, p);
    if (r->children[p] == 0 || m.ifl == nullptr) continue;
    const uint8_t ready = rt_pfe_nh_cont_safe_to_add_nh(m) && (m.iff->iff_flags & RT_PFE_CONT_CIFF_READY) ? 1 : 0;
    fill_entry(&entries[4 * n], r->children[p], m, member_weight(cont, m), ready);
    n++;
  }
  if (n == 0) return rt_msg_add_nh(peer, proto, rnh, 0, cont, 0, nullptr);
  if (op == kOpAdd)
    return rt_msg_add_l2_nh(peer, proto, u.rlen, u.rewrite, rnh, cont, u.labels, u.nlabels, u.lflags, n, entries);
  return rt_msg_change_l2_nh(peer, proto, u.rlen, u.rewrite, rnh, cont, u.labels, u.nlabels, u.lflags, n, entries, 0);
}

// ---- members ----

int rt_pfe_nh_container_ciff_add(ifl_t *cont, iff_t *member_iff) {
  if (!container_unit(cont) || member_iff == nullptr) return 0;
  ifl_t *mifl = member_iff->iff_ifl;
  if (mifl == nullptr || if_pfe_msg_ifd_present(mifl->ifl_dev) != 0) return 0;
  struct rt_pfe_cont_info *ci = cont_of(cont);
  const int p = member_iff->iff_agg.slot;
  if (p >= kMembers) return EINVAL;
  uint32_t records = 0;
  int error = 0;
  // A position that still holds a child (a member joining again without
  // having left) keeps it: a fresh one would leak the index the engines
  // know. Until the join has succeeded, the upper half of the pending word
  // marks the children it reserved.
  const uint32_t mine = 1u << (p + kMembers);
  each_record(ci, [&](cont_nh *r) {
    if (error != 0 || r->children[p] != 0) return;
    nh_idx_t child = 0;
    if ((error = reserve_index(&child)) != 0) return;
    r->children[p] = child;
    r->pending |= mine;
  });
  if (error != 0) {
    each_record(ci, [&](cont_nh *r) {
      if (!(r->pending & mine)) return;
      release_index(r->children[p]);
      r->children[p] = 0;
      r->pending &= ~mine;
    });
    return error;
  }
  each_record(ci, [&](cont_nh *r) {
    r->pending = (r->pending & ~mine) | 1u << p;
    records++;
  });
  each_record(ci, [](cont_nh *r) { rnh_change(r->nh); });
  member_iff->iff_agg.cnh_unacked = records;
  if (records == 0) {
    member_iff->iff_flags |= RT_PFE_CONT_CIFF_READY;
    iff_change(member_iff);
  } else {
    member_iff->iff_flags &= ~uint64_t{RT_PFE_CONT_CIFF_READY};  // a member joining again waits anew
  }
  ifl_change(mifl, kIflChangeMembers);
  if (mifl->ifl_dev != nullptr) ifd_change(mifl->ifl_dev, kIfdChangeMembers);
  return 0;
}

void rt_pfe_nh_cont_nh_ack(rnh_t *rnh) {
  ifl_t *cont = cont_ifl_of(rnh);
  if (cont == nullptr) return;
  if (cont_nh *r = table_get(cont_of(cont)->nhtable, rnh->rnh_index)) ack_pending(r, cont);
}

struct rts_ifstate *rt_pfe_nh_cont_get_dependents(rnh_t *rnh, struct rts_ifcl *client) {
  ifl_t *cont = cont_ifl_of(rnh);
  if (cont == nullptr) return nullptr;
  for (int p = 0; p < kMembers; p++) {
    member m = member_at(cont, p);
    if (m.ifl == nullptr || m.ifl->ifl_dev == nullptr) continue;
    struct rts_ifstate *recs[] = {m.iff->iff_ifstate, m.ifl->ifl_ifstate, m.ifl->ifl_dev->ifd_ifstate};
    for (struct rts_ifstate *s : recs)
      if (s != nullptr)
        if (struct rts_ifstate *d = rts_ifstate_chk_if_interesting(client, s, 0)) return d;
  }
  return nullptr;
}

void rt_pfe_nh_cont_store_cnh_indices(iff_t *member_iff) {
  ifl_t *cont = member_iff != nullptr ? member_iff->iff_agg.bundle : nullptr;
  if (!container_unit(cont) || cont->ifl_agg.nh_info == nullptr) return;
  const int p = member_iff->iff_agg.slot;
  if (p >= kMembers) return;
  struct rt_pfe_cont_info *ci = cont_of(cont);
  uint32_t n = 0;
  each_record(ci, [&](cont_nh *) { n++; });
  if (n == 0) return;
  uint32_t k = member_iff->iff_agg.cnh_saved_count;
  auto *saved = static_cast<uint32_t *>(malloc((k + n) * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (saved == nullptr) {
    kern_log(LOG_ERR, "%s: no memory for the child indexes of %s\n", "rt_pfe_nh_cont_store_cnh_indices",
             cont->ifl_dev->ifd_name);
    return;  // the children stay in their records and go with them
  }
  if (member_iff->iff_agg.cnh_saved != nullptr) {
    memcpy(saved, member_iff->iff_agg.cnh_saved, k * sizeof(uint32_t));
    free(member_iff->iff_agg.cnh_saved, M_IFSTATE);
  }
  each_record(ci, [&](cont_nh *r) {
    if (r->pending & (1u << p)) {
      r->pending &= ~(1u << p);
      if (member_iff->iff_agg.cnh_unacked != 0) member_iff->iff_agg.cnh_unacked--;
    }
    if (r->children[p] != 0) saved[k++] = r->children[p];
    r->children[p] = 0;
  });
  member_iff->iff_agg.cnh_saved = saved;
  member_iff->iff_agg.cnh_saved_count = k;
}

void rts_cont_iff_ifstate_detach(iff_t *member_iff, struct rts_iff_snap *snap) {
  if (member_iff == nullptr || snap == nullptr || member_iff->iff_agg.cnh_saved == nullptr) return;
  snap->cnh_saved = member_iff->iff_agg.cnh_saved;
  snap->cnh_saved_count = member_iff->iff_agg.cnh_saved_count;
  member_iff->iff_agg.cnh_saved = nullptr;
  member_iff->iff_agg.cnh_saved_count = 0;
}

void rts_cont_iff_ifstate_free(struct rts_iff_snap *snap) {
  if (snap == nullptr || snap->cnh_saved == nullptr) return;
  for (uint32_t i = 0; i < snap->cnh_saved_count; i++) release_index(snap->cnh_saved[i]);
  free(snap->cnh_saved, M_IFSTATE);
  snap->cnh_saved = nullptr;
  snap->cnh_saved_count = 0;
}

// ---- freeing ----

void rt_pfe_nh_cont_cnh_free(nh_idx_t index) {
  cont_nh *r = table_get(rnhconttable, index);
  if (r == nullptr) return;
  release_children(r);
  itable32_remove(rnhconttable, &index);
  free(r, M_DEVBUF);
}

void rt_pfe_nh_subs_cleanup_cont_info(void *record) {
  auto *r = static_cast<cont_nh *>(record);
  if (r == nullptr) assertion("cont_nh_info != NULL");
  if (r->nh == nullptr) assertion("rnh != NULL");
  release_children(r);
  // Never leave it behind in its container's table.
  if (ifl_t *cont = cont_ifl_of(r->nh); cont != nullptr && cont->ifl_agg.nh_info != nullptr) {
    nh_idx_t index = r->nh->rnh_index;
    if (table_get(cont_of(cont)->nhtable, index) == r) itable32_remove(cont_of(cont)->nhtable, &index);
  }
  ifl_t *under = ifl_lookup_index(rnh_l2_ifl_index(r->nh));
  if (under != nullptr && !container_unit(under)) r->nh->rnh_kflags &= ~RNHKF_CONT_PENDING;
  free(r, M_DEVBUF);
}

// ---- replication to the backup routing engine ----

int rnh_is_cont_nh(void *nh) {
  const auto *rnh = static_cast<const rnh_t *>(nh);
  return rnh != nullptr && (rnh->rnh_kflags & RNHKF_CONT_PENDING) ? 1 : 0;
}

int rnh_cont_append_cnh_tlv(void *nh, struct rts_hdr *hdr, struct mbuf **list) {
  auto *rnh = static_cast<rnh_t *>(nh);
  if (rnh == nullptr) return 0;
  cont_nh *r = table_get(rnhconttable, rnh->rnh_index);
  ifl_t *cont = cont_ifl_of(rnh);
  if (r == nullptr || cont == nullptr) return 0;
  uint32_t children[kMembers] = {}, members[kMembers] = {};
  for (int p = 0; p < kMembers; p++) {
    ifl_t *m = cont->ifl_agg.members[p];
    if (r->children[p] == 0 || m == nullptr) continue;
    children[p] = r->children[p];
    members[p] = m->ifl_index;
  }
  int error = 0;
  add_info(hdr, list, RNHTLV_CONT_CNH_INDICES, children, &error);
  add_info(hdr, list, RNHTLV_CONT_CIFL_INDICES, members, &error);
  return error;
}

int rnh_cont_request(int op, uint32_t ifl_index, nh_idx_t index, struct rnh_req_ext *ext, uint32_t underlying) {
  if (!rt_is_replicated()) panic("%s: not on replicated RE\n", "rnh_cont_request");
  if (op == kOpDelete) {
    drop_pending(index);
    return 0;
  }
  if (ext == nullptr) return 0;
  bool irb = false, not_cont = false;
  ifl_t *cont = request_cont(ifl_index, underlying, &irb, &not_cont);
  if (not_cont) return 0;
  if (cont == nullptr) {
    kern_log(LOG_ERR, "%s: cannot find container ifl %d for nh %d\n", "rnh_cont_request",
             static_cast<int>(irb ? underlying : ifl_index), static_cast<int>(index));
    return ENOENT;
  }
  const rep_records rec = read_records(ext);
  // The records come from a routing-socket message: a mismatch is refused.
  if (rec.nchildren != rec.nmembers) {
    kern_log(LOG_ERR, "%s: inconsistent number of child links %d %d\n", "rnh_cont_request",
             static_cast<int>(rec.nchildren), static_cast<int>(rec.nmembers));
    return EINVAL;
  }
  if (!rec.have_children || !rec.have_members) return 0;
  if (op != kOpAdd && op != kOpChange) return EOPNOTSUPP;
  if (!container_unit(cont) || cont->ifl_agg.nh_info == nullptr) return 0;

  cont_nh *live = table_get(rnhconttable, index);
  bool mac_move = false, underlying_change = false;
  if (irb && op == kOpChange && live != nullptr && live->nh != nullptr && underlying != 0) {
    if (underlying == rnh_l2_ifl_index(live->nh)) mac_move = rnh_cont_irb_check_mac_move(live, cont, rec);
    else underlying_change = true;
  }
  int error = 0;
  if (op == kOpAdd && live == nullptr) {
    cont_nh *r = new_pending(index, &error);
    if (r == nullptr) return error;
    for (int p = 0; p < kMembers; p++) {
      ifl_t *m = cont->ifl_agg.members[p];
      if (m != nullptr) r->children[p] = child_for(rec, m->ifl_index);
    }
    return 0;
  }
  if (live != nullptr && !mac_move && !underlying_change) return fill_from_message(live, true, cont, rec);
  cont_nh *r = live == nullptr ? table_get(rnh_cont_pend_table, index) : nullptr;
  if (r != nullptr && irb) memset(r->children, 0, sizeof r->children);
  if (r == nullptr) {
    r = new_pending(index, &error);
    if (r == nullptr) return error;
  }
  return fill_from_message(r, false, cont, rec);
}

bool rnh_cont_is_mac_move_detected(uint32_t ifl_index, nh_idx_t index) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  return ifl != nullptr && is_aggregate_ether_ifl(ifl) && table_get(rnhconttable, index) != nullptr &&
         table_get(rnh_cont_pend_table, index) != nullptr;
}

struct rt_pfe_nh_cont_info *rnh_cont_rep_process_mac_move(uint32_t old_ifl, uint32_t new_ifl, nh_idx_t index) {
  if (!rt_is_replicated()) return nullptr;
  if (old_ifl != new_ifl || rnh_cont_is_mac_move_detected(new_ifl, index))
    return rt_pfe_nh_remove_frm_cont_table(index);
  rnh_t *rnh = nhid_lookup_idx(index);
  if (rnh != nullptr && !container_unit(ifl_lookup_index(old_ifl)) && !container_unit(ifl_lookup_index(new_ifl))) {
    rnh->rnh_kflags &= ~RNHKF_CONT_PENDING;
    drop_pending(index);
  }
  return nullptr;
}

struct rt_pfe_nh_cont_info *rt_pfe_nh_remove_frm_cont_table(nh_idx_t index) {
  cont_nh *r = table_get(rnhconttable, index);
  if (r != nullptr) itable32_remove(rnhconttable, &index);
  return r;
}

struct rt_pfe_nh_cont_info *rt_pfe_nh_cont_info_get_frm_cont_table(nh_idx_t index) {
  return table_get(rnhconttable, index);
}

// ---- the container unit's record ----

int rt_pfe_cont_info_alloc_and_set(ifl_t *cont) {
  auto *ci = static_cast<struct rt_pfe_cont_info *>(
      malloc(sizeof(struct rt_pfe_cont_info), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ci == nullptr) return ENOMEM;
  ci->nhtable = itable32_create(0, 0);
  if (ci->nhtable == nullptr) {
    free(ci, M_DEVBUF);
    return ENOMEM;
  }
  mnh_init(&ci->mnh);
  cont->ifl_agg.nh_info = ci;
  return 0;
}

void rt_pfe_cont_info_free(ifl_t *cont) {
  auto *ci = static_cast<struct rt_pfe_cont_info *>(cont->ifl_agg.nh_info);
  if (ci == nullptr) return;
  mnh_ifl_cleanup(&ci->mnh);
  // Records still in the table belong to next hops whose interface-state
  // records free them; only the table goes here.
  (void)itable32_destroy(ci->nhtable);
  free(ci->nhtable, M_ITABLE32);
  free(ci, M_DEVBUF);
  cont->ifl_agg.nh_info = nullptr;
}

void rt_pfe_nh_cont_mnh_attach(ifl_t *cont, void *new_mnh, void *old_mnh) {
  mnh_attach(&cont_of(cont)->mnh, static_cast<struct mnh *>(new_mnh), static_cast<struct mnh *>(old_mnh), cont);
}

void rt_pfe_cont_mnh_cleanup(ifl_t *cont) { mnh_ifl_cleanup(&cont_of(cont)->mnh); }

void rt_pfe_nh_cont_membership_change(ifl_t *cont, uint32_t value) {
  mnh_report_membership_change(cont, &cont_of(cont)->mnh, static_cast<int>(value));
}

void rt_pfe_nh_cont_report_membership_change(ifl_t *cont) {
  if (rt_is_replicated()) return;
  rt_pfe_nh_cont_membership_change(cont, 0);
}
