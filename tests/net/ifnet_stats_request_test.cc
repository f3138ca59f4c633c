// Statistics requests of devices, units and families: baselines, who
// answers (the device or the kernel's counters), the alarm query and the
// MAC statistics and database requests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_session.h"
#include "net/if_stats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"

// The device changes the layer hands to replication.
std::vector<uint32_t> device_changes;
// By the linker's --wrap convention, calls to rts_ifd_ifstate_change land in the __wrap_ function,
// and the __real_ name reaches the replaced one.
extern "C" void __real_rts_ifd_ifstate_change(struct ifd *ifd, uint32_t bits, void *arg);
// Records the bits and then forwards the same arguments, so the layer still gets the real effect.
// SetUp does not empty device_changes, so a test that counts entries clears it first.
extern "C" void __wrap_rts_ifd_ifstate_change(struct ifd *ifd, uint32_t bits, void *arg) {
  device_changes.push_back(bits);
  __real_rts_ifd_ifstate_change(ifd, bits, arg);
}
#include "sys/time.h"

namespace {

std::vector<std::string> calls;  // device slots and neighbours, in order
// What stat_slot returns: 0 for answered, -1 for not handled, so that the kernel's counters step
// in, or an errno value.
int stat_result;
// What the stat slot puts in a reply it answers.
std::vector<uint8_t> engine_tlvs;
bool stat_fills_counters;
uint8_t engine_counters[140];

}  // namespace

extern "C" {
void __wrap_microtime(struct timeval *tv) { *tv = {1000, 250}; }
// Stands in for the real function and does not forward. The " reply" suffix tells a get, which
// passes a reply, from a clear, which passes null.
void __wrap_ifl_arp_stats_op(ifl_t *, int op, struct ifallstats *r) {
  calls.push_back("arp " + std::to_string(op) + (r ? " reply" : ""));
}
void __wrap_ifd_stp_traffic_stats_update(ifd_t *, const uint32_t *, int mode) {
  calls.push_back("stp " + std::to_string(mode));
}
}

namespace {

// Logs the request before it looks at stat_result, so requests it refuses show up in calls too.
// The reply is touched only when there is one and the result is 0, since clears pass null.
int stat_slot(ifd_t *, int op, ifl_t *ifl, int kind, void *reply) {
  calls.push_back("stat " + std::to_string(op) + (ifl ? " unit" : "") + " kind " +
                  std::to_string(kind));
  auto *r = static_cast<struct ifallstats *>(reply);
  if (r != nullptr && stat_result == 0) {
    if (stat_fills_counters) r->ias_counters = engine_counters;
    if (!engine_tlvs.empty()) {
      r->ias_tlv = engine_tlvs.data();
      r->ias_tlv_len = static_cast<uint16_t>(engine_tlvs.size());
    }
  }
  return stat_result;
}

// Each test gets device ge-0/0/0 with index 5 and on it unit number 1 with index 70; the requests
// below refer to these numbers.
class ifnet_stats_request : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    kmem::log().clear();
    stat_result = 0;
    stat_fills_counters = false;
    engine_tlvs.clear();
    d = h.device("ge-0/0/0", 5);
    // A different value per byte makes a copy from a shifted offset fail the comparison. The other
    // two blocks get one value each, so a mix-up between blocks shows too.
    for (int i = 0; i < IFD_STATS_SIZE; i++) d->ifd_stats[i] = static_cast<uint8_t>(i);
    memset(d->ifd_stats2, 0x22, sizeof d->ifd_stats2);
    memset(d->ifd_stats3, 0x33, sizeof d->ifd_stats3);
    d->ifd_ops.stat = stat_slot;
    u = h.unit(d, 1, 70);
  }
  void TearDown() override {
    // A test may have installed a control block that lived on its own stack, so the pointer must
    // not stay behind.
    rts_set_current_rtcb(nullptr);
    kmem::fail_nowait(false);
    for (ifd_t *x : {d}) {
      if (x->ifd_stats_base) kern_free_stat(x->ifd_stats_base);
      x->ifd_stats_base = nullptr;
    }
    for (uint8_t **p : {&u->ifl_stats_base, &u->ifl_stats2_base}) {
      if (*p) kern_free_stat(*p);
      *p = nullptr;
    }
    if (u->ifl_polstats_base) kern_free_polstat(u->ifl_polstats_base);
  }
  static void kern_free_stat(void *p);
  static void kern_free_polstat(void *p);

  iftest::hierarchy h;
  ifd_t *d;
  ifl_t *u;
};

}  // namespace

