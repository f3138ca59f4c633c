// The aggregated-Ethernet driver: device creation and its refusals, the
// device change with its minimum-links checks, units with and without
// VLANs, delete, the module record, the driver's configuration TLVs with
// the AE option opcodes and LACP options, the device point changes, the
// device information, the MAC-filter slots with their copies on the
// members, internal output and the fabric's remote-chassis message.
//
// Member links are plain Ethernet ports of the test hierarchy, standing
// for forwarding-engine ports, placed in the bundle's link table, each
// with a speed, state flags, a LACP mux state and an Ethernet driver state
// of its own; the LACP machine and the Ethernet layer are stand-ins whose
// calls are read back from the hook recorder.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_agg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/ifopt_dev_idl.h"
#include "idl/ifopt_eth_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ether_ae.h"
#include "ether_port.h"
#include "net/if_vlan.h"
#include "net/if_lacp.h"
#include "net/if_agg_tree.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/pfe_platform.h"
#include "hook_calls.h"
#include "netrtsock/rtsock.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_stp.h"
#include "peer/ifm_decode.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/syslog.h"

extern "C" int agg_nh_result;

namespace tnpt {
namespace {

using strings = std::vector<std::string>;

// Speeds are in bits per second. The ull suffix matters: 10 * kGig is 10,000,000,000, which does
// not fit in 32 bits.
constexpr uint64_t kGig = 1000000000ull, kTenGig = 10 * kGig;

// Both overloads give a view into the caller's own record, not a copy. A write such as
// media(d)->min_links = 2 therefore changes the device itself, and a write through a request's
// record changes that request.
struct ifmedia *media(ifd_t *d) { return reinterpret_cast<struct ifmedia *>(&d->ifd_media); }
struct ifmedia *media(ifmedia_t *m) { return reinterpret_cast<struct ifmedia *>(m); }

// A unit's link address with VLAN fields: one tag (inner 4095) or two.
using vlan_addr = std::array<uint8_t, ETHER_VLAN_ADDR_MINLEN>;
// Builds the address as raw bytes, with 16-bit fields in network order from ETHER_VLAN_SPEC_OFF
// on. vlan_of(100) puts 00 64 at field offset 0 and the inner id at 2, then 81 00 at 10, zero at
// 12 and the tag count 1 at 14. The tag count is the caller's and is not derived from the inner
// id, so vlan_of(100, 2, ETHER_VLAN_NOINNER) gives two tags with the same VLAN pair as the
// single-tag form, which the Units test relies on.
vlan_addr vlan_of(uint16_t vid, uint16_t ntags = 1, uint16_t inner = ETHER_VLAN_NOINNER) {
  vlan_addr a = {};
  // The first byte is the length of the whole address and the second its family, as in a BSD
  // sockaddr.
  a[0] = ETHER_VLAN_ADDR_MINLEN;
  a[1] = 18;
  auto put = [&](size_t at, uint16_t v) {
    a[ETHER_VLAN_SPEC_OFF + at] = static_cast<uint8_t>(v >> 8);
    a[ETHER_VLAN_SPEC_OFF + at + 1] = static_cast<uint8_t>(v);
  };
  put(0, vid);
  put(2, inner);
  put(10, 0x8100);
  put(12, ntags == 2 ? 0x8100 : 0);
  put(14, ntags);
  return a;
}
// The result points into the array, so the array has to outlive the request that carries it. Tests
// keep it as a local beside the request; bundle_unit keeps it in the fixture's vlans_.
struct sockaddr *sa(vlan_addr &a) { return reinterpret_cast<struct sockaddr *>(a.data()); }

// An add request: the media record and a link-level address.
struct add_req {
  ifmedia_t m = {};
  // Byte 10 holds the address length, 6, and the MAC 00:05:85:01:02:03 fills bytes 12 to 17.
  // RefusedAddsLeaveNothingAllocated shortens byte 10 to make an improper address, and
  // NewBundleStartsDownWaitingForItsPrimary looks for the final 03 in the device's own address.
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x05, 0x85, 0x01, 0x02, 0x03};
  struct ifdconfig_req req = {};
  // The defaults make a request that is accepted; each argument replaces one field. The request
  // keeps pointers to this object's own m and sdl, so a copied add_req would still refer to the
  // original's records, and the object has to live until the call returns.
  add_req(uint8_t pic = 0, uint16_t port = AE_PORTTYPE_AE, uint8_t nic = IFM_FPC_NONE, uint16_t index = 0) {
    m.ifm_fpc_slot = nic;
    reinterpret_cast<struct ifmedia *>(&m)->pic = pic;
    m.ifm_porttype = port;
    req.idr_media = &m;
    req.idr_addr1 = reinterpret_cast<struct sockaddr *>(sdl);
    req.idr_index = index;
  }
};

// Common ground of the tests: it saves the process-wide settings they change, creates bundles and
// members, and undoes both in an order the driver accepts. Bundles made through add() are deleted
// by TearDown; a test that creates one directly has to append it to aes_, and one that deletes a
// bundle itself has to take it out.
class IfPfeAe : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    // The replication methods are registered only when none are found, because SetUp runs before
    // each test while the registrations belong to the process.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_STP) == nullptr) rts_stp_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
    // The whole capability record is copied before two of its fields are set, so TearDown can put
    // everything back with one assignment whatever a test changed in it.
    caps_ = *qrv_cap_p;
    qrv_cap_p->replica = 0;
    qrv_cap_p->re_master = 1;
    userspace_ = lacp_in_userspace;
    lacp_in_userspace = 1;
    if_pfe_hook_ncalls = 0;
    agg_ptree_flush();
    // Saved because RefusedAndWaitingJoins lowers the limit. It is restored after the bundles are
    // deleted, so a bundle is taken down under the limit it was created with.
    links_ = ae_max_links;
    agg_nh_result = 0;
  }
  // Takes the bundles down newest first, then the member ports, then the hierarchy that owns the
  // units. A device delete answers EBUSY while a unit is left, hence the inner loop over the units
  // before each device.
  void TearDown() override {
    for (auto it = aes_.rbegin(); it != aes_.rend(); ++it) {
      ifd_t *d = *it;
      // The units go first, taking their joined members with them.
      while (ifl_t *l = ifl_findnext(d, nullptr)) {
        // A unit that still has a family refuses its delete with EISCONN, so the pointer is
        // dropped first. The family itself is not released here, since a test may have hung one
        // from its stack or from the hierarchy.
        l->ifl_iffs = nullptr;
        (void)if_pfe_ae_iflconfig(l, IFOP_DELETE, nullptr);
        // The forwarding side of the unit was released by the call before this one; its result is
        // ignored because a unit need not have one. This call removes the unit itself and has to
        // succeed, or the device delete below would fail too.
        EXPECT_EQ(ae_iflconfig(d, l, IFOP_DELETE, nullptr, nullptr), 0);
      }
      // Empties the link table before the device goes. Entries placed by member() were never
      // joined through the driver, so no leave has removed them.
      for (auto &c : aeifd_of(d)->ae_links) c = {};
      EXPECT_EQ(ae_ifdconfig(d, IFOP_DELETE, nullptr), 0);
    }
    // Members whose replication record exists are detached from it while the ports are still
    // there; ports_.clear() afterwards destroys the ports.
    for (ifd_t *m : members_)
      if (m->ifd_ifstate != nullptr) rts_ifd_ifstate_detach(m);
    ports_.clear();
    agg_ptree_flush();
    ae_max_links = links_;
    agg_nh_result = 0;
    lacp_in_userspace = userspace_;
    *qrv_cap_p = caps_;
    h_.reset();
    PeerIpc::TearDown();
  }

  // Creates a bundle through the driver and hands it to aes_ for TearDown. If no device comes
  // back, the kernel log lines of this one call are added to the test's failures, to show why. The
  // failure does not stop the test, so a caller that cannot go on without the device has to ASSERT
  // on the result.
  ifd_t *add(const char *name, uint16_t index) {
    add_req r(0, AE_PORTTYPE_AE, IFM_FPC_NONE, index);
    ifd_t *d = nullptr;
    const size_t from = kmem::log().size();
    EXPECT_EQ(ae_ifd_add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &r.req, &d), 0);
    if (d == nullptr)
      for (size_t i = from; i < kmem::log().size(); i++) ADD_FAILURE() << kmem::log()[i].second;
    if (d != nullptr) aes_.push_back(d);
    return d;
  }
  // A forwarding-engine Ethernet port, with the driver state its driver
  // keeps, in link slot `slot` of the bundle.
  ifd_t *member(ifd_t *bundle, int slot, const std::string &name, uint64_t speed, uint32_t status = 0,
                uint32_t mux = 0) {
    ifd_t *m = ports_.add(name, static_cast<uint16_t>(900 + members_.size()), IFDF_PRESENT, status);
    media(m)->speed = speed;
    m->ifd_bundle = bundle;
    struct ae_child &c = aeifd_of(bundle)->ae_links[slot];
    // The entry is wiped first, which also drops the port priority 127 and key 0x7FFF that
    // creation put there. Tests that need these values set them again.
    c = {};
    c.aec_ifd = m;
    c.aec_units = 1;
    c.aec_mux_state = mux;
    members_.push_back(m);
    return m;
  }
  // Raw bytes of the Ethernet driver's state for a port. Tests address them by offset, for example
  // byte 12 for option 115, to see what the bundle copied to its members.
  uint8_t *state_of(ifd_t *m) { return ether_ifd_drv_state(m); }
  // The bundle's own driver-state bytes, as distinct from those of its members. Option 101 is kept
  // in byte 0, the STP value in byte 4 and option 115 in byte 5.
  uint8_t *drv(ifd_t *d) { return static_cast<uint8_t *>(d->ifd_pfe->drv_state); }

  // Sets the point in the kernel log from which logged() searches. Without it, a line from an
  // earlier step would satisfy a check meant for a later one. A test that never calls it searches
  // the whole log.
  void mark() { log_from_ = kmem::log().size(); }
  // Looks for an exact match of priority and text at or after the mark. The newline belongs to the
  // text, and some of the driver's lines have none, so the expected strings differ in that
  // respect.
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  // Number of recorded calls with this name. Tests set if_pfe_hook_ncalls to 0 before a step so
  // that the count covers that step alone.
  int hooks(const char *what) const { return if_pfe_hook_count(what); }
  // The LACP daemon's word that a port collects and distributes.
  static void collecting(ifd_t *bundle, struct ae_child *port) {
    struct lacp_port_options r = {};
    r.update = 1;
    r.actor_state = 0x3D;
    lacp_update_state_userspace(bundle, port, &r, sizeof r);
  }
  // Remote-chassis records queued on the device's replication record.
  static int queued(ifd_t *d) {
    auto *l = static_cast<rts_ifs_subs_list *>(
        rts_ifstate_methods_of(RTS_IFSTATE_IFD)->get_handle(d->ifd_ifstate, IFS_HANDLE_SUBS));
    int n = 0;
    for (struct rts_ifs_subs *e = l != nullptr ? l->first() : nullptr; e != nullptr; e = rts_ifs_subs_list::next(e))
      n += e->kind == 23;
    return n;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> aes_, members_;
  aetest::ether_ports ports_;
  struct qrv_kernel_caps caps_ = {};
  int userspace_ = 1;
  int links_ = 8;
  size_t log_from_ = 0;
};

// ---- driver ----

using if_pfe_ae_dev = IfPfeAe;

TEST_F(if_pfe_ae_dev, NewBundleStartsDownWaitingForItsPrimary) {
  // The product type matters only while the device is created, so it is put back right after
  // add(), ahead of the ASSERT. An early return therefore cannot leave product 34 set for later
  // tests.
  const int product = qrv_product_type;
  qrv_product_type = 34;  // a product that runs spanning tree gives the bundle its own entry
  ifd_t *d = add("ae0", 700);
  qrv_product_type = product;
  ASSERT_NE(d, nullptr);
  aeifd_t *ae = aeifd_of(d);
  EXPECT_TRUE(d->ifd_status & IFDS_DOWN);
  EXPECT_EQ(ae->ae_lp_state, LINK_PROT_STATE_WAIT_FOR_PRIMARY);
  EXPECT_EQ(ae->aeifd_lacp.options.mode, AE_LACP_OFF);
  EXPECT_EQ(ae->aeifd_lacp.options.sys_prio, 0x7FFF);
  EXPECT_EQ(media(d)->min_links, 1);
  EXPECT_EQ(d->ifd_kind, AE_IFT_8023AD);
  EXPECT_EQ(d->ifd_mtu, 1514u);
  EXPECT_EQ(d->ifd_l2hdr_len, ETHER_HDR_LEN);
  EXPECT_EQ(ifd_lookup_index(700), d);
  EXPECT_NE(d->ifd_stp_index, 0);
  EXPECT_EQ(d->ifd_pfe->driver, &::if_pfe_ae_driver);
  EXPECT_EQ(d->ifd_pfe->tlv_stat_size, static_cast<uint32_t>(AE_TLV_STAT_SIZE));
  // Creation fills each entry of the link table, joined or not, so a later join finds its defaults
  // in place.
  for (int i = 0; i < ae_max_links; i++) {
    EXPECT_EQ(ae->ae_links[i].aec_actor_port_prio, 127);
    EXPECT_EQ(ae->ae_links[i].aec_actor_key, 0x7FFF);
  }
  // Both link-level addresses carry the request's MAC; the slow-protocols
  // address took a filter slot.
  unsigned alen = 0;
  const uint8_t *mac = sdl_addr_bytes(d->ifd_addrs[1], &alen);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(alen, 6u);
  EXPECT_EQ(mac[5], 0x03);
  // Bit 0 of the first byte stands for slot 0, giving 0x01. The filter tests depend on this: the
  // first address they add gets slot 1.
  EXPECT_EQ(ae->ae_filter_slots[0], 0x01);
  EXPECT_TRUE(ae_is_ae_ifd(d));
}

// Each row spoils one field of an otherwise acceptable request and expects EINVAL, that field's
// own log line and no trace of the device. The media checks log at LOG_CRIT and the address checks
// at LOG_ERR. Port type 104 in the last row gets past the port-type check, so the 4-byte address
// is what is refused.
TEST_F(if_pfe_ae_dev, RefusedAddsLeaveNothingAllocated) {
  struct refusal {
    const char *what;
    uint8_t pic;
    uint16_t port;
    uint8_t nic;
    bool media, sdl;
    uint8_t alen;
    int pri;
    const char *line;
  };
  const refusal rows[] = {
      {"no media", 0, 29, 255, false, true, 6, LOG_CRIT, "ae_ifd_add: Add attempted with no media struct\n"},
      {"nic", 0, 29, 3, true, true, 6, LOG_CRIT, "ae_ifd_add: Add attempted with bad nic 3\n"},
      {"pic 4", 4, 29, 255, true, true, 6, LOG_CRIT, "ae_ifd_add: Add attempted with bad pic 4\n"},
      {"port type", 0, 5, 255, true, true, 6, LOG_CRIT, "ae_ifd_add: Add attempted with unknown port type\n"},
      {"no sockaddr", 0, 29, 255, true, false, 6, LOG_ERR, "ae9: no sockaddr_dl\n"},
      {"bad sockaddr", 0, 104, 255, true, true, 4, LOG_ERR, "ae9: improper sockaddr_dl\n"},
  };
  for (const refusal &c : rows) {
    add_req r(c.pic, c.port, c.nic, 711);
    if (!c.media) r.req.idr_media = nullptr;
    if (!c.sdl) r.req.idr_addr1 = nullptr;
    r.sdl[10] = c.alen;
    // Taken after the request is built, so any difference afterwards comes from the add itself.
    // Comparing the whole holdings finds a leak of any memory type.
    const auto before = kmem::holdings();
    mark();
    ifd_t *d = nullptr;
    EXPECT_EQ(ae_ifd_add(nullptr, IFOP_ADD, 3, "ae9", &r.req, &d), EINVAL) << c.what;
    EXPECT_EQ(d, nullptr) << c.what;
    EXPECT_TRUE(logged(c.pri, c.line)) << c.what;
    EXPECT_EQ(kmem::holdings(), before) << c.what;
    EXPECT_EQ(ifd_lookup_index(711), nullptr) << c.what;
  }
}

// Fails the first, second and up to the sixth allocation of an add in turn. Each round has to give
// ENOMEM and return both memory types to their starting counts, which covers each partial stage of
// creation. If an add made fewer than six allocations, the last rounds would succeed and the
// ENOMEM check would say so, so the bound follows the number of allocations.
TEST_F(if_pfe_ae_dev, AnAllocationFailureReleasesWhatWasMade) {
  const int64_t dev0 = kmem::blocks(M_IFDEVICE), buf0 = kmem::blocks(M_DEVBUF);
  for (int nth = 1; nth <= 6; nth++) {
    add_req r(0, AE_PORTTYPE_AE, IFM_FPC_NONE, 710);
    ifd_t *d = nullptr;
    kmem::fail_once(nth);
    EXPECT_EQ(ae_ifd_add(nullptr, IFOP_ADD, 3, "ae1", &r.req, &d), ENOMEM) << nth;
    // Disarms the failure, so that none is left pending for the checks or for a later allocation.
    kmem::fail_once(0);
    EXPECT_EQ(kmem::blocks(M_IFDEVICE), dev0) << nth;
    EXPECT_EQ(kmem::blocks(M_DEVBUF), buf0) << nth;
    EXPECT_EQ(ifd_lookup_index(710), nullptr);
  }
}

