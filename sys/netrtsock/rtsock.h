#pragma once
// The routing socket (family 17, "route"): its per-socket control block,
// the legacy message header, the request bracket that handlers keep, and
// the calls through which object layers ask who is requesting, check a
// socket's rights and hand messages to sockets.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct mbuf;
struct rts_msg;
struct rts_msg_mask;
struct rts_hdr;
struct rts_ifcl;
struct rts_filter_set;
struct rts_policy_t;
struct rts_subnode;
struct rts_resolve_node;
struct socket;
struct thread;

#define RTS_DOMAIN_NAME "route"
#define RTS_SENDSPACE 32768u
#define RTS_RECVSPACE 32768u

#define RTM_N_TYPES 94  // message types 0-93
#define RTM_N_ROWS 95   // dispatch rows 0-94
#define RTM_N_OPS 10
#define RTM_N_KINDS 49  // subscription kinds 0-48
#define RTS_NO_FILTER 49  // filter kind that selects no filter program

#define RTS_MAX_CONTIG 2048  // longest request handled as one buffer

// Operations.
#define RTM_OP_ADD 1
#define RTM_OP_CHANGE 2
#define RTM_OP_DELETE 3
#define RTM_OP_GET 4
#define RTM_OP_GETNEXT 5
#define RTM_OP_CLEAR 6
#define RTM_OP_DELETEALL 7
#define RTM_OP_ADDGET 8
#define RTM_OP_CHANGEGET 9

// rtm_flags
#define RTM_F_PRIVATE 0x01

// td_pflags: a routing-socket request that changes state is in progress
// (the peer layer batches its wake-ups by it).
#define TDP_RTUPDATE 0x00200000

// Legacy message header (host byte order, every legacy message starts
// with it).
struct rts_hdr_legacy {
  uint32_t rtm_magic;  // 0 in legacy messages
  uint8_t rtm_version;
  uint8_t rtm_type;
  uint8_t rtm_op;
  uint8_t rtm_flags;
  uint32_t rtm_len;
  uint32_t rtm_seq;
  uint32_t rtm_sender;
  uint16_t rtm_fixlen;
  uint8_t rtm_pad;
  uint8_t rtm_data0;  // first byte of the type's own fields
};
static_assert(sizeof(struct rts_hdr_legacy) == 24);
static_assert(offsetof(struct rts_hdr_legacy, rtm_fixlen) == 20);
#define RTS_HDR_LEN 24

// rtcb_flags
#define RTCB_F_SEEOWN (1ull << 62)     // sees its own messages of every type
#define RTCB_F_PRIV (1ull << 63)       // created by the superuser
#define RTCB_F_KINDS ((1ull << RTM_N_KINDS) - 1)

// Permission bits of the slave and master modes.
#define RTS_PERM_READ 0x01
#define RTS_PERM_WRITE 0x02
#define RTS_PERM_REQUIRED 0x0c  // bits every mode value carries
#define RTS_PERM_SLAVE_ON_MASTER 0x10
#define RTS_SLAVE_PERMS_DEFAULT 13
#define RTS_MASTER_PERMS_DEFAULT 15

// Per-socket statistics: [outcome][type][op] records.
#define RTS_STAT_ALL 0
#define RTS_STAT_ERROR 1
#define RTS_STAT_VETO 2
#define RTS_STAT_LOCKED 3
#define RTS_STAT_OUTCOMES 4
struct rts_stat_rec {
  uint32_t rs_max_sent;
  uint32_t rs_max_rcvd;
  uint64_t rs_msgs_sent __attribute__((aligned(4)));
  uint64_t rs_reqs_rcvd __attribute__((aligned(4)));
  uint64_t rs_bytes_sent __attribute__((aligned(4)));
  uint64_t rs_bytes_rcvd __attribute__((aligned(4)));
};
static_assert(sizeof(struct rts_stat_rec) == 40);
typedef struct rts_stat_rec rts_stats_t[RTS_STAT_OUTCOMES][RTM_N_TYPES][RTM_N_OPS];
static_assert(sizeof(rts_stats_t) == 150400);

// A registration whose release routine runs when the socket is detached.
struct rtcb_release {
  struct rtcb_release *rr_next;
  void (*rr_release)(struct rtcb_release *rr, struct rtcb *rp);
};

// One per routing socket; filter programs see it as "routecb_t".
struct rtcb {
  tailq_entry<struct rtcb> rtcb_link;        // routecb_list
  struct rts_subnode *rtcb_subs;             // this socket's subscription nodes
  struct rts_resolve_node *rtcb_routes;      // routes whose resolution it asked for
  struct rtcb_release *rtcb_release;         // released at detach
  struct socket *rtcb_socket;
  void *rtcb_mcast;                          // interface multicast membership
  uint8_t *rtcb_dfwmsg;                      // filter image being uploaded
  uint32_t rtcb_dfwmsg_size;                 // its expected length
  uint32_t rtcb_dfwmsg_rcvd;                 // bytes received so far
  uint32_t rtcb_seq;
  int32_t rtcb_pid;
  uint64_t rtcb_flags;
  uint16_t rtcb_lrid;
  uint8_t rtcb_proto;
  uint8_t rtcb_rtsid;
  uint64_t rtcb_loopmask;
  rts_stats_t *rtcb_stats;
  uint32_t rtcb_async;
  struct rts_ifcl *rtcb_client;
  void *rtcb_addi;
  uint8_t rtcb_type;
  uint8_t rtcb_op;
  uint8_t rtcb_addi_valid;
  uint8_t rtcb_slave_perms;
  uint8_t rtcb_master_perms;
  uint8_t rtcb_slave_failed;
  void *rtcb_pfestati;
  struct mbuf *rtcb_curmsg;
  struct rts_filter_set *rtcb_filters;
  uint32_t rtcb_reqno;
  struct rts_policy_t *rtcb_policy;
  uint8_t rtcb_ackreq;
  uint8_t rtcb_acktype;
  uint8_t rtcb_syncpeer;
  uint8_t rtcb_origin;
  struct rts_msg_mask *rtcb_idlmask;
  struct rts_hdr *rtcb_idlhdr;
  uint8_t rtcb_kchange;  // 1 while a change the kernel made by itself is reported
};

