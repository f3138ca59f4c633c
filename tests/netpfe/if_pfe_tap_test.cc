// The tap pseudo-device of the engines' discard samples: the consumer
// counts and the mode the engines are told (major 9, subtype 6, read back
// at the test peer by its own decoder), the system-configuration entries,
// the device record, and which samples are looked up and give an
// interface-mismatch notice (the route lookups and the notice are
// scripted and recorded where the tap input calls them).

#include "peer_ipc_fixture.h"

#include "../net/ifnet_fixture.h"
#include "mbuf_zones.h"
#include "net/if_dev.h"
#include "net/route.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netinet6/ip6_lookup.h"
#include "netrtsock/rts_if_ifstate.h"
#include "idl/sysconf_idl.h"
#include "netpfe/if_pfe_tap.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netrtsock/rtsock_sysconf.h"
#include "peer/cos_engine.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"

#include <string>
#include <vector>

namespace tnpt {
namespace {
static_assert(sizeof(struct rtentry) <= 512);
// What the tap input asked and said, and the route the lookups find.
struct tap_calls {
  int v4_lookups = 0, v6_lookups = 0;
  std::vector<int> notices;  // families
  int announces = 0;         // system-configuration changes of the tap's flag
  alignas(16) uint8_t route_mem[512] = {};  // a route record (its tail is flexible)
  struct rtentry &route() { return *reinterpret_cast<struct rtentry *>(route_mem); }
  bool have_route = false;
} *calls;
}  // namespace
}  // namespace tnpt

extern "C" {
struct rtentry *__real_ip_rtlookup(int type, const void *ip, uint32_t ifl_index, int transport, struct rtb *rtb);
struct rtentry *__wrap_ip_rtlookup(int type, const void *ip, uint32_t ifl_index, int transport, struct rtb *rtb) {
  if (tnpt::calls == nullptr) return __real_ip_rtlookup(type, ip, ifl_index, transport, rtb);
  tnpt::calls->v4_lookups++;
  return tnpt::calls->have_route ? &tnpt::calls->route() : nullptr;
}
struct rtentry *__real_ip6_rtlookup(int type, const void *ip6, uint32_t ifl_index, struct rtb *rtb);
struct rtentry *__wrap_ip6_rtlookup(int type, const void *ip6, uint32_t ifl_index, struct rtb *rtb) {
  if (tnpt::calls == nullptr) return __real_ip6_rtlookup(type, ip6, ifl_index, rtb);
  tnpt::calls->v6_lookups++;
  return tnpt::calls->have_route ? &tnpt::calls->route() : nullptr;
}
void __real_if_mismatch_notify(int af, struct mbuf *m);
void __wrap_if_mismatch_notify(int af, struct mbuf *m) {
  if (tnpt::calls == nullptr) return __real_if_mismatch_notify(af, m);
  tnpt::calls->notices.push_back(af);
}
void __real_rts_sysconf_ifstate_change(int flags);
void __wrap_rts_sysconf_ifstate_change(int flags) {
  if (tnpt::calls != nullptr && flags == SYSCONF_TAP_DISCARD) tnpt::calls->announces++;
  __real_rts_sysconf_ifstate_change(flags);
}
}

