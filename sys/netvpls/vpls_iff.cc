// The VPLS data of logical units: the record table, adding, checking and
// deleting records, the 15 per-family TLVs in one table (how each is
// applied, when it counts as a change, whether and how it is reported),
// the learned entries with the learning limit, status down, MAC flush,
// the pseudowire next hop and the counters the engines and the family
// messages read.

#include "netvpls/vpls_iff.h"

#include "idl/rts_idl.h"
#include "libkern/itable.h"
#include "net/if_family.h"
#include "net/if_irb.h"
#include "net/nh_indirect.h"
#include "net/if_pointchange.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/if_vlan.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "net/if_tree.h"
#include "netvpls/vpls_flood.h"
#include "netvpls/vpls_irb.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_token.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int vpls_user_learning_on;
struct virc_data virc_data[VIFF_NRECORD_CBS];

namespace {

struct itable32 *vpls_iff_aux_table_t;
bool vpls_iff_aux_initted;

constexpr uint16_t kNone = 0xffff;
constexpr uint32_t kIflMax = 0x7fffffff;
constexpr uint16_t kNoVlan = 4095;  // also the untagged one of a tag pair (0x0fff)
constexpr uint8_t kMediaSkipsTokens = 87;  // units of these devices stop after their implicit node
constexpr uint32_t kAddiKind = 5;

bool master() { return !qrv_backup_replicated(); }

const char *dev_name(const struct iff *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---";
}
unsigned unit_of(const struct iff *iff) { return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_subunit : 0; }
uint32_t ifl_index_of(const struct iff *iff) { return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

struct vpls_iff_aux *record_of(const struct iff *iff) {
  return iff != nullptr && iff->iff_af == AF_VPLS ? vpls_iff_aux_table(ifl_index_of(iff)) : nullptr;
}

void init_record(struct vpls_iff_aux *a) {
  a->viff_learnt = nullptr;
  a->viff_learnt_last = &a->viff_learnt;
  a->viff_num_learnt = 0;
  patricia_root_init(&a->viff_ifbd_tree, 0, sizeof(((ifbd_t *)nullptr)->ifbd_tree_key), 0);
}

int insert(struct vpls_iff_aux *a) {
  vpls_iff_aux_init();
  return itable32_insert(vpls_iff_aux_table_t, a, &a->ifl);
}

bool ce_or_core(const struct vpls_iff_aux *a, const struct iff *iff) {
  return a->viff_ce_facing || (iff != nullptr && (iff->iff_flags & VIFF_F_BRIDGE_CORE));
}

// A domain whose membership changed tells its IRB unit, if it has one.
int report_irb_membership(ifbd_t *b, void *) {
  ifl_t *irb = nullptr;
  if (irb_get_irb_ifl_from_ifbd(b, &irb) == 0) irb_report_membership_change(irb, 0);
  return 0;
}

// Frees the learned entries, from the oldest: with `all` every one (an
// entry without a route only leaves the list), else up to `count` of those
// with a route, skipping static ones when keep_static is set.
int free_learnt(struct vpls_iff_aux *a, int32_t count, int keep_static, bool all) {
  const uint32_t want = count < 0 ? a->viff_num_learnt : static_cast<uint32_t>(count);
  uint32_t freed = 0;
  for (struct learn_l2addr *e = a->viff_learnt, *next; e != nullptr && (all || freed < want); e = next) {
    next = e->la_next;
    if (e->la_rt == nullptr) {
      if (all) free_learn_l2addr(e, 0);
      continue;
    }
    if (keep_static && (e->la_rt->rt_flags & VIFF_RT_STATIC)) continue;
    free_learn_l2addr(e, 1);
    freed++;
  }
  return !all && freed < want ? ENOENT : 0;
}

// The single node goes as a request would delete it (an explicit one is
// announced); a trunk's nodes go quietly.
void ifbd_flush_tree(struct vpls_iff_aux *a) {
  if (a->viff_single_bd) {
    if (a->viff_ifbd != nullptr) (void)ifbd_delete_node(a->viff_ifbd, 0);
    else if (ifbd_kernel_loglevel_debug) kern_log(LOG_DEBUG, "%s: Spurios Delete of IFBD\n", "ifbd_flush_tree");
    return;
  }
  (void)vpls_ifbd_auxtree_walk(a, [](ifbd_t *b, void *) { return ifbd_delete_node(b, 1); }, nullptr);
}

void limit_warning(const struct iff *iff) {
  kern_log(LOG_WARNING, "VPLS: Reached maximum configured learning limit on interface %s.%d\n", dev_name(iff),
           unit_of(iff));
}

struct rtb *table_of(const struct iff *iff) { return iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtb_id) : nullptr; }

// On the backup, what the master chose for the family (slot `slot` of the
// request's additional information); 0 on the master or without it.
uint32_t addi_value(unsigned slot) {
  if (master()) return 0;
  const struct rtcb *rp = current_rtcb;
  if (rp == nullptr || rp->rtcb_addi == nullptr) return 0;
  MPASS4(rp->rtcb_type == RTCB_TYPE_IFF, "addi && current_rtcb->rtcb_type == 7", "netvpls/vpls_iff", __LINE__);
  return static_cast<const struct if_idx_obj *>(rp->rtcb_addi)[slot].io_value;
}

// Off the instance's list, found through the family's table when it still
// has one.
void list_unlink(struct vpls_iff_aux *a, struct vpls_rtb *v) {
  if (a->viff_inst_prevp == nullptr) return;
  *a->viff_inst_prevp = a->viff_inst_next;
  if (a->viff_inst_next != nullptr) a->viff_inst_next->viff_inst_prevp = a->viff_inst_prevp;
  else if (v != nullptr) v->vrtb_ifls_last = a->viff_inst_prevp;
  a->viff_inst_next = nullptr;
  a->viff_inst_prevp = nullptr;
}

void free_token(struct iff *iff, struct vpls_iff_aux *a) {
  if (!(iff->iff_flags & IFF_VPLS_TOKEN)) return;
  vpls_token_free(a->viff_token);
  a->viff_token = 0;
  iff->iff_flags &= ~IFF_VPLS_TOKEN;
}

// ---- the 15 TLVs ----

struct tlv_ctx {
  struct iff *iff;
  struct vpls_iff_aux *a;
  int *changed;
  void change() {
    if (changed != nullptr) (*changed)++;
  }
  void change_seq() {
    change();
    if (master()) a->viff_seq_no++;
  }
};

// A bit of the family's flags set or cleared; a flip is a change.
void set_flag(tlv_ctx &c, uint64_t bit, bool on) {
  const bool was = (c.iff->iff_flags & bit) != 0;
  if (on) c.iff->iff_flags |= bit;
  else c.iff->iff_flags &= ~bit;
  if (was != on) c.change();
}

int set_max_learn(tlv_ctx &c, uint32_t max) {
  struct vpls_iff_aux *a = c.a;
  if (max == a->viff_max_learn) return 0;
  if (vpls_debug)
    kern_log(LOG_DEBUG, "%s:Got new learning max on %s.%d as %d old=%d Already learnt %d\n", "vpls_iff_set_max_learn",
             dev_name(c.iff), unit_of(c.iff), max, a->viff_max_learn, a->viff_num_learnt);
  if (master() && max != 0 && a->viff_num_learnt > max) {
    if (int e = free_learnt(a, static_cast<int32_t>(a->viff_num_learnt - max), 1, false); e != 0 && vpls_debug)
      kern_log(LOG_DEBUG,
               "%s: VPLS Failed to delete routes for iff %s.%d, curr_learnt=%d curr_max=%d, check static routes "
               "err=%d\n",
               "vpls_iff_set_max_learn", dev_name(c.iff), unit_of(c.iff), a->viff_num_learnt, max, e);
    if (a->viff_num_learnt == max) limit_warning(c.iff);
  }
  a->viff_max_learn = max;
  c.change();
  return 0;
}

int set_status_down(tlv_ctx &c, uint16_t value) {
  struct vpls_iff_aux *a = c.a;
  if (value > 1) return EINVAL;
  if (value == a->viff_status_down) return 0;
  if (value == 1) a->viff_mac_flush = 0;
  c.change();
  if (vpls_debug)
    kern_log(LOG_DEBUG, "%s:Got new status down on %s.%d as %d old=%d Already learnt %d\n", "vpls_iff_set_status_down",
             dev_name(c.iff), unit_of(c.iff), value, a->viff_status_down, a->viff_num_learnt);
  if (!ce_or_core(a, c.iff)) {
    kern_log(LOG_ERR, "%s: Cannot set status down on non CE facing IFF %s.%d\n", "vpls_iff_set_status_down",
             dev_name(c.iff), unit_of(c.iff));
    return 0;  // the refusal is logged; the change stands reported
  }
  a->viff_status_down = value;
  if (value == 0) {
    vpls_iff_aux_rtb_list_update(a, 1);
    vpls_CE_nexthop_record(c.iff, 1);
    (void)vpls_if_aux_token_ucast_rt_op(c.iff, 1);
    return 0;
  }
  if (master()) {
    const uint32_t before = a->viff_num_learnt;
    if (int e = free_learnt(a, -1, 1, false); e != 0 && vpls_debug)
      kern_log(LOG_DEBUG,
               "%s: VPLS Failed to delete routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check statics err=%d, "
               "err value as ENOENT is fine if only static routes have not been deleted.\n",
               "vpls_iff_set_status_down", dev_name(c.iff), unit_of(c.iff), before, a->viff_num_learnt, e);
  }
  (void)vpls_if_aux_token_ucast_rt_op(c.iff, 3);
  vpls_iff_aux_rtb_list_update(a, 3);
  vpls_CE_nexthop_record(c.iff, 3);
  if (master()) a->viff_seq_no++;
  return 0;
}

int mac_flush(tlv_ctx &c, uint8_t value) {
  struct vpls_iff_aux *a = c.a;
  if (value > 1) return EINVAL;
  if (vpls_debug)
    kern_log(LOG_DEBUG,
             "vpls: we are at vpls tlv for mac_flush =%d, master=%d, num_learnt=%d, status_down=%d, changed=%d.\n",
             value, master() ? 1 : 0, a->viff_num_learnt, a->viff_status_down, c.changed != nullptr ? *c.changed : 0);
  if (a->viff_status_down) return 0;
  if (!master()) {
    if (a->viff_mac_flush != value) {
      a->viff_mac_flush = value;
      c.change();
    }
    return 0;
  }
  if (value == 0) return EINVAL;
  if (a->viff_num_learnt == 0) return 0;
  const bool was = a->viff_mac_flush != 0;
  if (!was) {
    a->viff_mac_flush = 1;
    iff_change(c.iff);
  }
  const uint32_t before = a->viff_num_learnt;
  if (int e = free_learnt(a, -1, 1, false); e != 0 && vpls_debug)
    kern_log(LOG_DEBUG,
             "%s: VPLS Failed to flush learnt mac routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check statics "
             "err=%d, err value as ENOENT is fine if only static routes have not been deleted.\n",
             "vpls_iff_set_tlv", dev_name(c.iff), unit_of(c.iff), before, a->viff_num_learnt, e);
  if (a->viff_num_learnt != before) a->viff_flush_mark = a->viff_flush_count;
  else if (!was) a->viff_mac_flush = 0;
  a->viff_seq_no++;
  return 0;
}

int join_mesh_group(tlv_ctx &c, uint16_t id) {
  struct vpls_iff_aux *a = c.a;
  if (a->viff_mesh_group_index != kNone || id == kNone) return 0;
  if (vpls_debug)
    kern_log(LOG_INFO, "%s(): Received tlv IFTLV_TYPE_MESH_GROUP_INDEX_T for iff %s:%u with mesh-group id %u\n",
             "vpls_iff_set_tlv", dev_name(c.iff), unit_of(c.iff), id);
  if (int e = mesh_group_add_iff(a, c.iff, id); e != 0) return e;
  a->viff_mesh_group_index = id;
  c.change();
  return 0;
}

struct viff_tlv {
  uint16_t type;
  bool stp_only;  // applied on STP products only, accepted and ignored elsewhere
  int (*apply)(tlv_ctx &c, const struct rts_msg_info &v);
  bool (*present)(const struct iff *iff, const struct vpls_iff_aux *a);  // NULL: always
  void (*report)(const struct iff *iff, const struct vpls_iff_aux *a, struct rts_msg_info &out);
};

bool always(const struct iff *, const struct vpls_iff_aux *) { return true; }

// In report order.
const viff_tlv kTlvs[VIFF_NTLVS] = {
    {161, false, [](tlv_ctx &c, const rts_msg_info &v) { return set_max_learn(c, v.u.ifftlv_viff_max_learn.max_learn); },
     always, [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_viff_max_learn.max_learn = a->viff_max_learn; }},
    {162, false,
     [](tlv_ctx &c, const rts_msg_info &v) {
       const uint16_t s = v.u.ifftlv_viff_seq_no.seqno;
       if (!master()) {
         if (s != c.a->viff_seq_no) c.change();
         c.a->viff_seq_no = s;
       } else if (s != 0) {
         c.a->viff_seq_no = static_cast<uint16_t>(c.a->viff_seq_no + s);
         c.change();
       }
       return 0;
     },
     always, [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_viff_seq_no.seqno = a->viff_seq_no; }},
    {165, false,
     [](tlv_ctx &c, const rts_msg_info &v) { return set_status_down(c, v.u.ifftlv_viff_status_down.down); }, always,
     [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_viff_status_down.down = a->viff_status_down; }},
    {166, true,
     [](tlv_ctx &c, const rts_msg_info &v) { return vpls_iff_stp_update(c.iff, c.a, v.u.if_stp_info_s.stp_index, c.changed); },
     always, [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.if_stp_info_s.stp_index = a->stp_index; }},
    {190, false, [](tlv_ctx &, const rts_msg_info &) { return 0; },
     [](const iff *, const vpls_iff_aux *a) { return a->viff_pw_nh != nullptr; },
     [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) {
       o.u.vpls_psudowire_nh_info.nh.idx = static_cast<uint32_t>(a->viff_pw_nh->rnh_index);
       o.u.vpls_psudowire_nh_info.pw_f2 = a->viff_pw_nh->rnh_type;
       o.u.vpls_psudowire_nh_info.pw_f3 = static_cast<uint8_t>(a->viff_pw_nh_flags);
     }},
    {193, false,
     [](tlv_ctx &c, const rts_msg_info &v) {
       set_flag(c, VIFF_F_MAC_LIMIT_ACTION, v.u.ifftlv_mac_limit_action.action != 0);
       return 0;
     },
     always,
     [](const iff *f, const vpls_iff_aux *, rts_msg_info &o) {
       o.u.ifftlv_mac_limit_action.action = (f->iff_flags & VIFF_F_MAC_LIMIT_ACTION) != 0;
     }},
    {194, false,
     [](tlv_ctx &c, const rts_msg_info &v) {
       const uint8_t on = v.u.ifftlv_mac_stat_enable.enable;
       if (on > 1) return EINVAL;
       const bool was = (c.iff->iff_flags & VIFF_F_MAC_STATS) != 0;
       if (on) c.iff->iff_flags |= VIFF_F_MAC_STATS;
       else c.iff->iff_flags &= ~VIFF_F_MAC_STATS;
       if (was != (on != 0)) c.change_seq();
       return 0;
     },
     always,
     [](const iff *f, const vpls_iff_aux *, rts_msg_info &o) {
       o.u.ifftlv_mac_stat_enable.enable = (f->iff_flags & VIFF_F_MAC_STATS) != 0;
     }},
    {163, false,
     [](tlv_ctx &c, const rts_msg_info &v) {
       c.a->viff_ml_reached = v.u.ifftlv_ml_reached.reached;
       set_flag(c, VIFF_F2_ML_REACHED, v.u.ifftlv_ml_reached.reached != 0);
       return 0;
     },
     always, [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_ml_reached.reached = a->viff_ml_reached; }},
    {164, false,
     [](tlv_ctx &c, const rts_msg_info &v) {
       const uint8_t d = v.u.ifftlv_learn_disable.disable;
       if (d != 0) {
         c.iff->iff_flags |= VIFF_F_LEARN_DISABLED;
         if (c.a->viff_learn_disable == 0) c.change_seq();
       } else if (c.iff->iff_flags & VIFF_F_LEARN_DISABLED) {
         c.iff->iff_flags &= ~VIFF_F_LEARN_DISABLED;
         c.change();
       }
       c.a->viff_learn_disable = d;
       return 0;
     },
     always,
     [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_learn_disable.disable = a->viff_learn_disable; }},
    {208, false, [](tlv_ctx &c, const rts_msg_info &v) { return join_mesh_group(c, v.u.mesh_gidx_idl.idx); }, always,
     [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.mesh_gidx_idl.idx = a->viff_mesh_group_index; }},
    {209, true,
     [](tlv_ctx &c, const rts_msg_info &v) {
       set_flag(c, VIFF_F2_STP, v.u.ifftlv_stp_enable.enable != 0);
       return 0;
     },
     always,
     [](const iff *f, const vpls_iff_aux *, rts_msg_info &o) { o.u.ifftlv_stp_enable.enable = (f->iff_flags & VIFF_F2_STP) != 0; }},
    {216, false,
     [](tlv_ctx &c, const rts_msg_info &v) {
       set_flag(c, VIFF_F2_CFM, v.u.ifftlv_cfm_state.enable != 0);
       return 0;
     },
     [](const iff *, const vpls_iff_aux *) { return false; },
     [](const iff *f, const vpls_iff_aux *, rts_msg_info &o) { o.u.ifftlv_cfm_state.enable = (f->iff_flags & VIFF_F2_CFM) != 0; }},
    {223, true,
     [](tlv_ctx &c, const rts_msg_info &v) {
       if (v.u.ifftlv_l2pt_enable.enable != c.a->viff_l2pt_enable) c.change();
       c.a->viff_l2pt_enable = v.u.ifftlv_l2pt_enable.enable;
       return 0;
     },
     always, [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_l2pt_enable.enable = a->viff_l2pt_enable; }},
    // Used only while the record is made; accepted and ignored afterwards.
    {224, false, [](tlv_ctx &, const rts_msg_info &) { return 0; },
     [](const iff *, const vpls_iff_aux *a) { return a->viff_single_bd && a->viff_ifbd != nullptr; },
     [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.iff_tlv_bd_index.bd_index = a->viff_ifbd->key.bd_index; }},
    {244, false, [](tlv_ctx &c, const rts_msg_info &v) { return mac_flush(c, v.u.ifftlv_viff_mac_flush.flush); }, always,
     [](const iff *, const vpls_iff_aux *a, rts_msg_info &o) { o.u.ifftlv_viff_mac_flush.flush = a->viff_mac_flush; }},
};

const viff_tlv *tlv_of(uint32_t type) {
  for (const viff_tlv &t : kTlvs)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace

extern "C" {

void vpls_iff_aux_init(void) {
  if (vpls_iff_aux_initted) return;
  vpls_iff_aux_table_t = itable32_create(0, 0);
  MPASS4(vpls_iff_aux_table_t != nullptr, "vpls_iff_aux_table != NULL", "netvpls/vpls_iff", __LINE__);
  itable32_set_packed(vpls_iff_aux_table_t, 1);
  itable32_set_maxindex(vpls_iff_aux_table_t, kIflMax);
  vpls_iff_aux_initted = true;
}

struct vpls_iff_aux *vpls_iff_aux_table(uint32_t ifl) {
  if (!vpls_iff_aux_initted || ifl == 0) return nullptr;
  return static_cast<struct vpls_iff_aux *>(itable32_lookup(vpls_iff_aux_table_t, &ifl));
}

int vpls_iff_aux_op(struct iff *iff, int op, uint32_t ifl_index, int ce_facing) {
  if (ifl_index == 0) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s: Invalid ifl index 0 for %s.%d, op=%d\n", "vpls_iff_aux_op", dev_name(iff), unit_of(iff),
               op);
    return EINVAL;
  }
  struct vpls_iff_aux *a = vpls_iff_aux_table(ifl_index);
  switch (op) {
    case 1: {
      if (a != nullptr) return EEXIST;
      a = static_cast<struct vpls_iff_aux *>(malloc(sizeof(struct vpls_iff_aux), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (a == nullptr) return ENOMEM;
      a->viff_iff = iff;
      a->ifl = ifl_index;
      a->viff_ce_facing = ce_facing != 0;
      a->viff_mesh_group_index = kNone;
      a->viff_def_bd_index = kNone;
      init_record(a);
      if (int e = insert(a); e != 0) {
        if (vpls_debug)
          kern_log(LOG_DEBUG, "%s:Cannot add aux iff entry for ifl=%s.%d idx %u err = %d\n", "vpls_iff_aux_op",
                   dev_name(iff), unit_of(iff), ifl_index, e);
        free(a, M_IFFAMILY);
        return e;
      }
      return 0;
    }
    case 2:
      return a != nullptr ? 0 : ENOENT;
    case 3:
      if (a == nullptr) {
        kern_log(LOG_ERR, "%s: Cannot find aux entry for %s.%d to delete\n", "vpls_iff_aux_op", dev_name(iff),
                 unit_of(iff));
        return ENOENT;
      }
      vpls_iff_aux_remove(ifl_index);
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

int vpls_iff_aux_add(const struct vpls_iff_aux *aux) {
  if (aux->ifl == 0) return EINVAL;
  if (vpls_iff_aux_table(aux->ifl) != nullptr) return EEXIST;
  struct bridge_domain *bd = nullptr;
  if (aux->viff_single_bd && (bd = bd_lookup_index(aux->viff_def_bd_index)) == nullptr) return EINVAL;
  auto *a = static_cast<struct vpls_iff_aux *>(malloc(sizeof(struct vpls_iff_aux), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (a == nullptr) return ENOMEM;
  *a = *aux;
  a->viff_ifbd = nullptr;
  init_record(a);
  if (int e = insert(a); e != 0) {
    free(a, M_IFFAMILY);
    return e;
  }
  if (bd != nullptr) {
    struct ifbd_params p;
    ifbdparms_set_default_values(&p, sizeof p);
    ifbd_default_key_create(&p.key, a->ifl, a->viff_def_bd_index);
    p.vlan = a->viff_vlan_id;
    ifbd_t *b = nullptr;
    if (int error = ifbd_create_node(a, &p, bd, &b, 0); error != 0) {
      itable32_remove(vpls_iff_aux_table_t, &a->ifl);
      free(a, M_IFFAMILY);
      return error;
    }
  }
  return 0;
}

// A delete always completes: learned entries go whether or not they have a
// route, and so do the nodes.
void vpls_iff_aux_remove(uint32_t ifl) {
  struct vpls_iff_aux *a = vpls_iff_aux_table(ifl);
  if (a == nullptr) return;
  (void)free_learnt(a, -1, 0, true);
  MPASS4(a->viff_num_learnt == 0, "!aux->viff_num_learnt", "netvpls/vpls_iff", __LINE__);
  const uint16_t def = a->viff_def_bd_index;
  ifbd_flush_tree(a);
  list_unlink(a, vpls_rtb_of(table_of(a->viff_iff)));
  // A record the interface layer made has no family to find its table by.
  if (a->viff_mesh_group_index != kNone && a->viff_iff != nullptr) (void)mesh_group_del_iff(a, a->viff_iff, a->ifl);
  itable32_remove(vpls_iff_aux_table_t, &a->ifl);
  free(a, M_IFFAMILY);
  if (def != kNone)
    if (struct bridge_domain *bd = bd_lookup_index(def)) (void)bd_try_delete(bd);
}

int vpls_iff_aux_table_walk(int (*fn)(void *arg, struct vpls_iff_aux *aux), void *arg) {
  if (!vpls_iff_aux_initted || fn == nullptr) return 0;
  uint32_t at = 0;
  for (void *p = itable32_getnext(vpls_iff_aux_table_t, nullptr, &at, ITABLE_WALK_ALL); p != nullptr;
       p = itable32_getnext(vpls_iff_aux_table_t, &at, &at, ITABLE_WALK_ALL))
    if (int r = fn(arg, static_cast<struct vpls_iff_aux *>(p))) return r;
  return 0;
}

void ifbd_destroy_all(void) {
  (void)vpls_iff_aux_table_walk(
      [](void *, struct vpls_iff_aux *a) {
        if (!a->viff_single_bd)
          (void)vpls_ifbd_auxtree_walk(a, [](ifbd_t *b, void *) { return ifbd_delete_node(b, 0); }, nullptr);
        return 0;
      },
      nullptr);
}

int vpls_iff_aux_ifbd_create(struct vpls_iff_aux *a, struct bridge_domain *bd) {
  const ifl_t *ifl = a->viff_iff != nullptr ? a->viff_iff->iff_ifl : ifl_lookup_index(a->ifl);
  if (bd == nullptr) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s: No bridging domain found for <%s.%d> on family %d\n", "vpls_iff_aux_ifbd_create",
               dev_name(a->viff_iff), unit_of(a->viff_iff), AF_VPLS);
    return EINVAL;
  }
  if (a->viff_ifbd != nullptr) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s: Already an ifbd <%p> node exists for  iff <%s.%d> and bd <%s>\n",
               "vpls_iff_aux_ifbd_create", static_cast<void *>(a->viff_ifbd), dev_name(a->viff_iff),
               unit_of(a->viff_iff), bd->bd_name);
    return EEXIST;
  }
  a->viff_single_bd = 1;
  a->viff_def_bd_index = bd->bd_index;
  struct ifbd_params p;
  ifbdparms_set_default_values(&p, sizeof p);
  // The outer tag, else the inner one, else none (4095).
  uint16_t outer = kNoVlan, inner = kNoVlan;
  struct vlan_spec v;
  if (ifl != nullptr && ifl->ifl_addr != nullptr && ether_vlan_spec_of(ifl->ifl_addr, &v) && v.vs_ntags != 0) {
    outer = v.vs_vid;
    if (v.vs_ntags == 2) inner = v.vs_inner;
  }
  p.vlan = outer != kNoVlan ? outer : inner != kNoVlan ? inner : kNoVlan;
  ifbd_default_key_create(&p.key, a->ifl, bd->bd_index);
  ifbd_t *b = nullptr;
  return ifbd_create_node(a, &p, bd, &b, 0);
}

int vpls_iff_aux_ifbd_attach(struct vpls_iff_aux *a, struct rtb *rtb, struct rts_msg_info **tlvs, unsigned count) {
  a->viff_def_bd_index = kNone;
  const struct rts_msg_info *named = nullptr;
  for (unsigned i = 0; tlvs != nullptr && i < count && named == nullptr; i++)
    if (tlvs[i] != nullptr && (tlvs[i]->type & IFINFO_TYPE_MASK) == VIFF_TLV_BD_INDEX) named = tlvs[i];
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  const bool bd_instance = v != nullptr && (v->vrtb_flags & VRTB_F_BD);
  a->viff_single_bd = named != nullptr || !bd_instance;
  // A trunk: an empty tree of explicit nodes and no default domain.
  if (!a->viff_single_bd) return 0;
  struct bridge_domain *bd = nullptr;
  if (bd_instance) {
    if (named == nullptr) kern_log(LOG_ERR, "%s(): cannot find the BD index TLV", "vpls_iff_aux_ifbd_attach");
    else bd = bd_lookup_index(named->u.iff_tlv_bd_index.bd_index);
  } else if (v != nullptr) {
    bd = bd_lookup_index(v->vrtb_default_bd);
  }
  if (bd == nullptr) return ENOENT;
  return vpls_iff_aux_ifbd_create(a, bd);
}

void vpls_iff_aux_rtb_list_update(struct vpls_iff_aux *a, int op) {
  struct iff *iff = a->viff_iff;
  struct vpls_rtb *v = vpls_rtb_of(table_of(iff));
  MPASS4(v != nullptr, "vrtb", "netvpls/vpls_iff", __LINE__);
  if (v->vrtb_ifls_last == nullptr) v->vrtb_ifls_last = &v->vrtb_ifls;
  switch (op) {
    case 1:
      if (a->viff_inst_prevp != nullptr) return;
      a->viff_inst_next = nullptr;
      a->viff_inst_prevp = v->vrtb_ifls_last;
      *v->vrtb_ifls_last = a;
      v->vrtb_ifls_last = &a->viff_inst_next;
      break;
    case 3:
      if (a->viff_inst_prevp == nullptr) return;
      list_unlink(a, v);
      break;
    default:
      kern_log(LOG_ERR, "%s:Called with invalid op %d\n", "vpls_iff_aux_rtb_list_update", op);
      return;
  }
  for (const struct virc_data &cb : virc_data)
    if (cb.fn != nullptr) cb.fn(v, iff, op, cb.arg);
}

int vpls_if_aux_token_ucast_rt_op(struct iff *iff, int op) {
  if (op < 1 || op > 3) return EINVAL;
  struct vpls_iff_aux *a = record_of(iff);
  MPASS4(a != nullptr, "aux", "netvpls/vpls_iff", __LINE__);
  struct rtb *rtb = table_of(iff);
  MPASS4(rtb != nullptr, "rtb", "netvpls/vpls_iff", __LINE__);
  if (op == 3) return vpls_fix_token_rts_on_iff(rtb, iff, nullptr, 3, 0);
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (get_vpls_rtb_aux(rtb->rtb_id) == nullptr || v == nullptr || !(v->vrtb_flags & VRTB_F_TOKENS)) return 0;
  struct rnh *nh = nullptr;
  uint32_t flags = 0;
  if (ce_or_core(a, iff)) {
    if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr) return EOPNOTSUPP;
    if (int e = iff->iff_procs->nhrequest(rtb, iff, 2, 0, 0, nullptr, addi_value(VIFF_ADDI_TOKEN_NH), a->ifl, 0,
                                          nullptr, nullptr, &nh);
        e != 0)
      return e;
  } else if (int e = vpls_iff_get_interface_nh(a->ifl, &flags, &nh); e != 0) {
    return e;
  }
  return op == 1 ? vpls_token_ucast_rt_add(iff, nh, flags) : vpls_fix_token_rts_on_iff(rtb, iff, nh, 2, flags);
}

int vpls_iff_aux_add_common_data(struct iff *iff, struct rts_msg_info **tlvs, int *changed_out, uint32_t count) {
  struct vpls_iff_aux *a = record_of(iff);
  MPASS4(a != nullptr, "aux", "netvpls/vpls_iff", __LINE__);
  MPASS4(get_vpls_rtb_aux(iff->iff_rtb_id) != nullptr, "vpls_rtb_aux", "netvpls/vpls_iff", __LINE__);
  struct rtb *rtb = table_of(iff);
  MPASS4(rtb != nullptr, "rtb", "netvpls/vpls_iff", __LINE__);
  const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  if (int e = vpls_iff_stp_attach(iff, a, ifd); e != 0) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s:Cannot add aux iff entry for ifl=%s.%d idx %u err = %d\n",
               "vpls_iff_aux_add_common_data", dev_name(iff), unit_of(iff), a->ifl, e);
    return e;
  }
  int changed = 1;
  const int rc = vpls_iff_aux_ifbd_attach(a, rtb, tlvs, count);
  if ((ifd != nullptr && ifd->ifd_media_type == kMediaSkipsTokens) || rc != 0) return rc;
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  const bool tokens = v != nullptr && (v->vrtb_flags & VRTB_F_TOKENS);
  if (tokens) {
    if (int e = vpls_token_alloc(&a->viff_token, iff, addi_value(VIFF_ADDI_TOKEN), VPLS_TOKEN_UCAST); e != 0) {
      kern_log(LOG_ERR, "%s(): Unable to allocate token for iff %s.%d\n", "vpls_iff_aux_add_common_data",
               dev_name(iff), unit_of(iff));
      return e;
    }
    iff->iff_flags |= IFF_VPLS_TOKEN;
    changed++;
  }
  if (a->viff_status_down == 0) {
    vpls_iff_aux_rtb_list_update(a, 1);
    if (tokens && ce_or_core(a, iff)) (void)vpls_if_aux_token_ucast_rt_op(iff, 1);
  }
  const int e = vpls_set_iff_tlv_info(iff, tlvs, count, &changed);
  if (e == 0) {
    if (changed != 0 && changed_out != nullptr) *changed_out = changed;
    return 0;
  }
  kern_log(LOG_ERR, "%s() error [%s] in processing vpls tlvs for %s.%d\n", "vpls_iff_aux_add_common_data",
           strerror(e), dev_name(iff), unit_of(iff));
  free_token(iff, a);
  if (a->viff_status_down == 0) vpls_iff_aux_rtb_list_update(a, 3);
  (void)vpls_if_aux_token_ucast_rt_op(iff, 3);
  return e;
}

