#pragma once
// Forwarding-engine, service-card and routing-engine peers as the routing
// socket sees them: the fields the commit points keep in a peer, the
// lookups of the connected peers and the backup engine, the prods and
// deliveries, commit-proposal sequence numbers, the backup engine's
// pseudo peers.

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct proc;
struct rts_ifcl;
struct rts_ifstate;
struct socket;
struct thread;
struct timeval;

#define PFE_PEER_TYPE_SLAVE 7  // the backup routing engine
#define PFE_PEER_CLASS_PFE 0
#define PFE_PEER_CLASS_RE 1
#define PFE_PEER_CLASS_PIC 2
#define PFE_PEER_CLASS_NONE 3
#define PFE_PEER_RCV_TABLE_LEN 1856
#define PFE_PEER_AF_NONE 38  // the family carried for a peer without a connection
#define PFE_MAX_PEERS 48  // listener slots
#define PFE_PEER_NUM_TYPES 27

// Management states of a peer.
enum pfe_mgmt_state : int32_t {
  PFE_MGMT_STATE_INIT = 0,
  PFE_MGMT_STATE_OPENING,
  PFE_MGMT_STATE_RESYNC,
  PFE_MGMT_STATE_ONLINE,
  PFE_MGMT_STATE_CLOSED,
  PFE_MGMT_STATE_REOPENING,
  PFE_MGMT_STATE_VALID,
  PFE_MGMT_STATE_INVALID,
};

struct pfe_peer;
struct ifd;
// What a peer type shares among its peers: limits and the hooks that change
// how messages are filtered.
struct peertype_t {
  const void *pt_attr;
  const char *pt_name;
  uint32_t pt_max_ipc_send;  // largest sub-message, header included
  uint32_t pt_sockbuf;
  uint8_t pt_stats_bits;
  uint8_t pt_filter_families;
  uint8_t pt_hook_flags;
  int (*pt_split_send_ok)(struct pfe_peer *peer, void *ifd);
  void (*pt_close)(struct pfe_peer *peer);
  int (*pt_msg_hook)(struct pfe_peer *peer, int op, void *info, int type, void *owner, int flag);
  int (*pt_stats_send_ok)(struct pfe_peer *peer, void *ifd);
  uint32_t (*pt_slot_mask)(int type, int subtype, struct pfe_peer *peer);
};

#define PFE_IPC_STAT_TYPES 40
#define PFE_IPC_STAT_SUBTYPES 204

struct pfe_peer {
  uint32_t peer_type;
  uint32_t peer_index;
  uint32_t peer_class;
  uint32_t peer_tnp_addr;
  uint32_t peer_ident3;    // third identifier
  uint32_t peer_attr;      // further attribute
  uint32_t peer_af;        // family of the connection, PFE_PEER_AF_NONE without one
  struct rts_ifcl *peer_ifs_client;
  struct rts_ifstate *peer_cm;            // commit marker
  struct rts_ifstate *peer_cp;            // commit proposal
  struct rts_ifstate *peer_slave_ack_cm;  // backup-acknowledgement marker
  struct rts_ifstate *peer_slave_ack_cp;  // backup-acknowledgement proposal
  struct rts_ifstate *peer_slave_next_ack;  // backup engine: next record to acknowledge
  struct callout_handle peer_ack_timer;
  uint8_t peer_ack_timer_armed;
  uint32_t peer_cp_mismatch;
  uint8_t peer_issu;
  uint16_t peer_epoch;
  uint16_t peer_cp_counter;
  uint8_t peer_rcv_table[PFE_PEER_RCV_TABLE_LEN];
  uint32_t peer_prods;  // wakeups asked of its proxy

  // The connection.
  int32_t peer_listener_index;  // its slot in pfe_listeners, -1 once released
  uint32_t peer_slot;           // FPC slot served, 255 none
  struct socket *peer_so;
  struct sockaddr *peer_remote;
  // A second connection in this peer's name asks whether this one is still
  // there: keep-alive probes sent (0: none out), the mark of the first,
  // the tick of the last.
  uint8_t peer_probes;
  uint32_t peer_probe_mark;
  int peer_probe_tick;
  int32_t peer_state;  // pfe_mgmt_state
  const struct peertype_t *peer_ptype;
  uint8_t peer_rcv_table_announced[PFE_PEER_RCV_TABLE_LEN];  // peer_rcv_table is the active copy

  // The coalescing send buffer: the head mbuf's data pointer is the write
  // cursor, its length the size of the last chunk written.
  struct mbuf *peer_sbuf;
  uint8_t *peer_sbuf_start;
  uint8_t *peer_sbuf_limit;
  struct callout_handle peer_flush_handle;
  uint8_t peer_flush_armed;
  uint8_t peer_flush_mark;  // flush at the end of the update being delivered
  uint8_t peer_sbuf_wipe;   // buffers made now carry secrets (M_WIPE)
  uint32_t peer_flushes, peer_timer_flushes, peer_empty_expiries, peer_send_errors;

  // The receive side.
  uint8_t peer_record_conn;  // one read returns one packet
  uint32_t peer_read_size;   // next whole packet of a stream connection
  uint32_t peer_rx_msgs;     // packets read on this connection

  uint32_t peer_count_blocks[2][44];
  uint32_t peer_ipc_sent[PFE_IPC_STAT_TYPES][PFE_IPC_STAT_SUBTYPES];
  uint32_t peer_ipc_rcvd[PFE_IPC_STAT_TYPES][PFE_IPC_STAT_SUBTYPES];

