// Network software interrupts and the network daemon. Input paths queue a
// packet and mark its netisr number; the "net" software interrupt runs the
// marked handlers. A rate-limited handler that keeps finding more than its
// per-pass share is handed to the netdaemon, a kernel process that runs it
// at lower urgency and sleeps a tick whenever it has used too much CPU.

#include "net/netisr.h"

#include "machine/atomic.h"
#include "net/if_queue.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Moves received packets from input paths to numbered protocol handlers. netisr_dispatch and
// netisr_queue put a packet on its row's queue, then schedule() sets a bit in netisr or
// netdaemon_isr; swi_net or netdaemon_pass takes the bit and calls netisr_proc_isr, which drains
// the queue. A handler over its rate sets its bit in netratelimit, which steers later marks to the
// netdaemon until the daemon next serves that number. Rows must be registered before packets
// arrive, since a row without a queue drops them.
struct netisr_row netisrs[NETISR_MAX];
// Indexed by netisr number, so the order must follow the NETISR_ defines: slot 16 is "mfr" for
// NETISR_MFR. The statistics handler prints every slot, so none may be left null.
const char *const netisrname[NETISR_MAX] = {
    "hptimer", "tnp",  "ip",    "ipv6", "iso",   "arp",   "ppp",       "lmi",       "oam",   "tag",    "atm",
    "autoconfigure", "ns", "ccitt", "atalk", "ipx", "mfr", "vpls", "lacp", "isdn", "pppoe", "clnp", "sna",
    "stp", "ethoamlfm", "ethoamcfm", "modem", "l2prot", "usb", "vccp", "bridge", "bridge"};

volatile u_int netisr;         // work for the "net" software interrupt
volatile u_int netdaemon_isr;  // work for the netdaemon (under Giant)
volatile u_int netratelimit;   // numbers served by the netdaemon (under Giant)
// Lowest number the netdaemon may serve. NETISR_MAX means none, as every number is below it.
int netdaemon_prio = NETISR_MAX;
// Both a flag and the sleep address: nonzero only around the netdaemon's idle sleep.
int netdaemon_wchan;
struct isrstat isrstat;
u_int netdaemon_stats[NETISR_MAX + 1];
int netisr_direct;
TUNABLE_INT("net.isr.direct", &netisr_direct);
int netdaemon_enabled = 1;
int netdaemon_maxrun = 100;
int debug_mpsafenet;

