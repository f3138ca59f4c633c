// Signed TCP segments: MD5 digests and key-chain MACs against libcrypto's
// own HMAC, CMAC and MD5 computed apart over the bytes RFC 2385 and the
// key-chain option name, the receive policy with its log lines and their
// limiter, the time window of chain keys, segments a connection sends
// under its SA, and the SA references a connection holds.

#include <gtest/gtest.h>

#include <openssl/cmac.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netkey/ah_core.h"
#include "netkey/keydb.h"
#include "support/key_sa_fill.h"
#include "support/keychain_fill.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/qrv_ratelimit.h"
#include "sys/syslog.h"
#include "sys/time.h"
#include "tcp_conn.h"

// The kernel's wipes, recorded by size while a case asks.
bool g_record_wipes;
std::vector<size_t> g_wipes;
extern "C" void __real_OPENSSL_cleanse(void *ptr, size_t len);
extern "C" void __wrap_OPENSSL_cleanse(void *ptr, size_t len) {
  if (g_record_wipes) g_wipes.push_back(len);
  __real_OPENSSL_cleanse(ptr, len);
}

namespace {

using tcpt::Bytes;
using tcpt::kOwn;
using tcpt::kPeer;

constexpr uint16_t kLport = 5000, kFport = 179;
constexpr uint32_t kNow = 2000000000u;
const Bytes kMd5Key = {'b', 'g', 'p', '-', 's', 'e', 'c', 'r', 'e', 't'};
const Bytes kChainKey16 = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// A segment as it travels: a 20-byte IPv4 header, the TCP header with its
// options, the data; network order throughout.
Bytes wire(const uint8_t src[4], const uint8_t dst[4], uint16_t sport, uint16_t dport, const Bytes &opts,
           const Bytes &data) {
  Bytes b(20 + 20 + opts.size() + data.size());
  b[0] = 0x45;
  b[8] = 64;
  b[9] = 6;
  memcpy(&b[12], src, 4);
  memcpy(&b[16], dst, 4);
  uint8_t *th = &b[20];
  th[0] = static_cast<uint8_t>(sport >> 8), th[1] = static_cast<uint8_t>(sport);
  th[2] = static_cast<uint8_t>(dport >> 8), th[3] = static_cast<uint8_t>(dport);
  const uint8_t numbers[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  memcpy(th + 4, numbers, 8);
  th[12] = static_cast<uint8_t>((20 + opts.size()) / 4 << 4);
  th[13] = TH_ACK | TH_PUSH;
  th[14] = 0x40, th[15] = 0x00;  // window
  th[16] = 0xbe, th[17] = 0xef;  // a checksum no digest may cover
  th[18] = 0x00, th[19] = 0x07;  // urgent pointer
  memcpy(th + 20, opts.data(), opts.size());
  memcpy(th + 20 + opts.size(), data.data(), data.size());
  return b;
}

// The bytes cut into buffers at the given offsets.
struct mbuf *chain_of(const Bytes &b, std::vector<size_t> cuts) {
  cuts.push_back(b.size());
  struct mbuf *head = nullptr, **tail = &head;
  size_t at = 0;
  for (size_t cut : cuts) {
    const int flags = head == nullptr ? M_PKTHDR : 0;
    struct mbuf *m = m_getclust(M_WAITOK, MT_DATA, flags);
    m->m_len = static_cast<int>(cut - at);
    memcpy(mtod(m, uint8_t *), b.data() + at, cut - at);
    at = cut;
    *tail = m;
    tail = &m->m_next;
  }
  head->m_pkthdr.len = static_cast<int>(b.size());
  return head;
}

Bytes bytes_of(const struct mbuf *m) {
  Bytes b;
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, const uint8_t *), mtod(m, const uint8_t *) + m->m_len);
  return b;
}

// What the digest of each scheme covers, built apart from the kernel: the
// pseudo-header, the TCP header with its checksum zeroed (MD5: the 20 fixed
// bytes; key chain: the options too, MAC zeroed by the caller), the data.
Bytes covered(const Bytes &seg, bool with_options) {
  const size_t thlen = (seg[32] >> 4) * 4u, tcplen = seg.size() - 20;
  Bytes c(seg.begin() + 12, seg.begin() + 20);
  c.insert(c.end(), {0, 6, static_cast<uint8_t>(tcplen >> 8), static_cast<uint8_t>(tcplen)});
  Bytes th(seg.begin() + 20, seg.begin() + 20 + (with_options ? thlen : 20));
  th[16] = th[17] = 0;
  c.insert(c.end(), th.begin(), th.end());
  c.insert(c.end(), seg.begin() + 20 + static_cast<long>(thlen), seg.end());
  return c;
}

