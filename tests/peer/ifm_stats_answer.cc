// The test peer's interface statistics: each answer echoes the object and
// the request id of its command, as an engine does, and carries counters
// that a test can tell apart.

#include "peer/ifm_stats_answer.h"

#include "peer/agg_info_answer.h"
#include "peer/line_stats.h"
#include "peer/tun_tdm_stats.h"

namespace tnp_peer {
namespace {

uint32_t rd(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}
void wr(bytes &b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// A reply of `len` bytes: the object word at 0, `n` 64-bit counters from
// `counters_at`, the request id at `id_at`.
bytes reply(size_t len, uint32_t object, size_t counters_at, int n, uint64_t base, size_t id_at, uint32_t id) {
  bytes b(len, 0);
  wr(b, 0, object, 4);
  for (int i = 0; i < n; i++) wr(b, counters_at + 8 * i, base + i, 8);
  wr(b, id_at, id, 2);
  return b;
}

constexpr size_t kQHead = 232, kQEntry = 200, kQFirstCounter = 80;

}  // namespace

ifm_stats_script &ifm_stats_config() {
  static ifm_stats_script s;
  return s;
}

std::vector<bytes> ifm_stats_answer(const stats_script &s, uint16_t subtype, const bytes &p) {
  switch (subtype) {
    case 5:  // device: index at 0, id at 4; traffic counters from 128
      return {reply(300, rd(p, 0, 4), 128, 4, s.base, 296, rd(p, 4, 2))};
    case 25:  // unit: index at 0, id at 6; counters from 8
      return {reply(100, rd(p, 0, 4), 8, 4, s.base, 96, rd(p, 6, 2))};
    case 82: {  // circuit: unit index at 0, circuit at 4, id at 40
      bytes b = reply(44, rd(p, 0, 4), 8, 4, s.base, 40, rd(p, 40, 2));
      wr(b, 4, rd(p, 4, 4), 4);
      return {b};
    }
    case 127:
    case 165: {  // a unit's queue set: device at 0, unit at 4, id at 8
      const uint16_t n = ifm_stats_config().queues;
      bytes b(kQHead + kQEntry * n, 0);
      wr(b, 0, rd(p, 0, 4), 4);
      wr(b, 4, rd(p, 4, 4), 4);
      wr(b, 12, rd(p, 8, 2), 2);
      wr(b, 16, 0xffff, 4);
      wr(b, 22, n, 2);
      for (uint16_t q = 0; q < n; q++) wr(b, kQHead + kQEntry * q + kQFirstCounter, s.base + q, 8);
      return {b};
    }
    case 89:  // a bundle unit's share: unit at 0, id at 6
      return {agg_info_answer(s, p)};
    case 64:  // tunnel information: device at 0, id at 4
      return {tun_info_reply(rd(p, 0, 4), static_cast<uint16_t>(rd(p, 4, 2)))};
    case 187:  // circuit-emulation counters: unit at 0, id at 6
      return {ce_stats_reply(rd(p, 0, 4), static_cast<uint16_t>(rd(p, 6, 2)))};
    case 150:
    case 159:  // DSL line information: index at 0, id at 4
      return {line_info_reply(subtype, rd(p, 0, 4), static_cast<uint16_t>(rd(p, 4, 2)))};
    default:
      return {};
  }
}

}  // namespace tnp_peer
