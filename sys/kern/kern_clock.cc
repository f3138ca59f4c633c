// The periodic clocks: hardclock advances ticks, winds the timecounters and
// starts softclock; statclock charges CPU time; profclock samples the
// program counter of profiled code.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/gmon.h"
#include "sys/interrupt.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/kse.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

#include "machine/clock.h"
#include "vm/vm_map.h"

namespace {
constexpr int kItimerVirtual = 1, kItimerProf = 2;
}

int stathz;
int profhz;
// Profiling ticks per statistics tick, set once by initclocks with an integer division.
int psratio;
int profprocs;
uint32_t cp_time[CPUSTATES];
// Statistics ticks left until statclock panics; 0 means the watchdog is off.
int wdog_countdown;
// Optional hook, called by statclock with the interrupted frame before sched_lock is taken; null
// when unused.
void (*rtl_cpu_usage_ptr)(struct clockframe *frame);

// The machine's timer code (cpu_initclocks) chooses the rates: with the
// i8254 stathz stays 0 and statistics are driven from hardclock; the local
// APIC timer sets stathz and profhz.

extern "C" void initclocks(void *) {
  // Must run first, because the lines below work from the rates it leaves in stathz and profhz.
  cpu_initclocks();
  int i = stathz != 0 ? stathz : hz;
  if (profhz == 0) profhz = i;
  // With both rates left at 0, profhz becomes hz and the ratio is 1; with stathz 128 and profhz
  // 1024 it would be 8.
  psratio = profhz / i;
}
SYSINIT(clocks, SI_SUB_CLOCKS, SI_ORDER_FIRST, initclocks, nullptr);

// Runs down the interval timers of the interrupted process by one tick. An expiry only sets a
// pending flag and asks for an AST, so the signal is raised later, outside the clock interrupt.
// P_SA processes are left out here.
extern "C" void hardclock_process(struct clockframe *frame) {
  struct thread *td = curthread;
  if (td == nullptr || td->td_proc == nullptr) return;
  struct proc *p = td->td_proc;
  mtx_lock_spin(&sched_lock);
  if ((p->p_flag & P_SA) == 0) {
    // The virtual timer moves only when the tick interrupted user mode; the profiling timer below
    // moves in kernel mode too.
    if (CLKF_USERMODE(frame) && timevalisset(&p->p_timer[kItimerVirtual].it_value) &&
        itimerdecr(&p->p_timer[kItimerVirtual], tick) == 0) {
      p->p_sflag |= PS_ALRMPEND;
      td->td_flags |= TDF_ASTPENDING;
    }
    if (timevalisset(&p->p_timer[kItimerProf].it_value) && itimerdecr(&p->p_timer[kItimerProf], tick) == 0) {
      p->p_sflag |= PS_PROFPEND;
      td->td_flags |= TDF_ASTPENDING;
    }
  }
  mtx_unlock_spin(&sched_lock);
}

extern "C" void hardclock(struct clockframe *frame) {
  hardclock_process(frame);
  tc_ticktock();
  // No separate statistics clock exists in this case, so both run at hz from here.
  if (stathz == 0) {
    profclock(frame);
    statclock(frame);
  }
  bool need_softclock = false;
  if (callwheel == nullptr) {  // no callout was ever armed
    // softticks moves along with ticks, so no backlog of ticks builds up for softclock before the
    // wheel exists.
    softticks = ++ticks;
    return;
  }
  mtx_lock_spin(&callout_lock);
  ticks++;
  // The low bits of ticks pick the bucket: with a mask of 255, tick 258 looks at bucket 2. An
  // empty bucket needs no softclock, but softticks may be advanced here only if softclock had
  // already caught up to the previous tick; otherwise it still has earlier buckets to visit.
  if (callwheel[ticks & callwheelmask].cb_first != nullptr)
    need_softclock = true;
  else if (softticks + 1 == ticks)
    ++softticks;
  mtx_unlock_spin(&callout_lock);
  // Scheduled after callout_lock is dropped, so that spin lock is not held across swi_sched.
  if (need_softclock) swi_sched(softclock_ih, 0);
}

