// The ATM device's VC tree: adds, deletes and lookups against a plain map,
// reference counts, shaped bandwidth, the flags a VC takes from its VPCI
// and parameters, parameter changes and the tree's invariants.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "sys/errno.h"
#include "sys/malloc.h"

// What the last detached circuit's snapshot carries (ifnet_vc_test.cc).
extern "C" struct rts_ifvc_snap vc_detached_snap;

namespace {

// What the device was asked, and what it answers.
struct device_answers {
  int add = 0;
  int change = 0;
  std::vector<int> actions;
  bool use_key_from = false;
};
device_answers answers;

// The device's VC index: 16 bits made of the VPI and VCI of the cases.
uint32_t index_of(uint32_t vpci) { return ((vpci >> 16) << 10 | (vpci & 0x3ff)) & 0xffff; }

int vpci_action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *, int action) {
  answers.actions.push_back(action);
  switch (action) {
    case ATM_VPCI_ADD:
      // The cookie: a channel number of the device's own, 0xc0 | VPCI.
      cookie[0] = 0xc0;
      cookie[1] = static_cast<uint8_t>(vpci >> 16);
      cookie[2] = static_cast<uint8_t>(vpci >> 8);
      cookie[3] = static_cast<uint8_t>(vpci);
      return answers.add;
    case ATM_VPCI_INDEX: {
      uint32_t index = index_of(vpci);
      memset(cookie, 0, 4);
      cookie[2] = static_cast<uint8_t>(index >> 8);
      cookie[3] = static_cast<uint8_t>(index);
      return 0;
    }
    case ATM_VPCI_CHANGE:
      return answers.change;
    default:
      return 0;
  }
}

// Keys spread the cookies' bits so that the tree branches on many of them.
int key_from(ifd_t *, int, int, const void *src, int what, void *dst) {
  if (what != 4) return EINVAL;
  uint32_t c = atm_cookie_word(static_cast<const uint8_t *>(src));
  uint32_t k = c * 2654435761u;
  memcpy(dst, &k, 4);
  return 0;
}

int capable_none(ifd_t *, int) { return 0; }

const struct atm_ifd_ops kOps = {.capable = capable_none, .vpci_action = vpci_action};
const struct atm_ifd_ops kOpsKeyed = {.capable = capable_none, .vpci_action = vpci_action, .key_from = key_from};
const struct atm_ifd_ops kOpsNoAction = {.capable = capable_none};
int capable_cos(ifd_t *, int capability) { return capability == ATM_CAP_COS; }
const struct atm_ifd_ops kOpsCos = {.capable = capable_cos, .vpci_action = vpci_action};

uint32_t vpci(int vpi, int vci) { return static_cast<uint32_t>(vpi) << 16 | static_cast<uint32_t>(vci); }

std::vector<uint8_t> vinfo(uint8_t tclass, uint32_t sustain, uint16_t flags = 0) {
  std::vector<uint8_t> v(ATM_VC_PARAMS_LEN, 0);
  memcpy(v.data() + ATM_VINFO_FLAGS, &flags, 2);
  v[ATM_VINFO_CLASS] = tclass;
  memcpy(v.data() + ATM_VINFO_SUSTAIN, &sustain, 4);
  memcpy(v.data() + ATM_VINFO_PEAK, &sustain, 4);
  return v;
}

class atm_vc_tree : public ::testing::Test {
 protected:
  void SetUp() override {
    answers = device_answers{};
    kmem::log().clear();
    d = h.device("at-2/0/0", 7);
    d->ifd_atm_ops = &kOps;
    aifd.aifd_availbw = 1000;
    d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
    u = h.unit(d, 1, 80);
    u2 = h.unit(d, 2, 81);
  }
  void TearDown() override {
    for (ifl_t *l : {u, u2, ilmi})
      if (l != nullptr)
        while (struct ifvc *vc = ifvc_findnext(l, nullptr))
          atm_vpci_delete(l, atm_cookie_word(atm_vcnode_of(vc)->vn_cookie));
    EXPECT_EQ(aifd.aifd_tree, nullptr);
    EXPECT_EQ(kmem::blocks(M_RNODE), 0);
  }
  int add(ifl_t *l, uint32_t vp, const std::vector<uint8_t> *v = nullptr, struct vpci_node **node = nullptr,
          uint32_t *chan = nullptr) {
    struct ifvc *vc = nullptr;
    uint8_t cookie[4] = {};
    int e = atm_vpci_add(l, &vc, vp, cookie, v != nullptr ? v->data() : nullptr,
                         v != nullptr ? static_cast<uint16_t>(v->size()) : 0);
    if (node != nullptr) *node = reinterpret_cast<struct vpci_node *>(vc);
    if (chan != nullptr) *chan = atm_cookie_word(cookie);
    return e;
  }
  static uint32_t chan(uint32_t vp) { return 0xc0000000u | vp; }
  bool logged(const char *text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }

  iftest::hierarchy h;
  struct aifd aifd{};
  ifd_t *d = nullptr;
  ifl_t *u = nullptr, *u2 = nullptr, *ilmi = nullptr;
};

// Random adds and deletes on both key forms agree with a map of the VCs
// the units should hold, and every lookup finds what the map says.
TEST_F(atm_vc_tree, AddsDeletesAndLookupsAgreeWithAMap) {
  for (const struct atm_ifd_ops *ops : {&kOps, &kOpsKeyed}) {
    d->ifd_atm_ops = ops;
    std::mt19937 rng(ops == &kOps ? 1 : 2);
    std::map<uint32_t, int> model;  // VPCI -> references
    for (int step = 0; step < 3000; step++) {
      uint32_t vp = vpci(static_cast<int>(rng() % 8), static_cast<int>(32 + rng() % 200));
      if (rng() % 3 != 0) {
        int e = add(u, vp);
        if (model[vp] == 0) EXPECT_EQ(e, 0);
        else EXPECT_EQ(e, model[vp]);
        model[vp]++;
      } else if (model.count(vp) != 0 && model[vp] > 0) {
        atm_vpci_delete(u, chan(vp));
        if (--model[vp] == 0) model.erase(vp);
      }
      if (step % 100 == 0) {
        for (int vpi = 0; vpi < 8; vpi++)
          for (int vci = 32; vci < 232; vci++) {
            uint32_t k = vpci(vpi, vci);
            struct vpci_node *vn = nullptr;
            uint32_t vcnum = 0;
            ifl_t *owner = atm_vpci_find(d, chan(k), &vcnum, &vn, 1);
            bool want = model.count(k) != 0;
            ASSERT_EQ(owner != nullptr, want) << std::hex << k;
            if (want) {
              EXPECT_EQ(owner, u);
              EXPECT_EQ(vn->refcnt, model[k]);
              EXPECT_EQ(vn->vn_vc.ifvc_vcdlci, k);
              EXPECT_EQ(vcnum, index_of(k));
              EXPECT_EQ(ifvc_get(u, index_of(k)), &vn->vn_vc);
            }
          }
      }
    }
    for (auto &[k, n] : model)
      while (n-- > 0) atm_vpci_delete(u, chan(k));
    EXPECT_EQ(aifd.aifd_tree, nullptr);
  }
}

TEST_F(atm_vc_tree, OneNodeIsALeafAndASecondBecomesTheRoot) {
  ASSERT_EQ(add(u, vpci(1, 40)), 0);
  ASSERT_NE(aifd.aifd_tree, nullptr);
  struct vpci_node *first = aifd.aifd_tree;
  EXPECT_EQ(first->bit, ATM_VN_LEAF);
  ASSERT_EQ(add(u, vpci(1, 41)), 0);
  EXPECT_NE(aifd.aifd_tree, first);
  EXPECT_EQ(aifd.aifd_tree->bit, 0);  // 0x..28 and 0x..29 differ in bit 0
  atm_vpci_delete(u, chan(vpci(1, 41)));
  EXPECT_EQ(aifd.aifd_tree, first);
  EXPECT_EQ(first->bit, ATM_VN_LEAF);
}

TEST_F(atm_vc_tree, ReferencesStopAt255AndAnotherUnitIsRefused) {
  struct vpci_node *vn = nullptr;
  ASSERT_EQ(add(u, vpci(0, 100), nullptr, &vn), 0);
  for (int i = 1; i < 255; i++) ASSERT_EQ(add(u, vpci(0, 100)), i);
  EXPECT_EQ(vn->refcnt, 255);
  EXPECT_EQ(add(u, vpci(0, 100)), ERANGE);
  EXPECT_TRUE(logged("ERANGE: refcnt=255"));
  EXPECT_EQ(add(u2, vpci(0, 100)), EADDRINUSE);
  EXPECT_TRUE(logged("in use by at-2/0/0.1"));
  EXPECT_EQ(vn->refcnt, 255);
  EXPECT_EQ(atm_vpci_find(d, chan(vpci(0, 100)), nullptr, nullptr, 0), u);
  for (int i = 0; i < 254; i++) atm_vpci_delete(u, chan(vpci(0, 100)));
  EXPECT_EQ(vn->refcnt, 1);
}

