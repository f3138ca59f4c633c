// The interface layer's listener tables and the routing-socket reporters
// of device alarms (kind 12) and of a unit's last statistics (kind 41).
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "net/if_stats.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock_opaque.h"
#include "rts_fixture.h"

namespace rtst {
namespace {

// Log shared by the listeners in this file, one string per call in call order. It is global, so
// the fixture empties it before each test, and tests that compare a whole sequence clear it again
// first.
std::vector<std::string> heard;
uint8_t kchange_seen;

// Each N gives a separate function with its own address, so a table that matches on function and
// argument can tell the listeners apart. For example, heard_by<2> called with argument 2, op 2,
// object 0x50 and flags 7 logs "2:2:2:80:7" and returns 20.
template <int N>
int heard_by(void *arg, int op, void *obj, uint32_t flags) {
  heard.push_back(std::to_string(N) + ":" + std::to_string(reinterpret_cast<uintptr_t>(arg)) + ":" +
                  std::to_string(op) + ":" + std::to_string(reinterpret_cast<uintptr_t>(obj)) + ":" +
                  std::to_string(flags));
  // The mark has to be sampled inside the callback, because the kernel-change test finds it back
  // at 0 once the report returns. With no request in progress the old sample stays, so a test must
  // reset it itself.
  if (struct rtcb *rp = current_rtcb) kchange_seen = rp->rtcb_kchange;
  return N * 10;
}

int alarm_listener(void *, int op, struct ifd *, uint32_t kind, uint32_t bits, uint32_t changed) {
  heard.push_back("alarm " + std::to_string(op) + " " + std::to_string(kind) + " " + std::to_string(bits) + " " +
                  std::to_string(changed));
  return 0;
}

struct kind_row {
  const char *what;
  rts_if_registry_t *table;
  // The first argument is 0 to add and 1 to remove. The result is 1 when the table changed and 0
  // when it was full or held no such entry.
  int (*reg)(int, rts_if_reporter, void *);
  // Reports op 2 on object 0x50 with flags 7 where the kind has flags.
  int (*report)();
  // What the listener is expected to log as flags: 7 where the report passes flags on, 0 where the
  // kind has none.
  uint32_t flags;
};

// A made-up address, 80 in decimal, which is the "80" in heard_line. It works because the
// listeners print the pointer or ignore it; one that dereferenced it would crash.
#define OBJ(T) reinterpret_cast<T *>(uintptr_t{0x50})
// Rows whose lambda ends in ", -1" have no listener result to compare, and -1 tells the test to
// skip that check.
const kind_row kKinds[] = {
    {"devices", &rts_ifdreporters, rts_ifdregister, [] { return rts_ifdreport(2, OBJ(struct ifd), 7); }, 7},
    {"units", &rts_iflreporters, rts_iflregister, [] { return rts_iflreport(2, OBJ(struct ifl), 7); }, 7},
    {"families", &rts_iffreporters, rts_iffregister, [] { return rts_iffreport(2, OBJ(struct iff)), -1; }, 0},
    {"local families", &rts_ifflreporters, rts_ifflocalregister,
     [] { return rts_ifflreport(2, OBJ(struct iff)), -1; }, 0},
    {"addresses", &rts_ifareporters, rts_ifaregister, [] { return rts_ifareport(2, OBJ(struct ifa)), -1; }, 0},
    {"local addresses", &rts_ifalreporters, rts_ifalocalregister,
     [] { return rts_ifalreport(2, OBJ(struct ifa)), -1; }, 0},
    {"circuits", &rts_ifvcreporters, rts_ifvcregister, [] { return rts_ifvcreport(2, OBJ(struct ifvc), 7), -1; }, 7},
    {"paths", &rts_ifvpreporters, rts_ifvpregister, [] { return rts_ifvpreport(2, OBJ(struct ifvp), 7), -1; }, 7},
};

using reporter_list = std::vector<rts_if_reporter>;
// One listener more than a table holds. Entry i is heard_by<i + 1> and is registered with argument
// i + 1, which is why heard_line prints n twice.
const reporter_list kNine = {heard_by<1>, heard_by<2>, heard_by<3>, heard_by<4>, heard_by<5>,
                             heard_by<6>, heard_by<7>, heard_by<8>, heard_by<9>};

std::string heard_line(int n, int op, uint32_t flags) {
  return std::to_string(n) + ":" + std::to_string(n) + ":" + std::to_string(op) + ":80:" + std::to_string(flags);
}

class rtsock_ifmsg_listen : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rts_iflisteners_init(nullptr);
    heard.clear();
    kchange_seen = 0;
  }
  void TearDown() override {
    // The tables are globals that outlive a test. An entry left behind would take one of the eight
    // slots and be called by the next test's reports. The alarm table is not in kKinds, so it is
    // emptied separately.
    for (const auto &k : kKinds) *k.table = {};
    rts_ifdalmreporters = {};
    Rts::TearDown();
  }
  iftest::hierarchy h;
};

