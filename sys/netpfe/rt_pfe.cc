// The route side towards the forwarding engines: the families, tables and
// next hops the engines want, their protocol codes, the routing-socket
// veto that refuses requests while the kernel is short of memory, and the
// route-table slot of the peer update vectors.

#include "netpfe/rt_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_service.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_msg.h"
#include "netpfe/rt_pfe_stats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"

extern "C" {
// The channels the module starts first; each belongs to its own layer.
void pfe_sample_init(void);
void pfe_monitor_init(void);
void pfe_aggr_init(void);
}

uint32_t rt_pfe_veto_max_routes;
int rt_nh_max_delayed_unrefs = 10000;
SYSCTL_INT(_net, OID_AUTO, rt_nh_max_delayed_unrefs, CTLFLAG_RW, &rt_nh_max_delayed_unrefs, 0,
           "Most delayed route and next-hop releases before requests are refused");

namespace {

struct af_proto {
  uint8_t af, proto;
};
constexpr af_proto kProtos[] = {{2, 2},   {7, 10},  {28, 6},  {37, 5},  {40, 14}, {47, 23}, {50, 27},
                                {51, 36}, {54, 39}, {55, 35}, {56, 40}, {60, 41}, {61, 44}};
constexpr uint8_t kProtoOther = 1;
constexpr uint8_t kProtoLabel = 5;
// The families whose units a label route may name, and what they count as.
constexpr af_proto kLabelFamilies[] = {{47, 23}, {40, 14}, {50, 27}};

constexpr uint8_t kInteresting[] = {2, 28, 37, 40, 47, 50, 55, 56, 60, 61};
constexpr int kAfIso = 7;
constexpr int kAfVpls = 50;
constexpr int kNhDeny = RNH_DENY;

struct af_name {
  uint8_t af;
  const char *name;
};
constexpr af_name kNames[] = {{2, "IPv4"},  {7, "ISO"},    {28, "IPv6"},   {37, "MPLS"},          {38, "TNP"},
                              {43, "MLPPP"}, {44, "MLFR"}, {45, "AENET"},  {50, "VPLS"},          {52, "RLSQ"},
                              {55, "BRIDGE"}, {56, "VLAN-MEMBERS"}, {60, "MSTI"}, {61, "DHCP-SNOOPING"}};

constexpr uint16_t kPseudoPorts[] = {29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116};

// Request header: message types and operations the veto tells apart.
constexpr uint8_t kMsgRoute = 2;
constexpr uint8_t kMsgNexthop = 10;

bool iso_product(int product) {
  return (product >= 16 && product <= 18) || (product >= 22 && product <= 32) || (product >= 52 && product <= 55);
}

bool has_family_record(int af, uint32_t index) {
  if (af < 0 || af >= IF_NAF || iftable[af] == nullptr) return false;
  return itable32_lookup(iftable[af], &index) != nullptr;
}

uint32_t ifl_unit(const ifl_t *ifl) {
  return static_cast<uint32_t>(ifl->ifl_nodekey[0]) << 24 | static_cast<uint32_t>(ifl->ifl_nodekey[1]) << 16 |
         static_cast<uint32_t>(ifl->ifl_nodekey[2]) << 8 | ifl->ifl_nodekey[3];
}

void set_interest(rnh_t *rnh) {
  if (rnh != nullptr) rnh->rnh_pfe = 1;
}

// A unicast next hop is wanted for some encapsulations of its unit.
void unicast_interest(rnh_t *rnh) {
  iff_t *iff = rnh->rnh_iff;
  if (iff != nullptr && iff->iff_af == kAfVpls) {
    set_interest(rnh);
    if (!rt_pfe_agg_child_nh(rnh)) rt_pfe_agg_cnh_set_pfe(rnh);
  }
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  if (ifl == nullptr) return;
  switch (ifl->ifl_encap) {
    case 24: case 27: set_interest(rnh); break;
    case 36:
      if (ifl_unit(ifl) == 0) set_interest(rnh);
      break;
    default: break;
  }
}

void service_interest(rnh_t *rnh) {
  auto *s = reinterpret_cast<struct rnh_service *>(rnh);
  if (s->rs_count > 1)
    for (uint32_t i = 0; i < s->rs_count && i < RNHSV_MAX_MEMBERS; i++) set_interest(s->rs_members[i].rsm_nh);
  set_interest(s->rs_fwd);
  set_interest(rnh);
}

// A record of an object that is gone is queued for nothing; the veto
// compares them against the live ones.
bool ifstate_severe() {
  return malloc_type_mem_severe(M_IFSTATE) && rts_ifs_stats.without_object > rts_ifs_stats.with_object / 8;
}

uint32_t route_records() {
  return rts_ifs_stats.type_with != nullptr && ifstate_num_types > RTS_IFSTATE_RT
             ? rts_ifs_stats.type_with[RTS_IFSTATE_RT]
             : 0;
}

bool backlog_full() {
  if (!qrv_cap_p->sys_master || rt_nh_max_delayed_unrefs == 0) return false;
  const uint32_t rt = rts_ifs_stats.rt_delayed_unref_req - rts_ifs_stats.rt_delayed_unref_done;
  const uint32_t nh = rts_ifs_stats.rnh_delayed_unref_req - rts_ifs_stats.rnh_delayed_unref_done;
  return rt + nh >= static_cast<uint32_t>(rt_nh_max_delayed_unrefs);
}

}  // namespace

