// Error reports: every PDU the CLNP layer drops goes through clnp_discard,
// which answers the PDU's source with a report when it asked for one, within
// a token bucket so that a flood of bad PDUs does not become a flood of
// reports.

#include "netiso/clnp.h"

#include "netiso/iso_chksum.h"
#include "netiso/iso_var.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

uint32_t clnp_stat[CLNP_STAT_COUNT];
uint8_t iso_debug[ISO_DEBUG_OCTETS];

const uint8_t clnp_er_codes[CLNP_ER_CODES] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80, 0x81, 0x90,
    0x91, 0x92, 0x93, 0xa0, 0xa1, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xc0,
};

int erpdutokenrate = 1000;
int erpdubucketsize = 5;

SYSCTL_NODE(_net, OID_AUTO, iso, CTLFLAG_RW, nullptr, "ISO Protocol Family");
SYSCTL_INT(_net_iso, OID_AUTO, erpdutokenrate, CTLFLAG_RW, &erpdutokenrate, 0,
           "error reports allowed per second");
SYSCTL_INT(_net_iso, OID_AUTO, erpdubucketsize, CTLFLAG_RW, &erpdubucketsize, 0,
           "error-report bucket, in seconds of reports");

namespace {

constexpr int kDefaultTokenRate = 1000;
constexpr int kDefaultBucketSize = 5;

int32_t erpdu_tokens;
struct timeval erpdu_timestamp;

}  // namespace

int clnp_er_index(uint8_t reason) {
  for (int i = 0; i < CLNP_ER_CODES; i++)
    if (clnp_er_codes[i] == reason) return i;
  return CLNP_ER_CODES;
}

int clnp_erpdu_overrate(void) {
  if (erpdutokenrate == 0) erpdutokenrate = kDefaultTokenRate;
  if (erpdubucketsize == 0) erpdubucketsize = kDefaultBucketSize;
  struct timeval now;
  getmicrotime(&now);
  long elapsed = static_cast<long>(now.tv_sec - erpdu_timestamp.tv_sec);
  if (now.tv_usec < erpdu_timestamp.tv_usec) elapsed--;
  uint32_t tokens = static_cast<uint32_t>(erpdu_tokens) + static_cast<uint32_t>(elapsed * erpdutokenrate);
  uint32_t cap = static_cast<uint32_t>(erpdutokenrate) * static_cast<uint32_t>(erpdubucketsize);
  if (tokens > cap) tokens = cap;
  erpdu_tokens = static_cast<int32_t>(tokens);
  // Only whole seconds move the stamp: the part of a second carries over.
  if (elapsed >= 1) erpdu_timestamp = now;
  if (erpdu_tokens <= 0) return 1;
  erpdu_tokens--;
  return 0;
}

void clnp_discard(struct mbuf *m, uint8_t reason) {
  if (iso_debug[D_DISCARD]) printf("clnp_discard: m %p, reason 0x%x\n", static_cast<void *>(m), reason);
  if (m == nullptr) return;
  if (m->m_len > 8) {
    auto *h = reinterpret_cast<const uint8_t *>(m->m_data);
    bool wanted = (h[CLNP_TYPE] & CNF_TYPE) != CLNP_ER && (h[CLNP_TYPE] & CNF_ERR_OK) != 0;
    if (wanted && reason != DISC_UNSUPPSECURE && reason != DISC_UNSUPPSRCRT) {
      clnp_emit_er(m, reason);
      return;
    }
  }
  m_freem(m);
}

namespace {

constexpr uint8_t kErLifetime = 30;
constexpr uint8_t kErReasonParam[2] = {0xc1, 2};

// The discarded header must be whole in the first buffer with both its
// addresses inside it.
bool er_header_usable(const struct mbuf *m) {
  auto *h = reinterpret_cast<const uint8_t *>(m->m_data);
  int hlen = h[CLNP_LI];
  if (hlen < CLNP_FIXLEN || hlen > 254 || m->m_len < hlen) return false;
  int at = CLNP_DST;
  for (int i = 0; i < 2; i++) {
    if (at >= hlen) return false;
    int len = h[at];
    if (len < 1 || len > ISO_MAXADDRLEN || at + 1 + len > hlen) return false;
    at += 1 + len;
  }
  return true;
}

}  // namespace

