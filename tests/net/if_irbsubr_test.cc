// IRB units: the frame tag, units named by link-level addresses, the
// bridge domain's header length and the unit a packet sent on a virtual
// Ethernet unit leaves by. The virtual Ethernet devices, their interface
// next hops and the bridge's tags are the test's (wrapped).

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_irb.h"
#include "net/nh_mcast.h"
#include "net/rt_nexthop.h"
#include "net/route.h"
#include "netinet/if_arp.h"
#include "netrtsock/qrv_caps.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_irb.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "net/if_802filter.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

namespace {

std::map<const ifd_t *, bool> ve_devices;
std::map<uint32_t, rnh_t *> interface_nh;  // by unit index
// A unit missing from the map has no tag data at all, which is a different case from a unit with a
// count of 0, although both give a plain Ethernet header.
std::map<const struct ifl *, int> bridge_tags;
struct vpls_bridge_vtag some_tags;
// Next hops by index, and what their family was told.
std::map<nh_idx_t, rnh_t *> next_hops;
std::vector<std::string> arp_calls;
// What the fake down handler returns. With 1 the family reports that it is done with the next hop,
// so the caller may take it off the list if its flag allows that.
int arp_down_result;

}  // namespace

extern "C" {
// The linker's wrap option sends calls of a function to the name with the __wrap_ prefix. The
// functions need C linkage, as a mangled name would not match.
bool __wrap_vpls_ve_device(const struct ifd *ifd) { return ve_devices.count(ifd) != 0; }
int __wrap_vpls_iff_get_interface_nh(uint32_t ifl_index, uint32_t *id, struct rnh **out) {
  auto it = interface_nh.find(ifl_index);
  *out = it != interface_nh.end() ? it->second : nullptr;
  *id = 1;
  return *out != nullptr ? 0 : ENOENT;
}
// A next hop stands for itself, so a test decides where a unit leaves simply by the family it puts
// in the interface next hop.
rnh_t *__wrap_rnh_get_forwarding_nh(rnh_t *nh, int) { return nh; }
rnh_t *__wrap_nhid_lookup_idx(nh_idx_t index) {
  auto it = next_hops.find(index);
  return it != next_hops.end() ? it->second : nullptr;
}
// The pointer is really one of the fixture's plain rnh_t objects, so nothing beyond that part may
// be read through it. The index is recorded with the direction, which lets the tests check both
// which next hops were told and in what order.
int __wrap_arp_process_l2ifl_down(struct arpnh *an) {
  arp_calls.push_back("down " + std::to_string(reinterpret_cast<rnh_t *>(an)->rnh_index));
  return arp_down_result;
}
int __wrap_arp_process_l2ifl_up(struct arpnh *an) {
  arp_calls.push_back("up " + std::to_string(reinterpret_cast<rnh_t *>(an)->rnh_index));
  return 0;
}
// Recorded like the other calls, so the tests can see that it comes after the down calls of a
// pass.
void __wrap_arp_l2ifl_down_post_process(void) { arp_calls.push_back("post"); }
int __wrap_rts_ifbd_report(int, struct ifbd *) { return 0; }
void __wrap_rts_ifbd_ifstate_attach(struct ifbd *) {}
void __wrap_rts_ifbd_ifstate_detach(struct ifbd *) {}
// The count is left unwritten when there is no tag data, so a caller has to look at the returned
// pointer first.
const struct vpls_bridge_vtag *__wrap_vpls_get_bridge_vtag_from_irb(const struct ifl *irb, int *count) {
  auto it = bridge_tags.find(irb);
  if (it == bridge_tags.end()) return nullptr;
  *count = it->second;
  return &some_tags;
}
}

