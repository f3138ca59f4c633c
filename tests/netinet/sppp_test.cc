// Synchronous PPP and Cisco HDLC units on hand-made serial devices: the
// input table of PPP frames, the "ppp" software interrupt's queue and its
// per-run limit, unit configuration and the up and down rules, the
// keepalive list under a test clock, and SLARP (keepalives, loops, stale
// sequence numbers, address requests), with the frames the units send
// decoded by tshark.

#include <gtest/gtest.h>

#include <regex>

#include "in_wan_fixture.h"
#include "net/if_dialer.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_uppp.h"
#include "net/if_uppp_state.h"
#include "net/if_ppp.h"
#include "net/if_spppsubr.h"
#include "net/netisr.h"
#include "netinet/in_sppp.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/time.h"

// Each entry pairs the receiving unit's index with the packet's bytes. The flags list below runs
// parallel to it: entry i of both belongs to the same packet, so the two are cleared together.
extern std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &ether_test_ip_received();
extern std::vector<uint32_t> &ether_test_ip_flags();

namespace {

using wan::bytes;
using wan::ip;

// ---- what the layer hands on, caught ----

struct delivery {
  std::string where;
  uint32_t rcvif;
  uint32_t flags;
  bytes data;
};
// Filled by keep() for what arrives outside the IPv4 path; IPv4 packets land in
// ether_test_ip_received() instead, and a case that wants both has to merge the two.
std::vector<delivery> delivered;
std::vector<int> rate_exceeded;

// Takes ownership of the mbuf: the packet is copied out in full, which also flattens a chain of
// several mbufs, and then freed, so the stored record does not depend on the mbuf's life.
void keep(const char *where, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  delivered.push_back({where, m->m_pkthdr.rcvif, m->m_flags, b});
  m_freem(m);
}

// ---- the test clock ----
// Uptime and wall clock advance together; the keepalive timeout is held
// here and run when the clock passes it.
struct test_clock {
  // While this is false the time and timeout wraps below pass straight through to the real
  // functions, so code that runs with the clock off sees normal time.
  bool on = false;
  int64_t us = 1000 * 1000000LL;  // uptime
  // There is a single slot for a pending timeout: null here, with -1 in due_us, means not armed,
  // and arming again replaces what was held.
  timeout_t *fn = nullptr;
  int64_t due_us = -1;
  // Counts the timeouts taken since the clock was reset, so a case can show that a run did not
  // re-arm by comparing the count before and after.
  int arms = 0;
} tclock;

}  // namespace

extern "C" {
// The program's IPv6 and MPLS input wraps (ether_input_test.cc) hand what
// reaches them outside their own cases to this.
extern void (*ether_test_other_input)(const char *where, struct mbuf *m);
// The wrap and real names follow the linker's symbol wrapping: calls to the plain name land in the
// wrap function, and the real name reaches the function that was replaced.
void __wrap_esis_queue_input(struct mbuf *m) { keep("iso", m); }
void __real_uppp_ifl_sendto_daemon(ifl_t *ifl, struct mbuf *m);
// The line cases (sppp_line_test.cc) run a PPP daemon on the real channel.
bool sppp_test_real_daemon_path = false;
void __wrap_uppp_ifl_sendto_daemon(ifl_t *ifl, struct mbuf *m) {
  if (sppp_test_real_daemon_path) return __real_uppp_ifl_sendto_daemon(ifl, m);
  keep("daemon", m);
}
void __wrap_netisr_rate_exceeded(int num) { rate_exceeded.push_back(num); }

void __real_getmicrouptime(struct timeval *tv);
void __real_getmicrotime(struct timeval *tv);
void __real_microtime(struct timeval *tv);
struct callout_handle __real_timeout(timeout_t *fn, void *arg, int ticks);
void __real_untimeout(timeout_t *fn, void *arg, struct callout_handle h);

// Splits the microsecond count into a timeval: 1234056789 becomes 1234 seconds and 56789
// microseconds.
static void clock_now(struct timeval *tv) {
  tv->tv_sec = tclock.us / 1000000;
  tv->tv_usec = tclock.us % 1000000;
}
void __wrap_getmicrouptime(struct timeval *tv) { tclock.on ? clock_now(tv) : __real_getmicrouptime(tv); }
void __wrap_getmicrotime(struct timeval *tv) { tclock.on ? clock_now(tv) : __real_getmicrotime(tv); }
void __wrap_microtime(struct timeval *tv) { tclock.on ? clock_now(tv) : __real_microtime(tv); }
struct callout_handle __wrap_timeout(timeout_t *fn, void *arg, int ticks) {
  // Matched by function, so other users of timeout() keep their real timers even while the test
  // clock runs.
  if (!tclock.on || fn != sppp_keepalive_expire_timer) return __real_timeout(fn, arg, ticks);
  tclock.fn = fn;
  // Widened to 64 bits and multiplied before the division so no fraction is lost early: with hz at
  // 100, 750 ticks become 7500000 microseconds. It needs a nonzero hz, which the code that turns
  // the clock on provides.
  tclock.due_us = tclock.us + static_cast<int64_t>(ticks) * 1000000 / hz;
  tclock.arms++;
  // The handle is empty because the untimeout wrap finds the held timer by its function and
  // ignores the handle.
  return {};
}
void __wrap_untimeout(timeout_t *fn, void *arg, struct callout_handle h) {
  if (!tclock.on || fn != sppp_keepalive_expire_timer) return __real_untimeout(fn, arg, h);
  tclock.fn = nullptr;
  tclock.due_us = -1;
}
}

namespace {

// The comma expression installs keep() as the catcher during static initialization, before a case
// runs; the bool exists just to give that assignment an initializer to live in.
const bool kept_inputs = (ether_test_other_input = keep, true);

// Runs the clock to `until`, firing the keepalive timeout on its way.
void run_clock(int64_t until_us) {
  // A loop and not a single test, because the function that fires may arm the timer again at a
  // time still inside the span, and that expiry has to run too.
  while (tclock.fn != nullptr && tclock.due_us <= until_us) {
    // The clock stands exactly at the due time while the function runs, so a new timeout it sets
    // is measured from there and not from the end of the span.
    tclock.us = tclock.due_us;
    timeout_t *fn = tclock.fn;
    // The slot is emptied before the call. Emptying it afterwards would wipe out the timeout the
    // function has just set, and keepalives would stop after one run.
    tclock.fn = nullptr;
    tclock.due_us = -1;
    fn(nullptr);
  }
  tclock.us = until_us;
}
void run_seconds(double s) { run_clock(tclock.us + static_cast<int64_t>(s * 1e6)); }

}  // namespace

// The clock for the line cases (sppp_line_test.cc).
extern "C" void sppp_test_clock_on(bool on) {
  // Starts over with uptime at 1000 seconds and no timer held; the layer's own expiry time is
  // zeroed with it, since it would otherwise refer to a timer that is gone.
  tclock = {};
  tclock.on = on;
  sppp_expire_time = 0;
  // A zero hz would make the tick conversion in the timeout wrap divide by zero.
  if (hz == 0) hz = 100;
}
extern "C" void sppp_test_clock_run(double seconds) { run_seconds(seconds); }

