// PPPoE session units on hand-made devices: unit requests, the session
// rewrite over Ethernet, VLAN and ATM units, the discovery header, the MTU
// and MRU rules, clean-up through the session service's operations and the
// reset of mode-1 sessions when their underlying unit goes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/atm_test_dev.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_atm.h"
#include "net/if_pppoe.h"
#include "net/raw_if.h"
#include "netinet/ip_bytes.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vlan.h"
#include "netpfe/pfe_platform.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

// Checks PPPoE units from creation to clean-up by calling the kernel entry points directly on
// hand-made devices. The fixture installs a recording service table and makes pp0 and an Ethernet
// unit. `session` then adds a unit through the normal request and fills in its session by hand, so
// a test can change one field and look at the resulting header, MTU or error. Service calls are
// gathered in the global `svc`, and PPP deletions in this shared vector. The table has to be in
// place before a unit is added, and TearDown deletes the units before it withdraws the table.
extern std::vector<ifl_t *> pppoe_test_ppp_deleted;

namespace {

using bytes = std::vector<uint8_t>;

// Holds the names of the service operations in the order they were called, and the octets of the
// last session-down event. Assigning an empty value starts a new recording.
struct service_log {
  std::vector<std::string> calls;
  bytes event;
};
// Global because the operations are plain function pointers made from lambdas without captures,
// which cannot reach the fixture.
service_log svc;

// A table with the three operations these tests watch. Each adds one word to the log, so comparing
// the whole list checks both which operations ran and their order.
const pppoe_vectors kFull = {
    [](ifd_t *, ifl_t *, const uint8_t *ev) {
      svc.calls.push_back("down");
      // The event is copied, because the test looks at it after the clean-up has returned.
      svc.event.assign(ev, ev + PPPOE_DOWN_EVENT_LEN);
    },
    [](ifl_t *, int op) { svc.calls.push_back("unestablished " + std::to_string(op)); },
    [](ifl_t *) { svc.calls.push_back("mode1"); },
    nullptr,
};
// The same table without the mode-1 step, for the case where a table is registered but that slot
// is empty.
const pppoe_vectors kNoMode1 = {kFull.pv_session_down, kFull.pv_unestablished, nullptr, nullptr};

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};

// Base for the tests here. It owns the device tree and the link-level address that devices point
// to, and goes through pppoe_iflconfig for adding and deleting units, so set-up and clean-up
// exercise the code under test as well.
class pppoe_unit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registries belong to the process, not to the test, so each is initialised only when it
    // is still missing.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    kmem::log().clear();
    svc = {};
    pppoe_test_ppp_deleted.clear();
    (void)if_pppoe_set_vectors(&kFull);
    pp0_ = h_.device("pp0", 30);
    pp0_->ifd_mtu = 1500;
    pp0_->ifd_media.ifm_porttype = 26;
    eth_ = h_.device("ge-0/0/0", 31);
    eth_->ifd_mtu = 1500;
    // A link-level address by hand: total length 20, family 18, an address length of 6 at octet
    // 10, and the MAC from octet 12.
    sdl_[0] = sizeof sdl_;
    sdl_[1] = 18;
    sdl_[10] = 6;
    memcpy(sdl_ + 12, kOwn, 6);
    // The device only points at the fixture's buffer. Tests clear or share this pointer to choose
    // whether a source MAC can be found.
    eth_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl_);
    ueth_ = h_.unit(eth_, 5, 500);
    ueth_->ifl_link_type = 3;
    ueth_->ifl_encap = PPPOE_UENCAP_ETHER;
  }
  void TearDown() override {
    // Deletes the first unit until none is left. The family list is cut first, as a unit that has
    // families is refused. The assertion also ends the loop if a delete fails, which would
    // otherwise repeat for ever.
    while (ifl_t *l = ifl_findnext(pp0_, nullptr)) {
      l->ifl_iffs = nullptr;
      ASSERT_EQ(pppoe_iflconfig(pp0_, l, IFOP_DELETE, nullptr, nullptr), 0);
    }
    (void)if_pppoe_set_vectors(nullptr);
    // Both are kernel globals, so a platform flag or product type set by one test would otherwise
    // change the results of the next.
    platform_attributes.pa_flags = 0;
    qrv_product_type = 0;
  }
  // Sends an add request as the configuration path does. Index 600 plus the subunit keeps clear of
  // the underlying units, which are numbered from 500. A null address asks for the defaults.
  int add(uint32_t subunit, ifl_t **out, const uint8_t *addr = nullptr) {
    iflconfig_req r{};
    r.ilr_subunit = subunit;
    r.ilr_index = 600 + subunit;
    r.ilr_addr = const_cast<struct sockaddr *>(reinterpret_cast<const struct sockaddr *>(addr));
    return pppoe_iflconfig(pp0_, nullptr, IFOP_ADD, &r, out);
  }
  // Adds a unit and then writes the session fields directly, with no discovery exchange. The
  // device name and subunit are copied from `under`, so later lookups go by name and number and
  // fail if a test alters them.
  ifl_t *session(uint32_t subunit, ifl_t *under, uint16_t id = 0x1234) {
    ifl_t *l = nullptr;
    EXPECT_EQ(add(subunit, &l), 0);
    pppoe_session *s = l->ifl_pppoe->pi_sess;
    s->ps_id = id;
    memcpy(s->ps_peer, kPeer, 6);
    const char *n = under->ifl_dev->ifd_name;
    // Only the characters are copied. The length in the next field marks the end of the name,
    // which is why shortening it to 2 makes the device "ge".
    memcpy(s->ps_udev, n, strlen(n));
    s->ps_udev_len = static_cast<uint16_t>(strlen(n));
    s->ps_uunit = under->ifl_subunit;
    s->ps_established = 1;
    return l;
  }
  // Finds a message by any part of its text. The log grows through a test, so a repeated message
  // needs a clear in between to be proven again.
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Joins octet groups in order, so an expected frame can be written header by header.
  static bytes header(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
  iftest::hierarchy h_;
  ifd_t *pp0_ = nullptr, *eth_ = nullptr;
  ifl_t *ueth_ = nullptr;
  uint8_t sdl_[20] = {};
};

