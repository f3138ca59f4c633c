// Context switches between threads on their own kernel stacks: what each
// switch saves, loads and leaves alone, the first run of a new thread, the
// child context fork builds, and the atomic operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/atomic.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "machine/cpuregs.h"
#include "machine/sysarch.h"
#include "sys/param.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

namespace {

// Two distinct, page-aligned directory addresses, so the value found in cr3 tells which process's
// address space is loaded.
constexpr uint32_t kPd1 = 0x00111000, kPd2 = 0x00222000;

// A thread with its own kernel stack in a process of its own or shared.
struct test_thread {
  struct thread td = {};
  void *stack = nullptr;
  // The stack address and page count must be in place before cpu_thread_setup, which places the
  // pcb and the trap frame at the top of that stack. Only then does td_pcb exist for the lines
  // that follow. The directory comes from the process's pmap, so p needs its vmspace set
  // beforehand.
  explicit test_thread(struct proc *p) {
    size_t size = ptoa(size_t{KSTACK_PAGES});
    stack = aligned_alloc(PAGE_SIZE, size);
    memset(stack, 0, size);
    td.td_proc = p;
    td.td_kstack = reinterpret_cast<vm_offset_t>(stack);
    td.td_kstack_pages = KSTACK_PAGES;
    cpu_thread_setup(&td);
    td.td_pcb->pcb_cr3 = static_cast<uint32_t>(p->p_vmspace->vm_pmap.pm_pdirpa);
    td.td_pcb->pcb_psl = PSL_RESERVED;
    td.td_critnest = 1;  // as the thread zone hands threads out
  }
  ~test_thread() { free(stack); }
  // The thread points into the stack that the destructor frees, so a copy would share that stack
  // and free it twice.
  test_thread(const test_thread &) = delete;
  test_thread &operator=(const test_thread &) = delete;
};

class Switch : public ::testing::Test {
 protected:
  struct vmspace vm1 = {}, vm2 = {};
  struct proc p1 = {}, p2 = {};
  // The test's own context: a thread whose stack is the host's.
  struct thread main_td = {};
  struct pcb *main_pcb = nullptr;
  struct thread *saved_curthread = nullptr;
  struct pcb *saved_curpcb = nullptr;

 public:
  // Thread functions are plain function pointers with no captures. They reach the running fixture,
  // and through it the log, by this pointer.
  static inline Switch *self;
  std::vector<std::string> log;

 protected:

