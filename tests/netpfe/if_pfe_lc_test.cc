// Line-card devices: the "lc-" device add and its unit 32769, whose family
// 50 is the card's bridging instance with its VPLS record and its one next
// hop; the family information and rewrite; and the device message the
// engines read (the test peer decodes it).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "peer/ifm_decode.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_dev.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_var_calls.h"
#include "net/nh_index.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_lc.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netvpls/bridge_lc.h"
#include "netvpls/vpls_ifbd.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/syslog.h"


// The next VPLS record op of a family handler answers this errno once.
static int aux_op_fail;
// The `__wrap_` and `__real_` names are those of the linker's `--wrap` option: calls to
// `vpls_iff_aux_op` from other objects land in the function below, and `__real_` reaches the
// genuine one.
extern "C" int __real_vpls_iff_aux_op(iff_t *iff, int op, uint32_t ifl_index, int ce_facing);
extern "C" int __wrap_vpls_iff_aux_op(iff_t *iff, int op, uint32_t ifl_index, int ce_facing) {
  // The errno is cleared before it is returned, so one armed failure hits exactly one call; record
  // ops that follow, such as those of the clean-up, go through to the real function.
  if (const int e = aux_op_fail) {
    aux_op_fail = 0;
    return e;
  }
  return __real_vpls_iff_aux_op(iff, op, ifl_index, ce_facing);
}

namespace tnpt {
namespace {

// Fixture for the card tests. SetUp saves the platform globals it changes and TearDown puts them
// back. Devices made through `add()` are remembered in `devs_` and taken down by TearDown, so a
// test need not delete its cards.
class LineCard : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    rtst::route_clients_init();
    // The method table outlives a single test, so registration runs only when the device entry is
    // still empty.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    // The whole structure is copied, because tests flip `replica` in place through the global
    // pointer.
    caps_ = *qrv_cap_p;
    slots_ = qrv_router_max_fpc_slots;
    product_ = qrv_product_type;
    lcs_ = qrv_override_lcs_per_nic;
    qrv_cap_p->replica = 0;
    // With 8 slots the valid NIC numbers are 0 to 7. With 4 cards per NIC, NIC 2 and PIC 1 give
    // instance 2 * 4 + 1 = 9.
    qrv_router_max_fpc_slots = 8;
    qrv_override_lcs_per_nic = 4;
    h_ = std::make_unique<iftest::hierarchy>();
    // Unit index 0 is the local device's, as in the kernel: the cards'
    // units get indexes a VPLS record can have.
    uint32_t zero = 0;
    // The table keeps a pointer to `local_unit_`, a fixture member, so the entry must be removed
    // in TearDown before the fixture is destroyed.
    ASSERT_EQ(itable32_insert(iftable[0], &local_unit_, &zero), 0);
    if (rnhtable == nullptr) nhid_init(0, 0);
    // The kernel log may already hold lines from earlier tests; `logged()` searches from this mark
    // on.
    log_from_ = kmem::log().size();
  }
  void TearDown() override {
    // The deletes run in master mode, whatever role the test left behind.
    qrv_cap_p->replica = 0;
    // Newest device first, and within each the family, then the unit, then the device. The null
    // checks matter: a card added in the backup role has no unit to delete.
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) {
      ifd_t *d = *it;
      if (ifl_t *l = ifl_find(d, IF_PFE_LC_UNIT); l != nullptr) {
        if (iff_t *f = iff_find(l, IF_PFE_LC_FAMILY); f != nullptr)
          EXPECT_EQ(if_pfe_lc_iffconfig(l, f, IFOP_DELETE, nullptr, nullptr, 0), 0);
        EXPECT_EQ(if_pfe_lc_iflconfig(d, l, IFOP_DELETE, nullptr, nullptr), 0);
      }
      EXPECT_EQ(if_pfe_lc_ifdconfig(d, IFOP_DELETE, nullptr), 0);
    }
    uint32_t zero = 0;
    itable32_remove(iftable[0], &zero);
    // The hierarchy goes only after the cards have been deleted, while the test's platform
    // settings are still in force.
    h_.reset();
    *qrv_cap_p = caps_;
    qrv_router_max_fpc_slots = slots_;
    qrv_product_type = product_;
    qrv_override_lcs_per_nic = lcs_;
    PeerIpc::TearDown();
  }
  ifl_t local_unit_ = {};
  // Adds a card through the driver's own entry point and returns its errno. Only a successful add
  // enters `devs_`, so TearDown never deletes a device whose add failed.
  int add(const char *name, uint16_t index, uint8_t nic, uint16_t pic = 0, ifd_t **out = nullptr) {
    ifmedia_t media = {};
    media.ifm_fpc_slot = nic;
    media.ifm_pic = pic;
    struct ifdconfig_req req = {};
    req.idr_media = &media;
    req.idr_index = index;
    ifd_t *d = nullptr;
    const int e = if_pfe_lc_ifd_add(nullptr, 0, static_cast<unsigned>(strlen(name)), name, &req, &d);
    if (e == 0) devs_.push_back(d);
    if (out != nullptr) *out = d;
    return e;
  }
  ifd_t *card(const char *name, uint16_t index, uint8_t nic, uint16_t pic = 0) {
    ifd_t *d = nullptr;
    EXPECT_EQ(add(name, index, nic, pic, &d), 0) << name;
    return d;
  }
  // Matches priority and full text, so the expected string must include the trailing newline.
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  // Decodes everything the peer received and keeps the device messages of this driver; other
  // traffic is passed over.
  std::vector<tnp_peer::ifm_msg> device_msgs() {
    std::vector<tnp_peer::ifm_msg> out;
    for (tnp_peer::ifm_msg &m : tnp_peer::ifm_decode_all(received()))
      if (m.type == 3 && m.subtype == IF_PFE_LC_DEV_SUBTYPE) {
        // `faults.front()` is evaluated only when the expectation fails, that is when the list has
        // an entry, so an empty list is never read.
        EXPECT_TRUE(m.faults.empty()) << m.faults.front();
        out.push_back(m);
      }
    return out;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  struct qrv_kernel_caps caps_ = {};
  int slots_ = 0, product_ = 0, lcs_ = 0;
  size_t log_from_ = 0;
};