TEST_F(atm_vc_tree, ADeleteAtTwoReferencesOnlyDropsTheUpFlag) {
  struct vpci_node *vn = nullptr;
  ASSERT_EQ(add(u, vpci(3, 77), nullptr, &vn), 0);
  ASSERT_EQ(add(u, vpci(3, 77)), 1);
  EXPECT_EQ(u->ifl_atm_upvcs, 1);
  answers.actions.clear();
  vn->vn_downsince = ~0u;
  const unsigned before = atm_timestamp();
  atm_vpci_delete(u, chan(vpci(3, 77)));
  EXPECT_EQ(vn->refcnt, 1);
  EXPECT_EQ(vn->vn_flags & ATM_VN_UP, 0);
  EXPECT_GE(vn->vn_downsince, before) << "the VC's down time starts at the delete";
  EXPECT_LE(vn->vn_downsince, atm_timestamp());
  EXPECT_EQ(u->ifl_atm_upvcs, 0);
  EXPECT_TRUE(answers.actions.empty());
  atm_vpci_delete(u, chan(vpci(3, 77)));
  EXPECT_EQ(answers.actions, std::vector<int>{ATM_VPCI_DELETE});
  EXPECT_EQ(atm_vpci_find(d, chan(vpci(3, 77)), nullptr, nullptr, 0), nullptr);
}

// Device answers to the add: 48 and 9999 go on (9999 leaves the VC
// closed), any other is returned and leaves nothing.
TEST_F(atm_vc_tree, DeviceAnswersToTheAdd) {
  struct {
    int answer;
    int result;
    bool closed;
  } const cases[] = {{0, 0, false}, {EADDRINUSE, 0, false}, {ATM_VPCI_NOTOPEN, 0, true}, {EIO, EIO, false}};
  int vci = 50;
  for (const auto &c : cases) {
    answers.add = c.answer;
    struct vpci_node *vn = nullptr;
    EXPECT_EQ(add(u, vpci(0, vci), nullptr, &vn), c.result) << c.answer;
    if (c.result == 0) {
      ASSERT_NE(vn, nullptr);
      EXPECT_EQ((vn->vn_flags & ATM_VN_CLOSED) != 0, c.closed);
      EXPECT_NE(vn->vn_flags & ATM_VN_UP, 0);
    } else {
      EXPECT_EQ(vn, nullptr);
      EXPECT_EQ(atm_vpci_find(d, chan(vpci(0, vci)), nullptr, nullptr, 0), nullptr);
    }
    vci++;
  }
}

TEST_F(atm_vc_tree, ShapedVcsCountTheirRateAndOversubscriptionIsOnlyLogged) {
  auto a = vinfo(2, 700), b = vinfo(3, 600), plain = vinfo(0, 5000);
  struct vpci_node *va = nullptr, *vb = nullptr, *vp = nullptr;
  ASSERT_EQ(add(u, vpci(0, 60), &a, &va), 0);
  EXPECT_EQ(aifd.aifd_subscrbw, 700u);
  EXPECT_FALSE(logged("Bandwidth oversubscribed"));
  ASSERT_EQ(add(u, vpci(0, 61), &b, &vb), 0);
  EXPECT_EQ(aifd.aifd_subscrbw, 1300u);
  EXPECT_GT(aifd.aifd_subscrbw, aifd.aifd_availbw);
  EXPECT_TRUE(logged("(at-2/0/0.1) Bandwidth oversubscribed:  availbw=1000 subscribedbw=700 sustain=600"));
  ASSERT_EQ(add(u, vpci(0, 62), &plain, &vp), 0);
  EXPECT_EQ(aifd.aifd_subscrbw, 1300u);
  EXPECT_NE(va->vn_flags & ATM_VN_SHAPED, 0);
  EXPECT_EQ(vp->vn_flags & ATM_VN_SHAPED, 0);
  atm_vpci_delete(u, chan(vpci(0, 60)));
  EXPECT_EQ(aifd.aifd_subscrbw, 600u);
}

