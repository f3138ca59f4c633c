#pragma once
// The sub-messages of an engine's IPC packet as the test peer's decoders
// read them: after the 8-byte packet head, each sub-message has an 8-byte
// head {type, subtype, length (big-endian 16 bits each), flags 0xa1,
// error 0} and a payload padded to 4 bytes. A decoder's message record
// has the fields type, subtype, len, flags, error, payload and faults.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

// n bytes at p read big-endian.
inline uint64_t ipc_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// Cuts a packet into its sub-messages, noting the faults of each head;
// read(m) decodes one whole sub-message's payload. A sub-message that runs
// past the packet is the last one kept.
template <class Msg, class Read>
std::vector<Msg> ipc_cut_packet(const bytes &p, Read read) {
  std::vector<Msg> out;
  if (p.size() < 8) return out;
  const size_t end = std::min(p.size(), 8 + static_cast<size_t>(ipc_be(&p[4], 2)));
  size_t at = 8;
  while (at + 8 <= end) {
    Msg m;
    m.type = static_cast<uint16_t>(ipc_be(&p[at], 2));
    m.subtype = static_cast<uint16_t>(ipc_be(&p[at + 2], 2));
    m.len = static_cast<uint16_t>(ipc_be(&p[at + 4], 2));
    m.flags = p[at + 6];
    m.error = p[at + 7];
    if (at + 8 + m.len > end) {
      m.faults.push_back("sub-message past the packet");
      out.push_back(std::move(m));
      break;
    }
    m.payload = bytes(p.begin() + at + 8, p.begin() + at + 8 + m.len);
    if (m.len % 4 != 0) m.faults.push_back("length not a multiple of 4");
    if (m.flags != 0xa1) m.faults.push_back("flags");
    if (m.error != 0) m.faults.push_back("error byte");
    read(m);
    at += 8 + m.len;
    out.push_back(std::move(m));
  }
  return out;
}

// Every sub-message of a run of packets, in order.
template <class Msg, class Cut>
std::vector<Msg> ipc_cut_all(const std::vector<bytes> &packets, Cut cut) {
  std::vector<Msg> out;
  for (const bytes &p : packets)
    for (Msg &m : cut(p)) out.push_back(std::move(m));
  return out;
}

}  // namespace tnp_peer
