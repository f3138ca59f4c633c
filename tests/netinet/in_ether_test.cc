// IPv4 over Ethernet on hand-made Ethernet devices: the family's MTU,
// tables and unnumbered records, the header cached in a neighbour next hop
// on plain, tagged, IRB and logical-tunnel units byte for byte, the
// unicast, multicast and ARP outputs as the device receives them, the
// rewrite queries and the replication record, the driver's hardware-token
// hooks, and Ethernet input's hand-off of ARP and IPv4 frames.
//
// The link layers the family asks about (VLAN records, bridge tags, the
// demultiplexing unit's underlying unit, the tunnel prefix) answer from
// the tables of this file, which replace their stand-ins in this program.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "inet_records.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ift.h"
#include "net/if_lt.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/nh_request.h"
#include "net/raw_if.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "idl/route_idl.h"
#include "net/route.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ether.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/route_table.h"
#include "sys/domain.h"
#include "netvpls/vpls_irb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "mbuf/mbuf_zones.h"
#include "vm/uma_int.h"
#include "sys/mutex.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_llc2.h"
#include "sys/socket.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- the link layers' answers ----

std::map<const ifl_t *, ether_vlan_rec> vlans;
// Records in the order first VLAN id, second VLAN id, first tag type, second tag type, as the
// expected headers show: {11, 22, 0x8100, 0x9100} with a count of 2 gives 81 00 00 0b 91 00 00 16.
// A record by itself is not reported; bridge_tag_count decides whether it is and how many of its
// tags count.
std::map<const ifl_t *, vpls_bridge_vtag> bridge_tags;
// Number of tags reported for an IRB unit. A unit without an entry counts as zero, which makes the
// lookup answer null even if bridge_tags holds a record for it.
std::map<const ifl_t *, int> bridge_tag_count;
// Maps a demultiplexing unit to the unit beneath it. A missing entry is a case of its own: ARP
// output on such a unit must refuse with ENETDOWN.
std::map<const ifl_t *, ifl_t *> underlying;
// Owns the MAC bytes that unit_mac points into. Map nodes do not move when other units are added,
// so a pointer handed out stays good until the unit's own entry is reassigned or erased.
std::map<const ifl_t *, bytes> unit_macs;
// One answer for whatever packet is asked about. A case that sets it therefore affects its unicast
// and multicast messages alike; SetUp puts it back to null.
ifl_t *irb_tag_unit;
// Appears as the second byte of the tunnel prefix, so expected frames can name it instead of
// repeating a literal.
constexpr uint8_t kLtPeer = 7;

}  // namespace

// The caller gets a pointer into the map, not a copy. It stays valid while other units come and
// go, and ends when this unit's record is erased. Null means the unit is untagged.
extern "C" const struct ether_vlan_rec *__wrap_ether_ifl_vlan(const struct ifl *ifl) {
  auto it = vlans.find(ifl);
  return it != vlans.end() ? &it->second : nullptr;
}
// Null tells the family that the demultiplexing unit has nothing beneath it to send through.
extern "C" struct ifl *__wrap_ether_demux_underlying(const struct ifl *ifl) {
  auto it = underlying.find(ifl);
  return it != underlying.end() ? it->second : nullptr;
}
// Null for a unit without an entry. The header builder below copies six bytes from this pointer,
// so a tunnel unit needs its unit_macs entry before a header is built through that path.
static const uint8_t *unit_mac(const struct ifl *ifl) {
  auto it = unit_macs.find(ifl);
  return it != unit_macs.end() ? it->second.data() : nullptr;
}
// The logical tunnel units of these cases are hand-made: their MAC is the
// program's, as are their tunnel prefix and Ethernet header.
extern "C" const uint8_t *__wrap_lt_ifl_mac(const struct ifl *ifl) { return unit_mac(ifl); }
// The packet is ignored, so the answer does not depend on any tag the packet carries.
extern "C" struct ifl *__wrap_irb_get_l2ifl_from_mbuf(const struct mbuf *) { return irb_tag_unit; }
// The count is written on both paths, so a caller may read it even after a null answer. With a
// nonzero count and no stored record, the map's operator[] would create a zeroed one and return
// that.
extern "C" const struct vpls_bridge_vtag *__wrap_vpls_get_bridge_vtag_from_irb(const struct ifl *irb, int *count) {
  auto it = bridge_tag_count.find(irb);
  *count = it != bridge_tag_count.end() ? it->second : 0;
  return *count != 0 ? &bridge_tags[irb] : nullptr;
}
// The tunnel prefix names peer unit 7.
extern "C" int __wrap_lt_ifl_l2hdr_compute(ifl_t *ifl, const struct lt_vpls_ctx *, const uint8_t *hdr, int hdrlen,
                                           uint8_t *out) {
  // The header is moved before the prefix is written, and with memmove, because hdr may lie in the
  // same buffer as out. Writing the prefix first would overwrite the first bytes of such a header.
  if (hdr != nullptr && hdrlen > 0) memmove(out + LT_PREFIX_LEN, hdr, static_cast<size_t>(hdrlen));
  // The last byte is the unit's encapsulation, which ties each prefix to its unit: encapsulation
  // 27 gives 00 07 80 1b, and 14 gives 00 07 80 0e.
  const uint8_t prefix[LT_PREFIX_LEN] = {0, kLtPeer, 0x80, ifl->ifl_encap};
  memcpy(out, prefix, sizeof prefix);
  // The result is the length written from the start of out: 4 + 14 = 18 with an Ethernet header,
  // or the prefix length alone when hdr is null.
  return LT_PREFIX_LEN + (hdr != nullptr ? hdrlen : 0);
}
// Destination first, then the unit's own MAC as source. The prefix is not written here, so buf has
// to point behind the room left for it.
extern "C" int __wrap_lt_ether_hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t *mac) {
  memcpy(buf, mac, ETHER_ADDR_LEN);
  memcpy(buf + ETHER_ADDR_LEN, unit_mac(ifl), ETHER_ADDR_LEN);
  // A filler rather than a real type. The expected tunnel headers end in 08 00, so they match only
  // if the caller writes the type after this returns.
  buf[12] = buf[13] = 0xee;
  return ETHER_HDR_LEN;
}

// The state changes that reach neighbour discovery are counted.
unsigned nd6_if_change_calls;
extern "C" void __real_nd6_if_change(iff_t *iff);
// Counts the call and then passes it on, so neighbour discovery still does its work. The counter
// is not reset between cases; a reader compares it with a value taken beforehand.
extern "C" void __wrap_nd6_if_change(iff_t *iff) {
  nd6_if_change_calls++;
  __real_nd6_if_change(iff);
}

// What Ethernet input hands to IPv4.
namespace {
// Pairs of receiving unit index and packet bytes, in arrival order. The bytes are a copy, because
// the packet itself is freed on arrival.
std::vector<std::pair<uint32_t, bytes>> ip_received;
}
// The vector has internal linkage, so this reference is the way in for a caller outside this
// source; through it the list can be cleared as well as read.
std::vector<std::pair<uint32_t, bytes>> &ether_test_ip_received() { return ip_received; }
// Gives a unit the VLAN record the program's Ethernet layer answers, or
// takes it away.
void ether_test_set_vlan(const ifl_t *ifl, const ether_vlan_rec *v) {
  // The record is copied, so the caller's own need not outlive the call. Erasing instead of
  // storing zeros matters, because the lookup tells a tagged unit from an untagged one by whether
  // an entry exists.
  if (v != nullptr)
    vlans[ifl] = *v;
  else
    vlans.erase(ifl);
}
// The packet flags of each packet handed to IPv4, in the same order.
std::vector<uint32_t> ip_received_flags;
std::vector<uint32_t> &ether_test_ip_flags() { return ip_received_flags; }

// The network software interrupts Ethernet input asks for (no thread runs
// them in this program).
std::vector<int> isr_scheduled;
// The number is recorded in place of scheduling, so a queued frame stays on its queue until the
// test takes it off.
extern "C" void __wrap_netisr_schedule(int num) { isr_scheduled.push_back(num); }

// Datagrams that reached IPv4 input carrying the source-MAC tag (54).
unsigned ether_test_ip_src_mac_tags;

// Takes over the packet as the IPv4 input would. Length, bytes, receiving unit and flags are
// copied out before m_freem, after which m must not be touched.
extern "C" void __wrap_ip_recv_input(struct mbuf *m) {
  if (m_tag_locate(m, 0, 54, nullptr) != nullptr) ether_test_ip_src_mac_tags++;
  // The packet may be a chain of several mbufs, so it is flattened with m_copydata over the whole
  // packet length and not read through the first mbuf's data pointer.
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  ip_received.emplace_back(m->m_pkthdr.rcvif, b);
  ip_received_flags.push_back(m->m_flags);
  m_freem(m);
}

