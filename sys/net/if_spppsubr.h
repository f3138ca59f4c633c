#pragma once
// Synchronous PPP and Cisco HDLC on serial devices: the unit's PPP record,
// the input of PPP and Cisco HDLC frames, the "ppp" software interrupt,
// unit configuration with its up and down rules, the serial keepalive
// timer and the Cisco HDLC keepalive protocol (SLARP).

#include "net/if_ppp.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct iff_filter;

// Link kinds (ifd_link of the media record) of serial devices.
#define SPPP_LINK_PPP 4
#define SPPP_LINK_CISCO 6
#define SPPP_LINK_PPP_TCC 27
#define SPPP_LINK_CISCO_TCC 29

// Unit and device status bits the layer reads and sets (ifl_status,
// ifd_status); a down reason is one of the first four.
#define SPPP_HARDDOWN 0x1
#define SPPP_DOWN 0x2
#define SPPP_ADMINDOWN 0x4
#define SPPP_LINKDOWN 0x8
#define SPPP_NOPPP_MODES 0xc00    // the unit or device runs no PPP
#define SPPP_TCCDOWN 0x1000
#define SPPP_LOOPBACK 0x2000      // device: the line was found looped
#define SPPP_ACFC 0x200000        // address-and-control-field compression in force
#define SPPP_PFC 0x400000         // protocol-field compression in force

// Packet flags of link input and link-control output.
#define SPPP_M_LINKMCAST 0x100  // link multicast or broadcast destination
#define SPPP_M_LINKCTL 0x200    // locally generated link-control frame

// PPP protocol numbers.
#define PPP_IP 0x0021
#define PPP_OSI 0x0023
#define PPP_IPV6 0x0057
#define PPP_MPLS_UNI 0x0281
#define PPP_MPLS_MULTI 0x0283
#define PPP_IPCP 0x8021
#define PPP_OSINLCP 0x8023
#define PPP_IPV6CP 0x8057
#define PPP_MPLSCP 0x8281
#define PPP_LCP 0xc021
#define PPP_PAP 0xc023
#define PPP_CHAP 0xc223
#define PPP_STATE_OPENED 5

// Cisco HDLC.
#define CISCO_UNICAST 0x0f
#define CISCO_MULTICAST 0x8f
#define CISCO_HDRLEN 4
#define CISCO_SLARP 0x8035
#define CISCO_ISO 0xfefe
#define CISCO_ADDR_REQ 0
#define CISCO_ADDR_REPLY 1
#define CISCO_KEEPALIVE 2
#define CISCO_SLARP_LEN 18  // the message after the header
#define CISCO_FRAME_LEN (CISCO_HDRLEN + CISCO_SLARP_LEN)

#define PP_CISCO_HDLC_MODE 0x80  // pp_cisco: the unit runs Cisco HDLC keepalives
#define PP_ADDED 0x01            // pp_lflags: on the keepalive list
#define PP_BUNDLED 0x02          // pp_lflags: member of a multilink bundle
#define PPP_MFLAG_NOKEEPALIVE 0x0001

// Keepalive values as configuration records carry them: the interval in
// seconds (host order; 0 or less: 10), the up and down thresholds (0: 1
// and 3).
struct sppp_ka_values {
  int16_t kv_interval;
  uint8_t kv_up;
  uint8_t kv_down;
};
static_assert(sizeof(struct sppp_ka_values) == 4);
#define SPPP_KA_INTERVAL 10
#define SPPP_KA_UP 1
#define SPPP_KA_DOWN 3

// One per unit of a PPP or Cisco HDLC device (M_IFLOGICAL, zeroed).
struct uppp_opaque;
struct uppp_restart_block;
struct uppp_chap_block;
struct uppp_pap_block;
struct uppp_dest_profile;

struct ppp_ifl {
  // ---- the kernel's part ----
  // The keepalive list, sorted by expiry (tenths of seconds of uptime);
  // under Giant.
  struct ppp_ifl *pp_next;
  struct ppp_ifl *pp_prev;
  uint32_t pp_expire;
  ifl_t *pp_ifl;  // the unit the record belongs to
  uint8_t pp_cisco;
  uint8_t pp_lflags;
  uint16_t ppp_mflags;  // the device's keepalive option word at unit add
  uint8_t pp_echo_id;
  uint16_t pp_missed;  // 0xffff once the link was declared down
  uint16_t pp_mismatch;
  uint8_t pp_upcount;
  uint8_t pp_loopcount;
  uint32_t pp_myseq;
  uint32_t pp_peerseq;
  uint8_t pp_lcp_state;
  uint8_t pp_ncp_state[4];  // by PP_NCP_*: IPCP, IPV6CP, OSINLCP, MPLSCP
  uint32_t pp_ka_sent;
  uint32_t pp_ka_rcvd;
  time_t pp_ka_sent_time;
  time_t pp_ka_rcvd_time;
  uint16_t pp_ka_interval;
  uint8_t pp_ka_up;
  uint8_t pp_ka_down;
  // The encapsulation counters the engines report for the unit's device.
  uint32_t pp_encap_stats[PPP_ENCAP_STATS_WORDS];

