// Logical tunnel units and their families: pairing, cookies, MACs from the
// device's block and from VPLS instances, mirrored down states, link
// addresses, the tunnel header, input dispatch, family MTUs after the
// unit's layer-2 header, hard-down states that follow the peer and the
// frame-relay rewrite handed to the engines.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../netinet/ip_bytes.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "net/if_ethersubr.h"
#include "net/if_lt.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/rt_nexthop.h"
#include "net/if_services.h"
#include "net/if_ut.h"
#include "net/if_vt.h"
#include "netpfe/if_pfe_lt_pic.h"
#include "netpfe/if_pfe_pseudo_pic.h"
#include "netpfe/if_pfe_tun.h"
#include "netvpls/vpls_ifbd.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/if_arp.h"
#include "netinet/in.h"
#include "netinet/in_ether.h"
#include "netinet/in_var.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rts_rtreq.h"
#include "nettag/tag_output.h"
#include "nettag/tag_var.h"
#include "netrtsock/rtsm.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_lt.h"
#include "bridge_domains.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

using bytes = std::vector<uint8_t>;

// Where lt input hands its frames.
namespace {
// The two vectors run in parallel: entry i of each describes the same frame, the first as layer
// and receiving unit index, the second as its bytes.
std::vector<std::string> handed;
std::vector<bytes> handed_frames;
// Takes over the buffer and frees it, as the real input would. Only the first buffer of a chain is
// copied, so callers must keep a frame within one; engine_loop checks this against MHDRLEN.
void hand(const char *layer, struct mbuf *m) {
  handed.push_back(layer + (" " + std::to_string(m->m_pkthdr.rcvif)));
  const uint8_t *p = mtod(m, const uint8_t *);
  handed_frames.emplace_back(p, p + m->m_len);
  m_freem(m);
}
}  // namespace
// The linker's --wrap option sends calls of fr_input here, and C linkage keeps the symbol name it
// looks for. Frames therefore end in the record instead of entering the frame-relay layer.
// ether_input is caught the same way.
extern "C" int __wrap_fr_input(ifd_t *, struct mbuf *m) {
  hand("fr_input", m);
  return 0;
}
extern "C" int __wrap_ether_input(struct ifd *, struct mbuf *m) {
  hand("ether_input", m);
  return 0;
}

namespace {

constexpr unsigned kAfInet = 2, kAfIso = 7, kAfInet6 = 28, kAfTag = 37, kAfCcc = 40, kAfVpls = 50;
// The last byte leaves room for 32 offsets without a carry: 0x50 + 31 is 0x6f. The carry has a
// test of its own, which changes the last byte to 0xff.
const bytes kBase = {0x00, 0x11, 0x22, 0x33, 0x44, 0x50};

// A link-level address record of n address bytes.
bytes sdl(const bytes &addr) {
  // The address starts at byte 12, so a 2-byte DLCI gives a 14-byte record with 14 in byte 0 and 2
  // in byte 10.
  bytes b(12 + addr.size(), 0);
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = 18;
  b[10] = static_cast<uint8_t>(addr.size());
  memcpy(b.data() + 12, addr.data(), addr.size());
  return b;
}
// A VLAN address: {vid, inner, native, tpid, tpid2, tags} big-endian at 12.
bytes vlan(uint16_t vid, uint16_t ntags = 1, uint16_t inner = 4095) {
  // The outer VLAN goes to bytes 12-13, the inner one to 14-15, the tag protocol 0x8100 to 22-23
  // and the number of tags to 26-27; the rest stays zero. vlan(0x123) puts 0x01 in byte 12 and
  // 0x23 in byte 13.
  bytes b(28, 0);
  b[0] = 28;
  b[1] = 18;
  auto put = [&](int off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
  };
  put(12, vid);
  put(14, inner);
  put(22, 0x8100);
  put(26, ntags);
  return b;
}

// The static source-MAC routes of a VPLS instance.
std::vector<rtentry_t *> static_routes(uint16_t id) {
  // An instance without a table gives an empty list, the same answer as a table without static
  // routes. The returned pointers are the table's own entries and last only as long as those
  // routes.
  std::vector<rtentry_t *> out;
  struct rtb *rtb = rt_table_get(AF_VPLS, id);
  if (rtb == nullptr) return out;
  (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr,
                              [](void *arg, rtentry_t *rt) {
                                // A prefix length of 48 bits is a whole MAC address. The lambda
                                // captures nothing, so that it converts to the plain function
                                // pointer the walk takes; the result vector travels through arg
                                // instead.
                                if (rt->rt_type == 5 && rt->rt_plen == 48) static_cast<std::vector<rtentry_t *> *>(arg)->push_back(rt);
                                return 0;
                              },
                              &out);
  return out;
}

// What the device is handed to send, each frame whole.
std::vector<bytes> &sent_frames() {
  // One list serves the whole process and SetUp does not touch it, so a test clears it before it
  // sends.
  static std::vector<bytes> frames;
  return frames;
}
// Stands in for the device's output operation and, like it, owns the buffer. m_copydata gathers
// the whole chain, because the header may sit in a buffer of its own in front of the payload.
int capture_output(ifd_t *, struct mbuf *m) {
  bytes b(m->m_pkthdr.len);
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  sent_frames().push_back(b);
  m_freem(m);
  return 0;
}

// Every case works on one device, lt-1/2/0, made from the fixture's own pic_ and dev_. The helpers
// go through lt_iflconfig and lt_iffconfig. Families are noted in fams_ for TearDown, while units
// need no list because TearDown finds them on the device.
class ltif : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    kmem::log().clear();
    handed.clear();
    handed_frames.clear();
    // These C structures have no initialisers, so they hold garbage until cleared; the fields set
    // below are the ones the cases depend on.
    memset(&pic_, 0, sizeof pic_);
    pic_.pic_slot = 1;
    pic_.pic_num = 2;
    memset(&dev_, 0, sizeof dev_);
    strcpy(dev_.ed_ifd.ifd_name, "lt-1/2/0");
    dev_.ed_ifd.ifd_pic = &pic_;
    dev_.ed_ifd.ifd_porttype = 13;
    // All family MTUs expected further down are derived from this 1500, for example 1500 - 4 =
    // 1496 for IPv4 over a 2-byte frame-relay address.
    dev_.ed_ifd.ifd_mtu = 1500;
    dev_.ed_ifd.ifd_media.ifm_words[0] = 1000000000;
    base_ = sdl(kBase);
    // The device keeps a pointer into base_, not a copy made here. The vector must therefore live
    // as long as the device and not be resized; a test may still change a byte in place before it
    // makes units.
    dev_.ed_ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(base_.data());
    // The cookies come first, then the device joins the tree, then the lt state is attached.
    // TearDown undoes the three in the opposite order.
    ASSERT_EQ(if_tunnel_cookie_init(&dev_.ed_ifd), 0);
    ifd_add(&dev_.ed_ifd);
    ASSERT_EQ(lt_ifd_attach(&dev_.ed_ifd, 32), 0);
    // The VPLS instances the cases' families name.
    for (uint16_t id : kVplsTables) ASSERT_NE(bdt::make_table(id), nullptr) << id;
  }
  void TearDown() override {
    // Families go before units, since a unit that still has one refuses its delete with EISCONN.
    // They go newest first.
    for (auto it = fams_.rbegin(); it != fams_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(lt_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, 0), 0);
    }
    // The first unit is fetched afresh each time, as the delete frees the one just handled. On a
    // failed delete the ASSERT leaves TearDown instead of looping for ever.
    while (ifl_t *l = ifl_findnext(&dev_.ed_ifd, nullptr)) {
      ifl_t *out = nullptr;
      ASSERT_EQ(lt_iflconfig(&dev_.ed_ifd, l, IFOP_DELETE, nullptr, &out), 0);
    }
    lt_ifd_detach(&dev_.ed_ifd);
    ifd_remove(&dev_.ed_ifd);
    if_tunnel_cookie_release(&dev_.ed_ifd);
    for (uint16_t id : kVplsTables) {
      // This has to be asked before the table is deleted: static_routes also returns an empty list
      // when there is no table, and the check would then prove nothing.
      EXPECT_TRUE(static_routes(id).empty()) << "every static MAC route went with its pair";
      EXPECT_EQ(bdt::delete_table(id), 0) << id;
    }
  }
  static constexpr uint16_t kVplsTables[] = {5, 9};

  // What a test says about a unit. The peer is a sub-unit number and may name a unit that does not
  // exist yet; an empty address sends the request without one.
  struct unit_spec {
    uint32_t subunit;
    uint8_t encap;
    uint32_t peer;
    bytes addr;
    uint32_t status = 0;
  };
  int add_unit(const unit_spec &s, ifl_t **out) {
    iflconfig_req r{};
    ifl_encap_rec enc{};
    enc.ier_encap = s.encap;
    r.ilr_encap = &enc;
    r.ilr_subunit = s.subunit;
    r.ilr_status = s.status;
    // The peer travels as one record: 2 bytes of type, 2 bytes of length that count the header too
    // (8), then the 4-byte sub-unit number, all in host order.
    uint8_t tlv[8];
    const uint16_t type = LT_INFO_PEER, len = 8;
    memcpy(tlv, &type, 2);
    memcpy(tlv + 2, &len, 2);
    memcpy(tlv + 4, &s.peer, 4);
    ifd_devinfo_buf info{tlv, sizeof tlv, IFINFO_TLVS};
    r.ilr_info = &info;
    // The request points into this stored copy. When addrs_ grows, its inner vectors are moved and
    // keep their heap blocks, so pointers taken for earlier units stay valid until the fixture
    // goes.
    addrs_.push_back(s.addr);
    r.ilr_addr = s.addr.empty() ? nullptr : reinterpret_cast<struct sockaddr *>(addrs_.back().data());
    *out = nullptr;
    return lt_iflconfig(&dev_.ed_ifd, nullptr, IFOP_ADD, &r, out);
  }
  // A failed add is reported but does not stop the test, and null is returned; a test that goes on
  // to use the unit should assert first when the failure is plausible.
  ifl_t *unit(const unit_spec &s) {
    ifl_t *l = nullptr;
    EXPECT_EQ(add_unit(s, &l), 0) << s.subunit;
    return l;
  }
  // The status word replaces the configured down states, so change(l, 0) brings a unit up again.
  // An empty address sends none, which leaves the link address out of the change.
  int change(ifl_t *l, uint32_t status, const bytes &addr = {}, uint32_t cfg_mtu = 0) {
    iflconfig_req r{};
    r.ilr_status = status;
    r.ilr_cfg_mtu = cfg_mtu;
    addrs_.push_back(addr);
    r.ilr_addr = addr.empty() ? nullptr : reinterpret_cast<struct sockaddr *>(addrs_.back().data());
    ifl_t *out = nullptr;
    return lt_iflconfig(&dev_.ed_ifd, l, IFOP_CHANGE, &r, &out);
  }
  void remove(ifl_t *l) {
    ifl_t *out = nullptr;
    ASSERT_EQ(lt_iflconfig(&dev_.ed_ifd, l, IFOP_DELETE, nullptr, &out), 0);
  }
  int add_family(ifl_t *l, unsigned af, iff_t **out, uint32_t mtu = 0, uint32_t flags = 0, uint16_t rtb = 0,
                 struct ifd_devinfo_buf *info = nullptr) {
    iffconfig_req r{};
    r.ifr_af = static_cast<uint8_t>(af);
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    r.ifr_rtb_id = rtb;
    r.ifr_info = info;
    *out = nullptr;
    int e = lt_iffconfig(l, nullptr, IFOP_ADD, &r, out, 0);
    // Only families that were really made are noted, so TearDown never deletes through a null
    // pointer after a refused request.
    if (e == 0) fams_.push_back(*out);
    return e;
  }
  iff_t *family(ifl_t *l, unsigned af, uint32_t mtu = 0, uint32_t flags = 0, uint16_t rtb = 0) {
    iff_t *f = nullptr;
    EXPECT_EQ(add_family(l, af, &f, mtu, flags, rtb), 0) << af;
    return f;
  }
  // The family leaves fams_ before it is deleted. Left in the list, it would be deleted a second
  // time by TearDown through a dangling pointer.
  void remove_family(iff_t *f) {
    for (auto it = fams_.begin(); it != fams_.end(); ++it)
      if (*it == f) {
        fams_.erase(it);
        break;
      }
    iff_t *out = nullptr;
    EXPECT_EQ(lt_iffconfig(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, 0), 0);
  }
  // A frame carries the sender's encapsulation cookie, and the unit whose decapsulation cookie is
  // equal receives it. In a pair encap(a) is decap(b) and the other way round.
  static uint16_t decap(const ifl_t *l) { return lt_of(l)->lt_tu.tu_tun.tun_decaps_cookie; }
  static uint16_t encap(const ifl_t *l) { return lt_of(l)->lt_tu.tu_tun.tun_encaps_cookie; }
  static bytes mac(const ifl_t *l) {
    // A unit without a MAC gives null here, which becomes an empty vector so that tests can
    // compare it with bytes{}.
    const uint8_t *m = lt_ifl_mac(l);
    return m != nullptr ? bytes(m, m + 6) : bytes{};
  }
  static bytes plus(bytes b, unsigned n) {
    // Adds from the last byte leftwards, with n holding the carry. For a last byte 0xff and n = 1
    // the sum is 0x100: the byte becomes 0x00, n becomes 1, and the next byte goes from 0x44 to
    // 0x45. The loop then ends because nothing is left to carry.
    for (int i = 5; i >= 0 && n != 0; i--) {
      n += b[i];
      b[i] = static_cast<uint8_t>(n);
      n >>= 8;
    }
    return b;
  }

  // The engine's loop of the lt device: a frame sent on a unit starts with
  // the 4-byte tunnel header, which must name a unit of the device by its
  // decapsulation cookie, carry 0x80 and that unit's encapsulation code. The
  // frame then leaves the device's tap without the header and enters the
  // named unit's input. "" when looped, else why the engine refused it.
  std::string engine_loop(const bytes &wire) {
    // A frame that is exactly as long as the header is refused as well, so the frame cut out below
    // has at least one byte.
    if (wire.size() <= LT_PREFIX_LEN) return "shorter than the tunnel header";
    if (wire[2] != 0x80) return "no 0x80 in byte 2";
    // The cookie is big-endian on the wire: bytes 0x04 0x05 name cookie 1029.
    const uint16_t cookie = static_cast<uint16_t>(wire[0] << 8 | wire[1]);
    ifl_t *to = nullptr;
    for (ifl_t *l = ifl_findnext(&dev_.ed_ifd, nullptr); l != nullptr; l = ifl_findnext(&dev_.ed_ifd, l))
      if (lt_of(l) != nullptr && decap(l) == cookie) to = l;
    if (to == nullptr) return "no unit decapsulates cookie " + std::to_string(cookie);
    // The code must be that of the receiving unit's encapsulation, not the sender's, because the
    // header describes how the frame is to be read on the far side.
    if (wire[3] != lt_ifl_encaps_to_ucode_encaps(to->ifl_encap)) return "code " + std::to_string(wire[3]);
    bytes frame(wire.begin() + LT_PREFIX_LEN, wire.end());
    // The tap sees the frame after the header checks and before the input. A header refused above
    // leaves tap_ unchanged, which the tshark case relies on when it counts four frames.
    tap_.push_back(frame);
    if (frame.size() > MHDRLEN) return "longer than one buffer";
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    if (m == nullptr) return "no buffer";
    memcpy(mtod(m, uint8_t *), frame.data(), frame.size());
    m->m_len = m->m_pkthdr.len = static_cast<int>(frame.size());
    // The receiving unit is passed on in rcvif; lt_input finds the unit by it and picks the layer
    // from that unit's encapsulation.
    m->m_pkthdr.rcvif = to->ifl_index;
    const int e = lt_input(&dev_.ed_ifd, m);
    return e == 0 ? "" : "input " + std::to_string(e);
  }
  // What a unit sends: the kernel's tunnel header in front of the layer-2
  // header, then the payload.
  static bytes wire(ifl_t *from, const bytes &l2, const bytes &payload) {
    // The buffer is sized for prefix and layer-2 header, then cut to the length the kernel reports
    // before the payload is appended. With an empty payload the result is the bare header, which
    // the labelled-route test uses as its expected start.
    bytes w(LT_PREFIX_LEN + l2.size());
    w.resize(static_cast<size_t>(lt_ifl_l2hdr_compute(from, nullptr, l2.data(), static_cast<int>(l2.size()), w.data())));
    w.insert(w.end(), payload.begin(), payload.end());
    return w;
  }

  struct pic pic_;
  struct ether_ifd dev_;
  std::vector<bytes> tap_;
  bytes base_;
  std::vector<bytes> addrs_;
  std::vector<iff_t *> fams_;
};

