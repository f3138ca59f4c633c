// ISO over hand-made Ethernet devices and the routing daemons' ES-IS and
// IS-IS sockets: the family's MTU on add, change and device change; the
// 802.3 header on plain, tagged, doubly tagged, IRB and logical-tunnel
// units byte for byte, whole, as one jumbo frame or segmented; one
// neighbour next hop per (unit, MAC) and the requests refused; received
// frames decoded to the sender's record and delivered to the sockets by
// protocol and logical router; and the daemons' sends with each refusal.
//
// The link layers the family asks about (VLAN records, bridge tags, the
// tunnel prefix and MAC) answer from the tables of this file through
// wraps.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "clnp_tshark.h"
#include "atm_test_dev.h"
#include "iso_fixture.h"
#include "kernel_locks.h"
#include "tunnel_units.h"
#include "net/if_tunnel.h"
#include "net/if_stats.h"
#include "net/if_ttp_consumers.h"
#include "net/route_table.h"
#include "mbuf_zones.h"
#include "vm/uma_int.h"
#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_fr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_ift.h"
#include "net/if_lt.h"
#include "net/if_mlsubr.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "net/rt_nexthop.h"
#include "netinet/inet_sockets.h"
#include "netiso/clnp.h"
#include "netiso/esis.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_link.h"
#include "netiso/iso_pseudo.h"
#include "netiso/iso_sppp.h"
#include "netvpls/vpls_irb.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

