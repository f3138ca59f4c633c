// GRE tunnels: the unit records of requests, the input of received GRE
// packets (RFC 2784, RFC 2890) and ICMP too-big reports, which lower the
// path MTU of the units on a tunnel route while path-MTU discovery is on.

#include "net/if_tunnel.h"
#include "nettag/tag_tunnel.h"
#include "sys/socket.h"

#include "net/if_dsc.h"
#include "machine/in_cksum.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_ttp_consumers.h"
#include "netinet/in_gre.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ipip.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "net/if_dev.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "net/if_pic.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tlv.h"
#include "net/if_pimsubr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "platform/qrv_prodinfo.h"
#include "idl/rts_idl.h"
#include "net/if_pointchange.h"
#include "netrtsock/rtsm.h"
#include "net/if_stats.h"
#include "sys/malloc.h"
#include "netiso/iso_link.h"

int gre_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, gre, CTLFLAG_RW, nullptr, "GRE");
SYSCTL_INT(_net_inet_gre, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &gre_path_mtu_discovery, 0,
           "Enable GRE Path MTU Discovery");

extern "C" void gre_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, gre_path_mtu_discovery, GRE_MIN_MTU);
}

namespace {
constexpr uint8_t kGreC = 0x80, kGreR = 0x40, kGreK = 0x20, kGreS = 0x10, kGreSsr = 0x08;
uint32_t get_addr(const uint8_t *p) {
  uint32_t a;
  memcpy(&a, p, 4);
  return a;
}
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
}  // namespace

extern "C" int gre_record_parse(const uint8_t *rec, size_t avail, int pic_resident, uint8_t other_proto, uint8_t kept,
               struct gre_lladdr *out) {
  *out = {};
  if (int e = tunnel_lladdr_parse(rec, avail, 47, other_proto, &out->gl_tun)) return e;
  const unsigned s = out->gl_tun.tl_selector_len + 4u;
  if (s != 4 && s != 8 && s != 12) return EINVAL;
  uint8_t given[8] = {};
  memcpy(given, out->gl_tun.tl_selector, out->gl_tun.tl_selector_len);
  uint8_t *h = out->gl_hdr;
  h[0] = static_cast<uint8_t>(given[0] & kept);
  if (pic_resident && (h[0] & (kGreC | kGreS))) return ENOPROTOOPT;
  // Byte 1 and the protocol go out as 0 (the protocol is set per packet);
  // the optional words follow as supplied, zero where the record ends.
  unsigned words = 0;
  out->gl_flags = static_cast<uint8_t>(h[0] & (kGreC | kGreK | kGreS));
  const uint8_t *opt = given + 4;
  const unsigned have = out->gl_tun.tl_selector_len > 4 ? out->gl_tun.tl_selector_len - 4u : 0;
  auto word = [&](unsigned i) -> uint32_t { return (i + 1) * 4 <= have ? be32(opt + i * 4) : 0; };
  if (h[0] & kGreC) words++;  // the checksum word, zero until a packet fills it
  if (h[0] & kGreK) {
    out->gl_key = word(words);
    out->gl_key_present = 1;
    const uint32_t k = out->gl_key;
    uint8_t *p = h + 4 + words * 4;
    p[0] = static_cast<uint8_t>(k >> 24), p[1] = static_cast<uint8_t>(k >> 16), p[2] = static_cast<uint8_t>(k >> 8),
    p[3] = static_cast<uint8_t>(k);
    words++;
  }
  if (h[0] & kGreS) {
    out->gl_seq = word(words);  // the first number sent; the stored word stays zero
    words++;
  }
  out->gl_hdrlen = static_cast<uint8_t>(4 + words * 4);
  return 0;
}

extern "C" int gre_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct gre_lladdr *out) {
  return gre_record_parse(rec, avail, pic_resident, 0, static_cast<uint8_t>(~(kGreR | kGreSsr)), out);
}

// ------------------------------------------------------------ input

struct gre_input_stats gre_input_stats;

