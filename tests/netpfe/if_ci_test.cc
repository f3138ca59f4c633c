// The container driver: device creation and its refusals, the device
// change with its encapsulation and minimum-links rules, the one unit and
// its encapsulation bytes, the container-link family of member units with
// its address checks, the driver's TLVs and device information, and the
// activation and weight messages read back by the test peer's decoder.
//
// The bundles and their members are those of cont_fixture.h.

#include <gtest/gtest.h>

#include "cont_fixture.h"
#include "kernel_names.h"

#include "idl/rts_idl.h"
#include "net/if_queue.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp.h"
#include "net/if_uppp_state.h"
#include "platform/qrv_syscaps.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "net/if_link_dev_calls.h"
#include "net/if_ml_platform.h"
#include "netrtsock/rtsm.h"
#include "sys/module.h"
#include "sys/syslog.h"

namespace tnpt {
namespace {

class if_ci : public ContBundle {};

TEST_F(if_ci, CreationChecksTheRequestAndMakesADownDeviceWithoutUnitOperation) {
  struct row {
    const char *what;
    bool req, media;
    uint8_t nic, pic;
    uint16_t port;
    const char *line;
  } rows[] = {
      {"no request", false, false, 255, 0, 108, "ci_ifd_add: Add attempted with no ifdreq structure\n"},
      {"no media", true, false, 255, 0, 108, "ci_ifd_add: Add attempted with no media struct\n"},
      {"on a card", true, true, 3, 0, 108, "ci_ifd_add: Add attempted with bad nic 3\n"},
      {"pic 1", true, true, 255, 1, 108, "ci_ifd_add: Add attempted with bad pic 1\n"},
      {"SA port type", true, true, 255, 0, 30, "ci_ifd_add: Add attempted with bad port type 30\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    dev_req q(r.port, r.pic, r.nic, 70);
    if (!r.media) q.req.idr_media = nullptr;
    ifd_t *d = nullptr;
    EXPECT_EQ(ci_ifd_add(nullptr, IFOP_ADD, 3, "ci7", r.req ? &q.req : nullptr, &d), EINVAL);
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(logged(LOG_CRIT, r.line));
    EXPECT_EQ(ifd_lookup_index(70), nullptr) << "nothing is left behind";
  }

  // A creation whose own change fails takes the device out again and
  // leaves nothing behind.
  const int64_t devices = kmem::bytes(M_IFDEVICE), contexts = kmem::bytes(M_DEVBUF);
  dev_req bad(CI_PORTTYPE, 0, IFM_FPC_NONE, 70);
  bad.encap(9);
  ifd_t *none = nullptr;
  kmem::log().clear();
  EXPECT_EQ(ci_ifd_add(nullptr, IFOP_ADD, 3, "ci7", &bad.req, &none), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "ci_ifd_add: Failed to config new ifd. Error 22\n"));
  EXPECT_EQ(ifd_lookup_index(70), nullptr);
  EXPECT_EQ(kmem::bytes(M_IFDEVICE), devices);
  EXPECT_EQ(kmem::bytes(M_DEVBUF), contexts);

  ifd_t *d = add("ci0", 60);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ifd_lookup_index(60), d);
  EXPECT_EQ(d->ifd_status & 0x1, 0x1u) << "created down";
  EXPECT_EQ(d->ifd_media.ifm_media_link[0], 0) << "no encapsulation";
  EXPECT_EQ(d->ifd_ops.iflconfig, nullptr) << "no unit before an encapsulation";
  EXPECT_EQ(d->ifd_kind, CONT_IFT);
  EXPECT_EQ(d->ifd_mtu, 9192u);
  EXPECT_EQ(media(d)->min_links, 1);
  EXPECT_EQ(d->ifd_agg_ops, &ci_agg_ifd_ops);
  EXPECT_EQ(d->ifd_pfe->driver, &if_pfe_ci_driver);
  EXPECT_EQ(d->ifd_pfe->cookie_len, 1);
  EXPECT_EQ(d->ifd_pfe->tlv_stat_size, 10428u);
  EXPECT_EQ(unit(d, 0, 600), -1);

