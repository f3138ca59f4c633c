// Fuzz target for the readers of packet headers in the IPv4 lookups: the
// prefix key of a packet and the packet lookup, over first buffers of any
// length and header length that IPv4 input would pass on (at least the
// 20-byte header and the header length it states).
//
// Input: byte 0 the key length, byte 1 the match type (low 3 bits), then
// the first buffer, copied to a block of exactly its size so that a read
// past it is seen. The key is checked against a model that reads the
// fields byte by byte; the lookup's route must cover the packet's key.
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
#include "netinet/ip_lookup.h"
#include "sys/errno.h"

namespace {

fuzz::input_log input_log("inet_prefix_fuzz");
uint32_t keys, found;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

// The 13 key bytes of a packet, transport bytes zero when absent.
void model_key(const uint8_t *ip, size_t avail, bool *transport, uint8_t *out) {
  unsigned hl = (ip[0] & 0xf) * 4u;
  memcpy(out, ip + 16, 4);
  memcpy(out + 4, ip + 12, 4);
  out[8] = ip[9];
  *transport = avail >= hl + 4;
  for (int i = 0; i < 4; i++) out[9 + i] = *transport ? ip[hl + i] : 0;
}

bool covers(const rtentry_t *rt, const uint8_t *key) {
  const auto *p = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  for (int b = 0; b < rt->rt_plen; b++)
    if (((p[b >> 3] ^ key[b >> 3]) >> (7 - (b & 7))) & 1) return false;
  return true;
}

rnh_t g_nh;
rtb g_tb;

void make_table() {
  uint8_t z[13] = {};
  if (rn_init(&g_tb, RN_INIT_CACHE, rt_alloc(0, z, RTT_PERMANENT, 0, 0, &g_nh, nullptr)) != 0) abort();
  // Routes that the seeds' keys meet at several lengths, ports among them.
  const struct {
    uint8_t key[13];
    uint16_t plen;
    uint8_t type;
  } routes[] = {
      {{10}, 8, 1},
      {{10, 1, 2, 3}, 32, 7},
      {{10, 1, 2, 3, 192, 168}, 48, 1},
      {{10, 1, 2, 3, 192, 168, 0, 1, 6}, 72, 2},
      {{10, 1, 2, 3, 192, 168, 0, 1, 6, 0, 80}, 88, 1},
      {{10, 1, 2, 3, 192, 168, 0, 1, 17, 0, 53, 0x12, 0x34}, 104, 3},
      {{224}, 4, 13},
  };
  for (const auto &r : routes)
    if (rt_add(&g_tb, r.plen, r.key, 0, r.type, 0, 0, &g_nh, nullptr) == nullptr) abort();
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 2 + 20) return;
  size_t avail = size - 2;
  unsigned hl = (data[2] & 0xf) * 4u;
  if (hl < 20 || hl > avail) return;  // what IPv4 input refuses
  std::vector<uint8_t> block(data + 2, data + size);
  uint8_t *ip = static_cast<uint8_t *>(malloc(avail));
  memcpy(ip, block.data(), avail);
  unsigned plen = data[0];
  bool transport;
  uint8_t want[13];
  model_key(block.data(), avail, &transport, want);

  uint8_t out[16];
  memset(out, 0xee, sizeof out);
  int e = ip_prefix_extract(static_cast<unsigned>(avail), ip, plen, out);
  int want_e = plen > 104 ? E2BIG : (plen > 72 && !transport ? EMSGSIZE : 0);
  if (e != want_e) die("wrong result of the key");
  unsigned n = e == 0 ? (plen + 7) / 8 : 0;
  for (unsigned i = 0; i < n; i++) {
    uint8_t m = (i + 1) * 8 <= plen ? 0xff : ip_masks[plen % 8];
    if (out[i] != (want[i] & m)) die("wrong key byte");
  }
  if (out[n] != 0xee) die("key written past its length");
  keys += e == 0;

  int type = data[1] & 7;
  rtentry_t *rt = ip_rtlookup(type, ip, 0, transport, &g_tb);
  if (rt != nullptr) {
    if (!covers(rt, want)) die("route does not cover the packet");
    found++;
  } else if (type == 0 || type == 4) {
    die("no longest match though the default covers every key");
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
  // inet_prefix_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  const uint8_t base[] = {0x45, 0,  0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 192, 168, 0, 1,
                          10,   1,  2, 3,  0, 80, 0, 0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x) % 120), static_cast<uint8_t>(fuzz::next(x))};
    s.insert(s.end(), base, base + sizeof base);
    // Options, short buffers and changed fields.
    if (i % 3 == 0) s[2] = static_cast<uint8_t>(0x40 | (5 + fuzz::next(x) % 3));
    s.resize(2 + 20 + fuzz::next(x) % 16);
    for (uint32_t k = fuzz::next(x) % 4; k > 0; k--) s[2 + 9 + fuzz::next(x) % (s.size() - 11)] = uint8_t(fuzz::next(x));
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("inet_prefix_fuzz: %u random inputs, %u keys, %u routes found\n", rounds, keys, found);
  return 0;
}
#endif
