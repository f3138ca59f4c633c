// The debugger's view of the i386 machine: fault-catching copies from and
// into kernel memory (stores may go into the write-protected kernel text),
// the register variables of the stopped thread, the hardware watchpoints
// in the debug registers, and the per-CPU fields of "show pcpu".

#include "ddb/db_run.h"
#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"

#include "machine/cpufunc.h"
#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "machine/pmap.h"
#include "machine/reg.h"
#include "machine/segments.h"

// Memory access and debug-register control for the stopped kernel, built on copy, edit and commit
// steps. Reads and writes of memory end in guarded_copy, which turns a fault into a nonzero
// return, and the write path first lifts write protection where needed and puts it back
// afterwards. Register variables are reached through db_regs, whose handlers work on kdb_frame or
// on the debug registers. Debug-register changes start from a local dbreg filled by fill_dbregs,
// and nothing takes effect until set_dbregs is given the edited copy.
extern "C" int fill_dbregs(struct thread *td, struct dbreg *dbregs);
extern "C" int set_dbregs(struct thread *td, const struct dbreg *dbregs);

#if defined(__x86_64__)
// The hosted program's text is the host's: the board lifts its protection
// for a store. A host fault the debugger recovers from leaves the board's
// fault entry by a jump.
extern "C" int board_text_writable(uintptr_t addr, size_t size, int writable);
extern "C" int board_fault_nesting(void);
extern "C" void board_fault_unwind(int nesting);
#endif

namespace {

// Byte copies that the fault path may leave in the middle.
__attribute__((no_sanitize("address", "undefined"))) void copy_bytes(volatile char *dst, const volatile char *src, size_t n) {
  while (n-- > 0) *dst++ = *src++;
}

// Returns 0 when all bytes were copied and the nonzero setjmp value when a fault cut the copy
// short, in which case dst may be partly written. The locals used after the jump, mark and prev,
// are set before setjmp and not changed later, so their values survive it.
int guarded_copy(char *dst, const char *src, size_t size) {
  struct kdb_jmpbuf jb;
  int mark = db_md_fault_mark();
  // The earlier buffer is kept and reinstated on both outcomes; otherwise a later fault would jump
  // into this function's dead stack frame.
  struct kdb_jmpbuf *prev = kdb_jmpbuf(&jb);
  int ret = setjmp(&jb.buf);
  if (ret == 0)
    copy_bytes(dst, src, size);
  else
    db_md_fault_unwind(mark);
  (void)kdb_jmpbuf(prev);
  return ret;
}

#if defined(__x86_64__)
bool in_kernel_window(db_addr_t addr) { return addr >= UPTMAP_ADDRESS && addr < VM_MAX_KERNEL_ADDRESS; }
#endif

}  // namespace

