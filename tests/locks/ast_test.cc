// The return to user mode: CPU-limit signals, rescheduling at the user
// priority, timer signals and the deferred platform work.
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "kmem_hooks.h"
#include "machine/frame.h"
#include "platform/qrv_mastership.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/signal.h"


namespace {

class Ast : public KernelThreads {
 protected:
  struct trapframe frame = {};
  struct trapframe *own_frame_ = nullptr;
  void SetUp() override {
    KernelThreads::SetUp();
    main_.kg.kg_user_pri = 200;
    main_.lim.pl_rlimit[RLIMIT_CPU] = {10, 20};
    main_.p.p_cpulimit = 10;
    own_frame_ = main_.td.td_frame;
  }
  void TearDown() override {
    clear_signals();  // process 0 is never to act on them
    main_.p.p_cpulimit = RLIM_INFINITY;
    main_.td.td_frame = own_frame_;  // ast takes the case's frame, which goes with the case
    KernelThreads::TearDown();
  }
  // The first signal pending for the test's thread: a signal it does not
  // block is queued on the thread, the others on the process.
  int pending_signal() {
    struct __sigset s = main_.p.p_siglist;
    for (int i = 0; i < 4; i++) s.__bits[i] |= main_.td.td_siglist.__bits[i];
    return sig_ffs(&s);
  }
  void clear_signals() {
    main_.p.p_siglist = {};
    main_.td.td_siglist = {};
    main_.td.td_flags &= ~TDF_NEEDSIGCHK;
  }
};

TEST_F(Ast, CpuLimitSignalsThenKills) {
  struct {
    int64_t runtime;
    int want_sig;
    int64_t want_limit;
    bool killed;
  } cases[] = {{10, SIGXCPU, 15, false}, {18, SIGXCPU, 23, false}, {19, SIGXCPU, 20, false}, {20, SIGKILL, 20, true}};
  main_.p.p_cpulimit = 10;
  for (auto &c : cases) {
    main_.p.p_runtime.sec = c.runtime;
    if (c.runtime == 18) main_.p.p_cpulimit = 18;
    if (c.runtime == 19) main_.p.p_cpulimit = 20;
    main_.p.p_sflag |= PS_XCPU;
    clear_signals();
    kmem::log().clear();
    ast(&frame);
    EXPECT_EQ(pending_signal(), c.want_sig) << c.runtime;
    EXPECT_EQ(main_.p.p_cpulimit, c.want_limit) << c.runtime;
    EXPECT_EQ(!kmem::log().empty() &&
                  kmem::log().back().second.find("was killed: exceeded maximum CPU limit") != std::string::npos,
              c.killed);
    EXPECT_FALSE(main_.p.p_sflag & PS_XCPU);
  }
}

TEST_F(Ast, RescheduleRequestSwitchesAndReturnsAtTheUserPriority) {
  std::vector<std::string> log;
  main_.p.p_cpulimit = RLIM_INFINITY;
  main_.td.td_priority = main_.td.td_base_pri = 150;
  spawn(180, [&] { log.push_back("other"); });
  EXPECT_TRUE(log.empty());
  main_.td.td_flags |= TDF_NEEDRESCHED | TDF_ASTPENDING;
  ast(&frame);  // priority 200 now: the thread at 180 runs first
  EXPECT_EQ(log, (std::vector<std::string>{"other"}));
  EXPECT_EQ(main_.td.td_priority, 200);
  EXPECT_FALSE(main_.td.td_flags & (TDF_NEEDRESCHED | TDF_ASTPENDING));
}

TEST_F(Ast, TimerExpiriesGiveOneSignalAndMastershipWorkIsDone) {
  main_.p.p_sflag |= PS_ALRMPEND;
  main_.p.p_sflag |= PS_ALRMPEND;  // twice before ast
  clear_signals();
  qrv_timo_master_refresh = 1;
  ast(&frame);
  EXPECT_EQ(pending_signal(), SIGVTALRM);
  EXPECT_FALSE(main_.p.p_sflag & PS_ALRMPEND);
  EXPECT_EQ(qrv_timo_master_refresh, 0);
  clear_signals();
  ast(&frame);
  EXPECT_EQ(pending_signal(), 0);
}

}  // namespace