  // The record's life: who it is, when it came and went.
  int32_t peer_connect_sec, peer_connect_usec;
  int32_t peer_attach_state;  // PFE_ATTACH_*
  int32_t peer_time_mark;     // boot time while attached, last detach after
  int32_t peer_attach_time;
  uint32_t peer_ident1, peer_ident2;
  uint32_t peer_detach_count;
  uint32_t peer_conn_counters[8];  // PFE_CONN_*
  uint8_t peer_traffic_stats[396], peer_option_stats[144], peer_icmp_stats[168], peer_icmp6_stats[176];
  // The single pending timeout.
  struct callout_handle peer_timo;
  void (*peer_timo_func)(void *);
  void *peer_timo_arg;
  uint8_t peer_socket_close_req;  // the proxy closes only the socket
  uint8_t peer_close_mark;        // the proxy closes the peer; under its process lock
  uint8_t peer_pic_attached;
  uint8_t peer_wanted;
  uint8_t peer_session_capable;
  uint8_t peer_compressed_ack;
  uint8_t peer_switchover_transition;
  uint8_t peer_close_reason;  // pfe_peer_close_reason
  uint8_t peer_not_reconnect_ready;
  uint64_t peer_interests;
  struct thread *peer_proxy_td;  // its address is the proxy's sleep channel
  int32_t peer_delivering_pid;
  uint32_t peer_work[70];  // PFE_WORK_*
  uint32_t peer_generation;
  void *peer_update_ctx;
  int32_t peer_tokens;
  int32_t peer_token_refill_sec, peer_token_refill_usec;
  uint32_t peer_home_check;
  // Commit points.
  uint32_t peer_cp_cookie;              // names the commit proposal to the peer, 0 none
  uint32_t peer_slave_ack_cp_cookie;    // ... and the slave-acknowledgement proposal
  uint32_t peer_slave_acks;             // backup-engine acknowledgements received
  uint32_t peer_slave_ack_mode_errors;  // ... of the other compression mode
  // Update delivery, the proxy's and the synchronous writers'.
  uint8_t peer_delivering;       // a delivery runs, by the process peer_delivering_pid
  uint8_t peer_paused;           // a routine asked to be retried later
  int32_t peer_pause_ticks;      // ... after this long, 0 the default
  uint8_t peer_single_latch;     // single-update mode: the released update went
  uint8_t peer_sync_pending;     // a routing-socket writer queued changes for it
  uint8_t peer_ack_required;     // the older acknowledgement marking
  uint8_t peer_dwn_map_pending;  // a down-map probe to this engine awaits its reply
};

// Attach states.
#define PFE_ATTACH_NEVER 0
#define PFE_ATTACH_ATTACHED 1
#define PFE_ATTACH_DETACHED 2
// The connection counters, in export order.
#define PFE_CONN_ATTACH 0
#define PFE_CONN_DETACH 1
#define PFE_CONN_RESYNC_DONE 3
// Work counters that have no field of their own, by export position.
#define PFE_WORK_PROXY_LOOPS 0
#define PFE_WORK_NO_SOCKET 1
#define PFE_WORK_BLOCKED 3
#define PFE_WORK_READY 5
#define PFE_WORK_NO_ROUTINE 6
#define PFE_WORK_DELIVERED 7
#define PFE_WORK_FAILED 8
#define PFE_WORK_WAIT_SLAVE 9
#define PFE_WORK_SOCKET_FULL 10
#define PFE_WORK_PER_TYPE 14  // 50 counters
#define PFE_WORK_BUSY 64
#define PFE_WORK_PAUSED 65
#define PFE_WORK_SLAVE_ACK1 66
#define PFE_WORK_SLAVE_ACK2 67
#define PFE_WORK_WAKEUPS 68
#define PFE_WORK_FWD_MASTER_FAIL 69

// Why a peer was closed.
enum pfe_peer_close_reason : uint8_t {
  PFE_CLOSE_NONE = 0,
  PFE_CLOSE_TO_SLAVE = 1,
  PFE_CLOSE_OPEN_TIMEOUT = 2,
  PFE_CLOSE_RECONNECT_TIMEOUT = 3,
  PFE_CLOSE_PSEUDO = 4,
  PFE_CLOSE_SOCKET = 5,
  PFE_CLOSE_MASTER_RE = 6,
  PFE_CLOSE_NO_GLOBAL_MASTER = 7,
  PFE_CLOSE_EXISTS = 8,
  PFE_CLOSE_HARD_RESTART = 9,
  PFE_CLOSE_UNKNOWN = 10,
};

#define PFE_PEER_TYPE_FWDD 10
#define PFE_PEER_TYPE_PFPC 11
#define PFE_PEER_TYPE_LCC_RE 12
#define PFE_NO_SLOT 255

__BEGIN_DECLS
extern struct pfe_peer *pfe_listeners[PFE_MAX_PEERS];
extern int max_peer_listeners;
extern int pfe_reconnect_hz;

struct rts_ifcl *peer_ifs_client(struct pfe_peer *peer);
// The peers after a mastership change: 1 when this engine became master
// (ISSU peers lose their sockets, socketless peers wait for their engine),
// 0 when it became backup or an FPC (every peer is marked for closing).
void cleanup_peers(int becoming_master);
// Whether the running thread is the proxy of a routing-engine peer.
int peer_re_process(void);

