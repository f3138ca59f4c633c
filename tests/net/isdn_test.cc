// ISDN D-channel units: the one unit of a D-channel device, and its frames
// queued for software interrupt 19 and handed to raw-interface protocol 2
// (the raw-interface input, the software-interrupt calls and unit changes
// are the wraps of pppoe_input_test.cc).

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_isdn.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

// The wraps behind these globals append to them across tests, so SetUp empties all three. A
// delivered pair holds the protocol and the frame length: one 30-byte frame shows up as
// {ISDN_RAW_PROTO, 30}.
extern std::vector<std::pair<int, int>> pppoe_test_delivered;
extern std::vector<int> pppoe_test_scheduled, pppoe_test_rate_exceeded;

namespace {

// The offset counts bytes into ifl_stats; memcpy reads the 64-bit counter without casting the
// pointer or relying on its alignment.
uint64_t stat(const ifl_t *l, unsigned off) {
  uint64_t v;
  memcpy(&v, l->ifl_stats + off, sizeof v);
  return v;
}

class isdn_dc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry and its methods live for the whole process, so they are set up only when no
    // earlier test has done it.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    isdn_sys_init(nullptr);
    while (struct mbuf *m = ifq_dequeue(&isdn_intrq)) m_freem(m);
    // The queue is global too. A count left by an earlier test would upset the exact figure of 10
    // drops checked below.
    isdn_intrq.ifq_drops = 0;
    pppoe_test_delivered.clear();
    pppoe_test_scheduled.clear();
    pppoe_test_rate_exceeded.clear();
    kmem::log().clear();
    dc_ = h_.device("dc-0/0/0", 40);
    dc_->ifd_mtu = 1500;
  }
  void TearDown() override {
    while (struct mbuf *m = ifq_dequeue(&isdn_intrq)) m_freem(m);
    // Each pass asks for the first unit again, because the delete has unlinked the previous one.
    // The family pointer is cleared first, since a unit with families refuses the delete with
    // EISCONN. A failed ASSERT returns, so the loop cannot spin on a unit that stays.
    while (ifl_t *l = ifl_findnext(dc_, nullptr)) {
      l->ifl_iffs = nullptr;
      ASSERT_EQ(isdn_dc_iflconfig(dc_, l, IFOP_DELETE, nullptr, nullptr), 0);
    }
  }
  // Link type 0 and encapsulation 0 stand for "not given": the unit then gets ISDN_DC_LINK_TYPE
  // and ISDN_DC_ENCAP.
  int add(ifl_t **out, uint8_t link = 0, uint8_t encap = 0, uint32_t flags = 0) {
    iflconfig_req r{};
    r.ilr_index = 700;
    r.ilr_status = flags;
    ifl_encap_rec e{};
    e.ier_link_type = link;
    e.ier_encap = encap;
    r.ilr_encap = &e;
    return isdn_dc_iflconfig(dc_, nullptr, IFOP_ADD, &r, out);
  }
  struct mbuf *frame(int len = 30) {
    std::vector<uint8_t> b(static_cast<size_t>(len), 0x08);
    return m_devget(b.data(), len, 0, 0, nullptr);
  }
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  iftest::hierarchy h_;
  ifd_t *dc_ = nullptr;
};

TEST_F(isdn_dc, OneUnitOfLinkType40AndEncapsulation60) {
  ifl_t *l = nullptr;
  EXPECT_EQ(add(&l, 41), EINVAL);
  EXPECT_TRUE(logged("isdn_dc_iflconfig: Invalid link type 41"));
  EXPECT_EQ(add(&l, 0, 61), EINVAL);
  EXPECT_TRUE(logged("isdn_dc_iflconfig: Invalid encapsulation 61"));
  ASSERT_EQ(add(&l), 0);
  EXPECT_EQ(l->ifl_link_type, ISDN_DC_LINK_TYPE);
  EXPECT_EQ(l->ifl_encap, ISDN_DC_ENCAP);
  EXPECT_EQ(l->ifl_mtu, 1500u);
  // The non-null start value shows that a refused add writes null to the caller's pointer.
  ifl_t *again = reinterpret_cast<ifl_t *>(1);
  EXPECT_EQ(add(&again, 40, 60), EEXIST);
  EXPECT_EQ(again, nullptr);
  iff_t fake{};
  l->ifl_iffs = &fake;
  EXPECT_EQ(isdn_dc_iflconfig(dc_, l, IFOP_DELETE, nullptr, nullptr), EISCONN);
  l->ifl_iffs = nullptr;
  EXPECT_EQ(isdn_dc_iflconfig(dc_, l, 9, nullptr, nullptr), 0);
}

TEST_F(isdn_dc, FramesAreQueuedCountedAndReachProtocol2) {
  EXPECT_EQ(isdn_dc_input(dc_, frame()), 0);
  EXPECT_EQ(isdn_intrq.ifq_npkts, 0u) << "no unit";
  ifl_t *l = nullptr;
  ASSERT_EQ(add(&l, 0, 0, 0x2), 0);
  EXPECT_EQ(isdn_dc_input(dc_, frame()), 0);
  EXPECT_EQ(isdn_intrq.ifq_npkts, 0u) << "a down unit";
  EXPECT_EQ(stat(l, IFSTAT_IPACKETS), 0u);
  // Status 0x2 kept the unit down; clearing it is enough for the next frame to be queued and
  // counted.
  l->ifl_status = 0;
  ASSERT_EQ(isdn_dc_input(dc_, frame(30)), 0);
  EXPECT_EQ(isdn_intrq.ifq_npkts, 1u);
  EXPECT_EQ(isdn_intrq.ifq_head->m_pkthdr.rcvif, l->ifl_index);
  EXPECT_EQ(stat(l, IFSTAT_IPACKETS), 1u);
  EXPECT_EQ(stat(l, IFSTAT_IBYTES), 30u);
  EXPECT_EQ(pppoe_test_scheduled, std::vector<int>{NETISR_ISDN});
  isdn_softintr(nullptr);
  EXPECT_EQ(pppoe_test_delivered, (std::vector<std::pair<int, int>>{{ISDN_RAW_PROTO, 30}}));
}

TEST_F(isdn_dc, ARunDeliversItsShareAndAFullQueueDrops) {
  ifl_t *l = nullptr;
  ASSERT_EQ(add(&l), 0);
  // Input returns 0 for dropped frames as well. Of 260 frames the queue takes 250 and the other 10
  // go to ifq_drops.
  for (int i = 0; i < 260; i++) ASSERT_EQ(isdn_dc_input(dc_, frame()), 0);
  EXPECT_EQ(isdn_intrq.ifq_npkts, 250u);
  EXPECT_EQ(isdn_intrq.ifq_drops, 10u);
  EXPECT_EQ(stat(l, IFSTAT_IPACKETS), 250u) << "drops are not counted on the unit";
  isdn_softintr(nullptr);
  // One run delivers 51 of the 250 frames and then reports the rate as exceeded, which leaves 199
  // undelivered when the unit is deleted.
  EXPECT_EQ(pppoe_test_delivered.size(), 51u);
  EXPECT_EQ(pppoe_test_rate_exceeded, std::vector<int>{NETISR_ISDN});
  // Frames of a unit that went are released.
  ifl_t *gone = l;
  ASSERT_EQ(isdn_dc_iflconfig(dc_, gone, IFOP_DELETE, nullptr, nullptr), 0);
  pppoe_test_delivered.clear();
  isdn_softintr(nullptr);
  EXPECT_TRUE(pppoe_test_delivered.empty());
  EXPECT_EQ(isdn_intrq.ifq_npkts, 0u);
}

}  // namespace
