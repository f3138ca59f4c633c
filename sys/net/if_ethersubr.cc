// The Ethernet device kind. Attach turns a driver's device into an
// Ethernet device; ether_input is the road of every frame an Ethernet
// driver receives: it finds the unit that owns the frame, works out the
// type and the link-header length, diverts cross-connect, VPLS and IRB
// frames, and hands the rest by type to a protocol or an input queue.

#include "net/if_ethersubr.h"

#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_pred.h"
#include "net/if_unit.h"
#include "net/nh_request.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "net/rt_red.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_platform.h"
#include "nettag/tag_recv.h"
#include "nettnp/tnp.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_oam.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Zero in a packet's rcvif means that no unit has been named yet. find_unit then works the unit
// out from the frame, and unit_of_packet falls back to the control unit.
constexpr uint32_t kNullIfl = 0;
constexpr uint32_t kNullNh = 0;
constexpr uint32_t kUnitDown = 0x3;     // unit hard down or down
constexpr uint32_t kLtUnusable = 0x8;   // a logical-tunnel unit unusable for input
constexpr uint32_t kDevDown = 0x3;      // device hard down or down (status bits)
constexpr int kLlcMinFrame = 16;        // LLC frames must be longer than this
constexpr uint8_t kLlcEsis = 0xFE;
constexpr uint8_t kLlcUi = 3;

// Frees what is left of the packet (a failed pull-up left nothing).
int drop(struct mbuf *m, int result) {
  if (m != nullptr) m_freem(m);
  return result;
}

// Two separate words can take a device down: the status bits and the flag word. Either one is
// enough, so code that brings a device up has to clear both before ether_input takes frames again.
bool device_down(const ifd_t *ifd) {
  return (ifd->ifd_status & kDevDown) != 0 || (ifd->ifd_flags & IFDF_DOWNMASK) != 0;
}

bool unit_down(const ifl_t *ifl, uint32_t mask = kUnitDown) { return (ifl->ifl_status & mask) != 0; }

// Asks the per-family table by unit index instead of walking the unit's own family list. The range
// test comes first because af indexes iftable, and a family without a table counts as not
// configured.
bool has_family(const ifl_t *ifl, unsigned af) {
  uint32_t idx = ifl->ifl_index;
  return af < IF_NAF && iftable[af] != nullptr && itable32_lookup(iftable[af], &idx) != nullptr;
}

// The unit the packet header names, or the device's control unit.
ifl_t *unit_of_packet(ifd_t *ifd, const struct mbuf *m) {
  if (m->m_pkthdr.rcvif != kNullIfl) return ifl_lookup_index(m->m_pkthdr.rcvif);
  return ifl_find(ifd, ETHER_CONTROL_IFL);
}

ifl_t *first_unit(ifd_t *ifd) { return ifl_findnext(ifd, nullptr); }

// Takes the packet over in both outcomes: a queue that refuses it frees it here and counts a drop,
// and the result is still 0. Callers must not touch m afterwards, nor read 0 as proof of delivery.
int enqueue(struct ifqueue *q, int isr, struct mbuf *m) {
  netisr_schedule(isr);
  // A queue whose protocol has not set it up yet takes nothing.
  if (!mtx_initialized(&q->ifq_mtx) || ifq_enqueue(q, m) != 0) {
    q->ifq_drops++;
    m_freem(m);
  }
  return 0;
}

int unknown_protocol(ifd_t *ifd, struct mbuf *m) {
  ifd->ifd_input_noproto++;
  m_freem(m);
  return 0;
}

// What the unit-finding steps leave for the common steps.
struct frame {
  // A null ifl after find_unit means the frame is gone. drop() frees the packet but cannot clear
  // the caller's pointer, so the steps that drop with result 0 leave this field null to stop
  // ether_input.
  ifl_t *ifl = nullptr;
  ifl_t *irb = nullptr;  // the IRB unit the frame moves to
  uint16_t type = 0;
  int hlen = 0;
  bool bridge = false;  // a bridge-protocol frame
};

// Logical-tunnel devices: the encapsulation of the packet's unit fixes
// type and header length. -1: go on with the general steps.
int lt_frame(ifd_t *ifd, struct mbuf **mp, frame *f, bool implicit_vlan) {
  ifl_t *ifl = ifl_lookup_index((*mp)->m_pkthdr.rcvif);
  if (ifl == nullptr) {
    ifd->ifd_input_noifl++;
    return drop(*mp, ENETDOWN);
  }
  if (unit_down(ifl, kUnitDown | kLtUnusable)) return drop(*mp, ENETDOWN);
  // Offset of the type field, right behind the two MAC addresses and any tag. An offset of 12 is
  // an untagged frame with a 14-byte header; 16 is a single-tagged one with an 18-byte header.
  int at;
  switch (ifl->ifl_encap) {
    case ETHER_ENCAP_DEFAULT:
    case ETHER_ENCAP_CCC_PORT:
    case ETHER_ENCAP_TCC_PORT:
      at = 12;
      break;
    case ETHER_ENCAP_LT_57:
    case ETHER_ENCAP_CCC:
    case ETHER_ENCAP_TCC_VLAN:
      at = 16;
      break;
    case ETHER_ENCAP_VPLS_PORT:
      if (implicit_vlan) return -1;
      at = 12;
      break;
    case ETHER_ENCAP_VPLS_VLAN:
      if (implicit_vlan) return -1;
      at = 16;
      break;
    default:
      return drop(*mp, 0);
  }
  // The unit is stored after this test, so a frame too short for its encapsulation leaves f->ifl
  // null and ether_input stops there.
  if (!m_contiguous(mp, at + 2)) return drop(*mp, 0);
  f->ifl = ifl;
  f->type = m_be16(*mp, at);
  f->hlen = at + 2;
  return 0;
}

// Step 9a: the packet header names the unit.
int indexed_frame(ifd_t *ifd, struct mbuf **mp, frame *f, bool implicit_vlan) {
  ifl_t *ifl = ifl_lookup_index((*mp)->m_pkthdr.rcvif);
  if (ifl == nullptr) {
    ifd->ifd_input_noifl++;
    return drop(*mp, ENETDOWN);
  }
  if (unit_down(ifl)) return drop(*mp, 0);
  f->ifl = ifl;
  f->hlen = 0;
  // With implicit VLANs the bridge domain, not the unit, tells how many tags the frame carries.
  // hlen was zeroed above, so it still reads 0 if the domain gave no length, and the tests below
  // then decide. The swap returns 0 when its pull-up lost the packet, hence the immediate return
  // without a drop.
  if (!f->bridge && implicit_vlan && iff_find(ifl, AF_VPLS) != nullptr &&
      ether_vpls_pkt_extract_etype_hlen(*mp, &f->type, &f->hlen) == 0) {
    if (ether_irb_ifl_swap(ifl, mp, f->type, f->hlen, &f->irb) == 0) return ENETDOWN;
  }
  if (f->hlen != 0) return 0;
  // A value in this range is an 802.3 length and not a type, so no tag can follow it and the plain
  // header length applies.
  if (f->type <= ETHER_MAX_8023_LEN) {
    f->hlen = ETHER_HDR_LEN;
    return 0;
  }
  // The tag count comes from the unit's configuration, not from the frame. One tag puts the real
  // type at offset 16, two tags put it at 20. The contiguity test has to come before each read,
  // since m_be16 works on the bytes of the first buffer.
  switch (ether_ifl_vlan_tags(ifl)) {
    case 1:
      if (!m_contiguous(mp, ETHER_VLAN_HDR_LEN)) return drop(*mp, 0);
      f->type = m_be16(*mp, 16);
      f->hlen = ETHER_VLAN_HDR_LEN;
      break;
    case 2:
      if (!m_contiguous(mp, ETHER_VLAN2_HDR_LEN)) return drop(*mp, 0);
      f->type = m_be16(*mp, 20);
      f->hlen = ETHER_VLAN2_HDR_LEN;
      break;
    default:
      f->hlen = ETHER_HDR_LEN;
      break;
  }
  return 0;
}