  // The module cannot be unloaded.
  EXPECT_EQ(if_ci_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(if_ci_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
}

TEST_F(if_ci, EncapsulationInstallsTheLinkLayerAndChangesOnlyWithoutUnit) {
  struct row {
    uint8_t encap;
    int err;
    void (*input)(ifd_t *, struct mbuf *);
    bool family_ops;
  } rows[] = {
      {4, 0, sppp_agg_input, true},
      {6, 0, ciscohdlc_input, true},
      {9, EINVAL, nullptr, false},
  };
  uint16_t index = 70;
  for (const auto &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.encap));
    ifd_t *d = add(("ci" + std::to_string(index)).c_str(), index);
    index++;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(set_encap(d, r.encap), r.err);
    EXPECT_EQ(d->ifd_media.ifm_media_link[0], r.encap) << "stored even when refused";
    EXPECT_EQ(d->ifd_ops.iflconfig, cont_iflconfig);
    EXPECT_EQ(d->ifd_ops.input, r.input);
    EXPECT_EQ(d->ifd_ops.iffconfig, r.family_ops ? sppp_iffconfig : nullptr);
  }

  // PPP to Cisco HDLC: refused while unit 0 exists, accepted once it is gone.
  ifd_t *d = add("ci0", 60, 4);
  ifl_t *u = nullptr;
  ASSERT_EQ(unit(d, 0, 600, &u), 0);
  EXPECT_EQ(u->ifl_subtype, 4);
  EXPECT_EQ(u->ifl_encap, 17);
  EXPECT_EQ(set_encap(d, 6), EISCONN);
  EXPECT_EQ(d->ifd_media.ifm_media_link[0], 4);
  EXPECT_EQ(set_encap(d, 4), 0) << "the same encapsulation is no change";
  ASSERT_EQ(if_pfe_agg_iflconfig(u, IFOP_DELETE, nullptr), 0);
  ASSERT_EQ(d->ifd_ops.iflconfig(d, u, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_EQ(set_encap(d, 6), 0);
  EXPECT_EQ(d->ifd_ops.input, ciscohdlc_input);
  ASSERT_EQ(unit(d, 0, 601, &u), 0);
  EXPECT_EQ(u->ifl_subtype, 5);
  EXPECT_EQ(u->ifl_encap, 18);
}

TEST_F(if_ci, OneUnitZeroThatCannotGoWhileItHasAFamily) {
  container(0);
  EXPECT_EQ(cu_->ifl_status & 0x11, 0x11u) << "down, and marked the kernel's";
  EXPECT_NE(cu_->ifl_agg.nh_info, nullptr) << "the container next-hop record";
  EXPECT_EQ(if_pfe_hook_count("rt_pfe_cont_info_alloc_and_set"), 1);
  EXPECT_EQ(unit(ci_, 1, 601), EINVAL);
  EXPECT_EQ(unit(ci_, 0, 602), EEXIST);

  struct iflconfig_req r = {};
  r.ilr_status = 0x4;
  r.ilr_snmp_index = 77;
  EXPECT_EQ(ci_->ifd_ops.iflconfig(ci_, cu_, IFOP_CHANGE, &r, nullptr), 0);
  EXPECT_EQ(cu_->ifl_status & 0x6, 0x4u);
  EXPECT_EQ(cu_->ifl_snmp_index, 77u);
  EXPECT_EQ(ci_->ifd_ops.iflconfig(ci_, cu_, 9, &r, nullptr), EOPNOTSUPP);

  // A family on the unit itself keeps it.
  iff_t *f = h_->family(cu_, 2);
  EXPECT_EQ(ci_->ifd_ops.iflconfig(ci_, cu_, IFOP_DELETE, nullptr, nullptr), EISCONN);
  cu_->ifl_iffs = nullptr;
  (void)f;
}

TEST_F(if_ci, MinimumLinksAndBandwidthStayWithinTheBundleLimits) {
  ifd_t *d = add("ci0", 60, 4);
  agg_max_links = 8;
  struct row {
    uint8_t links;
    uint64_t bw;
    int err;
    uint8_t kept_links;
  } rows[] = {
      {8, 0, 0, 8},
      {9, 0, EINVAL, 8},
      {2, 0, 0, 2},
      {0, 0, 0, 2},  // 0 leaves the minimum as it is
      {2, agg_max_bandwidth + 1, EINVAL, 2},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.links));
    dev_req q;
    q.min_links(r.links);
    media(&q.m)->min_bw = r.bw;
    EXPECT_EQ(change(d, q), r.err);
    EXPECT_EQ(media(d)->min_links, r.kept_links);
    EXPECT_EQ(media(d)->min_bw, 0u);
  }
  // With the trace flag the refusal is logged.
  d->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  dev_req q;
  q.min_links(9);
  kmem::log().clear();
  EXPECT_EQ(change(d, q), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "ci0: Illegal media change minimum-links (error 22)\n"));
}

