// Inverse ARP on frame-relay units: answers, refusals and their counters,
// and the periodic request, over a hand-made unit whose device records
// what it is asked to send.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "net/if_fr.h"
#include "net/raw_if.h"
#include "netinet/in_var.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

// The address every unit's IPv4 family reports (the line test sets it too).
uint32_t frame_unit_address = 0;

namespace {

struct sent_frame {
  std::vector<uint8_t> bytes;
  uint32_t out_ifl;
  ifl_idx_t rcvif;
};
std::vector<sent_frame> sent;
int output(ifd_t *, struct mbuf *m) {
  sent_frame f;
  f.bytes.resize(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, f.bytes.data());
  f.out_ifl = RAW_IF_OUT_IFL(m);
  f.rcvif = m->m_pkthdr.rcvif;
  sent.push_back(f);
  m_freem(m);
  return 0;
}

uint32_t &unit_address = frame_unit_address;  // network order; 0: the family has none
std::vector<int> timeouts;

}  // namespace

extern "C" {
bool __wrap_in_ifa_local(const ifa_t *, struct in_addr *out) {
  if (unit_address == 0) return false;
  out->s_addr = unit_address;
  return true;
}
struct callout_handle __wrap_timeout(timeout_t *, void *, int ticks) {
  timeouts.push_back(ticks);
  return {};
}
}

namespace {

constexpr uint8_t kDlci100[2] = {0x18, 0x41};

class FrameInarp : public ::testing::Test {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    sent.clear();
    timeouts.clear();
    unit_address = htonl(0x0a000002);  // 10.0.0.2
    ifd_ = h_.device("so-0/0/0", 5);
    ifd_->ifd_ops.output = output;
    ifl_ = h_.unit(ifd_, 0, 70);
    ifl_->ifl_status = FR_IFL_INARP;
    ifl_->ifl_fr_hdlci = 0x4118;  // DLCI 100: 0x18 0x41
    inet_ = h_.family(ifl_, IF_AF_INET);
    (void)h_.address(inet_, nullptr);
  }

  // A message as it reaches fr_arp, the frame-relay header removed.
  static std::vector<uint8_t> request(uint16_t hw = 0x000f, uint16_t proto = 0x0800, uint8_t hlen = 2,
                                      uint8_t plen = 4, uint16_t op = 8) {
    return {static_cast<uint8_t>(hw >> 8), static_cast<uint8_t>(hw), static_cast<uint8_t>(proto >> 8),
            static_cast<uint8_t>(proto), hlen, plen, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op),
            0x00, 0x00, 10, 0, 0, 1,  // sender: no hardware address, 10.0.0.1
            0x18, 0x41, 0, 0, 0, 0};  // target: the DLCI, no protocol address
  }
  static struct mbuf *packet(const std::vector<uint8_t> &b) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_data += 16;  // leading room, as a stripped frame leaves it
    memcpy(mtod(m, uint8_t *), b.data(), b.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(b.size());
    return m;
  }
  uint32_t stat(fr_arp_stat s) const { return ifl_->ifl_fr_arp_stats[s]; }

  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr;
  ifl_t *ifl_ = nullptr;
  iff_t *inet_ = nullptr;
};

TEST_F(FrameInarp, RequestFromTenDotOneIsAnsweredWithTheUnitsAddress) {
  fr_arp(packet(request()), ifl_);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t> want = {
      0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x08, 0x06,  // routed SNAP, PID 0x0806
      0x00, 0x0f, 0x08, 0x00, 2, 4, 0x00, 9,                        // frame relay, IPv4, reply
      0x00, 0x00, 10, 0, 0, 2,                                      // sender: this unit, 10.0.0.2
      0x18, 0x41, 10, 0, 0, 1};                                     // target: our octets, the asker
  EXPECT_EQ(sent[0].bytes, want);
  EXPECT_EQ(sent[0].out_ifl, 70u);
  EXPECT_EQ(sent[0].rcvif, null_ifl_idx);
  EXPECT_EQ(stat(FR_ARP_RCVD), 1u);
  EXPECT_EQ(stat(FR_ARP_REPLIES), 1u);
}

// A request that reaches the unit spread over buffers, as the engine's
// frames can after their headers are stripped, is answered like one in a
// single buffer.
TEST_F(FrameInarp, RequestSpreadOverBuffersIsAnswered) {
  const std::vector<uint8_t> r = request();
  for (size_t first : {size_t{0}, size_t{7}}) {
    SCOPED_TRACE(first);
    sent.clear();
    struct mbuf *m = packet(std::vector<uint8_t>(r.begin(), r.begin() + static_cast<long>(first)));
    ASSERT_NE(m, nullptr);
    struct mbuf *rest = m_getone(M_NOWAIT, MT_DATA);
    ASSERT_NE(rest, nullptr);
    memcpy(mtod(rest, uint8_t *), r.data() + first, r.size() - first);
    rest->m_len = static_cast<int32_t>(r.size() - first);
    m->m_next = rest;
    m->m_pkthdr.len = static_cast<int32_t>(r.size());
    fr_arp(m, ifl_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 30u);
    EXPECT_EQ(sent[0].bytes[17], 9) << "a reply";
  }
  EXPECT_EQ(stat(FR_ARP_REPLIES), 2u);
  EXPECT_EQ(stat(FR_ARP_SHORT), 0u);
}

