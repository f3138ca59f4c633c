// ARP next hops over a test Ethernet family of our own (its link slots
// record what they are asked to send and build a 14-byte header), on the
// route layer's IPv4 tables, with a virtual clock: the uptime the entries
// read and the callout wheel advance together, tick by tick.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "net/if_var_req.h"
#include "net/nh_index.h"
#include "net/if_family.h"
#include "net/rt_resolve.h"
#include "libkern/itable.h"
#include "net/if_802filter.h"
#include "net/if_irb.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "net/if_tree.h"
#include "net/if_unnumbered.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "netinet/if_arp.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netpfe/pfe_peer.h"
#include "platform/qrv_arp_caps.h"
#include "platform/qrv_syscaps.h"
#include "route_start.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/time.h"

using bytes = std::vector<uint8_t>;

namespace {

// ---- the virtual clock -------------------------------------------------------

struct timeval vclock = {1000, 0};
// Counted by the timeout wrapper below and not reset between tests, so a case notes the value
// first and compares the difference: "before + 1" means exactly one more callout was armed.
int timeouts_armed;
// Spent by __wrap_microuptime alone. While it is zero, reading the uptime costs nothing and time
// moves just with the ticks, which the interval checks depend on.
int64_t usec_per_uptime_read;  // a run's own passing time, for the input budget

// Moves the uptime first, then the tick count, then runs the wheel, so a callout that fires in
// this tick already reads the new time. With hz at 100 a call adds 10000 microseconds: 990000
// becomes 1000000, which carries to the next second and 0. One subtraction is enough because a
// step is at most one second. hz must be set before the first call, as it is the divisor.
void tick_once() {
  vclock.tv_usec += 1000000 / hz;
  if (vclock.tv_usec >= 1000000) {
    vclock.tv_usec -= 1000000;
    vclock.tv_sec++;
  }
  ticks++;
  softclock(nullptr);
}

// The ARP timeouts are counted in tenths of a second, hence the unit. The multiplication comes
// before the division, so with hz at 100 one tenth is 1 * 100 / 10 = 10 ticks, and 50 tenths are
// 500 calls of tick_once.
void advance_tenths(uint32_t tenths) {
  for (uint32_t i = 0; i < tenths * static_cast<uint32_t>(hz) / 10; i++) tick_once();
}

// Reads the clock variable directly, not through the wrapped uptime calls, so taking a time never
// spends usec_per_uptime_read. The clock starts at 1000 s and runs on from test to test, so cases
// must compare differences, not absolute times.
double seconds_now() { return static_cast<double>(vclock.tv_sec) + vclock.tv_usec / 1e6; }

// ---- the test family's link slots ------------------------------------------------

const uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x01};

// One ARP packet as it was handed to the link. The packet starts at the ARP header, so the cases
// index it by fixed offsets: operation in byte 7, sender hardware address from 8, sender IPv4
// address from 14, target hardware address from 18 and target IPv4 address from 24. test_arpoutput
// fills the members by position, so their order must stay as it is.
struct sent_arp {
  int l2len;
  bool to_entry;  // a rewrite was given (a reply), else a broadcast request
  bytes pkt;
  double at;
};
// In order of sending, which lets the timing cases subtract the times of neighbouring records. The
// fixture empties it once its own setup is done, and cases clear it again where an earlier step
// has sent something they do not want to count.
std::vector<sent_arp> arp_out;
std::vector<bytes> frames_out;  // what the link output sent, with its header
// The operation that test_driver_nh refuses. Zero stands for no refusal, and TearDown puts it back
// so that a refusal asked for by one case does not reach the next.
int driver_fail_op;

// Copies by the packet header's length through m_copydata, so a packet spread over several mbufs
// comes out as one run of bytes. The mbuf is neither changed nor freed; that stays with the
// caller.
bytes packet_bytes(struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  return b;
}

// Joins the entry's stored header and the packet the way a link would, so in frames_out byte 0
// starts the destination MAC and, with a 14-byte header, byte 14 is the first payload byte. It
// reads arpnh members, so it may be installed just on next hops that are ARP entries. The slot
// owns the mbuf and frees it after the copy.
int test_output(rnh_t *nh, struct mbuf *m, int) {
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  bytes f(an->an_rewrite, an->an_rewrite + an->an_l2len);
  bytes p = packet_bytes(m);
  f.insert(f.end(), p.begin(), p.end());
  frames_out.push_back(f);
  m_freem(m);
  return 0;
}

// Of the rewrite argument just its presence is kept, since that tells a reply sent to a known
// neighbour from a broadcast request. The time is taken here, at the moment of sending. The bytes
// are copied before the mbuf is freed.
int test_arpoutput(iff_t *, struct mbuf *m, int hdrlen, const void *dst) {
  arp_out.push_back({hdrlen, dst != nullptr, packet_bytes(m), seconds_now()});
  m_freem(m);
  return 0;
}

// Builds destination, source and the IPv4 EtherType 0x0800 into the entry. The comparison has to
// come before the copy, because the result says whether the header changed: the first fill with
// kMacA gives true, the same address again gives false, kMacB then gives true. The source is set
// back to kOwnMac on each call, so a virtual source must be written afterwards through
// test_setlocal.
int test_setrewrite(iff_t *, rnh_t *nh, const void *lladdr, ifd_t *) {
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  uint8_t hdr[14];
  memcpy(hdr, lladdr, 6);
  memcpy(hdr + 6, kOwnMac, 6);
  hdr[12] = 0x08;
  hdr[13] = 0x00;
  bool changed = an->an_l2len != 14 || memcmp(an->an_rewrite, hdr, 14) != 0;
  memcpy(an->an_rewrite, hdr, 14);
  an->an_l2len = 14;
  an->an_macoff = 0;
  return changed;
}

// Like the Ethernet link, the driver hook keeps the borrower table of a
// family without a subnet of its own.
void test_setlocal(rnh_t *nh, const void *mac) {
  // Bytes 6 to 11 of the header are the source address. An entry whose header has not been built
  // yet has an an_l2len other than 14 and is left alone; test_setrewrite gives it a source when it
  // resolves.
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  if (an->an_l2len == 14) memcpy(an->an_rewrite + 6, mac, 6);
}

// Operation 1 files a borrowed next hop in the family's table under its index, and operation 3
// takes it out. The refusal is tested first, so a refused operation leaves the table untouched.
int test_driver_nh(int op, rnh_t *nh) {
  if (op == driver_fail_op) return ENOBUFS;
  iff_t *f = nh->rnh_iff;
  // A family that is not in unnumbered use has no next-hop table, which makes this null and turns
  // the rest of the hook into a no-op. The /32 test on the address then separates borrowed
  // neighbours from those that belong to a subnet such as the /24 of the base fixture.
  struct itable32 *t = f != nullptr ? iff_unnum_of(f)->iffu_nh_table : nullptr;
  bool borrowed = t != nullptr && nh->rnh_ifa != nullptr && nh->rnh_ifa->ifa_plen == 32 &&
                  (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_DISCARD);
  uint32_t key = nh->rnh_index;
  if (borrowed && op == 1) (void)itable32_insert(t, nh, &key);
  // The entry found under the index is compared with this next hop before the removal, so a delete
  // cannot take out another next hop that is filed under the same index.
  if (borrowed && op == 3 && itable32_lookup(t, &key) == nh) itable32_remove(t, &key);
  return 0;
}
const uint8_t *test_getenaddr(iff_t *) { return kOwnMac; }
// This and the ARP offset below are both 14, the size of the header that test_setrewrite builds.
// The three must change together, or the packets recorded in arp_out would no longer begin where
// the cases expect the ARP header.
int test_getl2len(iff_t *) { return 14; }
int test_arpoffset(iff_t *) { return 14; }

const struct iff_procs test_procs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = arp_nhrequest,
    .rtrequest = arp_rtrequest,
    .ifarequest = arp_ifarequest,
    .nhfree = arp_nhfree,
    .output = test_output,
    .arpoutput = test_arpoutput,
    .setrewrite = test_setrewrite,
    .setlocal = test_setlocal,
    .arpoffset = test_arpoffset,
    .driver_nh = test_driver_nh,
    .getenaddr = test_getenaddr,
    .getl2len = test_getl2len,
};

// Copies the four bytes in the order they are written, so the value is in network byte order on
// any host. It can therefore be compared with packet bytes by memcmp and handed to the route
// tables as it is, but it must not be compared by size or counted up.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t v;
  uint8_t x[4] = {a, b, c, d};
  memcpy(&v, x, 4);
  return v;
}

// One element for each time the input run reports that it stopped with packets left. The budget
// case counts the elements and does not look at the number passed.
std::vector<int> rate_exceeded;

}  // namespace

extern "C" {
// The linker's wrap option sends calls of these functions to the __wrap_ names, which need C
// linkage for the names to match. This one hands out the virtual time without moving it.
void __wrap_getmicrouptime(struct timeval *tv) { *tv = vclock; }
// Time passes before the value is returned, so a loop that reads the uptime once per packet sees
// its own cost: with 1000 microseconds per read, 75 reads use up 75 ms. The carry is a loop here
// because the step is set by the case and may be longer than a second.
void __wrap_microuptime(struct timeval *tv) {
  vclock.tv_usec += usec_per_uptime_read;
  while (vclock.tv_usec >= 1000000) {
    vclock.tv_usec -= 1000000;
    vclock.tv_sec++;
  }
  *tv = vclock;
}
// The __real_ name reaches the true function, so the callout still goes on the wheel and fires
// from tick_once; the wrapper just counts it.
struct callout_handle __real_timeout(timeout_t *, void *, int);
struct callout_handle __wrap_timeout(timeout_t *fn, void *arg, int t) {
  timeouts_armed++;
  return __real_timeout(fn, arg, t);
}
void __wrap_netisr_rate_exceeded(int num) { rate_exceeded.push_back(num); }
// The layer-2 unit an IRB frame came in on, and the IRB layer's hearing of
// a layer-2 change.
uint32_t irb_frame_l2unit;
// What a backup engine forwards to the master.
struct forward_seen {
  // The message subtype, which the backup case compares with 14 for a resolve request.
  uint8_t subtype;
  uint32_t index;
  uint16_t bits;
  // Kept in the byte order of the message, so it compares directly with a value made by ip().
  uint32_t addr;
};
std::vector<forward_seen> forwarded;
int __wrap_if_pfe_message_forward_to_master(struct pfe_peer *, struct ipc_msg_hdr *msg) {
  // The body begins after the 8-byte message header. The index in bytes 0 to 3 and the prefix
  // length in bytes 8 and 9 are big-endian numbers and are put together by shifts: bytes 0 and 32
  // give 32. The address in bytes 12 to 15 is copied as it stands.
  const auto *b = reinterpret_cast<const uint8_t *>(msg) + 8;
  forward_seen f{static_cast<uint8_t>(msg->subtype), static_cast<uint32_t>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]),
                 static_cast<uint16_t>(b[8] << 8 | b[9]), 0};
  memcpy(&f.addr, b + 12, 4);
  forwarded.push_back(f);
  return 0;
}
// The fixture does not reset this counter, so a case sets it to zero just before the step it wants
// to measure.
int irb_l2_changes;
// The mbuf is not looked at: the answer is whatever irb_frame_l2unit holds while the frame is
// being processed. It has to be set before the frame is passed to in_arpinput.
uint32_t __wrap_irb_get_l2idx_from_mbuf(struct mbuf *) { return irb_frame_l2unit; }
void __wrap_irb_l2_interface_change(struct rnh *) { irb_l2_changes++; }
// The IRB case's bindings are neither announced nor replicated.
int __wrap_rts_ifbd_report(int, struct ifbd *) { return 0; }
void __wrap_rts_ifbd_ifstate_attach(struct ifbd *) {}
void __wrap_rts_ifbd_ifstate_detach(struct ifbd *) {}
}

