// A whole boot of the hosted board in which init, forked from process 0,
// looks at the virtual-memory daemons start-up made: each runs in a kernel
// process of its own, and the page zeroer only when the processor is idle.
// Init's first code is replaced here by the probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"

namespace {
constexpr int kProbeDone = 42;

struct proc *by_name(const char *name) {
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p))
    if (strcmp(p->p_comm, name) == 0) return p;
  return nullptr;
}

void report(const char *name) {
  struct proc *p = by_name(name);
  if (p == nullptr) {
    fprintf(stderr, "%s: missing\n", name);
    return;
  }
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  fprintf(stderr, "%s: kproc %d parent %d noload %d class %d\n", name,
          (p->p_flag & (P_KTHREAD | P_SYSTEM)) == (P_KTHREAD | P_SYSTEM), p->p_pptr != nullptr ? p->p_pptr->p_pid : -1,
          (p->p_flag & P_NOLOAD) != 0, td->td_ksegrp->kg_pri_class);
}
}  // namespace

extern "C" void start_init(void *, struct trapframe *) {
  int chan;
  tsleep(&chan, PUSER, "probe", hz / 2);
  sx_slock(&allproc_lock);
  for (const char *name : {"pagedaemon", "vmuncachedaemon", "pagezero"}) report(name);
  sx_sunlock(&allproc_lock);
  _exit(kProbeDone);
}

TEST(VmDaemonsBoot, ThePagingDaemonsAndTheZeroerStartWithTheKernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        board_config cfg;
        cfg.memsize = 48u << 20;
        cfg.settings.push_back({"clock", "virtual"});
        board_load(cfg);
        board_enter();
      },
      ::testing::ExitedWithCode(kProbeDone),
      "pagedaemon: kproc 1 parent 0 noload 0 class 3\n"
      "vmuncachedaemon: kproc 1 parent 0 noload 0 class 3\n"
      "pagezero: kproc 1 parent 0 noload 1 class 4\n");
}