namespace isolink {

using bytes = std::vector<uint8_t>;

// Filled by the tests and read by the wrap below. A map keeps its nodes in place, so a record's
// address handed out earlier stays good when a test adds another unit.
std::map<const ifl_t *, ether_vlan_rec> vlans;
std::map<const ifl_t *, bytes> unit_macs;
std::map<const ifl_t *, int> bridge_tags;  // how many tags the bridge domain gives

constexpr uint8_t kDevMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr uint8_t kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kPeerMac2[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr uint8_t kAllL1Is[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x14};
constexpr uint8_t kLtMac[6] = {0x02, 0x77, 0x77, 0x77, 0x77, 0x01};

}  // namespace isolink

// With the linker's wrap option, calls to ether_ifl_vlan land here. Null tells the caller that the
// unit is untagged.
extern "C" const struct ether_vlan_rec *__wrap_ether_ifl_vlan(const struct ifl *ifl) {
  auto it = isolink::vlans.find(ifl);
  return it != isolink::vlans.end() ? &it->second : nullptr;
}
// Null stands for a unit without a MAC of its own; the pointer is into the map and lasts until
// SetUp clears it.
extern "C" const uint8_t *__wrap_lt_ifl_mac(const struct ifl *ifl) {
  auto it = isolink::unit_macs.find(ifl);
  return it != isolink::unit_macs.end() ? it->second.data() : nullptr;
}
// The header is moved behind the prefix first and the prefix written second, because hdr may lie
// in out itself; in the other order the prefix would overwrite it. The result is the length of
// both, or of the prefix alone when there is no header.
extern "C" int __wrap_lt_ifl_l2hdr_compute(ifl_t *, const struct lt_vpls_ctx *, const uint8_t *hdr, int hdrlen,
                                           uint8_t *out) {
  if (hdr != nullptr && hdrlen > 0) memmove(out + LT_PREFIX_LEN, hdr, static_cast<size_t>(hdrlen));
  const uint8_t prefix[LT_PREFIX_LEN] = {0x12, 0x34, 0x80, 0x03};
  memcpy(out, prefix, sizeof prefix);
  return LT_PREFIX_LEN + (hdr != nullptr ? hdrlen : 0);
}
// The count is set on both paths, to 0 when the unit is not listed, so a caller may read it even
// when it gets null. The tags are fixed: 100 outer and 200 inner.
extern "C" const struct vpls_bridge_vtag *__wrap_vpls_get_bridge_vtag_from_irb(const struct ifl *irb, int *count) {
  static const vpls_bridge_vtag tags = {.vbt_tag1 = 0x0064, .vbt_tag2 = 0x00c8, .vbt_tpid1 = 0x88a8,
                                        .vbt_tpid2 = 0x8100};
  auto it = isolink::bridge_tags.find(irb);
  *count = it != isolink::bridge_tags.end() ? it->second : 0;
  return *count != 0 ? &tags : nullptr;
}
// Must agree with the tags given above, four octets for each: two tags make 14 + 8 = 22.
extern "C" int __wrap_irb_get_ether_hdr_len(const struct ifl *irb) {
  auto it = isolink::bridge_tags.find(irb);
  return ETHER_HDR_LEN + 4 * (it != isolink::bridge_tags.end() ? it->second : 0);
}

namespace isolink {

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes mac(const uint8_t *m) { return bytes(m, m + 6); }
// Big-endian, as the 802.3 length goes on the wire: 103 becomes 0x00 0x67.
bytes be16(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// These three octets count in the 802.3 length but not in the PDU, which is why lengths below are
// the PDU's plus 3.
const bytes kLlc = {0xfe, 0xfe, 0x03};

// A device whose output keeps every frame with its packet flags.
struct test_dev {
  // Has to stay the first member: capture_output gets a pointer to it and casts that back to the
  // test_dev.
  ifd_t ifd;
  uint8_t sdl[SDL_DATA + 6];
  struct i802_filter_list filters;
  std::vector<bytes> frames;
  std::vector<int> flags;
  std::vector<uint32_t> out_units;  // the output-unit word of each frame
};

// Flattens the whole mbuf chain into one vector, so tests compare octets however the frame was
// split. Flags and the unit word are read before the mbuf is freed; the output owns the frame and
// has to release it.
int capture_output(ifd_t *ifd, struct mbuf *m) {
  auto *d = reinterpret_cast<test_dev *>(ifd);
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  d->frames.push_back(b);
  d->flags.push_back(m->m_flags);
  d->out_units.push_back(RAW_IF_OUT_IFL(m));
  m_freem(m);
  return 0;
}

// Copies the octets into an mbuf chain, so b may be a temporary. The chain belongs to the caller
// until it is handed on.
struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

// A CLNP data PDU of `len` octets that may be segmented, checksummed.
bytes clnp_pdu(int len) {
  // The header comes to 33 octets: 9 fixed, 9 for each address with its length octet, and 6 for
  // the segmentation part. len must therefore be at least 33, and a PDU of 100 carries 67 octets
  // of data.
  bytes p = {ISO8473_CLNP, 0, 1, 30, CLNP_DT | CNF_SEG_OK | CNF_ERR_OK, 0, 0, 0, 0};
  const bytes dst = {0x49, 0, 1, 1, 2, 3, 4, 5}, src = {0x49, 0, 1, 9, 8, 7, 6, 5};
  p.push_back(static_cast<uint8_t>(dst.size()));
  p.insert(p.end(), dst.begin(), dst.end());
  p.push_back(static_cast<uint8_t>(src.size()));
  p.insert(p.end(), src.begin(), src.end());
  // The segmentation part: an identifier, offset 0 and the total length. It is present because the
  // type octet allows segmenting.
  for (int v : {0x4242, 0, len}) {
    bytes b = be16(v);
    p.insert(p.end(), b.begin(), b.end());
  }
  p[1] = static_cast<uint8_t>(p.size());
  // Each data octet is its own position modulo 256.
  for (size_t i = p.size(); i < static_cast<size_t>(len); i++) p.push_back(static_cast<uint8_t>(i));
  p[5] = static_cast<uint8_t>(len >> 8);
  p[6] = static_cast<uint8_t>(len);
  // iso_gen_csum works on an mbuf, so the PDU makes a round trip through one and comes back with
  // its checksum filled in.
  struct mbuf *m = packet(p);
  iso_gen_csum(m, CLNP_CKSUM, p[1]);
  m_copydata(m, 0, len, p.data());
  m_freem(m);
  return p;
}

// An IS-IS hello-sized PDU (NLPID 0x83) of `len` octets.
bytes isis_pdu(int len) {
  // The octets not set below stay 0x5a. len must be at least 5, since the fifth octet is written
  // without a check.
  bytes p(static_cast<size_t>(len), 0x5a);
  p[0] = 0x83;
  p[1] = 27;
  p[2] = 1;
  p[4] = 0x0f;
  return p;
}

// An ES-IS hello (ESH) with a good checksum, or one broken after it.
bytes esh(bool good_checksum = true, uint8_t version = 1, uint8_t type = 2) {
  // The 19 is overwritten with the true size, 20. The checksum sits at offset 7, and it is
  // computed over the version and type asked for, so a PDU with a wrong version or type still has
  // a good one.
  bytes p = {0x82, 19, version, 0, type, 0, 30, 0, 0, 1, 9, 0x49, 0, 1, 1, 2, 3, 4, 5, 0};
  p[1] = static_cast<uint8_t>(p.size());
  struct mbuf *m = packet(p);
  iso_gen_csum(m, 7, p[1]);
  m_copydata(m, 0, static_cast<int>(p.size()), p.data());
  m_freem(m);
  // Flipping one bit of the address after the sum was stored makes the check fail without changing
  // the PDU's length or layout.
  if (!good_checksum) p[12] ^= 0x40;
  return p;
}

// The daemon's destination record: family 13, the unit, the MAC.
bytes daemon_sdl(uint32_t unit, const uint8_t *dst, uint8_t family = 13, uint8_t len = 18) {
  // The family and length octets are parameters so that tests can make records that must be
  // refused. The vector keeps its full size whatever length it claims, so a false length does not
  // shorten the storage behind it.
  bytes r(ISO_SDL_DATA + 6, 0);
  r[0] = len;
  r[1] = family;
  // The unit number goes in host byte order, unlike the lengths in the PDUs.
  memcpy(r.data() + 4, &unit, 4);
  r[ISO_SDL_TYPE] = 6;
  r[ISO_SDL_ALEN] = 6;
  memcpy(r.data() + ISO_SDL_DATA, dst, 6);
  return r;
}

// Owns the devices, units, families and sockets of a test, and TearDown takes them apart in the
// reverse order of dependence. Tests get plain pointers from the helpers and must not free them.
class iso_link : public isot::iso_tables {
 protected:
  static void SetUpTestSuite() { isot::iso_tables::SetUpTestSuite(); }
  void SetUp() override {
    isot::iso_tables::SetUp();
    inet_sockets::start();
    vlans.clear();
    unit_macs.clear();
    bridge_tags.clear();
    // The ES-IS counters are global and run on from test to test; moved() subtracts this copy, so
    // a test sees its own share.
    memcpy(before_, esis_stat, sizeof before_);
  }
  // Queued PDUs and sockets go first, then families, units and devices, since each of these refers
  // to the next. A family left on a unit would outlive the unit's storage.
  void TearDown() override {
    while (struct mbuf *m = ifq_dequeue(&esisintrq)) m_freem(m);
    for (struct socket *so : sockets_) {
      inet_sockets::close(so);
    }
    // Deletes through the Ethernet handler, so families_ may hold Ethernet families alone. A test
    // that deletes a family itself takes it off this list first, and one that adds another link
    // type's family deletes it before it ends.
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(iso_ether_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
    for (ifl_t &l : units_) {
      (void)itable32_remove(iftable[0], &l.ifl_index);
      ifl_remove(&l);
    }
    // The units are off the device by now. The index removed is the one that device() inserted,
    // read from the device itself.
    for (test_dev &d : devs_) {
      i802_filter_free(&d.filters);
      ifd_remove(&d.ifd);
      ift_remove(&ifdevtable, d.ifd.ifd_index);
    }
  }
  uint32_t moved(int index) const { return esis_stat[index] - before_[index]; }

  // The defaults give a plain Ethernet device with MTU 1514; kind and media turn it into the IRB,
  // logical-tunnel or FDDI devices that the tests need.
  test_dev *device(uint32_t mtu = 1514, uint16_t kind = 0, uint8_t media = 0) {
    test_dev &d = devs_.emplace_back();
    memset(&d.ifd, 0, sizeof d.ifd);
    // The size already includes the new element, so the first device is ge-0/0/1 with index 301.
    snprintf(d.ifd.ifd_name, IFD_NAMELEN, "ge-0/0/%zu", devs_.size());
    d.ifd.ifd_index = static_cast<uint16_t>(300 + devs_.size());
    d.ifd.ifd_kind = kind;
    d.ifd.ifd_media_type = media;
    d.ifd.ifd_media.ifd_link = 6;
    d.ifd.ifd_mtu = mtu;
    d.ifd.ifd_l2hdr_len = ETHER_HDR_LEN;
    // With this flag the group addresses are kept on the unit's filter list, which the tests then
    // search.
    d.ifd.ifd_kflags |= IFDK_OWN_802;
    memset(d.sdl, 0, sizeof d.sdl);
    d.sdl[0] = sizeof d.sdl;
    d.sdl[1] = 18;
    d.sdl[SDL_ALEN] = 6;
    memcpy(d.sdl + SDL_DATA, kDevMac, 6);
    // The link address record lives in the same test_dev, so it lasts as long as the device that
    // points to it. Its MAC, kDevMac, is the source address of most frames.
    d.ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(d.sdl);
    d.ifd.ifd_ops.output = capture_output;
    EXPECT_EQ(i802_filter_init(&d.filters, nullptr, 1), 0);
    EXPECT_EQ(ift_insert(&ifdevtable, &d.ifd, d.ifd.ifd_index), 0);
    ifd_add(&d.ifd);
    return &d;
  }
  ifl_t *unit(test_dev *d, uint8_t encap = 0) {
    ifl_t &l = units_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_subunit = static_cast<uint32_t>(units_.size());
    // Numbered across all devices of a test from 701 up, which keeps them apart from the device
    // indices that start at 301.
    l.ifl_index = static_cast<uint32_t>(700 + units_.size());
    l.ifl_encap = encap;
    l.ifl_dev = &d->ifd;
    // Units of one device share its filter list, so a group address can be held there by more than
    // one family.
    l.ifl_802_filters = &d->filters;
    ifl_add(&d->ifd, &l);
    EXPECT_EQ(itable32_insert(iftable[0], &l, &l.ifl_index), 0);
    return &l;
  }
  // A family is noted for TearDown only when the add succeeded; after a refusal *out is still the
  // null set here, which callers check.
  int add(ifl_t *ifl, uint32_t mtu, iff_t **out) {
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    r.ifr_mtu = mtu;
    *out = nullptr;
    int e = iso_ether_iffconfig(ifl, nullptr, IFOP_ADD, &r, out, nullptr);
    if (e == 0) families_.push_back(*out);
    return e;
  }
  iff_t *family(ifl_t *ifl, uint32_t mtu = 0) {
    iff_t *f = nullptr;
    EXPECT_EQ(add(ifl, mtu, &f), 0);
    return f;
  }
  int change(iff_t *iff, uint32_t mtu) {
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    r.ifr_mtu = mtu;
    iff_t *out = nullptr;
    return iso_ether_iffconfig(iff->iff_ifl, iff, IFOP_CHANGE, &r, &out, nullptr);
  }
  // Goes through the Ethernet procedure table and not by function name, so the entry in that table
  // is tested as well. The table passed is the default one, id 0.
  int nhrequest(iff_t *iff, const bytes &rec, rnh_t **out, int type = RNH_UNICAST, uint8_t tag_flag = 0) {
    return iso_ether_linkprocs.ilp_procs.nhrequest(iso_rtb_get(0), iff, type, 0, 0, rec.data(), 0,
                                                   iff->iff_ifl->ifl_index, tag_flag, nullptr, nullptr, out);
  }
  // Opens as the user uid, 0 being the superuser. A refused open yields null and its error goes to
  // *error when the caller asked for it; only a real socket is kept for closing.
  struct socket *open(int proto, uid_t uid = 0, int *error = nullptr) {
    struct socket *so = nullptr;
    int e = socreate(AF_ISO, &so, SOCK_DGRAM, proto, inet_sockets::cred(creds_, uid), nullptr);
    if (error != nullptr) *error = e;
    if (so != nullptr) sockets_.push_back(so);
    return so;
  }
  // Calls the protocol's send entry directly, so its error comes back unchanged. The record is
  // copied because the entry takes a pointer to non-const.
  static int send(struct socket *so, const bytes &rec, const bytes &pdu) {
    bytes r = rec;
    return so->so_proto->pr_usrreqs->pru_send(so, 0, packet(pdu), reinterpret_cast<struct sockaddr *>(r.data()),
                                              nullptr, nullptr);
  }
  // The datagrams queued on a socket: source record and data.
  struct datagram {
    bytes from, data;
  };
  // Walks the receive buffer without taking anything out, so a second call returns the earlier
  // datagrams again. Within a datagram, MT_SONAME mbufs make up the source record and the others
  // the data.
  static std::vector<datagram> received(struct socket *so) {
    std::vector<datagram> out;
    for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) {
      datagram d;
      for (struct mbuf *m = r; m != nullptr; m = m->m_next) {
        const uint8_t *p = mtod(m, const uint8_t *);
        (m->m_type == MT_SONAME ? d.from : d.data).insert(m->m_type == MT_SONAME ? d.from.end() : d.data.end(), p,
                                                           p + m->m_len);
      }
      out.push_back(d);
    }
    return out;
  }
  // A frame as Ethernet input queues it: header, LLC, PDU.
  static void receive(ifl_t *ifl, const bytes &hdr, const bytes &pdu) {
    struct mbuf *m = packet(cat({hdr, kLlc, pdu}));
    m->m_pkthdr.rcvif = ifl->ifl_index;
    esis_queue_input(m);
    esisintr(nullptr);
  }
  // The length covers the LLC too: a PDU of 80 octets gives 83.
  static bytes plain_hdr(const uint8_t *dst, const uint8_t *src, int pdu_len) {
    return cat({mac(dst), mac(src), be16(pdu_len + 3)});
  }

  // Deques, because adding at the end leaves existing elements where they are; device() and unit()
  // hand out pointers that a growing vector would make stale.
  std::deque<test_dev> devs_;
  std::deque<ifl_t> units_;
  std::vector<iff_t *> families_;
  std::vector<struct socket *> sockets_;
  std::deque<ucred> creds_;
  uint32_t before_[ESIS_STAT_COUNT];
};

// ---- the family ----

TEST_F(iso_link, FamilyMtuOnAddChangeAndDeviceChange) {
  // The room is the device MTU less 14 of header and 3 of LLC: 1514 gives 1497, 9192 gives 9175. A
  // larger request is cut to the room, 1600 becoming 1497. Requests of 1 and 63 are refused and 64
  // is taken. A change without a request gives 1497 even on the jumbo device.
  const struct {
    uint32_t dev_mtu, requested;
    int error;
    uint32_t mtu, changed_to;  // after a change without request
  } rows[] = {
      {1514, 0, 0, 1497, 1497}, {9192, 0, 0, 9175, 1497}, {1514, 63, EINVAL, 0, 0},
      {1514, 1, EINVAL, 0, 0},  {1514, 64, 0, 64, 1497},  {1514, 1600, 0, 1497, 1497},
      {9192, 4000, 0, 4000, 1497},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.dev_mtu << " " << row.requested);
    test_dev *d = device(row.dev_mtu);
    iff_t *f = nullptr;
    ASSERT_EQ(add(unit(d), row.requested, &f), row.error);
    if (row.error != 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    EXPECT_EQ(f->iff_mtu, row.mtu);
    EXPECT_EQ(iso_iff_of(f->iff_ifl->ifl_index), f);
    EXPECT_EQ(iso_link_procs_of(f), &iso_ether_linkprocs);
    // Every ISO group address is on the unit's list.
    for (const auto &g : iso_mcaddrlist) EXPECT_NE(i802_filter_lookup(&d->filters, 48, g), nullptr);
    EXPECT_EQ(change(f, 0), 0);
    EXPECT_EQ(f->iff_mtu, row.changed_to);
    // The lower bound holds for a change as well as for an add.
    EXPECT_EQ(change(f, 10), EINVAL);
  }
  // A device MTU change: less 17, less 21 on a tagged unit.
  test_dev *d = device(1514);
  ifl_t *tagged = unit(d);
  // Set before the family is added, since the tag's four octets count in its header: 2000 less 17
  // is 1983 for the plain unit, less 21 is 1979 for this one.
  vlans[tagged] = {.evr_tpid = 0x8100, .evr_ntags = 1, .evr_vid = 5, .evr_tpid2 = 0, .evr_vid2 = 0};
  iff_t *plain = family(unit(d)), *tf = family(tagged);
  // Changing the field tells nobody; the families follow when iso_ether_ifchange is called for
  // each.
  d->ifd.ifd_mtu = 2000;
  EXPECT_EQ(iso_ether_ifchange(plain, 0x4, 0), 0);
  EXPECT_EQ(iso_ether_ifchange(tf, 0x4, 0), 0);
  EXPECT_EQ(plain->iff_mtu, 1983u);
  EXPECT_EQ(tf->iff_mtu, 1979u);
  // The delete leaves the group addresses.
  iff_t *out = nullptr;
  // The last two entries are plain and tf. They come off the list because the test deletes them
  // itself, and TearDown would otherwise delete them again.
  families_.pop_back();
  families_.pop_back();
  EXPECT_EQ(iso_ether_iffconfig(tagged, tf, IFOP_DELETE, nullptr, &out, nullptr), 0);
  EXPECT_EQ(iso_ether_iffconfig(plain->iff_ifl, plain, IFOP_DELETE, nullptr, &out, nullptr), 0);
  // Both units share the device's list, so the address is gone only after the second of the two
  // deletes.
  EXPECT_EQ(i802_filter_lookup(&d->filters, 48, iso_mcaddrlist[2]), nullptr);
  EXPECT_EQ(iso_iff_of(tagged->ifl_index), nullptr);
  // An IRB unit's family takes the unit's MTU less the LLC.
  ifl_t *irb_unit = unit(device(1514, 80));
  // For this kind of device the unit's MTU counts and not the device's: 1400 less the 3 LLC
  // octets.
  irb_unit->ifl_mtu = 1400;
  EXPECT_EQ(family(irb_unit)->iff_mtu, 1397u);
}

// ---- output ----

TEST_F(iso_link, HeadersOfEveryUnitKindByteForByte) {
  enum kind { plain, one_tag, two_tags, irb_two, lt_own, lt_none };
  // after_src holds what stands between the source address and the length field. hdr_len is 14
  // plus four for each tag and leaves out both the LLC and the tunnel prefix.
  const struct {
    kind k;
    bytes after_src;  // tags
    int hdr_len;
  } rows[] = {
      {plain, {}, 14},
      {one_tag, {0x81, 0x00, 0x00, 0x05}, 18},
      {two_tags, {0x88, 0xa8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x09}, 22},
      {irb_two, {0x88, 0xa8, 0x00, 0x64, 0x81, 0x00, 0x00, 0xc8}, 22},
      {lt_own, {}, 14},
      {lt_none, {}, 14},
  };
  const bytes pdu = isis_pdu(100);
  for (const auto &row : rows) {
    SCOPED_TRACE(static_cast<int>(row.k));
    bool lt = row.k == lt_own || row.k == lt_none;
    test_dev *d = device(1514, row.k == irb_two ? 80 : 0, lt ? 24 : 0);
    // Encapsulations 14 and 2 are the two logical-tunnel cases. Both units have a MAC in
    // unit_macs, but frames of the first alone use it as their source; the second falls back to
    // the device's.
    ifl_t *l = unit(d, row.k == lt_own ? 14 : lt ? 2 : 0);
    if (row.k == one_tag) vlans[l] = {.evr_tpid = 0x8100, .evr_ntags = 1, .evr_vid = 5, .evr_tpid2 = 0, .evr_vid2 = 0};
    if (row.k == two_tags)
      vlans[l] = {.evr_tpid = 0x88a8, .evr_ntags = 2, .evr_vid = 7, .evr_tpid2 = 0x8100, .evr_vid2 = 9};
    // The IRB unit has no VLAN record of its own; its tags, 100 and 200, come from the bridge
    // wraps.
    if (row.k == irb_two) bridge_tags[l] = 2;
    if (lt) unit_macs[l] = mac(kLtMac);
    iff_t *f = family(l);
    EXPECT_EQ(iso_ether_l2len(l), row.hdr_len);
    bytes rec = daemon_sdl(l->ifl_index, kAllL1Is);
    ASSERT_EQ(esis_isis_output(rec.data(), packet(pdu)), 0) << "a daemon's hello to a group";
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->ifd.ifd_output_mcasts, 1u) << "the device counts the group send";
    const uint8_t *src = row.k == lt_own ? kLtMac : kDevMac;
    // The length is 103, the PDU's 100 plus 3 for the LLC, whatever tags stand before it: they are
    // not counted.
    bytes want = cat({mac(kAllL1Is), mac(src), row.after_src, be16(103), kLlc, pdu});
    // The four octets are those written by the wrap of lt_ifl_l2hdr_compute, ahead of the Ethernet
    // header.
    if (lt) want = cat({{0x12, 0x34, 0x80, 0x03}, want});
    EXPECT_EQ(d->frames[0], want);
    EXPECT_TRUE(d->flags[0] & 0x100) << "a group destination";
  }
}

TEST_F(iso_link, WholeJumboAndSegmentedPdus) {
  // On MTU 1514 a PDU of 1497 fits exactly and has length 1500; one octet more makes two segments.
  // 4000 makes three: 3967 octets of data at up to 1464 each. On the jumbo device 1600 goes whole,
  // but the field then holds 0x8870, as 1603 is too large for an 802.3 length.
  const struct {
    uint32_t dev_mtu;
    int pdu_len;
    std::vector<int> lengths;  // length values of the frames sent
  } rows[] = {
      {1514, 1497, {1500}},
      {9192, 1600, {0x8870}},
      {9192, 9175, {0x8870}},
      {1514, 1498, {-1, -1}},   // segmented: each its own length
      {1514, 4000, {-1, -1, -1}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.dev_mtu << "/" << row.pdu_len);
    test_dev *d = device(row.dev_mtu);
    ifl_t *l = unit(d);
    iff_t *f = family(l);
    bytes pdu = clnp_pdu(row.pdu_len);
    bytes rec = daemon_sdl(l->ifl_index, kPeerMac);
    ASSERT_EQ(iso_ether_output(f, packet(pdu), rec.data()), 0);
    ASSERT_EQ(d->frames.size(), row.lengths.size());
    EXPECT_EQ(d->ifd.ifd_output_mcasts, 0u) << "a send to one neighbour is no group send";
    int data = 0;
    for (size_t i = 0; i < d->frames.size(); i++) {
      const bytes &fr = d->frames[i];
      EXPECT_EQ(bytes(fr.begin(), fr.begin() + 12), cat({mac(kPeerMac), mac(kDevMac)}));
      int length = fr[12] << 8 | fr[13];
      // -1 marks a segment, whose length must be its own frame size less the 14-octet header.
      int want = row.lengths[i] < 0 ? static_cast<int>(fr.size()) - 14 : row.lengths[i];
      EXPECT_EQ(length, want);
      // 17 is the Ethernet header with the LLC; what remains is the PDU, which has to fit the
      // family's MTU.
      EXPECT_LE(fr.size() - 17, f->iff_mtu);
      EXPECT_EQ(bytes(fr.begin() + 14, fr.begin() + 17), kLlc);
      bytes clnp(fr.begin() + 17, fr.end());
      EXPECT_EQ(clnp[0], ISO8473_CLNP);
      struct mbuf *m = packet(clnp);
      // Each segment has its own header, with its own length and offset, so it needs a checksum
      // that was made after the split.
      EXPECT_EQ(iso_check_csum(m, clnp[1]), 0);
      m_freem(m);
      // Adds up the octets behind each segment's header. For the PDU of 1498 the segments together
      // must carry 1498 - 33 = 1465, with none lost and none sent twice.
      data += static_cast<int>(clnp.size()) - clnp[1];
      EXPECT_FALSE(d->flags[i] & 0x100);
      EXPECT_EQ(d->out_units[i], l->ifl_index) << "every frame names the unit it leaves by";
    }
    EXPECT_EQ(data, row.pdu_len - pdu[1]) << "every data octet left once";
    // A PDU that fits is not touched: it leaves octet for octet as it was given.
    if (row.lengths.size() == 1) EXPECT_EQ(bytes(d->frames[0].begin() + 17, d->frames[0].end()), pdu);
  }
}

// A daemon's ISO family on a unit of an FDDI device (media type 4) gets
// the FDDI handler from the LAN link layer; the same request on an
// Ethernet device gets the Ethernet one.
TEST_F(iso_link, AnIsoFamilyRequestOnAnFddiUnitTakesTheFddiHandler) {
  // The MTU shows which handler ran, as well as the procedures do: on the same 4500-octet device
  // FDDI takes 16 and leaves 4484, Ethernet takes 17 and leaves 4483.
  const struct {
    uint8_t media;
    const struct iso_link_procs *procs;
    uint32_t mtu;
  } rows[] = {{4, &iso_fddi_linkprocs, 4500 - 16}, {0, &iso_ether_linkprocs, 4500 - 17}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.media);
    test_dev *d = device(4500, 0, row.media);
    // Sends the device's family requests to the LAN layer, which looks at the media type to choose
    // the handler. A delete may carry no request, so r is tested before its filter is read.
    d->ifd.ifd_ops.iffconfig = [](ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, uint32_t) {
      return ether_iffconfig(l, f, op, r, out, r != nullptr ? r->ifr_filter : nullptr);
    };
    ifl_t *l = unit(d);
    // The request names the unit by its device's name and its number.
    auto request = [&](int op, iff_t **out) {
      struct iffconfig_req r{};
      r.ifr_af = AF_ISO;
      // iff_request looks the unit up by device name and subunit, so the device must already be in
      // the device table, as device() has seen to.
      return iff_request(op, 0, 0, static_cast<unsigned>(strlen(d->ifd.ifd_name)), d->ifd.ifd_name, l->ifl_subunit,
                         0, &r, out, nullptr);
    };
    iff_t *f = nullptr, *gone = nullptr;
    ASSERT_EQ(request(IFOP_ADD, &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(iso_link_procs_of(f), row.procs);
    EXPECT_EQ(f->iff_mtu, row.mtu);
    // The families made here are not in families_, so the test has to delete them itself.
    EXPECT_EQ(request(IFOP_DELETE, &gone), 0);
    EXPECT_EQ(iff_find(l, AF_ISO), nullptr);
  }
}

// FDDI units (media type 4): the family's MTU is the device's less the
// 16-octet header, it takes no next hops, PDUs go behind frame control,
// destination, the device's address and the LLC (CLNP segmented past the
// MTU), and a received frame's sender is its source address.
TEST_F(iso_link, FddiUnitsCarryPdusBehindTheFddiHeader) {
  test_dev *d = device(4500, 0, 4);
  ifl_t *l = unit(d);
  iffconfig_req r{};
  r.ifr_af = AF_ISO;
  iff_t *f = nullptr;
  for (uint32_t bad : {1u, 63u}) {
    r.ifr_mtu = bad;
    EXPECT_EQ(iso_fddi_iffconfig(l, nullptr, IFOP_ADD, &r, &f, nullptr), EINVAL) << bad;
  }
  r.ifr_mtu = 0;
  ASSERT_EQ(iso_fddi_iffconfig(l, nullptr, IFOP_ADD, &r, &f, nullptr), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_mtu, 4484u);
  EXPECT_EQ(iso_link_procs_of(f), &iso_fddi_linkprocs);
  const struct {
    // A request above 4484 is cut to it, and 0 asks for the whole room, so the last row undoes the
    // smaller values tried before.
    uint32_t requested, mtu;
  } mtus[] = {{2000, 2000}, {4484, 4484}, {6000, 4484}, {0, 4484}};
  for (const auto &m : mtus) {
    r.ifr_mtu = m.requested;
    iff_t *same = nullptr;
    // A change works on the family in place; f is what is checked afterwards, not the pointer
    // returned.
    ASSERT_EQ(iso_fddi_iffconfig(l, f, IFOP_CHANGE, &r, &same, nullptr), 0) << m.requested;
    EXPECT_EQ(f->iff_mtu, m.mtu) << m.requested;
  }
  EXPECT_EQ(iso_fddi_iffconfig(l, f, 4, &r, &f, nullptr), EOPNOTSUPP);
  rnh_t *nh = nullptr;
  EXPECT_EQ(iso_fddi_linkprocs.ilp_procs.nhrequest(iso_rtb_get(0), f, RNH_UNICAST, 0, 0, nullptr, 0, l->ifl_index, 0,
                                                    nullptr, nullptr, &nh),
            EOPNOTSUPP);

  // A hello to the all-ISs group, and a CLNP PDU in two segments.
  const uint8_t all_is[6] = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x05};
  // The FDDI header has no length field: 1 octet of frame control, two addresses of 6 and the LLC
  // of 3 make the 16 that the MTU leaves out.
  const bytes hello = isis_pdu(100), head = cat({bytes{0x54}, mac(all_is), mac(kDevMac), kLlc});
  ASSERT_EQ(iso_fddi_output(f, packet(hello), daemon_sdl(l->ifl_index, all_is).data()), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({head, hello}));
  EXPECT_TRUE(d->flags[0] & 0x100) << "a group send";
  EXPECT_EQ(d->ifd.ifd_output_mcasts, 1u);
  // 6000 octets pass the MTU of 4484, so two segments follow the hello as frames 1 and 2.
  const bytes big = clnp_pdu(6000);
  ASSERT_EQ(iso_fddi_output(f, packet(big), daemon_sdl(l->ifl_index, kPeerMac).data()), 0);
  ASSERT_EQ(d->frames.size(), 3u);
  const bytes peer_head = cat({bytes{0x54}, mac(kPeerMac), mac(kDevMac), kLlc});
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(bytes(d->frames[i].begin(), d->frames[i].begin() + 16), peer_head) << i;
    EXPECT_LE(d->frames[i].size() - 16, f->iff_mtu);
    EXPECT_EQ(d->frames[i][16], ISO8473_CLNP);
    EXPECT_FALSE(d->flags[i] & 0x100);
  }
  EXPECT_EQ(iso_fddi_output(f, packet(hello), nullptr), EDESTADDRREQ);

