// Kernel profiling buffers and their control node, and process profiling.

#include "sys/gmon.h"
#include "sys/kclock.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "machine/md_var.h"

// Manages the kernel's profiling buffers and charges profiling ticks to user processes. One
// allocation holds the arc table, the text counters and the froms table in that order; gmon_block
// and the sizes in _gmonparam together locate the regions, so they must change together. A state
// write through sysctl, or the boot hook, allocates the block, starts the clock of process 0 and
// then turns the state on, after which kmcount counts. User profiling is separate: profil stores
// the settings, addupc_intr notes a charge that is owed, and addupc_task adds it to user memory.
MALLOC_DEFINE(M_GPROF, "gprof", "kernel profiling buffer");

// Critical sections (scheduler), used when they are linked in.
extern "C" {
void startprofclock(struct proc *p);
void stopprofclock(struct proc *p);
// Weak symbols have a null address when nothing defines them, which is why kmupetext tests each
// one before calling it.
void critical_enter(void) __attribute__((weak));
void critical_exit(void) __attribute__((weak));
extern char etext[];
}

// Starts without buffers and with zero sizes, so the first switch to another state has to go
// through kminit.
struct gmonparam _gmonparam = {GMON_PROF_OFF_NOBUFS, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0};
int profile_on_boot;

namespace {
// The kernel's own view of the buffers: the exported record carries their
// addresses as 32-bit words.
char *gmon_block;
// Full-width text bounds; kmupetext computes with these because the record holds them cut to 32
// bits.
vm_offset_t kern_lowpc, kern_highpc;

// Rounds up to a multiple of 16: 0x1001 becomes 0x1010, while 0x1010 stays as it is.
constexpr uintptr_t round16(uintptr_t v) { return (v + 15) & ~uintptr_t(15); }

uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The callers hold the process lock, except that a null process is skipped and has no lock to
// take.
void profclock_start(struct proc *p) {
  if (p != nullptr) startprofclock(p);
}
void profclock_stop(struct proc *p) {
  if (p != nullptr) stopprofclock(p);
}
// The kernel's profiling clock runs for process 0; a kernel whose process 0
// was never completed (a unit test without a boot) has no process to start
// it for.
struct proc *kernel_proc() { return proc0.p_magic == P_MAGIC ? &proc0 : nullptr; }
int prof_rate() { return profhz; }

// Publishes the layout of a block in the record. With a tossize of 0x100 and a kcountsize of 0x40,
// the counters start at block + 0x100 and froms at block + 0x140.
void install(struct gmonparam *p, char *block, const gmon_sizes &sz) {
  p->tos = word(block);
  p->tossize = sz.tossize;
  p->tolimit = sz.tolimit;
  p->kcount = word(block + sz.tossize);
  p->kcountsize = sz.kcountsize;
  p->froms = word(block + sz.tossize + sz.kcountsize);
  p->fromssize = sz.fromssize;
}
}  // namespace

