#pragma once
// IP-IP and GRE tunnel units: the tunnel record of a unit (outer header
// template, endpoints, cookies, GRE options, unit MTU and counters), the
// per-packet completion of the outer header and its dispatch through the
// route to the far endpoint, and the decapsulation of protocol 4 and 47
// datagrams addressed to a tunnel's local endpoint.

#include "net/if_var.h"
#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct iffconfig_req;

#define TUN_KIND_IPIP 1
#define TUN_KIND_GRE 2

#define TUN_IP_HDRLEN 20
#define TUN_GRE_BASELEN 4
// Outer IPv4 header, GRE base header, checksum, key and sequence number.
#define TUN_HDR_MAX (TUN_IP_HDRLEN + TUN_GRE_BASELEN + 12)
#define TUN_NO_MTU 0xffffffffu
#define TUN_MIN_MTU 88

// GRE flag bits of the first header word (RFC 2784, RFC 2890).
#define GRE_CSUM 0x8000
#define GRE_KEY 0x2000
#define GRE_SEQ 0x1000
#define GRE_RECUR_MASK 0x0700

// What a tunnel unit is configured with.
struct if_tunnel_cfg {
  uint8_t tc_kind;  // TUN_KIND_*
  struct in_addr tc_src, tc_dst;  // local and far endpoint
  uint16_t tc_rtb_id;             // table the endpoints live in
  uint8_t tc_ttl;                 // 0: 64
  uint8_t tc_df;
  uint8_t tc_tos;
  // GRE options.
  uint8_t tc_key_on, tc_seq_on, tc_csum_on, tc_copy_tos;
  uint8_t tc_recursion;  // recursion-control field of the template (0-7)
  uint32_t tc_key;
  uint16_t tc_decaps_cookie, tc_encaps_cookie;
  uint32_t tc_path_mtu;  // 0: no limit
};

struct if_tunnel {
  ifl_t *tun_ifl;
  uint8_t tun_kind;
  uint8_t tun_hdr[TUN_HDR_MAX];  // outer IPv4 header, then the GRE header
  uint8_t tun_hdrlen;
  uint8_t tun_down;  // GRE: tunnel down
  uint8_t tun_has_key, tun_has_seq, tun_has_csum, tun_copy_tos;
  uint32_t tun_key;
  uint32_t tun_seq;  // last sequence number sent
  uint16_t tun_decaps_cookie, tun_encaps_cookie;  // the second's low 13 bits: the tunnel's channel
  uint8_t tun_gsp_cookie[8];
  // What the engines hear of the tunnel's channel: the index of the unit
  // its packets leave by (0 none), whether the first entry of its
  // destination chain is ready, and whether the channel goes to them.
  uint32_t tun_encap_ifl;
  uint8_t tun_dest_ready;
  uint8_t tun_channel_wanted;
  uint32_t tun_mtu;       // unit MTU, TUN_NO_MTU when none
  uint32_t tun_path_mtu;  // TUN_NO_MTU when none
  uint16_t tun_rtb_id;
  struct in_addr tun_src, tun_dst;
  iff_t *tun_decaps_iff;  // IP-IP: the family the decapsulation route serves
  // Device counters.
  uint32_t tun_output_drops, tun_noroute_drops, tun_loop_drops, tun_input_drops;
  uint32_t tun_opackets, tun_ipackets;
};

__BEGIN_DECLS
// Makes (or reconfigures) the tunnel record of a unit; EINVAL for a bad
// kind, ENOMEM. The first tunnel registers the input of protocols 4 and 47.
[[nodiscard]] int if_tunnel_config(ifl_t *ifl, const struct if_tunnel_cfg *cfg);
void if_tunnel_remove(ifl_t *ifl);
struct if_tunnel *if_tunnel_ptr_from_ifl_ptr(const ifl_t *ifl);
// The usable next hop of the route to the far endpoint, NULL when none.
struct rnh *if_tunnel_endpoint_nh(struct if_tunnel *tun);
int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *place);

// The family configuration of the units (ifd_ops.iffconfig).
int ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);

// Outer header completion and sending of a packet list (m_nextpkt), each
// packet led by the template; consumed; 65 without an endpoint route.
int ipip_ifoutput(ifl_t *ifl, struct mbuf *m, int proto, uint8_t tos);
int gre_ifoutput(ifl_t *ifl, struct mbuf *m, uint16_t proto_net, int recursion, uint8_t tos);
[[nodiscard]] int ipip_decaps_add(ifl_t *ifl, iff_t *iff, const uint8_t *tmpl, uint32_t index);
void ipip_decaps_delete(ifl_t *ifl, iff_t *iff);
void ipip_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
// Input of outer datagrams (the protocol switch's pr_input for 4 and 47).
void ipip_input(struct mbuf *m, int off);
void gre_input(struct mbuf *m, int off);
__END_DECLS