  // Received: the record names the source, and the header goes.
  bytes rx = cat({bytes{0x54}, mac(kDevMac), mac(kPeerMac), kLlc, hello});
  struct mbuf *m = packet(rx);
  m->m_pkthdr.rcvif = l->ifl_index;
  uint8_t rec[ISO_SDL_LEN];
  // The result is the number of octets to strip before the PDU, here the whole 16. The source
  // address is the second one in the header, which is why the peer's stands second in rx.
  EXPECT_EQ(iso_fddi_sdl(f, m, rec), 16);
  EXPECT_EQ(rec[1], ISO_SDL_AF_LINK);
  EXPECT_EQ(iso_sdl_unit(rec), l->ifl_index);
  EXPECT_EQ(rec[ISO_SDL_ALEN], 6);
  EXPECT_EQ(bytes(rec + ISO_SDL_DATA, rec + ISO_SDL_DATA + 6), mac(kPeerMac));
  m_freem(m);
  // One octet short of the 16-octet header, so there is no complete source address and LLC to
  // decode.
  struct mbuf *runt = packet(bytes(15, 0x54));
  EXPECT_EQ(iso_fddi_sdl(f, runt, rec), -1);
  m_freem(runt);

  // A smaller device lowers the family's MTU; a larger one leaves it.
  d->ifd.ifd_mtu = 1500;
  EXPECT_EQ(iso_fddi_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1484u);
  d->ifd.ifd_mtu = 4500;
  EXPECT_EQ(iso_fddi_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1484u);
  iff_t *gone = f;
  // Deleted here and not in TearDown, which knows the Ethernet handler alone; the out pointer must
  // come back null.
  EXPECT_EQ(iso_fddi_iffconfig(l, f, IFOP_DELETE, nullptr, &gone, nullptr), 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(l->ifl_iffs, nullptr);
}

TEST_F(iso_link, OutputRefusals) {
  test_dev *d = device();
  ifl_t *l = unit(d);
  iff_t *f = family(l);
  const bytes pdu = isis_pdu(40);
  EXPECT_EQ(iso_ether_output(f, packet(pdu), nullptr), EDESTADDRREQ);
  bytes bad = daemon_sdl(l->ifl_index, kPeerMac, 7);
  EXPECT_EQ(iso_ether_output(f, packet(pdu), bad.data()), EDESTADDRREQ);
  bad = daemon_sdl(l->ifl_index, kPeerMac);
  // The family octet is right again, so this record is refused for its address length of 4 and for
  // nothing else.
  bad[ISO_SDL_ALEN] = 4;
  EXPECT_EQ(iso_ether_output(f, packet(pdu), bad.data()), EDESTADDRREQ);
  EXPECT_TRUE(d->frames.empty());
  // A PDU longer than the MTU that may not be segmented is released (the
  // zones' caches filled first).
  m_freem(packet(isis_pdu(1600)));
  // Counts mbufs and clusters in use after a first packet of the same size has come and gone. If
  // the refused send kept its PDU, the second count would be higher.
  int64_t held = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust);
  // The IS-IS PDU of 1600 is above the MTU of 1497 and, unlike a CLNP PDU, cannot be split, hence
  // EMSGSIZE.
  EXPECT_EQ(iso_ether_output(f, packet(isis_pdu(1600)), daemon_sdl(l->ifl_index, kAllL1Is).data()), EMSGSIZE);
  EXPECT_EQ(uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust), held);
  EXPECT_TRUE(d->frames.empty());
}

