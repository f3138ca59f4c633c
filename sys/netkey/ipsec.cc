// The IPsec layer's shared services: each SA's anti-replay window, the
// statistics records with their sysctl nodes, the switches that gate its
// messages, and the texts that name packets and SAs in them.

#include "netkey/ipsec.h"

#include "netinet/ip.h"
#include "netinet6/in6_subr.h"
#include "netkey/ipsec_if.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/stdarg.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Filled by the loadable IPsec module when it loads, NULL before.
const struct ipsec_module_ops *ipsec_module_vector;
struct ipsecstat ipsecstat;
struct ipsecstat ipsec6stat;
// Messages are on by default up to LOG_INFO. Syslog priorities grow as urgency falls, so
// LOG_WARNING passes this level and LOG_DEBUG does not.
int ipsec_debug = 1;
int ipsec_debug_level = LOG_INFO;
int ip4_ah_cleartos = 1;
int ip4_ah_offsetmask = 0;
int ip4_ipsec_dfbit = 0;
int ip4_ipsec_ecn = 0;
int ip4_esp_randpad = -1;
int ip6_ipsec_ecn = 0;
int ip6_esp_randpad = -1;

namespace {

constexpr size_t kLogBuf = 256;
constexpr int64_t kLogInterval = 60;  // seconds between two offers of a limited message
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfInet6 = 28;
constexpr unsigned kProtoIpv4 = 4;
constexpr unsigned kProtoIpv6 = 41;
constexpr int kIp4Hdr = 20;
constexpr int kIp6Hdr = 40;
constexpr int kIp6Dst = 24;
constexpr int kSin6Addr = 8;
constexpr int kSinAddr = 4;

uint32_t be32(uint32_t v) { return ntohl(v); }

// The bit that stands for last - d: bit d mod 8 of byte W - 1 - d / 8.
uint8_t *replay_byte(struct sadb_replay *r, uint32_t w, uint32_t d) { return &r->bitmap[w - 1 - d / 8]; }
// With a window of w = 4 bytes, d = 10 selects bitmap[4 - 1 - 1] = bitmap[2] and mask 0x04.
// Callers must first check that d is below 8 * w, or the index computed by replay_byte leaves the
// bitmap.
uint8_t replay_bit(uint32_t d) { return static_cast<uint8_t>(1u << (d % 8)); }

// Forgets all earlier numbers and makes `seq` the newest: bit 0 of the last byte stands for
// lastseq itself. Needs w of at least 1.
void replay_restart(struct sadb_replay *r, uint32_t w, uint32_t seq) {
  memset(r->bitmap, 0, w);
  r->bitmap[w - 1] = 1;
  r->lastseq = seq;
}

// Appends formatted text to a log buffer, truncating at its end.
void append(char *buf, const char *fmt, ...) __printflike(2, 3);
// Finds the end with strlen, so the buffer must be kLogBuf bytes long and already terminated; that
// is why the text functions set buf[0] before their first append.
void append(char *buf, const char *fmt, ...) {
  size_t used = strlen(buf);
  if (used + 1 >= kLogBuf) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + used, kLogBuf - used, fmt, ap);
  va_end(ap);
}

void append_ip4(char *buf, const struct ip *ip) {
  const auto *s = reinterpret_cast<const uint8_t *>(&ip->ip_src);
  const auto *d = reinterpret_cast<const uint8_t *>(&ip->ip_dst);
  append(buf, "src=%u.%u.%u.%u dst=%u.%u.%u.%u", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
}

// One append per address, so the first address text is copied out before ip6_sprintf runs again.
void append_ip6(char *buf, const uint8_t *ip6) {
  append(buf, "src=%s", ip6_sprintf(ip6 + 8));
  append(buf, " dst=%s", ip6_sprintf(ip6 + kIp6Dst));
}

int packet_len(const struct mbuf *m) { return static_cast<int>(m_length(const_cast<struct mbuf *>(m), nullptr)); }

}  // namespace

