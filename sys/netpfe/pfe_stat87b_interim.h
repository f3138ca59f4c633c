#pragma once
// What the statistics requests and the interface-management replies call
// of the multi-peer request tracker and of the forwarding-side interface
// core while those are being built.
// interim: the request tracker, the forwarding contexts of devices and
// units and the platform hooks of the interface core and drivers are not
// built; the stand-ins of pfe_stat87b_interim.cc serve until they are.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct iff;
struct ifvc;
struct ifvp;
struct ipc_msg_hdr;
struct pfe_peer;
struct pfestat_req;
struct if_pfe_counters;
struct if_pfe_ifstats;
struct if_pfe_q_counter_block;

// ---- the request tracker ----
// Declared as the tracker's own header (netpfe/pfestat.h) gives them, so
// that its arrival replaces this section and the six names below.

// interim: the class-of-service stand-in owns these six names with its own
// record until the tracker lands; this branch reaches the tracker's
// stand-in through them.
#define pfestat_req_wait pfestat_req_wait_stat87b
#define pfestat_req_ref pfestat_req_ref_stat87b
#define pfestat_req_unref pfestat_req_unref_stat87b
#define pfestat_req_destroy pfestat_req_destroy_stat87b
#define pfestat_req_lookup pfestat_req_lookup_stat87b
#define pfestat_req_id pfestat_req_id_stat87b

#define PFESTAT_CF_NOWAIT 0x1
#define PFESTAT_CF_RELAY 0x2

struct pfestat_info {
  uint16_t cflags;
  uint16_t relay_id;
  uint16_t type;
  uint16_t subtype;
};

typedef void pfestat_req_cb_t(struct pfestat_req *req, void *arg);
struct pfestat_callbacks {
  pfestat_req_cb_t *reply;
  pfestat_req_cb_t *postprocess;
  pfestat_req_cb_t *complete;
  pfestat_req_cb_t *destroy;
};

__BEGIN_DECLS
struct pfestat_req *pfestat_req_create(size_t size, const struct pfestat_info *info, const struct pfestat_callbacks *cbs);
[[nodiscard]] int pfestat_req_expect(struct pfestat_req *req, uint16_t type, uint16_t subtype, uint32_t uniq,
                                     uint32_t mask_low, uint32_t mask_high);
int pfestat_req_receive(struct pfestat_req *req, uint32_t uniq, struct ipc_msg_hdr *reply, uint32_t peer);
int pfestat_req_wait(struct pfestat_req *req);
int pfestat_req_get(uint16_t id, struct pfestat_req **out);
struct pfestat_req *pfestat_req_lookup(uint16_t id);
void pfestat_req_ref(struct pfestat_req *req);
void pfestat_req_unref(struct pfestat_req *req);
void pfestat_req_destroy(struct pfestat_req *req);
// The id and peer fields are big-endian, inside the reply.
int pfestat_msg_relay(uint16_t *id_field, uint16_t *peer_field, uint32_t peer, struct ipc_msg_hdr *reply);
// The creation parameters of the routing-socket request being served; 0,
// or 12 when there is none (no control block, none in it, interrupt context).
int pfestat_info_current(struct pfestat_info *out);
uint32_t pfestat_req_id(const struct pfestat_req *req);
// interim: the fields a creator reads of the tracker's head, and the
// bytes its own record keeps after the head.
uint16_t pfestat_req_cflags(const struct pfestat_req *req);
uint16_t pfestat_req_refcnt(const struct pfestat_req *req);
size_t pfestat_req_head_size(void);
// The stand-in's own test hooks: what runs while a blocking wait sleeps
// (the replies that arrive then), and a reset of the table.
extern void (*pfestat_stat87b_sleep)(struct pfestat_req *req);
void pfestat_stat87b_reset(void);

// ---- forwarding contexts of devices and units ----

// interim: the forwarding-side device record of the interface core; only
// what the statistics and the replies use of it.
struct if_pfe_ifd_ctx {
  struct ifd *fc_ifd;
  uint8_t fc_trace;
  uint8_t fc_lsi;            // keeps label-switched-interface counters
  uint16_t fc_queues;        // egress queues
  uint32_t fc_qflags;        // IF_PFE_QF_*
  uint32_t fc_stat_attr;     // seeds the flag word of a statistics round
  uint32_t fc_stamp;         // when the published counters were taken, tenths of a second
  uint32_t fc_hold_word;     // a down controller parent holds a bulk media up while 0
  uint64_t fc_negotiated_media;
  struct pfestat_req *fc_stats_req;
  struct pfestat_req *fc_macstats_req;
  struct if_pfe_ifstats *fc_stats_inprog;
  struct if_pfe_ifstats *fc_stats_resid;
  struct if_pfe_counters *fc_counters_inprog;
  struct if_pfe_counters *fc_counters;  // the last completed round
  void (*fc_stats_callback)(struct ifd *ifd);
  void (*fc_health[2])(struct ifd *ifd, uint32_t status);  // [1]: link code 39
  struct if_pfe_ifd_ctx *fc_next;
};

