// One case per process (as ctest runs them): the VM system starts once per process.
// The memory-mapping and break calls, called as the system-call table
// calls them (argument words), by a process with an address space of its
// own, a descriptor table holding one file, and user memory reached through
// its page tables.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "console.h"
#include "machine/pcb.h"
#include "machine/vmparam.h"
#include "sys/bootparam.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "test_vnode.h"
#include "vm/vm_mmap.h"
#include "vm/vm_pager.h"
#include "vm_kernel_fixture.h"

extern "C" {
void cpu_thread_setup(struct thread *td);
// The calls take 32-bit argument words, as a user program pushes them, and return the error; a
// value for the caller goes to td_retval[0], which result() reads.
int sys_mmap(struct thread *, const uint32_t *);
int sys_munmap(struct thread *, const uint32_t *);
int sys_mincore(struct thread *, const uint32_t *);
int sys_madvise(struct thread *, const uint32_t *);
int sys_obreak(struct thread *, const uint32_t *);
int sys_sbrk(struct thread *, const uint32_t *);
int sys_sstk(struct thread *, const uint32_t *);
int sys_mprotect(struct thread *, const uint32_t *);
int sys_minherit(struct thread *, const uint32_t *);
int sys_msync(struct thread *, const uint32_t *);
int sys_mlock(struct thread *, const uint32_t *);
int sys_munlock(struct thread *, const uint32_t *);
}

namespace {

constexpr int kStackPages = 16;
// Exclusive: a mapping may end exactly here, so kTop - 0x1000 is the last page a program can map.
constexpr uint32_t kTop = 0xbfbef000;  // the end of user mappings
constexpr int kFd = 3;
// The p_flag bit that madvise advice 10 sets on the process.
constexpr int kProtected = 0x100000;

// Three pages. The file mapping below asks for 0x1000 bytes at 0x1010; rounded to pages that is
// 0x1000 to 0x3000, which ends exactly at the end of the file.
uint64_t file_size = 3 * 4096;

// vattr_null comes first because it resets the whole structure and would wipe fields filled in
// before it.
int f_getattr(struct vop_getattr_args *ap) {
  vattr_null(ap->a_vap);
  ap->a_vap->va_type = VREG;
  ap->a_vap->va_size = file_size;
  ap->a_vap->va_nlink = 1;
  ap->a_vap->va_flags = 0;
  return 0;
}

// Answers only getattr itself and names default_vnodeops as the vector for other operations.
struct vop_vector make_vops() {
  struct vop_vector v = {};
  v.vop_default = &default_vnodeops;
  v.vop_getattr = f_getattr;
  return v;
}
const struct vop_vector f_vops = make_vops();

// Fails each transfer at once. The error flag is set before bufdone, so whoever is told of the
// completion already sees the failure.
void no_strategy(struct bufobj *, struct buf *bp) {
  bp->b_ioflags |= BIO_ERROR;
  bufdone(bp);
}

int no_close(struct file *, struct thread *) { return 0; }
// Only the close entry is filled in. The tests use the file through mmap alone; a call through one
// of the null entries would crash.
const struct fileops f_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, no_close, 0};