// Steps 9b and 9c: the VLAN tree of a tagged device finds the unit.
int tagged_frame(ifd_t *ifd, struct mbuf **mp, frame *f, int tags) {
  // Finds the unit of a frame that arrived without one. An unknown VLAN, a wrong tag protocol and
  // a frame too short for its tags all count as "no unit" and end in ENETDOWN.
  const int hlen = tags == 1 ? ETHER_VLAN_HDR_LEN : ETHER_VLAN2_HDR_LEN;
  if (!m_contiguous(mp, hlen)) {
    ifd->ifd_input_noifl++;
    return drop(*mp, ENETDOWN);
  }
  const struct mbuf *m = *mp;
  // The mask removes the priority and drop-eligible bits and leaves the 12-bit VLAN number.
  // Without it, two frames of one VLAN with different priorities would give different keys.
  const uint32_t outer = m_be16(m, 14) & 0xFFF;
  const uint32_t inner = tags == 1 ? ETHER_VLAN_NOINNER : m_be16(m, 18) & 0xFFFu;
  // The inner VLAN fills the high half and the outer one the low half: outer 100 and inner 200
  // give 0x00C80064. Nodes in the device's tree must be keyed the same way, or the search misses
  // them.
  const uint32_t key = inner << 16 | outer;
  const struct vlan_node *n = ether_vlan_search(ifd->ifd_vlan_tree, key);
  // Finding the key is not enough: the tag protocol on the wire must equal the one recorded for
  // the unit. A single-tag match compares the low half of the node's key, while a double-tag match
  // needs the whole key and the second protocol as well.
  bool match = n != nullptr && n->vn_ifl != nullptr && n->vn_rec.evr_tpid == m_be16(m, 12);
  if (match && tags == 1) match = (n->vn_vid & 0xFFFF) == outer;
  if (match && tags == 2) match = n->vn_vid == key && n->vn_rec.evr_tpid2 == m_be16(m, 16);
  if (!match) {
    ifd->ifd_input_noifl++;
    return drop(*mp, ENETDOWN);
  }
  f->ifl = n->vn_ifl;
  // The type is the last two bytes of the header, so the offset is 16 for a header of 18 bytes and
  // 20 for one of 22.
  f->type = m_be16(m, hlen - 2);
  f->hlen = hlen;
  return 0;
}

// Steps 5 to 9: the unit, type and header length of the frame.
int find_unit(ifd_t *ifd, struct mbuf **mp, frame *f, bool implicit_vlan) {
  if (ifd->ifd_media.ifd_link == ETHER_LINK_LT) {
    // A result of 0 or more is final, whether the frame was accepted or dropped. Just -1 falls
    // through to the general steps, and lt_frame returns it before touching the packet.
    int r = lt_frame(ifd, mp, f, implicit_vlan);
    if (r >= 0) return r;
  }
  f->type = m_be16(*mp, 12);
  const auto *eh = mtod(*mp, const struct ether_header *);
  f->bridge = is_packet_stp_bpdu(eh, f->type) || is_packet_l2pt_bpdu(eh, f->type);
  const bool member = ifd->ifd_bundle != nullptr;

  // The type read at offset 12 shows an untagged frame on a device that expects one tag. It has no
  // VLAN to search for, so it must be caught before tagged_frame, which would count it as having
  // no unit.
  if (f->type == ETHERTYPE_SLOW && ifd->ifd_l2hdr_len == ETHER_VLAN_HDR_LEN) {
    ifl_t *ifl = unit_of_packet(ifd, *mp);
    if (ifl == nullptr || !m_contiguous(mp, ETHER_HDR_LEN + 1)) return drop(*mp, 0);
    // The byte behind the header is the slow-protocols subtype. A device outside a bundle takes
    // the OAM subtype and drops the others; a bundle member takes them all.
    if (mtod(*mp, const uint8_t *)[ETHER_HDR_LEN] != ETHER_SLOW_OAM && !member) return drop(*mp, 0);
    f->ifl = ifl;
    f->hlen = ETHER_HDR_LEN;
    return 0;
  }
  // Slow-protocol frames inside a reserved VLAN, on bundle members whose port type asks for it.
  // The type is rewritten to the inner one so that dispatch sends the frame to the slow-protocols
  // input. The contiguity test stands before the read at offset 16 because && evaluates left to
  // right.
  if (f->type == ETHERTYPE_VLAN && member && ifd->ifd_porttype == ETHER_PORT_LACP_TAGGED &&
      ifd->ifd_l2hdr_len == ETHER_VLAN_HDR_LEN && m_contiguous(mp, ETHER_VLAN_HDR_LEN) &&
      m_be16(*mp, 16) == ETHERTYPE_SLOW) {
    ifl_t *ifl = first_unit(ifd);
    if (ifl == nullptr || (m_be16(*mp, 14) & 0xFFF) != ETHER_LACP_VLAN) return drop(*mp, 0);
    f->ifl = ifl;
    f->type = ETHERTYPE_SLOW;
    f->hlen = ETHER_VLAN_HDR_LEN;
    return 0;
  }
  if (*mp == nullptr) return 0;  // the pull-up above failed
  // A unit named by the driver wins over the VLAN tree. The two special cases above come earlier
  // because they pick their unit by their own rules.
  if ((*mp)->m_pkthdr.rcvif != kNullIfl) return indexed_frame(ifd, mp, f, implicit_vlan);
  if (ifd->ifd_l2hdr_len == ETHER_VLAN_HDR_LEN) return tagged_frame(ifd, mp, f, 1);
  if (ifd->ifd_l2hdr_len == ETHER_VLAN2_HDR_LEN) return tagged_frame(ifd, mp, f, 2);
  // An untagged device gives every remaining frame to its first unit. A VLAN-tagged frame on such
  // a device, or a header length that matches none of the three, ends as an input error below.
  if (f->type != ETHERTYPE_VLAN && ifd->ifd_l2hdr_len == ETHER_HDR_LEN) {
    f->ifl = first_unit(ifd);
    if (f->ifl == nullptr) return drop(*mp, 0);
    f->hlen = ETHER_HDR_LEN;
    return 0;
  }
  ifd->ifd_input_errors++;
  return drop(*mp, 0);
}

void count_input(ifl_t *ifl, const struct mbuf *m) {
  // The byte count is a 64-bit value at offset 0 of the statistics block and the packet count one
  // at offset 16. memcpy is used because the block is addressed as bytes and need not be aligned
  // for 64-bit access. Units without a block are not counted.
  if (ifl->ifl_stats == nullptr) return;
  uint64_t v;
  memcpy(&v, ifl->ifl_stats, sizeof v);
  v += static_cast<uint64_t>(m->m_pkthdr.len);
  memcpy(ifl->ifl_stats, &v, sizeof v);
  memcpy(&v, ifl->ifl_stats + 16, sizeof v);
  v += 1;
  memcpy(ifl->ifl_stats + 16, &v, sizeof v);
}

