// Fuzz target for AH and ESP input: received IPv4 and IPv6 packets for
// inbound SAs of every authentication and cipher row (a replay window on
// each), in chains cut where the input says.
//
// Input: byte 0 and byte 1 are the lengths of the first two buffers of the
// chain (0 for an empty buffer), the rest is the packet from its IP header
// on; its version picks IPv4 or IPv6 input. IPv4 input pulls the header
// up first, as IPv4 input does; the IPv6 header chain takes what it is
// given. The seeds are packets that the
// outbound twins of the SAs sent, which mutations then damage in their
// headers, lengths, pads and ICVs.
//
// Checked: no sanitizer report; every packet consumed once (no buffer left
// after a packet, none freed twice); an SA's replay state moves only when a
// packet authenticated.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds and seeded mutations of each, for ctest.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sadb.h"
#include "netkey/ipsec_xform.h"
#include "crypto/esp_core.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {
unsigned delivered;  // packets an upper layer took
void take(struct mbuf *m, int) {
  delivered++;
  m_freem(m);
}
}  // namespace

extern "C" {
int __wrap_halvern_printf(const char *fmt, ...) {
  if (getenv("FUZZ_DEBUG") == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}
int __wrap_netisr_queue(int, struct mbuf *m) {
  take(m, 0);
  return 0;
}
}

namespace {

struct row {
  uint8_t proto;
  uint16_t ealg, aalg;
  uint8_t eklen, aklen;
};
const row kRows[] = {
    {50, SADB_EALG_DESCBC, SADB_AALG_MD5HMAC, 8, 16},       {50, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20},
    {50, SADB_EALG_BLOWFISHCBC, SADB_AALG_SHA2_256, 16, 32}, {50, SADB_EALG_CAST128CBC, SADB_AALG_RIPEMD160HMAC, 10, 20},
    {50, SADB_EALG_RC5CBC, SADB_AALG_AES_XCBC_MAC, 16, 16},  {50, SADB_EALG_3DESCBC, SADB_X_AALG_NULL, 24, 0},
    {50, 0, SADB_AALG_SHA2_384, 0, 48},                      {50, 0, 0, 0, 0},
    {51, 0, SADB_AALG_SHA1HMAC, 0, 20},                      {51, 0, SADB_AALG_SHA2_512, 0, 64},
    {51, 0, SADB_X_AALG_MD5, 0, 16},                         {51, 0, SADB_X_AALG_SHA, 0, 20},
    {51, 0, SADB_AALG_MD5HMAC, 0, 16},                       {51, 0, SADB_AALG_AES_XCBC_MAC, 0, 16},
};
constexpr size_t kN = sizeof kRows / sizeof kRows[0];
struct ipsec_sa *in_sa[kN], *out_sa[kN];

std::vector<uint8_t> key_block(uint16_t alg, size_t n, uint8_t seed) {
  std::vector<uint8_t> b(4 + n);
  uint16_t bits = static_cast<uint16_t>(8 * n);
  memcpy(b.data(), &alg, 2);
  memcpy(b.data() + 2, &bits, 2);
  for (size_t i = 0; i < n; i++) b[4 + i] = static_cast<uint8_t>(seed + 13 * i);
  return b;
}

struct ipsec_sa *add(const row &r, uint32_t spi, uint16_t dir, uint16_t index) {
  uint8_t local[8] = {8, 2}, remote[8] = {8, 2};
  std::vector<uint8_t> e = key_block(r.ealg, r.eklen, 0x21), a = key_block(r.aalg, r.aklen, 0x43);
  struct sadb_request q = {};
  q.type = SADB_TYPE_MANUAL;
  q.mode = SADB_MODE_TRANSPORT;
  q.dir = dir;
  q.proto = r.proto;
  q.spi = spi;
  q.af = 2;
  q.replay = dir == SADB_DIR_IN ? 4 : 0;
  q.local = local;
  q.remote = remote;
  if (r.eklen > 0) q.enc = e.data();
  if (r.aalg != 0) q.auth = a.data();
  char name[16];
  snprintf(name, sizeof name, "f%u", index);
  struct ipsec_sa *sa = nullptr;
  if (ipsec_sadb_request(SADB_OP_ADD, index, static_cast<uint32_t>(strlen(name)), name, &q, &sa) != 0) abort();
  if (ipsec_sadb_request(SADB_OP_GET, index, 0, "", &q, &sa) != 0) abort();
  return sa;
}

void start() {
  static bool done;
  if (done) return;
  done = true;
  mbuf_zones_start();
  inet_start();
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_ipsec_ifstate_init(nullptr);
  ipsec_sadb_init(nullptr);
  ipsec_module_load();
  ipsec_debug = 1;
  ipsec_debug_level = 7;  // every message is built
  for (struct protosw &p : inetsw)
    if (p.pr_input != nullptr && p.pr_input != ah4_input && p.pr_input != esp4_input) p.pr_input = take;
  for (size_t i = 0; i < kN; i++) {
    in_sa[i] = add(kRows[i], 0x100 + static_cast<uint32_t>(i), SADB_DIR_IN, static_cast<uint16_t>(1 + 2 * i));
    out_sa[i] = add(kRows[i], 0x100 + static_cast<uint32_t>(i), SADB_DIR_OUT, static_cast<uint16_t>(2 + 2 * i));
  }
}

uint64_t authenticated() {
  return ipsecstat.in_espauthsucc + ipsecstat.in_ahauthsucc + ipsec6stat.in_espauthsucc +
         ipsec6stat.in_ahauthsucc;
}
uint64_t windows() {
  uint64_t n = 0;
  for (struct ipsec_sa *sa : in_sa) n += sa->sa_rpl.count + sa->sa_rpl.lastseq;
  return n;
}

// A chain over the bytes, its first buffers cut at c1 and c2.
struct mbuf *chain(const uint8_t *p, size_t n, size_t c1, size_t c2) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) abort();
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  size_t cuts[2] = {c1 < n ? c1 : n, 0};
  cuts[1] = c2 < n - cuts[0] ? c2 : n - cuts[0];
  size_t at = 0;
  struct mbuf *last = m;
  for (int i = 0; i < 2; i++) {
    if (cuts[i] > MHDRLEN) cuts[i] = MHDRLEN;
    struct mbuf *b = i == 0 ? m : m_getone(M_NOWAIT, MT_DATA);
    if (b == nullptr) abort();
    memcpy(mtod(b, uint8_t *), p + at, cuts[i]);
    b->m_len = static_cast<int>(cuts[i]);
    at += cuts[i];
    if (i > 0) last->m_next = b;
    last = b;
  }
  m->m_pkthdr.len = static_cast<int>(at);
  if (at < n && m_append(m, static_cast<int>(n - at), p + at) != 1) abort();
  m->m_pkthdr.len = static_cast<int>(n);
  return m;
}

