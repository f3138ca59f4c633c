// The route-class messages towards the engines, as an engine reads them:
// each is sent over a real reliable-datagram connection to the test peer,
// whose own decoder (tests/peer/route_decode.h) cuts it out and checks
// it against the engine's layouts (offsets, big-endian fields, zero
// reserved bytes, lengths rounded to four).

#include "rt_pfe_peer.h"

#include "../net/ifnet_fixture.h"
#include "net/route.h"
#include "net/rt_cos.h"
#include "net/rt_iflist.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_msg.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "net/nh_composite.h"
#include "net/nh_unilist.h"
#include "platform/qrv_syscaps.h"
#include "kmem_hooks.h"
#include "peer/route_decode.h"
#include "sys/errno.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A VPLS table's values and attributes, as the cases script them; the VPLS
// layer's own otherwise.
namespace rtmsgt {
bool vpls_scripted = false;
uint32_t attr32;
uint16_t attr16, tag1, tag2, values[4];
}  // namespace rtmsgt
extern "C" void __real_vpls_rtb_msg_attr_add(struct rtb *, uint32_t *, uint16_t *, uint16_t *, uint16_t *);
extern "C" void __wrap_vpls_rtb_msg_attr_add(struct rtb *rtb, uint32_t *a32, uint16_t *a16, uint16_t *t1,
                                             uint16_t *t2) {
  if (!rtmsgt::vpls_scripted) return __real_vpls_rtb_msg_attr_add(rtb, a32, a16, t1, t2);
  *a32 = rtmsgt::attr32;
  *a16 = rtmsgt::attr16;
  *t1 = rtmsgt::tag1;
  *t2 = rtmsgt::tag2;
}
extern "C" void __real_vpls_rtb_msg_values(struct rtb *, uint16_t *);
extern "C" void __wrap_vpls_rtb_msg_values(struct rtb *rtb, uint16_t *v) {
  if (!rtmsgt::vpls_scripted) return __real_vpls_rtb_msg_values(rtb, v);
  memcpy(v, rtmsgt::values, sizeof rtmsgt::values);
}

// The delete record of a route that is gone, as a case scripts it.
namespace rtmsgt {
const struct rts_rt_snap *rt_snap = nullptr;
}
extern "C" const struct rts_rt_snap *__real_rts_rt_snapshot(struct rts_ifstate *);
extern "C" const struct rts_rt_snap *__wrap_rts_rt_snapshot(struct rts_ifstate *ifs) {
  return rtmsgt::rt_snap != nullptr ? rtmsgt::rt_snap : __real_rts_rt_snapshot(ifs);
}

// A composite body as a case scripts it (host order, as the composite
// layer writes it); the layer's own otherwise.
namespace rtmsgt {
std::vector<uint16_t> comp_body;  // 16-bit words
}
extern "C" int __real_rnh_comp_prep_ipc(int, rnh_t *, uint8_t *, uint32_t *);
extern "C" int __wrap_rnh_comp_prep_ipc(int op, rnh_t *rnh, uint8_t *buf, uint32_t *len) {
  if (rtmsgt::comp_body.empty()) return __real_rnh_comp_prep_ipc(op, rnh, buf, len);
  const uint32_t n = static_cast<uint32_t>(2 * rtmsgt::comp_body.size());
  if (buf != nullptr) memcpy(buf, rtmsgt::comp_body.data(), n);
  *len = n;
  return 0;
}
extern "C" int debug_rnh_comp;

extern "C" int rt_pfe_transit_host;
// The program's recorder of acknowledgement requests (if_pfe_test.cc).
namespace ifpt {
extern std::vector<std::string> calls;
}

namespace tnpt {
namespace {

using tnp_peer::rt_msg;
using fields = std::map<std::string, uint64_t>;

// A route with room for its prefix.
struct route {
  alignas(8) uint8_t mem[sizeof(rtentry_t) + 32] = {};
  rtentry_t *rt() { return reinterpret_cast<rtentry_t *>(mem); }
  route(uint16_t plen, const bytes &prefix) {
    rt()->rt_plen = plen;
    uint8_t *p = reinterpret_cast<uint8_t *>(rt()->rt_prefix);
    for (uint8_t b : prefix) *p++ = b;
  }
};
// Opaque route data: the header and its bytes.
struct route_data {
  alignas(8) uint8_t mem[sizeof(struct rt_data_opaque) + 64] = {};
  struct rt_data_opaque *o() { return reinterpret_cast<struct rt_data_opaque *>(mem); }
  route_data(uint16_t type, const bytes &data) {
    o()->rdo_data.rtd_kind = RTD_KIND_OPAQUE;
    o()->rdo_hdr = {type, static_cast<uint16_t>(data.size())};
    memcpy(o()->rdo_bytes, data.data(), data.size());
  }
  struct rt_data *rd() { return &o()->rdo_data; }
};

class rt_pfe_msg : public RtPeer {
 protected:
  void SetUp() override {
    RtPeer::SetUp();
    h_ = std::make_unique<iftest::hierarchy>();
    rtmsgt::vpls_scripted = false;
  }
  void TearDown() override {
    rtmsgt::vpls_scripted = false;
    h_.reset();
    RtPeer::TearDown();
  }
  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    for (int s = 1; s <= 13; s++) take(p, 9, s);
    take(p, 10, 11);
    return p;
  }
  // One message with the fields and byte strings given, read without fault.
  void expect_one(struct pfe_peer *p, uint16_t type, uint16_t subtype, const fields &want,
                  const std::map<std::string, bytes> &raw = {}) {
    std::vector<rt_msg> msgs = got(p);
    ASSERT_EQ(msgs.size(), 1u);
    const rt_msg &m = msgs[0];
    EXPECT_EQ(m.type, type);
    EXPECT_EQ(m.subtype, subtype);
    EXPECT_TRUE(m.faults.empty()) << faults(m);
    for (const auto &[name, v] : want) EXPECT_EQ(m[name], v) << name;
    for (const auto &[name, v] : raw) EXPECT_EQ(m.raw.count(name) ? m.raw.at(name) : bytes{}, v) << name;
  }
  static bytes str(const char *s) { return bytes(s, s + strlen(s)); }
  static int ack_requests() {
    return static_cast<int>(std::count(ifpt::calls.begin(), ifpt::calls.end(), "peer_set_ack_required"));
  }