Bytes md5_ref(Bytes in, const Bytes &key) {
  in.insert(in.end(), key.begin(), key.end());
  Bytes out(16);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes hmac_ref(const Bytes &in, const Bytes &key) {
  Bytes out(20);
  unsigned n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), out.data(), &n);
  out.resize(12);
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes cmac_ref(const Bytes &in, const Bytes &key) {
  Bytes out(16);
  size_t n = 0;
  CMAC_CTX *c = CMAC_CTX_new();
  CMAC_Init(c, key.data(), key.size(), EVP_aes_128_cbc(), nullptr);
  CMAC_Update(c, in.data(), in.size());
  CMAC_Final(c, out.data(), &n);
  CMAC_CTX_free(c);
  out.resize(12);
  return out;
}
#pragma GCC diagnostic pop

// Turns the header's numbers to host order, as TCP input leaves them.
void to_host_order(struct tcphdr *th) {
  th->th_seq = ntohl(th->th_seq);
  th->th_ack = ntohl(th->th_ack);
  th->th_win = ntohs(th->th_win);
  th->th_urp = ntohs(th->th_urp);
}

// A received segment ready for the policy: parsed options, host-order
// numbers; the chain is freed with the record.
struct received {
  struct mbuf *m;
  struct tcpopt to = {};
  struct ip *ip() const { return mtod(m, struct ip *); }
  struct tcphdr *th() const { return reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20); }
  int tcplen() const { return m->m_pkthdr.len - 20; }
  int dataoff() const { return 20 + tcp_hdrlen(th()); }
  explicit received(const Bytes &seg) : m(chain_of(seg, cuts(seg))) {
    tcp_dooptions(&to, reinterpret_cast<uint8_t *>(th() + 1), tcp_hdrlen(th()) - 20, 0);
    to_host_order(th());
  }
  ~received() { m_freem(m); }
  // The header in one buffer, the data in two when there is enough.
  static std::vector<size_t> cuts(const Bytes &seg) {
    const size_t hdrs = 20 + (seg[32] >> 4) * 4u;
    if (seg.size() < hdrs + 4) return {};
    return {hdrs, seg.size() - 3};
  }
  int auth_ok(uint32_t tflags, struct secasvar *sa) {
    return tcp_auth_ok(m, ip(), th(), &to, tcplen(), dataoff(), tflags, to.to_flags, sa);
  }
};

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto &[pri, text] : kmem::log())
    if (pri == LOG_WARNING) out.push_back(text);
  return out;
}

// A quiet period long enough to fill the limiter's bucket.
void quiet_log() {
  struct timeval tv;
  microtime(&tv);
  tcp_auth_log_limit.last = {static_cast<int32_t>(tv.tv_sec - 100), static_cast<int32_t>(tv.tv_usec)};
  tcp_auth_log_limit.credit = 0;
}

class tcp_sig : public tcpt::tcp_test {
 protected:
  void SetUp() override {
    tcp_test::SetUp();
    kmem::log().clear();
    saved_time_ = time_second;
    time_second = kNow;
    quiet_log();
  }
  void TearDown() override {
    for (struct secasvar *sa : sas_) key_sa_remove(sa);
    kcfill::clear();
    time_second = saved_time_;
    tcp_test::TearDown();
  }

