// The circuit and translational cross-connect over hand-made devices: the
// route lookup by unit key, frames switched to the cross-connected unit
// byte for byte, the family's own next hop with and without tags, the
// request and kernel bits of the flag words, the PPP and Cisco HDLC
// cross-connect devices with their "CCC down" frames, and the
// translational family's ARP (timer on the virtual clock, requests,
// replies, answers) and link header.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "iso_fixture.h"
#include "net/if_ether.h"
#include "net/raw_if.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netccc/ccc.h"
#include "netccc/ccc_ppp.h"
#include "netccc/tcc_ether.h"
#include "nettag/tag_var.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

namespace isolink {
// The VLAN tags of a unit, keyed by the unit. A unit without an entry counts as untagged, and
// SetUp empties the map.
extern std::map<const ifl_t *, ether_vlan_rec> vlans;
}

// Family changes announced, counted on their way.
unsigned ccc_iff_changes;
extern "C" void __real_iff_change(iff_t *iff);
// The real function still runs after the count. The counter is never reset, so a case compares its
// value before and after a call.
extern "C" void __wrap_iff_change(iff_t *iff) {
  ccc_iff_changes++;
  __real_iff_change(iff);
}

namespace ccct {

using bytes = std::vector<uint8_t>;

// The peer's and the other station's addresses differ in the last byte only, so a comparison that
// stops early would take one for the other.
constexpr uint8_t kDevMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr uint8_t kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kOtherMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr uint32_t kLocal = 0x0a000001, kRemote = 0x0a000002, kStranger = 0x0a000009;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes mac(const uint8_t *m) { return bytes(m, m + 6); }
bytes be16(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A device that keeps what it is told to send. The ifd has to stay the first member: the output
// and alarm methods get a pointer to it and cast that back to the whole structure.
struct test_dev {
  ifd_t ifd;
  uint8_t sdl[SDL_DATA + 6];
  std::vector<bytes> frames;
  std::vector<int> flags;
  std::vector<uint32_t> out_units;  // the output-unit word of each frame
  int alarm_answer = -1;  // -1: no alarm method
};

// Entry i of the three vectors belongs to the same frame. The flags and the output unit are read
// before the free, since output owns the mbuf; the bytes are copied across the whole chain.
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
int alarm_method(ifd_t *ifd, int, int, int *answer) {
  *answer = reinterpret_cast<test_dev *>(ifd)->alarm_answer;
  return 0;
}

struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

// The 28-byte address record of a translational family.
bytes addr_record(uint32_t remote, uint32_t local, const uint8_t *static_mac = nullptr) {
  // The first byte is the record's length. The neighbour's address lies at 12, ours at 16 and a
  // MAC at 20; a MAC left at zero means that none is configured and ARP must find it. The
  // addresses are in host order here, while arp() writes them in network order.
  bytes r(CCC_ADDR_LEN, 0);
  r[0] = CCC_ADDR_LEN;
  memcpy(r.data() + 12, &remote, 4);
  memcpy(r.data() + 16, &local, 4);
  if (static_mac != nullptr) memcpy(r.data() + 20, static_mac, 6);
  return r;
}

bytes arp(int op, const uint8_t *sha, uint32_t spa, const uint8_t *tha, uint32_t tpa) {
  // An Ethernet and IPv4 ARP body of 28 bytes; operation 1 is a request and 2 a reply. A request
  // carries a zero target MAC, as that is what it asks for.
  return cat({be16(1), be16(0x0800), {6, 4}, be16(op), mac(sha), be32(spa), mac(tha), be32(tpa)});
}
constexpr uint8_t kZeroMac[6] = {};
constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The helpers note what they make, and TearDown takes it apart in order. A case that deletes a
// family or a route itself has to drop it from the list too, or it would be deleted twice.
class ccc : public isot::iso_tables {
 protected:
  static void SetUpTestSuite() {
    isot::iso_tables::SetUpTestSuite();
    // The tag routing table is made once per program, so it is set up only when it does not exist
    // yet.
    if (lr_get_default_rtb(0, AF_TAG) == nullptr) tag_init();
  }
  void SetUp() override {
    isot::iso_tables::SetUp();
    isolink::vlans.clear();
    // The ARP timer runs on this clock: a family added at 1000 has its first request due at 1005.
    time_uptime = 1000;
    rtb_ = lr_get_default_rtb(0, AF_TAG);
    ASSERT_NE(rtb_, nullptr);
  }
  void TearDown() override {
    // Routes go first because they point at next hops that belong to the families. Families
    // follow, newest first, then units, and the devices that carry them last.
    for (rtentry_t *rt : routes_) rt_delete(rtb_, rt);
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *f = *it;
      iff_t *out = nullptr;
      // The family code tells which configuration function made the family, and the same one has
      // to delete it.
      if (f->iff_af == TCC_AF) (void)tcc_ether_iffconfig(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr);
      else (void)ccc_ether_iffconfig(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr);
    }
    for (ifl_t &l : units_) {
      // A unit made outside the table is not in it, and its index may find nothing or another
      // unit. The removal is done only when the lookup gives back this very unit.
      if (ifl_lookup_index(l.ifl_index) == &l) (void)itable32_remove(iftable[0], &l.ifl_index);
      ifl_remove(&l);
    }
    for (ifl_t *l : attached_) {
      ifl_t *out = nullptr;
      // Units made by the PPP configuration call go back through that call; they are not among the
      // units allocated here.
      EXPECT_EQ(ccc_ppp_iflconfig(l->ifl_dev, l, IFOP_DELETE, nullptr, &out), 0);
    }
    for (test_dev &d : devs_) {
      ifd_remove(&d.ifd);
      ift_remove(&ifdevtable, d.ifd.ifd_index);
    }
    // The replica mark is shared by the program, so it is cleared even when a case ended early.
    qrv_cap_p->replica = 0;
  }

  test_dev *device(uint8_t l2hdr = ETHER_HDR_LEN, uint8_t encap = 0) {
    // A deque does not move its elements when it grows at the end, so pointers to earlier devices
    // stay valid. The same holds for the units.
    test_dev &d = devs_.emplace_back();
    memset(&d.ifd, 0, sizeof d.ifd);
    snprintf(d.ifd.ifd_name, IFD_NAMELEN, "ge-1/0/%zu", devs_.size());
    d.ifd.ifd_index = static_cast<uint16_t>(400 + devs_.size());
    d.ifd.ifd_media.ifd_link = 6;
    d.ifd.ifd_mtu = 1514;
    d.ifd.ifd_encap = encap;
    d.ifd.ifd_l2hdr_len = l2hdr;
    memset(d.sdl, 0, sizeof d.sdl);
    // The link-level address starts with its own length and holds the device's MAC, which the
    // expected frames show as their source.
    d.sdl[0] = sizeof d.sdl;
    d.sdl[1] = 18;
    d.sdl[SDL_ALEN] = 6;
    memcpy(d.sdl + SDL_DATA, kDevMac, 6);
    d.ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(d.sdl);
    d.ifd.ifd_ops.output = capture_output;
    EXPECT_EQ(ift_insert(&ifdevtable, &d.ifd, d.ifd.ifd_index), 0);
    ifd_add(&d.ifd);
    return &d;
  }
  ifl_t *unit(test_dev *d, uint32_t index = 0, uint8_t encap = 0, bool in_table = true) {
    ifl_t &l = units_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_subunit = static_cast<uint32_t>(units_.size());
    // Without a given index, units are numbered from 801 on, in the order they are made. Cases
    // that test the index range pass their own.
    l.ifl_index = index != 0 ? index : static_cast<uint32_t>(800 + units_.size());
    l.ifl_encap = encap;
    l.ifl_dev = &d->ifd;
    patricia_root_init(&l.ifl_ifvcs, 0, 4, 0);
    ifl_add(&d->ifd, &l);
    if (in_table) EXPECT_EQ(itable32_insert(iftable[0], &l, &l.ifl_index), 0);
    return &l;
  }
  iff_t *ccc_family(ifl_t *ifl, int *error = nullptr) {
    iffconfig_req r{};
    r.ifr_af = CCC_AF;
    iff_t *f = nullptr;
    int e = ccc_ether_iffconfig(ifl, nullptr, IFOP_ADD, &r, &f, nullptr);
    // A caller that passes an error pointer gets the code and judges it; otherwise a failure fails
    // the test here.
    if (error != nullptr) *error = e;
    else EXPECT_EQ(e, 0);
    if (f != nullptr) families_.push_back(f);
    return f;
  }
  iff_t *tcc_family(ifl_t *ifl, const bytes &rec, int *error = nullptr) {
    iffconfig_req r{};
    r.ifr_af = TCC_AF;
    // The request points at a copy that is gone when this function returns, so the family has to
    // take what it needs from the record during the call.
    bytes copy = rec;
    r.ifr_addr = copy.empty() ? nullptr : reinterpret_cast<struct sockaddr *>(copy.data());
    iff_t *f = nullptr;
    int e = tcc_ether_iffconfig(ifl, nullptr, IFOP_ADD, &r, &f, nullptr);
    if (error != nullptr) *error = e;
    else EXPECT_EQ(e, 0);
    if (f != nullptr) families_.push_back(f);
    return f;
  }
  void forget(iff_t *f) { std::erase(families_, f); }
  rtentry_t *route(uint32_t ifl_index, rnh_t *nh, uint16_t plen = CCC_KEY_PLEN) {
    // Table keys are compared from the first byte on, so the 16-bit key is written high byte first
    // and the remaining bytes stay 0.
    const uint16_t k = ccc_key(ifl_index);
    uint8_t key[8] = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    rtentry_t *rt = rt_add(rtb_, plen, key, 0, RTT_USER, 0, 0, nh, nullptr);
    EXPECT_NE(rt, nullptr);
    if (rt != nullptr) routes_.push_back(rt);
    return rt;
  }
  static rnh_t *own_nh(iff_t *f, const uint8_t *tag = nullptr, int *error = nullptr) {
    rnh_t *nh = nullptr;
    // The next hop is asked for through the family's own procedure table, so the same helper
    // serves cross-connect and translational families.
    int e = f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, tag, &nh);
    if (error != nullptr) *error = e;
    return nh;
  }