  struct rtb table(uint8_t af, uint16_t id, const char *name) {
    struct rtb t = {};
    t.rtb_af = af;
    t.rtb_id = id;
    strncpy(t.rtb_name, name, sizeof t.rtb_name);
    t.rtb_flags = 0x1234;
    t.rtb_options = 0x5678;
    t.rtb_refcnt = 0x01020304;
    for (int i = 0; i < 4; i++) {
      t.rtb_repl[i] = static_cast<uint16_t>(0xa0 + i);
      t.rtb_repl_list[i] = static_cast<uint16_t>(0xb0 + i);
    }
    t.rtb_tlv10 = 0x0c0d;
    return t;
  }

  std::unique_ptr<iftest::hierarchy> h_;
};

TEST_F(rt_pfe_msg, TableMessagesCarryTheTableAndItsLocalUnit) {
  struct pfe_peer *p = engine();
  ifl_t *local = h_->unit(&ifd_local, 5, 77);
  local->ifl_channel = 0x00123456;
  struct rtb t = table(2, 5, "inet.0");
  ASSERT_EQ(rt_msg_table_add(p, rt_pfe_af_to_proto(2), &t), 0);
  expect_one(p, 9, 9,
             {{"local_ifl", 77}, {"value32", 0x01020304}, {"vattr32", 0}, {"id", 5}, {"flags", 0x1234},
              {"flags2", 0x5678}, {"a0", 0xa0}, {"a3", 0xa3}, {"b0", 0xb0}, {"b3", 0xb3}, {"local_value", 0x3456},
              {"value16", 0x0c0d}, {"name_len", 6}, {"proto", 2}, {"v0", 0}, {"tag1", 0}, {"tag2", 0xffff}},
             {{"name", str("inet.0")}});
  ASSERT_EQ(rt_msg_table_change(p, 2, &t), 0);
  expect_one(p, 9, 10,
             {{"value32", 0x01020304}, {"id", 5}, {"flags", 0x1234}, {"flags2", 0x5678}, {"a1", 0xa1},
              {"b2", 0xb2}, {"value16", 0x0c0d}, {"name_len", 6}, {"proto", 2}},
             {{"name", str("inet.0")}});
  ASSERT_EQ(rt_msg_table_delete(p, 6, 0x0abc), 0);
  expect_one(p, 9, 11, {{"id", 0x0abc}, {"proto", 6}});

  // No local unit: its index and value are zero.
  struct rtb other = table(28, 9, "inet6.0");
  ASSERT_EQ(rt_msg_table_add(p, 6, &other), 0);
  expect_one(p, 9, 9, {{"local_ifl", 0}, {"local_value", 0}, {"proto", 6}, {"name_len", 7}});
}

TEST_F(rt_pfe_msg, TableNamesAreCutAndTravelWithTheirNul) {
  struct pfe_peer *p = engine();
  struct rtb t = table(2, 1, "");
  memset(t.rtb_name, 'x', sizeof t.rtb_name);  // 128 bytes, no NUL
  ASSERT_EQ(rt_msg_table_add(p, 2, &t), 0);
  expect_one(p, 9, 9, {{"name_len", 127}}, {{"name", bytes(127, 'x')}});
  ASSERT_EQ(rt_msg_table_change(p, 2, &t), 0);
  expect_one(p, 9, 10, {{"name_len", 127}}, {{"name", bytes(127, 'x')}});
}

TEST_F(rt_pfe_msg, VplsValuesTravelOnlyWithTheVplsProtocol) {
  struct pfe_peer *p = engine();
  rtmsgt::vpls_scripted = true;
  rtmsgt::attr32 = 0x11223344;
  rtmsgt::attr16 = 0x5566;
  rtmsgt::tag1 = 100;
  rtmsgt::tag2 = 200;
  for (int i = 0; i < 4; i++) rtmsgt::values[i] = static_cast<uint16_t>(0x700 + i);
  struct rtb t = table(50, 3, "vpls-a");
  ASSERT_EQ(rt_msg_table_add(p, rt_pfe_af_to_proto(50), &t), 0);
  expect_one(p, 9, 9,
             {{"proto", 27}, {"vattr32", 0x11223344}, {"vattr16", 0x5566}, {"v0", 0x700}, {"v1", 0x701},
              {"v2", 0x702}, {"v3", 0x703}, {"tag1", 100}, {"tag2", 200}});
  ASSERT_EQ(rt_msg_table_add(p, 1, &t), 0);
  expect_one(p, 9, 9, {{"proto", 1}, {"v0", 0}, {"v1", 0}, {"v2", 0}, {"v3", 0}, {"vattr32", 0x11223344}});
  ASSERT_EQ(rt_msg_table_change(p, 27, &t), 0);
  expect_one(p, 9, 10, {{"vattr32", 0x11223344}, {"vattr16", 0x5566}});
}

TEST_F(rt_pfe_msg, PrefixMessagesCarryTheirPrefixAndAttribute) {
  struct pfe_peer *p = engine();
  struct case_t {
    const char *what;
    uint16_t plen;
    bytes prefix;
    uint16_t attr_type;  // 0: no route data
    bytes attr;
    uint64_t attr_at;  // from the start of the body, ~0: none
  };
  const std::vector<case_t> cases = {
      {"length 0, no attribute", 0, {}, 0, {}, ~0ull},
      {"length 0 with an attribute at 32", 0, {}, 0x2005, {1, 2, 3, 4}, 32},
      {"24 bits", 24, {10, 1, 2}, 0, {}, ~0ull},
      {"33 bits in 5 bytes, padded to 8 before the attribute", 33, {10, 1, 2, 3, 0x80}, 0x2001, {9, 9}, 40},
      {"a 1-byte attribute in 8", 32, {192, 168, 1, 1}, 0x2fff, {0x42}, 36},
      {"route data not for the engines", 32, {192, 168, 1, 1}, 0x1005, {7, 7}, ~0ull},
  };
  rnh_t nh = {};
  nh.rnh_index = 0x4455;
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    route r(c.plen, c.prefix);
    route_data d(c.attr_type, c.attr);
    if (c.attr_type != 0) r.rt()->rt_data = d.rd();
    r.rt()->rt_ifindex = 0x0a0b0c0d;
    r.rt()->rt_flags = 0xffff;
    r.rt()->rt_type = 13;
    r.rt()->rt_lrid = 4;
    r.rt()->rt_owner = 0x99887766;
    r.rt()->rt_reqval[0] = 0x0101;
    r.rt()->rt_reqval[1] = 0x0202;
    const bytes &prefix = c.prefix;
    const bool attr = c.attr_at != ~0ull;
    fields want = {{"nh", 0x4455}, {"ifindex", 0x0a0b0c0d}, {"list", 0}, {"ifa_plen", 0}, {"plen", c.plen},
                   {"table", 7}, {"val_a", 0x0101}, {"val_b", 0x0202}, {"rt_flags", 0xbe7f}, {"rt_type", 13},
                   {"byte_c", 4}, {"mflags", attr ? 1u : 0u}, {"val_d", 0x99887766}};
    if (attr) {
      want["attr_at"] = c.attr_at;
      want["attr_type"] = c.attr_type & 0x0fff;
      want["attr_len"] = c.attr.size();
    }
    std::map<std::string, bytes> raw = {{"prefix", prefix}};
    if (attr) raw["attr"] = c.attr;
    ASSERT_EQ(rt_msg_prefix_add(p, r.rt(), &nh, 7), 0);
    expect_one(p, 9, 1, want, raw);
    ASSERT_EQ(rt_msg_prefix_change(p, r.rt(), &nh, 7), 0);
    expect_one(p, 9, 3, want, raw);
    fields del = {{"ifindex", 0x0a0b0c0d}, {"plen", c.plen}, {"table", 7}, {"byte_c", 4},
                  {"mflags", attr ? 1u : 0u}, {"val_d", 0x99887766}};
    if (attr) del["attr_at"] = c.attr_at - 16;
    ASSERT_EQ(rt_msg_prefix_delete(p, r.rt(), 7), 0);
    expect_one(p, 9, 2, del, raw);
  }
}

