// Services-card configuration and L2TP objects sent to a services PIC
// played by the test peer, and the PIC vector's interface slots.

#include "peer_ipc_fixture.h"

#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "netpfe/pic_dulvo.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "sys/errno.h"

#include <string>
#include <vector>

namespace tnpt {
namespace {

uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}

struct sub {
  uint16_t type, subtype;
  bytes payload;
};
std::vector<sub> subs_of(const bytes &packet) {
  std::vector<sub> out;
  size_t off = 8;
  while (off + 8 <= packet.size()) {
    const uint16_t len = static_cast<uint16_t>(be(packet, off + 4, 2));
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)),
                   bytes(packet.begin() + static_cast<long>(off) + 8,
                         packet.begin() + static_cast<long>(std::min(packet.size(), off + 8 + len)))});
    off += 8 + len;
  }
  return out;
}

class dulvo_pic : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    ptype_.pt_max_ipc_send = 70000;
    ptype_.pt_sockbuf = 262144;
  }
  struct pfe_peer *pic(uint32_t index = 4) {
    struct pfe_peer *p = add_peer(20, index, PFE_PEER_CLASS_PIC, connect_peer());
    p->peer_ptype = &ptype_;
    for (int st = 0; st <= 4; st++) {
      p->peer_rcv_table[PFE_RCV_CODES + 41 * DULVO_CFG_MSG_TYPE + st] = PFE_RCV_ALWAYS;
      p->peer_rcv_table[PFE_RCV_CODES + 41 * 24 + st] = PFE_RCV_ALWAYS;
    }
    return p;
  }
  std::vector<sub> sent(struct pfe_peer *p) {
    EXPECT_EQ(peer_flush(p), 0);
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (sub &s : subs_of(all[i])) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  struct peertype_t ptype_ = {};
  size_t seen_ = 0;
};

TEST_F(dulvo_pic, ConfigurationInPiecesWithItsMoreDataByte) {
  struct pfe_peer *p = pic();
  const struct {
    uint16_t type;
    size_t len;
    int op;
    std::vector<uint32_t> pieces;
    uint16_t subtype;
  } cases[] = {
      {7, 10, IFS_MSG_ADD, {10}, 0},
      {7, DULVO_CFG_PIECE, IFS_MSG_CHG, {DULVO_CFG_PIECE}, 1},
      {7, DULVO_CFG_PIECE + 1, IFS_MSG_ADD, {DULVO_CFG_PIECE, 1}, 0},
      {DULVO_CFG_RAW_TYPE, DULVO_CFG_PIECE + 1, IFS_MSG_CHG, {DULVO_CFG_PIECE, 1}, 3},
  };
  for (const auto &c : cases) {
    bytes data = pattern(c.len, 5);
    struct dulvo_node e = {};
    e.blob = data.data();
    e.len = static_cast<uint32_t>(c.len);
    e.type = c.type;
    e.id = 0x4321;
    e.slot = 3;
    EXPECT_EQ(dulvo_cfg_pic_update(p, c.op, nullptr, &e.ifs), 1);
    std::vector<sub> got = sent(p);
    ASSERT_EQ(got.size(), c.pieces.size()) << c.type << "/" << c.len;
    uint32_t off = 0;
    for (size_t i = 0; i < got.size(); i++) {
      const bytes &m = got[i].payload;
      EXPECT_EQ(got[i].type, 22);
      EXPECT_EQ(got[i].subtype, c.subtype);
      const size_t hdr = c.type == DULVO_CFG_RAW_TYPE ? 0 : 16;
      if (hdr != 0) {
        EXPECT_EQ(be(m, 0, 2), c.type);
        EXPECT_EQ(be(m, 2, 2), 0x4321u);
        EXPECT_EQ(be(m, 4, 4), c.len);
        EXPECT_EQ(be(m, 8, 4), off) << c.len << " piece " << i;
        EXPECT_EQ(m[12], i + 1 < got.size() ? 1 : 0) << c.len << " piece " << i;
      }
      ASSERT_GE(m.size(), hdr + c.pieces[i]);
      EXPECT_TRUE(std::equal(m.begin() + static_cast<long>(hdr), m.begin() + static_cast<long>(hdr + c.pieces[i]),
                             data.begin() + off))
          << "piece " << i << " from its own offset";
      off += c.pieces[i];
    }
  }
  struct dulvo_node e = {};
  EXPECT_DEATH((void)dulvo_cfg_pic_update(p, 4, nullptr, &e.ifs), "dulvo_cfg_pic_update: Unknown operation");
  p->peer_class = PFE_PEER_CLASS_PFE;
  EXPECT_DEATH((void)dulvo_cfg_pic_update(p, IFS_MSG_ADD, nullptr, &e.ifs),
               "Unsupported peer \\(class 0, type 20\\) for dulvo cfg");
}

