// IPv4 over Ethernet over ATM on hand-made ATM devices: the three-layer
// header of a neighbour with and without the device inserting the bridged
// LLC header, group and broadcast destinations, ARP requests, a relearned
// MAC, the VC change that rewrites every neighbour header, the
// replication record, and what tshark makes of bridged frames.

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "in_atm_fixture.h"
#include "ip_bytes.h"
#include "net/if_dl.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"

namespace {

using atmt::bytes;
using pseudo::cat;
using pseudo::ip;

// Bytes 1 to 3 follow the circuit family() opens: 1, then 32 as 0x0020. The VC change test expects
// 0x03, 0x00, 0x44 in the same places.
const bytes kVcHdr = {0x02, 0x01, 0x00, 0x20};
// With the four circuit bytes in front, these ten put the destination MAC at offset 4 + 10 = 14,
// the source MAC at 20 and the Ethernet type at 26.
const bytes kBridged = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
const uint8_t kDevMac[6] = {0x00, 0x05, 0x85, 0x11, 0x22, 0x33};
const uint8_t kMacA[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
// Differs from kMacA in the last byte alone, so a change between the two shows up only if that
// byte is compared and rewritten as well.
const uint8_t kMacB[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x51};

bytes mac(const uint8_t *m) { return bytes(m, m + 6); }

// Link-level address in the form arp_rtrequest takes: 12 bytes of head, then the MAC, 12 + 6 = 18.
// The first test checks the replication record against the same layout.
bytes ether_ll(const uint8_t *m) {
  bytes b(18, 0);
  b[0] = 18;
  b[1] = 18;
  b[8] = 6;
  b[10] = 6;
  memcpy(b.data() + 12, m, 6);
  return b;
}

// Fixture on which family() builds a device, a unit and an addressed family. It remembers those
// families, so that TearDown can take the addresses off again; neighbours are left to the tests,
// which pair neighbour() with forget_neighbour().
class in_eoa : public atmt::fixture {
 protected:
  // The addresses must go while the families still exist, so this runs before the base class takes
  // its own set-up apart.
  void TearDown() override {
    for (iff_t *f : addressed_) {
      pseudo::addr_req a = req(f);
      EXPECT_EQ(a.call(arp_ifarequest, f, IFOP_DELETE), 0);
    }
    atmt::fixture::TearDown();
  }
  // An Ethernet-over-ATM family with 10.5.0.1/24 (or /plen) on it.
  iff_t *family(atmt::settings s = {}, uint32_t status = 0, bool keep_frames = false, uint16_t plen = 24) {
    pseudo::test_dev *d = atm_device("at-1/0/0", 1514, s);
    // The device keeps a pointer into this element. A deque does not move its elements when it
    // grows at the end, so a second family() call in one test leaves the first device's address in
    // place.
    sdls_.emplace_back();
    uint8_t *sdl = sdls_.back().data();
    sdl[0] = SDL_DATA + 6;
    sdl[1] = 18;
    sdl[SDL_ALEN] = 6;
    memcpy(sdl + SDL_DATA, kDevMac, 6);
    d->ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
    iff_t *f = atm_family(atm_unit(d, IN_ATM_ENCAP_EOA, 1, 32, status));
    // Leaves before the family is remembered, so TearDown does not delete an address that was
    // never added.
    if (f == nullptr) return nullptr;
    pseudo::addr_req a = req(f, plen);
    EXPECT_EQ(a.call(arp_ifarequest, f, IFOP_ADD), 0);
    addressed_.push_back(f);
    if (!keep_frames) d->frames.clear();  // the announcement of the address
    return f;
  }
  static pseudo::addr_req req(iff_t *, uint16_t plen = 24) {
    pseudo::addr_req a;
    a.local = ip(10, 5, 0, 1);
    a.locallen = 32;
    a.dst = plen == 32 ? a.local : ip(10, 5, 0, 0);
    a.dstlen = plen;
    a.plen = plen;
    return a;
  }
  // Adds a permanent host entry and returns its next hop, whose rewrite bytes the tests inspect.
  // The result is null if no route came back, so check it before use where the request may fail.
  rnh_t *neighbour(iff_t *f, uint32_t addr, const uint8_t *m) {
    bytes ll = ether_ll(m);
    rtentry_t *rt = nullptr;
    EXPECT_EQ(arp_rtrequest(rtb_, 1, 32, &addr, 9, f->iff_ifl->ifl_index, 2, ARPF_PERMANENT, ll.data(), &rt), 0);
    return rt != nullptr ? rt->rt_nh : nullptr;
  }
  // Names the entry by the same prefix length, address, interface index and remaining keys as
  // neighbour(), with request 3 in place of 1.
  void forget_neighbour(iff_t *f, uint32_t addr) {
    EXPECT_EQ(arp_rtrequest(rtb_, 3, 32, &addr, 9, f->iff_ifl->ifl_index, 2, 0, nullptr, nullptr), 0);
  }
  static struct arpnh *an(rnh_t *nh) { return reinterpret_cast<struct arpnh *>(nh); }
  // Returns a copy cut to an_l2len, so a header taken before a rewrite keeps its old bytes.
  static bytes header(rnh_t *nh) { return bytes(an(nh)->an_rewrite, an(nh)->an_rewrite + an(nh)->an_l2len); }

  std::deque<std::array<uint8_t, SDL_DATA + 6>> sdls_;
  std::vector<iff_t *> addressed_;
};

TEST_F(in_eoa, ANeighbourHeaderHasTheCircuitTheBridgedHeaderAndTheMacs) {
  // The lengths add up from the parts: 4 circuit + 10 bridged + 6 + 6 + 2 = 28, and without the
  // bridged part 4 + 14 = 18. The MAC offset is what stands before the destination: 14 or 4.
  const struct {
    int caps;
    size_t len, macoff;
    bytes front;
  } rows[] = {
      {0, 28, 14, cat({kVcHdr, kBridged})},
      {ATM_CAP_EOA_LLC, 18, 4, kVcHdr},  // the device inserts the LLC header
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.caps);
    atmt::settings s;
    s.caps = row.caps;
    iff_t *f = family(s);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(in_atm_eoa_getl2len(f), static_cast<int>(row.len));
    rnh_t *nh = neighbour(f, ip(10, 5, 0, 9), kMacA);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(an(nh)->an_macoff, row.macoff);
    EXPECT_EQ(header(nh), cat({row.front, mac(kMacA), mac(kDevMac), {0x08, 0x00}}));
    const bytes p = pseudo::datagram(ip(10, 5, 0, 9), 60);
    ASSERT_EQ(nh->rnh_output(nh, packet(p), 2), 0);
    pseudo::test_dev *d = dev_of(f);
    ASSERT_EQ(d->frames.size(), 1u);
    // The frame handed to the device is the stored header followed by the untouched datagram, so
    // with ATM_CAP_EOA_LLC no LLC bytes may show up here either.
    EXPECT_EQ(d->frames[0], cat({header(nh), p}));
    void *rec = nullptr;
    // The record is 18 bytes for both rows: it describes the neighbour's MAC and does not depend
    // on the header length, which is 28 or 18.
    ASSERT_EQ(in_atm_eoa_getrewrite(nh, IFFP_GETREPLICATION, &rec), 18);
    const auto *b = static_cast<const uint8_t *>(rec);
    EXPECT_EQ(bytes(b, b + 12), (bytes{18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0}));
    EXPECT_EQ(bytes(b + 12, b + 18), mac(kMacA));
    forget_neighbour(f, ip(10, 5, 0, 9));
  }
}

TEST_F(in_eoa, GroupsMapToTheirMacAndBroadcastsGoToAllOnes) {
  iff_t *f = family();
  pseudo::test_dev *d = dev_of(f);
  ASSERT_EQ(in_atm_eoa_moutput(f, packet(pseudo::datagram(ip(224, 1, 2, 3), 40)), nullptr), 0);
  rnh_t bcast{};
  bcast.rnh_type = RNH_BCAST;
  ASSERT_EQ(in_atm_eoa_moutput(f, packet(pseudo::datagram(ip(10, 5, 0, 255), 40)), &bcast), 0);
  ASSERT_EQ(d->frames.size(), 2u);
  EXPECT_EQ(bytes(d->frames[0].begin(), d->frames[0].begin() + 28),
            cat({kVcHdr, kBridged, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}, mac(kDevMac), {0x08, 0x00}}));
  EXPECT_EQ(bytes(d->frames[1].begin() + 14, d->frames[1].begin() + 20), bytes(6, 0xff));
  EXPECT_NE(d->mflags[0] & 0x100, 0u);
  // Blocked and down units drop, counted; a unit without broadcast refuses.
  d->ifd.ifd_flags = IFDF_TXBLOCKED;
  EXPECT_EQ(in_atm_eoa_moutput(f, packet(pseudo::datagram(ip(224, 1, 2, 3), 40)), nullptr), ENOBUFS);
  d->ifd.ifd_flags = 0;
  d->ifd.ifd_status = 1;
  EXPECT_EQ(in_atm_eoa_moutput(f, packet(pseudo::datagram(ip(224, 1, 2, 3), 40)), nullptr), ENETDOWN);
  // One drop for the blocked device and one for the device that is down. The refusal below comes
  // after this check and is not part of the count.
  EXPECT_EQ(d->ifd.ifd_output_drops, 2u);
  d->ifd.ifd_status = 0;
  f->iff_ifl->ifl_status |= IN_ATM_IFL_NOBCAST;
  EXPECT_EQ(in_atm_eoa_moutput(f, packet(pseudo::datagram(ip(224, 1, 2, 3), 40)), nullptr), EPROTONOSUPPORT);
  // Cleared again so that TearDown deletes the address on a unit in the state family() left it.
  f->iff_ifl->ifl_status &= ~static_cast<uint32_t>(IN_ATM_IFL_NOBCAST);
}

