// The ESP transforms beside libcrypto's own loops over the same bytes laid
// flat: triple-DES-CBC with HMAC-SHA-1-96 at 64 and 1500 bytes in one and in
// three buffers, both ways; counter-mode AES with the SA's cipher context
// made once; and the anti-replay window beside a std::set of the numbers
// seen.
//
// What differs between the kernel's rows and the baseline (evp_flat): both
// take a fresh IV for every encrypted packet (the kernel reads 8 bytes from
// its random source per packet, the baseline draws 4 KiB of IVs from
// libcrypto's generator at a time), and both key the cipher of a
// counter-mode SA once. The kernel builds its three DES key schedules for
// every packet and wipes them after; the baseline keys its 3DES context
// once. The kernel's HMAC
// digests the key's ipad and opad blocks for every packet (two SHA-1
// blocks more than the baseline, which keeps both states precomputed per
// SA and copies them). The kernel walks a chain of one or three buffers in
// place, with staging for blocks that straddle two; the baseline's bytes
// lie flat in one buffer and its cipher writes to a second. The whole-packet
// rows (esp_3des_sha1_*) add what ESP input and output do around the
// transforms: buffers allocated and freed, header, padding and trailer.
//
// The baseline's HMAC keeps its two SHA-1 states, which only libcrypto's
// plain digest interface exposes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <set>
#include <vector>

#include "bench_support.h"
#include "crypto/esp_core.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_xform.h"
#include "netinet/ip_var.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "sys/protosw.h"
#include "sys/mbuf.h"

namespace {

constexpr size_t kHdr = 16;

// An SA with a 3DES or AES-CTR key, an HMAC-SHA-1 key and an 8-byte IV.
struct bench_sa {
  ipsec_sa e = {};
  bench_sa(uint16_t ealg, size_t enclen) {
    e.sa_has_enc = 1;
    e.sa_enc.word = ealg;
    e.sa_enc.bits = static_cast<uint16_t>(8 * enclen);
    for (size_t i = 0; i < enclen; i++) e.sa_enc.key[i] = static_cast<uint8_t>(0x11 * (i + 1) + 3);
    e.sa_has_auth = 1;
    e.sa_auth.word = SADB_AALG_SHA1HMAC;
    e.sa_auth.bits = 160;
    for (int i = 0; i < 20; i++) e.sa_auth.key[i] = static_cast<uint8_t>(i + 7);
    e.sa_has_iv = 1;
    e.sa_ivlen = 8;
  }
};

// A packet of header, IV and payload over one or three buffers.
struct bench_chain {
  std::vector<uint8_t> store;
  mbuf m[3] = {};
  bench_chain(size_t payload, int pieces) : store(kHdr + payload + 20, 0x5a) {
    size_t total = kHdr + payload;
    size_t cut1 = pieces == 1 ? total : kHdr + 3, cut2 = pieces == 1 ? total : kHdr + payload / 2 + 5;
    size_t ends[3] = {cut1, cut2, total};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
      m[i].m_data = store.data() + at;
      m[i].m_len = static_cast<int>(ends[i] - at);
      m[i].m_next = i < 2 ? &m[i + 1] : nullptr;
      at = ends[i];
    }
  }
};

// The ICV over the chain from the ESP header, as ESP will compute it.
void icv(ipsec_sa *sav, mbuf *m, uint8_t out[12]) {
  const ah_algorithm *a = ah_algorithm_lookup(SADB_AALG_SHA1HMAC);
  ah_digest_state st = {};
  (void)a->init(&st, sav);
  for (; m != nullptr; m = m->m_next) a->update(&st, m->m_data, static_cast<size_t>(m->m_len));
  uint8_t full[AH_MAXSUMSIZE];
  a->result(&st, full, sizeof full);
  memcpy(out, full, 12);
}

