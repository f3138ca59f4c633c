// The secure-ND channel: what the kernel hands the daemon with a message,
// what it does with each kind of message the daemon hands back, the
// blocks it refuses, and the debugging dump.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "../mbuf/mbuf_zones.h"
#include "kmem_hooks.h"
#include "net/rt_nexthop.h"
#include "netinet6/ip6_upper_record.h"
#include "netinet6/nd6_snd.h"
#include "sys/mbuf.h"

namespace {

struct to_daemon {
  int proto;
  nd6_snd_params params;
  bool had_params;
  int len;
};
std::vector<to_daemon> g_daemon;

}  // namespace

// The raw-interface sockets of the daemon.
extern "C" void __wrap_raw_if_input(struct mbuf *m, int proto) {
  to_daemon d{proto, {}, false, m->m_pkthdr.len};
  if (struct m_tag *t = m_tag_locate(m, 0, PACKET_TAG_ND6_SND_PARAMS, nullptr)) {
    memcpy(&d.params, t + 1, sizeof d.params);
    d.had_params = true;
  }
  g_daemon.push_back(d);
  m_freem(m);
}

namespace {

int g_nh_outputs, g_nh_flags;
int nh_output(rnh_t *, struct mbuf *m, int flags) {
  g_nh_outputs++;
  g_nh_flags = flags;
  m_freem(m);
  return 0;
}

bool logged(const std::string &needle) {
  for (const auto &line : kmem::log())
    if (line.second.find(needle) != std::string::npos) return true;
  return false;
}

class nd6_snd : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    kmem::log().clear();
    g_daemon.clear();
    g_nh_outputs = 0;
    ip6_nd_input_last = {};
    mbufs_ = uma_zone_in_use(zone_mbuf);
  }
  void TearDown() override { EXPECT_EQ(uma_zone_in_use(zone_mbuf), mbufs_) << "every packet consumed once"; }
  // An IPv6 packet of len bytes whose ICMPv6 header at 40 has a type.
  static struct mbuf *message(uint8_t icmp6_type, int len = 64) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    std::vector<uint8_t> b(size_t(len), 0);
    b[0] = 0x60;
    b[6] = 58;
    b[7] = 255;
    if (len > 40) b[40] = icmp6_type;
    EXPECT_LE(len, int(MHDRLEN));
    memcpy(mtod(m, uint8_t *), b.data(), b.size());
    m->m_len = m->m_pkthdr.len = len;
    return m;
  }
  static nd6_snd_params block(uint32_t flags, uint32_t off = 40) {
    nd6_snd_params p{};
    p.icmp6_offset = off;
    p.flags = flags;
    return p;
  }
  // A packet from the daemon: its block and output unit, as the
  // raw-interface socket sets them.
  static struct mbuf *from_daemon(uint8_t type, const nd6_snd_params &p, uint32_t ifindex = 7) {
    struct mbuf *m = message(type);
    EXPECT_EQ(nd6_snd_param_attach(m, reinterpret_cast<const uint8_t *>(&p), ifindex), 0);
    return m;
  }
  int64_t mbufs_ = 0;
};

TEST_F(nd6_snd, MessagesGoToTheDaemonWithTheirBlock) {
  const uint8_t hdr[18] = {0x33, 0x33, 0xff, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0x81, 0, 0, 5, 0x86, 0xdd};
  uint8_t modifier[16];
  for (int i = 0; i < 16; i++) modifier[i] = uint8_t(0xa0 + i);
  const uint8_t cc = 0x22;
  EXPECT_EQ(nd6_sendto_daemon(message(135), 40, ND6_SND_OUTGOING, 18, hdr, nullptr, 9, modifier, &cc),
            ND6_SND_TO_DAEMON);
  ASSERT_EQ(g_daemon.size(), 1u);
  const to_daemon &d = g_daemon[0];
  EXPECT_EQ(d.proto, 20);
  ASSERT_TRUE(d.had_params);
  EXPECT_EQ(d.params.icmp6_offset, 40u);
  EXPECT_EQ(d.params.flags, 2u);
  EXPECT_EQ(d.params.l2hdr_len, 16) << "at most 16 bytes of header";
  EXPECT_EQ(memcmp(d.params.l2hdr, hdr, 16), 0);
  EXPECT_EQ(memcmp(d.params.modifier, modifier, 16), 0);
  EXPECT_EQ(d.params.collision_cnt, 2) << "the count 0x22 of an address travels as 2";
  EXPECT_EQ(d.params.l2ifl_index, 9u);
  EXPECT_EQ(d.params.nh_index, 0u);
}