namespace {

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Writes four octets in network order, shifting by 24, 16, 8 and 0. The vector must already reach
// at + 4, because nothing is appended.
void put32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A SLARP frame as a peer sends it.
bytes slarp(uint32_t type, uint32_t p1, uint32_t p2, uint8_t addr = CISCO_MULTICAST) {
  // The header is address, control and protocol 0x8035. The resize fills the rest with zeros
  // before the fields go in at offsets 4, 8 and 12. In a keepalive p1 is the sender's own sequence
  // number and p2 the number it reflects; the last two octets set are the reliability, 0xffff.
  bytes b = {addr, 0, 0x80, 0x35};
  b.resize(CISCO_FRAME_LEN);
  put32(b, 4, type);
  put32(b, 8, p1);
  put32(b, 12, p2);
  b[16] = b[17] = 0xff;
  return b;
}

// Gives a case a fresh layer state under the test clock and removes afterwards what it made. Units
// added through add_unit() are recorded in made_, and teardown goes from addresses to families to
// units, because a unit that still has a family refuses deletion with EISCONN.
class sppp : public wan::fixture {
 protected:
  void SetUp() override {
    wan::fixture::SetUp();
    saved_hz_ = hz;
    if (hz == 0) hz = 100;
    sppp_init(nullptr);
    sppp_expire_time = 0;  // the timeout of an earlier case is gone with its clock
    delivered.clear();
    rate_exceeded.clear();
    ether_test_ip_received().clear();
    ether_test_ip_flags().clear();
    tclock = {};
    tclock.on = true;
    // Both limits are globals that outlive a case, and one case raises the first to 1000, so they
    // are set again here: 50 packets for a softintr run, and a loop count of 1.
    sppp_max_intr_pkts = 50;
    sppp_max_loop_cnt = 1;
  }
  void TearDown() override {
    // Each entry holds the request function, the family and the request it was added with, so the
    // same request can be replayed as a delete, newest first, while its family still exists.
    while (!addrs_.empty()) {
      auto [fn, f, r] = addrs_.back();
      addrs_.pop_back();
      EXPECT_EQ(r.call(fn, f, IFOP_DELETE), 0);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      ifl_t *l = ifl_find(it->first, 0);
      // A unit the case has already deleted is skipped, so its entry in made_ does no harm.
      if (l == nullptr) continue;
      // Takes the head of the list again on each pass, because the delete unlinks the family just
      // used; the loop ends when the list is empty.
      while (iff_t *f = l->ifl_iffs) {
        iffconfig_req r{};
        iff_t *out = nullptr;
        EXPECT_EQ(sppp_iffconfig(l, f, IFOP_DELETE, &r, &out, 0), 0);
      }
      iflconfig_req r{};
      ifl_t *out = nullptr;
      EXPECT_EQ(sppp_iflconfig(it->first, l, IFOP_DELETE, &r, &out), 0);
    }
    while (struct mbuf *m = ifq_dequeue(&sppp_intrq)) m_freem(m);
    // Switched off after the units are gone, so an untimeout for the keepalive timer during their
    // deletion still reaches the held slot and not the real timer code.
    tclock.on = false;
    rebooting = 0;
    hz = saved_hz_;
    ppp_debug = 0;
    wan::fixture::TearDown();
  }

  // A serial device of a link kind, and its unit 0 made by the layer.
  pseudo::test_dev *serial_dev(const char *name, uint8_t link, uint32_t mtu = 1500) {
    pseudo::test_dev *d = device(unique(name), mtu);
    // The link kind has to be in place before a unit is added, because the add derives the link
    // type, encapsulation and start state from it.
    d->ifd.ifd_media.ifd_link = link;
    return d;
  }
  // Returns the errno of the add. The out pointer is cleared first, and a unit is recorded for
  // teardown after success alone, so a refused add leaves null and nothing to delete.
  int add_unit(pseudo::test_dev *d, ifl_t **out, uint32_t status = 0, uint32_t subunit = 0) {
    iflconfig_req r{};
    r.ilr_subunit = subunit;
    r.ilr_status = status;
    *out = nullptr;
    int e = sppp_iflconfig(&d->ifd, nullptr, IFOP_ADD, &r, out);
    if (e == 0) made_.emplace_back(&d->ifd, *out);
    return e;
  }
  // A failed add is reported but does not stop the case, and null comes back; callers use the
  // pointer without a check of their own.
  ifl_t *unit_on(uint8_t link, const char *name = "se-1/0/0", uint32_t status = 0) {
    pseudo::test_dev *d = serial_dev(name, link);
    ifl_t *l = nullptr;
    EXPECT_EQ(add_unit(d, &l, status), 0);
    return l;
  }
  // A PPP unit whose daemon opened LCP and the given NCPs.
  ifl_t *opened_ppp(bool ipcp = true, bool ipv6cp = true, bool mplscp = true, bool osinlcp = true) {
    // The states are written straight into the unit, with no negotiation; 1 serves as a state
    // other than opened. The unit's hard-down status is left as the add set it, and input is
    // delivered all the same.
    ifl_t *l = unit_on(SPPP_LINK_PPP);
    struct ppp_ifl *pp = ppp_ifl_of(l);
    pp->pp_lcp_state = PPP_STATE_OPENED;
    pp->pp_ncp_state[PP_NCP_IPCP] = ipcp ? PPP_STATE_OPENED : 1;
    pp->pp_ncp_state[PP_NCP_IPV6CP] = ipv6cp ? PPP_STATE_OPENED : 1;
    pp->pp_ncp_state[PP_NCP_MPLSCP] = mplscp ? PPP_STATE_OPENED : 1;
    pp->pp_ncp_state[PP_NCP_OSINLCP] = osinlcp ? PPP_STATE_OPENED : 1;
    return l;
  }
  // Goes from the unit's device back to the test device around it, which holds only while ifd sits
  // at the very start of test_dev.
  static pseudo::test_dev *dev(ifl_t *l) { return reinterpret_cast<pseudo::test_dev *>(l->ifl_dev); }
  static void input(ifl_t *l, const bytes &b) { sppp_input(l->ifl_dev, packet(b)); }
  static void cisco_in(ifl_t *l, const bytes &b) { ciscohdlc_input(l->ifl_dev, packet(b)); }
  // Calls the software interrupt's handler directly. SLARP messages and PPP control frames wait in
  // sppp_intrq until this runs, while data packets are handed on during input.
  static void drain() { sppp_softintr(nullptr); }
  // The SLARP frames a unit sent.
  static std::vector<bytes> slarps(ifl_t *l) {
    std::vector<bytes> out;
    // Goes through the frames from the first one on each call and keeps the order of sending, so a
    // caller can remember how many it has seen and index from there.
    for (const bytes &f : dev(l)->frames)
      if (f.size() == CISCO_FRAME_LEN && f[2] == 0x80 && f[3] == 0x35) out.push_back(f);
    return out;
  }

