// The next-hop messages of every kind towards the engines, as an engine
// reads them: each goes over a real reliable-datagram connection to the
// test peer, whose own decoder (tests/peer/route_decode.h) checks the
// offsets, the big-endian fields, the zero reserved bytes and the length.
// The unicast message's address, circuit number, label stack, entries and
// its tail of cookie, device data and rewrite are the cases' main subject.

#include "rt_pfe_peer.h"

#include "../net/ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_index.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "net/if_var.h"
#include "net/nh_flood.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/nh_sample.h"
#include "net/nh_service.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_nexthop.h"
#include "net/rt_resolve.h"
#include "net/if_local.h"
#include "net/rt_neighbours.h"
#include "netinet/in_mcast.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/syslog.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the messages read of other layers, as a case scripts it; the
// layers' own answers otherwise.
namespace nhmsgt {
// While this is set, both wrapped rewrite functions answer from the script: the need test returns
// 1 and the fetch returns cookie_bytes. While it is clear, both go to the real functions.
bool cookie = false;
uint8_t cookie_bytes[4];
bool vcs = false;
struct ifvc vc;
uint32_t vc_channel;
// Zero means not scripted here, so a case cannot script domain index 0; the wrapper then asks the
// real function.
uint32_t bd_index;
// Matched by its ifl member against the index asked for, so other units still get the real table's
// answer. A case may point this at one of its locals.
const struct vpls_iff_aux *aux;
const char *crypto_name;
struct rnh *crypto_private;
// The unit under a dialer unit, and whether it or a PPPoE unit's is up
// (the unit under a PPPoE unit is the device tests' ifpt::pppoe_under).
ifl_t *under;
// Neither wrapper that returns this has a real function to fall back on, so units under a PPPoE or
// dialer unit count as down until a case sets it. SetUp and TearDown leave it and the pointer
// above alone, so a case that changes them has to put them back itself.
int under_up;
}  // namespace nhmsgt
namespace ifpt {
extern ifl_t *pppoe_under;
}

extern "C" {
// The __wrap_ and __real_ pairs follow the linker's --wrap option: a call to a wrapped symbol
// lands in __wrap_ and the original is reached as __real_. The names must stay unmangled to match,
// hence the extern "C" block.
int __real_if_pfe_need_cookie_fr(ifl_t *);
int __wrap_if_pfe_need_cookie_fr(ifl_t *ifl) { return nhmsgt::cookie ? 1 : __real_if_pfe_need_cookie_fr(ifl); }
uint32_t __real_if_pfe_getrewrite(ifl_t *, int flag);
uint32_t __wrap_if_pfe_getrewrite(ifl_t *ifl, int flag) {
  if (!nhmsgt::cookie) return __real_if_pfe_getrewrite(ifl, flag);
  uint32_t w;
  // Copying the bytes keeps their order in memory on either kind of host, so C0 C1 C2 C3 comes out
  // of the returned word in that order when it is copied out again.
  memcpy(&w, nhmsgt::cookie_bytes, 4);
  return w;
}
struct ifvc *__real_fr_ifvc_get_from_channel(struct ifl *, uint32_t);
struct ifvc *__wrap_fr_ifvc_get_from_channel(struct ifl *ifl, uint32_t channel) {
  if (!nhmsgt::vcs) return __real_fr_ifvc_get_from_channel(ifl, channel);
  // Any channel but the scripted one has no circuit, which gives a case both a hit and a miss
  // without building a real channel table.
  return channel == nhmsgt::vc_channel ? &nhmsgt::vc : nullptr;
}
int __wrap_pppoe_uintf_up(ifl_t *) { return nhmsgt::under_up; }
ifd_t *__real_if_dl_get_subordinate(ifl_t *, ifl_t **);
ifd_t *__wrap_if_dl_get_subordinate(ifl_t *ifl, ifl_t **out) {
  if (nhmsgt::under == nullptr) return __real_if_dl_get_subordinate(ifl, out);
  *out = nhmsgt::under;
  return nhmsgt::under != nullptr ? nhmsgt::under->ifl_dev : nullptr;
}
int __wrap_if_dl_subordinate_up(ifl_t *) { return nhmsgt::under_up; }
uint32_t __real_ifl_bridge_domain_index(const ifl_t *);
uint32_t __wrap_ifl_bridge_domain_index(const ifl_t *ifl) {
  return nhmsgt::bd_index != 0 ? nhmsgt::bd_index : __real_ifl_bridge_domain_index(ifl);
}
struct vpls_iff_aux *__real_vpls_iff_aux_table(uint32_t);
struct vpls_iff_aux *__wrap_vpls_iff_aux_table(uint32_t ifl) {
  // The scripted record is held as const while the wrapped function returns a mutable pointer, so
  // the constness is cast away here.
  if (nhmsgt::aux != nullptr && nhmsgt::aux->ifl == ifl) return const_cast<struct vpls_iff_aux *>(nhmsgt::aux);
  return __real_vpls_iff_aux_table(ifl);
}
const char *__real_rnh_crypto_name(struct rnh *);
const char *__wrap_rnh_crypto_name(struct rnh *nh) {
  return nhmsgt::crypto_name != nullptr ? nhmsgt::crypto_name : __real_rnh_crypto_name(nh);
}
struct rnh *__real_rnh_crypto_private_nh(struct rnh *);
struct rnh *__wrap_rnh_crypto_private_nh(struct rnh *nh) {
  return nhmsgt::crypto_private != nullptr ? nhmsgt::crypto_private : __real_rnh_crypto_private_nh(nh);
}
}