// ---- pairing ----

TEST_F(ltif, TheSecondUnitOfAPairCrossesCookiesGivesMacsAndBringsBothLinksUp) {
  // The spec reads: sub-unit 1, encapsulation 14, peer 2, no address. The peer does not exist yet,
  // so this unit has a cookie for receiving but neither a link nor a MAC.
  ifl_t *a = unit({1, 14, 2, {}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ifl_link_type, LT_LINK_TYPE);
  EXPECT_TRUE(a->ifl_status & LTF_MASTER);
  EXPECT_TRUE(a->ifl_status & LTF_LINKDOWN) << "no peer yet";
  EXPECT_TRUE(a->ifl_status & LTF_HARDDOWN) << "an address kind without a MAC";
  EXPECT_EQ(mac(a), bytes{});
  EXPECT_NE(decap(a), 0);
  EXPECT_NE(a->ifl_stats, nullptr) << "the unit's own counters";

  ifl_t *b = unit({2, 46, 1, vlan(100)});
  ASSERT_NE(b, nullptr);
  // Adding the second unit also changes the first: both MACs are given out at that moment, and the
  // link-down and hard-down flags of the older unit are cleared with those of the new one.
  EXPECT_EQ(mac(a), kBase) << "the lower unit takes base + 0";
  EXPECT_EQ(mac(b), plus(kBase, 1));
  EXPECT_EQ(encap(a), decap(b));
  EXPECT_EQ(encap(b), decap(a));
  EXPECT_NE(decap(a), decap(b));
  for (ifl_t *l : {a, b}) EXPECT_EQ(l->ifl_status & (LTF_LINKDOWN | LTF_HARDDOWN), 0u) << l->ifl_subunit;

  // A's packets lead with B's decapsulation cookie and B's microcode code.
  uint8_t hdr[LT_PREFIX_LEN + 2];
  const uint8_t l2[2] = {0xaa, 0xbb};
  // The kernel writes B's cookie in two bytes, then 0x80, then 12, the code for B's encapsulation
  // 46, and copies the two layer-2 bytes behind them: 4 + 2 = 6.
  ASSERT_EQ(lt_ifl_l2hdr_compute(a, nullptr, l2, 2, hdr), LT_PREFIX_LEN + 2);
  EXPECT_EQ(bytes(hdr, hdr + 6),
            (bytes{static_cast<uint8_t>(decap(b) >> 8), static_cast<uint8_t>(decap(b)), 0x80, 12, 0xaa, 0xbb}));
  lt_vpls_ctx ctx{0x10};
  ASSERT_EQ(lt_ifl_l2hdr_compute(a, &ctx, nullptr, 0, hdr), LT_PREFIX_LEN);
  // The context's 0x10 is ORed into the code byte: 12 | 0x10 = 0x1c. The other three header bytes
  // are not affected.
  EXPECT_EQ(hdr[3], 12 | 0x10) << "the VPLS context marks a plain Ethernet peer";

  // Deleting one unit takes the other's link down and its cookie and MAC away.
  remove(b);
  EXPECT_EQ(encap(a), 0);
  EXPECT_TRUE(a->ifl_status & LTF_LINKDOWN);
  EXPECT_TRUE(a->ifl_status & LTF_HARDDOWN);
  EXPECT_EQ(mac(a), bytes{});
}

TEST_F(ltif, ABaseMacEndingInFfCarriesIntoTheNextByte) {
  // Byte 17 of the record is the last MAC byte. It is changed before the units exist, because the
  // MACs are worked out from the device's address when the pair forms.
  base_[12 + 5] = 0xff;
  ifl_t *a = unit({3, 14, 4, {}});
  ifl_t *b = unit({4, 14, 3, {}});
  EXPECT_EQ(mac(a), (bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0xff}));
  EXPECT_EQ(mac(b), (bytes{0x00, 0x11, 0x22, 0x33, 0x45, 0x00}));
}

