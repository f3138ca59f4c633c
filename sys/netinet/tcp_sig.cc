// Signed TCP segments: the MD5 signature option keyed by an SA's secret,
// and the key-chain authentication option whose SA names a chain of
// time-scheduled HMAC-SHA-1 or AES-CMAC keys. Finding a connection's SA,
// computing a digest over a segment, and the policy that accepts or drops
// a received segment with its rate-limited log lines.

#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netkey/ah_core.h"
#include "netkey/keydb.h"
#include "net/route.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/qrv_ratelimit.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// libcrypto's memory wipe, declared here because its headers would bring
// the host C library's declarations into kernel code.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

struct qrv_ratelimit tcp_auth_log_limit = QRV_RATELIMIT_INITIALIZER;

namespace {

constexpr int kTcpHdr = 20;
constexpr int kMd5Len = 16;
constexpr int kMd5OptLen = 20;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptSignature = 19;
constexpr uint8_t kOptAuth = 101;
constexpr uint8_t kProtoTcp = 6;
constexpr int kAfInet = 2;
constexpr int kAfInet6 = 28;
constexpr int kIp6Src = 8, kIp6Dst = 24;

bool is_keychain(const struct secasvar *sav) { return sav->keykind == SADB_KIND_KEYCHAIN; }

uint32_t maclen_of(const struct secasvar *sav) {
  return is_keychain(sav) ? key_digestlen[sav->alg_auth] : static_cast<uint32_t>(kMd5Len);
}

bool is_ipv6_header(const void *ip) { return (*static_cast<const uint8_t *>(ip) >> 4) == 6; }

// One running computation: MD5 over the state below, or a transform's.
struct digest_run {
  int alg = SADB_AALG_TCPMD5;
  alignas(8) uint8_t md5[128];
  struct ah_digest_state st = {};

