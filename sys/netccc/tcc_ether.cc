// The translational cross-connect over Ethernet: the family with its
// neighbour addresses, ARP requests every five seconds until the
// neighbour's MAC is known, the answers to its requests for the local
// address, and the link header of the packets the family's next hop sends.

#include "netccc/tcc_ether.h"

#include "net/ether_link.h"
#include "net/if_ether.h"
#include "net/if_ethoam.h"
#include "net/if_family.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/raw_if.h"
#include "net/netisr.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

using namespace ether_link;

namespace {

constexpr int kMacLen = 6, kHdrLen = 14, kTagLen = 4, kArpLen = 28;
constexpr uint16_t kTypeIp = 0x0800, kTypeArp = 0x0806, kTypeSlow = 0x8809;
constexpr uint8_t kOamSubtype = 3;
constexpr int kAddrBlockAt = 12, kAddrBlockLen = 16, kStaticMacAt = 20;
constexpr uint32_t kObjKind = 5, kObjMacHigh = 5, kObjMacLow = 6;

// The families waiting for their next ARP request.
tcc_ether_iff *arp_first;
tcc_ether_iff **arp_lastp = &arp_first;

void list_append(tcc_ether_iff *te) {
  te->te_next = nullptr;
  te->te_prevp = arp_lastp;
  *arp_lastp = te;
  arp_lastp = &te->te_next;
}
void list_remove(tcc_ether_iff *te) {
  if (te->te_next != nullptr) te->te_next->te_prevp = te->te_prevp;
  else arp_lastp = te->te_prevp;
  *te->te_prevp = te->te_next;
  te->te_next = nullptr;
  te->te_prevp = nullptr;
}
struct callout_handle arp_handle;

constexpr struct ccc_kind kTcc = {&tcc_ether_procs, tcc_ether_output, tcc_ether_output, true, true, true, false,
                                  "tcc_ether_nhrequest"};

// Frees a received frame that is not taken; input's answer for it.
int drop_in(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
  return 0;
}

tcc_ether_iff *te_of(iff_t *iff) { return reinterpret_cast<tcc_ether_iff *>(iff); }
ifl_t *unit_of(const tcc_ether_iff *te) { return te->te_ccc.ci_iff.iff_ifl; }
uint32_t now() { return static_cast<uint32_t>(time_uptime); }

uint32_t get32(const uint8_t *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
bool zero_mac(const uint8_t *m) { return (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) == 0; }

// The one tag the kernel writes: the second pair of a doubly tagged unit,
// else the first. Its length (0 without a VLAN record).
int out_tag(uint8_t *p, const ifl_t *ifl) {
  const ether_vlan_rec *v = ether_ifl_vlan(ifl);
  if (v == nullptr) return 0;
  const bool dbl = v->evr_ntags > 1;
  put16(p, dbl ? v->evr_tpid2 : v->evr_tpid);
  put16(p + 2, dbl ? v->evr_vid2 : v->evr_vid);
  return kTagLen;
}

// Destination, the device's MAC, the tag and the type: the header's length.
int link_header(uint8_t *p, const ifl_t *ifl, const uint8_t *dst, uint16_t type) {
  memcpy(p, dst, kMacLen);
  const uint8_t *src = device_mac(dev_of(ifl));
  if (src != nullptr) memcpy(p + kMacLen, src, kMacLen);
  else memset(p + kMacLen, 0, kMacLen);
  int n = 2 * kMacLen + out_tag(p + 2 * kMacLen, ifl);
  put16(p + n, type);
  return n + 2;
}

// The device's link-header length as the family counts it: 22 is 18,
// the kernel writing one tag at most.
int device_hdr_len(const ifd_t *ifd) {
  int n = ifd->ifd_l2hdr_len;
  return n > kHdrLen + kTagLen ? kHdrLen + kTagLen : n;
}

void build_rewrite(tcc_ether_iff *te) {
  te->te_rewrite_len = static_cast<uint8_t>(link_header(te->te_rewrite, unit_of(te), te->te_mac, kTypeIp));
  te->te_built = 1;
}

// The address block of a request's record into the family, and whether
// the MAC is known; an unknown one puts the family on the ARP list.
void take_addresses(tcc_ether_iff *te, const uint8_t *rec) {
  if (rec != nullptr) {
    memcpy(&te->te_remote, rec + kAddrBlockAt, kAddrBlockLen);
    te->te_built = 0;
  }
  if (zero_mac(te->te_mac)) {
    te->te_resolved = 0;
    tcc_ether_arp_set_timeout(te);
  } else {
    te->te_resolved = 1;
  }
}

void arm(uint32_t at) {
  tcc_ether_arp_nexttime = at;
  const uint32_t t = now();
  arp_handle = timeout(tcc_ether_arp_do_timeout, nullptr, static_cast<int>(at > t ? at - t : 0) * hz);
}

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  iff_t *iff = nullptr;
  uint32_t mtu = ifl->ifl_mtu != 0 ? ifl->ifl_mtu : dev_of(ifl)->ifd_mtu;
  if (int e = ccc_family_add(ifl, &kTcc, TCC_AF, mtu, sizeof(tcc_ether_iff), req, filter, &iff); e != 0) return e;
  tcc_ether_iff *te = te_of(iff);
  take_addresses(te, te->te_ccc.ci_addr);
  if (qrv_cap_p->replica) tcc_ether_slave_arp_recv(te);
  *out = iff;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter) {
  tcc_ether_iff *te = te_of(iff);
  if (const auto *rec = reinterpret_cast<const uint8_t *>(req->ifr_addr)) {
    // As on add: the address block would be read past a shorter record.
    if (rec[0] != CCC_ADDR_LEN) return EINVAL;
    if (!te->te_resolved) tcc_ether_arp_untimeout(te);
    take_addresses(te, rec);
    if (qrv_cap_p->replica) tcc_ether_slave_arp_recv(te);
  }
  (void)ifl;
  return ccc_family_change(iff, &kTcc, req, filter, false);
}

void family_delete(ifl_t *ifl, iff_t *iff) {
  tcc_ether_iff *te = te_of(iff);
  if (!te->te_resolved) tcc_ether_arp_untimeout(te);
  ccc_family_delete(ifl, iff);
}

int send_counted(ifl_t *ifl, struct mbuf *m) {
  const int len = m->m_pkthdr.len;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  if (int e = ifd_output(dev_of(ifl), m); e != 0) return e;
  count_unit(ifl, static_cast<uint32_t>(len), 1);
  return 0;
}

// A received ARP request turned into its reply in place and sent back to
// the frame's source.
int answer(tcc_ether_iff *te, struct mbuf *m, const uint8_t *src_mac) {
  ifl_t *ifl = unit_of(te);
  uint8_t *a = mtod(m, uint8_t *);
  const uint8_t *dev_mac = device_mac(dev_of(ifl));
  uint8_t sha[kMacLen], spa[4], tpa[4];
  memcpy(sha, a + 8, kMacLen);
  memcpy(spa, a + 14, 4);
  memcpy(tpa, a + 24, 4);
  put16(a + 6, 2);
  memcpy(a + 18, sha, kMacLen);
  memcpy(a + 24, spa, 4);
  if (dev_mac != nullptr) memcpy(a + 8, dev_mac, kMacLen);
  memcpy(a + 14, tpa, 4);
  uint8_t hdr[kHdrLen + kTagLen];
  const int hlen = link_header(hdr, ifl, src_mac, kTypeArp);
  if ((m = prepend(m, hlen, hdr)) == nullptr) return ENOBUFS;
  return send_counted(ifl, m);
}

int arp_input(ifl_t *ifl, struct mbuf *m, int hlen) {
  iff_t *iff = iff_find(ifl, TCC_AF);
  tcc_ether_iff *te = iff != nullptr ? te_of(iff) : nullptr;
  if (te == nullptr || te->te_local == 0) return drop_in(m);
  uint8_t src_mac[kMacLen];
  m_copydata(m, kMacLen, kMacLen, src_mac);
  m_adj(m, hlen);
  if (m->m_pkthdr.len < kArpLen || (m = m_pullup(m, kArpLen)) == nullptr) return drop_in(m);
  const uint8_t *a = mtod(m, const uint8_t *);
  if (get16(a) != 1 || get16(a + 2) != kTypeIp || a[4] != kMacLen || a[5] != 4) return drop_in(m);
  if (get32(a + 24) != te->te_local) return drop_in(m);
  if (te->te_remote != 0 && get32(a + 14) != te->te_remote) return drop_in(m);
  if (a[8] & 0x1) return drop_in(m);
  switch (get16(a + 6)) {
    case 2:
      tcc_ether_arp_recv(te, a);
      m_freem(m);
      return 0;
    case 1:
      if (te->te_resolved && memcmp(a + 8, te->te_mac, kMacLen) != 0) return drop_in(m);
      return answer(te, m, src_mac);
    default: return drop_in(m);
  }
}

}  // namespace