// Step 11: -1 when the frame is not diverted.
int divert(ifd_t *ifd, ifl_t *ifl, struct mbuf **mp, const frame &f) {
  // A result of 0 or more means the frame has left this path and ether_input returns it.
  // Slow-protocol frames stay on the local path for the port and VLAN cross-connects, so link
  // control keeps working there; the first case hands over everything.
  switch (ifl->ifl_encap) {
    case ETHER_ENCAP_CCC:
      return ccc_ether_input(ifl, *mp);
    case ETHER_ENCAP_CCC_PORT:
    case ETHER_ENCAP_CCC_72:
    case ETHER_ENCAP_CCC_VLAN:
      if (f.type != ETHERTYPE_SLOW) return ccc_ether_input(ifl, *mp);
      return -1;
    case ETHER_ENCAP_TCC_PORT:
    case ETHER_ENCAP_TCC_VLAN:
    case ETHER_ENCAP_TCC_47:
      if (f.type != ETHERTYPE_SLOW) return tcc_ether_input(ifl, *mp);
      return -1;
    default:
      break;
  }
  const bool vpls = ifl->ifl_encap == ETHER_ENCAP_VPLS_PORT || ifl->ifl_encap == ETHER_ENCAP_VPLS_VLAN ||
                    ifl->ifl_encap == ETHER_ENCAP_VPLS_51 || ifd->ifd_media.ifd_link == ETHER_LINK_LSI ||
                    ifd->ifd_media.ifd_link == ETHER_LINK_VPLS;
  if (vpls && !f.bridge && f.type != ETHERTYPE_SLOW && f.type != ETHERTYPE_CFM) {
    // A result of 0 here means there is no packet left to go on with. Any other result lets the
    // frame continue, with mp possibly pointing at a different buffer, which is why it is passed
    // by address.
    if (vpls_ether_input(ifl, mp, f.irb != nullptr) == 0) return ENETDOWN;
  }
  return -1;
}

// Step 12: the frame moves to the IRB unit, which remembers the layer-2
// unit in tag 32.
int irb_handover(struct mbuf *m, ifl_t *l2, ifl_t *irb) {
  // An existing tag is reused, so a packet holds one record of its layer-2 unit. The index must be
  // copied before rcvif is overwritten with the IRB unit, or the receiving side could not tell
  // where the frame came in.
  struct m_tag *t = m_tag_locate(m, 0, MTAG_IRB_L2IFL, nullptr);
  if (t == nullptr) {
    t = m_tag_alloc(0, MTAG_IRB_L2IFL, MTAG_IRB_L2IFL_LEN, M_NOWAIT);
    if (t == nullptr) return drop(m, ENETDOWN);
    memset(t + 1, 0, MTAG_IRB_L2IFL_LEN);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
  }
  memcpy(t + 1, &l2->ifl_index, sizeof l2->ifl_index);
  m->m_pkthdr.rcvif = irb->ifl_index;
  return 0;
}

// IGMP from 0.0.0.0 keeps its source MAC in tag 54.
void tag_igmp_from_nowhere(struct mbuf **mp, int hlen) {
  // The 20 bytes are the fixed IPv4 header: version in byte 0, protocol in byte 9 (2 is IGMP) and
  // source address from byte 12. This has to run while the link header is still in front, because
  // the MAC address is read from it.
  if (!m_contiguous(mp, hlen + 20)) return;
  const uint8_t *ip = mtod(*mp, const uint8_t *) + hlen;
  uint32_t src;
  memcpy(&src, ip + 12, 4);
  if ((ip[0] >> 4) == 4 && ip[9] == 2 && src == 0) ether_tag_src_mac_addr(*mp);
}

// MLD (ICMPv6 behind a hop-by-hop header) from :: likewise.
void tag_mld_from_nowhere(struct mbuf **mp, int hlen) {
  // The 41 bytes are the 40-byte IPv6 header and the first byte of the hop-by-hop header. Next
  // header 0 at byte 6 announces the hop-by-hop header, whose own first byte, 58, names ICMPv6.
  if (!m_contiguous(mp, hlen + 41)) return;
  const uint8_t *ip6 = mtod(*mp, const uint8_t *) + hlen;
  static constexpr uint8_t kUnspec[16] = {};
  if (ip6[6] == 0 && memcmp(ip6 + 8, kUnspec, 16) == 0 && ip6[40] == 58) ether_tag_src_mac_addr(*mp);
}

int llc_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m, int hlen) {
  // A 14-byte header and three LLC bytes make 17, the smallest length that passes here. Longer
  // link headers are covered by the contiguity test below, which asks for hlen + 3 bytes.
  if (m->m_pkthdr.len <= kLlcMinFrame) return drop(m, 0);
  if (!m_contiguous(&m, hlen + 3)) return drop(m, 0);
  const uint8_t *llc = mtod(m, const uint8_t *) + hlen;
  if (llc[0] == kLlcEsis) {
    if (!has_family(ifl, AF_ISO) || llc[2] != kLlcUi || llc[1] != kLlcEsis) return unknown_protocol(ifd, m);
    return enqueue(&esisintrq, NETISR_ISO, m);
  }
  if ((llc[0] & 0x3) == 0) return enqueue(&sna_intrq, NETISR_SNA, m);
  return unknown_protocol(ifd, m);
}

// Step 14.
int dispatch(ifd_t *ifd, ifl_t *ifl, struct mbuf *m, const frame &f) {
  // Protocols differ in what they expect. IPv4, IPv6 and MPLS get the packet with its link header
  // stripped; ARP, TNP, LLC and the control protocols get it with the header on. Each branch hands
  // the packet on or frees it.
  const int hlen = f.hlen;
  switch (f.type) {
    case ETHERTYPE_SLOW:
      i802_3_slow_recv_input(m);
      return 0;
    case ETHERTYPE_ARP:
      if (!has_family(ifl, AF_INET)) return unknown_protocol(ifd, m);
      return enqueue(&arpintrq, NETISR_ARP, m);
    case ETHERTYPE_IP:
      if (!has_family(ifl, AF_INET)) return unknown_protocol(ifd, m);
      tag_igmp_from_nowhere(&m, hlen);
      // A contiguity test inside the tagging step can lose the packet, which shows as a null m.
      // The frame must not be used, or freed a second time, after that.
      if (m == nullptr) return 0;
      if (!m_contiguous(&m, hlen)) return drop(m, 0);
      ether_strip_header(m, hlen);
      ip_recv_input(m);
      return 0;
    case ETHERTYPE_IPV6:
      if (!has_family(ifl, AF_INET6)) return unknown_protocol(ifd, m);
      tag_mld_from_nowhere(&m, hlen);
      if (m == nullptr) return 0;
      if (!m_contiguous(&m, hlen)) return drop(m, 0);
      ether_strip_header(m, hlen);
      ip6_recv_input(m);
      return 0;
    case ETHERTYPE_MPLS:
      // The unicast MPLS type with a group destination address is contradictory and is dropped.
      // M_MCAST was set in ether_input from the first address byte, while the link header was
      // still there.
      if ((m->m_flags & M_MCAST) != 0) return drop(m, 0);
      [[fallthrough]];
    case ETHERTYPE_MPLS_MCAST:
      if (!m_contiguous(&m, hlen)) return drop(m, 0);
      ether_strip_header(m, hlen);
      tag_recv_input(m);
      return 0;
    case ETHERTYPE_TNP_FRAME:
      if (!has_family(ifl, AF_TNP)) return unknown_protocol(ifd, m);
      // The next-hop field, zeroed earlier by ether_input, carries the link-header length to the
      // TNP input, since the header stays on the packet and may be 14, 18 or 22 bytes long.
      m->m_pkthdr.nh_idx = static_cast<nh_idx_t>(hlen);
      return enqueue(&tnpintrq, NETISR_TNP, m);
    case ETHERTYPE_PPPOE_DISC:
      pppoe_control_input(ifl, m);
      return 0;
    case ETHERTYPE_SNA:
      sna_recv_input(ifl, m);
      return 0;
    case ETHERTYPE_CFM:
      if (ethoam_cfm_recv_input(&m, hlen) != 0) return 0;
      if (m == nullptr) return 0;
      return enqueue(&ethoam_cfm_intrq, NETISR_ETHOAMCFM, m);
    default:
      if (f.type <= ETHER_MAX_8023_LEN || f.type == ETHERTYPE_JUMBO_LLC) return llc_input(ifd, ifl, m, hlen);
      return unknown_protocol(ifd, m);
  }
}

}  // namespace