namespace {

// The same index must appear in the iftable slot, in the routes and in the receiving interface of
// the packets, since these are matched by index and not by pointer.
constexpr uint32_t kIfIndex = 5;

class arp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callout wheel belongs to the process while a fixture object lives for one test. The
    // static flag makes the first test initialise the wheel and the later ones carry on with it.
    static bool wheel;
    if (!wheel) kern_timeout_callwheel_init();
    wheel = true;
    // With 100 ticks a second a tick is 10000 microseconds, so a tenth of a second, the unit of
    // the ARP timeouts, is exactly ten ticks and loses nothing to rounding.
    hz = 100;
    tick = 1000000 / hz;
    route_layer_start(true);
    arpinit();
    dev_ = h_.device("ge-0/0/0", 5);
    dev_->ifd_kflags |= IFDK_OWN_802;  // its unit has no filter list
    // An Ethernet family record: the generic part and the unnumbered one.
    fam_ = h_.borrower(dev_, 0, kIfIndex, 0, IF_AF_INET);
    fam_->iff_flags = 0;
    unit_ = fam_->iff_ifl;
    // Index lookups find the family through this table. A request naming an index that is not
    // filed in it fails with EINVAL, as the route request table below shows for index 99.
    uint32_t fidx = kIfIndex;
    (void)itable32_insert(iftable[IF_AF_INET], fam_, &fidx);
    fam_->iff_procs = &test_procs;
    rtb_ = rt_table_get(IF_AF_INET, 0);
    ASSERT_NE(rtb_, nullptr);
    // Our address 10.0.0.1 with its local next hop, and the subnet's
    // resolve route.
    local_ = rnh_alloc2(sizeof(rnh_t), 0, 0);
    // The address and its next hop, and the next hop and its route, point at each other, so they
    // are built step by step: next hop, route, back pointer to the route, attach, address, and
    // last the back pointer to the address.
    local_->rnh_type = RNH_LOCAL;
    local_->rnh_output = discard_output;
    uint32_t self = ip(10, 0, 0, 1);
    local_rt_ = rt_add(rtb_, 32, &self, 0, 9, kIfIndex, 0, local_, nullptr);
    ASSERT_NE(local_rt_, nullptr);
    local_->rnh_rt = local_rt_;
    rnh_attach(local_);
    ifa_ = h_.address(fam_, local_);
    ifa_->ifa_plen = 24;
    // Can be filled just now because h_.address needed the next hop to exist first. The prefix
    // length of 24 set above is what marks the address as one with a subnet; test_driver_nh treats
    // /32 addresses differently.
    local_->rnh_ifa = ifa_;
    static const struct rtr_parameters params = {32, 0, 0};
    uint32_t net = ip(10, 0, 0, 0);
    subnet_ = rtr_add(rtb_, 24, &net, kIfIndex, 7, 0, ifa_, &params, arp_resolve, nullptr);
    ASSERT_NE(subnet_, nullptr);
    subnet_->rt_nh->rnh_iff = fam_;
    // Emptied at the end of SetUp, so that whatever the steps above sent or logged is not counted
    // by a case.
    arp_out.clear();
    frames_out.clear();
    kmem::log().clear();
    rate_exceeded.clear();
  }
  // Entries go first, then the subnet route they were cloned from, then our own route and next
  // hop. The timers are stopped after the queues are empty.
  void TearDown() override {
    // Takes the first entry of a queue again and again instead of walking, because a removal
    // changes the tree: an entry chained behind the removed one takes its place and is met in the
    // next round. Extra references are dropped to one beforehand, so entries are freed even if a
    // case stopped on a failed assertion while holding one. An entry that is on no queue is not
    // found here.
    for (int q = 0; q < ARPQ_COUNT; q++)
      while (struct arpnh *an = arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[q], nullptr))) {
        while (an->an_rnh.rnh_refcnt > 1) an->an_rnh.rnh_refcnt--;
        // The entry has to leave its queue before it is freed; otherwise the tree would keep a
        // node inside released memory.
        arp_unqueue(an);
        (void)arp_free(an, 1, 0);
      }
    uint32_t fidx = kIfIndex;
    itable32_remove(iftable[IF_AF_INET], &fidx);
    rtr_delete(rtb_, subnet_);
    rt_delete(rtb_, local_rt_);
    rnh_detach(local_);
    // A nonzero expiry time means that the callout is armed. The wheel lives on after the test, so
    // a callout left on it would fire in the middle of a later one. Both times then go back to
    // zero, from where the next first entry arms its timer again.
    if (arpt_expire_time != 0) untimeout(arp_expire_timer, nullptr, arp_expire_thandle);
    if (arpt_retry_time != 0) untimeout(arp_retry_timer, nullptr, arp_retry_thandle);
    arpt_expire_time = arpt_retry_time = 0;
    // Puts back the counters and tunables that cases change. The retry timeout, arp_vrrp_aware and
    // the backup's forwarding permission are not in this list; the cases that change those set
    // them back at their own end.
    arp_stats = {};
    arp_holdpkts = 5;
    arp_maxtries = 4;
    arp_cache_size_threshold = 0;
    arp_max_intr_pkts = 600;
    arp_max_run_sched_slot_percent = 75;
    // 12000 tenths are 1200 s, or 20 minutes.
    arpt_timeouts[ARPQ_TIMEOUT] = 12000;
    arp_same_expire = arp_sibling_remove_fail = arp_bad_remove = 0;
    qrv_cap_p->replica = 0;
    usec_per_uptime_read = 0;
    driver_fail_op = 0;
  }

  // An ARP packet from a neighbour, as the link hands it up (no header).
  struct mbuf *arp_pkt(uint16_t op, const uint8_t *sha, uint32_t spa, const uint8_t *tha, uint32_t tpa,
                       int len = 28, uint8_t hln = 6, uint8_t pln = 4, uint16_t hrd = 1) {
    // The buffer has the requested length and starts as zeros, and at most 28 bytes of header are
    // copied in. A length of 27 cuts off the last byte of the target address, while 40 leaves 12
    // zero bytes behind the header. Just the low byte of the operation is filled.
    bytes b(static_cast<size_t>(len), 0);
    uint8_t hdr[28] = {static_cast<uint8_t>(hrd >> 8), static_cast<uint8_t>(hrd), 0x08, 0, hln, pln, 0,
                       static_cast<uint8_t>(op)};
    memcpy(hdr + 8, sha, 6);
    memcpy(hdr + 14, &spa, 4);
    memcpy(hdr + 18, tha, 6);
    memcpy(hdr + 24, &tpa, 4);
    memcpy(b.data(), hdr, len < 28 ? static_cast<size_t>(len) : 28);
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = m->m_pkthdr.len = len;
    memcpy(mtod(m, void *), b.data(), b.size());
    // Every packet claims to come from the base family. A case that feeds another family has to
    // overwrite this field before it passes the packet on.
    m->m_pkthdr.rcvif = kIfIndex;
    return m;
  }
  // 12 * 16 + 9 packs two route types into one argument, 9 for a host route while the family is up
  // and 12 while it is down, so the neighbour is found in either state.
  rtentry_t *host(uint32_t a) { return ip_rtfind(&a, 12 * 16 + 9, kIfIndex, 0, 0, rtb_); }
  struct arpnh *entry(uint32_t a) {
    rtentry_t *rt = host(a);
    return rt != nullptr ? reinterpret_cast<struct arpnh *>(rt->rt_nh) : nullptr;
  }
  // Learns a neighbour from its reply to us.
  struct arpnh *learn(uint32_t a, const uint8_t *mac) {
    // Goes through the whole input path, so the result is null when the input refuses the packet.
    // The reply names our MAC and address as its target, which makes it an ordinary answer and not
    // a gratuitous one.
    in_arpinput(fam_, arp_pkt(ARPOP_REPLY, mac, a, kOwnMac, ip(10, 0, 0, 1)));
    return entry(a);
  }
  // Calls the subnet route's handler as a lookup would when it finds no host route. The new entry
  // is unresolved, sits on the retry queue and has already sent its first request.
  struct arpnh *resolve(uint32_t a) {
    rtentry_t *rt = nullptr;
    EXPECT_EQ(arp_resolve(nullptr, subnet_->rt_nh, 0, 32, reinterpret_cast<const uint8_t *>(&a), &rt), 0);
    return rt != nullptr ? reinterpret_cast<struct arpnh *>(rt->rt_nh) : nullptr;
  }
  // Counts broadcast requests by target address. An announcement is a request for one's own
  // address, so calling this with a local address counts its announcements.
  int requests_for(uint32_t a) {
    int n = 0;
    for (const sent_arp &s : arp_out)
      if (!s.to_entry && s.pkt[7] == ARPOP_REQUEST && memcmp(s.pkt.data() + 24, &a, 4) == 0) n++;
    return n;
  }

  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  ifa_t *ifa_ = nullptr;
  struct rtb *rtb_ = nullptr;
  rnh_t *local_ = nullptr;
  rtentry_t *local_rt_ = nullptr;
  rtentry_t *subnet_ = nullptr;
};

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0xa}, kMacB[6] = {0x02, 0, 0, 0, 0, 0xb};
const uint8_t kZero[6] = {}, kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// ---- queues ---------------------------------------------------------------------

// A gateway named by its socket address on the subnet is resolved as the
// address it holds: the new entry's host route is the gateway's /32, found
// again by a second lookup of the same gateway.
TEST_F(arp, AGatewayIsResolvedByTheAddressItsSocketAddressHolds) {
  // A socket address of 8 bytes: length, family, two port bytes and then the address from byte 4.
  // Reading the first four bytes as the address instead would give a wrong host route, which the
  // prefix check below would catch.
  const uint8_t gw[8] = {8, IF_AF_INET, 0, 0, 10, 0, 0, 9};
  rnh_t *nh = nullptr;
  ASSERT_EQ(rt_nhfind(rtb_, kIfIndex, gw, 0, 0, 0, 0, nullptr, &nh, nullptr, IF_AF_INET, 0), 0);
  ASSERT_NE(nh, nullptr);
  const uint32_t a = ip(10, 0, 0, 9);
  ASSERT_NE(host(a), nullptr) << "the host route of 10.0.0.9";
  EXPECT_EQ(host(a)->rt_nh, nh);
  EXPECT_EQ(host(a)->rt_prefix[0], a);
  rnh_t *again = nullptr;
  ASSERT_EQ(rt_nhfind(rtb_, kIfIndex, gw, 0, 0, 0, 0, nullptr, &again, nullptr, IF_AF_INET, 0), 0);
  EXPECT_EQ(again, nh) << "the entry is found, not made twice";
}

// The windows run from three quarters of the timeout up to just below five quarters. For the retry
// timeout of 8 tenths that is 6 to 9, and for 12000 tenths it is 9000 to 14999.
TEST_F(arp, DelaysStayWithinTheirWindows) {
  const struct {
    int q;
    uint32_t lo, hi;
  } windows[] = {{ARPQ_TIMEOUT, 9000, 14999}, {ARPQ_REARP, 112, 186}, {ARPQ_RETRY, 6, 9}};
  for (const auto &w : windows) {
    uint32_t lo = ~0u, hi = 0;
    // 4000 draws make it practically certain that all four values of the retry window turn up, so
    // its ends are tested exactly. For the wider windows the test just demands that no draw falls
    // outside.
    for (int i = 0; i < 4000; i++) {
      uint32_t d = arp_random_delay(arpt_timeouts[w.q]);
      lo = d < lo ? d : lo;
      hi = d > hi ? d : hi;
    }
    EXPECT_GE(lo, w.lo) << w.q;
    EXPECT_LE(hi, w.hi) << w.q;
    if (w.q == ARPQ_RETRY) EXPECT_EQ(lo, 6u) << "the whole retry window is drawn";
    if (w.q == ARPQ_RETRY) EXPECT_EQ(hi, 9u);
  }
  EXPECT_EQ(arp_random_delay(1), 1u) << "below 2 the random part is half the timeout";
}

// A queue is a tree keyed by expiry time, and entries with the same time hang in a chain behind
// the one that owns the tree node. The case checks that chain through a removal at its head and
// one at its tail.
TEST_F(arp, EqualExpiriesShareOneNodeAndRemovalPromotesTheSecond) {
  struct arpnh *a = resolve(ip(10, 0, 0, 5)), *b = resolve(ip(10, 0, 0, 6)), *c = resolve(ip(10, 0, 0, 7));
  ASSERT_TRUE(a && b && c);
  // Resolving has put the three entries on the retry queue with random delays. They are taken off
  // so that they can go back with one common expiry.
  for (struct arpnh *e : {a, b, c}) arp_unqueue(e);
  uint32_t now = arp_uptime_tenths();
  // The same start and the same delay of 7 tenths give all three the same key. The first one owns
  // the node and the other two are chained, so arp_same_expire is 2 while the queue size is 3.
  for (struct arpnh *e : {a, b, c}) arp_expire_noarm(e, ARPQ_RETRY, now, 7);
  EXPECT_EQ(arp_same_expire, 2u);
  EXPECT_EQ(arp_cache_qsize[ARPQ_RETRY], 3u);
  EXPECT_EQ(arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[ARPQ_RETRY], nullptr)), a);
  EXPECT_EQ(patricia_find_next(&arpnh_roots[ARPQ_RETRY], &a->arp_patnode), nullptr) << "one tree node for three";
  // Removing the owner hands the node to c, the entry queued last, which shows that a newcomer is
  // linked directly behind the owner. With b removed as well, c stands alone and the count of
  // shared expiries is back at 0.
  arp_unqueue(a);
  EXPECT_EQ(arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[ARPQ_RETRY], nullptr)), c)
      << "the second of the chain takes the owner's place";
  arp_unqueue(b);
  EXPECT_EQ(arp_same_expire, 0u);
  EXPECT_EQ(c->an_next, nullptr);
  EXPECT_EQ(arp_cache_qsize[ARPQ_RETRY], 1u);
  // An entry that claims a queue it is missing from.
  b->an_queue = ARPQ_RETRY;
  arp_unqueue(b);
  EXPECT_EQ(arp_sibling_remove_fail, 1u);
  EXPECT_EQ(arp_bad_remove, 1u);
  EXPECT_EQ(b->an_queue, ARP_NOQUEUE);
  // Both entries are queued again because TearDown finds what it has to free by walking the
  // queues.
  arp_expire(a, ARPQ_RETRY);
  arp_expire(b, ARPQ_RETRY);
}

// One callout serves a whole queue and is set for the earliest entry. Arming it again for a later
// entry would delay the earlier one, and not arming it for an earlier entry would serve that one
// late.
TEST_F(arp, OnlyANewFirstEntryArmsItsTimer) {
  struct arpnh *a = resolve(ip(10, 0, 0, 5));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(arpt_retry_time, a->an_expire) << "the first entry armed it";
  struct arpnh *b = resolve(ip(10, 0, 0, 6));
  arp_unqueue(b);
  uint32_t armed = arpt_retry_time;
  int before = timeouts_armed;
  // A timeout of 20 tenths draws a delay of 15 or more, while the first entry was queued with at
  // most 9. The new expiry is therefore later whatever the random part turns out to be.
  arpt_timeouts[ARPQ_RETRY] = 20;  // a later expiry than the first entry's
  arp_expire(b, ARPQ_RETRY);
  EXPECT_EQ(timeouts_armed, before) << "a later entry leaves the timer";
  EXPECT_EQ(arpt_retry_time, armed);
  arpt_timeouts[ARPQ_RETRY] = 0;  // due at once: the new first entry
  arp_unqueue(b);
  arp_expire(b, ARPQ_RETRY);
  EXPECT_EQ(timeouts_armed, before + 1);
  EXPECT_EQ(arpt_retry_time, b->an_expire);
  // The usual 8 tenths have to be put back by hand, as TearDown restores just the timeout of
  // resolved entries.
  arpt_timeouts[ARPQ_RETRY] = 8;
}

