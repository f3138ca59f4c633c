// interim: the tunnel record of GRE and IP-IP units is not the units' own
// part; these least forms keep a template and endpoints per unit, find the
// route to the far endpoint for a record bound to no tunnel route, and give
// the services cookie as set on the record. The encapsulating unit, the
// readiness of the destination chain and whether the engines get the
// channel are what a test sets on the record.

#include "net/if_tunnel.h"

#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

struct tunnel_node {
  struct if_tunnel tn_tun;
  tunnel_node *tn_next;
};

tunnel_node *tunnels;


constexpr uint8_t kProtoIpip = 4, kProtoGre = 47;
constexpr uint16_t kIpDf = 0x4000;
constexpr uint16_t kEtherTypeIp = 0x0800;

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}


void build_template(struct if_tunnel *t, const struct if_tunnel_cfg *c) {
  memset(t->tun_hdr, 0, sizeof t->tun_hdr);
  uint8_t *ip = t->tun_hdr;
  ip[0] = 0x45;
  ip[1] = c->tc_tos;
  if (c->tc_df) put16(ip + 6, kIpDf);
  ip[8] = c->tc_ttl != 0 ? c->tc_ttl : 64;
  ip[9] = c->tc_kind == TUN_KIND_GRE ? kProtoGre : kProtoIpip;
  memcpy(ip + 12, &c->tc_src, 4);
  memcpy(ip + 16, &c->tc_dst, 4);
  t->tun_hdrlen = TUN_IP_HDRLEN;
  if (c->tc_kind != TUN_KIND_GRE) return;
  uint8_t *g = ip + TUN_IP_HDRLEN;
  uint16_t flags = static_cast<uint16_t>((c->tc_recursion & 7) << 8);
  if (c->tc_csum_on) flags |= GRE_CSUM;
  if (c->tc_key_on) flags |= GRE_KEY;
  if (c->tc_seq_on) flags |= GRE_SEQ;
  put16(g, flags);
  put16(g + 2, kEtherTypeIp);
  unsigned n = TUN_GRE_BASELEN;
  if (c->tc_csum_on) n += 4;
  if (c->tc_key_on) {
    put32(g + n, c->tc_key);
    n += 4;
  }
  if (c->tc_seq_on) n += 4;
  t->tun_hdrlen = static_cast<uint8_t>(TUN_IP_HDRLEN + n);
}

}  // namespace

extern "C" {

int if_tunnel_config(ifl_t *ifl, const struct if_tunnel_cfg *cfg) {
  if (ifl == nullptr || cfg == nullptr || (cfg->tc_kind != TUN_KIND_IPIP && cfg->tc_kind != TUN_KIND_GRE))
    return EINVAL;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) {
    auto *n = static_cast<tunnel_node *>(malloc(sizeof(tunnel_node), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (n == nullptr) return ENOMEM;
    n->tn_next = tunnels;
    tunnels = n;
    t = &n->tn_tun;
    t->tun_ifl = ifl;
    t->tun_mtu = TUN_NO_MTU;
  }
  t->tun_kind = cfg->tc_kind;
  t->tun_src = cfg->tc_src;
  t->tun_dst = cfg->tc_dst;
  t->tun_rtb_id = cfg->tc_rtb_id;
  t->tun_has_key = cfg->tc_key_on;
  t->tun_has_seq = cfg->tc_seq_on;
  t->tun_has_csum = cfg->tc_csum_on;
  t->tun_copy_tos = cfg->tc_copy_tos;
  t->tun_key = cfg->tc_key;
  t->tun_decaps_cookie = cfg->tc_decaps_cookie;
  t->tun_encaps_cookie = cfg->tc_encaps_cookie;
  t->tun_path_mtu = cfg->tc_path_mtu != 0 ? cfg->tc_path_mtu : TUN_NO_MTU;
  build_template(t, cfg);
  if_tunnel_input_register();
  return 0;
}

void if_tunnel_remove(ifl_t *ifl) {
  for (tunnel_node **pp = &tunnels; *pp != nullptr; pp = &(*pp)->tn_next)
    if ((*pp)->tn_tun.tun_ifl == ifl) {
      tunnel_node *n = *pp;
      *pp = n->tn_next;
      free(n, M_IFLOGICAL);
      return;
    }
}

struct if_tunnel *if_tunnel_ptr_from_ifl_ptr(const ifl_t *ifl) {
  for (tunnel_node *n = tunnels; n != nullptr; n = n->tn_next)
    if (n->tn_tun.tun_ifl == ifl) return &n->tn_tun;
  return nullptr;
}

struct rnh *if_tunnel_endpoint_nh(struct if_tunnel *t) {
  struct rtb *rtb = rt_table_get(AF_INET_CODE, t->tun_rtb_id);
  if (rtb == nullptr) return nullptr;
  rtentry_t *rt = ip_rtmatch(IP_RTM_LONGEST, t->tun_dst, 0, rtb);
  return rt != nullptr ? rt->rt_nh : nullptr;
}

int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *place) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return 0;
  memcpy(place, t->tun_gsp_cookie, sizeof t->tun_gsp_cookie);
  return sizeof t->tun_gsp_cookie;
}

}  // extern "C"
