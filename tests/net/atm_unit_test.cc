// ATM logical units through the interface layer's unit requests: the
// refusals of an add and that they leave nothing behind, the VC each kind
// of unit gets and gives back, changes, the family dispatch, cross-connect
// down reports and a device's families going down. Virtual paths on the
// same device: adds, refusals, lookups in key order, the F4 VC on the
// management unit and the VCs on a path's list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "if_tst.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "idl/ifopt_atm_idl.h"
#include "idl/ifstats_idl.h"
#include "idl/ifvc_idl.h"
#include "net/if_atm.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_link_dev_calls.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "net/if_pointchange.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"

extern bool to_backup;  // atm_oam_test.cc: peer_re_process answers as for the backup engine

namespace {

using bytes = std::vector<uint8_t>;

// One request the layer made of the device's VC action. Calls are kept in order, so a test can
// check which action came first or last, how many there were, and that a refused request never got
// as far as the device.
struct action_call {
  int action;
  uint32_t vpci;
};
std::vector<action_call> actions;
// Units the layer told the device to take down (1) or bring up, by unit number and in the order of
// the calls, so a sweep over several units can be compared as one list.
std::vector<std::pair<uint32_t, int>> downs;  // unit, down
// Settings the stub device reads at the moment of each call. They are globals and keep their value
// from one step to the next, so a test that sets one to force a refusal has to put it back before
// it expects success; SetUp resets them between tests.
int port = 0x12, caps = 0, action_result = 0;

// Fills in the cookie key only, joining the four cookie bytes into one word. For another kind of
// key it still returns 0 but leaves dst as the caller had it.
int key_from(ifd_t *, int, int, const void *src, int what, void *dst) {
  if (what == ATM_KEY_COOKIE) {
    uint32_t k = atm_cookie_word(static_cast<const uint8_t *>(src));
    memcpy(dst, &k, 4);
  }
  return 0;
}
// The call is recorded before the result is decided, so a refused action still shows up in the
// list. With action_result set, every action fails with that error and the cookie is left as it
// was.
int vpci_action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *, int action) {
  actions.push_back({action, vpci});
  if (action_result != 0) return action_result;
  if (action == ATM_VPCI_INDEX) {
    // Packs the VPI directly above 12 bits of VCI: VPCI 0x00010020 has VCI 0x020 and VPI 1, which
    // gives 0x020 | 0x1000 = 0x1020. VC information tests rely on that number.
    const uint32_t i = (vpci & 0xfff) | ((vpci >> 16) & 0xff) << 12;
    cookie[0] = 0;
    cookie[1] = static_cast<uint8_t>(i >> 16);
    cookie[2] = static_cast<uint8_t>(i >> 8);
    cookie[3] = static_cast<uint8_t>(i);
  }
  if (action == ATM_VPCI_ADD || action == ATM_CRPORT_ADD) {
    // The cookie is the VPCI with the VPI moved up a byte.
    const uint32_t c = (vpci & 0xffff) | ((vpci >> 16) & 0xff) << 16 | 0x01000000;
    // Stored most significant byte first: VPCI 0x00030040 becomes 01 03 00 40. The constant top
    // byte keeps the cookie nonzero even for VPCI 0, so a unit whose stored cookie is 0 can be
    // recognised as having no VC.
    cookie[0] = static_cast<uint8_t>(c >> 24);
    cookie[1] = static_cast<uint8_t>(c >> 16);
    cookie[2] = static_cast<uint8_t>(c >> 8);
    cookie[3] = static_cast<uint8_t>(c);
  }
  return 0;
}
int port_type(ifd_t *) { return port; }
int capable(ifd_t *, int c) { return (caps & c) != 0; }
void ifl_down(ifd_t *, ifl_t *ifl, int down) { downs.emplace_back(ifl->ifl_subunit, down); }
int hdr_len(ifd_t *) { return 4; }

// The operations most tests run with. Members not named here are null, which stands for a device
// without that operation. A test that needs one more copies the table into a local, sets the
// member and points the device at the copy.
const struct atm_ifd_ops kOps = {.hdr_len = hdr_len,
                                 .capable = capable,
                                 .vpci_action = vpci_action,
                                 .key_from = key_from,
                                 .port_type = port_type,
                                 .ifl_down = ifl_down};

// An ATM link address: type 37, no name, the VPCI and the VC parameters.
struct atm_addr {
  bytes b;
  // Builds 12 header bytes, the VPCI in big-endian order and then the parameters. The length byte
  // normally says 4 plus the parameters, but alen can claim something else: 3 makes the header
  // understate the 16 bytes present, while 157 pads the buffer with zeros to 169 bytes, so that
  // code trusting the claimed length still reads memory that belongs to the buffer.
  atm_addr(uint32_t vpci, const bytes &vinfo = {}, int alen = -1) {
    const int a = alen >= 0 ? alen : 4 + static_cast<int>(vinfo.size());
    b.assign(12, 0);
    b[1] = 18;  // link addresses
    b[8] = 37;
    b[10] = static_cast<uint8_t>(a);
    b.push_back(static_cast<uint8_t>(vpci >> 24));
    b.push_back(static_cast<uint8_t>(vpci >> 16));
    b.push_back(static_cast<uint8_t>(vpci >> 8));
    b.push_back(static_cast<uint8_t>(vpci));
    b.insert(b.end(), vinfo.begin(), vinfo.end());
    if (static_cast<int>(b.size()) < 12 + a) b.resize(static_cast<size_t>(12 + a), 0);
    // The total length has one byte to live in, so it is capped at 255 instead of wrapping to a
    // small number.
    b[0] = static_cast<uint8_t>(b.size() > 255 ? 255 : b.size());
  }
  struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(b.data()); }
};

// A full-size parameter block in which everything not passed in is zero. The flags go in low byte
// first, so 0x0240 is stored as 40 02; the two rates are copied in host byte order.
bytes vinfo(uint16_t flags, uint8_t tclass = 0, uint32_t peak = 0, uint32_t sustain = 0) {
  bytes v(ATM_VC_PARAMS_LEN, 0);
  v[0] = static_cast<uint8_t>(flags);
  v[1] = static_cast<uint8_t>(flags >> 8);
  v[ATM_VINFO_CLASS] = tclass;
  memcpy(&v[ATM_VINFO_PEAK], &peak, 4);
  memcpy(&v[ATM_VINFO_SUSTAIN], &sustain, 4);
  return v;
}

// Status bits of a unit request. A unit may ask for one of them, and asking for both is refused.
constexpr uint32_t kP2p = 0x10, kMulti = 0x40;

// The thread that SetUp makes current for the requests. It is a namespace-scope object, so it
// starts zeroed and outlives every fixture.
struct thread td;

// Gives each test a new ATM device whose unit requests end in atm_iflconfig. The helpers send
// requests through the interface layer instead of calling the handler, so its part in allocating,
// finding and freeing units is tested as well.
class atm_unit : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    __pcpu.pc_curthread = &td;
    actions.clear();
    downs.clear();
    port = 0x12;
    caps = 0;
    action_result = 0;
    kmem::log().clear();
    d = tst::add_device("tstatm");
    auto *td = reinterpret_cast<tst::device *>(d);
    // Clearing the ATM block gives the device no VC tree, no paths, no subscribed bandwidth and no
    // mode bits. That is why a test may set aifd_mode and leave it set.
    td->atm = {};
    td->atm.aifd_availbw = 1000000;
    // The layer reaches the ATM block through this word of the device, so it must be set before
    // the first request arrives.
    d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&td->atm);
    d->ifd_atm_ops = &kOps;
    d->ifd_ops.iflconfig = atm_iflconfig;
    // A unit that does not ask for an MTU is expected to take over this one.
    d->ifd_mtu = 4470;
    d->ifd_media.ifd_link = 8;
  }
  void TearDown() override {
    // Unhooked before the device goes, so that nothing done during removal can be routed into the
    // ATM handler. Tests delete their own units and paths first.
    d->ifd_ops.iflconfig = nullptr;
    tst::remove_device(d);
  }
  // Sends an add for a unit and returns its error. Without an address the request carries a null
  // pointer, which is how ports and multipoint units are requested. Encapsulation 0 leaves the
  // choice to the layer: it becomes 2 on an ordinary unit and 4 on the management unit.
  int add(uint32_t unit, atm_addr *a, uint32_t flags = kP2p, uint8_t encap = 0, ifl_t **out = nullptr) {
    // The interface index is made from the unit number, for example 32767 gives 300 + 767 = 1067.
    // Units used together in one test therefore need different last three digits.
    tst::unit_request r(d->ifd_name, unit, 300 + unit % 1000);
    struct ifl_encap_rec enc = {0, 0, encap};
    r.req.ilr_addr = a != nullptr ? a->sa() : nullptr;
    r.req.ilr_status = flags;
    r.req.ilr_encap = &enc;
    return r.run(IFOP_ADD, out);
  }
  // The unit has to exist, because its index is read from the looked-up unit without a null check.
  // No encapsulation is passed, so a change cannot ask for another one.
  int change(uint32_t unit, atm_addr *a, uint32_t flags, uint64_t speed = 0) {
    ifl_t *l = ifl_find(d, unit);
    tst::unit_request r(d->ifd_name, unit, l->ifl_index);
    r.req.ilr_addr = a != nullptr ? a->sa() : nullptr;
    r.req.ilr_status = flags;
    r.req.ilr_speed = speed;
    return r.run(IFOP_CHANGE);
  }
  // Deletes through the interface layer. As with change, the unit must exist when this is called.
  int remove(uint32_t unit) {
    tst::unit_request r(d->ifd_name, unit, ifl_find(d, unit)->ifl_index);
    return r.run(IFOP_DELETE);
  }
  // Finds the VC node by the receive cookie stored in the unit and returns it only if the lookup
  // names this same unit as the owner. Null therefore covers both no VC under that cookie and a VC
  // belonging to another unit, which lets tests use it to show that a unit has none.
  struct vpci_node *node(ifl_t *l) {
    struct vpci_node *vn = nullptr;
    uint32_t n = 0;
    return atm_vpci_find(d, l->ifl_atm_rxcookie, &n, &vn, 1) == l ? vn : nullptr;
  }
  // Searches every entry since the log was last cleared. A message from an earlier step would
  // match as well, so steps that repeat a message clear the log first.
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts the entries that contain the text, not how often it occurs inside one entry. It is
  // meant for messages that must appear exactly once.
  int count_logged(const std::string &text) {
    int n = 0;
    for (const auto &e : kmem::log()) n += e.second.find(text) != std::string::npos;
    return n;
  }
  struct aifd &aifd() { return reinterpret_cast<tst::device *>(d)->atm; }
  ifd_t *d = nullptr;
};

