// Fuzz target for what key sockets read from key managers: messages of
// both classes (key-engine and key-chain) written to a key socket.
//
// Input: byte 0 picks the writer (bit 0: the second of three sockets, the
// first being promiscuous), whether the header's version, length field and
// class are forced to a well-formed message's (bit 1), and which class
// (bit 2: key chain), and whether the chain "fz", which every input finds,
// holds an element of id 5 from time 100 (bit 3). The rest is the message.
//
// Every message and reply is consumed: once the sockets' buffers are
// flushed no buffer is left, and once the policies and every key chain
// are flushed, the SAs flushed with their heads and pending ACQUIREs
// aged out, and the registrations dropped, the "mkey" memory type holds
// what it held before.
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
#include "mbuf/mbuf_zones.h"
#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "netkey/keydb.h"
#include "sys/domain.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "vm/uma_int.h"

extern "C" uma_zone_t socket_zone;
extern struct mtx dom_mtx;

namespace {

fuzz::input_log input_log("pfkey_fuzz");
[[noreturn]] void die(const char *what) { input_log.fail(what); }

struct mtx cred_mtx;
struct uidinfo uid_info;
struct ucred cred;
struct socket *socks[3];
uint32_t replies;

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust); }

void set_up() {
  mbuf_zones_start();
  if (socket_zone == nullptr)
    socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  if (maxsockets < 64) maxsockets = 64;
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  mtx_init(&cred_mtx, "cred", nullptr, MTX_DEF);
  uid_info.ui_ref = 1;
  uid_info.ui_mtxp = &cred_mtx;
  cred.cr_ref = 1;
  cred.cr_mtxp = &cred_mtx;
  cred.cr_uidinfo = &uid_info;
  if (!mtx_initialized(&dom_mtx)) mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
  if (domain_init_status < DOMAIN_INIT_STARTED) domain_init_status = DOMAIN_INIT_STARTED;
  net_add_domain(&keydomain);
  raw_init();
  key_init();
  for (struct socket *&so : socks)
    if (socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, &cred, nullptr) != 0) die("no key socket");
  static_cast<struct keycb *>(socks[0]->so_pcb)->kp_promisc = 1;
  // A message too long for a header buffer is parsed from a cluster of
  // the packet zone, whose cache takes its clusters on first use: that
  // happens here, before any input is measured.
  m_freem(m_getclust(M_WAITOK, MT_DATA, M_PKTHDR));
}

void flush_sockets() {
  for (struct socket *so : socks) {
    SOCKBUF_LOCK(&so->so_rcv);
    for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) replies++;
    sbflush_locked(&so->so_rcv);
    SOCKBUF_UNLOCK(&so->so_rcv);
  }
}

