// The DLCI tree of frame-relay devices and the status of their DLCIs, over
// hand-made devices and units; unit and device changes, the channel hook
// and circuit reports are recorded by wraps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "net/if_spppsubr.h"
#include "sys/mib.h"
#include "net/if_fr.h"
#include "net/if_mlfr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "idl/ifvc_idl.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsm.h"
#include "sys/mbuf.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_chansubr.h"
#include "sys/syslog.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"


// What the frame-relay layer tells multilink frame-relay bundles about
// their member units, one line each ("mlfr_linkstate_op so-0/0/0.1 8 0").
std::vector<std::string> mlfr_told;
extern "C" {
// The linker's --wrap option sends calls of a function to its __wrap_ twin, and C linkage keeps
// that name unmangled. This hook has no third argument, so a constant 0 fills the last field and
// its lines have the same shape as those of mlfr_sw_linkstate_op.
void __wrap_mlfr_linkstate_op(ifl_t *ifl, int state) {
  mlfr_told.push_back("mlfr_linkstate_op " + std::string(ifl->ifl_dev->ifd_name) + "." +
                      std::to_string(ifl->ifl_subunit) + " " + std::to_string(state) + " 0");
}
void __wrap_mlfr_sw_linkstate_op(ifl_t *ifl, int state, int sw) {
  mlfr_told.push_back("mlfr_sw_linkstate_op " + std::string(ifl->ifl_dev->ifd_name) + "." +
                      std::to_string(ifl->ifl_subunit) + " " + std::to_string(state) + " " + std::to_string(sw));
}
// This hook is given a device and no unit, so ".0" is a fixed suffix and not a subunit that was
// read.
void __wrap_mfr_mb_bundle_state_op(ifd_t *ifd, int state) {
  mlfr_told.push_back("mfr_mb_bundle_state_op " + std::string(ifd->ifd_name) + ".0 " + std::to_string(state) + " 0");
}
}

namespace {
std::vector<std::string> changes;
std::vector<int> hook_ops;
int hook_result = 1;  // the channel layer's answer for a change it took
}  // namespace

int frame_ifvc_change_reports;  // DLCI changes reported to the routing socket (the LMI tests read it)

extern "C" {
// Records the subunit and the change bits in decimal, so "ifl 1 2" is unit 1 with bits 2. Tests
// compare these strings exactly, order included, and clear the list just before the step they look
// at.
void __wrap_ifl_change(ifl_t *ifl, uint32_t bits) {
  changes.push_back("ifl " + std::to_string(ifl->ifl_subunit) + " " + std::to_string(bits));
}
void __wrap_ifd_change(ifd_t *, uint32_t bits) { changes.push_back("ifd " + std::to_string(bits)); }
// The comparison adds 1 for IFOP_CHANGE and 0 for other operations, so attach and detach reports
// do not move the counter. The fixtures here do not reset it, so a reader has to compare against a
// value taken earlier.
void __wrap_rts_ifvcreport(int op, struct ifvc *, int) { frame_ifvc_change_reports += op == IFOP_CHANGE; }
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_change(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *) {}
int __wrap_if_msg_dlci_ioctl(ifl_t *, int op, void *, struct if_dlci_req *req) {
  hook_ops.push_back(op);
  // The channel is written only for an add with hook_result 1. The number follows the count of
  // calls since hook_ops was cleared, this one included: the first add gets 0x41, the second 0x42.
  // With hook_result 0 the caller's value stays as it was, which lets a test see what was passed
  // in. Operations other than an add answer 1 whatever hook_result says.
  if (op == IF_DLCI_ADD && hook_result == 1) *req->dr_chan_index = 0x40 + static_cast<uint32_t>(hook_ops.size());
  return op == IF_DLCI_ADD ? hook_result : 1;
}
}

// A global that outlives a test. The fixtures do not reset it, so a test that sets it clears it
// again at its end.
extern bool frame_backup_engine;

