#include "kthreads.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "sys/sigio.h"
#include "sys/callout.h"
#include <vector>
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/sleepqueue.h"
#include "sys/turnstile.h"
#include "sys/ucred.h"
#include "support/kernel_locks.h"

std::string &kout() {
  static std::string s;
  return s;
}
std::string take_kout() {
  std::string s;
  s.swap(kout());
  return s;
}

extern "C" int __wrap_halvern_vprintf(const char *fmt, va_list ap) {
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  kout() += buf;
  fputs(buf, stderr);
  return n;
}

extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __wrap_halvern_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

namespace {
int next_tid = 100001;

void setup_thread(kthread *k, struct vmspace *vm, int pri) {
  memset(&k->td, 0, sizeof k->td);
  memset(&k->ke, 0, sizeof k->ke);
  memset(&k->p, 0, sizeof k->p);
  memset(&k->kg, 0, sizeof k->kg);
  memset(&k->kgs, 0, sizeof k->kgs);
  k->p.p_pid = next_tid - 100000 + 10;
  k->p.p_state = PRS_NORMAL;
  k->p.p_sflag = PS_INMEM;
  k->p.p_cpulimit = RLIM_INFINITY;
  static struct mtx lim_mtx;
  if (!mtx_initialized(&lim_mtx)) mtx_init(&lim_mtx, "plimit", nullptr, MTX_DEF);
  for (auto &rl : k->lim.pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
  k->lim.pl_refcnt = 2;  // the fixture keeps one: a replaced record is never freed
  k->lim.pl_mtx = &lim_mtx;
  k->p.p_limit = &k->lim;
  k->p.p_vmspace = vm;
  k->p.p_ksegrps = &k->kg;
  k->p.p_threads = &k->td;
  snprintf(k->p.p_comm, sizeof k->p.p_comm, "kt%d", k->p.p_pid);
  mtx_init(&k->p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
  k->kg.kg_proc = &k->p;
  k->kg.kg_threads = &k->td;
  k->kg.kg_sched = &k->kgs;
  k->kg.kg_pri_class = PRI_TIMESHARE;
  k->kg.kg_user_pri = PRI_MAX_TIMESHARE;
  k->kgs.skg_concurrency = 1;
  k->kgs.skg_avail_opennings = 1;
  k->td.td_proc = &k->p;
  k->td.td_ksegrp = &k->kg;
  k->td.td_tid = next_tid++;
  k->td.td_priority = pri;
  k->td.td_base_pri = pri;
  k->td.td_oncpu = NOCPU;
  k->td.td_lastcpu = NOCPU;
  sched_newthread(&k->td);
  k->td.td_sleepqueue = sleepq_alloc();
  k->td.td_turnstile = turnstile_alloc();
  callout_init(&k->td.td_slpcallout, 1);
}

void entry(void *arg, struct trapframe *) {
  auto *k = static_cast<kthread *>(arg);
  // The switch that started this thread held the scheduler lock for the
  // thread it left; fork_exit left the spin section, the lock is free.
  sched_lock.mtx_lock = MTX_UNOWNED;
  sched_lock.mtx_recurse = 0;
  k->body();
  k->done = true;
  mtx_lock_spin(&sched_lock);
  k->td.td_state = TDS_INHIBITED;
  k->td.td_inhibitors |= TDI_SUSPENDED;
  mi_switch(SW_VOL, nullptr);
  ADD_FAILURE() << "a finished thread was resumed";
  for (;;) mi_switch(SW_VOL, nullptr);
}
}  // namespace

void KThreads::SetUp() {
  kernel_locks_start();
  hz = 1000;
  tick = 1000;
  cold = 0;
  // A callout wheel, so sleeps can arm their time-outs.
  static std::vector<char> wheel;
  ncallout = 64;
  wheel.assign(kern_timeout_callwheel_alloc(0) + 64, 0);
  kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel.data()));
  kern_timeout_callwheel_init();
  sleepinit();
  // Objects with SIGIO owners (terminals, pipes) release them under it.
  if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
  runq_init(&runq);
  sched_tdcnt = 1;
  vm_.vm_pmap.pm_pdirpa = 0x00111000;
  main_pcb_ = static_cast<struct pcb *>(aligned_alloc(16, sizeof(struct pcb)));
  memset(main_pcb_, 0, sizeof(*main_pcb_));
  main_pcb_->pcb_cr3 = 0x00111000;
  setup_thread(&main_, &vm_, 100);
  main_.td.td_pcb = main_pcb_;
  // Root's credential, made as the process start-up makes process 0's: a
  // counted record, so files and threads can take references on it. The
  // process's and the thread's references last the life of the binary.
  static struct ucred *root = [] {
    if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
    struct ucred *cr = crget();
    cr->cr_ngroups = 1;
    return crhold(cr);
  }();
  main_.td.td_ucred = root;
  main_.p.p_ucred = root;
  main_.td.td_state = TDS_RUNNING;
  main_.kgs.skg_avail_opennings = 0;
  PCPU_SET(curthread, &main_.td);
  PCPU_SET(curpcb, main_pcb_);
  PCPU_SET(cpumask, 1u);
  PCPU_SET(tss_gdt, &gdt[GPROC0_SEL].sd);
  PCPU_SET(fsgs_gdt, &gdt[GUFS_SEL].sd);
  PCPU_SET(curpmap, &vm_.vm_pmap);
  PCPU_SET(fpcurthread, nullptr);
  vm_.vm_pmap.pm_active = 1;
  _default_ldt = GSEL(GLDT_SEL, SEL_KPL);
  PCPU_SET(currentldt, _default_ldt);
  load_cr3(0x00111000);
  load_cr0(rcr0() & ~CR0_TS);
  enable_intr();
  take_kout();
}

void KThreads::TearDown() {
  PCPU_SET(curthread, nullptr);
  PCPU_SET(curpcb, nullptr);
  PCPU_SET(curpmap, nullptr);
}

kthread *KThreads::spawn(int pri, std::function<void()> body, bool run) {
  threads_.push_back(std::make_unique<kthread>());
  kthread *k = threads_.back().get();
  setup_thread(k, &vm_, pri);
  size_t size = ptoa(size_t{KSTACK_PAGES});
  k->stack = aligned_alloc(PAGE_SIZE, size);
  memset(k->stack, 0, size);
  k->td.td_kstack = reinterpret_cast<vm_offset_t>(k->stack);
  k->td.td_kstack_pages = KSTACK_PAGES;
  cpu_thread_setup(&k->td);
  k->td.td_pcb->pcb_cr3 = 0x00111000;
  k->td.td_pcb->pcb_psl = PSL_RESERVED;
  k->td.td_md.md_spinlock_count = 1;
  k->td.td_md.md_saved_flags = PSL_RESERVED | PSL_I;
  k->td.td_critnest = 1;  // as the thread zone hands threads out
  k->body = std::move(body);
  cpu_set_fork_handler(&k->td, entry, k);
  k->td.td_state = TDS_CAN_RUN;
  if (run) start(k);
  return k;
}

void KThreads::start(kthread *k) {
  mtx_lock_spin(&sched_lock);
  setrunqueue(&k->td, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
}

void KThreads::run_all() {
  // The main thread stands in for the idle thread: it is chosen again only
  // when nothing else can run.
  PCPU_SET(idlethread, &main_.td);
  mtx_lock_spin(&sched_lock);
  mi_switch(SW_VOL, nullptr);
  mtx_unlock_spin(&sched_lock);
  PCPU_SET(idlethread, nullptr);
}