// ---- next hops ----

TEST_F(iso_link, OneNeighbourNextHopPerUnitAndMac) {
  test_dev *d = device();
  // Two units of the same device, so that the same MAC can be asked for on each.
  ifl_t *a = unit(d), *b = unit(d);
  iff_t *fa = family(a), *fb = family(b);
  rnh_t *n1 = nullptr, *n2 = nullptr, *n3 = nullptr, *n4 = nullptr;
  // The key is the pair of unit and MAC: n2 repeats both and gets n1 back, n3 changes the unit and
  // n4 the MAC, and each of those is a next hop of its own.
  ASSERT_EQ(nhrequest(fa, daemon_sdl(a->ifl_index, kPeerMac), &n1), 0);
  ASSERT_EQ(nhrequest(fa, daemon_sdl(a->ifl_index, kPeerMac), &n2), 0);
  ASSERT_EQ(nhrequest(fb, daemon_sdl(b->ifl_index, kPeerMac), &n3), 0);
  ASSERT_EQ(nhrequest(fa, daemon_sdl(a->ifl_index, kPeerMac2), &n4), 0);
  EXPECT_EQ(n1, n2);
  EXPECT_NE(n1, n3);
  EXPECT_NE(n1, n4);
  EXPECT_EQ(n1->rnh_type, RNH_UNICAST);
  EXPECT_EQ(n1->rnh_flags, 0x05);
  EXPECT_EQ(n1->rnh_output, iso_ether_nhoutput);
  EXPECT_EQ(iso_ether_nhfind(a->ifl_index, kPeerMac), n1);
  EXPECT_EQ(iso_ether_nhfind(b->ifl_index, kPeerMac), n3);
  // The refusals: a record of family 18, another length, another request
  // type, a nonzero flag octet, a device of type 29.
  rnh_t *out = nullptr;
  // Each row differs from the good request above in one point, so its error can be laid to that
  // point.
  const struct {
    bytes rec;
    int type;
    uint8_t flag;
    int error;
  } rows[] = {
      {daemon_sdl(a->ifl_index, kPeerMac, 18), RNH_UNICAST, 0, EINVAL},
      {daemon_sdl(a->ifl_index, kPeerMac, 13, 20), RNH_UNICAST, 0, EINVAL},
      {daemon_sdl(a->ifl_index, kPeerMac), RNH_HOLD, 0, EINVAL},
      {daemon_sdl(a->ifl_index, kPeerMac), RNH_UNICAST, 1, EINVAL},
  };
  for (const auto &row : rows) EXPECT_EQ(nhrequest(fa, row.rec, &out, row.type, row.flag), row.error);
  d->ifd.ifd_kind = 29;
  // The MAC already has a next hop, n4, on this unit. The device's kind is refused all the same,
  // so that check stands before the answer is given.
  EXPECT_EQ(nhrequest(fa, daemon_sdl(a->ifl_index, kPeerMac2), &out), EOPNOTSUPP);
  d->ifd.ifd_kind = 0;
  // Through the next hop: forwarded PDUs lose a unit of lifetime.
  bytes pdu = clnp_pdu(60);
  ASSERT_EQ(iso_ether_nhoutput(n1, packet(pdu), ISO_NH_FORWARDED), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(bytes(d->frames[0].begin(), d->frames[0].begin() + 17), cat({plain_hdr(kPeerMac, kDevMac, 60), kLlc}));
  // Octet 3 of the PDU is its lifetime, behind 17 octets of header and LLC: sent with 30, it
  // leaves with 29.
  EXPECT_EQ(d->frames[0][17 + 3], pdu[3] - 1);
  // The rewrites: the whole header with length 0, then the MAC.
  void *rw = nullptr;
  // The length is left 0 because it depends on each PDU. Variant 0 is 17 octets with the LLC,
  // variant 2 the 6 of the destination MAC.
  int len = iso_ether_getrewrite(n1, 0, &rw);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + len),
            cat({mac(kPeerMac), mac(kDevMac), be16(0), kLlc}));
  len = iso_ether_getrewrite(n1, 2, &rw);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + len), mac(kPeerMac));
  // A device that is down refuses, counting a drop.
  a->ifl_status |= 0x1;
  uint32_t drops = d->ifd.ifd_output_drops;
  EXPECT_EQ(iso_ether_nhoutput(n1, packet(pdu), 0), ENETDOWN);
  EXPECT_EQ(d->ifd.ifd_output_drops, drops + 1);
  a->ifl_status &= ~0x1u;
  // The family's delete takes its unit's next hops out of the tree only.
  iff_t *gone = nullptr;
  // family(a) ran first, so the first element is fa; it must leave the list before the test
  // deletes it.
  families_.erase(families_.begin());
  ASSERT_EQ(iso_ether_iffconfig(a, fa, IFOP_DELETE, nullptr, &gone, nullptr), 0);
  // Lookups by unit a now fail for both MACs, while b's next hop for the same MAC is untouched.
  EXPECT_EQ(iso_ether_nhfind(a->ifl_index, kPeerMac), nullptr);
  EXPECT_EQ(iso_ether_nhfind(a->ifl_index, kPeerMac2), nullptr);
  EXPECT_EQ(iso_ether_nhfind(b->ifl_index, kPeerMac), n3);
}

// ---- received frames and the sockets ----