namespace tnpt {
namespace {

using tnp_peer::rt_msg;
using fields = std::map<std::string, uint64_t>;

// Builds the expected wire form of 32-bit words, highest byte first whatever the host's order:
// 0x01020304 is shifted by 24, 16, 8 and 0 and gives 01 02 03 04.
bytes be32s(std::initializer_list<uint32_t> ws) {
  bytes b;
  for (uint32_t w : ws)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
  return b;
}
bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
bytes zeros(size_t n) { return bytes(n, 0); }
// Fills up to n bytes with zeros, for fixed-size message fields. The resize would also cut a
// longer input, so n has to be at least the input's size or the expectation loses bytes.
bytes padded(bytes b, size_t n) {
  b.resize(n, 0);
  return b;
}
// Keeps the terminating NUL, so "ipsec-a" gives 8 bytes, the same number the crypto message is
// expected to carry as its name length.
bytes str0(const char *s) { return bytes(s, s + strlen(s) + 1); }

// A next hop with its label area after the head and room for a type's tail.
struct nh_mem {
  // One zeroed block, aligned for the cast to rnh_t, because the label area is found by its
  // position directly behind the head. Two separate objects would not give that layout.
  alignas(8) uint8_t mem[sizeof(rnh_t) + RNH_TAG_LEN] = {};
  rnh_t *nh() { return reinterpret_cast<rnh_t *>(mem); }
  uint8_t *tag() { return mem + sizeof(rnh_t); }
  nh_mem(uint32_t index, uint8_t type = RNH_UNICAST) {
    nh()->rnh_index = index;
    nh()->rnh_type = type;
  }
  // Stores the word in host order. It copies instead of writing through a pointer because offsets
  // such as 34, the second entry of the label stack, are not multiples of four.
  void tag_word(int at, uint32_t v) { memcpy(tag() + at, &v, 4); }
};

// Socket addresses: length, family, then the family's address.
bytes sa_in(std::array<uint8_t, 4> a) {
  // The four address bytes start at offset 4, behind length, family and the two port bytes, which
  // stay zero. The address cases change the length or family byte of this result to make malformed
  // input.
  bytes b(16, 0);
  b[0] = 16;
  b[1] = IF_AF_INET;
  memcpy(&b[4], a.data(), 4);
  return b;
}
// The address starts at offset 8, behind port and flow information, and runs from 0x20 to 0x2F, so
// a shifted or truncated copy shows up in the comparison.
bytes sa_in6() {
  bytes b(28, 0);
  b[0] = 28;
  b[1] = IF_AF_INET6;
  for (int i = 0; i < 16; i++) b[8 + i] = static_cast<uint8_t>(0x20 + i);
  return b;
}
// The third byte is the address's own length and the address follows it, so the whole is 3 + n
// bytes: 23 for n = 20. The total must fit the first byte, which limits n to 252.
bytes sa_iso(uint8_t n) {
  bytes b(3 + n, 0);
  b[0] = static_cast<uint8_t>(3 + n);
  b[1] = 7;
  b[2] = n;
  for (int i = 0; i < n; i++) b[3 + i] = static_cast<uint8_t>(0x40 + i);
  return b;
}

// A unicast entry in host order: two words, two 16-bit numbers, 4 bytes.
std::array<uint32_t, 4> entry(uint32_t a, uint32_t b, uint16_t c, uint16_t d, std::array<uint8_t, 4> raw) {
  // The two 16-bit numbers are copied to bytes 8 and 10 of the entry, not shifted into one word,
  // so their places do not depend on the host's byte order. The sender has to swap each of them on
  // its own.
  std::array<uint32_t, 4> e{a, b, 0, 0};
  memcpy(reinterpret_cast<uint8_t *>(&e[2]), &c, 2);
  memcpy(reinterpret_cast<uint8_t *>(&e[2]) + 2, &d, 2);
  memcpy(&e[3], raw.data(), 4);
  return e;
}

// What a device's next-hop data routine was last asked, and its answer.
struct {
  ifl_t *ifl;
  struct bridge_domain *bd;
  int calls;
  bytes data;
} dev_data;
// Records what it was asked and hands out a pointer into dev_data.data without copying, so the
// bytes stay valid until a case assigns new data. The length goes out through a 16-bit value.
const uint8_t *device_data(ifl_t *ifl, uint16_t *len, struct bridge_domain *bd) {
  dev_data.ifl = ifl;
  dev_data.bd = bd;
  dev_data.calls++;
  *len = static_cast<uint16_t>(dev_data.data.size());
  return dev_data.data.data();
}

// Each case starts with a peer and one small hierarchy: device ge-1/0/0 with index 11, its unit 0
// with index 70 and an IPv4 family on that unit. That is where the 70 expected as "ifl" comes
// from. A case sets up a next hop, sends it, and reads it back with expect_one before sending the
// next.
class rt_pfe_nhmsg : public RtPeer {
 protected:
  void SetUp() override {
    RtPeer::SetUp();
    h_ = std::make_unique<iftest::hierarchy>();
    nhmsgt::cookie = false;
    nhmsgt::vcs = false;
    nhmsgt::bd_index = 0;
    nhmsgt::aux = nullptr;
    nhmsgt::crypto_name = nullptr;
    nhmsgt::crypto_private = nullptr;
    dev_data = {};
    dev_ = h_->device("ge-1/0/0", 11);
    unit_ = h_->unit(dev_, 0, 70);
    fam_ = h_->family(unit_, IF_AF_INET);
  }
  void TearDown() override {
    // The scripted answers go first because aux may still point at a local of the case that has
    // just returned; after this, no lookup made while the hierarchy and the peer are torn down can
    // follow it.
    nhmsgt::cookie = false;
    nhmsgt::vcs = false;
    nhmsgt::bd_index = 0;
    nhmsgt::aux = nullptr;
    nhmsgt::crypto_name = nullptr;
    nhmsgt::crypto_private = nullptr;
    bdt::clear();
    h_.reset();
    RtPeer::TearDown();
  }
  // Takes subtypes 1 to 40 of message type 6, which covers each subtype these cases expect, 37
  // being the highest. A case about a peer that takes none of them uses online_peer() directly.
  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    for (int s = 1; s <= 40; s++) take(p, 6, s);
    return p;
  }
  // The one message that reached the peer, read without fault.
  rt_msg one(struct pfe_peer *p) {
    // The function returns a value, so gtest's ASSERT macros cannot be used here. When nothing
    // arrived it returns an empty message, and the caller's field checks then fail instead of
    // reading past the end of the vector.
    std::vector<rt_msg> msgs = got(p);
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.empty()) return {};
    EXPECT_TRUE(msgs[0].faults.empty()) << faults(msgs[0]);
    return msgs[0];
  }
  // Compares just the fields a case names, so one left out of want or raw is not checked, and a
  // len of 0 leaves the payload size unchecked. Exactly one message must be waiting, so two sends
  // without a read between them fail here.
  void expect_one(struct pfe_peer *p, uint16_t subtype, const fields &want,
                  const std::map<std::string, bytes> &raw = {}, size_t len = 0) {
    const rt_msg m = one(p);
    EXPECT_EQ(m.type, 6);
    EXPECT_EQ(m.subtype, subtype);
    for (const auto &[name, v] : want) EXPECT_EQ(m[name], v) << name;
    // Stands in for a missing field, so that expecting an empty value still requires the field to
    // be there. The service message without a name depends on this: it expects "name" present with
    // no bytes.
    const bytes absent = {1, 2, 3};  // no field of that name
    for (const auto &[name, v] : raw) EXPECT_EQ(m.raw.count(name) ? m.raw.at(name) : absent, v) << name;
    if (len != 0) EXPECT_EQ(m.payload.size(), len);
  }

  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
};

TEST_F(rt_pfe_nhmsg, UnicastFieldsTravelAtTheirOffsets) {
  struct pfe_peer *p = engine();
  nh_mem m(0x1234);
  rnh_t *nh = m.nh();
  nh->rnh_iff = fam_;
  // Declares that the label area behind the head is in use. Further down the same next hop is sent
  // with this flag clear, and the label fields then go out as zero although the memory still holds
  // them.
  nh->rnh_kflags = RNHKF_IS_TAG;
  nh->rnh_data_a = 0x1111;
  nh->rnh_data_b = 0x2222;
  nh->rnh_data_c = 0x33333333;
  nh->rnh_data_d = 0x44444444;
  nh->rnh_sub_iflindex = 0x99;
  nh->rnh_pfe_flags = 0x0101;
  bytes sa = sa_in({10, 1, 2, 3});
  nh->rnh_addr = sa.data();
  uint8_t *t = m.tag();
  t[0] = 2;  // a valid label operation
  t[3] = 0x33;
  t[12] = 0x02;  // the label stack follows
  m.tag_word(16, 0x01020304);
  m.tag_word(20, 0x05060708);
  // The message carries the low 16 bits of this word, so 0x0A0B0C0D is expected as 0x0C0D under
  // "tag24".
  m.tag_word(24, 0x0A0B0C0D);
  bytes stack;
  // A stack entry takes 6 bytes in the label area, a word and two single bytes, but 8 in the
  // message, where two zero bytes follow. Entry 0 is expected as 00 00 01 00 A0 B0 00 00, and the
  // eight entries fill the 64 bytes of "stack".
  for (uint32_t i = 0; i < 8; i++) {
    m.tag_word(28 + 6 * static_cast<int>(i), 0x100 + i);
    t[28 + 6 * i + 4] = static_cast<uint8_t>(0xA0 + i);
    t[28 + 6 * i + 5] = static_cast<uint8_t>(0xB0 + i);
    stack = cat(stack, cat(be32s({0x100 + i}), {static_cast<uint8_t>(0xA0 + i), static_cast<uint8_t>(0xB0 + i), 0, 0}));
  }
  const uint32_t labels[3] = {0xAAAAA1FF, 0xBBBBB0FF, 0xCCCCC1FF};
  const uint8_t rw[6] = {0, 1, 2, 3, 4, 5};
  // The 0x0040 given here is combined with the next hop's own 0x0101, so the message's flags are
  // 0x0141. The last argument, 0x5A, is the value expected in the "last" field.
  ASSERT_EQ(rt_msg_change_l2_nh(p, 4, sizeof rw, rw, nh, unit_, labels, 3, 0x0040, 0, nullptr, 0x5A), 0);
  // The length follows from a fixed part of 416 bytes and a tail padded to four: 6 bytes of
  // rewrite take 8, which gives 424. The tail_len field still says 6, without the padding.
  expect_one(p, 2,
             {{"index", 0x1234}, {"group", 0x33333333}, {"ifl", 70}, {"sub_ifl", 0x99}, {"circuit", 0},
              {"flags", 0x0141}, {"data_a", 0x1111}, {"tag24", 0x0C0D}, {"n", 0}, {"data_b", 0x2222},
              {"tag16", 0x01020304}, {"tag20", 0x05060708}, {"data_d", 0x44444444}, {"addr_bits", 32},
              {"type", RNH_UNICAST}, {"proto", 4}, {"tail_len", 6}, {"nlabels", 3}, {"tag3", 0x33}, {"km", 0},
              {"last", 0x5A}},
             {{"labels", be32s({0xAAAAA1FF, 0xBBBBB0FF, 0xCCCCC1FF})},
              {"addr", padded({10, 1, 2, 3}, 32)},
              {"stack", stack},
              {"tail", {0, 1, 2, 3, 4, 5}}},
             424);

  // Without a label area: no label fields, the group value at 48; a label
  // area without its stack bit sends no stack.
  nh->rnh_kflags = 0;
  // With no label area the group argument 0x77 reaches the message. The flags are the next hop's
  // own 0x0101, as this call adds none.
  ASSERT_EQ(rt_msg_add_mgroup_nh(p, nh, unit_, 0x77), 0);
  expect_one(p, 1, {{"group", 0x77}, {"proto", 2}, {"tag16", 0}, {"tag24", 0}, {"tag3", 0}, {"flags", 0x0101}},
             {{"stack", zeros(64)}, {"labels", zeros(12)}});
  nh->rnh_kflags = RNHKF_IS_TAG;
  t[12] = 0;
  // The same 0x77 is passed, but with a label area the "group" field carries rnh_data_c,
  // 0x33333333. The word at 16 still travels, so the cleared bit in t[12] governs the stack alone.
  ASSERT_EQ(rt_msg_change_mgroup_nh(p, nh, unit_, 0x77), 0);
  expect_one(p, 2, {{"group", 0x33333333}, {"tag16", 0x01020304}}, {{"stack", zeros(64)}});
}