TEST_F(atm_unit, RefusedAddsLeaveNothingBehind) {
  // One refused request. A negative alen lets the address state its true length, and a null log
  // means that no message is checked for that row.
  struct row {
    const char *name;
    int port;
    uint32_t flags;
    uint8_t encap;
    bool addr;
    bytes vi;
    int alen;
    int error;
    const char *log;
  };
  const row rows[] = {
      {"p2p without address", 0x12, kP2p, 0, false, {}, -1, EDESTADDRREQ, "p2p dest address required"},
      {"neither flag, no address", 0x12, 0, 0, false, {}, -1, EDESTADDRREQ, "multi address required"},
      {"p2p and multipoint", 0x12, kP2p | kMulti, 0, true, {}, -1, EINVAL, "flags p2p+nomulti"},
      {"address length 3", 0x12, kP2p, 0, true, {}, 3, EINVAL, "sdl address length 3 no less than 4"},
      {"address length 157", 0x12, kP2p, 0, true, {}, 157, EINVAL, "sdl address length 157"},
      {"class 1, peak above sustained", 0x12, kP2p, 0, true, vinfo(0, 1, 1000, 900), -1, EINVAL, nullptr},
      {"trunk VC on a plain port", 0x12, kP2p, 32, true, vinfo(ATM_VF_TRUNK_0400), -1, EPROTONOSUPPORT,
       "ifd(non-Trunk) and VCI(Trunk) modes not in sync"},
      {"plain VC on a trunk port", 0x42, kP2p, 32, true, vinfo(0), -1, EPROTONOSUPPORT,
       "ifd(Trunk) and VCI(non-Trunk) modes not in sync"},
  };
  // The same unit number is used for every row, so something left behind by one refusal would also
  // disturb the next add.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    port = r.port;
    kmem::log().clear();
    atm_addr a(0x00010020, r.vi, r.alen);
    // Counts are taken just before the request and compared after it: units, VC nodes and
    // subscribed bandwidth must all be back where they were, whatever stage the add had reached
    // when it failed.
    const int64_t units = kmem::blocks(M_IFLOGICAL), nodes = kmem::blocks(M_RNODE);
    const uint64_t bw = aifd().aifd_subscrbw;
    EXPECT_EQ(add(1, r.addr ? &a : nullptr, r.flags, r.encap), r.error);
    EXPECT_EQ(ifl_find(d, 1), nullptr);
    EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
    EXPECT_EQ(kmem::blocks(M_RNODE), nodes);
    EXPECT_EQ(aifd().aifd_subscrbw, bw);
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log));
  }
  // The device refusing the VC leaves nothing either.
  action_result = EIO;
  // This address is valid, so the request gets as far as the device and the device's error comes
  // back unchanged. The port setting is still the 0x42 of the last row; that the answer is EIO
  // shows that the trunk check does not stop a unit with encapsulation 0.
  atm_addr a(0x00010020);
  const int64_t units = kmem::blocks(M_IFLOGICAL);
  EXPECT_EQ(add(1, &a), EIO);
  EXPECT_EQ(ifl_find(d, 1), nullptr);
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
}

TEST_F(atm_unit, EachKindGetsItsVcAndGivesItBack) {
  // One kind of unit with the device actions it must cause. The cookie column follows from the
  // stub: 0x00030040 gives 0x01030040, and the port, which names no VPCI, gives 0x01000000.
  struct row {
    const char *name;
    uint8_t encap;
    bool addr;
    bytes vi;
    uint8_t kind;
    int add_action, delete_action;
    uint32_t cookie;
  };
  const row rows[] = {
      {"routed VC", 0, true, {}, ATM_KIND_PLAIN, ATM_VPCI_ADD, ATM_VPCI_DELETE, 0x01030040},
      {"cell-relay VC", 32, true, vinfo(0), ATM_KIND_CRVC, ATM_VPCI_ADD, ATM_VPCI_DELETE, 0x01030040},
      {"cell-relay port", 32, false, {}, ATM_KIND_CRPORT, ATM_CRPORT_ADD, ATM_CRPORT_DELETE, 0x01000000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    actions.clear();
    atm_addr a(0x00030040, r.vi);
    ifl_t *l = nullptr;
    const int64_t units = kmem::blocks(M_IFLOGICAL);
    ASSERT_EQ(add(2, r.addr ? &a : nullptr, kP2p, r.encap, &l), 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ifl_atm_kind, r.kind);
    // Encapsulation 0 in the request is stored as the default, 2; a code given explicitly is kept.
    EXPECT_EQ(l->ifl_encap, r.encap != 0 ? r.encap : 2);
    EXPECT_EQ(l->ifl_mtu, 4470u);
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions[0].action, r.add_action);
    EXPECT_EQ(l->ifl_atm_rxcookie, r.cookie);
    // A port has no VPCI of its own, so the node and the header debug line are checked only for
    // the kinds that were given an address.
    if (r.addr) {
      // The debug line shows the unit's four header bytes and zeros, not
      // what lies behind the field.
      char hdr[9];
      snprintf(hdr, sizeof hdr, "%02x%02x%02x%02x", l->ifl_atm_vchdr[0], l->ifl_atm_vchdr[1], l->ifl_atm_vchdr[2],
               l->ifl_atm_vchdr[3]);
      EXPECT_TRUE(logged(std::string("anhrw_data=") + hdr + "00000000\n"));
      ASSERT_NE(node(l), nullptr);
      EXPECT_EQ(node(l)->vn_vc.ifvc_vcdlci, 0x00030040u);
    }
    actions.clear();
    EXPECT_EQ(remove(2), 0);
    EXPECT_EQ(ifl_find(d, 2), nullptr);
    ASSERT_FALSE(actions.empty());
    // The device may be asked other things around an add or a delete, so the add is expected as
    // the first action and the delete as the last.
    EXPECT_EQ(actions.back().action, r.delete_action);
    EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
  }
  // The management queues are set up by the first unit.
  EXPECT_NE(atm_oam_q.ifq_maxpkts, 0u);
}

TEST_F(atm_unit, MultipointUnitsOwnNoVcAndCannotGoWithoutAddress) {
  ifl_t *l = nullptr;
  // A multipoint unit needs no destination, so the add succeeds with no address and the device is
  // not asked for a VC.
  ASSERT_EQ(add(3, nullptr, kMulti, 0, &l), 0);
  EXPECT_TRUE(actions.empty());
  // Dropping the multipoint flag leaves a unit with neither flag and no address, which a change
  // refuses with the same error as an add. Setting both flags is refused as well, and the unit
  // stays as it was and can still be deleted.
  EXPECT_EQ(change(3, nullptr, 0), EDESTADDRREQ);
  EXPECT_EQ(change(3, nullptr, kMulti | kP2p), EINVAL);
  EXPECT_EQ(remove(3), 0);
  EXPECT_TRUE(actions.empty());
}

TEST_F(atm_unit, ChangesReportWhatMoved) {
  atm_addr a(0x00010021, vinfo(0, 2, 4000, 3000));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(4, &a, kP2p, 0, &l), 0);
  // Taken after the add, so it already contains this unit's 3000. The expectations below are
  // relative to it: the change to 3500 gives bw + 500, and the delete takes the whole 3500 away,
  // leaving bw - 3000.
  const uint64_t bw = aifd().aifd_subscrbw;
  // A new sustained rate moves the shaped bandwidth by the difference and
  // lands in the unit's stored address.
  atm_addr b(0x00010021, vinfo(0, 2, 4000, 3500));
  EXPECT_EQ(change(4, &b, kP2p, 77000000), 0);
  EXPECT_EQ(aifd().aifd_subscrbw, bw + 500);
  EXPECT_EQ(l->ifl_speed, 77000000u);
  uint32_t stored;
  // The parameters start 16 bytes into the stored address: 12 bytes of header and 4 of VPCI.
  memcpy(&stored, reinterpret_cast<const uint8_t *>(l->ifl_addr) + 16 + ATM_VINFO_SUSTAIN, 4);
  EXPECT_EQ(stored, 3500u);
  // An address with the VPCI alone reads as parameters of zero: traffic
  // class 0 for a class-2 VC, refused, and nothing moves.
  atm_addr bare(0x00010021);
  EXPECT_EQ(change(4, &bare, kP2p, 77000000), EINVAL);
  EXPECT_EQ(aifd().aifd_subscrbw, bw + 500);
  memcpy(&stored, reinterpret_cast<const uint8_t *>(l->ifl_addr) + 16 + ATM_VINFO_SUSTAIN, 4);
  EXPECT_EQ(stored, 3500u);
  // The down bit goes to the device; the point-to-point flag cannot move
  // under a family.
  EXPECT_EQ(change(4, nullptr, kP2p | 0x2), 0);
  // Exactly one report is expected, so the two address changes before it must not have told the
  // device anything about up or down.
  EXPECT_EQ(downs, (std::vector<std::pair<uint32_t, int>>{{4, 1}}));
  iff_t *f = tst::add_family(l, AF_INET);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(change(4, nullptr, kMulti), EINVAL);
  ifl_t *kept = l;
  // Calls the handler directly because its own refusal to delete a unit that still carries a
  // family is what is tested here. The unit must survive the attempt, and the family has to be
  // removed before the real delete.
  EXPECT_EQ(atm_iflconfig(d, l, IFOP_DELETE, nullptr, &kept), EISCONN);
  EXPECT_NE(ifl_find(d, 4), nullptr);
  tst::family_request fr(d->ifd_name, 4, AF_INET);
  EXPECT_EQ(fr.run(IFOP_DELETE), 0);
  EXPECT_EQ(remove(4), 0);
  EXPECT_EQ(aifd().aifd_subscrbw, bw - 3000);
}

TEST_F(atm_unit, APppVcsParametersSetItsUnitsPppOptions) {
  struct atm_ifd_ops ops = kOps;
  // The layer applies a VC's PPP options only on a device that answers yes here; kOps leaves the
  // member null, which counts as no.
  ops.ppp_ok = [](ifl_t *) { return 1; };
  d->ifd_atm_ops = &ops;
  // Keepalives off and option 0x20 come from the VC's parameters.
  atm_addr a(0x00010022, vinfo(0x0240));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(5, &a, kP2p, 6, &l), 0);
  ASSERT_NE(l->ifl_ppp, nullptr);
  // The mask picks out the option bits under test. Of the VC flags 0x0240, 0x0200 shows up as
  // option 0x01 and 0x0040 as option 0x20, which together make 0x21. After the change to 0x0040
  // only 0x20 is left.
  EXPECT_EQ(l->ifl_ppp->ppp_mflags & 0x61, 0x21);
  // Switching keepalives on again clears the option.
  const bytes on = vinfo(0x0040);
  // Goes straight to the parameter change, passing the cookie and VPCI of the existing VC, so that
  // only the parameters differ.
  EXPECT_EQ(atm_vpci_info_change(l, l->ifl_atm_rxcookie, 0x00010022, on.data(), static_cast<uint16_t>(on.size())), 0);
  EXPECT_EQ(l->ifl_ppp->ppp_mflags & 0x61, 0x20);
  EXPECT_EQ(remove(5), 0);
  // A device whose PPP options do not apply leaves them alone.
  ops.ppp_ok = nullptr;
  atm_addr c(0x00010023, vinfo(0x0240));
  ASSERT_EQ(add(6, &c, kP2p, 6, &l), 0);
  EXPECT_EQ(l->ifl_ppp->ppp_mflags & 0x61, 0);
  EXPECT_EQ(remove(6), 0);
  // Puts the static table back, because ops is a local and ends with this body.
  d->ifd_atm_ops = &kOps;
}

TEST_F(atm_unit, CapabilityTwoStartsUnitsHardDown) {
  // The capability marks only a point-to-point unit as hard down. The second unit has neither
  // flag; it is accepted because it brings an address, and its status bit 0x1 stays clear.
  caps = ATM_CAP_HARDDOWN;
  atm_addr a(0x00010022);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(5, &a, kP2p, 0, &l), 0);
  EXPECT_TRUE(l->ifl_status & 0x1);
  atm_addr b(0x00010023);
  ASSERT_EQ(add(6, &b, 0, 2, &l), 0);
  EXPECT_FALSE(l->ifl_status & 0x1);
  EXPECT_EQ(remove(5), 0);
  EXPECT_EQ(remove(6), 0);
}