// interim: the forwarding-side unit record.
struct if_pfe_ifl_ctx {
  struct ifl *lc_ifl;
  struct pfestat_req *lc_stats_req;
  struct if_pfe_ifstats *lc_stats_inprog;
  struct if_pfe_ifstats *lc_stats_resid;
  struct if_pfe_q_counter_block *lc_q_egress;
  struct if_pfe_q_counter_block *lc_q_ingress;
  uint32_t lc_q_flags;
  uint8_t lc_has_q;          // keeps queue statistics
  uint8_t lc_l2pol;          // a family polices layer-2 traffic: bit 0 input, bit 1 output
  struct if_pfe_ifl_ctx *lc_next;
};

// interim: the statistics a unit's VPLS family, a circuit and a path keep.
struct if_pfe_iff_ctx {
  struct iff *xc_iff;
  struct pfestat_req *xc_stats_req;
  uint8_t *xc_inprog, *xc_published;  // 68 bytes each
  struct if_pfe_iff_ctx *xc_next;
};
struct if_pfe_ifvc_ctx {
  struct ifvc *vc_ifvc;
  struct pfestat_req *vc_stats_req;
  uint8_t *vc_inprog, *vc_resid, *vc_published;  // 44 bytes each
  uint32_t vc_index;  // the index the engines know the circuit by
  struct if_pfe_ifvc_ctx *vc_next;
};
struct if_pfe_ifvp_ctx {
  struct ifvp *vp_ifvp;
  struct pfestat_req *vp_stats_req;
  uint8_t *vp_published;  // 44 bytes
  struct if_pfe_ifvp_ctx *vp_next;
};

// The context of an object, created on first use; NULL only for no object.
struct if_pfe_ifd_ctx *if_pfe_ifd_ctx_get(struct ifd *ifd);
struct if_pfe_ifd_ctx *if_pfe_ifd_ctx_find(const struct ifd *ifd);
struct if_pfe_ifl_ctx *if_pfe_ifl_ctx_get(struct ifl *ifl);
struct if_pfe_iff_ctx *if_pfe_iff_ctx_get(struct iff *iff);
struct if_pfe_ifvc_ctx *if_pfe_ifvc_ctx_get(struct ifvc *vc);
struct if_pfe_ifvp_ctx *if_pfe_ifvp_ctx_get(struct ifvp *vp);
void if_pfe_ctx_stat87b_reset(void);

// ---- platform hooks of the interface core and drivers ----
int get_peer_index_by_pic_type(struct ifd *ifd);
int get_peer_class_mask(struct ifd *ifd, struct pfe_peer *peer);
int if_pfe_msg_ifd_present(struct ifd *ifd);
int if_pfe_driver_ifdstat_ipc(struct ifd *ifd, struct ipc_msg_hdr *msg, int index);
int if_pfe_driver_iflstat_ipc(struct ifd *ifd, struct ifl *ifl, struct ipc_msg_hdr *msg, int index);
int if_pfe_driver_handles_ifd_q_stats(struct ifd *ifd);
int if_pfe_ifd_generic_q_stats_needed(struct ifd *ifd);
int if_pfe_ifl_generic_q_stats_needed(struct ifd *ifd, struct ifl *ifl);
void if_pfe_copy_counters(struct ifd *ifd, struct if_pfe_counters *inprog, struct if_pfe_counters *ctx);
int if_pfe_counters_lsi_stats_alloc(struct if_pfe_counters *c);
void if_pfe_ifd_change_post_callback(struct ifd *ifd, int code);
void if_pfe_ctlr_mup(struct ifd *ifd, struct pfe_peer *peer);
void if_pfe_ctlr_mdown(struct ifd *ifd, struct pfe_peer *peer);
void if_pfe_services_health_status(struct ifd *ifd, const uint8_t *payload);
void ifd_data_ifl_updown(struct ifl *ifl, int *up);
int if_pfe_peer_ifstats_alloc(uint32_t count, struct if_pfe_ifstats ***out);
uint32_t if_pfe_platform_nstats_peer_count(void);
extern void (*if_pfe_ifd_stats_reply_callback)(struct ifd *ifd, struct pfe_peer *peer, struct ipc_msg_hdr *msg,
                                               struct pfestat_req *req);
extern void (*if_pfe_ifl_stats_reply_callback)(struct ifl *ifl, struct pfe_peer *peer, const uint8_t *payload,
                                               struct pfestat_req *req);
extern void (*if_pfe_ifvc_stats_reply_callback)(struct ifvc *vc, struct pfe_peer *peer, struct ipc_msg_hdr *msg);

// The hooks' record of what they were handed, for tests.
struct if_pfe_hook_call {
  const char *what;
  struct ifd *ifd;
  struct ifl *ifl;
  uint32_t arg;
  uint16_t subtype;
  uint8_t payload[48];
};
#define IF_PFE_HOOK_CALLS 64
extern struct if_pfe_hook_call if_pfe_hook_calls[IF_PFE_HOOK_CALLS];
extern int if_pfe_hook_ncalls;
extern int if_pfe_driver_result_stat87b;
int if_pfe_hook_count(const char *what);
void if_pfe_hook_record(const char *what, struct ifd *ifd, struct ifl *ifl, uint32_t arg, const void *payload,
                        size_t len, uint16_t subtype);
__END_DECLS
