// PPPoE traffic on hand-made units: discovery frames queued and handed to
// raw-interface protocol 1, discovery output with the underlying header,
// session frames stripped for PPP input, and the idle list and timer with
// its activity reports. What leaves for other layers is caught by wraps.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/atm_test_dev.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_atm.h"
#include "net/if_pppoe_var.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/syslog.h"
#include "vm/kmem_test_util.h"

// Shared with the unit and D-channel tests.
std::vector<ifl_t *> pppoe_test_ppp_deleted;
std::vector<std::pair<int, int>> pppoe_test_delivered;  // protocol, length
std::vector<int> pppoe_test_scheduled, pppoe_test_rate_exceeded;
std::vector<std::pair<ifl_t *, uint32_t>> pppoe_test_changes;
std::vector<std::pair<timeout_t *, int>> pppoe_test_timeouts;  // function, ticks
std::vector<ifl_t *> pppoe_test_ppp_added;

namespace {

// Short names for the shared recorders above. The references are bound after those vectors are
// defined in the same file, so they are valid before a test body runs.
std::vector<std::pair<int, int>> &delivered = pppoe_test_delivered;
std::vector<int> &scheduled = pppoe_test_scheduled, &rate_exceeded = pppoe_test_rate_exceeded;
std::vector<std::pair<ifl_t *, uint32_t>> &changes = pppoe_test_changes;
std::vector<ifl_t *> &ppp_deleted = pppoe_test_ppp_deleted;
std::vector<std::pair<ifl_t *, int>> l1ready;
// Counts calls of the timeout wrap. The idle-list test uses it to show that one timer serves the
// whole list.
int timers_armed;
std::vector<std::vector<uint8_t>> sent;
// A nonzero value makes capture_output refuse the frame with that error. SetUp puts it back to 0.
int send_result;

}  // namespace

extern "C" {
// The wrap takes over the mbuf as the real consumer would, so the length has to be read before the
// chain is freed.
void __wrap_raw_if_input(struct mbuf *m, int proto) {
  delivered.emplace_back(proto, m->m_pkthdr.len);
  m_freem(m);
}
// Only notes the request. No software interrupt follows, so a test has to call pppoeintr itself to
// move queued frames on.
void __wrap_netisr_schedule(int num) { scheduled.push_back(num); }
void __wrap_netisr_rate_exceeded(int num) { rate_exceeded.push_back(num); }
void __wrap_ifl_change(ifl_t *ifl, uint32_t bits) { changes.emplace_back(ifl, bits); }
void __wrap_sppp_ifl_delete_common(ifl_t *ifl) { ppp_deleted.push_back(ifl); }
void __wrap_uppp_ifl_set_l1ready(ifl_t *ifl, int ready) { l1ready.emplace_back(ifl, ready); }
// Nothing is armed. The handler runs only when a test calls it, which makes one call stand for one
// timer tick.
struct callout_handle __wrap_timeout(timeout_t *fn, void *, int ticks) {
  timers_armed++;
  pppoe_test_timeouts.emplace_back(fn, ticks);
  return {};
}
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
void __wrap_sppp_ifl_add_common(ifd_t *, ifl_t *ifl, uint32_t, const struct sppp_ka_values *) {
  pppoe_test_ppp_added.push_back(ifl);
}
}

namespace {

// Stands in for a driver's output routine. The octets are copied out before the chain is freed,
// and the chain is freed on the error path too, so a refused frame leaves nothing behind and is
// not added to `sent`.
int capture_output(ifd_t *, struct mbuf *m) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  if (send_result != 0) return send_result;
  sent.push_back(b);
  return 0;
}

// Reads one 64-bit counter at a byte offset. The block is a plain octet array, so memcpy avoids
// assuming any alignment.
uint64_t stat(const uint8_t *stats, unsigned off) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  return v;
}

// An Ethernet frame of `len` octets with `type` (behind a 0x8100 tag when
// tagged), its payload octets numbered.
std::vector<uint8_t> ether(int len, uint16_t type, bool tagged = false) {
  std::vector<uint8_t> b(static_cast<size_t>(len));
  // The cast wraps the numbering after 255, so a longer frame repeats the pattern.
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
  // The type follows the two 6-octet addresses. With a tag, octets 12 and 13 become 0x8100, 14 and
  // 15 keep their numbers as the tag's control field, and the type moves to 16.
  size_t at = 12;
  if (tagged && b.size() >= 18) {
    b[12] = 0x81;
    b[13] = 0x00;
    at = 16;
  }
  // A frame too short for a type is returned with its numbering only, which lets callers build
  // runts.
  if (b.size() >= at + 2) {
    b[at] = static_cast<uint8_t>(type >> 8);
    b[at + 1] = static_cast<uint8_t>(type);
  }
  return b;
}