extern "C" {

int db_md_fault_mark(void) {
#if defined(__x86_64__)
  return board_fault_nesting();
#else
  return 0;  // a trap frame lives on the stack the jump abandons
#endif
}

void db_md_fault_unwind(int mark) {
#if defined(__x86_64__)
  board_fault_unwind(mark);
#else
  (void)mark;
#endif
}

int db_read_bytes(db_addr_t addr, size_t size, char *data) {
  return guarded_copy(data, reinterpret_cast<const char *>(addr), size);
}

int db_write_bytes(db_addr_t addr, size_t size, const char *data) {
#if defined(__x86_64__)
  // Outside the kernel window is the program's text and data.
  if (!in_kernel_window(addr) && board_text_writable(addr, size, 1) == 0) {
    // A fault during the copy comes back here as a return value, so the protection is put back on
    // failure too.
    int ret = guarded_copy(reinterpret_cast<char *>(addr), data, size);
    (void)board_text_writable(addr, size, 0);
    return ret;
  }
  return guarded_copy(reinterpret_cast<char *>(addr), data, size);
#else
  // The kernel text is mapped read-only: the entries of the pages the range
  // touches get their writable bit for the copy.
  extern char etext[];
  // Subtracting size catches a write that starts below the text but runs into it. With size 4 and
  // a first page at 0xc0100000, lo is 0xc00ffffc: a write at 0xc00ffffd ends on the text page and
  // qualifies, one at 0xc00ffffc stops just short.
  db_addr_t lo = trunc_page(reinterpret_cast<db_addr_t>(&btext)) - size;
  db_addr_t hi = round_page(reinterpret_cast<db_addr_t>(etext));
  if (addr > lo && addr < hi) {
    pt_entry_t *ptep0 = pmap_pte(kernel_pmap, addr), *ptep1 = nullptr;
    pt_entry_t oldmap0 = *ptep0, oldmap1 = 0;
    db_addr_t last = addr + size - 1;
    // A large-page entry covers NBPDR bytes, so a write crossing a 4 KB boundary inside it still
    // needs just one entry.
    db_addr_t span = (oldmap0 & PG_PS) ? NBPDR : PAGE_SIZE;
    // Compares the page bases of the first and last byte. Four bytes at 0xc0100ffe end at
    // 0xc0101001, so with 4 KB pages the bases differ and a second entry must be opened as well.
    if ((addr & ~(span - 1)) != (last & ~(span - 1))) {
      ptep1 = pmap_pte(kernel_pmap, last);
      oldmap1 = *ptep1;
      *ptep1 |= PG_RW;
    }
    *ptep0 |= PG_RW;
    // A cached read-only translation would still make the store fault, so it is flushed before the
    // copy.
    invltlb();
    int ret = guarded_copy(reinterpret_cast<char *>(addr), data, size);
    *ptep0 = oldmap0;
    if (ptep1 != nullptr) *ptep1 = oldmap1;
    // Without this second flush, cached writable translations could outlive the restored entries.
    invltlb();
    return ret;
  }
  return guarded_copy(reinterpret_cast<char *>(addr), data, size);
#endif
}

// ---- register variables -------------------------------------------------------

namespace {
bool from_user() { return ISPL(kdb_frame->tf_cs) != 0; }

// Here vp->valuep is not a pointer but the byte offset of a 32-bit field in the trap frame, as
// built by DB_OFFSET. Returns 0 when there is no frame, 1 otherwise.
int db_frame(struct db_variable *vp, db_expr_t *valuep, int op) {
  if (kdb_frame == nullptr) return 0;
  auto *reg = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(kdb_frame) + reinterpret_cast<uintptr_t>(vp->valuep));
  if (op == DB_VAR_GET)
    *valuep = *reg;
  else
    *reg = db_value32(*valuep);
  return 1;
}

// The processor pushes no stack pointer for a trap taken in kernel mode, so the address of the
// tf_esp slot is itself the interrupted stack pointer. A set in that case changes nothing but
// still returns 1.
int db_esp(struct db_variable *, db_expr_t *valuep, int op) {
  if (kdb_frame == nullptr) return 0;
  if (op == DB_VAR_GET)
    *valuep = from_user() ? kdb_frame->tf_esp
                          : static_cast<int32_t>(reinterpret_cast<uintptr_t>(&kdb_frame->tf_esp));
  else if (from_user())
    kdb_frame->tf_esp = db_value32(*valuep);
  return 1;
}

int db_ss(struct db_variable *, db_expr_t *valuep, int op) {
  if (kdb_frame == nullptr) return 0;
  if (op == DB_VAR_GET)
    *valuep = from_user() ? kdb_frame->tf_ss : 0;
  else if (from_user())
    kdb_frame->tf_ss = db_value32(*valuep);
  return 1;
}

// The register number travels in vp->valuep. A set rewrites the whole register set, so the fill
// beforehand preserves the other registers.
int db_dr(struct db_variable *vp, db_expr_t *valuep, int op) {
  struct dbreg d;
  (void)fill_dbregs(nullptr, &d);
  int i = static_cast<int>(reinterpret_cast<uintptr_t>(vp->valuep));
  if (op == DB_VAR_GET) {
    *valuep = static_cast<int32_t>(d.dr[i]);
    return 1;
  }
  d.dr[i] = static_cast<uint32_t>(*valuep);
  (void)set_dbregs(nullptr, &d);
  return 1;
}

#define DB_OFFSET(x) reinterpret_cast<db_expr_t *>(__builtin_offsetof(struct trapframe, x))
#define DB_DR(i) reinterpret_cast<db_expr_t *>(i)
}  // namespace