extern "C" void ether_strip_header(struct mbuf *m, int hlen) {
  // The quick path moves the start of the first buffer forward and keeps the three length fields
  // in step. When the header fills or outgrows the first buffer, m_adj does the work across the
  // chain.
  if (m->m_len > hlen) {
    m->m_data += hlen;
    m->m_len -= hlen;
    m->m_pkthdr.len -= hlen;
  } else {
    m_adj(m, hlen);
  }
}

extern "C" bool ether_cluster_shortage(void) {
  return nmbclusters - static_cast<int>(mbstat.ms_clusters) < m_ncl_sys_thresh_low;
}

extern "C" int is_packet_stp_bpdu(const struct ether_header *, uint16_t) { return 0; }
extern "C" int is_packet_l2pt_bpdu(const struct ether_header *, uint16_t) { return 0; }
extern "C" int check_packet_is_bpdu(const struct ether_header *, uint16_t) { return 0; }

// Takes the packet over in every case; the caller must not use or free it afterwards. A result of
// 0 does not mean delivery, since a down device and a malformed frame also give 0.
extern "C" int ether_input(ifd_t *ifd, struct mbuf *m) {
  // 1. A down device takes nothing.
  if (device_down(ifd)) return drop(m, 0);
  if (m->m_pkthdr.len < ETHER_HDR_LEN || !m_contiguous(&m, ETHER_HDR_LEN)) {
    ifd->ifd_input_errors++;
    return drop(m, 0);
  }
  // 2. VLAN auto-configuration frames go to their queue.
  if (m_tag_locate(m, 0, MTAG_AUTOCONF, nullptr) != nullptr ||
      m_tag_locate(m, 0, MTAG_AUTOCONF_DEMUX, nullptr) != nullptr) {
    ifl_t *ifl = unit_of_packet(ifd, m);
    if (ifl == nullptr) return drop(m, 0);
    return autoconf_input(ifd, ifl, m);
  }
  // 4-9. The unit, type and header length.
  const bool implicit_vlan = if_pfe_platform_supports_implicit_vlan() != 0;
  frame f;
  // All three tests are needed. A nonzero result is an error, a null m is a lost pull-up, and a
  // null unit marks a frame that was freed with result 0 while m still holds its old address.
  if (int r = find_unit(ifd, &m, &f, implicit_vlan); r != 0 || m == nullptr || f.ifl == nullptr) return r;
  ifl_t *ifl = f.ifl;

  // 10. Unit state and accounting.
  if (unit_down(ifl)) return drop(m, 0);
  // These fields are filled before any handover because later stages rely on them: the group flag
  // is read for MPLS, and rcvif tells the protocols which unit received the frame. Counting here
  // includes frames that step 11 diverts, and counts their full length with the link header.
  m->m_pkthdr.nh_idx = kNullNh;
  if ((mtod(m, const uint8_t *)[0] & 1) != 0) m->m_flags |= M_MCAST;
  m->m_pkthdr.rcvif = ifl->ifl_index;
  count_input(ifl, m);

  // 11. Cross-connect and VPLS units.
  if (int r = divert(ifd, ifl, &m, f); r >= 0) return r;

  // 12. IRB.
  if (f.irb != nullptr) {
    // From here on the IRB unit stands for the frame, so dispatch checks the families configured
    // on it and not on the layer-2 unit. The input counters above have already gone to the layer-2
    // unit.
    if (int r = irb_handover(m, ifl, f.irb); r != 0) return r;
    ifl = f.irb;
  }

  // 13. Only the internal network, 802.3 and LLC jumbo frames pass a
  // cluster shortage.
  if (f.type > ETHER_MAX_8023_LEN && f.type != ETHERTYPE_JUMBO_LLC && f.type != ETHERTYPE_TNP_FRAME &&
      ether_cluster_shortage()) {
    mbstat.ms_clshortdrops++;
    mb_reclaim_soon();
    return drop(m, 0);
  }
  // 14-15.
  return dispatch(ifd, ifl, m, f);
}

// Returns 2 when the packet belongs to no known bridge domain, otherwise 0. A 0 does not promise a
// length: without VLAN data, with a short first buffer or with an unexpected tag count, *hlen
// stays as the caller set it. Callers must therefore preset it to 0 and test it.
extern "C" int ether_vpls_pkt_extract_etype_hlen(struct mbuf *m, uint16_t *type, int *hlen) {
  const struct bridge_domain *bd = nullptr;
  if (ifl_t *l3 = irb_get_l3ifl_from_mbuf(m); l3 != nullptr) bd = irb_ifl_get_bd(l3);
  if (bd == nullptr) {
    if (struct m_tag *t = m_tag_locate(m, 0, MTAG_BD_INDEX, nullptr); t != nullptr) {
      uint16_t idx;
      memcpy(&idx, t + 1, sizeof idx);
      bd = bd_lookup_index(idx);
    }
  }
  if (bd == nullptr) return 2;
  int tags = 0;
  if (bd_get_bridge_vtag(bd, &tags) == nullptr) return 0;
  switch (tags) {
    case 0:
      *hlen = ETHER_HDR_LEN;
      break;
    case 1:
      if (m->m_len < ETHER_VLAN_HDR_LEN) return 0;
      *type = m_be16(m, 16);
      *hlen = ETHER_VLAN_HDR_LEN;
      break;
    case 2:
      if (m->m_len < ETHER_VLAN2_HDR_LEN) return 0;
      *type = m_be16(m, 20);
      *hlen = ETHER_VLAN2_HDR_LEN;
      break;
    default:
      break;
  }
  return 0;
}

