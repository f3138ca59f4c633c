// IPsec tunnel units of an encryption-services device and their IPv4
// family on hand-made devices: the tunnel record's checks, the
// decapsulation route of the endpoints, the MTU rules between the
// configured MTU, the tunnel's path MTU and the family, the tunnel states,
// the address next hops and the output that leads every packet (and every
// fragment) with the SA's rewrite string.

#include <gtest/gtest.h>

#include "netpfe/rt_pfe_msg.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "inet_start.h"
#include "ip_bytes.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/if_ipsec_if.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netkey/ipsec_if.h"
#include "netpfe/if_pfe_qstats.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_pseudo.h"
#include "nettag/tag_var.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_sadb.h"
#include "netrtsock/rtsock.h"
#include "net/if_pointchange.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"

namespace {

using bytes = std::vector<uint8_t>;

// kLocalEnd and kFarEnd are the outer endpoints in a unit's tunnel record. kOwn and kPeer are the
// inner addresses, used for the family's address and for the datagrams. The two pairs differ so
// that a rewrite string or route key built from the wrong pair shows up in a byte comparison.
constexpr uint8_t kLocalEnd[4] = {192, 0, 2, 1}, kFarEnd[4] = {192, 0, 2, 2};
constexpr uint8_t kOwn[4] = {10, 9, 9, 1}, kPeer[4] = {10, 9, 9, 2};
constexpr uint8_t addr_of_remote[4] = {198, 51, 100, 7};  // the SAs' destination

// What the device was handed.
std::vector<bytes> g_sent;
// Stands in for the driver. It flattens the mbuf chain into one byte vector, so tests can compare
// whole packets however the stack split them, and it frees the chain because the output routine
// owns the packet. Returning 0 reports success to the caller.
int device_output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  g_sent.push_back(b);
  m_freem(m);
  return 0;
}

// A unit's tunnel record: no name, a 20-byte block whose bytes 12-15 and
// 16-19 are the endpoints, then the transport and tunnel table ids.
bytes record(const uint8_t first[4], const uint8_t second[4]) {
  // The record is 36 bytes: a 12-byte head, the 20-byte block and 4 bytes of table ids. The
  // endpoints therefore land at offsets 24 and 28. The table ids stay zero, which matches the
  // table 0 that the fixture looks routes up in.
  bytes r(12 + 20 + 4, 0);
  // Byte 0 carries the record's own length, here 36. A test that resizes the record has to write
  // this byte again.
  r[0] = static_cast<uint8_t>(r.size());
  r[1] = 18;
  r[2] = 1;
  r[8] = 131;
  r[10] = 20;
  r[11] = 4;
  r[12] = 0x45;
  memcpy(&r[12 + 12], first, 4);
  memcpy(&r[12 + 16], second, 4);
  return r;
}

// Builds an IPv4 datagram from kOwn to kPeer; len must be at least 20 because the header is copied
// in whole. The flags and offset bytes are zero, so Don't Fragment is clear and output may split
// it. The payload counts upward modulo 256, which makes lost or shifted bytes visible.
bytes datagram(size_t len) {
  bytes p(len);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x12, 0x34, 0, 0,
                            64, 17, 0, 0, kOwn[0], kOwn[1], kOwn[2], kOwn[3], kPeer[0], kPeer[1], kPeer[2], kPeer[3]};
  memcpy(p.data(), head, sizeof head);
  for (size_t i = 20; i < len; i++) p[i] = static_cast<uint8_t>(i);
  // The checksum is computed while its own field is still zero, as IPv4 requires, and is then
  // stored in that field at offset 10.
  ipt::put16(&p[10], ipt::cksum(p.data(), 20));
  return p;
}

