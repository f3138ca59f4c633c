#pragma once
// This directory's own encoder of the peers' wire form: sub-messages,
// packets, and the peer information an engine introduces itself with.
// Nothing here is the kernel's: the cases check the kernel against it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "peer/tnp_wire.h"

namespace tnpt {

using tnp_peer::bytes;

inline void put16(bytes &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
inline bytes be_words(std::initializer_list<uint32_t> ws) {
  bytes b;
  for (uint32_t w : ws) put32(b, w);
  return b;
}
// A sub-message as built: the payload padded with zeros to four bytes.
inline bytes submsg(uint16_t type, uint16_t subtype, const bytes &payload, uint8_t error = 0, uint8_t flags = 0xa1) {
  bytes b;
  const size_t len = (payload.size() + 3) & ~size_t{3};
  put16(b, type);
  put16(b, subtype);
  put16(b, static_cast<uint32_t>(len));
  b.push_back(flags);
  b.push_back(error);
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize(8 + len, 0);
  return b;
}
inline bytes packet_of(const bytes &body) {
  bytes b;
  put16(b, 1);
  put16(b, 0);
  put16(b, static_cast<uint32_t>(body.size()));
  b.push_back(0);
  b.push_back(0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline bytes packet(std::initializer_list<bytes> subs) {
  bytes body;
  for (const bytes &s : subs) body.insert(body.end(), s.begin(), s.end());
  return packet_of(body);
}

// The peer information of an engine that asks for the given queue types
// and takes session records.
inline bytes engine_info(uint32_t type, uint32_t index, uint32_t cls, uint32_t session, uint32_t seq,
                         uint64_t interests) {
  bytes b;
  put32(b, 0);
  put32(b, 5000);
  put32(b, 0x11);
  put32(b, 0x22);
  for (uint32_t w : {type, index, 1u, cls, session, seq, 0u}) put32(b, w);
  b.push_back(0);
  b.push_back(0);
  put16(b, 0);
  bytes table(PFE_PEER_RCV_TABLE_LEN, 0);
  for (int i = 0; i < 8; i++) table[i] = static_cast<uint8_t>(interests >> (56 - 8 * i));
  table[PFE_RCV_CODES + 41 * PFE_MSG_TYPE + PFE_MSG_IFSTATE_RECORD] = PFE_RCV_ALWAYS;  // session records
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

}  // namespace tnpt
