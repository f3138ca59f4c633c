// Replication records of next hops on the interface-state change queue.
// A next hop reaches each client only after everything it names (its
// family, its address, its members or target), and a deleted next hop
// keeps its index taken until its record is freed, so that no client sees
// an index reused while it still knows the old next hop. Delayed drops hang
// on a record as substructure nodes and run once every client released it.

#include "netrtsock/rtsock_ifstate_nh.h"

#include <cstddef>

#include "idl/nexthop_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "netinet/in_mcast.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_index.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_sample.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/if_local.h"
#include "net/if_agg_var.h"
#include "net/if_pred.h"
#include "net/route_table.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_msg.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rts_nhcmsg.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "nettag/tag_ipnh.h"
#include "nettag/tag_nh.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/systm.h"

// The owner pointer a record carries is the address of the next hop's own rnh_ifstate field, as
// passed to rts_ifstate_new, so stepping back by that field's offset gives the next hop. A null
// owner gives null, which callers take to mean that the next hop is gone and only the snapshot can
// answer.
rnh_t *rts_rnh_of_owner(void *owner) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<rnh_t *>(static_cast<char *>(owner) - offsetof(rnh_t, rnh_ifstate));
}

namespace {

constexpr uint8_t kMsgNexthop = 10;
constexpr uint8_t kMsgComposite = 83;
constexpr uint8_t kNexthopVersion = 104;
constexpr uint8_t kCompositeVersion = 96;
constexpr int kFilterNexthop = 6;
// For these composite functions type_deps returns before it reads the component lists, so they
// need not be set up, and the filter record is not looked at either.
constexpr uint16_t kCompFuncNoDeps[] = {3, 4};

// The engine's record with the next-hop part behind it. The core must stay the first member,
// because rec_of casts the engine's pointer straight to this type. Attach allocates it zeroed, and
// rts_rnh_ifstate_free releases it together with the snapshot and the resolve interests.
struct rnh_rec {
  struct rts_ifstate core;
  struct rts_rnh_snap *snap;  // NULL until delete
  // The first word is what rts_rnh_ifstate_ack_word reports. Its first byte can be overwritten by
  // rts_rnh_ifstate_set_marker, and detach copies the whole word into the snapshot.
  uint32_t words[2];
  uint64_t ackmask;                  // handle 2
  struct rts_rnh_resolve *resolves;  // the resolve interests
  uint64_t has_nh;                   // engines that have the next hop, by listener slot
  rts_ifs_subs_list subs;            // handle 1
  uint16_t flush_req;                // non-zero: a change of the next hop leaves at once
};

// A delayed drop: the node and the next hop whose reference it drops.
struct unref_node {
  // Must stay first: the completions receive a pointer to this node and cast it back to the whole
  // unref_node.
  struct rts_ifs_subs node;
  rnh_t *member;
  void (*member_done)(rnh_t *member);  // a completion of the caller's, or NULL
};

rnh_rec *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rnh_rec *>(ifs); }

rnh_t *live_rnh(struct rts_ifstate *ifs) { return ifs != nullptr ? rts_rnh_of_owner(ifs->rts_ifs_ptr) : nullptr; }

void stamp(struct ifs_ident *ident) {
  if (ident == nullptr) return;
  ident->pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ident->rtsid = rts_ifstate_sender_rtsid();
}

struct proc *current_proc() {
  struct thread *td = lock_curthread();
  return td != nullptr ? td->td_proc : nullptr;
}

// Four things must hold before an acknowledgement is expected: the current process takes
// acknowledgements, there is a current control block, that block asked for one, and the type it
// asked about equals this next hop's type.
void expect_ack(struct rts_ifstate *ifs, const rnh_t *rnh) {
  struct proc *p = current_proc();
  struct rtcb *rp = current_rtcb;
  if (p != nullptr && proc_needs_ack(p) && rp != nullptr && rp->rtcb_ackreq && rp->rtcb_acktype == rnh->rnh_type)
    (void)set_ack_expected(p, ifs);
}

// ---- methods ----

int rts_rnhasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) {
    // A delete is built from the snapshot, since the live next hop can no longer be read. Without
    // a snapshot the result is -1, while an add or change without a live next hop gives EINVAL
    // below.
    if (rec_of(ifs)->snap == nullptr) return -1;
    int error = rec_of(ifs)->snap->type == RNH_COMPOSITE ? rts_rnh_comp_delmput(ifs, &list)
                                                         : rts_rnhdelmput(ifs, &list);
    // The build error goes along with the list, so that delivery decides what a failed build means
    // for the client.
    return rts_ifstate_deliver(list, ifs, owner, error);
  }
  rnh_t *rnh = live_rnh(ifs);
  if (rnh == nullptr) return EINVAL;
  int error = rnh->rnh_type == RNH_COMPOSITE ? rts_nhc_mput(op, 0, 0, rnh, &list) : rts_rnhmputgeneric(op, 0, rnh, 0, &list);
  return rts_ifstate_deliver(list, ifs, owner, error);
}

// The first record of those a next hop names that the client still lacks.
class dep_walk {
 public:
  explicit dep_walk(struct rts_ifcl *client) : client_(client) {}
  // The first record found is kept and later checks do nothing, so callers may chain checks
  // without testing each result; the order of the checks is then the order in which a client is
  // given the records. The result is true also when an earlier check made the find.
  bool check(struct rts_ifstate *ifs, int adds_only) {
    if (found_ == nullptr && ifs != nullptr) found_ = rts_ifstate_chk_if_interesting(client_, ifs, adds_only);
    return found_ != nullptr;
  }
  bool nh(rnh_t *rnh, int adds_only) { return rnh != nullptr && check(rnh->rnh_ifstate, adds_only); }
  // Index 0 means no next hop. An index that no longer resolves counts as no dependency.
  bool index(uint32_t idx, int adds_only) { return idx != 0 && nh(nhid_lookup_idx(idx), adds_only); }
  struct rts_ifstate *found() const { return found_; }
  struct rts_ifcl *client() const { return client_; }

