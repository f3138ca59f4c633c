// One case per process (as ctest runs them): the VM system starts once per process.
// The kernel-user shared page: its layout at start-up, and a new process
// that inherits it from a parent that attached it through "vm.kushmem".

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vm_kernel_fixture.h"
#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/pte.h"
#include "machine/trap.h"
#include "machine/vmparam.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "vm/vm_kushmem.h"
#include "netrtsock/rts_ackmem.h"

extern "C" {
extern vm_offset_t ku_shmemp;
void cpu_thread_setup(struct thread *td);
void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags);
}

namespace {
int cleanings;
bool cleaned_while_mapped = true;
}  // namespace

// Releasing the pending entries must happen while the memory still exists.
extern "C" void __real_clean_ack_mem(struct proc *p);
extern "C" void __wrap_clean_ack_mem(struct proc *p) {
  cleanings++;
  if (p->p_ack_base == 0 || pmap_kextract(p->p_ack_base) == 0) cleaned_while_mapped = false;
  __real_clean_ack_mem(p);
}

namespace {

constexpr uint32_t kShared = 0xbfbff000;
constexpr uint32_t kAck = 0xbfbef000;
constexpr int kStackPages = 16;

// A process with an address space of its own and one thread with a
// kernel stack.
struct process {
  struct ucred cred = {};
  struct plimit lim = {};
  struct proc p = {};
  struct thread td = {};
  alignas(PAGE_SIZE) unsigned char kstack[kStackPages * PAGE_SIZE];
  process() {
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    for (auto &l : lim.pl_rlimit) l = {RLIM_INFINITY, RLIM_INFINITY};
    p.p_limit = &lim;
    p.p_ucred = &cred;
    p.p_vmspace = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
    td.td_proc = &p;
    td.td_ucred = &cred;
    td.td_kstack = reinterpret_cast<vm_offset_t>(kstack);
    td.td_kstack_pages = kStackPages;
    cpu_thread_setup(&td);
  }
  // Makes the thread current with its address space loaded.
  void run() {
    PCPU_SET(curthread, &td);
    PCPU_SET(curpcb, td.td_pcb);
    pmap_activate(&td);
  }
  // What "vm.kushmem" reads in this process.
  int node(const char *name = "vm.kushmem") {
    int v = -1;
    size_t len = sizeof v;
    EXPECT_EQ(kernel_sysctlbyname(&td, name, &v, &len, nullptr, 0, nullptr, 0), 0);
    return v;
  }
  // Writes `len` bytes of v to the node; the error, the old value in *old.
  int write(const char *name, uint32_t v, size_t len = sizeof(uint32_t), int *old = nullptr) {
    int o = -1;
    size_t olen = sizeof o;
    int error = kernel_sysctlbyname(&td, name, &o, &olen, &v, len, nullptr, 0);
    if (old != nullptr) *old = o;
    return error;
  }
};

class SharedPage : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    kernel_locks_start();
    sysctl_register_all(nullptr);
    kushmem_init();
  }
  std::vector<std::unique_ptr<process>> processes;  // their address spaces stay with the test kernel
  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    PCPU_SET(curpcb, nullptr);
    load_cr3(static_cast<uint32_t>(IdlePTD));
    VmKernel::TearDown();
  }
};

TEST_F(SharedPage, LaidOutWithGenerationOne) {
  auto *page = reinterpret_cast<const uint8_t *>(ku_shmemp);
  EXPECT_EQ(page[0] | page[1] << 8, 0x1234);
  EXPECT_EQ(page[2], 1);
  EXPECT_EQ(*ku_generationp, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ku_generationp), ku_shmemp + 124);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ku_timehandp), ku_shmemp + 64);
  for (int i = 128; i < PAGE_SIZE; i++) ASSERT_EQ(page[i], 0) << i;
}