namespace {

// Builds a small network for each test out of interface units, bridge domains, bindings and next
// hops. The parts are tied by index: a domain names its IRB unit and members by number, and the
// wrapped lookups find next hops in the maps above, so a member can be named before, or without,
// its unit being made.
class irb_units : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log and the maps above outlive a test, so what an earlier one left there is cleared
    // before the next begins.
    kmem::log().clear();
    ve_devices.clear();
    interface_nh.clear();
    bridge_tags.clear();
    next_hops.clear();
    arp_calls.clear();
    arp_down_result = 0;
    bdt::clear();
    irb_hw_vectors_register(nullptr);  // no platform rewrite
  }
  void TearDown() override {
    // The bindings were configured on the per-unit VPLS data removed in the next line, and they
    // name domains, so they go first and the domains last.
    ifbd_destroy_all();
    for (uint32_t l2 : aux_) vpls_iff_aux_remove(l2);
    kmem::fail_nowait(false);
    bdt::clear();
  }
  // The port type takes effect when the device name is first seen. A later unit of the same name
  // joins the existing device, whatever type it passes.
  ifl_t *unit(const std::string &dev, uint16_t porttype, uint32_t sub, uint32_t index) {
    auto it = devs_.find(dev);
    if (it == devs_.end()) {
      ifd_t *d = h_.device(dev, next_dev_++);
      d->ifd_media.ifm_porttype = porttype;
      it = devs_.emplace(dev, d).first;
    }
    return h_.unit(it->second, sub, index);
  }
  // A virtual Ethernet unit whose interface next hop leaves by `to`.
  ifl_t *ve_unit(uint32_t index, ifl_t *to) {
    // Each of these units gets a device of its own, because the virtual Ethernet test is made on
    // the device and not on the unit.
    ifl_t *u = unit("vt-" + std::to_string(index), 0, 0, index);
    ve_devices[u->ifl_dev] = true;
    // A reference into the map, so a family made here is remembered and a second next hop on the
    // same unit shares it.
    iff_t *&f = families_[to];
    if (f == nullptr) f = h_.family(to, 2);
    nhs_.push_back({});
    nhs_.back().rnh_iff = f;
    interface_nh[index] = &nhs_.back();
    return u;
  }
  void domain(uint16_t index, ifl_t *irb, std::vector<uint32_t> members) {
    struct bridge_domain *bd = bdt::domain(index);
    ASSERT_NE(bd, nullptr);
    bd->bd_irb = irb->ifl_index;
    bdt::members(bd, members);
  }
  // A layer-2 unit index bound to the domain.
  ifbd_t *bind(uint32_t l2, uint16_t bd) {
    // The per-unit VPLS data is made once, so a unit can be bound to several domains, as 961 is to
    // 4 and 9. Units whose data was made here are noted for TearDown to remove.
    struct vpls_iff_aux aux = {};
    aux.ifl = l2;
    if (vpls_iff_aux_table(l2) == nullptr) {
      EXPECT_EQ(vpls_iff_aux_add(&aux), 0);
      aux_.push_back(l2);
    }
    struct ifbd_params p = {};
    p.key = {l2, bd, 0};
    ifbd_t *b = nullptr;
    EXPECT_EQ(vpls_ifbd_config(vpls_iff_aux_table(l2), 1, &p, &b), 0);
    return b;
  }
  // An IPv4 next hop of the IRB unit.
  rnh_t *next_hop(nh_idx_t index, ifl_t *irb) {
    // This makes the next hop known by its index but puts it on no list. A test queues it by unit
    // and by MAC address in separate calls.
    iff_t *&f = families_[irb];
    if (f == nullptr) f = h_.family(irb, 2);
    nhs_.push_back({});
    nhs_.back().rnh_iff = f;
    nhs_.back().rnh_index = index;
    next_hops[index] = &nhs_.back();
    return &nhs_.back();
  }
  // Compares the whole text, including its newline, and accepts it at error priority alone. The
  // log is emptied at setup, so a match comes from the current test.
  bool logged(const std::string &line) {
    for (const auto &[prio, l] : kmem::log())
      if (prio == LOG_ERR && l == line) return true;
    return false;
  }

  iftest::hierarchy h_;
  std::map<std::string, ifd_t *> devs_;
  uint16_t next_dev_ = 40;
  // A deque, because the maps keep pointers to its elements and adding at the end leaves those in
  // place. A vector would move them as it grows.
  std::deque<rnh_t> nhs_;
  std::map<ifl_t *, iff_t *> families_;
  std::vector<uint32_t> aux_;
};

