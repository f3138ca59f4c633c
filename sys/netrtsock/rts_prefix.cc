// Prefixes and device names as interface messages carry them. A decoded
// prefix comes from the sender: its byte string must hold every byte its
// length names before the interface or route layer reads it.

#include "netrtsock/rts_prefix.h"

#include "idl/small_idl.h"
#include "net/if_var.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

extern "C" {

int rts_decoded_len_check(const void *data, uint32_t have, uint32_t need) {
  if (need == 0) return 0;
  return data == nullptr || have < need ? EINVAL : 0;
}

int rts_prefix_check(const struct prefix *pfx) {
  if (pfx == nullptr) return 0;
  return rts_decoded_len_check(pfx->addr, pfx->addr_len, (pfx->plen + 7u) / 8u);
}

int rts_prefix_fill(struct prefix *pfx, unsigned plen, const uint8_t *bytes, struct mbuf **list) {
  pfx->plen = static_cast<uint16_t>(plen);
  pfx->addr = nullptr;
  pfx->addr_len = 0;
  if (plen == 0) return 0;
  uint32_t size = RTS_PREFIX_WORDS(plen) * 4;
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(list, size, 0));
  if (p == nullptr) return ENOBUFS;
  memset(p, 0, size);
  if (bytes != nullptr) memcpy(p, bytes, (plen + 7u) / 8u);
  pfx->addr = p;
  pfx->addr_len = size;
  return 0;
}

int rts_ifname_fill(uint8_t **out, uint32_t *outlen, const char *name, struct mbuf **list) {
  size_t n = strnlen(name, IFD_NAMELEN);
  if (n > IFD_NAMELEN - 1) n = IFD_NAMELEN - 1;
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(list, static_cast<uint32_t>((n + 1 + 3) & ~size_t{3}), 0));
  if (p == nullptr) return ENOBUFS;
  memcpy(p, name, n);
  p[n] = 0;
  *out = p;
  *outlen = static_cast<uint32_t>(n + 1);
  return 0;
}

uint32_t rts_ifname_words(const char *name) {
  size_t n = strnlen(name, IFD_NAMELEN);
  return n >= IFD_NAMELEN ? 16 : static_cast<uint32_t>((n + 4) / 4);
}

void rts_msg_append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

}  // extern "C"