  struct rtb *rtb_ = nullptr;
  std::deque<test_dev> devs_;
  std::deque<ifl_t> units_;
  std::vector<ifl_t *> attached_;
  std::vector<iff_t *> families_;
  std::vector<rtentry_t *> routes_;
};

// ---- the core ----

TEST_F(ccc, FramesLeaveTheCrossConnectedUnitUnchanged) {
  test_dev *a = device(), *b = device();
  ifl_t *la = unit(a), *lb = unit(b);
  (void)ccc_family(la);
  iff_t *fb = ccc_family(lb);
  rnh_t *to_b = own_nh(fb);
  ASSERT_NE(to_b, nullptr);
  const bytes frame = cat({mac(kPeerMac), mac(kOtherMac), be16(0x0800), bytes(46, 0x5a)});

  // Without a route the lookup gives null and input frees the frame. It still returns 0, as it
  // does for the other drops below, so the captured frames are what tells a drop from a delivery.
  EXPECT_EQ(ccc_findnh(la->ifl_index), nullptr);
  EXPECT_EQ(ccc_ether_input(la, packet(frame)), 0) << "no route: freed";
  // The key is the right one but the route is 24 bits long: the lookup wants a route of exactly
  // the key's length, not the nearest one.
  rtentry_t *longer = route(la->ifl_index, to_b, 24);
  EXPECT_EQ(ccc_findnh(la->ifl_index), nullptr) << "a route of another length is no match";
  EXPECT_EQ(ccc_ether_input(la, packet(frame)), 0);
  EXPECT_TRUE(b->frames.empty());
  rt_delete(rtb_, longer);
  // The only route was deleted by hand, so the list is emptied to keep TearDown from deleting it
  // again.
  routes_.clear();

  route(la->ifl_index, to_b);
  EXPECT_EQ(ccc_findnh(la->ifl_index), to_b);
  EXPECT_EQ(ccc_ether_input(la, packet(frame)), 0);
  ASSERT_EQ(b->frames.size(), 1u);
  EXPECT_EQ(b->frames[0], frame);
  EXPECT_EQ(b->out_units[0], lb->ifl_index) << "it names the unit it leaves by";

  // A down receiving device, a disabled unit, a down sending device.
  a->ifd.ifd_status |= CCC_IFD_LINKDOWN;
  EXPECT_EQ(ccc_ether_input(la, packet(frame)), 0);
  a->ifd.ifd_status = 0;
  la->ifl_status |= CCC_IFL_DISABLED;
  EXPECT_EQ(ccc_ether_input(la, packet(frame)), 0);
  la->ifl_status = 0;
  // The sending side reports its state: output through a device that is down gives ENETDOWN, while
  // the receiving side drops without an error.
  b->ifd.ifd_status |= 0x2;
  EXPECT_EQ(to_b->rnh_output(to_b, packet(frame), 0), ENETDOWN);
  b->ifd.ifd_status = 0;
  EXPECT_EQ(b->frames.size(), 1u);
  EXPECT_EQ(a->frames.size(), 0u);
}