  // Units in order of creation, with their device; teardown walks it backwards.
  std::vector<std::pair<ifd_t *, ifl_t *>> made_;
  int saved_hz_ = 0;
};

// ---- the input table ----

struct input_case {
  const char *name;
  bytes frame;
  bool lcp_open, ipcp_open, link_down;
  const char *where;  // "ip", "ip6", "tag", "iso", "daemon" or "" (dropped)
  bytes data;         // what arrives there
  bool unknown;       // counted as an unknown protocol
};

const bytes kIp = {0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
// Puts header octets in front of a payload. Without a second argument the payload is kIp; an empty
// one gives the header octets alone.
bytes with(std::initializer_list<uint8_t> head, const bytes &tail = kIp) {
  bytes b(head);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
// A control message in its shortest form: code 1, identifier 7 and length 4, which covers just
// these four octets.
const bytes kLcp = {1, 7, 0, 4};

// Must stay below kIp and kLcp, which it copies during initialization in order of definition. An
// odd first octet is a whole protocol field, so 0x21 alone reads as 0x0021, while 0x00 needs the
// octet after it. Control frames reach the daemon with their protocol field in front, except LCP
// that came without FF 03.
const input_case kInputCases[] = {
    {"IPv4 behind FF 03", with({0xff, 0x03, 0x00, 0x21}), true, true, false, "ip", kIp, false},
    {"IPv4 without FF 03, one-byte protocol", with({0x21}), true, true, false, "ip", kIp, false},
    {"IPv4 without FF 03, two-byte protocol", with({0x00, 0x21}), true, true, false, "ip", kIp, false},
    {"IPv4 before IPCP opens", with({0xff, 0x03, 0x00, 0x21}), true, false, false, "", {}, false},
    {"IPv4 before LCP opens", with({0xff, 0x03, 0x00, 0x21}), false, true, false, "", {}, false},
    {"IPv4 on a link-down device", with({0xff, 0x03, 0x00, 0x21}), true, true, true, "", {}, false},
    {"IPv6", with({0xff, 0x03, 0x00, 0x57}), true, true, false, "ip6", kIp, false},
    {"MPLS", with({0xff, 0x03, 0x02, 0x81}), true, true, false, "tag", kIp, false},
    {"MPLS multicast, one-byte field", with({0x02, 0x83}), true, true, false, "tag", kIp, false},
    {"OSI with three pad bytes", with({0xff, 0x03, 0x00, 0x23, 0, 0, 0, 0x83, 0x1b}, {}), true, true, false, "iso",
     {0x83, 0x1b}, false},
    {"OSI with no pad", with({0xff, 0x03, 0x00, 0x23, 0x83, 0x1b}, {}), true, true, false, "iso", {0x83, 0x1b}, false},
    {"OSI with four pad bytes", with({0xff, 0x03, 0x00, 0x23, 0, 0, 0, 0, 0x83}, {}), true, true, false, "", {}, false},
    {"LCP behind FF 03", with({0xff, 0x03, 0xc0, 0x21}, kLcp), false, false, false, "daemon",
     with({0xc0, 0x21}, kLcp), false},
    {"LCP without FF 03 still loses two octets", with({0xc0, 0x21}, kLcp), false, false, false, "daemon", kLcp,
     false},
    {"IPCP without FF 03", with({0x80, 0x21}, kLcp), true, false, false, "daemon", with({0x80, 0x21}, kLcp), false},
    {"PAP behind FF 03", with({0xff, 0x03, 0xc0, 0x23}, kLcp), true, false, false, "daemon",
     with({0xc0, 0x23}, kLcp), false},
    {"CHAP, IPV6CP, MPLSCP, OSINLCP", with({0xc2, 0x23}, kLcp), false, false, false, "daemon",
     with({0xc2, 0x23}, kLcp), false},
    {"unknown protocol", with({0xff, 0x03, 0x40, 0x21}), true, true, false, "", {}, true},
    {"unknown protocol before LCP opens", with({0xff, 0x03, 0x40, 0x21}), false, false, false, "", {}, true},
    {"nothing behind the protocol", {0xff, 0x03, 0x00, 0x21}, true, true, false, "", {}, false},
};

TEST_F(sppp, InputTableDeliversQueuesOrDropsEachFrame) {
  for (const input_case &c : kInputCases) {
    SCOPED_TRACE(c.name);
    delivered.clear();
    ether_test_ip_received().clear();
    // Each row gets a unit of its own, so states and bits set for one row do not leak into the
    // next.
    ifl_t *l = opened_ppp(c.ipcp_open);
    struct ppp_ifl *pp = ppp_ifl_of(l);
    if (!c.lcp_open) pp->pp_lcp_state = 1;
    if (c.link_down) l->ifl_dev->ifd_status |= SPPP_LINKDOWN;
    // The rows check the growth of the unknown-protocol counter, so its earlier value is taken
    // before the frame goes in.
    const uint64_t noproto = l->ifl_dev->ifd_noproto;
    input(l, c.frame);
    drain();
    std::vector<delivery> got = delivered;
    // IPv4 arrives in a list of its own that carries no label, so it is given one here. The flags
    // are set to 0 because no row looks at them.
    for (const auto &[rcvif, b] : ether_test_ip_received()) got.push_back({"ip", rcvif, 0, b});
    EXPECT_EQ(l->ifl_dev->ifd_noproto - noproto, c.unknown ? 1u : 0u);
    if (*c.where == '\0') {
      // The message reads got[0], which is sound because gtest evaluates the streamed part on
      // failure, and failure here means the list is not empty.
      EXPECT_TRUE(got.empty()) << got.size() << " delivered to " << got[0].where;
      continue;
    }
    // An assertion here ends the whole case and not just the row, which keeps the lines below from
    // indexing an empty list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].where, c.where);
    EXPECT_EQ(got[0].rcvif, l->ifl_index);
    EXPECT_EQ(got[0].data, c.data);
  }
}

TEST_F(sppp, ShortFramesAndTooManyPadBytesAreLoggedWithTheTimeStampUnderPppDebug) {
  ifl_t *l = opened_ppp();
  ppp_debug = 1;
  tclock.us = 1234 * 1000000LL + 56789;  // 34.056789 of the minute's hundred seconds
  input(l, {0xff, 0x03, 0x00, 0x21});
  // Five zero octets stand before the 0x83, two more than the three that are accepted.
  input(l, with({0xff, 0x03, 0x00, 0x23, 0, 0, 0, 0, 0x83}, {}));
  std::vector<std::string> lines;
  for (const auto &e : kmem::log()) lines.push_back(e.second);
  const std::string name = l->ifl_dev->ifd_name;
  // A dropped frame makes two log entries, the time stamp and then its text, so two frames give
  // four. The stamp keeps the seconds modulo 100: 1234 becomes 34.
  const std::vector<std::string> want = {" 34.056789 ", name + ": sppp  inp (555): packet too small (4).\n",
                                         " 34.056789 ", name + ": sppp ISO inp   : too many pad bytes!\n"};
  EXPECT_EQ(lines, want);
  kmem::log().clear();
  ppp_debug = 0;
  input(l, {0xff, 0x03, 0x00, 0x21});
  EXPECT_TRUE(kmem::log().empty()) << "without ppp_debug nothing is logged";
}

TEST_F(sppp, AFullQueueCountsADropAndARunHandlesFiftyOneFrames) {
  ifl_t *l = opened_ppp();
  ppp_debug = 1;
  // The drop counter belongs to the global queue and is not reset in SetUp, so the case compares
  // against its starting value.
  const uint32_t drops = sppp_intrq.ifq_drops;
  const bytes lcp = with({0xff, 0x03, 0xc0, 0x21}, kLcp);
  // LCP is a control protocol and is queued, so 251 frames without a drain fill the 250 places and
  // overflow by one.
  for (int i = 0; i < 251; i++) input(l, lcp);
  EXPECT_EQ(sppp_intrq.ifq_npkts, 250u) << "the queue holds 250 packets";
  EXPECT_EQ(sppp_intrq.ifq_drops - drops, 1u);
  EXPECT_TRUE(logged(LOG_ERR, std::string(l->ifl_dev->ifd_name) + ": protocol queue overflow\n"));
  ppp_debug = 0;
  drain();
  EXPECT_EQ(delivered.size(), 51u) << "the default limit of 50 lets one run handle 51";
  EXPECT_EQ(rate_exceeded, std::vector<int>{NETISR_PPP});
  // 250 queued less the 51 handled leaves 199, which the next run, with its limit raised, brings
  // to the 250 delivered below.
  EXPECT_EQ(sppp_intrq.ifq_npkts, 199u);
  sppp_max_intr_pkts = 1000;
  drain();
  EXPECT_EQ(delivered.size(), 250u);
  EXPECT_EQ(rate_exceeded.size(), 1u) << "a run that empties the queue is not limited";
  // A frame whose unit went away is dropped, logged under ppp_debug.
  struct mbuf *m = packet(kLcp);
  m->m_pkthdr.rcvif = 99999;
  // Queued by hand, because sppp_input() would give the packet the index of a real unit; 99999
  // belongs to none, so the lookup in the softintr run fails.
  ASSERT_EQ(ifq_enqueue(&sppp_intrq, m), 0);
  ppp_debug = 1;
  drain();
  EXPECT_TRUE(logged(LOG_ERR, "99999: sppp inp: couldn't get ifl!\n"));
}

TEST_F(sppp, AggregateInputCountsLcpAndDeliversDataWhileTheLinkIsUp) {
  ifl_t *l = unit_on(SPPP_LINK_PPP);
  sppp_agg_input(l->ifl_dev, packet(with({0xff, 0x03, 0xc0, 0x21}, kLcp)));
  EXPECT_EQ(l->ifl_dev->ifd_noproto, 1u) << "LCP runs on the member links";
  // The unit came from unit_on(), so neither LCP nor IPCP was opened, and the packet is delivered
  // nevertheless.
  sppp_agg_input(l->ifl_dev, packet(with({0xff, 0x03, 0x00, 0x21})));
  ASSERT_EQ(ether_test_ip_received().size(), 1u) << "no per-protocol state is tested";
  l->ifl_dev->ifd_status |= SPPP_LINKDOWN;
  sppp_agg_input(l->ifl_dev, packet(with({0xff, 0x03, 0x00, 0x21})));
  EXPECT_EQ(ether_test_ip_received().size(), 1u);
}

// ---- units ----

TEST_F(sppp, EachLinkKindGivesItsUnitItsLinkTypeEncapsulationAndStartState) {
  const struct {
    // The request is the status word handed to the add; the other columns are what the unit must
    // show afterwards. Both TCC kinds share link type 20, so their encapsulations, 37 and 38, are
    // what tells them apart.
    uint8_t link;
    uint32_t request;
    uint8_t link_type, encap;
    bool cisco, hard_down;
  } cases[] = {
      {SPPP_LINK_PPP, 0, 4, 17, false, true},
      {SPPP_LINK_PPP, 0x400, 4, 17, false, false},  // a no-PPP mode
      {SPPP_LINK_PPP_TCC, 0, 20, 37, false, true},
      {SPPP_LINK_CISCO, 0, 5, 18, true, false},
      {SPPP_LINK_CISCO_TCC, 0, 20, 38, true, false},
      {17, 0, 4, 17, false, true},  // multilink PPP member links: the plain PPP row
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.link));
    pseudo::test_dev *d = serial_dev("se-2/0/0", c.link);
    ifl_t *l = nullptr;
    ASSERT_EQ(add_unit(d, &l, c.request), 0);
    EXPECT_EQ(l->ifl_link_type, c.link_type);
    EXPECT_EQ(l->ifl_encap, c.encap);
    EXPECT_EQ((ppp_ifl_of(l)->pp_cisco & PP_CISCO_HDLC_MODE) != 0, c.cisco);
    EXPECT_EQ((l->ifl_status & SPPP_HARDDOWN) != 0, c.hard_down);
    EXPECT_TRUE(l->ifl_status & 0x10) << "point-to-point";
    EXPECT_EQ(is_ppp_ifl(l), !c.cisco);
    // A unit in a no-PPP mode takes no keepalive values.
    EXPECT_EQ(ppp_ifl_of(l)->pp_ka_interval, c.request & 0x400 ? 0 : 10);
  }
}

TEST_F(sppp, OnlyUnitZeroOnceAndNotWhileItHasFamilies) {
  pseudo::test_dev *d = serial_dev("se-3/0/0", SPPP_LINK_CISCO);
  ifl_t *l = nullptr, *other = nullptr;
  // Subunit 1 is refused while the device is still empty, which shows that the number itself is
  // the reason and not a unit already there.
  EXPECT_EQ(add_unit(d, &other, 0, 1), EINVAL);
  ASSERT_EQ(add_unit(d, &l), 0);
  EXPECT_EQ(add_unit(d, &other), EEXIST);
  iflconfig_req r{};
  r.ilr_subunit = 1;
  ifl_t *out = nullptr;
  EXPECT_EQ(sppp_iflconfig(&d->ifd, l, IFOP_CHANGE, &r, &out), EINVAL) << "unit 1 whatever the op";
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr;
  ASSERT_EQ(sppp_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  ASSERT_NE(f, nullptr);
  r.ilr_subunit = 0;
  // The IPv4 family added above still hangs on the unit and blocks the delete; TearDown removes
  // the family first for the same reason.
  EXPECT_EQ(sppp_iflconfig(&d->ifd, l, IFOP_DELETE, &r, &out), EISCONN);
  fr.ifr_af = 99;
  EXPECT_EQ(sppp_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), EPFNOSUPPORT);
  EXPECT_EQ(sppp_iflconfig(&d->ifd, l, 9, &r, &out), 0) << "other ops do nothing";
}

TEST_F(sppp, AnMruBelow256FailsTheMtuCheckWithItsLog) {
  ifl_t *l = unit_on(SPPP_LINK_PPP, "se-4/0/0");
  // The MRU of an HDLC-framed PPP line is the device MTU less its 4 header bytes.
  l->ifl_dev->ifd_mtu = 259;
  // 259 less 4 is 255, one short of the 256 minimum; with 260 below, the MRU is exactly 256 and
  // passes. That is why the log names 260 as the smallest MTU.
  EXPECT_FALSE(check_ppp_mtu(l));
  EXPECT_TRUE(logged(LOG_ERR, "check_ppp_mtu: IFD " + std::string(l->ifl_dev->ifd_name) +
                                  " minimum MTU should be atleast 260"));
  l->ifl_dev->ifd_mtu = 260;
  EXPECT_TRUE(check_ppp_mtu(l));
  ifl_t *c = unit_on(SPPP_LINK_CISCO, "se-4/0/1");
  ppp_ifl_of(c)->pp_mru = 1;
  EXPECT_TRUE(check_ppp_mtu(c)) << "Cisco HDLC units have no MRU";
  // A device too small for a 256-octet MRU refuses the unit.
  pseudo::test_dev *small = serial_dev("se-4/0/2", SPPP_LINK_PPP, 200);
  ifl_t *none = nullptr;
  // An MTU of 200 leaves an MRU of 196. The lookup after it shows that the refused add also took
  // its half-made unit away again.
  EXPECT_EQ(add_unit(small, &none), EINVAL);
  EXPECT_EQ(ifl_find(&small->ifd, 0), nullptr) << "nothing left behind";
}

TEST_F(sppp, KeepaliveFailureTakesTheDeviceDownButAMultilinkMembersUnit) {
  ifl_t *l = unit_on(SPPP_LINK_PPP, "se-5/0/0");
  // The same call sets the bit in one of two places: on the device for this plain unit, and on the
  // unit itself for the encapsulation set further down.
  sppp_down(l, SPPP_LINKDOWN);
  EXPECT_TRUE(l->ifl_dev->ifd_status & SPPP_LINKDOWN);
  EXPECT_FALSE(l->ifl_status & SPPP_LINKDOWN);
  sppp_up(l, SPPP_LINKDOWN);
  EXPECT_FALSE(l->ifl_dev->ifd_status & SPPP_LINKDOWN);
  ifl_t *member = unit_on(SPPP_LINK_PPP, "se-5/0/1");
  member->ifl_encap = 12;  // PPP over frame relay: the unit keeps its link state
  sppp_down(member, SPPP_LINKDOWN);
  EXPECT_FALSE(member->ifl_dev->ifd_status & SPPP_LINKDOWN);
  EXPECT_TRUE(member->ifl_status & SPPP_LINKDOWN);
  sppp_up(member, SPPP_LINKDOWN);
  EXPECT_FALSE(member->ifl_status & SPPP_LINKDOWN);
  // Nothing moves while the device is admin down.
  l->ifl_dev->ifd_status |= SPPP_ADMINDOWN;
  // The admin-down bit was set on the device, yet it is the unit's SPPP_DOWN that stays clear: the
  // whole request is dropped.
  sppp_down(l, SPPP_DOWN);
  EXPECT_FALSE(l->ifl_status & SPPP_DOWN);
}

// A dialer unit is not put hard down while its call is being set up or
// torn down; once the call is settled, or on no call at all, it is.
TEST_F(sppp, HardDownWaitsWhileADialersCallIsChanging) {
  for (const uint8_t call : {uint8_t{DIALER_CONNECTING}, uint8_t{DIALER_DISCONNECTING}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(call));
    ifl_t *l = unit_on(SPPP_LINK_PPP, "se-5/1/0");
    dialer_ifl d{};
    d.dl_call_state = call;
    // Kept at 1 for the three values of the call state, so a difference in the result can come
    // from the state alone.
    d.dl_connected = 1;
    l->ifl_dialer = &d;
    // Link kind and interface class are changed together here and put back together below, so the
    // second half differs from the first just in what the device is.
    l->ifl_dev->ifd_media.ifd_link = DIALER_IFD_TYPE;
    l->ifl_dev->ifd_media.ifm_class = DIALER_IFD_TYPE;
    l->ifl_status &= ~SPPP_HARDDOWN;  // as the daemon leaves an opened unit
    sppp_down(l, SPPP_HARDDOWN);
    EXPECT_EQ((l->ifl_status & SPPP_HARDDOWN) != 0, call == 0);
    // The same record on a device that is no dialer does not hold it back.
    l->ifl_status &= ~SPPP_HARDDOWN;
    l->ifl_dev->ifd_media.ifd_link = SPPP_LINK_PPP;
    l->ifl_dev->ifd_media.ifm_class = 0;
    sppp_down(l, SPPP_HARDDOWN);
    EXPECT_NE(l->ifl_status & SPPP_HARDDOWN, 0u);
    // The dialer record lives on this loop's stack, so the unit must let go of it before the scope
    // ends; TearDown still works on the unit later.
    l->ifl_dialer = nullptr;
  }
}

TEST_F(sppp, FlagChangesTakeACiscoUnitDownAndUp) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-6/0/0");
  ASSERT_FALSE(l->ifl_status & (SPPP_HARDDOWN | SPPP_DOWN));
  iflconfig_req r{};
  ifl_t *out = nullptr;
  // Asks for four bits at once. SPPP_HARDDOWN is among them to show that a change request cannot
  // set it.
  r.ilr_status = SPPP_DOWN | SPPP_ADMINDOWN | 0x8000 | SPPP_HARDDOWN;
  ASSERT_EQ(sppp_iflconfig(l->ifl_dev, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(l->ifl_status & (SPPP_DOWN | SPPP_ADMINDOWN | 0x8000 | SPPP_HARDDOWN),
            uint32_t{SPPP_DOWN | SPPP_ADMINDOWN | 0x8000})
      << "a master takes 0x2, 0x4 and 0x8000 only";
  r.ilr_status = 0;
  ASSERT_EQ(sppp_iflconfig(l->ifl_dev, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(l->ifl_status & (SPPP_DOWN | SPPP_ADMINDOWN | 0x8000), 0u);
}

// ---- keepalives ----

TEST_F(sppp, IntervalTenSpacesKeepalivesSevenAndAHalfToTwelveAndAHalfSeconds) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-7/0/0");
  std::vector<int64_t> sent;
  size_t seen = 0;
  const int64_t start = tclock.us;
  while (sent.size() < 40) {
    // Steps of a tenth of a second, so a keepalive is noticed up to that much after it was sent.
    run_seconds(0.1);
    // The peer answers each keepalive, reflecting it.
    const std::vector<bytes> out = slarps(l);
    for (; seen < out.size(); seen++) {
      sent.push_back(tclock.us);
      // Octets 8 to 11 of the sent frame hold the unit's own number; reflecting it keeps the
      // missed count down. The peer's numbers start at 7 and grow by one for each answer.
      cisco_in(l, slarp(CISCO_KEEPALIVE, 7 + static_cast<uint32_t>(seen), be32(&out[seen][8])));
      drain();
    }
    // Forty keepalives at 12.5 seconds take 500 seconds at most, so passing 1000 means they have
    // stopped; without this the loop would not end.
    ASSERT_LT(tclock.us - start, 1000LL * 1000000) << "keepalives stopped";
  }
  const int64_t first = sent[0] - start;
  EXPECT_GE(first, 7500000 - 100000);
  EXPECT_LE(first, 12500000);
  int64_t lo = INT64_MAX, hi = 0;
  for (size_t i = 1; i < sent.size(); i++) {
    lo = std::min(lo, sent[i] - sent[i - 1]);
    hi = std::max(hi, sent[i] - sent[i - 1]);
  }
  // The bounds hold without slack although times are rounded up to the step, because 7.5 and 12.5
  // are multiples of 0.1: keepalives at 7.56 and 15.06 are seen at 7.6 and 15.1, still 7.5 apart.
  EXPECT_GE(lo, 7500000);
  EXPECT_LE(hi, 12500000);
  EXPECT_GT(hi - lo, 1000000) << "the spread is random, not fixed";
  EXPECT_FALSE(l->ifl_dev->ifd_status & SPPP_LINKDOWN);
}

TEST_F(sppp, ASilentPeerIsDeclaredDownAtTheFourthRunOnce) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-8/0/0");
  struct ppp_ifl *pp = ppp_ifl_of(l);
  const std::string warning = std::string(l->ifl_dev->ifd_name) + ".0 down: no keepalive.\n";
  // Set by hand so that the case can see the bit cleared when the keepalives fail.
  l->ifl_dev->ifd_options |= 0x2000;
  // The unit's runs: timer expiries that found it due (the list's first
  // expiry may find nobody due yet).
  int runs = 0;
  while (!(l->ifl_dev->ifd_status & SPPP_LINKDOWN)) {
    const size_t before = slarps(l).size();
    ASSERT_NE(tclock.fn, nullptr) << "the timer stopped";
    run_clock(tclock.due_us);
    // An expiry that sent nothing found the unit not yet due and is not counted as a run.
    if (slarps(l).size() == before) continue;
    ASSERT_EQ(slarps(l).size(), before + 1);
    ASSERT_LT(++runs, 10);
  }
  // The down threshold is 3 by default, and the link goes down on the run that passes it, so three
  // silent runs are let through and the fourth acts.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(pp->pp_missed, 0xffff);
  EXPECT_EQ(count_logged(warning), 1);
  EXPECT_FALSE(l->ifl_dev->ifd_options & 0x2000);
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(tclock.fn, nullptr);
    run_clock(tclock.due_us);
  }
  ASSERT_EQ(pp->pp_missed, 0xffff) << "the count stays at its mark";
  EXPECT_EQ(count_logged(warning), 1) << "logged once";
  // Four runs up to the failure and five more after it, with one keepalive for each.
  EXPECT_EQ(slarps(l).size(), 9u) << "keepalives go on while the link is down";
  // A keepalive that reflects a recent number brings the link back.
  cisco_in(l, slarp(CISCO_KEEPALIVE, 100, pp->pp_myseq));
  drain();
  EXPECT_FALSE(l->ifl_dev->ifd_status & SPPP_LINKDOWN);
  EXPECT_TRUE(logged(LOG_WARNING, std::string(l->ifl_dev->ifd_name) + ".0 up: received keepalive\n"));
}

TEST_F(sppp, KeepaliveValuesTakeTheirDefaultsForZeros) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-9/0/0");
  struct ppp_ifl *pp = ppp_ifl_of(l);
  const struct {
    sppp_ka_values v;
    bool changed;
    uint16_t interval;
    uint8_t up, down;
  } cases[] = {
      {{30, 2, 5}, true, 30, 2, 5},
      {{30, 0, 0}, false, 30, 1, 3},  // thresholds are stored without being reported
      {{0, 0, 0}, true, 10, 1, 3},
      {{-4, 1, 3}, false, 10, 1, 3},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sppp_ka_config_value(l, &c.v), c.changed) << c.v.kv_interval;
    EXPECT_EQ(pp->pp_ka_interval, c.interval);
    EXPECT_EQ(pp->pp_ka_up, c.up);
    EXPECT_EQ(pp->pp_ka_down, c.down);
  }
  EXPECT_FALSE(sppp_ka_config_value(l, nullptr)) << "already at 10";
  pp->pp_ka_interval = 20;
  EXPECT_TRUE(sppp_ka_config_value(l, nullptr));
  EXPECT_EQ(pp->pp_ka_interval, 10);
  // A changed interval re-sorts the unit: its next keepalive within the new spread.
  const sppp_ka_values fast = {2, 1, 3};
  const size_t before = slarps(l).size();
  sppp_ka_config(l->ifl_dev, nullptr, const_cast<sppp_ka_values *>(&fast));
  // By the same quarter either way, 2 seconds spread to between 1.5 and 2.5, so one keepalive must
  // fall in this span. A second could come at 3.0 at the earliest, which makes the count exact.
  run_seconds(2.5);
  EXPECT_EQ(slarps(l).size(), before + 1);
}