#include "kernel_names.h"

namespace {

void ifnet_stats_request::kern_free_stat(void *p) { kern_free(p, M_IFSTAT); }
void ifnet_stats_request::kern_free_polstat(void *p) { kern_free(p, M_IFLPOLSTAT); }

TEST_F(ifnet_stats_request, DeviceClearsKeepOneBaseline) {
  ifd_t *out = nullptr;
  ASSERT_EQ(ifd_getstats(IFOP_CLEAR, 5, 0, nullptr, 0, nullptr, &out), 0);
  EXPECT_EQ(out, d);
  uint8_t *base = d->ifd_stats_base;
  ASSERT_NE(base, nullptr);
  // Changes one byte in two of the blocks after the first clear, so the second clear is seen to
  // copy anew and not keep the old snapshot.
  d->ifd_stats[0] = 0x99;
  d->ifd_stats2[0] = 0x98;
  ASSERT_EQ(ifd_getstats(IFOP_CLEAR, 0, 8, "ge-0/0/0", 0, nullptr, &out), 0);
  EXPECT_EQ(d->ifd_stats_base, base);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), 1);
  EXPECT_EQ(kmem::bytes(M_IFSTAT), IFD_STATS_BASE_SIZE);
  // The counters with the clearing time in their last 8 bytes, then the
  // second and third blocks.
  EXPECT_EQ(base[0], 0x99);
  // Bytes 1 to 131 are counters. The block is 140 bytes, but its last 8 hold the time, so the
  // comparison stops at offset 132.
  EXPECT_EQ(memcmp(base + 1, d->ifd_stats + 1, 131), 0);
  uint32_t when[2];
  memcpy(when, base + 132, 8);
  EXPECT_EQ(when[0], 1000u);
  EXPECT_EQ(when[1], 250u);
  EXPECT_EQ(base[140], 0x98);
  // The second block takes 48 bytes from offset 140, the first of them checked above, and the
  // third takes 24 from 188, so the layout runs to offset 212.
  EXPECT_EQ(memcmp(base + 141, d->ifd_stats2 + 1, 47), 0);
  EXPECT_EQ(memcmp(base + 188, d->ifd_stats3, 24), 0);
  // Op 6 is IFOP_CLEAR. The device is asked first and the stp counters follow, once per clear.
  EXPECT_EQ(calls, (std::vector<std::string>{"stat 6 kind 0", "stp 2", "stat 6 kind 0", "stp 2"}));

  // An engine that is busy or lacks the device drops the baseline.
  for (int busy : {EAGAIN, ENOENT}) {
    // Makes a baseline with a willing engine first. Without it the null check after the failing
    // clear would prove nothing, because the previous round has already dropped the block.
    ASSERT_EQ(ifd_getstats(IFOP_CLEAR, 5, 0, nullptr, 0, nullptr, &out), 0);
    stat_result = busy;
    EXPECT_EQ(ifd_getstats(IFOP_CLEAR, 5, 0, nullptr, 0, nullptr, &out), busy);
    EXPECT_EQ(d->ifd_stats_base, nullptr);
    EXPECT_EQ(kmem::blocks(M_IFSTAT), 0);
    stat_result = 0;
  }
  kmem::fail_nowait(true);
  // The last round left no baseline, so this clear has to allocate and meets the failure. With a
  // block in place it would have reused it.
  EXPECT_EQ(ifd_getstats(IFOP_CLEAR, 5, 0, nullptr, 0, nullptr, &out), ENOMEM);
}