  void SetUp() override {
    self = this;
    mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    vm1.vm_pmap.pm_pdirpa = kPd1;
    vm2.vm_pmap.pm_pdirpa = kPd2;
    p1.p_vmspace = &vm1;
    p2.p_vmspace = &vm2;
    // The main context's pcb is a heap block of its own and does not sit at the top of a kernel
    // stack. The ring-0 stack pointer expected for this context is therefore just an address 16
    // bytes below it.
    main_pcb = static_cast<struct pcb *>(aligned_alloc(16, sizeof(struct pcb)));
    memset(main_pcb, 0, sizeof(*main_pcb));
    main_pcb->pcb_cr3 = kPd1;
    main_td.td_proc = &p1;
    main_td.td_pcb = main_pcb;
    // The per-CPU pointers outlive the fixture, while main_td and main_pcb do not. The old values
    // are kept so that TearDown can put them back before the pcb is freed.
    saved_curthread = PCPU_GET(curthread);
    saved_curpcb = PCPU_GET(curpcb);
    PCPU_SET(curthread, &main_td);
    PCPU_SET(curpcb, main_pcb);
    PCPU_SET(cpumask, 1u);
    PCPU_SET(tss_gdt, &gdt[GPROC0_SEL].sd);
    PCPU_SET(fsgs_gdt, &gdt[GUFS_SEL].sd);
    // curpmap, pm_active and cr3 must all name process 1 together. The switch code starts from
    // this state when it decides whether a directory has to be loaded and whose active bit moves.
    PCPU_SET(curpmap, &vm1.vm_pmap);
    PCPU_SET(fpcurthread, nullptr);
    vm1.vm_pmap.pm_active = 1;
    _default_ldt = GSEL(GLDT_SEL, SEL_KPL);
    PCPU_SET(currentldt, _default_ldt);
    private_tss = 0;
    load_cr3(kPd1);
    // TS starts clear, so a test that finds it set afterwards knows that the switch set it.
    load_cr0(rcr0() & ~CR0_TS);
    // Registers 4 and 5 are left out because on x86 they are only aliases of 6 and 7, or are
    // reserved.
    for (int n : {0, 1, 2, 3, 6, 7}) board_ldr(n, 0);
  }
  void TearDown() override {
    PCPU_SET(curthread, saved_curthread);
    PCPU_SET(curpcb, saved_curpcb);
    PCPU_SET(curpmap, nullptr);
    mtx_destroy(&sched_lock);
    free(main_pcb);
  }
};

// Each resumption of a thread appends a line; the thread switches back to
// the main context every time.
struct ping_arg {
  struct thread *self_td;
  struct thread *back;
  // How many numbered lines ping logs before its final one. The other thread functions use only
  // the two thread pointers and are given 0.
  int rounds;
};

void ping(void *arg, struct trapframe *frame) {
  auto *a = static_cast<ping_arg *>(arg);
  EXPECT_EQ(frame, a->self_td->td_frame);
  EXPECT_EQ(PCPU_GET(curthread), a->self_td);
  for (int i = 0; i < a->rounds; i++) {
    Switch::self->log.push_back("ping " + std::to_string(i));
    cpu_switch(a->self_td, a->back);
  }
  Switch::self->log.push_back("ping done");
  cpu_switch(a->self_td, a->back);
  // The log has its last line and the test should not come back here. If it does, the failure is
  // recorded and the loop keeps handing control to main, so that the function does not run off its
  // end.
  ADD_FAILURE() << "a finished thread was resumed";
  for (;;) cpu_switch(a->self_td, a->back);
}

TEST_F(Switch, NewThreadRunsItsFunctionAndResumesWhereItLeft) {
  test_thread t(&p1);
  ping_arg arg{&t.td, &main_td, 2};
  cpu_set_fork_handler(&t.td, ping, &arg);
  // With two rounds, three switches are needed. The first starts ping at its top and logs "ping
  // 0", the second resumes inside the loop and logs "ping 1", and the third leaves the loop and
  // logs "ping done".
  for (int i = 0; i < 3; i++) {
    cpu_switch(&main_td, &t.td);
    EXPECT_EQ(PCPU_GET(curthread), &main_td);
    EXPECT_EQ(PCPU_GET(curpcb), main_pcb);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"ping 0", "ping 1", "ping done"}));
  // The ring-0 stack pointer followed the last thread switched to.
  EXPECT_EQ(PCPU_GET(common_tss).tss_esp0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(main_pcb) - 16));
}

TEST_F(Switch, TwoThreadsSwitchBetweenThemselves) {
  // A switches to B, B back to A, A back to main: each resumes inside its
  // own switch call with its own stack intact.
  test_thread a(&p1), b(&p1);
  struct pair {
    struct thread *a, *b, *main;
  } pr{&a.td, &b.td, &main_td};
  cpu_set_fork_handler(&a.td, [](void *arg, struct trapframe *) {
    auto *pp = static_cast<pair *>(arg);
    // Being volatile, the value must be stored on a's own stack and read back after the switch.
    // Otherwise the compiler could fold 41 + 1 into a constant, and the test would show nothing
    // about the stack.
    volatile int local = 41;
    Switch::self->log.push_back("a");
    cpu_switch(pp->a, pp->b);
    Switch::self->log.push_back("a again " + std::to_string(local + 1));
    cpu_switch(pp->a, pp->main);
  }, &pr);
  cpu_set_fork_handler(&b.td, [](void *arg, struct trapframe *) {
    auto *pp = static_cast<pair *>(arg);
    Switch::self->log.push_back("b");
    // b stays suspended in this call for good. Control returns to main from a, although it was b
    // that ran in between.
    cpu_switch(pp->b, pp->a);
  }, &pr);
  cpu_switch(&main_td, &a.td);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a again 42"}));
}

