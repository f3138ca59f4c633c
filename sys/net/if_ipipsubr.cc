// IP-IP tunnels: the unit records of requests, the input of packets the
// decapsulation next hops deliver, and ICMP too-big reports, which lower
// the path MTU of the units on a tunnel route while path-MTU discovery is on.

#include "net/if_tunnel.h"

#include "net/if_dsc.h"
#include "net/if_pimsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netinet/in_ipip.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ipip.h"
#include "nettag/tag_tunnel.h"
#include "nettag/tag_var.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "net/if_dev.h"
#include "net/if_var_req.h"
#include "net/if_pointchange.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"

int ipip_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, ipip, CTLFLAG_RW, nullptr, "IPIP");
SYSCTL_INT(_net_inet_ipip, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ipip_path_mtu_discovery, 0,
           "Enable IPIP Path MTU Discovery");

extern "C" void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, ipip_path_mtu_discovery, IPIP_MIN_MTU);
}

extern "C" int ipip_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct tunnel_lladdr *out) {
  if (int e = tunnel_lladdr_parse(rec, avail, 4, 0, out)) return e;
  if (out->tl_selector_len != 0) return EINVAL;
  uint8_t *t = out->tl_template;
  if (pic_resident) t[6] |= 0x40;  // the engines send with DF
  uint32_t sum = 0;
  for (unsigned i = 0; i < TUN_IP_HDRLEN; i += 2) sum += uint32_t{t[i]} << 8 | t[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  t[10] = static_cast<uint8_t>(~sum >> 8);
  t[11] = static_cast<uint8_t>(~sum);
  return 0;
}

// ------------------------------------------------------------ input

struct ipip_input_stats ipip_input_stats;

extern "C" int ipip_nhinput(rnh_t *nh, struct mbuf *m) {
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  if (ifl == nullptr) {
    m_freem(m);
    return EAFNOSUPPORT;
  }
  unsigned hlen;
  if (!if_tunnel_outer_whole(&m, &hlen)) {
    if (hlen == 0) ipip_input_stats.iis_length++;
    return hlen == 0 ? EMSGSIZE : 0;
  }
  ipip_input_stats.iis_packets++;
  ifl_count_input(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
  // Nothing may be read past what arrived: a datagram shorter than its
  // own outer header is a length error.
  if (m->m_pkthdr.len < static_cast<int>(hlen)) {
    ipip_input_stats.iis_length++;
    if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_errors++;
    m_freem(m);
    return EMSGSIZE;
  }
  const uint8_t inner = mtod(m, const uint8_t *)[9];
  iff_t *iff = inner == 4 ? iff_find(ifl, IF_AF_INET) : inner == 41 ? iff_find(ifl, IF_AF_INET6) : nullptr;
  if (iff == nullptr) {
    ipip_input_stats.iis_noproto++;
    if_tunnel_noproto_drop(ifl, m);
    return EAFNOSUPPORT;
  }
  m_adj(m, static_cast<int>(hlen));
  m->m_pkthdr.rcvif = ifl->ifl_index;
  if (inner == 41)
    in6_ipip_input(iff, m);
  else
    in_ipip_input(iff, m);
  return 0;
}

// IP-IP datagrams for this system: the family whose decapsulation route
// the outer addresses and inner protocol match takes them.
extern "C" void ipip_input(struct mbuf *m, int off) { if_tunnel_local_input(m, off, 0, 6); }

// ------------------------------------------------------------ output

extern "C" int ipip_ifoutput(ifl_t *ifl, struct mbuf *m, int proto, uint8_t tos) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) {
    m_freem_list(m);
    return ENETDOWN;
  }
  return if_tunnel_output(t, m, TUN_IP_HDRLEN, static_cast<uint8_t>(proto), 1, tos, nullptr, nullptr);
}

// ------------------------------------------------------------ MTU

// A configured MTU for the unit (0: the one it has), at least the floor;
// the unit takes it or the path MTU when that is lower. A family's own
// change is reported on the unit; the unit's other families hear of it.
namespace {
uint32_t ipip_unit_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return 0;
  if (mtu == 0) mtu = t->tun_cfg_mtu;
  if (mtu < IPIP_MIN_MTU) mtu = IPIP_MIN_MTU;
  t->tun_cfg_mtu = mtu;
  const uint32_t unit = mtu < t->tun_path_mtu ? mtu : t->tun_path_mtu;
  uint32_t change = 0;
  if (unit != t->tun_mtu) {
    t->tun_mtu = unit;
    ifl->ifl_mtu = unit;
    change = 8;
    if (iff != nullptr && ifl->ifl_index != 0) ifl_change(ifl, 8);
  }
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
    if (f != iff && f->iff_procs != nullptr && f->iff_procs->ifchange != nullptr)
      (void)f->iff_procs->ifchange(f, 0, 0x8000);
  return change;
}
}  // namespace

extern "C" void ipip_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) { (void)ipip_unit_mtu(ifl, iff, mtu); }