  digest_run() = default;
  digest_run(const digest_run &) = delete;
  ~digest_run() {
    OPENSSL_cleanse(md5, sizeof md5);
    if (st.ctx != nullptr) {
      // Started but never finished: finishing releases the context.
      uint8_t scratch[AH_MAXSUMSIZE];
      finish(scratch, sizeof scratch);
      OPENSSL_cleanse(scratch, sizeof scratch);
    }
  }
  void feed(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    switch (alg) {
      case SADB_AALG_SHA1HMAC:
        ah_hmac_sha1_loop(&st, b, n);
        break;
      case SADB_AALG_AES_CMAC:
        ah_aes_cmac_loop(&st, b, n);
        break;
      default:
        MD5_Update(md5, b, n);
    }
  }
  void finish(uint8_t *out, size_t n) {
    switch (alg) {
      case SADB_AALG_SHA1HMAC:
        ah_hmac_sha1_result(&st, out, n);
        break;
      case SADB_AALG_AES_CMAC:
        ah_aes_cmac_result(&st, out, n);
        break;
      default:
        MD5_Final(out, md5);
    }
  }
};

// Starts the computation: MD5 for an MD5 SA, the SA's algorithm with the
// element's key for a key-chain SA. The key lent to a transform is a
// copy, wiped once the transform has taken it.
int auth_init(digest_run *r, const struct secasvar *sav, const struct keychain_elem *elem) {
  if (!is_keychain(sav)) {
    r->alg = SADB_AALG_TCPMD5;
    MD5_Init(r->md5);
    return 0;
  }
  if (elem == nullptr) return -1;
  r->alg = sav->alg_auth;
  uint8_t key[KEYCHAIN_KEY_MAX] = {};
  memcpy(key, elem->key, elem->keylen);
  r->st.key = {static_cast<uint16_t>(r->alg), static_cast<uint16_t>(8 * elem->keylen), key};
  int error = -1;
  if (r->alg == SADB_AALG_SHA1HMAC)
    error = ah_hmac_sha1_init(&r->st, nullptr);
  else if (r->alg == SADB_AALG_AES_CMAC)
    error = ah_aes_cmac_init(&r->st, nullptr);
  // The context holds what it needs of the key; the copy goes.
  r->st.key = {};
  OPENSSL_cleanse(key, sizeof key);
  return error;
}

// Feeds len bytes of the chain from offset off, across its buffers.
void tcp_digest_mbuf(digest_run *r, const struct mbuf *m, int off, int len) {
  for (; m != nullptr && off >= m->m_len; m = m->m_next) off -= m->m_len;
  for (; m != nullptr && len > 0; m = m->m_next) {
    int n = m->m_len - off < len ? m->m_len - off : len;
    r->feed(mtod(m, const uint8_t *) + off, static_cast<size_t>(n));
    len -= n;
    off = 0;
  }
}

void feed_pseudo_header(digest_run *r, const void *ip, int tcplen) {
  const auto *b = static_cast<const uint8_t *>(ip);
  if (is_ipv6_header(ip)) {
    uint8_t tail[8] = {};
    uint32_t len = htonl(static_cast<uint32_t>(tcplen));
    memcpy(tail, &len, 4);
    tail[7] = kProtoTcp;
    r->feed(b + kIp6Src, 16);
    r->feed(b + kIp6Dst, 16);
    r->feed(tail, sizeof tail);
    return;
  }
  const auto *ip4 = static_cast<const struct ip *>(ip);
  uint8_t ph[12];
  memcpy(ph, &ip4->ip_src, 4);
  memcpy(ph + 4, &ip4->ip_dst, 4);
  ph[8] = 0;
  ph[9] = kProtoTcp;
  uint16_t len = htons(static_cast<uint16_t>(tcplen));
  memcpy(ph + 10, &len, 2);
  r->feed(ph, sizeof ph);
}

// The digest of a segment whose fixed header is given apart, in network
// order: the options and the data are read from the chain, the header
// ending at dataoff. Writes maclen bytes into out, nothing when the SA has
// no MAC length.
void compute(struct mbuf *m, const void *ip, const struct tcphdr *hdr, int tcplen, int dataoff, uint8_t *out,
             struct secasvar *sav, struct keychain_elem *elem) {
  const uint32_t maclen = maclen_of(sav);
  if (maclen == 0) return;
  digest_run r;
  if (auth_init(&r, sav, elem) != 0) {
    memset(out, 0, maclen);
    return;
  }
  feed_pseudo_header(&r, ip, tcplen);
  struct tcphdr fixed = *hdr;
  fixed.th_sum = 0;
  const int thlen = tcp_hdrlen(hdr);
  if (is_keychain(sav)) memset(out, 0, maclen);
  r.feed(&fixed, kTcpHdr);
  if (is_keychain(sav)) tcp_digest_mbuf(&r, m, dataoff - thlen + kTcpHdr, thlen - kTcpHdr);
  tcp_digest_mbuf(&r, m, dataoff, tcplen - thlen);
  // An MD5 SA may have been added without a key extension: it then hashes
  // an empty key rather than reading through the missing one.
  if (!is_keychain(sav) && sav->key_auth != nullptr)
    r.feed(sadb_key_bytes(sav->key_auth), sav->key_auth->sadb_key_bits / 8);
  uint8_t result[20];
  r.finish(result, maclen);
  memcpy(out, result, maclen);
  OPENSSL_cleanse(result, sizeof result);
}

bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

// The element a received key id names, judged by the chain's time window:
// from `tolerance` seconds before its start until `tolerance` seconds
// after its successor's start; the newest key never expires.
bool key_in_window(struct keychain *chain, struct keychain_elem *elem, int64_t now) {
  const int64_t s = ntohl(elem->start), t = chain->tolerance;
  if (now < s - t) return false;
  if (now <= s + t) return true;
  struct keychain_elem *next = keychain_elem_time_next(chain, elem);
  return next == nullptr || now <= static_cast<int64_t>(ntohl(next->start)) + t;
}

void addr_text(const void *ip, char *out, size_t size) {
  const auto *b = static_cast<const uint8_t *>(ip);
  if (!is_ipv6_header(ip)) {
    const auto *a = reinterpret_cast<const uint8_t *>(&static_cast<const struct ip *>(ip)->ip_src);
    snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[kIp6Src + 2 * i] << 8 | b[kIp6Src + 2 * i + 1]);
  // The longest run of two or more zero groups is written as "::".
  int best = -1, bestlen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestlen) {
      best = i;
      bestlen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  size_t at = 0;
  out[0] = '\0';
  for (int i = 0; i < 8 && at < size; i++) {
    if (i == best) {
      at += static_cast<size_t>(snprintf(out + at, size - at, "::"));
      i += bestlen - 1;
      continue;
    }
    bool sep = i != 0 && i != best + bestlen;
    at += static_cast<size_t>(snprintf(out + at, size - at, sep ? ":%x" : "%x", g[i]));
  }
}

enum class verdict { unexpected, wrong, missing };

void auth_log(const void *ip, const struct tcphdr *th, verdict v, const char *mode) {
  if (!qrv_ratelimit_throttle_allows(&tcp_auth_log_limit)) return;
  char text[48] = "0.0.0.0";
  if (ip != nullptr) addr_text(ip, text, sizeof text);
  const int port = ntohs(th->th_sport);
  switch (v) {
    case verdict::unexpected:
      kern_log(LOG_WARNING, "tcp_auth_ok: Packet from %s:%d unexpectedly has %s digest\n", text, port, mode);
      break;
    case verdict::wrong:
      kern_log(LOG_WARNING, "tcp_auth_ok: Packet from %s:%d wrong %s digest\n", text, port, mode);
      break;
    case verdict::missing:
      kern_log(LOG_WARNING, "tcp_auth_ok: Packet from %s:%d missing %s digest\n", text, port, mode);
      break;
  }
}

const char *table_name(struct rtb *rtb) { return rtb != nullptr ? rtb->rtb_name : "default"; }

// The key of a key-chain SA valid now: the element whose start is the
// latest not after the current second.
struct keychain_elem *keychain_now(struct secasvar *sav) {
  if (sav == nullptr || !is_keychain(sav) || sav->key_auth == nullptr) return nullptr;
  struct keychain_elem *elem = nullptr;
  struct keychain *chain = nullptr;
  (void)keychain_elem_get_bytime(sadb_key_bytes(sav->key_auth), sav->key_auth->sadb_key_bits / 8,
                                 static_cast<uint32_t>(time_second), &elem, &chain);
  return elem;
}

}  // namespace