TEST_F(atm_unit, CrossConnectDownReportsLogAndSignalOnce) {
  // VPCI 0x00020030 is VPI 2 and VCI 0x30, the "vpi=2 vci=48" of the messages.
  atm_addr a(0x00020030, vinfo(0));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(7, &a, kP2p, 32, &l), 0);
  EXPECT_TRUE(atm_ifl_is_ccc_tcc_vpls(l));
  kmem::log().clear();
  // A clear without a report logs nothing but still clears the unit.
  l->ifl_status |= 0x1000;
  EXPECT_EQ(atm_ifl_ccc_status_change(d, l, 0), 0);
  EXPECT_FALSE(l->ifl_status & 0x1000);
  EXPECT_EQ(count_logged("CCC-Down"), 0);
  // The report is made twice and both calls succeed, but only the first one changes anything, so
  // the message must appear once. The state is kept on the unit (0x1000) and on its VC node
  // (0x0200), and a clear has to remove both.
  for (int i = 0; i < 2; i++) EXPECT_EQ(atm_ifl_ccc_status_change(d, l, 1), 0);
  EXPECT_EQ(count_logged("(tstatm.7) received CCC status, setting CCC-Down status for (vpi=2 vci=48)"), 1);
  EXPECT_TRUE(l->ifl_status & 0x1000);
  EXPECT_TRUE(node(l)->vn_flags & 0x0200);
  EXPECT_EQ(atm_ifl_ccc_status_change(d, l, 0), 0);
  EXPECT_EQ(count_logged("clearing CCC-Down status for (vpi=2 vci=48)"), 1);
  EXPECT_FALSE(node(l)->vn_flags & 0x0200);
  EXPECT_EQ(remove(7), 0);
}

TEST_F(atm_unit, FamiliesByCodeAndDeviceDown) {
  atm_addr a(0x00010024);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(8, &a, kP2p, 0, &l), 0);
  struct iffconfig_req req{};
  iff_t *out = nullptr;
  req.ifr_af = 43;
  // The family handler is called directly, with null for the existing family on an add. What it
  // created comes back through out.
  EXPECT_EQ(atm_iffconfig(l, nullptr, IFOP_ADD, &req, &out, 0), EINVAL);  // multilink needs code 55
  req.ifr_af = 99;
  EXPECT_EQ(atm_iffconfig(l, nullptr, IFOP_ADD, &req, &out, 0), EPFNOSUPPORT);
  req.ifr_af = 50;
  EXPECT_EQ(atm_iffconfig(l, nullptr, IFOP_ADD, &req, &out, 0), EINVAL) << "the VPLS handler needs its instance";
  // The cross-connect goes to its handler.
  req.ifr_af = 40;
  ASSERT_EQ(atm_iffconfig(l, nullptr, IFOP_ADD, &req, &out, 0), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->iff_af, 40);
  EXPECT_EQ(atm_iffconfig(l, out, IFOP_DELETE, &req, &out, 0), 0);
  out = nullptr;
  // ISO goes to its handler.
  req.ifr_af = 7;
  ASSERT_EQ(atm_iffconfig(l, nullptr, IFOP_ADD, &req, &out, 0), 0);
  // The handler may succeed without handing back a family, so there is something to check and
  // delete only when out was filled in.
  if (out != nullptr) {
    EXPECT_EQ(out->iff_af, 7);
    iff_t *iso_gone = nullptr;
    ASSERT_EQ(atm_iffconfig(l, out, IFOP_DELETE, &req, &iso_gone, 0), 0);
  }
  // MPLS is carried; the unit's families go before the unit does.
  req.ifr_af = 37;
  ASSERT_EQ(atm_iffconfig(l, nullptr, IFOP_ADD, &req, &out, 0), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->iff_af, 37);
  iff_t *gone = nullptr;
  ASSERT_EQ(atm_iffconfig(l, out, IFOP_DELETE, &req, &gone, 0), 0);
  // A second unit without a VC is added so that the sweep below has to cover both sorts. The
  // device must be told about unit 9 too, and in unit order.
  ASSERT_EQ(add(9, nullptr, kMulti), 0);
  // Marks the device down by hand before the sweep; the bit is taken off again so that the deletes
  // that follow run against a device that is up.
  d->ifd_status |= 0x2;
  if_pfe_atm_ifd_iffdown(d);
  EXPECT_EQ(downs, (std::vector<std::pair<uint32_t, int>>{{8, 1}, {9, 1}}));
  d->ifd_status &= ~0x2u;
  EXPECT_EQ(remove(8), 0);
  EXPECT_EQ(remove(9), 0);
}

// ---- virtual paths ----

struct atmvp_req vp_req(uint16_t vpi, uint16_t flags = 0, uint16_t period = 0, uint8_t up = 0, uint8_t down = 0) {
  struct atmvp_req r = {};
  r.vpi = vpi;
  r.flags = flags;
  r.oam[0] = static_cast<uint8_t>(period);
  r.oam[1] = static_cast<uint8_t>(period >> 8);
  r.oam[2] = up;
  r.oam[3] = down;
  return r;
}

// Counts calls of one action since the list was last cleared, for requests where several different
// actions are mixed.
int count_actions(int action) {
  int n = 0;
  for (const action_call &c : actions) n += c.action == action;
  return n;
}

TEST_F(atm_unit, PathsAddOnceAndDeleteOnce) {
  struct atmvp_req r = vp_req(7);
  struct atmvp *vp = nullptr;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(vp->avp_flags & ATMVP_UP) << "a new path is up";
  // The interface layer sees only the part embedded in the path record. atmvp_get returns that
  // part and atmvp_of leads back to the whole record, so the two must be inverses.
  EXPECT_EQ(atmvp_get(d, 7), &vp->avp_ifvp);
  EXPECT_EQ(atmvp_of(atmvp_get(d, 7)), vp);
  EXPECT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), EEXIST);
  EXPECT_TRUE(logged("vpi(7) already added"));
  struct atmvp_req both = vp_req(8, ATMVP_OAM | ATMVP_PASSIVE, 10, 3, 5);
  EXPECT_EQ(atm_vpconfig(d, IFOP_ADD, &both, &vp), EINVAL);
  EXPECT_EQ(atmvp_find(d, 8), nullptr);
  EXPECT_TRUE(logged("vpi 8 - oam and passive-oam cannot be enabled at the same time"));
  // Path 8 does not exist, so a change answers ENODEV although the flags in the request conflict
  // as well: the path is looked up before its flags are judged. The same request as an add fails
  // on the flags.
  EXPECT_EQ(atm_vpconfig(d, IFOP_CHANGE, &both, &vp), ENODEV);
  EXPECT_EQ(atm_vpconfig(d, 9, &r, &vp), EINVAL);
  EXPECT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
  EXPECT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), ENODEV);
  EXPECT_EQ(atmvp_get(d, 7), nullptr);
}

TEST_F(atm_unit, PathLookupsFollowTheStoredKey) {
  // Before the first path is added the device has no path tree. A lookup then logs that and
  // returns null.
  EXPECT_EQ(atmvp_getnext(d, 0), nullptr);
  EXPECT_TRUE(logged("ifd vptree not initialized"));
  for (uint16_t vpi : {1, 256, ATMVP_DEVICE}) {
    struct atmvp_req r = vp_req(vpi);
    struct atmvp *vp = nullptr;
    ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
  }
  // The key is the VPI in host order: its low byte orders first.
  std::vector<int> walked;
  uint16_t at = 0;
  // Walks by feeding each answer back as the next starting point, beginning at 0. In memory order
  // the keys are 00 01 for 256, 00 10 for 4096 and 01 00 for 1, so the walk meets 256, then the
  // device record, which a request from outside does not see, and then 1.
  for (struct atmvp *vp = nullptr; atmvp_request(d, IFOP_GETNEXT, at, 0, &vp) == 0; at = vp->avp_vpi)
    walked.push_back(vp->avp_vpi);
  EXPECT_EQ(walked, (std::vector<int>{256, 1}));
  struct atmvp *vp = nullptr;
  EXPECT_EQ(atmvp_request(d, IFOP_GET, ATMVP_DEVICE, 0, &vp), ENOENT);
  // Flag 2 marks a request made by the kernel itself. It makes the device's own record visible
  // and, as shown below, also skips the device's veto.
  EXPECT_EQ(atmvp_request(d, IFOP_GET, ATMVP_DEVICE, 2, &vp), 0);
  EXPECT_EQ(atmvp_request(d, IFOP_GET, 256, 0, &vp), 0);
  EXPECT_EQ(vp->avp_vpi, 256);
  EXPECT_EQ(atmvp_request(d, IFOP_GETNEXT, 256, 2, &vp), 0);
  EXPECT_EQ(vp->avp_vpi, ATMVP_DEVICE) << "the internal flag sees the device record";
  // An unknown operation is answered ENOENT here, whereas atm_vpconfig answers EINVAL.
  EXPECT_EQ(atmvp_request(d, 7, 1, 0, &vp), ENOENT);
  // The device has its say on a request from outside, not on the kernel's.
  struct atm_ifd_ops ops = kOps;
  ops.vp_request = [](ifd_t *, int, struct atmvp *, int) { return EIO; };
  d->ifd_atm_ops = &ops;
  // Cleared first, so that null afterwards shows that the refused request did not hand out the
  // path it had found.
  vp = nullptr;
  EXPECT_EQ(atmvp_request(d, IFOP_GET, 256, 0, &vp), EIO);
  EXPECT_EQ(vp, nullptr) << "the path is given back only on success";
  EXPECT_EQ(atmvp_request(d, IFOP_GET, 256, 2, &vp), 0);
  d->ifd_atm_ops = &kOps;
  for (uint16_t vpi : {1, 256, ATMVP_DEVICE}) {
    struct atmvp_req r = vp_req(vpi);
    EXPECT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
  }
}