// ---- the backup routing engine ----
#define PEER_NUM_CLASSES 3
#define PEER_UPDATE_VECTOR_SLOTS 50
// An update routine: op 1 add, 2 change, 3 delete; the owner link is the
// record's reference to its owner's field. Non-zero when handled; 0 leaves
// the change pending after the routine paused the peer.
typedef int peer_update_fn(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
// The master's backup-engine peer (type 7), NULL without one; set when its
// ifstate client registers.
extern struct pfe_peer *slave_peer;
extern int is_slave_peer_gres_ready;  // 0 or 1
extern int issu_switchover_ready;
extern peer_update_fn *const pfe_slave_update_vector[PEER_UPDATE_VECTOR_SLOTS];
int slave_peer_exists(void);
int peer_is_slave(struct pfe_peer *peer);
// The backup peer's compressed-acknowledgement mode; 0 without one.
int slave_peer_compressed_ack(void);
// Forgets the backup peer; readiness drops to 0.
void clear_slave_peer(void);
void update_slave_peer_gres_status(int ready);
int is_peer_reconnect_ready(struct pfe_peer *peer);
// Whether the backup engine receives objects of the type (the RE-class
// vector has a routine for it).
int slave_update_vector_exists_for_ifstate(uint8_t type);
peer_update_fn *peer_get_slave_update_vector(uint32_t type);
// The slave side of a proxy: sweeps up to the commit marker, sleeps until
// the next commit point, returns when the peer closed, lost its proposal
// or this engine became master.
void peer_slave_work(struct pfe_peer *peer);
// Applies and disposes of every change before the peer's commit marker.
void peer_slave_sweep(struct pfe_peer *peer);
void peer_slave_update(struct pfe_peer *peer, struct rts_ifstate *change);
// A socketless peer on the backup engine for a master's engine: 0, or an
// errno (ENOMEM: no record; else the attach's error, the peer stays Valid).
[[nodiscard]] int peer_alloc_slave(uint32_t type, uint32_t index, uint32_t addr, uint32_t slot,
                                   uint32_t peer_class, uint32_t time_mark, const uint8_t *rcv_table,
                                   uint32_t mode);
uint32_t pfe_get_peer_class_from_ifstate_client(struct rts_ifcl *client);
uint32_t pfe_get_peer_type_from_ifstate_client(struct rts_ifcl *client);
int pfe_get_is_issu_peer_from_ifstate_client(struct rts_ifcl *client);
struct pfe_peer *pfe_peer_of_client(struct rts_ifcl *client);

void rts_commit_proposal_attach(struct pfe_peer *peer, uint32_t seq);
void peer_prod(struct pfe_peer *peer, int flag);
void peer_prod_all(void);
int peer_deliver_msg(struct pfe_peer *peer, struct rts_ifstate *ifs);
struct pfe_peer *pfe_peer_lookup(uint32_t type, uint32_t index);
int if_pfe_state_open(struct pfe_peer *peer);
void pfe_update_ifs_token_buckets(struct pfe_peer *peer);
void peer_cp_enqueue(int flag);
void slave_check_set_gres_ready(void);
uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer *peer, int new_epoch, uint32_t old);
void pfe_peer_update_cm_seqno(struct rts_ifstate *marker, struct rts_ifstate *proposal);
void pfe_peer_msg_type_rcv_copy(const uint8_t *table, uint8_t *dst);

int rts_pseudo_pfe_peer_attach(uint32_t type, uint32_t index, uint32_t tnp_addr, uint32_t ident3,
                               uint32_t peer_class, const uint8_t *rcv_table, uint32_t attr, uint32_t seq,
                               uint8_t flags, uint32_t af);
int rts_pseudo_pfe_peer_change(uint32_t type, uint32_t index, uint8_t flags, uint32_t seq);
int rts_pseudo_pfe_peer_detach(uint32_t type, uint32_t index);
int rts_pseudo_pfe_peer_detach_all(void);

void if_pfe_reset(void);
void if_pic_reset(void);
// Starts a forwarding-engine query for a type-79 request: an errno, 0, or
// -1 with an answer in *reply.
struct mbuf;
int async_opaque_query_proc(int type, int subtype, void *ifd, struct mbuf *req, struct mbuf **reply,
                            const void *hdr);
// ---- IPC messages and their framing ----
struct mbuf;
struct sockaddr;

#define IPC_MSG_TYPE_HEADER 1
#define IPC_MSG_FLAGS 0xa1
#define IPC_MSG_FLAG_TLV 0x10
#define PFE_MAX_IPC_SEND 16376
#define PFE_IPC_MAX_SIZE 16364
#define PFE_IPC_UNFRAG_MAX_SIZE 1444
#define PEER_RE_IPC_MAX 524288
#define PFE_IPC_RE_HDR_LEN 24  // header and shim of the routing-engine form

// Sub-message and outer header, big-endian on the wire.
struct ipc_msg_hdr {
  uint16_t type;
  uint16_t subtype;
  uint16_t length;
  uint8_t flags;
  uint8_t error;
};
static_assert(sizeof(struct ipc_msg_hdr) == 8);

// Fragment header of routing-engine-class messages, after the sub-message
// header.
struct ipc_re_shim {
  uint16_t version;
  uint16_t more_frags;
  uint32_t total_len;
  uint32_t frag_len;
  uint32_t offset;
};
static_assert(sizeof(struct ipc_re_shim) == 16);

