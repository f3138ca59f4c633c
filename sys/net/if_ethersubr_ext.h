#pragma once
// Entry points of the layers the Ethernet input hands frames to, as the
// input calls them. Each layer defines its own; the Ethernet layer only
// names them here.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;
struct ifqueue;
struct bridge_domain;

__BEGIN_DECLS
// VLAN auto-configuration and demux frames.
int autoconf_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m);
// Cross-connect and translational cross-connect of a unit's frames.
int ccc_ether_input(ifl_t *ifl, struct mbuf *m);
int tcc_ether_input(ifl_t *ifl, struct mbuf *m);
// VPLS: 0 when it took the packet.
int vpls_ether_input(ifl_t *ifl, struct mbuf **m, bool irb);
// Slow protocols (LACP, markers, OAM) with the link header in place.
void i802_3_slow_recv_input(struct mbuf *m);
// PPPoE discovery and SNA frames with the link header in place.
void pppoe_control_input(ifl_t *ifl, struct mbuf *m);
void sna_recv_input(ifl_t *ifl, struct mbuf *m);
// CFM: non-zero when it dealt with the frame itself.
int ethoam_cfm_recv_input(struct mbuf **mp, int hlen);
extern struct ifqueue ethoam_cfm_intrq;
// ES-IS and SNA input queues.
extern struct ifqueue esisintrq;
extern struct ifqueue sna_intrq;
// Family handlers of Ethernet units.
struct iffconfig_req;
struct iff_filter;
#define ETHER_IFFCONFIG_ARGS \
  ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter
[[nodiscard]] int iso_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
[[nodiscard]] int iso_fddi_iffconfig(ETHER_IFFCONFIG_ARGS);  // on FDDI devices
[[nodiscard]] int in6_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
[[nodiscard]] int tag_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
[[nodiscard]] int ccc_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
[[nodiscard]] int ae_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
[[nodiscard]] int tcc_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
[[nodiscard]] int vpls_ether_iffconfig(ETHER_IFFCONFIG_ARGS);
// Family information of the cross-connect kinds, as `ether_iffinfo`.
struct ifd_devinfo_buf;
struct if_idx_obj;
#define ETHER_IFFINFO_ARGS int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs
int tcc_ether_iffinfo(ETHER_IFFINFO_ARGS);
int vpls_ether_iffinfo(ETHER_IFFINFO_ARGS);
// The IRB unit a packet belongs to, or NULL.
ifl_t *irb_get_l3ifl_from_mbuf(const struct mbuf *m);
__END_DECLS
