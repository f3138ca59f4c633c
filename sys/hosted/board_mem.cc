// The hosted board's memory. Physical memory is a memfd: a physical address
// is an offset in it. The board keeps a view of the whole of it for the
// loader and for accesses with paging off; with paging on, the kernel part of
// the current page directory is mirrored into the reserved kernel window of
// host addresses, so kernel code uses kernel addresses directly.

#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
// The pmap's wired and managed bits (entry bits the processor ignores).
constexpr uint32_t kWiredBit = 0x200, kManagedBit = 0x400;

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

// A host page of the window: absent, a frame of memory with its
// protection, or the page of 0xff bytes that stands for a frame beyond
// memory (device registers are reached through the register accessors).
enum class hp_kind : uint8_t { none, frame, ones, dev };
struct host_page {
  hp_kind kind;
  uint64_t pa;
  int prot;
  bool operator==(const host_page &) const = default;
};

int ones_fd = -1;  // NBPDR bytes of 0xff
board_paging cur;  // the paging state the window follows
uint32_t user_pd;  // the loaded user directory, 0 when the kernel's is loaded
// Window slot of each kernel page-table page, by frame number (-1: none).
int16_t *table_slot;
uint32_t slot_table[NPDEPG];  // frame of each kernel slot's page table, 0 when none

// Device memory above the board's memory: flash and register windows
// that device models back with files of their own.
struct devmem {
  uint64_t base, size;
  int fd;
};
devmem devmems[4];
int ndevmem;

const devmem *devmem_of(uint64_t pa) {
  for (int i = 0; i < ndevmem; i++)
    if (pa >= devmems[i].base && pa - devmems[i].base < devmems[i].size) return &devmems[i];
  return nullptr;
}

uint32_t kernel_pd() { return cur.cr3 & PG_FRAME; }
bool pse() { return (cur.cr4 & CR4_PSE) != 0; }

// What an entry gives the host: nothing while invalid; no access while
// accessed is clear (the first access sets it); read-only while the entry
// is not writable (under CR0.WP) or modified is clear (the first write sets
// it); read/write otherwise. `pde` is the directory entry above it.
host_page page_for(uint32_t e, uint32_t pde, uint64_t pa) {
  if ((e & PG_V) == 0) return {hp_kind::none, 0, PROT_NONE};
  bool dev = pa + PAGE_SIZE > memsize && devmem_of(pa) != nullptr;
  if (pa + PAGE_SIZE > memsize && !dev) return {hp_kind::ones, 0, PROT_READ};
  bool rw = ((e & PG_RW) && (pde & PG_RW)) || (cur.cr0 & CR0_WP) == 0;
  int prot = (e & PG_A) == 0 ? PROT_NONE : (rw && (e & PG_M)) ? PROT_READ | PROT_WRITE : PROT_READ;
  return {dev ? hp_kind::dev : hp_kind::frame, pa, prot};
}

// What the host holds at each page of the window, so that an entry store
// that changes nothing the host must show costs no host call: a page the
// kernel cannot reach without a fault (no entry, or accessed still clear)
// is the same to the host whether the reservation or a frame without access
// lies there, since any access faults into the memory model, which reads
// the entry again. A page whose frame stays and whose protection changes is
// changed by mprotect alone; a frame mapped in place of another is a new
// host mapping.
struct shown_page {
  uint32_t pfn;  // the frame (or device page) the host mapping shows
  hp_kind kind;
  uint8_t prot;
};
static_assert(sizeof(shown_page) == 8);
constexpr size_t kWindowPages = (kMirrorEnd - UPTMAP_ADDRESS) >> PAGE_SHIFT;
shown_page shown[kWindowPages];

size_t shown_index(uintptr_t va) { return (va - UPTMAP_ADDRESS) >> PAGE_SHIFT; }
shown_page shown_of(const host_page &p) {
  return {static_cast<uint32_t>(p.pa >> PAGE_SHIFT), p.kind, static_cast<uint8_t>(p.prot)};
}
uint64_t window_host_calls;  // see board_window_host_calls

