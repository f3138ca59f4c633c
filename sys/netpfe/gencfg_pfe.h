#pragma once
// Generic configuration blobs towards the forwarding engines and PICs, and
// the blob statistics the engines keep.

#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct rts_ifstate;
struct ipc_msg_hdr;
struct pfestat_req;
struct gencfg;
struct rts_gencfg_stats_msg;

#define GENCFG_IPC_MAJOR 27
#define GENCFG_NEGATIVE_SUBTYPE 24  // the subtype of a negative major type
#define GENCFG_STATS_SUBTYPE 17
#define GENCFG_MSG_HDR_LEN 284      // a configuration message before its data
#define GENCFG_NAME_ROOM 250        // name bytes a configuration message holds
#define GENCFG_PIC_PIECE 64692      // data bytes of one message to a PIC
#define GENCFG_STATS_QUERY_LEN 272
#define GENCFG_STATS_NAME_ROOM 250
#define GENCFG_STATS_REPLY_FIXED 280  // a statistics reply before its bytes
#define GENCFG_MAJOR_IFLSET 10        // the one major type with statistics
#define GENCFG_MAJOR_L2TOKEN 13       // its first data word travels big-endian

__BEGIN_DECLS
const char *gencfg_ipc_get_majortype_string(int major);
int gencfg_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int gencfg_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int gencfg_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
int gencfg_pfe_stats_reply_msg_handler(struct ipc_msg_hdr *msg, int index);
// Sends the statistics query of a get (4) or clear (6) to the engines
// that know the blob and makes the request expect their replies.
int gencfg_stats_send_msg(int op, int flag, struct pfestat_req *req, struct gencfg *blob);
void gencfg_pfestat_postprocess(struct pfestat_req *req, void *arg);
// A statistics request for the blob, created with `info`; NULL without
// memory.
struct pfestat_info;
struct pfestat_req *gencfg_stats_req_alloc(const struct pfestat_info *info, struct gencfg *blob);
__END_DECLS
