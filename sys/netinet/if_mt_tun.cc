// Multicast tunnels: GRE towards a multicast group, carrying IPv4. A unit
// binds to the (group, source) route of its outer header, sends its
// family's packets GRE-encapsulated towards the group, and takes in GRE
// packets through the decapsulation routes the routing daemon installs
// through its family. In no-encapsulation mode it has neither header nor
// tunnel route.

#include "netinet/if_mt_tun.h"

#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_pimsubr.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_dsc.h"
#include "net/if_tunnel.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_ipip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" int inmt_input(iff_t *iff, struct mbuf *m) {
  if (!(iff->iff_flags & MT_IFF_ANYDST)) {
    const int want = m->m_pkthdr.len < 24 ? m->m_pkthdr.len : 24;
    if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) return ENOBUFS;
    if (m->m_len < 20 || mtod(m, const uint8_t *)[16] < 224) {
      gre_input_stats.gis_header++;
      if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr) iff->iff_ifl->ifl_dev->ifd_input_errors++;
      m_freem(m);
      return EHOSTUNREACH;
    }
  }
  ip_recv_input(m);
  return 0;
}

extern "C" int mt_l2input(ifl_t *ifl, struct mbuf *m) {
  uint16_t proto = 0;
  if (int e = gre_header_input(ifl, &m, 0x68, &proto)) return e;  // R, K, s
  if (m == nullptr) return 0;
  iff_t *iff = proto == 0x0800 ? iff_find(ifl, IF_AF_INET) : nullptr;
  if (iff == nullptr) {
    gre_input_noproto(ifl, m);
    return EAFNOSUPPORT;
  }
  return inmt_input(iff, m);
}

extern "C" int mt_nhinput(rnh_t *nh, struct mbuf *m) {
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  if (ifl == nullptr)
    m_freem(m);
  else
    (void)mt_l2input(ifl, m);
  return 0;
}

extern "C" int mt_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct gre_lladdr *out) {
  if (int e = gre_record_parse(rec, avail, pic_resident, TUN_TMPL_GROUP, 0x97, out)) return e;  // no R, K, s
  if (!lr_rtb_id_is_default(out->gl_tun.tl_src_table, AF_INET_CODE) ||
      !lr_rtb_id_is_default(out->gl_tun.tl_transport_table, AF_INET_CODE))
    return EINVAL;
  if (pic_resident) out->gl_tun.tl_template[6] |= 0x40;
  return 0;
}

// ------------------------------------------------------------ units

