// IPv4 over Ethernet over ATM: units that carry bridged Ethernet frames
// over their circuit resolve neighbours with ARP like an Ethernet family;
// their headers are the unit's VC header, the bridged LLC header (unless
// the device inserts it) and an Ethernet header.

#include "net/if_atm.h"
#include "net/if_dl.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "netinet/if_arp.h"
#include "netinet/in_atm.h"
#include "netinet/in_ether.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

constexpr int kEtherAddrLen = 6;
constexpr int kEtherHdrLen = 14;
constexpr int kLlcLen = 10;
constexpr int kArpOffset = 24;
constexpr uint32_t kPktBcast = 0x100;
constexpr uint8_t kAfLink = 18, kIftEther = 6;
constexpr int kReplLen = 76;
// Size of the header buffers built on the stack; the VC header, the LLC header and the Ethernet
// header must fit in it together.
constexpr int kMaxHdr = IN_ATM_RW_MAX;
constexpr uint8_t kBroadcast[kEtherAddrLen] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Stands in when the device has no 6-byte address, so that in_atm_eoa_getenaddr never returns NULL
// and finish can copy without a test.
constexpr uint8_t kZeroMac[kEtherAddrLen] = {};

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
ifd_t *dev_of(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_dev : nullptr; }
// Only for next hops allocated as struct arpnh, such as those the ARP procedures in the table
// below manage.
struct arpnh *an_of(rnh_t *nh) { return reinterpret_cast<struct arpnh *>(nh); }
in_atm_iff *rec_of(iff_t *iff) { return reinterpret_cast<in_atm_iff *>(iff); }

// Decides the layout of each header here: when it is true the 10 LLC bytes are left out of the
// header and the MAC offsets move forward by as much.
bool device_inserts_llc(ifl_t *ifl) { return atm_capable(dev_of(ifl), ATM_CAP_EOA_LLC) != 0; }

int vc_hdr_len(ifl_t *ifl) { return in_atm_vc_hdr_len(ifl); }

// Ends a header at p: the device's MAC and the Ethertype; the bytes written.
int finish(uint8_t *p, iff_t *iff, uint16_t type) {
  memcpy(p, in_atm_eoa_getenaddr(iff), kEtherAddrLen);
  p[kEtherAddrLen] = static_cast<uint8_t>(type >> 8);
  // The type goes out in network order: 0x0806 is written as 08 then 06. With the MAC that makes 8
  // bytes, the rest of an Ethernet header once the destination is in place.
  p[kEtherAddrLen + 1] = static_cast<uint8_t>(type);
  return kEtherAddrLen + 2;
}

// The VC header and the LLC header the device writes, as the family's
// template holds them; the bytes written (the destination offset).
int front(iff_t *iff, uint8_t *p) {
  ifl_t *ifl = unit_of(iff);
  int off = get_dest_addr_offset(ifl);
  // With a 4-byte VC header, for example, this copies 14 bytes when the host writes the LLC header
  // and 4 when the device does. The template in iai_rw must be current;
  // in_atm_eoa_iffnhrewriteupdate refreshes it after a circuit change.
  memcpy(p, rec_of(iff)->iai_rw, static_cast<size_t>(off));
  return off;
}

// Step 1 of the group and ARP outputs: a blocked device or a device or
// unit that is down drops the packet, counted.
int refused(iff_t *iff) {
  const ifl_t *ifl = unit_of(iff);
  const ifd_t *ifd = dev_of(ifl);
  if (ifd == nullptr) return ENETDOWN;
  // Tested before the down states, so a device that is both blocked and down reports ENOBUFS.
  if (ifd->ifd_flags & IFDF_TXBLOCKED) return ENOBUFS;
  if ((ifd->ifd_status & 0x3) || (ifl->ifl_status & 0x3)) return ENETDOWN;
  return 0;
}

int rewrite_step(void *arg, rtentry_t *rt) {
  (void)in_atm_eoa_nhrewriteupdate(static_cast<iff_t *>(arg), rt);
  // Returns 0 whatever the update did, so that one next hop cannot end the walk over the others.
  return 0;
}

}  // namespace

// Neighbour handling is ARP's own; ARP comes back through setrewrite, setlocal and arpoutput for
// the parts that depend on the ATM framing. Unicast packets leave through in_atm_output with the
// header cached in the next hop.
const struct iff_procs in_atm_eoa_linkprocs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = arp_nhrequest,
    .rtrequest = arp_rtrequest,
    .moutput = in_atm_eoa_moutput,
    .ifarequest = arp_ifarequest,
    .nhfree = arp_nhfree,
    .getrewrite = in_atm_eoa_getrewrite,
    .mfilter = nullptr,
    .ifchange = in_atm_eoa_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = in_atm_output,
    .arpoutput = in_atm_eoa_arpoutput,
    .setrewrite = in_atm_eoa_setrewrite,
    .setlocal = in_atm_eoa_setlocal,
    .arpoffset = in_atm_eoa_arpoffset,
    .driver_nh = in_atm_eoa_driver_nh,
    .getenaddr = in_atm_eoa_getenaddr,
    .getl2len = in_atm_eoa_getl2len,
};

