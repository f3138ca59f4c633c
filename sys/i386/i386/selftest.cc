// The machine layer's self-test on the real processor. The hosted board
// stands in for the paths that only a real CPU and firmware take: a page
// fault resumed at a user-copy recovery label, a BIOS interrupt run in
// virtual-8086 mode, a far call through the BIOS32 gate, the local APIC
// timer as the clock, lazy FPU switching on real device-not-available
// traps, and the 32-bit zlib's stack-protected code under its guard
// segment. Booting with debug.selftest=1 in the kernel environment runs the
// checks once the clocks run and prints one summary line, plus a line for
// each check that failed.

#if !defined(HALVERN_HOSTED)

#include "sys/param.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/memsize.h"
#include "machine/npx.h"
#include "machine/pc/bios.h"
#include "machine/pcb.h"
#include "machine/pci_cfgreg.h"
#include "machine/segments.h"
#include "machine/vm86.h"
#include "machine/zlib_guard.h"
#include "vm/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"

#define Z_SOLO 1
#include <zlib.h>

namespace {

// ---- copyin from an unmapped user page ---------------------------------------

// A user address nothing maps in the kernel's own address space.
constexpr vm_offset_t kUnmappedUser = 0x10000000;

const char *check_copyin() {
  struct vmspace *vm = curthread->td_proc->p_vmspace;
  vm_map_entry_t entry;
  vm_map_lock_read(&vm->vm_map);
  bool in_map = vm_map_lookup_entry(&vm->vm_map, kUnmappedUser, &entry);
  vm_map_unlock_read(&vm->vm_map);
  if (in_map || pmap_extract(vmspace_pmap(vm), kUnmappedUser) != 0) return "the probe address is mapped";

  uint32_t traps = PCPU_GET(cnt).v_trap;
  uint32_t word = 0x5a5a5a5a;
  int error = copyin(reinterpret_cast<const void *>(kUnmappedUser), &word, sizeof word);
  if (error != EFAULT) return "copyin did not return EFAULT";
  if (PCPU_GET(cnt).v_trap == traps) return "copyin failed without a page fault";
  if (curthread->td_pcb->pcb_onfault != 0) return "the recovery address is still armed";
  if (word != 0x5a5a5a5a) return "the destination was written";
  return nullptr;
}

// ---- int 0x12 through the BIOS-call layer ------------------------------------

constexpr vm_offset_t kBdaBaseMem = 0x413;  // BIOS data area: conventional memory, KiB

const char *check_int12() {
  struct vm86frame vmf;
  bzero(&vmf, sizeof vmf);
  if (vm86_intcall(0x12, &vmf) != 0) return "the BIOS call did not end cleanly";
  u_int kb = vmf.eax & 0xffff;
  u_int bda = *reinterpret_cast<volatile uint16_t *>(KERNBASE + kBdaBaseMem);
  if (kb == 0 || kb != bda) return "the answer differs from the BIOS data area";
  if (kb != basemem) return "the answer differs from memory sizing";
  return nullptr;
}

// ---- the PCI BIOS through the BIOS32 gate -------------------------------------

constexpr uint32_t kPciSignature = 0x20494350;  // "PCI "

const char *check_pcibios() {
  if (PCIbios.ventry == 0) return "no PCI BIOS entry was found";
  struct bios_register_set regs = {};
  regs.eax = PCIBIOS_BIOS_PRESENT;
  if (bios32(&regs, PCIbios.ventry, GSEL(GCODE_SEL, SEL_KPL)) != 0) return "the call returned with carry set";
  if ((regs.eax & 0xff00) != 0) return "the call returned an error in AH";
  if (regs.edx != kPciSignature) return "EDX does not hold \"PCI \"";
  return nullptr;
}

// ---- ticks from the local APIC timer ------------------------------------------

constexpr int kTicksWanted = 10;
constexpr int kTicksWaitMs = 2000;

const char *check_ticks() {
  if (!using_lapic_timer) return "the local APIC timer does not drive the clock";
  uint32_t ef = read_eflags();
  enable_intr();
  auto now = [] { return *static_cast<volatile int *>(&ticks); };
  int start = now();
  for (int ms = 0; ms < kTicksWaitMs && now() - start < kTicksWanted; ms++) DELAY(1000);
  int advanced = now() - start;
  write_eflags(ef);
  return advanced < kTicksWanted ? "ticks did not advance" : nullptr;
}

// ---- x87 state of two kernel threads across switches -----------------------------

// Each context keeps its own value on the x87 stack and its own control
// word (a rounding mode of its own) while the others run.
void x87_push(int32_t v, uint16_t cw) {
  __asm__ __volatile__("fildl %0\n\tfldcw %1" ::"m"(v), "m"(cw));
}
int32_t x87_peek() {
  int32_t v;
  __asm__ __volatile__("fistl %0" : "=m"(v));
  return v;
}
uint16_t x87_control() {
  uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void x87_pop() { __asm__ __volatile__("fstp %%st(0)" ::: "memory"); }

constexpr int kRounds = 4;

struct x87_context {
  struct thread *td;
  struct thread *next;     // switched to after each check
  struct thread *exit_to;  // switched to when done
  int32_t value;
  uint16_t cw;
  int dna;  // device-not-available traps that handed it the unit
  const char *failure;
};

// A switch runs in a spin-lock section, as under the scheduler lock. The
// thread resumed leaves its own section; a new thread leaves the one fork
// gave it in fork_exit. Between switches interrupts are on, so the traps
// below are ordinary kernel-mode traps.
void switch_to(struct thread *from, struct thread *to) {
  spinlock_enter();
  cpu_switch(from, to);
  spinlock_exit();
}

// A switch away saves the owner's state and leaves the unit to nobody,
// so the first x87 instruction afterwards traps. Only npxdna hands the
// unit to a thread: finding ourselves its owner afterwards is the proof
// that the trap was taken.
bool unit_released() { return PCPU_GET(fpcurthread) == nullptr && (rcr0() & CR0_TS) != 0; }
void count_dna(x87_context *c) {
  if (PCPU_GET(fpcurthread) == c->td) c->dna++;
}

void x87_load(x87_context *c) {
  if (!unit_released()) c->failure = "the unit was loaded before first use";
  x87_push(c->value, c->cw);
  count_dna(c);
}

void x87_verify(x87_context *c) {
  if (!unit_released()) c->failure = "a switch left the unit loaded";
  int32_t v = x87_peek();
  count_dna(c);
  if (v != c->value) c->failure = "a thread found another's x87 value";
  if (x87_control() != c->cw) c->failure = "a thread found another's control word";
}

void x87_thread(void *arg, struct trapframe *) {
  auto *c = static_cast<x87_context *>(arg);
  x87_load(c);
  for (int i = 0; i < kRounds; i++) {
    switch_to(c->td, c->next);
    x87_verify(c);
  }
  for (;;) {
    switch_to(c->td, c->exit_to);
    c->failure = "a finished thread was resumed";
  }
}

// Two kernel threads made as fork makes them: a kernel stack, the child
// context of the current thread, then their own function.
struct x87_thread_slot {
  struct thread td;
  x87_context ctx;
};
x87_thread_slot x87_threads[2];

void x87_thread_create(x87_thread_slot *s) {
  s->td = {};
  s->td.td_proc = curthread->td_proc;
  s->td.td_critnest = 1;  // as the thread zone hands threads out
  vm_thread_new(&s->td, KSTACK_PAGES);
  cpu_thread_setup(&s->td);
  cpu_fork(curthread, curthread->td_proc, &s->td, RFPROC | RFMEM);
  cpu_set_fork_handler(&s->td, x87_thread, &s->ctx);
}

const char *check_x87() {
  if (!npx_exists) return "no FPU was found";
  struct thread *self = curthread;

  x87_thread_slot *a = &x87_threads[0], *b = &x87_threads[1];
  x87_thread_create(a);
  x87_thread_create(b);
  a->ctx = {&a->td, &b->td, &b->td, 2222, 0x167f, 0, nullptr};  // rounds down
  b->ctx = {&b->td, &a->td, self, 3333, 0x1a7f, 0, nullptr};    // rounds up
  x87_context me = {self, &a->td, nullptr, 1111, __INITIAL_NPXCW__, 0, nullptr};

  x87_load(&me);
  switch_to(self, &a->td);
  x87_verify(&me);
  x87_pop();
  npxdrop();

  const char *failure = me.failure;
  if (failure == nullptr) failure = a->ctx.failure;
  if (failure == nullptr) failure = b->ctx.failure;
  int dna = me.dna + a->ctx.dna + b->ctx.dna;
  if (failure == nullptr && dna != 2 + 2 * (1 + kRounds)) failure = "a thread used the unit without a trap";
  if (failure == nullptr && PCPU_GET(fpcurthread) != nullptr) failure = "the unit is still owned";

  vm_thread_dispose(&a->td);
  vm_thread_dispose(&b->td);
  return failure;
}

// ---- zlib under its guard segment ----------------------------------------------

// 64 KiB of compressible bytes deflated and inflated raw, as memory-disk
// chunks are, with %gs holding the null selector: a stack-protected zlib
// function reached without the guard segment would fault on its guard word.
constexpr size_t kZlibBytes = 65536;

voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  return malloc(static_cast<size_t>(items) * size, M_TEMP, M_WAITOK);
}
void zlib_free(voidpf, voidpf address) { free(address, M_TEMP); }

const char *zlib_round_trip(u_char *plain, u_char *packed, u_char *back) {
  for (size_t i = 0; i < kZlibBytes; i++) plain[i] = static_cast<u_char>((i * 7 / 13) ^ (i >> 9));
  z_stream zs = {};
  zs.zalloc = zlib_alloc;
  zs.zfree = zlib_free;
  zlib_guard guard;
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "deflateInit2 failed";
  zs.next_in = plain;
  zs.avail_in = kZlibBytes;
  zs.next_out = packed;
  zs.avail_out = kZlibBytes;
  int rc = deflate(&zs, Z_FINISH);
  uInt packed_len = static_cast<uInt>(kZlibBytes - zs.avail_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END || packed_len >= kZlibBytes / 2) return "deflate did not shrink the bytes";
  zs = {};
  zs.zalloc = zlib_alloc;
  zs.zfree = zlib_free;
  if (inflateInit2(&zs, -15) != Z_OK) return "inflateInit2 failed";
  zs.next_in = packed;
  zs.avail_in = packed_len;
  zs.next_out = back;
  zs.avail_out = kZlibBytes;
  rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.total_out != kZlibBytes) return "inflate did not end the stream";
  return memcmp(plain, back, kZlibBytes) == 0 ? nullptr : "inflated bytes differ";
}