// Runs a change request against two usable 1 Gbit/s members with different minimum-links values. 9
// is out of range, 2 is refused under link protection but accepted without it, and 8 is legal yet
// more than the two members can meet. The stored value has to stay 1 until a request is accepted.
TEST_F(if_pfe_ae_dev, MinimumLinks) {
  ifd_t *d = add("ae0", 701);
  ifd_t *a = member(d, 0, "ge-0/0/0", kGig), *b = member(d, 1, "ge-0/0/1", kGig);
  (void)a;
  (void)b;
  add_req r;
  // This change carries no address; the media record and the status are what it brings.
  r.req.idr_addr1 = nullptr;
  r.req.idr_status = d->ifd_status;
  struct ifmedia *m = media(&r.m);
  m->pic = 0;

  mark();
  m->min_links = 9;
  EXPECT_EQ(ae_ifdconfig(d, IFOP_CHANGE, &r.req), EINVAL);
  // The refusal is repeated with the debug trace flag set before its log line is looked for. The
  // error returned is the same with and without the flag.
  d->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(ae_ifdconfig(d, IFOP_CHANGE, &r.req), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "ae0: Illegal media change minimum-links (error 22)\n"));
  EXPECT_EQ(media(d)->min_links, 1);

  // Under link protection (from the aggregate configuration) only 1 is legal.
  aeifd_of(d)->ae_agg_config[9] = 1;
  m->min_links = 2;
  EXPECT_EQ(ae_ifdconfig(d, IFOP_CHANGE, &r.req), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "ae0: Illegal media change minimum-links in link-protection mode (error 22)\n"));
  aeifd_of(d)->ae_agg_config[9] = 0;

  // 2 with two usable members: the bundle is re-evaluated at once and
  // goes up with their summed speed; 8 takes it down again.
  EXPECT_EQ(ae_ifdconfig(d, IFOP_CHANGE, &r.req), 0);
  EXPECT_EQ(media(d)->min_links, 2);
  EXPECT_FALSE(d->ifd_status & IFDS_DOWN);
  EXPECT_EQ(media(d)->speed, 2 * kGig);
  EXPECT_TRUE(logged(LOG_WARNING, "ae_bundlestate_ifd_change: bundle ae0: bundle IFD state changed to UP\n"));
  m->min_links = 8;
  // The bundle has come up since the request was filled, so its status is read again; the old
  // value still carried the down flag.
  r.req.idr_status = d->ifd_status;
  EXPECT_EQ(ae_ifdconfig(d, IFOP_CHANGE, &r.req), 0);
  EXPECT_TRUE(d->ifd_status & IFDS_DOWN);
  EXPECT_EQ(media(d)->speed, 0u);
  for (auto &c : aeifd_of(d)->ae_links) c = {};
}

// Checks which members add to the bundle's speed. With the default minimum of one link, one usable
// member is enough to bring it up.
TEST_F(if_pfe_ae_dev, BundleCountsOnlyUsableMembers) {
  ifd_t *d = add("ae0", 702);
  member(d, 0, "ge-0/0/0", kGig);
  member(d, 1, "ge-0/0/1", kGig, IFDS_DOWN);
  // Needed because member() only fills the table: until this call the bundle is still in the down
  // state it was created with.
  ae_bundlestate_ifd_change(d);
  EXPECT_FALSE(d->ifd_status & IFDS_DOWN);
  EXPECT_EQ(media(d)->speed, kGig) << "a down member adds nothing";
  // Under LACP a member counts only while collecting and distributing.
  aeifd_of(d)->aeifd_lacp.options.mode = AE_LACP_ACTIVE;
  ae_bundlestate_ifd_change(d);
  EXPECT_TRUE(d->ifd_status & IFDS_DOWN);
  collecting(d, &aeifd_of(d)->ae_links[0]);
  EXPECT_EQ(aeifd_of(d)->ae_links[0].aec_mux_state, AE_MUX_COLLECTING_DISTRIBUTING);
  EXPECT_FALSE(d->ifd_status & IFDS_DOWN) << "the mux change re-evaluates the bundle";
  for (auto &c : aeifd_of(d)->ae_links) c = {};
}

// Follows units through add, VLAN change and delete, with one request reused and altered from step
// to step. Fields that are not set again keep their earlier value; the flag 0x20000, for example,
// stays set from the VLAN 4095 add on.
TEST_F(if_pfe_ae_dev, Units) {
  ifd_t *d = add("ae0", 703);
  struct iflconfig_req req = {};
  req.ilr_subunit = 0;
  req.ilr_index = 7030;
  ifl_t *u0 = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &u0), 0);
  EXPECT_TRUE(u0->ifl_status & IFF_HARDDOWN) << "a bundle unit starts down";
  EXPECT_EQ(hooks("rt_pfe_nh_agg_info_alloc_and_set"), 1);
  EXPECT_NE(u0->ifl_agg.nh_info, nullptr);
  EXPECT_EQ(u0->ifl_encap, 3);
  EXPECT_EQ(aeifl_of(u0)->ael_hdrlen, ETHER_HDR_LEN);
  EXPECT_EQ(u0->ifl_media_word, d->ifd_mtu);

  // A second untagged unit is refused.
  req.ilr_subunit = 1;
  req.ilr_index = 7031;
  ifl_t *u1 = nullptr;
  EXPECT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &u1), EEXIST);

  // VLAN 4095 needs unit flag 0x20000; the unit's VLAN goes into the
  // bundle device's VLAN tree.
  vlan_addr v = vlan_of(4095);
  req.ilr_addr = sa(v);
  EXPECT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &u1), EINVAL);
  req.ilr_status = 0x20000;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &u1), 0);
  EXPECT_EQ(u1->ifl_encap, 13);
  // The first tagged unit raises the device's link-header length from the plain Ethernet header to
  // the one with a VLAN tag.
  EXPECT_EQ(d->ifd_l2hdr_len, ETHER_VLAN_HDR_LEN);
  ASSERT_NE(aeifl_of(u1)->ael_vlan, nullptr);
  EXPECT_EQ(aeifl_of(u1)->ael_vlan->evr_vid, 4095);
  // Tree keys hold the inner id in the high half and the outer in the low half. With no inner tag,
  // which is 4095, VLAN 4095 gives 0x0FFF0FFF and VLAN 100 gives 0x0FFF0064.
  const uint32_t k4095 = ETHER_VLAN_NOINNER << 16 | 4095, k100 = ETHER_VLAN_NOINNER << 16 | 100;
  ASSERT_NE(ether_vlan_lookup(d, k4095), nullptr);
  EXPECT_EQ(ether_vlan_lookup(d, k4095)->vn_ifl, u1);

  // Another unit cannot take a key the tree holds.
  struct iflconfig_req dup = req;
  dup.ilr_subunit = 2;
  dup.ilr_index = 7032;
  ifl_t *u2 = nullptr;
  EXPECT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &dup, &u2), EADDRINUSE);
  // The refused add has to leave no half-made unit behind.
  EXPECT_EQ(ifl_find(d, 2), nullptr);

  // A VLAN change is refused while the unit has a member link or a family;
  // then the unit moves to its new key and the old one is free.
  vlan_addr v2 = vlan_of(100);
  req.ilr_addr = sa(v2);
  // Set by hand to look like a unit with one joined member; no member exists. It has to return to
  // 0 before the change that should succeed.
  u1->ifl_agg.count = 1;
  EXPECT_EQ(ae_iflconfig(d, u1, IFOP_CHANGE, &req, nullptr), EINVAL);
  u1->ifl_agg.count = 0;
  // The old key still leads to the unit, so the refused change did not take it out of the tree
  // before failing.
  EXPECT_EQ(ether_vlan_lookup(d, k4095)->vn_ifl, u1);
  EXPECT_EQ(ae_iflconfig(d, u1, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(aeifl_of(u1)->ael_vlan->evr_vid, 100);
  EXPECT_EQ(ether_vlan_lookup(d, k4095), nullptr);
  ASSERT_NE(ether_vlan_lookup(d, k100), nullptr);
  EXPECT_EQ(ether_vlan_lookup(d, k100)->vn_ifl, u1);
  // The same key with two tags (inner 4095): the node stays and takes the
  // new tagging.
  const struct vlan_node *node = ether_vlan_lookup(d, k100);
  vlan_addr v3 = vlan_of(100, 2, ETHER_VLAN_NOINNER);
  req.ilr_addr = sa(v3);
  EXPECT_EQ(ae_iflconfig(d, u1, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(ether_vlan_lookup(d, k100), node);
  EXPECT_EQ(aeifl_of(u1)->ael_vlan->evr_ntags, 2);
  EXPECT_EQ(node->vn_rec.evr_ntags, 2);

  // A unit with a family cannot go.
  iff_t fam = {};
  u1->ifl_iffs = &fam;
  EXPECT_EQ(ae_iflconfig(d, u1, IFOP_DELETE, nullptr, nullptr), EISCONN);
  u1->ifl_iffs = nullptr;
  EXPECT_EQ(ae_iflconfig(d, u1, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_EQ(d->ifd_vlan_tree, nullptr) << "the last VLAN unit leaves an empty tree";

  // The device does not go while it has units.
  EXPECT_EQ(ae_ifdconfig(d, IFOP_DELETE, nullptr), EBUSY);
  EXPECT_EQ(ae_ifdconfig(d, IFOP_ADD, nullptr), EINVAL);
  EXPECT_EQ(ae_ifdconfig(d, 9, nullptr), EOPNOTSUPP);
  EXPECT_EQ(ae_iflconfig(d, u0, 9, nullptr, nullptr), EOPNOTSUPP);
}

// A backup engine replays the master's request and must pass on the master's membership value
// instead of working out its own. The value 6 goes in through object 29 of the replayed message
// and is read back from the argument of the recorded hook call.
TEST_F(if_pfe_ae_dev, BackupReportsUnitMembershipWithTheMastersValue) {
  ifd_t *d = add("ae5", 705);
  // The master's unit request as a backup replays it.
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  // The three fields are the object's type, its slot and its value. The slot repeats the array
  // index.
  addi[29] = {RTCB_TYPE_IFL, 29, 6};
  struct rtcb rtcb = {};
  rtcb.rtcb_type = RTCB_TYPE_IFL;
  rtcb.rtcb_addi = addi;
  rtcb.rtcb_addi_valid = 1;
  qrv_cap_p->replica = 1;
  rts_set_current_rtcb(&rtcb);
  struct iflconfig_req req = {};
  req.ilr_index = 7050;
  ifl_t *u = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &u), 0);
  // Searches the hook record backwards for the newest membership report and gives its argument, or
  // -1 if there is none. The upper bound keeps the index inside the record's fixed array.
  auto last = [] {
    for (int i = if_pfe_hook_ncalls - 1; i >= 0 && i < IF_PFE_HOOK_CALLS; i--)
      if (strcmp(if_pfe_hook_calls[i].what, "rt_pfe_nh_agg_membership_change") == 0)
        return static_cast<int64_t>(if_pfe_hook_calls[i].arg);
    return int64_t{-1};
  };
  EXPECT_EQ(hooks("rt_pfe_nh_agg_membership_change"), 1);
  EXPECT_EQ(last(), 6);
  // Both the value and the valid mark are cleared, which makes the request look like one that
  // arrived without replicated objects.
  addi[29].io_value = 0;
  rtcb.rtcb_addi_valid = 0;
  EXPECT_EQ(ae_iflconfig(d, u, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(hooks("rt_pfe_nh_agg_membership_change"), 2) << "a change reports too";
  EXPECT_EQ(last(), 0) << "no replicated information: in-flight 0";
  // The record is a local variable, so the global pointer to it has to be cleared before the test
  // ends.
  rts_set_current_rtcb(nullptr);
  // A master reports nothing here.
  qrv_cap_p->replica = 0;
  EXPECT_EQ(ae_iflconfig(d, u, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(hooks("rt_pfe_nh_agg_membership_change"), 2);
}

// Adds and removes the forwarding side of a unit and checks how much room its statistics reply is
// given.
TEST_F(if_pfe_ae_dev, ForwardingSideUnitKeepsQueueStatistics) {
  ifd_t *d = add("ae0", 704);
  // Set before the forwarding side is added, because the size of the statistics blocks is worked
  // out from the queue count at that point.
  d->ifd_pfe->queues = 8;
  struct iflconfig_req req = {};
  req.ilr_index = 7040;
  ifl_t *u = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &u), 0);
  ASSERT_EQ(if_pfe_ae_iflconfig(u, IFOP_ADD, &req), 0);
  ASSERT_NE(u->ifl_pfe, nullptr);
  ASSERT_NE(u->ifl_pfe->qstats, nullptr);
  EXPECT_NE(u->ifl_pfe->qstats->ingress, nullptr) << "an ae unit keeps ingress queues";
  // Four queue blocks, egress and ingress with a second of each, take 240 bytes a queue: 4 * 240 *
  // 8 = 7680, or 480 * 8 * 2. The fixed 5096 is two member blocks of 2520, one TLV of 8 and four
  // block heads of 12. The total for 8 queues is 12776.
  EXPECT_EQ(u->ifl_pfe->tlv_stat_size, 480u * 8 * 2 + 5096u);
  EXPECT_EQ(if_pfe_ae_iflconfig(u, IFOP_GET, &req), 0);
  EXPECT_EQ(if_pfe_ae_iflconfig(u, 9, &req), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_ae_iflconfig(u, IFOP_DELETE, &req), 0);
  EXPECT_EQ(u->ifl_pfe, nullptr);
}

// The load event calls the init function given to it exactly once; an unload is refused, and event
// 7 is not supported.
TEST_F(if_pfe_ae_dev, ModuleCannotBeUnloaded) {
  // Static, because a lambda without captures is needed for the function pointer and it can reach
  // only variables of static storage. It is set to 0 separately so that running the test again in
  // one process starts afresh.
  static int inits;
  inits = 0;
  void (*init)(void) = [] { inits++; };
  EXPECT_EQ(if_ae_modevent(nullptr, MOD_LOAD, reinterpret_cast<void *>(init)), 0);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(if_ae_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(if_ae_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
}

// ---- TLVs and point changes ----

using if_pfe_ae_tlvs = IfPfeAe;

// A decoded item of a type with its value.
struct item {
  struct rts_msg_info info = {};
  std::vector<struct iftlv_opcode> ops;
  explicit item(uint32_t type) { info.type = type; }
  // The record points at the opcode array inside this object's own vector. That is why copying is
  // deleted: a copy's pointer would still lead to the source's array.
  item(std::initializer_list<struct iftlv_opcode> o) : ops(o) {
    info.type = AE_TLV_OPTIONS;
    info.u.if_opcode.ops = ops.data();
    info.u.if_opcode.ops_count = static_cast<uint32_t>(ops.size());
  }
  item(const item &) = delete;
};

// Sends four opcodes in one list, with an unknown one in second place. That 115 still takes effect
// after it shows that the list is worked through to the end and that the result stays 0. The
// members sit in slots 0 and 3, so the copy to the members has to step over the empty slots
// between them.
TEST_F(if_pfe_ae_tlvs, OptionListStopsAtNothing) {
  ifd_t *d = add("ae0", 720);
  ifd_t *a = member(d, 0, "ge-0/0/0", kGig), *b = member(d, 3, "ge-0/0/3", kGig);
  mark();
  item list{{101, 1}, {999, 4}, {115, 7}, {106, 9}};
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_OPTIONS, d, nullptr, &list.info), 0);
  EXPECT_EQ(drv(d)[0], 1);
  EXPECT_TRUE(d->ifd_status & 0x2000);
  EXPECT_TRUE(logged(LOG_WARNING, "ae0: Unknown AE TLV opcode 999\n"));
  EXPECT_FALSE(logged(LOG_WARNING, "ae0: Unknown AE TLV opcode 106\n")) << "a known, ignored opcode";
  EXPECT_EQ(drv(d)[5], 7);
  EXPECT_EQ(state_of(a)[12], 7);
  EXPECT_EQ(state_of(b)[12], 7);
  // Back to zero clears the flag; 110 reaches the members' byte 11.
  item off{{101, 0}, {110, 1}};
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_OPTIONS, d, nullptr, &off.info), 0);
  EXPECT_FALSE(d->ifd_status & 0x2000);
  EXPECT_EQ(state_of(a)[11], 1);
  for (auto &c : aeifd_of(d)->ae_links) c = {};
}

// Sends the LACP settings twice. The first message differs from the bundle's settings only in the
// trace flags and must leave the machines alone; the second changes mode and priority and must
// restart them.
TEST_F(if_pfe_ae_tlvs, LacpOptions) {
  ifd_t *d = add("ae0", 721);
  ifd_t *a = member(d, 0, "ge-0/0/0", kGig), *b = member(d, 1, "ge-0/0/1", kGig);
  // Switches to the kernel's own LACP machine, since with LACP in user space these members would
  // have no machine here to observe.
  lacp_in_userspace = 0;
  ae_bundlestate_ifd_change(d);
  ASSERT_FALSE(d->ifd_status & IFDS_DOWN);

  // Only the trace flags: every member's trace field, no machine restarted.
  item trace(AE_TLV_LACP);
  trace.info.u.lacp_aggr_options = {};
  trace.info.u.lacp_aggr_options.mode = AE_LACP_OFF;
  trace.info.u.lacp_aggr_options.periodic = 1;
  trace.info.u.lacp_aggr_options.debug = 0x55;
  // 0x7FFF is the system priority a new bundle already has, so this field asks for no change.
  trace.info.u.lacp_aggr_options.o4 = 0x7FFF;
  if_pfe_hook_ncalls = 0;
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_LACP, d, nullptr, &trace.info), 0);
  EXPECT_EQ(aeifd_of(d)->ae_links[0].aec_lacp_trace, 0x55);
  EXPECT_EQ(aeifd_of(d)->ae_links[1].aec_lacp_trace, 0x55);
  EXPECT_EQ(aeifd_of(d)->ae_links[0].aec_port.lacp_enabled, 0) << "no machine restarted";
  EXPECT_EQ(aeifd_of(d)->aeifd_lacp.options.trace, 0x55);

  // Mode 1 to 2: every member's machine hears it, the members are
  // re-evaluated (none is collecting yet, so the bundle goes down) and
  // their LACP-off bytes are cleared; priority 9 lands in both copies.
  state_of(a)[AE_ETHER_LACP_OFF] = state_of(b)[AE_ETHER_LACP_OFF] = 1;
  item lacp(AE_TLV_LACP);
  lacp.info.u.lacp_aggr_options = trace.info.u.lacp_aggr_options;
  lacp.info.u.lacp_aggr_options.mode = AE_LACP_ACTIVE;
  lacp.info.u.lacp_aggr_options.o4 = 9;
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_LACP, d, nullptr, &lacp.info), 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(aeifd_of(d)->ae_links[i].aec_port.lacp_enabled, 1) << i;
    EXPECT_TRUE(aeifd_of(d)->ae_links[i].aec_port.actor_oper_state & LACP_STATE_ACTIVITY) << i;
  }
  EXPECT_EQ(aeifd_of(d)->aeifd_lacp.options.mode, AE_LACP_ACTIVE);
  // Two copies of the system priority are kept, and both have to follow the setting.
  EXPECT_EQ(aeifd_of(d)->ae_lacp.sys_prio[0], 9u);
  EXPECT_EQ(aeifd_of(d)->ae_lacp.sys_prio[1], 9u);
  EXPECT_TRUE(d->ifd_status & IFDS_DOWN);
  EXPECT_EQ(state_of(a)[AE_ETHER_LACP_OFF], 0);
  EXPECT_EQ(state_of(b)[AE_ETHER_LACP_OFF], 0);
  for (auto &c : aeifd_of(d)->ae_links) {
    // The machine is cleaned up while its entry is still filled in; wiping the entry first would
    // lose the state the cleanup works on.
    lacp_cleanup(&c);
    c = {};
  }
}