// `rcvif` is the interface index stored with the packet. The session tests pass the PPPoE unit's
// index here, since pppoe_input itself is given only the device.
struct mbuf *mb(const std::vector<uint8_t> &b, uint32_t rcvif) {
  return m_devget(b.data(), static_cast<int>(b.size()), 0, rcvif, nullptr);
}

class pppoe_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pppoe_init(nullptr);
    // The PPP input queue is a global that outlives each test, so its mutex and limits are set up
    // once per process and not again for later tests.
    if (!mtx_initialized(&sppp_intrq.ifq_mtx)) {
      mtx_init(&sppp_intrq.ifq_mtx, "sppp_intrq", nullptr, MTX_DEF);
      sppp_intrq.ifq_maxlen = 50000;
      sppp_intrq.ifq_maxpkts = 100;
    }
    while (struct mbuf *m = ifq_dequeue(&pppoe_intrq)) m_freem(m);
    while (struct mbuf *m = ifq_dequeue(&sppp_intrq)) m_freem(m);
    // The recorders are globals as well. Without clearing them, a test comparing whole vectors
    // would see entries of the test before it.
    delivered.clear();
    scheduled.clear();
    rate_exceeded.clear();
    changes.clear();
    ppp_deleted.clear();
    l1ready.clear();
    sent.clear();
    send_result = 0;
    timers_armed = 0;
    kmem::log().clear();
    eth_ = h_.device("ge-0/0/0", 20);
    // From here on, whatever is sent through ge-0/0/0 ends in `sent` or is refused with
    // `send_result`.
    eth_->ifd_ops.output = capture_output;
    ueth_ = h_.unit(eth_, 5, 200);
    ueth_->ifl_link_type = 3;
    ueth_->ifl_encap = PPPOE_UENCAP_ETHER;
    // The counters live in the fixture, so a test can read them directly after output through the
    // unit.
    ueth_->ifl_stats = ustats_;
    pp0_ = h_.device("pp0", 21);
  }
  void TearDown() override {
    // Units leave the idle list first, while their PPPoE part is still reachable through
    // ifl_pppoe. The loop after this one cuts that pointer, because the part belongs to `units_`,
    // which is destroyed before `h_`.
    for (auto &u : units_)
      if (u.ifl->ifl_pppoe->pi_on_list) pppoe_remove_from_list(u.ifl->ifl_index);
    for (auto &u : units_) u.ifl->ifl_pppoe = nullptr;
    while (struct mbuf *m = ifq_dequeue(&pppoe_intrq)) m_freem(m);
    while (struct mbuf *m = ifq_dequeue(&sppp_intrq)) m_freem(m);
    // The timer's state is global. Resetting it makes the next run count from 1 and start at the
    // head of the list, which the share test relies on between its rows.
    pppoe_next_index = 0;
    pppoe_timer_running = 0;
    pppoe_timer_count = 0;
  }
  // A PPPoE unit whose established session runs over ge-0/0/0.5.
  ifl_t *session(uint32_t subunit, uint32_t index, uint32_t idle = 0) {
    // The deque keeps earlier records in place when it grows. That matters because the unit and
    // its PPPoE part hold pointers into the record.
    units_.emplace_back();
    rec &r = units_.back();
    r.ifl = h_.unit(pp0_, subunit, index);
    r.ifl->ifl_link_type = PPPOE_LINK_TYPE;
    r.ifl->ifl_encap = PPPOE_ENCAP;
    // Offset by one so that subunit 0 does not get session id 0. The highest subunit used here,
    // 20009, still fits in 16 bits.
    r.sess.ps_id = static_cast<uint16_t>(subunit + 1);
    r.sess.ps_idle_timeout = idle;
    // The name is stored without a terminator and its length kept apart. Name and unit number
    // together select ge-0/0/0.5, so a test can point the session elsewhere by changing these
    // fields.
    memcpy(r.sess.ps_udev, "ge-0/0/0", 8);
    r.sess.ps_udev_len = 8;
    r.sess.ps_uunit = 5;
    r.sess.ps_established = 1;
    r.sess.ps_ppp_active = 1;
    r.part.pi_sess = &r.sess;
    r.ifl->ifl_pppoe = &r.part;
    // The unit's counters are the session's own block, so writing through ifl_stats imitates
    // traffic counted for the session.
    r.ifl->ifl_stats = r.sess.ps_stats;
    return r.ifl;
  }
  // Searches the log for a part of a message. Entries stay until the log is cleared, so clear it
  // first when an earlier step could have written the same text.
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  struct rec {
    ifl_t *ifl = nullptr;
    pppoe_session sess{};
    pppoe_ifl part{};
  };
  iftest::hierarchy h_;
  // Declared after `h_` and therefore destroyed before it, which is why TearDown has to detach the
  // records from their units.
  std::deque<rec> units_;
  ifd_t *eth_ = nullptr, *pp0_ = nullptr;
  ifl_t *ueth_ = nullptr;
  uint8_t ustats_[IFD_STATS_SIZE] = {};
};

