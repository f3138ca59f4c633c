// Network software interrupts: queue limits, dispatch, the "net" pass with
// its rate limit, hand-over to the netdaemon and back, the netdaemon's
// rate-limit sleeps and their log, and the MP-safe switch. The software
// interrupt's scheduling and the daemon's sleeps are recorded (ld --wrap of
// swi_sched, tsleep and wakeup); the daemon's passes run on the test thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "sys/pcpu.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "vm/kmem_test_util.h"

namespace {

// These recorders collect what the kernel code asked of the scheduler. The wrappers below only
// write to them, so a queued packet stays queued until a test calls swi_net or netdaemon_pass
// itself. SetUp empties them before each test.
int swi_scheds;
struct sleep_call {
  std::string wmesg;
  int pri, timo;
};
std::vector<sleep_call> sleeps;
std::vector<void *> wakeups;

}  // namespace

extern "C" void __wrap_swi_sched(void *, int) { swi_scheds++; }
// Returns 0 at once, like a normal wakeup, so netdaemon_pass comes back to the test instead of
// blocking. The message is copied into a std::string and therefore must not be null.
extern "C" int __wrap_tsleep(void *, int pri, const char *wmesg, int timo) {
  sleeps.push_back({wmesg, pri, timo});
  return 0;
}
extern "C" void __wrap_wakeup(void *chan) { wakeups.push_back(chan); }

namespace {

// The process and thread that SetUp makes current. p_sticks is not reset between tests or passes,
// so a run limit can only be judged by how much it grows within one pass.
struct proc p;
struct thread td;

// What handlers saw.
std::vector<int> handled;  // packet lengths, -1 for a NULL call
// Overwritten by each handler call, so it tells only about the last one.
bool giant_held;
// Cost of one handler call in ticks, charged to p so that a pass can be driven over
// netdaemon_maxrun without real time passing.
int ticks_per_call;

// Owns the packet: the length is read before m_freem, and a packet not freed here would fail the
// mbuf count in TearDown.
void handler(mbuf *m) {
  handled.push_back(m != nullptr ? m->m_pkthdr.len : -1);
  giant_held = mtx_owned(&Giant);
  p.p_sticks += static_cast<uint64_t>(ticks_per_call);
  if (m != nullptr) m_freem(m);
}

// Sets only the length in the packet header and attaches no data, which is enough because the byte
// limit is tested against this length.
mbuf *packet(int len) {
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m->m_pkthdr.len = len;
  return m;
}

class netisr_test : public ::testing::Test {
 protected:
  ifqueue q{};
  // Mbuf count at the end of SetUp; TearDown compares against it. A test that calls SetUp again
  // gets a new baseline, so it must have released its packets by then.
  uint32_t mbufs_at_start;
  void SetUp() override {
    // sched_lock is global and outlives the fixture, so it is initialised only if that has not
    // happened yet.
    if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN);
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    mtx_init(&q.ifq_mtx, "test_inq", nullptr, MTX_DEF);
    q.ifq_maxlen = 1000000;
    q.ifq_maxpkts = 1000;
    q.ifq_rate = 500;
    swi_scheds = 0;
    sleeps.clear();
    wakeups.clear();
    handled.clear();
    ticks_per_call = 0;
    netisr = netdaemon_isr = netratelimit = 0;
    // With the priority at NETISR_MAX no number is handed to the netdaemon; this is also the value
    // that net.netdaemon_enabled=0 sets.
    netdaemon_prio = NETISR_MAX;
    netdaemon_wchan = 0;
    netisr_direct = 0;
    debug_mpsafenet = 0;
    isrstat = {};
    memset(netdaemon_stats, 0, sizeof netdaemon_stats);
    kmem::log().clear();
    mbufs_at_start = mbstat.ms_mbufs;
  }
  void TearDown() override {
    // Goes over all numbers, registered or not. It has to come first: unregistering frees packets
    // still in q, which must happen before the queue's mutex is destroyed and the mbufs are
    // counted.
    for (int i = 0; i < NETISR_MAX; i++) netisr_unregister(i);
    mtx_destroy(&q.ifq_mtx);
    EXPECT_EQ(mbstat.ms_mbufs, mbufs_at_start) << "every packet was freed once";
  }
};