constexpr uint8_t kMacM[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kMacN[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

TEST_F(irb_units, TheFrameTagNamesTheLayer2AndTheIrbUnit) {
  ifl_t *l2 = unit("ge-0/0/1", 3, 5, 501);
  ifl_t *irb = unit("irb", 80, 7, 502);
  struct mbuf m = {};
  // Tags hang from the packet header, so the flag has to say that this hand-made mbuf has one.
  m.m_flags = M_PKTHDR;
  EXPECT_EQ(irb_get_l2ifl_from_mbuf(&m), nullptr);
  EXPECT_EQ(irb_get_l3ifl_from_mbuf(&m), nullptr);
  EXPECT_EQ(irb_get_l2idx_from_mbuf(&m), 0u);

  irb_set_l2ifl_in_mbuf(&m, 501);
  EXPECT_EQ(irb_get_l2ifl_from_mbuf(&m), l2);
  EXPECT_EQ(irb_get_l2idx_from_mbuf(&m), 501u);
  EXPECT_EQ(irb_get_l3ifl_from_mbuf(&m), nullptr) << "a 4-byte tag holds the layer-2 unit only";

  EXPECT_EQ(irb_store_underlying_ifl(l2, &m, irb), 1);
  EXPECT_EQ(irb_get_l2ifl_from_mbuf(&m), l2);
  EXPECT_EQ(irb_get_l3ifl_from_mbuf(&m), irb);
  int tags = 0;
  for (struct m_tag *t = m.m_pkthdr.tags; t != nullptr; t = t->mt_next) tags++;
  EXPECT_EQ(tags, 1) << "the short tag gave way to an 8-byte one";
  // The mbuf is on the stack and is not released like an allocated one, so its tags are freed by
  // hand. An empty chain also forces both calls below to allocate a tag.
  m_tag_delete_chain(&m, nullptr);

  // Both ways of setting the tag must fail without leaving a partial one. The first has no result
  // and reports through the log, the second returns 0.
  kmem::fail_nowait(true);
  irb_set_l2ifl_in_mbuf(&m, 501);
  EXPECT_TRUE(logged("irb_set_l2ifl_in_mbuf(): Cannot create mbuf tag PACKET_TAG_IRB_DATA for ifl 501\n"));
  EXPECT_EQ(irb_store_underlying_ifl(l2, &m, irb), 0);
  EXPECT_EQ(m.m_pkthdr.tags, nullptr);
}

TEST_F(irb_units, ALinkLevelAddressNamesAUnitByItsLastDot) {
  // The second device has a dot in its own name, so "a.b.3" resolves only if the split is made at
  // the last dot.
  ifl_t *u100 = unit("ge-0/0/2", 3, 100, 601);
  ifl_t *dotted = unit("a.b", 3, 3, 602);
  auto sdl = [](const std::string &name) {
    // Byte 0 holds the total length, byte 9 the length of the name, and the name starts at byte
    // 12. For "ge-0/0/2.100" that is 12 + 12 + 6 = 30 bytes.
    std::vector<uint8_t> b(12 + name.size() + 6, 0);
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = 18;
    b[9] = static_cast<uint8_t>(name.size());
    memcpy(b.data() + 12, name.data(), name.size());
    return b;
  };
  struct row {
    std::string name;
    ifl_t *want;
  };
  // The refused names have no dot, no number after it, a number with a letter behind it, a unit
  // the device lacks, an unknown device, no characters, or 60 characters, as many bytes as the
  // name buffers below hold.
  const row rows[] = {
      {"ge-0/0/2.100", u100}, {"a.b.3", dotted},   {"ge-0/0/2", nullptr}, {"ge-0/0/2.", nullptr},
      {"ge-0/0/2.1x", nullptr}, {"ge-0/0/2.7", nullptr}, {"xe-0/0/0.100", nullptr}, {"", nullptr},
      {std::string(60, 'a'), nullptr},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b = sdl(r.name);
    const auto *sa = reinterpret_cast<const struct sockaddr *>(b.data());
    EXPECT_EQ(irb_get_l2ifl_from_sockaddr(sa), r.want) << r.name;
    // Index 0 stands for no unit, so a caller of this variant must test for it before using the
    // result.
    EXPECT_EQ(irb_get_l2idx_from_sockaddr(sa), r.want != nullptr ? r.want->ifl_index : 0u) << r.name;
  }
  // An address shorter than its fixed part is refused without a read past
  // its length (each in a buffer of just that many bytes).
  for (uint8_t len = 1; len < 12; len++) {
    std::vector<uint8_t> s(len, 0);
    s[0] = len;
    const auto *sa = reinterpret_cast<const struct sockaddr *>(s.data());
    char out[60];
    EXPECT_EQ(irb_get_l2name_from_sockaddr(sa, out), nullptr) << int{len};
    EXPECT_EQ(irb_get_l2ifl_from_sockaddr(sa), nullptr) << int{len};
  }
  std::vector<uint8_t> b = sdl("ge-0/0/2.100");
  char name[60];
  EXPECT_STREQ(irb_get_l2name_from_sockaddr(reinterpret_cast<const struct sockaddr *>(b.data()), name),
               "ge-0/0/2.100");
}

TEST_F(irb_units, TheBridgeDomainsTagsGiveTheHeaderLength) {
  ifl_t *irb = unit("irb", 80, 1, 701);
  EXPECT_EQ(irb_get_ether_hdr_len(irb), 14) << "no tag data";
  // The header is 14 bytes plus 4 for each tag, so two tags give 14 + 2 * 4 = 22. Three tags are
  // not supported and give 0 instead of 26.
  for (const auto &[count, len] : std::vector<std::pair<int, int>>{{0, 14}, {1, 18}, {2, 22}, {3, 0}}) {
    bridge_tags[irb] = count;
    EXPECT_EQ(irb_get_ether_hdr_len(irb), len) << count;
  }
}

TEST_F(irb_units, MembershipChangesGoToTheDomainsMulticastNextHops) {
  ifl_t *irb = unit("irb", 80, 5, 750);
  domain(17, irb, {});
  ASSERT_NE(bd_lookup_index(17), nullptr);
  EXPECT_EQ(irb_get_mnh_head(irb), bd_lookup_index(17)->bd_mnh);
  // An engine that takes replicated state holds the change for the
  // in-flight pass, and a report without the flag takes it back.
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  // The capabilities are shared by the whole process, so they are copied by value, changed in
  // place and put back after each use.
  qrv_cap_p->replica = 1;
  irb_report_membership_change(irb, 1);
  EXPECT_TRUE(irb->ifl_kflags & IFLK_MNH_CHANGE);
  irb_report_membership_change(irb, 0);
  EXPECT_FALSE(irb->ifl_kflags & IFLK_MNH_CHANGE);
  *qrv_cap_p = caps;
  // A unit of no domain has no head, and its report goes nowhere.
  ifl_t *lone = unit("irb", 80, 6, 751);
  // No domain names this unit, and the log then shows 65535 as the domain's index. The report
  // below must likewise stop at the log and leave the unit's flag clear.
  EXPECT_EQ(irb_get_mnh_head(lone), nullptr);
  EXPECT_TRUE(logged("irb_get_mnh_head No such bridge domain! 65535\n"));
  qrv_cap_p->replica = 1;
  irb_report_membership_change(lone, 1);
  *qrv_cap_p = caps;
  EXPECT_TRUE(logged("irb_report_membership_change No such bridge domain! 65535\n"));
  EXPECT_FALSE(lone->ifl_kflags & IFLK_MNH_CHANGE);
}

TEST_F(irb_units, TheForwardingUnitBehindVirtualEthernetUnits) {
  ifl_t *ge = unit("ge-0/0/3", 3, 0, 801);
  EXPECT_EQ(irb_get_forwarding_ifl(ge, nullptr), ge) << "a plain unit forwards itself";

  ifl_t *direct = ve_unit(810, ge);
  // Counts the virtual Ethernet units passed on the way. It is set back to 0 ahead of each counted
  // query, so the number read afterwards belongs to that query alone.
  int depth = 0;
  EXPECT_EQ(irb_get_forwarding_ifl(direct, &depth), ge);
  EXPECT_EQ(depth, 1);

  // vt 820 -> irb 1 -> member vt 821 -> irb 2 -> member vt 822 -> ge.
  ifl_t *irb1 = unit("irb", 80, 1, 831);
  ifl_t *irb2 = unit("irb", 80, 2, 832);
  ifl_t *v1 = ve_unit(820, irb1);
  ifl_t *v2 = ve_unit(821, irb2);
  ifl_t *v3 = ve_unit(822, ge);
  domain(1, irb1, {821});
  domain(2, irb2, {822});
  depth = 0;
  EXPECT_EQ(irb_get_forwarding_ifl(v2, &depth), ge) << "two virtual Ethernet units";
  EXPECT_EQ(depth, 2);
  depth = 0;
  EXPECT_EQ(irb_get_forwarding_ifl(v1, &depth), nullptr) << "the third one is too deep";
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(irb_get_forwarding_ifl(v1, nullptr), nullptr) << "bounded without a counter too";
  (void)v3;

  // An IRB unit whose domain has no usable layer-2 unit (a member without
  // its unit, a member whose unit is down), or no domain, gives none.
  ifl_t *irb3 = unit("irb", 80, 3, 833);
  ifl_t *v4 = ve_unit(823, irb3);
  domain(3, irb3, {999});
  EXPECT_EQ(irb_get_forwarding_ifl(v4, nullptr), nullptr) << "a member without its unit";
  ifl_t *down = unit("ge-0/0/4", 4, 0, 804);
  // Bit 0 of the status marks the unit as down. Clearing it below makes the same query succeed
  // with nothing else changed, so the state is read at the time of the call.
  down->ifl_status |= 0x1;
  ifl_t *irb5 = unit("irb", 80, 5, 835);
  ifl_t *v6 = ve_unit(825, irb5);
  domain(5, irb5, {804});
  EXPECT_EQ(irb_get_forwarding_ifl(v6, nullptr), nullptr) << "a member whose unit is down";
  down->ifl_status &= ~0x1u;
  EXPECT_EQ(irb_get_forwarding_ifl(v6, nullptr), down);
  ifl_t *irb4 = unit("irb", 80, 4, 834);
  ifl_t *v5 = ve_unit(824, irb4);
  EXPECT_EQ(irb_get_forwarding_ifl(v5, nullptr), nullptr) << "no bridge domain";
  // The same unit is asked about twice, before and after its domain exists. The answer is null for
  // two different reasons: no domain at first, then a domain with nothing to leave by.
  domain(4, irb4, {});
  EXPECT_EQ(irb_get_forwarding_ifl(v5, nullptr), nullptr) << "a domain without layer-2 units";
  interface_nh.erase(810);
  EXPECT_EQ(irb_get_forwarding_ifl(direct, nullptr), nullptr) << "no interface next hop";
}

// A binding deleted while IRB next hops still hang on it names its unit
// and domain, and goes anyway, taking them off its queue.
TEST_F(irb_units, ABindingDeletedWithNextHopsOnItNamesItsUnitAndDomain) {
  ifl_t *irb = unit("irb", 80, 7, 907);
  domain(7, irb, {961});
  // The log line names the device and unit number, so the unit must really exist here. Elsewhere a
  // binding gets by with an index alone.
  unit("ge-0/0/5", 3, 12, 961);
  ifbd_t *b = bind(961, 7);
  ASSERT_NE(b, nullptr);
  next_hop(111, irb);
  ASSERT_EQ(irb_add_nhid_to_l2ifl(111, 961, irb), 0);
  ASSERT_TRUE(irb_nhid_on_l2ifl(111, 961));
  EXPECT_EQ(ifbd_delete_node(b, 1), 0);
  EXPECT_TRUE(logged("ifbd_delete_node: NHID Q not empty for ifbd  <ge-0/0/5.12>,7 \n"));
  // The binding is gone after the delete, so its old pointer must not be used and the check goes
  // through the key.
  struct vpls_ifbd_key key = {961, 7, 0};
  EXPECT_EQ(ifbd_lookup(&key, 0), nullptr);
  // The next hop no longer names the binding: its own removal later (its
  // neighbour entry aging out) finds nothing to take it from.
  EXPECT_FALSE(irb_nhid_on_l2ifl(111, 961));
  irb_remove_nhid_from_l2ifl(111, 961, irb);
}

TEST_F(irb_units, NextHopsFollowTheirLayer2UnitAndTheirMacAddress) {
  ifl_t *irb = unit("irb", 80, 5, 905);
  domain(5, irb, {951, 952});
  ifbd_t *a = bind(951, 5);
  ifbd_t *b = bind(952, 5);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  next_hop(101, irb);
  next_hop(102, irb);
  next_hop(103, irb);
  // Taken after the next hops are made and before any is queued, so the difference at the end is
  // what the lists themselves allocated.
  const int64_t before = kmem::blocks(M_DEVBUF);
  // 101 and 102 were heard behind M on A, 103 behind M on B.
  for (const auto &[nh, l2] : std::vector<std::pair<nh_idx_t, uint32_t>>{{101, 951}, {102, 951}, {103, 952}}) {
    ASSERT_EQ(irb_add_nhid_to_l2ifl(nh, l2, irb), 0);
    ASSERT_EQ(irb_add_nhid_to_mac(nh, kMacM, irb), 0);
  }
  EXPECT_TRUE(irb_nhid_on_l2ifl(101, 951));
  EXPECT_TRUE(irb_nhid_on_l2ifl(103, 952));
  EXPECT_TRUE(irb_nhid_on_mac(102, kMacM));
  EXPECT_EQ(irb_add_nhid_to_l2ifl(104, 953, irb), ENOENT) << "a unit without a VPLS family";
  // This returns 0 although nothing is queued, so success does not mean that the next hop is
  // tracked. The check below has to ask the list itself.
  EXPECT_EQ(irb_add_nhid_to_l2ifl(104, 951, unit("irb", 80, 6, 906)), 0);
  EXPECT_FALSE(irb_nhid_on_l2ifl(104, 951)) << "an IRB unit without a domain tracks nothing";
  EXPECT_EQ(irb_getl3ifl_from_ifbd(a), irb);
  // The bindings above needed no more than the index 951. The unit is made now because this check
  // takes a pointer to it.
  ifl_t *l2a = unit("ge-0/0/8", 3, 951, 951);
  EXPECT_TRUE(irb_l2ifl_has_irb_ifl(l2a));
  EXPECT_FALSE(irb_l2ifl_has_irb_ifl(unit("ge-0/0/8", 3, 953, 953))) << "bound nowhere";

  // The VPLS route for M now points at B: only what was heard on A is
  // looked at again.
  // A route with the three key words of an 80-bit prefix behind it.
  alignas(rtentry_t) uint8_t route_mem[sizeof(rtentry_t) + 3 * sizeof(uint32_t)] = {};
  auto &route_rt = *reinterpret_cast<rtentry_t *>(route_mem);
  // The prefix covers 4 leading bytes and 6 address bytes, (4 + 6) * 8 = 80 bits. The domain
  // number 5 is put in byte 1 and the address starts at byte 4.
  route_rt.rt_plen = 80;
  auto *key = reinterpret_cast<uint8_t *>(route_rt.rt_prefix);
  key[1] = 5;
  memcpy(key + 4, kMacM, 6);
  ifl_t *l2b = unit("ge-0/0/9", 3, 952, 952);
  rnh_t *to_b = next_hop(900, l2b);
  route_rt.rt_nh = to_b;
  irb_route_watcher(2, &route_rt);
  EXPECT_EQ(arp_calls, (std::vector<std::string>{"down 101", "down 102", "post"}));
  arp_calls.clear();
  // The route still points at B, but for a delete that no longer matters, so 103 is told along
  // with the two heard on A.
  irb_route_watcher(3, &route_rt);
  EXPECT_EQ(arp_calls, (std::vector<std::string>{"down 101", "down 102", "down 103", "post"})) << "a delete: all";

  // Layer-2 unit A goes down: the family is told; with the flag, those it
  // is done with leave the list.
  arp_calls.clear();
  irb_process_l2ifl_state(a, 0, 0);
  EXPECT_EQ(arp_calls, (std::vector<std::string>{"down 101", "down 102", "post"}));
  EXPECT_TRUE(irb_nhid_on_l2ifl(101, 951));
  // Leaving the list takes both the handler's answer of 1 and the last argument of 1. The call
  // above had neither, and its next hops stayed.
  arp_down_result = 1;
  irb_process_l2ifl_state(a, 0, 1);
  EXPECT_FALSE(irb_nhid_on_l2ifl(101, 951));
  EXPECT_FALSE(irb_nhid_on_l2ifl(102, 951));
  EXPECT_TRUE(irb_nhid_on_mac(101, kMacM)) << "still behind its address";
  arp_calls.clear();
  // An up pass tells the next hops on the unit's list and ends there, while the down passes above
  // are followed by the post-processing call.
  irb_process_l2ifl_state(b, 1, 0);
  EXPECT_EQ(arp_calls, (std::vector<std::string>{"up 103"}));

  // A dequeue that names another unit is logged; the recorded one wins.
  kmem::log().clear();
  irb_remove_nhid_from_l2ifl(103, 951, irb);
  EXPECT_TRUE(logged("irb_remove_nhid_from_l2ifl_list NH 103 in queued ifl 952 dequeue ifl 951\n"));
  EXPECT_FALSE(irb_nhid_on_l2ifl(103, 952));

  // The MAC node goes with its last next hop, and the nodes with their
  // last list.
  for (nh_idx_t nh : {101u, 102u}) irb_remove_nhid_from_mac(nh, kMacM, irb);
  // All three next hops share one node for the address M, so it has to outlive the removal of the
  // first two.
  EXPECT_TRUE(irb_nhid_on_mac(103, kMacM));
  arp_calls.clear();
  irb_route_watcher(3, &route_rt);
  EXPECT_EQ(arp_calls, (std::vector<std::string>{"down 103", "post"}));
  // No address is given, and the next hop still leaves its list, as the block count in the next
  // line confirms. The unit lists are already empty: 101 and 102 left with the state change, 103
  // with the dequeue above.
  irb_remove_nhid_from_mac(103, nullptr, irb);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), before) << "no node and no MAC node left";
  arp_calls.clear();
  irb_route_watcher(3, &route_rt);
  // The post-processing call is made even when no next hop is queued behind the address.
  EXPECT_EQ(arp_calls, (std::vector<std::string>{"post"}));
  (void)kMacN;
}

