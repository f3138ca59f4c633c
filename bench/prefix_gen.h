#pragma once
// Seeded IPv4 prefix sets with an Internet-like length mix, shared by the
// prefix-tree benchmarks: about 62% /24, 21% /22-/23, 15% /16-/21 and under
// 1% each shorter than /16 and longer than /24. Addresses cluster in
// allocation blocks, and a part of the prefixes are more-specifics of
// prefixes generated before them, so covered prefixes occur as they do in
// real tables.

#include <cstdint>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

namespace bench {

struct Prefix {
  uint32_t addr;  // host order, bits past len clear
  uint8_t len;
};

inline uint32_t prefix_mask(unsigned len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

// An address as the four key bytes of a route, most significant first.
inline void put_key(uint8_t *k, uint32_t a) {
  k[0] = uint8_t(a >> 24);
  k[1] = uint8_t(a >> 16);
  k[2] = uint8_t(a >> 8);
  k[3] = uint8_t(a);
}

// The plain baseline of the route lookups: one std::map per prefix length,
// probed from the longest present length down.
struct LengthMaps {
  std::map<uint32_t, size_t> by_len[33];
  std::vector<int> present;  // lengths in use, longest first
  void index() {
    present.clear();
    for (int len = 32; len >= 0; len--)
      if (!by_len[len].empty()) present.push_back(len);
  }
  long lookup(uint32_t a) const {
    for (int len : present) {
      auto it = by_len[len].find(a & prefix_mask(len));
      if (it != by_len[len].end()) return long(it->second);
    }
    return -1;
  }
};

inline std::vector<Prefix> internet_prefixes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  auto pick_len = [&]() -> uint8_t {
    uint32_t r = rng() % 10000;
    if (r < 80) return uint8_t(8 + rng() % 8);       // /8-/15
    if (r < 1580) return uint8_t(16 + rng() % 6);    // /16-/21
    if (r < 3680) return uint8_t(22 + rng() % 2);    // /22-/23
    if (r < 9920) return 24;
    return uint8_t(25 + rng() % 8);                  // /25-/32
  };
  std::vector<uint32_t> blocks(n / 64 + 16);         // /12 allocation blocks
  for (uint32_t &b : blocks) b = (rng() % 0xe00u + 0x100u) << 20;
  std::vector<Prefix> out;
  std::unordered_set<uint64_t> seen;
  out.reserve(n);
  while (out.size() < n) {
    uint8_t len = pick_len();
    uint32_t addr;
    if (!out.empty() && rng() % 4 == 0) {
      // A more-specific of an earlier prefix, when that one is shorter.
      const Prefix &p = out[rng() % out.size()];
      if (p.len >= len) continue;
      addr = p.addr | (rng() & ~prefix_mask(p.len));
    } else {
      addr = blocks[rng() % blocks.size()] | (rng() & 0xfffffu);
    }
    addr &= prefix_mask(len);
    if (seen.insert(uint64_t{addr} << 8 | len).second) out.push_back({addr, len});
  }
  return out;
}

}  // namespace bench