TEST_F(SharedPage, AForkedChildSeesThePageOnlyWhenItsParentAttachedIt) {
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "parent attached" : "parent did not attach");
    // The processes outlive the loop: each one's thread stays current
    // until the next is made.
    processes.push_back(std::make_unique<process>());
    processes.push_back(std::make_unique<process>());
    process *parent = processes[processes.size() - 2].get(), *child = processes.back().get();
    parent->run();
    if (attach) {
      int one = 1, old = 0;
      size_t len = sizeof old;
      ASSERT_EQ(kernel_sysctlbyname(&parent->td, "vm.kushmem", &old, &len, &one, sizeof one, nullptr, 0), 0);
      EXPECT_EQ(static_cast<uint32_t>(old), kShared);
    }
    EXPECT_EQ(static_cast<uint32_t>(parent->node()), attach ? kShared : 0u);

    cpu_fork(&parent->td, &child->p, &child->td, RFPROC);
    child->run();
    vm_paddr_t pa = pmap_extract(vmspace_pmap(child->p.p_vmspace), kShared);
    EXPECT_EQ(static_cast<uint32_t>(child->node()), attach ? kShared : 0u);
    if (attach) {
      EXPECT_EQ(pa, pmap_kextract(ku_shmemp));
      EXPECT_NE(child->p.p_rtflags & PXF_SHARED_PAGE, 0);
      // The child reads the layout there; a user write is refused.
      EXPECT_EQ(fuword32(reinterpret_cast<void *>(uintptr_t{kShared})), 0x00011234);
      uint32_t err = 0;
      EXPECT_EQ(mmu_translate(kShared, true, true, &err), nullptr);
      EXPECT_NE(err & PGEX_P, 0u) << "a protection fault, not a missing page";
    } else {
      EXPECT_EQ(pa, 0u);
      EXPECT_EQ(fuword32(reinterpret_cast<void *>(uintptr_t{kShared})), -1);
    }
    load_cr3(static_cast<uint32_t>(IdlePTD));
  }
}

TEST_F(SharedPage, AcknowledgementPagesAreMadeOnceNeverInheritedAndReleasedAtExit) {
  processes.push_back(std::make_unique<process>());
  processes.push_back(std::make_unique<process>());
  process *daemon = processes[0].get(), *child = processes[1].get();
  daemon->run();
  EXPECT_EQ(daemon->node("vm.kuackmem"), 0);
  EXPECT_EQ(daemon->write("vm.kuackmem", 1), EINVAL);
  EXPECT_EQ(daemon->write("vm.kuackmem", 2, 2), EINVAL);  // unreadable: taken as 0
  EXPECT_EQ(daemon->p.p_ack_base, 0u);
  int old = 0;
  ASSERT_EQ(daemon->write("vm.kuackmem", 2, sizeof(uint32_t), &old), 0);
  EXPECT_EQ(static_cast<uint32_t>(old), kAck);
  vm_offset_t kva = daemon->p.p_ack_base;
  ASSERT_NE(kva, 0u);
  pmap_t pmap = vmspace_pmap(daemon->p.p_vmspace);
  for (uint32_t off = 0; off < KUACK_MEM_SIZE; off += PAGE_SIZE)
    ASSERT_EQ(pmap_extract(pmap, kAck + off), pmap_kextract(kva + off)) << off;
  EXPECT_EQ(pmap_extract(pmap, kShared), 0u);  // the shared page is a request of its own
  // The daemon reads the formatted entries: entry 0 reserved (state 15),
  // entry 2 linking to entry 1 (byte offset 8), which ends the list.
  EXPECT_EQ(fuword32(reinterpret_cast<void *>(uintptr_t{kAck})), 15);
  EXPECT_EQ(fuword32(reinterpret_cast<void *>(uintptr_t{kAck + 16})), 8 << 16);
  EXPECT_EQ(fuword32(reinterpret_cast<void *>(uintptr_t{kAck + 8})), 0);
  uint32_t err = 0;
  EXPECT_EQ(mmu_translate(kAck, true, true, &err), nullptr);  // read-only
  EXPECT_EQ(daemon->write("vm.kuackmem", 2), EINVAL);  // only once
  EXPECT_EQ(daemon->p.p_ack_base, kva);

  cpu_fork(&daemon->td, &child->p, &child->td, RFPROC);
  child->run();
  EXPECT_EQ(child->p.p_ack_base, 0u);
  EXPECT_EQ(child->node("vm.kuackmem"), 0);
  EXPECT_EQ(pmap_extract(vmspace_pmap(child->p.p_vmspace), kAck), 0u);

  // A new image loses the mapping, keeps the memory and may not ask again.
  daemon->p.p_vmspace = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
  daemon->run();
  EXPECT_EQ(daemon->node("vm.kuackmem"), 0);
  EXPECT_EQ(daemon->write("vm.kuackmem", 2), EINVAL);
  kuackmem_reattach(&daemon->p);
  EXPECT_EQ(static_cast<uint32_t>(daemon->node("vm.kuackmem")), kAck);

  kuackmem_detach(&daemon->p);
  EXPECT_EQ(cleanings, 1);
  EXPECT_TRUE(cleaned_while_mapped);
  EXPECT_EQ(daemon->p.p_ack_base, 0u);
  EXPECT_EQ(pmap_kextract(kva), 0u);  // back to the kernel map
  EXPECT_EQ(pmap_extract(vmspace_pmap(daemon->p.p_vmspace), kAck), 0u);
  load_cr3(static_cast<uint32_t>(IdlePTD));
}

}  // namespace