 private:
  struct rts_ifcl *client_;
  struct rts_ifstate *found_ = nullptr;
};

constexpr uint16_t kPortIrb = 80;
constexpr uint8_t kLinkVpls = 20, kLinkVplsEther = 31;
constexpr int kAfVpls = 50, kAfMpls = 37;
constexpr uint8_t kEncapsOwnUnit[] = {17, 19, 37};  // unit encapsulations a next hop depends on

// A unit's family object of a family (families 1 to 61), looked up by the
// unit's index in that family's table.
struct rts_ifstate *family_record(int af, uint32_t ifl_index) {
  // The range test comes first because the family is used as an array index; a family whose table
  // was not created has no objects.
  if (af < 1 || af > RT_MAXAF || iftable[af] == nullptr || ifl_index == 0) return nullptr;
  auto *iff = static_cast<iff_t *>(itable32_lookup(iftable[af], &ifl_index));
  return iff != nullptr ? iff->iff_ifstate : nullptr;
}

bool vpls_link(const ifl_t *ifl) {
  if (ifl->ifl_dev == nullptr) return false;
  const uint8_t link = ifl->ifl_dev->ifd_media.ifd_link;
  return link == kLinkVpls || link == kLinkVplsEther;
}

// A VPLS unit: its family-50 object, then its VPLS interface next hop.
bool vpls_unit(dep_walk &w, const ifl_t *ifl) {
  if (w.check(family_record(kAfVpls, ifl->ifl_index), 0)) return true;
  uint32_t id = 0;
  rnh_t *nh = nullptr;
  return vpls_iff_get_interface_nh(ifl->ifl_index, &id, &nh) == 0 && w.nh(nh, 0);
}

// An IRB unit: the first bridge-domain member that yields a record (its
// unit, its family-50 object, its membership's record, a VPLS unit's
// interface next hop), then the domain's VPLS table, or the domain itself
// when it has no table.
bool irb_unit(dep_walk &w, const ifl_t *ifl) {
  struct bridge_domain *bd = irb_ifl_get_bd(ifl);
  if (bd == nullptr) return false;
  // A non-zero return stops the member walk, so 1 means that the dep_walk now holds a record. A
  // member whose unit no longer exists returns 0 and the walk goes on to the next one.
  auto member = [](ifbd_t *b, void *arg) -> int {
    auto &walk = *static_cast<dep_walk *>(arg);
    const uint32_t index = b->key.ifl;
    ifl_t *m = ifl_lookup_index(index);
    if (m == nullptr) return 0;
    if (walk.check(m->ifl_ifstate, 0) || walk.check(family_record(kAfVpls, index), 0) || walk.check(b->ifs, 0))
      return 1;
    uint32_t id = 0;
    rnh_t *nh = nullptr;
    return vpls_link(m) && vpls_iff_get_interface_nh(index, &id, &nh) == 0 && walk.nh(nh, 0) ? 1 : 0;
  };
  if (bd_walk_all_members(bd->bd_index, member, &w) != 0) return true;
  // The table and the domain come after the members, and a domain that has a table is represented
  // by the table's record alone.
  if (struct rtb *rtb = rt_table_get(kAfVpls, irb_ifl_get_table(ifl))) return w.check(rtb->rtb_ifstate, 1);
  return w.check(bd->bd_ifstate, 1);
}

// An aggregate unit: for each member link, its device, the link unit and
// the link's aggregate-member family.
bool aggregate_unit(dep_walk &w, const ifl_t *ifl) {
  // The kind of aggregate selects the family under which the member links are looked up: 45 for
  // aggregate Ethernet, 59 for a container, 46 for the rest.
  const int af = is_aggregate_ether_ifl(ifl) ? 45 : is_container_ifl(ifl) ? 59 : 46;
  // The configured link limit is capped at the size of the members array, so a larger setting
  // cannot carry the loop past its end.
  const int slots = ae_max_links < AGG_MAX_SLOTS ? ae_max_links : AGG_MAX_SLOTS;
  for (int i = 0; i < slots; i++) {
    const ifl_t *m = ifl->ifl_agg.members[i];
    // Slots may have holes, so an empty one is skipped and does not end the loop.
    if (m == nullptr) continue;
    if (m->ifl_dev != nullptr && w.check(m->ifl_dev->ifd_ifstate, 0)) return true;
    if (w.check(m->ifl_ifstate, 0) || w.check(family_record(af, m->ifl_index), 1)) return true;
  }
  return false;
}

// The units of an interface list: each unit, then what an aggregate, IRB
// or VPLS unit adds.
bool iflist_units(dep_walk &w, const struct iflist *l) {
  if (l == nullptr) return false;
  for (uint32_t i = 0; i < l->ifle_count; i++) {
    ifl_t *ifl = ifl_lookup_index(l->ifle_members[i]);
    if (ifl == nullptr) continue;
    if (w.check(ifl->ifl_ifstate, 0)) return true;
    // The kinds are tried in this order and exclude each other: an aggregate unit gets only the
    // aggregate checks, even if its device is also an IRB port or a VPLS link.
    if (is_aggregate_ifl(ifl)) {
      if (aggregate_unit(w, ifl)) return true;
    } else if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortIrb) {
      if (irb_unit(w, ifl)) return true;
    } else if (vpls_link(ifl) && vpls_unit(w, ifl)) {
      return true;
    }
  }
  return false;
}

