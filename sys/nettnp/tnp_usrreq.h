#pragma once
// Sockets of the TNP family: the socket address, the protocol control block
// every TNP socket carries, ports, the user requests of raw and datagram
// sockets, raw delivery and the datagram protocol.

#include "sys/cdefs.h"
#include "sys/endian.h"
#include "sys/queue.h"
#include "sys/socketvar.h"

#include <cstddef>
#include <cstdint>

struct mbuf;
struct rdp_conn;
struct socket;
struct pr_usrreqs;

// The address of a TNP socket, also the form user space sees.
struct sockaddr_tnp {
  uint8_t stnp_len;     // 8
  uint8_t stnp_family;  // AF_TNP
  uint16_t stnp_port;   // network byte order
  uint32_t stnp_addr;   // host byte order
};
static_assert(sizeof(struct sockaddr_tnp) == 8);

// tcb_flags
#define TCB_REPLICATION 0x1  // the socket is the replication socket

struct tcb {
  list_entry<struct tcb> tcb_link;  // on tcblist
  struct sockaddr_tnp tcb_faddr;    // peer; address 0: not connected
  struct sockaddr_tnp tcb_laddr;    // bound address and port; address 0: any local address
  struct socket *tcb_socket;
  uint32_t tcb_flags;
  struct rdp_conn *tcb_ppcb;  // connection block of a sequenced-packet socket
  uint8_t tcb_proto;
  void (*tcb_destructor)(int arg);
  int tcb_destructor_arg;
};

using tcb_list = list<struct tcb, &tcb::tcb_link>;

// Datagram protocol header, after the TNP header.
struct tudphdr {
  uint16_t uh_sport;
  uint16_t uh_dport;
  uint16_t uh_ulen;  // bytes after this header
  uint16_t uh_sum;   // 0: none
};
static_assert(sizeof(struct tudphdr) == 8);

// tudpstat slots
enum {
  TUDPS_DELIVERED = 0,
  TUDPS_HDROPS = 1,
  TUDPS_BADSUM = 2,
  TUDPS_NOPORT = 5,
  TUDPS_NOPORTBCAST = 6,
  TUDPS_FULLSOCK = 7,
  TUDPS_OPACKETS = 10,
  TUDPS_NSTATS = 12,
};

#define TNP_PORT_EPHEMERAL_LO 1024
#define TNP_PORT_EPHEMERAL_HI 65535  // exclusive

__BEGIN_DECLS
extern list_head<struct tcb> tcblist;
extern uint32_t tudpstat[TUDPS_NSTATS];
extern int tnp_port_ephemeral_last;
extern unsigned long tcb_sendspace, tcb_recvspace;
extern struct pr_usrreqs tnp_usrreqs, ttp_usrreqs;

[[nodiscard]] int tcb_attach(struct socket *so, int proto);
void tcb_detach(struct tcb *tp);
[[nodiscard]] int tcb_bind(struct tcb *tp, const struct sockaddr_tnp *addr);
int tcb_connect(struct tcb *tp, const struct sockaddr_tnp *addr);
[[nodiscard]] int tcb_disconnect(struct tcb *tp);
struct sockaddr *tcb_getaddr(const struct sockaddr_tnp *addr);
[[nodiscard]] int tcb_output(struct tcb *tp, struct mbuf *m);
[[nodiscard]] int tcb_register_destructor(struct socket *so, void (*fn)(int state), int arg);
struct tcb *tnp_tcblookup(uint16_t lport, uint32_t faddr, uint16_t fport, int proto, int wildcard);
struct tcb *tnp_tcblookforport(const struct tcb *tp, uint16_t port, int proto);
uint16_t tnp_alloc_port(int proto);
void tnp_rawinput(struct mbuf *m, uint32_t src, int proto);
void tnp_udp_input(struct mbuf *m);
[[nodiscard]] int tnp_udp_output(struct mbuf *m, struct tcb *tp);
void tnp_tcblist_init(void);
uint32_t tcb_local_addr(const struct tcb *tp);
// Room for len bytes in front of a packet, in place when the first buffer
// has it; NULL (the packet released) on shortage.
struct mbuf *tnp_m_prepend(struct mbuf *m, int len);
__END_DECLS

static inline struct tcb *sotcb(struct socket *so) { return static_cast<struct tcb *>(so->so_pcb); }
