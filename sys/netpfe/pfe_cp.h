#pragma once
// The flow-collector channel: the collector configuration sent to the
// services cards (IPC major 25, the input-interface-to-collector map as
// monitoring subtype 19), statistics queries towards a card, waiting in a
// 32-slot table until it answers, and the cards' messages handed to the
// routing socket's reports.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct socket;
struct pfe_peer;
struct rts_ifstate;
struct ipc_msg_hdr;
typedef struct ifd ifd_t;
typedef struct ifl ifl_t;

#define CP_QUERY_SLOTS 32
#define CP_MAJOR 25

// Subtypes of major 25.
#define CP_IPC_CFG_ADD 1
#define CP_IPC_CFG_CHANGE 2
#define CP_IPC_CFG_DELETE 3
#define CP_IPC_FSPEC 4
#define CP_IPC_FSMAP_ADD 5
#define CP_IPC_FSMAP_DELETE 6
#define CP_IPC_DST_UNAVAIL 9
#define CP_IPC_FILE_FAIL 10
#define CP_IPC_OVLOAD 11
#define CP_IPC_MEM_OVLOAD 12
#define CP_IPC_PIC_STATS_QUERY 14
#define CP_IPC_PIC_STATS_REPLY 15
#define CP_IPC_FILE_STATS_QUERY 16
#define CP_IPC_FILE_STATS_REPLY 17
#define CP_IPC_FILE_STATS_NOTICE 18
#define CP_IPC_CMT_MARKER 27
#define CP_IPC_CP_MAP 19  // of the monitoring major

#define CP_PARAMS_MSG_LEN 1888
#define CP_FSMAP_MSG_LEN 320
#define CP_MAP_MSG_FIXLEN 72
#define CP_PIC_STATS_LEN 524
#define CP_FILE_QUERY_LEN 192

__BEGIN_DECLS
// The update-vector slot of type-33 records towards PIC peers.
int cp_cfg_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cp_params_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int cp_params_cmtmkr_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int cp_fspec_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int cp_iif_fspec_map_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int cp_iif_cp_map_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
// The device of a name, and for names beginning with "cp" its unit 0: 0 or ENOENT.
int cp_check_ifd_ifl(const char *name, ifd_t **ifd, ifl_t **ifl);

// A statistics query of request type 66 (67 asks file statistics) for
// the request (a copy is kept) to the card of the device; unless the
// socket is non-blocking, waits for the answer: 0, or an errno
// (ETIMEDOUT when none came).
int cp_query_proc(int type, ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg);
int send_pfe_cp_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag);
// A file-statistics query to the card of the device; its answer is a report.
int send_pfe_cp_file_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag);
// The receive handler of major 25.
int cp_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);
const char *cp_ipc_get_subtype_string(int subtype);
const char *rtm_op_str(int op);

int cp_query_alloc(int *slot);
int cp_query_lookup(uint32_t slot, uint16_t tag);
void cp_query_free(int slot, int free_chain);
int cp_query_busy(void);  // slots in use (tests)
// Drops every query (tests and the module's restart).
void cp_query_clear(void);
__END_DECLS
