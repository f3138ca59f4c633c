// Network software interrupts on one booted hosted kernel: the "net"
// software interrupt thread and the netdaemon are the kernel's own. Init is
// this binary's program; it calls one row of the system-call table that
// registers handlers on netisr numbers no protocol uses, queues packets
// to them and sleeps while the real threads serve them, printing what each
// step saw. Handlers record who ran them (the caller, "net" or the
// netdaemon) and may charge CPU ticks to their runner, as a busy protocol
// would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot_in_process.h"
#include "imgact_hosted.h"
#include "machine/atomic.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kChecks = 210, kEnd = 211;
constexpr int kAllDone = 42;
// Numbers no protocol registers.
constexpr int kNumA = 12, kNumB = 13, kNumUnused = 14;

// ---- the kernel side ----

struct runs {
  int by_caller, by_net, by_daemon;
};
runs seen[NETISR_MAX];
struct proc *caller;
int charge;  // CPU ticks each handler call costs its runner

template <int N>
void handler(struct mbuf *m) {
  struct proc *p = curthread->td_proc;
  if (p == caller) seen[N].by_caller++;
  else if (strcmp(p->p_comm, "netdaemon") == 0) seen[N].by_daemon++;
  else seen[N].by_net++;
  if (charge != 0) {
    mtx_lock_spin(&sched_lock);
    p->p_sticks += static_cast<uint64_t>(charge);
    mtx_unlock_spin(&sched_lock);
  }
  if (m != nullptr) m_freem(m);
}

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int set_int(const char *name, int v) {
  return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

struct mbuf *packet(int len) {
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  m->m_pkthdr.len = len;
  return m;
}

int sleeper;
void nap(int ticks) { (void)tsleep(&sleeper, PZERO, "nwait", ticks); }

// Sleeps until nothing is marked for "net" or the netdaemon and q is empty.
void settle(struct ifqueue *q) {
  for (int i = 0; i < 5000; i++) {
    nap(1);
    if (netisr == 0 && netdaemon_isr == 0 && (q == nullptr || q->ifq_npkts == 0)) return;
  }
  result("settle_timed_out", 1);
}

void init_queue(struct ifqueue *q, const char *name) {
  *q = {};
  mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
  q->ifq_maxlen = 1u << 30;
  q->ifq_maxpkts = 100000;
  q->ifq_rate = 1000;
}

// A flood queued while Giant keeps the handler's threads off it, then
// served: who handled how many.
runs flood(int num, struct ifqueue *q, int packets) {
  seen[num] = {};
  mtx_lock(&Giant);
  for (int i = 0; i < packets; i++) (void)netisr_queue(num, packet(60));
  mtx_unlock(&Giant);
  settle(q);
  return seen[num];
}

// "slept N ticks" of the netdaemon's log lines, space-separated.
std::string sleep_logs;

int run_checks(struct thread *td, void *) {
  caller = td->td_proc;
  static struct ifqueue qa, qb;
  init_queue(&qa, "test_a");
  init_queue(&qb, "test_b");

  // No queue: refused and counted as a drop, queued or dispatched.
  netisr_register(kNumA, handler<kNumA>, nullptr, 0);
  u_int drops = isrstat.isrs_drop;
  result("noqueue_queue", netisr_queue(kNumA, packet(60)));
  netisr_dispatch(kNumA, packet(60));
  result("noqueue_drops", static_cast<long>(isrstat.isrs_drop - drops));

  // Byte and packet limits, each on its own; Giant keeps "net" from
  // draining the queue in between.
  netisr_register(kNumA, handler<kNumA>, &qa, 0);
  struct {
    const char *name;
    uint32_t maxlen, maxpkts;
    int lens[3];
  } limits[] = {{"bytes", 1000, 100, {600, 600, 10}}, {"packets", 1u << 30, 2, {10, 10, 10}}};
  for (auto &l : limits) {
    qa.ifq_maxlen = l.maxlen;
    qa.ifq_maxpkts = l.maxpkts;
    qa.ifq_drops = 0;
    mtx_lock(&Giant);
    int refused = 0, last = 0;
    for (int len : l.lens) {
      int e = netisr_queue(kNumA, packet(len));
      if (e != 0) refused++, last = e;
    }
    mtx_unlock(&Giant);
    settle(&qa);
    char name[40];
    snprintf(name, sizeof name, "limit_%s_error", l.name);
    result(name, last);
    snprintf(name, sizeof name, "limit_%s_refused", l.name);
    result(name, refused);
    snprintf(name, sizeof name, "limit_%s_drops", l.name);
    result(name, qa.ifq_drops);
  }
  qa.ifq_maxlen = 1u << 30;
  qa.ifq_maxpkts = 100000;

  // Direct dispatch: only an MP-safe row with net.isr.direct runs in the
  // caller; the others are deferred to "net".
  netisr_register(kNumB, handler<kNumB>, &qb, NETISR_MPSAFE);
  result("mpsafe_kept", static_cast<long>(netisrs[kNumB].ni_flags & NETISR_MPSAFE));
  for (int direct : {1, 0}) {
    (void)set_int("net.isr.direct", direct);
    for (int num : {kNumA, kNumB}) {
      seen[num] = {};
      u_int directed = isrstat.isrs_directed;
      netisr_dispatch(num, packet(60));
      settle(num == kNumA ? &qa : &qb);
      char name[40];
      snprintf(name, sizeof name, "direct%d_%s", direct, num == kNumA ? "giant" : "mpsafe");
      result(name, seen[num].by_caller * 100 + seen[num].by_net * 10 +
                       static_cast<long>(isrstat.isrs_directed - directed));
    }
  }

  // Rate-limited floods: "net" handles ifq_rate + 1 packets a pass; the rest
  // goes to the netdaemon, unless it is disabled or the number is below
  // its priority.
  netisr_register(kNumA, handler<kNumA>, &qa, NETISR_RATELIMIT);
  netisr_register(NETISR_TNP, handler<NETISR_TNP>, &qa, NETISR_RATELIMIT);
  qa.ifq_rate = 3;
  runs r = flood(kNumA, &qa, 10);
  result("rate_net", r.by_net);
  result("rate_daemon", r.by_daemon);
  result("rate_left", static_cast<long>(netratelimit & (1u << kNumA)));
  (void)set_int("net.netdaemon_enabled", 0);
  r = flood(kNumA, &qa, 10);
  result("disabled_net", r.by_net);
  result("disabled_daemon", r.by_daemon);
  (void)set_int("net.netdaemon_enabled", 1);
  r = flood(NETISR_TNP, &qa, 10);
  result("tnp_net", r.by_net);
  result("tnp_daemon", r.by_daemon);
  netisr_unregister(NETISR_TNP);

  // A marked number nobody registered.
  atomic_set_int(&netisr, 1u << kNumUnused);
  legacy_setsoftnet();
  settle(nullptr);

  // The netdaemon over its run limit: one packet a pass, each costing two
  // ticks, so every pass ends in a one-tick "ratelimit" sleep; the log
  // comes at the first calm pass and then only after 500 more sleeps.
  (void)set_int("net.netdaemon_maxrun", 1);
  qa.ifq_rate = 0;
  charge = 2;
  const int floods[] = {600, 300, 300};
  for (int i = 0; i < 3; i++) {
    u_int before = netdaemon_stats[NETISR_MAX];
    r = flood(kNumA, &qa, floods[i]);
    char name[40];
    snprintf(name, sizeof name, "sleeps_%d", i);
    result(name, static_cast<long>(netdaemon_stats[NETISR_MAX] - before));
    snprintf(name, sizeof name, "sleeps_total_%d", i);
    result(name, static_cast<long>(netdaemon_stats[NETISR_MAX]));
  }
  charge = 0;
  (void)set_int("net.netdaemon_maxrun", 100);
  char stats[2048];
  size_t len = sizeof stats;
  int e = kernel_sysctlbyname(td, "net.netdaemon_stats", stats, &len, nullptr, 0, nullptr, 0);
  if (e == 0) fprintf(stderr, "STATS %.30s\n", strstr(stats, "Rate limited") ? strstr(stats, "Rate limited") : "?");

  // The MP-safe switch: off, a registration loses the bit; the warnings
  // once start-up has passed the point of no return.
  (void)set_int("debug.mpsafenet", 0);
  netisr_register(kNumB, handler<kNumB>, &qb, NETISR_MPSAFE);
  result("mpsafe_off_flags", static_cast<long>(netisrs[kNumB].ni_flags));
  (void)set_int("debug.mpsafenet", 1);
  net_warn_not_mpsafe("testproto");
  net_warn_not_mpsafe("otherproto");
  (void)set_int("debug.mpsafenet", 0);

  netisr_unregister(kNumA);
  netisr_unregister(kNumB);
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void netisr_init_main() {
  usys::call(kChecks, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("netisrtest", netisr_init_main);
  sysent[kChecks] = {0 | SYF_MPSAFE, run_checks, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(netisr_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside: one boot for the whole binary ----

TEST(NetisrBoot, QueuesLimitsDispatchAndTheNetdaemon) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted netisrtest\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  // MP-safe rows exist only with the switch on from the start.
  const testboot::run r = testboot::boot(root, {"debug.mpsafenet=1"});
  testboot::remove_image(root);
  const std::string &c = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << c;
  EXPECT_EQ(r.result("settle_timed_out"), -12345) << c;
  {
    SCOPED_TRACE("missing queues and limits");
    EXPECT_EQ(r.result("noqueue_queue"), ENXIO) << c;
    EXPECT_EQ(r.result("noqueue_drops"), 2) << c;
    for (const char *l : {"bytes", "packets"}) {
      SCOPED_TRACE(l);
      EXPECT_EQ(r.result((std::string("limit_") + l + "_error").c_str()), ENOBUFS) << c;
      EXPECT_EQ(r.result((std::string("limit_") + l + "_refused").c_str()), 1) << c;
      EXPECT_EQ(r.result((std::string("limit_") + l + "_drops").c_str()), 1) << c;
    }
  }
  {
    SCOPED_TRACE("direct dispatch: caller*100 + net*10 + directed");
    EXPECT_EQ(r.result("mpsafe_kept"), NETISR_MPSAFE) << c;
    EXPECT_EQ(r.result("direct1_mpsafe"), 101) << c;
    EXPECT_EQ(r.result("direct1_giant"), 10) << c;
    EXPECT_EQ(r.result("direct0_mpsafe"), 10) << c;
    EXPECT_EQ(r.result("direct0_giant"), 10) << c;
  }
  {
    SCOPED_TRACE("rate-limited passes");
    EXPECT_EQ(r.result("rate_net"), 4) << c;
    EXPECT_EQ(r.result("rate_daemon"), 6) << c;
    EXPECT_EQ(r.result("rate_left"), 0) << c;
    EXPECT_EQ(r.result("disabled_net"), 10) << c;
    EXPECT_EQ(r.result("disabled_daemon"), 0) << c;
    EXPECT_EQ(r.result("tnp_net"), 10) << c;
    EXPECT_EQ(r.result("tnp_daemon"), 0) << c;
    EXPECT_NE(c.find("netisr_proc_isr: unregistered isr 14.\n"), std::string::npos) << c;
  }
  {
    SCOPED_TRACE("the netdaemon's rate-limit sleeps and their log");
    // All but the first packet of a flood (served by "net") are served by a
    // netdaemon pass that ends in a one-tick sleep.
    for (int i = 0; i < 3; i++) {
      const int packets = i == 0 ? 600 : 300;
      const int n = r.result(("sleeps_" + std::to_string(i)).c_str());
      EXPECT_GE(n, packets - 1) << i;
      EXPECT_LE(n, packets) << i;
    }
    const int total = r.result("sleeps_total_2");
    EXPECT_NE(c.find("STATS Rate limited\t" + std::to_string(total) + " ticks\n"), std::string::npos) << c;
    // Logged after the first flood, not after the second (fewer than 500
    // sleeps since), again after the third.
    std::string logs;
    for (size_t at = 0; (at = c.find("netdaemon: excessive interrupt rate, slept ", at)) != std::string::npos; at++)
      logs += c.substr(at + 43, c.find(' ', at + 43) - at - 43) + " ";
    EXPECT_EQ(logs, std::to_string(r.result("sleeps_total_0")) + " " + std::to_string(total) + " ") << c;
  }
  {
    SCOPED_TRACE("the MP-safe switch");
    EXPECT_EQ(r.result("mpsafe_off_flags"), 0) << c;
    EXPECT_NE(c.find("WARNING: Network stack Giant-free, but testproto requires Giant.\n"
                     "    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n"
                     "WARNING: Network stack Giant-free, but otherproto requires Giant.\n"),
              std::string::npos)
        << c;
  }
}

}  // namespace