  // An SA towards the peer under a port, in the connection's table.
  struct secasvar *install(int kind, int alg, const Bytes &key, uint16_t spi = kFport,
                           const char *table = "default") {
    struct key_sa_tmpl t = {};
    t.kind = static_cast<uint8_t>(kind);
    t.alg_auth = static_cast<uint8_t>(alg);
    t.af = 2;
    t.proto = 6;
    t.spi = spi;
    memcpy(t.dst, kPeer, 4);
    strncpy(t.rtb_name, table, sizeof t.rtb_name - 1);
    struct sadb_akey k = {};
    k.sadb_key_bits = static_cast<uint16_t>(8 * key.size());
    memcpy(k.sadb_key_data, key.data(), key.size());
    t.key_auth = &k;
    struct secasvar *sa = key_sa_install(&t);
    sas_.push_back(sa);
    return sa;
  }
  struct secasvar *md5_sa() { return install(0, SADB_AALG_TCPMD5, kMd5Key); }
  // A chain "peers" of tolerance 30 with keys 7 (from kNow - 100) and 9
  // (from kNow + 1000), and its SA.
  struct secasvar *chain_sa(int alg) {
    struct keychain *c = kcfill::chain("peers", 30);
    (void)kcfill::key(c, 7, kNow - 100, kChainKey16.data(), 16);
    (void)kcfill::key(c, 9, kNow + 1000, kChainKey16.data(), 16);
    const Bytes name = {'p', 'e', 'e', 'r', 's'};
    return install(SADB_KIND_KEYCHAIN, alg, name);
  }

  // The pending ACK of the connection, sent under its lock: what went out.
  static std::vector<tcpt::segment> send_ack(struct tcpcb *tp, int want = 0) {
    mtx_guard g(&tp->inpcb->mtx);
    tp->flags |= TCB_ACKNOW;
    EXPECT_EQ(tcp_output(tp), want);
    return tcpt::sent();
  }

  // A connection that found its SA as connect finds it.
  struct tcpcb *signed_conn() {
    struct tcpcb *tp = conn(TCPS_ESTABLISHED, kLport, kFport);
    struct inpcb *inp = tp->inpcb;
    mtx_guard g(&inp->mtx);
    (void)tcp_getkey(tp, &inp->local_addr.ipa_v4, &inp->foreign_addr.ipa_v4, inp->local_port, inp->foreign_port,
                     1);
    return tp;
  }

  std::vector<struct secasvar *> sas_;
  time_t saved_time_ = 0;
};

const Bytes kData = [] {
  Bytes d(1448);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}();

const Bytes kMd5Opt = {1, 1, 19, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
Bytes chain_opt(uint8_t keyid) {
  Bytes o = {1, 101, 15, keyid};
  o.resize(16);
  return o;
}

TEST_F(tcp_sig, AnMd5DigestIsRfc2385sOverTheFixedHeaderDataAndKey) {
  struct secasvar *sa = md5_sa();
  // Timestamps ahead of the signature: the MD5 digest covers no option.
  Bytes opts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  opts.insert(opts.end(), kMd5Opt.begin(), kMd5Opt.end());
  const Bytes seg = wire(kOwn, kPeer, kLport, kFport, opts, kData);
  for (std::vector<size_t> cuts : {std::vector<size_t>{40, 100}, {72, 73}, {40, 40 + 32 + 1447}}) {
    SCOPED_TRACE(cuts[1]);
    struct mbuf *m = chain_of(seg, cuts);
    auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20);
    uint8_t *area = reinterpret_cast<uint8_t *>(th + 1) + 16;
    tcp_compute_digest(m, mtod(m, void *), th, static_cast<int>(seg.size() - 20), 20 + 52, area, sa, nullptr);
    Bytes got(area, area + 16);
    EXPECT_EQ(got, md5_ref(covered(seg, false), kMd5Key));
    m_freem(m);
  }
}

TEST_F(tcp_sig, AnMd5SaAddedWithoutAKeyHashesAnEmptyKey) {
  struct key_sa_tmpl t = {};
  t.alg_auth = SADB_AALG_TCPMD5;
  t.af = 2;
  t.proto = 6;
  t.spi = kFport;
  memcpy(t.dst, kPeer, 4);
  strncpy(t.rtb_name, "default", sizeof t.rtb_name - 1);
  struct secasvar *sa = key_sa_install(&t);
  ASSERT_NE(sa, nullptr);
  sas_.push_back(sa);
  ASSERT_EQ(sa->key_auth, nullptr);
  const Bytes seg = wire(kOwn, kPeer, kLport, kFport, kMd5Opt, kData);
  struct mbuf *m = chain_of(seg, {40, 100});
  auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20);
  uint8_t *area = reinterpret_cast<uint8_t *>(th + 1) + 4;
  tcp_compute_digest(m, mtod(m, void *), th, static_cast<int>(seg.size() - 20), 20 + 40, area, sa, nullptr);
  EXPECT_EQ(Bytes(area, area + 16), md5_ref(covered(seg, false), Bytes{}));
  m_freem(m);
}

