// Access to user memory, and small machine routines.
//
// Every routine checks the user range against the top of user space, arms
// the current pcb's recovery address for the time of the access, and turns
// a fault into an error: the page-fault path finds the armed address and
// resumes there. On the hosted board user address spaces exist only in
// their page tables, so each page is translated in software from the
// directory at the loaded CR3 as the processor would, and a miss is a page
// fault taken through `trap`, which either resolves it (the access is
// retried) or moves the frame's eip to the recovery address.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/pte.h"
#include "machine/segments.h"
#include "machine/cpuregs.h"
#include "machine/trap.h"
#include "machine/vmparam.h"

__BEGIN_DECLS
// Recovery addresses stored in onfault.
extern const char copyin_fault[], copyout_fault[], fusufault[], cpystrflt[];
__END_DECLS

#if defined(HALVERN_HOSTED)
namespace {
constexpr uint32_t kUserTop = VM_MAXUSER_ADDRESS;

uint32_t code_address(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  KASSERT(a <= UINT32_MAX, ("kernel code address %p beyond 32 bits", p));
  return static_cast<uint32_t>(a);
}

// The armed recovery address of this access; none without a pcb (before
// thread 0 has one nothing could recover a fault).
class onfault_guard {
 public:
  explicit onfault_guard(const char *label) : pcb_(PCPU_GET(curpcb)) {
    if (pcb_ != nullptr) pcb_->pcb_onfault = code_address(label);
  }
  ~onfault_guard() {
    if (pcb_ != nullptr) pcb_->pcb_onfault = 0;
  }
  bool armed() const { return pcb_ != nullptr; }
  struct pcb *pcb() const { return pcb_; }

 private:
  struct pcb *pcb_;
};

// The fault a kernel-mode access took at `va`: a page fault through the
// trap path with a kernel frame, as the processor would raise it. True
// when the access must give up (the trap resumed at the recovery address).
bool kernel_fault(const onfault_guard &g, uint32_t va, uint32_t err, const void *site) {
  if (!g.armed()) return true;
  struct trapframe tf = {};
  tf.tf_trapno = T_PAGEFLT;
  tf.tf_err = static_cast<int32_t>(err);
  tf.tf_eip = static_cast<int32_t>(code_address(site));
  tf.tf_cs = KCSEL;
  tf.tf_ds = tf.tf_es = KDSEL;
  tf.tf_fs = KPSEL;
  tf.tf_eflags = static_cast<int32_t>(read_eflags());
  load_cr2(va);
  trap(&tf);
  return static_cast<uint32_t>(tf.tf_eip) == g.pcb()->pcb_onfault;
}

// Kernel address of the byte at user address va, for a kernel-mode access.
unsigned char *translate(uint32_t va, bool write, uint32_t *err) {
  return static_cast<unsigned char *>(mmu_translate(va, write, false, err));
}

// Moves len bytes between kernel memory and user memory at uva, a page at
// a time. False when a fault ended it.
bool user_move(const onfault_guard &g, uint32_t uva, void *kaddr, size_t len, bool to_user, const void *site) {
  auto *k = static_cast<unsigned char *>(kaddr);
  while (len > 0) {
    uint32_t err;
    unsigned char *u = translate(uva, to_user, &err);
    if (u == nullptr) {
      if (kernel_fault(g, uva, err, site)) return false;
      continue;
    }
    size_t n = MIN(len, static_cast<size_t>(PAGE_SIZE - (uva & PAGE_MASK)));
    if (to_user)
      bcopy(k, u, n);
    else
      bcopy(u, k, n);
    k += n, uva += static_cast<uint32_t>(n), len -= n;
  }
  return true;
}

// [uva, uva + len) lies below the top of user space without wrapping.
bool user_range_ok(uint32_t uva, size_t len) {
  return len <= kUserTop && uva <= kUserTop - static_cast<uint32_t>(len);
}

uint32_t uaddr(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(a);
}

// Single fetch or store of a 1, 2 or 4 byte value; false on a bad address
// or a fault.
bool user_word(const void *base, void *val, size_t width, bool store, const void *site) {
  onfault_guard g(fusufault);
  uint32_t uva = uaddr(base);
  if (uva > kUserTop - width) return false;
  return user_move(g, uva, val, width, store, site);
}

// Copies a string to or from user memory (`user_src` says which side is the
// user's) until its NUL.
int user_string(const void *from, void *to, size_t maxlen, size_t *lencopied, bool user_src) {
  onfault_guard g(cpystrflt);
  uint32_t uva = uaddr(user_src ? from : to);
  size_t done = 0;
  int error = ENAMETOOLONG;
  if (uva >= kUserTop) {
    error = EFAULT;
  } else {
    bool hit_top = false;
    if (kUserTop - uva < maxlen) {
      maxlen = kUserTop - uva;
      hit_top = true;
    }
    auto *k = static_cast<unsigned char *>(user_src ? to : const_cast<void *>(from));
    const void *site = user_src ? reinterpret_cast<const void *>(&copyinstr)
                                : reinterpret_cast<const void *>(&copyoutstr);
    for (;;) {
      if (done == maxlen) {
        if (hit_top) error = EFAULT;
        break;
      }
      if (!user_move(g, uva + static_cast<uint32_t>(done), k + done, 1, !user_src, site)) {
        error = EFAULT;
        break;
      }
      if (k[done++] == '\0') {
        error = 0;
        break;
      }
    }
  }
  if (lencopied != nullptr) *lencopied = done;
  return error;
}
}  // namespace