// ------------------------------------------------------------ decapsulation routes

namespace {
// The output routine of decapsulation next hops.
int ipip_nh_output(rnh_t *nh, struct mbuf *m, int) { return ipip_nhinput(nh, m); }

// The slot and inner protocol of a family's decapsulation route.
bool decaps_slot(const iff_t *iff, unsigned *slot, uint8_t *proto) {
  switch (iff != nullptr ? iff->iff_af : 0) {
    case IF_AF_INET: *slot = 0, *proto = 4; return true;
    case IF_AF_INET6: *slot = 1, *proto = 41; return true;
    case AF_TAG_CODE: *slot = 2, *proto = 137; return true;
    default: return false;
  }
}
}  // namespace

extern "C" int ipip_decaps_add(ifl_t *ifl, iff_t *iff, const uint8_t *tmpl, uint32_t index) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return ENXIO;
  unsigned slot;
  uint8_t proto;
  if (!decaps_slot(iff, &slot, &proto)) return EPROTONOSUPPORT;
  struct rtb *rtb = t->tun_decaps_rtb != nullptr ? t->tun_decaps_rtb : rt_table_get(AF_INET_CODE, t->tun_rtb_id);
  if (rtb == nullptr) return ENOMEM;
  uint8_t key[TUN_DECAPS_KEYLEN];
  if_tunnel_decaps_key(tmpl, proto, key);
  rtentry_t *old = t->tun_decaps_rt[slot];
  t->tun_decaps_iff = iff;
  if (old != nullptr && t->tun_decaps_rtb == rtb && memcmp(old->rt_prefix, key, 9) == 0) return -1;
  rnh_t *nh = t->tun_decaps_nh[slot];
  const bool fresh = nh == nullptr;
  if (fresh && (nh = if_tunnel_decaps_nh(rtb, ifl, index, 0x08, ipip_nh_output)) == nullptr) return ENOMEM;
  rtentry_t *rt = if_tunnel_decaps_route(rtb, ifl, 72, key, nh);
  if (rt == nullptr) {
    if (fresh) if_tunnel_decaps_nh_release(rtb, nh);
    return ENOMEM;
  }
  if (old != nullptr) rt_delete(t->tun_decaps_rtb, old);
  t->tun_decaps_rtb = rtb;
  t->tun_decaps_rt[slot] = rt;
  t->tun_decaps_nh[slot] = nh;
  return 0;
}

extern "C" void ipip_decaps_delete(ifl_t *ifl, iff_t *iff) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  unsigned slot;
  uint8_t proto;
  if (t == nullptr || !decaps_slot(iff, &slot, &proto)) return;
  if (t->tun_decaps_iff == iff) t->tun_decaps_iff = nullptr;
  if (t->tun_decaps_rt[slot] == nullptr) return;
  rt_delete(t->tun_decaps_rtb, t->tun_decaps_rt[slot]);
  t->tun_decaps_rt[slot] = nullptr;
  if_tunnel_decaps_nh_release(t->tun_decaps_rtb, t->tun_decaps_nh[slot]);
  t->tun_decaps_nh[slot] = nullptr;
}

extern "C" int ipip_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  unsigned slot;
  uint8_t proto;
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  const struct if_tunnel *t = ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
  if (op == IFOP_DELETE || t == nullptr || !decaps_slot(iff, &slot, &proto)) return 0;
  const rnh_t *nh = t->tun_decaps_nh[slot];
  if (t->tun_decaps_rt[slot] == nullptr || nh == nullptr) return 0;
  const struct if_idx_obj obj = {TUN_ADDI_FAMILY_NH_KIND, 0, nh->rnh_index};
  if (objs != nullptr) objs[0] = obj;
  if (win != nullptr) (void)if_info_obj_index_idl(win, &obj, 1);
  return 0;
}

extern "C" int ipip_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  struct if_tunnel *t = ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
  if (op == IFOP_DELETE || t == nullptr || info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  (void)if_tunnel_get_tlv_info(t, info);
  return tunnel_iflinfo_block(ifl, info, nullptr, 0);
}

// ------------------------------------------------------------ IP-IP units

namespace {
const struct tunnel_unit_kind ipip_kind = {TUN_KIND_IPIP, 6, 20, IPIP_MIN_MTU, ipip_rtchange};

void ipip_cfg_of(const struct tunnel_lladdr *ll, struct if_tunnel_cfg *c) {
  *c = {};
  c->tc_kind = TUN_KIND_IPIP;
  c->tc_tos = ll->tl_template[1];
  c->tc_df = (ll->tl_template[6] & 0x40) != 0;
  c->tc_ttl = ll->tl_template[8];
}

int ipip_request(ifd_t *ifd, struct iflconfig_req *req, struct tunnel_lladdr *ll, bool *have) {
  *have = req->ilr_addr != nullptr;
  if (!*have) return 0;
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  return ipip_lladdr_parse(rec, rec[0], ifd->ifd_porttype != 0, ll);
}

int ipip_unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  struct tunnel_lladdr ll;
  bool have;
  if (int e = ipip_request(ifd, req, &ll, &have)) return e;
  struct tunnel_unit_where w;
  if (int e = tunnel_unit_resolve(have ? &ll : nullptr, req->ilr_lrid, &w)) return e;
  struct if_tunnel_cfg c;
  ipip_cfg_of(&ll, &c);
  return tunnel_unit_add(ifd, &ipip_kind, req, &w, &c, out);
}

