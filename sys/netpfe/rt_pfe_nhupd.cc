// Next hops towards the forwarding engines: the update slot that turns an
// add, change or delete of a next hop into engine messages, the protocol
// code, label words and forwarding flags of a next hop, the has-next-hop
// mask, and the wait of a unicast next hop for the engine that owns its
// interface (the home engine), with the deadlock walk over waiting peers.

#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_nh_agg.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pred.h"
#include "net/if_dialer.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_mcast.h"
#include "net/nh_sample.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netinet/in_mcast.h"
#include "net/if_pppoe.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

int rnh_ucast_pause_int = 5;
int rnh_lcc_ucast_pause_int = 10;
int rnh_home_fpc_deadlock_detect = 1;
SYSCTL_INT(_net, OID_AUTO, rnh_unicast_pause_interval, CTLFLAG_RW, &rnh_ucast_pause_int, 0,
           "Ticks a forwarding engine waits for the home engine of a unicast next hop");
SYSCTL_INT(_net, OID_AUTO, rnh_lcc_unicast_pause_interval, CTLFLAG_RW, &rnh_lcc_ucast_pause_int, 0,
           "Ticks a line-card chassis waits for the home engine of a unicast next hop");
SYSCTL_INT(_net, OID_AUTO, rnh_home_fpc_deadlock_detect, CTLFLAG_RW, &rnh_home_fpc_deadlock_detect, 0,
           "Break cycles of engines waiting for home engines");

namespace {

constexpr uint32_t kPeerTypeLccRe = 12;
constexpr uint32_t kCapabHomeCheck = 8;
constexpr int kMaxMembers = 16;
constexpr uint16_t kPortTypePppoe = 67;
constexpr uint16_t kPortTypeDialer = 68;
constexpr int kOpDelete = 3;
constexpr uint16_t kNoListType = 0xFFFF;

// Which engine a peer waits for, by listener slot: the waiter and its
// home's slot + 1 (0 for none). Slots, not pointers, lead along the chain:
// the walk reads the links of other peers, which may be gone; a link counts
// only while the slot still holds the peer that made it.
struct wait_link {
  const struct pfe_peer *waiter;
  uint8_t home;
};
wait_link waiting_for[PFE_MAX_PEERS];

int slot_of(const struct pfe_peer *peer) {
  const int s = peer != nullptr ? peer->peer_listener_index : -1;
  return s >= 0 && s < PFE_MAX_PEERS ? s : -1;
}

// The slot the peer on a slot waits for, or -1.
int link_of(int s) {
  const wait_link &l = waiting_for[s];
  return l.home != 0 && l.waiter == pfe_listeners[s] ? l.home - 1 : -1;
}

void clear_waiting(const struct pfe_peer *peer) {
  if (int s = slot_of(peer); s >= 0) waiting_for[s] = {};
}

void set_waiting(const struct pfe_peer *peer, const struct pfe_peer *home) {
  const int s = slot_of(peer), h = slot_of(home);
  if (s >= 0 && h >= 0) waiting_for[s] = {peer, static_cast<uint8_t>(h + 1)};
}

// The bit a peer has in a next hop's has-next-hop mask.
int mask_bit(const struct pfe_peer *peer) {
  if (peer == nullptr) return -1;
  if (peer->peer_type == kPeerTypeLccRe) return peer->peer_index < 64 ? static_cast<int>(peer->peer_index) : -1;
  return slot_of(peer);
}

uint64_t *has_nh_mask(rnh_t *rnh) {
  return rnh != nullptr && rnh->rnh_ifstate != nullptr ? rts_rnh_has_nh_mask(rnh->rnh_ifstate) : nullptr;
}

bool peer_has_nh(struct pfe_peer *peer, rnh_t *rnh) {
  const uint64_t *m = has_nh_mask(rnh);
  const int bit = mask_bit(peer);
  return m != nullptr && bit >= 0 && (*m >> bit & 1);
}

void set_bit(struct pfe_peer *peer, rnh_t *rnh) {
  uint64_t *m = has_nh_mask(rnh);
  const int bit = mask_bit(peer);
  if (m != nullptr && bit >= 0) *m |= uint64_t{1} << bit;
}

using unaligned::rd16;
using unaligned::rd32;

bool labelled(const uint8_t *tag) { return tag != nullptr && tag[0] >= 2 && tag[0] <= 9; }

const uint8_t *valid_tag(rnh_t *rnh) { return rnh_has_valid_tag(rnh) ? rnh_get_tag(rnh) : nullptr; }

int record_af(const rnh_t *rnh) { return rnh != nullptr && rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_af : 0; }

ifl_t *record_ifl(const rnh_t *rnh) { return rnh != nullptr && rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr; }

int nh_family(const rnh_t *rnh) { return rnh->rnh_af != 0 ? rnh->rnh_af : record_af(rnh); }

// The family at the end of a next hop's chain: a label next hop that
// pops to an address family forwards by that family.
int walked_family(const rnh_t *rnh) {
  for (int depth = 0; rnh != nullptr && depth < 8; depth++) {
    if (rnh->rnh_type != RNH_INDIRECT) return nh_family(rnh);
    rnh = reinterpret_cast<const struct rnhindr *>(rnh)->rnhi_fwd_nh;
  }
  return 0;
}

uint8_t walked_proto(int af) {
  switch (af) {
    case 2: return 3;
    case 7: return 33;
    case 28: return 7;
    case 37: return 5;
    case 40: return 15;
    case 47: return 24;
    default: return 1;
  }
}

uint8_t label_proto(int rec_af, const uint8_t *tag, const rnh_t *rnh) {
  if (rnh != nullptr && rnh->rnh_type == RNH_UNICAST && tag != nullptr && rec_af == 37) {
    const ifl_t *ifl = record_ifl(rnh);
    if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_index == 0) return 5;
  }
  switch (rec_af) {
    case 40: return 15;
    case 47: return 24;
    case 50: return 28;
    default: break;
  }
  if (!labelled(tag)) return 5;
  switch (tag[0]) {
    case 2: case 3: case 4: return (tag[1] & 0x0F) == 2 ? 19 : 4;
    case 5: case 6: case 7: return 5;
    case 8: return walked_proto(walked_family(rnh));
    default: return 18;  // 9
  }
}

