// The VPLS data of logical units: adding, checking and deleting records,
// the 15 per-family TLVs case by case on the master and the backup, TLV
// lists, the learning limit with its static entries, what is reported, the
// counters, the pseudowire next hop and a delete that always completes;
// the references that VPLS routes hold on units, tokens and domains; and
// aging with the engines: deletes, queries to every engine of a bundle,
// their answers, batches and limits; the data path's media handlers and
// sockets, and Linux namespaces bridged through an instance.
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge_domains.h"
#include "kernel_names.h"
#include "idl/rts_idl.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_stp.h"
#include "platform/qrv_mastership.h"
#include "netvpls/stp_idx.h"
#include "net/if_queue.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "netpfe/pfe_platform.h"
#include "kmem_hooks.h"
#include "net/raw_if.h"
#include "board_frameport.h"
#include "linux_peer.h"
#include "netpfe/rt_pfe_msg.h"
#include "netvpls/vpls_flood.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_oam.h"
#include "netvpls/vpls_pseudo.h"
#include "netvpls/vpls_recv.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_token.h"
#include "sys/malloc.h"
#include "platform/qrv_prodinfo.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_mesh.h"
#include "svc_idl_fixture.h"
#include "libkern/itable.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_flood_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "net/nh_flood.h"
#include "net/rt_nexthop.h"
#include <map>
#include <tuple>
#include "netvpls/vpls_aging.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "peer/l2addr_answer.h"
#include "hosted/vpls_engines.h"
#include "netvpls/bridge_lc.h"
#include "netvpls/vpls_usrreq.h"
#include "netvpls/vpls_media.h"
#include "netvpls/vpls_pseudo.h"
#include "net/if_ethersubr_ext.h"
#include "sys/domain.h"
#include "sys/protosw.h"
#include "net/if_tree.h"
#include "net/if_lsi.h"
#include "net/if_vt.h"
#include "net/nh_indirect.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_var.h"
#include "net/if_local.h"
#include "sys/socketvar.h"
#include <algorithm>
#include "platform/qrv_syscaps.h"
#include "platform/qrv_neighbours.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "netvpls/vpls_stat.h"
#include "netvpls/vpls_lt.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace rtst {
namespace {

constexpr uint32_t kIfl = 71;
constexpr uint16_t kTable = 9;

// A unit of the VPLS family on device "ge-1/0/0".
struct unit {
  ifd_t dev = {};
  ifl_t ifl = {};
  iff_t iff = {};
  explicit unit(uint32_t index) {
    snprintf(dev.ifd_name, sizeof dev.ifd_name, "ge-1/0/0");
    dev.ifd_index = 3;
    ifl.ifl_index = index;
    ifl.ifl_subunit = 5;
    ifl.ifl_dev = &dev;
    iff.iff_ifl = &ifl;
    iff.iff_af = AF_VPLS;
    iff.iff_rtb_id = kTable;
  }
};

class vpls_iff : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_MESH_GROUP, rts_mesh_group_ifstate_init);
    product_ = qrv_product_type;
    qrv_product_type = 34;  // runs spanning tree
    table_ = bdt::make_table(kTable);
    ASSERT_NE(table_, nullptr);
    struct mesh_group_req g = {};
    snprintf(g.name, sizeof g.name, "mg-3");
    g.name_len = 5;
    g.id = 3;
    g.family = AF_VPLS;
    g.rtb_id = kTable;
    qrv_cap_p->replica = 1;  // the backup takes the id it is given
    struct mesh_group *made = nullptr;
    ASSERT_EQ(mesh_group_add_req(table_, &g, &made), 0);
    qrv_cap_p->replica = 0;
  }
  void TearDown() override {
    qrv_cap_p->replica = 0;
    vpls_user_learning_on = 0;
    for (auto &u : units_) {
      vpls_iff_aux_remove(u->ifl.ifl_index);
      if (ifl_lookup_index(u->ifl.ifl_index) == &u->ifl) itable32_remove(iftable[0], &u->ifl.ifl_index);
    }
    units_.clear();
    close_all();
    bdt::clear();
    EXPECT_EQ(bdt::delete_table(kTable), 0);
    qrv_product_type = product_;
    Rts::TearDown();
  }
  // A unit with its record, found by its index, whose family answers
  // learning with the instance's discard next hop.
  unit &make(uint32_t index = kIfl, int ce_facing = 1) {
    units_.push_back(std::make_unique<unit>(index));
    unit &u = *units_.back();
    u.ifl.ifl_iffs = &u.iff;
    u.iff.iff_procs = &unit_procs;
    EXPECT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
    EXPECT_EQ(vpls_iff_aux_op(&u.iff, 1, index, ce_facing), 0);
    return u;
  }
  static int unit_nhrequest(struct rtb *rtb, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t,
                            void *, const uint8_t *, rnh_t **out) {
    *out = rt_table_perm_nh(rtb, RNH_DISCARD);
    return 0;
  }
  static constexpr struct iff_procs unit_procs = {nullptr, unit_nhrequest, nullptr, nullptr, nullptr, nullptr};
  static struct rts_msg_info tlv(uint32_t type, uint32_t value) {
    struct rts_msg_info t = {};
    t.type = type;
    switch (type) {
      case 161: t.u.ifftlv_viff_max_learn.max_learn = value; break;
      case 162: t.u.ifftlv_viff_seq_no.seqno = static_cast<uint16_t>(value); break;
      case 163: t.u.ifftlv_ml_reached.reached = static_cast<uint8_t>(value); break;
      case 164: t.u.ifftlv_learn_disable.disable = static_cast<uint8_t>(value); break;
      case 165: t.u.ifftlv_viff_status_down.down = static_cast<uint16_t>(value); break;
      case 166: t.u.if_stp_info_s.stp_index = static_cast<uint16_t>(value); break;
      case 193: t.u.ifftlv_mac_limit_action.action = static_cast<uint8_t>(value); break;
      case 194: t.u.ifftlv_mac_stat_enable.enable = static_cast<uint8_t>(value); break;
      case 208: t.u.mesh_gidx_idl.idx = static_cast<uint16_t>(value); break;
      case 209: t.u.ifftlv_stp_enable.enable = static_cast<uint8_t>(value); break;
      case 216: t.u.ifftlv_cfm_state.enable = static_cast<uint8_t>(value); break;
      case 223: t.u.ifftlv_l2pt_enable.enable = static_cast<uint8_t>(value); break;
      case 224: t.u.iff_tlv_bd_index.bd_index = static_cast<uint16_t>(value); break;
      case 244: t.u.ifftlv_viff_mac_flush.flush = static_cast<uint8_t>(value); break;
      default: break;
    }
    return t;
  }
  // Addresses learned on the unit, with their routes, the static ones
  // flagged.
  void learn(unit &u, const std::vector<bool> &statics) {
    for (bool st : statics) {
      struct vpls_l2addr_rec rec = {};
      rec.ifl = u.ifl.ifl_index;
      rec.len = 8;
      rec.op = VPLS_L2ADDR_LEARN;
      const uint8_t addr[8] = {0, 0, 0x02, 0, 0, 0, static_cast<uint8_t>(u.ifl.ifl_index),
                               static_cast<uint8_t>(entries_.size())};
      memcpy(rec.addr, addr, 8);
      ASSERT_EQ(vpls_learn_l2addr(nullptr, &rec, nullptr), 0);
      struct learn_l2addr *e = vpls_learn_lookup(get_vpls_rtb_aux(kTable), addr, 8);
      ASSERT_NE(e, nullptr);
      ASSERT_NE(e->la_rt, nullptr);
      if (st) e->la_rt->rt_flags |= VIFF_RT_STATIC;
      entries_.push_back(e);
    }
  }
  // The entries still on the unit's list, by their order of learning.
  std::vector<size_t> kept(const unit &u) {
    std::vector<size_t> out;
    for (const learn_l2addr *e = vpls_iff_aux_table(u.ifl.ifl_index)->viff_learnt; e != nullptr; e = e->la_next)
      for (size_t i = 0; i < entries_.size(); i++)
        if (entries_[i] == e) out.push_back(i);
    return out;
  }

  struct rtb *table_ = nullptr;
  int product_ = 0;
  std::vector<std::unique_ptr<unit>> units_;
  std::vector<struct learn_l2addr *> entries_;  // as learned; freed ones stay listed
};

// Records: ifl 0 is EINVAL for every op, a second add EEXIST, a check or
// delete of none ENOENT; a new record is in no mesh group and no domain.
TEST_F(vpls_iff, RecordOps) {
  unit u(kIfl);
  for (int op : {1, 2, 3}) EXPECT_EQ(vpls_iff_aux_op(&u.iff, op, 0, 1), EINVAL) << op;
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 2, kIfl, 1), ENOENT);
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 3, kIfl, 1), ENOENT);
  ASSERT_EQ(vpls_iff_aux_op(&u.iff, 1, kIfl, 0), 0);
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 1, kIfl, 1), EEXIST);
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 2, kIfl, 1), 0);
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 4, kIfl, 1), EOPNOTSUPP);
  const struct vpls_iff_aux *a = vpls_iff_aux_table(kIfl);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->viff_mesh_group_index, 0xffff);
  EXPECT_EQ(a->viff_def_bd_index, 0xffff);
  EXPECT_EQ(a->viff_ce_facing, 0);
  EXPECT_EQ(a->viff_num_learnt, 0u);
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 3, kIfl, 1), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl), nullptr);
}

// Each TLV on a fresh record: its error, whether it is a change, what it
// leaves. The backup differs for 162 and 244.
TEST_F(vpls_iff, TlvTable) {
  using check = std::function<void(const vpls_iff_aux &, const iff_t &)>;
  struct tcase {
    const char *what;
    uint32_t type, value;
    bool backup = false;
    int ce_facing = 1;
    int want = 0;
    int changes = 0;
    check ok = nullptr;
  };
  const uint64_t k2 = 1ull << 32;
  const tcase cases[] = {
      {"161 at the current limit", 161, 0, false, 1, 0, 0},
      {"161 a new limit", 161, 5, false, 1, 0, 1, [](auto &a, auto &) { EXPECT_EQ(a.viff_max_learn, 5u); }},
      {"162 0 on the master", 162, 0, false, 1, 0, 0},
      {"162 adds on the master", 162, 3, false, 1, 0, 1, [](auto &a, auto &) { EXPECT_EQ(a.viff_seq_no, 3); }},
      {"162 copied by the backup", 162, 7, true, 1, 0, 1, [](auto &a, auto &) { EXPECT_EQ(a.viff_seq_no, 7); }},
      {"162 the same on the backup", 162, 0, true, 1, 0, 0},
      {"165 value 2", 165, 2, false, 1, EINVAL, 0},
      {"165 down on a VE unit: refused, yet a change", 165, 1, false, 0, 0, 1,
       [](auto &a, auto &) { EXPECT_EQ(a.viff_status_down, 0); }},
      {"165 down on a CE unit", 165, 1, false, 1, 0, 1,
       [](auto &a, auto &) {
         EXPECT_EQ(a.viff_status_down, 1);
         EXPECT_EQ(a.viff_seq_no, 1);
       }},
      {"163 sets the second word's bit", 163, 1, false, 1, 0, 1,
       [k2](auto &a, auto &f) {
         EXPECT_EQ(a.viff_ml_reached, 1);
         EXPECT_TRUE(f.iff_flags & (0x1 * k2));
       }},
      {"164 disables learning", 164, 1, false, 1, 0, 1,
       [](auto &a, auto &f) {
         EXPECT_TRUE(f.iff_flags & 0x40);
         EXPECT_EQ(a.viff_seq_no, 1);
       }},
      {"164 0 while enabled", 164, 0, false, 1, 0, 0},
      {"193 the limit action", 193, 1, false, 1, 0, 1, [](auto &, auto &f) { EXPECT_TRUE(f.iff_flags & 0x40000000); }},
      {"194 value 2", 194, 2, false, 1, EINVAL, 0},
      {"194 MAC statistics", 194, 1, false, 1, 0, 1,
       [](auto &a, auto &f) {
         EXPECT_TRUE(f.iff_flags & 0x80000000);
         EXPECT_EQ(a.viff_seq_no, 1);
       }},
      {"166 a new STP index", 166, 12, false, 1, 0, 1,
       [](auto &a, auto &) {
         EXPECT_EQ(a.stp_index, 12);
         EXPECT_EQ(a.viff_seq_no, 1);
       }},
      {"209 STP", 209, 1, false, 1, 0, 1, [k2](auto &, auto &f) { EXPECT_TRUE(f.iff_flags & (0x200 * k2)); }},
      {"216 CFM", 216, 1, false, 1, 0, 1, [k2](auto &, auto &f) { EXPECT_TRUE(f.iff_flags & (0x400 * k2)); }},
      {"223 L2PT", 223, 1, false, 1, 0, 1, [](auto &a, auto &) { EXPECT_EQ(a.viff_l2pt_enable, 1); }},
      {"224 after the record is made", 224, 4, false, 1, 0, 0},
      {"190 is only reported", 190, 0, false, 1, 0, 0},
      {"196 is accepted", 196, 0, false, 1, 0, 0},
      {"208 0xffff", 208, 0xffff, false, 1, 0, 0},
      {"208 joins", 208, 3, false, 1, 0, 1,
       [](auto &a, auto &) {
         EXPECT_EQ(a.viff_mesh_group_index, 3);
         EXPECT_NE(a.viff_mesh_member, nullptr);
       }},
      {"244 0 on the master", 244, 0, false, 1, EINVAL, 0},
      {"244 with nothing learned", 244, 1, false, 1, 0, 0,
       [](auto &a, auto &) {
         EXPECT_EQ(a.viff_mac_flush, 0);
         EXPECT_EQ(a.viff_seq_no, 0);
       }},
      {"244 on the backup", 244, 1, true, 1, 0, 1, [](auto &a, auto &) { EXPECT_EQ(a.viff_mac_flush, 1); }},
      {"244 value 2", 244, 2, false, 1, EINVAL, 0},
      {"an unknown type", 999, 1, false, 1, EOPNOTSUPP, 0},
  };
  uint32_t index = 100;
  for (const tcase &c : cases) {
    unit &u = make(++index, c.ce_facing);
    struct vpls_iff_aux *a = vpls_iff_aux_table(u.ifl.ifl_index);
    const struct rts_msg_info t = tlv(c.type, c.value);
    int changed = 0;
    qrv_cap_p->replica = c.backup;
    EXPECT_EQ(vpls_iff_set_tlv(&u.iff, a, &t, &changed), c.want) << c.what;
    qrv_cap_p->replica = 0;
    EXPECT_EQ(changed, c.changes) << c.what;
    if (c.ok) {
      SCOPED_TRACE(c.what);
      c.ok(*a, u.iff);
    }
  }
  // A second mesh group is not joined.
  unit &u = make(++index);
  struct vpls_iff_aux *a = vpls_iff_aux_table(u.ifl.ifl_index);
  int changed = 0;
  const struct rts_msg_info join = tlv(208, 3), again = tlv(208, 1);
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &join, &changed), 0);
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &again, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(a->viff_mesh_group_index, 3);
  // Off the STP products the STP TLVs are accepted and ignored.
  qrv_product_type = 0;
  const struct rts_msg_info stp = tlv(209, 1);
  changed = 0;
  EXPECT_EQ(vpls_iff_set_tlv(&u.iff, a, &stp, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(u.iff.iff_flags & (0x200ull << 32));
}

// A list: no list is 0, another family EINVAL, no record ENOENT; unknown
// items are skipped and another error ends the list.
TEST_F(vpls_iff, TlvLists) {
  unit &u = make();
  struct rts_msg_info unknown = tlv(999, 0), four = tlv(161, 4), bad = tlv(165, 2), nine = tlv(161, 9);
  struct rts_msg_info *items[] = {&unknown, &four, &bad, &nine};
  int changed = 0;
  EXPECT_EQ(vpls_set_iff_tlv_info(&u.iff, nullptr, 0, &changed), 0);
  unit other(kIfl + 1);
  EXPECT_EQ(vpls_set_iff_tlv_info(&other.iff, items, 4, &changed), ENOENT);
  other.iff.iff_af = 2;
  EXPECT_EQ(vpls_set_iff_tlv_info(&other.iff, items, 4, &changed), EINVAL);
  EXPECT_EQ(vpls_set_iff_tlv_info(&u.iff, items, 4, &changed), EINVAL);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_max_learn, 4u);
  EXPECT_EQ(changed, 1);
  uint32_t change = 0;
  EXPECT_EQ(vpls_iff_pointchange_tlv_idl(&u.iff, items, 3, &change), 0);
  EXPECT_EQ(change, 1u);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_max_learn, 9u);
  EXPECT_EQ(vpls_iff_pointchange_tlv_idl(&other.iff, items, 3, &change), EINVAL);
}

// Lowering the limit on the master frees the oldest non-static entries
// down to it and warns; the backup only stores the limit. A flush keeps
// static entries and moves the sequence number.
TEST_F(vpls_iff, LimitAndFlushKeepStaticEntries) {
  unit &u = make();
  learn(u, {true, false, false, false, false});
  struct vpls_iff_aux *a = vpls_iff_aux_table(kIfl);
  EXPECT_FALSE(vpls_iff_mac_limit_reached(&u.iff));
  const struct rts_msg_info two = tlv(161, 2);
  qrv_cap_p->replica = 1;
  int changed = 0;
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &two, &changed), 0);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(kept(u), (std::vector<size_t>{0, 1, 2, 3, 4})) << "the backup frees nothing";
  a->viff_max_learn = 0;
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &two, &changed), 0);
  EXPECT_EQ(kept(u), (std::vector<size_t>{0, 4}));
  EXPECT_EQ(a->viff_num_learnt, 2u);
  EXPECT_TRUE(vpls_iff_mac_limit_reached(&u.iff));
  EXPECT_TRUE(logged("VPLS: Reached maximum configured learning limit on interface ge-1/0/0.5"));

  const struct rts_msg_info flush = tlv(244, 1);
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &flush, &changed), 0);
  EXPECT_EQ(kept(u), (std::vector<size_t>{0}));
  EXPECT_EQ(a->viff_seq_no, 1);
  EXPECT_EQ(a->viff_mac_flush, 1);

  bool found = false;
  EXPECT_TRUE(vpls_iff_mac_learning_enabled(&u.iff, &found));
  EXPECT_TRUE(found);
  const struct rts_msg_info down = tlv(165, 1);
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &down, &changed), 0);
  EXPECT_FALSE(vpls_iff_mac_learning_enabled(&u.iff, &found));
  EXPECT_EQ(a->viff_mac_flush, 0);
  EXPECT_EQ(kept(u), (std::vector<size_t>{0})) << "status down keeps static entries";
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &flush, &changed), 0);
  EXPECT_EQ(a->viff_mac_flush, 0) << "no flush while down";
}

// A flush the backup was told of is finished by the switchover: a unit
// with nothing learned leaves its flush, one with entries loses those that
// are not static and keeps the flush until every client has seen the
// deletes.
TEST_F(vpls_iff, SwitchoverFinishesAFlushTheBackupWasTold) {
  unit &busy = make();
  learn(busy, {true, false, false});
  unit &idle = make(kIfl + 1);
  const struct rts_msg_info flush = tlv(244, 1);
  qrv_cap_p->replica = 1;
  for (unit *u : {&busy, &idle}) {
    int changed = 0;
    ASSERT_EQ(vpls_iff_set_tlv(&u->iff, vpls_iff_aux_table(u->ifl.ifl_index), &flush, &changed), 0);
  }
  EXPECT_EQ(kept(busy), (std::vector<size_t>{0, 1, 2})) << "the backup flushes nothing";
  qrv_cap_p->replica = 0;
  do_global_chassis_switchover_cleanup();
  EXPECT_EQ(kept(busy), (std::vector<size_t>{0}));
  EXPECT_EQ(vpls_iff_aux_table(busy.ifl.ifl_index)->viff_mac_flush, 1);
  EXPECT_EQ(vpls_iff_aux_table(idle.ifl.ifl_index)->viff_mac_flush, 0);
}

// A delete takes every learned entry, static ones and those without a
// route too, and always completes.
TEST_F(vpls_iff, DeleteAlwaysCompletes) {
  unit &u = make();
  learn(u, {true, false, false});
  // The third loses its route (a daemon deleted it): an entry without one.
  rt_delete(table_, entries_[2]->la_rt);
  entries_[2]->la_rt = nullptr;
  ASSERT_EQ(vpls_iff_aux_table(kIfl)->viff_num_learnt, 3u);
  EXPECT_EQ(vpls_delete_iff_learnt_routes(&u.iff, -1, 1), ENOENT) << "a static one and one without route stay";
  EXPECT_EQ(kept(u), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(get_vpls_rtb_aux(kTable)->vaux_num_learnt, 2u);
  EXPECT_EQ(vpls_iff_aux_op(&u.iff, 3, kIfl, 1), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl), nullptr);
  EXPECT_EQ(get_vpls_rtb_aux(kTable)->vaux_num_learnt, 0u) << "every entry left the instance";
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 1u) << "their routes went with them";
}

// A unit being made gets its implicit node: in a plain instance in the
// instance's default domain, in a bridge-domain instance in the domain its
// TLV 224 names, or none at all (a trunk) without that TLV; an untagged
// unit's node is on VLAN 4095.
TEST_F(vpls_iff, ImplicitNodesAndTrunks) {
  struct vpls_rtb *v = vpls_rtb_of(table_);
  ASSERT_NE(bdt::domain(7, kTable), nullptr);
  v->vrtb_flags &= ~VRTB_F_BD;
  struct {
    const char *what;
    bool bd_instance;
    uint16_t default_bd;
    int tlv_bd;  // -1: no TLV 224
    int want;
    bool trunk;
    uint16_t domain;
  } cases[] = {
      {"plain instance", false, 7, -1, 0, false, 7},
      {"plain instance without a default domain", false, 0xffff, -1, ENOENT, false, 0xffff},
      {"bridge-domain instance without TLV 224", true, 0xffff, -1, 0, true, 0xffff},
      {"bridge-domain instance with TLV 224", true, 0xffff, 7, 0, false, 7},
      {"TLV 224 naming no domain", true, 0xffff, 99, ENOENT, false, 0xffff},
  };
  uint32_t index = 300;
  for (const auto &c : cases) {
    if (c.bd_instance) v->vrtb_flags |= VRTB_F_BD;
    else v->vrtb_flags &= ~VRTB_F_BD;
    v->vrtb_default_bd = c.default_bd;
    unit &u = make(++index);
    struct vpls_iff_aux *a = vpls_iff_aux_table(u.ifl.ifl_index);
    struct rts_msg_info other = tlv(161, 3), bd = tlv(224, c.tlv_bd < 0 ? 0 : c.tlv_bd);
    struct rts_msg_info *items[] = {&other, &bd};
    EXPECT_EQ(vpls_iff_aux_ifbd_attach(a, table_, items, c.tlv_bd < 0 ? 1 : 2), c.want) << c.what;
    EXPECT_EQ(a->viff_single_bd, c.trunk ? 0 : 1) << c.what;
    EXPECT_EQ(a->viff_def_bd_index, c.domain) << c.what;
    if (c.want == 0 && !c.trunk) {
      ASSERT_NE(a->viff_ifbd, nullptr) << c.what;
      EXPECT_EQ(a->viff_ifbd->key.bd_index, c.domain);
      EXPECT_EQ(a->viff_ifbd->vlan, 4095) << "untagged";
      EXPECT_FALSE(a->viff_ifbd->explicit_);
      EXPECT_TRUE(vpls_iff_tlv_present(&u.iff, a, 224));
      EXPECT_EQ(vpls_iff_aux_ifbd_create(a, bd_lookup_index(7)), EEXIST);
    } else {
      EXPECT_EQ(a->viff_ifbd, nullptr) << c.what;
      EXPECT_FALSE(vpls_iff_tlv_present(&u.iff, a, 224));
    }
    vpls_iff_aux_remove(u.ifl.ifl_index);
  }
  unit &u = make(++index);
  EXPECT_EQ(vpls_iff_aux_ifbd_create(vpls_iff_aux_table(u.ifl.ifl_index), nullptr), EINVAL);
  v->vrtb_flags &= ~VRTB_F_BD;
  v->vrtb_default_bd = 0xffff;
  bdt::clear();
}

