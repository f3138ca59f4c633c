// IPv6 over Ethernet units: the family with its neighbour-discovery
// parameters, the link table through which routes, next hops and outputs
// drive the unit, the unicast output through a neighbour's prebuilt
// header, the multicast and neighbour-discovery outputs that build theirs,
// the header a neighbour caches and its replication record, the device's
// changes and the driver's next-hop notices.

#include "netinet6/in6_ether.h"

#include "net/ether_link.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_irb.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/nh_request.h"
#include "net/raw_if.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netvpls/vpls_irb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/qrv_ratelimit.h"
#include "sys/syslog.h"
#include "sys/systm.h"

using namespace ether_link;

namespace {

// Request-owned bits of the two flag words, and the kernel's own bits a
// change keeps.
constexpr uint32_t kReqFlags0 = 0x29fff93bu, kReqFlags0Replica = 0x29fff93fu, kReqFlags1 = 0x3641feu;
constexpr uint32_t kKeep0 = 0xd60006c4u, kKeep0Replica = 0xd60006c0u, kKeep1 = 0xffc9be01u;

constexpr uint32_t kMinMtu = 64;
constexpr int kOutForwarded = 0x1;
constexpr uint32_t kPktMcast = 0x100;
constexpr uint16_t kEtherTypeIp6 = 0x86dd;
constexpr uint8_t kAfLink = 18, kIftEther = 6;
constexpr uint8_t kNhLabelled = 0x80;
constexpr int kVplsAf = 50;
constexpr int kMaxHdr = 32;  // two tags and the header, with room
constexpr size_t kReplLen = 76;
constexpr int kIp6DstOff = 24;

uint8_t ether_repl_buf[kReplLen];

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
struct nd6nh *nd_of(rnh_t *nh) { return reinterpret_cast<struct nd6nh *>(nh); }

uint32_t req_mask0() { return qrv_cap_p->replica ? kReqFlags0Replica : kReqFlags0; }

// The family MTU a request asks for: 0 takes the unit's limit, and on
// plain units so does any MTU the link header would not fit beside. A
// change lowers only what lies above the limit.
uint32_t family_mtu(const ifl_t *ifl, uint32_t requested, bool change) {
  uint32_t limit = mtu_limit(ifl);
  if (requested == 0) return limit;
  if (is_irb(ifl)) return requested;
  const ether_vlan_rec *v = ether_ifl_vlan(tagging_unit(ifl));
  uint32_t hdr = ETHER_HDR_LEN + (v != nullptr ? ETHER_VLAN_ENCAP_LEN * v->evr_ntags : 0u);
  uint32_t room = dev_of(ifl)->ifd_mtu > hdr ? dev_of(ifl)->ifd_mtu - hdr : 0;
  if (change ? requested > room : requested >= room) return limit;
  return requested;
}

// The MAC an IPv6 multicast destination maps to: 33:33 and the group's
// last four bytes.
void group_mac(const uint8_t dst[16], uint8_t mac[ETHER_ADDR_LEN]) {
  mac[0] = mac[1] = 0x33;
  memcpy(mac + 2, dst + 12, 4);
}

// The MAC a destination's interface identifier was made from.
void iid_mac(const uint8_t dst[16], uint8_t mac[ETHER_ADDR_LEN]) {
  const uint8_t m[ETHER_ADDR_LEN] = {static_cast<uint8_t>(dst[8] | 0x02), dst[9], dst[10], dst[13], dst[14], dst[15]};
  memcpy(mac, m, sizeof m);
}

bool features_end(iff_t *iff, struct mbuf **m, rnh_t *nh, int *result) {
  bool consumed = false;
  int error = ip6_output_features(iff, m, nh, &consumed);
  if (consumed) {
    *result = 0;
    return true;
  }
  if (error != 0) {
    m_freem(*m);
    *result = error;
    return true;
  }
  return false;
}

// Sends one framed packet or a fragment list: through the layer-2 unit's
// virtual-Ethernet interface when it has one, else to the device. The
// unit's counters take what left.
int send_out(ifl_t *ifl, ifl_t *l2, struct mbuf *chain, int flags, int hdrlen) {
  uint32_t packets = 0, bytes = chain_bytes(chain, &packets);
  int error;
  if (via_ve(l2)) error = vpls_iff_ve_interface_fwd(l2->ifl_index, chain, flags, hdrlen);
  else if (chain->m_nextpkt != nullptr) error = ip6_flush(chain, 0, dev_of(ifl));
  else error = ifd_output(dev_of(ifl), chain);
  if (error == 0) count_unit(ifl, bytes, packets);
  return error;
}

// Frames a packet with hdr: cut to the path MTU when it is longer or must
// be split, else the header put in front. The list to send, or NULL with
// *error set.
struct mbuf *frame(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen, int *error) {
  *error = 0;
  RAW_IF_OUT_IFL(m) = unit_of(iff)->ifl_index;
  bool fragment = false;
  uint32_t mtu = ip6_getpmtu(iff, m, &fragment);
  if (fragment || static_cast<uint32_t>(m->m_pkthdr.len) > mtu) {
    struct mbuf *chain = nullptr;
    if ((*error = ip6_fragment(m, flags, mtu, hdr, hdrlen, &chain)) != 0) return nullptr;
    for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) RAW_IF_OUT_IFL(f) = unit_of(iff)->ifl_index;
    return chain;
  }
  if ((m = prepend(m, hdrlen, hdr)) == nullptr) *error = ENOBUFS;
  else m->m_nextpkt = nullptr;
  return m;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

// A neighbour's MAC changes when a peer says so: any host on the link can
// make these lines, one per frame, so they pass a limiter.
struct qrv_ratelimit mac_change_log_limit = QRV_RATELIMIT_BURST_INITIALIZER;

void log_mac_change(const struct nd6nh *nd, const uint8_t *old, const uint8_t *mac) {
  if (!qrv_ratelimit_throttle_allows(&mac_change_log_limit)) return;
  static const uint8_t kNone[16] = {};
  if (nd->nd_dst.sin6_family == AF_INET6 && memcmp(&nd->nd_dst.sin6_addr, kNone, sizeof kNone) != 0)
    kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: nd6 info overwritten for %s from %6D to %6D\n",
             ip6_sprintf(reinterpret_cast<const uint8_t *>(&nd->nd_dst.sin6_addr)), old, ":", mac, ":");
  else
    kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: nd6 info overwritten from %6D to %6D\n", old, ":", mac, ":");
}