// The platform's rewrite of frames sent on IRB devices.
struct rewrite_call {
  ifd_t *p;
  struct mbuf *m;
};
std::vector<rewrite_call> rewrites;
int rewrite_answer;
// Notes its arguments and leaves the frame alone, so the caller still owns it whatever the answer.
int record_rewrite(struct ifd *p, struct mbuf *m) {
  rewrites.push_back({p, m});
  return rewrite_answer;
}

TEST_F(irb_units, FramesOnIrbDevicesGetThePlatformsRewrite) {
  ifl_t *irb = unit("irb", 80, 3, 903);
  // Without a platform rewrite the frame is released (ASan sees a leak
  // otherwise) and the caller told so.
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  // The frame is gone after this call, so the pointer may not be used again until a new one is
  // allocated below.
  EXPECT_EQ(irb_append_rewrite_info(irb->ifl_dev, m), ENOENT);

  rewrites.clear();
  const struct irb_hw_vectors hooks = {record_rewrite};
  irb_hw_vectors_register(&hooks);
  m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  // With a rewrite registered its answer is passed on unchanged and the frame is not released, not
  // even on an error. That is why the same frame can be sent twice and is freed once at the end.
  for (int answer : {0, EMSGSIZE}) {
    rewrite_answer = answer;
    EXPECT_EQ(irb_append_rewrite_info(irb->ifl_dev, m), answer);
  }
  ASSERT_EQ(rewrites.size(), 2u);
  EXPECT_EQ(rewrites[0].p, irb->ifl_dev);
  EXPECT_EQ(rewrites[0].m, m);
  m_freem(m);
}

