// The delete messages replication builds from the snapshots of gone route
// tables, routes and next hops, and the logical-router rule of delivery.

#include "rtmsg_repl_fixture.h"

#include "idl/mgr_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "netrtsock/rtsm.h"
#include "sys/socketvar.h"

namespace {

using namespace rtmsg_repl_support;

template <typename T>
T *body_of(struct mbuf *list) {
  rts_msg m{};
  rtsm_msg(list, &m);
  return reinterpret_cast<T *>(m.u.rts_base);
}

// A route's delete: the header of a route message, the fields the snapshot
// keeps, and the prefix blob padded to whole words.
TEST_F(rtmsg_repl, RouteDeleteMessagesComeFromTheSnapshot) {
  struct row {
    uint16_t plen;
    uint32_t blob;      // bytes of the prefix blob
    uint8_t last_byte;  // the last significant byte as kept
  };
  const row rows[] = {{32, 4, 0x34}, {0, 0, 0}, {33, 8, 0x80}, {28, 4, 0x30}};
  const uint8_t key[8] = {10, 2, 3, 0x34, 0xff, 0xff, 0xff, 0xff};
  for (const row &r : rows) {
    SCOPED_TRACE("plen " + std::to_string(r.plen));
    reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
    rnh_t *nh = nexthop();
    rtentry_t *rt = rt_add(&table_, r.plen, key, 0, 7, 0, 0, nh, nullptr);
    ASSERT_NE(rt, nullptr);
    rt->rt_table_id = 5;
    rt->rt_lrid = 2;
    rt->rt_ifindex = 77;
    uint16_t flags = rt->rt_flags;
    rts_ifstate *ifs = rt->rt_ifstate;
    read(daemon);  // a client that saw the add keeps the record for its delete
    uint32_t index = nh->rnh_index;
    rt_delete(&table_, rt);
    EXPECT_EQ(rts_rtdelmlen(ifs), 188 + static_cast<int>(r.blob));
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_rtdelmput(ifs, &list), 0);
    auto *m = body_of<rt_msg>(list);
    EXPECT_EQ(m->hdr.version, 101);
    EXPECT_EQ(m->hdr.type, 2);
    EXPECT_EQ(m->hdr.op, 3);
    EXPECT_EQ(m->hdr.reserved9, 188);
    EXPECT_EQ(m->table, 5);
    EXPECT_EQ(m->af, kAf);
    EXPECT_EQ(m->rt_f5, 7) << "route type";
    EXPECT_EQ(m->nh_type, RNH_UNICAST);
    EXPECT_EQ(m->rt_f9, 2) << "logical router";
    EXPECT_EQ(m->nh.idx, index);
    EXPECT_EQ(m->out.idx, 77u);
    EXPECT_EQ(m->rt_f19, flags);
    EXPECT_EQ(m->dest.plen, r.plen);
    EXPECT_EQ(m->dest.addr_len, r.blob);
    if (r.blob != 0) {
      ASSERT_NE(m->dest.addr, nullptr);
      uint32_t n = (r.plen + 7) / 8;
      EXPECT_EQ(memcmp(m->dest.addr, key, n - 1), 0);
      EXPECT_EQ(m->dest.addr[n - 1], r.last_byte);
      for (uint32_t i = n; i < r.blob; i++) EXPECT_EQ(m->dest.addr[i], 0) << "pad byte " << i;
    }
    rtsm_mbuf_free(list);
    // The same snapshot as a multicast group's delete: the mask's bits in
    // whole words behind the 52-byte record.
    list = nullptr;
    ASSERT_EQ(rts_mgrdelmput(ifs, &list), 0);
    auto *g = body_of<mgr_msg>(list);
    EXPECT_EQ(g->hdr.version, 97);
    EXPECT_EQ(g->hdr.type, 13);
    EXPECT_EQ(g->hdr.op, 3);
    EXPECT_EQ(g->hdr.msglen, 52 + r.blob);
    EXPECT_EQ(g->af, kAf);
    EXPECT_EQ(g->table, 5);
    EXPECT_EQ(g->nh.idx, index);
    EXPECT_EQ(g->nbits, r.plen);
    EXPECT_EQ(g->bitmap_len, r.blob);
    rtsm_mbuf_free(list);
    read(daemon);
    rts_ifstate_client_close(daemon->cl);
    daemon->cl = nullptr;
  }
}