extern "C" int gre_header_input(ifl_t *ifl, struct mbuf **mp, uint8_t refused_flags, uint16_t *proto) {
  struct mbuf *m = *mp;
  unsigned hlen;
  if (!if_tunnel_outer_whole(&m, &hlen)) {
    *mp = nullptr;
    if (m == nullptr && hlen == 0) gre_input_stats.gis_length++;
    return m == nullptr && hlen == 0 ? EMSGSIZE : 0;
  }
  ifd_t *ifd = ifl->ifl_dev;
  auto drop = [&](uint32_t &counter, int err) {
    counter++;
    if (ifd != nullptr) ifd->ifd_input_errors++;
    if (m != nullptr) m_freem(m);
    *mp = nullptr;
    return err;
  };
  gre_input_stats.gis_packets++;
  gre_input_stats.gis_bytes += static_cast<uint32_t>(m->m_pkthdr.len);
  const int len = m->m_pkthdr.len;
  ifl_count_input(ifl, static_cast<uint32_t>(len), 1);
  if (len < static_cast<int>(hlen) + 4) return drop(gre_input_stats.gis_length, EMSGSIZE);
  const int want = len < static_cast<int>(hlen) + GRE_HDR_MAX ? len : static_cast<int>(hlen) + GRE_HDR_MAX;
  if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) return drop(gre_input_stats.gis_length, EMSGSIZE);
  const uint8_t *g = mtod(m, const uint8_t *) + hlen;
  if ((g[1] & 0x07) != 0 || (g[0] & refused_flags) != 0) return drop(gre_input_stats.gis_header, EOPNOTSUPP);
  unsigned glen = 4;
  if (g[0] & kGreC) {
    glen = 8;
    if (in_checksum(m, len - static_cast<int>(hlen), static_cast<int>(hlen), 0) != 0)
      return drop(gre_input_stats.gis_header, EINVAL);
  }
  if (g[0] & kGreK) glen += 4;
  if (g[0] & kGreS) glen += 4;
  if ((g[0] & (kGreC | kGreK | kGreS)) && len <= static_cast<int>(hlen + glen))
    return drop(gre_input_stats.gis_length, EMSGSIZE);
  *proto = static_cast<uint16_t>(g[2] << 8 | g[3]);
  m->m_pkthdr.rcvif = ifl->ifl_index;
  m_adj(m, static_cast<int>(hlen + glen));
  *mp = m;
  return 0;
}

extern "C" void gre_input_noproto(ifl_t *ifl, struct mbuf *m) {
  gre_input_stats.gis_noproto++;
  if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_noproto++;
  m_freem(m);
}

extern "C" int gre_l2input(ifl_t *ifl, struct mbuf *m) {
  uint16_t proto = 0;
  if (int e = gre_header_input(ifl, &m, kGreR | kGreSsr, &proto)) return e;
  if (m == nullptr) return 0;  // a fragment, held
  if (proto == 0x00fe) {
    iso_gre_input(ifl, m);
    return 0;
  }
  iff_t *iff = proto == 0x0800 ? iff_find(ifl, IF_AF_INET) : proto == 0x86dd ? iff_find(ifl, IF_AF_INET6) : nullptr;
  if (iff == nullptr) {
    gre_input_noproto(ifl, m);
    return EAFNOSUPPORT;
  }
  if (proto == 0x86dd)
    in6_gre_input(ifl, m);
  else
    ingre_input(iff, m);
  return 0;
}

// GRE datagrams for this system: the unit whose decapsulation route the
// outer addresses match takes them. The route names no key, and the unit
// checks none, so of several units between the same ends the first bound
// (the lowest unit index) gets them all.
extern "C" void gre_input(struct mbuf *m, int off) { if_tunnel_local_input(m, off, 47, 7); }

// ------------------------------------------------------------ output