// The engines' vector is handed each change's owner link, the record slot
// inside the table, route or next hop: each slot finds its object behind
// it and sends that object's message.
TEST_F(rt_pfe_msg, TheUpdateSlotsFindTheirObjectBehindTheRecordSlot) {
  struct pfe_peer *p = engine();
  struct rtb t = table(2, 6, "slot-table");
  struct rts_ifstate table_record = {};
  ASSERT_EQ(pfe_peer_update_vector[RTS_IFSTATE_RTB](p, 1, &table_record, &t.rtb_ifstate), 1);
  expect_one(p, 9, 9, {{"proto", 2}, {"id", 6}}, {{"name", str("slot-table")}});

  route r(24, {10, 9, 8});
  rnh_t nh = {};
  nh.rnh_index = 0x4455;
  r.rt()->rt_type = 1;
  r.rt()->rt_flags = RTF_PFE;
  r.rt()->rt_table_id = 6;
  r.rt()->rt_nh = &nh;
  ASSERT_EQ(pfe_peer_update_vector[RTS_IFSTATE_RT](p, 1, nullptr, &r.rt()->rt_ifstate), 1);
  expect_one(p, 9, 1, {{"nh", 0x4455}, {"plen", 24}, {"table", 6}}, {{"prefix", {10, 9, 8}}});
  ASSERT_EQ(pfe_peer_update_vector[RTS_IFSTATE_RT](p, 2, nullptr, &r.rt()->rt_ifstate), 1);
  expect_one(p, 9, 3, {{"nh", 0x4455}, {"plen", 24}}, {{"prefix", {10, 9, 8}}});
  ASSERT_EQ(pfe_peer_update_vector[RTS_IFSTATE_RT](p, 3, nullptr, &r.rt()->rt_ifstate), 1);
  expect_one(p, 9, 2, {{"plen", 24}, {"table", 6}}, {{"prefix", {10, 9, 8}}});
}

