// The route-update module: which families, next-hop types and next hops
// the engines want, the protocol codes, the module record, the
// route-table slot as the test peer reads its messages, and the veto a
// daemon's request meets on its routing socket under injected memory
// figures.

#include "rt_pfe_peer.h"

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_threads.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_service.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "peer/route_decode.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The deleted table a case names, the severe memory types it injects and
// the consumer trace lines the slots write.
namespace rtmodt {
// While this is set, the wrapped rts_rtb_snapshot returns it for whatever record it is asked
// about. It points at a local of the running case, so it has to go back to null before that local
// dies.
const struct rts_rtb_snap *snap = nullptr;
// Looked up only while severe_scripted is true. A type missing from the map then counts as not
// severe.
std::map<const struct malloc_type *, bool> severe;
bool severe_scripted = false;
std::vector<std::string> trace;
}  // namespace rtmodt
extern "C" const struct rts_rtb_snap *__real_rts_rtb_snapshot(struct rts_ifstate *);
// The __wrap_ and __real_ names follow the linker's --wrap convention: calls to rts_rtb_snapshot
// from other objects land here, and the __real_ name reaches the kernel's own function.
extern "C" const struct rts_rtb_snap *__wrap_rts_rtb_snapshot(struct rts_ifstate *ifs) {
  return rtmodt::snap != nullptr ? rtmodt::snap : __real_rts_rtb_snapshot(ifs);
}
extern "C" int __real_malloc_type_mem_severe(struct malloc_type *);
extern "C" int __wrap_malloc_type_mem_severe(struct malloc_type *type) {
  // Without scripting the allocator itself answers, so tests that do not set the flag see the real
  // memory state.
  if (!rtmodt::severe_scripted) return __real_malloc_type_mem_severe(type);
  auto it = rtmodt::severe.find(type);
  return it != rtmodt::severe.end() && it->second;
}
extern "C" void __real_rts_ifstate_log_consumer(int id, struct ifs_ident *ident, const char *fmt, ...);
extern "C" void __wrap_rts_ifstate_log_consumer(int id, struct ifs_ident *ident, const char *fmt, ...) {
  // Text beyond 255 characters is cut, both in the recorded trace and in what is passed on.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The consumer id leads the line, so a test can check which peer a trace line belongs to by
  // prefixing its expectation with peer_index.
  rtmodt::trace.push_back(std::to_string(id) + " " + buf);
  // The text is already formatted and goes on through "%s", because a percent sign in it must not
  // be taken as a conversion again.
  __real_rts_ifstate_log_consumer(id, ident, "%s", buf);
}
extern "C" int rt_pfe_modevent(struct module *, int event, void *data);