namespace {
struct gre_out {
  uint8_t go_byte0;
  uint16_t go_proto_net;
};

void gre_fill(struct if_tunnel *t, uint8_t *g, struct mbuf *m, void *arg) {
  const auto *o = static_cast<const struct gre_out *>(arg);
  g[0] = o->go_byte0;
  memcpy(g + 2, &o->go_proto_net, 2);
  unsigned off = TUN_GRE_BASELEN;
  uint8_t *csum = nullptr;
  if (g[0] & kGreC) {
    csum = g + off;
    memset(csum, 0, 4);
    off += 4;
  }
  auto put = [&](uint32_t v) {
    g[off] = static_cast<uint8_t>(v >> 24), g[off + 1] = static_cast<uint8_t>(v >> 16);
    g[off + 2] = static_cast<uint8_t>(v >> 8), g[off + 3] = static_cast<uint8_t>(v);
    off += 4;
  };
  if (g[0] & kGreK) put(t->tun_key);
  if (g[0] & kGreS) put(++t->tun_seq);
  // The checksum covers the GRE header and payload and goes in last.
  if (csum != nullptr) {
    const uint16_t sum = in_checksum(m, m->m_pkthdr.len - TUN_IP_HDRLEN, TUN_IP_HDRLEN, 0);
    memcpy(csum, &sum, 2);
  }
}
}  // namespace

namespace {
int gre_send(ifl_t *ifl, bool own_route, rnh_t *nh, struct mbuf *m, uint16_t proto_net, int recursion, uint8_t tos) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) {
    m_freem_list(m);
    return ENETDOWN;
  }
  // The stored byte 0, its recursion control lowered to the caller's.
  struct gre_out o = {t->tun_hdr[TUN_IP_HDRLEN], proto_net};
  if (const auto r = static_cast<uint8_t>(recursion & 7); r < (o.go_byte0 & 7))
    o.go_byte0 = static_cast<uint8_t>((o.go_byte0 & ~7u) | r);
  if (own_route) nh = if_tunnel_output_nh(t);
  return if_tunnel_send(t, nh, m, t->tun_hdrlen, 47, t->tun_copy_tos != 0, tos, gre_fill, &o);
}
}  // namespace

extern "C" int gre_ifoutput(ifl_t *ifl, struct mbuf *m, uint16_t proto_net, int recursion, uint8_t tos) {
  return gre_send(ifl, true, nullptr, m, proto_net, recursion, tos);
}

extern "C" int gre_ifoutput_nh(ifl_t *ifl, rnh_t *nh, struct mbuf *m, uint16_t proto_net, int recursion,
                               uint8_t tos) {
  return gre_send(ifl, false, nh, m, proto_net, recursion, tos);
}

// ------------------------------------------------------------ rewrite

namespace {
uint8_t gre_rewrite[4 + TUN_HDR_MAX];
}  // namespace

extern "C" int gre_rnh_getrewrite(rnh_t *nh, int op, void **out, uint16_t proto) {
  *out = nullptr;
  if (op == 1 || op == 3 || (op == 2 && nh->rnh_type != RNH_UNICAST)) return 0;
  ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  const struct if_tunnel *t = ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
  if (t == nullptr || t->tun_hdrlen == 0) return 0;
  unsigned n = 0;
  if (op == 2) {
    gre_rewrite[0] = static_cast<uint8_t>(t->tun_decaps_cookie >> 8);
    gre_rewrite[1] = static_cast<uint8_t>(t->tun_decaps_cookie);
    gre_rewrite[2] = static_cast<uint8_t>(t->tun_encaps_cookie >> 8);
    gre_rewrite[3] = static_cast<uint8_t>(t->tun_encaps_cookie);
    n = 4;
  }
  memcpy(gre_rewrite + n, t->tun_hdr, t->tun_hdrlen);
  gre_rewrite[n + TUN_IP_HDRLEN + 2] = static_cast<uint8_t>(proto >> 8);
  gre_rewrite[n + TUN_IP_HDRLEN + 3] = static_cast<uint8_t>(proto);
  *out = gre_rewrite;
  return static_cast<int>(n + t->tun_hdrlen);
}

// ------------------------------------------------------------ decapsulation routes