TEST_F(pppoe_unit, AddsCheckTheAddressAndStartHardDownWithDefaultKeepalives) {
  // The first octet claims a length of 16, though the buffer has 18. The add is refused on that
  // octet and leaves no unit behind.
  uint8_t short_addr[18] = {16, 18};
  ifl_t *l = nullptr;
  EXPECT_EQ(add(1, &l, short_addr), EINVAL);
  EXPECT_TRUE(logged("pp0: wrong sdl length 16"));
  EXPECT_EQ(ifl_find(pp0_, 1), nullptr);

  ASSERT_EQ(add(1, &l), 0);
  EXPECT_EQ(ifl_find(pp0_, 1), l);
  EXPECT_EQ(l->ifl_link_type, PPPOE_LINK_TYPE);
  EXPECT_EQ(l->ifl_encap, PPPOE_ENCAP);
  EXPECT_NE(l->ifl_status & 0x1, 0u) << "hard down";
  EXPECT_EQ(l->ifl_mtu, 1500u);
  EXPECT_EQ(pp0_->ifd_media_type, 6);
  const auto *a = reinterpret_cast<const uint8_t *>(l->ifl_addr);
  EXPECT_EQ(a[0], 18);
  EXPECT_EQ(a[1], 18);
  EXPECT_EQ(a[8], 23);
  EXPECT_EQ(l->ifl_pppoe->pi_sess->ps_rw_len, 0) << "a new session is not established";
  // Without an address the keepalive defaults apply: interval 10, up count 1, down count 3.
  EXPECT_EQ(l->ifl_ppp->pp_ka_interval, 10);
  EXPECT_EQ(l->ifl_ppp->pp_ka_up, 1);
  EXPECT_EQ(l->ifl_ppp->pp_ka_down, 3);

  struct row {
    int16_t interval;
    uint8_t up, down;
    uint16_t want_interval;
    uint8_t want_up, want_down;
  };
  // Each value falls back on its own. An interval of 0 or below becomes 10 and a zero count takes
  // its default, so {-5, 0, 7} gives 10, 1 and 7, while {30, 2, 4} is kept as it is.
  const row rows[] = {{0, 0, 0, 10, 1, 3}, {-5, 0, 7, 10, 1, 7}, {30, 2, 4, 30, 2, 4}};
  uint32_t unit = 2;
  for (const row &r : rows) {
    SCOPED_TRACE(unit);
    uint8_t addr[18] = {18, 18};
    addr[12] = 0x10 | 0x1;
    // The interval is a signed 16-bit value in host order at octet 14, followed by the up and down
    // counts in one octet each.
    memcpy(addr + 14, &r.interval, 2);
    addr[16] = r.up;
    addr[17] = r.down;
    ifl_t *k = nullptr;
    ASSERT_EQ(add(unit++, &k, addr), 0);
    EXPECT_EQ(k->ifl_ppp->pp_ka_interval, r.want_interval);
    EXPECT_EQ(k->ifl_ppp->pp_ka_up, r.want_up);
    EXPECT_EQ(k->ifl_ppp->pp_ka_down, r.want_down);
    EXPECT_EQ(k->ifl_ppp->ppp_mflags & 0x1, 0x1) << "the address's keepalive bit";
  }
}

