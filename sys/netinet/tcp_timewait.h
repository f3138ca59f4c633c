#pragma once
// Time-wait records of closed TCP connections, as the PCB lookups see them.
// interim: TCP time-wait is not built; the record carries only what the
// PCB lookups and time-wait input read, and no PCB enters time-wait.

#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;

struct tcptw {
  struct inpcb *tw_inpcb;  // none once closed
  uint32_t tw_snd_nxt;
  uint32_t tw_rcv_nxt;
  uint16_t tw_so_options;  // the socket's options at entry, low 16 bits
  uint32_t tw_flags;       // the connection's flags at entry
  void *tw_sig_sa;         // the signing key's reference, or none
};

__BEGIN_DECLS
// 1 when the port pair of the record may be reused.
int tcp_twrecycleable(struct tcptw *tw);
// Ends time-wait; with reuse the record is returned instead of freed.
struct tcptw *tcp_twclose(struct tcptw *tw, int reuse);
__END_DECLS