// Fixture that makes devices, units, families and addresses through the real request functions and
// records what was made, so TearDown can undo it. A test that deletes one of these itself must
// also take it out of the matching list, or TearDown deletes it a second time.
class IpsecUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    static_locks_start();
    // g_sent is global and outlives a single test, so packets left by an earlier one are dropped
    // here.
    g_sent.clear();
    // Table 0 is the one that hand-made tunnel records name with their zero table ids;
    // decaps_route searches it.
    rtb_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(rtb_, nullptr);
  }
  void TearDown() override {
    // Teardown runs from the inside out: addresses, then the family, then the units, then the
    // devices, because each layer points at the one below it. Families go in reverse order of
    // creation.
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *f = *it;
      while (f->iff_addrs != nullptr) {
        // dstlen_ works as a stack of prefix lengths, so the latest address is deleted first, with
        // the length it was added with. ASSERT leaves TearDown on a failed delete; with EXPECT the
        // loop could spin on an address that never goes away.
        ASSERT_EQ(address(f, IFOP_DELETE, kPeer, dstlen_.back()), 0);
        dstlen_.pop_back();
      }
      // The family's own next hop appears once a labelled next hop has been requested on it. It is
      // released before the family it belongs to.
      if (f->iff_own_nh != nullptr) ipsec_nhfree(f->iff_own_nh);
      iff_t *out = nullptr;
      EXPECT_EQ(in_ipsec_iffconfig(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
    for (ifl_t *l : units_) {
      ifl_t *out = nullptr;
      EXPECT_EQ(ipsec_iflconfig(l->ifl_dev, l, IFOP_DELETE, nullptr, &out), 0);
    }
    for (ifd_t &d : devs_) {
      ifd_remove(&d);
      ift_remove(&ifdevtable, d.ifd_index);
    }
  }

  // Makes a zeroed device with device_output as its driver. The number comes from the list size
  // after insertion, so the first device is es-1/0/1 with index 421; the expected log lines spell
  // out that name, which makes the order of device() calls matter.
  ifd_t *device(uint32_t mtu = 1500) {
    ifd_t &d = devs_.emplace_back();
    memset(&d, 0, sizeof d);
    snprintf(d.ifd_name, IFD_NAMELEN, "es-1/0/%zu", devs_.size());
    d.ifd_index = static_cast<uint16_t>(420 + devs_.size());
    d.ifd_mtu = mtu;
    d.ifd_ops.output = device_output;
    (void)ift_insert(&ifdevtable, &d, d.ifd_index);
    ifd_add(&d);
    return &d;
  }
  // Sends an add request for a unit. Index and subunit follow the number of units made so far: the
  // first gets 800 and 0, the second 801 and 1. A refused unit is not counted, so its numbers are
  // used again. An empty record is passed as a null address.
  int unit(ifd_t *d, const bytes &rec, ifl_t **out, uint32_t cfg_mtu = 0) {
    iflconfig_req r{};
    // The request takes a pointer to non-const data, so it gets a private copy, which lives only
    // until this function returns.
    bytes copy = rec;
    r.ilr_addr = rec.empty() ? nullptr : reinterpret_cast<sockaddr *>(copy.data());
    r.ilr_index = static_cast<uint32_t>(800 + units_.size());
    r.ilr_subunit = static_cast<uint32_t>(units_.size());
    r.ilr_cfg_mtu = cfg_mtu;
    *out = nullptr;
    int e = ipsec_iflconfig(d, nullptr, IFOP_ADD, &r, out);
    if (e == 0) units_.push_back(*out);
    return e;
  }
  // Shorthand for a valid unit on a fresh device. It uses EXPECT because gtest's ASSERT macros
  // return without a value and so cannot be used in a function that returns one.
  struct ipsec_ifl *unit(uint32_t dev_mtu = 1500) {
    ifl_t *l = nullptr;
    EXPECT_EQ(unit(device(dev_mtu), record(kLocalEnd, kFarEnd), &l), 0);
    return ipsec_unit_of(l);
  }
  // Adds an IPv4 family to the unit. An mtu of 0 means that the request names none, and the family
  // then derives its MTU from the device. Successful families are recorded for TearDown.
  int family(ifl_t *l, uint32_t mtu, iff_t **out) {
    iffconfig_req r{};
    r.ifr_af = IF_AF_INET;
    r.ifr_mtu = mtu;
    *out = nullptr;
    int e = in_ipsec_iffconfig(l, nullptr, IFOP_ADD, &r, out, nullptr);
    if (e == 0) families_.push_back(*out);
    return e;
  }
  // Calls the address request through the family's own method table, as a caller without knowledge
  // of IPsec would. A successful add pushes the prefix length on dstlen_. A delete does not pop
  // it; that is left to the caller.
  int address(iff_t *f, int op, const uint8_t *dst, uint16_t dstlen, ifa_t **out = nullptr) {
    ifa_t *got = nullptr;
    int e = f->iff_procs->ifarequest(f, op, dstlen, const_cast<uint8_t *>(dst), IN_HOST_BITS,
                                     const_cast<uint8_t *>(kOwn), 0, nullptr, 0, nullptr, 0, nullptr, dstlen, 0, &got);
    if (e == 0 && op == IFOP_ADD) dstlen_.push_back(dstlen);
    if (out != nullptr) *out = got;
    return e;
  }
  // Looks up the decapsulation route for a pair of endpoints. The key is 4 + 4 + 1 = 9 bytes, or
  // 72 bits, and its last byte 50 is the ESP protocol number.
  rtentry_t *decaps_route(const uint8_t first[4], const uint8_t second[4]) {
    uint8_t key[IPSEC_DECAPS_KEYLEN];
    memcpy(key, first, 4);
    memcpy(key + 4, second, 4);
    key[8] = 50;
    rtentry_t *rt = rtb_->rtb_ops->rn_match(rtb_, RNM_HEAD, IPSEC_DECAPS_PLEN, key, 0);
    // The lookup gives the longest match, which may be a shorter prefix or a default route.
    // Comparing the prefix length makes such a hit count as no route.
    return rt != nullptr && rt->rt_plen == IPSEC_DECAPS_PLEN ? rt : nullptr;
  }

  struct rtb *rtb_ = nullptr;
  // A deque, because units and the interface table keep pointers to the devices and emplace_back
  // on a deque leaves existing elements where they are. A vector would move them when it grows.
  std::deque<ifd_t> devs_;
  std::vector<ifl_t *> units_;
  std::vector<iff_t *> families_;
  std::vector<uint16_t> dstlen_;
};

using if_ipsec = IpsecUnits;

// Runs one record per row on a new device. Just the first row yields a unit, so units_.front()
// below is that unit, and the change requests that follow work on its endpoints.
TEST_F(if_ipsec, TunnelRecordsAreCheckedAndKeyTheDecapsulationRoute) {
  const uint8_t group[4] = {224, 0, 0, 1}, none[4] = {0, 0, 0, 0};
  struct row {
    const char *what;
    bytes rec;
    int error;
  } rows[] = {
      {"both endpoints", record(kLocalEnd, kFarEnd), 0},
      {"a group as second endpoint", record(kLocalEnd, group), EINVAL},
      {"no second endpoint", record(kLocalEnd, none), EDESTADDRREQ},
      {"no record", {}, EDESTADDRREQ},
      {"short", [] { bytes r = record(kLocalEnd, kFarEnd); r.resize(31); return r; }(), EINVAL},
      {"block length not 20", [] { bytes r = record(kLocalEnd, kFarEnd); r[10] = 16; return r; }(), EINVAL},
      {"selector above 4", [] { bytes r = record(kLocalEnd, kFarEnd); r[11] = 5; return r; }(), EINVAL},
      {"type not 131", [] { bytes r = record(kLocalEnd, kFarEnd); r[8] = 130; return r; }(), EINVAL},
      {"no such tunnel table", [] { bytes r = record(kLocalEnd, kFarEnd); r[34] = 0x77; return r; }(), EINVAL},
  };
  for (row &r : rows) {
    SCOPED_TRACE(r.what);
    // The length byte is brought into line with the real size, so the 31-byte row is refused for
    // being too short and not for a length that disagrees with the data.
    if (!r.rec.empty()) r.rec[0] = static_cast<uint8_t>(r.rec.size());
    ifl_t *l = nullptr;
    EXPECT_EQ(unit(device(), r.rec, &l), r.error);
    if (r.error != 0) continue;
    EXPECT_EQ(l->ifl_status & IPSEC_IFL_DOWN, IPSEC_IFL_DOWN) << "a unit starts down";
    EXPECT_EQ(l->ifl_encap, IPSEC_IFL_TYPE);
    struct ipsec_ifl *u = ipsec_unit_of(l);
    rtentry_t *rt = decaps_route(kLocalEnd, kFarEnd);
    ASSERT_NE(rt, nullptr) << "72-bit key of both endpoints and 50";
    EXPECT_EQ(rt, u->iu_decaps_rt);
    EXPECT_EQ(rt->rt_type, 9);
    // iu_addr holds the unit's copy of the record, and 12 bytes in is its block. Passing the unit
    // its own endpoints must be recognised as no change, so that the route survives as the same
    // object.
    EXPECT_EQ(ipsec_decaps_add(u, u->iu_addr + 12), -1) << "the same endpoints are left alone";
    EXPECT_EQ(decaps_route(kLocalEnd, kFarEnd), rt);
  }
  // A change whose endpoints are zero keeps the unit's; new ones re-key.
  struct ipsec_ifl *u = ipsec_unit_of(units_.front());
  ifl_t *out = nullptr;
  bytes keep = record(none, none);
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(keep.data());
  // The request repeats the unit's present status, so that the change concerns the record alone.
  r.ilr_status = units_.front()->ifl_status;
  rtentry_t *was = u->iu_decaps_rt;
  EXPECT_EQ(ipsec_iflconfig(u->iu_ifl.ifl_dev, &u->iu_ifl, IFOP_CHANGE, &r, &out), 0);
  // Comparing the pointer, not just the key, shows that the route was neither removed nor added
  // again.
  EXPECT_EQ(u->iu_decaps_rt, was);
  EXPECT_EQ(memcmp(u->iu_addr + 12 + 16, kFarEnd, 4), 0);
  const uint8_t moved[4] = {192, 0, 2, 9};
  bytes rekey = record(none, moved);
  r.ilr_addr = reinterpret_cast<sockaddr *>(rekey.data());
  EXPECT_EQ(ipsec_iflconfig(u->iu_ifl.ifl_dev, &u->iu_ifl, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(decaps_route(kLocalEnd, kFarEnd), nullptr);
  ASSERT_NE(decaps_route(kLocalEnd, moved), nullptr);
  EXPECT_EQ(memcmp(u->iu_addr + 12 + 12, kLocalEnd, 4), 0) << "the zero first endpoint kept";
  // The group address makes the change fail. The route found afterwards shows that a refused
  // change leaves the earlier binding in place.
  bytes bad = record(none, group);
  r.ilr_addr = reinterpret_cast<sockaddr *>(bad.data());
  EXPECT_EQ(ipsec_iflconfig(u->iu_ifl.ifl_dev, &u->iu_ifl, IFOP_CHANGE, &r, &out), EINVAL);
  EXPECT_NE(decaps_route(kLocalEnd, moved), nullptr);
  EXPECT_EQ(ipsec_iflconfig(u->iu_ifl.ifl_dev, &u->iu_ifl, 4, &r, &out), EOPNOTSUPP);
  EXPECT_EQ(ipsec_iflconfig(u->iu_ifl.ifl_dev, &u->iu_ifl, IFOP_CHANGE, nullptr, &out), EINVAL);

  // A change without record: a new configured MTU (raised to the floor)
  // and the request's word are taken, the block stays.
  iflconfig_req plain{};
  plain.ilr_status = u->iu_ifl.ifl_status;
  plain.ilr_cfg_mtu = 40;
  plain.ilr_word_h = 7;
  ASSERT_EQ(ipsec_iflconfig(u->iu_ifl.ifl_dev, &u->iu_ifl, IFOP_CHANGE, &plain, &out), 0);
  EXPECT_EQ(u->iu_cfg_mtu, 100u);
  EXPECT_EQ(u->iu_mtu, 100u);
  EXPECT_EQ(u->iu_word, 7u);
  EXPECT_NE(decaps_route(kLocalEnd, moved), nullptr);
}

// Plays both sides of replication. The master's unit reports its decapsulation next hop's index as
// a triple of type 4 and id 3; the same triple is then put in a replayed message, and a newly made
// unit must adopt that index.
TEST_F(if_ipsec, TheDecapsulationNextHopIsInTheUnitsInformationAndABackupTakesTheMastersIndex) {
  struct ipsec_ifl *master = unit();
  ASSERT_NE(master->iu_decaps_nh, nullptr);
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  // The info block appends to the mbuf list behind hdr, so its result is read back through hdr's
  // info array.
  struct ifd_devinfo_buf info{&list, 0, IFINFO_APPEND};
  ASSERT_EQ(ipsec_iflinfo(IFOP_DELETE, &master->iu_ifl, &info), 0);
  EXPECT_EQ(hdr->info_count, 0u) << "nothing on delete";
  ASSERT_EQ(ipsec_iflinfo(IFOP_GET, &master->iu_ifl, &info), 0);
  ASSERT_EQ(hdr->info_count, 1u);
  ASSERT_EQ(hdr->info[0]->type, IF_IDX_INFO_TYPE);
  ASSERT_EQ(hdr->info[0]->u.iftlv_type_id_idx_seq.triples_count, 1u);
  const auto &e = hdr->info[0]->u.iftlv_type_id_idx_seq.triples[0];
  EXPECT_EQ(e.type, 4u);
  EXPECT_EQ(e.id, 3u);
  EXPECT_EQ(e.idx, master->iu_decaps_nh->rnh_index);
  rtsm_mbuf_free(list);
  // The index is saved in a local because the unit, and its next hop with it, is deleted before
  // the backup is made. Deleting it also releases the index, so that the backup can take it.
  const uint32_t index = master->iu_decaps_nh->rnh_index;
  ifl_t *gone = nullptr;
  ASSERT_EQ(ipsec_iflconfig(master->iu_ifl.ifl_dev, &master->iu_ifl, IFOP_DELETE, nullptr, &gone), 0);
  // The unit is already gone, so TearDown must not see it. Clearing the list also makes the next
  // unit start from number 0 again.
  units_.clear();

  struct rtcb rp{};
  if_idx_obj addi[IFL_ADDI_OBJS] = {};
  addi[0] = {4, 3, index};
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  rp.rtcb_type = RTCB_TYPE_IFL;
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&rp);
  // The replica flag and the current message are global. They are set just around the creation of
  // the backup and then put back, since later tests share them and rp is a local of this test.
  qrv_cap_p->replica = 1;
  struct ipsec_ifl *backup = unit();
  qrv_cap_p->replica = 0;
  rts_set_current_rtcb(saved);
  ASSERT_NE(backup, nullptr);
  ASSERT_NE(backup->iu_decaps_nh, nullptr);
  EXPECT_EQ(backup->iu_decaps_nh->rnh_index, index) << "the master's index, not a fresh one";
}

// The rule behind the numbers is that the family's MTU is the unit's less an overhead of 100, and
// that the unit's MTU is the smaller of the configured one and the tunnel's path MTU.
TEST_F(if_ipsec, TunnelUnitsKeepTheirMtuRules) {
  // Family requests on a device of MTU 1500.
  struct {
    uint32_t requested;
    int error;
    uint32_t configured, family;
  } requests[] = {
      {67, EINVAL, 0, 0}, {68, 0, 168, 68}, {0, 0, 1500, 1400}, {1400, 0, 1500, 1400}, {1401, E2BIG, 0, 0},
  };
  for (const auto &row : requests) {
    SCOPED_TRACE(row.requested);
    // Every row gets its own device and unit, since an accepted request changes the configured MTU
    // that the next row would start from.
    struct ipsec_ifl *u = unit();
    iff_t *f = nullptr;
    EXPECT_EQ(family(&u->iu_ifl, row.requested, &f), row.error);
    if (row.error != 0) continue;
    EXPECT_EQ(u->iu_cfg_mtu, row.configured);
    EXPECT_EQ(f->iff_mtu, row.family);
    EXPECT_EQ(u->iu_mtu, row.family + IPSEC_MTU_OVERHEAD);
  }
  // The family MTU set directly, with a tunnel MTU that does not bind.
  struct {
    uint32_t mtu, configured;
  } direct[] = {{0, 3900}, {3800, 3900}, {3801, 3801}, {1300, 1400}};
  struct ipsec_ifl *u = unit();
  iff_t *f = nullptr;
  ASSERT_EQ(family(&u->iu_ifl, 0, &f), 0);
  // With a path MTU of 9000 the configured value is always the smaller one, so the rows see the
  // effect of the request alone.
  u->iu_tun_mtu = 9000;
  for (const auto &row : direct) {
    SCOPED_TRACE(row.mtu);
    (void)in_ipsec_set_family_mtu(u, f, row.mtu);
    EXPECT_EQ(u->iu_cfg_mtu, row.configured);
    EXPECT_EQ(f->iff_mtu, row.configured - IPSEC_MTU_OVERHEAD);
  }
  EXPECT_EQ(ipsec_set_mtu(u, nullptr, 50, 0), 0x8u) << "the unit MTU changed";
  EXPECT_EQ(u->iu_cfg_mtu, 100u) << "raised to the floor";
  // The floor of 100 less the overhead of 100 leaves nothing for the family.
  EXPECT_EQ(f->iff_mtu, 0u);
  // A tunnel of MTU 1400 under a configured 3900: unit 1400, family 1300.
  (void)in_ipsec_set_family_mtu(u, f, 0);
  // A hand-made tunnel with just its unit filled in is enough here, because the new MTU and state
  // are handed to ipsec_rtchange as arguments.
  struct if_tunnel tun = {};
  tun.tun_ifl = &u->iu_ifl;
  // State 0 also brings the unit up, and that is a change in its own right. The calls below
  // therefore start from a unit that is up, where the MTU is the one thing left to report.
  ipsec_rtchange(&tun, 1400, 0);
  EXPECT_EQ(u->iu_tun_mtu, 1400u);
  EXPECT_EQ(u->iu_mtu, 1400u);
  EXPECT_EQ(f->iff_mtu, 1300u);
  // Up already: the smaller path MTU alone is announced as the unit's change.
  u->iu_ifl.ifl_change_time = {};
  ipsec_rtchange(&tun, 1300, 0);
  EXPECT_EQ(u->iu_mtu, 1300u);
  EXPECT_TRUE(u->iu_ifl.ifl_change_time.tv_sec != 0 || u->iu_ifl.ifl_change_time.tv_usec != 0)
      << "the unit's new MTU is reported";
  u->iu_ifl.ifl_change_time = {};
  ipsec_rtchange(&tun, 1300, 0);
  EXPECT_TRUE(u->iu_ifl.ifl_change_time.tv_sec == 0 && u->iu_ifl.ifl_change_time.tv_usec == 0)
      << "nothing changed, nothing reported";
  ipsec_rtchange(&tun, 40, 0);
  EXPECT_EQ(u->iu_tun_mtu, 100u) << "a path MTU below 100 counts as 100";
}

// The device's speed is read from the first media word and becomes the unit's value when the
// request names none. The change time again tells whether a request counted as a change: naming
// the same 155000000 must not, while 622000000 must.
TEST_F(if_ipsec, AUnitWithoutASpeedOfItsOwnTakesTheDevices) {
  ifd_t *d = device();
  d->ifd_media.ifm_words[0] = 155000000;
  ifl_t *l = nullptr;
  ASSERT_EQ(unit(d, record(kLocalEnd, kFarEnd), &l), 0);
  struct ipsec_ifl *u = ipsec_unit_of(l);
  EXPECT_EQ(u->iu_value, 155000000u);
  // A change naming the device's speed changes nothing.
  iflconfig_req r{};
  r.ilr_speed = 155000000;
  r.ilr_status = l->ifl_status;
  l->ifl_change_time = {};
  ifl_t *out = nullptr;
  ASSERT_EQ(ipsec_iflconfig(d, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_TRUE(l->ifl_change_time.tv_sec == 0 && l->ifl_change_time.tv_usec == 0) << "no change reported";
  r.ilr_speed = 622000000;
  ASSERT_EQ(ipsec_iflconfig(d, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(u->iu_value, 622000000u);
  EXPECT_TRUE(l->ifl_change_time.tv_sec != 0 || l->ifl_change_time.tv_usec != 0) << "a new speed is reported";
}

// The MPLS family of a tunnel unit takes the unit's rule whatever its
// flags say: a configured MTU sets the unit's, the family keeps 100 less.
TEST_F(if_ipsec, TheMplsFamilyTakesItsMtuFromTheUnitEvenWhenItCountsTheLabels) {
  struct ipsec_ifl *u = unit();
  iffconfig_req r{};
  r.ifr_af = AF_TAG_CODE;
  r.ifr_flags[0] = IFF_MTU_HAS_LABELS;
  r.ifr_mtu = 3900;
  iff_t *f = nullptr;
  ASSERT_EQ(tag_ipsec_iffconfig(&u->iu_ifl, nullptr, IFOP_ADD, &r, &f, nullptr), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(u->iu_cfg_mtu, 3900u);
  EXPECT_EQ(u->iu_mtu, 1500u) << "the tunnel's path MTU binds";
  EXPECT_EQ(f->iff_mtu, 1400u);
  iff_t *out = nullptr;
  // The family was made directly and not through family(), so TearDown does not know of it and the
  // test removes it itself.
  EXPECT_EQ(tag_ipsec_iffconfig(&u->iu_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
}

// The rows run on one unit, so each starts from the bits the previous one left. The unit begins
// down: state 2 must clear that bit while setting the looped one, and the two rows with state 0
// show that the bits left by states 1 and 3 are cleared again.
TEST_F(if_ipsec, TunnelStatesSetTheUnitsDownBits) {
  struct ipsec_ifl *u = unit();
  struct if_tunnel tun = {};
  tun.tun_ifl = &u->iu_ifl;
  const struct {
    int state;
    uint32_t bits;
  } rows[] = {{2, IPSEC_IFL_LOOPED}, {1, IPSEC_IFL_DOWN}, {0, 0}, {3, IPSEC_IFL_DOWN}, {0, 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.state);
    ipsec_rtchange(&tun, 1500, row.state);
    EXPECT_EQ(u->iu_ifl.ifl_status & (IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED), row.bits);
    EXPECT_EQ(u->iu_tun_down, static_cast<uint32_t>(row.state));
  }
}

// Follows an address next hop through its life: down at first, up once an encrypt next hop is put
// in the family record, sending through the captured device, refused for several causes, and down
// again after unbinding. The encrypt next hop is hand-made, so no SA or tunnel takes part.
TEST_F(if_ipsec, AddressNextHopsFollowTheEncryptBindingAndOutputLeadsWithTheRewrite) {
  struct ipsec_ifl *u = unit();
  iff_t *f = nullptr;
  // An MTU of 500 keeps the 100-byte datagram whole and forces the 1200-byte one into fragments.
  ASSERT_EQ(family(&u->iu_ifl, 500, &f), 0);
  ifa_t *a = nullptr;
  ASSERT_EQ(address(f, IFOP_ADD, kPeer, 32, &a), 0);
  EXPECT_EQ(address(f, IFOP_ADD, kPeer, 32), EEXIST);
  auto *nh = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
  ASSERT_NE(nh, nullptr);
  ASSERT_NE(nh->rnh_addr, nullptr) << "a /32 destination is the next hop's gateway";
  EXPECT_EQ(memcmp(&static_cast<sockaddr_in *>(nh->rnh_addr)->sin_addr, kPeer, 4), 0);
  EXPECT_EQ(nh->rnh_type, 0) << "down while no encrypt SA is bound";
  void *rw = nullptr;
  EXPECT_EQ(ipsec_getrewrite(nh, 0, &rw), 0);

  // An encrypt next hop with its 16-byte rewrite, as a bound SA gives it.
  auto *rec = reinterpret_cast<struct ipsec_iff *>(f);
  struct ipsec_rnh enc = {};
  enc.in_rnh.rnh_iff = f;
  enc.in_rnh.rnh_type = RNH_UNICAST;
  enc.in_rwflags = IPSEC_RWF_ENCRYPT;
  // The ascending pattern from 0xa0 makes the rewrite easy to tell from the IP header behind it.
  for (int i = 0; i < IPSEC_RW_ENCRYPT_LEN; i++) enc.in_rw[i] = static_cast<uint8_t>(0xa0 + i);
  // Byte 3 is the code byte. The value 4 is the one that bound ESP SAs carry together with a
  // 16-byte rewrite.
  enc.in_rw[3] = 4;
  // The record now points at a local variable. It has to be set back to null before the test ends,
  // since TearDown removes the family and would otherwise follow a dangling pointer.
  rec->is_encrypt_nh = &enc;
  ipsec_update_ifa_nh(f, IFOP_ADD);
  EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(ipsec_getrewrite(nh, 0, &rw), IPSEC_RW_ENCRYPT_LEN);
  EXPECT_EQ(ipsec_getrewrite(nh, 1, &rw), 0) << "kinds other than 0 and 2";

  // Down unit, then up: a short packet whole, a long one in fragments.
  struct mbuf *m = m_devget(datagram(100).data(), 100, 0, 0, nullptr);
  // The next hop itself is up by now, but the unit still carries its initial down bit, and output
  // checks that as well.
  EXPECT_EQ(nh->rnh_output(nh, m, 0), ENETDOWN);
  EXPECT_TRUE(g_sent.empty());
  u->iu_ifl.ifl_status &= ~IPSEC_IFL_DOWN;
  const bytes small = datagram(100), large = datagram(1200);
  ASSERT_EQ(nh->rnh_output(nh, m_devget(small.data(), 100, 0, 0, nullptr), 0), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(bytes(g_sent[0].begin(), g_sent[0].begin() + 16), bytes(enc.in_rw, enc.in_rw + 16));
  EXPECT_EQ(bytes(g_sent[0].begin() + 16, g_sent[0].end()), small);
  EXPECT_EQ(u->iu_opackets, 1u);
  // The byte counter sees the 100 bytes of the datagram and not the 116 handed to the device, so
  // the rewrite is not counted.
  EXPECT_EQ(u->iu_obytes, 100u);
  g_sent.clear();
  ASSERT_EQ(nh->rnh_output(nh, m_devget(large.data(), 1200, 0, 0, nullptr), 0), 0);
  // A fragment of 500 bytes has a 20-byte header and 480 bytes of payload, a multiple of 8 as IPv4
  // demands. The 1180 payload bytes therefore go out as 480, 480 and 220.
  ASSERT_EQ(g_sent.size(), 3u) << "1180 payload bytes in fragments of the family MTU 500";
  size_t payload = 0;
  for (const bytes &frag : g_sent) {
    // 16 bytes of rewrite and 20 of IP header make 36, so a larger size means that the fragment
    // has payload.
    ASSERT_GT(frag.size(), 36u);
    EXPECT_EQ(bytes(frag.begin(), frag.begin() + 16), bytes(enc.in_rw, enc.in_rw + 16)) << "each with the rewrite";
    EXPECT_LE(frag.size() - 16, 500u);
    payload += frag.size() - 16 - 20;
  }
  EXPECT_EQ(payload, 1180u);
  // One packet from the short send and three fragments: each fragment counts as a packet of its
  // own.
  EXPECT_EQ(u->iu_opackets, 4u);

  // A device that holds its output, a down device: the packet is freed.
  ifd_t *d = u->iu_ifl.ifl_dev;
  const struct {
    const char *what;
    uint16_t flags;
    uint32_t status;
    int error;
    // Held output counts as a drop of the device, while a device that is down refuses the packet
    // without touching that counter.
    uint32_t drops;
  } refusals[] = {{"output held", IFDF_TXBLOCKED, 0, ENOBUFS, 1}, {"device down", 0, 0x1, ENETDOWN, 0}};
  for (const auto &row : refusals) {
    SCOPED_TRACE(row.what);
    g_sent.clear();
    d->ifd_flags = row.flags;
    d->ifd_status = row.status;
    const uint32_t drops = d->ifd_output_drops;
    EXPECT_EQ(nh->rnh_output(nh, m_devget(small.data(), 100, 0, 0, nullptr), 0), row.error);
    EXPECT_EQ(d->ifd_output_drops - drops, row.drops);
    EXPECT_TRUE(g_sent.empty());
  }
  // The device is made usable again, so that the refusals checked next come from the next hops and
  // not from these flags.
  d->ifd_flags = 0;
  d->ifd_status = 0;

  // A bundle next hop takes nothing; unbinding takes the next hops down.
  struct ipsec_rnh bundle = enc;
  // The copy differs from the encrypt next hop in its type, 18. The EINVAL from output is
  // therefore due to the type.
  bundle.in_rnh.rnh_type = 18;
  rec->is_bundle_nh = &bundle;
  bundle.in_rnh.rnh_output = in_ipsec_output;
  EXPECT_EQ(in_ipsec_output(&bundle.in_rnh, m_devget(small.data(), 100, 0, 0, nullptr), 0), EINVAL);
  // Both record pointers are cleared before the update, which reads the binding to decide whether
  // the address next hops are up. It also ends the record's use of the two locals.
  rec->is_bundle_nh = nullptr;
  rec->is_encrypt_nh = nullptr;
  ipsec_update_ifa_nh(f, IFOP_DELETE);
  EXPECT_EQ(nh->rnh_type, 0);
  // Unit and device are both up at this point, so the error comes from the missing encrypt
  // binding.
  EXPECT_EQ(in_ipsec_moutput(f, m_devget(small.data(), 100, 0, 0, nullptr), nullptr), ENETDOWN);
}

TEST_F(if_ipsec, FamilyRequestsOtherThanIpv4AndOtherOpsAreRefused) {
  struct ipsec_ifl *u = unit();
  iffconfig_req r{};
  r.ifr_af = 28;
  iff_t *f = nullptr;
  EXPECT_EQ(in_ipsec_iffconfig(&u->iu_ifl, nullptr, IFOP_ADD, &r, &f, nullptr), EPROTONOSUPPORT);
  EXPECT_EQ(in_ipsec_iffconfig(&u->iu_ifl, nullptr, 4, &r, &f, nullptr), EOPNOTSUPP);
  // The change request below needs an existing family. Its MTU of 1 is under the IPv4 minimum of
  // 68, so a change is held to the same lower limit as an add.
  ASSERT_EQ(family(&u->iu_ifl, 0, &f), 0);
  r.ifr_af = IF_AF_INET;
  r.ifr_mtu = 1;
  iff_t *out = nullptr;
  EXPECT_EQ(in_ipsec_iffconfig(&u->iu_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
}

// SAs of a family as the database hands them over: ESP or AH, SPI and
// auxiliary SPI as on the wire, algorithm numbers (-1 none).
struct ipsec_sa make_sa(uint8_t proto, uint32_t spi, int auth, int enc, uint16_t dir, uint32_t aux = 0,
                        uint8_t ttl = 0, uint16_t cookie = 0x0204) {
  // Fills in an SA without going through the database. A negative algorithm number clears the
  // matching has-flag and stores 0, which keeps "none" apart from algorithm 0.
  struct ipsec_sa sa = {};
  sa.sa_proto = proto;
  // The swap puts the SPI in network order on a little-endian host: 0x1001 is stored as the bytes
  // 00 00 10 01, which is how it appears in the rewrites and route keys.
  sa.sa_spi = __builtin_bswap32(spi);
  sa.sa_aux_spi = __builtin_bswap32(aux);
  sa.sa_has_auth = auth >= 0;
  sa.sa_auth.word = static_cast<uint16_t>(auth >= 0 ? auth : 0);
  sa.sa_has_enc = enc >= 0;
  sa.sa_enc.word = static_cast<uint16_t>(enc >= 0 ? enc : 0);
  sa.sa_ttl = ttl;
  sa.sa_dir = dir;
  // Mode 2 is tunnel mode. Tests that need transport mode set it to 1 afterwards.
  sa.sa_mode = 2;
  sa.sa_cookie = cookie;
  snprintf(sa.sa_name, sizeof sa.sa_name, "sa-%x", spi);
  // The stored length includes the terminating NUL, so "sa-1001" has length 8.
  sa.sa_namelen = static_cast<uint8_t>(strlen(sa.sa_name) + 1);
  // These are the first 8 bytes of an IPv4 socket address: length 16, family 2, a zero port and
  // the address at offset 4.
  const uint8_t local[8] = {16, 2, 0, 0, 192, 0, 2, 1}, remote[8] = {16, 2, 0, 0, 198, 51, 100, 7};
  memcpy(sa.sa_local, local, 8);
  memcpy(sa.sa_remote, remote, 8);
  return sa;
}

// Adds a unit with an IPv4 family to the base fixture, for tests that bind SAs to it. u_, f_ and
// rec_ all refer to that one pair, with rec_ being f_ seen as the IPsec family record.
class IpsecSaNextHops : public IpsecUnits {
 protected:
  void SetUp() override {
    // The base has to run first, because it sets up the tables and locks that making the unit
    // depends on.
    IpsecUnits::SetUp();
    u_ = unit();
    ASSERT_EQ(family(&u_->iu_ifl, 0, &f_), 0);
    rec_ = reinterpret_cast<struct ipsec_iff *>(f_);
    // The kernel log goes on growing across tests. Remembering its present size lets logged() look
    // at newer lines only.
    log_from_ = kmem::log().size();
  }
  // Tells whether a line was logged since log_from_. The whole entry must match, including its
  // newline. A test moves log_from_ forward to keep an earlier step's output out of a later check.
  bool logged(const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].second == line) return true;
    return false;
  }
  static bytes rw(const struct ipsec_rnh *nh, size_t n) { return bytes(nh->in_rw, nh->in_rw + n); }

  struct ipsec_ifl *u_ = nullptr;
  iff_t *f_ = nullptr;
  struct ipsec_iff *rec_ = nullptr;
  size_t log_from_ = 0;
};

using if_ipsec_sa = IpsecSaNextHops;

// Takes one family through binding, an identical rebinding, a newer SA, a new destination and
// unbinding. The address is added first, so its next hop can be seen to come up with the binding
// and go down with the release.
TEST_F(if_ipsec_sa, EncryptBindingBuildsTheRewriteTunnelAndBringsNextHopsUp) {
  ifa_t *a = nullptr;
  ASSERT_EQ(address(f_, IFOP_ADD, kPeer, 32, &a), 0);
  auto *dest = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
  struct ipsec_sa sa = make_sa(50, 0x1001, 3, 3, SADB_DIR_OUT);
  // The third argument is the cookie that goes into the first two bytes of the rewrite, high byte
  // first.
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0204, IFOP_ADD), 0);
  struct ipsec_rnh *enc = rec_->is_encrypt_nh;
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(rec_->is_bundle_nh, nullptr);
  EXPECT_EQ(rec_->is_bundle_nh->in_rnh.rnh_type, 18);
  // What the engines' bundle message carries: the SA's name and the
  // encrypt next hop.
  EXPECT_STREQ(rnh_crypto_name(&rec_->is_bundle_nh->in_rnh), "sa-1001");
  EXPECT_EQ(rnh_crypto_private_nh(&rec_->is_bundle_nh->in_rnh), &enc->in_rnh);
  EXPECT_EQ(rnh_crypto_private_nh(&enc->in_rnh), nullptr) << "not a bundle next hop";
  EXPECT_STREQ(rnh_crypto_name(&enc->in_rnh), "");
  EXPECT_EQ(rw(enc, 16), (bytes{0x02, 0x04, 64, 4, 0, 0, 0x10, 0x01, 192, 0, 2, 1, 198, 51, 100, 7}))
      << "cookie, TTL 0 as 64, code 4, SPI, source, destination";
  EXPECT_EQ(f_->iff_flags & IPSEC_IFF_SA_BOUND, IPSEC_IFF_SA_BOUND);
  EXPECT_STREQ(reinterpret_cast<const char *>(rec_->is_data + 12), "sa-1001");
  EXPECT_TRUE(rec_->is_has_tunnel);
  EXPECT_TRUE(logged("CRYPTO: es-1/0/1: Adding new iftd\n"));
  EXPECT_EQ(dest->rnh_type, RNH_UNICAST) << "the address next hop comes up";
  void *got = nullptr;
  ASSERT_EQ(ipsec_getrewrite(dest, 0, &got), 16);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(got), static_cast<uint8_t *>(got) + 16), rw(enc, 16));

  // The log position is moved so that the "No change" line can only come from the repeated
  // request.
  log_from_ = kmem::log().size();
  struct ipsec_sa same = sa;
  ASSERT_EQ(ipsec_encrypt_nh_op(&same, f_, 0x0204, IFOP_ADD), 0);
  EXPECT_TRUE(logged("CRYPTO:es-1/0/1: No change in Encr Rewrite String\n"));
  EXPECT_EQ(rec_->is_encrypt_nh, enc) << "the next hop is kept";

  // A newer SA replaces the older in the same next hop; deleting the older
  // one, no longer bound, leaves the binding alone.
  struct ipsec_sa newer = make_sa(50, 0x1002, 3, 12, SADB_DIR_OUT, 0, 9);
  ASSERT_EQ(ipsec_encrypt_nh_op(&newer, f_, 0x0206, IFOP_ADD), 0);
  // The next hop object stays the same while its rewrite is replaced, so routes and addresses that
  // refer to it need no update.
  EXPECT_EQ(rec_->is_encrypt_nh, enc);
  EXPECT_EQ(rw(enc, 4), (bytes{0x02, 0x06, 9, 1})) << "encryption 12 is not usable: code 1";
  // The delete names the older SA, whose cookie 0x0204 no longer matches the bound 0x0206. Were
  // this not checked, a late delete of a replaced SA would cut the traffic of its successor.
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0204, IFOP_DELETE), 0);
  EXPECT_EQ(rec_->is_encrypt_nh, enc);
  EXPECT_EQ(dest->rnh_type, RNH_UNICAST);
  // A new destination moves the tunnel to a route towards it.
  struct if_tunnel_route *was = rec_->is_tunnel.tun_route;
  ASSERT_NE(was, nullptr);
  log_from_ = kmem::log().size();
  const uint8_t elsewhere[8] = {16, 2, 0, 0, 203, 0, 113, 9};
  memcpy(newer.sa_remote, elsewhere, 8);
  ASSERT_EQ(ipsec_encrypt_nh_op(&newer, f_, 0x0206, IFOP_ADD), 0);
  EXPECT_TRUE(logged("CRYPTO: es-1/0/1: Changing iftd\n"));
  EXPECT_NE(rec_->is_tunnel.tun_route, was);
  EXPECT_EQ(bytes(enc->in_rw + 12, enc->in_rw + 16), (bytes{203, 0, 113, 9}));
  // Releasing the bound SA undoes the binding as a whole: both next hops, the tunnel, the bound
  // flag, the SA's name and the unit's up state go, and the tunnel's path MTU returns to 3900 so
  // that it no longer limits the unit.
  ASSERT_EQ(ipsec_encrypt_nh_op(&newer, f_, 0x0206, IFOP_DELETE), 0);
  EXPECT_EQ(rec_->is_encrypt_nh, nullptr);
  EXPECT_EQ(rec_->is_bundle_nh, nullptr);
  EXPECT_FALSE(rec_->is_has_tunnel);
  EXPECT_EQ(dest->rnh_type, 0) << "the address next hop goes down";
  EXPECT_EQ(f_->iff_flags & IPSEC_IFF_SA_BOUND, 0u);
  EXPECT_EQ(rec_->is_data[12], 0);
  EXPECT_EQ(u_->iu_ifl.ifl_status & IPSEC_IFL_DOWN, IPSEC_IFL_DOWN);
  EXPECT_EQ(u_->iu_tun_mtu, 3900u);
}

// The encrypt and bundle next hops are announced holding a reference of
// their own: what a daemon reads counts it, and a release gives back only it.
TEST_F(if_ipsec_sa, EncryptAndBundleNextHopsHoldTheirCreationReference) {
  struct ipsec_sa sa = make_sa(50, 0x1201, 3, 3, SADB_DIR_OUT);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0204, IFOP_ADD), 0);
  struct ipsec_rnh *enc = rec_->is_encrypt_nh, *bundle = rec_->is_bundle_nh;
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(enc->in_rnh.rnh_refcnt, 1u);
  EXPECT_EQ(bundle->in_rnh.rnh_refcnt, 1u);
  // The extra hold brings the count from 1 to 2. Unbinding gives back the creation reference and
  // leaves 1, so the object may still be read after the family has let go of it.
  rnh_hold(&enc->in_rnh);  // a route through the encrypt next hop
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0204, IFOP_DELETE), 0);
  EXPECT_EQ(rec_->is_encrypt_nh, nullptr);
  EXPECT_EQ(enc->in_rnh.rnh_refcnt, 1u) << "only the route's is left";
  // This drops the last reference. Neither enc nor bundle may be used from here on.
  rnh_unhold(&enc->in_rnh);  // the route goes: so does the next hop
}

