#pragma once
// What the routing socket's interface messages ask of the forwarding-engine
// interface core and drivers: a device's engine address, the services
// channel of a unit and the media layer's share of a device message.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct ifdev_msg;
struct mbuf;

#define IF_PFE_ADDR_KIND_TNP 38  // kind byte of an internal-network address

// The shared-uplink table is one of the media-layer tables
// (netpfe/if_pfe_media.h).
#include "netpfe/if_pfe_media.h"

__BEGIN_DECLS
// Length of the device's engine address, 0 when it has none.
uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd *ifd);
// Fills buf (of the length above) with the address and *kind with its kind.
void if_pfe_get_ifd_pfe_addr(const struct ifd *ifd, const struct ifl *ifl, uint8_t *buf, uint8_t *kind);
// 1 with the unit's services channel when the services driver knows the
// unit, else 0.
int if_pfe_services_ifl_channel_get(uint32_t ifl_index, uint32_t *channel, uint32_t *word);
__END_DECLS
