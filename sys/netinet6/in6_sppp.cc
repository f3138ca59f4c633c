// IPv6 over synchronous PPP and Cisco HDLC units. The family keeps one
// unnumbered next hop of its own; each address with a destination adds a
// unicast next hop and the interface route of that destination. Output
// puts the PPP header the unit negotiated (or the Cisco HDLC header) in
// front of every packet; the forwarding engine's rewrite is always the
// uncompressed header. On the master engine a PPP family stays held down
// until the PPP daemon reports its IPv6 control protocol open.

#include "netinet6/in6_sppp.h"

#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_pred.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/nh_rusage.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

const uint8_t sppp_ip6_header[4] = {0xff, 0x03, 0x00, 0x57};
const uint8_t cisco_ip6_header[4] = {0x0f, 0x00, 0x86, 0xdd};
const uint8_t cisco_ip6_mcast_header[4] = {0x8f, 0x00, 0x86, 0xdd};

const struct iff_procs in6_sppp_procs = {
    .nhresolve = tag_if_nhresolve_v6,
    .nhrequest = in6_sppp_unnum_nexthop,
    .moutput = in6_sppp_moutput,
    .ifarequest = in6_sppp_ifarequest,
    .nhfree = in6_sppp_nhfree,
    .getrewrite = in6_sppp_getrewrite,
    .ifchange = in6_sppp_ifchange,
};

namespace {

using namespace in_pseudo;

constexpr int kAf = AF_INET6_CODE;
constexpr uint32_t kMinMtu = 64;
constexpr uint32_t kHdrLen = 4;
constexpr uint64_t kIffMtuSet = 0x800;  // the MTU was configured explicitly
constexpr uint16_t kHostBits = 128;

const uint8_t kPppPfc[3] = {0xff, 0x03, 0x57};
const uint8_t kPppAcfc[2] = {0x00, 0x57};
const uint8_t kPppBoth[1] = {0x57};

ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
uint32_t dev_mtu(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }
uint32_t room_of(const ifl_t *ifl) { return dev_mtu(ifl) > kHdrLen ? dev_mtu(ifl) - kHdrLen : 0; }
struct rtb *table6_of(const iff_t *iff) { return iff != nullptr ? rt_table_get(kAf, iff->iff_rtb_id) : nullptr; }

// A PPP unit in PPP mode, not Cisco HDLC.
bool ppp_mode(ifl_t *ifl) {
  const struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return is_ppp_ifl(ifl) && pp != nullptr && !(pp->pp_cisco & PP_CISCO_HDLC_MODE);
}

// PPP units and APS-container PPP units keep user-space PPP state.
bool carries_ppp_state(ifl_t *ifl) { return is_ppp_ifl(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl); }

rnh_output_t unicast_output(const iff_t *iff) {
  return in_sppp_is_ppp(iff) ? in6_sppp_rnhoutput : in6_ciscohdlc_rnhoutput;
}

int serial_output(rnh_t *nh, iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, true, &result)) return result;
  return in6_link_send(iff, m, flags, hdr, hdrlen);
}

// ---- addresses ----

struct sockaddr_in6 *sin6_alloc(const uint8_t *addr) {
  auto *s = static_cast<struct sockaddr_in6 *>(malloc(sizeof(struct sockaddr_in6), M_SOCKET, M_NOWAIT | M_ZERO));
  if (s == nullptr) return nullptr;
  s->sin6_len = sizeof *s;
  s->sin6_family = AF_INET6_CODE;
  memcpy(s->sin6_addr.s6_addr, addr, 16);
  return s;
}

void masked(const uint8_t *addr, uint16_t plen, uint8_t out[16]) {
  memset(out, 0, 16);
  for (uint16_t i = 0; i < 16 && i * 8 < plen; i++) {
    int bits = plen - i * 8;
    out[i] = static_cast<uint8_t>(addr[i] & (bits >= 8 ? 0xff : 0xff << (8 - bits)));
  }
}

bool prefix_in_table(struct rtb *rtb, uint16_t plen, const uint8_t prefix[16]) {
  rtentry_t *have = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, plen, prefix, 0);
  return have != nullptr && have->rt_plen == plen;
}