// The unit is up before and after the tunnel moves, so no change of state hides the effect: the
// MTU falling from 1500 to 1400 is the one thing that can stamp the change time.
TEST_F(if_ipsec_sa, ATunnelMovedToAPathOfSmallerMtuReportsTheUnitsNewMtu) {
  struct ipsec_sa sa = make_sa(50, 0x1101, 3, 3, SADB_DIR_OUT);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0204, IFOP_ADD), 0);
  // The unit up, and a path of MTU 1400 towards the next SA's destination.
  u_->iu_ifl.ifl_status &= ~uint32_t{IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED};
  u_->iu_tun_down = 0;
  const uint8_t far[4] = {203, 0, 113, 9};
  // The route towards the new destination is made beforehand with a path MTU of 1400. Binding the
  // newer SA finds this route and does not make another, as the comparison with tun_route
  // confirms.
  struct if_tunnel_route *path = if_tunnel_new(u_->iu_rtb, far, 32);
  ASSERT_NE(path, nullptr);
  path->tr_down = 0;
  path->tr_pmtu = 1400;
  struct ipsec_sa newer = make_sa(50, 0x1102, 3, 3, SADB_DIR_OUT);
  const uint8_t remote[8] = {16, 2, 0, 0, 203, 0, 113, 9};
  memcpy(newer.sa_remote, remote, 8);
  // The first binding may have reported changes of its own, so the probe is cleared right before
  // the step under test.
  u_->iu_ifl.ifl_change_time = {};
  ASSERT_EQ(ipsec_encrypt_nh_op(&newer, f_, 0x0206, IFOP_ADD), 0);
  EXPECT_EQ(rec_->is_tunnel.tun_route, path);
  EXPECT_EQ(u_->iu_ifl.ifl_status & (IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED), 0u) << "still up";
  EXPECT_EQ(u_->iu_mtu, 1400u);
  EXPECT_TRUE(u_->iu_ifl.ifl_change_time.tv_sec != 0 || u_->iu_ifl.ifl_change_time.tv_usec != 0)
      << "the unit's new MTU is reported";
  ASSERT_EQ(ipsec_encrypt_nh_op(&newer, f_, 0x0206, IFOP_DELETE), 0);
}