TEST_F(nd6_snd, ThroughANextHopTheIndexTravelsOrTheMessageIsRefused) {
  EXPECT_EQ(nd6_sendto_daemon(message(135), 40, ND6_SND_OUTGOING | ND6_SND_VIA_NH, 0, nullptr, nullptr, 0, nullptr,
                              nullptr),
            ND6_SND_REFUSED);
  EXPECT_TRUE(g_daemon.empty()) << "nothing reaches the daemon";

  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 0, 0);
  ASSERT_NE(nh, nullptr);
  nh->rnh_output = nh_output;
  nh->rnh_type = RNH_UNICAST;
  rnh_attach(nh);
  const uint8_t cc = 0x22;
  nd6_debug = 1;
  EXPECT_EQ(nd6_sendto_daemon(message(136), 40, 6, 0, nullptr, nh, 0, nullptr, &cc), ND6_SND_TO_DAEMON);
  nd6_debug = 0;
  EXPECT_TRUE(logged("nd6_sendto_daemon: cc:0x22; params.collision_cnt:0x2 to SENDD"));
  ASSERT_EQ(g_daemon.size(), 1u);
  EXPECT_EQ(g_daemon[0].params.nh_index, nh->rnh_index);

  // The daemon's answer goes out through the next hop, flags 2.
  EXPECT_EQ(nd6_daemon_output(from_daemon(136, g_daemon[0].params), nullptr), 0);
  EXPECT_EQ(g_nh_outputs, 1);
  EXPECT_EQ(g_nh_flags, 2);

  // Once the next hop is gone its index names nothing: logged, dropped.
  nh_idx_t gone = nh->rnh_index;
  rnh_detach(nh);
  nd6_snd_params p = block(6);
  p.nh_index = gone;
  EXPECT_EQ(nd6_daemon_output(from_daemon(136, p), nullptr), ND6_SND_REFUSED);
  EXPECT_TRUE(logged("nd6_daemon_output(): Received outgoing NDP message from sendd with invalid nhid"));
  EXPECT_EQ(g_nh_outputs, 1);
}

TEST_F(nd6_snd, EchoedIncomingMessagesReachInputAndRawSocketsOnceEach) {
  struct row {
    uint8_t type;
    int input;  // index of the input routine, -1 none
  } rows[] = {{133, 0}, {134, 1}, {135, 2}, {136, 3}, {128, -1}, {137, -1}};
  for (const row &r : rows) {
    SCOPED_TRACE(int(r.type));
    ip6_nd_input_last = {};
    EXPECT_EQ(nd6_daemon_output(from_daemon(r.type, block(ND6_SND_INCOMING), 7), nullptr), 0);
    EXPECT_EQ(ip6_nd_input_last.rip6, 1u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ip6_nd_input_last.input[i], i == r.input ? 1u : 0u);
    EXPECT_EQ(ip6_nd_input_last.from_daemon, r.input >= 0 ? 1u : 0u) << "the copy is marked";
    if (r.input >= 0) EXPECT_EQ(ip6_nd_input_last.last_rcvif, 7u) << "received on the block's unit";
  }
}

