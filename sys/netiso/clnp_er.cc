// Error reports: every PDU the CLNP layer drops goes through clnp_discard,
// which answers the PDU's source with a report when it asked for one, within
// a token bucket so that a flood of bad PDUs does not become a flood of
// reports.

#include "netiso/clnp.h"

#include "netiso/iso_chksum.h"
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

void clnp_emit_er(struct mbuf *m, uint8_t reason) {
  (void)reason;
  if (iso_debug[D_DISCARD])
    printf("clnp_emit_er: m %p, hdr len %d\n", static_cast<void *>(m), reinterpret_cast<uint8_t *>(m->m_data)[CLNP_LI]);
  if (clnp_erpdu_overrate()) {
    clnp_stat[cns_er_ratelimited]++;
    m_freem(m);
    return;
  }
  // interim: the ISO route tables, their primary addresses and CLNP routing
  // are not built; no report can be addressed or routed yet.
  clnp_stat[cns_er_notsent]++;
  m_freem(m);
}