// Covers the AH form of the outbound rewrite and the two inbound slots. Slot 0 holds the newest
// inbound SA and slot 1 the one before it, so packets under the old key are still accepted during
// a change of keys.
TEST_F(if_ipsec_sa, BundleRewritesAndDecryptSlotsOfAFamily) {
  struct ipsec_sa ah = make_sa(51, 0x2001, 2, 3, SADB_DIR_OUT, 0x2002);
  ASSERT_EQ(ipsec_encrypt_nh_op(&ah, f_, 0x0010, IFOP_ADD), 0);
  // AH with encryption gets code 5 and a 20-byte rewrite: the auxiliary SPI sits between the SPI
  // and the addresses, 4 bytes more than the ESP form.
  EXPECT_EQ(rw(rec_->is_encrypt_nh, 20),
            (bytes{0x00, 0x10, 64, 5, 0, 0, 0x20, 0x01, 0, 0, 0x20, 0x02, 192, 0, 2, 1, 198, 51, 100, 7}));
  ifa_t *a = nullptr;
  // This address is added after the SA was bound, so its next hop has to pick up the existing
  // binding when it is made.
  ASSERT_EQ(address(f_, IFOP_ADD, kPeer, 32, &a), 0);
  void *got = nullptr;
  EXPECT_EQ(ipsec_getrewrite(static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]), 0, &got), 20);

  // Inbound: two SAs (new and previous), a third refused.
  struct ipsec_sa in1 = make_sa(50, 0x3001, 3, 3, SADB_DIR_IN, 0, 0, 0x0011);
  struct ipsec_sa in2 = make_sa(51, 0x3002, 2, -1, SADB_DIR_IN, 0, 0, 0x0013);
  struct ipsec_sa in3 = make_sa(50, 0x3003, 3, 3, SADB_DIR_IN, 0, 0, 0x0015);
  // make_sa leaves sa_ifl at zero, so the database entry point finds no unit, returns 0 and binds
  // nothing. The calls below pass the family directly.
  ASSERT_EQ(ipsec_handle_sa_db_op(&in1, IFOP_ADD), 0) << "no unit bound: nothing to do";
  EXPECT_EQ(rec_->is_decrypt_nh[0], nullptr);
  ASSERT_EQ(ipsec_decrypt_nh_op(&in1, f_, 0x0011, IFOP_ADD), 0);
  struct ipsec_rnh *d1 = rec_->is_decrypt_nh[0];
  ASSERT_NE(d1, nullptr);
  // An inbound rewrite is only 4 bytes long: cookie, TTL and code. It has no SPI or addresses;
  // those form the route key instead.
  EXPECT_EQ(rw(d1, 4), (bytes{0x00, 0x11, 64, 12}));
  // The key is local address, remote address, protocol and SPI: 4 + 4 + 1 + 4 = 13 bytes, or 104
  // bits.
  EXPECT_EQ(d1->in_plen, 104);
  EXPECT_EQ(bytes(d1->in_key, d1->in_key + 13), (bytes{192, 0, 2, 1, 198, 51, 100, 7, 50, 0, 0, 0x30, 0x01}));
  EXPECT_EQ(d1->in_rnh.rnh_type, RNH_LOCAL);
  EXPECT_EQ(ipsec_getrewrite(&d1->in_rnh, 0, &got), 4);
  ASSERT_EQ(ipsec_decrypt_nh_op(&in2, f_, 0x0013, IFOP_ADD), 0);
  EXPECT_EQ(rec_->is_decrypt_nh[1], d1) << "the previous SA moves to the second slot";
  struct ipsec_rnh *d2 = rec_->is_decrypt_nh[0];
  EXPECT_EQ(rw(d2, 4), (bytes{0x00, 0x13, 64, 10}));
  // In an AH header the SPI lies 4 bytes in, so the key has 4 zero bytes before it and grows to 17
  // bytes, or 136 bits.
  EXPECT_EQ(d2->in_plen, 136);
  EXPECT_EQ(bytes(d2->in_key, d2->in_key + 17),
            (bytes{192, 0, 2, 1, 198, 51, 100, 7, 51, 0, 0, 0, 0, 0, 0, 0x30, 0x02}));
  EXPECT_EQ(ipsec_decrypt_nh_op(&in3, f_, 0x0015, IFOP_ADD), ENOSPC);
  EXPECT_TRUE(logged("CRYPTO: 2 SAs already configured for this iff\n"));
  // The SA to delete is in the second slot by now, so the delete has to find it by identity and
  // leave the newer one in the first slot alone.
  ASSERT_EQ(ipsec_decrypt_nh_op(&in1, f_, 0x0011, IFOP_DELETE), 0);
  EXPECT_EQ(rec_->is_decrypt_nh[1], nullptr) << "the deleted SA's slot is freed";
  EXPECT_EQ(rec_->is_decrypt_nh[0], d2);
  ASSERT_EQ(ipsec_decrypt_nh_op(&in3, f_, 0x0015, IFOP_ADD), 0) << "room again";
  ASSERT_EQ(address(f_, IFOP_DELETE, kPeer, 32), 0);
  // The address was deleted here and not by TearDown, so its prefix length must come off the stack
  // too.
  dstlen_.pop_back();
}