TEST_F(tcp_sig, KeyChainMacsAreHmacSha1AndAesCmacOverTheHeaderWithItsOptions) {
  struct row {
    int alg;
    Bytes (*ref)(const Bytes &, const Bytes &);
  } rows[] = {{SADB_AALG_SHA1HMAC, hmac_ref}, {SADB_AALG_AES_CMAC, cmac_ref}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.alg);
    struct secasvar *sa = chain_sa(r.alg);
    struct keychain_elem *elem = nullptr;
    ASSERT_EQ(tcp_signature_len(sa, &elem), 16);
    ASSERT_NE(elem, nullptr);
    EXPECT_EQ(elem->id, 7) << "the key started last before now";
    for (const Bytes &data : {kData, Bytes{}, Bytes(13, 0xaa)}) {
      const Bytes seg = wire(kOwn, kPeer, kLport, kFport, chain_opt(7), data);
      struct mbuf *m = chain_of(seg, {40, 56 + data.size() / 2});
      auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20);
      // The options lie in the second buffer, as a response's may.
      tcp_signature_put(mtod(m->m_next, uint8_t *), sa, elem, m, mtod(m, void *), th,
                        static_cast<int>(seg.size() - 20), 56);
      const Bytes got = bytes_of(m);
      EXPECT_EQ(Bytes(got.begin() + 40, got.begin() + 44), (Bytes{1, 101, 15, 7}));
      EXPECT_EQ(Bytes(got.begin() + 44, got.begin() + 56), r.ref(covered(seg, true), kChainKey16));
      m_freem(m);
    }
    key_sa_remove(sa);
    sas_.clear();
    kcfill::clear();
  }
}

TEST_F(tcp_sig, ThePolicyAcceptsWhatItExpectsAndLogsEachRefusal) {
  struct secasvar *md5 = md5_sa();
  struct secasvar *chain = chain_sa(SADB_AALG_SHA1HMAC);
  // A signed segment of each kind as the peer sends it.
  auto signed_by = [&](struct secasvar *sa, const Bytes &opts, bool corrupt) {
    Bytes seg = wire(kPeer, kOwn, kFport, kLport, opts, Bytes(100, 0x5a));
    struct mbuf *m = chain_of(seg, {});
    auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20);
    struct keychain_elem *elem = nullptr;
    (void)tcp_signature_len(sa, &elem);
    // Both options hold their digest from the fifth byte on.
    tcp_compute_digest(m, mtod(m, void *), th, static_cast<int>(seg.size() - 20), 40 + static_cast<int>(opts.size()),
                       mtod(m, uint8_t *) + 44, sa, elem);
    seg = bytes_of(m);
    m_freem(m);
    if (corrupt) seg.back() ^= 1;
    return seg;
  };
  const Bytes plain = wire(kPeer, kOwn, kFport, kLport, {}, Bytes(100, 0x5a));
  struct row {
    const char *name;
    Bytes seg;
    uint32_t tflags;
    struct secasvar *sa;
    int verdict;
    const char *log;  // the refusal's text, none for an accepted one
  } rows[] = {
      {"plain", plain, 0, nullptr, 1, nullptr},
      {"md5 unexpected", signed_by(md5, kMd5Opt, false), 0, nullptr, 0, "unexpectedly has MD5"},
      {"md5 good", signed_by(md5, kMd5Opt, false), TCB_MD5SIG, md5, 1, nullptr},
      {"md5 wrong", signed_by(md5, kMd5Opt, true), TCB_MD5SIG, md5, 0, "wrong MD5"},
      {"md5 missing", plain, TCB_MD5SIG, md5, 0, "missing MD5"},
      {"auth unexpected", signed_by(chain, chain_opt(7), false), 0, nullptr, 0, "unexpectedly has AUTH"},
      {"auth good", signed_by(chain, chain_opt(7), false), TCB_KEYAUTH, chain, 1, nullptr},
      {"auth wrong", signed_by(chain, chain_opt(7), true), TCB_KEYAUTH, chain, 0, "wrong AUTH"},
      {"auth unknown key id", signed_by(chain, chain_opt(8), false), TCB_KEYAUTH, chain, 0, "wrong AUTH"},
      {"auth missing", plain, TCB_KEYAUTH, chain, 0, "missing AUTH"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kmem::log().clear();
    received rx(r.seg);
    EXPECT_EQ(rx.auth_ok(r.tflags, r.sa), r.verdict);
    std::vector<std::string> w = warnings();
    if (r.log == nullptr) {
      EXPECT_TRUE(w.empty());
      continue;
    }
    const std::string want = std::string("tcp_auth_ok: Packet from 10.84.1.9:179 ") + r.log + " digest\n";
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], want);
    for (auto &[pri, text] : kmem::log()) EXPECT_EQ(text.find("secret"), std::string::npos) << "a key in the log";
  }
}