TEST_F(ltif, DownStatesOfOneUnitAreTheLinkStateOfTheOther) {
  ifl_t *a = unit({1, 10, 2, sdl({0x18, 0x41})});
  ifl_t *b = unit({2, 10, 1, sdl({0x18, 0x51})});
  ASSERT_EQ(b->ifl_status & LTF_LINKDOWN, 0u);
  // Each flag is tried on its own. The state crosses over in one direction: A's own down flag sets
  // link-down on B, while A keeps its link because B is still up.
  for (uint32_t down : {LTF_ADMINDOWN, LTF_DOWN}) {
    ASSERT_EQ(change(a, down), 0);
    EXPECT_TRUE(b->ifl_status & LTF_LINKDOWN) << down;
    EXPECT_FALSE(a->ifl_status & LTF_LINKDOWN) << "the peer is up";
    ASSERT_EQ(change(a, 0), 0);
    EXPECT_FALSE(b->ifl_status & LTF_LINKDOWN) << down;
  }
  ASSERT_EQ(lt_ifl_ccc_status_change(b, 1), 0);
  EXPECT_TRUE(b->ifl_status & LTF_CCCDOWN);
  EXPECT_TRUE(a->ifl_status & LTF_LINKDOWN) << "a cross-connect down counts too";
  ASSERT_EQ(lt_ifl_ccc_status_change(b, 0), 0);
  EXPECT_FALSE(a->ifl_status & LTF_LINKDOWN);
}

TEST_F(ltif, AThirdUnitNamingAPairedUnitStaysOutOfThePair) {
  ifl_t *a = unit({1, 14, 2, {}});
  ifl_t *b = unit({2, 14, 1, {}});
  // Unit 3 names unit 1, but unit 1 is already paired with unit 2. The newcomer stays unpaired
  // with its link down, and the cookies of the existing pair must not move.
  ifl_t *c = unit({3, 14, 1, {}});
  EXPECT_EQ(lt_peer(c), nullptr);
  EXPECT_TRUE(c->ifl_status & LTF_LINKDOWN);
  EXPECT_EQ(lt_peer(a), b);
  EXPECT_EQ(encap(a), decap(b));
}

TEST_F(ltif, ABackupTakesPeerCookiesAndMacOffsetFromTheReplicatedRequest) {
  struct rtcb rp{};
  if_idx_obj addi[IFL_ADDI_OBJS] = {};
  // Each entry is a kind, a slot and a value. The checks below find the value of slot 1 as the
  // decapsulation cookie (5), slot 7 as the peer's sub-unit (2) and slot 8 as the MAC offset (3).
  addi[0] = {4, 0, 0};
  addi[1] = {4, 1, 5};
  addi[2] = {4, 7, 2};
  addi[3] = {4, 8, 3};
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  rp.rtcb_type = RTCB_TYPE_IFL;
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&rp);
  qrv_cap_p->replica = 1;
  ifl_t *e = nullptr;
  // The request itself names peer 0 and sets every status bit. Whatever differs in the finished
  // unit therefore comes from the replicated values or from the backup's status mask.
  const int err = add_unit({1, 14, 0, {}, 0xffffffffu}, &e);
  // The type is switched after the successful add. EXPECT_DEATH runs its statement in a child
  // process, so the assertion there does not harm this test's units.
  rp.rtcb_type = RTCB_TYPE_IFF;
  EXPECT_DEATH(
      {
        ifl_t *x = nullptr;
        (void)add_unit({9, 14, 0, {}}, &x);
      },
      "Assertion addi && current_rtcb->rtcb_type == 6") << "a unit value from a request that is not a unit request";
  // The replica flag and the current control block are global. Both are put back before the first
  // ASSERT, which could leave the test early and hand a backup's state to the following tests.
  qrv_cap_p->replica = 0;
  rts_set_current_rtcb(saved);
  ASSERT_EQ(err, 0);
  EXPECT_FALSE(e->ifl_status & LTF_MASTER) << "made on a backup";
  // Link-down and hard-down are left out of the comparison, since they follow from the absent peer
  // and not from the mask.
  EXPECT_EQ(e->ifl_status & ~(LTF_LINKDOWN | LTF_HARDDOWN), 0xF97EBC8Fu & ~(LTF_LINKDOWN | LTF_HARDDOWN))
      << "the backup's mask";
  EXPECT_EQ(lt_of(e)->lt_peer_unit, 2u) << "the replicated peer, not the request's";
  EXPECT_EQ(lt_of(e)->lt_rep_mac_off, 3);
  EXPECT_EQ(decap(e), 5) << "the master's cookie";
}

// ---- link addresses ----

TEST_F(ltif, LinkAddressesAreCheckedByKind) {
  struct row {
    const char *what;
    uint8_t encap;
    bytes addr;
    int error;
  };
  const row rows[] = {
      {"DLCI 0 in a 2-byte address", 10, sdl({0x00, 0x01}), EADDRINUSE},
      {"a 3-byte format given as 2 bytes", 11, sdl({0x18, 0x40}), ERANGE},
      {"a 2-byte format given as 3 bytes", 13, sdl({0x18, 0x41, 0x00}), ERANGE},
      {"frame relay without an address", 36, {}, EDESTADDRREQ},
      {"PPP over frame relay", 12, sdl({0x18, 0x41}), EINVAL},
      {"a tagged kind without an address", 46, {}, EDESTADDRREQ},
      {"VLAN 4095", 57, vlan(4095), EINVAL},
      {"two tags", 46, vlan(10, 2, 20), EINVAL},
      {"an unknown encapsulation", 99, {}, EINVAL},
      {"frame relay with a 2-byte address", 71, sdl({0x18, 0x41}), 0},
      {"an untagged kind without an address", 49, {}, 0},
  };
  // The number goes up after refused rows too, so every row looks for a sub-unit nobody else has
  // used; a unit left behind by a failed add would be found under its own number.
  uint32_t n = 10;
  for (const row &r : rows) {
    ifl_t *l = nullptr;
    EXPECT_EQ(add_unit({n, r.encap, 0, r.addr}, &l), r.error) << r.what;
    EXPECT_EQ(l != nullptr, r.error == 0) << r.what;
    EXPECT_EQ(ifl_find(&dev_.ed_ifd, n), l) << r.what << ": a failed add leaves nothing";
    n++;
  }
  // The command/response, FECN, BECN and DE bits are dropped.
  ifl_t *l = unit({30, 10, 0, sdl({0x1a, 0x4f})});
  // The bytes 0x1a 0x4f lose 0x02 in the first and 0x0e in the second, leaving 0x18 0x41, which is
  // DLCI 100. The field keeps them in wire order, so a little-endian host reads 0x4118.
  EXPECT_EQ(l->ifl_fr_hdlci, 0x4118u);
  EXPECT_EQ(l->ifl_fr_dlci_len, 2);
  iflconfig_req r{};
  ifl_t *out = nullptr;
  EXPECT_EQ(lt_iflconfig(&dev_.ed_ifd, nullptr, IFOP_ADD, &r, &out), EINVAL) << "no encapsulation";
  EXPECT_EQ(lt_iflconfig(&dev_.ed_ifd, l, 9, &r, &out), EOPNOTSUPP);
}

TEST_F(ltif, TheVlanOfAUnitWithFamiliesCannotChange) {
  ifl_t *a = unit({1, 57, 2, vlan(100)});
  // The VLAN may move freely while no family exists. Once one does, the new address is compared
  // with the current one: 102 is refused, but a request that repeats 101 still passes.
  EXPECT_EQ(change(a, 0, vlan(101)), 0) << "no family yet";
  EXPECT_EQ(lt_of(a)->lt_vlan_id, 101);
  iff_t *f = family(a, kAfInet);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(change(a, 0, vlan(102)), EINVAL);
  EXPECT_EQ(change(a, 0, vlan(101)), 0) << "the same VLAN";
  ifl_t *out = nullptr;
  // The family also blocks the delete of its unit. TearDown can remove both because it takes the
  // families first.
  EXPECT_EQ(lt_iflconfig(&dev_.ed_ifd, a, IFOP_DELETE, nullptr, &out), EISCONN);
}

// ---- VPLS peers ----

TEST_F(ltif, AVplsPeersMacComesFromItsInstanceWithAStaticRoute) {
  // e is the Ethernet side that needs a MAC and v the VPLS side that provides it. The pairing
  // alone is not enough: the offset belongs to a VPLS instance, and v is tied to one only by its
  // family.
  ifl_t *e = unit({1, 14, 2, {}});
  ifl_t *v = unit({2, 49, 1, {}});
  EXPECT_EQ(mac(e), bytes{}) << "a VPLS peer gives a MAC only with its family";
  EXPECT_TRUE(e->ifl_status & LTF_HARDDOWN);
  // The last argument is the instance, here 5, which SetUp has given a table.
  iff_t *vf = family(v, kAfVpls, 0, 0, 5);
  ASSERT_NE(vf, nullptr);
  EXPECT_EQ(mac(e), kBase) << "the first offset of instance 5";
  EXPECT_FALSE(e->ifl_status & LTF_HARDDOWN);
  EXPECT_EQ(bytes(lt_vpls_get_peer_mac_addr(v), lt_vpls_get_peer_mac_addr(v) + 6), kBase);
  // The peer's MAC is a static route of the instance through the unit's
  // known-unicast next hop.
  std::vector<rtentry_t *> statics = static_routes(5);
  ASSERT_EQ(statics.size(), 1u);
  rtentry_t *rt = statics[0];
  EXPECT_EQ(rt->rt_plen, 48);
  EXPECT_EQ(bytes(reinterpret_cast<const uint8_t *>(rt->rt_prefix), reinterpret_cast<const uint8_t *>(rt->rt_prefix) + 6),
            kBase);
  EXPECT_EQ(rt->rt_ifindex, v->ifl_index);
  EXPECT_EQ(rt->rt_flags & 0x11, 0x01) << "static, not the flooding next hop's";
  // Unicast frames for the peer's MAC must take the family's own next hop. Through the flooding
  // one they would carry the 0x10 mark.
  EXPECT_EQ(rt->rt_nh, vf->iff_own_nh);

  // 32 offsets: the 33rd Ethernet unit facing a unit of the instance gets none.
  std::vector<ifl_t *> units;
  // Together with the first pair this makes 33 pairs in one instance. Offset 0 is held by e,
  // offsets 1 to 31 go to the units for i = 1 to 31, and the unit for i = 32 finds none free. The
  // sub-units 101-132 and 201-232 do not overlap.
  for (uint32_t i = 1; i < 33; i++) {
    ifl_t *ei = unit({100 + i, 14, 200 + i, {}});
    ifl_t *vi = unit({200 + i, 50, 100 + i, vlan(static_cast<uint16_t>(i))});
    family(vi, kAfVpls, 0, 0, 5);
    units.push_back(ei);
  }
  // units[i] was made for loop value i + 1 and so holds that offset; the last unit is left out
  // because it has no MAC.
  for (size_t i = 0; i + 1 < units.size(); i++) EXPECT_EQ(mac(units[i]), plus(kBase, static_cast<unsigned>(i + 1)));
  EXPECT_EQ(mac(units.back()), bytes{}) << "the 33rd";
  EXPECT_TRUE(units.back()->ifl_status & LTF_HARDDOWN);
  EXPECT_EQ(lt_ifl_alloc_mac_addr(units.back(), lt_peer(units.back()), 6), ENOSPC);
  EXPECT_EQ(lt_of(units.back())->lt_mac_off, LT_MAC_NONE);

  // The family's delete gives the offset and the route back; the next
  // unit then takes that offset.
  remove_family(vf);
  EXPECT_EQ(mac(e), bytes{});
  EXPECT_EQ(static_routes(5).size(), 31u);
  // The unit that went without does not pick up the freed offset by itself. It is asked for by
  // hand here, which would panic if the unit already held a MAC.
  EXPECT_EQ(lt_ifl_alloc_mac_addr(units.back(), lt_peer(units.back()), 6), 0);
  EXPECT_EQ(mac(units.back()), kBase);
  // What was taken by hand is also given back by hand, before TearDown deletes the families and
  // checks that no static route is left.
  lt_ifl_free_mac_addr(units.back(), lt_peer(units.back()));
}