// Each raw TLV starts with a 16-bit type and a 16-bit length that counts this 4-byte header. For a
// value of need bytes, lengths 0 to 3 + need are refused and 4 + need is accepted.
TEST_F(if_pfe_ae_tlvs, RawTlvsShorterThanTheirValuesAreRefused) {
  ifd_t *d = add("ae0", 722);
  aeifd_t *ae = aeifd_of(d);
  const uint16_t stp = d->ifd_stp_index;
  qrv_cap_p->replica = 1;  // TLV 181 is a backup engine's
  struct row {
    uint16_t type;
    uint16_t need;
  };
  for (const row &r : {row{AE_TLV_STP_INDEX, 2}, row{AE_TLV_RG, 1}, row{AE_TLV_RETH, 1}, row{AE_TLV_REMOTE_CHASSIS, 8}}) {
    // The TLV and its value, a byte at a time short of the value's end.
    std::vector<uint8_t> t(4 + r.need + 3, 0);
    // Fills the value with bytes that tell their position: byte i is 0x10 + i, so the first value
    // byte is 0x14 and the eighth 0x1b. The stored results below can be traced to their offsets
    // this way.
    for (size_t i = 4; i < t.size(); i++) t[i] = static_cast<uint8_t>(0x10 + i);
    memcpy(t.data(), &r.type, 2);
    for (uint16_t len = 0; len < 4 + r.need; len++) {
      memcpy(t.data() + 2, &len, 2);
      // The buffer is cut to the stated length, though never below the header. A read past that
      // length leaves the allocation, where a memory checker can report it, instead of landing on
      // spare bytes.
      std::vector<uint8_t> exact(t.begin(), t.begin() + std::max<uint16_t>(len, 4));
      EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(r.type, d, exact.data(), nullptr), EINVAL) << r.type << " " << len;
    }
    const uint16_t len = static_cast<uint16_t>(4 + r.need);
    memcpy(t.data() + 2, &len, 2);
    std::vector<uint8_t> exact(t.begin(), t.begin() + len);
    EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(r.type, d, exact.data(), nullptr), 0) << r.type;
  }
  // The value bytes 0x14 0x15 are read as a little-endian number. The reth flag below becomes 1
  // from the value 0x14, so any non-zero value is reduced to 1, while the chassis number keeps the
  // value itself.
  EXPECT_EQ(d->ifd_stp_index, 0x1514);
  EXPECT_EQ(ae->ae_rg, 0x14);
  EXPECT_EQ(ae->ae_reth, 1);
  EXPECT_EQ(ae->ae_active_chassis, 0x14);
  EXPECT_EQ(ae->ae_remote_chassis[7], 0x1b);
  // (What the remote-chassis value queues: if_pfe_ae_info below.)
  ae->ae_reth = 0;
  d->ifd_stp_index = stp;
  mark();
  // An unknown type is logged and answered with 0, and neither pointer is read, as both are null.
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(400, d, nullptr, nullptr), 0);
  EXPECT_TRUE(logged(LOG_WARNING, "ae0: Unknown TLV type 400\n"));
}

// The configuration is stored as raw bytes, speed first. Link protection is switched only when the
// flag differs from the stored one, which the log line shows: present after the first message,
// absent after an identical second one.
TEST_F(if_pfe_ae_tlvs, AggregateConfigurationSwitchesLinkProtection) {
  ifd_t *d = add("ae0", 723);
  item cfg(AE_TLV_AGG_CONFIG);
  cfg.info.u.agg_parent_options.speed = kTenGig;
  cfg.info.u.agg_parent_options.protect = 1;
  mark();
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_AGG_CONFIG, d, nullptr, &cfg.info), 0);
  uint64_t speed;
  memcpy(&speed, aeifd_of(d)->ae_agg_config, 8);
  EXPECT_EQ(speed, kTenGig);
  EXPECT_TRUE(logged(LOG_DEBUG, "update_link_prot_status: Got link_protection as 1\n"));
  mark();
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_AGG_CONFIG, d, nullptr, &cfg.info), 0);
  EXPECT_FALSE(logged(LOG_DEBUG, "update_link_prot_status: Got link_protection as 1\n")) << "the same flag again";
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_AGG_CONFIG, d, nullptr, nullptr), EINVAL);
  // Type 69 is a backup engine's only.
  item rep(AE_TLV_REPLICATED_OPTIONS);
  rep.info.u.if_pfe_ae_options.stp = 5;
  // On a master the type is accepted with 0 but nothing is stored, so the caller cannot tell from
  // the result; byte 4 of the driver state shows the difference.
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_REPLICATED_OPTIONS, d, nullptr, &rep.info), 0);
  EXPECT_EQ(drv(d)[4], 0);
  qrv_cap_p->replica = 1;
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_REPLICATED_OPTIONS, d, nullptr, &rep.info), 0);
  EXPECT_EQ(drv(d)[4], 5);
}

// The type-246 payload: two members' names in 16-byte fields and their
// LACP states.
struct lp_switch {
  item it{AE_TLV_LACP_STATE};
  // Names are copied without a NUL. By default strlen gives the length; a given length of 16 fills
  // the whole field, so the driver has to bound its comparison by the field and not look for an
  // end mark. The second member's actor state is left unset, so it does not collect.
  lp_switch(const char *first, const char *second, size_t n1 = 0, size_t n2 = 0) {
    auto &sw = it.info.u.lacp_aggr_lp_switch;
    memcpy(sw.first_name, first, n1 != 0 ? n1 : strlen(first));
    memcpy(sw.second_name, second, n2 != 0 ? n2 : strlen(second));
    sw.first.update = 1;
    sw.first.actor_state = 0x3D;  // collecting and distributing
    sw.second.update = 1;
  }
};

// One message names two members and brings a state for each. The driver has to find both before it
// applies either, and has to compare names exactly even when a name fills its field with no NUL
// after it.
TEST_F(if_pfe_ae_tlvs, LacpStatePointChangeNamesTwoMembers) {
  ifd_t *d = add("ae0", 724);
  member(d, 0, "ge-0/0/0", kGig);
  member(d, 2, "xe-0/1/0.0123456", kGig);   // a name that fills its 16-byte field
  member(d, 4, "xe-0/1/0.01234567", kGig);  // and one longer than the field
  struct ifdconfig_req req = {};
  uint32_t bits = 0;

  lp_switch both("ge-0/0/0", "xe-0/1/0.0123456", 0, 16);
  if_pfe_hook_ncalls = 0;
  EXPECT_EQ(if_pfe_ae_ifdpointchange_tlv(AE_TLV_LACP_STATE, d, &req, nullptr, &both.it.info, &bits), 0);
  // The payload never set a mux state. The 3 was worked out from actor state 0x3D and written into
  // the stored copy of the options as well as into the entry.
  EXPECT_EQ(aeifd_of(d)->ae_links[0].aec_lacp[offsetof(struct lacp_port_options, mux_state)], 3);
  EXPECT_EQ(aeifd_of(d)->ae_links[0].aec_mux_state, AE_MUX_COLLECTING_DISTRIBUTING);
  EXPECT_EQ(aeifd_of(d)->ae_links[2].aec_mux_state, 0u) << "the second record's member neither collects nor distributes";


  // A name that is not a member is refused; so is a 16-byte field without
  // NUL once only the longer member begins with it.
  aeifd_of(d)->ae_links[2] = {};
  mark();
  lp_switch stranger("ge-0/0/0", "ge-0/0/9");
  lp_switch prefix("ge-0/0/0", "xe-0/1/0.0123456", 0, 16);
  for (lp_switch *bad : {&stranger, &prefix}) {
    if_pfe_hook_ncalls = 0;
    EXPECT_EQ(if_pfe_ae_ifdpointchange_tlv(AE_TLV_LACP_STATE, d, &req, nullptr, &bad->it.info, &bits), EINVAL);
    // The first name is a member in both messages, so an empty hook record shows that the good
    // half was not passed on before the bad half was found.
    EXPECT_EQ(if_pfe_hook_ncalls, 0);
  }
  // The type is printed in hexadecimal: 246 is 0xf6.
  EXPECT_TRUE(logged(LOG_ERR, "ae0: Invalid or Insufficient child ifd_name in pointchange for TLV type 000000f6."));
  for (auto &c : aeifd_of(d)->ae_links) c = {};
}

// Applies single options as point changes. Each is copied to a fixed byte of the member's driver
// state and reported in the change bits: 0x1000 for 110 and 115, 0x1001 for 116 and 117. Sending
// the same value again reports no bits.
TEST_F(if_pfe_ae_tlvs, OptionPointChange) {
  ifd_t *d = add("ae0", 725);
  ifd_t *a = member(d, 0, "ge-0/0/0", kGig);
  struct ifdconfig_req req = {};
  struct row {
    uint16_t opcode, value;
    uint32_t bits;
    int byte;
  };
  for (const row &r : {row{110, 1, 0x1000, 11}, row{115, 2, 0x1000, 12}, row{116, 3, 0x1001, 13},
                       row{117, 4, 0x1001, 14}}) {
    uint32_t bits = 0;
    item one{{r.opcode, r.value}};
    EXPECT_EQ(if_pfe_ae_ifdpointchange_tlv(AE_TLV_OPTIONS, d, &req, nullptr, &one.info, &bits), 0);
    EXPECT_EQ(bits, r.bits) << r.opcode;
    EXPECT_EQ(state_of(a)[r.byte], r.value) << r.opcode;
    // Cleared so that the value read after the second call can come from that call alone.
    bits = 0;
    EXPECT_EQ(if_pfe_ae_ifdpointchange_tlv(AE_TLV_OPTIONS, d, &req, nullptr, &one.info, &bits), 0);
    EXPECT_EQ(bits, 0u) << "the same value changes nothing";
  }
  mark();
  uint32_t bits = 0;
  // Opcode 101 is accepted in a full configuration but is not a point change. It is logged and the
  // result is still 0, whereas an unknown TLV type gives EOPNOTSUPP. The log shows hexadecimal
  // numbers: 0x20 is type 32, 0x65 is opcode 101 and 0x12c is type 300.
  item other{{101, 1}};
  EXPECT_EQ(if_pfe_ae_ifdpointchange_tlv(AE_TLV_OPTIONS, d, &req, nullptr, &other.info, &bits), 0);
  EXPECT_TRUE(logged(LOG_ERR, "pointchange for TLV type 00000020 opcode 00000065 not supported on IFD ae0\n"));
  EXPECT_EQ(if_pfe_ae_ifdpointchange_tlv(300, d, &req, nullptr, nullptr, &bits), EOPNOTSUPP);
  EXPECT_TRUE(logged(LOG_ERR, "pointchange for TLV type 0000012c not supported on IFD ae0\n"));
  for (auto &c : aeifd_of(d)->ae_links) c = {};
}

TEST_F(if_pfe_ae_tlvs, PointChangesReadTheirChangedFields) {
  // A point change as the interface layer hands it on: marked by the
  // point-change bit, its changed fields in their own word.
  ifd_t *d = add("ae0", 727);
  struct ifdconfig_req req = {};
  // This word says that the request is a point change; which fields it brings is said in
  // idr_word_a. For units the pair is ilr_change and ilr_word_g, with bit values of their own: the
  // SNMP index is 0x2000 for a device and 0x20 for a unit.
  req.idr_change = IFD_CHANGE_POINT;
  req.idr_word_a = 0x2000;  // the SNMP index
  req.idr_snmp_index = 7271;
  EXPECT_EQ(d->ifd_ops.ifdpointchange(d, &req), 0);
  EXPECT_EQ(d->ifd_snmp_index, 7271u);
  struct iflconfig_req ureq = {};
  ureq.ilr_index = 7272;
  ifl_t *u = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &ureq, &u), 0);
  struct iflconfig_req pc = {};
  pc.ilr_change = IFL_CHANGE_POINT;
  pc.ilr_word_g = 0x20;  // the SNMP index
  pc.ilr_snmp_index = 7273;
  EXPECT_EQ(d->ifd_ops.iflpointchange(d, u, &pc), 0);
  EXPECT_EQ(u->ifl_snmp_index, 7273u);
  // A field no layer takes is refused and named.
  mark();
  req.idr_word_a = 0x4;
  EXPECT_EQ(d->ifd_ops.ifdpointchange(d, &req), EOPNOTSUPP);
  EXPECT_TRUE(logged(LOG_ERR, "pointchange for field 00000004 not supported on IFD ae0\n"));
}

// Stores the unit's redundancy TLVs through point changes. A TLV of length 5 is padded to 8 bytes,
// so types 197 and 198 together take 16.
TEST_F(if_pfe_ae_tlvs, UnitPointChangeStoresRethTlvs) {
  ifd_t *d = add("ae0", 726);
  struct iflconfig_req ureq = {};
  ureq.ilr_index = 7260;
  ifl_t *u = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &ureq, &u), 0);
  // 197 then 198, then 197 again with a new value (replaced), then 197 of
  // another length (refused).
  uint8_t block[] = {197, 0, 5, 0, 1, 0, 0, 0, 198, 0, 5, 0, 2, 0, 0, 0};
  struct ifd_devinfo_buf info = {block, sizeof block, IFINFO_TLVS};
  struct iflconfig_req req = {};
  req.ilr_info = &info;
  ASSERT_EQ(if_pfe_ae_iflpointchange(d, u, &req), 0);
  auto &s = aeifl_of(u)->ael_reth_tlvs;
  EXPECT_EQ(s.len, 16);
  EXPECT_EQ(s.valid, 1);
  uint8_t again[] = {197, 0, 5, 0, 9, 0, 0, 0};
  info = {again, sizeof again, IFINFO_TLVS};
  ASSERT_EQ(if_pfe_ae_iflpointchange(d, u, &req), 0);
  // The length is unchanged and byte 4, the first value byte of the first TLV, is new: the entry
  // was overwritten in place and not appended.
  EXPECT_EQ(s.len, 16);
  EXPECT_EQ(s.buf[4], 9);
  // Length 6 also pads to 8 bytes and would fit in the old entry's place. It is refused because
  // the stated length, not the padded one, has to match.
  uint8_t longer[] = {197, 0, 6, 0, 9, 9, 0, 0};
  info = {longer, sizeof longer, IFINFO_TLVS};
  EXPECT_EQ(if_pfe_ae_iflpointchange(d, u, &req), EINVAL);
}

