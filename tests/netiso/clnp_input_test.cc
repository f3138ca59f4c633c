// CLNP over a table with one ISO unit of the test device type: received
// PDUs through the header checks, routing, the CLNP queue and its next hop
// (a recording forwarding next hop, the local next hop of the unit's
// address, the default reject), with the counter each moves and the report
// each earns; echo, the loop-back, the two queues' budgets, the route key;
// and clnp_output's headers and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "clnp_tshark.h"
#include "if_tst.h"
#include "kernel_names.h"
#include "iso_fixture.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/netisr.h"
#include "net/rt_nexthop.h"
#include "netiso/clnp.h"
#include "netiso/clnp_raw.h"
#include "netiso/clnp_recv.h"
#include "netiso/esis.h"
#include "netinet/inet_sockets.h"
#include "sys/malloc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_var.h"
#include "sys/errno.h"

void iso_er_refill();

// The software interrupts are only recorded: the test runs the handlers.
std::vector<int> iso_scheduled, iso_rate_limited;
// The __wrap_ prefix belongs to the linker's --wrap option, which sends calls of netisr_schedule
// here. C linkage keeps the symbol name unmangled so that it matches. As nothing runs the handler
// in response, a queued PDU stays on its queue until the test calls clnlintr or esisintr.
extern "C" void __wrap_netisr_schedule(int num) { iso_scheduled.push_back(num); }
extern "C" void __wrap_netisr_rate_exceeded(int num) { iso_rate_limited.push_back(num); }

// What the looped-packet taps are shown.
struct tap_seen {
  // A direction of -1 means that no tap has been called since the last reset.
  int unit_calls = 0, dev_calls = 0, direction = -1;
  std::vector<uint8_t> head;
  int32_t len = 0;
  uint32_t rcvif = 0, nh_idx = 0;
  // Kept to be compared with the queue's own pointer; the test doesn't read through it, and it
  // holds no reference to the packet.
  const struct mbuf *packet = nullptr;
};
tap_seen g_tap;
// Expects a leading mbuf in front of the packet: head takes the octets of that first mbuf alone,
// while len is the packet length for the whole chain and packet is the mbuf behind it. The chain
// still belongs to the caller.
void keep_tap(struct mbuf *m, int direction) {
  g_tap.direction = direction;
  g_tap.head.assign(m->m_data, m->m_data + m->m_len);
  g_tap.len = m->m_pkthdr.len;
  g_tap.rcvif = m->m_pkthdr.rcvif;
  g_tap.nh_idx = m->m_pkthdr.nh_idx;
  g_tap.packet = m->m_next;
}
// Both tap wrappers write the same g_tap, so a later call overwrites what an earlier one saw; the
// two call counts tell which tap was used.
extern "C" void __wrap_bpf_iflmtap(ifl_t *, struct mbuf *m, int direction) {
  g_tap.unit_calls++;
  keep_tap(m, direction);
}
extern "C" void __wrap_bpf_ifdmtap(ifd_t *, struct mbuf *m, int direction) {
  g_tap.dev_calls++;
  keep_tap(m, direction);
}

namespace {

using isot::iso_tables;

const struct iff_procs unit_procs = {.ifarequest = iso_ifarequest, .nhfree = iso_nhfree};

// What left through the forwarding next hop.
struct sent {
  int flags;
  std::vector<uint8_t> bytes;
};
std::vector<sent> g_sent;
int g_forward_drops;
// The output routine of fwd_. A PDU flagged as forwarded goes through clnp_forward first; when
// that returns false, the mbuf is not touched again here and nothing is recorded. What the system
// sends itself carries another flag and is recorded as it stands. Both paths return 0, so the
// caller sees no error.
int record_output(rnh_t *nh, struct mbuf *m, int flags) {
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) {
    g_forward_drops++;
    return 0;
  }
  sent s;
  s.flags = flags;
  s.bytes.resize(static_cast<size_t>(m->m_pkthdr.len));
  // The PDU may be a chain of several mbufs; m_copydata flattens it to the packet length, so the
  // tests can index octets directly.
  m_copydata(m, 0, m->m_pkthdr.len, s.bytes.data());
  g_sent.push_back(s);
  // The next hop's output routine consumes the packet, so it is freed once its octets are copied.
  m_freem(m);
  return 0;
}

const struct iso_addr kUs = isot::addr({0x49, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01});
const struct iso_addr kThere = isot::addr({0x49, 0x00, 0x05, 1, 2, 3, 4, 5, 6});   // through the next hop
const struct iso_addr kPeer = isot::addr({0x49, 0x00, 0x05, 9, 9, 9, 9, 9, 9});    // a source out there
const struct iso_addr kNowhere = isot::addr({0x39, 0x00, 0x07, 7, 7, 7, 7, 7, 7});  // the default route
// Three octets, matching the 24 bits given to rt_add. kThere and kPeer both begin with them, so
// forwarded PDUs and the reports sent back to kPeer leave through the same recording next hop.
const std::vector<uint8_t> kPrefix = {0x49, 0x00, 0x05};

// A PDU with its header fields set as asked, checksummed unless told not to.
struct pdu_spec {
  struct iso_addr dst = kThere, src = kPeer;
  uint8_t type = CLNP_DT | CNF_ERR_OK;
  uint8_t ttl = 30;
  uint8_t version = 1;
  std::vector<uint8_t> options;
  std::vector<uint8_t> data = {1, 2, 3, 4};
  bool checksum = true;
  int extra = 0;  // octets past the segment length
};
// Writes nine fixed octets, the two addresses each behind a length octet, the segmentation part if
// any, options and data. With the defaults the header is 9 + 10 + 10 = 29 octets and the PDU 33.
// The lengths are filled in as the vector grows, so the order of the insertions matters.
std::vector<uint8_t> build(const pdu_spec &s) {
  std::vector<uint8_t> p = {ISO8473_CLNP, 0, s.version, s.ttl, s.type, 0, 0, 0, 0};
  p.push_back(s.dst.isoa_len);
  p.insert(p.end(), s.dst.isoa_genaddr, s.dst.isoa_genaddr + s.dst.isoa_len);
  p.push_back(s.src.isoa_len);
  p.insert(p.end(), s.src.isoa_genaddr, s.src.isoa_genaddr + s.src.isoa_len);
  // An error report has no segmentation part, whatever its SP bit says. The others get six octets:
  // an identifier, offset 0 and the total length. For default addresses, no options and 4 octets
  // of data the total is 29 + 6 + 4 = 39.
  if ((s.type & CNF_SEG_OK) && (s.type & CNF_TYPE) != CLNP_ER) {
    int total = static_cast<int>(p.size() + 6 + s.options.size() + s.data.size());
    for (int v : {0x1234, 0, total}) {
      p.push_back(static_cast<uint8_t>(v >> 8));
      p.push_back(static_cast<uint8_t>(v));
    }
  }
  p.insert(p.end(), s.options.begin(), s.options.end());
  // Taken after the options and before the data, which makes it the length of the header alone.
  p[1] = static_cast<uint8_t>(p.size());
  p.insert(p.end(), s.data.begin(), s.data.end());
  // The segment length, high octet first. It is set before the extra octets go on, so those lie
  // past the end of the PDU.
  p[5] = static_cast<uint8_t>(p.size() >> 8);
  p[6] = static_cast<uint8_t>(p.size());
  // The checksum is made in an mbuf chain and copied back over p, so that a test can alter an
  // octet afterwards and have a header that no longer matches. Without this step octets 7 and 8
  // stay zero, which in CLNP means that no checksum is used.
  if (s.checksum) {
    struct mbuf *m = isot::pdu(p);
    m_copydata(m, 0, static_cast<int>(p.size()), p.data());
    m_freem(m);
  }
  for (int i = 0; i < s.extra; i++) p.push_back(0xee);
  return p;
}