extern "C" int generic_copyout(const void *kaddr, void *udaddr, size_t len) {
  onfault_guard g(copyout_fault);
  if (len == 0) return 0;
  uint32_t uva = uaddr(udaddr);
  if (!user_range_ok(uva, len)) return EFAULT;
  return user_move(g, uva, const_cast<void *>(kaddr), len, true, reinterpret_cast<const void *>(&generic_copyout))
             ? 0
             : EFAULT;
}

extern "C" int generic_copyin(const void *udaddr, void *kaddr, size_t len) {
  onfault_guard g(copyin_fault);
  uint32_t uva = uaddr(udaddr);
  if (!user_range_ok(uva, len)) return EFAULT;
  return user_move(g, uva, kaddr, len, false, reinterpret_cast<const void *>(&generic_copyin)) ? 0 : EFAULT;
}

#endif

int (*copyin_vector)(const void *, void *, size_t) = generic_copyin;
int (*copyout_vector)(const void *, void *, size_t) = generic_copyout;

extern "C" int copyin(const void *udaddr, void *kaddr, size_t len) { return copyin_vector(udaddr, kaddr, len); }
extern "C" int copyout(const void *kaddr, void *udaddr, size_t len) { return copyout_vector(kaddr, udaddr, len); }

extern "C" int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *lencopied) {
  auto *from = static_cast<const char *>(kfaddr);
  auto *to = static_cast<char *>(kdaddr);
  for (size_t i = 0; i < len; i++) {
    if ((to[i] = from[i]) == '\0') {
      if (lencopied) *lencopied = i + 1;
      return 0;
    }
  }
  if (lencopied) *lencopied = len;
  return ENAMETOOLONG;
}

// ENAMETOOLONG when no NUL lies within len bytes, EFAULT when the text
// runs into the top of user space or an unmapped page first.
#if defined(HALVERN_HOSTED)
extern "C" int copyinstr(const void *udaddr, void *kaddr, size_t len, size_t *lencopied) {
  return user_string(udaddr, kaddr, len, lencopied, true);
}

extern "C" int copyoutstr(const void *kaddr, void *udaddr, size_t len, size_t *lencopied) {
  return user_string(kaddr, udaddr, len, lencopied, false);
}

extern "C" int fubyte(const void *base) {
  uint8_t b;
  return user_word(base, &b, 1, false, reinterpret_cast<const void *>(&fubyte)) ? b : -1;
}

extern "C" int32_t fuword32(const void *base) {
  int32_t w;
  return user_word(base, &w, 4, false, reinterpret_cast<const void *>(&fuword32)) ? w : -1;
}
extern "C" int32_t fuword(const void *base) { return fuword32(base); }

extern "C" int32_t fuword16(const void *base) {
  uint16_t w;
  return user_word(base, &w, 2, false, reinterpret_cast<const void *>(&fuword16)) ? w : -1;
}

// User memory is never read from interrupt context.

extern "C" int subyte(void *base, int byte) {
  uint8_t b = static_cast<uint8_t>(byte);
  return user_word(base, &b, 1, true, reinterpret_cast<const void *>(&subyte)) ? 0 : -1;
}