TEST_F(sppp, UnitAddTakesTheKeepaliveValuesOfTheDevicesRecordOnlyWhenItHoldsThem) {
  const struct {
    const char *name;
    // The length covers a 12-octet header, the 3-octet name and the 4 octets of values, 19 in all.
    // The values are in memory for the three rows; the last row's length says 18, and that alone
    // makes them not count.
    uint8_t type, len;  // record type and length: a name of 3 octets, then the values
    uint16_t interval;
  } cases[] = {
      {"keepalive record", 23, 12 + 3 + 4, 25},
      {"another record type", 24, 12 + 3 + 4, 10},
      {"values cut off", 23, 12 + 3 + 3, 10},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pseudo::test_dev *d = serial_dev(("se-9/1/" + std::to_string(n++)).c_str(), SPPP_LINK_CISCO);
    alignas(4) uint8_t rec[32] = {};
    // The link-level record: type in the ninth octet, name length in the
    // tenth, the name from the thirteenth.
    rec[0] = c.len;
    rec[8] = c.type;
    rec[9] = 3;
    memcpy(rec + 12, "abc", 3);
    const sppp_ka_values v = {25, 2, 4};
    // The values start at offset 15, right behind the name and on no alignment boundary, so they
    // are copied in and not written through a pointer.
    memcpy(rec + 15, &v, sizeof v);
    d->ifd.ifd_ka_addr = reinterpret_cast<struct sockaddr *>(rec);
    ifl_t *l = nullptr;
    ASSERT_EQ(add_unit(d, &l), 0);
    // The record is local to this pass of the loop, so the device must not keep pointing at it.
    d->ifd.ifd_ka_addr = nullptr;
    EXPECT_EQ(ppp_ifl_of(l)->pp_ka_interval, c.interval);
  }
}