extern "C" int gre_nhinput(rnh_t *nh, struct mbuf *m, int) {
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  if (ifl == nullptr) {
    m_freem(m);
    return 0;
  }
  (void)gre_l2input(ifl, m);
  return 0;
}

// A private copy of a table's local IPv4 family for the decapsulation
// next hops of one unit: its own operations, whose rewrite is the
// decapsulation rewrite, leave the shared family as it is.
struct gre_private_family {
  iff_t gpf_iff;
  struct iff_procs gpf_procs;
};

namespace {
constexpr uint32_t kReassembleOpt = 0x10000000;
constexpr unsigned kRt3 = 0, kRtFrag = 1, kRtDf = 2, kNhPlain = 0, kNhFrag = 1;
// The route attribute word of the fragment mode's routes.
constexpr uint32_t kFragRouteAttr = 0x7fc00;

// The unit's private family, made on first use (a copy of the shared one
// when the table has it); none without memory.
iff_t *private_family(struct rtb *rtb, struct if_tunnel *t) {
  if (t->tun_decaps_fam != nullptr) return &t->tun_decaps_fam->gpf_iff;
  auto *p = static_cast<struct gre_private_family *>(
      malloc(sizeof(struct gre_private_family), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (p == nullptr) return nullptr;
  if (const iff_t *shared = if_tunnel_local_family(rtb); shared != nullptr) {
    p->gpf_iff = *shared;
    if (shared->iff_procs != nullptr) p->gpf_procs = *shared->iff_procs;
  }
  p->gpf_procs.getrewrite = ingre_get_decaps_rewrite;
  p->gpf_iff.iff_procs = &p->gpf_procs;
  t->tun_decaps_fam = p;
  return &p->gpf_iff;
}

void private_family_free(struct if_tunnel *t) {
  if (t->tun_decaps_fam == nullptr) return;
  free(t->tun_decaps_fam, M_IFFAMILY);
  t->tun_decaps_fam = nullptr;
}

// On a backup, the index the master gave the decapsulation next hop of
// that slot of the unit's request.
nh_idx_t master_index(uint32_t slot) { return if_replicated_obj_value(RTCB_TYPE_IFL, TUN_ADDI_NH_KIND, slot); }

bool same_routes(const struct if_tunnel *t, struct rtb *rtb, const uint8_t *key, unsigned slot) {
  const rtentry_t *rt = t->tun_decaps_rt[slot];
  return rt != nullptr && t->tun_decaps_rtb == rtb && memcmp(rt->rt_prefix, key, 9) == 0;
}

void release_new(struct rtb *rtb, rnh_t *nh, bool fresh) {
  if (fresh) if_tunnel_decaps_nh_release(rtb, nh);
}

int three_tuple(struct rtb *rtb, ifl_t *ifl, struct if_tunnel *t, const uint8_t *key, bool priv) {
  if (same_routes(t, rtb, key, kRt3)) return -1;
  rnh_t *nh = t->tun_decaps_nh[kNhPlain];
  const bool fresh = nh == nullptr, fresh_fam = priv && t->tun_decaps_fam == nullptr;
  iff_t *fam = nullptr;
  if (fresh && priv && (fam = private_family(rtb, t)) == nullptr) return ENOMEM;
  if (fresh && (nh = if_tunnel_decaps_nh_fam(rtb, ifl, master_index(TUN_ADDI_NH_PLAIN), 0x08, gre_nhinput, fam)) ==
                   nullptr) {
    if (fresh_fam) private_family_free(t);
    return ENOMEM;
  }
  rtentry_t *rt = if_tunnel_decaps_route(rtb, ifl, 72, key, nh);
  if (rt == nullptr) {
    release_new(rtb, nh, fresh);
    if (fresh && fresh_fam) private_family_free(t);
    return ENOMEM;
  }
  if (t->tun_decaps_rt[kRt3] != nullptr) rt_delete(t->tun_decaps_rtb, t->tun_decaps_rt[kRt3]);
  t->tun_decaps_rtb = rtb;
  t->tun_decaps_rt[kRt3] = rt;
  t->tun_decaps_nh[kNhPlain] = nh;
  return 0;
}

int frag_routes(struct rtb *rtb, ifl_t *ifl, struct if_tunnel *t, uint8_t *key) {
  if (t->tun_decaps_rt[kRtFrag] != nullptr) {
    if (t->tun_decaps_rt[kRt3] == nullptr) {
      kern_log(LOG_ERR, "Non-Fragmented route entry is NULL!\n");
      return -1;
    }
    if (same_routes(t, rtb, key, kRtFrag)) return -1;
  }
  rnh_t *fnh = t->tun_decaps_nh[kNhFrag], *nh = t->tun_decaps_nh[kNhPlain];
  const bool ffresh = fnh == nullptr, fresh = nh == nullptr, fresh_fam = t->tun_decaps_fam == nullptr;
  // Both next hops share the unit's private family.
  iff_t *fam = ffresh || fresh ? private_family(rtb, t) : nullptr;
  const bool have_fam = !(ffresh || fresh) || fam != nullptr;
  if (have_fam && ffresh)
    fnh = if_tunnel_decaps_nh_fam(rtb, ifl, master_index(TUN_ADDI_NH_FRAG), 0x18, gre_nhinput, fam);
  if (have_fam && fresh)
    nh = if_tunnel_decaps_nh_fam(rtb, ifl, master_index(TUN_ADDI_NH_PLAIN), 0x08, gre_nhinput, fam);
  rtentry_t *made[3] = {};
  bool ok = have_fam && fnh != nullptr && nh != nullptr;
  if (ok) made[kRtFrag] = if_tunnel_decaps_route_attr(rtb, ifl, 144, key, fnh, kFragRouteAttr);
  key[18] = key[19] = 0;
  if (ok && made[kRtFrag] != nullptr) made[kRt3] = if_tunnel_decaps_route_attr(rtb, ifl, 160, key, nh, kFragRouteAttr);
  key[18] = 0x40;
  if (ok && made[kRt3] != nullptr) made[kRtDf] = if_tunnel_decaps_route_attr(rtb, ifl, 160, key, nh, kFragRouteAttr);
  key[18] = 0;
  if (!ok || made[kRtDf] == nullptr) {
    for (rtentry_t *rt : made)
      if (rt != nullptr) rt_delete(rtb, rt);
    if (fnh != nullptr) release_new(rtb, fnh, ffresh);
    if (nh != nullptr) release_new(rtb, nh, fresh);
    if (fresh_fam) private_family_free(t);
    return ENOMEM;
  }
  for (unsigned i = 0; i < 3; i++) {
    if (t->tun_decaps_rt[i] != nullptr) rt_delete(t->tun_decaps_rtb, t->tun_decaps_rt[i]);
    t->tun_decaps_rt[i] = made[i];
  }
  t->tun_decaps_rtb = rtb;
  t->tun_decaps_nh[kNhPlain] = nh;
  t->tun_decaps_nh[kNhFrag] = fnh;
  return 0;
}
}  // namespace

extern "C" int gre_decaps_add(struct rtb *rtb, ifl_t *ifl, const uint8_t *tmpl) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr || rtb == nullptr) return ENXIO;
  uint8_t key[TUN_DECAPS_KEYLEN];
  if_tunnel_decaps_key(tmpl, 47, key);
  if (!t->tun_has_key && (ifl->ifl_status & kReassembleOpt)) {
    switch (qrv_product_type) {
      case 20: case 21: case 33: case 48:
        (void)frag_routes(rtb, ifl, t, key);
        return 0;
      case 2: case 3: case 4: case 5: case 6: case 9: case 14: case 15:
        return three_tuple(rtb, ifl, t, key, true);
      default: return -1;
    }
  }
  return three_tuple(rtb, ifl, t, key, false);
}