TEST_F(arp, HoldQueueKeepsTheNewestPacketsAndHoldpktsIsBounded) {
  struct arpnh *an = resolve(ip(10, 0, 0, 5));
  ASSERT_NE(an, nullptr);
  // Sends a one-byte packet through the unresolved entry's own output. The tag in that byte later
  // tells which packets were kept and in what order they left.
  auto send = [&](uint8_t tag) {
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = m->m_pkthdr.len = 1;
    *mtod(m, uint8_t *) = tag;
    EXPECT_EQ(an->an_rnh.rnh_output(&an->an_rnh, m, 2), 0);
  };
  // With a limit of 0 the packet is given up at once and the queue stays empty. It does not show
  // in arps_hold_drops, which is still 1 after the next six packets.
  arp_holdpkts = 0;
  send(0);
  EXPECT_EQ(an->an_hold.mh_count, 0);
  EXPECT_EQ(an->an_hold.mh_head, nullptr);
  arp_holdpkts = 5;
  // Six packets meet a limit of five. The sixth pushes out the oldest, tag 1, so tags 2 to 6
  // remain and frame i carries i + 2 in byte 14, right behind its 14-byte header.
  for (uint8_t i = 1; i <= 6; i++) send(i);
  EXPECT_EQ(an->an_hold.mh_count, 5);
  EXPECT_EQ(arp_stats.arps_hold_drops, 1u);
  // The reply resolves the entry and the held packets leave in order.
  in_arpinput(fam_, arp_pkt(ARPOP_REPLY, kMacA, ip(10, 0, 0, 5), kOwnMac, ip(10, 0, 0, 1)));
  ASSERT_EQ(frames_out.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(frames_out[i][14], i + 2);
    EXPECT_EQ(0, memcmp(frames_out[i].data(), kMacA, 6));
  }
  EXPECT_EQ(arp_stats.arps_hold_sent, 5u);
  // The accepted range is 0 to 254. Each round first sets the limit to 5, so a refused write can
  // be seen to leave the old value alone.
  const struct {
    int value, error;
  } limits[] = {{254, 0}, {255, EINVAL}, {1000, EINVAL}, {-1, EINVAL}, {0, 0}};
  for (const auto &l : limits) {
    arp_holdpkts = 5;
    int v = l.value;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.holdpkts", nullptr, nullptr, &v, sizeof v, nullptr, 0),
              l.error)
        << l.value;
    EXPECT_EQ(arp_holdpkts, l.error == 0 ? l.value : 5);
  }
}

// ---- with the virtual clock ------------------------------------------------------

TEST_F(arp, AnUnreferencedUnresolvedEntryGoesAfterFiveRequests) {
  double born = seconds_now();
  uint32_t a = ip(10, 0, 0, 5);
  ASSERT_NE(resolve(a), nullptr);
  double gone = 0;
  // Looks once per tenth for the entry to disappear. The bound of 60 tenths lies well past the
  // longest lifetime of 4.5 s, so an entry that stays ends the loop with gone at 0 and fails the
  // check below instead of hanging the test.
  for (int i = 0; i < 60 && gone == 0; i++) {
    advance_tenths(1);
    if (host(a) == nullptr) gone = seconds_now() - born;
  }
  // Five waits of 0.6 to 0.9 s lie between the first request and the removal: 5 * 0.6 = 3.0 and 5
  // * 0.9 = 4.5. The extra tenth is the step of the polling loop.
  EXPECT_GE(gone, 3.0);
  EXPECT_LE(gone, 4.5 + 0.1);
  EXPECT_EQ(requests_for(a), 5);
  for (size_t i = 1; i < arp_out.size(); i++) {
    double gap = arp_out[i].at - arp_out[i - 1].at;
    // The slack of 0.01 s is one tick. Upwards a further tenth is allowed because expiries are
    // kept in whole tenths.
    EXPECT_GE(gap, 0.6 - 0.01);
    EXPECT_LE(gap, 0.9 + 0.11);
  }
  EXPECT_EQ(arp_cache_size, 0u);
}

TEST_F(arp, AReferencedEntryReArpsAsAHoldEntry) {
  uint32_t a = ip(10, 0, 0, 5);
  struct arpnh *an = resolve(a);
  ASSERT_NE(an, nullptr);
  // The additional reference is what changes the outcome: an unresolved entry without one is freed
  // when its tries run out, while this one has to stay valid for its other user.
  rnh_hold(&an->an_rnh);  // another next hop uses it
  // 5 s are more than the longest retry phase of 4.5 s and less than the 11.2 s after which a hold
  // entry can ask again, so exactly six requests must have been sent by now.
  advance_tenths(50);
  EXPECT_EQ(requests_for(a), 6) << "five tries, then one more as it becomes a hold entry";
  EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
  EXPECT_EQ(an->an_queue, ARPQ_REARP);
  size_t first = arp_out.size();
  // In 60 s at least three more requests fit, as three of the longest gaps make 3 * 18.6 = 55.8 s.
  advance_tenths(600);
  ASSERT_GE(arp_out.size(), first + 3);
  // Starts with the first request after the change of queue and measures it against the sixth one,
  // so the step from retry to re-ARP is covered as well.
  for (size_t i = first; i < arp_out.size(); i++) {
    double gap = arp_out[i].at - arp_out[i - 1].at;
    EXPECT_GE(gap, 11.2 - 0.01) << i;
    EXPECT_LE(gap, 18.6 + 0.11) << i;
  }
  EXPECT_EQ(entry(a), an);
  rnh_unhold(&an->an_rnh);
}

TEST_F(arp, AResolvedEntryRequestsAgainAfterFifteenToTwentyFiveMinutes) {
  uint32_t a = ip(10, 0, 0, 5);
  double learned = seconds_now();
  struct arpnh *an = learn(a, kMacA);
  ASSERT_NE(an, nullptr);
  EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
  EXPECT_EQ(an->an_queue, ARPQ_TIMEOUT);
  // 899 s, one second short of the earliest expiry at 0.75 * 1200 = 900 s. The loop that follows
  // moves on by tenths and gives up after 1600 s, past the latest expiry at 1500 s.
  advance_tenths(8990);
  EXPECT_EQ(requests_for(a), 0);
  while (requests_for(a) == 0 && seconds_now() - learned < 1600) advance_tenths(1);
  double at = seconds_now() - learned;
  EXPECT_GE(at, 900.0);
  EXPECT_LE(at, 1501.0);
  ASSERT_NE(entry(a), nullptr);
  // The request that follows the timeout is an ordinary retry with a short wait, so the entry is
  // back on the retry queue although it still holds the neighbour's address.
  EXPECT_EQ(entry(a)->an_queue, ARPQ_RETRY);
  // A learned entry has no tries left: unless a reply comes, its first
  // retry expiry frees it.
  advance_tenths(10);
  EXPECT_EQ(entry(a), nullptr);
}

// On a backup the entries are copies of the master's, and the master decides when they go. The
// retry timer may therefore just move them to another queue, without freeing, retyping or asking.
TEST_F(arp, ABackupEngineNeverFreesReplicatedEntries) {
  uint32_t a = ip(10, 0, 0, 5);
  struct arpnh *an = learn(a, kMacA);
  ASSERT_NE(an, nullptr);
  qrv_cap_p->replica = 1;
  arp_unqueue(an);
  // No tries left and an expiry one tenth away: on a master the retry timer would free this entry.
  // The timer function is called directly, once before the tenth has passed and once after it.
  arp_expire_noarm(an, ARPQ_RETRY, arp_uptime_tenths(), 1);
  an->an_tries = 0;
  arp_retry_timer(nullptr);
  advance_tenths(1);
  arp_retry_timer(nullptr);
  EXPECT_EQ(entry(a), an) << "not freed";
  EXPECT_EQ(an->an_queue, ARPQ_REARP) << "only moved";
  EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST) << "and left as the master made it";
  EXPECT_TRUE(arp_out.empty()) << "no request of its own";
  qrv_cap_p->replica = 0;
}

// A packet to an unresolved neighbour on a backup engine: the master
// resolves it, asked only when the platform lets the backup ask.
TEST_F(arp, ABackupForwardsResolvesToTheMasterOnlyByThePlatformsLeave) {
  const uint32_t a = ip(10, 0, 0, 9);
  qrv_cap_p->replica = 1;
  for (int allowed : {1, 0}) {
    SCOPED_TRACE(allowed);
    qrv_arp_resolve_forward_allowed = allowed;
    forwarded.clear();
    // A bare IPv4 header: version 4 with five words, total length 20, time to live 64, protocol
    // 17. The addresses go in at offsets 12 and 16. The packet is sent through the subnet's
    // resolve next hop, which stands for the whole /24, so the neighbour to ask for can come just
    // from the packet's destination.
    uint8_t hdr[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17};
    const uint32_t self = ip(10, 0, 0, 1);
    memcpy(hdr + 12, &self, 4);
    memcpy(hdr + 16, &a, 4);
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = m->m_pkthdr.len = sizeof hdr;
    memcpy(mtod(m, void *), hdr, sizeof hdr);
    (void)subnet_->rt_nh->rnh_output(subnet_->rt_nh, m, 0);
    ASSERT_EQ(forwarded.size(), static_cast<size_t>(allowed));
    if (allowed) {
      EXPECT_EQ(forwarded[0].subtype, 14) << "a resolve request";
      // The master gets the index of the resolve next hop together with the 32-bit address, enough
      // to do the same resolution on its side.
      EXPECT_EQ(forwarded[0].index, subnet_->rt_nh->rnh_index);
      EXPECT_EQ(forwarded[0].bits, 32);
      EXPECT_EQ(forwarded[0].addr, a);
    }
    EXPECT_EQ(entry(a), nullptr) << "no ARP entry of its own";
    EXPECT_EQ(requests_for(a), 0) << "and no request";
  }
  qrv_arp_resolve_forward_allowed = 1;
  qrv_cap_p->replica = 0;
}

TEST_F(arp, PurgeStopsAtTheThreshold) {
  arp_cache_size_threshold = 3;
  struct arpnh *kept = learn(ip(10, 0, 0, 2), kMacA);
  ASSERT_NE(kept, nullptr);
  // The reference excludes this entry from the purge but not from the count: it still takes one of
  // the places under the threshold.
  rnh_hold(&kept->an_rnh);  // referenced: never purged
  uint8_t mac[6] = {0x02, 0, 0, 0, 1, 0};
  for (uint8_t i = 3; i < 12; i++) {
    mac[5] = i;
    uint32_t a = ip(10, 0, 0, i);
    // Replies are learned past the threshold; purge makes room.
    in_arpinput(fam_, arp_pkt(ARPOP_REPLY, mac, a, kOwnMac, ip(10, 0, 0, 1)));
    // Gives the purge a tenth of a second of clock to run after each newly learned neighbour, so
    // the cache is brought down step by step rather than once at the end.
    advance_tenths(1);
  }
  EXPECT_EQ(arp_cache_size, 4u) << "the threshold, then one more";
  EXPECT_NE(entry(ip(10, 0, 0, 2)), nullptr) << "a referenced entry stays";
  EXPECT_NE(entry(ip(10, 0, 0, 11)), nullptr) << "the newest was learned";
  int left = 0;
  // Nine neighbours, .3 to .11, were learned and three of them are left. With the referenced .2
  // that makes the four entries checked above.
  for (uint8_t i = 3; i < 12; i++) left += entry(ip(10, 0, 0, i)) != nullptr;
  EXPECT_EQ(left, 3);
  rnh_unhold(&kept->an_rnh);
  arp_cache_size_threshold = 0;
}

// ---- route requests ---------------------------------------------------------------

bytes lladdr(const uint8_t *mac, uint8_t len = 18, uint8_t family = 18, uint8_t type = 6, uint8_t alen = 6) {
  // A link-level socket address with the length in byte 0, the family in byte 1, the hardware type
  // in byte 8, the address length in byte 10 and the address from byte 12. The buffer has at least
  // 18 bytes even when the length byte claims 17, so the cases with a wrong length differ in just
  // what the address says about itself.
  bytes b(len < 18 ? 18 : len, 0);
  b[0] = len;
  b[1] = family;
  b[8] = type;
  b[10] = alen;
  if (mac != nullptr) memcpy(b.data() + 12, mac, 6);
  return b;
}

TEST_F(arp, RouteRequestsAreCheckedInOrder) {
  // Filed under index 6 with 77 as its donor, an index that no family is filed under. This is what
  // makes the row without a donor fail with ENOENT, after the host route row has been refused for
  // being unnumbered.
  iff_t *unnum = h_.borrower(dev_, 1, 6, 77, IF_AF_INET);
  uint32_t six = 6;
  (void)itable32_insert(iftable[IF_AF_INET], unnum, &six);
  bytes good = lladdr(kMacA), short_ll = lladdr(kMacA, 17), fam3 = lladdr(kMacA, 18, 3), alen8 = lladdr(kMacA, 18, 18, 6, 8);
  const uint8_t P = ARPF_PERMANENT, PUB = ARPF_PUBLISH;
  const struct {
    const char *name;
    int op;
    uint16_t plen;
    uint32_t addr;
    uint8_t rtype;
    uint32_t ifindex;
    uint8_t nhtype, nhflags;
    const bytes *ll;
    int error;
  } cases[] = {
      {"prefix length 24", 1, 24, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, &good, EADDRNOTAVAIL},
      {"route type 7", 1, 32, ip(10, 0, 0, 5), 7, kIfIndex, 2, 0, &good, EADDRNOTAVAIL},
      {"next-hop type 6", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 6, 0, &good, EADDRNOTAVAIL},
      {"no IPv4 family", 1, 32, ip(10, 0, 0, 5), 9, 99, 2, 0, &good, EINVAL},
      {"unnumbered host route", 1, 32, ip(10, 0, 0, 5), 9, 6, 2, 0, &good, EOPNOTSUPP},
      {"unnumbered without donor", 1, 32, ip(10, 0, 0, 5), 1, 6, 2, 0, &good, ENOENT},
      {"own address not published", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 0, P, &good, EINVAL},
      {"operation 4", 4, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, &good, EOPNOTSUPP},
      {"static without address", 1, 32, ip(10, 0, 0, 5), 1, kIfIndex, 2, P, nullptr, EDESTADDRREQ},
      {"link address of 17 bytes", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, &short_ll, EINVAL},
      {"link family 3", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, &fam3, EADDRNOTAVAIL},
      {"hardware length 8", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, &alen8, EINVAL},
      {"published only", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, PUB, &good, EINVAL},
      {"outside every subnet", 1, 32, ip(10, 9, 0, 5), 9, kIfIndex, 2, 0, &good, EADDRNOTAVAIL},
      {"dynamic without address", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, nullptr, EDESTADDRREQ},
      {"delete of nothing", 3, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, nullptr, EADDRNOTAVAIL},
      {"a learned entry", 1, 32, ip(10, 0, 0, 5), 9, kIfIndex, 2, 0, &good, 0},
      {"a static entry", 1, 32, ip(10, 0, 0, 6), 1, kIfIndex, 2, P | PUB, &good, 0},
      {"the same static change", 2, 32, ip(10, 0, 0, 6), 1, kIfIndex, 2, P | PUB, nullptr, EEXIST},
  };
  for (const auto &c : cases) {
    int e = arp_rtrequest(rtb_, c.op, c.plen, &c.addr, c.rtype, c.ifindex, c.nhtype, c.nhflags,
                          c.ll != nullptr ? c.ll->data() : nullptr, nullptr);
    EXPECT_EQ(e, c.error) << c.name;
  }
  uint32_t st = ip(10, 0, 0, 6);
  rt_delete(rtb_, ip_rtfind(&st, 1, kIfIndex, 0, 0, rtb_));  // the daemon's user route goes first
  // Makes the driver hook refuse additions with ENOBUFS. The request reports ENOMEM instead, and
  // the half-built clone has to be taken back, host route included.
  driver_fail_op = 1;
  uint32_t a = ip(10, 0, 0, 7);
  EXPECT_EQ(arp_rtrequest(rtb_, 1, 32, &a, 9, kIfIndex, 2, 0, good.data(), nullptr), ENOMEM)
      << "a clone the driver refuses";
  EXPECT_EQ(host(a), nullptr) << "leaves nothing behind";
}