TEST_F(ifnet_stats_request, DeviceGetsAnsweredByTheDeviceOrTheKernel) {
  ASSERT_EQ(ifd_getstats(IFOP_CLEAR, 5, 0, nullptr, 0, nullptr, nullptr), 0);
  const uint8_t *base = d->ifd_stats_base;
  // Inputs are slot, result, kind and fills; the rest is what the request must give. Kind 3 asks
  // for the first block only, and kind 2 accepts an answer from the device alone.
  struct {
    const char *what;
    bool slot;
    int result, kind, err;
    // local is expected only where the kernel stepped in by itself. A device that answers 0
    // without filling counters gets the kernel's pointers too, but ias_local_only stays 0.
    bool fills, local;
    const uint8_t *c1, *b1, *c2, *b2, *c3;
  } rows[] = {
      {"no slot", false, 0, 0, 0, false, true, d->ifd_stats, base, d->ifd_stats2, base + 140,
       d->ifd_stats3},
      {"not handled", true, -1, 0, 0, false, true, d->ifd_stats, base, d->ifd_stats2, base + 140,
       d->ifd_stats3},
      {"not handled, first block only", true, -1, 3, 0, false, true, d->ifd_stats, base, nullptr,
       nullptr, nullptr},
      {"must be handled", true, -1, 2, EPROTONOSUPPORT, false, false, nullptr, nullptr, nullptr,
       nullptr, nullptr},
      {"answered without counters", true, 0, 0, 0, false, false, d->ifd_stats, base,
       d->ifd_stats2, base + 140, d->ifd_stats3},
      {"answered with counters", true, 0, 0, 0, true, false, engine_counters, nullptr, nullptr,
       nullptr, nullptr},
      {"engine error", true, EIO, 0, EIO, false, false, nullptr, nullptr, nullptr, nullptr,
       nullptr},
  };
  for (auto &r : rows) {
    d->ifd_ops.stat = r.slot ? stat_slot : nullptr;
    stat_result = r.result;
    stat_fills_counters = r.fills;
    struct ifallstats reply {};
    ifd_t *out = nullptr;
    EXPECT_EQ(ifd_getstats(IFOP_GET, 5, 0, nullptr, r.kind, &reply, &out), r.err) << r.what;
    EXPECT_EQ(out, r.err == 0 ? d : nullptr) << r.what;
    EXPECT_EQ(reply.ias_local_only, r.local ? 1 : 0) << r.what;
    EXPECT_EQ(reply.ias_counters, r.c1) << r.what;
    EXPECT_EQ(reply.ias_counters_base, r.b1) << r.what;
    EXPECT_EQ(reply.ias_counters2, r.c2) << r.what;
    EXPECT_EQ(reply.ias_counters2_base, r.b2) << r.what;
    EXPECT_EQ(reply.ias_counters3, r.c3) << r.what;
  }
  d->ifd_ops.stat = stat_slot;
  stat_result = 0;
  struct ifallstats reply {};
  // Get-next walks the devices in index order after the one named.
  ifd_t *next = h.device("ge-0/0/1", 7);
  next->ifd_ops.stat = stat_slot;
  ifd_t *out = nullptr;
  // 5 leads to 7, 0 leads to 5 because index 0 is the .local. device, and 7 has no successor.
  EXPECT_EQ(ifd_getstats(IFOP_GETNEXT, 5, 0, nullptr, 0, &reply, &out), 0);
  EXPECT_EQ(out, next);
  EXPECT_EQ(ifd_getstats(IFOP_GETNEXT, 0, 0, nullptr, 0, &reply, &out), 0);
  EXPECT_EQ(out, d);
  EXPECT_EQ(ifd_getstats(IFOP_GETNEXT, 7, 0, nullptr, 0, &reply, &out), ENOENT);
  EXPECT_EQ(ifd_getstats(IFOP_ADD, 5, 0, nullptr, 0, &reply, nullptr), EOPNOTSUPP);
  EXPECT_EQ(ifd_getstats(IFOP_GET, 9, 0, nullptr, 0, &reply, nullptr), ENOENT);
  EXPECT_EQ(ifd_getstats(IFOP_GET, 0, 4, "ge-0", 0, &reply, nullptr), ENOENT);
  // Index 0 without a name is the .local. device.
  EXPECT_EQ(ifd_getstats(IFOP_GET, 0, 0, nullptr, 0, &reply, &out), 0);
  EXPECT_EQ(out, ifd_lookup_index(0));
  // Keeps the check above from passing with null on both sides.
  EXPECT_NE(out, nullptr);
  // A socket without read rights finds none.
  struct rtcb rp {};
  rts_set_current_rtcb(&rp);
  EXPECT_EQ(ifd_getstats(IFOP_GET, 5, 0, nullptr, 0, &reply, nullptr), ENOENT);
}