TEST_F(netisr_test, QueueLimitsAndMissingQueues) {
  netisr_register(NETISR_ARP, handler, nullptr, 0);
  EXPECT_EQ(netisr_queue(NETISR_ARP, packet(60)), ENXIO);
  EXPECT_EQ(isrstat.isrs_drop, 1u);
  // Dispatch gives no error back, so the refusal shows only in the drop counter. Neither refused
  // packet is freed here; the count in TearDown checks that the kernel code did it.
  netisr_dispatch(NETISR_ARP, packet(60));
  EXPECT_EQ(isrstat.isrs_drop, 2u);
  EXPECT_EQ(isrstat.isrs_count, 1u);

  // The limits are compared with what is already queued, before the new packet is added. With
  // maxlen 1000, the second 600 is accepted at 600 bytes and brings the queue to 1200; only then
  // is the 10 refused. In the last case 100 + 899 = 999 still lets the 1 in.
  struct {
    const char *name;
    uint32_t maxlen, maxpkts;
    std::vector<int> lens;
    std::vector<int> results;
  } cases[] = {
      {"byte limit with few packets", 1000, 100, {600, 600, 10}, {0, 0, ENOBUFS}},
      {"packet limit with few bytes", 1000000, 2, {10, 10, 10}, {0, 0, ENOBUFS}},
      {"under both", 1000, 3, {100, 899, 1}, {0, 0, 0}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    q.ifq_maxlen = c.maxlen;
    q.ifq_maxpkts = c.maxpkts;
    q.ifq_drops = 0;
    netisr_register(NETISR_IP, handler, &q, 0);
    int drops = 0;
    for (size_t i = 0; i < c.lens.size(); i++) {
      EXPECT_EQ(netisr_queue(NETISR_IP, packet(c.lens[i])), c.results[i]) << i;
      if (c.results[i] != 0) drops++;
    }
    EXPECT_EQ(q.ifq_drops, static_cast<uint32_t>(drops));
    EXPECT_EQ(netisr & (1u << NETISR_IP), 1u << NETISR_IP);
    netisr_unregister(NETISR_IP);  // frees what is queued
    EXPECT_EQ(q.ifq_head, nullptr);
    EXPECT_EQ(q.ifq_len, 0);
    EXPECT_EQ(q.ifq_npkts, 0u);
    EXPECT_EQ(netisrs[NETISR_IP].ni_queue, nullptr);
  }
}

TEST_F(netisr_test, DequeueReportsANegativeByteCount) {
  netisr_register(NETISR_IP, handler, &q, 0);
  ASSERT_EQ(netisr_queue(NETISR_IP, packet(60)), 0);
  q.ifq_len = 20;  // a producer that counted fewer bytes than it queued
  mbuf *m = nullptr;
  std::string out = kernel_output([&] { m = ifq_dequeue(&q); });
  // 20 - 60 = -40. The packet is handed out and counted off all the same, so the test has to free
  // it.
  EXPECT_EQ(out, "ifq_len? -40");
  EXPECT_EQ(q.ifq_npkts, 0u);
  // Makes the byte count match the empty queue again before TearDown unregisters the row.
  q.ifq_len = 0;
  m_freem(m);
}

TEST_F(netisr_test, DirectDispatchOnlyForMpSafeRows) {
  struct {
    int mpsafenet, direct, flags;
    bool direct_call;
  } cases[] = {
      {1, 1, NETISR_MPSAFE, true},
      {1, 0, NETISR_MPSAFE, false},
      {1, 1, 0, false},
      {0, 1, NETISR_MPSAFE, false},  // the switch off drops the MP-safe bit
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.mpsafenet) + std::to_string(c.direct) + std::to_string(c.flags));
    // Must be set before netisr_register, which strips the MP-safe bit at registration when the
    // switch is off.
    debug_mpsafenet = c.mpsafenet;
    netisr_direct = c.direct;
    netisr_register(NETISR_IP, handler, &q, c.flags);
    EXPECT_EQ(netisrs[NETISR_IP].ni_flags, c.mpsafenet ? static_cast<uint32_t>(c.flags) : 0u);
    handled.clear();
    isrstat = {};
    netisr_dispatch(NETISR_IP, packet(77));
    // A deferred packet leaves handled empty because no software interrupt runs here;
    // netisr_unregister below frees it from the queue.
    EXPECT_EQ(handled, c.direct_call ? std::vector<int>{77} : std::vector<int>{});
    EXPECT_EQ(isrstat.isrs_directed, c.direct_call ? 1u : 0u);
    EXPECT_EQ(isrstat.isrs_deferred, c.direct_call ? 0u : 1u);
    netisr_unregister(NETISR_IP);
  }
}