TEST_F(tcp_sig, ElevenRefusalsAfterAQuietPeriodLogTenLines) {
  const Bytes seg = wire(kPeer, kOwn, kFport, kLport, kMd5Opt, {});
  received rx(seg);
  for (int i = 0; i < 11; i++) EXPECT_EQ(rx.auth_ok(0, nullptr), 0);
  EXPECT_EQ(warnings().size(), 10u);
  quiet_log();
  kmem::log().clear();
  EXPECT_EQ(rx.auth_ok(0, nullptr), 0);
  EXPECT_EQ(warnings().size(), 1u) << "the bucket refills";
}

TEST_F(tcp_sig, AChainKeyHoldsFromToleranceBeforeItsStartToToleranceAfterItsSuccessors) {
  struct secasvar *sa = chain_sa(SADB_AALG_AES_CMAC);
  struct keychain *chain = kcfill::chain("peers", 30);
  struct keychain_elem *key7 = nullptr, *key9 = nullptr;
  ASSERT_EQ(keychain_elem_get_byid(reinterpret_cast<const uint8_t *>("peers"), 5, 7, &key7, &chain), 0);
  ASSERT_EQ(keychain_elem_get_byid(reinterpret_cast<const uint8_t *>("peers"), 5, 9, &key9, &chain), 0);
  const uint32_t s7 = kNow - 100, s9 = kNow + 1000;
  struct row {
    struct keychain_elem *key;
    uint32_t at;
    int good;
  } rows[] = {
      {key7, s7 - 30, 1}, {key7, s7 - 31, 0}, {key7, s7 + 500, 1}, {key7, s9 + 30, 1}, {key7, s9 + 31, 0},
      {key9, s9 - 30, 1}, {key9, s9 - 31, 0}, {key9, s9 + 100000, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "key " << r.key->id << " at " << static_cast<int64_t>(r.at) - kNow);
    Bytes seg = wire(kPeer, kOwn, kFport, kLport, chain_opt(static_cast<uint8_t>(r.key->id)), kData);
    struct mbuf *m = chain_of(seg, {});
    tcp_compute_digest(m, mtod(m, void *), reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20),
                       static_cast<int>(seg.size() - 20), 56, mtod(m, uint8_t *) + 44, sa, r.key);
    seg = bytes_of(m);
    m_freem(m);
    received rx(seg);
    time_second = r.at;
    EXPECT_EQ(tcp_digest_ok(rx.m, rx.ip(), rx.th(), rx.tcplen(), rx.dataoff(), &rx.to, sa, 1), r.good);
  }
}

TEST_F(tcp_sig, AMacOfTheWrongLengthOrAnUnknownAlgorithmNeverPasses) {
  struct secasvar *sha = chain_sa(SADB_AALG_SHA1HMAC);
  // A 16-byte MAC under HMAC-SHA-1 (12): refused whatever its bytes.
  Bytes opt = {1, 101, 19, 7};
  opt.resize(20);
  received rx16(wire(kPeer, kOwn, kFport, kLport, opt, {}));
  EXPECT_EQ(rx16.to.to_digest_len, 16);
  EXPECT_EQ(rx16.auth_ok(TCB_KEYAUTH, sha), 0);
  // An algorithm with no MAC length: the received option carries no MAC
  // and nothing can be verified.
  struct secasvar *odd = install(SADB_KIND_KEYCHAIN, 5, {'p', 'e', 'e', 'r', 's'}, 180);
  received rx0(wire(kPeer, kOwn, kFport, kLport, {1, 101, 3, 7}, {}));
  EXPECT_EQ(rx0.auth_ok(TCB_KEYAUTH, odd), 0);
}

