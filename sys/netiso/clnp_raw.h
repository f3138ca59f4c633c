#pragma once
// Raw CLNP sockets (protocols 31 and 255 of the ISO domain).

#include <stdint.h>

#include "netiso/iso.h"
#include "netiso/iso_var.h"
#include "sys/cdefs.h"

struct mbuf;
struct socket;
struct sockopt;

// A raw CLNP socket's control block, on rclnp_pcb_list (new blocks first).
struct rclnpcb {
  struct rclnpcb *rp_next, *rp_prev;
  struct socket *rp_socket;
  struct iso_sockaddr *rp_faddr;  // points at rp_fstore once a send named one
  struct iso_sockaddr *rp_laddr;  // points at rp_lstore once bound
  // Output flags (within 0x1fb0) and 0x0001/0x0008 (receiving unit as a
  // control message), 0x1000 (error reports), 0x2000 (tables of the
  // socket's logical router).
  uint32_t rp_flags;
  struct clnp_ctlrec rp_ctl;  // table id (option 3), lifetime (option 30)
  uint32_t rp_unit;           // option 7: the unit whose table the socket uses
  uint8_t rp_byte;            // option 4: kept, not used
  struct iso_sockaddr rp_lstore;
  struct iso_sockaddr rp_fstore;
};

// Socket options (any level).
inline constexpr int RCLNP_OPT_FLAGS = 1;
inline constexpr int RCLNP_OPT_RTB = 3;
inline constexpr int RCLNP_OPT_BYTE = 4;
inline constexpr int RCLNP_OPT_UNIT = 7;
inline constexpr int RCLNP_OPT_RECVIF = 9;
inline constexpr int RCLNP_OPT_RECVIF_ANY = 10;
inline constexpr int RCLNP_OPT_TTL = 30;

__BEGIN_DECLS
extern u_long rclnp_sendspace, rclnp_recvspace;
extern struct rclnpcb *rclnp_pcb_list;
extern struct pr_usrreqs rclnp_usrreqs;
void rclnp_input(struct mbuf *m, int unused);
int rclnp_output(struct mbuf *m, struct socket *so, struct mbuf *control);
int rclnp_ctloutput(struct socket *so, struct sockopt *sopt);
struct mbuf *clnp_savecontrol(uint32_t flags, const struct mbuf *m);
int clnp_parsecontrol(struct mbuf *control, void *out);
bool match_clnp_rtbl_index(const struct rclnpcb *rp, uint16_t id);
void clnp_init_siso(struct iso_sockaddr *out, const struct mbuf *m);
__END_DECLS
