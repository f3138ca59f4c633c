// TTP: what the forwarding engines pass up reaching the right consumer,
// the checks on what they send, the send path with its plane selection,
// the TTP socket and the plane settings.

#include "tnp_proto_fixture.h"

#include "../net/ifnet_fixture.h"
#include "../netpfe/peer_records.h"
#include "../support/engine_device.h"
#include "hosted/vpls_engines.h"
#include "netvpls/vpls_hw.h"
#include "../support/ttp_consumer_record.h"
#include "net/if_ttp_consumers.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_sul.h"
#include "net/raw_if.h"
#include "netpfe/if_pfe_ttp.h"
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "netpfe/pfe_peer.h"
#include "nettnp/ttp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

// IPv4 packets go on to real input; what TTP handed it is recorded first.
namespace {
struct ip_handed {
  unsigned calls;
  uint32_t rcvif;
  int len;
  uint64_t tags;  // bit t: a tag of type t (below 64)
  uint8_t head[20];
} g_ip;
}  // namespace

// Tap input is recorded as it is called, then runs.
extern "C" void __real_if_pfe_tap_input(int proto, struct mbuf *m);
extern "C" void __wrap_if_pfe_tap_input(int proto, struct mbuf *m) {
  ttp_consumer_record("if_pfe_tap_input", m, proto);
  __real_if_pfe_tap_input(proto, m);
}

// IPv6 input is recorded as the other consumers' stand-ins record.
extern "C" void __wrap_ip6_recv_input(struct mbuf *m) {
  ttp_consumer_record("ip6_recv_input", m, 0);
  m_freem(m);
}

// MPLS input likewise.
extern "C" void __wrap_tag_recv_input(struct mbuf *m) {
  ttp_consumer_record("tag_recv_input", m, 0);
  m_freem(m);
}

// ISO input likewise.
extern "C" void __wrap_clnp_recv_input(struct mbuf *m) {
  ttp_consumer_record("clnp_recv_input", m, 0);
  m_freem(m);
}

// VPLS input likewise.
extern "C" void __wrap_vpls_recv_input(struct mbuf *m) {
  ttp_consumer_record("vpls_recv_input", m, 0);
  m_freem(m);
}

extern "C" void __real_ip_recv_input(struct mbuf *m);
extern "C" void __wrap_ip_recv_input(struct mbuf *m) {
  g_ip.calls++;
  g_ip.rcvif = m->m_pkthdr.rcvif;
  g_ip.len = m->m_pkthdr.len;
  g_ip.tags = 0;
  for (const struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->mt_next)
    if (t->mt_type < 64) g_ip.tags |= uint64_t{1} << t->mt_type;
  memset(g_ip.head, 0, sizeof g_ip.head);
  m_copydata(m, 0, m->m_pkthdr.len < 20 ? m->m_pkthdr.len : 20, g_ip.head);
  __real_ip_recv_input(m);
}

namespace tnpt {
namespace {

using tnp_peer::tnp_packet;

constexpr uint32_t kIfl = 70, kUnder = 71;

class ttp : public Tnp {
 protected:
  void SetUp() override {
    Tnp::SetUp();
    h_ = std::make_unique<iftest::hierarchy>();
    dev_ = h_->device("ge-0/0/0", 9);
    ifl_ = h_->unit(dev_, 0, kIfl);
    (void)h_->family(ifl_, 2);
    under_ = h_->unit(dev_, 1, kUnder);
    (void)engine_device::record(dev_, 0);
    ttp_consumer_reset();
    g_ip = {};
    memset(&ipstat, 0, sizeof ipstat);
    caps_ = *qrv_cap_p;
    product_ = qrv_product_type;
    issu_ = issu_state;
    set_roles(true);
  }
  void TearDown() override {
    peer_records::reset();
    engine_device::release(dev_);
    *qrv_cap_p = caps_;
    qrv_product_type = product_;
    issu_state = issu_;
    ttp_output_mode = ttp_output_slot = 0;
    ttp_output_mask = ttp_output_addr = 0;
    next_slot = 0;
    h_.reset();
    Tnp::TearDown();
  }
  void set_roles(bool master) {
    qrv_cap_p->master_copy = master;
    qrv_cap_p->peer_master = master;
    qrv_cap_p->not_lcc_master = 1;
    qrv_cap_p->replica = 0;
  }
  // A TTP packet from the peer: header, then data.
  tnp_packet from_engine(const tnp_peer::ttp_header &h, const bytes &data) {
    tnp_packet p;
    p.version = 3;
    p.proto = tnp_peer::ttp;
    p.src = kPeer;
    p.dst = kLocal;
    p.payload = tnp_peer::encode_ttp(h, data);
    return p;
  }
  // One packet reached real input, passed its header check and was
  // dropped for want of its family's table.
  static void expect_input_passed_the_header_check() {
    EXPECT_EQ(ipstat.ips_total, 1u);
    EXPECT_EQ(ipstat.ips_badsum + ipstat.ips_tooshort + ipstat.ips_badvers + ipstat.ips_badlen, 0u);
    EXPECT_EQ(ipstat.ips_noroute, 1u);
  }
  const ttp_consumer_call *last_call() {
    return ttp_consumer_ncalls == 0 ? nullptr : &ttp_consumer_calls[(ttp_consumer_ncalls - 1) % TTP_CONSUMER_CALLS];
  }
  // An IPv4 header of 20 bytes with a wrong checksum, then the data.
  static bytes ipv4(uint8_t proto, const bytes &data) {
    bytes b = {0x45, 0, 0, static_cast<uint8_t>(20 + data.size()), 0, 1, 0, 0, 64, proto, 0xDE, 0xAD,
               10,   0, 0, 1,                                       10, 0, 0, 2};
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
  // Sends a packet out of the device as the link layers would: a layer-3
  // packet of a family on the unit, or a link-layer frame.
  int output(const bytes &data, bool l3, unsigned af = 2, uint32_t attr = 0) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_EQ(m_append(m, static_cast<int>(data.size()), data.data()), 1);
    RAW_IF_OUT_IFL(m) = kIfl;
    TTP_PKT_ATTR(m) = attr | (l3 ? TTP_PA_L3 | TTP_PA_AF_SET(af) : 0);
    return if_pfe_ttp_output(dev_, m);
  }
  std::optional<tnp_peer::ttp_header> last_sent_ttp(bytes *data = nullptr) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->proto == tnp_peer::ttp) {
        if (data != nullptr) data->assign(it->payload.begin() + 20, it->payload.end());
        return tnp_peer::decode_ttp(it->payload, true);
      }
    return std::nullopt;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *dev_ = nullptr;
  ifl_t *ifl_ = nullptr, *under_ = nullptr;
  qrv_kernel_caps caps_{};
  int product_ = 0, issu_ = 0;
};

TEST_F(ttp, AReceivedIPv4PacketHasItsHeaderChecksumRecomputed) {
  inject(from_engine({.type = 3, .proto = 2, .ifl = kIfl}, ipv4(17, {1, 2, 3, 4})));
  ASSERT_EQ(g_ip.calls, 1u);
  EXPECT_EQ(g_ip.rcvif, kIfl);
  EXPECT_EQ(g_ip.len, 24);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t{g_ip.head[i]} << 8 | g_ip.head[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "the header sums to all ones with its new checksum";
  EXPECT_EQ(ttp_stats[TTPS_PROTO0 + 2], 1u);
  // Input took the header as sound and found the unit's family; the
  // family's table does not exist in this fixture.
  expect_input_passed_the_header_check();
}

TEST_F(ttp, EachReceivedTypeAndProtocolReachesItsConsumer) {
  const struct {
    uint8_t type, proto;
    const char *who;  // NULL: dropped
    int slot;         // counter that moves (-1 none)
  } cases[] = {
      {3, 3, "tag_recv_input", TTPS_PROTO0 + 5}, {3, 4, "tag_recv_input", TTPS_PROTO0 + 5},
      {3, 5, "tag_recv_input", TTPS_PROTO0 + 5}, {3, 6, "ip6_recv_input", TTPS_PROTO0 + 6},
      {3, 10, "clnp_recv_input", TTPS_PROTO0 + 10}, {3, 27, "vpls_recv_input", TTPS_PROTO0 + 27},
      {3, 99, nullptr, TTPS_PROTO0},             {5, 7, "if_pfe_tap_input", TTPS_TAP},
      {9, 0, nullptr, TTPS_BAD_TYPE},            {1, 0, nullptr, -1},
  };
  // The unit's traffic counters, which every layer-3 packet moves.
  uint8_t counters[64] = {};
  uint8_t *const saved_stats = ifl_->ifl_stats;
  ifl_->ifl_stats = counters;
  auto counted = [&](size_t at) {
    uint64_t v;
    memcpy(&v, counters + at, sizeof v);
    return v;
  };
  for (const auto &c : cases) {
    ttp_consumer_reset();
    const uint64_t before = c.slot >= 0 ? ttp_stats[c.slot] : 0;
    const uint64_t packets = counted(IFSTAT_IPACKETS), octets = counted(IFSTAT_IBYTES);
    inject(from_engine({.type = c.type, .proto = c.proto, .ifl = kIfl}, bytes(30, 0x11)));
    const ttp_consumer_call *call = last_call();
    const bool consumed = call != nullptr;
    const bool l3 = c.type == 3;
    EXPECT_EQ(counted(IFSTAT_IPACKETS), packets + (l3 ? 1 : 0)) << int(c.type) << "/" << int(c.proto);
    EXPECT_EQ(counted(IFSTAT_IBYTES), octets + (l3 ? 30 : 0)) << int(c.type) << "/" << int(c.proto);
    if (c.who != nullptr) {
      ASSERT_TRUE(consumed) << int(c.type) << "/" << int(c.proto);
      EXPECT_STREQ(call->who, c.who);
      EXPECT_EQ(call->len, 30);
      if (c.type == 5) EXPECT_EQ(call->proto, 7) << "tap input learns the protocol";
    } else {
      EXPECT_FALSE(consumed) << int(c.type) << "/" << int(c.proto);
    }
    if (c.slot >= 0) EXPECT_EQ(ttp_stats[c.slot], before + 1) << int(c.type) << "/" << int(c.proto);
  }
  EXPECT_TRUE(logged("TNP tunnel for proto 99 not supported\n"));
  ifl_->ifl_stats = saved_stats;
}

TEST_F(ttp, HintFieldsAndTagBlocksMustLieInsideThePacket) {
  bytes blk(40, 0);
  tnp_peer::put32(&blk[0], PFE_TAG_MAGIC_IN);
  tnp_peer::put16(&blk[4], 4);
  tnp_peer::put32(&blk[8], 0x1234);
  bytes with_tag = blk;
  const bytes ip = ipv4(6, {9, 9, 9, 9});
  with_tag.insert(with_tag.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  with_tag.insert(with_tag.end(), ip.begin(), ip.end());
  inject(from_engine({.type = 3, .proto = 2, .ifl = kIfl}, with_tag));
  ASSERT_EQ(g_ip.calls, 1u);
  EXPECT_EQ(g_ip.len, 24) << "the block and its 4 data bytes are stripped";
  EXPECT_TRUE(g_ip.tags & (uint64_t{1} << TTP_TAG_PFE)) << "and kept as tag 36";
  expect_input_passed_the_header_check();
  const struct {
    const char *what;
    uint32_t hint;
    bytes data;
  } cases[] = {
      {"a tag block longer than the packet", 0, [&] {
         bytes b = blk;
         tnp_peer::put16(&b[4], 200);
         b.resize(50);
         return b;
       }()},
      {"a 4-byte interface index cut short", TTP_HINT_UNDERLYING, {0, 0}},
      {"a 2-byte value cut short", TTP_HINT_VALUE16, {0}},
  };
  for (const auto &cs : cases) {
    const uint64_t before = ttp_stats[TTPS_RCV_SHORTAGE];
    ttp_consumer_reset();
    inject(from_engine({.type = 3, .proto = 2, .ifl = kIfl, .hint = cs.hint}, cs.data));
    EXPECT_EQ(ttp_stats[TTPS_RCV_SHORTAGE], before + 1) << cs.what;
    EXPECT_EQ(ttp_consumer_ncalls, 0u) << cs.what;
    EXPECT_EQ(g_ip.calls, 1u) << cs.what;
  }
  // The underlying unit becomes the receiving interface of a type-3
  // packet: input finds no IPv4 family on it.
  bytes u = {0, 0, 0, static_cast<uint8_t>(kUnder)};
  u.insert(u.end(), ip.begin(), ip.end());
  memset(&ipstat, 0, sizeof ipstat);
  inject(from_engine({.type = 3, .proto = 2, .ifl = kIfl, .hint = TTP_HINT_UNDERLYING}, u));
  ASSERT_EQ(g_ip.calls, 2u);
  EXPECT_EQ(g_ip.rcvif, kUnder);
  EXPECT_EQ(ipstat.ips_total, 1u);
  EXPECT_EQ(ipstat.ips_noroute, 1u);
  EXPECT_EQ(ipstat.ips_badsum, 0u) << "not checked without a family";
}

TEST_F(ttp, WhatIsNotAcceptedOrNamesNoInterface) {
  inject(from_engine({.type = 3, .proto = 2, .ifl = 999}, ipv4(6, {})));
  EXPECT_EQ(ttp_stats[TTPS_NO_IFL], 1u);
  // A backup inside the ISSU window takes TTP only for units of table 1.
  set_roles(false);
  issu_state = 60;
  inject(from_engine({.type = 3, .proto = 2, .ifl = kIfl}, ipv4(6, {})));
  EXPECT_EQ(ttp_stats[TTPS_NOT_ACCEPTED], 1u);
  // Outside the window, and not capable, nothing is even counted.
  issu_state = 0;
  ttp_consumer_reset();
  inject(from_engine({.type = 3, .proto = 2, .ifl = kIfl}, ipv4(6, {})));
  EXPECT_EQ(ttp_stats[TTPS_NOT_ACCEPTED], 1u);
  EXPECT_EQ(ttp_consumer_ncalls, 0u);
}

TEST_F(ttp, SendWrapsPacketsForTheChosenEngine) {
  ASSERT_NE(peer_records::engine(2, 0, kPeer), nullptr);
  const struct {
    unsigned af;
    uint8_t proto;
  } rows[] = {{2, 2},   {7, 10},  {28, 6},  {37, 5},  {40, 14}, {47, 23}, {50, 27},
              {51, 36}, {54, 39}, {55, 35}, {56, 40}, {60, 41}, {61, 44}, {3, 1}};
  for (const auto &r : rows) {
    ASSERT_EQ(output({1, 2, 3}, true, r.af, 5), 0) << r.af;
    bytes data;
    auto h = last_sent_ttp(&data);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, TTP_TYPE_L3_OUT);
    EXPECT_EQ(h->proto, r.proto) << "family " << r.af;
    EXPECT_EQ(h->ifl, kIfl);
    EXPECT_EQ(h->len, 3);
    EXPECT_EQ(h->pktprio, 5);
    EXPECT_EQ(data, (bytes{1, 2, 3}));
  }
  EXPECT_EQ(output({1}, true, 0), EAFNOSUPPORT);
  // A link-layer frame carries the device index and its hint.
  ASSERT_EQ(output({7, 7}, false), 0);
  auto h = last_sent_ttp();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, TTP_TYPE_L2_OUT);
  EXPECT_EQ(h->ifl, 9u);
  EXPECT_EQ(h->hint, TTP_HINT_L2);
  EXPECT_EQ(ttp_stats[TTPS_SENT], 15u);
}

// A frame the board floods for a VPLS socket leaves, as it is, for the
// device's engine as a link-layer frame; one the transport refuses is
// freed all the same.
TEST_F(ttp, TheBoardFloodsAnInjectedFrameThroughTheDevicesEngine) {
  ASSERT_NE(peer_records::engine(2, 0, kPeer), nullptr);
  const struct vpls_hw_vectors_t saved = vpls_hw_vectors;
  vpls_engines_register();
  const bytes frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_EQ(m_append(m, static_cast<int>(frame.size()), frame.data()), 1);
  RAW_IF_OUT_IFL(m) = kIfl;
  const uint64_t before = ttp_stats[TTPS_SENT];
  vpls_hw_vectors.vhw_flood_output(dev_, m);
  bytes data;
  auto h = last_sent_ttp(&data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, TTP_TYPE_L2_OUT);
  EXPECT_EQ(data, frame);
  EXPECT_EQ(ttp_stats[TTPS_SENT], before + 1);
  struct mbuf *gone = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_EQ(m_append(gone, 1, frame.data()), 1);
  vpls_hw_vectors.vhw_flood_output(nullptr, gone);  // the leak check at exit would report it kept
  vpls_hw_vectors = saved;
}

TEST_F(ttp, SendIsRefusedWhereTheEngineMayNotSendOrReachNoEngine) {
  ASSERT_NE(peer_records::engine(2, 0, kPeer), nullptr);
  set_roles(false);
  issu_state = 0;
  EXPECT_EQ(output(ipv4(6, {}), true), ENETDOWN) << "a backup outside the ISSU window";
  EXPECT_EQ(ttp_stats[TTPS_REFUSED], 1u);
  set_roles(true);
  pfe_peer_lookup(2, 0)->peer_state = PFE_MGMT_STATE_CLOSED;
  EXPECT_EQ(output(ipv4(6, {}), true), ENETDOWN) << "no engine is ready";
  EXPECT_EQ(ttp_stats[TTPS_REFUSED], 2u);
  ttp_output_addr = kPeer;
  EXPECT_EQ(output(ipv4(6, {}), true), 0) << "the fallback address";
  // A services gateway's routing engine of type 6 that is not the replica
  // chooses no plane: its packets too take the fallback address.
  const int saved_product = qrv_product_type, saved_re = qrv_re_type;
  qrv_product_type = 34;
  qrv_re_type = 6;
  EXPECT_EQ(output(ipv4(6, {}), true), 0) << "the fallback address of a services gateway";
  ttp_output_addr = 0;
  EXPECT_EQ(output(ipv4(6, {}), true), ENETDOWN) << "without one";
  EXPECT_EQ(ttp_stats[TTPS_REFUSED], 3u);
  qrv_product_type = saved_product;
  qrv_re_type = saved_re;
  ttp_output_addr = kPeer;
  dev_->ifd_flags |= IFDF_DOWN;
  EXPECT_EQ(output(ipv4(6, {}), true), ENETDOWN);
  EXPECT_EQ(ttp_stats[TTPS_DEV_DOWN], 1u);
  dev_->ifd_flags &= ~IFDF_DOWN;
  // Down only through failed keepalives: the device's own link-control
  // frames still leave (they bring it back), nothing else does; with any
  // other down cause they are refused too.
  auto control = [this](uint32_t extra_status, uint32_t extra_flags, bool linkctl) {
    dev_->ifd_status |= SPPP_LINKDOWN | extra_status;
    dev_->ifd_flags |= extra_flags;
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_EQ(m_append(m, 4, reinterpret_cast<const uint8_t *>("\x00\x01\x03\x08")), 1);
    if (linkctl) m->m_flags |= SPPP_M_LINKCTL;
    const int e = if_pfe_ttp_output(dev_, m);
    dev_->ifd_status &= ~(SPPP_LINKDOWN | extra_status);
    dev_->ifd_flags &= ~extra_flags;
    return e;
  };
  EXPECT_EQ(control(0, 0, true), 0) << "a keepalive of a keepalive-down device";
  EXPECT_EQ(control(0, 0, false), ENETDOWN) << "other frames of a keepalive-down device";
  EXPECT_EQ(control(IFF_HARDDOWN, 0, true), ENETDOWN) << "hard down as well";
  EXPECT_EQ(control(0, IFDF_DOWN, true), ENETDOWN) << "configured down as well";
  EXPECT_EQ(ttp_stats[TTPS_DEV_DOWN], 4u);
  ttp_output_addr = 0x55;  // no TNP neighbour
  EXPECT_EQ(output(ipv4(6, {}), true), EHOSTUNREACH);
  EXPECT_EQ(ttp_stats[TTPS_NO_PFE], 1u);
  engine_device::release(dev_);
  ttp_output_addr = kPeer;
  EXPECT_EQ(output(ipv4(6, {}), true), ENETDOWN) << "a device without engine record";
  EXPECT_EQ(ttp_stats[TTPS_NO_PFE], 2u);
}

// A device sharing an uplink that another system owns sends through the
// uplink unit its unit names: the plane of the uplink device, its index in
// the header and its uplink cookie right after the header.
TEST_F(ttp, ASharedUplinkNotOwnedHereSendsThroughTheUplinkUnit) {
  constexpr uint32_t kUplinkUnit = 72;
  ifd_t *uplink = h_->device("ge-0/0/1", 10);
  (void)h_->unit(uplink, 0, kUplinkUnit);
  struct pfe_ifd *ur = engine_device::record(uplink, 1);
  ur->pi_uplink_cookie = [](ifd_t *, ifl_t *, uint8_t out[8]) {
    out[0] = 0xC0;
    out[1] = 0x0C;
    return 2;
  };
  // Engines by slot: only the uplink device's slot 1 is a neighbour.
  ASSERT_NE(peer_records::engine(5, 0, 0x55), nullptr);
  ASSERT_NE(peer_records::engine(5, 1, kPeer), nullptr);
  struct sul_ifd_rec shared = {};  // not the owner
  struct sul_ifl_state unit = {};
  unit.ss_peer_index = kUplinkUnit;
  dev_->ifd_sul = &shared;
  ifl_->ifl_sul = &unit;
  ASSERT_EQ(output({7, 7, 7}, false), 0);
  bytes data;
  auto h = last_sent_ttp(&data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, TTP_TYPE_L2_OUT);
  EXPECT_EQ(h->ifl, 10u) << "the uplink device's index";
  EXPECT_EQ(h->len, 5) << "the cookie counts in the length";
  EXPECT_EQ(data, (bytes{0xC0, 0x0C, 7, 7, 7}));
  // Layer-3 packets name their own unit and carry no cookie.
  ASSERT_EQ(output({1, 2}, true), 0);
  h = last_sent_ttp(&data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ifl, kIfl);
  EXPECT_EQ(data, (bytes{1, 2}));
  // An owner sends on its own plane (slot 0: no neighbour).
  shared.sr_flags = SUL_IFD_OWNER;
  EXPECT_EQ(output({7}, false), EHOSTUNREACH);
  shared.sr_flags = 0;
  // A unit whose uplink unit is gone.
  unit.ss_peer_index = 0;
  const uint64_t before = ttp_stats[TTPS_NO_IFL];
  EXPECT_EQ(output({7}, false), ENETDOWN);
  EXPECT_EQ(ttp_stats[TTPS_NO_IFL], before + 1);
  dev_->ifd_sul = nullptr;
  ifl_->ifl_sul = nullptr;
  engine_device::release(uplink);
}

TEST_F(ttp, TheHeaderRoomOfTheServicesGatewayBackupIsPaddedWithZeros) {
  ASSERT_NE(peer_records::engine(2, 0, kPeer), nullptr);
  qrv_product_type = 34;
  qrv_cap_p->replica = 1;
  ASSERT_EQ(output({0xEE, 0xEE, 0xEE}, true), 0);
  bytes data;
  auto h = last_sent_ttp(&data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->len, 5) << "the room grows from 20 to 22 and the length with it";
  EXPECT_EQ(data, (bytes{0, 0, 0xEE, 0xEE, 0xEE}));
}

// Plane selection over the peer types in use.
TEST_F(ttp, PlaneSelectionRules) {
  struct peer_row {
    uint32_t type, index, addr;
  };
  const struct {
    const char *what;
    std::vector<uint32_t> types;
    std::vector<peer_row> ready;
    uint8_t map0;
    uint32_t want;  // 0: selection fails
  } cases[] = {
      {"line-card chassis peer", {10, 2}, {{10, 0, 0xA0}, {2, 0, 0x20}}, 0, 0xA0},
      {"type 1 before the rest", {1, 2}, {{1, 0, 0x11}, {2, 0, 0x20}}, 0, 0x11},
      {"type 6 by slot", {6}, {{6, 0, 0x60}}, 0, 0x60},
      {"type 6 failing, type 5 by slot", {6}, {{5, 0, 0x50}}, 0, 0x50},
      {"type 6 failing is remembered", {6, 2}, {{2, 0, 0x20}}, 0, 0},
      {"type 17 by slot", {17}, {{17, 0, 0x17}}, 0, 0x17},
      {"type 25 by slot", {25}, {{25, 0, 0x25}}, 0, 0x25},
      {"type 13: the map's active slot of type 14", {13}, {{14, 3, 0x43}}, 3, 0x43},
      {"type 13: a map byte out of range", {13}, {{14, 3, 0x43}}, 7, 0},
      {"type 12 after type 5: the engine behind chassis 0's proxy", {12}, {{12, 0, 0x12}}, 0, 0x01000010},
      {"type 12 failing ends the search", {12, 2}, {{2, 0, 0x20}}, 0, 0},
      {"type 2, mode 0", {2}, {{2, 1, 0x21}}, 0, 0x21},
      {"nothing in use", {}, {}, 0, 0},
  };
  // Eight engines per line-card chassis.
  const int saved_fpcs = qrv_router_max_fpc_slots, saved_lccs = qrv_router_max_lcc_slots;
  qrv_router_max_fpc_slots = 8;
  qrv_router_max_lcc_slots = 0;
  for (const auto &c : cases) {
    peer_records::reset();
    (void)engine_device::record(dev_, 0);
    // A type is in use once a peer of it attached: one that is not ready
    // stands at an index no case reads.
    for (uint32_t t : c.types) ASSERT_NE(peer_records::add({.type = t, .index = 7, .state = PFE_MGMT_STATE_CLOSED}), nullptr);
    for (const auto &r : c.ready) ASSERT_NE(peer_records::engine(r.type, r.index, r.addr), nullptr) << c.what;
    current_ttp_map[0] = c.map0;
    uint32_t addr = 0;
    const int error = if_pfe_ttp_select_plane(dev_, ifl_, &addr);
    if (c.want == 0) {
      EXPECT_NE(error, 0) << c.what;
    } else {
      EXPECT_EQ(error, 0) << c.what;
      EXPECT_EQ(addr, c.want) << c.what;
    }
  }
  current_ttp_map[0] = 0;
  qrv_router_max_fpc_slots = saved_fpcs;
  qrv_router_max_lcc_slots = saved_lccs;
}

TEST_F(ttp, OutputModesOfTheForwardingEngineType) {
  struct pfe_peer *engines[4];
  for (uint32_t s = 0; s < 4; s++) ASSERT_NE(engines[s] = peer_records::engine(2, s, 0x20 + s), nullptr);
  // All four take packets; only slot 2 is Online, the others resynchronise.
  for (uint32_t s : {0u, 1u, 3u}) engines[s]->peer_state = PFE_MGMT_STATE_RESYNC;
  uint32_t addr = 0;
  // Mode 0: the first Online one of the ready slots.
  ASSERT_EQ(if_pfe_ttp_select_plane(dev_, ifl_, &addr), 0);
  EXPECT_EQ(addr, 0x22u);
  EXPECT_TRUE(logged("if_pfe_ttp: changing TTP slot to 2 (addr 34) from slot 0\n"));
  // Mode 1: rotation.
  ttp_output_mode = 1;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(if_pfe_ttp_select_plane(dev_, ifl_, &addr), 0);
    seen.push_back(addr);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x23, 0x20, 0x21, 0x22}));
  // Mode 2 with its slot not ready falls back to mode 0 and says so.
  ttp_output_mode = 2;
  ttp_output_slot = 1;
  engines[1]->peer_state = PFE_MGMT_STATE_CLOSED;
  next_slot = 0;
  ASSERT_EQ(if_pfe_ttp_select_plane(dev_, ifl_, &addr), 0);
  EXPECT_EQ(addr, 0x22u);
  EXPECT_EQ(log_count("if_pfe_ttp: changing TTP slot to 2 (addr 34) from slot 0\n"), 2);
  // Mode 3: slots 0 and 1 of the mask only.
  ttp_output_mode = 3;
  ttp_output_mask = 0x2;
  EXPECT_NE(if_pfe_ttp_select_plane(dev_, ifl_, &addr), 0) << "slot 1 is not ready";
  ttp_output_mask = 0x3;
  ASSERT_EQ(if_pfe_ttp_select_plane(dev_, ifl_, &addr), 0);
  EXPECT_EQ(addr, 0x20u);
}