struct peer_send_filter {
  struct pfe_peer *target;
  struct pfe_peer *excluded;
  uint16_t slot;
  uint8_t slot_valid;
  uint8_t class_mask;  // bit c for class c
};

// Offsets in a peer's receive table.
#define PFE_RCV_IFSTATE_MASK 0
#define PFE_RCV_SLOT_MASK 8
#define PFE_RCV_CODES 12
#define PFE_RCV_IFM_CODES 1652
#define PFE_RCV_MAX_TYPE 39
#define PFE_RCV_MAX_SUBTYPE 40
#define PFE_RCV_IFM_MAX_SUBTYPE 203
enum {
  PFE_RCV_NO = 0,
  PFE_RCV_EXACT_SLOT = 1,
  PFE_RCV_SLOT_OR_ALL = 2,
  PFE_RCV_SLOT_MASK_CODE = 3,
  PFE_RCV_ALWAYS = 4,
};

// The peer type's largest message, header included.
uint32_t MAX_IPC_SEND(const struct pfe_peer *peer);
// A socket and state Resync or Online.
int if_pfe_state_active(const struct pfe_peer *peer);

void *peer_build_ipc(struct pfe_peer *peer, int type, int subtype, int size);
void *peer_re_build_ipc(struct pfe_peer *peer, int type, int subtype, int size);
void *peer_build_ipc_stats_msg(int type, int subtype, int size, int slot, int mask);
void *peer_build_ipc_slot_multi_msg(int type, int subtype, int size, int slot, int mask);
void peer_free_ipc(void *payload);
// The header of a built message (host order until it is sent).
struct ipc_msg_hdr *peer_ipc_hdr(void *payload);

[[nodiscard]] int peer_send(struct pfe_peer *peer, void *payload);
[[nodiscard]] int peer_send_multi(uint32_t mask_low, uint32_t mask_high, void *payload);
// Appends n bytes of a framed message to the peer's coalescing buffer.
[[nodiscard]] int peer_send_ipc(struct pfe_peer *peer, void *msg, int n);
// The same for a message that carries secrets: every buffer that holds
// its bytes, the coalescing buffer and what the transport copies of it, is
// zeroed when freed.
[[nodiscard]] int peer_send_ipc_wiped(struct pfe_peer *peer, void *msg, int n);

// Sends a routing-socket message (an rtsm list, always released) encoded
// for the peer: 1 when it was sent.
int peer_send_idl(struct pfe_peer *peer, int type, int subtype, struct mbuf *m);
// Sends a routing-socket message (the caller's) to the peers that take its
// statistics, and flushes them: 0 or an errno; the mask into *mask_out.
[[nodiscard]] int peer_send_multi_stats_idl(struct mbuf *m, int type, int subtype, int slot, int class_mask,
                                            uint64_t *mask_out, struct rts_ifstate *object);
extern int debug_use_tlv_encoding;

void peer_mark_flush(struct pfe_peer *peer);
int peer_flush(struct pfe_peer *peer);
int peer_flush_multi(uint32_t mask_low, uint32_t mask_high);
void peer_flusher_untimeout(struct pfe_peer *peer);
void peer_flusher(void *arg);
void peer_real_flush(struct pfe_peer *peer);
// Drops an unsent buffer and its timer (a peer being released).
void peer_drop_buffer(struct pfe_peer *peer);

int peer_send_mask(int type, int subtype, struct pfe_peer *peer, const struct peer_send_filter *filter);
int peer_send_mask_common(int type, int subtype, struct pfe_peer *peer, const struct peer_send_filter *filter);
int peer_need_send(struct pfe_peer *peer, int type, int subtype, int slot, int slot_valid, int class_mask);
uint8_t num_peers_interested_in_msg(int type, int subtype, struct pfe_peer **out_list, int max);
uint64_t peer_get_send_mask(int type, int subtype, const struct peer_send_filter *filter);
uint64_t peer_get_resynced_peer_send_mask(int type, int subtype, const struct peer_send_filter *filter);
[[nodiscard]] int peer_get_lcc_agg_resynced_peer_send_mask(int type, int subtype,
                                                           const struct peer_send_filter *filter,
                                                           uint64_t *mask_out);
[[nodiscard]] int peer_clients_seen_add_skip_resync(uint32_t mask_low, uint32_t mask_high,
                                                    struct rts_ifstate *object, uint64_t *mask_out);
[[nodiscard]] int peer_get_multi_stats_ifs_mask(int type, int subtype, int slot, int class_mask,
                                                uint64_t *mask_out, struct rts_ifstate *object);
[[nodiscard]] int peer_get_multi_stats_lcc_agg_ifs_mask(int type, int subtype, int slot, int class_mask,
                                                        uint64_t *mask_out, struct rts_ifstate *object);
[[nodiscard]] int peer_get_slot_sync_send_ifs_mask(int type, int subtype, int slot, int class_mask,
                                                   uint64_t *mask_out, struct rts_ifstate *object);
[[nodiscard]] int peer_get_multi_slot_ifs_mask(int type, int subtype, int slot, int class_mask,
                                               uint64_t *mask_out, struct rts_ifstate *object);
void peer_update_mask_need_send_ifd_ipc(uint64_t *mask, void *ifd);

int pfe_ipc_sz_ok_to_send(int n);
int pfe_ipc_max_size(void);
int pfe_ipc_unfrag_max_size(void);
const char *pfe_ipc_get_type_string(int type);
const char *pfe_ipc_get_error_string(int code);

