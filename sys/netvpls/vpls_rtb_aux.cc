// Per-instance VPLS records: one per VPLS table in a tree by family and
// table id, with the instance's MAC-learning limit, hold time, sequence
// number and flags, the instance TLVs of route-table messages and the
// instance's default bridge domain.

#include "net/route.h"
#include "net/rt_resolve.h"
#include "netpfe/rt_pfe_msg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_rtb.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

uint32_t vpls_max_l2addr_learnt_per_table = 5000;

namespace {

constexpr uint16_t kNone = 0xffff;
constexpr uint16_t kKeyLen = 4;

struct patroot vpls_rtb_aux_root;
bool root_ready;

struct patroot *root() {
  if (!root_ready) {
    patricia_root_init(&vpls_rtb_aux_root, 0, kKeyLen, 0);
    root_ready = true;
  }
  return &vpls_rtb_aux_root;
}

void make_key(uint8_t key[4], uint16_t id) {
  key[0] = AF_VPLS;
  key[1] = 0;
  key[2] = static_cast<uint8_t>(id >> 8);
  key[3] = static_cast<uint8_t>(id);
}

struct vpls_rtb_aux *of_node(struct patnode *n) { return reinterpret_cast<struct vpls_rtb_aux *>(n); }

bool is_bd_instance(const struct vpls_rtb *v) { return (v->vrtb_flags & VRTB_F_BD) != 0; }

uint32_t u32(const struct vpls_rtb_tlv *t) {
  uint32_t v;
  memcpy(&v, t->value, 4);
  return v;
}
uint16_t u16(const struct vpls_rtb_tlv *t) {
  uint16_t v;
  memcpy(&v, t->value, 2);
  return v;
}

void flag(struct vpls_rtb *v, uint16_t bit, bool on) {
  v->vrtb_inst_flags = static_cast<uint16_t>(on ? v->vrtb_inst_flags | bit : v->vrtb_inst_flags & ~bit);
}

void put(struct vpls_rtb_tlv *out, int &n, uint32_t type, const void *value, size_t len) {
  if (out != nullptr) {
    out[n] = {};
    out[n].type = type;
    memcpy(out[n].value, value, len);
  }
  n++;
}

}  // namespace

extern "C" {

void vpls_rtb_aux_init(void) {
  static bool registered;
  (void)root();
  if (registered) return;
  registered = true;
  if (!rts_rtregister(0, vpls_route_watcher, nullptr))
    kern_log(LOG_CRIT, "%s(): couldn't register route callback", "vpls_rtb_aux_init");
}

struct vpls_rtb_aux *get_vpls_rtb_aux(uint16_t table_id) {
  uint8_t key[4];
  make_key(key, table_id);
  return of_node(patricia_get(root(), kKeyLen, key));
}

struct vpls_rtb_aux *vpls_get_rtb_aux_least(void) { return of_node(patricia_find_next(root(), nullptr)); }

struct vpls_rtb_aux *vpls_get_rtb_aux_next(const struct vpls_rtb_aux *a) {
  return of_node(patricia_find_next(root(), const_cast<struct patnode *>(&a->vpls_rtb_aux_patnode)));
}

int vpls_alloc_default_bd(struct rtb *rtb) {
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr) return ENOMEM;
  char name[BD_NAMESIZ];
  snprintf(name, sizeof name, "%s+%d", "VPLS_DEFAULT_BRIDGE_DOMAIN", rtb->rtb_id);
  struct bd_params p = {};
  struct bridge_domain *bd = nullptr;
  const int error = bd_alloc_index(v->vrtb_default_bd, name, rtb->rtb_id, &p, &bd);
  if (error != 0) {
    kern_log(LOG_ERR, "Allocation of default BD index failed with error %d for RTB %s\n", error, rtb->rtb_name);
    return error;
  }
  v->vrtb_default_bd = bd->bd_index;
  return 0;
}

int vpls_free_default_bd(struct rtb *rtb) {
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr || v->vrtb_default_bd == kNone) return 0;
  const int error = bd_delete_index(v->vrtb_default_bd);
  v->vrtb_default_bd = kNone;
  return error;
}

