// Ethernet input step by step: one table of frames over untagged, tagged,
// member and cross-connect units, each with the result, the counter it
// moves and where the frame ends up. The layers the input hands frames to
// are caught by wraps, so what reaches them is seen exactly as handed.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "inet_start.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_dev.h"
#include "net/if_ether_ae.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "netinet/if_arp.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "net/if_802filter.h"
#include "net/if_pred.h"
#include "net/nh_request.h"
#include "net/rt_red.h"
#include "netinet/in_ether.h"
#include "mbuf/mbuf_zones.h"
#include "vm/uma_int.h"
#include "net/if_var_req.h"
#include "netvpls/vpls_bd.h"

using bytes = std::vector<uint8_t>;

extern std::vector<std::pair<uint32_t, bytes>> &ether_test_ip_received();
extern unsigned ether_test_ip_src_mac_tags;

namespace {

// What a layer behind the input was handed.
struct seen {
  std::string sink;
  uint32_t rcvif;
  bytes data;
  int hlen;
  bool src_mac_tag;
};
std::vector<seen> sinks;
std::map<const ifl_t *, int> vlan_tags;
ifl_t *irb_unit;
bool implicit_vlan;
struct bridge_domain *bridge;
int bridge_tags;
bool fail_tag_alloc;
bool capturing;

void record(const char *sink, struct mbuf *m, int hlen = -1) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  sinks.push_back({sink, m->m_pkthdr.rcvif, b, hlen, m_tag_locate(m, 0, MTAG_SRC_MAC, nullptr) != nullptr});
  m_freem(m);
}

}  // namespace

// The wraps answer for the layers only while a case of this file runs;
// otherwise they pass through, so the other cases of the program see the
// real routines.
#define REAL(ret, name, params) ret __real_##name params;
#define PASS(name, ...)                        \
  if (!capturing) return __real_##name(__VA_ARGS__)

extern "C" {
REAL(int, ether_ifl_vlan_tags, (const ifl_t *))
REAL(ifl_t *, irb_get_l3ifl_from_mbuf, (const struct mbuf *))
REAL(int, if_pfe_platform_supports_implicit_vlan, (void))
REAL(void, i802_3_slow_recv_input, (struct mbuf *))
REAL(void, ip6_recv_input, (struct mbuf *))
REAL(void, tag_recv_input, (struct mbuf *))
REAL(int, ccc_ether_input, (ifl_t *, struct mbuf *))
REAL(int, tcc_ether_input, (ifl_t *, struct mbuf *))
REAL(int, vpls_ether_input, (ifl_t *, struct mbuf **, bool))
REAL(int, autoconf_input, (ifd_t *, ifl_t *, struct mbuf *))
REAL(int, ethoam_cfm_recv_input, (struct mbuf **, int))
REAL(void, pppoe_control_input, (ifl_t *, struct mbuf *))
REAL(void, sna_recv_input, (ifl_t *, struct mbuf *))
REAL(struct bridge_domain *, irb_ifl_get_bd, (const ifl_t *))
REAL(const struct bd_vtag *, bd_get_bridge_vtag, (const struct bridge_domain *, int *))
REAL(struct m_tag *, m_tag_alloc, (uint32_t, int, int, int))

int __wrap_ether_ifl_vlan_tags(const ifl_t *ifl) {
  PASS(ether_ifl_vlan_tags, ifl);
  auto it = vlan_tags.find(ifl);
  return it != vlan_tags.end() ? it->second : 0;
}
ifl_t *__wrap_irb_get_l3ifl_from_mbuf(const struct mbuf *m) {
  PASS(irb_get_l3ifl_from_mbuf, m);
  return irb_unit;
}
int __wrap_if_pfe_platform_supports_implicit_vlan(void) {
  PASS(if_pfe_platform_supports_implicit_vlan);
  return implicit_vlan;
}
struct bridge_domain *__wrap_irb_ifl_get_bd(const ifl_t *ifl) {
  PASS(irb_ifl_get_bd, ifl);
  return bridge;
}
const struct bd_vtag *__wrap_bd_get_bridge_vtag(const struct bridge_domain *bd, int *kind) {
  PASS(bd_get_bridge_vtag, bd, kind);
  static const struct bd_vtag tags = {};
  // A negative count stands for a domain whose tags cannot be told.
  *kind = bridge_tags < 0 ? 0 : bridge_tags;
  return bridge_tags >= 0 ? &tags : nullptr;
}
struct m_tag *__wrap_m_tag_alloc(uint32_t cookie, int type, int len, int how) {
  if (capturing && fail_tag_alloc) return nullptr;
  return __real_m_tag_alloc(cookie, type, len, how);
}
void __wrap_i802_3_slow_recv_input(struct mbuf *m) {
  PASS(i802_3_slow_recv_input, m);
  record("slow", m);
}
// Outside these cases the IPv6 and MPLS inputs go where the program's
// other tests take them (the serial link tests keep what reaches them).
void (*ether_test_other_input)(const char *where, struct mbuf *m);
void __wrap_ip6_recv_input(struct mbuf *m) {
  if (!capturing && ether_test_other_input != nullptr) return ether_test_other_input("ip6", m);
  PASS(ip6_recv_input, m);
  record("ip6", m);
}
void __wrap_tag_recv_input(struct mbuf *m) {
  if (!capturing && ether_test_other_input != nullptr) return ether_test_other_input("tag", m);
  PASS(tag_recv_input, m);
  record("mpls", m);
}
int __wrap_ccc_ether_input(ifl_t *l, struct mbuf *m) {
  PASS(ccc_ether_input, l, m);
  record("ccc", m);
  return 0;
}
int __wrap_tcc_ether_input(ifl_t *l, struct mbuf *m) {
  PASS(tcc_ether_input, l, m);
  record("tcc", m);
  return 0;
}
int __wrap_vpls_ether_input(ifl_t *l, struct mbuf **m, bool irb) {
  PASS(vpls_ether_input, l, m, irb);
  record(irb ? "vpls-irb" : "vpls", *m);
  *m = nullptr;
  return 0;
}
int __wrap_autoconf_input(ifd_t *d, ifl_t *l, struct mbuf *m) {
  PASS(autoconf_input, d, l, m);
  record("autoconf", m);
  return 0;
}
int __wrap_ethoam_cfm_recv_input(struct mbuf **m, int hlen) {
  PASS(ethoam_cfm_recv_input, m, hlen);
  record("cfm", *m, hlen);
  *m = nullptr;
  return 1;
}
void __wrap_pppoe_control_input(ifl_t *l, struct mbuf *m) {
  PASS(pppoe_control_input, l, m);
  record("pppoe", m);
}
void __wrap_sna_recv_input(ifl_t *l, struct mbuf *m) {
  PASS(sna_recv_input, l, m);
  record("sna", m);
}
}