extern "C" int suword32(void *base, int32_t word) {
  return user_word(base, &word, 4, true, reinterpret_cast<const void *>(&suword32)) ? 0 : -1;
}
extern "C" int suword(void *base, int32_t word) { return suword32(base, word); }

extern "C" int suword16(void *base, int word) {
  uint16_t w = static_cast<uint16_t>(word);
  return user_word(base, &w, 2, true, reinterpret_cast<const void *>(&suword16)) ? 0 : -1;
}

// One compare-and-exchange on a user word: the value found there.
extern "C" int32_t casuptr(void *base, int32_t oldval, int32_t newval) {
  onfault_guard g(fusufault);
  uint32_t uva = uaddr(base);
  if (uva > kUserTop - 4) return -1;
  for (;;) {
    uint32_t err;
    unsigned char *u = translate(uva, true, &err);
    if (u == nullptr || (uva & PAGE_MASK) > PAGE_SIZE - 4) {
      // A word that straddles two pages: read and write it through the
      // page walk, which faults in each page as needed.
      if (u == nullptr && kernel_fault(g, uva, err, reinterpret_cast<const void *>(&casuptr))) return -1;
      if (u == nullptr) continue;
      int32_t cur;
      if (!user_move(g, uva, &cur, 4, false, reinterpret_cast<const void *>(&casuptr))) return -1;
      if (cur == oldval && !user_move(g, uva, &newval, 4, true, reinterpret_cast<const void *>(&casuptr)))
        return -1;
      return cur;
    }
    int32_t cur = oldval;
    __atomic_compare_exchange_n(reinterpret_cast<int32_t *>(u), &cur, newval, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return cur;
  }
}

// Zeroes a page, writing only from its first non-zero word on.
#else
// The other user-memory routines are assembly (support_i386.S); a string
// goes out a byte at a time, each store checked and armed by subyte.
extern "C" int copyoutstr(const void *kaddr, void *udaddr, size_t len, size_t *lencopied) {
  const auto *k = static_cast<const unsigned char *>(kaddr);
  auto *u = static_cast<unsigned char *>(udaddr);
  size_t done = 0;
  int error = ENAMETOOLONG;
  while (done < len) {
    if (subyte(u + done, k[done]) != 0) {
      error = EFAULT;
      break;
    }
    if (k[done++] == '\0') {
      error = 0;
      break;
    }
  }
  if (lencopied != nullptr) *lencopied = done;
  return error;
}
#endif

extern "C" int fuswintr(const void *) { return -1; }

extern "C" void i686_pagezero(void *page) {
  auto *w = static_cast<volatile uint32_t *>(page);
  size_t i = 0;
  while (i < PAGE_SIZE / 4 && w[i] == 0) i++;
  for (; i < PAGE_SIZE / 4; i++) w[i] = 0;
}

extern "C" void sse2_pagezero(void *page) {
  auto *w = static_cast<uint32_t *>(page);
  for (size_t i = 0; i < PAGE_SIZE / 4; i++) __asm__ __volatile__("movnti %1, %0" : "=m"(w[i]) : "r"(0u));
  __asm__ __volatile__("sfence" ::: "memory");
}

// Packs a soft descriptor into the processor's form.
extern "C" void ssdtosd(const struct soft_segment_descriptor *ssd, struct segment_descriptor *sd) {
  sd->sd_lobase = ssd->ssd_base & 0xffffff;
  sd->sd_hibase = (ssd->ssd_base >> 24) & 0xff;
  sd->sd_lolimit = ssd->ssd_limit & 0xffff;
  sd->sd_hilimit = (ssd->ssd_limit >> 16) & 0xf;
  sd->sd_type = ssd->ssd_type;
  sd->sd_dpl = ssd->ssd_dpl;
  sd->sd_p = ssd->ssd_p;
  sd->sd_xx = 0;
  sd->sd_def32 = ssd->ssd_def32;
  sd->sd_gran = ssd->ssd_gran;
}

extern "C" void reset_dbregs(void) {
  load_dr7(0);
  load_dr0(0), load_dr1(0), load_dr2(0), load_dr3(0), load_dr6(0);
}

extern "C" void set_watch(uint32_t addr) {
  load_dr7(0);
  load_dr0(addr);
  load_dr7(0xd0202);
}

extern "C" void clear_watch(void) {
  load_dr7(0);
  load_dr0(0);
}
