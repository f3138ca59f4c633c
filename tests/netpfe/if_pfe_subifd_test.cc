// Dialer sub-devices: their one unit, its link settings, and the dialer
// that dials through them told of each change; and the 16-byte header of
// packets to integrated PICs, built from the device and unit (or the
// dialer's subordinate), prepended in place when the leading space allows.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dialer.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_subifd.h"
#include "netrtsock/rts_if_ifstate.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

namespace tnpt {
namespace {

// The dialer side as the tests script it.
std::vector<std::string> chan_sets;
// The name that name_of_dialer() reports; when empty, the record has length 0 and stands for a
// device with no dialer.
std::string dialer_name;
int chan_set_answer;
// Clears the whole record first, so the copied name stays zero-terminated as long as it is shorter
// than rec->name; nothing here checks that length.
void name_of_dialer(ifd_t *, struct if_dialer_name *rec) {
  memset(rec, 0, sizeof *rec);
  memcpy(rec->name, dialer_name.data(), dialer_name.size());
  rec->len = static_cast<uint8_t>(dialer_name.size());
}
// Records each call as one string, such as "dl0.2 mo0.0 1" for dialer unit dl0.2, sub-device unit
// mo0.0 and up = 1, so a test can compare calls and their order in one check.
int chan_set(ifd_t *dl, ifl_t *dl_ifl, ifd_t *sub, ifl_t *sub_ifl, int up) {
  chan_sets.push_back(std::string(dl->ifd_name) + "." + std::to_string(dl_ifl->ifl_subunit) + " " + sub->ifd_name +
                      "." + std::to_string(sub_ifl->ifl_subunit) + " " + std::to_string(up));
  return chan_set_answer;
}
// A sub-device supplies only the operation that names its dialer, and a dialer only the one that
// sets a channel. Keeping them apart lets a test take away one side at a time.
constexpr struct if_dialer_ops kSubOps = {name_of_dialer, nullptr, nullptr};
constexpr struct if_dialer_ops kDialerOps = {nullptr, chan_set, nullptr};
constexpr struct if_dialer_ops kDialerNoSet = {nullptr, nullptr, nullptr};

// A hand-made dialer unit's dialing configuration naming its subordinate
// device ("": none).
void dial_through(ifl_t *dialer, dialer_ifl *rec, const char *sub) {
  *rec = {};
  snprintf(rec->dl_sub_name, sizeof rec->dl_sub_name, "%s", sub);
  rec->dl_sub_configured = sub[0] != 0;
  // The unit keeps a pointer to the caller's record, so the record must outlive every use of the
  // unit. That is why the tests pass the fixture's dl_rec_ and not a local.
  dialer->ifl_dialer = rec;
}

// Builds devices and units by hand, keeps note of the units made through subifd_iflconfig(), and
// puts back the global state the cases alter: the capabilities, the dialer operations and the
// scripted dialer.
class SubIfd : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    // The methods are registered for the whole process, so they are set up only when an earlier
    // test has not done so.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    caps_ = *qrv_cap_p;
    qrv_cap_p->replica = 0;
    h_ = std::make_unique<iftest::hierarchy>();
    if_dialer_ops_reset();
    chan_sets.clear();
    dialer_name.clear();
    chan_set_answer = 0;
    // Lines logged before this point belong to earlier work and must not satisfy logged().
    log_from_ = kmem::log().size();
  }
  void TearDown() override {
    // Units go before h_.reset() takes their devices away. Comparing the pointer found with the
    // one recorded skips units that a case already deleted, as well as a number since reused by
    // another unit.
    for (const made &u : made_)
      if (ifl_t *l = ifl_find(u.ifd, u.unit); l == u.ifl) {
        // A unit with families refuses deletion with EISCONN, so a case that stopped halfway would
        // otherwise fail here too.
        l->ifl_iffs = nullptr;
        EXPECT_EQ(subifd_iflconfig(u.ifd, l, IFOP_DELETE, nullptr, nullptr), 0);
      }
    if_dialer_ops_reset();
    h_.reset();
    *qrv_cap_p = caps_;
    PeerIpc::TearDown();
  }
  // Defaults to MTU 1500 and speed 56000, the values that units fall back to. ifm_words[0] is the
  // low half of a 64-bit speed and ifm_words[1] the high half.
  ifd_t *device(const char *name, uint16_t index, uint16_t porttype = 57) {
    ifd_t *d = h_->device(name, index);
    d->ifd_media.ifm_porttype = porttype;
    d->ifd_mtu = 1500;
    d->ifd_media.ifm_words[0] = 56000;
    return d;
  }
  // Sends an IFOP_ADD request and returns its error. Only a unit that was really made is noted for
  // TearDown(). A speed of 0 means none was asked for, so the unit takes the device's.
  int add(ifd_t *d, uint32_t unit, uint32_t index, const struct ifl_encap_rec *encap = nullptr, ifl_t **out = nullptr,
          uint64_t speed = 0) {
    struct iflconfig_req req = {};
    req.ilr_subunit = unit;
    req.ilr_index = index;
    req.ilr_encap = encap;
    req.ilr_speed = speed;
    ifl_t *l = nullptr;
    const int e = subifd_iflconfig(d, nullptr, IFOP_ADD, &req, &l);
    if (e == 0) made_.push_back({d, unit, l});
    if (out != nullptr) *out = l;
    return e;
  }
  // Matches priority and whole text exactly, newlines included, so the expected string must carry
  // the same leading and trailing "\n".
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  // The units the cases made, which the case may have deleted already.
  struct made {
    ifd_t *ifd;
    uint32_t unit;
    ifl_t *ifl;
  };
  std::vector<made> made_;
  // A member, so that it is still there when TearDown() deletes units whose dialer points at it.
  dialer_ifl dl_rec_{};  // the dialing configuration of a test's dialer unit
  struct qrv_kernel_caps caps_ = {};
  size_t log_from_ = 0;
};