namespace {

constexpr uint8_t kLinkMt = 7, kEncapMt = 22;
constexpr uint32_t kUnitMask = 0xf91eac96u, kUnitMaskBackup = 0xf97ebc9fu;
constexpr uint32_t kNoEncap = MT_IFL_NOENCAP;
constexpr uint32_t kChangeFlags = 0x1, kChangeRecord = 0x2;

struct mt_unit {
  struct tunnel_ifl mu_tu;
  struct tunnel_decaps_route *mu_routes;
  rnh_t *mu_nh;  // the decapsulation next hop
  uint16_t mu_transport_table;
  uint8_t mu_lladdr[256];  // copy of the request's record, zeros without one
};

// A GRE unit has the same link type: the state callback tells them apart.
mt_unit *mt_of(const ifl_t *ifl) {
  const struct if_tunnel *t = ifl != nullptr && ifl->ifl_link_type == kLinkMt ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
  return t != nullptr && t->tun_state_cb == mt_rtchange ? const_cast<mt_unit *>(reinterpret_cast<const mt_unit *>(ifl))
                                                        : nullptr;
}
struct if_tunnel *tun_of(mt_unit *u) { return &u->mu_tu.tu_tun; }
bool backup() { return qrv_backup_replicated(); }
bool noencap(const ifl_t *ifl) { return (ifl->ifl_status & kNoEncap) != 0; }
uint32_t unit_mask() { return backup() ? kUnitMaskBackup : kUnitMask; }

uint32_t family_mtu(const struct if_tunnel *t) {
  return t->tun_mtu == TUN_NO_MTU ? TUN_NO_MTU : t->tun_mtu - t->tun_hdrlen;
}

void store_lladdr(mt_unit *u, const uint8_t *rec) {
  memset(u->mu_lladdr, 0, sizeof u->mu_lladdr);
  if (rec != nullptr) memcpy(u->mu_lladdr, rec, rec[0]);
}

// The stored header of a checked record: template, then the GRE header.
void store_header(struct if_tunnel *t, const struct gre_lladdr *g) {
  memset(t->tun_hdr, 0, sizeof t->tun_hdr);
  memcpy(t->tun_hdr, g->gl_tun.tl_template, TUN_IP_HDRLEN);
  memcpy(t->tun_hdr + TUN_IP_HDRLEN, g->gl_hdr, g->gl_hdrlen);
  t->tun_hdr[TUN_IP_HDRLEN + 2] = 0x08;  // IPv4
  t->tun_hdrlen = static_cast<uint8_t>(TUN_IP_HDRLEN + g->gl_hdrlen);
  memcpy(t->tun_template, g->gl_tun.tl_template, TUN_IP_HDRLEN);
  t->tun_kind_flags = static_cast<uint8_t>(g->gl_hdr[0] & 0x90);
  t->tun_has_csum = (g->gl_hdr[0] & 0x80) != 0;
  t->tun_has_seq = (g->gl_hdr[0] & 0x10) != 0;
  t->tun_seq = g->gl_seq - 1;  // the first packet carries the record's number
  memcpy(&t->tun_src, g->gl_tun.tl_template + 12, 4);
  memcpy(&t->tun_dst, g->gl_tun.tl_template + 16, 4);
}

// The tunnel route's prefix: the group, then the source.
void route_prefix(const struct if_tunnel *t, uint8_t p[8]) {
  memcpy(p, &t->tun_dst, 4);
  memcpy(p + 4, &t->tun_src, 4);
}

ifl_t *unit_of(patnode *n) {
  return n == nullptr ? nullptr : reinterpret_cast<ifl_t *>(reinterpret_cast<char *>(n) - offsetof(ifl_t, ifl_node));
}

}  // namespace

extern "C" ifl_t *mt_ifl_find(ifd_t *ifd, struct in_addr src, struct in_addr dst, const ifl_t *except) {
  for (patnode *n = patricia_find_next(&ifd->ifd_ifls, nullptr); n != nullptr;
       n = patricia_find_next(&ifd->ifd_ifls, n)) {
    ifl_t *l = unit_of(n);
    mt_unit *u = l != except ? mt_of(l) : nullptr;
    if (u != nullptr && !noencap(l) && tun_of(u)->tun_src.s_addr == src.s_addr &&
        tun_of(u)->tun_dst.s_addr == dst.s_addr)
      return l;
  }
  return nullptr;
}

extern "C" void mt_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  mt_unit *u = mt_of(ifl);
  if (u == nullptr || mtu == 0) return;
  struct if_tunnel *t = tun_of(u);
  if (mtu < GRE_MIN_MTU) mtu = GRE_MIN_MTU;
  t->tun_cfg_mtu = mtu;
  tunnel_unit_state(t, t->tun_path_mtu, t->tun_state, GRE_MIN_MTU);
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
    if (f != iff) f->iff_mtu = family_mtu(t);
}

extern "C" int mt_update_mtu(uint32_t fam_mtu, ifl_t *ifl, iff_t *iff) {
  mt_unit *u = mt_of(ifl);
  if (u == nullptr) return 0;
  struct if_tunnel *t = tun_of(u);
  if (fam_mtu != 0) {
    const uint32_t want = fam_mtu <= TUN_NO_MTU - t->tun_hdrlen ? fam_mtu + t->tun_hdrlen : fam_mtu;
    mt_set_mtu(ifl, iff, want);
  }
  const uint32_t was = iff->iff_mtu;
  iff->iff_mtu = family_mtu(t);
  return was != iff->iff_mtu;
}

extern "C" void mt_rtchange(struct if_tunnel *tun, uint32_t mtu, int state) {
  const uint32_t was = tun->tun_mtu;
  tunnel_unit_state(tun, mtu, state, GRE_MIN_MTU);
  if (was == tun->tun_mtu) return;
  for (iff_t *f = tun->tun_ifl->ifl_iffs; f != nullptr; f = f->iff_next) {
    f->iff_mtu = family_mtu(tun);
    if (tun->tun_ifl->ifl_index != 0) iff_kern_change(f);
  }
}