// Despite the name this counts the Ethernet header as well: 24 bytes, or 14 when the device
// inserts the LLC header. The VC header is not included, so callers add it.
int get_eoa_llc_hdr_len(ifl_t *ifl) { return kEtherHdrLen + (device_inserts_llc(ifl) ? 0 : kLlcLen); }
int get_dest_addr_offset(ifl_t *ifl) { return vc_hdr_len(ifl) + (device_inserts_llc(ifl) ? 0 : kLlcLen); }
int get_src_addr_offset(ifl_t *ifl) { return get_dest_addr_offset(ifl) + kEtherAddrLen; }

int in_atm_eoa_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  ifl_t *ifl = unit_of(iff);
  if (ifl->ifl_status & IN_ATM_IFL_NOBCAST) return in_pseudo::drop(iff, m, EPROTONOSUPPORT, false);
  if (int e = refused(iff)) return in_pseudo::drop(iff, m, e, true);
  // When this returns true the packet has been dealt with and m must not be touched again.
  if (int result; in_pseudo::forward_and_features(nullptr, iff, m, 0, &result)) return result;
  // The destination address is read straight from the first mbuf below, so the whole IP header has
  // to be contiguous. A failed m_pullup has already freed the chain, hence the null packet given
  // to drop.
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
    return in_pseudo::drop(iff, nullptr, ENOBUFS, true);
  uint8_t hdr[kMaxHdr];
  int off = front(iff, hdr);
  if (nh != nullptr && nh->rnh_type == RNH_BCAST) {
    memcpy(hdr + off, kBroadcast, kEtherAddrLen);
  } else {
    const auto *dst = reinterpret_cast<const uint8_t *>(&mtod(m, struct ip *)->ip_dst);
    const uint8_t group[kEtherAddrLen] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(dst[1] & 0x7f), dst[2], dst[3]};
    memcpy(hdr + off, group, kEtherAddrLen);
  }
  int len = off + kEtherAddrLen + finish(hdr + off + kEtherAddrLen, iff, 0x0800);
  m->m_flags |= kPktBcast;
  return in_atm_send(iff, m, IP_FRAG_LOCAL, hdr, len, in_atm_iff_cookie(iff));
}

int in_atm_eoa_arpoutput(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst) {
  if (int e = refused(iff)) return in_pseudo::drop(iff, m, e, true);
  ifl_t *ifl = unit_of(iff);
  int off = get_dest_addr_offset(ifl);
  // The header is always the unit's whole one: a shorter length asked for
  // would cut off its Ethertype, a longer one send bytes never written.
  hdrlen = in_atm_eoa_getl2len(iff);
  uint8_t hdr[kMaxHdr];
  // dst is not a bare MAC but a whole header image such as the one cached in a next hop. Only the
  // part up to the end of the destination MAC is taken; finish then writes the source and the ARP
  // type, so an image built for IPv4 serves here too.
  const auto *image = static_cast<const uint8_t *>(dst);
  if (image == nullptr) {
    front(iff, hdr);
    memcpy(hdr + off, kBroadcast, kEtherAddrLen);
    m->m_flags |= kPktBcast;
  } else {
    memcpy(hdr, image, static_cast<size_t>(off + kEtherAddrLen));
  }
  finish(hdr + off + kEtherAddrLen, iff, 0x0806);
  if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) return in_pseudo::drop(iff, nullptr, ENOBUFS, true);
  memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  ifd_t *ifd = dev_of(ifl);
  // Read before the output call, since the driver owns the mbuf afterwards and may already have
  // freed it.
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  int error = ifd->ifd_ops.output != nullptr ? ifd->ifd_ops.output(ifd, m) : (m_freem(m), ENETDOWN);
  if (error == 0) atm_incr_local_output_stats(ifl, in_atm_iff_cookie(iff), bytes, 1);
  return error;
}

// Returns 1 when the cached header changed and 0 when the neighbour's MAC was already the cached
// one.
int in_atm_eoa_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *) {
  struct arpnh *an = an_of(nh);
  ifl_t *ifl = unit_of(iff);
  const auto *mac = static_cast<const uint8_t *>(lladdr);
  // A zero an_l2len means that no header has been built yet. With a 4-byte VC header and a
  // host-written LLC header, the build below gives an_macoff 14 and an_l2len 28.
  if (an->an_l2len == 0) {
    int off = front(iff, an->an_rewrite);
    memcpy(an->an_rewrite + off, mac, kEtherAddrLen);
    finish(an->an_rewrite + off + kEtherAddrLen, iff, 0x0800);
    an->an_l2len = static_cast<uint8_t>(vc_hdr_len(ifl) + get_eoa_llc_hdr_len(ifl));
    an->an_macoff = static_cast<uint8_t>(get_dest_addr_offset(ifl));
    return 1;
  }
  uint8_t *old = an->an_rewrite + an->an_macoff;
  if (memcmp(old, mac, kEtherAddrLen) == 0) return 0;
  // Must run before the copy, because old points into the rewrite that the copy overwrites.
  in_ether_log_mac_change(an, old, mac);
  memcpy(old, mac, kEtherAddrLen);
  return 1;
}

