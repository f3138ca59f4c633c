// interim: the Ethernet link layer is not built yet. Received frames of the
// internal network (Ethertype 0x8850) go to the TNP input queue, ARP frames
// to the ARP queue and IPv4 packets, their header removed, to IPv4 input;
// every other frame is dropped. Only the TNP and IPv4 families can be
// configured on an Ethernet unit. The 802.1Q tag insertion and removal are
// the layer's own.

#include "net/if_ether.h"

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/ip_recv.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"

namespace {
inline uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }
}  // namespace

namespace {
void enqueue(struct ifqueue *q, int isr, struct mbuf *m) {
  if (ifq_enqueue(q, m) != 0) {
    q->ifq_drops++;
    m_freem(m);
    return;
  }
  netisr_schedule(isr);
}
}  // namespace

extern "C" void ether_input(struct mbuf *m) {
  if (m->m_pkthdr.len < ETHER_HDR_LEN || (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)) {
    if (m != nullptr) m_freem(m);
    return;
  }
  uint16_t type = be16(mtod(m, struct ether_header *)->ether_type);
  int hdrlen = ETHER_HDR_LEN;
  if (type == ETHERTYPE_VLAN && m->m_pkthdr.len >= ETHER_VLAN_HDR_LEN) {
    if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) return;
    uint16_t inner;
    memcpy(&inner, mtod(m, uint8_t *) + ETHER_HDR_LEN + 2, 2);
    type = be16(inner);
    hdrlen = ETHER_VLAN_HDR_LEN;
  }
  switch (type) {
    case ETHERTYPE_TNP:
      enqueue(&tnpintrq, NETISR_TNP, m);
      return;
    case ETHERTYPE_ARP:
      // ARP strips the link header itself (its length is the family's).
      // Until ARP has set its queue up, its frames are dropped.
      if (!mtx_initialized(&arpintrq.ifq_mtx)) {
        arpintrq.ifq_drops++;
        m_freem(m);
        return;
      }
      enqueue(&arpintrq, NETISR_ARP, m);
      return;
    case ETHERTYPE_IP:
      m_adj(m, hdrlen);
      ip_recv_input(m);
      return;
    default:
      m_freem(m);
      return;
  }
}

extern "C" int ether_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req,
                               struct iff **out, struct iff_filter *filter) {
  unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af == AF_INET) return in_ether_iffconfig(ifl, iff, op, req, out, filter);
  if (af == AF_TNP) return tnp_ether_iffconfig(ifl, iff, op, req, out, filter);
  return EAFNOSUPPORT;
}

extern "C" int ether_iffinfo(struct iff *iff, void *buf) {
  if (iff->iff_af != AF_INET) return 0;
  return in_ether_iffinfo(IFOP_GET, iff, static_cast<struct ifd_devinfo_buf *>(buf));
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