TEST_F(arp, StaticAndPublishedEntriesAnswerForTheirAddress) {
  bytes ll = lladdr(kMacB);
  uint32_t a = ip(10, 0, 0, 6);
  rtentry_t *out = nullptr;
  // Permanent and published together: the entry goes on the queue that does not expire, and we
  // answer requests for its address on behalf of the host that owns it.
  ASSERT_EQ(arp_rtrequest(rtb_, 1, 32, &a, 9, kIfIndex, 2, ARPF_PERMANENT | ARPF_PUBLISH, ll.data(), &out), 0);
  ASSERT_NE(out, nullptr);
  struct arpnh *an = entry(a);
  ASSERT_NE(an, nullptr);
  EXPECT_EQ(an->an_queue, ARPQ_PERM);
  EXPECT_EQ(arp_cache_qsize[ARPQ_PERM], 1u);
  // A neighbour asks for it: we answer with its hardware address.
  in_arpinput(fam_, arp_pkt(ARPOP_REQUEST, kMacA, ip(10, 0, 0, 9), kZero, a));
  ASSERT_EQ(arp_out.size(), 1u);
  EXPECT_TRUE(arp_out[0].to_entry);
  EXPECT_EQ(arp_out[0].pkt[7], ARPOP_REPLY);
  // The answer has to carry the entry's address, kMacB, as the sender and not our own, since the
  // asking host will send its packets to whatever is named there.
  EXPECT_EQ(0, memcmp(arp_out[0].pkt.data() + 8, kMacB, 6));
  EXPECT_EQ(arp_stats.arps_replies_local, 1u);
  // A reply from another MAC does not move a permanent entry.
  in_arpinput(fam_, arp_pkt(ARPOP_REPLY, kMacA, a, kOwnMac, ip(10, 0, 0, 1)));
  EXPECT_EQ(0, memcmp(entry(a)->an_rewrite, kMacB, 6));
  EXPECT_EQ(arp_rtrequest(rtb_, 3, 32, &a, 9, kIfIndex, 2, 0, nullptr, nullptr), 0);
  EXPECT_EQ(entry(a), nullptr);
}

// The route layer hands a host-route request to the family's procedure
// with the next-hop type and flags the request names.
TEST_F(arp, RouteRequestsReachTheFamilyWithTheirNextHopFlags) {
  bytes ll = lladdr(kMacB);
  uint32_t a = ip(10, 0, 0, 6);
  rtentry_t *out = nullptr;
  // The members are filled by position: table, operation, prefix length, address, route type,
  // interface index, next-hop type, next-hop flags, gateway and result. Swapping the type and the
  // flags would still compile, and the queue check below would notice it.
  struct rt_iff_request r = {rtb_, 1, 32, reinterpret_cast<const uint8_t *>(&a), 9, kIfIndex, RNH_UNICAST,
                             ARPF_PERMANENT | ARPF_PUBLISH, ll.data(), &out};
  ASSERT_EQ(rt_iff_rtrequest(fam_, &r), 0);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(entry(a), nullptr);
  EXPECT_EQ(entry(a)->an_queue, ARPQ_PERM) << "the permanent flag came through";
  r.rir_op = 3;
  r.rir_gateway = nullptr;
  r.rir_out = nullptr;
  EXPECT_EQ(rt_iff_rtrequest(fam_, &r), 0);
  EXPECT_EQ(entry(a), nullptr);
  // The copy lives on this function's stack, so the family must get its former table back before
  // the test returns; TearDown still works with the family.
  const struct iff_procs *saved = fam_->iff_procs;
  struct iff_procs none = *saved;
  none.rtrequest = nullptr;
  fam_->iff_procs = &none;
  EXPECT_EQ(rt_iff_rtrequest(fam_, &r), EOPNOTSUPP) << "a family without the procedure refuses";
  fam_->iff_procs = saved;
}

// Next-hop type 0 with both flags asks for an entry of our own for the address. The learned
// neighbour gives way: the host route keeps its place and type, and its next hop is exchanged for
// a discarding one on the permanent queue.
TEST_F(arp, AnOwnAddressEntryTakesOverALearnedOne) {
  uint32_t a = ip(10, 0, 0, 5);
  struct arpnh *old = learn(a, kMacA);
  ASSERT_NE(old, nullptr);
  arp_out.clear();
  bytes ll = lladdr(kMacB);
  rtentry_t *out = nullptr;
  ASSERT_EQ(arp_rtrequest(rtb_, 1, 32, &a, 9, kIfIndex, 0, ARPF_PERMANENT | ARPF_PUBLISH, ll.data(), &out), 0);
  rtentry_t *now = host(a);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(out, now);
  EXPECT_EQ(now->rt_type, 9) << "the host route stays, its next hop replaced";
  EXPECT_EQ(now->rt_nh->rnh_type, RNH_DISCARD);
  // Both bits have to be set, so the masked value is compared with the mask. A test against zero
  // would already pass with one of them.
  EXPECT_EQ(now->rt_xflags & 0x90, 0x90);
  EXPECT_EQ(reinterpret_cast<struct arpnh *>(now->rt_nh)->an_queue, ARPQ_PERM);
  ASSERT_EQ(arp_out.size(), 1u) << "it announces itself";
  EXPECT_EQ(0, memcmp(arp_out[0].pkt.data() + 8, kMacB, 6));
  // Sender and target address are the same, which makes this request a gratuitous announcement:
  // neighbours that still hold the old MAC learn kMacB from it.
  EXPECT_EQ(0, memcmp(arp_out[0].pkt.data() + 14, &a, 4));
  EXPECT_EQ(0, memcmp(arp_out[0].pkt.data() + 24, &a, 4));
}

TEST_F(arp, DeletingAStaticEntryStillInUseTurnsItDynamic) {
  bytes ll = lladdr(kMacB);
  uint32_t a = ip(10, 0, 0, 6);
  ASSERT_EQ(arp_rtrequest(rtb_, 1, 32, &a, 9, kIfIndex, 2, ARPF_PERMANENT | ARPF_PUBLISH, ll.data(), nullptr), 0);
  struct arpnh *an = entry(a);
  ASSERT_NE(an, nullptr);
  // Without this reference the delete would remove the entry, as in the case of the static entry
  // above. With it the next hop has to live on for its user, so it loses its two flags, joins the
  // re-ARP queue and sends a request to learn the address anew.
  rnh_hold(&an->an_rnh);
  EXPECT_EQ(arp_rtrequest(rtb_, 3, 32, &a, 9, kIfIndex, 2, 0, nullptr, nullptr), 0);
  EXPECT_EQ(entry(a), an);
  EXPECT_EQ(an->an_rnh.rnh_flags & (ARPF_PERMANENT | ARPF_PUBLISH), 0);
  EXPECT_EQ(an->an_queue, ARPQ_REARP);
  EXPECT_EQ(requests_for(a), 1);
  rnh_unhold(&an->an_rnh);
}

// ---- input ----------------------------------------------------------------------------

TEST_F(arp, CraftedFramesReachTheirCounters) {
  const uint32_t self = ip(10, 0, 0, 1), nbr = ip(10, 0, 0, 9);
  const struct {
    const char *name;
    uint16_t op;
    const uint8_t *sha;
    uint32_t spa;
    const uint8_t *tha;
    uint32_t tpa;
    int len;
    uint8_t hln, pln;
    uint16_t hrd;
    // A pointer to the counter's member, so one loop can check a different counter for each row.
    // The statistics are zeroed before each packet, and the total must be 1 as well, which shows
    // that dropped packets count as received too.
    uint32_t arp_stats::*counter;
  } cases[] = {
      {"27 bytes", 1, kMacA, nbr, kZero, self, 27, 6, 4, 1, &arp_stats::arps_too_short},
      {"hardware length 8", 1, kMacA, nbr, kZero, self, 40, 8, 4, 1, &arp_stats::arps_bad_hlen},
      {"protocol length 6", 1, kMacA, nbr, kZero, self, 40, 6, 6, 1, &arp_stats::arps_bad_plen},
      {"hardware type 6", 1, kMacA, nbr, kZero, self, 28, 6, 4, 6, &arp_stats::arps_bad_type},
      {"operation 3", 3, kMacA, nbr, kZero, self, 28, 6, 4, 1, &arp_stats::arps_bad_op},
      {"group sender", 1, kBcast, nbr, kZero, self, 28, 6, 4, 1, &arp_stats::arps_bcast_sender},
      {"zero sender", 1, kZero, nbr, kZero, self, 28, 6, 4, 1, &arp_stats::arps_zero_sender},
      {"reply to a group target", 2, kMacA, nbr, kBcast, self, 28, 6, 4, 1, &arp_stats::arps_bcast_target_reply},
      {"our own MAC", 1, kOwnMac, nbr, kZero, self, 28, 6, 4, 1, &arp_stats::arps_own_hwaddr},
      {"sender off the subnet", 1, kMacA, ip(10, 9, 9, 9), kZero, self, 28, 6, 4, 1, &arp_stats::arps_not_on_subnet},
      {"a request for another host", 1, kMacA, nbr, kZero, ip(10, 0, 0, 77), 28, 6, 4, 1, &arp_stats::arps_ignored},
      {"a request for us", 1, kMacA, nbr, kZero, self, 28, 6, 4, 1, &arp_stats::arps_replies_local},
      {"a reply to us", 2, kMacB, ip(10, 0, 0, 8), kOwnMac, self, 28, 6, 4, 1, &arp_stats::arps_replies_received},
  };
  // The rows with a wrong address length are 40 bytes long for a reason. A hardware length of 8
  // needs 8 + 2 * 8 + 2 * 4 = 32 bytes, and so does a protocol length of 6 with 8 + 2 * 6 + 2 * 6.
  // In a packet of 28 bytes the length could be at fault instead of the field under test.
  for (const auto &c : cases) {
    arp_stats = {};
    in_arpinput(fam_, arp_pkt(c.op, c.sha, c.spa, c.tha, c.tpa, c.len, c.hln, c.pln, c.hrd));
    EXPECT_EQ(arp_stats.*c.counter, 1u) << c.name;
    EXPECT_EQ(arp_stats.arps_received, 1u) << c.name;
  }
  // The request for us was answered from our MAC and taught us the sender.
  ASSERT_FALSE(arp_out.empty());
  // The last packet sent is the answer to the request for us, because the reply that follows it in
  // the table calls for none.
  const sent_arp &r = arp_out.back();
  EXPECT_EQ(r.pkt[7], ARPOP_REPLY);
  EXPECT_EQ(0, memcmp(r.pkt.data() + 8, kOwnMac, 6));
  EXPECT_EQ(0, memcmp(r.pkt.data() + 18, kMacA, 6));
  ASSERT_NE(entry(nbr), nullptr);
  EXPECT_EQ(entry(nbr)->an_rnh.rnh_type, RNH_UNICAST);
  ASSERT_NE(entry(ip(10, 0, 0, 8)), nullptr);
  // ARP off on the family: not even counted as received.
  arp_stats = {};
  // The flag is tested before the first counter, so the packet leaves no trace in the statistics.
  fam_->iff_flags |= IFFF_NOARP;
  in_arpinput(fam_, arp_pkt(1, kMacA, nbr, kZero, self));
  EXPECT_EQ(arp_stats.arps_received, 0u);
  fam_->iff_flags &= ~IFFF_NOARP;
}

TEST_F(arp, DuplicateAddressLogsFirstAndThenOnceAMinute) {
  const uint32_t self = ip(10, 0, 0, 1);
  // Looks for the message with both addresses in it and leaves the error count out, since that
  // number changes from one message to the next.
  auto logged = [] {
    int n = 0;
    for (const auto &l : kmem::log())
      if (l.second.find("KERN_ARP_DUPLICATE_ADDR: duplicate IP address 10.0.0.1! sent from address: "
                        "02:00:00:00:00:0a") != std::string::npos)
        n++;
    return n;
  };
  // The log limit goes by time_second, which tick_once does not move, so the case sets it by hand.
  // From 5000 on, the claim at 5059 stays silent and the one at 5060, a full minute after the
  // first, is logged again.
  time_second = 5000;
  in_arpinput(fam_, arp_pkt(ARPOP_REQUEST, kMacA, self, kZero, self));
  EXPECT_EQ(logged(), 1);
  ASSERT_EQ(arp_out.size(), 1u);
  EXPECT_EQ(0, memcmp(arp_out[0].pkt.data() + 8, kOwnMac, 6)) << "answered with our own MAC";
  time_second += 59;
  in_arpinput(fam_, arp_pkt(ARPOP_REPLY, kMacA, self, kOwnMac, self));
  EXPECT_EQ(logged(), 1) << "within the minute";
  time_second += 1;
  in_arpinput(fam_, arp_pkt(ARPOP_REQUEST, kMacA, self, kZero, self));
  EXPECT_EQ(logged(), 2);
  EXPECT_NE(kmem::log().back().second.find("(error count = "), std::string::npos);
  // The counter goes up with each of the three claims, the silent one included; just the message
  // is limited.
  EXPECT_EQ(arp_stats.arps_dup_addr, 3u);
  EXPECT_EQ(host(self)->rt_nh, local_) << "nothing learned";
}