void in_atm_eoa_setlocal(rnh_t *nh, const void *lladdr) {
  struct arpnh *an = an_of(nh);
  // Nothing to patch before the header exists: setrewrite reads the device's current address when
  // it builds one.
  if (an->an_l2len == 0 || nh->rnh_iff == nullptr) return;
  memcpy(an->an_rewrite + get_src_addr_offset(unit_of(nh->rnh_iff)), lladdr, kEtherAddrLen);
}

int in_atm_eoa_getrewrite(rnh_t *nh, int op, void **out) {
  if (op != IFFP_GETREPLICATION) return arp_getrewrite(an_of(nh), op, out);
  // One record, shared by every query: the caller copies it first.
  static uint8_t ether_repl_buf[kReplLen];
  *out = nullptr;
  struct arpnh *an = an_of(nh);
  // A labelled next hop borrows its neighbour from the base next hop, so the type test and the MAC
  // below must use the base.
  if ((nh->rnh_flags & ARPF_LABELLED) && an->an_base != nullptr) an = an->an_base;
  if (an->an_rnh.rnh_type != RNH_UNICAST && an->an_rnh.rnh_type != RNH_DISCARD) return 0;
  memset(ether_repl_buf, 0, sizeof ether_repl_buf);
  // The first byte is the length of the used part and also the return value; the rest of the 76
  // bytes stays zero.
  ether_repl_buf[0] = SDL_DATA + kEtherAddrLen;
  ether_repl_buf[1] = kAfLink;
  ether_repl_buf[8] = kIftEther;
  ether_repl_buf[SDL_ALEN] = kEtherAddrLen;
  memcpy(ether_repl_buf + SDL_DATA, an->an_rewrite + an->an_macoff, kEtherAddrLen);
  *out = ether_repl_buf;
  return ether_repl_buf[0];
}

int in_atm_eoa_arpoffset(iff_t *) { return kArpOffset; }

int in_atm_eoa_driver_nh(int, rnh_t *) { return 0; }

const uint8_t *in_atm_eoa_getenaddr(iff_t *iff) {
  unsigned alen = 0;
  ifd_t *ifd = dev_of(unit_of(iff));
  const uint8_t *a = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  // An address of any length other than 6 counts as none and gives the zero MAC.
  return a != nullptr && alen == kEtherAddrLen ? a : kZeroMac;
}

int in_atm_eoa_getl2len(iff_t *iff) { return vc_hdr_len(unit_of(iff)) + get_eoa_llc_hdr_len(unit_of(iff)); }

int in_atm_eoa_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  ifl_t *ifl = unit_of(iff);
  if (ifd_change & 0x8) arp_ifaddrchange(iff);
  if (ifd_change & 0x4) {
    // What the rewrite holds beyond the VC header is taken from the device MTU: 24 such bytes turn
    // 1500 into 1476. The comparison below keeps the unsigned subtraction from wrapping on a tiny
    // device MTU.
    uint32_t over = static_cast<uint32_t>(in_atm_getrewrite_len(ifl) - vc_hdr_len(ifl));
    uint32_t devmtu = dev_of(ifl)->ifd_mtu;
    uint32_t mtu = devmtu > over ? devmtu - over : 0;
    if (mtu != iff->iff_mtu)
      (void)arp_iffchange(iff, mtu, static_cast<uint32_t>(iff->iff_flags), static_cast<uint32_t>(iff->iff_flags >> 32));
  }
  if (ifl_change & 0x2) in_atm_eoa_iffnhrewriteupdate(iff);
  return 0;
}

void in_atm_eoa_iffnhrewriteupdate(iff_t *iff) {
  ifl_t *ifl = unit_of(iff);
  // The template follows the unit's circuit first.
  if (!(ifl->ifl_status & IN_ATM_IFL_NOBCAST)) {
    // The template has to be renewed before the walk, since each next hop copies its front part
    // from it.
    in_atm_setrewrite(ifl, rec_of(iff)->iai_rw);
    uint32_t c = ifl->ifl_atm_cookie;
    const uint8_t cookie[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                               static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    memcpy(rec_of(iff)->iai_cookie, cookie, 4);
  }
  struct rtb *rtb = in_pseudo::table_of(iff);
  if (rtb == nullptr) return;
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
    rnh_t *subnet = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
    // Only the address that stands for its subnet is walked, so several addresses in one subnet do
    // not repeat the work.
    if (ifa->ifa_subnet != ifa || subnet == nullptr || subnet->rnh_rt == nullptr) continue;
    (void)rtb->rtb_ops->rn_walk(rtb, subnet->rnh_rt, RNW_IFROUTES, ifl->ifl_index, nullptr, rewrite_step, iff);
  }
}

int in_atm_eoa_nhrewriteupdate(iff_t *iff, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_iff != iff || (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_HOLD)) return 0;
  // Replaces only the bytes in front of the destination MAC, leaving both MACs and the type. A
  // held next hop with no header yet loses nothing, because setrewrite later writes the whole
  // header.
  front(iff, an_of(nh)->an_rewrite);
  rnh_change(nh);
  return 0;
}