bool reachable(const shown_page &s) { return s.kind != hp_kind::none && s.prot != PROT_NONE; }
// Whether the host already shows what `want` asks of it.
bool shows(const shown_page &s, const shown_page &want) {
  if (!reachable(want)) return !reachable(s);
  return s.kind == want.kind && s.pfn == want.pfn && s.prot == want.prot;
}

// Whether a populating shared map of memory leaves its host entries
// writable, so that stores after it take no host fault (probed when memory
// is made).
bool populate_maps_writable;

long thread_minor_faults() {
  struct rusage ru;
  return getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_minflt : -1;
}

// Maps a page of memory with a populating map and stores to it: the store
// costs no further host fault when the entries came out writable.
bool probe_populate_writable() {
  void *p = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd, 0);
  if (p == MAP_FAILED) return false;
  long before = thread_minor_faults();
  __atomic_fetch_or(static_cast<volatile uint8_t *>(p), 0, __ATOMIC_SEQ_CST);
  long after = thread_minor_faults();
  munmap(p, PAGE_SIZE);
  return before >= 0 && after == before;
}

// Sets the host pages of [va, va + len) to `first` and the frames after
// it. Pages made reachable from their entries (populate) are about to be
// used: their host entries are made now rather than by host faults.
void set_host_pages(uintptr_t va, size_t len, const host_page &first, bool populate = false) {
  size_t at = shown_index(va), n = len >> PAGE_SHIFT;
  if (n == 1) {
    shown_page &s = shown[at];
    shown_page want = shown_of(first);
    if (shows(s, want)) return;
    // The same frame (or a page made unreachable): a protection change.
    bool same_frame = want.kind == s.kind && want.pfn == s.pfn && want.kind != hp_kind::none;
    if (s.kind != hp_kind::none && (same_frame || !reachable(want))) {
      int prot = reachable(want) ? first.prot : PROT_NONE;
      window_host_calls++;
      if (mprotect(reinterpret_cast<void *>(va), len, prot) != 0)
        board_fail("board: cannot protect kernel page %#lx: %s", static_cast<unsigned long>(va), strerror(errno));
      s.prot = static_cast<uint8_t>(prot);
      return;
    }
  }
  void *r = nullptr;
  window_host_calls++;
  switch (first.kind) {
    case hp_kind::none:
      // Back to the reservation: the window stays whole, so the host places
      // nothing in it and keeps the page tables of its neighbours.
      r = mmap(reinterpret_cast<void *>(va), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
               -1, 0);
      break;
    case hp_kind::frame: {
      // A page about to be used is populated by its map. Where the host's
      // populating map leaves shared pages read-only (so that the first
      // store would fault again), a writable page is populated writable by
      // a second call instead.
      bool fill = populate && first.prot != PROT_NONE;
      bool populate_write = fill && (first.prot & PROT_WRITE) != 0 && !populate_maps_writable;
      r = mmap(reinterpret_cast<void *>(va), len, first.prot,
               MAP_SHARED | MAP_FIXED | (fill && !populate_write ? MAP_POPULATE : 0), memfd,
               static_cast<off_t>(first.pa));
      if (r != MAP_FAILED && populate_write && madvise(r, len, MADV_POPULATE_WRITE) != 0) {
        // An older host: a populating map, and the store's fault.
        r = mmap(reinterpret_cast<void *>(va), len, first.prot, MAP_SHARED | MAP_FIXED | MAP_POPULATE, memfd,
                 static_cast<off_t>(first.pa));
      }
      break;
    }
    case hp_kind::ones:
      r = mmap(reinterpret_cast<void *>(va), len, PROT_READ, MAP_SHARED | MAP_FIXED, ones_fd, 0);
      break;
    case hp_kind::dev: {
      const devmem *d = devmem_of(first.pa);
      r = mmap(reinterpret_cast<void *>(va), len, first.prot, MAP_SHARED | MAP_FIXED, d->fd,
               static_cast<off_t>(first.pa - d->base));
      break;
    }
  }
  if (r == MAP_FAILED) board_fail("board: cannot map kernel page %#lx: %s", static_cast<unsigned long>(va), strerror(errno));
  shown_page s = shown_of(first);
  for (size_t i = 0; i < n; i++) {
    shown[at + i] = s;
    if (s.kind == hp_kind::frame || s.kind == hp_kind::dev) s.pfn++;
  }
}