namespace {

// device() overwrites the last byte with the device's number in the case. The first device ends in
// 01 and so has exactly this address, which the Ethernet input case relies on for its destination.
constexpr uint8_t kDevMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr uint8_t kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// Differs from kPeerMac in the last byte alone, so a changed neighbour shows up as a single
// changed byte in a cached header and in the log line.
constexpr uint8_t kPeerMac2[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// Joins header pieces and payload into the frame a test expects. An empty part adds nothing, which
// lets table rows pass bytes{} where an untagged unit has no tag.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes mac(const uint8_t *m) { return bytes(m, m + 6); }

// A device whose output keeps every frame.
struct test_dev {
  // Has to stay the first member: capture_output receives a pointer to this field and casts it
  // back to the whole test_dev.
  ifd_t ifd;
  // The device's link-level address: a fixed part of SDL_DATA bytes, then the six MAC bytes.
  // ifd_addrs[0] points here, so changing these bytes changes the source address the device
  // offers.
  uint8_t sdl[SDL_DATA + 6];
  std::vector<bytes> frames;
  // Receiving-unit field of each captured packet, parallel to frames. IRB output uses that field
  // to name the layer-2 unit, which the frame bytes do not show.
  std::vector<uint32_t> rcvifs;
  // Answer of the output routine. Setting an error does not stop the capture: the frame is still
  // recorded and freed, so it stands for a driver that consumed the packet and then reported a
  // failure.
  int result = 0;
};

// Consumes the packet whatever it returns, so a caller that gets an error back must not free it
// again. Copying before the free also leaves the captured frame independent of the mbuf.
int capture_output(ifd_t *ifd, struct mbuf *m) {
  auto *d = reinterpret_cast<test_dev *>(ifd);
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  d->frames.push_back(b);
  d->rcvifs.push_back(m->m_pkthdr.rcvif);
  m_freem(m);
  return d->result;
}

// An IPv4 datagram of `len` bytes to `dst`, with a payload that counts.
bytes ip_datagram(const uint8_t dst[4], size_t len) {
  bytes p(len);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0, 0, 64, 17,
                            0,    0, 10, 0, 0, 1, dst[0], dst[1], dst[2], dst[3]};
  memcpy(p.data(), head, sizeof head);
  // Byte i holds i modulo 256, so a payload shifted by a few bytes, or with a header left in the
  // middle, no longer compares equal.
  for (size_t i = 20; i < len; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Copies the bytes into a fresh packet, so one vector can be sent several times. The zero fourth
// argument leaves the receiving unit unset; the input case passes a unit index there. The output
// routine called next takes over the packet.
struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

// An ARP next hop with room for the longest header.
struct test_nh {
  // The cached header lies past the end of the structure, hence the raw storage with 40 extra
  // bytes, aligned for the cast to arpnh. The longest IPv4 header compared here takes 22 of them.
  alignas(arpnh) uint8_t storage[sizeof(arpnh) + 40];
};

class ether_family : public ::testing::Test {
 protected:
  // The tables at the top outlive a case and are keyed by unit address. A later case may get a
  // unit at the same address, so entries left behind would give it a VLAN or bridge tag it did not
  // ask for.
  void SetUp() override {
    inet_start();
    kmem::log().clear();
    vlans.clear();
    bridge_tags.clear();
    bridge_tag_count.clear();
    underlying.clear();
    unit_macs.clear();
    irb_tag_unit = nullptr;
    ip_received.clear();
    isr_scheduled.clear();
  }
  void TearDown() override {
    // Families go in reverse order of creation. A borrower is made after its donor, so it is
    // deleted while the donor still exists. Units follow and devices come last, since each is
    // linked to the one above it.
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(in_ether_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
    // The units live in the fixture while iftable and the device lists are shared by the whole
    // program. They are unlinked here so that no pointer into a destroyed fixture is left there.
    for (ifl_t &l : units_) {
      (void)itable32_remove(iftable[0], &l.ifl_index);
      ifl_remove(&l);
    }
    // The device leaves both the device list and the index table. device() numbers from 101 again
    // in the next case, so an index left in the table would collide with the new one.
    for (test_dev &d : devs_) {
      ifd_remove(&d.ifd);
      ift_remove(&ifdevtable, d.ifd.ifd_index);
    }
  }

  // Makes a device with one link-level address and the capturing output routine, and enters it in
  // the shared tables. The default MTU of 1514 counts the Ethernet header: 1514 - 14 leaves the
  // 1500 that families get.
  test_dev *device(const char *name, uint16_t kind = 0, uint16_t media = 0, uint32_t mtu = 1514) {
    test_dev &d = devs_.emplace_back();
    memset(&d.ifd, 0, sizeof d.ifd);
    snprintf(d.ifd.ifd_name, IFD_NAMELEN, "%s", name);
    // The device is already in the deque here, so the first one gets 101. Units start at 501,
    // which keeps the two ranges apart in a failure message.
    d.ifd.ifd_index = static_cast<uint16_t>(100 + devs_.size());
    d.ifd.ifd_kind = kind;
    d.ifd.ifd_media_type = static_cast<uint8_t>(media);
    d.ifd.ifd_mtu = mtu;
    d.ifd.ifd_l2hdr_len = ETHER_HDR_LEN;
    memset(d.sdl, 0, sizeof d.sdl);
    d.sdl[0] = sizeof d.sdl;
    // 18 is the BSD address family for link-level addresses. The name length stays zero from the
    // memset, so the MAC starts directly at SDL_DATA.
    d.sdl[1] = 18;
    d.sdl[SDL_ALEN] = 6;
    memcpy(d.sdl + SDL_DATA, kDevMac, 6);
    // Gives each device of a case its own MAC, so a frame sent from the wrong device's address,
    // such as a demultiplexing device's own, fails the byte comparison.
    d.sdl[SDL_DATA + 5] = static_cast<uint8_t>(devs_.size());
    d.ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(d.sdl);
    d.ifd.ifd_ops.output = capture_output;
    EXPECT_EQ(ift_insert(&ifdevtable, &d.ifd, d.ifd.ifd_index), 0);
    ifd_add(&d.ifd);
    return &d;
  }
  // The subunit is the number in the unit's name, while the index is what lookups use, so the two
  // are set separately. Subunit 5 of a device may well have index 503.
  ifl_t *unit(test_dev *d, uint32_t subunit, uint8_t encap = 0) {
    ifl_t &l = units_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_subunit = subunit;
    l.ifl_index = static_cast<uint32_t>(500 + units_.size());
    l.ifl_encap = encap;
    l.ifl_dev = &d->ifd;
    ifl_add(&d->ifd, &l);
    // Routines that hold just an index, such as a next hop's layer-2 unit or a donor record, find
    // the unit through this table.
    EXPECT_EQ(itable32_insert(iftable[0], &l, &l.ifl_index), 0);
    return &l;
  }
  // Runs a real add request and returns its error. *out is cleared first, so a row that expects a
  // refusal can also check that no family was handed back. The info block is borrowed and has to
  // live through the call.
  int add(ifl_t *ifl, uint32_t mtu, iff_t **out, struct ifd_devinfo_buf *info = nullptr) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = mtu;
    r.ifr_info = info;
    *out = nullptr;
    int e = in_ether_iffconfig(ifl, nullptr, IFOP_ADD, &r, out, nullptr);
    // Recording successful adds alone lets TearDown delete what really exists; a refused request
    // leaves nothing to remove.
    if (e == 0) families_.push_back(*out);
    return e;
  }
  // An MTU of zero asks for the device room. The expectation does not stop the case, so after a
  // failed add the result is null and the caller goes on with it.
  iff_t *family(ifl_t *ifl, uint32_t mtu = 0) {
    iff_t *f = nullptr;
    EXPECT_EQ(add(ifl, mtu, &f), 0);
    return f;
  }
  // A neighbour next hop of the family for 10.0.0.2.
  arpnh *neighbour(iff_t *iff, uint8_t type = 2) {
    // Builds the next hop by hand, without the resolver. Type 2 is a unicast neighbour; other
    // cases pass 6 for a hold, 0 for an own address and 11 for broadcast.
    test_nh &n = nhs_.emplace_back();
    // Zeroing leaves the cached length at 0. The first setrewrite therefore builds a header and
    // returns 1 without logging a changed address.
    memset(&n, 0, sizeof n);
    auto *an = reinterpret_cast<arpnh *>(n.storage);
    an->an_rnh.rnh_iff = iff;
    an->an_rnh.rnh_type = type;
    an->an_dst.sin_len = 16;
    an->an_dst.sin_family = AF_INET;
    const uint8_t a[4] = {10, 0, 0, 2};
    memcpy(&an->an_dst.sin_addr, a, 4);
    return an;
  }
  // Exactly the cached length, so leftover bytes in the room behind the header do not enter the
  // comparison, while a wrong length does.
  bytes rewrite(const arpnh *an) { return bytes(an->an_rewrite, an->an_rewrite + an->an_l2len); }
  // Counts lines since the log was last cleared, which SetUp does. The ARP and the neighbour
  // discovery messages carry the same tag, so both are counted.
  static int changes_logged() {
    int n = 0;
    for (const auto &line : kmem::log())
      if (line.second.find("KERN_ARP_ADDR_CHANGE") != std::string::npos) n++;
    return n;
  }
  // Matches any part of any line since the last clear. A case that repeats a message must clear
  // the log first, or an earlier line would satisfy it.
  static bool logged(const std::string &needle) {
    for (const auto &line : kmem::log())
      if (line.second.find(needle) != std::string::npos) return true;
    return false;
  }

  // Deques, because adding at the end leaves existing elements where they are. A vector could move
  // them, and the pointers held by the shared tables, families and next hops would dangle.
  std::deque<test_dev> devs_;
  std::deque<ifl_t> units_;
  std::deque<test_nh> nhs_;
  // Kept in order of creation, which the reverse walk in TearDown depends on.
  std::vector<iff_t *> families_;
  inettest::records recs_;
};

// ---- configuration ----

TEST_F(ether_family, MtuBelow64IsRefusedAndZeroOrTooLargeTakesTheDeviceRoom) {
  // 64 is the lowest accepted request and 63 the highest refused. With a device MTU of 1514 the
  // room is 1514 - 14 = 1500, so a request of 9000 is lowered to 1500 instead of failing.
  const struct {
    uint32_t requested;
    int error;
    uint32_t mtu;
  } rows[] = {{63, EINVAL, 0}, {1, EINVAL, 0}, {64, 0, 64}, {0, 0, 1500}, {1500, 0, 1500}, {9000, 0, 1500}};
  test_dev *d = device("ge-0/0/0");
  uint32_t sub = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    iff_t *f = nullptr;
    // Each row gets a new subunit, so a family left by an earlier row cannot turn the add into a
    // duplicate.
    EXPECT_EQ(add(unit(d, sub++), row.requested, &f), row.error);
    if (row.error != 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    EXPECT_EQ(f->iff_mtu, row.mtu);
    EXPECT_EQ(f->iff_af, AF_INET);
    EXPECT_EQ(f->iff_procs, &in_ether_linkprocs);
  }
  // A smaller device MTU lowers the family through the change routine.
  iff_t *f = families_.back();
  // The last family came from the 9000 row and stands at 1500. After the device shrinks, the
  // routine called with 0x4 works the room out again: 1000 - 14 = 986.
  d->ifd.ifd_mtu = 1000;
  EXPECT_EQ(in_ether_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 986u);
}

TEST_F(ether_family, DemuxAndIrbUnitsGiveTheirFamiliesTheUnitsMtu) {
  // The MTU a demux unit request gave (demux_iflconfig keeps it in the
  // unit), below the device room; a plain unit of the same device keeps
  // the room.
  test_dev *demux = device("demux0", IN_ETHER_DEMUX_KIND), *irb = device("irb", 80), *plain = device("ge-0/0/2");
  ifl_t *du = unit(demux, 0), *iu = unit(irb, 0), *pu = unit(plain, 0);
  // Each unit MTU is below the 1500 room, so the family shows which of the two was used: 1400 and
  // 1200 are taken over, while the plain unit's 1400 is ignored.
  du->ifl_mtu = 1400;
  iu->ifl_mtu = 1200;
  pu->ifl_mtu = 1400;
  EXPECT_EQ(family(du)->iff_mtu, 1400u);
  EXPECT_EQ(family(iu)->iff_mtu, 1200u);
  EXPECT_EQ(family(pu)->iff_mtu, 1500u) << "a plain unit keeps no MTU of its own";
  // The largest 32-bit value stands for "no MTU of its own". It cannot lower a family below the
  // device room, so no separate test for a missing value is needed.
  EXPECT_EQ(ether_ifl_mtu(pu), 0xffffffffu);
  ifl_t *bare = unit(demux, 1);
  EXPECT_EQ(ether_ifl_mtu(bare), 0xffffffffu) << "a unit without an MTU has none";
}

TEST_F(ether_family, TheUnitKindChoosesTheTable) {
  test_dev *plain = device("ge-0/0/1"), *demux = device("demux0", IN_ETHER_DEMUX_KIND);
  EXPECT_EQ(family(unit(plain, 0))->iff_procs, &in_ether_linkprocs);
  EXPECT_EQ(family(unit(plain, 1, IN_ETHER_ENCAP_PPPOE))->iff_procs, &in_ether_p2p_procs);
  EXPECT_EQ(family(unit(demux, 0))->iff_procs, &in_ether_demux_procs);
  // A demultiplexing unit's table has no multicast filter entry, so whoever uses the tables has to
  // allow for a null pointer there.
  EXPECT_EQ(in_ether_demux_procs.mfilter, nullptr);
  EXPECT_EQ(in_ether_linkprocs.mfilter, arp_mfilter);
  EXPECT_EQ(in_lt_ether_linkprocs.setrewrite, in_lt_ether_setrewrite);
  iffconfig_req r{};
  iff_t *out = nullptr;
  // A command the routine does not handle is refused outright. The unit stays without a family and
  // nothing goes into families_, so TearDown has nothing to delete for it.
  EXPECT_EQ(in_ether_iffconfig(unit(plain, 2), nullptr, 4, &r, &out, nullptr), EOPNOTSUPP);
}

// ---- unnumbered records ----

// A request's info block with a donor record and a preferred byte.
struct unnum_block {
  // Two records back to back. In the donor record the index is at 4, the donor's name at 8, the
  // prefix length at 68, the count of address bytes at 70 and the address at 72. The preferred
  // record follows with its value at offset 4.
  uint8_t data[IN_ETHER_DONOR_TLV_LEN + IN_ETHER_PREFERRED_TLV_LEN] = {};
  // Points into this object's own data, so the block has to outlive the request, and a copy of the
  // object would still point at the first one's bytes.
  struct ifd_devinfo_buf buf = {};
  unnum_block(uint32_t donor, const uint8_t *addr, uint16_t plen, uint16_t count, uint8_t preferred) {
    // The head word holds the record type in its low part and the length, counted in 4-byte units,
    // in the top byte.
    uint32_t head = IN_ETHER_TLV_DONOR | (IN_ETHER_DONOR_TLV_LEN / 4) << 24;
    memcpy(data, &head, 4);
    memcpy(data + 4, &donor, 4);
    memcpy(data + 68, &plen, 2);
    memcpy(data + 70, &count, 2);
    // The copy stops at four bytes, the size of the caller's array, while the count above is
    // stored as given. A row can thus claim 9 address bytes without the constructor reading past
    // addr.
    memcpy(data + 72, addr, count < 4 ? count : 4);  // the rest stays zero
    head = IN_ETHER_TLV_PREFERRED | (IN_ETHER_PREFERRED_TLV_LEN / 4) << 24;
    memcpy(data + IN_ETHER_DONOR_TLV_LEN, &head, 4);
    data[IN_ETHER_DONOR_TLV_LEN + 4] = preferred;
    buf = {data, sizeof data, IFINFO_TLVS};
  }
};

TEST_F(ether_family, AnUnnumberedFamilyNeedsItsDonorAndTheDonorAddress) {
  test_dev *d = device("ge-0/0/2");
  ifl_t *donor_unit = unit(d, 0);
  iff_t *donor = family(donor_unit);
  ifa_t *a = recs_.addr(0x0a010203, nullptr);  // 10.1.2.3/24
  a->ifa_plen = 24;
  a->ifa_iff = donor;
  // The address is linked to the family by hand, without an address request. Its storage belongs
  // to recs_, so the case has to unlink it before TearDown deletes the donor family.
  donor->iff_addrs = a;
  const uint8_t have[4] = {10, 1, 2, 0}, other[4] = {10, 1, 3, 0};
  // The errors separate two kinds of refusal. EINVAL is for a record that makes no sense, such as
  // a prefix of 33 bits or 9 address bytes; ENXIO is for a well-formed record whose donor or
  // address does not exist.
  const struct {
    const char *what;
    uint32_t donor;
    const uint8_t *addr;
    uint16_t plen, count;
    int error;
  } rows[] = {
      {"no such donor", 999, have, 24, 3, ENXIO},
      {"an address the donor does not have", donor_unit->ifl_index, other, 24, 3, ENXIO},
      {"another prefix length", donor_unit->ifl_index, have, 16, 2, ENXIO},
      {"a prefix longer than an address", donor_unit->ifl_index, have, 33, 4, EINVAL},
      {"address bytes beyond the record", donor_unit->ifl_index, have, 24, 9, EINVAL},
      {"the donor's subnet", donor_unit->ifl_index, have, 24, 3, 0},
  };
  uint32_t sub = 1;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // The preferred byte is 5 rather than 1, so the checks below show that the value itself is
    // kept and returned, not just whether it was set.
    unnum_block b(row.donor, row.addr, row.plen, row.count, 5);
    iff_t *f = nullptr;
    EXPECT_EQ(add(unit(d, sub++), 0, &f, &b.buf), row.error);
    if (row.error != 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    EXPECT_TRUE(f->iff_flags & IFFF_UNNUMBERED);
    EXPECT_EQ(iff_unnum_of(f)->iffu_donor, donor_unit->ifl_index);
    EXPECT_EQ(in_ether_iff_of(f)->iei_preferred, 5);
    // The information reply carries the same records back.
    constexpr int kLen = IN_ETHER_DONOR_TLV_LEN + IN_ETHER_PREFERRED_TLV_LEN;
    // Without a reply block the routine just returns the size needed, so a caller can ask first
    // and then provide the room.
    EXPECT_EQ(in_ether_iffinfo(IFOP_GET, f, nullptr), kLen) << "the room it asks for";
    bytes block(12 + kLen, 0xcc);
    // The block starts with 12 bytes already in use. The records must be appended behind them and
    // the length raised to 12 + kLen, so several writers can share one block.
    struct ifd_devinfo_buf reply = {block.data(), 12, IFINFO_TLVS};
    ASSERT_EQ(in_ether_iffinfo(IFOP_GET, f, &reply), kLen);
    EXPECT_EQ(reply.idb_len, 12 + kLen);
    EXPECT_EQ(bytes(block.begin(), block.begin() + 12), bytes(12, 0xcc)) << "what the block held stays";
    bytes rec(block.begin() + 12, block.end());
    // The request left the name field at zero. The reply fills it with the donor's device name and
    // subunit as a terminated string.
    EXPECT_STREQ(reinterpret_cast<const char *>(rec.data() + 8), "ge-0/0/2.0");
    // The reply is fed back through the request parser. Writer and reader of the records must
    // agree on the layout, and a change to one alone fails here.
    struct ifd_devinfo_buf again = {rec.data(), static_cast<uint16_t>(rec.size()), IFINFO_TLVS};
    iffconfig_req r{};
    r.ifr_info = &again;
    uint32_t got_donor = 0;
    uint8_t got_addr[4] = {}, pref = 0;
    uint16_t plen = 0;
    // The result is a mask of the items that were found, so a caller can tell a missing prefix
    // from one whose value happens to be zero.
    EXPECT_EQ(in_ether_unnum_address(&r, &got_donor, got_addr, &plen, &pref),
              IN_ETHER_UNNUM_DONOR | IN_ETHER_UNNUM_PLEN | IN_ETHER_UNNUM_PREFERRED);
    EXPECT_EQ(got_donor, donor_unit->ifl_index);
    EXPECT_EQ(plen, 24);
    EXPECT_EQ(bytes(got_addr, got_addr + 4), bytes({10, 1, 2, 0}));
    EXPECT_EQ(pref, 5);
  }
  // Undoes the hand-made link before the donor family is deleted.
  donor->iff_addrs = nullptr;
}

TEST_F(ether_family, ABorrowerTakesTheDonorAddressItPrefersAsItsSource) {
  test_dev *d = device("ge-0/0/4");
  ifl_t *donor_unit = unit(d, 0);
  iff_t *donor = family(donor_unit);
  // An address of its own: the donor routes of other cases stay in the table.
  ifa_t *a = recs_.addr(0x0a010503, nullptr);  // 10.1.5.3/24
  a->ifa_plen = 24;
  a->ifa_iff = donor;
  donor->iff_addrs = a;
  const uint8_t net[4] = {10, 1, 5, 0};
  const struct {
    const char *what;
    uint8_t preferred;
    uint16_t plen;  // of the named donor address, 0 for none
    bool source;
  } rows[] = {
      {"named and preferred", 1, 24, true},
      {"named, not preferred", 0, 24, false},
      {"preferred, no address named", 1, 0, false},
  };
  uint32_t sub = 1;
  iff_t *borrower = nullptr;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // A row without an address passes a prefix length and a byte count of zero, so the donor
    // record still names the donor unit but no address of it.
    unnum_block b(donor_unit->ifl_index, net, row.plen, row.plen == 0 ? 0 : 3, row.preferred);
    iff_t *f = nullptr;
    ASSERT_EQ(add(unit(d, sub++), 0, &f, &b.buf), 0);
    struct in_addr src = {};
    // Both parts are needed: a nonzero preferred byte and a named donor address. Either alone
    // leaves the borrower without a preferred source.
    EXPECT_EQ(arp_iff_preferred_source(f, &src), row.source);
    if (row.source) {
      EXPECT_EQ(bytes(reinterpret_cast<uint8_t *>(&src), reinterpret_cast<uint8_t *>(&src) + 4),
                bytes({10, 1, 5, 3}));
      borrower = f;
    }
    EXPECT_FALSE(arp_iff_respond_any(f));
  }
  ASSERT_NE(borrower, nullptr);
  // The donor deletes the address: the preference goes with it, logged,
  // and the family's information reply says so.
  kmem::log().clear();
  // EINVAL is the expected answer to this delete and does not mean that nothing happened: the log
  // line and the cleared preference below are its effects.
  EXPECT_EQ(arp_handle_donor_ifa_update(IFOP_DELETE, a, donor, borrower), EINVAL);
  EXPECT_TRUE(logged("arp_handle_donor_ifa_delete: deletion of address on donor IFL ge-0/0/4 has resulted in the "
                     "removal of preferred source address on borrower IFL ge-0/0/4\n"));
  struct in_addr src = {};
  EXPECT_FALSE(arp_iff_preferred_source(borrower, &src));
  bytes block(IN_ETHER_DONOR_TLV_LEN + IN_ETHER_PREFERRED_TLV_LEN, 0);
  struct ifd_devinfo_buf reply = {block.data(), 0, IFINFO_TLVS};
  ASSERT_GT(in_ether_iffinfo(IFOP_GET, borrower, &reply), 0);
  // The preferred byte sits at offset 4 of the second record. It must read zero now, or a listing
  // would still show a preference that has no effect.
  EXPECT_EQ(block[IN_ETHER_DONOR_TLV_LEN + 4], 0);
  // Preferred again, it lasts only while the donor holds the address.
  in_ether_iff_of(borrower)->iei_preferred = 1;
  EXPECT_TRUE(arp_iff_preferred_source(borrower, &src));
  // The preferred byte is still 1 here, so the false answer shows that the donor's addresses are
  // looked up at the time of the call. It also unlinks the hand-made address ahead of TearDown.
  donor->iff_addrs = nullptr;
  EXPECT_FALSE(arp_iff_preferred_source(borrower, &src));
  // Answering for any local address is a borrower's state alone.
  in_ether_iff_of(borrower)->iei_respond_any = 1;
  // Setting the byte on the donor as well proves that it is not enough by itself: a numbered
  // family still answers false.
  in_ether_iff_of(donor)->iei_respond_any = 1;
  EXPECT_TRUE(arp_iff_respond_any(borrower));
  EXPECT_FALSE(arp_iff_respond_any(donor)) << "a numbered family";
  EXPECT_FALSE(arp_iff_preferred_source(donor, &src));
}

// ---- the cached header ----

TEST_F(ether_family, RewritesOfEveryUnitKindByteForByte) {
  const bytes ip_type = {0x08, 0x00};
  const bytes peer = mac(kPeerMac);
  struct row {
    const char *what;
    bytes expected;
  };
  std::vector<row> rows;
  // Parallel to rows: element i is the next hop whose header must equal rows[i].expected, so every
  // branch below adds to both lists.
  std::vector<arpnh *> built;

  // Plain, one tag, and the second pair of a doubly tagged unit.
  test_dev *d = device("ge-0/0/3");
  const bytes src = mac(d->sdl + SDL_DATA);
  ifl_t *plain = unit(d, 0), *tagged = unit(d, 1), *double_tagged = unit(d, 2);
  // A VLAN record reads tag type, number of tags, first id, second type, second id, an order
  // unlike that of the bridge records. Id 100 with type 0x8100 becomes 81 00 00 64.
  vlans[tagged] = {0x8100, 1, 100, 0, 0};
  // With two pairs the cached header carries just the second, 81 00 00 c8 for id 200; the pair
  // 0x88a8 and 10 must not appear in it.
  vlans[double_tagged] = {0x88a8, 2, 10, 0x8100, 200};
  for (auto [u, what, tags] : {std::tuple{plain, "untagged", bytes{}},
                               std::tuple{tagged, "one tag", bytes{0x81, 0x00, 0x00, 100}},
                               std::tuple{double_tagged, "second pair", bytes{0x81, 0x00, 0x00, 200}}}) {
    arpnh *an = neighbour(family(u));
    EXPECT_EQ(in_ether_setrewrite(an->an_rnh.rnh_iff, &an->an_rnh, kPeerMac, &d->ifd), 1);
    built.push_back(an);
    rows.push_back({what, cat({peer, src, tags, ip_type})});
  }

  // IRB units: 0, 1 and 2 bridge tags, and a layer-2 unit that is a tunnel.
  test_dev *irb = device("irb", IN_ETHER_IRB_KIND);
  const bytes irb_src = mac(irb->sdl + SDL_DATA);
  test_dev *lt = device("lt-0/0/0", 0, IN_ETHER_LT_MEDIA);
  ifl_t *lt_l2 = unit(lt, 3, 14);
  // The first three rounds give 0, 1 and 2 bridge tags. Round 3 is a special case: it has no tag,
  // but its next hop names a tunnel unit as layer-2 unit, which puts the tunnel prefix in front.
  for (int tags = 0; tags <= 3; tags++) {
    ifl_t *u = unit(irb, static_cast<uint32_t>(tags));
    int count = tags == 3 ? 0 : tags;
    bridge_tag_count[u] = count;
    // Stored even when the count is 0, so the untagged rounds also check that the count governs
    // and a leftover record is not used.
    bridge_tags[u] = {11, 22, 0x8100, 0x9100};
    arpnh *an = neighbour(family(u));
    if (tags == 3) an->an_l2ifl = lt_l2->ifl_index;
    EXPECT_EQ(in_ether_setrewrite(an->an_rnh.rnh_iff, &an->an_rnh, kPeerMac, &irb->ifd), 1);
    built.push_back(an);
    bytes t = count >= 1 ? bytes{0x81, 0x00, 0, 11} : bytes{};
    if (count == 2) t = cat({t, {0x91, 0x00, 0, 22}});
    bytes prefix = tags == 3 ? bytes{0, kLtPeer, 0x80, 14} : bytes{};
    rows.push_back({tags == 3 ? "IRB over a tunnel" : count == 0 ? "IRB, no tag" : count == 1 ? "IRB, one tag" : "IRB, two tags",
                    cat({prefix, peer, irb_src, t, ip_type})});
  }

  // A logical-tunnel unit builds through the tunnel layer.
  ifl_t *ltu = unit(lt, 4, 27);
  unit_macs[ltu] = {0x02, 0, 0, 0, 0x1e, 0x01};
  iff_t *ltf = family(ltu);
  // The tunnel table is installed by hand, so that the family's later calls go through the tunnel
  // routines.
  ltf->iff_procs = &in_lt_ether_linkprocs;
  arpnh *an = neighbour(ltf);
  EXPECT_EQ(in_lt_ether_setrewrite(ltf, &an->an_rnh, kPeerMac, &lt->ifd), 1);
  built.push_back(an);
  rows.push_back({"logical tunnel", cat({{0, kLtPeer, 0x80, 27}, peer, unit_macs[ltu], ip_type})});
  // The offset of the MAC inside the cached header. Later comparisons and patches of the address
  // have to start behind the prefix, not at byte 0.
  EXPECT_EQ(an->an_macoff, LT_PREFIX_LEN);

  ASSERT_EQ(rows.size(), built.size());
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(rewrite(built[i]), rows[i].expected);
  }
  EXPECT_EQ(rewrite(built[0]).size(), 14u);
  EXPECT_EQ(rewrite(built[1]).size(), 18u);
  // Element 5 is the IRB unit with two tags, after three Ethernet units and the IRB units with
  // none and one: 14 + 4 + 4 = 22.
  EXPECT_EQ(rewrite(built[5]).size(), 22u);
  // Building a header for the first time is not a change of address, so none of the eight next
  // hops may log one.
  EXPECT_EQ(changes_logged(), 0);
}

// A peer that keeps changing its MAC changes the header each time, but
// the lines it causes pass a limiter: a burst of ten after the first, then
// about one a second.
TEST_F(ether_family, ANeighbourMacThatKeepsChangingIsLoggedAtALimitedRate) {
  test_dev *d = device("ge-0/0/5");
  iff_t *f = family(unit(d, 0));
  arpnh *an = neighbour(f);
  ASSERT_EQ(in_ether_setrewrite(f, &an->an_rnh, kPeerMac, &d->ifd), 1);
  // The header starts with kPeerMac and the two addresses alternate from kPeerMac2, so each of the
  // 2000 calls is a real change and returns 1. The last round, 1999, is odd and leaves kPeerMac in
  // place.
  for (int i = 0; i < 2000; i++)
    ASSERT_EQ(in_ether_setrewrite(f, &an->an_rnh, i % 2 == 0 ? kPeerMac2 : kPeerMac, &d->ifd), 1) << i;
  EXPECT_EQ(bytes(an->an_rewrite, an->an_rewrite + 6), mac(kPeerMac));
  // The limiter lets through the first line and a burst of ten, which makes 11. The upper bound of
  // 13 leaves room for about two more seconds on a slow run.
  EXPECT_GE(changes_logged(), 11);
  EXPECT_LE(changes_logged(), 13) << "a few seconds' worth at most";
}

TEST_F(ether_family, ANewNeighbourMacIsLoggedOnceAndChangesOnlyTheDestination) {
  test_dev *d = device("ge-0/0/4");
  ifl_t *u = unit(d, 0);
  vlans[u] = {0x8100, 1, 100, 0, 0};
  iff_t *f = family(u);
  arpnh *an = neighbour(f);
  ASSERT_EQ(in_ether_setrewrite(f, &an->an_rnh, kPeerMac, &d->ifd), 1);
  bytes before = rewrite(an);
  EXPECT_EQ(in_ether_setrewrite(f, &an->an_rnh, kPeerMac, &d->ifd), 0) << "the same MAC changes nothing";
  EXPECT_EQ(changes_logged(), 0);
  EXPECT_EQ(in_ether_setrewrite(f, &an->an_rnh, kPeerMac2, &d->ifd), 1);
  bytes after = rewrite(an);
  ASSERT_EQ(after.size(), 18u);
  EXPECT_EQ(bytes(after.begin(), after.begin() + 6), mac(kPeerMac2));
  // Source, tag and type have to survive the change, so everything from byte 6 on is compared with
  // the header as it was before.
  EXPECT_EQ(bytes(after.begin() + 6, after.end()), bytes(before.begin() + 6, before.end()));
  EXPECT_EQ(changes_logged(), 1);
  EXPECT_TRUE(logged("KERN_ARP_ADDR_CHANGE: arp info overwritten for 10.0.0.2 from 00:11:22:33:44:55 to "
                     "00:11:22:33:44:66\n"));
  // The source address is patched in place.
  const uint8_t src[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
  // Overwrites bytes 6 to 11. The destination checked below is still the second MAC, so the patch
  // did not rebuild the header from older data.
  in_ether_setlocal(&an->an_rnh, src);
  EXPECT_EQ(bytes(an->an_rewrite + 6, an->an_rewrite + 12), mac(src));
  EXPECT_EQ(bytes(an->an_rewrite, an->an_rewrite + 6), mac(kPeerMac2));

  // A logical-tunnel unit logs its own form and keeps its prefix.
  test_dev *lt = device("lt-0/0/2", 0, IN_ETHER_LT_MEDIA);
  ifl_t *ltu = unit(lt, 0, 27);
  unit_macs[ltu] = {0x02, 0, 0, 0, 0x1e, 0x03};
  iff_t *ltf = family(ltu);
  ltf->iff_procs = &in_lt_ether_linkprocs;
  arpnh *ltn = neighbour(ltf);
  ASSERT_EQ(in_lt_ether_setrewrite(ltf, &ltn->an_rnh, kPeerMac, &lt->ifd), 1);
  bytes lt_before = rewrite(ltn);
  EXPECT_EQ(in_lt_ether_setrewrite(ltf, &ltn->an_rnh, kPeerMac, &lt->ifd), 0);
  EXPECT_EQ(in_lt_ether_setrewrite(ltf, &ltn->an_rnh, kPeerMac2, &lt->ifd), 1);
  EXPECT_EQ(changes_logged(), 2);
  // The tunnel routine prints each byte without a leading zero, so the MAC starts with 0:11 where
  // the plain routine prints 00:11. Anything that parses these lines has to accept both forms.
  EXPECT_TRUE(logged("KERN_ARP_ADDR_CHANGE: arp info overwritten for 10.0.0.2 from 0:11:22:33:44:55 to "
                     "0:11:22:33:44:66\n"));
  bytes lt_after = rewrite(ltn);
  // The two peer MACs differ in their sixth byte alone, at offset 4 + 5 = 9 behind the prefix.
  // Patching that byte in the old header gives the whole expected new one.
  lt_before[LT_PREFIX_LEN + 5] = 0x66;
  EXPECT_EQ(lt_after, lt_before);
  in_lt_ether_setlocal(&ltn->an_rnh, src);
  EXPECT_EQ(bytes(ltn->an_rewrite + LT_PREFIX_LEN + 6, ltn->an_rewrite + LT_PREFIX_LEN + 12), mac(src));
}

// ---- output ----

TEST_F(ether_family, UnicastOutputPrependsTheCachedHeaderOrRefuses) {
  test_dev *d = device("ge-0/0/5");
  ifl_t *u = unit(d, 0);
  iff_t *f = family(u);
  arpnh *an = neighbour(f);
  ASSERT_EQ(in_ether_setrewrite(f, &an->an_rnh, kPeerMac, &d->ifd), 1);
  const uint8_t dst[4] = {10, 0, 0, 2};
  bytes dgram = ip_datagram(dst, 100);

  EXPECT_EQ(in_ether_output(&an->an_rnh, packet(dgram), 2), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({rewrite(an), dgram}));
  EXPECT_EQ(an->an_rnh.rnh_opackets, 1u);
  // The byte counter includes the link header: 14 + 100 = 114.
  EXPECT_EQ(an->an_rnh.rnh_obytes, 114u);

  // A packet that carries its link header goes out as it is.
  struct mbuf *m = packet(dgram);
  // The flag marks a packet whose link header is already in place. Prepending the cached one as
  // well would send two headers.
  m->m_flags |= 0x400;
  EXPECT_EQ(in_ether_output(&an->an_rnh, m, 2), 0);
  ASSERT_EQ(d->frames.size(), 2u);
  EXPECT_EQ(d->frames[1], dgram);

  // Refusals count a drop on the device and send nothing.
  const struct {
    const char *what;
    uint16_t dev_flags;
    uint32_t dev_status, unit_status;
    int error;
  } rows[] = {{"output blocked", IFDF_TXBLOCKED, 0, 0, ENOBUFS},
              {"device down", 0, 0x1, 0, ENETDOWN},
              {"device disabled", 0, 0x2, 0, ENETDOWN},
              {"unit down", 0, 0, 0x1, ENETDOWN}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // All three states are written in each row, so a row tests one obstacle alone and does not
    // inherit the one before it.
    d->ifd.ifd_flags = row.dev_flags;
    d->ifd.ifd_status = row.dev_status;
    u->ifl_status = row.unit_status;
    uint32_t drops = d->ifd.ifd_output_drops;
    EXPECT_EQ(in_ether_output(&an->an_rnh, packet(dgram), 2), row.error);
    EXPECT_EQ(d->ifd.ifd_output_drops, drops + 1);
    // Still the two frames sent earlier: a refused packet must not reach the driver, even though
    // the call has taken it over.
    EXPECT_EQ(d->frames.size(), 2u);
  }
  d->ifd.ifd_flags = 0;
  d->ifd.ifd_status = 0;
  u->ifl_status = 0;

  // Longer than the family MTU: fragments, each with the header.
  f->iff_mtu = 576;
  bytes big = ip_datagram(dst, 1400);
  EXPECT_EQ(in_ether_output(&an->an_rnh, packet(big), 2), 0);
  ASSERT_EQ(d->frames.size(), 5u) << "three fragments";
  size_t payload = 0;
  for (size_t i = 2; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes(d->frames[i].begin(), d->frames[i].begin() + 14), rewrite(an));
    EXPECT_LE(d->frames[i].size(), 14u + 576u);
    // Takes off the 14-byte link header and the 20-byte IP header each fragment repeats; the sum
    // must give back 1400 - 20 = 1380.
    payload += d->frames[i].size() - 14 - 20;
  }
  EXPECT_EQ(payload, 1380u);
}

TEST_F(ether_family, AnIrbNeighbourWithoutABridgeFamilyDropsWithSuccess) {
  test_dev *irb = device("irb", IN_ETHER_IRB_KIND), *ge = device("ge-0/0/6");
  iff_t *f = family(unit(irb, 0));
  ifl_t *l2 = unit(ge, 0);
  arpnh *an = neighbour(f);
  ASSERT_EQ(in_ether_setrewrite(f, &an->an_rnh, kPeerMac, &irb->ifd), 1);
  const uint8_t dst[4] = {10, 0, 0, 2};
  bytes dgram = ip_datagram(dst, 60);
  // The drop is visible in the device counter alone, since the caller is told 0. Code above this
  // routine cannot take success to mean that the packet was sent.
  EXPECT_EQ(in_ether_output(&an->an_rnh, packet(dgram), 2), 0) << "no layer-2 unit";
  an->an_l2ifl = l2->ifl_index;
  EXPECT_EQ(in_ether_output(&an->an_rnh, packet(dgram), 2), 0) << "a layer-2 unit without a bridge family";
  EXPECT_EQ(irb->ifd.ifd_output_drops, 2u);
  EXPECT_TRUE(irb->frames.empty());
  // With a bridge family on the layer-2 unit the packet leaves.
  iff_t bridge{};
  bridge.iff_af = IN_ETHER_VPLS_AF;
  // A hand-made family on the stack, linked just for one packet.
  iff_add(l2, &bridge);
  EXPECT_EQ(in_ether_output(&an->an_rnh, packet(dgram), 2), 0);
  // Unlinked before the assertion that follows: a failing ASSERT leaves the function at once, and
  // the unit would then keep a pointer to a family whose stack frame is gone.
  iff_remove(&bridge);
  ASSERT_EQ(irb->frames.size(), 1u);
  EXPECT_EQ(irb->frames[0], cat({rewrite(an), dgram}));
  // The frame goes out through the IRB device, so the receiving-unit field is what carries the
  // layer-2 unit's index along with it.
  EXPECT_EQ(irb->rcvifs[0], l2->ifl_index) << "the packet names its layer-2 unit";
}

TEST_F(ether_family, MulticastAndBroadcastHeadersArePerPacket) {
  test_dev *d = device("ge-0/0/7");
  ifl_t *plain = unit(d, 0), *tagged = unit(d, 1);
  vlans[tagged] = {0x8100, 1, 300, 0, 0};
  iff_t *f = family(plain), *tf = family(tagged);
  const bytes src = mac(d->sdl + SDL_DATA);
  const uint8_t group[4] = {239, 129, 1, 2}, bcast[4] = {10, 0, 0, 255};
  bytes g = ip_datagram(group, 40), b = ip_datagram(bcast, 40);
  arpnh *bnh = neighbour(f, 11);

  EXPECT_EQ(in_ether_moutput(f, packet(g), nullptr), 0);
  EXPECT_EQ(in_ether_moutput(f, packet(b), &bnh->an_rnh), 0);
  EXPECT_EQ(in_ether_moutput(tf, packet(g), nullptr), 0);
  ASSERT_EQ(d->frames.size(), 3u);
  EXPECT_EQ(d->frames[0], cat({{0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}, src, {0x08, 0x00}, g}));
  EXPECT_EQ(d->frames[1], cat({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, src, {0x08, 0x00}, b}));
  // VLAN 300 is 0x012c, which fills both bytes of the tag and so shows a swapped byte order that a
  // small id would also reveal, but less clearly than a lost high byte.
  EXPECT_EQ(d->frames[2], cat({{0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}, src, {0x81, 0x00, 0x01, 0x2c}, {0x08, 0x00}, g}));
  d->ifd.ifd_flags = IFDF_TXBLOCKED;
  EXPECT_EQ(in_ether_moutput(f, packet(g), nullptr), ENOBUFS);
  EXPECT_EQ(d->ifd.ifd_output_drops, 1u);

  // A logical-tunnel unit puts its prefix in front and sends from its own
  // MAC; an IRB unit tags with its bridge domain.
  test_dev *lt = device("lt-0/0/1", 0, IN_ETHER_LT_MEDIA), *irb = device("irb", IN_ETHER_IRB_KIND);
  ifl_t *ltu = unit(lt, 0, 14), *irbu = unit(irb, 0);
  unit_macs[ltu] = {0x02, 0, 0, 0, 0x1e, 0x02};
  bridge_tag_count[irbu] = 1;
  bridge_tags[irbu] = {33, 0, 0x8100, 0};
  iff_t *ltf = family(ltu), *irbf = family(irbu);
  ltf->iff_procs = &in_lt_ether_linkprocs;
  EXPECT_EQ(in_ether_moutput(ltf, packet(g), nullptr), 0);
  EXPECT_EQ(in_ether_moutput(irbf, packet(g), nullptr), 0);
  ASSERT_EQ(lt->frames.size(), 1u);
  EXPECT_EQ(lt->frames[0], cat({{0, kLtPeer, 0x80, 14}, {0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}, unit_macs[ltu], {0x08, 0x00}, g}));
  ASSERT_EQ(irb->frames.size(), 1u);
  EXPECT_EQ(irb->frames[0],
            cat({{0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}, mac(irb->sdl + SDL_DATA), {0x81, 0x00, 0, 33}, {0x08, 0x00}, g}));
}

TEST_F(ether_family, AChangeGoesToTheFamilyChangeOnlyWhenSomethingDiffers) {
  test_dev *d = device("ge-0/0/12");
  ifl_t *u = unit(d, 0);
  iff_t *f = family(u, 1400);
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  r.ifr_mtu = 1400;
  iff_t *out = nullptr;
  // The request repeats the family's present values. It succeeds without a change and still hands
  // the family back through out.
  EXPECT_EQ(in_ether_iffconfig(u, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(out, f);
  r.ifr_mtu = 1200;
  r.ifr_flags[0] = 0xffffffffu;  // only the request-owned bits are taken
  EXPECT_EQ(in_ether_iffconfig(u, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 1200u);
  // With the replica setting off, a request holding all 32 bits may set bit 0x1 but not 0x4. The
  // request's flags have to be masked before they are stored.
  EXPECT_EQ(f->iff_flags & 0x4, 0u) << "a kernel bit the request cannot set";
  EXPECT_EQ(f->iff_flags & 0x1, 0x1u) << "a request-owned bit";
  r.ifr_mtu = 50;
  EXPECT_EQ(in_ether_iffconfig(u, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
  // The refused request leaves the family as it was, so the MTU is checked before anything is
  // written.
  EXPECT_EQ(f->iff_mtu, 1200u);

  // On an engine that receives replicated state bit 0x4 is the request's:
  // set by one change, it goes with the next that clears it.
  qrv_cap_p->replica = 1;
  r.ifr_mtu = 1200;
  r.ifr_flags[0] = 0x5;
  EXPECT_EQ(in_ether_iffconfig(u, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_flags & 0x4, 0x4u) << "the replicated request sets it";
  r.ifr_flags[0] = 0x1;
  EXPECT_EQ(in_ether_iffconfig(u, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(f->iff_flags & 0x4, 0u) << "the replicated request clears it";
}

TEST_F(ether_family, ArpOutputFramesFromTheSenderAddress) {
  test_dev *d = device("ge-0/0/8");
  iff_t *f = family(unit(d, 0));
  // An ARP request: sender MAC at bytes 8-13.
  bytes arp = {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0x12, 0x34, 0x56, 0x78, 0x9a, 10, 0, 0, 1,
               0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
  struct mbuf *m = packet(arp);
  // A null destination asks for broadcast, while the next call names the peer. In both the source
  // comes from the ARP message itself, not from the device.
  EXPECT_EQ(in_ether_arpoutput(f, m, in_ether_arpoffset(f), nullptr), 0);
  EXPECT_EQ(in_ether_arpoutput(f, packet(arp), 14, kPeerMac), 0);
  ASSERT_EQ(d->frames.size(), 2u);
  const bytes sha = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a};
  EXPECT_EQ(d->frames[0], cat({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, sha, {0x08, 0x06}, arp}));
  EXPECT_EQ(d->frames[1], cat({mac(kPeerMac), sha, {0x08, 0x06}, arp}));
  EXPECT_EQ(in_ether_arpoffset(f), 14);
  // The two lengths answer different questions: the ARP offset is the 14 bytes this untagged unit
  // really uses, while this is the room to reserve, which includes 4 more for a tag.
  EXPECT_EQ(in_ether_getl2len(f), 18);

  // A demultiplexing unit sends from its underlying device's MAC, behind
  // the underlying unit's tag, and not at all without an underlying unit.
  test_dev *demux = device("demux0", IN_ETHER_DEMUX_KIND);
  ifl_t *du = unit(demux, 0), *under = unit(d, 1);
  iff_t *df = family(du);
  EXPECT_EQ(in_ether_arpoutput(df, packet(arp), 14, kPeerMac), ENETDOWN);
  EXPECT_EQ(demux->ifd.ifd_output_drops, 1u);
  underlying[du] = under;
  vlans[under] = {0x8100, 1, 42, 0, 0};
  // The tag of the unit underneath counts here: 14 + 4 = 18. The offset depends on the underlying
  // entry set above, so it is asked for again for this family.
  EXPECT_EQ(in_ether_arpoffset(df), 18);
  EXPECT_EQ(in_ether_arpoutput(df, packet(arp), in_ether_arpoffset(df), kPeerMac), 0);
  ASSERT_EQ(demux->frames.size(), 1u);
  // Here the source is the underlying device's MAC and not the sender address in the message,
  // while the frame itself still leaves through the demultiplexing device.
  EXPECT_EQ(demux->frames[0], cat({mac(kPeerMac), mac(d->sdl + SDL_DATA), {0x81, 0x00, 0x00, 42}, {0x08, 0x06}, arp}));
  EXPECT_EQ(in_ether_getenaddr(df), d->sdl + SDL_DATA);
}

// ---- queries ----

// While a family is its own donor (its first host-length address makes it
// one) its routes use an address it borrows: a user route through it that
// asks for the unit detail is reported with it.
TEST_F(ether_family, AFamilyThatIsItsOwnDonorBorrowsItsAddress) {
  test_dev *d = device("ge-9/0/0");
  iff_t *f = family(unit(d, 0));
  arpnh *an = neighbour(f);
  const uint8_t key[4] = {10, 9, 0, 0};
  rtentry_t *rt = rt_alloc(16, key, 1, 0, 0, &an->an_rnh, nullptr);
  ASSERT_NE(rt, nullptr);
  rt->rt_xflags = 0x2;  // report the unit detail of a borrowed-address route
  // Asks for a route report and returns the kind of its first detail record. All ones stands for
  // "no record", which differs from the unit kind, and the message list is freed on each call.
  auto detail_kind = [rt] {
    struct mbuf *list = nullptr;
    EXPECT_EQ(rts_rtmput(RTM_OP_GET, 0, 2, 0, rt, nullptr, 0, &list), 0);
    const unsigned kind = list != nullptr ? mtod(list, struct rt_msg *)->info.type : ~0u;
    rtsm_mbuf_free(list);
    return kind;
  };
  EXPECT_FALSE(in_ether_iff_borrows_address(f));
  EXPECT_NE(detail_kind(), RTS_NHINFO_IFL) << "a numbered family";
  // The donor field is set directly to the family's own unit index, which is the state the
  // borrowing test looks for. Zero, restored below, means a numbered family.
  in_ether_iff_of(f)->iei_unnum.iffu_donor = f->iff_ifl->ifl_index;
  EXPECT_TRUE(in_ether_iff_borrows_address(f));
  EXPECT_EQ(detail_kind(), RTS_NHINFO_IFL) << "its own donor";
  // The report follows the present state of the family, not the state at the time the route was
  // made, so clearing the donor changes the answer for the same route.
  in_ether_iff_of(f)->iei_unnum.iffu_donor = 0;
  EXPECT_NE(detail_kind(), RTS_NHINFO_IFL) << "numbered again";
  rt_free(rt);
}

TEST_F(ether_family, TheReplicationRecordNamesTheNeighbourMac) {
  test_dev *d = device("ge-0/0/9"), *irb = device("irb", IN_ETHER_IRB_KIND);
  iff_t *f = family(unit(d, 0)), *irbf = family(unit(irb, 0));
  ifl_t *l2 = unit(d, 5);
  // Byte 0 of an expected record is its total length: 12 + 6 = 18 for a MAC alone, and 12 + 10 + 6
  // = 28 with the name ge-0/0/9.5. Byte 9 holds the name length and byte 10 the MAC length; the
  // name comes before the MAC.
  struct row {
    const char *what;
    iff_t *iff;
    uint8_t type;
    uint32_t l2;
    bytes expected;
  } rows[] = {
      {"plain unicast", f, 2, 0, cat({{18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0}, mac(kPeerMac)})},
      {"own address", f, 0, 0, cat({{18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0}, mac(kPeerMac)})},
      {"IRB with its layer-2 unit", irbf, 2, l2->ifl_index,
       cat({{28, 18, 0, 0, 0, 0, 0, 0, 6, 10, 6, 0}, bytes{'g', 'e', '-', '0', '/', '0', '/', '9', '.', '5'},
            mac(kPeerMac)})},
      {"hold", f, 6, 0, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    arpnh *an = neighbour(r.iff, r.type);
    an->an_l2ifl = r.l2;
    // The device argument is null here and the header is built all the same, also for the IRB
    // family.
    ASSERT_EQ(in_ether_setrewrite(r.iff, &an->an_rnh, kPeerMac, nullptr), 1);
    // Starts as a value that is not null, so the hold row proves that the routine itself clears
    // the pointer when it has no record.
    void *out = reinterpret_cast<void *>(1);
    int len = in_ether_getrewrite(&an->an_rnh, IFFP_GETREPLICATION, &out);
    if (r.expected.empty()) {
      EXPECT_EQ(len, 0);
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    // Reads the full fixed size of the record, beyond the returned length, so the zero tail can be
    // checked: a short record must not show bytes of a longer one.
    bytes whole(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + IN_ETHER_REPL_LEN);
    const bytes &expected = r.expected;
    EXPECT_EQ(len, static_cast<int>(expected.size()));
    EXPECT_EQ(bytes(whole.begin(), whole.begin() + len), expected);
    EXPECT_EQ(bytes(whole.begin() + len, whole.end()), bytes(IN_ETHER_REPL_LEN - len, 0)) << "zeroed after it";
  }
}

TEST_F(ether_family, PppoeRewriteQueriesAnswerOnlyForPppoeUnits) {
  test_dev *d = device("ge-0/0/10");
  ifl_t *pppoe = unit(d, 0, IN_ETHER_ENCAP_PPPOE), *tagged = unit(d, 1, IN_ETHER_ENCAP_PPPOE), *plain = unit(d, 2);
  vlans[tagged] = {0x8100, 1, 7, 0, 0};
  iff_t *pf = family(pppoe), *tf = family(tagged), *plf = family(plain);
  void *out = nullptr;
  // 22 is the 14-byte Ethernet header, the 6-byte PPPoE header and the 2-byte PPP protocol field.
  // The tagged unit below adds 4 and gives 26.
  EXPECT_EQ(in_ether_p2p_getrewrite(&neighbour(pf)->an_rnh, IFFP_GETLINKADDR, &out), 22);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(in_ether_p2p_getrewrite(&neighbour(tf)->an_rnh, IFFP_GETLINKADDR, &out), 26);
  EXPECT_EQ(in_ether_p2p_getrewrite(&neighbour(pf)->an_rnh, IFFP_GETREPLICATION, &out), 0);
  // out still holds the address from the query before, so the null shows that an unanswered query
  // clears it.
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(logged("ge-0/0/10 IFFP_GETREPLICATION not implemented!\n"));
  EXPECT_EQ(in_ether_p2p_getrewrite(&neighbour(plf)->an_rnh, IFFP_GETLINKADDR, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(logged("ge-0/0/10  Valid only for pppoe encap \n"));
}

// ---- the driver's next-hop notices ----

std::vector<std::string> token_calls;
// The add and change hooks write different tokens, so the token left in the next hop tells which
// of them ran last.
int token_add(rnh_t *, uint32_t *token) {
  token_calls.push_back("add");
  *token = 0x1234;
  return 0;
}
int token_change(rnh_t *, uint32_t *token) {
  token_calls.push_back("change");
  *token = 0x5678;
  return 0;
}
int token_delete(rnh_t *, uint32_t *) {
  token_calls.push_back("delete");
  return 0;
}

TEST_F(ether_family, TokenHooksSeeUnicastNeighboursOnly) {
  test_dev *d = device("ge-0/0/11");
  iff_t *f = family(unit(d, 0));
  struct hw_token_procs_t hooks = {};
  hooks.htp_add = token_add;
  hooks.htp_change = token_change;
  hooks.htp_delete = token_delete;
  arpnh *an = neighbour(f), *hold = neighbour(f, 6);
  // Relies on hw_token_procs being null at this point. A driver without hooks is normal and must
  // not turn the notice into an error.
  EXPECT_EQ(in_ether_driver_nh(IFOP_ADD, &an->an_rnh), 0) << "no hooks installed";
  // The pointer is shared by the whole program and hooks lives on this stack, so it has to be
  // cleared again before the case returns.
  hw_token_procs = &hooks;
  token_calls.clear();
  EXPECT_EQ(in_ether_driver_nh(IFOP_ADD, &an->an_rnh), 0);
  EXPECT_EQ(an->an_rnh.rnh_token, 0x1234u);
  EXPECT_EQ(in_ether_driver_nh(IFOP_CHANGE, &an->an_rnh), 0);
  EXPECT_EQ(an->an_rnh.rnh_token, 0x5678u);
  // The hold next hop is accepted with 0, yet no hook runs for it. The final list has one "add",
  // not two.
  EXPECT_EQ(in_ether_driver_nh(IFOP_ADD, &hold->an_rnh), 0);
  EXPECT_EQ(in_ether_driver_nh(IFOP_DELETE, &an->an_rnh), 0);
  hw_token_procs = nullptr;
  EXPECT_EQ(token_calls, (std::vector<std::string>{"add", "change", "delete"}));
}

// ---- Ethernet input ----

TEST_F(ether_family, EthernetInputHandsArpToItsQueueAndIpv4WithoutTheHeader) {
  // Sets up ARP's state, including the queue this case reads, so it comes before the first frame.
  arpinit();
  test_dev *d = device("ge-0/0/12");
  ifl_t *u = unit(d, 0);
  family(u);
  d->ifd.ifd_l2hdr_len = 14;
  // A baseline, since the queue belongs to the whole program and may hold frames already; the
  // checks compare with this plus the rows' own counts.
  uint32_t queued = arpintrq.ifq_npkts;
  const bytes hdr = cat({mac(kDevMac), mac(kPeerMac)});
  const uint8_t dst[4] = {10, 0, 0, 1};
  bytes ip = ip_datagram(dst, 40);
  // Filler rather than a valid message: input sorts by the Ethernet type and queues the frame, and
  // the ARP body is not looked at until the queue is worked off.
  bytes arp(28, 0x11);
  struct row {
    bytes frame;
    unsigned arp, ip;
  } rows[] = {
      {cat({hdr, {0x08, 0x06}, arp}), 1, 0},
      {cat({hdr, {0x08, 0x00}, ip}), 0, 1},
      {cat({hdr, {0x81, 0x00, 0x00, 0x05, 0x08, 0x00}, ip}), 0, 0},  // a tag on an untagged unit
      {cat({hdr, {0x86, 0xdd}, ip}), 0, 0},
  };
  unsigned want_arp = 0, want_ip = 0;
  for (const row &r : rows) {
    // The packet carries the index of its receiving unit, which is what both the ARP queue and
    // IPv4 must see at the other end.
    ether_input(&d->ifd, m_devget(r.frame.data(), static_cast<int>(r.frame.size()), 0, u->ifl_index, nullptr));
    want_arp += r.arp;
    want_ip += r.ip;
    // The counts run on over the rows, so a frame that wrongly goes to both places, or to neither,
    // fails in its own row.
    EXPECT_EQ(arpintrq.ifq_npkts, queued + want_arp);
    EXPECT_EQ(ip_received.size(), want_ip);
  }
  EXPECT_EQ(isr_scheduled, std::vector<int>{5}) << "the ARP software interrupt, for the ARP frame";
  for (const auto &got : ip_received) {
    EXPECT_EQ(got.first, u->ifl_index);
    EXPECT_EQ(got.second, ip);
  }
  // What was queued is the whole frame, its header in front.
  struct mbuf *m = arpintrq.ifq_tail;
  ASSERT_NE(m, nullptr);
  // 42 bytes, header included, unlike IPv4, which gets its datagram with the header taken off. ARP
  // processing must therefore skip the header itself.
  EXPECT_EQ(m->m_pkthdr.len, 14 + 28);
  EXPECT_EQ(m->m_pkthdr.rcvif, u->ifl_index);
  while (struct mbuf *q = ifq_dequeue(&arpintrq)) m_freem(q);
}

// ---- VRRP output ----

extern "C" int vrrp_proto_output(struct mbuf *m, struct socket *so);

using vrrp_output = ether_family;

// An advertisement frame to 01:00:5e:00:00:12 from the virtual router MAC.
const bytes kVrrpMacs = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12, 0x00, 0x00, 0x5e, 0x00, 0x01, 0x07};
// Kept apart from the two MACs because a tag goes between them and the type. After the type comes
// the start of an IPv4 header with a TTL of 255 and protocol 0x70, which is 112, VRRP.
const bytes kVrrpRest = {0x08, 0x00, 0x45, 0xc0, 0x00, 0x28, 0, 0, 0, 0, 0xff, 0x70, 0, 0};

int send_vrrp(uint32_t index, const bytes &frame) {
  struct mbuf *m = packet(frame);
  // The outgoing unit travels inside the packet, so it has to be set before the call. The output
  // routine takes over the packet, whether or not it succeeds.
  RAW_IF_OUT_IFL(m) = index;
  return vrrp_proto_output(m, nullptr);
}

TEST_F(vrrp_output, EachDeviceKindAddsWhatItNeeds) {
  const bytes frame = cat({kVrrpMacs, kVrrpRest});
  struct row {
    const char *what;
    uint16_t kind;
    uint16_t media;
    int tags;        // bridge tags of an IRB unit
    bool vlan;       // the unit's own VLAN record
    bytes expected;
  };
  // Kind 80 adds the bridge tags and kind 116 the unit's own VLAN tag. The last row has the same
  // VLAN record on a device of kind 0 and must leave the frame alone, so the device kind decides
  // and not the record.
  const row rows[] = {
      {"plain Ethernet", 0, 0, 0, false, frame},
      {"IRB, two bridge tags", 80, 0, 2, false,
       cat({kVrrpMacs, {0x88, 0xa8, 0x00, 0x64, 0x81, 0x00, 0x00, 0xc8}, kVrrpRest})},
      {"IRB, one bridge tag", 80, 0, 1, false, cat({kVrrpMacs, {0x88, 0xa8, 0x00, 0x64}, kVrrpRest})},
      {"IRB without tags", 80, 0, 0, false, frame},
      {"tagged device", 116, 0, 0, true, cat({kVrrpMacs, {0x81, 0x00, 0x01, 0x2c}, kVrrpRest})},
      {"tagged device, unit untagged", 116, 0, 0, false, frame},
      {"other device with a VLAN unit", 0, 0, 0, true, frame},
  };
  int n = 0;
  for (const row &r : rows) {
    test_dev *d = device(("ge-0/0/" + std::to_string(n++)).c_str(), r.kind, r.media);
    ifl_t *u = unit(d, 0);
    // A zeroed statistics block for the duration of the call. It is freed and the pointer cleared
    // below, before TearDown removes the unit.
    u->ifl_stats = static_cast<uint8_t *>(calloc(1, IFD_STATS_SIZE));
    if (r.tags != 0) {
      // The first pair becomes the outer tag, 88 a8 00 64 for id 100, and the second the inner
      // one, 81 00 00 c8 for id 200. With a count of 1 the second is left out.
      bridge_tags[u] = vpls_bridge_vtag{100, 200, 0x88a8, 0x8100};
      bridge_tag_count[u] = r.tags;
    }
    if (r.vlan) vlans[u] = ether_vlan_rec{0x8100, 1, 300, 0, 0};
    ASSERT_EQ(send_vrrp(u->ifl_index, frame), 0) << r.what;
    ASSERT_EQ(d->frames.size(), 1u) << r.what;
    EXPECT_EQ(d->frames[0], r.expected) << r.what;
    free(u->ifl_stats);
    u->ifl_stats = nullptr;
  }
}

TEST_F(vrrp_output, ALogicalTunnelUnitGetsItsHeaderAndErrorsAreAnswered) {
  const bytes frame = cat({kVrrpMacs, kVrrpRest});
  test_dev *lt = device("lt-0/0/0");
  ifl_t *u = unit(lt, 1, 0x4d);
  // The link type is what makes this a tunnel unit for the VRRP path; the device is created with
  // neither the tunnel media type nor a MAC entry for the unit.
  u->ifl_link_type = 35;
  ASSERT_EQ(send_vrrp(u->ifl_index, frame), 0);
  ASSERT_EQ(lt->frames.size(), 1u);
  EXPECT_EQ(lt->frames[0], cat({{0, kLtPeer, 0x80, 0x4d}, frame})) << "the tunnel header in front";

  kmem::log().clear();
  // Units of a case are numbered from 501 on, so 4242 belongs to none of them.
  EXPECT_EQ(send_vrrp(4242, frame), ENOENT);
  EXPECT_TRUE(logged("vrrp_proto_output: Invalid ifl index 4242"));

  test_dev *quiet = device("ge-1/0/0");
  // A device without an output routine must be noticed before the call through the pointer, and is
  // answered as a device that is down.
  quiet->ifd.ifd_ops.output = nullptr;
  EXPECT_EQ(send_vrrp(unit(quiet, 0)->ifl_index, frame), ENETDOWN);
  test_dev *busy = device("ge-1/0/1");
  // The frame is captured and freed by the device before the error comes back, so this checks that
  // the error is passed on and not replaced by success.
  busy->result = ENOBUFS;
  EXPECT_EQ(send_vrrp(unit(busy, 0)->ifl_index, frame), ENOBUFS) << "the device's error";
}

// ---- SNA over Ethernet ----

using tdm_sna_input = ether_family;

TEST_F(tdm_sna_input, SnaFramesOfLlc2UnitsAreQueuedWithTheirHeader) {
  // The queue and its mutex outlive the case, so the mutex is set up just once, however often the
  // case runs in one process.
  if (!mtx_initialized(&sna_intrq.ifq_mtx)) mtx_init(&sna_intrq.ifq_mtx, "sna test", nullptr, MTX_DEF);
  sna_intrq.ifq_maxlen = 1 << 20;
  sna_intrq.ifq_maxpkts = 4;
  test_dev *d = device("ge-3/0/0");
  ifl_t *llc2 = unit(d, 1);
  // The bit is added to the status word of this unit alone; the plain unit gets the same SNA frame
  // and must not queue it.
  llc2->ifl_status |= IFL_LLC2;
  ifl_t *plain = unit(d, 2);
  const bytes sna = cat({kVrrpMacs, {0x80, 0xd5}, {0x04, 0x04, 0x03, 1, 2}});
  const bytes other = cat({kVrrpMacs, {0x08, 0x06}, {0, 0, 0, 0, 0}});
  // Exactly an Ethernet header of 14 bytes with nothing behind it, which is refused with a log
  // line instead of being queued.
  const bytes small = cat({kVrrpMacs, {0x80, 0xd5}});
  struct row {
    const char *what;
    ifl_t *unit;
    const bytes *frame;
    uint32_t queued, drops;
    uint64_t noproto;
    const char *log;
  };
  const row rows[] = {
      {"an SNA frame", llc2, &sna, 1, 0, 0, nullptr},
      {"14 bytes", llc2, &small, 0, 0, 0, "sna_recv_input: packet too small ge-3/0/0.1 14"},
      {"a unit without LLC2", plain, &sna, 0, 0, 0, nullptr},
      {"another type", llc2, &other, 0, 0, 1, nullptr},
  };
  // The number of mbufs in use before the first frame. Comparing it at the end catches a path,
  // such as the too small frame or the full queue, that forgets to free its packet.
  const int64_t in_use = uma_zone_in_use(zone_mbuf);
  for (const row &r : rows) {
    kmem::log().clear();
    // Baselines for this row, because the queue and device counters run on from row to row.
    const uint32_t q0 = sna_intrq.ifq_npkts, dr0 = sna_intrq.ifq_drops;
    const uint64_t np0 = d->ifd.ifd_input_noproto;
    sna_recv_input(r.unit, packet(*r.frame));
    EXPECT_EQ(sna_intrq.ifq_npkts - q0, r.queued) << r.what;
    EXPECT_EQ(sna_intrq.ifq_drops - dr0, r.drops) << r.what;
    EXPECT_EQ(d->ifd.ifd_input_noproto - np0, r.noproto) << r.what;
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log)) << r.what;
    if (r.queued != 0) {
      // Taken off again so that each row starts with an empty queue and the limit of 4 packets is
      // not reached by accident.
      struct mbuf *m = ifq_dequeue(&sna_intrq);
      ASSERT_NE(m, nullptr);
      bytes b(static_cast<size_t>(m->m_pkthdr.len));
      m_copydata(m, 0, m->m_pkthdr.len, b.data());
      EXPECT_EQ(b, sna) << "the Ethernet header stays";
      m_freem(m);
    }
  }
  // A full queue counts a drop.
  sna_intrq.ifq_maxpkts = 0;
  const uint32_t dr0 = sna_intrq.ifq_drops;
  sna_recv_input(llc2, packet(sna));
  // With a limit of 0 packets there is no room even in an empty queue, so the same frame that was
  // accepted above is now dropped and counted.
  EXPECT_EQ(sna_intrq.ifq_drops - dr0, 1u);
  sna_intrq.ifq_maxpkts = 4;
  EXPECT_EQ(uma_zone_in_use(zone_mbuf), in_use) << "every frame consumed";
}

// ---- IPv6 over Ethernet ----

// An IPv6 packet of 40 + payload bytes from 2001:db8:1::1 to dst.
bytes ip6_packet(const bytes &dst, size_t payload = 8) {
  // dst must hold 16 bytes, which are copied to offset 24. The payload length in bytes 4 and 5
  // leaves out the 40-byte header: 8 by default, in a packet of 48.
  bytes p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 58;
  // The hop limit is byte 7. The forwarding checks overwrite it, since 255 is meant for neighbour
  // discovery messages.
  p[7] = 255;
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(p.data() + 8, src, 16);
  memcpy(p.data() + 24, dst.data(), 16);
  return p;
}

const bytes kV6Type = {0x86, 0xdd};
// An IPv6 group's MAC is 33:33 followed by the last four bytes of the address, here ff 00 00 01,
// giving 33:33:ff:00:00:01.
const bytes kSolicitedGroup = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1};
const bytes kEuiNeighbour = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
const bytes kV6Nbr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// A neighbour next hop with the IRB room for its header.
struct test_nd {
  // 26 bytes is also what in6_ether_getl2len reports for an IRB unit. The header is stored behind
  // the structure, so a shorter buffer would be overrun.
  alignas(nd6nh) uint8_t storage[sizeof(nd6nh) + 26];
};

class in6_ether : public ether_family {
 protected:
  void SetUp() override {
    ether_family::SetUp();
    // The domain stays registered for the life of the program, so it is added just when IPv6 table
    // 0 does not exist yet; a second case finds it there.
    if (rt_table_get(IF_AF_INET6, 0) == nullptr) net_add_domain(&inet6domain);
  }
  void TearDown() override {
    // The IPv6 families have to go before the base class runs, because its TearDown removes the
    // units they are attached to.
    for (auto it = v6_.rbegin(); it != v6_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(in6_ether_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
    ether_family::TearDown();
  }
  int add6(ifl_t *ifl, uint32_t mtu, iff_t **out) {
    iffconfig_req r{};
    r.ifr_af = AF_INET6;
    r.ifr_mtu = mtu;
    *out = nullptr;
    int e = in6_ether_iffconfig(ifl, nullptr, IFOP_ADD, &r, out, nullptr);
    // Kept apart from families_, since the base class deletes its list through the IPv4 routine.
    if (e == 0) v6_.push_back(*out);
    return e;
  }
  iff_t *family6(ifl_t *ifl) {
    iff_t *f = nullptr;
    EXPECT_EQ(add6(ifl, 0, &f), 0);
    return f;
  }
  nd6nh *neighbour6(iff_t *iff) {
    test_nd &n = nds_.emplace_back();
    // As with ARP, a zero header length means nothing is cached, so the first setrewrite builds
    // and logs no change.
    memset(&n, 0, sizeof n);
    auto *nd = reinterpret_cast<nd6nh *>(n.storage);
    nd->nd_rnh.rnh_iff = iff;
    nd->nd_rnh.rnh_type = RNH_UNICAST;
    nd->nd_dst.sin6_len = sizeof nd->nd_dst;
    nd->nd_dst.sin6_family = AF_INET6;
    memcpy(&nd->nd_dst.sin6_addr, kV6Nbr.data(), 16);
    return nd;
  }
  // The cached link header, cut to its recorded length.
  static bytes header(const nd6nh *nd) { return bytes(nd->nd_l2hdr, nd->nd_l2hdr + nd->nd_l2len); }

  std::vector<iff_t *> v6_;
  std::deque<test_nd> nds_;
};

TEST_F(in6_ether, TheFamilyMtuTakesTheDeviceRoomAndBelow64IsRefused) {
  const struct {
    uint32_t requested;
    int error;
    uint32_t mtu;
  } rows[] = {{0, 0, 1500}, {40, EINVAL, 0}, {63, EINVAL, 0}, {64, 0, 64}, {1500, 0, 1500}, {9000, 0, 1500}};
  test_dev *d = device("ge-0/0/0");
  uint32_t sub = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    iff_t *f = nullptr;
    EXPECT_EQ(add6(unit(d, sub++), row.requested, &f), row.error);
    if (row.error != 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    EXPECT_EQ(f->iff_mtu, row.mtu);
    EXPECT_EQ(f->iff_af, IF_AF_INET6);
    EXPECT_EQ(f->iff_procs, &in6_ether_linkprocs);
    EXPECT_NE(nd6_ifinfo(f), nullptr) << "attached to neighbour discovery";
  }
  // A smaller device lowers the family; a change above the room is
  // lowered to it, one within it kept.
  iff_t *f = v6_.back();
  // The last family was added with 9000 and stands at 1500; the smaller device brings it to 1000 -
  // 14 = 986.
  d->ifd.ifd_mtu = 1000;
  EXPECT_EQ(in6_ether_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 986u);
  iffconfig_req r{};
  iff_t *out = nullptr;
  r.ifr_mtu = 2000;
  EXPECT_EQ(in6_ether_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  // A change above the room is not an error: 2000 is lowered to the present 986, just as an add
  // with 9000 was lowered to 1500.
  EXPECT_EQ(f->iff_mtu, 986u);
  r.ifr_mtu = 900;
  EXPECT_EQ(in6_ether_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 900u);
  r.ifr_mtu = 40;
  EXPECT_EQ(in6_ether_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
  EXPECT_EQ(in6_ether_iffconfig(f->iff_ifl, f, 4, &r, &out, nullptr), EOPNOTSUPP);
  // Room for the header and one tag, 14 + 4, although this unit is untagged.
  EXPECT_EQ(in6_ether_getl2len(f), 18);
  const uint8_t group[6] = {0x33, 0x33, 0xff, 0, 0, 1};
  EXPECT_EQ(in6_ether_is_mcast(group), 1);
  const uint8_t unicast[6] = {0x02, 0, 0, 0, 0, 1};
  EXPECT_EQ(in6_ether_is_mcast(unicast), 0);
}

TEST_F(in6_ether, MulticastAndDiscoveryMessagesLeaveToTheMacsTheirAddressesMake) {
  test_dev *d = device("ge-0/0/1");
  ifl_t *plain = unit(d, 0), *single = unit(d, 1), *twice = unit(d, 2);
  vlans[single] = {0x8100, 1, 100, 0, 0};
  vlans[twice] = {0x88a8, 2, 10, 0x8100, 200};
  const bytes src = mac(d->sdl + SDL_DATA);
  const bytes eui_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, group_mac = {0x33, 0x33, 0xff, 0, 0, 1};
  const struct {
    ifl_t *ifl;
    bool nd;                // through the discovery output, else multicast
    // When set, it wins over the MAC the address would give: the row with kPeerMac and an EUI-64
    // address must go out to the peer's MAC.
    const uint8_t *given;   // a destination MAC the caller names
    bytes dst;
    bytes expect;           // the header
  } rows[] = {
      {plain, false, nullptr, kSolicitedGroup, cat({group_mac, src, kV6Type})},
      {single, false, nullptr, kSolicitedGroup, cat({group_mac, src, {0x81, 0x00, 0x00, 0x64}, kV6Type})},
      // Two tags: one, the inner, in 18 bytes.
      {twice, false, nullptr, kSolicitedGroup, cat({group_mac, src, {0x81, 0x00, 0x00, 0xc8}, kV6Type})},
      {plain, true, nullptr, kSolicitedGroup, cat({group_mac, src, kV6Type})},
      {plain, true, nullptr, kEuiNeighbour, cat({eui_mac, src, kV6Type})},
      {plain, true, kPeerMac, kEuiNeighbour, cat({mac(kPeerMac), src, kV6Type})},
      {twice, true, nullptr, kEuiNeighbour, cat({eui_mac, src, {0x81, 0x00, 0x00, 0xc8}, kV6Type})},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.ifl->ifl_subunit << (row.nd ? " nd" : " mcast"));
    iff_t *f = nullptr;
    // Several rows share a unit, and a unit gets its family once, so a family made by an earlier
    // row is looked up and used again.
    for (iff_t *x : v6_)
      if (x->iff_ifl == row.ifl) f = x;
    if (f == nullptr) f = family6(row.ifl);
    d->frames.clear();
    const bytes p = ip6_packet(row.dst);
    // The 14 goes with a named MAC and the 0 with none, in which case the routine works out the
    // destination from the IPv6 address passed last.
    int e = row.nd ? in6_ether_ndoutput(f, packet(p), row.given != nullptr ? 14 : 0, row.given, row.dst.data())
                   : in6_ether_moutput(f, packet(p), nullptr);
    ASSERT_EQ(e, 0);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0], cat({row.expect, p}));
  }
}

// The same limit for neighbour discovery's lines.
TEST_F(in6_ether, ANeighbourMacThatKeepsChangingIsLoggedAtALimitedRate) {
  test_dev *d = device("ge-0/0/6");
  iff_t *f = family6(unit(d, 1));
  nd6nh *nd = neighbour6(f);
  ASSERT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 1);
  // Starts from kPeerMac and alternates from kPeerMac2, so each call is a change that rebuilds the
  // header and returns 1 even when its log line is held back.
  for (int i = 0; i < 2000; i++)
    ASSERT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, i % 2 == 0 ? kPeerMac2 : kPeerMac, nullptr), 1) << i;
  EXPECT_GE(changes_logged(), 11);
  EXPECT_LE(changes_logged(), 13) << "a few seconds' worth at most";
}

TEST_F(in6_ether, ANeighboursHeaderIsBuiltOnceAndAChangedMacIsLoggedKeepingTheTags) {
  test_dev *d = device("ge-0/0/2");
  ifl_t *single = unit(d, 1);
  vlans[single] = {0x8100, 1, 100, 0, 0};
  iff_t *f = family6(single);
  nd6nh *nd = neighbour6(f);
  const bytes src = mac(d->sdl + SDL_DATA), tag = {0x81, 0x00, 0x00, 0x64};
  EXPECT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 1);
  EXPECT_EQ(header(nd), cat({mac(kPeerMac), src, tag, kV6Type}));
  EXPECT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 0) << "unchanged";
  EXPECT_EQ(changes_logged(), 0);
  EXPECT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac2, nullptr), 1);
  // The tag is still there after the change, so replacing the destination does not fall back to an
  // untagged header.
  EXPECT_EQ(header(nd), cat({mac(kPeerMac2), src, tag, kV6Type}));
  EXPECT_EQ(changes_logged(), 1);
  EXPECT_TRUE(logged("KERN_ARP_ADDR_CHANGE: nd6 info overwritten for 2001:0db8:0001::0005 from 00:11:22:33:44:55 to "
                     "00:11:22:33:44:66"))
      << (kmem::log().empty() ? std::string() : kmem::log().back().second);
  // A new device MAC replaces the source only.
  const uint8_t fresh[6] = {0x02, 0, 0, 0, 0, 0x77};
  in6_ether_setlocal(&nd->nd_rnh, fresh);
  EXPECT_EQ(header(nd), cat({mac(kPeerMac2), mac(fresh), tag, kV6Type}));
  // Unicast leaves behind that header and is counted on the next hop.
  const bytes p = ip6_packet(kV6Nbr);
  // The last argument tells a packet of our own, 0, from a forwarded one, 1. An own packet leaves
  // unchanged, with its hop limit still at 255.
  ASSERT_EQ(in6_ether_output(&nd->nd_rnh, packet(p), 0), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({header(nd), p}));
  EXPECT_EQ(nd->nd_rnh.rnh_opackets, 1u);
  // A forwarded packet leaves with its hop limit lowered; one whose hop
  // limit runs out goes no further, answered with time exceeded.
  rtentry_t route{};
  route.rt_plen = 128;
  // The route is on this stack while the next hop lives in the fixture, so the pointer is cleared
  // again below before the route goes away.
  nd->nd_rnh.rnh_rt = &route;
  bytes fwd = ip6_packet(kV6Nbr);
  fwd[7] = 64;
  ASSERT_EQ(in6_ether_output(&nd->nd_rnh, packet(fwd), 1), 0);
  ASSERT_EQ(d->frames.size(), 2u);
  fwd[7] = 63;
  EXPECT_EQ(d->frames[1], cat({header(nd), fwd}));
  const uint64_t errors = icmp6stat.icp6s_error;
  fwd[7] = 1;
  // The call reports 0 although nothing is sent: an expired packet has been dealt with by the
  // ICMPv6 error, which the counter below shows.
  EXPECT_EQ(in6_ether_output(&nd->nd_rnh, packet(fwd), 1), 0);
  EXPECT_EQ(d->frames.size(), 2u) << "the expired packet is not sent";
  EXPECT_EQ(icmp6stat.icp6s_error, errors + 1);
  nd->nd_rnh.rnh_rt = nullptr;
  // The replication record carries the MAC alone off IRB units.
  void *rec = nullptr;
  ASSERT_EQ(in6_ether_getrewrite(&nd->nd_rnh, 3, &rec), int(SDL_DATA + 6));
  const auto *r = static_cast<const uint8_t *>(rec);
  EXPECT_EQ(r[1], 18);
  EXPECT_EQ(r[SDL_NLEN], 0);
  EXPECT_EQ(bytes(r + SDL_DATA, r + SDL_DATA + 6), mac(kPeerMac2));
  // A next hop for a local address has no neighbour to replicate. rec still points at the earlier
  // record, so the null check shows that it is cleared.
  nd->nd_rnh.rnh_type = RNH_LOCAL;
  EXPECT_EQ(in6_ether_getrewrite(&nd->nd_rnh, 3, &rec), 0);
  EXPECT_EQ(rec, nullptr);
}

TEST_F(in6_ether, EveryOutputOnADownOrBlockedUnitIsRefusedAndCountedAsADrop) {
  test_dev *d = device("ge-0/0/3");
  ifl_t *l = unit(d, 0);
  iff_t *f = family6(l);
  nd6nh *nd = neighbour6(f);
  ASSERT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 1);
  const struct {
    uint32_t dev_status, unit_status, dev_flags;
    int error;
  } rows[] = {{0x1, 0, 0, ENETDOWN}, {0x2, 0, 0, ENETDOWN}, {0, 0x1, 0, ENETDOWN}, {0, 0, IFDF_TXBLOCKED, ENOBUFS}};
  // Taken after the next hop is ready. The three packets of each row must all be back in the zone
  // at the end, since the output routines own a packet even when they refuse it.
  int64_t in_use = uma_zone_in_use(zone_mbuf);
  for (const auto &row : rows) {
    d->ifd.ifd_status = row.dev_status;
    l->ifl_status = row.unit_status;
    d->ifd.ifd_flags = static_cast<uint16_t>(row.dev_flags);
    uint32_t drops = d->ifd.ifd_output_drops;
    const bytes p = ip6_packet(kV6Nbr);
    EXPECT_EQ(in6_ether_output(&nd->nd_rnh, packet(p), 0), row.error);
    EXPECT_EQ(in6_ether_moutput(f, packet(ip6_packet(kSolicitedGroup)), nullptr), row.error);
    EXPECT_EQ(in6_ether_ndoutput(f, packet(p), 0, nullptr, kV6Nbr.data()), row.error);
    // One drop for each of the three outputs: unicast, multicast and discovery.
    EXPECT_EQ(d->ifd.ifd_output_drops, drops + 3);
  }
  EXPECT_TRUE(d->frames.empty());
  EXPECT_EQ(uma_zone_in_use(zone_mbuf), in_use) << "every refused packet freed";
}

TEST_F(in6_ether, IrbNeighboursTakeTheBridgeTagsAndNameTheirLayer2Unit) {
  test_dev *irb = device("irb", IN_ETHER_IRB_KIND), *ge = device("ge-0/0/4");
  ifl_t *iu = unit(irb, 0), *l2 = unit(ge, 7);
  iff_t *f = family6(iu);
  // More than the 18 of a plain unit, because an IRB header may need bridge tags and a tunnel
  // prefix.
  EXPECT_EQ(in6_ether_getl2len(f), 26);
  const bytes src = mac(irb->sdl + SDL_DATA);
  bridge_tags[iu] = {10, 20, 0x88a8, 0x8100};
  const struct {
    int count;
    int len;
  } rows[] = {{0, 14}, {1, 18}, {2, 22}, {3, 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.count);
    bridge_tag_count[iu] = row.count;
    // A new next hop per row, so each length comes from a first build and not from a header cached
    // under another tag count.
    nd6nh *nd = neighbour6(f);
    EXPECT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 1);
    // 14 bytes plus 4 per tag gives 14, 18 and 22. A count of 3 is more than the header can
    // express and leaves a length of 0, though the call still returns 1.
    EXPECT_EQ(nd->nd_l2len, row.len);
    if (row.count == 2)
      EXPECT_EQ(header(nd), cat({mac(kPeerMac), src, {0x88, 0xa8, 0, 10, 0x81, 0, 0, 20}, kV6Type}));
  }
  // A MAC seen again rebuilds the header from the bridge's tags now.
  bridge_tag_count[iu] = 1;
  nd6nh *nd = neighbour6(f);
  nd->nd_l2ifl = l2->ifl_index;
  ASSERT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 1);
  bridge_tag_count[iu] = 2;
  // The same MAC returns 0 on a unit with VLAN tags of its own, but 1 here: bridge tags can change
  // without the neighbour changing, so an IRB header is built again each time.
  EXPECT_EQ(in6_ether_setrewrite(f, &nd->nd_rnh, kPeerMac, nullptr), 1);
  EXPECT_EQ(nd->nd_l2len, 22);
  // The replication record names the layer-2 unit before the MAC.
  void *rec = nullptr;
  const std::string name = "ge-0/0/4.7";
  // The ten characters of the name are added to the fixed part and the MAC, and the name length in
  // the record says where the MAC starts.
  ASSERT_EQ(in6_ether_getrewrite(&nd->nd_rnh, 3, &rec), int(SDL_DATA + 6 + name.size()));
  const auto *r = static_cast<const uint8_t *>(rec);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + SDL_DATA), r[SDL_NLEN]), name);
  EXPECT_EQ(bytes(r + SDL_DATA + name.size(), r + SDL_DATA + name.size() + 6), mac(kPeerMac));
  // Without a VPLS family on the layer-2 unit nothing leaves.
  EXPECT_EQ(in6_ether_output(&nd->nd_rnh, packet(ip6_packet(kV6Nbr)), 0), 0);
  EXPECT_TRUE(irb->frames.empty());
  EXPECT_TRUE(ge->frames.empty());
}