using esis_socket = iso_link;

TEST_F(esis_socket, ReceivedFramesReachTheSocketsWithTheSendersRecord) {
  test_dev *d = device();
  ifl_t *plain = unit(d), *tagged = unit(d);
  vlans[tagged] = {.evr_tpid = 0x8100, .evr_ntags = 1, .evr_vid = 5, .evr_tpid2 = 0, .evr_vid2 = 0};
  family(plain);
  family(tagged);
  // The three sockets differ in protocol or logical router, and the frames below belong to the
  // first alone.
  struct socket *isis = open(ISIS_PROTO), *isis_lr3 = open(ISIS_PROTO), *es = open(ESIS_PROTO);
  ASSERT_NE(isis, nullptr);
  ASSERT_NE(es, nullptr);
  // Set after the open, which gives the socket to logical router 3, while the units stay in the
  // default one.
  isis_lr3->so_lrid = 3;
  const bytes hello = isis_pdu(80);
  receive(plain, plain_hdr(kAllL1Is, kPeerMac, 80), hello);
  // The tag stands between the addresses and the length, so the decoder must step over four more
  // octets to find the LLC. 83 is the PDU's 80 and the 3 of the LLC.
  receive(tagged, cat({mac(kAllL1Is), mac(kPeerMac2), {0x81, 0, 0, 5}, be16(83)}), hello);
  auto got = received(isis);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const bytes &from = got[i].from;
    // The record delivered is larger than the one the daemons send with: 76 octets and family 18,
    // against 18 octets and family 13.
    ASSERT_EQ(from.size(), 76u);
    EXPECT_EQ(from[0], 76);
    EXPECT_EQ(from[1], 18);
    uint32_t u;
    // Copied out octet by octet, as a vector of octets gives no promise of alignment for a 32-bit
    // read.
    memcpy(&u, from.data() + 4, 4);
    EXPECT_EQ(u, (i == 0 ? plain : tagged)->ifl_index);
    EXPECT_EQ(from[ISO_SDL_TYPE], 6);
    EXPECT_EQ(from[ISO_SDL_ALEN], 6);
    EXPECT_EQ(bytes(from.begin() + 12, from.begin() + 18), mac(i == 0 ? kPeerMac : kPeerMac2));
    EXPECT_EQ(got[i].data, hello) << "header and LLC stripped";
  }
  EXPECT_TRUE(received(isis_lr3).empty()) << "another logical router's socket";
  EXPECT_TRUE(received(es).empty()) << "another protocol's socket";
  EXPECT_EQ(moved(es_dispatched), 2u);
  EXPECT_EQ(moved(es_accepted), 2u);
  // ES-IS: the checks count and never stop delivery.
  const struct {
    bytes pdu;
    int counter;
  } rows[] = {{esh(false), es_badcsum}, {esh(true, 2), es_badvers}, {esh(true, 1, 9), es_badtype}};
  for (const auto &row : rows) {
    uint32_t was = esis_stat[row.counter];
    receive(plain, plain_hdr(kAllL1Is, kPeerMac, static_cast<int>(row.pdu.size())), row.pdu);
    EXPECT_EQ(esis_stat[row.counter], was + 1);
  }
  receive(plain, plain_hdr(kAllL1Is, kPeerMac, 20), esh());
  // A short frame padded to 60 octets: the 802.3 length ends the PDU.
  struct mbuf *m = packet(cat({plain_hdr(kAllL1Is, kPeerMac, 20), kLlc, esh(), bytes(23, 0)}));
  m->m_pkthdr.rcvif = plain->ifl_index;
  esis_queue_input(m);
  esisintr(nullptr);
  got = received(es);
  // Three faulty PDUs, the good one and the padded one, in the order of arrival.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].data, esh(false));
  EXPECT_EQ(got[3].data, esh());
  EXPECT_EQ(got[4].data, esh()) << "without the padding";
}

TEST_F(esis_socket, WithoutSocketsPdusAreCountedUndelivered) {
  test_dev *d = device();
  ifl_t *l = unit(d);
  family(l);
  // With no socket open the IS-IS PDU is counted under es_nodeliver and not under es_accepted.
  receive(l, plain_hdr(kAllL1Is, kPeerMac, 60), isis_pdu(60));
  EXPECT_EQ(moved(es_nodeliver), 1u);
  EXPECT_EQ(moved(es_accepted), 0u);
  // ES-IS without sockets: a good PDU is accepted, a bad one not.
  receive(l, plain_hdr(kAllL1Is, kPeerMac, 20), esh());
  EXPECT_EQ(moved(es_accepted), 1u);
  // The counter stays at 1: without a listener a failed checksum keeps the PDU from being
  // accepted, whereas in the test above faulty PDUs were still delivered.
  receive(l, plain_hdr(kAllL1Is, kPeerMac, 20), esh(false));
  EXPECT_EQ(moved(es_accepted), 1u);
  // A frame too short for its header and LLC is not decoded.
  struct mbuf *m = packet(bytes(10, 0));
  m->m_pkthdr.rcvif = l->ifl_index;
  esis_queue_input(m);
  esisintr(nullptr);
  EXPECT_EQ(moved(es_badsdl), 1u);
}

TEST_F(esis_socket, SocketsAreTheSuperusersAndSendsGoOutTheNamedUnit) {
  // An ordinary user is refused for both protocols, and no socket is left behind.
  for (int proto : {ESIS_PROTO, ISIS_PROTO}) {
    int error = 0;
    EXPECT_EQ(open(proto, 1000, &error), nullptr);
    EXPECT_EQ(error, EACCES);
  }
  test_dev *d = device();
  // bare never gets an ISO family, which the third row of the table needs.
  ifl_t *l = unit(d), *bare = unit(d);
  iff_t *f = family(l);
  struct socket *so = open(ISIS_PROTO);
  ASSERT_NE(so, nullptr);
  const bytes pdu = isis_pdu(50);
  // A row spoils one thing: the record, the unit's status or the family's flags. The last row
  // spoils nothing and shows that the earlier ones left no lasting mark.
  const struct {
    const char *what;
    bytes rec;
    uint32_t unit_status;
    uint64_t family_flags;
    int error;
  } rows[] = {
      {"family 18", daemon_sdl(l->ifl_index, kAllL1Is, 18), 0, 0, EINVAL},
      {"unit 0", daemon_sdl(0, kAllL1Is), 0, 0, EDESTADDRREQ},
      {"no ISO family", daemon_sdl(bare->ifl_index, kAllL1Is), 0, 0, ENOPROTOOPT},
      {"short record", daemon_sdl(l->ifl_index, kAllL1Is, 13, 16), 0, 0, EINVAL},
      {"unit down", daemon_sdl(l->ifl_index, kAllL1Is), 0x1, 0, EHOSTDOWN},
      {"unit down 2", daemon_sdl(l->ifl_index, kAllL1Is), 0x2, 0, EHOSTDOWN},
      {"family down", daemon_sdl(l->ifl_index, kAllL1Is), 0, 0x4, EHOSTDOWN},
      {"sent", daemon_sdl(l->ifl_index, kAllL1Is), 0, 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    uint32_t errs = esis_stat[es_senderr];
    l->ifl_status = row.unit_status;
    uint64_t flags = f->iff_flags;
    f->iff_flags |= row.family_flags;
    EXPECT_EQ(send(so, row.rec, pdu), row.error);
    // Flags and status are put back before the next row, or a unit marked down would fail the rows
    // after it for the wrong reason.
    f->iff_flags = flags;
    l->ifl_status = 0;
    // The comparison adds 1 for a refused send and 0 for the good one, so es_senderr counts each
    // refusal once.
    EXPECT_EQ(esis_stat[es_senderr], errs + (row.error != 0));
  }
  // One frame from eight sends: none of the refused ones got as far as the device.
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({plain_hdr(kAllL1Is, kDevMac, 50), kLlc, pdu}));
  // IS-IS sends carry this flag besides the group flag, which is a separate bit.
  EXPECT_TRUE(d->flags[0] & 0x200) << "a control packet";
  // A send needs its destination.
  EXPECT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, packet(pdu), nullptr, nullptr, nullptr), EINVAL);
}

}  // namespace isolink

namespace isolink {

// ---- what tshark makes of the frames ----

// A level-1 LAN IS-IS hello from system 0000.0000.0001 with one area.
bytes isis_lan_hello() {
  // 8 octets of common header, 19 that belong to the LAN hello and a 6-octet area entry make 33.
  // The header length octet, 27, leaves out the area entry.
  bytes p = {0x83, 27, 1, 0, 15, 1, 0, 0,        // header: IIH L1 LAN
             1,    0,  0, 0, 0, 0, 1,             // circuit type, source id
             0,    30, 0, 0,                      // holding time, PDU length
             64,   0,  0, 0, 0, 0, 1, 1,          // priority, LAN id
             1,    4,  3, 0x49, 0, 1};            // area addresses
  // The PDU length stands at octets 17 and 18 and counts the whole PDU, so it can be filled in
  // only once the vector is complete.
  p[17] = static_cast<uint8_t>(p.size() >> 8);
  p[18] = static_cast<uint8_t>(p.size());
  return p;
}

TEST_F(esis_socket, TsharkDecodesTheHellosAndSegmentsSent) {
  if (!isot::have_tshark()) GTEST_SKIP() << "tshark is not installed";
  test_dev *d = device();
  ifl_t *l = unit(d);
  iff_t *f = family(l);
  struct socket *isis = open(ISIS_PROTO), *es = open(ESIS_PROTO);
  ASSERT_NE(isis, nullptr);
  ASSERT_NE(es, nullptr);
  const uint8_t all_es[6] = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x04};
  ASSERT_EQ(send(isis, daemon_sdl(l->ifl_index, kAllL1Is), isis_lan_hello()), 0);
  ASSERT_EQ(send(es, daemon_sdl(l->ifl_index, all_es), esh()), 0);
  ASSERT_EQ(iso_ether_output(f, packet(clnp_pdu(3000)), daemon_sdl(l->ifl_index, kPeerMac).data()), 0);
  // Two hellos and three segments: 3000 octets hold 2967 of data, just over twice the 1464 that
  // fit behind a segment's header.
  ASSERT_EQ(d->frames.size(), 5u);
  // A copy is padded to Ethernet's 60-octet minimum, as a wire would carry it, and the captured
  // frames stay as sent. The padding also shows that the length field is right, since tshark goes
  // by it.
  std::vector<bytes> frames = d->frames;
  for (bytes &fr : frames)
    while (fr.size() < 60) fr.push_back(0);
  auto lines = isot::tshark_lines(frames, "-T fields -E separator='|' -e eth.dst -e llc.dsap -e llc.ssap "
                                          "-e frame.protocols -e clnp.checksum.status");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "01:80:c2:00:00:14|0xfe|0xfe|eth:llc:osi:isis:isis.hello|");
  EXPECT_EQ(lines[1], "09:00:2b:00:00:04|0xfe|0xfe|eth:llc:osi:esis|");
  // The final 1 is tshark's status for a good checksum, wanted for each segment.
  for (int i = 2; i < 5; i++) EXPECT_EQ(lines[i], "00:11:22:33:44:55|0xfe|0xfe|eth:llc:osi:clnp:data|1") << i;
}

}  // namespace isolink

