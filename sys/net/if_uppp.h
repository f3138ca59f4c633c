#pragma once
// The kernel side of user-space PPP: which units are PPP units, the state
// the PPP daemon negotiated for them, the daemon's frame channel (raw
// interface protocol 4), the LCP echoes answered in the kernel and the
// control frames sent on a unit of any link kind.

#include "net/if_spppsubr.h"
#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;
struct socket;

// LCP codes answered or sent here
#define LCP_TERM_REQ 5
#define LCP_ECHO_REQ 9
#define LCP_ECHO_REPLY 10

#define LCP_STATE_INITIAL 1
#define LCP_STATE_OPENED 5

// Unit flags (ifl_status) and device flags (ifd_status) used here.
#define UPPP_IFL_HARDDOWN 0x1
#define UPPP_IFL_DOWN 0x2
#define UPPP_IFL_ADMIN_DOWN 0x4
#define UPPP_IFL_LINK_DOWN 0x8
#define UPPP_NO_PPP_MODES 0xc00  // 0x400 and 0x800: the unit runs no PPP
#define UPPP_IFL_TCC_DOWN 0x1000
#define UPPP_IFL_ACFC 0x200000
#define UPPP_IFL_PFC 0x400000
#define UPPP_IFL_LOOPBACK 0x2000000
#define UPPP_IFD_HARDDOWN 0x1
#define UPPP_IFD_DOWN 0x2
#define UPPP_IFD_ADMIN_DOWN 0x4
#define UPPP_IFD_LINK_DOWN 0x8
#define UPPP_IFD_LOOPBACK 0x2000
#define UPPP_IFD_REDUNDANT 0x10000

// pp_lflags, beside PP_ADDED and PP_BUNDLED
#define PP_BUNDLE_UP 0x4
#define PP_NO_BUNDLE_OPS 0x8

#define UPPP_KA_DISABLED PPP_MFLAG_NOKEEPALIVE  // ppp_mflags
#define M_PPP_CONTROL 0x200   // m_flags of a control frame sent here

// Device kinds whose control frames are framed apart.
#define UPPP_IFD_KIND_ATM 9
#define UPPP_IFD_KIND_PPPOE 26
#define UPPP_IFD_KIND_DIALER 27

#define UPPP_CTL_FRAME_MAX 204  // a control frame fits one packet-header buffer
#define UPPP_DAEMON_HDR 8       // protocol, 2 spare, code, identifier, 2 spare

// uppp_proto_stats
enum {
  UPPP_ST_NOT_RUNNING,
  UPPP_ST_UNKNOWN_PROTO,
  UPPP_ST_SHORT,
  UPPP_ST_LCP_NOT_OPEN,
  UPPP_ST_ECHO_REPLY_IN,
  UPPP_ST_ECHO_REPLY_OUT,
  UPPP_ST_NO_CHAP,
  UPPP_ST_NO_PAP,
  UPPP_ST_NO_INET,
  UPPP_ST_NO_INET6,
  UPPP_ST_NO_MPLS,
  UPPP_ST_NO_ISO,
  UPPP_NSTATS
};

__BEGIN_DECLS
// A trace line of the user-space PPP layer behind the PPP debug switch,
// behind its time stamp.
void uppp_trace(const char *fmt, ...) __printflike(1, 2);
extern uint32_t uppp_proto_stats[UPPP_NSTATS];

bool is_ppp_ifl(ifl_t *ifl);
bool is_mp_ppp_ifl(ifl_t *ifl);
bool uppp_ifl_is_tcc(ifl_t *ifl);
ifl_t *uppp_ifl_get_mlppp_bundle(ifl_t *ifl);
iff_t *uppp_ifl_lookup_iff(ifl_t *ifl, unsigned af);

// The daemon's channel.
void uppp_ifl_sendto_daemon(ifl_t *ifl, struct mbuf *m);
int uppp_proto_output(struct mbuf *m, struct socket *so);
// Consumes echo requests and replies (true); other LCP packets go on.
bool uppp_ifl_ka_input(ifl_t *ifl, const uint8_t *lcp, int len);
// One control frame; data or chain (consumed) gives the information.
int uppp_cp_send(ifl_t *ifl, uint16_t proto, uint8_t code, uint8_t id, uint16_t len, const void *data,
                 struct mbuf *chain);

// Keepalives and link state.
// Stores the keepalive values (none: 10, 1 and 3); true when the interval
// or the down count changed, each told apart through the outputs (NULL: not
// wanted).
bool uppp_ifl_keepalive_config(ifl_t *ifl, const struct sppp_ka_values *v, bool *interval_changed,
                               bool *down_changed);
void uppp_ifl_start_keepalives(ifl_t *ifl);
void uppp_ifl_stop_keepalives(ifl_t *ifl);
// After the daemon's unit records (a change or a point change): keepalives
// start or stop as the LCP state asks.
void uppp_ifl_keepalive_after_change(ifl_t *ifl, bool point_change);
uint32_t uppp_ifl_get_magicnum(ifl_t *ifl);
void uppp_ifl_set_linkup(ifl_t *ifl, int up);
void uppp_ifl_set_l1ready(ifl_t *ifl, int ready);
// Called when the carrying circuit, dialer or device changes: 0x1 stops
// keepalives and lifts link-down, 0x10 starts them, 0x4 (with a device)
// clears what the device change voids. 2 when a device link-down was lifted.
int uppp_ifl_reset_ka(ifl_t *ifl, ifd_t *ifd, uint32_t flags);
bool uppp_ifl_handle_ifd_modifications(ifl_t *ifl);
// The consequences of unit flags the daemon changed (mask) to flags: the
// error of a bundle join other than having no bundle.
int uppp_ifl_handle_flags(ifl_t *ifl, uint32_t mask, uint32_t flags);

// Unit life.
int uppp_ifl_add(ifd_t *ifd, ifl_t *ifl, uint32_t flags, const struct sppp_ka_values *v);
void uppp_ifl_delete(ifl_t *ifl);
// The MRU a unit's link carries.
uint32_t uppp_get_mru(ifl_t *ifl);
bool uppp_ifl_lcp_no_term_req(ifl_t *ifl, bool deleting);
int uppp_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t down);
// A unit (from_ifd 0) or device (1) change to flags: a Terminate-Request
// when it newly brings the down flag.
int uppp_ifl_change_callback(ifl_t *ifl, uint32_t kind, uint32_t flags, int from_ifd);
// The unit request's flags; *change collects what to announce.
void uppp_ifl_change_flags(ifl_t *ifl, uint32_t flags, uint32_t *change);

// Redundant pairs.
bool uppp_ifl_can_switchover(ifl_t *local, ifl_t *redundant);
int uppp_ifl_perform_switchover(ifl_t *local, ifl_t *redundant);
void uppp_ifl_active_wait_timeout(ifl_t *ifl);
__END_DECLS