// Converts a time to a tick count, rounding up and adding one because the current tick is already
// partly over. With hz 100 and tick 10000, 25000 us gives (25000 + 9999) / 10000 + 1 = 4, and a
// zero time gives 1. The result is at least 1, and times too long for an int become 0x7fffffff.
extern "C" int tvtohz(struct timeval *tv) {
  int32_t sec = static_cast<int32_t>(tv->tv_sec);
  int32_t usec = static_cast<int32_t>(tv->tv_usec);
  // Borrows a second for a negative microsecond part: 1 s and -1 us become 0 s and 999999 us.
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
  int32_t t;
  if (sec < 0) {
    t = 1;
  } else if (sec <= 2147) {
    // Up to 2147 s the sum in microseconds stays near 2.15e9, which fits 32 unsigned bits, so no
    // 64-bit division is needed.
    t = static_cast<int32_t>((static_cast<uint32_t>(sec) * 1000000u + static_cast<uint32_t>(usec) +
                              static_cast<uint32_t>(tick) - 1u) /
                                 static_cast<uint32_t>(tick) +
                             1u);
  } else if (sec > 0x7fffffff / hz) {
    // From here on sec * hz would not fit in an int; with hz 100 this starts at 21474837 s.
    t = 0x7fffffff;
  } else {
    // Unsigned: a sum past 2^31 wraps to a negative count, made the longest below.
    t = static_cast<int32_t>(static_cast<uint32_t>(sec) * static_cast<uint32_t>(hz) +
                             static_cast<uint32_t>((usec + tick - 1) / tick) + 1u);
  }
  if (t < 0) t = 0x7fffffff;
  return t;
}

// profprocs counts the processes with P_PROFIL set, so the faster clock is started only by the
// first of them. A process already profiled, or one whose profiling is being stopped, is not
// counted again.
extern "C" void startprofclock(struct proc *p) {
  if (p->p_flag & (P_STOPPROF | P_PROFIL)) return;
  mtx_lock_spin(&sched_lock);
  p->p_flag |= P_PROFIL;
  if (++profprocs == 1) cpu_startprofclock();
  mtx_unlock_spin(&sched_lock);
}

extern "C" void stopprofclock(struct proc *p) {
  if ((p->p_flag & P_PROFIL) == 0) return;
  // Waits until no thread is inside a profiling update. P_STOPPROF keeps startprofclock out
  // meanwhile. msleep drops p_mtx while asleep, so the caller must hold it.
  if (p->p_profthreads != 0) {
    p->p_flag |= P_STOPPROF;
    while (p->p_profthreads != 0) msleep(&p->p_profthreads, &p->p_mtx, 104, "stopprof", 0);
    p->p_flag &= ~P_STOPPROF;
  }
  // Checked again because another thread may have stopped profiling during the sleep; without this
  // profprocs would be decremented twice.
  if ((p->p_flag & P_PROFIL) == 0) return;
  mtx_lock_spin(&sched_lock);
  p->p_flag &= ~P_PROFIL;
  if (--profprocs == 0) cpu_stopprofclock();
  mtx_unlock_spin(&sched_lock);
}

namespace {
// The memory integrals of the resource usage, in kilobytes per statistics
// tick, and the largest resident size seen.
void charge_rusage(struct proc *p) {
  // A process without statistics or an address space has nothing to charge.
  if (p == nullptr || p->p_stats == nullptr || p->p_vmspace == nullptr) return;
  struct rusage *ru = &p->p_stats->p_ru;
  struct vmspace *vm = p->p_vmspace;
  constexpr int32_t kKbPerPage = PAGE_SIZE / 1024;
  // Sizes are in pages, so with 4096-byte pages a text of 10 pages adds 40 on each tick. Dividing
  // the sum by the number of ticks gives an average size.
  ru->ru_ixrss += vm->vm_tsize * kKbPerPage;
  ru->ru_idrss += vm->vm_dsize * kKbPerPage;
  ru->ru_isrss += vm->vm_ssize * kKbPerPage;
  int32_t rss = static_cast<int32_t>(vmspace_resident_count(vm)) * kKbPerPage;
  if (ru->ru_maxrss < rss) ru->ru_maxrss = rss;
}
}  // namespace

