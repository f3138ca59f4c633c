// The two entry points the VPLS code calls of the forwarding side.

#include "netpfe/vpls_pfe.h"

#include "net/if_pred.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_objctx.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "netvpls/vpls_aux.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

int vpls_query_pfe_peers(struct pfe_peer **peers, int npeers, const struct rt_l2addr_query *queries, int count) {
  for (int i = 0; i < npeers; i++) {
    int left = count;
    const struct rt_l2addr_query *at = queries;
    while (left > 0) {
      unsigned sent = 0;
      if (int e = rt_msg_send_l2addr_nhmsg(peers[i], at, static_cast<unsigned>(left), &sent); e != 0) return e;
      // Nothing taken (the peer does not take the message, or the next
      // query fits no message): offering it again would never end.
      if (sent == 0) break;
      at += sent;
      left -= static_cast<int>(sent);
    }
  }
  return 0;
}

uint8_t *vpls_iff_aux_block(struct iff *iff) {
  // The block is the family's and goes with its statistics context.
  struct if_pfe_iff_ctx *c = if_pfe_iff_ctx_get(iff);
  if (c == nullptr) return nullptr;
  if (c->xc_vpls_aux != nullptr) return c->xc_vpls_aux;
  c->xc_vpls_aux = static_cast<uint8_t *>(malloc(VPLS_AUX_LEN, M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (c->xc_vpls_aux == nullptr) return nullptr;
  const uint16_t type = 0, len = VPLS_AUX_LEN;
  memcpy(c->xc_vpls_aux, &type, 2);
  memcpy(c->xc_vpls_aux + 2, &len, 2);
  return c->xc_vpls_aux;
}

int vpls_get_iff_pfe_stats(int op, struct iff *iff, struct vpls_iff_stats_answer *answer) {
  static const char kFn[] = "vpls_get_iff_pfe_stats";
  if (iff == nullptr) return EINVAL;
  struct pfestat_req *r = nullptr;
  if (!iff_pfestat_req_pending(iff, &r)) {
    if (int e = iff_pfestat_req_alloc(&r, 84, 0, nullptr, iff); e != 0) return e;
    const ifl_t *ifl = iff->iff_ifl;
    int e = if_msg_iff_stats(iff, r, ifl != nullptr && is_aggregate_ether_ifl(ifl));
    if (e != 0) {
      iff_pfestat_req_free(r, iff);
      return e < 0 ? EINVAL : e;  // a family that keeps no statistics
    }
  }
  const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  const int e = iff_pfestat_req_wait(iff, "iffstat", r);
  if (e == ENOENT || e == EAGAIN) return e;
  if (e != 0 && ifd != nullptr && if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "%s: timed out\n", kFn);
  if ((op == 4 || op == 5) && answer != nullptr) {
    const struct if_pfe_iff_ctx *c = if_pfe_iff_ctx_get(iff);
    if (c != nullptr && c->xc_published != nullptr) memcpy(answer->vs_stats, c->xc_published, VPLS_IFF_STATS_LEN);
    uint8_t *aux = vpls_iff_aux_block(iff);
    if (aux == nullptr) return ENOMEM;
    vpls_iff_aux_stats_get(iff, aux + 4);
    answer->vs_opt = aux;
    answer->vs_optlen += VPLS_AUX_LEN;
  }
  return 0;
}

}  // extern "C"