extern "C" void gre_decaps_delete(ifl_t *ifl) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr || t->tun_decaps_rtb == nullptr) return;
  struct rtb *rtb = t->tun_decaps_rtb;
  if (t->tun_decaps_rt[kRtFrag] != nullptr) {
    rt_delete(rtb, t->tun_decaps_rt[kRtFrag]);
    if (t->tun_decaps_rt[kRtDf] != nullptr)
      rt_delete(rtb, t->tun_decaps_rt[kRtDf]);
    else
      kern_log(LOG_ERR, "Fragmented DF bit route entry is NULL!\n");
    if_tunnel_decaps_nh_release(rtb, t->tun_decaps_nh[kNhFrag]);
  }
  if (t->tun_decaps_rt[kRt3] != nullptr) rt_delete(rtb, t->tun_decaps_rt[kRt3]);
  if_tunnel_decaps_nh_release(rtb, t->tun_decaps_nh[kNhPlain]);
  memset(t->tun_decaps_rt, 0, sizeof t->tun_decaps_rt);
  memset(t->tun_decaps_nh, 0, sizeof t->tun_decaps_nh);
  t->tun_decaps_rtb = nullptr;
  private_family_free(t);
}

extern "C" void gre_ifl_process_tos_tlv_config(int op, ifl_t *ifl, struct rts_msg_info *const *items, uint32_t count,
                                               int *changes) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return;
  for (uint32_t i = 0; items != nullptr && i < count; i++) {
    const struct rts_msg_info *it = items[i];
    if (it == nullptr || (it->type & IFINFO_TYPE_MASK) != GRE_TOS_TLV) continue;
    const uint32_t v = it->u.if_tos.tos;
    if (v != t->tun_copy_tos) {
      t->tun_copy_tos = v;
      if (changes != nullptr) (*changes)++;
    }
    return;
  }
  if (op == IFOP_CHANGE && t->tun_copy_tos != 0) {
    t->tun_copy_tos = 0;
    if (changes != nullptr) (*changes)++;
  }
}