// ---- member links ----

class IfPfeAeMembers : public IfPfeAe {
 protected:
  // A bundle ae<n> with unit 0.
  ifl_t *bundle_unit(ifd_t *d, uint32_t unit, uint32_t index) {
    struct iflconfig_req req = {};
    req.ilr_subunit = unit;
    req.ilr_index = index;
    if (unit != 0) req.ilr_addr = sa(vlans_.emplace_back(vlan_of(static_cast<uint16_t>(unit))));
    ifl_t *l = nullptr;
    EXPECT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &l), 0);
    return l;
  }
  // A forwarding-engine Ethernet port of a speed with its driver state.
  ifd_t *port(const std::string &name, uint64_t speed) {
    ifd_t *m = ports_.add(name, static_cast<uint16_t>(900 + members_.size()), IFDF_PRESENT, 0);
    m->ifd_porttype = 5;
    media(m)->speed = speed;
    members_.push_back(m);
    return m;
  }
  // A unit of the port whose aggregate family names the bundle unit.
  ifl_t *link(ifd_t *m, uint32_t unit, const char *bundle) {
    ifl_t *l = h_->unit(m, unit, static_cast<uint32_t>(9000 + 10 * members_.size() + unit));
    l->ifl_bandwidth = media(m)->speed;
    iff_t *f = h_->family(l, 45);
    f->iff_agg.name_len = static_cast<uint8_t>(strlen(bundle));
    memcpy(f->iff_agg.name, bundle, f->iff_agg.name_len);
    return l;
  }
  // Goes through the aggregate layer, which accepts a unit whose bundle does not exist yet.
  // RefusedAndWaitingJoins calls ae_link_op directly for the refusals that the driver itself
  // makes.
  int join(ifl_t *l) { return agg_link_op(l, IFOP_ADD, 0); }
  int leave(ifl_t *l) { return agg_link_op(l, IFOP_DELETE, 0); }
  static bool up(const ifd_t *d) { return !(d->ifd_status & IFDS_DOWN); }
  static bool up(const ifl_t *l) { return !(l->ifl_status & IFF_HARDDOWN); }
  // The status flag is changed before the aggregate layer is told, because the re-evaluation looks
  // at the flag. Other status flags of the port are kept.
  void set_link(ifd_t *m, bool is_up) {
    if (is_up)
      m->ifd_status &= ~IFDS_DOWN;
    else
      m->ifd_status |= IFDS_DOWN;
    agg_linkstate_ifd_change(m);
  }
  // A deque, because adding at its end leaves the earlier elements where they are; the requests
  // hold pointers into them, and a growing vector would move them.
  std::deque<vlan_addr> vlans_;
};

using if_pfe_ae_members = IfPfeAeMembers;

// With a configured speed of 10 Gbit/s, a 1 Gbit/s member is turned away with ENXIO and its family
// is flagged. The refusal has to leave the bundle's member count and the port's bundle pointer
// untouched.
TEST_F(if_pfe_ae_members, SpeedOfTheBundle) {
  ifd_t *d = add("ae0", 740);
  ifl_t *b = bundle_unit(d, 0, 7400);
  item cfg(AE_TLV_AGG_CONFIG);
  cfg.info.u.agg_parent_options.speed = kTenGig;
  ASSERT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_AGG_CONFIG, d, nullptr, &cfg.info), 0);

  // A 1 Gbit/s member of a 10 Gbit/s bundle is kept out, its families marked.
  ifl_t *slow = link(port("ge-0/0/0", kGig), 0, "ae0.0");
  mark();
  EXPECT_EQ(join(slow), ENXIO);
  EXPECT_TRUE(logged(LOG_CRIT, "bundle ae0.0: link ge-0/0/0 not added due to speed mismatch\n"));
  EXPECT_TRUE(slow->ifl_iffs->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_EQ(b->ifl_agg.count, 0);
  EXPECT_EQ(slow->ifl_dev->ifd_bundle, nullptr);

  // A member of the right speed joins and clears only its own families.
  ifl_t *fast = link(port("xe-0/1/0", kTenGig), 0, "ae0.0");
  // Set beforehand to imitate an earlier refusal, so that the clearing by a successful join can be
  // seen. The slow member's flag has to survive that join.
  fast->ifl_iffs->iff_flags |= AGG_LINK_SPEED_MISMATCH;
  EXPECT_EQ(join(fast), 0);
  EXPECT_FALSE(fast->ifl_iffs->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_TRUE(slow->ifl_iffs->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_TRUE(up(d));
  EXPECT_TRUE(up(b));
  EXPECT_EQ(b->ifl_bandwidth, kTenGig);
  EXPECT_EQ(leave(fast), 0);
}

// No speed is configured here, so the first member's 1 Gbit/s becomes the bundle's and goes back
// to 0 when the last member device leaves. Two units of one port then show that the link table
// counts devices, with the units counted inside the entry.
TEST_F(if_pfe_ae_members, FirstMemberSetsTheSpeedAndTheLastClearsIt) {
  ifd_t *d = add("ae3", 741);
  ifl_t *b0 = bundle_unit(d, 0, 7410);
  ifl_t *b1 = bundle_unit(d, 1, 7411);
  ifd_t *p = port("ge-1/0/0", kGig);
  // Bytes 4 to 7 of the bundle's state correspond to the member's bytes from AE_ETHER_STP on. The
  // first and last are given different values, 1 and 9, to show that both ends of the range arrive
  // in order.
  drv(d)[4] = 1;  // STP on, copied to every member
  drv(d)[7] = 9;
  ifl_t *l0 = link(p, 0, "ae3.0"), *l1 = link(p, 1, "ae3.1");
  mark();
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(join(l0), 0);
  EXPECT_TRUE(logged(LOG_WARNING, "kernel overwrite ae3 link-speed with child speed 1000000000\n"));
  EXPECT_TRUE(logged(LOG_WARNING, "ae_link_op: link ge-1/0/0.0 (lidx=0) attached to bundle ae3.0\n"));
  EXPECT_TRUE(logged(LOG_WARNING, "ae_bundlestate_ifd_change: bundle ae3: bundle IFD state changed to UP\n"));
  EXPECT_TRUE(logged(LOG_WARNING, "bundle ae3.0: bundle IFL state changed to UP\n"));
  aeifd_t *ae = aeifd_of(d);
  uint64_t speed;
  memcpy(&speed, ae->ae_agg_config, 8);
  EXPECT_EQ(speed, kGig);
  EXPECT_EQ(p->ifd_bundle, d);
  // The number comes from the bundle's name: ae3 gives 3.
  EXPECT_EQ(p->ifd_bundle_num, 3);
  EXPECT_EQ(state_of(p)[AE_ETHER_STP], 1);
  EXPECT_EQ(state_of(p)[AE_ETHER_STP + 3], 9);
  EXPECT_EQ(state_of(p)[AE_ETHER_LACP_OFF], 1) << "the bundle runs without LACP";
  EXPECT_EQ(ae->ae_links[0].aec_port.partner_admin.state, 0x46) << "the port's admin defaults are recorded";
  EXPECT_EQ(hooks("rt_pfe_nh_agg_add_ifl"), 1);

  // A second unit of the same device: one entry with two units.
  ASSERT_EQ(join(l1), 0);
  // Still one device, now with two units, so joining the second unit took no further link slot.
  EXPECT_EQ(ae->ae_ndevs, 1);
  EXPECT_EQ(ae->ae_links[0].aec_units, 2);
  EXPECT_EQ(ae_num_child_links(b0), 1u);
  EXPECT_EQ(leave(l0), 0);
  EXPECT_EQ(ae->ae_links[0].aec_ifd, p) << "the entry stays for the other unit";
  // The first bundle unit has lost its only member and goes down, while the second unit and the
  // port's table entry carry on. The entry is released when its unit count reaches 0.
  EXPECT_FALSE(up(b0));
  EXPECT_TRUE(up(b1));
  EXPECT_EQ(leave(l1), 0);
  EXPECT_EQ(ae->ae_links[0].aec_ifd, nullptr);
  EXPECT_EQ(ae->ae_ndevs, 0);
  EXPECT_EQ(p->ifd_bundle, nullptr);
  memcpy(&speed, ae->ae_agg_config, 8);
  EXPECT_EQ(speed, 0u) << "the last member device took the speed with it";
  EXPECT_EQ(state_of(p)[AE_ETHER_STP], 0);
  EXPECT_FALSE(up(d));
}

// With a minimum of two links, the device and its unit come up on the second join and go down as
// soon as either port fails. The speed is the sum of the members while up, 2 Gbit/s, and 0 while
// down, not the 1 Gbit/s of the port that is left.
TEST_F(if_pfe_ae_members, MinimumLinksTwoFollowsTheMembers) {
  ifd_t *d = add("ae0", 742);
  ifl_t *b = bundle_unit(d, 0, 7420);
  media(d)->min_links = 2;
  ifd_t *pa = port("ge-0/0/0", kGig), *pb = port("ge-0/0/1", kGig);
  ifl_t *la = link(pa, 0, "ae0.0"), *lb = link(pb, 0, "ae0.0");
  ASSERT_EQ(join(la), 0);
  EXPECT_FALSE(up(d)) << "one member of two";
  ASSERT_EQ(join(lb), 0);
  EXPECT_TRUE(up(d));
  EXPECT_TRUE(up(b));
  EXPECT_EQ(media(d)->speed, 2 * kGig);
  EXPECT_EQ(b->ifl_bandwidth, 2 * kGig);

  mark();
  set_link(pb, false);
  EXPECT_FALSE(up(d));
  EXPECT_FALSE(up(b));
  EXPECT_EQ(media(d)->speed, 0u);
  EXPECT_TRUE(logged(LOG_WARNING, "ae_bundlestate_ifd_change: bundle ae0: bundle IFD state changed to DOWN\n"));
  EXPECT_TRUE(logged(LOG_WARNING, "bundle ae0.0: bundle IFL state changed to DOWN\n"));
  set_link(pb, true);
  EXPECT_TRUE(up(d));
  EXPECT_TRUE(up(b));
  EXPECT_EQ(leave(la), 0);
  EXPECT_EQ(leave(lb), 0);
}

// Joining under LACP is not enough to bring the bundle up: the port's mux state has to reach
// collecting and distributing first.
TEST_F(if_pfe_ae_members, UnderLacpOnlyCollectingMembersCount) {
  ifd_t *d = add("ae0", 743);
  ifl_t *b = bundle_unit(d, 0, 7430);
  // Set before the join, because the join copies the bundle's LACP setting to the port; the port's
  // LACP-off byte then has to be 0, where a bundle without LACP gives 1.
  aeifd_of(d)->aeifd_lacp.options.mode = AE_LACP_ACTIVE;
  ifd_t *p = port("ge-0/0/0", kGig);
  ifl_t *l = link(p, 0, "ae0.0");
  ASSERT_EQ(join(l), 0);
  EXPECT_EQ(state_of(p)[AE_ETHER_LACP_OFF], 0);
  EXPECT_FALSE(up(d)) << "the member's device is up but its mux state is not 3";
  EXPECT_FALSE(up(b));
  if_pfe_hook_ncalls = 0;
  // The port was up already, so its state does not change. The call is there to send a link event
  // down the path that informs the LACP machine.
  set_link(p, true);
  EXPECT_TRUE(logged(LOG_WARNING, "ge-0/0/0: port status changed\n")) << "under LACP the machine hears of the change";
  collecting(d, ae_child_of(d, p));
  EXPECT_TRUE(up(d));
  EXPECT_TRUE(up(b));
  EXPECT_EQ(hooks("rt_pfe_nh_agg_report_membership_change"), 1);
  EXPECT_EQ(leave(l), 0);
}

TEST_F(if_pfe_ae_members, RefusedAndWaitingJoins) {
  // Lowered before the bundle is created, so that two joins fill it and the third can be refused.
  ae_max_links = 2;
  ifd_t *d = add("ae0", 744);
  ifl_t *b = bundle_unit(d, 0, 7440);
  ifl_t *l[3];
  for (int i = 0; i < 3; i++) l[i] = link(port("ge-0/0/" + std::to_string(i), kGig), 0, "ae0.0");
  ASSERT_EQ(join(l[0]), 0);
  ASSERT_EQ(join(l[1]), 0);
  mark();
  EXPECT_EQ(join(l[2]), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "bundle ae0.0: can't have more than 2 links\n"));
  EXPECT_EQ(b->ifl_agg.count, 2);
  // A second join of a joined unit is refused.
  EXPECT_EQ(ae_link_op(l[0], IFOP_ADD), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "Bundle ae0.0 is linked to link ge-0/0/0.0"));
  EXPECT_EQ(ae_link_op(l[0], 9), EOPNOTSUPP);
  // A failed child next hop undoes the join.
  EXPECT_EQ(leave(l[1]), 0);
  agg_nh_result = ENOMEM;
  EXPECT_EQ(join(l[2]), ENOMEM);
  EXPECT_TRUE(logged(LOG_CRIT, "bundle ae0.0: link ge-0/0/2 not added due to child NH addition failure (error=12)\n"));
  // Just the first member is left: the failed join took back its count and the port's tie to the
  // bundle.
  EXPECT_EQ(b->ifl_agg.count, 1);
  EXPECT_EQ(l[2]->ifl_dev->ifd_bundle, nullptr);
  agg_nh_result = 0;
  EXPECT_EQ(leave(l[0]), 0);

  // A member naming a bundle unit not made yet joins when it is.
  ifl_t *early = link(port("ge-0/1/0", kGig), 0, "ae7.0");
  // The join gives 0 although the bundle unit does not exist; the family's bundle pointer stays
  // null to show that it is waiting. Creating unit ae7.0 completes the join with no further call,
  // and the unit comes up on it.
  EXPECT_EQ(join(early), 0);
  EXPECT_EQ(early->ifl_iffs->iff_agg.bundle, nullptr);
  ifd_t *d7 = add("ae7", 745);
  ifl_t *b7 = bundle_unit(d7, 0, 7450);
  EXPECT_EQ(early->ifl_iffs->iff_agg.bundle, b7);
  EXPECT_TRUE(up(b7));
}

// A fabric device and an aggregated-Ethernet device get the same table: one usable member in slot
// 1, marked active. The active-link query answers null for the fabric, while the query for a
// usable link finds the member on both.
TEST_F(if_pfe_ae_members, ActiveLinkOfAFabricIsNone) {
  add_req r(0, AE_PORTTYPE_FAB, IFM_FPC_NONE, 746);
  ifd_t *fab = nullptr;
  ASSERT_EQ(ae_ifd_add(nullptr, IFOP_ADD, 4, "fab0", &r.req, &fab), 0);
  // Made without add(), because its port type differs, so it has to be listed for TearDown by
  // hand.
  aes_.push_back(fab);
  ifd_t *ae = add("ae0", 747);
  for (ifd_t *d : {fab, ae}) {
    ifd_t *m = member(d, 1, std::string("ge-0/0/") + (d == fab ? "1" : "2"), kGig);
    aeifd_of(d)->ae_links[1].aec_active = 1;
    EXPECT_EQ(ae_get_active_link(d), d == fab ? nullptr : m);
    EXPECT_EQ(ae_get_an_up_link(d), m);
    aeifd_of(d)->ae_links[1] = {};
  }
}

// ---- link protection and redundant Ethernet ----