extern "C" void mt_remove_rt(ifl_t *ifl) {
  if (mt_unit *u = mt_of(ifl)) tunnel_decaps_remove_all(&u->mu_routes, "mt_remove_rt: rtb is NULL\n");
}

namespace {

// The peers that hear of the unit's tunnel channel are told it is gone.
void channel_delete(ifl_t *ifl, const struct if_tunnel *t) {
  const uint32_t index = t->tun_encaps_cookie & TUN_COOKIE_MASK;
  const uint32_t slot = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_fpc_slot : 0;
  for (uint32_t type = 0; type < PFE_PEER_NUM_TYPES; type++) {
    if (pfe_peers[type] == nullptr) continue;
    for (uint32_t i = 0; i < pfe_type_max_index(type); i++) {
      struct pfe_peer *p = pfe_peers[type][i];
      if (p != nullptr && p->peer_attach_state == PFE_ATTACH_ATTACHED)
        (void)if_msg_ifl_channel_delete(ifl->ifl_index, index, 0, p, slot, 0);
    }
  }
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  // A backup makes a unit only as the master made it.
  unsigned nobjs = 0;
  if (backup() && if_replicated_objs(RTCB_TYPE_IFL, &nobjs) == nullptr) return EINVAL;
  const bool plain = (req->ilr_status & kNoEncap) != 0;
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  struct gre_lladdr g = {};
  struct rtb *rtb = rt_table_get(AF_INET_CODE, lr_get_default_rtb_id(req->ilr_lrid, AF_INET_CODE));
  if (plain) {
    if (rec != nullptr) return EINVAL;
  } else {
    if (rec == nullptr) return EDESTADDRREQ;
    if (int e = mt_lladdr_parse(rec, rec[0], ifd->ifd_porttype != 0, &g)) return e;
    if (rtb == nullptr) return EINVAL;
    struct in_addr src, dst;
    memcpy(&src, g.gl_tun.tl_template + 12, 4);
    memcpy(&dst, g.gl_tun.tl_template + 16, 4);
    if (dst.s_addr == 0) return EDESTADDRREQ;
    if (src.s_addr == 0) return EINVAL;
    if (mt_ifl_find(ifd, src, dst, nullptr) != nullptr) return EADDRINUSE;
  }
  auto *u = static_cast<mt_unit *>(malloc(sizeof(mt_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  store_lladdr(u, rec);
  ifl_t *l = &u->mu_tu.tu_ifl;
  tunnel_unit_init(l, ifd, req, kLinkMt, kEncapMt, u->mu_lladdr);
  l->ifl_status = (req->ilr_status & unit_mask()) | (plain ? kNoEncap : 0) | (backup() ? 0 : 0x4000u);
  struct if_tunnel *t = tun_of(u);
  t->tun_kind = TUN_KIND_GRE;
  t->tun_state_cb = mt_rtchange;
  t->tun_cfg_mtu = req->ilr_cfg_mtu != 0 ? req->ilr_cfg_mtu : TUN_NO_MTU;
  t->tun_mtu = t->tun_path_mtu = TUN_NO_MTU;
  if (!plain) {
    store_header(t, &g);
    t->tun_rtb_id = rtb->rtb_id;
    u->mu_transport_table = g.gl_tun.tl_transport_table;
  }
  // The decapsulation next hop, announced once the unit stands.
  rnh_t *nh = rnh_alloc2(108, if_tunnel_replicated_unit_nh("../../../../src/sys/netinet/if_mt_tun", 954),
                         ifl_is_private(l));
  if (nh == nullptr) {
    free(u, M_IFLOGICAL);
    return ENOMEM;
  }
  nh->rnh_type = RNH_LOCAL;
  nh->rnh_output = mt_nh_output;
  nh->rnh_flags = 0x08;
  if (rtb != nullptr) {
    nh->rnh_rtb_id = rtb->rtb_id;
    nh->rnh_iff = if_tunnel_local_family(rtb);
  }
  if (backup()) if_tunnel_set_cookies_from_info(l, nullptr);
  bool cookies = false;
  int e = if_tunnel_cookie_get(t);
  if (e == 0) {
    cookies = true;
    if (!plain) {
      uint8_t prefix[8];
      route_prefix(t, prefix);
      uint32_t pmtu = TUN_NO_MTU;
      uint8_t down = 0;
      e = if_tunnel_add(rtb, t, prefix, 64, &pmtu, &down);
      if (e == 0) tunnel_unit_state(t, pmtu, down ? TUN_STATE_DOWN : TUN_STATE_UP, GRE_MIN_MTU);
    }
  }
  if (e == 0) {
    l->ifl_index = req->ilr_index;
    e = ifl_attach(ifd, l);
  }
  if (e != 0) {
    l->ifl_index = 0;
    if (t->tun_route != nullptr) if_tunnel_delete(t);
    // Nothing replicates a unit that never came to be.
    if (cookies) if_tunnel_cookie_giveback(t);
    rnh_free(nh);
    free(u, M_IFLOGICAL);
    return e;
  }
  if (!plain && t->tun_route != nullptr && t->tun_route->tr_data.rtd_rt != nullptr)
    if_tunnel_set_encap_ifl(t, 1, t->tun_route->tr_data.rtd_rt->rt_nh);
  // The request's TLVs: the unit stands whatever they say, as a change
  // that carries them again would apply them.
  if (int te = if_pfe_iflconfig_req_tlv(l, req); te != 0)
    kern_log(LOG_WARNING, "%s: %s.%u: unit TLVs not applied (%d)\n", "mt_iflconfig", ifd->ifd_name,
             static_cast<unsigned>(l->ifl_subunit), te);
  nh->rnh_ifl_index = l->ifl_index;
  rnh_attach(nh);
  u->mu_nh = nh;
  ifl_change(l, kChangeFlags);
  if_tunnel_input_register();
  *out = l;
  return 0;
}

int unit_change(ifl_t *ifl, struct iflconfig_req *req, ifl_t **out) {
  mt_unit *u = mt_of(ifl);
  if (req == nullptr || u == nullptr) return EINVAL;
  *out = ifl;
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  if (noencap(ifl) && rec != nullptr) return EINVAL;
  struct if_tunnel *t = tun_of(u);
  uint32_t change = 0;
  if (rec != nullptr) {
    struct gre_lladdr g;
    if (int e = mt_lladdr_parse(rec, rec[0], ifl->ifl_dev->ifd_porttype != 0, &g)) return e;
    uint8_t *tmpl = g.gl_tun.tl_template;
    static const uint8_t zero[4] = {};
    if (memcmp(tmpl + 16, zero, 4) == 0) memcpy(tmpl + 16, &t->tun_dst, 4);
    if (memcmp(tmpl + 12, zero, 4) == 0) memcpy(tmpl + 12, &t->tun_src, 4);
    if (static_cast<uint8_t>(g.gl_hdr[0] & 0x90) != t->tun_kind_flags ||
        memcmp(tmpl, t->tun_template, TUN_IP_HDRLEN) != 0) {
      struct in_addr src, dst;
      memcpy(&src, tmpl + 12, 4);
      memcpy(&dst, tmpl + 16, 4);
      if (mt_ifl_find(ifl->ifl_dev, src, dst, ifl) != nullptr) return EADDRINUSE;
      struct if_tunnel_route *tr = nullptr;
      if (src.s_addr != t->tun_src.s_addr || dst.s_addr != t->tun_dst.s_addr) {
        struct rtb *rtb = rt_table_get(AF_INET_CODE, lr_get_default_rtb_id(ifl->ifl_lrid, AF_INET_CODE));
        uint8_t prefix[8];
        memcpy(prefix, &dst, 4);
        memcpy(prefix + 4, &src, 4);
        if (rtb == nullptr || (tr = if_tunnel_new(rtb, prefix, 64)) == nullptr) return ENOMEM;
      }
      store_header(t, &g);
      if (tr != nullptr) {
        uint32_t pmtu = TUN_NO_MTU;
        uint8_t down = 0;
        if_tunnel_change(tr, t, &pmtu, &down);
        mt_rtchange(t, pmtu, down ? TUN_STATE_DOWN : TUN_STATE_UP);
      }
      change |= kChangeRecord;
    }
  }
  store_lladdr(u, rec);
  if (req->ilr_cfg_mtu != 0 && req->ilr_cfg_mtu != t->tun_cfg_mtu) {
    if (ifl->ifl_status & 0x1) {
      t->tun_cfg_mtu = req->ilr_cfg_mtu;
    } else {
      mt_set_mtu(ifl, nullptr, req->ilr_cfg_mtu);
    }
  }
  const uint32_t mask = unit_mask();
  const uint32_t status = (ifl->ifl_status & ~mask) | (req->ilr_status & mask);
  if (status != ifl->ifl_status) {
    // What the tunnel route says stays.
    ifl->ifl_status = (status & ~0x9u) | (ifl->ifl_status & 0x9u);
    change |= kChangeFlags;
  }
  change |= tunnel_unit_change_ids(ifl, req);
  if (change != 0) ifl_change(ifl, change);
  return if_pfe_iflconfig_req_tlv(ifl, req);
}

int unit_delete(ifl_t *ifl, ifl_t **out) {
  mt_unit *u = mt_of(ifl);
  *out = nullptr;
  if (u == nullptr) return EINVAL;
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  struct if_tunnel *t = tun_of(u);
  if (u->mu_nh != nullptr) {
    rnh_detach(u->mu_nh);
    u->mu_nh = nullptr;
  }
  if (!noencap(ifl)) channel_delete(ifl, t);
  if_tunnel_cookie_free(t);
  if (t->tun_route != nullptr) if_tunnel_delete(t);
  ifl->ifl_addr = nullptr;
  (void)if_pfe_iflconfig_delete(ifl);  // what the TLVs made
  ifl_detach(ifl);
  free(u, M_IFLOGICAL);
  return 0;
}

}  // namespace

extern "C" int mt_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD: return unit_add(ifd, req, out);
    case IFOP_CHANGE: return unit_change(ifl, req, out);
    case IFOP_DELETE: return unit_delete(ifl, out);
    default: return EOPNOTSUPP;
  }
}

extern "C" int mt_nh_output(rnh_t *nh, struct mbuf *m, int) { return mt_nhinput(nh, m); }

// ------------------------------------------------------------ output

namespace {
// The route-lookup key of the outer packet, made from the stored header as
// IPv4 input would make it for a packet received on the local unit of the
// table: that family's attribute byte, the unit, group and source, the
// protocol, TOS and fragment field.
void outer_key(const struct if_tunnel *t, const iff_t *local, uint8_t key[IP_KEY_LEN]) {
  memset(key, 0, IP_KEY_LEN);
  const uint8_t *ip = t->tun_hdr;
  key[1] = local != nullptr ? local->iff_filter.iffl_u8 : 0;
  const uint32_t unit = local != nullptr && local->iff_ifl != nullptr ? local->iff_ifl->ifl_index : 0xffffffffu;
  key[8] = static_cast<uint8_t>(unit >> 24), key[9] = static_cast<uint8_t>(unit >> 16);
  key[10] = static_cast<uint8_t>(unit >> 8), key[11] = static_cast<uint8_t>(unit);
  memcpy(key + 12, ip + 16, 4);
  memcpy(key + 16, ip + 12, 4);
  key[20] = ip[9];
  key[25] = ip[1];
  memcpy(key + 26, ip + 6, 2);
}

// The outer route's next hop, looked up once per send in the default table
// of the unit's logical router.
rnh_t *outer_nh(const ifl_t *ifl, const struct if_tunnel *t) {
  struct rtb *rtb = rt_table_get(AF_INET_CODE, lr_get_default_rtb_id(ifl->ifl_lrid, AF_INET_CODE));
  if (rtb == nullptr) return nullptr;
  const iff_t *local = if_tunnel_local_family(rtb);
  uint8_t key[IP_KEY_LEN];
  outer_key(t, local, key);
  rtentry_t *rt = nullptr;
  return local != nullptr ? rt_lookup(local, key, &rt) : rtb_rt_lookup(rtb, key, &rt);
}
}  // namespace

extern "C" int mt_ifoutput(ifl_t *ifl, struct mbuf *m, uint16_t proto_net, int recursion) {
  mt_unit *u = mt_of(ifl);
  rnh_t *nh = u != nullptr && !noencap(ifl) ? outer_nh(ifl, tun_of(u)) : nullptr;
  if (u == nullptr || noencap(ifl) || nh == nullptr || nh->rnh_type == RNH_MDISCARD) {
    const int e = u != nullptr && noencap(ifl) ? EPROTONOSUPPORT : EHOSTUNREACH;
    while (m != nullptr) {
      struct mbuf *next = m->m_nextpkt;
      m->m_nextpkt = nullptr;
      if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_output_drops++;
      m_freem(m);
      m = next;
    }
    return e;
  }
  for (struct mbuf *p = m; p != nullptr; p = p->m_nextpkt) p->m_pkthdr.rcvif = 0;  // it was not received
  return gre_ifoutput_nh(ifl, nh, m, proto_net, recursion, 0);
}

namespace {

mt_unit *unit_of_family(const iff_t *iff) { return iff != nullptr ? mt_of(iff->iff_ifl) : nullptr; }

// The recursion count a packet leaves with: 7, or one less than an inner
// GRE packet's own; -1 when that is exhausted.
int recursion_of(struct mbuf *m) {
  const uint8_t *ip = mtod(m, const uint8_t *);
  if (ip[9] != 47 || m->m_pkthdr.len <= 20) return 7;
  uint8_t b = 0;
  if (m_copydata_nopanic(m, 20, 1, &b) != 0) return 7;
  return (b & 7) == 0 ? -1 : (b & 7) - 1;
}

int encapsulate(iff_t *iff, mt_unit *u, struct mbuf *m, int fragflags, int recursion, bool clear_df) {
  struct if_tunnel *t = tun_of(u);
  const bool whole = static_cast<uint32_t>(m->m_pkthdr.len) <= iff->iff_mtu;
  int error = 0;
  struct mbuf *chain = in_tun_encap(iff, m, fragflags, t->tun_hdr, t->tun_hdrlen, &error);
  if (chain == nullptr) {
    t->tun_output_drops++;
    return error;
  }
  if (clear_df && whole) mtod(chain, uint8_t *)[6] &= static_cast<uint8_t>(~0x40);
  return mt_ifoutput(iff->iff_ifl, chain, htons(0x0800), recursion);
}

}  // namespace

extern "C" int inmt_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  mt_unit *u = unit_of_family(iff);
  if (u == nullptr || tun_of(u)->tun_down) {
    m_freem(m);
    return EHOSTDOWN;
  }
  if (noencap(iff->iff_ifl)) {
    m_freem(m);
    return EPROTONOSUPPORT;
  }
  if (m->m_len < TUN_IP_HDRLEN && (m = m_pullup(m, TUN_IP_HDRLEN)) == nullptr) return ENOBUFS;
  const int recursion = recursion_of(m);
  if (recursion < 0) {
    m_freem(m);
    return ETOOMANYREFS;
  }
  if ((flags & 0x1) && ip_forward(nh, m) == 0) return 0;
  if (int result; in_tun_features_end(iff, m, flags, &result)) return result;
  return encapsulate(iff, u, m, (flags & 0x1) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL, recursion, false);
}

