// Per-process machine extensions: a process's own LDT, the I/O permission
// bitmap of a private task state, and the bases of the user %fs and %gs
// segments, all through the sysarch system call.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "machine/sysarch.h"
#include "machine/tss.h"
#include "machine/vm86.h"

#include "vm/vm_kern.h"
#include "vm/vm_map.h"

// Handles the operations a user program asks for through sysarch, which copies in LDT and port
// arguments before it takes Giant and then runs the operation under it. LDT changes go through
// i386_set_ldt, which checks the descriptors, has i386_ldt_grow make room and then writes them,
// with sched_lock held around the write. Each extension has a saved copy in the pcb or the
// process, from which a context switch reloads it, and a copy in the descriptor tables of the
// running CPU. A change for the current thread has to reach both copies, or it takes effect only
// after the next switch.
MALLOC_DEFINE(M_SUBPROC, "subproc", "Proc sub-structures");

int ldt_warnings;

namespace {
// A selector carries a 13-bit index, so no more than 8192 descriptors can be addressed.
constexpr int kMaxLdt = 8192;
constexpr int kMinUserLdt = NLDT;  // the first entry a process may allocate
constexpr int kMaxLdtWarnings = 10;
constexpr u_short kUserLdtSel = GSEL(GUSERLDT_SEL, SEL_KPL);

// Rounds up to a multiple of 512 that is strictly above len: 17 and 511 both give 512, while 512
// gives 1024. The slack keeps a process that adds entries one at a time from reallocating on each
// call.
int enlarged(int len) { return (len + 512) & ~511; }

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Starts from the GDT's template for the user-LDT slot, so type and privilege stay as set there
// and only base and limit change. The limit is the offset of the last valid byte: 512 entries give
// 512 * 8 - 1 = 4095.
struct segment_descriptor ldt_descriptor(caddr_t base, int len) {
  struct soft_segment_descriptor ssd = gdt_segs[GUSERLDT_SEL];
  // On the hosted board no processor reads the LDT through this base, and
  // a test's host heap may lie above 4 GB: only the low word is kept.
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  ssd.ssd_base = static_cast<uint32_t>(b);
  ssd.ssd_limit = static_cast<uint32_t>(len * 8 - 1);
  struct segment_descriptor sd;
  ssdtosd(&ssd, &sd);
  return sd;
}

// A user data descriptor covering 4 GB from base.
struct segment_descriptor user_base_descriptor(uint32_t base) {
  struct soft_segment_descriptor ssd = {};
  ssd.ssd_base = base;
  // With ssd_gran set the limit counts 4 KB pages, so 0xfffff reaches 4 GB.
  ssd.ssd_limit = 0xfffff;
  ssd.ssd_type = SDT_MEMRWA;
  ssd.ssd_dpl = SEL_UPL;
  ssd.ssd_p = 1;
  ssd.ssd_def32 = 1;
  ssd.ssd_gran = 1;
  struct segment_descriptor sd;
  ssdtosd(&ssd, &sd);
  return sd;
}

// Joins the two base fields of the hardware layout, 24 low bits and 8 high bits: 0x345678 and 0x12
// give 0x12345678.
uint32_t descriptor_base(const struct segment_descriptor &sd) {
  return sd.sd_lobase | (static_cast<uint32_t>(sd.sd_hibase) << 24);
}

// Copied in as raw bytes from the caller's parameter block, so field order and widths are part of
// the system-call interface. A start of -1 with num 1 asks i386_set_ldt to pick the slot.
struct ldt_args {
  int32_t start;
  uint32_t descs;  // user address
  uint32_t num;
};
static_assert(sizeof(ldt_args) == 12);

constexpr uint32_t kPorts = 65536;
constexpr uint32_t kTssIoBase = PCB_EXT_IOMAP - 8;  // the bitmap's offset from the private TSS

uint8_t *iomap(struct pcb_ext *ext) { return reinterpret_cast<uint8_t *>(ext) + PCB_EXT_IOMAP; }
// A set bit denies the port, as the processor reads the bitmap. Port 0x3f9 (1017) is bit 1 of byte
// 127.
bool port_denied(struct pcb_ext *ext, uint32_t port) { return (iomap(ext)[port >> 3] >> (port & 7)) & 1; }

uint32_t addr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

// Gives the thread a private task state with an I/O permission bitmap that
// denies every port.
extern "C" int i386_extend_pcb(struct thread *td) {
  if (td->td_proc->p_flag & P_SA) return EINVAL;
  auto *ext = reinterpret_cast<struct pcb_ext *>(kmem_alloc(kernel_map, PCB_EXT_SIZE));
  if (ext == nullptr) return ENOMEM;
  bzero(ext, sizeof(*ext));
  // The same kernel stack top that switch_in puts in the common TSS, 16 bytes below the pcb. It is
  // written once here, since switch_in leaves a private TSS as it is.
  ext->ext_tss.tss_esp0 = addr32(td->td_pcb) - 16;
  ext->ext_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
  // The bitmap offset occupies the upper half of this word and counts from the start of the TSS,
  // which is why kTssIoBase is 8 less than the offset within pcb_ext.
  ext->ext_tss.tss_ioopt = kTssIoBase << 16;
  ext->ext_iomap = addr32(iomap(ext));
  ext->ext_vm86_intmap = addr32(reinterpret_cast<uint8_t *>(ext) + PCB_EXT_INTMAP);
  // Fills from the interrupt map to the end of the allocation with ones. The bzero above covers
  // only the structure itself, so this step is what sets the maps to a known state.
  memset(reinterpret_cast<uint8_t *>(ext) + PCB_EXT_INTMAP, 0xff, PCB_EXT_SIZE - PCB_EXT_INTMAP);
  struct soft_segment_descriptor ssd = {};
  ssd.ssd_base = addr32(&ext->ext_tss);
  // The limit has to take in the whole bitmap, because the processor refuses a port whose bit lies
  // beyond the TSS limit.
  ssd.ssd_limit = PCB_EXT_SIZE - 8 - 1;
  ssd.ssd_type = SDT_SYS386TSS;
  ssd.ssd_p = 1;
  ssdtosd(&ssd, &ext->ext_tssd);
  // The pcb, the private_tss bit and the GDT slot change together under sched_lock, so that a
  // context switch can't see just some of them. The private_tss bit tells switch_in to put the
  // common TSS back when a thread without an extension runs next. The code loads the task register
  // of the current CPU, so td has to be the running thread.
  mtx_lock_spin(&sched_lock);
  td->td_pcb->pcb_ext = ext;
  private_tss |= PCPU_GET(cpumask);
  *PCPU_GET(tss_gdt) = ext->ext_tssd;
  // Loading the task register marks the GDT copy busy, and loading a busy TSS faults. ext_tssd
  // itself stays unmarked, so each later switch can install a fresh copy from it.
  ltr(GSEL(GPROC0_SEL, SEL_KPL));
  mtx_unlock_spin(&sched_lock);
  return 0;
}

extern "C" int i386_set_ioperm(struct thread *td, struct i386_ioperm_args *ua) {
  int error = suser(td);
  if (error != 0) return error;
  if ((error = securelevel_gt(td->td_ucred, 0)) != 0) return error;
  // The private TSS is created on first use, before the range is checked, so a call refused with
  // EINVAL can still leave the thread with one that denies all ports.
  if (td->td_pcb->pcb_ext == nullptr && (error = i386_extend_pcb(td)) != 0) return error;
  if (static_cast<uint32_t>(ua->start + ua->length) > kPorts) return EINVAL;
  uint8_t *map = iomap(td->td_pcb->pcb_ext);
  for (uint32_t port = ua->start; port < ua->start + ua->length; port++) {
    // Enabling clears the port's bit and disabling sets it. Port 0x3f8 is bit 0 of byte 127. The
    // processor reads the bitmap from memory on each checked access, so no reload is needed.
    if (ua->enable)
      map[port >> 3] &= static_cast<uint8_t>(~(1u << (port & 7)));
    else
      map[port >> 3] |= static_cast<uint8_t>(1u << (port & 7));
  }
  return 0;
}

extern "C" int i386_get_ioperm(struct thread *td, struct i386_ioperm_args *ua) {
  if (ua->start >= kPorts) return EINVAL;
  struct pcb_ext *ext = td->td_pcb->pcb_ext;
  // Without a private TSS there is no bitmap to describe: length becomes 0 and enable keeps the
  // value the caller passed in.
  if (ext == nullptr) {
    ua->length = 0;
    return 0;
  }
  bool denied = port_denied(ext, ua->start);
  ua->enable = !denied;
  uint32_t n = 0;
  // Measures the run of ports from start that share its permission. If just 0x3f8 to 0x3ff are
  // enabled, a query at 0x3f8 returns enable 1 and length 8, and the next query can begin at
  // 0x400.
  for (uint32_t port = ua->start; port < kPorts && port_denied(ext, port) == denied; port++) n++;
  ua->length = n;
  return 0;
}

// Installs the process's LDT in the GDT's user-LDT slot and loads it.
extern "C" void set_user_ldt(struct mdproc *mdp) {
  // lldt reads the descriptor from the GDT and caches it, so the slot has to be written first. A
  // changed base or length takes effect only when this is run again.
  gdt[GUSERLDT_SEL].sd = mdp->md_ldt->ldt_sd.sd;
  lldt(kUserLdtSel);
  // switch_in compares currentldt with the default to decide whether a thread without its own LDT
  // needs a reload.
  PCPU_SET(currentldt, kUserLdtSel);
}

// A new LDT of at least len entries holding the process's current ones;
// returned with sched_lock held, or NULL (without it) when memory is short.
extern "C" struct proc_ldt *user_ldt_alloc(struct mdproc *mdp, int len) {
  // The first allocation may sleep, which is not allowed with a spin lock held. The process's LDT
  // can change while the lock is free, so a caller must look at md_ldt again afterwards.
  if (mtx_owned(&sched_lock)) mtx_unlock_spin(&sched_lock);
  auto *pldt = static_cast<struct proc_ldt *>(malloc(sizeof(struct proc_ldt), M_SUBPROC, M_WAITOK | M_ZERO));
  len = enlarged(len);
  auto *base = static_cast<caddr_t>(malloc(static_cast<size_t>(len) * 8, M_SUBPROC, M_NOWAIT | M_ZERO));
  if (base == nullptr) {
    free(pldt, M_SUBPROC);
    return nullptr;
  }
  pldt->ldt_base = base;
  pldt->ldt_len = len;
  pldt->ldt_refcnt = 1;
  mtx_lock_spin(&sched_lock);
  pldt->ldt_sd.sd = ldt_descriptor(base, len);
  // The copy is made after sched_lock is retaken, so it includes entries that other threads wrote
  // during the allocation. A process without an LDT starts from the NLDT default entries, and the
  // rest stay zero, which marks them free.
  if (mdp->md_ldt != nullptr)
    bcopy(mdp->md_ldt->ldt_base, base, static_cast<size_t>(MIN(len, mdp->md_ldt->ldt_len)) * 8);
  else
    bcopy(ldt, base, sizeof(union descriptor) * NLDT);
  return pldt;
}

// Drops the process's reference to its LDT. If there is one, sched_lock is released on return even
// when the caller held it on entry; if there is none, the lock is left as it was.
extern "C" void user_ldt_free(struct thread *td) {
  struct mdproc *mdp = &td->td_proc->p_md;
  struct proc_ldt *pldt = mdp->md_ldt;
  if (pldt == nullptr) return;
  bool held = mtx_owned(&sched_lock);
  if (!held) mtx_lock_spin(&sched_lock);
  // The processor has to stop using the table before its memory can be freed.
  if (td == curthread) {
    lldt(static_cast<u_short>(_default_ldt));
    PCPU_SET(currentldt, _default_ldt);
  }
  mdp->md_ldt = nullptr;
  // The count falls under the lock, so just one holder sees zero and frees the array and the
  // record, after the lock is released.
  if (--pldt->ldt_refcnt == 0) {
    mtx_unlock_spin(&sched_lock);
    free(pldt->ldt_base, M_SUBPROC);
    free(pldt, M_SUBPROC);
  } else {
    mtx_unlock_spin(&sched_lock);
  }
}

// Makes the LDT at least len entries long, creating it if need be. Call it without sched_lock; it
// returns without it too. Zero means the requested length is there.
extern "C" int i386_ldt_grow(struct thread *td, int len) {
  struct mdproc *mdp = &td->td_proc->p_md;
  if (len > kMaxLdt) return ENOMEM;
  if (len < kMinUserLdt + 1) len = kMinUserLdt + 1;
  if (mdp->md_ldt != nullptr && len <= mdp->md_ldt->ldt_len) return 0;
  struct proc_ldt *old = mdp->md_ldt;
  struct proc_ldt *n = user_ldt_alloc(mdp, len);
  if (n == nullptr) return ENOMEM;
  // The lock was free during the allocation, so md_ldt is compared with the value read before it.
  if (old != mdp->md_ldt && mdp->md_ldt != nullptr) {
    // Another thread gave the process an LDT meanwhile.
    struct proc_ldt *cur = mdp->md_ldt;
    // The newer array replaces the shorter one inside the existing record. No entries are lost,
    // since user_ldt_alloc copied from that record under the lock still held here.
    if (cur->ldt_len < n->ldt_len) {
      caddr_t old_base = cur->ldt_base;
      cur->ldt_base = n->ldt_base;
      cur->ldt_len = n->ldt_len;
      cur->ldt_sd = n->ldt_sd;
      mtx_unlock_spin(&sched_lock);
      free(old_base, M_SUBPROC);
      free(n, M_SUBPROC);
      mtx_lock_spin(&sched_lock);
    } else {
      // The other thread's table is long enough already, so the new one is discarded.
      mtx_unlock_spin(&sched_lock);
      free(n->ldt_base, M_SUBPROC);
      free(n, M_SUBPROC);
      return 0;
    }
  } else {
    if (old != nullptr) {
      // The process's record keeps its identity; the array grows.
      caddr_t old_base = old->ldt_base;
      old->ldt_base = n->ldt_base;
      old->ldt_len = n->ldt_len;
      old->ldt_sd = n->ldt_sd;
      mtx_unlock_spin(&sched_lock);
      free(old_base, M_SUBPROC);
      free(n, M_SUBPROC);
      mtx_lock_spin(&sched_lock);
    } else {
      mdp->md_ldt = n;
    }
  }
  // Base and limit have changed, so the running thread has to reload its LDT register to see the
  // new table.
  if (td == curthread) set_user_ldt(mdp);
  mtx_unlock_spin(&sched_lock);
  return 0;
}

extern "C" int i386_get_ldt(struct thread *td, const ldt_args *uap) {
  struct proc_ldt *pldt = td->td_proc->p_md.md_ldt;
  int n = pldt != nullptr ? pldt->ldt_len : NLDT;
  const union descriptor *src = pldt != nullptr ? reinterpret_cast<union descriptor *>(pldt->ldt_base) : ldt;
  // An oversized count is cut to the table length before the range check. With 512 entries, start
  // 0 and num 600 return 512 entries, but start 10 with num 600 gives 10 + 512 > 512 and fails.
  int num = static_cast<int>(MIN(uap->num, static_cast<uint32_t>(n)));
  // A negative start would read below the array.
  if (uap->start < 0 || uap->start > n || num > n || uap->start + num > n) return EINVAL;
  int error = copyout(&src[uap->start], uptr(uap->descs), static_cast<size_t>(num) * 8);
  if (error == 0) td->td_retval[0] = num;
  return error;
}

// Does no checks of its own: the caller holds sched_lock, has validated the descriptors and has
// made sure that the LDT exists and covers the range.
extern "C" int i386_set_ldt_data(struct thread *td, int start, int num, const union descriptor *descs) {
  bcopy(descs, td->td_proc->p_md.md_ldt->ldt_base + start * 8, static_cast<size_t>(num) * 8);
  return 0;
}

extern "C" int i386_set_ldt(struct thread *td, ldt_args *uap, union descriptor *descs) {
  struct mdproc *mdp = &td->td_proc->p_md;
  // A null descs frees entries by zeroing them. Start and num both 0 select everything from the
  // first user entry up to the maximum.
  if (descs == nullptr) {
    if (uap->start == 0 && uap->num == 0) {
      uap->start = kMinUserLdt;
      uap->num = kMaxLdt - kMinUserLdt;
    }
    if (uap->num == 0) return EINVAL;
    mtx_lock_spin(&sched_lock);
    struct proc_ldt *pldt = mdp->md_ldt;
    if (pldt != nullptr && uap->start >= 0 && uap->start < pldt->ldt_len) {
      // Clips the range to the table: with 512 entries, start 500 and num 20 clear 12 entries. A
      // range that starts outside the table clears nothing and still succeeds.
      int end = MIN(uap->start + static_cast<int>(uap->num), pldt->ldt_len);
      bzero(pldt->ldt_base + uap->start * 8, static_cast<size_t>(end - uap->start) * 8);
    }
    mtx_unlock_spin(&sched_lock);
    return 0;
  }
  bool automatic = uap->start == -1 && uap->num == 1;
  if (!automatic) {
    if (ldt_warnings++ < kMaxLdtWarnings) {
      printf("Warning: pid %d used static ldt allocation.\n", static_cast<int>(td->td_proc->p_pid));
      printf("See the i386_set_ldt man page for more info\n");
    }
    // A negative start would write below the array.
    if (uap->start < 0 || uap->start >= kMaxLdt || uap->start + static_cast<int64_t>(uap->num) > kMaxLdt)
      return EINVAL;
  }
  // All the descriptors are checked before any is written, so a refused request leaves the LDT
  // unchanged. They are the kernel's copy, which the user program can't alter after the check.
  for (uint32_t i = 0; i < uap->num; i++) {
    struct segment_descriptor &dp = descs[i].sd;
    switch (dp.sd_type) {
      // Type 0 marks a free slot; clearing the present bit makes any use of its selector fault.
      case 0:
        dp.sd_p = 0;
        break;
      // Data segments and non-conforming code segments.
      case 16 ... 27:
        break;
      // Conforming code segments are accepted only when present.
      case 28 ... 31:
        if (!dp.sd_p) return EACCES;
        break;
      default:
        return EACCES;  // system segments and gates
    }
    // A present descriptor must have user privilege, so that no LDT entry gives access at a kernel
    // level.
    if (dp.sd_p && dp.sd_dpl != SEL_UPL) return EACCES;
  }
  int error;
  if (automatic) {
    if (mdp->md_ldt == nullptr && (error = i386_ldt_grow(td, kMinUserLdt + 1)) != 0) return error;
    // Finding a free slot and filling it happen under one hold of sched_lock, so two threads can't
    // get the same one. After growing, the search starts over, because another thread may have
    // taken the new slots while the lock was free.
    for (;;) {
      mtx_lock_spin(&sched_lock);
      struct proc_ldt *pldt = mdp->md_ldt;
      auto *d = reinterpret_cast<union descriptor *>(pldt->ldt_base);
      int i = kMinUserLdt;
      while (i < pldt->ldt_len && d[i].sd.sd_type != 0) i++;
      if (i < pldt->ldt_len) {
        i386_set_ldt_data(td, i, 1, descs);
        mtx_unlock_spin(&sched_lock);
        uap->start = i;
        break;
      }
      // A full table of 512 entries asks for 513, which enlarged turns into 1024.
      int len = pldt->ldt_len;
      mtx_unlock_spin(&sched_lock);
      if ((error = i386_ldt_grow(td, len + 1)) != 0) return error;
    }
  } else {
    // The table has to reach start + num before the copy, as i386_set_ldt_data does not check its
    // length.
    if ((error = i386_ldt_grow(td, uap->start + static_cast<int>(uap->num))) != 0) return error;
    mtx_lock_spin(&sched_lock);
    i386_set_ldt_data(td, uap->start, static_cast<int>(uap->num), descs);
    mtx_unlock_spin(&sched_lock);
  }
  // Returns the first index written, which in the automatic case is the slot the search chose.
  td->td_retval[0] = uap->start;
  return 0;
}

struct sysarch_args {
  int32_t op;
  uint32_t parms;  // user address
};

extern "C" int sysarch(struct thread *td, struct sysarch_args *uap) {
  ldt_args la = {};
  struct i386_ioperm_args ia = {};
  int error = 0;
  switch (uap->op) {
    case I386_GET_LDT:
    case I386_SET_LDT:
      // User memory is read before Giant is taken, as the access may fault and sleep. Bounding num
      // to 1 through 8192 here also keeps the later allocation of num * 8 bytes at 64 KB or less.
      if ((error = copyin(uptr(uap->parms), &la, sizeof(la))) != 0) return error;
      if (la.num == 0 || la.num > kMaxLdt) return EINVAL;
      break;
    case I386_GET_IOPERM:
    case I386_SET_IOPERM:
      if ((error = copyin(uptr(uap->parms), &ia, sizeof(ia))) != 0) return error;
      break;
    default:
      break;
  }
  mtx_lock(&Giant);
  struct pcb *pcb = td->td_pcb;
  switch (uap->op) {
    case I386_GET_LDT:
      error = i386_get_ldt(td, &la);
      break;
    case I386_SET_LDT:
      if (la.descs != 0) {
        auto *descs = static_cast<union descriptor *>(malloc(la.num * 8u, M_TEMP, M_NOWAIT));
        if (descs == nullptr) {
          error = ENOMEM;
          break;
        }
        error = copyin(uptr(la.descs), descs, la.num * 8u);
        if (error == 0) error = i386_set_ldt(td, &la, descs);
        free(descs, M_TEMP);
      } else {
        error = i386_set_ldt(td, &la, nullptr);
      }
      break;
    case I386_GET_FSBASE:
    case I386_GET_GSBASE: {
      uint32_t base = descriptor_base(uap->op == I386_GET_FSBASE ? pcb->pcb_fsd : pcb->pcb_gsd);
      error = copyout(&base, uptr(uap->parms), sizeof(base));
      break;
    }
    case I386_SET_FSBASE:
    case I386_SET_GSBASE: {
      uint32_t base;
      if ((error = copyin(uptr(uap->parms), &base, sizeof(base))) != 0) break;
      struct segment_descriptor sd = user_base_descriptor(base);
      // The critical section keeps the thread on this CPU. A switch in the middle could put the
      // descriptor into the GDT of a CPU that is by then running another thread.
      critical_enter();
      if (uap->op == I386_SET_FSBASE) {
        pcb->pcb_fsd = sd;
        PCPU_GET(fsgs_gdt)[0] = sd;
        // The return to user mode loads %fs from the frame, and that load makes the processor pick
        // up the new descriptor. The frame has no %gs, so the other branch loads the register
        // directly.
        td->td_frame->tf_fs = GSEL(GUFS_SEL, SEL_UPL);
      } else {
        pcb->pcb_gsd = sd;
        PCPU_GET(fsgs_gdt)[1] = sd;
        load_gs(GSEL(GUGS_SEL, SEL_UPL));
      }
      critical_exit();
      break;
    }
    case I386_GET_IOPERM:
      error = i386_get_ioperm(td, &ia);
      if (error == 0) error = copyout(&ia, uptr(uap->parms), sizeof(ia));
      break;
    case I386_SET_IOPERM:
      error = i386_set_ioperm(td, &ia);
      break;
    case I386_VM86:
      error = vm86_sysarch(td, uap->parms);
      break;
    default:
      error = EINVAL;
      break;
  }
  mtx_unlock(&Giant);
  return error;
}