class IfPfeAeMachines : public IfPfeAe {
 protected:
  void SetUp() override {
    IfPfeAe::SetUp();
    d_ = add("ae0", 760);
    ae_ = aeifd_of(d_);
    ae_->ae_agg_config[9] = 1;  // link protection
    p_ = member(d_, 0, "ge-0/0/0", kGig);
    b_ = member(d_, 1, "ge-0/0/1", kGig);
    // Role 1 is the primary and 2 the backup. The roles, not the slot numbers, decide which member
    // the bundle prefers.
    ae_->ae_links[0].aec_role = 1;
    ae_->ae_links[1].aec_role = 2;
  }
  void TearDown() override {
    // A timer may still be armed against the device when the test ends, so it is stopped before
    // the base TearDown frees the device. A test that deletes the bundle itself sets d_ to null,
    // which skips this.
    if (d_ != nullptr) ae_lp_cancel_timers(d_);
    IfPfeAe::TearDown();
  }
  struct ae_child &pri() { return ae_->ae_links[0]; }
  struct ae_child &bak() { return ae_->ae_links[1]; }
  // Assigns the whole status word, so any other flag on the port is cleared as well.
  static void set_usable(ifd_t *m, bool u) { m->ifd_status = u ? 0 : IFDS_DOWN; }
  // A link-protection command of TLV 138.
  int command(uint8_t cmd) {
    item c(AE_TLV_LINK_PROT_CMD);
    c.info.u.if_pfe_redundancy_options.command = cmd;
    return if_pfe_ae_ifdconfig_tlv(AE_TLV_LINK_PROT_CMD, d_, nullptr, &c.info);
  }
  ifd_t *d_ = nullptr, *p_ = nullptr, *b_ = nullptr;
  aeifd_t *ae_ = nullptr;
};

using if_pfe_ae_machines = IfPfeAeMachines;

// Each row sets a complete starting point, sends one event from one member and checks the next
// state, which member is active and whether the wait timer runs. A switch from the primary ends
// like a failure of the active member: state backup-active, with just the backup active.
TEST_F(if_pfe_ae_machines, LinkProtectionTransitions) {
  constexpr uint8_t W = LINK_PROT_STATE_WAIT_FOR_PRIMARY, P = LINK_PROT_STATE_PRIMARY_ACTIVE,
                    B = LINK_PROT_STATE_BACKUP_ACTIVE, N = LINK_PROT_STATE_NONE_ACTIVE;
  constexpr int kUp = 3, kDown = 4, kSwitch = 8;
  struct row {
    uint8_t state;
    int event;
    bool from_primary;
    bool pri_usable, bak_usable;
    bool pri_active, bak_active;  // before
    uint8_t next;
    bool pri_after, bak_after, timer;
  };
  const row rows[] = {
      {W, kUp, true, true, true, false, false, P, true, false, false},
      {W, kUp, false, true, true, false, false, W, false, false, true},
      {N, kUp, true, true, true, false, true, P, true, false, false},
      {N, kUp, false, true, true, false, false, B, false, true, false},
      {N, kUp, true, false, true, false, false, N, false, false, false},  // an unusable member
      {P, kUp, false, true, true, true, false, P, true, false, false},
      {B, kUp, true, true, true, false, true, B, false, true, false},
      {P, kDown, false, true, true, true, false, P, true, false, false},  // the inactive member
      {P, kDown, true, false, true, true, false, B, false, true, false},
      {P, kDown, true, false, false, true, false, N, false, false, false},
      {B, kDown, false, true, false, false, true, P, true, false, false},
      {W, kDown, true, false, true, true, false, B, false, true, false},
      {W, kDown, true, false, false, true, false, W, false, false, false},
      {P, kSwitch, true, true, true, true, false, B, false, true, false},  // handled as a down of the active
      {P, 1, true, true, true, true, false, P, true, false, false},
      {P, 12, true, true, true, true, false, P, true, false, false},
  };
  for (const row &r : rows) {
    const std::string what = std::string("state ") + std::to_string(r.state) + " event " + std::to_string(r.event) +
                             (r.from_primary ? " primary" : " backup");
    // Clears a timer that the row before may have armed, such as the second row, so that the timer
    // column speaks for the current row.
    ae_lp_cancel_timers(d_);
    ae_->ae_lp_state = r.state;
    set_usable(p_, r.pri_usable);
    set_usable(b_, r.bak_usable);
    pri().aec_active = r.pri_active;
    bak().aec_active = r.bak_active;
    mark();
    // Events name the port they happened on, and the machine finds the bundle and the role from
    // it. The reset after the loop is the exception: event 0 is given the bundle device.
    if_pfe_ae_handle_event(r.from_primary ? p_ : b_, r.event);
    EXPECT_EQ(ae_->ae_lp_state, r.next) << what;
    EXPECT_EQ(pri().aec_active != 0, r.pri_after) << what;
    EXPECT_EQ(bak().aec_active != 0, r.bak_after) << what;
    EXPECT_EQ(ae_->ae_lp_timer_armed != 0, r.timer) << what;
    if (r.event == 1 || r.event == 12)
      EXPECT_TRUE(logged(LOG_ERR, "if_pfe_ae_handle_event: Unrecognized event " + std::to_string(r.event) + "\n"));
    if (r.event == kUp && (r.state == P || r.state == B))
      EXPECT_EQ(kmem::log().size(), log_from_) << what << ": an up in state 2 or 4 logs nothing";
  }
  // Event 0 resets the bundle.
  if_pfe_ae_handle_event(d_, 0);
  EXPECT_EQ(ae_->ae_lp_state, W);
  EXPECT_FALSE(pri().aec_active || bak().aec_active);
}

// Times the wait for the primary on the test clock. A backup that comes up first is held back for
// 10 seconds; a primary arriving in that time is taken at once, and otherwise the backup is taken
// when the time is up.
TEST_F(if_pfe_ae_machines, WaitingForThePrimary) {
  // The backup first: the bundle waits (down), the primary 3 s later wins.
  if_pfe_ae_handle_event(b_, AE_CIFD_UP);
  EXPECT_TRUE(ae_->ae_lp_timer_armed);
  ae_bundlestate_ifd_change(d_);
  EXPECT_TRUE(d_->ifd_status & IFDS_DOWN) << "no member is active yet";
  tick_ms(3000);
  if_pfe_ae_handle_event(p_, AE_CIFD_UP);
  EXPECT_FALSE(ae_->ae_lp_timer_armed);
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_PRIMARY_ACTIVE);
  EXPECT_FALSE(d_->ifd_status & IFDS_DOWN);
  // 3 s and 8 s make 11 s since the timer was armed, past its 10 s, so a timer that was still
  // running would have fired by now.
  tick_ms(8000);
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_PRIMARY_ACTIVE) << "the stopped timer does not fire";

  // The primary never comes: after 10 s the backup is taken.
  if_pfe_ae_handle_event(d_, 0);
  set_usable(p_, false);
  if_pfe_ae_handle_event(b_, AE_CIFD_UP);
  // One millisecond short of the 10 s, so the state must not have moved; the next tick of 1 ms
  // completes it and the timer expires.
  tick_ms(9999);
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_WAIT_FOR_PRIMARY);
  mark();
  tick_ms(1);
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_active_link_timeout Timer expired on ae0\n"));
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_BACKUP_ACTIVE);
  EXPECT_TRUE(bak().aec_active);
  EXPECT_FALSE(d_->ifd_status & IFDS_DOWN);

  // The primary active goes down with the backup usable: one event.
  if_pfe_ae_handle_event(d_, 0);
  set_usable(p_, true);
  if_pfe_ae_handle_event(p_, AE_CIFD_UP);
  ASSERT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_PRIMARY_ACTIVE);
  set_usable(p_, false);
  if_pfe_hook_ncalls = 0;
  // The failure arrives as an ordinary link-state change of the port and not as a direct event.
  // This one call has to move the machine to the backup and re-evaluate the bundle, which
  // therefore stays up.
  ae_linkstate_ifd_change(p_);
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_BACKUP_ACTIVE);
  EXPECT_TRUE(bak().aec_active);
  EXPECT_FALSE(d_->ifd_status & IFDS_DOWN) << "the bundle was re-evaluated on the backup";
}

// A delete has to stop the timer whenever it is armed and not go by the state. Here the state is
// backup-active, in which no wait is expected, yet the timer from the earlier wait is still
// running.
TEST_F(if_pfe_ae_machines, DeleteCancelsAnArmedTimerInAnyState) {
  // The wait for the primary is armed, then the state moves on without
  // stopping it (a down of an active member in state 1).
  if_pfe_ae_handle_event(b_, AE_CIFD_UP);
  ASSERT_TRUE(ae_->ae_lp_timer_armed);
  pri().aec_active = 1;
  set_usable(p_, false);
  if_pfe_ae_handle_event(p_, AE_CIFD_DOWN);
  ASSERT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_BACKUP_ACTIVE);
  ASSERT_TRUE(ae_->ae_lp_timer_armed);
  for (auto &c : ae_->ae_links) c = {};
  // The test deletes the bundle itself, so it leaves the list that TearDown works through. Setting
  // d_ to null at the end serves the same purpose for the timer cancel.
  aes_.clear();
  ASSERT_EQ(ae_ifdconfig(d_, IFOP_DELETE, nullptr), 0);
  // Longer than the 10 s wait, so a timer left armed would run here with a pointer to freed
  // memory.
  tick_ms(11000);  // nothing fires on the freed device
  d_ = nullptr;
}

// A revert is refused while the primary is active, and a switch is refused while the backup is
// active or unusable. Each refusal has to leave the state alone, since the next step starts from
// it.
TEST_F(if_pfe_ae_machines, SwitchAndRevert) {
  if_pfe_ae_handle_event(p_, AE_CIFD_UP);
  ASSERT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_PRIMARY_ACTIVE);
  mark();
  EXPECT_EQ(command(2), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_ae_ifdconfig_tlv: Error, requesting cmd REVERT, state is "
                              "LINK_PROT_STATE_PRIMARY_ACTIVE\n"));
  EXPECT_EQ(command(3), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_ae_ifdconfig_tlv: Error, requesting unknown cmd 3\n"));
  EXPECT_EQ(command(0), 0);
  set_usable(b_, false);
  EXPECT_EQ(command(1), EINVAL) << "no usable backup to switch to";
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_ae_ifdconfig_tlv: Error, requesting cmd SWITCH state is "
                              "LINK_PROT_STATE_PRIMARY_ACTIVE\n"));
  set_usable(b_, true);
  EXPECT_EQ(command(1), 0);
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_BACKUP_ACTIVE);
  EXPECT_TRUE(bak().aec_active);
  EXPECT_FALSE(pri().aec_active);
  EXPECT_EQ(command(1), EINVAL);
  EXPECT_EQ(command(2), 0);
  EXPECT_EQ(ae_->ae_lp_state, LINK_PROT_STATE_PRIMARY_ACTIVE);
  EXPECT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_LINK_PROT_CMD, d_, nullptr, nullptr), EINVAL);
  // Without link protection a command is ignored.
  ae_->ae_agg_config[9] = 0;
  // Even an unknown command gives 0 when link protection is off, so the flag is looked at before
  // the command.
  EXPECT_EQ(command(7), 0);
}

// In redundant-Ethernet mode the member that counts is the one on the active chassis. The chassis
// follows from the FPC number in the port's name: ge-3/0/1 is FPC 3 and on chassis 1, ge-10/0/0 is
// FPC 10 and on chassis 2.
TEST_F(if_pfe_ae_machines, RethMembersByChassis) {
  struct pavrin_capabilities *saved_p = pavrin_cap_p;
  struct pavrin_capabilities saved = {};
  // Both the pointer and the record's contents are kept, because the cluster setup may change
  // either. The pointer can be null beforehand, in which case it is set back to null at the end.
  if (saved_p != nullptr) saved = *saved_p;
  nmchassis_cluster_setup(0, 1, 8);  // FPCs 0-7 on chassis 1, 8-15 on chassis 2
  ae_->ae_agg_config[9] = 0;
  // The fixture's two members are dropped, so that slots 0 and 1 can hold one port from each
  // chassis.
  for (auto &c : ae_->ae_links) c = {};
  ifd_t *c1 = member(d_, 0, "ge-3/0/1", kGig), *c2 = member(d_, 1, "ge-10/0/0", kGig);
  (void)c1;
  EXPECT_EQ(reth_get_fpc(c1), 3);
  EXPECT_EQ(reth_get_fpc(c2), 10);
  mark();
  // Type, length 5 with the header included, and a one-byte value: 2 is the active chassis. The
  // type fits in one byte, so its high byte is written as 0.
  uint8_t rtlv[] = {AE_TLV_RETH, 0, 5, 0, 2};
  ASSERT_EQ(if_pfe_ae_ifdconfig_tlv(AE_TLV_RETH, d_, rtlv, nullptr), 0);
  EXPECT_FALSE(ae_->ae_links[0].aec_active) << "chassis 1";
  EXPECT_TRUE(ae_->ae_links[1].aec_active) << "chassis 2";
  EXPECT_FALSE(d_->ifd_status & IFDS_DOWN);
  EXPECT_EQ(media(d_)->speed, kGig) << "only the member on the active chassis counts";

  // The active member goes down: nothing changes for 11 s.
  c2->ifd_status = IFDS_DOWN;
  ae_linkstate_ifd_change(c2);
  EXPECT_TRUE(ae_->ae_reth_timer_armed);
  // The hold lasts 11 s. One millisecond before its end the bundle is still up although its active
  // member is down; the last tick lets the timer run, and the re-evaluation then takes the bundle
  // down.
  tick_ms(10999);
  EXPECT_FALSE(d_->ifd_status & IFDS_DOWN);
  tick_ms(1);
  EXPECT_FALSE(ae_->ae_reth_timer_armed);
  EXPECT_TRUE(d_->ifd_status & IFDS_DOWN) << "re-evaluated when the hold expired";

  // A member whose FPC lies beyond the cluster is logged on its add.
  ifd_t *far = member(d_, 2, "ge-20/0/0", kGig);
  if_pfe_reth_handle_event(far, AE_CIFF_ADD);
  EXPECT_TRUE(logged(LOG_ERR, " Wrong chassis -1 for interface based on fpc ge-20/0/0"));
  // A name without a '/' after its FPC.
  ifd_t *odd = member(d_, 3, "ge-7", kGig);
  // The number is still read from the name although no slash follows it; the odd form is logged
  // beside the result.
  EXPECT_EQ(reth_get_fpc(odd), 7);
  EXPECT_TRUE(logged(LOG_ERR, "Something wrong with the fpc number in theinterface name ge-7\n"));
  for (auto &c : ae_->ae_links) c = {};
  if (saved_p != nullptr)
    *pavrin_cap_p = saved;
  else
    pavrin_cap_p = nullptr;
}


// ---- device information, MAC filters, internal output, fabric ----