using if_pfe_lc = LineCard;

TEST_F(if_pfe_lc, TheMasterGivesEachCardItsUnitFamilyAndInstance) {
  EXPECT_EQ(add("lc-8/0/0", 70, 8), EINVAL) << "the NIC must lie below the FPC slots";
  EXPECT_TRUE(logged(LOG_CRIT, "if_pfe_lc_ifd_add: Bad nic 8\n"));
  // The 8 is the length of the name, not the NIC number.
  EXPECT_EQ(ifd_find("lc-8/0/0", 8), nullptr);

  ifd_t *d = card("lc-2/1/0", 71, 2, 1);
  EXPECT_EQ(d->ifd_porttype, IF_PFE_LC_PORTTYPE);
  EXPECT_EQ(d->ifd_media.ifm_fpc_slot, 2);
  ifl_t *l = ifl_find(d, IF_PFE_LC_UNIT);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ifl_encap, 14);
  iff_t *f = iff_find(l, IF_PFE_LC_FAMILY);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_procs, &lc_family_procs);
  EXPECT_EQ(f->iff_mtu, 0xffffffffu);
  EXPECT_EQ(f->iff_rtb_id, 1);
  EXPECT_EQ(lc_instance_for_ifl(l), 2u * 4 + 1);
  EXPECT_EQ(bridge_lc_instance(9), nullptr) << "without the private VPLS table no bridging instance is reached";
  EXPECT_NE(vpls_iff_aux_table(l->ifl_index), nullptr) << "and has its VPLS record";

  // Only family 50, and only ops 1 and 3.
  struct iffconfig_req other = {};
  other.ifr_af = 2;
  EXPECT_EQ(if_pfe_lc_iffconfig(l, nullptr, IFOP_ADD, &other, nullptr, 0), EPROTONOSUPPORT);
  struct iffconfig_req fam = {};
  fam.ifr_af = IF_PFE_LC_FAMILY;
  EXPECT_EQ(if_pfe_lc_iffconfig(l, f, IFOP_CHANGE, &fam, nullptr, 0), EOPNOTSUPP);

  // On the master a unit request carrying an info block is refused.
  struct ifd_devinfo_buf blk = {};
  struct iflconfig_req req = {};
  req.ilr_subunit = 5;
  req.ilr_info = &blk;
  // The subunit is a fresh one and no unit is passed, so this is a plain add apart from the info
  // block.
  EXPECT_EQ(if_pfe_lc_iflconfig(d, nullptr, IFOP_ADD, &req, nullptr), EINVAL);
  struct iflconfig_req plain = {};
  // This request has no info block, so the refusal comes from the unknown op 9 alone.
  EXPECT_EQ(if_pfe_lc_iflconfig(d, l, 9, &plain, nullptr), EOPNOTSUPP);
  EXPECT_EQ(l->ifl_link_type, 3);
  plain.ilr_cfg_mtu = 9000;
  EXPECT_EQ(if_pfe_lc_iflconfig(d, l, IFOP_CHANGE, &plain, nullptr), 0);
  EXPECT_EQ(l->ifl_mtu, 9000u);
  plain.ilr_cfg_mtu = 0;
  EXPECT_EQ(if_pfe_lc_iflconfig(d, l, IFOP_CHANGE, &plain, nullptr), 0);
  EXPECT_EQ(l->ifl_mtu, 9000u) << "no MTU keeps the one there";
}