TEST_F(rt_pfe_msg, TheDeleteOfARouteThatIsGoneComesFromItsRecord) {
  struct pfe_peer *p = engine();
  route_data d(0x2003, {5, 6, 7});
  alignas(8) uint8_t mem[sizeof(struct rts_rt_snap) + 8] = {};
  auto *snap = reinterpret_cast<struct rts_rt_snap *>(mem);
  snap->ifindex = 0x321;
  snap->plen = 20;
  snap->table_id = 9;
  snap->lrid = 3;
  snap->owner = 0xabcdef01;
  snap->rt_data = d.rd();
  snap->prefix[0] = 172;
  snap->prefix[1] = 16;
  snap->prefix[2] = 0x10;
  struct rts_ifstate ifs = {};
  rtmsgt::rt_snap = snap;
  ASSERT_EQ(rt_msg_prefix_delete_with_ifstate(p, &ifs), 0);
  expect_one(p, 9, 2,
             {{"ifindex", 0x321}, {"plen", 20}, {"table", 9}, {"byte_c", 3}, {"mflags", 1}, {"val_d", 0xabcdef01},
              {"attr_at", 20}, {"attr_type", 3}, {"attr_len", 3}},
             {{"prefix", {172, 16, 0x10}}, {"attr", {5, 6, 7}}});
  ifs.rts_ifs_ident.flags = 0x40;  // never sent to the engines
  ASSERT_EQ(rt_msg_prefix_delete_with_ifstate(p, &ifs), 0);
  EXPECT_TRUE(got(p).empty());
  rtmsgt::rt_snap = nullptr;
}

TEST_F(rt_pfe_msg, PrefixReverseNextHopsAndInterfaceAddress) {
  struct pfe_peer *p = engine();
  rnh_t nh = {};
  nh.rnh_index = 10;
  ifa_t ifa = {};
  ifa.ifa_plen = 24;
  nh.rnh_ifa = &ifa;
  rnh_t indirect = {};
  indirect.rnh_type = RNH_INDIRECT;
  indirect.rnh_index = 20;
  struct iflist list = {};
  list.ifle_index = 0x0333;
  struct rnh_iflist iflist = {};
  iflist.rnhi_head.rnh_type = RNH_IFLIST;
  iflist.rnhi_head.rnh_index = 30;
  iflist.rnhi_list = &list;
  struct rnh_iflist bare = iflist;
  bare.rnhi_list = nullptr;
  rnh_t unicast = {};
  unicast.rnh_type = RNH_UNICAST;
  struct case_t {
    const char *what;
    rnh_t *rpf;
    int error;
    uint64_t index, list;
  };
  const std::vector<case_t> cases = {
      {"no reverse-path next hop", nullptr, 0, 10, 0},
      {"an indirect one stands in for the next hop", &indirect, 0, 20, 0},
      {"an interface list gives its id", &iflist.rnhi_head, 0, 10, 0x0333},
      {"an interface list without its list", &bare.rnhi_head, EINVAL, 0, 0},
      {"any other type", &unicast, EINVAL, 0, 0},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    route r(32, {1, 2, 3, 4});
    r.rt()->rt_nh = &nh;
    r.rt()->rt_nh2 = c.rpf;
    ASSERT_EQ(rt_msg_prefix_add(p, r.rt(), &nh, 1), c.error);
    if (c.error != 0) {
      EXPECT_TRUE(got(p).empty());
      continue;
    }
    expect_one(p, 9, 1, {{"nh", c.index}, {"list", c.list}, {"ifa_plen", 24}});
  }
}