// The route watcher keeps the user-space learned counts; the record
// callbacks take three slots; a family change moves the sequence number
// when the request changes the family's 0x4/0x8 bits.
TEST_F(vpls_iff, WatcherCallbacksAndChanges) {
  unit &a = make(kIfl), &b = make(kIfl + 1);
  rtentry_t on_a = {}, on_b = {};
  on_a.rt_ifindex = kIfl;
  on_b.rt_ifindex = kIfl + 1;
  vpls_mac_learn_watcher(table_, 1, &on_a, nullptr);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_user_learnt, 0u) << "user-space learning off";
  vpls_user_learning_on = 1;
  struct {
    int op;
    rtentry_t *rt, *old;
    uint32_t a, b;
  } steps[] = {{1, &on_a, nullptr, 1, 0}, {1, &on_a, nullptr, 2, 0}, {2, &on_b, &on_a, 1, 1},
               {2, &on_b, &on_b, 1, 1},   {3, &on_b, nullptr, 1, 0}, {9, &on_a, nullptr, 1, 0}};
  for (const auto &st : steps) {
    vpls_mac_learn_watcher(table_, st.op, st.rt, st.old);
    EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_user_learnt, st.a) << st.op;
    EXPECT_EQ(vpls_iff_aux_table(kIfl + 1)->viff_user_learnt, st.b) << st.op;
  }
  EXPECT_TRUE(logged("vpls_mac_learn_watcher(): unknown op 9"));

  static vpls_ifl_record_cb fns[] = {
      [](struct vpls_rtb *, iff_t *, int, void *) {}, [](struct vpls_rtb *, iff_t *, int, void *) {},
      [](struct vpls_rtb *, iff_t *, int, void *) {}, [](struct vpls_rtb *, iff_t *, int, void *) {}};
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[0], nullptr, 1), 0);
  EXPECT_EQ(virc_data[2].fn, fns[0]) << "the last free slot";
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[0], nullptr, 1), EEXIST);
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[1], nullptr, 1), 0);
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[2], nullptr, 1), 0);
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[3], nullptr, 1), ENOMEM);
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[3], nullptr, 3), ENOENT);
  EXPECT_EQ(vpls_register_ifl_record_cb(fns[3], nullptr, 2), EINVAL);
  for (int i = 0; i < 3; i++) EXPECT_EQ(vpls_register_ifl_record_cb(fns[i], nullptr, 3), 0);

  struct iffconfig_req req = {};
  int changed = 0;
  req.ifr_flags[0] = 0x1;  // no 0x2 or 0x4: nothing moves
  ASSERT_EQ(vpls_iff_aux_change_common_data(&a.iff, &req, &changed), 0);
  req.ifr_flags[0] = 0x4;
  ASSERT_EQ(vpls_iff_aux_change_common_data(&a.iff, &req, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_seq_no, 1);
  qrv_cap_p->replica = 1;
  ASSERT_EQ(vpls_iff_aux_change_common_data(&b.iff, &req, &changed), 0);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 1)->viff_seq_no, 0) << "the backup";
}

// What is reported, in table order: 216 never, 190 only with a pseudowire
// next hop, 224 only with a single node; the counters and the engine
// attributes.
TEST_F(vpls_iff, ReportsAndCounters) {
  unit &u = make();
  struct vpls_iff_aux *a = vpls_iff_aux_table(kIfl);
  a->viff_max_learn = 8;
  a->viff_seq_no = 6;
  a->stp_index = 4;
  a->viff_l2pt_enable = 1;
  auto types = [&] {
    struct rts_msg_info recs[VIFF_NTLVS];
    const unsigned n = vpls_iff_tlv_records(&u.iff, recs);
    std::vector<uint32_t> out;
    for (unsigned i = 0; i < n; i++) out.push_back(recs[i].type);
    return out;
  };
  EXPECT_EQ(types(), (std::vector<uint32_t>{161, 162, 165, 166, 193, 194, 163, 164, 208, 209, 223, 244}));
  rnh_t pw = {};
  pw.rnh_index = 0x1234;
  pw.rnh_type = 7;
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl, &pw, 0x1a5), 0);
  EXPECT_EQ(types(), (std::vector<uint32_t>{161, 162, 165, 166, 190, 193, 194, 163, 164, 208, 209, 223, 244}));
  struct rts_msg_info recs[VIFF_NTLVS];
  ASSERT_EQ(vpls_iff_tlv_records(&u.iff, recs), 13u);
  EXPECT_EQ(recs[4].u.vpls_psudowire_nh_info.nh.idx, 0x1234u);
  EXPECT_EQ(recs[4].u.vpls_psudowire_nh_info.pw_f2, 7);
  EXPECT_EQ(recs[4].u.vpls_psudowire_nh_info.pw_f3, 0xa5);
  EXPECT_EQ(recs[0].u.ifftlv_viff_max_learn.max_learn, 8u);
  EXPECT_FALSE(vpls_iff_tlv_present(&u.iff, a, 216));
  uint32_t flags = 0;
  rnh_t *nh = nullptr;
  ASSERT_EQ(vpls_iff_get_interface_nh(kIfl, &flags, &nh), 0);
  EXPECT_EQ(nh, &pw);
  EXPECT_EQ(flags, 0x1a5u);
  EXPECT_EQ(vpls_iff_get_interface_nh(kIfl + 9, &flags, &nh), ENOENT);

  learn(u, {false, false});
  uint8_t stats[12];
  vpls_iff_aux_stats_get(&u.iff, stats);
  uint32_t v[3];
  memcpy(v, stats, sizeof v);
  EXPECT_EQ(v[0], 8u);
  EXPECT_EQ(v[1], 2u);
  EXPECT_EQ(v[2], 6u);
  vpls_user_learning_on = 1;
  a->viff_user_learnt = 5;
  vpls_iff_aux_stats_get(&u.iff, stats);
  memcpy(v, stats, sizeof v);
  EXPECT_EQ(v[1], 5u);

  uint32_t max = 0;
  uint16_t seq = 0, stp = 0;
  uint8_t l2pt = 0;
  vpls_iff_msg_attr_add(&u.iff, &max, &seq, &stp, &l2pt);
  EXPECT_EQ(max, 8u);
  EXPECT_EQ(seq, 6);
  EXPECT_EQ(stp, 4);
  EXPECT_EQ(l2pt, 1);
  u.dev.ifd_index = 0;  // the local device's units report nothing
  vpls_iff_msg_attr_add(&u.iff, &max, &seq, &stp, &l2pt);
  EXPECT_EQ(max, 0u);
  EXPECT_EQ(stp, 0);
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl, nullptr, 0), 0);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// The references VPLS routes hold, counted in private tables: units in the
// interface reference table, tokens in the flood-token reference table.
class vpls_table_refs : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    saved_ = iftable_refs;
    iftable_refs = itable32_create(0, 0);
    itable32_set_maxindex(iftable_refs, 0xfffffffe);
    if (vpls_flood_tokens == nullptr) vpls_token_init(nullptr);
  }
  void TearDown() override {
    vpls_user_learning_on = 0;
    (void)itable32_destroy(iftable_refs);
    kern_free(iftable_refs, M_ITABLE32);
    iftable_refs = saved_;
    bdt::clear();
    Rts::TearDown();
  }
  // A route of prefix length `plen` whose key begins with `key`.
  rtentry_t *route(uint16_t plen, std::vector<uint8_t> key, uint16_t flags = 0, uint32_t ifindex = 0) {
    auto &buf = routes_.emplace_back(new uint8_t[sizeof(rtentry_t) + 16]());
    auto *rt = reinterpret_cast<rtentry_t *>(buf.get());
    rt->rt_plen = plen;
    rt->rt_flags = flags;
    rt->rt_ifindex = ifindex;
    memcpy(rt->rt_prefix, key.data(), key.size());
    return rt;
  }
  // The references beyond the one a unit's index holds from its
  // allocation (which also gives the table its slot).
  static void unit(uint32_t index) { (void)itable32_insert(iftable_refs, reinterpret_cast<void *>(1), &index); }
  static uintptr_t unit_refs(uint32_t index) {
    const uintptr_t n = reinterpret_cast<uintptr_t>(itable32_lookup(iftable_refs, &index));
    return n != 0 ? n - 1 : 0;
  }
  static uintptr_t token_refs(uint32_t token) {
    return reinterpret_cast<uintptr_t>(itable32_lookup(vpls_flood_token_refs, &token));
  }
  // A prefix-51 key: four bytes, then the token shifted left by five in 24 bits.
  static std::vector<uint8_t> token_key(uint16_t bd, uint32_t token) {
    const uint32_t t = token << 5;
    return {static_cast<uint8_t>(bd >> 8), static_cast<uint8_t>(bd), 0, 0, static_cast<uint8_t>(t >> 16),
            static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
  }

  struct itable32 *saved_ = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>> routes_;
};

// Per-CE flood routes hold their unit but for 0 and 0xFFFFFFFF; an add
// takes one, a delete gives it back, a change moves none.
TEST_F(vpls_table_refs, CeFloodRoutesHoldTheirUnit) {
  struct {
    std::vector<uint8_t> key;
    uint32_t unit;
    uintptr_t held;
  } cases[] = {
      {{0, 0, 0, 0x47}, 0x47, 1},
      {{0xff, 0xff, 0xff, 0xff}, 0xffffffff, 0},
      {{0, 0, 0, 0}, 0, 0},
  };
  for (const auto &c : cases) {
    unit(c.unit);
    rtentry_t *a = route(32, c.key), *b = route(32, c.key);
    ASSERT_EQ(vpls_do_rt_based_refs(a, nullptr), 0);
    EXPECT_EQ(unit_refs(c.unit), c.held) << c.unit;
    ASSERT_EQ(vpls_do_rt_based_refs(b, a), 0);
    EXPECT_EQ(unit_refs(c.unit), c.held) << "a change moves nothing";
    ASSERT_EQ(vpls_do_rt_based_refs(nullptr, b), 0);
    EXPECT_EQ(unit_refs(c.unit), 0u) << c.unit;
  }
}

// Token-keyed routes hold bridge-domain tokens (kind 3) only; kind-1
// tokens take no reference.
TEST_F(vpls_table_refs, TokenRoutesHoldBridgeDomainTokens) {
  int obj = 0;
  uint32_t flood = 0;
  ASSERT_EQ(vpls_token_alloc(&flood, &obj, 0, VPLS_TOKEN_FLOOD), 0);
  ASSERT_EQ((flood >> 16) & 7, 3u);
  rtentry_t *a = route(51, token_key(5, flood), 0x2000), *b = route(51, token_key(5, flood), 0x2000);
  ASSERT_EQ(vpls_do_rt_based_refs(a, nullptr), 0);
  EXPECT_EQ(token_refs(flood), 1u);
  ASSERT_EQ(vpls_do_rt_based_refs(b, a), 0);
  EXPECT_EQ(token_refs(flood), 1u) << "a change moves nothing";
  ASSERT_EQ(vpls_do_rt_based_refs(nullptr, b), 0);
  EXPECT_EQ(token_refs(flood), 0u);
  vpls_token_free(flood);

  const uint32_t kind1 = 0x61;
  rtentry_t *u = route(51, token_key(5, kind1), 0x2000);
  ASSERT_EQ(vpls_do_rt_based_refs(u, nullptr), 0);
  uint16_t i = kind1;
  EXPECT_EQ(itable16_lookup(vpls_ucast_token_refs, &i), nullptr) << "kind 1 takes no reference";
  ASSERT_EQ(vpls_do_rt_based_refs(nullptr, u), 0);
}

// MACs learned by hardware hold their unit under user-space learning, and
// move it when a change moves the unit; off the hardware-learning products
// they hold no bridge domain.
TEST_F(vpls_table_refs, HardwareMacsUnderUserSpaceLearning) {
  struct bridge_domain *bd = bdt::domain(5);
  ASSERT_NE(bd, nullptr);
  unit(9);
  unit(10);
  const std::vector<uint8_t> mac = {0, 5, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
  rtentry_t *off = route(80, mac, 0, 9);
  ASSERT_EQ(vpls_do_rt_based_refs(off, nullptr), 0);
  EXPECT_EQ(unit_refs(9), 0u) << "user-space learning off";
  EXPECT_EQ(bd->bd_route_refs, 0u) << "no hardware learning on this product";
  ASSERT_EQ(vpls_do_rt_based_refs(nullptr, off), 0);

  vpls_user_learning_on = 1;
  rtentry_t *a = route(80, mac, 0, 9), *same = route(80, mac, 0, 9), *moved = route(80, mac, 0, 10);
  ASSERT_EQ(vpls_do_rt_based_refs(a, nullptr), 0);
  EXPECT_EQ(unit_refs(9), 1u);
  ASSERT_EQ(vpls_do_rt_based_refs(same, a), 0);
  EXPECT_EQ(unit_refs(9), 1u) << "the same unit";
  ASSERT_EQ(vpls_do_rt_based_refs(moved, same), 0);
  EXPECT_EQ(unit_refs(9), 0u);
  EXPECT_EQ(unit_refs(10), 1u);
  ASSERT_EQ(vpls_do_rt_based_refs(nullptr, moved), 0);
  EXPECT_EQ(unit_refs(10), 0u);
  EXPECT_EQ(bd->bd_route_refs, 0u);
}


// Learning: addresses of an instance's units in its learn tree, on their
// unit's list and as MAC routes of its table.
class vpls_learn : public vpls_iff {
 protected:
  void SetUp() override {
    vpls_iff::SetUp();
    stat0_ = vpls_stat;
  }
  void TearDown() override {
    vpls_debug = 0;
    vpls_iff::TearDown();
  }
  static struct vpls_l2addr_rec rec(uint32_t ifl, uint16_t key) {
    struct vpls_l2addr_rec r = {};
    r.ifl = ifl;
    r.len = 8;
    r.op = VPLS_L2ADDR_LEARN;
    const uint8_t addr[8] = {0, 0, 0x02, 0, 0, 0, static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    memcpy(r.addr, addr, 8);
    return r;
  }
  static struct learn_l2addr *entry(uint16_t key) {
    const struct vpls_l2addr_rec r = rec(0, key);
    return vpls_learn_lookup(get_vpls_rtb_aux(kTable), r.addr, 8);
  }
  rtentry_t *route(uint16_t key) {
    const struct vpls_l2addr_rec r = rec(0, key);
    rtentry_t *rt = rn_lookup(table_, r.addr);
    return rt != nullptr && rt->rt_plen == 64 ? rt : nullptr;
  }
  uint64_t grew(uint64_t now, uint64_t before) const { return now - before; }
  struct vpls_stat stat0_ = {};
};

// A second learn on the same unit is EEXIST and counted; on another unit
// the address moves and its route, found here or the caller's, is given
// the new unit.
TEST_F(vpls_learn, DuplicatesAndMoves) {
  unit &a = make(kIfl);
  unit &b = make(kIfl + 1);
  const struct vpls_l2addr_rec on_a = rec(kIfl, 1), on_b = rec(kIfl + 1, 1);
  ASSERT_EQ(vpls_learn_l2addr(nullptr, &on_a, nullptr), 0);
  rtentry_t *rt = route(1);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, VPLS_RT_LEARNT);
  EXPECT_EQ(rt->rt_ifindex, kIfl);
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &on_a, nullptr), EEXIST);
  EXPECT_EQ(grew(vpls_stat.vps_learn_dup, stat0_.vps_learn_dup), 1u);
  // Its limiter lets one such line through per boot, and earns no credit
  // after: the line is this case's when no duplicate came before it.
  EXPECT_EQ(logged("vpls_learn_l2addr(): identical addr and ifl existed: addr 00:00:02:00:00:00:00:01, ifl 71"),
            stat0_.vps_learn_dup == 0);

  ASSERT_EQ(vpls_learn_l2addr(nullptr, &on_b, nullptr), 0);
  EXPECT_EQ(grew(vpls_stat.vps_learn_moved, stat0_.vps_learn_moved), 1u);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_num_learnt, 0u) << "the old entry left its unit";
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 1)->viff_num_learnt, 1u);
  ASSERT_NE(route(1), nullptr);
  EXPECT_EQ(route(1)->rt_ifindex, kIfl + 1) << "the route follows the address";
  EXPECT_EQ(entry(1)->la_rt, route(1));
  EXPECT_EQ(get_vpls_rtb_aux(kTable)->vaux_num_learnt, 1u);

  // The software path passes the route it found: it follows the address
  // to its new unit too.
  rtentry_t *found = route(1);
  ASSERT_EQ(found->rt_ifindex, kIfl + 1);
  ASSERT_EQ(vpls_learn_l2addr(nullptr, &on_a, found), 0);
  found = route(1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(entry(1)->la_rt, found);
  EXPECT_EQ(entry(1)->la_ifl, kIfl);
  EXPECT_EQ(found->rt_ifindex, kIfl) << "the route follows the address";
  (void)a;
  (void)b;

  // A static entry holds its address; unknown units and long addresses
  // are refused.
  found->rt_flags |= VPLS_RTF_STATIC;
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &on_b, nullptr), EINVAL);
  EXPECT_EQ(grew(vpls_stat.vps_learn_static, stat0_.vps_learn_static), 1u);
  const struct vpls_l2addr_rec nowhere = rec(999, 2);
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &nowhere, nullptr), ENOENT);
  EXPECT_EQ(grew(vpls_stat.vps_noiff, stat0_.vps_noiff), 1u);
  struct vpls_l2addr_rec long_one = rec(kIfl, 3);
  long_one.len = VPLS_L2ADDR_MAX + 1;
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &long_one, nullptr), EINVAL);
}

// With an instance limit of 2 a third address is ENOMEM at the "Instance"
// limit, and a unit's limit at "Interface"; a static source MAC makes room
// first. A unit whose status is down learns only static sources.
TEST_F(vpls_learn, LimitsAndDownUnits) {
  unit &u = make(kIfl);
  struct vpls_rtb_aux *inst = get_vpls_rtb_aux(kTable);
  inst->vaux_max_learnt = 2;
  vpls_debug = 1;
  for (uint16_t k : {10, 11}) {
    const struct vpls_l2addr_rec r = rec(kIfl, k);
    ASSERT_EQ(vpls_learn_l2addr(nullptr, &r, nullptr), 0) << k;
  }
  const struct vpls_l2addr_rec third = rec(kIfl, 12);
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &third, nullptr), ENOMEM);
  EXPECT_TRUE(logged("over ifl 71; total 2 MACs in table vpls-9 - Instance limit reached"));
  EXPECT_EQ(grew(vpls_stat.vps_learn_limit, stat0_.vps_learn_limit), 1u);
  EXPECT_EQ(entry(12), nullptr);

  // A static source MAC route (as the logical-tunnel peer's) ages one out.
  rnh_t *discard = rt_table_perm_nh(table_, RNH_DISCARD);
  rtentry_t *smac = rt_add(table_, 64, third.addr, 0, VPLS_RT_STATIC_SMAC, kIfl, VPLS_RTF_STATIC, discard, nullptr);
  ASSERT_NE(smac, nullptr);
  ASSERT_EQ(vpls_learn_l2addr(nullptr, &third, smac), 0);
  EXPECT_EQ(entry(10), nullptr) << "the lowest key made room";
  EXPECT_EQ(route(10), nullptr);
  EXPECT_NE(entry(11), nullptr);
  EXPECT_EQ(entry(12)->la_rt, smac);
  EXPECT_EQ(inst->vaux_num_learnt, 2u);

  // The unit's own limit.
  inst->vaux_max_learnt = 100;
  vpls_iff_aux_table(kIfl)->viff_max_learn = 2;
  const struct vpls_l2addr_rec more = rec(kIfl, 13);
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &more, nullptr), ENOMEM);
  EXPECT_TRUE(logged("Interface limit reached"));
  vpls_iff_aux_table(kIfl)->viff_max_learn = 0;

  // Down: nothing but static sources.
  vpls_iff_aux_table(kIfl)->viff_status_down = 1;
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &more, nullptr), EACCES);
  EXPECT_EQ(grew(vpls_stat.vps_learn_denied, stat0_.vps_learn_denied), 1u);
  rtentry_t *smac13 = rt_add(table_, 64, more.addr, 0, VPLS_RT_STATIC_SMAC, kIfl, VPLS_RTF_STATIC, discard, nullptr);
  ASSERT_NE(smac13, nullptr);
  EXPECT_EQ(vpls_learn_l2addr(nullptr, &more, smac13), 0);
  vpls_iff_aux_table(kIfl)->viff_status_down = 0;
  (void)u;

  // A tree of static entries only has nothing to age.
  rt_delete(table_, entry(11)->la_rt);
  entry(11)->la_rt = nullptr;
  free_learn_l2addr(entry(11), 0);
  EXPECT_EQ(vpls_ageout_random_learnt_routes(inst, 1), ENOENT);
  EXPECT_NE(entry(12), nullptr);
  EXPECT_NE(entry(13), nullptr);
}

// After a switchover an instance over its limit loses its lowest keys.
TEST_F(vpls_learn, SwitchoverAgesTheLowestKeys) {
  make(kIfl);
  struct vpls_rtb_aux *inst = get_vpls_rtb_aux(kTable);
  inst->vaux_max_learnt = 6000;
  for (uint16_t k = 0; k < 6000; k++) {
    const struct vpls_l2addr_rec r = rec(kIfl, static_cast<uint16_t>(5999 - k));
    ASSERT_EQ(vpls_learn_l2addr(nullptr, &r, nullptr), 0) << k;
  }
  inst->vaux_max_learnt = 5000;
  EXPECT_EQ(sysctl_mastership_vpls(nullptr), 0);
  EXPECT_EQ(inst->vaux_num_learnt, 5000u);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_num_learnt, 5000u);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 5001u);
  EXPECT_EQ(entry(999), nullptr);
  EXPECT_NE(entry(1000), nullptr);
  EXPECT_EQ(grew(vpls_stat.vps_aged, stat0_.vps_aged), 1000u);
}

// A daemon's MAC routes are booked: an add learns the address with the
// route, a delete drops the entry and leaves the route to the caller, a
// flush deletes both; under user-space learning nothing is booked.
TEST_F(vpls_learn, RouteRequestsAreBooked) {
  make(kIfl);
  rnh_t *discard = rt_table_perm_nh(table_, RNH_DISCARD);
  const struct vpls_l2addr_rec r = rec(kIfl, 20);
  rtentry_t *rt = rt_add(table_, 64, r.addr, 0, VPLS_RT_LEARNT, kIfl, 0, discard, nullptr);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt_request_vpls_update(table_, 1, rt, nullptr), 0);
  ASSERT_NE(entry(20), nullptr);
  EXPECT_EQ(entry(20)->la_rt, rt);
  EXPECT_EQ(rt_request_vpls_update(table_, 1, rt, nullptr), EEXIST);
  EXPECT_EQ(rt_request_vpls_update(table_, 3, nullptr, rt), 0);
  EXPECT_EQ(entry(20), nullptr);
  EXPECT_EQ(route(20), rt) << "the caller deletes the route";
  rtentry_t *flood = rt_add(table_, 64, rec(0, 21).addr, 0, VPLS_RT_LEARNT, kIfl, VPLS_RTF_NOT_LEARNT, discard,
                            nullptr);
  ASSERT_NE(flood, nullptr);
  EXPECT_EQ(rt_request_vpls_update(table_, 1, flood, nullptr), 0);
  EXPECT_EQ(entry(21), nullptr) << "not a learned MAC";
  vpls_user_learning_on = 1;
  EXPECT_EQ(rt_request_vpls_update(table_, 1, rt, nullptr), 0);
  EXPECT_EQ(entry(20), nullptr);
  vpls_user_learning_on = 0;

  ASSERT_EQ(rt_request_vpls_update(table_, 1, rt, nullptr), 0);
  EXPECT_EQ(delete_learnt_routes(table_, 7), 0);
  EXPECT_EQ(entry(20), nullptr);
  EXPECT_EQ(route(20), nullptr);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_num_learnt, 0u);
  EXPECT_NE(route(21), nullptr) << "the flush keeps routes that are not learned MACs";
  rt_delete(table_, route(21));
}