// Sets the host pages of [va, va + n pages) from a generator of pages,
// merging runs of consecutive frames with one protection.
// Pages the host already shows end a run and are left as they are.
template <class F>
void set_run(uintptr_t va, unsigned n, F page, bool populate = false) {
  uintptr_t run_va = 0;
  host_page run{};
  unsigned run_n = 0;
  for (unsigned i = 0; i <= n; i++) {
    host_page next{};
    bool wanted = false;
    uintptr_t next_va = va + ptoa(static_cast<uintptr_t>(i));
    if (i < n) {
      next = page(i);
      wanted = !shows(shown[shown_index(next_va)], shown_of(next));
    }
    host_page expect = run;
    if (expect.kind == hp_kind::frame) expect.pa += ptoa(static_cast<uint64_t>(run_n));
    // The page of ones is one page long: its runs are one page each.
    if (wanted && run_n != 0 && next == expect && run.kind != hp_kind::ones && run.kind != hp_kind::dev) {
      run_n++;
      continue;
    }
    if (run_n != 0) set_host_pages(run_va, ptoa(static_cast<size_t>(run_n)), run, populate);
    run_va = next_va;
    run = next;
    run_n = wanted ? 1 : 0;
  }
}

// Every host page that changes under a thread of the process that runs on
// another host CPU (the board's I/O and send threads share its address
// space) costs the host a TLB shootdown: an interrupt to each such CPU,
// waited for, once per host call that drops entries. Before a run's pages
// change, the host entries of all of them are dropped in one call, so the
// maps that follow replace pages the host holds no entries for and wait for
// no other CPU. The host mappings stay as they are: a page of the span that
// keeps its frame is entered again by the host on its next access, with the
// protection its mapping already has.
template <class F>
void drop_host_entries(uintptr_t va, unsigned n, F page) {
  unsigned lo = n, hi = 0, changing = 0;
  for (unsigned i = 0; i < n; i++) {
    const shown_page &s = shown[shown_index(va + ptoa(static_cast<uintptr_t>(i)))];
    if (!reachable(s) || s.kind == hp_kind::ones || shows(s, shown_of(page(i)))) continue;
    lo = std::min(lo, i);
    hi = i + 1;
    changing++;
  }
  if (changing < 2) return;
  // Only the entries go: each page stays mapped to what the host shows.
  window_host_calls++;
  (void)madvise(reinterpret_cast<void *>(va + ptoa(static_cast<uintptr_t>(lo))), ptoa(static_cast<size_t>(hi - lo)),
                MADV_DONTNEED);
}

uint32_t kpde(unsigned slot) { return phys32(kernel_pd() + 4u * slot); }

// Whether the 4 MB of a directory slot lie in the mirrored kernel space.
bool kernel_slot(unsigned slot) {
  uintptr_t lo = static_cast<uintptr_t>(slot) << PDRSHIFT;
  return lo >= KERNBASE && lo + NBPDR <= kMirrorEnd;
}

// The page at PTmap + slot pages: the slot's page table, as the recursive
// entry shows it (for a 4 MB entry, its first page, as on the processor).
host_page ptmap_page(unsigned slot) {
  uint32_t e = kpde(slot);
  return page_for(e, kpde(PTDPTDI), e & PG_FRAME);
}

