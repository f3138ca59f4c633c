#include "buffer_map_stub.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <set>

#include "hosted/board.h"
#include "kernel_names.h"
#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

// libkern's memmove: the span whose pages it reaches through a view, and
// the view.
extern "C" {
extern uintptr_t board_demand_lo, board_demand_hi;
extern void *(*board_demand_view)(void *va, size_t len, int write);
}

namespace {
struct vm_map fake_buffer_map, fake_pager_map;
void take_faults();
vm_offset_t kFakeBase;  // a host reservation of the whole range
std::map<vm_offset_t, vm_size_t> fake_kva;
vm_offset_t fake_buffers_end;  // the buffers' part; the pager buffers' windows follow
vm_offset_t fake_end;
struct vm_page fake_bogus;
// The frame each page of the range is mapped to, by page of the range, as a
// page table holds it; kNotShown where none was made. Beside it, the frame
// the host mapping of the page shows, which follows on demand as the hosted
// board's buffer mappings do: at the page's first access in place, while
// moves reach the frame through the frames' file (see the fault handler).
constexpr vm_paddr_t kNotShown = ~vm_paddr_t{0};
std::vector<vm_paddr_t> fake_mapped, host_shown;
bool in_fake(vm_offset_t va) { return va >= kFakeBase && va < fake_end; }
vm_paddr_t &shown_at(vm_offset_t va) { return fake_mapped[(va - kFakeBase) >> PAGE_SHIFT]; }
vm_paddr_t &host_at(vm_offset_t va) { return host_shown[(va - kFakeBase) >> PAGE_SHIFT]; }

// The file whose offsets are physical addresses: the board's memory, or,
// in a kernel started on the static early region (whose page records have
// no memory of their own), a sparse file standing in for the frames that
// buffers map. Such a kernel keeps the sparse file when a board is loaded
// later (for a case's user memory): the bytes of its frames stay where its
// buffers were mapped.
int frames_fd() {
  if (!kmem_is_early_map(kernel_map) && board_memfd() >= 0) return board_memfd();
  static int fd = -1;
  if (fd < 0) {
    fd = memfd_create("buffer frames", 0);
    if (fd < 0 || ftruncate(fd, off_t{1} << 32) != 0) panic("buffer map stub: no file for the frames");
  }
  return fd;
}
}  // namespace