TEST_F(arp, TheCacheThresholdDropsRequestsAndGratuitousRepliesOnly) {
  learn(ip(10, 0, 0, 2), kMacA);
  learn(ip(10, 0, 0, 3), kMacB);
  // Two entries are already held, so the cache counts as full from here on.
  arp_cache_size_threshold = 1;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x44};
  in_arpinput(fam_, arp_pkt(ARPOP_REQUEST, mac, ip(10, 0, 0, 4), kZero, ip(10, 0, 0, 1)));
  // Without the device flag set below, a reply to a group target is refused before the cache is
  // considered, so it adds nothing to arps_cache_full. The count of 2 comes from the request and
  // from the same reply with the flag set.
  in_arpinput(fam_, arp_pkt(ARPOP_REPLY, mac, ip(10, 0, 0, 4), kBcast, ip(10, 0, 0, 4)));
  dev_->ifd_flags |= 0x20;  // the device takes replies to group addresses
  in_arpinput(fam_, arp_pkt(ARPOP_REPLY, mac, ip(10, 0, 0, 4), kBcast, ip(10, 0, 0, 4)));
  dev_->ifd_flags &= static_cast<uint16_t>(~0x20);
  EXPECT_EQ(arp_stats.arps_cache_full, 2u);
  EXPECT_EQ(entry(ip(10, 0, 0, 4)), nullptr);
  in_arpinput(fam_, arp_pkt(ARPOP_REPLY, mac, ip(10, 0, 0, 4), kOwnMac, ip(10, 0, 0, 1)));
  EXPECT_NE(entry(ip(10, 0, 0, 4)), nullptr) << "an ordinary reply is still learned";
  arp_cache_size_threshold = 0;
}

TEST_F(arp, ARunStopsAtItsBudgetAndHandsOn) {
  auto queue = [&](int n) {
    for (int i = 0; i < n; i++) {
      struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
      m->m_len = m->m_pkthdr.len = 14 + 28;
      memset(mtod(m, void *), 0, 14);
      struct mbuf *p = arp_pkt(ARPOP_REQUEST, kMacA, ip(10, 0, 0, 9), kZero, ip(10, 0, 0, 77));
      memcpy(mtod(m, uint8_t *) + 14, mtod(p, void *), 28);
      m_freem(p);
      m->m_pkthdr.rcvif = kIfIndex;
      // The queue is changed under its lock. The limits are raised because 700 frames have to wait
      // at once; a smaller limit would drop some of them and spoil the counts.
      mtx_lock(&arpintrq.ifq_mtx);
      arpintrq.ifq_maxpkts = 100000;
      arpintrq.ifq_maxlen = 1000000;
      EXPECT_EQ(ifq_enqueue(&arpintrq, m), 0);
      mtx_unlock(&arpintrq.ifq_mtx);
    }
  };
  queue(700);
  arpintr(nullptr);
  // The limit of 600 is exceeded by the packet that ends the run, so 601 are handled and 99 wait
  // for the next run, which brings the total to 700.
  EXPECT_EQ(arp_stats.arps_received, 601u) << "601 packets, then the run stops";
  EXPECT_EQ(rate_exceeded.size(), 1u) << "and the rest is handed on";
  arpintr(nullptr);
  EXPECT_EQ(arp_stats.arps_received, 700u);
  EXPECT_EQ(rate_exceeded.size(), 1u) << "an emptied queue hands nothing on";
  // The time budget: 75% of a 10-tick slice, each packet taking 1 ms.
  arp_stats = {};
  // From here each exact reading of the uptime costs 1 ms. A slice of 10 ticks is 100 ms and 75%
  // of it are 75000 microseconds, so a run should stop near 75 of the 200 packets. The bounds of
  // 70 and 77 leave room for readings that belong to no packet.
  usec_per_uptime_read = 1000;
  queue(200);
  arpintr(nullptr);
  EXPECT_EQ(arp_max_intr_usecs, 75000);
  EXPECT_GE(arp_stats.arps_received, 70u);
  EXPECT_LE(arp_stats.arps_received, 77u);
  EXPECT_EQ(rate_exceeded.size(), 2u);
  // With the cost back at zero the next run takes the rest of the packets, so none stay on the
  // global queue for a later test. The queue's limits are lowered again for the same reason.
  usec_per_uptime_read = 0;
  arpintr(nullptr);
  arpintrq.ifq_maxpkts = 50;
  arpintrq.ifq_maxlen = 1000;
}

// ---- sysctls ----------------------------------------------------------------------------

TEST_F(arp, SysctlsStatisticsAndTheEmptyDump) {
  // The sysctl takes minutes while the timeout is kept in tenths of a second: 30 * 60 * 10 =
  // 18000.
  int v = 30;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.arp_aging_timer", nullptr, nullptr, &v, sizeof v, nullptr,
                                0),
            0);
  EXPECT_EQ(arpt_timeouts[ARPQ_TIMEOUT], 18000u);
  // The write is accepted, yet the aging timer then reads 20 minutes: neither the 30 set before
  // nor anything worked out from 12345.
  uint32_t age = 12345;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.max_age", nullptr, nullptr, &age, sizeof age, nullptr, 0),
            0);
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.arp_aging_timer", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 20);
  // Larger than the statistics, so the 140 bytes reported are their true size and not the end of
  // the buffer.
  uint8_t stats[200];
  len = sizeof stats;
  size_t got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.stats", stats, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 140u);
  char dump[512] = {};
  len = sizeof dump - 1;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.arp_dump", dump, &len, nullptr, 0, &got, 0), 0);
  std::string text(dump, got);
  // The virtual clock stands still between the dump and this reading, so both see the same time.
  // No timer is armed yet, and the dump prints each expiry relative to now: with an expiry time of
  // 0 and now at 10000 it shows -10000.
  uint32_t now = arp_uptime_tenths();
  char head[64];
  snprintf(head, sizeof head, "CURR %d EXPIRE %d RETRY %d\n", static_cast<int>(now), -static_cast<int>(now),
           -static_cast<int>(now));
  EXPECT_EQ(text, std::string(head) + "QUEUE 0\n=======\nQUEUE 1\n=======\nQUEUE 2\n=======\nQUEUE 3\n=======\n");
  // One learned entry shows in the timeout queue.
  learn(ip(10, 0, 0, 5), kMacA);
  len = sizeof dump - 1;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.arp_dump", dump, &len, nullptr, 0, &got, 0), 0);
  text.assign(dump, got);
  EXPECT_NE(text.find("QUEUE 1\n=======\nAddr 10.0.0.5 Expire "), std::string::npos) << text;
  // The 14 header bytes are the neighbour's MAC, our own MAC and 08:00, in the order in which
  // test_setrewrite stored them.
  EXPECT_NE(text.find(" Ref 1 l2 ifl 0 L2[14]02:00:00:00:00:0a:02:00:00:00:00:01:08:00: 0 0\n"), std::string::npos)
      << text;
}

// ---- address requests ------------------------------------------------------------

// A second Ethernet family, with the unnumbered tail the family record
// carries, on a device whose unit keeps an 802 filter list; the device's
// multicast-filter method records what it is told.
struct mfilter_call {
  // In the mapping cases, 1 adds a filter and 3 removes it.
  int op;
  // How many leading bits of the address the filter compares; 48 means the whole address.
  uint16_t bits;
  bytes mac;
};
std::vector<mfilter_call> mfilter_calls;
// Returned by the hook after the call has been recorded, so a refused request still appears in
// mfilter_calls.
int mfilter_fail;

int record_mfilter(ifd_t *, void *arg) {
  auto *r = static_cast<struct ifd_mfilter_req *>(arg);
  mfilter_calls.push_back({r->ifmf_op, r->ifmf_bits, bytes(r->ifmf_addr, r->ifmf_addr + 6)});
  return mfilter_fail;
}

// Interface indexes for the further families. They must differ from kIfIndex and from each other,
// since iftable holds one family per index.
constexpr uint32_t kUnit2 = 7, kUnit3 = 8;

// Unlike the base family, fam2_ starts without any address, and the cases give it addresses
// through arp_ifarequest, so the code under test builds the next hops and routes itself. The base
// fixture stays in place beside it and provides the table and the first subnet.
class arp_addr : public arp {
 protected:
  void SetUp() override {
    arp::SetUp();
    // The table's local unit, which local next hops belong to.
    ifl_t *lu = ifl_find(&ifd_local, 0);
    // The local device is a kernel global, so its unit may already exist from an earlier test and
    // is then used again.
    if (lu == nullptr) lu = h_.unit(&ifd_local, 0, 20);
    uint32_t lidx = lu->ifl_index;
    if (itable32_lookup(iftable[IF_AF_INET], &lidx) == nullptr) {
      (void)h_.family(lu, IF_AF_INET, 0);
      // Remembered just when this test made the family; zero tells TearDown that there is nothing
      // of ours to take out of the table.
      local_index_ = lidx;
    }
    dev2_ = h_.device("ge-0/0/1", 6);
    dev2_->ifd_kflags |= IFDK_OWN_802;
    dev2_->ifd_ops.mfilter = record_mfilter;
    fam2_ = h_.borrower(dev2_, 0, kUnit2, 0, IF_AF_INET);
    fam2_->iff_flags = 0;
    fam2_->iff_procs = &test_procs;
    static constexpr uint8_t kDevice[6] = {0x02, 0, 0, 0, 0, 0x01};
    // The list starts with two entries, broadcast and the device's own address. Cases that check
    // for leftovers compare with this count of 2.
    ASSERT_EQ(i802_filter_init(&filters_, kDevice, 1), 0);
    fam2_->iff_ifl->ifl_802_filters = &filters_;
    uint32_t idx = kUnit2;
    ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], fam2_, &idx), 0);
    mfilter_calls.clear();
    mfilter_fail = 0;
  }
  void TearDown() override {
    // Deletes whichever address is first until the list is empty. The assertions leave the
    // function if a delete fails, as the loop would otherwise never end. It has to run before the
    // filter list is freed, since an address with a MAC of its own takes its filter out again.
    while (fam2_->iff_addrs != nullptr) {
      struct in_addr a;
      ASSERT_TRUE(in_ifa_local(fam2_->iff_addrs, &a));
      ASSERT_EQ(del(a.s_addr), 0);
    }
    i802_filter_free(&filters_);
    uint32_t idx = kUnit2;
    itable32_remove(iftable[IF_AF_INET], &idx);
    if (local_index_ != 0) itable32_remove(iftable[IF_AF_INET], &local_index_);
    // The table outlives the families of this case.
    *rtb_primary_iff(rtb_) = nullptr;
    arp::TearDown();
  }
  int add(uint32_t local, uint16_t plen, const uint8_t *mac = nullptr, uint16_t flags = 0, iff_t *f = nullptr) {
    uint32_t net = plen == 0 ? 0 : local & in_netmask[plen];
    ifa_t *out = nullptr;
    return arp_ifarequest(f != nullptr ? f : fam2_, IFOP_ADD, plen, &net, 32, &local, 0, nullptr,
                          mac != nullptr ? 48 : 0, const_cast<uint8_t *>(mac), 0, nullptr, plen, flags, &out);
  }
  int del(uint32_t local) {
    ifa_t *out = nullptr;
    // The local address alone picks the record to delete, so neither a prefix nor a hardware
    // address is passed.
    return arp_ifarequest(fam2_, IFOP_DELETE, 0, nullptr, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out);
  }
  // The subnet route of a prefix on the unit.
  rtentry_t *route(uint32_t a, uint16_t plen) {
    // 7 * 16 + 10 again packs two route types: a subnet route has type 7 while the family is up
    // and 10 while it is down, and is found in both states.
    uint32_t net = a & in_netmask[plen];
    return rn_find(rtb_, plen, &net, 7 * 16 + 10, kUnit2, 0, 0);
  }
  struct arpnh *learn2(uint32_t a, const uint8_t *mac, uint32_t self) {
    // The same exchange as learn, but arriving on the second unit. The target address is a
    // parameter because the addresses of fam2_ differ from case to case, and a target that is not
    // ours is itself something to test.
    struct mbuf *m = arp_pkt(ARPOP_REPLY, mac, a, kOwnMac, self);
    m->m_pkthdr.rcvif = kUnit2;
    in_arpinput(fam2_, m);
    rtentry_t *rt = ip_rtfind(&a, 12 * 16 + 9, kUnit2, 0, 0, rtb_);
    return rt != nullptr ? reinterpret_cast<struct arpnh *>(rt->rt_nh) : nullptr;
  }
  ifa_t *record(uint32_t local) {
    for (ifa_t *a = fam2_->iff_addrs; a != nullptr; a = a->ifa_next) {
      struct in_addr x;
      if (in_ifa_local(a, &x) && x.s_addr == local) return a;
    }
    return nullptr;
  }

  ifd_t *dev2_ = nullptr;
  iff_t *fam2_ = nullptr;
  struct i802_filter_list filters_ = {};
  uint32_t local_index_ = 0;
};

TEST_F(arp_addr, AnAddressBuildsItsSubnetsNextHopsAndRoutes) {
  // A /31 has two addresses and both belong to hosts, so no broadcast or network address is left
  // over and those two next hops must be missing.
  const struct {
    uint32_t local;
    uint16_t plen;
    bool bcast;  // broadcast and network next hops
    bool subnet;
  } cases[] = {
      {ip(10, 1, 0, 1), 24, true, true},
      {ip(10, 2, 0, 0), 31, false, true},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(add(c.local, c.plen), 0) << c.plen;
    ifa_t *a = record(c.local);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ifa_nh[IFA_NH_BCAST] != nullptr, c.bcast) << c.plen;
    EXPECT_EQ(a->ifa_nh[IFA_NH_BCAST2] != nullptr, c.bcast) << c.plen;
    rtentry_t *subnet = route(c.local, c.plen);
    ASSERT_EQ(subnet != nullptr, c.subnet);
    EXPECT_EQ(subnet->rt_type, 7);
    EXPECT_EQ(subnet->rt_nh, a->ifa_nh[IFA_NH_DEST]);
    EXPECT_EQ(subnet->rt_nh->rnh_type, RNH_RESOLVE);
    rtentry_t *local = ip_rtfind(&c.local, 9, kUnit2, 0, 0, rtb_);
    ASSERT_NE(local, nullptr) << "the address's own route on the unit";
    EXPECT_EQ(local->rt_nh, a->ifa_nh[IFA_NH_LOCAL]);
    EXPECT_EQ(local->rt_nh->rnh_type, RNH_LOCAL);
    if (c.bcast) {
      auto *b = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_BCAST]);
      auto *n = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_BCAST2]);
      EXPECT_EQ(b->rnh_type, RNH_BCAST);
      EXPECT_EQ(n->rnh_type, RNH_RECEIVE);
      EXPECT_EQ(b->rnh_rt->rt_prefix[0], ip(10, 1, 0, 255));
      EXPECT_EQ(n->rnh_rt->rt_prefix[0], ip(10, 1, 0, 0));
    }
  }
  // The address announces itself.
  EXPECT_EQ(requests_for(ip(10, 1, 0, 1)), 1);
  // Get and get next walk the family's addresses.
  ifa_t *out = nullptr;
  uint32_t l = ip(10, 1, 0, 1), n = ip(10, 1, 0, 0);
  EXPECT_EQ(arp_ifarequest(fam2_, IFOP_GET, 24, &n, 32, &l, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out), 0);
  EXPECT_EQ(out, record(l));
  // With no address given, get next starts from the beginning of the family's list.
  EXPECT_EQ(arp_ifarequest(fam2_, IFOP_GETNEXT, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out),
            0);
  EXPECT_NE(out, nullptr);
  // Refusals, each before anything is built.
  uint32_t x = 5;
  EXPECT_EQ(arp_ifarequest(fam2_, IFOP_ADD, 0, nullptr, 32, &l, 0, nullptr, 0, nullptr, 4, &x, 24, 0, &out), EINVAL);
  EXPECT_EQ(arp_ifarequest(fam2_, 9, 0, nullptr, 32, &l, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out), EOPNOTSUPP);
  EXPECT_EQ(add(ip(10, 9, 0, 1), 32), EADDRNOTAVAIL) << "a /32 on a family with addresses";
  EXPECT_EQ(add(ip(10, 1, 0, 1), 24), EADDRINUSE) << "our own address is taken";
  EXPECT_EQ(add(ip(10, 7, 0, 1), 24, nullptr, 0x100), EOPNOTSUPP) << "flag 0x100 without the platform's leave";
  // The value 5 is no address of the family, so there is no record to delete. Further up the same
  // variable serves as a 4-bit item that an add must refuse.
  EXPECT_EQ(arp_ifarequest(fam2_, IFOP_DELETE, 0, nullptr, 32, &x, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out),
            EINVAL);
}

