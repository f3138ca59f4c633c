#pragma once
// The body of a route or next-hop message being filled: a zeroed
// sub-message built for one peer, whose fields land big-endian at their
// offsets.

#include "netpfe/pfe_peer.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/types.h"

namespace rt_pfe {

struct body {
  uint8_t *p = nullptr;
  void u8(uint32_t off, uint32_t v) const { p[off] = static_cast<uint8_t>(v); }
  void u16(uint32_t off, uint32_t v) const {
    p[off] = static_cast<uint8_t>(v >> 8);
    p[off + 1] = static_cast<uint8_t>(v);
  }
  void u32(uint32_t off, uint32_t v) const {
    u16(off, v >> 16);
    u16(off + 2, v & 0xffff);
  }
  void bytes(uint32_t off, const void *src, uint32_t n) const {
    if (n != 0) memcpy(p + off, src, n);
  }
};

inline uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }
inline uint32_t prefix_bytes(uint16_t plen) { return (static_cast<uint32_t>(plen) + 7) / 8; }

// Builds a zeroed sub-message when the peer takes it: 0 with out->p set,
// 0 with out->p NULL when it does not, ENOMEM when it cannot be built.
inline int build(struct pfe_peer *peer, int type, int subtype, uint32_t len, body *out) {
  out->p = nullptr;
  if (!peer_need_send(peer, type, subtype, 255, 0, 0)) return 0;
  void *m = peer_build_ipc(peer, type, subtype, static_cast<int>(len));
  if (m == nullptr) return ENOMEM;
  memset(m, 0, round4(len));
  out->p = static_cast<uint8_t *>(m);
  return 0;
}

// Sends a body made by build(): 0 for one the peer does not take.
inline int send(struct pfe_peer *peer, const body &b) { return b.p != nullptr ? peer_send(peer, b.p) : 0; }

// Sends a body and, when it went, asks for the peer's acknowledgement.
inline int send_acked(struct pfe_peer *peer, const body &b) {
  if (b.p == nullptr) return 0;
  const int error = peer_send(peer, b.p);
  if (error == 0) peer_set_ack_required(peer);
  return error;
}

}  // namespace rt_pfe