uint32_t tcc_ether_arp_nexttime;

const struct iff_procs tcc_ether_procs = {
    .nhresolve = nullptr, .nhrequest = tcc_ether_nhrequest, .rtrequest = nullptr, .moutput = nullptr,
    .ifarequest = nullptr, .nhfree = nullptr, .getrewrite = tcc_ether_getrewrite, .mfilter = nullptr,
    .ifchange = nullptr, .stats = nullptr, .spare = nullptr, .output = nullptr, .arpoutput = nullptr,
    .setrewrite = nullptr, .setlocal = nullptr, .arpoffset = nullptr, .driver_nh = nullptr,
    .getenaddr = nullptr, .getl2len = nullptr};

// ---- configuration ----

int tcc_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      if (req == nullptr) return EINVAL;
      return family_add(ifl, req, out, filter);
    case IFOP_CHANGE:
      if (iff == nullptr) iff = iff_find(ifl, TCC_AF);
      if (req == nullptr || iff == nullptr || iff->iff_af != TCC_AF) return EINVAL;
      *out = iff;
      return family_change(ifl, iff, req, filter);
    case IFOP_DELETE:
      if (iff == nullptr) iff = iff_find(ifl, TCC_AF);
      if (iff == nullptr || iff->iff_af != TCC_AF) return EINVAL;
      family_delete(ifl, iff);
      *out = nullptr;
      return 0;
    default:
      *out = nullptr;
      return EOPNOTSUPP;
  }
}