TEST_F(netisr_test, SoftwareInterruptRunsMarkedNumbersLowestFirst) {
  netisr_register(NETISR_IP, handler, &q, 0);
  ifqueue q6{};
  mtx_init(&q6.ifq_mtx, "ip6", nullptr, MTX_DEF);
  q6.ifq_maxlen = q6.ifq_maxpkts = 100;
  // A self-draining row is called once with NULL and its packet is left in q6, since this handler
  // does not drain the queue.
  netisr_register(NETISR_IPV6, handler, &q6, NETISR_SELFDRAIN);
  netisr_register(NETISR_ARP, handler, nullptr, 0);
  EXPECT_EQ(netisr_queue(NETISR_IPV6, packet(6)), 0);
  EXPECT_EQ(netisr_queue(NETISR_IP, packet(1)), 0);
  EXPECT_EQ(netisr_queue(NETISR_IP, packet(2)), 0);
  // One request per queued packet, even for the second IP packet, whose number was already marked.
  EXPECT_EQ(swi_scheds, 3);
  netisr |= 1u << NETISR_ARP | 1u << 13;  // a producer with its own queue; an unregistered number
  std::string out = kernel_output([] { swi_net(nullptr); });
  EXPECT_EQ(netisr, 0u);
  // IPv6 was queued first, yet the IP packets come first: the pass goes by number, not by arrival.
  EXPECT_EQ(handled, (std::vector<int>{1, 2, -1, -1})) << "ip drains, ipv6 drains itself, arp has no queue";
  EXPECT_TRUE(giant_held) << "rows that are not MP-safe run under Giant";
  EXPECT_EQ(isrstat.isrs_swi_count, 4u);
  EXPECT_NE(out.find("netisr_proc_isr: unregistered isr 13.\n"), std::string::npos) << out;
  // Frees the packet left in q6 and detaches the queue, which is a local variable; TearDown would
  // otherwise reach it after it is gone.
  netisr_unregister(NETISR_IPV6);
  mtx_destroy(&q6.ifq_mtx);
}