// The words of a label area and the label flags; the count of words.
int gen_tags(const uint8_t *tag, uint32_t words[3], uint32_t *flags) {
  words[0] = words[1] = words[2] = 0;
  uint32_t f = 0;
  const uint32_t a = rd32(tag + 4) & 0xFFFFF;
  const uint32_t b = (static_cast<uint32_t>(tag[8]) << 12 | rd16(tag + 6) >> 4) & 0xFFFFF;
  const uint32_t c = rd32(tag + 8) >> 8 & 0xFFFFF;
  uint32_t cls = tag[2];
  if ((tag[1] >> 4) == 0) {
    cls = 0;
    f |= 0x01;
  }
  if ((tag[1] & 0x0F) == 2) f |= 0x04;
  if ((tag[11] >> 4) == 4 || (tag[11] >> 4) == 5 || (tag[12] & 0x04)) f |= 0x40;
  int n = 0;
  auto word = [&](uint32_t label, uint32_t exp, uint32_t s) { words[n++] = nh_gen_tag_label(label, exp, s, 255); };
  switch (tag[0]) {
    case 2: word(a, cls, 1); break;
    case 5: word(a, cls, 0); break;
    case 3: word(b, cls, 0); word(a, 0, 1); break;
    case 6: word(b, cls, 0); word(a, 0, 0); break;
    case 4: case 7: word(c, cls, 0); word(b, 0, 0); word(a, 0, 1); break;
    case 9: f |= 0x02; break;
    default: break;
  }
  if (flags != nullptr) *flags = f;
  return n;
}

uint16_t tcc_flags(const rnh_t *rnh, uint16_t kept) {
  const iff_t *iff = rnh->rnh_iff;
  const uint32_t f = iff != nullptr && iff->iff_af == 47 ? static_cast<uint32_t>(iff->iff_flags & 0x3C) : 0x0C;
  uint16_t r = kept;
  if (f & 0x04) r |= 0x08;
  if (f & 0x08) r |= 0x10;
  if (f & 0x20) r |= 0x20;
  if (f & 0x10) r |= 0x80;
  if ((f & 0x3C) == 0) r |= 0x10;
  return r;
}

// The second encapsulation byte of a unit: the one after ifl_encap.
uint8_t second_encap(const ifl_t *ifl) { return (&ifl->ifl_encap)[1]; }

void log_truncation(const char *what, unsigned n) {
  kern_log(LOG_WARNING, what, n, kMaxMembers);
}

unsigned capped(unsigned n, const char *fmt) {
  if (n <= kMaxMembers) return n;
  log_truncation(fmt, n);
  return kMaxMembers;
}

uint16_t iflist_type(unsigned kind) {
  switch (kind) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 3;
    case 3: return 6;
    case 4: return 7;
    default: return kNoListType;
  }
}

