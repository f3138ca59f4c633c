// The hosted board's memory. Physical memory is a memfd: a physical address
// is an offset in it. The board keeps a view of the whole of it for the
// loader and for accesses with paging off; with paging on, the kernel part of
// the current page directory is mirrored into the reserved kernel window of
// host addresses, so kernel code uses kernel addresses directly.

#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "board_impl.h"
#include "machine/pte.h"
#include "machine/cpuregs.h"
#include "sys/param.h"

namespace {
int memfd = -1;
uint8_t *view;
uint64_t memsize;
bool window_reserved;

// The window the board mirrors: the recursive page-table map and the
// kernel's own space. The page below it belongs to the user page tables.
constexpr uintptr_t kMirrorStart = PTMAP_ADDRESS;
constexpr uintptr_t kMirrorEnd = VM_MAX_KERNEL_ADDRESS;

uint32_t phys32(uint64_t pa) {
  uint32_t v;
  memcpy(&v, view + pa, 4);
  return v;
}

// A host page of the window: absent, or a frame with its protection.
struct host_page {
  bool mapped;
  uint64_t pa;
  bool writable;
  bool operator==(const host_page &) const = default;
};

host_page translate(const board_paging &p, uint32_t va) {
  uint64_t pdea = (p.cr3 & PG_FRAME) + 4u * (va >> PDRSHIFT);
  if (pdea + 4 > memsize) return {};
  uint32_t pde = phys32(pdea);
  if ((pde & PG_V) == 0) return {};
  uint64_t pa;
  bool rw;
  if ((pde & PG_PS) && (p.cr4 & CR4_PSE)) {
    pa = (pde & PG_PS_FRAME) | (va & PDRMASK & PG_FRAME);
    rw = pde & PG_RW;
  } else {
    uint64_t ptea = (pde & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1));
    if (ptea + 4 > memsize) return {};
    uint32_t pte = phys32(ptea);
    if ((pte & PG_V) == 0) return {};
    pa = pte & PG_FRAME;
    rw = (pde & PG_RW) && (pte & PG_RW);
  }
  if (pa + PAGE_SIZE > memsize) return {};  // no memory behind the frame
  // Without write protection the kernel writes read-only pages as well.
  return {true, pa, rw || (p.cr0 & CR0_WP) == 0};
}

void set_host_pages(uintptr_t va, size_t len, const host_page &first) {
  void *r;
  if (first.mapped)
    r = mmap(reinterpret_cast<void *>(va), len, PROT_READ | (first.writable ? PROT_WRITE : 0),
             MAP_SHARED | MAP_FIXED, memfd, static_cast<off_t>(first.pa));
  else
    r = mmap(reinterpret_cast<void *>(va), len, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) board_fail("board: cannot map kernel page %#lx: %s", static_cast<unsigned long>(va), strerror(errno));
}

// Names what holds host addresses inside the kernel window.
void report_window_users() {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo, hi;
    if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo < VM_MAX_KERNEL_ADDRESS && hi > UPTMAP_ADDRESS)
      fprintf(stderr, "board: in the kernel window: %s", line);
  }
  fclose(f);
}

void clear_window() {
  if (window_reserved) set_host_pages(kMirrorStart, kMirrorEnd - kMirrorStart, host_page{});
}
}  // namespace

void board_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fflush(stdout);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  board_exit(BOARD_EXIT_ERROR);
}

namespace {
int try_reserve_window() {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(UPTMAP_ADDRESS));
  size_t len = VM_MAX_KERNEL_ADDRESS - UPTMAP_ADDRESS;
  void *r = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (r == want) {
    window_reserved = true;
    return 0;
  }
  if (r == MAP_FAILED) return errno;
  munmap(r, len);  // a host kernel that does not know the flag
  return EEXIST;
}

// The window is taken before main, while nothing but the host's heap can
// be in it. The host places the heap up to 1 GiB above the program image, so
// now and then it starts inside the window: the program then runs itself
// again without address randomisation, which puts the heap right after the
// image. A program that cannot get the window fails when it first uses the
// board.
__attribute__((constructor)) void take_window(int, char **argv, char **envp) {
  if (try_reserve_window() == 0) return;
  int pers = personality(0xffffffff);
  if (pers == -1 || (pers & ADDR_NO_RANDOMIZE) != 0) return;
  if (personality(static_cast<unsigned long>(pers) | ADDR_NO_RANDOMIZE) == -1) return;
  execve("/proc/self/exe", argv, envp);
}
}  // namespace