// ---- discovery ----

TEST_F(pppoe_fixture, PppoeDiscoveryFramesAreQueuedByTypeAndLength) {
  struct row {
    const char *name;
    int len;
    uint16_t type;
    bool tagged;
    bool queued;
    // Expected count of unknown protocols on the underlying device. A runt is logged but not
    // counted here, while a wrong type is counted.
    int unknown;
  };
  const row rows[] = {
      {"20 octets too small", 20, PPPOE_ETHERTYPE_DISC, false, false, 0},
      {"21 octets queued", 21, PPPOE_ETHERTYPE_DISC, false, true, 0},
      {"behind a VLAN tag", 60, PPPOE_ETHERTYPE_DISC, true, true, 0},
      {"session type", 60, PPPOE_ETHERTYPE_SESS, false, false, 1},
      {"IPv4", 60, 0x0800, false, false, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kmem::log().clear();
    scheduled.clear();
    eth_->ifd_input_noproto = 0;
    // Rows do not drain the queue, so each one is measured against the depth it found.
    const uint32_t before = pppoe_intrq.ifq_npkts;
    pppoe_control_input(ueth_, mb(ether(r.len, r.type, r.tagged), ueth_->ifl_index));
    EXPECT_EQ(pppoe_intrq.ifq_npkts, before + (r.queued ? 1 : 0));
    EXPECT_EQ(scheduled, r.queued ? std::vector<int>{NETISR_PPPOE} : std::vector<int>{});
    EXPECT_EQ(eth_->ifd_input_noproto, static_cast<uint64_t>(r.unknown));
    if (r.len <= 20) EXPECT_TRUE(logged("pppoe_control_input: packet too small ge-0/0/0.5 20"));
  }
  // The two queued rows come out in the order they went in. The tagged frame is still 60 octets
  // long, so the tag has not been taken off before delivery.
  pppoeintr(nullptr);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], std::make_pair(PPPOE_RAW_PROTO, 21));
  EXPECT_EQ(delivered[1], std::make_pair(PPPOE_RAW_PROTO, 60));
}

TEST_F(pppoe_fixture, PppoeDiscoveryQueueLimitsAndRunShare) {
  // Three frames more than the queue holds: the surplus is dropped and counted, and the depth
  // stays at the limit.
  for (int i = 0; i < pppoeqmaxlen + 3; i++)
    pppoe_control_input(ueth_, mb(ether(40, PPPOE_ETHERTYPE_DISC), ueth_->ifl_index));
  EXPECT_EQ(pppoe_intrq.ifq_npkts, static_cast<uint32_t>(pppoeqmaxlen));
  EXPECT_EQ(pppoe_intrq.ifq_drops, 3u);
  pppoeintr(nullptr);
  // One run stops early and reports the rate instead of emptying the queue. What is left is freed
  // by TearDown.
  EXPECT_EQ(delivered.size(), static_cast<size_t>(pppoe_max_intr_pkts + 1)) << "the run's share plus one";
  EXPECT_EQ(rate_exceeded, std::vector<int>{NETISR_PPPOE});
  // The drop counter belongs to the global queue and SetUp does not clear it, so it is put back
  // here for later tests.
  pppoe_intrq.ifq_drops = 0;
}

