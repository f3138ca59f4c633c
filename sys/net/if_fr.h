#pragma once
// The frame-relay link layer: the DLCI tree of a device and the status of
// its DLCIs, the LMI state, and inverse ARP.

#include "net/if_var.h"

// Frame-relay link kinds of ifd_link.
#define IFML_FRAMERELAY 5
#define IFML_FRAMERELAY_CCC 10
#define IFML_MLFR 18
#define IFML_FRAMERELAY_TCC 28
#define IFML_MFR 39
#define IFML_FRAMERELAY_EXT_CCC 48
#define IFML_FRAMERELAY_EXT_TCC 49
#define IFML_FRAMERELAY_FLEX 50
#define IFML_FR_ETHER 65
#define IFML_FR_ETHER_TCC 66
#define IFML_FR_ETHER_EXT_TCC 67

// ifd_fr_flags
#define FR_IFD_ON_KA_LIST 0x01  // on the keepalive list
#define FR_IFD_MLFR_MEMBER 0x02  // member link of a multilink bundle
// ifl_fr_lflags
#define FR_LF_MLFR_LINK 0x02  // link of a multilink frame-relay bundle
#define FR_LF_LINK_UP 0x04    // the link is up in its bundle
#define FR_LF_BUNDLE_DOWN 0x08
// Unit bits: the DLCI-down bit (ifl_status, or ifl_fr_state on
// PPP-over-frame-relay units), point-to-point, no DLCI of its own, and
// cross-connect down.
#define FR_IFL_DLCI_DOWN 0x0001
#define IFL_ADDI_FR_CHAN 0  // a unit request's replicated channel of its DLCI
#define FR_IFL_P2P 0x0010
#define FR_IFL_NODLCI 0x0040
#define FR_IFL_CCCDOWN 0x1000
#define FR_ENCAP_PPP 12

// DLCI status flags (in the circuit's ifvc_status).
#define DLCI_ACTIVE 0x0002
#define DLCI_MULTICAST 0x0100
#define DLCI_CCC_DOWN 0x0200
#define DLCI_REPORTED 0x8000
#define DLCI_BIT_LONE 255  // bit number of the node of a one-node tree
#define DLCI_MAX_USES 255

// The DLCI key of a frame for LMI: DLCI 0 with a two-octet address.
#define DLCI_KEY_LMI 0x00010000u

// A DLCI of a device. The node is its circuit: a pointer to one is a
// pointer to the other. The circuit's ifvc_vcdlci is the DLCI address
// word (first octet in the low byte) and its ifvc_status the DLCI status.
struct dlci_node {
  struct ifvc dn_ifvc;
  ifl_t *dn_ifl;            // the unit that owns the DLCI
  uint32_t dn_dlci;         // the key: address octets in network order, masked
  uint32_t dn_inactive_time;   // seconds inactive in all
  uint32_t dn_inactive_since;  // when it last went inactive
  uint8_t dn_bit;           // key bit tested, 31 (top) to 0; DLCI_BIT_LONE
  uint16_t dn_refcnt;       // adds of the key by its unit still outstanding
  uint32_t dn_chan_index;   // the forwarding-engine channel
  struct dlci_node *dn_left, *dn_right;
  struct rts_ifs_subs *dn_mpt;      // multipoint record still owed to the engines
  struct rts_ifs_subs *dn_pending;  // channel request still owed to the engines
};

// The LMI state of a device.
struct fr_ifd_state {
  ifd_t *fs_next, *fs_prev;  // keepalive list
  uint32_t fs_expire;        // next expiry, tenths of a second of uptime
  uint16_t fs_fsl;           // full-status length
  uint8_t fs_lmi_flags;
  uint8_t fs_dte_seq, fs_net_seq, fs_dce_seq;
  uint16_t fs_dte_history, fs_dce_history;
  // Encapsulation counters: two spares, messages sent and received, and
  // the times (seconds) of the last send and receive.
  uint32_t fs_encap[6];
  uint8_t fs_n392_dce, fs_n393_dce, fs_t392, fs_n391, fs_n392_dte, fs_n393_dte, fs_t391, fs_lmi_type;
  const struct fr_lmi_header *fs_template;
  uint32_t fs_lmi[12];  // LMI counters (FR_LMI_*)
  uint8_t fs_dlci_map[128];
};
#define FR_FSL_FIXED 14  // full-status length of a device without DLCIs