TEST_F(ccc, TheKeyHoldsFourteenBitsOfTheIndex) {
  test_dev *d = device();
  // The key is the index shifted left by two in 16 bits: 16383 gives 0xfffc and 5 gives 0x14.
  EXPECT_EQ(ccc_key(16383), 0xfffc);
  EXPECT_EQ(ccc_key(5), 0x14);
  // The unit tables end below 16382: the highest unit there can be is
  // keyed 0xfff4. Units above 16383 (made here outside the tables) are
  // refused before anything is added.
  ifl_t *top = unit(d, 16381), *over = unit(d, 16384, 0, false), *over2 = unit(d, 16384 + 16381, 0, false);
  iff_t *f = ccc_family(top);
  ASSERT_NE(f, nullptr);
  for (ifl_t *l : {over, over2}) {
    int e = 0;
    EXPECT_EQ(ccc_family(l, &e), nullptr);
    EXPECT_EQ(e, EINVAL);
    EXPECT_EQ(l->ifl_iffs, nullptr) << "nothing added";
    EXPECT_EQ(tcc_family(l, addr_record(kRemote, kLocal), &e), nullptr);
    EXPECT_EQ(e, EINVAL);
    // The refusal comes before the family is put on the ARP list, so the timer was not started.
    EXPECT_EQ(tcc_ether_arp_nexttime, 0u);
  }
  rnh_t *nh = own_nh(f);
  route(top->ifl_index, nh);
  EXPECT_EQ(ccc_key(16381), 0xfff4);
  EXPECT_EQ(ccc_findnh(16381), nh);
}