bool own_unit_encaps(uint8_t encaps) {
  for (uint8_t e : kEncapsOwnUnit)
    if (e == encaps) return true;
  return false;
}

// Members by type; false when the next hop depends on nothing at all.
bool type_deps(dep_walk &w, rnh_t *rnh) {
  // True means that the caller goes on to the filter record, whether or not a member was found;
  // the find itself sits in the walk. False ends the whole search with no dependency.
  switch (rnh->rnh_type) {
    case RNH_UNICAST:
      if (rnh->rnh_iff != nullptr && rnh->rnh_iff->iff_ifl != nullptr) {
        ifl_t *ifl = rnh->rnh_iff->iff_ifl;
        // The results are ignored here on purpose: once the device yields a record, the unit check
        // that follows cannot replace it.
        if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_addrs[0] != nullptr) w.check(ifl->ifl_dev->ifd_ifstate, 0);
        if (own_unit_encaps(ifl->ifl_encap)) w.check(ifl->ifl_ifstate, 0);
      }
      // Tested first so that the aggregate or container lookup is not run when its answer would be
      // dropped. The use_agg_nh switch picks which of the two supplies the dependents.
      if (w.found() == nullptr)
        w.check(use_agg_nh ? rt_pfe_nh_agg_get_dependents(rnh, w.client()) : rt_pfe_nh_cont_get_dependents(rnh, w.client()),
                0);
      return true;
    case RNH_UNILIST: {
      auto *l = reinterpret_cast<struct rnhlist *>(rnh);
      // Members are checked in list order and the loop ends at the first one found. The client is
      // handed one missing record per call, not the full set.
      for (unsigned i = 0; i < l->rnhl_nhops && !w.found(); i++) w.nh(l->rnhl_members[i].rlm_nh, 1);
      return true;
    }
    case RNH_INDEXED: {
      auto *x = reinterpret_cast<struct rnhidxd *>(rnh);
      for (unsigned i = 0; i < x->rnhi_count && !w.found(); i++) w.nh(x->rnhi_members[i], 1);
      return true;
    }
    case RNH_SAMPLE: {
      auto *s = reinterpret_cast<struct rnh_sample *>(rnh);
      // A sample next hop without members depends on nothing, so its filter record is not
      // consulted either.
      if (s->rnhs_count == 0) return false;
      for (unsigned i = 0; i < s->rnhs_count && !w.found(); i++) w.nh(s->rnhs_members[i], 1);
      return true;
    }
    case RNH_INDIRECT:
      w.nh(reinterpret_cast<struct rnhindr *>(rnh)->rnhi_fwd_nh, 1);
      return true;
    case RNH_SERVICE:
      w.nh(reinterpret_cast<struct rnh_service *>(rnh)->rs_fwd, 1);
      return true;
    case RNH_MGROUP:
      w.nh(in_mgroup_target(rnh), 1);
      return true;
    case RNH_CRYPTO:
      w.nh(rnh_crypto_private_nh(rnh), 1);
      return true;
    case RNH_FLOOD: {
      auto *f = reinterpret_cast<struct rnh_flood *>(rnh);
      if (f->rnhf_members == nullptr) return false;
      for (unsigned i = 0; i < f->rnhf_count && !w.found(); i++) w.index(f->rnhf_members[i], 1);
      return true;
    }
    case RNH_MULTIRT: {
      auto *m = reinterpret_cast<struct mnh *>(rnh);
      // With the flag set, the partner's indirect next hop goes ahead of the partner itself, and
      // both go ahead of the units in the interface list. The early returns save the walk over
      // that list.
      if (m->mnh_partner != nullptr && (m->mnh_partner->mnh_flags & 0x01)) {
        if (w.nh(m->mnh_partner->mnh_indirect, 1)) return true;
        if (w.nh(&m->mnh_partner->mnh_rnh, 1)) return true;
      }
      iflist_units(w, m->mnh_iflist);
      return true;
    }
    case RNH_IFLIST:
      iflist_units(w, reinterpret_cast<struct rnh_iflist *>(rnh)->rnhi_list);
      return true;
    case RNH_COMPOSITE: {
      auto *c = reinterpret_cast<struct rnh_comp *>(rnh);
      MPASS4(c->rnh_comp_func != nullptr, "rnh_comp->rnh_comp_func", __FILE__, __LINE__);
      for (uint16_t f : kCompFuncNoDeps)
        if (*c->rnh_comp_func == f) return false;
      MPASS4(c->rnh_comp_nh_list != nullptr, "rnh_comp->rnh_comp_nh_list", __FILE__, __LINE__);
      MPASS4(c->rnh_comp_nh_list->count != 0, "comp_nh_list->num_nhs", __FILE__, __LINE__);
      for (uint32_t i = 0; i < c->rnh_comp_nh_list->count && !w.found(); i++) {
        uint32_t idx = c->rnh_comp_nh_list->nhs[i];
        // A component that no longer resolves is logged and passed over, so one stale index does
        // not keep the rest of the composite from being checked.
        if (nhid_lookup_idx(idx) == nullptr)
          kern_log(LOG_ERR, "%s(): component rnh idx %u missing from comp-nh %u\n", "rts_rnh_ifstate_depend", idx,
                   rnh->rnh_index);
        else
          w.index(idx, 0);
      }
      // The derived list is optional, but when present it must not be empty, and its entries are
      // asserted to resolve, where a missing listed component is only logged.
      if (struct rnh_comp_idlist *d = c->rnh_comp_derived_nh_list) {
        MPASS4(d->count != 0, "deriv_nh_list->num_derived_nh_idx", __FILE__, __LINE__);
        for (uint32_t i = 0; i < d->count && !w.found(); i++) {
          rnh_t *component = nhid_lookup_idx(d->nhs[i]);
          MPASS4(component != nullptr, "component_nh", __FILE__, __LINE__);
          w.nh(component, 0);
        }
      }
      return true;
    }
    default:
      // Other types have no members. Only a discard or local next hop with this flag and a route
      // set depends on something more, the unit that its route names.
      if ((rnh->rnh_type == RNH_DISCARD || rnh->rnh_type == RNH_LOCAL) && (rnh->rnh_flags & 0x08) &&
          rnh->rnh_rt != nullptr)
        if (ifl_t *ifl = ifl_lookup_index(rnh->rnh_rt->rt_ifindex)) w.check(ifl->ifl_ifstate, 1);
      return true;
  }
}

