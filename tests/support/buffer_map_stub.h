#pragma once
// The buffer map for tests of the buffer cache: first-fit addresses in a
// range nothing maps (buffer storage is malloc memory), and the bogus page.
// A test binary links buffer_map_stub.cc and wraps _vm_map_lock,
// _vm_map_unlock, vm_map_findspace, vm_map_insert, vm_map_delete and
// vm_page_alloc.

#include <cstddef>
#include <vector>

// Sizes the buffer cache for `pages` pages of memory, points it at the
// stand-in map and runs bufinit. The arrays live in `arrays`.
void buffer_map_stub_init(std::vector<char> &arrays, int nbufs, long pages);