TEST_F(sppp, EchoIdentifiersWrapFrom255To128AndNoEchoBeforeLcpOpens) {
  ifl_t *l = opened_ppp();
  struct ppp_ifl *pp = ppp_ifl_of(l);
  pp->pp_magic = 0x01020304;
  pp->pp_echo_id = 255;  // as the user-space layer starts keepalives
  // The 130 echoes go unanswered, and with the default threshold of 3 the unit would be declared
  // down early; 200 is above the number of runs.
  pp->pp_ka_down = 200;  // no link down in this case
  // The states were written by hand, so the unit has to be put on the keepalive list by hand too;
  // this is what arms the timer the loop relies on.
  sppp_addifl_to_list(l);
  for (int i = 0; i < 130; i++) {
    ASSERT_NE(tclock.fn, nullptr);
    run_clock(tclock.due_us);
  }
  std::vector<int> ids;
  for (const bytes &f : dev(l)->frames) {
    // FF 03 and the protocol C0 21, code 9, the identifier, two octets of length and four of magic
    // number make 12.
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 5), (bytes{0xff, 0x03, 0xc0, 0x21, 9}));
    EXPECT_EQ(bytes(f.begin() + 8, f.end()), (bytes{1, 2, 3, 4})) << "the magic number in network order";
    ids.push_back(f[5]);
  }
  ASSERT_EQ(ids.size(), 130u);
  EXPECT_EQ(ids[0], 128);
  // Stepping on from 255 gives 128, so the identifiers use 128 to 255. That is 128 values: index
  // 127 holds 255 and index 128 starts again at 128.
  EXPECT_EQ(ids[127], 255);
  EXPECT_EQ(ids[128], 128);
  EXPECT_EQ(ids[129], 129);
  pp->pp_lcp_state = 1;
  const uint16_t missed = pp->pp_missed;
  ASSERT_NE(tclock.fn, nullptr);
  run_clock(tclock.due_us);
  EXPECT_EQ(dev(l)->frames.size(), 130u) << "no echo while LCP is not opened";
  EXPECT_EQ(pp->pp_missed, missed + 1) << "the interval is still counted";
}