void run(const uint8_t *data, size_t size) {
  if (size < 2 + 20 || size > 4096) return;
  const uint8_t *pkt = data + 2;
  const size_t n = size - 2;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const uint64_t auth0 = authenticated(), win0 = windows();
  struct mbuf *m = chain(pkt, n, data[0], data[1]);
  if ((pkt[0] >> 4) == 6 && n >= 40) {
    int off = 40;
    int nxt = pkt[6] == 51 ? ah6_input(&m, &off, 51) : esp6_input(&m, &off, 50);
    if (m != nullptr) {
      if (nxt >= IP6_PROTO_DONE) {
        fprintf(stderr, "ipsec_input_fuzz: a packet kept after %d\n", nxt);
        abort();
      }
      take(m, off);
    }
  } else {
    const int hlen = (pkt[0] & 0x0f) * 4;
    // IPv4 input hands the protocols a packet whose header it pulled up.
    if (hlen < 20 || static_cast<size_t>(hlen) > n || (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr)) {
      if (m != nullptr) m_freem(m);
    } else if (pkt[9] == 51) {
      ah4_input(m, hlen);
    } else {
      esp4_input(m, hlen);
    }
  }
  if (uma_zone_in_use(zone_mbuf) != before) {
    fprintf(stderr, "ipsec_input_fuzz: a packet was not consumed\n");
    abort();
  }
  if (windows() != win0 && authenticated() == auth0) {
    fprintf(stderr, "ipsec_input_fuzz: a replay window moved without an authenticated packet\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  start();
  // Fresh windows, so that a damaged copy of a seed reaches the ICV and
  // the decryption instead of stopping as a replay.
  for (struct ipsec_sa *sa : in_sa) {
    sa->sa_rpl.count = sa->sa_rpl.lastseq = 0;
    memset(sa->sa_rpl.bitmap, 0, sa->sa_replay);
  }
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {

fuzz::Input take_bytes(struct mbuf *m, uint8_t c1, uint8_t c2) {
  fuzz::Input b = {c1, c2};
  b.resize(2 + static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data() + 2);
  m_freem(m);
  return b;
}

struct mbuf *datagram(bool v6) {
  const size_t data = 37;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  const int hlen = v6 ? 40 : 20;
  uint8_t *h = mtod(m, uint8_t *);
  memset(h, 0, static_cast<size_t>(hlen));
  if (v6) {
    h[0] = 0x60, h[5] = data, h[6] = 17, h[7] = 64, h[8] = 0x20, h[23] = 1, h[24] = 0x20, h[39] = 2;
  } else {
    h[0] = 0x45, h[3] = static_cast<uint8_t>(20 + data), h[8] = 64, h[9] = 17, h[12] = 10, h[15] = 1;
    h[16] = 10, h[19] = 2;
  }
  m->m_len = hlen;
  m->m_pkthdr.len = hlen;
  struct mbuf *d = m_getone(M_NOWAIT, MT_DATA);
  for (size_t i = 0; i < data; i++) mtod(d, uint8_t *)[i] = static_cast<uint8_t>(i * 3);
  d->m_len = static_cast<int>(data);
  m->m_next = d;
  m->m_pkthdr.len += static_cast<int>(data);
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  // ipsec_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  start();
  std::vector<fuzz::Input> seeds;
  for (size_t i = 0; i < kN; i++) {
    for (int k = 0; k < 2; k++) {
      struct mbuf *m = datagram(false);
      if (ipsec4_output(&m, nullptr, out_sa[i]) == 0) seeds.push_back(take_bytes(m, k ? 3 : 200, k ? 0 : 200));
      m = datagram(true);
      if (ipsec6_output_trans(&m, mtod(m, uint8_t *) + 6, m, out_sa[i], 0) == 0)
        seeds.push_back(take_bytes(m, k ? 70 : 200, k ? 5 : 200));
    }
  }
  if (seeds.size() != 4 * kN) {
    fprintf(stderr, "ipsec_input_fuzz: %zu seeds, not %zu\n", seeds.size(), 4 * kN);
    return 1;
  }
  // The seeds first as they are: each is delivered once; every later copy
  // of one is a replay.
  for (int pass = 0; pass < 2; pass++)
    for (const fuzz::Input &s : seeds) run(s.data(), s.size());
  // The second pass: SAs with an ICV refuse the copies as replays; the
  // others have no window to check.
  size_t checked = 0;
  for (const row &r : kRows) checked += r.aalg != 0 && r.aalg != SADB_X_AALG_NULL;
  const uint64_t replays =
      ipsecstat.in_espreplay + ipsecstat.in_ahreplay + ipsec6stat.in_espreplay + ipsec6stat.in_ahreplay;
  if (delivered != 4 * kN + 4 * (kN - checked) || replays != 4 * checked) {
    fprintf(stderr, "ipsec_input_fuzz: %u of %zu good packets delivered, or a replay taken\n", delivered, 4 * kN);
    return 1;
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("ipsec_input_fuzz: %u inputs, %u delivered\n", rounds, delivered);
  return 0;
}
#endif