struct db_variable db_regs[] = {
    {"cs", DB_OFFSET(tf_cs), db_frame},     {"ds", DB_OFFSET(tf_ds), db_frame},
    {"es", DB_OFFSET(tf_es), db_frame},     {"fs", DB_OFFSET(tf_fs), db_frame},
    {"ss", nullptr, db_ss},                 {"eax", DB_OFFSET(tf_eax), db_frame},
    {"ecx", DB_OFFSET(tf_ecx), db_frame},   {"edx", DB_OFFSET(tf_edx), db_frame},
    {"ebx", DB_OFFSET(tf_ebx), db_frame},   {"esp", nullptr, db_esp},
    {"ebp", DB_OFFSET(tf_ebp), db_frame},   {"esi", DB_OFFSET(tf_esi), db_frame},
    {"edi", DB_OFFSET(tf_edi), db_frame},   {"eip", DB_OFFSET(tf_eip), db_frame},
    {"efl", DB_OFFSET(tf_eflags), db_frame}, {"dr0", DB_DR(0), db_dr},
    {"dr1", DB_DR(1), db_dr},               {"dr2", DB_DR(2), db_dr},
    {"dr3", DB_DR(3), db_dr},               {"dr4", DB_DR(4), db_dr},
    {"dr5", DB_DR(5), db_dr},               {"dr6", DB_DR(6), db_dr},
    {"dr7", DB_DR(7), db_dr},
};
// One past the last entry, the end bound for walks over db_regs.
struct db_variable *db_eregs = db_regs + nitems(db_regs);

// ---- hardware watchpoints -----------------------------------------------------

namespace {
constexpr int kAccessExecute = 0, kAccessWrite = 1, kAccessReadWrite = 3;
// Each register has two adjacent enable bits in dr7, local and global; either one counts as
// enabled.
bool reg_enabled(const struct dbreg *d, int i) { return (d->dr[7] & (3u << (2 * i))) != 0; }
}  // namespace

// Edits d alone; the caller must commit it. A watchnum of -1 takes the first free register and
// fails with -1 if none is free, while an explicit number replaces whatever that register held.
// Arguments are checked before d is touched, so a failure leaves it unchanged.
int i386_set_watch(int watchnum, unsigned int watchaddr, int size, int access, struct dbreg *d) {
  if (watchnum == -1) {
    for (int i = 0; i < 4; i++)
      if (!reg_enabled(d, i)) {
        watchnum = i;
        break;
      }
  }
  if (watchnum < 0 || watchnum > 3) return -1;
  // Execute breakpoints require the one-byte length encoding, so the caller's size is ignored.
  if (access == kAccessExecute) size = 1;
  if (access != kAccessExecute && access != kAccessWrite && access != kAccessReadWrite) return -1;
  int len;
  switch (size) {
    case 1: len = 0; break;
    case 2: len = 1; break;
    case 4: len = 3; break;
    default: return -1;
  }
  // The old enable bits and the four type and length bits are cleared first, since the new ones
  // are ORed in. For register 1, a 4-byte write watch adds 0x8 as global enable and 0xd shifted
  // left by 20, together 0xd00008.
  d->dr[7] &= ~((3u << (2 * watchnum)) | (0xfu << (16 + 4 * watchnum)));
  d->dr[watchnum] = watchaddr;
  d->dr[7] |= (2u << (2 * watchnum)) | (static_cast<uint32_t>(access | (len << 2)) << (16 + 4 * watchnum));
  return watchnum;
}