TEST_F(in_eoa, ArpRequestsWithoutAnImageAreBroadcast) {
  // keep_frames is true because the announcement sent while the address is added is itself
  // checked.
  iff_t *f = family({}, 0, true);
  pseudo::test_dev *d = dev_of(f);
  // The new address was announced in a whole header.
  ASSERT_FALSE(d->frames.empty());
  EXPECT_EQ(bytes(d->frames[0].begin(), d->frames[0].begin() + 28),
            cat({kVcHdr, kBridged, bytes(6, 0xff), mac(kDevMac), {0x08, 0x06}}));
  d->frames.clear();
  bytes arp(28, 0x11);
  ASSERT_EQ(in_atm_eoa_arpoutput(f, packet(arp), in_atm_eoa_getl2len(f), nullptr), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({kVcHdr, kBridged, bytes(6, 0xff), mac(kDevMac), {0x08, 0x06}, arp}));
  // With a neighbour's header: its destination.
  rnh_t *nh = neighbour(f, ip(10, 5, 0, 9), kMacA);
  // The neighbour's image ends in type 0x0800, yet the frame must carry 0x0806: the destination
  // comes from the image and the type does not.
  ASSERT_EQ(in_atm_eoa_arpoutput(f, packet(arp), an(nh)->an_l2len, an(nh)->an_rewrite), 0);
  EXPECT_EQ(d->frames[1], cat({kVcHdr, kBridged, mac(kMacA), mac(kDevMac), {0x08, 0x06}, arp}));
  // 24 is the bridged header plus the Ethernet header, 10 + 14, without the four circuit bytes
  // that getl2len counts.
  EXPECT_EQ(in_atm_eoa_arpoffset(f), 24);
  // A caller that asks for an Ethernet header's length still gets the whole one.
  ASSERT_EQ(in_atm_eoa_arpoutput(f, packet(arp), 14, nullptr), 0);
  EXPECT_EQ(d->frames[2], d->frames[0]);
  forget_neighbour(f, ip(10, 5, 0, 9));
}

