// Routes towards the forwarding engines: which route of a prefix the
// engines hold (it carries RTF_PFE), which routes may go there at all, the
// route and route-class update slots, and the transit-host knob.

#include "netpfe/rt_pfe_prefix.h"

#include "idl/sysconf_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_ntbl.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr uint16_t kPfe = 0x0080;  // RTF_PFE
constexpr uint8_t kNoSlot = 255;

bool holds(const rtentry_t *rt) { return rt != nullptr && (rt->rt_flags & kPfe); }

int nh_family(const rtentry_t *rt) {
  const rnh_t *nh = rt->rt_nh;
  if (nh == nullptr) return 0;
  if (nh->rnh_af != 0) return nh->rnh_af;
  return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
}

// A route-bound route goes to the engines when its unit sits on a card
// or on a pseudo device.
bool local_route_sent(const rtentry_t *rt) {
  const rnh_t *nh = rt->rt_nh;
  if (nh != nullptr && (nh->rnh_flags & 0x08))
    return rt_pfe_get_slot_from_ifindex(rt->rt_ifindex) != kNoSlot || rt_pfe_is_device_from_ifindex_pseudo(rt->rt_ifindex);
  return rnh_net_get_slot_from_nh(nh) != kNoSlot || rnh_net_is_device_from_nh_pseudo(nh);
}

const uint8_t *prefix_bytes(const rtentry_t *rt) { return reinterpret_cast<const uint8_t *>(rt->rt_prefix); }


}  // namespace

extern "C" {

int rt_pfe_prefix_is_candidate(struct rtentry *rt, int af) {
  switch (rt->rt_type) {
    case 2: case 10: case 12: case 14: return 0;
    case 5: {
      const struct rtb *t = rt_table_get(nh_family(rt), rt->rt_table_id);
      if (t != nullptr && (t->rtb_options & 0x02)) return 0;
      break;
    }
    case 9:
      if (!local_route_sent(rt)) return 0;
      break;
    case 13:
      if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_MGROUP) return 0;
      break;
    default: break;
  }
  if (af == 37 && rt_msg_set_proto(rt->rt_plen, 5, prefix_bytes(rt)) == 27) return 0;
  return 1;
}

int rt_pfe_prefix_proc_compute(int op, int af, struct rtentry *rt, struct rtentry *old, struct rtentry **new_pfe,
                               struct rtentry **old_pfe) {
  *new_pfe = *old_pfe = nullptr;
  if (rt == nullptr) panic("Assertion %s failed!", "rt");
  if (af >= IF_NAF || (af != 0 && !rt_pfe_af_interesting(af)) || rt->rt_ifstate == nullptr) return 0;
  rtentry_t *first = rt_first(rt);
  if (first == nullptr || first->rt_ifstate == nullptr) return 0;
  rtentry_t *n = nullptr, *o = nullptr;
  switch (op) {
    case RT_PFE_PREFIX_ADD:
      if (rt == first) {
        n = rt;
        o = rt->rt_chain;
      }
      break;
    case RT_PFE_PREFIX_CHANGE:
      if (old != nullptr && old != rt) {
        if (rt == first) {
          n = rt;
          o = old;
        }
      } else if (rt == first) {
        n = rt;
        o = holds(rt) ? rt : rt->rt_chain;
      } else if (!holds(first)) {
        n = first;
        o = rt;
      }
      break;
    case RT_PFE_PREFIX_DELETE:
      if (rt == first) {
        n = rt->rt_chain;
        o = rt;
      }
      break;
    default: break;
  }
  if (!holds(o)) o = nullptr;
  if (n != nullptr && !rt_pfe_prefix_is_candidate(n, af)) n = nullptr;
  *new_pfe = n;
  *old_pfe = o;
  return n != nullptr || o != nullptr;
}

int rt_pfe_prefix_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  rtentry_t *rt = rts_rt_of_owner(owner);
  const struct rts_rt_snap *del = ifs != nullptr ? rts_rt_snapshot(ifs) : nullptr;
  if (rt == nullptr && del == nullptr) panic("Assertion %s failed!", "rt || rt_more->del_ident");
  const int af = ifs != nullptr ? rts_rt_ifstate_family(ifs) : 0;
  int error = 0;
  switch (op) {
    case RT_PFE_PREFIX_ADD:
    case RT_PFE_PREFIX_CHANGE:
      if (rt == nullptr || !holds(rt) || !rt_pfe_prefix_is_candidate(rt, af)) break;
      error = op == RT_PFE_PREFIX_ADD ? rt_msg_prefix_add(peer, rt, rt->rt_nh, rt->rt_table_id)
                                      : rt_msg_prefix_change(peer, rt, rt->rt_nh, rt->rt_table_id);
      if (error == 0 && rt->rt_nh != nullptr) error = rt_pfe_nh_resolve_ifstate_update(peer, rt, rt->rt_nh);
      break;
    case RT_PFE_PREFIX_DELETE:
      error = rt != nullptr ? rt_msg_prefix_delete(peer, rt, rt->rt_table_id) : rt_msg_prefix_delete_with_ifstate(peer, ifs);
      break;
    default: break;
  }
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  if (error == 0) peer_substruct_set_ack_required(peer, ifs);
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d error=%d", "rt_pfe_prefix_update", op, error);
  if (error != 0 && error != ENOTCONN) {
    const uint8_t *p = rt != nullptr ? prefix_bytes(rt) : del->prefix;
    const int plen = rt != nullptr ? rt->rt_plen : del->plen;
    uint8_t four[4] = {};
    __builtin_memcpy(four, p, plen >= 32 ? 4 : (plen + 7) / 8);
    kern_log(LOG_ALERT, "%s: op %d af %d prefix %8x/%2d nhidx %u: error %d\n", "rt_pfe_prefix_update", op, af,
             unaligned::rd32(four), plen, rt != nullptr && rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0u, error);
  }
  return error == 0;
}

// The backup routing engine keeps nothing of the routes its forwarding
// engines hold: every route stays for the next look.
int rt_slave_re_update(struct pfe_peer *, int, struct rts_ifstate *, void *) { return 0; }

int rt_class_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *) {
  uint8_t table = 0;
  uint16_t index = 0;
  const char *name = nullptr;
  if (ifs != nullptr) {
    table = rts_ntbl_ifstate_table(ifs);
    index = rts_ntbl_ifstate_index(ifs);
    name = rts_ntbl_ifstate_name(ifs);
  }
  struct ifs_ident *hdr = ifs != nullptr ? &ifs->rts_ifs_ident : nullptr;
  if (table != 1 && table != 2) return 1;
  switch (op) {
    case 1: (void)rt_msg_class_add(peer, table, name, index); break;
    case 3: (void)rt_msg_class_delete(peer, table, index); break;
    default: kern_log(LOG_ERR, "rt_class_pfe_update(): invalid operation (%d)\n", op); break;
  }
  rts_ifstate_log_consumer(peer_index(peer), hdr, "%s: op %d", "rt_class_pfe_update", op);
  return 1;
}

void rt_pfe_transit_knob_set(struct rts_sysconf_msg *msg) {
  const int v = static_cast<int>(msg->transit_host);
  if (v == rt_pfe_transit_host) return;
  rt_pfe_transit_host = v;
  rts_sysconf_ifstate_change(SYSCONF_TRANSIT_HOST);
}

void rt_pfe_transit_knob_get(struct rts_sysconf_msg *msg) { msg->transit_host = static_cast<uint32_t>(rt_pfe_transit_host); }

}  // extern "C"