// ------------------------------------------------------------ information

extern "C" int gre_tunnel_get_idl_tlv_info(ifl_t *ifl, struct ifd_devinfo_buf *info) {
  const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr || info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  if (list == nullptr || *list == nullptr) return 0;
  auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
  if (rec == nullptr) {
    kern_log(LOG_ERR, "%s Allocation of TLV to copy TOS header failed\n", "gre_tunnel_get_idl_tlv_info");
    return 0;
  }
  rec->type = GRE_TOS_TLV;
  rec->u.if_tos.tos = t->tun_copy_tos;
  (void)rtsm_info_add(mtod(*list, struct rts_hdr *), rec, list);
  return 0;
}

extern "C" int gre_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  struct if_tunnel *t = ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(ifl) : nullptr;
  if (op == IFOP_DELETE || t == nullptr || info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  (void)gre_tunnel_get_idl_tlv_info(ifl, info);
  (void)if_tunnel_get_tlv_info(t, info);
  const struct tunnel_info_hop hops[2] = {
      {TUN_ADDI_NH_PLAIN, t->tun_decaps_rt[kRt3] != nullptr ? t->tun_decaps_nh[kNhPlain] : nullptr},
      {TUN_ADDI_NH_FRAG, t->tun_decaps_rt[kRtFrag] != nullptr ? t->tun_decaps_nh[kNhFrag] : nullptr}};
  return tunnel_iflinfo_block(ifl, info, hops, 2);
}

// ------------------------------------------------------------ GRE units