namespace frtest {

// An address word of a DLCI: octets in wire order, the first in the low byte.
uint32_t word(const std::vector<uint8_t> &o) {
  // Octets beyond the fourth are ignored and absent ones read as 0. For DLCI 100, {0x18, 0x41}
  // becomes 0x4118. The value does not depend on the host, but it matches the octets in memory
  // only on a little-endian one.
  uint32_t w = 0;
  for (size_t i = 0; i < o.size() && i < 4; i++) w |= static_cast<uint32_t>(o[i]) << (8 * i);
  return w;
}
// A two-octet address of a ten-bit DLCI.
std::vector<uint8_t> two(uint32_t dlci) {
  // The upper six bits of the DLCI go into bits 7 to 2 of the first octet and the lower four into
  // bits 7 to 4 of the second, whose lowest bit ends the address. DLCI 100 is 6 * 16 + 4, giving
  // 0x18 and 0x41.
  return {static_cast<uint8_t>((dlci >> 4) << 2), static_cast<uint8_t>((dlci & 0xf) << 4 | 1)};
}

// Works on the DLCI functions directly, with one device and two units on it that need no unit
// request. Two units are there so that ownership can be tested: a DLCI of a_ must be refused to
// b_, and lookups through b_ must not reach it.
class FrameDlci : public ::testing::Test {
 protected:
  void SetUp() override {
    changes.clear();
    hook_ops.clear();
    hook_result = 1;
    mlfr_told.clear();
    ifd_ = h_.device("so-0/0/0", 5);
    ifd_->ifd_mtu = 1500;
    a_ = h_.unit(ifd_, 1, 51);
    b_ = h_.unit(ifd_, 2, 52);
  }
  void TearDown() override {
    // Empties both units through the code under test, so a node left in the device's tree but lost
    // to its unit shows up in the check below. Frame-relay state is freed afterwards, and only
    // where a test allocated it.
    for (ifl_t *l : {a_, b_})
      while (struct ifvc *vc = ifvc_findnext(l, nullptr)) {
        // The cast from circuit to node holds only while dn_ifvc is the first member of dlci_node.
        auto *n = reinterpret_cast<struct dlci_node *>(vc);
        // A delete gives back one use, and a test may leave up to 255. Setting the count to 1
        // makes the next delete remove the node, so the loop moves on to the next circuit.
        n->dn_refcnt = 1;
        // dn_dlci is the key in host order, while fr_dlci_delete takes the address word in wire
        // order, so it has to be turned back.
        fr_dlci_delete(l, htonl(n->dn_dlci));
      }
    EXPECT_EQ(ifd_->ifd_dlci_tree, nullptr);
    if (ifd_->ifd_fr_state != nullptr) fr_free_ifd_state(ifd_);
  }
  // Returns the new node, or null when the add failed or only counted another use of a node that
  // exists, because vc is then left as it was. Callers that need the node of a reused DLCI look it
  // up with fr_dlci_find.
  struct dlci_node *add(ifl_t *l, uint32_t w, int want = 0) {
    struct ifvc *vc = nullptr;
    EXPECT_EQ(fr_dlci_add(l, &vc, w, nullptr, nullptr), want);
    return reinterpret_cast<struct dlci_node *>(vc);
  }
  std::vector<uint32_t> walk_keys() {
    std::vector<uint32_t> keys;
    // The walk takes a plain function pointer, so the lambda captures nothing and gets the vector
    // through the void pointer. Keys are gathered in the order of the walk, which the map
    // comparison relies on.
    fr_dlci_walk(
        ifd_, [](struct dlci_node *n, void *arg) { static_cast<std::vector<uint32_t> *>(arg)->push_back(n->dn_dlci); },
        &keys);
    return keys;
  }

  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr;
  ifl_t *a_ = nullptr, *b_ = nullptr;
};

TEST_F(FrameDlci, TreeAgreesWithAMapUnderRandomAddsAndDeletes) {
  // A pool of addresses of 2, 3 and 4 octets whose ten-bit numbers differ
  // (the unit's circuits are keyed by them).
  std::mt19937 rng(7);
  std::vector<uint32_t> pool;
  std::vector<uint32_t> numbers(1024);
  for (uint32_t i = 0; i < 1024; i++) numbers[i] = i;
  std::shuffle(numbers.begin(), numbers.end(), rng);
  for (int i = 0; i < 400; i++) {
    const uint32_t d = numbers[static_cast<size_t>(i)];
    const uint8_t o1 = static_cast<uint8_t>((d >> 4) << 2), o2 = static_cast<uint8_t>((d & 0xf) << 4);
    // The lowest bit of an octet is 0 while more octets follow and 1 in the last. The two-octet
    // form sets it in o2, the three-octet form in the third octet and the four-octet form in the
    // fourth, with random bits filling the rest of the added octets.
    switch (rng() % 3) {
      case 0: pool.push_back(word({o1, static_cast<uint8_t>(o2 | 1)})); break;
      case 1: pool.push_back(word({o1, o2, static_cast<uint8_t>((rng() & 0x7f) << 1 | 1)})); break;
      default: pool.push_back(word({o1, o2, static_cast<uint8_t>((rng() & 0x7f) << 1), static_cast<uint8_t>(rng() | 1)}));
    }
  }
  std::map<uint32_t, int> model;  // key -> uses
  for (int step = 0; step < 4000; step++) {
    const uint32_t w = pool[rng() % pool.size()];
    const uint32_t key = fr_dlci_key(w);
    // Adds about two times in three, and also whenever the key is absent, since deleting a DLCI
    // that is not in the tree trips an assertion. Uses therefore tend to grow, which exercises
    // counted reuse as well as insertion and removal.
    if (rng() % 3 != 0 || model.count(key) == 0) {
      (void)add(a_, w);
      model[key]++;
    } else {
      fr_dlci_delete(a_, w);
      if (--model[key] == 0) model.erase(key);
    }
    // Comparing the whole tree on each step would be slow, so it is done on every 97th step and
    // after the last. The map iterates in ascending key order, so the equality also demands that
    // the walk is sorted. The lookups then cover absent addresses as well as present ones.
    if (step % 97 == 0 || step == 3999) {
      std::vector<uint32_t> want;
      for (auto &[k, uses] : model) want.push_back(k);
      ASSERT_EQ(walk_keys(), want) << "step " << step;
      for (uint32_t p : pool) {
        struct dlci_node *n = nullptr;
        ifl_t *owner = fr_dlci_find(ifd_, p, &n);
        const auto it = model.find(fr_dlci_key(p));
        ASSERT_EQ(owner != nullptr, it != model.end()) << std::hex << p;
        if (owner != nullptr) EXPECT_EQ(n->dn_refcnt, it->second);
      }
    }
  }
}

TEST_F(FrameDlci, CongestionAndCommandBitsFindTheSameNode) {
  struct dlci_node *n = add(a_, word(two(100)));
  ASSERT_NE(n, nullptr);
  const std::vector<uint8_t> base = two(100);
  // The pairs set the command/response bit (0x02 of the first octet) and the forward congestion,
  // backward congestion and discard bits (0x08, 0x04 and 0x02 of the second), then all four
  // together. The octets 0xcc and 0x45 stand for packet data after the address: the second octet
  // ends it, so they must not affect the lookup.
  for (auto [o1, o2] : std::vector<std::pair<uint8_t, uint8_t>>{{0x02, 0}, {0, 0x08}, {0, 0x04}, {0, 0x02}, {0x02, 0x0e}}) {
    struct dlci_node *found = nullptr;
    EXPECT_EQ(fr_dlci_find(ifd_, word({static_cast<uint8_t>(base[0] | o1), static_cast<uint8_t>(base[1] | o2), 0xcc, 0x45}), &found), a_);
    EXPECT_EQ(found, n);
  }
  struct dlci_node *found = nullptr;
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(101)), &found), nullptr);
  EXPECT_EQ(n->dn_ifvc.ifvc_num, 100u);
  EXPECT_EQ(n->dn_ifvc.ifvc_vcdlci, word({base[0], base[1], 0, 0}));
}

TEST_F(FrameDlci, UsesAreCountedToTwoHundredFiftyFiveAndOwnedByOneUnit) {
  const uint32_t w = word(two(16));
  ASSERT_NE(add(a_, w), nullptr);
  // The first add made use 1, so this loop brings the count to exactly 255. The next add by the
  // same unit fails with ERANGE instead of wrapping, and the other unit gets EADDRINUSE whatever
  // the count is.
  for (int i = 2; i <= 255; i++) EXPECT_EQ(add(a_, w), nullptr) << "a reuse makes no node";
  (void)add(a_, w, ERANGE);
  (void)add(b_, w, EADDRINUSE);
  struct dlci_node *n = nullptr;
  ASSERT_EQ(fr_dlci_find(ifd_, w, &n), a_);
  EXPECT_EQ(n->dn_refcnt, 255);
  fr_dlci_delete(a_, w);
  EXPECT_EQ(fr_dlci_find(ifd_, w, &n), a_) << "one use less keeps the node";
  EXPECT_FALSE(n->dn_ifvc.ifvc_status & DLCI_ACTIVE) << "but sets it inactive";
}

using FrameDlciDeathTest = FrameDlci;

