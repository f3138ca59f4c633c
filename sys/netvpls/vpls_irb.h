#pragma once
// What IRB units ask of VPLS: the bridge domain's VLAN tags and the send
// through a VPLS virtual-Ethernet interface.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;
struct mbuf;

// The tag data of a bridge domain, in host order.
struct vpls_bridge_vtag {
  uint16_t vbt_tag1;
  uint16_t vbt_tag2;
  uint16_t vbt_tpid1;
  uint16_t vbt_tpid2;
};

struct ifd;

__BEGIN_DECLS
// Whether a device is a VPLS virtual-Ethernet device (device kinds 20 and
// 31), whose packets leave through vpls_iff_ve_interface_fwd.
bool vpls_ve_device(const struct ifd *ifd);
// The bridge domain's tags of an IRB unit with their count (0-2) in
// *count, or NULL when it has none.
const struct vpls_bridge_vtag *vpls_get_bridge_vtag_from_irb(const struct ifl *irb, int *count);
// Sends a packet chain (linked through m_nextpkt) whose link headers are
// hdrlen bytes through the virtual-Ethernet interface of the unit;
// consumes the chain.
int vpls_iff_ve_interface_fwd(uint32_t ifl_index, struct mbuf *chain, int flags, int hdrlen);
__END_DECLS
