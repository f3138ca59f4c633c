// Circuit and path requests and the announcements of circuits and paths.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/ifvc_idl.h"
#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "net/if_vc.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"

namespace {

// Stubs and device operations all append to this one list, so a test can check the order of calls
// across them as well as their arguments.
std::vector<std::string> calls;

}  // namespace

extern "C" {
void __wrap_rts_ifvcreport(int op, struct ifvc *, int flag) {
  calls.push_back("vcreport " + std::to_string(op) + " " + std::to_string(flag));
}
// The path pointer is ignored, which is what lets PathRequests announce a null path.
void __wrap_rts_ifvpreport(int op, struct ifvp *, int flag) {
  calls.push_back("vpreport " + std::to_string(op) + " " + std::to_string(flag));
}
void __wrap_rts_ifvc_ifstate_change(struct ifvc *) { calls.push_back("vc change"); }
// A detached circuit's layer-2 identity, filled as the real detach fills
// its snapshot (read by the ATM tree's tests).
struct rts_ifvc_snap vc_detached_snap;
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *vc) {
  calls.push_back("vc detach");
  // Cleared before the fill, so that no field of a previously detached circuit is left in places
  // the fill does not write.
  vc_detached_snap = {};
  rts_ifvc_fill_l2_specific_del_ident(vc, &vc_detached_snap);
}
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) { calls.push_back("vc attach"); }
void __wrap_rts_ifvp_ifstate_change(struct ifvp *) { calls.push_back("vp change"); }
}

namespace {

int dlciinfo_result;
// Logs the number the request came with. A nonzero dlciinfo_result plays a device that refuses the
// circuit.
int dlciinfo(void *, int kind, void *, ifl_t *, uint32_t *num, int op, void *, void *) {
  calls.push_back("dlciinfo " + std::to_string(op) + " " + std::to_string(*num) + " kind " +
                  std::to_string(kind));
  return dlciinfo_result;
}
// Logs the number of the circuit that was found, not the one asked for: a get-next from 40 shows
// 40 in dlciinfo and 51 here.
int dlcistats(ifl_t *, int op, struct ifvc *vc, int kind) {
  calls.push_back("dlcistats " + std::to_string(op) + " " + std::to_string(vc->ifvc_num) +
                  " kind " + std::to_string(kind));
  return 0;
}

// What ifvpinfo hands back through its two output arguments. SetUp does not reset either, so a
// test that uses them sets them itself.
struct ifvp *path_found;
uint32_t path_word;
// Returns 0 in every case; a missing path is told only by the null pointer, and the reason by the
// word.
int ifvpinfo(ifd_t *, struct ifvp **out, void *, void *, int op, int, uint8_t *, uint32_t *w, void *) {
  calls.push_back("ifvpinfo " + std::to_string(op));
  *out = path_found;
  *w = path_word;
  return 0;
}

class ifnet_vc : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    kmem::log().clear();
    dlciinfo_result = 0;
    d = h.device("at-1/0/0", 5);
    d->ifd_ops.dlcistats = dlcistats;
    d->ifd_ops.dlciinfo = dlciinfo;
    u = h.unit(d, 2, 70);
    // Out of order on purpose: the lowest circuit is 33 and the one after 40 is 51, neither of
    // which follows from the order of insertion.
    const uint32_t nums[3] = {40, 33, 51};
    for (int i = 0; i < 3; i++) {
      memset(&vcs[i], 0, sizeof vcs[i]);
      ifvc_add(u, &vcs[i], nums[i]);
    }
  }
  void TearDown() override {
    // The current rtcb may point at a local variable of the finished test, and the listener counts
    // and the platform flag are global, so all of them are put back for the next test.
    rts_set_current_rtcb(nullptr);
    rts_ifvcreporters.count = rts_ifvpreporters.count = 0;
    qrv_cap_p->lcc_master_mc = 0;
  }
  ifvc_msg msg(uint32_t ifl_index, uint16_t ifd_index, uint32_t unit, uint32_t vc) {
    ifvc_msg m;
    memset(&m, 0, sizeof m);
    m.ifl.idx = ifl_index;
    m.ifd_index = ifd_index;
    m.unit = unit;
    m.vc = vc;
    // The same 3 shows up as the kind in the expected dlciinfo and dlcistats calls.
    m.req_opt = 3;
    return m;
  }
  iftest::hierarchy h;
  ifd_t *d;
  ifl_t *u;
  struct ifvc vcs[3];
};