// EXPECT_DEATH runs its statement in a child process, so the tree of this process stays whole
// between the cases. The walk case shows that a walk callback must not start another walk: the
// inner one finds dn_top other than 0 and dies.
TEST_F(FrameDlciDeathTest, WalksAndOwnersAreAsserted) {
  (void)add(a_, word(two(16)));
  (void)add(a_, word(two(17)));
  EXPECT_DEATH((void)dlci_node_from_dlci_tree(b_, word(two(16))), "dn->dn_dlci == hdlci && dn->dn_ifl == ifl");
  EXPECT_DEATH(fr_dlci_delete(b_, word(two(17))), "dn->dn_dlci == dlci && dn->dn_ifl == ifl");
  EXPECT_DEATH(fr_dlci_walk(
                   ifd_, [](struct dlci_node *n, void *) { fr_dlci_walk(n->dn_ifl->ifl_dev, [](struct dlci_node *, void *) {}, nullptr); },
                   nullptr),
               "dn_top == 0");
  ifd_t *empty = h_.device("so-0/0/1", 6);
  ifl_t *u = h_.unit(empty, 0, 60);
  EXPECT_DEATH(fr_dlci_delete(u, word(two(16))), "root != NULL");
  // What outside requests reach finds nothing on an empty tree.
  EXPECT_EQ(fr_dlci_get_chan(empty, word(two(16))), 0xffffu);
  EXPECT_EQ(fr_dlci_update_qtree_result(u), EINVAL);
}

TEST_F(FrameDlci, FullStatusBudgetRefusesThe298thDlciAndWithdrawsItFromTheHook) {
  ASSERT_EQ(fr_alloc_ifd_state(ifd_), 0);
  struct ifc ctx = {};
  ifd_->ifc = &ctx;
  for (uint32_t d = 16; d < 16 + 297; d++) ASSERT_NE(add(a_, word(two(d))), nullptr) << d;
  // The status length starts at 14 and grows by 5 for each DLCI. With 297 of them it is 14 + 1485
  // = 1499, which fits the MTU of 1500, while one more would make 1504.
  EXPECT_EQ(ifd_->ifd_fr_state->fs_fsl, 14 + 297 * 5);
  hook_ops.clear();
  (void)add(a_, word(two(16 + 297)), ENOSPC);
  // The hook is asked before the budget refuses, so the failed add has to undo it with a delete.
  // Otherwise the channel layer would keep a circuit that has no node in the tree.
  EXPECT_EQ(hook_ops, (std::vector<int>{IF_DLCI_ADD, IF_DLCI_DELETE})) << "what the hook took is withdrawn";
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(16 + 297)), nullptr), nullptr);
  // DLCI 16 was the first add of the test, hence 0x40 + 1. A DLCI that is not in the tree yields
  // 0xffff, so that value cannot be used as a channel.
  EXPECT_EQ(fr_dlci_get_chan(ifd_, word(two(16))), 0x41u);
  EXPECT_EQ(fr_dlci_get_chan(ifd_, word(two(1000))), 0xffffu);
  // An answer from the hook other than 0 or 1 is an error and comes back unchanged from
  // fr_dlci_add. DLCI 16 is deleted first, because a second add of a present DLCI would only count
  // a use.
  hook_result = EBUSY;
  fr_dlci_delete(a_, word(two(16)));
  (void)add(a_, word(two(16)), EBUSY);
  // ctx is a local of this test, while TearDown still deletes DLCIs on the device, so the pointer
  // is taken back before ctx goes out of scope.
  ifd_->ifc = nullptr;
}

TEST_F(FrameDlci, BackupEngineTakesTheChannelFromARoutesLinkAddress) {
  struct ifc ctx = {};
  ifd_->ifc = &ctx;
  hook_result = 0;  // the hook keeps the channel it is given
  frame_backup_engine = true;
  // Name "x", the address, then the selector 0x0123.
  std::vector<uint8_t> sdl(12, 0);
  // Octet 9 is the name length and octet 10 the address length, and the data starts at octet 12.
  // So "x" is at 12, the address at 13 and 14, and the selector at 15 and 16, high octet first.
  // Octet 0 is the total, 17 here and 15 once the selector is cut off.
  sdl[1] = 18;
  sdl[9] = 1;
  sdl[10] = 2;
  sdl.push_back('x');
  for (uint8_t o : two(100)) sdl.push_back(o);
  sdl.push_back(0x01);
  sdl.push_back(0x23);
  sdl[0] = static_cast<uint8_t>(sdl.size());
  struct ifvc *vc = nullptr;
  ASSERT_EQ(fr_dlci_add(a_, &vc, word(two(100)), sdl.data(), nullptr), 0);
  EXPECT_EQ(reinterpret_cast<struct dlci_node *>(vc)->dn_chan_index, 0x123u);
  // A link address without a selector leaves the choice to the hook.
  sdl.resize(sdl.size() - 2);
  sdl[0] = static_cast<uint8_t>(sdl.size());
  sdl[13] = two(101)[0];
  sdl[14] = two(101)[1];
  ASSERT_EQ(fr_dlci_add(a_, &vc, word(two(101)), sdl.data(), nullptr), 0);
  EXPECT_EQ(reinterpret_cast<struct dlci_node *>(vc)->dn_chan_index, 0u);
  // Demanded replicated channels with nothing to take them from.
  ctx.ifc_flags = 0x8000;
  EXPECT_EQ(fr_dlci_add(a_, &vc, word(two(102)), nullptr, nullptr), EINVAL);
  frame_backup_engine = false;
  ifd_->ifc = nullptr;
}

