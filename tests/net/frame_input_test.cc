// Frame-relay input: dispatch by NLPID, padding, SNAP PID and Ethernet
// type, the LMI queue, unknown circuits and payloads, ISO and PPP over
// frame relay, over hand-made units; the protocol inputs are recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_fr.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

namespace {
struct delivered {
  std::string to;
  std::vector<uint8_t> bytes;
};
std::vector<delivered> got;
void take(const char *to, struct mbuf *m) {
  delivered d{to, std::vector<uint8_t>(static_cast<size_t>(m->m_pkthdr.len))};
  m_copydata(m, 0, m->m_pkthdr.len, d.bytes.data());
  got.push_back(d);
  m_freem(m);
}
}  // namespace

extern "C" {
void __wrap_ip_recv_input(struct mbuf *m) { take("ip", m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take("ip6", m); }
void __wrap_tag_recv_input(struct mbuf *m) { take("tag", m); }
void __wrap_netisr_schedule(int) {}
}

namespace frtest {
uint32_t word(const std::vector<uint8_t> &o);

namespace {

std::vector<uint8_t> drain(struct ifqueue *q) {
  std::vector<uint8_t> last;
  while (struct mbuf *m = ifq_dequeue(q)) {
    last.resize(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, last.data());
    m_freem(m);
  }
  return last;
}

uint64_t in_packets(const ifl_t *l) {
  uint64_t v;
  memcpy(&v, l->ifl_stats + 16, 8);
  return v;
}

class FrameInput : public ::testing::Test {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    got.clear();
    kmem::log().clear();
    fr_lmi_q_init();
    drain(&fr_lmi_q);
    if (!mtx_initialized(&esisintrq.ifq_mtx)) mtx_init(&esisintrq.ifq_mtx, "esis", nullptr, MTX_DEF);
    esisintrq.ifq_maxlen = 100000;
    esisintrq.ifq_maxpkts = 100;
    if (!mtx_initialized(&sppp_intrq.ifq_mtx)) mtx_init(&sppp_intrq.ifq_mtx, "sppp_intrq", nullptr, MTX_DEF);
    sppp_intrq.ifq_maxlen = 100000;
    sppp_intrq.ifq_maxpkts = 100;
    ifd_ = h_.device("so-0/0/0", 5);
    ifd_->ifd_mtu = 1500;
    for (int i = 0; i < 3; i++) {
      ifl_t *l = h_.unit(ifd_, static_cast<uint32_t>(i), static_cast<uint32_t>(80 + i));
      l->ifl_stats = stats_[i];
      l->ifl_status = FR_IFL_P2P;
      units_[i] = l;
    }
    units_[1]->ifl_encap = FR_ENCAP_ETHER;
    units_[2]->ifl_encap = FR_ENCAP_PPP;
    for (int i = 0; i < 2; i++)
      for (unsigned af : {2u, 7u, 28u}) (void)h_.family(units_[i], static_cast<uint8_t>(af));
    add(units_[0], {0x18, 0x41});              // DLCI 100
    add(units_[0], {0x18, 0x50, 0x03});        // three octets
    add(units_[0], {0x18, 0x60, 0x10, 0x05});  // four octets
    add(units_[1], {0x18, 0x71});              // DLCI 103, Ethernet types
    add(units_[2], {0x18, 0x81});              // DLCI 104, PPP
  }
  void TearDown() override {
    for (ifl_t *l : units_)
      while (struct ifvc *vc = ifvc_findnext(l, nullptr))
        fr_dlci_delete(l, __builtin_bswap32(reinterpret_cast<struct dlci_node *>(vc)->dn_dlci));
    drain(&fr_lmi_q);
    drain(&esisintrq);
    drain(&sppp_intrq);
  }
  void add(ifl_t *l, const std::vector<uint8_t> &a) {
    struct ifvc *vc = nullptr;
    ASSERT_EQ(fr_dlci_add(l, &vc, word(a), nullptr, nullptr), 0);
  }
  int input(const std::vector<uint8_t> &bytes) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    memcpy(mtod(m, uint8_t *), bytes.data(), bytes.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(bytes.size());
    return fr_input(ifd_, m);
  }

  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr;
  ifl_t *units_[3] = {};
  alignas(8) uint8_t stats_[3][64] = {};
};

TEST_F(FrameInput, PayloadsReachTheirInputsWithoutTheirHeaders) {
  const std::vector<uint8_t> body = {0x45, 0x00, 0x11};
  struct c {
    const char *what;
    std::vector<uint8_t> head;
    int want;
    const char *to;  // "" for none
  };
  const c cases[] = {
      {"NLPID IPv4, A + 2", {0x18, 0x41, 0x03, 0xcc}, 0, "ip"},
      {"NLPID IPv6", {0x18, 0x41, 0x03, 0x8e}, 0, "ip6"},
      {"padded IPv4, A + 3", {0x18, 0x41, 0x03, 0x00, 0xcc}, 0, "ip"},
      {"padded IPv6", {0x18, 0x41, 0x03, 0x00, 0x8e}, 0, "ip6"},
      {"SNAP IPv4, A + 7", {0x18, 0x41, 0x03, 0x80, 0, 0, 0, 0x08, 0x00}, 0, "ip"},
      {"padded SNAP IPv6", {0x18, 0x41, 0x03, 0x00, 0x80, 0, 0, 0, 0x86, 0xdd}, 0, "ip6"},
      {"SNAP MPLS", {0x18, 0x41, 0x03, 0x80, 0, 0, 0, 0x88, 0x47}, 0, "tag"},
      {"SNAP MPLS multicast", {0x18, 0x41, 0x03, 0x80, 0, 0, 0, 0x88, 0x48}, 0, "tag"},
      {"three-octet address", {0x18, 0x50, 0x03, 0x03, 0xcc}, 0, "ip"},
      {"four-octet address, FECN", {0x18, 0x68, 0x10, 0x05, 0x03, 0x00, 0x8e}, 0, "ip6"},
      {"Ethernet type IPv4", {0x18, 0x71, 0x08, 0x00}, 0, "ip"},
      {"Ethernet type IPv6", {0x18, 0x71, 0x86, 0xdd}, 0, "ip6"},
      {"Ethernet type MPLS", {0x18, 0x71, 0x88, 0x48}, 0, "tag"},
      {"Ethernet type on a plain unit", {0x18, 0x41, 0x08, 0x00}, EPROTONOSUPPORT, ""},
      {"unknown NLPID", {0x18, 0x41, 0x03, 0x99}, EPROTONOSUPPORT, ""},
      {"unknown padded NLPID", {0x18, 0x41, 0x03, 0x00, 0x99}, EPROTONOSUPPORT, ""},
      {"SNAP with an OUI", {0x18, 0x41, 0x03, 0x80, 0, 0, 1, 0x08, 0x00}, EPROTONOSUPPORT, ""},
      {"SNAP unknown PID", {0x18, 0x41, 0x03, 0x80, 0, 0, 0, 0x12, 0x34}, EPROTONOSUPPORT, ""},
      {"unknown Ethernet type", {0x18, 0x71, 0x12, 0x34}, EPROTONOSUPPORT, ""},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    got.clear();
    ifl_t *l = k.head[1] == 0x71 ? units_[1] : units_[0];
    const uint64_t before = in_packets(l);
    const uint64_t noproto = l->ifl_fr_noproto;
    std::vector<uint8_t> frame = k.head;
    frame.insert(frame.end(), body.begin(), body.end());
    EXPECT_EQ(input(frame), k.want);
    if (*k.to != 0) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].to, k.to);
      EXPECT_EQ(got[0].bytes, body) << "the whole header is gone";
      EXPECT_EQ(in_packets(l), before + 1);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(in_packets(l), before) << "the count is taken back";
      EXPECT_EQ(l->ifl_fr_noproto, noproto + 1);
    }
  }
}