// A table's delete: the snapshot's fields, names cut to 127 characters and
// a NUL, the logical router's name only with a logical router.
TEST_F(rtmsg_repl, TableDeleteMessagesCarryTheSnapshotsNames) {
  struct row {
    size_t name_len;
    uint8_t lrid;
    uint32_t want_name, want_lr;
  };
  const row rows[] = {{200, 0, 128, 0}, {5, 3, 6, 128}, {127, 1, 128, 128}};
  std::string lr(150, 'L');
  for (const row &r : rows) {
    SCOPED_TRACE("name " + std::to_string(r.name_len));
    reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
    rtb t{};
    t.rtb_id = 12;
    t.rtb_af = kAf;
    t.rtb_keyoff = 16;
    t.rtb_flags = 0x20;
    t.rtb_options = 0x404;
    t.rtb_lrid = r.lrid;
    t.rtb_lrname = lr.c_str();
    std::string name(r.name_len, 'n');
    memcpy(t.rtb_name, name.c_str(), std::min<size_t>(name.size(), RTB_NAMELEN - 1));
    rts_rtb_ifstate_attach(&t);
    rts_ifstate *ifs = t.rtb_ifstate;
    ASSERT_NE(ifs, nullptr);
    EXPECT_EQ(read(engine), (std::vector<std::string>{"rtb add"}));
    rts_rtb_ifstate_detach(&t);
    EXPECT_EQ(t.rtb_ifstate, nullptr);
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_rtbdelmput(ifs, &list), 0);
    auto *m = body_of<rtb_msg>(list);
    EXPECT_EQ(m->hdr.version, 96);
    EXPECT_EQ(m->hdr.type, 1);
    EXPECT_EQ(m->hdr.op, 3);
    EXPECT_EQ(m->hdr.reserved9, 168);
    EXPECT_EQ(m->table, 12);
    EXPECT_EQ(m->af, kAf);
    EXPECT_EQ(m->rtb_f5, 16) << "key offset";
    EXPECT_EQ(m->rtb_f6, 0x20) << "table flags";
    EXPECT_EQ(m->flags, 0x404) << "options";
    EXPECT_EQ(m->rtb_f9, 0) << "every other field 0";
    EXPECT_EQ(m->has_name2, r.lrid) << "logical-router id";
    EXPECT_EQ(m->name_len, r.want_name);
    ASSERT_NE(m->name, nullptr);
    EXPECT_EQ(m->name[r.want_name - 1], 0);
    EXPECT_EQ(m->name2_len, r.want_lr);
    rtsm_mbuf_free(list);
    EXPECT_EQ(read(engine), (std::vector<std::string>{"rtb del"}));
    rts_ifstate_client_close(engine->cl);
    engine->cl = nullptr;
  }
}

