// What the ISO link handlers share: the table of each family's handler,
// and for point-to-point links the family made (held down on the master
// engine and given its PPP options where the unit runs PPP) and removed
// (not while it has addresses; its one next hop dropped), the MTU lowered
// by a device change, and a PDU framed behind the link's header, each
// segment of a longer CLNP PDU behind its own.

#include "netiso/iso_link.h"

#include "net/if_family.h"
#include "net/if_sppp.h"
#include "net/raw_if.h"
#include "netinet/in_pseudo.h"
#include "netiso/clnp.h"
#include "nettag/tag_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {
constexpr uint64_t kHardDown = 0x4;
}  // namespace

const struct iso_link_procs *iso_link_procs_of(const iff_t *iff) {
  static const struct iso_link_procs *const kTables[] = {&iso_ether_linkprocs, &iso_lt_ether_linkprocs, &iso_fddi_linkprocs,
                                                         &iso_sppp_linkprocs, &iso_gre_linkprocs,
                                                         &iso_fr_linkprocs,   &iso_lt_fr_linkprocs,
                                                         &iso_atm_linkprocs,  &iso_mlppp_linkprocs,
                                                         &iso_mfr_linkprocs};
  if (iff == nullptr || iff->iff_procs == nullptr) return nullptr;
  for (const struct iso_link_procs *t : kTables)
    if (iff->iff_procs == &t->ilp_procs) return t;
  return nullptr;
}

uint32_t iso_sdl_unit(const uint8_t *sdl) {
  uint32_t u;
  memcpy(&u, sdl + 4, sizeof u);
  return u;
}

int iso_p2p_family_add(ifl_t *ifl, const struct iso_link_procs *procs, uint32_t mtu, struct iffconfig_req *req,
                       struct iff_filter *filter, bool ppp, bool harddown, iff_t **out) {
  *out = nullptr;
  iff_t *iff = nullptr;
  if (int e = in_pseudo::family_make(ifl, sizeof(iff_t), &procs->ilp_procs, mtu, req, filter, AF_ISO, &iff); e != 0)
    return e;
  if (harddown && !qrv_cap_p->replica) iff->iff_flags |= kHardDown;
  if (ppp) {
    if (int e = uppp_iff_add_handle_tlvs(ifl, iff, req); e != 0) {
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      return e;
    }
  }
  *out = iff;
  return 0;
}

int iso_p2p_family_delete(ifl_t *, iff_t *iff, bool ppp) {
  if (iff->iff_addrs != nullptr) return EISCONN;
  if (rnh_t *nh = iff->iff_own_nh) {
    iff->iff_own_nh = nullptr;
    if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
    tag_rnh_detach(nh->rnh_index);
    rnh_detach(nh);
  }
  if (ppp) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  return 0;
}

void iso_p2p_lower_mtu(iff_t *iff, uint32_t limit) {
  if (limit >= iff->iff_mtu) return;
  iff->iff_mtu = limit;
  iff_change(iff);
}

int iso_p2p_send(iff_t *iff, struct mbuf *m, const uint8_t *hdr, int hdrlen, uint32_t *bytes, uint32_t *packets) {
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  *bytes = *packets = 0;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  struct mbuf *list = nullptr;
  if (static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu) {
    if (int e = clnp_fragment(m, 0, static_cast<int>(iff->iff_mtu), hdrlen, hdr, &list); e != 0) return e;
    for (struct mbuf *s = list; s != nullptr; s = s->m_nextpkt) RAW_IF_OUT_IFL(s) = ifl->ifl_index;
  } else {
    if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) {
      ifd->ifd_output_drops++;
      return ENOBUFS;
    }
    if (hdrlen > 0) memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
    m->m_nextpkt = nullptr;
    list = m;
  }
  uint32_t b = 0, p = 0;
  for (struct mbuf *s = list; s != nullptr; s = s->m_nextpkt) {
    b += static_cast<uint32_t>(s->m_pkthdr.len);
    p++;
  }
  int error = clnp_flush(list, 0, reinterpret_cast<int (*)(void *, struct mbuf *)>(ifd_output), ifd);
  if (error == 0) {
    *bytes = b;
    *packets = p;
  }
  return error;
}