// The VPLS family of an lt unit keeps two next hops: the known-unicast one
// asked for a unit and the one asked without, flagged 0x10; frames of both
// leave behind the unit's tunnel header, which the flagged one marks for
// the peer; the information names the known-unicast next hop and, while
// daemons learn, the peer's MAC.
TEST_F(ltif, VplsFamiliesSendBehindTheTunnelHeaderOverTwoNextHops) {
  ifl_t *e = unit({1, 14, 2, {}});
  ifl_t *v = unit({2, 49, 1, {}});
  iff_t *vf = family(v, kAfVpls, 0, 0, 5);
  ASSERT_NE(vf, nullptr);
  const auto *procs = vf->iff_procs;
  rnh_t *known = nullptr, *flood = nullptr;
  uint32_t flags = 0xff;
  // The third argument selects the kind of request: 1 is refused by this family and 2 is served.
  // The unit index decides between the two next hops, v's index giving the known-unicast one and 0
  // the flooding one.
  EXPECT_EQ(procs->nhrequest(nullptr, vf, 1, 0, 0, nullptr, 0, v->ifl_index, 0, nullptr, nullptr, &known), EINVAL);
  ASSERT_EQ(procs->nhrequest(nullptr, vf, 2, 0, 0, nullptr, 0, v->ifl_index, 7, &flags, nullptr, &known), 0);
  EXPECT_EQ(known, vf->iff_own_nh);
  // flags began as 0xff, so 0 here shows that the request wrote the word and did not merely leave
  // it alone.
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(known->rnh_flags & 0x10, 0);
  ASSERT_EQ(procs->nhrequest(nullptr, vf, 2, 0, 0, nullptr, 0, 0, 7, &flags, nullptr, &flood), 0);
  ASSERT_NE(flood, nullptr);
  EXPECT_NE(flood, known);
  EXPECT_EQ(flood->rnh_flags & 0x10, 0x10);
  EXPECT_EQ(flags, 0x10u);
  rnh_t *again = nullptr;
  // A repeated request returns the same next hop instead of a second one, and the flags pointer
  // may be null.
  ASSERT_EQ(procs->nhrequest(nullptr, vf, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &again), 0);
  EXPECT_EQ(again, flood);

  // The rewrite: the peer's decapsulation cookie, 0x80 and the peer's
  // code (3 for Ethernet), which the flagged next hop ORs with 0x10.
  const bytes head = {static_cast<uint8_t>(encap(v) >> 8), static_cast<uint8_t>(encap(v)), 0x80, 3};
  void *rw = nullptr;
  // The second argument selects which rewrite is wanted. 0 and 2 give the 4-byte header, while 1
  // and 3 have none and give length 0.
  ASSERT_EQ(procs->getrewrite(known, 0, &rw), 4);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + 4), head);
  ASSERT_EQ(procs->getrewrite(flood, 2, &rw), 4);
  EXPECT_EQ(static_cast<uint8_t *>(rw)[3], 0x13);
  // The pointer starts out non-null, so the null below proves that it was cleared along with the
  // zero length.
  rw = &rw;
  EXPECT_EQ(procs->getrewrite(known, 3, &rw), 0);
  EXPECT_EQ(rw, nullptr);
  EXPECT_EQ(procs->getrewrite(known, 1, &rw), 0);

  // Output puts the header in front of the frame, in place or in a new buffer.
  std::vector<bytes> &out = sent_frames();
  out.clear();
  auto saved = dev_.ed_ifd.ifd_ops.output;
  dev_.ed_ifd.ifd_ops.output = capture_output;
  const bytes fr(60, 0x5a);
  struct mbuf *m = m_devget(fr.data(), static_cast<int>(fr.size()), 0, 0, nullptr);
  ASSERT_EQ(known->rnh_output(known, m, 0), 0);
  // m_adj drops the four zero bytes from the front but leaves their space in the buffer. That is
  // just the size of the tunnel header, so this frame has room for it in place.
  bytes spaced(4, 0);
  spaced.insert(spaced.end(), fr.begin(), fr.end());
  struct mbuf *room = m_devget(spaced.data(), static_cast<int>(spaced.size()), 0, 0, nullptr);
  m_adj(room, 4);
  ASSERT_EQ(flood->rnh_output(flood, room, 0), 0);
  dev_.ed_ifd.ifd_ops.output = saved;
  ASSERT_EQ(out.size(), 2u);
  bytes want = head;
  want.insert(want.end(), fr.begin(), fr.end());
  EXPECT_EQ(out[0], want);
  want[3] = 0x13;
  EXPECT_EQ(out[1], want);

  // Information.
  struct if_idx_obj objs[4] = {};
  EXPECT_EQ(lt_iffinfo(IFOP_ADD, vf, nullptr, objs), 0);
  // The entry at index 2 has kind 5 and carries the index of the known-unicast next hop.
  EXPECT_EQ(objs[2].io_kind, 5u);
  EXPECT_EQ(objs[2].io_value, known->rnh_index);
  for (int learning : {0, 1}) {
    SCOPED_TRACE(learning);
    vpls_user_learning_on = learning;
    struct mbuf *list = nullptr;
    // The list starts with a message header, because the append form of the information adds its
    // TLVs behind one and raises info_count in it.
    ASSERT_NE(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR), nullptr);
    ifd_devinfo_buf append{&list, 0, IFINFO_APPEND};
    ASSERT_EQ(lt_iffinfo(IFOP_ADD, vf, &append, nullptr), 0);
    const struct rts_hdr *hdr = mtod(list, struct rts_hdr *);
    ASSERT_GT(hdr->info_count, 0u) << "the family's TLVs";
    // The MAC record, type 196, leads the list only while learning is on. With learning off the
    // list still has entries, but starts with another type.
    EXPECT_EQ(hdr->info[0]->type == 196, learning == 1);
    if (learning) EXPECT_EQ(bytes(hdr->info[0]->u.ifftlv_mac_addr.mac, hdr->info[0]->u.ifftlv_mac_addr.mac + 6), mac(e));
    rtsm_mbuf_free(list);
  }
  // The switch is global and off is what the other tests expect.
  vpls_user_learning_on = 0;
}

TEST_F(ltif, BrokenMacBookkeepingPanics) {
  ifl_t *a = unit({1, 14, 2, {}});
  ifl_t *b = unit({2, 14, 1, {}});
  // Both units got their MACs when they paired, so a further request finds one in place and
  // panics. The panic happens in the death test's child process; the pair here stays intact.
  EXPECT_DEATH((void)lt_ifl_alloc_mac_addr(a, b, 6), "MAC addr already allocated");
  ifl_t *e = unit({3, 14, 4, {}});
  ifl_t *v = unit({4, 49, 3, {}});
  iff_t *vf = family(v, kAfVpls, 0, 0, 9);
  ASSERT_NE(mac(e), bytes{});
  // There are 32 offsets, so 40 lies outside the range. The true value is put back as 0, the first
  // offset of instance 9, so that TearDown can release it.
  lt_of(e)->lt_mac_off = 40;
  EXPECT_DEATH(lt_ifl_free_mac_addr(e, v), "offset out of bound");
  lt_of(e)->lt_mac_off = 0;
  // SetUp makes tables for 5 and 9 only, so 10 names an instance with no MAC bookkeeping. The
  // family must get its real instance back before TearDown frees the offset.
  vf->iff_rtb_id = 10;
  EXPECT_DEATH(lt_ifl_free_mac_addr(e, v), "no MAC allocation instance");
  vf->iff_rtb_id = 9;
}

// ---- input and information ----

TEST_F(ltif, InputGoesToTheLayerOfTheReceivingUnitsEncapsulation) {
  // The two units are peers of different kinds, which shows that the layer follows the unit a
  // packet arrives on and not its peer.
  ifl_t *f = unit({1, 13, 2, sdl({0x18, 0x41})});
  ifl_t *e = unit({2, 39, 1, {}});
  auto packet = [](uint32_t rcvif) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 20;
    memset(mtod(m, uint8_t *), 0, 20);
    m->m_pkthdr.rcvif = rcvif;
    return m;
  };
  EXPECT_EQ(lt_input(&dev_.ed_ifd, packet(f->ifl_index)), 0);
  EXPECT_EQ(lt_input(&dev_.ed_ifd, packet(e->ifl_index)), 0);
  // An index that names no unit is refused, and the record below then holds just the two packets
  // that were delivered.
  EXPECT_EQ(lt_input(&dev_.ed_ifd, packet(999999)), ENETDOWN);
  EXPECT_EQ(handed, (std::vector<std::string>{"fr_input " + std::to_string(f->ifl_index),
                                              "ether_input " + std::to_string(e->ifl_index)}));
}