TEST_F(if_ci, MemberFamilyChecksItsAddressAndJoinsTheNamedUnit) {
  container(0);
  ifl_t *l = port("so-0/0/0", 61, 610);
  struct row {
    const char *what;
    member_addr addr;
    const char *line;
  } rows[] = {
      {"SA address type", member_addr("ci0.0", 155), "so-0/0/0: sdl type 155 is invalid"},
      {"short address", member_addr("ci0.0", CONT_IFT, 14), "so-0/0/0: sdl address length 14 is invalid"},
      {"name too long", member_addr("ci0.0", CONT_IFT, CONT_BUNDLE_REC_LEN, 14), nullptr},
      {"no name", member_addr("ci0.0", CONT_IFT, CONT_BUNDLE_REC_LEN, 0), nullptr},
      {"name past its end", member_addr("ci0.0", CONT_IFT, CONT_BUNDLE_REC_LEN, 7), nullptr},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    EXPECT_EQ(join(l, r.addr), EINVAL);
    EXPECT_EQ(l->ifl_iffs, nullptr);
    if (r.line != nullptr) EXPECT_TRUE(logged(LOG_WARNING, r.line));
  }
  // A bundle record that would run past the address's end.
  member_addr cut("ci0.0");
  cut.b[0] = static_cast<uint8_t>(cut.b.size() - 1);
  EXPECT_EQ(join(l, cut), EINVAL);

  if_pfe_hook_ncalls = 0;
  iff_t *f = nullptr;
  ASSERT_EQ(join(l, member_addr("ci0.0"), 0x20, &f), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_af, CONT_FAMILY);
  EXPECT_EQ(f->iff_procs, &cont_procs);
  EXPECT_EQ(f->iff_agg.bundle, cu_);
  EXPECT_EQ(cu_->ifl_agg.members[0], l);
  EXPECT_EQ(l->ifl_dev->ifd_bundle, ci_);
  EXPECT_EQ(driver_hooks().back(), "rt_pfe_nh_cont_report_membership_change");
  EXPECT_EQ(join(l, member_addr("ci0.0")), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "sa_iffconfig: so-0/0/0.0 already has family 59 configured!"));

  // A change is only a backup's; a delete leaves the bundle.
  struct iffconfig_req r = {};
  member_addr a("ci0.0");
  r.ifr_addr = a.sa();
  EXPECT_EQ(cont_iffconfig(l, f, IFOP_CHANGE, &r, nullptr, 0), EINVAL);
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(cont_iffconfig(l, f, IFOP_DELETE, &r, nullptr, 0), 0);
  EXPECT_EQ(l->ifl_iffs, nullptr);
  EXPECT_EQ(cu_->ifl_agg.members[0], nullptr);
  EXPECT_EQ(l->ifl_dev->ifd_bundle, nullptr);
  const strings h = driver_hooks();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.front(), "rt_pfe_nh_cont_store_cnh_indices") << "the indices are kept before the member leaves";
  EXPECT_EQ(h.back(), "rt_pfe_nh_cont_report_membership_change");
}