TEST_F(ifnet_vc, CircuitRequests) {
  // The want lists fix the sequence. The device's dlciinfo comes first, with the requested number,
  // and dlcistats follows only once a circuit has been found. A get-next without a number skips
  // dlciinfo, since there is no number to ask about, and goes straight to the lowest circuit.
  struct {
    const char *what;
    int op;
    uint32_t vc;
    bool info;
    int info_result, err;
    int found;  // circuit number, 0 for none
    std::vector<std::string> want;
  } rows[] = {
      {"get", IFOP_GET, 40, true, 0, 0, 40, {"dlciinfo 4 40 kind 3", "dlcistats 4 40 kind 3"}},
      {"get without number", IFOP_GET, IFVC_NONE, true, 0, ENOENT, 0, {}},
      {"get of an unknown circuit", IFOP_GET, 41, true, 0, ENOENT, 0, {"dlciinfo 4 41 kind 3"}},
      {"device refuses", IFOP_GET, 40, true, 5, ENOENT, 0, {"dlciinfo 4 40 kind 3"}},
      {"get-next without number: the lowest", IFOP_GETNEXT, IFVC_NONE, true, 0, 0, 33,
       {"dlcistats 5 33 kind 3"}},
      {"get-next", IFOP_GETNEXT, 40, true, 0, 0, 51, {"dlciinfo 5 40 kind 3", "dlcistats 5 51 kind 3"}},
      {"get-next at the end", IFOP_GETNEXT, 51, true, 0, ENOENT, 0, {"dlciinfo 5 51 kind 3"}},
      {"add", IFOP_ADD, 60, true, 0, 0, 0, {"dlciinfo 1 60 kind 3"}},
      {"add refused", IFOP_CHANGE, 60, true, 5, ENOENT, 0, {"dlciinfo 2 60 kind 3"}},
      {"add without dlciinfo", IFOP_ADD, 60, false, 0, 0, 0, {}},
      {"get without dlciinfo", IFOP_GET, 40, false, 0, ENOENT, 0, {}},
      {"delete", IFOP_DELETE, 40, true, 0, EOPNOTSUPP, 0, {"dlciinfo 3 40 kind 3"}},
      {"op 7", IFOP_DEVUNIT, 40, true, 0, EOPNOTSUPP, 0, {"dlciinfo 7 40 kind 3"}},
  };
  for (auto &r : rows) {
    calls.clear();
    d->ifd_ops.dlciinfo = r.info ? dlciinfo : nullptr;
    dlciinfo_result = r.info_result;
    ifvc_msg m = msg(70, 0, 0, r.vc);
    // Starts out as a valid circuit, so a null afterwards proves that the request cleared it and
    // did not just leave it alone.
    struct ifvc *out = &vcs[0];
    EXPECT_EQ(ifvc_request(r.op, &m, 0, nullptr, nullptr, &out), r.err) << r.what;
    if (r.found) {
      ASSERT_NE(out, nullptr) << r.what;
      EXPECT_EQ(out->ifvc_num, static_cast<uint32_t>(r.found)) << r.what;
    } else {
      EXPECT_EQ(out, nullptr) << r.what;
    }
    EXPECT_EQ(calls, r.want) << r.what;
  }
  d->ifd_ops.dlciinfo = dlciinfo;
  // The unit by device index or name and unit number.
  struct ifvc *out;
  // Unit index 0 makes the request fall back to device index 5 and unit number 2.
  ifvc_msg by_dev = msg(0, 5, 2, 33);
  EXPECT_EQ(ifvc_request(IFOP_GET, &by_dev, 0, nullptr, nullptr, &out), 0);
  // With the device index 0 as well, the device is found by its name, whose length of 8 is passed
  // separately.
  by_dev.ifd_index = 0;
  EXPECT_EQ(ifvc_request(IFOP_GET, &by_dev, 8, "at-1/0/0", nullptr, &out), 0);
  EXPECT_EQ(out->ifvc_num, 33u);
  // Unit 3 does not exist. The get fails for that reason, while the add below returns 0 all the
  // same.
  by_dev.unit = 3;
  EXPECT_EQ(ifvc_request(IFOP_GET, &by_dev, 8, "at-1/0/0", nullptr, &out), ENOENT);
  EXPECT_EQ(ifvc_request(IFOP_ADD, &by_dev, 8, "at-1/0/0", nullptr, &out), 0);

  // A device without circuit statistics: configuring does nothing.
  calls.clear();
  // Without dlcistats the add returns 0 but does not even reach dlciinfo, as the empty call list
  // shows, and leaves no replication record on the current rtcb.
  d->ifd_ops.dlcistats = nullptr;
  struct rtcb rp {};
  rts_set_current_rtcb(&rp);
  ifvc_msg m = msg(70, 0, 0, 40);
  EXPECT_EQ(ifvc_request(IFOP_ADD, &m, 0, nullptr, nullptr, &out), 0);
  EXPECT_EQ(ifvc_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), ENOENT);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(rp.rtcb_addi, nullptr);
  // Same request with the statistics operation back in place; this time the change leaves its
  // record in rtcb_addi.
  d->ifd_ops.dlcistats = dlcistats;
  EXPECT_EQ(ifvc_request(IFOP_CHANGE, &m, 0, nullptr, nullptr, &out), 0);
  EXPECT_NE(rp.rtcb_addi, nullptr);  // the one-object replication record
}