TEST_F(pppoe_unit, DeletesRefuseUnitsWithFamiliesAndOtherOpsAreRefused) {
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, &l), 0);
  iff_t fake{};
  l->ifl_iffs = &fake;
  EXPECT_EQ(pppoe_iflconfig(pp0_, l, IFOP_DELETE, nullptr, nullptr), EISCONN);
  l->ifl_iffs = nullptr;
  EXPECT_EQ(pppoe_iflconfig(pp0_, nullptr, IFOP_DELETE, nullptr, nullptr), ENODEV);
  EXPECT_EQ(pppoe_iflconfig(pp0_, l, 9, nullptr, nullptr), EOPNOTSUPP);
  iffconfig_req r{};
  r.ifr_af = 99;
  iff_t *out = nullptr;
  EXPECT_EQ(pppoe_iffconfig(l, nullptr, IFOP_ADD, &r, &out, 0), EPFNOSUPPORT);
}

TEST_F(pppoe_unit, RewritesOverEthernetVlanAndAtmUnits) {
  ifd_t *vdev = h_.device("ge-0/0/1", 32);
  vdev->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl_);
  ifl_t *vlan = h_.unit(vdev, 100, 501);
  vlan->ifl_link_type = 13;
  vlan->ifl_encap = PPPOE_UENCAP_ETHER;
  // A VLAN unit's address with one tag: VLAN 100, protocol 0x8100.
  uint8_t vaddr[64] = {};
  vaddr[0] = ETHER_VLAN_ADDR_MINLEN;
  vaddr[1] = 18;
  uint8_t *spec = vaddr + ETHER_VLAN_SPEC_OFF;
  // The tag is written octet by octet: the low octet of the VLAN id is 100, octets 10 and 11 hold
  // 0x8100, and octet 15 gives the number of tags.
  spec[1] = 100;
  spec[10] = 0x81;
  spec[15] = 1;
  vlan->ifl_addr = reinterpret_cast<struct sockaddr *>(vaddr);
  ifd_t *bare = h_.device("ge-0/0/2", 33);
  // This device gets no link-level address, so the rewrite has no source MAC to put in.
  ifl_t *nomac = h_.unit(bare, 0, 502);
  nomac->ifl_link_type = 3;
  nomac->ifl_encap = PPPOE_UENCAP_ETHER;
  ifd_t *atm = h_.device("at-0/1/0", 34);
  atm->ifd_atm_ops = &atmtest::driver_ops;  // the hosted driver answers its operations
  atm->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl_);
  ifl_t *vc = h_.unit(atm, 7, 503);
  vc->ifl_link_type = 1;
  vc->ifl_encap = PPPOE_UENCAP_ATM_LLC;
  // Marks the circuit as ready. Setting it back to 0 further down makes the rewrite empty.
  vc->ifl_atm_upvcs = 1;
  memcpy(vc->ifl_atm_vchdr, "\x01\x02\x03\x04", 4);
  const int ah = atm_hdr_len(atm);

  // The part that follows the addresses: type 0x8864, version and type 0x11, code 0, session
  // 0x1234 and a length left at zero for the sender to fill in.
  const bytes pppoe = {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x00};
  const bytes peer(kPeer, kPeer + 6), own(kOwn, kOwn + 6);
  struct row {
    const char *name;
    ifl_t *under;
    bytes want;
    // Where the two length octets sit. They come 6 octets into `pppoe`: after 12 address octets
    // that is 18, a VLAN tag makes it 22, and without a source MAC it is 12.
    int len_off;
  };
  const row rows[] = {
      {"Ethernet", ueth_, header({peer, own, pppoe}), 18},
      {"VLAN", vlan, header({peer, own, {0x81, 0x00, 0x00, 100}, pppoe}), 22},
      {"no source MAC", nomac, header({peer, pppoe}), 12},
      {"ATM with LLC", vc,
       header({bytes(vc->ifl_atm_vchdr, vc->ifl_atm_vchdr + ah),
               {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00}, peer, own, pppoe}),
       ah + 10 + 18},
  };
  uint32_t unit = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ifl_t *l = session(unit++, r.under);
    pppoe_rewrite rw;
    ASSERT_EQ(pppoe_setrewrite(l, &rw, nullptr, 0, 1), 0);
    EXPECT_EQ(bytes(rw.pr_data, rw.pr_data + rw.pr_len), r.want);
    EXPECT_EQ(rw.pr_len_off, r.len_off);
  }
  // An ATM circuit that is not ready and an unestablished session give
  // nothing; an underlying unit of another kind is refused.
  ifl_t *l = session(10, vc);
  vc->ifl_atm_upvcs = 0;
  pppoe_rewrite rw;
  // A circuit that is not ready is no error: the call returns 0 with an empty rewrite. The caller
  // therefore has to look at pr_len as well as the result.
  ASSERT_EQ(pppoe_setrewrite(l, &rw, nullptr, 0, 1), 0);
  EXPECT_EQ(rw.pr_len, 0);
  l->ifl_pppoe->pi_sess->ps_established = 0;
  ASSERT_EQ(pppoe_setrewrite(l, &rw, nullptr, 0, 1), 0);
  EXPECT_EQ(rw.pr_len, 0);
  EXPECT_EQ(pppoe_setrewrite(l, nullptr, nullptr, 0, 1), EINVAL);
  // This session is made while the unit is still plain Ethernet. The link type is then changed,
  // which gives EOPNOTSUPP, and restored so that the next failure comes from the missing subunit
  // alone.
  ifl_t *odd = session(11, ueth_);
  ueth_->ifl_link_type = 7;
  EXPECT_EQ(pppoe_setrewrite(odd, &rw, nullptr, 0, 1), EOPNOTSUPP);
  ueth_->ifl_link_type = 3;
  odd->ifl_pppoe->pi_sess->ps_uunit = 99;
  EXPECT_EQ(pppoe_setrewrite(odd, &rw, nullptr, 0, 1), ENOENT);
}

