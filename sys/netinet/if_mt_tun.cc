// Multicast tunnels: the unit records of requests, the input of GRE
// packets sent to a group, and their IPv4 payloads to the unit's family.

#include "netinet/if_mt_tun.h"

#include "net/if_pimsubr.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/route_table.h"
#include "netinet/ip_recv.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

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