// A unit's delete takes every address learned on it, static ones too; a
// backup keeps them but on VPN-tunnel units.
TEST_F(vpls_learn, UnitDeleteTakesEveryAddress) {
  unit &u = make(kIfl);
  learn(u, {true, false});
  qrv_cap_p->replica = 1;
  EXPECT_EQ(vpls_learn_iff_delete(&u.iff), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_num_learnt, 2u) << "a backup flushes only VPN-tunnel units";
  qrv_cap_p->replica = 0;
  EXPECT_EQ(vpls_learn_iff_delete(&u.iff), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_num_learnt, 0u);
  EXPECT_EQ(get_vpls_rtb_aux(kTable)->vaux_num_learnt, 0u);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 1u);
  EXPECT_EQ(vpls_learn_iff_delete(nullptr), EINVAL);
  iff_t bare = {};
  EXPECT_EQ(vpls_learn_iff_delete(&bare), EINVAL);
}

// A changed next hop moves the entry's route, with the answer's flag.
TEST_F(vpls_learn, RepointMovesTheRoute) {
  make(kIfl);
  const struct vpls_l2addr_rec r = rec(kIfl, 30);
  ASSERT_EQ(vpls_learn_l2addr(nullptr, &r, nullptr), 0);
  struct learn_l2addr *e = entry(30);
  rtentry_t *old = e->la_rt;
  rnh_t *reject = rt_table_perm_nh(table_, RNH_REJECT);
  ASSERT_EQ(change_learn_l2addr(e, reject, 0x10), 0);
  EXPECT_NE(e->la_rt, old);
  EXPECT_EQ(e->la_rt, route(30));
  EXPECT_EQ(route(30)->rt_nh, reject);
  EXPECT_TRUE(route(30)->rt_flags & VPLS_RTF_NH_FLAG);
  char text[256];
  print_vpls_l2_addr(r.addr, 8, text, sizeof text);
  EXPECT_STREQ(text, "00:00:02:00:00:00:00:1e");
  print_vpls_l2_addr(r.addr, 8, text, 9);
  EXPECT_STREQ(text, "00:00:02");
}


// Flood next hops composed from an instance's CE units and VE sites.
class vpls_flood : public vpls_learn {
 protected:
  void SetUp() override {
    vpls_learn::SetUp();
    qrv_product_type = 6;  // not one of the hardware-learning products
    // Flood next hops replicate: a change needs the replicated record.
    if (rts_ifstate_methods_of(RTS_IFSTATE_RTB) == nullptr) rts_rt_ifstate_init(nullptr);
    vpls_rtb_of(table_)->vrtb_flags &= ~VRTB_F_BD;  // a plain instance has the all-CE flood
  }
  void TearDown() override {
    vpls_user_flood_nh_on = 1;
    vpls_learn::TearDown();
    for (rnh_t *nh : own_) rnh_unhold(nh);
    own_.clear();
    unit_nhs().clear();
  }
  static std::map<uint32_t, rnh_t *> &unit_nhs() {
    static std::map<uint32_t, rnh_t *> m;
    return m;
  }
  static int ce_nhrequest(struct rtb *, iff_t *, int kind, uint8_t, uint8_t, const void *, uint32_t, uint32_t ifl,
                          uint8_t, void *, const uint8_t *, rnh_t **out) {
    *out = kind == 2 && unit_nhs().count(ifl) != 0 ? unit_nhs()[ifl] : nullptr;
    return *out != nullptr ? 0 : EINVAL;
  }
  static constexpr struct iff_procs ce_procs = {nullptr, ce_nhrequest, nullptr, nullptr, nullptr, nullptr};
  // A unit's own next hop, held by the test.
  rnh_t *own_nh() {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    rnh_attach(nh);
    rnh_hold(nh);
    own_.push_back(nh);
    return nh;
  }
  unit &ce(uint32_t index) {
    unit &u = make(index);
    u.iff.iff_procs = &ce_procs;
    unit_nhs()[index] = own_nh();
    return u;
  }
  static std::vector<uint32_t> members(const rnh_t *nh) {
    const auto *f = reinterpret_cast<const struct rnh_flood *>(nh);
    return nh != nullptr ? std::vector<uint32_t>(f->rnhf_members, f->rnhf_members + f->rnhf_count)
                         : std::vector<uint32_t>{};
  }
  static struct vpls_ce_nh *element(uint32_t ifl) {
    for (struct vpls_ce_nh *c = get_vpls_rtb_aux(kTable)->vaux_flood.ces; c != nullptr; c = c->next)
      if (c->ifl == ifl) return c;
    return nullptr;
  }
  rtentry_t *ce_route(uint32_t ifl) {
    const uint8_t k[8] = {static_cast<uint8_t>(ifl >> 24), static_cast<uint8_t>(ifl >> 16),
                          static_cast<uint8_t>(ifl >> 8), static_cast<uint8_t>(ifl)};
    rtentry_t *rt = rn_lookup(table_, k);
    return rt != nullptr && rt->rt_plen == 32 ? rt : nullptr;
  }
  std::vector<rnh_t *> own_;
};

// Split horizon: with CEs A and B and VE V, A floods to V then B, B to V
// then A, and the all-CE list (the default route) holds B then A; the
// exclusion flag leaves A with V; an emptied list points A's route at
// discard; references come back when everything is gone. With the switch
// on (the default) nothing is built.
TEST_F(vpls_flood, SplitHorizonLists) {
  unit &a = ce(kIfl);
  unit &b = ce(kIfl + 1);
  make(kIfl + 2);
  rnh_t *pw = own_nh();
  const uint32_t A = unit_nhs()[kIfl]->rnh_index, B = unit_nhs()[kIfl + 1]->rnh_index, V = pw->rnh_index;
  const uint32_t refs_a = unit_nhs()[kIfl]->rnh_refcnt, refs_v = pw->rnh_refcnt;
  EXPECT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  EXPECT_EQ(element(kIfl), nullptr) << "the daemon installs flood next hops";
  vpls_user_flood_nh_on = 0;

  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 1), 0);
  EXPECT_EQ(vpls_CE_nexthop_record(&b.iff, 1), EEXIST);
  EXPECT_EQ(vpls_CE_nexthop_record(&b.iff, 2), 0);
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0x10), 0);
  EXPECT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0x10), EEXIST);
  EXPECT_EQ(members(element(kIfl)->flood_nh), (std::vector<uint32_t>{V, B}));
  EXPECT_EQ(members(element(kIfl + 1)->flood_nh), (std::vector<uint32_t>{V, A}));
  const struct vpls_flood_state &s = get_vpls_rtb_aux(kTable)->vaux_flood;
  EXPECT_EQ(members(s.all_ce_nh), (std::vector<uint32_t>{B, A}));
  ASSERT_NE(ce_route(kIfl), nullptr);
  EXPECT_EQ(ce_route(kIfl)->rt_nh, element(kIfl)->flood_nh);
  EXPECT_EQ(ce_route(kIfl)->rt_flags & 0x2020, 0x0020);
  EXPECT_EQ(ce_route(kIfl)->rt_type, 3);
  const uint8_t any[8] = {0x7f};
  EXPECT_EQ(rn_lookup(table_, any)->rt_nh, s.all_ce_nh) << "the default route floods to every CE";
  EXPECT_EQ(element(kIfl)->flood_nh->rnh_type, RNH_FLOOD);

  // The exclusion flag: CEs leave one another out.
  vpls_rtb_of(table_)->vrtb_flags |= VRTB_F_ALL_CES;
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 3, 0), 0);
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0), 0);
  EXPECT_EQ(members(element(kIfl)->flood_nh), (std::vector<uint32_t>{V}));
  vpls_rtb_of(table_)->vrtb_flags &= ~VRTB_F_ALL_CES;

  // V and B gone: A's list is empty and its route discards.
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 3, 0), 0);
  EXPECT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 3, 0), ENOENT);
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 3), 0);
  EXPECT_EQ(vpls_CE_nexthop_record(&b.iff, 2), ENOENT);
  EXPECT_EQ(ce_route(kIfl + 1), nullptr) << "B's route went with it";
  ASSERT_NE(ce_route(kIfl), nullptr);
  EXPECT_EQ(ce_route(kIfl)->rt_nh, rt_table_perm_nh(table_, RNH_DISCARD));
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
  EXPECT_EQ(ce_route(kIfl), nullptr);
  EXPECT_EQ(rn_lookup(table_, any)->rt_nh, rt_table_perm_nh(table_, RNH_DISCARD)) << "the default route stays";
  EXPECT_EQ(unit_nhs()[kIfl]->rnh_refcnt, refs_a) << "references balance";
  EXPECT_EQ(pw->rnh_refcnt, refs_v);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 1u);
}

// The flood next hop of a private unit takes its index from the private
// range, as the unit's other next hops do.
TEST_F(vpls_flood, APrivateUnitFloodsThroughAPrivateNextHop) {
  vpls_user_flood_nh_on = 0;
  unit &a = ce(kIfl);
  a.ifl.ifl_kflags |= IFLK_PRIVATE;
  unit &b = ce(kIfl + 1);
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 1), 0);
  ASSERT_NE(element(kIfl)->flood_nh, nullptr);
  ASSERT_NE(element(kIfl + 1)->flood_nh, nullptr);
  EXPECT_TRUE(element(kIfl)->flood_nh->rnh_kflags & RNHKF_PRIVATE);
  EXPECT_FALSE(element(kIfl + 1)->flood_nh->rnh_kflags & RNHKF_PRIVATE);
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 3), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
}

// An instance's record removed with its elements in place takes each out
// as its unit's delete would: the CE routes go and every reference the
// elements held comes back.
TEST_F(vpls_flood, RemovingTheRecordTakesOutEveryElement) {
  unit &a = ce(kIfl);
  unit &b = ce(kIfl + 1);
  make(kIfl + 2);
  rnh_t *pw = own_nh();
  const uint32_t refs_a = unit_nhs()[kIfl]->rnh_refcnt, refs_b = unit_nhs()[kIfl + 1]->rnh_refcnt,
                 refs_v = pw->rnh_refcnt;
  vpls_user_flood_nh_on = 0;
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 1), 0);
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0x10), 0);
  ASSERT_NE(ce_route(kIfl), nullptr);
  ASSERT_EQ(vpls_rtb_aux_op(table_, 3), 0);
  EXPECT_EQ(get_vpls_rtb_aux(kTable), nullptr);
  EXPECT_EQ(ce_route(kIfl), nullptr);
  EXPECT_EQ(ce_route(kIfl + 1), nullptr);
  EXPECT_EQ(unit_nhs()[kIfl]->rnh_refcnt, refs_a);
  EXPECT_EQ(unit_nhs()[kIfl + 1]->rnh_refcnt, refs_b);
  EXPECT_EQ(pw->rnh_refcnt, refs_v);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 1u);
  ASSERT_EQ(vpls_rtb_aux_op(table_, 1), 0);  // the table's own delete removes it again
}

// A VE unit that has lost its family is still found in its instance, so
// its element can be checked and removed; only an add needs the family.
TEST_F(vpls_flood, AVeWithoutItsFamilyIsFoundInItsInstance) {
  unit &a = ce(kIfl);
  unit &v = make(kIfl + 2);
  rnh_t *pw = own_nh();
  vpls_user_flood_nh_on = 0;
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0), 0);
  EXPECT_EQ(members(element(kIfl)->flood_nh), (std::vector<uint32_t>{static_cast<uint32_t>(pw->rnh_index)}));
  struct vpls_rtb_aux *found = nullptr;
  EXPECT_NE(get_vpls_VE_interface(0, kIfl + 2, &found), nullptr);
  EXPECT_EQ(found, get_vpls_rtb_aux(kTable));
  EXPECT_EQ(get_vpls_VE_interface(0, kIfl + 7, &found), nullptr);
  v.ifl.ifl_iffs = nullptr;
  EXPECT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 2, 0), 0);
  EXPECT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0), ENOENT) << "an add needs the family";
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, nullptr, 3, 0), 0);
  EXPECT_EQ(vpls_VE_nexthop_record(kIfl + 2, nullptr, 2, 0), ENOENT);
  EXPECT_EQ(ce_route(kIfl)->rt_nh, rt_table_perm_nh(table_, RNH_DISCARD)) << "A floods to nobody now";
  v.ifl.ifl_iffs = &v.iff;
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
}

// A token-keyed instance keys its flood routes by token: 51 bits, flags
// 0x2020.
// A flush of a unit's learned MACs lasts until every client has seen the
// deletes of their routes; configured entries, and learning in user space,
// leave nothing to wait for.
TEST_F(vpls_flood, AFlushEndsWhenEveryClientHasSeenItsDeletes) {
  route_clients_init();
  unit &u = ce(kIfl);
  struct rts_ifcl *engine = nullptr;
  ASSERT_EQ(rts_ifstate_client_open(&engine, IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_RT, 0, 0, 0, "fe"), 0);
  auto drain = [&] {
    while (struct rts_ifstate *r = rts_ifstate_get_next(engine)) rts_ifstate_dispose(r, engine);
  };
  learn(u, {true, false, false});
  drain();
  struct vpls_iff_aux *a = vpls_iff_aux_table(kIfl);
  const struct rts_msg_info flush = tlv(244, 1);
  int changed = 0;
  ASSERT_EQ(vpls_iff_set_tlv(&u.iff, a, &flush, &changed), 0);
  EXPECT_EQ(kept(u), (std::vector<size_t>{0}));
  EXPECT_EQ(a->viff_flush_count, 2u) << "two deletes the engine has still to see";
  EXPECT_EQ(a->viff_mac_flush, 1) << "the flush runs while they wait";
  drain();
  EXPECT_EQ(a->viff_flush_count, 0u);
  EXPECT_EQ(a->viff_mac_flush, 0) << "every delete was seen: the flush is over";

  vpls_user_learning_on = 1;
  struct vpls_l2addr_rec r = {};
  r.ifl = kIfl;
  r.len = 8;
  const uint8_t addr[8] = {0, 0, 0x02, 0, 0, 0, 0x44, 0x44};
  memcpy(r.addr, addr, 8);
  vpls_user_learning_on = 0;
  ASSERT_EQ(vpls_learn_l2addr(nullptr, &r, nullptr), 0);
  drain();
  vpls_user_learning_on = 1;
  const int e = vpls_delete_iff_learnt_routes(&u.iff, -1, 1);
  EXPECT_TRUE(e == 0 || e == ENOENT) << e;
  EXPECT_EQ(kept(u), (std::vector<size_t>{0}));
  EXPECT_EQ(a->viff_flush_count, 0u) << "learning in user space counts nothing";
  vpls_user_learning_on = 0;
  drain();
  rts_ifstate_client_close(engine);
}

TEST_F(vpls_flood, TokenKeyedRoutes) {
  unit &a = ce(kIfl);
  vpls_user_flood_nh_on = 0;
  struct vpls_rtb *v = vpls_rtb_of(table_);
  v->vrtb_flags |= VRTB_F_TOKENS;
  v->vrtb_default_token = 0x30005;
  make(kIfl + 2);
  rnh_t *pw = own_nh();
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  const uint32_t t = 0x30005u << 5;
  const uint8_t k[8] = {0, 0, 0, 0, static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
  rtentry_t *rt = rn_lookup(table_, k);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_plen, 51);
  EXPECT_EQ(rt->rt_flags & 0x2020, 0x2020);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_FLOOD);
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
  ASSERT_EQ(vpls_VE_nexthop_record(kIfl + 2, pw, 3, 0), 0);
  v->vrtb_flags &= ~VRTB_F_TOKENS;
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 1u);
}


// Units of a token-keyed bridge-domain instance, made as a family handler
// makes them: op 1, then the common add.
class vpls_iff_tokens : public vpls_flood {
 protected:
  void SetUp() override {
    vpls_flood::SetUp();
    start(RTS_IFS_BD, rts_bd_ifstate_init);
    start(RTS_IFS_IFBD, rts_ifbd_ifstate_init);
    v_ = vpls_rtb_of(table_);
    v_->vrtb_flags |= VRTB_F_BD | VRTB_F_TOKENS;
    bd_ = bdt::domain(5, kTable, "bd-5", true);
    ASSERT_NE(bd_, nullptr);
  }
  void TearDown() override {
    qrv_cap_p->replica = 0;
    rts_set_current_rtcb(nullptr);
    for (auto &u : units_) {
      const struct vpls_iff_aux *a = vpls_iff_aux_table(u->ifl.ifl_index);
      const uint32_t token = a != nullptr && (u->iff.iff_flags & IFF_VPLS_TOKEN) ? a->viff_token : 0;
      vpls_iff_aux_delete_common_data(&u->iff);
      if (token != 0) vpls_token_free(token);  // as the family's replication record would
    }
    (void)vpls_register_ifl_record_cb(heard, nullptr, 3);
    v_->vrtb_flags &= ~VRTB_F_TOKENS;
    vpls_flood::TearDown();
  }
  int common_add(unit &u, std::vector<struct rts_msg_info> tlvs, int *changed = nullptr) {
    tlvs_.push_back(std::move(tlvs));
    std::vector<struct rts_msg_info *> p;
    for (auto &t : tlvs_.back()) p.push_back(&t);
    return vpls_iff_aux_add_common_data(&u.iff, p.data(), changed, static_cast<uint32_t>(p.size()));
  }
  static rtentry_t *token_route(struct rtb *rtb, uint16_t bd, uint16_t mg, uint32_t token) {
    const uint32_t t = token << 5;
    const uint8_t k[8] = {static_cast<uint8_t>(bd >> 8), static_cast<uint8_t>(bd), static_cast<uint8_t>(mg >> 8),
                          static_cast<uint8_t>(mg), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                          static_cast<uint8_t>(t)};
    rtentry_t *rt = rn_lookup(rtb, k);
    return rt != nullptr && rt->rt_plen == 51 ? rt : nullptr;
  }
  static std::vector<uint32_t> listed(int which) {
    std::vector<uint32_t> out;
    EXPECT_EQ(vpls_walk_rt_inst_ifls(kTable, which,
                                     [](struct ifl *ifl, void *arg) {
                                       static_cast<std::vector<uint32_t> *>(arg)->push_back(ifl->ifl_index);
                                       return 0;
                                     },
                                     &out),
              0);
    return out;
  }
  static std::vector<std::pair<uint32_t, int>> &heard_ops() {
    static std::vector<std::pair<uint32_t, int>> h;
    return h;
  }
  static void heard(struct vpls_rtb *, struct iff *iff, int op, void *) {
    heard_ops().emplace_back(iff->iff_ifl->ifl_index, op);
  }
  struct vpls_rtb *v_ = nullptr;
  struct bridge_domain *bd_ = nullptr;
  std::deque<std::vector<struct rts_msg_info>> tlvs_;
};

// The master's first unit gets unicast token 97, the family's token flag,
// a place on the instance's list (the record callbacks hear it) and its
// token route {domain 5, no mesh group, 97 << 5}/51, type 7, flags 0x2020,
// through the unit's own next hop; a trunk's route key begins 0xffff; a VE
// unit is listed but has no route until it has a pseudowire. Status down
// takes the route and the list place away, up brings them back. The
// common delete leaves the token reserved: the next unit does not get it.
TEST_F(vpls_iff_tokens, CommonAddGivesTokensListsAndRoutes) {
  heard_ops().clear();
  ASSERT_EQ(vpls_register_ifl_record_cb(heard, nullptr, 1), 0);
  unit &a = ce(kIfl);
  int changed = 0;
  ASSERT_EQ(common_add(a, {tlv(224, 5)}, &changed), 0);
  const struct vpls_iff_aux *ra = vpls_iff_aux_table(kIfl);
  EXPECT_EQ(ra->viff_token, 97u);
  EXPECT_TRUE(a.iff.iff_flags & IFF_VPLS_TOKEN);
  EXPECT_EQ(vpls_get_ucast_token(&a.iff), 97u);
  EXPECT_EQ(changed, 2) << "the STP attach and the token";
  rtentry_t *rt = token_route(table_, 5, 0xffff, 97);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(ra->viff_token_rt, rt);
  EXPECT_EQ(rt->rt_type, 7);
  EXPECT_EQ(rt->rt_flags & 0x2020, 0x2020);
  EXPECT_EQ(rt->rt_ifindex, kIfl);
  EXPECT_EQ(rt->rt_nh, unit_nhs()[kIfl]);
  struct if_idx_obj objs[3] = {};
  ASSERT_EQ(vpls_iff_addi_objs(&a.iff, objs), 2u) << "no STP index off the STP products";
  EXPECT_EQ(objs[0].io_slot, VIFF_ADDI_TOKEN);
  EXPECT_EQ(objs[0].io_value, 97u);
  EXPECT_EQ(objs[1].io_slot, VIFF_ADDI_TOKEN_NH);
  EXPECT_EQ(objs[1].io_value, static_cast<uint32_t>(unit_nhs()[kIfl]->rnh_index));

  unit &trunk = ce(kIfl + 1);
  ASSERT_EQ(common_add(trunk, {}), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 1)->viff_token, 98u);
  EXPECT_NE(token_route(table_, 0xffff, 0xffff, 98), nullptr) << "no single domain: the key begins 0xffff";
  unit &ve = make(kIfl + 2, 0);
  ASSERT_EQ(common_add(ve, {tlv(224, 5)}), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 2)->viff_token, 99u);
  EXPECT_EQ(token_route(table_, 5, 0xffff, 99), nullptr);
  EXPECT_EQ(listed(1), (std::vector<uint32_t>{kIfl, kIfl + 1}));
  EXPECT_EQ(listed(2), (std::vector<uint32_t>{kIfl + 2}));
  EXPECT_EQ(listed(3), (std::vector<uint32_t>{kIfl, kIfl + 1, kIfl + 2}));
  EXPECT_EQ(vpls_walk_rt_inst_ifls(kTable + 40, 3, [](struct ifl *, void *) { return 0; }, nullptr), -1);
  EXPECT_EQ(vpls_walk_rt_inst_ifls(kTable, 3, [](struct ifl *, void *) { return 1; }, nullptr), 1);

  // Down and up again.
  ASSERT_EQ(vpls_iff_set_tlv(&a.iff, vpls_iff_aux_table(kIfl), &tlvs_.emplace_back(1, tlv(165, 1)).back(), nullptr), 0);
  EXPECT_EQ(token_route(table_, 5, 0xffff, 97), nullptr);
  EXPECT_EQ(listed(1), (std::vector<uint32_t>{kIfl + 1}));
  ASSERT_EQ(vpls_iff_set_tlv(&a.iff, vpls_iff_aux_table(kIfl), &tlvs_.emplace_back(1, tlv(165, 0)).back(), nullptr), 0);
  EXPECT_NE(token_route(table_, 5, 0xffff, 97), nullptr);
  EXPECT_EQ(listed(1), (std::vector<uint32_t>{kIfl + 1, kIfl}));

  // The common delete: no route, off the list, the token still reserved.
  vpls_iff_aux_delete_common_data(&a.iff);
  EXPECT_EQ(token_route(table_, 5, 0xffff, 97), nullptr);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_token_rt, nullptr);
  EXPECT_EQ(listed(3), (std::vector<uint32_t>{kIfl + 1, kIfl + 2}));
  uint16_t bd = 0;
  EXPECT_EQ(vpls_iff_ifbd_index(kIfl + 2, &bd), 0);
  EXPECT_EQ(bd, 5);
  EXPECT_EQ(vpls_iff_ifbd_index(kIfl + 1, &bd), -1) << "a trunk is bound to no single domain";
  EXPECT_EQ(vpls_iff_ifbd_index(kIfl, &bd), 1) << "bound, its node gone: the engine message logs it";
  unit &d = ce(kIfl + 3);
  ASSERT_EQ(common_add(d, {}), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 3)->viff_token, 100u) << "97 stays reserved until it is freed";
  const std::vector<std::pair<uint32_t, int>> want = {{kIfl, 1}, {kIfl + 1, 1}, {kIfl + 2, 1}, {kIfl, 3},
                                                      {kIfl, 1}, {kIfl, 3},     {kIfl + 3, 1}};
  EXPECT_EQ(heard_ops(), want);
  vpls_token_free(97);
  a.iff.iff_flags &= ~IFF_VPLS_TOKEN;
}