TEST_F(sppp, NoRunReArmsTheTimerWhileTheSystemReboots) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-10/0/0");
  ASSERT_NE(tclock.fn, nullptr);
  rebooting = 1;
  // Adding the unit has already armed the timer, so the count is taken here and must be the same
  // after the run.
  const int arms = tclock.arms;
  run_clock(tclock.due_us);
  EXPECT_EQ(tclock.fn, nullptr);
  EXPECT_EQ(tclock.arms, arms);
  EXPECT_TRUE(slarps(l).empty());
  EXPECT_TRUE(logged(LOG_DEBUG, "System is rebooting hence returning from"));
}

TEST_F(sppp, AUnitWithNoIntervalYetEndsTheTimersRun) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-10/1/0");
  ppp_ifl_of(l)->pp_ka_interval = 0;
  // Taking the unit off the list and adding it again makes the list place it by its new interval
  // of zero, not by the one it was added with.
  sppp_delifl_from_list(l);
  sppp_addifl_to_list(l);
  ASSERT_NE(tclock.fn, nullptr);
  run_clock(tclock.due_us);  // returns: the unit waits a tenth
  ASSERT_NE(tclock.fn, nullptr);
  // 100000 microseconds is the tenth of a second after which the timer looks at the unit again, so
  // a zero interval does not make it fire without pause.
  EXPECT_EQ(tclock.due_us - tclock.us, 100000);
}

