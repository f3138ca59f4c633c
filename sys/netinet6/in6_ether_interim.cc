// interim: the IPv6 family over Ethernet units is not built; the family is
// refused, and a neighbour-discovery message goes to the unit's device
// with the link header it was given in front, or unchanged without one.

#include "netinet6/in6_ether.h"

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" __weak int in6_ether_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *) {
  return EPFNOSUPPORT;
}

extern "C" __weak int in6_ether_ndoutput(iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *hdr, const uint8_t *) {
  ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  if (hdr != nullptr && hdrlen > 0) {
    m = m_prepend_room(m, hdrlen, M_NOWAIT);
    if (m == nullptr) return ENOBUFS;
    m_copyback(m, 0, hdrlen, hdr);
  }
  return ifd_output(ifd, m);
}