void vpls_iff_aux_delete_common_data(struct iff *iff) {
  struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) return;
  ifbd_flush_tree(a);
  const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  if (ifd != nullptr && ifd->ifd_media_type == kMediaSkipsTokens) return;
  // The value stays reserved until the family's replication record goes.
  if (iff->iff_flags & IFF_VPLS_TOKEN) vpls_token_invalidate(a->viff_token);
  if (a->viff_status_down == 0) vpls_iff_aux_rtb_list_update(a, 3);
  (void)vpls_if_aux_token_ucast_rt_op(iff, 3);
  vpls_learn_iff_delete(iff);
}

unsigned vpls_iff_addi_objs(const struct iff *iff, struct if_idx_obj *out) {
  const struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) return 0;
  unsigned n = 0;
  if (iff->iff_flags & IFF_VPLS_TOKEN) out[n++] = {kAddiKind, VIFF_ADDI_TOKEN, a->viff_token};
  if (stp_platform()) out[n++] = {kAddiKind, VIFF_ADDI_STP, a->stp_index};
  if (a->viff_token_rt != nullptr && a->viff_token_rt->rt_nh != nullptr)
    out[n++] = {kAddiKind, VIFF_ADDI_TOKEN_NH, static_cast<uint32_t>(a->viff_token_rt->rt_nh->rnh_index)};
  return n;
}

