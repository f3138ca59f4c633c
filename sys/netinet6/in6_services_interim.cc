// interim: IPv6 on services interfaces is not built: no packet belongs to
// a service, and a service next hop drops what it is given.

#include "netinet6/in6_services_interim.h"

#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak int in6_services_output_check(iff_t *, struct mbuf *, rnh_t **service) {
  *service = nullptr;
  return 0;
}

__weak int in6_services_rnhoutput_internal(rnh_t *, struct mbuf *m, int, int, iff_t *) {
  m_freem(m);
  return ENETDOWN;
}
}