void BM_kernel_3des(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const int pieces = static_cast<int>(state.range(1));
  const bool enc = state.range(2) != 0;
  bench_sa sa(SADB_EALG_3DESCBC, 24);
  bench_chain c(len, pieces);
  const esp_algorithm *a = esp_algorithm_lookup(SADB_EALG_3DESCBC);
  uint8_t mac[12];
  for (auto _ : state) {
    int error = enc ? a->encrypt(c.m, 0, len, &sa.e, a, 8) : a->decrypt(c.m, 0, &sa.e, a, 8);
    icv(&sa.e, c.m, mac);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The baseline: the cipher fetched and keyed once, each packet setting only
// its IV; the HMAC keyed once per SA as precomputed inner and outer SHA-1
// states (the key's ipad and opad blocks already digested), each packet
// copying the two states and digesting only its own bytes; an encrypted
// packet takes a fresh 8-byte IV from libcrypto's generator, as ESP output
// draws one from the kernel's random source for every packet.
struct hmac_sha1_pads {
  SHA_CTX inner{}, outer{};
  explicit hmac_sha1_pads(const uint8_t key[20]) {
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = static_cast<uint8_t>((i < 20 ? key[i] : 0) ^ 0x36);
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, sizeof pad);
    for (int i = 0; i < 64; i++) pad[i] = static_cast<uint8_t>((i < 20 ? key[i] : 0) ^ 0x5c);
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, sizeof pad);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  void mac(const uint8_t *p, size_t n, uint8_t out[20]) const {
    SHA_CTX c = inner;
    SHA1_Update(&c, p, n);
    uint8_t ih[20];
    SHA1_Final(ih, &c);
    c = outer;
    SHA1_Update(&c, ih, sizeof ih);
    SHA1_Final(out, &c);
  }
};

void evp_run(benchmark::State &state, const char *cipher_name, size_t keylen) {
  const size_t len = static_cast<size_t>(state.range(0));
  const bool enc = state.range(2) != 0;
  std::vector<uint8_t> buf(kHdr + len + 16, 0x5a), out(kHdr + len + 16);
  uint8_t key[32], iv[16] = {}, hkey[20], mac[20];
  for (size_t i = 0; i < keylen; i++) key[i] = static_cast<uint8_t>(0x11 * (i + 1) + 3);
  for (int i = 0; i < 20; i++) hkey[i] = static_cast<uint8_t>(i + 7);
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, enc);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const hmac_sha1_pads hmac(hkey);
  // The IVs come from the generator 512 at a time, each packet taking the
  // next 8 bytes: one call per packet would cost more than the packet.
  std::vector<uint8_t> ivs(512 * 8);
  size_t next_iv = ivs.size();
  for (auto _ : state) {
    int n = 0;
    if (enc) {
      if (next_iv == ivs.size()) {
        if (RAND_bytes(ivs.data(), static_cast<int>(ivs.size())) != 1) {
          state.SkipWithError("no random IV");
          break;
        }
        next_iv = 0;
      }
      memcpy(iv, ivs.data() + next_iv, 8);
      next_iv += 8;
    }
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc);
    EVP_CipherUpdate(ctx, out.data() + kHdr, &n, buf.data() + kHdr, static_cast<int>(len));
    hmac.mac(enc ? out.data() : buf.data(), kHdr + len, mac);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(mac);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_evp_3des(benchmark::State &state) { evp_run(state, "DES-EDE3-CBC", 24); }

void BM_kernel_ctr(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const int pieces = static_cast<int>(state.range(1));
  const bool enc = state.range(2) != 0;
  bench_sa sa(0, 20);
  bench_chain c(len, pieces);
  // The SA's schedule, made once as the SA is.
  std::vector<uint8_t> sched(esp_aesctr_schedlen());
  (void)esp_aesctr_schedule(&sa.e, sched.data());
  uint8_t mac[12];
  for (auto _ : state) {
    int error = enc ? esp_aesctr_encrypt(c.m, 0, len, &sa.e, sched.data(), 8)
                    : esp_aesctr_decrypt(c.m, 0, &sa.e, sched.data(), 8);
    icv(&sa.e, c.m, mac);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(mac);
  }
  esp_aesctr_unschedule(sched.data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_evp_ctr(benchmark::State &state) { evp_run(state, "AES-128-CTR", 16); }

// A stream of sequence numbers mostly in order, every eighth one late by up
// to 20 and every 64th a replay.
std::vector<uint32_t> sequence_stream(size_t n) {
  std::vector<uint32_t> s;
  uint32_t next = 1;
  for (size_t i = 0; i < n; i++) {
    if (i % 64 == 63 && next > 2)
      s.push_back(next - 2);
    else if (i % 8 == 7 && next > 20)
      s.push_back(next - 1 - static_cast<uint32_t>(i % 20));
    else
      s.push_back(next++);
  }
  return s;
}

void BM_replay_kernel(benchmark::State &state) {
  const auto seqs = sequence_stream(bench::scaled(1 << 16));
  uint8_t bitmap[8] = {};
  ipsec_sa sa = {};
  for (auto _ : state) {
    sa.sa_rpl = {};
    sa.sa_replay = sizeof bitmap;
    sa.sa_rpl.bitmap = bitmap;
    int taken = 0;
    for (uint32_t s : seqs) taken += ipsec_chkreplay(s, &sa) && ipsec_updatereplay(s, &sa) == 0;
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * seqs.size()));
}

// The baseline: the numbers of the window in a std::set, the oldest trimmed.
void BM_replay_set(benchmark::State &state) {
  const auto seqs = sequence_stream(bench::scaled(1 << 16));
  const uint32_t window = 64;
  for (auto _ : state) {
    std::set<uint32_t> seen;
    uint32_t last = 0;
    int taken = 0;
    for (uint32_t s : seqs) {
      if (s == 0 || (last >= window && s <= last - window) || seen.count(s) != 0) continue;
      seen.insert(s);
      if (s > last) last = s;
      while (!seen.empty() && last >= window && *seen.begin() <= last - window) seen.erase(seen.begin());
      taken++;
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * seqs.size()));
}

}  // namespace

namespace {

// Whole packets through ESP output and input: an IPv4 datagram of len
// bytes in one or three buffers, 3DES-CBC with HMAC-SHA-1-96 under SAs of
// the SA store, buffers allocated and released as the stack does.
unsigned sunk;
void sink(struct mbuf *m, int) {
  sunk++;
  m_freem(m);
}

struct esp_path {
  struct ipsec_sa *out = nullptr, *in = nullptr;
  esp_path() {
    mbuf_zones_start();
    rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    rts_ipsec_ifstate_init(nullptr);
    ipsec_sadb_init(nullptr);
    ipsec_module_load();
    inetsw[ip_protox[17]].pr_input = sink;
    out = add(SADB_DIR_OUT, 1);
    in = add(SADB_DIR_IN, 2);
  }
  static struct ipsec_sa *add(uint16_t dir, uint16_t index) {
    uint8_t local[8] = {8, 2}, remote[8] = {8, 2}, enc[4 + 24], auth[4 + 20];
    const uint16_t ealg = SADB_EALG_3DESCBC, ebits = 192, aalg = SADB_AALG_SHA1HMAC, abits = 160;
    memcpy(enc, &ealg, 2), memcpy(enc + 2, &ebits, 2), memcpy(auth, &aalg, 2), memcpy(auth + 2, &abits, 2);
    for (int i = 0; i < 24; i++) enc[4 + i] = static_cast<uint8_t>(0x11 * (i + 1) + 3);
    for (int i = 0; i < 20; i++) auth[4 + i] = static_cast<uint8_t>(i + 7);
    struct sadb_request q = {};
    q.type = SADB_TYPE_MANUAL;
    q.mode = SADB_MODE_TRANSPORT;
    q.dir = dir;
    q.proto = SADB_PROTO_ESP;
    q.spi = 0x4242;
    q.af = 2;
    q.local = local;
    q.remote = remote;
    q.enc = enc;
    q.auth = auth;
    const char name[2] = {static_cast<char>('a' + index), 0};
    struct ipsec_sa *sa = nullptr;
    if (ipsec_sadb_request(SADB_OP_ADD, index, 1, name, &q, &sa) != 0) abort();
    if (ipsec_sadb_request(SADB_OP_GET, index, 0, "", &q, &sa) != 0) abort();
    return sa;
  }
  // The bytes in a fresh chain: the first `head` bytes in the header
  // buffer, the rest in one buffer or two.
  static struct mbuf *chain(const std::vector<uint8_t> &b, size_t head, int pieces) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    memcpy(mtod(m, uint8_t *), b.data(), head);
    m->m_len = static_cast<int>(head);
    struct mbuf *last = m;
    size_t at = head, left = b.size() - head;
    for (int i = 0; i < (pieces == 1 ? 1 : 2); i++) {
      size_t n = pieces == 1 || i == 1 ? left : left / 2;
      struct mbuf *d = m_getone(M_NOWAIT, MT_DATA);
      if (n > MLEN) m_addclust(d, M_NOWAIT);
      memcpy(mtod(d, uint8_t *), b.data() + at, n);
      d->m_len = static_cast<int>(n);
      last->m_next = d;
      last = d;
      at += n;
      left -= n;
    }
    m->m_pkthdr.len = static_cast<int>(b.size());
    return m;
  }
  static std::vector<uint8_t> datagram(size_t len) {
    std::vector<uint8_t> b(20 + len, 0x5a);
    b[0] = 0x45, b[2] = static_cast<uint8_t>((20 + len) >> 8), b[3] = static_cast<uint8_t>(20 + len), b[8] = 64;
    b[9] = 17;
    return b;
  }
};

esp_path &path() {
  static esp_path p;
  return p;
}

void BM_esp_packet(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const int pieces = static_cast<int>(state.range(1));
  const bool out = state.range(2) != 0;
  esp_path &p = path();
  const std::vector<uint8_t> dgram = esp_path::datagram(len);
  // One packet as output sends it, for the input runs.
  struct mbuf *m = esp_path::chain(dgram, 20, 1);
  if (ipsec4_output(&m, nullptr, p.out) != 0) abort();
  std::vector<uint8_t> wire(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, wire.data());
  m_freem(m);
  const unsigned sunk0 = sunk;
  for (auto _ : state) {
    if (out) {
      m = esp_path::chain(dgram, 20, pieces);
      if (ipsec4_output(&m, nullptr, p.out) != 0) abort();
      m_freem(m);
    } else {
      p.in->sa_rpl.count = 0;  // no window: every copy is new
      esp4_input(esp_path::chain(wire, 20 + 8 + 8, pieces), 20);
    }
  }
  if (!out && sunk - sunk0 != state.iterations()) abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

}  // namespace

// Groups by size, layout and direction, so each kernel run meets its own
// baseline: the transforms alone (3des_sha1_*, aesctr_sha1_*) and whole
// packets through ESP output and input (esp_3des_sha1_*).
#define ESP_GROUP(len, pieces, enc, tag)                                                                     \
  BENCHMARK(BM_kernel_3des)->Name("3des_sha1_" tag "/kernel")->Args({len, pieces, enc})->UseRealTime();       \
  BENCHMARK(BM_evp_3des)->Name("3des_sha1_" tag "/evp_flat")->Args({len, pieces, enc})->UseRealTime();        \
  BENCHMARK(BM_esp_packet)->Name("esp_3des_sha1_" tag "/kernel")->Args({len, pieces, enc})->UseRealTime();   \
  BENCHMARK(BM_evp_3des)->Name("esp_3des_sha1_" tag "/evp_flat")->Args({len, pieces, enc})->UseRealTime();    \
  BENCHMARK(BM_kernel_ctr)->Name("aesctr_sha1_" tag "/kernel")->Args({len, pieces, enc})->UseRealTime();      \
  BENCHMARK(BM_evp_ctr)->Name("aesctr_sha1_" tag "/evp_flat")->Args({len, pieces, enc})->UseRealTime();
ESP_GROUP(64, 1, 1, "out_64x1")
ESP_GROUP(64, 3, 1, "out_64x3")
ESP_GROUP(1504, 1, 1, "out_1504x1")
ESP_GROUP(1504, 3, 1, "out_1504x3")
ESP_GROUP(64, 1, 0, "in_64x1")
ESP_GROUP(64, 3, 0, "in_64x3")
ESP_GROUP(1504, 1, 0, "in_1504x1")
ESP_GROUP(1504, 3, 0, "in_1504x3")
BENCHMARK(BM_replay_kernel)->Name("replay_window/kernel")->UseRealTime();
BENCHMARK(BM_replay_set)->Name("replay_window/std_set")->UseRealTime();

HALVERN_BENCH_MAIN()
