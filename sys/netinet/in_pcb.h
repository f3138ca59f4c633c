#pragma once
// Protocol control blocks of IPv4 sockets.
// interim: the control blocks are not built yet; this is the part of the
// record that route-table selection reads: the socket, the table the
// socket is pinned to and the unit it is bound to.

#include "sys/cdefs.h"
#include "sys/types.h"

struct socket;

struct inpcb {
  uint16_t table_index;  // 0: not pinned
  struct socket *socket;  // none once detached
  uint32_t bound_ifl;     // 0: not bound
  uint32_t flags;         // PCBF_*
};

#define PCBF_PKT_MARK 0x10000000  // IPv4 output marks the socket's packets

__BEGIN_DECLS
// The unit a TCP connection arrived on, when the connection asks for its
// table and output to follow it; 0 otherwise and for other sockets.
uint32_t tcp_pcb_arrival_ifl(const struct inpcb *inp);
__END_DECLS
