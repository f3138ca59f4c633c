// ATM input on a hand-made ATM device: every encapsulation code with its
// header checks, where the frame goes, the result and the counters; unit
// states; management cells and ILMI frames and their queues; the ILMI
// software interrupt and its share of a pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "atm_test_dev.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"

// Feeds hand-built frames to atm_input on a made-up ATM device and checks where each payload ends
// up, what is returned and which counters move. The protocol handlers are replaced by wrappers
// that copy a packet into a global list and free it, while the kernel's queues are real and are
// inspected in place. A case first makes a unit with its VC, then sends frames on that VCI,
// because a frame finds its unit through the VCI in the device header. The queues and lists
// outlive a case, so the fixture empties them before each one.
extern "C" struct ifqueue arpintrq;

// The VPCIs of what went to the ATM sockets; the OAM tests read them too.
std::vector<uint32_t> usr_vpcis;

namespace {

using bytes = std::vector<uint8_t>;

// One packet as it reached a handler: the name of the handler and the bytes left after the input
// path removed its headers.
struct delivery {
  std::string to;
  bytes data;
};
std::vector<delivery> delivered;
std::vector<int> scheduled, rate_exceeded;

// Takes over the packet as the replaced handlers would, so it has to free it. m_copydata is used
// because the data may be spread over a chain of mbufs.
void record(const char *to, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  delivered.push_back({to, b});
  m_freem(m);
}

}  // namespace

extern "C" {
void __wrap_ip_recv_input(struct mbuf *m) { record("ip", m); }
void __wrap_ip6_recv_input(struct mbuf *m) { record("ip6", m); }
void __wrap_tag_recv_input(struct mbuf *m) { record("tag", m); }
void __wrap_pppoe_control_input(ifl_t *, struct mbuf *m) { record("pppoe", m); }
int __wrap_atm_arp(struct mbuf *m, ifl_t *, struct vpci_node *, int, uint32_t) {
  record("atm_arp", m);
  return 0;
}
// The VPCI is kept in a list of its own because a delivery has room only for the name and the
// bytes.
void __wrap_atm_usr_response(ifd_t *, struct mbuf *m, uint32_t vpci, int) {
  usr_vpcis.push_back(vpci);
  record("usr", m);
}
// Only notes the request. No handler runs from it, so queued packets stay where a case can count
// them until it calls atm_intr itself.
void __wrap_netisr_schedule(int num) { scheduled.push_back(num); }
void __wrap_netisr_rate_exceeded(int num) { rate_exceeded.push_back(num); }
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *) {}
void __wrap_rts_ifvcreport(int, struct ifvc *, int) {}
}