namespace {

constexpr int kNetdaemonPri = 160;
constexpr u_int kSleepLogStep = 500;
constexpr int kRateSleeps = NETISR_MAX;  // netdaemon_stats slot of the one-tick sleeps

void *net_ih;
bool mpsafe_toolate;
bool mpsafe_hinted;
struct proc *netdaemon_proc;

// Held unless the network stack runs without Giant.
struct giant_unless_mpsafe {
  // Remembers the choice made at construction, so the destructor unlocks only what was locked even
  // if debug_mpsafenet changes in between.
  bool held;
  explicit giant_unless_mpsafe(bool needed) : held(needed) {
    if (held) mtx_lock(&Giant);
  }
  ~giant_unless_mpsafe() {
    if (held) mtx_unlock(&Giant);
  }
};

void to_netdaemon(int num) {
  giant_unless_mpsafe g(debug_mpsafenet == 0);
  // The bit is set before the wakeup, so the daemon finds the work once it runs.
  atomic_set_int(&netdaemon_isr, 1u << num);
  if (netdaemon_wchan) wakeup(&netdaemon_wchan);
}

// Marks num for whoever serves it now.
void schedule(int num) {
  // With netdaemon_prio 2, numbers 0 and 1 stay with the software interrupt even when
  // rate-limited; number 2 and up move over only while their netratelimit bit is set.
  if (num < netdaemon_prio || (netratelimit & (1u << num)) == 0) {
    atomic_set_int(&netisr, 1u << num);
    legacy_setsoftnet();
  } else {
    to_netdaemon(num);
  }
}

int enqueue(int num, struct ifqueue *q, struct mbuf *m) {
  // The packet is consumed either way: queued, or freed here with ENOBUFS, so callers must not
  // touch it afterwards.
  if (ifq_enqueue(q, m) != 0) {
    q->ifq_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  schedule(num);
  return 0;
}

uint64_t cpu_ticks() {
  mtx_lock_spin(&sched_lock);
  struct proc *p = curthread->td_proc;
  uint64_t t = p->p_uticks + p->p_sticks;
  mtx_unlock_spin(&sched_lock);
  return t;
}

// Moved forward after each sleep, so the limit applies to the CPU time used since then.
uint64_t run_base;       // CPU ticks at the netdaemon's last sleep
u_int sleeps_logged_to;  // the next log waits until the sleep count passes this

}  // namespace

// ---- registration and queueing -------------------------------------------

extern "C" void netisr_register(int num, netisr_t *handler, struct ifqueue *q, int flags) {
  KASSERT(num >= 0 && num < NETISR_MAX, ("netisr_register: bad isr number %d", num));
  uint32_t f = static_cast<uint32_t>(flags);
  // The global setting is applied once, at registration: with debug_mpsafenet off, the row loses
  // the flag and its handler runs under Giant.
  if (!debug_mpsafenet) f &= ~NETISR_MPSAFE;
  netisrs[num] = {handler, q, f};
}

extern "C" void netisr_unregister(int num) {
  struct netisr_row *ni = &netisrs[num];
  // The handler goes first and the queue pointer last. Later packets are dropped for want of a
  // queue, and a bit still pending only prints the unregistered message.
  ni->ni_handler = nullptr;
  if (ni->ni_queue != nullptr) {
    while (struct mbuf *m = ifq_dequeue(ni->ni_queue)) m_freem(m);
    ni->ni_queue = nullptr;
  }
}

extern "C" void netisr_dispatch(int num, struct mbuf *m) {
  struct netisr_row *ni = &netisrs[num];
  isrstat.isrs_count++;
  if (ni->ni_queue == nullptr) {
    isrstat.isrs_drop++;
    m_freem(m);
    return;
  }
  // Direct dispatch runs the handler in the caller's context without taking Giant, hence the
  // demand for NETISR_MPSAFE.
  if (netisr_direct && (ni->ni_flags & NETISR_MPSAFE)) {
    isrstat.isrs_directed++;
    ni->ni_handler(m);
    return;
  }
  isrstat.isrs_deferred++;
  (void)enqueue(num, ni->ni_queue, m);
}

extern "C" int netisr_queue(int num, struct mbuf *m) {
  struct netisr_row *ni = &netisrs[num];
  if (ni->ni_queue == nullptr) {
    isrstat.isrs_drop++;
    m_freem(m);
    return ENXIO;
  }
  isrstat.isrs_queued++;
  return enqueue(num, ni->ni_queue, m);
}

extern "C" void legacy_setsoftnet(void) { swi_sched(net_ih, 0); }

extern "C" void netisr_schedule(int num) { schedule(num); }

extern "C" void netisr_rate_exceeded(int num) {
  // The limit bit is set before the number is handed on, so packets queued from now on follow the
  // same route.
  atomic_set_int(&netratelimit, 1u << num);
  if (num < netdaemon_prio) {
    atomic_set_int(&netisr, 1u << num);
    legacy_setsoftnet();
  } else {
    to_netdaemon(num);
  }
}

// ---- the "net" software interrupt ------------------------------------------

extern "C" void swi_net(void *) {
  u_int bits;
  do {
    // Reads and clears the word as one step: if another bit is set between the read and the swap,
    // the swap fails and the loop reads again, so no mark is lost.
    bits = netisr;
  } while (!atomic_cmpset_int(&netisr, bits, 0));
  for (int num; bits != 0; bits &= ~(1u << num)) {
    // ffs counts from 1 and finds the lowest bit, so low numbers run first: bits 0x24 run 2, then
    // 5.
    num = ffs(static_cast<int>(bits)) - 1;
    isrstat.isrs_swi_count++;
    netisr_proc_isr(num);
  }
}

extern "C" void netisr_proc_isr(int num) {
  struct netisr_row *ni = &netisrs[num];
  if (ni->ni_handler == nullptr) {
    printf("netisr_proc_isr: unregistered isr %d.\n", num);
    return;
  }
  // The "net" interrupt arrives without Giant, so it is taken per handler here and dropped on
  // every return path.
  giant_unless_mpsafe g((ni->ni_flags & NETISR_MPSAFE) == 0);
  struct ifqueue *q = ni->ni_queue;
  // Such a handler gets no packet and no counting; it reports an overrun itself through
  // netisr_rate_exceeded.
  if (q == nullptr || (ni->ni_flags & NETISR_SELFDRAIN)) {
    ni->ni_handler(nullptr);
    return;
  }
  for (u_int count = 0;;) {
    struct mbuf *m = ifq_dequeue(q);
    if (m == nullptr) return;
    ni->ni_handler(m);
    // Counted after the packet is handled: with ifq_rate 10, the eleventh packet ends the pass.
    // What is still queued waits for the pass that netisr_rate_exceeded marks.
    if ((ni->ni_flags & NETISR_RATELIMIT) && ++count > q->ifq_rate) {
      netisr_rate_exceeded(num);
      return;
    }
  }
}

extern "C" void start_netisr(void *) {
  if (swi_add(nullptr, "net", swi_net, nullptr, SWI_NET, INTR_MPSAFE, &net_ih) != 0) panic("start_netisr");
}
SYSINIT(start_netisr, SI_SUB_SOFTINTR, SI_ORDER_FIRST, start_netisr, nullptr);

// ---- the netdaemon -------------------------------------------------------

extern "C" void netdaemon_pass(void) {
  bool over = false;
  while (netdaemon_isr != 0) {
    int num = ffs(static_cast<int>(netdaemon_isr)) - 1;
    // Both bits are cleared before the handler runs, so work that arrives meanwhile is marked
    // afresh. The number goes back to the software interrupt unless the handler overruns again.
    atomic_clear_int(&netdaemon_isr, 1u << num);
    atomic_clear_int(&netratelimit, 1u << num);
    netisr_proc_isr(num);
    netdaemon_stats[num]++;
    // With the default of 100, the 101st tick since the last sleep ends the round. A limit of 0 or
    // less turns the check off.
    if (netdaemon_maxrun > 0 && cpu_ticks() - run_base > static_cast<uint64_t>(netdaemon_maxrun)) {
      over = true;
      break;
    }
  }
  if (over) {
    netdaemon_stats[kRateSleeps]++;
    // Sleeps one tick so that other processes get the CPU. Bits left in netdaemon_isr are picked
    // up by the next round.
    tsleep(&netdaemon_stats[kRateSleeps], kNetdaemonPri, "ratelimit", 1);
    run_base = cpu_ticks();
    return;
  }
  // Reached only by a round that stayed within its limit. The first sleep is logged at count 1 and
  // sets the mark to 501, so the next message waits for count 502.
  if (netdaemon_stats[kRateSleeps] > sleeps_logged_to) {
    kern_log(LOG_WARNING, "netdaemon: excessive interrupt rate, slept %d ticks",
             static_cast<int>(netdaemon_stats[kRateSleeps]));
    sleeps_logged_to = netdaemon_stats[kRateSleeps] + kSleepLogStep;
  }
  if (netdaemon_isr == 0) {
    netdaemon_wchan = 1;
    // A timeout of 0 sleeps until to_netdaemon wakes this address.
    tsleep(&netdaemon_wchan, kNetdaemonPri, "sleep", 0);
    netdaemon_wchan = 0;
    run_base = cpu_ticks();
  }
}

extern "C" void netdaemon(void) {
  mtx_lock(&Giant);
  // Work is steered to the daemon from here on, once its process is running; until then the
  // initial NETISR_MAX keeps everything with the software interrupt.
  if (netdaemon_enabled) netdaemon_prio = 2;
  run_base = cpu_ticks();
  for (;;) netdaemon_pass();
}

namespace {
const struct kproc_record netdaemon_kp = {"netdaemon", netdaemon, &netdaemon_proc};
}  // namespace

extern "C" void start_netdaemon(void *) {
  // Read once at start-up: turning direct dispatch off later does not start the process.
  if (!netisr_direct) kproc_start(&netdaemon_kp);
}
SYSINIT(start_netdaemon, SI_SUB_KTHREAD_LATE, SI_ORDER_FIRST, start_netdaemon, nullptr);

// ---- the MP-safe switch ----------------------------------------------------

extern "C" void net_warn_not_mpsafe(const char *component) {
  if (!debug_mpsafenet) return;
  // Once start-up has passed net_mpsafe_toolate the setting is no longer forced: each such
  // component gets a warning, and the hint is printed once. Before that, the first caller switches
  // the whole stack to Giant.
  if (mpsafe_toolate) {
    printf("WARNING: Network stack Giant-free, but %s requires Giant.\n", component);
    if (!mpsafe_hinted) {
      printf("    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n");
      mpsafe_hinted = true;
    }
    return;
  }
  debug_mpsafenet = 0;
  printf("WARNING: debug.mpsafenet forced to 0 as %s requires Giant\n", component);
}

extern "C" void net_mpsafe_toolate(void *) {
  mpsafe_toolate = true;
  if (!debug_mpsafenet && bootverbose) printf("WARNING: MPSAFE network stack disabled, expect reduced performance.\n");
}
SYSINIT(net_mpsafe_toolate, SI_SUB_SETTINGS, SI_ORDER_ANY, net_mpsafe_toolate, nullptr);

// ---- settings ------------------------------------------------------------

static int sysctl_netdaemon_enabled(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_int(oidp, &netdaemon_enabled, 0, req);
  // A plain read has no new value and stops here, so the priority changes only on a write. Numbers
  // already marked for the daemon are still served by it after a switch to 0.
  if (error != 0 || req->newptr == nullptr) return error;
  netdaemon_prio = netdaemon_enabled ? 2 : NETISR_MAX;
  return 0;
}

static int sysctl_netdaemon_stats(SYSCTL_HANDLER_ARGS) {
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SB_AUTOEXTEND);
  sbuf_printf(sb, "\nRate limited\t%d ticks\n", static_cast<int>(netdaemon_stats[kRateSleeps]));
  for (int i = 0; i < NETISR_MAX; i++)
    sbuf_printf(sb, "Netisr %s handler\t%d calls\n", netisrname[i], static_cast<int>(netdaemon_stats[i]));
  sbuf_finish(sb);
  // The extra byte sends the terminating NUL along with the text.
  int error = SYSCTL_OUT(req, sbuf_data(sb), static_cast<size_t>(sbuf_len(sb)) + 1);
  sbuf_delete(sb);
  return error;
}