// One process, made current with its address space loaded, so that copyin, copyout and the system
// calls work on its page tables. Descriptor kFd is a vnode file open for reading only.
class Mmap : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // for here before the kernel is used.
    if (HasFatalFailure()) return;
    kernel_locks_start();
    sysctl_register_all(nullptr);
    mtx_init(&p_.p_mtx, "process lock", nullptr, MTX_DEF);
    // The veto test compares against this pid, and the data segment warning prints it together
    // with the name.
    p_.p_pid = 40;
    strcpy(p_.p_comm, "mapper");
    p_.p_ucred = &cred_;
    p_.p_vmspace = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
    p_.p_limit = &limit_;
    for (auto &l : limit_.pl_rlimit) l = {RLIM_INFINITY, RLIM_INFINITY};
    // Bounds the data area at 64 MiB; the placement check in the file mapping test adds the same
    // figure to vm_daddr.
    limit_.pl_rlimit[RLIMIT_DATA] = {64 << 20, 64 << 20};
    td_.td_proc = &p_;
    td_.td_ucred = &cred_;
    td_.td_kstack = reinterpret_cast<vm_offset_t>(kstack_);
    td_.td_kstack_pages = kStackPages;
    // Needs the kernel stack fields set above; td_pcb is read from the thread only after this
    // call.
    cpu_thread_setup(&td_);
    PCPU_SET(curthread, &td_);
    PCPU_SET(curpcb, td_.td_pcb);
    pmap_activate(&td_);
    root(true);

    // Held in an optional so that the vnode is built now, with the VM system running, and not
    // together with the fixture object.
    tv_.emplace(&f_vops, no_strategy);
    // Gives the vnode the object that file mappings refer to.
    ASSERT_EQ(vnode_create_vobject_off(&tv_->vn, 0, &td_), 0);
    mtx_init(&fmtx_, "file", nullptr, MTX_DEF);
    file_.f_kind = FTYPE_VNODE;
    file_.f_vp = &tv_->vn;
    // Without FMODE_WRITE a shared writable mapping is refused with EACCES, while a private one is
    // allowed.
    file_.f_mode = FMODE_READ;
    file_.f_mutexp = &fmtx_;
    file_.f_fops = &f_ops;
    // The descriptor table's own reference. A call that takes another must drop it, so the count
    // is 1 again between calls.
    file_.f_refs = 1;
    ofiles_[kFd] = &file_;
    fd_.fd_ofiles = ofiles_;
    fd_.fd_fileflags = fileflags_;
    fd_.fd_tablesize = 20;
    fd_.fd_highest = kFd;
    mtx_init(&fd_.fd_mutex, "filedesc structure", nullptr, MTX_DEF);
    p_.p_fd = &fd_;
  }
  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    PCPU_SET(curpcb, nullptr);
    // Goes back to the kernel's own page directory, so the processor no longer runs on the
    // process's page tables when the base fixture takes the kernel down.
    load_cr3(static_cast<uint32_t>(IdlePTD));
    VmKernel::TearDown();
  }

  // Sets the effective, real and saved ids together, so that a privilege check gives the same
  // answer whichever it looks at.
  void root(bool yes) {
    cred_.cr_uid = cred_.cr_ruid = cred_.cr_svuid = yes ? 0 : 1001;
  }
  vm_map_t map() { return &p_.p_vmspace->vm_map; }

  template <class... W>
  int call(int (*fn)(struct thread *, const uint32_t *), W... words) {
    // Words not given are zero, and more than eight do not compile. A descriptor of -1 is passed
    // as 0xffffffff.
    uint32_t a[8] = {static_cast<uint32_t>(words)...};
    // A marker, so that a result left by an earlier call cannot pass for this one's.
    td_.td_retval[0] = 0xdeadbeef;
    return fn(&td_, a);
  }
  // mmap with the 64-bit offset split into its words.
  int mmap(uint32_t addr, uint32_t len, int prot, int flags, int fd = -1, uint64_t off = 0) {
    // The sixth word is padding before the 64-bit offset, whose low word comes first: 0x100000010
    // is passed as 0x10, 1.
    return call(sys_mmap, addr, len, prot, flags, fd, 0, static_cast<uint32_t>(off),
                static_cast<uint32_t>(off >> 32));
  }
  uint32_t result() const { return td_.td_retval[0]; }
  // Tells whether a map entry covers va, not whether a page is resident there; pmap_extract
  // answers that.
  bool mapped(uint32_t va) {
    vm_map_entry_t e;
    vm_map_lock_read(map());
    bool found = vm_map_lookup_entry(map(), va, &e);
    vm_map_unlock_read(map());
    return found;
  }
  // What f logs: with no log reader, the console.
  template <class F>
  static std::string log_of(F f) {
    console_capture out;
    f();
    return out.text();
  }

  static constexpr uint32_t base = 0x08100000;  // the data segment's start
  // An empty data segment at `base` under the data and address-space limits.
  struct vmspace *data_segment(int64_t datalim, int64_t vmemlim) {
    struct vmspace *vm = p_.p_vmspace;
    vm->vm_daddr = base;
    vm->vm_dsize = 0;
    limit_.pl_rlimit[RLIMIT_DATA] = {datalim, datalim};
    limit_.pl_rlimit[10] = {vmemlim, vmemlim};  // the address space
    return vm;
  }

  struct ucred cred_ = {};
  struct proc p_ = {};
  struct plimit limit_ = {};
  struct thread td_ = {};
  alignas(PAGE_SIZE) unsigned char kstack_[kStackPages * PAGE_SIZE];
  std::optional<test_vnode> tv_;
  struct mtx fmtx_ = {};
  struct file file_ = {};
  struct file *ofiles_[20] = {};
  char fileflags_[20] = {};
  struct filedesc fd_ = {};
};