TEST_F(ltif, InformationNamesThePeerCookiesAndMacOffset) {
  ifl_t *a = unit({1, 14, 2, {}});
  ifl_t *b = unit({2, 14, 1, {}});
  uint8_t buf[128] = {};
  ifd_devinfo_buf win{buf, 0, IFINFO_TLVS};
  ASSERT_EQ(lt_iflinfo(IFOP_ADD, b, &win), 0);
  uint32_t peer;
  // The peer's number sits at byte 4, behind its record header, and the 12-byte objects start at
  // byte 12. idb_len comes back as the bytes written: 12 + 4 * 12 = 60 for four objects.
  memcpy(&peer, buf + 4, 4);
  EXPECT_EQ(peer, 1u);
  std::vector<if_idx_obj> objs((win.idb_len - 12) / 12);
  memcpy(objs.data(), buf + 12, objs.size() * 12);
  ASSERT_EQ(objs.size(), 4u);
  // Cookies are reported under TUN_COOKIE_MASK, so the expected values are masked the same way
  // before they are compared.
  EXPECT_EQ(objs[0].io_value, static_cast<uint32_t>(decap(a) & TUN_COOKIE_MASK)) << "encapsulation: the peer's";
  EXPECT_EQ(objs[1].io_value, static_cast<uint32_t>(decap(b) & TUN_COOKIE_MASK));
  EXPECT_EQ(objs[2].io_slot, 7u);
  EXPECT_EQ(objs[2].io_value, 1u);
  EXPECT_EQ(objs[3].io_slot, 8u);
  EXPECT_EQ(objs[3].io_value, 1u) << "base + 1";
}

// A VPLS peer's next hop is named for an attachment circuit or a
// bridge-core family only.
TEST_F(ltif, InformationNamesAVplsPeersNextHopForACircuitOrABridgeCore) {
  ifl_t *e = unit({1, 14, 2, {}});
  ifl_t *v = unit({2, 49, 1, {}});
  iff_t *vf = family(v, kAfVpls, 0, 0, 5);
  ASSERT_NE(vf, nullptr);
  ASSERT_NE(vf->iff_own_nh, nullptr);
  struct vpls_iff_aux *aux = vpls_iff_aux_table(v->ifl_index);
  ASSERT_NE(aux, nullptr);
  // The information is built anew on every call, so each use below sees the state just set. It
  // returns the slot and value of every object.
  auto ids = [&] {
    uint8_t buf[128] = {};
    ifd_devinfo_buf win{buf, 0, IFINFO_TLVS};
    EXPECT_EQ(lt_iflinfo(IFOP_ADD, e, &win), 0);
    std::vector<if_idx_obj> objs((win.idb_len - 12) / 12);
    memcpy(objs.data(), buf + 12, objs.size() * 12);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const if_idx_obj &o : objs) out.emplace_back(o.io_slot, o.io_value);
    return out;
  };
  const std::pair<uint32_t, uint32_t> nh{5u, vf->iff_own_nh->rnh_index};
  EXPECT_EQ(aux->viff_ce_facing, 1) << "a logical tunnel's VPLS family faces a circuit";
  EXPECT_EQ(ids().back(), nh);
  // With the circuit side switched off and no bridge-core flag the next hop must vanish from the
  // list. Setting the 0x8000000 flag alone brings it back.
  aux->viff_ce_facing = 0;
  for (const auto &id : ids()) EXPECT_NE(id.first, 5u) << "neither a circuit nor a bridge core";
  vf->iff_flags |= 0x8000000;
  EXPECT_EQ(ids().back(), nh);
  // The mask is built in 64 bits, so clearing this one bit leaves the upper half of the flags as
  // it was.
  vf->iff_flags &= ~uint64_t{0x8000000};
  aux->viff_ce_facing = 1;
}

// ---- families ----

TEST_F(ltif, FamilyMtusFollowTheUnitsLayerTwoHeader) {
  ifl_t *fr = unit({1, 10, 2, sdl({0x18, 0x41})});
  ifl_t *fr4 = unit({3, 11, 4, sdl({0x18, 0x40, 0x00, 0x01})});
  ifl_t *eth = unit({5, 57, 6, vlan(7)});
  ifl_t *plain = unit({7, 14, 8, {}});
  struct row {
    ifl_t *l;
    unsigned af;
    uint32_t mtu, flags, want;
  };
  // The 1500 loses the layer-2 header: 4 bytes for frame relay with a 2-byte address (1496), 6
  // with a 4-byte one (1494), 14 for Ethernet (1486) and 18 with a VLAN tag (1482). ISO over the
  // tagged unit loses 3 more (1479) and labels 12 more (1470).
  const row rows[] = {
      {fr, kAfInet, 0, 0, 1496},      {fr, kAfIso, 0, 0, 1496},         {fr, kAfInet6, 0, 0, 1496},
      {fr, kAfTag, 0, 0, 1478},       {fr4, kAfInet, 0, 0, 1494},       {fr4, kAfTag, 0, 0x800, 1400},
      {eth, kAfInet, 0, 0, 1482},     {eth, kAfIso, 0, 0, 1479},        {eth, kAfTag, 0, 0, 1470},
      {plain, kAfInet, 0, 0, 1486},   {plain, kAfIso, 9000, 0x800, 9000}, {plain, kAfTag, 0, 0x800, 0xffffffff},
  };
  for (const row &r : rows) {
    iff_t *f = nullptr;
    // Flag 0x800 marks a configured MTU, which is taken as asked, even 9000 on a 1500 unit. For
    // the row that wants 1400 the expression passes 1400 as the request; the row that wants
    // 0xffffffff passes 0 unchanged.
    ASSERT_EQ(add_family(r.l, r.af, &f, r.flags & 0x800 && r.mtu == 0 && r.want != 0xffffffff ? r.want : r.mtu,
                         r.flags),
              0)
        << r.l->ifl_subunit << " af " << r.af;
    EXPECT_EQ(f->iff_mtu, r.want) << r.l->ifl_subunit << " af " << r.af;
  }
  EXPECT_EQ(lt_iff_l2hdr_len(fr, kAfInet, 0), 4);
  // The encapsulation is written straight into the unit, because an add with kind 12 is refused.
  // It is set back to 10 before the MTU change below recomputes the families from it.
  lt_of(fr)->lt_tu.tu_ifl.ifl_encap = 12;
  EXPECT_EQ(lt_iff_l2hdr_len(fr, kAfInet, 0), 6) << "PPP over frame relay: 1500 gives 1494";
  lt_of(fr)->lt_tu.tu_ifl.ifl_encap = 10;

  // A unit MTU change moves every derived family MTU.
  iff_t *inet = iff_find(fr, kAfInet);
  ASSERT_EQ(change(fr, 0, {}, 1400), 0);
  EXPECT_EQ(fr->ifl_mtu, 1400u);
  // The same differences apply to the new unit MTU: 1400 - 4 = 1396 for IPv4 and 1400 - 22 = 1378
  // for labels, as 1500 gave 1496 and 1478.
  EXPECT_EQ(inet->iff_mtu, 1396u);
  EXPECT_EQ(iff_find(fr, kAfTag)->iff_mtu, 1378u);
}

TEST_F(ltif, FamilyRequestsAreRefusedByKindAndLeaveNothing) {
  ifl_t *fr = unit({1, 10, 2, sdl({0x18, 0x41})});
  ifl_t *eth = unit({3, 14, 4, {}});
  ifl_t *xc = unit({5, 27, 6, vlan(5)});
  ifl_t *plain = unit({7, 45, 8, {}});
  // This family must exist before the rows run, as the row for a second IPv4 counts on it. It is
  // also the one family the lookups may find afterwards.
  iff_t *f = family(eth, kAfInet);
  ASSERT_NE(f, nullptr);
  struct row {
    const char *what;
    ifl_t *l;
    unsigned af;
    uint32_t mtu;
    uint16_t rtb;
    int error;
  };
  const row rows[] = {
      {"MTU 60", fr, kAfInet, 60, 0, EINVAL},
      {"IPv6 on Ethernet", eth, kAfInet6, 0, 0, EPFNOSUPPORT},
      {"a second IPv4", eth, kAfInet, 0, 0, EISCONN},
      {"VPLS on frame relay", fr, kAfVpls, 0, 5, EINVAL},
      {"VPLS without a table", fr, kAfVpls, 0, 0, EINVAL},
      {"IPv4 on a cross-connect", xc, kAfInet, 0, 0, EINVAL},
      {"any family on kind 45", plain, kAfInet, 0, 0, EINVAL},
      {"family 99", fr, 99, 0, 0, EPROTONOSUPPORT},
  };
  for (const row &r : rows) {
    iffconfig_req q{};
    q.ifr_af = static_cast<uint8_t>(r.af);
    q.ifr_mtu = r.mtu;
    q.ifr_rtb_id = r.rtb;
    iff_t *out = nullptr;
    // The call bypasses add_family, so nothing is noted for TearDown; a refused request has to
    // clean up after itself.
    EXPECT_EQ(lt_iffconfig(r.l, nullptr, IFOP_ADD, &q, &out, 0), r.error) << r.what;
    EXPECT_EQ(iff_find(r.l, r.af), r.l == eth && r.af == kAfInet ? f : nullptr) << r.what;
  }
  const std::string want = "af 50, encap 10 is not supported on lt-1/2/0.1\n";
  bool logged = false;
  // The whole line must match, including the unit's name, made of the device name and the
  // sub-unit: lt-1/2/0 and 1 give lt-1/2/0.1.
  for (const auto &l : kmem::log()) logged |= l.second == want;
  EXPECT_TRUE(logged);
  iffconfig_req q{};
  iff_t *out = nullptr;
  EXPECT_EQ(lt_iffconfig(eth, f, 9, &q, &out, 0), EOPNOTSUPP);
}