host_page kernel_page(unsigned slot, unsigned idx) {
  uint32_t pde = kpde(slot);
  if ((pde & PG_V) == 0) return {hp_kind::none, 0, PROT_NONE};
  if ((pde & PG_PS) && pse()) return page_for(pde, pde | PG_RW, (pde & PG_PS_FRAME) + ptoa(static_cast<uint64_t>(idx)));
  uint64_t pt = pde & PG_FRAME;
  if (pt + PAGE_SIZE > memsize) return {hp_kind::none, 0, PROT_NONE};
  uint32_t e = phys32(pt + 4u * idx);
  return page_for(e, pde, e & PG_FRAME);
}

void mirror_slot_range(unsigned slot) {
  set_run(static_cast<uintptr_t>(slot) << PDRSHIFT, NPTEPG, [slot](unsigned i) { return kernel_page(slot, i); });
}

// A kernel directory entry changed: its page table's window page, the
// table's frame record and the 4 MB it decides.
void apply_pde(unsigned slot) {
  set_host_pages(PTMAP_ADDRESS + ptoa(static_cast<uintptr_t>(slot)), PAGE_SIZE, ptmap_page(slot), true);
  if (!kernel_slot(slot)) return;
  if (slot_table[slot] != 0) table_slot[slot_table[slot] >> PAGE_SHIFT] = -1;
  slot_table[slot] = 0;
  uint32_t pde = kpde(slot);
  if ((pde & PG_V) && !((pde & PG_PS) && pse()) && (pde & PG_FRAME) + PAGE_SIZE <= memsize) {
    slot_table[slot] = pde & PG_FRAME;
    table_slot[slot_table[slot] >> PAGE_SHIFT] = static_cast<int16_t>(slot);
  }
  mirror_slot_range(slot);
}

// The loaded user directory's page tables at UPTmap: every valid slot with
// a page table (its recursive slot shows the directory itself).
host_page upt_page(unsigned slot) {
  if (user_pd == 0) return {hp_kind::none, 0, PROT_NONE};
  uint32_t e = phys32(user_pd + 4u * slot);
  if ((e & PG_V) == 0 || ((e & PG_PS) && pse()) || (e & PG_FRAME) + PAGE_SIZE > memsize)
    return {hp_kind::none, 0, PROT_NONE};
  return {hp_kind::frame, e & PG_FRAME, PROT_READ | PROT_WRITE};
}

void mirror_user() {
  set_run(UPTMAP_ADDRESS, NPTEPG, [](unsigned i) { return upt_page(i); });
}

void mirror_kernel() {
  for (uint32_t &f : slot_table) {
    if (f != 0) table_slot[f >> PAGE_SHIFT] = -1;
    f = 0;
  }
  set_run(PTMAP_ADDRESS, NPTEPG, [](unsigned i) { return ptmap_page(i); });
  for (unsigned slot = 0; slot < NPDEPG; slot++)
    if (kernel_slot(slot)) apply_pde(slot);
}

// Where a kernel address lies in memory, through the kernel's tables.
bool kernel_phys(uintptr_t va, uint64_t *pa) {
  if (va < kMirrorStart || va >= kMirrorEnd) return false;
  host_page p = va >= KERNBASE ? kernel_page(static_cast<unsigned>(va >> PDRSHIFT), (va >> PAGE_SHIFT) & (NPTEPG - 1))
                               : ptmap_page(static_cast<unsigned>((va - PTMAP_ADDRESS) >> PAGE_SHIFT));
  if (p.kind != hp_kind::frame) return false;
  *pa = p.pa + (va & PAGE_MASK);
  return true;
}