int write(struct socket *so, const std::vector<uint8_t> &b) {
  struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
  if (m == nullptr) return ENOBUFS;
  m->m_pkthdr.len = static_cast<int>(b.size());
  return key_output(m, so);
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return;
  input_log.set(data, size);
  const uint8_t ctl = data[0];
  std::vector<uint8_t> b(data + 1, data + size);
  const int64_t before = held();
  const int64_t mem = kmem::bytes(M_SECA);
  if ((ctl & 2) && b.size() >= 24) {
    b.resize(b.size() / 8 * 8);
    b[0] = 2;
    const uint16_t len = static_cast<uint16_t>(b.size() / 8);
    memcpy(&b[4], &len, 2);
    const uint32_t keytype = (ctl & 4) ? 2 : 1;
    memcpy(&b[16], &keytype, 4);
  }
  // The seeds' chain is there for the element operations to reach.
  if (keychain_add("fz", 2, 30, nullptr) != 0) die("no chain");
  if (ctl & 8) {
    const uint8_t key[3] = {1, 2, 3};
    struct keychain *kc = nullptr;
    (void)keychain_get(reinterpret_cast<const uint8_t *>("fz"), 2, &kc);
    (void)keychain_elem_add_single(kc, 5, 100, key, 3, nullptr);
  }
  (void)write(socks[ctl & 1], b);
  // Final flushes of the policies and of every chain give back what they
  // took.
  const std::vector<uint8_t> spdflush = {2, SADB_X_SPDFLUSH, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  if (write(socks[2], spdflush) != 0) die("a policy flush failed");
  const std::vector<uint8_t> saflush = {2, SADB_FLUSH, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  if (write(socks[2], saflush) != 0) die("an SA flush failed");
  key_sad_timehandler(time_second);                 // the flushed heads go
  key_acq_timehandler(time_second + (1ll << 40));  // and every pending ACQUIRE
  flush_sockets();
  (void)keychain_flush();
  for (struct socket *so : socks) key_freereg(so);
  if (held() != before) die("a message or reply was not consumed");
  if (kmem::bytes(M_SECA) != mem) die("key memory left after a flush");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_up();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto engine = [](uint8_t type, uint8_t satype, std::vector<uint8_t> exts) {
    fuzz::Input r = {2, 2, type, 0, satype, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    r.insert(r.end(), exts.begin(), exts.end());
    return r;
  };
  auto chain = [](uint32_t op, size_t size, std::vector<uint8_t> tail) {
    fuzz::Input r(1 + size, 0);
    r[0] = 2 | 4;
    memcpy(&r[1 + 24], &op, 4);
    memcpy(&r[1 + 36], "fz", 2);
    for (size_t i = 0; i < tail.size() && 1 + 78 + i < r.size(); i++) r[1 + 78 + i] = tail[i];
    return r;
  };
  seeds.push_back(engine(SADB_FLUSH, 0, {}));
  seeds.push_back(engine(SADB_X_PROMISC, 1, {}));
  seeds.push_back(engine(SADB_REGISTER, 3, {}));
  seeds.push_back(engine(SADB_X_PROMISC, 0, {2, 0, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Two IPv4 addresses.
  seeds.push_back(engine(SADB_GET, 3,
                         {3, 0, 5, 0, 255, 32, 0, 0, 16, 2, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                          3, 0, 6, 0, 255, 32, 0, 0, 16, 2, 0, 0, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Policy add, update and delete over 10.0.0.1 to 10.0.0.2 with one
  // unique ESP request.
  const std::vector<uint8_t> addrs = {3, 0, 5, 0, 255, 32, 0, 0, 16, 2, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                      3, 0, 6, 0, 255, 32, 0, 0, 16, 2, 0, 0, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> pol = addrs;
  pol.insert(pol.end(), {3, 0, 18, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 50, 0, 1, 3, 0, 0});
  for (uint8_t t : {SADB_X_SPDADD, SADB_X_SPDUPDATE, SADB_X_SPDDELETE, SADB_X_SPDSETIDX})
    seeds.push_back(engine(t, 0, pol));
  seeds.push_back(engine(SADB_X_SPDGET, 0, {2, 0, 18, 0, 1, 0, 2, 0, 0, 0x40, 0, 0, 0, 0, 0, 0}));
  seeds.push_back(engine(SADB_X_SPDDUMP, 0, {}));
  // SA messages of SA type 11 over the same addresses: an SA extension
  // of SPI 179, TCP-MD5 and the name "t", and a 4-byte key or a key that
  // names the chain "fz".
  auto sa_ext = [](uint8_t auth) {
    std::vector<uint8_t> e(144, 0);
    e[0] = 18;
    e[2] = 1;
    e[7] = 179;
    e[10] = auth;
    e[12] = 1;  // no replay state
    e[16] = 't';
    return e;
  };
  std::vector<uint8_t> md5 = sa_ext(252);
  md5.insert(md5.end(), addrs.begin(), addrs.end());
  std::vector<uint8_t> with_key = md5;
  with_key.insert(with_key.end(), {2, 0, 8, 0, 32, 0, 0, 0, 'k', 'e', 'y', '!', 0, 0, 0, 0});
  for (uint8_t t : {SADB_ADD, SADB_UPDATE, SADB_GET, SADB_DELETE}) seeds.push_back(engine(t, 11, with_key));
  std::vector<uint8_t> chained = sa_ext(3);
  chained.insert(chained.end(), addrs.begin(), addrs.end());
  chained.insert(chained.end(), {2, 0, 8, 0, 16, 0, 0, 0, 'f', 'z', 0, 0, 0, 0, 0, 0});
  fuzz::Input kind2 = engine(SADB_ADD, 11, chained);
  kind2[1 + 20] = 2;
  seeds.push_back(kind2);
  seeds.push_back(engine(SADB_GETSPI, 11, addrs));
  std::vector<uint8_t> range = addrs;
  range.insert(range.end(), {2, 0, 16, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0});
  seeds.push_back(engine(SADB_GETSPI, 2, range));
  seeds.push_back(engine(SADB_DELETE, 11, addrs));
  std::vector<uint8_t> prop = addrs;
  prop.insert(prop.end(), {1, 0, 13, 0, 32, 0, 0, 0});
  seeds.push_back(engine(SADB_ACQUIRE, 2, prop));
  seeds.push_back(engine(SADB_ACQUIRE, 2, {}));
  seeds.push_back(engine(SADB_DUMP, 0, {}));
  seeds.push_back(chain(KEYCHAIN_OP_ADD, 80, {}));
  fuzz::Input elems = chain(KEYCHAIN_OP_ELEM_ADD, 96, {0, 0, 1, 0, 100, 0, 0, 0, 5, 5, 1, 2, 3, 4, 5});
  seeds.push_back(elems);
  fuzz::Input get = chain(KEYCHAIN_OP_ELEM_GET, 88, {5});
  get[0] |= 8;
  seeds.push_back(get);
  fuzz::Input dump = chain(KEYCHAIN_OP_GET, 80, {});
  dump[0] |= 8;
  seeds.push_back(dump);
  seeds.push_back(chain(KEYCHAIN_OP_GET_NEXT, 80, {}));
  seeds.push_back(chain(KEYCHAIN_OP_ELEM_DELETE, 88, {1, 2}));
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("pfkey_fuzz: %u inputs, %u replies\n", rounds, replies);
  return 0;
}
#endif
