// The VM glue and statistics that need no physical memory: vm.stats,
// vm.vmtotal, vm.loadavg, proc0's limits, the access checks and the
// refusals of user wiring.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/bootparam.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_meter.h"
#include "vm/vm_object.h"
#include "vm/vm_pageout.h"
#include "sys/errno.h"
#include "../support/proc_table.h"

namespace {

// Fixture that readies the locks and the sysctl tree and nothing more, so nodes can be looked up
// by name. No memory start-up runs here: tests write the counters they need into cnt by hand and
// put the old values back, since cnt is shared by the whole process.
class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both locks are globals that outlive a single test, and several tests may run in one process,
    // so each is initialised just the first time round.
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    sysctl_register_all(nullptr);
  }
  // The caller sets *len to the room in out, and the call writes back the size of the value, which
  // tests then compare. No new value is passed, so the node keeps its contents. The result is 0 or
  // an errno.
  template <class T>
  static int read_node(const char *name, T *out, size_t *len) {
    return kernel_sysctlbyname(nullptr, name, out, len, nullptr, 0, nullptr, 0);
  }
};

// With 1000 in the global counter and 23 in this processor's copy, a reply of 1000 + 23 = 1023
// proves that the two are summed and that neither is reported alone.
TEST_F(Glue, EveryStatIsTheGlobalCounterPlusThisProcessorsCopy) {
  const struct {
    const char *name;
    // A pointer to member lets one loop reach the same field in cnt and in the per-processor copy.
    uint32_t vmmeter::*field;
  } cases[] = {
      {"vm.stats.sys.v_swtch", &vmmeter::v_swtch},
      {"vm.stats.sys.v_soft", &vmmeter::v_soft},
      {"vm.stats.vm.v_vm_faults", &vmmeter::v_vm_faults},
      {"vm.stats.vm.v_cow_optim", &vmmeter::v_cow_optim},
      {"vm.stats.vm.v_free_count", &vmmeter::v_free_count},
      {"vm.stats.vm.v_interrupt_free_min", &vmmeter::v_interrupt_free_min},
      {"vm.stats.vm.v_kthreadpages", &vmmeter::v_kthreadpages},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t saved = cnt.*c.field, saved_cpu = PCPU_PTR(cnt)->*c.field;
    cnt.*c.field = 1000;
    PCPU_PTR(cnt)->*c.field = 23;
    uint32_t v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(read_node(c.name, &v, &len), 0);
    EXPECT_EQ(len, sizeof v);
    EXPECT_EQ(v, 1023u);
    cnt.*c.field = saved;
    PCPU_PTR(cnt)->*c.field = saved_cpu;
  }
  // The severe threshold is not a statistic.
  uint32_t v;
  size_t len = sizeof v;
  // The name has to be missing from the statistics; the same field is reachable as
  // vm.v_free_severe, which the next test writes.
  EXPECT_NE(read_node("vm.stats.vm.v_free_severe", &v, &len), 0);
}

// These nodes are checked against the global cnt alone; unlike the statistics above, no
// per-processor share is set up or expected.
TEST_F(Glue, PagingTargetsAreWritableUnderVm) {
  const struct {
    const char *name;
    uint32_t vmmeter::*field;
  } cases[] = {
      {"vm.v_interrupt_free_min", &vmmeter::v_interrupt_free_min},
      {"vm.v_free_min", &vmmeter::v_free_min},
      {"vm.v_pageout_free_min", &vmmeter::v_pageout_free_min},
      {"vm.v_free_reserved", &vmmeter::v_free_reserved},
      {"vm.v_free_severe", &vmmeter::v_free_severe},
      {"vm.v_free_target", &vmmeter::v_free_target},
      {"vm.v_cache_min", &vmmeter::v_cache_min},
      {"vm.v_cache_max", &vmmeter::v_cache_max},
      {"vm.v_inactive_target", &vmmeter::v_inactive_target},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t saved = cnt.*c.field;
    cnt.*c.field = 417;
    uint32_t old = 0, v = 4242;
    size_t len = sizeof old;
    // One call hands out the old value and stores the new one, so the old value must be fetched
    // first. Finding 4242 in old would mean the order was reversed.
    ASSERT_EQ(kernel_sysctlbyname(nullptr, c.name, &old, &len, &v, sizeof v, nullptr, 0), 0);
    EXPECT_EQ(old, 417u);
    EXPECT_EQ(cnt.*c.field, 4242u);
    cnt.*c.field = saved;
  }
}