// Returns the first record the client must get before this one, or null when nothing is missing or
// the next hop is already gone. The order is interface family, family objects, address, tag next
// hop, label family, then the members by type, and last the filter.
struct rts_ifstate *rts_rnh_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  rnh_t *rnh = *slot != nullptr ? live_rnh(*slot) : nullptr;
  if (rnh == nullptr) return nullptr;
  dep_walk w(client);
  if (rnh->rnh_iff != nullptr) w.check(rnh->rnh_iff->iff_ifstate, 1);
  // The family objects of the next hop's own family: on its interface
  // family's unit, and on the unit it names when that is another.
  if (rnh->rnh_af != 0 && rnh->rnh_iff != nullptr && rnh->rnh_iff->iff_ifl != nullptr) {
    // Example: a next hop of family 2 on unit 70's family-37 object that names unit 71 checks the
    // family-2 records of unit 70 and then unit 71. If its interface family were 2 as well, only
    // unit 71 would be left to check, because the interface family's own record was checked just
    // before.
    const uint32_t unit = rnh->rnh_iff->iff_ifl->ifl_index;
    if (rnh->rnh_af != rnh->rnh_iff->iff_af) w.check(family_record(rnh->rnh_af, unit), 1);
    if (rnh->rnh_ifl_index != 0 && rnh->rnh_ifl_index != unit) w.check(family_record(rnh->rnh_af, rnh->rnh_ifl_index), 1);
  }
  // Child next hops of an aggregate do not wait for their address record.
  if (rnh->rnh_ifa != nullptr && !rt_pfe_agg_child_nh(rnh)) w.check(rnh->rnh_ifa->ifa_ifstate, 1);
  // The lookup can return the next hop itself, and without this test it would be made to depend on
  // its own record.
  if (rnh_t *tag = tag_ipnhfind(rnh); tag != rnh) w.nh(tag, 1);
  // A PE-CE label leaves by the IP family: it depends on the unit's label
  // family too.
  if (tag_valid_pe_ce_op(rnh) == 0 && rnh->rnh_iff != nullptr && rnh->rnh_iff->iff_ifl != nullptr) {
    // A result of 0 from tag_valid_pe_ce_op is the matching case. The label family's record is
    // checked only when it is not the interface family the next hop already sits on.
    uint32_t unit = rnh->rnh_iff->iff_ifl->ifl_index;
    auto *mpls = iftable[kAfMpls] != nullptr ? static_cast<iff_t *>(itable32_lookup(iftable[kAfMpls], &unit)) : nullptr;
    if (mpls != nullptr && mpls != rnh->rnh_iff) w.check(mpls->iff_ifstate, 1);
  }
  // An early find skips the member walk, which can run over whole interface lists and bridge
  // domains.
  if (w.found() != nullptr) return w.found();
  if (!type_deps(w, rnh)) return nullptr;
  if (w.found() == nullptr && rnh->rnh_msg_word != 0) w.check(rts_dfw_filter_record(rnh->rnh_msg_word), 1);
  return w.found();
}

// Gives back what detach left reserved: the index, the pending container state, the children's
// indexes and the interface-list id. A record without a snapshot was not detached and has none of
// these to return.
void rts_rnh_ifstate_free(struct rts_ifstate *ifs) {
  rnh_rec *r = rec_of(ifs);
  if (struct rts_rnh_snap *s = r->snap) {
    if (s->index != 0) nhid_remove_idx(s->index);
    if ((s->type == 0 || s->type == RNH_UNICAST) && (s->kflags & RNHKF_CONT_PENDING)) rt_pfe_nh_cont_cnh_free(s->index);
    if (s->type == RNH_MULTIRT) {
      // The recorded count may be larger than the array, so both limits apply. A child's index is
      // given back only if no next hop is found under it; one that still resolves belongs to a
      // live next hop and stays taken.
      for (uint32_t i = 0; i < s->nchildren && i < RTS_RNH_MAX_CHILDREN; i++)
        if (s->children[i] != 0 && nhid_lookup_idx(s->children[i]) == nullptr) nhid_remove_idx(s->children[i]);
      // The value 0xffff marks that no list was held alone. For this type the snapshot stores no
      // table number, so the family picks the table: 2 gives the IPv4 multicast table, any other
      // family the IPv6 one.
      if (s->iflist_id != 0xffff)
        rt_ift_remove(&iflt[s->af == 2 ? IFLT_IPV4_MCAST : IFLT_IPV6_MCAST].iflt_ift, s->iflist_id);
    } else if (s->type == RNH_IFLIST && s->iflist_id != 0xffff && s->iflist_table < IFLT_NTABLES) {
      rt_ift_remove(&iflt[s->iflist_table].iflt_ift, s->iflist_id);
    }
    free(s, M_IFSTATE);
  }
  // Detach has already emptied this list; for a record freed without a detach, the interests are
  // released here.
  rts_rnh_resolve_list_free(&r->resolves);
  free(r, M_IFSTATE);
}