// A host-length address makes the family its own donor, as on Ethernet:
// the count and the donor live in the family's unnumbered part, and the
// unit's header template the family keeps beside it stays as it was.
TEST_F(in_eoa, AHostLengthAddressMakesTheFamilyItsOwnDonorAndLeavesItsHeaderBe) {
  // A length of 32 makes req() use the address itself as the destination, which is the host-length
  // case.
  iff_t *f = family({}, 0, true, 32);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(iff_unnum_of(f)->iffu_donor, f->iff_ifl->ifl_index);
  EXPECT_EQ(iff_unnum_of(f)->iffu_word, 1u) << "one host-length address";
  pseudo::test_dev *d = dev_of(f);
  d->frames.clear();
  bytes arp(28, 0x11);
  ASSERT_EQ(in_atm_eoa_arpoutput(f, packet(arp), in_atm_eoa_getl2len(f), nullptr), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({kVcHdr, kBridged, bytes(6, 0xff), mac(kDevMac), {0x08, 0x06}, arp}));
}

TEST_F(in_eoa, ARelearnedMacChangesNothingAndANewOneIsLoggedOnce) {
  iff_t *f = family();
  rnh_t *nh = neighbour(f, ip(10, 5, 0, 9), kMacA);
  // Starts the log empty, so the counts below cover the two setrewrite calls and not the adding of
  // the neighbour.
  kmem::log().clear();
  // The return value tells the cases apart: 0 when the MAC is the one already held, 1 when it
  // replaced another.
  EXPECT_EQ(in_atm_eoa_setrewrite(f, nh, kMacA, nullptr), 0);
  EXPECT_EQ(count_logged("KERN_ARP_ADDR_CHANGE"), 0);
  EXPECT_EQ(in_atm_eoa_setrewrite(f, nh, kMacB, nullptr), 1);
  EXPECT_EQ(count_logged("KERN_ARP_ADDR_CHANGE"), 1);
  EXPECT_TRUE(logged(LOG_INFO, "arp info overwritten for 10.5.0.9 from 00:10:20:30:40:50 to 00:10:20:30:40:51"));
  EXPECT_EQ(bytes(an(nh)->an_rewrite + 14, an(nh)->an_rewrite + 20), mac(kMacB));
  // The device's own address moves into every built header.
  const uint8_t mine[6] = {0x02, 0, 0, 0, 0, 7};
  // Source MAC at 14 + 6 = 20; the destination written just before at 14 is not touched.
  in_atm_eoa_setlocal(nh, mine);
  EXPECT_EQ(bytes(an(nh)->an_rewrite + 20, an(nh)->an_rewrite + 26), mac(mine));
  forget_neighbour(f, ip(10, 5, 0, 9));
}