namespace {

constexpr int kDevHdr = 16;  // the channel prefix and 8 more bytes
constexpr int kFrameHdr = 8;

// The device (frames laid out as atm_test_dev.h says).
int frame_hdr_len(ifd_t *) { return kFrameHdr; }
// The answer the device gives when asked whether a VC can be used. A case sets it to 0 to refuse
// frames on a known VC, and SetUp puts it back to 1.
int usable = 1;
int vc_usable(ifd_t *, int, struct vpci_node *) { return usable; }
int capable(ifd_t *, int) { return 0; }

const struct atm_ifd_ops kOps = {
    .capable = capable, .key_from = atmtest::key_from, .frame_hdr_len = frame_hdr_len, .vc_usable = vc_usable};

// The queues are globals, so the mutex is set up once for the whole run, while the limits are
// written again for each case.
void init_queue(struct ifqueue *q, const char *name, uint32_t pkts, uint32_t len) {
  if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
  q->ifq_maxpkts = pkts;
  q->ifq_maxlen = len;
}

void drain(struct ifqueue *q) {
  // A queue whose mutex was never set up cannot be locked and is skipped. For that reason SetUp
  // initialises the queues before it drains them.
  if (!mtx_initialized(&q->ifq_mtx)) return;
  mtx_lock(&q->ifq_mtx);
  while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
  // Drops are cleared along with the packets, since a later case expects a count of exactly 1.
  q->ifq_drops = 0;
  mtx_unlock(&q->ifq_mtx);
}

size_t queued(struct ifqueue *q) { return q->ifq_npkts; }

// Reads a counter in the host's byte order; memcpy avoids a cast from a byte pointer to a wider
// type.
uint64_t get64(const uint8_t *b, int off) {
  uint64_t v;
  memcpy(&v, b + off, 8);
  return v;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Opens like an IPv4 header but is only 8 bytes long. The handlers are replaced and just compare
// bytes, so the same payload also serves the IPv6 and MPLS rows, where the encapsulation header
// decides the protocol.
const bytes kIp = {0x45, 0, 0, 20, 1, 2, 3, 4};

class atm_input_t : public ::testing::Test {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    delivered.clear();
    scheduled.clear();
    rate_exceeded.clear();
    usr_vpcis.clear();
    usable = 1;
    ppp_debug = 0;
    kmem::log().clear();
    // This comes before the drain below, which passes over queues that have no mutex yet.
    atm_queues_init();
    init_queue(&sppp_intrq, "sppp_intrq", 100, 50000);
    init_queue(&esisintrq, "esisintrq", 100, 50000);
    init_queue(&arpintrq, "arpintrq", 100, 50000);
    for (struct ifqueue *q : {&atm_ilmi_q, &atm_oam_q, &sppp_intrq, &esisintrq, &arpintrq}) drain(q);
    d = h.device("at-3/0/0", 9);
    d->ifd_atm_ops = &kOps;
    aifd.aifd_hdrlen = kDevHdr;
    d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
  }
  void TearDown() override {
    for (struct ifqueue *q : {&atm_ilmi_q, &atm_oam_q, &sppp_intrq, &esisintrq, &arpintrq}) drain(q);
    // The VCs were added to units that h owns, so they are deleted here, while h still exists.
    for (auto &[l, vp] : vcs_) atm_vpci_delete(l, vp);
  }
  // A unit of the encapsulation on VPI 0 and VCI vci, with the families.
  ifl_t *unit(uint8_t encap, uint32_t subunit, uint16_t vci, std::initializer_list<uint8_t> afs = {AF_INET}) {
    ifl_t *l = h.unit(d, subunit, 200 + static_cast<uint32_t>(vcs_.size()));
    l->ifl_encap = encap;
    // Each unit gets its own zeroed counters, so a case can compare absolute values. The unit
    // keeps a pointer into this storage, which must stay in place as long as the unit is used.
    stats_.emplace_back(64, 0);
    l->ifl_stats = stats_.back().data();
    for (uint8_t af : afs) h.family(l, af);
    struct ifvc *vc = nullptr;
    uint8_t cookie[4];
    EXPECT_EQ(atm_vpci_add(l, &vc, vci, cookie, nullptr, 0), 0);
    vcs_.emplace_back(l, static_cast<uint32_t>(vci));
    return l;
  }
  struct ppp_ifl *ppp(ifl_t *l, uint8_t lcp, uint8_t ncp) {
    // A deque does not move its elements when it grows at the end, so the pointers given to
    // earlier units stay valid. A vector could leave them dangling.
    ppps_.emplace_back();
    struct ppp_ifl *pp = &ppps_.back();
    memset(pp, 0, sizeof *pp);
    pp->pp_lcp_state = lcp;
    // The network protocols all get the same state, so a row tests LCP against the network layer
    // as a whole. In the tables 5 stands for opened.
    for (uint8_t &s : pp->pp_ncp_state) s = ncp;
    l->ifl_ppp = pp;
    return pp;
  }
  // A frame on VCI vci: the device header (cookie, management word,
  // filler up to hdr bytes), then the payload.
  static bytes frame(uint16_t vci, const bytes &payload, int hdr = kDevHdr, uint16_t mgmt = 0) {
    // hdr must be at least 8, as bytes up to index 7 are written. VCI 300 is 0x012c, so bytes 2
    // and 3 become 0x01 and 0x2c; a management word of 1 puts 1 in byte 7. The 0xee filler makes
    // it visible if header bytes leak into a delivered payload.
    bytes b(static_cast<size_t>(hdr), 0xee);
    b[0] = 0;
    b[1] = 0;
    b[2] = static_cast<uint8_t>(vci >> 8);
    b[3] = static_cast<uint8_t>(vci);
    b[6] = static_cast<uint8_t>(mgmt >> 8);
    b[7] = static_cast<uint8_t>(mgmt);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  int input(const bytes &b) {
    // m_devget copies the bytes into mbufs, so the caller's vector can still be used for its size
    // afterwards.
    struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
    return atm_input(d, m);
  }
  bool logged(const char *text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  // The frame reached `to` (a protocol, or the queue "iso", "arp" or
  // "ppp") as `data`, and nothing else; "" for nowhere.
  static void expect_reached(const std::string &to, const bytes &data) {
    struct ifqueue *q = to == "iso" ? &esisintrq : to == "arp" ? &arpintrq : to == "ppp" ? &sppp_intrq : nullptr;
    if (q != nullptr) {
      // The packet is read at the head of the queue but not removed. A loop over rows therefore
      // has to drain the queues each time, or this count would be 2 on the next hit.
      ASSERT_EQ(queued(q), 1u);
      bytes b(static_cast<size_t>(q->ifq_head->m_pkthdr.len));
      m_copydata(q->ifq_head, 0, q->ifq_head->m_pkthdr.len, b.data());
      EXPECT_EQ(b, data);
      EXPECT_TRUE(delivered.empty());
    } else if (!to.empty()) {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].to, to);
      EXPECT_EQ(delivered[0].data, data);
    } else {
      EXPECT_TRUE(delivered.empty());
    }
  }

  iftest::hierarchy h;
  struct aifd aifd{};
  ifd_t *d = nullptr;
  std::vector<std::pair<ifl_t *, uint32_t>> vcs_;
  std::deque<bytes> stats_;
  std::deque<struct ppp_ifl> ppps_;
};

// One table over the encapsulations: the frame, the result, where the
// payload went (with what), and whether the frame stays counted.
TEST_F(atm_input_t, EveryEncapsulationCode) {
  const bytes snap = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
  const bytes eoa = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
  const bytes eth_ip = cat({bytes(12, 0x11), {0x08, 0x00}});
  const bytes eth_arp = cat({bytes(12, 0x11), {0x08, 0x06}});
  struct row {
    const char *name;
    uint8_t encap;
    std::initializer_list<uint8_t> afs;
    bytes frame;  // after the device header of its length
    // The header shrinks by the length of the encapsulation so that the payload starts at byte 16,
    // the aifd_hdrlen of the device: 8 + 8 for SNAP, 12 + 4 for the LLC form of NLPID and 16 + 0
    // for VC multiplexing. Bridged frames use 8 and carry their longer headers after it.
    int hdr;
    int result;
    const char *to;  // "" for none, or a queue: "ppp", "iso", "arp"
    bytes delivered;
    // Separate from the result. Cell relay returns EPROTONOSUPPORT and stays counted, while a SNAP
    // frame of an unknown type returns 0 and has its counts taken back.
    bool counted;
  };
  const row rows[] = {
      {"snap ipv4", 2, {AF_INET}, cat({snap, {0x08, 0x00}, kIp}), kDevHdr - 8, 0, "ip", kIp, true},
      {"snap ipv4 without the family", 2, {AF_INET6}, cat({snap, {0x08, 0x00}, kIp}), 8, 0, "", {}, false},
      {"snap ipv6", 2, {AF_INET6}, cat({snap, {0x86, 0xdd}, kIp}), 8, 0, "ip6", kIp, true},
      {"snap mpls", 2, {}, cat({snap, {0x88, 0x47}, kIp}), 8, 0, "tag", kIp, true},
      {"snap arp to atm_arp", 2, {AF_INET}, cat({snap, {0x08, 0x06}, kIp}), 8, 0, "atm_arp",
       cat({snap, {0x08, 0x06}, kIp}), true},
      {"snap other type", 2, {AF_INET}, cat({snap, {0x12, 0x34}, kIp}), 8, 0, "", {}, false},
      {"iso after llc", 2, {AF_ISO}, {0xfe, 0xfe, 0x03, 0x81, 9, 9}, 8, 0, "iso", {0xfe, 0xfe, 0x03, 0x81, 9, 9}, true},
      {"iso template refused", 2, {AF_ISO}, {0xac, 0xac, 0x03, 0x81, 9, 9}, 8, 0, "", {}, false},
      {"nlpid llc ipv4", 3, {AF_INET}, cat({{0xfe, 0xfe, 0x03, 0xcc}, kIp}), kDevHdr - 4, 0, "ip", kIp, true},
      {"nlpid llc ipv6", 3, {AF_INET6}, cat({{0xfe, 0xfe, 0x03, 0x8e}, kIp}), kDevHdr - 4, 0, "ip6", kIp, true},
      {"nlpid llc iso", 3, {AF_ISO}, {0xfe, 0xfe, 0x03, 0x83, 1}, kDevHdr - 4, 0, "iso", {0xfe, 0xfe, 0x03, 0x83, 1},
       true},
      {"nlpid llc bad header", 3, {AF_INET}, cat({{0xfe, 0xfd, 0x03, 0xcc}, kIp}), kDevHdr - 4, 0, "", {}, false},
      {"vc-mux ipv4", 4, {AF_INET}, kIp, kDevHdr, 0, "ip", kIp, true},
      {"vc-mux without ipv4", 4, {AF_INET6}, kIp, kDevHdr, 0, "", {}, false},
      {"nlpid 03 ipv4", 26, {AF_INET}, cat({{0x03, 0xcc}, kIp}), kDevHdr - 4, 0, "ip", kIp, true},
      {"nlpid 03 bad", 26, {AF_INET}, cat({{0x04, 0xcc}, kIp}), kDevHdr - 4, 0, "", {}, false},
      {"eoa ipv4", 41, {AF_INET}, cat({eoa, eth_ip, kIp}), kFrameHdr, 0, "ip", kIp, true},
      {"eoa arp to the arp queue", 41, {AF_INET}, cat({eoa, eth_arp, kIp}), kFrameHdr, 0, "arp",
       cat({eoa, eth_arp, kIp}), true},
      {"eoa other", 41, {AF_INET}, cat({eoa, cat({bytes(12, 0x11), {0x86, 0xdd}}), kIp}), kFrameHdr, 0, "", {}, false},
      {"pppoe", 61, {}, cat({eoa, eth_ip, kIp}), kFrameHdr, 0, "pppoe", cat({eth_ip, kIp}), true},
      {"pppoe not bridged", 61, {}, cat({bytes(10, 0), eth_ip, kIp}), kFrameHdr, 0, "", {}, false},
      {"cell relay", 32, {}, kIp, kDevHdr, EPROTONOSUPPORT, "", {}, true},
      {"vlan-vci ccc", 72, {}, kIp, kDevHdr, EPROTONOSUPPORT, "", {}, true},
      {"no input for code 99", 99, {}, kIp, kDevHdr, EPROTONOSUPPORT, "", {}, false},
  };
  uint16_t vci = 40;
  uint32_t sub = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    delivered.clear();
    for (struct ifqueue *q : {&sppp_intrq, &esisintrq, &arpintrq}) drain(q);
    ifl_t *l = unit(r.encap, sub++, vci, r.afs);
    // The counter belongs to the device, which the rows share, so only its growth is checked. The
    // unit's counters are new for each row and can be compared directly.
    uint64_t noproto = d->ifd_noproto;
    bytes f = frame(vci, r.frame, r.hdr);
    EXPECT_EQ(input(f), r.result);
    expect_reached(r.to, r.delivered);
    EXPECT_EQ(get64(l->ifl_stats, IFSTAT_IPACKETS), r.counted ? 1u : 0u);
    // The whole frame is counted, device header included: the first SNAP row gives 8 + 8 + 8 = 24
    // bytes.
    EXPECT_EQ(get64(l->ifl_stats, IFSTAT_IBYTES), r.counted ? f.size() : 0u);
    bool unknown_proto = !r.counted;
    EXPECT_EQ(d->ifd_noproto - noproto, unknown_proto ? 1u : 0u);
    vci++;
  }
}

// PPP over ATM: header checks of codes 7 and 55, control protocols, the
// opened states each protocol needs and the pad of OSI frames.
TEST_F(atm_input_t, PppOverAtm) {
  struct row {
    const char *name;
    uint8_t encap;
    uint8_t lcp, ncp;
    uint16_t ifd_flags;
    bytes payload;  // after the frame header
    const char *to;
    bytes delivered;
    bool counted;
    const char *log;
  };
  // 0x0021 is the PPP protocol number of IPv4, followed by the payload that the handler should
  // get.
  const bytes ip = cat({{0x00, 0x21}, kIp});
  const row rows[] = {
      {"vc-mux ipv4", 6, 5, 5, 0, ip, "ip", kIp, true, nullptr},
      {"03 CF ipv4", 7, 5, 5, 0, cat({{0x03, 0xcf}, ip}), "ip", kIp, true, nullptr},
      {"FE FE 03 CF ipv4", 7, 5, 5, 0, cat({{0xfe, 0xfe, 0x03, 0xcf}, ip}), "ip", kIp, true, nullptr},
      {"03 CF of 4 bytes", 7, 5, 5, 0, {0x03, 0xcf, 0x00, 0x21}, "", {}, true, "atmppp: packet too small (4)."},
      {"FE FE of 6 bytes", 7, 5, 5, 0, {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x21}, "", {}, true,
       "atmpppllc: packet too small (6)."},
      {"bad header", 55, 5, 5, 0, cat({{0x12, 0x34}, ip}), "", {}, true, "atmppp: invalid packet header (0x1234)."},
      {"lcp while closed", 6, 1, 1, 0, {0xc0, 0x21, 1, 2}, "ppp", {0xc0, 0x21, 1, 2}, true, nullptr},
      {"ipcp before lcp", 6, 1, 1, 0, {0x80, 0x21, 1, 2}, "", {}, false, nullptr},
      {"ipcp once lcp is open", 6, 5, 1, 0, {0x80, 0x21, 1, 2}, "ppp", {0x80, 0x21, 1, 2}, true, nullptr},
      {"ipv4 before lcp", 6, 1, 5, 0, ip, "", {}, false, nullptr},
      {"ipv4 before ipcp", 6, 5, 1, 0, ip, "", {}, false, nullptr},
      {"ipv4 on a link-down device", 6, 5, 5, 0x8, ip, "", {}, false, nullptr},
      {"ipv6", 6, 5, 5, 0, cat({{0x00, 0x57}, kIp}), "ip6", kIp, true, nullptr},
      {"mpls", 6, 5, 5, 0, cat({{0x02, 0x81}, kIp}), "tag", kIp, true, nullptr},
      {"osi three pad bytes", 6, 5, 5, 0, {0x00, 0x23, 0, 0, 0, 0x81, 7}, "iso", {0x81, 7}, true, nullptr},
      {"osi four pad bytes", 6, 5, 5, 0, {0x00, 0x23, 0, 0, 0, 0, 0x81}, "", {}, false, nullptr},
      {"other protocol", 6, 5, 5, 0, {0x12, 0x35, 1}, "", {}, false, nullptr},
  };
  uint16_t vci = 100;
  uint32_t sub = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    delivered.clear();
    kmem::log().clear();
    for (struct ifqueue *q : {&sppp_intrq, &esisintrq}) drain(q);
    ifl_t *l = unit(r.encap, sub++, vci, {});
    ppp(l, r.lcp, r.ncp);
    // The flags sit on the shared device, so they are cleared again right after the frame, before
    // the next row runs.
    d->ifd_flags = r.ifd_flags;
    bytes f = frame(vci, r.payload, kFrameHdr);
    // Dropped frames also return 0, so a drop shows only in the counters, the log and the missing
    // delivery. Frames that are too short or have a bad header stay counted; those refused for
    // their protocol or state do not.
    EXPECT_EQ(input(f), 0);
    d->ifd_flags = 0;
    expect_reached(r.to, r.delivered);
    EXPECT_EQ(get64(l->ifl_stats, IFSTAT_IPACKETS), r.counted ? 1u : 0u);
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log));
    vci++;
  }
  // Four pad bytes are logged only under PPP debugging.
  ppp_debug = 1;
  kmem::log().clear();
  ifl_t *l = unit(6, 99, 300, {});
  ppp(l, 5, 5);
  // The same bytes as the four-pad row above, now with debugging on. VCI 300 and subunit 99 lie
  // beyond those used by the loop.
  EXPECT_EQ(input(frame(300, {0x00, 0x23, 0, 0, 0, 0, 0x81}, kFrameHdr)), 0);
  EXPECT_TRUE(logged("atmppp ISO inp   : too many pad bytes!"));
}

// Unit and VC states: unknown VCs and down units give ENETDOWN uncounted;
// a hard-down unit still takes management cells, and PPP units take data.
TEST_F(atm_input_t, StatesOfUnitsAndVcs) {
  ifl_t *routed = unit(4, 1, 50);
  ifl_t *pppu = unit(6, 2, 51, {});
  ppp(pppu, 5, 5);
  EXPECT_EQ(input(frame(77, kIp)), ENETDOWN);
  usable = 0;
  EXPECT_EQ(input(frame(50, kIp)), ENETDOWN);
  usable = 1;
  // With status 0x1 the routed unit refuses data but takes the frame whose management word is 1;
  // with 0x2 or 0x8 it refuses that one as well. The PPP unit takes data under both 0x1 and 0x8.
  struct {
    uint32_t status;
    ifl_t *unit;
    uint16_t vci;
    uint16_t mgmt;
    int result;
  } const cases[] = {
      {0x2, routed, 50, 0, ENETDOWN}, {0x2, routed, 50, 1, ENETDOWN}, {0x1, routed, 50, 0, ENETDOWN},
      {0x1, routed, 50, 1, 0},        {0x8, routed, 50, 1, ENETDOWN}, {0x1, pppu, 51, 0, 0},
      {0x8, pppu, 51, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.vci << " " << c.mgmt);
    c.unit->ifl_status = c.status;
    uint64_t before = get64(c.unit->ifl_stats, IFSTAT_IPACKETS);
    bytes payload = c.unit == pppu ? cat({{0x00, 0x21}, kIp}) : kIp;
    EXPECT_EQ(input(frame(c.vci, payload, c.unit == pppu ? kFrameHdr : kDevHdr, c.mgmt)), c.result);
    EXPECT_EQ(get64(c.unit->ifl_stats, IFSTAT_IPACKETS) - before, c.result == 0 ? 1u : 0u);
    c.unit->ifl_status = 0;
  }
  // Only one row sends a management frame that is accepted, so one cell in the queue shows that
  // the refused ones were not queued before the refusal.
  EXPECT_EQ(queued(&atm_oam_q), 1u);
}