int vpls_walk_rt_inst_ifls(uint16_t table_id, int which, int (*fn)(struct ifl *ifl, void *arg), void *arg) {
  const struct vpls_rtb *v = vpls_rtb_of(rt_table_get(AF_VPLS, table_id));
  if (v == nullptr) {
    if (vpls_debug) kern_log(LOG_DEBUG, "Invalid rtb id %u; no such VPLS route table\n", table_id);
    return -1;
  }
  for (struct vpls_iff_aux *a = v->vrtb_ifls, *next; a != nullptr; a = next) {
    next = a->viff_inst_next;
    if (!(which & (a->viff_ce_facing ? 0x1 : 0x2))) continue;
    struct ifl *ifl = a->viff_iff != nullptr ? a->viff_iff->iff_ifl : ifl_lookup_index(a->ifl);
    if (ifl != nullptr && fn(ifl, arg) != 0) return 1;
  }
  return 0;
}

int vpls_iff_aux_change_common_data(struct iff *iff, const struct iffconfig_req *req, int *changed) {
  struct vpls_iff_aux *a = record_of(iff);
  if (a != nullptr && master() && req != nullptr) {
    const uint32_t now = static_cast<uint32_t>(iff->iff_flags), asked = req->ifr_flags[0];
    if (((now ^ asked) & 0xc) != 0 && (asked & 0x6) != 0) {
      a->viff_seq_no++;
      if (changed != nullptr) (*changed)++;
    }
  }
  return req != nullptr ? vpls_set_iff_tlv_info(iff, req->ifr_infos, req->ifr_ninfos, changed) : 0;
}