TEST_F(irb_units, AVplsUnitsRouteChangeTakesItsBindingsDown) {
  ifl_t *irb4 = unit("irb", 80, 4, 904);
  ifl_t *irb9 = unit("irb", 80, 9, 909);
  // Unit 961 is a member of two domains and unit 962 of one, so a change on 961 must reach both of
  // its bindings and leave 133 alone.
  domain(4, irb4, {961});
  domain(9, irb9, {961, 962});
  ASSERT_NE(bind(961, 9), nullptr);
  ASSERT_NE(bind(961, 4), nullptr);
  ASSERT_NE(bind(962, 9), nullptr);
  // 131 and 132 were heard on unit 961 in two domains, 133 on 962.
  next_hop(131, irb9);
  next_hop(132, irb4);
  next_hop(133, irb9);
  ASSERT_EQ(irb_add_nhid_to_l2ifl(131, 961, irb9), 0);
  ASSERT_EQ(irb_add_nhid_to_l2ifl(132, 961, irb4), 0);
  ASSERT_EQ(irb_add_nhid_to_l2ifl(133, 962, irb9), 0);
  struct vpls_iff_aux *instance = vpls_iff_aux_table(961);
  ASSERT_NE(instance, nullptr);

  arp_down_result = 1;  // the family is done with them: still kept
  for (int op : {2, 3}) {
    arp_calls.clear();
    irb_mpls_route_watcher(op, instance);
    // Every binding is a pass of its own with its own post-processing. Domain 4 comes before
    // domain 9 although 9 was bound first, so the order is not that of binding.
    EXPECT_EQ(arp_calls, (std::vector<std::string>{"down 132", "post", "down 131", "post"})) << "op " << op;
    EXPECT_TRUE(irb_nhid_on_l2ifl(131, 961));
    EXPECT_TRUE(irb_nhid_on_l2ifl(132, 961));
  }
  arp_calls.clear();
  for (int op : {0, 1, 4}) irb_mpls_route_watcher(op, instance);
  irb_mpls_route_watcher(3, nullptr);
  EXPECT_TRUE(arp_calls.empty()) << "an add, an unknown op or no instance does nothing";

  // Taken off before TearDown destroys the bindings, since one deleted with next hops still on its
  // queue logs an error.
  irb_remove_nhid_from_l2ifl(131, 961, irb9);
  irb_remove_nhid_from_l2ifl(132, 961, irb4);
  irb_remove_nhid_from_l2ifl(133, 962, irb9);
}