int tcc_ether_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *, struct if_idx_obj *objs) {
  if (op == IFOP_DELETE || iff == nullptr || objs == nullptr) return 0;
  const tcc_ether_iff *te = te_of(iff);
  if (!te->te_resolved) return 0;
  uint32_t high;
  uint16_t low;
  memcpy(&high, te->te_mac, sizeof high);
  memcpy(&low, te->te_mac + 4, sizeof low);
  objs[kObjMacHigh] = {kObjKind, kObjMacHigh, high};
  objs[kObjMacLow] = {kObjKind, kObjMacLow, low};
  return 0;
}

// ---- next hop, rewrite, output ----

int tcc_ether_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                        uint8_t flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (iff == nullptr) return EAFNOSUPPORT;
  if (type != RNH_UNICAST || flag != 0) return EINVAL;
  rnh_t *old = iff->iff_own_nh;
  if (old != nullptr && (tag != nullptr ? rnh_compare_tag(old, tag) == 0 : !rnh_has_valid_tag(old))) {
    *out = old;
    return 0;
  }
  rnh_t *nh = ccc_nh_new(iff, tcc_ether_output, tag, te_of(iff)->te_resolved ? RNH_UNICAST : RNH_DISCARD);
  if (nh == nullptr) return ENOMEM;
  *out = nh;
  return 0;
}

