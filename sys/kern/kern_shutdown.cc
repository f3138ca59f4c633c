// The way down: reboot, the shutdown sequence, panic, disk sync, the final
// handlers, the dump device registry and the kernel dump header.

#include "ddb/ddb.h"
#include "sys/buf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/kthread.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vfs_syscalls.h"

#include "machine/cpufunc.h"
#include "netpfe/re_msg.h"
#include "platform/qrv_syscaps.h"
#include "sys/health_monitor.h"
#include "machine/md_var.h"
#include "machine/pcb.h"

// Services of other subsystems, used when they are linked in.
extern "C" {
// Takes the machine down, on request or after a panic. reboot, shutdown_nice and panic lead to
// boot, which runs the pre-sync handlers, writes out the disk buffers, takes a dump if one is
// wanted and invokes the final handlers, whose priorities put the halt prompt and the panic
// countdown before the reset. The howto bits choose the steps, while panicstr, waittime, dumping
// and shutdown_pre_sync_done keep a second entry, such as a panic during the sync, from repeating
// work. boot does not return, so further steps belong before it or in a handler.
void boot_mastership_relinquish(void) __attribute__((weak));
void pavrin_nextboot_current(void) __attribute__((weak));
void DELAY(int usec) __attribute__((weak));
}
extern struct buf *buf;
extern int nbuf;
extern void (*dogreset)(int);

// Installed by the debugger: writes a stack trace to its log.
int (*do_db_log_stack_trace_cmd)(const char *msg) = db_log_stack_trace_cmd;  // the debugger's trace file

int rebooting;
int shutdown_howto;
// Negative until boot starts its sync; boot then sets 0, so a panic that re-enters it does not
// sync again.
int waittime = -1;
const char *panicstr;
// Counts the dumps begun, live ones aside; boot takes none once it is above 0, so a panic inside a
// dump does not start another.
int dumping;
int dodump = 1;
int32_t dumptid;
struct pcb dumppcb;  // the context of the thread that took the dump
struct dumperinfo dumper;
int sync_on_panic;
int debugger_on_panic = 1;
int trace_on_panic = 1;
// In milliseconds, while kproc_shutdown_wait is in seconds.
int poweroff_delay = 5000;
int kproc_shutdown_wait = 60;
int issu_state;

