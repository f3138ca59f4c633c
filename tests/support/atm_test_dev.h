#pragma once
// The received-frame layout of the hand-made ATM devices of the tests: a
// frame starts with the 4-byte channel cookie and a word whose low half is
// non-zero for management cells; a cookie's tree key is the cookie read
// big-endian.

#include <cstdint>
#include <cstring>

#include "net/if_atm.h"
#include "sys/mbuf.h"

namespace atmtest {

inline int key_from(ifd_t *, int, int, const void *src, int what, void *dst) {
  if (what == ATM_KEY_COOKIE) {
    uint32_t k = atm_cookie_word(static_cast<const uint8_t *>(src));
    memcpy(dst, &k, 4);
    return 0;
  }
  const uint8_t *p = mtod(static_cast<const struct mbuf *>(src), const uint8_t *);
  if (what == ATM_KEY_RXCOOKIE) {
    memcpy(dst, p, 4);
  } else if (what == ATM_KEY_MGMT) {
    uint16_t v = static_cast<uint16_t>(p[6] << 8 | p[7]);
    memcpy(dst, &v, 2);
  }
  return 0;
}

}  // namespace atmtest
