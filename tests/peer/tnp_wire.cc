// Encoder and decoder of the test peer (see tnp_wire.h).

#include "peer/tnp_wire.h"

#include <algorithm>
#include <cstring>

namespace tnp_peer {

// The high byte comes first: 0x88 0x50 reads as 0x8850. The length isn't known here, so a caller
// must first make sure that two bytes are there.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

bytes encode_frame(const frame &f) {
  bytes b(14 + f.data.size());
  std::memcpy(b.data(), f.dst.data(), 6);
  std::memcpy(b.data() + 6, f.src.data(), 6);
  put16(b.data() + 12, f.type);
  std::copy(f.data.begin(), f.data.end(), b.data() + 14);
  return b;
}

// Exactly 14 bytes give a frame with empty data. Any padding stays in the data; decode_tnp drops
// it later by the packet's own length field.
std::optional<frame> decode_frame(const uint8_t *p, size_t n) {
  if (n < 14) return std::nullopt;
  frame f;
  std::memcpy(f.dst.data(), p, 6);
  std::memcpy(f.src.data(), p + 6, 6);
  f.type = get16(p + 12);
  f.data.assign(p + 14, p + n);
  return f;
}

int tnp_header_len(uint8_t version) { return version >= 2 ? 16 : 8; }

namespace {

// Offset of the checksum inside the payload, or -1 for protocols without.
int sum_offset(uint8_t proto) { return proto == rdp ? 16 : proto == datagram ? 6 : -1; }
// The sum begins at the addresses, so the version, fragment, length and sequence bytes before them
// don't affect it.
size_t sum_start(uint8_t version) { return version >= 2 ? 8 : 6; }

// An odd last byte counts as the high half of a word padded with zero. Carries are added back in
// until 16 bits remain: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
uint16_t ones_sum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += get16(p + i);
  if (n & 1) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

}  // namespace

// The end comes from the length field, not from the vector's size, so bytes after the payload
// don't count. The packet must hold its whole header and the payload that field states. With the
// checksum field zeroed, the result is the value to store there.
uint16_t tnp_sum(const bytes &pkt) {
  const uint8_t version = pkt[0] >> 4;
  const size_t from = sum_start(version);
  const size_t to = static_cast<size_t>(tnp_header_len(version)) + get16(pkt.data() + 2);
  return static_cast<uint16_t>(~ones_sum(pkt.data() + from, to - from));
}

bytes encode_tnp(const tnp_packet &p, bool bad_sum) {
  const int hl = tnp_header_len(p.version);
  bytes b(static_cast<size_t>(hl) + p.payload.size(), 0);
  // Version 2 with protocol 3 gives 0x23; decode_tnp splits the two halves again.
  b[0] = static_cast<uint8_t>(p.version << 4 | (p.proto & 0xF));
  b[1] = p.frag;
  put16(&b[2], static_cast<uint16_t>(p.payload.size()));
  put16(&b[4], p.seq);
  if (hl == 8) {
    // Only the low byte fits, which turns the 32-bit broadcast into version 1's 0xFF.
    b[6] = static_cast<uint8_t>(p.dst);
    b[7] = static_cast<uint8_t>(p.src);
  } else {
    put32(&b[8], p.dst);
    put32(&b[12], p.src);
  }
  std::copy(p.payload.begin(), p.payload.end(), b.data() + hl);
  const int off = sum_offset(p.proto);
  // The payload must reach past the checksum field: 18 bytes for RDP, 8 for a datagram. A piece is
  // sent with the field as given, since the sum belongs to the whole packet.
  if (off >= 0 && p.payload.size() >= static_cast<size_t>(off) + 2 && p.frag == 0) {
    // tnp_sum reads the field too, so an old value left here would end up in the new sum.
    put16(&b[hl + off], 0);
    uint16_t s = tnp_sum(b);
    // Zero and 0xFFFF are equal in one's complement, so the packet still verifies and the field is
    // never zero by accident.
    if (s == 0) s = 0xFFFF;
    if (bad_sum) s = static_cast<uint16_t>(s ^ 0x5A5A);
    put16(&b[hl + off], s);
  }
  return b;
}

// Takes a finished packet, so a checksum already covers the whole payload and travels in the first
// piece. The MTU includes the TNP header and must be larger than it. A version 2 packet with 3000
// payload bytes and an MTU of 1500 has room for 1484, giving pieces of 1484, 1484 and 32 with
// fragment bytes 0x80, 0x81 and 0x02.
std::vector<bytes> fragment(const bytes &pkt, uint16_t mtu) {
  const size_t hl = static_cast<size_t>(tnp_header_len(pkt[0] >> 4));
  const size_t room = mtu - hl, len = pkt.size() - hl;
  if (len <= room) return {pkt};
  std::vector<bytes> pieces;
  for (size_t off = 0, n = 0; off < len; off += room, n++) {
    const size_t take = std::min(room, len - off);
    bytes b(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(hl));
    b.insert(b.end(), pkt.begin() + static_cast<std::ptrdiff_t>(hl + off),
             pkt.begin() + static_cast<std::ptrdiff_t>(hl + off + take));
    b[1] = static_cast<uint8_t>(n | (off + take < len ? 0x80 : 0));
    put16(&b[2], static_cast<uint16_t>(take));
    pieces.push_back(std::move(b));
  }
  return pieces;
}

// The checksum isn't looked at; tnp_sum over the raw bytes tells whether it holds.
std::optional<tnp_packet> decode_tnp(const uint8_t *p, size_t n) {
  // Eight bytes cover the shortest header; the longer one can be checked only once the version is
  // known.
  if (n < 8) return std::nullopt;
  tnp_packet t;
  t.version = p[0] >> 4;
  if (t.version < 1 || t.version > 3) return std::nullopt;
  const size_t hl = static_cast<size_t>(tnp_header_len(t.version));
  if (n < hl) return std::nullopt;
  t.proto = p[0] & 0xF;
  t.frag = p[1];
  const size_t len = get16(p + 2);
  // Only too few bytes are an error, as a short packet may arrive with frame padding behind it.
  if (n < hl + len) return std::nullopt;
  t.seq = get16(p + 4);
  if (hl == 8) {
    t.dst = p[6];
    t.src = p[7];
  } else {
    t.dst = get32(p + 8);
    t.src = get32(p + 12);
  }
  t.payload.assign(p + hl, p + hl + len);
  return t;
}

bytes encode_hello(const hello_msg &h, uint8_t version) {
  const size_t e = version >= 2 ? 8 : 4;
  bytes b(4 + e * h.entries.size(), 0);
  put16(&b[0], h.interval);
  put16(&b[2], h.hold);
  for (size_t i = 0; i < h.entries.size(); i++) {
    uint8_t *q = &b[4 + i * e];
    const hello_entry &x = h.entries[i];
    put16(q, x.mtu);
    if (e == 4) {
      q[2] = x.addr == broadcast ? 0xFF : static_cast<uint8_t>(x.addr);
      q[3] = x.hopcount;
    } else {
      q[3] = x.hopcount;
      put32(q + 4, x.addr);
    }
  }
  return b;
}

// At least one entry is required, so a hello encoded with none doesn't decode. A partial entry at
// the end is ignored: 22 bytes of version 2 yield two entries.
std::optional<hello_msg> decode_hello(const bytes &p, uint8_t version) {
  const size_t e = version >= 2 ? 8 : 4;
  if (p.size() < 4 + e) return std::nullopt;
  hello_msg h;
  h.interval = get16(&p[0]);
  h.hold = get16(&p[2]);
  for (size_t off = 4; off + e <= p.size(); off += e) {
    hello_entry x;
    x.mtu = get16(&p[off]);
    if (e == 4) {
      // Widened back to the 32-bit broadcast, so callers compare with one constant in all
      // versions.
      x.addr = p[off + 2] == 0xFF ? broadcast : p[off + 2];
      x.hopcount = p[off + 3];
    } else {
      x.hopcount = p[off + 3];
      x.addr = get32(&p[off + 4]);
    }
    h.entries.push_back(x);
  }
  return h;
}

bytes encode_datagram(const udp_datagram &d) {
  bytes b(8 + d.data.size(), 0);
  put16(&b[0], d.sport);
  put16(&b[2], d.dport);
  // Counts the data alone, without the 8 header bytes.
  put16(&b[4], static_cast<uint16_t>(d.data.size()));
  std::copy(d.data.begin(), d.data.end(), b.data() + 8);
  return b;
}

std::optional<udp_datagram> decode_datagram(const bytes &p) {
  if (p.size() < 8) return std::nullopt;
  udp_datagram d;
  d.sport = get16(&p[0]);
  d.dport = get16(&p[2]);
  d.data.assign(p.begin() + 8, p.end());
  return d;
}

bytes encode_rdp(const rdp_segment &s) {
  const size_t hl = (s.flags & SYN) ? 24 : 20;
  bytes b(hl + s.data.size(), 0);
  b[0] = static_cast<uint8_t>(s.flags | 2);
  // The header length is in 16-bit units: 10 normally, 12 for a SYN. Bytes 16 and 17 stay zero for
  // the checksum that encode_tnp fills in.
  b[1] = static_cast<uint8_t>(hl / 2);
  put16(&b[2], s.sport);
  put16(&b[4], s.dport);
  put16(&b[6], static_cast<uint16_t>(s.data.size()));
  put32(&b[8], s.seq);
  put32(&b[12], s.ack);
  if (s.flags & SYN) {
    put16(&b[18], s.maxout);
    put16(&b[20], s.maxseg);
    put16(&b[22], s.options);
  }
  std::copy(s.data.begin(), s.data.end(), b.data() + hl);
  return b;
}

std::optional<rdp_segment> decode_rdp(const bytes &p) {
  if (p.size() < 20) return std::nullopt;
  rdp_segment s;
  // Drops the low two bits, where encode_rdp sets 2, so that the flags compare equal to those
  // sent.
  s.flags = p[0] & 0xFC;
  s.sport = get16(&p[2]);
  s.dport = get16(&p[4]);
  const size_t dlen = get16(&p[6]);
  s.seq = get32(&p[8]);
  s.ack = get32(&p[12]);
  if (s.flags & SYN) {
    if (p.size() < 24) return std::nullopt;
    s.maxout = get16(&p[18]);
    s.maxseg = get16(&p[20]);
    s.options = get16(&p[22]);
  }
  // Data follow the 20-byte header; a SYN carries none.
  if (p.size() < 20 + dlen) return std::nullopt;
  if (!(s.flags & SYN)) s.data.assign(p.begin() + 20, p.begin() + 20 + static_cast<long>(dlen));
  return s;
}

bytes encode_ttp(const ttp_header &h, const bytes &data, bool hint_le) {
  bytes b(ttp_header_len + data.size(), 0);
  b[0] = h.type;
  b[1] = h.prio;
  b[2] = h.proto;
  b[3] = h.pktprio;
  put32(&b[4], h.ifl);
  // A zero length means the data's real size; any other value is sent as it is, even if it doesn't
  // match the data.
  put16(&b[8], h.len ? h.len : static_cast<uint16_t>(data.size()));
  put16(&b[10], h.destmask);
  put32(&b[12], h.nh);
  if (hint_le)
    for (int i = 0; i < 4; i++) b[16 + i] = static_cast<uint8_t>(h.hint >> (8 * i));
  else
    put32(&b[16], h.hint);
  std::copy(data.begin(), data.end(), b.data() + ttp_header_len);
  return b;
}

// Returns the header alone; the data start at ttp_header_len in the same bytes. A hint survives
// the round trip only if both calls name the same byte order, and their defaults differ.
std::optional<ttp_header> decode_ttp(const bytes &p, bool hint_le) {
  if (p.size() < ttp_header_len) return std::nullopt;
  ttp_header h;
  h.type = p[0];
  h.prio = p[1];
  h.proto = p[2];
  h.pktprio = p[3];
  h.ifl = get32(&p[4]);
  h.len = get16(&p[8]);
  h.destmask = get16(&p[10]);
  h.nh = get32(&p[12]);
  h.hint = hint_le ? (uint32_t{p[16]} | uint32_t{p[17]} << 8 | uint32_t{p[18]} << 16 | uint32_t{p[19]} << 24)
                   : get32(&p[16]);
  return h;
}

}  // namespace tnp_peer