// The length answered is always the rewrite's own: the device's header
// length would hand out four octets that are no part of an untagged one.
int tcc_ether_getrewrite(rnh_t *nh, int kind, void **out) {
  if (nh->rnh_iff == nullptr) return EAFNOSUPPORT;
  tcc_ether_iff *te = te_of(nh->rnh_iff);
  if (!te->te_built) build_rewrite(te);
  switch (kind) {
    case 0:
      *out = te->te_rewrite;
      return te->te_rewrite_len;
    case 2:
      *out = te->te_rewrite;
      return kMacLen;
    default: return 0;
  }
}

int tcc_ether_output(rnh_t *nh, struct mbuf *m, int) {
  if (nh == nullptr || nh->rnh_iff == nullptr) {
    m_freem(m);
    return EAFNOSUPPORT;
  }
  tcc_ether_iff *te = te_of(nh->rnh_iff);
  ifl_t *ifl = unit_of(te);
  ifd_t *ifd = dev_of(ifl);
  if (ifd == nullptr || (ifd->ifd_status & CCC_IFD_DOWNBITS)) {
    m_freem(m);
    return ENETDOWN;
  }
  if (!te->te_built) {
    m_freem(m);
    return EAFNOSUPPORT;
  }
  // The packet comes with room for the device's link header in front; the
  // header written is the rewrite's own, so the room is trimmed (or grown)
  // to its length.
  const int room = device_hdr_len(ifd), len = te->te_rewrite_len;
  if (room > len) m_adj(m, room - len);
  if (room < len && (m = m_prepend_room(m, len - room, M_NOWAIT)) == nullptr) return ENOBUFS;
  if (m->m_len < len && (m = m_pullup(m, len)) == nullptr) return ENOBUFS;
  memcpy(mtod(m, uint8_t *), te->te_rewrite, static_cast<size_t>(len));
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  return ifd_output(ifd, m);
}

// ---- ARP ----

int tcc_ether_arp_send(tcc_ether_iff *te) {
  ifl_t *ifl = unit_of(te);
  ifd_t *ifd = dev_of(ifl);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, nullptr, e);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  uint8_t frame[kHdrLen + kTagLen + kArpLen];
  static const uint8_t kBroadcast[kMacLen] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const int hlen = link_header(frame, ifl, kBroadcast, kTypeArp);
  uint8_t *a = frame + hlen;
  const uint8_t *dev_mac = device_mac(ifd);
  memset(a, 0, kArpLen);
  put16(a, 1);
  put16(a + 2, kTypeIp);
  a[4] = kMacLen;
  a[5] = 4;
  put16(a + 6, 1);
  if (dev_mac != nullptr) memcpy(a + 8, dev_mac, kMacLen);
  put32(a + 14, te->te_local);
  put32(a + 24, te->te_remote);
  const int len = hlen + kArpLen;
  m->m_data += (MHDRLEN - len) & ~3;
  memcpy(mtod(m, uint8_t *), frame, static_cast<size_t>(len));
  m->m_len = m->m_pkthdr.len = len;
  return send_counted(ifl, m);
}

void tcc_ether_arp_recv(tcc_ether_iff *te, const uint8_t *arp) {
  const uint8_t *rec = te->te_ccc.ci_addr;
  if (te->te_remote == 0 || (rec != nullptr && !zero_mac(rec + kStaticMacAt))) return;
  memcpy(te->te_mac, arp + 8, kMacLen);
  te->te_resolved = 1;
  te->te_built = 0;
  iff_change(&te->te_ccc.ci_iff);
  tcc_ether_arp_untimeout(te);
  if (rnh_t *nh = te->te_ccc.ci_iff.iff_own_nh) {
    nh->rnh_type = RNH_UNICAST;
    rnh_change(nh);
  }
}