TEST_F(pppoe_fixture, PppoeDiscoveryRunReportsANegativeByteCountOnce) {
  pppoe_control_input(ueth_, mb(ether(40, PPPOE_ETHERTYPE_DISC), ueth_->ifl_index));
  ASSERT_EQ(pppoe_intrq.ifq_npkts, 1u);
  // Taking the 40-octet frame from a count of 10 gives 10 - 40 = -30, the number in the expected
  // message. The frame itself is still delivered.
  pppoe_intrq.ifq_len = 10;  // a producer that counted fewer bytes than it queued
  const std::string out = kernel_output([] { pppoeintr(nullptr); });
  EXPECT_EQ(out, "ifq_len? -30");
  EXPECT_EQ(delivered.size(), 1u);
  pppoe_intrq.ifq_len = 0;
}

TEST_F(pppoe_fixture, PppoeDiscoveryOutputGoesThroughTheUnderlyingDevice) {
  struct mbuf *m = mb(ether(40, PPPOE_ETHERTYPE_DISC), 0);
  // The output unit travels in the mbuf, not as an argument. No unit has index 999, so the lookup
  // fails with ENOENT.
  RAW_IF_OUT_IFL(m) = 999;
  EXPECT_EQ(pppoe_proto_output(m, nullptr), ENOENT);
  EXPECT_EQ(pppoe_proto_output(nullptr, nullptr), ENOBUFS);

  m = mb(ether(40, PPPOE_ETHERTYPE_DISC), 0);
  RAW_IF_OUT_IFL(m) = ueth_->ifl_index;
  ASSERT_EQ(pppoe_proto_output(m, nullptr), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ether(40, PPPOE_ETHERTYPE_DISC)) << "an Ethernet unit needs no header in front";
  EXPECT_EQ(stat(ustats_, IFSTAT_OPACKETS), 1u);
  EXPECT_EQ(stat(ustats_, IFSTAT_OBYTES), 40u);

  // The device now refuses the frame. Its error comes back to the caller unchanged, and the packet
  // counter stays at 1 from the send before.
  send_result = ENOBUFS;
  m = mb(ether(40, PPPOE_ETHERTYPE_DISC), 0);
  RAW_IF_OUT_IFL(m) = ueth_->ifl_index;
  EXPECT_EQ(pppoe_proto_output(m, nullptr), ENOBUFS);
  EXPECT_EQ(stat(ustats_, IFSTAT_OPACKETS), 1u) << "a refused frame is not counted";
}

// ---- session input ----