TEST_F(rtsock_ifmsg_listen, EveryTableHoldsEightInOrderAndRemovalKeepsTheRest) {
  for (const auto &k : kKinds) {
    SCOPED_TRACE(k.what);
    heard.clear();
    for (int i = 0; i < 8; i++) ASSERT_EQ(k.reg(0, kNine[i], reinterpret_cast<void *>(uintptr_t(i + 1))), 1);
    EXPECT_EQ(k.reg(0, kNine[8], reinterpret_cast<void *>(9)), 0) << "a ninth";
    EXPECT_EQ(k.table->count, 8);
    // Removing the third (same function and argument) moves the rest down.
    EXPECT_EQ(k.reg(1, kNine[2], reinterpret_cast<void *>(4)), 0) << "another argument";
    // Both the function and the argument have to match. The attempt with argument 4 removed
    // nothing, so this one still finds the third entry.
    EXPECT_EQ(k.reg(1, kNine[2], reinterpret_cast<void *>(3)), 1);
    EXPECT_EQ(k.reg(1, kNine[2], reinterpret_cast<void *>(3)), 0) << "already gone";
    const int r = k.report();
    std::vector<std::string> want;
    for (int n : {1, 2, 4, 5, 6, 7, 8}) want.push_back(heard_line(n, 2, k.flags));
    EXPECT_EQ(heard, want);
    // The last entry left is heard_by<8>, so the result is 8 * 10 = 80.
    if (r != -1) EXPECT_EQ(r, 80) << "the last listener's result";
  }
}

TEST_F(rtsock_ifmsg_listen, AlarmsReachListenersOnlyForChanges) {
  ASSERT_EQ(rts_ifdalmregister(0, alarm_listener, nullptr), 1);
  // Ops other than 2 must stop before the listener, even though changed bits are passed with them.
  for (int op : {1, 3, 4}) rts_ifdalmreport(op, OBJ(struct ifd), 1, 2, 3);
  EXPECT_TRUE(heard.empty());
  rts_ifdalmreport(2, OBJ(struct ifd), 1, 5, 4);
  EXPECT_EQ(heard, std::vector<std::string>{"alarm 2 1 5 4"});
}