// A backup routing engine applies the master's address request: the
// resolve, local, broadcast and network next hops of the address take the
// indexes the request's index objects carry, slot by slot, whatever index
// this engine would have chosen.
TEST_F(arp_addr, OnABackupAnAddressRequestGivesItsNextHopsTheMastersIndexes) {
  // Four values picked to be recognisable and all different, so a next hop that got the index of
  // another slot would be noticed.
  constexpr uint32_t kDest = 4101, kLocal = 4102, kBcast = 4103, kNet = 4104;
  struct iftlv_type_id_idx_idl objs[] = {
      {1, IFA_NH_DEST, kDest}, {1, IFA_NH_LOCAL, kLocal}, {1, IFA_NH_BCAST, kBcast}, {1, IFA_NH_BCAST2, kNet},
      {8, 7, 0}, {8, 8, 9}};  // the generation number, low word last
  struct rts_msg_info info = {};
  info.type = IF_IDX_INFO_TYPE;
  info.u.iftlv_type_id_idx_seq = {objs, 6};
  struct rts_msg_info *infos[] = {&info};
  // The request is marked as coming from the replication daemon by the control block that is
  // current while it runs. Together with the replica flag this makes the engine take the indexes
  // from the message.
  struct rtcb cb = {};
  cb.rtcb_type = RTCB_TYPE_IFA;
  cb.rtcb_op = IFOP_ADD;
  cb.rtcb_slave_perms = 0xff;  // the replication daemon's socket
  rts_set_current_rtcb(&cb);
  qrv_cap_p->replica = 1;
  uint32_t local = ip(10, 5, 0, 1), net = ip(10, 5, 0, 0);
  struct ifaconfig_req req = {};
  req.iar_ifl_index = kUnit2;
  req.iar_af = IF_AF_INET;
  req.iar_plen = 24;
  // The first item is the subnet prefix, the second the local address, each with its length in
  // bits.
  req.iar_items[0] = {24, &net};
  req.iar_items[1] = {32, &local};
  req.iar_infos = infos;
  req.iar_ninfos = 1;
  ifa_t *a = nullptr;
  const int error = ifa_request(IFOP_ADD, &req, &a);
  // Both globals are put back before the first assertion. A failed assertion returns at once and
  // would otherwise leave the following tests running as a backup.
  qrv_cap_p->replica = 0;
  rts_set_current_rtcb(nullptr);
  ASSERT_EQ(error, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rt_current_request(), nullptr) << "the request's view ends with it";
  const std::pair<int, uint32_t> want[] = {
      {IFA_NH_DEST, kDest}, {IFA_NH_LOCAL, kLocal}, {IFA_NH_BCAST, kBcast}, {IFA_NH_BCAST2, kNet}};
  for (auto [slot, index] : want) {
    auto *nh = static_cast<rnh_t *>(a->ifa_nh[slot]);
    ASSERT_NE(nh, nullptr) << slot;
    EXPECT_EQ(nh->rnh_index, index) << slot;
    // The lookup by index has to lead to the same object, which shows that the next hop was filed
    // under the master's index and does not merely carry the number.
    EXPECT_EQ(nhid_lookup_idx(index), nh) << slot;
  }
}

TEST_F(arp_addr, ALongerSubnetInsideTheNewOneRefusesIt) {
  ASSERT_EQ(add(ip(10, 0, 3, 129), 25), 0);
  EXPECT_EQ(add(ip(10, 0, 3, 1), 24), EADDRNOTAVAIL);
  EXPECT_EQ(record(ip(10, 0, 3, 1)), nullptr);
  uint32_t l = ip(10, 0, 3, 1);
  EXPECT_EQ(in_nhlocal_lookup(rtb_, &l), nullptr);
}

TEST_F(arp_addr, ALoneHostAddressMakesTheFamilyItsOwnDonor) {
  uint32_t self = ip(10, 8, 0, 1);
  ASSERT_EQ(add(self, 32), 0);
  ifa_t *a = record(self);
  ASSERT_NE(a, nullptr);
  // A /32 has no subnet, so there is nothing to resolve within and no broadcast or network
  // address.
  for (int i : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2}) EXPECT_EQ(a->ifa_nh[i], nullptr) << i;
  // The family names itself as its donor: neighbours are then learned against its own host
  // address, and the next-hop table meant for borrowers holds them.
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_donor, kUnit2);
  EXPECT_NE(iff_unnum_of(fam2_)->iffu_nh_table, nullptr);
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_word, 1u) << "one host-length address";
  EXPECT_EQ(add(ip(10, 8, 1, 1), 24), EADDRNOTAVAIL) << "a subnet beside host-length addresses";
  // The last one leaves the unnumbered machinery.
  ASSERT_EQ(del(self), 0);
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_word, 0u);
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_nh_table, nullptr);
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_donor, 0u) << "no longer its own donor";
  // Works again because the host-length count is back at zero; the same kind of request was
  // refused a few lines earlier.
  EXPECT_EQ(add(ip(10, 8, 1, 1), 24), 0);
}

TEST_F(arp_addr, AFailureAfterFilingWithdrawsTheWholeAddress) {
  // Out of the index table, the family cannot be its own donor: the
  // unnumbered registration, the add's last step, fails.
  uint32_t idx = kUnit2;
  itable32_remove(iftable[IF_AF_INET], &idx);
  uint32_t self = ip(10, 8, 0, 1);
  // By the time the last step fails, the record, the local next hop and its route already exist.
  // The checks below go through them one by one, as each needs its own step back.
  EXPECT_NE(add(self, 32), 0);
  EXPECT_EQ(fam2_->iff_addrs, nullptr) << "no record stays in the family";
  EXPECT_EQ(in_nhlocal_lookup(rtb_, &self), nullptr) << "its local next hop and route went";
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_word, 0u) << "the host-length count is restored";
  // Has to be filed again before the next add, and TearDown too expects the family under its
  // index.
  ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], fam2_, &idx), 0);
  EXPECT_EQ(add(ip(10, 8, 1, 1), 24), 0) << "the family takes a subnet again";
}

TEST_F(arp_addr, DeletingASubnetsLastAddressFreesItsEntries) {
  uint32_t a1 = ip(10, 4, 0, 1), a2 = ip(10, 4, 0, 2);
  ASSERT_EQ(add(a1, 24), 0);
  ASSERT_EQ(add(a2, 24), 0);
  // The second address finds the subnet of the first and shares its resolve next hop instead of
  // building another.
  EXPECT_EQ(record(a2)->ifa_nh[IFA_NH_DEST], record(a1)->ifa_nh[IFA_NH_DEST]) << "one subnet, shared";
  uint32_t before = arp_cache_size;
  ASSERT_NE(learn2(ip(10, 4, 0, 9), kMacA, a1), nullptr);
  EXPECT_EQ(arp_cache_size, before + 1);
  // Fetched before the delete, so the shared next hops can be compared with the record that stays.
  // They were built for the first address and have to be handed over, or they would point to a
  // freed record.
  ifa_t *r2 = record(a2);
  ASSERT_EQ(del(a1), 0);
  EXPECT_NE(route(a2, 24), nullptr) << "the subnet stays while an address shares it";
  for (int i : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2})
    EXPECT_EQ(static_cast<rnh_t *>(r2->ifa_nh[i])->rnh_ifa, r2) << "no next hop names the deleted record: " << i;
  uint32_t nbr = ip(10, 4, 0, 9);
  EXPECT_NE(ip_rtfind(&nbr, 12 * 16 + 9, kUnit2, 0, 0, rtb_), nullptr);
  // Now the subnet has no address left. Its route, the learned neighbour and the broadcast route
  // all go, and the cache is back at its size from before the neighbour was learned.
  ASSERT_EQ(del(a2), 0);
  EXPECT_EQ(route(a2, 24), nullptr);
  EXPECT_EQ(ip_rtfind(&nbr, 12 * 16 + 9, kUnit2, 0, 0, rtb_), nullptr);
  EXPECT_EQ(arp_cache_size, before);
  uint32_t bcast = ip(10, 4, 0, 255);
  EXPECT_EQ(ip_rtfind(&bcast, 9, kUnit2, 0, 0, rtb_), nullptr) << "the broadcast route went with the subnet";
}

TEST_F(arp_addr, DownAndUpRetypeSubnetAndHostRoutes) {
  uint32_t self = ip(10, 5, 0, 1), nbr = ip(10, 5, 0, 9);
  ASSERT_EQ(add(self, 24), 0);
  ASSERT_NE(learn2(nbr, kMacA, self), nullptr);
  // Flag 0x8 is the down state. The expected types change from 7 to 10 for the subnet route and
  // from 9 to 12 for the host route. Going through the pair twice shows that the change can be
  // undone and repeated, and that the learned neighbour survives it.
  const struct {
    uint32_t flags;
    uint8_t subnet, host;
  } steps[] = {{0x8, 10, 12}, {0, 7, 9}, {0x8, 10, 12}, {0, 7, 9}};
  for (const auto &st : steps) {
    EXPECT_EQ(arp_iffchange(fam2_, 0, st.flags, 0), 0);
    EXPECT_EQ(route(self, 24)->rt_type, st.subnet) << st.flags;
    rtentry_t *h = ip_rtfind(&nbr, 12 * 16 + 9, kUnit2, 0, 0, rtb_);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rt_type, st.host) << st.flags;
  }
  // With the unit down too, an unreferenced entry goes.
  fam2_->iff_ifl->ifl_status |= 0x1;
  // The same down request as before, but the unit's status now says down as well. Nothing else
  // refers to the neighbour, so it is freed instead of having its route retyped.
  EXPECT_EQ(arp_iffchange(fam2_, 0, 0x8, 0), 0);
  EXPECT_EQ(ip_rtfind(&nbr, 12 * 16 + 9, kUnit2, 0, 0, rtb_), nullptr);
  fam2_->iff_ifl->ifl_status &= ~0x1u;
  EXPECT_EQ(arp_iffchange(fam2_, 0, 0, 0), 0);
}

TEST_F(arp_addr, GroupPrefixesMapToHardwareFilters) {
  const struct {
    uint32_t group;
    uint16_t plen;
    int err;
    uint16_t bits;
    uint8_t mac[6];
  } cases[] = {
      {ip(224, 1, 2, 3), 32, 0, 48, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
      {ip(239, 129, 1, 2), 32, 0, 48, {0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}},
      {ip(224, 0, 0, 0), 4, 0, 25, {0x01, 0x00, 0x5e, 0, 0, 0}},
      {ip(239, 255, 0, 0), 12, 0, 28, {0x01, 0x00, 0x5e, 0x70, 0, 0}},
      {ip(224, 1, 2, 3), 3, EINVAL, 0, {}},
      {ip(192, 0, 2, 1), 32, EINVAL, 0, {}},
  };
  for (const auto &c : cases) {
    mfilter_calls.clear();
    ASSERT_EQ(arp_mfilter(fam2_, 1, c.plen, &c.group), c.err) << c.plen;
    if (c.err != 0) {
      EXPECT_TRUE(mfilter_calls.empty());
      continue;
    }
    ASSERT_EQ(mfilter_calls.size(), 1u);
    EXPECT_EQ(mfilter_calls[0].op, 1);
    EXPECT_EQ(mfilter_calls[0].bits, c.bits);
    EXPECT_EQ(mfilter_calls[0].mac, bytes(c.mac, c.mac + 6));
    // A second join only counts; the last leave tells the device.
    mfilter_calls.clear();
    // Joins of the same filter are counted. The device heard of the first one, hears nothing of
    // the second join or the first leave, and is told again when the count reaches zero.
    ASSERT_EQ(arp_mfilter(fam2_, 1, c.plen, &c.group), 0);
    EXPECT_TRUE(mfilter_calls.empty());
    ASSERT_EQ(arp_mfilter(fam2_, 3, c.plen, &c.group), 0);
    EXPECT_TRUE(mfilter_calls.empty());
    ASSERT_EQ(arp_mfilter(fam2_, 3, c.plen, &c.group), 0);
    ASSERT_EQ(mfilter_calls.size(), 1u);
    EXPECT_EQ(mfilter_calls[0].op, 3);
  }
  uint32_t g = ip(224, 1, 2, 3);
  // Operation 2, a change, has no meaning for a filter; just adding and removing are accepted.
  EXPECT_EQ(arp_mfilter(fam2_, 2, 32, &g), EINVAL);
  // A device that refuses a group leaves nothing in the list.
  mfilter_fail = ENOSPC;
  EXPECT_EQ(arp_mfilter(fam2_, 1, 32, &g), ENOSPC);
  EXPECT_EQ(i802_filter_entries(&filters_), 2u) << "the broadcast and device entries only";
}

TEST_F(arp_addr, AHardwareAddressOfItsOwnEntersTheFilterAndLogsItsRefusal) {
  // Differs from the device's address, so the device has to be told to accept it; the add leads to
  // exactly one filter call.
  const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x77};
  ASSERT_EQ(add(ip(10, 6, 0, 1), 24, own), 0);
  ASSERT_EQ(mfilter_calls.size(), 1u);
  EXPECT_EQ(mfilter_calls[0].mac, bytes(own, own + 6));
  EXPECT_EQ(mfilter_calls[0].bits, 48);
  ASSERT_EQ(del(ip(10, 6, 0, 1)), 0);
  ASSERT_EQ(mfilter_calls.size(), 2u);
  EXPECT_EQ(mfilter_calls[1].op, 3);
  mfilter_fail = EIO;
  kmem::log().clear();
  // The device's error comes back to the caller unchanged, and the add is withdrawn as a whole: no
  // record, no subnet route and no filter entry. EIO is the 5 in the expected log line.
  EXPECT_EQ(add(ip(10, 6, 0, 1), 24, own), EIO);
  EXPECT_EQ(record(ip(10, 6, 0, 1)), nullptr);
  EXPECT_EQ(route(ip(10, 6, 0, 1), 24), nullptr);
  EXPECT_EQ(i802_filter_entries(&filters_), 2u) << "the broadcast and device entries only";
  int logged = 0;
  for (const auto &[prio, line] : kmem::log())
    if (prio == LOG_ERR && line == "arp_add_mac: ge-0/0/1 ifd_mfilter failed for mac 02:00:00:00:00:77 error (5)\n")
      logged++;
  EXPECT_EQ(logged, 1);
  // Attach puts the all-hosts group in the filter; detach takes it out.
  mfilter_fail = 0;
  mfilter_calls.clear();
  uint32_t all_hosts = ip(224, 0, 0, 1);
  EXPECT_EQ(arp_mfilter(fam2_, 1, 32, &all_hosts), 0);
  ASSERT_EQ(mfilter_calls.size(), 1u);
  EXPECT_EQ(mfilter_calls[0].mac, bytes({0x01, 0x00, 0x5e, 0, 0, 1}));
  ASSERT_EQ(arp_mfilter(fam2_, 3, 32, &all_hosts), 0);
}

