#pragma once
// Bridge domains, interface bridge domains, spanning-tree forwarding
// states and mesh groups towards the forwarding engines: the update slots,
// the mesh-group senders and the handlers of the engines' replies.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifs_ident;
struct ipc_msg_hdr;
struct mesh_group;
struct pfe_peer;
struct rts_ifstate;

__BEGIN_DECLS
int bd_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int ifbd_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int stp_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int mesh_group_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);

// 1 when sent, 0 otherwise.
int rt_msg_mesh_group_add(struct pfe_peer *peer, const struct mesh_group *g);
int rt_msg_mesh_group_change(struct pfe_peer *peer, const struct mesh_group *g);
int rt_msg_mesh_group_delete(struct pfe_peer *peer, struct rts_ifstate *ifs);

int stp_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
int stp_handle_pfe_state_msg(struct ipc_msg_hdr *msg, int index);
int bd_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
int ifbd_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
__END_DECLS