namespace tnpt {
namespace {

using tnp_peer::rt_msg;

TEST(rt_pfe_module, FamiliesTheEnginesWant) {
  const int saved = qrv_product_type;
  const std::vector<int> wanted = {2, 28, 37, 40, 47, 50, 55, 56, 60, 61};
  // The products sit on both sides of each border of the family 7 rule: 15 and 16, 18 and 19, 32
  // and 33, 51 and 52.
  for (int product : {0, 15, 16, 18, 19, 22, 32, 33, 51, 52, 55}) {
    qrv_product_type = product;
    // Family 7 is the one family whose answer depends on the product: 18 wants it, 19 does not, 22
    // does again.
    const bool iso = (product >= 16 && product <= 18) || (product >= 22 && product <= 32) || product >= 52;
    // Starts at -1 so that a negative family is also shown to be answered with false.
    for (int af = -1; af <= 255; af++) {
      const bool want = std::count(wanted.begin(), wanted.end(), af) != 0 || (af == 7 && iso);
      EXPECT_EQ(rt_pfe_af_interesting(af), want) << "product " << product << " family " << af;
    }
  }
  qrv_product_type = saved;
  for (int type = 0; type < 256; type++) EXPECT_EQ(rt_pfe_nhtype_interesting(type), type != RNH_DENY) << type;
}

TEST(rt_pfe_module, ProtocolCodesAndNames) {
  // A family missing here is expected to give code 1, as family 3 does. Having a code does not
  // make a family wanted: 54 maps to 39 and is still not in the wanted list of the test above.
  const std::map<int, int> codes = {{2, 2},   {7, 10},  {28, 6},  {37, 5},  {40, 14}, {47, 23}, {50, 27},
                                    {51, 36}, {54, 39}, {55, 35}, {56, 40}, {60, 41}, {61, 44}};
  for (int af = 0; af < 256; af++) {
    auto it = codes.find(af);
    EXPECT_EQ(rt_pfe_af_to_proto(af), it != codes.end() ? it->second : 1) << af;
  }
  // Names and codes are separate tables: 38 has a name here, yet the loop above expects the
  // default code 1 for it.
  const std::map<int, std::string> names = {
      {2, "IPv4"},  {7, "ISO"},     {28, "IPv6"},  {37, "MPLS"},         {38, "TNP"},  {43, "MLPPP"},
      {44, "MLFR"}, {45, "AENET"},  {50, "VPLS"},  {52, "RLSQ"},         {55, "BRIDGE"}, {56, "VLAN-MEMBERS"},
      {60, "MSTI"}, {61, "DHCP-SNOOPING"}, {0, "Unknown"}, {3, "Unknown"}, {62, "Unknown"}, {200, "Unknown"}};
  for (const auto &[af, name] : names) EXPECT_EQ(rt_pfe_af_to_string(af), name) << af;
}

class rt_pfe_module_units : public ::testing::Test {
 protected:
  void SetUp() override { h_ = std::make_unique<iftest::hierarchy>(); }
  void TearDown() override { h_.reset(); }
  std::unique_ptr<iftest::hierarchy> h_;
};

TEST_F(rt_pfe_module_units, SlotsAndPseudoDevicesByUnitIndex) {
  ifd_t *fpc = h_->device("ge-3/0/0", 10);
  // A nonzero port type is what makes the slot count. The loopback device below has slot 5 in its
  // media but no port type, and so reports 255.
  fpc->ifd_porttype = 33;
  fpc->ifd_media.ifm_fpc_slot = 3;
  ifd_t *local = h_->device("lo0", 11);
  local->ifd_media.ifm_fpc_slot = 5;  // no port type: not on a card
  ifd_t *pseudo = h_->device("irb", 12);
  pseudo->ifd_porttype = 80;
  pseudo->ifd_media.ifm_fpc_slot = 7;
  h_->unit(fpc, 0, 100);
  h_->unit(local, 0, 101);
  h_->unit(pseudo, 0, 102);
  EXPECT_EQ(rt_pfe_get_slot_from_ifindex(100), 3);
  EXPECT_EQ(rt_pfe_get_slot_from_ifindex(101), 255);
  EXPECT_EQ(rt_pfe_get_slot_from_ifindex(102), 7);
  // An unknown unit gives the same 255 as a device that is not on a card, so a caller cannot tell
  // the two apart by this value.
  EXPECT_EQ(rt_pfe_get_slot_from_ifindex(999), 255);
  // One device is retyped in place, which works because the port type is read at each call. The
  // accepted values are not one range: 80 is pseudo and 81 is not, 104 and 106 are and 105 is not.
  for (uint16_t port : {29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116}) {
    pseudo->ifd_porttype = port;
    EXPECT_TRUE(rt_pfe_is_device_from_ifindex_pseudo(102)) << port;
  }
  for (uint16_t port : {0, 1, 33, 81, 105, 117}) {
    pseudo->ifd_porttype = port;
    EXPECT_FALSE(rt_pfe_is_device_from_ifindex_pseudo(102)) << port;
  }
  EXPECT_FALSE(rt_pfe_is_device_from_ifindex_pseudo(999));
}

TEST_F(rt_pfe_module_units, LabelRoutesCountForTheFamilyOfTheUnitTheyName) {
  ifd_t *d = h_->device("lsq-0/0/0", 20);
  const std::vector<std::pair<uint8_t, uint8_t>> families = {{47, 23}, {40, 14}, {50, 27}};
  uint32_t index = 200;
  for (const auto &[af, code] : families) {
    ifl_t *l = h_->unit(d, index, index);
    h_->family(l, af);
    // The unit index is written as a big-endian 32-bit label prefix, so index 200 becomes 0, 0, 0,
    // 200. Just the last byte is filled, which holds as long as the indexes stay below 256.
    const uint8_t prefix[4] = {0, 0, 0, static_cast<uint8_t>(index)};
    // The code is replaced only for protocol 5 with a full 32-bit prefix: unit 200 carries family
    // 47, so 5 becomes 23. The two checks below break one condition each and get their own
    // protocol back.
    EXPECT_EQ(rt_msg_set_proto(32, 5, prefix), code) << int(af);
    EXPECT_EQ(rt_msg_set_proto(24, 5, prefix), 5) << "not a 32-bit prefix";
    EXPECT_EQ(rt_msg_set_proto(32, 2, prefix), 2) << "not a label route";
    index++;
  }
  // These bytes read as index 256, which names no unit here, so the protocol passed in comes back
  // unchanged.
  const uint8_t none[4] = {0, 0, 1, 0};
  EXPECT_EQ(rt_msg_set_proto(32, 5, none), 5);
}

TEST_F(rt_pfe_module_units, NextHopsTheEnginesWant) {
  ifd_t *d = h_->device("ge-0/0/0", 30);
  ifl_t *l = h_->unit(d, 0, 300);
  iff_t *inet6 = h_->family(l, 28);
  iff_t *high = h_->family(l, 60);
  struct case_t {
    const char *what;
    uint8_t type, af;
    iff_t *iff;
    bool want;
  };
  // The next hop's own family decides when it is nonzero, otherwise the family of its record, and
  // with neither the next hop is wanted. Family 3 with a record of family 28 is therefore refused
  // although 28 alone would pass. The type is a separate condition: RNH_DENY is refused even with
  // family 2.
  const std::vector<case_t> cases = {
      {"no family at all", RNH_UNICAST, 0, nullptr, true},
      {"own family", RNH_UNICAST, 2, nullptr, true},
      {"own family 62", RNH_UNICAST, 62, nullptr, false},
      {"family of the family record", RNH_UNICAST, 0, inet6, true},
      {"an uninteresting own family wins", RNH_UNICAST, 3, inet6, false},
      {"family 60 of the record", RNH_UNICAST, 0, high, true},
      {"type 16", RNH_DENY, 2, nullptr, false},
  };
  for (const case_t &c : cases) {
    rnh_t nh = {};
    nh.rnh_type = c.type;
    nh.rnh_af = c.af;
    nh.rnh_iff = c.iff;
    EXPECT_EQ(rt_pfe_rnh_interesing_for_pfe(&nh), c.want) << c.what;
  }
  EXPECT_FALSE(rt_pfe_rnh_interesing_for_pfe(nullptr));
}

TEST_F(rt_pfe_module_units, InterestOnAttach) {
  struct unit {
    uint8_t encap;
    uint32_t subunit;
    uint8_t af;
  };
  // The index serves as device name, device index and unit index alike, so every call needs a
  // fresh one. The caller counts it up from 400.
  auto family_on = [&](const unit &u, uint32_t index) {
    ifd_t *d = h_->device("ge-0/0/" + std::to_string(index), static_cast<uint16_t>(index));
    ifl_t *l = h_->unit(d, u.subunit, index);
    l->ifl_encap = u.encap;
    return h_->family(l, u.af);
  };
  struct case_t {
    const char *what;
    unit u;
    bool want;
  };
  // For a unicast next hop either the family or the unit's encapsulation can earn the mark.
  // Encapsulation 1 with family 2 earns none, while family 50 on the same encapsulation does;
  // encapsulation 36 counts on unit 0 but not on unit 1.
  const std::vector<case_t> unicast = {
      {"plain Ethernet", {1, 0, 2}, false},
      {"a VPLS family", {1, 0, 50}, true},
      {"encapsulation 24", {24, 3, 2}, true},
      {"encapsulation 27", {27, 3, 2}, true},
      {"encapsulation 36, unit 0", {36, 0, 2}, true},
      {"encapsulation 36, unit 1", {36, 1, 2}, false},
  };
  uint32_t index = 400;
  for (const case_t &c : unicast) {
    rnh_t nh = {};
    nh.rnh_type = RNH_UNICAST;
    nh.rnh_iff = family_on(c.u, index++);
    rt_pfe_set_rnh_interesting(&nh, 0);
    EXPECT_EQ(nh.rnh_pfe != 0, c.want) << c.what;
  }
  // By type alone.
  for (uint8_t type : {RNH_TABLE, RNH_IFLIST, RNH_SAMPLE}) {
    rnh_t nh = {};
    nh.rnh_type = type;
    rt_pfe_set_rnh_interesting(&nh, 0);
    EXPECT_TRUE(nh.rnh_pfe) << int(type);
  }
  for (uint8_t type : {RNH_DISCARD, RNH_REJECT, RNH_UNILIST, RNH_INDIRECT, RNH_HOLD, RNH_RESOLVE, RNH_LOCAL,
                       RNH_MULTIRT, RNH_DENY}) {
    // The same next hop is used twice: the call with 0 must leave the mark clear, otherwise the
    // forced call with 1 would prove nothing.
    rnh_t nh = {};
    nh.rnh_type = type;
    rt_pfe_set_rnh_interesting(&nh, 0);
    EXPECT_FALSE(nh.rnh_pfe) << int(type);
    rt_pfe_set_rnh_interesting(&nh, 1);
    EXPECT_TRUE(nh.rnh_pfe) << "forced " << int(type);
  }
  for (uint8_t kind : {1, 2, 3}) {
    struct rnh_flood f = {};
    // The function is handed just the embedded head, so the type has to be set for it to look at
    // the flood fields behind it.
    f.rnhf_head.rnh_type = RNH_FLOOD;
    f.rnhf_kind = kind;
    rt_pfe_set_rnh_interesting(&f.rnhf_head, 0);
    EXPECT_EQ(f.rnhf_head.rnh_pfe != 0, kind == 2) << "flood kind " << int(kind);
  }
  for (uint16_t func : {1, 3, 4, 5}) {
    struct rnh_comp c = {};
    c.rnhc_head.rnh_type = RNH_COMPOSITE;
    // This points at the loop variable and so holds only within this round; the mark is checked
    // before the round ends.
    c.rnh_comp_func = &func;
    rt_pfe_set_rnh_interesting(&c.rnhc_head, 0);
    EXPECT_EQ(c.rnhc_head.rnh_pfe != 0, func == 3 || func == 4) << "composite function " << func;
  }
  // A service next hop marks its forwarding next hop, and its members
  // when it has more than one.
  for (uint32_t members : {1u, 2u}) {
    auto *s = static_cast<struct rnh_service *>(calloc(1, sizeof(struct rnh_service)));
    rnh_t fwd = {}, m0 = {}, m1 = {};
    s->rs_head.rnh_type = RNH_SERVICE;
    s->rs_fwd = &fwd;
    s->rs_members[0].rsm_nh = &m0;
    s->rs_members[1].rsm_nh = members > 1 ? &m1 : nullptr;
    // The count, not the filled slots, stands for the members. With a count of 1 the first member
    // stays unmarked although it is set, while the forwarding next hop is marked in both rounds.
    s->rs_count = members;
    rt_pfe_set_rnh_interesting(&s->rs_head, 0);
    EXPECT_TRUE(s->rs_head.rnh_pfe);
    EXPECT_TRUE(fwd.rnh_pfe);
    EXPECT_EQ(m0.rnh_pfe != 0, members > 1);
    EXPECT_EQ(m1.rnh_pfe != 0, members > 1);
    free(s);
  }
  // A crypto next hop is marked itself.
  rnh_t crypto = {};
  crypto.rnh_type = RNH_CRYPTO;
  rt_pfe_set_rnh_interesting(&crypto, 0);
  EXPECT_TRUE(crypto.rnh_pfe);
}

TEST(rt_pfe_module, TheModuleLoadsOnceAndCannotBeUnloaded) {
  // Static, because a lambda that is to become a plain function pointer cannot capture a local. It
  // is zeroed on each run so that a repeated test starts from nothing.
  static int attached;
  attached = 0;
  // The unary plus turns the lambda into a function pointer, which can then travel through the
  // module event's data argument.
  auto attach = +[]() -> int {
    attached++;
    return 0;
  };
  // Earlier console output is collected first, so that the exact comparison after the unload sees
  // that one message alone.
  take_kout();
  EXPECT_EQ(rt_pfe_modevent(nullptr, MOD_LOAD, reinterpret_cast<void *>(attach)), 0);
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(rt_pfe_modevent(nullptr, MOD_UNLOAD, reinterpret_cast<void *>(attach)), EINVAL);
  EXPECT_EQ(take_kout(), "rt_pfe module unload - not possible for this module type\n");
  EXPECT_EQ(rt_pfe_modevent(nullptr, 2, reinterpret_cast<void *>(attach)), EOPNOTSUPP);
  // Neither the refused unload nor the unknown event has called the attach function again.
  EXPECT_EQ(attached, 1);
}

TEST(rt_pfe_module, StartRegistersStatisticsOfWantedFamiliesAndTheVeto) {
  rt_table_stats_fn saved[RT_NFAMILIES];
  memcpy(saved, rt_table_stats, sizeof saved);
  int (*saved_veto)(const struct rts_hdr_legacy *) = rts_veto;
  // Emptied beforehand, so a non-null entry after rt_pfe_init was put there by this very call.
  for (auto &f : rt_table_stats) f = nullptr;
  const u_int saved_kmem = vm_kmem_size;
  // The route limit is worked out from the kernel map size, so the size is pinned to 64 MB while
  // the module starts and put back right after.
  vm_kmem_size = 64u << 20;
  EXPECT_EQ(rt_pfe_init(), 0);
  vm_kmem_size = saved_kmem;
  EXPECT_EQ(rts_veto, rt_pfe_veto);
  // Runs to 61, the highest wanted family, or to the end of the table if that comes first.
  for (int af = 0; af <= 61 && af < RT_NFAMILIES; af++)
    EXPECT_EQ(rt_table_stats[af] != nullptr, rt_pfe_af_interesting(af)) << af;
  EXPECT_NE(rt_pfe_veto_max_routes, 0u);
  memcpy(rt_table_stats, saved, sizeof saved);
  rts_veto = saved_veto;
}

// The route-table slot towards a peer the test peer plays.
class rt_pfe_module_slot : public RtPeer {
 protected:
  void SetUp() override {
    RtPeer::SetUp();
    h_ = std::make_unique<iftest::hierarchy>();
    rtmodt::trace.clear();
    rtmodt::snap = nullptr;
  }
  void TearDown() override {
    rtmodt::snap = nullptr;
    h_.reset();
    RtPeer::TearDown();
  }
  std::unique_ptr<iftest::hierarchy> h_;
};

TEST_F(rt_pfe_module_slot, TablesOfWantedFamiliesReachThePeer) {
  struct pfe_peer *p = online_peer();
  for (int s : {9, 10, 11}) take(p, 9, s);
  const std::string who = std::to_string(peer_index(p)) + " ";
  // The wrapped snapshot function does not look at this record, so an empty one is enough.
  struct rts_ifstate ifs = {};
  struct rtb t = {};
  t.rtb_id = 4;
  strcpy(t.rtb_name, "blue.inet6.0");
  struct case_t {
    const char *what;
    int op;
    uint8_t af;
    bool present;
    int subtype;  // 0: nothing sent
    uint64_t proto;
    const char *trace;  // nullptr: none
  };
  // The subtype is the operation plus 8, and the protocol is the code of the table's family, 6 for
  // 28 and 27 for 50. A live table of an unwanted family returns before the trace line is written,
  // whereas an unwanted deleted table is traced although nothing is sent.
  const std::vector<case_t> cases = {
      {"add", 1, 28, true, 9, 6, "rtb_pfe_update: op 1 error=0"},
      {"change", 2, 28, true, 10, 6, "rtb_pfe_update: op 2 error=0"},
      {"delete", 3, 28, false, 11, 6, "rtb_pfe_update: op 3 error=0"},
      {"delete of a VPLS table", 3, 50, false, 11, 27, "rtb_pfe_update: op 3 error=0"},
      {"an uninteresting table, silently", 1, 62, true, 0, 0, nullptr},
      {"a table of family 0", 2, 0, true, 0, 0, nullptr},
      {"an uninteresting deleted table", 3, 3, false, 0, 0, "rtb_pfe_update: op 3 error=0"},
      {"another operation", 4, 28, true, 0, 0, "rtb_pfe_update: op 4 error=0"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    rtmodt::trace.clear();
    t.rtb_af = c.af;
    // The snapshot carries the same id and family as the table. On a delete the object pointer is
    // null, so the snapshot is what supplies both.
    struct rts_rtb_snap snap = {};
    snap.id = 4;
    snap.af = c.af;
    rtmodt::snap = &snap;
    // The result is 1 in every case, sent or not: the record is done for this peer and is not
    // offered again.
    EXPECT_EQ(rtb_pfe_update(p, c.op, &ifs, c.present ? &t.rtb_ifstate : nullptr), 1);
    rtmodt::snap = nullptr;
    std::vector<rt_msg> msgs = got(p);
    if (c.subtype == 0) {
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].subtype, c.subtype);
      EXPECT_TRUE(msgs[0].faults.empty());
      EXPECT_EQ(msgs[0]["proto"], c.proto);
      EXPECT_EQ(msgs[0]["id"], 4u);
    }
    if (c.trace == nullptr)
      EXPECT_TRUE(rtmodt::trace.empty());
    else
      EXPECT_EQ(rtmodt::trace, std::vector<std::string>{who + c.trace});
  }
}

TEST_F(rt_pfe_module_slot, ATableThatCannotBeBuiltStaysPending) {
  struct pfe_peer *p = online_peer();
  take(p, 9, 9);
  struct rts_ifstate ifs = {};
  struct rtb t = {};
  t.rtb_af = 2;
  // Allocations that may not wait now fail, so the message cannot be built. The slot answers 0,
  // which keeps the change pending, and traces error 12.
  kmem::fail_nowait(true);
  EXPECT_EQ(rtb_pfe_update(p, 1, &ifs, &t.rtb_ifstate), 0);
  kmem::fail_nowait(false);
  EXPECT_EQ(rtmodt::trace, std::vector<std::string>{std::to_string(peer_index(p)) +
                                                    " rtb_pfe_update: op 1 error=12"});
  EXPECT_TRUE(got(p).empty());
  // The retry takes the same arguments, and exactly one message arrives, so the failed attempt
  // left nothing queued behind it.
  EXPECT_EQ(rtb_pfe_update(p, 1, &ifs, &t.rtb_ifstate), 1);
  EXPECT_EQ(got(p).size(), 1u);
}

}  // namespace
}  // namespace tnpt

