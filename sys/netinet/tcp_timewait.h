#pragma once
// Time-wait records of closed TCP connections: what a connection keeps of
// itself once it has given up its control block, enough to answer late
// segments and to judge whether its port pair may be taken again.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct inpcb;
struct secasvar;
struct ucred;

struct tcptw {
  struct inpcb *tw_inpcb;  // none once closed
  uint32_t tw_snd_nxt;
  uint32_t tw_rcv_nxt;
  uint32_t tw_iss;
  uint32_t tw_irs;
  uint16_t tw_last_win;    // the window to advertise, already scaled
  uint16_t tw_so_options;  // the socket's options at entry, low 16 bits
  struct ucred *tw_cred;   // held
  uint32_t tw_recent;      // the peer's last timestamp, 0 without timestamps
  uint32_t tw_starttime;
  uint32_t tw_time;        // expiry tick
  // The expiry list: tw_list says which one while tw_links is linked.
  tailq_entry<tcptw> tw_links;
  uint8_t tw_list;
  uint32_t tw_flags;            // the connection's flags at entry
  struct secasvar *tw_sig_sa;   // an extra reference, or none
};

__BEGIN_DECLS
// 1 when the port pair of the record may be reused.
int tcp_twrecycleable(struct tcptw *tw);
// Ends time-wait; with reuse the record is returned instead of freed. The
// caller holds the registry lock and the PCB's lock, which goes with the PCB.
struct tcptw *tcp_twclose(struct tcptw *tw, int reuse);
// Sends an ACK (or the given flags) for a time-wait connection: 0 or an errno.
[[nodiscard]] int tcp_twrespond(struct tcptw *tw, int flags);
__END_DECLS
