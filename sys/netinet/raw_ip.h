#pragma once
// Raw IPv4 sockets: whole datagrams of one protocol (or of all) between
// user processes and the IP layer.

#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct mbuf;
struct socket;
struct sockaddr;
struct sockopt;

// Raw socket options (level 0).
#define RIP_OPT_HDRINCL 2
#define RIP_OPT_RECVALL 105

__BEGIN_DECLS
extern int rip_sendspace, rip_recvspace;

void rip_init(void);
void rip_input(struct mbuf *m, int off);
[[nodiscard]] int rip_output(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control);
int rip_ctloutput(struct socket *so, struct sockopt *sopt);
void rip_pcbdetach(struct socket *so, struct inpcb *inp);
__END_DECLS
