// ISO over point-to-point ATM units: the family and its MTU (multipoint
// units are refused), output behind the unit's VC header and the LLC or
// PPP framing of its encapsulation (encapsulations 3, 4 and 26 carry no
// ISO and drop what they are given), and the sender's record of a received
// frame: the unit's VC header and the LLC octets.

#include "netiso/iso_link.h"

#include "net/if_atm.h"
#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_sppp.h"
#include "net/raw_if.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "netinet/in_atm.h"
#include "netinet/in_pseudo.h"
#include "netiso/iso_var.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kMultipoint = 0x40;
constexpr uint64_t kMtuSet = 0x800;
constexpr uint32_t kDevMtuChanged = 0x4;
constexpr uint8_t kEncapVcMuxPpp = 6, kEncapLlcPpp = 7, kEncapNoLlc = 55;
constexpr uint8_t kLlc[3] = {0xfe, 0xfe, 0x03};
const uint8_t kVcMuxPpp[2] = {0x00, 0x23};
const uint8_t kLlcPpp[6] = {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x23};

ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
uint32_t dev_mtu(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }
bool silent(uint8_t encap) { return encap == 3 || encap == 4 || encap == 26; }

// What follows the VC header in front of a PDU.
void framing(const ifl_t *ifl, const uint8_t **p, int *len) {
  if (ifl->ifl_encap == kEncapVcMuxPpp) *p = kVcMuxPpp, *len = sizeof kVcMuxPpp;
  else if (ifl->ifl_encap == kEncapLlcPpp) *p = kLlcPpp, *len = sizeof kLlcPpp;
  else *p = kLlc, *len = sizeof kLlc;
}

int vc_header(ifl_t *ifl, uint8_t *out) {
  int vh = in_atm_vc_hdr_len(ifl);
  memcpy(out, ifl->ifl_atm_vchdr, static_cast<size_t>(vh));
  if (vh > 2 && !atm_hdr_full(ifl->ifl_dev, ifl, 0)) memset(out + 2, 0, static_cast<size_t>(vh - 2));
  return vh;
}

uint32_t overhead(const ifl_t *ifl) {
  return ifl->ifl_encap == kEncapLlcPpp ? 6 : ifl->ifl_encap == kEncapVcMuxPpp ? 2 : 3;
}

int family_mtu(ifl_t *ifl, const struct iffconfig_req *req, const char *what, uint32_t *out) {
  uint64_t flags = in_pseudo::request_flags(req, 0);
  uint32_t dev = dev_mtu(ifl);
  uint32_t mtu = (flags & kMtuSet) ? req->ifr_mtu : dev == 4482 ? 4470 : (dev > 7 ? dev - 7 : 0);
  if (mtu + overhead(ifl) > dev) {
    kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d ifr=(%d + %d)\n",
             ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", what, static_cast<int>(dev),
             static_cast<int>(mtu), static_cast<int>(overhead(ifl)));
    return E2BIG;
  }
  *out = mtu;
  return 0;
}

int atm_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  *out = nullptr;
  if (ifl->ifl_status & kMultipoint) return ENODEV;
  uint32_t mtu = 0;
  if (int e = family_mtu(ifl, req, "add", &mtu); e != 0) return e;
  return iso_p2p_family_add(ifl, &iso_atm_linkprocs, mtu, req, filter, is_ppp_ifl(ifl), is_ppp_ifl(ifl), out);
}

int atm_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter) {
  bool tlvs = false;
  if (is_ppp_ifl(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &tlvs); e != 0) return e;
    if (uppp_update_word(req) & PPP_UPDATE_TLVS) {
      if (tlvs) iff_change(iff);
      return 0;
    }
  }
  uint32_t mtu = 0;
  if (int e = family_mtu(ifl, req, "change", &mtu); e != 0) return e;
  if (tlvs) iff_change(iff);
  return in_pseudo::family_store(iff, mtu, req, filter);
}

}  // namespace

const struct iso_link_procs iso_atm_linkprocs = ISO_NO_NH_LINKPROCS(iso_atm_ifchange, iso_atm_output, iso_atm_sdl);

int iso_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  struct iff_filter *filter = op != IFOP_DELETE && req != nullptr ? req->ifr_filter : nullptr;
  switch (op) {
    case IFOP_ADD: return atm_add(ifl, req, filter, out);
    case IFOP_CHANGE: *out = iff; return atm_change(ifl, iff, req, filter);
    case IFOP_DELETE: {
      int e = iso_p2p_family_delete(ifl, iff, is_ppp_ifl(ifl));
      *out = e == 0 ? nullptr : iff;
      return e;
    }
    default:
      if (out != nullptr) *out = nullptr;
      return EOPNOTSUPP;
  }
}

int iso_atm_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (!(ifd_change & kDevMtuChanged)) return 0;
  ifl_t *ifl = unit_of(iff);
  uint32_t over = static_cast<uint32_t>(in_atm_vc_hdr_len(ifl)) + overhead(ifl);
  iso_p2p_lower_mtu(iff, dev_mtu(ifl) > over ? dev_mtu(ifl) - over : 0);
  return 0;
}

int iso_atm_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = ifl->ifl_dev;
  if (silent(ifl->ifl_encap)) {
    m_freem(m);
    return 0;
  }
  uint8_t hdr[64];
  int hdrlen = 0;
  if (ifl->ifl_status & kMultipoint) {
    if (sdl == nullptr || sdl[ISO_SDL_ALEN] == 0 || ISO_SDL_DATA + sdl[ISO_SDL_NLEN] + sdl[ISO_SDL_ALEN] > 255 ||
        sdl[ISO_SDL_ALEN] > sizeof hdr) {
      m_freem(m);
      return EDESTADDRREQ;
    }
    hdrlen = sdl[ISO_SDL_ALEN];
    memcpy(hdr, sdl + ISO_SDL_DATA + sdl[ISO_SDL_NLEN], static_cast<size_t>(hdrlen));
  } else {
    hdrlen = vc_header(ifl, hdr);
    const uint8_t *tail = nullptr;
    int tlen = 0;
    framing(ifl, &tail, &tlen);
    memcpy(hdr + hdrlen, tail, static_cast<size_t>(tlen));
    hdrlen += tlen;
  }
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) {
    ifd->ifd_output_drops++;
    return ENOBUFS;
  }
  memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  int error = ifd_output(ifd, m);
  // The unit and its VC count what left; a VC the device does not know is
  // counted on the device.
  if (error == 0) atm_incr_local_output_stats(ifl, ifl->ifl_atm_cookie, bytes, 1);
  return error;
}

int iso_atm_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl) {
  ifl_t *ifl = unit_of(iff);
  memset(sdl, 0, ISO_SDL_LEN);
  sdl[0] = ISO_SDL_LEN;
  sdl[1] = ISO_SDL_AF_DAEMON;
  uint32_t unit = m->m_pkthdr.rcvif;
  memcpy(sdl + 4, &unit, sizeof unit);
  if (ifl->ifl_dev != nullptr) sdl[ISO_SDL_TYPE] = ifl->ifl_dev->ifd_media.ifd_link;
  int vh = vc_header(ifl, sdl + ISO_SDL_DATA);
  memcpy(sdl + ISO_SDL_DATA + vh, kLlc, sizeof kLlc);
  sdl[ISO_SDL_ALEN] = static_cast<uint8_t>(vh + 3);
  uint8_t e = ifl->ifl_encap;
  if (e == kEncapVcMuxPpp || e == kEncapLlcPpp || e == kEncapNoLlc) return 0;
  return m->m_pkthdr.len > 3 ? 3 : -1;
}