TEST_F(atm_unit, F4VcLivesOnTheManagementUnit) {
  ifl_t *m = nullptr;
  // The F4 VC of a path is attached to the management unit, so that unit must exist before the
  // path does. The table in use has no management operation, which is why the unit can be added
  // without an address.
  ASSERT_EQ(add(ATM_ILMI_UNIT, nullptr, kMulti, 0, &m), 0);
  actions.clear();
  struct atmvp_req r = vp_req(3, ATMVP_OAM, 10, 3, 5);
  struct atmvp *vp = nullptr;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
  ASSERT_EQ(vp->f4present, 1u);
  ASSERT_NE(vp->vcn, nullptr);
  // The F4 VC uses VCI 4 inside its path: path 3 gives VPCI 0x00030004, and the stub device turns
  // that into cookie 0x01030004, the key used in the lookups below.
  EXPECT_EQ(vp->vcn->vn_vc.ifvc_vcdlci, 0x00030004u);
  EXPECT_EQ(vp->vcn->vn_vc.ifvc_ifl, m);
  ASSERT_NE(vp->vcn->vn_params, nullptr);
  const uint8_t *v = vp->vcn->vn_params;
  EXPECT_EQ(bytes(v + ATM_VINFO_OAM_PERIOD, v + ATM_VINFO_OAM_PERIOD + 4), (bytes{10, 0, 3, 5}));
  EXPECT_EQ(count_actions(ATM_SEND_MPT_ADD), 1);
  // Flag 0x0020 takes the F4 VC away; clearing it brings it back.
  struct atmvp_req nof4 = r;
  nof4.flags |= ATMVP_NOF4;
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &nof4, &vp), 0);
  EXPECT_EQ(vp->f4present, 0u);
  EXPECT_EQ(count_actions(ATM_SEND_MPT_DELETE), 1);
  uint32_t n = 0;
  struct vpci_node *vn = nullptr;
  // Searching by the old cookie shows that the node has left the device's tree, beyond the path
  // merely having dropped its flag.
  EXPECT_EQ(atm_vpci_find(d, 0x01030004, &n, &vn, 1), nullptr);
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &r, &vp), 0);
  EXPECT_EQ(vp->f4present, 1u);
  // Active OAM switched off marks the path up only when its F4 VC was
  // asking: on a device that runs no VC OAM it was not; the F4 VC loses
  // its OAM settings either way.
  EXPECT_EQ(atm_oamf4_loopback_effective(vp), 0);
  // The up flag is cleared by hand before each change that switches OAM off. Otherwise a path that
  // was already up would look the same whether or not the change had marked it up.
  vp->avp_flags &= static_cast<uint16_t>(~ATMVP_UP);
  struct atmvp_req off = vp_req(3);
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &off, &vp), 0);
  EXPECT_FALSE(vp->avp_flags & ATMVP_UP);
  EXPECT_EQ(vp->avp_oam, nullptr);
  EXPECT_EQ(vp->vcn->vn_params[ATM_VINFO_OAM_PERIOD], 0);
  // Lets the device run VC OAM. From here the same two changes, OAM on and OAM off, have the other
  // outcome: loopback becomes effective, and switching it off marks the path up.
  aifd().aifd_oam = 1;
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &r, &vp), 0);
  EXPECT_EQ(atm_oamf4_loopback_effective(vp), 1) << "the F4 VC runs loopback";
  vp->avp_flags &= static_cast<uint16_t>(~ATMVP_UP);
  kmem::log().clear();
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &off, &vp), 0);
  EXPECT_TRUE(vp->avp_flags & ATMVP_UP);
  EXPECT_EQ(atm_oamf4_loopback_effective(vp), 0) << "and stops with the path's OAM";
  aifd().aifd_oam = 0;
  // Passive OAM marks the F4 VC passive.
  struct atmvp_req passive = vp_req(3, ATMVP_PASSIVE, 20, 2, 2);
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &passive, &vp), 0);
  EXPECT_TRUE(vp->vcn->vn_flags & ATM_VN_PASSIVE);
  // The request still carries the active OAM flags although the path is passive by now; a delete
  // finds the path by its VPI alone.
  ASSERT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
  EXPECT_EQ(atm_vpci_find(d, 0x01030004, &n, &vn, 1), nullptr);
  EXPECT_EQ(remove(ATM_ILMI_UNIT), 0);
}

TEST_F(atm_unit, PathsListTheirVcs) {
  // With this mode bit the device keeps a list of VCs for each path; both units below belong to
  // path 1 and must be on its list.
  aifd().aifd_mode |= ATM_MODE_VP;
  struct atmvp_req r = vp_req(1);
  struct atmvp *vp = nullptr;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
  atm_addr a(0x00010020), b(0x00010021);
  ifl_t *l1 = nullptr, *l2 = nullptr;
  ASSERT_EQ(add(1, &a, kP2p, 0, &l1), 0);
  ASSERT_EQ(add(2, &b, kP2p, 0, &l2), 0);
  EXPECT_EQ(vp->vcicnt, 2u);
  EXPECT_EQ(atmvp_findvci(d, 0x00010020), node(l1));
  EXPECT_EQ(atmvp_findvci(d, 0x00010021), node(l2));
  EXPECT_EQ(atmvp_findvci(d, 0x00010022), nullptr);
  // A device with class-of-service queues refuses a VC its paths hold.
  caps = ATM_CAP_COS;
  // Unit 4 asks for the VPCI that unit 2 already holds. The refusal must leave no unit 4 behind,
  // and the count checked later shows that unit 2's place on the list is untouched.
  EXPECT_EQ(add(4, &b, kP2p, 0, nullptr), EEXIST);
  EXPECT_EQ(ifl_find(d, 4), nullptr);
  caps = 0;
  // Deleting a unit must take its VC off the path's list and lower the count, or the path would
  // keep a pointer to a freed node.
  EXPECT_EQ(remove(1), 0);
  EXPECT_EQ(vp->vcicnt, 1u);
  EXPECT_EQ(atmvp_findvci(d, 0x00010020), nullptr);
  // A VC without its path is refused a place on a list, not its add.
  atm_addr c(0x00050020);
  ASSERT_EQ(add(3, &c, kP2p, 0, nullptr), 0);
  EXPECT_TRUE(logged("VPI 5 not found : Can not add vci 32"));
  EXPECT_EQ(remove(2), 0);
  EXPECT_EQ(remove(3), 0);
  EXPECT_EQ(vp->vcicnt, 0u);
  EXPECT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
}

// The management unit through a device that installs the layer's own
// management operation: its address checks, the ILMI VC following the
// flag of its VC parameters, the F4 VCs of the paths, and an F4 failure
// undoing the whole unit.
const struct atm_ifd_ops kMgmtOps = {.hdr_len = hdr_len,
                                     .capable = capable,
                                     .vpci_action = vpci_action,
                                     .key_from = key_from,
                                     .port_type = port_type,
                                     .ifl_down = ifl_down,
                                     .f4ilmi_ifl = atm_f4ilmi_ifl_action};

// The VC parameter flag that asks the management unit for an ILMI VC. Without it the address still
// has to be supplied, but only F4 VCs are made.
constexpr uint16_t kIlmiFlag = 0x0002;

TEST_F(atm_unit, ManagementUnitOwnsTheIlmiVcAndTheF4Vcs) {
  d->ifd_atm_ops = &kMgmtOps;
  // With the management operation installed, the unit needs an address even though it is
  // multipoint, in contrast to the other management unit test, which adds it without one.
  EXPECT_EQ(add(ATM_ILMI_UNIT, nullptr, kMulti), EINVAL);
  EXPECT_TRUE(logged("atm_f4ilmi_ifl_add: No ILMI vci information"));
  atm_addr short_addr(0x10, {}, 3);
  EXPECT_EQ(add(ATM_ILMI_UNIT, &short_addr, kMulti), EINVAL);
  EXPECT_TRUE(logged("sdl address length 3 is wrong"));
  EXPECT_EQ(ifl_find(d, ATM_ILMI_UNIT), nullptr);

  // These paths come before the management unit, so they have no F4 VC yet; adding the unit has to
  // go through the paths and open one for each.
  for (uint16_t vpi : {1, 3}) {
    struct atmvp_req r = vp_req(vpi);
    struct atmvp *vp = nullptr;
    ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
  }
  // ILMI off: F4 VCs only.
  atm_addr off(0x10, vinfo(0));
  ifl_t *m = nullptr;
  // Cleared here so that the counts below start with the unit: 2 adds for the F4 VCs of paths 1
  // and 3, and a third when ILMI is switched on.
  actions.clear();
  ASSERT_EQ(add(ATM_ILMI_UNIT, &off, kMulti, 0, &m), 0);
  EXPECT_EQ(m->ifl_encap, 4) << "the default code of the management unit";
  EXPECT_EQ(m->ifl_atm_rxcookie, 0u) << "no ILMI VC";
  EXPECT_EQ(atmvp_find(d, 1)->f4present, 1u);
  EXPECT_EQ(atmvp_find(d, 3)->f4present, 1u);
  EXPECT_EQ(count_actions(ATM_SEND_MPT_ADD), 2);

  // Switched on by a change, off again; the VPCI may not move.
  atm_addr on(0x10, vinfo(kIlmiFlag)), moved(0x11, vinfo(kIlmiFlag));
  // VPCI 0x10 is the 16 of the message and 0x11 the 17. The refused change must not open a VC,
  // which the count of 3 after the next change confirms.
  EXPECT_EQ(change(ATM_ILMI_UNIT, &moved, kMulti), EINVAL);
  EXPECT_TRUE(logged("ILMI vci info(old=16 new=17) changed"));
  ASSERT_EQ(change(ATM_ILMI_UNIT, &on, kMulti), 0);
  ASSERT_NE(node(m), nullptr);
  EXPECT_EQ(node(m)->vn_vc.ifvc_vcdlci, 0x10u);
  EXPECT_EQ(count_actions(ATM_SEND_MPT_ADD), 3);
  // Repeating the change with the flag already set succeeds without opening a second VC; the layer
  // only logs that there is nothing to do.
  EXPECT_EQ(change(ATM_ILMI_UNIT, &on, kMulti), 0);
  EXPECT_TRUE(logged("No change: Ilmi flag set in both old and new"));
  ASSERT_EQ(change(ATM_ILMI_UNIT, &off, kMulti), 0);
  EXPECT_EQ(m->ifl_atm_rxcookie, 0u);
  EXPECT_EQ(count_actions(ATM_SEND_MPT_DELETE), 1);
  ASSERT_EQ(change(ATM_ILMI_UNIT, &on, kMulti), 0);
  EXPECT_NE(node(m), nullptr);

  // A path added now gets its F4 VC from the management unit; a delete
  // takes every VC.
  EXPECT_EQ(remove(ATM_ILMI_UNIT), 0);
  EXPECT_TRUE(logged("Deleted ILMI/F4 ifl"));
  EXPECT_EQ(ifl_find(d, ATM_ILMI_UNIT), nullptr);
  EXPECT_EQ(atmvp_find(d, 1)->f4present, 0u);
  EXPECT_EQ(atmvp_find(d, 3)->f4present, 0u);
  EXPECT_EQ(aifd().aifd_tree, nullptr) << "no VC is left in the device";

  // An F4 VC the device refuses undoes the unit.
  action_result = ENOSPC;
  // The stub refuses every action, so the first F4 VC already fails. The unit has to disappear and
  // the VC tree must be empty again, while both paths stay and can still be deleted.
  EXPECT_EQ(add(ATM_ILMI_UNIT, &off, kMulti), ENOSPC);
  action_result = 0;
  EXPECT_EQ(ifl_find(d, ATM_ILMI_UNIT), nullptr);
  EXPECT_EQ(aifd().aifd_tree, nullptr);
  for (uint16_t vpi : {1, 3}) {
    struct atmvp_req r = vp_req(vpi);
    EXPECT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
  }
  d->ifd_atm_ops = &kOps;
}

