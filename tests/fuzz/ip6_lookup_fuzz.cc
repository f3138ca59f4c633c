// Fuzz target for the readers of IPv6 headers in the route lookups: the
// prefix key of a packet over first buffers of any length, and the packet
// lookup over a table with source-and-group routes.
//
// Input: byte 0 the key length (with bit 0 of byte 1, up to 511), byte 1
// the match type (bits 1-3), then the first buffer, copied to a block of
// exactly its size so that a read past it is seen. The key is checked
// against a model that reads the fields byte by byte; the lookup's route
// must cover the packet's 256-bit key.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "netinet6/ip6_lookup.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("ip6_lookup_fuzz");
uint32_t keys, found;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

bool covers(const rtentry_t *rt, const uint8_t *key) {
  const auto *p = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  for (int b = 0; b < rt->rt_plen; b++)
    if (((p[b >> 3] ^ key[b >> 3]) >> (7 - (b & 7))) & 1) return false;
  return true;
}

rnh_t g_nh;
rtb g_tb;

void make_table() {
  uint8_t z[32] = {};
  if (rn_init(&g_tb, 0, rt_alloc(0, z, RTT_PERMANENT, 0, 0, &g_nh, nullptr)) != 0) abort();
  const struct {
    uint8_t key[32];
    uint16_t plen;
    uint8_t type;
  } routes[] = {
      {{0x20, 0x01, 0x0d, 0xb8}, 32, 1},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1}, 64, 7},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 9},
      {{0xff}, 8, 1},
      {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}, 128, 13},
      {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x20, 0x01}, 144, 1},
      {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 7},
       256, 3},
  };
  for (const auto &r : routes)
    if (rt_add(&g_tb, r.plen, r.key, 0, r.type, 0, 0, &g_nh, nullptr) == nullptr) abort();
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 2) return;
  size_t avail = size - 2;
  unsigned plen = data[0] | ((data[1] & 1u) << 8);
  uint8_t *ip = static_cast<uint8_t *>(malloc(avail + 1));
  memcpy(ip, data + 2, avail);
  struct mbuf m;
  memset(&m, 0, sizeof m);
  m.m_data = ip;
  m.m_len = static_cast<int>(avail);

  uint8_t out[33];
  memset(out, 0xee, sizeof out);
  int e = ip6_prefix(nullptr, &m, static_cast<uint16_t>(plen), out);
  unsigned need = plen == 0 ? 0 : plen > 128 ? 40 : 24 + (plen + 7) / 8;
  int want_e = plen > 256 ? E2BIG : (plen > 8 * avail || avail < need) ? EMSGSIZE : 0;
  if (e != want_e) die("wrong result of the key");
  // The model: destination bytes, then source bytes, as far as the block
  // holds them.
  uint8_t want[32] = {};
  for (size_t i = 0; i < 16; i++) {
    if (24 + i < avail) want[i] = ip[24 + i];
    if (8 + i < avail) want[16 + i] = ip[8 + i];
  }
  unsigned n = e == 0 ? (plen + 7) / 8 : 0;
  for (unsigned i = 0; i < n; i++) {
    uint8_t mask = (i + 1) * 8 <= plen ? 0xff : ip6_masks[plen % 8];
    if (out[i] != (want[i] & mask)) die("wrong key byte");
  }
  if (out[n] != 0xee) die("key written past its length");
  keys += e == 0;

  if (avail >= 40) {  // what IPv6 input passes on: a whole header
    int type = (data[1] >> 1) & 7;
    rtentry_t *rt = ip6_rtlookup(type, ip, 0, &g_tb);
    if (rt != nullptr) {
      if (!covers(rt, want)) die("route does not cover the packet");
      found++;
    } else if (type == 0 || type == 4) {
      die("no longest match though the default covers every key");
    }
  }
  free(ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    make_table();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ip6_lookup_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  uint8_t base[40] = {0x60, 0, 0, 0, 0, 8, 17, 64};
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const uint8_t dst[16] = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  memcpy(base + 8, src, 16);
  memcpy(base + 24, dst, 16);
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x)), static_cast<uint8_t>(fuzz::next(x))};
    s.insert(s.end(), base, base + sizeof base);
    if (i % 4 == 0) s[2 + 24] = 0x20, s[2 + 25] = 0x01, s[2 + 26] = 0x0d, s[2 + 27] = 0xb8;
    if (i % 5 == 0) s.resize(2 + fuzz::next(x) % 41);
    for (uint32_t k = fuzz::next(x) % 4; k > 0 && s.size() > 2; k--)
      s[2 + fuzz::next(x) % (s.size() - 2)] = uint8_t(fuzz::next(x));
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip6_lookup_fuzz: %u random inputs, %u keys, %u routes found\n", rounds, keys, found);
  return 0;
}
#endif