// Per-device encapsulation and LMI counter words.
#define FR_ENCAP_STATS_WORDS 6
#define FR_LMI_STATS_WORDS 12

struct pfe_peer;
typedef int fr_dlci_resync_fn(ifd_t *ifd, struct pfe_peer *peer, struct dlci_node *node, int op);

__BEGIN_DECLS
// ---- the DLCI tree ----
// The key of an address word: masked by the length its EA bits tell.
uint32_t fr_dlci_key(uint32_t hdlci);
// The address length (2, 3 or 4) an address word's EA bits tell.
int fr_dlci_addr_len(uint32_t hdlci);
// The ten-bit number of a two-octet key.
uint32_t fr_dlci_number(uint32_t key);

// Adds the DLCI (address word) to the unit, or one more use of it; *vc is
// the node when one was made now, NULL when the DLCI was there.
[[nodiscard]] int fr_dlci_add(ifl_t *ifl, struct ifvc **vc, uint32_t hdlci, const void *lladdr,
                              const void *req);
void fr_dlci_delete(ifl_t *ifl, uint32_t hdlci);
// The unit that owns the device's DLCI, its node in *node; NULL when none.
ifl_t *fr_dlci_find(ifd_t *ifd, uint32_t hdlci, struct dlci_node **node);
// The unit's node of the DLCI (NULL only in an empty tree).
struct dlci_node *dlci_node_from_dlci_tree(ifl_t *ifl, uint32_t hdlci);
// The channel of the device's DLCI, 0xFFFF when it has none.
uint32_t fr_dlci_get_chan(ifd_t *ifd, uint32_t hdlci);
// The channel of the unit's DLCI: 0, or ENOENT when it has none.
[[nodiscard]] int fr_dlci_channel(ifl_t *ifl, uint32_t hdlci, uint16_t *chan);
// The circuit of the unit: type 0 by ten-bit DLCI number, 1 by channel.
struct ifvc *fr_ifvc_get_from_channel(ifl_t *ifl, uint32_t value, int type);
// fn (ifd, peer, node, 1) over the device's DLCIs in key order: the first
// non-zero result, else 0.
int fr_dlci_resync(ifd_t *ifd, struct pfe_peer *peer, fr_dlci_resync_fn *fn);
// Walks the device's DLCIs in key order (walks never nest).
void fr_dlci_walk(ifd_t *ifd, void (*fn)(struct dlci_node *node, void *arg), void *arg);
int fr_dlci_update_qtree_result(ifl_t *ifl);

// ---- DLCI status ----
void fr_set_dlci_flag_status(const uint8_t *active, struct dlci_node *node);
void fr_set_dlci_flag(const uint8_t *active, ifl_t *ifl);
void fr_set_dlci_flag_conditional(const uint8_t *active, ifl_t *ifl);
void fr_ifd_post_change_callback(ifd_t *ifd, uint32_t bits);
[[nodiscard]] int fr_dlci_status_update(ifl_t *ifl, struct dlci_node *node, int op, uint32_t flags);
int fr_ifl_ccc_status_change(ifl_t *ifl, uint32_t down);
// Whether the unit is of a cross-connect encapsulation.
bool fr_ifl_is_ccc_tcc(ifl_t *ifl);
void fr_ifl_up(ifl_t *ifl, uint32_t bit);
void fr_ifl_down(ifl_t *ifl, uint32_t bit);
bool fr_ifl_is_up(const ifl_t *ifl, uint32_t bit);
bool fr_ifl_is_down(const ifl_t *ifl, uint32_t bit);
bool fr_bundle_down(const ifl_t *ifl);
// The unit's own DLCI address word.
uint32_t fr_ifl_dlci(const ifl_t *ifl);
// The device's DLCI-information operation.
int fr_dlciinfo(void *reply, int kind, void *arg, ifl_t *ifl, uint32_t *vcnum, int op, void *req, void *extra);
// Counts locally originated output on the DLCI and the unit.
void fr_incr_local_output_stats(iff_t *iff, ifd_t *ifd, uint32_t hdlci, uint32_t bytes, uint32_t packets);

