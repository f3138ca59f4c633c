#pragma once
// VPLS OAM frames: the send-time request a socket passes, the link header
// of the frame, its transmission on the VE units of a bridge domain, and
// the detection of OAM frames received on a unit.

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

#define VPLS_OAM_UDP_PORT 3503

__BEGIN_DECLS
// The platform's system record; the system MAC is its 6 bytes at offset
// 25. NULL: the MAC is zero.
extern const uint8_t *vpls_system_vars;
// Writes the link header at the front of the packet: the request's
// destination MAC, the system MAC, the domain's tags, type IPv4.
void vpls_oam_build_header(struct mbuf *m, const struct bridge_domain *bd, struct ifl *egress,
                           const struct vpls_oam_req *req);
// Sends a copy of the frame out of the egress unit, or without one out of
// every VE member of the domain; consumes the packet once.
int vpls_oam_xmit(uint16_t bd_index, struct ifl *egress, struct mbuf *m);
// A copy of the frame through one VE unit's pseudowire: ENETDOWN without
// the domain, ENOENT without the unit's VPLS family.
int vpls_oam_send(struct ifl *ifl, uint16_t bd_index, struct mbuf *m);
__END_DECLS
