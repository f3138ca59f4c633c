#pragma once
// Test-only stand-ins linked in place of the kernel's allocator, log and
// panic (ld --wrap): allocations come from the host heap with bytes counted
// per malloc type, the nth no-wait allocation can be made to fail, log lines
// are kept, and panic prints to stderr and aborts so death tests see it.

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
int64_t bytes(const malloc_type *type);
uint64_t calls();  // allocations made, failed ones included
std::vector<std::pair<int, std::string>> &log();

}  // namespace kmem