using irb_units_DeathTest = irb_units;

TEST_F(irb_units_DeathTest, QueuingANextHopTwicePanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ifl_t *irb = unit("irb", 80, 7, 907);
  domain(7, irb, {971});
  ASSERT_NE(bind(971, 7), nullptr);
  // Index 111 is not registered with next_hop() here, so queuing works without the wrapped lookup
  // knowing the next hop.
  ASSERT_EQ(irb_add_nhid_to_l2ifl(111, 971, irb), 0);
  ASSERT_EQ(irb_add_nhid_to_mac(111, kMacN, irb), 0);
  EXPECT_DEATH((void)irb_add_nhid_to_l2ifl(111, 971, irb), "!nh->in_onl2q");
  // The address differs from the one it is queued under and the call still panics, so a next hop
  // can be behind one MAC address at a time. To move it, take it off the old list first.
  EXPECT_DEATH((void)irb_add_nhid_to_mac(111, kMacM, irb), "!nh->in_onmacq");
  // The panics happened in child processes, so in this one the next hop is still on both lists and
  // has to come off.
  irb_remove_nhid_from_l2ifl(111, 971, irb);
  irb_remove_nhid_from_mac(111, kMacN, irb);
}


TEST_F(irb_units, TheDebugDumps) {
  ifl_t *irb = unit("irb", 80, 8, 908);
  irb->ifl_mtu = 1514;
  struct bridge_domain *bd = bdt::domain(8, 1, "vlan-8");
  ASSERT_NE(bd, nullptr);
  bd->bd_irb = irb->ifl_index;
  // The list belongs to the test and the unit merely points at it, so it must last through the
  // dumps and is freed by hand at the end.
  i802_filter_list filters = {};
  const uint8_t own[6] = {0x02, 0, 0, 0, 0, 8};
  ASSERT_EQ(i802_filter_init(&filters, own, 1), 0);
  irb->ifl_802_filters = &filters;
  ASSERT_NE(bind(981, 8), nullptr);
  next_hop(121, irb);
  ASSERT_EQ(irb_add_nhid_to_l2ifl(121, 981, irb), 0);
  ASSERT_EQ(irb_add_nhid_to_mac(121, kMacM, irb), 0);

  // A dump is read in two steps: the index is written first, then the text is read in a second
  // call. A negative index skips the write, and a refused write ends the read with an empty
  // string.
  auto read = [](const char *name, int index, int *error) {
    if (index >= 0) {
      *error = kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &index, sizeof index, nullptr, 0);
      if (*error != 0) return std::string();
    }
    char buf[2048] = {};
    size_t len = sizeof buf;
    *error = kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, nullptr, 0);
    return std::string(buf);
  };
  int error = 0;
  EXPECT_EQ(read("debug.irb.dump", 908, &error),
            "irb L2 BD Index 8\nLinked to bridge domain vlan-8\nbridge domain linked backed to ifl index 908\n"
            "MTU 1514\n"
            "1. 02:00:00:00:00:08/48 refcnt=0  ifstate=0 flags=20<I802FF_DEVICE>\n"
            "2. ff:ff:ff:ff:ff:ff/48 refcnt=0  ifstate=0 flags=1<I802FF_BCAST>\n");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read("debug.irb.dump", -1, &error), "") << "the index went back to 0";
  EXPECT_EQ(error, EINVAL);
  read("debug.irb.dump", 981, &error);
  EXPECT_EQ(error, EINVAL) << "not an IRB unit";

  // The value 1 asks for the whole next hop table here, while a larger one such as 981 is taken as
  // a unit index and gives that unit's list.
  EXPECT_EQ(read("debug.irb.dump_nhid", 1, &error),
            "Nexthop ID Table\n121[M][L]BD 8 MAC 00:11:22:33:44:55 l2 981,bd 8\n");
  const std::string l2 = read("debug.irb.dump_nhid", 981, &error);
  // Searching backwards from position 0 can match only at the start, so this tests how the text
  // begins. What follows "HEAD is " is left out of the comparison.
  EXPECT_EQ(l2.rfind("Nexthop ID list for L2 IFL 981\n121[M][L]BD 8 MAC 00:11:22:33:44:55 l2 981, bd 8\n\n\nHEAD is ",
                     0),
            0u)
      << l2;
  read("debug.irb.dump_nhid", 982, &error);
  EXPECT_EQ(error, EINVAL) << "a unit without VPLS data";
  EXPECT_EQ(read("debug.irb.dump_mac_nhid", -1, &error),
            "Nexthop ID list for Bridge Domain 8, MAC 00:11:22:33:44:55\n"
            "121[M][L] BD 8 MAC 00:11:22:33:44:55 l2 981\n");

  irb_remove_nhid_from_l2ifl(121, 981, irb);
  irb_remove_nhid_from_mac(121, kMacM, irb);
  i802_filter_free(&filters);
}

}  // namespace