// Deletes the family while an encrypt and a decrypt SA are still bound and cookies are set, then
// checks that neither the route table nor a later family sees anything of them.
TEST_F(if_ipsec_sa, ARemovedFamilyTakesItsBindingsAndCookiesWithIt) {
  struct ipsec_sa enc = make_sa(50, 0x6001, 3, 3, SADB_DIR_OUT, 0, 0, 0x0030);
  struct ipsec_sa dec = make_sa(50, 0x6002, 3, 3, SADB_DIR_IN, 0, 0, 0x0031);
  ASSERT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0030, IFOP_ADD), 0);
  ASSERT_EQ(ipsec_decrypt_nh_op(&dec, f_, 0x0031, IFOP_ADD), 0);
  ASSERT_EQ(ipsec_if_set_sadb_cookie(f_, &enc, 1), 0);
  ASSERT_EQ(ipsec_if_set_sadb_cookie(f_, &dec, 0), 0);
  EXPECT_EQ(ipsec_if_get_sadb_cookie_id(f_, &enc, 1), 0x0030);
  EXPECT_EQ(ipsec_if_get_sadb_cookie_id(f_, &dec, 1), IPSEC_COOKIE_NONE) << "another direction";
  // The cookies the family names are its next hops' rewrites.
  ASSERT_EQ(ipsec_get_sa_index_from_iff(f_, SADB_DIR_OUT), 0x0030);
  ASSERT_EQ(ipsec_get_sa_index_from_iff(f_, SADB_DIR_IN), 0x0031);
  rtentry_t *decrypt_rt = rec_->is_decrypt_rt[0];
  ASSERT_NE(decrypt_rt, nullptr);
  iff_t *out = nullptr;
  ASSERT_EQ(in_ipsec_iffconfig(f_->iff_ifl, f_, IFOP_DELETE, nullptr, &out, nullptr), 0);
  // The family no longer exists, so TearDown must not delete it again. The one made further down
  // is recorded by family() as usual.
  families_.clear();
  // The decrypt route's key is written out again from the SA's values, because the route pointer
  // taken earlier may no longer be valid.
  uint8_t key[13] = {192, 0, 2, 1, 198, 51, 100, 7, 50, 0, 0, 0x60, 0x02};
  rtentry_t *rt = rtb_->rtb_ops->rn_match(rtb_, RNM_HEAD, 104, key, 0);
  // A shorter prefix may still match the key. What must be gone is the entry of the full 104 bits.
  EXPECT_TRUE(rt == nullptr || rt->rt_plen != 104) << "the decrypt route went with the family";
  // A family made later at the same place starts without cookies.
  iff_t *again = nullptr;
  ASSERT_EQ(family(&u_->iu_ifl, 0, &again), 0);
  EXPECT_EQ(ipsec_get_sa_index_from_iff(again, SADB_DIR_OUT), SADB_INDEX_NONE);
  uint16_t mate = 0;
  EXPECT_EQ(ipsec_if_get_sadb_cookie_mate(again, 0, &mate), 0);
  EXPECT_EQ(ipsec_if_get_sadb_cookie_id(again, &enc, 1), IPSEC_COOKIE_NONE);

  // A family of another kind keeps no cookies.
  iff_t plain{};
  struct iff_procs other{};
  // The address family is IPv4 as well, so the different method table is what marks this family as
  // not an IPsec one. The cookie functions must refuse it before treating it as the larger IPsec
  // record.
  plain.iff_procs = &other;
  plain.iff_af = IF_AF_INET;
  EXPECT_EQ(ipsec_if_set_sadb_cookie(&plain, &enc, 1), ENXIO);
  EXPECT_EQ(ipsec_get_sa_index_from_iff(&plain, SADB_DIR_OUT), SADB_INDEX_NONE);
  EXPECT_EQ(ipsec_get_sadb_entry_from_iff(&plain, 0x0030, 1), nullptr);
}