TEST_F(pppoe_fixture, PppoeSessionFramesLoseTheirHeaders) {
  ifl_t *s = session(1, 301);
  struct row {
    const char *name;
    std::vector<uint8_t> frame;
    int left;  // octets queued for PPP, -1 dropped as unknown
  };
  // An untagged frame loses 14 octets of Ethernet header and 6 of PPPoE header, so 64 leaves 44. A
  // tag takes 4 more and leaves 40. Exactly 20 octets is refused, as nothing would follow the
  // headers.
  const row rows[] = {
      {"untagged", ether(64, PPPOE_ETHERTYPE_SESS), 64 - 20},
      {"tagged", ether(64, PPPOE_ETHERTYPE_SESS, true), 64 - 24},
      {"discovery type", ether(64, PPPOE_ETHERTYPE_DISC), -1},
      {"20 octets", ether(20, PPPOE_ETHERTYPE_SESS), -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Both devices are cleared, but a dropped session frame is counted on pp0, the device
    // pppoe_input was called for.
    eth_->ifd_input_noproto = pp0_->ifd_input_noproto = 0;
    const uint32_t before = sppp_intrq.ifq_npkts;
    EXPECT_EQ(pppoe_input(pp0_, mb(r.frame, s->ifl_index)), 0);
    if (r.left < 0) {
      EXPECT_EQ(sppp_intrq.ifq_npkts, before);
      EXPECT_EQ(pp0_->ifd_input_noproto, 1u);
      continue;
    }
    ASSERT_EQ(sppp_intrq.ifq_npkts, before + 1);
    // The frame just queued is at the tail, as earlier rows are still in front of it.
    EXPECT_EQ(sppp_intrq.ifq_tail->m_pkthdr.len, r.left);
  }
  EXPECT_TRUE(logged("pppoe_input: PPPoE: Wrong packet length 20"));
  // Only the two accepted rows are counted, with their stripped lengths: 44 and 40 octets.
  EXPECT_EQ(stat(s->ifl_stats, IFSTAT_IPACKETS), 2u);
  EXPECT_EQ(stat(s->ifl_stats, IFSTAT_IBYTES), static_cast<uint64_t>(44 + 40));
  // The kernel's own share is kept beside the interface counter. Both stand at 2 here, and
  // pppoe_stats_changed reports no change.
  EXPECT_EQ(s->ifl_pppoe->pi_krecv, 2u);
  EXPECT_FALSE(pppoe_stats_changed(s)) << "frames the kernel received are no activity";
}

TEST_F(pppoe_fixture, PppoeSessionOverAtmTakesEitherBridgedPrefix) {
  ifd_t *atm = h_.device("at-0/1/0", 22);
  atm->ifd_atm_ops = &atmtest::driver_ops;  // the hosted driver answers its operations
  ifl_t *vc = h_.unit(atm, 7, 220);
  vc->ifl_link_type = 1;
  vc->ifl_encap = PPPOE_UENCAP_ATM_LLC;
  ifl_t *s = session(2, 302);
  // Moves the session just made from ge-0/0/0.5 to at-0/1/0.7. Both names have 8 characters, so
  // the stored length needs no change.
  memcpy(units_.back().sess.ps_udev, "at-0/1/0", 8);
  units_.back().sess.ps_uunit = 7;
  const int ah = atm_hdr_len(atm);
  // Builds the receive layout: the adapter's ATM header as zeros, the 10 octets passed in, then a
  // 60-octet Ethernet frame of the session type.
  auto framed = [&](std::initializer_list<uint8_t> llc) {
    std::vector<uint8_t> b(static_cast<size_t>(ah), 0);
    b.insert(b.end(), llc);
    std::vector<uint8_t> e = ether(60, PPPOE_ETHERTYPE_SESS);
    b.insert(b.end(), e.begin(), e.end());
    return b;
  };
  const uint32_t before = sppp_intrq.ifq_npkts;
  // The ten octets are the LLC header aa aa 03, the bridging OUI 00 80 c2, a protocol id and two
  // pad octets. Protocol ids 00 01 and 00 07 mean bridged Ethernet with and without a preserved
  // FCS, and both are accepted.
  EXPECT_EQ(pppoe_input(pp0_, mb(framed({0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x01, 0, 0}), s->ifl_index)), 0);
  EXPECT_EQ(pppoe_input(pp0_, mb(framed({0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0, 0}), s->ifl_index)), 0);
  // The pad octets are not read, with or without FCS.
  EXPECT_EQ(pppoe_input(pp0_, mb(framed({0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x5a, 1}), s->ifl_index)), 0);
  EXPECT_EQ(pppoe_input(pp0_, mb(framed({0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x01, 0x5a, 1}), s->ifl_index)), 0);
  EXPECT_EQ(sppp_intrq.ifq_npkts, before + 4);
  // The last frame had the id with FCS and still gives 60 - 20 = 40, so the ATM and LLC octets go
  // from the front and nothing is cut from the end.
  EXPECT_EQ(sppp_intrq.ifq_tail->m_pkthdr.len, 60 - 20);
  EXPECT_EQ(pp0_->ifd_input_noproto, 0u);
  EXPECT_EQ(pppoe_input(pp0_, mb(framed({0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x0e, 0, 0}), s->ifl_index)), 0);
  EXPECT_EQ(sppp_intrq.ifq_npkts, before + 4);
  EXPECT_EQ(pp0_->ifd_input_noproto, 1u) << "another prefix counts an unknown protocol";
}

TEST_F(pppoe_fixture, PppoeSessionInputOnDownOrMissingUnits) {
  ifl_t *s = session(3, 303);
  const uint32_t before = sppp_intrq.ifq_npkts;
  // Each down bit is set alone, tried and cleared again, so every step adds exactly one to the
  // unknown-protocol count and names its own cause.
  s->ifl_status |= 0x2;
  EXPECT_EQ(pppoe_input(pp0_, mb(ether(64, PPPOE_ETHERTYPE_SESS), s->ifl_index)), 0);
  EXPECT_EQ(pp0_->ifd_input_noproto, 1u);
  s->ifl_status &= ~0x2u;
  ueth_->ifl_status |= 0x1;
  EXPECT_EQ(pppoe_input(pp0_, mb(ether(64, PPPOE_ETHERTYPE_SESS), s->ifl_index)), 0);
  EXPECT_EQ(pp0_->ifd_input_noproto, 2u);
  ueth_->ifl_status &= ~0x1u;
  // The devices' down bits are their status words; a running device passes.
  eth_->ifd_flags |= IFDF_RUNNING;
  pp0_->ifd_flags |= IFDF_RUNNING;
  const uint32_t queued = sppp_intrq.ifq_npkts;
  EXPECT_EQ(pppoe_input(pp0_, mb(ether(64, PPPOE_ETHERTYPE_SESS), s->ifl_index)), 0);
  EXPECT_EQ(sppp_intrq.ifq_npkts, queued + 1) << "a running device carries the session";
  EXPECT_EQ(pp0_->ifd_input_noproto, 2u);
  // Two bits on the underlying device bring the count from 2 to 4, and the PPPoE device's bit
  // below makes it 5.
  for (uint32_t bit : {0x1u, 0x2u}) {
    eth_->ifd_status |= bit;
    EXPECT_EQ(pppoe_input(pp0_, mb(ether(64, PPPOE_ETHERTYPE_SESS), s->ifl_index)), 0);
    eth_->ifd_status &= ~bit;
  }
  pp0_->ifd_status |= 0x2;
  EXPECT_EQ(pppoe_input(pp0_, mb(ether(64, PPPOE_ETHERTYPE_SESS), s->ifl_index)), 0);
  pp0_->ifd_status &= ~0x2u;
  EXPECT_EQ(pp0_->ifd_input_noproto, 5u) << "an underlying device down or hard down, or the PPPoE device down";
  EXPECT_EQ(sppp_intrq.ifq_npkts, queued + 1);
  // Takes out the one frame accepted above, so the last check can compare with the depth at the
  // start.
  m_freem(ifq_dequeue(&sppp_intrq));
  units_.back().sess.ps_uunit = 77;
  EXPECT_EQ(pppoe_input(pp0_, mb(ether(64, PPPOE_ETHERTYPE_SESS), s->ifl_index)), 0);
  EXPECT_EQ(pp0_->ifd_input_noproto, 5u) << "no underlying unit: released uncounted";
  EXPECT_EQ(sppp_intrq.ifq_npkts, before);
}

// ---- idle list and timer ----

TEST_F(pppoe_fixture, PppoeIdleListTakesOnlyEstablishedSessionsWithATimeout) {
  ifl_t *a = session(10, 310, 5);
  ifl_t *b = session(11, 311, 0);
  ifl_t *c = session(12, 312, 5);
  units_.back().sess.ps_established = 0;
  pppoe_add_to_list(a->ifl_index);
  // Adding a listed unit again changes nothing: the node count below stays at 1.
  pppoe_add_to_list(a->ifl_index);
  pppoe_add_to_list(b->ifl_index);
  pppoe_add_to_list(c->ifl_index);
  // An ordinary Ethernet unit has no PPPoE part and is passed over like the two unsuitable
  // sessions.
  pppoe_add_to_list(ueth_->ifl_index);
  EXPECT_EQ(pppoe_total_node_count, 1u);
  EXPECT_EQ(pppoe_find_ifl_in_list(a->ifl_index), a);
  EXPECT_EQ(pppoe_find_ifl_in_list(b->ifl_index), nullptr);
  // A new entry starts with both engine and kernel marked active, so both have to report idle
  // before the session can expire.
  EXPECT_EQ(a->ifl_pppoe->pi_bits, PPPOE_ACT_ENGINE | PPPOE_ACT_KERNEL);
  EXPECT_EQ(timers_armed, 1);
  EXPECT_EQ(pppoe_timer_running, 1);
  pppoe_remove_from_list(a->ifl_index);
  EXPECT_EQ(pppoe_total_node_count, 0u);
  // The handler, not the removal, stops the timer: it finds the list empty, clears the running
  // flag and does not arm itself again.
  pppoe_idle_timeout_handler(nullptr);
  EXPECT_EQ(pppoe_timer_running, 0) << "an empty list stops the timer";
  EXPECT_EQ(pppoe_timer_count, 0u);
  EXPECT_EQ(timers_armed, 1);
}

TEST_F(pppoe_fixture, PppoeIdleTimerChecksAShareOfTheListEachRun) {
  struct row {
    int units;
    int share;
  };
  // The share depends on the length of the list: 1000 units give 50 checks a run, 100 give 20, and
  // a list of 10 is covered completely.
  const row rows[] = {{1000, 50}, {100, 20}, {10, 10}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.units);
    // The row's number times 10000 keeps subunits and indexes apart. Row 0 uses indexes 1000 to
    // 1999, row 1 starts at 11000 and row 2 at 21000.
    const uint32_t base = 10000u * static_cast<uint32_t>(&r - rows);
    for (int i = 0; i < r.units; i++)
      pppoe_add_to_list(session(base + static_cast<uint32_t>(i), 1000 + base + static_cast<uint32_t>(i), 3600)->ifl_index);
    pppoe_idle_timeout_handler(nullptr);
    int checked = 0;
    // A checked unit is stamped with the run's count, so the value 1 marks those the first run
    // reached.
    for (auto &u : units_) checked += u.ifl->ifl_pppoe->pi_last_check == 1;
    EXPECT_EQ(checked, r.share);
    // After a partial run the index names the first unit not yet checked. It is 0 when the run
    // covered the list.
    EXPECT_EQ(pppoe_next_index, r.share < r.units ? units_[static_cast<size_t>(r.share)].ifl->ifl_index : 0u);
    if (r.share < r.units) {
      pppoe_idle_timeout_handler(nullptr);
      EXPECT_EQ(units_[static_cast<size_t>(r.share)].ifl->ifl_pppoe->pi_last_check, 2u) << "the next run resumes";
    }
    // Run by hand so the next row starts with an empty list and a fresh timer. It must come before
    // the records are cleared, because it finds the listed units through them.
    TearDown();
    units_.clear();
  }
}

