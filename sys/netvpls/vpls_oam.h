#pragma once
// interim: VPLS OAM frames are not built; the send-time request a socket
// passes and the three steps a sender takes of the bridging layer, whose
// stand-ins (vpls_oam_udp83_interim.cc) know no VLAN tags and send
// nothing.

#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct bridge_domain;
struct ifl;
struct mbuf;

// The OAM record of a send: egress unit, the bridge domain's index (it
// names the table), the source and the frame values.
struct vpls_oam_req {
  uint32_t voam_egress_ifl;
  uint8_t voam_flags;
  uint8_t voam_pad0;
  uint16_t voam_bd_index;
  uint8_t voam_ttl;
  uint8_t voam_pad1[3];
  struct in_addr voam_src;
  uint8_t voam_mac[6];
  uint8_t voam_pad2[2];
};
static_assert(sizeof(struct vpls_oam_req) == 24);

#define VPLS_OAM_DEV_KIND_A 0x14
#define VPLS_OAM_DEV_KIND_B 0x1F

__BEGIN_DECLS
// Writes the link header at the front of the packet.
void vpls_oam_build_header(struct mbuf *m, const struct bridge_domain *bd, struct ifl *egress,
                           const struct vpls_oam_req *req);
// Sends the frame out of the egress unit; consumes the packet.
int vpls_oam_xmit(uint16_t bd_index, struct ifl *egress, struct mbuf *m);
__END_DECLS