TEST_F(ifnet_vc, ClearingCopiesTheCountersIntoTheBaseline) {
  struct ifvc *vc = ifvc_find(u, 40);
  ASSERT_NE(vc, nullptr);
  uint8_t cur[IFVC_STATS_SIZE], base[IFVC_STATS_SIZE] = {};
  memset(cur, 7, sizeof cur);
  vc->ifvc_stats[IFVC_STATS_CUR] = cur;
  ifvc_msg m = msg(70, 0, 0, 40);
  struct ifvc *out;
  EXPECT_EQ(ifvc_request(IFOP_CLEAR, &m, 0, nullptr, nullptr, &out), 0);  // no baseline: nothing
  vc->ifvc_stats[IFVC_STATS_BASE] = base;
  EXPECT_EQ(ifvc_request(IFOP_CLEAR, &m, 0, nullptr, nullptr, &out), 0);
  EXPECT_EQ(memcmp(base, cur, sizeof cur), 0);
  // The current counters now differ from the baseline in their first byte. The get must leave the
  // baseline at 7, since only a clear copies.
  cur[0] = 9;
  EXPECT_EQ(ifvc_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), 0);
  EXPECT_EQ(base[0], 7);
  // Both buffers are on this function's stack, so the circuit must not keep pointing at them.
  vc->ifvc_stats[IFVC_STATS_CUR] = vc->ifvc_stats[IFVC_STATS_BASE] = nullptr;
}

TEST_F(ifnet_vc, CircuitAnnouncementsAndFlaps) {
  struct ifvc *vc = ifvc_find(u, 40);
  // No listener is registered yet, so this attach leaves no entry; the first vcreport in the
  // expected list comes from the second call.
  ifvc_attached(vc);
  rts_ifvcreporters.count = 1;
  ifvc_attached(vc);
  // Down after having been up: one flap; staying down: none.
  vc->ifvc_status = IFVC_UP;
  ifvc_changed(vc);
  vc->ifvc_status = 0;
  ifvc_changed(vc);
  ifvc_changed(vc);
  EXPECT_EQ(vc->ifvc_flaps, 1);
  // Coming back up counts as well: the counter goes from 1 to 2 and the down state is cleared.
  vc->ifvc_status = IFVC_UP;
  ifvc_changed(vc);
  EXPECT_EQ(vc->ifvc_flaps, 2);
  EXPECT_EQ(vc->ifvc_state & IFVC_STATE_DOWN, 0);
  // Static, because the hook is a plain function pointer: the lambda converts to one only if it
  // captures nothing, and a static needs no capture.
  static std::vector<int> platform;
  if_pfe_platform_ifvc_config = [](struct ifvc *, int op) {
    platform.push_back(op);
    return 0;
  };
  ifvc_detaching(vc);
  // The hook is global and is removed right after its one use, so no other test calls into it.
  if_pfe_platform_ifvc_config = nullptr;
  EXPECT_EQ(platform, std::vector<int>{3});
  // Each of the four ifvc_changed calls gives a report followed by a state change, including the
  // third, where the circuit was down already. The flap counter is the only thing that tells those
  // apart.
  EXPECT_EQ(calls, (std::vector<std::string>{"vcreport 1 1", "vcreport 2 1", "vc change",
                                             "vcreport 2 1", "vc change", "vcreport 2 1",
                                             "vc change", "vcreport 2 1", "vc change",
                                             "vcreport 3 1", "vc detach"}));
  // The assertion ends a child process only, so the circuit is still usable in the steps after it.
  EXPECT_DEATH(ifvc_changed(nullptr), "Assertion ifvc != NULL");

  for (int i : {0, 1, 8})
    vc->ifvc_stats[i] = static_cast<uint8_t *>(kern_malloc(IFVC_STATS_SIZE, M_IFSTAT, M_WAITOK));
  // Three slots hold memory and the rest are null from the memset in SetUp; the call has to cope
  // with both and leave all of them null.
  ifvc_free_stats(vc);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), 0);
  for (uint8_t *p : vc->ifvc_stats) EXPECT_EQ(p, nullptr);
}