TEST_F(atm_unit, VcInformationTranslatesVpcisAndReportsUp) {
  atm_addr a(0x00010020);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, &a, kP2p, 0, &l), 0);
  uint32_t num = 0x00010020;
  // A null VC asks for a translation only. The number is read and overwritten in place: VPCI
  // 0x00010020 goes in and index 0x1020 comes out, so it must be set again before another
  // translation.
  EXPECT_EQ(atm_vcinfo(nullptr, 0, nullptr, l, &num, 0, nullptr, nullptr), 0);
  EXPECT_EQ(num, 0x1020u) << "the device's VC index";
  EXPECT_EQ(atm_vcinfo(nullptr, 0, nullptr, l, &num, 3, nullptr, nullptr), EOPNOTSUPP);
  uint32_t unknown = 0x00070070;
  action_result = ENOENT;
  EXPECT_EQ(atm_vcinfo(nullptr, 0, nullptr, l, &unknown, 1, nullptr, nullptr), ENOENT);
  action_result = 0;
  EXPECT_TRUE(logged("vcn NULL for vci 0x70070"));
  // Without a VC action the device cannot supply an index, and the translation is answered ENOENT.
  // The other two members are kept for the lookups the layer does itself.
  const struct atm_ifd_ops bare = {.hdr_len = hdr_len, .key_from = key_from};
  d->ifd_atm_ops = &bare;
  EXPECT_EQ(atm_vcinfo(nullptr, 0, nullptr, l, &num, 0, nullptr, nullptr), ENOENT) << "no VC indexes";
  d->ifd_atm_ops = &kOps;
  struct ifvc_msg msg = {};
  struct vpci_node *vn = node(l);
  ASSERT_NE(vn, nullptr);
  vn->vn_flags |= ATM_VN_UP;
  // With a VC given, the reply is filled from its node, and the number is not what is being asked
  // for. Passing no chain works here because no node flag calls for an item that needs room.
  EXPECT_EQ(atm_vcinfo(&vn->vn_vc, 0, &msg, l, &num, 0, nullptr, nullptr), 0);
  EXPECT_EQ(msg.flags & ATM_VN_UP, ATM_VN_UP);
  vn->vn_flags &= static_cast<uint16_t>(~ATM_VN_UP);
  msg = {};
  EXPECT_EQ(atm_vcinfo(&vn->vn_vc, 0, &msg, l, &num, 0, nullptr, nullptr), 0);
  EXPECT_EQ(msg.flags & ATM_VN_UP, 0);
  EXPECT_EQ(msg.shape, nullptr) << "nothing without the node flags";

  // Items by node flags, in room behind the reply.
  atm_addr shaped(0x00010021, vinfo(0, 3, 9000, 4000));
  ifl_t *l2 = nullptr;
  ASSERT_EQ(add(2, &shaped, kP2p, 0, &l2), 0);
  struct vpci_node *sv = node(l2);
  ASSERT_NE(sv, nullptr);
  // The node is prepared by hand, without running OAM or ARP. Each flag set below selects one
  // optional part of the reply, and the queue flag is left out on purpose to show that its part
  // stays null.
  sv->vn_params[ATM_VINFO_OAM_PERIOD] = 10;
  sv->vn_params[ATM_VINFO_OAM_UP] = 3;
  sv->vn_params[ATM_VINFO_OAM_DOWN] = 5;
  sv->vn_flags |= ATM_VN_SHAPED | ATM_VN_OAM | ATM_VN_INATMARP;
  sv->vn_arpstats[ATM_ARPST_REPLIES] = 4;
  // The counter's index is doubled to reach its place in the array; the value has to come back as
  // the loopback cells sent.
  sv->vn_oamstats[ATM_OAMST_LOOP_TX * 2] = 6;
  struct mbuf *chain = nullptr;
  msg = {};
  // The items are placed in mbufs that are handed back through chain, and the pointers in msg lead
  // into them. The chain must therefore be freed, but only after the last look at msg.
  EXPECT_EQ(atm_vcinfo(&sv->vn_vc, 0, &msg, l2, &num, 0, nullptr, &chain), 0);
  ASSERT_NE(msg.shape, nullptr);
  EXPECT_EQ(msg.shape_count, 1u);
  EXPECT_EQ(msg.shape->peak, 9000u);
  EXPECT_EQ(msg.shape->rate, 4000u);
  EXPECT_EQ(msg.shape->shape_class, 3);
  ASSERT_NE(msg.oam, nullptr);
  EXPECT_EQ(msg.oam->period, 10);
  EXPECT_EQ(msg.oam->up_count, 3);
  EXPECT_EQ(msg.oam->down_count, 5);
  ASSERT_NE(msg.arp, nullptr);
  EXPECT_EQ(msg.arp->replies, 4u);
  ASSERT_NE(msg.oam_stats, nullptr);
  EXPECT_EQ(msg.oam_stats->lb_sent, 6u);
  ASSERT_NE(msg.vc_f30, nullptr);
  EXPECT_EQ(msg.vc_f30_count, 1u);
  EXPECT_EQ(msg.queues, nullptr) << "no queues without the flag";
  rtsm_mbuf_free(chain);

  // Class-of-service queues: four, or eight with the second flag; the
  // device's value only for records that ask for it.
  bytes cv = vinfo(0);
  // These two bytes of the parameters must reappear unchanged in the reply as vc_f7 and vc_f8.
  cv[5] = 0x21;
  cv[6] = 0x43;
  for (int q = 0; q < 8; q++) {
    // One 12-byte record per queue: queue number, priority, the byte that asks for the device's
    // value, then from byte 4 the weight and from byte 8 the limit. Bytes 8 to 11 are 00 01 00 00,
    // which reads as 0x100 with the low byte first. Only queue 2 asks for the device's value.
    const uint8_t rec[12] = {static_cast<uint8_t>(q), static_cast<uint8_t>(7 - q), static_cast<uint8_t>(q == 2), 0,
                             static_cast<uint8_t>(10 * q), 0, 0, 0, 0, 1, 0, 0};
    memcpy(&cv[ATM_VINFO_COS_QUEUES + 12 * q], rec, sizeof rec);
  }
  atm_addr queued(0x00010022, cv);
  ifl_t *l3 = nullptr;
  ASSERT_EQ(add(3, &queued, kP2p, 0, &l3), 0);
  struct vpci_node *qv = node(l3);
  ASSERT_NE(qv, nullptr);
  struct atm_ifd_ops with_values = kOps;
  // The queue number is added to a recognisable constant, so the value found in the reply also
  // proves for which queue the device was asked: queue 2 gives 0x1122334455667702.
  with_values.cos_value = [](ifd_t *, struct vpci_node *, int queue) -> uint64_t {
    return 0x1122334455667700ull + static_cast<unsigned>(queue);
  };
  d->ifd_atm_ops = &with_values;
  qv->vn_obytes = 5000;
  qv->vn_opackets = 7;
  for (const uint16_t flags : {uint16_t{ATM_VN_COS}, uint16_t{ATM_VN_COS | ATM_VN_COS8}}) {
    // Both queue flags are removed before the wanted ones are set, so the pass with four queues
    // cannot inherit the flag for eight.
    qv->vn_flags = static_cast<uint16_t>((qv->vn_flags & ~(ATM_VN_COS | ATM_VN_COS8)) | flags);
    chain = nullptr;
    msg = {};
    EXPECT_EQ(atm_vcinfo(&qv->vn_vc, 0, &msg, l3, &num, 0, nullptr, &chain), 0);
    const uint32_t n = (flags & ATM_VN_COS8) ? 8 : 4;
    ASSERT_NE(msg.queues, nullptr);
    ASSERT_EQ(msg.queues_count, n);
    EXPECT_EQ(msg.vc_f7, 0x21);
    EXPECT_EQ(msg.vc_f8, 0x43);
    for (uint32_t q = 0; q < n; q++) {
      SCOPED_TRACE(q);
      EXPECT_EQ(msg.queues[q].cos.queue, q);
      EXPECT_EQ(msg.queues[q].cos.priority, 7 - q);
      EXPECT_EQ(msg.queues[q].cos.weight, 10 * q);
      EXPECT_EQ(msg.queues[q].cos.limit, 0x100u);
      uint64_t value;
      // The field is copied out as eight raw bytes and compared as one number. For the queues that
      // did not ask for the device's value it must be zero.
      memcpy(&value, &msg.queues[q].red, 8);
      EXPECT_EQ(value, q == 2 ? 0x1122334455667702ull : 0u);
    }
    ASSERT_NE(msg.vc_f31, nullptr);
    EXPECT_EQ(*msg.vc_f30, 5000u);
    EXPECT_EQ(*msg.vc_f31, 7u);
    rtsm_mbuf_free(chain);
  }
  d->ifd_atm_ops = &kOps;
  EXPECT_EQ(remove(3), 0);
  EXPECT_EQ(remove(2), 0);
  EXPECT_EQ(remove(1), 0);
}

// The parameters' words travel in every reply; the statistics only in the
// long form (request option 0): the VC's two records summed with what
// departed engines left, the device's per-queue arrays (four or eight
// queues) and its block.
TEST_F(atm_unit, VcInformationCarriesTheParameterWordsAndLongFormStatistics) {
  bytes v = vinfo(0);
  const uint32_t epd = 0x01020304, epd2 = 0x0a0b0c0d, shaping = 0x55aa1234;
  const uint16_t flags2 = 0x8421, first = 32, last = 4000;
  memcpy(&v[ATM_VINFO_FLAGS2], &flags2, 2);
  memcpy(&v[ATM_VINFO_EPD], &epd, 4);
  memcpy(&v[ATM_VINFO_EPD2], &epd2, 4);
  memcpy(&v[ATM_VINFO_SHAPING], &shaping, 4);
  memcpy(&v[ATM_VINFO_VCIS], &first, 2);
  memcpy(&v[ATM_VINFO_VCIS + 2], &last, 2);
  atm_addr a(0x00010030, v);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, &a, kP2p, 0, &l), 0);
  struct vpci_node *vn = node(l);
  ASSERT_NE(vn, nullptr);
  uint32_t num = 0;

  // The circuit's records: 0 input, 1 output, each with its saved part.
  auto record = [](uint64_t base, uint32_t flags) {
    auto *r = static_cast<uint8_t *>(kern_malloc(IFVC_STATS_SIZE, M_IFSTAT, M_WAITOK | M_ZERO));
    for (int i = 0; i < 4; i++) {
      const uint64_t c = base + static_cast<uint64_t>(i);
      memcpy(r + 8 * i, &c, 8);
    }
    memcpy(r + 32, &flags, 4);
    memset(r + 36, 0x5c, IFVC_STATS_SIZE - 36);
    return r;
  };
  vn->vn_vc.ifvc_stats[0] = record(1000, 0x11);
  vn->vn_vc.ifvc_stats[1] = record(2000, 0x22);
  // Only the input side gets a saved part. Input therefore has to add up, 1000 + 100000 = 101000
  // bytes and 1003 + 100003 = 101006 output packets, while output has to cope with a null saved
  // part and report its live values.
  vn->vn_vc.ifvc_stats[0 + IFVC_STATS_SAVED] = record(100000, 0);
  // Allocates an array of rising bytes. Each array has another seed, so data taken from the wrong
  // one would not compare equal.
  auto array = [](size_t len, uint8_t seed) {
    auto *r = static_cast<uint8_t *>(kern_malloc(len, M_RNODE, M_WAITOK));
    for (size_t i = 0; i < len; i++) r[i] = static_cast<uint8_t>(seed + i);
    return r;
  };
  // Sized for eight queues even when only four are reported. One array of each pair is left null,
  // and the reply must then carry a null pointer and a count of 0 for it.
  vn->vn_qstats[0] = array(8 * ATM_VC_QSTATS_LEN, 1);
  vn->vn_qdstats[1] = array(8 * ATM_VC_QDSTATS_LEN, 2);
  vn->vn_dstats = array(ATM_VC_DSTATS_LEN, 3);

  for (const uint16_t cos8 : {uint16_t{0}, uint16_t{ATM_VN_COS8}}) {
    vn->vn_flags = static_cast<uint16_t>((vn->vn_flags & ~ATM_VN_COS8) | cos8);
    const uint32_t n = cos8 ? 8 : 4;
    SCOPED_TRACE(n);
    struct mbuf *chain = nullptr;
    struct ifvc_msg msg = {};
    ASSERT_EQ(atm_vcinfo(&vn->vn_vc, 0, &msg, l, &num, 0, nullptr, &chain), 0);
    EXPECT_EQ(msg.vc_f10, flags2);
    EXPECT_EQ(msg.vc_f11, epd);
    EXPECT_EQ(msg.vc_f12, epd2);
    EXPECT_EQ(msg.vc_f15, shaping);
    EXPECT_EQ(msg.vcis.first, first);
    EXPECT_EQ(msg.vcis.second, last);
    ASSERT_NE(msg.stats, nullptr);
    ASSERT_NE(msg.stats2, nullptr);
    EXPECT_EQ(msg.stats_count, 1u);
    EXPECT_EQ(msg.stats2_count, 1u);
    EXPECT_EQ(msg.stats->ibytes, 101000u) << "live and saved summed";
    EXPECT_EQ(msg.stats->opackets, 101006u);
    EXPECT_EQ(msg.stats->flags, 0x11u);
    EXPECT_EQ(msg.stats2->ibytes, 2000u) << "no saved part";
    EXPECT_EQ(msg.stats2->obytes, 2001u);
    EXPECT_EQ(msg.stats2->flags, 0x22u);
    EXPECT_EQ(memcmp(&msg.stats2->extra, vn->vn_vc.ifvc_stats[1] + 36, IFVC_STATS_SIZE - 36), 0);
    ASSERT_NE(msg.qstats, nullptr);
    EXPECT_EQ(msg.qstats_count, n);
    EXPECT_EQ(memcmp(msg.qstats, vn->vn_qstats[0], n * ATM_VC_QSTATS_LEN), 0);
    EXPECT_EQ(msg.qstats2, nullptr) << "an array the device keeps not";
    EXPECT_EQ(msg.qstats2_count, 0u);
    EXPECT_EQ(msg.qdstats, nullptr);
    ASSERT_NE(msg.qdstats2, nullptr);
    EXPECT_EQ(msg.qdstats2_count, n);
    EXPECT_EQ(memcmp(msg.qdstats2, vn->vn_qdstats[1], n * ATM_VC_QDSTATS_LEN), 0);
    ASSERT_NE(msg.dstats, nullptr);
    EXPECT_EQ(msg.dstats_count, 1u);
    uint64_t c1, c6;
    uint32_t c7, c10;
    memcpy(&c1, vn->vn_dstats, 8);
    // The block starts with six 64-bit counters, so c6 is at byte 40; the 32-bit ones follow from
    // byte 48, which puts c10 at byte 60.
    memcpy(&c6, vn->vn_dstats + 40, 8);
    memcpy(&c7, vn->vn_dstats + 48, 4);
    memcpy(&c10, vn->vn_dstats + 60, 4);
    EXPECT_EQ(msg.dstats->c1, c1);
    EXPECT_EQ(msg.dstats->c6, c6);
    EXPECT_EQ(msg.dstats->c7, c7);
    EXPECT_EQ(msg.dstats->c10, c10);
    rtsm_mbuf_free(chain);

    // The short form: the words, none of the statistics.
    chain = nullptr;
    msg = {};
    ASSERT_EQ(atm_vcinfo(&vn->vn_vc, 1, &msg, l, &num, 0, nullptr, &chain), 0);
    EXPECT_EQ(msg.vc_f11, epd);
    EXPECT_EQ(msg.vc_f15, shaping);
    EXPECT_EQ(msg.stats, nullptr);
    EXPECT_EQ(msg.stats2, nullptr);
    EXPECT_EQ(msg.qstats, nullptr);
    EXPECT_EQ(msg.qdstats2, nullptr);
    EXPECT_EQ(msg.dstats, nullptr);
    EXPECT_NE(msg.vc_f30, nullptr) << "the node's values are always there";
    rtsm_mbuf_free(chain);
  }
  // A point-to-point unit's records are not released with the VC; the
  // device's arrays are.
  ifvc_free_stats(&vn->vn_vc);
  EXPECT_EQ(remove(1), 0);
}