// A unit request on a backup engine brings the master's channel in its
// replication information; without any, the DLCI is refused where the
// channel context demands replicated channels and left to the hook
// elsewhere; replication information of any other request is a fault.
TEST_F(FrameDlci, BackupEngineTakesTheChannelFromAUnitRequestsReplicationInformation) {
  struct ifc ctx = {};
  ifd_->ifc = &ctx;
  hook_result = 0;
  frame_backup_engine = true;
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  // The entry's own index repeats its place in the array, and the last field is the channel. The
  // array counts only while rtcb_addi_valid is set: further down the same entry is still there,
  // but with the mark cleared the channel comes out as 0.
  addi[IFL_ADDI_FR_CHAN] = {RTCB_TYPE_IFL, IFL_ADDI_FR_CHAN, 0x2345};
  struct rtcb cb = {};
  cb.rtcb_type = RTCB_TYPE_IFL;
  cb.rtcb_addi = addi;
  cb.rtcb_addi_valid = 1;
  // The current control block is global and cb lives on this stack, so the old one is kept here
  // and put back at the end.
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&cb);
  const int req = 0;  // any unit request
  struct ifvc *vc = nullptr;
  ASSERT_EQ(fr_dlci_add(a_, &vc, word(two(100)), nullptr, &req), 0);
  EXPECT_EQ(reinterpret_cast<struct dlci_node *>(vc)->dn_chan_index, 0x2345u);
  cb.rtcb_addi_valid = 0;
  ASSERT_EQ(fr_dlci_add(a_, &vc, word(two(101)), nullptr, &req), 0);
  EXPECT_EQ(reinterpret_cast<struct dlci_node *>(vc)->dn_chan_index, 0u) << "the hook chooses";
  ctx.ifc_flags = 0x8000;
  // Clearing the log first ties the message read below to this refusal. The lookup checks that the
  // refused DLCI did not stay in the tree.
  kmem::log().clear();
  EXPECT_EQ(fr_dlci_add(a_, &vc, word(two(102)), nullptr, &req), EINVAL);
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(102)), nullptr), nullptr);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "fr_dlci_add: DLCI add failed on so-0/0/0.1, no replication info..");
  // The information is valid again but the block now belongs to a family request. The 6 in the
  // assertion text is RTCB_TYPE_IFL written out as a number.
  cb.rtcb_addi_valid = 1;
  cb.rtcb_type = RTCB_TYPE_IFF;
  EXPECT_DEATH((void)fr_dlci_add(a_, &vc, word(two(103)), nullptr, &req), "addi && current_rtcb->rtcb_type == 6");
  rts_set_current_rtcb(saved);
  frame_backup_engine = false;
  ifd_->ifc = nullptr;
}

TEST_F(FrameDlci, FirstDlciAlwaysFitsTheBudget) {
  // One DLCI already needs 14 + 5 = 19 octets, more than this MTU of 10. It is let in all the
  // same, and the limit applies from the second DLCI on.
  ifd_->ifd_mtu = 10;
  ASSERT_EQ(fr_alloc_ifd_state(ifd_), 0);
  ASSERT_NE(add(a_, word(two(16))), nullptr);
  (void)add(a_, word(two(17)), ENOSPC);
}

TEST_F(FrameDlci, UnitGoesDownWithItsLastActiveDlciOnly) {
  struct dlci_node *n1 = add(a_, word(two(16)));
  struct dlci_node *n2 = add(a_, word(two(17)));
  EXPECT_EQ(a_->ifl_fr_nactive, 2);
  const uint8_t off = 0, on = 1;
  changes.clear();
  // Both DLCIs start active, so turning n1 off leaves a count of 1 and the unit stays up with no
  // report. Turning n2 off brings the count to 0, which sets the down bit and reports one change.
  // Either DLCI coming back lifts the bit again.
  fr_set_dlci_flag_status(&off, n1);
  EXPECT_FALSE(fr_ifl_is_down(a_, FR_IFL_DLCI_DOWN));
  EXPECT_TRUE(changes.empty());
  fr_set_dlci_flag_status(&off, n2);
  EXPECT_TRUE(a_->ifl_status & FR_IFL_DLCI_DOWN);
  EXPECT_EQ(changes, (std::vector<std::string>{"ifl 1 1"}));
  fr_set_dlci_flag_status(&off, n2);  // unchanged: nothing
  EXPECT_EQ(changes.size(), 1u);
  fr_set_dlci_flag_status(&on, n1);
  EXPECT_FALSE(a_->ifl_status & FR_IFL_DLCI_DOWN);
  EXPECT_EQ(changes.back(), "ifl 1 1");
  // A cross-connect-down unit keeps its state.
  a_->ifl_status |= FR_IFL_CCCDOWN;
  // n1 is the last active DLCI here, so without the cross-connect bit this call would set the down
  // bit.
  fr_set_dlci_flag_status(&off, n1);
  EXPECT_FALSE(a_->ifl_status & FR_IFL_DLCI_DOWN);
}

TEST_F(FrameDlci, PppOverFrameRelayKeepsTheDownBitInItsOwnWord) {
  b_->ifl_encap = FR_ENCAP_PPP;
  b_->ifl_status = 0x8;  // PPP's own link-down bit
  struct dlci_node *n = add(b_, word(two(20)));
  const uint8_t off = 0;
  // With this encapsulation ifl_status belongs to PPP, so the down bit goes to ifl_fr_state and
  // the value 0x8 must survive. Code that asks whether a unit is down has to use fr_ifl_is_down,
  // which looks in the right word, instead of testing ifl_status itself.
  fr_set_dlci_flag_status(&off, n);
  EXPECT_EQ(b_->ifl_status, 0x8u);
  EXPECT_TRUE(fr_ifl_is_down(b_, FR_IFL_DLCI_DOWN));
  EXPECT_EQ(b_->ifl_fr_state & FR_IFL_DLCI_DOWN, FR_IFL_DLCI_DOWN);
}

TEST_F(FrameDlci, MultilinkLinksTellTheirBundle) {
  a_->ifl_fr_lflags = FR_LF_MLFR_LINK;
  struct dlci_node *n = add(a_, word(two(30)));
  const uint8_t off = 0, on = 1;
  fr_set_dlci_flag_status(&off, n);
  fr_set_dlci_flag_status(&on, n);
  // The state passed to the bundle is 1 for a link going down and 0 for one coming up, the reverse
  // of the flag byte given to fr_set_dlci_flag_status.
  EXPECT_EQ(mlfr_told, (std::vector<std::string>{"mlfr_linkstate_op so-0/0/0.1 1 0", "mlfr_linkstate_op so-0/0/0.1 0 0"}));
  EXPECT_EQ(fr_nbundled(ifd_), 1);
  (void)add(b_, word(two(31)));
  EXPECT_EQ(fr_nbundled(ifd_), 1);
}

TEST_F(FrameDlci, DlciInfoConvertsWordsToDlciNumbers) {
  uint32_t w = fr_dlci_key(word(two(1000)));
  // Operation 0 rewrites the word in place: the key built from the octets 0xf8 and 0x81 becomes
  // the plain number 1000. A second call with operation 0 would therefore treat the number as a
  // key, so the caller converts once.
  ASSERT_EQ(fr_dlciinfo(nullptr, 0, nullptr, a_, &w, 0, nullptr, nullptr), 0);
  EXPECT_EQ(w, 1000u);
  EXPECT_EQ(fr_dlciinfo(nullptr, 0, nullptr, a_, &w, 3, nullptr, nullptr), 0);
  EXPECT_EQ(w, 1000u) << "op 3 changes nothing";
  // Replicated circuit changes count only on shared-uplink devices.
  EXPECT_EQ(fr_dlciinfo(nullptr, 0, nullptr, a_, &w, 1, nullptr, nullptr), 0);
}