TEST_F(ccc, OwnNextHopKeepsAnEqualTagAndReplacesOtherwise) {
  test_dev *d = device();
  iff_t *f = ccc_family(unit(d));
  uint8_t t1[RNH_TAG_LEN] = {1, 0, 0, 7}, t2[RNH_TAG_LEN] = {1, 0, 0, 8};
  rnh_t *plain = own_nh(f);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->rnh_type, RNH_UNICAST);
  // The kernel flag marks this as the interface's own next hop, the one that iff_own_nh points to.
  EXPECT_TRUE(plain->rnh_kflags & RNHKF_IFNH);
  EXPECT_EQ(plain->rnh_output, ccc_ether_output);
  EXPECT_EQ(own_nh(f), plain) << "untagged again: the same";
  const struct {
    const uint8_t *tag;
    // The steps cover a change to tagged, the same tag again, another tag, back to untagged,
    // untagged again and tagged once more. Only an equal request keeps the next hop.
    bool same;
  } steps[] = {{t1, false}, {t1, true}, {t2, false}, {nullptr, false}, {nullptr, true}, {t2, false}};
  // Each next hop is marked: a kept one still carries its mark, a new one
  // (which may sit where the released one was) does not.
  rnh_t *cur = plain;
  uint32_t mark = 0xfeed0000;
  for (const auto &s : steps) {
    cur->rnh_data_c = ++mark;
    rnh_t *nh = own_nh(f, s.tag);
    ASSERT_NE(nh, nullptr);
    // Comparing pointers is not enough, because a new next hop may get the address of the one just
    // released. The mark tells them apart.
    EXPECT_EQ(nh == cur && nh->rnh_data_c == mark, s.same);
    EXPECT_EQ(f->iff_own_nh, nh);
    EXPECT_EQ(nh->rnh_output, s.tag != nullptr ? ccc_ether_tag_output : ccc_ether_output);
    cur = nh;
  }
  // The tag output drops the label the frame came with.
  const bytes labelled = cat({{0, 0x10, 0x11, 0xff}, bytes(20, 0x33)});
  EXPECT_EQ(cur->rnh_output(cur, packet(labelled), 0), 0);
  ASSERT_EQ(reinterpret_cast<test_dev *>(&d->ifd)->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], bytes(20, 0x33));
  rnh_t *out = nullptr;
  // Only a unicast next hop can be the family's own, and the ninth argument has to be 0. Both
  // refusals leave the result pointer null.
  EXPECT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_DISCARD, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &out), EINVAL);
  EXPECT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &out), EINVAL);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ccc, AtmWithoutCircuitLogsAndStillGetsItsNextHop) {
  test_dev *d = device();
  // The first two encapsulations are translational and give the family code TCC_AF, although the
  // request says CCC_AF; the third keeps CCC_AF.
  for (uint8_t encap : {35, 43, 22}) {
    ifl_t *l = unit(d, 0, encap);
    iffconfig_req r{};
    r.ifr_af = CCC_AF;
    iff_t *f = nullptr;
    ASSERT_EQ(ccc_atm_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
    EXPECT_EQ(f->iff_af, encap == 22 ? CCC_AF : TCC_AF);
    // The log is emptied so that the line found below was written for this encapsulation.
    kmem::log().clear();
    EXPECT_NE(own_nh(f), nullptr);
    EXPECT_TRUE(isot::logged(std::string("ccc_atm_nhrequest:(") + d->ifd.ifd_name +
                             ") ADD vn->vn_nh vpcinode not found \n"));
    // These families were made by a direct call and are not on the fixture's list, so the case
    // deletes them.
    EXPECT_EQ(ccc_atm_iffconfig(l, f, IFOP_DELETE, &r, &f, 0), 0);
    EXPECT_EQ(l->ifl_iffs, nullptr);
  }
}

TEST_F(ccc, ChangesCompareTheRequestBitsAndKeepTheKernelBits) {
  test_dev *d = device();
  // The bit 0x4 belongs to the kernel on a master. With 0x5 stored and 0x1 requested, the other
  // kinds compare only the request's bits and see no change, whereas Ethernet compares the whole
  // words and announces one. The result is 0x5 in both. A request of 0x3 adds its new bit beside
  // the kernel's: 0x7.
  struct row {
    const char *what;
    bool ether;
    uint64_t stored;
    uint32_t req0, req1;
    bool announced;
    uint64_t after;
  } rows[] = {
      {"same request bits", false, 0x1, 0x1, 0, false, 0x1},
      {"same request bits, a kernel bit held", false, 0x1 | 0x4, 0x1, 0, false, 0x5},
      {"Ethernet, kernel bit held", true, 0x1 | 0x4, 0x1, 0, true, 0x5},
      {"Ethernet, none held", true, 0x1, 0x1, 0, false, 0x1},
      {"another request bit", false, 0x1 | 0x4, 0x3, 0, true, 0x7},
      {"second word", false, 0, 0, 0xffffffffu, true, uint64_t{0x003641fe} << 32},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    ifl_t *l = unit(d);
    iffconfig_req r{};
    r.ifr_af = CCC_AF;
    iff_t *f = nullptr;
    if (w.ether) ASSERT_EQ(ccc_ether_iffconfig(l, nullptr, IFOP_ADD, &r, &f, nullptr), 0);
    else ASSERT_EQ(ccc_tdm_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
    // The stored word is written directly, since a request could not set the kernel bits that some
    // rows need.
    f->iff_flags = w.stored;
    r.ifr_flags[0] = w.req0;
    r.ifr_flags[1] = w.req1;
    const unsigned before = ccc_iff_changes;
    iff_t *out = nullptr;
    if (w.ether) EXPECT_EQ(ccc_ether_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), 0);
    else EXPECT_EQ(ccc_tdm_iffconfig(l, f, IFOP_CHANGE, &r, &out, 0), 0);
    EXPECT_EQ(ccc_iff_changes != before, w.announced);
    EXPECT_EQ(f->iff_flags, w.after);
    EXPECT_EQ(ccc_tdm_iffconfig(l, f, IFOP_DELETE, &r, &out, 0), 0);
  }
  // The request's bits of a new family, and a change that keeps the
  // kernel's own, on the master and on a backup.
  for (int replica : {0, 1}) {
    // On a backup the bit 0x4 moves to the request's side, so the flags replicated from the master
    // can set it: the low word's mask grows from 0x29fff93b to 0x29fff93f.
    qrv_cap_p->replica = replica;
    iffconfig_req r{};
    r.ifr_flags[0] = r.ifr_flags[1] = 0xffffffffu;
    uint32_t w0 = 0, w1 = 0;
    ccc_flags_from(&r, &w0, &w1);
    EXPECT_EQ(w0, replica ? 0x29fff93fu : 0x29fff93bu);
    EXPECT_EQ(w1, 0x003641feu);
    // An empty request merged into a word of all ones leaves just the bits that the request does
    // not own, the complement of the masks: ~0x29fff93b is 0xd60006c4.
    r.ifr_flags[0] = r.ifr_flags[1] = 0;
    ccc_flags_merge(&r, 0xffffffffffffffffull, &w0, &w1);
    EXPECT_EQ(w0, replica ? 0xd60006c0u : 0xd60006c4u);
    EXPECT_EQ(w1, 0xffc9be01u);
  }
  qrv_cap_p->replica = 0;
  iffconfig_req r{};
  iff_t *out = nullptr;
  EXPECT_EQ(ccc_ether_iffconfig(unit(d), nullptr, 4, &r, &out, nullptr), EOPNOTSUPP);
}

TEST_F(ccc, FamiliesTakeTheirCodeMtuAndAddressRecordByLinkKind) {
  using config_fn = int (*)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t);
  // The family code follows the link's encapsulation or class, or the code in the request. A
  // record must be 28 bytes long if there is one, and ATM accepts it without keeping it.
  const struct {
    const char *what;
    config_fn fn;
    uint8_t encap, link_class, req_af;
    uint8_t rec_len;  // 0: no address record
    int error;
    uint8_t af;
    uint32_t mtu;
    bool keeps_record;
  } rows[] = {
      {"frame relay", ccc_fr_iffconfig, 13, 0, CCC_AF, 28, 0, CCC_AF, 1500, true},
      {"frame relay, translational", ccc_fr_iffconfig, 36, 0, CCC_AF, 0, 0, TCC_AF, 1500, false},
      {"frame relay, record of 27", ccc_fr_iffconfig, 13, 0, CCC_AF, 27, EINVAL, 0, 0, false},
      {"ATM keeps no record", ccc_atm_iffconfig, 22, 0, CCC_AF, 28, 0, CCC_AF, 1500, false},
      {"TDM", ccc_tdm_iffconfig, 74, 0, CCC_AF, 0, 0, CCC_AF, 1500, false},
      {"PPP, no code given", ccc_ppp_iffconfig, 19, 10, 0, 28, 0, CCC_AF, 1514, true},
      {"PPP, code 47 given", ccc_ppp_iffconfig, 19, 10, TCC_AF, 0, 0, TCC_AF, 1514, false},
      {"Cisco HDLC, translational class", ccc_ppp_iffconfig, 38, 20, CCC_AF, 0, 0, TCC_AF, 1510, false},
      {"PPP, record of 29", ccc_ppp_iffconfig, 19, 10, CCC_AF, 29, EINVAL, 0, 0, false},
  };
  test_dev *d = device();
  for (const auto &w : rows) {
    SCOPED_TRACE(w.what);
    ifl_t *l = unit(d, 0, w.encap);
    // The PPP rows start with no MTU on the unit, so the family takes the device's 1514, less 4 in
    // the Cisco HDLC row, which gives 1510. The other kinds take the unit's 1500.
    l->ifl_mtu = w.fn == ccc_ppp_iffconfig ? 0 : 1500;
    l->ifl_link_type = w.link_class;
    // The buffer is one byte longer than a valid record, so the row that claims 29 bytes still
    // points at memory that exists.
    bytes rec(CCC_ADDR_LEN + 1, 0x77);
    rec[0] = w.rec_len;
    iffconfig_req r{};
    r.ifr_af = w.req_af;
    r.ifr_rtb_id = 9;
    r.ifr_addr = w.rec_len != 0 ? reinterpret_cast<struct sockaddr *>(rec.data()) : nullptr;
    iff_t *f = nullptr;
    ASSERT_EQ(w.fn(l, nullptr, IFOP_ADD, &r, &f, 0), w.error);
    if (w.error != 0) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(l->ifl_iffs, nullptr) << "a failed add leaves nothing";
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_af, w.af);
    EXPECT_EQ(f->iff_mtu, w.mtu);
    EXPECT_EQ(f->iff_rtb_id, 9);
    const uint8_t *kept = reinterpret_cast<struct ccc_iff *>(f)->ci_addr;
    EXPECT_EQ(kept != nullptr, w.keeps_record);
    if (kept != nullptr) EXPECT_EQ(bytes(kept, kept + CCC_ADDR_LEN), bytes(rec.begin(), rec.begin() + CCC_ADDR_LEN));
    // The pointer starts out as something other than null and the length is what counts: 0 means
    // that there are no bytes to put in front.
    void *rw = reinterpret_cast<void *>(1);
    rnh_t *nh = own_nh(f);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(f->iff_procs->getrewrite(nh, 0, &rw), 0) << "no rewrite of its own";
    EXPECT_EQ(ccc_nhchange(f, nh), 0);
    // The result starts as the family itself, so the null after the delete was written by the
    // call.
    iff_t *out = f;
    EXPECT_EQ(w.fn(l, f, 5, &r, &out, 0), EOPNOTSUPP);
    EXPECT_EQ(w.fn(l, f, IFOP_DELETE, &r, &out, 0), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(l->ifl_iffs, nullptr);
  }
  // Only a cross-connect family with a unit is refreshed.
  iff_t other{};
  other.iff_af = AF_ISO;
  EXPECT_EQ(ccc_nhchange(&other, nullptr), EINVAL);
  other.iff_af = CCC_AF;
  // The code fits this time, but the family has no unit behind it, and that is refused as well.
  EXPECT_EQ(ccc_nhchange(&other, nullptr), EINVAL);
}

