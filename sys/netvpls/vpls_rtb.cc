// The VPLS family's route tables. A table record carries the VPLS fields
// after the common ones; adding a table gives its local family the
// family's next-hop operations, makes the discard, reject and local next
// hops and the default route, and makes the per-instance record. A delete
// is refused while routes other than the default or flood next hops
// remain. A deleted table's identity keeps its tokens until every client
// has seen the delete. On line-card platforms the private table 1 is made
// at start-up.

#include "netvpls/vpls_rtb.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_flood.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netinet/ip_lookup.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_stat.h"
#include "netvpls/vpls_token.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kNoTag = 4095;
constexpr uint16_t kDefaultRouteFlag = 0x0020;
constexpr uint8_t kRouteTypeDefault = 5;
constexpr uint8_t kHwLearningProducts[] = {21, 33, 34, 47, 48, 50, 51};
constexpr uint32_t kNoTable = 0xdeadbeef;

// The deletion identity: the common table snapshot, then the tokens.
struct del_ident {
  struct rts_rtb_snap snap;
  uint32_t flood_token;
  uint32_t default_token;
};

int vpls_input(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

struct perm_nh {
  int kind;  // index kind of the reserved tables
  int type;
  rnh_output_t output;
};
constexpr perm_nh kPermNh[] = {
    {3, RNH_DISCARD, discard_output},
    {5, RNH_REJECT, discard_output},
    {6, RNH_LOCAL, vpls_input},
};

struct vpls_table *record(const struct rtb *rtb) {
  return reinterpret_cast<struct vpls_table *>(const_cast<struct rtb *>(rtb));
}

int add_all_perm_nh(struct rtb *rtb, struct iff *iff) {
  for (const perm_nh &p : kPermNh) {
    rnh_t **slot = rt_table_perm_nh_slot(rtb, p.type);
    if (*slot != nullptr) continue;
    nh_idx_t index = 0;
    rtb_perm_nh_index_to_use(rtb, p.kind, &index);
    rnh_t *nh = rt_table_rnh_perm_alloc(iff, p.output, p.type, index);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_rtb_id = rtb->rtb_id;
    *slot = nh;
  }
  return 0;
}

int table_add(struct rtb *rtb, uint32_t route_flags, uint32_t default_type) {
  const char *fn = "vpls_rttable_op";
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s(): adding route-table %u (%s) without a local ifl \n", fn, rtb->rtb_id, rtb->rtb_name);
    return EINVAL;
  }
  iff_t *iff = iff_find(ifl, AF_VPLS);
  if (iff == nullptr) {
    kern_log(LOG_ERR, "%s(): adding route-table %u (%s) without a local family \n", fn, rtb->rtb_id,
             rtb->rtb_name);
    return EINVAL;
  }
  iff->iff_procs = &vpls_null_procs;
  int error = add_all_perm_nh(rtb, iff);
  rnh_t *defnh = nullptr;
  if (error == 0 && default_type != RNH_DISCARD && default_type != RNH_REJECT) error = EINVAL;
  if (error == 0) error = vpls_getnh(rtb, static_cast<int>(default_type), 0, rtb->rtb_id, &defnh);
  if (error == 0) {
    rtb->rtb_procs = &vpls_route_procs;
    const uint8_t zero[8] = {};
    rtentry_t *def = rt_alloc(0, zero, kRouteTypeDefault, 0, static_cast<uint16_t>(route_flags | kDefaultRouteFlag),
                              defnh, nullptr);
    if (def == nullptr) {
      error = ENOMEM;
    } else if (rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, def) != 0) {
      rt_free(def);
      error = ENOMEM;
    } else {
      rts_rt_ifstate_attach(rtb, def);
      error = vpls_rtb_aux_op(rtb, 1);
    }
  }
  if (error != 0) {
    if (rtb->rtb_ops != nullptr && rtb->rtb_ifstate == nullptr) {
      // The radix tree holds the default route alone: drop both.
      rtb->rtb_ops->rn_free(rtb, rt_table_free_default, rtb);
      rtb->rtb_ops = nullptr;
    }
    rtb->rtb_procs = nullptr;
    rt_table_delete_all_perm_nh(rtb);
  }
  return error;
}