TEST_F(FrameInarp, ReplyToAUnitWithoutAddressCarriesZeroes) {
  unit_address = 0;
  fr_arp(packet(request()), ifl_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 20, sent[0].bytes.begin() + 24),
            (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(FrameInarp, EachRefusalCountsInItsOwnCounterAndSendsNothing) {
  struct c {
    const char *what;
    std::vector<uint8_t> msg;
    uint32_t flags;
    bool inet;
    fr_arp_stat counter;
  };
  std::vector<uint8_t> shortmsg = request();
  shortmsg.resize(19);
  const c cases[] = {
      {"inverse ARP off", request(), 0, true, FR_ARP_REFUSED},
      {"no IPv4 family", request(), FR_IFL_INARP, false, FR_ARP_NOINET},
      {"19 octets", shortmsg, FR_IFL_INARP, true, FR_ARP_SHORT},
      {"Ethernet hardware", request(0x0001), FR_IFL_INARP, true, FR_ARP_REFUSED},
      {"IPv6 protocol", request(0x000f, 0x86dd), FR_IFL_INARP, true, FR_ARP_PROTO},
      {"operation 1", request(0x000f, 0x0800, 2, 4, 1), FR_IFL_INARP, true, FR_ARP_REFUSED},
      {"protocol length 16", request(0x000f, 0x0800, 2, 16), FR_IFL_INARP, true, FR_ARP_PLEN},
      {"hardware length 4", request(0x000f, 0x0800, 4, 4), FR_IFL_INARP, true, FR_ARP_HLEN},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    ifd_t *d = h_.device(std::string("so-1/0/") + std::to_string(&k - cases), static_cast<uint16_t>(10 + (&k - cases)));
    d->ifd_ops.output = output;
    ifl_t *l = h_.unit(d, 0, static_cast<uint32_t>(100 + (&k - cases)));
    l->ifl_status = k.flags;
    if (k.inet) (void)h_.family(l, IF_AF_INET);
    fr_arp(packet(k.msg), l);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(l->ifl_fr_arp_stats[FR_ARP_RCVD], 1u);
    for (int s = FR_ARP_REPLIES; s <= FR_ARP_SPARE2; s++)
      EXPECT_EQ(l->ifl_fr_arp_stats[s], s == k.counter ? 1u : 0u) << "counter " << s;
  }
}

TEST_F(FrameInarp, RepliesAreOnlyCounted) {
  fr_arp(packet(request(0x000f, 0x0800, 2, 4, 9)), ifl_);
  std::vector<uint8_t> odd = request(0x000f, 0x0800, 2, 16, 9);
  fr_arp(packet(odd), ifl_);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(stat(FR_ARP_RCVD), 2u);
  EXPECT_EQ(stat(FR_ARP_SHORT), 1u) << "the reply with a 16-octet protocol address";
  EXPECT_EQ(stat(FR_ARP_REPLIES), 0u);
}

TEST_F(FrameInarp, NoPacketCountsAShortMessage) {
  fr_arp(nullptr, ifl_);
  EXPECT_EQ(stat(FR_ARP_RCVD), 1u);
  EXPECT_EQ(stat(FR_ARP_SHORT), 1u);
  fr_arp(packet(request()), nullptr);  // no unit: dropped, nothing to count on
  EXPECT_TRUE(sent.empty());
}

TEST_F(FrameInarp, RequestCarriesTheDlciAndTheUnitsAddress) {
  fr_arp_send_request(ifl_, kDlci100);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t> want = {0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x08, 0x06,
                                     0x00, 0x0f, 0x08, 0x00, 2,    4,    0x00, 8,    0x00, 0x00,
                                     10,   0,    0,    2,    0x18, 0x41, 0,    0,    0,    0};
  EXPECT_EQ(sent[0].bytes, want);
  EXPECT_EQ(sent[0].out_ifl, 70u);
}

TEST_F(FrameInarp, PeriodicRequestEveryFiftySecondsSkipsDlci50AndDce) {
  fr_do_send_test(ifl_);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0], hz * 50);
  ifl_->ifl_fr_hdlci = 0x210c;  // DLCI 50: 0x0c 0x21
  fr_do_send_test(ifl_);
  ifl_->ifl_fr_hdlci = 0x4118;
  ifd_->ifd_options |= FR_KA_DCE;
  fr_do_send_test(ifl_);
  ifd_->ifd_options = 0;
  ifl_->ifl_status = 0;
  fr_do_send_test(ifl_);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(timeouts.size(), 1u);
}

}  // namespace