namespace {

constexpr uint8_t kDevMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr uint8_t kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kGroupMac[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bytes hdr(const uint8_t *dst = kDevMac) { return cat({bytes(dst, dst + 6), bytes(kPeerMac, kPeerMac + 6)}); }
bytes tag(uint16_t tpid, uint16_t tci) { return cat({be16(tpid), be16(tci)}); }
bytes ipv4(uint8_t proto = 17, uint32_t src = 0x0a000002) {
  bytes p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = proto;
  p[12] = static_cast<uint8_t>(src >> 24), p[13] = static_cast<uint8_t>(src >> 16);
  p[14] = static_cast<uint8_t>(src >> 8), p[15] = static_cast<uint8_t>(src);
  p[16] = 10, p[19] = 1;
  return p;
}
// An MLD report from :: behind a hop-by-hop header.
bytes mld_from_nowhere() {
  bytes p(64, 0);
  p[0] = 0x60;
  p[5] = 24;
  p[6] = 0;  // hop-by-hop
  p[7] = 1;
  p[40] = 58;  // then ICMPv6
  p[24] = 0xff, p[25] = 0x02, p[39] = 0x16;
  return p;
}
bytes slow(uint8_t subtype) {
  bytes p(60, 0);
  p[0] = subtype;
  p[1] = 1;
  return p;
}
bytes llc_sna() { return {0x04, 0x04, 0x03, 1, 2, 3, 4, 5}; }

void init_queue(struct ifqueue *q, const char *name) {
  if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
  q->ifq_maxlen = 1 << 20;
  q->ifq_maxpkts = 1000;
}
void drain(struct ifqueue *q) {
  while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
}

struct dev {
  struct ether_ifd ed;
};

struct fam {
  iff_t iff;
};

class ether_input_steps : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    sinks.clear();
    vlan_tags.clear();
    irb_unit = nullptr;
    implicit_vlan = false;
    bridge = nullptr;
    bridge_tags = 0;
    fail_tag_alloc = false;
    capturing = true;
    ether_test_ip_received().clear();
    ether_test_ip_src_mac_tags = 0;
    arpinit();
    init_queue(&tnpintrq, "tnp test");
    init_queue(&sna_intrq, "sna test");
    init_queue(&esisintrq, "esis test");
    init_queue(&ethoam_cfm_intrq, "cfm test");
    for (unsigned af : {AF_ISO, AF_INET6, AF_TNP, AF_VPLS})
      if (iftable[af] == nullptr) iftable[af] = itable32_create(0, 0);
  }
  void TearDown() override {
    capturing = false;
    for (auto &[af, l] : fams_) itable32_remove(iftable[af], &l->ifl_index);
    for (ifl_t &l : units_) {
      itable32_remove(iftable[0], &l.ifl_index);
      ifl_remove(&l);
    }
    for (dev &d : devs_) {
      ifd_remove(&d.ed.ed_ifd);
      ift_remove(&ifdevtable, d.ed.ed_ifd.ifd_index);
    }
    for (struct ifqueue *q : {&arpintrq, &tnpintrq, &sna_intrq, &esisintrq, &ethoam_cfm_intrq}) drain(q);
  }

  ifd_t *device(const char *name, uint8_t hdrlen) {
    dev &d = devs_.emplace_back();
    memset(&d, 0, sizeof d);
    ifd_t *ifd = &d.ed.ed_ifd;
    snprintf(ifd->ifd_name, IFD_NAMELEN, "%s", name);
    ifd->ifd_index = static_cast<uint16_t>(300 + devs_.size());
    ifd->ifd_l2hdr_len = hdrlen;
    memcpy(d.ed.ed_hwaddr + 12, kDevMac, 6);
    ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(d.ed.ed_hwaddr);
    EXPECT_EQ(ift_insert(&ifdevtable, ifd, ifd->ifd_index), 0);
    ifd_add(ifd);
    return ifd;
  }
  ifl_t *unit(ifd_t *ifd, uint32_t subunit, std::initializer_list<unsigned> afs = {AF_INET}, uint8_t encap = 14) {
    ifl_t &l = units_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_subunit = subunit;
    l.ifl_index = static_cast<uint32_t>(900 + units_.size());
    l.ifl_encap = encap;
    l.ifl_dev = ifd;
    l.ifl_stats = stats_.emplace_back(IFD_STATS_SIZE, 0).data();
    ifl_add(ifd, &l);
    EXPECT_EQ(itable32_insert(iftable[0], &l, &l.ifl_index), 0);
    iff_t **tail = &l.ifl_iffs;
    for (unsigned af : afs) {
      iff_t &f = iffs_.emplace_back();
      memset(&f, 0, sizeof f);
      f.iff_af = static_cast<uint8_t>(af);
      f.iff_ifl = &l;
      *tail = &f;
      tail = &f.iff_next;
      EXPECT_EQ(itable32_insert(iftable[af], &f, &l.ifl_index), 0);
      fams_.emplace_back(af, &l);
    }
    return &l;
  }
  // A one-node VLAN tree holding the unit.
  void vlan(ifd_t *ifd, ifl_t *ifl, uint16_t tpid, uint16_t vid, uint16_t inner = ETHER_VLAN_NOINNER,
            uint16_t tpid2 = 0) {
    vlan_node &n = nodes_.emplace_back();
    memset(&n, 0, sizeof n);
    n.vn_bit = VLAN_BIT_NONE;
    n.vn_left = n.vn_right = &n;
    n.vn_vid = static_cast<uint32_t>(inner) << 16 | vid;
    n.vn_ifl = ifl;
    n.vn_rec = {tpid, static_cast<uint16_t>(inner == ETHER_VLAN_NOINNER ? 1 : 2), vid, tpid2, inner};
    ifd->ifd_vlan_tree = &n;
    vlan_tags[ifl] = n.vn_rec.evr_ntags;
  }
  static uint64_t ipackets(const ifl_t *l) {
    uint64_t v;
    memcpy(&v, l->ifl_stats + 16, sizeof v);
    return v;
  }

  std::deque<dev> devs_;
  std::deque<ifl_t> units_;
  std::deque<vlan_node> nodes_;
  std::deque<std::vector<uint8_t>> stats_;
  std::vector<std::pair<unsigned, ifl_t *>> fams_;
  std::deque<iff_t> iffs_;
};

struct mbuf *frame(const bytes &b, uint32_t rcvif = 0) {
  return m_devget(b.data(), static_cast<int>(b.size()), 0, rcvif, nullptr);
}

// Where a frame ended up and what it moved.
struct outcome {
  int result;
  const char *sink;   // "" when dropped; "ip", "arp", "tnp", "sna" for the queues and IPv4
  int head;           // bytes of link header stripped before the sink
  uint32_t noifl, ierrors, noproto, clshort;
};