// OAM cells queue for the OAM handler; a full queue refuses them and takes
// the counts back. ILMI frames of the management unit's ILMI VC go to the
// ILMI queue, whose handler delivers 51 a run and hands the rest on.
TEST_F(atm_input_t, ManagementQueues) {
  ifl_t *l = unit(4, 1, 60);
  // These 200 cells fill the queue exactly. Nothing takes them out, because scheduling is only
  // recorded, so the next cell meets a full queue.
  for (int i = 0; i < 200; i++) ASSERT_EQ(input(frame(60, {0x10, 1, 2}, kDevHdr, 1)), 0);
  EXPECT_EQ(std::count(scheduled.begin(), scheduled.end(), NETISR_OAM), 200);
  EXPECT_EQ(queued(&atm_oam_q), 200u);
  uint64_t packets = get64(l->ifl_stats, IFSTAT_IPACKETS), octets = get64(l->ifl_stats, IFSTAT_IBYTES);
  EXPECT_EQ(input(frame(60, {0x10, 1, 2}, kDevHdr, 1)), ENOBUFS);
  EXPECT_EQ(atm_oam_q.ifq_drops, 1u);
  EXPECT_EQ(get64(l->ifl_stats, IFSTAT_IPACKETS), packets);
  EXPECT_EQ(get64(l->ifl_stats, IFSTAT_IBYTES), octets);
  EXPECT_EQ(atm_oam_q.ifq_head->m_pkthdr.rcvif, d->ifd_index);

  ifl_t *mgmt = unit(4, ATM_ILMI_UNIT, 16);
  (void)mgmt;
  // Makes room for the 60 frames below, which must all be queued before the handler runs.
  atm_ilmi_q.ifq_maxpkts = 100;
  for (int i = 0; i < 60; i++) ASSERT_EQ(input(frame(16, {0x30, static_cast<uint8_t>(i)}, kDevHdr, 1)), 0);
  EXPECT_EQ(queued(&atm_ilmi_q), 60u);
  // The first run stops after 51 frames, leaves 60 - 51 = 9 in the queue and reports that its
  // share was used up. The second run empties the queue and adds no further report.
  atm_intr(nullptr);
  EXPECT_EQ(delivered.size(), 51u);
  EXPECT_EQ(queued(&atm_ilmi_q), 9u);
  EXPECT_EQ(rate_exceeded, std::vector<int>{NETISR_ATM});
  EXPECT_EQ(usr_vpcis[0], 16u);
  // The device index replaces the first word of what the sockets get.
  uint32_t word;
  memcpy(&word, delivered[0].data.data(), 4);
  EXPECT_EQ(word, d->ifd_index);
  atm_intr(nullptr);
  EXPECT_EQ(delivered.size(), 60u);
  EXPECT_EQ(rate_exceeded.size(), 1u);
}

// Locally sent traffic counts on the unit and its VC; an unknown cookie
// counts on the device.
TEST_F(atm_input_t, LocalOutputCounts) {
  ifl_t *l = unit(4, 1, 70);
  atm_incr_local_output_stats(l, 70, 100, 2);
  EXPECT_EQ(get64(l->ifl_stats, IFSTAT_OBYTES), 100u);
  struct vpci_node *vn = nullptr;
  ASSERT_NE(atm_vpci_find(d, 70, nullptr, &vn, 1), nullptr);
  EXPECT_EQ(vn->vn_obytes, 100u);
  EXPECT_EQ(vn->vn_opackets, 2u);
  // No VC has VPCI 71, so the device's unknown count goes up, yet the byte is still added to the
  // unit: 100 + 1 = 101.
  atm_incr_local_output_stats(l, 71, 1, 1);
  EXPECT_EQ(aifd.aifd_unknown_vc, 1u);
  EXPECT_EQ(get64(l->ifl_stats, IFSTAT_OBYTES), 101u);
}

}  // namespace