  // ---- kept by the user-space PPP layer ----
  uint16_t pp_mru;   // the peer's MRU from the LCP state, 0 when none
  uint16_t pp_mrru;
  uint32_t pp_magic;
  uint8_t pp_l1ready;
  uint8_t pp_auth_state[2];
  uint16_t pp_up_echoes;
  uint8_t pp_no_term_req;
  char *pp_bundle_name;
  uint32_t pp_failover[2];
  uint32_t pp_echo_replies;
  time_t pp_echo_reply_time;
  struct uppp_opaque **pp_opaque;  // the daemon's stored unit records (if_uppp_state.cc)
  const uint8_t *pp_options;       // the configured option record, NULL when none
  // The configured options kept for the daemon (if_uppp_options.cc).
  uint8_t *pp_common;
  struct uppp_restart_block *pp_restart;
  struct uppp_chap_block *pp_chap;
  struct uppp_pap_block *pp_pap;
  struct uppp_dest_profile *pp_destprof;
  void *pp_uppp;  // anything more the layer keeps
};

// The NCPs whose state a unit keeps, as indexes of pp_ncp_state.
enum { PP_NCP_IPCP, PP_NCP_IPV6CP, PP_NCP_OSINLCP, PP_NCP_MPLSCP };

__BEGIN_DECLS
extern int ppp_debug;
extern int sppp_max_intr_pkts;
extern int sppp_max_loop_cnt;
extern struct ifqueue sppp_intrq;
extern struct ppp_ifl sppp_list;  // the head of the keepalive list
extern uint32_t sppp_expire_time;

void sppp_init(void *);
// The unit's record, NULL for a unit without one.
struct ppp_ifl *ppp_ifl_of(const ifl_t *ifl);
// Prefixes a ppp_debug trace with its "%3ld.%06ld " line.
void sppp_debug_stamp(void);

void sppp_input(ifd_t *ifd, struct mbuf *m);
void sppp_agg_input(ifd_t *ifd, struct mbuf *m);
void sppp_softintr(struct mbuf *unused);

void sppp_up(ifl_t *ifl, uint32_t reason);
void sppp_down(ifl_t *ifl, uint32_t reason);
void sppp_ifl_add_common(ifd_t *ifd, ifl_t *ifl, uint32_t flags, const struct sppp_ka_values *ka);
void sppp_ifl_delete_common(ifl_t *ifl);
void sppp_ifl_change_common(ifl_t *ifl, uint32_t flags, uint32_t *change);
[[nodiscard]] int sppp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                 uint32_t extra);
int sppp_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
int sppp_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
void sppp_update_rnh(ifl_t *ifl);
void sppp_iff_update_rnh(iff_t *iff);
bool is_ppp_runnable(ifl_t *ifl);
bool sppp_is_tcc_down(ifl_t *ifl);
bool check_ppp_mtu(ifl_t *ifl);

// ---- keepalives ----
void sppp_addifl_to_list(ifl_t *ifl);
void sppp_delifl_from_list(ifl_t *ifl);
void sppp_keepalive_expire_timer(void *unused);
void sppp_ka_config(ifd_t *ifd, ifl_t *ifl, void *ka);
bool sppp_ka_config_value(ifl_t *ifl, const struct sppp_ka_values *ka);
int sppp_reset_ka(ifd_t *ifd, uint32_t bits);

// ---- Cisco HDLC ----
void ciscohdlc_input(ifd_t *ifd, struct mbuf *m);
void sppp_cisco_input(ifl_t *ifl, struct mbuf *m);
void sppp_cisco_send(ifl_t *ifl, uint32_t type, uint32_t par1, uint32_t par2);
void sppp_send_ooseq(ifl_t *ifl);
bool sppp_seq_ge(ifl_t *ifl, uint32_t reflected);
__END_DECLS