namespace {
constexpr uint32_t kClearDf = 0x40000, kReassemble = 0x10000000;

void gre_cfg_of(const struct gre_lladdr *g, struct if_tunnel_cfg *c) {
  *c = {};
  c->tc_kind = TUN_KIND_GRE;
  c->tc_tos = g->gl_tun.tl_template[1];
  c->tc_df = (g->gl_tun.tl_template[6] & 0x40) != 0;
  c->tc_ttl = g->gl_tun.tl_template[8];
  c->tc_csum_on = (g->gl_flags & kGreC) != 0;
  c->tc_key_on = g->gl_key_present;
  c->tc_key = g->gl_key;
  c->tc_seq_on = (g->gl_flags & kGreS) != 0;
  c->tc_recursion = static_cast<uint8_t>(g->gl_hdr[0] & 0x07);
}

const struct tunnel_unit_kind gre_kind = {TUN_KIND_GRE, 7, 22, GRE_MIN_MTU, gre_rtchange};

// The request's record read and checked; *have false when it has none.
int gre_request(ifd_t *ifd, struct iflconfig_req *req, struct gre_lladdr *g, bool *have) {
  *have = req->ilr_addr != nullptr;
  if (!*have) return 0;
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  return gre_lladdr_parse(rec, rec[0], ifd->ifd_porttype != 0, g);
}

// The request's TLVs: the list for the engines, then the copy-TOS TLV; a
// change takes the options TLV too (an add took it with the unit). A
// change of the options or copy-TOS value is reported.
int unit_tlvs(int op, ifl_t *ifl, struct iflconfig_req *req, uint32_t *change = nullptr) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  int changes = 0, tos_changes = 0;
  if (op == IFOP_CHANGE) (void)if_tunnel_req_options(t, req, &changes);
  const int e = if_pfe_iflconfig_req_tlv(ifl, req);
  uint32_t n;
  struct rts_msg_info *const *items = if_tunnel_req_items(req, &n);
  gre_ifl_process_tos_tlv_config(op, ifl, items, n, &tos_changes);
  if (op == IFOP_CHANGE && changes + tos_changes != 0) {
    if (change != nullptr)
      *change |= 0x10;
    else
      ifl_change(ifl, 0x10);
  }
  return e;
}

int gre_unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  struct gre_lladdr g;
  bool have;
  if (int e = gre_request(ifd, req, &g, &have)) return e;
  struct tunnel_unit_where w;
  if (int e = tunnel_unit_resolve(have ? &g.gl_tun : nullptr, req->ilr_lrid, &w)) return e;
  if (tunnel_unit_find(ifd, nullptr, w.tw_src, w.tw_dst) != nullptr) return EADDRINUSE;
  if ((req->ilr_status & kClearDf) && !if_pic_can_frag(ifd)) {
    kern_log(LOG_WARNING, "%s doesn't support clear-dont-fragment-bit option\n", ifd->ifd_name);
    return EINVAL;
  }
  const bool services = ifd->ifd_pic != nullptr && if_tunnel_services_pic(ifd->ifd_pic->pic_id);
  if ((req->ilr_status & kReassemble) && !services) {
    kern_log(LOG_ERR, "%s doesn't support reassemble-packets option.Subunit %u not created\n", ifd->ifd_name,
             req->ilr_subunit);
    return EINVAL;
  }
  if (g.gl_key_present && !services) {
    kern_log(LOG_WARNING, "%s doesn't support key option\n", ifd->ifd_name);
    return EINVAL;
  }
  w.tw_kind_flags = g.gl_flags;
  struct if_tunnel_cfg c;
  gre_cfg_of(&g, &c);
  if (int e = tunnel_unit_add(ifd, &gre_kind, req, &w, &c, out)) return e;
  if_tunnel_ptr_from_ifl_ptr(*out)->tun_seq = g.gl_seq - 1;  // the first packet carries the record's number
  int e = gre_decaps_add(w.tw_rtb, *out, w.tw_template);
  if (e <= 0) e = unit_tlvs(IFOP_ADD, *out, req);
  if (e > 0) {
    gre_decaps_delete(*out);
    (void)tunnel_unit_delete(*out);
    *out = nullptr;
    return e;
  }
  return 0;
}