// The slot's group message names the next hop the IPv4 group leads to,
// 0 while it leads nowhere.
TEST_F(rt_pfe_nhmsg, AGroupNextHopNamesTheNextHopItsGroupLeadsTo) {
  struct pfe_peer *p = engine();
  nh_mem target(0x5151);
  in_mgroup_nh g = {};
  g.mg_head.rnh_type = RNH_MGROUP;
  g.mg_head.rnh_index = 0x5150;
  g.mg_head.rnh_iff = fam_;
  g.mg_head.rnh_pfe = 1;
  // The cast gives both list elements the type rnh_t *, which the braced list needs to deduce its
  // type. The same record is sent twice, so the change from 0x5151 to 0 shows that the target is
  // read at the time of sending.
  for (rnh_t *to : {target.nh(), static_cast<rnh_t *>(nullptr)}) {
    SCOPED_TRACE(to != nullptr ? "with a target" : "without one");
    g.mg_target = to;
    ASSERT_EQ(rt_pfe_nh_update(p, 1, nullptr, &g.mg_head.rnh_ifstate), 1);
    expect_one(p, 1, {{"group", to != nullptr ? 0x5151u : 0u}, {"proto", 2}, {"type", RNH_MGROUP}});
  }
}

// A family's rewrite routine: the bytes a case sets.
bytes family_rewrite;
// Returns the length and passes out a pointer to the global vector's bytes, so a case must not
// change family_rewrite while a send is using it.
int rewrite_of(struct rnh *, int, void **out) {
  *out = family_rewrite.data();
  return static_cast<int>(family_rewrite.size());
}

TEST_F(rt_pfe_nhmsg, TheUpdateSlotSendsAUnicastNextHopWithItsRewriteAndLabels) {
  struct pfe_peer *p = engine();
  struct iff_procs procs = {};
  procs.getrewrite = rewrite_of;
  // procs is a local of this case, so the family must let go of it at the end, before the
  // hierarchy outlives it into TearDown.
  fam_->iff_procs = &procs;
  family_rewrite = {0x18, 0x41};
  unit_->ifl_encap = 2;
  nh_mem m(0x4242);
  rnh_t *nh = m.nh();
  nh->rnh_af = IF_AF_INET;
  nh->rnh_iff = fam_;
  nh->rnh_pfe = 1;
  nh->rnh_pfe_flags = 0x0001;
  nh->rnh_kflags = RNHKF_IS_TAG;
  m.tag()[0] = 2;  // push one label
  m.tag()[1] = 0x10;
  m.tag()[2] = 5;  // its class
  m.tag_word(4, 0x12345);
  // The expected label stack entry: label in the top 20 bits, class in the next 3, then the
  // bottom-of-stack bit and a time to live of 255. For 0x12345 and class 5 that is 0x12345000 |
  // 0xA00 | 0x100 | 0xFF = 0x12345BFF.
  const uint32_t word = 0x12345u << 12 | 5u << 9 | 1u << 8 | 255;
  for (int op : {1, 2}) {
    SCOPED_TRACE(op == 1 ? "add" : "change");
    ASSERT_EQ(rt_pfe_nh_update(p, op, nullptr, &nh->rnh_ifstate), 1);
    // Operation and message subtype have the same number here, 1 for add and 2 for change. Circuit
    // 100 is read out of the rewrite on this encapsulation-2 unit: 0x18 >> 2 is 6 and 0x41 >> 4 is
    // 4, so 6 * 16 + 4 = 100.
    expect_one(p, static_cast<uint16_t>(op),
               {{"index", 0x4242}, {"proto", 4}, {"type", RNH_UNICAST}, {"nlabels", 1}, {"flags", 0x0001},
                {"circuit", 100}, {"ifl", 70}, {"tail_len", 2}},
               {{"labels", padded(be32s({word}), 12)}, {"tail", family_rewrite}});
  }
  // On a pseudo unit the next hop goes bare until the unit below it is
  // known, then with its rewrite and that unit.
  dev_->ifd_porttype = 67;
  // Zero means the unit below is not known. The message then keeps the next hop's index but has
  // type 0, no labels and no tail; setting 71 below brings all of them back without any other
  // change to the next hop.
  nh->rnh_sub_iflindex = 0;
  ASSERT_EQ(rt_pfe_nh_update(p, 1, nullptr, &nh->rnh_ifstate), 1);
  expect_one(p, 1, {{"type", 0}, {"tail_len", 0}, {"sub_ifl", 0}, {"nlabels", 0}});
  nh->rnh_sub_iflindex = 71;
  ASSERT_EQ(rt_pfe_nh_update(p, 1, nullptr, &nh->rnh_ifstate), 1);
  expect_one(p, 1, {{"type", RNH_UNICAST}, {"tail_len", 2}, {"sub_ifl", 71}, {"nlabels", 1}});
  dev_->ifd_porttype = 0;
  fam_->iff_procs = nullptr;
}

