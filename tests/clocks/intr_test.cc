// Interrupt events: handler rules and order, full names, software
// interrupts, the storm throttle and handler removal.
#include <cstring>
#include <string>
#include <vector>

#include "clocks/fixture.h"
#include "console.h"
#include "ddb/db_sym.h"
#include "ddb/ddb.h"
#include "dev/random/randomdev.h"
#include "sys/elf32.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/bootparam.h"
#include "sys/kthread.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

std::vector<std::string> calls;
void record(void *arg) { calls.push_back(static_cast<const char *>(arg)); }

class Intr : public ClockTest {
 protected:
  struct intr_event *ie = nullptr;
  void SetUp() override {
    ClockTest::SetUp();
    calls.clear();
    intr_storm_threshold = 500;
  }
  void TearDown() override {
    // An interrupt thread a case scheduled makes its pass now, not in the
    // next case.
    kernel_threads_run();
    ClockTest::TearDown();
  }
  // An interrupt: its thread is scheduled and runs as the interrupt returns.
  static int interrupt(struct intr_event *e) {
    int error = intr_event_schedule_thread(e);
    kernel_threads_run();
    return error;
  }
  static void soft_interrupt(void *cookie, int flags) {
    swi_sched(cookie, flags);
    kernel_threads_run();
  }
  struct intr_event *hw_event(const char *fmt, int line) {
    struct intr_event *e = nullptr;
    EXPECT_EQ(intr_event_create(&e, nullptr, 0, nullptr, fmt, line), 0);
    return e;
  }
};

TEST_F(Intr, ExclusiveHandlersStandAlone) {
  struct {
    int first_flags, second_flags, want;
  } cases[] = {
      {INTR_EXCL, INTR_EXCL, EINVAL},
      {INTR_EXCL, 0, EINVAL},
      {0, INTR_EXCL, EINVAL},
      {0, 0, 0},
      {INTR_FAST | INTR_EXCL, 0, 0},  // a fast handler is never exclusive
  };
  for (auto &c : cases) {
    struct intr_event *e = hw_event("irq%d:", 5);
    EXPECT_EQ(intr_event_add_handler(e, "a", record, nullptr, 20, c.first_flags, nullptr), 0);
    EXPECT_EQ(intr_event_add_handler(e, "b", record, nullptr, 20, c.second_flags, nullptr), c.want)
        << c.first_flags << " then " << c.second_flags;
  }
  EXPECT_EQ(intr_event_add_handler(nullptr, "a", record, nullptr, 20, 0, nullptr), EINVAL);
  EXPECT_EQ(intr_event_create(nullptr, nullptr, 0x2, nullptr, "x"), EINVAL);
}

TEST_F(Intr, HandlersRunByPriorityThenInOrderAdded) {
  struct intr_event *e = hw_event("irq%d:", 3);
  intr_event_add_handler(e, "d1", record, const_cast<char *>("disk1"), 20, INTR_MPSAFE, nullptr);
  intr_event_add_handler(e, "n", record, const_cast<char *>("net"), 16, 0, nullptr);
  intr_event_add_handler(e, "d2", record, const_cast<char *>("disk2"), 20, 0, nullptr);
  intr_event_add_handler(e, "f", record, const_cast<char *>("fast"), 0, INTR_FAST, nullptr);
  EXPECT_EQ(intr_event_schedule_thread(e), 0);
  EXPECT_TRUE(calls.empty());  // the thread runs once the interrupted one lets it
  kernel_threads_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"net", "disk1", "disk2"}));  // the fast one is the dispatcher's
  EXPECT_EQ(interrupt(hw_event("irq%d:", 4)), EINVAL);                    // no handlers
}