extern "C" {

bool rt_pfe_af_interesting(int af) {
  if (af < 0 || af > RT_PFE_MAX_AF) return false;
  if (af == kAfIso) return iso_product(qrv_product_type);
  for (uint8_t a : kInteresting)
    if (a == af) return true;
  return false;
}

bool rt_pfe_nhtype_interesting(int type) { return type != kNhDeny; }

bool rt_pfe_rnh_interesing_for_pfe(const rnh_t *rnh) {
  if (rnh == nullptr || !rt_pfe_nhtype_interesting(rnh->rnh_type)) return false;
  int af = rnh->rnh_af;
  if (af == 0 && rnh->rnh_iff != nullptr) af = rnh->rnh_iff->iff_af;
  return af == 0 || rt_pfe_af_interesting(af);
}

void rt_pfe_set_rnh_interesting(rnh_t *rnh, int force) {
  if (rnh == nullptr || rnh->rnh_pfe) return;
  if (force) {
    set_interest(rnh);
    return;
  }
  switch (rnh->rnh_type) {
    case RNH_UNICAST: unicast_interest(rnh); break;
    case RNH_TABLE: case RNH_IFLIST: case RNH_SAMPLE: set_interest(rnh); break;
    case RNH_CRYPTO:
      set_interest(rnh_crypto_private_nh(rnh));
      set_interest(rnh);
      break;
    case RNH_FLOOD:
      if (reinterpret_cast<struct rnh_flood *>(rnh)->rnhf_kind == 2) set_interest(rnh);
      break;
    case RNH_SERVICE: service_interest(rnh); break;
    case RNH_COMPOSITE: {
      const uint16_t *func = reinterpret_cast<struct rnh_comp *>(rnh)->rnh_comp_func;
      if (func != nullptr && (*func == 3 || *func == 4)) set_interest(rnh);
      break;
    }
    default: break;
  }
}

uint8_t rt_pfe_af_to_proto(int af) {
  for (const af_proto &p : kProtos)
    if (p.af == af) return p.proto;
  return kProtoOther;
}

const char *rt_pfe_af_to_string(int af) {
  for (const af_name &n : kNames)
    if (n.af == af) return n.name;
  return "Unknown";
}

uint8_t rt_msg_set_proto(uint16_t plen, uint8_t proto, const uint8_t *prefix) {
  if (proto != kProtoLabel || plen != 32 || prefix == nullptr) return proto;
  const uint32_t index = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
                         static_cast<uint32_t>(prefix[2]) << 8 | prefix[3];
  for (const af_proto &f : kLabelFamilies)
    if (has_family_record(f.af, index)) return f.proto;
  return proto;
}

uint8_t rt_pfe_get_slot_from_ifindex(uint32_t ifl_index) {
  const ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_porttype == 0) return RT_PFE_SLOT_NONE;
  return ifl->ifl_dev->ifd_media.ifm_fpc_slot;
}