namespace {

// Every VE element, and every CE element whose unit still has its VPLS
// family in this instance, is deleted as its unit's own delete would, so
// that the flood next hops follow each step.
void delete_flood_elements(struct rtb *rtb, struct vpls_rtb_aux *a) {
  struct vpls_flood_state *s = &a->vaux_flood;
  for (struct vpls_ve_nh *ve = s->ves, *next; ve != nullptr; ve = next) {
    next = ve->next;
    (void)vpls_VE_nexthop_record(ve->ifl, ve->nh, 3, 0);
  }
  for (struct vpls_ce_nh *ce = s->ces, *next; ce != nullptr; ce = next) {
    next = ce->next;
    struct iff *iff = rt_iff_lookup(AF_VPLS, ce->ifl);
    if (iff != nullptr && iff->iff_rtb_id == rtb->rtb_id) (void)vpls_CE_nexthop_record(iff, 3);
  }
}

}  // namespace

int vpls_rtb_aux_op(struct rtb *rtb, int op) {
  if (rtb == nullptr || rtb->rtb_af != AF_VPLS || (op != 1 && op != 3)) return EINVAL;
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  if (op == 3) {
    if (a == nullptr) return ENOENT;
    struct vpls_rtb *v = vpls_rtb_of(rtb);
    if (v != nullptr && v->vrtb_nobjects != 0) (void)mesh_group_delete_default(rtb);
    delete_flood_elements(rtb, a);
    vpls_flood_state_free(a);  // what no element held: the shared flood next hops
    // Learned entries go even on a token-keyed instance: one left behind
    // would keep its aging timer on a record that is about to be freed.
    vpls_learn_tree_flush(a);
    if (v != nullptr && !is_bd_instance(v)) (void)vpls_free_default_bd(rtb);
    const bool removed = patricia_delete(root(), &a->vpls_rtb_aux_patnode);
    KASSERT(removed, ("patricia_delete(vpls_rtb_aux_root, &vpls_aux->vpls_rtb_aux_patnode)"));
    (void)removed;
    free(a, M_RTABLE);
    return 0;
  }
  if (a != nullptr) return EEXIST;
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  a = static_cast<struct vpls_rtb_aux *>(malloc(sizeof *a, M_RTABLE, M_NOWAIT | M_ZERO));
  if (v == nullptr || a == nullptr) {
    if (a != nullptr) free(a, M_RTABLE);
    return ENOMEM;
  }
  make_key(a->key, rtb->rtb_id);
  a->table_id = rtb->rtb_id;
  strlcpy(a->name, rtb->rtb_name, sizeof a->name);
  a->vaux_max_learnt = vpls_max_l2addr_learnt_per_table;
  vpls_learn_tree_init(a);
  if (v->vrtb_inst_flags & VRTB_INST_BD) v->vrtb_flags |= VRTB_F_BD;
  if (v->vrtb_inst_flags & VRTB_INST_ALL_CES) v->vrtb_flags |= VRTB_F_ALL_CES;
  patricia_node_init_length(&a->vpls_rtb_aux_patnode, kKeyLen);
  const bool added = patricia_add(root(), &a->vpls_rtb_aux_patnode);
  KASSERT(added, ("patricia_add(vpls_rtb_aux_root, &vpls_aux->vpls_rtb_aux_patnode)"));
  (void)added;
  v->vrtb_default_bd = kNone;
  int error = 0;
  if (!is_bd_instance(v) && (!qrv_backup_replicated() || rtb->rtb_id <= 2)) error = vpls_alloc_default_bd(rtb);
  if (error == 0 && vpls_hw_vectors.vhw_bd_hook != nullptr) v->vrtb_flags |= VRTB_F_TOKENS;
  if (error == 0) error = mesh_group_init(rtb);
  if (error != 0) {
    if (!is_bd_instance(v)) (void)vpls_free_default_bd(rtb);
    (void)patricia_delete(root(), &a->vpls_rtb_aux_patnode);
    free(a, M_RTABLE);
  }
  return error;
}