TEST_F(in_eoa, AVcChangeRewritesEveryNeighbourHeader) {
  iff_t *f = family();
  rnh_t *a = neighbour(f, ip(10, 5, 0, 9), kMacA);
  rnh_t *b = neighbour(f, ip(10, 5, 0, 10), kMacB);
  ifl_t *l = f->iff_ifl;
  // The unit must hold the new circuit before ifchange is called, since the call carries change
  // bits and no circuit values. 0x00030044 has to come out as 03 00 44 behind the first byte.
  atmt::capture_word(0x00030044, l->ifl_atm_vchdr);
  l->ifl_atm_cookie = 0x00030044;
  EXPECT_EQ(in_atm_eoa_ifchange(f, 0, 0x2), 0);
  const bytes vc = {0x02, 0x03, 0x00, 0x44};
  EXPECT_EQ(header(a), cat({vc, kBridged, mac(kMacA), mac(kDevMac), {0x08, 0x00}}));
  EXPECT_EQ(header(b), cat({vc, kBridged, mac(kMacB), mac(kDevMac), {0x08, 0x00}}));
  // A device MTU change moves the family MTU.
  dev_of(f)->ifd.ifd_mtu = 9192;
  EXPECT_EQ(in_atm_eoa_ifchange(f, 0x4, 0), 0);
  // 9192 - 24 = 9168: the bridged and Ethernet headers come off the device MTU, the circuit bytes
  // do not.
  EXPECT_EQ(f->iff_mtu, 9192u - 24u);
  forget_neighbour(f, ip(10, 5, 0, 9));
  forget_neighbour(f, ip(10, 5, 0, 10));
}

TEST_F(in_eoa, TsharkDecodesBridgedFramesAsIpv4) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  iff_t *f = family();
  rnh_t *nh = neighbour(f, ip(10, 5, 0, 9), kMacA);
  ASSERT_EQ(nh->rnh_output(nh, packet(pseudo::datagram(ip(10, 5, 0, 9), 64)), 2), 0);
  // The process id keeps test processes running side by side from writing the same file.
  std::string path = "/tmp/in_eoa_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 123, dev_of(f)->frames));
  std::string got = ipt::tshark_fields(path, "", "-e atm.vci -e eth.dst -e ip.src -e ip.dst");
  std::string expert = ipt::tshark_fields(path, "-z expert,warn -q", "");
  // Removed before the expectations, so a failing comparison leaves no file behind.
  unlink(path.c_str());
  EXPECT_EQ(got, "32\t00:10:20:30:40:50\t10.0.0.1\t10.5.0.9\n");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
  forget_neighbour(f, ip(10, 5, 0, 9));
}

}  // namespace