TEST_F(tcp_sig, AConnectionSignsWhatItSendsWithItsSa) {
  struct secasvar *sa = md5_sa();
  struct tcpcb *tp = signed_conn();
  ASSERT_EQ(tp->sig_sa, sa);
  EXPECT_TRUE(tp->flags & TCB_MD5SIG);
  std::vector<tcpt::segment> out = send_ack(tp);
  ASSERT_EQ(out.size(), 1u);
  const Bytes &raw = out[0].raw;
  ASSERT_EQ(out[0].options.size(), 20u);
  EXPECT_EQ(Bytes(out[0].options.begin(), out[0].options.begin() + 4), (Bytes{1, 1, 19, 18}));
  EXPECT_EQ(Bytes(out[0].options.begin() + 4, out[0].options.end()), md5_ref(covered(raw, false), kMd5Key));
  EXPECT_TRUE(out[0].tcp_sum_ok);
}

TEST_F(tcp_sig, AChainConnectionSendsTheCurrentKeysMacOrNothing) {
  struct secasvar *sa = chain_sa(SADB_AALG_SHA1HMAC);
  struct tcpcb *tp = signed_conn();
  ASSERT_EQ(tp->sig_sa, sa);
  EXPECT_TRUE(tp->flags & TCB_KEYAUTH);
  std::vector<tcpt::segment> out = send_ack(tp);
  ASSERT_EQ(out.size(), 1u);
  Bytes raw = out[0].raw;
  const size_t at = 40 + out[0].options.size() - 16;
  EXPECT_EQ(Bytes(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at) + 4),
            (Bytes{1, 101, 15, 7}));
  const Bytes mac(raw.begin() + static_cast<long>(at) + 4, raw.begin() + static_cast<long>(at) + 16);
  memset(&raw[at + 4], 0, 12);
  EXPECT_EQ(mac, hmac_ref(covered(raw, true), kChainKey16));

  // Before the first key's start nothing is valid: nothing is sent.
  tcpt::clear_sent();
  time_second = kNow - 200;
  EXPECT_TRUE(send_ack(tp, EAUTH).empty());
  EXPECT_EQ(tcpstat.auth_no_key, 1u);
}

// A key-chain SA whose algorithm is neither HMAC-SHA-1 nor AES-CMAC still
// sends the key-chain option, never the MD5 one: with no MAC length the
// option is bare, and under the MD5 scheme's number its 16 MAC bytes stay
// zero, no digest of the element's key or of none, and no receiver of ours
// takes it.
TEST_F(tcp_sig, AChainSaOfAnotherAlgorithmSendsTheKeyChainOptionWithoutAMac) {
  const struct {
    int alg;
    Bytes options;
  } cases[] = {
      {5, {1, 101, 3, 7}},
      {SADB_AALG_TCPMD5, [] {
         Bytes o = {1, 101, 19, 7};
         o.resize(20);
         return o;
       }()},
  };
  (void)kcfill::key(kcfill::chain("peers", 30), 7, kNow - 100, kChainKey16.data(), 16);
  uint16_t port = kFport;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alg);
    // Each case its own peer port, so that each connection finds its own SA.
    port++;
    struct secasvar *sa = install(SADB_KIND_KEYCHAIN, c.alg, {'p', 'e', 'e', 'r', 's'}, port);
    struct tcpcb *tp = conn(TCPS_ESTABLISHED, kLport, port);
    {
      struct inpcb *inp = tp->inpcb;
      mtx_guard g(&inp->mtx);
      (void)tcp_getkey(tp, &inp->local_addr.ipa_v4, &inp->foreign_addr.ipa_v4, inp->local_port,
                       inp->foreign_port, 1);
    }
    ASSERT_EQ(tp->sig_sa, sa);
    EXPECT_TRUE(tp->flags & TCB_KEYAUTH);
    EXPECT_FALSE(tp->flags & TCB_MD5SIG);
    tcpt::clear_sent();
    std::vector<tcpt::segment> out = send_ack(tp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].options, c.options) << "nothing written past the reserved option";
    EXPECT_EQ(out[0].data_len, 0u);
    // The same segment coming back is refused.
    received rx(wire(kPeer, kOwn, port, kLport, c.options, {}));
    EXPECT_EQ(rx.auth_ok(TCB_KEYAUTH, sa), 0);
  }
}

