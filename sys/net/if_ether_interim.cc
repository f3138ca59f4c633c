// interim: the Ethernet link layer is not built yet. Received frames of the
// internal network (Ethertype 0x8850) go to the TNP input queue and every
// other frame is dropped; only the TNP family can be configured on an
// Ethernet unit; units carry no VLAN record. The 802.1Q tag insertion and
// removal are the layer's own.

#include "net/if_ether.h"

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {
inline uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }
}  // namespace

extern "C" void ether_input(struct mbuf *m) {
  if (m->m_pkthdr.len < ETHER_HDR_LEN || (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)) {
    if (m != nullptr) m_freem(m);
    return;
  }
  uint16_t type = be16(mtod(m, struct ether_header *)->ether_type);
  if (type == ETHERTYPE_VLAN && m->m_pkthdr.len >= ETHER_VLAN_HDR_LEN) {
    if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) return;
    uint16_t inner;
    memcpy(&inner, mtod(m, uint8_t *) + ETHER_HDR_LEN + 2, 2);
    type = be16(inner);
  }
  if (type != ETHERTYPE_TNP) {
    m_freem(m);
    return;
  }
  if (ifq_enqueue(&tnpintrq, m) != 0) {
    tnpintrq.ifq_drops++;
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_TNP);
}

extern "C" int ether_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req,
                               struct iff **out, struct iff_filter *filter) {
  if (req != nullptr && req->ifr_af != AF_TNP && (iff == nullptr || iff->iff_af != AF_TNP)) return EAFNOSUPPORT;
  return tnp_ether_iffconfig(ifl, iff, op, req, out, filter);
}

extern "C" struct mbuf *ether_header_to_ether_vlan_header(uint16_t tci, struct mbuf *m) {
  if ((m = m_prepend(m, ETHER_VLAN_ENCAP_LEN, M_NOWAIT)) == nullptr) return nullptr;
  m->m_pkthdr.len += ETHER_VLAN_ENCAP_LEN;
  if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) return nullptr;
  uint8_t *p = mtod(m, uint8_t *);
  memmove(p, p + ETHER_VLAN_ENCAP_LEN, 2 * ETHER_ADDR_LEN);
  uint16_t tag[2] = {be16(ETHERTYPE_VLAN), be16(tci)};
  memcpy(p + 2 * ETHER_ADDR_LEN, tag, sizeof tag);
  return m;
}

extern "C" struct mbuf *ether_vlan_header_to_ether_header(struct mbuf *m, uint16_t *tci) {
  if (m->m_pkthdr.len < ETHER_VLAN_HDR_LEN ||
      (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr)) {
    if (m != nullptr) m_freem(m);
    return nullptr;
  }
  uint8_t *p = mtod(m, uint8_t *);
  uint16_t tag[2];
  memcpy(tag, p + 2 * ETHER_ADDR_LEN, sizeof tag);
  if (be16(tag[0]) != ETHERTYPE_VLAN) {
    m_freem(m);
    return nullptr;
  }
  *tci = be16(tag[1]);
  memmove(p + ETHER_VLAN_ENCAP_LEN, p, 2 * ETHER_ADDR_LEN);
  m_adj(m, ETHER_VLAN_ENCAP_LEN);
  return m;
}

extern "C" const struct ether_vlan_rec *ether_ifl_vlan(const struct ifl *) { return nullptr; }