// A VC index the unit gave up reaches the device only once every
// replication client has read the unit's change.
std::vector<uint32_t> released;
// Stands in for the device and notes each index it is told it may use again, in order.
void clear_vcindex(ifd_t *, uint32_t index) { released.push_back(index); }

// Reads and disposes of everything queued for one replication client and returns how many records
// that was. Afterwards the client is up to date, which is what a waiting index release depends on.
int drain(struct rts_ifcl *cl) {
  int n = 0;
  while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
    rts_ifstate_dispose(r, cl);
    n++;
  }
  return n;
}

// A device that keeps the nodes of its cross-connects: the add actions
// enter a node of its own (VC index 0x55) unless told not to, and
// answer with xc_result.
bool xc_enters = true;
int xc_result = 0;
int own_action(ifl_t *ifl, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *,
               int action) {
  actions.push_back({action, vpci});
  const bool add = action == ATM_CRPORT_ADD || action == ATM_CRVPI_ADD || action == ATM_VLANVCI_ADD;
  // A delete succeeds without touching the cookie or a node, whatever xc_result says; only the
  // adds can be made to fail.
  if (!add) return 0;
  // The last byte is the action itself, so each kind of cross-connect gets a cookie of its own,
  // while the leading 02 34 gives all of them the same index, 0x0234.
  const uint8_t c[4] = {0x02, 0x34, 0x00, static_cast<uint8_t>(action)};
  memcpy(cookie, c, 4);
  if (xc_enters) {
    auto *vn = static_cast<struct vpci_node *>(kern_malloc(sizeof(struct vpci_node), M_RNODE, M_WAITOK | M_ZERO));
    vn->vn_index = 0x55;
    // The node is entered before the result is returned. With an error in xc_result the layer is
    // thus left with a node it did not make and has to free it.
    EXPECT_EQ(atm_add_vci_to_ifd(ifl, vn, vpci, cookie), 0);
  }
  return xc_result;
}

TEST_F(atm_unit, CrossConnectsOfADeviceKeepingItsNodes) {
  struct atm_ifd_ops ops = kOps;
  ops.vpci_action = own_action;
  ops.clear_vcindex = clear_vcindex;
  d->ifd_atm_ops = &ops;
  // Tells the layer that this driver enters the nodes itself. After the add action the layer looks
  // the node up by cookie and attaches it to the unit, instead of making one.
  aifd().aifd_mode |= ATM_MODE_OWNNODES;
  xc_enters = true;
  xc_result = 0;
  struct row {
    const char *name;
    uint8_t encap;
    bool addr;
    uint16_t vflags;
    int add_action, delete_action;
    bool shaped;
  };
  const row rows[] = {
      {"port", 32, false, 0, ATM_CRPORT_ADD, ATM_CRPORT_DELETE, false},
      {"path", 32, true, 0x0008, ATM_CRVPI_ADD, ATM_CRVPI_DELETE, true},
      {"VLAN-VCI range", 72, true, 0, ATM_VLANVCI_ADD, ATM_VLANVCI_DELETE, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    actions.clear();
    kmem::log().clear();
    const int64_t nodes = kmem::blocks(M_RNODE);
    // VCI 0 of path 7, as these kinds cover more than one VC. Flag 0x0008 is what makes
    // encapsulation 32 a whole path instead of a single VC.
    atm_addr a(0x00070000, vinfo(r.vflags, 2, 5000, 4000));
    ifl_t *l = nullptr;
    ASSERT_EQ(add(5, r.addr ? &a : nullptr, kP2p, r.encap, &l), 0);
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions[0].action, r.add_action);
    struct vpci_node *vn = node(l);
    ASSERT_NE(vn, nullptr) << "the driver's node is the unit's VC";
    EXPECT_EQ(ifvc_get(l, 0x55), &vn->vn_vc) << "attached with the node's VC index";
    if (r.shaped) {
      ASSERT_NE(vn->vn_params, nullptr);
      EXPECT_EQ(vn->vn_params[ATM_VINFO_CLASS], 2);
      // Nothing else is subscribed on the new device, so the total is exactly this unit's
      // sustained rate of 4000, and it has to return to 0 with the delete.
      EXPECT_EQ(aifd().aifd_subscrbw, 4000u);
      EXPECT_EQ(vn->v_sustain, 4000u);
    }
    if (r.encap == 72) {
      EXPECT_TRUE(logged("atm_vlan_vci_ccc_ifl_add: IFL tstatm.5: vpci 0x70000, cookie 00:00:00:00:00:00:00:00"))
          << "the request as it comes, before the device chose the cookie";
    }
    actions.clear();
    EXPECT_EQ(remove(5), 0);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].action, r.delete_action);
    EXPECT_EQ(aifd().aifd_subscrbw, 0u) << "the bandwidth comes back";
    EXPECT_EQ(aifd().aifd_tree, nullptr);
    EXPECT_EQ(kmem::blocks(M_RNODE), nodes) << "the node went with the unit";
  }

  // Accepted without opening: the node is marked closed. A delete while
  // the unit is down leaves the device alone, unless the VC is disabled.
  atm_addr a(0x00070000, vinfo(0));
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    xc_result = ATM_VPCI_NOTOPEN;
    ifl_t *l = nullptr;
    // Status bit 0x2 adds the unit in the down state, which the delete further down depends on.
    ASSERT_EQ(add(6, &a, kP2p | 0x2, 72, &l), 0);
    xc_result = 0;
    ASSERT_NE(node(l), nullptr);
    EXPECT_TRUE(node(l)->vn_flags & ATM_VN_CLOSED);
    if (disabled) node(l)->vn_flags |= ATM_VN_DISABLED;
    actions.clear();
    kmem::log().clear();
    EXPECT_EQ(remove(6), 0);
    // The node has to go from the tree in both passes; what differs is whether the device hears of
    // it: once for a disabled VC, otherwise not at all, with a log line in place of the call.
    EXPECT_EQ(actions.size(), disabled ? 1u : 0u);
    EXPECT_EQ(logged("atm_vlan_vci_ccc_ifl_delete: IFL tstatm.6: VPCI action handler NOT called - ifd_flags 0x"),
              !disabled);
    EXPECT_EQ(aifd().aifd_tree, nullptr);
  }

  // Refusals leave nothing: no parameters (the device is not asked), a
  // node the driver did not enter (the device is told to undo), the
  // device's own error.
  struct refusal {
    const char *name;
    bool vinfo, enters;
    int result, error;
    const char *log;
    size_t calls;
  };
  const refusal refusals[] = {
      {"no parameters", false, true, 0, EINVAL, "IFL tstatm.7: VPCI information is NULL", 0},
      {"no node", true, false, 0, ENOENT, "IFL tstatm.7: Couldn't find the VPCI node", 2},
      {"device error", true, false, EIO, EIO, "IFL tstatm.7: VPCI action handling failed with error 5", 1},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    xc_enters = r.enters;
    xc_result = r.result;
    actions.clear();
    kmem::log().clear();
    const int64_t nodes = kmem::blocks(M_RNODE), units = kmem::blocks(M_IFLOGICAL);
    atm_addr plain(0x00070000);
    EXPECT_EQ(add(7, r.vinfo ? &a : &plain, kP2p, 72), r.error);
    EXPECT_EQ(ifl_find(d, 7), nullptr);
    EXPECT_TRUE(logged(r.log));
    EXPECT_EQ(actions.size(), r.calls);
    EXPECT_EQ(kmem::blocks(M_RNODE), nodes);
    EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
  }
  xc_enters = true;
  xc_result = 0;
  kmem::log().clear();
  // Freeing a null node is tolerated and only logged.
  if_free_vpci_node(nullptr, &aifd(), M_RNODE, 0);
  EXPECT_TRUE(logged("if_vpci_free_node:(" ));
  EXPECT_TRUE(logged(") trying to free null vpcinode"));
}