// Signal context: an access to a kernel-window page whose entry allows it
// sets accessed (and modified for a write) and opens the host page, as the
// processor's page walk would. Anything else is the kernel's page fault.
bool mem_fault(uint32_t va, bool write) {
  if (!cur.on || va < kMirrorStart || va >= kMirrorEnd) return false;
  unsigned slot = va >> PDRSHIFT;
  uint64_t ea;        // where the entry lies
  uint32_t pde_bits;  // the directory entry above it
  uintptr_t lo = va & ~static_cast<uint32_t>(PAGE_MASK);
  size_t len = PAGE_SIZE;
  if (slot == PTDPTDI) {
    ea = kernel_pd() + 4u * ((va - PTMAP_ADDRESS) >> PAGE_SHIFT);
    pde_bits = kpde(PTDPTDI);
  } else {
    uint32_t pde = kpde(slot);
    if ((pde & PG_V) == 0) return false;
    if ((pde & PG_PS) && pse()) {
      ea = kernel_pd() + 4u * slot;
      pde_bits = pde | PG_RW;
      lo = va & ~static_cast<uint32_t>(PDRMASK);
      len = NBPDR;
    } else {
      ea = (pde & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1));
      pde_bits = pde;
    }
  }
  if (ea + 4 > memsize) return false;
  auto *entry = reinterpret_cast<uint32_t *>(view + ea);
  uint32_t e = __atomic_load_n(entry, __ATOMIC_SEQ_CST);
  uint64_t frame = (len == NBPDR) ? (e & PG_PS_FRAME) : (e & PG_FRAME);
  host_page before = page_for(e, pde_bits, frame);
  if (before.kind != hp_kind::frame && before.kind != hp_kind::dev) return false;
  bool rw = ((e & PG_RW) && (pde_bits & PG_RW)) || (cur.cr0 & CR0_WP) == 0;
  if (write && !rw) return false;
  uint32_t bits = PG_A | (write ? PG_M : 0u);
  e = __atomic_or_fetch(entry, bits, __ATOMIC_SEQ_CST);
  host_page after = page_for(e, pde_bits, frame);
  if ((after.prot & (write ? PROT_WRITE : PROT_READ)) == 0) return false;
  set_host_pages(lo, len, after);
  return true;
}
}  // namespace

// Every store to an entry the kernel reaches through its window: a kernel
// directory entry, a kernel page-table entry, or an entry of the loaded
// user directory (which decides a page of UPTmap).
extern "C" void board_pte_stored(const void *entry) {
  if (!cur.on) return;
  uint64_t pa;
  if (!kernel_phys(reinterpret_cast<uintptr_t>(entry), &pa)) return;
  uint32_t frame = static_cast<uint32_t>(pa & PG_FRAME);
  unsigned idx = static_cast<unsigned>((pa & PAGE_MASK) / 4);
  if (frame == kernel_pd()) {
    if (idx == PTDPTDI)
      mirror_kernel();
    else
      apply_pde(idx);
  } else if (table_slot[frame >> PAGE_SHIFT] >= 0) {
    unsigned slot = static_cast<unsigned>(table_slot[frame >> PAGE_SHIFT]);
    host_page p = kernel_page(slot, idx);
    // A writable page not yet modified is shown read-only until its first
    // store; that store is nearly always its first access (a page the
    // kernel maps for itself is mapped to be filled), so the page is left
    // unreachable and the first access maps it once, with the bits it sets.
    uint32_t e = phys32(pa), pde = kpde(slot);
    bool rw = ((e & PG_RW) && (pde & PG_RW)) || (cur.cr0 & CR0_WP) == 0;
    if (p.kind == hp_kind::frame && rw && (e & PG_M) == 0) {
      if ((e & (kWiredBit | kManagedBit)) == kWiredBit) {
        // A wired page without managed mappings (the kernel's own) is
        // filled by the stores that follow at once: its bits are set as
        // their first would set them, and it is mapped now, without a host
        // fault. A managed page's modified bit is its owner's to read.
        e = __atomic_or_fetch(reinterpret_cast<uint32_t *>(view + pa), PG_A | PG_M, __ATOMIC_SEQ_CST);
        p = page_for(e, pde, e & PG_FRAME);
      } else {
        p.prot = PROT_NONE;
      }
    }
    set_host_pages((static_cast<uintptr_t>(slot) << PDRSHIFT) + ptoa(static_cast<uintptr_t>(idx)), PAGE_SIZE, p,
                   true);
  }
  if (user_pd != 0 && frame == user_pd)
    set_host_pages(UPTMAP_ADDRESS + ptoa(static_cast<uintptr_t>(idx)), PAGE_SIZE, upt_page(idx), true);
}