// ---- PPP and Cisco HDLC cross-connect devices ----

TEST_F(ccc, PppDevicesCarryOneUnitAndTellTheirNeighbour) {
  // A PPP frame: address and control bytes, protocol 0xc021 for LCP, then a Terminate-Request with
  // identifier 0 and length 4.
  const bytes lcp = {0xff, 0x03, 0xc0, 0x21, 0x05, 0x00, 0x00, 0x04};
  // PPP devices send LCP frames and Cisco HDLC devices send keepalives, five in all over the two
  // calls below. Only a Cisco HDLC device whose alarm method answers 1 raises the alarm bit in
  // place of the frames; PPP ignores that answer, and the last kind does neither.
  struct row {
    uint8_t dev_encap, unit_encap;
    int alarm;  // the alarm method's answer, -1 none
    size_t frames, frame_len;
    bool alarm_bit;
  } rows[] = {
      {9, 19, -1, 5, 8, false}, {15, 25, -1, 5, 22, false}, {15, 25, 0, 5, 22, false},
      {15, 25, 1, 0, 0, true},  {9, 19, 1, 5, 8, false},    {47, 54, -1, 0, 0, false},
  };
  time_uptime = 1234;
  for (const row &w : rows) {
    SCOPED_TRACE(int(w.dev_encap) * 100 + w.alarm);
    test_dev *d = device(0, w.dev_encap);
    d->alarm_answer = w.alarm;
    // With -1 the method stays unset, which is a different case from a method that answers 0.
    if (w.alarm >= 0) d->ifd.ifd_ops.slot24 = reinterpret_cast<void *>(alarm_method);
    iflconfig_req r{};
    r.ilr_index = 900 + static_cast<uint32_t>(devs_.size());
    r.ilr_status = 0xffffffffu & ~0x3u;
    // The two words form one 64-bit speed, low half first: 0x2540be400 is 10,000,000,000. A result
    // with the high word lost would be about 1.4 Gb/s.
    d->ifd.ifd_media.ifm_words[0] = 0x540be400;  // 10 Gb/s: both halves of the speed
    d->ifd.ifd_media.ifm_words[1] = 0x2;
    ifl_t *l = nullptr;
    ASSERT_EQ(ccc_ppp_iflconfig(&d->ifd, nullptr, IFOP_ADD, &r, &l), 0);
    attached_.push_back(l);
    EXPECT_EQ(l->ifl_speed, 10000000000ull) << "the device's speed when the request gives none";
    EXPECT_EQ(l->ifl_encap, w.unit_encap);
    // The request's status bits pass through a mask, and 0x10 is set on attach whatever the
    // request says.
    EXPECT_EQ(l->ifl_status, (0xfffffffcu & 0xf91eacd6u) | 0x10);
    EXPECT_TRUE(ccc_ppp_ifl_is_ccc(l));
    ifl_t *again = nullptr;
    // Asking for unit 0 a second time gives EEXIST. A unit number other than 0 is refused as
    // invalid, since the device carries just one.
    EXPECT_EQ(ccc_ppp_iflconfig(&d->ifd, nullptr, IFOP_ADD, &r, &again), EEXIST);
    r.ilr_subunit = 1;
    EXPECT_EQ(ccc_ppp_iflconfig(&d->ifd, nullptr, IFOP_ADD, &r, &again), EINVAL);

    kmem::log().clear();
    const std::string set = std::string("IFL ") + d->ifd.ifd_name + ".0: Setting the CCC down status\n";
    for (int i = 0; i < 2; i++) EXPECT_EQ(ccc_ppp_ifl_ccc_status_change(&d->ifd, l, 1), 0);
    size_t logs = 0;
    for (const auto &line : kmem::log()) logs += line.second == set;
    EXPECT_EQ(logs, 1u) << "set twice: logged once";
    EXPECT_TRUE(l->ifl_status & CCC_IFL_CCCDOWN);
    EXPECT_EQ(d->frames.size(), w.frames);
    EXPECT_EQ((d->ifd.ifd_status & CCC_IFD_ALARM_CCCDOWN) != 0, w.alarm_bit);
    for (size_t i = 0; i < d->frames.size(); i++) {
      EXPECT_EQ(d->flags[i] & 0x200, 0x200);
      ASSERT_EQ(d->frames[i].size(), w.frame_len);
      if (w.unit_encap == 19) {
        EXPECT_EQ(d->frames[i], lcp);
      } else {
        // A keepalive of 22 bytes: the 4-byte Cisco HDLC header with type 0x8035, code 2, our
        // sequence 0, the other side's 0xffffffff, the reliability field and the uptime in
        // milliseconds, 1234 s being 1234000.
        const bytes slarp = cat({{0x8f, 0x00, 0x80, 0x35}, be32(2), be32(0), be32(0xffffffffu), {0xff, 0xff},
                                 be32(1234000)});
        EXPECT_EQ(d->frames[i], slarp);
      }
    }
    EXPECT_EQ(ccc_ppp_ifl_ccc_status_change(&d->ifd, l, 0), 0);
    EXPECT_FALSE(l->ifl_status & CCC_IFL_CCCDOWN);
    EXPECT_FALSE(d->ifd.ifd_status & CCC_IFD_ALARM_CCCDOWN);
    EXPECT_TRUE(isot::logged(std::string("IFL ") + d->ifd.ifd_name + ".0: Clearing the CCC down status\n"));
    kmem::log().clear();
    EXPECT_EQ(ccc_ppp_ifl_ccc_status_change(&d->ifd, l, 0), 0);
    EXPECT_TRUE(kmem::log().empty()) << "clearing when not set does nothing";
  }
  // Other device encapsulations carry no cross-connect unit.
  test_dev *d = device(0, 10);
  iflconfig_req r{};
  ifl_t *l = nullptr;
  EXPECT_EQ(ccc_ppp_iflconfig(&d->ifd, nullptr, IFOP_ADD, &r, &l), EINVAL);
}

