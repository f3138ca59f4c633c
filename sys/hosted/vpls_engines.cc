// The hosted board's VPLS hooks: what a router's platform module gives the
// VPLS code of its forwarding engines. The engines a unit spans are the
// forwarding engines connected to this kernel; aging queries go to them as
// layer-2 address next-hop messages; an injected frame's flood cookie names
// its bridge domain, unit and the sender's argument; and a flooded frame
// goes to the engine that serves its device over the packet transport.
// Statistics, bridge-domain and mesh-group hooks are left absent: the
// hosted engines keep no state behind them.

#include "vpls_engines.h"

#include "net/if_var.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "netpfe/vpls_pfe.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_learn.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

unsigned listeners() { return max_peer_listeners > 0 ? static_cast<unsigned>(max_peer_listeners) : 0; }

bool is_engine(const struct pfe_peer *p) {
  return p != nullptr && p->peer_class == PFE_PEER_CLASS_PFE && p->peer_state == PFE_MGMT_STATE_ONLINE;
}

int age_query(const uint32_t *pfes, unsigned npfes, const struct vpls_l2addr_rec *const *recs, unsigned nrecs) {
  if (npfes == 0 || nrecs == 0) return 0;
  if (pfes == nullptr || recs == nullptr) return EINVAL;
  auto *peers = static_cast<struct pfe_peer **>(malloc(npfes * sizeof(struct pfe_peer *), M_TEMP, M_NOWAIT));
  if (peers == nullptr) return ENOMEM;
  int n = 0;
  for (unsigned i = 0; i < npfes; i++) {
    struct pfe_peer *p = pfe_listener_index_to_peer(static_cast<int>(pfes[i]));
    // An engine gone since the list was made cannot answer: the query's
    // timer bounds the wait for it.
    if (is_engine(p)) peers[n++] = p;
  }
  auto *q = static_cast<struct rt_l2addr_query *>(
      malloc(nrecs * sizeof(struct rt_l2addr_query), M_TEMP, M_NOWAIT | M_ZERO));
  if (q == nullptr) {
    free(peers, M_TEMP);
    return ENOMEM;
  }
  for (unsigned i = 0; i < nrecs; i++) {
    q[i].q_word = recs[i]->ifl;
    q[i].q_len = recs[i]->len;
    q[i].q_byte = recs[i]->op;
    q[i].q_data = recs[i]->addr;
  }
  const int error = vpls_query_pfe_peers(peers, n, q, static_cast<int>(nrecs));
  free(q, M_TEMP);
  free(peers, M_TEMP);
  return error;
}

uint32_t *ifl_pfes(const struct ifl *, uint32_t *arr, unsigned *count, unsigned size) {
  *count = 0;
  for (unsigned slot = 0; slot < listeners() && *count < size; slot++)
    if (is_engine(pfe_listener_index_to_peer(static_cast<int>(slot)))) arr[(*count)++] = slot;
  return arr;
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// {u16 bridge-domain index, u8 kind, u8 0, u32 source unit index (0 none),
// u32 argument}, big-endian.
int flood_cookie(const struct bridge_domain *bd, const struct ifl *ifl, int kind, uint8_t *cookie, unsigned *len,
                 void *arg) {
  if (bd == nullptr || cookie == nullptr || len == nullptr) return EINVAL;
  cookie[0] = static_cast<uint8_t>(bd->bd_index >> 8);
  cookie[1] = static_cast<uint8_t>(bd->bd_index);
  cookie[2] = static_cast<uint8_t>(kind);
  cookie[3] = 0;
  put32(cookie + 4, ifl != nullptr ? ifl->ifl_index : 0);
  put32(cookie + 8, arg != nullptr ? *static_cast<const uint32_t *>(arg) : 0);
  *len = VPLS_ENGINES_COOKIE_LEN;
  return 0;
}

void flood_output(struct ifd *ifd, struct mbuf *m) {
  // The transport consumes the frame whatever it answers.
  (void)if_pfe_ttp_output(ifd, m);
}

void register_hooks(void *) { vpls_engines_register(); }

}  // namespace

extern "C" void vpls_engines_register(void) {
  struct vpls_hw_vectors_t v = {};
  v.vhw_age_query = age_query;
  v.vhw_ifl_pfes = ifl_pfes;
  v.vhw_flood_cookie = flood_cookie;
  v.vhw_flood_output = flood_output;
  vpls_hw_vectors_register(&v);
}

SYSINIT(vpls_engines, SI_SUB_CONFIGURE, SI_ORDER_ANY, register_hooks, nullptr);