// The reply has to be exactly four 32-bit words, three averages and then the scale. Reading raw
// bytes pins that layout instead of relying on how the host lays out struct loadavg.
TEST_F(Glue, LoadAverageIsTheSchedulersRecordAndScale) {
  struct loadavg saved = averunnable;
  averunnable = {{0, 0, 0}, 2048};
  unsigned char buf[16];
  size_t len = sizeof buf;
  ASSERT_EQ(read_node("vm.loadavg", buf, &len), 0);
  EXPECT_EQ(len, 16u);
  uint32_t w[4];
  memcpy(w, buf, sizeof w);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 0u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(static_cast<int32_t>(w[3]), 2048);
  // At a scale of 2048 these values are loads of 1.0, 0.5 and 0.25. The second read shows that the
  // node follows the live record.
  averunnable = {{2048, 1024, 512}, 2048};
  ASSERT_EQ(read_node("vm.loadavg", buf, &len), 0);
  memcpy(w, buf, sizeof w);
  EXPECT_EQ(w[0], 2048u);
  EXPECT_EQ(w[2], 512u);
  averunnable = saved;
}

// A process for the summary with threads in the given states.
struct fake_proc {
  struct proc p = {};
  struct ksegrp kg = {};
  std::vector<struct thread> threads;
  struct vmspace vm = {};
  // Links one process, one thread group and the threads into the lists that the summary walks. The
  // members point at each other, so the object must stay where it was built and the vector must
  // keep its size. The priority matters for sleepers: 120 is counted as sleeping, while the 80 of
  // one case is counted as disk wait.
  fake_proc(int flags, int state, std::vector<std::pair<int, int>> states_and_inhibitors, int prio = 120)
      : threads(states_and_inhibitors.size()) {
    p.p_flag = flags;
    p.p_state = state;
    p.p_ksegrps = &kg;
    kg.kg_proc = &p;
    for (size_t i = 0; i < threads.size(); i++) {
      threads[i].td_state = states_and_inhibitors[i].first;
      threads[i].td_inhibitors = states_and_inhibitors[i].second;
      threads[i].td_priority = prio;
      threads[i].td_proc = &p;
      threads[i].td_kgnext = i + 1 < threads.size() ? &threads[i + 1] : nullptr;
    }
    kg.kg_threads = threads.empty() ? nullptr : &threads[0];
    vm_map_init(&vm.vm_map, 0x1000, 0x10000000);
    p.p_vmspace = &vm;
  }
  // Maps the whole object at the given address. The new entry takes over one reference, so one is
  // added first and the caller keeps its own.
  void map(vm_object_t obj, vm_offset_t at) {
    vm_map_lock(&vm.vm_map);
    vm_object_reference(obj);
    EXPECT_EQ(vm_map_insert(&vm.vm_map, obj, 0, at, at + ptoa(static_cast<vm_offset_t>(obj->size)), VM_PROT_ALL,
                            VM_PROT_ALL, 0),
              KR_SUCCESS);
    vm_map_unlock(&vm.vm_map);
  }
};

// The length check pins the record at 48 bytes, so a field added or padded differently is noticed
// here.
struct vmtotal read_total() {
  struct vmtotal t;
  size_t len = sizeof t;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "vm.vmtotal", &t, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 48u);
  return t;
}