int i386_clr_watch(int watchnum, struct dbreg *d) {
  if (watchnum < 0 || watchnum > 3) return -1;
  d->dr[7] &= ~((3u << (2 * watchnum)) | (0xfu << (16 + 4 * watchnum)));
  d->dr[watchnum] = 0;
  return 0;
}

int db_md_set_watchpoint(db_expr_t addr, db_expr_t size) {
  struct dbreg d;
  (void)fill_dbregs(nullptr, &d);
  int avail = 0;
  for (int i = 0; i < 4; i++)
    if (!reg_enabled(&d, i)) avail++;
  uint32_t left = static_cast<uint32_t>(size);
  // Capacity is checked up front so that a range too large for the free registers sets none of
  // them.
  if (avail * 4 < static_cast<int64_t>(left)) return -1;
  uint32_t a = static_cast<uint32_t>(addr);
  for (int i = 0; i < 4 && left > 0; i++) {
    if (reg_enabled(&d, i)) continue;
    // No 3-byte length exists, so a remainder of 3 is widened to 4. Seven bytes at 0x1000 become
    // four at 0x1000 and four at 0x1004.
    int piece = left >= 4 ? 4 : (left == 3 ? 4 : static_cast<int>(left));
    (void)i386_set_watch(i, a, piece, kAccessWrite, &d);
    a += static_cast<uint32_t>(piece);
    left = left > static_cast<uint32_t>(piece) ? left - static_cast<uint32_t>(piece) : 0;
  }
  (void)set_dbregs(nullptr, &d);
  return 0;
}

int db_md_clr_watchpoint(db_expr_t addr, db_expr_t size) {
  struct dbreg d;
  (void)fill_dbregs(nullptr, &d);
  // Matching uses each register's start address in the half-open range, so the same address and
  // size find every piece of a split watch: for seven bytes at 0x1000, both 0x1000 and 0x1004 lie
  // below 0x1007.
  uint32_t lo = static_cast<uint32_t>(addr), hi = lo + static_cast<uint32_t>(size);
  for (int i = 0; i < 4; i++)
    if (reg_enabled(&d, i) && d.dr[i] >= lo && d.dr[i] < hi) (void)i386_clr_watch(i, &d);
  (void)set_dbregs(nullptr, &d);
  return 0;
}

void db_md_list_watchpoints(void) {
  struct dbreg d;
  (void)fill_dbregs(nullptr, &d);
  db_printf("\nhardware watchpoints:\n");
  db_printf("  watch    status        type  len     address\n");
  db_printf("  -----  --------  ----------  ---  ----------\n");
  for (int i = 0; i < 4; i++) {
    if (!reg_enabled(&d, i)) {
      db_printf("  %-5d  disabled\n", i);
      continue;
    }
    // The low two bits give the access type and the high two the length less one: 0xd reads as
    // write, 4 bytes.
    uint32_t field = (d.dr[7] >> (16 + 4 * i)) & 0xf;
    const char *type;
    switch (field & 3) {
      case kAccessExecute: type = "execute"; break;
      case kAccessWrite: type = "write"; break;
      case kAccessReadWrite: type = "read/write"; break;
      default: type = "invalid"; break;
    }
    db_printf("  %-5d  %-8s  %10s  %3d  0x%08x\n", i, "enabled", type, static_cast<int>((field >> 2) + 1), d.dr[i]);
  }
  db_printf("\ndebug register values:\n");
  for (int i = 0; i < 8; i++) db_printf("  dr%d 0x%08x\n", i, d.dr[i]);
  db_printf("\n");
}

void db_show_mdpcpu(struct pcpu *pc) {
  db_printf("APIC ID      = %d\n", static_cast<int>(pc->pc_apic_id));
  db_printf("currentldt   = 0x%x\n", static_cast<u_int>(pc->pc_currentldt));
}

}  // extern "C"
