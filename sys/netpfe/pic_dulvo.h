#pragma once
// The services PICs' slots of the PIC update vector: interface objects,
// interface addresses, services-card configuration and L2TP objects.

#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct rts_ifstate;

#define DULVO_CFG_MSG_TYPE 22
#define DULVO_CFG_HDR_LEN 16
#define DULVO_CFG_PIECE 65244     // data bytes of one message
#define DULVO_CFG_RAW_TYPE 20     // sent as its data alone
#define DULVO_CFG_SUBTYPE_RAW 3
#define DULVO_UNIT_NONE 0x3fff    // the unit number of no unit
#define L2TP_SUBTYPE_TUN_GROUP 1
#define L2TP_SUBTYPE_TUNNEL 2
#define L2TP_SUBTYPE_SESSION 3
#define L2TP_SUBTYPE_GLOBAL 4

__BEGIN_DECLS
int ifd_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifl_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int iff_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifa_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int dulvo_cfg_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int dulvo_l2tp_tunnel_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int dulvo_l2tp_session_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int dulvo_l2tp_tunnel_group_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int dulvo_l2tp_global_cfg_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
__END_DECLS
