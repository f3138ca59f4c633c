#pragma once
// A process's user memory for kernel tests: pages at a user address,
// entered in the page tables of the process's own page directory in the
// board's physical memory, with that directory loaded in CR3. The
// directory has its recursive entry and the process's pmap names it, so
// the pmap's queries (pmap_extract, pmap_mincore) read the same tables the
// software page walk does; without paging the fixture shows them at UPTmap
// itself, as the board does on a CR3 load with paging on. The map holds
// one read-write anonymous entry for the pages and nothing else: an access
// anywhere else takes a page fault that finds no mapping and fails, as it
// would in a process that maps nothing there. No fault ever brings a page
// in: a page taken out of memory (set_resident) refuses every access.
//
// The fixture makes a thread of its own current, or gives the address
// space to the process of a thread the test passes; a process without a
// limit record gets one with every limit infinite meanwhile. Link
// user_memory.cc.

#include <cstddef>
#include <cstdint>

struct thread;

class user_memory {
 public:
  // `size` bytes (whole pages are mapped) from the page-aligned user
  // address `base`. Without td the fixture's own thread runs.
  explicit user_memory(uint32_t size, uint32_t base = 0, struct thread *td = nullptr);
  ~user_memory();
  user_memory(const user_memory &) = delete;
  user_memory &operator=(const user_memory &) = delete;

  // The bytes from base on, as the pages hold them (writable by the test).
  unsigned char *bytes() const { return bytes_; }
  uint32_t base() const { return base_; }
  uint32_t end() const { return end_; }  // first unmapped address above
  // The user pointer base + off.
  void *ua(uint32_t off) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(base_ + off)); }
  struct thread *thread() const;
  // Makes the page holding user address va read-only (or writable again),
  // in the map and in its page-table entry.
  void set_writable(uint32_t va, bool writable);
  // Takes the page holding va out of memory (or brings it back, writable):
  // its page-table entry goes, so page queries find it non-resident.
  void set_resident(uint32_t va, bool resident);

 private:
  struct state;
  state *s_;
  unsigned char *bytes_;
  uint32_t base_, end_;
};