void vpls_mac_learn_watcher(struct rtb *, int op, struct rtentry *rt, struct rtentry *old) {
  if (!vpls_user_learning_on) return;
  auto count = [](const struct rtentry *r, int delta) {
    if (r == nullptr) return;
    if (struct vpls_iff_aux *a = vpls_iff_aux_table(r->rt_ifindex))
      a->viff_user_learnt = static_cast<uint32_t>(static_cast<int64_t>(a->viff_user_learnt) + delta);
  };
  switch (op) {
    case 1: count(rt, 1); break;
    case 3: count(rt, -1); break;
    case 2:
      if (old != nullptr && rt != nullptr && old->rt_ifindex != rt->rt_ifindex) {
        count(old, -1);
        count(rt, 1);
      }
      break;
    default: kern_log(LOG_ERR, "%s(): unknown op %u \n", "vpls_mac_learn_watcher", static_cast<unsigned>(op));
  }
}

int vpls_register_ifl_record_cb(vpls_ifl_record_cb fn, void *arg, int op) {
  int found = -1, free_slot = -1;
  for (int i = 0; i < VIFF_NRECORD_CBS; i++) {
    if (virc_data[i].fn == fn && fn != nullptr) found = i;
    if (virc_data[i].fn == nullptr) free_slot = i;  // the last free one
  }
  switch (op) {
    case 1:
      if (found >= 0) return EEXIST;
      if (free_slot < 0) return ENOMEM;
      virc_data[free_slot] = {fn, arg};
      return 0;
    case 3:
      if (found < 0) return ENOENT;
      virc_data[found] = {};
      return 0;
    default:
      return EINVAL;
  }
}

