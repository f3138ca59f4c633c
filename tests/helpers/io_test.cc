// Scattered transfers, user vector copy-in and hash table sizing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kmem_hooks.h"
#include "knames.h"
#include "user_memory.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/uio.h"


// Checks how data moves between a kernel buffer and the entries of a uio, how entry arrays are
// copied in from user space, and how hash tables are sized. The Transfer fixture supplies one page
// of user memory, which tests address by number through ua() and inspect through the host pointer
// user. After a transfer the tests look at the bytes and at the uio's own progress fields, since
// both must agree. Arrays and tables that the calls return belong to the test, which frees them
// under the matching malloc type so that the block and byte counts stay exact.
struct malloc_type;
extern struct malloc_type M_TEMP[1];  // sys/malloc.h clashes with the host's

namespace {

// User addresses are plain numbers here, and 0 is a valid one. The host reads the same byte as
// user[a], not through this pointer.
void *ua(uintptr_t a) { return reinterpret_cast<void *>(a); }

// One page of user memory at address 0; the page above it is unmapped.
constexpr uint32_t kUserEnd = 4096;

class Transfer : public ::testing::Test {
 protected:
  std::unique_ptr<user_memory> mem;
  unsigned char *user = nullptr;
  void SetUp() override {
    mem = std::make_unique<user_memory>(kUserEnd);
    user = mem->bytes();
    // The filler makes a byte that was not written show up as a dot in the string comparisons.
    memset(user, '.', kUserEnd);
  }
  void TearDown() override { mem.reset(); }
};

TEST_F(Transfer, MovesAcrossEntriesInBothDirectionsAndSpaces) {
  char k[16] = "0123456789";
  // Read into user space, a zero-length first entry skipped.
  struct iovec iov[3] = {{ua(0), 0}, {ua(10), 3}, {ua(20), 4}};
  struct uio uio = {iov, 3, 100, 7, SEG_USER, DIR_READ, nullptr};
  // DIR_READ moves data from k into the entries: three bytes to address 10 and two to address 20,
  // leaving two bytes of room in the last entry.
  ASSERT_EQ(uiomove(k, 5, &uio), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 10), 3), "012");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 20), 3), "34.");
  EXPECT_EQ(uio.vector_count, 1);
  EXPECT_EQ(uio.vectors, &iov[2]);
  EXPECT_EQ(uio.vectors->len, 2u);
  EXPECT_EQ(uio.remaining, 2);
  EXPECT_EQ(uio.offset, 105);
  // The rest stops at `remaining`, not at n.
  ASSERT_EQ(uiomove(k, 10, &uio), 0);
  EXPECT_EQ(uio.remaining, 0);
  // The second call starts at k[0] again, so "01" lands behind the earlier "34", and the dot shows
  // that nothing went past the entry.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 20), 5), "3401.");

  // Write from kernel space into a kernel buffer.
  char src[8] = "abcdefg", dst[8] = {};
  struct iovec kv[2] = {{src, 2}, {src + 4, 3}};
  uio = {kv, 2, 0, 5, SEG_SYS, DIR_WRITE, nullptr};
  ASSERT_EQ(uiomove(dst, 5, &uio), 0);
  // The entries are gathered in order, "ab" and then "efg"; the bytes between them are skipped.
  // The zeroed dst supplies the terminator.
  EXPECT_STREQ(dst, "abefg");

  // No-copy advances without touching the buffers.
  struct iovec nv = {ua(0), 4};
  uio = {&nv, 1, 0, 4, SEG_NOCOPY, DIR_READ, nullptr};
  ASSERT_EQ(uiomove(k, 4, &uio), 0);
  EXPECT_EQ(uio.remaining, 0);
  EXPECT_EQ(user[0], '.');
  EXPECT_EQ(nv.base, ua(4));  // user address 0 moves on as a number
}

TEST_F(Transfer, FaultReturnsErrorWithCompletedEntriesConsumed) {
  char k[16] = "0123456789";
  // The second entry starts two bytes before the end of the page and asks for four, so it faults
  // after the first has completed.
  struct iovec iov[3] = {{ua(0), 2}, {ua(kUserEnd - 2), 4}, {ua(8), 2}};
  struct uio uio = {iov, 3, 0, 8, SEG_USER, DIR_READ, nullptr};
  EXPECT_EQ(uiomove(k, 8, &uio), EFAULT);
  EXPECT_EQ(uio.vectors, &iov[1]);
  EXPECT_EQ(uio.vector_count, 2);
  // Only the two bytes of the finished entry are counted; the faulting entry stays current.
  EXPECT_EQ(uio.remaining, 6);
  EXPECT_EQ(uio.offset, 2);
}