// Replication of an outbound SA waits for the tunnel's unit, so the
// family hands out its tunnel descriptor, owned by the unit, before any SA
// is bound; a family of another kind has none.
TEST_F(if_ipsec_sa, TheFamilyNamesItsTunnelOwnedByTheUnit) {
  struct if_tunnel *tun = ipsec_get_tunnel_from_iff(f_);
  ASSERT_EQ(tun, &rec_->is_tunnel);
  EXPECT_EQ(tun->tun_ifl, &u_->iu_ifl) << "owned by the unit before any SA is bound";
  EXPECT_EQ(tun->tun_state_cb, &ipsec_rtchange);
  struct ipsec_sa sa = make_sa(50, 0x7001, 3, 3, SADB_DIR_OUT);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0240, IFOP_ADD), 0);
  EXPECT_EQ(ipsec_get_tunnel_from_iff(f_), tun);
  EXPECT_EQ(tun->tun_ifl, &u_->iu_ifl);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0240, IFOP_DELETE), 0);
  EXPECT_EQ(ipsec_get_tunnel_from_iff(f_), tun) << "the descriptor stays with the family";

  EXPECT_EQ(ipsec_get_tunnel_from_iff(nullptr), nullptr);
  iff_t plain{};
  struct iff_procs other{};
  plain.iff_procs = &other;
  plain.iff_af = IF_AF_INET;
  // Unit and address family are the same as those of the real family, which leaves the method
  // table as the reason for the null result.
  plain.iff_ifl = &u_->iu_ifl;
  EXPECT_EQ(ipsec_get_tunnel_from_iff(&plain), nullptr);
}

// An SA's replication record waits for its family's record, and an
// outbound one then for the record of its tunnel's unit.
TEST_F(if_ipsec_sa, AnOutboundSasRecordWaitsForItsTunnelsUnit) {
  constexpr uint8_t kType = 60;  // a record kind without methods: no further dependencies
  struct rts_ifcl cl = {};
  cl.rts_ifcl_id = 3;
  // A client has one bit per record kind in its interests, and a record has one bit per client in
  // rts_ifs_add. For client 3 a pending record therefore has 1 << 3 set.
  cl.rts_ifcl_interests = 1ull << kType;
  auto record_of = [&](bool pending) {
    struct rts_ifstate r = {};
    r.rts_ifs_ident.type = kType;
    r.rts_ifs_add = pending ? 1ull << cl.rts_ifcl_id : 0;
    return r;
  };
  struct rts_ifstate fam_rec = record_of(false), unit_rec = record_of(true), sa_rec = record_of(true);
  struct rts_ifstate *const fam_was = f_->iff_ifstate, *const unit_was = u_->iu_ifl.ifl_ifstate;
  // The family and the unit are lent records that live on this test's stack. The originals go back
  // at the end, before TearDown deletes both.
  f_->iff_ifstate = &fam_rec;
  u_->iu_ifl.ifl_ifstate = &unit_rec;
  struct ipsec_sa out = make_sa(50, 0x7101, 3, 3, SADB_DIR_OUT);
  // The unit index and address family are how the SA leads to its family, and through the family
  // to the tunnel's unit.
  out.sa_ifl = u_->iu_ifl.ifl_index;
  out.sa_af = IF_AF_INET;
  out.sa_ifs = &sa_rec;
  struct ipsec_sa in = out;
  in.sa_dir = SADB_DIR_IN;
  in.sa_ifs = &sa_rec;

  EXPECT_EQ(rts_sadb_get_parent(&cl, &out.sa_ifs), &unit_rec) << "the tunnel's unit, not yet read";
  EXPECT_EQ(rts_sadb_get_parent(&cl, &in.sa_ifs), nullptr) << "an inbound SA needs only its family";
  fam_rec.rts_ifs_add = 1ull << cl.rts_ifcl_id;
  EXPECT_EQ(rts_sadb_get_parent(&cl, &out.sa_ifs), &fam_rec) << "the family comes first";
  fam_rec.rts_ifs_add = 0;
  unit_rec.rts_ifs_add = 0;
  EXPECT_EQ(rts_sadb_get_parent(&cl, &out.sa_ifs), nullptr) << "both read: nothing to wait for";

  f_->iff_ifstate = fam_was;
  u_->iu_ifl.ifl_ifstate = unit_was;
}

TEST_F(if_ipsec_sa, TheCardsSaStatisticsGoToTheFamilyOfEachCookie) {
  struct ipsec_sa enc = make_sa(50, 0x7001, 3, 3, SADB_DIR_OUT, 0, 0, 0x0040);
  struct ipsec_sa dec = make_sa(50, 0x7002, 3, 3, SADB_DIR_IN, 0, 0, 0x0041);
  ASSERT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0040, IFOP_ADD), 0);
  ASSERT_EQ(ipsec_decrypt_nh_op(&dec, f_, 0x0041, IFOP_ADD), 0);
  // Reads one of four 32-bit counters in the family's data block. memcpy avoids any demand on the
  // alignment of that byte array.
  auto counter = [&](int i) {
    uint32_t v;
    memcpy(&v, rec_->is_data + IPSEC_DATA_COUNTERS + 4 * i, 4);
    return v;
  };
  const struct {
    const char *what;
    uint16_t enc, dec;
    int kind;
    uint32_t want[4];
  } rows[] = {
      {"other cookies", 0x50, 0x51, 4, {0, 0, 0, 0}},
      {"other kind", 0x40, 0x41, 3, {0, 0, 0, 0}},
      {"the encrypt cookie only", 0x40, 0x51, 4, {0, 0, 0, 2000}},
      {"both cookies", 0x40, 0x41, 5, {3, 0, 1000, 2000}},
      {"kind 6 keeps the first in the second", 0x40, 0x41, IFOP_CLEAR, {3, 3, 1000, 2000}},
  };
  // The rows build on each other, so a counter a row does not touch must keep its earlier value.
  // Counters are overwritten, not added up: the fourth one stays 2000 when the second matching row
  // reports 2000 again.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    struct ipsec_es_sa_counts c = {3, 1000, 2000, row.enc, row.dec};
    ipsec_update_iff_sa_info(&u_->iu_ifl, &c, row.kind);
    for (int i = 0; i < 4; i++) EXPECT_EQ(counter(i), row.want[i]) << i;
  }
}

