#pragma once
// Interface statistics from the forwarding engines: per-object requests
// bound to the multi-peer request tracker, the statistics senders and
// their reply handlers, the relays to the master and line-card chassis,
// and the dispatcher of interface-management replies.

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

#define IF_PFESTAT_MIN_SIZE 84     // ifd, GE MAC, ifl and iff requests
#define IF_PFESTAT_VC_MIN_SIZE 76  // circuit and path requests
#define IF_PFESTAT_AE_SIZE 92

typedef void ifd_pfestat_cb_t(struct ifd *ifd, struct pfestat_req *req);
typedef void ifl_pfestat_cb_t(struct ifl *ifl, struct pfestat_req *req);
typedef void iff_pfestat_cb_t(struct iff *iff);
typedef void pfestat_destroy_cb_t(struct pfestat_req *req);

// What a per-object request keeps after the tracker's head.
struct if_pfestat_ext {
  uint32_t ps_index;
  uint32_t ps_gen_lo, ps_gen_hi;
  uint32_t ps_key;
  uint32_t ps_value;  // the caller's value
  union {
    ifd_pfestat_cb_t *ifd;
    ifl_pfestat_cb_t *ifl;
    iff_pfestat_cb_t *iff;
  } ps_postprocess;
  pfestat_destroy_cb_t *ps_destroy;
  struct if_pfe_ifstats **ps_slots;  // aggregated Ethernet: one record per reporting peer
  uint32_t ps_nslots;
};

// Interface-management subtypes.
enum {
  IF_MSG_IFD_STATS = 5,
  IF_MSG_IFD_MUP = 8,
  IF_MSG_IFD_MDOWN = 9,
  IF_MSG_IFD_ALARM_ASSERT = 16,
  IF_MSG_IFD_ALARM_CLEAR = 17,
  IF_MSG_IFL_STATS = 25,
  IF_MSG_SCB_RESTART = 39,
  IF_MSG_IFD_BCHIP_STATS = 53,
  IF_MSG_IFVC_STATS = 82,
  IF_MSG_IFD_BULK_MUP_DOWN = 90,
  IF_MSG_IFD_BULK_ALARM_ASSERT = 91,
  IF_MSG_IFD_BULK_ALARM_CLEAR = 92,
  IF_MSG_IFVC_OPEN_REPLY = 113,
  IF_MSG_IFVP_STATS = 116,
  IF_MSG_IFD_Q_STATS = 117,
  IF_MSG_IFL_Q_STATS = 127,
  IF_MSG_IFD_DATA_IFLS_UP = 131,
  IF_MSG_IFD_DATA_IFLS_DOWN = 132,
  IF_MSG_IFD_LCC_STATS = 136,
  IF_MSG_IFL_LCC_STATS = 137,
  IF_MSG_IFD_CHASSIS_Q_STATS = 138,
  IF_MSG_IFF_VPLS_STATS = 139,
  IF_MSG_MACDB_LCC_STATS = 143,
  IF_MSG_MACSTATS_LCC_STATS = 144,
  IF_MSG_IFD_HEALTH_STATUS = 154,
  IF_MSG_IFD_INGRESS_Q_STATS = 164,
  IF_MSG_IFL_INGRESS_Q_STATS = 165,
  IF_MSG_IFL_L2POL_STATS = 169,
  IF_MSG_IFD_BULK_NEG_MEDIA = 183,
  IF_MSG_IFDALARM_LCC_STATS = 203,
};

// Fixed reply lengths.
#define IF_REPLY_IFD_STATS_LEN 300
#define IF_REPLY_IFL_STATS_LEN 100
#define IF_REPLY_BCHIP_LEN 120
#define IF_REPLY_IFVC_LEN 44
#define IF_REPLY_IFVP_LEN 76
#define IF_REPLY_IFF_LEN 84
#define IF_REPLY_HEALTH_LEN 8
#define IF_REPLY_L2POL_LEN 92
#define IF_REPLY_Q_HEAD_LEN 232
#define IF_REPLY_NEG_MEDIA_HEAD 8
#define IF_REPLY_NEG_MEDIA_ENTRY 12
#define IF_BULK_MAX_MEDIA 128
#define IF_BULK_MAX_ALARMS 32
#define IF_ALARM_ENTRY_LEN 40

