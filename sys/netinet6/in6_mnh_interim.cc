// interim: IPv6 forwarding is not built yet; a packet sent through an IPv6
// multicast next hop is dropped.

#include "net/nh_mcast.h"
#include "sys/mbuf.h"

__weak int ip6_multirt_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}