TEST_F(atm_unit, PortAndPathCrossConnectsOfOtherDevicesReleaseTheIndexLater) {
  struct atm_ifd_ops ops = kOps;
  ops.vpci_action = own_action;
  ops.clear_vcindex = clear_vcindex;
  d->ifd_atm_ops = &ops;
  // The own-nodes mode bit is not set on this device, and the stub enters no node either. The unit
  // is known by its cookie alone, and the index to release on delete has to be taken from there.
  xc_enters = false;
  xc_result = 0;
  released.clear();
  atm_addr a(0x00070000, vinfo(0x0008));
  for (bool path : {false, true}) {
    SCOPED_TRACE(path);
    ifl_t *l = nullptr;
    actions.clear();
    ASSERT_EQ(add(8, path ? &a : nullptr, kP2p, 32, &l), 0);
    EXPECT_EQ(actions[0].action, path ? ATM_CRVPI_ADD : ATM_CRPORT_ADD);
    EXPECT_EQ(node(l), nullptr) << "the device keeps no node";
    actions.clear();
    EXPECT_EQ(remove(8), 0);
    EXPECT_EQ(actions.back().action, path ? ATM_CRVPI_DELETE : ATM_CRPORT_DELETE);
  }
  // The cookie's bits 16-28 name the index (0x0234 of 02:34:00:xx).
  EXPECT_EQ(released, (std::vector<uint32_t>{0x0234, 0x0234}));
  // Without device actions the cross-connects cannot be made.
  ops.vpci_action = nullptr;
  // Without a device action the add must fail and leave no unit.
  EXPECT_EQ(add(8, nullptr, kP2p, 32), EINVAL);
  EXPECT_EQ(ifl_find(d, 8), nullptr);
  xc_enters = true;
}

TEST_F(atm_unit, AnIndexReleaseWaitsForEveryReplicationClient) {
  // The smallest set of methods a client type can be registered with here: the callbacks do
  // nothing. It is static because the registration outlives the test, which is also why the type
  // is registered only if no earlier test did so.
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  atm_addr a(0x00010030);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, &a, kP2p, 0, &l), 0);
  ASSERT_NE(l->ifl_ifstate, nullptr) << "the unit has its record";
  struct atm_ifd_ops ops = kOps;
  ops.clear_vcindex = clear_vcindex;
  d->ifd_atm_ops = &ops;
  released.clear();
  struct rts_ifcl *engines[2] = {};
  for (auto &e : engines) {
    // Each client is drained after opening, so the unit's own add is already read and a count of
    // at least 1 later can only come from the index release.
    ASSERT_EQ(rts_ifstate_client_open(&e, IFSTATE_CLIENT_PFE_PEER, ~0ull, 0, 0, 0, "engine"), 0);
    (void)drain(e);  // both are current
  }
  atm_delayed_clear_vcindex(l, 0x1030);
  EXPECT_TRUE(released.empty()) << "nobody has seen the change";
  EXPECT_GE(drain(engines[0]), 1) << "the unit's change";
  EXPECT_TRUE(released.empty()) << "the second engine has not read it";
  EXPECT_GE(drain(engines[1]), 1);
  EXPECT_EQ(released, std::vector<uint32_t>{0x1030});
  // A second release while one client lags: released once that client reads.
  atm_delayed_clear_vcindex(l, 0x1031);
  (void)drain(engines[1]);
  // The first release has already gone out, so the size of 1 shows that index 0x1031 is still held
  // back by the client that lags. The clients read in the opposite order this time; the order must
  // not matter.
  EXPECT_EQ(released.size(), 1u);
  (void)drain(engines[0]);
  EXPECT_EQ(released, (std::vector<uint32_t>{0x1030, 0x1031}));
  for (auto *e : engines) rts_ifstate_client_close(e);
  d->ifd_atm_ops = &kOps;
  EXPECT_EQ(remove(1), 0);
  EXPECT_EQ(released.size(), 2u) << "the delete releases nothing more";
}

// A backup engine that learns of a path before its management unit keeps
// what the master replicated of the path's F4 VC: the VC opens on the
// master's channel once the unit comes, the master's cookie is stored and
// the master's down state applied. Only a path message carries it.
std::vector<uint32_t> stored_cookies;
TEST_F(atm_unit, ABackupKeepsTheReplicatedF4ChannelUntilTheManagementUnit) {
  struct atm_ifd_ops ops = kMgmtOps;
  ops.cookie_store = [](ifd_t *, ifl_t *, uint32_t c) { stored_cookies.push_back(c); };
  d->ifd_atm_ops = &ops;
  stored_cookies.clear();
  // The capabilities are global, so a copy is kept and put back at the end; later tests would
  // otherwise run as a backup.
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  qrv_cap_p->replica = 1;
  // The four values that come with a path message, as kind, slot and value. The message block
  // points at this array, so changing an entry between two requests changes what the next one
  // carries.
  struct if_idx_obj addi[IFVP_ADDI_OBJS] = {{ATMVP_ADDI_KIND, ATMVP_ADDI_CHAN, 0x77},
                                            {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE_OK, 1},
                                            {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE, 0xabc},
                                            {ATMVP_ADDI_KIND, ATMVP_ADDI_OAM_STATE, OAM_ST_LOOP}};
  struct rtcb cb{};
  cb.rtcb_type = 46;
  cb.rtcb_addi = addi;
  cb.rtcb_addi_valid = 1;
  rts_set_current_rtcb(&cb);
  // The master reports path 5 down, path 6 up.
  struct atmvp_req down = vp_req(5, ATMVP_OAM, 10, 3, 5), up = vp_req(6);
  up.flags |= ATMVP_UP;
  struct atmvp *vp5 = nullptr, *vp6 = nullptr;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &down, &vp5), 0);
  // Path 6 gets another channel and no valid cookie, although the cookie value is still in the
  // array. That makes it possible to check that validity goes by the separate entry.
  addi[0].io_value = 0x78;
  addi[1].io_value = 0;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &up, &vp6), 0);
  ASSERT_NE(vp5->avp_repl, nullptr);
  EXPECT_EQ(vp5->avp_repl->chan, 0x77u);
  EXPECT_EQ(vp5->avp_repl->cookie, 0xabcu);
  EXPECT_EQ(vp5->avp_repl->cookie_ok, 1u);
  EXPECT_EQ(vp5->avp_repl->oam_state, static_cast<uint32_t>(OAM_ST_LOOP));
  EXPECT_EQ(vp5->avp_repl->up, 0);
  EXPECT_EQ(vp5->f4present, 0u);
  // A change replaces what was kept.
  addi[0].io_value = 0x79;
  ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &up, &vp6), 0);
  EXPECT_EQ(vp6->avp_repl->chan, 0x79u);
  EXPECT_EQ(vp6->avp_repl->up, ATMVP_UP);
  // From here on no message is current, so whatever the management unit uses for the F4 VCs must
  // come from what the paths kept.
  rts_set_current_rtcb(nullptr);

  atm_addr off(0x10, vinfo(0));
  ifl_t *m = nullptr;
  kmem::log().clear();
  ASSERT_EQ(add(ATM_ILMI_UNIT, &off, kMulti, 0, &m), 0);
  EXPECT_EQ(vp5->f4present, 1u);
  EXPECT_EQ(vp6->f4present, 1u);
  EXPECT_EQ(vp5->avp_repl, nullptr) << "used once";
  EXPECT_EQ(vp6->avp_repl, nullptr);
  // Channel 119 is the 0x77 kept for path 5. For path 6 it is 121, the 0x79 of the later change
  // and not the 0x78 of its add.
  EXPECT_TRUE(logged("Add replicating vpci 5.4 with channel 119"));
  EXPECT_TRUE(logged("Add replicating vpci 6.4 with channel 121"));
  EXPECT_EQ(stored_cookies, std::vector<uint32_t>{0xabc}) << "only the master's valid cookie is stored";
  EXPECT_TRUE(logged("Replicated cookie ok for f4 e2e vc ifl=tstatm.32767"));
  EXPECT_TRUE(logged("OAM state for vc 4, oam_m 1")) << "the master's down state reaches path 5's F4 VC";
  EXPECT_EQ(count_logged("OAM state for vc 4"), 1) << "path 6 is up on both engines";
  EXPECT_EQ(remove(ATM_ILMI_UNIT), 0);
  for (uint16_t vpi : {5, 6}) {
    struct atmvp_req r = vp_req(vpi);
    ASSERT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
  }

  // The values come from path messages only.
  struct rtcb unit_cb{};
  unit_cb.rtcb_type = RTCB_TYPE_IFL;
  unit_cb.rtcb_addi = addi;
  struct atmvp_req r7 = vp_req(7);
  // The block runs in a child process, so neither the message block it installs nor a path it
  // might add is seen by the rest of the test.
  EXPECT_DEATH(
      {
        rts_set_current_rtcb(&unit_cb);
        (void)atm_vpconfig(d, IFOP_ADD, &r7, nullptr);
      },
      "rtcb_type == 46");
  *qrv_cap_p = caps;
}

// A path's replication record is queued when the path comes, again when
// it changes, and leaves with it: the delete still names the path and its
// device after the path is gone. The device's own path (4096) has its
// record too.
TEST_F(atm_unit, APathsReplicationRecordComesChangesAndLeavesWithThePath) {
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  struct rts_ifcl *cl = nullptr;
  // The client subscribes to path records only, and is drained so that the first read in the loop
  // starts from nothing.
  ASSERT_EQ(rts_ifstate_client_open(&cl, IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_IFVP, 0, 0, 0, "engine"), 0);
  (void)drain(cl);
  struct seen {
    int op;
    uint16_t vpi, dev;
  };
  // Reads everything queued and reduces each path record to 1 for an add, 2 for a change and 3 for
  // a delete. Delete is tested first, so a record that carries several operations counts as the
  // strongest one.
  auto read = [&] {
    std::vector<seen> got;
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      if (r->rts_ifs_ident.type == RTS_IFSTATE_IFVP) {
        const int ops = rts_ifstate_ops(r, cl);
        uint16_t info[2] = {};
        // The information is two 16-bit numbers, the VPI followed by the device's index, so its
        // length must be 4.
        EXPECT_EQ(rts_ifstate_info(r, info), static_cast<int>(sizeof info));
        got.push_back({(ops & IFS_OPS_DEL) ? 3 : (ops & IFS_OPS_ADD) ? 1 : 2, info[0], info[1]});
      }
      rts_ifstate_dispose(r, cl);
    }
    return got;
  };
  // Cut to 16 bits, as in the record it is compared with.
  const auto dev = static_cast<uint16_t>(d->ifd_index);
  for (uint16_t vpi : {uint16_t{7}, uint16_t{ATMVP_DEVICE}}) {
    SCOPED_TRACE(vpi);
    struct atmvp_req r = vp_req(vpi);
    struct atmvp *vp = nullptr;
    ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
    ASSERT_NE(vp->avp_ifvp.ifvp_ifstate, nullptr);
    std::vector<seen> got = read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, 1);
    EXPECT_EQ(got[0].vpi, vpi);
    EXPECT_EQ(got[0].dev, dev);
    EXPECT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), EEXIST);
    EXPECT_TRUE(read().empty()) << "a refused add queues nothing";
    struct atmvp_req shaped = vp_req(vpi, ATMVP_SHAPED);
    ASSERT_EQ(atm_vpconfig(d, IFOP_CHANGE, &shaped, &vp), 0);
    got = read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, 2);
    struct atmvp_req both = vp_req(vpi, ATMVP_OAM | ATMVP_PASSIVE, 10, 3, 5);
    EXPECT_EQ(atm_vpconfig(d, IFOP_CHANGE, &both, &vp), EINVAL);
    EXPECT_TRUE(read().empty()) << "a refused change queues nothing";
    ASSERT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
    got = read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, 3);
    EXPECT_EQ(got[0].vpi, vpi) << "the delete is read from the record's snapshot";
    EXPECT_EQ(got[0].dev, dev);
  }
  rts_ifstate_client_close(cl);
}