TEST_F(Intr, FullNameAppendsHandlerNamesAndMarksMisses) {
  struct {
    const char *fmt;
    std::vector<const char *> names;
    std::string want;
  } cases[] = {
      {"irq%d:", {"abc", "defgh", "ijkl"}, "irq9: abc defgh+"},
      {"irq%d:", {"abc", "defgh", "ijkl", "mnop", "qrst"}, "irq9: abc defgh+++"},
      {"irq%d:", {"abc", "defgh", "ijkl", "mnop", "qrst", "uvwx", "yz12"}, "irq9: abc defgh++*"},
      {"irq%d::", {"fifteen-charsxx"}, "irq9:: +"},
      {"irq%d::", {"fifteen-charsxx", "sixteen-chars-xx"}, "irq9:: ++"},
  };
  for (auto &c : cases) {
    struct intr_event *e = hw_event(c.fmt, 9);
    for (const char *n : c.names) ASSERT_EQ(intr_event_add_handler(e, n, record, nullptr, 20, 0, nullptr), 0);
    EXPECT_EQ(std::string(e->ie_fullname), c.want);
  }
}

TEST_F(Intr, SoftwareInterruptRules) {
  struct intr_event *hw = hw_event("irq%d:", 7);
  EXPECT_EQ(swi_add(&hw, "x", record, nullptr, 1, 0, nullptr), EINVAL);
  struct intr_event *none = nullptr;
  EXPECT_EQ(swi_add(&none, "x", record, nullptr, 1, INTR_FAST, nullptr), EINVAL);
  EXPECT_EQ(swi_add(&none, "x", record, nullptr, 1, INTR_ENTROPY, nullptr), EINVAL);
  void *cookie = nullptr;
  ASSERT_EQ(swi_add(&none, "net", record, const_cast<char *>("net"), 1, 0, &cookie), 0);
  EXPECT_STREQ(none->ie_name, "swi1:");
  EXPECT_EQ(static_cast<struct intr_event_handler *>(cookie)->ih_pri, 40);
  // The standard ones: "clock" at 64 and "vm" at 60, both MP-safe.
  auto *clk = static_cast<struct intr_event_handler *>(softclock_ih);
  EXPECT_EQ(clk->ih_pri, 64);
  EXPECT_EQ(static_cast<struct intr_event_handler *>(vm_ih)->ih_pri, 60);
  EXPECT_TRUE(clk->ih_flags & IH_MPSAFE);
  EXPECT_TRUE(clk_ithd->ie_thread->it_thread->td_proc->p_flag & P_NOLOAD);
}

// An interrupt thread's process takes the event's full name, again at
// every change of handlers, and its group the interrupt-thread class.
TEST_F(Intr, ThreadTakesTheFullNameAndTheInterruptClass) {
  struct intr_event *e = hw_event("irq%d:", 12);
  intr_event_add_handler(e, "first", record, const_cast<char *>("first"), 20, 0, nullptr);
  ASSERT_NE(e->ie_thread, nullptr);
  struct thread *t = e->ie_thread->it_thread;
  EXPECT_STREQ(t->td_proc->p_comm, "irq12: first");
  ASSERT_NE(t->td_ksegrp, nullptr);
  EXPECT_EQ(t->td_ksegrp->kg_pri_class, PRI_ITHD);
  intr_event_add_handler(e, "b", record, const_cast<char *>("b"), 20, 0, nullptr);
  EXPECT_STREQ(t->td_proc->p_comm, "irq12: first b");
  intr_event_add_handler(e, "long", record, const_cast<char *>("c"), 20, 0, nullptr);
  EXPECT_STREQ(t->td_proc->p_comm, e->ie_fullname);
}

TEST_F(Intr, NoWakeHandlerRunsWithTheNextPass) {
  struct intr_event *e = nullptr;
  void *quiet, *loud;
  uint32_t intr_before = cnt.v_intr;
  swi_add(&e, "quiet", record, const_cast<char *>("quiet"), 2, 0, &quiet);
  swi_add(&e, "loud", record, const_cast<char *>("loud"), 2, 0, &loud);
  soft_interrupt(quiet, SWI_NOWAKE);
  EXPECT_TRUE(calls.empty());
  soft_interrupt(loud, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"quiet", "loud"}));
  EXPECT_EQ(cnt.v_intr - intr_before, 2u);  // counted with or without the wake-up
  soft_interrupt(loud, 0);
  EXPECT_EQ(calls.size(), 3u);  // the quiet one ran and is not due again
}