TEST_F(pppoe_fixture, PppoeIdleExpiryNeedsBothKernelAndEngineIdle) {
  ifl_t *s = session(20, 320, 3);
  pppoe_add_to_list(s->ifl_index);
  // Each run adds one to the idle count, so two runs stay just below the timeout of 3.
  for (int i = 0; i < 2; i++) pppoe_idle_timeout_handler(nullptr);
  EXPECT_EQ(s->ifl_pppoe->pi_idle_secs, 2u);
  // Traffic the engine counted is activity and restarts the count.
  uint64_t one = 1;
  memcpy(s->ifl_stats + IFSTAT_OPACKETS, &one, sizeof one);
  pppoe_idle_timeout_handler(nullptr);
  EXPECT_EQ(s->ifl_pppoe->pi_idle_secs, 0u);
  // Three quiet runs reach the timeout. The kernel's bit gives way to the idle mark, but the
  // engine's bit still holds the session up.
  for (int i = 0; i < 3; i++) pppoe_idle_timeout_handler(nullptr);
  EXPECT_EQ(s->ifl_pppoe->pi_bits, PPPOE_ACT_ENGINE | PPPOE_ACT_IDLE_REPORTED);
  EXPECT_TRUE(ppp_deleted.empty()) << "the engine still reports activity";
  EXPECT_EQ(units_.back().sess.ps_ppp_active, 1u);

  // The engine's idle report clears the last active bit, and this call carries out the expiry: PPP
  // is deleted, layer 1 is marked not ready and a change is announced.
  EXPECT_EQ(pppoe_link_state_handler(PPPOE_REPORT_IDLE, PPPOE_ACT_ENGINE, s->ifl_index), 0);
  EXPECT_TRUE(logged("PPPoE: Idle timer expired for ifl pp0.20"));
  EXPECT_EQ(ppp_deleted, std::vector<ifl_t *>{s});
  EXPECT_EQ(l1ready, (std::vector<std::pair<ifl_t *, int>>{{s, 0}}));
  EXPECT_EQ(changes, (std::vector<std::pair<ifl_t *, uint32_t>>{{s, 0x10}}));
  EXPECT_EQ(units_.back().sess.ps_ppp_active, 0u);

  // Activity again reports the kernel active and clears the idle mark.
  uint64_t two = 2;
  // The value must differ from the 1 written before, because activity is seen as a change of the
  // counter.
  memcpy(s->ifl_stats + IFSTAT_OPACKETS, &two, sizeof two);
  pppoe_idle_timeout_handler(nullptr);
  // Only the kernel's bit returns. The engine's stays clear until the engine itself reports
  // activity.
  EXPECT_EQ(s->ifl_pppoe->pi_bits, PPPOE_ACT_KERNEL);
  EXPECT_EQ(pppoe_link_state_handler(PPPOE_REPORT_ACTIVE, PPPOE_ACT_ENGINE, 4242), 0) << "an unlisted unit is ignored";
}

}  // namespace