// An IPv4 family of a routed Ethernet unit borrows its addresses as an
// Ethernet family does: named and preferred, the donor's address is its
// source until the preference is withdrawn.
TEST_F(ltif, AnUnnumberedFamilyTakesTheDonorAddressItPrefersAsItsSource) {
  ifl_t *a = unit({1, 14, 2, {}});
  ifl_t *c = unit({3, 14, 4, {}});
  iff_t *donor = family(a, kAfInet);
  ASSERT_NE(donor, nullptr);
  uint32_t local = 0x0301050a, net = 0x0001050a;  // 10.1.5.3/24, network order
  ifa_t *ifa = nullptr;
  ASSERT_EQ(donor->iff_procs->ifarequest(donor, IFOP_ADD, 24, &net, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr,
                                         24, 0, &ifa),
            0);
  // The donor record and the preferred-source record of the request.
  uint8_t data[IN_ETHER_DONOR_TLV_LEN + IN_ETHER_PREFERRED_TLV_LEN] = {};
  // A record's first word holds the type in its low bits and the length, counted in 4-byte words,
  // in its top byte.
  uint32_t head = IN_ETHER_TLV_DONOR | (IN_ETHER_DONOR_TLV_LEN / 4) << 24;
  const uint32_t donor_index = a->ifl_index;
  const uint16_t plen = 24, count = 3;
  // The donor record names the unit at byte 4, the prefix length at 68, a count at 70 and the
  // prefix from 72. A /24 needs just three prefix bytes, so three are copied.
  memcpy(data, &head, 4);
  memcpy(data + 4, &donor_index, 4);
  memcpy(data + 68, &plen, 2);
  memcpy(data + 70, &count, 2);
  memcpy(data + 72, &net, 3);
  // The second record follows directly behind the first, so its offset is the first one's full
  // length. The 1 in its fifth byte asks for the donor's address to be preferred.
  head = IN_ETHER_TLV_PREFERRED | (IN_ETHER_PREFERRED_TLV_LEN / 4) << 24;
  memcpy(data + IN_ETHER_DONOR_TLV_LEN, &head, 4);
  data[IN_ETHER_DONOR_TLV_LEN + 4] = 1;
  struct ifd_devinfo_buf info = {data, sizeof data, IFINFO_TLVS};
  iff_t *borrower = nullptr;
  ASSERT_EQ(add_family(c, kAfInet, &borrower, 0, 0, 0, &info), 0);
  EXPECT_EQ(borrower->iff_procs, &in_lt_ether_linkprocs);
  EXPECT_TRUE(borrower->iff_flags & IFFF_UNNUMBERED);
  struct in_addr src = {};
  EXPECT_TRUE(arp_iff_preferred_source(borrower, &src));
  // The source is the donor's own address, not the network address that the record carried.
  EXPECT_EQ(src.s_addr, local);
  arp_iff_clear_preferred_source(borrower);
  EXPECT_FALSE(arp_iff_preferred_source(borrower, &src));
  ASSERT_EQ(donor->iff_procs->ifarequest(donor, IFOP_DELETE, 0, nullptr, 32, &local, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, 0, &ifa),
            0);
  // The borrower is removed here, after the donor has lost its address, so its delete must work
  // without that address.
  remove_family(borrower);
}

TEST_F(ltif, HardDownFollowsThePeersFamily) {
  ifl_t *a = unit({1, 10, 2, sdl({0x18, 0x41})});
  iff_t *fa = family(a, kAfInet);
  // Bit 0x4 is the hard-down state of a family. Between units of the same encapsulation it stays
  // set until the peer has a family of the same kind, and it comes back when that family goes.
  EXPECT_TRUE(fa->iff_flags & 0x4) << "no peer";
  ifl_t *b = unit({2, 10, 1, sdl({0x18, 0x51})});
  EXPECT_TRUE(fa->iff_flags & 0x4) << "the peer has no IPv4";
  iff_t *fb = family(b, kAfInet);
  EXPECT_FALSE(fa->iff_flags & 0x4);
  EXPECT_FALSE(fb->iff_flags & 0x4);
  remove_family(fb);
  EXPECT_TRUE(fa->iff_flags & 0x4) << "the peer family went";

  // A peer of another encapsulation: up whatever its families.
  ifl_t *c = unit({3, 10, 4, sdl({0x18, 0x61})});
  // Encapsulation 14 differs from c's 10, so families are not matched one to one, and ISO comes up
  // although this unit has no family at all.
  unit({4, 14, 3, {}});
  iff_t *fc = family(c, kAfIso);
  EXPECT_FALSE(fc->iff_flags & 0x4);
}

TEST_F(ltif, ACrossConnectDeleteDownsEveryPeerFamily) {
  ifl_t *x = unit({1, 13, 2, sdl({0x18, 0x41})});
  ifl_t *p = unit({2, 10, 1, sdl({0x18, 0x51})});
  iff_t *inet = family(p, kAfInet), *iso = family(p, kAfIso);
  iff_t *ccc = family(x, kAfCcc);
  // A cross-connect has no partner of its own kind on the other unit, and all three families are
  // up. While it exists it keeps IPv4 and ISO on the peer up, and its delete takes both down.
  EXPECT_FALSE(ccc->iff_flags & 0x4);
  EXPECT_FALSE(inet->iff_flags & 0x4);
  EXPECT_FALSE(iso->iff_flags & 0x4);
  remove_family(ccc);
  EXPECT_TRUE(inet->iff_flags & 0x4);
  EXPECT_TRUE(iso->iff_flags & 0x4);
}

// An engine gets a unit's circuit or VPLS family only after the unit's
// peer; other families do not wait for it.
TEST_F(ltif, ACircuitFamilyReachesAnEngineAfterItsPeerUnit) {
  // The callbacks do nothing, because the test reads the client by hand. The table is static so
  // that the registered pointer outlives the test.
  static const rts_ifstate_client_methods quiet = {nullptr, [](struct rts_ifcl **, uint64_t *) {},
                                                   [](struct rts_ifcl **) {}};
  // Client types are registered once per process, so a type that is already there is left alone.
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  struct rts_ifcl *engine = nullptr;
  const uint64_t kinds = (1ull << RTS_IFSTATE_IFD) | (1ull << RTS_IFSTATE_IFL) | (1ull << RTS_IFSTATE_IFF);
  ASSERT_EQ(rts_ifstate_client_open(&engine, IFSTATE_CLIENT_PFE_PEER, kinds, 0, 0, 0, "fe"), 0);
  // Reads until nothing is left, giving each state back after noting its type. The order of the
  // types is what the test is about.
  auto read = [engine] {
    std::vector<int> types;
    while (struct rts_ifstate *r = rts_ifstate_get_next(engine)) {
      types.push_back(r->rts_ifs_ident.type);
      rts_ifstate_dispose(r, engine);
    }
    return types;
  };
  ifl_t *x = unit({1, 13, 2, sdl({0x18, 0x41})});
  ifl_t *p = unit({2, 10, 1, sdl({0x18, 0x51})});
  iff_t *ccc = family(x, kAfCcc);
  iff_t *inet = family(p, kAfInet);
  // Making the units and families has already queued changes. They are drained first, so the next
  // read returns only the two made on purpose.
  read();
  rts_iff_ifstate_change(ccc);
  rts_ifl_ifstate_change(p, 1);  // the peer changes after the family
  // The family was changed first and would come first in plain queue order. It is held back until
  // its peer unit has been handed over, which reverses the two.
  EXPECT_EQ(read(), (std::vector<int>{RTS_IFSTATE_IFL, RTS_IFSTATE_IFF})) << "the circuit family waits";
  rts_iff_ifstate_change(inet);
  rts_ifl_ifstate_change(x, 1);
  EXPECT_EQ(read(), (std::vector<int>{RTS_IFSTATE_IFF, RTS_IFSTATE_IFL})) << "an IPv4 family does not";
  rts_ifstate_client_close(engine);
}

TEST_F(ltif, FamilyFlag8RetypesTheAddressRoutes) {
  const uint8_t own[4] = {10, 9, 9, 1}, net[4] = {10, 9, 9, 0};
  struct row {
    unit_spec u;
    uint16_t plen;
  };
  // One frame-relay and one Ethernet unit are used, with prefix lengths of 30 and 24, so the
  // retyping is checked for both kinds of link.
  const row rows[] = {{{1, 10, 2, sdl({0x18, 0x41})}, 30}, {{3, 14, 4, {}}, 24}};
  for (const row &r : rows) {
    ifl_t *l = unit(r.u);
    iff_t *f = family(l, kAfInet);
    ifa_t *a = nullptr;
    ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_ADD, r.plen, const_cast<uint8_t *>(net), IN_HOST_BITS,
                                       const_cast<uint8_t *>(own), 0, nullptr, 0, nullptr, 0, nullptr, r.plen, 0, &a),
              0)
        << r.u.encap;
    auto *dest = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
    // The address owns a next hop for its destination, and the route is reached through that. Both
    // links are asserted, since the checks below follow them.
    ASSERT_NE(dest, nullptr) << r.u.encap;
    ASSERT_NE(dest->rnh_rt, nullptr) << r.u.encap;
    const uint8_t up = dest->rnh_rt->rt_type;
    // A change request replaces the flag word, so 0x8 sets the flag and 0 withdraws it. The route
    // type goes to 10 and then to 7.
    auto flags = [&](uint32_t w) {
      iffconfig_req q{};
      q.ifr_af = kAfInet;
      q.ifr_flags[0] = w;
      iff_t *out = nullptr;
      return lt_iffconfig(l, f, IFOP_CHANGE, &q, &out, 0);
    };
    ASSERT_EQ(flags(0x8), 0);
    EXPECT_TRUE(f->iff_flags & 0x8) << r.u.encap;
    EXPECT_EQ(dest->rnh_rt->rt_type, 10) << r.u.encap;
    ASSERT_EQ(flags(0), 0);
    EXPECT_EQ(dest->rnh_rt->rt_type, 7) << r.u.encap << " was " << int{up};
    // Both rows use the same addresses, so this one is deleted before the next unit gets it.
    ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_DELETE, r.plen, const_cast<uint8_t *>(net), IN_HOST_BITS,
                                       const_cast<uint8_t *>(own), 0, nullptr, 0, nullptr, 0, nullptr, r.plen, 0, &a),
              0);
  }
}

