#pragma once
// Test stand-ins linked in place of the kernel's allocator, log and panic
// (ld --wrap): allocations come from the host heap and are counted per
// malloc type, no-wait allocations can be made to fail, log lines are kept,
// and panic prints to stderr and aborts so death tests can match it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct malloc_type;

namespace hooks {

// Every no-wait allocation fails while set.
void fail_nowait(bool on);
// Every allocation fails while set, waiting ones too (growth paths that
// must cope with a refusal).
void fail_all(bool on);
int64_t bytes(const malloc_type *type);   // bytes held of the type
int64_t blocks(const malloc_type *type);  // allocations held of the type
uint64_t calls();                         // allocation calls so far
std::vector<std::pair<int, std::string>> &log();

}  // namespace hooks