int gre_unit_change(ifl_t *ifl, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  *out = ifl;
  struct gre_lladdr g;
  bool have;
  if (int e = gre_request(ifl->ifl_dev, req, &g, &have)) return e;
  uint32_t change = 0;
  bool route_changed = false;
  if (have) {
    struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
    uint8_t *tmpl = g.gl_tun.tl_template;
    if (get_addr(tmpl + 16) == 0) memcpy(tmpl + 16, &t->tun_dst, 4);
    if (get_addr(tmpl + 12) == 0) memcpy(tmpl + 12, &t->tun_src, 4);
    struct tunnel_unit_where w;
    if (int e = tunnel_unit_resolve(&g.gl_tun, ifl->ifl_lrid, &w)) return e;
    w.tw_kind_flags = g.gl_flags;
    // The same flags and outer header leave the tunnel as it is.
    if (w.tw_kind_flags != t->tun_kind_flags || memcmp(w.tw_template, t->tun_template, TUN_IP_HDRLEN) != 0) {
      struct if_tunnel_cfg c;
      gre_cfg_of(&g, &c);
      const struct if_tunnel_route *was = t->tun_route;
      if (int e = tunnel_unit_readdress(ifl, &gre_kind, &w, &c)) return e;
      if (int e = gre_decaps_add(w.tw_rtb, ifl, w.tw_template); e > 0) return e;
      change |= 0x2;
      route_changed = t->tun_route != was;
    }
  }
  change |= tunnel_unit_change_common(ifl, req, route_changed, gre_set_mtu);
  const int e = unit_tlvs(IFOP_CHANGE, ifl, req, &change);
  if (change != 0) ifl_change(ifl, change);
  return e;
}
}  // namespace

extern "C" uint32_t gre_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  return tunnel_unit_set_mtu(ifl, iff, mtu, GRE_MIN_MTU);
}

extern "C" void gre_rtchange(struct if_tunnel *tun, uint32_t mtu, int state) {
  tunnel_unit_state(tun, mtu, state, GRE_MIN_MTU);
}

extern "C" int gre_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD: return gre_unit_add(ifd, req, out);
    case IFOP_CHANGE: return gre_unit_change(ifl, req, out);
    case IFOP_DELETE:
      *out = nullptr;
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      gre_decaps_delete(ifl);
      return tunnel_unit_delete(ifl);
    default: return EOPNOTSUPP;
  }
}

// ------------------------------------------------------------ GRE devices

ifd_t gre_device;

namespace {
int gre_ifl_info(ifl_t *ifl, void *buf) { return gre_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf)); }
const struct tunnel_dev_kind gre_dev_kind = {12, 10, 1, gre_ifdconfig, gre_iflconfig, gre_iffconfig, nullptr,
                                             gre_ifl_info, 0, TUN_DEV_ADD_MASKS, TUN_DEV_CMP_MASKS,
                                             TUN_DEV_TAKE_MASKS, 1, gre_ifd_update, 1};
struct ifd_add_entry ifd_gre_add = {{}, "gr-", gre_ifdconf};
}  // namespace

extern "C" int gre_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int) { return tunnel_ifd_update_cos(ifd, peer); }

extern "C" int gre_ifdconf(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                           ifd_t **out) {
  return tunnel_ifdconf(&gre_dev_kind, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, namelen, name, req, out);
}

extern "C" int gre_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  ifd_t *d = ifd;
  return tunnel_ifdconf(&gre_dev_kind, ifd, op, 0, "", req, &d);
}

extern "C" void gre_initialize(void) {
  if (tunnel_static_device(&gre_device, &gre_dev_kind, "gre", 10, 11, &ifd_gre_add) != 0) panic("gre_initialize can't attach");
}

extern "C" int if_gre_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_gre", event, gre_initialize);
}

namespace {
moduledata_t if_gre_mod = {"if_gre", if_gre_modevent, nullptr};
}  // namespace
// After ifinit, which makes the tree of device kinds.
DECLARE_MODULE(if_gre, if_gre_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);

// A family on a GRE unit goes to its own handler; a GRE unit carries IPv4
// and IPv6 only.
extern "C" int gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af == AF_INET6_CODE) return in6_gre_iffconfig(ifl, iff, op, req, out, extra);
  if (af == AF_TAG) return tag_gre_iffconfig(ifl, iff, op, req, out, extra);
  if (af == AF_ISO) return iso_gre_iffconfig(ifl, iff, op, req, out, extra);
  if (af != AF_INET_CODE) return EPROTONOSUPPORT;
  return ingre_iffconfig(ifl, iff, op, req, out, nullptr);
}
