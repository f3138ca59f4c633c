// The test peer's DSL line answers: the layouts of the two replies as an
// engine writes them, each field carrying a value that names its place.

#include "peer/line_stats.h"

namespace tnp_peer {
namespace {

// Bytes past the end of b read as zero, so a short buffer gives a value and not a fault.
uint32_t rd(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}
void wr(bytes &b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// Runs of numeric fields: {first offset, width, count}.
struct run {
  size_t at;
  int width, count;
};
// A run ends at at + width * count: {96, 8, 20} fills bytes 96 to 255.
constexpr run kAdsl[] = {{8, 4, 22},  {96, 8, 20},  {256, 2, 2}, {268, 2, 4},
                         {276, 4, 2}, {400, 2, 1}};
constexpr run kShdsl[] = {{8, 4, 14}, {64, 4, 2},  {72, 8, 2},  {88, 4, 2},
                          {96, 2, 1}, {98, 2, 31}, {160, 2, 13}, {212, 2, 8}, {228, 4, 1}};

template <size_t N>
bytes encode(size_t len, const run (&runs)[N], uint32_t ifd, uint16_t id) {
  bytes b(len, 0);
  // The pattern goes in before the runs, so bytes that no run covers keep their offset's low byte.
  // It starts at 8 because the echoed head fills the first eight.
  for (size_t i = 8; i < len; i++) b[i] = static_cast<uint8_t>(i);
  for (const run &r : runs)
    for (int k = 0; k < r.count; k++) {
      const size_t at = r.at + static_cast<size_t>(r.width * k);
      // For {8, 4, 22}, k = 1 gives offset 12 and the value 0x1000c.
      const uint64_t v = r.width == 2 ? 0x100 + at : r.width == 4 ? 0x10000 + at : (1ull << 32) + at;
      wr(b, at, v, r.width);
    }
  wr(b, 0, ifd, 4);
  wr(b, 4, id, 2);
  wr(b, 6, 0, 2);
  return b;
}

}  // namespace

line_stats_script &line_stats_config() {
  static line_stats_script s;
  return s;
}

bytes line_info_reply(uint16_t subtype, uint32_t ifd, uint16_t id) {
  // Each length is where its table's last run ends: 400 + 2 and 228 + 4.
  bytes b = subtype == 150 ? encode(402, kAdsl, ifd, id) : encode(232, kShdsl, ifd, id);
  // The script can only shorten a reply; a length at or above the full size changes nothing.
  if (line_stats_config().short_len != 0 && line_stats_config().short_len < b.size())
    b.resize(line_stats_config().short_len);
  return b;
}

bool line_info_decode(const bytes &p, line_info_cmd &out) {
  // On a short payload out is left untouched.
  if (p.size() < 12) return false;
  out = {rd(p, 0, 4), static_cast<uint16_t>(rd(p, 4, 2))};
  return true;
}

bool shdsl_set_decode(const bytes &p, shdsl_set &out) {
  if (p.size() < 12) return false;
  out = {rd(p, 0, 4), rd(p, 4, 4), p[8]};
  return true;
}

}  // namespace tnp_peer
