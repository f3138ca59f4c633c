#include "kmem_hooks.h"
#include "leak_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <sanitizer/asan_interface.h>

// The kernel's own formatter, under its hosted link name, for the log: its
// formats (%D, %b) are not the C library's.
extern "C" int halvern_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

#define M_NOWAIT 0x0001
#define M_ZEROFILL 0x0100

namespace kmem {
namespace {

struct header {
  size_t size;
  const malloc_type *type;
};
constexpr size_t kHeader = 16;
static_assert(sizeof(header) <= kHeader);

struct account {
  int64_t bytes = 0, blocks = 0;
};
std::map<const malloc_type *, account> &use() {
  static std::map<const malloc_type *, account> m;
  return m;
}
bool failing_all = false;
int fail_at = 0;     // nth no-wait call that fails, 0: none
bool fail_rest = false;
int nowait_seen = 0;
uint64_t all_calls = 0;

// Blocks beyond the sanitizer's size classes are host mappings of their
// own: each free unmaps one and each new one faults in every page as it is
// filled, so a test that makes and frees a large block per round (a
// statistics table per socket) pays for that every round. Freed large
// blocks are kept, poisoned, and a request of the same size takes the
// oldest of them once a few wait, so a stray use of a block freed lately
// still reports; the block is the exact size asked, as any other.
constexpr size_t kLargeBlock = 128u << 10;
constexpr size_t kKeptSameSize = 2;  // taken only when this many of the size wait
constexpr size_t kKeptMax = 16;             // the oldest goes back to the host past this many
constexpr size_t kKeptBytesMax = 64u << 20;  // or past this many bytes
struct kept_block {
  unsigned char *raw;
  size_t len;
};
// Never destroyed: the blocks stay reachable until the leak check at exit.
std::deque<kept_block> &kept() {
  static auto *q = new std::deque<kept_block>;
  return *q;
}
size_t kept_bytes;

unsigned char *take_kept(size_t len) {
  auto &q = kept();
  size_t same = 0;
  for (const kept_block &b : q) same += b.len == len;
  if (same < kKeptSameSize) return nullptr;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->len != len) continue;
    unsigned char *raw = it->raw;
    kept_bytes -= len;
    q.erase(it);
    ASAN_UNPOISON_MEMORY_REGION(raw, len);
    return raw;
  }
  return nullptr;
}

const malloc_type *low_type;
}  // namespace
}  // namespace kmem
// The kernel memory's own host source (boardless_region.cc): a mapping on
// the first free boundary at or past `from` that ends at or below `below`.
extern "C" unsigned char *boardless_region_map_at(uintptr_t from, uintptr_t below, size_t bytes);
namespace kmem {
namespace {
// The low blocks: one mapping below 4 GiB, handed out in order.
constexpr size_t kLowBytes = 4u << 20;
unsigned char *low_arena;
size_t low_used;
unsigned char *take_low(size_t len) {
  if (low_arena == nullptr) {
    // Past the program's image, which lies below 4 GiB.
    low_arena = boardless_region_map_at(reinterpret_cast<uintptr_t>(&low_used), uintptr_t{1} << 32, kLowBytes);
    if (low_arena == nullptr) return nullptr;
#if defined(HALVERN_LEAK_CHECKS)
    // Host blocks the low ones point at are held, not leaked.
    __lsan_register_root_region(low_arena, kLowBytes);
#endif
  }
  len = (len + 15) & ~size_t{15};
  if (low_used + len > kLowBytes) return nullptr;
  unsigned char *raw = low_arena + low_used;
  low_used += len;
  return raw;
}
bool is_low(const unsigned char *raw) { return low_arena != nullptr && raw >= low_arena && raw < low_arena + kLowBytes; }

const malloc_type *free_watch_type;
void (*free_watch_fn)(const void *, size_t);

void keep_or_free(unsigned char *raw, size_t len) {
  if (len < kLargeBlock) {
    std::free(raw);
    return;
  }
  auto &q = kept();
  ASAN_POISON_MEMORY_REGION(raw, len);
  q.push_back({raw, len});
  kept_bytes += len;
  while (q.size() > kKeptMax || kept_bytes > kKeptBytesMax) {
    ASAN_UNPOISON_MEMORY_REGION(q.front().raw, q.front().len);
    std::free(q.front().raw);
    kept_bytes -= q.front().len;
    q.pop_front();
  }
}

}  // namespace

void fail_from(int nth) {
  fail_at = nth;
  fail_rest = true;
  nowait_seen = 0;
}

void fail_once(int nth) {
  fail_at = nth;
  fail_rest = false;
  nowait_seen = 0;
}

void fail_all(bool on) { failing_all = on; }

void low_blocks(const malloc_type *type) { low_type = type; }

int64_t bytes(const malloc_type *type) { return use()[type].bytes; }
int64_t blocks(const malloc_type *type) { return use()[type].blocks; }

uint64_t calls() { return all_calls; }

std::vector<holding> holdings() {
  std::vector<holding> out;
  for (const auto &[type, a] : use())
    if (a.blocks != 0 || a.bytes != 0) out.push_back({type, a.bytes, a.blocks});
  return out;
}

std::vector<std::pair<int, std::string>> &log() {
  static std::vector<std::pair<int, std::string>> lines;
  return lines;
}

namespace {
const malloc_type *waiting_type;
void (*waiting_fn)();
}  // namespace

void on_waiting_alloc(const malloc_type *type, void (*fn)()) {
  waiting_type = type;
  waiting_fn = fn;
}

void on_free(const malloc_type *type, void (*fn)(const void *, size_t)) {
  free_watch_type = type;
  free_watch_fn = fn;
}

}  // namespace kmem