void back_to_main(void *arg, struct trapframe *) {
  auto *a = static_cast<ping_arg *>(arg);
  // The loop lets the thread be resumed any number of times, each time going straight back.
  for (;;) cpu_switch(a->self_td, a->back);
}

TEST_F(Switch, DebugRegistersFollowTheThreadThatUsesThem) {
  test_thread t(&p1);
  ping_arg arg{&t.td, &main_td, 0};
  cpu_set_fork_handler(&t.td, back_to_main, &arg);
  struct pcb *pcb = t.td.td_pcb;
  pcb->pcb_flags |= PCB_DBREGS;
  pcb->pcb_dr0 = 0x1000, pcb->pcb_dr1 = 0x2000, pcb->pcb_dr2 = 0x3000, pcb->pcb_dr3 = 0x4000;
  pcb->pcb_dr6 = 0x0f;
  pcb->pcb_dr7 = 0x000f0055;  // four local enables, lengths and types
  board_ldr(7, 0x00000400);   // a reserved bit that must survive

  cpu_switch(&main_td, &t.td);  // in and straight back out
  // Coming back to a thread without debug registers: all breakpoints off.
  EXPECT_EQ(rdr7() & 0xff, 0u);
  // The mask 0xfc00 selects bits 10 to 15. They have to come from the register itself, not from
  // either thread's pcb, so the 0x400 written above is still there after two switches.
  EXPECT_EQ(rdr7() & 0xfc00, 0x400u);
  // The outgoing thread's registers were saved as they were loaded.
  EXPECT_EQ(pcb->pcb_dr7 & ~0xfc00u, 0x000f0055u);
  EXPECT_EQ(pcb->pcb_dr0, 0x1000u);
  EXPECT_EQ(pcb->pcb_dr3, 0x4000u);

  // While the thread runs its breakpoints are loaded exactly.
  struct probe_arg {
    struct thread *self_td, *back;
    uint32_t dr[5];
  } probe{&t.td, &main_td, {}};
  test_thread q(&p1);
  q.td.td_pcb->pcb_flags = PCB_DBREGS;
  q.td.td_pcb->pcb_dr0 = 0xabc000;
  q.td.td_pcb->pcb_dr7 = 0x3;
  cpu_set_fork_handler(&q.td, [](void *arg, struct trapframe *) {
    auto *pa = static_cast<probe_arg *>(arg);
    // The registers must be read inside the thread, because switching back to main turns the
    // breakpoints off again.
    pa->dr[0] = rdr0(), pa->dr[1] = rdr7();
    // The self_td in the probe names t, not q, so the running thread is taken from curthread.
    cpu_switch(PCPU_GET(curthread), pa->back);
  }, &probe);
  cpu_switch(&main_td, &q.td);
  EXPECT_EQ(probe.dr[0], 0xabc000u);
  // The thread's own 0x3 joined with the reserved 0x400 that was already in the register.
  EXPECT_EQ(probe.dr[1], 0x403u);
  EXPECT_EQ(rdr7() & 0x3ff, 0u);
}