#pragma GCC diagnostic pop

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  auto *ni = static_cast<struct nd6_iff *>(malloc(sizeof(struct nd6_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (ni == nullptr) return ENOMEM;
  iff_t *iff = &ni->ni_iff;
  iff->iff_procs = &in6_ether_linkprocs;
  iff->iff_mtu = family_mtu(ifl, req->ifr_mtu, false);
  iff->iff_flags = uint64_t{req->ifr_flags[1] & kReqFlags1} << 32 | (req->ifr_flags[0] & req_mask0());
  iff->iff_af = IF_AF_INET6;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
  if (error == 0) error = nd6_iffattach(ifl, iff);
  if (error != 0) {
    iff_free_filter(iff);
    free(ni, M_IFFAMILY);
    return error;
  }
  *out = iff;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  *out = iff;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
  uint32_t mtu = family_mtu(ifl, req->ifr_mtu, true);
  uint32_t mask0 = req_mask0();
  uint32_t f0 = req->ifr_flags[0] & mask0, f1 = req->ifr_flags[1] & kReqFlags1;
  uint32_t old0 = static_cast<uint32_t>(iff->iff_flags), old1 = static_cast<uint32_t>(iff->iff_flags >> 32);
  if (!changed && mtu == iff->iff_mtu && (old0 & mask0) == f0 && (old1 & kReqFlags1) == f1) return 0;
  uint32_t keep0 = qrv_cap_p->replica ? kKeep0Replica : kKeep0;
  return nd6_iffchange(iff, mtu, f0 | (old0 & keep0), f1 | (old1 & kKeep1));
}

int family_delete(iff_t *iff, iff_t **out) {
  nd6_iffdetach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

}  // namespace

const struct iff_procs in6_ether_linkprocs = {
    .nhresolve = nd6_nhresolve,
    .nhrequest = nullptr,
    .rtrequest = nd6_rtrequest,
    .moutput = in6_ether_moutput,
    .ifarequest = nd6_ifarequest,
    .nhfree = nd6_nhfree,
    .getrewrite = in6_ether_getrewrite,
    .mfilter = nd6_mfilter,
    .ifchange = in6_ether_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = in6_ether_output,
    .arpoutput = in6_ether_ndoutput_slot,
    .setrewrite = in6_ether_setrewrite,
    .setlocal = in6_ether_setlocal,
    .arpoffset = nullptr,  // IPv6 has no ARP offset
    .driver_nh = in6_ether_driver_nh,
    .getenaddr = nullptr,
    .getl2len = in6_ether_getl2len,
};

// ---- configuration ----

int in6_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op != IFOP_DELETE && req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter);
    case IFOP_CHANGE: return family_change(ifl, iff, req, out, filter);
    default: return family_delete(iff, out);
  }
}