struct storm {
  void *cookie;
  int passes_left;
  int passes;
} st;
void storming(void *) {
  st.passes++;
  if (--st.passes_left > 0) swi_sched(st.cookie, 0);
}
int storm_sleeps;
struct intr_event *storm_event;
// The test waits until the storm is over, so while the storming thread is
// throttled nothing can run: the idle thread finds it asleep on its event's
// count, once for every throttling sleep, and wakes the test when it waits
// for its next interrupt.
void watch_storm() {
  struct thread *t = storm_event->ie_thread->it_thread;
  if (t->td_wchan == &storm_event->ie_count)
    storm_sleeps++;
  else if (t->td_inhibitors & TDI_IWAIT)
    wakeup(&st);
}
void storm_and_wait() {
  swi_sched(st.cookie, 0);
  tsleep(&st, 0, "storm", 0);
}

TEST_F(Intr, StormThrottleSleepsAfterTheThresholdAndWarnsOnce) {
  struct {
    int threshold, passes, sleeps;
    bool warned;
  } cases[] = {{500, 500, 0, false}, {500, 501, 1, true}, {500, 600, 100, true}, {0, 2000, 0, false}};
  for (auto &c : cases) {
    struct intr_event *e = nullptr;
    ASSERT_EQ(swi_add(&e, "storm", storming, nullptr, 3, INTR_MPSAFE, &st.cookie), 0);
    intr_storm_threshold = c.threshold;
    storm_event = e;
    storm_sleeps = 0;
    kernel_threads_on_idle(watch_storm);
    st.passes_left = c.passes;
    st.passes = 0;
    std::string text;
    {
      console_capture con;
      storm_and_wait();
      text = con.text();
    }
    EXPECT_EQ(st.passes, c.passes);
    EXPECT_EQ(storm_sleeps, c.sleeps) << c.threshold << "/" << c.passes;
    std::string msg = "Interrupt storm detected on \"swi3:\"; throttling interrupt source\n";
    EXPECT_EQ(text, c.warned ? msg : "");
    // A second storm on the same event does not warn again.
    if (c.warned) {
      st.passes_left = c.passes;
      console_capture again;
      storm_and_wait();
      text = again.text();
      EXPECT_EQ(text, "");
    }
    kernel_threads_on_idle(nullptr);
  }
}

TEST_F(Intr, StormThresholdIsANode) {
  int v = 0;
  size_t len = sizeof(v);
  int n = 7;
  ASSERT_EQ(kernel_sysctlbyname(&td, "hw.intr_storm_threshold", &v, &len, &n, sizeof(n), nullptr, 0), 0);
  EXPECT_EQ(v, 500);
  EXPECT_EQ(intr_storm_threshold, 7);
}

TEST_F(Intr, RemovingFromAnIdleThreadUnlinksAtOnce) {
  struct intr_event *e = hw_event("irq%d:", 10);
  void *a, *b;
  intr_event_add_handler(e, "a", record, const_cast<char *>("a"), 20, 0, &a);
  intr_event_add_handler(e, "b", record, const_cast<char *>("b"), 20, 0, &b);
  EXPECT_EQ(intr_event_destroy(e), EBUSY);
  EXPECT_EQ(intr_event_remove_handler(a), 0);
  EXPECT_STREQ(e->ie_fullname, "irq10: b");
  interrupt(e);
  EXPECT_EQ(calls, (std::vector<std::string>{"b"}));
  EXPECT_EQ(intr_event_remove_handler(nullptr), EINVAL);
  EXPECT_EQ(intr_event_remove_handler(b), 0);
  EXPECT_EQ(intr_event_destroy(e), 0);
}

void *victim;
void remove_victim(void *) { intr_event_remove_handler(victim); }