// A flood on a rate-limited row: the pass stops after ifq_rate + 1 packets
// and the rest goes to the netdaemon, unless the number stays with "net".
TEST_F(netisr_test, RateLimitedPassesAndTheNetdaemon) {
  // Numbers below prio stay with the software interrupt: a prio of 2 lets IP move but not TNP, and
  // NETISR_MAX keeps both.
  struct {
    const char *name;
    int num, prio;
    bool to_daemon;
  } cases[] = {
      {"ip with the netdaemon enabled", NETISR_IP, 2, true},
      {"ip with the netdaemon disabled", NETISR_IP, NETISR_MAX, false},
      {"tnp never moves", NETISR_TNP, 2, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh marks, records and statistics, because the one before leaves some of
    // them set.
    SetUp();
    q.ifq_rate = 3;
    netdaemon_prio = c.prio;
    netdaemon_wchan = 1;
    netisr_register(c.num, handler, &q, NETISR_RATELIMIT);
    for (int i = 0; i < 10; i++) ASSERT_EQ(netisr_queue(c.num, packet(100 + i)), 0);
    // Forgets the ten requests made by queueing, so that the count checked below comes from the
    // pass alone.
    swi_scheds = 0;
    swi_net(nullptr);
    EXPECT_EQ(handled, (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(q.ifq_npkts, 6u);
    EXPECT_EQ(netratelimit, 1u << c.num);
    if (c.to_daemon) {
      EXPECT_EQ(netdaemon_isr, 1u << c.num);
      EXPECT_EQ(netisr, 0u);
      EXPECT_EQ(wakeups, std::vector<void *>{&netdaemon_wchan});
      // While rate-limited, new packets go to the netdaemon too.
      EXPECT_EQ(netisr_queue(c.num, packet(1)), 0);
      EXPECT_EQ(netisr, 0u);
      // The netdaemon clears the mark before each run; the run that finds
      // more than the rate marks it again and the same pass goes on.
      netdaemon_wchan = 0;
      handled.clear();
      netdaemon_pass();
      // Seven packets are waiting: the six left over and the one just queued. The first run takes
      // rate + 1 = 4 (104 to 107) and marks the number again; the second takes the remaining 3,
      // which is within the rate, so the limit is lifted. That makes two runs in the statistics.
      EXPECT_EQ(handled, (std::vector<int>{104, 105, 106, 107, 108, 109, 1}));
      EXPECT_EQ(netdaemon_stats[c.num], 2u);
      EXPECT_EQ(q.ifq_npkts, 0u);
      EXPECT_EQ(netratelimit, 0u);
      EXPECT_EQ(netdaemon_isr, 0u);
      // The single sleep is the wait for work: a timeout of 0 means it lasts until a wakeup.
      ASSERT_EQ(sleeps.size(), 1u);
      EXPECT_EQ(sleeps[0].wmesg, "sleep");
      EXPECT_EQ(sleeps[0].pri, 160);
      EXPECT_EQ(sleeps[0].timo, 0);
      EXPECT_EQ(netisr_queue(c.num, packet(1)), 0);
      EXPECT_EQ(netisr, 1u << c.num) << "back with the software interrupt";
    } else {
      EXPECT_EQ(netdaemon_isr, 0u);
      EXPECT_EQ(netisr, 1u << c.num);
      EXPECT_EQ(swi_scheds, 1) << "the pass rescheduled itself";
    }
    netisr_unregister(c.num);
  }
}

TEST_F(netisr_test, NetdaemonSleepsWhenItRunsTooLongAndLogsOncePer500) {
  netdaemon_maxrun = 100;
  ticks_per_call = 60;
  netisr_register(NETISR_ARP, handler, nullptr, 0);
  netisr_register(NETISR_IP, handler, nullptr, 0);
  netisr_register(NETISR_ISO, handler, nullptr, 0);
  // None of these rows has a queue, so each marked number costs exactly one handler call with
  // NULL.
  netdaemon_isr = 1u << NETISR_ARP | 1u << NETISR_IP | 1u << NETISR_ISO;
  netdaemon_pass();  // 60 ticks, 120: over the limit after the second
  EXPECT_EQ(handled.size(), 2u);
  EXPECT_EQ(netdaemon_isr, 1u << NETISR_ARP);
  // The slot past the last number holds the ticks slept for rate limiting, not handler calls.
  EXPECT_EQ(netdaemon_stats[NETISR_MAX], 1u);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].wmesg, "ratelimit");
  EXPECT_EQ(sleeps[0].timo, 1);
  EXPECT_TRUE(kmem::log().empty());
  // The ARP call left over now costs nothing, so this pass stays within the limit and may log.
  ticks_per_call = 0;
  netdaemon_pass();  // within the limit: the line once, then the wait for work
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0], std::make_pair(LOG_WARNING, std::string("netdaemon: excessive interrupt rate, slept 1 ticks")));
  EXPECT_EQ(sleeps.back().wmesg, "sleep");

  // Each of the n passes makes one call of 101 ticks against a limit of 100, and so adds one
  // rate-limit sleep. The closing pass has no work and is calm, which is when the log line can
  // appear.
  auto burst = [&](int n) {
    for (int i = 0; i < n; i++) {
      ticks_per_call = 101;
      netdaemon_isr = 1u << NETISR_IP;
      netdaemon_pass();
    }
    ticks_per_call = 0;
    netdaemon_pass();
  };
  burst(500);  // 501 sleeps: not past 1 + 500
  EXPECT_EQ(kmem::log().size(), 1u);
  // The 502nd sleep exceeds 1 + 500, counted from the total at the last log line, so the second
  // line is due.
  burst(1);
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[1].second, "netdaemon: excessive interrupt rate, slept 502 ticks");

  // No limit: never a rate-limit sleep.
  netdaemon_maxrun = 0;
  ticks_per_call = 1000;
  size_t before = netdaemon_stats[NETISR_MAX];
  netdaemon_isr = 1u << NETISR_IP;
  netdaemon_pass();
  EXPECT_EQ(netdaemon_stats[NETISR_MAX], before);
  // SetUp does not restore this limit, so later tests would inherit the 0.
  netdaemon_maxrun = 100;
}