int in6_ether_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  if (ifd_change & 0x8) nd6_ifaddrchange(iff);
  if (ifd_change & 0x4) {
    uint32_t limit = mtu_limit(unit_of(iff));
    if (iff->iff_mtu > limit)
      (void)nd6_iffchange(iff, limit, static_cast<uint32_t>(iff->iff_flags),
                          static_cast<uint32_t>(iff->iff_flags >> 32));
  }
  if (((ifd_change & 0x2) || (ifl_change & 0x1)) && nd6_need_cache(iff)) nd6_if_change(iff);
  return 0;
}

// ---- output ----

int in6_ether_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, m, e);
  struct nd6nh *nd = nd_of(nh);
  ifl_t *l2 = nullptr;
  if (is_irb(ifl)) {
    l2 = nd->nd_l2ifl != 0 ? ifl_lookup_index(nd->nd_l2ifl) : nullptr;
    if (l2 == nullptr || iff_find(l2, kVplsAf) == nullptr) return drop(ifd, m, 0);
    m->m_pkthdr.rcvif = l2->ifl_index;
  }
  if ((flags & kOutForwarded) && !ip6_forward_check(nh, m, 1, nullptr)) return 0;
  if (int result; features_end(iff, &m, nh, &result)) return result;
  int error = 0;
  struct mbuf *chain = frame(iff, m, flags, nd->nd_l2hdr, nd->nd_l2len, &error);
  if (chain == nullptr) return drop(ifd, nullptr, error);
  uint32_t packets = 0, bytes = chain_bytes(chain, &packets);
  nh->rnh_opackets += packets;
  nh->rnh_obytes += bytes;
  return send_out(ifl, l2, chain, flags, nd->nd_l2len);
}

int in6_ether_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, m, e);
  if (int result; features_end(iff, &m, nh, &result)) return result;
  uint8_t dst[16];
  if (m_copydata_nopanic(m, kIp6DstOff, sizeof dst, dst) != 0) return drop(ifd, m, EINVAL);
  uint8_t hdr[kMaxHdr];
  group_mac(dst, hdr);
  int hdrlen = finish_header(hdr, ifl, device_mac(ifd), kEtherTypeIp6);
  if (is_irb(ifl)) m->m_flags |= kPktMcast;
  int error = 0;
  struct mbuf *chain = frame(iff, m, 0, hdr, hdrlen, &error);
  if (chain == nullptr) return drop(ifd, nullptr, error);
  return send_out(ifl, nullptr, chain, 0, hdrlen);
}

int in6_ether_ndoutput(iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *hdr, const uint8_t dst[16]) {
  ifl_t *ifl = iff != nullptr ? unit_of(iff) : nullptr;
  ifd_t *ifd = dev_of(ifl);
  if (ifl == nullptr) return drop(nullptr, m, ENETDOWN);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, m, e);
  if (hdrlen <= 0) hdr = nullptr;
  ifl_t *l2 = nullptr;
  if (is_irb(ifl)) {
    l2 = irb_get_l2ifl_from_mbuf(m);
    if (l2 != nullptr && (dst[0] != 0xff)) {
      m->m_flags &= ~kPktMcast;
      m->m_pkthdr.rcvif = l2->ifl_index;
    } else {
      m->m_flags |= kPktMcast;
      l2 = nullptr;
    }
  }
  uint8_t eth[kMaxHdr];
  if (hdr != nullptr) memcpy(eth, hdr, ETHER_ADDR_LEN);
  else if (dst[0] == 0xff) group_mac(dst, eth);
  else iid_mac(dst, eth);
  // The header is what the unit's frames carry (its tags from the VLAN
  // record or the bridge); a length the caller gives that disagrees with
  // it would mis-frame the packet.
  int len = finish_header(eth, ifl, device_mac(ifd), kEtherTypeIp6);
  if ((m = prepend(m, len, eth)) == nullptr) return drop(ifd, nullptr, ENOBUFS);
  m->m_nextpkt = nullptr;
  ifl_t *out = l2 != nullptr ? l2 : ifl;
  RAW_IF_OUT_IFL(m) = out->ifl_index;
  return send_out(ifl, l2, m, 2, len);
}

