/*
 * Splits received packets into sub-messages and replays them into a table of object versions,
 * counting resynchronisation answers, session marks and malformed input on the way. Each apply
 * call takes the full list of packets and resumes at applied_, so that list may only grow between
 * calls. A restart empties the table and rewinds to the list's first packet, while the log and
 * running totals carry on.
 */
#include "peer/engine_replica.h"

namespace tnp_peer {
namespace {

constexpr size_t kHdr = 8;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

bool split_packet(const bytes &pkt, std::vector<sub_message> *out) {
  if (pkt.size() < kHdr || be16(pkt.data()) != 1) return false;
  // The length at offset 4 excludes the 8-byte header and must match exactly: a 28-byte packet
  // announces 20.
  const size_t end = kHdr + be16(pkt.data() + 4);
  if (end != pkt.size()) return false;
  for (size_t off = kHdr; off < end;) {
    if (off + kHdr > end) return false;
    sub_message m;
    m.type = be16(&pkt[off]);
    m.subtype = be16(&pkt[off + 2]);
    const size_t len = be16(&pkt[off + 4]);
    m.flags = pkt[off + 6];
    m.error = pkt[off + 7];
    if (off + kHdr + len > end) return false;
    m.payload.assign(pkt.begin() + static_cast<long>(off + kHdr), pkt.begin() + static_cast<long>(off + kHdr + len));
    out->push_back(std::move(m));
    off += kHdr + len;
  }
  return true;
}

void replica::restart() {
  objects.clear();
  open_sessions = 0;
  applied_ = 0;
}

void replica::apply(const std::vector<bytes> &received) {
  for (; applied_ < received.size(); applied_++) {
    std::vector<sub_message> subs;
    if (!split_packet(received[applied_], &subs)) {
      bad++;
      continue;
    }
    for (const sub_message &m : subs) {
      log.push_back(m);
      if (m.type == 10 && m.subtype == 10 && m.payload.size() >= 12) {
        resync_acks++;
        resync_ack_flags.push_back(be32(&m.payload[8]));
      } else if (m.type == 10 && m.subtype == 12 && m.payload.size() >= 8) {
        const uint32_t mark = be32(&m.payload[0]);
        if (mark == 1) {
          session_starts++;
          open_sessions++;
        } else if (mark == 2) {
          session_ends++;
          // An end mark with no session open counts as bad, which keeps the count from dropping
          // below zero.
          if (open_sessions == 0) bad++;
          else open_sessions--;
        }
      } else if (m.type == kReplicaType && m.payload.size() >= 8) {
        changes++;
        const uint32_t id = be32(&m.payload[0]), version = be32(&m.payload[4]);
        if (m.subtype == 3)
          objects.erase(id);
        else
          objects[id] = version;
      }
    }
  }
}

}  // namespace tnp_peer