void release_dest(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr && rtb != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  tag_rnh_detach(nh->rnh_index);
  void *sin6 = nh->rnh_addr;
  rnh_detach(nh);
  if (sin6 != nullptr) free(sin6, M_SOCKET);
}

void withdraw(iff_t *iff, ifa_t *ifa) {
  struct rtb *rtb = table6_of(iff);
  (void)in6_ifadelete(iff, ifa);
  if (auto *local = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH])) (void)in6_nhfree(local, iff);
  release_dest(rtb, static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]));
  in6_ifa_free(reinterpret_cast<struct in6_ifaddr *>(ifa));
}

int ifa_add(iff_t *iff, ifa_t *found, uint16_t dlen, const uint8_t *dst, uint16_t llen, const uint8_t *local,
            uint16_t plen, uint16_t flags, ifa_t **out) {
  if (found != nullptr) return EEXIST;
  struct rtb *rtb = table6_of(iff);
  if (rtb == nullptr) return ENOENT;
  if (int e = in6_chkaddrs(IN6_IFCLASS_P2P, nullptr, plen, dlen, dst, llen, local, false); e != 0) return e;
  struct in6_ifaddr *ia = in6_ifa_alloc();
  if (ia == nullptr) return ENOMEM;
  ifa_t *ifa = &ia->ia_ifa;
  ifa->ifa_flags = static_cast<uint16_t>(flags & IN6_IFAF_REQUEST_MASK);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  ifa->ifa_iff = iff;
  int error = 0;
  if (local != nullptr) {
    rnh_t *lnh = nullptr;
    if ((error = in6_nhlocal(local, iff, &lnh)) == 0) {
      ifa->ifa_nh[IN6_IFA_LOCAL_NH] = lnh;
      ifa->ifa_plen = plen;
    }
  }
  if (error == 0 && dst != nullptr) {
    uint8_t prefix[16];
    masked(dst, dlen, prefix);
    ifl_t *ifl = unit_of(iff);
    if (prefix_in_table(rtb, dlen, prefix))
      error = EADDRINUSE;
    else if (qrv_cap_p->replica && is_container_ifl(ifl))
      error = rnh_cont_ifa_dest_req(nullptr, ifl->ifl_index, ifa_dest_index());
    if (error == 0) {
      struct sockaddr_in6 *sin6 = sin6_alloc(prefix);
      rnh_t *nh = sin6 != nullptr ? rnh_alloc2(sizeof(rnh_t), ifa_dest_index(), ifl_is_private(ifl)) : nullptr;
      if (nh == nullptr) {
        if (sin6 != nullptr) free(sin6, M_SOCKET);
        error = ENOMEM;
      } else {
        nh->rnh_type = RNH_UNICAST;
        nh->rnh_output = unicast_output(iff);
        nh->rnh_iff = iff;
        nh->rnh_ifa = ifa;
        nh->rnh_addr = sin6;
        rtentry_t *rt = rt_add(rtb, dlen, prefix, 0, kRttIf, ifl->ifl_index, 0, nh, nullptr);
        if (rt == nullptr) {
          rnh_free(nh);
          free(sin6, M_SOCKET);
          error = ENOMEM;
        } else {
          nh->rnh_rt = rt;
          rnh_attach(nh);
          ifa->ifa_nh[IN6_IFA_SUBNET_NH] = nh;
        }
      }
    }
  }
  if (error != 0) {
    if (auto *lnh = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH])) (void)in6_nhfree(lnh, iff);
    in6_ifa_free(ia);
    return error;
  }
  (void)in6_ifaadd(iff, ifa);
  *out = ifa;
  return 0;
}

// ---- the family ----

