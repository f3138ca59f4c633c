// Where the host pages of a boardless kernel's memory go: on the first free
// megabyte boundary past a given place, below a limit, so that a host heap
// (or any mapping) already there only moves the region up.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "kernel_names.h"
#include "support/leak_check.h"
#include "sys/malloc.h"

extern "C" unsigned char *boardless_region_map_at(uintptr_t from, uintptr_t below, size_t bytes);

namespace {

constexpr uintptr_t kMiB = uintptr_t{1} << 20;
constexpr uintptr_t k4GiB = uintptr_t{1} << 32;

bool free_at(uintptr_t at, size_t bytes) {
  void *want = reinterpret_cast<void *>(at);
  void *p = mmap(want, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return p == want;
}

// A mapping of its own, on the first free place of the low 4 GiB.
struct Mapping {
  explicit Mapping(uintptr_t from, size_t n) : bytes(n), at(boardless_region_map_at(from, k4GiB, n)) {}
  ~Mapping() {
    if (at != nullptr) munmap(at, bytes);
  }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(at); }
  size_t bytes;
  unsigned char *at;
};

TEST(BoardlessRegion, MovesPastWhatIsMappedOnAMegabyteBoundaryAndStaysBelowTheLimit) {
  // Wider than the region it holds off, as a host heap past the image can be.
  Mapping blocker(kMiB, 96 * kMiB);
  ASSERT_NE(blocker.at, nullptr);
  const uintptr_t b = blocker.address();
  ASSERT_EQ(b % kMiB, 0u);
  ASSERT_TRUE(free_at(b + 96 * kMiB, 64 * kMiB)) << "the test needs the 64 MiB past its blocker free";

  // From inside the blocker, and from an address that is not on a boundary.
  for (uintptr_t from : {b, b + 1, b + 17 * kMiB + 4095}) {
    SCOPED_TRACE(from);
    unsigned char *r = boardless_region_map_at(from, k4GiB, 24 * kMiB);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r), b + 96 * kMiB);
    memset(r, 0xa5, 24 * kMiB);  // writable throughout
    EXPECT_EQ(r[24 * kMiB - 1], 0xa5);
    munmap(r, 24 * kMiB);
  }
}

TEST(BoardlessRegion, ReturnsNullWhereNoPlaceBelowTheLimitIsFree) {
  Mapping blocker(kMiB, 16 * kMiB);
  ASSERT_NE(blocker.at, nullptr);
  const uintptr_t b = blocker.address();
  struct {
    uintptr_t from, below;
    size_t bytes;
  } cases[] = {
      {b, b + 16 * kMiB, kMiB},            // every boundary below the limit is taken
      {b, b + 20 * kMiB, 8 * kMiB},        // the free part past it is too short
      {b + 16 * kMiB, b + 16 * kMiB, 1},   // nothing below the limit at all
      {b + 20 * kMiB, b + 16 * kMiB, 1},   // a start past the limit
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.from - b);
    EXPECT_EQ(boardless_region_map_at(c.from, c.below, c.bytes), nullptr);
  }
}

#if defined(HALVERN_LEAK_CHECKS)
// Host blocks whose only reference is in kernel memory, as a kernel
// structure keeps a host block of a test or fuzz target. Made by a
// function of its own, so that no pointer to them is left in this frame.
[[gnu::noinline]] void **kernel_block_holding_host_blocks(int n) {
  auto **kblock = static_cast<void **>(kern_malloc(static_cast<size_t>(n) * sizeof(void *), M_TEMP, M_WAITOK));
  for (int i = 0; i < n; i++) kblock[i] = new char[48];
  return kblock;
}

[[gnu::noinline]] void scrub_stack() {
  volatile char junk[16384];
  for (char &c : const_cast<char(&)[16384]>(junk)) c = 0;
}

// A leak check while the program runs (a fuzzer's after each input) reads
// the part of the region the kernel holds, as the check at exit does: the
// blocks that kernel memory points at are not leaks.
TEST(BoardlessRegion, ALeakCheckWhileRunningReadsTheKernelsMemory) {
  void **kblock = kernel_block_holding_host_blocks(8);
  // Only the kernel block's address is kept, hidden from the checker.
  const uintptr_t hidden = reinterpret_cast<uintptr_t>(kblock) ^ 0x5a5a5a5a5a5a5a5aull;
  kblock = nullptr;
  scrub_stack();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "blocks only kernel memory points at were called leaks";
  kblock = reinterpret_cast<void **>(hidden ^ 0x5a5a5a5a5a5a5a5aull);
  for (int i = 0; i < 8; i++) delete[] static_cast<char *>(kblock[i]);
  kern_free(kblock, M_TEMP);
}
#endif

}  // namespace