void board_reserve_window() {
  if (window_reserved) return;
  int err = try_reserve_window();
  if (err != 0) {
    report_window_users();
    board_fail("board: cannot reserve the kernel window [%#x, %#x): %s", UPTMAP_ADDRESS, VM_MAX_KERNEL_ADDRESS,
               strerror(err));
  }
}

void board_mem_create(uint64_t size) {
  board_mem_destroy();
  memfd = memfd_create("halvern-physmem", MFD_CLOEXEC);
  if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(size)) != 0)
    board_fail("board: cannot create %llu bytes of physical memory: %s", static_cast<unsigned long long>(size),
               strerror(errno));
  void *v = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (v == MAP_FAILED) board_fail("board: cannot map physical memory: %s", strerror(errno));
  view = static_cast<uint8_t *>(v);
  memsize = size;
}

void board_mem_destroy() {
  clear_window();
  if (view != nullptr) munmap(view, memsize);
  if (memfd >= 0) close(memfd);
  view = nullptr;
  memfd = -1;
  memsize = 0;
}

extern "C" void *board_phys(uint64_t pa, size_t len) {
  if (view == nullptr || pa > memsize || len > memsize - pa)
    board_fail("board: physical access [%#llx, %#llx) beyond memory (%#llx bytes)", static_cast<unsigned long long>(pa),
               static_cast<unsigned long long>(pa + len), static_cast<unsigned long long>(memsize));
  return view + pa;
}

uint32_t &board_phys32(uint64_t pa) { return *static_cast<uint32_t *>(board_phys(pa, 4)); }

uint64_t board_memsize() { return memsize; }

void board_mirror_all(const board_paging &p) {
  if (!p.on) {
    clear_window();
    return;
  }
  // Runs of pages with consecutive frames and one protection become one
  // host mapping.
  uintptr_t run_va = kMirrorStart;
  host_page run = translate(p, kMirrorStart);
  for (uintptr_t va = kMirrorStart + PAGE_SIZE;; va += PAGE_SIZE) {
    host_page next{};
    if (va < kMirrorEnd) next = translate(p, static_cast<uint32_t>(va));
    host_page expect = run;
    if (expect.mapped) expect.pa += va - run_va;
    if (va < kMirrorEnd && next == expect) continue;
    set_host_pages(run_va, va - run_va, run);
    if (va >= kMirrorEnd) break;
    run_va = va;
    run = next;
  }
}

void board_mirror_page(const board_paging &p, uint32_t va) {
  if (!p.on || va < kMirrorStart || va >= kMirrorEnd) return;
  va &= ~static_cast<uint32_t>(PAGE_MASK);
  set_host_pages(va, PAGE_SIZE, translate(p, va));
}

// The processor's page walk for an access to a user address, from the
// directory at the loaded CR3: 4 MiB pages with CR4.PSE, the user bit for
// user-mode accesses, the writable bit for user writes and, under CR0.WP,
// for supervisor writes. Accessed and modified bits are set as the
// processor sets them.
extern "C" void *board_mmu_translate(uint32_t va, int write, int user, uint32_t *err) {
  uint32_t cr0 = board_rcr0(), cr3 = board_rcr3(), cr4 = board_rcr4();
  uint32_t code = (write ? 0x2u : 0u) | (user ? 0x4u : 0u);
  bool check_rw = write && (user || (cr0 & CR0_WP));
  auto fail = [&](uint32_t present) -> void * {
    *err = code | present;
    return nullptr;
  };
  uint64_t pdea = (cr3 & PG_FRAME) + 4u * (va >> PDRSHIFT);
  if (view == nullptr || pdea + 4 > memsize) return fail(0);
  auto *pde = reinterpret_cast<uint32_t *>(view + pdea);
  if ((*pde & PG_V) == 0) return fail(0);
  uint64_t pa;
  if ((*pde & PG_PS) && (cr4 & CR4_PSE)) {
    if ((user && !(*pde & PG_U)) || (check_rw && !(*pde & PG_RW))) return fail(1);
    *pde |= PG_A | (write ? PG_M : 0);
    pa = (*pde & PG_PS_FRAME) | (va & PDRMASK);
  } else {
    uint64_t ptea = (*pde & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1));
    if (ptea + 4 > memsize) return fail(0);
    auto *pte = reinterpret_cast<uint32_t *>(view + ptea);
    if ((*pte & PG_V) == 0) return fail(0);
    uint32_t both = *pde & *pte;
    if ((user && !(both & PG_U)) || (check_rw && !(both & PG_RW))) return fail(1);
    *pde |= PG_A;
    *pte |= PG_A | (write ? PG_M : 0);
    pa = (*pte & PG_FRAME) | (va & PAGE_MASK);
  }
  if (pa >= memsize) return fail(0);
  return view + pa;
}
