// TDM units: one cross-connect unit per channelised circuit, its input to
// the cross-connect layer, and the cross-connect family alone.

#include <gtest/gtest.h>

#include <vector>

#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_link_dev_calls.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tdm.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

extern "C" int tdm_input_packet(ifd_t *ifd, struct mbuf *m);
// Frames the TDM layer hands to the cross-connect, counted on their way.
uint32_t ccc_tdm_frames;
extern "C" int __real_ccc_tdm_input(ifl_t *ifl, struct mbuf *m, int arg);
extern "C" int __wrap_ccc_tdm_input(ifl_t *ifl, struct mbuf *m, int arg) {
  ccc_tdm_frames++;
  return __real_ccc_tdm_input(ifl, m, arg);
}

namespace {

std::vector<std::pair<const char *, ifl_t *>> driver;
int add_result;

// The unit hooks the TDM driver hands the link layer, replaced by ones
// that record what they are called with.
int record_add(ifl_t *l) {
  driver.emplace_back("add", l);
  return add_result;
}
int record_delete(ifl_t *l) {
  driver.emplace_back("delete", l);
  return 0;
}

uint64_t stat(const ifl_t *l, unsigned off) {
  uint64_t v;
  memcpy(&v, l->ifl_stats + off, sizeof v);
  return v;
}

class tdm_unit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    driver.clear();
    add_result = 0;
    ifd_ = h_.device("t1-0/1/0:1", 41);
    ifd_->ifd_mtu = 1504;
    ifd_->ifd_encap = 73;
    ifd_->ifd_media.ifm_words[0] = 1544000;
    ASSERT_EQ(if_pfe_tdm_alloc(ifd_), 0);
    struct ce_data *d = if_pfe_tdm_ce_data(ifd_);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->add_ifl, if_pfe_tdm_add_ifl) << "the driver hands over its own hooks";
    EXPECT_EQ(d->delete_ifl, if_pfe_tdm_delete_ifl);
    d->add_ifl = record_add;
    d->delete_ifl = record_delete;
  }
  void TearDown() override {
    while (ifl_t *l = ifl_findnext(ifd_, nullptr)) ASSERT_EQ(tdm_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), 0);
    if_pfe_tdm_dealloc(ifd_);
    if_pfe_ifd_context_free(ifd_);  // as the device's deletion does
    qrv_cap_p->replica = 0;
  }
  int add(ifl_t **out, uint8_t encap = 0, uint32_t flags = 0) {
    iflconfig_req r{};
    r.ilr_subunit = 0;
    r.ilr_index = 410;
    r.ilr_status = flags;
    ifl_encap_rec e{};
    e.ier_encap = encap;
    r.ilr_encap = &e;
    return tdm_iflconfig(ifd_, nullptr, IFOP_ADD, &r, out);
  }
  struct mbuf *frame(uint32_t rcvif, int len = 40) {
    std::vector<uint8_t> b(static_cast<size_t>(len), 0x5a);
    return m_devget(b.data(), len, 0, rcvif, nullptr);
  }
  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr;
};

TEST_F(tdm_unit, OneCrossConnectUnitPerDevice) {
  ifl_t *l = nullptr;
  ASSERT_EQ(add(&l, 0, 0xffffffffu), 0);
  EXPECT_EQ(l->ifl_status, 0xf91eacd6u) << "a master's mask";
  EXPECT_EQ(l->ifl_encap, 73) << "the device's cross-connect encapsulation";
  EXPECT_EQ(l->ifl_link_type, 50);
  EXPECT_EQ(l->ifl_mtu, 1504u);
  EXPECT_EQ(l->ifl_speed, 1544000u);
  ASSERT_NE(l->ifl_stats, nullptr);
  EXPECT_TRUE(tdm_ifl_is_ccc(l));
  ifl_t *second = nullptr;
  EXPECT_EQ(add(&second), EEXIST);
  EXPECT_EQ(driver, (std::vector<std::pair<const char *, ifl_t *>>{{"add", l}}));

  iffconfig_req f{};
  iff_t *fam = nullptr;
  f.ifr_af = 2;
  EXPECT_EQ(tdm_iffconfig(l, nullptr, IFOP_ADD, &f, &fam, 0), EPFNOSUPPORT) << "IPv4";
  f.ifr_af = 40;
  EXPECT_NE(tdm_iffconfig(l, nullptr, IFOP_ADD, &f, &fam, 0), EPFNOSUPPORT) << "cross-connect";

  iff_t held{};
  l->ifl_iffs = &held;
  EXPECT_EQ(tdm_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), EISCONN);
  l->ifl_iffs = nullptr;
  EXPECT_EQ(tdm_iflconfig(ifd_, l, 9, nullptr, nullptr), EOPNOTSUPP);
  driver.clear();
  EXPECT_EQ(*tdm_ifl_rnode(l), nullptr) << "no route-node block until the cross-connect layer hangs one";
  const int64_t rnodes = kmem::blocks(M_RNODE);
  *tdm_ifl_rnode(l) = kern_malloc(32, M_RNODE, M_WAITOK | M_ZERO);
  ASSERT_EQ(tdm_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_EQ(driver, (std::vector<std::pair<const char *, ifl_t *>>{{"delete", l}}));
  EXPECT_EQ(kmem::blocks(M_RNODE), rnodes) << "the delete frees the block";

  add_result = ENXIO;
  EXPECT_EQ(add(&l), ENXIO) << "the driver's refusal";
  EXPECT_EQ(ifl_findnext(ifd_, nullptr), nullptr);

  // A unit the interface layer refuses after the driver took it is taken
  // back from the driver.
  add_result = 0;
  driver.clear();
  ifd_t *other = h_.device("t1-0/1/0:2", 42);
  ifl_t *holder = h_.unit(other, 0, 410);  // holds the index the add asks for
  ASSERT_NE(add(&l), 0);
  ASSERT_EQ(driver.size(), 2u);
  EXPECT_STREQ(driver[0].first, "add");
  EXPECT_STREQ(driver[1].first, "delete");
  EXPECT_EQ(driver[0].second, driver[1].second);
  EXPECT_EQ(ifl_findnext(ifd_, nullptr), nullptr);
  (void)holder;
}