TEST_F(rt_pfe_msg, ClassAndClassOfServiceEntries) {
  struct pfe_peer *p = engine();
  struct rt_cos_data cos = {};
  cos.rcd_index = 0x0102;
  const uint16_t value = 0x0304;
  memcpy(cos.rcd_key, &value, 2);
  for (int i = 0; i < 8; i++) cos.rcd_key[2 + i] = static_cast<uint8_t>(0x10 + i);
  ASSERT_EQ(rt_msg_cos_add(p, &cos), 0);
  expect_one(p, 9, 7, {{"id", 0x0102}, {"value", 0x0304}}, {{"data", {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}}});
  int acks = ack_requests();
  ASSERT_EQ(rt_msg_cos_delete(p, 0x0102), 0);
  expect_one(p, 9, 8, {{"id", 0x0102}});
  EXPECT_EQ(ack_requests(), acks + 1);

  bytes short_name = str("gold");
  short_name.resize(64, 0);
  ASSERT_EQ(rt_msg_class_add(p, 2, "gold", 9), 0);
  expect_one(p, 9, 12, {{"kind", 2}, {"index", 9}}, {{"name", short_name}});
  const std::string full(64, 'c');  // no room for a NUL
  ASSERT_EQ(rt_msg_class_add(p, 1, full.c_str(), 0xfffe), 0);
  expect_one(p, 9, 12, {{"kind", 1}, {"index", 0xfffe}}, {{"name", bytes(64, 'c')}});
  acks = ack_requests();
  ASSERT_EQ(rt_msg_class_delete(p, 1, 0xfffe), 0);
  expect_one(p, 9, 13, {{"kind", 1}, {"index", 0xfffe}});
  EXPECT_EQ(ack_requests(), acks + 1);
}

TEST_F(rt_pfe_msg, APeerThatDoesNotTakeAMessageGetsNothing) {
  struct pfe_peer *p = online_peer();
  struct rtb t = table(2, 1, "inet.0");
  route r(8, {10});
  rnh_t nh = {};
  struct rt_cos_data cos = {};
  rnh_t unicast = {};
  unicast.rnh_type = RNH_UNICAST;
  route bad_rpf(8, {10});
  bad_rpf.rt()->rt_nh2 = &unicast;  // a reverse-path next hop no engine message can carry
  const std::vector<std::pair<const char *, std::function<int()>>> senders = {
      {"table add", [&] { return rt_msg_table_add(p, 2, &t); }},
      {"table change", [&] { return rt_msg_table_change(p, 2, &t); }},
      {"table delete", [&] { return rt_msg_table_delete(p, 2, 1); }},
      {"prefix add", [&] { return rt_msg_prefix_add(p, r.rt(), &nh, 1); }},
      {"prefix change", [&] { return rt_msg_prefix_change(p, r.rt(), &nh, 1); }},
      {"prefix add, unusable reverse path", [&] { return rt_msg_prefix_add(p, bad_rpf.rt(), &nh, 1); }},
      {"prefix change, unusable reverse path", [&] { return rt_msg_prefix_change(p, bad_rpf.rt(), &nh, 1); }},
      {"prefix delete", [&] { return rt_msg_prefix_delete(p, r.rt(), 1); }},
      {"cos add", [&] { return rt_msg_cos_add(p, &cos); }},
      {"cos delete", [&] { return rt_msg_cos_delete(p, 1); }},
      {"class add", [&] { return rt_msg_class_add(p, 1, "a", 1); }},
      {"class delete", [&] { return rt_msg_class_delete(p, 1, 1); }},
      {"transit knob", [&] { return rt_msg_set_transit_knob(p); }},
  };
  const int acks = ack_requests();
  for (const auto &[what, send] : senders) {
    SCOPED_TRACE(what);
    EXPECT_EQ(send(), 0);
    EXPECT_TRUE(got(p).empty());
  }
  EXPECT_EQ(ack_requests(), acks);
}

TEST_F(rt_pfe_msg, TheTransitKnobGoesToPeersThatTakeTables) {
  struct pfe_peer *p = online_peer();
  take(p, 10, 11);
  ASSERT_EQ(rt_msg_set_transit_knob(p), 0);
  EXPECT_TRUE(got(p).empty());
  take(p, 9, 9);
  const int saved = rt_pfe_transit_host;
  rt_pfe_transit_host = 0;
  ASSERT_EQ(rt_msg_set_transit_knob(p), 0);
  expect_one(p, 10, 11, {{"knob", 1}, {"value", 0}});
  rt_pfe_transit_host = 1;
  ASSERT_EQ(pfe_sysconf_vector[2](p), 0);
  expect_one(p, 10, 11, {{"knob", 1}, {"value", 1}});
  rt_pfe_transit_host = saved;
}

TEST_F(rt_pfe_msg, PrefixStatisticsGoToEveryEngineThatTakesThem) {
  pfestat_init(nullptr);
  struct pfe_peer *a = engine();
  struct pfe_peer *b = add_peer(10, 1, PFE_PEER_CLASS_PFE, connect_again());
  take(b, 9, 4);
  struct pfe_peer *c = add_peer(10, 2, PFE_PEER_CLASS_PFE, connect_again());  // takes no statistics
  const struct pfestat_info info = {0, 0, 9, 4};
  const struct pfestat_callbacks cb = {};
  struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
  ASSERT_NE(req, nullptr);
  const uint8_t prefix[3] = {10, 20, 30};
  struct rtb t = table(2, 7, "inet.0");
  ASSERT_EQ(rt_msg_prefix_stats(2, 24, prefix, req->id, 7, &t, req), 0);
  for (int i = 0; i < 30; i++) step();
  int reached = 0;
  for (auto &[key, conn] : peer_->conns()) {
    for (const rt_msg &m : tnp_peer::rt_decode_all(conn.received)) {
      if (m.type != 9) continue;
      reached++;
      EXPECT_EQ(m.subtype, 4);
      EXPECT_TRUE(m.faults.empty()) << faults(m);
      EXPECT_EQ(m["req_id"], req->id);
      EXPECT_EQ(m["plen"], 24u);
      EXPECT_EQ(m["table"], 7u);
      EXPECT_EQ(m["proto"], 2u);
      EXPECT_EQ(m.raw.at("prefix"), bytes(prefix, prefix + 3));
    }
  }
  EXPECT_EQ(reached, 2);
  ASSERT_NE(req->expect_head, nullptr);
  EXPECT_EQ(req->expect_head->ipc_type, 9);
  EXPECT_EQ(req->expect_head->subtype, 5);
  const uint64_t owed = uint64_t{req->expect_head->sendmask_hi} << 32 | req->expect_head->sendmask_lo;
  EXPECT_EQ(owed, (uint64_t{1} << peer_index(a)) | (uint64_t{1} << peer_index(b)));
  EXPECT_FALSE(owed & (uint64_t{1} << peer_index(c)));
  pfestat_req_destroy(req);
}