// The thread counts are compared as differences, because other processes may already be in the
// table. RUNQ and RUNNING give 2 runnable; lock, swapped and can-run give 3 swapped; the two
// sleepers split by priority. The system process and the newborn each have a runnable thread too,
// so a result above 2 would mean they were not skipped.
TEST_F(Glue, VmtotalCountsUserProcessesAndTheObjectsTheyMap) {
  vm_object_deallocate(vm_object_allocate(OBJT_DEFAULT, 1));  // the kernel's own objects exist
  proc_table_link_start();
  struct vmtotal before = read_total();
  vm_object_t user_obj = vm_object_allocate(OBJT_DEFAULT, 7);
  vm_object_t sys_obj = vm_object_allocate(OBJT_DEFAULT, 11);
  vm_object_t dev_obj = vm_object_allocate(OBJT_DEVICE, 1000);
  fake_proc user(0, PRS_NORMAL,
                 {{TDS_RUNQ, 0}, {TDS_RUNNING, 0}, {TDS_INHIBITED, TDI_SLEEPING}, {TDS_INHIBITED, TDI_LOCK},
                  {TDS_INHIBITED, TDI_SWAPPED}, {TDS_CAN_RUN, 0}});
  fake_proc quick(0, PRS_NORMAL, {{TDS_INHIBITED, TDI_SLEEPING}}, 80);
  fake_proc system(P_SYSTEM, PRS_NORMAL, {{TDS_RUNQ, 0}});
  fake_proc newborn(0, PRS_NEW, {{TDS_RUNQ, 0}});
  user.map(user_obj, 0x100000);
  system.map(sys_obj, 0x100000);
  fake_proc *all[] = {&user, &quick, &system, &newborn};
  for (fake_proc *f : all) proc_table_link(&f->p);
  struct vmtotal t = read_total();
  // Unlinked before the checks, so the table holds no pointers to these stack objects once the
  // test returns.
  for (fake_proc *f : all) proc_table_unlink(&f->p);

  EXPECT_EQ(t.runnable - before.runnable, 2);
  EXPECT_EQ(t.swapped - before.swapped, 3);
  EXPECT_EQ(t.sleeping - before.sleeping, 1);
  EXPECT_EQ(t.disk_wait - before.disk_wait, 1);
  EXPECT_EQ(t.page_wait - before.page_wait, 0);
  // Device objects never count; only the user process's object is active.
  EXPECT_EQ(t.virt_total - before.virt_total, 7 + 11);
  // The total above includes the system process's 11 pages although its threads are skipped, and
  // the device object's 1000 pages would stand out at once. Active pages are compared outright,
  // not as a difference.
  EXPECT_EQ(t.virt_active, 7);
  EXPECT_EQ(t.free_pages, static_cast<int32_t>(cnt.v_free_count + cnt.v_cache_count));
  vm_object_deallocate(dev_obj);
}

// The soft resident limit is the larger of the free page count and 512, in bytes: 300 free pages
// still give 512 * 4096 = 2097152, while 5000 give 20480000. The hard limit stays infinite.
TEST_F(Glue, Proc0ResidentLimitIsAtLeast512Pages) {
  const struct {
    uint32_t free_pages;
    int64_t rss;
  } cases[] = {{300, 512 * 4096}, {512, 512 * 4096}, {5000, 5000LL * 4096}};
  uint32_t saved = cnt.v_free_count;
  for (auto &c : cases) {
    struct proc p = {};
    // Starting from zeroed limits shows that vm_init_limits itself writes the hard, stack and data
    // values.
    struct plimit lim = {};
    p.p_limit = &lim;
    cnt.v_free_count = c.free_pages;
    vm_init_limits(&p);
    EXPECT_EQ(lim.pl_rlimit[RLIMIT_RSS].rlim_cur, c.rss) << c.free_pages;
    EXPECT_EQ(lim.pl_rlimit[RLIMIT_RSS].rlim_max, RLIM_INFINITY);
    EXPECT_EQ(lim.pl_rlimit[RLIMIT_STACK].rlim_cur, static_cast<int64_t>(dflssiz));
    EXPECT_EQ(lim.pl_rlimit[RLIMIT_DATA].rlim_max, static_cast<int64_t>(maxdsiz));
  }
  cnt.v_free_count = saved;
}

int accept_all(void *, int, int) { return 1; }