TEST_F(Transfer, FromBufferAndSingleCharacters) {
  char buf[8] = "wxyz";
  struct iovec iov = {ua(0), 8};
  struct {
    int64_t offset;
    int32_t remaining;
    int error;
    // The buffer is 4 bytes long. Offsets 4 and 9 are at or past its end and move nothing, with
    // success; offset 1 moves the remaining three bytes, so 8 becomes 5. Negative offsets, 2^31
    // and a negative remaining are refused unchanged.
    int32_t left;  // remaining afterwards
  } cases[] = {{4, 8, 0, 8}, {9, 8, 0, 8}, {-1, 8, EINVAL, 8}, {int64_t{1} << 31, 8, EINVAL, 8},
               {0, -1, EINVAL, -1}, {1, 8, 0, 5}};
  for (auto &c : cases) {
    // A successful move advances the entry, so it is rebuilt for each case.
    iov = {ua(0), 8};
    struct uio uio = {&iov, 1, c.offset, c.remaining, SEG_USER, DIR_READ, nullptr};
    EXPECT_EQ(uiomove_frombuf(buf, 4, &uio), c.error) << c.offset;
    EXPECT_EQ(uio.remaining, c.left) << c.offset;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user), 4), "xyz.");

  // The empty entry is skipped, 'A' goes to the last mapped byte, and 'B' would go to address
  // 4096, which faults.
  struct iovec two[2] = {{ua(50), 0}, {ua(kUserEnd - 1), 2}};
  struct uio uio = {two, 2, 0, 2, SEG_USER, DIR_READ, nullptr};
  EXPECT_EQ(ureadc('A', &uio), 0);
  EXPECT_EQ(user[kUserEnd - 1], 'A');
  EXPECT_EQ(uio.remaining, 1);
  EXPECT_EQ(ureadc('B', &uio), EFAULT);
}

TEST_F(Transfer, VectorCopyIn) {
  // Two user entries {base, length} in i386 layout at user address 64.
  uint32_t words[4] = {16, 5, 32, 7};
  memcpy(user + 64, words, sizeof words);
  struct uio *uio = nullptr;
  ASSERT_EQ(copyinuio(ua(64), 2, &uio), 0);
  EXPECT_EQ(uio->vector_count, 2);
  // The sum of the entry lengths, 5 + 7.
  EXPECT_EQ(uio->remaining, 12);
  EXPECT_EQ(uio->offset, -1);
  EXPECT_EQ(uio->space, SEG_USER);
  EXPECT_EQ(uio->vectors[1].base, ua(32));
  EXPECT_EQ(uio->vectors[1].len, 7u);
  struct uio *copy = cloneuio(uio);
  // The clone keeps its entries directly behind the header in the same block, so one free releases
  // both, and two uios account for just two blocks.
  EXPECT_EQ(reinterpret_cast<char *>(copy->vectors), reinterpret_cast<char *>(copy + 1));
  EXPECT_EQ(copy->vectors[0].len, 5u);
  EXPECT_EQ(copy->remaining, 12);
  EXPECT_EQ(kmem::blocks(M_IOV), 2);
  kern_free(uio, M_IOV);
  kern_free(copy, M_IOV);

  struct iovec *iov = nullptr;
  // copyiniov returns the bare entry array, and its last argument is the error to give for too
  // many entries.
  ASSERT_EQ(copyiniov(ua(64), 2, &iov, EMSGSIZE), 0);
  EXPECT_EQ(iov[0].base, ua(16));
  kern_free(iov, M_IOV);
  EXPECT_EQ(kmem::blocks(M_IOV), 0);
}