TEST_F(Intr, RemovingFromTheEventsOwnThreadWaitsForever) {
  cold = 0;
  struct intr_event *e = hw_event("irq%d:", 11);
  intr_event_add_handler(e, "remover", remove_victim, nullptr, 16, 0, nullptr);
  intr_event_add_handler(e, "victim", record, const_cast<char *>("victim"), 20, 0, &victim);
  // The remover runs first, on the thread that is still to run the victim:
  // it waits for that thread, itself, to pass the victim.
  interrupt(e);
  struct thread *t = e->ie_thread->it_thread;
  EXPECT_STREQ(t->td_wmesg, "iev_rmh");
  kernel_threads_run();
  EXPECT_STREQ(t->td_wmesg, "iev_rmh");
  EXPECT_TRUE(calls.empty());
}

int blocker_chan;
int removed = -1;
void blocker(void *) {
  calls.push_back("blk");
  tsleep(&blocker_chan, 0, "blocker", 0);
}
void remover_thread(void *) {
  removed = intr_event_remove_handler(victim);
  tsleep(&removed, 0, "done", 0);
}

TEST_F(Intr, RemovingWhileTheThreadRunsWaitsForItToPassTheHandler) {
  cold = 0;
  removed = -1;
  struct intr_event *e = hw_event("irq%d:", 11);
  intr_event_add_handler(e, "blk", blocker, nullptr, 16, 0, nullptr);
  intr_event_add_handler(e, "vic", record, const_cast<char *>("victim"), 20, 0, &victim);
  interrupt(e);  // the thread waits in the blocker, before the victim
  struct proc *p;
  ASSERT_EQ(kthread_create(remover_thread, nullptr, &p, 0, 0, "remover"), 0);
  kernel_threads_run();
  EXPECT_STREQ(FIRST_THREAD_IN_PROC(p)->td_wmesg, "iev_rmh");
  EXPECT_EQ(removed, -1);
  EXPECT_STREQ(e->ie_fullname, "irq11: blk vic");
  wakeup(&blocker_chan);
  kernel_threads_run();
  EXPECT_EQ(removed, 0);
  // The victim was unlinked as the thread passed it, not run; the pass the
  // removal asked for runs the blocker again.
  EXPECT_EQ(calls, (std::vector<std::string>{"blk", "blk"}));
  EXPECT_STREQ(e->ie_fullname, "irq11: blk");
}

TEST_F(Intr, FatalErrors) {
  EXPECT_DEATH(intr_priority(0), "intr_priority: no interrupt type in flags");
  EXPECT_DEATH(intr_priority(INTR_TYPE_NET | INTR_TYPE_BIO), "intr_priority: no interrupt type in flags");
  EXPECT_EQ(intr_priority(INTR_TYPE_NET | INTR_MPSAFE), 16);
  EXPECT_EQ(intr_priority(INTR_TYPE_TTY), 24);
  EXPECT_EQ(intr_priority(INTR_TYPE_CLK), 0);
  struct intr_event *e = hw_event("irq%d:", 12);
  // A full process table: the thread's process cannot be forked.
  EXPECT_DEATH((maxproc = nprocs, intr_event_add_handler(e, "x", record, nullptr, 20, 0, nullptr)),
               "kthread_create\\(\\) failed with 35");
}