TEST_F(if_ipsec_sa, SaOpsNeedACookieAndPassThroughTakesTheEncryptSlot) {
  struct ipsec_sa sa = make_sa(50, 0x4001, 3, 3, SADB_DIR_OUT, 0, 0, IPSEC_COOKIE_NONE);
  // Naming the unit gets the request past the check for an unbound SA, so the missing cookie is
  // what makes it fail.
  sa.sa_ifl = u_->iu_ifl.ifl_index;
  EXPECT_EQ(ipsec_handle_sa_db_op(&sa, IFOP_ADD), ENXIO);
  EXPECT_TRUE(logged("CRYPTO:ipsec_handle_sa_db_op: Failed to get cookie id op 1 sa sa-4001 direction 2\n"));
  sa.sa_mode = 1;
  // The SA still has no cookie here. Getting 0 shows that the mode is checked before the cookie.
  EXPECT_EQ(ipsec_handle_sa_db_op(&sa, IFOP_ADD), 0) << "transport mode is not ours";
  // Direction 0 marks a pass-through SA. It takes the same slot as an encrypt SA but carries code
  // 0 in its rewrite.
  struct ipsec_sa pass = make_sa(50, 0x4002, 3, 3, 0, 0, 0, 0x0020);
  pass.sa_ifl = u_->iu_ifl.ifl_index;
  ASSERT_EQ(ipsec_handle_sa_db_op(&pass, IFOP_ADD), 0);
  ASSERT_NE(rec_->is_encrypt_nh, nullptr);
  EXPECT_EQ(rec_->is_encrypt_nh->in_rwflags, IPSEC_RWF_PASSTHRU);
  EXPECT_EQ(rw(rec_->is_encrypt_nh, 4), (bytes{0x00, 0x20, 64, 0}));
  ASSERT_EQ(ipsec_handle_sa_db_op(&pass, IFOP_DELETE), 0);
  EXPECT_EQ(rec_->is_encrypt_nh, nullptr);
}

TEST_F(if_ipsec_sa, TooBigForTheEncryptSaLowersTheTunnelsPathMtu) {
  struct ipsec_sa sa = make_sa(50, 0x5001, 3, 3, SADB_DIR_OUT);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0204, IFOP_ADD), 0);
  struct if_tunnel_route *tr = rec_->is_tunnel.tun_route;
  ASSERT_NE(tr, nullptr);
  // The route is hand-set as up with a path MTU of 1500, which gives the reduction a known
  // starting point.
  tr->tr_down = 0;
  tr->tr_pmtu = 1500;
  // The quoted outer header and the ESP header behind it.
  uint8_t quoted[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 50, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0x50, 0x01};
  struct icmp_ctlparam param = {reinterpret_cast<struct ip *>(quoted), rtb_, 0};
  struct sockaddr_in to = {};
  to.sin_len = sizeof to;
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr, addr_of_remote, 4);
  struct {
    const char *what;
    uint32_t spi;
    uint8_t proto;
    int cmd;
    bool lowered;
  } rows[] = {
      {"another SPI", 0x5002, 50, PRC_MSGSIZE, false},
      {"another protocol", 0x5001, 51, PRC_MSGSIZE, false},
      {"another command", 0x5001, 50, PRC_UNREACH_NET, false},
      {"the encrypt SA's", 0x5001, 50, PRC_MSGSIZE, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    quoted[9] = row.proto;
    const uint32_t spi = __builtin_bswap32(row.spi);
    // The SPI is the first word of an ESP header but the second word of an AH header, so for
    // protocol 51 it is written 4 bytes further on.
    memcpy(quoted + 20 + (row.proto == 51 ? 4 : 0), &spi, 4);
    log_from_ = kmem::log().size();
    es_ipsec_ctlinput(row.cmd, reinterpret_cast<struct sockaddr *>(&to), &param);
    EXPECT_EQ(tr->tr_pmtu, row.lowered ? 1492u : 1500u);
    EXPECT_EQ(logged("MTU for 198.51.100.7 reduced to 1492\n"), row.lowered);
  }
  // The reduction travels from the route through the tunnel to the unit and on to the family,
  // which keeps 1492 - 100 = 1392.
  EXPECT_EQ(u_->iu_tun_mtu, 1492u);
  EXPECT_EQ(f_->iff_mtu, 1392u) << "the family follows the unit";
}

}  // namespace

namespace {

// The five replication slots of an SA as its message carries them.
std::vector<uint32_t> replication_slots(const struct ipsec_sa *sa) {
  // Decodes the replication block of an SA: a 2-byte type, a 2-byte length and five 12-byte
  // objects, 4 + 5 * 12 = 64 bytes in all. Type, length, kind and slot order are checked on the
  // way, and the five values are returned for the caller to compare.
  uint8_t buf[SADB_REP_MAX] = {};
  uint32_t word = 0;
  EXPECT_EQ(ipsec_sadb_rep_info(sa, buf, &word), 64u);
  EXPECT_EQ(word, uint32_t{IFINFO_TLVS});
  uint16_t type = 0, len = 0;
  memcpy(&type, buf, 2);
  memcpy(&len, buf + 2, 2);
  EXPECT_EQ(type, IF_IDX_INFO_TYPE);
  EXPECT_EQ(len, 64);
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < SADB_ADDI_SLOTS; i++) {
    struct if_idx_obj o;
    memcpy(&o, buf + 4 + 12 * i, sizeof o);
    EXPECT_EQ(o.io_kind, 3u);
    EXPECT_EQ(o.io_slot, i);
    values.push_back(o.io_value);
  }
  return values;
}

}  // namespace

// Slot 0 names the encrypt next hop, 1 the decrypt, 2 the pass-through, 3 the bundle, and 4 holds
// the cookie. The first half reads these from a master's SAs; the second feeds the saved indexes
// back as a replayed message and expects the new next hops to carry them.
TEST_F(if_ipsec_sa, ReplicationSlotsNameTheSasNextHopsAndABackupTakesTheMastersIndexes) {
  struct ipsec_sa enc = make_sa(50, 0x8001, 3, 3, SADB_DIR_OUT, 0, 0, 0x0050);
  struct ipsec_sa dec = make_sa(50, 0x8002, 3, 3, SADB_DIR_IN, 0, 0, 0x0051);
  struct ipsec_sa old = make_sa(50, 0x8003, 3, 3, SADB_DIR_IN, 0, 0, 0x0053);
  struct ipsec_sa pass = make_sa(50, 0x8004, 3, 3, 0, 0, 0, IPSEC_COOKIE_NONE);
  for (struct ipsec_sa *s : {&enc, &dec, &old, &pass}) s->sa_ifl = u_->iu_ifl.ifl_index;
  EXPECT_EQ(replication_slots(&enc), (std::vector<uint32_t>{0, 0, 0, 0, 0x50})) << "nothing bound yet";
  ASSERT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0050, IFOP_ADD), 0);
  // old is bound before dec, so it ends up in the second decrypt slot. Its replication block must
  // still name its own next hop and not that of the first slot.
  ASSERT_EQ(ipsec_decrypt_nh_op(&old, f_, 0x0053, IFOP_ADD), 0);
  ASSERT_EQ(ipsec_decrypt_nh_op(&dec, f_, 0x0051, IFOP_ADD), 0);
  // The indexes are copied out while the next hops exist, because the bindings are released before
  // the replay.
  const uint32_t e = rec_->is_encrypt_nh->in_rnh.rnh_index, b = rec_->is_bundle_nh->in_rnh.rnh_index,
                 d = rec_->is_decrypt_nh[0]->in_rnh.rnh_index, o = rec_->is_decrypt_nh[1]->in_rnh.rnh_index;
  EXPECT_EQ(replication_slots(&enc), (std::vector<uint32_t>{e, 0, 0, b, 0x50}));
  EXPECT_EQ(replication_slots(&dec), (std::vector<uint32_t>{0, d, 0, 0, 0x51}));
  EXPECT_EQ(replication_slots(&old), (std::vector<uint32_t>{0, o, 0, 0, 0x53})) << "each inbound SA its own";
  // pass was not bound itself. Its direction selects slot 2, and the value is that of whatever
  // next hop now occupies the family's encrypt slot.
  EXPECT_EQ(replication_slots(&pass), (std::vector<uint32_t>{0, 0, e, 0, 0})) << "no cookie, the encrypt slot";
  struct ipsec_sa transport = dec;
  transport.sa_mode = 1;
  EXPECT_EQ(replication_slots(&transport)[4], 0u) << "only a tunnel-mode SA's cookie is replicated";
  ASSERT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0050, IFOP_DELETE), 0);
  // No SA is named here, so the delete is aimed at the family's decrypt bindings as such, which
  // frees their indexes for the replay.
  ASSERT_EQ(ipsec_decrypt_nh_op(nullptr, f_, 0, IFOP_DELETE), 0);

  // A backup replaying the messages gives each next hop the master's index.
  struct if_idx_obj addi[SADB_ADDI_SLOTS];
  for (uint32_t i = 0; i < SADB_ADDI_SLOTS; i++) addi[i] = {3, i, 0};
  struct rtcb rp{};
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  rp.rtcb_type = RTM_SADB;
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&rp);
  qrv_cap_p->replica = 1;
  addi[0].io_value = e;
  addi[3].io_value = b;
  EXPECT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0050, IFOP_ADD), 0);
  // The next message concerns an inbound SA, so the encrypt and bundle slots are emptied first and
  // slot 1 alone carries an index.
  addi[0].io_value = addi[3].io_value = 0;
  addi[1].io_value = d;
  EXPECT_EQ(ipsec_decrypt_nh_op(&dec, f_, 0x0051, IFOP_ADD), 0);
  qrv_cap_p->replica = 0;
  rts_set_current_rtcb(saved);
  ASSERT_NE(rec_->is_encrypt_nh, nullptr);
  ASSERT_NE(rec_->is_decrypt_nh[0], nullptr);
  EXPECT_EQ(rec_->is_encrypt_nh->in_rnh.rnh_index, e);
  EXPECT_EQ(rec_->is_bundle_nh->in_rnh.rnh_index, b);
  EXPECT_EQ(rec_->is_decrypt_nh[0]->in_rnh.rnh_index, d);
}