TEST_F(FrameInput, InverseArpGoesToItsHandler) {
  units_[0]->ifl_status |= FR_IFL_INARP;
  EXPECT_EQ(input({0x18, 0x41, 0x03, 0x80, 0, 0, 0, 0x08, 0x06, 0x00, 0x0f}), 0);
  EXPECT_EQ(units_[0]->ifl_fr_arp_stats[FR_ARP_RCVD], 1u);
  EXPECT_EQ(units_[0]->ifl_fr_arp_stats[FR_ARP_SHORT], 1u) << "two octets are no message";
  EXPECT_EQ(input({0x18, 0x71, 0x08, 0x06, 0x00, 0x0f}), 0);
  EXPECT_EQ(units_[1]->ifl_fr_arp_stats[FR_ARP_RCVD], 1u);
}

TEST_F(FrameInput, IsoKeepsTheWholeFrameWithoutCongestionAndCommandBits) {
  EXPECT_EQ(input({0x1a, 0x4f, 0x03, 0x81, 0x01}), 0);
  EXPECT_EQ(drain(&esisintrq), (std::vector<uint8_t>{0x18, 0x41, 0x03, 0x81, 0x01}));
  EXPECT_EQ(input({0x18, 0x41, 0x03, 0x00, 0x83, 0x02}), 0);
  EXPECT_EQ(drain(&esisintrq).size(), 6u);
  EXPECT_EQ(input({0x18, 0x71, 0xfe, 0xfe, 0x03, 0x82}), 0);
  EXPECT_EQ(drain(&esisintrq).size(), 6u);
  // A full queue takes the counts back.
  esisintrq.ifq_maxpkts = 0;
  const uint64_t before = in_packets(units_[0]);
  EXPECT_EQ(input({0x18, 0x41, 0x03, 0x81, 0x01}), ENOBUFS);
  EXPECT_EQ(in_packets(units_[0]), before);
  esisintrq.ifq_maxpkts = 100;
}