namespace {

// A run of consecutive kernel page-table entries taken whole: the address
// of its first page, or 0 when the entries lie outside the kernel's part of
// the recursive map (they are then taken one by one).
uintptr_t kernel_run_va(const void *first, unsigned count) {
  const auto e0 = reinterpret_cast<uintptr_t>(first);
  const uintptr_t va0 = e0 >= PTMAP_ADDRESS ? ((e0 - PTMAP_ADDRESS) / 4) << PAGE_SHIFT : 0;
  if (e0 < PTMAP_ADDRESS || (e0 & 3) != 0 || va0 < KERNBASE || va0 + ptoa(static_cast<uintptr_t>(count)) > kMirrorEnd)
    return 0;
  return va0;
}

// The run a page-table page at a time: `mirrored`(done, va, slot, idx, n,
// pde) for the n entries whose page-table page the board mirrors, else
// `unmirrored`(done, n).
template <class Mirrored, class Unmirrored>
void walk_kernel_run(uintptr_t va0, unsigned count, Mirrored mirrored, Unmirrored unmirrored) {
  for (unsigned done = 0; done < count;) {
    const uintptr_t va = va0 + ptoa(static_cast<uintptr_t>(done));
    const auto slot = static_cast<unsigned>(va >> PDRSHIFT);
    const auto idx = static_cast<unsigned>((va >> PAGE_SHIFT) & (NPTEPG - 1));
    const unsigned n = std::min(count - done, static_cast<unsigned>(NPTEPG) - idx);
    const uint32_t pde = kpde(slot);
    if (slot_table[slot] == 0 || (pde & PG_FRAME) != slot_table[slot])
      unmirrored(done, n);
    else
      mirrored(done, va, slot, idx, n, pde);
    done += n;
  }
}

// Sets a valid entry's accessed and modified bits as the first accesses
// would; false for an entry that is not valid or names no frame of memory.
bool touch_entry(unsigned slot, unsigned i, uint32_t pde, uint32_t *out) {
  auto *entry = reinterpret_cast<uint32_t *>(view + slot_table[slot] + 4u * i);
  uint32_t e = __atomic_load_n(entry, __ATOMIC_SEQ_CST);
  if ((e & PG_V) == 0 || (e & PG_FRAME) + PAGE_SIZE > memsize) return false;
  bool rw = ((e & PG_RW) && (pde & PG_RW)) || (cur.cr0 & CR0_WP) == 0;
  *out = __atomic_or_fetch(entry, PG_A | (rw ? PG_M : 0u), __ATOMIC_SEQ_CST);
  return true;
}

}  // namespace

// The quick mappings: consecutive kernel page-table entries, stored at
// once. Their pages are used at once (a buffer's, a zone's): the accessed
// and modified bits of each valid entry are set as the first accesses
// would set them, and the host pages are set in runs, one host mapping for
// each run of consecutive frames rather than one per page, each later
// first access costing no host fault. Cleared entries keep their host
// pages (see below).
extern "C" void board_pte_run_stored(const void *first, unsigned count) {
  if (!cur.on) return;
  const auto *entries = reinterpret_cast<const uint32_t *>(first);
  const uintptr_t va0 = kernel_run_va(first, count);
  if (va0 == 0) {
    for (unsigned i = 0; i < count; i++) board_pte_stored(entries + i);
    return;
  }
  walk_kernel_run(
      va0, count,
      [](unsigned, uintptr_t va, unsigned slot, unsigned idx, unsigned n, uint32_t pde) {
        for (unsigned i = 0; i < n; i++) {
          uint32_t e;
          (void)touch_entry(slot, idx + i, pde, &e);
        }
        // A cleared entry leaves its host page for the next quick mapping
        // there to replace (a removed buffer's range is entered again soon,
        // often with the same frames, which then cost no host call).
        auto page = [slot, idx, va](unsigned i) {
          host_page p = kernel_page(slot, idx + i);
          if (p.kind != hp_kind::none) return p;
          const shown_page &s = shown[shown_index(va + ptoa(static_cast<uintptr_t>(i)))];
          return host_page{s.kind, ptoa(static_cast<uint64_t>(s.pfn)), s.prot};
        };
        drop_host_entries(va, n, page);
        set_run(va, n, page, true);
      },
      [entries](unsigned done, unsigned n) {
        for (unsigned i = 0; i < n; i++) board_pte_stored(entries + done + i);
      });
}