// A backup takes the master's up state of a path from the path message:
// an add or change that says down takes the path's F4 VC, the path and
// its VCs down; one that says up brings them back; the same state does
// nothing. The master's engine keeps its own state.
TEST_F(atm_unit, ABackupAppliesAPathsReplicatedUpState) {
  d->ifd_atm_ops = &kMgmtOps;
  atm_addr off(0x10, vinfo(0));
  ifl_t *m = nullptr;
  ASSERT_EQ(add(ATM_ILMI_UNIT, &off, kMulti, 0, &m), 0);
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  struct if_idx_obj addi[IFVP_ADDI_OBJS] = {{ATMVP_ADDI_KIND, ATMVP_ADDI_CHAN, 0x41},
                                            {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE_OK, 0},
                                            {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE, 0},
                                            {ATMVP_ADDI_KIND, ATMVP_ADDI_OAM_STATE, OAM_ST_IDLE}};
  struct rtcb cb{};
  cb.rtcb_type = 46;
  cb.rtcb_addi = addi;
  cb.rtcb_addi_valid = 1;
  struct atmvp_req down = vp_req(8), up = vp_req(8);
  up.flags |= ATMVP_UP;
  // The steps build on each other: the first adds the path, the others change it, and each expects
  // the state the previous one left. A step with no log text must not cause any state change
  // message.
  struct {
    const char *what;
    bool backup;
    const struct atmvp_req *req;
    bool want_up;
    const char *log;
  } const steps[] = {
      {"master: a down request changes nothing", false, &down, true, nullptr},
      {"backup: down", true, &down, false, "atm_handle_vp_state_change: (tstatm)F4 OAM vci 8.4 state inactive oam_state 0"},
      {"backup: down again", true, &down, false, nullptr},
      {"backup: up", true, &up, true, "atm_handle_vp_state_change: (tstatm)F4 OAM vci 8.4 state active oam_state 0"},
  };
  struct atmvp *vp = nullptr;
  for (const auto &st : steps) {
    SCOPED_TRACE(st.what);
    qrv_cap_p->replica = st.backup ? 1 : 0;
    rts_set_current_rtcb(&cb);
    kmem::log().clear();
    const int e = atm_vpconfig(d, vp == nullptr ? IFOP_ADD : IFOP_CHANGE, st.req, &vp);
    // The current message block is taken back before anything is asserted, because a failing
    // ASSERT leaves the test at once and the global would go on pointing at this local.
    rts_set_current_rtcb(nullptr);
    *qrv_cap_p = caps;
    ASSERT_EQ(e, 0);
    ASSERT_EQ(vp->f4present, 1u);
    EXPECT_EQ((vp->avp_flags & ATMVP_UP) != 0, st.want_up);
    EXPECT_EQ(count_logged("atm_handle_vp_state_change"), st.log != nullptr ? 1 : 0);
    if (st.log != nullptr) EXPECT_TRUE(logged(st.log));
    if (st.log != nullptr) EXPECT_TRUE(logged("OAM state for vc 4, oam_m 0"));
  }
  // A path added down on a backup starts down.
  qrv_cap_p->replica = 1;
  rts_set_current_rtcb(&cb);
  struct atmvp_req down9 = vp_req(9);
  struct atmvp *vp9 = nullptr;
  const int e = atm_vpconfig(d, IFOP_ADD, &down9, &vp9);
  rts_set_current_rtcb(nullptr);
  *qrv_cap_p = caps;
  ASSERT_EQ(e, 0);
  // Here the add itself has to apply the master's state, since no earlier up state exists to
  // change from.
  EXPECT_FALSE(vp9->avp_flags & ATMVP_UP);
  for (uint16_t vpi : {8, 9}) {
    struct atmvp_req r = vp_req(vpi);
    ASSERT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, nullptr), 0);
  }
  EXPECT_EQ(remove(ATM_ILMI_UNIT), 0);
}

// A path's information: the routing socket's path requests reach the
// paths through the device's path operation, and a path's reply carries
// its shaping and OAM settings, its F4 VC's OAM counters unless the short
// form is asked for and, to the backup engine only, what the backup needs
// of the F4 VC.
TEST_F(atm_unit, APathsReplyCarriesItsSettingsAndItsF4VcToTheBackup) {
  d->ifd_atm_ops = &kMgmtOps;
  // Paths have an operation of their own on the device, set up only in this test. Calls below go
  // to atm_vpinfo directly or reach it through the routing socket's reply builder.
  d->ifd_ops.ifvpinfo = atm_vpinfo;
  aifd().aifd_oam = 1;
  atm_addr off(0x10, vinfo(0));
  ifl_t *m = nullptr;
  ASSERT_EQ(add(ATM_ILMI_UNIT, &off, kMulti, 0, &m), 0);
  uint8_t shaping[ATMVP_SHAPING_LEN] = {1, 2, 3, 4};
  const uint8_t oam[ATMVP_OAM_LEN] = {10, 0, 3, 5};
  struct ifvp_req rq = {3, ATMVP_OAM | ATMVP_SHAPED, shaping, const_cast<uint8_t *>(oam)};
  struct ifvp *ifvp = nullptr;
  // Preset to a value no request returns, so that 0 afterwards proves that the result was written.
  // On failure it has to match the returned error, and the path pointer must be null.
  uint32_t result = 99;
  ASSERT_EQ(atm_vpinfo(d, &ifvp, nullptr, &rq, IFOP_ADD, 0, nullptr, &result, nullptr), 0);
  EXPECT_EQ(result, 0u);
  struct atmvp *vp = atmvp_of(ifvp);
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(vp->f4present, 1u);
  EXPECT_EQ(atm_vpinfo(d, &ifvp, nullptr, &rq, IFOP_ADD, 0, nullptr, &result, nullptr), EEXIST);
  EXPECT_EQ(result, static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(ifvp, nullptr);
  struct ifvp_req look = {0, 0, nullptr, nullptr};
  ASSERT_EQ(atm_vpinfo(d, &ifvp, nullptr, &look, IFOP_GETNEXT, 0, nullptr, &result, nullptr), 0);
  EXPECT_EQ(atmvp_of(ifvp), vp) << "get-next from 0";
  look.avpi = 4;
  EXPECT_EQ(atm_vpinfo(d, &ifvp, nullptr, &look, IFOP_GET, 0, nullptr, &result, nullptr), ENOENT);

  // Set by hand, so that the reply has a counter value to show without any cell having been sent.
  vp->vcn->vn_oamstats[ATM_OAMST_LOOP_TX * 2] = 7;
  struct reply {
    std::vector<if_idx_obj> objs;
    struct ifvp_msg msg;
  };
  // Builds one reply as seen by a daemon or by the backup engine and returns copies of the message
  // and its replication entries. The entries lie in memory that belongs to the mbuf, so they are
  // taken out before it is freed. The backup switch is global and is turned off again right after
  // the call.
  auto reply_of = [&](uint8_t reqopt, bool backup) {
    to_backup = backup;
    struct mbuf *list = nullptr;
    EXPECT_EQ(rts_ifvpmput(2, 0, reqopt, &vp->avp_ifvp, &list), 0);
    to_backup = false;
    reply r{};
    if (list == nullptr) return r;
    memcpy(&r.msg, mtod(list, const struct ifvp_msg *), sizeof r.msg);
    if (r.msg.hdr.info_count == 1) {
      struct if_idx_obj rec[IFVP_ADDI_OBJS] = {};
      if_fill_obj_array_idl(rec, sizeof rec, r.msg.hdr.info[0]);
      r.objs.assign(rec, rec + IFVP_ADDI_OBJS);
    }
    rtsm_mbuf_free(list);
    return r;
  };
  // Reply option 0 is the long form and 1 the short one. The short form drops the OAM counters, so
  // their length is 0.
  const reply daemon = reply_of(0, false);
  EXPECT_EQ(daemon.msg.hdr.info_count, 0u) << "a daemon's reply carries no replication entries";
  EXPECT_EQ(daemon.msg.shape_len, ATMVP_SHAPING_LEN);
  EXPECT_EQ(memcmp(&daemon.msg.shape, shaping, ATMVP_SHAPING_LEN), 0);
  EXPECT_EQ(daemon.msg.oam_len, ATMVP_OAM_LEN);
  EXPECT_EQ(daemon.msg.oam.period, 10);
  EXPECT_EQ(daemon.msg.oam.up_count, 3);
  EXPECT_EQ(daemon.msg.oam.down_count, 5);
  EXPECT_EQ(daemon.msg.oam_stats_len, 56);
  EXPECT_EQ(daemon.msg.oam_stats.lb_sent, 7u);
  EXPECT_EQ(daemon.msg.stats_len, 0) << "the path keeps no statistics blocks";
  EXPECT_EQ(reply_of(1, false).msg.oam_stats_len, 0) << "the short form";

  const reply backup = reply_of(0, true);
  ASSERT_EQ(backup.msg.hdr.info_count, 1u);
  ASSERT_NE(vp->vcn, nullptr);
  ASSERT_EQ(backup.objs.size(), static_cast<size_t>(IFVP_ADDI_OBJS));
  struct vpci_node *vn = vp->vcn;
  ASSERT_NE(vn->oam, nullptr) << "the F4 VC runs OAM";
  // The order matches what a backup finds in a path message: channel, cookie validity, cookie, OAM
  // state. The channel is the VC index of the F4 node, and validity is 0 because nothing here
  // marked the cookie as good.
  const uint32_t want[4][3] = {{ATMVP_ADDI_KIND, ATMVP_ADDI_CHAN, vn->vn_index},
                               {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE_OK, 0},
                               {ATMVP_ADDI_KIND, ATMVP_ADDI_COOKIE, atm_cookie_word(vn->vn_cookie)},
                               {ATMVP_ADDI_KIND, ATMVP_ADDI_OAM_STATE, static_cast<uint32_t>(vn->oam->state)}};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backup.objs[i].io_kind, want[i][0]);
    EXPECT_EQ(backup.objs[i].io_slot, want[i][1]);
    EXPECT_EQ(backup.objs[i].io_value, want[i][2]);
  }
  EXPECT_TRUE(logged("atm_vpinfo(tstatm): replication addi vpci 3.4 channel idx"));
  EXPECT_TRUE(logged("atm_vpinfo(tstatm): Replication addi vpci 3.4 oam_state"));

  struct ifvp_req del = {3, 0, nullptr, nullptr};
  EXPECT_EQ(atm_vpinfo(d, &ifvp, nullptr, &del, IFOP_DELETE, 0, nullptr, &result, nullptr), 0);
  EXPECT_EQ(atm_vpinfo(d, &ifvp, nullptr, &del, IFOP_DELETE, 0, nullptr, &result, nullptr), ENODEV);
  // Unhooked as soon as the path requests are done; the management unit is removed through the
  // ordinary unit request.
  d->ifd_ops.ifvpinfo = nullptr;
  EXPECT_EQ(remove(ATM_ILMI_UNIT), 0);
}

}  // namespace