int ipip_unit_change(ifl_t *ifl, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  *out = ifl;
  struct tunnel_lladdr ll;
  bool have;
  if (int e = ipip_request(ifl->ifl_dev, req, &ll, &have)) return e;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  uint32_t change = 0;
  bool route_changed = false;
  if (have) {
    uint8_t *tmpl = ll.tl_template;
    uint32_t a;
    memcpy(&a, tmpl + 16, 4);
    if (a == 0) memcpy(tmpl + 16, &t->tun_dst, 4);
    memcpy(&a, tmpl + 12, 4);
    if (a == 0) memcpy(tmpl + 12, &t->tun_src, 4);
    struct tunnel_unit_where w;
    if (int e = tunnel_unit_resolve(&ll, ifl->ifl_lrid, &w)) return e;
    // The header checksum is no part of the comparison.
    memcpy(w.tw_template + 10, t->tun_template + 10, 2);
    if (memcmp(w.tw_template, t->tun_template, TUN_IP_HDRLEN) != 0) {
      struct if_tunnel_cfg c;
      ipip_cfg_of(&ll, &c);
      const struct if_tunnel_route *was = t->tun_route;
      if (int e = tunnel_unit_readdress(ifl, &ipip_kind, &w, &c)) return e;
      change |= 0x2;
      route_changed = t->tun_route != was;
    }
  }
  change |= tunnel_unit_change_common(ifl, req, route_changed, ipip_unit_mtu);
  // Of the request's TLVs an IP-IP unit takes only the options.
  int changes = 0;
  (void)if_tunnel_req_options(t, req, &changes);
  if (changes != 0) change |= 0x10;
  if (change != 0) ifl_change(ifl, change);
  return 0;
}
}  // namespace

extern "C" void ipip_rtchange(struct if_tunnel *tun, uint32_t mtu, int state) {
  tunnel_unit_state(tun, mtu, state, IPIP_MIN_MTU);
}

extern "C" int ipip_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD: return ipip_unit_add(ifd, req, out);
    case IFOP_CHANGE: return ipip_unit_change(ifl, req, out);
    case IFOP_DELETE:
      *out = nullptr;
      return tunnel_unit_delete(ifl);
    default: return EOPNOTSUPP;
  }
}

// ------------------------------------------------------------ IP-IP devices

ifd_t ipip_device;

namespace {
int ipip_ifl_info(ifl_t *ifl, void *buf) {
  return ipip_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}
const struct tunnel_dev_kind ipip_dev_kind = {11, 9, 0, ipip_ifdconfig, ipip_iflconfig, ipip_iffconfig,
                                              ipip_iffinfo, ipip_ifl_info, 0, TUN_DEV_ADD_MASKS, TUN_DEV_CMP_MASKS,
                                              TUN_DEV_TAKE_MASKS, 1, ipip_ifd_update, 1};
struct ifd_add_entry ifd_ipip_add = {{}, "ip-", ipip_ifdconf};
}  // namespace

extern "C" int ipip_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int) { return tunnel_ifd_update_cos(ifd, peer); }

extern "C" int ipip_ifdconf(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                            ifd_t **out) {
  return tunnel_ifdconf(&ipip_dev_kind, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, namelen, name, req, out);
}

extern "C" int ipip_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  ifd_t *d = ifd;
  return tunnel_ifdconf(&ipip_dev_kind, ifd, op, 0, "", req, &d);
}

extern "C" void ipip_initialize(void) {
  if (tunnel_static_device(&ipip_device, &ipip_dev_kind, "ipip", 11, 12, &ifd_ipip_add) != 0) panic("ipip_initialize can't attach");
}

extern "C" int if_ipip_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_ipip", event, ipip_initialize);
}

namespace {
moduledata_t if_ipip_mod = {"if_ipip", if_ipip_modevent, nullptr};
}  // namespace
// After ifinit, which makes the tree of device kinds.
DECLARE_MODULE(if_ipip, if_ipip_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);

// A family on an IP-IP unit goes to its own handler; an IP-IP unit
// carries IPv4, IPv6 and MPLS only.
extern "C" int ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af == AF_INET6_CODE) return in6_ipip_iffconfig(ifl, iff, op, req, out, extra);
  if (af == AF_TAG_CODE) return tag_ipip_iffconfig(ifl, iff, op, req, out, extra);
  if (af != AF_INET_CODE) return EPROTONOSUPPORT;
  return in_ipip_iffconfig(ifl, iff, op, req, out, nullptr);
}