bool vpls_iff_is_vpls_iff_tlv(uint32_t type) { return tlv_of(type) != nullptr; }

int vpls_iff_set_tlv(struct iff *iff, struct vpls_iff_aux *aux, const struct rts_msg_info *tlv, int *changed) {
  const uint32_t type = tlv->type & IFINFO_TYPE_MASK;
  if (type == VIFF_TLV_MAC_ADDR) return 0;
  const viff_tlv *t = tlv_of(type);
  if (t == nullptr) return EOPNOTSUPP;
  if (t->stp_only && !stp_platform()) return 0;
  tlv_ctx c{iff, aux, changed};
  return t->apply(c, *tlv);
}

int vpls_set_iff_tlv_info(struct iff *iff, struct rts_msg_info **items, unsigned count, int *changed) {
  if (items == nullptr || count == 0) return 0;
  if (iff == nullptr || iff->iff_af != AF_VPLS) return EINVAL;
  struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s: No iff aux data for iff %s.%d\n", "vpls_set_iff_tlv_info", dev_name(iff), unit_of(iff));
    return ENOENT;
  }
  for (unsigned i = 0; i < count; i++) {
    if (items[i] == nullptr) continue;
    const int e = vpls_iff_set_tlv(iff, a, items[i], changed);
    if (e != 0 && e != EOPNOTSUPP) return e;
  }
  return 0;
}