TEST_F(FrameInput, DlciZeroGoesToTheLmiQueueWithTheDeviceIndex) {
  EXPECT_EQ(input({0x00, 0x01, 0x03, 0x08, 0x00, 0x75}), 0);
  struct mbuf *m = ifq_dequeue(&fr_lmi_q);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->m_pkthdr.rcvif, 5u);
  m_freem(m);
  fr_lmi_q.ifq_maxpkts = 0;
  EXPECT_EQ(input({0x00, 0x01, 0x03, 0x08, 0x00, 0x75}), ENOBUFS);
  EXPECT_EQ(fr_lmi_q.ifq_drops, 1u);
  fr_lmi_q.ifq_maxpkts = 250;
  fr_lmi_q.ifq_drops = 0;
}

TEST_F(FrameInput, UnknownCircuitsDownUnitsAndShortFrames) {
  EXPECT_EQ(input({0x18, 0x91, 0x03, 0xcc, 0x45}), ENETDOWN);
  EXPECT_EQ(ifd_->ifd_input_noifl, 1u);
  units_[0]->ifl_status |= 0x2;
  EXPECT_EQ(input({0x18, 0x41, 0x03, 0xcc, 0x45}), ENETDOWN);
  units_[0]->ifl_status &= ~0x2u;
  EXPECT_EQ(ifd_->ifd_input_noifl, 1u) << "a down unit is not an unknown circuit";
  for (const std::vector<uint8_t> &f : std::vector<std::vector<uint8_t>>{{0x18}, {0x18, 0x41, 0x03}, {0x18, 0x50, 0x03, 0x03}}) {
    EXPECT_EQ(input(f), EINVAL);
  }
  EXPECT_EQ(ifd_->ifd_input_errors, 3u);
  EXPECT_TRUE(got.empty());
}

TEST_F(FrameInput, PppOverFrameRelayPassesLcpWhileDown) {
  units_[2]->ifl_status |= 0x8;  // PPP not open yet
  EXPECT_EQ(input({0x18, 0x81, 0x03, 0xcf, 0xc0, 0x21, 0x01}), 0);
  EXPECT_EQ(drain(&sppp_intrq), (std::vector<uint8_t>{0xc0, 0x21, 0x01}));
  const uint32_t drops = sppp_intrq.ifq_drops;
  EXPECT_EQ(input({0x18, 0x81, 0x03, 0xcf, 0x00, 0x21, 0x45}), 0);
  EXPECT_EQ(sppp_intrq.ifq_drops, drops + 1);
  EXPECT_TRUE(drain(&sppp_intrq).empty());
  EXPECT_EQ(input({0x18, 0x81, 0x03, 0xcc, 0x45}), EPROTONOSUPPORT);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "fr_ppp_input: so-0/0/0.2 header 0x03cc not supported\n");
  units_[2]->ifl_status &= ~0x8u;
  const uint32_t max = sppp_intrq.ifq_maxpkts;
  sppp_intrq.ifq_maxpkts = 0;
  EXPECT_EQ(input({0x18, 0x81, 0x03, 0xcf, 0x00, 0x21, 0x45}), ENOBUFS);
  EXPECT_EQ(kmem::log().back().second, "fr_ppp_input: so-0/0/0.2 QUEUE FULL\n");
  sppp_intrq.ifq_maxpkts = max;
}

}  // namespace
}  // namespace frtest