TEST_F(if_ci, MemberUnitStateKeepsTheMembershipBytes) {
  container(2);
  ifl_t *l = members_[1];
  EXPECT_EQ(cu_->ifl_agg.member_up[1], 0) << "not yet looked at";
  struct step {
    uint32_t status;
    uint8_t up;
    int reports;
  } steps[] = {{0, 1, 1}, {0, 1, 0}, {0x2, 0, 1}, {0x8, 1, 1}};
  for (const auto &s : steps) {
    l->ifl_status = s.status;
    if_pfe_hook_ncalls = 0;
    cont_linkstate_ifl_change(l);
    EXPECT_EQ(cu_->ifl_agg.member_up[1], s.up);
    EXPECT_EQ(if_pfe_hook_count("rt_pfe_nh_cont_report_membership_change"), s.reports);
  }
}

TEST_F(if_ci, TlvsAndDeviceInformation) {
  ifd_t *d = add("ci0", 60, 4);
  struct agg_ifd *a = agg_ifd_of(d);
  uint8_t t70[24] = {70, 0, 24, 0};
  for (int i = 0; i < 20; i++) t70[4 + i] = static_cast<uint8_t>(i + 1);
  const uint8_t t218[8] = {218, 0, 5, 0, 0x5a};
  EXPECT_EQ(if_pfe_cont_ifdconfig_tlv(70, d, t70, nullptr), 0);
  EXPECT_EQ(memcmp(a->config, t70 + 4, 20), 0);
  EXPECT_EQ(if_pfe_cont_ifdconfig_tlv(218, d, t218, nullptr), 0);
  EXPECT_EQ(a->cont_option, 0x5a);
  kmem::log().clear();
  EXPECT_EQ(if_pfe_cont_ifdconfig_tlv(99, d, t218, nullptr), 0);
  EXPECT_TRUE(logged(LOG_WARNING, "ci0: Unknown TLV type 99\n"));

  struct ifd_devinfo_buf b = {nullptr, 0, 255};
  EXPECT_EQ(if_pfe_cont_devinfo(d, &b), 0);
  EXPECT_EQ(b.idb_kind, IFINFO_TLVS);
  EXPECT_EQ(if_pfe_cont_devinfo(d, &b), 0);
  b.idb_kind = 7;
  EXPECT_EQ(if_pfe_cont_devinfo(d, &b), EOPNOTSUPP);

  // Appended to a message being built: the context options, the aggregate
  // configuration and the option byte.
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  memset(hdr, 0, sizeof *hdr);
  struct ifd_devinfo_buf app = {&list, 0, IFINFO_APPEND};
  EXPECT_EQ(if_pfe_cont_devinfo(d, &app), 0);
  EXPECT_EQ(mtod(list, struct rts_hdr *)->info_count, 3);
  m_freem(list);
}