int vpls_iff_pointchange_tlv_idl(struct iff *iff, struct rts_msg_info *const *items, uint32_t index, uint32_t *change) {
  if (iff == nullptr || iff->iff_af != AF_VPLS) return EINVAL;
  struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) return ENOENT;
  if (items == nullptr || items[index] == nullptr) return 0;
  int changed = 0;
  const int e = vpls_iff_set_tlv(iff, a, items[index], &changed);
  if (change != nullptr && changed != 0) *change += static_cast<uint32_t>(changed);
  return e;
}

bool vpls_iff_tlv_present(const struct iff *iff, const struct vpls_iff_aux *aux, uint32_t type) {
  const viff_tlv *t = tlv_of(type);
  return t != nullptr && t->present(iff, aux);
}

unsigned vpls_iff_tlv_records(const struct iff *iff, struct rts_msg_info *out) {
  const struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) return 0;
  unsigned n = 0;
  for (const viff_tlv &t : kTlvs) {
    if (!t.present(iff, a)) continue;
    if (out != nullptr) {
      out[n] = {};
      out[n].type = t.type;
      t.report(iff, a, out[n]);
    }
    n++;
  }
  return n;
}

int vpls_iff_get_tlvs(struct iff *iff, struct ifd_devinfo_buf *reply) {
  if (reply == nullptr || reply->idb_kind != IFINFO_APPEND || record_of(iff) == nullptr) return 0;
  auto **list = static_cast<struct mbuf **>(reply->idb_data);
  if (list == nullptr || *list == nullptr) return 0;
  struct rts_msg_info recs[VIFF_NTLVS];
  const unsigned n = vpls_iff_tlv_records(iff, recs);
  for (unsigned i = 0; i < n; i++) {
    auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
    if (rec == nullptr) break;  // no room: the rest go unreported
    *rec = recs[i];
    if (rtsm_info_add(mtod(*list, struct rts_hdr *), rec, list) != 0) break;
  }
  return 0;
}

