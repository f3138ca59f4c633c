/*
 * Declares the handlers and user-request tables that the protocol switch rows point to, so that
 * the table can be built without the transports' own headers. The argument lists must match the
 * hook types of the switch.
 */
#pragma once
// The entry points the IPv4 protocol switch names, by transport.

#include "sys/cdefs.h"

struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct pr_usrreqs;

// C linkage leaves the argument types out of the symbol names, so a strong esp4_input or ah4_input
// replaces its weak definition by name alone.
__BEGIN_DECLS
void udp_input(struct mbuf *m, int off);
void udp_ctlinput(int cmd, struct sockaddr *sa, void *arg);
int udp_ctloutput(struct socket *so, struct sockopt *sopt);
void udp_init(void);
void tcp_input(struct mbuf *m, int off);
// The IPv6 switch's entry: the segment's TCP header at *offp.
int tcp6_input(struct mbuf **mp, int *offp, int proto);
void tcp6_ctlinput(int cmd, struct sockaddr *sa, void *arg);
void tcp_ctlinput(int cmd, struct sockaddr *sa, void *arg);
int tcp_ctloutput(struct socket *so, struct sockopt *sopt);
void tcp_init(void);
void tcp_slowtimo(void);
void tcp_drain(void);
void rip_input(struct mbuf *m, int off);
int rip_ctloutput(struct socket *so, struct sockopt *sopt);
void rip_init(void);
void icmp_input(struct mbuf *m, int off);
void igmp_input(struct mbuf *m, int off);
void igmp_init(void);
void esp4_input(struct mbuf *m, int off);
void ah4_input(struct mbuf *m, int off);
void es_ipsec_ctlinput(int cmd, struct sockaddr *sa, void *arg);
extern struct pr_usrreqs udp_usrreqs, tcp_usrreqs, tcp6_usrreqs, rip_usrreqs;
__END_DECLS
