#pragma once
// UDP over IPv4: the statistics record, the settings, and the receive,
// send and request entry points of UDP sockets.

#include <cstddef>

#include "netinet/in.h"
#include "netvpls/vpls_oam.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct mbuf;
struct ip;
struct sockaddr;
struct socket;
struct sockopt;
struct thread;
struct rtb;
struct rtentry;
struct rnh;
struct ip_optrec;
struct bridge_domain;

// The UDP header, network order.
struct __attribute__((packed)) udphdr {
  uint16_t uh_sport;
  uint16_t uh_dport;
  uint16_t uh_ulen;
  uint16_t uh_sum;
};
static_assert(sizeof(struct udphdr) == 8);

// The statistics record, exported whole and counted by position.
struct udpstat {
  uint32_t udps_ipackets;      // 0 received
  uint32_t udps_hdrops;        // 1 the header could not be pulled up
  uint32_t udps_badsum;        // 2 checksum errors
  uint32_t udps_nosum;         // 3 without checksum (IPv6)
  uint32_t udps_badlen;        // 4 UDP length beyond the IP payload
  uint32_t udps_noport;        // 5 no socket
  uint32_t udps_noportbcast;   // 6 of those, received as link broadcast or multicast
  uint32_t udps_fullsock;      // 7 the receive buffer was full
  uint32_t udps_reserved[2];   // 8-9
  uint32_t udps_opackets;      // 10 sent
  uint32_t udps_noportmcast6;  // 11 IPv6 multicast without socket
};
static_assert(sizeof(struct udpstat) == 48);
static_assert(offsetof(struct udpstat, udps_opackets) == 10 * 4);

// The UDP-level socket option: deliver the IP and UDP headers before the
// payload.
#define UDP_HEADERS_OPT 1
#define IPPROTO_UDP_LEVEL 17

// Control-message types of received datagrams.
#define UDP_CMSG_LABELS 112   // the label stack a datagram arrived with
#define UDP_CMSG_TAGDATA 118  // the data of the label-stack buffer's tag

__BEGIN_DECLS
extern struct udpstat udpstat;
extern int udpcksum, udp_sendspace, udp_recvspace, udp_log_in_vain, udp_blackhole, ip_iif_restrict;

void udp_init(void);
// Protocol input; labels is the label stack an LSP ping arrived with, or
// none. Both buffers are consumed.
void udp_input_labels(struct mbuf *m, int hlen, struct mbuf *labels);
void udp_input(struct mbuf *m, int hlen);
int udp_recv_ra_pkt(struct mbuf **mp, int hlen);
void udp_append(struct inpcb *inp, struct ip *ip, struct mbuf *m, int hlen, struct sockaddr *from,
                struct mbuf *labels);
void udp_parse_opt_data(struct mbuf *labels, struct mbuf **control);
struct inpcb *udp_notify(struct inpcb *inp, int error);
void udp_ctlinput(int cmd, struct sockaddr *sa, void *arg);
[[nodiscard]] int udp_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
                             struct thread *td);
int udp_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS

// The send-time control values of a UDP or raw IP send, defaults first,
// then what the sender's control data names.
struct ip_sendctl {
  int rtb_index;     // -1: none
  uint32_t ifl;      // interface index: the PCB's bound unit by default
  uint32_t out_ifl;  // outgoing unit, 0: none
  int src_given;
  struct in_addr src;
  int gw_given;
  struct in_addr gw;
  const struct ip_optrec *opts;  // the PCB's options by default
  const uint8_t *labels;         // a label stack to send on, or none
  uint8_t ttl;                   // 0: none
  int vpls_oam;
  struct vpls_oam_req oam;
  uint32_t so_options;
};

// The steps raw IP output shares with UDP output.
void ip_sendctl_init(struct ip_sendctl *c, const struct inpcb *inp);
[[nodiscard]] int ip_sendctl_parse(struct ip_sendctl *c, struct mbuf *control, struct inpcb *inp);
// The bridge domain a VPLS OAM send names (none: ENETDOWN).
[[nodiscard]] int ip_send_bridge(const struct ip_sendctl *c, struct bridge_domain **bd, struct rtb **rtb);
int ip_send_linkhdr_len(const struct bridge_domain *bd);
// Checks the egress unit of a VPLS OAM send and writes the link header.
[[nodiscard]] int ip_send_vpls_header(const struct ip_sendctl *c, struct mbuf *m, const struct bridge_domain *bd,
                                      struct ifl **egress);
// The source of a broadcast or group send (the interface may be chosen).
[[nodiscard]] int ip_send_bcast_source(const struct inpcb *inp, struct ip_sendctl *c, struct rtb *rtb,
                                       struct in_addr *src);
// The route and final next hop of a gateway (match type 5).
[[nodiscard]] int ip_send_gateway(const struct ip_sendctl *c, struct rtb *rtb, struct rtentry **rt, struct rnh **nh);
// The source of a don't-route send through an interface or a gateway.
// With default_opt, the socket option that takes the table's default
// source applies.
[[nodiscard]] int ip_send_dontroute_source(const struct ip_sendctl *c, struct rtb *rtb, bool default_opt,
                                           struct rtentry **rt, struct rnh **nh, struct in_addr *src);
// The source from the route of the destination; *group set when its next
// hop is a broadcast, group or indirect multipath one.
[[nodiscard]] int ip_send_route_source(const struct ip_sendctl *c, struct rtb *rtb,
                                       struct in_addr dst, struct rtentry **rt, struct rnh **nh,
                                       struct in_addr *src, bool *group);
// Priority mark, unit indexes and the IPsec record of the packet.
[[nodiscard]] int ip_send_mark(struct mbuf *m, struct inpcb *inp, const struct ip_sendctl *c, uint8_t tos);
// The label-stack send: the next hop found so far or found now.
[[nodiscard]] int ip_send_labels(const struct ip_sendctl *c, struct rtb *rtb, struct rnh *nh, struct in_addr dst,
                                 struct mbuf *m, struct ip *ip);
bool ip_send_is_bcast(struct in_addr a);
// Copies the options behind the header; true when they named a first hop,
// which then changes places with the destination.
bool ip_send_copy_options(struct ip *ip, const struct ip_optrec *opts);

// The steps raw IP input shares with UDP input: the table index of a
// received datagram (and its receiving table), and the append of a
// datagram with its sender and control data to a socket (false when the
// buffer had no room: both are freed).
uint16_t ip_datagram_table_index(const struct mbuf *m, struct rtb **rcv_table);
bool ip_sock_append(struct socket *so, const struct sockaddr *from, struct mbuf *m, struct mbuf *control);
