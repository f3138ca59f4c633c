// In-place sort of an array of fixed-size elements: heap sort, so the
// worst case stays n log n and no memory is needed.

#include "sys/libkern.h"

namespace {

void swap_bytes(char *a, char *b, size_t size) {
  while (size--) {
    char t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

void sift_down(char *base, size_t root, size_t n, size_t size, int (*cmp)(const void *, const void *)) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && cmp(base + child * size, base + (child + 1) * size) < 0) child++;
    if (cmp(base + root * size, base + child * size) >= 0) return;
    swap_bytes(base + root * size, base + child * size, size);
    root = child;
  }
}

}  // namespace

extern "C" void qsort(void *a, size_t n, size_t size, int (*cmp)(const void *, const void *)) {
  if (n < 2 || size == 0) return;
  char *base = static_cast<char *>(a);
  for (size_t i = n / 2; i-- > 0;) sift_down(base, i, n, size, cmp);
  for (size_t end = n - 1; end > 0; end--) {
    swap_bytes(base, base + end * size, size);
    sift_down(base, 0, end, size, cmp);
  }
}