// A container whose option byte names kind 1 (APS) runs PPP on its unit:
// the unit keeps its NCP states itself, takes data only for an NCP that
// is open, and queues its NCP frames for the daemon. Another kind's unit
// is no PPP unit at all.
TEST_F(if_ci, AnApsContainersUnitNegotiatesItsOwnNcps) {
  container(2);
  iff_t *inet = h_->family(cu_, AF_INET);
  EXPECT_FALSE(uppp_ifl_is_ci_aps_ppp_ifl(cu_)) << "kind 0";
  EXPECT_FALSE(uppp_iff_info_present(cu_));
  const uint8_t aps[8] = {218, 0, 5, 0, 1};
  ASSERT_EQ(if_pfe_cont_ifdconfig_tlv(218, ci_, aps, nullptr), 0);
  EXPECT_TRUE(uppp_ifl_is_ci_aps_ppp_ifl(cu_));
  EXPECT_TRUE(uppp_iff_info_present(cu_));
  EXPECT_FALSE(uppp_ifl_is_ci_aps_ppp_ifl(members_[0])) << "a member is no container unit";

  uppp_ncp_set_state(cu_, inet, PPP_STATE_OPENED, PPP_IPCP);
  EXPECT_EQ(cu_->ifl_agg.ncp_state[PP_NCP_IPCP], PPP_STATE_OPENED) << "kept in the unit";
  EXPECT_EQ(uppp_ncp_get_state(cu_, inet, PPP_IPCP), PPP_STATE_OPENED);

  auto frame = [](std::initializer_list<uint8_t> b) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 0;
    std::vector<uint8_t> v(b);
    v.resize(48, 0);
    EXPECT_EQ(m_append(m, static_cast<int>(v.size()), v.data()), 1);
    return m;
  };
  // IPv4 with IPCP open is delivered; IPv6 with IPV6CP closed is dropped
  // before IPv6 input; LCP is the members' business.
  const uint32_t noproto = ci_->ifd_noproto, total = ipstat.ips_total;
  const uint64_t total6 = ip6stat.ip6s_total;
  sppp_agg_input(ci_, frame({0xff, 0x03, 0x00, 0x21, 0x45}));
  EXPECT_EQ(ipstat.ips_total, total + 1) << "IPv4 input saw it";
  sppp_agg_input(ci_, frame({0xff, 0x03, 0x00, 0x57, 0x60}));
  EXPECT_EQ(ip6stat.ip6s_total, total6);
  EXPECT_EQ(ci_->ifd_noproto, noproto);
  sppp_agg_input(ci_, frame({0xff, 0x03, 0xc0, 0x21, 0x01}));
  EXPECT_EQ(ci_->ifd_noproto, noproto + 1);

  // Another kind: the unit's data take no NCP state into account, and
  // NCP frames are nobody's.
  const uint8_t other[8] = {218, 0, 5, 0, 2};
  ASSERT_EQ(if_pfe_cont_ifdconfig_tlv(218, ci_, other, nullptr), 0);
  EXPECT_FALSE(uppp_ifl_is_ci_aps_ppp_ifl(cu_));
  uppp_ncp_set_state(cu_, inet, 0, PPP_IPCP);
  sppp_agg_input(ci_, frame({0xff, 0x03, 0x00, 0x21, 0x45}));
  EXPECT_EQ(ipstat.ips_total, total + 2) << "delivered whatever the NCP state";
  sppp_agg_input(ci_, frame({0xff, 0x03, 0x80, 0x21, 0x01}));
  EXPECT_EQ(ci_->ifd_noproto, noproto + 2);
  cu_->ifl_iffs = nullptr;
  (void)inet;
}