__BEGIN_DECLS
// ---- per-object requests ----
struct if_pfestat_ext *if_pfestat_ext_of(struct pfestat_req *req);
bool ifd_pfestat_req_pending(struct ifd *ifd, struct pfestat_req **out);
bool ifd_ge_macstat_req_pending(struct ifd *ifd, struct pfestat_req **out);
bool ifl_pfestat_req_pending(struct ifl *ifl, struct pfestat_req **out);
bool iff_pfestat_req_pending(struct iff *iff, struct pfestat_req **out);
bool ifvc_pfestat_req_pending(struct ifvc *vc, struct pfestat_req **out);
bool ifvp_pfestat_req_pending(struct ifvp *vp, struct pfestat_req **out);
[[nodiscard]] int ifd_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value,
                                        ifd_pfestat_cb_t *postprocess, struct ifd *ifd);
[[nodiscard]] int ifd_ae_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value,
                                           ifd_pfestat_cb_t *postprocess, pfestat_destroy_cb_t *destroy,
                                           struct ifd *ifd);
[[nodiscard]] int ifd_ge_macstat_req_alloc(struct pfestat_req **out, size_t size, struct ifd *ifd);
[[nodiscard]] int ifl_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value,
                                        ifl_pfestat_cb_t *postprocess, struct ifl *ifl);
[[nodiscard]] int ifl_ae_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value,
                                           ifl_pfestat_cb_t *postprocess, pfestat_destroy_cb_t *destroy,
                                           struct ifl *ifl);
[[nodiscard]] int iff_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value,
                                        iff_pfestat_cb_t *postprocess, struct iff *iff);
[[nodiscard]] int ifvc_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t circuit, struct ifvc *vc);
[[nodiscard]] int ifvp_pfestat_req_alloc(struct pfestat_req **out, size_t size, struct ifvp *vp);
int ifd_pfestat_req_wait(struct ifd *ifd, const char *wmesg, struct pfestat_req *req);
int ifd_pfestat_req_wait_internal(struct ifd *ifd, struct pfestat_req **pending, const char *wmesg,
                                  struct pfestat_req *req);
int ifd_ge_macstat_req_wait(struct ifd *ifd, struct pfestat_req *req);
int ifl_pfestat_req_wait(struct ifl *ifl, const char *wmesg, struct pfestat_req *req);
int iff_pfestat_req_wait(struct iff *iff, const char *wmesg, struct pfestat_req *req);
int ifvc_pfestat_req_wait(struct ifl *ifl, struct ifvc *vc, const char *wmesg, struct pfestat_req *req);
int ifvp_pfestat_req_wait(struct ifvp *vp, struct pfestat_req *req);
void ifd_pfestat_req_free(struct pfestat_req *req, struct ifd *ifd);
void ifd_ge_macstat_req_free(struct pfestat_req *req, struct ifd *ifd);
void ifl_pfestat_req_free(struct pfestat_req *req, struct ifl *ifl);
void iff_pfestat_req_free(struct pfestat_req *req, struct iff *iff);
void ifvc_pfestat_req_free(struct pfestat_req *req, struct ifvc *vc);
void ifvp_pfestat_req_free(struct pfestat_req *req, struct ifvp *vp);
void ifd_pfestat_postprocess(struct pfestat_req *req, void *arg);
void ifd_pfestat_complete(struct pfestat_req *req, void *arg);
void ifd_pfestat_destroy(struct pfestat_req *req, void *arg);
void ifl_pfestat_postprocess(struct pfestat_req *req, void *arg);
void ifl_pfestat_complete(struct pfestat_req *req, void *arg);
void ifl_pfestat_destroy(struct pfestat_req *req, void *arg);
void iff_pfestat_postprocess(struct pfestat_req *req, void *arg);
void iff_pfestat_complete(struct pfestat_req *req, void *arg);
void ifvc_pfestat_postprocess(struct pfestat_req *req, void *arg);
void ifvp_pfestat_postprocess(struct pfestat_req *req, void *arg);
int if_pfestat_ntoh_get_and_relay(uint8_t *id_field, uint8_t *peer_field, int index, struct ipc_msg_hdr *reply,
                                  struct pfestat_req **out);

// ---- senders ----
[[nodiscard]] int if_msg_ifd_stats(struct ifd *ifd, struct pfestat_req *req);
[[nodiscard]] int if_msg_ifd_bchip_stats(struct ifd *ifd, struct pfestat_req *req);
[[nodiscard]] int if_msg_ifd_qstats(struct ifd *ifd, struct pfestat_req *req, uint32_t *mask_low,
                                    uint32_t *mask_high);