// On a backup, the master's circuit status of a shared-uplink DLCI sets
// its state; with the device's trace option on, each report is logged,
// a refused one too.
TEST_F(FrameDlci, ReplicatedStatusIsTracedWhenTheDeviceAsks) {
  struct dlci_node *n = add(a_, word(two(300)));
  ASSERT_NE(n, nullptr);
  int sul = 0;
  // A non-null ifd_sul marks the device as a shared uplink, and the address of an int is enough
  // for that here.
  ifd_->ifd_sul = &sul;
  struct if_pfe_ifd_context pfe = {};
  ifd_->ifd_pfe = &pfe;
  frame_backup_engine = true;
  n->dn_ifvc.ifvc_status = 0x2;
  uint32_t key = word(two(300));
  kmem::log().clear();
  EXPECT_EQ(fr_dlciinfo(nullptr, 0, nullptr, a_, &key, 1, nullptr, nullptr), 0);
  EXPECT_TRUE(kmem::log().empty()) << "the trace option is off";
  pfe.opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(fr_dlciinfo(nullptr, 0, nullptr, a_, &key, 2, nullptr, nullptr), 0);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log().back(),
            std::make_pair(LOG_DEBUG, std::string("fr_dlci_status_update: so-0/0/0.1 REPLICATED op=2, ifvc_flags=0x0002\n")));
  // Operation 4 is refused on the backup, yet its line is logged, so the trace is written whether
  // or not the update is accepted. The same call on the master, further down, returns 0 and logs
  // nothing.
  EXPECT_EQ(fr_dlci_status_update(a_, n, 4, 0x10), EINVAL);
  EXPECT_EQ(kmem::log().back().second, "fr_dlci_status_update: so-0/0/0.1 REPLICATED op=4, ifvc_flags=0x0010\n");
  // The master keeps its own state and says nothing.
  frame_backup_engine = false;
  kmem::log().clear();
  EXPECT_EQ(fr_dlci_status_update(a_, n, 4, 0x10), 0);
  EXPECT_TRUE(kmem::log().empty());
  // pfe and sul are locals of this test, and TearDown still works on the device, so both pointers
  // are cleared first.
  ifd_->ifd_pfe = nullptr;
  ifd_->ifd_sul = nullptr;
}

// A circuit report carries the circuit's two statistics records, each in
// the reply's own memory: the first summed with its base (flags and
// trailing bytes its own), the second, without a base, copied. The short
// form carries neither.
TEST_F(FrameDlci, CircuitReportsCarryTheTwoStatisticsRecords) {
  struct dlci_node *n = add(a_, word(two(100)));
  ASSERT_NE(n, nullptr);
  struct ifvc *vc = &n->dn_ifvc;
  // Remembers which records the test allocated itself, so that the cleanup does not free slots 0
  // and 1 when the circuit brought its own.
  bool ours[3] = {};
  for (int k : {0, 1, 2})
    if (vc->ifvc_stats[k] == nullptr) {
      vc->ifvc_stats[k] = static_cast<uint8_t *>(kern_malloc(IFVC_STATS_SIZE, M_IFSTAT, M_WAITOK | M_ZERO));
      ours[k] = true;
    }
  // Fills a record with four consecutive 64-bit counters at octets 0 to 31, flags at 32 and eight
  // trailing octets from 36. Distinct counters show up swapped fields, and memcpy avoids any
  // demand on the alignment of the buffer.
  auto put = [](uint8_t *rec, uint64_t first, uint32_t flags, uint8_t tail) {
    for (int i = 0; i < 4; i++) {
      const uint64_t v = first + static_cast<uint64_t>(i);
      memcpy(rec + 8 * i, &v, 8);
    }
    memcpy(rec + 32, &flags, 4);
    memset(rec + 36, tail, 8);
  };
  put(vc->ifvc_stats[0], 1000, 0x5, 0xaa);
  put(vc->ifvc_stats[1], 70, 0x1, 0xbb);
  put(vc->ifvc_stats[2], 1u << 20, 0x99, 0xcc);  // the first record's base
  ifd_->ifd_ops.dlciinfo = fr_dlciinfo;
  for (uint8_t reqopt : {0, 1}) {
    SCOPED_TRACE(reqopt);
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_ifvcmput(4, 7, reqopt, vc, &list), 0);
    ASSERT_NE(list, nullptr);
    const auto *msg = mtod(list, const struct ifvc_msg *);
    if (reqopt != 0) {
      EXPECT_EQ(msg->stats_count, 0u);
      EXPECT_EQ(msg->stats2_count, 0u);
      EXPECT_EQ(msg->stats, nullptr);
      rtsm_mbuf_free(list);
      continue;
    }
    ASSERT_EQ(msg->stats_count, 1u);
    ASSERT_EQ(msg->stats2_count, 1u);
    const struct ifvcstats &a = *msg->stats, &b = *msg->stats2;
    // The first record holds 1000 to 1003 and its base 1048576 to 1048579, so the sums rise by 2:
    // ibytes is 1049576 and obytes 1049578. The base's flags 0x99 and tail 0xcc must not appear in
    // the result.
    EXPECT_EQ(a.ibytes, 1000u + (1u << 20));
    EXPECT_EQ(a.obytes, 1002u + (1u << 20));
    EXPECT_EQ(a.ipackets, 1004u + (1u << 20));
    EXPECT_EQ(a.opackets, 1006u + (1u << 20));
    EXPECT_EQ(a.flags, 0x5u);
    EXPECT_EQ(memcmp(&a.extra, std::string(8, '\xaa').data(), 8), 0);
    EXPECT_EQ(b.ibytes, 70u);
    EXPECT_EQ(b.opackets, 73u);
    EXPECT_EQ(b.flags, 0x1u);
    EXPECT_EQ(memcmp(&b.extra, std::string(8, '\xbb').data(), 8), 0);
    // Both records live in the reply's chain, not in the circuit.
    EXPECT_NE(static_cast<const void *>(msg->stats), vc->ifvc_stats[0]);
    bool in_chain[2] = {};
    // A reply may span several mbufs, so each one is searched. A record counts as found only if it
    // lies whole within the data of a single mbuf, since the message points at it as one struct.
    for (struct mbuf *m = list; m != nullptr; m = m->m_next)
      for (int k = 0; k < 2; k++) {
        const auto *p = reinterpret_cast<const uint8_t *>(k == 0 ? msg->stats : msg->stats2);
        const auto *lo = mtod(m, const uint8_t *);
        in_chain[k] |= p >= lo && p + IFVC_STATS_SIZE <= lo + m->m_len;
      }
    EXPECT_TRUE(in_chain[0] && in_chain[1]);
    rtsm_mbuf_free(list);
  }
  // Slot 2 is freed and cleared in either case, so the base is off the circuit before TearDown
  // deletes it.
  for (int k : {0, 1, 2})
    if (ours[k] || k == 2) {
      kern_free(vc->ifvc_stats[k], M_IFSTAT);
      vc->ifvc_stats[k] = nullptr;
    }
}