TEST_F(rtsock_ifmsg_listen, KernelChangesAreMarkedOnTheRequestInProgress) {
  ASSERT_EQ(rts_iflregister(0, heard_by<1>, reinterpret_cast<void *>(1)), 1);
  ASSERT_EQ(rts_iffregister(0, heard_by<2>, reinterpret_cast<void *>(2)), 1);
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  // Starting from 0 shows that the 1 seen by the listener was set by the report itself.
  rp->rtcb_kchange = 0;
  rts_set_current_rtcb(rp);
  EXPECT_EQ(rts_ifl_kern_report(2, OBJ(struct ifl), 7), 10);
  EXPECT_EQ(kchange_seen, 1);
  EXPECT_EQ(rp->rtcb_kchange, 0);
  kchange_seen = 0;
  rts_iff_kern_report(2, OBJ(struct iff));
  EXPECT_EQ(kchange_seen, 1);
  EXPECT_EQ(rp->rtcb_kchange, 0);
  (void)rts_iflreport(2, OBJ(struct ifl), 7);
  EXPECT_EQ(kchange_seen, 0) << "an ordinary report is no kernel change";
  rts_set_current_rtcb(nullptr);
  // Without a request nothing is marked, and the report still runs.
  heard.clear();
  EXPECT_EQ(rts_ifl_kern_report(2, OBJ(struct ifl), 7), 10);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(rtsock_ifmsg_listen, AlarmSubscribersGetTheAlarmMessage) {
  ifd_t *d = h.device("ge-0/0/0", 5, 0x11, 0x10002);
  int other = rts(true, 4242), own = rts();
  // The value is a mask with one bit per kind, so bit 12 subscribes to alarms.
  ASSERT_EQ(setopt_v<uint64_t>(other, 1, 1ull << 12), 0);
  ASSERT_EQ(setopt_v<uint64_t>(own, 1, 1ull << 12), 0);
  EXPECT_EQ(rts_ifdalmreporters.count, 1) << "one reporter for the kind's list";
  rts_set_current_rtcb(rtcb_of(own));
  rts_ifdalmreport(2, d, 3, 0x5, 0x1);
  // The same alarm with op 1 must add no record, so the other socket still holds exactly one
  // below.
  rts_ifdalmreport(1, d, 3, 0x5, 0x1);
  rts_set_current_rtcb(nullptr);
  auto r = records(other);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 168u);
  auto hh = hdr_of(r[0]);
  EXPECT_EQ(hh.rtm_type, 20);
  EXPECT_EQ(hh.rtm_op, 2);
  EXPECT_EQ(hh.rtm_seq, 1u);
  EXPECT_EQ(r[0][26], 3);
  EXPECT_EQ(r[0][28], 0x5);
  EXPECT_EQ(r[0][32], 0x1);
  EXPECT_TRUE(records(own).empty()) << "the causing process needs its loop bit";
  // The loop mask is indexed by message type, here 20, while the subscription mask above is
  // indexed by kind, here 12.
  rtcb_of(own)->rtcb_loopmask |= 1ull << 20;
  rts_set_current_rtcb(rtcb_of(own));
  rts_ifdalmreport(2, d, 3, 0x4, 0x4);
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(records(own).size(), 1u);
  EXPECT_EQ(records(other).size(), 1u);
  ASSERT_EQ(setopt_v<uint64_t>(other, 1, 0), 0);
  ASSERT_EQ(setopt_v<uint64_t>(own, 1, 0), 0);
  EXPECT_EQ(rts_ifdalmreporters.count, 0) << "gone with the last subscriber";
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(other)}), 0);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(own)}), 0);
}

TEST_F(rtsock_ifmsg_listen, ADetachedUnitsLastStatisticsReachKind41) {
  ifd_t *d = h.device("ge-0/0/0", 5);
  ifl_t *u = h.unit(d, 3, 70);
  ifl_t *local = h.unit(&ifd_local, 0, 71);
  int fd = rts(true, 4242);
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 1ull << 41), 0);
  EXPECT_EQ(rts_stats_report(4, 15, u, 0), 0);
  EXPECT_EQ(rts_stats_report(4, 16, local, 0), 0);
  EXPECT_TRUE(records(fd).empty()) << "other events and the .local. device's units are not reported";
  (void)rts_stats_report(4, 16, u, 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 1u);
  // Without a result, rts_iflsmlen leaves out the 140-byte counters block, so the test adds it by
  // hand.
  EXPECT_EQ(r[0].size(), static_cast<size_t>(rts_iflsmlen(u, nullptr) + 140));
  auto hh = hdr_of(r[0]);
  EXPECT_EQ(hh.rtm_type, 16);
  EXPECT_EQ(hh.rtm_op, 4);
  EXPECT_EQ(r[0][32], 70);
  EXPECT_EQ(r[0][38], 1) << "the local-only byte: the kernel's counters";
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 0), 0);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

}  // namespace
}  // namespace rtst