// The veto a daemon's request meets on its routing socket.
namespace rtst {
namespace {

// The fixture has the same name as the function under test and hides it in this namespace, which
// is why the function is written ::rt_pfe_veto throughout.
class rt_pfe_veto : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // The veto judges by kernel globals, and calm() overwrites them. Whatever a case changes must
    // be saved here and put back in TearDown, or it leaks into later tests.
    saved_cnt_ = cnt;
    saved_stats_ = rts_ifs_stats;
    saved_caps_ = *qrv_cap_p;
    saved_map_free_ = vm_kmem_map_free;
    saved_kmem_ = vm_kmem_size;
    saved_gc_ = malloc_gc_enabled;
    saved_limit_ = rt_pfe_veto_max_routes;
    saved_unrefs_ = rt_nh_max_delayed_unrefs;
    saved_dump_ = rts_ifstate_dump_in_progress;
    saved_types_ = ifstate_num_types;
    calm();
    // Installed after calm(), so that no request is judged by leftover figures.
    rts_veto = ::rt_pfe_veto;
  }
  void TearDown() override {
    // Taken out first, so nothing done during the rest of the teardown is subject to the veto.
    rts_veto = nullptr;
    cnt = saved_cnt_;
    // This also restores the type_with pointer, which calm() aimed at an array inside the fixture
    // and which would dangle once the fixture is gone.
    rts_ifs_stats = saved_stats_;
    *qrv_cap_p = saved_caps_;
    vm_kmem_map_free = saved_map_free_;
    vm_kmem_size = saved_kmem_;
    malloc_gc_enabled = saved_gc_;
    rt_pfe_veto_max_routes = saved_limit_;
    rt_nh_max_delayed_unrefs = saved_unrefs_;
    rts_ifstate_dump_in_progress = saved_dump_;
    ifstate_num_types = saved_types_;
    rtmodt::severe_scripted = false;
    rtmodt::severe.clear();
    Rts::TearDown();
  }
  // Figures with room everywhere.
  void calm() {
    cnt.v_free_count = 1000;
    cnt.v_cache_count = 0;
    cnt.v_free_severe = 100;
    // With 800 live records the limit of an eighth is 100 deleted ones, which the cases of step 2
    // probe with 101 and 100.
    rts_ifs_stats.with_object = 800;
    rts_ifs_stats.without_object = 0;
    route_counts_[RTS_IFSTATE_RT] = 10;
    rts_ifs_stats.type_with = route_counts_;
    // Raised, never lowered, so that RTS_IFSTATE_RT is a valid index into the per-type counts.
    if (ifstate_num_types <= RTS_IFSTATE_RT) ifstate_num_types = RTS_IFSTATE_RT + 1;
    rts_ifs_stats.rt_delayed_unref_req = rts_ifs_stats.rt_delayed_unref_done = 0;
    rts_ifs_stats.rnh_delayed_unref_req = rts_ifs_stats.rnh_delayed_unref_done = 0;
    qrv_cap_p->sys_master = 1;
    vm_kmem_size = 64u << 20;
    // Half of the map is free, 32 MB, well above the 4 MB an add needs and the 2 MB a change
    // needs.
    vm_kmem_map_free = vm_kmem_size / 2;
    malloc_gc_enabled = 1;
    rt_pfe_veto_max_routes = 1000;
    rt_nh_max_delayed_unrefs = 10000;
    rts_ifstate_dump_in_progress = 0;
    // Scripting with an empty map makes every memory type report that it is not severe.
    rtmodt::severe_scripted = true;
    rtmodt::severe.clear();
  }
  static struct rts_hdr_legacy header(int type, int op) {
    struct rts_hdr_legacy h = {};
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_op = static_cast<uint8_t>(op);
    return h;
  }

