#pragma once
// Channels of the services cards: the channel numbers (a bit string
// handed out from the top down, and one more for tunnels), the unit
// index marks of units that hold an output channel, the two trees of unit
// records (control units, and units that bear an input channel), the
// per-unit replication sub-structures through which channels reach the
// engines and cards, the channel messages (3, 97 add / 98 delete) and the
// dump behind net.dump_channels.

#include "libkern/patricia.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct iflconfig_req;

#define SVC_CONTROL_SUBUNIT 16383  // the control unit of a services device
#define SVC_CHAN_MSG_ADD 97
#define SVC_CHAN_MSG_DEL 98
#define SVC_CHAN_MSG_LEN 24
#define SVC_TUNNEL_MAX_CHANNELS 8192

// Sub-structure kinds on a unit's replication record.
#define SVC_SUBS_IALIAS 18
#define SVC_SUBS_OALIAS 19

// Unit change bits.
#define SVC_IFL_CHANGE_IALIAS 0x100
#define SVC_IFL_CHANGE_OALIAS 0x200

// Entries of a unit request's additional information (beside
// IFL_ADDI_ALIAS, the input alias index) that carry the master's channels.
#define IFL_ADDI_OCHANNEL 26
#define IFL_ADDI_ICHANNEL 27

// One per control unit of a services device.
struct svc_control_rec {
  struct patnode scr_node;
  uint32_t scr_index;  // key
  ifl_t *scr_ifl;
  uint8_t scr_fpc;
};

struct svc_ialias_subs;

// One per channel-bearing unit.
struct svc_user_rec {
  struct patnode sur_node;
  uint32_t sur_index;  // key
  uint32_t sur_alias;  // input alias index, 0 for units of services devices
  uint16_t sur_channel;
  ifl_t *sur_ifl;
  uint8_t sur_fpc;
  struct svc_ialias_subs *sur_subs;  // the input-alias sub-structure last queued
};

// Input alias channel (kind 18).
struct svc_ialias_subs {
  struct rts_ifs_subs sa_hdr;
  struct rts_ifstate *sa_ifs;
  uint32_t sa_alias;
  uint32_t sa_index;
  uint16_t sa_channel;
  uint16_t sa_fpc;
  uint16_t sa_pic;
  uint8_t sa_op;
};

// Output alias channel (kind 19).
struct svc_oalias_subs {
  struct rts_ifs_subs so_hdr;
  struct rts_ifstate *so_ifs;
  uint32_t so_index;
  uint32_t so_channel;
  uint32_t so_op;
};

__BEGIN_DECLS
extern uint8_t *services_bitstr, *services_bitstr_tunnel, *services_ifl_bitstr;
extern uint32_t services_ifl_bitstr_bytes;
extern int services_ifl_count, input_services_count, services_net_tunnel_channels;
extern int services_debug;
extern struct patroot services_control_ifl_root, services_user_ifl_root;

void if_pfe_services_init(void);
// Releases everything if_pfe_services_init made (tests).
void if_pfe_services_fini(void);

int if_pfe_services_channel_op(int op, uint32_t *channel);
int if_pfe_services_tunnel_channel_op(int op, uint32_t *channel);
int if_pfe_services_ifl_is_interesting(uint8_t ifl_type);

int if_pfe_services_ifl_record_config(int op, uint32_t ifl_index, uint32_t subunit, uint32_t alias, ifl_t *ifl,
                                      uint8_t ifl_type);
int if_pfe_services_control_ifl_update(int op, uint32_t ifl_index, ifl_t *ifl);
int if_pfe_services_user_ifl_update(int op, uint32_t ifl_index, uint32_t alias, ifl_t *ifl, uint8_t ifl_type);
int if_pfe_services_ifl_invalidate(uint32_t ifl_index, uint32_t subunit);
int if_pfe_services_oalias_channel_request(int op, ifl_t *ifl);
void if_pfe_services_update_channels(ifl_t *ifl, int del, struct iflconfig_req *req);
int if_pfe_services_ifl_channel_get(uint32_t ifl_index, uint32_t *channel, uint32_t *alias);
int if_pfe_services_input_services_count(void);

struct svc_control_rec *if_pfe_services_control_lookup(uint32_t ifl_index);
struct svc_user_rec *if_pfe_services_user_lookup(uint32_t ifl_index);

// Completions of the sub-structures.
void ifl_ialias_channel_subs_op_done(struct rts_ifs_subs *node, int op, int final);
void ifl_oalias_channel_subs_op_done(struct rts_ifs_subs *node, int op, int final);

// Per-peer senders.
int if_pfe_services_channel_ifl_update(struct pfe_peer *peer, uint32_t ifl_index, uint32_t alias, uint32_t channel,
                                       int op);
int if_pfe_services_oalias_channel_pfe_update_substruct(void *peer, struct rts_ifs_subs *node, int op);
int if_pfe_services_ialias_channel_pfe_update_substruct(void *peer, struct rts_ifs_subs *node, int op);
int if_pfe_services_oalias_channel_pfe_update_pfe(struct ifl *ifl, struct pfe_peer *peer);
int if_pfe_services_ialias_channel_pfe_update_pfe(uint32_t ifl_index, uint8_t ifl_type, struct pfe_peer *peer, int op);

// For modules.
int if_pfe_services_update_channel(int op, struct svc_control_rec *ctl, struct svc_user_rec *user,
                                   struct pfe_peer *peer);
int if_pfe_services_control_ifl_walk(int op, struct svc_user_rec *user, struct pfe_peer *peer);
int if_pfe_services_ifl_msg(int op, uint32_t unused, uint8_t ifl_type, uint32_t ifl_index, uint32_t alias,
                            uint32_t subunit, struct pfe_peer *peer);
int if_pfe_services_channel_update(struct pfe_peer *peer, uint32_t alias, uint32_t channel, int op);
int if_pfe_services_ialias_channel_update(struct pfe_peer *peer, struct rts_ifs_subs *node, int op);
int if_pfe_services_oalias_channel_resync(ifl_t *ifl, struct pfe_peer *peer, struct svc_control_rec *ctl);

// The dump; v as written to net.dump_channels.
void if_pfe_services_dump(int v);
__END_DECLS