// The reason of a report and its data (the discarded header).
uint8_t er_reason(const std::vector<uint8_t> &er) {
  // Octet 9 is the destination length, and the source length follows the destination. With n = 9
  // and s = 10 the options begin at 11 + 9 + 10 = 30; two octets of option code and length bring
  // the reason to octet 32. This holds for a report because it has no segmentation part and its
  // reason option comes first.
  int n = er[9], s = er[10 + n];
  return er[11 + n + s + 2];
}

// Gives each test a fresh table with one unit that owns kUs, and a route for kPrefix to the
// recording next hop. The counters are global and keep growing, so the tests compare against the
// copy in before_, and some take a new copy partway.
class clnp_net : public iso_tables {
 protected:
  static void SetUpTestSuite() {
    iso_tables::SetUpTestSuite();
    tst::start();
  }
  void SetUp() override {
    iso_tables::SetUp();
    iso_er_refill();
    // Static, so table and device names differ from test to test within a process: the first test
    // gets net-0 and tst151, as n has already moved on when the device is named. The loop-back
    // test uses the name tst198, which this numbering would reach with the 48th test.
    static int n;
    std::string tag = std::to_string(n++);
    ASSERT_EQ(isot::add(("net-" + tag).c_str(), &rtb_), 0);
    ifd_ = tst::add_device("tst" + std::to_string(150 + n));
    ifl_t *ifl = tst::add_unit(ifd_, 1);
    iff_ = tst::add_family(ifl, AF_ISO, 0, rtb_->rtb_id);
    iff_->iff_procs = &unit_procs;
    ifa_t *ifa = nullptr;
    std::vector<uint8_t> us(kUs.isoa_genaddr, kUs.isoa_genaddr + kUs.isoa_len);
    // The prefix length of 72 bits is the whole 9-octet address. TearDown must delete it with the
    // same address and length.
    ASSERT_EQ(iso_ifarequest(iff_, IFOP_ADD, 0, nullptr, 9, us.data(), 0, nullptr, 0, nullptr, 0, nullptr, 72, 0,
                             &ifa),
              0);
    // A next hop built by hand: record_output replaces real transmission, and the table id must be
    // that of rtb_, where the route is added. It is attached before rt_add refers to it.
    fwd_ = rnh_alloc2(sizeof(rnh_t), 0, 0);
    ASSERT_NE(fwd_, nullptr);
    fwd_->rnh_type = RNH_UNICAST;
    fwd_->rnh_output = record_output;
    fwd_->rnh_rtb_id = rtb_->rtb_id;
    rnh_attach(fwd_);
    rt_ = rt_add(rtb_, 24, kPrefix.data(), 0, 1, 0, 0, fwd_, nullptr);
    ASSERT_NE(rt_, nullptr);
    g_sent.clear();
    g_forward_drops = 0;
    iso_scheduled.clear();
    iso_rate_limited.clear();
    // The counters are copied last, so whatever the setup itself moved is not charged to the test.
    memcpy(before_, clnp_stat, sizeof before_);
  }
  void TearDown() override {
    while (struct mbuf *m = ifq_dequeue(&clnlintr_Q)) m_freem(m);
    // The queue is drained first because a queued PDU holds a reference to its next hop. Then the
    // route, the address, the device and at last the table go, so that each is removed before what
    // it hangs on.
    rt_delete(rtb_, rt_);
    std::vector<uint8_t> us(kUs.isoa_genaddr, kUs.isoa_genaddr + kUs.isoa_len);
    ifa_t *ifa = nullptr;
    EXPECT_EQ(iso_ifarequest(iff_, IFOP_DELETE, 0, nullptr, 9, us.data(), 0, nullptr, 0, nullptr, 0, nullptr, 72, 0,
                             &ifa),
              0);
    tst::remove_device(ifd_);
    EXPECT_EQ(isot::del(rtb_), 0);
  }
  // Unsigned subtraction, so the difference stays right even if a counter wraps between the two
  // readings.
  uint32_t moved(int index) const { return clnp_stat[index] - before_[index]; }
  // Passes the octets through unchanged, broken ones included, and marks the unit they came in on.
  // The unit index is what ties the PDU to the ISO family and so to the table.
  struct mbuf *received(const std::vector<uint8_t> &bytes) {
    struct mbuf *m = isot::pdu(bytes, false);
    m->m_pkthdr.rcvif = iff_->iff_ifl->ifl_index;
    return m;
  }
  // Receive, then let the CLNP queue deliver.
  void receive(const std::vector<uint8_t> &bytes) {
    // Input checks and routing happen in clnp_recv_input; a PDU that passes them waits on the CLNP
    // queue for clnlintr. For one refused before queueing, the second call finds nothing to do.
    clnp_recv_input(received(bytes));
    clnlintr(nullptr);
  }
  // Keeps the two pointers, not copies, so the addresses must outlive the returned record. The
  // other fields are zero; a zero lifetime gives the default of 30 that the output table expects.
  struct clnp_ctlrec ctl(const struct iso_sockaddr *dst, const struct iso_sockaddr *src = nullptr) {
    struct clnp_ctlrec c {};
    c.co_dst = dst;
    c.co_src = src;
    return c;
  }
  static struct iso_sockaddr siso(const struct iso_addr &a) {
    struct iso_sockaddr s {};
    s.siso_len = ISO_SOCKADDR_LEN;
    s.siso_family = AF_ISO;
    s.siso_addr = a;
    return s;
  }
  // Payload only: len octets of 0x5a with no header, for clnp_output to put its header in front
  // of.
  static struct mbuf *data(int len) {
    std::vector<uint8_t> d(static_cast<size_t>(len), 0x5a);
    return isot::pdu(d, false);
  }
  struct rtb *rtb_ = nullptr;
  ifd_t *ifd_ = nullptr;
  iff_t *iff_ = nullptr;
  rnh_t *fwd_ = nullptr;
  rtentry_t *rt_ = nullptr;
  uint32_t before_[CLNP_STAT_COUNT];
};