  struct vmmeter saved_cnt_ = {};
  struct rts_ifs_stats_t saved_stats_ = {};
  struct qrv_kernel_caps saved_caps_ = {};
  uint32_t saved_map_free_ = 0;
  u_int saved_kmem_ = 0;
  int saved_gc_ = 0;
  uint32_t saved_limit_ = 0;
  int saved_unrefs_ = 0, saved_dump_ = 0;
  uint32_t saved_types_ = 0;
  uint32_t route_counts_[64] = {};
};

TEST_F(rt_pfe_veto, StepsInOrder) {
  const uint32_t kmem = 64u << 20;
  struct case_t {
    const char *what;
    std::function<void(rt_pfe_veto *)> set;
    int type, op, error;
  };
  auto *self = this;
  // The leading numbers give the veto's steps, and the first step that refuses decides the errno.
  // A case changes just the figures it needs on top of calm(), and cases at a border come in
  // pairs, one on each side.
  const std::vector<case_t> cases = {
      {"room everywhere", [](rt_pfe_veto *) {}, 2, 1, 0},
      {"1: free and cached pages below the severe threshold",
       [](rt_pfe_veto *) {
         // 60 free and 39 cached pages make 99, one below the severe threshold of 100. Even a get,
         // operation 4, is refused at this step.
         cnt.v_free_count = 60;
         cnt.v_cache_count = 39;
       },
       2, 4, ENOBUFS},
      {"1: just at the threshold", [](rt_pfe_veto *) { cnt.v_free_count = 60, cnt.v_cache_count = 40; }, 2, 1, 0},
      {"2: the change queue's memory severe with many deleted records",
       [](rt_pfe_veto *) {
         // Severe memory alone does not refuse. The deleted records must also exceed an eighth of
         // the live ones: 101 is more than 800 / 8.
         rtmodt::severe[M_IFSTATE] = true;
         rts_ifs_stats.without_object = 101;
       },
       10, 3, ENOBUFS},
      {"2: at an eighth of the live records", [](rt_pfe_veto *) {
         rtmodt::severe[M_IFSTATE] = true;
         rts_ifs_stats.without_object = 100;
       }, 10, 3, 0},
      {"2: not for a get", [](rt_pfe_veto *) {
         rtmodt::severe[M_IFSTATE] = true;
         rts_ifs_stats.without_object = 500;
       }, 2, 4, 0},
      {"2: a dump in progress", [](rt_pfe_veto *) { rts_ifstate_dump_in_progress = 1; }, 30, 2, ENOBUFS},
      {"2: a dump does not stop operation 5", [](rt_pfe_veto *) { rts_ifstate_dump_in_progress = 1; }, 30, 5, 0},
      {"3: an add needs a sixteenth of the kernel map",
       [kmem](rt_pfe_veto *) { vm_kmem_map_free = kmem / 16 - 1; }, 30, 1, ENOBUFS},
      {"3: operation 8 counts as an add", [kmem](rt_pfe_veto *) { vm_kmem_map_free = kmem / 16 - 1; }, 30, 8,
       ENOBUFS},
      {"3: a change a thirty-second", [kmem](rt_pfe_veto *) { vm_kmem_map_free = kmem / 16 - 1; }, 30, 2, 0},
      {"3: a change below a thirty-second", [kmem](rt_pfe_veto *) { vm_kmem_map_free = kmem / 32 - 1; }, 30, 2,
       ENOBUFS},
      {"4: route records above the limit", [self](rt_pfe_veto *) { self->route_counts_[RTS_IFSTATE_RT] = 1001; }, 2,
       1, ENOMEM},
      {"4: operation 8 too", [self](rt_pfe_veto *) { self->route_counts_[RTS_IFSTATE_RT] = 1001; }, 2, 8, ENOMEM},
      {"4: not a change", [self](rt_pfe_veto *) { self->route_counts_[RTS_IFSTATE_RT] = 1001; }, 2, 2, 0},
      {"4: not a next hop", [self](rt_pfe_veto *) { self->route_counts_[RTS_IFSTATE_RT] = 1001; }, 10, 1, 0},
      {"5-6: the release backlog at its limit",
       [](rt_pfe_veto *) {
         // The backlog is requested minus done, summed over routes and next hops: 7000 - 1000 +
         // 4000 = 10000. Reaching the limit is enough to be refused; the next case comes to 9999
         // and passes.
         rts_ifs_stats.rt_delayed_unref_req = 7000;
         rts_ifs_stats.rt_delayed_unref_done = 1000;
         rts_ifs_stats.rnh_delayed_unref_req = 4000;
       },
       10, 9, ENOBUFS},
      {"5-6: one below it",
       [](rt_pfe_veto *) {
         rts_ifs_stats.rt_delayed_unref_req = 6999;
         rts_ifs_stats.rt_delayed_unref_done = 1000;
         rts_ifs_stats.rnh_delayed_unref_req = 4000;
       },
       10, 9, 0},
      {"5: no limit",
       [](rt_pfe_veto *) {
         // A limit of 0 switches the check off, so even a backlog of 20000 passes.
         rt_nh_max_delayed_unrefs = 0;
         rts_ifs_stats.rnh_delayed_unref_req = 20000;
       },
       2, 1, 0},
      {"5: not on a backup engine",
       [](rt_pfe_veto *) {
         qrv_cap_p->sys_master = 0;
         rts_ifs_stats.rnh_delayed_unref_req = 20000;
       },
       2, 1, 0},
      {"6: a full backlog does not stop a delete", [](rt_pfe_veto *) { rts_ifs_stats.rnh_delayed_unref_req = 20000; },
       2, 3, 0},
      {"6: nor another message type", [](rt_pfe_veto *) { rts_ifs_stats.rnh_delayed_unref_req = 20000; }, 30, 1, 0},
      {"6: next-hop memory severe without collection",
       [](rt_pfe_veto *) {
         // Both conditions are needed: the next case leaves collection on with the same severe
         // memory and passes.
         malloc_gc_enabled = 0;
         rtmodt::severe[M_RTNEXTHOP] = true;
       },
       2, 2, ENOMEM},
      {"6: with collection on", [](rt_pfe_veto *) { rtmodt::severe[M_RTNEXTHOP] = true; }, 2, 2, 0},
      {"1 before 4", [self](rt_pfe_veto *) {
         // Both steps would refuse here; ENOBUFS instead of ENOMEM shows that the page check comes
         // first.
         cnt.v_free_count = 0;
         self->route_counts_[RTS_IFSTATE_RT] = 5000;
       }, 2, 1, ENOBUFS},
      {"4 before 6", [self](rt_pfe_veto *) {
         self->route_counts_[RTS_IFSTATE_RT] = 5000;
         rts_ifs_stats.rnh_delayed_unref_req = 20000;
       }, 2, 1, ENOMEM},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the calm figures, since the one before it has left its changes in the
    // globals.
    calm();
    c.set(this);
    // The counters keep running from case to case, so the checks below compare differences.
    const uint32_t vetoed = rts_ifsds_stats.vetoed, backlog = rts_global_stats[2];
    const struct rts_hdr_legacy h = header(c.type, c.op);
    EXPECT_EQ(::rt_pfe_veto(&h), c.error);
    // This counter grows only when a request is refused because of a dump. A dump that lets
    // operation 5 through adds nothing.
    EXPECT_EQ(rts_ifsds_stats.vetoed - vetoed, rts_ifstate_dump_in_progress && c.error != 0 ? 1u : 0u);
    // The case is recognised by the start of its label, so renaming "5-6: the release backlog at
    // its limit" would break the check. Its neighbour "5-6: one below it" does not match, as
    // intended.
    const bool backlog_refusal = std::string(c.what).rfind("5-6: the", 0) == 0;
    EXPECT_EQ(rts_global_stats[2] - backlog, backlog_refusal ? 1u : 0u);
  }
}

