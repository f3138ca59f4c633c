// The sysarch call: a process's own LDT allocated, grown and checked entry
// by entry, and the user %fs and %gs bases.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "machine/sysarch.h"
#include "machine/vm86.h"
#include "machine/pcpu.h"
#include "sys/pcpu.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "sys/errno.h"
#include "user_space.h"

MALLOC_DECLARE(M_SUBPROC);
extern "C" void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);

namespace {
std::string printed;
}
extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printed += buf;
  return n;
}

namespace {

constexpr uint32_t kArgs = 0x08100000, kDescs = 0x08100100, kOut = 0x08100800;

struct args_rec {
  int32_t start;
  uint32_t descs, num;
};

class Sysarch : public ::testing::Test {
 protected:
  user_space us;
  struct trapframe tf = {};
  void SetUp() override {
    printed.clear();
    ldt_warnings = 0;
    mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    us.map(kArgs);
    us.td.td_frame = &tf;
    _default_ldt = GSEL(GLDT_SEL, SEL_KPL);
    PCPU_SET(fsgs_gdt, &gdt[GUFS_SEL].sd);
  }
  void TearDown() override {
    user_ldt_free(&us.td);
    mtx_destroy(&sched_lock);
  }
  static union descriptor data(unsigned dpl, unsigned type = SDT_MEMRWA, unsigned present = 1) {
    union descriptor d = {};
    d.sd.sd_type = type, d.sd.sd_dpl = dpl, d.sd.sd_p = present;
    d.sd.sd_lolimit = 0xffff, d.sd.sd_hilimit = 0xf, d.sd.sd_def32 = 1, d.sd.sd_gran = 1;
    return d;
  }
  int call(int op, uint32_t parms) {
    struct {
      int32_t op;
      uint32_t parms;
    } a = {op, parms};
    us.td.td_retval[0] = -1;
    return sysarch(&us.td, reinterpret_cast<struct sysarch_args *>(&a));
  }
  int set_ldt(int32_t start, std::initializer_list<union descriptor> ds, uint32_t num = ~0u) {
    args_rec a = {start, kDescs, num == ~0u ? static_cast<uint32_t>(ds.size()) : num};
    us.put(kArgs, &a, sizeof a);
    uint32_t at = kDescs;
    for (const auto &d : ds) {
      us.put(at, &d, 8);
      at += 8;
    }
    return call(I386_SET_LDT, kArgs);
  }
};

TEST_F(Sysarch, AutomaticAllocationTakesSlots17Then18) {
  EXPECT_EQ(set_ldt(-1, {data(3)}), 0);
  EXPECT_EQ(us.td.td_retval[0], 17);
  EXPECT_EQ(set_ldt(-1, {data(3)}), 0);
  EXPECT_EQ(us.td.td_retval[0], 18);
  struct proc_ldt *pldt = us.proc.p_md.md_ldt;
  ASSERT_NE(pldt, nullptr);
  EXPECT_EQ(pldt->ldt_len, 512);  // 18 entries round up to 512
  EXPECT_EQ(pldt->ldt_refcnt, 1);
  EXPECT_EQ(rldt(), 0x58);
  EXPECT_EQ(memcmp(&gdt[GUSERLDT_SEL], &pldt->ldt_sd, 8), 0);
  EXPECT_EQ(printed, "");  // automatic allocation draws no warning

  // Reading back what was set, from the default entries on.
  args_rec g = {17, kOut, 2};
  us.put(kArgs, &g, sizeof g);
  EXPECT_EQ(call(I386_GET_LDT, kArgs), 0);
  EXPECT_EQ(us.td.td_retval[0], 2);
  union descriptor want = data(3);
  EXPECT_EQ(memcmp(us.at(kOut), &want, 8), 0);
  EXPECT_EQ(memcmp(us.at(kOut + 8), &want, 8), 0);
}

// A new image starts without the old one's LDT: it is released and the
// default LDT is loaded again.
TEST_F(Sysarch, ExecReleasesTheProcessLdt) {
  ASSERT_EQ(set_ldt(-1, {data(3)}), 0);
  ASSERT_NE(us.proc.p_md.md_ldt, nullptr);
  EXPECT_EQ(rldt(), 0x58);
  exec_setregs(&us.td, 0x08048000, 0xbfbfe000, 0xbfbeeff0);
  EXPECT_EQ(us.proc.p_md.md_ldt, nullptr);
  EXPECT_EQ(rldt(), _default_ldt);
  EXPECT_EQ(PCPU_GET(currentldt), _default_ldt);
  EXPECT_FALSE(mtx_owned(&sched_lock));
}

// The buffer of the caller's descriptors (its size the caller picks) and
// the LDT itself, each failing in turn: the call reports ENOMEM, the
// process keeps the LDT it had, entry for entry, and nothing stays
// allocated.
TEST_F(Sysarch, AllocationFailureKeepsTheLdtAsItWas) {
  const struct {
    const char *what;
    int32_t before_slot;  // an entry set first, -2 for no LDT yet
    int32_t start;
    uint32_t num;
  } cases[] = {
      {"the first LDT", -2, 20, 1},
      {"growing an LDT", 17, 600, 1},
      {"the largest buffer", 17, 17, 8192 - 17},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    user_ldt_free(&us.td);
    if (c.before_slot != -2) ASSERT_EQ(set_ldt(c.before_slot, {data(3)}), 0);
    for (uint32_t va = kArgs + 0x1000; va < kDescs + c.num * 8; va += 0x1000) us.map(va);
    std::vector<union descriptor> ds(c.num, data(3));
    us.put(kDescs, ds.data(), ds.size() * 8);
    args_rec a = {c.start, kDescs, c.num};
    us.put(kArgs, &a, sizeof a);
    int failed = 0;
    bool done = false;
    for (int nth = 1; nth <= 10 && !done; nth++) {
      SCOPED_TRACE(nth);
      struct proc_ldt *was = us.proc.p_md.md_ldt;
      int len = was != nullptr ? was->ldt_len : 0;
      std::vector<char> entries(was != nullptr ? was->ldt_base : nullptr,
                                was != nullptr ? was->ldt_base + len * 8 : nullptr);
      int64_t sub = kmem::blocks(M_SUBPROC), tmp = kmem::blocks(M_TEMP);
      kmem::fail_once(nth);
      int error = call(I386_SET_LDT, kArgs);
      kmem::fail_once(0);
      if (error == 0) {
        done = true;
        continue;
      }
      failed++;
      EXPECT_EQ(error, ENOMEM);
      EXPECT_EQ(us.proc.p_md.md_ldt, was);
      if (was != nullptr) {
        EXPECT_EQ(was->ldt_len, len);
        EXPECT_EQ(memcmp(was->ldt_base, entries.data(), entries.size()), 0);
      }
      EXPECT_EQ(kmem::blocks(M_SUBPROC), sub);
      EXPECT_EQ(kmem::blocks(M_TEMP), tmp);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failed, 0);
  }
}

TEST_F(Sysarch, DescriptorsAreCheckedByTypeAndPrivilege) {
  const struct {
    const char *what;
    union descriptor d;
    int want;
  } rows[] = {
      {"call gate", data(3, SDT_SYS386CGT), EACCES},
      {"TSS", data(3, SDT_SYS386TSS), EACCES},
      {"kernel-privilege data", data(0), EACCES},
      {"user data", data(3), 0},
      {"user code", data(3, SDT_MEMERA), 0},
      {"absent conforming code", data(3, 28, 0), EACCES},
      {"present conforming code", data(3, 30), 0},
      {"null descriptor, present bit set", data(0, 0, 1), 0},
  };
  for (const auto &r : rows) EXPECT_EQ(set_ldt(-1, {r.d}), r.want) << r.what;
  // The null descriptor went in with its present bit cleared.
  auto *d = reinterpret_cast<union descriptor *>(us.proc.p_md.md_ldt->ldt_base);
  int idx = us.td.td_retval[0];
  EXPECT_EQ(d[idx].sd.sd_p, 0u);
}

TEST_F(Sysarch, CountsAndOperationsOutOfRange) {
  EXPECT_EQ(set_ldt(20, {}, 0), EINVAL);
  EXPECT_EQ(set_ldt(20, {}, 8193), EINVAL);
  EXPECT_EQ(us.proc.p_md.md_ldt, nullptr);  // nothing was allocated
  for (int op : {2, 5, 11, -1}) EXPECT_EQ(call(op, kArgs), EINVAL) << op;
  EXPECT_EQ(call(I386_SET_LDT, 0x30000000), EFAULT);
}

TEST_F(Sysarch, StaticAllocationWarnsTenTimes) {
  for (int i = 0; i < 12; i++) ASSERT_EQ(set_ldt(20, {data(3)}), 0);
  EXPECT_EQ(us.td.td_retval[0], 20);
  std::string one =
      "Warning: pid 42 used static ldt allocation.\nSee the i386_set_ldt man page for more info\n";
  std::string ten;
  for (int i = 0; i < 10; i++) ten += one;
  EXPECT_EQ(printed, ten);
  EXPECT_EQ(set_ldt(8190, {data(3), data(3), data(3)}), EINVAL);
}

TEST_F(Sysarch, SegmentBases) {
  for (auto [set, get, slot] : {std::tuple{I386_SET_FSBASE, I386_GET_FSBASE, GUFS_SEL},
                                std::tuple{I386_SET_GSBASE, I386_GET_GSBASE, GUGS_SEL}}) {
    uint32_t base = 0x12345678u + static_cast<uint32_t>(slot);
    us.put(kArgs, &base, 4);
    EXPECT_EQ(call(set, kArgs), 0);
    EXPECT_EQ(call(get, kArgs + 16), 0);
    uint32_t got;
    memcpy(&got, us.at(kArgs + 16), 4);
    EXPECT_EQ(got, base);
    const struct segment_descriptor &sd = gdt[slot].sd;
    EXPECT_EQ(sd.sd_lobase | (sd.sd_hibase << 24), base);
  }
  EXPECT_EQ(tf.tf_fs, 0x13);
  EXPECT_EQ(rgs(), 0x1b);
}

TEST_F(Sysarch, ForkSharesTheLdtOnlyWithSharedMemory) {
  ASSERT_EQ(set_ldt(-1, {data(3)}), 0);
  struct proc_ldt *mine = us.proc.p_md.md_ldt;
  struct row {
    const char *what;
    int flags;
    bool shared;
  };
  const row rows[] = {{"new process", RFPROC, false}, {"shared memory", RFPROC | RFMEM, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    static char stack[ptoa(KSTACK_PAGES)] __attribute__((aligned(4096)));
    struct proc child = {};
    struct vmspace cvm = {};
    child.p_vmspace = &cvm;
    struct thread ctd = {};
    ctd.td_proc = &child;
    ctd.td_kstack = reinterpret_cast<vm_offset_t>(stack);
    ctd.td_kstack_pages = KSTACK_PAGES;
    us.td.td_kstack = reinterpret_cast<vm_offset_t>(stack);  // the parent's frame is only read
    us.td.td_kstack_pages = KSTACK_PAGES;
    cpu_fork(&us.td, &child, &ctd, r.flags);
    ASSERT_NE(child.p_md.md_ldt, nullptr);
    EXPECT_EQ(child.p_md.md_ldt == mine, r.shared);
    EXPECT_EQ(mine->ldt_refcnt, r.shared ? 2 : 1);
    EXPECT_EQ(memcmp(child.p_md.md_ldt->ldt_base, mine->ldt_base, 18 * 8), 0);
    user_ldt_free(&ctd);
    EXPECT_EQ(mine->ldt_refcnt, 1);
  }
  // rfork without a new process and without shared memory un-shares an LDT
  // shared with another process.
  mine->ldt_refcnt = 2;
  cpu_fork(&us.td, nullptr, nullptr, 0);
  EXPECT_NE(us.proc.p_md.md_ldt, mine);
  EXPECT_EQ(mine->ldt_refcnt, 1);
  EXPECT_EQ(memcmp(us.proc.p_md.md_ldt->ldt_base, mine->ldt_base, 18 * 8), 0);
  EXPECT_EQ(rldt(), 0x58);
  mine->ldt_refcnt = 1;
  struct proc other = {};
  other.p_md.md_ldt = mine;
  struct thread otd = {};
  otd.td_proc = &other;
  user_ldt_free(&otd);
}

}  // namespace

namespace {
struct ioperm_rec {
  uint32_t start, length, enable;
};

class Ioperm : public Sysarch {
 protected:
  void SetUp() override {
    Sysarch::SetUp();
    PCPU_SET(tss_gdt, &gdt[GPROC0_SEL].sd);
    PCPU_SET(cpumask, 1);
    us.cred.cr_uid = 0;
  }
  void TearDown() override {
    if (us.pcb().pcb_ext != nullptr) {
      kmem_free(kernel_map, reinterpret_cast<vm_offset_t>(us.pcb().pcb_ext), PCB_EXT_SIZE);
      us.pcb().pcb_ext = nullptr;
    }
    private_tss = 0;
    Sysarch::TearDown();
  }
  int op(int which, ioperm_rec r) {
    us.put(kArgs, &r, sizeof r);
    return call(which, kArgs);
  }
  ioperm_rec get(uint32_t start) {
    EXPECT_EQ(op(I386_GET_IOPERM, {start, 0, 0}), 0);
    ioperm_rec r;
    memcpy(&r, us.at(kArgs), sizeof r);
    return r;
  }
};

TEST_F(Ioperm, WithoutABitmapNothingIsReportedAndOnlyPrivilegedCallersGetOne) {
  EXPECT_EQ(get(0x3f8).length, 0u);
  us.cred.cr_uid = 1001;
  EXPECT_EQ(op(I386_SET_IOPERM, {0x3f8, 8, 1}), EPERM);
  EXPECT_EQ(us.pcb().pcb_ext, nullptr);
}

TEST_F(Ioperm, EnablingPortsClearsExactlyTheirBits) {
  ASSERT_EQ(op(I386_SET_IOPERM, {0x3f8, 8, 1}), 0);
  struct pcb_ext *ext = us.pcb().pcb_ext;
  ASSERT_NE(ext, nullptr);
  // The thread now runs on its private task state.
  EXPECT_NE(private_tss & PCPU_GET(cpumask), 0u);
  EXPECT_EQ(memcmp(PCPU_GET(tss_gdt), &ext->ext_tssd, 8), 0);
  EXPECT_EQ(rtr(), 0x48);
  EXPECT_EQ(ext->ext_tss.tss_ioopt >> 16, 0xfe8u);
  EXPECT_EQ(ext->ext_tss.tss_ss0, static_cast<uint32_t>(KDSEL));

  const struct {
    uint32_t start, enable, length;
  } rows[] = {
      {0x3f8, 1, 8},            // the enabled run
      {0x3fc, 1, 4},            // from its middle
      {0x3f0, 0, 8},            // the denied run below it
      {0x400, 0, 0x10000 - 0x400},  // denied to the last port
      {0xffff, 0, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.start);
    ioperm_rec got = get(r.start);
    EXPECT_EQ(got.enable, r.enable);
    EXPECT_EQ(got.length, r.length);
  }

  // Denying one port again splits the run.
  ASSERT_EQ(op(I386_SET_IOPERM, {0x3fa, 1, 0}), 0);
  EXPECT_EQ(get(0x3f8).length, 2u);
  EXPECT_EQ(get(0x3fb).length, 5u);
}

TEST_F(Ioperm, RangesPastTheLastPortFail) {
  EXPECT_EQ(op(I386_SET_IOPERM, {0xfff0, 0x20, 1}), EINVAL);
  EXPECT_EQ(op(I386_SET_IOPERM, {0xfff0, 0x10, 1}), 0);
  EXPECT_EQ(op(I386_GET_IOPERM, {0x10000, 0, 0}), EINVAL);
  EXPECT_EQ(call(I386_VM86, kArgs), EINVAL);
  EXPECT_EQ(call(2, kArgs), EINVAL);
  EXPECT_EQ(call(-1, kArgs), EINVAL);
}

// A BIOS interrupt call names a vector of the real-mode table: any other
// number fails, and the caller's record comes back untouched.
TEST_F(Ioperm, Vm86InterruptCallsOutsideTheVectorTableFail) {
  constexpr uint32_t kCall = kArgs + 0x10;
  struct {
    int32_t sub_op;
    uint32_t args;
  } sub = {VM86_INTCALL, kCall};
  us.put(kArgs, &sub, sizeof sub);
  for (int32_t n : {-1, 0x100}) {
    SCOPED_TRACE(n);
    struct {
      int32_t intnum;
      struct vm86frame vmf;
    } rec = {}, back;
    rec.intnum = n;
    rec.vmf.eax = 0x1234;
    rec.vmf.trapno = 0x77;
    us.put(kCall, &rec, sizeof rec);
    EXPECT_EQ(call(I386_VM86, kArgs), EINVAL);
    memcpy(&back, us.at(kCall), sizeof back);
    EXPECT_EQ(memcmp(&back, &rec, sizeof rec), 0);
  }
}
}  // namespace
