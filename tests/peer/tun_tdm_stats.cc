// The test peer's tunnel and TDM answers and its reading of the TDM
// attribute sets.

#include "peer/tun_tdm_stats.h"

namespace tnp_peer {
namespace {

// Big-endian; bytes past the end read as zero, so callers check the size themselves.
uint32_t rd(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}
void wr(bytes &b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
// Only ever shortens: a short_len of zero or beyond the answer leaves it whole.
bytes cut(bytes b) {
  if (tun_tdm_config().short_len != 0 && tun_tdm_config().short_len < b.size()) b.resize(tun_tdm_config().short_len);
  return b;
}

}  // namespace

// One script shared by all answers; a test's changes last until they are set back.
tun_tdm_script &tun_tdm_config() {
  static tun_tdm_script s;
  return s;
}

bytes tun_info_reply(uint32_t ifd, uint16_t id) {
  bytes b(12, 0);
  wr(b, 0, ifd, 4);
  wr(b, 4, tun_tdm_config().status, 4);
  wr(b, 8, id, 2);
  return cut(b);
}

bytes ce_stats_reply(uint32_t ifl, uint16_t id) {
  bytes b(72, 0);
  wr(b, 0, ifl, 4);
  wr(b, 12, id, 2);
  // With the base at 1000, bytes 16 to 67 hold 1000 to 1012, and the last word stays zero.
  for (int i = 0; i < 13; i++) wr(b, 16 + 4 * static_cast<size_t>(i), tun_tdm_config().counter_base + i, 4);
  return cut(b);
}

bool tdm_attr_decode(uint16_t subtype, const bytes &p, tdm_attr_set &out) {
  if (p.size() < 12 || subtype < 184 || subtype > 186) return false;
  const size_t value_len = subtype == 186 ? 4 : 1;
  // For a one-byte value this starts at byte 9, so its three padding bytes must be zero too.
  for (size_t i = 8 + value_len; i < p.size(); i++)
    if (p[i] != 0) return false;
  out = {rd(p, 0, 4), rd(p, 4, 4), rd(p, 8, static_cast<int>(value_len))};
  return true;
}

bool ce_stats_decode(const bytes &p, ce_stats_cmd &out) {
  // Bytes 4 and 5 must be zero; the id follows them.
  if (p.size() < 8 || rd(p, 4, 2) != 0) return false;
  out = {rd(p, 0, 4), static_cast<uint16_t>(rd(p, 6, 2))};
  return true;
}

}  // namespace tnp_peer