TEST_F(Switch, PageDirectoryReloadedOnlyForAnotherAddressSpace) {
  struct row {
    const char *name;
    struct proc *proc;
    uint32_t cr3;
    bool reload;
  };
  const row rows[] = {
      {"same process", &p1, kPd1, false},
      {"kernel directory", &p2, 0, false},  // cr3 replaced by IdlePTD below
      {"another process", &p2, kPd2, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from the same state, with process 1 loaded and active, whatever the row
    // before it did.
    load_cr3(kPd1);
    PCPU_SET(curpmap, &vm1.vm_pmap);
    vm1.vm_pmap.pm_active = 1;
    vm2.vm_pmap.pm_active = 0;
    test_thread t(r.proc);
    // A zero in the table stands for the kernel's directory, whose address is only read here. Such
    // a thread runs on whichever directory is already loaded, so cr3 is expected to stay at kPd1
    // although its process is the second one.
    t.td.td_pcb->pcb_cr3 = r.cr3 != 0 ? r.cr3 : static_cast<uint32_t>(IdlePTD);
    ping_arg arg{&t.td, &main_td, 0};
    uint32_t seen_cr3 = 0;
    struct cr3_arg {
      ping_arg *pa;
      uint32_t *seen;
    } ca{&arg, &seen_cr3};
    // The thread notes cr3 for itself, since the switch back to main may load another value before
    // the test can look.
    cpu_set_fork_handler(&t.td, [](void *arg, struct trapframe *) {
      auto *c = static_cast<cr3_arg *>(arg);
      *c->seen = rcr3();
      for (;;) cpu_switch(c->pa->self_td, c->pa->back);
    }, &ca);
    cpu_switch(&main_td, &t.td);
    if (r.reload) {
      EXPECT_EQ(seen_cr3, r.cr3);
      // Back in main (process 1) the directory came back and the masks
      // followed.
      EXPECT_EQ(rcr3(), kPd1);
      // The way back is a second change of address space. The active bit moves from vm1 to vm2 on
      // the way in and returns to vm1 on the way out.
      EXPECT_EQ(PCPU_GET(curpmap), &vm1.vm_pmap);
      EXPECT_EQ(vm1.vm_pmap.pm_active, 1u);
      EXPECT_EQ(vm2.vm_pmap.pm_active, 0u);
    } else {
      EXPECT_EQ(seen_cr3, kPd1);
      EXPECT_EQ(rcr3(), kPd1);
      EXPECT_EQ(PCPU_GET(curpmap), &vm1.vm_pmap);
      EXPECT_EQ(vm2.vm_pmap.pm_active, 0u);
    }
  }
}

TEST_F(Switch, LeavingTheFpuOwnerSavesItsStateLazily) {
  test_thread t(&p1);
  ping_arg arg{&t.td, &main_td, 0};
  cpu_set_fork_handler(&t.td, back_to_main, &arg);
  PCPU_SET(fpcurthread, &main_td);
  cpu_switch(&main_td, &t.td);
  EXPECT_EQ(PCPU_GET(fpcurthread), nullptr);
  EXPECT_NE(rcr0() & CR0_TS, 0u);
  // 0x37f is the x87 control word after initialization. The pcb was zeroed in SetUp, so finding it
  // there shows that the state was written out during the switch.
  EXPECT_EQ(main_pcb->pcb_save.sv_87.en_cw, 0x37fu);
}

TEST_F(Switch, PrivateTaskStateComesAndGoes) {
  struct segment_descriptor common = {};
  // A limit is the size less one: 0x67 describes the 104 bytes of a plain task state segment. The
  // private one gets 0x1fff, so the descriptor found in the GDT shows which of the two is
  // installed.
  common.sd_type = SDT_SYS386TSS, common.sd_p = 1, common.sd_lolimit = 0x67;
  PCPU_SET(common_tssd, common);
  struct pcb_ext ext = {};
  ext.ext_tssd.sd_type = SDT_SYS386TSS, ext.ext_tssd.sd_p = 1, ext.ext_tssd.sd_lolimit = 0x1fff;
  test_thread t(&p1);
  t.td.td_pcb->pcb_ext = &ext;
  ping_arg arg{&t.td, &main_td, 0};
  cpu_set_fork_handler(&t.td, [](void *a, struct trapframe *) {
    auto *pa = static_cast<ping_arg *>(a);
    EXPECT_EQ(private_tss, 1u);
    EXPECT_EQ(gdt[GPROC0_SEL].sd.sd_lolimit, 0x1fffu);
    for (;;) cpu_switch(pa->self_td, pa->back);
  }, &arg);
  // Clearing the task register first makes a later load visible: 0x48, descriptor 9 at ring 0, can
  // then only come from the switches.
  board_ltr(0);
  cpu_switch(&main_td, &t.td);
  EXPECT_EQ(private_tss, 0u);
  EXPECT_EQ(gdt[GPROC0_SEL].sd.sd_lolimit, 0x67u);
  EXPECT_EQ(rtr(), 0x48);
  // A second switch between threads without one leaves the register alone.
  board_ltr(0);
  test_thread u(&p1);
  ping_arg arg2{&u.td, &main_td, 0};
  cpu_set_fork_handler(&u.td, back_to_main, &arg2);
  cpu_switch(&main_td, &u.td);
  // Neither thread has a pcb_ext and private_tss is already 0, so the zero put in the register
  // must still be there.
  EXPECT_EQ(rtr(), 0);
}

TEST_F(Switch, ThreadsKeepTheirOwnSegmentsAndLdt) {
  test_thread t(&p2);
  struct proc_ldt pldt = {};
  pldt.ldt_sd.sd.sd_type = SDT_SYSLDT;
  pldt.ldt_sd.sd.sd_lolimit = 0x7f;
  pldt.ldt_sd.sd.sd_p = 1;
  p2.p_md.md_ldt = &pldt;
  t.td.td_pcb->pcb_cr3 = kPd2;
  // Selector 0x1b is descriptor 3 at ring 3 (3 * 8 + 3). Main gets 0x3b below, so a mix-up between
  // the two saved values would show.
  t.td.td_pcb->pcb_gs = 0x1b;
  t.td.td_pcb->pcb_gsd.sd_lobase = 0x123456;
  t.td.td_pcb->pcb_fsd.sd_lobase = 0x654321;
  struct seen {
    ping_arg pa;
    int ldt, gs;
    uint32_t gsbase, fsbase;
  } s{{&t.td, &main_td, 0}, 0, 0, 0, 0};
  cpu_set_fork_handler(&t.td, [](void *a, struct trapframe *) {
    auto *sp = static_cast<seen *>(a);
    sp->ldt = rldt(), sp->gs = rgs();
    sp->gsbase = gdt[GUGS_SEL].sd.sd_lobase, sp->fsbase = gdt[GUFS_SEL].sd.sd_lobase;
    for (;;) cpu_switch(sp->pa.self_td, sp->pa.back);
  }, &s);
  load_gs(0x3b);
  cpu_switch(&main_td, &t.td);
  // The process's LDT descriptor is copied into the GDT slot for user LDTs and that slot's
  // selector is loaded. The limit 0x7f checked below proves the copy.
  EXPECT_EQ(s.ldt, GSEL(GUSERLDT_SEL, SEL_KPL));
  EXPECT_EQ(s.gs, 0x1b);
  EXPECT_EQ(s.gsbase, 0x123456u);
  EXPECT_EQ(s.fsbase, 0x654321u);
  EXPECT_EQ(gdt[GUSERLDT_SEL].sd.sd_lolimit, 0x7fu);
  // Back in a process without its own LDT: the default one again.
  EXPECT_EQ(rldt(), 0x50);
  EXPECT_EQ(PCPU_GET(currentldt), 0x50);
  EXPECT_EQ(rgs(), 0x3b);
  // The descriptor is a local of this test, so the process must not keep pointing to it.
  p2.p_md.md_ldt = nullptr;
}

TEST_F(Switch, SavectxSnapshotsTheFpuOwnersState) {
  struct pcb *snap = static_cast<struct pcb *>(aligned_alloc(16, sizeof(struct pcb)));
  memset(snap, 0, sizeof(*snap));
  // The current pcb says kPd1, so finding kPd2 in the snapshot shows that savectx read the
  // register and did not copy the pcb.
  load_cr3(kPd2);
  load_gs(0x1b);
  PCPU_SET(fpcurthread, &main_td);
  write_eflags(PSL_RESERVED | PSL_I);
  savectx(snap);
  EXPECT_EQ(snap->pcb_cr3, kPd2);
  EXPECT_EQ(snap->pcb_gs, 0x1bu);
  EXPECT_NE(snap->pcb_regs.hr_rsp, 0u);
  EXPECT_EQ(snap->pcb_save.sv_87.en_cw, 0x37fu);
  EXPECT_EQ(main_pcb->pcb_save.sv_87.en_cw, 0x37fu);
  EXPECT_NE(read_eflags() & PSL_I, 0u);  // the interrupt flag came back
  // The flags register outlives the test, so the interrupt flag is cleared again for whatever runs
  // next.
  write_eflags(PSL_RESERVED);
  free(snap);
}

TEST_F(Switch, ForkChildReturnsZeroWithTheParentsRegisters) {
  struct row {
    const char *name;
    uint8_t dbgflags;
    int32_t parent_eflags;
    int32_t child_eflags;
  };
  // Bit 0 of the flags is carry, which the BSD system call convention uses to report an error, so
  // the child has it cleared. Bit 8, 0x100, is the trace flag. It is dropped unless PF_FORK is
  // set: 0x303 becomes 0x202, or 0x302 when inherited.
  const row rows[] = {
      {"plain", 0, 0x203, 0x202},
      {"trace dropped", 0, 0x303, 0x202},
      {"trace inherited", PF_FORK, 0x303, 0x302},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    test_thread parent(&p1), child(&p2);
    p1.p_pfsflags = r.dbgflags;
    struct trapframe *tf = parent.td.td_frame;
    // eax and edx start with values other than the 0 and 1 expected in the child, so both must
    // have been written. The remaining registers must arrive unchanged.
    tf->tf_eax = 20, tf->tf_edx = 7, tf->tf_ebx = 0x1111, tf->tf_esp = 0xbfbfe000;
    tf->tf_eip = 0x8048123, tf->tf_eflags = r.parent_eflags;
    parent.td.td_pcb->pcb_flags = PCB_DBREGS;
    cpu_fork(&parent.td, &p2, &child.td, RFPROC);
    const struct trapframe *ctf = child.td.td_frame;
    EXPECT_EQ(ctf->tf_eax, 0);
    EXPECT_EQ(ctf->tf_edx, 1);
    EXPECT_EQ(ctf->tf_eflags, r.child_eflags);
    EXPECT_EQ(ctf->tf_ebx, 0x1111);
    EXPECT_EQ(ctf->tf_esp, static_cast<int32_t>(0xbfbfe000));
    EXPECT_EQ(ctf->tf_eip, 0x8048123);
    // The parent's pcb holds kPd1, and its flags show that it was copied. The child's directory
    // must therefore be set after that copy.
    EXPECT_EQ(child.td.td_pcb->pcb_cr3, kPd2);
    EXPECT_EQ(child.td.td_pcb->pcb_psl, PSL_RESERVED);
    EXPECT_EQ(child.td.td_pcb->pcb_flags, static_cast<uint32_t>(PCB_DBREGS));  // copied
    // The child is built as if it were inside one spin lock section that was entered with
    // interrupts on. Leaving that section on its first run is what enables interrupts.
    EXPECT_EQ(child.td.td_md.md_spinlock_count, 1);
    EXPECT_EQ(child.td.td_md.md_saved_flags, 0x202u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(child.td.td_frame), reinterpret_cast<uintptr_t>(child.td.td_pcb) - 88);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(child.td.td_pcb), child.td.td_kstack + ptoa(KSTACK_PAGES) - PCB_SIZE);
  }
  p1.p_pfsflags = 0;
}