// A unit of a device that has an STP entry inherits the device's index
// in the common add, and says so when spanning-tree tracing is on.
TEST_F(vpls_iff_tokens, TheCommonAddInheritsTheDevicesStpIndex) {
  const int product = qrv_product_type;
  qrv_product_type = 34;  // runs spanning tree
  start(RTS_IFS_STP, rts_stp_ifstate_init);
  struct stp_ifr k = {};
  strncpy(k.name, "ge-1/0/0", sizeof k.name);
  const struct stp_params p = {};
  struct stp_entry *e = nullptr;
  ASSERT_EQ(stp_alloc_idx(&k, 3, 0, &p, 0, &e), 0);
  ASSERT_NE(e->index, 0);
  unit &a = ce(kIfl);
  a.dev.ifd_stp_index = e->index;
  stp_kernel_debug = 1;
  const int added = common_add(a, {tlv(224, 5)});
  stp_kernel_debug = 0;
  ASSERT_EQ(added, 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->stp_index, e->index);
  EXPECT_TRUE(logged("vpls_iff_stp_attach: if-name ge-1/0/0.5 STP index " + std::to_string(e->index)));
  EXPECT_TRUE(logged("Attached IFF to STP"));
  a.dev.ifd_stp_index = 0;
  const uint16_t index = e->index;
  ASSERT_EQ(stp_delete_idx(index), 0);
  stp_remove_idx(index);
  qrv_product_type = product;
}

// A TLV that fails the common add gives the token back at once, takes the
// unit off the list and removes its route; the unit's STP attach stands
// undone. The backup takes the token and the route's next-hop index that
// the master chose from the request's additional information.
TEST_F(vpls_iff_tokens, FailedAddsAndTheBackup) {
  unit &a = ce(kIfl);
  EXPECT_EQ(common_add(a, {tlv(224, 5), tlv(165, 2)}), EINVAL);
  EXPECT_FALSE(a.iff.iff_flags & IFF_VPLS_TOKEN);
  EXPECT_EQ(vpls_iff_aux_table(kIfl)->viff_token, 0u);
  EXPECT_EQ(token_route(table_, 5, 0xffff, 97), nullptr);
  EXPECT_EQ(listed(3), std::vector<uint32_t>{});
  EXPECT_EQ(vpls_token_lookup(97), nullptr);
  unit &b = ce(kIfl + 1);
  ASSERT_EQ(common_add(b, {}), 0);
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 1)->viff_token, 97u) << "the failed add's token was freed";

  // The backup, inside the master's family request.
  struct if_idx_obj addi[IFF_ADDI_OBJS] = {};
  addi[VIFF_ADDI_TOKEN] = {5, VIFF_ADDI_TOKEN, 300};
  addi[VIFF_ADDI_TOKEN_NH] = {5, VIFF_ADDI_TOKEN_NH, 4242};
  struct rtcb rp = {};
  rp.rtcb_type = RTCB_TYPE_IFF;
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  static uint32_t asked;
  asked = 0;
  static constexpr struct iff_procs backup_procs = {
      nullptr,
      [](struct rtb *rtb, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t index, uint32_t, uint8_t, void *,
         const uint8_t *, rnh_t **out) {
        asked = index;
        *out = rt_table_perm_nh(rtb, RNH_DISCARD);
        return 0;
      },
      nullptr, nullptr, nullptr, nullptr};
  unit &c = make(kIfl + 2);
  c.iff.iff_procs = &backup_procs;
  qrv_cap_p->replica = 1;
  rts_set_current_rtcb(&rp);
  ASSERT_EQ(common_add(c, {tlv(224, 5)}), 0);
  rts_set_current_rtcb(nullptr);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 2)->viff_token, 300u);
  EXPECT_EQ(vpls_token_lookup(300), &c.iff);
  EXPECT_EQ(asked, 4242u);
  EXPECT_NE(token_route(table_, 5, 0xffff, 300), nullptr);
}

// A bridge-core unit that cannot become a VE member (its family is not
// found by its index) gives EOPNOTSUPP and leaves no token route behind;
// once its family is found it joins and keeps its route.
TEST_F(vpls_iff_tokens, FailedBridgeCoreMemberWithdrawsItsTokenRoutes) {
  unit &core = ce(kIfl + 3);
  ASSERT_EQ(common_add(core, {tlv(224, 5)}), 0);
  const uint32_t token = vpls_iff_aux_table(kIfl + 3)->viff_token;
  ASSERT_NE(token_route(table_, 5, 0xffff, token), nullptr);
  vpls_user_flood_nh_on = 0;
  core.ifl.ifl_iffs = nullptr;  // the unit's family cannot be looked up
  EXPECT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 1), EOPNOTSUPP);
  core.ifl.ifl_iffs = &core.iff;
  EXPECT_EQ(token_route(table_, 5, 0xffff, token), nullptr);
  EXPECT_EQ(vpls_iff_aux_table(kIfl + 3)->viff_token_rt, nullptr);
  EXPECT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 2), ENOENT) << "no VE element was left";

  unit &other = ce(kIfl + 4);
  ASSERT_EQ(common_add(other, {tlv(224, 5)}), 0);
  const uint32_t t2 = vpls_iff_aux_table(kIfl + 4)->viff_token;
  ASSERT_EQ(vpls_bridge_core_nexthop_record(&other.iff, 1), 0);
  EXPECT_NE(token_route(table_, 5, 0xffff, t2), nullptr) << "a member keeps its route";
  EXPECT_EQ(vpls_bridge_core_nexthop_record(&other.iff, 2), 0);
  ASSERT_EQ(vpls_bridge_core_nexthop_record(&other.iff, 3), 0);
}

// A platform's hooks: a new instance is token-keyed when the platform has
// a bridge-domain hook and takes its largest mesh-group id from the
// mesh-group hook; the hook sees each domain before it is announced and
// can refuse it, leaving its index free. Without hooks neither happens.
TEST_F(vpls_iff_tokens, PlatformHooks) {
  static std::vector<uint16_t> seen;
  static int refuse;
  seen.clear();
  refuse = 0;
  struct vpls_hw_vectors_t hw = {};
  hw.vhw_bd_hook = [](struct rtb *, struct bridge_domain *bd, struct vpls_rtb_aux *aux) {
    seen.push_back(bd->bd_index);
    EXPECT_NE(aux, nullptr);
    return refuse;
  };
  hw.vhw_mesh_group_hook = [](struct rtb *) { return static_cast<uint16_t>(64); };
  vpls_hw_vectors_register(&hw);
  struct rtb *t = bdt::make_table(kTable + 1, 0);
  ASSERT_NE(t, nullptr);
  const struct vpls_rtb *v = vpls_rtb_of(t);
  EXPECT_TRUE(v->vrtb_flags & VRTB_F_TOKENS);
  EXPECT_EQ(v->vrtb_max_mg_index, 64);
  EXPECT_EQ(seen, std::vector<uint16_t>{v->vrtb_default_bd}) << "the default domain passed the hook";
  refuse = EPERM;
  struct bd_params p = {};
  struct bridge_domain *out = nullptr;
  const uint16_t before = static_cast<uint16_t>(seen.size());
  EXPECT_EQ(bd_alloc_index(0, "refused", kTable, &p, &out), EPERM);
  ASSERT_EQ(seen.size(), before + 1u);
  EXPECT_EQ(bd_lookup_index(seen.back()), nullptr);
  vpls_hw_vectors_register(nullptr);
  EXPECT_EQ(bdt::delete_table(kTable + 1), 0);
  t = bdt::make_table(kTable + 1, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(vpls_rtb_of(t)->vrtb_flags & VRTB_F_TOKENS);
  EXPECT_EQ(vpls_rtb_of(t)->vrtb_max_mg_index, MESH_GROUP_DEFAULT_MAX);
  EXPECT_EQ(bdt::delete_table(kTable + 1), 0);
}


using bytes_t = std::vector<uint8_t>;

// The forwarding core over units of a bridge-domain instance whose
// default domain is 5; each unit's device records what it is handed. The
// software interrupt is drained by hand: scheduling goes to the network
// daemon's bits, which nothing serves here.
class vpls_core : public vpls_iff_tokens {
 protected:
  void SetUp() override {
    vpls_iff_tokens::SetUp();
    v_->vrtb_flags &= ~VRTB_F_TOKENS;
    v_->vrtb_default_bd = 5;
    saved_prio_ = netdaemon_prio;
    saved_mpsafe_ = debug_mpsafenet;
    netdaemon_prio = 0;
    debug_mpsafenet = 1;
    netratelimit |= 1u << NETISR_VPLS;
    if (vpls_intrq.ifq_maxpkts == 0) vpls_core_init(nullptr);
    platform_attributes.pa_flags = 0;
    sent().clear();
  }
  void TearDown() override {
    while (struct mbuf *m = ifq_dequeue(&vpls_intrq)) m_freem(m);
    vpls_intrq.ifq_drops = 0;
    platform_attributes.pa_flags = 0;
    netratelimit &= ~(1u << NETISR_VPLS);
    netdaemon_isr &= ~(1u << NETISR_VPLS);
    netdaemon_prio = saved_prio_;
    debug_mpsafenet = saved_mpsafe_;
    for (struct mbuf *m : held_) m_freem(m);
    held_.clear();
    vpls_iff_tokens::TearDown();
  }
  static std::vector<std::pair<uint32_t, bytes_t>> &sent() {
    static std::vector<std::pair<uint32_t, bytes_t>> s;
    return s;
  }
  // The output-unit word and the receive index of each frame sent.
  static std::vector<std::pair<uint32_t, uint32_t>> &units_sent() {
    static std::vector<std::pair<uint32_t, uint32_t>> s;
    return s;
  }
  static int capture(ifd_t *ifd, struct mbuf *m) {
    bytes_t b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    sent().emplace_back(ifd->ifd_index, b);
    units_sent().emplace_back(RAW_IF_OUT_IFL(m), m->m_pkthdr.rcvif);
    m_freem(m);
    return 0;
  }
  // A CE unit of domain 5 on its own device (index 100 + n), with the
  // VLAN tags it expects.
  unit &port(uint32_t n, uint16_t ntags = 0, uint16_t vid = 0) {
    unit &u = ce(kIfl + n);
    u.dev.ifd_index = 100 + n;
    u.dev.ifd_ops.output = capture;
    snprintf(u.dev.ifd_name, sizeof u.dev.ifd_name, "ge-0/0/%u", n);
    if (ntags != 0) {
      auto &a = vlans_.emplace_back(ETHER_VLAN_ADDR_MINLEN, 0);
      a[0] = ETHER_VLAN_ADDR_MINLEN;
      a[ETHER_VLAN_SPEC_OFF] = static_cast<uint8_t>(vid >> 8);
      a[ETHER_VLAN_SPEC_OFF + 1] = static_cast<uint8_t>(vid);
      a[ETHER_VLAN_SPEC_OFF + 15] = static_cast<uint8_t>(ntags);
      u.ifl.ifl_addr = reinterpret_cast<struct sockaddr *>(a.data());
    }
    EXPECT_EQ(common_add(u, {tlv(224, 5)}), 0);
    return u;
  }
  // A frame from MAC ..:src to MAC ..:dst (0xff: broadcast), with an
  // optional VLAN tag, received on unit n.
  static bytes_t frame(uint8_t dst, uint8_t src, uint16_t type = 0x0806, int vid = -1) {
    bytes_t f = {0x02, 0, 0, 0, 0, dst, 0x02, 0, 0, 0, 0, src};
    if (dst == 0xff) std::fill(f.begin(), f.begin() + 6, 0xff);
    if (vid >= 0) f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)});
    f.insert(f.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
    f.resize(f.size() + 46, 0x5a);
    return f;
  }
  struct mbuf *mbuf_of(const bytes_t &f, uint32_t n) {
    return m_devget(f.data(), static_cast<int>(f.size()), 0, kIfl + n, nullptr);
  }
  void receive(const bytes_t &f, uint32_t n) {
    vpls_recv_input(mbuf_of(f, n));
    vpls_intr(nullptr);
  }
  static bool learned(uint8_t mac) {
    const uint8_t key[8] = {0, 0, 0x02, 0, 0, 0, 0, mac};
    return vpls_learn_lookup(get_vpls_rtb_aux(kTable), key, 8) != nullptr;
  }
  std::vector<uint32_t> ports_sent() const {
    std::vector<uint32_t> out;
    for (auto &[dev, b] : sent()) out.push_back(dev);
    return out;
  }
  int saved_prio_ = 0, saved_mpsafe_ = 0;
  std::deque<bytes_t> vlans_;
  std::vector<struct mbuf *> held_;
};

// Flags 0 learn a unicast frame's new source and send nothing; a
// broadcast or multicast destination learns nothing; the internal
// network's type is neither learned from nor bridged. Bit 4 floods an
// unknown destination to every member of the default domain but the
// receiver, logging the receiving device, and sends a learned one to its
// unit only; with bit 3 too nothing is sent.
TEST_F(vpls_core, LearnsAndForwardsAsThePlatformAsks) {
  port(1);
  port(2);
  port(3);
  const uint64_t input = vpls_stat.vps_input;
  receive(frame(0x0b, 0x0a), 1);
  EXPECT_TRUE(learned(0x0a));
  EXPECT_TRUE(sent().empty()) << "the engines forward";
  EXPECT_EQ(vpls_stat.vps_input, input + 1) << "one count a frame";
  receive(frame(0xff, 0x1a), 1);
  bytes_t multicast = frame(0x0b, 0x1b);
  multicast[0] = 0x01;
  receive(multicast, 1);
  receive(frame(0x0b, 0x1c, 0x8850), 1);
  EXPECT_FALSE(learned(0x1a));
  EXPECT_FALSE(learned(0x1b));
  EXPECT_FALSE(learned(0x1c));

  platform_attributes.pa_flags = 0x10;
  receive(frame(0x0c, 0x0d), 1);
  EXPECT_EQ(ports_sent(), (std::vector<uint32_t>{103, 102})) << "every member but the receiver";
  EXPECT_TRUE(logged("ge-0/0/1: no dest route entry found\n"));
  sent().clear();
  receive(frame(0x0d, 0x0e), 2);  // to the address just learned on 1
  ASSERT_EQ(ports_sent(), (std::vector<uint32_t>{101}));
  EXPECT_EQ(sent()[0].second, frame(0x0d, 0x0e));
  sent().clear();
  receive(frame(0x0c, 0x0f, 0x8850), 2);
  EXPECT_TRUE(sent().empty()) << "never bridged";
  platform_attributes.pa_flags = 0x18;
  receive(frame(0x0c, 0x10), 1);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(learned(0x10));
  platform_attributes.pa_flags = 0x04;
  receive(frame(0x0c, 0x11), 1);
  EXPECT_FALSE(learned(0x11)) << "bit 2: no software learning";
}

// A frame leaving by a unit names that unit in its output-unit word, which
// the forwarding engines' device outputs read to pick the unit and its
// cookie: frames bridged in software (flooded and sent to a learned
// address) and frames sent through a CE family's next hop. The receive
// index stays the receiving unit's.
TEST_F(vpls_core, FramesLeavingAUnitNameIt) {
  unit &first = port(1);
  port(2);
  port(3);
  platform_attributes.pa_flags = 0x10;
  units_sent().clear();
  receive(frame(0x0c, 0x0d), 1);
  EXPECT_EQ(units_sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{kIfl + 3, kIfl + 1}, {kIfl + 2, kIfl + 1}}));
  units_sent().clear();
  receive(frame(0x0d, 0x0e), 2);
  EXPECT_EQ(units_sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{kIfl + 1, kIfl + 2}}));
  units_sent().clear();
  rnh_t *nh = nullptr;
  ASSERT_EQ(vpls_ether_nhrequest(nullptr, &first.iff, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_output(nh, mbuf_of(frame(0x0d, 0x0f), 9), 0), 0);
  EXPECT_EQ(units_sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{kIfl + 1, kIfl + 9}}));
  vpls_family_release_nh(&first.iff);
}

// A unit's tags: an untagged frame onto a one-tag unit gets 0x8100 and the
// unit's tag, a tagged one onto an untagged unit leaves untagged with its
// type at byte 12, a tagged one onto a one-tag unit keeps its own tag and
// two-tag units take frames as they are. A down device drops and counts.
TEST_F(vpls_core, SendingAdaptsTheTagsToTheUnit) {
  unit &plain = port(1);
  unit &one = port(2, 1, 300);
  unit &two = port(3, 2, 400);
  const struct {
    unit *to;
    int vid_in, vid_out;  // -1: untagged
  } cases[] = {
      {&one, -1, 300}, {&plain, 200, -1}, {&one, 200, 200}, {&plain, -1, -1}, {&two, -1, -1}, {&two, 200, 200},
  };
  for (const auto &c : cases) {
    sent().clear();
    bridge_ifl_send(&c.to->ifl, mbuf_of(frame(0x0b, 0x0a, 0x0800, c.vid_in), 9));
    ASSERT_EQ(sent().size(), 1u) << c.to->dev.ifd_name << " " << c.vid_in;
    EXPECT_EQ(sent()[0].second, frame(0x0b, 0x0a, 0x0800, c.vid_out)) << c.to->dev.ifd_name << " " << c.vid_in;
  }
  sent().clear();
  plain.dev.ifd_flags |= IFDF_DOWN;
  const uint32_t drops = plain.dev.ifd_output_drops;
  bridge_ifl_send(&plain.ifl, mbuf_of(frame(0x0b, 0x0a), 9));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(plain.dev.ifd_output_drops, drops + 1);
  plain.dev.ifd_flags &= ~IFDF_DOWN;
  bridge_ifl_send(&plain.ifl, nullptr);
}

// The entry: a unit without VPLS family or instance drops and counts; the
// queue holds 200 frames, refusing the next and counting the drop; a run
// takes 51 frames and hands the rest on.
TEST_F(vpls_core, TheQueueAndItsRuns) {
  port(1);
  const uint64_t noiff = vpls_stat.vps_noiff;
  vpls_recv_input(mbuf_of(frame(0x0b, 0x0a), 50));
  EXPECT_EQ(vpls_stat.vps_noiff, noiff + 1);
  EXPECT_EQ(vpls_intrq.ifq_npkts, 0u);
  for (int i = 0; i < 201; i++) vpls_recv_input(mbuf_of(frame(0x0b, static_cast<uint8_t>(i)), 1));
  EXPECT_EQ(vpls_intrq.ifq_npkts, 200u);
  EXPECT_EQ(vpls_intrq.ifq_drops, 1u);
  EXPECT_TRUE(netdaemon_isr & (1u << NETISR_VPLS)) << "scheduled";
  vpls_intr(nullptr);
  EXPECT_EQ(vpls_intrq.ifq_npkts, 200u - 51u);
  while (vpls_intrq.ifq_npkts != 0) vpls_intr(nullptr);
  EXPECT_EQ(vpls_intrq.ifq_len, 0);
}


// OAM frames: UDP to or from port 3503 behind no, one or two tags is
// flagged, other frames are not, nor frames of a unit without VPLS family.
// A transmit to a domain with three VE units sends each its own copy
// through its pseudowire with the header length of the domain's tags,
// also when a member has lost its family, and a unit's header carries the
// request's MAC, the system MAC, the tags and IPv4.
TEST_F(vpls_core, OamFramesAreFoundAndSentToEveryVe) {
  unit &ce1 = port(1);
  auto udp = [](int tags, uint16_t sport, uint16_t dport, uint8_t proto = 17) {
    bytes_t f(12, 0x02);
    for (int i = 0; i < tags; i++) f.insert(f.end(), {0x81, 0x00, 0x00, static_cast<uint8_t>(10 + i)});
    f.insert(f.end(), {0x08, 0x00, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
    f.insert(f.end(), {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
                       static_cast<uint8_t>(dport), 0, 8, 0, 0});
    return f;
  };
  const struct {
    bytes_t f;
    int oam;
  } cases[] = {
      {udp(0, 3503, 9), 1}, {udp(1, 9, 3503), 1}, {udp(2, 3503, 3503), 1},
      {udp(0, 9, 9), 0},    {udp(1, 3503, 9, 6), 0}, {frame(1, 2, 0x86dd), 0},
  };
  for (const auto &c : cases) {
    int oam = -1;
    struct mbuf *m = if_vpls_oam_packet(mbuf_of(c.f, 1), &ce1.ifl, &oam);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(oam, c.oam) << c.f.size();
    m_freem(m);
  }
  unit stranger(kIfl + 40);
  int oam = -1;
  struct mbuf *m = if_vpls_oam_packet(mbuf_of(udp(0, 3503, 9), 1), &stranger.ifl, &oam);
  EXPECT_EQ(oam, 0) << "no VPLS family";
  m_freem(m);

  static std::vector<std::pair<uint32_t, int>> got;  // pseudowire, header-length tag
  got.clear();
  auto pw_output = [](rnh_t *nh, struct mbuf *m, int flags) {
    EXPECT_EQ(flags, 2);
    struct m_tag *t = m_tag_locate(m, 0, 34, nullptr);
    int32_t hlen = -1;
    if (t != nullptr) memcpy(&hlen, t + 1, 4);
    got.emplace_back(static_cast<uint32_t>(nh->rnh_index), hlen);
    m_freem(m);
    return 0;
  };
  std::vector<rnh_t *> pws;
  for (uint32_t n = 2; n <= 4; n++) {
    unit &ve = make(kIfl + n, 0);
    ASSERT_EQ(common_add(ve, {tlv(224, 5)}), 0);
    rnh_t *pw = own_nh();
    pw->rnh_output = pw_output;
    pws.push_back(pw);
    ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + n, pw, 0), 0);
  }
  units_.back()->ifl.ifl_iffs = nullptr;  // the last VE has lost its family
  EXPECT_EQ(vpls_oam_xmit(5, nullptr, mbuf_of(udp(0, 3503, 9), 1)), 0);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{static_cast<uint32_t>(pws[1]->rnh_index), 14},
                                                        {static_cast<uint32_t>(pws[0]->rnh_index), 14}}));
  EXPECT_TRUE(logged("IFF lookup failed for index " + std::to_string(kIfl + 4)));
  units_.back()->ifl.ifl_iffs = &units_.back()->iff;
  got.clear();
  EXPECT_EQ(vpls_oam_xmit(5, &units_[1]->ifl, mbuf_of(udp(0, 3503, 9), 1)), 0);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(vpls_oam_xmit(77, &units_[1]->ifl, mbuf_of(udp(0, 3503, 9), 1)), ENETDOWN);
  EXPECT_TRUE(logged("BD index lookup failed for index 77"));

  // The header, for a domain with two tags.
  bd_->bd_vtag = {100, 200, {0x88a8, 0x8100}};
  uint8_t sys[32] = {};
  for (int i = 0; i < 6; i++) sys[25 + i] = static_cast<uint8_t>(0xa0 + i);
  vpls_system_vars = sys;
  struct vpls_oam_req req = {};
  for (int i = 0; i < 6; i++) req.voam_mac[i] = static_cast<uint8_t>(0x10 + i);
  struct mbuf *h = mbuf_of(bytes_t(30, 0), 1);
  vpls_oam_build_header(h, bd_, nullptr, &req);
  bytes_t hdr(22);
  m_copydata(h, 0, 22, hdr.data());
  m_freem(h);
  vpls_system_vars = nullptr;
  EXPECT_EQ(hdr, (bytes_t{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4,
                          0xa5, 0x88, 0xa8, 0, 100, 0x81, 0x00, 0, 200, 0x08, 0x00}));
}