TEST_F(ether_input_steps, EveryStepGivesItsResultAndCounter) {
  ifd_t *plain = device("ge-0/0/0", ETHER_HDR_LEN);
  ifl_t *u0 = unit(plain, 0, {AF_INET, AF_ISO, AF_TNP});
  ifd_t *tagged = device("ge-0/0/1", ETHER_VLAN_HDR_LEN);
  ifl_t *v100 = unit(tagged, 100, {AF_INET, AF_INET6});
  vlan(tagged, v100, ETHERTYPE_VLAN, 100);
  ifl_t *ctl = unit(tagged, ETHER_CONTROL_IFL, {});
  ifd_t *member = device("ge-0/0/2", ETHER_VLAN_HDR_LEN);
  ifd_t bundle{};
  member->ifd_bundle = &bundle;
  member->ifd_porttype = ETHER_PORT_LACP_TAGGED;
  ifl_t *m0 = unit(member, 0, {});
  ifl_t *mctl = unit(member, ETHER_CONTROL_IFL, {});
  (void)mctl;
  ifd_t *dbl = device("ge-0/0/3", ETHER_VLAN2_HDR_LEN);
  ifl_t *q = unit(dbl, 5, {AF_INET});
  vlan(dbl, q, ETHERTYPE_QINQ, 10, 200, ETHERTYPE_VLAN);
  ifd_t *xc = device("ge-0/0/4", ETHER_HDR_LEN);
  ifl_t *c27 = unit(xc, 0, {}, ETHER_ENCAP_CCC);
  ifd_t *xc2 = device("ge-0/0/5", ETHER_HDR_LEN);
  ifl_t *c39 = unit(xc2, 0, {}, ETHER_ENCAP_CCC_PORT);
  ifd_t *xc3 = device("ge-0/0/6", ETHER_HDR_LEN);
  ifl_t *t45 = unit(xc3, 0, {}, ETHER_ENCAP_TCC_PORT);
  ifd_t *bare = device("ge-0/0/7", ETHER_HDR_LEN);
  ifl_t *b0 = unit(bare, 0, {});
  (void)ctl;

  const bytes ip = ipv4();
  struct row {
    const char *name;
    ifd_t *ifd;
    uint32_t rcvif;
    bytes frame;
    outcome want;
  } rows[] = {
      {"untagged IPv4 loses its header", plain, 0, cat({hdr(), be16(ETHERTYPE_IP), ip}), {0, "ip", 14, 0, 0, 0, 0}},
      {"ARP keeps its header", plain, 0, cat({hdr(), be16(ETHERTYPE_ARP), bytes(28, 1)}), {0, "arp", 0, 0, 0, 0, 0}},
      {"tagged frame on an untagged device", plain, 0, cat({hdr(), tag(0x8100, 5), be16(ETHERTYPE_IP), ip}),
       {0, "", -1, 0, 1, 0, 0}},
      {"IPv4 without family 2", bare, 0, cat({hdr(), be16(ETHERTYPE_IP), ip}), {0, "", -1, 0, 0, 1, 0}},
      {"unknown type", plain, 0, cat({hdr(), be16(0x9000), ip}), {0, "", -1, 0, 0, 1, 0}},
      {"TNP keeps its header", plain, 0, cat({hdr(), be16(ETHERTYPE_TNP_FRAME), bytes(30, 2)}),
       {0, "tnp", 0, 0, 0, 0, 0}},
      {"TNP without family 38", bare, 0, cat({hdr(), be16(ETHERTYPE_TNP_FRAME), bytes(30, 2)}),
       {0, "", -1, 0, 0, 1, 0}},
      {"802.3 LLC to the SNA queue", plain, 0, cat({hdr(), be16(static_cast<uint16_t>(llc_sna().size())), llc_sna(),
                                                    bytes(20, 0)}),
       {0, "sna", 0, 0, 0, 0, 0}},
      {"802.3 frame of 16 bytes", plain, 0, cat({hdr(), be16(2), bytes(2, 0)}), {0, "", -1, 0, 0, 0, 0}},
      {"ES-IS needs family 7 and UI", plain, 0, cat({hdr(), be16(20), bytes{0xfe, 0xfe, 0x03}, bytes(20, 0)}),
       {0, "esis", 0, 0, 0, 0, 0}},
      {"MPLS unicast to a group MAC", plain, 0, cat({hdr(kGroupMac), be16(ETHERTYPE_MPLS), bytes(20, 0)}),
       {0, "", -1, 0, 0, 0, 0}},
      {"MPLS unicast loses its header", plain, 0, cat({hdr(), be16(ETHERTYPE_MPLS), bytes(20, 3)}),
       {0, "mpls", 14, 0, 0, 0, 0}},
      {"MPLS multicast to a group MAC", plain, 0, cat({hdr(kGroupMac), be16(ETHERTYPE_MPLS_MCAST), bytes(20, 3)}),
       {0, "mpls", 14, 0, 0, 0, 0}},
      {"PPPoE discovery keeps its header", plain, 0, cat({hdr(), be16(ETHERTYPE_PPPOE_DISC), bytes(20, 0)}),
       {0, "pppoe", 0, 0, 0, 0, 0}},
      {"SNA type keeps its header", plain, 0, cat({hdr(), be16(ETHERTYPE_SNA), bytes(20, 0)}),
       {0, "sna-input", 0, 0, 0, 0, 0}},
      {"CFM with its header length", plain, 0, cat({hdr(), be16(ETHERTYPE_CFM), bytes(20, 0)}),
       {0, "cfm", 0, 0, 0, 0, 0}},
      {"VLAN 100, 0x8100", tagged, 0, cat({hdr(), tag(0x8100, 100), be16(ETHERTYPE_IP), ip}),
       {0, "ip", 18, 0, 0, 0, 0}},
      {"VLAN 100 with priority bits", tagged, 0, cat({hdr(), tag(0x8100, 0xa064), be16(ETHERTYPE_IP), ip}),
       {0, "ip", 18, 0, 0, 0, 0}},
      {"VLAN 100, 0x88A8", tagged, 0, cat({hdr(), tag(0x88a8, 100), be16(ETHERTYPE_IP), ip}),
       {ENETDOWN, "", -1, 1, 0, 0, 0}},
      {"VLAN 101", tagged, 0, cat({hdr(), tag(0x8100, 101), be16(ETHERTYPE_IP), ip}), {ENETDOWN, "", -1, 1, 0, 0, 0}},
      {"untagged frame on a tagged device", tagged, 0, cat({hdr(), be16(ETHERTYPE_IP), ip}),
       {ENETDOWN, "", -1, 1, 0, 0, 0}},
      {"IPv6 on VLAN 100", tagged, 0, cat({hdr(), tag(0x8100, 100), be16(ETHERTYPE_IPV6), mld_from_nowhere()}),
       {0, "ip6", 18, 0, 0, 0, 0}},
      {"OAM (subtype 3) on a tagged device", tagged, 0, cat({hdr(), be16(ETHERTYPE_SLOW), slow(3)}),
       {0, "slow", 0, 0, 0, 0, 0}},
      {"LACP on a tagged device that is no member", tagged, 0, cat({hdr(), be16(ETHERTYPE_SLOW), slow(1)}),
       {0, "", -1, 0, 0, 0, 0}},
      {"LACP on a tagged member", member, 0, cat({hdr(), be16(ETHERTYPE_SLOW), slow(1)}), {0, "slow", 0, 0, 0, 0, 0}},
      {"port type 24, VLAN 4094", member, 0, cat({hdr(), tag(0x8100, 4094), be16(ETHERTYPE_SLOW), slow(1)}),
       {0, "slow", 0, 0, 0, 0, 0}},
      {"port type 24, VLAN 4093", member, 0, cat({hdr(), tag(0x8100, 4093), be16(ETHERTYPE_SLOW), slow(1)}),
       {0, "", -1, 0, 0, 0, 0}},
      {"two tags 0x88A8/0x8100 10/200", dbl, 0, cat({hdr(), tag(0x88a8, 10), tag(0x8100, 200), be16(ETHERTYPE_IP), ip}),
       {0, "ip", 22, 0, 0, 0, 0}},
      {"two tags, wrong inner TPID", dbl, 0, cat({hdr(), tag(0x88a8, 10), tag(0x88a8, 200), be16(ETHERTYPE_IP), ip}),
       {ENETDOWN, "", -1, 1, 0, 0, 0}},
      {"two tags, wrong inner VLAN", dbl, 0, cat({hdr(), tag(0x88a8, 10), tag(0x8100, 201), be16(ETHERTYPE_IP), ip}),
       {ENETDOWN, "", -1, 1, 0, 0, 0}},
      {"receiving index of no unit", plain, 4242, cat({hdr(), be16(ETHERTYPE_IP), ip}), {ENETDOWN, "", -1, 1, 0, 0, 0}},
      {"receiving index, one-tag unit", tagged, v100->ifl_index,
       cat({hdr(), tag(0x8100, 100), be16(ETHERTYPE_IP), ip}), {0, "ip", 18, 0, 0, 0, 0}},
      {"encapsulation 27 takes slow frames", xc, 0, cat({hdr(), be16(ETHERTYPE_SLOW), slow(1)}),
       {0, "ccc", 0, 0, 0, 0, 0}},
      {"encapsulation 39 leaves slow frames", xc2, 0, cat({hdr(), be16(ETHERTYPE_SLOW), slow(1)}),
       {0, "slow", 0, 0, 0, 0, 0}},
      {"encapsulation 39 takes IPv4", xc2, 0, cat({hdr(), be16(ETHERTYPE_IP), ip}), {0, "ccc", 0, 0, 0, 0, 0}},
      {"encapsulation 45 takes IPv4", xc3, 0, cat({hdr(), be16(ETHERTYPE_IP), ip}), {0, "tcc", 0, 0, 0, 0, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    sinks.clear();
    ether_test_ip_received().clear();
    const uint32_t arp0 = arpintrq.ifq_npkts, tnp0 = tnpintrq.ifq_npkts, sna0 = sna_intrq.ifq_npkts,
                   esis0 = esisintrq.ifq_npkts;
    const uint32_t noifl0 = r.ifd->ifd_input_noifl, ierr0 = r.ifd->ifd_input_errors;
    const uint64_t noproto0 = r.ifd->ifd_input_noproto;
    const uint32_t cl0 = mbstat.ms_clshortdrops;
    EXPECT_EQ(ether_input(r.ifd, frame(r.frame, r.rcvif)), r.want.result);
    EXPECT_EQ(r.ifd->ifd_input_noifl - noifl0, r.want.noifl);
    EXPECT_EQ(r.ifd->ifd_input_errors - ierr0, r.want.ierrors);
    EXPECT_EQ(r.ifd->ifd_input_noproto - noproto0, r.want.noproto);
    EXPECT_EQ(mbstat.ms_clshortdrops - cl0, r.want.clshort);

    // Exactly one place got the frame, or none.
    std::vector<std::pair<std::string, bytes>> got;
    for (const seen &s : sinks) got.emplace_back(s.sink == "sna" ? "sna-input" : s.sink, s.data);
    for (const auto &p : ether_test_ip_received()) got.emplace_back("ip", p.second);
    auto take = [&](struct ifqueue *qq, uint32_t before, const char *name) {
      if (qq->ifq_npkts == before) return;
      struct mbuf *m = qq->ifq_tail;
      bytes b(static_cast<size_t>(m->m_pkthdr.len));
      m_copydata(m, 0, m->m_pkthdr.len, b.data());
      got.emplace_back(name, b);
      if (qq == &tnpintrq) EXPECT_EQ(m->m_pkthdr.nh_idx, 14u) << "the header length rides in the next-hop index";
    };
    take(&arpintrq, arp0, "arp");
    take(&tnpintrq, tnp0, "tnp");
    take(&sna_intrq, sna0, "sna");
    take(&esisintrq, esis0, "esis");
    if (*r.want.sink == '\0') {
      EXPECT_TRUE(got.empty()) << got.front().first;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, r.want.sink);
    const size_t stripped = static_cast<size_t>(r.want.head);
    ASSERT_LE(stripped, r.frame.size());
    EXPECT_EQ(got[0].second, bytes(r.frame.begin() + static_cast<long>(stripped), r.frame.end()))
        << "the sink gets the frame less " << stripped << " header bytes";
  }
  EXPECT_EQ(ipackets(u0), 13u) << "every frame that found the untagged unit counts once";
  EXPECT_GE(ipackets(m0), 1u);
  EXPECT_EQ(ipackets(b0), 2u);
  EXPECT_EQ(ipackets(c27) + ipackets(c39) + ipackets(t45), 4u);
  (void)q;
}

TEST_F(ether_input_steps, ADownDeviceFreesBeforeTagsOrUnits) {
  ifd_t *d = device("ge-0/1/0", ETHER_HDR_LEN);
  ifl_t *u = unit(d, 0);
  for (uint32_t down : {0x1u, 0x2u}) {
    d->ifd_status = down;
    struct mbuf *m = frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()}));
    struct m_tag *t = m_tag_alloc(0, MTAG_AUTOCONF, 0, M_NOWAIT);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
    EXPECT_EQ(ether_input(d, m), 0);
    EXPECT_TRUE(sinks.empty()) << "auto-configuration is not asked";
    EXPECT_EQ(ipackets(u), 0u);
  }
  d->ifd_status = 0;
  struct mbuf *m = frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()}), u->ifl_index);
  struct m_tag *t = m_tag_alloc(0, MTAG_AUTOCONF_DEMUX, 0, M_NOWAIT);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  EXPECT_EQ(ether_input(d, m), 0);
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].sink, "autoconf");
  u->ifl_status = 0x2;
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()}))), 0);
  EXPECT_TRUE(ether_test_ip_received().empty()) << "a down unit takes nothing";
}