// ---- device state ----
[[nodiscard]] int fr_alloc_ifd_state(ifd_t *ifd);
void fr_free_ifd_state(ifd_t *ifd);
// The counters of the device's frame-relay state, NULL without one.
uint32_t *fr_ifd_encap_stats(ifd_t *ifd);
uint32_t *fr_ifd_lmi_stats(ifd_t *ifd);
// The frame-relay flags of the device, NULL without LMI state.
uint32_t *fr_ifd_flags(ifd_t *ifd);
__END_DECLS

// ---- inverse ARP ----
// A frame-relay unit's inverse ARP counters, indexes into
// ifl_fr_arp_stats: messages received, replies sent, messages refused
// (hardware type, operation, inverse ARP off, no unit), a spare, no IPv4
// family, short or missing message, protocol type, protocol address
// length, hardware address length, a spare, and the times (seconds) of
// the last reply sent and of the last message received.
enum fr_arp_stat {
  FR_ARP_RCVD,
  FR_ARP_REPLIES,
  FR_ARP_REFUSED,
  FR_ARP_SPARE1,
  FR_ARP_NOINET,
  FR_ARP_SHORT,
  FR_ARP_PROTO,
  FR_ARP_PLEN,
  FR_ARP_HLEN,
  FR_ARP_SPARE2,
  FR_ARP_REPLY_TIME,
  FR_ARP_RCVD_TIME,
};
#define FR_ARP_MSG_LEN 20   // the message behind the header
#define FR_ARP_HDR_LEN 10   // address, control, pad, NLPID, OUI, PID
#define FR_ARP_FRAME_LEN 30
#define FR_ARP_REQUEST 8
#define FR_ARP_REPLY 9
#define FR_IFL_INARP 0x80   // ifl_status: inverse ARP on
#define FR_KA_DCE 0x0008    // ifd_options: the device acts as DCE
struct iff;
__BEGIN_DECLS
// Input of an inverse ARP message whose frame-relay header is gone; the
// packet is consumed.
void fr_arp(struct mbuf *m, ifl_t *ifl);
void fr_arp_send_response(struct mbuf *m, uint8_t *msg, ifl_t *ifl, struct iff *iff, uint32_t hdlci);
void fr_arp_process_response(const uint8_t *msg, ifl_t *ifl, struct iff *iff);
// Sends one request on the DLCI whose two address octets these are.
void fr_arp_send_request(ifl_t *ifl, const uint8_t dlci[2]);
// Sends a request on the unit's DLCI and again every 50 seconds.
void fr_do_send_test(void *ifl);
__END_DECLS

// ---- LMI ----
#define FR_KA_DTE_OFF 0x0001  // ifd_options: no DTE polling
#define FR_LMI_ANSI 1         // T1.617 Annex D
#define FR_LMI_ITU 2          // Q.933 Annex A
// LMI flags of fr_ifd_state
#define FR_LMI_OUTSTANDING 0x01
#define FR_LMI_ASKED_FULL 0x02
#define FR_LMI_DCE_IN_SERVICE 0x08
// fs_lmi counters
enum fr_lmi_stat {
  FR_LMI_LIV_SENT,
  FR_LMI_FULL_SENT,
  FR_LMI_LIV_RCVD,
  FR_LMI_FULL_RCVD,
  FR_LMI_LIV_ANSWERED,
  FR_LMI_FULL_ENQ_RCVD,
  FR_LMI_OTHER_REPLIES,
  FR_LMI_FULL_REPLIES,
  FR_LMI_INVALID,
  FR_LMI_ASYNC_RCVD,
  FR_LMI_SEQ_ERRORS,
  FR_LMI_LINK_DOWNS,
};
// fs_encap words
#define FR_ENC_SENT 2
#define FR_ENC_RCVD 3
#define FR_ENC_SENT_TIME 4
#define FR_ENC_RCVD_TIME 5

