#pragma once
// Test-only stand-ins linked in place of the kernel's allocator, log and
// panic (ld --wrap, see halvern_hooked_test): allocations come from the host
// heap, counted in bytes and blocks per malloc type, and fresh memory is
// filled with 0xa5 unless zeroing was asked for; no-wait (or all)
// allocations can be made to fail; log lines are kept; panic prints to
// stderr and aborts so death tests see it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct malloc_type;

namespace kmem {

// From the nth no-wait allocation on (1: the next one), every no-wait
// allocation fails; 0 lets all succeed again.
void fail_from(int nth);
// Only the nth no-wait allocation fails.
void fail_once(int nth);
// Every no-wait allocation fails while set.
inline void fail_nowait(bool on) { fail_from(on ? 1 : 0); }
// Every allocation fails while set, waiting ones too (growth paths that
// must cope with a refusal).
void fail_all(bool on);
// Runs before every waiting allocation of `type` (where a real allocation
// could sleep), until cleared with a null function.
void on_waiting_alloc(const malloc_type *type, void (*fn)());
// Runs with every block of `type` as it is freed, before the memory goes,
// until cleared with a null function.
void on_free(const malloc_type *type, void (*fn)(const void *addr, size_t len));
// Blocks of `type` come from memory below 4 GiB while set (null clears),
// as every kernel block does on the board: for structures that keep a
// 32-bit kernel address, which the host heap of a sanitizer build lies
// beyond. Such blocks are not given back to the host.
void low_blocks(const malloc_type *type);
int64_t bytes(const malloc_type *type);   // bytes held of the type
int64_t blocks(const malloc_type *type);  // allocations held of the type
uint64_t calls();                         // allocation calls, failed ones included
// What every type that holds any memory holds, in a fixed order, so that
// two of these compare equal when nothing of any type was kept or freed.
struct holding {
  const malloc_type *type;
  int64_t bytes, blocks;
  bool operator==(const holding &) const = default;
};
std::vector<holding> holdings();
std::vector<std::pair<int, std::string>> &log();

}  // namespace kmem