extern "C" {

struct gmon_sizes gmon_size(uint32_t textsize) {
  struct gmon_sizes sz;
  sz.kcountsize = textsize / HASHFRACTION;
  sz.fromssize = textsize / HASHFRACTION;
  // The product is taken in 64 bits and clamped before it is narrowed, so a large text size cannot
  // wrap. The clamp also keeps the sizes from shrinking as the text grows, which kmupetext relies
  // on.
  uint64_t arcs = uint64_t(textsize) * ARCDENSITY / 100;
  if (arcs < MINARCS) arcs = MINARCS;
  if (arcs > MAXARCS) arcs = MAXARCS;
  sz.tolimit = static_cast<int32_t>(arcs);
  sz.tossize = static_cast<uint32_t>(arcs) * ARC_RECORD_SIZE;
  return sz;
}

// Allocates zeroed buffers for the current text but leaves the state to the caller. The allocation
// may sleep, so callers run it before taking the process lock.
int kminit(void) {
  struct gmonparam *p = &_gmonparam;
  kern_lowpc = reinterpret_cast<vm_offset_t>(&btext);
  kern_highpc = round16(reinterpret_cast<vm_offset_t>(etext));
  // An end below the start gives an empty range instead of a huge unsigned text size.
  if (kern_highpc < kern_lowpc) kern_highpc = kern_lowpc;
  p->lowpc = static_cast<uint32_t>(kern_lowpc);
  p->highpc = static_cast<uint32_t>(kern_highpc);
  p->textsize = static_cast<uint32_t>(kern_highpc - kern_lowpc);
  printf("Profiling kernel, textsize=%lu [%jx..%jx]\n", static_cast<u_long>(p->textsize),
         static_cast<uintmax_t>(kern_lowpc), static_cast<uintmax_t>(kern_highpc));
  gmon_sizes sz = gmon_size(p->textsize);
  gmon_block = static_cast<char *>(
      malloc(size_t(sz.tossize) + sz.kcountsize + sz.fromssize, M_GPROF, M_WAITOK | M_ZERO));
  install(p, gmon_block, sz);
  p->hashfraction = HASHFRACTION;
  p->histcounter_type = HISTCOUNTER_BITS;
  return 0;
}

// Leaves the state alone; the sysctl handler stops the clock before calling this and records the
// missing buffers afterwards.
void kmfree(void) {
  free(gmon_block, M_GPROF);
  gmon_block = nullptr;
  _gmonparam.tos = 0;
  // With the block gone its sizes go too: the buffer nodes then read as
  // empty instead of reading that many bytes from no buffer.
  _gmonparam.kcount = _gmonparam.froms = 0;
  _gmonparam.kcountsize = _gmonparam.fromssize = _gmonparam.tossize = 0;
}

// Grows the buffers when the kernel text reaches further up, keeping the counts gathered so far.
// Does nothing without buffers or when the rounded end is already covered.
void kmupetext(uintptr_t uetext) {
  struct gmonparam *p = &_gmonparam;
  if (p->state == GMON_PROF_OFF_NOBUFS) return;
  uintptr_t high = round16(uetext);
  if (high <= kern_highpc) return;
  gmon_sizes nsz = gmon_size(static_cast<uint32_t>(high - kern_lowpc));
  char *block = static_cast<char *>(malloc(size_t(nsz.tossize) + nsz.kcountsize + nsz.fromssize, M_GPROF, M_WAITOK));
  // The allocation can sleep, so another caller may have raised the end in the meantime; the new
  // block is then surplus.
  if (high <= kern_highpc) {  // raised meanwhile
    free(block, M_GPROF);
    return;
  }
  if (critical_enter != nullptr) critical_enter();
  char *old = gmon_block;
  // The old regions are found through the old sizes in the record, so install must not run until
  // the copies are done.
  const char *otos = old, *okcount = old + p->tossize, *ofroms = okcount + p->kcountsize;
  char *ntos = block, *nkcount = block + nsz.tossize, *nfroms = nkcount + nsz.kcountsize;
  bcopy(otos, ntos, p->tossize);
  // The block was allocated without M_ZERO, so the part of each region beyond the old data is
  // cleared here.
  bzero(ntos + p->tossize, nsz.tossize - p->tossize);
  bcopy(okcount, nkcount, p->kcountsize);
  bzero(nkcount + p->kcountsize, nsz.kcountsize - p->kcountsize);
  bcopy(ofroms, nfroms, p->fromssize);
  bzero(nfroms + p->fromssize, nsz.fromssize - p->fromssize);
  gmon_block = block;
  kern_highpc = high;
  p->highpc = static_cast<uint32_t>(high);
  p->textsize = static_cast<uint32_t>(high - kern_lowpc);
  install(p, block, nsz);
  if (critical_exit != nullptr) critical_exit();
  free(old, M_GPROF);
}

int sysctl_kern_prof(SYSCTL_HANDLER_ARGS) {
  // For a node with its own handler, arg1 points to the remaining name components and arg2 is
  // their number.
  const int *name = static_cast<const int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  struct gmonparam *gp = &_gmonparam;
  if (namelen != 1) return ENOTDIR;
  switch (name[0]) {
    case GPROF_STATE: {
      // Works on a copy, so a requested value takes effect only after the checks below; a plain
      // read returns early.
      int state = gp->state;
      int error = sysctl_handle_int(oidp, &state, 0, req);
      if (error != 0 || req->newptr == nullptr) return error;
      struct proc *p0 = kernel_proc();
      if (state == GMON_PROF_OFF_NOBUFS) {
        if (gp->state != GMON_PROF_OFF_NOBUFS) {
          if (p0 != nullptr) PROC_LOCK(p0);
          profclock_stop(p0);
          if (p0 != nullptr) PROC_UNLOCK(p0);
          kmfree();
          gp->state = GMON_PROF_OFF_NOBUFS;
        }
      } else if (state == GMON_PROF_OFF) {
        if (gp->state == GMON_PROF_OFF_NOBUFS && (error = kminit()) != 0) return error;
        gp->state = GMON_PROF_OFF;
        if (p0 != nullptr) PROC_LOCK(p0);
        profclock_stop(p0);
        if (p0 != nullptr) PROC_UNLOCK(p0);
      } else if (state == GMON_PROF_ON) {
        if (gp->state == GMON_PROF_OFF_NOBUFS && (error = kminit()) != 0) return error;
        // Counting stays off while the rate is set and the clock started, and is enabled as the
        // last step.
        gp->state = GMON_PROF_OFF;
        gp->profrate = prof_rate();
        if (p0 != nullptr) PROC_LOCK(p0);
        profclock_start(p0);
        if (p0 != nullptr) PROC_UNLOCK(p0);
        // A value matching none of the three cases is accepted below only if it equals the current
        // state.
        gp->state = GMON_PROF_ON;
      } else if (state != gp->state) {
        return EINVAL;
      }
      return 0;
    }
    case GPROF_COUNT:
      return sysctl_handle_opaque(oidp, gmon_block != nullptr ? gmon_block + gp->tossize : nullptr,
                                  static_cast<int>(gp->kcountsize), req);
    case GPROF_FROMS:
      return sysctl_handle_opaque(oidp, gmon_block != nullptr ? gmon_block + gp->tossize + gp->kcountsize : nullptr,
                                  static_cast<int>(gp->fromssize), req);
    case GPROF_TOS:
      return sysctl_handle_opaque(oidp, gmon_block, static_cast<int>(gp->tossize), req);
    case GPROF_GMONPARAM:
      return sysctl_handle_opaque(oidp, gp, sizeof *gp, req);
    default:
      return EOPNOTSUPP;
  }
}

// Scale is a 16.16 fraction of at most 0x10000, meaning one buffer byte per byte of text; zero
// turns profiling off.
int profil(struct thread *td, struct profil_args *uap) {
  if (uap->scale > 0x10000) return EINVAL;
  struct proc *p = td->td_proc;
  if (uap->scale == 0) {
    PROC_LOCK(p);
    profclock_stop(p);
    PROC_UNLOCK(p);
    return 0;
  }
  PROC_LOCK(p);
  // The settings change under both locks because addupc_intr reads them under sched_lock and
  // addupc_task under the process lock.
  mtx_lock_spin(&sched_lock);
  p->p_prof.pr_off = uap->offset;
  p->p_prof.pr_scale = uap->scale;
  p->p_prof.pr_base = uap->samples;
  p->p_prof.pr_size = uap->size;
  mtx_unlock_spin(&sched_lock);
  profclock_start(p);
  PROC_UNLOCK(p);
  return 0;
}

}  // extern "C"