extern "C" int inmt_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  mt_unit *u = unit_of_family(iff);
  if (u == nullptr || tun_of(u)->tun_down) {
    m_freem(m);
    return EHOSTDOWN;
  }
  if (int result; in_tun_features_end(iff, m, 0, &result)) return result;
  if (noencap(iff->iff_ifl)) return mt_l2input(iff->iff_ifl, m);
  if (m->m_len < TUN_IP_HDRLEN && (m = m_pullup(m, TUN_IP_HDRLEN)) == nullptr) return ENOBUFS;
  return encapsulate(iff, u, m, IP_FRAG_LOCAL, 7, true);
}

extern "C" int inmt_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t, const void *,
                              uint32_t index, uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if ((tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) || (flags & 0x8) || tag_flag != 0) return EINVAL;
  return in_tun_nhrequest(rtb, iff, type, index, 0, nullptr, inmt_output, out, nullptr, false, RNHF_RELEASE);
}

extern "C" void inmt_nhfree(rnh_t *nh) { in_tun_nhfree(nh, nullptr); }

extern "C" int inmt_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                              uint32_t ifl_index, uint8_t nh_type, uint8_t nh_flags, const void *flag,
                              struct rtentry **out) {
  if (out != nullptr) *out = nullptr;
  if (flag != nullptr) return EINVAL;
  if (nh_type != RNH_LOCAL || (rt_type != TUN_DECAPS_RTT && !(backup() && rt_type == 12))) return EADDRNOTAVAIL;
  if (!(nh_flags & 0x8)) return EINVAL;
  mt_unit *u = mt_of(ifl_lookup_index(ifl_index));
  if (u == nullptr || rtb == nullptr) return EINVAL;
  return tunnel_decaps_rtrequest(&u->mu_routes, rtb, op, plen, prefix, ifl_index, RTF_COUNTERS, u->mu_nh, false, out);
}