TEST_F(ifnet_vc, PathRequests) {
  uint8_t atm_flags = IFD_ATM_ALLOWS_VP;
  ifd_t *plain = h.device("ge-0/0/0", 6);
  // The word holds the address of the flag byte. Only this device gets one, so ge-0/0/0 is refused
  // with EINVAL as a device without paths.
  d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&atm_flags);
  d->ifd_ops.ifvpinfo = ifvpinfo;
  // Used only for its address, as a path pointer that is not null; its contents stand for nothing.
  int pathrec;
  auto vpmsg = [](uint16_t index) {
    ifvp_msg m;
    memset(&m, 0, sizeof m);
    m.ifd_index = index;
    return m;
  };
  struct ifvp *out;
  ifvp_msg m = vpmsg(9);
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), ENOENT);
  m = vpmsg(plain->ifd_index);
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), EINVAL);
  m = vpmsg(0);
  EXPECT_EQ(ifvp_request(IFOP_ADD, &m, 0, nullptr, nullptr, &out), ENOENT);  // no device at all
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 8, "at-1/0/0", nullptr, &out), ENOENT);
  // One entry for four requests: the first three failed on the device lookup or the path check
  // before any device was asked.
  EXPECT_EQ(calls, std::vector<std::string>{"ifvpinfo 4"});
  m = vpmsg(5);
  path_found = reinterpret_cast<struct ifvp *>(&pathrec);
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, path_found);
  path_found = nullptr;
  // A delete succeeds with a null path, unlike the get above, which turned the same answer into
  // ENOENT.
  EXPECT_EQ(ifvp_request(IFOP_DELETE, &m, 0, nullptr, nullptr, &out), 0);
  // A busy engine under the platform flag, for queries only.
  path_word = EAGAIN;
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), ENOENT);
  // EAGAIN comes through only when three things meet: this flag, the EAGAIN word and a query. The
  // calls around this one take out each in turn, flag, query and word, and each time the answer is
  // ENOENT.
  qrv_cap_p->lcc_master_mc = 1;
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), EAGAIN);
  EXPECT_EQ(ifvp_request(IFOP_ADD, &m, 0, nullptr, nullptr, &out), ENOENT);
  path_word = 0;
  EXPECT_EQ(ifvp_request(IFOP_GET, &m, 0, nullptr, nullptr, &out), ENOENT);
  std::vector<std::pair<int, std::string>> want = {
      {7, "ifvp_request: ifd is NULL \n"},
      {3, "ifvp_request: error, performing incompatible operation, ifd: ge-0/0/0 \n"},
      {7, "ifvp_request: ifd is NULL \n"},
      {7, "ifvp_request: ifvp is NULL \n"},
      {7, "ifvp_request: ifvp is NULL \n"},
      {7, "ifvp_request: ifvp is NULL \n"},
      {7, "ifvp_request: ifvp is NULL \n"}};
  EXPECT_EQ(kmem::log(), want);

  // path_found is still null here, which does no harm because the stubs ignore the pointer.
  calls.clear();
  ifvp_attached(path_found);
  ifvp_detaching(path_found);
  // The count works as a switch and not as a multiplier: with 2 listeners each announcement is
  // still reported once, and with 0 the two calls above report nothing.
  rts_ifvpreporters.count = 2;
  ifvp_attached(path_found);
  ifvp_detaching(path_found);
  ifvp_changed(path_found);
  EXPECT_EQ(calls, (std::vector<std::string>{"vpreport 1 1", "vpreport 3 1", "vpreport 2 1",
                                             "vp change"}));
}

}  // namespace
