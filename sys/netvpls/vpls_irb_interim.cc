// interim: VPLS and bridge domains are not built yet; IRB units have no
// bridge tags, no device is a virtual-Ethernet device and no such
// interface carries packets.

#include "netvpls/vpls_irb.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" __weak const struct vpls_bridge_vtag *vpls_get_bridge_vtag_from_irb(const struct ifl *, int *count) {
  *count = 0;
  return nullptr;
}

extern "C" __weak bool vpls_ve_device(const struct ifd *) { return false; }

extern "C" __weak int vpls_iff_ve_interface_fwd(uint32_t, struct mbuf *chain, int, int) {
  while (chain != nullptr) {
    struct mbuf *next = chain->m_nextpkt;
    chain->m_nextpkt = nullptr;
    m_freem(chain);
    chain = next;
  }
  return ENXIO;
}