int rts_rnh_ifstate_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  // A call without a buffer returns the length, so a caller can size its buffer first.
  if (out == nullptr) return RTS_RNH_INFO_LEN;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct rts_rnh_info info = {};
  if (rnh_t *rnh = live_rnh(ifs)) {
    info.type = rnh->rnh_type;
    info.pfe = rnh->rnh_pfe;
    info.af = rnh->rnh_af;
    info.flags = rnh->rnh_flags;
    info.kflags = rnh->rnh_kflags;
    info.index = rnh->rnh_index;
    info.refcnt = rnh->rnh_refcnt;
    uint64_t pattern = rnh_get_pattern_from_idx(rnh->rnh_adder_pattern);
    memcpy(info.pattern, &pattern, sizeof(pattern));
    info.token = rnh->rnh_token;
  } else if (const struct rts_rnh_snap *s = rec_of(ifs)->snap) {
    // The snapshot keeps no reference count and no pattern, so both stay zero for a deleted next
    // hop. With neither a live next hop nor a snapshot, all fields are zero.
    info.type = s->type;
    info.pfe = s->pfe;
    info.af = s->af;
    info.flags = s->flags;
    info.kflags = s->kflags;
    info.index = s->index;
    info.token = s->token;
  }
  memcpy(out, &info, sizeof(info));
  return RTS_RNH_INFO_LEN;
}

void *rts_rnh_get_handle(struct rts_ifstate *ifs, int which) {
  rnh_rec *r = rec_of(ifs);
  switch (which) {
    case IFS_HANDLE_SUBS: return &r->subs;
    case IFS_HANDLE_ACKMASK: return &r->ackmask;
    default: return nullptr;
  }
}

// Goes through the info method, so a deleted next hop is still logged with the family, index and
// type from its snapshot. The return value is snprintf's, which can exceed the buffer size when
// the text was cut.
int rts_rnh_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  struct rts_rnh_info info = {};
  rts_rnh_ifstate_info(nullptr, &ifs->rts_ifs_ident, &info);
  return snprintf(buf, size, "%s  NHOP: af %d idx %u type %d\n", prefix, info.af, info.index, info.type);
}

// The kind is set even when the next hop is gone and the returned object is null.
void *rts_rnh_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = kFilterNexthop;
  return live_rnh(ifs);
}

// The entries are matched by position to the fields of rts_ifstate_methods, so their order
// matters; the two null slots are methods that this type does not provide.
constexpr rts_ifstate_methods rnh_methods = {
    rts_rnhasyncmsg,    rts_rnh_ifstate_depend, nullptr, rts_rnh_ifstate_free, rts_rnh_ifstate_info, nullptr,
    rts_rnh_get_handle, rts_rnh_log,            rts_rnh_filter_object};

bool registered() { return rts_ifstate_methods_of(RTS_IFSTATE_RNH) != nullptr; }

bool in_interrupt() {
  struct thread *td = lock_curthread();
  return td != nullptr && (td->td_intr_nesting_level != 0 || (td->td_pflags & TDP_ITHREAD) != 0);
}

// ---- delayed drops ----

void drop_member(rnh_t *member) {
  // Guards the unsigned count against wrapping below zero. Going from 2 to 1 only lowers it; going
  // from 1 to 0 also hands the next hop to rnh_noref, provided RNHF_RELEASE is set.
  if (member->rnh_refcnt == 0) return;
  if (--member->rnh_refcnt == 0 && (member->rnh_flags & RNHF_RELEASE)) rnh_noref(member);
}

// Drops a reference that the requester already held; rnh_delay_ifs_unref takes none of its own.
void rnh_delay_unref_op_done(struct rts_ifs_subs *node, int, int) {
  rnh_t *member = reinterpret_cast<unref_node *>(node)->member;
  MPASS4(member->rnh_refcnt >= 1, "rnhsf->id.rnhs_subnh->rnh_refcnt >= 1", __FILE__, __LINE__);
  rts_ifs_stats.rnh_delayed_unref_done++;
  drop_member(member);
}

// Drops the reference that rt_delay_ifs_unref took on the route's old next hop, and counts it
// apart from the next hops' own drops.
void rt_delay_unref_op_done(struct rts_ifs_subs *node, int, int) {
  rnh_t *member = reinterpret_cast<unref_node *>(node)->member;
  MPASS4(member->rnh_refcnt >= 1, "rtsf->id.rts_oldrnh->rnh_refcnt >= 1", __FILE__, __LINE__);
  rts_ifs_stats.rt_delayed_unref_done++;
  drop_member(member);
}

// Leaves the reference entirely to the caller's completion: nothing is dropped or counted here.
void member_op_done(struct rts_ifs_subs *node, int, int) {
  auto *n = reinterpret_cast<unref_node *>(node);
  n->member_done(n->member);
}

void request_drop(struct rts_ifstate *ifs, rnh_t *member, uint8_t kind, rts_subs_done_t *done,
                  void (*member_done)(rnh_t *) = nullptr) {
  // This allocation may sleep, so a drop cannot be requested from interrupt context. The node is
  // marked to be freed after its completion, so a completion must not keep a pointer to it.
  auto *n = static_cast<unref_node *>(malloc(sizeof(unref_node), M_IFSTATE, M_WAITOK | M_ZERO));
  n->node.kind = kind;
  n->node.free_when_done = 1;
  n->node.done = done;
  n->member = member;
  n->member_done = member_done;
  (void)rts_ifstate_substruct_request(ifs, &n->node, IFS_MSG_ADD);
}

}  // namespace

const struct rts_ifstate_methods *rts_rnh_methods(void) { return &rnh_methods; }