TEST_F(tdm_unit, InputGoesToTheCrossConnectOrCountsADeviceDrop) {
  ifl_t *l = nullptr;
  ASSERT_EQ(add(&l, 12), 0);
  EXPECT_FALSE(tdm_ifl_is_ccc(l));
  const uint64_t drops = ifd_->ifd_input_noproto;
  EXPECT_EQ(tdm_input_packet(ifd_, frame(l->ifl_index)), EPROTONOSUPPORT);
  EXPECT_EQ(ifd_->ifd_input_noproto, drops + 1);
  EXPECT_EQ(stat(l, IFSTAT_IPACKETS), 0u) << "the unit's counts are taken back";
  EXPECT_EQ(stat(l, IFSTAT_IBYTES), 0u);
  EXPECT_EQ(tdm_input_packet(ifd_, frame(9999)), ENETDOWN) << "no unit";
  l->ifl_status |= 0x2;
  EXPECT_EQ(tdm_input_packet(ifd_, frame(l->ifl_index)), ENETDOWN) << "a down unit";
  l->ifl_status &= ~0x2u;
  for (uint32_t bit : {0x1u, 0x2u}) {
    ifd_->ifd_status |= bit;
    EXPECT_EQ(tdm_input_packet(ifd_, frame(l->ifl_index)), 0) << "a down device drops quietly";
    ifd_->ifd_status &= ~bit;
  }
  EXPECT_EQ(stat(l, IFSTAT_IPACKETS), 0u);

  iflconfig_req r{};
  r.ilr_status = l->ifl_status;
  ASSERT_EQ(tdm_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), 0);
  ASSERT_EQ(add(&l, 74), 0);
  const uint32_t taken = ccc_tdm_frames;
  ifd_->ifd_flags |= IFDF_RUNNING;  // a running device carries its circuit
  EXPECT_EQ(tdm_input_packet(ifd_, frame(l->ifl_index, 60)), 0);
  ifd_->ifd_flags &= ~IFDF_RUNNING;
  EXPECT_EQ(ccc_tdm_frames, taken + 1);
  EXPECT_EQ(stat(l, IFSTAT_IPACKETS), 1u);
  EXPECT_EQ(stat(l, IFSTAT_IBYTES), 60u);
}

TEST_F(tdm_unit, ChangesAndTheCrossConnectDownFlag) {
  ifl_t *l = nullptr;
  ASSERT_EQ(add(&l), 0);
  uint32_t change = 0;
  ASSERT_EQ(tdm_ifl_ccc_status_change(ifd_, l, 1, &change), 0);
  EXPECT_EQ(change, 0x1u);
  EXPECT_TRUE(l->ifl_status & 0x1000);
  ASSERT_EQ(tdm_ifl_ccc_status_change(ifd_, l, 1, &change), 0);
  EXPECT_EQ(change, 0u) << "already down";
  ASSERT_EQ(tdm_ifl_ccc_status_change(ifd_, l, 0, &change), 0);
  EXPECT_EQ(change, 0x1u);
  EXPECT_FALSE(l->ifl_status & 0x1000);
  EXPECT_DEATH((void)tdm_ifl_ccc_status_change(ifd_, l, 0, nullptr),
               "Assertion change != NULL \\(file [^ ]*if_tdmsubr.cc, line [0-9]+\\) failed!");

  iflconfig_req r{};
  r.ilr_status = l->ifl_status;
  r.ilr_snmp_index = 77;
  r.ilr_speed = 2048000;
  ASSERT_EQ(tdm_iflconfig(ifd_, l, IFOP_CHANGE, &r, nullptr), 0);
  EXPECT_EQ(l->ifl_snmp_index, 77u);
  EXPECT_EQ(l->ifl_speed, 2048000u);
  r.ilr_speed = 0;
  ASSERT_EQ(tdm_iflconfig(ifd_, l, IFOP_CHANGE, &r, nullptr), 0);
  EXPECT_EQ(l->ifl_speed, 1544000u) << "back to the device's";
  // A backup's cross-connect unit follows the request's down bit.
  qrv_cap_p->replica = 1;
  r.ilr_status = l->ifl_status | 0x1000;
  ASSERT_EQ(tdm_iflconfig(ifd_, l, IFOP_CHANGE, &r, nullptr), 0);
  EXPECT_TRUE(l->ifl_status & 0x1000);
  qrv_cap_p->replica = 0;
}

}  // namespace