uint8_t family_proto(const rnh_t *rnh) { return rnh->rnh_iff != nullptr ? rt_pfe_af_to_proto(rnh->rnh_iff->iff_af) : 0; }

bool bundle_child(const rnh_t *rnh) { return rt_pfe_agg_child_nh(rnh) != 0; }

struct rewrite {
  int len = 0;
  void *bytes = nullptr;
};

rewrite get_rewrite(rnh_t *rnh) {
  rewrite r;
  const iff_t *iff = rnh->rnh_iff;
  if (iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->getrewrite != nullptr) {
    r.len = iff->iff_procs->getrewrite(rnh, 2, &r.bytes);
    if (r.len < 0) r = rewrite{};
  }
  return r;
}

// A unicast next hop on a bundle unit goes to the bundle's own code.
int bundle_op(struct pfe_peer *peer, int op, rnh_t *rnh, ifl_t *ifl, uint8_t proto, const rewrite &rw,
              const uint32_t *labels, int nlabels, uint32_t lflags) {
  if (!if_pfe_nh_agg_nh_supported(ifl))
    return op == 1 ? rt_msg_add_l2_nh(peer, proto, rw.len, rw.bytes, rnh, ifl, labels, nlabels, lflags, 0, nullptr)
                   : rt_msg_change_l2_nh(peer, proto, rw.len, rw.bytes, rnh, ifl, labels, nlabels, lflags, 0,
                                         nullptr, 0);
  if (use_agg_nh) {
    const struct rt_pfe_nh_agg_msg a = {proto, rw.len, rw.bytes, labels, nlabels, lflags};
    return op == 1 ? rt_pfe_nh_agg_ifstate_ucast_add(peer, rnh, ifl, &a)
                   : rt_pfe_nh_agg_ifstate_ucast_change(peer, rnh, ifl, &a);
  }
  return rt_pfe_nh_cont_ifstate_ucast_op(peer, op, rnh, ifl);
}

int unicast(struct pfe_peer *peer, int op, rnh_t *rnh) {
  ifl_t *ifl = record_ifl(rnh);
  if (int e = rt_pfe_nh_home_fpc_check(peer, rnh, ifl != nullptr ? ifl->ifl_dev : nullptr); e != 0) return e;
  const bool add = op == 1;
  const bool child = bundle_child(rnh);
  uint32_t labels[3] = {};
  uint32_t lflags = 0;
  int nlabels = 0;
  if (const uint8_t *tag = valid_tag(rnh)) nlabels = gen_tags(tag, labels, &lflags);
  rewrite rw;
  if (!add || !child) rw = get_rewrite(rnh);
  const uint8_t proto = rt_pfe_nh_af_to_proto(nh_family(rnh), record_af(rnh), valid_tag(rnh), rnh);
  int error;
  if (ifl != nullptr && is_aggregate_ifl(ifl) && (!add || !child)) {
    error = bundle_op(peer, op, rnh, ifl, proto, rw, labels, nlabels, lflags);
  } else if (!child && is_irb_l2_intf_aggregate_ifl(rnh)) {
    if (ifl_t *pifl = rt_pfe_get_agg_pifl(rnh)) {
      error = bundle_op(peer, op, rnh, pifl, proto, rw, labels, nlabels, lflags);
    } else {
      kern_log(LOG_WARNING, "%s-1: Could not get AE ifl\n", add ? "rt_pfe_nh_update_add" : "rt_pfe_nh_update_change");
      error = rt_msg_change_l2_nh(peer, proto, rw.len, rw.bytes, rnh, nullptr, labels, nlabels, lflags, 0, nullptr, 0);
    }
  } else if (ifl != nullptr && is_pseudo_ifl(ifl) && !is_pseudo_resolved(rnh)) {
    return add ? rt_msg_add_nh(peer, proto, rnh, 0, ifl, 0, nullptr) : rt_msg_change_nh(peer, proto, rnh, 0, ifl, 0, nullptr);
  } else if (add && proto == 1) {
    return rt_msg_add_nh(peer, 1, rnh, 0, ifl, 0, nullptr);
  } else {
    ifl_t *out = ifl;
    if (add && child) {
      void *crw = nullptr;
      int clen = 0;
      if (ifl_t *c = rt_pfe_get_cifl(rnh, &crw, &clen)) {
        out = c;
        rw.bytes = crw;
        rw.len = clen;
      }
    }
    error = add ? rt_msg_add_l2_nh(peer, proto, rw.len, rw.bytes, rnh, out, labels, nlabels, lflags, 0, nullptr)
                : rt_msg_change_l2_nh(peer, proto, rw.len, rw.bytes, rnh, out, labels, nlabels, lflags, 0, nullptr, 0);
  }
  rt_pfe_set_has_nh(peer, rnh);
  return error;
}