// A buffer's quick mapping: its entries as above, but pages whose frame
// changes are not mapped now. A buffer's bytes are mostly moved (into a
// reader's memory, out of a reply's packets) rather than touched in place,
// and a move reaches them through the board's view of physical memory
// (board_demand_view); only a page the kernel touches in place is mapped,
// by its first access. So a buffer whose pages are scattered costs the host
// no map per page: it costs one call, which takes every page the host still
// shows with a frame of before off the span at once, or none when the host
// shows none there.
// The span such mappings were made in, and the way to their bytes, which
// libkern's memmove reads.
extern "C" {
extern uintptr_t board_demand_lo, board_demand_hi;
extern void *(*board_demand_view)(void *va, size_t len, int write);
}

extern "C" void board_pte_demand_run_stored(const void *first, unsigned count) {
  if (!cur.on || count == 0) return;
  const auto *entries = reinterpret_cast<const uint32_t *>(first);
  const uintptr_t va0 = kernel_run_va(first, count);
  if (va0 == 0) {
    board_pte_run_stored(first, count);
    return;
  }
  walk_kernel_run(
      va0, count,
      [](unsigned, uintptr_t va, unsigned slot, unsigned idx, unsigned n, uint32_t pde) {
        unsigned lo = n, hi = 0;
        for (unsigned i = 0; i < n; i++) {
          // A cleared entry leaves its host page, as for the other quick
          // mappings.
          uint32_t e;
          if (!touch_entry(slot, idx + i, pde, &e)) continue;
          const shown_page &s = shown[shown_index(va + ptoa(static_cast<uintptr_t>(i)))];
          if (!reachable(s) || shows(s, shown_of(page_for(e, pde, e & PG_FRAME)))) continue;
          lo = std::min(lo, i);
          hi = i + 1;
        }
        if (lo < hi)
          set_host_pages(va + ptoa(static_cast<uintptr_t>(lo)), ptoa(static_cast<size_t>(hi - lo)),
                         host_page{hp_kind::none, 0, PROT_NONE});
        if (board_demand_hi == 0 || va < board_demand_lo) board_demand_lo = va;
        board_demand_hi = std::max(board_demand_hi, va + ptoa(static_cast<uintptr_t>(n)));
      },
      [entries](unsigned done, unsigned n) { board_pte_run_stored(entries + done, n); });
}

namespace {
// Where a move reaches the kernel's bytes at [va, va + len) (within one
// page): `va` itself while the host shows the page as the access needs it,
// or where the entry cannot be followed (the access then takes its fault);
// else the frame's bytes in the board's view, with the accessed and
// modified bits set as the processor's walk would set them.
void *demand_view(void *p, size_t len, int write) {
  const auto va = reinterpret_cast<uintptr_t>(p);
  if (!cur.on || va < KERNBASE || va >= kMirrorEnd || ((va & PAGE_MASK) + len) > PAGE_SIZE) return p;
  const shown_page &s = shown[shown_index(va)];
  if (reachable(s) && (write == 0 || (s.prot & PROT_WRITE) != 0)) return p;
  const auto slot = static_cast<unsigned>(va >> PDRSHIFT);
  const uint32_t pde = kpde(slot);
  if ((pde & PG_V) == 0 || ((pde & PG_PS) && pse()) || (pde & PG_FRAME) + PAGE_SIZE > memsize) return p;
  auto *entry = reinterpret_cast<uint32_t *>(view + (pde & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1)));
  uint32_t e = __atomic_load_n(entry, __ATOMIC_SEQ_CST);
  if ((e & PG_V) == 0 || (e & PG_FRAME) + PAGE_SIZE > memsize) return p;
  bool rw = ((e & PG_RW) && (pde & PG_RW)) || (cur.cr0 & CR0_WP) == 0;
  if (write != 0 && !rw) return p;
  __atomic_or_fetch(entry, PG_A | (write != 0 ? PG_M : 0u), __ATOMIC_SEQ_CST);
  return view + (e & PG_FRAME) + (va & PAGE_MASK);
}
}  // namespace