// A result of 0 means the pull-up lost the packet; 1 means it is still there. Whether it moves to
// the IRB unit is told by *l3ifl alone, which is set for IP and ARP types, for frames addressed to
// the IRB device's MAC, and for ES-IS frames on a VPLS unit.
extern "C" int ether_irb_ifl_swap(ifl_t *l2ifl, struct mbuf **mp, uint16_t type, int hlen, ifl_t **l3ifl) {
  *l3ifl = nullptr;
  ifl_t *irb = irb_get_l3ifl_from_mbuf(*mp);
  if (irb == nullptr) return 1;
  if ((*mp)->m_len < ETHER_VLAN_HDR_LEN && (*mp = m_pullup(*mp, ETHER_VLAN_HDR_LEN)) == nullptr) return 0;
  const uint8_t *p = mtod(*mp, const uint8_t *);
  bool to_irb = type == ETHERTYPE_IP || type == ETHERTYPE_ARP || type == ETHERTYPE_IPV6;
  const ifd_t *dev = irb->ifl_dev;
  if (!to_irb && dev != nullptr && dev->ifd_addrs[0] != nullptr) {
    const auto *sdl = reinterpret_cast<const uint8_t *>(dev->ifd_addrs[0]);
    // The MAC address follows the 12 fixed bytes and the name of the link-level address, whose
    // length is in byte 9. With the empty name that fill_sdl writes, it starts at byte 12.
    to_irb = memcmp(p, sdl + 12 + sdl[9], ETHER_ADDR_LEN) == 0;
  }
  if (!to_irb && hlen != 0 && (type <= ETHER_MAX_8023_LEN || type == ETHERTYPE_JUMBO_LLC) &&
      iff_find(l2ifl, AF_VPLS) != nullptr && (*mp)->m_len >= hlen + 3) {
    to_irb = p[hlen] == kLlcEsis && p[hlen + 1] == kLlcEsis && p[hlen + 2] == kLlcUi;
  }
  if (to_irb) *l3ifl = irb;
  return 1;
}

// Call this before the link header is stripped, since it reads the source address at bytes 6 to 11
// of the frame. The tag is a help and not a condition: if no memory is free, the packet goes on
// without it.
extern "C" void ether_tag_src_mac_addr(struct mbuf *m) {
  struct m_tag *t = m_tag_alloc(0, MTAG_SRC_MAC, ETHER_ADDR_LEN, M_NOWAIT);
  if (t == nullptr) return;
  memcpy(t + 1, mtod(m, const uint8_t *) + ETHER_ADDR_LEN, ETHER_ADDR_LEN);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}

extern "C" bool ether_vt_lsi_absorb_packet(ifl_t *ifl, struct mbuf *m) {
  if (irb_get_l3ifl_from_mbuf(m) != nullptr) return true;
  return iff_find(ifl, AF_VPLS) != nullptr && if_pfe_platform_supports_implicit_vlan() != 0;
}

namespace {

void ether_input_op(ifd_t *ifd, struct mbuf *m) { (void)ether_input(ifd, m); }

int ether_iffconfig_op(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  return ether_iffconfig(ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

// Writes the fixed part of a link-level address and leaves the bytes from 12 on alone. The MAC
// address that the driver stored there before attaching therefore survives.
void fill_sdl(uint8_t *r, uint32_t index) {
  r[0] = ETHER_SDL_LEN;
  r[1] = ETHER_SDL_FAMILY;
  r[2] = 0;
  memcpy(r + 4, &index, sizeof index);
  r[8] = ETHER_SDL_TYPE;
  r[9] = 0;
  r[10] = ETHER_ADDR_LEN;
  r[11] = 0;
}

}  // namespace

// The ifd must be the start of a struct ether_ifd, because the Ethernet fields are reached by a
// cast. The driver must have put its MAC address at ed_hwaddr + 12 beforehand. Header length, MTU,
// speed and the five operations are overwritten here, so device-specific values have to be set
// afterwards.
extern "C" int ether_ifattach(ifd_t *ifd) {
  auto *ed = reinterpret_cast<struct ether_ifd *>(ifd);
  ifd->ifd_media.ifm_class = ETHER_MEDIA_CLASS;
  ifd->ifd_media.ifd_link = ETHER_LINK_KIND;
  ed->ed_iftype = ETHER_IFTYPE;
  ifd->ifd_l2hdr_len = ETHER_HDR_LEN;
  ifd->ifd_mtu = ETHER_MTU_DEFAULT;

  ifd->ifd_ops.input = ether_input_op;
  ifd->ifd_ops.iflconfig = ether_iflconfig;
  ifd->ifd_ops.iffconfig = ether_iffconfig_op;
  ifd->ifd_ops.iflpointchange = ether_iflpointchange;
  ifd->ifd_ops.iffpointchange = ether_iffpointchange;

  fill_sdl(ed->ed_hwaddr, 0);
  memcpy(ed->ed_curaddr, ed->ed_hwaddr, ETHER_SDL_LEN);
  ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(ed->ed_hwaddr);
  ifd->ifd_addrs[1] = reinterpret_cast<struct sockaddr *>(ed->ed_curaddr);
  ifd->ifd_addrs[2] = nullptr;
  ed->ed_speed = 0;

  ed->ed_802_filters = i802_mac_filter_alloc();
  const uint8_t *mac = ed->ed_hwaddr + 12;
  // The low bit of the first MAC byte marks a group address, which cannot be a station's own: 0x01
  // fails, 0x02 passes. A missing filter list or a failed first entry is just as fatal, so an
  // attached device has a list that holds its own address.
  if (ed->ed_802_filters == nullptr || (mac[0] & 1) != 0 || i802_filter_init(ed->ed_802_filters, mac, 1) != 0)
    panic("ether_attach filter init");

  ed->ed_attrib = ETHER_ATTRIB;
  ifd->ifd_kflags |= IFDK_DEV_802;
  return ifd_attach(ifd);
}

extern "C" void ether_ifdetach(ifd_t *) {}

// ---- Families, tokens, point changes and tags ----

namespace {

// These families share one hardware token per unit. iff_get_l3iff_count counts them, and
// ether_iffconfig compares the counts before and after a request to decide when a token is needed.
constexpr unsigned kLayer3Families[] = {AF_INET, AF_INET6, AF_TAG, IF_AF_CCC};
constexpr uint8_t kMediaFddi = 4;
constexpr int kNoHwToken = 2;  // the token table or its slot is missing
constexpr uint32_t kReleasedToken = 0xFFFFFFFFu;
constexpr uint32_t kIflChangeToken = 1024;
constexpr uint32_t kIffCccNoAsync = 0x80000;  // family flag: no loss-of-signal notice

bool backup_engine() { return if_re_is_backup(); }

// The family handlers of Ethernet units, by family code.
using iffconfig_fn = int (*)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *);
struct family_row {
  unsigned af;
  iffconfig_fn fn;
};
// A family can be configured on an Ethernet unit if it has a row here; ether_iffconfig answers
// EPFNOSUPPORT for any other code.
constexpr family_row kFamilies[] = {
    {AF_INET, in_ether_iffconfig},       {AF_ISO, iso_ether_iffconfig},   {AF_INET6, in6_ether_iffconfig},
    {AF_TAG, tag_ether_iffconfig},       {AF_TNP, tnp_ether_iffconfig},   {IF_AF_CCC, ccc_ether_iffconfig},
    {IF_AF_AE, ae_ether_iffconfig},      {IF_AF_TCC, tcc_ether_iffconfig}, {AF_VPLS, vpls_ether_iffconfig},
    {IF_AF_MSVC, msvc_ether_iffconfig},
};

// The multiservice family: a plain record with the request's words.
struct msvc_iff {
  // Must stay the first member: the change request casts the iff_t pointer back to msvc_iff, and
  // the delete request frees the whole record through it.
  iff_t mi_iff;
  uint32_t mi_value;
  int32_t mi_nh;  // no next hop yet: -1
  uint16_t mi_word;
};
constexpr struct iff_procs msvc_procs = {};

}  // namespace

extern "C" int iff_get_l3iff_count(ifl_t *ifl) {
  int n = 0;
  for (unsigned af : kLayer3Families) n += iff_find(ifl, af) != nullptr;
  return n;
}

extern "C" int ether_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req,
                               struct iff **out, struct iff_filter *filter) {
  // The count has to be taken before the handler runs, which may add or remove a family. The
  // family code is read early too, as a delete may free iff.
  const int before = iff_get_l3iff_count(ifl);
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  iffconfig_fn fn = nullptr;
  for (const family_row &r : kFamilies)
    if (r.af == af) fn = r.fn;
  if (fn == nullptr) return EPFNOSUPPORT;
  // An FDDI device frames ISO PDUs its own way.
  if (af == AF_ISO && ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == kMediaFddi)
    fn = iso_fddi_iffconfig;
  int error = fn(ifl, iff, op, req, out, filter);
  if (error != 0) return error;
  // A platform without a token table keeps no tokens: the family is in
  // place and serves, so its request succeeded.
  error = ether_iff_hw_token_proc(ifl, op, iff_get_l3iff_count(ifl), before);
  return error == kNoHwToken ? 0 : error;
}