extern "C" {
void __real__vm_map_lock(vm_map_t map);
void __real__vm_map_unlock(vm_map_t map);
int __real_vm_map_findspace(vm_map_t, vm_offset_t, vm_size_t, vm_offset_t *);
int __real_vm_map_insert(vm_map_t, vm_object_t, uint64_t, vm_offset_t, vm_offset_t, vm_prot_t, vm_prot_t, int);
int __real_vm_map_delete(vm_map_t, vm_offset_t, vm_offset_t);
vm_page_t __real_vm_page_alloc(vm_object_t, vm_pindex_t, int);
vm_offset_t __real_kmem_alloc_nofault(vm_map_t, vm_size_t);
void __real_pmap_qenter(vm_offset_t, vm_page_t *, int);
void __real_pmap_qremove(vm_offset_t, int);

// Zeroing part of a page (a file's last page cut short) writes the frame
// through the frames' file: the kernel's own per-CPU mapping windows are
// made only by a booted kernel's pmap start-up.
void __wrap_pmap_zero_page_area(vm_page_t m, int off, int size) {
  static const char zeros[PAGE_SIZE] = {};
  if (pwrite(frames_fd(), zeros, static_cast<size_t>(size), static_cast<off_t>(VM_PAGE_TO_PHYS(m)) + off) != size)
    panic("buffer map stub: cannot zero a frame");
}

// Page-backed buffers map their pages into the range as the hosted board
// maps a buffer's quick mapping: the pages are entered in the range's table
// at once, and the host shows a page only at its first access in place (the
// fault handler maps it then); a move reaches it through the frames' file.
// Pages whose host mapping shows a frame of before are taken off in one call
// for the run, so a buffer costs the host one call or none, however
// scattered its frames; a removal leaves the host mapping for the next one
// to replace.
void __wrap_pmap_qenter(vm_offset_t va, vm_page_t *m, int count) {
  if (!in_fake(va)) return __real_pmap_qenter(va, m, count);
  take_faults();
  int lo = count, hi = 0;
  for (int i = 0; i < count; i++) {
    vm_offset_t at = va + static_cast<vm_offset_t>(i) * PAGE_SIZE;
    shown_at(at) = VM_PAGE_TO_PHYS(m[i]);
    if (host_at(at) == kNotShown || host_at(at) == shown_at(at)) continue;
    lo = std::min(lo, i);
    hi = i + 1;
  }
  if (lo >= hi) return;
  vm_offset_t at = va + static_cast<vm_offset_t>(lo) * PAGE_SIZE;
  size_t len = static_cast<size_t>(hi - lo) * PAGE_SIZE;
  void *r = mmap(reinterpret_cast<void *>(at), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                 -1, 0);
  if (r != reinterpret_cast<void *>(at)) panic("buffer map stub: cannot unmap %#lx", static_cast<unsigned long>(at));
  for (int k = lo; k < hi; k++) host_at(va + static_cast<vm_offset_t>(k) * PAGE_SIZE) = kNotShown;
}
void __wrap_pmap_qremove(vm_offset_t va, int count) {
  if (!in_fake(va)) __real_pmap_qremove(va, count);
}

void __wrap__vm_map_lock(vm_map_t map) {
  if (map != &fake_buffer_map) __real__vm_map_lock(map);
}
void __wrap__vm_map_unlock(vm_map_t map) {
  if (map != &fake_buffer_map) __real__vm_map_unlock(map);
}
int __wrap_vm_map_findspace(vm_map_t map, vm_offset_t start, vm_size_t len, vm_offset_t *addr) {
  if (map != &fake_buffer_map) return __real_vm_map_findspace(map, start, len, addr);
  vm_offset_t at = kFakeBase;
  for (auto &[a, l] : fake_kva) {
    if (a - at >= len) break;
    at = a + l;
  }
  if (at + len > fake_buffers_end) return 1;
  *addr = at;
  return 0;
}
int __wrap_vm_map_insert(vm_map_t map, vm_object_t o, uint64_t off, vm_offset_t s, vm_offset_t e, vm_prot_t p,
                         vm_prot_t m, int cow) {
  if (map != &fake_buffer_map) return __real_vm_map_insert(map, o, off, s, e, p, m, cow);
  fake_kva[s] = e - s;
  return 0;
}
int __wrap_vm_map_delete(vm_map_t map, vm_offset_t s, vm_offset_t e) {
  if (map != &fake_buffer_map) return __real_vm_map_delete(map, s, e);
  if (fake_kva.erase(s) != 1) panic("buffer map stub: %#lx was never handed out", static_cast<unsigned long>(s));
  return 0;
}
// The pager buffers' windows are the part of the range after the buffers'.
vm_offset_t __wrap_kmem_alloc_nofault(vm_map_t map, vm_size_t size) {
  if (map != &fake_pager_map) return __real_kmem_alloc_nofault(map, size);
  return fake_buffers_end + size <= fake_end ? fake_buffers_end : 0;
}
vm_page_t __wrap_vm_page_alloc(vm_object_t object, vm_pindex_t pindex, int req) {
  if (object == nullptr && (req & ALLOC_NO_OBJECT)) return &fake_bogus;
  return __real_vm_page_alloc(object, pindex, req);
}
}

int buffer_map_stub_frames_fd() { return frames_fd(); }

