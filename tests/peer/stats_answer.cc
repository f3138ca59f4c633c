// The test peer's statistics engine: it reads the commands of a packet and
// builds the replies of a forwarding engine (or of a line-card chassis
// routing engine relaying its engines) with its own encoder.

#include "peer/stats_answer.h"
#include "peer/fw_decode.h"

#include "peer/ifm_stats_answer.h"

#include <cstring>

namespace tnp_peer {
namespace {

void put8(bytes &b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
// The narrowing cast in put8 drops the higher bits, so a value above 0xffff is written modulo
// 65536 and callers can pass a 32-bit size without masking it.
void put16(bytes &b, uint32_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
void put32(bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
void put64(bytes &b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}

// Counters of `width` bytes, counter i = base + i.
void counters(bytes &b, int width, int n, uint64_t base, int first) {
  for (int i = 0; i < n; i++) {
    const uint64_t v = base + static_cast<uint64_t>(first + i);
    if (width == 8) put64(b, v);
    else put32(b, static_cast<uint32_t>(v));
  }
}

}  // namespace

// Builds the body for a reply subtype, not for the subtype of the request. A subtype outside the
// switch gives an empty payload, which stats_answer still wraps and sends.
bytes stats_reply_payload(uint16_t subtype, uint16_t id, uint16_t index, uint8_t type, uint64_t base,
                          const bytes &remote) {
  bytes b;
  switch (subtype) {
    case 4:  // traffic
      // The 65 counters are numbered straight through: 0 to 24 in 8 bytes, 25 to 55 and then 56 to
      // 64 in 4 bytes. With base 1000 the last one reads 1064. The 0xee and 0xdd filler is
      // nonzero, so a reader that takes a counter from the wrong offset gets a conspicuous value.
      // The whole payload is 396 bytes.
      counters(b, 8, 25, base, 0);
      counters(b, 4, 31, base, 25);
      b.insert(b.end(), 4, 0xee);
      counters(b, 4, 9, base, 56);
      b.insert(b.end(), 24, 0xdd);
      put16(b, id);
      put16(b, index);
      put8(b, type);
      b.insert(b.end(), 3, 0);
      break;
    case 6:  // IP options
      put16(b, id);
      put16(b, index);
      put32(b, static_cast<uint32_t>(base));
      counters(b, 8, 16, base, 0);
      put8(b, type);
      b.insert(b.end(), 7, 0);
      break;
    case 8:
    case 16:  // ICMP, ICMPv6
      put16(b, id);
      put16(b, index);
      put8(b, type);
      b.insert(b.end(), 3, 0);
      counters(b, 8, 20, base, 0);
      break;
    case 36:  // remote objects
      put16(b, id);
      put16(b, index);
      put8(b, type);
      put8(b, 0);
      // The objects' length goes in ahead of them and is 16 bits wide, so `remote` has to stay
      // below 65536 bytes for the two to agree.
      put16(b, static_cast<uint32_t>(remote.size()));
      put32(b, static_cast<uint32_t>(base));
      b.insert(b.end(), remote.begin(), remote.end());
      break;
    default:
      break;
  }
  return b;
}

bytes probe_reply_payload(uint32_t id, const std::vector<uint32_t> &words, const bytes &extra) {
  bytes b;
  put32(b, id);
  // Both sizes precede the data: first a count of 4-byte words, then a count of bytes for `extra`.
  put16(b, static_cast<uint32_t>(words.size()));
  put16(b, static_cast<uint32_t>(extra.size()));
  for (uint32_t w : words) put32(b, w);
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

bytes prefix_reply_payload(uint16_t id, uint16_t index, const uint64_t a[2], const uint64_t b[2]) {
  bytes p;
  put64(p, a[0]);
  put64(p, a[1]);
  put64(p, b[0]);
  put64(p, b[1]);
  put16(p, id);
  put16(p, index);
  put32(p, 0);
  return p;
}

bytes bulk_reply_payload(uint16_t id, uint32_t seq, uint16_t index, const uint64_t totals[2],
                         const std::vector<uint32_t> &nhs, uint64_t entry_base) {
  bytes p;
  // The entry count is taken from the list itself, so it matches the 24-byte entries that follow
  // the 32 bytes of header and totals.
  put16(p, static_cast<uint32_t>(nhs.size()));
  put16(p, 0);
  put32(p, seq);
  put16(p, id);
  put16(p, index);
  put32(p, 0);
  put64(p, totals[0]);
  put64(p, totals[1]);
  for (size_t i = 0; i < nhs.size(); i++) {
    put32(p, nhs[i]);
    put32(p, 0);
    // Each entry takes two consecutive values, so no two entries share one: with entry_base 100,
    // entry 2 carries 104 and 105.
    put64(p, entry_base + 2 * i);
    put64(p, entry_base + 2 * i + 1);
  }
  return p;
}

bytes ipc_packet(uint16_t type, uint16_t subtype, const bytes &payload, uint8_t error) {
  bytes b;
  const size_t len = payload.size();
  put16(b, 1);
  put16(b, 0);
  // This length leaves out the first 8 bytes but counts the padding, while the sub-message's own
  // length below is the unpadded one. A 5-byte payload gives 16 here, 5 there, and a packet of 24
  // bytes.
  put16(b, static_cast<uint32_t>(8 + ((len + 3) & ~size_t{3})));
  put16(b, 0);
  put16(b, type);
  put16(b, subtype);
  put16(b, static_cast<uint32_t>(len));
  put8(b, 0xa1);
  put8(b, error);
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize(16 + ((len + 3) & ~size_t{3}), 0);
  return b;
}

// Walks the sub-messages in order and appends the replies to each, so replies leave in command
// order. A packet shorter than 8 bytes or not starting with 1 gets no answer and is not recorded
// in `seen`.
std::vector<bytes> stats_answer(stats_script &s, const bytes &packet) {
  std::vector<bytes> out;
  if (packet.size() < 8 || get16(packet.data()) != 1) return out;
  size_t off = 8;
  while (off + 8 <= packet.size()) {
    const uint8_t *h = packet.data() + off;
    const uint16_t type = get16(h), subtype = get16(h + 2);
    uint32_t len = get16(h + 4);
    size_t body = off + 8;
    // The shim's 16 bytes are counted in the sub-message length, so they are taken off both ends:
    // a length of 20 leaves 4 bytes of payload. A length below 16 is treated as an empty payload.
    if (s.re_form) {
      body += 16;
      len = len >= 16 ? len - 16 : 0;
    }
    // A body that runs past the packet ends the walk, and the replies already built are still
    // returned.
    if (body + len > packet.size()) break;
    const bytes payload(packet.begin() + static_cast<long>(body), packet.begin() + static_cast<long>(body + len));
    // Recorded before the mode is looked at, so a test can see the commands that `never` leaves
    // unanswered.
    s.seen.push_back({type, subtype, payload});
    // The next header starts on a 4-byte boundary. This has to be set before the `continue` below,
    // or the loop would read the same command forever.
    off = body + ((len + 3) & ~3u);
    if (s.mode == stats_script::never) continue;
    const uint8_t err = s.mode == stats_script::error_byte ? s.error : 0;
    if (type == 10 && subtype == 17 && payload.size() >= 32) {
      // A relayed request: every engine behind answers under the relayed
      // id (offset 30, host order of the sender), then the relay closes.
      uint16_t id;
      // The id is copied as raw bytes and copied back the same way into the close, while the
      // replies in between write its value big-endian.
      memcpy(&id, payload.data() + 30, 2);
      const uint16_t reply = payload[22] == 1 ? 4 : payload[22] == 2 ? 6 : payload[22] == 3 ? 8 : payload[22] == 4 ? 16 : 36;
      // Adding the index to the base sets the engines' counters apart: with base 1000, engine 2
      // starts at 1002. With no engines behind, the close goes out alone.
      for (const auto &[idx, t] : s.behind)
        out.push_back(ipc_packet(10, reply, stats_reply_payload(reply, id, idx, t, s.base + idx, s.remote), err));
      bytes close(8, 0);
      memcpy(close.data(), &id, 2);
      out.push_back(ipc_packet(20, 7, close));
    } else if (type == 10 && payload.size() >= 8) {
      const uint16_t id = get16(payload.data());
      // A reply's subtype is the request's plus one, so 3 asks for the traffic counters of subtype
      // 4 and 35 for the remote objects of 36.
      out.push_back(ipc_packet(10, static_cast<uint16_t>(subtype + 1),
                               stats_reply_payload(static_cast<uint16_t>(subtype + 1), id, s.index, s.type, s.base,
                                                   s.remote),
                               err));
    } else if (type == 15) {
      for (const bytes &r : cos_answer(s.cos, subtype, payload)) out.push_back(ipc_packet(15, subtype, r, err));
    } else if (type == 3) {
      for (const bytes &r : ifm_stats_answer(s, subtype, payload)) out.push_back(ipc_packet(3, subtype, r, err));
    } else if (type == 9 && subtype == 4 && payload.size() >= 2) {
      out.push_back(ipc_packet(9, 5, prefix_reply_payload(get16(payload.data()), s.index, s.prefix_a, s.prefix_b), err));
    } else if (type == 6 && subtype == 30 && payload.size() >= 12) {
      const uint16_t n = get16(payload.data());
      std::vector<uint32_t> nhs;
      // The payload size bounds the list as well as the announced count: a count of 3 in a 20-byte
      // payload yields the two indexes at 12 and 16, and the reply then counts 2.
      for (uint16_t i = 0; i < n && 12u + 4u * i + 4u <= payload.size(); i++) nhs.push_back(get32(payload.data() + 12 + 4 * i));
      out.push_back(ipc_packet(6, 30,
                               bulk_reply_payload(get16(payload.data() + 8), get32(payload.data() + 4), s.index,
                                                  s.nh_totals, nhs, s.entry_base),
                               err));
    } else if (type == 11) {
      for (bytes &r : fw_stats_answer(s.fw_data, s.fw_block, s.index, subtype, payload, err != 0))
        out.push_back(ipc_packet(11, subtype, r, err));
    } else if (type == 6 && subtype == 39 && !s.probe_never) {
      // A line-card chassis gets the whole request, its id at 28 unconverted.
      uint32_t id = 0;
      if (s.re_form && payload.size() >= 32) memcpy(&id, payload.data() + 28, 4);
      else if (payload.size() >= 36) id = get32(payload.data() + 32);
      // The probe has its own error byte, independent of error_byte mode. A request too short to
      // hold an id is answered with id 0.
      out.push_back(ipc_packet(6, 39, probe_reply_payload(id, s.probe_words, s.probe_extra), s.probe_error));
    }
  }
  return out;
}

}  // namespace tnp_peer