TEST_F(sppp, TheKeepaliveResetLiftsLinkDownAndClearsTheCounts) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-10/2/0");
  struct ppp_ifl *pp = ppp_ifl_of(l);
  ifd_t *d = l->ifl_dev;
  // The last check of each row expects this option word to turn up in the unit's flags, including
  // the row whose reset bits are zero.
  d->ifd_options = 0x0001;
  const struct {
    uint32_t bits;
    bool dev_down, unit_down;
    int result;
    bool counts_cleared;
  } cases[] = {
      {0x4, true, true, 2, false},
      {0x1, true, false, 2, true},
      {0x1, false, false, 0, true},
      {0x0, true, false, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    d->ifd_status = (c.dev_down ? SPPP_LINKDOWN : 0) | SPPP_LOOPBACK;
    if (c.unit_down) l->ifl_status |= SPPP_LINKDOWN | SPPP_HARDDOWN;
    pp->pp_missed = pp->pp_upcount = 2;
    pp->pp_myseq = 77;
    EXPECT_EQ(sppp_reset_ka(d, c.bits), c.result);
    EXPECT_EQ((d->ifd_status & SPPP_LINKDOWN) != 0, c.dev_down && c.bits == 0);
    EXPECT_FALSE(l->ifl_status & (SPPP_LINKDOWN | SPPP_HARDDOWN));
    // Sequence number, missed count and loopback bit are tested together: where the row says true,
    // the three must all be cleared.
    EXPECT_EQ(pp->pp_myseq == 0 && pp->pp_missed == 0 && !(d->ifd_status & SPPP_LOOPBACK), c.counts_cleared);
    EXPECT_EQ(pp->ppp_mflags, 0x0001) << "the device's keepalive option word";
  }
}

// ---- Cisco HDLC ----

TEST_F(sppp, CiscoInputDispatchesByProtocolAndMarksMulticast) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-11/0/0");
  cisco_in(l, with({0x8f, 0x00, 0x08, 0x00}));
  cisco_in(l, with({0x0f, 0x00, 0x08, 0x00}));
  ASSERT_EQ(ether_test_ip_received().size(), 2u);
  EXPECT_EQ(ether_test_ip_received()[0].second, kIp);
  EXPECT_EQ(ether_test_ip_received()[0].first, l->ifl_index);
  EXPECT_TRUE(ether_test_ip_flags()[0] & SPPP_M_LINKMCAST) << "0x8F marks multicast";
  EXPECT_FALSE(ether_test_ip_flags()[1] & SPPP_M_LINKMCAST);
  cisco_in(l, with({0x0f, 0x00, 0x86, 0xdd}));
  cisco_in(l, with({0x0f, 0x00, 0x88, 0x47}));
  // Four header octets and the 0x03 behind them are removed, which leaves the payload starting at
  // 0x83.
  cisco_in(l, with({0x0f, 0x00, 0xfe, 0xfe, 0x03, 0x83, 0x1b}, {}));
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].where, "ip6");
  EXPECT_EQ(delivered[1].where, "tag");
  EXPECT_EQ(delivered[2].where, "iso");
  EXPECT_EQ(delivered[2].data, (bytes{0x83, 0x1b})) << "five octets go before the NLPID";
  ppp_debug = 1;
  cisco_in(l, with({0x0f, 0x00, 0x12, 0x34}));
  EXPECT_EQ(l->ifl_dev->ifd_noproto, 1u);
  EXPECT_TRUE(logged(LOG_ERR, ": cisco inp bad protocol <0x0f 0x00 0x1234>\n"));
  cisco_in(l, {0x0f, 0x00, 0x08, 0x00});
  EXPECT_TRUE(logged(LOG_ERR, ": cisco inp too small (4)\n"));
  // A link-down device takes only SLARP.
  l->ifl_dev->ifd_status |= SPPP_LINKDOWN;
  cisco_in(l, with({0x0f, 0x00, 0x08, 0x00}));
  EXPECT_EQ(ether_test_ip_received().size(), 2u);
  cisco_in(l, slarp(CISCO_KEEPALIVE, 1, 0));
  // The SLARP frame is left in the queue on purpose; its presence there proves that it was
  // accepted on the link-down device, where the IPv4 packet before it was not.
  EXPECT_EQ(sppp_intrq.ifq_npkts, 1u);
  // Port types 30 and 108 count SLARP as unknown.
  l->ifl_dev->ifd_media.ifm_porttype = 30;
  cisco_in(l, slarp(CISCO_KEEPALIVE, 1, 0));
  // One count comes from the 0x1234 frame above and one from this SLARP frame.
  EXPECT_EQ(l->ifl_dev->ifd_noproto, 2u);
}

TEST_F(sppp, StaleReflectedNumbersTakeTheLinkDownAfterDownThresholdPlusOne) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-12/0/0");
  struct ppp_ifl *pp = ppp_ifl_of(l);
  // Fixed by hand, and the clock does not move in this case, so the timer cannot change it:
  // reflecting 97 is 3 behind and stale, reflecting 98 is 2 behind and fresh.
  pp->pp_myseq = 100;
  const std::string msg = std::string(l->ifl_dev->ifd_name) +
                          " down: send=0x00000064/reflected=0x00000061 sequence numbers differ by 3 or more\n";
  for (int i = 1; i <= 4; i++) {
    // The peer's own numbers run from 501 and so stay clear of 100, the unit's number; a match
    // would be taken for a looped line.
    cisco_in(l, slarp(CISCO_KEEPALIVE, 500 + i, 97));
    drain();
    EXPECT_EQ((l->ifl_dev->ifd_status & SPPP_LINKDOWN) != 0, i == 4) << i;
  }
  EXPECT_EQ(count_logged(msg), 1);
  // Two behind is still fresh.
  ifl_t *m = unit_on(SPPP_LINK_CISCO, "se-12/0/1");
  ppp_ifl_of(m)->pp_myseq = 100;
  for (int i = 0; i < 6; i++) {
    cisco_in(m, slarp(CISCO_KEEPALIVE, 500 + i, 98));
    drain();
  }
  EXPECT_FALSE(m->ifl_dev->ifd_status & SPPP_LINKDOWN);
}