TEST_F(pppoe_unit, TheMplsFamilyKeepsASessionHeaderWithTheMplsProtocol) {
  ifl_t *l = session(1, ueth_);
  iffconfig_req r{};
  r.ifr_af = AF_TAG_CODE;
  iff_t *f = nullptr;
  ASSERT_EQ(pppoe_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_procs, &tag_pppoe_procs);
  EXPECT_EQ(f->iff_af, AF_TAG_CODE);
  // With no MTU in the request, the family gets the device's 1500 less the full PPPoE header.
  EXPECT_EQ(f->iff_mtu, 1500u - PPPOE_ETHER_HDRLEN);
  EXPECT_EQ(f->iff_flags & 0x4, 0x4u) << "set at creation off a backup engine";
  const bytes peer(kPeer, kPeer + 6), own(kOwn, kOwn + 6);
  rnh_t nh{};
  nh.rnh_iff = f;
  nh.rnh_type = RNH_UNICAST;
  void *rw = nullptr;
  // Kinds 0 and 2 return the same header. It ends in 0x0281, the PPP protocol number for MPLS
  // unicast.
  for (int kind : {0, 2}) {
    int len = f->iff_procs->getrewrite(&nh, kind, &rw);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + len),
              header({peer, own, {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x00, 0x02, 0x81}}));
  }
  // Kind 3 gives length 0 and a null pointer and is logged. Kind 1 also gives 0, so a caller must
  // check the length before using the header.
  EXPECT_EQ(f->iff_procs->getrewrite(&nh, 3, &rw), 0);
  EXPECT_EQ(rw, nullptr);
  EXPECT_TRUE(logged("tag_pppoe_getrewrite IFFP_GETREPLICATION not implemented!"));
  EXPECT_EQ(f->iff_procs->getrewrite(&nh, 1, &rw), 0);
  // A new session is taken on a rewrite change, and only then.
  l->ifl_pppoe->pi_sess->ps_id = 0x4321;
  // The family keeps its own copy of the header. Change bit 0x8000 leaves that copy alone, so the
  // old id 0x1234 is still returned; bit 0x2 rebuilds it with 0x4321.
  EXPECT_EQ(f->iff_procs->ifchange(f, 0, 0x8000), 0);
  (void)f->iff_procs->getrewrite(&nh, 0, &rw);
  // The session id is at octets 16 and 17: 12 octets of addresses, 2 of type, then version and
  // code.
  EXPECT_EQ(static_cast<uint8_t *>(rw)[16] << 8 | static_cast<uint8_t *>(rw)[17], 0x1234);
  EXPECT_EQ(f->iff_procs->ifchange(f, 0, 0x2), 0);
  int len = f->iff_procs->getrewrite(&nh, 0, &rw);
  EXPECT_EQ(len, PPPOE_ETHER_HDRLEN);
  EXPECT_EQ(static_cast<uint8_t *>(rw)[16] << 8 | static_cast<uint8_t *>(rw)[17], 0x4321);
  // An MTU above what the underlying device carries is cut to it.
  iffconfig_req big{};
  big.ifr_af = AF_TAG_CODE;
  // 9000 is more than the device's 1500 allows. The change succeeds all the same, with the MTU
  // reduced to 1500 less the header.
  big.ifr_mtu = 9000;
  big.ifr_flags[0] = PPPOE_MTU_CONFIGURED;
  iff_t *out = nullptr;
  ASSERT_EQ(pppoe_iffconfig(l, f, IFOP_CHANGE, &big, &out, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1500u - PPPOE_ETHER_HDRLEN);
  ASSERT_EQ(pppoe_iffconfig(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(iff_find(l, AF_TAG_CODE), nullptr);
}

TEST_F(pppoe_unit, TheSourceMacVariantPutsTheDeviceMacBehindThePeer) {
  ifl_t *l = session(1, ueth_);
  pppoe_rewrite src{}, out;
  // A header with the peer's MAC but no source, 14 octets long. The result has the device's MAC
  // inserted after the sixth octet and is 20 octets long.
  const bytes tmpl = {1, 2, 3, 4, 5, 6, 0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0, 0};
  src.pr_len = static_cast<uint8_t>(tmpl.size());
  memcpy(src.pr_data, tmpl.data(), tmpl.size());
  ASSERT_EQ(pppoe_setrewrite_with_src_mac(l, &src, &out), 0);
  bytes want(tmpl.begin(), tmpl.begin() + 6);
  want.insert(want.end(), kOwn, kOwn + 6);
  want.insert(want.end(), tmpl.begin() + 6, tmpl.end());
  EXPECT_EQ(bytes(out.pr_data, out.pr_data + out.pr_len), want);
  // Six octets hold nothing but the peer's address, so there is no header left to move behind the
  // source MAC.
  src.pr_len = 6;
  EXPECT_EQ(pppoe_setrewrite_with_src_mac(l, &src, &out), EINVAL);
  EXPECT_TRUE(logged("pppoe_setrewrite_with_src_mac: Invalid rewrite length (6) for ifl pp0.1"));
  src.pr_len = static_cast<uint8_t>(tmpl.size());
  // Without a device address there is no source MAC and the call gives ENOMEM. A device that
  // cannot be found is a different error, ENOENT, tried next.
  eth_->ifd_addrs[0] = nullptr;
  EXPECT_EQ(pppoe_setrewrite_with_src_mac(l, &src, &out), ENOMEM);
  l->ifl_pppoe->pi_sess->ps_uunit = 99;
  l->ifl_pppoe->pi_sess->ps_udev_len = 2;
  EXPECT_EQ(pppoe_setrewrite_with_src_mac(l, &src, &out), ENOENT);
}

TEST_F(pppoe_unit, TheDiscoveryHeaderOnlyOverAReadyAtmCircuit) {
  ifd_t *atm = h_.device("at-0/1/0", 34);
  atm->ifd_atm_ops = &atmtest::driver_ops;  // the hosted driver answers its operations
  ifl_t *vc = h_.unit(atm, 7, 503);
  vc->ifl_link_type = 1;
  vc->ifl_encap = PPPOE_UENCAP_ATM_LLC;
  vc->ifl_atm_upvcs = 1;
  memcpy(vc->ifl_atm_vchdr, "\x01\x02\x03\x04", 4);
  const int ah = atm_hdr_len(atm);
  uint8_t buf[PPPOE_CTL_HDR_MAX];
  // `len` works both ways: it goes in as the room in the buffer and comes back as the octets
  // written, so it is set again before each call.
  int len = sizeof buf;
  ASSERT_EQ(pppoe_setrewrite_control(vc, buf, &len), 0);
  EXPECT_EQ(len, ah + 10);
  EXPECT_EQ(buf[ah], 0xaa);
  platform_attributes.pa_flags = 0x2;
  len = sizeof buf;
  ASSERT_EQ(pppoe_setrewrite_control(vc, buf, &len), 0);
  EXPECT_EQ(len, ah) << "no LLC/SNAP header when the platform says so";
  // One octet less than the ATM header plus the 10 of LLC/SNAP. The platform flag is still set, so
  // only `ah` octets would be written, yet the room for the full header is required.
  len = ah + 9;
  EXPECT_EQ(pppoe_setrewrite_control(vc, buf, &len), EINVAL);
  len = sizeof buf;
  // Over Ethernet the discovery frame already has its own header, so the call succeeds and adds
  // nothing.
  ASSERT_EQ(pppoe_setrewrite_control(ueth_, buf, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(pppoe_setrewrite_control(ueth_, nullptr, &len), EINVAL);
}

TEST_F(pppoe_unit, MtuMruAndRewriteLengthFollowTheUnderlyingDevice) {
  ifl_t *l = session(1, ueth_);
  struct row {
    uint32_t dev_mtu;
    uint32_t req;
    uint32_t flags;
    int overhead;
    uint16_t max_payload;
    int error;
    uint32_t want;
  };
  // With 1500 and overhead 8 the limit is 1492 and a request of 1500 is cut to it. On a 9000
  // device the same request exceeds 1492, gives E2BIG and is left unchanged. With no request the
  // limit itself is returned: 1400 - 22 = 1378. A largest payload of 1300 lowers it further, but
  // not when the overhead is 0.
  const row rows[] = {
      {1500, 1500, PPPOE_MTU_CONFIGURED, 8, 0, 0, 1492},
      {9000, 1500, PPPOE_MTU_CONFIGURED, 8, 0, E2BIG, 1500},
      {9000, 1400, PPPOE_MTU_CONFIGURED, 8, 0, 0, 1400},
      {9000, 0, 0, 8, 0, 0, 1492},
      {1400, 0, 0, 22, 0, 0, 1378},
      {1500, 0, 0, 22, 1300, 0, 1300},
      {1500, 0, 0, 0, 1300, 0, 1492},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.dev_mtu * 10000 + r.req);
    eth_->ifd_mtu = r.dev_mtu;
    l->ifl_pppoe->pi_sess->ps_max_payload = r.max_payload;
    uint32_t mtu = r.req;
    EXPECT_EQ(pppoe_check_inet_mtu(l, &mtu, r.overhead, r.flags), r.error);
    EXPECT_EQ(mtu, r.want);
  }
  // With the device gone, the rewrite length is 0, the receive unit falls back to 1492, and a
  // request of 1500 is too big.
  l->ifl_pppoe->pi_sess->ps_udev_len = 2;  // "ge": no such device
  uint32_t mtu = 1500;
  EXPECT_EQ(pppoe_check_inet_mtu(l, &mtu, 8, PPPOE_MTU_CONFIGURED), E2BIG) << "no underlying device";
  EXPECT_EQ(pppoe_getrewrite_len(l), 0);
  EXPECT_EQ(pppoe_get_mru(l), 1492u);
  l->ifl_pppoe->pi_sess->ps_udev_len = 8;

  EXPECT_EQ(pppoe_getrewrite_len(l), 22);
  ueth_->ifl_encap = 14;
  EXPECT_EQ(pppoe_getrewrite_len(l), 0);
  EXPECT_TRUE(logged("pppoe_getrewrite_len: l2 encapsulation 63 not supported"));
  ueth_->ifl_encap = PPPOE_UENCAP_ETHER;

  pppoe_session *s = l->ifl_pppoe->pi_sess;
  EXPECT_EQ(pppoe_get_mru(l), 1492u) << "no cached rewrite";
  // A cached rewrite of 20 octets on a 1500 device gives 1478, which is 22 less: the 20 octets and
  // 2 more. On a 9000 device the result stops at 1492.
  s->ps_rw_len = 20;
  eth_->ifd_mtu = 1500;
  s->ps_max_payload = 0;
  EXPECT_EQ(pppoe_get_mru(l), 1478u);
  eth_->ifd_mtu = 9000;
  EXPECT_EQ(pppoe_get_mru(l), 1492u);
  s->ps_mode = 1;
  s->ps_max_payload = 1400;
  EXPECT_EQ(pppoe_get_mru(l), 1400u) << "mode 1 takes the largest payload";
}

TEST_F(pppoe_unit, CleanupByStateThroughTheServiceOperations) {
  ifl_t *l = session(1, ueth_, 0x0102);
  pppoe_session *s = l->ifl_pppoe->pi_sess;
  // An arbitrary pattern that is easy to find again in the event at octets 4 to 7.
  s->ps_word = 0xa1b2c3d4;
  s->ps_ppp_active = 1;
  pppoe_ifl_cleanup(l);
  EXPECT_EQ(svc.calls, std::vector<std::string>{"down"});
  ASSERT_EQ(svc.event.size(), 32u);
  // Starts from zeros, so octets not set below must be zero in the event too. The word and the
  // session id are copied in host order, as the comparison is with kernel memory and not with a
  // wire format.
  bytes want(32, 0);
  want[0] = 2;
  want[1] = 1;
  memcpy(&want[4], &s->ps_word, 4);
  memcpy(&want[8], &s->ps_id, 2);
  want[26] = 1;
  EXPECT_EQ(svc.event, want);
  EXPECT_EQ(pppoe_test_ppp_deleted, std::vector<ifl_t *>{l});
  // Clean-up also clears the PPP mark, so a second clean-up of the same session does not start
  // from an active PPP.
  EXPECT_EQ(s->ps_ppp_active, 0u);

  // Mode 1 on a product with sessions: its own step, then for an
  // unestablished session the never-established clean-up.
  qrv_product_type = 20;
  s->ps_mode = 1;
  svc = {};
  pppoe_ifl_cleanup(l);
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"down", "mode1"}));
  // Without an established session the down event is left out. The mode-1 step still comes first,
  // and the never-established operation follows with code 3.
  s->ps_established = 0;
  svc = {};
  pppoe_ifl_cleanup(l);
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"mode1", "unestablished 3"}));

  // A unit made while the service had no table, or one without the slot.
  (void)if_pppoe_set_vectors(&kNoMode1);
  ifl_t *k = session(2, ueth_);
  k->ifl_pppoe->pi_sess->ps_mode = 1;
  svc = {};
  pppoe_ifl_cleanup(k);
  // The empty slot is not called but logged, and the down operation of the same table has still
  // run.
  EXPECT_EQ(svc.calls, std::vector<std::string>{"down"});
  EXPECT_TRUE(logged("pppoe_ifl_cleanup: PPPoE ifl vectors not registered (pp0.2)"));
  (void)if_pppoe_set_vectors(nullptr);
  ifl_t *m = session(3, ueth_);
  // Cleared so that the message found next must come from this clean-up.
  kmem::log().clear();
  pppoe_ifl_cleanup(m);
  EXPECT_TRUE(logged("pppoe_ifl_cleanup: PPPoE ifl vectors not registered (pp0.3)"));
  EXPECT_EQ(pppoe_iflconfig(pp0_, m, IFOP_DELETE, nullptr, nullptr), 0) << "the unit is still deleted";
}