// A dialect's message template.
struct fr_lmi_header {
  uint8_t enquiry[4], status[4];
  uint8_t full[4], liv[4], async[4];
  uint8_t first_elem, send_seq, recv_seq, behind_report, pvc_id;
};
extern struct fr_lmi_header lmi_ansi_header, lmi_itu_header;
extern int lmi_header_opts_initialized;
#define IFDF_KA_DOWN 0x8  // ifd_status: link down through keepalive failure

__BEGIN_DECLS
void fr_lmi_header_config(void);
// The LMI input queue, made once.
extern struct ifqueue fr_lmi_q;
void fr_lmi_q_init(void);
[[nodiscard]] int fr_enable_ka_for_ifd(ifd_t *ifd);
void fr_disable_ka_for_ifd(ifd_t *ifd);
void *fr_get_ka_data_from_ifd(ifd_t *ifd);
void fr_ka_config(ifd_t *ifd, ifl_t *ifl, void *opts);
void fr_ka_config_dce(ifd_t *ifd, const uint8_t *opts);
void fr_ka_config_dte(ifd_t *ifd, const uint8_t *opts);
void fr_add_ifd_to_list(ifd_t *ifd);
void fr_remove_ifd_from_list(ifd_t *ifd);
void fr_keepalive_expire_timer(void *arg);
void fr_keepalive_proc(ifd_t *ifd);
void fr_LMI_enquiry_proc(ifd_t *ifd);
void fr_recv_LMI(struct mbuf *m);
void fr_keepalive_spvc_status(ifl_t *ifl, uint32_t hdlci, int active);
void fr_keepalive_process_spvc_status(ifd_t *ifd, struct mbuf *m);
int fr_reset_ka(ifd_t *ifd, uint32_t bits);
void fr_mark_dlci_up(ifd_t *ifd);
// Resets the LMI state for a device's first unit.
void fr_reset_ifd_state(ifd_t *ifd);
// ---- input ----
// The input operation of frame-relay devices: the frame still carries its
// address; the packet is always consumed.
int fr_input(ifd_t *ifd, struct mbuf *m);
// fr_input as the device's input operation.
void fr_input_op(ifd_t *ifd, struct mbuf *m);
int fr_ppp_input(ifl_t *ifl, struct mbuf *m, const uint8_t *after_addr, int hdrlen);
// Of the cross-connect layer.
int ccc_fr_input(ifl_t *ifl, struct mbuf *m);
#define IFML_LT_FR 44        // a logical tunnel carrying frame relay
#define FR_ENCAP_ETHER 70    // Ethernet type in place of control and NLPID
#define FR_ENCAP_CCC 13
#define FR_ENCAP_CCC2 36
#define FR_ENCAP_CCC3 71
// ---- units ----
struct iflconfig_req;
struct sockaddr;
// The unit request of a frame-relay device: op 1 add, 2 change, 3 delete;
// *out is the unit afterwards (NULL after a delete or a failed add).
int fr_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
// The PPP option octets of a unit's link address, NULL when it has none.
const uint8_t *fr_ppp_sdl_info(const struct sockaddr *sdl);
void fr_ppp_add(ifl_t *ifl, const struct sockaddr *sdl);
void fr_ppp_change(ifd_t *ifd, ifl_t *ifl, const struct sockaddr *sdl);
// ---- families of units ----
struct iffconfig_req;
// The family request of a frame-relay unit, by family code.
int fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
// Of the family layers (ISO, IPv6, MPLS, cross-connect).
int iso_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int in6_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int tag_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int ccc_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
// Whether the unit is a frame-relay unit (not an aggregate's).
bool is_fr_ifl(const ifl_t *ifl);
// ---- bundle hooks ----
void fr_inform_mlfr(ifd_t *ifd, int state);
int fr_nbundled(ifd_t *ifd);
__END_DECLS
__BEGIN_DECLS
bool mlfr_ifl_can_switchover(ifl_t *local, ifl_t *red, int aps_linksw);
void mlfr_ifl_handle_switchover_status_update(ifl_t *ifl, uint32_t type);
void mlfr_ifl_active_wait_timeout(ifl_t *ifl);
int mlfr_ifl_perform_switchover(ifl_t *local, ifl_t *red);
__END_DECLS
