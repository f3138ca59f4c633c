// Next-hop traversal, the forwarding next hop behind a structure, the
// index-ordered walk, resource usage per next-hop type (hold next hops
// carry a RED drop profile over their count) and the switch that allows
// routing on private next hops.

#include "net/nh_rusage.h"
#include "net/nh_sample.h"

#include "net/rt_neighbours.h"
#include "idl/sysconf_idl.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct rnh_rusage_rec *rnh_rusage[RNH_NCLASSES];
int rnh_rusage_enable = 1;
int rnh_rusage_hold_drop_factor = 1;
int route_private_rnh;
int rnh_pplb_hashseed;

namespace {

constexpr int kMaxDepth = 5;
constexpr int kMaxSteps = 4;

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

int rnh_traverse_dup_check(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  return rnh == nullptr || rnh == arg->rta_rnh ? EINVAL : 0;
}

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
  return rnh != nullptr && rnh->rnh_type == RNH_UNICAST ? rnh : nullptr;
}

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

int rnh_get_af(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  if (rnh == nullptr || arg == nullptr) return EINVAL;
  if (rnh->rnh_type == RNH_UNICAST && rnh->rnh_iff != nullptr) arg->rta_af = rt_iff_af(rnh->rnh_iff);
  return 0;
}

int rnh_set_pfe(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  if (rnh == nullptr && arg == nullptr) return EINVAL;
  if (rnh == nullptr || arg == nullptr || arg->rta_pfe == 0 || rnh->rnh_pfe != 0) return 0;
  rnh->rnh_pfe = arg->rta_pfe;
  // interim: the aggregate bookkeeping of the forwarding-engine route layer
  // and the selective interface-state updates are not built yet; the slot
  // reaches the engines with the next change announcement.
  return 0;
}

int rnh_pplb_get_hash_seed(void) { return rnh_pplb_hashseed; }

void rnh_rusage_init(void) {
  for (auto &r : rnh_rusage) r = nullptr;
  if (!rnh_rusage_enable) return;
  auto *r = static_cast<struct rnh_rusage_rec *>(
      malloc(sizeof(struct rnh_rusage_rec), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (r == nullptr) return;
  if (hold_red_init(r) != 0) {
    free(r, M_RTNEXTHOP);
    return;
  }
  rnh_rusage[RNH_HOLD] = r;
}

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

int rnh_rusage_red_mark(int cls) {
  if (cls < 0 || cls >= RNH_NCLASSES || rnh_rusage[cls] == nullptr || !rnh_rusage_enable)
    return 0;
  return red_mark(&rnh_rusage[cls]->rr_red);
}

void rnh_rusage_set_hold_drop_factor(int factor) {
  rnh_rusage_hold_drop_factor = factor;
  if (factor < 0 || rnh_rusage[RNH_HOLD] == nullptr) return;
  struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
  uint32_t avg = r->rr_red.red_avg;
  if (hold_red_init(r) == 0) r->rr_red.red_avg = avg;
}

void rnh_set_route_private(int on) {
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