bytes be32s(std::initializer_list<uint32_t> ws) { return be_words(ws); }
// Entries of (32-bit index, 16-bit, 16-bit).
bytes entries(const std::vector<std::array<uint32_t, 3>> &es) {
  bytes b;
  for (const auto &e : es) {
    put32(b, e[0]);
    put16(b, e[1]);
    put16(b, e[2]);
  }
  return b;
}

TEST_F(rt_pfe_msg, NextHopDatabaseMessages) {
  struct pfe_peer *p = engine();
  for (int s : {7, 11, 15, 17, 18, 19, 23, 24, 25, 26, 27, 28, 29}) take(p, 6, s);
  struct rtb target = table(28, 0x0456, "red.inet6.0");
  struct rnh_table tnh = {};
  tnh.rnht_head.rnh_type = RNH_TABLE;
  tnh.rnht_head.rnh_index = 0x1001;
  tnh.rnht_rtb = &target;
  const uint32_t kids[3] = {11, 12, 13};
  const uint16_t bal[3] = {1, 2, 3}, wt[3] = {7, 8, 9};
  alignas(8) uint8_t lmem[sizeof(struct iflist) + 12] = {};
  auto *list = reinterpret_cast<struct iflist *>(lmem);
  list->ifle_index = 0x55;
  list->ifle_count = 3;
  list->ifle_members[0] = 301;
  list->ifle_members[1] = 302;
  list->ifle_members[2] = 303;
  rnh_t m0 = {}, m1 = {};
  m0.rnh_index = 0x71;
  m1.rnh_index = 0x72;
  struct rnhlist_member members[2] = {{&m0, 5, 6}, {&m1, 7, 8}};
  alignas(8) uint8_t umem[sizeof(struct rnhlist) + 3 * sizeof(struct rnhlist_key)] = {};
  auto *uni = reinterpret_cast<struct rnhlist *>(umem);
  uni->rnhl_head.rnh_type = RNH_UNILIST;
  uni->rnhl_head.rnh_pfe_flags = 0x0042;
  uni->rnhl_nhops = 2;
  uni->rnhl_members = members;
  route r(20, {10, 9, 0x80});
  rnh_t hold = {};
  hold.rnh_index = 0x6060;
  const int saved_replicas = qrv_cap_p->has_replicas;
  qrv_cap_p->has_replicas = 0;
  struct case_t {
    const char *what;
    std::function<int()> send;
    uint16_t subtype;
    fields want;
    std::map<std::string, bytes> raw = {};
    bool acked = false;
  };
  const std::vector<case_t> cases = {
      {"delete", [&] { return rt_msg_delete_nh(p, 0x12345678); }, 11, {{"index", 0x12345678}}, {}, true},
      {"table add", [&] { return rt_msg_add_table_nh(p, &tnh.rnht_head); }, 23,
       {{"index", 0x1001}, {"table", 0x0456}, {"proto", 6}}},
      {"table change", [&] { return rt_msg_change_table_nh(p, &tnh.rnht_head); }, 24,
       {{"index", 0x1001}, {"table", 0x0456}, {"proto", 6}}},
      {"indirect add, held, to a multicast target",
       [&] { return rt_msg_add_indirect_nh(p, 0x2001, 0x2002, 0xff, 0xcafe, 1, 2); }, 28,
       {{"index", 0x2001}, {"target", 0x2002}, {"value", 0xcafe}, {"flags", 0x0800}, {"proto", 2}, {"mcast", 1}}},
      {"indirect change, not held", [&] { return rt_msg_change_indirect_nh(p, 1, 2, 0x7f, 3, 0, 6); }, 29,
       {{"index", 1}, {"target", 2}, {"value", 3}, {"flags", 0}, {"proto", 6}, {"mcast", 0}}},
      {"unilist from its members", [&] { return rt_msg_add_unilist_nh(p, 0x3001, 2, &uni->rnhl_head); }, 7,
       {{"index", 0x3001}, {"n", 2}, {"flags", 0x0042}, {"byte8", 2}}, {{"entries", entries({{0x71, 5, 6}, {0x72, 7, 8}})}}},
      {"unilist from arrays", [&] { return rt_msg_add_unilist_nh2(p, 0x3002, 3, kids, bal, wt); }, 7,
       {{"index", 0x3002}, {"n", 3}, {"flags", 0}, {"byte8", 2}},
       {{"entries", entries({{11, 7, 1}, {12, 8, 2}, {13, 9, 3}})}}},
      {"aggregate add", [&] { return rt_msg_add_aggregate_nh(p, 0x4001, 3, 0x999, 2, kids, bal, wt); }, 25,
       {{"ifl", 0x999}, {"index", 0x4001}, {"n", 3}, {"proto", 2}},
       {{"entries", entries({{11, 1, 7}, {12, 2, 8}, {13, 3, 9}})}}},
      {"aggregate change", [&] { return rt_msg_change_aggregate_nh(p, 0x4001, 1, 0x999, 6, kids, bal, wt); }, 27,
       {{"index", 0x4001}, {"n", 1}, {"proto", 6}}, {{"entries", entries({{11, 1, 7}})}}},
      {"aggregate delete", [&] { return rt_msg_delete_agg_nh(p, 0x4001, 3, kids); }, 26,
       {{"index", 0x4001}, {"n", 3}}, {{"entries", be32s({11, 12, 13})}}},
      {"unit list", [&] { return rt_msg_add_ifl_list(p, list, nullptr, 4); }, 18,
       {{"list_type", 4}, {"list_id", 0x55}, {"n", 3}}, {{"entries", be32s({301, 302, 303})}}},
      {"unit list delete", [&] { return rt_msg_delete_ifl_list(p, 0x81, 0x55, 4); }, 19,
       {{"list_type", 4}, {"list_id", 0x55}, {"flag", 0x81}}, {}, true},
      {"resolve to forward", [&] { return rt_msg_resolve_to_forward(p, r.rt(), 0x5005); }, 17,
       {{"index", 0x5005}, {"plen", 20}}, {{"prefix", {10, 9, 0x80}}}},
      {"resolve to hold", [&] { return rt_msg_resolve_to_hold(p, r.rt(), &hold, 0x5006); }, 15,
       {{"index", 0x5006}, {"hold", 0x6060}, {"plen", 20}}, {{"prefix", {10, 9, 0x80}}}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    const int acks = ack_requests();
    ASSERT_EQ(c.send(), 0);
    expect_one(p, 6, c.subtype, c.want, c.raw);
    EXPECT_EQ(ack_requests() - acks, c.acked ? 1 : 0);
  }
  // With another routing engine replicating, the engines are not told the
  // target is multicast.
  qrv_cap_p->has_replicas = 1;
  ASSERT_EQ(rt_msg_add_indirect_nh(p, 1, 2, 0, 0, 1, 2), 0);
  expect_one(p, 6, 28, {{"mcast", 0}});
  qrv_cap_p->has_replicas = saved_replicas;
  EXPECT_EQ(rt_msg_add_unilist_nh(p, 1, 3, &uni->rnhl_head), EINVAL) << "more members than the list has";
  EXPECT_TRUE(got(p).empty());
}

// An owned index list of the composite layer.
struct idlist {
  alignas(8) uint8_t mem[sizeof(struct rnh_comp_idlist) + 16 * 4] = {};
  struct rnh_comp_idlist *l() { return reinterpret_cast<struct rnh_comp_idlist *>(mem); }
  explicit idlist(std::initializer_list<uint32_t> ids) {
    l()->count = static_cast<uint32_t>(ids.size());
    l()->nhs = l()->ids;
    uint32_t i = 0;
    for (uint32_t id : ids) l()->ids[i++] = id;
  }
};

TEST_F(rt_pfe_msg, CompositeNextHopsCarryTheCompositeLayersRecords) {
  struct pfe_peer *p = engine();
  take(p, 6, 40);
  uint16_t func = 3, param2 = 0x0909;
  idlist nhs({5, 6, 7}), derived({8});
  struct rnh_comp c = {};
  c.rnhc_head.rnh_type = RNH_COMPOSITE;
  c.rnhc_head.rnh_index = 0x7007;
  c.rnhc_head.rnh_af = 28;
  c.rnhc_head.rnh_token = 0x01020304;
  c.rnhc_head.rnh_rtb_id = 0x0033;
  c.rnh_comp_func = &func;
  c.rnh_comp_nh_list = nhs.l();
  c.rnh_comp_derived_nh_list = derived.l();
  c.rnh_comp_param2 = &param2;
  ASSERT_EQ(rt_msg_send_comp_nh(p, 1, &c.rnhc_head), 0);
  bytes records;
  for (uint32_t w : {0x00020008u, 0x00030000u, 0x00010014u, 0x00030000u, 5u, 6u, 7u, 0x0003000cu, 0x00010000u, 8u,
                     0x00050008u, 0x09090000u})
    put32(records, w);
  const uint64_t len = 16 + records.size();
  expect_one(p, 6, 40,
             {{"id", 0x7007}, {"len", len}, {"op", 1}, {"proto", 6}, {"word", 0x01020304}, {"table", 0x33}},
             {{"records", records}});

  // Only composite next hops; a peer that does not take them gets nothing.
  rnh_t plain = {};
  plain.rnh_type = RNH_UNICAST;
  EXPECT_EQ(rt_msg_send_comp_nh(p, 1, &plain), EINVAL);
  struct pfe_peer *q = add_peer(10, 1, PFE_PEER_CLASS_PFE, connect_again());
  EXPECT_EQ(rt_msg_send_comp_nh(q, 1, &c.rnhc_head), 0);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(rt_pfe_msg, CompositeRecordsThatDoNotValidateAreNotSent) {
  struct pfe_peer *p = engine();
  take(p, 6, 40);
  struct rnh_comp c = {};
  c.rnhc_head.rnh_type = RNH_COMPOSITE;
  c.rnhc_head.rnh_index = 61;
  const std::vector<uint16_t> head = {61, 0, 0, 0x0602, 0, 0, 0, 0};  // host order, little-endian
  auto body = [&](std::initializer_list<uint16_t> recs) {
    std::vector<uint16_t> b = head;
    b.insert(b.end(), recs);
    return b;
  };
  struct case_t {
    const char *what;
    std::vector<uint16_t> words;
    int error;
  };
  const std::vector<case_t> cases = {
      {"a function twice", body({2, 8, 3, 0, 2, 8, 4, 0}), EEXIST},
      {"type 4", body({4, 8, 1, 0}), EINVAL},
      {"type 9", body({9, 8, 1, 0}), EINVAL},
      {"a record past the body", body({2, 12, 3, 0}), EINVAL},
      {"a list longer than its record", body({1, 8, 2, 0}), EINVAL},
  };
  debug_rnh_comp = 1;
  for (const case_t &cs : cases) {
    SCOPED_TRACE(cs.what);
    rtmsgt::comp_body = cs.words;
    const size_t logs = kmem::log().size();
    EXPECT_EQ(rt_msg_send_comp_nh(p, 2, &c.rnhc_head), cs.error);
    EXPECT_TRUE(got(p).empty());
    ASSERT_GT(kmem::log().size(), logs);
    EXPECT_EQ(kmem::log().back().second,
              "rt_msg_send_comp_nh(): error " + std::to_string(cs.error) + " while sending NH 61 \n");
  }
  // A valid one is dumped before it leaves.
  rtmsgt::comp_body = body({2, 8, 4, 0, 1, 12, 1, 0, 77, 0});
  const size_t logs = kmem::log().size();
  ASSERT_EQ(rt_msg_send_comp_nh(p, 2, &c.rnhc_head), 0);
  std::string dump;
  for (size_t i = logs; i < kmem::log().size(); i++) dump += kmem::log()[i].second;
  EXPECT_EQ(dump,
            "rt_msg_send_comp_nh(): dump IPC for comp-NH 61\nlen 36, op 2, id 61, proto 6, rtbl-id 0\n"
            "Comp-function 4\n1 ids in NH-list: 77, \n");
  debug_rnh_comp = 0;
  rtmsgt::comp_body.clear();
  expect_one(p, 6, 40, {{"id", 61}, {"len", 36}, {"op", 2}, {"proto", 6}});
}

TEST_F(rt_pfe_msg, UnitListsFitOneMessage) {
  const uint32_t most = static_cast<uint32_t>(pfe_ipc_max_size() - 8) / 4;
  EXPECT_TRUE(rt_pfe_can_send_num_ifls(0));
  EXPECT_TRUE(rt_pfe_can_send_num_ifls(most));
  EXPECT_FALSE(rt_pfe_can_send_num_ifls(most + 1));
  EXPECT_FALSE(rt_pfe_can_send_num_ifls(0x40000001u)) << "4n + 8 must not wrap";
}

TEST_F(rt_pfe_msg, NextHopSubtypeNames) {
  const std::vector<std::pair<int, const char *>> names = {
      {0, "Undefined"},          {1, "ADD NEXTHOP"},           {11, "DELETE NEXTHOP"}, {12, "Undefined"},
      {13, "SET NEXTHOP DEFAULT"}, {20, "CHANGE MCAST IFL LIST"}, {21, "Undefined"},    {24, "Undefined"},
      {25, "ADD AGGREGATE NEXTHOP"}, {36, "L2ADDR REQUEST"},     {40, "COMPOSITE NEXT HOP"}, {41, "Undefined"},
  };
  for (const auto &[st, name] : names) EXPECT_STREQ(nh_ipc_get_subtype_string(st), name) << st;
}

TEST_F(rt_pfe_msg, SubtypeNames) {
  const std::vector<std::pair<int, const char *>> names = {
      {0, "Unknown"},      {1, "PREFIX ADD"},         {2, "PREFIX DELETE"},      {3, "PREFIX CHANGE"},
      {4, "GET PREFIX STATS"}, {5, "PREFIX STATS REPLY"}, {6, "DISCARD SAMPLE CMD"}, {7, "COS ADD"},
      {8, "COS DELETE"},   {9, "Undefined"},          {40, "Undefined"},         {-1, "Undefined"},
  };
  for (const auto &[st, name] : names) EXPECT_STREQ(rt_ipc_get_subtype_string(st), name) << st;
}

}  // namespace
}  // namespace tnpt