using subifd = SubIfd;

TEST_F(subifd, ASubDeviceHoldsOneUnitNumberedZero) {
  ifd_t *d = device("mo0", 20);
  EXPECT_EQ(add(d, 1, 210), EINVAL) << "unit 1 as the first";
  ifl_t *l = nullptr;
  ASSERT_EQ(add(d, 0, 211, nullptr, &l), 0);
  EXPECT_EQ(add(d, 0, 212), EEXIST);
  // The occupied device is noticed before the number is judged: unit 1 gave EINVAL on the empty
  // device and gives EEXIST now.
  EXPECT_EQ(add(d, 1, 213), EEXIST) << "a second unit, whatever its number";
  EXPECT_EQ(ifl_find(d, 0), l);
  EXPECT_EQ(subifd_iflconfig(d, l, 9, nullptr, nullptr), EOPNOTSUPP);

  iff_t family = {};
  // Any non-null family list blocks the delete. The record is local to this test, so it must be
  // unlinked again before the test ends.
  l->ifl_iffs = &family;
  EXPECT_EQ(subifd_iflconfig(d, l, IFOP_DELETE, nullptr, nullptr), EISCONN) << "families go first";
  l->ifl_iffs = nullptr;
  EXPECT_EQ(subifd_iflconfig(d, l, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_EQ(ifl_find(d, 0), nullptr);
}

TEST_F(subifd, TheUnitSpeaksCiscoHdlcOrElsePpp) {
  struct row {
    const char *name;
    bool with_rec;
    // The first number is the MTU and the last the encapsulation. The middle one does not choose
    // the link type: the row with 7 still gets 43, and the rows with 43 get 42.
    struct ifl_encap_rec rec;
    uint8_t link, encap;
    uint32_t mtu;
  };
  const row rows[] = {
      {"no record", false, {}, 42, 64, 1500},
      {"encapsulation 65", true, {9000, 7, 65}, 43, 65, 9000},
      {"encapsulation 0", true, {0, 43, 0}, 42, 64, 1500},  // MTU 0: the device's
      {"another encapsulation", true, {576, 43, 10}, 42, 64, 576},
  };
  uint16_t n = 0;
  for (const row &r : rows) {
    // The units stay until TearDown(), so each row needs its own device name and indexes: row 2
    // uses mo2, device index 32 and unit index 302.
    ifd_t *d = device(("mo" + std::to_string(n)).c_str(), static_cast<uint16_t>(30 + n));
    ifl_t *l = nullptr;
    ASSERT_EQ(add(d, 0, 300u + n, r.with_rec ? &r.rec : nullptr, &l), 0) << r.name;
    EXPECT_EQ(l->ifl_link_type, r.link) << r.name;
    EXPECT_EQ(l->ifl_encap, r.encap) << r.name;
    EXPECT_EQ(l->ifl_mtu, r.mtu) << r.name;
    EXPECT_EQ(l->ifl_speed, 56000u) << "the device's speed";
    n++;
  }
}

TEST_F(subifd, ADeviceSpeedOverFourGigabitsIsTakenWhole) {
  ifd_t *d = device("mo0", 20);
  const uint64_t ten_gig = 10000000000ull;
  // 10000000000 is 2 * 2^32 + 1410065408, so the low word holds 1410065408 and the high word 2.
  // Reading the low word alone would give about 1.4 gigabits.
  d->ifd_media.ifm_words[0] = static_cast<uint32_t>(ten_gig);
  d->ifd_media.ifm_words[1] = static_cast<uint32_t>(ten_gig >> 32);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(d, 0, 211, nullptr, &l), 0);
  EXPECT_EQ(l->ifl_speed, ten_gig);
  struct iflconfig_req req = {};
  // A wrong value is planted first; otherwise a change that left the speed alone would pass as
  // well.
  l->ifl_speed = 1;
  ASSERT_EQ(subifd_iflconfig(d, l, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(l->ifl_speed, ten_gig) << "a change without a speed takes the device's again";
}

TEST_F(subifd, AChangeTakesTheNewSettingsAndAnUnsetSpeedFallsBackToTheDevice) {
  ifd_t *d = device("mo0", 20);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(d, 0, 211, nullptr, &l, 64000), 0);
  EXPECT_EQ(l->ifl_speed, 64000u);
  struct iflconfig_req req = {};
  req.ilr_cfg_mtu = 1400;
  req.ilr_status = 0x10;
  ASSERT_EQ(subifd_iflconfig(d, l, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(l->ifl_cfg_mtu, 1400u);
  EXPECT_EQ(l->ifl_speed, 56000u);
  EXPECT_EQ(l->ifl_status, 0x10u);
  // The status is replaced, not merged: the masked-out bit leaves 0, and the 0x10 set before is
  // gone too.
  req.ilr_status = 0x00200000;  // outside the master's mask
  req.ilr_cfg_mtu = 0;          // no MTU keeps the one there
  ASSERT_EQ(subifd_iflconfig(d, l, IFOP_CHANGE, &req, nullptr), 0);
  EXPECT_EQ(l->ifl_status, 0u);
  EXPECT_EQ(l->ifl_cfg_mtu, 1400u);
}

TEST_F(subifd, EveryUnitChangeReachesTheDialerThatDialsThroughTheDevice) {
  ifd_t *sub = device("mo0", 20);
  ifd_t *dl = device("dl0", 21, IF_PFE_DIALER_PORTTYPE);
  ifl_t *dl_unit = h_->unit(dl, 2, 220);
  // The call starts at the sub-device, whose operation gives "dl0.2". That name is resolved to
  // device dl0 and unit 2, and the channel operation is then taken from dl0, so both devices need
  // an entry.
  if_dialer_set_ops(sub, &kSubOps);
  if_dialer_set_ops(dl, &kDialerOps);
  dialer_name = "dl0.2";

  // Until the dialer unit dials this device, the dialer is not told.
  ifl_t *l = nullptr;
  ASSERT_EQ(add(sub, 0, 211, nullptr, &l), 0);
  EXPECT_TRUE(chan_sets.empty());
  EXPECT_TRUE(logged(LOG_ERR, "\nif_check_config_dialer_state: dialer dl0 chan_set is NULL\n"));

  dial_through(dl_unit, &dl_rec_, "mo0");
  chan_set_answer = 7;
  EXPECT_EQ(if_check_config_dialer_state(sub, IFOP_ADD), 7) << "the dialer's answer";
  // The dialer still answers 7 here, yet the delete returns 0: its answer does not stop the unit
  // from going.
  ASSERT_EQ(subifd_iflconfig(sub, l, IFOP_DELETE, nullptr, nullptr), 0);
  // The first entry comes from the direct IFOP_ADD call above and the second from the delete; the
  // earlier add left none.
  EXPECT_EQ(chan_sets, (std::vector<std::string>{"dl0.2 mo0.0 1", "dl0.2 mo0.0 0"}));

  // Each missing piece gives the default: 1 for an add, 0 for a delete.
  struct row {
    const char *name;
    std::string dialer;
    const struct if_dialer_ops *dl_ops;
    uint16_t dl_port;
  };
  const row rows[] = {
      {"no dialer configured", "", &kDialerOps, IF_PFE_DIALER_PORTTYPE},
      {"a name without a unit", "dl0", &kDialerOps, IF_PFE_DIALER_PORTTYPE},
      {"no such dialer", "dl9.2", &kDialerOps, IF_PFE_DIALER_PORTTYPE},
      {"no such unit", "dl0.5", &kDialerOps, IF_PFE_DIALER_PORTTYPE},
      {"not a dialer", "dl0.2", &kDialerOps, 57},
      {"no channel set", "dl0.2", &kDialerNoSet, IF_PFE_DIALER_PORTTYPE},
  };
  ifl_t *again = nullptr;
  ASSERT_EQ(add(sub, 0, 212, nullptr, &again), 0);  // the dialer dials the new unit 0
  // Drops what was collected so far, so that the check after the loop speaks for the rows alone.
  chan_sets.clear();
  for (const row &r : rows) {
    dialer_name = r.dialer;
    if_dialer_set_ops(dl, r.dl_ops);
    dl->ifd_media.ifm_porttype = r.dl_port;
    // chan_set_answer is still 7, so a 1 or a 0 can only be the default and not something the
    // dialer said.
    EXPECT_EQ(if_check_config_dialer_state(sub, IFOP_ADD), 1) << r.name;
    EXPECT_EQ(if_check_config_dialer_state(sub, IFOP_DELETE), 0) << r.name;
  }
  EXPECT_TRUE(chan_sets.empty());
  if_dialer_set_ops(sub, nullptr);
  EXPECT_EQ(if_check_config_dialer_state(sub, IFOP_ADD), 1) << "a device without a dialer operation";
  EXPECT_EQ(if_sub_ifd_get_dialer(nullptr, &again), nullptr);
}

// The table of dialer operations is bounded: once every entry is taken a
// further device is refused with ENOSPC, never dropped in silence; a
// device's own entry is still replaced, and one withdrawn frees its entry.
TEST_F(subifd, ADeviceBeyondTheDialerTableIsRefused) {
  std::vector<ifd_t *> devs;
  for (int i = 0; i < 17; i++) devs.push_back(device(("mo" + std::to_string(i)).c_str(), static_cast<uint16_t>(40 + i)));
  // Sixteen entries fill the table; the seventeenth device is the one refused.
  for (int i = 0; i < 16; i++) EXPECT_EQ(if_dialer_set_ops(devs[i], &kSubOps), 0) << i;
  EXPECT_EQ(if_dialer_set_ops(devs[16], &kSubOps), ENOSPC);
  EXPECT_EQ(if_dialer_ops_of(devs[16]), nullptr);
  // Works although the table is full, because the device's existing entry is reused and no free
  // one is needed.
  EXPECT_EQ(if_dialer_set_ops(devs[3], &kDialerOps), 0);
  EXPECT_EQ(if_dialer_ops_of(devs[3]), &kDialerOps);
  EXPECT_EQ(if_dialer_set_ops(devs[3], nullptr), 0);
  // The same request that got ENOSPC now succeeds, in the entry devs[3] gave up.
  EXPECT_EQ(if_dialer_set_ops(devs[16], &kSubOps), 0);
  EXPECT_EQ(if_dialer_ops_of(devs[16]), &kSubOps);
}

// ---- the integrated-PIC header ----

class Gorsk : public SubIfd {
 protected:
  // A packet of n bytes whose first buffer has `lead` bytes of leading
  // space, filled with 0xaa so that stale bytes would show.
  struct mbuf *packet(int lead, int n = 20) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    memset(m->m_pktdat, 0xaa, static_cast<size_t>(lead));
    m->m_data = m->m_pktdat + lead;
    for (int i = 0; i < n; i++) m->m_data[i] = static_cast<uint8_t>(i);
    m->m_len = n;
    m->m_pkthdr.len = n;
    return m;
  }
  // Copies the first 16 bytes of the first buffer only, so the header must lie in one piece there.
  static bytes head(const struct mbuf *m) { return bytes(m->m_data, m->m_data + IF_PFE_GORSK_HDR_LEN); }
};

using gorsk = Gorsk;

TEST_F(gorsk, TheHeaderNamesTheChannelAndUnitAndMode1MarksByte2) {
  ifd_t *d = device("ge-0/0/0", 40, 53);
  d->ifd_chan_id = 0x0123;
  ifl_t *l = h_->unit(d, 3, 0x00050007);
  struct row {
    int mode;
    uint8_t byte2;
  };
  for (const row r : {row{0, 0}, row{1, 0x60}}) {
    struct mbuf *m = packet(32);
    ASSERT_EQ(gorsk_append_rewrite_info(&m, l, d, r.mode), 0);
    // Bytes 8 and 9 hold the channel, high byte first. The unit index 0x00050007 follows with its
    // low half, 00 07, before its high half, 00 05. The unit number 3 appears nowhere.
    EXPECT_EQ(head(m), (bytes{0, 0, r.byte2, 0, 0, 0, 0, 0, 0x01, 0x23, 0x00, 0x07, 0x00, 0x05, 0, 0})) << r.mode;
    EXPECT_EQ(m->m_pkthdr.len, 36);
    m_freem(m);
  }
  struct mbuf *m = packet(32);
  EXPECT_EQ(gorsk_append_rewrite_info(&m, nullptr, d, 0), EINVAL) << "no unit";
  // The caller's pointer is cleared along with the failure, so there is nothing left for the test
  // to free.
  EXPECT_EQ(m, nullptr) << "the packet is dropped";
}

TEST_F(gorsk, AMode1PacketToAFrameRelayPicTakesItsFirstUnitOrIsDropped) {
  ifd_t *d = device("t1-0/0/0", 41, 18);
  d->ifd_encap = 5;
  d->ifd_chan_id = 9;
  ASSERT_TRUE(if_pfe_is_pic_fr(d));
  struct mbuf *m = packet(32);
  m->m_next = m_getone(M_NOWAIT, MT_DATA);  // the whole chain goes
  // The device has no units yet, so there is no first unit to name in the header.
  EXPECT_EQ(gorsk_append_rewrite_info(&m, nullptr, d, 1), EINVAL);
  EXPECT_EQ(m, nullptr);

  h_->unit(d, 100, 700);
  ifl_t *second = h_->unit(d, 200, 800);
  m = packet(32);
  ASSERT_EQ(gorsk_append_rewrite_info(&m, second, d, 1), 0);
  // The index is 700, or 0x02bc, which gives bytes 02 bc and a zero high half; the unit passed in
  // has index 800.
  EXPECT_EQ(head(m), (bytes{0, 0, 0x60, 0, 0, 0, 0, 0, 0, 9, 700 >> 8, 700 & 0xff, 0, 0, 0, 0}))
      << "the device's first unit, not the one given";
  m_freem(m);

  // Which devices count as frame-relay PIC devices.
  struct row {
    uint16_t port;
    uint8_t encap;
    bool fr;
  };
  // Port type and encapsulation must match as a pair: 18 goes with 5 and 115 with 50, while
  // changing either half of 18/5 gives false.
  for (const row r : {row{18, 5, true}, row{115, 50, true}, row{18, 6, false}, row{17, 5, false}}) {
    d->ifd_media.ifm_porttype = r.port;
    d->ifd_encap = r.encap;
    EXPECT_EQ(if_pfe_is_pic_fr(d) != 0, r.fr) << r.port << "/" << int{r.encap};
  }
}

TEST_F(gorsk, ExactlySixteenBytesOfLeadingSpaceAreUsedInPlace) {
  ifd_t *d = device("ge-0/0/0", 40, 53);
  ifl_t *l = h_->unit(d, 0, 500);
  struct mbuf *m = packet(16);
  struct mbuf *first = m;
  // Noted before the call, since the header is put in front by moving m_data back, here to the
  // very start of the storage.
  uint8_t *data = m->m_data;
  ASSERT_EQ(gorsk_append_rewrite_info(&m, l, d, 0), 0);
  EXPECT_EQ(m, first);
  EXPECT_EQ(m->m_data, data - 16);
  EXPECT_EQ(m->m_len, 36);
  EXPECT_EQ(m->m_pkthdr.len, 36);
  m_freem(m);

  // One byte short, so the header is not split: a new buffer holds all 16 bytes and the old one
  // follows with its 20, making 36.
  m = packet(15);
  first = m;
  ASSERT_EQ(gorsk_append_rewrite_info(&m, l, d, 0), 0);
  EXPECT_NE(m, first) << "a new first buffer";
  EXPECT_EQ(m->m_next, first);
  EXPECT_EQ(m->m_len, 16);
  EXPECT_EQ(m->m_pkthdr.len, 36);
  m_freem(m);
}

TEST_F(gorsk, AUnitWithoutItsSubordinateCarriesAZeroHeaderNeverStaleBytes) {
  ifd_t *dl = device("dl0", 21, IF_PFE_DIALER_PORTTYPE);
  dl->ifd_chan_id = 0x77;
  ifl_t *dl_unit = h_->unit(dl, 1, 0x123456);
  struct mbuf *m = packet(16);
  // A missing subordinate is not an error: the packet goes on with 16 zero bytes, and even the
  // mode 1 mark in byte 2 is left out.
  ASSERT_EQ(gorsk_append_rewrite_info(&m, dl_unit, dl, 1), 0);
  EXPECT_EQ(head(m), bytes(16, 0)) << "not the 0xaa that lay there, nor the dialer's own numbers";
  EXPECT_TRUE(logged(LOG_DEBUG, "subordinate ifd or ifl is NULL for dialer ifd(dl0)\n"));
  m_freem(m);

  // With its subordinate the header names the device dialled.
  ifd_t *sub = device("mo0", 20);
  sub->ifd_chan_id = 5;
  ifl_t *sub_unit = h_->unit(sub, 0, 0x00020001);
  dial_through(dl_unit, &dl_rec_, "mo0");
  uint8_t hdr[IF_PFE_GORSK_HDR_LEN];
  memset(hdr, 0xaa, sizeof hdr);
  // Called directly on a buffer full of 0xaa, which shows that the builder itself writes all 16
  // bytes and does not count on a cleared buffer.
  if_pfe_gorsk_getrewrite(dl_unit, 0, hdr);
  // Channel 5 and index 0x00020001 are those of mo0 and its unit; the dialer's own 0x77 and
  // 0x123456 do not show.
  EXPECT_EQ(bytes(hdr, hdr + 16), (bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 2, 0, 0}));

  // A PPPoE unit with no underlying unit leaves the header zero too.
  ifd_t *pd = device("pp0", 22, 53);
  ifl_t *pu = h_->unit(pd, 0, 600);
  // Encapsulation 63 makes this a PPPoE unit, whose header depends on an underlying unit. The log
  // line names it by its index, 600, not by its unit number 0.
  pu->ifl_encap = 63;
  m = packet(16);
  ASSERT_EQ(gorsk_append_rewrite_info(&m, pu, pd, 0), 0);
  EXPECT_EQ(head(m), bytes(16, 0));
  EXPECT_TRUE(logged(LOG_DEBUG, "underlying ifl NULL for PPPoE ifl(600)\n"));
  m_freem(m);
}

}  // namespace
}  // namespace tnpt