TEST_F(Intr, ShowIntrListsEventsAndWithVTheirHandlers) {
  struct intr_event *e = hw_event("irq%d:", 14);
  struct intr_event *empty = hw_event("irq%d:", 15);
  (void)empty;
  intr_event_add_handler(e, "ata0", record, nullptr, 20, INTR_EXCL | INTR_MPSAFE, nullptr);
  // The command is found in the debugger's show-command set.
  struct db_command *cmd = db_show_command_find("intr");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->fcn, db_show_intr);
  std::string plain, verbose, all;
  // A symbol table that names the clock's handler, as the kernel's own does.
  static struct {
    Elf32_Sym syms[2];
    char strings[16];
  } symtab;
  memcpy(symtab.strings, "\0softclock", 11);
  symtab.syms[0] = Elf32_Sym{0, 0, 0, 0, 0, 0};
  symtab.syms[1] = Elf32_Sym{1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(softclock)), 16, 0x12, 0, 1};
  db_init();
  db_add_symbol_table(reinterpret_cast<const char *>(symtab.syms), reinterpret_cast<const char *>(symtab.syms + 2),
                      "elf", symtab.strings);
  {
    console_capture con;
    cmd->fcn(0, false, 0, "");
    plain = con.text();
  }
  {
    console_capture con;
    cmd->fcn(0, false, 0, "v");
    verbose = con.text();
  }
  {
    console_capture con;
    cmd->fcn(0, false, 0, "av");
    all = con.text();
  }
  EXPECT_NE(plain.find("irq14: ata0 (pid "), std::string::npos) << plain;
  EXPECT_EQ(plain.find("irq15:"), std::string::npos);
  EXPECT_NE(plain.find("swi7: clock (pid "), std::string::npos);
  EXPECT_NE(plain.find(") {SOFT}\n"), std::string::npos);
  EXPECT_EQ(plain.find("\tata0"), std::string::npos);
  size_t h = verbose.find("\tata0       DISK ");
  ASSERT_NE(h, std::string::npos) << verbose;
  EXPECT_EQ(verbose.substr(verbose.find(')', h) + 1, 17), " {EXCL, MPSAFE}\n");
  // The handler function is shown by its symbol, then its argument.
  EXPECT_NE(verbose.find("\tclock      SWI  softclock(0) {MPSAFE}\n"), std::string::npos) << verbose;
  EXPECT_NE(all.find("irq15: (no thread)\n"), std::string::npos) << all;
}

// Scheduling the thread of an event with an entropy handler hands the
// harvester the interrupted thread and the event, while the interrupt
// switch is on.
struct harvested_sample {
  uint8_t data[16];
  u_int size, bits, frac;
  enum esource source;
};
std::vector<harvested_sample> harvested;
void capture_harvest(uint64_t, const void *entropy, u_int count, u_int bits, u_int frac, enum esource origin) {
  harvested_sample s = {};
  memcpy(s.data, entropy, count < sizeof s.data ? count : sizeof s.data);
  s.size = count, s.bits = bits, s.frac = frac, s.source = origin;
  harvested.push_back(s);
}

TEST_F(Intr, EntropyHandlersHarvestWhenTheThreadIsScheduled) {
  random_yarrow_init_harvester(capture_harvest, read_random_phony);
  struct intr_event *plain = hw_event("irq%d:", 5);
  struct intr_event *harvested_event = hw_event("irq%d:", 6);
  intr_event_add_handler(plain, "p", record, const_cast<char *>("p"), 20, 0, nullptr);
  intr_event_add_handler(harvested_event, "h", record, const_cast<char *>("h"), 20, INTR_ENTROPY, nullptr);
  struct {
    struct intr_event *e;
    int interrupt_switch;
    bool harvested;
  } cases[] = {{plain, 1, false}, {harvested_event, 1, true}, {harvested_event, 0, false}};
  int32_t saved = harvest.interrupt;
  for (auto &c : cases) {
    harvest.interrupt = c.interrupt_switch;
    harvested.clear();
    ASSERT_EQ(intr_event_schedule_thread(c.e), 0);
    ASSERT_EQ(harvested.size(), c.harvested ? 1u : 0u) << c.e->ie_fullname << " switch " << c.interrupt_switch;
    if (!harvested.empty()) {
      EXPECT_EQ(harvested[0].size, 8u);
      EXPECT_EQ(harvested[0].bits, 2u);
      EXPECT_EQ(harvested[0].frac, 0u);
      EXPECT_EQ(harvested[0].source, RANDOM_INTERRUPT);
      uint32_t words[2];
      memcpy(words, harvested[0].data, 8);
      EXPECT_EQ(words[0], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(curthread)));
      EXPECT_EQ(words[1], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.e)));
    }
  }
  random_yarrow_deinit_harvester();
  harvest.interrupt = saved;
}

}  // namespace
