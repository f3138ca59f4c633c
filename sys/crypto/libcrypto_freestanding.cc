// The routines of libcrypto's processor-probe unit that the freestanding
// i386 image supplies itself: the library's own come with the probe and its
// start-up routine, which want a C library the image does not have.

#if !defined(HALVERN_HOSTED)

#include "sys/types.h"

extern "C" {

// The memory wipe. The writes go through a volatile pointer so that none
// is left out.
void OPENSSL_cleanse(void *ptr, size_t len) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(ptr);
  while (len-- > 0) *p++ = 0;
}

// The comparison in constant time (DES's weak-key check): 0 when equal.
int CRYPTO_memcmp(const void *a, const void *b, size_t len) {
  const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
  const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < len; i++) diff |= x[i] ^ y[i];
  return diff;
}

}  // extern "C"

#endif