TEST_F(Transfer, VectorCopyInRefusals) {
  // Two lengths of 2^30 add up to 2^31, one more than the signed 32-bit remaining can hold. The
  // near pair adds up to 0x7fffffff, which still fits.
  uint32_t huge[4] = {0, 1u << 30, 0, 1u << 30};
  memcpy(user + 64, huge, sizeof huge);
  uint32_t near[4] = {0, 0x7ffffffe, 0, 1};
  memcpy(user + 96, near, sizeof near);
  struct {
    uintptr_t addr;
    u_int count;
    int error;  // copyinuio
  } cases[] = {{64, 2, EINVAL}, {96, 2, 0}, {64, 1025, EINVAL}, {kUserEnd - 8, 2, EFAULT}, {0, 0, 0}};
  for (auto &c : cases) {
    uint64_t calls = kmem::calls();
    // Starts as a non-null marker, so finding null after a failure proves that the call cleared
    // it.
    struct uio *uio = reinterpret_cast<struct uio *>(1);
    EXPECT_EQ(copyinuio(ua(c.addr), c.count, &uio), c.error) << c.addr << " " << c.count;
    if (c.count > 1024) EXPECT_EQ(kmem::calls(), calls) << "allocated before refusing";
    if (c.error == 0) {
      ASSERT_NE(uio, nullptr);
      kern_free(uio, M_IOV);
    } else {
      EXPECT_EQ(uio, nullptr);
    }
    EXPECT_EQ(kmem::blocks(M_IOV), 0);
  }
  struct iovec *iov = reinterpret_cast<struct iovec *>(1);
  EXPECT_EQ(copyiniov(ua(64), 1025, &iov, EMSGSIZE), EMSGSIZE);
  EXPECT_EQ(iov, nullptr);
  EXPECT_EQ(copyiniov(ua(kUserEnd - 8), 2, &iov, EMSGSIZE), EFAULT);
  EXPECT_EQ(iov, nullptr);
  EXPECT_EQ(kmem::blocks(M_IOV), 0);

  int32_t max = 0;
  size_t len = sizeof max;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.iov_max", &max, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(max, 1024);
  // The limit can be read but not set.
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.iov_max", nullptr, nullptr, &max, sizeof max, nullptr, 0), EPERM);
}

TEST(Hash, PowerOfTwoAndPrimeSizes) {
  struct {
    int elements;
    u_long mask;
  } pow2[] = {{1, 0}, {2, 1}, {3, 1}, {100, 63}, {128, 127}, {1000, 511}};
  for (auto &c : pow2) {
    u_long mask = 99;
    auto *t = static_cast<void **>(hashinit(c.elements, M_TEMP, &mask));
    EXPECT_EQ(mask, c.mask) << c.elements;
    for (u_long i = 0; i <= mask; i++) ASSERT_EQ(t[i], nullptr);
    // The exact match also shows that the previous round's table was released.
    EXPECT_EQ(kmem::bytes(M_TEMP), static_cast<int64_t>((mask + 1) * sizeof(void *)));
    hashdestroy(t, M_TEMP, mask);
  }
  struct {
    int elements;
    u_long size;
  } primes[] = {{1, 1}, {12, 1}, {13, 13}, {30, 13}, {31, 31}, {8000, 7673}, {32748, 24571}, {32749, 32749},
                {1000000, 32749}};
  for (auto &c : primes) {
    u_long size = 0;
    void *t = phashinit(c.elements, M_TEMP, &size);
    EXPECT_EQ(size, c.size) << c.elements;
    EXPECT_EQ(kmem::bytes(M_TEMP), static_cast<int64_t>(size * sizeof(void *)));
    kern_free(t, M_TEMP);
  }
}

TEST(HashDeathTest, BrokenUsePanics) {
  u_long mask;
  EXPECT_DEATH(hashinit(0, M_TEMP, &mask), "hashinit: bad elements");
  EXPECT_DEATH(phashinit(-1, M_TEMP, &mask), "phashinit: bad elements");
  // hashdestroy insists that every slot is null, so entries must be removed before the table is
  // destroyed.
  EXPECT_DEATH(
      {
        auto *t = static_cast<void **>(hashinit(4, M_TEMP, &mask));
        t[3] = &mask;
        hashdestroy(t, M_TEMP, mask);
      },
      "hashdestroy: hash not empty");
  // remaining claims one byte but the only entry is empty, so ureadc runs out of entries and
  // panics.
  struct iovec iov = {nullptr, 0};
  struct uio uio = {&iov, 1, 0, 1, SEG_SYS, DIR_READ, nullptr};
  EXPECT_DEATH(ureadc('x', &uio), "ureadc");
  char c;
  EXPECT_DEATH(copyinfrom("a", &c, 1, 5), "copyinfrom: bad seg 5");
}

}  // namespace