extern "C" {

struct secasvar *tcp_getkey_subr(int is_ipv6, const char *rtb_name, const void *src, const void *dst,
                                 uint16_t port_a, uint16_t port_b, int selector) {
  uint32_t spi = ntohs(selector != 0 ? port_b : port_a);
  return key_allocsa(is_ipv6 ? kAfInet6 : kAfInet, src, dst, kProtoTcp, spi, rtb_name);
}

void *tcp_getkey(struct tcpcb *tp, const void *laddr, const void *faddr, uint16_t lport, uint16_t fport,
                 int selector) {
  const bool v6 = (tp->inpcb->version & PCBV_IPV6) != 0;
  struct secasvar *sav = tcp_getkey_subr(v6, table_name(tcp_rtb(tp)), laddr, faddr, lport, fport, selector);
  if (sav == nullptr) return nullptr;
  if (tp->sig_sa != nullptr) key_freesav(static_cast<struct secasvar *>(tp->sig_sa));
  tp->flags |= tcp_sa_sigflags(sav);
  tp->sig_sa = sav;
  return sav;
}

void tcp_freekey(struct tcpcb *tp) {
  if (tp->sig_sa == nullptr) return;
  key_freesav(static_cast<struct secasvar *>(tp->sig_sa));
  tp->sig_sa = nullptr;
}

uint32_t tcp_sa_sigflags(const void *sa) {
  return is_keychain(static_cast<const struct secasvar *>(sa)) ? TCB_KEYAUTH : TCB_MD5SIG;
}

int tcp_keyauth_maclen(const struct tcpcb *tp) {
  const auto *sav = static_cast<const struct secasvar *>(tp->sig_sa);
  if (sav == nullptr || !is_keychain(sav)) return 0;
  return static_cast<int>(key_digestlen[sav->alg_auth]);
}

void *tcp_keyauth_elem(struct tcpcb *tp, uint8_t *keyid) {
  struct keychain_elem *elem = keychain_now(static_cast<struct secasvar *>(tp->sig_sa));
  if (elem != nullptr) *keyid = static_cast<uint8_t>(elem->id);
  return elem;
}

void tcp_compute_digest(struct mbuf *m, void *ip, struct tcphdr *th, int tcplen, int dataoff, uint8_t *out,
                        void *sa, void *elem) {
  compute(m, ip, th, tcplen, dataoff, out, static_cast<struct secasvar *>(sa),
          static_cast<struct keychain_elem *>(elem));
}

int tcp_signature_len(struct secasvar *sa, struct keychain_elem **elem) {
  *elem = nullptr;
  if (!is_keychain(sa)) return kMd5OptLen;
  *elem = keychain_now(sa);
  if (*elem == nullptr) return -1;
  return static_cast<int>(key_digestlen[sa->alg_auth]) + 4;
}

void tcp_signature_put(uint8_t *opt, struct secasvar *sa, struct keychain_elem *elem, struct mbuf *m, void *ip,
                       struct tcphdr *th, int tcplen, int dataoff) {
  if (!is_keychain(sa)) {
    opt[0] = kOptNop;
    opt[1] = kOptNop;
    opt[2] = kOptSignature;
    opt[3] = kMd5OptLen - 2;
    memset(opt + 4, 0, kMd5Len);
  } else {
    const uint32_t maclen = key_digestlen[sa->alg_auth];
    opt[0] = kOptNop;
    opt[1] = kOptAuth;
    opt[2] = static_cast<uint8_t>(maclen + 3);
    opt[3] = static_cast<uint8_t>(elem->id);
    memset(opt + 4, 0, maclen);
  }
  compute(m, ip, th, tcplen, dataoff, opt + 4, sa, elem);
}

int tcp_digest_ok(struct mbuf *m, void *ip, struct tcphdr *th, int tcplen, int dataoff, struct tcpopt *to,
                  struct secasvar *sa, int keychain) {
  struct keychain_elem *elem = nullptr;
  size_t len = kMd5Len;
  if (keychain) {
    if (sa == nullptr || !is_keychain(sa) || sa->key_auth == nullptr) return 0;
    struct keychain *chain = nullptr;
    if (keychain_elem_get_byid(sadb_key_bytes(sa->key_auth), sa->key_auth->sadb_key_bits / 8, to->to_keyid, &elem,
                               &chain) != 0)
      return 0;
    if (sa->alg_auth != SADB_AALG_SHA1HMAC && sa->alg_auth != SADB_AALG_AES_CMAC) return 0;
    len = key_digestlen[sa->alg_auth];
    if (to->to_digest_len != len) return 0;
    if (!key_in_window(chain, elem, time_second)) return 0;
  } else if (sa == nullptr || is_keychain(sa) || sa->key_auth == nullptr) {
    return 0;
  }
  // Input holds the header's numbers in host order; the sender hashed
  // them in network order.
  struct tcphdr hdr = *th;
  hdr.th_seq = htonl(th->th_seq);
  hdr.th_ack = htonl(th->th_ack);
  hdr.th_win = htons(th->th_win);
  hdr.th_urp = htons(th->th_urp);
  uint8_t local[20];
  compute(m, ip, &hdr, tcplen, dataoff, local, sa, elem);
  bool good = same_bytes(local, to->to_digest, len);
  OPENSSL_cleanse(local, sizeof local);
  return good ? 1 : 0;
}

int tcp_auth_ok(struct mbuf *m, void *ip, struct tcphdr *th, struct tcpopt *to, int tlen, int off, uint32_t tflags,
                uint32_t optflags, void *sa) {
  const bool md5 = (tflags & TCB_MD5SIG) || (optflags & TOF_SIGNATURE);
  const char *mode = md5 ? "MD5" : "AUTH";
  const bool expected = (tflags & (md5 ? TCB_MD5SIG : TCB_KEYAUTH)) != 0;
  const bool present = (optflags & (md5 ? TOF_SIGNATURE : TOF_AUTH)) != 0;
  if (!expected && !present) return 1;
  if (!expected) {
    auth_log(ip, th, verdict::unexpected, mode);
    return 0;
  }
  if (!present) {
    auth_log(ip, th, verdict::missing, mode);
    return 0;
  }
  if (tcp_digest_ok(m, ip, th, tlen, off, to, static_cast<struct secasvar *>(sa), !md5)) return 1;
  auth_log(ip, th, verdict::wrong, mode);
  return 0;
}

}  // extern "C"