namespace isolink {

// ---- PPP and Cisco HDLC ----

TEST_F(iso_link, SerialUnitsFrameByTheirEncapsulationAndCompression) {
  // Status bit 0x200000 drops the two octets 0xff 0x03, and 0x400000 shortens the protocol to its
  // second octet; with both bits 0x23 is all that is left. Cisco HDLC has one fixed form of five
  // octets.
  const struct {
    const char *name;
    uint8_t dev_encap;
    uint32_t status;
    bytes hdr;
  } rows[] = {
      {"ppp", 4, 0, {0xff, 0x03, 0x00, 0x23}},
      {"ppp acfc", 4, 0x200000, {0x00, 0x23}},
      {"ppp pfc", 4, 0x400000, {0xff, 0x03, 0x23}},
      {"ppp both", 4, 0x600000, {0x23}},
      {"cisco hdlc", 12, 0, {0x0f, 0x00, 0xfe, 0xfe, 0x00}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    test_dev *d = device(1504);
    d->ifd.ifd_encap = row.dev_encap;
    ifl_t *l = unit(d);
    l->ifl_status = row.status;
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    iff_t *f = nullptr;
    ASSERT_EQ(iso_sppp_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
    ASSERT_NE(f, nullptr);
    // 1504 less 4 for every row, although the header itself is between 1 and 5 octets long.
    EXPECT_EQ(f->iff_mtu, 1500u);
    EXPECT_EQ(iso_link_procs_of(f), &iso_sppp_linkprocs);
    // The daemon's PDUs and the next hop's forwarded ones carry the header.
    const bytes hello = isis_pdu(60);
    ASSERT_EQ(esis_isis_output(daemon_sdl(l->ifl_index, kAllL1Is).data(), packet(hello)), 0);
    rnh_t *nh = nullptr, *again = nullptr;
    // No address record is given: a serial link has one far end, so the next hop belongs to the
    // family and the second request returns it again.
    ASSERT_EQ(iso_sppp_unnum_nexthop(iso_rtb_get(0), f, RNH_UNICAST, 0, 0, nullptr, 0, l->ifl_index, 0, nullptr,
                                     nullptr, &nh),
              0);
    ASSERT_EQ(iso_sppp_unnum_nexthop(iso_rtb_get(0), f, RNH_UNICAST, 0, 0, nullptr, 0, l->ifl_index, 0, nullptr,
                                     nullptr, &again),
              0);
    EXPECT_EQ(nh, again) << "one next hop per family";
    bytes pdu = clnp_pdu(3000);
    ASSERT_EQ(nh->rnh_output(nh, packet(pdu), ISO_NH_FORWARDED), 0);
    // The PDU of 3000 needs three segments at an MTU of 1500, and the framing is put before each
    // of them.
    ASSERT_EQ(d->frames.size(), 4u) << "the hello, then three segments";
    EXPECT_EQ(d->frames[0], cat({row.hdr, hello}));
    for (size_t i = 1; i < d->frames.size(); i++) {
      EXPECT_EQ(bytes(d->frames[i].begin(), d->frames[i].begin() + static_cast<long>(row.hdr.size())), row.hdr);
      EXPECT_EQ(d->frames[i][row.hdr.size()], ISO8473_CLNP);
      EXPECT_LE(d->frames[i].size() - row.hdr.size(), f->iff_mtu);
      EXPECT_EQ(d->out_units[i], l->ifl_index) << "each segment names the unit it leaves by";
    }
    void *rw = nullptr;
    // The rewrite gives the full PPP header even for the rows with compression; only the output
    // path shortens it.
    int len = iso_sppp_getrewrite(nh, 0, &rw);
    EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + len),
              row.dev_encap == 4 ? bytes({0xff, 0x03, 0x00, 0x23}) : bytes({0x0f, 0x00, 0xfe, 0xfe, 0x00}));
    // Refusals: another next-hop type, a flag octet, a device of type 30.
    rnh_t *out = nullptr;
    EXPECT_EQ(iso_sppp_unnum_nexthop(iso_rtb_get(0), f, RNH_HOLD, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &out),
              EINVAL);
    EXPECT_EQ(iso_sppp_unnum_nexthop(iso_rtb_get(0), f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &out),
              EINVAL);
    d->ifd.ifd_kind = 30;
    // Without this the family's existing next hop could answer the request before the device's
    // kind is looked at. It is put back below, as the family still owns it.
    f->iff_own_nh = nullptr;
    EXPECT_EQ(iso_sppp_unnum_nexthop(iso_rtb_get(0), f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &out),
              EOPNOTSUPP);
    d->ifd.ifd_kind = 0;
    f->iff_own_nh = nh;
    // The change: 1..3 refused, none takes the device room, a device
    // change lowers it.
    iffconfig_req c{};
    c.ifr_af = AF_ISO;
    c.ifr_mtu = 3;
    iff_t *o = nullptr;
    // 3 is below the smallest MTU taken, and the refusal leaves the old value for the change to
    // 900 that follows.
    EXPECT_EQ(iso_sppp_iffconfig(l, f, IFOP_CHANGE, &c, &o, 0), EINVAL);
    c.ifr_mtu = 900;
    EXPECT_EQ(iso_sppp_iffconfig(l, f, IFOP_CHANGE, &c, &o, 0), 0);
    EXPECT_EQ(f->iff_mtu, 900u);
    // 804 - 4 = 800, below the 900 configured, so the device change lowers the family.
    d->ifd.ifd_mtu = 804;
    EXPECT_EQ(iso_sppp_ifchange(f, 0x4, 0), 0);
    EXPECT_EQ(f->iff_mtu, 800u);
    // The delete waits for the addresses to go.
    ifa_t fake{};
    // A local entry is enough, since the delete checks whether the list is empty. It is unhooked
    // before fake goes out of scope and before the delete that must succeed.
    f->iff_addrs = &fake;
    EXPECT_EQ(iso_sppp_iffconfig(l, f, IFOP_DELETE, nullptr, &o, 0), EISCONN);
    f->iff_addrs = nullptr;
    // This family is not in families_, so it has to be gone before TearDown removes its unit.
    EXPECT_EQ(iso_sppp_iffconfig(l, f, IFOP_DELETE, nullptr, &o, 0), 0);
    EXPECT_EQ(iso_iff_of(l->ifl_index), nullptr);
  }
}

}  // namespace isolink

namespace isolink {

TEST_F(iso_link, LabelSwitchedUnitsTakeOneFamilyWithTheDeviceMtu) {
  test_dev *d = device(9000);
  ifl_t *l = unit(d);
  // No link header is taken off here: the family gets the device's whole 9000, and 9500 is cut to
  // that. Requests of 1 and 63 are refused, as on Ethernet.
  const struct {
    uint32_t requested;
    int error;
    uint32_t mtu;
  } rows[] = {{63, EINVAL, 0}, {1, EINVAL, 0}, {0, 0, 9000}, {9500, 0, 9000}, {1500, 0, 1500}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    r.ifr_mtu = row.requested;
    iff_t *f = nullptr;
    ASSERT_EQ(iso_lsi_iffconfig(l, nullptr, IFOP_ADD, &r, &f, nullptr), row.error);
    if (row.error != 0) continue;
    EXPECT_EQ(f->iff_mtu, row.mtu);
    EXPECT_EQ(f->iff_procs, &iso_lsi_linkprocs);
    EXPECT_EQ(iso_link_procs_of(f), nullptr) << "no link output or decode";
    iff_t *second = nullptr;
    // The unit already has the family, and the refusal must come although the request is otherwise
    // good.
    EXPECT_EQ(iso_lsi_iffconfig(l, nullptr, IFOP_ADD, &r, &second, nullptr), EISCONN);
    ifa_t fake{};
    f->iff_addrs = &fake;
    iff_t *o = nullptr;
    EXPECT_EQ(iso_lsi_iffconfig(l, f, IFOP_DELETE, nullptr, &o, nullptr), EISCONN);
    f->iff_addrs = nullptr;
    // The rows share one unit, so each has to free it for the next one's add.
    EXPECT_EQ(iso_lsi_iffconfig(l, f, IFOP_DELETE, nullptr, &o, nullptr), 0);
  }
}

}  // namespace isolink

namespace isolink {

// ---- GRE ----

std::vector<bytes> g_tunnel_sent;
// Stands for the route to the tunnel's far end: it keeps the encapsulated packet and frees it. The
// frames go to a global because a plain output function has nowhere else to put them.
int endpoint_output(rnh_t *, struct mbuf *m, int) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  g_tunnel_sent.push_back(b);
  m_freem(m);
  return 0;
}