TEST_F(ccc, KeepaliveResetClearsLinkDownAndMovesTheUnitDownBit) {
  test_dev *d = device(0, 9);
  iflconfig_req r{};
  r.ilr_index = 950;
  ifl_t *l = nullptr;
  ASSERT_EQ(ccc_ppp_iflconfig(&d->ifd, nullptr, IFOP_ADD, &r, &l), 0);
  attached_.push_back(l);
  // In the result, 2 stands for a link-down bit 0x8 that was found on the device and cleared. 1
  // means that the unit's bit 0x1 was set before or is set now because of flag 0x2. The last row
  // has the bit before and after and still gives 1.
  const struct {
    uint32_t dev_status, unit_status, flags;
    int result;
    uint32_t unit_after;
  } rows[] = {
      {0x8, 0, 0, 2, 0x10},         {0, 0x1, 0, 1, 0x10},        {0, 0, 0, 0, 0x10},
      {0, 0, 0x2, 1, 0x11},         {0x8, 0x1, 0x4, 3, 0x10},    {0, 0x1, 0x6, 1, 0x11},
  };
  for (const auto &w : rows) {
    d->ifd.ifd_status = w.dev_status;
    // The bit 0x10 is set in each row to show that the reset touches nothing in the unit's status
    // but 0x1.
    l->ifl_status = 0x10 | w.unit_status;
    EXPECT_EQ(ccc_reset_ka(&d->ifd, w.flags), w.result);
    EXPECT_EQ(l->ifl_status, w.unit_after);
    EXPECT_FALSE(d->ifd.ifd_status & 0x8);
  }
}

// ---- the translational cross-connect ----

