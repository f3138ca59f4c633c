// Forwarding-engine queries and statistics requests the routing socket
// starts on the engines.
// interim: the forwarding-engine and service-card channels are not written;
// the answers are what a case scripted (pfe_test_opaque_query,
// pfe_test_gencfg_stats).

#include "netpfe/pfe_peer.h"

#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_gencfg.h"
#include "sys/errno.h"
#include "sys/malloc.h"

int (*pfe_test_opaque_query)(int subtype, struct mbuf *req, struct mbuf **reply);
int (*pfe_test_gencfg_stats)(int selector, gencfg_t *node);

int async_opaque_query_proc(int type, int subtype, void *, struct mbuf *req, struct mbuf **reply, const void *) {
  if (type != 79) return EINVAL;
  return pfe_test_opaque_query != nullptr ? pfe_test_opaque_query(subtype, req, reply) : EOPNOTSUPP;
}

// The engines' answer is the test's script; without one they report no
// statistics and the node's record stays as it was.
int gencfg_stats_request(int op, int selector, const struct rts_gencfg_stats_msg *req, gencfg_t **node_out) {
  gencfg_t *node = gencfg_stats_get_node(req);
  if (node == nullptr) return ENOENT;
  // The record's bytes count in its major type's total size.
  const uint32_t before = gencfg_blob_stats_total_size(node);
  struct gencfg_blob_stats_t &st = gencfg_blob_stats[gencfg_slot(node->gencfg_major_type)];
  if (op == 3) {
    if (struct gencfg_stats_rec *s = node->gencfg_stats) {
      free(s->gs_data1, M_GENCFG);
      free(s->gs_data2, M_GENCFG);
      free(s, M_GENCFG);
      node->gencfg_stats = nullptr;
    }
    st.total_size += gencfg_blob_stats_total_size(node) - before;
    *node_out = node;
    return 0;
  }
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr || rp->rtcb_pfestati == nullptr) return EINVAL;
  if (node->gencfg_major_type != 10) return EOPNOTSUPP;
  int error = pfe_test_gencfg_stats != nullptr ? pfe_test_gencfg_stats(selector, node) : 0;
  st.total_size += gencfg_blob_stats_total_size(node) - before;
  if (error == 0) *node_out = node;
  return error;
}
