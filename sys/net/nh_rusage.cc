// Next-hop traversal, the forwarding next hop behind a structure, the
// index-ordered walk, resource usage per next-hop type (hold next hops
// carry a RED drop profile over their count), the switch that allows
// routing on private next hops, and what requests hand over beside the
// next hop itself: opaque data and container destinations.

#include "net/nh_rusage.h"
#include "net/nh_request.h"
#include "net/nh_sample.h"

#include "net/rt_neighbours.h"
#include "idl/sysconf_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/rt_pfe_agg.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps usage counts for next-hop types that have a record, and runs callbacks over next-hop
// structures and over the index space. Of the records, rnh_rusage_init creates the hold one, and a
// null slot means the type is not accounted. Counts come in through rnh_rusage_update, which feeds
// count() and the RED state that rnh_rusage_red_mark later consults. rnh_get_af, rnh_set_pfe and
// rnh_traverse_dup_check have the callback shape that rnh_traverse expects. Settings with side
// effects go through one setter, whether they arrive by sysctl or by configuration message.
struct rnh_rusage_rec *rnh_rusage[RNH_NCLASSES];
int rnh_rusage_enable = 1;
int rnh_rusage_hold_drop_factor = 1;
int route_private_rnh;
int rnh_pplb_hashseed;

namespace {

constexpr int kMaxDepth = 5;
constexpr uint64_t kEngineClients = 12;  // forwarding engines and service cards
constexpr uint64_t kRePeerClients = 2;   // routing-engine peers
constexpr int kMaxSteps = 4;

// The lower threshold is the maximum shifted right by the factor: 0 makes both equal, 1 halves it.
// A factor outside 0 to 31 gives 0, because such a shift of a 32-bit value is undefined. red_init
// receives the address of rr_count, so the record must stay in place while the profile is used.
int hold_red_init(struct rnh_rusage_rec *r) {
  int f = rnh_rusage_hold_drop_factor;
  uint32_t min = f >= 0 && f < 32 ? static_cast<uint32_t>(RNH_HOLD_RED_MAX) >> f : 0;
  return red_init(&r->rr_red, &r->rr_count, min, RNH_HOLD_RED_MAX, 1, 16, 0);
}

void count(int cls, int delta) {
  struct rnh_rusage_rec *r = rnh_rusage[cls];
  if (r == nullptr) return;
  r->rr_count += delta;
  (void)red_avg(&r->rr_red);
}

// The handler edits a copy, so a plain read (null newptr) or a failed copy-in leaves the factor
// alone. A write goes through the setter because the profile has to be rebuilt as well.
int sysctl_rnh_hold_drop_profile(SYSCTL_HANDLER_ARGS) {
  int v = rnh_rusage_hold_drop_factor;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  rnh_rusage_set_hold_drop_factor(v);
  return 0;
}

int sysctl_route_private_rnh(SYSCTL_HANDLER_ARGS) {
  int v = route_private_rnh;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  rnh_set_route_private(v);
  return 0;
}

int sysctl_rnh_pplb_hashseed(SYSCTL_HANDLER_ARGS) {
  int v = rnh_pplb_hashseed;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  // Only the low 16 bits are kept: 0x12345 is stored as 0x2345, and -1 as 65535.
  rnh_pplb_hashseed = v & 0xffff;
  return 0;
}

}  // namespace

SYSCTL_INT(_net, OID_AUTO, rnh_rusage_enable, CTLFLAG_RW, &rnh_rusage_enable, 0,
           "Enable nexthop resource monitoring");
SYSCTL_PROC(_net, OID_AUTO, rnh_hold_drop_profile, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_rnh_hold_drop_profile, "I", "Hold nexthop drop profile");
SYSCTL_PROC(_net, OID_AUTO, route_private_rnh, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_route_private_rnh, "I", "Enable routing on private rnh");
SYSCTL_PROC(_net, OID_AUTO, rnh_pplb_hashseed, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_rnh_pplb_hashseed, "I", "Set the hash seed for per-prefix load balancing");

// The callback sees a next hop before its members, and its first nonzero result ends the walk and
// is returned. The type is read after the callback, which therefore must not free the next hop.
int rnh_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (rnh == nullptr || arg == nullptr) return EINVAL;
  int error = fn(rnh, arg);
  if (error != 0) return error;
  switch (rnh->rnh_type) {
    case RNH_UNILIST: return rtnhlist_traverse(rnh, arg, fn);
    case RNH_INDEXED: return rtnhidxd_traverse(rnh, arg, fn);
    case RNH_INDIRECT: return rnhindr_traverse(rnh, arg, fn);
    case RNH_FLOOD: return rnh_flood_traverse(rnh, arg, fn);
    case RNH_COMPOSITE: return rnh_comp_traverse(rnh, arg, fn);
    case RNH_SAMPLE: return rnh_sample_traverse(rnh, arg, fn);
    default: return 0;
  }
}