// An APS container's unit keeps the NCP state of its IPv6 family too: the
// family starts held down and its delete gives the state back to the PPP
// layer.
TEST_F(if_ci, AnApsContainersIpv6FamilyLeavesNoNcpStateBehind) {
  container(2);
  const uint8_t aps[8] = {218, 0, 5, 0, 1};
  ASSERT_EQ(if_pfe_cont_ifdconfig_tlv(218, ci_, aps, nullptr), 0);
  ASSERT_TRUE(uppp_ifl_is_ci_aps_ppp_ifl(cu_));
  iffconfig_req r{};
  r.ifr_af = AF_INET6_CODE;
  iff_t *f = nullptr;
  ASSERT_EQ(ci_->ifd_ops.iffconfig(cu_, nullptr, IFOP_ADD, &r, &f, 0), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->iff_flags & 0x4, 0u) << "held down until its NCP opens";
  uppp_ncp_set_state(cu_, f, PPP_STATE_OPENED, PPP_IPV6CP);
  ASSERT_EQ(cu_->ifl_agg.ncp_state[PP_NCP_IPV6CP], PPP_STATE_OPENED);
  iff_t *out = f;
  ASSERT_EQ(ci_->ifd_ops.iffconfig(cu_, f, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cu_->ifl_agg.ncp_state[PP_NCP_IPV6CP], 0) << "the PPP layer dropped the family's state";
}

TEST_F(if_ci, ActivationAndWeightsReachThePeersThatSawTheContainer) {
  container(4);
  struct pfe_peer *p = engine();
  ASSERT_NE(ci_->ifd_ifstate, nullptr);
  ifd_t *slot3 = members_[3]->ifl_dev;
  slot3->ifd_status |= CONT_IFD_STANDBY;

  // A member device going down: 179, then the weights of every member.
  ifd_t *m1 = members_[1]->ifl_dev;
  m1->ifd_status |= 0x1;
  seen(ci_->ifd_ifstate, true);
  ASSERT_EQ(if_pfe_cont_ifd_activate_op(m1, p), 0);
  std::vector<tnp_peer::ifm_msg> msgs = got();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, IF_MSG_CONT_IFD_DEACTIVATE);
  EXPECT_EQ(msgs[0]["bundle"], 60u);
  EXPECT_EQ(msgs[0]["member"], 62u);
  EXPECT_EQ(msgs[1].subtype, IF_MSG_CONT_NH_WEIGHTS);
  EXPECT_EQ(msgs[1]["ifd"], 60u);
  EXPECT_EQ(msgs[1]["count"], 4u);
  const uint64_t want[4][2] = {{61, 10}, {62, 10}, {63, 10}, {64, 100}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(msgs[1]["m" + std::to_string(i)], want[i][0]) << i;
    EXPECT_EQ(msgs[1]["w" + std::to_string(i)], want[i][1]) << i;
  }
  for (const auto &m : msgs) EXPECT_TRUE(m.faults.empty());

  // Back up: 178.
  m1->ifd_status &= ~0x1u;
  ASSERT_EQ(if_pfe_cont_ifd_activate_op(m1, p), 0);
  msgs = got();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, IF_MSG_CONT_IFD_ACTIVATE);

  // A peer that has not seen the container's add hears nothing.
  seen(ci_->ifd_ifstate, false);
  ASSERT_EQ(if_pfe_cont_ifd_activate_op(m1, p), 0);
  EXPECT_TRUE(got().empty());
  seen(ci_->ifd_ifstate, true);

  // Units: 180 while usable, 181 when not, nothing without the family's
  // naming flag or before the bundle unit's add was seen.
  ASSERT_NE(cu_->ifl_ifstate, nullptr);
  seen(cu_->ifl_ifstate, true);
  ifl_t *l = members_[2];
  struct step {
    uint32_t status;
    uint64_t named;
    bool unit_seen;
    int subtype;  // 0: nothing
  } steps[] = {
      {0, 0x20, true, IF_MSG_CONT_IFL_ACTIVATE},
      {0x2, 0x20, true, IF_MSG_CONT_IFL_DEACTIVATE},
      {0, 0, true, 0},
      {0, 0x20, false, 0},
  };
  for (const auto &s : steps) {
    l->ifl_status = s.status;
    l->ifl_iffs->iff_flags = s.named;
    seen(cu_->ifl_ifstate, s.unit_seen);
    ASSERT_EQ(if_pfe_cont_ciff_change(l->ifl_iffs, p), 0);
    msgs = got();
    if (s.subtype == 0) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].subtype, s.subtype);
    EXPECT_EQ(msgs[0]["bundle"], 600u);
    EXPECT_EQ(msgs[0]["member"], 612u);
  }
  EXPECT_EQ(if_pfe_cont_ciff_change(nullptr, p), 0);
}