namespace {
int shutdown_pre_sync_done;
int first_buf_printf = 1;
char panicbuf[256];
bool entered_debugger;

void pat_watchdog(int how) {
  if (dogreset != nullptr) dogreset(how);
}

// DELAY is weak: where it is not linked in, waits return at once.
void wait_usec(int usec) {
  if (DELAY != nullptr) DELAY(usec);
}

// A buffer still to be written: locked and valid, or delayed-write.
bool isbufbusy(const struct buf *bp) {
  if ((bp->b_flags & (B_INVAL | B_PERSISTENT)) == 0 && buf_refcnt(const_cast<struct buf *>(bp)) > 0) return true;
  // Delayed-write must be set and invalid clear. A persistent buffer is exempt from the first test
  // alone and still counts here.
  return (bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI;
}

int count_busy() {
  int n = 0;
  for (int i = nbuf - 1; i >= 0; i--)
    if (isbufbusy(&buf[i])) n++;
  return n;
}

void pre_sync_once(int howto) {
  // Both boot and the sync that panic runs directly come through here; the flag keeps the handlers
  // from running for each.
  if (!shutdown_pre_sync_done) {
    EVENTHANDLER_INVOKE(shutdown_pre_sync, howto);
    shutdown_pre_sync_done = 1;
  }
}

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t be64(uint64_t v) { return __builtin_bswap64(v); }

// Fills the whole field: the text, then zeros, or zeros alone for a null src. Text as long as the
// field gets no terminator: size 4 and "abcdef" give "abcd". kproc_shutdown therefore keeps a byte
// back before it prints.
void bounded_copy(char *dst, size_t size, const char *src) {
  size_t i = 0;
  if (src != nullptr)
    for (; i < size && src[i] != '\0'; i++) dst[i] = src[i];
  for (; i < size; i++) dst[i] = '\0';
}
}  // namespace

SYSCTL_INT(_debug, OID_AUTO, debugger_on_panic, CTLFLAG_RW, &debugger_on_panic, 0, "Run debugger on kernel panic");
SYSCTL_INT(_debug, OID_AUTO, trace_on_panic, CTLFLAG_RW, &trace_on_panic, 0, "Print stack trace on kernel panic");
SYSCTL_INT(_kern, OID_AUTO, sync_on_panic, CTLFLAG_RW, &sync_on_panic, 0, "Do a sync before rebooting from a panic");
SYSCTL_NODE(_kern, OID_AUTO, shutdown, CTLFLAG_RW, 0, "Shutdown environment");
SYSCTL_INT(_kern_shutdown, OID_AUTO, poweroff_delay, CTLFLAG_RW, &poweroff_delay, 0, "");
SYSCTL_INT(_kern_shutdown, OID_AUTO, kproc_shutdown_wait, CTLFLAG_RW, &kproc_shutdown_wait, 0, "");
SYSCTL_INT(_machdep, OID_AUTO, do_dump, CTLFLAG_RW, &dodump, 0, "Try to perform coredump on kernel panic");
SYSCTL_NODE(_hw, OID_AUTO, re, CTLFLAG_RW, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, qrv_rebooting, CTLFLAG_RW, &rebooting, 0, "");
static int sysctl_issu_state(SYSCTL_HANDLER_ARGS) { return sysctl_handle_int(oidp, &issu_state, 0, req); }
SYSCTL_PROC(_hw_re, OID_AUTO, issu_state, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_issu_state, "I", "");

extern "C" {

int reboot(struct thread *td, struct reboot_args *uap) {
  int error = suser(td);
  if (error != 0) return error;
  if (uap->opt & RB_KILLALL) {
    if (struct proc *init = pfind(1)) {
      psignal(init, SIGTERM);
      PROC_UNLOCK(init);
    }
    (void)killpg1(td, SIGKILL, 0, 1);
  }
  mtx_lock(&Giant);
  boot(uap->opt);
}

void shutdown_nice(int howto) {
  // Kept because the signalled init comes back through reboot with flags of its own, and boot ORs
  // these in.
  shutdown_howto = howto;
  // Until process 1 has become init no one would act on the signal, so the machine goes down at
  // once without a sync.
  if (initproc != nullptr && strcmp(initproc->p_comm, "init") == 0) {
    PROC_LOCK(initproc);
    psignal(initproc, SIGINT);
    PROC_UNLOCK(initproc);
  } else {
    boot(RB_NOSYNC);
  }
}

void print_uptime(void) {
  struct timespec ts;
  getnanouptime(&ts);
  printf("Uptime: ");
  long s = ts.tv_sec;
  // Set once a larger unit is printed, so smaller ones follow even when zero: 86405 seconds print
  // as 1d0h0m5s.
  bool f = false;
  if (s >= 86400) {
    printf("%ldd", s / 86400);
    s %= 86400;
    f = true;
  }
  if (f || s >= 3600) {
    printf("%ldh", s / 3600);
    s %= 3600;
    f = true;
  }
  if (f || s >= 60) {
    printf("%ldm", s / 60);
    s %= 60;
  }
  printf("%lds\n", s);
}

void delay_with_yield(int usec) {
  int recursed = 0;
  // Giant may be held recursively; it is dropped fully so that others can run, and taken again the
  // same number of times at the end.
  while (mtx_owned(&Giant)) {
    mtx_unlock(&Giant);
    recursed++;
  }
  // Other threads (the buffer daemon, the disks' threads) run between the
  // steps. Before the idle thread exists the CPU has no contexts to switch
  // to, and a thread inside a critical section (a spin lock held, as in a
  // panic from such code) may not switch: then the wait only spins.
  struct thread *td = curthread;
  const bool can_switch = PCPU_GET(idlethread) != nullptr && td != nullptr && td->td_critnest == 0;
  // Runs once even for 0, so the first pass of the sync loop still yields. 2500 is waited as 1000,
  // 1000 and 500, with a switch before each when switching is possible.
  do {
    if (can_switch) {
      mtx_lock_spin(&sched_lock);
      mi_switch(SW_VOL, nullptr);
      mtx_unlock_spin(&sched_lock);
    }
    wait_usec(usec < 1000 ? usec : 1000);
    usec -= 1000;
  } while (usec > 0);
  while (recursed-- > 0) mtx_lock(&Giant);
}

void boot_sync_disk(int howto) {
  pre_sync_once(howto);
  printf("\nsyncing disks... ");
  (void)kern_sync(curthread);
  int nbusy = 0, pbusy = 0;
  for (int iter = 0; iter < 20; iter++) {
    nbusy = count_busy();
    if (nbusy == 0) {
      if (first_buf_printf) printf("All buffers synced.");
      break;
    }
    if (first_buf_printf) {
      printf("Syncing disks, buffers remaining... ");
      first_buf_printf = 0;
    }
    printf("%d ", nbusy);
    // Progress starts the count again, so the loop gives up after a stall, not after a fixed time.
    // Without progress the waits are 50 ms times 0 to 19, 9.5 seconds in all.
    if (nbusy < pbusy) iter = 0;
    pbusy = nbusy;
    (void)kern_sync(curthread);
    delay_with_yield(50000 * iter);
  }
  printf("\n");
  nbusy = count_busy();
  if (nbusy != 0) {
    printf("Giving up on %d buffers\n", nbusy);
    delay_with_yield(5000000);
  } else {
    if (!first_buf_printf) printf("Final sync complete\n");
    // Reached with no busy buffer left; after a panic the file systems are still not unmounted.
    if (panicstr == nullptr) vfs_unmountall();
  }
  delay_with_yield(100000);
}

void boot(int howto) {
  rebooting = 1;
  suppress_cpu_hog_detection(1);
  howto |= shutdown_howto;
  kdb_active = 0;
  pre_sync_once(howto);
  pat_watchdog(-1);
  if (!cold && (howto & RB_NOSYNC) == 0 && waittime < 0) {
    waittime = 0;
    boot_sync_disk(howto);
  }
  pat_watchdog(-1);
  print_uptime();
  EVENTHANDLER_INVOKE(shutdown_post_sync, howto);
  // RB_HALT rules the dump out even when RB_DUMP is set.
  if ((howto & (RB_HALT | RB_DUMP)) == RB_DUMP && !cold && dumping == 0) doadump(&dumper, 0);
  if ((howto & RB_DUMP) == 0) mark_shutdown(&dumper);
  EVENTHANDLER_INVOKE(shutdown_final, howto);
  for (;;) {
    disable_intr();
    halt();
  }
}

void panic(const char *fmt, ...) {
  // The master hears of a replicated engine's stop before it happens (once:
  // the message is sent at most once).
  if (qrv_cap_p->replica != 0 && qrv_cap_p->gres_backup == 0) (void)re_msg_replication_info(RE_REPLICATION_INFO_PANIC);
  struct thread *td = curthread;
  if (td != nullptr) {
    // The stretch that ends here is reported, never turned into a second panic.
    set_cpu_hog_panic(0);
    if (cpu_hog_checking_enable) {
      check_kernel_exec_time();
    } else {
      PCPU_PTR(exec_start)->sec = 0;
      PCPU_PTR(exec_start)->usec = 0;
    }
  }
  suppress_cpu_hog_detection(1);
  pat_watchdog(-2);
  int bootopt = RB_DUMP;
  va_list ap;
  va_start(ap, fmt);
  // Read before panicstr is set below: a nested panic prints its message but leaves the first one
  // in panicbuf for the dump header, and skips the sync in which it may have happened.
  bool nested = panicstr != nullptr;
  if (nested) {
    bootopt |= RB_NOSYNC;
    printf("panic: ");
    vprintf(fmt, ap);
    printf("\n");
  } else {
    vsnprintf(panicbuf, sizeof panicbuf, fmt, ap);
    panicstr = panicbuf;
    printf("panic: %s\n", panicbuf);
  }
  va_end(ap);
  if (do_db_log_stack_trace_cmd != nullptr && !entered_debugger) {
    enable_intr();
    int logged = do_db_log_stack_trace_cmd(panicbuf);
    disable_intr();
    // Syncs now, so that the logged trace can reach the disk before the debugger is entered.
    // RB_NOSYNC then keeps boot from doing it twice.
    if (logged && debugger_on_panic && (bootopt & RB_NOSYNC) == 0) {
      pat_watchdog(-1);
      boot_sync_disk(bootopt);
      pat_watchdog(-1);
      bootopt |= RB_NOSYNC;
    }
  } else if (!nested && trace_on_panic) {
    kdb_backtrace();
  }
  if (debugger_on_panic) {
    entered_debugger = true;
    // A panic before the locks exist hands mastership over without Giant.
    if (boot_mastership_relinquish != nullptr && !mtx_initialized(&Giant)) {
      boot_mastership_relinquish();
    } else if (boot_mastership_relinquish != nullptr) {
      mtx_lock(&Giant);
      boot_mastership_relinquish();
      mtx_unlock(&Giant);
    }
    kdb_enter("panic");
  }
  // The panicking thread is the one the scheduler picks from now on.
  if (td != nullptr) {
    const bool locks = mtx_initialized(&sched_lock);
    if (locks) mtx_lock_spin(&sched_lock);
    td->td_flags |= TDF_INPANIC;
    if (locks) mtx_unlock_spin(&sched_lock);
  }
  // With the default 0, boot gets RB_DUMP | RB_NOSYNC and goes on to the dump without a sync of
  // its own.
  if (!sync_on_panic) bootopt |= RB_NOSYNC;
  boot(bootopt);
}

void kproc_shutdown(void *arg, int howto) {
  // After a panic the process may never get to run and stop, so there is no waiting for it.
  if (panicstr != nullptr) return;
  auto *p = static_cast<struct proc *>(arg);
  char name[20];
  bounded_copy(name, sizeof name - 1, p->p_comm);
  name[19] = '\0';
  printf("Waiting (max %d seconds) for system process `%s' to stop...", kproc_shutdown_wait, name);
  int error = kthread_suspend(p, kproc_shutdown_wait * hz);
  printf(error == EWOULDBLOCK ? "timed out\n" : "done\n");
}

int set_dumper(struct dumperinfo *di) {
  // Null clears the slot; a second device is refused with EBUSY until that is done. The record is
  // copied, so di need not outlive the call.
  if (di == nullptr) {
    bzero(&dumper, sizeof dumper);
    return 0;
  }
  if (dumper.dumper != nullptr) return EBUSY;
  dumper = *di;
  return 0;
}

int pre_dump_checks(void) { return dumper.dumper != nullptr; }

void doadump(struct dumperinfo *di, int live) {
  if (di == nullptr || di->dumper == nullptr) {
    printf("Cannot dump. No dump device defined.\n");
    return;
  }
  savectx(&dumppcb);
  if (dodump == 0) return;
  // A live dump leaves the count alone, so a later panic can still dump.
  if (live == 0) dumping++;
  dumptid = (curthread != nullptr ? curthread->td_tid : 0);
  dumpsys(di, live);
}

void db_dumpsys(void) {
  dodump = 1;
  doadump(&dumper, 0);
}

void db_ddbdumpsys(void) {
  if (dumper.dumper == nullptr) {
    db_printf("Cannot dump. No dump device defined.\n");
    return;
  }
  // The dump describes the code the debugger interrupted, whose registers are in kdb_frame, so it
  // needs an active debugger.
  if (kdb_active == 0 || kdb_frame == nullptr) {
    db_printf("Cannot dump. Not in kernel debugger\n");
    return;
  }
  makectx(kdb_frame, &dumppcb);
  dumping++;
  dumptid = (curthread != nullptr ? curthread->td_tid : 0);
  dumpsys(&dumper, 0);
}

void mkdumpheader(struct kdump_header *kdh, uint32_t archver, uint64_t dumplen, uint32_t blksz, const char *magic,
                  int live) {
  bzero(kdh, sizeof *kdh);
  bounded_copy(kdh->magic, sizeof kdh->magic, magic);
  bounded_copy(kdh->architecture, sizeof kdh->architecture, "i386");
  kdh->version = be32(KERNELDUMPVERSION);
  kdh->architectureversion = be32(archver);
  kdh->dumplength = be64(dumplen);
  struct timeval now;
  microtime(&now);
  kdh->dumptime = be64(static_cast<uint64_t>(static_cast<int64_t>(now.tv_sec)));
  kdh->blocksize = be32(blksz);
  bounded_copy(kdh->hostname, sizeof kdh->hostname, hostname);
  bounded_copy(kdh->versionstring, sizeof kdh->versionstring, version);
  const char *reason = panicstr != nullptr ? panicstr : live ? KDH_REASON_LIVE : KDH_REASON_NORMAL;
  bounded_copy(kdh->panicstring, sizeof kdh->panicstring, reason);
  // Must come last: the parity field is still 0 here, and storing the XOR of the other words makes
  // the XOR of the whole header 0, as 5 ^ 3 ^ 6 is. A field changed later breaks that.
  uint32_t parity = 0;
  const auto *w = reinterpret_cast<const uint32_t *>(kdh);
  for (size_t i = 0; i < sizeof *kdh / 4; i++) parity ^= w[i];
  kdh->parity = parity;
}

}  // extern "C"

// Final handlers.
static void poweroff_wait(void *, int howto) {
  if ((howto & RB_POWEROFF) == 0 || poweroff_delay <= 0) return;
  wait_usec(poweroff_delay * 1000);
}

static void shutdown_halt(void *, int howto) {
  if ((howto & RB_HALT) == 0) return;
  pat_watchdog(0);
  printf("\n");
  printf("The operating system has halted.\n");
  printf("Please press any key to reboot.\n\n");
  // -1 means no key can be read, so the CPU stops here; a key lets the handler return, and
  // shutdown_reset reboots.
  if (cngetc() == -1) cpu_halt();
}

static void shutdown_panic(void *, int howto) {
  if ((howto & RB_DUMP) == 0) return;
  int loop = 15;
  printf("Automatic reboot in %d seconds - press a key on the console to abort\n", loop);
  for (loop *= 10; loop > 0; loop--) {
    delay_with_yield(100000);
    if (cncheckc() != -1) {
      printf("--> Press a key on the console to reboot,\n");
      printf("--> or switch off the system now.\n");
      // The first key ended the countdown; this waits for the one that lets the reboot go on.
      cngetc();
      break;
    }
  }
}

[[noreturn]] static void scrub_and_reset() {
  pat_watchdog(-1);
  fips_clear_memory();
  pat_watchdog(-1);
  cpu_reset();
  __builtin_unreachable();
}

#if !defined(HALVERN_HOSTED)
// The scrub zeroes every page of the page array, the running thread's kernel
// stack among them: it runs on this static area of the kernel image instead.
// (A stack growing down from the boot information record would overwrite
// whatever globals the linker put below it.)
alignas(16) static char scrub_stack[4096];
#endif

static void shutdown_reset(void *, int howto) {
  if (howto & RB_SCRUBMEM) {
    if (pavrin_nextboot_current != nullptr) pavrin_nextboot_current();
    printf("Rebooting after scrubbing memory ...\n");
    wait_usec(1000000);
    disable_intr();
#if defined(HALVERN_HOSTED)
    // The host's stacks are not in the board memory the scrub clears.
    scrub_and_reset();
#else
    // The stack grows down, so esp starts at the end of the array. Both operands are in registers
    // because the second is read after esp has changed. Nothing may return here, since the old
    // stack is cleared.
    __asm__ __volatile__("movl %0, %%esp\n\tcall *%1" : : "r"(scrub_stack + sizeof scrub_stack), "r"(scrub_and_reset) : "memory");
    __builtin_unreachable();
#endif
  }
  printf("Rebooting...\n");
  wait_usec(1000000);
  cpu_reset();
}

extern "C" void shutdown_conf(void *) {
  // Lower priorities run first: the power-off wait, then halt and panic, then the reset, which
  // ends the sequence. A new final handler must register below EVENTHANDLER_PRI_LAST + 200 to run
  // before it.
  EVENTHANDLER_REGISTER(shutdown_final, poweroff_wait, nullptr, EVENTHANDLER_PRI_FIRST);
  EVENTHANDLER_REGISTER(shutdown_final, shutdown_halt, nullptr, EVENTHANDLER_PRI_LAST + 100);
  EVENTHANDLER_REGISTER(shutdown_final, shutdown_panic, nullptr, EVENTHANDLER_PRI_LAST + 100);
  EVENTHANDLER_REGISTER(shutdown_final, shutdown_reset, nullptr, EVENTHANDLER_PRI_LAST + 200);
}
SYSINIT(shutdown_conf, SI_SUB_INTRINSIC, SI_ORDER_ANY, shutdown_conf, nullptr);

// The debugger's dump commands.
namespace {
void dumpsys_command(db_expr_t, bool, db_expr_t, const char *) { db_dumpsys(); }
void ddbdumpsys_command(db_expr_t, bool, db_expr_t, const char *) { db_ddbdumpsys(); }
}  // namespace
// dumpsys saves the registers at the time of the command; ddbdumpsys uses those from the entry to
// the debugger.
DB_COMMAND_RECORD(dumpsys, dumpsys_command);
DB_COMMAND_RECORD(ddbdumpsys, ddbdumpsys_command);