TEST_F(dulvo_pic, LengthsAndSubtypesOfTheSharedRoutines) {
  const struct {
    int op, kind, data;
    int len, subtype;
  } cases[] = {
      {1, 7, 100, 116, 0}, {2, 7, 100, 116, 1}, {3, 7, 100, 16, 2}, {3, 20, 100, 100, 3}, {1, 20, 9, 9, 3},
  };
  for (const auto &c : cases) {
    int len = -1, subtype = -1;
    EXPECT_EQ(dulvo_cfg_get_msglen_and_subtype(c.op, c.kind, &len, &subtype, c.data), 0);
    EXPECT_EQ(len, c.len) << c.op << "/" << c.kind;
    EXPECT_EQ(subtype, c.subtype) << c.op << "/" << c.kind;
  }
  int len, subtype;
  EXPECT_EQ(dulvo_cfg_get_msglen_and_subtype(4, 7, &len, &subtype, 1), EINVAL);
  uint8_t m[20];
  memset(m, 0xee, sizeof m);
  const uint8_t data[4] = {1, 2, 3, 4};
  dulvo_cfg_fill_msg(3, 7, 0x1234, m, data, 4, 0, 0, 0);
  EXPECT_EQ(be(bytes(m, m + 16), 4, 4), 4u) << "a delete's header keeps the length";
  EXPECT_EQ(m[16], 0xee) << "and carries no data";
}

