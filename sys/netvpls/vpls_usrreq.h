#pragma once
// VPLS sockets (family 50): daemons of user-space bridging protocols snoop
// IPv4 frames of the instances they are interested in, with the frame's
// layer-2 address and bridge domain as control data, and send frames into
// an instance, as if received on a unit or out of a unit, optionally
// flooded through the platform with a flood cookie. Only the superuser
// opens one: a socket sees every instance's frames and injects frames.

#include "sys/cdefs.h"
#include "sys/types.h"

struct socket;
struct mbuf;
struct sockopt;
struct itable16;
struct bridge_domain;
struct ifl;

#define VPLS_OPT_L2ADDR 22
#define VPLS_OPT_ALLTABLES 23
#define VPLS_OPT_TABLE 24
#define VPLS_OPT_KIND 25
#define VPLS_OPT_PROTO 26
#define VPLS_OPT_ADD_VPN 27
#define VPLS_OPT_DEL_VPN 28
#define VPLS_OPT_PORT 30
#define VPLS_OPT_BDINDEX 31

#define VPLS_CB_L2ADDR 0x1     // control with the frame's layer-2 address
#define VPLS_CB_ALLTABLES 0x2  // every instance of the socket's logical router
#define VPLS_CB_BDINDEX 0x4    // control with the frame's bridge domain

#define VPLS_CTL_OUTPUT 21  // a send's output control
#define VPLS_CTL_L2ADDR 22
#define VPLS_CTL_BDINDEX 31

#define VPLS_TAG_L2ADDR 46  // a snooped frame's layer-2 address record
#define VPLS_TAG_FLOOD 47
#define VPLS_TAG_BDINDEX 51

struct vpls_cb {
  struct vpls_cb *vcb_next, *vcb_prev;
  struct socket *vcb_socket;
  uint32_t vcb_flags;  // VPLS_CB_*
  uint32_t vcb_table;  // the one instance without interests (low 16 bits)
  uint32_t vcb_kind;
  uint32_t vcb_proto;  // IPv4 protocol
  uint32_t vcb_port;   // destination port, network order (low 16 bits); 0 any
  struct itable16 *vcb_interests;
  uint32_t vcb_ninterests;
};

// The output control of a send.
struct vpls_output_ctl {
  uint32_t voc_in_ifl;
  uint32_t voc_out_ifl;
  uint8_t voc_flags;  // bits 0-1: flood through the platform; bit 1 cookie kind 2
  uint8_t voc_inject;
  uint16_t voc_table;
  uint8_t voc_set_smac;
  uint32_t voc_cookie_arg;
  uint32_t voc_bd_index;
};

__BEGIN_DECLS
extern struct domain vplsdomain;
extern struct pr_usrreqs vpls_usrreqs;
extern struct vpls_cb *vpls_cb_list;
// Offers a frame to the sockets: 1 when one took it (the frame is theirs),
// 0 when the caller keeps it. `summary` is the IPv4 key of the frame.
int vpls_proto_input(struct mbuf *m, int kind, const uint8_t *summary);
// Sends a frame as its control asks; consumes it. 0, ENETDOWN, ENOBUFS or
// the device's error.
int vpls_output(struct socket *so, struct mbuf *m, struct mbuf *control);
// Reads the output control of `len` bytes: 0 (fields filled, zero without
// any) or EMSGSIZE.
int parse_vpls_control(const uint8_t *buf, uint32_t len, struct vpls_output_ctl *out);
// The control data of a received frame for one socket, or NULL.
struct mbuf *vpls_savecontrol(const struct vpls_cb *cb, const struct mbuf *m);
// The frame with the platform's flood cookie in front, or NULL (released).
struct mbuf *vpls_prepend_mcast_cookie(struct mbuf *m, const struct bridge_domain *bd, int kind,
                                       const struct ifl *ifl, uint32_t arg);
bool match_vp_rtbl_index(int af, const struct vpls_cb *cb, uint16_t table_id, int match_type, uint8_t lr);
bool match_rtb_in_vpn_interests(const struct vpls_cb *cb, uint16_t table_id);
void vpls_vpn_table_insert(struct vpls_cb *cb, uint16_t table_id);
void vpls_vpn_table_delete(struct vpls_cb *cb, uint16_t table_id);
int vpls_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS
