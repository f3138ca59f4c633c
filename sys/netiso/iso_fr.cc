// ISO over point-to-point frame-relay units: the family (multipoint units
// are refused), its one next hop, the unit's Q.922 address header and the
// control octet 0x03 in front of every PDU (0xFE 0xFE between them on
// units of the Ethernet-type encapsulation), and the sender's record of a
// received frame, whose address header the ISO dispatch strips.

#include "netiso/iso_link.h"

#include "net/if_family.h"
#include "net/if_fr.h"
#include "net/if_lt.h"
#include "net/if_sppp.h"
#include "net/if_tree.h"
#include "netinet/in_pseudo.h"
#include "netiso/clnp.h"
#include "netiso/iso_var.h"
#include "nettag/tag_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kP2p = 0x10, kMultipoint = 0x40, kExtraHdr = 0x1000000;
constexpr uint32_t kDevMtuChanged = 0x4;
constexpr uint8_t kControl = 0x03;
constexpr uint8_t kLtMedia = 24;
constexpr int kMaxHdr = 4 + 2 + 1 + LT_PREFIX_LEN;

ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
bool is_lt(const ifl_t *ifl) { return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == kLtMedia; }
bool ether_type(const ifl_t *ifl) { return ifl->ifl_encap == FR_ENCAP_ETHER; }

uint32_t mtu_limit(const ifl_t *ifl) {
  uint32_t less = 4 + ((ifl->ifl_status & kExtraHdr) ? 2 : 0) + (ifl->ifl_encap == FR_ENCAP_PPP ? 2 : 0);
  uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  return dev > less ? dev - less : 0;
}

int request_mtu(const ifl_t *ifl, uint32_t requested, uint32_t *out) {
  uint32_t limit = mtu_limit(ifl);
  if (requested > limit) return E2BIG;
  *out = requested != 0 ? requested : limit;
  return 0;
}

// The point-to-point header: the unit's address octets (a logical tunnel
// computes its own), 0xFE 0xFE on Ethernet-type units, the control octet.
int p2p_header(ifl_t *ifl, uint8_t *hdr) {
  uint32_t dlci = fr_ifl_dlci(ifl);
  int n = dlci != 0 ? fr_dlci_addr_len(dlci) : 2;
  uint8_t addr[4];
  for (int i = 0; i < n; i++) addr[i] = static_cast<uint8_t>(dlci >> (8 * i));
  int at = 0;
  if (is_lt(ifl)) at = lt_ifl_l2hdr_compute(ifl, nullptr, addr, n, hdr);
  else {
    memcpy(hdr, addr, static_cast<size_t>(n));
    at = n;
  }
  if (ether_type(ifl)) {
    hdr[at++] = 0xfe;
    hdr[at++] = 0xfe;
  }
  hdr[at++] = kControl;
  return at;
}

int send(iff_t *iff, struct mbuf *m, const uint8_t *hdr, int hdrlen) {
  uint32_t bytes = 0, packets = 0;
  int error = iso_p2p_send(iff, m, hdr, hdrlen, &bytes, &packets);
  ifl_t *ifl = unit_of(iff);
  if (error == 0) fr_incr_local_output_stats(iff, ifl->ifl_dev, fr_ifl_dlci(ifl), bytes, packets);
  return error;
}

int fr_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  *out = nullptr;
  if (ifl->ifl_status & kMultipoint || !(ifl->ifl_status & kP2p)) return EDESTADDRREQ;
  if (iff_find(ifl, AF_ISO) != nullptr) return EISCONN;
  uint32_t mtu = 0;
  if (int e = request_mtu(ifl, req->ifr_mtu, &mtu); e != 0) return e;
  const struct iso_link_procs *procs = is_lt(ifl) ? &iso_lt_fr_linkprocs : &iso_fr_linkprocs;
  bool ppp = ifl->ifl_encap == FR_ENCAP_PPP;
  return iso_p2p_family_add(ifl, procs, mtu, req, filter, ppp, ppp, out);
}

int fr_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter) {
  bool tlvs = false;
  if (ifl->ifl_encap == FR_ENCAP_PPP) {
    if (int e = uppp_iff_change(ifl, iff, req, &tlvs); e != 0) return e;
    if (uppp_update_word(req) & PPP_UPDATE_TLVS) {
      if (tlvs) iff_change(iff);
      return 0;
    }
  }
  uint32_t mtu = 0;
  if (int e = request_mtu(ifl, req->ifr_mtu, &mtu); e != 0) return e;
  if (tlvs) iff_change(iff);
  return in_pseudo::family_store(iff, mtu, req, filter);
}

}  // namespace

#define ISO_FR_PROCS(change)                                                                                   \
  {                                                                                                            \
    .ilp_procs =                                                                                               \
        {                                                                                                      \
            .nhresolve = nullptr,                                                                              \
            .nhrequest = isoframe_nhrequest,                                                                   \
            .rtrequest = iso_rtrequest,                                                                        \
            .moutput = nullptr,                                                                                \
            .ifarequest = iso_ifarequest,                                                                      \
            .nhfree = isoframe_nhfree,                                                                         \
            .getrewrite = nullptr,                                                                             \
            .mfilter = nullptr,                                                                                \
            .ifchange = change,                                                                                \
            .stats = nullptr,                                                                                  \
            .spare = nullptr,                                                                                  \
            .output = nullptr,                                                                                 \
            .arpoutput = nullptr,                                                                              \
            .setrewrite = nullptr,                                                                             \
            .setlocal = nullptr,                                                                               \
            .arpoffset = nullptr,                                                                              \
            .driver_nh = nullptr,                                                                              \
            .getenaddr = nullptr,                                                                              \
            .getl2len = nullptr,                                                                               \
        },                                                                                                     \
    .ilp_output = iso_fr_output, .ilp_sdl = iso_fr_sdl,                                                        \
  }