// A next hop bound to a route goes out on the route's unit. Bound to layer
// 2 on a unit of encapsulation 36 it carries protocol 37 and the unit's
// IPv4 rewrite; bound to layer 2 on another unit of a device with a port
// type it carries protocol 17 and goes on as an unbound one; unbound it
// keeps its family's protocol code.
TEST_F(rt_pfe_nhmsg, ARouteBoundNextHopTakesItsProtocolFromItsRoutesUnit) {
  struct pfe_peer *p = engine();
  struct iff_procs procs = {};
  procs.getrewrite = rewrite_of;
  family_rewrite = {0x18, 0x41, 0x02, 0x03};
  alignas(8) uint8_t rtmem[sizeof(rtentry_t) + 8] = {};
  auto *rt = reinterpret_cast<rtentry_t *>(rtmem);
  rt->rt_ifindex = 70;
  // The rows rely on the route's interface index leading back to the fixture's unit, so a failed
  // lookup stops the case here and not in a confusing field mismatch later.
  ASSERT_EQ(ifl_lookup_index(70), unit_);
  nh_mem m(0x4343, RNH_LOCAL);
  rnh_t *nh = m.nh();
  nh->rnh_af = IF_AF_INET;
  nh->rnh_iff = fam_;
  nh->rnh_pfe = 1;
  nh->rnh_rt = rt;
  struct row {
    const char *what;
    uint8_t state, encap;
    uint16_t porttype;
    bool rewrite;
    uint64_t proto, tail;
  };
  // The two unbound rows differ in the rewrite alone and both keep protocol 2, so the rewrite
  // affects the tail length, 0 or 4, and not the protocol. The last two rows have the same flag
  // and differ in encapsulation and rewrite, giving 17 with no tail and 37 with 4 bytes.
  const row rows[] = {
      {"unbound, no rewrite", 0x00, 2, 5, false, 2, 0},
      {"unbound, with its family's rewrite", 0x00, 2, 5, true, 2, 4},
      {"layer 2 on a device with a port type", 0x08, 2, 5, false, 17, 0},
      {"layer 2 on encapsulation 36", 0x08, 36, 5, true, 37, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // rnh_rt stays set in all four rows; it is this flag value, 0x08 or 0, that makes a row bound
    // to layer 2 or unbound.
    nh->rnh_flags = r.state;
    unit_->ifl_encap = r.encap;
    dev_->ifd_porttype = r.porttype;
    fam_->iff_procs = r.rewrite ? &procs : nullptr;
    ASSERT_EQ(rt_pfe_nh_update(p, 1, nullptr, &nh->rnh_ifstate), 1);
    expect_one(p, 1, {{"index", 0x4343}, {"proto", r.proto}, {"ifl", 70}, {"tail_len", r.tail}});
  }
  unit_->ifl_encap = 0;
  dev_->ifd_porttype = 0;
  fam_->iff_procs = nullptr;
}

// Before a next hop on a PPPoE or dialer unit is recorded, it learns the
// unit under it once that unit exists and is up; a delete leaves it be.
TEST_F(rt_pfe_nhmsg, APseudoUnitsNextHopLearnsTheUnitUnderIt) {
  ifl_t *below = h_->unit(dev_, 1, 71);
  // Port type 67 is the PPPoE device and 68 the dialer. The wanted value tells three outcomes
  // apart: 71 is learned, 0 is cleared because the unit below is absent or down, and 5 is the
  // preset left untouched, as for a delete or an ordinary device.
  struct row {
    const char *what;
    uint16_t porttype;
    bool under;
    int up, op;
    uint32_t want;
  } rows[] = {
      {"PPPoE, up", 67, true, 1, 1, 71},       {"PPPoE, down", 67, true, 0, 2, 0},
      {"PPPoE, nothing under", 67, false, 1, 1, 0}, {"dialer, up", 68, true, 1, 2, 71},
      {"dialer, down", 68, true, 0, 1, 0},     {"a delete", 68, true, 1, 3, 5},
      {"not a pseudo unit", 0, true, 1, 1, 5},
  };
  nh_mem m(0x4343);
  rnh_t *nh = m.nh();
  nh->rnh_iff = fam_;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    dev_->ifd_porttype = r.porttype;
    // The two kinds find the unit below through different hooks, the dialer through nhmsgt::under
    // and PPPoE through the device tests' pointer, so both are set and a row needs no special
    // handling.
    nhmsgt::under = ifpt::pppoe_under = r.under ? below : nullptr;
    nhmsgt::under_up = r.up;
    // Preset to a value that is neither 0 nor 71, so that leaving the field alone can be told from
    // clearing it and from learning the unit.
    nh->rnh_sub_iflindex = 5;
    EXPECT_EQ(rt_pfe_nh_ifstate_pre_op(r.op, nh), 0);
    EXPECT_EQ(nh->rnh_sub_iflindex, r.want);
    // A next hop counts as resolved when the index is nonzero, whichever way it got there, so the
    // untouched 5 counts as well.
    EXPECT_EQ(is_pseudo_resolved(nh) != 0, r.want != 0);
  }
  dev_->ifd_porttype = 0;
  nhmsgt::under = ifpt::pppoe_under = nullptr;
  nhmsgt::under_up = 0;
}