// When a family loses its outbound SA, the unit of the same number on the
// device's backup device keeps the larger sequence number.
TEST_F(if_ipsec_sa, AnUnboundOutboundSaLeavesItsSequenceNumberWithTheBackupUnit) {
  // The second unit is made by hand because unit() would number it by the list size, and it must
  // share u_'s subunit to be its counterpart. Its far endpoint differs, so the two units do not
  // compete for one decapsulation route.
  ifd_t *bd = device();
  iflconfig_req r{};
  constexpr uint8_t kOtherEnd[4] = {192, 0, 2, 9};
  bytes rec = record(kLocalEnd, kOtherEnd);
  r.ilr_addr = reinterpret_cast<sockaddr *>(rec.data());
  r.ilr_index = 890;
  r.ilr_subunit = u_->iu_ifl.ifl_subunit;
  ifl_t *bl = nullptr;
  ASSERT_EQ(ipsec_iflconfig(bd, nullptr, IFOP_ADD, &r, &bl), 0);
  units_.push_back(bl);
  struct ipsec_ifl *backup = ipsec_unit_of(bl);
  ASSERT_NE(backup, nullptr);

  struct ipsec_sa named = {};
  // Registers the backup of u_'s device by way of an SA that carries both device names, with
  // lengths that include the NUL. An empty name withdraws the backup.
  auto name_backup = [&](const char *name) {
    snprintf(named.sa_dev, sizeof named.sa_dev, "%s", u_->iu_ifl.ifl_dev->ifd_name);
    named.sa_devlen = static_cast<uint8_t>(strlen(named.sa_dev) + 1);
    snprintf(named.sa_bdev, sizeof named.sa_bdev, "%s", name);
    named.sa_bdevlen = static_cast<uint8_t>(strlen(name) + 1);
    ipsec_sadb_update_backup_ifd_name(&named);
  };
  struct ipsec_sa enc = make_sa(50, 0x9001, 3, 3, SADB_DIR_OUT, 0, 0, 0x0060);
  // Binds the outbound SA, reports xmt as its sequence number and unbinds it again; the hand-over
  // happens at the unbinding. The decrypt cookie 0xffff belongs to no SA here, so the report
  // reaches the encrypt counters alone.
  auto unbind_at = [&](uint32_t xmt) {
    EXPECT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0060, IFOP_ADD), 0);
    const struct ipsec_es_sa_counts c = {0, 0, xmt, 0x0060, 0xffff};
    ipsec_update_iff_sa_info(&u_->iu_ifl, &c, 4);
    EXPECT_EQ(ipsec_encrypt_nh_op(&enc, f_, 0x0060, IFOP_DELETE), 0);
  };
  unbind_at(300);
  EXPECT_EQ(backup->iu_seq_snapshot, 0u) << "no backup device named";
  name_backup(bd->ifd_name);
  unbind_at(777);
  EXPECT_EQ(backup->iu_seq_snapshot, 777u);
  EXPECT_TRUE(logged(std::string("CRYPTO: ") + u_->iu_ifl.ifl_dev->ifd_name +
                     ":IPSEC SA Name: sa-9001 Xmt_num: 777 snapshot: 777\n"));
  unbind_at(500);
  EXPECT_EQ(backup->iu_seq_snapshot, 777u) << "the larger stays";
  // The snapshot is looked up by the index of the backup unit, 890.
  EXPECT_EQ(ipsec_get_seq_no_snapshot(nullptr, 890), 777u) << "what a new outbound SA there starts from";
  struct ipsec_sa in = make_sa(50, 0x9002, 3, 3, SADB_DIR_IN, 0, 0, 0x0061);
  ASSERT_EQ(ipsec_decrypt_nh_op(&in, f_, 0x0061, IFOP_ADD), 0);
  unbind_at(900);
  EXPECT_EQ(backup->iu_seq_snapshot, 777u) << "an inbound SA still bound keeps the family's record";
  ASSERT_EQ(ipsec_decrypt_nh_op(&in, f_, 0x0061, IFOP_DELETE), 0);
  // The registered name outlives this test's SA, so it is withdrawn here to keep it from affecting
  // later tests.
  name_backup("");
}

// A unit going away adds its counters to the unit of the same number on
// its device's backup device: to the residual block when it has one.
TEST_F(if_ipsec_sa, AGoneUnitAddsItsCountersToTheBackupUnit) {
  // The roles are the reverse of the previous test: u_'s unit is the backup, and the units that go
  // away live on the new device.
  ifd_t *gone_dev = device();
  struct ipsec_sa named = {};
  auto name_backup = [&](const char *name) {
    snprintf(named.sa_dev, sizeof named.sa_dev, "%s", gone_dev->ifd_name);
    named.sa_devlen = static_cast<uint8_t>(strlen(named.sa_dev) + 1);
    snprintf(named.sa_bdev, sizeof named.sa_bdev, "%s", name);
    named.sa_bdevlen = static_cast<uint8_t>(strlen(name) + 1);
    ipsec_sadb_update_backup_ifd_name(&named);
  };
  name_backup(u_->iu_ifl.ifl_dev->ifd_name);
  struct if_pfe_ifstats resid = {};
  // Makes a unit with u_'s subunit on the other device, gives it known counters and deletes it,
  // which is when they are handed over. The unit is never put in units_, and the caller passes a
  // new index for each round.
  auto go = [&](uint32_t index) {
    constexpr uint8_t kOtherEnd[4] = {192, 0, 2, 9};
    bytes rec = record(kLocalEnd, kOtherEnd);
    iflconfig_req r{};
    r.ilr_addr = reinterpret_cast<sockaddr *>(rec.data());
    r.ilr_index = index;
    r.ilr_subunit = u_->iu_ifl.ifl_subunit;
    ifl_t *l = nullptr;
    ASSERT_EQ(ipsec_iflconfig(gone_dev, nullptr, IFOP_ADD, &r, &l), 0);
    struct ipsec_ifl *g = ipsec_unit_of(l);
    g->iu_ibytes = 1000;
    g->iu_ipackets = 10;
    g->iu_obytes = 2000;
    g->iu_opackets = 20;
    ifl_t *out = nullptr;
    ASSERT_EQ(ipsec_iflconfig(gone_dev, l, IFOP_DELETE, nullptr, &out), 0);
  };
  // Starting from 1 makes the expected 1001 tell adding apart from overwriting.
  u_->iu_ibytes = 1;
  go(891);
  EXPECT_EQ(u_->iu_ibytes, 1001u);
  EXPECT_EQ(u_->iu_ipackets, 10u);
  EXPECT_EQ(u_->iu_obytes, 2000u);
  EXPECT_EQ(u_->iu_opackets, 20u);
  EXPECT_TRUE(logged(std::string("CRYPTO: ") + gone_dev->ifd_name + ": Copying stats to backup:" +
                     u_->iu_ifl.ifl_dev->ifd_name + " local stats..\n"));
  // The residual block is a local, so the unit's pointer to it is cleared right after the one
  // round that uses it.
  u_->iu_ifl.ifl_plat_resid = &resid;
  go(892);
  u_->iu_ifl.ifl_plat_resid = nullptr;
  EXPECT_EQ(resid.is_ibytes, 1000u);
  EXPECT_EQ(resid.is_opackets, 20u);
  EXPECT_EQ(u_->iu_ibytes, 1001u) << "the residual block took them";
  name_backup("");
  go(893);
  EXPECT_EQ(u_->iu_ibytes, 1001u) << "no backup named";
}

// A labelled request on the family gives a pop towards the customer edge
// over the family's own next hop, up only while an encrypt SA is bound and
// sending with its rewrite.
TEST_F(if_ipsec_sa, LabelledNextHopsLieOverTheFamilysOwnAndFollowTheEncryptBinding) {
  struct rnh_tag pop {};
  pop.tagt_op = TAG_OUTPUT_REMOVE_TAG;
  tag_set_label(&pop, 0, 3);
  struct rnh_tag push = pop;
  // push differs from pop in the operation alone, so the refusal below is due to the operation.
  push.tagt_op = TAG_OUTPUT_PUSH;
  // The label operation is passed in the request's key argument as the raw bytes of the tag
  // record.
  const auto *key = reinterpret_cast<const uint8_t *>(&pop);
  rnh_t *nh = nullptr;
  EXPECT_EQ(ipsec_nhrequest(rtb_, f_, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, key, &nh), EINVAL)
      << "no encrypt SA bound: the family's next hop is down";
  struct ipsec_sa sa = make_sa(50, 0xa001, 3, 3, SADB_DIR_OUT, 0, 0, 0x0070);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0070, IFOP_ADD), 0);
  EXPECT_EQ(ipsec_nhrequest(rtb_, f_, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr,
                            reinterpret_cast<const uint8_t *>(&push), &nh),
            EOPNOTSUPP)
      << "only pops";
  ASSERT_EQ(ipsec_nhrequest(rtb_, f_, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, key, &nh), 0);
  ASSERT_NE(nh, nullptr);
  ASSERT_NE(f_->iff_own_nh, nullptr);
  EXPECT_NE(nh, f_->iff_own_nh);
  EXPECT_TRUE(nh->rnh_kflags & RNHKF_IS_TAG);
  EXPECT_EQ(tag_ipnhfind(nh), f_->iff_own_nh);
  EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
  void *rw = nullptr;
  EXPECT_EQ(ipsec_getrewrite(nh, 0, &rw), IPSEC_RW_ENCRYPT_LEN);
  // The pointers are equal, so the labelled next hop refers to the encrypt next hop's buffer and
  // holds no copy that could go stale when the SA is replaced.
  EXPECT_EQ(rw, rec_->is_encrypt_nh->in_rw) << "the encrypt SA's rewrite";

  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0070, IFOP_DELETE), 0);
  EXPECT_EQ(nh->rnh_type, 0) << "down with the family's next hop";
  rw = nullptr;
  EXPECT_EQ(ipsec_getrewrite(nh, 0, &rw), 0);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0070, IFOP_ADD), 0);
  EXPECT_EQ(nh->rnh_type, RNH_UNICAST) << "and up again";
  // The labelled next hop is given back here, before the family goes. The family's own next hop
  // below it is left for TearDown.
  ipsec_nhfree(nh);
  ASSERT_EQ(ipsec_encrypt_nh_op(&sa, f_, 0x0070, IFOP_DELETE), 0);
}