TEST_F(ether_input_steps, AShortageDropsAllButTnp8023AndJumboLlc) {
  ifd_t *d = device("ge-0/2/0", ETHER_HDR_LEN);
  ifl_t *u = unit(d, 0, {AF_INET, AF_TNP});
  (void)u;
  const int saved = m_ncl_sys_thresh_low;
  m_ncl_sys_thresh_low = 1 << 30;
  const uint32_t cl0 = mbstat.ms_clshortdrops, tnp0 = tnpintrq.ifq_npkts, sna0 = sna_intrq.ifq_npkts;
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_ARP), bytes(28, 0)}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_TNP_FRAME), bytes(30, 0)}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(20), llc_sna(), bytes(20, 0)}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_JUMBO_LLC), llc_sna(), bytes(20, 0)}))), 0);
  m_ncl_sys_thresh_low = saved;
  EXPECT_EQ(mbstat.ms_clshortdrops - cl0, 2u);
  EXPECT_TRUE(ether_test_ip_received().empty());
  EXPECT_EQ(tnpintrq.ifq_npkts - tnp0, 1u);
  EXPECT_EQ(sna_intrq.ifq_npkts - sna0, 2u);
}

TEST_F(ether_input_steps, IgmpAndMldFromNoAddressCarryTheSourceMac) {
  ifd_t *d = device("ge-0/3/0", ETHER_HDR_LEN);
  unit(d, 0, {AF_INET, AF_INET6});
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4(2, 0)}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4(2, 0x0a000002)}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4(17, 0)}))), 0);
  EXPECT_EQ(ether_test_ip_received().size(), 3u);
  EXPECT_EQ(ether_test_ip_src_mac_tags, 1u) << "only IGMP from 0.0.0.0";
  bytes from_host = mld_from_nowhere();
  from_host[23] = 1;  // source ::1
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IPV6), mld_from_nowhere()}))), 0);
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IPV6), from_host}))), 0);
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_TRUE(sinks[0].src_mac_tag);
  EXPECT_FALSE(sinks[1].src_mac_tag);
}

TEST_F(ether_input_steps, AnIrbFrameMovesToTheIrbUnitWithTheLayer2UnitInTag32) {
  ifd_t *d = device("ge-0/4/0", ETHER_HDR_LEN);
  ifl_t *l2 = unit(d, 0, {AF_VPLS});
  ifd_t *irbd = device("irb", ETHER_HDR_LEN);
  ifl_t *irb = unit(irbd, 7, {AF_INET});
  irb_unit = irb;
  implicit_vlan = true;
  alignas(8) static uint8_t domain[64];
  bridge = reinterpret_cast<struct bridge_domain *>(domain);

  // IPv4 of the bridge domain goes to the IRB unit, tag 32 naming l2.
  struct mbuf *m = frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()}), l2->ifl_index);
  EXPECT_EQ(ether_input(d, m), 0);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ether_test_ip_received()[0].first, irb->ifl_index);
  EXPECT_EQ(ipackets(l2), 1u) << "the layer-2 unit counts the frame";

  // One tag in the domain: the header is 18 bytes.
  bridge_tags = 1;
  ether_test_ip_received().clear();
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), tag(0x8100, 9), be16(ETHERTYPE_IP), ipv4()}), l2->ifl_index)), 0);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ether_test_ip_received()[0].second, ipv4());
  // A domain whose tags cannot be told leaves the header to the unit's.
  bridge_tags = -1;
  vlan_tags[l2] = 1;
  ether_test_ip_received().clear();
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), tag(0x8100, 9), be16(ETHERTYPE_IP), ipv4()}), l2->ifl_index)), 0);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ether_test_ip_received()[0].second, ipv4());
  vlan_tags.erase(l2);
  bridge_tags = 0;

  // No memory for tag 32: 50.
  fail_tag_alloc = true;
  EXPECT_EQ(ether_input(d, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()}), l2->ifl_index)), ENETDOWN);
  fail_tag_alloc = false;

  // The swap itself: IPv4, ARP and IPv6 go to the IRB unit, other types
  // only when sent to its device's MAC.
  struct swap_case {
    uint16_t type;
    const uint8_t *dst;
    bool to_irb;
  } cases[] = {{ETHERTYPE_IP, kPeerMac, true},
               {ETHERTYPE_ARP, kPeerMac, true},
               {ETHERTYPE_IPV6, kPeerMac, true},
               {ETHERTYPE_MPLS, kPeerMac, false},
               {ETHERTYPE_MPLS, kDevMac, true}};
  for (const swap_case &c : cases) {
    struct mbuf *f = frame(cat({hdr(c.dst), be16(c.type), ipv4()}), l2->ifl_index);
    ifl_t *out = l2;
    EXPECT_EQ(ether_irb_ifl_swap(l2, &f, c.type, ETHER_HDR_LEN, &out), 1);
    EXPECT_EQ(out, c.to_irb ? irb : nullptr) << std::hex << c.type;
    m_freem(f);
  }
}

// ---- Attach ----