TEST_F(FrameDlci, CircuitsOfAUnitByNumberAndChannel) {
  struct dlci_node *n = add(a_, word(two(200)));
  n->dn_chan_index = 77;
  // The last argument chooses what the number means: 0 is the DLCI number and 1 the channel index.
  // Another value finds nothing, even though channel 77 exists. The lookup by DLCI further down is
  // bound to the unit, so b_ gets ENOENT for a circuit of a_.
  EXPECT_EQ(fr_ifvc_get_from_channel(a_, 200, 0), &n->dn_ifvc);
  EXPECT_EQ(fr_ifvc_get_from_channel(a_, 77, 1), &n->dn_ifvc);
  EXPECT_EQ(fr_ifvc_get_from_channel(a_, 77, 2), nullptr);
  uint16_t chan = 0;
  EXPECT_EQ(fr_dlci_channel(a_, word(two(200)), &chan), 0);
  EXPECT_EQ(chan, 77);
  EXPECT_EQ(fr_dlci_channel(b_, word(two(200)), &chan), ENOENT);
}

}  // namespace frtest

namespace frtest {
TEST_F(FrameDlci, AddressesOfOneDlciNumberCannotBothBeAUnits) {
  ASSERT_NE(add(a_, word(two(100))), nullptr);
  // The upper four bits of the second octet are 1 and the upper six of the third are 36, which
  // gives 1 * 64 + 36 = 100. The word differs from the two-octet one, so the device's tree has
  // room for both, and it is the unit's own table of circuit numbers that refuses it. Unit b_ has
  // no circuit 100 yet and takes it.
  const uint32_t three = word({0x00, 0x10, 0x91});  // three octets, DLCI 100 as well
  (void)add(a_, three, EADDRINUSE);
  struct dlci_node *n = add(b_, three);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->dn_ifvc.ifvc_num, 100u);
}
}  // namespace frtest

namespace frtest {
TEST_F(FrameDlci, FamilyRequestsGoByFamilyCode) {
  for (uint8_t af : {99}) {  // 37, MPLS, 7, ISO, and 40 and 47, the cross-connect, are carried
    iffconfig_req r{};
    r.ifr_af = af;
    iff_t *out = nullptr;
    EXPECT_EQ(fr_iffconfig(a_, nullptr, IFOP_ADD, &r, &out, 0), EPFNOSUPPORT) << int(af);
  }
  iffconfig_req iso{};
  iso.ifr_af = 7;
  iff_t *iso_out = nullptr;
  EXPECT_EQ(fr_iffconfig(a_, nullptr, IFOP_ADD, &iso, &iso_out, 0), EDESTADDRREQ)
      << "ISO goes to its handler, which takes point-to-point units only";
  EXPECT_FALSE(is_fr_ifl(a_));
  // Whether a_ counts as a frame-relay unit follows the link type of its device, so changing the
  // device alone is enough to turn the answer.
  ifd_->ifd_media.ifd_link = IFML_FR_ETHER;
  EXPECT_TRUE(is_fr_ifl(a_));
  ifd_->ifd_media.ifd_link = 0;
}

// ---- units ----

// A link address: the DLCI's octets (alen of them) at offset 12, then,
// when given, the two PPP option octets and the keepalive values.
std::vector<uint8_t> lladdr(const std::vector<uint8_t> &dlci, int alen = -1, std::vector<uint8_t> opts = {}) {
  std::vector<uint8_t> a(12, 0);
  a[1] = 18;
  // The stated length can differ from the octets given, which lets a test build an address whose
  // length disagrees with its end bit.
  a[10] = static_cast<uint8_t>(alen < 0 ? dlci.size() : alen);
  a.insert(a.end(), dlci.begin(), dlci.end());
  if (!opts.empty()) {
    // The options have a fixed place at octet 16 whatever the DLCI's length is. A two-octet DLCI
    // ends at 14, so two zero octets fill the gap, and six option octets make the total 22.
    a.resize(16, 0);
    a.insert(a.end(), opts.begin(), opts.end());
  }
  a[0] = static_cast<uint8_t>(a.size());
  return a;
}

std::vector<uint32_t> walk_keys_of(ifd_t *ifd) {
  std::vector<uint32_t> keys;
  fr_dlci_walk(
      ifd, [](struct dlci_node *n, void *arg) { static_cast<std::vector<uint32_t> *>(arg)->push_back(n->dn_dlci); },
      &keys);
  return keys;
}

// Goes through fr_iflconfig for adding, changing and deleting units, where the other fixture calls
// the DLCI functions on hand-made ones. Units made here are attached to the device, so TearDown
// deletes them by request and expects the DLCI tree to become empty with them.
class FrameUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    changes.clear();
    hook_ops.clear();
    hook_result = 1;
    kmem::log().clear();
    // Attached units are replicated: the queue with the interface kinds.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    ifd_ = h_.device("so-0/0/1", 7);
    ifd_->ifd_mtu = 1500;
    ifd_->ifd_media.ifd_link = IFML_FRAMERELAY;
    ifd_->ifd_flags = 0x1000;
  }
  void TearDown() override {
    while (ifl_t *l = ifl_findnext(ifd_, nullptr)) ASSERT_EQ(fr_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), 0);
    EXPECT_EQ(ifd_->ifd_dlci_tree, nullptr);
    kernel_debug_flags = 0;
  }
  // Adds unit `sub` with the flags, link address and encapsulation.
  int add(uint32_t sub, uint32_t flags, std::vector<uint8_t> *addr, ifl_t **out, uint8_t encap = 0) {
    // The request and its encapsulation record live on this stack for the length of the call. An
    // encapsulation of 0 asks for the default, and the index is derived from the subunit so that
    // units of one test do not clash.
    iflconfig_req r{};
    r.ilr_subunit = sub;
    r.ilr_index = 100 + sub;
    r.ilr_status = flags;
    r.ilr_addr = addr != nullptr ? reinterpret_cast<struct sockaddr *>(addr->data()) : nullptr;
    ifl_encap_rec e{};
    e.ier_encap = encap;
    r.ilr_encap = &e;
    return fr_iflconfig(ifd_, nullptr, IFOP_ADD, &r, out);
  }
  int change(ifl_t *l, uint32_t flags, std::vector<uint8_t> *addr) {
    iflconfig_req r{};
    r.ilr_subunit = l->ifl_subunit;
    r.ilr_status = flags;
    r.ilr_addr = addr != nullptr ? reinterpret_cast<struct sockaddr *>(addr->data()) : nullptr;
    return fr_iflconfig(ifd_, l, IFOP_CHANGE, &r, nullptr);
  }
  size_t units() {
    size_t n = 0;
    for (ifl_t *l = ifl_findnext(ifd_, nullptr); l != nullptr; l = ifl_findnext(ifd_, l)) n++;
    return n;
  }

  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr;
};