int vpls_set_value(struct rtb *rtb, struct vpls_rtb_aux *a, uint32_t type, const struct vpls_rtb_tlv *t) {
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr || a == nullptr) return ENOENT;
  const bool master = !qrv_backup_replicated();
  switch (type) {
    case 1: {
      a->vaux_max_learnt = u32(t);
      if (master && a->vaux_num_learnt > a->vaux_max_learnt) {
        const uint32_t excess = a->vaux_num_learnt - a->vaux_max_learnt;
        if (vpls_debug)
          kern_log(LOG_DEBUG, "%s(): max-learnt rts reduced to %d, (now-learnt %d); aging out %d learnt routes from table %s\n",
                   "vpls_set_value", a->vaux_max_learnt, a->vaux_num_learnt, excess, rtb->rtb_name);
        (void)vpls_ageout_random_learnt_routes(a, excess);
      }
      return 0;
    }
    case 2:
      memcpy(v->vrtb_vtag, t->value, sizeof v->vrtb_vtag);
      return 0;
    case 3:
      a->vaux_route_hold_time = v->vrtb_route_hold_time = u32(t);
      return 0;
    case 4:
      a->vaux_seq = master ? static_cast<uint16_t>(a->vaux_seq + u16(t)) : u16(t);
      return 0;
    case 5:
      a->vaux_ml_reached = t->value[0];
      flag(v, VRTB_INST_LIMIT_REACHED, t->value[0] != 0);
      return 0;
    case 6:
      if (t->value[0] != 0 && master && a->vaux_clearn_disable == 0) a->vaux_seq++;
      a->vaux_clearn_disable = t->value[0];
      flag(v, VRTB_INST_NO_LEARN, t->value[0] != 0);
      return 0;
    case 7: {
      const bool on = t->value[0] != 0;
      if (master && on != ((v->vrtb_inst_flags & VRTB_INST_MAC_STATS) != 0)) a->vaux_seq++;
      flag(v, VRTB_INST_MAC_STATS, on);
      return 0;
    }
    case 8:
      flag(v, VRTB_INST_LIMIT_DROP, t->value[0] != 0);
      return 0;
    case 9:
      v->vrtb_max_mg_index = u16(t);
      (void)mesh_group_set_max(rtb, v->vrtb_max_mg_index);
      return 0;
    case 11: {
      if (master || is_bd_instance(v) || v->vrtb_default_bd != kNone) return 0;
      const uint16_t index = u16(t);
      if (index == kNone) {
        kern_log(LOG_ERR, "%s: Got 0xffff as default BD index for RTB %s\n", "vpls_set_value", rtb->rtb_name);
        return 0;
      }
      v->vrtb_default_bd = index;
      if (vpls_alloc_default_bd(rtb) != 0) v->vrtb_default_bd = kNone;
      return 0;
    }
    case 12:
      a->vaux_has_vpls = t->value[0];
      return 0;
    default:
      if (vpls_debug) kern_log(LOG_DEBUG, "%s(): Unknown TLV type %u\n", "vpls_set_value", type);
      return ENOENT;
  }
}

int vpls_set_tlv_info(struct rtb *rtb, const struct vpls_rtb_tlv *tlvs, uint32_t count) {
  if (rtb == nullptr || rtb->rtb_af != AF_VPLS) {
    if (vpls_debug && rtb != nullptr)
      kern_log(LOG_DEBUG, "%s(): Unexpected addr-family %u on rtbl %s\n", "vpls_set_tlv_info", rtb->rtb_af,
               rtb->rtb_name);
    return 0;
  }
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (a == nullptr || v == nullptr) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s(): No aux-data for rtbl %s (id %u)\n", "vpls_set_tlv_info", rtb->rtb_name, rtb->rtb_id);
    return 0;
  }
  if (tlvs == nullptr) return 0;
  for (uint32_t i = 0; i < count; i++) (void)vpls_set_value(rtb, a, tlvs[i].type, &tlvs[i]);
  if (qrv_backup_replicated() && !is_bd_instance(v) && v->vrtb_default_bd == kNone) {
    if (issu_state < 49 || issu_state > 191) {
      kern_log(LOG_ERR, "%s: No default BD index for RTB %s\n", "vpls_set_tlv_info", rtb->rtb_name);
    } else if (vpls_alloc_default_bd(rtb) == 0) {
      kern_log(LOG_ERR, "%s: Allocated default BD index %d for RTB %s\n", "vpls_set_tlv_info", v->vrtb_default_bd,
               rtb->rtb_name);
    }
  }
  bd_copy_parms_from_rtb(v->vrtb_default_bd);
  return static_cast<int>(count);
}