extern "C" int inmt_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  const iff_t *iff = nh->rnh_iff;
  if (iff == nullptr || iff->iff_ifl == nullptr || noencap(iff->iff_ifl)) return 0;
  return gre_rnh_getrewrite(nh, op, out, 0x0800);
}

const struct iff_procs mt_iffprocs = {
    .nhresolve = nullptr,
    .nhrequest = inmt_nhrequest,
    .rtrequest = inmt_rtrequest,
    .moutput = inmt_moutput,
    .ifarequest = nullptr,
    .nhfree = inmt_nhfree,
    .getrewrite = inmt_getrewrite,
    .mfilter = nullptr,
    .ifchange = nullptr,
    .stats = nullptr,
    .spare = nullptr,
    .output = nullptr,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

extern "C" int mt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af != IF_AF_INET) return EPROTONOSUPPORT;
  if (mt_of(ifl) == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      iff_t *f = nullptr;
      if (int e = in_tun_iff_alloc(ifl, &mt_iffprocs, req, req->ifr_filter, &f)) return e;
      f->iff_af = IF_AF_INET;
      (void)mt_update_mtu(req->ifr_mtu, ifl, f);
      if (int e = iff_attach(ifl, f)) {
        in_tun_iff_free(f);
        return e;
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE:
      if (req == nullptr || iff == nullptr) return EINVAL;
      return in_tun_iff_reconfig(ifl, iff, req, req->ifr_filter, out, [](ifl_t *l, iff_t *f, uint32_t mtu) {
        return mt_update_mtu(mtu, l, f) != 0;
      });
    case IFOP_DELETE:
      if (iff == nullptr) return EINVAL;
      in_tun_detach_shared(iff);
      mt_remove_rt(ifl);
      iff_detach(iff);
      in_tun_iff_free(iff);
      *out = nullptr;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// ------------------------------------------------------------ information

extern "C" int mt_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  mt_unit *u = mt_of(ifl);
  if (op == IFOP_DELETE || u == nullptr || info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  const struct tunnel_info_hop hop = {3, u->mu_nh};
  return tunnel_iflinfo_block(ifl, info, &hop, 1);
}

// ------------------------------------------------------------ devices

ifd_t mt_device;

namespace {
int mt_ifl_info(ifl_t *ifl, void *buf) { return mt_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf)); }
const struct tunnel_dev_kind mt_dev_kind = {18, 10, 1, mt_ifdconfig, mt_iflconfig, mt_iffconfig,
                                            nullptr, mt_ifl_info, 1, {0xe6808e06u, 0xe6838e0fu},
                                            {0xffff8e06u, 0xffff8e0fu}, {0xffff8f06u, 0xffff8f0fu}, 0, mt_ifd_update};
struct ifd_add_entry ifd_mt_add = {{}, "mt-", mt_ifdconf};

// What sets the multicast tunnel devices apart from the common attach:
// media type 12 and flag 0x200.
void mt_attach_fixup(ifd_t *d) {
  d->ifd_media_type = 12;
  d->ifd_flags = static_cast<uint16_t>(d->ifd_flags | 0x200);
}
}  // namespace

extern "C" int mt_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int) { return tunnel_ifd_update_cos(ifd, peer); }

extern "C" int mt_ifdconf(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                          ifd_t **out) {
  const int e = tunnel_ifdconf(&mt_dev_kind, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, namelen, name,
                               req, out);
  if (e == 0 && op == IFOP_ADD && out != nullptr && *out != nullptr) mt_attach_fixup(*out);
  return e;
}

extern "C" int mt_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  ifd_t *d = ifd;
  return tunnel_ifdconf(&mt_dev_kind, ifd, op, 0, "", req, &d);
}

extern "C" void mt_initialize(void) {
  if (tunnel_static_device(&mt_device, &mt_dev_kind, "mtun", 0, 0, &ifd_mt_add) != 0) panic("mt_initialize can't attach");
  mt_attach_fixup(&mt_device);
}

extern "C" int if_mt_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_mt", event, mt_initialize);
}

namespace {
moduledata_t if_mt_mod = {"if_mt", if_mt_modevent, nullptr};
}  // namespace
DECLARE_MODULE(if_mt, if_mt_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