TEST_F(ether_input_steps, AttachSetsTheDefaultsAndBothLinkLevelRecords) {
  dev &d = devs_.emplace_back();
  memset(&d, 0, sizeof d);
  ifd_t *ifd = &d.ed.ed_ifd;
  snprintf(ifd->ifd_name, IFD_NAMELEN, "ge-0/9/0");
  memset(d.ed.ed_hwaddr, 0xEE, sizeof d.ed.ed_hwaddr);
  memcpy(d.ed.ed_hwaddr + 12, kDevMac, 6);
  ifd->ifd_mtu = 9000;
  ASSERT_EQ(ether_ifattach(ifd), 0);
  const uint8_t want[18] = {18, 18, 0, 0xEE, 0, 0, 0, 0, 6, 0, 6, 0, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
  EXPECT_EQ(bytes(d.ed.ed_hwaddr, d.ed.ed_hwaddr + 18), bytes(want, want + 18));
  EXPECT_EQ(bytes(d.ed.ed_curaddr, d.ed.ed_curaddr + 18), bytes(want, want + 18));
  EXPECT_EQ(ifd->ifd_addrs[0], reinterpret_cast<struct sockaddr *>(d.ed.ed_hwaddr));
  EXPECT_EQ(ifd->ifd_addrs[1], reinterpret_cast<struct sockaddr *>(d.ed.ed_curaddr));
  EXPECT_EQ(ifd->ifd_addrs[2], nullptr);
  EXPECT_EQ(ifd->ifd_media.ifm_class, 3);
  EXPECT_EQ(ifd->ifd_media.ifd_link, 1);
  EXPECT_EQ(d.ed.ed_iftype, 6);
  EXPECT_EQ(ifd->ifd_l2hdr_len, 14);
  EXPECT_EQ(ifd->ifd_mtu, 1514u);
  EXPECT_EQ(d.ed.ed_attrib, 3u);
  EXPECT_NE(d.ed.ed_802_filters, nullptr);
  EXPECT_EQ(ifd_i802_filter_list(ifd, nullptr), d.ed.ed_802_filters) << "the list sits where the layer looks";
  EXPECT_EQ(ifd_lookup_index(ifd->ifd_index), ifd);
  // The input operation is ether_input.
  ifl_t *u = unit(ifd, 0);
  ifd->ifd_ops.input(ifd, frame(cat({hdr(), be16(ETHERTYPE_IP), ipv4()})));
  EXPECT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ipackets(u), 1u);
  i802_mac_filter_free(d.ed.ed_802_filters);
}

TEST(ether_attach_death, AGroupAddressStopsTheSystem) {
  static struct ether_ifd ed;
  memcpy(ed.ed_hwaddr + 12, kGroupMac, 6);
  EXPECT_DEATH((void)ether_ifattach(&ed.ed_ifd), "ether_attach filter init");
}

// ---- Tags, priorities and addresses ----

struct mbuf *tagged_frame(uint16_t tci, uint16_t type, const bytes &payload) {
  return frame(cat({hdr(), tag(0x8100, tci), be16(type), payload}));
}
bytes contents(struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  return b;
}