class IfPfeAeInfo : public IfPfeAe {
 protected:
  void SetUp() override {
    IfPfeAe::SetUp();
    product_ = qrv_product_type;
    tamwick_ = qrv_tamwick_simulation;
    lacp_vars_ = lacp_system_vars;
  }
  void TearDown() override {
    (void)if_pfe_drv_ether_set_apis(ether_);
    if (client_ != nullptr) {
      // The peer's pointer to the replication client is cleared before the client is closed, so
      // the peer is not left pointing at a closed client.
      if (peer_ != nullptr) peer_->peer_ifs_client = nullptr;
      rts_ifstate_client_close(client_);
    }
    lacp_system_vars = lacp_vars_;
    qrv_product_type = product_;
    qrv_tamwick_simulation = tamwick_;
    IfPfeAe::TearDown();
  }
  // Writes the speed into the first 8 bytes of the aggregate configuration, where the driver reads
  // it. The size of the filter table follows from this value.
  static void set_speed(ifd_t *d, uint64_t speed) { memcpy(aeifd_of(d)->ae_agg_config, &speed, 8); }
  // The MAC of filter n: 00:00:5e:00:n.
  static const uint8_t *mac_of(uint32_t n) {
    static uint8_t mac[6];
    const uint8_t m[6] = {0x00, 0x00, 0x5e, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    memcpy(mac, m, 6);
    return mac;
  }
  // A filter request for the MAC 00:00:5e:00:01:n.
  static struct ifd_mfilter_req filter(int op, uint32_t n, uint32_t index = 0xffffffffu) {
    struct ifd_mfilter_req r = {op, 48, {0x00, 0x00, 0x5e, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                                index, nullptr};
    return r;
  }
  // Passes the slot back whether or not the add worked, which lets tests check that a failure
  // reports no slot.
  static int add_filter(ifd_t *d, uint32_t n, uint32_t *slot = nullptr) {
    struct ifd_mfilter_req r = filter(IFOP_ADD, n);
    const int e = d->ifd_ops.mfilter(d, &r);
    if (slot != nullptr) *slot = r.ifmf_index;
    return e;
  }
  static int del_filter(ifd_t *d, uint32_t n, uint32_t slot) {
    struct ifd_mfilter_req r = filter(IFOP_DELETE, n, slot);
    return d->ifd_ops.mfilter(d, &r);
  }
  // An engine that is a replication client and takes the fabric message.
  struct pfe_peer *engine() {
    EXPECT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "fab"), 0);
    peer_ = online_peer();
    peer_->peer_ifs_client = client_;
    peer_->peer_rcv_table[PFE_RCV_IFM_CODES + 174] = PFE_RCV_ALWAYS;
    return peer_;
  }
  // Sends what is pending and decodes just the messages that arrived since the last call.
  // received() gives the messages from the start, so seen_ remembers how many were handled
  // already.
  std::vector<tnp_peer::ifm_msg> got() {
    EXPECT_EQ(peer_flush(peer_), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return tnp_peer::ifm_decode_all(fresh);
  }
  // A header of type 202 and length 12, which is 4 bytes of header and the 8 of the value. Both
  // numbers fit in their low byte.
  static int tlv202(ifd_t *d, const std::array<uint8_t, 8> &v) {
    uint8_t raw[12] = {202, 0, 12, 0};
    memcpy(raw + 4, v.data(), 8);
    return if_pfe_ae_ifdconfig_tlv(202, d, raw, nullptr);
  }

  int product_ = 0, tamwick_ = 0;
  struct lacp_system_vars lacp_vars_ = {};
  // Read when the fixture is constructed, before any test can install its own table, and put back
  // in TearDown.
  const struct if_pfe_ether_apis *ether_ = if_pfe_drv_ether_get_apis();
  struct rts_ifcl *client_ = nullptr;
  struct pfe_peer *peer_ = nullptr;
  size_t seen_ = 0;
};

using if_pfe_ae_info = IfPfeAeInfo;

// The set of TLVs depends on the device kind and on the product. With padding, types 197, 198 and
// 181 take 8 bytes each and 202 takes 12, so all four make 36 and the smallest set is 12. A call
// without a buffer gives the size, and the second call fills a buffer of exactly that size.
TEST_F(if_pfe_ae_info, DeviceInformationTlvsByKindAndProduct) {
  ifd_t *d = add("reth0", 740);
  aeifd_t *ae = aeifd_of(d);
  ae->ae_rg = 7;
  ae->ae_active_chassis = 2;
  const uint16_t own_stp = d->ifd_stp_index;
  d->ifd_stp_index = 0x1234;
  const uint8_t chassis[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(ae->ae_remote_chassis, chassis, 8);
  const struct {
    bool reth;
    int product, simulation;
    int size;
    std::vector<uint16_t> types;
  } cases[] = {
      {true, 21, 0, 36, {197, 198, 181, 202}},
      {false, 51, 0, 20, {181, 202}},
      {true, 1, 0, 28, {197, 198, 202}},
      {false, 1, 0, 12, {202}},
      {false, 1, 1, 20, {181, 202}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "reth " << c.reth << " product " << c.product << " sim " << c.simulation);
    ae->ae_reth = c.reth;
    qrv_product_type = c.product;
    qrv_tamwick_simulation = c.simulation;
    ASSERT_EQ(if_pfe_ae_devinfo(d, nullptr), c.size);
    // Filled with 0xee so that bytes the driver never wrote stand out, above all in the padding,
    // which has to be 0.
    std::vector<uint8_t> buf(static_cast<size_t>(c.size), 0xee);
    struct ifd_devinfo_buf b = {buf.data(), static_cast<uint16_t>(c.size), 0};
    ASSERT_EQ(if_pfe_ae_devinfo(d, &b), 0);
    EXPECT_EQ(b.idb_kind, IFINFO_TLVS) << "kind 0 is taken as 1";
    std::vector<uint16_t> types;
    for (size_t off = 0; off + 4 <= buf.size();) {
      uint16_t type, len;
      memcpy(&type, &buf[off], 2);
      memcpy(&len, &buf[off + 2], 2);
      types.push_back(type);
      const uint8_t *v = &buf[off + 4];
      switch (type) {
        case 197: EXPECT_EQ(len, 5); EXPECT_EQ(v[0], 7); break;
        case 198: EXPECT_EQ(len, 5); EXPECT_EQ(v[0], 2); break;
        case 181: {
          EXPECT_EQ(len, 6);
          uint16_t stp;
          memcpy(&stp, v, 2);
          EXPECT_EQ(stp, 0x1234);
          break;
        }
        case 202: EXPECT_EQ(len, 12); EXPECT_EQ(memcmp(v, chassis, 8), 0); break;
        default: ADD_FAILURE() << "type " << type;
      }
      for (size_t pad = off + len; pad < off + ((len + 3u) & ~3u); pad++) EXPECT_EQ(buf[pad], 0) << "padding";
      // The stated length leaves out the padding, so the step rounds it up to a multiple of 4: 5
      // and 6 become 8, and 12 stays.
      off += (len + 3u) & ~3u;
    }
    EXPECT_EQ(types, c.types);
    // A window too small for the TLVs is refused and left alone.
    std::vector<uint8_t> small(static_cast<size_t>(c.size) - 4, 0xee);
    struct ifd_devinfo_buf s = {small.data(), static_cast<uint16_t>(small.size()), IFINFO_TLVS};
    EXPECT_EQ(if_pfe_ae_devinfo(d, &s), ENOSPC);
    EXPECT_EQ(small[0], 0xee);
  }
  struct ifd_devinfo_buf odd = {nullptr, 0, 7};
  EXPECT_EQ(if_pfe_ae_devinfo(d, &odd), EOPNOTSUPP);
  struct ifd_devinfo_buf empty = {nullptr, 0, 255};
  uint8_t buf[12];
  empty.idb_data = buf;
  empty.idb_len = sizeof buf;
  qrv_product_type = 1;
  qrv_tamwick_simulation = 0;
  ae->ae_reth = 0;
  EXPECT_EQ(if_pfe_ae_devinfo(d, &empty), 0);
  EXPECT_EQ(empty.idb_kind, IFINFO_TLVS) << "kind 255 is taken as 1";
  // The device's real index goes back, since 0x1234 was never given to it and the delete in
  // TearDown works on the device.
  d->ifd_stp_index = own_stp;
}

namespace ml {
uint16_t size(ifd_t *, uint32_t *count) {
  *count = 2;
  return 12;
}
void fill(ifd_t *, void *out) {
  const uint8_t macs[12] = {0x01, 0x80, 0xc2, 0, 0, 2, 0x01, 0, 0x5e, 0, 0, 1};
  memcpy(out, macs, sizeof macs);
}
const struct if_pfe_ether_apis apis = {size, fill, nullptr, nullptr, nullptr};
}  // namespace ml

// In append mode the information goes out as typed records added to a message, and not as bytes in
// a buffer. The type list shows which records are present and in which order; LACP and link
// protection bring further content.
TEST_F(if_pfe_ae_info, DeviceRecordsOfAFullMessage) {
  ifd_t *d = add("ae0", 741);
  aeifd_t *ae = aeifd_of(d);
  ifd_t *p = member(d, 0, "ge-0/0/0", kGig), *b = member(d, 3, "ge-0/0/3", kGig);
  (void)p;
  (void)b;
  d->ifd_pfe->opts.trace_flags = 0x40;
  drv(d)[4] = 0x11;
  set_speed(d, kGig);
  // Builds a new message, has the driver append its records and collects pointers to them. The
  // pointers lead into the message, so they are good until the caller frees the returned list,
  // which the caller has to do.
  auto records = [&](std::vector<uint32_t> *types, std::vector<const struct rts_msg_info *> *recs) {
    struct mbuf *list = nullptr;
    auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
    EXPECT_NE(hdr, nullptr);
    struct ifd_devinfo_buf info = {&list, 4, IFINFO_APPEND};
    EXPECT_EQ(if_pfe_ae_devinfo(d, &info), 0);
    types->clear();
    recs->clear();
    for (uint32_t i = 0; i < hdr->info_count; i++) {
      types->push_back(hdr->info[i]->type);
      recs->push_back(hdr->info[i]);
    }
    return list;
  };
  std::vector<uint32_t> types;
  std::vector<const struct rts_msg_info *> recs;

  // Without LACP or link protection, and no Ethernet layer to list filters.
  struct mbuf *list = records(&types, &recs);
  EXPECT_EQ(types, (std::vector<uint32_t>{4, 69, 70, 113}));
  EXPECT_EQ(recs[0]->u.if_pfe_options.flags, d->ifd_pfe->opts.trace_flags);
  EXPECT_EQ(recs[1]->u.if_pfe_ae_options.stp, 0x11);
  const uint64_t agg_speed = recs[2]->u.agg_parent_options.speed;
  EXPECT_EQ(agg_speed, kGig);
  const struct lacp_aggr_options &off = recs[3]->u.lacp_aggr_options;
  EXPECT_EQ(off.mode, AE_LACP_OFF);
  EXPECT_EQ(off.o4, 0x7FFF);
  const uint8_t zero[6] = {};
  EXPECT_EQ(memcmp(off.o5, zero, 6), 0) << "mode 1 fills the settings only";
  rtsm_mbuf_free(list);

  // Under LACP with the Ethernet layer's filter list and link protection.
  (void)if_pfe_drv_ether_set_apis(&ml::apis);
  ae->aeifd_lacp.options.mode = AE_LACP_ACTIVE;
  // Wider than 16 bits on purpose: the record has room for the low half, so 0x10033 has to come
  // out as 0x0033.
  ae->ae_lacp.partner_key = 0x10033;
  lacp_system_vars.collector_max_delay = 9;
  lacp_system_vars.addr[5] = 0x77;
  ae->ae_agg_config[9] = 1;
  ae->ae_lp_state = LINK_PROT_STATE_PRIMARY_ACTIVE;
  ae->ae_links[0].aec_role = 1;
  ae->ae_links[3].aec_role = 2;
  list = records(&types, &recs);
  // Against the first message, type 37 appears because the Ethernet layer now lists filters, and
  // type 138 because link protection is on. The LACP record, type 113, was there before but had
  // only its settings filled.
  EXPECT_EQ(types, (std::vector<uint32_t>{4, 69, 37, 70, 113, 138}));
  EXPECT_EQ(recs[2]->u.ge_safilter.addrs_count, 2u);
  const struct lacp_aggr_options &on = recs[4]->u.lacp_aggr_options;
  EXPECT_EQ(on.mode, AE_LACP_ACTIVE);
  EXPECT_EQ(on.o5[5], 0x03) << "the device's own MAC";
  EXPECT_EQ(on.o7[5], 0x77) << "the system address";
  EXPECT_EQ(on.o13, 0x0033) << "the partner key's low 16 bits";
  EXPECT_EQ(on.o14, 9);
  const struct if_pfe_redundancy_options &lp = recs[5]->u.if_pfe_redundancy_options;
  EXPECT_EQ(lp.state, LINK_PROT_STATE_PRIMARY_ACTIVE);
  // The names are found by role: the member with role 1 comes first and the one with role 2
  // second, wherever they sit in the table.
  EXPECT_STREQ(reinterpret_cast<const char *>(lp.config.name1), "ge-0/0/0");
  EXPECT_STREQ(reinterpret_cast<const char *>(lp.config.name2), "ge-0/0/3");
  rtsm_mbuf_free(list);

  // Without driver state there is nothing to report.
  void *st = d->ifd_pfe->drv_state;
  // Taken away to reach the error path and given back before the test ends, because the delete of
  // the device needs it.
  d->ifd_pfe->drv_state = nullptr;
  struct mbuf *none = nullptr;
  ASSERT_NE(rtsm_mbuf_alloc(&none, sizeof(struct rts_hdr), RTSM_F_PKTHDR), nullptr);
  struct ifd_devinfo_buf info = {&none, 4, IFINFO_APPEND};
  EXPECT_EQ(if_pfe_ae_devinfo(d, &info), EINVAL);
  d->ifd_pfe->drv_state = st;
  rtsm_mbuf_free(none);
}

// Fills a bundle's filter table to its limit, 20 entries at 1 Gbit/s and 1024 at 10 Gbit/s, and
// checks that each address reaches the members. Slot 0 is taken from creation on, so 19 and 1023
// further addresses fit.
TEST_F(if_pfe_ae_info, MacFilterSlotsFollowTheLinkSpeed) {
  const struct {
    uint64_t speed;
    uint32_t capacity;
  } cases[] = {{kGig, 20}, {kTenGig, 1024}};
  uint16_t index = 742;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.speed);
    // The index is raised in the call below, so the two bundles are ae0 with index 742 and ae1
    // with 743.
    const std::string name = "ae" + std::to_string(index - 742);
    ifd_t *d = add(name.c_str(), index++);
    ifd_t *m0 = member(d, 0, "ge-0/0/" + std::to_string(index), c.speed);
    ifd_t *m1 = member(d, 2, "ge-0/1/" + std::to_string(index), c.speed);
    set_speed(d, c.speed);
    // The slow-protocols entry holds slot 0 since creation.
    uint32_t slot = 0;
    for (uint32_t n = 1; n < c.capacity; n++) {
      ASSERT_EQ(add_filter(d, n, &slot), 0) << n;
      ASSERT_EQ(slot, n) << "the lowest free slot";
    }
    for (ifd_t *m : {m0, m1}) ASSERT_TRUE(aetest::ether_ports::has(m, mac_of(c.capacity - 1)));
    mark();
    // The refused address is 00:00:5e:00:09:99, which was not added before: the largest number
    // used is 1023, or 0x3ff. The refusal is therefore about space and not about a duplicate.
    EXPECT_EQ(add_filter(d, 0x999, &slot), ENOMEM);
    EXPECT_EQ(slot, 0xffffffffu);
    EXPECT_TRUE(logged(LOG_CRIT, "ae_mfilter: " + name + " limit of " + std::to_string(c.capacity) +
                                     " filters exceeded for 00:00:5e:00:09:99\n"));
    // A freed slot is given again, and leaves every member.
    EXPECT_EQ(del_filter(d, 5, 5), 0);
    EXPECT_FALSE(aetest::ether_ports::has(m0, mac_of(5)));
    EXPECT_FALSE(aetest::ether_ports::has(m1, mac_of(5)));
    mark();
    EXPECT_EQ(del_filter(d, 5, 5), ENOENT) << "not in use";
    EXPECT_TRUE(logged(LOG_CRIT, name + ": no such index 5 for 00:00:5e:00:00:05\n"));
    // The table is full apart from slot 5, so this add succeeds only if the delete really freed
    // that slot.
    EXPECT_EQ(add_filter(d, 0x55, &slot), 0);
    EXPECT_EQ(slot, 5u);
    EXPECT_TRUE(aetest::ether_ports::has(m1, mac_of(0x55)));
  }
  // Slot 20 is beyond a 1 Gbit/s bundle's table; no index at all is too.
  ifd_t *slow = aes_[0];
  mark();
  // A 1 Gbit/s table has slots 0 to 19, so 20 is the first number outside it. The bound has to be
  // checked before the slot is looked up.
  EXPECT_EQ(del_filter(slow, 20, 20), ENOENT);
  EXPECT_TRUE(logged(LOG_CRIT, "ae0: no such index 20 for 00:00:5e:00:00:14\n"));
  EXPECT_EQ(del_filter(slow, 1, 0xffffffffu), ENOENT);
  struct ifd_mfilter_req odd = filter(2, 1);
  EXPECT_EQ(slow->ifd_ops.mfilter(slow, &odd), EINVAL);
  EXPECT_EQ(ae_mfilter(slow, nullptr, nullptr), EINVAL);
  struct ifd_mfilter_req add_only = filter(IFOP_ADD, 1);
  EXPECT_EQ(ae_mfilter(slow, &add_only, nullptr), EINVAL) << "an add needs its result";
}

// An address has to be on all members or on none. The third of four members refuses it; the driver
// then removes it from the two that had taken it, leaves the fourth alone and frees the slot.
TEST_F(if_pfe_ae_info, AddFailingAtAMemberLeavesTheEntryOnNone) {
  ifd_t *d = add("ae0", 745);
  d->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_CREATE;
  std::vector<ifd_t *> m;
  for (int i = 0; i < 4; i++) m.push_back(member(d, i, "ge-0/0/" + std::to_string(i), kGig));
  // Calls made before this point are dropped from the record, so the counts below belong to the
  // one add under test.
  for (ifd_t *x : m) aetest::ether_ports::of(x)->calls.clear();
  // 0 makes the port refuse the next address; -1, used further down, makes it accept again.
  aetest::ether_ports::of(m[2])->refuse_after = 0;
  mark();
  uint32_t slot = 0;
  EXPECT_EQ(add_filter(d, 1, &slot), ENOMEM);
  EXPECT_EQ(slot, 0xffffffffu);
  EXPECT_TRUE(logged(LOG_CRIT, "ae0: ifd_mfilter routine for link failed\n"));
  for (ifd_t *x : m) EXPECT_FALSE(aetest::ether_ports::has(x, mac_of(1))) << x->ifd_name;
  // The two members before it took the address and gave it back; the one
  // after it was never asked.
  for (int i : {0, 1}) {
    const auto &calls = aetest::ether_ports::of(m[i])->calls;
    ASSERT_EQ(calls.size(), 2u) << i;
    EXPECT_EQ(calls[0].op, IFOP_ADD);
    EXPECT_EQ(calls[1].op, IFOP_DELETE);
  }
  EXPECT_TRUE(aetest::ether_ports::of(m[3])->calls.empty());
  // The slot was given back.
  aetest::ether_ports::of(m[2])->refuse_after = -1;
  EXPECT_EQ(add_filter(d, 1, &slot), 0);
  // Slot 1 again, which shows that the failed add did not keep it.
  EXPECT_EQ(slot, 1u);
  for (ifd_t *x : m) EXPECT_TRUE(aetest::ether_ports::has(x, mac_of(1))) << x->ifd_name;

  // A backup engine numbers the entry but leaves the members to the master.
  qrv_cap_p->replica = 1;
  EXPECT_EQ(add_filter(d, 2, &slot), 0);
  EXPECT_EQ(slot, 2u);
  for (ifd_t *x : m) EXPECT_FALSE(aetest::ether_ports::has(x, mac_of(2)));
}