int table_delete(struct rtb *rtb) {
  // Refused before anything is taken apart: a refused delete keeps the
  // instance's record.
  if (rtb->rtb_counters[RTB_CNT_ROUTES] != 1 || rtb->rtb_refcnt != 0) return EBUSY;
  if (get_vpls_rtb_aux(rtb->rtb_id) != nullptr)
    if (int error = vpls_rtb_aux_op(rtb, 3)) return error;
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v->vrtb_default_bd != 0xffff) {
    bd_remove_index(v->vrtb_default_bd);
    v->vrtb_default_bd = 0xffff;
  }
  return 0;
}

}  // namespace

struct route_procs vpls_route_procs = {
    .rp_ifmulticast = nullptr,
    .rp_mgroup = nullptr,
    .rp_getprefix = nullptr,
    .rp_getnh = vpls_getnh,
    .rp_tlv_info = vpls_tlv_info,
    .rp_rt_request = nullptr,
    .rp_rt_delete = nullptr,
    // A bridge domain and a MAC learned by hardware: 80 bits.
    .rp_addr_off = 4,
    .rp_maxplen = 80,
};

namespace {
// A snooped frame's key: its IPv4 addresses, then its layer-2 address.
int snoop_prefix(struct rtb *, struct mbuf *m, uint16_t, uint8_t *key) {
  ip_snoop_prefix(m, key);
  return 0;
}
}  // namespace

void vpls_route_procs_snoop(void) { vpls_route_procs.rp_getprefix = snoop_prefix; }

const struct iff_procs vpls_null_procs = {
    .nhresolve = nullptr,
    .nhrequest = vpls_nhrequest,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = nullptr,
    .nhfree = vpls_nhfree,
};

struct vpls_stat vpls_stat;