// Goes through the sysctl rather than the variable, so that what a setting triggers is tested too,
// such as net.netdaemon_enabled changing netdaemon_prio.
int set(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

TEST_F(netisr_test, SettingsAndStatistics) {
  EXPECT_EQ(set("net.netdaemon_enabled", 0), 0);
  EXPECT_EQ(netdaemon_prio, NETISR_MAX);
  // A nonzero value other than 1 also counts as enabled.
  EXPECT_EQ(set("net.netdaemon_enabled", 7), 0);
  EXPECT_EQ(netdaemon_prio, 2);
  EXPECT_EQ(set("debug.mpsafenet", 1), 0);
  EXPECT_EQ(debug_mpsafenet, 1);
  netdaemon_stats[NETISR_MAX] = 9;
  netdaemon_stats[NETISR_IP] = 4;
  char text[2048];
  size_t len = sizeof text;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.netdaemon_stats", text, &len, nullptr, 0, nullptr, 0), 0);
  std::string s(text);
  // rfind with position 0 can match only at the start, so this checks the beginning of the text
  // and leaves the rest open.
  EXPECT_EQ(s.rfind("\nRate limited\t9 ticks\nNetisr hptimer handler\t0 calls\nNetisr tnp handler\t0 calls\n"
                    "Netisr ip handler\t4 calls\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("Netisr bridge handler\t0 calls\n"), std::string::npos);
  uint32_t v;
  // The earlier call stored the length of the text in len, so it must be set again for the
  // integer.
  len = sizeof v;
  isrstat.isrs_queued = 5;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.isr.queued", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 5u);
}

// The order of steps matters: until net_mpsafe_toolate has run, a warning forces the switch to 0;
// afterwards it only prints and the switch stays at 1. SetUp does not undo that call.
TEST_F(netisr_test, MpSafeSwitchWarnings) {
  std::string out = kernel_output([] { net_warn_not_mpsafe("early"); });
  EXPECT_EQ(out, "") << "nothing while the switch is off";
  debug_mpsafenet = 1;
  out = kernel_output([] { net_warn_not_mpsafe("ppp"); });
  EXPECT_EQ(out, "WARNING: debug.mpsafenet forced to 0 as ppp requires Giant\n");
  EXPECT_EQ(debug_mpsafenet, 0);
  bootverbose = 1;
  out = kernel_output([] { net_mpsafe_toolate(nullptr); });
  EXPECT_EQ(out, "WARNING: MPSAFE network stack disabled, expect reduced performance.\n");
  bootverbose = 0;
  debug_mpsafenet = 1;
  // Two protocols are named in a row to show that the hint about the option is printed only with
  // the first warning.
  out = kernel_output([] {
    net_warn_not_mpsafe("isdn");
    net_warn_not_mpsafe("atm");
  });
  EXPECT_EQ(out,
            "WARNING: Network stack Giant-free, but isdn requires Giant.\n"
            "    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n"
            "WARNING: Network stack Giant-free, but atm requires Giant.\n");
  EXPECT_EQ(debug_mpsafenet, 1);
}

}  // namespace