int vpls_get_tlv_info(struct rtb *rtb, struct vpls_rtb_tlv *out) {
  if (rtb == nullptr || rtb->rtb_af != AF_VPLS) return -1;
  const struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr) return -1;
  int n = 0;
  const uint8_t stats = (v->vrtb_inst_flags & VRTB_INST_MAC_STATS) != 0;
  const uint8_t drop = (v->vrtb_inst_flags & VRTB_INST_LIMIT_DROP) != 0;
  if (a != nullptr) put(out, n, 1, &a->vaux_max_learnt, 4);
  put(out, n, 2, v->vrtb_vtag, sizeof v->vrtb_vtag);
  if (a != nullptr) {
    put(out, n, 3, &a->vaux_route_hold_time, 4);
    put(out, n, 4, &a->vaux_seq, 2);
    put(out, n, 5, &a->vaux_ml_reached, 1);
    put(out, n, 6, &a->vaux_clearn_disable, 1);
  }
  put(out, n, 7, &stats, 1);
  put(out, n, 8, &drop, 1);
  put(out, n, 9, &v->vrtb_max_mg_index, 2);
  if (!is_bd_instance(v)) put(out, n, 11, &v->vrtb_default_bd, 2);
  if (a != nullptr) put(out, n, 12, &a->vaux_has_vpls, 1);
  return n;
}

void vpls_rtb_msg_values(struct rtb *rtb, uint16_t values[4]) {
  for (int i = 0; i < 4; i++) values[i] = 0;
  const struct vpls_rtb *v = rtb != nullptr && rtb->rtb_af == AF_VPLS ? vpls_rtb_of(rtb) : nullptr;
  if (v == nullptr) return;
  for (int i = 0; i < 4; i++) values[i] = v->vrtb_vtag[i];
}

void vpls_rtb_msg_attr_add(struct rtb *rtb, uint32_t *max_out, uint16_t *seq_out, uint16_t *mg_max_out,
                           uint16_t *default_bd_out) {
  *max_out = 0;
  *seq_out = 0;
  *default_bd_out = kNone;
  if (mg_max_out != nullptr) *mg_max_out = 0;
  if (rtb == nullptr || rtb->rtb_af != AF_VPLS) return;
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (const struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id)) {
    *max_out = a->vaux_max_learnt;
    *seq_out = a->vaux_seq;
  }
  if (v == nullptr) return;
  *default_bd_out = v->vrtb_default_bd;
  if (mg_max_out != nullptr) *mg_max_out = v->vrtb_max_mg_index;
}

const uint16_t *vpls_get_bridge_vtag_from_rtb(struct rtb *rtb, int *kind) {
  *kind = 0;
  const struct vpls_rtb *v = rtb != nullptr ? vpls_rtb_of(rtb) : nullptr;
  if (v == nullptr) return nullptr;
  if (v->vrtb_inst_flags & VRTB_INST_SINGLE_TAG)
    *kind = 1;
  else if (v->vrtb_inst_flags & VRTB_INST_DUAL_TAG)
    *kind = 2;
  else
    return nullptr;
  return v->vrtb_vtag;
}

}  // extern "C"

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, vpls, CTLFLAG_RW, nullptr, "VPLS Protocol Family");
SYSCTL_UINT(_net_vpls, OID_AUTO, vpls_max_l2addr_learnt_per_table, CTLFLAG_RW, &vpls_max_l2addr_learnt_per_table, 0,
            "Max. l2addr learnt per VPLS table");
