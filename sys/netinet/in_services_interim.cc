// interim: IPv4 over services interfaces is not built; no packet is steered
// to a service, and a service next hop, which nothing hands out yet, drops
// what it is given.

#include "netinet/in_services.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak int in_services_output_check(iff_t *, struct mbuf *, struct rnh **service) {
  *service = nullptr;
  return 0;
}

__weak int in_services_rnhoutput_internal(struct rnh *, struct mbuf *m, int, int, int) {
  m_freem(m);
  return EOPNOTSUPP;
}
}