// Flags from the VPCI and the parameters: the ILMI VC of the management
// unit, F4 channels on plain VCs only, passive handling and InATMARP.
TEST_F(atm_vc_tree, FlagsFromTheVpciAndTheParameters) {
  ilmi = h.unit(d, ATM_ILMI_UNIT, 82);
  struct vpci_node *vn = nullptr;
  ASSERT_EQ(add(ilmi, vpci(0, 16), nullptr, &vn), 0);
  EXPECT_NE(vn->vn_flags & ATM_VN_ILMI, 0);
  ASSERT_EQ(add(u, vpci(0, 16), nullptr, &vn), EADDRINUSE);
  ASSERT_EQ(add(u, vpci(1, 16), nullptr, &vn), 0);
  EXPECT_EQ(vn->vn_flags & ATM_VN_ILMI, 0);
  auto trunk = vinfo(0, 0, ATM_VF_TRUNK_0400);
  auto flags = vinfo(0, 0, ATM_VF_PASSIVE | ATM_VF_INATMARP);
  struct {
    uint32_t vp;
    const std::vector<uint8_t> *v;
    uint8_t chan;
    uint16_t node_flags;
  } const cases[] = {
      {vpci(5, 3), nullptr, ATM_F4_CHAN, 0},
      {vpci(5, 4), nullptr, ATM_F4_CHAN, 0},
      {vpci(5, 5), nullptr, 0, 0},
      {vpci(6, 3), &trunk, 0, ATM_VN_TRUNK},
      {vpci(6, 40), &flags, 0, ATM_VN_PASSIVE | ATM_VN_INATMARP},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(add(u, c.vp, c.v, &vn), 0) << std::hex << c.vp;
    EXPECT_EQ(vn->vn_chan_flag, c.chan) << std::hex << c.vp;
    EXPECT_EQ(vn->vn_flags & (ATM_VN_TRUNK | ATM_VN_PASSIVE | ATM_VN_INATMARP), c.node_flags) << std::hex << c.vp;
  }
}

// A device without VC actions has no hardware circuits: the VPCI is
// cookie and index, and changes are refused.
TEST_F(atm_vc_tree, WithoutVcActionsTheVpciIsCookieAndIndex) {
  d->ifd_atm_ops = &kOpsNoAction;
  struct vpci_node *vn = nullptr;
  uint32_t c = 0;
  ASSERT_EQ(add(u, vpci(9, 900), nullptr, &vn, &c), 0);
  EXPECT_EQ(c, vpci(9, 900));
  EXPECT_EQ(vn->vn_index, vpci(9, 900));
  EXPECT_EQ(ifvc_get(u, vpci(9, 900)), &vn->vn_vc);
  auto v = vinfo(0, 0);
  EXPECT_EQ(atm_vpci_info_change(u, c, vpci(9, 900), v.data(), static_cast<uint16_t>(v.size())), ENODEV);
  atm_vpci_delete(u, c);
}

// A record shorter than the full 152 bytes gets the rest as zero.
TEST_F(atm_vc_tree, AShortRecordIsZeroFilled) {
  std::vector<uint8_t> shortv = {0x01, 0x00, 0xff};
  struct vpci_node *vn = nullptr;
  ASSERT_EQ(add(u, vpci(0, 90), &shortv, &vn), 0);
  ASSERT_NE(vn->vn_params, nullptr);
  EXPECT_EQ(vn->vn_paramlen, 3);
  EXPECT_EQ(vn->vn_params[2], 0xff);
  for (int i = 3; i < ATM_VC_PARAMS_LEN; i++) ASSERT_EQ(vn->vn_params[i], 0) << i;
  EXPECT_NE(vn->vn_flags & ATM_VN_INATMARP, 0);
}