TEST_F(ifnet_stats_request, UnitGetsAndClears) {
  ASSERT_EQ(ifd_getstats(IFOP_CLEAR, 5, 0, nullptr, 0, nullptr, nullptr), 0);
  // asked says whether the stat slot has to see the request. Status 0x2 and kind 1 go past the
  // device to the kernel's counters, and kind 2 together with status 0x2 leaves nobody to answer,
  // hence EPROTONOSUPPORT.
  struct {
    const char *what;
    uint32_t status;
    int kind, result;
    bool unit_counters, device_only;
    int err;
    bool asked;
    const uint8_t *counters;
  } rows[] = {
      {"the device answers", 0, 0, 0, false, false, 0, true, nullptr},
      {"unit status 0x2: the kernel's counters", 0x2, 0, 0, false, false, 0, false, d->ifd_stats},
      {"own traffic only: the kernel's counters", 0, 1, 0, false, false, 0, false, d->ifd_stats},
      {"the unit's own block", 0, 0, -1, true, false, 0, true, nullptr /* set below */},
      {"device counts only itself", 0, 0, -1, false, true, 0, true, nullptr},
      {"must be handled", 0x2, 2, 0, false, false, EPROTONOSUPPORT, false, nullptr},
  };
  uint8_t unit_block[140] = {};
  for (auto &r : rows) {
    calls.clear();
    u->ifl_status = r.status;
    u->ifl_stats = r.unit_counters ? unit_block : nullptr;
    uint32_t w = r.device_only ? IFD_STATS_DEVICE_ONLY : 0;
    // The flag word sits in bytes 128 to 131 of the counters. It is written in every row, which
    // also replaces the 0x80 to 0x83 pattern from SetUp when the flag is off.
    memcpy(d->ifd_stats + 128, &w, 4);
    stat_result = r.result;
    struct ifallstats reply {};
    ifl_t *out = nullptr;
    EXPECT_EQ(ifl_getstats(IFOP_GET, 70, 0, 0, nullptr, 0, r.kind, 0, 0, &reply, &out), r.err)
        << r.what;
    // The kernel answers when the request succeeds and the slot was either not asked or returned
    // -1. For "own traffic only" asked is false, so local is true; for "the device answers" the
    // slot returns 0, so it is false.
    bool local = r.err == 0 && (!r.asked || r.result == -1);
    EXPECT_EQ(reply.ias_local_only, local ? 1 : 0) << r.what;
    const uint8_t *want = r.unit_counters ? unit_block : r.counters;
    EXPECT_EQ(reply.ias_counters, want) << r.what;
    std::vector<std::string> want_calls;
    if (r.asked) want_calls.push_back("stat 4 unit kind " + std::to_string(r.kind));
    if (local) want_calls.push_back("arp 4 reply");
    EXPECT_EQ(calls, want_calls) << r.what;
  }
  u->ifl_status = 0;
  u->ifl_stats = nullptr;
  memset(d->ifd_stats + 128, 0, 4);

  // Found by device index and unit number, by device name, by session.
  stat_result = -1;
  struct ifallstats reply {};
  ifl_t *out = nullptr;
  EXPECT_EQ(ifl_getstats(IFOP_GET, 0, 5, 0, nullptr, 1, 0, 0, 0, &reply, &out), 0);
  EXPECT_EQ(out, u);
  out = nullptr;
  EXPECT_EQ(ifl_getstats(IFOP_GET, 0, 0, 8, "ge-0/0/0", 1, 0, 0, 0, &reply, &out), 0);
  EXPECT_EQ(out, u);
  ksdb_init();
  // The 64-bit session number splits into low word 7 and high word 5, the last two numbers of the
  // request below.
  ASSERT_EQ(ksdb_client_session_add(0x500000007ull, 70, nullptr), 0);
  out = nullptr;
  EXPECT_EQ(ifl_getstats(IFOP_GET, 0, 0, 0, nullptr, 0, 0, 7, 5, &reply, &out), 0);
  EXPECT_EQ(out, u);
  EXPECT_EQ(ifl_getstats(IFOP_GET, 0, 0, 0, nullptr, 0, 0, 8, 5, &reply, &out), ENOENT);
  ASSERT_EQ(ksdb_client_session_delete(0x500000007ull), 0);
  EXPECT_EQ(ifl_getstats(IFOP_GET, 0, 5, 0, nullptr, 2, 0, 0, 0, &reply, &out), ENOENT);
  EXPECT_EQ(ifl_getstats(IFOP_DELETE, 70, 0, 0, nullptr, 0, 0, 0, 0, &reply, &out), EOPNOTSUPP);

  // Clears: kind 0 clears the traffic counters and then the policers.
  uint8_t traffic[140], second[140], pol[88];
  memset(traffic, 1, sizeof traffic);
  memset(second, 2, sizeof second);
  memset(pol, 3, sizeof pol);
  // These point to arrays on the stack, so the three pointers are null again before the test
  // returns.
  u->ifl_stats = traffic;
  u->ifl_stats2 = second;
  u->ifl_polstats = pol;
  calls.clear();
  stat_result = -1;
  EXPECT_EQ(ifl_getstats(IFOP_CLEAR, 70, 0, 0, nullptr, 0, 0, 0, 0, nullptr, &out), 0);
  // Kind 0 runs as kind 1 and then kind 2, and each pass handles neighbours before the device. No
  // record has " reply", because the clear passes null.
  EXPECT_EQ(calls, (std::vector<std::string>{"arp 6", "stat 6 unit kind 1", "arp 6",
                                             "stat 6 unit kind 2"}));
  ASSERT_TRUE(u->ifl_stats_base && u->ifl_stats2_base && u->ifl_polstats_base);
  EXPECT_EQ(memcmp(u->ifl_stats_base, traffic, 140), 0);
  EXPECT_EQ(memcmp(u->ifl_stats2_base, second, 140), 0);
  EXPECT_EQ(memcmp(u->ifl_polstats_base, pol, 88), 0);
  // An engine without the unit: nothing copied.
  traffic[0] = 9;
  stat_result = ENOENT;
  EXPECT_EQ(ifl_getstats(IFOP_CLEAR, 70, 0, 0, nullptr, 0, 1, 0, 0, nullptr, &out), ENOENT);
  EXPECT_EQ(u->ifl_stats_base[0], 1);
  stat_result = 0;
  // No traffic block: 45, and kind 0 goes on to the policers.
  u->ifl_stats = nullptr;
  pol[0] = 7;
  // The 45 of the traffic step is not returned here because the policer step succeeds. The next
  // request, kind 1, has no second step and returns it.
  EXPECT_EQ(ifl_getstats(IFOP_CLEAR, 70, 0, 0, nullptr, 0, 0, 0, 0, nullptr, &out), 0);
  EXPECT_EQ(u->ifl_polstats_base[0], 7);
  EXPECT_EQ(ifl_getstats(IFOP_CLEAR, 70, 0, 0, nullptr, 0, 1, 0, 0, nullptr, &out), EOPNOTSUPP);
  EXPECT_EQ(ifl_getstats(IFOP_CLEAR, 70, 0, 0, nullptr, 0, 3, 0, 0, nullptr, &out), -1);
  EXPECT_EQ(ifl_clearstats(d, IFOP_CLEAR, u, 3), EINVAL);
  u->ifl_stats2 = nullptr;
  u->ifl_polstats = nullptr;
}