TEST_F(dulvo_pic, L2tpObjectsFieldByField) {
  struct pfe_peer *p = pic();
  bytes cfg = {0xc1, 0xc2, 0xc3};
  struct l2tp_global_node gl = {};
  gl.pic_id = 0x0102;
  gl.cfg = cfg.data();
  gl.cfg_len = 3;
  struct tun_group_node g = {};
  g.group_idx = 0x0a0b;
  g.pic_id = 0x0102;
  g.cfg = cfg.data();
  g.cfg_len = 3;
  struct l2tp_tun_node t = {};
  t.local_addr = 0x0a000001;
  t.remote_addr = 0x0a000002;
  t.tun_id = 0x1111;
  t.local_port = 1701;
  t.remote_port = 1702;
  t.group = &g;
  t.cfg = cfg.data();
  t.cfg_len = 3;
  struct l2tp_ses_node s = {};
  s.ses_id = 0x2222;
  s.tunnel = &t;
  s.cfg = cfg.data();
  s.cfg_len = 3;

  EXPECT_EQ(dulvo_l2tp_tunnel_group_cfg_update(p, IFS_MSG_ADD, nullptr, &g.ifs), 1);
  EXPECT_EQ(dulvo_l2tp_tunnel_cfg_update(p, IFS_MSG_CHG, nullptr, &t.ifs), 1);
  EXPECT_EQ(dulvo_l2tp_session_cfg_update(p, IFS_MSG_ADD, nullptr, &s.ifs), 1);
  EXPECT_EQ(dulvo_l2tp_global_cfg_update(p, IFS_MSG_ADD, nullptr, &gl.ifs), 1);
  std::vector<sub> got = sent(p);
  ASSERT_EQ(got.size(), 4u);
  const struct {
    uint16_t subtype;
    std::vector<std::tuple<size_t, int, uint32_t>> fields;  // offset, width, value
    size_t data_at;
  } want[] = {
      {1, {{0, 2, 2}, {2, 1, 1}, {4, 2, 0x0a0b}, {6, 2, 3}}, 8},
      {2,
       {{0, 2, 2}, {2, 1, 2}, {4, 4, 0x0a000001}, {8, 4, 0x0a000002}, {12, 2, 0x0a0b}, {14, 2, 0x1111},
        {16, 2, 1701}, {18, 2, 1702}, {20, 2, 3}},
       24},
      {3, {{0, 2, 2}, {2, 1, 1}, {4, 4, 0x0a000001}, {8, 2, 0x0a0b}, {10, 2, 0x1111}, {12, 2, 0x2222}, {14, 2, 3}}, 16},
      {4, {{0, 2, 1}, {2, 2, 3}, {4, 1, 1}}, 8},
  };
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].type, 24);
    EXPECT_EQ(got[i].subtype, want[i].subtype);
    const bytes &m = got[i].payload;
    ASSERT_GE(m.size(), want[i].data_at + 3);
    for (const auto &[at, width, value] : want[i].fields)
      EXPECT_EQ(be(m, at, width), value) << "subtype " << want[i].subtype << " offset " << at;
    EXPECT_EQ(bytes(m.begin() + static_cast<long>(want[i].data_at), m.begin() + static_cast<long>(want[i].data_at) + 3),
              cfg);
  }
  t.group = nullptr;
  EXPECT_DEATH((void)dulvo_l2tp_tunnel_cfg_update(p, IFS_MSG_ADD, nullptr, &t.ifs),
               "dulvo_l2tp_tunnel_cfg_update: tunnel hanging without a tunnel group");
  s.tunnel = nullptr;
  EXPECT_DEATH((void)dulvo_l2tp_session_cfg_update(p, IFS_MSG_ADD, nullptr, &s.ifs),
               "dulvo_l2tp_session_cfg_update: session hanging without a tunnel");
  EXPECT_DEATH((void)dulvo_l2tp_global_cfg_update(p, 0, nullptr, &gl.ifs), "Unknown operation");
}

// A record as the stores leave it after a delete: the record, then its
// deletion snapshot.
struct del_rec {
  struct rts_ifstate core;
  const void *del;
};

TEST_F(dulvo_pic, DeletesAreBuiltFromTheRecordsSnapshot) {
  struct pfe_peer *p = pic();
  // A tunnel: the second value and the port identifiers are not kept.
  const struct l2tp_del_tunnel t = {5, 0x1111, 0x0a000001, 0x0102, 0, nullptr};
  del_rec tr = {{}, &t};
  EXPECT_EQ(dulvo_l2tp_tunnel_cfg_update(p, IFS_MSG_DEL, &tr.core, nullptr), 1);
  // A services-card configuration: its header alone.
  bytes deldata = pattern(12, 1);
  const struct dulvo_del_ident d = {3, 7, 0x99, 12, deldata.data()};
  del_rec dr = {{}, &d};
  EXPECT_EQ(dulvo_cfg_pic_update(p, IFS_MSG_DEL, &dr.core, nullptr), 1);
  // Of type 20: its delete data alone.
  const struct dulvo_del_ident raw = {3, DULVO_CFG_RAW_TYPE, 0x99, 12, deldata.data()};
  del_rec rr = {{}, &raw};
  EXPECT_EQ(dulvo_cfg_pic_update(p, IFS_MSG_DEL, &rr.core, nullptr), 1);
  del_rec none = {{}, nullptr};
  EXPECT_EQ(dulvo_cfg_pic_update(p, IFS_MSG_DEL, &none.core, nullptr), 1) << "nothing left to send";
  std::vector<sub> got = sent(p);
  ASSERT_EQ(got.size(), 3u);
  const bytes &m = got[0].payload;
  EXPECT_EQ(got[0].subtype, 2);
  EXPECT_EQ(m[2], 3) << "operation delete";
  EXPECT_EQ(be(m, 4, 4), 0x0a000001u);
  EXPECT_EQ(be(m, 8, 4), 0u) << "no second value in a delete";
  EXPECT_EQ(be(m, 12, 2), 5u);
  EXPECT_EQ(be(m, 14, 2), 0x1111u);
  EXPECT_EQ(be(m, 16, 2), 0u);
  EXPECT_EQ(got[1].type, 22);
  EXPECT_EQ(got[1].subtype, 2);
  EXPECT_EQ(got[1].payload.size(), 16u) << "the header alone";
  EXPECT_EQ(be(got[1].payload, 0, 2), 7u);
  EXPECT_EQ(be(got[1].payload, 2, 2), 0x99u);
  EXPECT_EQ(be(got[1].payload, 4, 4), 12u);
  EXPECT_EQ(got[2].subtype, 3);
  EXPECT_EQ(got[2].payload, deldata);
}

