// The test peer's share of a bundle unit's statistics, in the engines'
// big-endian layout: the bundle header and counters, sixteen member
// entries, then the request's id and relay word.

#include "peer/agg_info_answer.h"

namespace tnp_peer {
namespace {

constexpr size_t kLen = 1092, kEntries = 64, kEntry = 64, kId = 1088;

uint32_t rd(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}
void wr(bytes &b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
// Six 64-bit counters, then two 32-bit ones.
void counters(bytes &b, size_t at, uint64_t base) {
  for (int i = 0; i < 6; i++) wr(b, at + 8 * i, base + i, 8);
  wr(b, at + 48, base + 6, 4);
  wr(b, at + 52, base + 7, 4);
}

}  // namespace

agg_info_script &agg_info_config() {
  static agg_info_script s;
  return s;
}

bytes agg_info_answer(const stats_script &s, const bytes &p) {
  const agg_info_script &c = agg_info_config();
  bytes b(kLen, 0);
  wr(b, 0, rd(p, 0, 4), 4);
  wr(b, 4, c.header2, 4);
  counters(b, 8, s.base);
  for (size_t j = 0; j < c.members.size() && j < 16; j++) {
    const size_t e = kEntries + kEntry * j;
    wr(b, e, c.members[j].first, 4);
    wr(b, e + 4, c.members[j].second, 4);
    counters(b, e + 8, s.base + 100 * (j + 1));
  }
  wr(b, kId, rd(p, 6, 2), 2);
  if (c.short_index < 0 || c.short_index == s.index) b.resize(c.length < kLen ? c.length : kLen);
  return b;
}

}  // namespace tnp_peer