TEST_F(arp_addr, AHostLengthFamilyLearnsAgainstItsOwnAddress) {
  uint32_t self = ip(10, 8, 0, 1), nbr = ip(10, 20, 0, 5);
  ASSERT_EQ(add(self, 32), 0);
  ifa_t *a = record(self);
  // No subnet covers the neighbour: it is learned against our address.
  struct arpnh *an = learn2(nbr, kMacA, self);
  ASSERT_NE(an, nullptr);
  EXPECT_EQ(an->an_rnh.rnh_ifa, a);
  EXPECT_EQ(arp_stats.arps_donor_learn_reply, 1u);
  EXPECT_EQ(arp_stats.arps_unnum_reply_nosrc, 1u);
  uint32_t key = an->an_rnh.rnh_index;
  EXPECT_EQ(itable32_lookup(iff_unnum_of(fam2_)->iffu_nh_table, &key), an) << "in the borrower table";
  // A reply for an address that is not ours teaches nothing.
  EXPECT_EQ(learn2(ip(10, 20, 0, 6), kMacB, ip(10, 20, 0, 99)), nullptr);
  EXPECT_EQ(arp_stats.arps_ignored, 1u);
  // Down and up retype the neighbour's route and our own.
  for (uint32_t flags : {0x8u, 0u}) {
    uint8_t want = flags ? 12 : 9;
    EXPECT_EQ(arp_iffchange(fam2_, 0, flags, 0), 0);
    rtentry_t *h = ip_rtfind(&nbr, 12 * 16 + 9, kUnit2, 0, 0, rtb_);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rt_type, want);
    rtentry_t *own = ip_rtfind(&self, 12 * 16 + 9, kUnit2, 0, 0, rtb_);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->rt_type, want);
  }
  // A new hardware address of the unit announces our address again.
  arp_out.clear();
  // Neighbours still hold the former MAC for our address, and the announcement is what corrects
  // them.
  arp_ifaddrchange(fam2_);
  EXPECT_EQ(requests_for(self), 1);
  // The last host-length address takes its neighbours with it.
  ASSERT_EQ(del(self), 0);
  EXPECT_EQ(ip_rtfind(&nbr, 12 * 16 + 9, kUnit2, 0, 0, rtb_), nullptr);
  EXPECT_EQ(arp_stats.arps_drop_donor, 1u);
  EXPECT_EQ(iff_unnum_of(fam2_)->iffu_nh_table, nullptr);
}

TEST_F(arp_addr, DonorAddressDeleteReHomesOrDropsBorrowedEntries) {
  // A donor with two host addresses, as a loopback unit has them.
  ifa_t d_rec[2] = {}, *d[2] = {&d_rec[0], &d_rec[1]};
  // These records are on the stack and were not made by an address request. Both must be out of
  // the family before the case returns, otherwise TearDown would meet pointers to a finished
  // function.
  rnh_t *dl[2];
  for (int i = 0; i < 2; i++) {
    uint32_t a = ip(192, 168, 0, static_cast<uint8_t>(1 + i));
    ASSERT_EQ(in_nhlocal(&a, fam2_, &dl[i]), 0);
    d[i]->ifa_nh[IFA_NH_LOCAL] = dl[i];
    d[i]->ifa_plen = 32;
    (void)in_ifaadd(fam2_, d[i]);
  }
  ifd_t *dev3 = h_.device("ge-0/0/2", 9);
  iff_t *b = h_.borrower(dev3, 0, kUnit3, kUnit2, IF_AF_INET);
  b->iff_procs = &test_procs;
  // Registers the function that is called when the donor's addresses change. The two deletes below
  // reach the borrower's neighbours through it.
  ASSERT_EQ(iff_unnum_attach(b, arp_handle_donor_ifa_update), 0);
  // Which of the two addresses becomes primary is the family's choice, so the case reads it
  // instead of assuming one.
  ifa_t *first = fam2_->iff_primary;
  ASSERT_NE(first, nullptr);
  ifa_t *second = first == d[0] ? d[1] : d[0];
  // Two borrowed neighbours on the donor's primary, as the link's driver
  // hook enters them in the borrower's table.
  uint32_t nbr[2] = {ip(10, 9, 9, 1), ip(10, 9, 9, 2)};
  for (uint32_t n : nbr) {
    // The 14 additional bytes hold the link header behind the structure. The entry is put together
    // by hand, so type, family, address and output must all be set before it is attached and
    // routed.
    struct arpnh *an = arp_nh_alloc(sizeof(struct arpnh) + 14, 0, 0);
    ASSERT_NE(an, nullptr);
    an->an_rnh.rnh_type = RNH_UNICAST;
    an->an_rnh.rnh_iff = b;
    an->an_rnh.rnh_ifa = first;
    an->an_rnh.rnh_output = test_output;
    an->an_dst.sin_addr.s_addr = n;
    an->an_rnh.rnh_addr = &an->an_dst;
    rnh_attach(&an->an_rnh);
    an->an_rnh.rnh_rt = rt_add(rtb_, 32, &n, 0, 9, kUnit3, 0, &an->an_rnh, nullptr);
    ASSERT_NE(an->an_rnh.rnh_rt, nullptr);
    uint32_t key = an->an_rnh.rnh_index;
    ASSERT_EQ(itable32_insert(iff_unnum_of(b)->iffu_nh_table, an, &key), 0);
  }
  // Gives the next hop of a neighbour's host route on the borrower, or null once the route is
  // gone.
  auto entry_on = [&](uint32_t n) -> rnh_t * {
    rtentry_t *rt = ip_rtfind(&n, 9, kUnit3, 0, 0, rtb_);
    return rt != nullptr ? rt->rt_nh : nullptr;
  };
  // The primary goes while another address remains: its neighbours follow
  // the new primary.
  (void)in_ifadelete(fam2_, first);
  // The second address has taken over, and both neighbours must now refer to it: the record they
  // pointed to has left the family. None of them counts as dropped.
  ASSERT_EQ(fam2_->iff_primary, second);
  for (uint32_t n : nbr) {
    ASSERT_NE(entry_on(n), nullptr);
    EXPECT_EQ(entry_on(n)->rnh_ifa, second);
  }
  EXPECT_EQ(arp_stats.arps_drop_donor, 0u);
  // The last one goes: nothing to follow, the neighbours are dropped.
  (void)in_ifadelete(fam2_, second);
  for (uint32_t n : nbr) EXPECT_EQ(entry_on(n), nullptr);
  EXPECT_EQ(arp_stats.arps_drop_donor, 2u);
  // The walk refuses a family that borrows nothing of its own kind.
  EXPECT_EQ(arp_walk_host_plen_routes(fam2_, 3, 0, [](void *, rtentry_t *) { return 0; }, nullptr), EINVAL);
  EXPECT_EQ(arp_walk_host_plen_routes(b, 2, 0, [](void *, rtentry_t *) { return 0; }, nullptr), EINVAL);
  EXPECT_EQ(arp_handle_donor_ifa_update(9, second, fam2_, b), 0);
  // The first call releases the borrower's table and the second finds none and says ENOENT. A
  // donor delete that arrives after that gets the same answer.
  EXPECT_EQ(arp_cleanup_iff_unnum_nhs_table(b), 0);
  EXPECT_EQ(arp_cleanup_iff_unnum_nhs_table(b), ENOENT);
  EXPECT_EQ(arp_handle_donor_ifa_update(3, second, fam2_, b), ENOENT);
  (void)iff_unnum_detach(b);
  // The local next hops were made by the case through in_nhlocal, so it also frees them, after the
  // records and the borrower are detached.
  for (rnh_t *l : dl) in_nhfree(l);
}

// ---- VRRP ------------------------------------------------------------------------------

bytes source_of(const struct arpnh *an) { return bytes(an->an_rewrite + 6, an->an_rewrite + 12); }
const bytes kOwnSource(kOwnMac, kOwnMac + 6);
// The VRRP virtual MAC for IPv4: 00:00:5e:00:01 followed by the group number.
bytes vmac(uint8_t group) { return {0x00, 0x00, 0x5e, 0x00, 0x01, group}; }

TEST_F(arp_addr, ProxyAnswersFollowTheAddressesVrrpState) {
  uint32_t self = ip(10, 30, 0, 1), nbr = ip(10, 30, 0, 9), target = ip(10, 0, 0, 77);
  ASSERT_EQ(add(self, 24), 0);
  fam2_->iff_ifl->ifl_status |= IFLS_PROXY_ARP;
  // State 4 is an address outside VRRP, which answers with its own MAC; state 1 is the master,
  // which answers with the group's virtual MAC; state 2 is the backup, which keeps silent so that
  // the master's answer is the one heard.
  const struct {
    uint8_t state;
    bool answered;
    bytes sha;
  } cases[] = {{4, true, kOwnSource}, {1, true, vmac(7)}, {2, false, {}}};
  for (const auto &c : cases) {
    arp_ifa_set_vrrp(record(self), c.state, 7);
    arp_out.clear();
    arp_stats.arps_requests_unanswered = 0;
    struct mbuf *m = arp_pkt(ARPOP_REQUEST, kMacA, nbr, kZero, target);
    m->m_pkthdr.rcvif = kUnit2;
    in_arpinput(fam2_, m);
    int replies = 0;
    for (const sent_arp &o : arp_out)
      if (o.to_entry && o.pkt[7] == ARPOP_REPLY) {
        replies++;
        EXPECT_EQ(bytes(o.pkt.begin() + 8, o.pkt.begin() + 14), c.sha) << int(c.state);
      }
    EXPECT_EQ(replies, c.answered ? 1 : 0) << int(c.state);
    EXPECT_EQ(arp_stats.arps_requests_unanswered, c.answered ? 0u : 1u) << int(c.state);
  }
  uint8_t hw[6];
  int is_virtual = 0;
  // A state that is none of the known ones: the request is not served, and the log names the
  // device.
  arp_ifa_set_vrrp(record(self), 9, 7);
  kmem::log().clear();
  EXPECT_EQ(serve_vrrp_arp_request(record(self), &is_virtual, hw), 0);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "serve_vrrp_arp_request: ge-0/0/1  invalid vrrp mastership state\n");
  fam2_->iff_ifl->ifl_status &= ~static_cast<uint32_t>(IFLS_PROXY_ARP);
}

TEST_F(arp_addr, StateReportsReSourceOrClearTheSubnetsEntries) {
  uint32_t self = ip(10, 31, 0, 1), a = ip(10, 31, 0, 5), b = ip(10, 31, 0, 6);
  ASSERT_EQ(add(self, 24), 0);
  ifa_t *ifa = record(self);
  // Master of group 5 before anything is learned, so the entries are marked with the group when
  // they are made.
  arp_ifa_set_vrrp(ifa, 1, 5);
  struct arpnh *ea = learn2(a, kMacA, self);
  const bytes former = vmac(5);
  struct arpnh *eb = learn2(b, former.data(), self);  // the former master
  ASSERT_TRUE(ea && eb);
  EXPECT_TRUE(ea->an_vrrp_resolved);
  EXPECT_EQ(ea->an_vrid, 5);
  // Becoming master with the switch on: the former master's entry goes,
  // the other leaves with the virtual source.
  arp_vrrp_aware = 1;
  // The neighbour with the virtual MAC was the former master. That MAC is ours now, so keeping the
  // entry would send packets to ourselves. The ordinary neighbour stays and just gets the virtual
  // source.
  arp_flush_vrrp_nexthops(ifa, 5, 1);
  EXPECT_EQ(ip_rtfind(&b, 12 * 16 + 9, kUnit2, 0, 0, rtb_), nullptr);
  EXPECT_EQ(source_of(ea), vmac(5));
  // Backup: back to our own source.
  arp_flush_vrrp_nexthops(ifa, 5, 2);
  EXPECT_EQ(source_of(ea), kOwnSource);
  // Leaving VRRP clears the marks even with the switch off.
  arp_vrrp_aware = 0;
  arp_flush_vrrp_nexthops(ifa, 5, 4);
  // The mark has to go whatever the switch says: if it stayed, turning the switch on later would
  // give the entry the source of a group we have left.
  EXPECT_FALSE(ea->an_vrrp_resolved);
  EXPECT_EQ(ea->an_vrid, 0);
  // The family's VRRP word.
  kmem::log().clear();
  arp_update_iff_vrrp(fam2_, 5, 1);
  // The top bit says that a group is set, and the low bits hold its number. A second group
  // replaces the first and leaves a debug message; removing a group that is not there leaves one
  // too.
  EXPECT_EQ(fam2_->iff_change_word, 0x80000005u);
  arp_update_iff_vrrp(fam2_, 7, 1);
  EXPECT_EQ(fam2_->iff_change_word, 0x80000007u);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().front(), std::make_pair(LOG_DEBUG, std::string("arp_update_iff_vrrp: IFF already has a vrrp "
                                                                        "group 5 configured\n")));
  arp_update_iff_vrrp(fam2_, 7, 0);
  EXPECT_EQ(fam2_->iff_change_word, 0u);
  kmem::log().clear();
  arp_update_iff_vrrp(fam2_, 7, 0);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "arp_update_iff_vrrp: IFF ge-0/0/1 doesn't have a vrrp group configured\n");
}