namespace {
char *frames_view() {
  static char *view = nullptr;
  if (view == nullptr) {
    void *v = mmap(nullptr, size_t{1} << 32, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, frames_fd(), 0);
    if (v == MAP_FAILED) panic("buffer map stub: no view of the frames");
    view = static_cast<char *>(v);
  }
  return view;
}

// A move's way to a page of the range (libkern's memmove asks): the page
// itself while the host shows it, else its frame in the frames' file.
void *(*board_view)(void *, size_t, int);
void *range_view(void *p, size_t len, int write) {
  vm_offset_t va = reinterpret_cast<vm_offset_t>(p);
  if (!in_fake(va)) return board_view != nullptr ? board_view(p, len, write) : p;
  vm_paddr_t frame = shown_at(va);
  if (frame == kNotShown || host_at(va) == frame) return p;
  if (frames_fd() == board_memfd()) return board_phys(frame + (va & PAGE_MASK), len);
  return frames_view() + frame + (va & PAGE_MASK);
}

// An access in place to a page of the range that the host does not show
// maps it; any other fault goes to the handler that was there before (the
// board's, once a board is loaded, or the sanitizer's).
struct sigaction next_segv;
void on_segv(int sig, siginfo_t *si, void *ctx) {
  vm_offset_t va = trunc_page(reinterpret_cast<vm_offset_t>(si->si_addr));
  if (in_fake(va) && shown_at(va) != kNotShown && host_at(va) != shown_at(va)) {
    void *r = mmap(reinterpret_cast<void *>(va), PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, frames_fd(),
                   static_cast<off_t>(shown_at(va)));
    if (r == reinterpret_cast<void *>(va)) {
      host_at(va) = shown_at(va);
      return;
    }
  }
  if ((next_segv.sa_flags & SA_SIGINFO) != 0 && next_segv.sa_sigaction != nullptr) return next_segv.sa_sigaction(sig, si, ctx);
  if (next_segv.sa_handler != SIG_DFL && next_segv.sa_handler != SIG_IGN) return next_segv.sa_handler(sig);
  signal(sig, SIG_DFL);  // the access is retried and ends the process
}

// Gives moves their way to the range (a board loaded later sets its own,
// which then serves the rest), and puts the handler in front of whatever
// handles faults now: once, and at every buffer mapping while a board is
// loaded, whose processor reset puts its own handler in front of any before.
void take_faults() {
  if (board_demand_view != range_view) {
    board_view = board_demand_view;
    board_demand_view = range_view;
  }
  if (board_demand_hi == 0 || kFakeBase < board_demand_lo) board_demand_lo = kFakeBase;
  board_demand_hi = std::max<uintptr_t>(board_demand_hi, fake_end);
  static bool taken;
  if (taken && board_memfd() < 0) return;
  taken = true;
  struct sigaction now = {};
  if (sigaction(SIGSEGV, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != on_segv) {
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &next_segv) != 0) panic("buffer map stub: no fault handler");
  }
}
}  // namespace

// The frames are reached as a device's DMA reaches them: through physical
// memory (one host view of the whole frames file, made on first use), never
// through the kernel's mapping of the range, which a transfer then leaves
// untouched as a bus master leaves the processor's page tables.
extern "C" void *buffer_map_stub_dma(const void *addr, size_t len) {
  vm_offset_t va = reinterpret_cast<vm_offset_t>(addr);
  if (len == 0 || !in_fake(va) || trunc_page(va) != trunc_page(va + len - 1)) return nullptr;
  vm_paddr_t frame = shown_at(va);
  if (frame == kNotShown) return nullptr;
  vm_paddr_t pa = frame + (va & PAGE_MASK);
  if (frames_fd() == board_memfd()) return board_phys(pa, len);
  return frames_view() + pa;
}

MALLOC_DECLARE(M_BIOBUF);  // the buffers' malloc storage (vfs_bio_storage.cc)

void buffer_map_stub_release(const std::vector<char> &arrays) {
  const char *first = reinterpret_cast<const char *>(buf);
  if (first < arrays.data() || first >= arrays.data() + arrays.size()) return;
  for (int i = 0; i < nbuf; i++) {
    struct buf *bp = &buf[i];
    if ((bp->b_flags & B_MALLOC) == 0 || bp->b_bufsize == 0) continue;
    kern_free(bp->b_data, M_BIOBUF);
    bp->b_data = bp->b_kvabase;
    bp->b_bufsize = bp->b_bcount = 0;
    bp->b_flags &= ~B_MALLOC;
  }
}

void buffer_map_stub_init(std::vector<char> &arrays, int nbufs, long pages) {
  fake_kva.clear();
  nbuf = nbufs;
  arrays.assign(kern_vfs_bio_buffer_alloc(0, pages) + 64, 0);
  nbuf = nbufs;
  kern_vfs_bio_buffer_alloc(reinterpret_cast<uintptr_t>(arrays.data()), pages);
  size_t span = static_cast<size_t>(nbuf) * BKVASIZE + static_cast<size_t>(nswbuf) * PBUF_WINDOW;
  if (kFakeBase != 0) munmap(reinterpret_cast<void *>(kFakeBase), static_cast<size_t>(fake_end - kFakeBase));
  void *base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) panic("buffer map stub: no room for the buffer map");
  kFakeBase = reinterpret_cast<vm_offset_t>(base);
  fake_end = kFakeBase + span;
  fake_buffers_end = kFakeBase + static_cast<vm_offset_t>(nbuf) * BKVASIZE;
  fake_mapped.assign(span >> PAGE_SHIFT, kNotShown);
  host_shown.assign(span >> PAGE_SHIFT, kNotShown);
  buffer_map = &fake_buffer_map;
  bufinit();
  pager_map = &fake_pager_map;
  vm_pager_bufferinit();
}
