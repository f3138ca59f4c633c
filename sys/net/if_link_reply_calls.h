#pragma once
// What the forwarding engines' interface replies call of the link layers.
// The FRF.16 link calls are net/if_mfr_link.cc's, the Ethernet change
// routine net/if_vlan.cc's.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct ifvc;
struct ifvp;

__BEGIN_DECLS
void mfr_bl_linkstate_ifd_change(struct ifd *ifd);
void mfr_bl_ifd_change(struct ifd *ifd, int op, uint32_t flags);
void ether_ifchange(struct ifd *ifd, int code);
__END_DECLS