void pfe_ipc_stats_tx_increment(struct pfe_peer *peer, int type, int subtype);
void pfe_ipc_stats_rx_increment(struct pfe_peer *peer, int type, int subtype);
void pfe_ipc_stats_clear(struct pfe_peer *peer);

extern int pfe_flush_msecs;

// ---- the receive path ----
int peer_input_pending(struct pfe_peer *peer);
void peer_inputs(struct pfe_peer *peer);

// ---- what the receive path calls of the peer records and listeners ----
struct pfe_listener_stats {
  uint32_t pls_unused0;
  uint32_t pls_errors;
  uint32_t pls_unused2;
  uint32_t pls_rejects;  // first packets refused
};
struct pfe_pending_conn {
  struct pfe_pending_conn *ppc_next, *ppc_prev;
  struct socket *ppc_so;
  struct sockaddr *ppc_remote;
  struct callout_handle ppc_open_timeout;
  uint32_t ppc_addr;
  uint8_t ppc_waiting;  // its peer waits for an older connection to answer a probe
};
// The first packet of a pending connection: 0 with or without *peer_out,
// 35 when an obsolete first message was consumed, else an error.
[[nodiscard]] int if_pfe_peek_peer_info(struct pfe_pending_conn *pc, int record_conn,
                                        struct pfe_listener_stats *stats, struct pfe_peer **peer_out);

#define PFE_MSG_TYPE 10
#define PFE_MSG_PEER_INFO 1
#define PFE_MSG_PEER_INFO_CMD_IDL_V1 30
#define PFE_MSG_PEER_INFO_CMD_IDL 34

// The peer information, a peer's first message: big-endian in the fixed
// form, host order once converted.
struct pfe_msg_peer_info_rec {
  uint64_t pi_uptime_ms;
  uint32_t pi_ident1;
  uint32_t pi_ident2;
  uint32_t pi_type;
  uint32_t pi_index;
  uint32_t pi_slot;
  uint32_t pi_class;
  uint32_t pi_session;
  uint32_t pi_commit_seq;
  uint32_t pi_reserved;
  uint8_t pi_compressed_ack;
  uint8_t pi_pic_attached;
  uint16_t pi_reserved2;
  uint8_t pi_rcv_table[PFE_PEER_RCV_TABLE_LEN];
};
static_assert(sizeof(struct pfe_msg_peer_info_rec) == 1904);

// Judges the first packet of a connection (len bytes of it at pkt): 0 with
// *info, EAGAIN for the obsolete form, EBADMSG for an undecodable IDL form,
// EINVAL for anything else.
[[nodiscard]] int if_pfe_peer_info_parse(const uint8_t *pkt, int len, struct pfe_msg_peer_info_rec *info);
// Converts a fixed-form peer information to host order.
void pfe_msg_peer_info_to_host(const uint8_t *wire, struct pfe_msg_peer_info_rec *out);
// Converts the multi-byte fields of a receive table as received.
void pfe_peer_msg_type_rcv_to_host(uint8_t *table);

void pfe_listener_disconnect(struct pfe_peer *peer);
void peer_socket_close(struct pfe_peer *peer);
void pfe_peer_close(struct pfe_peer *peer, int reason);
int pfe_peer_has_commit_marker(const struct pfe_peer *peer);
struct pfe_peer *pfe_index_to_peer(int index);
// Decodes the IDL form (1 TLV, 0 IDR); a byte count or a negative codec error.
[[nodiscard]] int pfe_msg_peer_info_idl_decode(const uint8_t *payload, uint32_t len, int tlv,
                                               struct pfe_msg_peer_info_rec *out);
[[nodiscard]] int pfe_listener_expand(struct socket *so, const struct pfe_msg_peer_info_rec *info, uint32_t addr,
                                      int record_conn, struct sockaddr *remote, struct pfe_peer **peer_out);
// This engine is master inside the ISSU window.
int pfe_master_in_issu_window(void);
#define PFE_CLOSE_SOCKET_ERROR 5

// ---- the receive demultiplexer ----
#define IF_PFE_MSG_MAX_SUBTYPE 203
#define IF_PFE_MSG_BUF_PAYLOAD 3208
struct if_pfe_msg_block_entry {
  uint32_t subtype;
  uint32_t level;  // 0 slot or chassis, 1 ifd, 2 ifl
  const char *name;
};
extern const struct if_pfe_msg_block_entry *if_pfe_msg_block[IF_PFE_MSG_MAX_SUBTYPE + 1];
extern const struct if_pfe_msg_block_entry if_pfe_generic_msg_block[];
extern const struct if_pfe_msg_block_entry ae_msg_block[], if_pfe_es_msg_block[], if_pfe_ce_msg_block[],
    if_pfe_tun_msg_block[], rlsq_msg_block[], if_pfe_demux_msg_block[];
// The sub-message being dispatched: its header in host order, the payload
// as sent.
extern uint8_t if_pfe_msg[8 + IF_PFE_MSG_BUF_PAYLOAD];
extern uint32_t if_pfe_unknown_msgs;  // sub-messages of unknown major types

int if_pfe_msg_handler(struct mbuf *m, int index);
int if_pfe_pic_check_msg_types(struct pfe_peer *peer, const struct ipc_msg_hdr *msg);
int if_pfe_msg_register(const struct if_pfe_msg_block_entry *block);
void if_pfe_msg_init(void);
int if_pfe_msg_if_error(const struct ipc_msg_hdr *msg);
// The registered row of an IF-management subtype, or NULL.
const struct if_pfe_msg_block_entry *if_pfe_msg_lookup(uint32_t subtype);

