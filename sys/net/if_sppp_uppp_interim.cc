// interim: the user-space PPP, multilink and dialer layers are not built.
// A PPP unit stores its keepalive values and starts hard down; flag
// changes take it down but only the link-state report brings it up;
// control frames for the daemon are counted and dropped; control packets
// leave on the device behind FF 03 and the protocol; the MRU is the
// device MTU less the HDLC-like header; no unit is in a bundle and no
// dialer is dialing.

#include "net/if_sppp_uppp_interim.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

extern "C" {

uint32_t sppp_interim_daemon_drops;

__weak bool is_mp_ppp_ifl(ifl_t *ifl) {
  if (ifl == nullptr) return false;
  switch (ifl->ifl_encap) {
    case 6: case 7: case 12: case 55: case 63: return true;
    default: return false;
  }
}

__weak int uppp_ifl_add(ifd_t *, ifl_t *ifl, uint32_t, const struct sppp_ka_values *ka) {
  (void)sppp_ka_config_value(ifl, ka);
  return 0;
}
__weak int uppp_ifl_add_handle_tlvs(ifl_t *, struct iflconfig_req *) { return 0; }
__weak int uppp_ifl_change(ifl_t *, struct iflconfig_req *, uint32_t *) { return 0; }

__weak void uppp_ifl_change_flags(ifl_t *ifl, uint32_t flags, uint32_t *change) {
  if ((ifl->ifl_status ^ flags) & SPPP_ADMINDOWN) {
    ifl->ifl_status ^= SPPP_ADMINDOWN;
    *change |= 1;
  }
  if ((flags & SPPP_DOWN) && !(ifl->ifl_status & SPPP_DOWN)) {
    sppp_down(ifl, SPPP_DOWN);
    *change |= 1;
  }
}

__weak void uppp_ifl_delete(ifl_t *ifl) {
  sppp_delifl_from_list(ifl);
  sppp_down(ifl, SPPP_HARDDOWN);
}
__weak void uppp_ifl_cleanup(ifl_t *) {}

__weak void uppp_ifl_sendto_daemon(ifl_t *, struct mbuf *m) {
  sppp_interim_daemon_drops++;
  m_freem(m);
}

__weak void uppp_ifl_set_linkup(ifl_t *ifl, int up) {
  if (up)
    sppp_up(ifl, SPPP_LINKDOWN);
  else
    sppp_down(ifl, SPPP_LINKDOWN);
}

__weak int uppp_cp_send(ifl_t *ifl, uint16_t proto, uint8_t code, uint8_t id, uint16_t len, const void *data) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) return ENETDOWN;
  const int total = 8 + len;
  if (total > MHDRLEN) return EMSGSIZE;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  uint8_t *p = mtod(m, uint8_t *);
  const uint16_t cplen = static_cast<uint16_t>(4 + len);
  const uint8_t head[8] = {0xff, 0x03, uint8_t(proto >> 8), uint8_t(proto), code, id, uint8_t(cplen >> 8),
                           uint8_t(cplen)};
  memcpy(p, head, sizeof head);
  if (len != 0) memcpy(p + 8, data, len);
  m->m_len = m->m_pkthdr.len = total;
  m->m_flags |= SPPP_M_LINKCTL;
  m->m_pkthdr.pkt_word3 = ifl->ifl_index;
  return ifd->ifd_ops.output(ifd, m);
}

__weak uint32_t uppp_ifl_get_magicnum(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? pp->pp_magic : 0;
}
__weak bool uppp_ifl_keepalive_config(ifl_t *ifl, const struct sppp_ka_values *ka) {
  return sppp_ka_config_value(ifl, ka);
}
__weak int uppp_ifl_reset_ka(ifl_t *, ifd_t *, uint32_t) { return 0; }

__weak uint32_t uppp_get_mru(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp != nullptr && pp->pp_mru != 0) return pp->pp_mru;
  return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_mtu > 4 ? ifl->ifl_dev->ifd_mtu - 4 : 0;
}

__weak void ml_update_bundle_ka(ifl_t *) {}
__weak bool dialer_ifl_in_call_change(ifl_t *) { return false; }

}  // extern "C"