void vpls_iff_msg_attr_add(const struct iff *iff, uint32_t *max_out, uint16_t *seq_out, uint16_t *stp_out,
                           uint8_t *l2pt_out) {
  *max_out = 0;
  *seq_out = 0;
  *stp_out = 0;
  *l2pt_out = 0;
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0) return;
  const struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) return;
  *max_out = a->viff_max_learn;
  *seq_out = a->viff_seq_no;
  *stp_out = a->stp_index;
  *l2pt_out = a->viff_l2pt_enable;
}

int vpls_iff_ifbd_index(uint32_t ifl_index, uint16_t *bd_index) {
  const struct vpls_iff_aux *a = vpls_iff_aux_table(ifl_index);
  if (a == nullptr || !a->viff_single_bd) return -1;
  if (a->viff_ifbd == nullptr) return 1;  // bound, but its node is gone
  *bd_index = a->viff_ifbd->key.bd_index;
  return 0;
}

void vpls_iff_aux_stats_get(struct iff *iff, uint8_t *out) {
  memset(out, 0, 12);
  const struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) return;
  const uint32_t v[3] = {a->viff_max_learn, vpls_user_learning_on ? a->viff_user_learnt : a->viff_num_learnt,
                         a->viff_seq_no};
  memcpy(out, v, sizeof v);
}

bool vpls_iff_mac_learning_enabled(const struct iff *iff, bool *found) {
  MPASS4(iff != nullptr, "iff", "netvpls/vpls_iff", __LINE__);
  const struct vpls_iff_aux *a = record_of(iff);
  if (found != nullptr) *found = a != nullptr;
  return a != nullptr && a->viff_status_down == 0;
}

bool vpls_iff_mac_limit_reached(const struct iff *iff) {
  const struct vpls_iff_aux *a = record_of(iff);
  return a != nullptr && a->viff_max_learn != 0 && a->viff_num_learnt >= a->viff_max_learn;
}