// A route-bound next hop: the unit is the one its route names.
int route_bound(struct pfe_peer *peer, int op, rnh_t *rnh) {
  struct rtentry *rt = rnh->rnh_rt;
  ifl_t *ifl = rt != nullptr ? ifl_lookup_index(rt->rt_ifindex) : nullptr;
  const bool as_change = op == 2 && peer_has_nh(peer, rnh);
  uint8_t proto = family_proto(rnh);
  bool l2 = rnh->rnh_flags & 0x08;
  if (!l2 && ifl != nullptr && (rnh->rnh_flags & 0x10) &&
      (ifl->ifl_encap == 36 || ifl_bridge_domain_index(ifl) != 0 || (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == 102)))
    l2 = true;
  int error = 0;
  if (l2) {
    if (rt == nullptr) return 0;
    iff_t *rec = rnh->rnh_iff;
    if (ifl != nullptr && ifl->ifl_encap == 18) {
      proto = 22;
      rec = iff_find(ifl, nh_family(rnh));
    } else if (ifl != nullptr && ifl->ifl_encap == 36) {
      proto = 37;
      rec = iff_find(ifl, IF_AF_INET);
    } else if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype != 0) {
      proto = 17;  // goes on as a next hop that is not bound to layer 2
      l2 = false;
    }
    if (l2) {
      rewrite rw;
      if (rec != nullptr && rec->iff_procs != nullptr && rec->iff_procs->getrewrite != nullptr) {
        rw.len = rec->iff_procs->getrewrite(rnh, 2, &rw.bytes);
        if (rw.len < 0) rw = rewrite{};
      }
      error = as_change ? rt_msg_change_l2_nh(peer, proto, rw.len, rw.bytes, rnh, ifl, nullptr, 0, 0, 0, nullptr, 0)
                        : rt_msg_add_l2_nh(peer, proto, rw.len, rw.bytes, rnh, ifl, nullptr, 0, 0, 0, nullptr);
    }
  }
  if (!l2) {
    const rewrite rw = get_rewrite(rnh);
    if (rw.len != 0)
      error = as_change ? rt_msg_change_l2_nh(peer, proto, rw.len, rw.bytes, rnh, ifl, nullptr, 0, 0, 0, nullptr, 0)
                        : rt_msg_add_l2_nh(peer, proto, rw.len, rw.bytes, rnh, ifl, nullptr, 0, 0, 0, nullptr);
    else
      error = as_change ? rt_msg_change_nh(peer, proto, rnh, rnh->rnh_type, ifl, 0, nullptr)
                        : rt_msg_add_nh(peer, proto, rnh, rnh->rnh_type, ifl, 0, nullptr);
  }
  rt_pfe_set_has_nh(peer, rnh);
  return error;
}

uint16_t multicast_list_type(int af, const struct mnh *m, uint8_t *proto) {
  if (af == IF_AF_INET) {
    if (m->mnh_flags & MNH_FLAGS_L2) {
      *proto = 35;
      return 5;
    }
    return 2;
  }
  if (af == IF_AF_INET6) return 3;
  kern_log(LOG_ERR, "%s(): RNH_MULTIRT with af = %d\n", "rt_pfe_multirt_nh_update", af);
  return kNoListType;
}