TEST_F(iso_link, GreUnitsCarryIsoBehindTheirStoredHeader) {
  static_locks_start();
  g_tunnel_sent.clear();
  const uint8_t local[4] = {192, 0, 2, 1}, far[4] = {192, 0, 2, 2};
  struct rtb *v4 = rt_table_get(AF_INET, 0);
  ASSERT_NE(v4, nullptr);
  // A local next hop behind a host route to the far end, so what the tunnel sends ends in
  // endpoint_output. The route has to be deleted before this function returns, as it points here.
  rnh_t endpoint{};
  endpoint.rnh_type = RNH_UNICAST;
  endpoint.rnh_output = endpoint_output;
  rtentry_t *rt = rt_add(v4, 32, far, 0, 7, 0, 0, &endpoint, nullptr);
  ASSERT_NE(rt, nullptr);
  ifd_t dev;
  tunnel_units::device(&dev, true, "0/2/0", 399);
  ifl_t *l = nullptr;
  in_addr src, dst;
  memcpy(&src, local, 4);
  memcpy(&dst, far, 4);
  ASSERT_EQ(tunnel_units::add(&dev, true, src, dst, 790, &l), 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  ASSERT_NE(t, nullptr);
  // The refusals of the family request, then the family.
  iffconfig_req r{};
  r.ifr_af = AF_ISO;
  iff_t *f = nullptr;
  // 1 and 67 are too small for a GRE unit; 0 then means no request and is accepted.
  for (uint32_t bad : {1u, 67u}) {
    r.ifr_mtu = bad;
    EXPECT_EQ(gre_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), EINVAL) << bad;
  }
  r.ifr_mtu = 0;
  // An unknown address family is refused by the GRE layer itself, before the ISO code is reached.
  r.ifr_af = 99;
  EXPECT_EQ(gre_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), EPROTONOSUPPORT);
  r.ifr_af = AF_ISO;
  ASSERT_EQ(gre_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
  EXPECT_EQ(iso_link_procs_of(f), &iso_gre_linkprocs);
  // Run with a family MTU of 200 configured.
  f->iff_mtu = 200;
  rnh_t *nh = nullptr;
  ASSERT_EQ(isogre_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  rnh_t *other = nullptr;
  EXPECT_EQ(isogre_nhrequest(nullptr, f, RNH_REJECT, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &other), EPFNOSUPPORT);
  const unsigned hl = t->tun_hdrlen;
  // An IS-IS hello above the MTU leaves whole with DF cleared; a CLNP PDU
  // is segmented with the outer header in each segment.
  t->tun_hdr[6] |= 0x40;
  bytes hello = isis_pdu(400);
  // 400 octets against an MTU of 200: the hello cannot be segmented as CLNP, so it goes whole and
  // leaves any splitting to the outer IP layer. That is why its copy of the header loses the bit.
  ASSERT_EQ(esis_isis_output(daemon_sdl(l->ifl_index, kAllL1Is).data(), packet(hello)), 0);
  ASSERT_EQ(nh->rnh_output(nh, packet(clnp_pdu(500)), 0), 0);
  // The hello and at least three segments: 500 octets hold 467 of data, and a segment of 200 has
  // room for 160 after its 33-octet header, as offsets count in eights.
  ASSERT_GE(g_tunnel_sent.size(), 4u);
  const bytes &h = g_tunnel_sent[0];
  ASSERT_EQ(h.size(), hello.size() + hl);
  // Octet 9 of an IPv4 header is the protocol, and 47 is GRE. Octets 22 and 23 are the last two of
  // the 4-octet GRE header behind the 20 of IPv4.
  EXPECT_EQ(h[9], 47);
  EXPECT_EQ(h[6] & 0x40, 0) << "don't-fragment cleared";
  EXPECT_EQ(h[22], 0x00);
  EXPECT_EQ(h[23], 0xfe) << "GRE protocol type";
  EXPECT_EQ(bytes(h.begin() + hl, h.end()), hello);
  for (size_t i = 1; i < g_tunnel_sent.size(); i++) {
    const bytes &s = g_tunnel_sent[i];
    EXPECT_EQ(s[9], 47);
    EXPECT_EQ(s[6] & 0x40, 0x40) << "a segment keeps the stored header";
    EXPECT_EQ(s[hl], ISO8473_CLNP);
    EXPECT_LE(s.size() - hl, 200u);
  }
  // A tunnel that is down.
  t->tun_down = 1;
  EXPECT_EQ(esis_isis_output(daemon_sdl(l->ifl_index, kAllL1Is).data(), packet(hello)), EHOSTDOWN);
  t->tun_down = 0;
  // Received GRE datagrams of protocol type 0x00FE: ISO PDUs go to the ISO
  // input queue; a payload that is no ISO PDU, or one the full queue
  // refuses, leaves the unit's input counters as they were.
  auto datagram = [&](const bytes &payload) {
    // 20 octets of IPv4 and 4 of GRE. The addresses are the tunnel's in reverse, since the
    // datagram comes from the far end.
    bytes d(20 + 4, 0);
    d[0] = 0x45;
    d[2] = static_cast<uint8_t>((d.size() + payload.size()) >> 8);
    d[3] = static_cast<uint8_t>(d.size() + payload.size());
    d[8] = 64;
    d[9] = 47;
    memcpy(&d[12], far, 4);
    memcpy(&d[16], local, 4);
    d[22] = 0x00;
    d[23] = 0xfe;
    d.insert(d.end(), payload.begin(), payload.end());
    return packet(d);
  };
  auto input = [&](int at) {
    uint64_t v;
    // The counters lie in a block addressed by offset, so the value is copied out and not read
    // through a cast.
    memcpy(&v, l->ifl_stats + at, sizeof v);
    return v;
  };
  ASSERT_NE(l->ifl_stats, nullptr);
  const uint64_t noproto = dev.ifd_input_noproto;
  const uint64_t pkts = input(IFSTAT_IPACKETS), octets = input(IFSTAT_IBYTES);
  EXPECT_EQ(gre_l2input(l, datagram(isis_pdu(40))), 0);
  EXPECT_EQ(esisintrq.ifq_npkts, 1u);
  EXPECT_EQ(input(IFSTAT_IPACKETS), pkts + 1) << "an ISO PDU taken counts as input";
  const uint64_t after = input(IFSTAT_IBYTES);
  EXPECT_GT(after, octets);
  (void)gre_l2input(l, datagram(bytes(40, 0x45)));
  EXPECT_EQ(dev.ifd_input_noproto, noproto + 1);
  EXPECT_EQ(input(IFSTAT_IPACKETS), pkts + 1) << "a payload that is no ISO PDU is taken back out";
  // The datagram of 64 octets was added in full and the payload of 40 taken off again, so the 24
  // of the outer headers remain in the octet count while the packet count returns to its value.
  EXPECT_EQ(input(IFSTAT_IBYTES), after + 24) << "by the packet the family was handed";
  const uint32_t limit = esisintrq.ifq_maxpkts;
  const uint64_t drops = esisintrq.ifq_drops;
  // Lowering the limit to the one PDU already queued makes the next one overflow. The true limit
  // comes back before the checks, as the queue is shared with other tests.
  esisintrq.ifq_maxpkts = esisintrq.ifq_npkts;
  EXPECT_EQ(gre_l2input(l, datagram(isis_pdu(40))), 0);
  esisintrq.ifq_maxpkts = limit;
  EXPECT_EQ(esisintrq.ifq_drops, drops + 1);
  EXPECT_EQ(esisintrq.ifq_npkts, 1u);
  EXPECT_EQ(input(IFSTAT_IPACKETS), pkts + 1) << "a PDU the full queue refuses is taken back out";
  // A second refused payload leaves another 24 octets behind, hence twice 24.
  EXPECT_EQ(input(IFSTAT_IBYTES), after + 2 * 24);
  while (struct mbuf *m = ifq_dequeue(&esisintrq)) m_freem(m);
  iff_t *out = nullptr;
  // The family goes first, then the tunnel unit, the route and the device. None of them was made
  // by the fixture's helpers, so TearDown would not remove them.
  ASSERT_EQ(gre_iffconfig(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(tunnel_units::remove(l), 0);
  rt_delete(v4, rt);
  ifd_remove(&dev);
  ift_remove(&ifdevtable, dev.ifd_index);
}

}  // namespace isolink

namespace isolink {

// ---- frame relay ----

TEST_F(iso_link, FrameRelayPointToPointUnitsCarryTheirAddressHeader) {
  // DLCI 100 as a two-octet Q.922 address: 0x18 0x41.
  const uint32_t hdlci = 0x4118;
  const struct {
    const char *name;
    uint8_t encap;
    bytes hdr;
  } rows[] = {{"plain", 0, {0x18, 0x41, 0x03}}, {"ethernet type", 70, {0x18, 0x41, 0xfe, 0xfe, 0x03}}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    test_dev *d = device(1504);
    ifl_t *multi = unit(d, row.encap);
    // Status 0x40 marks a multipoint unit, which has no single far end and is refused; 0x10 below
    // marks a point-to-point one.
    multi->ifl_status = 0x40;
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    iff_t *f = nullptr;
    EXPECT_EQ(iso_fr_iffconfig(multi, nullptr, IFOP_ADD, &r, &f, 0), EDESTADDRREQ);
    ifl_t *l = unit(d, row.encap);
    l->ifl_status = 0x10;
    l->ifl_fr_hdlci = hdlci;
    // One more than the room of 1504 - 4. Frame relay refuses it with E2BIG, where the Ethernet
    // handler would have cut it to fit.
    r.ifr_mtu = 1501;
    EXPECT_EQ(iso_fr_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), E2BIG);
    r.ifr_mtu = 0;
    ASSERT_EQ(iso_fr_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
    EXPECT_EQ(f->iff_mtu, 1500u);
    iff_t *second = nullptr;
    EXPECT_EQ(iso_fr_iffconfig(l, nullptr, IFOP_ADD, &r, &second, 0), EISCONN);
    // An ES-IS hello from the daemon and a forwarded CLNP PDU.
    const bytes hello = esh();
    // The MAC in the record does not reach the wire: the circuit's own address header takes its
    // place in the frame.
    ASSERT_EQ(esis_isis_output(daemon_sdl(l->ifl_index, kAllL1Is).data(), packet(hello)), 0);
    rnh_t *nh = nullptr, *out = nullptr;
    bytes rec = daemon_sdl(l->ifl_index, kPeerMac);
    EXPECT_EQ(isoframe_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, rec.data(), 0, 0, 0, nullptr, nullptr, &out),
              EOPNOTSUPP) << "a link address record";
    EXPECT_EQ(isoframe_nhrequest(nullptr, f, RNH_HOLD, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &out), EOPNOTSUPP);
    EXPECT_EQ(isoframe_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &out), EINVAL);
    ASSERT_EQ(isoframe_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
    EXPECT_EQ(nh->rnh_req_info, 1);
    bytes pdu = clnp_pdu(80);
    ASSERT_EQ(nh->rnh_output(nh, packet(pdu), 0), 0);
    ASSERT_EQ(d->frames.size(), 2u);
    EXPECT_EQ(d->frames[0], cat({row.hdr, hello}));
    EXPECT_EQ(d->frames[1], cat({row.hdr, pdu}));
    // A received frame: the C/R, FECN, BECN and DE bits are not the
    // sender's address; the header goes before delivery.
    struct socket *so = open(ESIS_PROTO);
    ASSERT_NE(so, nullptr);
    bytes wire = row.hdr;
    // 0x02 is the C/R bit of the first octet; 0x0e holds FECN, BECN and DE of the second. The
    // address arrives as 0x1a 0x4f and must be reported as 0x18 0x41.
    wire[0] |= 0x02;
    wire[1] |= 0x0e;
    struct mbuf *m = packet(cat({wire, hello}));
    m->m_pkthdr.rcvif = l->ifl_index;
    esis_queue_input(m);
    esisintr(nullptr);
    auto got = received(so);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, hello);
    EXPECT_EQ(got[0].from[1], 18);
    // The sender's address is the whole header, so its length is 3 or 5 by the row.
    EXPECT_EQ(got[0].from[ISO_SDL_ALEN], row.hdr.size());
    EXPECT_EQ(bytes(got[0].from.begin() + 12, got[0].from.begin() + 12 + static_cast<long>(row.hdr.size())), row.hdr);
    // The delete waits for the addresses.
    ifa_t fake{};
    f->iff_addrs = &fake;
    iff_t *o = nullptr;
    EXPECT_EQ(iso_fr_iffconfig(l, f, IFOP_DELETE, nullptr, &o, 0), EISCONN);
    f->iff_addrs = nullptr;
    // Deleted through the frame-relay handler before TearDown, which would use the Ethernet one.
    EXPECT_EQ(iso_fr_iffconfig(l, f, IFOP_DELETE, nullptr, &o, 0), 0);
  }
}

}  // namespace isolink