namespace {
// The byte offset of the counter charged for pc, or -1 outside the buffer.
int64_t counter_index(const struct proc *p, uintptr_t pc) {
  if (pc < p->p_prof.pr_off) return -1;
  // Scales the distance and rounds down to an even offset for a 16-bit counter. With scale 0x8000,
  // a pc 0x106 past pr_off gives 0x83 and then 0x82.
  uint64_t i = ((uint64_t(pc - p->p_prof.pr_off) * p->p_prof.pr_scale) >> 16) & ~uint64_t(1);
  if (i >= p->p_prof.pr_size) return -1;
  return static_cast<int64_t>(i);
}
}  // namespace

extern "C" {

void kmcount(uint32_t pc) {
  struct gmonparam *g = &_gmonparam;
  if (g->state != GMON_PROF_ON || gmon_block == nullptr) return;
  // A pc below lowpc wraps to a large unsigned offset, so the single comparison normally rejects
  // both sides of the text.
  uint32_t off = pc - g->lowpc;
  if (off >= g->textsize) return;
  // The counters follow the arc table in the block: 16-bit, one per 16
  // bytes of text.
  auto *counters = reinterpret_cast<uint16_t *>(gmon_block + g->tossize);
  // An offset of 0x47 falls in counter 4, at byte 8 of the region; the size check guards against a
  // region shorter than the text needs.
  size_t index = off / 16;
  if (index * sizeof(uint16_t) < g->kcountsize) counters[index]++;
}

void addupc_intr(struct thread *td, uintptr_t pc, u_int ticks) {
  if (ticks == 0) return;
  struct proc *p = td->td_proc;
  mtx_lock_spin(&sched_lock);
  // Only filters out a pc with no counter; addupc_task computes the index again from the settings
  // then in force.
  if (counter_index(p, pc) < 0) {
    mtx_unlock_spin(&sched_lock);
    return;
  }
  // User memory cannot be reached from the clock interrupt: the charge is
  // made on the way back to user mode.
  td->td_profil_addr = static_cast<uint32_t>(pc);
  td->td_profil_ticks = static_cast<int>(ticks);
  td->td_pflags |= TDP_OWEUPC;
  td->td_flags |= TDF_ASTPENDING;
  mtx_unlock_spin(&sched_lock);
}

void addupc_task(struct thread *td, uintptr_t pc, u_int ticks) {
  if (ticks == 0) return;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  if ((p->p_flag & P_PROFIL) == 0) {
    PROC_UNLOCK(p);
    return;
  }
  // Counts this thread as charging while the process lock is released around the user copies,
  // which may fault and sleep.
  p->p_profthreads++;
  int64_t i = counter_index(p, pc);
  bool failed = false;
  if (i >= 0) {
    uint32_t addr = p->p_prof.pr_base + static_cast<uint32_t>(i);
    PROC_UNLOCK(p);
    uint16_t v;
    void *uaddr = reinterpret_cast<void *>(uintptr_t(addr));
    if (copyin(uaddr, &v, sizeof v) == 0) {
      v = static_cast<uint16_t>(v + ticks);
      failed = copyout(&v, uaddr, sizeof v) != 0;
    } else {
      failed = true;
    }
    PROC_LOCK(p);
  }
  // The last charging thread wakes whoever waits on this address for profiling to stop.
  if (--p->p_profthreads == 0 && (p->p_flag & P_STOPPROF)) wakeup(&p->p_profthreads);
  // Stopping waits for the charging threads, this one included: it comes
  // after this thread's count is dropped.
  if (failed) profclock_stop(p);
  PROC_UNLOCK(p);
}

}  // extern "C"

static void kmstartup(void *) {
  // Looked at once during startup, so setting the flag later does not start profiling.
  if (!profile_on_boot) return;
  kminit();
  struct proc *p0 = kernel_proc();
  if (p0 != nullptr) PROC_LOCK(p0);
  _gmonparam.profrate = prof_rate();
  profclock_start(p0);
  if (p0 != nullptr) PROC_UNLOCK(p0);
  _gmonparam.state = GMON_PROF_ON;
}
SYSINIT(kmem, SI_SUB_KPROF, SI_ORDER_FIRST, kmstartup, nullptr);

static void tcov_init(void *) {}
SYSINIT(tcov_init, SI_SUB_KPROF, SI_ORDER_SECOND, tcov_init, nullptr);
extern "C" void __bb_fork_func(void) {}

// The node names a handler, so the GPROF_ numbers below it are decoded in sysctl_kern_prof.
SYSCTL_NODE(_kern, OID_AUTO, prof, CTLFLAG_RW, sysctl_kern_prof, "");