// A pseudowire route of a label table makes its VE unit a member with the
// route's next hop; a changed one replaces it and moves the unit's learned
// addresses; a deleted one removes it and the unit's addresses. Other
// label routes are ignored.
TEST_F(vpls_flood, PseudowireRoutesMakeVeMembers) {
  unit &a = ce(kIfl);
  unit &v = make(kIfl + 2, 0);  // VE side
  v.iff.iff_procs = &unit_procs;
  vpls_user_flood_nh_on = 0;
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  // Two pseudowires: label next hops of kind 2.
  auto pseudowire = [&] {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh) + 32, 0, 0);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    nh->rnh_kflags |= RNHKF_IS_TAG;
    rnh_get_tag(nh)[0] = 2;
    rnh_attach(nh);
    rnh_hold(nh);
    own_.push_back(nh);
    return nh;
  };
  rnh_t *pw1 = pseudowire(), *pw2 = pseudowire();
  struct rtb label = {};
  label.rtb_af = 37;  // a label table as its routes reach the watcher
  const uint32_t ve = kIfl + 2;
  const uint8_t key[4] = {0, 0, 0, static_cast<uint8_t>(ve)};
  rtentry_t r1 = {}, r2 = {};
  for (rtentry_t *r : {&r1, &r2}) {
    r->rt_plen = 32;
    memcpy(r->rt_prefix, key, 4);
    r->rt_flags = 0x0020;
  }
  r1.rt_nh = pw1;
  r2.rt_nh = pw2;
  ASSERT_EQ(vpls_route_watcher(nullptr, &label, 1, &r1, nullptr, nullptr), 0);
  EXPECT_EQ(members(element(kIfl)->flood_nh), (std::vector<uint32_t>{pw1->rnh_index})) << "A floods to the VE";
  uint32_t flags = 0;
  rnh_t *nh = nullptr;
  ASSERT_EQ(vpls_iff_get_interface_nh(ve, &flags, &nh), 0);
  EXPECT_EQ(nh, pw1);

  learn(v, {false, false});
  ASSERT_EQ(vpls_route_watcher(nullptr, &label, 2, &r2, &r1, nullptr), 0);
  EXPECT_EQ(members(element(kIfl)->flood_nh), (std::vector<uint32_t>{pw2->rnh_index}));
  for (struct learn_l2addr *e : entries_) EXPECT_EQ(e->la_rt->rt_nh, pw2) << "learned addresses follow";

  ASSERT_EQ(vpls_route_watcher(nullptr, &label, 3, &r2, nullptr, nullptr), 0);
  EXPECT_EQ(ce_route(kIfl)->rt_nh, rt_table_perm_nh(table_, RNH_DISCARD));
  EXPECT_EQ(vpls_iff_aux_table(ve)->viff_num_learnt, 0u) << "the unit's addresses went";
  EXPECT_EQ(vpls_iff_get_interface_nh(ve, &flags, &nh) == 0 ? nh : nullptr, nullptr);

  // Not a pseudowire: no label kind 2..7, no flag 0x20, another prefix.
  rnh_get_tag(pw1)[0] = 1;
  EXPECT_EQ(vpls_route_watcher(nullptr, &label, 1, &r1, nullptr, nullptr), 0);
  EXPECT_EQ(vpls_VE_nexthop_record(ve, pw1, 2, 0), ENOENT);
  rnh_get_tag(pw1)[0] = 2;
  r1.rt_flags = 0;
  EXPECT_EQ(vpls_route_watcher(nullptr, &label, 1, &r1, nullptr, nullptr), 0);
  EXPECT_EQ(vpls_VE_nexthop_record(ve, pw1, 2, 0), ENOENT);
  EXPECT_EQ(vpls_route_watcher(nullptr, &label, 9, &r1, nullptr, nullptr), 0);
  EXPECT_TRUE(logged("vpls_route_watcher(): Unhandled op 9"));
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
}


// On the products that learn in hardware a VE event that cannot rebuild
// the shared CE flood next hop says which VE and which CE it was at.
TEST_F(vpls_flood, AFailedSharedFloodAtAVeEventNamesTheVe) {
  qrv_product_type = 34;  // learns in hardware
  unit &a = ce(kIfl);
  make(kIfl + 2);
  rnh_t *pw = own_nh();
  vpls_user_flood_nh_on = 0;
  iff_t *local = iff_find(ifl_find(&ifd_local, kTable), AF_VPLS);
  ASSERT_NE(local, nullptr);
  struct vpls_rtb *v = vpls_rtb_of(table_);
  v->vrtb_flags |= VRTB_F_BD;  // no all-CE flood next hop
  local->iff_af = 0;           // no local family: no flood next hop can be made
  const int ce_added = vpls_CE_nexthop_record(&a.iff, 1);
  const int ve_added = vpls_VE_nexthop_record(kIfl + 2, pw, 1, 0);
  const int ve_gone = vpls_VE_nexthop_record(kIfl + 2, pw, 3, 0);
  const int ce_gone = vpls_CE_nexthop_record(&a.iff, 3);
  local->iff_af = AF_VPLS;
  v->vrtb_flags &= ~VRTB_F_BD;
  EXPECT_EQ(ce_added, 0);
  EXPECT_EQ(ve_added, 0);
  EXPECT_EQ(ve_gone, 0);
  EXPECT_EQ(ce_gone, 0);
  EXPECT_TRUE(logged("vpls_update_flooding_at_VE_event: error (" + std::string(strerror(ENOENT)) +
                     ") while updating CE flood NH for VPLS vpls-" + std::to_string(kTable) + ", VE ifl " +
                     std::to_string(kIfl + 2) + ", CE " + std::to_string(kIfl) + ", op 1"));
}

// A bridge-core unit is a VE member through its own next hop; on the
// hardware-learning products the CEs share one flood next hop that lists
// every VE and every CE, and the RE flood next hop is the same one.
TEST_F(vpls_flood, BridgeCoreAndSharedFloodNextHops) {
  qrv_product_type = 34;  // learns in hardware
  unit &a = ce(kIfl);
  unit &b = ce(kIfl + 1);
  unit &core = ce(kIfl + 3);
  vpls_user_flood_nh_on = 0;
  const uint32_t A = unit_nhs()[kIfl]->rnh_index, B = unit_nhs()[kIfl + 1]->rnh_index;
  const uint32_t C = unit_nhs()[kIfl + 3]->rnh_index;
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 1), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 1), 0);
  ASSERT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 1), 0);
  EXPECT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 1), EEXIST);
  EXPECT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 2), 0);
  const struct vpls_flood_state &s = get_vpls_rtb_aux(kTable)->vaux_flood;
  EXPECT_EQ(members(s.ce_nh), (std::vector<uint32_t>{C, B, A})) << "the VE, then every CE with the first";
  EXPECT_EQ(s.re_nh, s.ce_nh);
  EXPECT_EQ(element(kIfl)->flood_nh, nullptr) << "no CE has its own";
  ASSERT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 3), 0);
  EXPECT_EQ(vpls_bridge_core_nexthop_record(&core.iff, 3), ENOENT);
  EXPECT_EQ(members(s.ce_nh), (std::vector<uint32_t>{B, A}));
  ASSERT_EQ(vpls_CE_nexthop_record(&b.iff, 3), 0);
  ASSERT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
  EXPECT_EQ(s.ce_nh, nullptr);
  EXPECT_EQ(s.re_nh, nullptr);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], 1u);
}

}  // namespace
}  // namespace rtst

// The membership changes that tunnel and label-switched units are told of,
// by unit index; the real reports follow.
namespace {
std::vector<std::pair<std::string, uint32_t>> &membership_reports() {
  static std::vector<std::pair<std::string, uint32_t>> r;
  return r;
}
}  // namespace

extern "C" void __real_vpn_tun_report_membership_change(ifl_t *ifl, int change);
extern "C" void __real_lsi_report_membership_change(ifl_t *ifl, int change);
extern "C" void __wrap_vpn_tun_report_membership_change(ifl_t *ifl, int change) {
  membership_reports().emplace_back("vt", ifl->ifl_index);
  __real_vpn_tun_report_membership_change(ifl, change);
}
extern "C" void __wrap_lsi_report_membership_change(ifl_t *ifl, int change) {
  membership_reports().emplace_back("lsi", ifl->ifl_index);
  __real_lsi_report_membership_change(ifl, change);
}
extern "C" void __real_irb_report_membership_change(ifl_t *ifl, int what);
extern "C" void __wrap_irb_report_membership_change(ifl_t *ifl, int what) {
  membership_reports().emplace_back("irb", ifl->ifl_index);
  __real_irb_report_membership_change(ifl, what);
}

namespace rtst {
namespace {

// A VE unit of a token-keyed instance has its token route while it has a
// pseudowire: an added pseudowire route adds it through the pseudowire, a
// changed one moves it there (or adds it again when it had gone), a
// repeated add keeps the one route, a deleted one removes it. Addresses
// learned on a token-keyed instance keep their routes across a change. A
// tunnel unit and a label-switched unit hear of every added or changed
// membership; a unit of another kind is told nothing.
TEST_F(vpls_iff_tokens, PseudowireRoutesKeepTheVeTokenRoute) {
  vpls_user_flood_nh_on = 0;
  membership_reports().clear();
  auto pseudowire = [&] {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh) + 32, 0, 0);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    nh->rnh_kflags |= RNHKF_IS_TAG;
    rnh_get_tag(nh)[0] = 2;
    rnh_attach(nh);
    rnh_hold(nh);
    own_.push_back(nh);
    return nh;
  };
  auto pw_route = [](uint32_t ifl, rnh_t *nh) {
    rtentry_t r = {};
    r.rt_plen = 32;
    const uint8_t key[4] = {static_cast<uint8_t>(ifl >> 24), static_cast<uint8_t>(ifl >> 16),
                            static_cast<uint8_t>(ifl >> 8), static_cast<uint8_t>(ifl)};
    memcpy(r.rt_prefix, key, 4);
    r.rt_flags = 0x0020;
    r.rt_nh = nh;
    return r;
  };
  auto watch = [](int op, rtentry_t *rt) {
    struct rtb label = {};
    label.rtb_af = 37;
    return vpls_route_watcher(nullptr, &label, op, rt, nullptr, nullptr);
  };
  const uint32_t ve = kIfl + 2;
  unit &vt = make(ve, 0);
  vt.ifl.ifl_link_type = VT_LINK_TYPE;
  ASSERT_EQ(common_add(vt, {tlv(224, 5)}), 0);
  struct vpls_iff_aux *aux = vpls_iff_aux_table(ve);
  const uint32_t token = aux->viff_token;
  ASSERT_NE(token, 0u);
  EXPECT_EQ(token_route(table_, 5, 0xffff, token), nullptr) << "no route before the pseudowire";
  rnh_t *pw1 = pseudowire(), *pw2 = pseudowire();
  rtentry_t r1 = pw_route(ve, pw1), r2 = pw_route(ve, pw2);

  ASSERT_EQ(watch(1, &r1), 0);
  rtentry_t *rt = token_route(table_, 5, 0xffff, token);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh, pw1);
  EXPECT_EQ(rt->rt_type, 7);
  EXPECT_EQ(rt->rt_ifindex, ve);
  EXPECT_EQ(rt->rt_flags & 0x2020, 0x2020);
  EXPECT_EQ(aux->viff_token_rt, rt);

  learn(vt, {false});
  rnh_t *learned_nh = entries_[0]->la_rt->rt_nh;
  const uint32_t routes = table_->rtb_counters[RTB_CNT_ROUTES];
  ASSERT_EQ(watch(2, &r2), 0);
  rt = token_route(table_, 5, 0xffff, token);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh, pw2) << "the token route follows the pseudowire";
  EXPECT_EQ(aux->viff_token_rt, rt);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], routes) << "moved, not added";
  EXPECT_EQ(entries_[0]->la_rt->rt_nh, learned_nh) << "token-keyed: learned addresses stay";

  // A repeated add: the VE element is there already (logged), the one
  // token route takes the pseudowire named.
  ASSERT_EQ(watch(1, &r1), 0);
  EXPECT_TRUE(logged("vpls_route_watcher(): error File exists while registering VE route"));
  rt = token_route(table_, 5, 0xffff, token);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh, pw1);
  EXPECT_EQ(aux->viff_token_rt, rt);
  EXPECT_EQ(table_->rtb_counters[RTB_CNT_ROUTES], routes);

  // A change of a unit whose token route had gone adds it again.
  ASSERT_EQ(vpls_fix_token_rts_on_iff(table_, &vt.iff, nullptr, 3, 0), 0);
  ASSERT_EQ(token_route(table_, 5, 0xffff, token), nullptr);
  ASSERT_EQ(watch(2, &r2), 0);
  rt = token_route(table_, 5, 0xffff, token);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh, pw2);
  EXPECT_EQ(aux->viff_token_rt, rt);

  // The delete: no token route, no VE element, no pseudowire, no address;
  // a second delete finds no element (logged).
  ASSERT_EQ(watch(3, &r2), 0);
  EXPECT_EQ(token_route(table_, 5, 0xffff, token), nullptr);
  EXPECT_EQ(aux->viff_token_rt, nullptr);
  EXPECT_EQ(vpls_VE_nexthop_record(ve, nullptr, 2, 0), ENOENT);
  EXPECT_EQ(aux->viff_pw_nh, nullptr);
  EXPECT_EQ(aux->viff_num_learnt, 0u);
  ASSERT_EQ(watch(3, &r2), 0);
  EXPECT_TRUE(logged("vpls_route_watcher(): error No such file or directory while unregistering VE route"));

  // A label-switched unit, and a unit of neither kind.
  unit &lsi = make(kIfl + 3, 0);
  lsi.ifl.ifl_link_type = LSI_LINK_TYPE;
  ASSERT_EQ(common_add(lsi, {tlv(224, 5)}), 0);
  unit &plain = make(kIfl + 4, 0);
  ASSERT_EQ(common_add(plain, {tlv(224, 5)}), 0);
  rtentry_t r3 = pw_route(kIfl + 3, pw1), r4 = pw_route(kIfl + 4, pw2);
  ASSERT_EQ(watch(1, &r3), 0);
  ASSERT_EQ(watch(1, &r4), 0);
  EXPECT_NE(token_route(table_, 5, 0xffff, vpls_iff_aux_table(kIfl + 3)->viff_token), nullptr);
  EXPECT_NE(token_route(table_, 5, 0xffff, vpls_iff_aux_table(kIfl + 4)->viff_token), nullptr);
  ASSERT_EQ(watch(3, &r3), 0);
  ASSERT_EQ(watch(3, &r4), 0);
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"vt", ve}, {"vt", ve}, {"vt", ve}, {"vt", ve}, {"lsi", kIfl + 3}};
  EXPECT_EQ(membership_reports(), want) << "adds and changes are reported, deletes are not";
}

// A pseudowire that is an indirect next hop through another VE unit
// changes the membership of that unit's domain: the domain's IRB unit is
// told, once per change. Through a unit of another kind, or directly,
// nobody is.
TEST_F(vpls_iff_tokens, AnIndirectPseudowireTellsTheIrbOfTheDomainsBehind) {
  membership_reports().clear();
  unit &via = make(kIfl + 2, 0);
  via.dev.ifd_kind = 20;  // a VE device
  ASSERT_EQ(common_add(via, {tlv(224, 5)}), 0);
  unit &ve = make(kIfl + 3, 0);
  ASSERT_EQ(common_add(ve, {tlv(224, 5)}), 0);
  unit &irb = make(kIfl + 9);
  bd_->bd_irb = irb.ifl.ifl_index;
  struct rnh fwd = {};
  fwd.rnh_type = RNH_UNICAST;
  fwd.rnh_iff = &via.iff;
  struct rnhindr ind = {};
  ind.rnhi_head.rnh_type = RNH_INDIRECT;
  ind.rnhi_fwd_nh = &fwd;
  const std::vector<std::pair<std::string, uint32_t>> once = {{"irb", kIfl + 9}};

  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + 3, &ind.rnhi_head, 0), 0);
  EXPECT_EQ(membership_reports(), once);
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + 3, &ind.rnhi_head, 0), 0);
  EXPECT_EQ(membership_reports(), once) << "unchanged: nothing to tell";
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + 3, &fwd, 0), 0);
  EXPECT_EQ(membership_reports(), once) << "not indirect";
  via.dev.ifd_kind = 0;
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + 3, &ind.rnhi_head, 0), 0);
  EXPECT_EQ(membership_reports(), once) << "not through a VE unit";
  via.dev.ifd_kind = 31;  // the other VE kind
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + 3, &ind.rnhi_head, 0x10), 0);
  EXPECT_EQ(membership_reports().size(), 2u);
  ASSERT_EQ(vpls_iff_set_interface_nh(kIfl + 3, nullptr, 0), 0);
  bd_->bd_irb = 0;
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// Aging with the engines: their L2-address messages against addresses
// learned on a unit of one engine and on bundle units spanning several,
// the platform's engine lists and queries recorded.
class vpls_aging : public vpls_learn {
 protected:
  struct query {
    std::vector<uint32_t> pfes;
    std::vector<std::pair<uint32_t, uint8_t>> recs;  // unit, operation
  };
  void SetUp() override {
    vpls_learn::SetUp();
    hooks_ = vpls_hw_vectors;
    links_ = agg_max_links;
    per_fe_ = vpls_max_outstanding_ask_delete_per_fe;
    agg_max_links = 8;
    engines() = {1, 2, 3};
    of_unit().clear();
    queries().clear();
    struct vpls_hw_vectors_t v = {};
    v.vhw_age_query = [](const uint32_t *pfes, unsigned n, const struct vpls_l2addr_rec *const *recs, unsigned nr) {
      query q;
      q.pfes.assign(pfes, pfes + n);
      for (unsigned i = 0; i < nr; i++) q.recs.emplace_back(recs[i]->ifl, recs[i]->op);
      queries().push_back(q);
      return 0;
    };
    v.vhw_ifl_pfes = [](const struct ifl *unit, uint32_t *arr, unsigned *count, unsigned size) -> uint32_t * {
      lists()++;
      *count = 0;
      auto own = of_unit().find(reinterpret_cast<const ifl_t *>(unit)->ifl_index);
      for (uint32_t e : own != of_unit().end() ? own->second : engines())
        if (*count < size) arr[(*count)++] = e;
      return arr;
    };
    vpls_hw_vectors_register(&v);
  }
  void TearDown() override {
    vpls_hw_vectors = hooks_;
    agg_max_links = links_;
    vpls_max_outstanding_ask_delete_per_fe = per_fe_;
    vpls_iff::TearDown();
    EXPECT_EQ(num_vpls_aging_timers, 0u) << "every query gave its timer back";
  }
  static std::vector<uint32_t> &engines() {
    static std::vector<uint32_t> e;
    return e;
  }
  // Units with engines of their own.
  static std::map<uint32_t, std::vector<uint32_t>> &of_unit() {
    static std::map<uint32_t, std::vector<uint32_t>> m;
    return m;
  }
  static std::vector<query> &queries() {
    static std::vector<query> q;
    return q;
  }
  static unsigned &lists() {
    static unsigned n;
    return n;
  }
  // A unit of a bundle device (it spans engines); `shared` puts it on the
  // device of an earlier one.
  unit &bundle(uint32_t index, unit *shared = nullptr) {
    unit &u = make(index);
    u.dev.ifd_porttype = 29;
    if (shared != nullptr) u.ifl.ifl_dev = &shared->dev;
    return u;
  }
  // An engine's message of records {unit, key, operation}.
  static std::vector<uint8_t> msg(const std::vector<std::tuple<uint32_t, uint16_t, uint8_t>> &recs) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(recs.size() >> 8), static_cast<uint8_t>(recs.size()), 0, 0};
    for (const auto &[ifl, key, op] : recs) {
      const struct vpls_l2addr_rec r = rec(ifl, key);
      for (int i = 24; i >= 0; i -= 8) b.push_back(static_cast<uint8_t>(ifl >> i));
      b.insert(b.end(), {0, 8, op, 0});
      b.insert(b.end(), r.addr, r.addr + 8);
    }
    return b;
  }
  static int deliver(const std::vector<uint8_t> &m) {
    return vpls_process_l2addr_msg(nullptr, m.data(), static_cast<uint32_t>(m.size()));
  }
  void learn_keys(uint32_t ifl, std::initializer_list<uint16_t> keys) {
    for (uint16_t k : keys) {
      const struct vpls_l2addr_rec r = rec(ifl, k);
      ASSERT_EQ(vpls_learn_l2addr(nullptr, &r, nullptr), 0) << k;
    }
  }
  static void wait_seconds(unsigned s) {
    for (unsigned i = 0; i < s * static_cast<unsigned>(hz); i++) {
      ticks++;
      softclock(nullptr);
    }
  }
  struct vpls_hw_vectors_t hooks_ = {};
  int links_ = 0;
  uint32_t per_fe_ = 0;
};