extern "C" int ether_iffinfo(int op, struct iff *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  switch (iff->iff_af) {
    case AF_INET:
      return in_ether_iffinfo(op, iff, win);
    case IF_AF_AE:
      if ((op == IFOP_ADD || op == IFOP_CHANGE) && !backup_engine()) return ae_ether_iffinfo(op, iff, win, objs);
      return 0;
    case IF_AF_TCC:
      return tcc_ether_iffinfo(op, iff, win, objs);
    case AF_VPLS:
      return op != IFOP_DELETE ? vpls_ether_iffinfo(op, iff, win, objs) : 0;
    default:
      return 0;
  }
}

// The unit gets a token with its first layer-3 family and returns it with its last. Adding IPv6
// beside IPv4 takes the count from 1 to 2 and does nothing here; deleting the last one takes it
// from 1 to 0 and frees the token.
extern "C" int ether_iff_hw_token_proc(ifl_t *ifl, int op, int new_count, int old_count) {
  if (op == IFOP_ADD && old_count == 0 && new_count == 1) {
    if (hw_token_procs == nullptr || hw_token_procs->htp_ifl_alloc == nullptr) return kNoHwToken;
    uint32_t token = 0;
    if (int e = hw_token_procs->htp_ifl_alloc(ifl, &token); e != 0) return e;
    if (!backup_engine()) {
      ifl->ifl_hw_token = token;
      ifl_change(ifl, kIflChangeToken);
    }
    return 0;
  }
  if (op == IFOP_DELETE && old_count == 1 && new_count == 0) {
    if (hw_token_procs == nullptr || hw_token_procs->htp_ifl_free == nullptr) return kNoHwToken;
    if (int e = hw_token_procs->htp_ifl_free(ifl, ifl->ifl_hw_token); e != 0) return e;
    ifl->ifl_hw_token = kReleasedToken;
    ifl_change(ifl, kIflChangeToken);
  }
  return 0;
}