TEST_F(Switch, ForkWithoutNewProcessLeavesTheChildAlone) {
  test_thread parent(&p1), child(&p2);
  // A value that belongs to neither process. It survives only if cpu_fork leaves the child's pcb
  // alone when RFPROC is not given.
  child.td.td_pcb->pcb_cr3 = 0x999000;
  cpu_fork(&parent.td, &p2, &child.td, RFMEM);
  EXPECT_EQ(child.td.td_pcb->pcb_cr3, 0x999000u);
}

TEST_F(Switch, ForkedThreadLeavesTheSpinSectionBeforeItsFunction) {
  test_thread parent(&p1), child(&p1);
  cpu_fork(&parent.td, &p1, &child.td, RFPROC);
  struct spin_seen {
    ping_arg pa;
    int count;
    uint32_t eflags;
  } s{{&child.td, &main_td, 0}, -1, 0};
  cpu_set_fork_handler(&child.td, [](void *a, struct trapframe *) {
    auto *sp = static_cast<spin_seen *>(a);
    // The count starts at -1 in the test, so reading 0 later proves both that this function ran
    // and that the section had been left by then.
    sp->count = sp->pa.self_td->td_md.md_spinlock_count;
    sp->eflags = read_eflags();
    write_eflags(PSL_RESERVED);
    for (;;) cpu_switch(sp->pa.self_td, sp->pa.back);
  }, &s);
  cpu_switch(&main_td, &child.td);
  EXPECT_EQ(s.count, 0);
  EXPECT_NE(s.eflags & PSL_I, 0u);
}