using namespace kmem;

extern "C" void *__wrap_halvern_malloc(size_t size, malloc_type *type, int flags) {
  all_calls++;
  if (waiting_fn != nullptr && type == waiting_type && (flags & M_NOWAIT) == 0) waiting_fn();
  if (failing_all) return nullptr;
  if ((flags & M_NOWAIT) && fail_at != 0) {
    ++nowait_seen;
    if (nowait_seen == fail_at || (fail_rest && nowait_seen > fail_at)) return nullptr;
  }
  // A block of no bytes still gets one, so that the pointer handed out
  // points into its host block (past its end, a leak checker takes the
  // block for unreachable).
  const size_t host = kHeader + (size > 0 ? size : 1);
  unsigned char *raw = type == low_type ? take_low(host) : host >= kLargeBlock ? take_kept(host) : nullptr;
  if (raw == nullptr && type != low_type) raw = static_cast<unsigned char *>(std::malloc(host));
  if (raw == nullptr) abort();
  std::memset(raw + kHeader, (flags & M_ZEROFILL) ? 0 : 0xa5, size);
  auto *h = reinterpret_cast<header *>(raw);
  h->size = size;
  h->type = type;
  use()[type].bytes += static_cast<int64_t>(size);
  use()[type].blocks++;
  return raw + kHeader;
}

extern "C" void __wrap_halvern_free(void *addr, malloc_type *type) {
  if (addr == nullptr) return;
  auto *raw = static_cast<unsigned char *>(addr) - kHeader;
  auto *h = reinterpret_cast<header *>(raw);
  if (h->type != type) {
    fprintf(stderr, "free: wrong malloc type\n");
    abort();
  }
  if (free_watch_fn != nullptr && free_watch_type == type) free_watch_fn(addr, h->size);
  use()[type].bytes -= static_cast<int64_t>(h->size);
  use()[type].blocks--;
  if (is_low(raw)) return;
  keep_or_free(raw, kHeader + h->size);
}

extern "C" void *__wrap_halvern_realloc(void *addr, size_t size, malloc_type *type, int flags) {
  if (addr == nullptr) return __wrap_halvern_malloc(size, type, flags);
  auto *h = reinterpret_cast<header *>(static_cast<unsigned char *>(addr) - kHeader);
  void *n = __wrap_halvern_malloc(size, type, flags);
  if (n == nullptr) return nullptr;
  std::memcpy(n, addr, h->size < size ? h->size : size);
  __wrap_halvern_free(addr, type);
  return n;
}

// libFuzzer's driver: linked into fuzzing builds only.
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *, size_t)) __attribute__((weak));

extern "C" void __wrap_kern_log(int pri, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  halvern_vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Under libFuzzer a run goes on for hours and no input reads lines an
  // earlier one logged: keep the newest lines only, so that memory stays
  // flat. (This file is built once for every program, so it asks the link,
  // not the compiler, whether the fuzzer's driver is there.)
  constexpr size_t kFuzzLogLines = 4096;
  if (&LLVMFuzzerRunDriver != nullptr && log().size() >= kFuzzLogLines)
    log().erase(log().begin(), log().begin() + kFuzzLogLines / 2);
  log().emplace_back(pri, buf);
}

// Weak, so that a program that must go on past a panic can bring its own.
extern "C" [[noreturn]] __attribute__((weak)) void __wrap_panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "panic: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  abort();
}