// One table of received PDUs: the counter each moves, what leaves through
// the next hop (a forwarded PDU, a report with its reason) and nothing else.
TEST_F(clnp_net, ReceivedPdusMoveTheirCounterAndEarnTheirReport) {
  struct row {
    const char *what;
    pdu_spec spec;
    // -1 where the row checks no counter besides cns_total.
    int index;
    int report;  // reason of the one report sent, -1 none
    bool forwarded;
    // Changes the finished octets after lengths and checksum are in place. A plain function
    // pointer is enough because the lambdas capture nothing.
    void (*mangle)(std::vector<uint8_t> &) = nullptr;
  };
  pdu_spec v2;
  v2.version = 2;
  pdu_spec longer;
  longer.extra = 10;
  pdu_spec short_dst;
  short_dst.dst = isot::addr({0x49, 0, 5, 1, 2, 3, 4});
  pdu_spec secure;
  secure.options = {0xc5, 2, 0x40, 0x00};
  pdu_spec to_us;
  to_us.dst = kUs;
  pdu_spec ttl1;
  ttl1.ttl = 1;
  pdu_spec ttl0;
  ttl0.ttl = 0;
  pdu_spec nowhere;
  nowhere.dst = kNowhere;
  pdu_spec no_er;
  no_er.type = CLNP_DT;
  pdu_spec er_opt;
  er_opt.options = {0xc1, 2, 0x81, 0};
  // The row that uses this changes the segment length afterwards, which would break a checksum
  // over the header. With none present, the PDU gets as far as the length comparison that the row
  // is about.
  pdu_spec unsummed;
  unsummed.checksum = false;
  // The mangled rows in numbers: a length indicator of 8 is less than the nine fixed octets; p[12]
  // is the third octet of the destination, so the source that a report needs stays intact;
  // pop_back removes a data octet, which the header checksum does not cover; and a segment length
  // of 3 is less than the 29-octet header.
  const row rows[] = {
      {"length indicator 255", {}, cns_badhlen, -1, false, [](std::vector<uint8_t> &p) { p[1] = 255; }},
      {"length indicator 8", {}, cns_badhlen, -1, false, [](std::vector<uint8_t> &p) { p[1] = 8; }},
      {"version 2 with E/R", v2, cns_badvers, DISC_UNSUPPVERS, false},
      {"a bad checksum", {}, cns_badcsum, GEN_BADCSUM, false, [](std::vector<uint8_t> &p) { p[12] ^= 1; }},
      {"a bad checksum, E/R clear", no_er, cns_badcsum, -1, false, [](std::vector<uint8_t> &p) { p[12] ^= 1; }},
      {"a chain 10 octets longer is trimmed", longer, cns_forward, -1, true},
      {"a chain shorter than its length", {}, cns_toosmall, GEN_INCOMPLETE, false,
       [](std::vector<uint8_t> &p) { p.pop_back(); }},
      {"a segment length inside the header", unsummed, cns_badhlen, GEN_HDRSYNTAX, false,
       [](std::vector<uint8_t> &p) { p[5] = 0, p[6] = 3; }},
      {"a 7-octet destination", short_dst, cns_badaddr, GEN_INCOMPLETE, false},
      {"a security option", secure, -1, -1, false},
      {"a reason on a data PDU", er_opt, -1, DISC_UNSUPPOPT, false},
      {"a data PDU to us", to_us, cns_noproto, GEN_HDRSYNTAX, false},
      {"lifetime 0", ttl0, cns_ttl_expired, TTL_EXPTRANSIT, false},
      {"lifetime 1 forwarded", ttl1, cns_ttl_expired, TTL_EXPTRANSIT, false},
      {"no route but the default", nowhere, -1, ADDR_DESTUNKNOWN, false},
  };
  // The sent list and the counter baseline are reset for each row, so that a row is judged by its
  // own PDU alone.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    memcpy(before_, clnp_stat, sizeof before_);
    std::vector<uint8_t> p = build(r.spec);
    if (r.mangle != nullptr) r.mangle(p);
    receive(p);
    EXPECT_EQ(moved(cns_total), 1u);
    if (r.index >= 0) EXPECT_EQ(moved(r.index), 1u);
    int reports = 0, forwarded = 0;
    for (const sent &s : g_sent) {
      if ((s.bytes[CLNP_TYPE] & CNF_TYPE) == CLNP_ER) {
        reports++;
        // The flag separates what the system originates from what it passes on, and it decides in
        // record_output whether clnp_forward runs.
        EXPECT_EQ(s.flags, ISO_NH_LOCAL);
        if (r.report >= 0) EXPECT_EQ(er_reason(s.bytes), r.report);
        // Checks the report's own header: its length indicator bounds the sum, and 0 means that it
        // verifies.
        EXPECT_EQ(iso_check_csum(isot::pdu(s.bytes, false), s.bytes[1]), 0);
      } else {
        forwarded++;
        EXPECT_EQ(s.flags, ISO_NH_FORWARDED);
        EXPECT_EQ(static_cast<int>(s.bytes.size()), (s.bytes[5] << 8) | s.bytes[6]) << "trimmed to its length";
      }
    }
    EXPECT_EQ(reports, r.report >= 0 ? 1 : 0);
    EXPECT_EQ(forwarded, r.forwarded ? 1 : 0);
    // The counters for sent reports form a histogram: cns_er_outhist is its base and clnp_er_index
    // turns a reason into the offset.
    if (r.report >= 0 && reports == 1) EXPECT_EQ(moved(cns_er_outhist + clnp_er_index(uint8_t(r.report))), 1u);
  }
}

TEST_F(clnp_net, AReportCarriesTheDiscardedHeaderFromTheTablePrimary) {
  pdu_spec s;
  s.version = 2;
  std::vector<uint8_t> p = build(s);
  receive(p);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t> &er = g_sent[0].bytes;
  int n = er[9];
  ASSERT_EQ(n, kPeer.isoa_len);
  EXPECT_EQ(0, memcmp(er.data() + 10, kPeer.isoa_genaddr, static_cast<size_t>(n)));
  int src = er[10 + n];
  // The source is the 9-octet address of the table plus one selector octet, so 10 octets.
  ASSERT_EQ(src, kUs.isoa_len + 1);
  EXPECT_EQ(0, memcmp(er.data() + 11 + n, kUs.isoa_genaddr, kUs.isoa_len));
  EXPECT_EQ(er[10 + n + src], 0) << "the selector";
  // 15 is nine fixed octets, two address length octets and a 4-octet reason option. With addresses
  // of 9 and 10 octets the header is 34 octets long.
  EXPECT_EQ(er[1], 15 + n + src);
  std::vector<uint8_t> carried(er.begin() + er[1], er.end());
  // The data of the report is the first p[1] octets of the discarded PDU, 29 here; its 4 data
  // octets are left out.
  EXPECT_EQ(carried, std::vector<uint8_t>(p.begin(), p.begin() + p[1]));
}

TEST_F(clnp_net, AReportThatWouldComeBackToTheSystemIsNotSent) {
  pdu_spec s;
  s.version = 2;
  s.src = kUs;  // the report would go to a local next hop
  receive(build(s));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(moved(cns_er_notsent), 1u);
  EXPECT_EQ(moved(cns_er_outhist + clnp_er_index(DISC_UNSUPPVERS)), 0u);
  // An empty queue shows that the report was not looped back as input either.
  EXPECT_EQ(clnlintr_Q.ifq_npkts, 0u);
}

TEST_F(clnp_net, LifetimeTwoLeavesWithOneAndAFreshChecksumEvenFromNone) {
  for (bool checksum : {true, false}) {
    SCOPED_TRACE(checksum);
    g_sent.clear();
    pdu_spec s;
    s.ttl = 2;
    s.checksum = checksum;
    receive(build(s));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes[CLNP_TTL], 1);
    struct mbuf *m = isot::pdu(g_sent[0].bytes, false);
    EXPECT_EQ(iso_check_csum(m, g_sent[0].bytes[1]), 0);
    // Two zero octets would mean that no checksum is used. This makes sure that a real one was
    // written, also when the received PDU had none.
    EXPECT_NE(g_sent[0].bytes[7] | g_sent[0].bytes[8], 0);
    m_freem(m);
  }
  // The baseline is not renewed inside the loop, so both passes count.
  EXPECT_EQ(moved(cns_forward), 2u);
}

TEST_F(clnp_net, ANextHopUnusableWhileQueuedDropsThePdu) {
  uint32_t refs = fwd_->rnh_refcnt;
  // Calls the input half alone, to leave the PDU on the queue while the next hop changes under it.
  clnp_recv_input(received(build({})));
  ASSERT_EQ(clnlintr_Q.ifq_npkts, 1u);
  EXPECT_EQ(iso_scheduled.back(), NETISR_CLNP);
  EXPECT_EQ(fwd_->rnh_refcnt, refs + 1) << "the queued PDU holds its next hop";
  // Set between queueing and delivery, so the next hop was usable when the route was looked up and
  // is not when the PDU is taken off. The flag is cleared afterwards so that TearDown works with
  // an ordinary next hop.
  fwd_->rnh_flags |= RNHF_DETACHED;
  clnlintr(nullptr);
  fwd_->rnh_flags &= ~RNHF_DETACHED;
  EXPECT_EQ(moved(cns_nh_unusable), 1u);
  EXPECT_TRUE(g_sent.empty());
  // Dropping the PDU must also give back the reference it held; otherwise the next hop would never
  // be released.
  EXPECT_EQ(fwd_->rnh_refcnt, refs);
}