namespace isolink {

// ---- ATM ----

TEST_F(iso_link, AtmUnitsFrameBehindTheirVcHeader) {
  const bytes vc = {0x02, 0x00, 0x01, 0x21};
  // framing follows the 4-octet VC header on output. strip is what iso_atm_sdl reports for a
  // received frame: 3 where the LLC must still be removed, 0 for the two PPP forms.
  const struct {
    const char *name;
    uint8_t encap;
    bytes framing;  // after the VC header; empty: nothing sent
    int strip;
  } rows[] = {
      {"llc", 0, {0xfe, 0xfe, 0x03}, 3},
      {"vc-mux ppp", 6, {0x00, 0x23}, 0},
      {"llc ppp", 7, {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x23}, 0},
      {"encapsulation 26", 26, {}, 3},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    test_dev *d = device(4482);
    atmtest::attach(&d->ifd);
    // Set again after the attach, so that frames end in the capture whatever output the attach
    // installed.
    d->ifd.ifd_ops.output = capture_output;
    ifl_t *multi = unit(d, row.encap);
    multi->ifl_status = 0x40;
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    iff_t *f = nullptr;
    // A multipoint unit gives ENODEV here, where frame relay answers EDESTADDRREQ.
    EXPECT_EQ(iso_atm_iffconfig(multi, nullptr, IFOP_ADD, &r, &f, 0), ENODEV);
    ifl_t *l = unit(d, row.encap);
    l->ifl_status = 0x10;
    memcpy(l->ifl_atm_vchdr, vc.data(), 4);
    r.ifr_flags[0] = 0x800;  // a configured MTU too large for the device
    // 4481 is below the device's 4482 but above the room of 4470 that a unit gets, so it is
    // refused as too large, and the error is logged.
    r.ifr_mtu = 4481;
    EXPECT_EQ(iso_atm_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), E2BIG);
    EXPECT_TRUE(isot::logged("E2BIG"));
    r.ifr_flags[0] = 0;
    r.ifr_mtu = 0;
    ASSERT_EQ(iso_atm_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
    EXPECT_EQ(f->iff_mtu, 4470u);
    // 0x4 is the bit that made a send fail with EHOSTDOWN in the socket test. It is cleared for
    // each row, so that the PPP forms can send without a daemon.
    f->iff_flags &= ~uint64_t{0x4};  // as the PPP daemon opens it
    const bytes hello = isis_pdu(50);
    uint32_t unknown_vc = atm_aifd(&d->ifd)->aifd_unknown_vc;
    ASSERT_EQ(esis_isis_output(daemon_sdl(l->ifl_index, kAllL1Is).data(), packet(hello)), 0);
    // The send itself still returned 0, so an encapsulation without ISO framing loses the PDU
    // without telling the daemon.
    if (row.framing.empty()) {
      EXPECT_TRUE(d->frames.empty()) << "dropped silently";
    } else {
      ASSERT_EQ(d->frames.size(), 1u);
      EXPECT_EQ(d->frames[0], cat({vc, row.framing, hello}));
      EXPECT_EQ(atm_aifd(&d->ifd)->aifd_unknown_vc, unknown_vc + 1) << "no VC of the unit's: the device counts it";
    }
    // The record of a received frame: the VC header and the LLC octets.
    uint8_t sdl[ISO_SDL_LEN];
    // The frame starts at the LLC, without a VC header. The record's first four octets therefore
    // come from the unit, and with three of LLC the address length is 7.
    struct mbuf *m = packet(cat({kLlc, hello}));
    m->m_pkthdr.rcvif = l->ifl_index;
    EXPECT_EQ(iso_atm_sdl(f, m, sdl), row.strip);
    m_freem(m);
    EXPECT_EQ(sdl[1], 13);
    EXPECT_EQ(sdl[ISO_SDL_ALEN], 7);
    EXPECT_EQ(bytes(sdl + 12, sdl + 19), cat({vc, kLlc}));
    iff_t *o = nullptr;
    EXPECT_EQ(iso_atm_iffconfig(l, f, IFOP_DELETE, nullptr, &o, 0), 0);
  }
  atmtest::detach_all();
}

}  // namespace isolink

namespace isolink {

// ---- multilink bundles ----

// A bundle layer whose outputs note which kind took a PDU and hand it on
// unframed to the bundle device.
std::vector<int> bundle_sends;
// Notes the kind before it passes the PDU on, so the order of bundle_sends is the order of the
// frames in d->frames.
int bundle_out(int kind, iff_t *iff, struct mbuf *m) {
  bundle_sends.push_back(kind);
  return ifd_output(iff->iff_ifl->ifl_dev, m);
}
int ppp_bundle_out(iff_t *iff, struct mbuf *m, int, int) { return bundle_out(0, iff, m); }
int fr_bundle_out(iff_t *iff, struct mbuf *m, int, int) { return bundle_out(1, iff, m); }

TEST_F(iso_link, BundleUnitsHandPdusToTheBundleUnframed) {
  test_dev *d = device(4000);
  // A local variable that the device points to from the next line on; the pointer is cleared at
  // the end, as TearDown still handles the device.
  struct ml_bundle_dev layer = {nullptr, nullptr, nullptr, 16, 0, nullptr, ppp_bundle_out, fr_bundle_out};
  d->ifd.ifd_ml_dev = &layer;
  bundle_sends.clear();
  // 28 is the PPP bundle's encapsulation and 29 the frame-relay one's. The unit with 0 can take
  // the family but has no bundle output to send through.
  ifl_t *ppp = unit(d, 28), *other = unit(d, 0), *mfr = unit(d, 29);
  mfr->ifl_mtu = 1600;
  iffconfig_req r{};
  r.ifr_af = AF_ISO;
  iff_t *fp = nullptr, *fo = nullptr, *fm = nullptr;
  ASSERT_EQ(iso_mlppp_iffconfig(ppp, nullptr, IFOP_ADD, &r, &fp, 0), 0);
  ASSERT_EQ(iso_mlppp_iffconfig(other, nullptr, IFOP_ADD, &r, &fo, 0), 0);
  ASSERT_EQ(iso_mfr_iffconfig(mfr, nullptr, IFOP_ADD, &r, &fm, 0), 0);
  EXPECT_EQ(fp->iff_mtu, 1500u);
  // The frame-relay bundle takes the unit's 1600 less 8. The PPP bundle gives 1500 although the
  // device has 4000.
  EXPECT_EQ(fm->iff_mtu, 1592u);
  const bytes hello = isis_pdu(70);
  EXPECT_EQ(esis_isis_output(daemon_sdl(ppp->ifl_index, kAllL1Is).data(), packet(hello)), 0);
  // Refused for its encapsulation and not captured, which is why two frames are expected from
  // three sends.
  EXPECT_EQ(esis_isis_output(daemon_sdl(other->ifl_index, kAllL1Is).data(), packet(hello)), EDESTADDRREQ);
  EXPECT_EQ(esis_isis_output(daemon_sdl(mfr->ifl_index, kAllL1Is).data(), packet(hello)), 0);
  ASSERT_EQ(d->frames.size(), 2u);
  EXPECT_EQ(d->frames[0], hello);
  EXPECT_EQ(d->frames[1], hello);
  EXPECT_EQ(bundle_sends, (std::vector<int>{0, 1})) << "each bundle's own output";
  // One next hop per family, none for other types, a flag octet refused.
  rnh_t *nh = nullptr, *again = nullptr, *none = nullptr;
  ASSERT_EQ(iso_mlppp_unnum_nexthop(nullptr, fp, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  ASSERT_EQ(iso_mlppp_unnum_nexthop(nullptr, fp, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &again), 0);
  EXPECT_EQ(nh, again);
  EXPECT_FALSE(nh->rnh_kflags & RNHKF_PRIVATE);
  // Another type is no error here but yields no next hop, so a caller must look at the pointer and
  // not at the result alone.
  EXPECT_EQ(iso_mlppp_unnum_nexthop(nullptr, fp, RNH_HOLD, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(iso_mfr_unnum_nexthop(nullptr, fm, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &none), EINVAL);
  // A forwarded PDU meets a unit that is down before it is aged: refused,
  // not forwarded, no report.
  uint32_t forwarded = clnp_stat[cns_forward];
  ppp->ifl_status |= 0x1;
  // The status is checked before the lifetime and the forward count are touched, so a refused PDU
  // leaves cns_forward as it was.
  EXPECT_EQ(nh->rnh_output(nh, packet(clnp_pdu(100)), ISO_NH_FORWARDED), ENETDOWN);
  ppp->ifl_status &= ~0x1u;
  EXPECT_EQ(clnp_stat[cns_forward], forwarded);
  EXPECT_EQ(d->frames.size(), 2u);
  ASSERT_EQ(nh->rnh_output(nh, packet(clnp_pdu(100)), ISO_NH_FORWARDED), 0);
  EXPECT_EQ(clnp_stat[cns_forward], forwarded + 1);
  ASSERT_EQ(d->frames.size(), 3u);
  // clnp_pdu starts with a lifetime of 30, so 29 shows that one hop was taken off, and not a
  // second one on the way through the bundle.
  EXPECT_EQ(d->frames[2][CLNP_TTL], 29) << "aged once";
  // The frame-relay bundle's MTU: a smaller request, then the unit's
  // change lowers it.
  r.ifr_mtu = 1000;
  iff_t *o = nullptr;
  ASSERT_EQ(iso_mfr_iffconfig(mfr, fm, IFOP_CHANGE, &r, &o, 0), 0);
  EXPECT_EQ(fm->iff_mtu, 1000u);
  // 900 - 8 = 892, below the 1000 asked for. The change is announced with 0x8 because the unit's
  // MTU moved; the device tests above use 0x4.
  mfr->ifl_mtu = 900;
  EXPECT_EQ(iso_mfr_ifchange(fm, 0x8, 0), 0);
  EXPECT_EQ(fm->iff_mtu, 892u);
  // Each family goes through the handler that added it, and this happens while the bundle layer is
  // still attached to the device.
  EXPECT_EQ(iso_mlppp_iffconfig(ppp, fp, IFOP_DELETE, nullptr, &o, 0), 0);
  EXPECT_EQ(iso_mlppp_iffconfig(other, fo, IFOP_DELETE, nullptr, &o, 0), 0);
  EXPECT_EQ(iso_mfr_iffconfig(mfr, fm, IFOP_DELETE, nullptr, &o, 0), 0);
  d->ifd.ifd_ml_dev = nullptr;
}

}  // namespace isolink