// Receive handlers of the major types, called with the sub-message and the
// peer's listener index.
typedef int pfe_ipc_handler_t(struct ipc_msg_hdr *msg, int index);
pfe_ipc_handler_t if_pfe_msg_if_reply, rt_pfe_nh_msg_handler, rt_pfe_prefix_msg_handler, pfe_msg_handler,
    dfw_pfe_msg_handler, rt_pfe_cos_msg_handler, mon_pfe_msg_handler, re_msg_handler, pic_msg_handler,
    l2tp_pic_msg_handler, gencfg_pfe_msg_handler, async_opaque_msg_handler, stp_pfe_msg_handler, bd_pfe_msg_handler;
// ---- peer records and their tables ----
extern struct pfe_peer **pfe_peers[PFE_PEER_NUM_TYPES];  // rows by type, one pointer per index
extern uint8_t pfe_peer_has_hw_firewall;
void pfe_listener_init(void);
void pfe_peer_init(void);
struct pfe_peer **pfe_listener_find_by_address(uint32_t addr);
struct pfe_peer **pfe_listener_find_by_type(uint32_t type, uint32_t index);
struct pfe_peer **pfe_listener_alloc(uint32_t type, uint32_t index);
void pfe_listener_free(struct pfe_peer **entry);

struct pfe_peer *pfe_peer_alloc(struct socket *so, uint32_t type, uint32_t index, uint32_t addr, int record_conn);
[[nodiscard]] int pfe_peer_attach(struct pfe_peer *peer, uint32_t type, uint32_t index,
                                  const struct pfe_msg_peer_info_rec *info);
void pfe_peer_update_peerinfo(struct pfe_peer *peer, const struct pfe_msg_peer_info_rec *info);
int pfe_msg_peer_info(struct ipc_msg_hdr *msg, int slot);
int pfe_msg_peer_info_idl(struct ipc_msg_hdr *msg, int slot);
int pfe_msg_peer_info_post_decode(const struct pfe_msg_peer_info_rec *info, int slot);
int pfe_msg_peer_receive_info(struct ipc_msg_hdr *msg, int slot);
void pfe_peer_reconnect_attach(struct pfe_peer *peer, const struct pfe_msg_peer_info_rec *info);
void pfe_pic_peer_reconnect_attach(struct pfe_peer *peer, const struct pfe_msg_peer_info_rec *info);
void pfe_peer_detach(struct pfe_peer *peer);
void pfe_peer_free(struct pfe_peer *peer);
void pfe_peer_mark_close(struct pfe_peer *peer);
void pfe_peer_mark_close_all(void);
void pfe_peer_mark_socket_close(struct pfe_peer *peer);
void pic_peer_socket_close(struct pfe_peer *peer);
void pfeman_close_pic_peer(struct pfe_peer *peer);
void pfe_peer_adjust_state(struct pfe_peer *peer);
void pfe_peer_set_timeout(struct pfe_peer *peer, void (*routine)(void *), void *arg, int seconds);
void pfe_peer_clear_timeout(struct pfe_peer *peer);
void pfe_peer_reconnect_timeout(struct pfe_peer *peer);
void pfe_peer_reconnect_timeout_func(void *peer);
void pfe_peer_msg_type_rcv_clear(uint8_t *table);
void pfe_peer_msg_type_rcv_update(void);
int is_peer_hw_fw_cabable(const struct pfe_peer *peer);
int if_pfe_state_ttp_ready(const struct pfe_peer *peer);
void pfe_peer_update_mgmt_state(struct pfe_peer *peer, int32_t state);
const char *pfe_peer_close_reason_string(int reason);
const char *pfe_mgmt_state_string(int32_t state);
// Sets an integer socket option from the kernel.
[[nodiscard]] int pfe_so_set_int(struct socket *so, int level, int name, int value);
// Takes the proxy's close mark (its own thread, under its process lock).
int pfe_peer_take_close_mark(struct pfe_peer *peer);
// This engine's platform state as the peer layer reads it.
int pfe_engine_is_master(void);
int pfe_in_issu_window(void);

// ---- what the records call of the proxy, the handlers and the commit points ----
void peer_proxy(void *peer);
void peer_ifstate_register(struct pfe_peer *peer);
[[nodiscard]] int pfe_msg_resync_ack(struct pfe_peer *peer, int flag);
[[nodiscard]] int pfe_msg_switchover_state(struct pfe_peer *peer, uint32_t state, uint32_t arg);
uint32_t pfe_peer_get_cm_seqno(struct pfe_peer *peer);
uint32_t pfe_peer_get_cp_seqno(struct pfe_peer *peer);
void rts_commit_proposal_update_reconnect_seqno(struct pfe_peer *peer);
void rts_cleanup_slave(void);
extern void (*plev_slave_alive_callback)(int alive);
void pfe_dwn_map_pfe_down(struct pfe_peer *peer);
void agg_ptree_adjust_state(int slot);
int re_msg_rts_version_info(struct pfe_peer *peer);
int re_msg_ipc_version_info(struct pfe_peer *peer);
void if_pfe_init(void);
int dulvo_cfg_get_msglen_and_subtype(int op, int kind, int *len, int *subtype, int data_len);
void dulvo_cfg_fill_msg(int op, int kind, uint32_t key2, void *msg, const void *data, int data_len, int len2,
                        int a, int b);