TEST_F(ether_input_steps, PrioritiesFollowTheFrame) {
  ifd_t *d = device("ge-0/5/0", ETHER_VLAN_HDR_LEN);
  ifl_t *u = unit(d, 10, {});
  ifl_t *ctl = unit(d, ETHER_CONTROL_IFL, {});
  bytes v4 = ipv4();
  v4[1] = 0xA0;  // precedence 5, DSCP 40
  bytes v6(60, 0);
  v6[0] = 0x6E;  // traffic class 0xE0
  bytes mpls = {0x00, 0x01, 0x07, 0x40, 1, 2, 3, 4};  // EXP 3
  const int saved = lt_feature_status;
  struct row {
    const char *name;
    ifl_t *ifl;
    uint16_t tci, type;
    bytes payload;
    uint32_t mflags;
    int lt;
    int map40;
    uint8_t want;  // priority bits afterwards
  } rows[] = {
      {"IPv4 TOS 0xA0", u, 10, ETHERTYPE_IP, v4, 0, 0, 0, 5},
      {"IPv6 class 0xE0", u, 10, ETHERTYPE_IPV6, v6, 0, 0, 0, 7},
      {"MPLS EXP 3", u, 10, ETHERTYPE_MPLS, mpls, 0, 0, 0, 3},
      {"ARP", u, 10, ETHERTYPE_ARP, bytes(28, 0xFF), 0, 0, 0, 0},
      {"a set priority is kept", u, 0x2000 | 10, ETHERTYPE_IP, v4, 0, 0, 0, 1},
      {"the control unit", ctl, 10, ETHERTYPE_IP, v4, 0, 0, 0, 0},
      {"CFM inside", u, 10, ETHERTYPE_CFM, bytes(40, 0xFF), 0, 0, 0, 0},
      {"DSCP map used", u, 10, ETHERTYPE_IP, v4, 0, 4, 16 | 2, 2},
      {"DSCP map entry unconfigured", u, 10, ETHERTYPE_IP, v4, 0, 4, 2, 5},
      {"DSCP map off", u, 10, ETHERTYPE_IP, v4, 0, 0, 16 | 2, 5},
      {"own traffic", u, 10, ETHERTYPE_ARP, bytes(28, 0), M_LOCAL_TRAFFIC, 0, 0, 6},
      {"own IPv4 with the map", u, 10, ETHERTYPE_IP, v4, M_LOCAL_TRAFFIC, 4, 16 | 3, 3},
      {"802.3 length", u, 10, 100, bytes(100, 0xFF), 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    lt_feature_status = r.lt;
    dscp_to_802_1_map[40] = static_cast<uint8_t>(r.map40);
    struct mbuf *m = tagged_frame(r.tci, r.type, r.payload);
    m->m_flags |= r.mflags;
    const bytes before = contents(m);
    m = ether_set_vlan_user_prior(r.ifl, m);
    ASSERT_NE(m, nullptr);
    bytes after = contents(m);
    EXPECT_EQ(after[14] >> 5, r.want);
    after[14] = before[14];
    EXPECT_EQ(after, before) << "only the priority bits change";
    m_freem(m);
  }
  lt_feature_status = saved;
  dscp_to_802_1_map[40] = 0;
  // A frame of 17 bytes is left alone.
  struct mbuf *m = frame(bytes(17, 0));
  EXPECT_EQ(ether_set_vlan_user_prior(u, m), m);
  m_freem(m);
}

TEST(ether_tags, TagsGoInAndComeOut) {
  inet_start();
  const bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct mbuf *m = frame(cat({hdr(), be16(ETHERTYPE_IP), payload}));
  m = ether_header_to_ether_vlan_header(0xA064, m);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(contents(m), cat({hdr(), tag(0x8100, 0xA064), be16(ETHERTYPE_IP), payload}));
  uint16_t vid = 0;
  m = ether_vlan_header_to_ether_header(m, &vid);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(vid, 100);
  EXPECT_EQ(contents(m), cat({hdr(), be16(ETHERTYPE_IP), payload}));
  m_freem(m);
  // Split over two buffers, the tag still lands after the addresses.
  struct mbuf *a = frame(cat({hdr(), be16(ETHERTYPE_IP)}));
  a->m_next = frame(payload);
  a->m_next->m_flags &= ~M_PKTHDR;
  a->m_pkthdr.len += static_cast<int>(payload.size());
  a = ether_header_to_ether_vlan_header(7, a);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(contents(a), cat({hdr(), tag(0x8100, 7), be16(ETHERTYPE_IP), payload}));
  m_freem(a);
  // 0x88A8 is not removed: the frame is released.
  int64_t before = uma_zone_in_use(zone_mbuf);
  EXPECT_EQ(ether_vlan_header_to_ether_header(frame(cat({hdr(), tag(0x88a8, 5), be16(ETHERTYPE_IP), payload})), &vid),
            nullptr);
  EXPECT_EQ(uma_zone_in_use(zone_mbuf), before);
  EXPECT_EQ(ether_vlan_header_to_ether_header(frame(bytes(12, 0)), &vid), nullptr) << "too short";
}

TEST(ether_tags, EtherAtonTakesExactlySixFields) {
  struct row {
    const char *text;
    bool ok;
    uint8_t want[6];
  } rows[] = {
      {"0:1:2:a:b:c", true, {0x00, 0x01, 0x02, 0x0A, 0x0B, 0x0C}},
      {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"FF:ee:0d:C0:1:2", true, {0xFF, 0xEE, 0x0D, 0xC0, 0x01, 0x02}},
      {"00:11:22:33:44", false, {}},
      {"", false, {}},
      {"zz:11:22:33:44:55", false, {}},
  };
  for (const row &r : rows) {
    uint8_t *got = ether_aton(r.text);
    ASSERT_EQ(got != nullptr, r.ok) << r.text;
    if (got != nullptr) EXPECT_EQ(bytes(got, got + 6), bytes(r.want, r.want + 6)) << r.text;
  }
}

// ---- Families and the hardware token ----

std::vector<std::string> token_ops;
int token_alloc(ifl_t *, uint32_t *token) {
  token_ops.push_back("alloc");
  *token = 0x77;
  return 0;
}
int token_free(ifl_t *, uint32_t token) {
  token_ops.push_back("free " + std::to_string(token));
  return 0;
}

TEST_F(ether_input_steps, TheTokenIsTakenOnTheFirstLayer3FamilyAndFreedOnce) {
  ifd_t *d = device("ge-0/6/0", ETHER_HDR_LEN);
  ifl_t *u = unit(d, 0, {});
  struct hw_token_procs_t procs = {};
  procs.htp_ifl_alloc = token_alloc;
  procs.htp_ifl_free = token_free;
  struct hw_token_procs_t *saved = hw_token_procs;
  hw_token_procs = &procs;
  token_ops.clear();
  auto request = [&](unsigned af, int op, iff_t *iff) {
    iffconfig_req r{};
    r.ifr_af = static_cast<uint8_t>(af);
    iff_t *out = nullptr;
    EXPECT_EQ(ether_iffconfig(u, iff, op, op == IFOP_DELETE ? nullptr : &r, &out, nullptr), 0) << af;
    return out;
  };
  iff_t *v4 = request(AF_INET, IFOP_ADD, nullptr);
  EXPECT_EQ(u->ifl_hw_token, 0x77u);
  iff_t *ms = request(IF_AF_MSVC, IFOP_ADD, nullptr);
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->iff_af, IF_AF_MSVC);
  EXPECT_EQ(iff_get_l3iff_count(u), 1) << "the multiservice family is no layer-3 family";
  iff_t *tnp = request(AF_TNP, IFOP_ADD, nullptr);
  EXPECT_EQ(token_ops, std::vector<std::string>{"alloc"});
  request(AF_TNP, IFOP_DELETE, tnp);
  request(IF_AF_MSVC, IFOP_DELETE, ms);
  EXPECT_EQ(token_ops, std::vector<std::string>{"alloc"}) << "IPv4 still holds it";
  request(AF_INET, IFOP_DELETE, v4);
  EXPECT_EQ(token_ops, (std::vector<std::string>{"alloc", "free 119"}));
  EXPECT_EQ(u->ifl_hw_token, 0xFFFFFFFFu);
  // A family nobody carries, and a missing table.
  iffconfig_req r{};
  r.ifr_af = 99;
  iff_t *out = nullptr;
  EXPECT_EQ(ether_iffconfig(u, nullptr, IFOP_ADD, &r, &out, nullptr), EPFNOSUPPORT);
  // Without a token table the routine reports 2, and the family request
  // still succeeds: the family is attached and serves.
  hw_token_procs = nullptr;
  EXPECT_EQ(ether_iff_hw_token_proc(u, IFOP_ADD, 1, 0), 2);
  r.ifr_af = AF_INET;
  EXPECT_EQ(ether_iffconfig(u, nullptr, IFOP_ADD, &r, &out, nullptr), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(iff_find(u, AF_INET), out);
  hw_token_procs = saved;
  (void)in_ether_iffconfig(u, out, IFOP_DELETE, nullptr, &out, nullptr);
}

// ---- Point changes ----

std::vector<ifd_mfilter_req> mfilter_reqs;
int mfilter_result;
int record_mfilter(ifd_t *, void *arg) {
  auto *r = static_cast<ifd_mfilter_req *>(arg);
  mfilter_reqs.push_back(*r);
  if (mfilter_result == 0 && r->ifmf_op == IFOP_ADD) r->ifmf_index = 9;
  return mfilter_result;
}

TEST_F(ether_input_steps, OamOnFiltersTheSlowProtocolsAddressAndAFailureKeepsTheFlag) {
  ifd_t *d = device("ge-0/7/0", ETHER_HDR_LEN);
  auto *ed = reinterpret_cast<struct ether_ifd *>(d);
  ed->ed_802_filters = i802_mac_filter_alloc();
  ASSERT_EQ(i802_filter_init(ed->ed_802_filters, kDevMac, 1), 0);
  d->ifd_ops.mfilter = record_mfilter;
  mfilter_reqs.clear();
  mfilter_result = 0;
  kmem::log().clear();
  const uint8_t slow_mac[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

  ASSERT_EQ(ether_ifdpointchange_flag(d, nullptr, ETHER_IFDF_OAM, 1, nullptr), 0);
  EXPECT_NE(ed->ed_flags & ETHER_IFDF_OAM, 0u);
  ASSERT_EQ(mfilter_reqs.size(), 1u);
  EXPECT_EQ(mfilter_reqs[0].ifmf_op, IFOP_ADD);
  EXPECT_EQ(mfilter_reqs[0].ifmf_bits, 48);
  EXPECT_EQ(mfilter_reqs[0].ifmf_index, 0xFFFFFFFFu) << "the device chooses the slot";
  EXPECT_EQ(bytes(mfilter_reqs[0].ifmf_addr, mfilter_reqs[0].ifmf_addr + 6), bytes(slow_mac, slow_mac + 6));

  ASSERT_EQ(ether_ifdpointchange_flag(d, nullptr, ETHER_IFDF_OAM, 0, nullptr), 0);
  EXPECT_EQ(ed->ed_flags & ETHER_IFDF_OAM, 0u);
  ASSERT_EQ(mfilter_reqs.size(), 2u);
  EXPECT_EQ(mfilter_reqs[1].ifmf_op, IFOP_DELETE);
  EXPECT_EQ(mfilter_reqs[1].ifmf_index, 9u) << "the slot the device gave";

  // The device refuses: logged, the address leaves the list again and the
  // flag stays as it was.
  mfilter_result = EIO;
  EXPECT_EQ(ether_ifdpointchange_flag(d, nullptr, ETHER_IFDF_OAM, 1, nullptr), EIO);
  EXPECT_EQ(ed->ed_flags & ETHER_IFDF_OAM, 0u);
  bool logged = false;
  for (const auto &line : kmem::log()) {
    const std::string &t = line.second;
    logged |= line.first == 3 && t.rfind("ether_add_da_mac_filter ", 0) == 0 &&
              t.size() > 50 && t.substr(t.find(':')) == ": Failed to add 802.3ah multicast filter on ge-0/7/0\n";
  }
  EXPECT_TRUE(logged);
  mfilter_result = 0;
  mfilter_reqs.clear();
  ASSERT_EQ(ether_ifdpointchange_flag(d, nullptr, ETHER_IFDF_OAM, 1, nullptr), 0);
  ASSERT_EQ(mfilter_reqs.size(), 1u) << "the refused address was not left behind";
  EXPECT_EQ(mfilter_reqs[0].ifmf_op, IFOP_ADD);

  // Plain flags need no filter.
  ASSERT_EQ(ether_ifdpointchange_flag(d, nullptr, ETHER_IFDF_PLAIN2, 1, nullptr), 0);
  EXPECT_NE(ed->ed_flags & ETHER_IFDF_PLAIN2, 0u);
  i802_mac_filter_free(ed->ed_802_filters);
}

TEST_F(ether_input_steps, ABundleMemberTakesTheBundlesGroupIntoItsOwnFilter) {
  ifd_t *d = device("ge-0/9/0", ETHER_HDR_LEN);
  auto *ed = reinterpret_cast<struct ether_ifd *>(d);
  ed->ed_802_filters = i802_mac_filter_alloc();
  ASSERT_EQ(i802_filter_init(ed->ed_802_filters, kDevMac, 1), 0);
  d->ifd_kflags |= IFDK_DEV_802;
  d->ifd_ops.mfilter = record_mfilter;
  mfilter_reqs.clear();
  mfilter_result = 0;
  kmem::log().clear();
  const uint8_t slow_mac[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

  // The member's device gives the entry a slot of its own list.
  ASSERT_EQ(ae_cifd_add_mac(d, 48, slow_mac), 0);
  ASSERT_EQ(mfilter_reqs.size(), 1u);
  EXPECT_EQ(mfilter_reqs[0].ifmf_op, IFOP_ADD);
  EXPECT_EQ(mfilter_reqs[0].ifmf_bits, 48);
  EXPECT_EQ(mfilter_reqs[0].ifmf_index, 0xFFFFFFFFu);
  EXPECT_EQ(bytes(mfilter_reqs[0].ifmf_addr, mfilter_reqs[0].ifmf_addr + 6), bytes(slow_mac, slow_mac + 6));
  struct i802_filter *f = i802_filter_lookup(ed->ed_802_filters, 48, slow_mac);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->if8_index, 9) << "the slot the device gave";

  ae_cifd_delete_mac(d, 48, slow_mac);
  ASSERT_EQ(mfilter_reqs.size(), 2u);
  EXPECT_EQ(mfilter_reqs[1].ifmf_op, IFOP_DELETE);
  EXPECT_EQ(mfilter_reqs[1].ifmf_index, 9u);
  EXPECT_EQ(i802_filter_lookup(ed->ed_802_filters, 48, slow_mac), nullptr);

  // A prefix of the bundle's list reaches the member as a prefix.
  const uint8_t v4_groups[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x00};
  ASSERT_EQ(ae_cifd_add_mac(d, 25, v4_groups), 0);
  ASSERT_EQ(mfilter_reqs.size(), 3u);
  EXPECT_EQ(mfilter_reqs[2].ifmf_bits, 25);
  EXPECT_NE(i802_filter_lookup(ed->ed_802_filters, 25, v4_groups), nullptr);
  ae_cifd_delete_mac(d, 25, v4_groups);
  EXPECT_EQ(i802_filter_lookup(ed->ed_802_filters, 25, v4_groups), nullptr);
  mfilter_reqs.clear();

  // A refused add is logged and leaves nothing behind.
  mfilter_result = EIO;
  EXPECT_EQ(ae_cifd_add_mac(d, 48, slow_mac), EIO);
  EXPECT_EQ(i802_filter_lookup(ed->ed_802_filters, 48, slow_mac), nullptr);
  bool logged = false;
  for (const auto &line : kmem::log())
    logged |= line.first == 4 && line.second.rfind("ae_cifd_add_mac: ge-0/9/0: err=5, plen=48, macaddr=", 0) == 0;
  EXPECT_TRUE(logged);
  mfilter_result = 0;
  i802_mac_filter_free(ed->ed_802_filters);
}

std::vector<uint8_t> notices;
int record_notice(ifl_t *, int op, int, void *arg) {
  EXPECT_EQ(op, ETHER_DRV_NOTIFY);
  notices.push_back(*static_cast<uint8_t *>(arg));
  return 0;
}

TEST_F(ether_input_steps, CrossConnectDownIsNotifiedOnPortUnitsOnly) {
  ifd_t *d = device("ge-0/8/0", ETHER_HDR_LEN);
  static const struct ether_drv_vectors drv = {record_notice, 0};
  d->ifd_ether_drv = &drv;
  ifl_t *port = unit(d, 0, {}, ETHER_ENCAP_CCC_PORT);
  ifl_t *vlan = unit(d, 1, {}, ETHER_ENCAP_CCC_VLAN);
  notices.clear();
  ether_ifl_ccc_status_change(d, port, 1);
  ether_ifl_ccc_status_change(d, port, 1);  // no change
  EXPECT_NE(port->ifl_status & IFF_CCCDOWN, 0u);
  ether_ifl_ccc_status_change(d, port, 0);
  ether_ifl_ccc_status_change(d, vlan, 1);
  EXPECT_NE(vlan->ifl_status & IFF_CCCDOWN, 0u);
  EXPECT_EQ(notices, (std::vector<uint8_t>{1, 0})) << "only the port unit's changes are notified";
  struct row {
    uint8_t encap;
    bool any, port;
  } rows[] = {{14, true, false}, {27, true, false}, {39, true, true}, {45, true, true}, {49, true, true},
              {51, true, false}, {72, true, false}, {13, false, false}, {0, false, false}};
  for (const row &r : rows) {
    ifl_t l{};
    l.ifl_encap = r.encap;
    EXPECT_EQ(ether_ifl_is_ccc_tcc_vpls(&l), r.any) << int(r.encap);
    EXPECT_EQ(ether_is_port_based_ccc_tcc_vpls(&l), r.port) << int(r.encap);
  }
}

}  // namespace