int add_by_type(struct pfe_peer *peer, rnh_t *rnh, int af) {
  switch (rnh->rnh_type) {
    case RNH_UNICAST: return unicast(peer, 1, rnh);
    case RNH_UNILIST: {
      auto *l = reinterpret_cast<struct rnhlist *>(rnh);
      const unsigned n = capped(l->rnhl_nhops, "Unilist nexthop with %d nexthops: truncating to %d.\n");
      return rt_msg_add_unilist_nh(peer, rnh->rnh_index, n, rnh);
    }
    case RNH_INDEXED: {
      auto *x = reinterpret_cast<struct rnhidxd *>(rnh);
      const unsigned n = capped(x->rnhi_count, "indexed nexthop with %d nexthops: truncating to %d.\n");
      return rt_msg_add_idxd_nh(peer, rnh->rnh_index, n, rnh);
    }
    case RNH_INDIRECT: {
      auto *i = reinterpret_cast<struct rnhindr *>(rnh);
      const rnh_t *t = i->rnhi_fwd_nh;
      return rt_msg_add_indirect_nh(peer, rnh->rnh_index, t != nullptr ? t->rnh_index : 0, rnh->rnh_flags,
                                    i->rnhi_ifl_index, t != nullptr && t->rnh_type == RNH_MULTIRT, family_proto(rnh));
    }
    case RNH_RESOLVE:
      return rnh->rnh_rt != nullptr ? rt_msg_add_resolve_nh(peer, family_proto(rnh), rnh->rnh_rt, rnh) : 0;
    case RNH_LOCAL: return route_bound(peer, 1, rnh);
    case RNH_MULTIRT: return rt_pfe_multirt_nh_update(peer, 1, rnh, rnh->rnh_iff, af);
    case RNH_MGROUP: return rt_msg_add_mgroup_nh(peer, rnh, record_ifl(rnh), rt_pfe_mgroup_nh_index(rnh));
    case RNH_TABLE: return rt_msg_add_table_nh(peer, rnh);
    case RNH_CRYPTO: return rt_msg_add_crypto_nh(peer, rnh->rnh_index, rnh);
    case RNH_IFLIST: {
      const struct iflist *list = reinterpret_cast<struct rnh_iflist *>(rnh)->rnhi_list;
      const uint16_t type = list != nullptr ? iflist_type(list->ifle_table) : kNoListType;
      if (type == kNoListType) return EINVAL;
      return rt_msg_add_ifl_list(peer, list, rnh, type);
    }
    case RNH_SAMPLE: {
      auto *s = reinterpret_cast<struct rnh_sample *>(rnh);
      unsigned n = s->rnhs_count;
      if (n > kMaxMembers) {
        kern_log(LOG_WARNING, "Sampling nexthop with %u nexthops: truncating to %u.\n", n, kMaxMembers);
        n = kMaxMembers;
      }
      return rt_msg_add_sample_nh(peer, rnh->rnh_index, n, rnh);
    }
    case RNH_FLOOD: return rt_msg_send_flood_nh(peer, 1, rnh);
    case RNH_SERVICE: return rt_msg_send_service_nh(peer, family_proto(rnh), 1, rnh);
    case RNH_COMPOSITE: return rt_msg_send_comp_nh(peer, 1, rnh);
    case RNH_DENY: case 17: case RNH_MULTIRT_CHILD:
      break;
    default:
      if (rnh->rnh_type < 25) return rt_msg_add_nh(peer, family_proto(rnh), rnh, rnh->rnh_type, record_ifl(rnh), 0, nullptr);
      break;
  }
  kern_log(LOG_ERR, "%s(): unknown nh type %u\n", "rt_pfe_nh_update_add", rnh->rnh_type);
  return EINVAL;
}

int change_by_type(struct pfe_peer *peer, rnh_t *rnh, int af) {
  switch (rnh->rnh_type) {
    case RNH_UNICAST: return unicast(peer, 2, rnh);
    case RNH_INDIRECT: {
      auto *i = reinterpret_cast<struct rnhindr *>(rnh);
      const rnh_t *t = i->rnhi_fwd_nh;
      return rt_msg_change_indirect_nh(peer, rnh->rnh_index, t != nullptr ? t->rnh_index : 0, rnh->rnh_flags,
                                       i->rnhi_ifl_index, t != nullptr && t->rnh_type == RNH_MULTIRT, family_proto(rnh));
    }
    case RNH_LOCAL: return route_bound(peer, 2, rnh);
    case RNH_MULTIRT: return rt_pfe_multirt_nh_update(peer, 1, rnh, rnh->rnh_iff, af);
    case RNH_MGROUP:
      return rnh->rnh_rt != nullptr ? rt_msg_change_mgroup_nh(peer, rnh, record_ifl(rnh), rt_pfe_mgroup_nh_index(rnh)) : 0;
    case RNH_TABLE: return rt_msg_change_table_nh(peer, rnh);
    case RNH_FLOOD: return rt_msg_send_flood_nh(peer, 2, rnh);
    case RNH_COMPOSITE: return rt_msg_send_comp_nh(peer, 2, rnh);
    case RNH_SAMPLE: return EOPNOTSUPP;
    case RNH_UNILIST: case RNH_INDEXED: case RNH_RESOLVE: case RNH_DENY: return 0;
    case 17: case RNH_CRYPTO: case RNH_IFLIST: case RNH_SERVICE: case RNH_MULTIRT_CHILD: break;
    default:
      if (rnh->rnh_type < 25) return rt_msg_change_nh(peer, family_proto(rnh), rnh, rnh->rnh_type, record_ifl(rnh), 0, nullptr);
      break;
  }
  kern_log(LOG_ERR, "%s: unknown nh type %u\n", "rt_pfe_nh_update_change", rnh->rnh_type);
  return EINVAL;
}