using rtcb_list_t = tailq<struct rtcb, &rtcb::rtcb_link>;

// The control block whose client field is the owner slot the change queue
// hands to a record's methods.
inline struct rtcb *rtcb_of_owner(struct rts_ifcl **owner) {
  return reinterpret_cast<struct rtcb *>(reinterpret_cast<char *>(owner) - offsetof(struct rtcb, rtcb_client));
}

// The legacy handler contract: > 0 an errno, 0 done, < 0 an answer left in
// *reply (the request chain itself, a new chain, or a packet list).
typedef int (*rts_legacy_proc_t)(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
// The encoded handler contract: 0 or an errno; answers are rtsm lists
// linked through m_nextpkt.
typedef int (*rts_idl_proc_t)(void *body, struct mbuf **answers, struct rtcb *rp);

__BEGIN_DECLS
extern tailq_head<struct rtcb> routecb_list;
extern uint32_t rtcb_global;
// Set by a loadable module; a nonzero result rejects the request.
extern int (*rts_veto)(const struct rts_hdr_legacy *hdr);
// Requests vetoed with ENOBUFS, with another error, spare.
extern uint32_t rts_global_stats[3];
extern const uint8_t rts_versions[RTM_N_ROWS];
extern int rts_rtcb_filter_fail_log;
extern int last_filter_install_duration;

// The control block of the request in progress on this processor.
struct rtcb *rts_current_rtcb(void);
void rts_set_current_rtcb(struct rtcb *rp);

// The request bracket: make rp current with the request's type and op,
// and on every exit clear the request fields and restore the saved block.
struct rtcb *rtcb_enter(struct rtcb *rp, uint8_t type, uint8_t op);
void rtcb_leave(struct rtcb *rp, struct rtcb *saved);

[[nodiscard]] int rts_output(struct mbuf *m, struct socket *so);
[[nodiscard]] int rts_output_idl(struct mbuf *m, struct socket *so);
int rts_is_idl_msg(const struct mbuf *m);

// Rights.
int rts_rtcb_op_ok(struct rtcb *rp, int priv, int op);  // may mark a failed slave check
int rts_rtcb_read_mode(const struct rtcb *rp);
// Whether the socket may change the configuration (no marks, no log).
int rts_rtcb_may_modify(const struct rtcb *rp);
int rts_rtcb_sync_op_ok(struct rtcb *rp, int priv, int op, void *obj, int msgtype);
int rts_filter_sync(struct rtcb *rp, void *obj, int msgtype);

// Who caused the change being reported.
pid_t rts_ifstate_sender_pid(void);
uint8_t rts_ifstate_sender_rtsid(void);
uint32_t rts_ifstate_sender_global(void);

// Message-type locks (apply to both dispatch paths).
void rts_msg_lock(int type);
void rts_msg_unlock(int type);
int rts_msg_locked(int type);
int rts_msg_supports_input_noncontig(int type);

// Legacy message buffers.
struct mbuf *rts_getbuf(int len, struct mbuf *m, int how);
void *rts_chain_alloc(struct mbuf **lastp, int *roomp);
void rts_free_mbuf_pktlist(struct mbuf *list);
[[nodiscard]] int rts_sockappendmsg_non_idl(struct mbuf *m, void *ignored, struct rtcb *rp);
// Stops the system when a legacy message over 2048 bytes is of a type that
// may not be built as a chain.
void rts_noncontig_check(const char *fn, const struct mbuf *m);

// Encoded messages: appends one to rp's socket (stamp: take rtcb_seq into
// rtm_seq); the length appended, or ENOMEM.
int rts_sockappendmsg(struct rts_msg *msg, int stamp, struct rtcb *rp);

// Delivery of kernel messages to one kind's subscribers (rts_lists[kind]).
// `msg` of rts_input_idl is an rtsm list (rtsm.h); both take it over.
struct rts_list;
extern struct rts_list rts_lists[RTM_N_KINDS];
int rts_input(struct mbuf *m, int family, struct rts_list *list, int lrid, int fkind, void *obj);
int rts_input_idl(struct mbuf *msg, int family, struct rts_list *list, int lrid, int fkind, void *obj);
void rts_bumpseq(struct rts_list *list, int family, int type);
[[nodiscard]] int rts_input_checkspace(const struct rtcb *rp, int len);
// Whether any socket of the list would receive a message of this family
// now (delivery rules of family and loop suppression): what a reporter
// asks before it builds a message.
int rts_list_wants(struct rts_list *list, int family, int type);

// Filter programs: the program's value, or -1 for a malformed one.
int rts_filter(void *obj, void *prog, struct rtcb *rp);
__END_DECLS

// `current_rtcb` as other layers spell it.
#define current_rtcb (rts_current_rtcb())