// The families a daemon adds on an APS container's unit start hard down
// on the master, as those of a PPP unit do, until the unit's NCP opens;
// a backup's copies and another kind's families do not. The unit's MTU is
// checked against its MRU as a PPP unit's is.
TEST_F(if_ci, TheFamiliesOfAnApsContainersUnitStartHardDownOnTheMaster) {
  container(2);
  const struct {
    const char *what;
    uint8_t kind;
    bool backup;
    bool harddown;
  } rows[] = {
      {"APS kind, master", 1, false, true},
      {"APS kind, backup", 1, true, false},
      {"another kind", 2, false, false},
  };
  const int replica = qrv_cap_p->replica;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const uint8_t opt[8] = {218, 0, 5, 0, row.kind};
    ASSERT_EQ(if_pfe_cont_ifdconfig_tlv(218, ci_, opt, nullptr), 0);
    for (uint8_t af : {AF_INET, AF_INET6, AF_ISO}) {
      SCOPED_TRACE(static_cast<int>(af));
      struct iffconfig_req r {};
      r.ifr_af = af;
      iff_t *f = nullptr, *gone = nullptr;
      qrv_cap_p->replica = row.backup ? 1 : 0;
      const int e = ci_->ifd_ops.iffconfig(cu_, nullptr, IFOP_ADD, &r, &f, 0);
      qrv_cap_p->replica = replica;
      ASSERT_EQ(e, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ((f->iff_flags & UPPP_IFFF_HARDDOWN) != 0, row.harddown);
      EXPECT_EQ(ci_->ifd_ops.iffconfig(cu_, f, IFOP_DELETE, &r, &gone, 0), 0);
    }
  }
  // An APS container's unit is held to the PPP MTU rule (room for a
  // 256-byte MRU behind the link header), another kind's unit is not.
  const uint32_t mtu = ci_->ifd_mtu;
  const struct {
    uint8_t kind;
    uint32_t mtu;
    bool fits;
  } mtus[] = {{1, 1504, true}, {1, 200, false}, {2, 200, true}};
  for (const auto &m : mtus) {
    SCOPED_TRACE(m.mtu);
    const uint8_t opt[8] = {218, 0, 5, 0, m.kind};
    ASSERT_EQ(if_pfe_cont_ifdconfig_tlv(218, ci_, opt, nullptr), 0);
    ci_->ifd_mtu = m.mtu;
    kmem::log().clear();
    EXPECT_EQ(check_ppp_mtu(cu_), m.fits);
    const int64_t least = static_cast<int64_t>(m.mtu) - uppp_get_mru(cu_) + 256;
    EXPECT_EQ(logged(LOG_ERR, "check_ppp_mtu: IFD " + std::string(ci_->ifd_name) + " minimum MTU should be atleast " +
                                  std::to_string(least)),
              !m.fits);
  }
  ci_->ifd_mtu = mtu;
}

// An NCP frame an APS container's unit queued for the daemon (protocol
// first, as the unit's input queues it) reaches the daemon through the
// first unit of a member link that is up; with no member up it is
// dropped, the daemon's path never seeing it.
TEST_F(if_ci, AnApsContainersControlFramesGoToTheDaemonThroughAnUpMember) {
  sppp_init(nullptr);
  container(2);
  const uint8_t aps[8] = {218, 0, 5, 0, 1};
  ASSERT_EQ(if_pfe_cont_ifdconfig_tlv(218, ci_, aps, nullptr), 0);
  auto queue_ipcp = [&] {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 0;
    std::vector<uint8_t> v = {0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
    v.resize(46, 0);
    EXPECT_EQ(m_append(m, static_cast<int>(v.size()), v.data()), 1);
    m->m_pkthdr.rcvif = cu_->ifl_index;
    ASSERT_EQ(ifq_enqueue(&sppp_intrq, m), 0);
  };
  // The members' units run no PPP of their own: the daemon's path counts
  // the frame as not running there.
  const uint32_t before = uppp_proto_stats[UPPP_ST_NOT_RUNNING];
  queue_ipcp();
  sppp_softintr(nullptr);
  EXPECT_EQ(uppp_proto_stats[UPPP_ST_NOT_RUNNING], before + 1) << "through a member";
  for (ifl_t *l : members_) l->ifl_status |= 0x1;
  queue_ipcp();
  sppp_softintr(nullptr);
  EXPECT_EQ(uppp_proto_stats[UPPP_ST_NOT_RUNNING], before + 1) << "no member up: dropped";
  EXPECT_EQ(ifq_dequeue(&sppp_intrq), nullptr);
  for (ifl_t *l : members_) l->ifl_status &= ~0x1u;
}

}  // namespace
}  // namespace tnpt
