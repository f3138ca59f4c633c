// interim: the peer layer is not written yet; a test peer answers information, statistics and down-map questions at once, later or never
// Stand-in for what the peers of the internal network say of themselves.
// The test peer's hooks answer; without them no peer exists (information
// ENOENT, statistics time out, no engine at any address). Answers that
// come later wait here until the peer is made to deliver them.

#include "netpfe/pfe_info.h"

#include "netpfe/pfe_asker_interim.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
// Fills the record of the matching peer: 0, ENOENT or EINVAL (several).
int (*pfe_test_info)(int op, uint8_t type, uint8_t index, uint8_t *record);
// A statistics block: 0 answered (block and length written), 1 answered
// later, 2 never; or an errno.
int (*pfe_test_stats)(uint8_t type, uint8_t kind, uint8_t index, uint8_t ptype, uint8_t *block, uint16_t *len);
// The last probe sent: its bytes, its length and where it went.
uint8_t pfe_test_dwn_map_probe[256];
uint32_t pfe_test_dwn_map_probe_len;
int pfe_test_dwn_map_lcc;
}

namespace {


struct later_stats {
  struct pfe_asker asker;
  struct pfe_stats_ctx *ctx;
};
later_stats stats_later[8];
int n_stats_later;

struct probe {
  struct rtcb *rp;
  uint32_t id;
};
probe probes[8];
int n_probes;

struct pfe_stats_ctx *ctx_new(int op, uint32_t seq, uint8_t kind, uint8_t type, uint8_t index, uint8_t ptype) {
  auto *c = static_cast<struct pfe_stats_ctx *>(
      malloc(sizeof(struct pfe_stats_ctx) + PFESTAT_BLOCK_MAX, M_PFESTAT, M_NOWAIT | M_ZERO));
  if (c == nullptr) return nullptr;
  c->seq = seq;
  c->peer_index = index;
  c->peer_type = ptype;
  c->type = type;
  c->op = static_cast<uint8_t>(op);
  c->kind = kind;
  c->bufsize = PFESTAT_BLOCK_MAX;
  c->block = reinterpret_cast<uint8_t *>(c + 1);
  return c;
}

int remember(const struct mbuf *m, uint32_t len, uint32_t id, int lcc) {
  if (n_probes == 8) return ENOBUFS;
  uint32_t n = len < sizeof pfe_test_dwn_map_probe ? len : sizeof pfe_test_dwn_map_probe;
  uint32_t have = 0;
  for (const struct mbuf *p = m; p != nullptr; p = p->m_next) have += static_cast<uint32_t>(p->m_len);
  if (have < n) n = have;
  m_copydata(m, 0, static_cast<int>(n), pfe_test_dwn_map_probe);
  pfe_test_dwn_map_probe_len = len;
  pfe_test_dwn_map_lcc = lcc;
  probes[n_probes++] = {current_rtcb, id};
  return 0;
}

}  // namespace

extern "C" int pfeinfo_request(int op, uint8_t type, uint8_t index, uint8_t *record) {
  return pfe_test_info != nullptr ? pfe_test_info(op, type, index, record) : ENOENT;
}

extern "C" int pfestats_request(int op, uint32_t seq, uint8_t kind, uint8_t type, uint8_t index, uint8_t ptype,
                                struct pfe_stats_ctx **out, const uint8_t *, uint32_t) {
  if (type != 1 && type != 2 && type != 3 && type != 4 && type != 6) return EOPNOTSUPP;
  struct pfe_stats_ctx *c = ctx_new(op, seq, kind, type, index, ptype);
  if (c == nullptr) return ENOMEM;
  uint16_t len = 0;
  const int a = pfe_test_stats != nullptr ? pfe_test_stats(type, kind, index, ptype, c->block, &len) : 2;
  struct rtcb *rp = current_rtcb;
  const auto *q = rp != nullptr ? static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati) : nullptr;
  const bool nowait = q != nullptr && (q->pq_options & 1) != 0;
  if (a == 0) {
    c->len = len;
    *out = c;
    return 0;
  }
  if ((a == 1 || a == 2) && nowait && n_stats_later < 8) {
    c->len = len;
    if (a == 1) {
      stats_later[n_stats_later].ctx = c;
      pfe_asker_hold(&stats_later[n_stats_later++].asker, rp);
    } else {
      free(c, M_PFESTAT);
    }
    return EWOULDBLOCK;
  }
  free(c, M_PFESTAT);
  return a == 1 || a == 2 ? ETIMEDOUT : a;
}

// The test peer delivers the statistics it answered later.
extern "C" int pfe_test_stats_deliver(void) {
  int n = 0;
  for (int i = 0; i < n_stats_later; i++) {
    struct mbuf *m = nullptr;
    struct rtcb *rp = stats_later[i].asker.rp;
    pfe_asker_drop(&stats_later[i].asker);
    if (rts_pfesmput(&m, stats_later[i].ctx) != 0 || m == nullptr) continue;
    if (rp == nullptr) {
      m_freem(m);  // the socket that asked has closed
      continue;
    }
    rts_append_record(rp, m);
    n++;
  }
  n_stats_later = 0;
  return n;
}

extern "C" int pfe_dwn_map_request(struct pfe_peer *, struct mbuf *m, uint32_t probe_len, uint32_t id) {
  return remember(m, probe_len, id, 0);
}

extern "C" int pfe_dwn_map_lcc_request(struct pfe_peer *, struct mbuf *m, uint32_t len, uint32_t id) {
  return remember(m, len, id, 1);
}

extern "C" void pfe_dwn_map_delete_pending_req(struct rtcb *rp) {
  int k = 0;
  for (int i = 0; i < n_probes; i++)
    if (probes[i].rp != rp) probes[k++] = probes[i];
  n_probes = k;
}

// The engine answers the probe with this identifier (NULL: it timed out
// or went down); 0, or ENOENT when no such probe is pending.
extern "C" int pfe_test_dwn_map_answer(uint32_t id, uint8_t status, const struct pfe_dwn_map_answer *ans) {
  for (int i = 0; i < n_probes; i++) {
    if (probes[i].id != id) continue;
    struct rtcb *rp = probes[i].rp;
    for (int j = i + 1; j < n_probes; j++) probes[j - 1] = probes[j];
    n_probes--;
    rts_pfe_dwn_map_send_rsp(id, rp, status, ans);
    return 0;
  }
  return ENOENT;
}

extern "C" int pfe_test_dwn_map_pending(void) { return n_probes; }

// interim: label words are generated from the label area only by the route layer's engine code, not written yet
extern "C" __attribute__((weak)) int rt_pfe_gen_tags(rnh_t *, uint32_t words[3]) {
  words[0] = words[1] = words[2] = 0;
  return 0;
}

extern "C" uint32_t nh_gen_tag_label(uint32_t label, uint32_t exp, uint32_t s, uint32_t ttl) {
  return (label << 12) | ((exp & 7) << 9) | ((s & 1) << 8) | (ttl & 0xff);
}
