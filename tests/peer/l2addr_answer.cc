// The test peer's answers to layer-2 address queries (l2addr_answer.h).

#include "peer/l2addr_answer.h"

namespace tnp_peer {

namespace {

constexpr uint16_t kNextHops = 6, kL2Addr = 36;
constexpr size_t kPacketHead = 8, kSubHead = 8, kRecHead = 8;

// Does no bounds check of its own, so callers must first know that at + width lies within b.
uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}
void put(bytes &b, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Calls f(body offset, body length) for each layer-2 address sub-message.
template <class F>
void each_l2addr(const bytes &record, F f) {
  for (size_t off = kPacketHead; off + kSubHead <= record.size();) {
    const size_t len = be(record, off + 4, 2);
    // A sub-message that claims more bytes than the record holds ends the walk, so f gets bodies
    // that lie wholly inside the record.
    if (off + kSubHead + len > record.size()) break;
    if (be(record, off, 2) == kNextHops && be(record, off + 2, 2) == kL2Addr) f(off + kSubHead, len);
    off += kSubHead + len;
  }
}

}  // namespace

std::vector<std::pair<uint32_t, bytes>> l2addr_queries(const bytes &record) {
  std::vector<std::pair<uint32_t, bytes>> out;
  each_l2addr(record, [&](size_t body, size_t len) {
    if (len < 4) return;
    const size_t end = body + len;
    size_t at = body + 4;
    // The body opens with a 16-bit count and two further bytes. Both the count and the end of the
    // body bound the loop, so a count that is too high yields just the records present.
    for (uint32_t n = be(record, body, 2); n > 0 && at + kRecHead <= end; n--) {
      const size_t alen = be(record, at + 4, 2);
      if (at + kRecHead + alen > end) break;
      if (record[at + 6] == kL2Query)
        out.emplace_back(be(record, at, 4), bytes(record.begin() + static_cast<long>(at + kRecHead),
                                                  record.begin() + static_cast<long>(at + kRecHead + alen)));
      // The length field leaves out the padding: a 6-byte address moves at by 8 + 8 = 16.
      at += kRecHead + ((alen + 3) & ~size_t{3});
    }
  });
  return out;
}

bytes l2addr_answer(const bytes &record, uint8_t op) {
  if (op == 0) return {};
  const auto queries = l2addr_queries(record);
  if (queries.empty()) return {};
  bytes body;
  put(body, static_cast<uint32_t>(queries.size()), 2);
  put(body, 0, 2);
  for (const auto &[ifl, addr] : queries) {
    put(body, ifl, 4);
    put(body, static_cast<uint32_t>(addr.size()), 2);
    body.push_back(op);
    body.push_back(0);
    body.insert(body.end(), addr.begin(), addr.end());
    // The 4-byte body head and 8-byte record heads keep records aligned, so rounding the whole
    // body pads this one: 4 + 8 + 6 = 18 becomes 20.
    body.resize((body.size() + 3) & ~size_t{3}, 0);
  }
  bytes sub;
  put(sub, kNextHops, 2);
  put(sub, kL2Addr, 2);
  put(sub, static_cast<uint32_t>(body.size()), 2);
  sub.push_back(0xa1);
  sub.push_back(0);
  sub.insert(sub.end(), body.begin(), body.end());
  bytes packet;
  put(packet, 1, 2);
  put(packet, 0, 2);
  // The packet length counts the sub-message with its head but not these 8 outer bytes.
  put(packet, static_cast<uint32_t>(sub.size()), 2);
  put(packet, 0, 2);
  packet.insert(packet.end(), sub.begin(), sub.end());
  return packet;
}

}  // namespace tnp_peer