extern "C" {

void ipseclogv(int pri, const char *fmt, va_list ap) {
  if (ipsec_debug == 0 || ipsec_debug_level < pri) return;
  logv(pri, fmt, ap);
}

void ipseclog(int pri, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ipseclogv(pri, fmt, ap);
  va_end(ap);
}

// The count rises on quiet events too, so it tells how many events the site has seen, not how many
// were printed.
void ipseclog_limited(struct ipsec_log_limit *site, int pri, const char *fmt, ...) {
  const int64_t now = time_second;
  site->count++;
  if (site->count != 1 && now - site->last < kLogInterval) return;
  // Set before the switches are consulted, so an offer they suppress still starts a new 60-second
  // interval.
  site->last = now;
  va_list ap;
  va_start(ap, fmt);
  ipseclogv(pri, fmt, ap);
  va_end(ap);
}

int ipsec_chkreplay(uint32_t seq, struct ipsec_sa *sav) {
  if (sav == nullptr) panic("ipsec_chkreplay: NULL pointer was passed.\n");
  struct sadb_replay *r = &sav->sa_rpl;
  // The window size is in bytes, eight sequence numbers each. An SA without a bitmap or with size
  // 0 has no replay check, and even number 0 is accepted.
  const uint32_t w = r->bitmap != nullptr ? sav->sa_replay : 0;
  if (w == 0) return 1;
  if (seq == 0) return 0;
  // Until a packet has been counted, lastseq and the bitmap describe nothing to compare with.
  if (r->count == 0) return 1;
  if (seq > r->lastseq) return 1;
  uint32_t d = r->lastseq - seq;
  // With w = 4 and lastseq = 100, number 69 gives d = 31 and is still looked up, while 68 gives d
  // = 32 and is refused. The 64-bit product cannot overflow, and the test keeps the byte index in
  // range.
  if (d >= 8ull * w) return 0;
  return (*replay_byte(r, w, d) & replay_bit(d)) ? 0 : 1;
}

// Repeats the tests of ipsec_chkreplay instead of relying on an earlier answer, because other
// packets may have moved the window in between.
int ipsec_updatereplay(uint32_t seq, struct ipsec_sa *sav) {
  if (sav == nullptr) panic("ipsec_updatereplay: NULL pointer was passed.\n");
  struct sadb_replay *r = &sav->sa_rpl;
  const uint32_t w = r->bitmap != nullptr ? sav->sa_replay : 0;
  if (w != 0) {
    if (seq == 0) return 1;
    if (r->count == 0) {
      replay_restart(r, w, seq);
    } else if (seq > r->lastseq) {
      uint32_t d = seq - r->lastseq;
      if (d < 8ull * w) {
        // Going from lastseq 100 to 103 shifts by 3, so the mark for 100 moves from bit 0 to bit
        // 3, where d = 3 now looks for it. A jump of the whole window or more would leave no old
        // mark, hence the restart below.
        vshiftl(r->bitmap, static_cast<int>(d), static_cast<int>(w));
        r->bitmap[w - 1] |= 1;
        r->lastseq = seq;
      } else {
        replay_restart(r, w, seq);
      }
    } else {
      uint32_t d = r->lastseq - seq;
      if (d >= 8ull * w) return 1;
      uint8_t *b = replay_byte(r, w, d);
      if (*b & replay_bit(d)) return 1;
      *b |= replay_bit(d);
    }
  }
  // Counts accepted packets, with or without a window. Without SADB_FLAG_SEQ_WRAP the count stays
  // at its maximum, so every later packet is refused as well; with it, the count rolls over to 0,
  // which the next call treats as a fresh window.
  if (r->count == 0xFFFFFFFFu) {
    r->wraps++;
    if ((sav->sa_flags & SADB_FLAG_SEQ_WRAP) == 0) return 1;
    ipseclog(LOG_WARNING, "replay counter made %d cycle \n", static_cast<int>(r->wraps));
  }
  r->count++;
  return 0;
}

// Works in rounds of at most 8 bits, so nbit = 11 takes a round of 8 and one of 3. Shifting {0x00,
// 0x81} by 3 gives {0x04, 0x08}. `wsize` must be at least 1.
void vshiftl(uint8_t *bitmap, int nbit, int wsize) {
  for (int j = 0; j < nbit; j += 8) {
    int s = nbit - j < 8 ? nbit - j : 8;
    bitmap[0] = static_cast<uint8_t>(bitmap[0] << s);
    for (int i = 1; i < wsize; i++) {
      // The high bits must be saved before the byte is shifted; they then fill the low bits just
      // vacated in the byte before it.
      uint8_t over = static_cast<uint8_t>(bitmap[i] >> (8 - s));
      bitmap[i] = static_cast<uint8_t>(bitmap[i] << s);
      bitmap[i - 1] |= over;
    }
  }
}

// `spi` is converted from network order for printing, but `seq` is printed as given and so must
// already be in host order.
const char *ipsec4_logpacketstr(const struct ip *ip, uint32_t spi, uint32_t seq) {
  static char buf[kLogBuf];
  buf[0] = '\0';
  append(buf, "packet(SPI=%u seq=%u ", be32(spi), seq);
  append_ip4(buf, ip);
  append(buf, ")");
  return buf;
}

const char *ipsec6_logpacketstr(const uint8_t *ip6, uint32_t spi, uint32_t seq) {
  static char buf[kLogBuf];
  buf[0] = '\0';
  append(buf, "packet(SPI=%u seq=%u ", be32(spi), seq);
  append_ip6(buf, ip6);
  append(buf, ")");
  return buf;
}

// Only the SPI comes from the SA; the addresses are those of the packet header passed in.
const char *ipsec_logsastr(const struct ip *ip, const struct ipsec_sa *sav) {
  static char buf[kLogBuf];
  buf[0] = '\0';
  append(buf, "SA(SPI=%u ", be32(sav->sa_spi));
  append_ip4(buf, ip);
  append(buf, ")");
  return buf;
}

const char *ipsec6_logsastr(const uint8_t *ip6, const struct ipsec_sa *sav) {
  static char buf[kLogBuf];
  buf[0] = '\0';
  append(buf, "SA(SPI=%u ", be32(sav->sa_spi));
  append_ip6(buf, ip6);
  append(buf, ")");
  return buf;
}

void ipsec_dumpmbuf(const struct mbuf *m) {
  printf("---\n");
  // Runs across the whole chain, so rows of 16 bytes continue over mbuf boundaries.
  int n = 0;
  for (; m != nullptr; m = m->m_next) {
    const auto *p = mtod(m, const uint8_t *);
    for (int i = 0; i < m->m_len; i++) {
      printf("%02x ", p[i]);
      if (++n % 16 == 0) printf("\n");
    }
  }
  if (n % 16 != 0) printf("\n");
  printf("---\n");
}

int ipsec4_tunnel_validate(const struct mbuf *m, int off, unsigned nxt, const struct ipsec_sa *sav) {
  if (nxt != kProtoIpv4) return 0;
  // Ensures a complete inner header is present, which for a non-negative `off` also covers the 20
  // outer bytes copied below.
  if (packet_len(m) < off + kIp4Hdr) return 0;
  // Only transport mode is refused, so an SA with any other mode value goes on to the address
  // check.
  if (sav->sa_mode == SADB_MODE_TRANSPORT) return 0;
  uint8_t outer[kIp4Hdr];
  m_copydata(m, 0, kIp4Hdr, outer);
  // An outer header with IP options is longer than 20 bytes and is rejected.
  if ((outer[0] & 0x0f) * 4 != kIp4Hdr) return 0;
  if (sav->sa_remote[1] != kAfInet) return 0;
  // Bytes 16 to 19 of the outer header are its destination address.
  return memcmp(outer + 16, sav->sa_remote + kSinAddr, 4) == 0;
}

// Follows the IPv4 check, but needs no header-length test because the IPv6 base header is always
// 40 bytes.
int ipsec6_tunnel_validate(const struct mbuf *m, int off, unsigned nxt, const struct ipsec_sa *sav) {
  if (nxt != kProtoIpv6) return 0;
  if (packet_len(m) < off + kIp6Hdr) return 0;
  if (sav->sa_mode == SADB_MODE_TRANSPORT) return 0;
  if (sav->sa_dst6[1] != kAfInet6) return 0;
  uint8_t dst[16];
  m_copydata(m, kIp6Dst, 16, dst);
  return memcmp(dst, sav->sa_dst6 + kSin6Addr, 16) == 0;
}

int ipsec_invalpcbcacheall(void) { return 0; }

}  // extern "C"