extern "C" int msvc_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    struct iff_filter *filter) {
  switch (op) {
    case IFOP_ADD: {
      auto *f = static_cast<msvc_iff *>(malloc(sizeof(msvc_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->mi_iff.iff_procs = &msvc_procs;
      // Two 32-bit words make one 64-bit flag value, the second word on top: words 1 and 2 give
      // 0x200000001. The cast must come before the shift, as shifting a 32-bit value by 32 is
      // undefined.
      f->mi_iff.iff_flags = static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
      f->mi_value = req->ifr_word_c;
      f->mi_nh = -1;
      f->mi_iff.iff_af = IF_AF_MSVC;
      f->mi_word = req->ifr_rtb_id;
      f->mi_iff.iff_rtb_id = req->ifr_rtb_id;
      bool changed = false;
      int error = filter != nullptr ? iff_copy_filter(&f->mi_iff, filter, &changed) : 0;
      if (error == 0) error = iff_attach(ifl, &f->mi_iff);
      // One exit serves both a failed filter copy and a failed attach. *out is not written, so the
      // caller never sees the freed record.
      if (error != 0) {
        iff_free_filter(&f->mi_iff);
        free(f, M_IFFAMILY);
        return error;
      }
      *out = &f->mi_iff;
      return 0;
    }
    case IFOP_CHANGE: {
      auto *f = reinterpret_cast<msvc_iff *>(iff);
      const uint64_t flags = static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
      // The comparison must precede the two stores below, or it would find them equal. A request
      // that repeats the present values and filter then sends no change notice.
      bool changed = flags != iff->iff_flags || req->ifr_word_c != f->mi_value;
      iff->iff_flags = flags;
      f->mi_value = req->ifr_word_c;
      bool fchanged = false;
      if (filter != nullptr) {
        if (int e = iff_copy_filter(iff, filter, &fchanged); e != 0) return e;
      }
      if (changed || fchanged) iff_change(iff);
      *out = iff;
      return 0;
    }
    case IFOP_DELETE:
      // The family leaves the unit before its filter and memory go, so a lookup through the unit
      // cannot reach a freed record.
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      *out = nullptr;
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

extern "C" bool ether_ifl_is_ccc_tcc_vpls(ifl_t *ifl) {
  switch (ifl->ifl_encap) {
    case 14: case 27: case 39: case 42: case 45: case 46: case 47: case 49: case 50: case 51: case 72:
      return true;
    default:
      return false;
  }
}

extern "C" bool ether_is_port_based_ccc_tcc_vpls(const ifl_t *ifl) {
  return ifl->ifl_encap == ETHER_ENCAP_CCC_PORT || ifl->ifl_encap == ETHER_ENCAP_TCC_PORT ||
         ifl->ifl_encap == ETHER_ENCAP_VPLS_PORT;
}

extern "C" int ether_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t down) {
  const bool was = (ifl->ifl_status & IFF_CCCDOWN) != 0;
  // Any nonzero down counts as down. A repeated report of the same state ends here, so the peer
  // notice and the unit change go out on transitions alone.
  if ((down != 0) == was) return 0;
  bool notify = true;
  if (down != 0) {
    ifl->ifl_status |= IFF_CCCDOWN;
    // The family flag silences the notice when the unit goes down, not when it recovers. It is
    // read from the first family on the unit's list. The ifl_change at the end runs whether or not
    // the notice was sent.
    if (ifl->ifl_iffs != nullptr && (ifl->ifl_iffs->iff_flags & kIffCccNoAsync) != 0) notify = false;
  } else {
    ifl->ifl_status &= ~IFF_CCCDOWN;
  }
  if (notify && ether_is_port_based_ccc_tcc_vpls(ifl) && ifd->ifd_ether_drv != nullptr &&
      ifd->ifd_ether_drv->ed_op != nullptr) {
    kern_log(7, "%s %d: Change in IFF_CCCDOWN on IFL - GE LOS alarm being %s - sending async notification\n",
             "ether_ifl_ccc_status_change", 2324, down != 0 ? "set" : "reset");
    uint8_t flag = down != 0 ? 1 : 0;
    (void)ifd->ifd_ether_drv->ed_op(ifl, ETHER_DRV_NOTIFY, 0x2000, &flag);
  }
  ifl_change(ifl, 1);
  return 0;
}

// ---- Point changes and the slow-protocols filter ----

namespace {

// The device's multicast-filter operation; a device without one filters
// nothing and accepts every address.
int mfilter(ifd_t *ifd, struct ifd_mfilter_req *r, struct i802_filter *entry) {
  if (ifd->ifd_ops.mfilter == nullptr) return 0;
  if (int e = ifd->ifd_ops.mfilter(ifd, r); e != 0) return e;
  // An index of all ones means the driver reported no hardware slot, and the list entry keeps what
  // it had. That is why ether_mac_filter_add presets the index to this value before calling.
  if (entry != nullptr && r->ifmf_index != 0xFFFFFFFFu) entry->if8_index = static_cast<int16_t>(r->ifmf_index);
  return 0;
}

// Device flags of point changes: those of the interface layer's word in
// ifd_flags, the Ethernet layer's own beyond it.
void set_ifd_flag(ifd_t *ifd, uint32_t flag, int set) {
  auto *ed = reinterpret_cast<struct ether_ifd *>(ifd);
  // ifd_flags is a 16-bit word, so flag values up to 0xFFFF go there and anything larger, such as
  // 0x10000, goes to the 32-bit ed_flags.
  if (flag <= 0xFFFF) {
    const auto f = static_cast<uint16_t>(flag);
    ifd->ifd_flags = static_cast<uint16_t>(set != 0 ? ifd->ifd_flags | f : ifd->ifd_flags & ~f);
  } else {
    ed->ed_flags = set != 0 ? ed->ed_flags | flag : ed->ed_flags & ~flag;
  }
}

}  // namespace

const uint8_t slow_proto_macaddr[ETHER_ADDR_LEN] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

// Updates the software list first and the hardware second, because the driver's slot number is
// stored in the list entry. If the driver refuses, the list entry is taken off again. *refused
// separates that case from an error of the list itself, which leaves it false.
extern "C" int ether_mac_filter_add(ifd_t *ifd, ifl_t *ifl, uint16_t bits, const uint8_t *mac, bool *refused) {
  if (refused != nullptr) *refused = false;
  void *list = ifd_i802_filter_list(ifd, ifl);
  if (list == nullptr) return EINVAL;
  bool changed = false;
  void *entry = nullptr;
  int error = i802_filter_add(list, bits, mac, 0, 1, &changed, &entry, nullptr);
  if (error != 0 || (!changed && entry == nullptr)) return error;
  struct ifd_mfilter_req r = {};
  r.ifmf_op = IFOP_ADD;
  r.ifmf_index = 0xFFFFFFFFu;
  r.ifmf_bits = bits;
  memcpy(r.ifmf_addr, mac, ETHER_ADDR_LEN);
  r.ifmf_ifl = ifl;
  error = mfilter(ifd, &r, static_cast<struct i802_filter *>(entry));
  if (error == 0) return 0;
  if (refused != nullptr) *refused = true;
  bool c2 = false;
  uint32_t idx = 0;
  void *gone = nullptr;
  (void)i802_filter_remove(list, bits, mac, 0, &c2, &idx, &gone);
  return error;
}

extern "C" int ether_mac_filter_remove(ifd_t *ifd, ifl_t *ifl, uint16_t bits, const uint8_t *mac, int tell) {
  void *list = ifd_i802_filter_list(ifd, ifl);
  if (list == nullptr) return EINVAL;
  bool changed = false;
  uint32_t slot = 0;
  void *entry = nullptr;
  int error = i802_filter_remove(list, bits, mac, 0, &changed, &slot, &entry);
  if (error != 0) return error;
  const bool slotted = static_cast<int32_t>(slot) >= 0;
  // Decides whether the driver must hear of the removal. ETHER_MF_TELL_EITHER tells it if the list
  // changed or a slot was held; otherwise both must be true. For an entry that changed the list
  // but had slot -1, the first mode calls the driver and the second returns 0.
  if (tell == ETHER_MF_TELL_EITHER ? !changed && !slotted : !changed || !slotted) return 0;
  struct ifd_mfilter_req r = {};
  r.ifmf_op = IFOP_DELETE;
  r.ifmf_index = slot;
  r.ifmf_bits = bits;
  memcpy(r.ifmf_addr, mac, ETHER_ADDR_LEN);
  r.ifmf_removal = 1;
  r.ifmf_ifl = ifl;
  return mfilter(ifd, &r, nullptr);
}

extern "C" int ether_add_da_mac_filter(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl, int add) {
  // 48 bits means the whole address must match, not a prefix. The removal tells the driver only
  // when the list changed and the entry held a hardware slot.
  if (add == 0) return ether_mac_filter_remove(ifd, ifl, 48, mac, ETHER_MF_TELL_BOTH);
  bool refused = false;
  int error = ether_mac_filter_add(ifd, ifl, 48, mac, &refused);
  if (refused)
    kern_log(3, "%s %d: Failed to add 802.3ah multicast filter on %s\n", "ether_add_da_mac_filter", __LINE__,
             ifd->ifd_name);
  return error;
}

extern "C" int ether_enableoam(ifd_t *ifd, int on) {
  return ether_add_da_mac_filter(ifd, slow_proto_macaddr, nullptr, on);
}

extern "C" int ether_ifdpointchange_flag(ifd_t *ifd, struct ifdconfig_req *msg, uint32_t flag, int set, void *arg) {
  switch (flag) {
    case ETHER_IFDF_PLAIN1:
    case ETHER_IFDF_PLAIN2:
      set_ifd_flag(ifd, flag, set);
      ifd_change(ifd, 2);
      return 0;
    case ETHER_IFDF_OAM:
      // The filter goes first: if it fails, the flag keeps its old value and no change notice is
      // sent, so the flag does not claim an OAM state that the filter list lacks.
      if (int e = ether_enableoam(ifd, set); e != 0) return e;
      set_ifd_flag(ifd, flag, set);
      ifd_change(ifd, 2);
      return 0;
    default:
      return ifd_ifd_pointchange_flag(ifd, msg, flag, static_cast<uint32_t *>(arg));
  }
}
extern "C" int ether_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *msg) {
  return if_pfe_iflpointchange(ifd, ifl, msg);
}

extern "C" int ether_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *msg) {
  return if_pfe_iffpointchange(ifl, iff, msg);
}

// Makes four bytes of room in front, slides the two MAC addresses into it and writes the tag in
// the gap, so the old type lands at offset 16 untouched. All 16 bits of vid are written, including
// any priority bits. On a null result the caller has no packet left.
extern "C" struct mbuf *ether_header_to_ether_vlan_header(uint16_t vid, struct mbuf *m) {
  if ((m = m_prepend_room(m, ETHER_VLAN_ENCAP_LEN, M_NOWAIT)) == nullptr) return nullptr;
  if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) return nullptr;
  uint8_t *p = mtod(m, uint8_t *);
  memmove(p, p + ETHER_VLAN_ENCAP_LEN, 2 * ETHER_ADDR_LEN);
  p[12] = ETHERTYPE_VLAN >> 8;
  p[13] = ETHERTYPE_VLAN & 0xFF;
  p[14] = static_cast<uint8_t>(vid >> 8);
  p[15] = static_cast<uint8_t>(vid);
  return m;
}

extern "C" struct mbuf *ether_vlan_header_to_ether_header(struct mbuf *m, uint16_t *vid) {
  if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr) return nullptr;
  uint8_t *p = mtod(m, uint8_t *);
  *vid = m_be16(m, 14) & 0xFFF;
  if (m_be16(m, 12) != ETHERTYPE_VLAN) {
    m_freem(m);
    return nullptr;
  }
  // The type behind the tag is copied into the plain position first, since the move below
  // overwrites bytes 4 to 17, including its old place. The 14-byte header then sits directly
  // before the payload, and trimming four bytes from the front completes the removal.
  p[12] = p[16];
  p[13] = p[17];
  memmove(p + ETHER_VLAN_ENCAP_LEN, p, ETHER_HDR_LEN);
  m_adj(m, ETHER_VLAN_ENCAP_LEN);
  return m;
}

