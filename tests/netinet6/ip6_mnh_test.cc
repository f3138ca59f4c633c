// The output of IPv6 multiple next hops over hand-made member units that
// record what they are sent: a member whose MTU is below the packet stops
// it with one too-big report and sends nothing; otherwise every member gets
// the packet; a first member 0 asks for the host's copy; plain packets
// arriving on a device of a media type go by the secondary list.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "libkern/itable.h"
#include "net/nh_mcast.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "netinet6/ip6_upper_record.h"
#include "icmp6_error_record.h"
#include "ip6_deliver_hook.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr int kInet6 = 28;
constexpr uint32_t kRcv = 8;

struct sent {
  uint32_t unit;
  int len;
};
// The output procedures get no test context, so they record into globals, which SetUp clears.
std::vector<sent> g_sent;
std::vector<int> g_local;  // next-hop types of the host's copies

// The procedure owns the packet, so it notes the length before freeing it.
int record_moutput(iff_t *iff, struct mbuf *m, struct rnh *) {
  g_sent.push_back({iff->iff_ifl->ifl_index, m->m_pkthdr.len});
  m_freem(m);
  return 0;
}
int record_local(struct mbuf *m, rnh_t *nh, int) {
  g_local.push_back(nh->rnh_type);
  m_freem(m);
  return 0;
}
const struct iff_procs kMemberProcs = {.moutput = record_moutput};

// The parts point at each other and the interface tables point at them, so a unit must not move
// between attach() and detach().
struct unit {
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
};

// Table 0 maps the index to the interface, table 28 to its IPv6 family. A failed ASSERT leaves
// only this function, and SetUp goes on.
void attach(unit &u, uint32_t index, uint32_t mtu) {
  memset(&u, 0, sizeof u);
  u.ifl.ifl_index = index;
  u.ifl.ifl_dev = &u.dev;
  u.fam.iff_af = kInet6;
  u.fam.iff_ifl = &u.ifl;
  u.fam.iff_procs = &kMemberProcs;
  u.fam.iff_mtu = mtu;
  u.ifl.ifl_iffs = &u.fam;
  ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
  ASSERT_EQ(itable32_insert(iftable[kInet6], &u.fam, &index), 0);
}
// The units live in the fixture; left in the tables, they would dangle once the test ends.
void detach(unit &u) {
  uint32_t index = u.ifl.ifl_index;
  itable32_remove(iftable[kInet6], &index);
  itable32_remove(iftable[0], &index);
}

class ip6_mnh_output : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    attach(u_[0], 5, 1500);
    attach(u_[1], 6, 1280);
    attach(u_[2], 7, 9000);
    attach(rcv_, kRcv, 1500);
    memset(&mnh_, 0, sizeof mnh_);
    mnh_.mnh_rnh.rnh_type = RNH_MULTIRT;
    mnh_.mnh_rnh.rnh_output = ip6_multirt_output;
    g_sent.clear();
    g_local.clear();
    ip6_icmp6_last = {};
    ip6_test_deliver = record_local;
  }
  void TearDown() override {
    ip6_test_deliver = nullptr;
    for (unit &u : u_) detach(u);
    detach(rcv_);
  }
  // Word vectors serve as raw storage for structures that end in an array. Each call refills them
  // and may move them, so an earlier list is void afterwards.
  void members(std::vector<uint32_t> main, std::vector<uint32_t> alt = {}, bool with_alt = false) {
    list_.assign((sizeof(struct iflist) + 4 * main.size() + 3) / 4 + 1, 0);
    auto *l = reinterpret_cast<struct iflist *>(list_.data());
    l->ifle_count = static_cast<uint16_t>(main.size());
    std::copy(main.begin(), main.end(), l->ifle_members);
    fwd_.assign(1 + alt.size(), 0);
    auto *f = reinterpret_cast<struct ifle_fwd *>(fwd_.data());
    f->iff_count = static_cast<uint32_t>(alt.size());
    std::copy(alt.begin(), alt.end(), f->iff_index);
    // A null pointer means no secondary list, which is not the same as a list with count 0.
    l->ifle_fwd = with_alt ? f : nullptr;
    mnh_.mnh_iflist = l;
  }
  // The length must exceed 24, as byte 24 is written: 0xff there makes the destination multicast.
  // Packets longer than MHDRLEN continue in further buffers that m_copyback adds.
  static struct mbuf *packet(int len, uint8_t nxt = 17, uint32_t rcvif = kRcv) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    m->m_pkthdr.rcvif = rcvif;
    m->m_len = len < int(MHDRLEN) ? len : int(MHDRLEN);
    std::vector<uint8_t> bytes(len, 0x5a);
    bytes[0] = 0x60;
    bytes[6] = nxt;
    bytes[24] = 0xff;
    m_copyback(m, 0, len, bytes.data());
    m->m_pkthdr.len = len;
    return m;
  }
  // The sending order is kept, so the tests also check that members are served in list order.
  std::vector<uint32_t> out_units() const {
    std::vector<uint32_t> v;
    for (const sent &s : g_sent) v.push_back(s.unit);
    return v;
  }
  unit u_[3], rcv_;
  struct mnh mnh_;
  std::vector<uint32_t> list_, fwd_;
};