// Checks which member carries packets that the engine sends itself. Without redundancy it is the
// first usable one, slot 1 here because slot 0 is down; with link protection or redundant Ethernet
// it is the active one in slot 2.
TEST_F(if_pfe_ae_info, InternalOutputLeavesByOneMember) {
  ifd_t *d = add("ae0", 746);
  aeifd_t *ae = aeifd_of(d);
  mark();
  // The packet is handed over with the call: the output routine frees it on failure too, so the
  // test must not free it.
  struct mbuf *pkt = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(pkt, nullptr);
  EXPECT_EQ(d->ifd_ops.output(d, pkt), ENETDOWN) << "the packet is freed";
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_ae_ttp_output: ENETDOWN!!\n"));

  ifd_t *a = member(d, 0, "ge-0/0/0", kGig, IFDS_DOWN), *b = member(d, 1, "ge-0/0/1", kGig),
        *c = member(d, 2, "ge-0/0/2", kGig);
  ae->ae_links[2].aec_active = 1;
  const struct {
    const char *what;
    uint8_t protect, reth;
    ifd_t *want;
  } cases[] = {
      {"first usable member", 0, 0, b},
      {"link protection: the active member", 1, 0, c},
      {"redundant Ethernet: the active member", 0, 1, c},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ae->ae_agg_config[9] = k.protect;
    ae->ae_reth = k.reth;
    EXPECT_EQ(ae_output_link(d), k.want);
  }
  (void)a;

  // A locally sent packet counts on the member unit it leaves by.
  ae->ae_agg_config[9] = 1;
  ae->ae_reth = 0;
  struct iflconfig_req req = {};
  req.ilr_index = 7460;
  ifl_t *bu = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &req, &bu), 0);
  ifl_t *ub = h_->unit(b, 0, 7461), *uc = h_->unit(c, 0, 7462);
  std::array<uint8_t, IFD_STATS_SIZE> sb = {}, sc = {};
  ub->ifl_stats = sb.data();
  uc->ifl_stats = sc.data();
  // The unit's member array has the same numbering as the link table, so slot 2 here belongs to
  // the active link in slot 2.
  bu->ifl_agg.members[1] = ub;
  bu->ifl_agg.members[2] = uc;
  ae_incr_local_output_stats(bu, 1500);
  uint64_t packets, bytes_out;
  memcpy(&packets, sc.data() + IFSTAT_OPACKETS, 8);
  memcpy(&bytes_out, sc.data() + IFSTAT_OBYTES, 8);
  EXPECT_EQ(packets, 1u);
  EXPECT_EQ(bytes_out, 1500u);
  EXPECT_EQ(sb, (std::array<uint8_t, IFD_STATS_SIZE>{})) << "only the active member's unit";
  // The counters are local arrays and the member units were never joined, so both links are undone
  // before the test ends and TearDown deletes the bundle unit.
  bu->ifl_agg.members[1] = bu->ifl_agg.members[2] = nullptr;
  ub->ifl_stats = uc->ifl_stats = nullptr;
}

// Follows a remote-chassis value from its TLV through the replication record to a forwarding
// engine. Two different values queue two messages, with the repeated one dropped, and the engine
// gets them in the order in which they were set, not just the latest.
TEST_F(if_pfe_ae_info, RemoteChassisValueReachesTheEngines) {
  struct pfe_peer *p = engine();
  add_req r(0, AE_PORTTYPE_FAB, IFM_FPC_NONE, 747);
  ifd_t *fab = nullptr;
  ASSERT_EQ(ae_ifd_add(nullptr, IFOP_ADD, 4, "fab0", &r.req, &fab), 0);
  aes_.push_back(fab);
  ASSERT_NE(fab->ifd_ifstate, nullptr);
  const std::array<uint8_t, 8> one = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const std::array<uint8_t, 8> two = {9, 9, 9, 9, 9, 9, 9, 1};
  // A value queues a change; the same value again queues nothing.
  const struct {
    const std::array<uint8_t, 8> *value;
    int queued;
  } steps[] = {{&one, 1}, {&one, 1}, {&two, 2}};
  for (const auto &s : steps) {
    ASSERT_EQ(tlv202(fab, *s.value), 0);
    EXPECT_EQ(queued(fab), s.queued);
  }
  EXPECT_EQ(memcmp(aeifd_of(fab)->ae_remote_chassis, two.data(), 8), 0);

  // The device update hands both to the engine, in order, as stored.
  ASSERT_EQ(if_pfe_ae_ifdupdate(fab, p, IFOP_CHANGE), 0);
  std::vector<tnp_peer::ifm_msg> msgs = got();
  ASSERT_EQ(msgs.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(msgs[i].subtype, 174);
    EXPECT_TRUE(msgs[i].faults.empty());
    EXPECT_EQ(msgs[i]["ifd"], 747u);
    const std::array<uint8_t, 8> &want = i == 0 ? one : two;
    EXPECT_EQ(msgs[i].raw.at("chassis"), bytes(want.begin(), want.end()));
  }
  EXPECT_EQ(if_pfe_ae_ifdupdate(fab, p, IFOP_CHANGE), 0);
  EXPECT_TRUE(got().empty()) << "each record reaches a peer once";

  // A device configured through TLVs queues its value again first.
  fab->ifd_status |= 0x4000;
  ASSERT_EQ(if_pfe_ae_ifdupdate(fab, p, IFOP_CHANGE), 0);
  msgs = got();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].raw.at("chassis"), bytes(two.begin(), two.end()));
  fab->ifd_status &= ~0x4000u;

  // A peer that does not take the message gets nothing; an ae device has
  // nothing to send; a device without driver state is refused.
  p->peer_rcv_table[PFE_RCV_IFM_CODES + 174] = 0;
  // The value differs from the stored one, so a change is queued; that nothing arrives is
  // therefore due to the peer's receive table.
  ASSERT_EQ(tlv202(fab, one), 0);
  EXPECT_EQ(if_pfe_ae_ifdupdate(fab, p, IFOP_CHANGE), 0);
  EXPECT_TRUE(got().empty());
  ifd_t *ae = add("ae0", 748);
  EXPECT_EQ(ae->ifd_ops.ifdupdate, reinterpret_cast<void *>(if_pfe_ae_ifdupdate));
  EXPECT_EQ(if_pfe_ae_ifdupdate(ae, p, IFOP_CHANGE), 0);
  void *st = ae->ifd_pfe->drv_state;
  ae->ifd_pfe->drv_state = nullptr;
  EXPECT_EQ(if_pfe_ae_ifdupdate(ae, p, IFOP_CHANGE), EINVAL);
  ae->ifd_pfe->drv_state = st;
}

// The steps build on each other, each starting from the store the one before left. Type 32 in the
// first list is not a redundancy TLV and is not kept. In the last step the first TLV is refused
// and the second still applied, so EINVAL does not mean that nothing changed.
TEST_F(if_pfe_ae_info, BackupKeepsTheRethTlvsOfUnitRequests) {
  ifd_t *d = add("reth0", 749);
  struct iflconfig_req ureq = {};
  ureq.ilr_index = 7490;
  ifl_t *u = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &ureq, &u), 0);
  auto &s = aeifl_of(u)->ael_reth_tlvs;
  // Each step's TLV list, the result and the store after it.
  const struct {
    std::vector<uint8_t> tlvs;
    int result;
    std::vector<uint8_t> store;
  } steps[] = {
      {{197, 0, 5, 0, 1, 0, 0, 0, 32, 0, 4, 0}, 0, {197, 0, 5, 0, 1, 0, 0, 0}},
      {{198, 0, 5, 0, 2, 0, 0, 0}, 0, {197, 0, 5, 0, 1, 0, 0, 0, 198, 0, 5, 0, 2, 0, 0, 0}},
      {{197, 0, 5, 0, 9, 0, 0, 0}, 0, {197, 0, 5, 0, 9, 0, 0, 0, 198, 0, 5, 0, 2, 0, 0, 0}},
      // Another length is refused; the TLV after it is still kept.
      {{197, 0, 6, 0, 3, 3, 0, 0, 198, 0, 5, 0, 4, 0, 0, 0},
       EINVAL,
       {197, 0, 5, 0, 9, 0, 0, 0, 198, 0, 5, 0, 4, 0, 0, 0}},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.tlvs.size());
    std::vector<uint8_t> block = st.tlvs;
    struct ifd_devinfo_buf info = {block.data(), static_cast<uint16_t>(block.size()), IFINFO_TLVS};
    struct iflconfig_req req = {};
    req.ilr_info = &info;
    EXPECT_EQ(if_pfe_reth_ifl_tlv_config(d, u, &req), st.result);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(std::vector<uint8_t>(s.buf, s.buf + s.len), st.store);
  }
  // A stored entry whose length is below a header ends the search: the
  // TLV goes after it.
  s.buf[2] = 2;
  uint8_t again[] = {197, 0, 5, 0, 5, 0, 0, 0};
  struct ifd_devinfo_buf info = {again, sizeof again, IFINFO_TLVS};
  struct iflconfig_req req = {};
  req.ilr_info = &info;
  EXPECT_EQ(if_pfe_reth_ifl_tlv_config(d, u, &req), 0);
  EXPECT_EQ(s.len, 24);
  EXPECT_EQ(s.buf[20], 5);
}

// A unit's information is the common part and then its redundancy TLVs:
// the stored block when the unit has one, else a reth device's group and
// active chassis; written only when the buffer holds them.
TEST_F(if_pfe_ae_info, UnitInformationEndsWithTheRedundancyTlvs) {
  ifd_t *d = add("reth2", 752);
  struct iflconfig_req ureq = {};
  ureq.ilr_index = 7520;
  ifl_t *u = nullptr;
  ASSERT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &ureq, &u), 0);
  ASSERT_NE(d->ifd_ops.iflinfo, nullptr) << "the device's unit-information slot";
  // The size of the part common to all drivers, asked for without a buffer. The checks below work
  // relative to it, so they do not depend on how large that part is.
  const int common = if_pfe_linfo(IFOP_GET, u, nullptr);
  ASSERT_GE(common, 0);
  // Calls through the device's own operation slot with kind 0 and gives back the kind the driver
  // filled in. The needed length comes back through len.
  auto info_of = [&](std::vector<uint8_t> &buf, int *len) {
    struct ifd_devinfo_buf info = {buf.data(), static_cast<uint16_t>(buf.size()), 0};
    *len = d->ifd_ops.iflinfo(u, &info);
    return info.idb_kind;
  };
  std::vector<uint8_t> buf(static_cast<size_t>(common) + 64, 0xee);
  int len = 0;
  aeifd_of(d)->ae_reth = 0;
  (void)info_of(buf, &len);
  EXPECT_EQ(len, common) << "an aggregated-Ethernet device adds nothing";

  aeifd_of(d)->ae_reth = 1;
  aeifd_of(d)->ae_rg = 3;
  aeifd_of(d)->ae_active_chassis = 2;
  // Two TLVs of length 5, each padded to 8 bytes, make the 16.
  EXPECT_EQ(if_pfe_agg_iflinfo(IFOP_GET, u, nullptr), common + 16) << "sized without a buffer";
  EXPECT_EQ(info_of(buf, &len), IFINFO_TLVS);
  EXPECT_EQ(len, common + 16);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + common, buf.begin() + common + 16),
            (std::vector<uint8_t>{197, 0, 5, 0, 3, 0, 0, 0, 198, 0, 5, 0, 2, 0, 0, 0}));

  uint8_t tlvs[] = {197, 0, 5, 0, 9, 0, 0, 0, 198, 0, 5, 0, 1, 0, 0, 0};
  struct ifd_devinfo_buf req_info = {tlvs, sizeof tlvs, IFINFO_TLVS};
  struct iflconfig_req req = {};
  req.ilr_info = &req_info;
  ASSERT_EQ(if_pfe_reth_ifl_tlv_config(d, u, &req), 0);
  std::fill(buf.begin(), buf.end(), 0xee);
  (void)info_of(buf, &len);
  EXPECT_EQ(len, common + 16);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + common, buf.begin() + common + 16),
            std::vector<uint8_t>(tlvs, tlvs + sizeof tlvs))
      << "the stored block wins over the device's values";

  // Room for one of the two TLVs. The driver writes neither and still returns the full length, so
  // the caller learns how large a buffer to bring.
  std::vector<uint8_t> small(static_cast<size_t>(common) + 8, 0xee);
  (void)info_of(small, &len);
  EXPECT_EQ(len, common + 16) << "the length it needs";
  EXPECT_EQ(std::vector<uint8_t>(small.begin() + common, small.end()), std::vector<uint8_t>(8, 0xee))
      << "nothing written beyond the buffer";
  aeifd_of(d)->ae_reth = 0;
}