int sppp_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  uint32_t room = room_of(ifl);
  uint32_t mtu = req->ifr_mtu != 0 && req->ifr_mtu < room ? req->ifr_mtu : room;
  auto *iff = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = &in6_sppp_procs;
  iff->iff_flags = request_flags(req, 0);
  bool ppp_state = carries_ppp_state(ifl);
  // A dialer's family is not held down: its dialer filter, an output
  // feature behind the down check, must see packets to place the call.
  if (!qrv_cap_p->replica && (ppp_mode(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl)) && !ifl_is_dialer(ifl))
    iff->iff_flags |= IFFF_HARDDOWN;
  iff->iff_mtu = mtu;
  iff->iff_af = kAf;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
  if (error != 0) {
    free(iff, M_IFFAMILY);
    return error;
  }
  if ((error = iff_attach(ifl, iff)) == 0 && ppp_state && (error = uppp_iff_add_handle_tlvs(ifl, iff, req)) != 0)
    iff_detach(iff);
  if (error != 0) {
    iff_free_filter(iff);
    free(iff, M_IFFAMILY);
    return error;
  }
  *out = iff;
  return 0;
}

// The MTU of a change: the request's, the daemon's MRU for none unless
// the MTU was configured, at most the device MTU less the header.
int sppp_change_mtu(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t *out) {
  uint32_t mtu = req->ifr_mtu;
  if (mtu >= 1 && mtu < kMinMtu) return EINVAL;
  if (mtu == 0 && !(iff->iff_flags & kIffMtuSet) && is_ppp_ifl(ifl) && !is_aggregate_ifl(ifl))
    if (const struct ppp_ifl *pp = ppp_ifl_of(ifl)) mtu = pp->pp_mru;
  *out = mtu == 0 || mtu > room_of(ifl) ? room_of(ifl) : mtu;
  return 0;
}

void sppp_delete(ifl_t *ifl, iff_t *iff) {
  in_ppp::drop(iff, true);
  tag_iff_nhdelete(iff);
  if (carries_ppp_state(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

}  // namespace

extern "C" {

void in6_ppp_ifa_log(iff_t *iff, int op, uint16_t dlen, const uint8_t *dst, uint16_t llen, const uint8_t *local,
                     uint16_t plen, int error) {
  auto first_word = [](const uint8_t *a) {
    return a == nullptr ? 0xdeadbeefu : uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
  };
  struct timeval tv;
  microuptime(&tv);
  const ifl_t *ifl = unit_of(iff);
  const char *name = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
  kern_log(LOG_DEBUG, "%3ld.%06ld %s: ifa request op %d local %08x/%d dest %08x/%d cfplen %d; err = %d.\n",
           static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec), name, op, first_word(local),
           static_cast<int>(llen), first_word(dst), static_cast<int>(dlen), static_cast<int>(plen), error);
}

// The header goes in front (the packet split to the path MTU first when
// it is longer) and the device sends it.
int in6_link_send(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen, uint32_t *bytes,
                  uint32_t *packets) {
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  uint32_t nbytes = 0, npackets = 0;
  bool fragment = false;
  uint32_t mtu = ip6_getpmtu(iff, m, &fragment);
  int error;
  if (fragment || static_cast<uint32_t>(m->m_pkthdr.len) > mtu) {
    RAW_IF_OUT_IFL(m) = ifl->ifl_index;
    struct mbuf *chain = nullptr;
    if (int e = ip6_fragment(m, flags, mtu, hdr, hdrlen, &chain); e != 0) return e;
    for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) {
      RAW_IF_OUT_IFL(f) = ifl->ifl_index;
      nbytes += static_cast<uint32_t>(f->m_pkthdr.len);
      npackets++;
    }
    error = ip6_flush(chain, 0, ifd);
  } else {
    if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) return ENOBUFS;
    memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
    RAW_IF_OUT_IFL(m) = ifl->ifl_index;
    nbytes = static_cast<uint32_t>(m->m_pkthdr.len);
    npackets = 1;
    error = ifd_output(ifd, m);
  }
  if (bytes != nullptr) *bytes = nbytes;
  if (packets != nullptr) *packets = npackets;
  return error;
}

void in6_sppp_get_ppp_header(const ifl_t *ifl, const uint8_t **header, int *len) {
  bool acfc = ifl != nullptr && (ifl->ifl_status & IFLS_PPP_ACFC);
  bool pfc = ifl != nullptr && (ifl->ifl_status & IFLS_PPP_PFC);
  if (acfc && pfc) *header = kPppBoth, *len = 1;
  else if (acfc) *header = kPppAcfc, *len = 2;
  else if (pfc) *header = kPppPfc, *len = 3;
  else *header = sppp_ip6_header, *len = 4;
}