int delete_nh(struct pfe_peer *peer, const struct rts_rnh_snap *d) {
  int error = 0;
  if (rnh_t *redirect = rt_pfe_nh_redirect_of(d)) {
    const int af = nh_family(redirect);
    if ((af == 0 || (af < IF_NAF && rt_pfe_af_interesting(af))) && rt_pfe_nhtype_interesting(redirect->rnh_type) &&
        redirect->rnh_pfe != 0)
      error = rt_msg_change_nh(peer, family_proto(redirect), redirect, 0, record_ifl(redirect), 0, nullptr);
  }
  if (d->type != RNH_IFLIST) error = rt_msg_delete_nh(peer, d->index);
  if (d->type == RNH_MULTIRT && d->iflist_id != kNoListType) {
    uint16_t type = kNoListType;
    if (d->af == IF_AF_INET) type = (d->flags & 0x80) ? 5 : 2;
    else if (d->af == IF_AF_INET6) type = 3;
    if (type != kNoListType) error = rt_msg_delete_ifl_list(peer, d->flags & 0x80, d->iflist_id, type);
  } else if (d->type == RNH_IFLIST && d->iflist_id != kNoListType) {
    const uint16_t type = iflist_type(d->iflist_table);
    error = type == kNoListType ? EINVAL : rt_msg_delete_ifl_list(peer, 0, d->iflist_id, type);
  }
  return error;
}