TEST_F(clnp_net, AnEchoRequestIsAnsweredWithTheWholeRequest) {
  pdu_spec s;
  s.dst = kUs;
  s.type = CLNP_EC | CNF_ERR_OK | CNF_SEG_OK;
  std::vector<uint8_t> req = build(s);
  receive(req);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t> &rep = g_sent[0].bytes;
  EXPECT_EQ(rep[CLNP_TYPE], 0xbf) << "an echo reply with SP and E/R";
  EXPECT_EQ(rep[9], kPeer.isoa_len);
  EXPECT_EQ(0, memcmp(rep.data() + 10, kPeer.isoa_genaddr, kPeer.isoa_len));
  EXPECT_EQ(rep[10 + kPeer.isoa_len], kUs.isoa_len) << "from the address asked, as given";
  std::vector<uint8_t> carried(rep.begin() + rep[1], rep.end());
  // The reply carries the entire 39-octet request as data: 35 octets of header with its
  // segmentation part, and 4 of data.
  EXPECT_EQ(carried, req);
  EXPECT_EQ(moved(cns_delivered), 1u);
  // Without SP the reply is not segmentable either, and an inner echo-reply
  // header gives its lifetime.
  g_sent.clear();
  s.type = CLNP_EC | CNF_ERR_OK;
  // The start of a CLNP header placed in the request's data: octet 3 is the lifetime 77 and octet
  // 4 the echo-reply type. The reply takes 77 from it in place of the usual 30.
  s.data = {0x81, 0, 1, 77, 0x1f, 0, 0, 0, 0, 0};
  receive(build(s));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].bytes[CLNP_TYPE], 0x3f);
  EXPECT_EQ(g_sent[0].bytes[CLNP_TTL], 77);
}

// Segments of an echo request to the system come back together in local
// delivery, which counts one reassembled PDU and answers the whole of it.
TEST_F(clnp_net, ASegmentedEchoRequestIsReassembledOnceAndAnswered) {
  pdu_spec s;
  s.dst = kUs;
  s.type = CLNP_EC | CNF_ERR_OK | CNF_SEG_OK;
  s.data = std::vector<uint8_t>(40, 0x33);
  std::vector<uint8_t> req = build(s);
  int hlen = req[1];
  struct mbuf *list = nullptr;
  // With a 35-octet header and a limit of hlen + 16, the 40 data octets split into 16, 16 and 8,
  // hence three segments linked through m_nextpkt.
  ASSERT_EQ(clnp_fragment(isot::pdu(req, false), 0, hlen + 16, 0, nullptr, &list), 0);
  int segments = 0;
  while (struct mbuf *m = list) {
    list = m->m_nextpkt;
    // Each segment is unlinked before it is handed over: the input path takes ownership and the
    // queue uses the same link field, so the rest of the list has to be saved first.
    m->m_nextpkt = nullptr;
    m->m_pkthdr.rcvif = iff_->iff_ifl->ifl_index;
    // The list must still be empty before each segment goes in, the last one included, so an
    // answer to an incomplete request would be caught.
    ASSERT_TRUE(g_sent.empty()) << "answered before segment " << segments;
    clnp_recv_input(m);
    clnlintr(nullptr);
    segments++;
  }
  EXPECT_EQ(segments, 3);
  EXPECT_EQ(moved(cns_reassembled), 1u);
  EXPECT_EQ(moved(cns_delivered), 1u);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t> &rep = g_sent[0].bytes;
  std::vector<uint8_t> carried(rep.begin() + rep[1], rep.end());
  ASSERT_EQ(carried.size(), req.size());
  // Only the octets behind the header are compared, together with the total size; the header of
  // the reassembled request is not required to match the original octet for octet.
  EXPECT_TRUE(std::equal(carried.begin() + hlen, carried.end(), req.begin() + hlen));
}

TEST_F(clnp_net, TheRouteKeyByteForByte) {
  pdu_spec s;
  std::vector<uint8_t> p = build(s);
  iff_->iff_filter.iffl_u8 = 0x5c;
  uint8_t key[CLNP_KEY_LEN];
  // A nonzero fill shows that the function writes all of the key: an octet it skipped, padding
  // included, would still read 0xa5 and fail the comparison with zeros.
  memset(key, 0xa5, sizeof key);
  clnp_key_extract(key, iff_, p.data());
  iff_->iff_filter.iffl_u8 = 0;
  // The expected layout: filter octet at 1, segment length at 2 and 3, unit index at 8 to 11,
  // destination from 12 and source from 32. Each address has room for 20 octets, and the 11 left
  // behind a 9-octet one are zero.
  std::vector<uint8_t> want(CLNP_KEY_LEN, 0);
  want[1] = 0x5c;
  want[2] = p[5];
  want[3] = p[6];
  uint32_t unit = iff_->iff_ifl->ifl_index;
  // The unit index is stored with the high octet first whatever the host's byte order: 0x0102
  // would give 0, 0, 1, 2.
  for (int i = 0; i < 4; i++) want[8 + i] = static_cast<uint8_t>(unit >> (24 - 8 * i));
  memcpy(want.data() + 12, kThere.isoa_genaddr, kThere.isoa_len);
  memcpy(want.data() + 32, kPeer.isoa_genaddr, kPeer.isoa_len);
  EXPECT_EQ(std::vector<uint8_t>(key, key + CLNP_KEY_LEN), want);
  memset(key, 0xa5, sizeof key);
  clnp_key_extract(key, nullptr, p.data());
  EXPECT_EQ(key[1], 0);
  // The AND of the four octets is 0xff only if each of them is 0xff, so without a family the unit
  // field is all ones.
  EXPECT_EQ(key[8] & key[9] & key[10] & key[11], 0xff) << "no family";
}

TEST_F(clnp_net, SixtyQueuedFramesTakeTwoRunsOfTheDispatch) {
  // These go to the queue in front of clnp_recv_input, so dispatch by esisintr and delivery by
  // clnlintr can be counted apart.
  for (int i = 0; i < 60; i++) esis_queue_input(received(build({})));
  EXPECT_EQ(esisintrq.ifq_npkts, 60u);
  esisintr(nullptr);
  // One run handles 51 frames, leaves 9 and reports that the rate was exceeded. The dispatched
  // PDUs pile up on the CLNP queue until clnlintr is called, which then splits the same 60 into 51
  // and 9.
  EXPECT_EQ(moved(cns_total), 51u);
  EXPECT_EQ(esisintrq.ifq_npkts, 9u);
  ASSERT_EQ(iso_rate_limited.size(), 1u);
  EXPECT_EQ(iso_rate_limited[0], NETISR_ISO);
  esisintr(nullptr);
  EXPECT_EQ(moved(cns_total), 60u);
  EXPECT_EQ(esisintrq.ifq_npkts, 0u);
  // The CLNP queue keeps the same budget.
  clnlintr(nullptr);
  EXPECT_EQ(g_sent.size(), 51u);
  EXPECT_EQ(iso_rate_limited.back(), NETISR_CLNP);
  clnlintr(nullptr);
  EXPECT_EQ(g_sent.size(), 60u);
  // Frames of a unit without an ISO family are dropped at dispatch; an
  // ES-IS PDU goes to its handler, which without a socket releases it.
  uint32_t nofamily = esis_stat[es_nofamily], badcsum = esis_stat[es_badcsum];
  uint32_t accepted = esis_stat[es_accepted], noproto = esis_stat[es_noproto];
  struct mbuf *m = received(build({}));
  m->m_pkthdr.rcvif = 99999;
  esis_queue_input(m);
  std::vector<uint8_t> esis = build({});
  // The altered octet is part of the summed header. The frame is therefore taken for ES-IS by its
  // first octet and then refused by the checksum, which is why es_accepted must not move.
  esis[0] = 0x82;  // its checksum no longer verifies
  esis_queue_input(received(esis));
  std::vector<uint8_t> other = build({});
  other[0] = 0x44;
  // This frame's first octet was altered too, yet es_badcsum is expected to move just once in all:
  // an unknown protocol is dropped without being judged by its checksum.
  esis_queue_input(received(other));
  esisintr(nullptr);
  EXPECT_EQ(esis_stat[es_nofamily], nofamily + 1);
  EXPECT_EQ(esis_stat[es_badcsum], badcsum + 1);
  EXPECT_EQ(esis_stat[es_accepted], accepted);
  EXPECT_EQ(esis_stat[es_noproto], noproto + 1);
}

