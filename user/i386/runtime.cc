// The two routines the compiler may call for block copies and clears.

#include "sys.h"

extern "C" void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<volatile unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  for (size_t i = 0; i < n; i++) d[i] = s[i];
  return dst;
}

extern "C" void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<volatile unsigned char *>(dst);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<unsigned char>(c);
  return dst;
}