TEST_F(in6_ether, IrbDiscoveryMessagesGoToTheirLayer2UnitUnlessMulticast) {
  test_dev *irb = device("irb", IN_ETHER_IRB_KIND), *ge = device("ge-0/0/5");
  ifl_t *iu = unit(irb, 0), *l2 = unit(ge, 3);
  iff_t *f = family6(iu);
  bridge_tag_count[iu] = 1;
  bridge_tags[iu] = {30, 0, 0x8100, 0};
  const bytes src = mac(irb->sdl + SDL_DATA), tag = {0x81, 0x00, 0x00, 30};
  // This answer holds for both messages sent below, so the multicast one keeping a different
  // receiving unit is the output's own decision and not a missing tag.
  irb_tag_unit = l2;
  ASSERT_EQ(in6_ether_ndoutput(f, packet(ip6_packet(kEuiNeighbour)), 14, kPeerMac, kEuiNeighbour.data()), 0);
  ASSERT_EQ(in6_ether_ndoutput(f, packet(ip6_packet(kSolicitedGroup)), 0, nullptr, kSolicitedGroup.data()), 0);
  ASSERT_EQ(irb->frames.size(), 2u);
  EXPECT_EQ(bytes(irb->frames[0].begin(), irb->frames[0].begin() + 18), cat({mac(kPeerMac), src, tag, kV6Type}));
  EXPECT_EQ(irb->rcvifs[0], l2->ifl_index) << "a unicast message names its layer-2 unit";
  EXPECT_EQ(bytes(irb->frames[1].begin(), irb->frames[1].begin() + 6), bytes({0x33, 0x33, 0xff, 0, 0, 1}));
  // Naming one layer-2 unit would confine the message to it, while a group address has to reach
  // the other units of the bridge as well.
  EXPECT_NE(irb->rcvifs[1], l2->ifl_index) << "a multicast one floods the bridge";
}

TEST_F(in6_ether, DeviceChangesReachNeighbourDiscovery) {
  test_dev *d = device("ge-0/0/6");
  d->ifd.ifd_media.ifm_class = 3;
  iff_t *f = family6(unit(d, 0));
  // The counter is not reset between cases, so the checks use the difference from here.
  unsigned calls = nd6_if_change_calls;
  EXPECT_EQ(in6_ether_ifchange(f, 0x2, 0), 0);
  EXPECT_EQ(in6_ether_ifchange(f, 0, 0x1), 0);
  EXPECT_EQ(in6_ether_ifchange(f, 0x4, 0), 0);
  // Three calls, two counted: the ones that pass 0x2 and 0x1 report state, while 0x4 is the MTU
  // change, which discovery is not told about.
  EXPECT_EQ(nd6_if_change_calls, calls + 2) << "state changes only";
  d->ifd.ifd_media.ifm_class = 0;
  // Repeats the first call with nothing but the media class changed, so the missing notice can be
  // put down to the class alone.
  EXPECT_EQ(in6_ether_ifchange(f, 0x2, 0), 0);
  EXPECT_EQ(nd6_if_change_calls, calls + 2) << "not on a device that is not Ethernet-like";
}

}  // namespace