namespace tnpt {
namespace {

class if_pfe_tap_discard : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    calls = &calls_;
    memset(if_pfe_tap_type_listeners, 0, sizeof if_pfe_tap_type_listeners);
    if_pfe_tap_listeners = 0;
    saved_caps_ = *qrv_cap_p;
    h_ = std::make_unique<iftest::hierarchy>();
  }
  void TearDown() override {
    calls = nullptr;
    *qrv_cap_p = saved_caps_;
    memset(if_pfe_tap_type_listeners, 0, sizeof if_pfe_tap_type_listeners);
    if_pfe_tap_listeners = 0;
    h_.reset();
    PeerIpc::TearDown();
  }
  // The modes that reached the engine since the last look.
  std::vector<uint64_t> modes(struct pfe_peer *p) {
    EXPECT_EQ(peer_flush(p), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    std::vector<uint64_t> out;
    for (const tnp_peer::cos_msg &m : tnp_peer::cos_decode_all(fresh)) {
      EXPECT_TRUE(m.faults.empty()) << m.faults.front();
      if (m.type == 9 && m.subtype == 6) out.push_back(m["mode"]);
    }
    return out;
  }
  struct iflconfig_req unit_req(uint32_t index, uint32_t subunit = 0) {
    struct iflconfig_req r = {};
    r.ilr_index = index;
    r.ilr_subunit = subunit;
    r.ilr_status = 0xffffffff;
    r.ilr_gennum = 40;
    return r;
  }

  tap_calls calls_;
  struct qrv_kernel_caps saved_caps_ {};
  std::unique_ptr<iftest::hierarchy> h_;
  size_t seen_ = 0;
};

// One interface-mismatch listener gives mode 1, a tap unit 2, its delete 1
// again; every change is announced through the system configuration and
// each mode goes to the engine as major 9 subtype 6.
TEST_F(if_pfe_tap_discard, DiscardModeFollowsTheListenersAndUnits) {
  struct pfe_peer *p = online_peer();
  p->peer_rcv_table[PFE_RCV_CODES + 41 * 9 + 6] = PFE_RCV_ALWAYS;
  ifd_t *tap = h_->device("tap", 12);
  tap->ifd_media.ifm_words[0] = tap->ifd_media.ifm_words[1] = ~0u;  // the tap's speed
  EXPECT_EQ(if_pfe_tap_discard_mode(), 0);
  if_pfe_tap_ifmismatch_register(0);
  EXPECT_EQ(rt_msg_discard_sample(p), 0);
  struct iflconfig_req r = unit_req(700);
  ifl_t *unit = nullptr;
  ASSERT_EQ(if_pfe_tap_iflconfig(tap, nullptr, IFOP_ADD, &r, &unit), 0);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->ifl_status, 0xf91eacd6u) << "the unit's flags masked";
  EXPECT_EQ(unit->ifl_options, ~uint64_t{0}) << "no speed asked: the device's";
  EXPECT_EQ(rt_msg_discard_sample(p), 0);
  ASSERT_EQ(if_pfe_tap_iflconfig(tap, unit, IFOP_DELETE, &r, &unit), 0);
  EXPECT_EQ(rt_msg_discard_sample(p), 0);
  EXPECT_EQ(modes(p), (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(calls_.announces, 3);
  EXPECT_EQ(if_pfe_tap_listeners, 1u);
  struct iflconfig_req bad = unit_req(701, 1);
  EXPECT_EQ(if_pfe_tap_iflconfig(tap, nullptr, IFOP_ADD, &bad, &unit), EINVAL) << "the tap has unit 0 only";
  // Removing more than were added leaves 0.
  if_pfe_tap_ifmismatch_register(1);
  if_pfe_tap_ifmismatch_register(1);
  EXPECT_EQ(if_pfe_tap_type_listeners[IF_PFE_TAP_IFMISMATCH], 0u);
  EXPECT_EQ(if_pfe_tap_listeners, 0u);
  EXPECT_EQ(if_pfe_tap_discard_mode(), 0);
}

// Kind 3 counts nothing but is still announced; a set of the discard-sample
// word is ignored on a routing engine of the master chassis and replaces
// the interface-mismatch count elsewhere.
TEST_F(if_pfe_tap_discard, OtherKindsAndTheSystemConfigurationSet) {
  if_pfe_tap_add_listener(3);
  if_pfe_tap_remove_listener(3);
  EXPECT_EQ(calls_.announces, 2);
  EXPECT_EQ(if_pfe_tap_listeners, 0u);
  for (uint32_t c : if_pfe_tap_type_listeners) EXPECT_EQ(c, 0u);

  if_pfe_tap_add_listener(IF_PFE_TAP_UNITS);
  struct rts_sysconf_msg msg = {};
  msg.discard_listener = 5;
  for (int32_t *flag : {&qrv_cap_p->sys_master_mc, &qrv_cap_p->lcc_master_mc}) {
    *flag = 1;
    const int before = calls_.announces;
    if_pfe_tap_discard_sample_set(&msg);
    EXPECT_EQ(if_pfe_tap_type_listeners[IF_PFE_TAP_IFMISMATCH], 0u) << "ignored on the master chassis";
    EXPECT_EQ(calls_.announces, before);
    *flag = 0;
  }
  if_pfe_tap_discard_sample_set(&msg);
  EXPECT_EQ(if_pfe_tap_type_listeners[IF_PFE_TAP_IFMISMATCH], 5u);
  EXPECT_EQ(if_pfe_tap_listeners, 6u) << "the sum moves by the difference";
  struct rts_sysconf_msg out = {};
  if_pfe_tap_discard_sample_get(&out);
  EXPECT_EQ(out.discard_listener, 5u);
  msg.discard_listener = 2;
  if_pfe_tap_discard_sample_set(&msg);
  EXPECT_EQ(if_pfe_tap_listeners, 3u);
  const int before = calls_.announces;
  if_pfe_tap_discard_sample_set(&msg);
  EXPECT_EQ(calls_.announces, before) << "an equal value changes nothing";
}

// Which samples are looked up, and which give a notice; every sample is
// freed.
TEST_F(if_pfe_tap_discard, SamplesLookedUpAndNoticed) {
  struct sample_case {
    const char *name;
    int proto;
    std::vector<uint8_t> dst;
    bool route_elsewhere;
    int v4, v6;
    std::vector<int> notices;
  };
  const uint8_t ff02[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const uint8_t ff05[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t ff0f[16] = {0xff, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const sample_case cases[] = {
      {"224.0.0.5", 2, {224, 0, 0, 5}, true, 0, 0, {}},
      {"239.1.1.1 elsewhere", 2, {239, 1, 1, 1}, true, 1, 0, {2}},
      {"239.1.1.1 here", 2, {239, 1, 1, 1}, false, 1, 0, {}},
      {"224.0.1.1", 2, {224, 0, 1, 1}, true, 1, 0, {2}},
      {"10.0.0.1", 2, {10, 0, 0, 1}, true, 0, 0, {}},
      {"ff02::5", 6, {ff02, ff02 + 16}, true, 0, 0, {}},
      {"ff05::1", 6, {ff05, ff05 + 16}, true, 0, 1, {28}},
      {"ff0f::1", 6, {ff0f, ff0f + 16}, true, 0, 0, {}},
      {"protocol 7", 7, {239, 1, 1, 1}, true, 0, 0, {}},
  };
  const int64_t held = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust);
  for (const sample_case &c : cases) {
    calls_.v4_lookups = calls_.v6_lookups = 0;
    calls_.notices.clear();
    calls_.have_route = true;
    calls_.route().rt_ifindex = c.route_elsewhere ? 99 : 7;
    bytes pkt(c.proto == 6 ? 60 : 40, 0);
    if (c.proto == 6) {
      pkt[0] = 0x60;
      std::copy(c.dst.begin(), c.dst.end(), pkt.begin() + 24);
    } else {
      pkt[0] = 0x45;
      std::copy(c.dst.begin(), c.dst.end(), pkt.begin() + 16);
    }
    struct mbuf *m = chain_of(pkt);
    m->m_pkthdr.rcvif = 7;
    if_pfe_tap_input(c.proto, m);
    EXPECT_EQ(calls_.v4_lookups, c.v4) << c.name;
    EXPECT_EQ(calls_.v6_lookups, c.v6) << c.name;
    EXPECT_EQ(calls_.notices, c.notices) << c.name;
  }
  EXPECT_EQ(uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust), held) << "every sample freed";
}

// The device record start-up attaches, and what its configuration takes.
TEST_F(if_pfe_tap_discard, TheDeviceRecordAndItsConfiguration) {
  void (*saved)(int) = rts_ifmmregister_callback;
  if_pfe_tap_attach();
  ifd_t *tap = ifd_lookup_index(12);
  ASSERT_EQ(tap, &if_pfe_tap_ifd);
  EXPECT_STREQ(tap->ifd_name, "tap");
  EXPECT_EQ(tap->ifd_gennum, 13u);
  EXPECT_EQ(tap->ifd_media.ifm_fpc_slot, 255);
  EXPECT_EQ(tap->ifd_mtu, ~0u);
  EXPECT_EQ(rts_ifmmregister_callback, if_pfe_tap_ifmismatch_register);
  EXPECT_EQ(tap->ifd_ops.iffconfig(nullptr, nullptr, IFOP_ADD, nullptr, nullptr, 0), EPROTONOSUPPORT);
  struct ifdconfig_req r = {};
  EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFOP_ADD, &r), EOPNOTSUPP);
  r.idr_status = tap->ifd_status;
  r.idr_snmp_index = 77;
  EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFOP_CHANGE, &r), 0);
  EXPECT_EQ(tap->ifd_snmp_index, 77u);
  EXPECT_EQ(tap->ifd_flags & 0x2, 0);
  r.idr_status = 0;  // flag 0x2 off: the interface flag goes on
  EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFOP_CHANGE, &r), 0);
  EXPECT_EQ(tap->ifd_flags & 0x2, 0x2);
  EXPECT_EQ(tap->ifd_status & 0x2, 0u);
  EXPECT_EQ(if_pfe_tap_modevent(nullptr, 1, nullptr), EINVAL);
  EXPECT_EQ(if_pfe_tap_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
  ifd_detach(tap);
  rts_ifmmregister_callback = saved;
}

}  // namespace
}  // namespace tnpt