// An address of a unit on one engine goes at the engine's delete; one of a
// bundle unit goes after every engine acked, stays at a nack, and stays
// after 20 s of silence; a second delete during a query is EALREADY.
TEST_F(vpls_aging, DeletesAndQueries) {
  make(kIfl);
  bundle(kIfl + 1);
  learn_keys(kIfl, {1});
  EXPECT_EQ(deliver(msg({{kIfl, 1, VPLS_L2ADDR_DELETE}})), 0);
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_EQ(route(1), nullptr);
  EXPECT_EQ(grew(vpls_stat.vps_aged, stat0_.vps_aged), 1u);
  EXPECT_TRUE(queries().empty());

  struct round {
    const char *name;
    std::vector<uint8_t> answers;  // operations, one engine each
    bool removed;
  };
  const round rounds[] = {
      {"three acks", {VPLS_L2ADDR_ACK, VPLS_L2ADDR_ACK, VPLS_L2ADDR_ACK}, true},
      {"a nack", {VPLS_L2ADDR_ACK, VPLS_L2ADDR_NACK, VPLS_L2ADDR_ACK}, false},
      {"two answers, then silence", {VPLS_L2ADDR_ACK, VPLS_L2ADDR_ACK}, false},
  };
  uint16_t key = 10;
  for (const round &r : rounds) {
    SCOPED_TRACE(r.name);
    const struct vpls_stat before = vpls_stat;
    learn_keys(kIfl + 1, {key});
    queries().clear();
    EXPECT_EQ(deliver(msg({{kIfl + 1, key, VPLS_L2ADDR_DELETE}})), 0);
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_EQ(queries()[0].pfes, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(queries()[0].recs.size(), 1u);
    EXPECT_EQ(queries()[0].recs[0], std::make_pair(kIfl + 1, uint8_t{VPLS_L2ADDR_QUERY}));
    EXPECT_EQ(num_vpls_aging_timers, 1u);
    EXPECT_EQ(grew(vpls_stat.vps_age_multi, before.vps_age_multi), 1u);
    struct vpls_l2addr_rec again = rec(kIfl + 1, key);
    again.op = VPLS_L2ADDR_DELETE;
    EXPECT_EQ(vpls_delete_or_query(nullptr, &again, nullptr), EALREADY);
    EXPECT_EQ(grew(vpls_stat.vps_age_busy, before.vps_age_busy), 1u);
    for (uint8_t op : r.answers) {
      ASSERT_NE(entry(key), nullptr) << "gone before the last answer";
      EXPECT_EQ(deliver(msg({{kIfl + 1, key, op}})), 0);
    }
    if (r.answers.size() < 3) {
      wait_seconds(learn_pfe_wait_timeout_sec - 1);
      EXPECT_EQ(num_vpls_aging_timers, 1u) << "still waiting";
      wait_seconds(2);
    }
    EXPECT_EQ(entry(key) == nullptr, r.removed);
    EXPECT_EQ(route(key) == nullptr, r.removed);
    EXPECT_EQ(num_vpls_aging_timers, 0u);
    EXPECT_EQ(grew(vpls_stat.vps_aged, before.vps_aged), r.removed ? 1u : 0u);
    EXPECT_EQ(grew(vpls_stat.vps_query_timeout, before.vps_query_timeout), r.answers.size() < 3 ? 1u : 0u);
    if (!r.removed) {
      EXPECT_EQ(entry(key)->la_replies, 0) << "idle again";
      EXPECT_EQ(deliver(msg({{kIfl + 1, key, VPLS_L2ADDR_ACK}})), 1) << "no query outstanding";
    }
    key++;
  }

  // An entry freed while it is being queried takes its timer with it.
  learn_keys(kIfl + 1, {20});
  EXPECT_EQ(deliver(msg({{kIfl + 1, 20, VPLS_L2ADDR_DELETE}})), 0);
  EXPECT_EQ(num_vpls_aging_timers, 1u);
  free_learn_l2addr(entry(20), 1);
  EXPECT_EQ(num_vpls_aging_timers, 0u);
  const uint64_t timeouts = vpls_stat.vps_query_timeout;
  wait_seconds(learn_pfe_wait_timeout_sec + 1);
  EXPECT_EQ(vpls_stat.vps_query_timeout, timeouts);
}

// Consecutive deletes of one bundle's units share one engine list and go
// out as one query; a new engine list closes the batch. Too many engines or
// too many running queries are E2BIG, and a unit refused for its engines is
// queried once they fit.
TEST_F(vpls_aging, BatchesAndLimits) {
  unit &ae = bundle(kIfl);
  bundle(kIfl + 1, &ae);
  bundle(kIfl + 2);
  learn_keys(kIfl, {1, 2});
  learn_keys(kIfl + 1, {3, 4});
  learn_keys(kIfl + 2, {5});
  lists() = 0;
  EXPECT_EQ(deliver(msg({{kIfl, 1, 2}, {kIfl + 1, 3, 2}, {kIfl, 2, 2}, {kIfl + 1, 4, 2}})), 0);
  EXPECT_EQ(lists(), 1u) << "one engine list for the device";
  ASSERT_EQ(queries().size(), 1u);
  EXPECT_EQ(queries()[0].recs, (std::vector<std::pair<uint32_t, uint8_t>>{
                                   {kIfl, 3}, {kIfl + 1, 3}, {kIfl, 3}, {kIfl + 1, 3}}));
  EXPECT_EQ(num_vpls_aging_timers, 4u);
  for (uint16_t k : {1, 3, 2, 4})
    for (int i = 0; i < 3; i++) EXPECT_EQ(deliver(msg({{k < 3 ? kIfl : kIfl + 1, k, VPLS_L2ADDR_ACK}})), 0);
  EXPECT_EQ(num_vpls_aging_timers, 0u);

  // Another device with another list: the open batch goes first.
  learn_keys(kIfl, {6});
  queries().clear();
  of_unit()[kIfl + 2] = {4};
  lists() = 0;
  EXPECT_EQ(deliver(msg({{kIfl, 6, 2}, {kIfl + 2, 5, 2}})), 0);
  EXPECT_EQ(lists(), 2u);
  ASSERT_EQ(queries().size(), 2u);
  EXPECT_EQ(queries()[0].pfes, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(queries()[1].pfes, (std::vector<uint32_t>{4}));
  EXPECT_EQ(queries()[1].recs, (std::vector<std::pair<uint32_t, uint8_t>>{{kIfl + 2, 3}}));
  EXPECT_EQ(deliver(msg({{kIfl, 6, VPLS_L2ADDR_ACK}, {kIfl, 6, VPLS_L2ADDR_NACK}, {kIfl, 6, VPLS_L2ADDR_ACK},
                         {kIfl + 2, 5, VPLS_L2ADDR_NACK}})),
            0);
  EXPECT_EQ(num_vpls_aging_timers, 0u);
  EXPECT_NE(entry(6), nullptr);
  EXPECT_NE(entry(5), nullptr);

  // More engines than a query may ask.
  of_unit()[kIfl + 2] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  queries().clear();
  EXPECT_EQ(deliver(msg({{kIfl + 2, 5, 2}})), 1);
  struct vpls_l2addr_rec del = rec(kIfl + 2, 5);
  del.op = VPLS_L2ADDR_DELETE;
  EXPECT_EQ(vpls_delete_or_query(nullptr, &del, nullptr), E2BIG);
  EXPECT_TRUE(queries().empty());
  EXPECT_EQ(entry(5)->la_replies, 0);
  of_unit()[kIfl + 2] = {1, 2};
  EXPECT_EQ(vpls_delete_or_query(nullptr, &del, nullptr), 0);
  EXPECT_EQ(del.op, VPLS_L2ADDR_QUERY);
  EXPECT_EQ(entry(5)->la_replies, 2);

  // One running query per engine on average: a third with two engines is refused.
  vpls_max_outstanding_ask_delete_per_fe = 1;
  engines() = {1, 2};
  struct vpls_l2addr_rec d6 = rec(kIfl, 6);
  d6.op = VPLS_L2ADDR_DELETE;
  EXPECT_EQ(vpls_delete_or_query(nullptr, &d6, nullptr), 0);
  learn_keys(kIfl, {7});
  struct vpls_l2addr_rec d7 = rec(kIfl, 7);
  d7.op = VPLS_L2ADDR_DELETE;
  const uint64_t limited = vpls_stat.vps_query_limit;
  EXPECT_EQ(vpls_delete_or_query(nullptr, &d7, nullptr), E2BIG);
  EXPECT_EQ(vpls_stat.vps_query_limit, limited + 1);
  wait_seconds(learn_pfe_wait_timeout_sec);
}

// Records the kernel does not know: another unit's address is EINVAL
// (counted unknown), a static one EINVAL, an unknown unit or address
// ENOENT; each record counts alone, and malformed ones fail without
// stopping the message.
TEST_F(vpls_aging, UnknownRecordsFailAlone) {
  make(kIfl);
  make(kIfl + 1);
  learn_keys(kIfl, {1, 2});
  entry(2)->la_rt->rt_flags |= VPLS_RTF_STATIC;
  struct rec_case {
    uint32_t ifl;
    uint16_t key;
    uint8_t op;
    int error;
    uint64_t vpls_stat::*counter;
  };
  const rec_case cases[] = {
      {kIfl + 1, 1, VPLS_L2ADDR_DELETE, EINVAL, &vpls_stat::vps_age_unknown},
      {kIfl + 1, 1, VPLS_L2ADDR_ACK, EINVAL, &vpls_stat::vps_age_unknown},
      {kIfl, 1, VPLS_L2ADDR_NACK, EINVAL, &vpls_stat::vps_age_unknown},
      {kIfl, 2, VPLS_L2ADDR_DELETE, EINVAL, &vpls_stat::vps_age_static},
      {kIfl, 9, VPLS_L2ADDR_DELETE, ENOENT, &vpls_stat::vps_age_unknown},
      {999, 1, VPLS_L2ADDR_DELETE, ENOENT, &vpls_stat::vps_noiff},
  };
  for (const rec_case &c : cases) {
    const uint64_t before = vpls_stat.*c.counter;
    struct vpls_l2addr_rec r = rec(c.ifl, c.key);
    r.op = c.op;
    const int got = c.op == VPLS_L2ADDR_DELETE ? vpls_delete_or_query(nullptr, &r, nullptr)
                                                : vpls_account_ack_nack(nullptr, &r);
    EXPECT_EQ(got, c.error) << c.ifl << " " << c.key << " " << int(c.op);
    EXPECT_GE(vpls_stat.*c.counter, before + 1) << c.ifl << " " << c.key << " " << int(c.op);
  }
  EXPECT_NE(entry(1), nullptr);
  EXPECT_NE(entry(2), nullptr);

  // Three records, one of an unknown unit; a learn among them.
  EXPECT_EQ(deliver(msg({{kIfl, 3, VPLS_L2ADDR_LEARN}, {999, 1, 2}, {kIfl, 1, 2}})), 1);
  EXPECT_NE(entry(3), nullptr);
  EXPECT_EQ(entry(1), nullptr);
  // An unknown operation, an empty address, and a message cut short.
  std::vector<uint8_t> m = msg({{kIfl, 3, 9}, {kIfl, 3, 2}, {kIfl, 2, 2}});
  m[4 + 16 + 5] = 0;  // the second record's length
  EXPECT_EQ(deliver(m), 3);
  EXPECT_NE(entry(3), nullptr);
  m = msg({{kIfl, 3, 2}, {kIfl, 2, 2}});
  m[1] = 5;
  m.resize(m.size() - 3);
  EXPECT_EQ(deliver(m), 4) << "the cut one and the three missing";
  EXPECT_EQ(entry(3), nullptr);
  EXPECT_EQ(deliver({0, 0, 0, 0}), 0);
  EXPECT_EQ(deliver({0}), 0);
}


// Aging through the board's own hooks: the engines a bundle unit spans are
// the forwarding engines connected to the kernel, the query each receives
// is answered by the engine test peer's rules, and the answers come back
// through the next-hop message handler. The address goes only once every
// engine acked; a nack or 20 s without every answer keeps it.
std::map<const struct pfe_peer *, std::vector<bytes>> &l2addr_sent() {
  static std::map<const struct pfe_peer *, std::vector<bytes>> m;
  return m;
}
bool l2addr_capture;

class vpls_aging_engines : public vpls_aging {
 protected:
  void SetUp() override {
    vpls_aging::SetUp();
    vpls_engines_register();
    for (size_t i = 0; i < 3; i++) {
      struct pfe_peer &p = engines_[i];
      p.peer_class = PFE_PEER_CLASS_PFE;
      p.peer_state = PFE_MGMT_STATE_ONLINE;
      p.peer_listener_index = static_cast<int32_t>(kSlot + i);
      saved_[i] = pfe_listeners[kSlot + i];
      pfe_listeners[kSlot + i] = &p;
    }
    l2addr_sent().clear();
    l2addr_capture = true;
  }
  void TearDown() override {
    l2addr_capture = false;
    for (size_t i = 0; i < 3; i++) pfe_listeners[kSlot + i] = saved_[i];
    vpls_aging::TearDown();
  }
  // What engine i answers to everything it was asked, delivered to the
  // kernel as its layer-2 address message: the records it answered.
  size_t answer(size_t i, uint8_t op) {
    size_t n = 0;
    for (const bytes &rec : l2addr_sent()[&engines_[i]]) {
      const bytes a = tnp_peer::l2addr_answer(rec, op);
      if (a.empty()) continue;  // a silent engine
      // The packet's sub-message, its header in host order as the
      // demultiplexer hands it on.
      const size_t len = static_cast<size_t>(a[12]) << 8 | a[13];
      std::vector<uint8_t> buf(sizeof(struct ipc_msg_hdr) + len);
      struct ipc_msg_hdr h = {6, 36, static_cast<uint16_t>(len), 0xa1, 0};
      memcpy(buf.data(), &h, sizeof h);
      memcpy(buf.data() + sizeof h, a.data() + 16, len);
      EXPECT_EQ(rt_pfe_nh_msg_handler(reinterpret_cast<struct ipc_msg_hdr *>(buf.data()), kSlot + static_cast<int>(i)),
                0);
      n += tnp_peer::l2addr_queries(rec).size();
    }
    l2addr_sent()[&engines_[i]].clear();
    return n;
  }
  static constexpr int kSlot = 5;
  struct pfe_peer engines_[3] = {};
  struct pfe_peer *saved_[3] = {};
};

TEST_F(vpls_aging_engines, AnAddressGoesOnlyWhenEveryConnectedEngineAcks) {
  bundle(kIfl);
  struct round {
    const char *name;
    uint8_t answers[3];  // per engine: ack, nack or silence
    bool removed;
  };
  const round rounds[] = {
      {"three acks", {tnp_peer::kL2Ack, tnp_peer::kL2Ack, tnp_peer::kL2Ack}, true},
      {"a nack", {tnp_peer::kL2Ack, tnp_peer::kL2Nack, tnp_peer::kL2Ack}, false},
      {"one engine silent", {tnp_peer::kL2Ack, 0, tnp_peer::kL2Ack}, false},
  };
  uint16_t key = 30;
  for (const round &r : rounds) {
    SCOPED_TRACE(r.name);
    const struct vpls_stat before = vpls_stat;
    learn_keys(kIfl, {key});
    EXPECT_EQ(deliver(msg({{kIfl, key, VPLS_L2ADDR_DELETE}})), 0);
    EXPECT_EQ(num_vpls_aging_timers, 1u);
    for (size_t i = 0; i < 3; i++) {
      ASSERT_EQ(l2addr_sent()[&engines_[i]].size(), 1u) << "one query to engine " << i;
      const auto q = tnp_peer::l2addr_queries(l2addr_sent()[&engines_[i]][0]);
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].first, kIfl);
    }
    for (size_t i = 0; i < 3; i++) {
      ASSERT_NE(entry(key), nullptr) << "gone before the last answer";
      EXPECT_EQ(answer(i, r.answers[i]), r.answers[i] != 0 ? 1u : 0u) << "engine " << i;
    }
    if (r.answers[1] == 0) {
      wait_seconds(learn_pfe_wait_timeout_sec - 1);
      EXPECT_EQ(num_vpls_aging_timers, 1u) << "still waiting";
      wait_seconds(2);
      EXPECT_EQ(vpls_stat.vps_query_timeout - before.vps_query_timeout, 1u);
    }
    EXPECT_EQ(entry(key) == nullptr, r.removed);
    EXPECT_EQ(route(key) == nullptr, r.removed);
    EXPECT_EQ(num_vpls_aging_timers, 0u);
    EXPECT_EQ(vpls_stat.vps_aged - before.vps_aged, r.removed ? 1u : 0u);
    key++;
  }

  // An engine gone offline is no longer asked.
  engines_[2].peer_state = PFE_MGMT_STATE_CLOSED;
  learn_keys(kIfl, {40});
  EXPECT_EQ(deliver(msg({{kIfl, 40, VPLS_L2ADDR_DELETE}})), 0);
  EXPECT_TRUE(l2addr_sent()[&engines_[2]].empty());
  EXPECT_EQ(answer(0, tnp_peer::kL2Ack) + answer(1, tnp_peer::kL2Ack), 2u);
  EXPECT_EQ(entry(40), nullptr) << "two engines, two acks";
}

}  // namespace
}  // namespace rtst

// The layer-2 address message the kernel sends an engine, kept in the wire
// form it has on the connection: a packet of one sub-message.
extern "C" int __real_rt_msg_send_l2addr_nhmsg(struct pfe_peer *peer, const struct rt_l2addr_query *queries,
                                               unsigned count, unsigned *sent);
extern "C" int __wrap_rt_msg_send_l2addr_nhmsg(struct pfe_peer *peer, const struct rt_l2addr_query *queries,
                                               unsigned count, unsigned *sent) {
  if (!rtst::l2addr_capture) return __real_rt_msg_send_l2addr_nhmsg(peer, queries, count, sent);
  std::vector<uint8_t> body = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0};
  for (unsigned i = 0; i < count; i++) {
    for (int b = 24; b >= 0; b -= 8) body.push_back(static_cast<uint8_t>(queries[i].q_word >> b));
    body.insert(body.end(), {static_cast<uint8_t>(queries[i].q_len >> 8), static_cast<uint8_t>(queries[i].q_len),
                             queries[i].q_byte, 0});
    body.insert(body.end(), queries[i].q_data, queries[i].q_data + queries[i].q_len);
    body.resize((body.size() + 3) & ~size_t{3}, 0);
  }
  const size_t n = body.size();
  std::vector<uint8_t> pkt = {0, 1, 0, 0, static_cast<uint8_t>((n + 8) >> 8), static_cast<uint8_t>(n + 8), 0, 0,
                              0, 6, 0, 36, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0xa1, 0};
  pkt.insert(pkt.end(), body.begin(), body.end());
  rtst::l2addr_sent()[peer].push_back(pkt);
  if (sent != nullptr) *sent = count;
  return 0;
}