TEST_F(FrameUnit, RequestsAreRefusedAndLeaveNothingBehind) {
  // A refused first unit leaves the device without an address length.
  auto three_first = lladdr({0x18, 0x10, 0x21});
  ifl_t *u = nullptr;
  EXPECT_EQ(add(1, FR_IFL_P2P, &three_first, &u, 99), EINVAL);
  EXPECT_EQ(ifd_->ifd_dlci_len, 0);
  auto first = lladdr(two(100));
  ASSERT_EQ(add(1, FR_IFL_P2P, &first, &u), 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(ifd_->ifd_dlci_len, 2);
  struct row {
    const char *what;
    uint32_t flags;
    std::vector<uint8_t> addr;
    bool with_addr;
    uint8_t encap;
    int want;
  };
  const std::vector<row> rows = {
      {"DLCI 0 is the LMI's", FR_IFL_P2P, lladdr({0x00, 0x01}), true, 0, EADDRINUSE},
      {"DLCI 0 with congestion bits", FR_IFL_P2P, lladdr({0x02, 0x0f}), true, 0, EADDRINUSE},
      {"three octets on a two-octet device", FR_IFL_P2P, lladdr({0x18, 0x10, 0x21}), true, 0, ERANGE},
      {"address length not what EA says", FR_IFL_P2P, lladdr(two(200), 3), true, 0, ERANGE},
      {"point-to-point without its own DLCI", FR_IFL_P2P | FR_IFL_NODLCI, {}, false, 0, EINVAL},
      {"no link address", FR_IFL_P2P, {}, false, 0, EDESTADDRREQ},
      {"unknown encapsulation", FR_IFL_P2P, lladdr(two(201)), true, 99, EINVAL},
      {"a DLCI another unit owns", FR_IFL_P2P, lladdr(two(100)), true, 0, EADDRINUSE},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> a = r.addr;
    // out starts as a valid unit, so finding null afterwards proves that a refused add clears it.
    // Unit 1 must remain alone on the device after each row.
    ifl_t *out = u;
    EXPECT_EQ(add(2, r.flags, r.with_addr ? &a : nullptr, &out, r.encap), r.want) << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
    EXPECT_EQ(units(), 1u) << r.what;
  }
  EXPECT_EQ(walk_keys_of(ifd_).size(), 1u);
  // Encapsulations 11, 48 and 70 are taken; the default is 10.
  int sub = 10;
  for (uint8_t encap : {0, 11, 48, 70}) {
    auto a = lladdr(two(300 + sub));
    ifl_t *l = nullptr;
    // The address is built from sub before it is incremented, so unit 10 gets DLCI 310, unit 11
    // gets 311 and so on, with no DLCI used twice.
    ASSERT_EQ(add(sub++, FR_IFL_P2P, &a, &l, encap), 0) << int(encap);
    EXPECT_EQ(l->ifl_encap, encap == 0 ? 10 : encap);
    EXPECT_EQ(l->ifl_link_type, 2);
    EXPECT_EQ(l->ifl_mtu, 1500u);
  }
  EXPECT_EQ(fr_iflconfig(ifd_, u, 9, nullptr, nullptr), 0);
}

// DLCI 0 in four octets masks to the word 0, which a unit cannot keep as
// its DLCI: it is refused like DLCI 0 in two, and its delete would
// otherwise leave the DLCI in the device's tree.
TEST_F(FrameUnit, DlciZeroInFourOctetsIsRefused) {
  auto zero = lladdr({0x00, 0x00, 0x00, 0x00});
  ifl_t *u = nullptr;
  EXPECT_EQ(add(1, FR_IFL_P2P, &zero, &u), EADDRINUSE);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(units(), 0u);
  EXPECT_TRUE(walk_keys_of(ifd_).empty());
  EXPECT_EQ(ifd_->ifd_dlci_len, 0);
}

TEST_F(FrameUnit, FirstUnitSetsTheDeviceAndPointToMultipointMarksMulticast) {
  kernel_debug_flags = 0x8;
  auto p2p = lladdr(two(100)), mp = lladdr(two(101));
  ifl_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(add(1, FR_IFL_P2P, &p2p, &a), 0);
  // SetUp raised this flag on the device. The first unit takes it away and reports a device change
  // with bits 4.
  EXPECT_EQ(ifd_->ifd_flags & 0x1000, 0);
  EXPECT_NE(std::find(changes.begin(), changes.end(), "ifd 4"), changes.end());
  EXPECT_EQ(a->ifl_fr_hdlci, word(two(100)));
  EXPECT_EQ(a->ifl_fr_dlci_len, 2);
  ASSERT_NE(a->ifl_addr, nullptr);
  EXPECT_EQ(memcmp(a->ifl_addr, p2p.data(), p2p.size()), 0);
  struct dlci_node *n = nullptr;
  ASSERT_EQ(fr_dlci_find(ifd_, word(two(100)), &n), a);
  EXPECT_EQ(n->dn_ifvc.ifvc_status & DLCI_MULTICAST, 0);
  kmem::log().clear();
  ASSERT_EQ(add(2, 0, &mp, &b), 0);
  ASSERT_EQ(fr_dlci_find(ifd_, word(two(101)), &n), b);
  EXPECT_NE(n->dn_ifvc.ifvc_status & DLCI_MULTICAST, 0);
  bool logged = false;
  for (auto &[pri, line] : kmem::log())
    logged |= line == "Setting multicast flag: dlci=" + [] {
      char h[16];
      snprintf(h, sizeof h, "%x", word(two(101)));
      return std::string(h);
    }() + " fr_iflconfig\n";
  EXPECT_TRUE(logged);
  // A unit without a DLCI of its own carries no address.
  ifl_t *c = nullptr;
  ASSERT_EQ(add(3, FR_IFL_NODLCI, nullptr, &c), 0);
  EXPECT_EQ(c->ifl_addr, nullptr);
  EXPECT_EQ(c->ifl_fr_hdlci, 0u);
}

TEST_F(FrameUnit, DlciChangesMoveTheCircuitOnlyWithoutFamilies) {
  auto old_a = lladdr(two(100)), new_a = lladdr(two(102));
  ifl_t *u = nullptr;
  ASSERT_EQ(add(1, FR_IFL_P2P, &old_a, &u), 0);
  iff_t fake{};
  // The device code only needs a non-null family list to treat the unit as in use. Both refused
  // changes must leave DLCI 100 with the unit, which the lookup below confirms.
  u->ifl_iffs = &fake;
  EXPECT_EQ(change(u, FR_IFL_P2P, &new_a), EINVAL);
  EXPECT_EQ(change(u, 0, &old_a), EINVAL);  // leaving point-to-point with families
  u->ifl_iffs = nullptr;
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(100)), nullptr), u);
  changes.clear();
  ASSERT_EQ(change(u, FR_IFL_P2P, &new_a), 0);
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(100)), nullptr), nullptr);
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(102)), nullptr), u);
  EXPECT_EQ(u->ifl_fr_hdlci, word(two(102)));
  EXPECT_EQ(changes, std::vector<std::string>{"ifl 1 2"});
  // The same request again changes nothing.
  changes.clear();
  ASSERT_EQ(change(u, FR_IFL_P2P, &new_a), 0);
  EXPECT_TRUE(changes.empty());
  // Giving up the unit's own DLCI, and asking for one back without an address.
  ASSERT_EQ(change(u, FR_IFL_NODLCI, nullptr), 0);
  EXPECT_EQ(ifd_->ifd_dlci_tree, nullptr);
  EXPECT_EQ(u->ifl_addr, nullptr);
  EXPECT_EQ(change(u, 0, nullptr), EDESTADDRREQ);
  EXPECT_EQ(change(u, FR_IFL_P2P | FR_IFL_NODLCI, nullptr), EINVAL);
  ASSERT_EQ(change(u, 0, &old_a), 0);
  struct dlci_node *n = nullptr;
  EXPECT_EQ(fr_dlci_find(ifd_, word(two(100)), &n), u);
  EXPECT_NE(n->dn_ifvc.ifvc_status & DLCI_MULTICAST, 0);
  // Disabling the unit takes its DLCI inactive.
  ASSERT_EQ(change(u, 0x02, nullptr), 0);
  EXPECT_EQ(n->dn_ifvc.ifvc_status & DLCI_ACTIVE, 0);
  EXPECT_TRUE(u->ifl_status & 0x02);
}