// The deadlock walk from the home peer over the waiting-for links:
// 0 when the peer must not wait (logged), 1 when it waits.
int must_wait(const struct pfe_peer *peer, const struct pfe_peer *home, const char *name, const char *first) {
  if (!rnh_home_fpc_deadlock_detect) return 1;
  const int self = slot_of(peer);
  int n = max_peer_listeners;
  int s = slot_of(home);
  while (s >= 0 && pfe_listeners[s] != nullptr) {
    if (n == 0) return 1;  // a cycle that does not reach this peer
    n--;
    if (s == self) {
      kern_log(LOG_WARNING, first, name);
      return 0;
    }
    s = link_of(s);
  }
  if (n == 0) {
    kern_log(LOG_WARNING, "%s-2: Not waiting for home fpc\n", name);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

uint8_t rt_pfe_nh_af_to_proto(int af, int rec_af, const uint8_t *tag, const rnh_t *rnh) {
  const bool lab = labelled(tag);
  switch (af) {
    case 2:
      if (!lab) return 2;
      return tag[0] <= 4 ? 4 : 1;
    case 7: return lab ? 32 : 10;
    case 28: return lab ? 8 : 6;
    case 40: return lab ? 16 : 14;
    case 47: return lab ? 25 : 23;
    case 50:
      if (!lab) return 27;
      return tag[0] >= 8 ? 28 : 29;
    case 55: return 35;
    case 56: return 40;
    case 60: return 41;
    case 61: return 44;
    case 37: return label_proto(rec_af, tag, rnh);
    default: return 1;
  }
}

int rt_pfe_gen_tags(rnh_t *rnh, uint32_t words[3]) {
  words[0] = words[1] = words[2] = 0;
  const uint8_t *tag = valid_tag(rnh);
  return tag != nullptr ? gen_tags(tag, words, nullptr) : 0;
}

int rt_pfe_gen_tag_words(const uint8_t *tag, uint32_t words[3], uint32_t *flags) { return gen_tags(tag, words, flags); }

uint16_t rt_pfe_get_nh_flags(rnh_t *rnh, uint32_t ifl_index, int af) {
  const uint16_t kept = rnh->rnh_pfe_flags & (0x0001 | 0x0002 | 0x0004 | 0x0040 | 0xFF00);
  if (rnh->rnh_type != RNH_UNICAST) return kept;
  if (af == 47 || (af == 37 && record_af(rnh) == 47)) return tcc_flags(rnh, kept);
  if (af != 40) return kept;
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  const iff_t *rec = ifl != nullptr ? iff_find(ifl, 40) : nullptr;
  if (rec == nullptr || rec->iff_ifl == nullptr) return kept;
  uint16_t r = kept;
  switch (second_encap(rec->iff_ifl)) {
    case 13:
      r |= 0x20;
      if (rec->iff_flags & 0x100000) r |= 0x08;
      if (rec->iff_flags & 0x200000) r |= 0x10;
      break;
    case 19:
      if (!(rec->iff_flags & 0x400000)) r |= 0x80;
      break;
    default: break;
  }
  return r;
}

void rt_pfe_set_unilist_nh_flags(rnh_t *list) {
  auto *l = reinterpret_cast<struct rnhlist *>(list);
  for (unsigned i = 0; i < l->rnhl_nhops; i++) {
    rnh_t *m = l->rnhl_members[i].rlm_nh;
    if (const uint8_t *tag = valid_tag(m); tag != nullptr && (tag[12] & 0x01)) list->rnh_pfe_flags |= 0x0100;
  }
}

void rt_pfe_set_has_nh(struct pfe_peer *peer, rnh_t *rnh) {
  uint64_t *m = has_nh_mask(rnh);
  const int s = slot_of(peer);
  if (m != nullptr && s >= 0) *m |= uint64_t{1} << s;
}

int rt_pfe_has_nh(struct pfe_peer *peer, rnh_t *rnh) { return peer_has_nh(peer, rnh); }

struct pfe_peer *rt_pfe_nh_waiting_for(const struct pfe_peer *peer) {
  const int s = slot_of(peer);
  const int h = s >= 0 ? link_of(s) : -1;
  return h >= 0 ? pfe_listeners[h] : nullptr;
}

int rt_pfe_nh_home_fpc_check(struct pfe_peer *peer, rnh_t *rnh, ifd_t *ifd) {
  clear_waiting(peer);
  if (!rnh_needs_home_check(rnh) || !peertype_is_capab(peer->peer_type, kCapabHomeCheck) || ifd == nullptr ||
      ifd->ifd_media.ifm_fpc_slot >= qrv_router_max_fpc_slots || rt_pfe_nh_home_peer == nullptr)
    return 0;
  struct pfe_peer *home = rt_pfe_nh_home_peer(peer->peer_type, ifd->ifd_media.ifm_fpc_slot);
  if (home == nullptr || home->peer_state == 4 || home == peer || peer_has_nh(home, rnh)) return 0;
  if (!must_wait(peer, home, "rt_pfe_nh_home_fpc_check", "%s-1: Not waiting for home peer\n")) return 0;
  set_waiting(peer, home);
  peer_set_pause_retry(peer, rnh_ucast_pause_int);
  return EAGAIN;
}

int rt_pfe_nh_home_lcc_check(struct pfe_peer *peer, rnh_t *rnh) {
  clear_waiting(peer);
  if (peer->peer_type != kPeerTypeLccRe) return 0;
  const ifl_t *ifl = record_ifl(rnh);
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifd->ifd_media.ifm_fpc_slot >= qrv_router_max_fpc_slots) return 0;
  struct pfe_peer *home = peer_type_slot_to_peer(peer->peer_type, ifd->ifd_media.ifm_fpc_slot);
  if (home == nullptr) return 0;
  if (home == peer) {
    set_bit(peer, rnh);
    return 0;
  }
  if (peer_has_nh(home, rnh)) {
    if (peer_has_nh(peer, rnh)) return 0;
    set_bit(peer, rnh);
    if (rnh_lcc_ucast_pause_int == 0) return 0;
    peer_set_pause_retry(peer, rnh_lcc_ucast_pause_int);
    return EAGAIN;
  }
  if (!must_wait(peer, home, "rt_pfe_nh_home_lcc_check", "%s-1: Not waiting for home fpc\n")) return 0;
  set_waiting(peer, home);
  peer_set_pause_retry(peer, 1);
  return EAGAIN;
}

int rt_pfe_multirt_nh_update(struct pfe_peer *peer, int op, rnh_t *rnh, iff_t *iff, int af) {
  auto *m = reinterpret_cast<struct mnh *>(rnh);
  if (m->mnh_iflist == nullptr)
    return rt_msg_add_nh(peer, 0, rnh, 0, iff != nullptr ? iff->iff_ifl : nullptr, 0, nullptr);
  peer_flush(peer);
  if (m->mnh_flags & MNH_FLAGS_STANDBY) op = 2;
  uint8_t proto = 0;
  const uint16_t type = multicast_list_type(af, m, &proto);
  if (op == 1) (void)rt_msg_add_ifl_list(peer, m->mnh_iflist, rnh, type);
  if (proto != 35) proto = rt_pfe_af_to_proto(af);
  return rt_msg_add_mcast_nh(peer, op, rnh, proto);
}

int rt_pfe_nh_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  rnh_t *rnh = rts_rnh_of_owner(owner);
  const struct rts_rnh_snap *del = ifs != nullptr ? rts_rnh_snapshot(ifs) : nullptr;
  if (rnh == nullptr && del == nullptr) panic("Assertion %s failed!", "rnh || rnh_ident->del_ident");
  const int af = rnh != nullptr ? nh_family(rnh) : del->af;
  const int type = rnh != nullptr ? rnh->rnh_type : del->type;
  const int interest = rnh != nullptr ? rnh->rnh_pfe : del->pfe;
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  if (op == 3 && interest == 0) peer_set_ack_required(peer);
  peer_substruct_set_ack_required(peer, ifs);
  if ((af != 0 && (af >= IF_NAF || !rt_pfe_af_interesting(af))) || !rt_pfe_nhtype_interesting(type) || interest == 0) {
    rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d Skip", "rt_pfe_nh_update", op);
    return 1;
  }
  int error = 0;
  switch (op) {
    case 1: error = rnh != nullptr ? add_by_type(peer, rnh, af) : EINVAL; break;
    case 2: error = rnh != nullptr ? change_by_type(peer, rnh, af) : EINVAL; break;
    case 3: error = del != nullptr ? delete_nh(peer, del) : rt_msg_delete_nh(peer, rnh->rnh_index); break;
    default: break;
  }
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d error %d", "rt_pfe_nh_update", op, error);
  return error == 0;
}