TEST_F(ccc, TranslationalFamilyAsksEveryFiveSecondsUntilTheNeighbourAnswers) {
  test_dev *d = device();
  ifl_t *l = unit(d);
  iff_t *f = tcc_family(l, addr_record(kRemote, kLocal));
  ASSERT_NE(f, nullptr);
  auto *te = reinterpret_cast<tcc_ether_iff *>(f);
  EXPECT_EQ(f->iff_af, TCC_AF);
  EXPECT_EQ(te->te_resolved, 0);
  rnh_t *nh = own_nh(f);
  ASSERT_NE(nh, nullptr);
  // The request was for a unicast next hop, but without a MAC there is nowhere to send, so it
  // discards until the reply arrives.
  EXPECT_EQ(nh->rnh_type, RNH_DISCARD) << "unresolved";
  EXPECT_EQ(tcc_ether_arp_nexttime, 1005u);
  const bytes request = cat({mac(kBcast), mac(kDevMac), be16(0x0806), arp(1, kDevMac, kLocal, kZeroMac, kRemote)});
  // The case plays the timer itself and calls the handler only once it is due. At 1004 nothing
  // happens, at 1005 a request goes out and the next is set for 1010, 1009 is too early, and 1010
  // sends again and sets 1015.
  for (uint32_t t : {1004u, 1005u, 1009u, 1010u}) {
    time_uptime = t;
    if (t >= tcc_ether_arp_nexttime) tcc_ether_arp_do_timeout(nullptr);
  }
  ASSERT_EQ(d->frames.size(), 2u) << "at 1005 and at 1010";
  EXPECT_EQ(d->frames[0], request);
  EXPECT_EQ(d->frames[1], request);
  EXPECT_EQ(tcc_ether_arp_nexttime, 1015u);

  auto frame_in = [&](const bytes &body, const uint8_t *src) {
    return tcc_ether_input(l, packet(cat({mac(kDevMac), mac(src), be16(0x0806), body})));
  };
  // A reply counts only when its sender is the configured neighbour and its target is our address.
  // Each of the first two breaks one of these conditions.
  EXPECT_EQ(frame_in(arp(2, kOtherMac, kStranger, kDevMac, kLocal), kOtherMac), 0);
  EXPECT_EQ(te->te_resolved, 0) << "a reply from another address is ignored";
  EXPECT_EQ(frame_in(arp(2, kPeerMac, kRemote, kDevMac, kLocal + 1), kPeerMac), 0);
  EXPECT_EQ(te->te_resolved, 0) << "a reply to another address is ignored";
  EXPECT_EQ(frame_in(arp(2, kPeerMac, kRemote, kDevMac, kLocal), kPeerMac), 0);
  EXPECT_EQ(te->te_resolved, 1);
  EXPECT_EQ(mac(te->te_mac), mac(kPeerMac));
  // The same next hop changed its type in place, so routes that already point at it begin to send.
  EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(tcc_ether_arp_nexttime, 0u) << "off the list: the timer stops";

  // Requests: another target, another sender MAC, then the neighbour's.
  d->frames.clear();
  EXPECT_EQ(frame_in(arp(1, kPeerMac, kRemote, kZeroMac, kLocal + 1), kPeerMac), 0);
  // The sender claims the neighbour's IP address with a MAC other than the learned one, so it gets
  // no answer.
  EXPECT_EQ(frame_in(arp(1, kOtherMac, kRemote, kZeroMac, kLocal), kOtherMac), 0);
  EXPECT_TRUE(d->frames.empty());
  EXPECT_EQ(frame_in(arp(1, kPeerMac, kRemote, kZeroMac, kLocal), kPeerMac), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({mac(kPeerMac), mac(kDevMac), be16(0x0806), arp(2, kDevMac, kLocal, kPeerMac, kRemote)}));

  // The rewrite and the header of what the next hop sends.
  void *rw = nullptr;
  ASSERT_EQ(tcc_ether_getrewrite(nh, 0, &rw), 14);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + 14),
            cat({mac(kPeerMac), mac(kDevMac), be16(0x0800)}));
  EXPECT_EQ(tcc_ether_getrewrite(nh, 2, &rw), 6);
  d->frames.clear();
  // The packet comes with 14 bytes of room in front, filled with 0xee, which the header replaces.
  // The payload behind them stays as it was.
  EXPECT_EQ(nh->rnh_output(nh, packet(cat({bytes(14, 0xee), bytes(20, 0x45)})), 0), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({mac(kPeerMac), mac(kDevMac), be16(0x0800), bytes(20, 0x45)}));

  // What the master tells the backup.
  struct if_idx_obj objs[IFF_ADDI_OBJS] = {};
  EXPECT_EQ(tcc_ether_iffinfo(IFOP_CHANGE, f, nullptr, objs), 0);
  EXPECT_EQ(objs[5].io_kind, 5u);
  EXPECT_EQ(objs[6].io_kind, 5u);
  uint32_t high;
  memcpy(&high, kPeerMac, 4);
  EXPECT_EQ(objs[5].io_value, high);
  EXPECT_EQ(objs[6].io_value, uint32_t{kPeerMac[4]} | uint32_t{kPeerMac[5]} << 8);

  // A backup learns the MAC from those items of the replicated request.
  qrv_cap_p->replica = 1;
  struct rtcb cb {};
  cb.rtcb_addi = objs;
  cb.rtcb_addi_valid = 1;
  cb.rtcb_type = 7;  // a family request
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&cb);
  iff_t *g = tcc_family(unit(device()), addr_record(kRemote, kLocal));
  rts_set_current_rtcb(saved);
  qrv_cap_p->replica = 0;
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(reinterpret_cast<tcc_ether_iff *>(g)->te_resolved, 1);
  EXPECT_EQ(mac(reinterpret_cast<tcc_ether_iff *>(g)->te_mac), mac(kPeerMac));
}

TEST_F(ccc, TranslationalHeaderIsTheRewritesOwnLength) {
  // An 18-byte device: untagged units write 14 bytes, tagged ones 18, a
  // doubly tagged one its second tag only.
  const struct {
    int ntags;
    int len;
  } rows[] = {{0, 14}, {1, 18}, {2, 18}};
  for (const auto &w : rows) {
    SCOPED_TRACE(w.ntags);
    test_dev *d = device(22);
    ifl_t *l = unit(d);
    if (w.ntags > 0)
      isolink::vlans[l] = {.evr_tpid = 0x8100, .evr_ntags = static_cast<uint16_t>(w.ntags), .evr_vid = 100,
                           .evr_tpid2 = 0x88a8, .evr_vid2 = 200};
    iff_t *f = tcc_family(l, addr_record(kRemote, kLocal, kPeerMac));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reinterpret_cast<tcc_ether_iff *>(f)->te_resolved, 1) << "a static MAC";
    EXPECT_EQ(tcc_ether_arp_nexttime, 0u);
    rnh_t *nh = own_nh(f);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
    // Output copies a rewrite that getrewrite has built and does not build one itself. Even with a
    // known MAC, a packet sent before that is refused.
    EXPECT_EQ(nh->rnh_output(nh, packet(bytes(40, 1)), 0), EAFNOSUPPORT) << "no rewrite built yet";
    void *rw = nullptr;
    EXPECT_EQ(tcc_ether_getrewrite(nh, 0, &rw), w.len);
    EXPECT_EQ(tcc_ether_getrewrite(nh, 0, &rw), w.len) << "the same length once built";
    // The header carries one tag at most. A doubly tagged unit writes its second one, 0x88a8 with
    // 200, which makes the length 12 + 4 + 2 = 18.
    bytes tag = w.ntags == 0 ? bytes{} : w.ntags == 1 ? cat({be16(0x8100), be16(100)}) : cat({be16(0x88a8), be16(200)});
    const bytes hdr = cat({mac(kPeerMac), mac(kDevMac), tag, be16(0x0800)});
    d->frames.clear();
    // The packet has 18 bytes in front of its payload in each row. An untagged header takes 14, so
    // the 4 left over must be cut away and not sent.
    EXPECT_EQ(nh->rnh_output(nh, packet(cat({bytes(18, 0xee), bytes(20, 0x45)})), 0), 0);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0], cat({hdr, bytes(20, 0x45)})) << "no stale bytes behind the header";

    // Input takes frames with all the unit's tags only; answers carry one.
    bytes in_tags = w.ntags == 0 ? bytes{}
                    : w.ntags == 1 ? cat({be16(0x8100), be16(0x2000 | 100)})
                                   : cat({be16(0x8100), be16(100), be16(0x88a8), be16(200)});
    const bytes body = arp(1, kPeerMac, kRemote, kZeroMac, kLocal);
    d->frames.clear();
    if (w.ntags == 2) {
      EXPECT_EQ(tcc_ether_input(l, packet(cat({mac(kDevMac), mac(kPeerMac), be16(0x8100), be16(100), be16(0x0806),
                                                 body}))),
                0);
      EXPECT_TRUE(d->frames.empty()) << "one tag of two: dropped";
    }
    EXPECT_EQ(tcc_ether_input(l, packet(cat({mac(kDevMac), mac(kPeerMac), in_tags, be16(0x0806), body}))), 0);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0], cat({mac(kPeerMac), mac(kDevMac), tag, be16(0x0806),
                                 arp(2, kDevMac, kLocal, kPeerMac, kRemote)}));
    // Data frames are not the family's to forward.
    d->frames.clear();
    // Input consumes an IPv4 frame and returns 0, but nothing is sent: it handles ARP alone.
    EXPECT_EQ(tcc_ether_input(l, packet(cat({mac(kDevMac), mac(kPeerMac), in_tags, be16(0x0800), bytes(30, 0)}))), 0);
    EXPECT_TRUE(d->frames.empty());
  }
}