// A next hop's delete: the next-hop message, or for a composite next hop
// the composite message, from the snapshot with every other field 0.
TEST_F(rtmsg_repl, NextHopDeleteMessagesComeFromTheSnapshot) {
  reader *hold = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *nh = nexthop(RNH_FLOOD, sizeof(struct rnh_flood));
  reinterpret_cast<struct rnh_flood *>(nh)->rnhf_kind = 2;
  nh->rnh_af = 2;
  nh->rnh_req_info = 9;
  nh->rnh_flags = RNHF_RELEASE | RNHF_CREATOR;
  nh->rnh_kflags = 0x0800;
  nh->rnh_msg_data[0] = 0x1111;
  nh->rnh_msg_data[1] = 0x2222;
  rts_ifstate *ifs = nh->rnh_ifstate;
  uint32_t idx = nh->rnh_index;
  read(hold);
  rnh_free(nh);
  ASSERT_NE(rts_rnh_snapshot(ifs), nullptr);
  EXPECT_EQ(rts_rnhdelmlen(ifs), 288);
  struct mbuf *list = nullptr;
  ASSERT_EQ(rts_rnhdelmput(ifs, &list), 0);
  auto *m = body_of<rnh_msg>(list);
  EXPECT_EQ(m->hdr.version, 104);
  EXPECT_EQ(m->hdr.type, 10);
  EXPECT_EQ(m->hdr.op, 3);
  EXPECT_EQ(m->hdr.reserved9, 288);
  EXPECT_EQ(m->nh.idx, idx);
  EXPECT_EQ(m->type, RNH_FLOOD);
  EXPECT_EQ(m->af, 2);
  EXPECT_EQ(m->rnh_f15, 9) << "request info";
  EXPECT_EQ(m->flags, RNHF_RELEASE | RNHF_CREATOR);
  EXPECT_EQ(m->nh_flags, 0x0800) << "kernel flags";
  EXPECT_EQ(m->flood_val, 2);
  EXPECT_EQ(m->rnh_f29, 0x1111u);
  EXPECT_EQ(m->rnh_f32, 0x2222u);
  EXPECT_EQ(m->rnh_f17, 0) << "not built from a live next hop";
  EXPECT_EQ(m->info.type, 0u) << "no detail";
  rtsm_mbuf_free(list);
  // The information block outlives the next hop too.
  rts_rnh_info info;
  ASSERT_EQ(rts_ifstate_info(ifs, &info), RTS_RNH_INFO_LEN);
  EXPECT_EQ(info.index, idx);
  EXPECT_EQ(info.type, RNH_FLOOD);
  EXPECT_EQ(info.refcnt, 0u);
  EXPECT_EQ(read(hold), (std::vector<std::string>{"nh del " + std::to_string(idx)}));

  rnh_t *c = nexthop(RNH_COMPOSITE, sizeof(struct rnh_comp));
  static uint16_t func = 3;  // a function that names no member
  reinterpret_cast<struct rnh_comp *>(c)->rnh_comp_func = &func;
  c->rnh_af = 6;
  c->rnh_kflags = 0x10;
  c->rnh_token = 0xabcd;
  ifs = c->rnh_ifstate;
  uint32_t cidx = c->rnh_index;
  read(hold);
  rnh_free(c);
  EXPECT_EQ(rts_rnhdelmlen(ifs), 60);
  list = nullptr;
  ASSERT_EQ(rts_rnh_comp_delmput(ifs, &list), 0);
  auto *cm = body_of<rnhc_msg>(list);
  EXPECT_EQ(cm->hdr.version, 96);
  EXPECT_EQ(cm->hdr.type, 83);
  EXPECT_EQ(cm->hdr.op, 3);
  EXPECT_EQ(cm->hdr.reserved9, 60);
  EXPECT_EQ(cm->nh.idx, cidx);
  EXPECT_EQ(cm->af, 6);
  EXPECT_EQ(cm->kflags, 0x10);
  EXPECT_EQ(cm->rnhc_f11, 0xabcdu) << "token";
  rtsm_mbuf_free(list);
  read(hold);
}

// Neither the add nor the delete of another logical router's route reaches
// a socket bound to a logical router.
TEST_F(rtmsg_repl, AnotherLogicalRoutersRouteNeverReachesABoundSocket) {
  socket so{};
  so.so_lrid = 3;
  rtcb cb{};
  cb.rtcb_socket = &so;
  reader *hold = open(IFSTATE_CLIENT_USER_DAEMON);
  rnh_t *nh = nexthop();
  rtentry_t *rt = route(0x0a090000, 16, nh);
  rt->rt_lrid = 5;
  read(hold);
  rts_ifstate *ifs = rt->rt_ifstate;
  const rts_ifstate_methods *m = rts_ifstate_methods_of(RTS_IFSTATE_RT);
  EXPECT_EQ(m->asyncmsg(IFS_MSG_ADD, &ifs->rts_ifs_ident, &cb.rtcb_client, &rt->rt_ifstate), -1);
  EXPECT_EQ(m->asyncmsg(IFS_MSG_CHG, &ifs->rts_ifs_ident, &cb.rtcb_client, &rt->rt_ifstate), -1);
  rt_delete(&table_, rt);
  struct rts_ifstate *gone = nullptr;
  EXPECT_EQ(m->asyncmsg(IFS_MSG_DEL, &ifs->rts_ifs_ident, &cb.rtcb_client, &gone), -1);
  read(hold);
}

}  // namespace