int family_stats(iff_t *, int op, void *reply) {
  calls.push_back("iff stats " + std::to_string(op));
  static_cast<uint8_t *>(reply)[75] = 1;
  return 0;
}

TEST_F(ifnet_stats_request, FamilyStatisticsOnlyForOneFamily) {
  // Static, because the families keep a pointer to it after the test body has ended.
  static struct iff_procs procs {};
  procs.stats = family_stats;
  iff_t *f50 = h.family(u, IFF_STATS_FAMILY);
  f50->iff_procs = &procs;
  // Family 2 gets the same slot, so its refusal below comes from the family code and not from a
  // missing slot.
  h.family(u, 2)->iff_procs = &procs;
  uint8_t reply[IFF_STATS_REPLY_SIZE];
  // A marker that shows which refused requests leave the reply alone and which have already zeroed
  // it.
  memset(reply, 0xee, sizeof reply);
  iff_t *out = nullptr;
  EXPECT_EQ(iff_getstats(IFOP_GET, 70, 2, reply, 2, &out), EOPNOTSUPP);
  EXPECT_EQ(iff_getstats(IFOP_GET, 71, 2, reply, IFF_STATS_FAMILY, &out), ENOENT);
  EXPECT_EQ(iff_getstats(IFOP_CLEAR, 70, 2, reply, IFF_STATS_FAMILY, &out), EOPNOTSUPP);
  EXPECT_EQ(iff_getstats(IFOP_GETNEXT, 70, 2, reply, IFF_STATS_FAMILY, &out), ENOENT);
  EXPECT_EQ(reply[0], 0xee);
  EXPECT_EQ(iff_getstats(IFOP_GET, 70, 0, reply, IFF_STATS_FAMILY, &out), EOPNOTSUPP);
  EXPECT_EQ(reply[0], 0);  // zeroed before the slot is asked
  EXPECT_EQ(iff_getstats(IFOP_GET, 70, 2, reply, IFF_STATS_FAMILY, &out), 0);
  EXPECT_EQ(out, f50);
  EXPECT_EQ(reply[75], 1);
  EXPECT_EQ(calls, std::vector<std::string>{"iff stats 4"});
}