TEST_F(clnp_net, ThePdusTheSystemSendsItselfLoopBack) {
  struct iso_sockaddr us = siso(kUs);
  struct clnp_ctlrec c = ctl(&us);
  // lodev is global, so the test's device stands in for it only around the send and the old value
  // is put back.
  ifd_t *saved_lodev = lodev;
  ifd_t *lo = tst::add_device("tst198");
  lodev = lo;
  // Reads a 64-bit counter by its byte offset; memcpy avoids any assumption about alignment.
  auto counter = [&](int off) {
    uint64_t v;
    memcpy(&v, lo->ifd_stats + off, sizeof v);
    return v;
  };
  // The tap is consulted only when ifd_bpf is set, and the wrapped tap function does not look at
  // it, so the address of any object will do. It is a local, so the pointer is cleared right after
  // the send.
  int dummy;
  lo->ifd_bpf = &dummy;
  g_tap = {};
  ASSERT_EQ(clnp_output(data(8), &c, 8, CLNP_SEND_RAW, rtb_), 0);
  lo->ifd_bpf = nullptr;
  lodev = saved_lodev;
  // The loopback device's tap sees it behind the 32-bit family value 10.
  ASSERT_EQ(g_tap.dev_calls, 1);
  const uint32_t family = 10;
  const auto *f = reinterpret_cast<const uint8_t *>(&family);
  EXPECT_EQ(g_tap.head, std::vector<uint8_t>(f, f + 4));
  EXPECT_EQ(g_tap.direction, 3);
  // The 44-octet PDU is 8 of data behind 36 of header: 9 fixed, 10 for the destination with its
  // length octet, 11 for the source with length octet and selector, and 6 for the segmentation
  // part. The family value adds 4.
  EXPECT_EQ(g_tap.len, 4 + 44);
  EXPECT_EQ(g_tap.rcvif, iso_local_iff(rtb_)->iff_ifl->ifl_index);
  EXPECT_EQ(g_tap.packet, clnlintr_Q.ifq_tail) << "the queued PDU itself";
  EXPECT_EQ(g_tap.nh_idx, clnlintr_Q.ifq_tail->m_pkthdr.nh_idx);
  // Sent and received on the loopback device, header included.
  EXPECT_EQ(counter(IFSTAT_IPACKETS), 1u);
  EXPECT_EQ(counter(IFSTAT_OPACKETS), 1u);
  EXPECT_EQ(counter(IFSTAT_IBYTES), 8u + 36u) << "8 octets behind a 36-octet header";
  EXPECT_EQ(counter(IFSTAT_OBYTES), 8u + 36u);
  tst::remove_device(lo);
  EXPECT_EQ(moved(cns_total), 1u);
  ASSERT_EQ(clnlintr_Q.ifq_npkts, 1u);
  struct mbuf *queued = clnlintr_Q.ifq_head;
  EXPECT_EQ(queued->m_pkthdr.rcvif, iso_local_iff(rtb_)->iff_ifl->ifl_index) << "through the local unit";
  clnlintr(nullptr);
  EXPECT_EQ(moved(cns_delivered), 1u) << "delivered as raw input";
  // A full CLNP queue refuses it, and the tap never sees what it refused.
  uint32_t max = clnlintr_Q.ifq_maxpkts;
  // A limit of 0 makes the queue full while it is empty, so the send fails with ENOBUFS. The limit
  // is global and is restored below.
  clnlintr_Q.ifq_maxpkts = 0;
  lo = tst::add_device("tst198");
  lodev = lo;
  lo->ifd_bpf = &dummy;
  g_tap = {};
  EXPECT_EQ(clnp_output(data(8), &c, 8, CLNP_SEND_RAW, rtb_), ENOBUFS);
  lo->ifd_bpf = nullptr;
  lodev = saved_lodev;
  tst::remove_device(lo);
  clnlintr_Q.ifq_maxpkts = max;
  EXPECT_EQ(g_tap.dev_calls + g_tap.unit_calls, 0);
  EXPECT_EQ(moved(cns_odropped), 1u);
}