void tcc_ether_slave_arp_recv(tcc_ether_iff *te) {
  struct rtcb *rtcb = current_rtcb;
  if (!qrv_cap_p->replica || rtcb == nullptr || !rtcb->rtcb_addi_valid || rtcb->rtcb_addi == nullptr) return;
  const auto *objs = static_cast<const struct if_idx_obj *>(rtcb->rtcb_addi);
  const uint32_t high = objs[kObjMacHigh].io_value;
  const uint16_t low = static_cast<uint16_t>(objs[kObjMacLow].io_value);
  if (high == 0 && low == 0) return;
  uint8_t arp[kArpLen] = {};
  memcpy(arp + 8, &high, sizeof high);
  memcpy(arp + 12, &low, sizeof low);
  tcc_ether_arp_recv(te, arp);
}

void tcc_ether_arp_set_timeout(tcc_ether_iff *te) {
  if (te->te_expiry != 0) return;
  te->te_expiry = now() + TCC_ARP_TIMEOUT;
  list_append(te);
  if (tcc_ether_arp_nexttime == 0) arm(te->te_expiry);
}

void tcc_ether_arp_untimeout(tcc_ether_iff *te) {
  if (te->te_expiry == 0) return;
  list_remove(te);
  te->te_expiry = 0;
  if (arp_first == nullptr) {
    untimeout(tcc_ether_arp_do_timeout, nullptr, arp_handle);
    tcc_ether_arp_nexttime = 0;
  }
}

void tcc_ether_arp_do_timeout(void *) {
  const uint32_t t = now();
  tcc_ether_iff *te;
  while ((te = arp_first) != nullptr && te->te_expiry <= t) {
    list_remove(te);
    (void)tcc_ether_arp_send(te);
    te->te_expiry = t + TCC_ARP_TIMEOUT;
    list_append(te);
  }
  if (te == nullptr) {
    tcc_ether_arp_nexttime = 0;
    return;
  }
  arm(te->te_expiry);
}

// ---- input ----

int tcc_ether_input(ifl_t *ifl, struct mbuf *m) {
  if (int e = output_refused(ifl); e != 0) return drop(dev_of(ifl), m, e);
  uint8_t h[kHdrLen + 2 * kTagLen];
  const int have = m->m_pkthdr.len < static_cast<int>(sizeof h) ? m->m_pkthdr.len : static_cast<int>(sizeof h);
  if (have < kHdrLen) return drop_in(m);
  m_copydata(m, 0, have, h);
  int hlen = kHdrLen;
  if (const ether_vlan_rec *v = ether_ifl_vlan(ifl)) {
    auto tag_is = [&](const uint8_t *p, uint16_t tpid, uint16_t vid) {
      return get16(p) == tpid && (get16(p + 2) & 0x0fff) == (vid & 0x0fff);
    };
    const int ntags = v->evr_ntags > 1 ? 2 : 1;
    hlen = kHdrLen + ntags * kTagLen;
    if (have < hlen || !tag_is(h + 12, v->evr_tpid, v->evr_vid)) return drop_in(m);
    if (ntags == 2 && !tag_is(h + 16, v->evr_tpid2, v->evr_vid2)) return drop_in(m);
  }
  const uint16_t type = get16(h + hlen - 2);
  switch (type) {
    case kTypeSlow: {
      uint8_t sub = 0;
      if (m->m_pkthdr.len <= hlen) return drop_in(m);
      m_copydata(m, hlen, 1, &sub);
      if (sub != kOamSubtype) return drop_in(m);
      if (!mtx_initialized(&ethoam_lfm_intrq.ifq_mtx) || ifq_enqueue(&ethoam_lfm_intrq, m) != 0) {
        ethoam_lfm_intrq.ifq_drops++;
        m_freem(m);
      }
      netisr_schedule(NETISR_ETHOAMLFM);
      return 0;
    }
    case kTypeArp: return arp_input(ifl, m, hlen);
    default: return drop_in(m);
  }
}