extern "C" void statclock(struct clockframe *frame) {
  if (rtl_cpu_usage_ptr != nullptr) rtl_cpu_usage_ptr(frame);
  struct pcpu *pc = __curpcpu();
  struct thread *td = pc->pc_curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  mtx_lock_spin(&sched_lock);
  int slot;
  if (CLKF_USERMODE(frame)) {
    if (p != nullptr) p->p_uticks++;
    if (p != nullptr && (p->p_flag & P_SA)) thread_statclock(1);
    slot = (p != nullptr && p->p_nice > 0) ? CP_NICE : CP_USER;
  } else if (td != nullptr && ((td->td_pflags & TDP_ITHREAD) || td->td_intr_nesting_level > 1)) {
    if (p != nullptr) p->p_iticks++;
    slot = CP_INTR;
  } else {
    if (td != nullptr) td->td_sticks++;
    if (p != nullptr) p->p_sticks++;
    if (p != nullptr && (p->p_flag & P_SA)) thread_statclock(0);
    // The idle thread's ticks still count as system ticks of its thread and process; only the CPU
    // state differs.
    slot = (td != nullptr && td == pc->pc_idlethread) ? CP_IDLE : CP_SYS;
  }
  cp_time[slot]++;
  pc->pc_cp_time[slot]++;
  // The first test keeps a disarmed counter at 0 instead of letting it wrap; a counter of 1 panics
  // on this tick.
  if (wdog_countdown != 0 && --wdog_countdown == 0) panic("Loss of soft watchdog");
  if (td != nullptr) sched_clock(td);
  charge_rusage(p);
  mtx_unlock_spin(&sched_lock);
}

extern "C" void profclock(struct clockframe *frame) {
  if (CLKF_USERMODE(frame)) {
    // A process waiting for its vfork child is not charged.
    struct thread *td = curthread;
    struct proc *p = td != nullptr ? td->td_proc : nullptr;
    if (p != nullptr && (p->p_flag & P_PROFIL) && (p->p_flag & P_PPWAIT) == 0)
      addupc_intr(td, CLKF_PC(frame), 1);
  } else {
    // Kernel samples go to the kernel's own profile, whichever process was running.
    kmcount(CLKF_PC(frame));
  }
}

namespace {
int sysctl_kern_cp_time(SYSCTL_HANDLER_ARGS) {
  uint32_t v[CPUSTATES];
  for (int i = 0; i < CPUSTATES; i++) v[i] = cp_time[i];
  // A null old pointer is a query for the size, so only the length is reported.
  if (req->oldptr == nullptr) return SYSCTL_OUT(req, nullptr, sizeof(v));
  return SYSCTL_OUT(req, v, sizeof(v));
}

int sysctl_kern_pcpu_time(SYSCTL_HANDLER_ARGS) {
  // mp_maxid is the highest id, not a count, hence the + 1.
  if (req->oldptr == nullptr) return SYSCTL_OUT(req, nullptr, (mp_maxid + 1) * CPUSTATES * sizeof(uint32_t));
  int error = 0;
  for (u_int id = 0; error == 0 && id <= mp_maxid; id++) {
    // Zeroed for each id, so an absent CPU yields a row of zeros and the row of a CPU always
    // starts at id * CPUSTATES.
    uint32_t v[CPUSTATES] = {};
    struct pcpu *pc = pcpu_find(id);
    if (pc != nullptr)
      for (int i = 0; i < CPUSTATES; i++) v[i] = pc->pc_cp_time[i];
    error = SYSCTL_OUT(req, v, sizeof(v));
  }
  return error;
}

int sysctl_kern_clockrate(SYSCTL_HANDLER_ARGS) {
  struct clockinfo clkinfo = {};
  clkinfo.hz = hz;
  clkinfo.tick = tick;
  clkinfo.spare = 0;
  // Reports the rate statistics really run at, which is hz when hardclock drives them.
  clkinfo.stathz = stathz != 0 ? stathz : hz;
  clkinfo.profhz = profhz;
  return SYSCTL_OUT(req, &clkinfo, sizeof(clkinfo));
}
}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, cp_time, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_cp_time, "LU",
            "CPU time statistics");
SYSCTL_PROC(_kern, OID_AUTO, pcpu_time, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_pcpu_time, "LU",
            "Per-CPU time statistics");
SYSCTL_PROC(_kern, OID_AUTO, clockrate, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_clockrate,
            "S,clockinfo", "Rate and period of various kernel clocks");