// One table of sends: the header each gets or the error each fails with,
// and the counters a failure moves.
TEST_F(clnp_net, OutputHeadersAndRefusals) {
  struct iso_sockaddr there = siso(kThere), nowhere = siso(kNowhere);
  struct iso_addr big_dst = isot::addr({0x49, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
  struct iso_addr big_src = isot::addr({0x49, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
  struct iso_sockaddr bigd = siso(big_dst), bigs = siso(big_src);
  // Points at the table's primary address record itself, so writing through it changes the source
  // that clnp_output picks. Each row puts the saved address back straight after its send, before
  // any check can leave the loop body.
  struct iso_sockaddr *rec = iso_primary_record(rtb_);
  const struct iso_addr saved = rec->siso_addr;
  struct row {
    const char *what;
    const struct iso_sockaddr *dst, *src;
    int flags;
    struct iso_addr primary;
    int error;
    int hlen;
    uint8_t type;
    int srclen;
  };
  struct iso_addr p19 = isot::addr({0x49, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  struct iso_addr p20 = big_src;
  // Header lengths are 11 + destination + source, plus 6 with a segmentation part; 11 is nine
  // fixed octets and two length octets. The selector makes a 9-octet primary 10 and a 19-octet one
  // 20, the largest address. A 20-octet primary has no room for it and is refused, while a named
  // 20-octet source is used as given: 11 + 20 + 20 + 6 = 57.
  const row rows[] = {
      {"no segmentation", &there, nullptr, CLNP_NO_SEG, saved, 0, 11 + 9 + 10, 0x3c, 10},
      {"data with SP", &there, nullptr, 0, saved, 0, 11 + 9 + 10 + 6, 0xbc, 10},
      {"no reports", &there, nullptr, CLNP_NO_ER | CLNP_NO_SEG, saved, 0, 30, 0x1c, 10},
      {"20 and 20 with SP", &bigd, &bigs, CLNP_SEND_RAW, saved, 0, 57, 0xbd, 20},
      {"a 19-octet primary", &there, nullptr, CLNP_ECHO, p19, 0, 11 + 9 + 20 + 6, 0xbe, 20},
      {"a 20-octet primary", &there, nullptr, 0, p20, EADDRNOTAVAIL, 0, 0, 0},
      {"an empty primary", &there, nullptr, 0, isot::addr({}), EADDRNOTAVAIL, 0, 0, 0},
      {"flag 0x4000", &there, nullptr, 0x4000, saved, EINVAL, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    memcpy(before_, clnp_stat, sizeof before_);
    rec->siso_addr = r.primary;
    struct clnp_ctlrec c = ctl(r.dst, r.src);
    EXPECT_EQ(clnp_output(data(10), &c, 10, r.flags, rtb_), r.error);
    rec->siso_addr = saved;
    if (r.error != 0) {
      EXPECT_EQ(moved(cns_sent), 0u);
      EXPECT_EQ(moved(cns_odropped), 1u);
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    EXPECT_EQ(moved(cns_sent), 1u);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::vector<uint8_t> &h = g_sent[0].bytes;
    EXPECT_EQ(g_sent[0].flags, ISO_NH_LOCAL);
    EXPECT_EQ(h[1], r.hlen);
    EXPECT_EQ(h[CLNP_TYPE], r.type);
    EXPECT_EQ(h[CLNP_TTL], 30);
    EXPECT_EQ(static_cast<int>(h.size()), r.hlen + 10);
    EXPECT_EQ((h[5] << 8) | h[6], r.hlen + 10);
    // Index of the source length octet: 19 behind a 9-octet destination. The source then ends at
    // srcat + srclen, where the selector sits.
    int srcat = 10 + h[9];
    EXPECT_EQ(h[srcat], r.srclen);
    if (r.src == nullptr) EXPECT_EQ(h[srcat + r.srclen], 0) << "the selector after the primary";
    // The segmentation part follows the source: identifier, offset and total length, two octets
    // each, so the total is at 4 and 5. In a PDU sent whole it equals the segment length.
    if (h[CLNP_TYPE] & CNF_SEG_OK) EXPECT_EQ((h[srcat + 1 + r.srclen + 4] << 8) | h[srcat + 1 + r.srclen + 5], r.hlen + 10);
    struct mbuf *m = isot::pdu(h, false);
    EXPECT_EQ(iso_check_csum(m, h[1]), 0);
    m_freem(m);
  }
  // No checksum when told; a lifetime when given.
  g_sent.clear();
  struct clnp_ctlrec c = ctl(&there);
  c.co_ttl = 9;
  ASSERT_EQ(clnp_output(data(4), &c, 4, CLNP_NO_CKSUM, rtb_), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].bytes[7] | g_sent[0].bytes[8], 0);
  EXPECT_EQ(g_sent[0].bytes[CLNP_TTL], 9);
  // The default route rejects what the system sends there, without a report.
  memcpy(before_, clnp_stat, sizeof before_);
  struct clnp_ctlrec cn = ctl(&nowhere);
  EXPECT_EQ(clnp_output(data(4), &cn, 4, 0, rtb_), EHOSTUNREACH);
  EXPECT_EQ(moved(cns_odropped), 1u);
  // Neither counter moves, so a report was not even attempted and then suppressed.
  EXPECT_EQ(moved(cns_er_notsent) + moved(cns_er_ratelimited), 0u);
}

TEST_F(clnp_net, ARouteBoundToAnotherUnitRefusesTheSend) {
  const std::vector<uint8_t> bound = {0x49, 0x00, 0x06};
  // Same next hop as the ordinary route, but the route is tied to the unit by its index and
  // ISO_RTF_IFBOUND. The data sent first names no unit and is refused with EHOSTUNREACH.
  rtentry_t *rt = rt_add(rtb_, 24, bound.data(), 0, 1, iff_->iff_ifl->ifl_index, ISO_RTF_IFBOUND, fwd_, nullptr);
  ASSERT_NE(rt, nullptr);
  struct iso_sockaddr dst = siso(isot::addr({0x49, 0x00, 0x06, 1, 1, 1, 1, 1, 1}));
  struct clnp_ctlrec c = ctl(&dst);
  EXPECT_EQ(clnp_output(data(4), &c, 4, 0, rtb_), EHOSTUNREACH);
  EXPECT_EQ(moved(cns_noroute), 1u);
  EXPECT_EQ(moved(cns_odropped), 1u);
  // From that unit it goes, in the unit's own table.
  struct mbuf *m = data(4);
  m->m_pkthdr.rcvif = iff_->iff_ifl->ifl_index;
  // With no table given, the one of the unit in rcvif is used. The route lives there, so the send
  // succeeds only if that lookup works.
  EXPECT_EQ(clnp_output(m, &c, 4, 0, nullptr), 0);
  EXPECT_EQ(g_sent.size(), 1u);
  // TearDown removes only rt_, so this route has to go here, before the table is deleted.
  rt_delete(rtb_, rt);
}

// The PDUs the system sends (an echo reply, a report, a raw send) as
// 802.3 frames with an LLC header: tshark reads their type, lifetime,
// reason for discard and checksum.
TEST_F(clnp_net, TsharkDecodesWhatTheSystemSends) {
  if (!isot::have_tshark()) GTEST_SKIP() << "tshark is not installed";
  pdu_spec echo;
  echo.dst = kUs;
  echo.type = CLNP_EC | CNF_ERR_OK | CNF_SEG_OK;
  echo.ttl = 20;
  receive(build(echo));
  pdu_spec bad;
  bad.version = 2;
  receive(build(bad));
  pdu_spec old;
  old.ttl = 1;
  receive(build(old));
  struct iso_sockaddr there = siso(kThere);
  struct clnp_ctlrec c = ctl(&there);
  ASSERT_EQ(clnp_output(data(12), &c, 12, CLNP_SEND_RAW | CLNP_NOCACHE, rtb_), 0);
  // The order of the sends fixes which line of the output belongs to which PDU.
  ASSERT_EQ(g_sent.size(), 4u);
  std::vector<isot::bytes> frames;
  for (const sent &s : g_sent) {
    // The LLC header: both service access points are 0xfe, the OSI network layer, and 0x03 marks
    // unnumbered information. The next octet, the CLNP protocol identifier, then tells tshark how
    // to read the rest.
    isot::bytes f = {0xfe, 0xfe, 0x03};
    f.insert(f.end(), s.bytes.begin(), s.bytes.end());
    frames.push_back(isot::ether_8023(f));
  }
  // Where a field occurs more than once in a frame tshark joins the values with commas, so a
  // report whose carried header is decoded too shows pairs such as 1,28.
  auto lines = isot::tshark_lines(frames, "-Y clnp -T fields -E separator='|' -e clnp.cnf.type -e clnp.ttl "
                                          "-e clnp.cnf.segmentation -e clnp.checksum.status -e osi.options.rfd.error_class "
                                          "-e clnp.dsap");
  ASSERT_GE(lines.size(), 4u);
  // Type, lifetime, SP, checksum good, the reason's class (0xb1: 11,
  // 0xa0: 10), destination; the report about the old PDU carries its
  // header, read as a second CLNP header.
  EXPECT_EQ(lines[0], "31|30|1|1||490005090909090909") << "the echo reply";
  EXPECT_EQ(lines[1], "1|30|0|1|11|490005090909090909") << "the report about version 2";
  EXPECT_EQ(lines[2], "1,28|30,1|0,0|1,1|10|490005090909090909,490005010203040506") << "the lifetime report";
  EXPECT_EQ(lines[3], "29|30|1|1||490005010203040506") << "the raw send";
}

// ---- raw CLNP sockets ----

class clnp_raw : public clnp_net {
 protected:
  void SetUp() override {
    clnp_net::SetUp();
    inet_sockets::start();
  }
  void TearDown() override {
    // The sockets are closed while the table and unit still exist; the base class removes those
    // afterwards.
    for (struct socket *so : sockets_) {
      inet_sockets::close(so);
    }
    sockets_.clear();
    clnp_net::TearDown();
  }
  struct socket *open(uid_t uid = 0) {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(AF_ISO, &so, SOCK_RAW, 255, inet_sockets::cred(creds_, uid), nullptr), 0);
    if (so != nullptr) sockets_.push_back(so);
    return so;
  }
  // The request is made from inside the kernel code, so the value is a plain pointer. The
  // const_cast is for the field's type: in the set direction the value is only read.
  static int setopt(struct socket *so, int name, const void *v, size_t len) {
    struct sockopt o {};
    o.sopt_dir = SOPT_SET;
    o.sopt_name = name;
    o.sopt_val = const_cast<void *>(v);
    o.sopt_valsize = static_cast<u_int>(len);
    return sosetopt(so, &o);
  }
  static int set32(struct socket *so, int name, int32_t v) { return setopt(so, name, &v, sizeof v); }
  static int get32(struct socket *so, int name, int32_t *v) {
    struct sockopt o {};
    o.sopt_dir = SOPT_GET;
    o.sopt_name = name;
    o.sopt_val = v;
    o.sopt_valsize = sizeof *v;
    return sogetopt(so, &o);
  }
  static struct rclnpcb *pcb(struct socket *so) { return static_cast<struct rclnpcb *>(so->so_pcb); }
  // Calls the protocol's send routine directly, so its own checks and error codes are seen without
  // the socket layer's in between. Data and control are handed over with the call; the default
  // payload is 6 octets.
  static int send(struct socket *so, const struct iso_sockaddr *to, struct mbuf *control = nullptr, int len = 6) {
    return so->so_proto->pr_usrreqs->pru_send(so, 0, data(len), reinterpret_cast<struct sockaddr *>(
                                                                     const_cast<struct iso_sockaddr *>(to)),
                                              control, nullptr);
  }
  // A control message of level 31.
  static struct mbuf *cmsg(int type, const std::vector<uint8_t> &payload) {
    // Builds a single message; longer control data is made by linking several through m_next.
    struct mbuf *c = sbcreatecontrol(payload.data(), static_cast<int>(payload.size()), type, 31);
    return c;
  }
  // The records queued on a socket: sender, control, data.
  struct record {
    struct iso_sockaddr from;
    std::vector<uint8_t> control, data;
  };
  // Walks the receive buffer without taking anything off, so a second call also returns the
  // records seen before. Records are linked by m_nextpkt and the parts of one record by m_next;
  // the mbuf type tells sender, control and data apart.
  static std::vector<record> records(struct socket *so) {
    std::vector<record> out;
    for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) {
      record rec{};
      for (struct mbuf *m = r; m != nullptr; m = m->m_next) {
        const uint8_t *p = mtod(m, const uint8_t *);
        if (m->m_type == MT_SONAME)
          memcpy(&rec.from, p, sizeof rec.from);
        else if (m->m_type == MT_CONTROL)
          rec.control.insert(rec.control.end(), p, p + m->m_len);
        else
          rec.data.insert(rec.data.end(), p, p + m->m_len);
      }
      out.push_back(rec);
    }
    return out;
  }
  std::vector<struct socket *> sockets_;
  // A deque does not move its elements when it grows at the end, so credentials handed out for
  // earlier sockets stay where they are.
  std::deque<ucred> creds_;
};

TEST_F(clnp_raw, TheSocketOptions) {
  struct socket *so = open();
  ASSERT_NE(so, nullptr);
  struct rclnpcb *rp = pcb(so);
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rclnp_pcb_list, rp) << "new blocks first";
  struct row {
    const char *what;
    int name;
    int32_t value;
    bool two_octets;
    int error;
  };
  // The rows run on one socket and build on each other; the checks below read the sum of them. The
  // option for the unused octet keeps the low eight bits of its value, so 0x1ff is stored as 0xff.
  const row rows[] = {
      {"flags outside 0x1fb0", 1, 0x0001, true, EINVAL},
      {"no segmentation", 1, 0x0010, true, 0},
      {"0 keeps what is set", 1, 0, true, 0},
      {"a negative table", 3, -1, false, EINVAL},
      {"table 5", 3, 5, false, 0},
      {"the unused octet", 4, 0x1ff, false, 0},
      {"the unit", 7, 77, false, 0},
      {"the receiving unit", 9, 1, false, 0},
      {"option 10 is only read", 10, 1, false, ENOPROTOOPT},
      {"lifetime 0", 30, 0, false, EINVAL},
      {"lifetime 9", 30, 9, false, 0},
      {"option 20", 20, 1, false, ENOPROTOOPT},
      {"above 30", 31, 1, false, ENOPROTOOPT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    uint16_t v16 = static_cast<uint16_t>(r.value);
    int error = r.two_octets ? setopt(so, r.name, &v16, sizeof v16) : set32(so, r.name, r.value);
    EXPECT_EQ(error, r.error);
  }
  // 0x0010 comes from option 1 and survives the later 0; 0x0009 is what option 9 sets, and
  // clearing that option below takes both bits away again.
  EXPECT_EQ(rp->rp_flags, 0x0010u | 0x0009u);
  EXPECT_EQ(rp->rp_ctl.co_rtb_id, 5);
  EXPECT_EQ(rp->rp_byte, 0xff);
  EXPECT_EQ(rp->rp_unit, 77u);
  EXPECT_EQ(rp->rp_ctl.co_ttl, 9);
  int32_t v = -1;
  EXPECT_EQ(get32(so, 3, &v), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(get32(so, 10, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(get32(so, 30, &v), 0);
  EXPECT_EQ(v, 0) << "other options read 0";
  EXPECT_EQ(set32(so, 9, 0), 0);
  EXPECT_EQ(rp->rp_flags, 0x0010u);
  EXPECT_EQ(get32(so, 10, &v), 0);
  EXPECT_EQ(v, 0);
}

TEST_F(clnp_raw, BindSendAndTheirRefusals) {
  struct socket *so = open();
  struct pr_usrreqs *pu = so->so_proto->pr_usrreqs;
  // A valid ISO address under the wrong family, so that the family check alone can refuse it.
  struct iso_sockaddr inet = siso(kUs);
  inet.siso_family = AF_INET;
  EXPECT_EQ(pu->pru_bind(so, reinterpret_cast<struct sockaddr *>(&inet), nullptr), EAFNOSUPPORT);
  struct iso_sockaddr shorty = siso(isot::addr({0x49, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pu->pru_bind(so, reinterpret_cast<struct sockaddr *>(&shorty), nullptr), EINVAL);
  // An address shorter than 32 octets gives only its own octets.
  {
    struct iso_sockaddr full = siso(kUs);
    // The fields ahead of the address, its length octet and its 9 octets: the shortest record that
    // still holds the whole address.
    size_t n = offsetof(struct iso_sockaddr, siso_addr) + 1 + kUs.isoa_len;
    auto *given = new uint8_t[n];  // exactly its length: reading past it is caught
    memcpy(given, &full, n);
    given[0] = static_cast<uint8_t>(n);
    ASSERT_EQ(pu->pru_bind(so, reinterpret_cast<struct sockaddr *>(given), nullptr), 0);
    delete[] given;
    EXPECT_TRUE(iso_addr_equal(&pcb(so)->rp_laddr->siso_addr, &kUs));
    uint8_t two[2] = {2, AF_ISO};
    EXPECT_EQ(pu->pru_bind(so, reinterpret_cast<struct sockaddr *>(two), nullptr), EINVAL) << "no length octet";
  }
  struct iso_sockaddr us = siso(kUs);
  ASSERT_EQ(pu->pru_bind(so, reinterpret_cast<struct sockaddr *>(&us), nullptr), 0);
  struct sockaddr *name = nullptr;
  ASSERT_EQ(pu->pru_sockaddr(so, &name), 0);
  auto *got = reinterpret_cast<struct iso_sockaddr *>(name);
  EXPECT_EQ(got->siso_len, 32);
  EXPECT_EQ(got->siso_family, AF_ISO);
  EXPECT_TRUE(iso_addr_equal(&got->siso_addr, &kUs));
  // pru_sockaddr returns an allocated copy, which the caller must free with the same malloc type.
  kern_free(name, M_SONAME);
  // Sends.
  struct socket bare {};
  bare.so_proto = so->so_proto;
  EXPECT_EQ(pu->pru_send(&bare, 0, data(4), nullptr, nullptr, nullptr), EINVAL) << "no block";
  EXPECT_EQ(pu->pru_send(so, 0, data(4), nullptr, nullptr, nullptr), ENOTCONN);
  EXPECT_EQ(send(so, &inet), EAFNOSUPPORT);
  struct iso_sockaddr seven = siso(isot::addr({0x49, 0, 5, 1, 2, 3, 4}));
  // A fresh baseline, because the refused sends above may have moved the counters as well.
  memcpy(before_, clnp_stat, sizeof before_);
  EXPECT_EQ(send(so, &seven), ENAMETOOLONG);
  EXPECT_EQ(moved(cns_odropped), 1u);
  EXPECT_EQ(moved(cns_raw_senderr), 1u);
  // A good one: a raw PDU from the bound address, with the flags the
  // socket set.
  uint16_t noseg = CLNP_NO_SEG;
  ASSERT_EQ(setopt(so, 1, &noseg, sizeof noseg), 0);
  struct iso_sockaddr there = siso(kThere);
  // The socket still uses the default table, and the route to kThere is in the test's own. The
  // same send succeeds once option 3 names that table.
  EXPECT_EQ(send(so, &there), EHOSTUNREACH) << "the default table has no route there";
  ASSERT_EQ(set32(so, 3, rtb_->rtb_id), 0);
  g_sent.clear();
  ASSERT_EQ(send(so, &there), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t> &h = g_sent[0].bytes;
  EXPECT_EQ(h[CLNP_TYPE], 0x3c) << "a data PDU: the socket asked for no raw type";
  // A bound source is used as given, 9 octets without a selector, unlike a source derived from the
  // table's primary address.
  EXPECT_EQ(h[10 + h[9]], kUs.isoa_len);
  // The 6 octets behind the header are the default payload of send().
  EXPECT_EQ(h.size(), static_cast<size_t>(h[1] + 6));
}

TEST_F(clnp_raw, ANamedSourceNeedsRootAndAnAddressOfTheTable) {
  struct iso_sockaddr there = siso(kThere);
  // The image of an address record: a length octet of 10, the 9 address octets, the selector, and
  // zeros up to 21 octets, which is one length octet and room for 20.
  std::vector<uint8_t> own = {static_cast<uint8_t>(kUs.isoa_len + 1)};
  own.insert(own.end(), kUs.isoa_genaddr, kUs.isoa_genaddr + kUs.isoa_len);
  own.push_back(0);  // the selector
  own.resize(21, 0);
  std::vector<uint8_t> other = own;
  // Octet 0 is the length, so this changes the third octet of the address and gives one that the
  // table does not own.
  other[3] ^= 0x40;
  struct socket *user = open(1001);
  EXPECT_EQ(send(user, &there, cmsg(5, own)), EPERM);
  // Also when the socket has an address of its own.
  struct iso_sockaddr us = siso(kUs);
  ASSERT_EQ(user->so_proto->pr_usrreqs->pru_bind(user, reinterpret_cast<struct sockaddr *>(&us), nullptr), 0);
  EXPECT_EQ(send(user, &there, cmsg(5, own)), EPERM);
  struct socket *root = open();
  std::vector<uint8_t> rtb = {0, 0, 0, 0};
  uint32_t id = rtb_->rtb_id;
  memcpy(rtb.data(), &id, 4);
  EXPECT_EQ(send(root, &there, cmsg(5, other)), EADDRNOTAVAIL);
  // Two messages in one control chain: the first picks the table for this send, the second names a
  // source that belongs to it.
  struct mbuf *c = cmsg(3, rtb);
  c->m_next = cmsg(5, own);
  g_sent.clear();
  ASSERT_EQ(send(root, &there, c), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t> &h = g_sent[0].bytes;
  EXPECT_EQ(h[10 + h[9]], kUs.isoa_len + 1) << "the named source with its selector";
  ASSERT_NE(pcb(root)->rp_laddr, nullptr) << "kept as the socket's address";
  // A table id below zero, and a message too short for its type.
  std::vector<uint8_t> negative = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(send(root, &there, cmsg(3, negative)), EINVAL);
  EXPECT_EQ(send(root, &there, cmsg(3, {1})), EMSGSIZE);
  // A receiving-unit record of another family.
  EXPECT_EQ(send(root, &there, cmsg(6, {8, 13, 0, 0, 1, 0, 0, 0})), EINVAL);
  // A source or address message must hold a whole address record, not
  // just the octets its length names.
  std::vector<uint8_t> bare(own.begin(), own.begin() + 1 + own[0]);
  EXPECT_EQ(send(root, &there, cmsg(5, bare)), EMSGSIZE);
  EXPECT_EQ(send(root, &there, cmsg(8, bare)), EMSGSIZE);
}

TEST_F(clnp_raw, InputReachesTheSocketsThatMatchWithTheirControlMessage) {
  struct socket *any = open(), *mine = open(), *other = open(), *reports = open();
  struct socket *router9 = open(), *router0 = open();
  router9->so_lrid = 9;  // another logical router's sockets see none of this table
  router0->so_lrid = 0;
  // Binds the socket to the table; option 9 then asks for the receiving unit with each PDU. The
  // socket called any sets neither, gets the PDU all the same and has no control data.
  ASSERT_EQ(set32(mine, 3, rtb_->rtb_id), 0);
  ASSERT_EQ(set32(mine, 9, 1), 0);
  ASSERT_EQ(set32(other, 3, rtb_->rtb_id + 1), 0);
  uint16_t errors = CLNP_ERRORS;
  ASSERT_EQ(setopt(reports, 1, &errors, sizeof errors), 0);
  pdu_spec raw;
  raw.dst = kUs;
  raw.type = CLNP_RAW | CNF_SEG_OK;
  std::vector<uint8_t> p = build(raw);
  receive(p);
  for (struct socket *so : {any, mine, reports}) {
    auto recs = records(so);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, p) << "the whole PDU, header included";
    EXPECT_EQ(recs[0].from.siso_family, AF_ISO);
    EXPECT_TRUE(iso_addr_equal(&recs[0].from.siso_addr, &kPeer));
    if (so == mine) {
      // A 12-octet cmsghdr and an 8-octet record: its length at octet 12, its family at 13 and the
      // unit index in the last four octets, from 16.
      ASSERT_EQ(recs[0].control.size(), 20u);
      struct cmsghdr hdr;
      memcpy(&hdr, recs[0].control.data(), sizeof hdr);
      EXPECT_EQ(hdr.cmsg_len, 20u);
      EXPECT_EQ(hdr.cmsg_level, 31);
      EXPECT_EQ(hdr.cmsg_type, 9);
      uint32_t unit;
      memcpy(&unit, recs[0].control.data() + 16, 4);
      EXPECT_EQ(recs[0].control[12], 8);
      EXPECT_EQ(recs[0].control[13], 18);
      EXPECT_EQ(unit, iff_->iff_ifl->ifl_index);
    } else {
      EXPECT_TRUE(recs[0].control.empty());
    }
  }
  EXPECT_TRUE(records(other).empty()) << "bound to another table";
  EXPECT_TRUE(records(router9).empty()) << "of another logical router";
  EXPECT_EQ(records(router0).size(), 1u);
  // An error report for the system reaches only the socket that asked.
  pdu_spec er;
  er.dst = kUs;
  er.type = CLNP_ER;
  er.options = {0xc1, 2, 0x81, 0};
  memcpy(before_, clnp_stat, sizeof before_);
  receive(build(er));
  EXPECT_EQ(moved(cns_er_inhist + clnp_er_index(0x81)), 1u);
  // The records are still queued from the first PDU, so 2 means one raw PDU and one report; the
  // sockets that did not ask for reports stay at 1.
  EXPECT_EQ(records(reports).size(), 2u);
  EXPECT_EQ(records(any).size(), 1u);
  EXPECT_EQ(records(mine).size(), 1u);
}

}  // namespace