// ---- hooks of the next-hop layer ----

int rts_rnh_ifstate_attach(rnh_t *rnh) {
  // Until the methods are registered a next hop gets no record and the call still succeeds, so the
  // other hooks must cope with a null rnh_ifstate. A second attach does nothing.
  if (!registered() || rnh->rnh_ifstate != nullptr) return 0;
  // Next hops are also made from the network's software interrupt (the
  // neighbour caches learn from received frames), which must not sleep:
  // there, without memory the next hop is refused instead.
  auto *r = static_cast<rnh_rec *>(malloc(sizeof(rnh_rec), M_IFSTATE, (in_interrupt() ? M_NOWAIT : M_WAITOK) | M_ZERO));
  if (r == nullptr) return ENOMEM;
  // The list must be usable before rts_ifstate_new puts the record on the queue.
  r->subs.init();
  uint8_t flags = IFS_NO_ADD_DEL_CANCEL_RE | (rnh_is_private(rnh) ? IFS_PRIVATE : 0);
  expect_ack(&r->core, rnh);
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_RNH, &rnh->rnh_ifstate, &ident, flags, IFS_ENQ_TAIL);
  stamp(ident);
  return 0;
}

void rts_rnh_ifstate_change(rnh_t *rnh) {
  if (rnh->rnh_ifstate == nullptr) return;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_chg(rnh->rnh_ifstate, &ident, 0);
  // After the change is pending, as for routes.
  expect_ack(rnh->rnh_ifstate, rnh);
  stamp(ident);
}