extern "C" {

struct vpls_rtb *vpls_rtb_of(const struct rtb *rtb) {
  return rtb != nullptr && rtb->rtb_af == AF_VPLS ? &record(rtb)->vt_vpls : nullptr;
}

int vpls_hw_learning_product(void) {
  for (uint8_t p : kHwLearningProducts)
    if (qrv_product_type == p) return 1;
  return (qrv_tamwick_simulation & 1) != 0;
}

int vpls_rttable_alloc(int af, uint16_t *id, uint8_t lrid, int8_t keyoff, uint32_t namelen, const char *name,
                       uint16_t options, struct rtb **out, uint32_t local_index, uint32_t local_extra) {
  auto *t = static_cast<struct vpls_table *>(malloc(sizeof(struct vpls_table), M_RTABLE, M_NOWAIT | M_ZERO));
  if (t == nullptr) return ENOMEM;
  struct vpls_rtb *v = &t->vt_vpls;
  v->vrtb_vtag[0] = v->vrtb_vtag[1] = kNoTag;
  v->vrtb_default_bd = 0xffff;
  v->vrtb_inst_flags = options;
  if (int error = rt_table_init(&t->vt_rtb, af, id, lrid, keyoff, namelen, name, options, local_index, local_extra)) {
    free(t, M_RTABLE);
    return error;
  }
  *out = &t->vt_rtb;
  return 0;
}

int vpls_rttable_op(struct rtb *rtb, int op, uint32_t route_flags, uint32_t default_type) {
  switch (op) {
    case 1: return table_add(rtb, route_flags, default_type);
    case 2: return 0;
    case 3: return table_delete(rtb);
    case 7: return delete_learnt_routes(rtb, 7);
    default: return EOPNOTSUPP;
  }
}

int vpls_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t table_id, rnh_t **out) {
  *out = nullptr;
  switch (type) {
    case RNH_DISCARD:
    case RNH_REJECT: return rt_table_getnh(rtb, type, out);
    case RNH_TABLE: {
      struct rtb *inst = rt_table_get(AF_VPLS, table_id);
      if (inst == nullptr || reinterpret_cast<uintptr_t>(inst) == kNoTable) return ENOENT;
      if (inst->rtb_table_nh != nullptr) {
        *out = inst->rtb_table_nh;
        return 0;
      }
      iff_t *iff = iff_find(ifl_find(&ifd_local, inst->rtb_id), AF_VPLS);
      if (iff == nullptr) {
        vpls_stat.vps_noiff++;
        return ENOENT;
      }
      *out = rnh_table_alloc(inst, iff, index, 0);
      if (*out == nullptr) {
        kern_log(LOG_ERR, "%s(): no memory to allocate table nexthop <%u> to routing instance <%s>\n", "vpls_getnh",
                 index, inst->rtb_name);
        return ENOMEM;
      }
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

int vpls_nhrequest(struct rtb *rtb, struct iff *, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                   uint8_t, void *, const uint8_t *, rnh_t **out) {
  return vpls_getnh(rtb, type, index, rtb->rtb_id, out);
}

void vpls_nhfree(rnh_t *nh) {
  switch (nh->rnh_type) {
    case RNH_TABLE: rnh_table_free(nh); break;
    case RNH_FLOOD: rnh_flood_free(nh); break;
    default: panic("%s(): bad next hop type %u", "vpls_nhfree", static_cast<unsigned>(nh->rnh_type));
  }
}

int vpls_tlv_info(int op, struct rtb *rtb, void *records, int count) {
  switch (op) {
    case 0: return 0;
    case 1: return vpls_set_tlv_info(rtb, static_cast<const struct vpls_rtb_tlv *>(records),
                                     count > 0 ? static_cast<uint32_t>(count) : 0);
    case 255: return vpls_get_tlv_info(rtb, static_cast<struct vpls_rtb_tlv *>(records));
    default: return -1;
  }
}

void vpls_rts_rtb_ifstate_detach(struct rtb *rtb) {
  mesh_group_table_destroy(rtb);
  struct rts_ifstate *ifs = rtb->rtb_ifstate;
  if (ifs == nullptr) return;
  if (rts_rtb_del_ident_init(rtb, sizeof(struct del_ident)) != 0) return;
  auto *ident = reinterpret_cast<struct del_ident *>(const_cast<struct rts_rtb_snap *>(rts_rtb_snapshot(ifs)));
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  ident->flood_token = v->vrtb_flood_token;
  ident->default_token = v->vrtb_default_token;
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

const uint32_t *vpls_rtb_del_ident_tokens(struct rts_ifstate *ifs) {
  const auto *ident = reinterpret_cast<const struct del_ident *>(rts_rtb_snapshot(ifs));
  return ident != nullptr ? &ident->flood_token : nullptr;
}

void vpls_rts_rtb_ifstate_free(struct rts_ifstate *ifs) {
  const uint32_t *tokens = vpls_rtb_del_ident_tokens(ifs);
  if (tokens != nullptr && tokens[1] != 0) vpls_token_free(tokens[1]);
  rts_rtb_af_ifstate_free(ifs);
}

void vpls_rttable_init(void) {
  static bool registered;
  if (registered) return;
  registered = true;
  rt_table_register(AF_VPLS, vpls_rttable_alloc, vpls_rttable_op, vpls_rts_rtb_ifstate_detach,
                    vpls_rts_rtb_ifstate_free);
  vpls_rtb_aux_init();
}

int vpls_init_final(void) {
  if (!qrv_product_has_lc()) return 0;
  struct rt_table_req req = {};
  req.rtr_id = 1;
  req.rtr_af = AF_VPLS;
  req.rtr_def_nh_type = RNH_DISCARD;
  req.rtr_name = "__quorval_private1__";
  req.rtr_namelen = sizeof "__quorval_private1__";
  req.rtr_lrname = "null";
  req.rtr_lrnamelen = 5;
  struct rtb *rtb = nullptr;
  if (int error = rt_table_request(1, &req, &rtb, nullptr))
    panic("%s() - table init failed for rtb %d %d\n", "vpls_init_final", 1, error);
  return 0;
}

}  // extern "C"

namespace {
// The family's tables are there once the protocol domains are.
void vpls_rttable_start(void *) { vpls_rttable_init(); }
}  // namespace
SYSINIT(vpls_rttable_start, SI_SUB_PROTO_DOMAIN, SI_ORDER_MIDDLE, vpls_rttable_start, nullptr);
