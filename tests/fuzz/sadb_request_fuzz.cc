// Fuzz target for the SA store's requests as the routing socket hands
// them over.
//
// Input: a run of requests, each a 24-byte head (operation, index, name
// length, direction, mode, type, family, protocol, SPI, auxiliary SPI,
// replay window, the lengths of the authentication key, encryption key,
// source and destination blocks) and then its name and blocks. Each block
// gets a heap buffer of exactly its length, kept within what the message
// parser guarantees (a key's bits / 8 + 4 and an address's first byte fit
// their blocks), so that the sanitizers see any read past it. A request
// that fails must leave the store as it was: the same SAs and the same
// memory of the store's type held.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netkey/ipsec_sadb.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/malloc.h"

extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }

namespace {

constexpr size_t kHead = 24;

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// A block of exactly n input bytes on the heap, or none.
struct block {
  uint8_t *p = nullptr;
  explicit block(const uint8_t *src, size_t n) {
    if (n == 0) return;
    p = static_cast<uint8_t *>(malloc(n));
    memcpy(p, src, n);
  }
  ~block() { free(p); }
  block(const block &) = delete;
  block &operator=(const block &) = delete;
};

void start() {
  static bool done;
  if (done) return;
  done = true;
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_ipsec_ifstate_init(nullptr);
  ipsec_sadb_init(nullptr);
}

size_t count_sas() {
  size_t n = 0;
  for (struct ipsec_sa *sa = ipsec_getnext_sadb(0); sa != nullptr; sa = ipsec_getnext_sadb(sa->sa_index)) n++;
  return n;
}

void run(const uint8_t *data, size_t size) {
  start();
  // Every message and dump line is built.
  ipsec_debug = 1;
  ipsec_debug_level = 7;
  kmem::log().clear();
  size_t off = 0;
  while (off + kHead <= size) {
    const uint8_t *h = data + off;
    const int op = 1 + h[0] % 6;
    const uint16_t index = h[1] % 4 == 0 ? rd16(h + 2) : static_cast<uint16_t>(h[2] % 16);
    const uint32_t namelen = h[4] % 40;
    struct sadb_request q = {};
    q.index = index;
    q.dir = h[5] % 4;
    q.mode = h[6] % 3;
    q.type = h[7] % 5;
    q.af = h[8] % 3 == 0 ? 28 : h[8] % 3;
    q.proto = h[9] % 2 ? 50 : 51;
    q.spi = rd32(h + 10);
    q.aux_spi = h[14];
    q.replay = h[15] % 65;
    const uint32_t la = h[16], le = h[17], ls = h[18], ld = h[19];
    q.ttl = h[20];
    q.seqsnap = h[21] & 1;
    q.ifl = h[22];
    q.subunit = h[23];
    off += kHead;
    const size_t need = namelen + la + le + ls + ld;
    if (off + need > size) break;
    const char *name = reinterpret_cast<const char *>(data + off);
    off += namelen;
    block auth(data + off, la), enc(data + off + la, le), src(data + off + la + le, ls),
        dst(data + off + la + le + ls, ld);
    off += la + le + ls + ld;
    // What the parser guarantees of the blocks it passes on.
    auto key_ok = [](const block &b, uint32_t len) { return len >= 4 && rd16(b.p + 2) / 8u + 4u <= len; };
    auto addr_ok = [](const block &b, uint32_t len) { return len >= 1 && b.p[0] != 0 && b.p[0] <= len; };
    if (la != 0 && key_ok(auth, la)) q.auth = auth.p;
    if (le != 0 && key_ok(enc, le)) q.enc = enc.p;
    if (ls != 0 && addr_ok(src, ls)) q.local = src.p;
    if (ld != 0 && addr_ok(dst, ld)) q.remote = dst.p;

    // The index table may keep the room it grew; the store's own memory
    // must come back whole.
    const int64_t held = kmem::bytes(M_SECA), blocks = kmem::blocks(M_SECA);
    const size_t sas = count_sas();
    struct ipsec_sa *out = nullptr;
    const int e = ipsec_sadb_request(op, index, namelen, name, &q, &out);
    if (e != 0 && (kmem::bytes(M_SECA) != held || kmem::blocks(M_SECA) != blocks || count_sas() != sas)) {
      fprintf(stderr, "sadb_request_fuzz: op %d failed with %d and changed the store\n", op, e);
      abort();
    }
    if (e == 0 && (op == SADB_OP_GET || op == SADB_OP_GETNEXT) && out == nullptr) abort();
    if (out != nullptr && out->sa_spi == 0 && op == SADB_OP_GET) abort();
  }
  ipsec_sadb_flush();
  for (uint32_t i = 1; i < SADB_INDEX_MAX; i++) sadb_iftable_remove(static_cast<uint16_t>(i));
}

// One request's bytes.
struct req_builder {
  std::vector<uint8_t> b;
  req_builder &add(int op, uint16_t index, const char *name, uint8_t dir, uint32_t spi, int enc_bytes = 24,
                   uint8_t window = 0) {
    uint8_t h[kHead] = {};
    h[0] = static_cast<uint8_t>(op - 1);
    h[1] = 1;
    h[2] = static_cast<uint8_t>(index);
    h[4] = static_cast<uint8_t>(strlen(name));
    h[5] = dir;
    h[6] = 1;
    h[7] = 1;
    h[8] = 2;
    h[9] = 1;
    memcpy(h + 10, &spi, 4);
    h[15] = window;
    h[16] = 24;
    h[17] = static_cast<uint8_t>(enc_bytes + 4);
    h[18] = 8;
    h[19] = 8;
    b.insert(b.end(), h, h + kHead);
    b.insert(b.end(), name, name + strlen(name));
    uint8_t auth[24] = {2, 0, 160, 0};
    b.insert(b.end(), auth, auth + 24);
    std::vector<uint8_t> k(static_cast<size_t>(enc_bytes + 4), 0xe1);
    k[0] = 3, k[1] = 0, k[2] = static_cast<uint8_t>(enc_bytes * 8), k[3] = static_cast<uint8_t>(enc_bytes * 8 >> 8);
    b.insert(b.end(), k.begin(), k.end());
    const uint8_t s[8] = {8, 2, 0, 0, 10, 0, 0, 1}, d[8] = {8, 2, 0, 0, 10, 0, 0, 2};
    b.insert(b.end(), s, s + 8);
    b.insert(b.end(), d, d + 8);
    return *this;
  }
};

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  out.push_back(req_builder{}.add(1, 5, "tun-a", 1, 0x11223344).add(4, 5, "tun-a", 1, 0x11223344).b);
  out.push_back(req_builder{}
                    .add(1, 5, "a", 1, 7, 24, 32)
                    .add(1, 6, "a", 1, 8)
                    .add(1, 0, "a", 1, 8)
                    .add(5, 0, "", 1, 0)
                    .add(3, 5, "a", 1, 7)
                    .add(3, 0, "a", 1, 8)
                    .b);
  out.push_back(req_builder{}.add(1, 9, "out", 2, 99, 25).add(1, 9, "out", 2, 0).add(2, 9, "out", 2, 99).b);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 256); });
  printf("sadb_request_fuzz: %zu seeds, %u mutations each\n", all.size(), rounds);
  return 0;
}
#endif
