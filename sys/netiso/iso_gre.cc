// ISO over GRE tunnel units (protocol type 0x00FE): the family with its
// MTU, the family's own next hop, output behind the unit's stored outer
// and GRE header (CLNP segmented to the family MTU with that header in
// every segment; an ES-IS or IS-IS PDU above the MTU leaves whole with the
// outer don't-fragment bit cleared), the input of decapsulated PDUs and
// the rewrite the forwarding engines copy.

#include "netiso/iso_link.h"

#include "net/if_family.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/raw_if.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "netinet/in_gre.h"
#include "netinet/in_ipip.h"
#include "netiso/clnp.h"
#include "netiso/iso_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_tunnel.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"

namespace {

constexpr uint16_t kProtoIso = 0x00fe;
constexpr int kGreFamily = 7;
constexpr uint32_t kMinMtu = 68;
constexpr int kDfOctet = 6;
constexpr uint8_t kDfBit = 0x40;
constexpr uint8_t kNlpidClnp = 0x81, kNlpidEsis = 0x82, kNlpidIsis = 0x83;

struct if_tunnel *tunnel_of(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(iff->iff_ifl) : nullptr;
}

int gre_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  if (if_tunnel_ptr_from_ifl_ptr(ifl) == nullptr) return ENXIO;
  iff_t *iff = nullptr;
  if (int e = in_tun_iff_alloc(ifl, &iso_gre_linkprocs.ilp_procs, req, req->ifr_filter, &iff); e != 0) return e;
  (void)ingre_config_mtu(ifl, iff, req->ifr_mtu);
  if (int e = iff_attach(ifl, iff); e != 0) {
    in_tun_iff_free(iff);
    return e;
  }
  *out = iff;
  return 0;
}

int gre_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out) {
  return in_tun_iff_reconfig(ifl, iff, req, req->ifr_filter, out, ingre_config_mtu);
}

int gre_delete(iff_t *iff, iff_t **out) {
  in_tun_detach_shared(iff);
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  in_tun_iff_free(iff);
  *out = nullptr;
  return 0;
}

// Puts the stored outer header in front of one PDU; NULL (the packet
// released) when there is no room.
struct mbuf *lead(struct if_tunnel *t, struct mbuf *m, bool clear_df) {
  if ((m = m_prepend_room(m, t->tun_hdrlen, M_NOWAIT)) == nullptr) return nullptr;
  uint8_t *h = mtod(m, uint8_t *);
  memcpy(h, t->tun_hdr, t->tun_hdrlen);
  if (clear_df) h[kDfOctet] &= static_cast<uint8_t>(~kDfBit);
  m->m_nextpkt = nullptr;
  return m;
}

}  // namespace

const struct iso_link_procs iso_gre_linkprocs = {
    .ilp_procs =
        {
            .nhresolve = nullptr,
            .nhrequest = isogre_nhrequest,
            .rtrequest = iso_rtrequest,
            .moutput = nullptr,
            .ifarequest = iso_ifarequest,
            .nhfree = isogre_nhfree,
            .getrewrite = isogre_getrewrite,
            .mfilter = nullptr,
            .ifchange = iso_gre_ifchange,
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
        },
    .ilp_output = iso_gre_output,
    .ilp_sdl = nullptr,
};

int iso_gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  if (out != nullptr) *out = op == IFOP_CHANGE ? iff : nullptr;
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op != IFOP_DELETE && req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  switch (op) {
    case IFOP_ADD: return gre_add(ifl, req, out);
    case IFOP_CHANGE: return gre_change(ifl, iff, req, out);
    default: return gre_delete(iff, out);
  }
}

int iso_gre_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  return ingre_ifchange(iff, ifd_change, ifl_change);
}

int iso_gre_output(iff_t *iff, struct mbuf *m, const uint8_t *) {
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr || t->tun_down) {
    m_freem(m);
    return t == nullptr ? ENETDOWN : EHOSTDOWN;
  }
  uint8_t nlpid = 0;
  (void)m_copydata_nopanic(m, 0, 1, &nlpid);
  RAW_IF_OUT_IFL(m) = iff->iff_ifl->ifl_index;
  struct mbuf *list = nullptr;
  bool longer = iff->iff_mtu != TUN_NO_MTU && static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu;
  if (longer && nlpid == kNlpidClnp) {
    if (int e = clnp_fragment(m, 0, static_cast<int>(iff->iff_mtu), t->tun_hdrlen, t->tun_hdr, &list); e != 0) {
      t->tun_output_drops++;
      return e;
    }
  } else if ((list = lead(t, m, longer && (nlpid == kNlpidEsis || nlpid == kNlpidIsis))) == nullptr) {
    t->tun_output_drops++;
    return ENOBUFS;
  }
  return gre_ifoutput(iff->iff_ifl, list, htons(kProtoIso), kGreFamily, 0);
}

int isogre_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr || t->tun_down || iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_status & 0x3)) {
    m_freem(m);
    return ENETDOWN;
  }
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  return iso_gre_output(iff, m, nullptr);
}

int isogre_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                     uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  int e = in_tun_nhrequest(rtb, iff, type, index, tag_flag, tag, isogre_rnhoutput, out, tag_if_nhrequest_iso);
  if (e == 0 && iff->iff_own_nh != nullptr) {
    iff->iff_own_nh->rnh_af = AF_ISO;
    iff->iff_own_nh->rnh_flags |= 0x8;
  }
  return e;
}

void isogre_nhfree(rnh_t *nh) { in_tun_nhfree(nh, tag_gre_nhfree); }

int isogre_getrewrite(rnh_t *nh, int op, void **out) { return gre_rnh_getrewrite(nh, op, out, 254); }

void iso_gre_input(ifl_t *ifl, struct mbuf *m) {
  uint8_t nlpid = 0;
  bool iso = m_copydata_nopanic(m, 0, 1, &nlpid) == 0 &&
             (nlpid == kNlpidClnp || nlpid == kNlpidEsis || nlpid == kNlpidIsis) && iff_find(ifl, AF_ISO) != nullptr;
  // A packet the family does not keep comes out of the unit's input again.
  if (!iso) {
    ifl_uncount_input(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
    gre_input_noproto(ifl, m);
    return;
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  if (ifq_enqueue(&esisintrq, m) != 0) {
    ifl_uncount_input(ifl, len, 1);
    mtx_lock(&esisintrq.ifq_mtx);
    esisintrq.ifq_drops++;
    mtx_unlock(&esisintrq.ifq_mtx);
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_ISO);
}
