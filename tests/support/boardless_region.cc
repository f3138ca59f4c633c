// The host pages under the kernel memory of a kernel that boots no board
// (boardless_kmem.cc). They are an anonymous mapping of their own rather
// than the program's data: the leak checker reads a program's data whole at
// every check, and 64 MiB of pages the kernel never touched cost every test
// process most of its run. The checker is given, as it grows, the part the
// kernel has held pages in, which is where kernel structures can point at
// host memory: every check reads it, the one at exit and those a fuzzer
// makes after each input alike.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "leak_check.h"

namespace {
unsigned char *base;
size_t region_bytes;
#if defined(HALVERN_LEAK_CHECKS)
std::mutex shown_lock;
size_t shown;  // bytes from the start the checker reads
#endif
}  // namespace

// The end of the program image, which the linker gives.
extern "C" char _end[];

// Maps `bytes` on the first megabyte boundary at or past `from` where they
// are free and end at or below `below`; null where there is no such place.
extern "C" unsigned char *boardless_region_map_at(uintptr_t from, uintptr_t below, size_t bytes) {
  constexpr uintptr_t kStep = 1u << 20;
  for (uintptr_t at = (from + kStep - 1) & ~(kStep - 1); at < below && below - at >= bytes; at += kStep) {
    void *want = reinterpret_cast<void *>(at);
    void *p = mmap(want, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == want) return static_cast<unsigned char *>(p);
    if (p != MAP_FAILED) munmap(p, bytes);  // a host kernel that does not know the flag
  }
  return nullptr;
}

// Maps the region (its one caller asks once) right past the program image,
// where it lay when it was part of the program's data: kernel code keeps
// addresses in 32-bit words, and code that boots the early kernel finds the
// region among the low addresses its page tables map. Where the host heap
// has begun there, the region moves up past it: the host places the start
// of the heap anywhere in the gigabyte past the image, so the region may
// have to move that far, and it must still end below 4 GiB.
extern "C" unsigned char *boardless_region_map(size_t bytes) {
  constexpr uintptr_t kBelow = uintptr_t{1} << 32;
  base = boardless_region_map_at(reinterpret_cast<uintptr_t>(_end), kBelow, bytes);
  if (base == nullptr) {
    fprintf(stderr, "boardless kernel memory: no free %zu bytes between the program image at %p and 4 GiB\n",
            bytes, static_cast<void *>(_end));
    abort();
  }
  region_bytes = bytes;
  return base;
}

// The kernel has held pages in the first `held` bytes of the region. What
// the checker does not read yet is added in steps of a megabyte, each a
// root region of its own, so that a check running meanwhile on another
// thread never finds a part it read before missing.
extern "C" void boardless_region_held([[maybe_unused]] size_t held) {
#if defined(HALVERN_LEAK_CHECKS)
  constexpr size_t kStep = 1u << 20;
  std::lock_guard<std::mutex> hold(shown_lock);
  if (held <= shown) return;
  size_t upto = (held + kStep - 1) & ~(kStep - 1);
  if (upto > region_bytes) upto = region_bytes;
  __lsan_register_root_region(base + shown, upto - shown);
  shown = upto;
#endif
}