// With the switch on and our address master of group 5: a neighbour using
// the group's virtual MAC is not learned, a reply from it to an existing
// entry is logged and dropped, and any other reply re-sources the entry.
TEST_F(arp_addr, OnAMasterAddressTheGroupsVirtualMacIsNotLearned) {
  uint32_t self = ip(10, 34, 0, 1), fresh = ip(10, 34, 0, 5), known = ip(10, 34, 0, 6);
  ASSERT_EQ(add(self, 24), 0);
  // Learned before the address enters VRRP, so the entry starts without a mark and can show how a
  // later reply adds it.
  struct arpnh *ek = learn2(known, kMacA, self);
  ASSERT_NE(ek, nullptr);
  EXPECT_FALSE(ek->an_vrrp_resolved) << "no VRRP yet";
  arp_ifa_set_vrrp(record(self), 1, 5);
  arp_vrrp_aware = 1;
  const bytes group = vmac(5);
  auto dest_of = [](const struct arpnh *an) { return bytes(an->an_rewrite, an->an_rewrite + 6); };
  // A stranger with our virtual MAC, by request and by reply: no entry.
  for (uint16_t op : {ARPOP_REQUEST, ARPOP_REPLY}) {
    struct mbuf *m = arp_pkt(op, group.data(), fresh, op == ARPOP_REPLY ? kOwnMac : kZero, self);
    m->m_pkthdr.rcvif = kUnit2;
    arp_out.clear();
    in_arpinput(fam2_, m);
    // Using the group's MAC, the stranger claims to be what we are at this moment. It is neither
    // learned nor, when it asks, answered.
    EXPECT_EQ(ip_rtfind(&fresh, 12 * 16 + 9, kUnit2, 0, 0, rtb_), nullptr) << op;
    EXPECT_TRUE(arp_out.empty()) << op;
  }
  // The known neighbour answering from the virtual MAC keeps its entry.
  kmem::log().clear();
  // learn2 looks the neighbour up after the input, so the same pointer means that the entry
  // survived; the next check shows that its destination did not move to the virtual MAC.
  EXPECT_EQ(learn2(known, group.data(), self), ek);
  EXPECT_EQ(dest_of(ek), bytes(kMacA, kMacA + 6));
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back(), std::make_pair(LOG_ERR, std::string("in_arpinput: dropping arp reply for vrrp group 5\n")));
  // A neighbour that keeps answering so is heard a burst's worth of times.
  for (int i = 0; i < 200; i++) ASSERT_EQ(learn2(known, group.data(), self), ek);
  // The first dropped reply is part of this count, since the log was cleared before it. Virtual
  // time stands still during the loop, so the limit gets no chance to refill.
  EXPECT_LE(std::count_if(kmem::log().begin(), kmem::log().end(),
                          [](const auto &l) { return l.second.find("dropping arp reply") != std::string::npos; }),
            12);
  // A reply from its own MAC marks it with the group and sends it with the
  // virtual source.
  EXPECT_EQ(learn2(known, kMacB, self), ek);
  EXPECT_TRUE(ek->an_vrrp_resolved);
  EXPECT_EQ(ek->an_vrid, 5);
  EXPECT_EQ(dest_of(ek), bytes(kMacB, kMacB + 6));
  EXPECT_EQ(source_of(ek), group);
  // The switch off: the virtual MAC is an ordinary neighbour's, and the
  // entry keeps our own source.
  arp_vrrp_aware = 0;
  // This reply goes through with the switch off, so the header is built anew with kOwnMac as its
  // source and the virtual one is not put in afterwards.
  EXPECT_EQ(learn2(known, kMacA, self), ek);
  EXPECT_EQ(source_of(ek), kOwnSource);
  struct arpnh *ef = learn2(fresh, group.data(), self);
  ASSERT_NE(ef, nullptr);
  EXPECT_EQ(dest_of(ef), group);
}

TEST_F(arp_addr, TheSwitchReSourcesOnlyEthernetLikeDevices) {
  // The same master address and entry on a "ge" and on an "so" device.
  ifd_t *so = h_.device("so-0/0/3", 10);
  so->ifd_kflags |= IFDK_OWN_802;
  iff_t *f3 = h_.borrower(so, 0, kUnit3, 0, IF_AF_INET);
  f3->iff_flags = 0;
  f3->iff_procs = &test_procs;
  uint32_t i3 = kUnit3;
  ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], f3, &i3), 0);
  uint32_t s2 = ip(10, 32, 0, 1), s3 = ip(10, 33, 0, 1), n2 = ip(10, 32, 0, 5), n3 = ip(10, 33, 0, 5);
  ASSERT_EQ(add(s2, 24), 0);
  ASSERT_EQ(add(s3, 24, nullptr, 0, f3), 0);
  ifa_t *a3 = nullptr;
  // record() searches just fam2_, so the single address of f3 is fetched here by walking its list.
  for (ifa_t *x = f3->iff_addrs; x != nullptr; x = x->ifa_next) a3 = x;
  arp_ifa_set_vrrp(record(s2), 1, 5);
  arp_ifa_set_vrrp(a3, 1, 5);
  struct arpnh *e2 = learn2(n2, kMacA, s2);
  struct mbuf *m = arp_pkt(ARPOP_REPLY, kMacB, n3, kOwnMac, s3);
  m->m_pkthdr.rcvif = kUnit3;
  in_arpinput(f3, m);
  rtentry_t *r3 = ip_rtfind(&n3, 12 * 16 + 9, kUnit3, 0, 0, rtb_);
  ASSERT_TRUE(e2 != nullptr && r3 != nullptr);
  auto *e3 = reinterpret_cast<struct arpnh *>(r3->rt_nh);
  ASSERT_TRUE(e2->an_vrrp_resolved && e3->an_vrrp_resolved);
  int on = 1, off = 0;
  // Set through the sysctl and not by writing the variable, because its handler also goes over the
  // existing entries and marks the families; a plain assignment would reach later packets alone.
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.vrrp_vmac_in_frame", nullptr, nullptr, &on, sizeof on,
                                nullptr, 0),
            0);
  EXPECT_EQ(arp_get_vrrp_aware(), 1);
  EXPECT_EQ(source_of(e2), vmac(5));
  EXPECT_EQ(source_of(e3), kOwnSource) << "not an Ethernet-like device";
  EXPECT_TRUE(fam2_->iff_change_word & 0x40000000u) << "the aware mark of a family in VRRP";
  EXPECT_FALSE(f3->iff_change_word & 0x40000000u);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.inet.vrrp_vmac_in_frame", nullptr, nullptr, &off,
                                sizeof off, nullptr, 0),
            0);
  // Switching off is just as immediate: the entry is back to its own source without a new reply
  // from the neighbour.
  EXPECT_EQ(source_of(e2), kOwnSource);
  EXPECT_FALSE(fam2_->iff_change_word & 0x40000000u);
  uint32_t l3 = s3;
  ifa_t *out = nullptr;
  // f3 is not covered by the TearDown loop, which empties fam2_ alone, so its address and its
  // place in the index table are removed here.
  ASSERT_EQ(arp_ifarequest(f3, IFOP_DELETE, 0, nullptr, 32, &l3, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out), 0);
  itable32_remove(iftable[IF_AF_INET], &i3);
}

// ---- IRB ----------------------------------------------------------------------------------

TEST_F(arp_addr, IrbNeighboursFollowTheirLayer2UnitAndExpireWhenItGoesDown) {
  ifd_t *irb = h_.device("irb", 11);
  irb->ifd_kind = 80;
  irb->ifd_kflags |= IFDK_OWN_802;
  iff_t *f = h_.borrower(irb, 0, kUnit3, 0, IF_AF_INET);
  f->iff_flags = 0;
  f->iff_procs = &test_procs;
  uint32_t fi = kUnit3;
  ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], f, &fi), 0);
  uint32_t self = ip(10, 40, 0, 1), dyn = ip(10, 40, 0, 5), perm = ip(10, 40, 0, 6);
  ASSERT_EQ(add(self, 24, nullptr, 0, f), 0);
  // The unit's bridge domain with two layer-2 units bound to it.
  bdt::clear();
  struct bridge_domain *bd = bdt::domain(9);
  ASSERT_NE(bd, nullptr);
  // Ties the domain to the IRB unit. The two layer-2 units bound below are the ones a neighbour of
  // this unit can be behind.
  bd->bd_irb = f->iff_ifl->ifl_index;
  ifbd_t *bound[2] = {};
  // The units are 30 and 31, so l2 - 30 gives the place in the array, and bound[1] is the binding
  // of unit 31.
  for (uint32_t l2 : {30u, 31u}) {
    struct vpls_iff_aux aux = {};
    aux.ifl = l2;
    ASSERT_EQ(vpls_iff_aux_add(&aux), 0);
    struct ifbd_params params = {};
    params.key = {l2, 9, 0};
    ASSERT_EQ(vpls_ifbd_config(vpls_iff_aux_table(l2), 1, &params, &bound[l2 - 30]), 0);
  }
  // Feeds in a reply as if it had entered through the given layer-2 unit, then looks the neighbour
  // up. The global has to be set first, as the input asks for the unit while it handles the frame.
  auto hear = [&](uint32_t from, const uint8_t *mac, uint32_t l2) {
    irb_frame_l2unit = l2;
    struct mbuf *m = arp_pkt(ARPOP_REPLY, mac, from, kOwnMac, self);
    m->m_pkthdr.rcvif = kUnit3;
    in_arpinput(f, m);
    rtentry_t *rt = ip_rtfind(&from, 12 * 16 + 9, kUnit3, 0, 0, rtb_);
    return rt != nullptr ? reinterpret_cast<struct arpnh *>(rt->rt_nh) : nullptr;
  };
  struct arpnh *e = hear(dyn, kMacA, 30);
  ASSERT_NE(e, nullptr);
  nh_idx_t ix = e->an_rnh.rnh_index;
  EXPECT_EQ(e->an_l2ifl, 30u);
  EXPECT_TRUE(irb_nhid_on_l2ifl(ix, 30));
  EXPECT_TRUE(irb_nhid_on_mac(ix, kMacA));
  // Heard on another layer-2 unit: it moves, and the IRB layer hears of it.
  irb_l2_changes = 0;
  // The same entry comes back: the neighbour has moved to another port of the domain, not become a
  // new one. Its registration leaves unit 30 and joins unit 31.
  ASSERT_EQ(hear(dyn, kMacA, 31), e);
  EXPECT_EQ(e->an_l2ifl, 31u);
  EXPECT_FALSE(irb_nhid_on_l2ifl(ix, 30));
  EXPECT_TRUE(irb_nhid_on_l2ifl(ix, 31));
  EXPECT_EQ(irb_l2_changes, 1);
  // A permanent neighbour on the same unit.
  struct arpnh *p = hear(perm, kMacB, 31);
  ASSERT_NE(p, nullptr);
  // The flag is set by hand on a learned entry, so its registration still dates from its dynamic
  // time. Taking it out and registering again brings it in line with the flag.
  p->an_rnh.rnh_flags |= ARPF_PERMANENT;
  arp_remove_from_irb_mac(p);
  arp_update_irb_mac(p, kMacB);
  EXPECT_FALSE(irb_nhid_on_mac(p->an_rnh.rnh_index, kMacB)) << "a permanent entry has no hardware registration";
  // The layer-2 unit goes down: the dynamic neighbour is asked for within
  // 0.3 to 0.4 s, the permanent one only has its route retyped.
  arp_out.clear();
  double down_at = seconds_now();
  irb_process_l2ifl_state(bound[1], 0, 0);  // the binding stays: entries are kept
  EXPECT_EQ(p->an_rnh.rnh_rt->rt_type, 12);
  // The dynamic neighbour loses both registrations and its layer-2 unit, since nobody knows behind
  // which port it will turn up next. A new reply has to fill them in again.
  EXPECT_FALSE(irb_nhid_on_l2ifl(ix, 31));
  EXPECT_FALSE(irb_nhid_on_mac(ix, kMacA));
  EXPECT_EQ(e->an_l2ifl, 0u);
  // Half a second is longer than the 0.4 s allowed for the request and shorter than the 0.6 s
  // before a retry could follow it, so exactly one must have been sent.
  advance_tenths(5);
  ASSERT_EQ(requests_for(dyn), 1);
  ASSERT_EQ(requests_for(perm), 0);
  for (const sent_arp &o : arp_out)
    if (!o.to_entry && memcmp(o.pkt.data() + 24, &dyn, 4) == 0) {
      EXPECT_GE(o.at - down_at, 0.29);
      EXPECT_LE(o.at - down_at, 0.41);
    }
  // With the unit up again the permanent neighbour's route goes from 12 back to 9, without a
  // request being needed.
  irb_process_l2ifl_state(bound[1], 1, 1);
  EXPECT_EQ(p->an_rnh.rnh_rt->rt_type, 9);
  // Made dynamic again before the address is deleted, so it goes the same way as the other
  // neighbour.
  p->an_rnh.rnh_flags &= ~ARPF_PERMANENT;
  ifa_t *out = nullptr;
  ASSERT_EQ(arp_ifarequest(f, IFOP_DELETE, 0, nullptr, 32, &self, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out), 0);
  itable32_remove(iftable[IF_AF_INET], &fi);
  irb_frame_l2unit = 0;
  // The bindings refer to the layer-2 units and to the domain, so they are destroyed first, then
  // the units, then the domain. These tables are global and would otherwise carry over to later
  // tests.
  ifbd_destroy_all();
  for (uint32_t l2 : {30u, 31u}) vpls_iff_aux_remove(l2);
  bdt::clear();
}

}  // namespace