TEST_F(Mmap, ArgumentsAndPlacement) {
  constexpr int RW = VM_PROT_READ | VM_PROT_WRITE;
  // The cases run in order in one map, and successful mappings stay for the later ones. In the
  // wrapping case 0xfffff000 + 0x2000 comes to 0x1000 in 32 bits, so the end lies below the start.
  struct {
    const char *what;
    uint32_t addr, len;
    int prot, flags, fd;
    int error;
  } cases[] = {
      {"length 0", 0x10000000, 0, RW, MAP_ANON | MAP_FIXED, -1, 0},
      {"fixed, ending at the top", kTop - 0x2000, 0x2000, RW, MAP_ANON | MAP_FIXED, -1, 0},
      {"fixed, one page past the top", kTop - 0x1000, 0x2000, RW, MAP_ANON | MAP_FIXED, -1, EINVAL},
      {"fixed, wrapping", 0xfffff000, 0x2000, RW, MAP_ANON | MAP_FIXED, -1, EINVAL},
      {"fixed, unaligned after the offset", 0x10000800, 0x1000, RW, MAP_ANON | MAP_FIXED, -1, EINVAL},
      {"negative length", 0, 0x80000000, RW, MAP_ANON, -1, EINVAL},
      {"anonymous with a descriptor", 0, 0x1000, RW, MAP_ANON, kFd, EINVAL},
      {"stack, read only", 0, 0x4000, VM_PROT_READ, MAP_STACK, -1, EINVAL},
      {"stack with a descriptor", 0, 0x4000, RW, MAP_STACK, kFd, EINVAL},
      {"no core and forced core", 0, 0x1000, RW, MAP_ANON | MAP_NOCORE | MAP_FORCECORE, -1, EINVAL},
      {"reservation with access", 0, 0x1000, RW, MAP_ANON | MAP_RESERVATION, -1, EINVAL},
      {"reservation", 0, 0x1000, VM_PROT_NONE, MAP_ANON | MAP_RESERVATION, -1, 0},
      {"read-only file shared for writing", 0, 0x1000, RW, MAP_SHARED, kFd, EACCES},
      {"read-only file private for writing", 0, 0x1000, RW, MAP_PRIVATE, kFd, 0},
      {"read-only file shared for reading", 0, 0x1000, VM_PROT_READ, MAP_SHARED, kFd, 0},
      {"not a descriptor", 0, 0x1000, VM_PROT_READ, MAP_SHARED, 7, EBADF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int entries = map()->nentries;
    EXPECT_EQ(mmap(c.addr, c.len, c.prot, c.flags, c.fd), c.error);
    // A refused call must leave no entry behind.
    if (c.error != 0) EXPECT_EQ(map()->nentries, entries);
    // Length 0 succeeds here without mapping anything; munmap refuses it.
    if (c.error == 0 && c.len == 0) EXPECT_EQ(map()->nentries, entries);
  }
  EXPECT_TRUE(mapped(kTop - 0x1000));
  EXPECT_EQ(file_.f_refs, 1);  // every path dropped the file again
}

TEST_F(Mmap, StackAndFileMappingsGetTheirKindsOfEntries) {
  sgrowsiz = 0x4000;
  ASSERT_EQ(mmap(0x20000000, 0x8000, VM_PROT_READ | VM_PROT_WRITE, MAP_STACK | MAP_FIXED), 0);
  vm_map_entry_t e;
  // 0x20007000 is the top page of the stack at 0x20000000 to 0x20008000, the end from which it
  // grows down.
  ASSERT_TRUE(vm_map_lookup_entry(map(), 0x20007000, &e));
  EXPECT_NE(e->eflags & ENTRY_GROWS_DOWN, 0u);

  // A file page offset is kept in the address handed back.
  ASSERT_EQ(mmap(0, 0x1000, VM_PROT_READ, MAP_SHARED, kFd, 0x1010), 0);
  uint32_t va = result();
  EXPECT_EQ(va & PAGE_MASK, 0x10u);
  ASSERT_TRUE(vm_map_lookup_entry(map(), va, &e));
  EXPECT_EQ(e->object.vm_object, tv_->vn.v_object);
  // Offset 0x1010 splits into page offset 0x1000, kept in the entry, and 0x10, kept in the
  // address.
  EXPECT_EQ(e->offset, 0x1000u);
  EXPECT_EQ(e->inheritance, VM_INHERIT_SHARE);
  // Only read was asked for; execute permission comes with it.
  EXPECT_EQ(e->protection, VM_PROT_READ | VM_PROT_EXECUTE);
  EXPECT_EQ(e->max_protection, VM_PROT_READ | VM_PROT_EXECUTE);  // no write: not open for writing
  EXPECT_EQ(tv_->vn.v_object->ref_count, 1);
  // Outside the text-to-data window the hint is the end of the data area.
  EXPECT_GE(va, round_page(p_.p_vmspace->vm_daddr + (64u << 20)));
}

TEST_F(Mmap, AVetoOfTheRealTimeLayerRefusesEverything) {
  auto saved = rtl_mmap_check;
  // The hook is a global, so it is put back before the last call, which then shows that the veto
  // alone caused the refusal.
  rtl_mmap_check = [](pid_t pid) { return pid == 40 ? 1 : 0; };
  EXPECT_EQ(mmap(0, 0x1000, VM_PROT_READ, MAP_ANON), EINVAL);
  rtl_mmap_check = saved;
  EXPECT_EQ(mmap(0, 0x1000, VM_PROT_READ, MAP_ANON), 0);
}

TEST_F(Mmap, MunmapOverAHoleRemovesNothing) {
  constexpr uint32_t a = 0x30000000;
  ASSERT_EQ(mmap(a, 0x2000, VM_PROT_READ, MAP_ANON | MAP_FIXED), 0);
  ASSERT_EQ(mmap(a + 0x3000, 0x1000, VM_PROT_READ, MAP_ANON | MAP_FIXED), 0);
  // The range runs to a + 0x4000 across the hole at a + 0x2000. Both neighbours must survive, so
  // the hole has to be noticed before anything is removed.
  EXPECT_EQ(call(sys_munmap, a, 0x4000), EINVAL);
  EXPECT_TRUE(mapped(a));
  EXPECT_TRUE(mapped(a + 0x3000));
  EXPECT_EQ(call(sys_munmap, a, 0), EINVAL);
  EXPECT_EQ(call(sys_munmap, kTop - 0x1000, 0x2000), EINVAL);
  // The end is a + 0x10 + 0x1ff0 = a + 0x2000, and the start rounds down to a.
  EXPECT_EQ(call(sys_munmap, a + 0x10, 0x1ff0), 0);  // rounded out to both pages
  EXPECT_FALSE(mapped(a));
  EXPECT_FALSE(mapped(a + 0x1000));
  EXPECT_TRUE(mapped(a + 0x3000));
}

TEST_F(Mmap, MincoreReportsEveryPageAndWritesOnlyTheVector) {
  constexpr uint32_t a = 0x30000000;  // pages 0-1 unmapped, 2-5 anonymous
  constexpr uint32_t v = 0x31000000;  // the vector, with a byte on each side
  ASSERT_EQ(mmap(a + 0x2000, 0x4000, VM_PROT_READ | VM_PROT_WRITE, MAP_ANON | MAP_FIXED), 0);
  ASSERT_EQ(mmap(v, 0x1000, VM_PROT_READ | VM_PROT_WRITE, MAP_ANON | MAP_FIXED), 0);
  unsigned char fill[8];
  memset(fill, 0xee, sizeof fill);
  ASSERT_EQ(copyout(fill, reinterpret_cast<void *>(static_cast<uintptr_t>(v)), sizeof fill), 0);
  unsigned char one = 1;
  // Writing through the user address faults in page 3 of the range and marks it modified; the
  // other anonymous pages stay untouched.
  ASSERT_EQ(copyout(&one, reinterpret_cast<void *>(static_cast<uintptr_t>(a + 0x3000)), 1), 0);

  // The vector starts at v + 1, so page i is reported in got[i + 1]: page 3 in got[4]. got[0] and
  // got[7] are the guard bytes.
  ASSERT_EQ(call(sys_mincore, a, 0x6000, v + 1), 0);
  unsigned char got[8];
  ASSERT_EQ(copyin(reinterpret_cast<void *>(static_cast<uintptr_t>(v)), got, sizeof got), 0);
  EXPECT_EQ(got[0], 0xee);
  EXPECT_EQ(got[1], 0);  // no entry
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(got[3], 0);  // never touched
  EXPECT_NE(got[4] & MINCORE_INCORE, 0);
  EXPECT_NE(got[4] & MINCORE_MODIFIED, 0);
  EXPECT_EQ(got[5], 0);
  EXPECT_EQ(got[6], 0);
  EXPECT_EQ(got[7], 0xee);

  EXPECT_EQ(call(sys_mincore, kTop - 0x1000, 0x2000, v), EINVAL);
  // The range is valid, but nothing is mapped at the vector's address.
  EXPECT_EQ(call(sys_mincore, a + 0x2000, 0x1000, 0x50000000), EFAULT);
}

TEST_F(Mmap, ProtectionAdviceIsForTheSuperuserAndCoversAnyRange) {
  root(false);
  EXPECT_EQ(call(sys_madvise, 0, 0, 10), EPERM);
  EXPECT_EQ(p_.p_flag & kProtected, 0);
  root(true);
  // The range wraps past 4 GiB, yet the call succeeds: this advice concerns the whole process.
  // Ordinary advice, as in the last check, is held to the user range.
  EXPECT_EQ(call(sys_madvise, 0xffff0000, 0x20000, 10), 0);
  EXPECT_NE(p_.p_flag & kProtected, 0);
  EXPECT_EQ(call(sys_madvise, 0x30000000, 0x1000, 11), EINVAL);
  EXPECT_EQ(call(sys_madvise, kTop - 0x1000, 0x2000, VM_MADV_WILLNEED), EINVAL);
}

TEST_F(Mmap, RangesThatWrapPastTheTopOfUserSpaceAreRefused) {
  // Rounded up to a page, the end of each range passes 0xffffffff.
  EXPECT_EQ(call(sys_mprotect, 0xfffff000, 0x1000, VM_PROT_READ), EINVAL);
  // 0xfffff800 + 0x100 = 0xfffff900, which rounds up to 0x100000000, or 0 in 32 bits.
  EXPECT_EQ(call(sys_minherit, 0xfffff800, 0x100, VM_INHERIT_NONE), EINVAL);
  EXPECT_EQ(call(sys_msync, 0xfffff000, 0x800, 0), EINVAL);
  EXPECT_EQ(call(sys_mlock, 0xfffff800, 0x100), EINVAL);
  EXPECT_EQ(call(sys_munlock, 0xfffff000, 0x1000), EINVAL);
  // The end is 0xfffff000. That is above kTop, but it has not wrapped, and the call succeeds
  // although nothing is mapped there.
  EXPECT_EQ(call(sys_mprotect, 0xffffe000, 0x1000, VM_PROT_READ), 0) << "a range below the top is no wrap";
}

TEST_F(Mmap, TheOldBreakCallsAreRefused) {
  EXPECT_EQ(call(sys_sbrk, 4096), EOPNOTSUPP);
  EXPECT_EQ(call(sys_sstk, 4096), EOPNOTSUPP);
}

TEST_F(Mmap, BreakGrowsAndShrinksTheDataSegmentWithinItsLimits) {
  // Sixteen pages of data and 1 MiB of address space, so the data limit is the one reached first.
  struct vmspace *vm = data_segment(0x10000, 0x100000);

  EXPECT_EQ(call(sys_obreak, base - 0x1000), EINVAL);
  ASSERT_EQ(call(sys_obreak, base + 0x8000), 0);
  EXPECT_EQ(vm->vm_dsize, 8);
  EXPECT_TRUE(mapped(base + 0x7000));
  // 17 pages against a limit of 16. The size must stay at 8 after the refusal.
  EXPECT_EQ(call(sys_obreak, base + 0x11000), ENOMEM);  // over the data limit
  EXPECT_EQ(vm->vm_dsize, 8);
  // Shrinking works even while over the limit.
  limit_.pl_rlimit[RLIMIT_DATA] = {0x4000, 0x4000};
  // Six pages are still more than the new limit of four, but less than the present eight.
  ASSERT_EQ(call(sys_obreak, base + 0x6000), 0);
  EXPECT_EQ(vm->vm_dsize, 6);
  // The first page given back; the one below it is the last one kept.
  EXPECT_FALSE(mapped(base + 0x6000));
  EXPECT_TRUE(mapped(base + 0x5000));
}

TEST_F(Mmap, TheDataSegmentWarningsComeAtMostEveryFiveMinutes) {
  // The data limit is 1 MiB, so the smaller address-space limit sets the threshold and is the
  // maximum the message names.
  data_segment(0x100000, 0x80000);  // 512 KiB of address space: 7/8 is 448 KiB
  const std::string warn = "has reached 85% of RLIMIT_DATA: used 448 Kb Max 512 Kb";
  auto grow_to = [&](uint32_t kb) {
    return log_of([&] { EXPECT_EQ(call(sys_obreak, base + kb * 1024), 0); });
  };
  // The clock is set by hand, which makes the intervals below exact.
  time_second = 100000;
  EXPECT_EQ(grow_to(444).find("RLIMIT_DATA"), std::string::npos);
  EXPECT_NE(grow_to(448).find("Process (40,mapper) " + warn), std::string::npos);
  time_second += 299;
  // The segment is emptied first, so that the next call grows it to the threshold again.
  ASSERT_EQ(call(sys_obreak, base), 0);
  EXPECT_EQ(grow_to(448).find("RLIMIT_DATA"), std::string::npos);
  // Now 300 seconds after the first warning. The attempt at 299 seconds must not have restarted
  // the interval, or only one second would have passed.
  time_second += 1;
  ASSERT_EQ(call(sys_obreak, base), 0);
  EXPECT_NE(grow_to(448).find(warn), std::string::npos);
}

TEST_F(Mmap, VtopTranslatesUpToTheFirstUnmappedPage) {
  constexpr uint32_t a = 0x30000000;
  ASSERT_EQ(mmap(a, 0x1000, VM_PROT_READ | VM_PROT_WRITE, MAP_ANON | MAP_FIXED), 0);
  ASSERT_EQ(mmap(a + 0x1000, 0x1000, VM_PROT_READ | VM_PROT_WRITE, MAP_ANON | MAP_FIXED), 0);
  unsigned char one = 1;
  ASSERT_EQ(copyout(&one, reinterpret_cast<void *>(static_cast<uintptr_t>(a)), 1), 0);  // page 0 only
  uint32_t va = a + 0x24;
  // Filled with ones, so that the zeros expected below must have been written by the call.
  uint32_t out[3] = {1, 1, 1};
  size_t len = sizeof out;
  ASSERT_EQ(kernel_sysctlbyname(&td_, "vm.vtop", out, &len, &va, sizeof va, nullptr, 0), 0);
  vm_paddr_t pa = pmap_extract(vmspace_pmap(p_.p_vmspace), a);
  // pa is the start of the page, so its low 12 bits are clear and the offset 0x24 can be put in
  // with an or.
  EXPECT_EQ(out[0], static_cast<uint32_t>(pa | 0x24));
  // The second page has a map entry but was never touched, so there is no physical page to report.
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[2], 0u);
  // Too short for even one 32-bit word.
  len = 3;
  EXPECT_EQ(kernel_sysctlbyname(&td_, "vm.vtop", out, &len, &va, sizeof va, nullptr, 0), EINVAL);
}

}  // namespace