TEST_F(ccc, TranslationalRequestsRefusedAndTheLastWaiterStopsTheTimer) {
  test_dev *d = device();
  ifl_t *a = unit(d), *b = unit(d);
  iff_t *fa = tcc_family(a, addr_record(kRemote, kLocal));
  // The second family is added two seconds later, so its request is due at 1007. The timer keeps
  // to the earliest date, 1005.
  time_uptime = 1002;
  iff_t *fb = tcc_family(b, addr_record(kRemote, kLocal));
  EXPECT_EQ(tcc_ether_arp_nexttime, 1005u);
  iff_t *out = nullptr;
  ASSERT_EQ(tcc_ether_iffconfig(a, fa, IFOP_DELETE, nullptr, &out, nullptr), 0);
  // The family was deleted here, so it comes off the fixture's list before TearDown walks it.
  forget(fa);
  // Deleting a family that is not the last leaves the timer as it is. It fires at 1005, finds
  // nothing due, and is then set for 1007.
  EXPECT_EQ(tcc_ether_arp_nexttime, 1005u) << "another still waits";
  time_uptime = 1005;
  tcc_ether_arp_do_timeout(nullptr);
  EXPECT_TRUE(d->frames.empty()) << "the remaining family is due at 1007";
  EXPECT_EQ(tcc_ether_arp_nexttime, 1007u);
  ASSERT_EQ(tcc_ether_iffconfig(b, fb, IFOP_DELETE, nullptr, &out, nullptr), 0);
  forget(fb);
  EXPECT_EQ(tcc_ether_arp_nexttime, 0u);

  // Down or blocked: counted drops, ENETDOWN or ENOBUFS.
  ifl_t *c = unit(d);
  iff_t *fc = tcc_family(c, addr_record(kRemote, kLocal));
  auto *te = reinterpret_cast<tcc_ether_iff *>(fc);
  // The device's counter is compared with its value from here: one request refused by the unit
  // that is down, one frame received on it and one request refused by the device's flag make 3.
  const uint32_t drops = d->ifd.ifd_output_drops;
  c->ifl_status |= 0x1;
  EXPECT_EQ(tcc_ether_arp_send(te), ENETDOWN);
  EXPECT_EQ(tcc_ether_input(c, packet(bytes(60, 0))), ENETDOWN);
  c->ifl_status = 0;
  d->ifd.ifd_flags |= 0x200;
  EXPECT_EQ(tcc_ether_arp_send(te), ENOBUFS);
  d->ifd.ifd_flags = 0;
  EXPECT_EQ(d->ifd.ifd_output_drops, drops + 3);
  // A change with a new record puts a resolved family back on the list
  // when the record has no MAC; one with a static MAC takes it.
  auto change = [&](iff_t *f, bytes rec) {
    iffconfig_req r{};
    r.ifr_af = TCC_AF;
    r.ifr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
    iff_t *out = nullptr;
    return tcc_ether_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr);
  };
  // A static MAC settles the family at once and takes it off the waiting list; being the last one
  // there, it stops the timer.
  ASSERT_EQ(change(fc, addr_record(kRemote, kLocal, kPeerMac)), 0);
  EXPECT_EQ(te->te_resolved, 1);
  EXPECT_EQ(tcc_ether_arp_nexttime, 0u) << "off the list";
  time_uptime = 1100;
  // The new record has no MAC, so the one known before is dropped and the search starts again for
  // the new neighbour: 1100 + 5 = 1105.
  ASSERT_EQ(change(fc, addr_record(kStranger, kLocal)), 0);
  EXPECT_EQ(te->te_resolved, 0);
  EXPECT_EQ(te->te_remote, kStranger);
  EXPECT_EQ(tcc_ether_arp_nexttime, 1105u);
  // An address record of another length, on add and on change.
  bytes bad = addr_record(kRemote, kLocal);
  // Only the length byte is changed; the contents would be valid. The refused change must leave
  // the previous neighbour, not a half-taken record.
  bad[0] = 27;
  EXPECT_EQ(change(fc, bad), EINVAL);
  EXPECT_EQ(te->te_remote, kStranger) << "nothing taken from it";
  int e = 0;
  EXPECT_EQ(tcc_family(unit(d), bad, &e), nullptr);
  EXPECT_EQ(e, EINVAL);
  rnh_t *nh = nullptr;
  // Without a family there is nothing to make a next hop for, and the call says so with an error
  // instead of following the null pointer.
  EXPECT_EQ(tcc_ether_nhrequest(nullptr, nullptr, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh),
            EAFNOSUPPORT);
}

}  // namespace ccct