TEST_F(tcp_sig, SaReferencesReturnToTheirCountAfterCloseAndTimeWait) {
  struct secasvar *sa = md5_sa();
  ASSERT_EQ(sa->refcnt, 1u);
  struct tcpcb *tp = signed_conn();
  EXPECT_EQ(sa->refcnt, 2u);
  tp->state = TCPS_TIME_WAIT;
  struct inpcb *inp = tp->inpcb;
  mtx_lock(&tcbinfo.mtx);
  mtx_lock(&inp->mtx);
  tcp_twstart(tp);
  mtx_unlock(&tcbinfo.mtx);
  ASSERT_TRUE(inp->version & PCBV_TIMEWAIT);
  EXPECT_EQ(sa->refcnt, 2u) << "the time-wait record holds its own";
  mtx_lock(&tcbinfo.mtx);
  mtx_lock(&inp->mtx);
  (void)tcp_twclose(static_cast<struct tcptw *>(inp->proto_cb), 0);
  mtx_unlock(&tcbinfo.mtx);
  EXPECT_EQ(sa->refcnt, 1u);

  struct tcpcb *tp2 = signed_conn();
  EXPECT_EQ(sa->refcnt, 2u);
  mtx_lock(&tcbinfo.mtx);
  mtx_lock(&tp2->inpcb->mtx);
  (void)tcp_close(tp2);
  mtx_unlock(&tcbinfo.mtx);
  EXPECT_EQ(sa->refcnt, 1u);
}

TEST_F(tcp_sig, KeyCopiesAndDigestStatesAreWipedAfterEachUse) {
  struct secasvar *md5 = md5_sa();
  struct secasvar *chain = chain_sa(SADB_AALG_AES_CMAC);
  auto count = [](size_t len) {
    size_t n = 0;
    for (size_t l : g_wipes) n += l == len;
    return n;
  };
  for (struct secasvar *sa : {md5, chain}) {
    SCOPED_TRACE(sa == md5 ? "MD5" : "AES-CMAC");
    const Bytes seg = wire(kPeer, kOwn, kFport, kLport, sa == md5 ? kMd5Opt : chain_opt(7), kData);
    received rx(seg);
    g_wipes.clear();
    g_record_wipes = true;
    EXPECT_EQ(rx.auth_ok(tcp_sa_sigflags(sa), sa), 0);  // a zero digest is wrong
    g_record_wipes = false;
    size_t contexts = 0;  // only a transform's context (AES schedule and chaining state) is this large
    for (size_t l : g_wipes) contexts += l >= 256;
    if (sa == chain) EXPECT_GE(contexts, 1u) << "the transform's context";
    EXPECT_GE(count(128), 1u) << "the MD5 state";
    EXPECT_GE(count(20), 2u) << "the digest and its local copy";
    if (sa == chain)
      EXPECT_EQ(count(KEYCHAIN_KEY_MAX), 1u) << "the key copy lent to the transform";
  }
}

TEST_F(tcp_sig, TheSaIsFoundByPeerPortAndTable) {
  struct secasvar *sa = md5_sa();
  const struct in_addr own = tcpt::addr(kOwn), peer = tcpt::addr(kPeer);
  struct row {
    uint16_t a, b;
    int selector;
    const char *table;
    bool found;
  } rows[] = {
      {kLport, kFport, 1, "default", true}, {kFport, kLport, 0, "default", true},
      {kLport, kFport, 0, "default", false}, {kLport, kFport, 1, "other", false},
  };
  for (const row &r : rows) {
    struct secasvar *got = tcp_getkey_subr(0, r.table, &own, &peer, htons(r.a), htons(r.b), r.selector);
    EXPECT_EQ(got == sa, r.found);
    if (got != nullptr) key_freesav(got);
  }
  EXPECT_EQ(tcp_getkey_subr(0, "default", &own, &own, htons(kLport), htons(kFport), 1), nullptr)
      << "another destination";
  EXPECT_EQ(sa->refcnt, 1u);
}

}  // namespace