int rnh_slave_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  rnh_t *rnh = rts_rnh_of_owner(owner);
  if ((op != 1 && op != 2) || rnh == nullptr || (rnh->rnh_type != RNH_UNICAST && rnh->rnh_type != RNH_LOCAL)) return 0;
  if (peer->peer_type != kPeerTypeLccRe) rt_pfe_set_has_nh(peer, rnh);
  else if (rnh_needs_home_check(rnh)) set_bit(peer, rnh);
  return 0;
}

int rt_pfe_nh_ifstate_pre_op(int op, rnh_t *rnh) {
  // Discard and table next hops leave through no unit of their own (a
  // detached next hop is a discard one by now, and its family may be gone).
  if (rnh == nullptr || rnh->rnh_type == RNH_DISCARD || rnh->rnh_type == RNH_TABLE) return 0;
  ifl_t *ifl = record_ifl(rnh);
  if (ifl == nullptr) return 0;
  if (if_pfe_nh_agg_nh_supported(ifl) && (is_aggregate_ifl(ifl) || is_irb_l2_intf_aggregate_ifl(rnh))) {
    if (!use_agg_nh) return rt_pfe_nh_cont_ifstate_pre_op(op, rnh);
    // The bundle's member next hops change with this one; the
    // acknowledgement the daemon's request asks for is not theirs.
    struct rtcb *rp = current_rtcb;
    const uint8_t ackreq = rp != nullptr ? rp->rtcb_ackreq : 0;
    const uint8_t acktype = rp != nullptr ? rp->rtcb_acktype : 0;
    if (rp != nullptr) rp->rtcb_ackreq = rp->rtcb_acktype = 0;
    const int error = rt_pfe_nh_agg_ifstate_pre_op(op, rnh);
    if (rp != nullptr && ackreq != 0) {
      rp->rtcb_ackreq = ackreq;
      rp->rtcb_acktype = acktype;
    }
    return error;
  }
  if (is_pseudo_ifl(ifl)) return rt_pfe_nh_pseudo_ifstate_pre_op(op, rnh, ifl);
  return 0;
}

int is_pseudo_resolved(const rnh_t *rnh) { return rnh != nullptr && rt_pfe_nh_sub_iflindex(rnh) != 0; }

// A next hop on a PPPoE or dialer unit leaves through the unit under it,
// once that unit is known and up.
int rt_pfe_nh_pseudo_ifstate_pre_op(int op, rnh_t *rnh, ifl_t *ifl) {
  if (op == kOpDelete || rnh == nullptr || ifl == nullptr || ifl->ifl_dev == nullptr) return 0;
  ifl_t *under = nullptr;
  int up = 0;
  switch (ifl->ifl_dev->ifd_porttype) {
    case kPortTypePppoe:
      under = pppoe_uintf_find(ifl);
      up = pppoe_uintf_up(ifl);
      break;
    case kPortTypeDialer:
      (void)if_dl_get_subordinate(ifl, &under);
      up = if_dl_subordinate_up(ifl);
      break;
    default:
      break;
  }
  rnh->rnh_sub_iflindex = under != nullptr && up != 0 ? under->ifl_index : 0;
  return 0;
}

// The next hop a group next hop leads to (only IPv4 keeps group next hops).
uint32_t rt_pfe_mgroup_nh_index(rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_type != RNH_MGROUP || record_af(rnh) != AF_INET_CODE) return 0;
  const rnh_t *target = in_mgroup_target(rnh);
  return target != nullptr ? target->rnh_index : 0;
}

}  // extern "C"
