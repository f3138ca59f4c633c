// Access to user memory.
// interim: user address spaces and the page tables that back them do not
// exist yet; user memory is one window of kernel memory that a caller (a
// test) installs with user_window_set, and any access outside it fails with
// EFAULT. The routines that walk the current page tables replace this.

#include "machine/user_window.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
unsigned char *window;
uint32_t window_size;

// Kernel address of [uaddr, uaddr + len) inside the window, or NULL.
unsigned char *user_range(const void *uaddr, size_t len) {
  uintptr_t u = reinterpret_cast<uintptr_t>(uaddr);
  if (window == nullptr || u > window_size || len > window_size - u) return nullptr;
  return window + u;
}
}  // namespace

extern "C" void user_window_set(void *base, uint32_t size) {
  window = static_cast<unsigned char *>(base);
  window_size = size;
}

extern "C" int copyin(const void *udaddr, void *kaddr, size_t len) {
  unsigned char *p = user_range(udaddr, len);
  if (p == nullptr) return EFAULT;
  bcopy(p, kaddr, len);
  return 0;
}

extern "C" int copyout(const void *kaddr, void *udaddr, size_t len) {
  unsigned char *p = user_range(udaddr, len);
  if (p == nullptr) return EFAULT;
  bcopy(kaddr, p, len);
  return 0;
}

extern "C" int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *lencopied) {
  auto *from = static_cast<const char *>(kfaddr);
  auto *to = static_cast<char *>(kdaddr);
  for (size_t i = 0; i < len; i++) {
    if ((to[i] = from[i]) == '\0') {
      if (lencopied) *lencopied = i + 1;
      return 0;
    }
  }
  if (lencopied) *lencopied = len;
  return ENAMETOOLONG;
}

// Copies a NUL-terminated text from user memory: ENAMETOOLONG when no NUL
// lies within len bytes, EFAULT when the text runs out of user memory first.
extern "C" int copyinstr(const void *udaddr, void *kaddr, size_t len, size_t *lencopied) {
  auto *to = static_cast<char *>(kaddr);
  uintptr_t u = reinterpret_cast<uintptr_t>(udaddr);
  for (size_t i = 0; i < len; i++) {
    unsigned char *p = user_range(reinterpret_cast<const void *>(u + i), 1);
    if (p == nullptr) {
      if (lencopied) *lencopied = i;
      return EFAULT;
    }
    if ((to[i] = static_cast<char>(*p)) == '\0') {
      if (lencopied) *lencopied = i + 1;
      return 0;
    }
  }
  if (lencopied) *lencopied = len;
  return ENAMETOOLONG;
}

extern "C" int copyoutstr(const void *kaddr, void *udaddr, size_t len, size_t *lencopied) {
  auto *from = static_cast<const char *>(kaddr);
  uintptr_t u = reinterpret_cast<uintptr_t>(udaddr);
  for (size_t i = 0; i < len; i++) {
    unsigned char *p = user_range(reinterpret_cast<void *>(u + i), 1);
    if (p == nullptr) {
      if (lencopied) *lencopied = i;
      return EFAULT;
    }
    if ((*p = static_cast<unsigned char>(from[i])) == '\0') {
      if (lencopied) *lencopied = i + 1;
      return 0;
    }
  }
  if (lencopied) *lencopied = len;
  return ENAMETOOLONG;
}

extern "C" int fubyte(const void *base) {
  unsigned char *p = user_range(base, 1);
  return p == nullptr ? -1 : *p;
}

extern "C" int32_t fuword32(const void *base) {
  int32_t w;
  return copyin(base, &w, sizeof w) == 0 ? w : -1;
}
extern "C" int32_t fuword(const void *base) { return fuword32(base); }

extern "C" int16_t fuword16(const void *base) {
  int16_t w;
  return copyin(base, &w, sizeof w) == 0 ? w : -1;
}

extern "C" int subyte(void *base, int byte) {
  unsigned char b = static_cast<unsigned char>(byte);
  return copyout(&b, base, 1) == 0 ? 0 : -1;
}

extern "C" int suword32(void *base, int32_t word) { return copyout(&word, base, sizeof word) == 0 ? 0 : -1; }
extern "C" int suword(void *base, int32_t word) { return suword32(base, word); }
extern "C" int suword16(void *base, int word) {
  int16_t w = static_cast<int16_t>(word);
  return copyout(&w, base, sizeof w) == 0 ? 0 : -1;
}
