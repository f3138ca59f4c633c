// Forwarding-engine queries and statistics requests the routing socket
// starts on the engines.
// interim: the asynchronous opaque queries are not written; the answers
// are what a case scripted (pfe_test_opaque_query).

#include "netpfe/pfe_peer.h"

#include "netrtsock/rtsock.h"
#include "sys/errno.h"

int (*pfe_test_opaque_query)(int subtype, struct mbuf *req, struct mbuf **reply);

int async_opaque_query_proc(int type, int subtype, void *, struct mbuf *req, struct mbuf **reply, const void *) {
  if (type != 79) return EINVAL;
  return pfe_test_opaque_query != nullptr ? pfe_test_opaque_query(subtype, req, reply) : EOPNOTSUPP;
}