// ---- peer types and their modules ----
struct peertype_attr {
  uint32_t pa_capab;      // PEERTYPE_CAPAB_*; only the low byte is read
  uint32_t pa_max_index;  // indexes of the type; only the low byte is read
};
typedef int peertype_init_t(struct pfe_peer *peer);
struct peertype_entry {
  peertype_init_t *init;
  const struct peertype_attr *attr;
};
extern struct peertype_entry peertype_info[PFE_PEER_NUM_TYPES];
#define PEERTYPE_CAPAB_RESYNC 16  // resynchronise before Online
#define PEERTYPE_CAPAB_ISSU_TTP 64
void peertype_register(int type, peertype_init_t *init, const struct peertype_attr *attr);
void peertype_unregister(int type);
int peertype_init(struct pfe_peer *peer);
uint32_t pfe_type_max_index(uint32_t type);
uint32_t peertype_is_capab(uint32_t type, uint32_t bit);
int fwdd_peer_init(struct pfe_peer *peer);
int pfpc_peer_init(struct pfe_peer *peer);
void fwdd_module_init(void *);
void pfpc_module_init(void *);
uint32_t fwdd_override_slot_mask(int type, int subtype, struct pfe_peer *peer);
int fwdd_ifstate_msg_handler(struct pfe_peer *peer, int op, void *info, int type, void *owner, int flag);
int fwdd_peer_split_send_ok(struct pfe_peer *peer, void *ifd);
int dulvo_cfg_fwdd_update(struct pfe_peer *peer, int op, void *info, void *owner);
int pfe_resync_msg_handler(struct ipc_msg_hdr *msg, int idl);
struct module;
typedef void peer_module_data_t(void *);
int resync_pfe_modevent(struct module *mod, int event, void *data);
int resync_re_modevent(struct module *mod, int event, void *data);
int peer_pic_modevent(struct module *mod, int event, void *data);
int peer_init_modevent(struct module *mod, int event, void *data);
int fwdd_module_modevent(struct module *mod, int event, void *data);
int pfpc_module_modevent(struct module *mod, int event, void *data);
void peer_init(void *);

// ---- listeners ----
struct pfe_listener_ctx {
  struct socket **lc_so;
  struct pfe_pending_conn **lc_pending;  // list head
  struct pfe_listener_stats *lc_stats;
  int (*lc_connect)(struct socket *so, struct sockaddr **remote, uint32_t *addr);
  void (*lc_open_timeout)(void *pc);
  struct proc **lc_proc;
};
extern struct socket *pfe_mgmt_bind, *pic_mgmt_socket;
extern struct pfe_pending_conn *if_pfe_socket_list_head, *if_pfe_tcp_socket_list_head;
extern struct pfe_listener_stats if_pfe_tnp_listener_stats, if_pfe_tcp_listener_stats;
extern struct proc *if_pfe_conn_ear, *if_pic_conn_ear;
extern struct pfe_listener_ctx pfe_tnp_listener_ctx, pfe_tcp_listener_ctx;
void if_pfe_listen(void);
void if_pic_listen(void);
int if_pfe_open(void);
int if_pic_open(void);
void if_pfe_close(int soft);
void if_pic_close(int soft);
// Opens the listening socket of a listener (steps before its accept loop).
[[nodiscard]] int pfe_listener_socket_open(int record_conn);
int pfe_listener_common_task(int record_conn, struct pfe_listener_ctx *ctx);
// Records the thread's select on a socket buffer and marks the buffer, so
// that the buffer's next wake-up reaches the waiting thread.
void pfe_sb_selrecord(struct thread *td, struct sockbuf *sb);
// One pass of the accept loop after its wait: accepts the queued
// connections and looks at every pending one. 0, or the listening
// socket's error.
[[nodiscard]] int pfe_listener_pass(int record_conn, struct pfe_listener_ctx *ctx);
[[nodiscard]] int pfe_listener_connect(struct socket *so, struct sockaddr **remote, uint32_t *addr);
[[nodiscard]] int pic_listener_connect(struct socket *so, struct sockaddr **remote, uint32_t *addr);
void pfe_listener_monitor(struct thread *td, struct socket *so, struct sockaddr *remote, uint32_t addr,
                          int record_conn, struct pfe_pending_conn **list, void (*open_timeout)(void *));
// Whether a live connection of the announced type and index stands in the
// way of a new TCP connection: 0 no, EBUSY when it answered a probe,
// EINPROGRESS while its probe is out.
int pfe_tcp_listener_stale_peer_blocks(const struct pfe_msg_peer_info_rec *info);
void pfe_tcp_listener_cleanup_stale_peer(const struct pfe_msg_peer_info_rec *info);
void pfe_tcp_listener_expand(struct pfe_peer *peer);
void pfe_listener_set_open_timeout(struct pfe_pending_conn *pc, void (*routine)(void *));
void pfe_listener_open_timeout(void *pc);
void pfe_tcp_listener_open_timeout(void *pc);
// Whether a TCP peer's address is reached through an internal unit in the
// table of its connection `so` (none: the default table).
int pic_addr_is_internal(uint32_t addr_net, const struct socket *so);