int in6_ether_ndoutput_slot(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst) {
  if (m->m_pkthdr.len < kIp6DstOff + 16) return drop(iff != nullptr ? dev_of(unit_of(iff)) : nullptr, m, EINVAL);
  uint8_t to[16];
  m_copydata(m, kIp6DstOff, sizeof to, to);
  return in6_ether_ndoutput(iff, m, hdrlen, static_cast<const uint8_t *>(dst), to);
}

// ---- the cached header ----

int in6_ether_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *) {
  struct nd6nh *nd = nd_of(nh);
  ifl_t *ifl = unit_of(iff);
  bool irb = is_irb(ifl);
  const auto *mac = static_cast<const uint8_t *>(lladdr);
  if (nd->nd_l2len != 0) {
    uint8_t *old = nd->nd_l2hdr + nd->nd_l2dstoff;
    if (memcmp(old, mac, ETHER_ADDR_LEN) == 0) {
      if (!irb) return 0;
    } else {
      log_mac_change(nd, old, mac);
      memcpy(old, mac, ETHER_ADDR_LEN);
      if (!irb) return 1;
    }
  }
  nd->nd_l2dstoff = 0;
  if (irb) {
    int count = 0;
    if (vpls_get_bridge_vtag_from_irb(ifl, &count) == nullptr) count = 0;
    if (count < 0 || count > 2) {
      nd->nd_l2len = 0;
      return 1;
    }
  }
  uint8_t *p = nd->nd_l2hdr;
  memcpy(p, mac, ETHER_ADDR_LEN);
  nd->nd_l2len = static_cast<uint8_t>(finish_header(p, ifl, device_mac(dev_of(ifl)), kEtherTypeIp6));
  return 1;
}

void in6_ether_setlocal(rnh_t *nh, const void *lladdr) {
  struct nd6nh *nd = nd_of(nh);
  if (nd->nd_l2len == 0) return;
  memcpy(nd->nd_l2hdr + nd->nd_l2dstoff + ETHER_ADDR_LEN, lladdr, ETHER_ADDR_LEN);
}

int in6_ether_getrewrite(rnh_t *nh, int kind, void **out) {
  if (kind != 3) return nd6_getrewrite(nh, kind, out);
  *out = nullptr;
  struct nd6nh *nd = nd_of(nh);
  if ((nh->rnh_flags & kNhLabelled) && nd->nd_under != nullptr) nd = nd->nd_under;
  rnh_t *base = &nd->nd_rnh;
  if (base->rnh_type != RNH_DISCARD && base->rnh_type != RNH_REJECT && base->rnh_type != RNH_UNICAST) return 0;
  iff_t *iff = base->rnh_iff;
  (void)ether_link::l2_record(ether_repl_buf, sizeof ether_repl_buf, iff != nullptr ? unit_of(iff) : nullptr,
                              nd->nd_l2ifl, nd->nd_l2len != 0 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr);
  *out = ether_repl_buf;
  return ether_repl_buf[0];
}

// ---- the rest of the table ----

int in6_ether_driver_nh(int op, rnh_t *nh) {
  if (hw_token_procs == nullptr || nh->rnh_type != RNH_UNICAST) return 0;
  uint32_t token = 0;
  int error = 0;
  switch (op) {
    case IFOP_ADD:
      if (hw_token_procs->htp_add != nullptr && (error = hw_token_procs->htp_add(nh, &token)) == 0)
        nh->rnh_token = token;
      break;
    case IFOP_CHANGE:
      if (hw_token_procs->htp_change != nullptr && (error = hw_token_procs->htp_change(nh, &token)) == 0)
        nh->rnh_token = token;
      break;
    case IFOP_DELETE:
      if (hw_token_procs->htp_delete != nullptr) error = hw_token_procs->htp_delete(nh, &token);
      break;
  }
  return error;
}

int in6_ether_is_mcast(const uint8_t *mac) { return mac[0] & 0x1; }

int in6_ether_getl2len(iff_t *iff) { return is_irb(unit_of(iff)) ? 26 : 18; }