TEST_F(ip6_mnh_output, TheSmallestMemberMtuAndTheHostsCopy) {
  // One short member stops the whole packet: at 1500 bytes unit 6 (1280) also holds back 5 and 7.
  // At 9000 both 6 and 5 are short, and the report gives 1280, not 1500. With {0, 6} the host gets
  // no copy either, so the MTU check must come before local delivery. Unit 9 is never attached.
  struct row {
    const char *what;
    std::vector<uint32_t> list;
    int len;
    int error;
    std::vector<uint32_t> out;
    uint32_t too_big;  // MTU reported, 0 for none
    size_t local;
  } rows[] = {
      {"1500 bytes past a 1280 member", {5, 6, 7}, 1500, EMSGSIZE, {}, 1280, 0},
      {"1200 bytes to every member", {5, 6, 7}, 1200, 0, {5, 6, 7}, 0, 0},
      {"the smallest of two short ones", {7, 6, 5}, 9000, EMSGSIZE, {}, 1280, 0},
      {"the host alone", {0}, 1500, 0, {}, 0, 1},
      {"the host and members", {0, 5, 7}, 1500, 0, {5, 7}, 0, 1},
      {"the host and a short member", {0, 6}, 1500, EMSGSIZE, {}, 1280, 0},
      {"a member without a family is skipped", {9, 5}, 1000, 0, {5}, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    g_local.clear();
    ip6_icmp6_last = {};
    members(r.list);
    EXPECT_EQ(ip6_multirt_output(&mnh_.mnh_rnh, packet(r.len), 0), r.error);
    EXPECT_EQ(out_units(), r.out);
    for (const sent &s : g_sent) EXPECT_EQ(s.len, r.len);
    EXPECT_EQ(ip6_icmp6_last.count, r.too_big != 0 ? 1u : 0u);
    if (r.too_big != 0) {
      // Type 2 is ICMPv6 Packet Too Big, whose parameter carries the MTU.
      EXPECT_EQ(ip6_icmp6_last.type, 2);
      EXPECT_EQ(ip6_icmp6_last.code, 0);
      EXPECT_EQ(ip6_icmp6_last.param, r.too_big);
    }
    ASSERT_EQ(g_local.size(), r.local);
    if (r.local) EXPECT_EQ(g_local[0], RNH_LOCAL);
  }
}

TEST_F(ip6_mnh_output, TheSecondaryListOfADeviceWithAMediaType) {
  // Unit 7 is on both lists and 5 only on the primary, so the presence of 5 shows which list was
  // used. Flag 0x4, ICMPv6 (58) and hop-by-hop options (0) keep to the primary list despite the
  // media type.
  struct row {
    const char *what;
    uint8_t media;
    bool with_alt;
    uint8_t nxt;
    int flags;
    std::vector<uint32_t> out;
    uint32_t dropped;
  } rows[] = {
      {"no media type", 0, true, 17, 0, {5, 7}, 0},
      {"a media type", 1, true, 17, 0, {7}, 0},
      {"a media type, primary list asked", 1, true, 17, 0x4, {5, 7}, 0},
      {"a media type, ICMPv6", 1, true, 58, 0, {5, 7}, 0},
      {"a media type, hop-by-hop", 1, true, 0, 0, {5, 7}, 0},
      {"a media type, no secondary list", 1, false, 17, 0, {}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    // The media type is read from the device of the receiving unit, which packet() names through
    // rcvif, not from a member's device.
    rcv_.dev.ifd_media_type = r.media;
    members({5, 7}, {7}, r.with_alt);
    // The counter runs on across rows, so only its growth is compared. A drop still returns 0.
    uint32_t before = ip6stat.ip6s_mnhdrop;
    EXPECT_EQ(ip6_multirt_output(&mnh_.mnh_rnh, packet(100, r.nxt), r.flags), 0);
    EXPECT_EQ(out_units(), r.out);
    EXPECT_EQ(ip6stat.ip6s_mnhdrop - before, r.dropped);
  }
  rcv_.dev.ifd_media_type = 0;
  uint32_t before = ip6stat.ip6s_mnhdrop;
  // No unit 999 is attached. The check for nothing sent relies on the last row having left g_sent
  // empty; a sending row placed after it would need a clear here.
  EXPECT_EQ(ip6_multirt_output(&mnh_.mnh_rnh, packet(100, 17, 999), 0), 0);
  EXPECT_EQ(ip6stat.ip6s_mnhdrop - before, 1u) << "no receiving unit";
  EXPECT_TRUE(g_sent.empty());
}

}  // namespace