const struct iso_link_procs iso_fr_linkprocs = ISO_FR_PROCS(iso_fr_ifchange);
const struct iso_link_procs iso_lt_fr_linkprocs = ISO_FR_PROCS(lt_iff_ifchange);

int iso_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  struct iff_filter *filter = op != IFOP_DELETE && req != nullptr ? req->ifr_filter : nullptr;
  switch (op) {
    case IFOP_ADD: return fr_add(ifl, req, filter, out);
    case IFOP_CHANGE: *out = iff; return fr_change(ifl, iff, req, filter);
    case IFOP_DELETE: {
      int e = iso_p2p_family_delete(ifl, iff, ifl->ifl_encap == FR_ENCAP_PPP);
      *out = e == 0 ? nullptr : iff;
      return e;
    }
    default:
      if (out != nullptr) *out = nullptr;
      return EOPNOTSUPP;
  }
}

int iso_fr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kDevMtuChanged)) return 0;
  iso_p2p_lower_mtu(iff, mtu_limit(unit_of(iff)));
  return 0;
}

int iso_fr_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl) {
  ifl_t *ifl = unit_of(iff);
  uint8_t hdr[kMaxHdr + 20];
  int hdrlen = 0;
  if (ifl->ifl_status & kP2p) {
    hdrlen = p2p_header(ifl, hdr);
  } else {
    bool usable = sdl != nullptr && ((sdl[1] == ISO_SDL_AF_LINK && sdl[ISO_SDL_ALEN] != 0) || sdl[1] == ISO_SDL_AF_DAEMON) &&
                  sdl[ISO_SDL_ALEN] <= sizeof hdr;
    if (!usable) {
      m_freem(m);
      return EDESTADDRREQ;
    }
    hdrlen = sdl[ISO_SDL_ALEN];
    memcpy(hdr, sdl + ISO_SDL_DATA + sdl[ISO_SDL_NLEN], static_cast<size_t>(hdrlen));
  }
  return send(iff, m, hdr, hdrlen);
}

int iso_frame_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || (ifd->ifd_status & 0x3) || (ifl->ifl_status & 0x3)) {
    m_freem(m);
    return ENETDOWN;
  }
  if (ifd->ifd_flags & IFDF_TXBLOCKED) {
    ifd->ifd_output_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  return iso_fr_output(iff, m, nullptr);
}

int isoframe_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *gateway, uint32_t index,
                       uint32_t, uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  ifl_t *ifl = unit_of(iff);
  if (type != RNH_UNICAST || gateway != nullptr || ifl == nullptr || !(ifl->ifl_status & kP2p)) return EOPNOTSUPP;
  if (tag_flag != 0) return EINVAL;
  if (iff->iff_own_nh == nullptr) {
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(index), ifl_is_private(ifl));
    if (nh == nullptr) return ENOMEM;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = iso_frame_rnhoutput;
    nh->rnh_iff = iff;
    nh->rnh_af = AF_ISO;
    nh->rnh_flags |= 0x8;
    nh->rnh_req_info = 1;
    nh->rnh_kflags |= RNHKF_IFNH;
    rnh_hold(nh);
    rnh_attach(nh);
    iff->iff_own_nh = nh;
  }
  *out = iff->iff_own_nh;
  return 0;
}

void isoframe_nhfree(rnh_t *nh) {
  if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_own_nh != nullptr && nh->rnh_iff->iff_own_nh != nh)
    panic("Assertion %s failed", "((isofr_iff_t *)(rnh->rnh_iff))->isofrf_nh == rnh");
  if (nh->rnh_iff != nullptr) nh->rnh_iff->iff_own_nh = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// The address of a received frame without its C/R, FECN, BECN and DE
// bits, the last octet's D/C rule applied, then the control octet.
int iso_fr_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl) {
  ifl_t *ifl = unit_of(iff);
  uint8_t h[8];
  int have = m->m_pkthdr.len < static_cast<int>(sizeof h) ? m->m_pkthdr.len : static_cast<int>(sizeof h);
  if (have < 3) return -1;
  m_copydata(m, 0, have, h);
  int n = (h[1] & 0x01) ? 2 : (h[2] & 0x01) ? 3 : 4;
  uint8_t addr[8];
  int len = 0;
  addr[len++] = static_cast<uint8_t>(h[0] & ~0x02);
  addr[len++] = static_cast<uint8_t>(h[1] & ~0x0e);
  bool et = ether_type(ifl);
  if (et) {
    addr[len++] = 0xfe;
    addr[len++] = 0xfe;
  }
  if (n == 3) addr[len++] = (h[2] & 0x02) ? h[2] : 0x01;
  if (n == 4) {
    addr[len++] = h[2];
    addr[len++] = (h[3] & 0x02) ? h[3] : 0x01;
  }
  addr[len++] = kControl;
  if (have < len + 1) return -1;
  memset(sdl, 0, ISO_SDL_LEN);
  sdl[0] = ISO_SDL_LEN;
  sdl[1] = ISO_SDL_AF_LINK;
  uint32_t unit = m->m_pkthdr.rcvif;
  memcpy(sdl + 4, &unit, sizeof unit);
  if (ifl->ifl_dev != nullptr) sdl[ISO_SDL_TYPE] = ifl->ifl_dev->ifd_media.ifd_link;
  sdl[ISO_SDL_ALEN] = static_cast<uint8_t>(len);
  memcpy(sdl + ISO_SDL_DATA, addr, static_cast<size_t>(len));
  return len;
}