TEST_F(atm_vc_tree, ChangesRefuseClassChangesAndMoveTheSubscribedRate) {
  auto v = vinfo(2, 300);
  struct vpci_node *vn = nullptr;
  ASSERT_EQ(add(u, vpci(0, 70), &v, &vn), 0);
  uint32_t c = chan(vpci(0, 70));
  auto other_class = vinfo(3, 300);
  auto size = [](const std::vector<uint8_t> &x) { return static_cast<uint16_t>(x.size()); };
  EXPECT_EQ(atm_vpci_info_change(u, c, vpci(0, 70), other_class.data(), size(other_class)), EINVAL);
  EXPECT_TRUE(logged("TOS do not match: oldtos=2 newtos=3"));
  EXPECT_EQ(atm_vpci_info_change(u, c, vpci(0, 71), v.data(), size(v)), ENODEV);
  EXPECT_EQ(atm_vpci_info_change(u, chan(vpci(0, 72)), vpci(0, 72), v.data(), size(v)), EINVAL);
  EXPECT_TRUE(logged("VPI=0 VCI=72 not found"));
  // The device refuses the shaping change: nothing moves.
  auto faster = vinfo(2, 450, ATM_VF_PASSIVE);
  answers.change = EIO;
  EXPECT_EQ(atm_vpci_info_change(u, c, vpci(0, 70), faster.data(), size(faster)), EIO);
  EXPECT_EQ(aifd.aifd_subscrbw, 300u);
  answers.change = 0;
  answers.actions.clear();
  EXPECT_EQ(atm_vpci_info_change(u, c, vpci(0, 70), faster.data(), size(faster)), 0);
  EXPECT_EQ(answers.actions, std::vector<int>{ATM_VPCI_CHANGE});
  EXPECT_EQ(aifd.aifd_subscrbw, 450u);
  EXPECT_EQ(vn->v_sustain, 450u);
  EXPECT_NE(vn->vn_flags & ATM_VN_PASSIVE, 0);
  // A VC without parameters takes no shaped class by a change.
  ASSERT_EQ(add(u, vpci(0, 73)), 0);
  EXPECT_EQ(atm_vpci_info_change(u, chan(vpci(0, 73)), vpci(0, 73), v.data(), size(v)), EINVAL);
  EXPECT_TRUE(logged("TOS change- catastrophic ntos=2"));
}

TEST_F(atm_vc_tree, CopyKeepsTheDiscardThresholdAndTheQueueRecords) {
  std::vector<uint8_t> old(ATM_VC_PARAMS_LEN, 0xaa), nv(ATM_VC_PARAMS_LEN, 0x11);
  old[4] = 0x04;
  uint32_t zero = 0;
  memcpy(nv.data() + 16, &zero, 4);
  uint16_t f = ATM_VF_COS;
  memcpy(nv.data(), &f, 2);
  atm_copy_vci_info(nv.data(), old.data());
  EXPECT_EQ(old[4] & 0x04, 0x04);
  EXPECT_EQ(old[16], 0xaa);
  EXPECT_EQ(old[ATM_VINFO_COS_QUEUES], 0xaa);
  EXPECT_EQ(old[ATM_VINFO_COS_QUEUES + 47], 0xaa);
  EXPECT_EQ(old[ATM_VINFO_COS_QUEUES + 48], 0x11);
  EXPECT_EQ(old[24], 0x11);
}

using atm_vc_tree_death = atm_vc_tree;

TEST_F(atm_vc_tree_death, BrokenInvariantsPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(atm_vpci_delete(u, chan(vpci(0, 99))), "root != NULL");
  ASSERT_EQ(add(u, vpci(0, 98)), 0);
  EXPECT_DEATH(atm_vpci_delete(u2, chan(vpci(0, 98))), "dn->dn_key == key && dn->dn_ifl == ifl");
  EXPECT_DEATH(atm_vpci_delete(u, chan(vpci(0, 97))), "dn->dn_key == key");
  EXPECT_DEATH((void)atm_vpci_info_change(u, chan(vpci(0, 98)), vpci(0, 98), nullptr, 0), "nvinfo != NULL");
}

}  // namespace

