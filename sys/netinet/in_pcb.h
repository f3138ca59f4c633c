#pragma once
// Protocol control blocks of IPv4 sockets.
// interim: the control blocks are not built yet; this is the part of the
// record that route-table selection reads: the socket, the table the
// socket is pinned to and the unit it is bound to.

#include "sys/types.h"

struct socket;

struct inpcb {
  uint16_t table_index;  // 0: not pinned
  struct socket *socket;  // none once detached
  uint32_t bound_ifl;     // 0: not bound
};