TEST_F(ltif, TheFrameRelayRewriteLeadsWithBothTunnelHeaders) {
  ifl_t *a = unit({1, 10, 2, sdl({0x18, 0x41})});
  ifl_t *b = unit({2, 14, 1, {}});
  iff_t *f = family(a, kAfInet);
  ASSERT_EQ(f->iff_procs->getrewrite, lt_iff_fr_getrewrite);
  // A bare next hop on the stack is enough: the rewrite is worked out from the family and the next
  // hop's type.
  rnh_t nh{};
  nh.rnh_iff = f;
  nh.rnh_type = RNH_UNICAST;
  void *out = nullptr;
  ASSERT_EQ(lt_iff_fr_getrewrite(&nh, 2, &out), 10);
  const auto *rw = static_cast<const uint8_t *>(out);
  // Ten bytes: the sending unit's own cookie with 0x80 and code 1 for encapsulation 10, the peer's
  // cookie with 0x80 and code 3 for encapsulation 14, then the 2-byte frame-relay address.
  EXPECT_EQ(bytes(rw, rw + 10), (bytes{static_cast<uint8_t>(decap(a) >> 8), static_cast<uint8_t>(decap(a)), 0x80, 1,
                                      static_cast<uint8_t>(decap(b) >> 8), static_cast<uint8_t>(decap(b)), 0x80, 3,
                                      0x18, 0x41}));
  EXPECT_EQ(lt_iff_fr_getrewrite(&nh, 2, nullptr), 10) << "the length alone";
  // Request 0 gives the address without any tunnel header, and request 1 gives nothing and clears
  // the pointer, which was preset to a non-null value to show it.
  ASSERT_EQ(lt_iff_fr_getrewrite(&nh, 0, &out), 2);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + 2), (bytes{0x18, 0x41}));
  out = &nh;
  EXPECT_EQ(lt_iff_fr_getrewrite(&nh, 1, &out), 0);
  EXPECT_EQ(out, nullptr);
  // IPv6 families hand it only for unicast next hops.
  iff_t *f6 = family(a, kAfInet6);
  ASSERT_EQ(f6->iff_procs->getrewrite, lt_iff_fr_getrewrite);
  nh.rnh_iff = f6;
  EXPECT_EQ(lt_iff_fr_getrewrite(&nh, 2, nullptr), 10);
  // Only the type differs from the call above: the same IPv6 family gives 10 bytes for a unicast
  // next hop and 0 for one still being resolved.
  nh.rnh_type = RNH_RESOLVE;
  EXPECT_EQ(lt_iff_fr_getrewrite(&nh, 2, nullptr), 0);
}

TEST_F(ltif, TheEthernetHeaderCarriesTheUnitsMacAndVlan) {
  ifl_t *a = unit({1, 57, 2, vlan(0x123)});
  unit({2, 14, 1, {}});
  const uint8_t dst[6] = {1, 2, 3, 4, 5, 6};
  uint8_t buf[18];
  // 6 bytes of destination, 6 of the unit's MAC, then 0x8100 and VLAN 0x0123, and a 2-byte type
  // left at zero for the caller: 18 in all.
  ASSERT_EQ(lt_ether_hdr_build(buf, a, dst), 18);
  EXPECT_EQ(bytes(buf, buf + 18), (bytes{1, 2, 3, 4, 5, 6, 0x00, 0x11, 0x22, 0x33, 0x44, 0x50, 0x81, 0x00, 0x01, 0x23,
                                        0, 0}));
  ifl_t *c = unit({3, 14, 4, {}});
  // Without a VLAN the header is 14 bytes. A null destination and an absent MAC are both written
  // as zeros, so no old bytes of buf remain.
  ASSERT_EQ(lt_ether_hdr_build(buf, c, nullptr), 14);
  EXPECT_EQ(bytes(buf, buf + 14), bytes(14, 0)) << "no peer, no MAC";
}

// ---- the engine's loop, decoded by tshark ----

namespace {
// An IPv4 datagram of protocol 253 from 10.0.0.1 to 10.0.0.2 with its
// checksum.
bytes datagram(uint8_t id) {
  // The total length 28 is a 20-byte header and 8 bytes of payload. The checksum is computed while
  // its own field is still zero and then stored in bytes 10 and 11.
  bytes d = {0x45, 0, 0, 28, 0, id, 0, 0, 64, 253, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  ipt::put16(&d[10], ipt::cksum(d.data(), 20));
  return d;
}
std::string mac_text(const bytes &m) {
  // Six pairs of digits, five colons and the terminating null make 18.
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}
}  // namespace

TEST_F(ltif, FramesLoopedBetweenUnitsDecodeInTsharkFromTheDevicesTap) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // Frame relay: DLCI 100 (18 41) on both units; Ethernet: two routed units.
  ifl_t *fa = unit({1, 10, 2, sdl({0x18, 0x41})});
  ifl_t *fb = unit({2, 10, 1, sdl({0x18, 0x41})});
  ifl_t *ea = unit({3, 14, 4, {}});
  ifl_t *eb = unit({4, 14, 3, {}});
  std::vector<bytes> fr_tap, eth_tap;
  for (ifl_t *from : {fa, fb}) {
    iff_t *f = family(from, kAfInet);
    rnh_t nh{};
    nh.rnh_iff = f;
    nh.rnh_type = RNH_UNICAST;
    void *addr = nullptr;
    // Request 0 returns the frame-relay address alone; the tunnel header is added by wire.
    ASSERT_EQ(lt_iff_fr_getrewrite(&nh, 0, &addr), 2);
    bytes l2(static_cast<uint8_t *>(addr), static_cast<uint8_t *>(addr) + 2);
    l2.insert(l2.end(), {0x03, 0xcc});  // UI, NLPID IPv4
    // The datagram's id is the sender's sub-unit, so the ids 1 to 4 in tshark's output tell which
    // unit sent each frame.
    ASSERT_EQ(engine_loop(wire(from, l2, datagram(static_cast<uint8_t>(from->ifl_subunit)))), "") << from->ifl_subunit;
  }
  for (ifl_t *from : {ea, eb}) {
    uint8_t l2[14];
    ASSERT_EQ(lt_ether_hdr_build(l2, from, lt_ifl_mac(lt_peer(from))), 14);
    // The type field was left at zero, so setting its first byte makes it 0x0800, IPv4.
    l2[12] = 0x08;
    ASSERT_EQ(engine_loop(wire(from, bytes(l2, l2 + 14), datagram(static_cast<uint8_t>(from->ifl_subunit)))), "")
        << from->ifl_subunit;
  }
  ASSERT_EQ(tap_.size(), 4u);
  // The frames arrive crossed over: what fa sends is received by fb, and so on for every sender.
  EXPECT_EQ(handed, (std::vector<std::string>{"fr_input " + std::to_string(fb->ifl_index),
                                              "fr_input " + std::to_string(fa->ifl_index),
                                              "ether_input " + std::to_string(eb->ifl_index),
                                              "ether_input " + std::to_string(ea->ifl_index)}))
      << "each frame enters the peer unit";
  EXPECT_EQ(handed_frames, tap_) << "the input takes what the tap shows";
  // The tap keeps sending order, so the first two frames are frame relay and the last two
  // Ethernet. They must be split, because a capture file has a single link type: 107 for frame
  // relay and 1 for Ethernet.
  fr_tap.assign(tap_.begin(), tap_.begin() + 2);
  eth_tap.assign(tap_.begin() + 2, tap_.end());

  // The process id keeps test runs that overlap from writing to the same files.
  const std::string base = "/tmp/ltif_" + std::to_string(getpid());
  ASSERT_TRUE(ipt::write_pcap(base + "_fr.pcap", 107, fr_tap));
  ASSERT_TRUE(ipt::write_pcap(base + "_eth.pcap", 1, eth_tap));
  const std::string fr = ipt::tshark_fields(base + "_fr.pcap", "", "-e fr.dlci -e ip.src -e ip.dst -e ip.id");
  const std::string eth =
      ipt::tshark_fields(base + "_eth.pcap", "", "-e eth.src -e eth.dst -e ip.src -e ip.dst -e ip.id");
  const std::string expert = ipt::tshark_expert(base + "_fr.pcap") + ipt::tshark_expert(base + "_eth.pcap");
  // The files go before the results are compared, so a mismatch does not leave them behind.
  unlink((base + "_fr.pcap").c_str());
  unlink((base + "_eth.pcap").c_str());
  EXPECT_EQ(fr, "100\t10.0.0.1\t10.0.0.2\t0x0001\n100\t10.0.0.1\t10.0.0.2\t0x0002\n");
  const std::string ma = mac_text(mac(ea)), mb = mac_text(mac(eb));
  EXPECT_NE(ma, mb);
  EXPECT_EQ(eth, ma + "\t" + mb + "\t10.0.0.1\t10.0.0.2\t0x0003\n" + mb + "\t" + ma + "\t10.0.0.1\t10.0.0.2\t0x0004\n");
  // A text starting with "(tshark" would stand for a check that did not run, and such a text would
  // also contain no "Malformed".
  EXPECT_EQ(expert.find("(tshark"), std::string::npos) << "the expert check ran: " << expert;
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;

  // A header that names no unit, or the wrong code, stays in the engine.
  bytes bad = wire(ea, bytes(14, 0), datagram(9));
  // The code of the peer, 3, becomes 2, which its encapsulation does not match. The second change
  // alters the cookie by 0x4000, so no unit is found. Neither frame may reach the tap.
  bad[3] ^= 0x01;
  EXPECT_NE(engine_loop(bad), "");
  bad[0] ^= 0x40;
  EXPECT_NE(engine_loop(bad), "");
  EXPECT_EQ(tap_.size(), 4u);
}

TEST_F(ltif, TheEnginesUnitAddressCarriesTheEthernetHeaderTowardsThePeersMac) {
  ifl_t *a = unit({1, 14, 2, {}});
  ifl_t *b = unit({2, 14, 1, {}});
  uint8_t buf[64], len = 0;
  ASSERT_EQ(if_pfe_tun_ifl_get_addr(a, &len, buf), 0);
  // The Ethernet header of 14 bytes follows 8 leading bytes, so the destination is at 8 and the
  // source at 14.
  ASSERT_EQ(len, 8 + 14);
  EXPECT_EQ(bytes(buf + 8, buf + 14), mac(b)) << "the destination is the peer unit's MAC";
  EXPECT_EQ(bytes(buf + 14, buf + 20), mac(a));
}

// A daemon's route with a label over a frame-relay unit: the label family
// builds the frame-relay MPLS header over the unit's address, and the frame
// leaves behind the tunnel header that names the peer unit. The lengths of
// address the family may hand over are 2, 3 and 4 bytes.
TEST_F(ltif, ALabelledRouteOverAFrameRelayUnitLeavesBehindTheTunnelHeader) {
  const uint8_t own[4] = {10, 9, 9, 1}, net[4] = {10, 9, 9, 0};
  const bytes dlcis[] = {{0x18, 0x41}, {0x18, 0x40, 0x01}, {0x18, 0x40, 0x00, 0x01}};
  std::vector<bytes> &out = sent_frames();
  auto saved = dev_.ed_ifd.ifd_ops.output;
  dev_.ed_ifd.ifd_ops.output = capture_output;
  uint32_t subunit = 1;
  for (const bytes &dlci : dlcis) {
    ifl_t *a = unit({subunit, 10, subunit + 1, sdl(dlci)});
    ifl_t *b = unit({subunit + 1, 10, subunit, sdl(dlci)});
    // Each DLCI length gets a fresh pair: units 1 and 2, then 3 and 4, then 5 and 6.
    subunit += 2;
    iff_t *f = family(a, kAfInet);
    (void)family(a, kAfTag);
    ifa_t *ifa = nullptr;
    ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_ADD, 30, const_cast<uint8_t *>(net), IN_HOST_BITS,
                                       const_cast<uint8_t *>(own), 0, nullptr, 0, nullptr, 0, nullptr, 30, 0, &ifa),
              0);
    // The route request as the routing socket decodes it: 10.20.0.0/16
    // through 10.9.9.2 on the unit, pushing label 700.
    struct rnh_tag push {};
    push.tagt_op = TAG_OUTPUT_PUSH;
    push.tagt_mode = 0x10;
    tag_set_label(&push, 0, 700);
    // The gateway is an IPv4 socket address of 8 bytes: length, family, two zero bytes and
    // 10.9.9.2. The prefix has just the two bytes that 16 bits need.
    uint8_t prefix[2] = {10, 20}, gw[8] = {8, kAfInet, 0, 0, 10, 9, 9, 2};
    struct sockaddr_idl sa = {};
    sa.addr = reinterpret_cast<struct sockaddr *>(gw);
    struct rt_msg m = {};
    m.hdr.version = RTS_RTM_VERSION;
    m.hdr.type = 2;
    m.hdr.op = RTM_OP_ADD;
    m.table = f->iff_rtb_id;
    m.af = kAfInet;
    m.rt_f5 = RTT_USER;
    m.nh_type = RNH_UNICAST;
    m.dest = {16, prefix, sizeof prefix};
    m.out.idx = a->ifl_index;
    m.gw = &sa;
    m.gw_count = 1;
    m.tag = reinterpret_cast<uint8_t *>(&push);
    m.tag_len = sizeof push;
    // The control block of a daemon's routing socket, with every right.
    struct rtcb rp = {};
    // Without these rights the request could be refused before it reaches the route code that is
    // tested here.
    rp.rtcb_slave_perms = rp.rtcb_master_perms = 0xff;
    struct mbuf *answers = nullptr;
    ASSERT_EQ(rts_rtmproc(&m, &answers, &rp), 0) << dlci.size();
    struct rtb *rtb = rt_table_get(kAfInet, f->iff_rtb_id);
    ASSERT_NE(rtb, nullptr);
    rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, 16, prefix, 0);
    ASSERT_NE(rt, nullptr);
    // A match may also return a shorter prefix that covers the address, so the length proves that
    // this is the new route.
    ASSERT_EQ(rt->rt_plen, 16);
    rnh_t *nh = rt->rt_nh;
    ASSERT_TRUE(rnh_has_valid_tag(nh)) << dlci.size();

    out.clear();
    const bytes d = datagram(7);
    struct mbuf *pkt = m_devget(d.data(), static_cast<int>(d.size()), 0, 0, nullptr);
    ASSERT_EQ(nh->rnh_output(nh, pkt, TAGO_LOCAL), 0) << dlci.size();
    ASSERT_EQ(out.size(), 1u);
    bytes l2 = dlci;
    l2.insert(l2.end(), {0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47});  // UI, pad, SNAP for MPLS
    const bytes head = wire(a, l2, {});
    const bytes &fr = out[0];
    // With the 2-byte DLCI the head is 4 + 2 + 8 = 14 bytes; the 4-byte label and the 28-byte
    // datagram make 46.
    ASSERT_EQ(fr.size(), head.size() + 4 + d.size()) << dlci.size();
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + static_cast<long>(head.size())), head) << dlci.size();
    EXPECT_EQ(bytes(fr.begin() + static_cast<long>(head.size()) + 4, fr.end()), d);
    EXPECT_EQ(engine_loop(fr), "") << "the frame reaches the peer unit";
    EXPECT_EQ(handed.back(), "fr_input " + std::to_string(b->ifl_index));

    // The same message is sent again as a delete. The route goes first, then the address its
    // gateway was reached through, and the next round can add both again on another unit.
    m.hdr.op = RTM_OP_DELETE;
    EXPECT_EQ(rts_rtmproc(&m, &answers, &rp), 0);
    ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_DELETE, 30, const_cast<uint8_t *>(net), IN_HOST_BITS,
                                       const_cast<uint8_t *>(own), 0, nullptr, 0, nullptr, 0, nullptr, 30, 0, &ifa),
              0);
  }
  dev_.ed_ifd.ifd_ops.output = saved;
}

// ---- lt devices ----

TEST(ltif_device, AnLtDeviceCarriesPairedUnitsUntilDeleted) {
  inet_start();
  const int slots = qrv_router_max_fpc_slots;
  // The device name puts the PIC in slot 6, so the limit is raised to 8 for this test. It is
  // global and is put back at the end.
  qrv_router_max_fpc_slots = 8;
  ifmedia_t m{};
  m.ifm_porttype = 13;
  m.ifm_class = TUN_IFTYPE_PIC;
  ifdconfig_req req{};
  req.idr_media = &m;
  req.idr_index = 3950;
  ifd_t *d = nullptr;
  ASSERT_EQ(if_pfe_lt_ifdconf(nullptr, IFOP_ADD, 8, "lt-6/0/0", &req, &d), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->ifd_name, "lt-6/0/0");
  EXPECT_TRUE(lt_ifd_is_lt(d));
  EXPECT_EQ(d->ifd_media.ifd_link, LT_IFD_LINK_TYPE);
  EXPECT_EQ(d->ifd_media_type, LT_MEDIA);
  EXPECT_EQ(d->ifd_ops.iflconfig, lt_iflconfig);
  EXPECT_EQ(d->ifd_ops.iffconfig, lt_iffconfig);
  EXPECT_EQ(d->ifd_ops.input, lt_input_op);

  ifl_t *units[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    iflconfig_req r{};
    ifl_encap_rec enc{};
    enc.ier_encap = 14;
    r.ilr_encap = &enc;
    r.ilr_subunit = i + 1;
    // i = 0 makes unit 1 with peer 2, and i = 1 makes unit 2 with peer 1.
    const uint32_t peer = 2 - i;
    uint8_t tlv[8];
    const uint16_t type = LT_INFO_PEER, len = 8;
    memcpy(tlv, &type, 2);
    memcpy(tlv + 2, &len, 2);
    memcpy(tlv + 4, &peer, 4);
    ifd_devinfo_buf info{tlv, sizeof tlv, IFINFO_TLVS};
    r.ilr_info = &info;
    ASSERT_EQ(d->ifd_ops.iflconfig(d, nullptr, IFOP_ADD, &r, &units[i]), 0);
  }
  EXPECT_EQ(lt_peer(units[0]), units[1]);
  EXPECT_EQ(lt_of(units[0])->lt_tu.tu_tun.tun_cookie_base, 1024) << "a tunnel PIC's cookies";
  EXPECT_EQ(lt_of(units[0])->lt_tu.tu_tun.tun_encaps_cookie, lt_of(units[1])->lt_tu.tu_tun.tun_decaps_cookie);
  // The device refuses to go while it has units, and the refusal must come before anything is
  // taken apart: the units are still deleted through its operations below.
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), EBUSY);
  EXPECT_TRUE(lt_ifd_is_lt(d)) << "a refused delete keeps the device an lt device";
  for (ifl_t *l : units) {
    ifl_t *out = nullptr;
    ASSERT_EQ(d->ifd_ops.iflconfig(d, l, IFOP_DELETE, nullptr, &out), 0);
  }
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
  EXPECT_EQ(ifd_lookup_index(3950), nullptr);
  qrv_router_max_fpc_slots = slots;
}

TEST(ltif_device, TheOtherEngineMadePseudoDevicesCarryTheirKindsOperations) {
  inet_start();
  const int slots = qrv_router_max_fpc_slots;
  qrv_router_max_fpc_slots = 8;
  using unit_fn = int (*)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **);
  using fam_fn = int (*)(ifl_t *, iff_t *, int, iffconfig_req *, iff_t **, uint32_t);
  struct row {
    const char *prefix, *name;
    unit_fn unit;
    fam_fn fam;
    uint8_t link;
    bool add_unit;
  };
  // The ut- row has no family operation, and no unit is added for it; its device is just made,
  // checked and deleted.
  const row rows[] = {
      {"st-", "st-6/0/0", st_iflconfig, st_iffconfig, 46, true},
      {"vp-", "vp-6/0/0", vp_iflconfig, vp_iffconfig, 45, true},
      {"vt-", "vt-6/0/0", vpn_tun_iflconfig, vpn_tun_iffconfig, VT_LINK_TYPE, true},
      {"ut-", "ut-6/0/0", ut_iflconfig, nullptr, UT_LINK_TYPE, false},
  };
  // Every device gets its own index, starting above the 3950 used by the previous test.
  uint16_t index = 3960;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ifmedia_t m{};
    m.ifm_porttype = 13;
    ifdconfig_req req{};
    req.idr_media = &m;
    req.idr_index = index++;
    ifd_t *d = nullptr;
    ASSERT_EQ(if_pfe_pseudo_ifdconf(r.prefix, IFOP_ADD, static_cast<unsigned>(strlen(r.name)), r.name, &req, &d), 0);
    EXPECT_STREQ(d->ifd_name, r.name);
    EXPECT_EQ(d->ifd_ops.iflconfig, r.unit);
    EXPECT_EQ(d->ifd_ops.iffconfig, r.fam);
    EXPECT_EQ(d->ifd_media.ifd_link, r.link);
    if (r.unit == ut_iflconfig) EXPECT_EQ(d->ifd_media.ifm_class, UT_MEDIA_CLASS);
    if (r.unit == vpn_tun_iflconfig) EXPECT_EQ(d->ifd_ops.input, vpn_tun_iflinput);
    if (r.add_unit) {
      iflconfig_req u{};
      u.ilr_subunit = 0;
      ifl_t *l = nullptr;
      ASSERT_EQ(d->ifd_ops.iflconfig(d, nullptr, IFOP_ADD, &u, &l), 0);
      // As with the lt device, one remaining unit is enough to refuse the delete, which then
      // succeeds once the unit is gone.
      EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), EBUSY);
      ifl_t *gone = nullptr;
      ASSERT_EQ(d->ifd_ops.iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
    }
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
  }
  ifd_t *d = nullptr;
  ifdconfig_req req{};
  // A prefix outside the known kinds is refused with ENXIO, even though the name itself is well
  // formed.
  EXPECT_EQ(if_pfe_pseudo_ifdconf("xx-", IFOP_ADD, 8, "xx-6/0/0", &req, &d), ENXIO);
  qrv_router_max_fpc_slots = slots;
}

}  // namespace