// Builds one type-11 TLV: 4 bytes of type and length, a count in an 8-byte head, then 204 bytes
// per entry with the alarm word first. Three alarms make 4 + 8 + 612 = 624 bytes, with words at
// offsets 12, 216 and 420.
std::vector<uint8_t> alarm_tlvs(std::vector<uint32_t> alarms) {
  std::vector<uint8_t> b(4 + 8 + 204 * alarms.size(), 0);
  uint16_t type = 11, len = static_cast<uint16_t>(b.size()), n = static_cast<uint16_t>(alarms.size());
  memcpy(&b[0], &type, 2);
  memcpy(&b[2], &len, 2);
  memcpy(&b[4], &n, 2);
  for (size_t i = 0; i < alarms.size(); i++) memcpy(&b[4 + 8 + 204 * i], &alarms[i], 4);
  return b;
}

TEST_F(ifnet_stats_request, AlarmQueryAndChange) {
  engine_tlvs = alarm_tlvs({0x1, 0x20, 0x400});
  uint32_t word = 9, kind = 9;
  ifd_t *out = nullptr;
  EXPECT_EQ(ifdalarm_request(IFOP_GET, 5, 0, nullptr, &word, &kind, &out), 0);
  EXPECT_EQ(word, 0x421u);
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(out, d);
  EXPECT_EQ(calls, std::vector<std::string>{"stat 4 kind 0"});
  stat_result = EIO;
  EXPECT_EQ(ifdalarm_request(IFOP_GET, 5, 0, nullptr, &word, &kind, &out), EIO);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(kind, 0u);

  device_changes.clear();
  ifdalarm_change(d, 0x5, 0x6, 0);
  ASSERT_EQ(device_changes.size(), 1u);
  EXPECT_EQ(device_changes[0], 32u);
}

std::vector<std::string> mac_calls;
int macstat_slot(ifd_t *, int op, ifl_t *, int kind, void *) {
  mac_calls.push_back("macstat " + std::to_string(op) + " " + std::to_string(kind));
  return kind == 1 ? -1 : 0;
}
int macdb_slot(ifd_t *, int op, ifl_t *ifl, int, void *) {
  mac_calls.push_back(std::string("macdb ") + std::to_string(op) + (ifl ? " unit" : ""));
  return 0;
}
int clearmacstats_slot(ifd_t *, ifl_t *ifl, int devflag) {
  mac_calls.push_back(std::string("clearmacstats") + (ifl ? " unit" : "") + " " + std::to_string(devflag));
  return 0;
}
int clearmacdb_slot(ifd_t *, ifl_t *ifl, uint32_t w1, uint32_t w2, uint8_t kind, int devflag) {
  mac_calls.push_back(std::string("clearmacdb") + (ifl ? " unit " : " ") + std::to_string(w1) + " " +
                      std::to_string(w2) + " " + std::to_string(kind) + " " + std::to_string(devflag));
  return 0;
}

