// Pacing of the commit proposals sent to the backup routing engine. Each
// peer holds a bucket of tokens; every whole second of uptime since the
// last refill adds the token rate, up to the rate times the bucket size,
// and each proposal re-queued for the backup takes one.

#include "netpfe/peer_slave_tokens.h"

#include "netpfe/pfe_peer.h"
#include "sys/sysctl.h"
#include "sys/time.h"

int re_ifs_tokenrate = 100;
int re_ifs_bucketsize = 2;

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, slave_re_tokenrate, CTLFLAG_RW, &re_ifs_tokenrate, 0, "");
SYSCTL_INT(_net_pfe, OID_AUTO, slave_re_bucketsize, CTLFLAG_RW, &re_ifs_bucketsize, 0, "");

namespace {
constexpr int64_t kUsPerSec = 1000000;
}  // namespace

void pfe_update_ifs_token_buckets(struct pfe_peer *peer) {
  struct timeval now;
  getmicrouptime(&now);
  const int64_t elapsed_us = (static_cast<int64_t>(now.tv_sec) - peer->peer_token_refill_sec) * kUsPerSec +
                             (static_cast<int64_t>(now.tv_usec) - peer->peer_token_refill_usec);
  const int64_t seconds = elapsed_us / kUsPerSec;
  if (seconds < 1) return;
  // Worked in 64 bits, so neither a long absence nor a large rate wraps.
  const int64_t cap = static_cast<int64_t>(re_ifs_tokenrate) * re_ifs_bucketsize;
  const int64_t tokens = peer->peer_tokens + seconds * re_ifs_tokenrate;
  peer->peer_tokens = static_cast<int32_t>(tokens < cap ? tokens : cap);
  peer->peer_token_refill_sec = static_cast<int32_t>(now.tv_sec);
  peer->peer_token_refill_usec = static_cast<int32_t>(now.tv_usec);
}

int ifs_slave_ack_overrate(struct pfe_peer *peer) { return peer->peer_tokens <= 0; }

void ifs_slave_token_update(struct pfe_peer *peer) {
  if (peer->peer_tokens > 0) peer->peer_tokens--;
}