[[nodiscard]] int if_msg_agg_ifd_queue_stats(struct ifd *ifd, struct pfestat_req *req, uint64_t *mask);
[[nodiscard]] int if_msg_ifd_chassis_q_stats(struct ifd *ifd, struct pfestat_req *req);
[[nodiscard]] int if_msg_ifl_stats(struct ifl *ifl, struct pfestat_req *req, int all);
[[nodiscard]] int if_msg_iff_stats(struct iff *iff, struct pfestat_req *req, int all);
[[nodiscard]] int if_msg_ifvc_stats(struct ifl *ifl, struct ifvc *vc, struct pfestat_req *req);
extern int agg_max_links;
extern struct ifd *(*agg_member_ifd)(struct ifd *agg, int link);

// ---- reply handlers and post-processing ----
void if_msg_ifd_stats_ipc_handler(struct ipc_msg_hdr *msg, int index, struct ifd *ifd, uint32_t peer_type,
                                  uint32_t peer_index, struct pfestat_req *req);
void if_msg_ifd_bchip_stats_ipc_handler(struct ipc_msg_hdr *msg, int index, struct ifd *ifd, uint32_t peer_type,
                                        uint32_t peer_index, struct pfestat_req *req);
void if_msg_ifl_stat_ipc_handler(struct ifl *ifl, const uint8_t *payload, struct pfe_peer *peer,
                                 struct pfestat_req *req);
void if_msg_ifl_l2pol_stat_ipc_handler(struct ifl *ifl, const uint8_t *payload);
int if_msg_ifd_health_status_handler(struct ifd *ifd, struct ipc_msg_hdr *msg, uint32_t peer_type, int index);
void if_msg_ifd_stats_post_process(struct ifd *ifd);
void if_msg_ifl_stats_post_process(struct ifl *ifl);
void if_msg_iff_stats_post_process(struct iff *iff);
void if_msg_ifvc_stats_post_process(struct ifvc *vc);
void if_msg_ifvp_stats_post_process(struct ifvp *vp);

// ---- relays ----
[[nodiscard]] int if_pfe_message_forward_to_master(struct pfe_peer *peer, struct ipc_msg_hdr *msg);
[[nodiscard]] int if_pfe_message_forward_to_scc(struct pfe_peer *peer, struct ipc_msg_hdr *msg, int index);
[[nodiscard]] int if_pfe_message_forward_ipc_data_to_scc(struct pfe_peer *peer, void *payload);
[[nodiscard]] int if_pfe_message_issu_forward_to_master(struct pfe_peer *peer, struct ipc_msg_hdr *msg);
int if_pfe_ifd_status_drop_or_forward(struct ifd *ifd, struct ipc_msg_hdr *msg, uint32_t peer_type, int index);
bool is_issu_propogate_okay(const struct ipc_msg_hdr *msg);
[[nodiscard]] int if_msg_ifd_lcc_stats(struct ifd *ifd, struct pfestat_req *req);
[[nodiscard]] int if_msg_ifl_lcc_stats(struct ifl *ifl, struct pfestat_req *req);
[[nodiscard]] int if_msg_macdb_lcc_stats(struct ifd *ifd, struct pfestat_req *req);
[[nodiscard]] int if_msg_macstats_lcc_stats(struct ifd *ifd, struct pfestat_req *req);
[[nodiscard]] int if_msg_ifdalarm_lcc_stats(struct ifd *ifd, struct pfestat_req *req);
int if_msg_scc_ifd_rstats(struct ifd *ifd, struct pfestat_req *req);
int if_msg_scc_ifl_rstats(struct ifl *ifl, struct pfestat_req *req);

// The platform's answers: this engine masters a line-card chassis; the
// product type.
int if_pfe_is_lcc_master(void);
// Whether a device keeps ingress queue counters (an aggregated Ethernet
// device always does).
int if_pfe_ifd_ingress_queues(const struct ifd *ifd);
int if_pfe_product_type(void);

// ---- the reply dispatcher ----
int if_pfe_msg_if_reply(struct ipc_msg_hdr *msg, int index);
int if_pfe_msg_flip_ifd_q_stats(struct ipc_msg_hdr *msg, struct ifd *ifd, int index, uint32_t *child,
                                struct pfestat_req **out);
int if_pfe_msg_ifd_q_stats(struct ipc_msg_hdr *msg, int index, struct ifd *ifd, struct pfestat_req *req,
                           uint32_t child, struct pfe_peer *peer, uint32_t count, int ingress, int remaining);
int if_pfe_msg_ifl_q_stats(struct ipc_msg_hdr *msg, int index, struct ifd *ifd, struct ifl *ifl, uint32_t count,
                           int ingress);
__END_DECLS

// ---- circuit relay ----
__BEGIN_DECLS
// The circuit statistics request passed on to the line-card chassis
// routing engines: 0 or an errno.
[[nodiscard]] int if_msg_ifvc_lcc_stats(struct ifvc *vc, struct pfestat_req *req);
__END_DECLS