TEST_F(FrameUnit, LastUnitDeleteClearsTheLengthAndLiftsKeepaliveDown) {
  auto a1 = lladdr(two(100)), a2 = lladdr(two(101));
  ifl_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(add(1, FR_IFL_P2P, &a1, &a), 0);
  ASSERT_EQ(add(2, FR_IFL_P2P, &a2, &b), 0);
  iff_t fake{};
  a->ifl_iffs = &fake;
  EXPECT_EQ(fr_iflconfig(ifd_, a, IFOP_DELETE, nullptr, nullptr), EISCONN);
  a->ifl_iffs = nullptr;
  // Deleting one of two units must leave both the address length and the keepalive state alone,
  // since unit 2 still depends on them. Both are reset with the last unit, and the device change
  // is reported once.
  ifd_->ifd_status |= IFDF_KA_DOWN;
  ifl_t *out = a;
  ASSERT_EQ(fr_iflconfig(ifd_, a, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ifd_->ifd_dlci_len, 2);
  EXPECT_TRUE(ifd_->ifd_status & IFDF_KA_DOWN);
  changes.clear();
  ASSERT_EQ(fr_iflconfig(ifd_, b, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_EQ(ifd_->ifd_dlci_len, 0);
  EXPECT_FALSE(ifd_->ifd_status & IFDF_KA_DOWN);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "ifd 2"), 1);
  // A device that is down is not signalled.
  ASSERT_EQ(add(3, FR_IFL_P2P, &a1, &a), 0);
  // 0x1 is the device's own down bit. The last delete then reports no change with bits 2, as the
  // device stays down regardless of keepalives.
  ifd_->ifd_status |= IFDF_KA_DOWN | 0x1;
  changes.clear();
  ASSERT_EQ(fr_iflconfig(ifd_, a, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "ifd 2"), 0);
  ifd_->ifd_status = 0;
  // A three-octet DLCI fits again once the device has no unit.
  auto three = lladdr({0x18, 0x10, 0x21});
  ASSERT_EQ(add(4, FR_IFL_P2P, &three, &a), 0);
  EXPECT_EQ(ifd_->ifd_dlci_len, 3);
}

TEST_F(FrameUnit, PppOverFrameRelayTakesItsOptionsAndWarnsOfAcfc) {
  // Option octet 0: 0x20, 0x40 and ACFC; octet 1: 0x01.
  auto a = lladdr(two(100), -1, {0x20 | 0x40 | 0x80, 0x01, 0, 0, 0, 0});
  ifl_t *u = nullptr;
  // Compression of the address and control fields is warned about but does not fail the add, and
  // the option is kept: 0x80 in the option octet appears as 0x100 in ppp_mflags, while 0x20 and
  // 0x40 keep their values.
  ASSERT_EQ(add(1, FR_IFL_P2P, &a, &u, FR_ENCAP_PPP), 0);
  ASSERT_NE(u->ifl_ppp, nullptr);
  EXPECT_TRUE(u->ifl_status & 0x08);
  EXPECT_EQ(u->ifl_ppp->ppp_mflags & (0x20 | 0x40 | 0x100), 0x20 | 0x40 | 0x100);
  bool warned = false;
  for (auto &[pri, line] : kmem::log())
    warned |= line == "so-0/0/1.1 address and control field compression is not supported on frame-relay-ppp\n";
  EXPECT_TRUE(warned);
  EXPECT_EQ(fr_ppp_sdl_info(nullptr), nullptr);
  auto short_a = lladdr(two(100));
  // This address is 14 octets long and ends before octet 16, so there are no options to point at.
  // The result for the long one points into the caller's address and is valid only as long as that
  // is.
  EXPECT_EQ(fr_ppp_sdl_info(reinterpret_cast<struct sockaddr *>(short_a.data())), nullptr);
  EXPECT_EQ(fr_ppp_sdl_info(reinterpret_cast<struct sockaddr *>(a.data())), a.data() + 16);
}

}  // namespace frtest