namespace rtst {
namespace {

// Line-card flood next hops: line-card instances reached through units of
// their own, CE units of the instance mapped to them, all in the private
// table 1.
class vpls_lc : public vpls_flood {
 protected:
  void SetUp() override {
    vpls_flood::SetUp();
    vpls_user_flood_nh_on = 0;
    lcs_ = qrv_override_lcs_per_nic;
    ports_ = qrv_override_ports_per_lc;
    qrv_override_lcs_per_nic = 4;
    qrv_override_ports_per_lc = 10;
    priv_ = bdt::make_table(1);
    ASSERT_NE(priv_, nullptr);
    vpls_rtb_of(table_)->vrtb_flood_token = 0x30001;
    card_of().clear();
    bridge_lc_register([](ifl_t *ifl) { return card_of().count(ifl->ifl_index) ? card_of()[ifl->ifl_index] : 99u; },
                       8);
  }
  void TearDown() override {
    for (uint32_t n = 0; n < 8; n++)
      if (bridge_lc_instance(n) != nullptr) bridge_lc_instance_unregister(n);
    for (auto &u : units_)
      if (element(u->ifl.ifl_index) != nullptr) (void)vpls_CE_nexthop_record(&u->iff, 3);
    bridge_lc_register(nullptr, 8);
    qrv_override_lcs_per_nic = lcs_;
    qrv_override_ports_per_lc = ports_;
    vpls_flood::TearDown();
    EXPECT_EQ(bdt::delete_table(1), 0);
  }
  static std::map<uint32_t, uint32_t> &card_of() {
    static std::map<uint32_t, uint32_t> m;
    return m;
  }
  // Unit `ifl` is line-card instance `n`'s bridging unit.
  unit &card(uint32_t ifl, uint32_t n) {
    unit &u = ce(ifl);
    EXPECT_EQ(bridge_lc_instance_register(n, &u.iff), 0);
    return u;
  }
  // A CE of the instance on line-card instance `n`.
  unit &member(uint32_t ifl, uint32_t n) {
    card_of()[ifl] = n;
    unit &u = ce(ifl);
    EXPECT_EQ(vpls_CE_nexthop_record(&u.iff, 1), 0);
    return u;
  }
  rtentry_t *private_route(uint32_t value) {
    const uint32_t v = value << 5;
    const uint8_t k[8] = {0xff, 0xff, 0xff, 0xff, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    rtentry_t *rt = rn_lookup(priv_, k);
    return rt != nullptr && rt->rt_plen == 51 ? rt : nullptr;
  }
  static struct vpls_flood_state &flood() { return get_vpls_rtb_aux(kTable)->vaux_flood; }
  struct rtb *priv_ = nullptr;
  int lcs_ = 0, ports_ = 0;
};

// A registered line-card instance has its route (type 7, 0x2020, its
// unit's next hop) and the unit's token; a second register changes
// nothing. The first CE on it makes the instance's line-card flood next
// hop and route, a second only counts; an instance registered later joins,
// unregistering leaves every flood next hop; the last CE releases it all
// and the references balance.
TEST_F(vpls_lc, FloodNextHopsFollowTheMembers) {
  unit &c2 = card(200, 2);
  rnh_t *nh2 = unit_nhs()[200];
  const uint32_t refs2 = nh2->rnh_refcnt;
  rtentry_t *rt2 = private_route(3);
  ASSERT_NE(rt2, nullptr);
  EXPECT_EQ(rt2->rt_type, 7);
  EXPECT_EQ(rt2->rt_flags & ~0x0080, 0x2020);
  EXPECT_EQ(rt2->rt_nh, nh2);
  EXPECT_EQ(vpls_iff_aux_table(200)->viff_token, 3u);
  EXPECT_TRUE(c2.iff.iff_flags & 0x4000000);
  unit &other = ce(201);
  EXPECT_EQ(bridge_lc_instance_register(2, &other.iff), EEXIST);
  EXPECT_TRUE(logged("bridge_lc_instance_register Failed to register LC instance! Already exists"));
  EXPECT_EQ(bridge_lc_instance(2), &c2.iff);
  EXPECT_EQ(private_route(3), rt2);

  unit &a = member(kIfl, 2);
  ASSERT_NE(flood().lc_nh, nullptr);
  rnh_t *lcf = flood().lc_nh;
  EXPECT_EQ(members(lcf), (std::vector<uint32_t>{nh2->rnh_index}));
  rtentry_t *frt = private_route(0x30001);
  ASSERT_NE(frt, nullptr);
  EXPECT_EQ(frt->rt_nh, lcf);
  EXPECT_EQ(frt->rt_type, 3);
  EXPECT_EQ(frt->rt_flags & ~0x0080, 0x0020);
  unit &b = member(kIfl + 1, 2);
  EXPECT_EQ(flood().lc_nh, lcf);
  EXPECT_EQ(members(lcf).size(), 1u);
  EXPECT_EQ(flood().lc_members[2], 2u);

  // A member on an instance not yet registered counts; the instance joins
  // when it registers and leaves when it goes.
  unit &c = member(kIfl + 2, 5);
  EXPECT_EQ(members(lcf).size(), 1u);
  card(202, 5);
  rnh_t *nh5 = unit_nhs()[202];
  EXPECT_EQ(members(lcf), (std::vector<uint32_t>{nh2->rnh_index, nh5->rnh_index}));
  bridge_lc_instance_unregister(5);
  EXPECT_EQ(members(lcf), (std::vector<uint32_t>{nh2->rnh_index}));
  EXPECT_EQ(private_route(6), nullptr);
  bridge_lc_instance_unregister(5);
  EXPECT_TRUE(logged("bridge_lc_instance_unregister Already unregistered"));

  EXPECT_EQ(vpls_CE_nexthop_record(&c.iff, 3), 0);
  EXPECT_EQ(vpls_CE_nexthop_record(&a.iff, 3), 0);
  EXPECT_EQ(flood().lc_nh, lcf);
  EXPECT_EQ(vpls_CE_nexthop_record(&b.iff, 3), 0);
  EXPECT_EQ(flood().lc_nh, nullptr);
  EXPECT_EQ(private_route(0x30001), nullptr);
  EXPECT_EQ(nh2->rnh_refcnt, refs2);

  // Unregistering an instance in use takes it out of the flood next hop,
  // which goes with its last component.
  member(kIfl + 3, 2);
  ASSERT_NE(flood().lc_nh, nullptr);
  bridge_lc_instance_unregister(2);
  EXPECT_EQ(flood().lc_nh, nullptr);
  EXPECT_EQ(private_route(0x30001), nullptr);
  EXPECT_EQ(private_route(3), nullptr);
  EXPECT_EQ(bridge_lc_instance(2), nullptr);
}

// A line-card instance whose route cannot be added (no memory for it) is
// not registered and gives back what the register took: the unit's token
// and flag are as before, its next hop's references balance, and the
// register goes through once memory is there.
TEST_F(vpls_lc, ARouteAddThatFailsTakesBackTheTokenAndTheFlag) {
  unit &u = ce(200);
  rnh_t *nh = unit_nhs()[200];
  const uint32_t refs = nh->rnh_refcnt;
  struct vpls_iff_aux *aux = vpls_iff_aux_table(200);
  ASSERT_NE(aux, nullptr);
  aux->viff_token = 77;
  const uint32_t flags = u.iff.iff_flags;
  kmem::fail_once(1);
  EXPECT_EQ(bridge_lc_instance_register(2, &u.iff), ENOMEM);
  kmem::fail_from(0);
  EXPECT_TRUE(logged("bridge_lc_instance_register Error adding route"));
  EXPECT_EQ(bridge_lc_instance(2), nullptr);
  EXPECT_EQ(private_route(3), nullptr);
  EXPECT_EQ(aux->viff_token, 77u);
  EXPECT_EQ(u.iff.iff_flags, flags);
  EXPECT_EQ(nh->rnh_refcnt, refs);
  EXPECT_EQ(bridge_lc_instance_register(2, &u.iff), 0);
  EXPECT_EQ(aux->viff_token, 3u);
  EXPECT_TRUE(u.iff.iff_flags & 0x4000000);
  EXPECT_EQ(private_route(3)->rt_nh, nh);
}

// Without the map, or with no line cards per NIC or no ports per line card,
// CE changes leave line-card flooding alone.
TEST_F(vpls_lc, OnlyWithMapAndCounts) {
  card(200, 2);
  struct setting {
    bool map;
    int lcs, ports;
  };
  uint32_t ifl = kIfl;
  for (const setting &s : {setting{false, 4, 10}, setting{true, 0, 10}, setting{true, 4, 0}}) {
    bridge_lc_register(s.map ? +[](ifl_t *) { return 2u; } : nullptr, 8);
    qrv_override_lcs_per_nic = s.lcs;
    qrv_override_ports_per_lc = s.ports;
    unit &u = ce(ifl++);
    EXPECT_EQ(vpls_CE_nexthop_record(&u.iff, 1), 0);
    EXPECT_EQ(flood().lc_nh, nullptr) << s.map << s.lcs << s.ports;
    EXPECT_EQ(vpls_CE_nexthop_record(&u.iff, 3), 0);
  }
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// VPLS sockets over the forwarding core's ports: options, snooping of
// IPv4 frames with their control data, and sends into and out of an
// instance.
class vpls_sock : public vpls_core {
 protected:
  void SetUp() override {
    vpls_core::SetUp();
    static bool added;
    if (!added) net_add_domain(&vplsdomain);
    added = true;
    hooks_ = vpls_hw_vectors;
    root_ = *td()->td_ucred;  // the test's user, as the superuser
    root_.cr_uid = 0;
  }
  void TearDown() override {
    for (struct socket *so : socks_) EXPECT_EQ(soclose(so), 0);
    socks_.clear();
    vpls_hw_vectors = hooks_;
    vpls_core::TearDown();
  }
  struct socket *open(struct ucred *cred = nullptr, int *error = nullptr) {
    struct socket *so = nullptr;
    const int e = socreate(AF_VPLS, &so, SOCK_RAW, 0, cred != nullptr ? cred : &root_, td());
    if (error != nullptr) *error = e;
    else EXPECT_EQ(e, 0);
    if (e == 0) socks_.push_back(so);
    return so;
  }
  static int opt(struct socket *so, enum sopt_dir dir, int name, int32_t *v) {
    struct sockopt s = {};
    s.sopt_dir = dir;
    s.sopt_name = name;
    s.sopt_val = v;
    s.sopt_valsize = sizeof *v;
    return vpls_ctloutput(so, &s);
  }
  static int set(struct socket *so, int name, int32_t v) { return opt(so, SOPT_SET, name, &v); }
  // A snooper of IGMP frames of the instance.
  struct socket *snooper(uint32_t flags = VPLS_CB_L2ADDR) {
    struct socket *so = open();
    EXPECT_EQ(set(so, VPLS_OPT_KIND, 2), 0);
    EXPECT_EQ(set(so, VPLS_OPT_PROTO, 2), 0);
    EXPECT_EQ(set(so, VPLS_OPT_TABLE, kTable), 0);
    if (flags & VPLS_CB_L2ADDR) EXPECT_EQ(set(so, VPLS_OPT_L2ADDR, 1), 0);
    return so;
  }
  // An IGMP report from ..:src in an untagged frame.
  static bytes_t igmp(uint8_t src, uint8_t proto = 2, bool good = true) {
    bytes_t f = {0x01, 0x00, 0x5e, 0, 0, 0x16, 0x02, 0, 0, 0, 0, src, 0x08, 0x00};
    bytes_t ip = {0x45, 0, 0, 28, 0, 1, 0, 0, 1, proto, 0, 0, 10, 0, 0, 1, 224, 0, 0, 22};
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t ck = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<uint8_t>(ck >> 8);
    ip[11] = static_cast<uint8_t>(good ? ck : ck + 1);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), {0x16, 0, 0, 0, 224, 0, 0, 22});
    f.resize(60, 0);
    return f;
  }
  // The records waiting on a socket: control bytes and frame bytes.
  static std::vector<std::pair<bytes_t, bytes_t>> waiting(struct socket *so) {
    std::vector<std::pair<bytes_t, bytes_t>> out;
    for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) {
      bytes_t control, data;
      for (struct mbuf *m = r; m != nullptr; m = m->m_next)
        (m->m_type == MT_CONTROL ? control : data).insert((m->m_type == MT_CONTROL ? control : data).end(),
                                                          mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
      out.emplace_back(control, data);
    }
    return out;
  }
  // An output control message of `len` bytes (36: the whole structure).
  static bytes_t output_ctl(const struct vpls_output_ctl &c, uint32_t len = 36) {
    bytes_t b(len < 36 ? 36 : len, 0);
    const uint32_t level = 0, type = VPLS_CTL_OUTPUT;
    memcpy(&b[0], &len, 4);
    memcpy(&b[4], &level, 4);
    memcpy(&b[8], &type, 4);
    uint8_t *d = &b[12];
    memcpy(d, &c.voc_in_ifl, 4);
    memcpy(d + 4, &c.voc_out_ifl, 4);
    d[8] = c.voc_flags;
    d[9] = c.voc_inject;
    memcpy(d + 10, &c.voc_table, 2);
    d[13] = c.voc_set_smac;
    memcpy(d + 16, &c.voc_cookie_arg, 4);
    memcpy(d + 20, &c.voc_bd_index, 4);
    b.resize(len < 36 ? len : b.size());
    return b;
  }
  int send(struct socket *so, const bytes_t &frame, const bytes_t &control) {
    struct mbuf *c = nullptr;
    if (!control.empty()) {
      c = m_getone(M_NOWAIT, MT_CONTROL);
      memcpy(mtod(c, uint8_t *), control.data(), control.size());
      c->m_len = static_cast<int>(control.size());
    }
    struct mbuf *m = m_devget(frame.data(), static_cast<int>(frame.size()), 0, 0, nullptr);
    return vpls_usrreqs.pru_send(so, 0, m, nullptr, c, td());
  }
  std::vector<struct socket *> socks_;
  struct vpls_hw_vectors_t hooks_ = {};
  struct ucred root_ = {};
};

// Options: flags set by any nonzero value, words refused below their
// least value, the interest options not readable, others EINVAL; only the
// superuser opens a socket.
TEST_F(vpls_sock, OptionsAndTheSuperuser) {
  struct socket *so = open();
  struct opt_case {
    int name;
    int32_t value;
    int error;
    int32_t read;  // what a get gives afterwards, or the get's error when negative
  };
  const opt_case cases[] = {
      {VPLS_OPT_L2ADDR, 7, 0, 1},          {VPLS_OPT_L2ADDR, 0, 0, 0},
      {VPLS_OPT_ALLTABLES, 1, 0, 1},       {VPLS_OPT_BDINDEX, 3, 0, 1},
      {VPLS_OPT_TABLE, 5, 0, 5},           {VPLS_OPT_TABLE, -1, EINVAL, 5},
      {VPLS_OPT_KIND, -2, EINVAL, 0},      {VPLS_OPT_PROTO, -1, EINVAL, 0},
      {VPLS_OPT_PROTO, 17, 0, 17},         {VPLS_OPT_PORT, 0, EINVAL, 0},
      {VPLS_OPT_PORT, 0x8813, 0, 0x8813},  {VPLS_OPT_ADD_VPN, kTable, 0, -EINVAL},
      {VPLS_OPT_DEL_VPN, kTable, 0, -EINVAL}, {99, 1, EINVAL, -EINVAL},
  };
  for (const opt_case &c : cases) {
    EXPECT_EQ(set(so, c.name, c.value), c.error) << c.name << " " << c.value;
    int32_t v = -1;
    const int e = opt(so, SOPT_GET, c.name, &v);
    if (c.read < 0) EXPECT_EQ(e, -c.read) << c.name;
    else EXPECT_EQ(v, c.read) << c.name;
  }

  int error = 0;
  EXPECT_EQ(open(td()->td_ucred, &error), nullptr) << "uid " << td()->td_ucred->cr_uid;
  EXPECT_EQ(error, EACCES);
}

// A snooped IGMP frame goes to the socket of its instance, kind and
// protocol with its layer-2 address control and is not bridged; two
// sockets get a copy and the frame; other protocols, instances and bad
// headers go on to learning. Interests raise and lower the instance's
// snooping count.
TEST_F(vpls_sock, SnoopedFramesReachTheirSockets) {
  port(1);
  port(2);
  platform_attributes.pa_flags = 0x10;  // the kernel bridges
  struct socket *a = snooper();
  receive(igmp(0x31), 1);
  EXPECT_TRUE(sent().empty()) << "taken, not bridged";
  auto got = waiting(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, igmp(0x31));
  const bytes_t &c = got[0].first;
  ASSERT_EQ(c.size(), 40u);
  uint32_t len, type, ifl;
  memcpy(&len, &c[0], 4);
  memcpy(&type, &c[8], 4);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(type, uint32_t{VPLS_CTL_L2ADDR});
  EXPECT_EQ(c[12], 28);
  EXPECT_EQ(c[13], 18);
  memcpy(&ifl, &c[16], 4);
  EXPECT_EQ(ifl, kIfl + 1);
  struct vpls_l2addr_rec rec = {};
  memcpy(&rec, &c[24], 16);
  EXPECT_EQ(rec.ifl, kIfl + 1);
  EXPECT_EQ(rec.len, 8);
  EXPECT_EQ(rec.op, VPLS_L2ADDR_LEARN);
  EXPECT_EQ(bytes_t(rec.addr, rec.addr + 8), (bytes_t{0, 0, 0x02, 0, 0, 0, 0, 0x31}));

  struct socket *b = snooper(0);
  struct socket *elsewhere = snooper(0);
  EXPECT_EQ(set(elsewhere, VPLS_OPT_TABLE, 99), 0);
  receive(igmp(0x32), 1);
  EXPECT_EQ(waiting(a).size(), 2u);
  ASSERT_EQ(waiting(b).size(), 1u);
  EXPECT_TRUE(waiting(b)[0].first.empty()) << "no control asked";
  EXPECT_TRUE(waiting(elsewhere).empty());

  const struct vpls_stat before = vpls_stat;
  receive(igmp(0x33, 17), 1);
  EXPECT_EQ(vpls_stat.vps_l3_nolistener, before.vps_l3_nolistener + 1);
  receive(igmp(0x34, 2, false), 1);
  EXPECT_EQ(vpls_stat.vps_l3_badip, before.vps_l3_badip + 1);
  EXPECT_EQ(ports_sent().size(), 2u) << "both flooded to the other port";
  EXPECT_EQ(waiting(b).size(), 1u);

  // Interests: the instance's snooping count follows them.
  EXPECT_EQ(set(elsewhere, VPLS_OPT_ADD_VPN, kTable), 0);
  EXPECT_EQ(set(b, VPLS_OPT_ADD_VPN, kTable), 0);
  EXPECT_EQ(set(b, VPLS_OPT_ADD_VPN, 4321), 0) << "no such instance: nothing";
  EXPECT_EQ(vpls_rtb_of(table_)->vrtb_snoop_count, 2u);
  EXPECT_TRUE(vpls_rtb_of(table_)->vrtb_flags & VRTB_F_SNOOP);
  receive(igmp(0x35), 1);
  EXPECT_EQ(waiting(elsewhere).size(), 1u) << "its interest is the instance";
  EXPECT_EQ(set(b, VPLS_OPT_DEL_VPN, kTable), 0);
  EXPECT_EQ(vpls_rtb_of(table_)->vrtb_snoop_count, 1u);
  EXPECT_EQ(soclose(elsewhere), 0);
  socks_.erase(std::find(socks_.begin(), socks_.end(), elsewhere));
  EXPECT_EQ(vpls_rtb_of(table_)->vrtb_snoop_count, 0u);
  EXPECT_FALSE(vpls_rtb_of(table_)->vrtb_flags & VRTB_F_SNOOP);

  // A double-tagged report whose first buffer ends before the inner type:
  // taken with both tags in its layer-2 address.
  bytes_t two = igmp(0x36);
  const uint8_t tags[] = {0x81, 0x00, 0, 100, 0x81, 0x00, 0, 200};
  two.insert(two.begin() + 12, tags, tags + sizeof tags);
  struct mbuf *m = m_devget(two.data(), 18, 0, kIfl + 1, nullptr);
  struct mbuf *rest = m_getone(M_NOWAIT, MT_DATA);
  ASSERT_NE(rest, nullptr);
  memcpy(mtod(rest, uint8_t *), two.data() + 18, two.size() - 18);
  rest->m_len = static_cast<int>(two.size() - 18);
  m->m_next = rest;
  m->m_pkthdr.len = static_cast<int>(two.size());
  const size_t had = waiting(a).size();
  vpls_recv_input(m);
  vpls_intr(nullptr);
  got = waiting(a);
  ASSERT_EQ(got.size(), had + 1);
  memcpy(&rec, &got.back().first[24], 18);
  EXPECT_EQ(rec.len, 10);
  EXPECT_EQ(bytes_t(rec.addr, rec.addr + 10), (bytes_t{0, 100, 0, 200, 0x02, 0, 0, 0, 0, 0x36}));
}

// Sends: an injection with only the instance enters on the instance's
// local unit; a send out of a unit goes to its device; a flood gets the
// platform's cookie and its mark; a missing domain, unit or malformed
// control is ENETDOWN.
TEST_F(vpls_sock, SendsIntoAndOutOfTheInstance) {
  unit &p1 = port(1);
  port(2);
  struct socket *so = open();
  struct vpls_output_ctl c = {};
  c.voc_inject = 1;
  c.voc_table = kTable;
  const bytes_t f = frame(0x0b, 0x0a);
  EXPECT_EQ(send(so, f, output_ctl(c)), 0);
  struct mbuf *q = ifq_dequeue(&vpls_intrq);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(ifq_dequeue(&vpls_intrq), nullptr) << "one frame queued";
  EXPECT_EQ(q->m_pkthdr.rcvif, ifl_find(&ifd_local, kTable)->ifl_index) << "as received on the local unit";
  m_freem(q);

  c = {};
  c.voc_out_ifl = kIfl + 2;
  EXPECT_EQ(send(so, f, output_ctl(c)), 0);
  EXPECT_EQ(ports_sent(), (std::vector<uint32_t>{102}));
  EXPECT_EQ(sent()[0].second, f);
  sent().clear();

  struct vpls_hw_vectors_t v = {};
  v.vhw_flood_cookie = [](const struct bridge_domain *, const struct ifl *, int kind, uint8_t *cookie, unsigned *len,
                          void *) {
    cookie[0] = 0xc0;
    cookie[1] = static_cast<uint8_t>(kind);
    *len = 2;
    return 0;
  };
  vpls_hw_vectors_register(&v);
  c = {};
  c.voc_in_ifl = kIfl + 1;
  c.voc_flags = 2;
  EXPECT_EQ(send(so, f, output_ctl(c)), 0) << "the instance's default domain";
  ASSERT_EQ(ports_sent(), (std::vector<uint32_t>{101}));
  EXPECT_EQ(sent()[0].second[0], 0xc0);
  EXPECT_EQ(sent()[0].second[1], 2) << "cookie kind 2";
  EXPECT_EQ(bytes_t(sent()[0].second.begin() + 2, sent()[0].second.end()), f);
  (void)p1;

  const uint64_t queued = vpls_stat.vps_input;
  c.voc_bd_index = 77;
  EXPECT_EQ(send(so, f, output_ctl(c)), ENETDOWN) << "no such domain";
  c = {};
  c.voc_out_ifl = 4444;
  EXPECT_EQ(send(so, f, output_ctl(c)), ENETDOWN) << "no such unit";
  c = {};
  c.voc_inject = 1;
  c.voc_table = kTable;
  EXPECT_EQ(send(so, f, output_ctl(c, 30)), ENETDOWN) << "a short output control";
  EXPECT_EQ(send(so, f, {}), ENETDOWN) << "nowhere to go";
  EXPECT_EQ(vpls_stat.vps_input, queued);
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// The VPLS family of Ethernet units made through its configuration
// handler: the unit's record and flood membership, its next hops, input
// and information.
class vpls_media : public vpls_core {
 protected:
  void SetUp() override {
    vpls_core::SetUp();
    vpls_user_flood_nh_on = 0;
  }
  void TearDown() override {
    for (auto &u : families_)
      if (iff_find(&u->ifl, AF_VPLS) != nullptr) {
        iff_t *out = nullptr;
        EXPECT_EQ(vpls_ether_iffconfig(&u->ifl, nullptr, IFOP_DELETE, nullptr, &out, nullptr), 0);
      }
    for (auto &u : families_) itable32_remove(iftable[0], &u->ifl.ifl_index);
    families_.clear();
    vpls_core::TearDown();
  }
  // An Ethernet unit of the instance whose family the handler makes (or
  // refuses with *error).
  unit &ether(uint32_t index, uint32_t flags = 0, int *error = nullptr, uint16_t table = kTable) {
    families_.push_back(std::make_unique<unit>(index));
    unit &u = *families_.back();
    u.dev.ifd_index = static_cast<uint16_t>(200 + index % 50);
    u.dev.ifd_ops.output = capture;
    u.ifl.ifl_iffs = nullptr;
    EXPECT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
    struct iffconfig_req req = {};
    req.ifr_af = AF_VPLS;
    req.ifr_rtb_id = table;
    req.ifr_flags[0] = flags;
    iff_t *out = nullptr;
    const int e = vpls_ether_iffconfig(&u.ifl, nullptr, IFOP_ADD, &req, &out, nullptr);
    if (error != nullptr) *error = e;
    else EXPECT_EQ(e, 0);
    return u;
  }
  static iff_t *family(unit &u) { return iff_find(&u.ifl, AF_VPLS); }
  static bool ve_member(uint32_t ifl) {
    for (const struct vpls_ve_nh *v = get_vpls_rtb_aux(kTable)->vaux_flood.ves; v != nullptr; v = v->next)
      if (v->ifl == ifl) return true;
    return false;
  }
  std::vector<std::unique_ptr<unit>> families_;
};

// A CE family gets its record and CE element, its flags masked; a
// bridge-core family is a VE member, and its delete removes that element
// only; a missing instance is ENOENT.
TEST_F(vpls_media, EthernetFamiliesJoinTheirInstance) {
  unit &ce1 = ether(301, 0xffffffff & ~0x8000000u);
  iff_t *f = family(ce1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_rtb_id, kTable);
  EXPECT_EQ(f->iff_flags & 0x29FFF93Bu, 0x29FFF93Bu & ~0x8000000u);
  EXPECT_EQ(f->iff_flags & ~uint64_t{0x29FFF93B} & 0xc6000444u, 0u) << "bits outside the mask are dropped";
  EXPECT_NE(vpls_iff_aux_table(301), nullptr);
  EXPECT_NE(element(301), nullptr);
  EXPECT_FALSE(ve_member(301));
  ASSERT_NE(f->iff_own_nh, nullptr) << "the CE element asked for the unit's next hop";

  unit &core = ether(302, 0x8000000);
  EXPECT_TRUE(ve_member(302));
  EXPECT_EQ(element(302), nullptr);
  iff_t *out = nullptr;
  ASSERT_EQ(vpls_ether_iffconfig(&core.ifl, nullptr, IFOP_DELETE, nullptr, &out, nullptr), 0);
  EXPECT_FALSE(ve_member(302));
  EXPECT_NE(element(301), nullptr) << "the CE stays";
  EXPECT_EQ(family(core), nullptr);
  EXPECT_EQ(vpls_iff_aux_table(302), nullptr);

  int error = 0;
  const uint64_t noaux = vpls_stat.vps_noaux;
  unit &lost = ether(303, 0, &error, 77);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(vpls_stat.vps_noaux, noaux + 1);
  EXPECT_EQ(family(lost), nullptr);
  EXPECT_EQ(vpls_iff_aux_table(303), nullptr);

  // The unit's route leads to its next hop.
  ASSERT_NE(ce_route(301), nullptr);
  EXPECT_EQ(vpls_findnh(301), ce_route(301)->rt_nh);
  EXPECT_EQ(vpls_findnh(4444), nullptr);
}

// Next hops: kind 1 or another request type is EINVAL; the same request
// answers the same next hop; a tagged request replaces the untagged one,
// and its output takes the tag's four bytes off.
TEST_F(vpls_media, EthernetNextHops) {
  unit &u = ether(311);
  iff_t *f = family(u);
  rnh_t *nh = nullptr;
  EXPECT_EQ(vpls_ether_nhrequest(table_, f, 1, 0, 0, nullptr, 0, 311, 0, nullptr, nullptr, &nh), EINVAL);
  EXPECT_EQ(vpls_ether_nhrequest(table_, f, 2, 0, 0, nullptr, 0, 311, 3, nullptr, nullptr, &nh), EINVAL);
  rnh_t *plain = nullptr, *again = nullptr, *tagged = nullptr;
  ASSERT_EQ(vpls_ether_nhrequest(table_, f, 2, 0, 0, nullptr, 0, 311, 7, nullptr, nullptr, &plain), 0);
  ASSERT_EQ(vpls_ether_nhrequest(table_, f, 2, 0, 0, nullptr, 0, 311, 0, nullptr, nullptr, &again), 0);
  EXPECT_EQ(again, plain);
  EXPECT_EQ(plain->rnh_type, RNH_UNICAST);
  const rnh_output_t untagged_output = plain->rnh_output;
  uint8_t tag[RNH_TAG_LEN] = {1, 2, 3};
  ASSERT_EQ(vpls_ether_nhrequest(table_, f, 2, 0, 0, nullptr, 0, 311, 0, nullptr, tag, &tagged), 0);
  EXPECT_NE(tagged->rnh_output, untagged_output) << "a new next hop with the tag output";
  EXPECT_EQ(rnh_compare_tag(tagged, tag), 0);
  EXPECT_EQ(f->iff_own_nh, tagged);
  const bytes_t fr = frame(0x0b, 0x0a);
  sent().clear();
  ASSERT_EQ(tagged->rnh_output(tagged, m_devget(fr.data(), static_cast<int>(fr.size()), 0, 0, nullptr), 1), 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].second, bytes_t(fr.begin() + 4, fr.end()));
  u.dev.ifd_status |= 0x8;
  EXPECT_EQ(tagged->rnh_output(tagged, m_devget(fr.data(), static_cast<int>(fr.size()), 0, 0, nullptr), 1), ENETDOWN);
  EXPECT_EQ(sent().size(), 1u);
  u.dev.ifd_status &= ~0x8u;
}

// Input: a frame goes to the software path; with the copy flag a copy
// does and the frame continues; a unit without the family drops it.
TEST_F(vpls_media, EthernetInput) {
  unit &u = ether(321);
  const bytes_t fr = frame(0x0b, 0x0a);
  struct mbuf *m = m_devget(fr.data(), static_cast<int>(fr.size()), 0, 321, nullptr);
  EXPECT_EQ(vpls_ether_input(&u.ifl, &m, true), 1);
  ASSERT_NE(m, nullptr) << "the caller keeps its frame";
  struct mbuf *q = ifq_dequeue(&vpls_intrq);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->m_pkthdr.rcvif, 321u);
  m_freem(q);
  EXPECT_EQ(vpls_ether_input(&u.ifl, &m, false), 0);
  EXPECT_EQ(m, nullptr);
  q = ifq_dequeue(&vpls_intrq);
  ASSERT_NE(q, nullptr);
  m_freem(q);