extern "C" void kushmem_init(void);

namespace {

// A mapping placed over the shared pages is undone and the shared page is
// entered again.
TEST_F(Mmap, APlacementOverTheSharedPagesFailsAndLeavesThemMapped) {
  // SetUp does not do this; the shared page must exist before vm.kushmem can attach it.
  kushmem_init();
  // With a value it attaches the page, with null it only reads the node. Errors come back as a
  // negated errno; the page's address is negative as an int too, but far from any errno.
  auto kushmem = [&](uint32_t *val) {
    int v = -1;
    size_t len = sizeof v;
    int error = kernel_sysctlbyname(&td_, "vm.kushmem", &v, &len, val, val != nullptr ? sizeof *val : 0, nullptr, 0);
    return error != 0 ? -error : v;
  };
  uint32_t one = 1;
  ASSERT_EQ(kushmem(&one), static_cast<int>(0xbfbff000));
  ASSERT_EQ(kushmem(nullptr), static_cast<int>(0xbfbff000));
  // Not MAP_FIXED, but the hint covers 0xbfbfe000 to 0xbfc00000, and the shared page at 0xbfbff000
  // lies within.
  EXPECT_EQ(mmap(0xbfbfe000, 0x2000, VM_PROT_READ, MAP_ANON), ENOMEM);
  EXPECT_FALSE(mapped(0xbfbfe000));
  EXPECT_EQ(kushmem(nullptr), static_cast<int>(0xbfbff000));
}

// On the hosted board the page directory's recursive slot lies inside the
// user range. No mapping takes it: a fixed one across it is refused (and so
// is the replacement of one, whose removal would take the directory for a
// page table and clear the entries of what is mapped elsewhere, as of a
// wired page below), and one the kernel places passes over it.
TEST_F(Mmap, NoMappingTakesThePageDirectorysRecursiveSlot) {
  constexpr int RW = VM_PROT_READ | VM_PROT_WRITE;
  // The slot covers what one page directory entry maps, NBPDR bytes.
  constexpr uint32_t slot = PTMAP_ADDRESS, slot_end = PTMAP_ADDRESS + NBPDR, below = 0x20000000;
  ASSERT_LT(slot, kTop) << "the hosted board's layout";
  pmap_t pmap = vmspace_pmap(p_.p_vmspace);
  ASSERT_EQ(mmap(below, 0x1000, RW, MAP_ANON | MAP_FIXED), 0);
  // Wiring brings the page in, so that its translation can be checked after the refusals.
  ASSERT_EQ(call(sys_mlock, below, 0x1000), 0);
  ASSERT_NE(pmap_extract(pmap, below), 0u);
  // The range ends at 0xb0000000 once rounded, below kTop, so it is not the top of user space that
  // refuses it. The second round checks that the first left nothing to replace.
  for (int i = 0; i < 2; i++) EXPECT_EQ(mmap(0x30000000, 0x7fffffff, VM_PROT_NONE, MAP_ANON | MAP_FIXED), ENOMEM);
  // One page on each side of the slot's start.
  EXPECT_EQ(mmap(slot - 0x1000, 0x2000, RW, MAP_ANON | MAP_FIXED), ENOMEM);
  EXPECT_FALSE(mapped(slot));
  EXPECT_TRUE(mapped(below));
  EXPECT_NE(pmap_extract(pmap, below), 0u) << "a removal took the directory entry of a page outside it";
  // The same address without MAP_FIXED succeeds, but is moved past the slot.
  ASSERT_EQ(mmap(slot - 0x1000, 0x2000, RW, MAP_ANON), 0);  // a hint only
  EXPECT_GE(result(), slot_end);
}

}  // namespace