int in6_sppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  const uint8_t *hdr = nullptr;
  int len = 0;
  in6_sppp_get_ppp_header(unit_of(nh->rnh_iff), &hdr, &len);
  return serial_output(nh, nh->rnh_iff, m, flags, hdr, len);
}

int in6_ciscohdlc_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  return serial_output(nh, nh->rnh_iff, m, flags, cisco_ip6_header, sizeof cisco_ip6_header);
}

int in6_sppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; in6_tun_checks_end(nullptr, iff, &m, 0, false, &result)) return result;
  const uint8_t *hdr = cisco_ip6_mcast_header;
  int len = sizeof cisco_ip6_mcast_header;
  if (in_sppp_is_ppp(iff)) in6_sppp_get_ppp_header(unit_of(iff), &hdr, &len);
  return in6_link_send(iff, m, 0, hdr, len);
}

int in6_sppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                           uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (tag_flag != 0) return EINVAL;
  if (type != RNH_UNICAST) return 0;
  int error = 0;
  rnh_t *nh = in_ppp::shared(iff, index, unicast_output(iff), true, sizeof(rnh_t), &error);
  if (nh == nullptr) return error;
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_if_nhrequest_v6(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void in6_sppp_nhfree(rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    tag_nhfree1(nh);
    return;
  }
  if (iff_t *iff = nh->rnh_iff; iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  tag_rnh_detach(nh->rnh_index);
  void *sin6 = nh->rnh_addr;
  rnh_free(nh);
  if (sin6 != nullptr) free(sin6, M_SOCKET);
}

int in6_sppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  return in_sppp_ifchange(iff, ifd_change, ifl_change);
}

int in6_sppp_getrewrite(rnh_t *nh, int op, void **out) {
  if (out != nullptr) *out = nullptr;
  if (op != 0 || nh->rnh_type != RNH_UNICAST || nh->rnh_iff == nullptr) return 0;
  if (out != nullptr) *out = const_cast<uint8_t *>(in_sppp_is_ppp(nh->rnh_iff) ? sppp_ip6_header : cisco_ip6_header);
  return kHdrLen;
}

int in6_sppp_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (len3 != 0 || p3 != nullptr) return EINVAL;
  auto *d = dlen != 0 ? static_cast<const uint8_t *>(dst) : nullptr;
  auto *l = llen != 0 ? static_cast<const uint8_t *>(local) : nullptr;
  if (dlen > kHostBits || llen > kHostBits) return EINVAL;
  ifa_t *ifa = in6_ifaget(iff, d, dlen, l, llen);
  int error = EOPNOTSUPP;
  switch (op) {
    case IFOP_ADD: error = ifa_add(iff, ifa, dlen, d, llen, l, plen, flags, out); break;
    case IFOP_DELETE:
      error = ifa != nullptr ? 0 : ENOENT;
      if (ifa != nullptr) withdraw(iff, ifa);
      break;
    case IFOP_GET:
    case IFOP_GETNEXT:
      *out = op == IFOP_GET ? ifa : in6_ifagetnext(iff, d, dlen, l, llen);
      error = *out != nullptr ? 0 : ENOENT;
      break;
    default: break;
  }
  if (ppp_debug) in6_ppp_ifa_log(iff, op, dlen, d, llen, l, plen, error);
  return error;
}

int in6_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  struct iff_filter *filter = op != IFOP_DELETE && req != nullptr ? req->ifr_filter : nullptr;
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      return sppp_add(ifl, req, filter, out);
    case IFOP_CHANGE:
      *out = iff;
      return in_ppp::family_change(ifl, iff, req, filter, carries_ppp_state(ifl), sppp_change_mtu);
    case IFOP_DELETE:
      *out = nullptr;
      sppp_delete(ifl, iff);
      return 0;
    default:
      if (out != nullptr) *out = nullptr;
      return EOPNOTSUPP;
  }
}

}  // extern "C"