namespace {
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

// Back to the reservation alone.
void clear_window() {
  cur = {};
  user_pd = 0;
  for (uint32_t &f : slot_table) f = 0;
  if (!window_reserved) return;
  void *r = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(UPTMAP_ADDRESS)), kMirrorEnd - UPTMAP_ADDRESS,
                 PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) board_fail("board: cannot reserve the kernel window again: %s", strerror(errno));
  memset(shown, 0, sizeof shown);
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

// The window and the user-mode stack are taken before main, while nothing
// but the host's heap can be in them. The host places the heap up to 1 GiB
// above the program image, so now and then it starts inside one of them:
// the program then runs itself again without address randomisation, which
// puts the heap right after the image. A program that cannot get them fails
// when it first uses the board.
__attribute__((constructor)) void take_window(int, char **argv, char **envp) {
  if (try_reserve_window() == 0 && board_user_stack_take() == 0) return;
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
  table_slot = new int16_t[size >> PAGE_SHIFT];
  for (uint64_t i = 0; i < (size >> PAGE_SHIFT); i++) table_slot[i] = -1;
  if (ones_fd < 0) {
    ones_fd = memfd_create("halvern-ones", MFD_CLOEXEC);
    void *o = ones_fd < 0 || ftruncate(ones_fd, PAGE_SIZE) != 0
                  ? MAP_FAILED
                  : mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, ones_fd, 0);
    if (o == MAP_FAILED) board_fail("board: cannot create the page of ones: %s", strerror(errno));
    memset(o, 0xff, PAGE_SIZE);
    munmap(o, PAGE_SIZE);
  }
  populate_maps_writable = probe_populate_writable();
  board_mem_fault_hook = mem_fault;
  board_demand_view = demand_view;
}

void board_mem_destroy() {
  clear_window();
  board_demand_lo = board_demand_hi = 0;
  if (view != nullptr) munmap(view, memsize);
  if (memfd >= 0) close(memfd);
  delete[] table_slot;
  table_slot = nullptr;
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

void board_devmem_register(uint64_t base, uint64_t size, int fd) {
  for (int i = 0; i < ndevmem; i++)
    if (devmems[i].base == base) {
      devmems[i] = {base, size, fd};
      return;
    }
  if (ndevmem == 4) board_fail("board: too many device memory windows");
  devmems[ndevmem++] = {base, size, fd};
}

int board_memfd() { return memfd; }

uint64_t board_window_host_calls() { return window_host_calls; }

// Paging came on, or its CR0/CR4 bits changed: the whole window again,
// from the kernel's directory (the early tables, once complete).
void board_mirror_all(const board_paging &p) {
  if (!p.on) {
    clear_window();
    return;
  }
  cur = p;
  mirror_kernel();
  mirror_user();
}

// A CR3 load: the directory becomes the loaded user one unless it is the
// kernel's, and UPTmap follows it.
void board_mem_cr3_loaded(uint32_t cr3) {
  if (!cur.on) return;
  uint32_t pd = cr3 & PG_FRAME;
  uint32_t was = user_pd;
  user_pd = pd == kernel_pd() || pd + PAGE_SIZE > memsize ? 0 : pd;
  // Without a user directory before or after, UPTmap stays empty (only a
  // loaded user directory puts pages there): a kernel's TLB flushes cost
  // no remapping.
  if (was == 0 && user_pd == 0) return;
  mirror_user();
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
