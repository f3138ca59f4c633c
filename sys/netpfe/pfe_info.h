#pragma once
// What routing-socket clients ask about the forwarding-engine peers: the
// information record of one peer, the statistics of the forwarding engines
// (answered from the kernel's cache of their last answer or by asking them
// with a multi-peer request), and next-hop database probes (the down map)
// towards one engine.

#include "netpfe/pfestat.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct mbuf;
struct pfe_peer;
struct rtcb;
struct socket;
typedef struct rnh rnh_t;

#define PFEINFO_RECORD_LEN 67836
#define PFESTAT_BLOCK_MAX 2048

// Peer selection flags.
#define PFE_GET_ATTACHED 0x1
#define PFE_GET_ACTIVE 0x2
#define PFE_GET_ALL_LCC 0x4
#define PFE_GET_STATS_TYPES 0x8

// Peer-type capabilities read here.
#define PEERTYPE_CAPAB_NO_SELECT 1
#define PEERTYPE_CAPAB_STATS 2
#define PEERTYPE_CAPAB_LCC_RELAYED 32

#define PFE_OP_GET 4
#define PFE_OP_GETNEXT 5

// The statistics kinds: IPC major 10, the reply's subtype one above the
// command's.
#define PFE_STATS_MSG_TYPE 10
#define PFE_STATS_RELAYED_REQ 17
#define PFE_STATS_TRAFFIC_LEN 396
#define PFE_STATS_OPTION_LEN 144
#define PFE_STATS_ICMP_LEN 168
#define PFE_STATS_REMOTE_HDR 12

// The statistics context (pfes): its header counts as 20 bytes, as on
// i386, whatever its size here; for kinds 1-4 one 400-byte slot per
// line-card chassis slot follows (peer index u16, type u8, a pad byte and
// the reply payload), for kind 6 the remote objects.
#define PFES_HDR_LEN 20
#define PFES_SLOT_LEN 400
#define PFES_SLOT_DATA 4
#define PFES_REMOTE_SIZE 2048

// The statistics layer's answer (M_PFESTAT); rts_pfesmput consumes it.
struct pfe_stats_ctx {
  uint32_t seq;         // the client's value, echoed
  uint16_t peer_index;  // the peer whose data is answered
  uint16_t peer_type;
  uint16_t len;         // bytes of statistics data
  uint16_t bufsize;     // bytes of the context and its data (i386 count)
  uint8_t type;         // stats type, 1-4 or 6
  uint8_t op;
  uint8_t kind;         // who: 1 local, 2 remote, 3 remote else local
  uint8_t nreplies;     // replies stored
  uint8_t *block;       // the data answered
};

// A statistics request: the tracker's head, the asking socket (not for a
// relay) and the context, which the request owns until it is handed over.
struct pfestats_req {
  struct pfestat_req head;
  struct socket *so;
  struct pfe_stats_ctx *ctx;
};

// What peer selection found.
struct pfe_get_result {
  uint8_t count;
  struct pfe_peer *peers[1];  // room for max(line-card chassis slots, 1)
};

// An engine's answer to a down-map probe: u16, u16, u16 entry count, u16
// extra length, u32 next-hop indexes, extra data.
struct pfe_dwn_map_answer {
  uint16_t w0, w1;
  uint16_t count;
  uint16_t extra_len;
  const uint32_t *idx;
  const uint8_t *extra;
};

#define PFE_DWN_MAP_MSG_TYPE 6
#define PFE_DWN_MAP_SUBTYPE 39
#define PFE_DWN_MAP_CONTIG 68
#define PFE_DWN_MAP_LCC_CONTIG 40

__BEGIN_DECLS
extern uint32_t pfe_dwn_next_request_id;
extern int pfe_dwn_map_reply_timeout;

int pfe_get(int op, uint32_t peer_type, uint32_t index, uint32_t flags, struct pfe_get_result *result);
struct pfe_get_result *pfe_get_result_alloc(void);
void pfe_get_result_free(struct pfe_get_result *result);
int pfeinfo_request(int op, uint8_t peer_type, uint8_t peer_index, uint8_t *record);

int pfestats_request(int op, uint32_t seq, uint8_t who, uint8_t type, uint8_t peer_index, uint8_t peer_type,
                     struct pfe_stats_ctx **out, const uint8_t *data, uint32_t len);
struct pfestats_req *pfestats_request_alloc(uint8_t stats_type, struct pfe_stats_ctx *ctx);
struct pfestats_req *pfestats_request_lookup(uint16_t id);
void pfestats_request_destroy(struct pfestat_req *req, void *);
void pfestats_request_postprocess(struct pfestat_req *req, void *);
int pfe_msg_pfestats_cmd(struct pfe_peer *peer, struct pfestats_req *req, int subtype, const uint8_t *selector,
                         uint32_t len);
int pfe_msg_re_pfestats(struct pfe_peer *peer, struct pfestats_req *req);
int pfe_stats_msg_handler(struct ipc_msg_hdr *msg, int index);
void pfestats_msg_relay_private(uint16_t *id_field, uint16_t *peer_field, uint32_t peer_index, uint8_t *type_field,
                                uint8_t peer_type, struct ipc_msg_hdr *msg);
int pfe_remote_objs_copy(struct ipc_msg_hdr *msg, struct pfestats_req *req, uint16_t peer_index, uint8_t peer_type);

struct pfe_peer *pfe_peer_get_remote_peer(const uint8_t addr[4], int *same_chassis);
// The probe's body or whole message; *m changes when it is pulled up, and
// is NULL when that failed.
int pfe_dwn_map_request(struct pfe_peer *peer, struct mbuf **m, uint32_t body_len, uint32_t value);
int pfe_dwn_map_lcc_request(struct pfe_peer *peer, struct mbuf **m, uint32_t len, uint32_t value);
// A probe reply of `len` payload bytes with the sub-message's error byte.
void pfe_dwn_map_process_pfe_rsp(struct pfe_peer *peer, uint8_t *payload, uint32_t len, uint8_t error);
void pfe_dwn_map_reply_timo(void *probe_id);
void pfe_dwn_map_pfe_down(struct pfe_peer *peer);
void pfe_dwn_map_delete_pending_req(struct rtcb *rp);
// Probes waiting for their reply.
int pfe_dwn_map_pending_count(void);

// Label words of a next hop carrying a label area; how many (at most 3).
int rt_pfe_gen_tags(rnh_t *rnh, uint32_t words[3]);
uint32_t nh_gen_tag_label(uint32_t label, uint32_t exp, uint32_t s, uint32_t ttl);
__END_DECLS