const char *check_zlib() {
  auto *buf = static_cast<u_char *>(malloc(3 * kZlibBytes, M_TEMP, M_WAITOK));
  u_short gs = rgs();
  load_gs(0);
  const char *why = zlib_round_trip(buf, buf + kZlibBytes, buf + 2 * kZlibBytes);
  u_short after = rgs();
  load_gs(gs);
  free(buf, M_TEMP);
  if (why == nullptr && after != 0) why = "the guard did not put %gs back";
  return why;
}

// ---- the record -------------------------------------------------------------

struct selftest_check {
  const char *name;
  const char *(*run)();
};

constexpr selftest_check selftest_checks[] = {
    {"copyin fault recovery", check_copyin},
    {"int 0x12 base memory", check_int12},
    {"PCI BIOS through BIOS32", check_pcibios},
    {"ticks from the local APIC timer", check_ticks},
    {"x87 state across switches", check_x87},
    {"zlib under its guard segment", check_zlib},
};

void selftest(void *) {
  int on = 0;
  if (getenv_int("debug.selftest", &on) == 0 || on == 0) return;
  int failures = 0;
  for (const selftest_check &c : selftest_checks) {
    const char *why = c.run();
    if (why == nullptr) continue;
    failures++;
    printf("selftest: %s failed: %s\n", c.name, why);
  }
  printf("selftest: %d checks, %d failures\n", static_cast<int>(sizeof selftest_checks / sizeof selftest_checks[0]),
         failures);
}

}  // namespace

SYSINIT(selftest, SI_SUB_CLOCKS, SI_ORDER_ANY, selftest, nullptr);

#endif