TEST_F(rt_pfe_nhmsg, AddressesByFamily) {
  struct pfe_peer *p = engine();
  bytes short_in = sa_in({1, 2, 3, 4});
  // The address ends at byte 8 of the socket address, so a stated length of 6 covers just half of
  // it. The address is then expected to be left out entirely, not sent in part.
  short_in[0] = 6;  // a socket address shorter than its address
  bytes unknown = sa_in({1, 2, 3, 4});
  unknown[1] = 99;
  const bytes in6 = sa_in6(), iso20 = sa_iso(20), iso40 = sa_iso(40);
  // The 40-byte address starts behind three header bytes; its first 32, 0x40 to 0x5F, are what the
  // message can hold. The bit count follows the cut length: 32 * 8 = 256, not 320.
  const bytes iso_first32(iso40.begin() + 3, iso40.begin() + 35);
  struct {
    const char *what;
    bytes sa;  // empty: no address
    bytes want;
    uint16_t bits;
  } cases[] = {
      {"IPv4", sa_in({192, 0, 2, 1}), {192, 0, 2, 1}, 32},
      {"IPv6", in6, bytes(in6.begin() + 8, in6.end()), 128},
      {"ISO of 20 bytes", iso20, bytes(iso20.begin() + 3, iso20.end()), 160},
      {"ISO of 40 bytes: cut to 32", iso40, iso_first32, 256},
      {"another family", unknown, {}, 0},
      {"too short", short_in, {}, 0},
      {"none", {}, {}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    nh_mem m(7);
    m.nh()->rnh_addr = c.sa.empty() ? nullptr : c.sa.data();
    ASSERT_EQ(rt_msg_add_nh(p, 2, m.nh(), 0, nullptr, 0, nullptr), 0);
    // The field is 32 bytes whatever the family, so a refused or absent address appears as 32 zero
    // bytes with a bit count of 0. As no unit is passed, "ifl" and "type" are 0 too.
    expect_one(p, 1, {{"addr_bits", c.bits}, {"ifl", 0}, {"type", 0}}, {{"addr", padded(c.want, 32)}});
  }
}

TEST_F(rt_pfe_nhmsg, CircuitNumbersComeFromTheRewrite) {
  struct pfe_peer *p = engine();
  // Wider than the message's 16-bit circuit field on purpose: of 0x10777 only 0x0777 can arrive.
  nhmsgt::vc.ifvc_num = 0x10777;
  nhmsgt::vc_channel = 100;
  struct ifc table = {};
  // Frame relay spreads the circuit number over the address bytes, leaving out their control bits.
  // Three bytes 18 41 08 give 6 << 10 | 4 << 6 | 2 = 6402. Four bytes 18 41 02 08 give 0xC8042,
  // cut to 0x8042. With a channel table the decoded channel is looked up instead: 18 41 is channel
  // 100 and is found, 18 51 is 101 and gives 0.
  struct {
    const char *what;
    uint8_t encap;
    uint32_t status;
    bytes rw;
    bool channels;
    uint16_t want;
  } cases[] = {
      {"frame relay, 2 bytes", 2, 0, {0x18, 0x41}, false, 100},
      {"frame relay, 3 bytes", 2, 0, {0x18, 0x41, 0x08}, false, 6 << 10 | 4 << 6 | 2},
      {"frame relay, 4 bytes", 2, 0, {0x18, 0x41, 0x02, 0x08}, false, (6 << 17 | 4 << 13 | 1 << 6 | 2) & 0xFFFF},
      {"frame relay, 5 bytes", 2, 0, {0x18, 0x41, 0x02, 0x08, 0}, false, 0},
      {"frame relay, 1 byte", 2, 0, {0x18}, false, 0},
      {"frame relay on a point-to-point unit", 2, 0x10, {0x18, 0x41}, false, 0},
      {"frame relay with a channel table: the circuit's number", 2, 0, {0x18, 0x41}, true, 0x0777},
      {"frame relay with a channel table, no circuit", 2, 0, {0x18, 0x51}, true, 0},
      {"encapsulation 1, 4 bytes: bits 16..28", 1, 0, {0xFF, 0xFF, 0x12, 0x34}, false, 0x1FFF},
      {"encapsulation 1, 5 bytes", 1, 0, {0x12, 0x34, 0x56, 0x78, 9}, false, 0x1234},
      {"encapsulation 1, 3 bytes", 1, 0, {0xFF, 0xFF, 0x12}, false, 0},
      {"another encapsulation", 3, 0, {0x18, 0x41}, false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    unit_->ifl_encap = c.encap;
    unit_->ifl_status = c.status;
    // The device's table pointer and the scripted lookup are switched together: the first makes
    // the unit one with channels, the second supplies the circuit without reading the empty table.
    dev_->ifc = c.channels ? &table : nullptr;
    nhmsgt::vcs = c.channels;
    nh_mem m(8);
    m.nh()->rnh_iff = fam_;
    ASSERT_EQ(rt_msg_add_l2_nh(p, 2, static_cast<int>(c.rw.size()), c.rw.data(), m.nh(), unit_, nullptr, 0, 0, 0,
                               nullptr),
              0);
    // The rewrite travels whole in each row, including those where no circuit number can be read
    // from it, so an odd length costs the circuit number and not the message.
    expect_one(p, 1, {{"circuit", c.want}, {"tail_len", c.rw.size()}}, {{"tail", c.rw}});
  }
  // table is a local of this case; the device must not keep pointing at it when the hierarchy is
  // torn down.
  dev_->ifc = nullptr;
}

TEST_F(rt_pfe_nhmsg, TheIndexAtFortyFourAndTheEntries) {
  struct pfe_peer *p = engine();
  ifd_t *cont = h_->device("ci-0", 12);
  cont->ifd_porttype = 108;
  ifl_t *cunit = h_->unit(cont, 0, 71);
  ifd_t *agg = h_->device("ae0", 13);
  agg->ifd_porttype = 29;
  ifl_t *aunit = h_->unit(agg, 0, 72);
  const int saved = use_agg_nh;
  // A global switch shared with the other cases in the process, so its old value is kept and put
  // back after the loop.
  use_agg_nh = 1;
  const std::array<uint32_t, 4> e[2] = {entry(0xE1, 0xE2, 0x0A0B, 0x0C0D, {1, 2, 3, 4}),
                                        entry(0xF1, 0xF2, 0x1A1B, 0x1C1D, {5, 6, 7, 8})};
  // Each entry takes 16 bytes on the wire: two big-endian words, two big-endian 16-bit numbers and
  // four raw bytes. The raw bytes 1 2 3 4 keep their order, which shows that they are not swapped
  // as a word.
  const bytes wire = cat(cat(be32s({0xE1, 0xE2}), {0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4}),
                         cat(be32s({0xF1, 0xF2}), {0x1A, 0x1B, 0x1C, 0x1D, 5, 6, 7, 8}));
  const uint32_t labels[3] = {1, 2, 3};
  struct {
    const char *what;
    ifl_t *ifl;
    int n;
    uint32_t want;
  } cases[] = {
      {"no entries", unit_, 0, 0x5151},
      {"entries: the first entry's first word", unit_, 2, 0xE1},
      {"entries on a container: the next hop's index", cunit, 2, 0x5151},
      {"entries on an aggregate: the first child's index", aunit, 2, 0xE1},
      {"entries without a unit", nullptr, 2, 0xE1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    nh_mem m(0x5151);
    // The entries are passed as one run of words, four to an entry, and the second entry follows
    // the first in the array. With n at 0 the pointer is still passed, but no entry is expected in
    // the message.
    ASSERT_EQ(rt_msg_add_l2_nh(p, 2, 0, nullptr, m.nh(), c.ifl, labels, 3, 0, c.n, e[0].data()), 0);
    expect_one(p, 1, {{"index", c.want}, {"n", static_cast<uint64_t>(c.n)}, {"nlabels", 3}},
               {{"entries", bytes(wire.begin(), wire.begin() + 16 * c.n)}, {"labels", be32s({1, 2, 3})}});
  }
  use_agg_nh = saved;
  // More entries or label words than the message holds: refused, nothing sent.
  nh_mem m(1);
  // 17 entries of four words each, one more than the 16 that fit. The label check below does the
  // same with four words where the message has room for three.
  std::vector<uint32_t> many(4 * 17, 0);
  EXPECT_EQ(rt_msg_add_nh(p, 2, m.nh(), 0, unit_, 17, many.data()), EINVAL);
  const uint32_t four[4] = {};
  EXPECT_EQ(rt_msg_add_l2_nh(p, 2, 0, nullptr, m.nh(), unit_, four, 4, 0, 0, nullptr), EINVAL);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(rt_pfe_nhmsg, TheTailCarriesCookieDeviceDataAndRewrite) {
  struct pfe_peer *p = engine();
  dev_->ifd_nh_data = device_data;
  dev_data.data = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4};
  nhmsgt::cookie = true;
  const uint8_t ck[4] = {0xC0, 0xC1, 0xC2, 0xC3};
  memcpy(nhmsgt::cookie_bytes, ck, 4);
  const bytes rw = {0xE0, 0xE1, 0xE2};
  nh_mem m(0x66);
  rnh_t *nh = m.nh();
  nh->rnh_iff = fam_;
  auto send = [&](ifl_t *ifl) { return rt_msg_add_l2_nh(p, 2, 3, rw.data(), nh, ifl, nullptr, 0, 0, 0, nullptr); };
  ASSERT_EQ(send(unit_), 0);
  // The tail is 4 bytes of cookie, 5 of device data and 3 of rewrite, in that order. The 9 under
  // "km" is 4 + 5, the part in front of the rewrite, and 12 bytes need no padding, so the length
  // is 416 + 12 = 428.
  expect_one(p, 1, {{"tail_len", 12}, {"km", 9}},
             {{"tail", {0xC0, 0xC1, 0xC2, 0xC3, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xE0, 0xE1, 0xE2}}}, 428);
  EXPECT_EQ(dev_data.ifl, unit_);
  EXPECT_EQ(dev_data.bd, nullptr);

  // A bundle member's device adds nothing.
  ifd_t *bundle = h_->device("ae1", 14);
  // With the device in a bundle the tail shrinks to cookie and rewrite, 4 + 3 = 7 bytes. The call
  // counter shows that the device's routine is not even asked, not merely that its answer is
  // dropped.
  dev_->ifd_bundle = bundle;
  dev_data.calls = 0;
  ASSERT_EQ(send(unit_), 0);
  expect_one(p, 1, {{"tail_len", 7}, {"km", 4}}, {{"tail", {0xC0, 0xC1, 0xC2, 0xC3, 0xE0, 0xE1, 0xE2}}});
  EXPECT_EQ(dev_data.calls, 0);
  dev_->ifd_bundle = nullptr;
  nhmsgt::cookie = false;

  // An integrated routing and bridging unit takes the data of the unit
  // below it, in its bridge domain unless that unit forwards in its
  // default one.
  ifd_t *irb = h_->device("irb", 15);
  irb->ifd_porttype = 80;
  ifl_t *iunit = h_->unit(irb, 5, 75);
  // The domain has to exist before the loop, because the scripted index 9 is turned into a domain
  // by lookup and the rows compare with what bd_lookup_index(9) returns.
  ASSERT_NE(bdt::domain(9), nullptr);
  nhmsgt::bd_index = 9;
  struct vpls_iff_aux aux = {};
  // Index 70 is the fixture's unit, the one below the routing unit in the first two rows. Its
  // default_domain flag decides whether the device routine is given the domain or a null pointer.
  aux.ifl = 70;
  nhmsgt::aux = &aux;
  struct {
    const char *what;
    uint32_t sub;
    uint8_t default_domain;
    bool called, with_bd;
  } cases[] = {
      {"below it, in its domain", 70, 0, true, true},
      {"below it, in the default domain", 70, 1, true, false},
      {"nothing below it yet", 0, 0, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    nh->rnh_sub_iflindex = c.sub;
    aux.default_domain = c.default_domain;
    // Cleared for each row, so that in the row with nothing below the zero call count and the null
    // domain cannot be left over from the row before.
    dev_data = {};
    dev_data.data = {0xD0, 0xD1};
    ASSERT_EQ(send(iunit), 0);
    expect_one(p, 1, {{"km", c.called ? 2 : 0}, {"ifl", 75}, {"sub_ifl", c.sub}});
    EXPECT_EQ(dev_data.calls, c.called ? 1 : 0);
    if (c.called) EXPECT_EQ(dev_data.ifl, unit_);
    EXPECT_EQ(dev_data.bd, c.with_bd ? bd_lookup_index(9) : nullptr);
  }

  // A tail that its count byte cannot describe is refused.
  dev_data.data = bytes(250, 0xAB);
  nh->rnh_sub_iflindex = 0;
  const bytes long_rw(10, 0xEE);
  EXPECT_EQ(rt_msg_add_l2_nh(p, 2, 10, long_rw.data(), nh, unit_, nullptr, 0, 0, 0, nullptr), EINVAL);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(rt_pfe_nhmsg, BridgeComponentsAndBundlesOfIntegratedRoutingUnits) {
  struct pfe_peer *p = engine();
  nh_mem m(0x77);
  rnh_t *nh = m.nh();
  nh->rnh_data_c = 0xDC;
  // A next hop through a bridging composite device carries its value at 48.
  ifd_t *bridge = h_->device("bc0", 16);
  // Link type 33 marks the device whose next hops send rnh_data_c in the "group" field, 0xDC here,
  // in place of the 0x5 passed by the caller.
  bridge->ifd_media.ifd_link = 33;
  ifl_t *bunit = h_->unit(bridge, 0, 76);
  iff_t *bfam = h_->family(bunit, IF_AF_INET);
  nh->rnh_iff = bfam;
  ASSERT_EQ(rt_msg_add_mgroup_nh(p, nh, bunit, 0x5), 0);
  expect_one(p, 1, {{"group", 0xDC}, {"ifl", 76}});
  // Detached, the next hop no longer counts as going through the bridging device, and the caller's
  // 0x5 is sent again.
  nh->rnh_flags = RNHF_DETACHED;
  ASSERT_EQ(rt_msg_add_mgroup_nh(p, nh, bunit, 0x5), 0);
  expect_one(p, 1, {{"group", 0x5}});
  nh->rnh_flags = 0;

  // A bundle's next hop for a family of an integrated routing and
  // bridging unit is filed under that unit.
  ifd_t *irb = h_->device("irb", 17);
  irb->ifd_porttype = 80;
  ifl_t *iunit = h_->unit(irb, 1, 77);
  iff_t *ifam = h_->family(iunit, IF_AF_INET);
  ifd_t *agg = h_->device("ae2", 18);
  agg->ifd_porttype = 29;
  ifl_t *aunit = h_->unit(agg, 0, 78);
  ifd_t *member = h_->device("ge-2/0/0", 19);
  member->ifd_bundle = agg;
  ifl_t *munit = h_->unit(member, 0, 79);
  // Both conditions must hold for the message to name unit 77: the record belongs to a family of
  // the routing unit, and the unit passed is an aggregate's or a bundle member's. The last two
  // rows break one condition each and keep the passed unit, 78 and 70.
  struct {
    const char *what;
    iff_t *rec;
    ifl_t *ifl;
    uint32_t want;
  } cases[] = {
      {"aggregate unit, record on the routing unit", ifam, aunit, 77},
      {"member unit, record on the routing unit", ifam, munit, 77},
      {"aggregate unit, record elsewhere", fam_, aunit, 78},
      {"plain unit, record on the routing unit", ifam, unit_, 70},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    nh->rnh_iff = c.rec;
    ASSERT_EQ(rt_msg_change_nh(p, 2, nh, 2, c.ifl, 0, nullptr), 0);
    expect_one(p, 2, {{"ifl", c.want}});
  }
}

TEST_F(rt_pfe_nhmsg, OtherKindsOfNextHops) {
  struct pfe_peer *p = engine();
  const int saved_replicas = qrv_cap_p->has_replicas;
  // Cleared for the first two multicast rows, where the standby bit has to come through; a later
  // row sets it to show that the bit is then held back.
  qrv_cap_p->has_replicas = 0;
  nh_mem m0(0x71), m1(0x72), m2(0x73);

  // Multicast: children, the list's id and secondary list, the standby bit.
  alignas(8) uint8_t fwd_mem[sizeof(struct ifle_fwd) + 8] = {};
  auto *fwd = reinterpret_cast<struct ifle_fwd *>(fwd_mem);
  fwd->iff_count = 1;
  alignas(8) uint8_t lmem[sizeof(struct iflist) + 8] = {};
  auto *list = reinterpret_cast<struct iflist *>(lmem);
  list->ifle_index = 0x0321;
  list->ifle_fwd = fwd;
  struct mnh mc = {};
  mc.mnh_rnh.rnh_index = 0x8001;
  mc.mnh_rnh.rnh_type = RNH_MULTIRT;
  mc.mnh_iflist = list;
  // Slot 1 stays null between two children. It travels as index 0 and still counts, so the message
  // has a count of 3 and the children 0x71, 0, 0x73.
  mc.mnh_children[0] = m0.nh();
  mc.mnh_children[2] = m2.nh();
  mc.mnh_nchildren = 3;
  mc.mnh_flags = MNH_FLAGS_STANDBY;

  // Resolve: the host length, the prefix padded to four.
  struct rnh_resolve rs = {};
  rs.rnhr_head.rnh_index = 0x8002;
  rs.rnhr_head.rnh_iff = fam_;
  rs.rnhr_head.rnh_data_a = 0x0DA0;
  rs.rnhr_params.rtrp_host_plen = 32;
  alignas(8) uint8_t rmem[sizeof(rtentry_t) + 16] = {};
  auto *rt = reinterpret_cast<rtentry_t *>(rmem);
  // A prefix of 20 bits takes 3 bytes, and these are padded to 4 in the message: 16 + 4 gives the
  // expected length of 20.
  rt->rt_plen = 20;
  memcpy(rt->rt_prefix, "\x0a\x09\x80", 3);

  // Indexed: the per-member values in the first slots, then the members.
  struct rnhidxd x = {};
  x.rnhi_head.rnh_type = RNH_INDEXED;
  x.rnhi_head.rnh_req_info = 0x44;
  x.rnhi_count = 3;
  x.rnhi_class[0] = 5;
  x.rnhi_class[1] = 6;
  x.rnhi_class[2] = 7;
  x.rnhi_members[0] = m0.nh();
  x.rnhi_members[1] = m1.nh();
  x.rnhi_members[2] = m2.nh();

  // Sampling: a 128-byte field of a longer name, without NUL.
  struct rnh_sample smp = {};
  smp.rnhs_head.rnh_af = IF_AF_INET6;
  smp.rnhs_count = 2;
  smp.rnhs_members[0] = m1.nh();
  smp.rnhs_members[1] = m2.nh();
  memset(smp.rnhs_name, 'n', 130);
  smp.rnhs_kind = 3;
  struct rnh_sample short_smp = smp;
  // strcpy alone would leave the copied n bytes behind the terminator, and the expected 128-byte
  // field is zero there.
  memset(short_smp.rnhs_name, 0, sizeof short_smp.rnhs_name);
  strcpy(short_smp.rnhs_name, "sampler");

  // Flood: its slots, its word and its components.
  uint32_t comps[2] = {0x501, 0x502};
  struct rnh_flood fl = {};
  fl.rnhf_head.rnh_index = 0x8003;
  fl.rnhf_head.rnh_data_b = 0x2B2B;
  fl.rnhf_count = 2;
  fl.rnhf_members = comps;
  fl.rnhf_policers[0] = {0x11111111, 1, 2};
  fl.rnhf_policers[7] = {0x77, 7, 8};
  struct rnh_flood empty = {};
  empty.rnhf_head.rnh_index = 0x8004;
  // A flood with a list but no components is still sent, as 72 bytes, while one whose list pointer
  // is null sends nothing. Without this line the empty case would turn into the other one.
  empty.rnhf_members = comps;

  // Service: its private next hop, value, bytes and name.
  struct rnh_service sv_rec = {}, *svp = &sv_rec;
  struct rnh_service &sv = sv_rec;
  sv.rs_head.rnh_index = 0x8005;
  sv.rs_fwd = m1.nh();
  sv.rs_cookie = 0xC00C1E;
  sv.rs_key.rsk_kind = 3;
  sv.rs_key.rsk_keybyte = 4;
  strcpy(sv.rs_key.rsk_name, "nat-pool");
  // The name is sent with a terminator and padded to four behind 16 fixed bytes. An empty name
  // takes 4, in all 20; "nat-pool" takes 9, padded to 12, in all 28. A full field gets its
  // terminator on the wire although it has none in memory, which brings it to 68.
  struct rnh_service unnamed_rec = {}, *unnamed = &unnamed_rec;
  unnamed->rs_head.rnh_index = 0x8006;
  struct rnh_service full_rec = {}, *full = &full_rec;
  memset(full->rs_key.rsk_name, 'x', sizeof full->rs_key.rsk_name);  // no NUL in the field

  nh_mem crypto(0x8007, RNH_CRYPTO);
  struct case_t {
    const char *what;
    std::function<int()> send;
    uint16_t subtype;
    fields want;
    std::map<std::string, bytes> raw = {};
    size_t len = 0;
  };
  // The rows run in this order and some leave changes behind: the second empties the secondary
  // list, the third sets has_replicas, and the second crypto row scripts a name and a private next
  // hop. A row that needs the earlier state has to stand before them, since nothing is reset
  // between rows.
  const std::vector<case_t> cases = {
      {"multicast add", [&] { return rt_msg_add_mcast_nh(p, 1, &mc.mnh_rnh, 2); }, 5,
       {{"index", 0x8001}, {"proto", 2}, {"secondary", 1}, {"list_id", 0x0321}, {"count", 3}, {"standby", 1}},
       {{"children", padded(be32s({0x71, 0, 0x73}), 128)}}, 148},
      {"multicast change, the secondary list empty", [&] {
         fwd->iff_count = 0;
         return rt_msg_add_mcast_nh(p, 2, &mc.mnh_rnh, 35);
       }, 6, {{"proto", 35}, {"secondary", 0}, {"standby", 1}}},
      {"multicast while another engine replicates", [&] {
         qrv_cap_p->has_replicas = 1;
         return rt_msg_add_mcast_nh(p, 1, &mc.mnh_rnh, 2);
       }, 5, {{"standby", 0}}},
      {"resolve", [&] { return rt_msg_add_resolve_nh(p, 2, rt, &rs.rnhr_head); }, 3,
       {{"index", 0x8002}, {"ifl", 70}, {"kind", 32}, {"plen", 20}, {"data_a", 0x0DA0}, {"proto", 2}},
       {{"prefix", {0x0a, 0x09, 0x80}}}, 20},
      {"indexed", [&] { return rt_msg_add_idxd_nh(p, 0x8008, 3, &x.rnhi_head); }, 21,
       {{"index", 0x8008}, {"n", 3}, {"byte6", 2}, {"selector", 0x44}},
       {{"values", padded(be32s({5, 6, 7}), 1024)}, {"entries", be32s({0x71, 0x72, 0x73})}}, 1044},
      {"crypto without its layer's name", [&] { return rt_msg_add_crypto_nh(p, 0x8007, crypto.nh()); }, 31,
       {{"index", 0x8007}, {"target", 0}, {"name_len", 1}}, {{"name", {0}}}, 16},
      {"crypto with a name", [&] {
         nhmsgt::crypto_name = "ipsec-a";
         nhmsgt::crypto_private = m2.nh();
         return rt_msg_add_crypto_nh(p, 0x8007, crypto.nh());
       }, 31, {{"target", 0x73}, {"name_len", 8}}, {{"name", str0("ipsec-a")}}, 20},
      {"sampling, a long name", [&] { return rt_msg_add_sample_nh(p, 0x8009, 2, &smp.rnhs_head); }, 33,
       {{"index", 0x8009}, {"n", 2}, {"proto", 6}, {"kind", 3}},
       {{"name", bytes(128, 'n')}, {"entries", be32s({0x72, 0x73})}}, 148},
      {"sampling, a short name", [&] { return rt_msg_add_sample_nh(p, 0x8009, 1, &short_smp.rnhs_head); }, 33,
       {{"n", 1}}, {{"name", padded({'s', 'a', 'm', 'p', 'l', 'e', 'r'}, 128)}, {"entries", be32s({0x72})}}},
      {"flood add", [&] { return rt_msg_send_flood_nh(p, 1, &fl.rnhf_head); }, 34,
       {{"index", 0x8003}, {"n", 2}, {"data_b", 0x2B2B}, {"s0", 0x11111111}, {"s0a", 1}, {"s0b", 2}, {"s7", 0x77},
        {"s7a", 7}, {"s7b", 8}, {"s3", 0}},
       {{"entries", be32s({0x501, 0x502})}}, 80},
      {"flood change", [&] { return rt_msg_send_flood_nh(p, 2, &fl.rnhf_head); }, 35, {{"n", 2}}},
      {"an empty flood: 72 bytes", [&] { return rt_msg_send_flood_nh(p, 1, &empty.rnhf_head); }, 34,
       {{"index", 0x8004}, {"n", 0}}, {}, 72},
      {"service", [&] { return rt_msg_send_service_nh(p, 2, 1, &svp->rs_head); }, 37,
       {{"index", 0x8005}, {"private", 0x72}, {"value", 0xC00C1E}, {"proto", 2}, {"byte0", 3}, {"byte1", 4}},
       {{"name", {'n', 'a', 't', '-', 'p', 'o', 'o', 'l'}}}, 28},
      {"service without a name or private next hop", [&] { return rt_msg_send_service_nh(p, 6, 1, &unnamed->rs_head); },
       37, {{"private", 0}, {"proto", 6}}, {{"name", {}}}, 20},
      {"service whose name fills its field", [&] { return rt_msg_send_service_nh(p, 2, 1, &full->rs_head); }, 37,
       {}, {{"name", bytes(RNHSV_NAME_LEN, 'x')}}, 16 + 68},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.send(), 0);
    expect_one(p, c.subtype, c.want, c.raw, c.len);
  }
  qrv_cap_p->has_replicas = saved_replicas;

  // What sends nothing: a flood without a component list, another flood
  // operation; more members than the next hop has.
  struct rnh_flood bare = {};
  // The return is 0 although nothing is sent, so a caller cannot take 0 to mean that a message
  // went out. Asking for more members than the next hop has is an error instead, EINVAL.
  EXPECT_EQ(rt_msg_send_flood_nh(p, 1, &bare.rnhf_head), 0);
  EXPECT_EQ(rt_msg_send_flood_nh(p, 3, &fl.rnhf_head), 0);
  EXPECT_EQ(rt_msg_add_idxd_nh(p, 1, 4, &x.rnhi_head), EINVAL);
  EXPECT_EQ(rt_msg_add_sample_nh(p, 1, 3, &smp.rnhs_head), EINVAL);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(rt_pfe_nhmsg, FloodDebuggingNamesTheComponentList) {
  struct pfe_peer *p = engine();
  struct rnh_flood bare = {};
  bare.rnhf_head.rnh_index = 12;
  const size_t from = kmem::log().size();
  // Switched on just around the call, so that exactly one line is added to the log. That line
  // appears even though the missing list keeps the message from being sent, so it is written
  // before the sender gives up.
  bd_kern_log = 1;
  EXPECT_EQ(rt_msg_send_flood_nh(p, 1, &bare.rnhf_head), 0);
  bd_kern_log = 0;
  ASSERT_EQ(kmem::log().size(), from + 1);
  EXPECT_EQ(kmem::log()[from].first, LOG_DEBUG);
  EXPECT_EQ(kmem::log()[from].second, "Flooding NH 12, num-components 0, component_list 0\n");
  EXPECT_TRUE(got(p).empty());
}

TEST_F(rt_pfe_nhmsg, LayerTwoAddressQueriesArePackedWhileTheyFit) {
  struct pfe_peer *p = engine();
  const uint32_t max = static_cast<uint32_t>(pfe_ipc_max_size());
  const bytes d1 = {1, 2, 3, 4, 5}, d2 = {9};
  const rt_l2addr_query qs[2] = {{0x0A0B0C0D, 5, 0x11, d1.data()}, {0x01, 1, 0x22, d2.data()}};
  // Preset to a number the call cannot return for two queries, so that the count read below must
  // have been written by it.
  unsigned sent = 99;
  ASSERT_EQ(rt_msg_send_l2addr_nhmsg(p, qs, 2, &sent), 0);
  EXPECT_EQ(sent, 2u);
  // Behind a 4-byte head each query takes 8 bytes and its data, padded to four: 8 + 5 becomes 16
  // and 8 + 1 becomes 12, in all 32.
  expect_one(p, 36,
             {{"count", 2}, {"q0_word", 0x0A0B0C0D}, {"q0_len", 5}, {"q0_byte", 0x11}, {"q1_word", 1}, {"q1_len", 1},
              {"q1_byte", 0x22}},
             {{"q0_data", d1}, {"q1_data", d2}}, 4 + 16 + 12);

  // Packing stops before the query that would reach the largest size; a
  // first query that alone does not fit leaves a message of none.
  const bytes big(max - 24, 0x5A);  // with the head, the second's 12 bytes reach the largest size
  // With the largest size a multiple of four, the head and first query take 4 + 8 + (max - 24) =
  // max - 12 bytes. The second's 12 would make exactly max, and it is left out, so a message has
  // to stay below the limit and not just within it.
  const rt_l2addr_query fill[2] = {{1, static_cast<uint16_t>(big.size()), 0, big.data()}, {2, 1, 0, d2.data()}};
  ASSERT_EQ(rt_msg_send_l2addr_nhmsg(p, fill, 2, &sent), 0);
  EXPECT_EQ(sent, 1u);
  expect_one(p, 36, {{"count", 1}});
  const bytes huge(max, 0x5A);
  const rt_l2addr_query too_big[1] = {{1, static_cast<uint16_t>(huge.size()), 0, huge.data()}};
  // The call succeeds and still sends a message, the bare 4-byte head with a count of 0. The
  // caller learns from sent, not from the return value, that its query did not go out.
  ASSERT_EQ(rt_msg_send_l2addr_nhmsg(p, too_big, 1, &sent), 0);
  EXPECT_EQ(sent, 0u);
  expect_one(p, 36, {{"count", 0}}, {}, 4);

  EXPECT_EQ(rt_msg_send_l2addr_nhmsg(nullptr, qs, 2, &sent), EINVAL) << "no peer";
  EXPECT_EQ(sent, 0u);
  const rt_l2addr_query no_data[1] = {{1, 4, 0, nullptr}};
  EXPECT_EQ(rt_msg_send_l2addr_nhmsg(p, no_data, 1, &sent), EINVAL) << "data missing";
  EXPECT_TRUE(got(p).empty());
}

TEST_F(rt_pfe_nhmsg, APeerThatDoesNotTakeAMessageGetsNothing) {
  // Unlike the other cases this one does not call engine(), so the peer is online but has taken
  // none of the message subtypes.
  struct pfe_peer *p = online_peer();
  nh_mem m(1);
  struct mnh mc = {};
  struct rnh_resolve rs = {};
  alignas(8) uint8_t rmem[sizeof(rtentry_t) + 16] = {};
  auto *rt = reinterpret_cast<rtentry_t *>(rmem);
  struct rnhidxd x = {};
  struct rnh_sample smp = {};
  uint32_t comps[1] = {1};
  struct rnh_flood fl = {};
  // The flood needs a component list here; without one it would send nothing for that reason, and
  // the row would say nothing about the peer.
  fl.rnhf_members = comps;
  struct rnh_service sv_rec = {}, *svp = &sv_rec;
  const rt_l2addr_query q[1] = {{1, 0, 0, nullptr}};
  unsigned sent = 9;
  const std::vector<std::pair<const char *, std::function<int()>>> senders = {
      {"unicast", [&] { return rt_msg_add_nh(p, 2, m.nh(), 0, unit_, 0, nullptr); }},
      {"unicast change", [&] { return rt_msg_change_l2_nh(p, 2, 0, nullptr, m.nh(), unit_, nullptr, 0, 0, 0, nullptr, 0); }},
      {"group", [&] { return rt_msg_add_mgroup_nh(p, m.nh(), unit_, 1); }},
      {"multicast", [&] { return rt_msg_add_mcast_nh(p, 1, &mc.mnh_rnh, 2); }},
      {"resolve", [&] { return rt_msg_add_resolve_nh(p, 2, rt, &rs.rnhr_head); }},
      {"indexed", [&] { return rt_msg_add_idxd_nh(p, 1, 0, &x.rnhi_head); }},
      {"crypto", [&] { return rt_msg_add_crypto_nh(p, 1, m.nh()); }},
      {"sampling", [&] { return rt_msg_add_sample_nh(p, 1, 0, &smp.rnhs_head); }},
      {"flood", [&] { return rt_msg_send_flood_nh(p, 1, &fl.rnhf_head); }},
      {"service", [&] { return rt_msg_send_service_nh(p, 2, 1, &svp->rs_head); }},
      {"layer-2 addresses", [&] { return rt_msg_send_l2addr_nhmsg(p, q, 1, &sent); }},
  };
  // Not being taken is no error: each sender returns 0, and the layer-2 address sender also sets
  // its count to 0 from the 9 it was given.
  for (const auto &[what, send] : senders) EXPECT_EQ(send(), 0) << what;
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(got(p).empty());
}

// An interface-list next hop that goes tells the engines to delete its list
// only when it was the list's last holder; a list another holder keeps (its
// delete record names no list) stays on the engines, and the delete is done.
TEST_F(rt_pfe_nhmsg, AnInterfaceListGoesFromTheEnginesWithItsLastHolder) {
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  struct pfe_peer *p = engine();
  // These tables and registrations belong to the whole process, and another case may have set them
  // up already, so each step is made just when its table or entry is missing.
  if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  if (rnhnoreftable == nullptr) if_nh_tables_init(nhid_reserved_size(4), 192);
  if (rts_ifstate_methods_of(RTS_IFSTATE_RNH) == nullptr)
    ASSERT_EQ(rts_ifstate_register(RTS_IFSTATE_RNH, rts_rnh_methods(), 1), 0);
  // A client that has still to read the deletes keeps the records.
  struct rts_ifcl *reader = nullptr;
  ASSERT_EQ(rts_ifstate_client_open(&reader, IFSTATE_CLIENT_PFE_PEER, ~0ull, 0, 0, 0, "reader"), 0);
  const uint32_t members[] = {unit_->ifl_index};
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "another holder keeps the list" : "the next hop held it alone");
    struct iflist *list = nullptr, *other = nullptr;
    // Finding the list also takes a hold on it, which has to be given back with iflt_free. The
    // request below gives the next hop a hold of its own.
    ASSERT_EQ(iflt_find_idl(members, 1, IFLT_RPF, &list, 0), 0);
    rnh_t *nh = nullptr;
    ASSERT_EQ(iflt_nhrequest(0, 1, list, &nh, 0), 0);
    if (shared) {
      // The same members give the same list, so this adds a second holder and no second list; the
      // check after it confirms that.
      ASSERT_EQ(iflt_find_idl(members, 1, IFLT_RPF, &other, 0), 0);
      ASSERT_EQ(other, list);
    }
    iflt_free(list, IFLT_RPF);  // the finder's hold, as the route layer drops it
    // The id and the record are read while the next hop lives. After iflt_nhfree neither the next
    // hop nor, when it was the last holder, the list may be used, yet both checks of the delete
    // need these values.
    const uint16_t id = list->ifle_index;
    struct rts_ifstate *rec = nh->rnh_ifstate;
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(pfe_peer_update_vector[RTS_IFSTATE_RNH](p, 1, rec, rec->rts_ifs_ptr), 1);
    expect_one(p, 18, {{"list_type", 4}, {"list_id", id}, {"n", 1}});
    while (struct rts_ifstate *r = rts_ifstate_get_next(reader)) rts_ifstate_dispose(r, reader);
    // The reader was emptied just before, so the delete made here is still unread by it. That
    // keeps rec usable for the delete operation below; emptying the reader first would let the
    // record go.
    iflt_nhfree(nh);
    EXPECT_EQ(pfe_peer_update_vector[RTS_IFSTATE_RNH](p, 3, rec, rec->rts_ifs_ptr), 1) << "the delete is done";
    if (shared) {
      EXPECT_TRUE(got(p).empty()) << "the list stays for its other holder";
      // Gives back the second hold once the silence has been checked, so that the next pass starts
      // with a list that the next hop can hold alone.
      iflt_free(other, IFLT_RPF);
    } else {
      expect_one(p, 19, {{"list_type", 4}, {"list_id", id}, {"flag", 0}});
    }
    while (struct rts_ifstate *r = rts_ifstate_get_next(reader)) rts_ifstate_dispose(r, reader);
  }
  rts_ifstate_client_close(reader);
}

}  // namespace
}  // namespace tnpt