// Gives the current thread a process whose map holds one entry, [0x100000, 0x104000), readable now
// and writable by its maximum protection. The calls under test find the map through curthread, so
// SetUp installs td there and TearDown must put the former thread back before the fixture's memory
// goes away.
class UserRanges : public Glue {
 protected:
  struct vmspace vm = {};
  struct proc proc = {};
  struct plimit lim = {};
  struct thread td = {};
  struct thread *was = nullptr;
  void SetUp() override {
    Glue::SetUp();
    vm_map_init(&vm.vm_map, 0x1000, 0x10000000);
    mtx_init(&proc.p_mtx, "process lock", nullptr, MTX_DEF);
    td.td_proc = &proc;
    was = curthread;
    PCPU_SET(curthread, &td);
    proc.p_vmspace = &vm;
    proc.p_limit = &lim;
    // 1 << 20 bytes are 256 pages, far above the four-page entry, so the lock limit matters just
    // in the case that lowers it.
    lim.pl_rlimit[RLIMIT_MEMLOCK] = {1 << 20, 1 << 20};
    vm_map_lock(&vm.vm_map);
    EXPECT_EQ(vm_map_insert(&vm.vm_map, nullptr, 0, 0x100000, 0x104000, VM_PROT_READ, VM_PROT_ALL, 0), KR_SUCCESS);
    vm_map_unlock(&vm.vm_map);
    vm_page_max_wired = 1000;
  }
  void TearDown() override {
    PCPU_SET(curthread, was);
    // The hook is a global; left set, it would make later access checks succeed without looking at
    // a map.
    platform_useracc = nullptr;
  }
};

// 0x4000 bytes from 0x100000 end exactly where the entry ends and pass, while one byte more
// reaches the hole. Writing is refused although the maximum protection allows it: the current
// protection decides.
TEST_F(UserRanges, UseraccChecksTheMapUnlessThePlatformAccepts) {
  const struct {
    uintptr_t addr;
    int len, rw, want;
  } cases[] = {
      {0x100000, 0x4000, VM_PROT_READ, 1},
      {0x100010, 0x10, VM_PROT_READ, 1},
      {0x100000, 0x4000, VM_PROT_WRITE, 0},   // read-only entry
      {0x100000, 0x4001, VM_PROT_READ, 0},    // runs into the hole after it
      {0x0ffff000, 0x2000, VM_PROT_READ, 0},  // past the map's end
      {~static_cast<uintptr_t>(0xfff), 0x2000, VM_PROT_READ, 0},  // wraps
  };
  for (auto &c : cases)
    EXPECT_EQ(useracc(reinterpret_cast<void *>(c.addr), c.len, c.rw), c.want) << std::hex << c.addr << "+" << c.len;
  // With the hook set, the range past the map's end that was refused above is accepted, even for
  // writing.
  platform_useracc = accept_all;
  EXPECT_EQ(useracc(reinterpret_cast<void *>(0x0ffff000), 0x2000, VM_PROT_WRITE), 1);
}

// Each row aims at one check: ~0xfff + 0x2000 wraps to 0x1000; 0x4000 bytes are 4 pages against a
// ceiling of 3; the same 0x4000 bytes exceed a lock limit of 0x3000.
TEST_F(UserRanges, VslockRefusesWithoutTouchingTheMap) {
  const struct {
    const char *name;
    uintptr_t addr;
    size_t len;
    int max_wired;
    int64_t memlock;
    int want;
  } cases[] = {
      {"end wraps", ~static_cast<uintptr_t>(0xfff), 0x2000, 1000, 1 << 20, EINVAL},
      {"more pages than may be wired", 0x100000, 0x4000, 3, 1 << 20, ENOMEM},
      {"over the lock limit", 0x100000, 0x4000, 1000, 0x3000, ENOMEM},
      {"nothing mapped there", 0x200000, 0x1000, 1000, 1 << 20, EFAULT},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vm_page_max_wired = c.max_wired;
    curthread->td_proc->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = c.memlock;
    uint32_t stamp = vm.vm_map.timestamp;
    EXPECT_EQ(vslock(reinterpret_cast<void *>(c.addr), c.len), c.want);
    // An unchanged timestamp shows that the refusal came before any work on the map. A range with
    // nothing mapped can be discovered just by going into the map, so EFAULT is exempt.
    if (c.want != EFAULT) EXPECT_EQ(vm.vm_map.timestamp, stamp);
    vm_map_entry_t e;
    ASSERT_TRUE(vm_map_lookup_entry(&vm.vm_map, 0x100000, &e));
    EXPECT_EQ(e->wired_count, 0);
  }
}

// The range starts 10 bytes below the highest address, so 100 bytes wrap. This fixture sets up no
// kernel map, so the answer has to come from the arithmetic alone.
TEST_F(Glue, KernaccAnswersNoForWrappingRanges) {
  EXPECT_EQ(kernacc(reinterpret_cast<void *>(~static_cast<uintptr_t>(0) - 10), 100, VM_PROT_READ), 0);
}

}  // namespace