TEST_F(ifnet_stats_request, MacStatisticsAndDatabases) {
  mac_calls.clear();
  ifd_t *out = nullptr;
  uint8_t reply[16] = {};
  EXPECT_EQ(ifd_getmacstats(IFOP_GET, 70, 0, reply, &out), -1);  // no slot
  EXPECT_EQ(ifd_getmacstats(IFOP_GET, 70, 2, reply, &out), EPROTONOSUPPORT);
  d->ifd_ops.macstat = macstat_slot;
  EXPECT_EQ(ifd_getmacstats(IFOP_GET, 70, 0, reply, &out), 0);
  EXPECT_EQ(out, d);
  // This -1 is the layer's own: the list of calls below has no macstat entry for a clear.
  EXPECT_EQ(ifd_getmacstats(IFOP_CLEAR, 70, 0, reply, &out), -1);
  EXPECT_EQ(ifd_getmacstats(IFOP_GETNEXT, 70, 0, reply, &out), EOPNOTSUPP);
  EXPECT_EQ(ifd_getmacstats(IFOP_GET, 71, 0, reply, &out), ENOENT);

  EXPECT_EQ(ifd_getmacdb(IFOP_GET, 5, 0, nullptr, 0, reply, &out), EOPNOTSUPP);  // no slot
  d->ifd_ops.macdb = macdb_slot;
  EXPECT_EQ(ifd_getmacdb(IFOP_GET, 5, 0, nullptr, 0, reply, &out), 0);
  EXPECT_EQ(ifd_getmacdb(IFOP_GET, 0, 8, "ge-0/0/0", 0, nullptr, &out), EOPNOTSUPP);
  // With this flag in the request the index means a unit, not a device. So 70 is found, and 5,
  // valid as a device a moment ago, is EINVAL.
  reply[IFMACDB_UNIT_BYTE] = IFMACDB_UNIT_FLAG;
  EXPECT_EQ(ifd_getmacdb(IFOP_GETNEXT, 70, 0, nullptr, 0, reply, &out), 0);
  EXPECT_EQ(ifd_getmacdb(IFOP_GET, 5, 0, nullptr, 0, reply, &out), EINVAL);  // 5 is no unit
  EXPECT_EQ(ifd_getmacdb(IFOP_CLEAR, 5, 0, nullptr, 0, reply, &out), EOPNOTSUPP);

  EXPECT_EQ(ifd_clearmacstats(70, 0, nullptr, 0, 0), EOPNOTSUPP);
  d->ifd_ops.clearmacstats = clearmacstats_slot;
  d->ifd_ops.clearmacdb = clearmacdb_slot;
  EXPECT_EQ(ifd_clearmacstats(0, 8, "ge-0/0/0", 1, 0), 0);
  // The last argument selects the whole device, so the nonexistent unit 9 is not looked up. With 0
  // the same request fails further down.
  EXPECT_EQ(ifd_clearmacstats(0, 8, "ge-0/0/0", 9, 1), 0);
  EXPECT_EQ(ifd_clearmacstats(5, 0, nullptr, 0, 1), 0);
  EXPECT_EQ(ifd_clearmacdb(70, 0, nullptr, 0, 11, 12, 3, 0), 0);
  // Requests refused before a slot was called leave no entry, so the seven entries stand for the
  // seven that got through.
  EXPECT_EQ(mac_calls, (std::vector<std::string>{
                           "macstat 4 0", "macdb 4", "macdb 5 unit", "clearmacstats unit 0",
                           "clearmacstats 1", "clearmacstats 1", "clearmacdb unit 11 12 3 0"}));
  kmem::log().clear();
  EXPECT_EQ(ifd_clearmacstats(0, 4, "xe-0", 1, 0), ENOENT);
  EXPECT_EQ(ifd_clearmacstats(0, 8, "ge-0/0/0", 9, 0), ENOENT);
  EXPECT_EQ(ifd_clearmacdb(6, 0, nullptr, 0, 0, 0, 0, 1), ENOENT);
  EXPECT_EQ(ifd_clearmacdb(71, 0, nullptr, 0, 0, 0, 0, 0), ENOENT);
  std::vector<std::pair<int, std::string>> want = {
      {3, "Cannot retrieve ifd ptr for xe-0\n"},
      {3, "canot retrieve ifl ptr for ge-0/0/0.9\n"},
      {3, "cannot retrive ifd ptr from index=6\n"},
      {3, "cannot retrieve ifl ptr from index=71\n"}};
  EXPECT_EQ(kmem::log(), want);
}

}  // namespace