SYSCTL_DECL(_net_inet);
SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet, OID_AUTO, ipsec, CTLFLAG_RW, nullptr, "IPSEC");
SYSCTL_OPAQUE(_net_inet_ipsec, OID_AUTO, stats, CTLFLAG_RD, &ipsecstat, sizeof ipsecstat, "S,ipsecstat", "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, ah_cleartos, CTLFLAG_RW, &ip4_ah_cleartos, 0, "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, ah_offsetmask, CTLFLAG_RW, &ip4_ah_offsetmask, 0, "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, dfbit, CTLFLAG_RW, &ip4_ipsec_dfbit, 0, "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, ecn, CTLFLAG_RW, &ip4_ipsec_ecn, 0, "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, debug, CTLFLAG_RW, &ipsec_debug, 0, "ipsec debug");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, debug_level, CTLFLAG_RW, &ipsec_debug_level, 0, "ipsec debug level");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, esp_randpad, CTLFLAG_RW, &ip4_esp_randpad, 0, "");
SYSCTL_NODE(_net_inet6, OID_AUTO, ipsec6, CTLFLAG_RW, nullptr, "IPSEC6");
SYSCTL_OPAQUE(_net_inet6_ipsec6, OID_AUTO, stats, CTLFLAG_RD, &ipsec6stat, sizeof ipsec6stat, "S,ipsecstat", "");
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, ecn, CTLFLAG_RW, &ip6_ipsec_ecn, 0, "");
// The debug switches here are the same variables as under net.inet.ipsec, so a change in either
// tree affects both families; ecn and esp_randpad are separate for each.
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, debug, CTLFLAG_RW, &ipsec_debug, 0, "ipsec debug");
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, debug_level, CTLFLAG_RW, &ipsec_debug_level, 0, "ipsec debug level");
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, esp_randpad, CTLFLAG_RW, &ip6_esp_randpad, 0, "");