// Under link protection, an add or change message for a member's family says whether that member
// is active. The answer goes into one index object as kind 5, slot 15 and value 1 or 0, and takes
// no room in the window. Deletes, gets, backup engines and other families leave the object empty.
TEST_F(if_pfe_ae_info, MemberFamilyInformationUnderLinkProtection) {
  ifd_t *d = add("ae0", 750);
  aeifd_t *ae = aeifd_of(d);
  ifd_t *a = member(d, 0, "ge-0/0/0", kGig), *b = member(d, 1, "ge-0/0/1", kGig);
  ae->ae_links[1].aec_active = 1;
  iff_t *fa = h_->family(h_->unit(a, 0, 7500), 45), *fb = h_->family(h_->unit(b, 0, 7501), 45);
  iff_t *inet = h_->family(h_->unit(b, 1, 7502), 2);
  // The Ethernet family information of a message of op, as a family
  // message builds it: the index objects, and the window's length.
  const struct {
    const char *what;
    iff_t *iff;
    uint8_t protect;
    int op;
    bool backup;
    std::array<uint32_t, 3> want;
  } cases[] = {
      {"active member", fb, 1, IFOP_ADD, false, {5, 15, 1}},
      {"other member", fa, 1, IFOP_ADD, false, {5, 15, 0}},
      {"change", fb, 1, IFOP_CHANGE, false, {5, 15, 1}},
      {"delete", fb, 1, IFOP_DELETE, false, {0, 0, 0}},
      {"get", fb, 1, IFOP_GET, false, {0, 0, 0}},
      {"backup engine", fb, 1, IFOP_ADD, true, {0, 0, 0}},
      {"no link protection", fb, 0, IFOP_ADD, false, {0, 0, 0}},
      {"not the member family", inet, 1, IFOP_ADD, false, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ae->ae_agg_config[9] = c.protect;
    qrv_cap_p->replica = c.backup ? 1 : 0;
    // Both role fields are turned together so that the engine looks like a backup in either. The
    // last case is a master again, and the two lines after the loop set the same for TearDown.
    qrv_cap_p->re_master = c.backup ? 0 : 1;
    std::array<struct if_idx_obj, 22> objs = {};
    uint8_t data[64] = {};
    struct ifd_devinfo_buf win = {data, 0, 0};
    EXPECT_EQ(ether_iffinfo(c.op, c.iff, nullptr, nullptr), 0) << "no room asked";
    EXPECT_EQ(ether_iffinfo(c.op, c.iff, &win, objs.data()), 0);
    const struct if_idx_obj &o = objs[AE_IFF_OBJ_ACTIVE];
    EXPECT_EQ((std::array<uint32_t, 3>{o.io_kind, o.io_slot, o.io_value}), c.want);
    for (size_t i = 0; i < objs.size(); i++)
      if (i != AE_IFF_OBJ_ACTIVE) EXPECT_EQ(objs[i].io_kind, 0u) << "object " << i;
    EXPECT_EQ(win.idb_len, 0) << "no bytes in the window";
  }
  qrv_cap_p->replica = 0;
  qrv_cap_p->re_master = 1;
}

// ---- statistics ----

// A bundle unit of ae0 with two queues, whose members sit in link slots 0
// and 2 with units of their own, each with a queue-statistics set.
class if_pfe_ae_stats : public IfPfeAe {
 protected:
  void SetUp() override {
    IfPfeAe::SetUp();
    lacp_vars_ = lacp_system_vars;
    d_ = add("ae0", 720);
    ASSERT_NE(d_, nullptr);
    // Comes before the forwarding side is added, which sizes the unit's queue blocks from it.
    d_->ifd_pfe->queues = 2;
    struct iflconfig_req req = {};
    req.ilr_index = 7200;
    ASSERT_EQ(ae_iflconfig(d_, nullptr, IFOP_ADD, &req, &bu_), 0);
    ASSERT_EQ(if_pfe_ae_iflconfig(bu_, IFOP_ADD, &req), 0);
    for (int slot : {0, 2}) {
      ifd_t *m = member(d_, slot, "ge-0/0/" + std::to_string(slot), kGig, 0, AE_MUX_COLLECTING_DISTRIBUTING);
      ifl_t *u = h_->unit(m, 0, 7201u + static_cast<uint32_t>(slot));
      ASSERT_EQ(if_pfe_ifl_add(u), 0);
      ASSERT_EQ(if_pfe_ifl_qstats_alloc(u->ifl_pfe, 2, 2), 0);
      bu_->ifl_agg.members[slot] = u;
      units_[slot] = u;
    }
  }
  void TearDown() override {
    // The members are taken off the bundle unit first, because they were never joined and the
    // delete in the base TearDown should find none.
    for (ifl_t *&u : bu_->ifl_agg.members) u = nullptr;
    // The counters a completed round made for the unit.
    for (uint8_t **s : {&bu_->ifl_stats, &bu_->ifl_stats2})
      if (*s != nullptr) {
        kern_free(*s, M_IFSTAT);
        *s = nullptr;
      }
    for (ifl_t *u : units_)
      if (u != nullptr) (void)if_pfe_iflconfig_delete(u);
    lacp_system_vars = lacp_vars_;
    IfPfeAe::TearDown();
  }
  aeifd_t *ae() const { return aeifd_of(d_); }
  // The collection as the engines left it: members 0 and 2 present.
  void collected() {
    struct agg_stats_block &c = bu_->ifl_agg.stats->collecting;
    c = {};
    for (int slot : {0, 2}) {
      c.member[slot].word0 = 1;
      c.member[slot].word1 = units_[slot]->ifl_index;
    }
  }
  const uint8_t *reported(int slot) const {
    return reinterpret_cast<const uint8_t *>(&bu_->ifl_agg.stats->reported.member[slot]);
  }
  // Copies a value out of a record at a byte offset. memcpy avoids any demand on alignment and
  // lets the tests state the layout as plain offsets.
  template <typename T>
  static T at(const uint8_t *rec, size_t off) {
    T v;
    memcpy(&v, rec + off, sizeof v);
    return v;
  }

  ifd_t *d_ = nullptr;
  ifl_t *bu_ = nullptr;
  ifl_t *units_[3] = {};
  struct lacp_system_vars lacp_vars_ = {};
};

// Checks the driver's hooks and the plain cases of the request: an unknown class gives -1, kinds
// up to 3 give 0 and fill nothing, and a unit whose statistics area is gone gives -1.
TEST_F(if_pfe_ae_stats, TheDeviceReportsThroughTheDriver) {
  EXPECT_EQ(d_->ifd_ops.stat, if_pfe_ae_stat);
  EXPECT_EQ(if_pfe_ae_driver.iflstat_ipc, if_pfe_ae_iflstat_ipc);
  ASSERT_NE(bu_->ifl_agg.stats, nullptr) << "the unit's bundle statistics area";
  struct ifallstats rec = {};
  EXPECT_EQ(if_pfe_ae_stat(d_, 4, bu_, 9, &rec), -1) << "an unknown class";
  EXPECT_EQ(if_pfe_ae_stat(d_, 3, bu_, 0, &rec), 0) << "kinds up to 3 fill nothing";
  EXPECT_EQ(rec.ias_tlv_len, 0);
  EXPECT_EQ(if_pfe_ae_stat(d_, 3, nullptr, 0, &rec), 0);
  EXPECT_EQ(ae_ifd_get_traffic_stats(3, 0, &rec, d_), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_ae_ifdstat_ipc(d_, nullptr, 0), 0) << "device replies carry nothing for the driver";
  const int64_t held = kmem::blocks(M_IFLOGICAL);
  EXPECT_EQ(if_pfe_ae_iflconfig(bu_, IFOP_DELETE, nullptr), 0);
  EXPECT_EQ(bu_->ifl_agg.stats, nullptr);
  EXPECT_LT(kmem::blocks(M_IFLOGICAL), held) << "the area goes with the unit's forwarding side";
  EXPECT_EQ(if_pfe_ae_stat(d_, 4, bu_, 0, &rec), -1) << "no area: the unit is not reported";
}

// Member records carry the LACP state of their link-table entries; without
// LACP, as if every port were current and collecting and distributing.
TEST_F(if_pfe_ae_stats, MemberRecordsCarryTheirLinksLacpState) {
  lacp_system_vars.prio = 0x8001;
  memcpy(lacp_system_vars.addr, "\x02\x11\x22\x33\x44\x55", 6);
  for (int slot : {0, 2}) {
    struct ae_child &c = ae()->ae_links[slot];
    // Counter k of slot s gets 100 * s + k + 1, so slot 2 has 201 to 212. Each value tells both
    // its slot and its number, and a mix-up of either would show.
    for (int k = 0; k < 12; k++) c.aec_lacp_counters[k] = 100u * static_cast<uint32_t>(slot) + static_cast<uint32_t>(k) + 1;
    c.aec_actor_port = static_cast<uint16_t>(0x100 + slot);
    c.aec_actor_port_prio = 0x7f;
    c.aec_actor_key = 0x2a;
    struct lacp_port_options port = {};
    port.partner_sys_prio = 0x1234;
    memcpy(port.partner_sys, "\x00\x05\x85\xaa\xbb\xcc", 6);
    port.partner_port = static_cast<uint16_t>(0x200 + slot);
    port.partner_port_prio = 0x80;
    port.partner_key = 0x77;
    port.actor_state = 0x3d;
    port.partner_state = 0x3f;
    port.rx_state = 4;
    port.periodic_state = 2;
    // The partner's values are stored as the raw options record last received, and the report has
    // to take them from there.
    memcpy(c.aec_lacp, &port, sizeof port);
  }
  // Slot 0 keeps the collecting and distributing state from SetUp. A different value here shows
  // that each record gets its own member's state.
  ae()->ae_links[2].aec_mux_state = 2;
  const struct {
    uint16_t mode;
    bool lacp;
  } cases[] = {{AE_LACP_OFF, false}, {AE_LACP_ACTIVE, true}, {AE_LACP_PASSIVE, true}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.mode);
    ae()->aeifd_lacp.options.mode = k.mode;
    collected();
    if_pfe_ae_iflstat_post_proc(bu_, nullptr);
    for (int slot : {0, 2}) {
      SCOPED_TRACE(slot);
      const uint8_t *r = reported(slot);
      EXPECT_EQ(at<uint32_t>(r, 4), units_[slot]->ifl_index);
      // Counters 1 to 8 lie at offsets 64 to 95 and are reported in every mode. Counters 9 to 12,
      // from offset 96 on, are filled only under LACP.
      for (int i = 0; i < 8; i++) EXPECT_EQ(at<uint32_t>(r, 64 + 4 * i), 100u * slot + i + 1) << "counter " << i + 1;
      EXPECT_EQ(r[112], k.mode);
      if (!k.lacp) {
        // Without LACP, offsets 96 to 141 are 0 apart from the mode at 112, even though the link
        // entry holds values for all of them. The five bytes that follow get fixed values, ending
        // in mux state 3.
        for (size_t off = 96; off < 142; off++)
          if (off != 112) EXPECT_EQ(r[off], 0) << "offset " << off;
        EXPECT_EQ(std::vector<uint8_t>(r + 142, r + 147), (std::vector<uint8_t>{0, 0, 5, 0, 3}));
        continue;
      }
      for (int i = 0; i < 4; i++) EXPECT_EQ(at<uint32_t>(r, 96 + 4 * i), 100u * slot + i + 9) << "counter " << i + 9;
      EXPECT_EQ(at<uint16_t>(r, 114), 0x8001);
      EXPECT_EQ(memcmp(r + 116, "\x02\x11\x22\x33\x44\x55", 6), 0);
      EXPECT_EQ(at<uint16_t>(r, 122), 0x100 + slot);
      EXPECT_EQ(at<uint16_t>(r, 124), 0x7f);
      EXPECT_EQ(at<uint16_t>(r, 126), 0x2a);
      EXPECT_EQ(at<uint16_t>(r, 128), 0x1234) << "the partner as last received";
      EXPECT_EQ(memcmp(r + 130, "\x00\x05\x85\xaa\xbb\xcc", 6), 0);
      EXPECT_EQ(at<uint16_t>(r, 136), 0x200 + slot);
      EXPECT_EQ(at<uint16_t>(r, 138), 0x80);
      EXPECT_EQ(at<uint16_t>(r, 140), 0x77);
      EXPECT_EQ(std::vector<uint8_t>(r + 142, r + 147),
                (std::vector<uint8_t>{0x3d, 0x3f, 4, 2, static_cast<uint8_t>(slot == 0 ? 3 : 2)}));
    }
    EXPECT_EQ(bu_->ifl_agg.stats->reported.member[1].word0, 0u);
    EXPECT_EQ(reported(1)[146], 0) << "a slot no engine named stays empty";
  }
}

// The unit's queue counters are its members' summed afresh at every
// completion; a member with more queues than the bundle is left out.
TEST_F(if_pfe_ae_stats, QueueCountersAreSummedOverTheMembers) {
  struct if_pfe_ifl_qstats *q = bu_->ifl_pfe->qstats;
  ASSERT_NE(q, nullptr);
  // A stale value the summing has to clear. If the blocks were not zeroed first, the result would
  // be 1021 instead of 22.
  q->egress->qb_q[0].qc_counter[0] = 999;  // what an earlier round left
  auto member_q = [&](int slot) { return units_[slot]->ifl_pfe->qstats; };
  for (int slot : {0, 2}) {
    member_q(slot)->egress->qb_q[0].qc_counter[0] = 10u + static_cast<uint64_t>(slot);
    // Slot 0 gets 1000 and slot 2 gets 3000, in another queue and another counter than the line
    // before, so that more than the first cell is covered.
    member_q(slot)->egress->qb_q[1].qc_counter[2] = 1000u * (static_cast<uint64_t>(slot) + 1);
    member_q(slot)->ingress_saved->qb_q[1].qc_level[3][3] = 7;
  }
  collected();
  if_pfe_ae_iflstat_post_proc(bu_, nullptr);
  EXPECT_EQ(q->egress->qb_q[0].qc_counter[0], 10u + 12u);
  EXPECT_EQ(q->egress->qb_q[1].qc_counter[2], 1000u + 3000u) << "every counter is summed";
  EXPECT_EQ(q->ingress_saved->qb_q[1].qc_level[3][3], 14u);
  EXPECT_EQ(q->egress->qb_count, 2) << "the blocks keep their queue count";

  // A member of more queues than the bundle holds is not added.
  if_pfe_ifl_qstats_free(units_[2]->ifl_pfe);
  ASSERT_EQ(if_pfe_ifl_qstats_alloc(units_[2]->ifl_pfe, 4, 0), 0);
  member_q(2)->egress->qb_q[0].qc_counter[0] = 500;
  collected();
  if_pfe_ae_iflstat_post_proc(bu_, nullptr);
  EXPECT_EQ(q->egress->qb_q[0].qc_counter[0], 10u);
  // Slot 2 contributed 7 to the earlier 14. The new set is left out of the ingress sum as well as
  // out of the egress sum.
  EXPECT_EQ(q->ingress_saved->qb_q[1].qc_level[3][3], 7u);
}

// The reply: the reported and baseline blocks, then the queue TLVs only
// when the device keeps queue statistics, the ingress pair only when a
// member queues ingress traffic.
TEST_F(if_pfe_ae_stats, QueueTlvsFollowTheDevicesOptions) {
  using tlv_list = std::vector<std::pair<uint16_t, uint16_t>>;
  // Two queues of 240 bytes each and a head of 12 make 492.
  constexpr uint16_t kBlock = 240 * 2 + 12;
  const struct {
    uint16_t options;
    uint16_t caps;  // the members' third capability word
    tlv_list want;
  } cases[] = {
      {0x0000, 0x10, {{67, 2520}, {68, 2520}}},
      {0x0001, 0x10, {{67, 2520}, {68, 2520}}},
      {0x4000, 0x00, {{67, 2520}, {68, 2520}, {179, 8}, {107, kBlock}, {108, kBlock}}},
      {0x0010, 0x10,
       {{67, 2520}, {68, 2520}, {179, 8}, {107, kBlock}, {108, kBlock}, {173, kBlock}, {174, kBlock}}},
      {0x0400, 0x10,
       {{67, 2520}, {68, 2520}, {179, 8}, {107, kBlock}, {108, kBlock}, {173, kBlock}, {174, kBlock}}},
  };
  // The size fixed when the forwarding side was added: 480 * 2 * 2 + 5096 = 7016. The fullest
  // reply takes just that, 2520 * 2 + 8 + 492 * 4.
  std::vector<uint8_t> buf(bu_->ifl_pfe->tlv_stat_size);
  bu_->ifl_pfe->qstats->flags = 0xa5a5;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.options);
    d_->ifd_options = k.options;
    for (int slot : {0, 2}) media(ae()->ae_links[slot].aec_ifd)->med_f25 = k.caps;
    struct ifallstats rec = {};
    rec.ias_block = buf.data();
    ASSERT_EQ(if_pfe_ae_stat(d_, 4, bu_, 0, &rec), 0);
    tlv_list got;
    uint32_t total = 0;
    for (uint32_t pos = 0; pos + 4 <= rec.ias_tlv_len;) {
      uint16_t head[2];
      memcpy(head, rec.ias_tlv + pos, sizeof head);
      got.push_back({head[0], head[1]});
      // A length below the 4-byte head would stop the walk from moving on, so it ends here and the
      // comparison with the expected list reports it.
      if (head[1] < 4) break;
      if (head[0] == 179) EXPECT_EQ(at<uint32_t>(rec.ias_tlv + pos, 4), 0xa5a5u) << "the set's word";
      pos += head[1];
      total += head[1];
    }
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(rec.ias_tlv_len, total) << "the reply length sums every TLV";
    EXPECT_LE(total, buf.size());
  }
}

// Member units are asked in slot order before the unit itself; the first
// request that fails ends the round with its error.
TEST_F(if_pfe_ae_stats, AFailingMemberRequestStopsTheUnitsRound) {
  std::vector<uint8_t> buf(bu_->ifl_pfe->tlv_stat_size);
  struct ifallstats rec = {};
  rec.ias_block = buf.data();
  ifd_t *dev = units_[2]->ifl_dev;
  // The device pointer is put back right after the call, since later requests and the teardown
  // need it.
  units_[2]->ifl_dev = nullptr;  // a member unit no device carries
  EXPECT_EQ(if_pfe_ae_stat(d_, 4, bu_, 0, &rec), ENODEV);
  units_[2]->ifl_dev = dev;
  EXPECT_NE(units_[0]->ifl_pfe->stats_inprog, nullptr) << "the member in slot 0 was asked";
  EXPECT_EQ(bu_->ifl_pfe->stats_inprog, nullptr) << "the unit's own request was not sent";
  EXPECT_EQ(bu_->ifl_pfe->stats_req, nullptr) << "nothing pending";
  EXPECT_EQ(rec.ias_tlv_len, 0);
  ASSERT_EQ(if_pfe_ae_stat(d_, 4, bu_, 0, &rec), 0);
  EXPECT_NE(bu_->ifl_pfe->stats_inprog, nullptr);
  // Two blocks of 2520 bytes. The second attempt works without any repair, so the failed round
  // left nothing that blocks a new one.
  EXPECT_EQ(rec.ias_tlv_len, 5040) << "the two blocks";
}

// One member that queues ingress traffic is enough. A member qualifies by bit 0x10 of its
// capability word, or by port type 29 even without that bit. 0x0f and 0xef have all the
// neighbouring bits set but not 0x10, so the test is for that single bit.
TEST_F(if_pfe_ae_stats, IngressQueueingIsAnyMembersBelowTheLinkLimit) {
  const struct {
    uint16_t caps0, caps2;
    uint16_t porttype2;
    int links;
    int want;
  } cases[] = {
      {0, 0, 5, 8, 0},    {0x10, 0, 5, 8, 1}, {0, 0x10, 5, 8, 1},
      {0, 0, 29, 8, 1},   {0, 0x10, 5, 2, 0} /* slot 2 beyond the limit */,
      {0x0f, 0xef, 5, 8, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.caps0 << " " << k.caps2 << " " << k.porttype2 << " " << k.links);
    // A limit of 2 covers slots 0 and 1, so the capable member in slot 2 is not looked at and the
    // answer is 0.
    agg_max_links = k.links;
    media(ae()->ae_links[0].aec_ifd)->med_f25 = k.caps0;
    media(ae()->ae_links[2].aec_ifd)->med_f25 = k.caps2;
    // Set in each row, so that the type 29 of one row does not carry over to those after it.
    ae()->ae_links[2].aec_ifd->ifd_porttype = k.porttype2;
    EXPECT_EQ(if_pfe_ae_ingress_q_supported(d_), k.want);
  }
  agg_max_links = 8;
}

}  // namespace
}  // namespace tnpt