TEST_F(pppoe_unit, AnUnderlyingDeleteResetsModeOneSessions) {
  ifl_t *a = session(1, ueth_, 0x0101);
  ifl_t *b = session(2, ueth_, 0x0202);
  a->ifl_pppoe->pi_sess->ps_mode = 1;
  // The platform flag is still 0, so this call leaves even the mode-1 session alone. The same call
  // after setting the flag resets it.
  pppoe_delete_uifl(ueth_);
  EXPECT_EQ(a->ifl_pppoe->pi_sess->ps_id, 0x0101) << "only when the platform handles the rewrite";
  platform_attributes.pa_flags = PLATFORM_ATTR_PPPOE_REWRITE;
  pppoe_delete_uifl(ueth_);
  EXPECT_EQ(a->ifl_pppoe->pi_sess->ps_id, 0);
  EXPECT_EQ(b->ifl_pppoe->pi_sess->ps_id, 0x0202) << "not mode 1";
  // The message prints the old id in decimal: 0x0101 is 257.
  EXPECT_TRUE(logged("resetting session id (257) to 0"));
}

}  // namespace

namespace {

// What the discovery process sends and what a session carries, as the
// peers on the wire read them: a PADI through the discovery output, and
// an LCP frame behind the session rewrite with the length its engine fills
// in at the rewrite's offset.
TEST_F(pppoe_unit, TsharkDecodesDiscoveryAndSessionFrames) {
  // The check depends on an installed tool, so without it the test is skipped and not failed.
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // Static so that the lambda below, which must convert to a plain function pointer, can reach it.
  // It keeps its contents if the test is repeated in one process, hence the clear.
  static std::vector<bytes> sent;
  sent.clear();
  eth_->ifd_ops.output = [](ifd_t *, struct mbuf *m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    m_freem(m);
    sent.push_back(b);
    return 0;
  };
  // PADI: broadcast, our MAC, 0x8863, version/type, code 0x09, session 0,
  // a Service-Name and a Host-Uniq tag.
  bytes padi = header({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, bytes(kOwn, kOwn + 6), {0x88, 0x63, 0x11, 0x09, 0, 0, 0, 12},
                       {0x01, 0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef}});
  struct mbuf *m = m_devget(padi.data(), static_cast<int>(padi.size()), 0, 0, nullptr);
  // Names the unit the frame leaves by. As this is an Ethernet unit, the PADI is sent without
  // anything in front.
  RAW_IF_OUT_IFL(m) = ueth_->ifl_index;
  ASSERT_EQ(pppoe_proto_output(m, nullptr), 0);

  ifl_t *l = session(1, ueth_, 0x2a2a);
  // The PPP protocol number 0xc021, then an LCP Configure-Request with id 7 and length 10 that
  // carries one option: the magic number 0x11223344.
  const uint8_t lcp[] = {0xc0, 0x21, 0x01, 0x07, 0x00, 0x0a, 0x05, 0x06, 0x11, 0x22, 0x33, 0x44};
  pppoe_rewrite rw;
  ASSERT_EQ(pppoe_setrewrite(l, &rw, lcp, sizeof lcp, 1), 0);
  bytes s(rw.pr_data, rw.pr_data + rw.pr_len);
  // The length field counts what follows it. The header is 20 octets and the LCP part 12, so 32 -
  // 18 - 2 gives 12, stored with the high octet first.
  const size_t payload = s.size() - rw.pr_len_off - 2;
  s[rw.pr_len_off] = static_cast<uint8_t>(payload >> 8);
  s[rw.pr_len_off + 1] = static_cast<uint8_t>(payload);
  sent.push_back(s);
  ASSERT_EQ(sent.size(), 2u);

  // The process id keeps test runs in parallel from writing to the same file.
  const std::string path = "/tmp/pppoe_unit_" + std::to_string(getpid()) + ".pcap";
  // Link type 1 is Ethernet, so both frames are decoded from their MAC addresses on.
  ASSERT_TRUE(ipt::write_pcap(path, 1, sent));
  const std::string got = ipt::tshark_fields(
      path, "", "-e pppoe.code -e pppoe.session_id -e pppoe.payload_length -e pppoed.tags.host_uniq -e ppp.protocol "
      "-e lcp.opt.magic_number");
  unlink(path.c_str());
  // One line per frame in the order sent. The PADI's length of 12 is a 4-octet empty Service-Name
  // tag and an 8-octet Host-Uniq tag. Fields a frame does not have stay empty between the tabs.
  EXPECT_EQ(got, "0x09\t0x0000\t12\tdeadbeef\t\t\n0x00\t0x2a2a\t" + std::to_string(payload) + "\t\t0xc021\t0x11223344\n");
}

}  // namespace