namespace {

// Devices that keep their own nodes enter and remove them; the index
// lookup asks the device; shaping is sent again for shaped VCs only, and
// only on devices that allow it.
TEST_F(atm_vc_tree, DriverNodesIndexLookupsAndReshaping) {
  static struct vpci_node own{};
  const uint8_t cookie[4] = {0xc0, 0x00, 0x01, 0x23};
  ASSERT_EQ(atm_add_vci_to_ifd(u, &own, vpci(0, 0x123), cookie), 0);
  EXPECT_EQ(atm_vpci_find(d, atm_cookie_word(cookie), nullptr, nullptr, 0), u);
  EXPECT_EQ(atm_add_vci_to_ifd(u2, &own, vpci(0, 0x123), cookie), EADDRINUSE);
  EXPECT_EQ(atm_delete_vci_from_ifd(u, atm_cookie_word(cookie)), &own);
  EXPECT_EQ(atm_delete_vci_from_ifd(u, atm_cookie_word(cookie)), nullptr);
  EXPECT_EQ(aifd.aifd_tree, nullptr);

  struct vpci_node *shaped = nullptr, *plain = nullptr;
  auto v = vinfo(1, 100), p = vinfo(0, 0);
  ASSERT_EQ(add(u, vpci(2, 40), &v, &shaped), 0);
  ASSERT_EQ(add(u2, vpci(2, 41), &p, &plain), 0);
  EXPECT_EQ(atm_get_vcinode(u, vpci(2, 40)), &shaped->vn_vc);
  EXPECT_EQ(atm_get_vcinode(u, vpci(2, 41)), nullptr);
  answers.actions.clear();
  atm_vpci_reconfigure_shaping(d);
  EXPECT_EQ(answers.actions, std::vector<int>{});
  aifd.aifd_mode |= ATM_MODE_RESHAPE;
  atm_vpci_reconfigure_shaping(d);
  EXPECT_EQ(answers.actions, std::vector<int>{ATM_VPCI_CHANGE});
}

// The layer-2 identity of a deleted circuit, byte for byte as the
// snapshot carries it: the channel cookie; the cell mode of a cell-relay
// unit (4, 3, 1) and 0 on any other; whether the device opened the VC or
// it is the unit's disabled VC; the port generation 2 or 1.
TEST_F(atm_vc_tree, ADeletedCircuitCarriesItsLayerTwoIdentity) {
  d->ifd_kind = IFD_KIND_ATM;
  struct ident_case {
    uint8_t encap, cellmode;
    uint16_t flags;  // node flags set before the delete
    bool cos;
    uint8_t mode, plain;
    uint32_t kind;
  };
  const ident_case cases[] = {
      {2, 0, 0, false, 0, 1, 1},                                // routed LLC: no cell mode
      {2, 1, 0, true, 0, 1, 2},                                 // a cell mode counts only on cell relay
      {32, 1, 0, true, 4, 1, 2},
      {32, 4, 0, false, 3, 1, 1},
      {32, 2, 0, false, 1, 1, 1},
      {32, 0x0c, 0, false, 3, 1, 1},                            // only the low three bits are the mode
      {32, 0x11, 0, false, 4, 1, 1},
      {2, 0, ATM_VN_CLOSED, false, 0, 0, 1},                    // accepted without opening
      {2, 0, ATM_VN_CLOSED | ATM_VN_DISABLED, false, 0, 1, 1},  // the unit's disabled VC
      {2, 0, ATM_VN_DISABLED, true, 0, 1, 2},
  };
  uint32_t vci = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "encap " << int(c.encap) << " cells " << int(c.cellmode) << " flags "
                                    << c.flags << " cos " << c.cos);
    d->ifd_atm_ops = c.cos ? &kOpsCos : &kOps;
    u->ifl_encap = c.encap;
    u->ifl_atm_cellmode = c.cellmode;
    struct vpci_node *vn = nullptr;
    uint32_t cookie = 0;
    ASSERT_EQ(add(u, vpci(1, vci), nullptr, &vn, &cookie), 0);
    vn->vn_flags |= c.flags;
    atm_vpci_delete(u, cookie);
    uint8_t want[sizeof(struct ifvc_l2_ident)] = {};
    const uint32_t word = chan(vpci(1, vci));
    memcpy(want + offsetof(struct ifvc_l2_ident, vc_word), &word, 4);
    want[offsetof(struct ifvc_l2_ident, mode)] = c.mode;
    want[offsetof(struct ifvc_l2_ident, plain)] = c.plain;
    memcpy(want + offsetof(struct ifvc_l2_ident, kind), &c.kind, 4);
    EXPECT_EQ(memcmp(&vc_detached_snap.l2, want, sizeof want), 0);
    EXPECT_EQ(vc_detached_snap.l2.kind, c.kind);
    EXPECT_EQ(vc_detached_snap.l2.mode, c.mode);
    EXPECT_EQ(vc_detached_snap.l2.plain, c.plain);
    vci++;
  }
  // A circuit of any other kind of device keeps no layer-2 identity.
  d->ifd_kind = 0;
  struct vpci_node *vn = nullptr;
  uint32_t cookie = 0;
  ASSERT_EQ(add(u, vpci(1, vci), nullptr, &vn, &cookie), 0);
  atm_vpci_delete(u, cookie);
  EXPECT_EQ(vc_detached_snap.l2.kind, 0u);
  EXPECT_EQ(vc_detached_snap.l2.vc_word, 0u);
}

}  // namespace