bool rt_pfe_is_device_from_ifindex_pseudo(uint32_t ifl_index) {
  const ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return false;
  for (uint16_t p : kPseudoPorts)
    if (ifl->ifl_dev->ifd_porttype == p) return true;
  return false;
}

int rt_pfe_veto(const struct rts_hdr_legacy *hdr) {
  const uint8_t type = hdr->rtm_type, op = hdr->rtm_op;
  if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe) return ENOBUFS;
  if (op != 4 && op != 5 && op != 6) {
    if (ifstate_severe()) return ENOBUFS;
    if (rts_ifstate_dump_in_progress) {
      rts_ifsds_stats.vetoed++;
      return ENOBUFS;
    }
  }
  const bool adds = op == 1 || op == 8;
  if (vm_kmem_map_free < vm_kmem_size / (adds ? 16 : 32)) return ENOBUFS;
  if (type == kMsgRoute && adds && route_records() > rt_pfe_veto_max_routes) return ENOMEM;
  const bool full = backlog_full();
  if ((op == 1 || op == 2 || op == 8 || op == 9) && (type == kMsgNexthop || type == kMsgRoute)) {
    if (full) {
      rts_global_stats[2]++;
      return ENOBUFS;
    }
    if (!malloc_gc_enabled && malloc_type_mem_severe(M_RTNEXTHOP)) return ENOMEM;
  }
  return 0;
}

// A route costs its record, its prefix, its replication record and its
// next-hop share; the limit keeps an eighth of the kernel map free.
void rt_pfe_veto_init(void) {
  const uint32_t per_route = static_cast<uint32_t>(malloc_size_in_bucket(20) + malloc_size_in_bucket(64) +
                                                   malloc_size_in_bucket(64) + malloc_size_in_bucket(24) +
                                                   malloc_size_in_bucket(28));
  const uint32_t usable = vm_kmem_size - vm_kmem_size / 8;
  rt_pfe_veto_max_routes = per_route != 0 ? usable / per_route : 0;
}

int rt_pfe_init(void) {
  pfe_sample_init();
  pfe_monitor_init();
  pfe_aggr_init();
  for (int af = 0; af <= RT_PFE_MAX_AF; af++)
    if (rt_pfe_af_interesting(af)) rt_table_register_stats(af, rt_pfe_prefix_get_stats);
  rt_pfe_veto_init();
  rts_veto = rt_pfe_veto;
  return 0;
}

int rt_pfe_attach(void) { return rt_pfe_init(); }

int rt_pfe_modevent(struct module *, int event, void *data) {
  switch (event) {
    case MOD_LOAD:
      if (data != nullptr) reinterpret_cast<int (*)(void)>(data)();
      return 0;
    case MOD_UNLOAD:
      printf("rt_pfe module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

int rtb_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct rtb *rtb = rts_rtb_of_owner(owner);
  if (rtb != nullptr && !rt_pfe_af_interesting(rtb->rtb_af)) return 1;
  int error = 0;
  switch (op) {
    case PEER_UPDATE_ADD:
      if (rtb != nullptr) error = rt_msg_table_add(peer, rt_pfe_af_to_proto(rtb->rtb_af), rtb);
      break;
    case PEER_UPDATE_CHANGE:
      if (rtb != nullptr) error = rt_msg_table_change(peer, rt_pfe_af_to_proto(rtb->rtb_af), rtb);
      break;
    case PEER_UPDATE_DELETE: {
      const struct rts_rtb_snap *snap = rtb == nullptr ? rts_rtb_snapshot(ifs) : nullptr;
      if (snap != nullptr && rt_pfe_af_interesting(snap->af))
        error = rt_msg_table_delete(peer, rt_pfe_af_to_proto(snap->af), snap->id);
      break;
    }
    default: break;
  }
  rts_ifstate_log_consumer(peer_index(peer), &ifs->rts_ifs_ident, "%s: op %d error=%d", "rtb_pfe_update", op, error);
  return error == 0 ? 1 : 0;
}

}  // extern "C"

namespace {
moduledata_t rt_pfe_mod = {"rt_pfe", rt_pfe_modevent, reinterpret_cast<void *>(rt_pfe_attach)};
}  // namespace
DECLARE_MODULE(rt_pfe, rt_pfe_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