TEST_F(if_pfe_lc, ABackupWaitsForTheUnitAndAFailedFamilyTakesTheUnitBack) {
  qrv_cap_p->replica = 1;
  ifd_t *d = card("lc-1/0/0", 72, 1);
  EXPECT_EQ(ifl_find(d, IF_PFE_LC_UNIT), nullptr);
  qrv_cap_p->replica = 0;

  // Armed just before the add: the VPLS record op of the family fails, and its ENOMEM comes back
  // through the unit as the result of the device add.
  aux_op_fail = ENOMEM;
  EXPECT_EQ(add("lc-3/0/0", 73, 3), ENOMEM);
  EXPECT_EQ(ifd_find("lc-3/0/0", 8), nullptr) << "the device goes with its unit";
}

TEST_F(if_pfe_lc, TheFamilyOwnsOneNextHopThatItsInformationNames) {
  ifd_t *d = card("lc-4/0/0", 74, 4);
  iff_t *f = iff_find(ifl_find(d, IF_PFE_LC_UNIT), IF_PFE_LC_FAMILY);
  ASSERT_NE(f, nullptr);
  struct rnh *nh = nullptr, *again = nullptr;
  EXPECT_EQ(lc_nhrequest(nullptr, f, 1, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), EINVAL) << "kind 1";
  EXPECT_EQ(lc_nhrequest(nullptr, f, 2, 1, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), EINVAL) << "private";
  // Neither refusal may have written the output pointer.
  EXPECT_EQ(nh, nullptr);
  struct if_pfe_lc_iffinfo_rec info = {};
  EXPECT_EQ(if_pfe_lc_iffinfo(IFOP_GET, f, nullptr, &info), 0);
  EXPECT_EQ(info.kind, 0u) << "no next hop yet";

  ASSERT_EQ(lc_nhrequest(nullptr, f, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_iff, f);
  EXPECT_EQ(nh->rnh_type, 2);
  EXPECT_TRUE(nh->rnh_flags & 0x8);
  EXPECT_EQ(nh->rnh_output, nullptr);
  ASSERT_EQ(lc_nhrequest(nullptr, f, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &again), 0);
  EXPECT_EQ(again, nh) << "a second request gets the same next hop";

  EXPECT_EQ(if_pfe_lc_iffinfo(IFOP_GET, f, nullptr, &info), 0);
  EXPECT_EQ(info.kind, 5u);
  EXPECT_EQ(info.type, 2u);
  EXPECT_EQ(info.index, nh->rnh_index);
  // A fresh record, since `info` still holds kind 5 from the call before and would hide that
  // nothing was written.
  struct if_pfe_lc_iffinfo_rec untouched = {};
  EXPECT_EQ(if_pfe_lc_iffinfo(3, f, nullptr, &untouched), 0);
  EXPECT_EQ(untouched.kind, 0u) << "kind 3 reports nothing";

  uint32_t len = 0;
  const uint8_t *rw = if_pfe_lc_getrewrite(ifl_find(d, IF_PFE_LC_UNIT), &len);
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(len, 8u);
  // The addresses are compared, not the bytes: the rewrite is the device's driver state itself, so
  // the pointer is good only as long as the device.
  EXPECT_EQ(rw, d->ifd_pfe->drv_state);
}

TEST_F(if_pfe_lc, OnlyAnAddTellsTheEnginesOfTheDevice) {
  ifd_t *d = card("lc-5/0/0", 75, 5);
  struct pfe_peer *p = online_peer();
  p->peer_rcv_table[PFE_RCV_IFM_CODES + IF_PFE_LC_DEV_SUBTYPE] = PFE_RCV_SLOT_OR_ALL;
  // Both ops succeed yet queue nothing. The flush that follows would bring out a message, so the
  // empty result is not just one still waiting.
  for (int op : {IFOP_CHANGE, IFOP_DELETE}) EXPECT_EQ(if_pfe_lc_pfe_update(d, p, op), 0);
  ASSERT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(device_msgs().empty());
  ASSERT_EQ(if_pfe_lc_pfe_update(d, p, IFOP_ADD), 0);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<tnp_peer::ifm_msg> got = device_msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 24u);
  EXPECT_EQ(got[0]["ifd"], 75u);
  EXPECT_EQ(got[0]["one"], 1u);
  EXPECT_EQ(got[0]["entries"], 0u);
}