TEST_F(Switch, NestedSpinLockSectionsRestoreFlagsOnlyAtTheLast) {
  // One pass starts with interrupts on and one with them off. The last exit must restore the
  // earlier state and not simply enable interrupts.
  for (uint32_t before : {PSL_RESERVED | PSL_I, PSL_RESERVED}) {
    write_eflags(before);
    spinlock_enter();
    EXPECT_EQ(read_eflags() & PSL_I, 0u);
    spinlock_enter();
    spinlock_exit();
    EXPECT_EQ(read_eflags() & PSL_I, 0u);
    spinlock_exit();
    EXPECT_EQ(read_eflags() & PSL_I, before & PSL_I);
    EXPECT_EQ(main_td.td_md.md_spinlock_count, 0);
  }
  write_eflags(PSL_RESERVED);
}

TEST_F(Switch, UserTlsBaseBecomesTheGsDescriptor) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "not running");
    test_thread t(&p1);
    struct thread *td = running ? &main_td : &t.td;
    // The GDT slot and gs are cleared so that the pass with a thread that is not running can prove
    // neither was touched.
    memset(&gdt[GUGS_SEL], 0, sizeof(gdt[GUGS_SEL]));
    load_gs(0);
    EXPECT_EQ(cpu_set_user_tls(td, 0x12345678), 0);
    const struct segment_descriptor &sd = td->td_pcb->pcb_gsd;
    // The base is split over two fields: 0x345678 in the low 24 bits and 0x12 in the high 8.
    EXPECT_EQ(sd.sd_lobase | (sd.sd_hibase << 24), 0x12345678u);
    // The limit counts 4 KB pages because the granularity bit is set, so 0xfffff covers the whole
    // 4 GB.
    EXPECT_EQ(sd.sd_lolimit | (sd.sd_hilimit << 16), 0xfffffu);
    EXPECT_EQ(sd.sd_type, static_cast<unsigned>(SDT_MEMRWA));
    EXPECT_EQ(sd.sd_dpl, 3u);
    EXPECT_TRUE(sd.sd_p && sd.sd_def32 && sd.sd_gran);
    // For the current thread the descriptor goes into the GDT and gs is loaded at once. For
    // another thread only its pcb changes, and a later switch installs it.
    EXPECT_EQ(memcmp(&gdt[GUGS_SEL].sd, &sd, 8) == 0, running);
    EXPECT_EQ(rgs(), running ? 0x1b : 0);
  }
}