  unit plain(322);
  const uint64_t noiff = vpls_stat.vps_noiff;
  m = m_devget(fr.data(), static_cast<int>(fr.size()), 0, 322, nullptr);
  EXPECT_EQ(vpls_ether_input(&plain.ifl, &m, false), 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(vpls_stat.vps_noiff, noiff + 1);
  EXPECT_EQ(ifq_dequeue(&vpls_intrq), nullptr);

  // Information: the family's next hop, kind 5 subkind 2.
  struct if_idx_obj objs[4] = {};
  EXPECT_EQ(vpls_ether_iffinfo(IFOP_ADD, family(u), nullptr, objs), 0);
  EXPECT_EQ(objs[2].io_kind, 5u);
  EXPECT_EQ(objs[2].io_slot, 2u);
  EXPECT_EQ(objs[2].io_value, family(u)->iff_own_nh->rnh_index);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// The VPLS family of vt and lsi units: VE records without flood members,
// next hops that are the pseudowire's once there is one.
TEST_F(vpls_media, PseudowireUnitFamilies) {
  struct family_case {
    const char *name;
    int (*config)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *);
  };
  const family_case kinds[] = {{"vt", vpls_vt_iffconfig}, {"lsi", vpls_lsi_iffconfig}};
  uint32_t index = 341;
  for (const family_case &k : kinds) {
    SCOPED_TRACE(k.name);
    families_.push_back(std::make_unique<unit>(index));
    unit &u = *families_.back();
    u.ifl.ifl_iffs = nullptr;
    ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
    struct iffconfig_req req = {};
    req.ifr_af = AF_VPLS;
    iff_t *out = nullptr;
    EXPECT_EQ(k.config(&u.ifl, nullptr, IFOP_ADD, &req, &out, nullptr), EINVAL) << "no instance named";
    req.ifr_rtb_id = kTable;
    ASSERT_EQ(k.config(&u.ifl, nullptr, IFOP_ADD, &req, &out, nullptr), 0);
    iff_t *f = family(u);
    ASSERT_EQ(f, out);
    ASSERT_NE(vpls_iff_aux_table(index), nullptr);
    EXPECT_FALSE(vpls_iff_aux_table(index)->viff_ce_facing);
    EXPECT_EQ(element(index), nullptr);
    EXPECT_FALSE(ve_member(index)) << "members come from pseudowire routes";

    rnh_t *nh = nullptr;
    EXPECT_EQ(f->iff_procs->nhrequest(table_, f, 2, 0, 0, nullptr, 0, index, 3, nullptr, nullptr, &nh), EINVAL);
    const uint64_t nonh = vpls_stat.vps_nonh;
    rnh_t *sentinel = reinterpret_cast<rnh_t *>(1);
    nh = sentinel;
    EXPECT_EQ(f->iff_procs->nhrequest(table_, f, 2, 0, 0, nullptr, 0, index, 0, nullptr, nullptr, &nh), 0);
    EXPECT_EQ(nh, nullptr) << "no pseudowire yet";
    EXPECT_EQ(vpls_stat.vps_nonh, nonh + 1);
    ASSERT_NE(f->iff_own_nh, nullptr) << "the family's own next hop is made";
    rnh_t *pw = own_nh();
    ASSERT_EQ(vpls_iff_set_interface_nh(index, pw, 0x10), 0);
    uint32_t flags = 0;
    EXPECT_EQ(f->iff_procs->nhrequest(table_, f, 2, 0, 0, nullptr, 0, index, 7, &flags, nullptr, &nh), 0);
    EXPECT_EQ(nh, pw);
    EXPECT_EQ(flags, 0x10u);
    struct vpls_iff_values v;
    EXPECT_FALSE(vpls_iff_values_get(f, &v)) << "a master is given no values";
    (void)vpls_iff_set_interface_nh(index, nullptr, 0);
    // The last reference to the family's own next hop takes it with it.
    const int64_t held = kmem::blocks(M_RTNEXTHOP);
    f->iff_procs->nhfree(f->iff_own_nh);
    EXPECT_EQ(f->iff_own_nh, nullptr);
    EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), held - 1);

    // A labelled request goes to the label code, and so does its next hop
    // when it is freed: the same label then makes a new one.
    struct rnh_tag pop = {};
    pop.tagt_op = TAG_OUTPUT_REMOVE;
    tag_set_label(&pop, 0, 1000);
    const auto *label = reinterpret_cast<const uint8_t *>(&pop);
    for (int round = 0; round < 2; round++) {
      rnh_t *labelled = nullptr;
      ASSERT_EQ(f->iff_procs->nhrequest(table_, f, 2, 0, 0, nullptr, 0, index, 0, nullptr, label, &labelled), 0);
      ASSERT_NE(labelled, nullptr);
      EXPECT_TRUE(rnh_has_valid_tag(labelled));
      EXPECT_EQ(tag_ipnhfind(labelled), f->iff_own_nh) << "over the family's own next hop";
      f->iff_procs->nhfree(labelled);
    }

    ASSERT_EQ(k.config(&u.ifl, nullptr, IFOP_DELETE, nullptr, &out, nullptr), 0);
    EXPECT_EQ(family(u), nullptr);
    EXPECT_EQ(vpls_iff_aux_table(index), nullptr);
    index++;

    // A backup takes its master's values from the replicated request: the
    // mode and the two values it chooses, the others left 0.
    for (uint32_t mode : {1u, 2u}) {
      SCOPED_TRACE(mode);
      struct if_idx_obj addi[IFF_ADDI_OBJS] = {};
      addi[19] = {5, 19, mode};
      for (uint32_t slot : {1u, 7u, 17u, 18u}) addi[slot] = {5, slot, 1000 + slot};
      struct rtcb rp = {};
      rp.rtcb_type = RTCB_TYPE_IFF;
      rp.rtcb_addi = addi;
      rp.rtcb_addi_valid = 1;
      families_.push_back(std::make_unique<unit>(index));
      unit &b = *families_.back();
      b.ifl.ifl_iffs = nullptr;
      ASSERT_EQ(itable32_insert(iftable[0], &b.ifl, &index), 0);
      qrv_cap_p->replica = 1;
      rts_set_current_rtcb(&rp);
      const int e = k.config(&b.ifl, nullptr, IFOP_ADD, &req, &out, nullptr);
      rts_set_current_rtcb(nullptr);
      qrv_cap_p->replica = 0;
      ASSERT_EQ(e, 0);
      ASSERT_TRUE(vpls_iff_values_get(out, &v));
      EXPECT_EQ(v.vv_mode, mode);
      const std::vector<uint32_t> want =
          mode == 1 ? std::vector<uint32_t>{1001, 1007, 0, 0} : std::vector<uint32_t>{0, 0, 1017, 1018};
      EXPECT_EQ(std::vector<uint32_t>(v.vv_value, v.vv_value + 4), want);
      ASSERT_EQ(k.config(&b.ifl, nullptr, IFOP_DELETE, nullptr, &out, nullptr), 0);
      index++;
    }
  }
  // A label-switched unit needs its instance's record.
  families_.push_back(std::make_unique<unit>(index));
  unit &u = *families_.back();
  u.ifl.ifl_iffs = nullptr;
  ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
  struct iffconfig_req req = {};
  req.ifr_af = AF_VPLS;
  req.ifr_rtb_id = 77;
  iff_t *out = nullptr;
  EXPECT_EQ(vpls_lsi_iffconfig(&u.ifl, nullptr, IFOP_ADD, &req, &out, nullptr), ENOENT);
  EXPECT_EQ(family(u), nullptr);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// Every VPLS family answers statistics through the platform's hook:
// ENOENT without family, EINVAL for another family, EOPNOTSUPP without
// the hook, else the hook's own answer for the request.
TEST_F(vpls_media, StatisticsComeFromThePlatformsHook) {
  unit &u = ether(351);
  iff_t *f = family(u);
  for (const struct iff_procs *p : {f->iff_procs, &vpls_lt_procs}) EXPECT_EQ(p->stats, vpls_iff_generic_stats);
  const struct vpls_hw_vectors_t saved = vpls_hw_vectors;
  vpls_hw_vectors_register(nullptr);
  int reply = 0;
  EXPECT_EQ(f->iff_procs->stats(f, 4, &reply), EOPNOTSUPP);
  EXPECT_EQ(vpls_iff_generic_stats(nullptr, 4, &reply), ENOENT);
  iff_t inet = {};
  inet.iff_af = AF_INET;
  EXPECT_EQ(vpls_iff_generic_stats(&inet, 4, &reply), EINVAL);
  static iff_t *asked;
  static int asked_op;
  struct vpls_hw_vectors_t hooks = {};
  hooks.vhw_iff_stats = [](struct iff *iff, int op, void *r) {
    asked = iff;
    asked_op = op;
    *static_cast<int *>(r) = 77;
    return 3;
  };
  vpls_hw_vectors_register(&hooks);
  EXPECT_EQ(f->iff_procs->stats(f, 4, &reply), 3);
  EXPECT_EQ(asked, f);
  EXPECT_EQ(asked_op, 4);
  EXPECT_EQ(reply, 77);
  vpls_hw_vectors_register(&saved);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// What other layers read of a unit's VPLS data and of its instance: the
// instance's local unit and flood index for layer-2 floods, and the four
// VLAN-tag values the engines' table messages carry.
TEST_F(vpls_media, FloodInstanceAndTableValues) {
  unit &u = ether(361);
  struct vpls_flood_instance fi = {};
  EXPECT_TRUE(vpls_ifl_has_data(&u.ifl));
  ASSERT_EQ(vpls_ifl_flood_instance(&u.ifl, &fi), 0);
  const ifl_t *local = ifl_find(&ifd_local, kTable);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(fi.vfi_local_ifl, local->ifl_index);
  struct vpls_rtb *v = vpls_rtb_of(table_);
  EXPECT_EQ(fi.vfi_flood_index, static_cast<uint16_t>(v->vrtb_flood_token));
  unit plain(362);
  EXPECT_FALSE(vpls_ifl_has_data(&plain.ifl));
  EXPECT_EQ(vpls_ifl_flood_instance(&plain.ifl, &fi), ENOENT);

  const uint16_t saved[4] = {v->vrtb_vtag[0], v->vrtb_vtag[1], v->vrtb_vtag[2], v->vrtb_vtag[3]};
  const uint16_t tags[4] = {100, 200, 0x8100, 0x88a8};
  memcpy(v->vrtb_vtag, tags, sizeof tags);
  uint16_t values[4] = {1, 1, 1, 1};
  vpls_rtb_msg_values(table_, values);
  EXPECT_EQ(std::vector<uint16_t>(values, values + 4), std::vector<uint16_t>(tags, tags + 4));
  memcpy(v->vrtb_vtag, saved, sizeof saved);
  struct rtb inet = {};
  inet.rtb_af = AF_INET;
  vpls_rtb_msg_values(&inet, values);
  EXPECT_EQ(std::vector<uint16_t>(values, values + 4), std::vector<uint16_t>(4, 0));
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// Linux namespaces on TAP-backed frame ports of one instance, whose core
// bridges in software (platform bit 4): port n is unit kIfl + n on device
// 100 + n, frame port n - 1, namespace address 10.86.0.n. The test pumps
// the ports' frames into the core.
class vpls_linux : public vpls_sock {
 protected:
  struct lport {
    uint32_t n = 0;
    std::string ns, tap;
    bool attached = false;
    bytes_t mac;  // the namespace's
  };
  void SetUp() override {
    vpls_sock::SetUp();
    if (HasFatalFailure()) return;
    const std::string missing = linuxpeer::peer::probe({"tshark", "python3", "ping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    id_ = std::to_string(getpid() % 100000);
  }
  void TearDown() override {
    for (lport &p : ports_)
      if (p.attached) board_frameport_detach(static_cast<int>(p.n - 1));
    ports_.clear();
    vpls_sock::TearDown();
  }
  static int frame_out(ifd_t *ifd, struct mbuf *m) {
    bytes_t b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    m_freem(m);
    sent().emplace_back(ifd->ifd_index, b);
    return board_frameport_send(ifd->ifd_index - 101, b.data(), b.size());
  }
  // Port n with its namespace; false (and the reason in skip_) when the
  // namespace or its TAP cannot be had.
  bool linux_port(uint32_t n, uint16_t ntags = 0, uint16_t vid = 0) {
    lport &p = ports_.emplace_back();
    p.n = n;
    p.ns = "hvv" + std::to_string(n) + "_" + id_;
    p.tap = "hvv" + std::to_string(n) + "t" + id_;
    int fd = -1;
    skip_ = peer_.add_tap(p.ns, p.tap, "10.86.0." + std::to_string(n) + "/24", 1500, &fd);
    if (!skip_.empty()) return false;
    const uint8_t mac[6] = {0x02, 0, 0, 0x86, 0, static_cast<uint8_t>(n)};
    if (!board_frameport_attach(static_cast<int>(n - 1), fd, mac, 10 + static_cast<int>(n))) {
      skip_ = "frame port " + std::to_string(n - 1) + " cannot be attached";
      return false;
    }
    p.attached = true;
    p.mac = mac_of(p.ns, p.tap);
    unit &u = port(n, ntags, vid);
    u.dev.ifd_ops.output = frame_out;
    return true;
  }
  bytes_t mac_of(const std::string &ns, const std::string &ifname) {
    std::string out;
    EXPECT_EQ(peer_.run(ns, "cat /sys/class/net/" + ifname + "/address", &out), 0);
    bytes_t m;
    for (size_t i = 0; i + 1 < out.size() && m.size() < 6; i += 3)
      m.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    return m;
  }
  // The ports' frames into the core for about `ms` milliseconds, or until
  // `done` holds (asked every 50 ms).
  void pump(int ms, const std::function<bool()> &done = nullptr) {
    uint8_t buf[BOARD_FRAME_MAX];
    for (int i = 0; i < ms; i++) {
      board_frameports_poll();
      for (const lport &p : ports_)
        while (size_t len = board_frameport_recv(static_cast<int>(p.n - 1), buf, sizeof buf)) {
          vpls_recv_input(m_devget(buf, static_cast<int>(len), 0, kIfl + p.n, nullptr));
          vpls_intr(nullptr);
        }
      if (done && i % 50 == 0 && done()) return;
      usleep(1000);
    }
  }
  // Runs `cmd` in the background in a namespace, pumping until it ends;
  // its output.
  std::string run_pumped(const std::string &ns, const std::string &cmd, int ms = 8000) {
    const std::string file = "/tmp/hv_vpls_" + id_ + "_" + std::to_string(runs_++);
    std::string out;
    EXPECT_EQ(peer_.run(ns, "((" + cmd + " > " + file + " 2>&1; echo HVDONE >> " + file + ") > /dev/null 2>&1 &)"), 0);
    pump(ms, [&] {
      (void)peer_.run(ns, "cat " + file, &out);
      return out.find("HVDONE") != std::string::npos;
    });
    (void)peer_.run(ns, "rm -f " + file);
    return out;
  }
  static std::string mac_text(const bytes_t &m) {
    char t[18];
    snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
  }
  // ARP and ICMP frames a capture saw: "arp <opcode> <sender MAC>" or "icmp".
  std::vector<std::string> arp_and_icmp() {
    std::vector<std::string> out;
    for (const std::string &l : peer_.capture_fields({"arp.opcode", "eth.src", "icmp.type"}, "arp || icmp")) {
      const size_t a = l.find('|'), b = l.find('|', a + 1);
      out.push_back(l.substr(0, a).empty() ? "icmp" : "arp " + l.substr(0, a) + " " + l.substr(a + 1, b - a - 1));
    }
    return out;
  }
  linuxpeer::peer peer_;
  std::deque<lport> ports_;
  std::string id_, skip_;
  int runs_ = 0;
};

// Ping between two namespaces through the instance: ARP and the echoes
// succeed; the third port sees the flooded ARP exchange but no echo, as a
// Linux bridge's third port sees none; the first namespace's MAC
// appearing on the third port is learned there as a move, and the
// second's answers follow it.
TEST_F(vpls_linux, NamespacesPingAcrossTheInstanceAndOnlyTheFloodReachesTheThird) {
  for (uint32_t n : {1u, 2u, 3u})
    if (!linux_port(n)) GTEST_SKIP() << "no Linux peer: " << skip_;
  platform_attributes.pa_flags = 0x10;
  ASSERT_EQ(peer_.capture_start(ports_[2].ns, ports_[2].tap), "");
  const std::string said = run_pumped(ports_[0].ns, "ping -c 3 -i 0.2 -W 2 10.86.0.2");
  EXPECT_NE(said.find("3 received"), std::string::npos) << said;
  // A broadcast teaches the instance nothing, so the ARP reply to the
  // first namespace is flooded too; the echoes, once both ends are
  // learned, are not.
  const std::vector<std::string> third = arp_and_icmp();
  EXPECT_EQ(third, (std::vector<std::string>{"arp 1 " + mac_text(ports_[0].mac), "arp 2 " + mac_text(ports_[1].mac)}));
  const uint8_t k1[8] = {0, 0, ports_[0].mac[0], ports_[0].mac[1], ports_[0].mac[2],
                         ports_[0].mac[3], ports_[0].mac[4], ports_[0].mac[5]};
  const struct learn_l2addr *e = vpls_learn_lookup(get_vpls_rtb_aux(kTable), k1, 8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->la_ifl, kIfl + 1);

  // The same topology on a Linux bridge gives the third port the same.
  const std::string br = "hvvb_" + id_;
  std::string e_br = peer_.add_namespace(br);
  std::vector<std::string> ns;
  for (int i = 1; i <= 3 && e_br.empty(); i++) {
    ns.push_back("hvvl" + std::to_string(i) + "_" + id_);
    e_br = peer_.add_namespace(ns.back());
    if (e_br.empty())
      e_br = peer_.add_veth(ns.back(), "e0", "10.87.0." + std::to_string(i) + "/24", br, "p" + std::to_string(i),
                            "10.99." + std::to_string(i) + ".1/30");
  }
  std::string out;
  if (e_br.empty() &&
      peer_.run(br, "ip link add br0 type bridge && ip link set p1 master br0 && ip link set p2 master br0 && "
                    "ip link set p3 master br0 && ip link set br0 up",
                &out) != 0)
    e_br = "no Linux bridge: " + out;
  if (e_br.empty()) {
    // Once both ends are learned (by a first ping), with the neighbours
    // forgotten, as the instance had them.
    std::string pinged;
    EXPECT_EQ(peer_.run(ns[0], "ping -c 1 -W 2 10.87.0.2", &pinged), 0) << pinged;
    for (int i : {0, 1}) (void)peer_.run(ns[i], "ip neigh flush dev e0");
    ASSERT_EQ(peer_.capture_start(ns[2], "e0"), "");
    EXPECT_EQ(peer_.run(ns[0], "ping -c 3 -i 0.2 -W 2 10.87.0.2", &pinged), 0) << pinged;
    // The bridge learns from broadcasts too: its third port gets the
    // request only. Neither floods the echoes.
    const bytes_t m1 = mac_of(ns[0], "e0");
    EXPECT_EQ(arp_and_icmp(), std::vector<std::string>{"arp 1 " + mac_text(m1)}) << "the bridge's baseline";
  } else {
    ADD_FAILURE() << "the baseline bridge: " << e_br;
  }

  // The first namespace's MAC now comes from the third port: a move. (A
  // broadcast teaches nothing: the third namespace knows the second's MAC
  // and sends unicast.)
  const uint64_t moved = vpls_stat.vps_learn_moved;
  ASSERT_EQ(peer_.run(ports_[0].ns, "ip link set dev " + ports_[0].tap + " down"), 0);
  ASSERT_EQ(peer_.run(ports_[2].ns, "ip link set dev " + ports_[2].tap + " address " + mac_text(ports_[0].mac)), 0);
  ASSERT_EQ(peer_.run(ports_[2].ns, "ip neigh replace 10.86.0.2 lladdr " + mac_text(ports_[1].mac) + " dev " +
                                        ports_[2].tap),
            0);
  const std::string again = run_pumped(ports_[2].ns, "ping -c 2 -i 0.2 -W 2 10.86.0.2");
  EXPECT_NE(again.find("2 received"), std::string::npos) << again;
  EXPECT_GE(vpls_stat.vps_learn_moved, moved + 1);
  e = vpls_learn_lookup(get_vpls_rtb_aux(kTable), k1, 8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->la_ifl, kIfl + 3);
}

// A fourth port on a one-tag unit: the flooded ARP exchange leaves it with
// the unit's 802.1Q tag (the host has no VLAN devices: tshark on the TAP
// is the peer), the untagged ports' frames carry none.
TEST_F(vpls_linux, AOneTagPortTagsWhatItIsSent) {
  for (uint32_t n : {1u, 2u, 3u})
    if (!linux_port(n)) GTEST_SKIP() << "no Linux peer: " << skip_;
  if (!linux_port(4, 1, 100)) GTEST_SKIP() << "no Linux peer: " << skip_;
  platform_attributes.pa_flags = 0x10;
  ASSERT_EQ(peer_.capture_start(ports_[3].ns, ports_[3].tap), "");
  const std::string said = run_pumped(ports_[0].ns, "ping -c 2 -i 0.2 -W 2 10.86.0.2");
  EXPECT_NE(said.find("2 received"), std::string::npos) << said;
  const std::vector<std::string> tagged = peer_.capture_fields({"vlan.id", "vlan.etype", "eth.src"}, "arp");
  // The flooded request and reply, both tagged.
  EXPECT_EQ(tagged, (std::vector<std::string>{"100|0x0806|" + mac_text(ports_[0].mac),
                                              "100|0x0806|" + mac_text(ports_[1].mac)}));
  EXPECT_TRUE(peer_.capture_fields({"eth.src"}, "!vlan && eth.src != " + mac_text(ports_[3].mac)).empty())
      << "every frame the port was sent is tagged";
  for (const auto &[dev, frame] : sent())
    if (dev != 104) EXPECT_NE(frame[12] << 8 | frame[13], 0x8100) << "port " << dev - 100 << " is untagged";
}

// IGMP joins from a namespace reach a VPLS socket snooping the instance,
// with the frame's layer-2 address record as control.
TEST_F(vpls_linux, IgmpJoinsFromANamespaceReachASnoopingSocket) {
  if (!linux_port(1)) GTEST_SKIP() << "no Linux peer: " << skip_;
  struct socket *so = snooper();
  const std::string join = "python3 -c \"import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                           "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,socket.inet_aton('239.1.2.3')+"
                           "socket.inet_aton('10.86.0.1'))\ntime.sleep(1)\"";
  (void)run_pumped(ports_[0].ns, join, 5000);
  pump(200, [&] { return !waiting(so).empty(); });
  auto got = waiting(so);
  ASSERT_FALSE(got.empty()) << "no IGMP report reached the socket";
  const bytes_t &frame = got[0].second;
  ASSERT_GE(frame.size(), 34u);
  EXPECT_EQ(bytes_t(frame.begin() + 6, frame.begin() + 12), ports_[0].mac);
  EXPECT_EQ(frame[23], 2) << "IGMP";
  const bytes_t &c = got[0].first;
  ASSERT_EQ(c.size(), 40u);
  uint32_t type;
  memcpy(&type, &c[8], 4);
  EXPECT_EQ(type, uint32_t{VPLS_CTL_L2ADDR});
  struct vpls_l2addr_rec rec = {};
  memcpy(&rec, &c[24], 16);
  EXPECT_EQ(rec.ifl, kIfl + 1);
  EXPECT_EQ(bytes_t(rec.addr + 2, rec.addr + 8), ports_[0].mac);
}

}  // namespace
}  // namespace rtst