// ---- lookups, addresses and export ----
#define PFE_PEER_INFO_REC_LEN 67836
struct pfe_peer *pfe_listener_index_to_peer(int slot);
uint32_t pfe_listener_index_to_type(int slot);
uint32_t pfe_listener_index_to_peer_index(int slot);
int peer_index(const struct pfe_peer *peer);
uint32_t peer_type(const struct pfe_peer *peer);
uint8_t pfe_peer_type(const struct pfe_peer *peer);
uint32_t peer_class(const struct pfe_peer *peer);
uint32_t peer_get_generation(const struct pfe_peer *peer);
int pfe_peer_index_to_start_time(int slot, struct timeval *tv);
struct pfe_peer *peer_type_slot_to_peer(uint32_t type, uint32_t slot);
int pfe_peer_get_active_addr_from_proxy(uint32_t type, uint32_t fpc, uint32_t *addr);
int pfe_peer_get_active_addr_tormsa(uint32_t type, uint32_t index, uint32_t *addr);
int ifd_is_not_local_to_fpc(uint32_t type, const struct ifd *ifd, int slot);
int peer_receives_ifl(const struct pfe_peer *peer);
void peer_set_ifd_mstate_peer(struct ifd *ifd, struct pfe_peer *peer, int skip);
int peer_split_send_ok(struct ifd *ifd, struct pfe_peer *peer, uint32_t owner_type, uint32_t owner_index);
unsigned pfe_peer_count_nexthop_interests(void);
void *peer_get_update_context(struct pfe_peer *peer, int type, size_t size);
void pfe_free_update_context(struct pfe_peer *peer);
void pfe_peer_fill_info(const struct pfe_peer *peer, uint8_t *rec);
void pfe_peer_fill_counters(const struct pfe_peer *peer, uint8_t *rec);
void pfe_peer_fill_traffic_stats(const struct pfe_peer *peer, void *dst, size_t len);
void pfe_peer_fill_option_stats(const struct pfe_peer *peer, void *dst, size_t len);
void pfe_peer_fill_icmp_stats(const struct pfe_peer *peer, void *dst, size_t len);
void pfe_peer_fill_icmp6_stats(const struct pfe_peer *peer, void *dst, size_t len);

// ---- the proxy thread and update delivery ----
extern peer_update_fn *const *peer_update_vectors[PEER_NUM_CLASSES];
extern peer_update_fn *const pfe_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS];
extern peer_update_fn *const re_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS];
extern peer_update_fn *const pic_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS];
void peer_update_vector_register(int peer_class, peer_update_fn *const *table);
void resync_class_pfe_init(void *);
void resync_class_re_init(void *);
void peer_update_pic_register(void *);
// The class's routine for an object type, NULL when it takes none.
peer_update_fn *peer_update_routine(uint32_t peer_class, uint32_t type);

extern int pfe_pause_hz;
extern uint32_t pfe_update_single_ifstate;
extern int peer_try_synchronous;

// The proxy's loop on a master engine; one pass of it (no sleep when
// may_sleep is 0, as if every wait ended at once) is false when the loop
// ends.
void peer_master_work(struct pfe_peer *peer);
bool peer_master_pass(struct pfe_peer *peer, int may_sleep);
// One turn of the proxy's loop as if it had just been woken: the close
// mark, the end of a pause or a socket-close request, then one pass.
void peer_proxy_service(struct pfe_peer *peer);
void peer_slave_work(struct pfe_peer *peer);
int peer_updatable(struct pfe_peer *peer, struct rts_ifstate **out);
void peer_update(struct pfe_peer *peer);

uint64_t peer_set_ifs_interests(struct pfe_peer *peer);
void peer_ifstate_client_name(const struct pfe_peer *peer, char *buf, size_t len);
void peer_ifstate_wakeup(struct rts_ifcl **owner);
void peer_ifstate_handle_client_open(struct rts_ifcl **owner, uint64_t *interests);
void peer_ifstate_handle_client_close(struct rts_ifcl **owner);
uint32_t peer_ifs_flags_get(struct pfe_peer *peer, struct rts_ifstate *ifs);
struct rts_ifs_subs;
int peer_ifs_substruct_update(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind,
                              int (*send)(void *context, struct rts_ifs_subs *node, int op));
// The callback's context is {peer, arg}.
int peer_ifs_substruct_update_with_args(struct pfe_peer *peer, struct rts_ifstate *ifs, uint8_t kind, void *arg,
                                        int (*send)(void *context, struct rts_ifs_subs *node, int op));

void peer_set_pause_retry(struct pfe_peer *peer, int ticks);
void peer_clear_pause(struct pfe_peer *peer);
int peer_pause_timeout(const struct pfe_peer *peer);
[[nodiscard]] int peer_check_socket_writeable(struct pfe_peer *peer);

int pfe_session_required(struct pfe_peer *peer, int type);
void pfe_session_start(struct pfe_peer *peer, int type);
void pfe_session_end(struct pfe_peer *peer, struct rts_ifstate *ifs);
void peer_set_ack_required(struct pfe_peer *peer);
void peer_callback_set_ack_required(struct pfe_peer *peer);
void peer_substruct_set_ack_required(struct pfe_peer *peer, struct rts_ifstate *ifs);
void peer_resource_management(struct pfe_peer *peer, struct rts_ifstate *ifs);


struct sysctl_oid;
struct sysctl_req;
int sysctl_pfe_set_update_single_ifs_mode(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
int sysctl_pfe_ifs_send_single_update(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
__END_DECLS