// A daemon's device change carries its options as decoded items (or as a
// raw TLV list): they reach the card's options; the SNMP index comes along.
TEST_F(if_pfe_lc, ADeviceChangeAppliesDecodedItemsOrItsTlvList) {
  ifd_t *d = card("lc-5/1/0", 76, 5, 1);
  struct rts_msg_info opts = {};
  opts.type = 4;  // the device's option record
  struct if_pfe_ctx_options set = {};
  set.trace_flags = IF_PFE_TRACE_DEBUG;
  memcpy(&opts.u.if_pfe_options, &set, sizeof set);
  struct rts_msg_info *infos[] = {&opts};
  struct ifdev_msg msg = {};
  msg.hdr.info = infos;
  msg.hdr.info_count = 1;
  struct ifdconfig_req req = {};
  req.idr_msg = &msg;
  req.idr_snmp_index = 900;
  // Called through the device's method table, the way a change reaches the driver, rather than by
  // the function's name.
  ASSERT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &req), 0);
  EXPECT_EQ(d->ifd_pfe->opts.trace_flags, IF_PFE_TRACE_DEBUG) << "the decoded item is applied";
  EXPECT_EQ(d->ifd_snmp_index, 900u);

  // An item no handler takes: its error is the change's.
  struct rts_msg_info odd = {};
  odd.type = 4000;
  // `msg` points at `infos`, so replacing the element changes the request in place; the count
  // stays 1.
  infos[0] = &odd;
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &req), EINVAL);
}

}  // namespace
}  // namespace tnpt