// Used as a traversal callback, this fails as soon as rta_rnh turns up in the structure, the
// starting next hop included.
int rnh_traverse_dup_check(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  return rnh == nullptr || rnh == arg->rta_rnh ? EINVAL : 0;
}

// Each step replaces the next hop by one member, so a unilist over an indirect over a unicast
// returns in the third pass. The step limit ends loops among these kinds; depth grows by one at
// each composite, bounding recursion that comes back here.
rnh_t *rnh_get_forwarding_nh(rnh_t *rnh, int depth) {
  if (depth > kMaxDepth) return nullptr;
  for (int step = 0; step < kMaxSteps && rnh != nullptr; step++) {
    switch (rnh->rnh_type) {
      case RNH_UNICAST: return rnh;
      case RNH_UNILIST: rnh = rnhlist_get_fwd_nh(rnh); break;
      case RNH_INDEXED: rnh = rnhidxd_get_default_member(rnh); break;
      case RNH_INDIRECT: rnh = rnhindr_get_fwd_nh(rnh); break;
      case RNH_COMPOSITE: return rnh_comp_get_fwding_nh(rnh, depth + 1);
      default:
        kern_log(LOG_ERR, "%s: RNH type %u unexpected\n", "rnh_get_forwarding_nh",
                 static_cast<unsigned>(rnh->rnh_type));
        return nullptr;
    }
  }
  // After four replacements the last next hop has not been examined yet; it still counts if it is
  // a unicast.
  return rnh != nullptr && rnh->rnh_type == RNH_UNICAST ? rnh : nullptr;
}

// The index serves as both cursor and output, and the next hop is not touched again after its
// callback.
int rnh_walk(rnh_walk_fn fn, int range, void *arg) {
  nh_idx_t idx = 0;
  bool first = true;
  for (;;) {
    rnh_t *rnh = nhid_getnext_idx(first ? nullptr : &idx, &idx, range);
    if (rnh == nullptr) return 0;
    first = false;
    if (int r = fn(arg, rnh)) return r;
  }
}

// Other kinds, and unicasts without an interface, leave rta_af as it was, so in a traversal the
// last matching unicast decides.
int rnh_get_af(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  if (rnh == nullptr || arg == nullptr) return EINVAL;
  if (rnh->rnh_type == RNH_UNICAST && rnh->rnh_iff != nullptr) arg->rta_af = rt_iff_af(rnh->rnh_iff);
  return 0;
}

int rnh_set_pfe(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  if (rnh == nullptr && arg == nullptr) return EINVAL;
  // A slot that is already set is never overwritten, and 0 stands for no slot on either side.
  if (rnh == nullptr || arg == nullptr || arg->rta_pfe == 0 || rnh->rnh_pfe != 0) return 0;
  rnh->rnh_pfe = arg->rta_pfe;
  struct rts_ifstate *ifs = rnh->rnh_ifstate;
  if (ifs == nullptr) return 0;
  const bool child = rt_pfe_agg_child_nh(rnh) != 0;
  if (!child) rt_pfe_agg_cnh_set_pfe(rnh);
  // The engines learn of the next hop anew now that it has a slot; the
  // backup engine sees it changed.
  rts_ifstate_selective_add_with_mode(ifs, RTS_IFSTATE_RNH, nullptr, nullptr, kEngineClients, 0, 0, IFS_ENQ_TAIL);
  if (!child) rts_ifstate_selective_chg(ifs, nullptr, kRePeerClients, 0, ifs->rts_ifs_ident.type);
  return 0;
}

int rnh_pplb_get_hash_seed(void) { return rnh_pplb_hashseed; }