TEST_F(ttp, SysctlsKeepTheModeAndSlotInRange) {
  const struct {
    const char *name;
    int value, want;
    int *var;
  } cases[] = {
      {"net.tnp.ttp.outputmode", 2, 2, &ttp_output_mode}, {"net.tnp.ttp.outputmode", 7, 0, &ttp_output_mode},
      {"net.tnp.ttp.outputmode", -1, 0, &ttp_output_mode}, {"net.tnp.ttp.outputslot", 3, 3, &ttp_output_slot},
      {"net.tnp.ttp.outputslot", 4, 0, &ttp_output_slot},
  };
  for (const auto &c : cases) {
    *c.var = 1;
    int v = c.value;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, c.name, nullptr, nullptr, &v, sizeof v, nullptr, 0), 0) << c.name;
    EXPECT_EQ(*c.var, c.want) << c.name << "=" << c.value;
  }
  uint8_t map[6] = {1, 2, 3, 4, 5, 0};
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.pfe.ttp_map", nullptr, nullptr, map, sizeof map, nullptr, 0), 0);
  EXPECT_EQ(pfe_peer_get_active_feb_slot(2), 3);
  int mask = 0x3;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.tnp.ttp.outputmask", nullptr, nullptr, &mask, sizeof mask, nullptr, 0), 0);
  EXPECT_EQ(ttp_output_mask, 3u);
}

TEST_F(ttp, OneTtpSocketOnlyAndItsReceiveBuffer) {
  struct socket *so = tnp_socket(SOCK_RAW, 5);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(localttp_socket, so);
  EXPECT_EQ(sotcb(so)->tcb_faddr.stnp_addr, 1u) << "connected to the chassis server";
  struct socket *second = nullptr;
  scall::sock_cred()->cr_uid = 0;
  EXPECT_EQ(socreate(AF_TNP, &second, SOCK_RAW, 5, root_, td()), EBUSY);
  scall::sock_cred()->cr_uid = 1001;
  // The services-gateway backup path hands frames of the engine's own
  // types to the socket without their TNP header.
  qrv_product_type = 34;
  qrv_cap_p->replica = 1;
  inject(from_engine({.type = 2, .proto = 0, .ifl = kIfl}, {1, 2, 3}));
  auto got = records(so);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 20u + 3u);
  close(so);
  EXPECT_EQ(localttp_socket, nullptr);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  EXPECT_EQ(ttp_appendrcvbuf(m), EHOSTUNREACH);
  m_freem(m);
  EXPECT_EQ(ttp_stats[TTPS_NOT_ACCEPTED], 1u);
}

}  // namespace
}  // namespace tnpt