TEST(Machine, PhysicalMemoryLeavesOutTheLegacyHole) {
  const struct {
    vm_paddr_t pa;
    bool memory;
  } rows[] = {{0, true}, {0x9ffff, true}, {0xa0000, false}, {0xc8000, false}, {0xfffff, false}, {0x100000, true}};
  // The rows test both edges of the hole, which runs from 640 KB up to 1 MB: the last byte before
  // it, the first and last bytes within it, and the first byte after it.
  for (const auto &r : rows) EXPECT_EQ(is_physical_memory(r.pa), r.memory) << std::hex << r.pa;
}

TEST(Atomic, OperationsOnEachWidth) {
  volatile u_char c = 0xf0;
  atomic_set_char(&c, 0x0f);
  EXPECT_EQ(c, 0xff);
  atomic_clear_char(&c, 0x3c);
  EXPECT_EQ(c, 0xc3);
  atomic_add_char(&c, 0x3e);  // wraps within the byte
  EXPECT_EQ(c, 0x01);
  atomic_subtract_char(&c, 2);
  EXPECT_EQ(atomic_load_acq_char(&c), 0xff);

  volatile u_short s = 0x00ff;
  atomic_set_short(&s, 0xff00);
  atomic_clear_short(&s, 0x0ff0);
  EXPECT_EQ(s, 0xf00f);
  // 0xf00f + 0x0ff1 is 0x10000, which wraps to 0 in 16 bits. A carry out of the short must be
  // lost.
  atomic_add_short(&s, 0x0ff1);
  EXPECT_EQ(s, 0x0000);
  atomic_store_rel_short(&s, 7);
  atomic_subtract_short(&s, 8);
  EXPECT_EQ(atomic_load_acq_short(&s), 0xffff);

  volatile u_int i = 5;
  atomic_set_int(&i, 0x80000000);
  atomic_clear_int(&i, 1);
  atomic_add_int(&i, 10);
  atomic_subtract_int(&i, 4);
  // Setting the top bit gives 0x80000005, clearing bit 0 gives 0x80000004, adding 10 gives
  // 0x8000000e, and taking off 4 leaves 0x8000000a.
  EXPECT_EQ(atomic_load_acq_int(&i), 0x8000000au);

  volatile u_long l = 0;
  atomic_subtract_long(&l, 1);
  EXPECT_EQ(l, ~0ul);
  // The mask has all bits set but the low eight, so 0xff remains. Then + 1 gives 0x100, setting
  // 0x1000 gives 0x1100, and the last store makes it 0x1101.
  atomic_clear_long(&l, ~0ul - 0xff);
  atomic_add_long(&l, 1);
  atomic_set_long(&l, 0x1000);
  atomic_store_rel_long(&l, atomic_load_acq_long(&l) + 1);
  EXPECT_EQ(l, 0x1101ul);
}

TEST(Atomic, CompareAndSwapAndFetchAdd) {
  const struct {
    u_int initial, expected, newval;
    int result;
    u_int after;
  } rows[] = {{5, 5, 9, 1, 9}, {5, 4, 9, 0, 5}, {0, 0, 0xffffffff, 1, 0xffffffff}, {0xffffffff, 0, 1, 0, 0xffffffff}};
  // The new value is stored and 1 returned only when the old value equals the expected one.
  // Otherwise the result is 0 and the variable keeps its value.
  for (const auto &r : rows) {
    volatile u_int v = r.initial;
    EXPECT_EQ(atomic_cmpset_int(&v, r.expected, r.newval), r.result);
    EXPECT_EQ(v, r.after);
  }
  volatile u_int v = 0xfffffffe;
  // The result is the value before the addition, and the sum wraps: 0xfffffffe + 3 is 1.
  EXPECT_EQ(atomic_fetchadd_int(&v, 3), 0xfffffffeu);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(atomic_fetchadd_int(&v, 0), 1u);
}

}  // namespace