SYSCTL_NODE(_net, OID_AUTO, isr, CTLFLAG_RW, nullptr, "netisr counters");
SYSCTL_INT(_net_isr, OID_AUTO, direct, CTLFLAG_RW, &netisr_direct, 0, "enable direct dispatch");
SYSCTL_UINT(_net_isr, OID_AUTO, count, CTLFLAG_RD, &isrstat.isrs_count, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, directed, CTLFLAG_RD, &isrstat.isrs_directed, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, deferred, CTLFLAG_RD, &isrstat.isrs_deferred, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, queued, CTLFLAG_RD, &isrstat.isrs_queued, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, drop, CTLFLAG_RD, &isrstat.isrs_drop, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, swi_count, CTLFLAG_RD, &isrstat.isrs_swi_count, 0, "");
SYSCTL_PROC(_net, OID_AUTO, netdaemon_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_netdaemon_enabled, "I",
            "");
SYSCTL_INT(_net, OID_AUTO, netdaemon_maxrun, CTLFLAG_RW, &netdaemon_maxrun, 0, "");
SYSCTL_PROC(_net, OID_AUTO, netdaemon_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_netdaemon_stats, "A",
            "");
SYSCTL_INT(_debug, OID_AUTO, mpsafenet, CTLFLAG_RW, &debug_mpsafenet, 0, "Enable/disable MPSAFE network support");
TUNABLE_INT("debug.mpsafenet", &debug_mpsafenet);