// ---- 802.1p priorities of frames towards the engines ----

uint8_t dscp_to_802_1_map[64];

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, cos, CTLFLAG_RW, nullptr, "Class of service");
SYSCTL_OPAQUE(_net_cos, OID_AUTO, dscp_to_802_1_mapping, CTLFLAG_RW, dscp_to_802_1_map, sizeof dscp_to_802_1_map,
              "", "DSCP to IEEE 802.1p mapping");
SYSCTL_INT(_net_cos, OID_AUTO, lt_feature_status, CTLFLAG_RW, &lt_feature_status, 0,
           "Config status of re-local-traffic CLI");

namespace {

// A DSCP is six bits: a wider value would spill into the ECN bits.
int sysctl_lt_dscp(SYSCTL_HANDLER_ARGS) {
  // The new value goes into a copy, so a rejected one leaves lt_dscp as it was. A plain read
  // returns before the range test.
  int v = lt_dscp;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (v < 0 || v > 63) return EINVAL;
  lt_dscp = v;
  return 0;
}

}  // namespace

SYSCTL_PROC(_net_cos, OID_AUTO, lt_dscp, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_lt_dscp, "I",
            "Dscp bits to mark local RE traffic");

namespace {

// Enough bytes for the deepest header examined: the 18-byte tagged Ethernet header plus the
// 40-byte IPv6 header. A shorter frame is pulled up to its own length, so frame_priority must
// still check m_len.
constexpr int kPriorityPullup = 58;
constexpr int kUseDscpMap = 0x4;
constexpr uint8_t kDscpConfigured = 16;

// The configured priority of an IPv4 TOS byte's DSCP, or -1.
int dscp_priority(uint8_t tos) {
  if ((lt_feature_status & kUseDscpMap) == 0) return -1;
  // The shift drops the two ECN bits: TOS 0xB8 gives entry 46. Entries below 16 count as not
  // configured, which tells a configured priority 0 (stored as 16) from an untouched entry. A
  // stored 21 gives priority 5.
  const uint8_t e = dscp_to_802_1_map[tos >> 2];
  return e >= kDscpConfigured ? e & 15 : -1;
}

// -1: leave the frame as it is.
int frame_priority(const struct mbuf *m) {
  const uint8_t *p = mtod(m, const uint8_t *);
  const int len = m->m_len;
  const uint16_t type = m_be16(m, 16);
  // Locally produced traffic defaults to priority 6. The DSCP map can override that for IPv4 when
  // its feature bit is set. The 38 bytes are the 18-byte tagged header and a 20-byte IPv4 header.
  if ((m->m_flags & M_LOCAL_TRAFFIC) != 0) {
    if ((lt_feature_status & kUseDscpMap) == 0 || type != ETHERTYPE_IP) return 6;
    if (len < 38 || (p[18] >> 4) != 4) return -1;
    int d = dscp_priority(p[19]);
    return d >= 0 ? d : 6;
  }
  if (type <= 1499 || type == ETHERTYPE_JUMBO_LLC) return 0;
  if (type == ETHERTYPE_IPV6) {
    if (len < kPriorityPullup || (p[18] >> 4) != 6) return 0;
    // The first IPv6 byte holds the version and the upper four traffic-class bits. Class 0xB8
    // makes it 0x6B; the low half is 0xB, and shifting out one bit gives 5.
    return (p[18] & 0x0F) >> 1;  // top three bits of the traffic class
  }
  if (type > ETHERTYPE_IPV6) {
    // The third byte of an MPLS label entry ends in three traffic-class bits and the
    // bottom-of-stack bit. For 0x1B the shift gives 0x0D and the mask leaves 5. Byte 21 completes
    // the entry, hence the minimum of 22.
    if ((type == ETHERTYPE_MPLS || type == ETHERTYPE_MPLS_MCAST) && len >= 22) return (p[20] >> 1) & 7;
    return 0;
  }
  if (type != ETHERTYPE_IP || len < 38 || (p[18] >> 4) != 4) return 0;
  int d = dscp_priority(p[19]);
  // Without a configured entry the top three TOS bits, the old precedence field, serve as the
  // priority: 0xB8 gives 5.
  return d >= 0 ? d : p[19] >> 5;
}

}  // namespace

// Expects a frame that already carries its VLAN tag; the tag protocol is not checked. Eighteen
// bytes are needed to read the type behind the tag. Frames of the control unit and shorter ones
// come back unchanged, and null means the pull-up lost the packet.
extern "C" struct mbuf *ether_set_vlan_user_prior(ifl_t *ifl, struct mbuf *m) {
  if (ifl->ifl_subunit == ETHER_CONTROL_IFL || m->m_pkthdr.len <= 17) return m;
  const int want = m->m_pkthdr.len < kPriorityPullup ? m->m_pkthdr.len : kPriorityPullup;
  if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) return nullptr;
  uint8_t *p = mtod(m, uint8_t *);
  // A priority already present is respected, and slow-protocol and CFM frames are left as their
  // senders built them.
  if (m_be16(m, 12) == ETHERTYPE_SLOW || (p[14] & 0xE0) != 0 || m_be16(m, 16) == ETHERTYPE_CFM) return m;
  int prio = frame_priority(m);
  // The mask keeps the drop-eligible bit and the top four VLAN bits. With byte 0x01 and priority 5
  // the result is 0xA1. Priority 0 needs no write, because the test above found the three bits
  // clear.
  if (prio > 0) p[14] = static_cast<uint8_t>((p[14] & 0x1F) | prio << 5);
  return m;
}

extern "C" uint8_t *ether_aton(const char *text) {
  // The result points into this one static buffer, so the next call overwrites it. Callers that
  // need the address for longer must copy it, and concurrent calls share the same bytes. Text that
  // does not yield six hexadecimal fields gives null and leaves the buffer alone.
  static uint8_t addr[ETHER_ADDR_LEN];
  unsigned v[ETHER_ADDR_LEN];
  if (sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != ETHER_ADDR_LEN) return nullptr;
  for (int i = 0; i < ETHER_ADDR_LEN; i++) addr[i] = static_cast<uint8_t>(v[i]);
  return addr;
}
