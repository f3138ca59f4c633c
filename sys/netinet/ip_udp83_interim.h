#pragma once
// interim: the IP socket options and the socket control data are built
// beside UDP and raw IP; until their own header lands, this one declares
// what the transports call of them, and ip_udp83_interim.cc gives them
// their least forms (no options, no control records, no tags).

#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct ip;
struct ip_optrec;
struct mbuf;
struct socket;
struct sockopt;
struct vpls_oam_req;

__BEGIN_DECLS
int ip_ctloutput(struct socket *so, struct sockopt *sopt);
// The receive records the PCB asks for, in one new buffer (none when
// nothing is asked).
void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, struct ip *ip, struct mbuf *m);
// A forwarding-engine tag of the packet, appended as a control record.
void parse_mtag_to_cmsg(struct mbuf **controlp, struct mbuf *m);
// The send records of a control buffer. The options record is a length
// and first-hop offset followed by the options; the label stack points at
// the data of its record (reserved byte, count, two reserved bytes, the
// entries).
[[nodiscard]] int ip_parsecontrol(struct mbuf *control, int *rtb_index, uint32_t *lookup_ifl, uint32_t *out_ifl,
                                  int nocheck, int *src_given, struct in_addr *src, int *addr_given,
                                  struct in_addr *addr, const struct ip_optrec **opts, const uint8_t **labels,
                                  struct inpcb *inp, uint8_t *ttl, int *vpls_oam, struct vpls_oam_req *oam);
// A user's tag record turned into a packet tag.
[[nodiscard]] int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, const uint8_t *labels,
                                     uint32_t so_options);
__END_DECLS