// Steps 3 to 5 and the writing of step 7: the report's header in front of
// the discarded header, sourced from the table's primary address with its
// selector octet. NULL, the packet released, when the primary address is
// empty or leaves no room for the selector, or no buffer can be had.
struct mbuf *clnp_er_build(struct mbuf *m, uint8_t reason, const struct iso_addr *primary) {
  auto *h = reinterpret_cast<uint8_t *>(m->m_data);
  int hlen = h[CLNP_LI];
  struct iso_addr dst = {};
  int srcat = CLNP_DST + 1 + h[CLNP_DST];
  dst.isoa_len = h[srcat];
  memcpy(dst.isoa_genaddr, h + srcat + 1, dst.isoa_len);
  // Step 3.
  m_freem(m->m_next);
  m->m_next = nullptr;
  m->m_len = hlen;
  m->m_pkthdr.len = hlen;
  // Step 4.
  if (primary->isoa_len == 0 || primary->isoa_len >= ISO_MAXADDRLEN) {
    m_freem(m);
    return nullptr;
  }
  int n = dst.isoa_len;
  int s = primary->isoa_len + 1;
  // Step 5.
  int erlen = 15 + n + s;
  m = m_prepend_room(m, erlen, M_NOWAIT);
  if (m == nullptr) return nullptr;
  h = reinterpret_cast<uint8_t *>(m->m_data);
  h[0] = ISO8473_CLNP;
  h[CLNP_LI] = static_cast<uint8_t>(erlen);
  h[CLNP_VERS] = 1;
  h[CLNP_TTL] = kErLifetime;
  h[CLNP_TYPE] = CLNP_ER;
  h[CLNP_DST] = static_cast<uint8_t>(n);
  memcpy(h + CLNP_DST + 1, dst.isoa_genaddr, n);
  h[10 + n] = static_cast<uint8_t>(s);
  memcpy(h + 11 + n, primary->isoa_genaddr, s - 1);
  h[10 + n + s] = 0;  // the selector
  // Step 7's writing.
  uint8_t *param = h + 11 + n + s;
  param[0] = kErReasonParam[0];
  param[1] = kErReasonParam[1];
  param[2] = reason;
  param[3] = 0;
  int total = m->m_pkthdr.len;
  h[CLNP_SEGLEN] = static_cast<uint8_t>(total >> 8);
  h[CLNP_SEGLEN + 1] = static_cast<uint8_t>(total);
  iso_gen_csum(m, CLNP_CKSUM, erlen);
  return m;
}

void clnp_emit_er(struct mbuf *m, uint8_t reason) {
  if (iso_debug[D_DISCARD])
    printf("clnp_emit_er: m %p, hdr len %d\n", static_cast<void *>(m), reinterpret_cast<uint8_t *>(m->m_data)[CLNP_LI]);
  if (clnp_erpdu_overrate()) {
    clnp_stat[cns_er_ratelimited]++;
    m_freem(m);
    return;
  }
  if (!er_header_usable(m) || m->m_pkthdr.rcvif == null_ifl_idx) {
    clnp_stat[cns_er_notsent]++;
    m_freem(m);
    return;
  }
  struct rtb *rtb = iso_rtb_lookup(nullptr, m->m_pkthdr.rcvif, 0);
  if (rtb == nullptr) {
    clnp_stat[cns_er_notsent]++;
    m_freem(m);
    return;
  }
  uint32_t rcvif = m->m_pkthdr.rcvif;
  m = clnp_er_build(m, reason, iso_primary(rtb));
  if (m == nullptr) {
    clnp_stat[cns_er_notsent]++;
    return;
  }
  // Routed like a received PDU: the key from the report's own header.
  m->m_pkthdr.rcvif = rcvif;
  rnh_t *nh = nullptr;
  if (clnp_calculate_route(m, &nh) != 0 || nh->rnh_type == RNH_LOCAL) {
    clnp_stat[cns_er_notsent]++;
    m_freem(m);
    return;
  }
  if (iso_debug[D_DISCARD]) {
    const uint8_t *h = mtod(m, const uint8_t *);
    struct iso_addr to = {}, from = {};
    to.isoa_len = h[CLNP_DST];
    memcpy(to.isoa_genaddr, h + CLNP_DST + 1, to.isoa_len);
    from.isoa_len = h[CLNP_DST + 1 + to.isoa_len];
    memcpy(from.isoa_genaddr, h + CLNP_DST + 2 + to.isoa_len, from.isoa_len);
    printf("clnp_emit_er: to %s", clnp_iso_addrp(&to));
    printf(" from %s\n", clnp_iso_addrp(&from));
    printf("clnp_emit_er: packet routed to nh %x\n", nh->rnh_index);
  }
  clnp_stat[cns_er_outhist + clnp_er_index(reason)]++;
  (void)nh->rnh_output(nh, m, ISO_NH_LOCAL);
}