// The interface slots: the PIC's own operation, and addresses only of
// services units other than 0x3FFF in family 2 (the services kinds and the
// engines' address operation are wrapped here).
bool wrap_on;
int services_kind = -1, addr_sends;
}  // namespace
}  // namespace tnpt

extern "C" int __real_if_pfe_services_ifl_is_interesting(uint8_t type);
extern "C" int __wrap_if_pfe_services_ifl_is_interesting(uint8_t type) {
  return tnpt::wrap_on ? type == tnpt::services_kind : __real_if_pfe_services_ifl_is_interesting(type);
}
extern "C" int __real_ifa_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
extern "C" int __wrap_ifa_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (!tnpt::wrap_on) return __real_ifa_pfe_update(peer, op, ifs, owner);
  tnpt::addr_sends++;
  return 7;
}

namespace tnpt {
namespace {

int hook_calls, hook_level, hook_result;
int hook(struct pfe_peer *, int, void *, int level, void *, int) {
  hook_calls++;
  hook_level = level;
  return hook_result;
}

TEST_F(dulvo_pic, InterfaceSlotsGoThroughThePicsOwnOperation) {
  struct pfe_peer *p = pic();
  EXPECT_EQ(ifd_pic_update(p, IFS_MSG_ADD, nullptr, nullptr), 1) << "no operation";
  ptype_.pt_msg_hook = hook;
  const struct {
    int (*slot)(struct pfe_peer *, int, struct rts_ifstate *, void *);
    int level, result, want;
  } cases[] = {{ifd_pic_update, 0, 2, 1}, {ifl_pic_update, 1, 0, 0}, {iff_pic_update, 2, 1, 1}};
  for (const auto &c : cases) {
    hook_calls = 0;
    hook_result = c.result;
    EXPECT_EQ(c.slot(p, IFS_MSG_CHG, nullptr, nullptr), c.want) << c.level;
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(hook_level, c.level);
  }
  ptype_.pt_msg_hook = nullptr;
  EXPECT_EQ(ifa_pic_update(p, 4, nullptr, nullptr), 1);
  EXPECT_EQ(ifa_pic_update(p, IFS_MSG_ADD, nullptr, nullptr), 1) << "no address: logged and consumed";

  wrap_on = true;
  services_kind = 9;
  ifl_t ifl{};
  iff_t iff{};
  ifa_t ifa{};
  iff.iff_ifl = &ifl;
  ifa.ifa_iff = &iff;
  const struct {
    uint8_t kind;
    uint32_t unit;
    uint8_t af;
    bool sent;
  } addrs[] = {{9, 5, IF_AF_INET, true}, {9, DULVO_UNIT_NONE, IF_AF_INET, false}, {8, 5, IF_AF_INET, false},
               {9, 5, 3, false}};
  for (const auto &a : addrs) {
    ifl.ifl_subtype = a.kind;
    ifl.ifl_subunit = a.unit;
    iff.iff_af = a.af;
    addr_sends = 0;
    EXPECT_EQ(ifa_pic_update(p, IFS_MSG_CHG, nullptr, &ifa.ifa_ifstate), a.sent ? 7 : 1);
    EXPECT_EQ(addr_sends, a.sent ? 1 : 0) << int{a.kind} << " unit " << a.unit << " af " << int{a.af};
  }
  wrap_on = false;
}

}  // namespace
}  // namespace tnpt