TEST_F(sppp, ALoopedLineIsFlaggedAtTheSecondOwnKeepaliveAndARealPeerClearsIt) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-13/0/0");
  struct ppp_ifl *pp = ppp_ifl_of(l);
  const std::string msg = std::string(l->ifl_dev->ifd_name) + ": loopback suspected: shutting down\n";
  for (int i = 0; i < 2; i++) {
    pp->pp_myseq++;  // as the timer does before it sends
    // Built as the unit's own keepalive would look, with its own number first. One such frame is
    // tolerated, since sppp_max_loop_cnt is 1, and the second raises the loopback bit.
    cisco_in(l, slarp(CISCO_KEEPALIVE, pp->pp_myseq, pp->pp_peerseq));
    drain();
    EXPECT_EQ((l->ifl_dev->ifd_status & SPPP_LOOPBACK) != 0, i == 1) << i;
  }
  EXPECT_TRUE(l->ifl_dev->ifd_status & SPPP_LINKDOWN);
  EXPECT_EQ(count_logged(msg), 1);
  // 0x5555 is not the unit's number, so the frame cannot be its own, and the number it reflects is
  // current; one frame clears both bits.
  cisco_in(l, slarp(CISCO_KEEPALIVE, 0x5555, pp->pp_myseq));
  drain();
  EXPECT_FALSE(l->ifl_dev->ifd_status & SPPP_LOOPBACK) << "a real peer clears it";
  EXPECT_FALSE(l->ifl_dev->ifd_status & SPPP_LINKDOWN);
}

TEST_F(sppp, WithKeepalivesOffOneKeepaliveBringsTheDeviceUp) {
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-14/0/0");
  ppp_ifl_of(l)->ppp_mflags |= PPP_MFLAG_NOKEEPALIVE;
  l->ifl_dev->ifd_status |= SPPP_LINKDOWN | SPPP_LOOPBACK;
  // The number it reflects, 0, does not matter here: with keepalives off, arrival alone is enough.
  cisco_in(l, slarp(CISCO_KEEPALIVE, 1, 0));
  drain();
  EXPECT_EQ(l->ifl_dev->ifd_status & (SPPP_LINKDOWN | SPPP_LOOPBACK), 0u);
}

TEST_F(sppp, AnAddressRequestIsAnsweredWithAnAddressWhoseHostPartIsOneOrTwo) {
  const struct {
    uint32_t addr;
    uint16_t plen;
    bool answered;
    uint32_t mask;
  } cases[] = {
      {ip(10, 1, 1, 1), 30, true, 0xfffffffc},
      {ip(10, 1, 2, 2), 24, true, 0xffffff00},
      {ip(10, 1, 3, 5), 24, false, 0},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plen);
    ifl_t *l = unit_on(SPPP_LINK_CISCO, ("se-15/0/" + std::to_string(n++)).c_str());
    iffconfig_req fr{};
    fr.ifr_af = AF_INET;
    iff_t *f = nullptr;
    ASSERT_EQ(sppp_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
    pseudo::addr_req r;
    r.local = c.addr;
    r.locallen = 32;
    // Addresses from ip() are in network order, so the mask is converted before the two are
    // combined. The unanswered row lists no mask and takes 0xffffff00, which fits its /24.
    r.dst = c.addr & htonl(c.mask != 0 ? c.mask : 0xffffff00);
    r.dstlen = c.plen;
    r.plen = c.plen;
    ASSERT_EQ(address(in_sppp_ifarequest, f, r), 0);
    // Drops whatever the unit sent up to here, so the count below covers just the reply to the
    // request.
    dev(l)->frames.clear();
    ppp_debug = 1;
    cisco_in(l, slarp(CISCO_ADDR_REQ, 0, 0));
    drain();
    const std::vector<bytes> out = slarps(l);
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(be32(&out[0][4]), uint32_t{CISCO_ADDR_REPLY});
      // be32() yields host order while the table keeps the address in network order, hence the
      // conversion.
      EXPECT_EQ(be32(&out[0][8]), ntohl(c.addr));
      EXPECT_EQ(be32(&out[0][12]), c.mask);
    } else {
      EXPECT_TRUE(logged(LOG_DEBUG, ": CISCO_ADDR_REQ: no addr configured.\n"));
    }
  }
  ifl_t *bare = unit_on(SPPP_LINK_CISCO, "se-15/1/0");
  cisco_in(bare, slarp(CISCO_ADDR_REQ, 0, 0));
  drain();
  EXPECT_TRUE(logged(LOG_DEBUG, ": cisco inp addr req: IP not configured.\n"));
}

TEST_F(sppp, DeleteSendsFiveOutOfSequenceKeepalivesAndShortMessagesAreIgnored) {
  pseudo::test_dev *d = serial_dev("se-16/0/0", SPPP_LINK_CISCO);
  ifl_t *l = nullptr;
  ASSERT_EQ(add_unit(d, &l), 0);
  ppp_debug = 1;
  // Eleven octets of message body without the four-octet HDLC header, given straight to the
  // message handler and not through the queue.
  struct mbuf *m = packet({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0});
  sppp_cisco_input(l, m);
  // The handler leaves the mbuf with its caller, so the case has to free it.
  m_freem(m);
  EXPECT_TRUE(logged(LOG_ERR, ": cisco inp bad packet length (11).\n"));
  EXPECT_EQ(ppp_ifl_of(l)->pp_ka_rcvd, 0u);
  d->frames.clear();
  iflconfig_req r{};
  ifl_t *out = nullptr;
  ASSERT_EQ(sppp_iflconfig(&d->ifd, l, IFOP_DELETE, &r, &out), 0);
  // The unit is gone and was the only one recorded, so teardown has nothing left to look for.
  made_.clear();
  ASSERT_EQ(d->frames.size(), 5u);
  for (const bytes &f : d->frames) {
    EXPECT_EQ(be32(&f[4]), uint32_t{CISCO_KEEPALIVE});
    // An own number of 0 together with a reflected 0xffffffff is what marks these five as out of
    // sequence.
    EXPECT_EQ(be32(&f[8]), 0u);
    EXPECT_EQ(be32(&f[12]), 0xffffffffu);
    EXPECT_EQ(f[16] << 8 | f[17], 0xffff) << "reliability";
  }
  EXPECT_TRUE(d->mflags[0] & SPPP_M_LINKCTL) << "sent as link control";
  EXPECT_EQ(ifl_find(&d->ifd, 0), nullptr);
}

TEST_F(sppp, TsharkDecodesTheKeepalivesAndAddressRepliesAsSlarp) {
  if (!wan::have_tshark()) GTEST_SKIP() << "tshark is not installed: the decode has no peer";
  ifl_t *l = unit_on(SPPP_LINK_CISCO, "se-17/0/0");
  sppp_cisco_send(l, CISCO_KEEPALIVE, 0x11, 0x22);
  sppp_cisco_send(l, CISCO_ADDR_REPLY, 0x0a010101, 0xfffffffc);
  wan::decoded d = wan::tshark_decode(104, slarps(l), "-e chdlc.protocol -e slarp.ptype -e slarp.mysequence "
                                                     "-e slarp.yoursequence -e slarp.address -e slarp.netmask");
  // In the first row 0x11 and 0x22 come back as 17 and 34 with the address columns empty. In the
  // second row the same two words are read as an address and a mask, and the sequence columns are
  // empty.
  EXPECT_EQ(d.fields, "0x8035\t2\t17\t34\t\t\n0x8035\t1\t\t\t10.1.1.1\t255.255.255.252\n");
  EXPECT_EQ(d.expert, "");
}

}  // namespace