int rnh_get_opaque_data(const struct rnh_req_ext *ext, uint32_t tlv_type, void **out_data, uint16_t *out_len) {
  *out_data = nullptr;
  *out_len = 0;
  // Without a TLV array the result is ENOENT, but an absent or empty TLV returns 0 with a null
  // pointer, so callers must test the pointer too.
  if (ext == nullptr || ext->rnhx_tlvs == nullptr) return ENOENT;
  if (tlv_type != RNH_TLV_OPAQUE && tlv_type != RNH_TLV_OPAQUE2) return 0;
  const struct rnh_tlv *t = rnh_find_tlv(ext, tlv_type);
  if (t == nullptr || t->tlv_len == 0 || t->tlv_value == nullptr) return 0;
  // The data's length is a 16-bit field of the TLV.
  if (t->tlv_len > 0xffff) return EINVAL;
  // The caller owns this copy and frees it with M_RTNEXTHOP. The allocation does not sleep, so it
  // can fail under memory pressure.
  void *p = malloc(t->tlv_len, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
  if (p == nullptr) return ENOMEM;
  __builtin_memcpy(p, t->tlv_value, t->tlv_len);
  *out_data = p;
  *out_len = static_cast<uint16_t>(t->tlv_len);
  return 0;
}

int rnh_cont_ifa_dest_req(const struct rnh_cont_dest_req *req, uint32_t ifl_index, nh_idx_t index) {
  if (!rt_is_replicated()) panic("%s: not on replicated RE\n", "rnh_cont_ifa_dest_req");
  struct rnh_req_ext ext = {};
  if (req != nullptr) {
    ext.rnhx_tlvs = req->rcdr_tlvs;
    ext.rnhx_ntlvs = req->rcdr_ntlvs;
  }
  // The extension lives on this stack frame and is valid only during the call.
  return rnh_cont_request(1, ifl_index, index, req != nullptr ? &ext : nullptr, 0);
}

uint32_t rnh_neighbour_cache_limit(void) {
  // What one neighbour costs with its host route and the records and
  // snapshots that replicate both, rounded up.
  constexpr uint32_t kEntryCost = 1024;
  constexpr uint32_t kShare = 16;
  // With 1 GiB of kernel memory this gives 65536 neighbours.
  return vm_kmem_size / kShare / kEntryCost;
}

void rnh_rusage_init(void) {
  for (auto &r : rnh_rusage) r = nullptr;
  // The switch is read here once for allocation: turning it on later creates no record.
  if (!rnh_rusage_enable) return;
  auto *r = static_cast<struct rnh_rusage_rec *>(
      malloc(sizeof(struct rnh_rusage_rec), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (r == nullptr) return;
  // The record enters the table only once its profile is set up.
  if (hold_red_init(r) != 0) {
    free(r, M_RTNEXTHOP);
    return;
  }
  rnh_rusage[RNH_HOLD] = r;
}

// Operations 1, 2 and 3 add, change and delete. For a change from hold to another type, the hold
// count falls by one. rnh_rusage_type is only read here, so the caller must keep it current.
void rnh_rusage_update(int op, rnh_t *rnh) {
  int cls = rnh->rnh_type, old = rnh->rnh_rusage_type;
  if (cls >= RNH_NCLASSES || old >= RNH_NCLASSES) {
    kern_log(LOG_ERR, "%s: rnh type %d/%d unexpected\n", "rnh_rusage_update", cls, old);
    return;
  }
  switch (op) {
    case 1: count(cls, 1); break;
    case 2:
      if (cls != old) {
        count(cls, 1);
        count(old, -1);
      }
      break;
    case 3: count(cls, -1); break;
    default: kern_log(LOG_ERR, "%s: op %d invalid\n", "rnh_rusage_update", op);
  }
}

// Disabling stops marking but not counting, so the counts still hold when it is enabled again.
int rnh_rusage_red_mark(int cls) {
  if (cls < 0 || cls >= RNH_NCLASSES || rnh_rusage[cls] == nullptr || !rnh_rusage_enable)
    return 0;
  return red_mark(&rnh_rusage[cls]->rr_red);
}

void rnh_rusage_set_hold_drop_factor(int factor) {
  rnh_rusage_hold_drop_factor = factor;
  // A negative factor is stored, yet the profile in force stays as it is.
  if (factor < 0 || rnh_rusage[RNH_HOLD] == nullptr) return;
  struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
  // The running average is carried across the rebuild, so a new factor does not discard the load
  // seen so far.
  uint32_t avg = r->rr_red.red_avg;
  if (hold_red_init(r) == 0) r->rr_red.red_avg = avg;
}

void rnh_set_route_private(int on) {
  // Setting the same value again announces nothing. The new value is stored before the
  // announcement, so a reader it triggers finds it.
  if (on == route_private_rnh) return;
  route_private_rnh = on;
  rts_sysconf_ifstate_change(SYSCONF_PRIVATE_NH);
}

// Slot 3 of the system-configuration vectors.
void route_on_private_nh_get(struct rts_sysconf_msg *msg) {
  msg->private_nh = static_cast<uint32_t>(route_private_rnh);
}
void route_on_private_nh_set(struct rts_sysconf_msg *msg) {
  rnh_set_route_private(static_cast<int>(msg->private_nh));
}