TEST_F(rt_pfe_veto, TheLimitComesFromTheAllocatorsBuckets) {
  vm_kmem_size = 64u << 20;
  rt_pfe_veto_init();
  // The cost of one route is five allocations of 20, 64, 64, 24 and 28 bytes, each taken at the
  // size of the bucket it falls into.
  const uint32_t per = static_cast<uint32_t>(malloc_size_in_bucket(20) + 2 * malloc_size_in_bucket(64) +
                                             malloc_size_in_bucket(24) + malloc_size_in_bucket(28));
  // An eighth of the map is held back, so of 64 MB the routes may fill 56 MB.
  EXPECT_EQ(rt_pfe_veto_max_routes, (vm_kmem_size - vm_kmem_size / 8) / per);
  // The bare sizes add up to 200 bytes, and rounding to buckets can only raise that.
  EXPECT_GT(per, 20u + 64 + 64 + 24 + 28 - 1);
}

int handled;
// Counts the requests that get past the veto; a refused one must not reach it.
int handle(struct mbuf *, struct mbuf **, struct rtcb *) {
  handled++;
  return 0;
}

TEST_F(rt_pfe_veto, ADaemonsRequestGetsTheErrnoFromItsSocket) {
  rts_msgproc_set(2, handle, nullptr);
  rts_msgproc_set(10, handle, nullptr);
  handled = 0;
  int fd = rts();
  EXPECT_EQ(put_msg(fd, legacy(2, 1)), 0);
  EXPECT_EQ(handled, 1);
  route_counts_[RTS_IFSTATE_RT] = 1001;
  EXPECT_EQ(put_msg(fd, legacy(2, 1)), -ENOMEM) << "route overflow";
  // The route count is cleared so that the next refusal can come from the page check alone.
  route_counts_[RTS_IFSTATE_RT] = 0;
  cnt.v_free_count = 0;
  EXPECT_EQ(put_msg(fd, legacy(2, 1)), -ENOBUFS) << "memory pressure";
  calm();
  // Exactly the limit calm() sets, so a next-hop add is refused as well.
  rts_ifs_stats.rnh_delayed_unref_req = 10000;
  EXPECT_EQ(put_msg(fd, legacy(10, 1)), -ENOBUFS) << "backlog";
  // Still the one request from the calm start: the three refused ones never reached the handler.
  EXPECT_EQ(handled, 1);
  rts_msgproc_set(2, nullptr, nullptr);
  rts_msgproc_set(10, nullptr, nullptr);
}

}  // namespace
}  // namespace rtst