TEST_F(nd6_snd, BlocksThatDoNotFitThePacketAreRefused) {
  // A 64-byte packet.
  struct row {
    const char *what;
    uint32_t off;
    uint8_t hdrlen;
    bool tagged;
    const char *log;
  } rows[] = {
      {"no block", 40, 0, false, "no secure-ND parameters"},
      {"offset past the packet", 64, 0, true, "parameters do not fit the packet"},
      {"offset far past the packet", 0xfffffff0u, 0, true, "parameters do not fit the packet"},
      {"header length above 16", 40, 17, true, "parameters do not fit the packet"},
      {"header length 255", 40, 255, true, "parameters do not fit the packet"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    ip6_nd_input_last = {};
    nd6_snd_params p = block(ND6_SND_INCOMING, r.off);
    p.l2hdr_len = r.hdrlen;
    struct mbuf *m = r.tagged ? from_daemon(136, p) : message(136);
    EXPECT_EQ(nd6_daemon_output(m, nullptr), ND6_SND_REFUSED);
    EXPECT_TRUE(logged(r.log));
    EXPECT_EQ(ip6_nd_input_last.rip6 + ip6_nd_input_last.input[3], 0u) << "nothing delivered";
  }
  // The limits themselves pass: the last four bytes, a 16-byte header.
  nd6_snd_params edge = block(ND6_SND_INCOMING, 60);
  edge.l2hdr_len = 16;
  EXPECT_EQ(nd6_daemon_output(from_daemon(136, edge), nullptr), 0);
}

TEST_F(nd6_snd, OutgoingWithoutFamilyIsRefused) {
  EXPECT_EQ(nd6_daemon_output(from_daemon(135, block(ND6_SND_OUTGOING), 999), nullptr), ND6_SND_REFUSED);
  EXPECT_TRUE(logged("no IPv6 family on unit 999"));
}

TEST_F(nd6_snd, TagsAnswerWhatWasSetAndLogWhatIsMissing) {
  struct mbuf *m = message(135);
  EXPECT_EQ(nd6_snd_get_params(m), nullptr);
  EXPECT_TRUE(logged("nd6_snd_get_params(): Failed to fetch PACKET_TAG_ND6_SND_PARAMS from mbuf"));
  EXPECT_EQ(nd6_snd_get_ifindex(m), 0u);
  EXPECT_TRUE(logged("nd6_snd_get_ifindex(): Failed to fetch PACKET_TAG_ND6_SND_IFINDEX from mbuf"));
  nd6_snd_params p = block(ND6_SND_INCOMING, 48);
  ASSERT_EQ(nd6_snd_set_params(m, &p), 0);
  ASSERT_EQ(nd6_snd_set_ifindex(m, 12), 0);
  p.icmp6_offset = 40;
  ASSERT_EQ(nd6_snd_set_params(m, &p), 0) << "a second set replaces the block";
  ASSERT_NE(nd6_snd_get_params(m), nullptr);
  EXPECT_EQ(nd6_snd_get_params(m)->icmp6_offset, 40u);
  EXPECT_EQ(nd6_snd_get_ifindex(m), 12u);
  m_freem(m);
  EXPECT_FALSE(nd6_snd_is_autogenerated(nullptr, p.modifier));
}

TEST_F(nd6_snd, HexdumpWritesBytesInGroupsOfEightAndLinesOfSixteen) {
  uint8_t data[20];
  for (int i = 0; i < 20; i++) data[i] = uint8_t(i);
  nd6_hexdump(data, 20);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second,
            "\t0 1 2 3 4 5 6 7  8 9 a b c d e f  \n\t10 11 12 13 \n");
  EXPECT_EQ(kmem::log().back().first, 6);

  kmem::log().clear();
  struct mbuf *m = message(135, 20);
  nd6_mbufdump(m);
  m_freem(m);
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0].second, "nd6_mbufdump(): pkt (20)\n");
}

}  // namespace