void rts_rnh_ifstate_detach(rnh_t *rnh) {
  struct rts_ifstate *ifs = rnh->rnh_ifstate;
  MPASS4(ifs != nullptr, "rnh->rnh_ifstate", __FILE__, __LINE__);
  rnh_rec *r = rec_of(ifs);
  struct proc *p = current_proc();
  // An acknowledgement entry still held for this record is cleared before the delete is queued; an
  // offset of 0 means there is none.
  if (p != nullptr && proc_needs_ack(p) && ifs->rts_ifs_ident.ack_offset != 0) {
    ku_ackentry_clear(&ifs->rts_ifs_ident);
    ku_ack_stats.ku_acks_del++;
  }
  // The snapshot has to be complete before the delete is queued, because the delete message, the
  // info method and the final free all read it once the next hop is gone.
  auto *s = static_cast<struct rts_rnh_snap *>(malloc(sizeof(struct rts_rnh_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  s->type = rnh->rnh_type;
  s->pfe = rnh->rnh_pfe;
  s->af = rnh->rnh_af;
  s->req_info = rnh->rnh_req_info;
  s->word0 = r->words[0];
  s->index = rnh->rnh_index;
  s->msg_data[0] = rnh->rnh_msg_data[0];
  s->msg_data[1] = rnh->rnh_msg_data[1];
  // Both start as 0xffff, meaning no list to release, and change only if this next hop is the last
  // holder of its list.
  s->iflist_id = 0xffff;
  s->iflist_table = 0xffff;
  s->flags = rnh->rnh_flags;
  s->kflags = rnh->rnh_kflags;
  s->token = rnh->rnh_token;
  s->xflags2 = rnh->rnh_xflags2;
  if (rnh->rnh_type == RNH_FLOOD) s->flood_kind = reinterpret_cast<struct rnh_flood *>(rnh)->rnhf_kind;
  if (rnh->rnh_type == RNH_MULTIRT) {
    auto *m = reinterpret_cast<struct mnh *>(rnh);
    s->nchildren = m->mnh_nchildren;
    for (uint32_t i = 0; i < m->mnh_nchildren && i < RTS_RNH_MAX_CHILDREN; i++)
      s->children[i] = m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0;
  }
  // A list this next hop alone holds goes with it; its id stays taken until
  // the record is freed.
  const struct iflist *list = nullptr;
  if (rnh->rnh_type == RNH_IFLIST) list = reinterpret_cast<struct rnh_iflist *>(rnh)->rnhi_list;
  if (rnh->rnh_type == RNH_MULTIRT) list = reinterpret_cast<struct mnh *>(rnh)->mnh_iflist;
  // With a count of 1 the list's id is noted for release with the record. With 2 or more another
  // holder still uses the list, so the id stays 0xffff and the free leaves the list alone.
  if (list != nullptr && list->ifle_refcnt == 1) {
    s->iflist_id = list->ifle_index;
    if (rnh->rnh_type == RNH_IFLIST) s->iflist_table = list->ifle_table;
  }
  r->snap = s;
  stamp(&ifs->rts_ifs_ident);
  rts_rnh_resolve_list_free(&r->resolves);
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

const struct rts_rnh_snap *rts_rnh_snapshot(struct rts_ifstate *ifs) { return rec_of(ifs)->snap; }

struct rts_ifstate *rts_dfw_filter_record(uint32_t index) {
  // Filter index 0 means no filter, and the table itself may not exist yet.
  if (index == 0 || dfw_tables == nullptr) return nullptr;
  auto *f = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
  return f != nullptr ? static_cast<struct rts_ifstate *>(f->dfw_ifstate) : nullptr;
}

// What the engine asks of a next-hop record.
int rts_rnh_ifstate_nh_type(struct rts_ifstate *ifs) {
  // Records of other types answer 0, since casting them to rnh_rec would read fields they do not
  // have. A deleted next hop answers with the type from its snapshot.
  if (ifs == nullptr || ifs->rts_ifs_ident.type != RTS_IFSTATE_RNH) return 0;
  if (rnh_t *rnh = live_rnh(ifs)) return rnh->rnh_type;
  return rec_of(ifs)->snap != nullptr ? rec_of(ifs)->snap->type : 0;
}

// A next hop whose aggregate parent is a container unit completes its
// container state with the acknowledgement.
void rts_rnh_ifstate_process_ack(struct rts_ifstate *ifs) {
  rnh_t *rnh = live_rnh(ifs);
  if (rnh == nullptr) return;
  if (is_container_ifl(rt_pfe_get_agg_pifl(rnh))) rt_pfe_nh_cont_nh_ack(rnh);
}

void rts_rnh_ifstate_mnh_ack(struct rts_ifstate *ifs) {
  rnh_t *rnh = live_rnh(ifs);
  if (rnh != nullptr && rnh->rnh_type == RNH_MULTIRT)
    mnh_ifstate_nh_ack(reinterpret_cast<struct mnh *>(rnh), MNH_ACK_CHANGE);
}

// ---- delete messages ----

int rts_rnhdelmlen(struct rts_ifstate *ifs) {
  // Valid only after detach, as the snapshot is read without a test. The lengths agree with those
  // that the two build functions write into the header.
  return rec_of(ifs)->snap->type == RNH_COMPOSITE ? RTS_NHC_DELMSG_FIXLEN : RTS_RNH_DELMSG_FIXLEN;
}

int rts_rnhdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_rnh_snap *s = rec_of(ifs)->snap;
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct rnh_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct rnh_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  // Cleared first, so fields not filled below go out as zero. Everything that follows comes from
  // the snapshot, not from the next hop.
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = kNexthopVersion;
  msg->hdr.type = kMsgNexthop;
  msg->hdr.op = IFS_MSG_DEL;
  msg->hdr.reserved9 = RTS_RNH_DELMSG_FIXLEN;
  msg->nh.idx = s->index;
  msg->type = s->type;
  msg->af = s->af;
  msg->rnh_f15 = s->req_info;
  msg->flags = s->flags;
  msg->nh_flags = s->kflags;
  msg->flood_val = s->flood_kind;
  msg->rnh_f29 = s->msg_data[0];
  msg->rnh_f32 = s->msg_data[1];
  rts_ifmsg_append(list, m);
  return 0;
}

int rts_rnh_comp_delmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_rnh_snap *s = rec_of(ifs)->snap;
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct rnhc_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct rnhc_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = kCompositeVersion;
  msg->hdr.type = kMsgComposite;
  msg->hdr.op = IFS_MSG_DEL;
  msg->hdr.reserved9 = RTS_NHC_DELMSG_FIXLEN;
  msg->flags = s->flags;
  msg->kflags = s->kflags;
  msg->nh.idx = s->index;
  msg->af = s->af;
  // The composite form identifies the next hop by its token as well as its index, and carries no
  // next-hop type, which the message type already implies.
  msg->rnhc_f11 = s->token;
  rts_ifmsg_append(list, m);
  return 0;
}

// ---- resolve interests ----

int rts_rnh_resolve_ifstate_attach(struct rtentry *rt, rnh_t *rnh, nh_idx_t index, struct rts_ifcl *client) {
  if (index == 0 || nhid_lookup_idx(index) == nullptr) return EINVAL;
  // Without a route, a next hop or a record there is nowhere to keep the interest, and that counts
  // as success.
  if (rt == nullptr || rnh == nullptr || rnh->rnh_ifstate == nullptr) return 0;
  rnh_rec *r = rec_of(rnh->rnh_ifstate);
  // A given client becomes a single bit, so id 3 gives the mask 8. With no client, the interest
  // covers the engines that follow next-hop records.
  uint64_t clients = client != nullptr ? 1ull << client->rts_ifcl_id
                                       : rts_ifstate_interest_mask(RTS_IFSTATE_RNH, RTS_CLT_ENGINES);
  // Rounds the prefix length up to whole bytes: 20 bits give 27 / 8 = 3 bytes, 24 bits also give
  // 3, and length 0 gives none.
  uint32_t n = (rt->rt_plen + 7u) / 8u;
  const auto *prefix = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  // An interest with the same index, length and prefix bytes is reused and only gains clients, so
  // repeated calls do not grow the list.
  for (struct rts_rnh_resolve *i = r->resolves; i != nullptr; i = i->next)
    if (i->index == index && i->plen == rt->rt_plen && memcmp(i->prefix, prefix, n) == 0) {
      i->clients |= clients;
      return 0;
    }
  // The prefix bytes are stored directly behind the structure in the same allocation. This one
  // does not sleep, so the caller must be ready for ENOMEM.
  auto *i = static_cast<struct rts_rnh_resolve *>(malloc(sizeof(struct rts_rnh_resolve) + n, M_IFSTATE, M_NOWAIT | M_ZERO));
  if (i == nullptr) return ENOMEM;
  i->index = index;
  i->clients = clients;
  i->plen = rt->rt_plen;
  memcpy(i->prefix, prefix, n);
  i->next = r->resolves;
  r->resolves = i;
  rts_ifs_stats.resolve_interests++;
  return 0;
}

void rts_rnh_resolve_ident_free(struct rts_ifstate *ifs, struct rts_rnh_resolve *interest) {
  // Walks the links rather than the entries, so removing the head needs no special case. An
  // interest that is not on this list is neither freed nor counted.
  for (struct rts_rnh_resolve **p = &rec_of(ifs)->resolves; *p != nullptr; p = &(*p)->next)
    if (*p == interest) {
      *p = interest->next;
      free(interest, M_IFSTATE);
      rts_ifs_stats.resolve_interests--;
      return;
    }
}

void rts_rnh_resolve_list_free(struct rts_rnh_resolve **list) {
  // The head is moved on before the entry is freed, and the list ends up empty, so a second call
  // is harmless.
  while (struct rts_rnh_resolve *i = *list) {
    *list = i->next;
    free(i, M_IFSTATE);
    rts_ifs_stats.resolve_interests--;
  }
}

struct rts_rnh_resolve *rts_rnh_resolve_list(struct rts_ifstate *ifs) {
  return ifs != nullptr ? rec_of(ifs)->resolves : nullptr;
}

// ---- delayed drops ----

void rnh_delay_ifs_unref(struct rts_ifstate *ifs, rnh_t *member, rts_subs_done_t *done) {
  if (member == nullptr) return;
  // Without a record no client has to release anything, so the drop is handed on at once instead
  // of being hung on a record.
  if (ifs == nullptr) {
    rnh_unrecorded_unref(member, nullptr);
    return;
  }
  rts_ifs_stats.rnh_delayed_unref_req++;
  // The caller's reference passes to the node. A completion given by the caller replaces the
  // default one and must then drop the reference itself.
  request_drop(ifs, member, RTS_SUBS_RNH_UNREF, done != nullptr ? done : rnh_delay_unref_op_done);
}

void rnh_delay_ifs_unref_op(struct rts_ifstate *ifs, rnh_t *member, void (*done)(rnh_t *)) {
  if (member == nullptr || done == nullptr) return;
  rts_ifs_stats.rnh_delayed_unref_req++;
  if (ifs == nullptr) {
    rnh_unrecorded_unref(member, done);
    return;
  }
  request_drop(ifs, member, RTS_SUBS_RNH_UNREF, member_op_done, done);
}

void rts_rnh_ifstate_set_marker(rnh_t *rnh, uint8_t marker) {
  if (rnh == nullptr || rnh->rnh_ifstate == nullptr) return;
  // Changes only the byte at the lowest address and keeps the other three. On a little-endian
  // machine, marker 0x09 turns the word 0x01020304 into 0x01020309.
  auto *w = reinterpret_cast<uint8_t *>(&rec_of(rnh->rnh_ifstate)->words[0]);
  w[0] = marker;
}

void rnh_delay_unref(rnh_t *rnh, rnh_t *member) {
  rnh_delay_ifs_unref(rnh != nullptr ? rnh->rnh_ifstate : nullptr, member, nullptr);
}

namespace {
// A delayed clean-up of an IRB neighbour's container next-hop information.
struct irb_cnh_node {
  // Must stay first, since the completions cast the node pointer back to this type.
  struct rts_ifs_subs node;
  void *list;
  rts_subs_done_t *done;  // the caller's completion
};

void irb_cnh_done(struct rts_ifs_subs *node, int op, int final) {
  rts_ifs_stats.rt_delayed_unref_done++;
  reinterpret_cast<irb_cnh_node *>(node)->done(node, op, final);
}
}  // namespace

// Lets a caller's own completion reach the list without knowing the node's layout. The node must
// be one made by rt_delay_irb_cnh_unref, because the cast is not checked.
void *rt_delay_irb_cnh_list(const struct rts_ifs_subs *node) {
  return reinterpret_cast<const irb_cnh_node *>(node)->list;
}

void rt_delay_irb_cnh_unref_op_done(struct rts_ifs_subs *node, int, int) {
  rt_pfe_nh_subs_cleanup_cont_info(rt_delay_irb_cnh_list(node));
}

void rt_delay_irb_cnh_unref(struct rts_ifstate *rt_ifs, void *list, rts_subs_done_t *done) {
  if (list == nullptr) return;
  auto *n = static_cast<irb_cnh_node *>(malloc(sizeof(irb_cnh_node), M_IFSTATE, M_WAITOK | M_ZERO));
  n->node.kind = RTS_SUBS_IRB_CNH;
  n->node.free_when_done = 1;
  n->node.done = irb_cnh_done;
  n->list = list;
  // The caller's completion is kept here while the node itself runs irb_cnh_done, so the drop is
  // counted whichever completion is used.
  n->done = done != nullptr ? done : rt_delay_irb_cnh_unref_op_done;
  rts_ifs_stats.rt_delayed_unref_req++;
  if (rt_ifs == nullptr) {
    rts_unrecorded_subs(&n->node);
    return;
  }
  (void)rts_ifstate_substruct_request(rt_ifs, &n->node, IFS_MSG_CHG);
}

void rt_delay_ifs_unref(struct rts_ifstate *rt_ifs, rnh_t *old_nh) {
  if (old_nh == nullptr || rnh_is_private(old_nh) || rt_ifs == nullptr) return;
  // A next hop whose count already fell to 0 is taken back into use before the count rises, the
  // counterpart of the rnh_noref call in drop_member.
  if (old_nh->rnh_refcnt == 0 && (old_nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(old_nh);
  // This extra reference keeps the old next hop alive until the clients have released the route's
  // record; rt_delay_unref_op_done gives it back.
  old_nh->rnh_refcnt++;
  rts_ifs_stats.rt_delayed_unref_req++;
  request_drop(rt_ifs, old_nh, RTS_SUBS_RT_OLDNH, rt_delay_unref_op_done);
}

// ---- routing-engine replication ----

uint32_t rts_rnh_ifstate_ack_word(struct rts_ifstate *ifs) { return ifs != nullptr ? rec_of(ifs)->words[0] : 0; }
// Returns the address of the field inside the record, so the caller changes the mask in place; the
// pointer is good only as long as the record exists.
uint64_t *rts_rnh_has_nh_mask(struct rts_ifstate *ifs) { return ifs != nullptr ? &rec_of(ifs)->has_nh : nullptr; }
uint16_t *rts_rnh_flush_request(struct rts_ifstate *ifs) { return ifs != nullptr ? &rec_of(ifs)->flush_req : nullptr; }