int vpls_iff_learn_l2addr(struct iff *iff, struct learn_l2addr *entry, uint32_t *count) {
  struct vpls_iff_aux *a = record_of(iff);
  if (a == nullptr) {
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s:Cannot find aux entry for %s.%d\n", "vpls_iff_learn_l2addr", dev_name(iff), unit_of(iff));
    return ENOENT;
  }
  entry->la_next = nullptr;
  entry->la_prevp = a->viff_learnt_last;
  *a->viff_learnt_last = entry;
  a->viff_learnt_last = &entry->la_next;
  a->viff_num_learnt++;
  if (count != nullptr) *count = a->viff_num_learnt;
  if (a->viff_max_learn != 0 && a->viff_num_learnt == a->viff_max_learn) limit_warning(iff);
  return 0;
}

void vpls_iff_learnt_addr_free(struct iff *iff, struct learn_l2addr *entry) {
  vpls_iff_aux_learnt_unlink(iff != nullptr ? vpls_iff_aux_table(ifl_index_of(iff)) : nullptr, entry);
}

void vpls_iff_aux_learnt_unlink(struct vpls_iff_aux *a, struct learn_l2addr *entry) {
  if (a == nullptr || entry->la_prevp == nullptr) return;
  *entry->la_prevp = entry->la_next;
  if (entry->la_next != nullptr) entry->la_next->la_prevp = entry->la_prevp;
  else a->viff_learnt_last = entry->la_prevp;
  entry->la_next = nullptr;
  entry->la_prevp = nullptr;
  a->viff_num_learnt--;
}

int vpls_delete_iff_learnt_routes(struct iff *iff, int32_t count, int keep_static) {
  struct vpls_iff_aux *a = record_of(iff);
  return a != nullptr ? free_learnt(a, count, keep_static, false) : 0;
}

int vpls_iff_set_interface_nh(uint32_t ifl_index, struct rnh *nh, uint32_t flags) {
  struct vpls_iff_aux *a = vpls_iff_aux_table(ifl_index);
  if (a == nullptr || a->viff_iff == nullptr) return ENOENT;
  if (a->viff_pw_nh == nh && a->viff_pw_nh_flags == static_cast<uint16_t>(flags)) return 0;
  a->viff_pw_nh = nh;
  a->viff_pw_nh_flags = static_cast<uint16_t>(flags);
  if (nh != nullptr && nh->rnh_type == RNH_INDIRECT) {
    const struct rnh *target = reinterpret_cast<const struct rnhindr *>(nh)->rnhi_fwd_nh;
    const ifl_t *via = target != nullptr && target->rnh_iff != nullptr ? target->rnh_iff->iff_ifl : nullptr;
    if (via != nullptr && vpls_ve_device(via->ifl_dev))
      (void)vpls_ifbd_auxtree_walk(vpls_iff_aux_table(via->ifl_index), report_irb_membership, nullptr);
  }
  iff_change(a->viff_iff);
  return 0;
}

int vpls_iff_get_interface_nh(uint32_t ifl_index, uint32_t *flags, struct rnh **nh) {
  const struct vpls_iff_aux *a = vpls_iff_aux_table(ifl_index);
  if (a == nullptr || a->viff_pw_nh == nullptr) return ENOENT;
  *nh = a->viff_pw_nh;
  if (flags != nullptr) *flags = a->viff_pw_nh_flags;
  return 0;
}

bool vpls_ifl_has_data(const struct ifl *ifl) { return ifl != nullptr && vpls_iff_aux_table(ifl->ifl_index) != nullptr; }

int vpls_ifl_flood_instance(const struct ifl *ifl, struct vpls_flood_instance *out) {
  const struct vpls_iff_aux *a = ifl != nullptr ? vpls_iff_aux_table(ifl->ifl_index) : nullptr;
  const struct iff *iff = a != nullptr ? a->viff_iff : nullptr;
  struct rtb *rtb = table_of(iff);
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  const struct ifl *local = rtb != nullptr ? ifl_find(&ifd_local, rtb->rtb_id) : nullptr;
  if (v == nullptr || local == nullptr) return ENOENT;
  out->vfi_local_ifl = local->ifl_index;
  out->vfi_flood_index = static_cast<uint16_t>(v->vrtb_flood_token);
  return 0;
}

int vpls_is_ve_ifl_up(const struct ifl *ifl, bool *up) {
  const struct vpls_iff_aux *a = ifl != nullptr ? vpls_iff_aux_table(ifl->ifl_index) : nullptr;
  if (a == nullptr || a->viff_ce_facing) return ENOENT;
  *up = a->viff_pw_nh != nullptr;
  return 0;
}

int vpls_iff_stp_attach(struct iff *iff, struct vpls_iff_aux *aux, const struct ifd *ifd) {
  if (!master() || ifd == nullptr || ifd->ifd_stp_index == 0) return 0;
  if (stp_lookup_idx(ifd->ifd_stp_index) == nullptr) return ENOENT;
  aux->stp_index = ifd->ifd_stp_index;
  if (stp_kernel_debug) {
    kern_log(LOG_DEBUG, "%s: if-name %s.%u STP index %u\n", "vpls_iff_stp_attach", dev_name(iff), unit_of(iff),
             static_cast<unsigned>(aux->stp_index));
    kern_log(LOG_DEBUG, "Attached IFF to STP\n");
  }
  return 0;
}

int vpls_iff_stp_update(struct iff *iff, struct vpls_iff_aux *aux, uint16_t index, int *changed) {
  const uint16_t old = aux->stp_index;
  if (index == old) return 0;
  if (stp_kernel_debug)
    kern_log(LOG_DEBUG, "%s: if-name %s.%u, Old STP index %d New STP index %d\n", "vpls_iff_stp_update", dev_name(iff),
             unit_of(iff), old, index);
  aux->stp_index = index;
  struct walk {
    uint16_t old;
    int error;
  } w = {old, 0};
  (void)vpls_ifbd_auxtree_walk(
      aux,
      [](ifbd_t *b, void *arg) {
        auto *w = static_cast<walk *>(arg);
        if (!(b->bflags & IFBD_F_STP))
          if (int e = vpls_ifbd_stp_update(b, w->old); e != 0) w->error = e;
        return 0;
      },
      &w);
  if (w.error != 0) return w.error;
  if (master()) aux->viff_seq_no++;
  if (changed != nullptr) (*changed)++;
  return 0;
}

uint16_t vpls_iff_stp_info(const struct iff *iff) {
  const struct vpls_iff_aux *a = record_of(iff);
  return a != nullptr ? a->stp_index : 0;
}

}  // extern "C"
