#pragma once
// The buffer map for tests of the buffer cache: first-fit addresses in a
// range nothing else maps (malloc-backed buffers keep their storage
// elsewhere; a page-backed buffer's pages are shown there as host mappings
// of their frames on demand, as the hosted board shows a buffer's: at their
// first access in place, while the kernel's moves and fills reach the frames
// through a view of them), the pager buffers' windows after it, and the
// bogus page. A test binary links buffer_map_stub.cc and wraps _vm_map_lock,
// _vm_map_unlock, vm_map_findspace, vm_map_insert, vm_map_delete,
// vm_page_alloc, kmem_alloc_nofault, pmap_qenter and pmap_qremove, and
// pmap_zero_page_area where files are cut short within a page.

#include <cstddef>
#include <vector>

// Sizes the buffer cache for `pages` pages of memory, points it at the
// stand-in map and runs bufinit, then starts the pager buffers. The arrays live in `arrays`.
void buffer_map_stub_init(std::vector<char> &arrays, int nbufs, long pages);
// Frees the malloc storage of every buffer, for a test whose arrays (and
// so the buffers) go at its end with blocks still cached; nothing when the
// buffer cache's buffers are no longer those of `arrays`.
void buffer_map_stub_release(const std::vector<char> &arrays);
// The file whose offsets are physical addresses, for stand-ins that map
// page frames themselves.
int buffer_map_stub_frames_fd();
// The host bytes of the frame shown at [addr, addr + len) of the range (one
// page at most), reached through physical memory as a disk's DMA reaches
// them; nullptr outside the range or where no frame is shown.
extern "C" void *buffer_map_stub_dma(const void *addr, size_t len);
