#pragma once
// What the forwarding-side frame calls of the interface-management
// senders and of the routines of later layers (a member link's multilink
// information: net/if_mlsubr.h).
// interim: goes when the PPP counter record is written; the stand-ins are
// in the directories of their layers.

#include "net/if_var.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netrtsock/rts_if_ifstate.h"  // the parts of a deleted unit
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct rts_ifs_subs;
struct rts_ifstate;
struct ifs_ident;
struct ifmedia_t;
struct sockaddr;

__BEGIN_DECLS
// ---- routines of later layers the slots call ----
int if_pfe_cont_ifl_activate_op(struct ifl *ifl, struct pfe_peer *peer);
int if_pfe_cont_ifd_activate_op(struct ifd *ifd, struct pfe_peer *peer);
int if_pfe_cont_ciff_change(struct iff *iff, struct pfe_peer *peer);
int if_is_tunnel_ifl(const struct ifl *ifl);
int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *buf);
int pppoe_setrewrite(struct ifl *ifl, uint8_t *buf, uint8_t *len);
struct ifl *pppoe_uintf_find(struct ifl *ifl);
// Whether the PPPoE session of a PPPoE unit is up (its record's up byte).
int pppoe_uintf_up(struct ifl *ifl);
// The logical-tunnel peer of a unit of encapsulation 48, NULL when none.
struct ifl *lt_peer_ifl(struct ifl *ifl);
// Link information the link layers add.
struct ifd_devinfo_buf;
const uint8_t *ppp_ifl_stats_record(struct ifl *ifl);
int uppp_ifl_info(int op, struct ifl *ifl, struct ifd_devinfo_buf *info);
int uppp_ifl_ppp_options_info(struct ifl *ifl, struct ifd_devinfo_buf *info);
int ipsec_iflinfo(int op, struct ifl *ifl, struct ifd_devinfo_buf *info);
__END_DECLS

