// The native stack of hosted user mode. Every user thread's program runs
// on one stack at a fixed host address; the part a thread had in use when
// another thread's program ran is kept in a slot and copied back before the
// thread returns to its program, so that a forked child finds its own copy
// of the parent's frames at the addresses they were built at.

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sys/param.h"

#if defined(HALVERN_ADDRESS_CHECKS)
#include <sanitizer/asan_interface.h>
#endif

#include "board_impl.h"

namespace {
constexpr uintptr_t kStackBase = 0x3d000000;
constexpr size_t kStackSize = 4u << 20;
constexpr int kSlots = 64;

bool reserved;
struct image {
  bool used;
  size_t len;       // bytes below the top that it holds
  unsigned char *data;
};
image slots[kSlots];

int take_stack() {
  if (reserved) return 0;
  void *p = mmap(reinterpret_cast<void *>(kStackBase), kStackSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == reinterpret_cast<void *>(kStackBase)) {
    reserved = true;
    return 0;
  }
  if (p == MAP_FAILED) return errno;
  munmap(p, kStackSize);  // a host kernel that does not know the flag
  return EEXIST;
}

void reserve() {
  if (int error = take_stack(); error != 0)
    board_fail("board: cannot reserve the user-mode stack at %#lx: %s", static_cast<unsigned long>(kStackBase),
               strerror(error));
}

// Byte copies: the stack holds redzones the sanitizer would report.
__attribute__((no_sanitize_address)) void copy_bytes(unsigned char *to, const unsigned char *from, size_t n) {
  for (size_t i = 0; i < n; i++) to[i] = from[i];
}
}  // namespace

extern "C" {

int board_user_stack_take(void) { return take_stack(); }

void *board_user_stack(size_t *size) {
  reserve();
  *size = kStackSize;
  return reinterpret_cast<void *>(kStackBase);
}

int board_user_slot_alloc(void) {
  for (int i = 0; i < kSlots; i++)
    if (!slots[i].used) {
      slots[i].used = true;
      slots[i].len = 0;
      return i + 1;
    }
  board_fail("board: more than %d user threads", kSlots);
}

void board_user_slot_free(int slot) {
  if (slot <= 0 || slot > kSlots) return;
  image &im = slots[slot - 1];
  free(im.data);
  im = {};
}

// Keeps [sp, top) of the shared stack in the slot.
void board_user_save(int slot, uintptr_t sp) {
  reserve();
  image &im = slots[slot - 1];
  uintptr_t top = kStackBase + kStackSize;
  if (sp < kStackBase || sp > top) board_fail("board: user stack pointer %#lx outside the user-mode stack", sp);
  size_t len = top - sp;
  auto *d = static_cast<unsigned char *>(realloc(im.data, len ? len : 1));
  if (d == nullptr) board_fail("board: no memory for a user stack image");
  im.data = d;
  im.len = len;
  copy_bytes(d, reinterpret_cast<unsigned char *>(sp), len);
}

// Makes slot `to` hold what slot `from` holds.
void board_user_slot_copy(int to, int from) {
  image &src = slots[from - 1], &dst = slots[to - 1];
  auto *d = static_cast<unsigned char *>(realloc(dst.data, src.len ? src.len : 1));
  if (d == nullptr) board_fail("board: no memory for a user stack image");
  dst.data = d;
  dst.len = src.len;
  memcpy(d, src.data, src.len);
}

// Reads n bytes at stack address `at` from the slot's image (as they will
// be once it is loaded again); false when they are not in it.
bool board_user_slot_peek(int slot, uintptr_t at, void *out, size_t n) {
  image &im = slots[slot - 1];
  uintptr_t top = kStackBase + kStackSize, bottom = top - im.len;
  if (at < bottom || at + n > top) return false;
  copy_bytes(static_cast<unsigned char *>(out), im.data + (at - bottom), n);
  return true;
}

// Puts the slot's image back at the top of the shared stack.
void board_user_load(int slot) {
  reserve();
  image &im = slots[slot - 1];
  uintptr_t top = kStackBase + kStackSize;
#if defined(HALVERN_ADDRESS_CHECKS)
  // The frames of the thread that ran last are gone; their redzones are not
  // this image's.
  __asan_unpoison_memory_region(reinterpret_cast<void *>(kStackBase), kStackSize);
#endif
  copy_bytes(reinterpret_cast<unsigned char *>(top - im.len), im.data, im.len);
}

}  // extern "C"
